// lib_trelmoor_c/md5_lanes_avx512.cpp: MD5 of many buffers on 512-bit lanes (two groups of
// sixteen). Three-input logic makes each round function one instruction and the rotation is
// one instruction too, where the narrower paths need three each.
// Everything below the target switch is compiled for AVX-512 and runs only after the caller
// has checked the processor and the operating system (md5_isal.cpp).

// GCC's AVX-512 intrinsics seed their unused source operand with a self-initialised vector
// (`__m512i __Y = __Y;`), which instrumented builds report as maybe uninitialised at every
// inlined use. The operand is never read (every lane is selected); the report is silenced for
// those headers only.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <stdint.h>
#include <string.h>

#include "lib_trelmoor_c/sf_md5.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace {

typedef __m512i Vec;
constexpr int LANES_PER_VEC = 16;

inline Vec v_add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
inline Vec v_set1(int x) { return _mm512_set1_epi32(x); }
template <int S>
inline Vec v_rotl(Vec x) {
    return _mm512_rol_epi32(x, S);
}
inline Vec v_loadu(const uint32_t *p) { return _mm512_loadu_si512(p); }
inline void v_storeu(uint32_t *p, Vec v) { _mm512_storeu_si512(p, v); }

// The round functions as truth tables of (b, c, d), b the most significant input:
// F = b ? c : d; G = d ? b : c; H = b ^ c ^ d; I = c ^ (b | ~d).
#define MD5_LANES_OWN_ROUND_FUNCTIONS 1
inline Vec lane_f(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
inline Vec lane_g(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0xE4); }
inline Vec lane_h(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
inline Vec lane_i(Vec b, Vec c, Vec d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }

// Sixteen rows of one 64-byte block each, transposed: out[w] holds word w of every row.
// Words are first paired and quadrupled within 128-bit lanes, then the four 128-bit lanes of
// four row groups are exchanged.
inline void load_words(const uint8_t *const rows[16], Vec out[16]) {
    Vec r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        r[i] = _mm512_loadu_si512(rows[i]);
    }
    // u[q][j]: rows 4q .. 4q + 3, words j, j + 4, j + 8 and j + 12 in the four 128-bit lanes.
    Vec u[4][4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) {
        const Vec t0 = _mm512_unpacklo_epi32(r[4 * q], r[4 * q + 1]);
        const Vec t1 = _mm512_unpackhi_epi32(r[4 * q], r[4 * q + 1]);
        const Vec t2 = _mm512_unpacklo_epi32(r[4 * q + 2], r[4 * q + 3]);
        const Vec t3 = _mm512_unpackhi_epi32(r[4 * q + 2], r[4 * q + 3]);
        u[q][0] = _mm512_unpacklo_epi64(t0, t2);
        u[q][1] = _mm512_unpackhi_epi64(t0, t2);
        u[q][2] = _mm512_unpacklo_epi64(t1, t3);
        u[q][3] = _mm512_unpackhi_epi64(t1, t3);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        const Vec v0 = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x44);   // lanes 0, 1 of each
        const Vec v1 = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xEE);   // lanes 2, 3 of each
        const Vec v2 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0x44);
        const Vec v3 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0xEE);
        out[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);        // lane 0 of the four groups
        out[j + 4] = _mm512_shuffle_i32x4(v0, v2, 0xDD);    // lane 1
        out[j + 8] = _mm512_shuffle_i32x4(v1, v3, 0x88);    // lane 2
        out[j + 12] = _mm512_shuffle_i32x4(v1, v3, 0xDD);   // lane 3
    }
}

#include "lib_trelmoor_c/md5_lanes_impl.h"

}  // namespace

void md5_lanes_avx512_many(sg_many_record_t *records, const uint32_t *order, uint64_t count) {
    lanes_many(records, order, count);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#undef MD5_LANES_OWN_ROUND_FUNCTIONS
