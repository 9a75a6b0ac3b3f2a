// lib_trelmoor_c/bitmap.h: a bitmap whose bytes live in a rope and which can be compressed in
// place (RLC or Velk, trm_bitmap_compress.h) and still be tested and set while compressed.
// Plain, bit i is bit 7 - (i mod 8) of byte i / 8; a bitmap of n bits has ceil(n / 8) bytes and
// the bits past n in the last byte belong to no bit index.
//
// Compressed, a bitmap supports test, set, counting, searching, copying, equality and dumps;
// clearing, clear-all, resize, or and direct rope access need it plain; load and store-bytes
// expand and compress again around their work. Counting, searching and dumping a compressed
// bitmap expand it into a scratch copy once. Misuse is fatal; callers serialise access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/rope.h"

typedef struct os os_t;

enum : uint32_t {
    BITMAP_GUARD_HEAD = 0xF8FC55B0,
    BITMAP_GUARD_TAIL = 0x84349FFD,
    BITMAP_DEAD_HEAD = 0x0703AA4F,
    BITMAP_DEAD_TAIL = 0x7BCB6002,
};

// Embeddable: initialise in place and finalise, or create and destroy.
typedef struct bitmap {
    uint32_t head_guard;
    uint32_t kind;         // 3 while plain
    uint64_t bit_count;
    rope_t rope;           // plain or compressed bytes
    uint32_t tail_guard;
} bitmap_t;

void bitmap_initialise(bitmap_t *bitmap, uint64_t bit_count);
bitmap_t *bitmap_create(uint64_t bit_count);
bitmap_t *bitmap_copy(const bitmap_t *bitmap);
void bitmap_copy_into(bitmap_t *destination, const bitmap_t *source);
void bitmap_finalise(bitmap_t *bitmap);
void bitmap_destroy(bitmap_t *bitmap);
void bitmap_check(const bitmap_t *bitmap);

bool bitmap_equal(const bitmap_t *a, const bitmap_t *b);   // the ropes' bytes
bool bitmap_is_compressed(const bitmap_t *bitmap);
// False, with the bitmap left plain and unchanged, when the form would not fit in the plain
// bytes. The bitmap must be plain.
bool bitmap_compress(bitmap_t *bitmap, uint32_t kind);
void bitmap_decompress(bitmap_t *bitmap);

bool bitmap_test_bit(const bitmap_t *bitmap, uint64_t bit);
void bitmap_set_bit(bitmap_t *bitmap, uint64_t bit);
bool bitmap_test_and_set_bit(bitmap_t *bitmap, uint64_t bit);
void bitmap_clear_bit(bitmap_t *bitmap, uint64_t bit);   // plain only
void bitmap_set_range(bitmap_t *bitmap, uint64_t start, uint64_t n);
void bitmap_clear_range(bitmap_t *bitmap, uint64_t start, uint64_t n);
void bitmap_clear_all(bitmap_t *bitmap);
// ORs the other's bytes in over the shorter byte length; both plain.
void bitmap_or(bitmap_t *bitmap, const bitmap_t *other);

uint64_t bitmap_count_range(const bitmap_t *bitmap, uint64_t first, uint64_t last);   // inclusive
uint64_t bitmap_count(const bitmap_t *bitmap);
// The lowest and highest set bits; false (outputs untouched) when none. Above 2^32 bits fatal.
bool bitmap_first_last(const bitmap_t *bitmap, uint32_t *first, uint32_t *last);
// The lowest bit equal to the value; the index is left alone when there is none.
void bitmap_find_first(const bitmap_t *bitmap, int value, uint64_t *index);
void bitmap_find_in_range(const bitmap_t *bitmap, int value, uint64_t first, uint64_t last, uint64_t *index);
// The start of the first run of `length` bits equal to the value.
bool bitmap_find_run(const bitmap_t *bitmap, int value, uint64_t length, uint64_t *start);

uint64_t bitmap_get_size(const bitmap_t *bitmap);        // bits
uint64_t bitmap_get_byte_size(const bitmap_t *bitmap);   // ceil(bits / 8)
void bitmap_resize(bitmap_t *bitmap, uint64_t bit_count);   // plain only
rope_t *bitmap_get_uncompressed(const bitmap_t *bitmap);     // a new rope of the plain bytes
rope_t *bitmap_get_rope(bitmap_t *bitmap);                   // plain only
// Replaces the plain bytes from the rope (the rest zero).
void bitmap_load(bitmap_t *bitmap, const rope_t *rope);
// Copies the rope's bytes in at a byte boundary.
void bitmap_store_bytes(bitmap_t *bitmap, uint64_t first_bit, const rope_t *rope);
uint64_t bitmap_get_memory_size(const bitmap_t *bitmap);

void bitmap_dump_range(const bitmap_t *bitmap, os_t *stream, const char *title, uint64_t first, uint64_t last);
void bitmap_dump(const bitmap_t *bitmap, os_t *stream, const char *title);
