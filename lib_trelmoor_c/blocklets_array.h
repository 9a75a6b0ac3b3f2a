// lib_trelmoor_c/blocklets_array.h: the records of the blocklets a blocklets object has cut:
// for each blocklet, in number order, where its bytes lie, its length and its digest.
//
// The parsing thread appends under the shared lock while hash threads write digests under
// the same shared lock; only a resize and a clear take it exclusively. Each block is announced
// before it is cut (reserve) so that appends almost never need the exclusive lock. A record's
// data pointer points into the caller's block, which must stay valid until it is hashed.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mutex_shared.h"

typedef struct log log_t;
typedef struct array array_t;

enum : uint32_t {
    BLOCKLETS_ARRAY_GUARD_HEAD = 0xD0A05B33,
    BLOCKLETS_ARRAY_GUARD_TAIL = 0x6E496410,
    BLOCKLETS_ARRAY_DEAD_HEAD = 0x2F5FA4CC,
    BLOCKLETS_ARRAY_DEAD_TAIL = 0x91B69BEF,
};

typedef struct blocklets_array {
    uint32_t head_guard;
    log_t *log;                   // receives the resizing message
    mutex_shared_t *lock;         // "Blocklets array mutex."
    array_t *entries;             // data pointer, length (u64), digest (hash width bytes)
    uint64_t hash_width;
    uint64_t anticipated_bytes;   // length of the block being parsed, as last announced
    uint64_t mean_length;         // the parser's mean blocklet length
    uint32_t tail_guard;
} blocklets_array_t;

errstack_t *blocklets_array_create(log_t *log, uint64_t hash_width, uint64_t mean_length, blocklets_array_t **out);
void blocklets_array_destroy(blocklets_array_t *array);
void blocklets_array_check(const blocklets_array_t *array);
// Announces a block of `bytes`: room for at least max(1024, 4 * bytes / mean) more entries.
void blocklets_array_reserve(blocklets_array_t *array, uint64_t bytes);
void blocklets_array_read_lock(blocklets_array_t *array);
void blocklets_array_read_unlock(blocklets_array_t *array);
void blocklets_array_append(blocklets_array_t *array, const void *data, uint64_t length);
// Entry n; the caller holds the read lock and knows that blocklet n has been recorded.
void blocklets_array_get_slot(blocklets_array_t *array, uint64_t n, const void **data, uint64_t *length,
                              uint8_t **digest);
// Entry n's length and, with a buffer, its digest (hash-width bytes); takes the read lock.
void blocklets_array_get(blocklets_array_t *array, uint64_t n, uint64_t *length, uint8_t *digest);
void blocklets_array_clear(blocklets_array_t *array);
