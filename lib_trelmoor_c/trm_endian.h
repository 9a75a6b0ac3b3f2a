// lib_trelmoor_c/trm_endian.h: 4- and 8-byte values between the host's order and the big-
// and little-endian orders of files and wire formats, in place, singly or as arrays. Written
// to hold on hosts of either order; on this (little-endian) host the little-endian forms
// leave the bytes alone.
#pragma once
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

static inline bool en_is_big_endian(void) {
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

static inline uint32_t en_load4_(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint64_t en_load8_(const void *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define EN_TO_BE4_(v) (v)
#define EN_TO_BE8_(v) (v)
#define EN_TO_LE4_(v) __builtin_bswap32(v)
#define EN_TO_LE8_(v) __builtin_bswap64(v)
#else
#define EN_TO_BE4_(v) __builtin_bswap32(v)
#define EN_TO_BE8_(v) __builtin_bswap64(v)
#define EN_TO_LE4_(v) (v)
#define EN_TO_LE8_(v) (v)
#endif

static inline void en_nat4_to_be4(void *p) {
    uint32_t v = EN_TO_BE4_(en_load4_(p));
    memcpy(p, &v, 4);
}
static inline uint32_t en_be4_to_nat4(void *p) {
    uint32_t v = EN_TO_BE4_(en_load4_(p));
    memcpy(p, &v, 4);
    return v;
}
static inline void en_nat4_to_le4(void *p) {
    uint32_t v = EN_TO_LE4_(en_load4_(p));
    memcpy(p, &v, 4);
}
static inline uint32_t en_le4_to_nat4(void *p) {
    uint32_t v = EN_TO_LE4_(en_load4_(p));
    memcpy(p, &v, 4);
    return v;
}
static inline void en_nat8_to_be8(void *p) {
    uint64_t v = EN_TO_BE8_(en_load8_(p));
    memcpy(p, &v, 8);
}
static inline uint64_t en_be8_to_nat8(void *p) {
    uint64_t v = EN_TO_BE8_(en_load8_(p));
    memcpy(p, &v, 8);
    return v;
}
static inline void en_nat8_to_le8(void *p) {
    uint64_t v = EN_TO_LE8_(en_load8_(p));
    memcpy(p, &v, 8);
}
static inline uint64_t en_le8_to_nat8(void *p) {
    uint64_t v = EN_TO_LE8_(en_load8_(p));
    memcpy(p, &v, 8);
    return v;
}

// Whole ranges; a length that is not a multiple of the element size is an assertion.
void en_array_nat4_to_be4(void *address, uint64_t length);
void en_array_be4_to_nat4(void *address, uint64_t length);
void en_array_nat8_to_be8(void *address, uint64_t length);
void en_array_be8_to_nat8(void *address, uint64_t length);

// Little-endian fields of on-disk records, read from or written to any address.
static inline uint32_t en_get_le4(const void *p) { return EN_TO_LE4_(en_load4_(p)); }
static inline uint64_t en_get_le8(const void *p) { return EN_TO_LE8_(en_load8_(p)); }
static inline void en_put_le4(void *p, uint32_t value) {
    uint32_t v = EN_TO_LE4_(value);
    memcpy(p, &v, 4);
}
static inline void en_put_le8(void *p, uint64_t value) {
    uint64_t v = EN_TO_LE8_(value);
    memcpy(p, &v, 8);
}

// Big-endian fields of on-disk records, read from or written to any address.
static inline uint32_t en_get_be4(const void *p) { return EN_TO_BE4_(en_load4_(p)); }
static inline uint64_t en_get_be8(const void *p) { return EN_TO_BE8_(en_load8_(p)); }
static inline void en_put_be4(void *p, uint32_t value) {
    uint32_t v = EN_TO_BE4_(value);
    memcpy(p, &v, 4);
}
static inline void en_put_be8(void *p, uint64_t value) {
    uint64_t v = EN_TO_BE8_(value);
    memcpy(p, &v, 8);
}
