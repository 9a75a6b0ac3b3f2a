// lib_trelmoor_c/sf_crc32.cpp: the "crc32" signature (CRC-32 of zlib and IEEE 802.3, written
// big-endian), its table and carry-less-multiply engines, and CRC combination.
#include <immintrin.h>
#define ZLIB_CONST   // as in cf_gzip.cpp: whichever includes zlib.h first sets its interface
#include <zlib.h>

#include <mutex>

#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/sf_crc_table.h"
#include "lib_trelmoor_c/sf_internal.h"
#include "lib_trelmoor_c/trm_atomic.h"

extern const char *const sf_answers_crc32[SG_STANDARD_TEST_COUNT];

namespace {

constexpr sf_crc_tables crc32_tables = sf_crc_make_tables(0xEDB88320);

// The state: the finished CRC of what was fed.
struct Crc32State {
    uint64_t crc;
};

void crc32_init(void *state) { static_cast<Crc32State *>(state)->crc = 0; }

void crc32_block_table(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<Crc32State *>(state);
    s->crc = sf_crc32_table_update((uint32_t)s->crc, data, length);
}

void crc32_block_clmul(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<Crc32State *>(state);
    s->crc = sf_crc32_clmul_update((uint32_t)s->crc, data, length);
}

void crc32_final(const void *state, uint8_t *out) {
    sf_put_be32(out, (uint32_t) static_cast<const Crc32State *>(state)->crc);
}

const char *crc32_answer(uint64_t test) { return sg_answer_from_table(sf_answers_crc32, test); }

void crc32_extra_check(void) {
    static const char text[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Crc32State s;
    sf_crc32_descriptor.init(&s);
    sf_crc32_descriptor.block(&s, text, sizeof text - 1);
    uint8_t out[4];
    sf_crc32_descriptor.final(&s, out);
    char hex[9];
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; i++) {
        hex[2 * i] = digits[out[i] >> 4];
        hex[2 * i + 1] = digits[out[i] & 15];
    }
    hex[8] = '\0';
    TRM_ASSERT(strcmp(hex, "171A3F5F") == 0, "CRC %s does not match expected %s.", hex, "171A3F5F");
}

// Folding constants of the reflected CRC-32 polynomial: x^(4·128+32) and x^(4·128-32) mod P
// for the four-lane fold, x^(128+32) and x^(128-32) for the one-lane fold, x^64 for the last
// 64-bit fold, then P and the Barrett constant floor(x^64 / P), all bit-reflected.
constexpr uint64_t k1 = 0x154442bd4, k2 = 0x1c6e41596;
constexpr uint64_t k3 = 0x1751997d0, k4 = 0x0ccaa009e;
constexpr uint64_t k5 = 0x163cd6124;
constexpr uint64_t poly = 0x1db710641, mu = 0x1f7011641;

__attribute__((target("pclmul,sse2"), always_inline)) inline __m128i crc32_fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) uint32_t clmul_fold(uint32_t reg, const uint8_t *p, uint64_t n) {
    // n is a multiple of 16 and at least 64.
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128((int)reg));
    p += 64;
    n -= 64;
    const __m128i k12 = _mm_set_epi64x((long long)k2, (long long)k1);
    while (n >= 64) {
        x0 = crc32_fold(x0, k12, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x1 = crc32_fold(x1, k12, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x2 = crc32_fold(x2, k12, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x3 = crc32_fold(x3, k12, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        n -= 64;
    }
    const __m128i k34 = _mm_set_epi64x((long long)k4, (long long)k3);
    x0 = crc32_fold(x0, k34, x1);
    x0 = crc32_fold(x0, k34, x2);
    x0 = crc32_fold(x0, k34, x3);
    while (n >= 16) {
        x0 = crc32_fold(x0, k34, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        p += 16;
        n -= 16;
    }
    // 128 bits to 64, adding 32 zero bits.
    __m128i t = _mm_clmulepi64_si128(k34, x0, 0x01);   // k4 · low half
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k5v = _mm_set_epi64x(0, (long long)k5);
    t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5v, 0x00);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), t);
    // Barrett reduction, 64 bits to 32.
    const __m128i pu = _mm_set_epi64x((long long)mu, (long long)poly);
    t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), pu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), pu, 0x00);
    x0 = _mm_xor_si128(x0, t);
    return (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(x0, 4));
}

