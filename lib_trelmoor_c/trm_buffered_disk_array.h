// lib_trelmoor_c/trm_buffered_disk_array.h: a disk array (not owned) with three additions for
// block files written by direct I/O:
// - a saved fix-up per member file: the bytes written so far into the last aligned chunk of
//   that file, so the next write, which usually continues where the last stopped, can start at
//   the chunk's aligned boundary with the chunk's earlier bytes taken from memory;
// - an optional padding sequence that fills the rest of the last chunk of a write (never past
//   a file's current data), so the write also ends on a boundary;
// - a read-ahead cache of one buffer of blocks, refreshed by writes and dropped by a failed
//   write, so no block in memory differs from the disk.
//
// The mutex serialises writes, cached reads and cache drops; direct reads (flags 0) run
// without it and see the disk array only.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct iostat iostat_t;
typedef struct trm_disk_array trm_disk_array_t;
typedef struct trm_disk_array_buffer trm_disk_array_buffer_t;
typedef struct trm_mutex trm_mutex_t;

enum : uint32_t {
    TRM_BUFFERED_DISK_ARRAY_GUARD_HEAD = 0x2C6783B4,
    TRM_BUFFERED_DISK_ARRAY_GUARD_TAIL = 0x6460A9E3,
    TRM_BUFFERED_DISK_ARRAY_DEAD_HEAD = 0xD3987C4B,
    TRM_BUFFERED_DISK_ARRAY_DEAD_TAIL = 0x9B9F561C,
};

// Write flags.
enum : uint32_t {
    TRM_BUFFERED_DISK_ARRAY_WRITE = 0,
    TRM_BUFFERED_DISK_ARRAY_PAD = 1,
};

// Read flags.
enum : uint32_t {
    TRM_BUFFERED_DISK_ARRAY_DIRECT = 0,
    TRM_BUFFERED_DISK_ARRAY_CACHED = 2,
};

typedef struct trm_buffered_disk_array_fixup {
    uint64_t chunk_offset;    // in the member file
    uint64_t saved;           // bytes; 0: empty
    void *buffer;             // fix-up alignment bytes
} trm_buffered_disk_array_fixup_t;

typedef struct trm_buffered_disk_array {
    uint32_t head_guard;
    uint32_t fixup_alignment;             // 0: no fix-ups are saved
    trm_mutex_t *mutex;
    trm_disk_array_t *array;              // not owned
    array_t *fixups;                      // one per member file
    trm_disk_array_buffer_t *read_cache;  // the last read-ahead buffer, or NULL
    const void *padding;                  // referenced, not copied
    uint32_t padding_length;
    uint32_t read_ahead;                  // blocks; 0: no cache
    uint32_t file_count;
    uint32_t tail_guard;
} trm_buffered_disk_array_t;

// One piece of a vector write.
typedef struct trm_buffered_disk_array_piece {
    const void *source;
    uint64_t block_count;
} trm_buffered_disk_array_piece_t;

trm_buffered_disk_array_t *trm_buffered_disk_array_create(trm_disk_array_t *array, uint32_t read_ahead,
                                                          uint32_t fixup_alignment);
void trm_buffered_disk_array_destroy(trm_buffered_disk_array_t *object);
void trm_buffered_disk_array_check(const trm_buffered_disk_array_t *object, uint32_t depth);
void trm_buffered_disk_array_set_padding(trm_buffered_disk_array_t *object, const void *sequence, uint32_t length);

// The short-read flag, set on entry, lets a read that ends early inside a file's data come
// back zero-filled with the flag set instead of failing.
errstack_t *trm_buffered_disk_array_read_blocks(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                uint64_t first, uint64_t count, bool *short_read, void *destination);
errstack_t *trm_buffered_disk_array_write_blocks(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                 uint64_t first, uint64_t count, const void *source);
errstack_t *trm_buffered_disk_array_write_vector(trm_buffered_disk_array_t *object, iostat_t *stats, uint32_t flags,
                                                 uint64_t first, const trm_buffered_disk_array_piece_t *pieces,
                                                 uint64_t entries);
errstack_t *trm_buffered_disk_array_sync(trm_buffered_disk_array_t *object);
void trm_buffered_disk_array_drop_cache(trm_buffered_disk_array_t *object);

trm_disk_array_t *trm_buffered_disk_array_get_disk_array(const trm_buffered_disk_array_t *object);
uint64_t trm_buffered_disk_array_get_block_count(const trm_buffered_disk_array_t *object);
uint64_t trm_buffered_disk_array_get_memory_size(const trm_buffered_disk_array_t *object);
