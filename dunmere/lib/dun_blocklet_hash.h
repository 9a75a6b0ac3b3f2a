// dunmere/lib/dun_blocklet_hash.h: the digest that identifies a blocklet: a digest of 0 to 32
// bytes in a fixed 32-byte field, with its width (that of the store's HashFunction; every hash
// compared with another has the same width). Bytes beyond the width are always 0. Plain data:
// embedded in parsed blocklets or allocated on its own.
//
// Serialised form: one byte holding the width, then the width digest bytes.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

enum : uint32_t {
    DUN_BLOCKLET_HASH_GUARD_HEAD = 0xD1FDEAF2,
    DUN_BLOCKLET_HASH_GUARD_TAIL = 0x87B764D2,
    DUN_BLOCKLET_HASH_DEAD_HEAD = 0x2E02150D,
    DUN_BLOCKLET_HASH_DEAD_TAIL = 0x78489B2D,
    DUN_BLOCKLET_HASH_MAX_WIDTH = 32,
};

typedef struct dun_blocklet_hash {
    uint32_t head_guard;
    uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH];
    uint64_t width;
    uint32_t tail_guard;
} dun_blocklet_hash_t;

// `bytes` NULL leaves the digest zero.
void dun_blocklet_hash_initialise(dun_blocklet_hash_t *hash, const void *bytes, uint64_t width);
dun_blocklet_hash_t *dun_blocklet_hash_create(const void *bytes, uint64_t width);
dun_blocklet_hash_t *dun_blocklet_hash_copy(const dun_blocklet_hash_t *hash);
void dun_blocklet_hash_set(dun_blocklet_hash_t *hash, const void *bytes, uint64_t width);
bool dun_blocklet_hash_equal(const dun_blocklet_hash_t *a, const dun_blocklet_hash_t *b);
const uint8_t *dun_blocklet_hash_get_data(const dun_blocklet_hash_t *hash);
uint64_t dun_blocklet_hash_get_width(const dun_blocklet_hash_t *hash);
// The first 8 digest bytes as a little-endian number: the partial hash the store's indexes
// and clusters look blocklets up by.
uint64_t dun_blocklet_hash_get_prefix(const dun_blocklet_hash_t *hash);
uint64_t dun_blocklet_hash_serialised_length(const dun_blocklet_hash_t *hash);
// The buffer must be exactly width + 1 bytes.
void dun_blocklet_hash_serialise(const dun_blocklet_hash_t *hash, void *buffer, uint64_t buffer_length,
                                 uint64_t *written);
// Code -1 when the buffer is shorter than its width byte says, or the width is above 32 (hash
// and consumed untouched).
errstack_t *dun_blocklet_hash_deserialise(dun_blocklet_hash_t *hash, const void *buffer, uint64_t buffer_length,
                                          uint64_t *consumed);
void dun_blocklet_hash_finalise(dun_blocklet_hash_t *hash);
void dun_blocklet_hash_destroy(dun_blocklet_hash_t *hash);
void dun_blocklet_hash_check(const dun_blocklet_hash_t *hash);
