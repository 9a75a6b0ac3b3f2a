// lib_trelmoor_c/cf_velk.h: Velk, the codec for sparse bitmaps. It keeps the gaps between set
// bits as Golomb-Rice codes whose parameter k follows from the density, behind a 16-byte header
// of four big-endian u32: bits used (header included), N (the bitmap's bits), C (set bits), k.
// The code of a gap g is floor(g / 2^k) zero bits, a one bit, then g mod 2^k in k bits (least
// significant first); the zeros after the last set bit are not coded. Bits are most
// significant first in each byte, for the bitmap and the stream alike.
//
// Bits are read and set in the stream in place. The form is for sparse bitmaps: a bitmap
// denser than about 61.8 % gets k = 0, and its form is then longer than the bitmap.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct rope rope_t;

enum : uint64_t {
    CF_VELK_HEADER = 16,
    CF_VELK_MAX_BITMAP = 0x1FFFFF7F,   // bytes
};

// k for C set bits among N (N = 0 is fatal; a density of at least 61.8 % gives 0).
uint32_t cf_velk_parameter(uint64_t set_bits, uint64_t bits);
// Fails when the form does not fit the room (it may fill it exactly) and for an empty bitmap;
// a bitmap above CF_VELK_MAX_BITMAP bytes is fatal.
bool cf_velk_bitmap_encode(const void *bitmap, uint64_t length, void *destination, uint64_t room, uint64_t *encoded);
// Fails on a malformed stream or when the bits do not fit the room.
bool cf_velk_bitmap_decode(const void *stream, uint64_t length, void *destination, uint64_t room);
// On a stream this library wrote; a bit not in the bitmap is fatal.
int cf_velk_bitmap_get_bit(const rope_t *stream, uint64_t bit);
// Sets the bit in place (the rope grows) and returns its previous value.
int cf_velk_bitmap_set_bit(rope_t *stream, uint64_t bit);
const char *cf_velk_name(void);          // "Velk"
const char *cf_velk_description(void);   // "Sparse Bitmap Velk"
