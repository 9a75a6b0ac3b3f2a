// lib_trelmoor_c/trm_disk_array_buffer.h: a range of consecutive blocks of a disk array held in
// memory the way they lie on disk: one contiguous, aligned segment per member file, so the
// whole range is read or written with one I/O call per file, all files at once
// (trm_disk_array_read_buffer / _write_buffer).
//
// With a fix-up alignment A each non-empty segment widens to whole A-chunks: the bytes before
// the range's first block in that file (the head) and after its last (the tail). The head
// takes part in the I/O once the caller fills it from bytes it saved, the tail once it is
// padded; a buffer made for reading has every head marked filled (a read brings it in too),
// never a tail. A buffer belongs to one caller and does not track whether it was read.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/bitmap.h"

typedef struct array array_t;
typedef struct trm_disk_array trm_disk_array_t;

enum : uint32_t {
    TRM_DISK_ARRAY_BUFFER_GUARD_HEAD = 0xA4BB7FFF,
    TRM_DISK_ARRAY_BUFFER_GUARD_TAIL = 0x92A42BBB,
    TRM_DISK_ARRAY_BUFFER_DEAD_HEAD = 0x5B448000,
    TRM_DISK_ARRAY_BUFFER_DEAD_TAIL = 0x6D5BD444,
};

typedef struct trm_disk_array_segment {
    void *memory;            // aligned; length bytes (also when 0)
    uint64_t file_offset;    // where the segment starts in its file
    uint64_t length;
    uint64_t io_length;      // trimming can shorten it
    uint32_t head_length;    // fix-up bytes before the range's first block in this file
    uint32_t tail_length;    // fix-up bytes after its last
    uint8_t head_filled;
    uint8_t tail_filled;
} trm_disk_array_segment_t;

typedef struct trm_disk_array_buffer {
    uint32_t head_guard;
    uint32_t block_size;
    trm_disk_array_t *array;
    uint64_t first_block;
    array_t *segments;       // trm_disk_array_segment_t, element i for file i
    uint32_t block_count;
    uint32_t file_count;
    bitmap_t io_bitmap;      // bit i: file i has a non-empty segment
    uint32_t tail_guard;
} trm_disk_array_buffer_t;

trm_disk_array_buffer_t *trm_disk_array_buffer_create(trm_disk_array_t *array, uint64_t first_block,
                                                      uint32_t block_count, uint32_t memory_alignment,
                                                      uint32_t fixup_alignment);
trm_disk_array_buffer_t *trm_disk_array_buffer_create_for_read(trm_disk_array_t *array, uint64_t first_block,
                                                               uint32_t block_count, uint32_t memory_alignment,
                                                               uint32_t fixup_alignment);
void trm_disk_array_buffer_destroy(trm_disk_array_buffer_t *buffer);
void trm_disk_array_buffer_check(const trm_disk_array_buffer_t *buffer, uint32_t depth);

void *trm_disk_array_buffer_get_block(trm_disk_array_buffer_t *buffer, uint64_t block);
void trm_disk_array_buffer_get_range(const trm_disk_array_buffer_t *buffer, uint64_t *first_block,
                                     uint32_t *block_count);
bool trm_disk_array_buffer_contains(const trm_disk_array_buffer_t *buffer, uint64_t block);
// The part of file i's segment that takes part in I/O: the head only when filled, the tail
// only when filled.
void *trm_disk_array_buffer_get_segment(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t *file_offset,
                                        uint64_t *length);
bitmap_t *trm_disk_array_buffer_get_io_bitmap(trm_disk_array_buffer_t *buffer);

// Takes the head from bytes saved earlier when they start at the segment's aligned start and
// cover the head; with a padding pattern also fills the tail by repeating it.
void trm_disk_array_buffer_fill_fixups(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t file_offset,
                                       const void *source, uint64_t source_length, const void *pattern,
                                       uint32_t pattern_length);
// Takes off the padded tail past `file_length`, so padding never extends a file.
void trm_disk_array_buffer_trim_tail(trm_disk_array_buffer_t *buffer, uint32_t file_index, uint64_t file_length);
uint64_t trm_disk_array_buffer_get_memory_size(const trm_disk_array_buffer_t *buffer);
