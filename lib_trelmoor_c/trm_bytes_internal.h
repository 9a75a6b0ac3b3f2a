// lib_trelmoor_c/trm_bytes_internal.h: byte-order loads and stores and bit access that several
// modules of this library share. Not for callers outside the library.
#pragma once
#include <stdint.h>
#include <string.h>

static inline uint32_t trm_load_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

static inline void trm_store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

static inline uint32_t trm_load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? __builtin_bswap32(v) : v;
}

static inline uint64_t trm_load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? __builtin_bswap64(v) : v;
}

// Bit `position` of a bit string whose first bit is the most significant bit of its first byte.
static inline int trm_bit_at(const uint8_t *data, uint64_t position) {
    return (data[position >> 3] >> (7 - (position & 7))) & 1;
}
