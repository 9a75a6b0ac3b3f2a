// LZJB: the decoder, whole or past the first bytes of its output.
#include "lib_trelmoor_c/lzjb.h"

#include <string.h>

#include "lib_trelmoor_c/lzjb_internal.h"

namespace {

// Copies a match of `length` bytes from `offset` bytes back, writing up to 29 bytes past it
// and 80 at most from `to`, each wide move reading only bytes written before it.
inline void copy_match(uint8_t *to, unsigned offset, unsigned length) {
    const uint8_t *from = to - offset;
    if (offset >= 16) {
        // Nine matches in ten are at most 32 bytes long: two moves without a test.
        memcpy(to, from, 16);
        memcpy(to + 16, from + 16, 16);
        for (unsigned i = 32; i < length; i += 16) {
            memcpy(to + i, from + i, 16);
        }
    } else if (offset >= 8) {
        for (unsigned i = 0; i < length; i += 8) {
            memcpy(to + i, from + i, 8);
        }
    } else if (offset == 1) {
        // A run of one byte.
        const uint64_t run = from[0] * 0x0101010101010101ull;
        for (unsigned i = 0; i < length; i += 16) {
            memcpy(to + i, &run, 8);
            memcpy(to + i + 8, &run, 8);
        }
    } else {
        // A short pattern: lay down its first eight bytes one by one, then move eight at a
        // time from a whole number of periods back, at least eight bytes away.
        for (unsigned i = 0; i < 8; i++) {
            to[i] = from[i];
        }
        static constexpr uint8_t kPeriods[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        const unsigned step = kPeriods[offset];
        for (unsigned i = 8; i < length; i += 8) {
            memcpy(to + i, to + i - step, 8);
        }
    }
}

// The literals up to the group's next match or its end, in one 8-byte move; `map` (the
// group's copy bits above a stop bit) is shifted past them. The caller leaves room for the move.
__attribute__((always_inline)) inline void take_literals(const uint8_t *src, uint64_t &in, uint8_t *dst, uint64_t &out,
                                                         unsigned &map) {
    const unsigned run = static_cast<unsigned>(__builtin_ctz(map));
    memcpy(dst + out, src + in, 8);
    in += run;
    out += run;
    map >>= run;
}

// The match whose code is at src + in, copied with the wide moves (from `before` where it
// reaches back past the output's start); false when it reaches back past `before` too.
__attribute__((always_inline)) inline bool take_match(const uint8_t *src, uint64_t &in, uint8_t *dst, uint64_t &out,
                                                      const uint8_t *before, uint64_t before_length) {
    const LzjbMatch m = lzjb_match_code(src + in);
    in += 2;
    if (m.offset - uint64_t{1} >= out) {
        if (m.offset - uint64_t{1} >= out + before_length) {
            return false;
        }
        lzjb_copy_match_before(dst, out, m.offset, m.length, before, before_length);
    } else {
        copy_match(dst + out, m.offset, m.length);
    }
    out += m.length;
    return true;
}

// Expands the stream from input position `in` and output position `out`, where a group
// starts, to `length` bytes of output in all. A match must reach back into what was written
// (offset 0, which no encoder writes, would copy bytes of the destination that this stream
// never set): into dst[0, out), or into the `before_length` bytes from `before` on, which
// stand for the output just ahead of dst[0]. Those are copied byte by byte, out of the wide
// moves' way.
__attribute__((always_inline)) inline bool decode_from(const uint8_t *src, uint64_t source_length, uint64_t in,
                                                       uint8_t *dst, uint64_t out, uint64_t length,
                                                       const uint8_t *before, uint64_t before_length) {
    // The copy map of the current group, shifted as its items are taken, above a stop bit:
    // 1 when the group is done (or none was read yet).
    unsigned map = 1;
    // Whole groups while both ends are far: a group reads at most 17 bytes (and the 8-byte
    // literal moves up to 7 past them) and writes at most 8 * 66 (and a match's wide moves up
    // to 29 past it), so nothing here checks the ends item by item.
    constexpr uint64_t kFarIn = 32;
    constexpr uint64_t kFarOut = 8 * LZJB_MATCH_MAX + 32;
    while (source_length - in >= kFarIn && length - out >= kFarOut) {
        map = src[in++] | 0x100u;
        for (;;) {
            take_literals(src, in, dst, out, map);
            if (map == 1) {
                break;
            }
            if (!take_match(src, in, dst, out, before, before_length)) {
                return false;
            }
            map >>= 1;
            if (map == 1) {
                break;
            }
        }
    }
    // Then a literal run and a match at a time, with the same moves, while one step (a map
    // byte, eight bytes of literals and a match's two: 10 bytes in; 8 bytes of literals, then
    // a match's moves of at most 80 bytes from where the 7 literals end) stays inside both ends.
    constexpr uint64_t kNearIn = 10;
    constexpr uint64_t kNearOut = 7 + 80;
    if (source_length >= kNearIn && length >= kNearOut) {
        const uint64_t in_end = source_length - kNearIn;
        const uint64_t out_end = length - kNearOut;
        while (in <= in_end && out <= out_end) {
            if (map == 1) {
                map = src[in++] | 0x100u;
            }
            take_literals(src, in, dst, out, map);
            if (map == 1) {
                continue;
            }
            if (!take_match(src, in, dst, out, before, before_length)) {
                return false;
            }
            map >>= 1;
        }
    }
    // The last items, one by one.
    while (in < source_length && out < length) {
        if (map == 1) {
            map = src[in++] | 0x100u;
            if (in == source_length) {
                break;
            }
        }
        if (!lzjb_decode_item(src, source_length, &in, dst, &out, length, &map, before, before_length)) {
            return false;
        }
    }
    return out == length;
}

}  // namespace

bool lzjb_decompress(const void *source, uint64_t source_length, void *destination, uint64_t length) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (source_length >= length) {
        memcpy(dst, src, length);
        return true;
    }
    return decode_from(src, source_length, 0, dst, 0, length, nullptr, 0);
}

bool lzjb_decompress_past(const void *source, uint64_t source_length, void *destination, uint64_t length,
                          uint64_t skip) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (skip > LZJB_PAST_SKIP_MAX || skip > length) {
        return false;
    }
    if (source_length >= length) {
        memcpy(dst, src + skip, length - skip);
        return true;
    }
    // The first group item by item, with the last items' rules, into a buffer of its own: a
    // whole group writes at least eight bytes, so it holds the skipped ones, which later
    // matches may reach back into. From the next group on, the whole decoder.
    uint8_t first[8 * LZJB_MATCH_MAX];
    uint64_t in = 0;
    uint64_t out = 0;
    unsigned map = 1;
    if (source_length > 0) {
        map = src[in++] | 0x100u;
    }
    while (map != 1 && in < source_length && out < length) {
        if (!lzjb_decode_item(src, source_length, &in, first, &out, length, &map, nullptr, 0)) {
            return false;
        }
    }
    if (out > skip) {
        memcpy(dst, first + skip, out - skip);
    }
    if (map != 1 || out < skip) {
        // The input or the length ended inside the group.
        return out == length;
    }
    return decode_from(src, source_length, in, dst, out - skip, length - skip, first, skip);
}
