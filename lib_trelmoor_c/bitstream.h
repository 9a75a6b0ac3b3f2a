// lib_trelmoor_c/bitstream.h: a cursor over bits in memory or in a rope. Bit i of the stream is
// bit 7 - (i mod 8) of byte i / 8 (most significant first). Numbers of n bits go least
// significant bit first: bit j of the number is the j-th stream bit. A stream over a rope can
// also insert bits in the middle, growing the rope.
//
// Reading or writing past the bit length is a programming error and fatal; decoders check
// bitstream_remaining first.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct rope rope_t;

typedef struct bitstream {
    rope_t *rope;              // NULL over plain memory
    uint8_t *data;
    uint64_t byte_length;
    uint64_t bit_length;       // valid bits
    uint8_t *cursor;           // the current byte
    uint32_t bit_offset;       // 0 .. 7 within the current byte
    uint64_t byte_index;       // of the cursor
} bitstream_t;

void bitstream_init(bitstream_t *stream, void *data, uint64_t byte_length, uint64_t bit_length);
void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uint64_t bit_length);

bool bitstream_at_end(const bitstream_t *stream);
uint64_t bitstream_remaining(const bitstream_t *stream);
uint64_t bitstream_get_position(const bitstream_t *stream);
void bitstream_seek(bitstream_t *stream, uint64_t position);
void bitstream_skip(bitstream_t *stream, uint64_t n);
void bitstream_back(bitstream_t *stream, uint64_t n);
uint64_t bitstream_get_length(const bitstream_t *stream);

int bitstream_read_bit(bitstream_t *stream);
// n bits into buffer bits 0, 1, ... (bit j in byte j / 8 at bit j mod 8); a u64 on this machine.
void bitstream_read_bits(bitstream_t *stream, uint64_t n, void *buffer);
void bitstream_write_bit(bitstream_t *stream, int bit);
void bitstream_write_bits(bitstream_t *stream, uint64_t n, const void *buffer);

// Counts the zero bits up to the next one bit and consumes that one too; at the end of the
// stream returns the zeros counted.
uint64_t bitstream_next_gap(bitstream_t *stream);
// The one bits from the position to the end; the position ends at the end.
uint64_t bitstream_count_ones(bitstream_t *stream);
// Makes room for n zero bits at the position (rope streams only); later bits move up by n and
// the position stays at the start of the new bits.
void bitstream_insert_bits(bitstream_t *stream, uint64_t n);

// Equal bit lengths and bits; both positions are kept.
bool bitstream_equal(bitstream_t *a, bitstream_t *b);
// The bits as 0 and 1 on standard output, a blank before every group of eight, then a newline.
void bitstream_print(bitstream_t *stream);

// Bit-range helpers over plain memory in stream order, shared with the bitmap codecs.
// The first bit in [from, end) equal to the value, or `end`; word-wise.
uint64_t bitstream_find_in(const uint8_t *data, int value, uint64_t from, uint64_t end);
// Copies bits [from, end) to [from + n, end + n) (overlap allowed).
void bitstream_move_bits_up(uint8_t *data, uint64_t from, uint64_t end, uint64_t n);
void bitstream_fill_bits(uint8_t *data, uint64_t from, uint64_t n, int value);
