// dunmere/lib/dun_bytes.h: fixed-width integers at a byte position, in the big-endian order
// of the settings formats and the wire and the little-endian order of the statistics file.
#pragma once
#include <stdint.h>
#include <string.h>

#include "lib_trelmoor_c/trm_endian.h"

static inline void dun_put_be32(void *p, uint32_t v) {
    v = EN_TO_BE4_(v);
    memcpy(p, &v, 4);
}
static inline void dun_put_be64(void *p, uint64_t v) {
    v = EN_TO_BE8_(v);
    memcpy(p, &v, 8);
}
static inline uint32_t dun_get_be32(const void *p) { return EN_TO_BE4_(en_load4_(p)); }
static inline uint64_t dun_get_be64(const void *p) { return EN_TO_BE8_(en_load8_(p)); }

static inline void dun_put_le32(void *p, uint32_t v) {
    v = EN_TO_LE4_(v);
    memcpy(p, &v, 4);
}
static inline void dun_put_le64(void *p, uint64_t v) {
    v = EN_TO_LE8_(v);
    memcpy(p, &v, 8);
}
static inline uint32_t dun_get_le32(const void *p) { return EN_TO_LE4_(en_load4_(p)); }
static inline uint64_t dun_get_le64(const void *p) { return EN_TO_LE8_(en_load8_(p)); }
