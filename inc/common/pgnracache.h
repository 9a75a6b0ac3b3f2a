// inc/common/pgnracache.h: the write-behind and read-ahead byte caches that sit between a
// caller's buffers and a file's store stream. Neither knows about files or the store: each
// holds one buffer, allocated once at creation, and calls its callback when bytes must
// really be written or read. A write-behind cache may instead hand its full buffer over
// and take another in exchange, so that the bytes are not copied again behind it. No locking: the owner serialises every call (and the callbacks
// run inside those calls).
//
// Every operation returns 0 or an errno value: EINVAL for a null cache or a bad argument,
// ENOMEM, or the callback's own result.
#pragma once

#include <cstdint>

// Writes `length` bytes from `buffer` at file offset `offset`; 0 means all were written.
typedef int (*write_behind_callback_t)(const void *buffer, uint64_t offset, uint64_t length,
                                       void *user);
// Hands the `length` buffered bytes at file offset `offset` over with the buffer itself: they
// lie at `memory` + `headroom`, and `memory` is the buffer's whole block of `size` bytes
// (from malloc). On 0 the callee sets `*replacement` to the block of `size` bytes the cache
// takes as its buffer instead, which is `memory` again when the callee kept nothing. On a
// failure the cache keeps (or takes) the block `*replacement` names with the bytes in it.
typedef int (*write_behind_hand_over_t)(void *memory, uint64_t size, uint64_t headroom, uint64_t offset,
                                        uint64_t length, void *user, void **replacement);
// Reads up to `length` bytes at `offset` into `buffer` and sets `*bytes_read` (0: end of file).
typedef int (*read_ahead_callback_t)(void *buffer, uint64_t offset, uint64_t length, void *user,
                                     uint64_t *bytes_read);

struct write_behind_cache_t {
    write_behind_callback_t callback;
    void *user;          // handed back to the callback; allocated with malloc, freed with the cache
    uint8_t *buffer;     // `capacity` bytes
    uint64_t capacity;
    uint64_t fill;       // bytes waiting in the buffer
    uint64_t start;      // file offset of the buffer's first byte
    uint64_t next;       // start + fill: where a continuing write belongs
    write_behind_hand_over_t hand_over;   // NULL: flushes call the callback
    uint64_t headroom;   // bytes of the buffer's block in front of `buffer`
};

struct read_ahead_cache_t {
    read_ahead_callback_t callback;
    void *user;          // handed back to the callback; allocated with malloc, freed with the cache
    uint8_t *buffer;     // `capacity` bytes
    uint64_t capacity;
    uint64_t start;      // cached range [start, end)
    uint64_t end;
    uint8_t eof;         // the last refill returned no bytes
};

// A block for a cache's buffer, of the malloc family (free() frees it): a block of 2 MiB or
// more is aligned to 2 MiB and asks to be backed by huge pages, so that the first filling
// faults a few times instead of once for each 4 KiB page. NULL when there is no memory.
void *pgn_cache_block_alloc(uint64_t size);

// Write-behind. A write that continues at `next` is buffered; a full buffer goes to the
// callback at once; a write elsewhere flushes the buffered bytes first; a write larger than
// the buffer goes straight to the callback. Free drops buffered bytes without flushing.
int write_behind_cache_create_gp(uint64_t capacity, write_behind_callback_t callback, void *user,
                                 write_behind_cache_t **out);
// The same, with flushes that hand the buffer over (`hand_over`) in a block with `headroom`
// bytes in front of it; writes larger than the buffer still go to `callback`. Such a cache
// refuses a resize (EINVAL): the blocks it exchanges keep their size.
int write_behind_cache_create_hand_over_gp(uint64_t capacity, uint64_t headroom, write_behind_callback_t callback,
                                           write_behind_hand_over_t hand_over, void *user,
                                           write_behind_cache_t **out);
int write_behind_cache_write_gp(write_behind_cache_t *cache, const void *source, uint64_t offset,
                                uint64_t length);
int write_behind_cache_flush_gp(write_behind_cache_t *cache);
int write_behind_cache_free_gp(write_behind_cache_t *cache);
int write_behind_cache_append_gp(write_behind_cache_t *cache, const void *source, uint64_t length);
// Refuses (EINVAL) a capacity of 0 or one below the bytes already buffered.
int write_behind_cache_resize_gp(write_behind_cache_t *cache, uint64_t capacity);

// Read-ahead. A read inside the cached range is served from it; elsewhere the cache refills
// a whole buffer at exactly the requested offset; a read larger than the buffer bypasses it.
int read_ahead_cache_create_gp(uint64_t capacity, read_ahead_callback_t callback, void *user,
                               read_ahead_cache_t **out);
int read_ahead_cache_read_gp(read_ahead_cache_t *cache, void *buffer, uint64_t offset,
                             uint64_t length, uint64_t *bytes_read);
// Called before a write of (offset, length) so that the cache never serves stale bytes.
void read_ahead_cache_invalidate_gp(read_ahead_cache_t *cache, uint64_t offset, uint64_t length);
int read_ahead_cache_free_gp(read_ahead_cache_t *cache);
// Refuses (EINVAL) a capacity of 0; a smaller buffer keeps only the cached bytes that fit.
int read_ahead_cache_resize_gp(read_ahead_cache_t *cache, uint64_t capacity);
