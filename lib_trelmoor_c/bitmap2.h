// lib_trelmoor_c/bitmap2.h: a large bitmap cut into chunks of plain word bitmaps of a fixed byte
// size, so that growing it never copies the bits already held. Bit i lies in chunk
// i / (bytes per chunk x 8); every chunk, the last too, holds a whole chunk's bits, and bits of
// the last chunk past the size keep their values across a shrink. Misuse is fatal.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct array array_t;

enum : uint32_t {
    BITMAP2_GUARD_HEAD = 0xA5CFB5EF,
    BITMAP2_GUARD_TAIL = 0xA65B67E7,
    BITMAP2_DEAD_HEAD = 0x5A304A10,
    BITMAP2_DEAD_TAIL = 0x59A49818,
};

enum : uint64_t { BITMAP2_NOT_FOUND = ~uint64_t{0} };

typedef struct bitmap2 {
    uint32_t head_guard;
    uint64_t bit_count;
    array_t *chunks;           // trm_bitmap_t *
    uint64_t bytes_per_chunk;
    uint32_t tail_guard;
} bitmap2_t;

bitmap2_t *bitmap2_create(uint64_t bit_count, uint64_t bytes_per_chunk);
void bitmap2_destroy(bitmap2_t *bitmap);
void bitmap2_check(const bitmap2_t *bitmap, uint32_t depth);

void bitmap2_set_bit(bitmap2_t *bitmap, uint64_t bit);
void bitmap2_clear_bit(bitmap2_t *bitmap, uint64_t bit);
bool bitmap2_test_bit(const bitmap2_t *bitmap, uint64_t bit);
uint64_t bitmap2_get_size(const bitmap2_t *bitmap);
void bitmap2_resize(bitmap2_t *bitmap, uint64_t bit_count);
// The lowest bit equal to the value (from `start`), BITMAP2_NOT_FOUND when none.
void bitmap2_find_first(const bitmap2_t *bitmap, int value, uint64_t *index);
void bitmap2_find_from(const bitmap2_t *bitmap, int value, uint64_t start, uint64_t *index);
uint64_t bitmap2_get_memory_size(const bitmap2_t *bitmap);
