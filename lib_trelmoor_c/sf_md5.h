// lib_trelmoor_c/sf_md5.h: MD5 (RFC 1321) used directly, without a signature object: over a
// caller's state, over one buffer, and the 16-byte seals that close the foundation library's
// on-disk headers and blocks; and MD5 of many buffers at once on the processor's vector lanes.
//
// Final works on a copy of the state: a digest may be taken and feeding go on.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/signature.h"

enum { SF_MD5_WIDTH = 16, SF_MD5_BLOCK = 64 };

typedef struct sf_md5_state {
    uint32_t h[4];
    uint64_t length;            // bytes fed
    uint8_t pending[SF_MD5_BLOCK];   // length % 64 bytes not yet compressed
} sf_md5_state_t;

void sf_md5_init(sf_md5_state_t *state);
void sf_md5_update(sf_md5_state_t *state, const void *data, uint64_t length);
void sf_md5_final(const sf_md5_state_t *state, uint8_t out[SF_MD5_WIDTH]);
void sf_md5_block_u32(sf_md5_state_t *state, uint32_t value);   // most significant byte first
void sf_md5_buffer(const void *data, uint64_t length, uint8_t out[SF_MD5_WIDTH]);

// Seals: the last 16 bytes of a block of `length` bytes (at least 16) hold the MD5 of the rest.
void sf_md5_seal(void *block, uint64_t length);
bool sf_md5_sealed_ok(const void *block, uint64_t length);
bool sf_md5_matches(const void *data, uint64_t length, const uint8_t expected[SF_MD5_WIDTH]);

// The compression function over whole 64-byte blocks.
void sf_md5_blocks(uint32_t h[4], const uint8_t *data, uint64_t blocks);

// MD5 of many buffers: the many function of "md5". Every record's digest is that of its
// buffer, byte for byte what sf_md5_buffer gives, whichever lanes the processor offers.
void md5_isal_many(sg_many_record_t *records, uint64_t count);

// The lane implementations, for tests and benchmarks. Paths the processor lacks are not
// available (md5_many_path_available) and must not be called.
enum {
    MD5_MANY_SERIAL = 0,
    MD5_MANY_SSE = 1,    // two groups of four 32-bit lanes (SSE2)
    MD5_MANY_AVX2 = 2,   // two groups of eight 32-bit lanes
    MD5_MANY_AVX512 = 3, // two groups of sixteen 32-bit lanes
};
bool md5_many_path_available(int path);
int md5_many_best_path(void);
void md5_many_with(int path, sg_many_record_t *records, uint64_t count);
