// lib_trelmoor_c/trm_bitmap.h: the fixed-size in-memory bit array: one allocation holding a
// small header and the bits as 64-bit words (bit i is bit i mod 64 of word i / 64, from the
// least significant end). The spare bits of the last word are always zero.
//
// The byte form (how bitmaps reach disk and the wire) is ceil(size / 8) bytes, bit 8k at the
// most significant position (0x80) of byte k. A bit argument not below the size asserts.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct os os_t;

enum : uint32_t {
    TRM_BITMAP_GUARD = 0xE636A664,
    TRM_BITMAP_DEAD = 0x19C9599B,
};

typedef struct trm_bitmap {
    uint32_t guard;
    uint64_t size;             // bits
    uint64_t storage_length;   // bytes of words: ceil(size / 64) * 8
    uint64_t words[];
} trm_bitmap_t;

trm_bitmap_t *trm_bitmap_create(uint64_t size);
void trm_bitmap_destroy(trm_bitmap_t *bitmap);
trm_bitmap_t *trm_bitmap_duplicate(const trm_bitmap_t *bitmap);
trm_bitmap_t *trm_bitmap_resize_copy(const trm_bitmap_t *bitmap, uint64_t size);
bool trm_bitmap_copy_into(trm_bitmap_t *destination, const trm_bitmap_t *source);
void trm_bitmap_or(trm_bitmap_t *destination, const trm_bitmap_t *source);
bool trm_bitmap_equal(const trm_bitmap_t *a, const trm_bitmap_t *b);
bool trm_bitmap_range_equal(const trm_bitmap_t *a, const trm_bitmap_t *b, uint64_t first_a, uint64_t first_b,
                            uint64_t count);
void trm_bitmap_clear_all(trm_bitmap_t *bitmap);
void trm_bitmap_set_all(trm_bitmap_t *bitmap);
static inline uint64_t trm_bitmap_get_size(const trm_bitmap_t *bitmap) { return bitmap->size; }
static inline uint64_t trm_bitmap_get_byte_size(const trm_bitmap_t *bitmap) { return (bitmap->size + 7) / 8; }
uint64_t trm_bitmap_get_memory_size(const trm_bitmap_t *bitmap);

// Single bits
void trm_bitmap_bit_out_of_range_(const char *message) __attribute__((cold, noinline));
static inline int trm_bitmap_test_bit(const trm_bitmap_t *bitmap, uint64_t bit) {
    if (__builtin_expect(bit >= bitmap->size, 0)) {
        trm_bitmap_bit_out_of_range_("Tested bit not in bitmap.");
        return 0;
    }
    return static_cast<int>((bitmap->words[bit >> 6] >> (bit & 63)) & 1);
}
static inline void trm_bitmap_set_bit(trm_bitmap_t *bitmap, uint64_t bit) {
    if (__builtin_expect(bit >= bitmap->size, 0)) {
        trm_bitmap_bit_out_of_range_("Set bit not in bitmap.");
        return;
    }
    bitmap->words[bit >> 6] |= uint64_t{1} << (bit & 63);
}
static inline void trm_bitmap_clear_bit(trm_bitmap_t *bitmap, uint64_t bit) {
    if (__builtin_expect(bit >= bitmap->size, 0)) {
        trm_bitmap_bit_out_of_range_("Cleared bit not in bitmap.");
        return;
    }
    bitmap->words[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
}
int trm_bitmap_test_and_set_bit(trm_bitmap_t *bitmap, uint64_t bit);
int trm_bitmap_test_and_clear_bit(trm_bitmap_t *bitmap, uint64_t bit);
int trm_bitmap_toggle_bit(trm_bitmap_t *bitmap, uint64_t bit);
void trm_bitmap_insert_bit(trm_bitmap_t *bitmap, uint64_t position, int value);

// Ranges (first, count)
void trm_bitmap_set_range(trm_bitmap_t *bitmap, uint64_t first, uint64_t count);
void trm_bitmap_clear_range(trm_bitmap_t *bitmap, uint64_t first, uint64_t count);
uint64_t trm_bitmap_count_range(const trm_bitmap_t *bitmap, uint64_t first, uint64_t count);
uint64_t trm_bitmap_count(const trm_bitmap_t *bitmap);
uint64_t trm_bitmap_count_value(const trm_bitmap_t *bitmap, int value, uint64_t first, uint64_t count);

// Searches
bool trm_bitmap_find_in_range(const trm_bitmap_t *bitmap, int value, uint64_t first, uint64_t count, uint64_t *bit);
bool trm_bitmap_find_first(const trm_bitmap_t *bitmap, int value, uint64_t *bit);
bool trm_bitmap_find_last(const trm_bitmap_t *bitmap, int value, uint64_t *bit);
bool trm_bitmap_get_set_span(const trm_bitmap_t *bitmap, uint64_t *first, uint64_t *span);
bool trm_bitmap_find_run(const trm_bitmap_t *bitmap, int value, uint64_t length, uint64_t *first);

// Byte form
void trm_bitmap_load_bytes(trm_bitmap_t *bitmap, const void *bytes, uint64_t byte_count);
void trm_bitmap_save_bytes(const trm_bitmap_t *bitmap, void *bytes, uint64_t byte_count);

// Dump
void trm_bitmap_dump_range(const trm_bitmap_t *bitmap, os_t *stream, const char *title, uint64_t first,
                           uint64_t count);
void trm_bitmap_dump(const trm_bitmap_t *bitmap, os_t *stream, const char *title);
// The digits of bits first .. end - 1 as '0' and '1', a line break after every bit whose index
// leaves 69 divided by 70 (lines of 70 counted from bit 0), and a final line break. Shared by
// the bitmap dumps.
void trm_bitmap_dump_digits(os_t *stream, uint64_t first, uint64_t end, int (*bit)(const void *, uint64_t),
                            const void *bits);
