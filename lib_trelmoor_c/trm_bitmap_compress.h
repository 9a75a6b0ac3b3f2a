// lib_trelmoor_c/trm_bitmap_compress.h: one switch over the bitmap compression kinds for
// compressing, expanding, testing and setting bits: 1 the RLC zero-run form, 2 the Velk sparse
// form, 3 plain bytes (bit i is bit 7 - (i mod 8) of byte i / 8). The compressed forms are read
// and set in place; only the plain form can clear a bit. An unknown kind is fatal.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct rope rope_t;

enum : uint32_t {
    TRM_BITMAP_COMPRESS_RLC = 1,
    TRM_BITMAP_COMPRESS_VELK = 2,
    TRM_BITMAP_COMPRESS_NULL = 3,
};

// False when the form does not fit the capacity (RLC needs it strictly shorter); the out
// length is set on success only.
bool trm_bitmap_compress_bitmap_compress(uint32_t kind, const void *input, uint64_t input_length, void *output,
                                         uint64_t capacity, uint64_t *out_length);
// Kinds 1 and 2 expand into the output; kind 3 gives false.
bool trm_bitmap_compress_bitmap_decompress(uint32_t kind, const void *input, uint64_t input_length, void *output,
                                           uint64_t capacity);
bool trm_bitmap_compress_test_bit(uint32_t kind, const rope_t *rope, uint64_t bit);
void trm_bitmap_compress_mark_bit(uint32_t kind, rope_t *rope, uint64_t bit);
bool trm_bitmap_compress_set_bit(uint32_t kind, rope_t *rope, uint64_t bit);   // the previous value
void trm_bitmap_compress_clear_bit(uint32_t kind, rope_t *rope, uint64_t bit);
// "RLC", "Velk", "Null", else "None".
const char *trm_bitmap_compress_name(uint32_t kind);
