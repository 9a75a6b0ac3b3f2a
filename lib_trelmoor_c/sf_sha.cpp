// lib_trelmoor_c/sf_sha.cpp: the "sha0", "sha1" and "sha256" signatures. SHA-0 and SHA-1 share
// one compression function (SHA-0's message schedule has no rotation); SHA-256 is the crypto
// library's, which runs on the processor's SHA instructions where they exist.
//
// SHA-256 keeps the crypto library's plain context in the signature's state block: the block
// is copied byte for byte and freed without a hook, which the opaque, heap-held digest
// contexts of the crypto library's newer interface would not survive. Its one-block-at-a-time
// functions are marked deprecated in 3.0 but are the same code the newer interface runs (their
// deprecation warnings are silenced around the three calls, not for the whole file).
#include <cpuid.h>
#include <immintrin.h>
#include <openssl/sha.h>

#include "lib_trelmoor_c/sf_internal.h"

extern const char *const sf_answers_sha0[SG_STANDARD_TEST_COUNT];
extern const char *const sf_answers_sha1[SG_STANDARD_TEST_COUNT];
extern const char *const sf_answers_sha256[SG_STANDARD_TEST_COUNT];

namespace {

struct ShaState {
    uint32_t h[5];
    uint32_t bits_high;   // the message length in bits, as two words
    uint32_t bits_low;
    uint32_t pending_length;
    uint8_t pending[64];
};

template <bool Rotate>
void sha_blocks(uint32_t h[5], const uint8_t *p, uint64_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; t++) {
            w[t] = sf_get_be32(p + 4 * t);
        }
        for (int t = 16; t < 80; t++) {
            const uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
            w[t] = Rotate ? sf_rotl32(x, 1) : x;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto round = [&](uint32_t f, uint32_t k, uint32_t wt) {
            const uint32_t tmp = sf_rotl32(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = sf_rotl32(b, 30);
            b = a;
            a = tmp;
        };
        for (int t = 0; t < 20; t++) round(d ^ (b & (c ^ d)), 0x5A827999, w[t]);
        for (int t = 20; t < 40; t++) round(b ^ c ^ d, 0x6ED9EBA1, w[t]);
        for (int t = 40; t < 60; t++) round((b & c) | (d & (b | c)), 0x8F1BBCDC, w[t]);
        for (int t = 60; t < 80; t++) round(b ^ c ^ d, 0xCA62C1D6, w[t]);
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

void sha_init(void *state) {
    auto *s = static_cast<ShaState *>(state);
    static const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(s->h, iv, sizeof iv);
    s->bits_high = s->bits_low = 0;
    s->pending_length = 0;
}

void count_bits(ShaState *s, uint64_t length) {
    const uint64_t bits = ((uint64_t)s->bits_high << 32) | s->bits_low;
    const uint64_t added = length << 3;
    TRM_ASSERT((length >> 61) == 0 && bits + added >= bits, "Message is too large.");
    const uint64_t total = bits + added;
    s->bits_high = (uint32_t)(total >> 32);
    s->bits_low = (uint32_t)total;
}

// SHA-1 on the processor's SHA instructions: four rounds per instruction, the message schedule
// by sha1msg1/sha1msg2. Group g covers rounds 4g to 4g + 3; the schedule word group k is made
// across groups k - 3 (msg1), k - 2 (xor) and k - 1 (msg2), in register k mod 4.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t h[5], const uint8_t *p, uint64_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    __m128i e_start = _mm_set_epi32((int)h[4], 0, 0, 0);
    for (; blocks > 0; blocks--, p += 64) {
        const __m128i abcd_save = abcd, e_save = e_start;
        __m128i msg[4];
        for (int i = 0; i < 4; i++) {
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), byte_swap);
        }
        __m128i e[2];
        e[0] = _mm_add_epi32(e_start, msg[0]);
#pragma GCC unroll 20
        for (int g = 0; g < 20; g++) {
            __m128i &current = e[g & 1];
            if (g > 0) {
                current = _mm_sha1nexte_epu32(current, msg[g & 3]);
            }
            e[(g + 1) & 1] = abcd;
            if (g >= 3 && g <= 18) {
                msg[(g + 1) & 3] = _mm_sha1msg2_epu32(msg[(g + 1) & 3], msg[g & 3]);
            }
            switch (g / 5) {
            case 0: abcd = _mm_sha1rnds4_epu32(abcd, current, 0); break;
            case 1: abcd = _mm_sha1rnds4_epu32(abcd, current, 1); break;
            case 2: abcd = _mm_sha1rnds4_epu32(abcd, current, 2); break;
            default: abcd = _mm_sha1rnds4_epu32(abcd, current, 3); break;
            }
            if (g >= 1 && g <= 16) {
                msg[(g + 3) & 3] = _mm_sha1msg1_epu32(msg[(g + 3) & 3], msg[g & 3]);
            }
            if (g >= 2 && g <= 17) {
                msg[(g + 2) & 3] = _mm_xor_si128(msg[(g + 2) & 3], msg[g & 3]);
            }
        }
        e_start = _mm_sha1nexte_epu32(e[0], e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = (uint32_t)_mm_extract_epi32(e_start, 3);
}

bool have_sha_instructions() {
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool ssse3_sse41 = (c & (1u << 9)) && (c & (1u << 19));
        __cpuid_count(7, 0, a, b, c, d);
        return ssse3_sse41 && (b & (1u << 29));
    }();
    return have;
}

template <bool Rotate>
void sha_compress(uint32_t h[5], const uint8_t *p, uint64_t blocks) {
    if (Rotate && have_sha_instructions()) {
        sha1_blocks_shani(h, p, blocks);
    } else {
        sha_blocks<Rotate>(h, p, blocks);
    }
}

template <bool Rotate>
void sha_block(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<ShaState *>(state);
    const auto *p = static_cast<const uint8_t *>(data);
    count_bits(s, length);
    if (s->pending_length > 0) {
        const uint64_t take = 64 - s->pending_length < length ? 64 - s->pending_length : length;
        memcpy(s->pending + s->pending_length, p, take);
        s->pending_length += (uint32_t)take;
        p += take;
        length -= take;
        if (s->pending_length < 64) {
            return;
        }
        sha_compress<Rotate>(s->h, s->pending, 1);
        s->pending_length = 0;
    }
    if (length >= 64) {
        sha_compress<Rotate>(s->h, p, length / 64);
        p += length & ~(uint64_t)63;
        length %= 64;
    }
    memcpy(s->pending, p, length);
    s->pending_length = (uint32_t)length;
}

template <bool Rotate>
void sha_final(const void *state, uint8_t *out) {
    const auto *s = static_cast<const ShaState *>(state);
    uint32_t h[5];
    memcpy(h, s->h, sizeof h);
    uint8_t tail[128];
    const uint32_t have = s->pending_length;
    memcpy(tail, s->pending, have);
    tail[have] = 0x80;
    const uint32_t blocks = have < 56 ? 1 : 2;
    memset(tail + have + 1, 0, blocks * 64 - have - 1 - 8);
    sf_put_be32(tail + blocks * 64 - 8, s->bits_high);
    sf_put_be32(tail + blocks * 64 - 4, s->bits_low);
    sha_compress<Rotate>(h, tail, blocks);
    for (int i = 0; i < 5; i++) {
        sf_put_be32(out + 4 * i, h[i]);
    }
}

const char *sha0_answer(uint64_t test) { return sg_answer_from_table(sf_answers_sha0, test); }
const char *sha1_answer(uint64_t test) { return sg_answer_from_table(sf_answers_sha1, test); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha256_sg_init(void *state) { SHA256_Init(static_cast<SHA256_CTX *>(state)); }

void sha256_sg_block(void *state, const void *data, uint64_t length) {
    SHA256_Update(static_cast<SHA256_CTX *>(state), data, length);
}

// Final pads the context it is given; finishing a copy keeps the running state, so a digest
// may be taken at any point as with every other signature.
void sha256_sg_final(const void *state, uint8_t *out) {
    SHA256_CTX copy;
    memcpy(&copy, state, sizeof copy);
    SHA256_Final(out, &copy);
}
#pragma GCC diagnostic pop

const char *sha256_answer(uint64_t test) { return sg_answer_from_table(sf_answers_sha256, test); }

}  // namespace

void sf_sha1_compress_portable(uint32_t h[5], const uint8_t *data, uint64_t blocks) {
    sha_blocks<true>(h, data, blocks);
}
void sf_sha1_compress_instructions(uint32_t h[5], const uint8_t *data, uint64_t blocks) {
    sha1_blocks_shani(h, data, blocks);
}
bool sf_sha1_instructions_available(void) { return have_sha_instructions(); }

const sg_descriptor_t sf_sha0_descriptor = {
    SG_DESCRIPTOR_GUARD_HEAD, 20, sizeof(ShaState), "sha0", "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sha_init, nullptr, sha_block<false>, sha_final<false>, sha0_answer, nullptr, nullptr,
    SG_DESCRIPTOR_GUARD_TAIL,
};

const sg_descriptor_t sf_sha1_descriptor = {
    SG_DESCRIPTOR_GUARD_HEAD, 20, sizeof(ShaState), "sha1", "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sha_init, nullptr, sha_block<true>, sha_final<true>, sha1_answer, nullptr, nullptr,
    SG_DESCRIPTOR_GUARD_TAIL,
};

const sg_descriptor_t sf_sha256_descriptor = {
    SG_DESCRIPTOR_GUARD_HEAD, 32, sizeof(SHA256_CTX), "sha256",
    "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
    sha256_sg_init, nullptr, sha256_sg_block, sha256_sg_final, sha256_answer, nullptr, nullptr,
    SG_DESCRIPTOR_GUARD_TAIL,
};
