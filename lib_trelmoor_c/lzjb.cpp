// LZJB.
#include "lib_trelmoor_c/lzjb.h"

#include <string.h>

#include <bit>

#include "lib_trelmoor_c/trm_bytes_internal.h"

namespace {

// 4096 slots of two bytes: the table stays in the first-level cache beside the data, and on
// page-like data its output is about 1.5 % smaller than with 1024 slots, at the same speed.
constexpr unsigned kHashBits = 12;
static_assert(1u << kHashBits == LZJB_TABLE_SIZE);

// The table slot of the three bytes at the low end of `v`.
inline unsigned hash3(uint32_t v) { return ((v & 0xFFFFFFu) * 2654435761u) >> (32 - kHashBits); }

// How far `here` goes on repeating `earlier`, at least LZJB_MATCH_MIN bytes (which the caller
// has compared) and at most LZJB_MATCH_MAX. Reads up to here[LZJB_MATCH_MAX]: the last load
// starts at 3 + 7 * 8 = 59.
inline unsigned match_length(const uint8_t *here, const uint8_t *earlier) {
    unsigned length = LZJB_MATCH_MIN;
    for (;;) {
        const uint64_t differ = trm_load_le64(here + length) ^ trm_load_le64(earlier + length);
        if (differ != 0) {
            length += static_cast<unsigned>(std::countr_zero(differ)) >> 3;
            break;
        }
        length += 8;
        if (length >= LZJB_MATCH_MAX) {
            break;
        }
    }
    return length < LZJB_MATCH_MAX ? length : LZJB_MATCH_MAX;
}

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

// A match's two bytes: the length above the top two bits of the offset, then its low byte.
struct LzjbMatch {
    unsigned length;
    unsigned offset;
};
inline LzjbMatch lzjb_match_code(const uint8_t *at) {
    const unsigned code = (unsigned{at[0]} << 8) | at[1];
    return {(code >> 10) + LZJB_MATCH_MIN, code & LZJB_OFFSET_MASK};
}

// Probes the item at p and stamps p in the table: the match's offset, or 0 when the item is a
// literal (offset 0, the position itself, included). The caller keeps p below the limit, so
// every load stays inside the source.
struct LzjbProbe {
    uint16_t *table;
    const uint8_t *src;

    inline uint64_t offset_at(uint64_t p) const {
        const uint32_t v = trm_load_le32(src + p);
        const unsigned slot = hash3(v);
        // A stamp from further back than 1023 gives some nearer position, which the
        // comparison almost always turns down. (The low ten bits of the difference are those
        // of the 16-bit stamps' difference.)
        const uint64_t offset = (p - table[slot]) & LZJB_OFFSET_MASK;
        table[slot] = static_cast<uint16_t>(p);
        const bool same = ((trm_load_le32(src + p - offset) ^ v) & 0xFFFFFFu) == 0;
        return same ? offset : 0;
    }
};

inline void lzjb_put_match(uint8_t *to, unsigned length, uint64_t offset) {
    to[0] = static_cast<uint8_t>(((length - LZJB_MATCH_MIN) << 2) | (offset >> 8));
    to[1] = static_cast<uint8_t>(offset);
}

}  // namespace