trm_atomic32_t selected = 0;

}  // namespace

sg_descriptor_t sf_crc32_descriptor = {
    SG_DESCRIPTOR_GUARD_HEAD, 4, sizeof(Crc32State), "crc32", "crc32: CRC32 algorithm.",
    crc32_init, nullptr, crc32_block_table, crc32_final, crc32_answer, crc32_extra_check, nullptr,
    SG_DESCRIPTOR_GUARD_TAIL,
};

uint32_t sf_crc32_table_update(uint32_t crc, const void *data, uint64_t length) {
    return ~sf_crc_table_update(crc32_tables, ~crc, static_cast<const uint8_t *>(data), length);
}

uint32_t sf_crc32_clmul_update(uint32_t crc, const void *data, uint64_t length) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (length < 64) {
        return sf_crc32_table_update(crc, p, length);
    }
    const uint64_t folded = length & ~(uint64_t)15;
    uint32_t reg = clmul_fold(~crc, p, folded);
    return ~sf_crc_table_update(crc32_tables, reg, p + folded, length - folded);
}

void sf_crc_select(void) {
    if (trm_atomic_get32(&selected)) {
        return;
    }
    // Once per process: the descriptors are read without a lock by every caller after this.
    static std::once_flag once;
    std::call_once(once, [] {
        const uint32_t f = cpu_features();
        if ((f & CPU_FEATURE_SSE) && (f & CPU_FEATURE_PCLMULQDQ)) {
            sf_crc32_descriptor.block = crc32_block_clmul;
        }
        sf_crc32c_select(f);
        trm_atomic_set32(&selected, 1);
    });
}

uint32_t trm_crc32_buffer(const void *data, uint64_t length) { return trm_crc32_update(0, data, length); }

uint32_t trm_crc32_update(uint32_t crc, const void *data, uint64_t length) {
    sf_crc_select();
    Crc32State s{crc};
    sf_crc32_descriptor.block(&s, data, length);
    return (uint32_t)s.crc;
}

namespace {

// Combination multiplies A's CRC by x to the power of B's bit length modulo the polynomial.
// Polynomials below are written as CRC registers are: bit 31 stands for x^0, bit 0 for x^31.

// a·b mod P, bit by bit (zlib's method), for the table of powers below.
constexpr uint32_t crc32_multiply_bits(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// x^(8·2^k) mod P: the power a length of 2^k bytes multiplies by.
struct Crc32Powers {
    uint32_t of[64];
    constexpr Crc32Powers() : of() {
        of[0] = 1u << 23;   // x^8
        for (int k = 1; k < 64; k++) of[k] = crc32_multiply_bits(of[k - 1], of[k - 1]);
    }
};
constexpr Crc32Powers crc32_powers;

// a·b mod P with one carry-less multiply: the product's powers x^32 and up (its low word, once
// shifted to the register's layout) are folded back as four zero bytes through the table.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_multiply_clmul(uint32_t a, uint32_t b) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b), 0x00);
    const uint64_t q = (uint64_t)_mm_cvtsi128_si64(product) << 1;
    const uint32_t high = (uint32_t)q;
    const auto &t = crc32_tables.t;
    return (uint32_t)(q >> 32) ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
           t[0][high >> 24];
}

bool crc32_clmul_usable() {
    static const bool usable = [] {
        const uint32_t f = cpu_features();
        return (f & CPU_FEATURE_SSE) != 0 && (f & CPU_FEATURE_PCLMULQDQ) != 0;
    }();
    return usable;
}

}  // namespace

// A restore combines the checksums of every blocklet it sends: one multiply per set bit of the
// length with the carry-less multiply (tens of nanoseconds), else zlib's (a few hundred).
uint32_t trm_crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    if (length_b == 0) {
        return crc_a;   // B is empty, whatever crc_b says
    }
    if (!crc32_clmul_usable()) {
        return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
    }
    uint32_t shifted = crc_a;
    for (int k = 0; length_b != 0; k++, length_b >>= 1) {
        if (length_b & 1) shifted = crc32_multiply_clmul(shifted, crc32_powers.of[k]);
    }
    return shifted ^ crc_b;
}
