// lib_trelmoor_c/cryptmisc.h: the processor feature word that the parse, signature and
// compression functions choose their instructions by; iterated hashing (a signature applied
// to its own digest), the digest of a file, and an integer power.
#pragma once
#include <stdint.h>

typedef struct errstack errstack_t;

// Bits of the processor feature word, as CPUID reports them (the operating system is not
// asked whether the wider registers are enabled).
enum : uint32_t {
    CPU_FEATURE_MMX = 1u << 0,
    CPU_FEATURE_SSE = 1u << 1,
    CPU_FEATURE_SSE2 = 1u << 2,
    CPU_FEATURE_SSE3 = 1u << 3,
    CPU_FEATURE_SSSE3 = 1u << 4,
    CPU_FEATURE_SSE41 = 1u << 5,
    CPU_FEATURE_SSE42 = 1u << 6,
    CPU_FEATURE_POPCNT = 1u << 7,
    CPU_FEATURE_MOVBE = 1u << 8,
    CPU_FEATURE_AVX = 1u << 9,
    CPU_FEATURE_AVX2 = 1u << 10,
    CPU_FEATURE_PCLMULQDQ = 1u << 11,
};

uint32_t cpu_feature_probe(void);   // runs CPUID every time
uint32_t cpu_features(void);        // probes once, then answers the remembered word
// Whether the operating system saves the 256-bit registers (XCR0 bits 1 and 2): what a path
// that executes AVX2 instructions needs besides the feature bit.
bool cpu_ymm_state_enabled(void);
// Whether the processor has the 512-bit vector instructions (AVX-512 Foundation: CPUID leaf 7,
// EBX bit 16) and the operating system saves their registers and masks (XCR0 bits 1, 2 and 5
// to 7). The feature word has no bit for them.
bool cpu_zmm_state_usable(void);

// The digest of the data, then the digest of that digest, `times` times in all; out holds the
// signature's width. times = 0 is an assertion.
void cryptmisc_iterated_hash(uint32_t number, const void *data, uint64_t length, uint64_t times, uint8_t *out);
void cryptmisc_iterated_sha1(const void *data, uint64_t length, uint64_t times, uint8_t *out);
void cryptmisc_iterated_sha256(const void *data, uint64_t length, uint64_t times, uint8_t *out);

// Digest of a whole file, read in pieces of 2 MiB; out is written only on success.
errstack_t *cryptmisc_hash_file(const char *path, uint32_t number, uint8_t *out);

// a to the n-th power modulo 2^32; n = 0 gives 1.
uint32_t misc_int_power(uint32_t a, uint32_t n);