uint64_t lzjb_compress(const void *source, uint64_t n, void *destination, uint64_t room) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    // Stamps are the low 16 bits of a position, enough to recover a 10-bit offset. The table
    // starts at zero: a fresh slot proposes position 0 (or the position 1024 * k back).
    uint16_t table[1u << kHashBits];
    memset(table, 0, sizeof table);
    const LzjbProbe probe{table, src};
    // Matches start only where LZJB_MATCH_MAX bytes follow: the tail is literals, and every
    // load of the match search stays inside the source.
    const uint64_t limit = n > LZJB_MATCH_MAX ? n - LZJB_MATCH_MAX : 0;
    uint64_t p = 0;
    uint64_t out = 0;
    while (p < n) {
        // A whole group (map byte and eight matches) is 17 bytes: give up while that could
        // still overrun the room.
        if (out + 17 >= room) {
            return n;
        }
        const uint64_t map_at = out++;
        unsigned map = 0;
        if (p < limit && limit - p >= 8 * LZJB_MATCH_MAX && room - out >= 32) {
            // However far its items reach, this group stays short of the tail, and its output
            // (at most 16 bytes, and an 8-byte move past it) short of the end of the room.
            // Literals are laid down eight at a time ahead of need: the bytes from the start
            // of the current literal run on, which a match's two bytes then overwrite.
            uint8_t *run_to = dst + out;
            uint64_t run_from = p;
            memcpy(run_to, src + p, 8);
#pragma GCC unroll 8
            for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
                const uint64_t offset = probe.offset_at(p);
                if (__builtin_expect(offset == 0, 1)) {
                    p++;
                    continue;
                }
                const unsigned length = match_length(src + p, src + p - offset);
                map |= bit;
                uint8_t *to = run_to + (p - run_from);
                lzjb_put_match(to, length, offset);
                p += length;
                run_to = to + 2;
                run_from = p;
                memcpy(run_to, src + p, 8);
            }
            out = static_cast<uint64_t>(run_to - dst) + (p - run_from);
        } else {
            // Near the tail or the end of the room: item by item.
            for (unsigned bit = 1; bit < 0x100 && p < n; bit <<= 1) {
                const uint64_t offset = p < limit ? probe.offset_at(p) : 0;
                if (offset == 0) {
                    dst[out++] = src[p++];
                    continue;
                }
                const unsigned length = match_length(src + p, src + p - offset);
                map |= bit;
                lzjb_put_match(dst + out, length, offset);
                out += 2;
                p += length;
            }
        }
        dst[map_at] = static_cast<uint8_t>(map);
    }
    return out;
}

namespace {

// A match whose source starts before dst[0], in the `before_length` bytes from `before` on,
// which stand for the output just ahead of dst[0]: byte by byte, `length` of them.
void copy_match_before(uint8_t *dst, uint64_t out, unsigned offset, uint64_t length, const uint8_t *before,
                       uint64_t before_length) {
    for (uint64_t i = 0; i < length; i++) {
        const uint64_t at = out + i;   // the source is at - offset, below 0 while at < offset
        dst[at] = at >= offset ? dst[at - offset] : before[before_length - (offset - at)];
    }
}

// Expands the next item of the group whose map `map` holds (the caller has read the map byte,
// and input is left): a literal, or a match cut at the length and checked as decode_from
// checks it. False when the stream is unsound.
__attribute__((always_inline)) inline bool decode_item(const uint8_t *src, uint64_t source_length, uint64_t *in,
                                                       uint8_t *dst, uint64_t *out, uint64_t length, unsigned *map,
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
    copy_match_before(dst, *out, m.offset, match, before, before_length);
    *out += match;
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
            // The literals up to the next match or the group's end, in one move.
            const unsigned run = static_cast<unsigned>(__builtin_ctz(map));
            memcpy(dst + out, src + in, 8);
            in += run;
            out += run;
            map >>= run;
            if (map == 1) {
                break;
            }
            const LzjbMatch m = lzjb_match_code(src + in);
            in += 2;
            if (m.offset - uint64_t{1} >= out) {
                if (m.offset - uint64_t{1} >= out + before_length) {
                    return false;
                }
                copy_match_before(dst, out, m.offset, m.length, before, before_length);
            } else {
                copy_match(dst + out, m.offset, m.length);
            }
            out += m.length;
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
            const unsigned run = static_cast<unsigned>(__builtin_ctz(map));
            memcpy(dst + out, src + in, 8);
            in += run;
            out += run;
            map >>= run;
            if (map == 1) {
                continue;
            }
            const LzjbMatch m = lzjb_match_code(src + in);
            in += 2;
            if (m.offset - uint64_t{1} >= out) {
                if (m.offset - uint64_t{1} >= out + before_length) {
                    return false;
                }
                copy_match_before(dst, out, m.offset, m.length, before, before_length);
            } else {
                copy_match(dst + out, m.offset, m.length);
            }
            out += m.length;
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
        if (!decode_item(src, source_length, &in, dst, &out, length, &map, before, before_length)) {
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
        if (!decode_item(src, source_length, &in, first, &out, length, &map, nullptr, 0)) {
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

uint32_t lzjb_sum(const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; i++) {
        sum = ((sum >> 1) | (sum << 31)) + p[i];
    }
    return sum;
}
