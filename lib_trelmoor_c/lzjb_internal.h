// lib_trelmoor_c/lzjb_internal.h: what the LZJB coder, decoder and re-cutter share behind
// lzjb.h: a match's two bytes, and the decoder's one-item step, which the decoder takes for a
// stream's first group and last items and the re-cutter for its head. Only lzjb.cpp,
// lzjb_decode.cpp and lzjb_recut.cpp include it.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/lzjb.h"

// A match's two bytes: the length above the top two bits of the offset, then its low byte.
struct LzjbMatch {
    unsigned length;
    unsigned offset;
};
static inline LzjbMatch lzjb_match_code(const uint8_t *at) {
    const unsigned code = (unsigned{at[0]} << 8) | at[1];
    return {(code >> 10) + LZJB_MATCH_MIN, code & LZJB_OFFSET_MASK};
}

static inline void lzjb_put_match(uint8_t *to, unsigned length, uint64_t offset) {
    to[0] = static_cast<uint8_t>(((length - LZJB_MATCH_MIN) << 2) | (offset >> 8));
    to[1] = static_cast<uint8_t>(offset);
}

// A match whose source starts before dst[0], in the `before_length` bytes from `before` on,
// which stand for the output just ahead of dst[0]: byte by byte, `length` of them.
static inline void lzjb_copy_match_before(uint8_t *dst, uint64_t out, unsigned offset, uint64_t length,
                                          const uint8_t *before, uint64_t before_length) {
    for (uint64_t i = 0; i < length; i++) {
        const uint64_t at = out + i;   // the source is at - offset, below 0 while at < offset
        dst[at] = at >= offset ? dst[at - offset] : before[before_length - (offset - at)];
    }
}

// Expands the next item of the group whose map `map` holds (the caller has read the map byte,
// and input is left): a literal, or a match cut at the length and checked as the decoder
// checks it. False when the stream is unsound.
__attribute__((always_inline)) static inline bool lzjb_decode_item(const uint8_t *src, uint64_t source_length,
                                                                   uint64_t *in, uint8_t *dst, uint64_t *out,
                                                                   uint64_t length, unsigned *map,
                                                                   const uint8_t *before, uint64_t before_length) {
    const unsigned is_match = *map & 1;
    *map >>= 1;
    if (is_match == 0) {
        dst[(*out)++] = src[(*in)++];
        return true;
    }
    if (source_length - *in < 2) {
        return false;
    }
    const LzjbMatch m = lzjb_match_code(src + *in);
    *in += 2;
    if (m.offset - uint64_t{1} >= *out + before_length) {
        return false;
    }
    const uint64_t match = m.length < length - *out ? m.length : length - *out;
    lzjb_copy_match_before(dst, *out, m.offset, match, before, before_length);
    *out += match;
    return true;
}
