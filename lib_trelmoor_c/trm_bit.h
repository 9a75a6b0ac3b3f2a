// lib_trelmoor_c/trm_bit.h: bit operations on 64-bit words, and the population count of a
// buffer that the bitmaps count with (POPCNT where the processor has it).
#pragma once
#include <stdint.h>

// The word with bit b taken out: bits above b stay, bits 0 .. b - 1 move up one place, bit 0
// becomes clear. b >= 64 is fatal.
uint64_t bit_remove(uint64_t word, uint32_t b);
uint32_t bit_count(uint64_t word);
// 0 .. 63, or -1 for 0.
int32_t bit_highest_set(uint64_t word);

// Set bits in `length` bytes at any alignment.
uint64_t bit_count_buffer(const void *data, uint64_t length);
