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

// Copies a match of `length` bytes from `offset` bytes back, writing up to 16 bytes past it
// (80 at most from `to`), each wide move reading only bytes written before it.
inline void copy_match(uint8_t *to, unsigned offset, unsigned length) {
    const uint8_t *from = to - offset;
    if (offset >= 16) {
        for (unsigned i = 0; i < length; i += 16) {
            memcpy(to + i, from + i, 16);
        }
    } else if (offset >= 8) {
        for (unsigned i = 0; i < length; i += 8) {
            memcpy(to + i, from + i, 8);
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

}  // namespace

uint64_t lzjb_compress(const void *source, uint64_t n, void *destination, uint64_t room) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    // Every candidate is compared before use, so the table may start anywhere; stamps are the
    // low 16 bits of a position, enough to recover a 10-bit offset.
    uint16_t table[1u << kHashBits];
    memset(table, 0, sizeof table);
    // Matches start only where LZJB_MATCH_MAX bytes follow: the tail is literals, and every
    // load of the match search stays inside the source.
    const uint64_t limit = n > LZJB_MATCH_MAX ? n - LZJB_MATCH_MAX : 0;
    uint64_t p = 0;
    uint64_t out = 0;
    // One item at p: a match (its bit set in the map) or a literal.
    const auto item = [&](unsigned bit, unsigned &map) {
        const uint32_t v = trm_load_le32(src + p);
        const unsigned slot = hash3(v);
        // A stamp from further back than 1023 gives some nearer position, which the
        // comparison almost always turns down; one test serves both.
        const unsigned offset = static_cast<unsigned>(p - table[slot]) & LZJB_OFFSET_MASK;
        table[slot] = static_cast<uint16_t>(p);
        const bool same = ((trm_load_le32(src + p - offset) ^ v) & 0xFFFFFFu) == 0;
        if (same & (offset != 0)) {
            const unsigned length = match_length(src + p, src + p - offset);
            map |= bit;
            dst[out] = static_cast<uint8_t>(((length - LZJB_MATCH_MIN) << 2) | (offset >> 8));
            dst[out + 1] = static_cast<uint8_t>(offset);
            out += 2;
            p += length;
        } else {
            dst[out++] = src[p++];
        }
    };
    while (p < n) {
        // A whole group (map byte and eight matches) is 17 bytes: give up while that could
        // still overrun the room.
        if (out + 17 >= room) {
            return n;
        }
        const uint64_t map_at = out++;
        unsigned map = 0;
        if (p < limit && limit - p >= 8 * LZJB_MATCH_MAX) {
            // However far its items reach, this group stays short of the tail.
            for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
                item(bit, map);
            }
        } else {
            for (unsigned bit = 1; bit < 0x100 && p < n; bit <<= 1) {
                if (p < limit) {
                    item(bit, map);
                } else {
                    dst[out++] = src[p++];
                }
            }
        }
        dst[map_at] = static_cast<uint8_t>(map);
    }
    return out;
}

bool lzjb_decompress(const void *source, uint64_t source_length, void *destination, uint64_t length) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    if (source_length >= length) {
        memcpy(dst, src, length);
        return true;
    }
    uint64_t in = 0;
    uint64_t out = 0;
    // Whole groups while both ends are far: a group reads at most 17 bytes (and the 8-byte
    // literal moves up to 7 past them) and writes at most 8 * 66 (and a match's wide moves up
    // to 16 past it), so nothing here checks the ends item by item.
    constexpr uint64_t kFarIn = 32;
    constexpr uint64_t kFarOut = 8 * LZJB_MATCH_MAX + 16;
    while (source_length - in >= kFarIn && length - out >= kFarOut) {
        unsigned map = src[in++];
        unsigned left = 8;
        for (;;) {
            // The literals up to the next match or the group's end, in one move.
            const unsigned run = static_cast<unsigned>(std::countr_zero(map | 1u << left));
            memcpy(dst + out, src + in, 8);
            in += run;
            out += run;
            left -= run;
            if (left == 0) {
                break;
            }
            // A match must reach back into what was written. Offset 0 is never written; it
            // would copy bytes of the destination that this stream never set.
            const unsigned match = (src[in] >> 2) + LZJB_MATCH_MIN;
            const unsigned offset = (unsigned{src[in] & 3u} << 8) | src[in + 1];
            in += 2;
            if (offset == 0 || offset > out) {
                return false;
            }
            copy_match(dst + out, offset, match);
            out += match;
            map >>= run + 1;
            if (--left == 0) {
                break;
            }
        }
    }
    // The last groups, item by item.
    unsigned copymap = 0;
    unsigned copymask = 0x80;
    while (in < source_length && out < length) {
        copymask <<= 1;
        if (copymask == 0x100) {
            copymask = 1;
            copymap = src[in++];
            if (in == source_length) {
                break;
            }
        }
        if ((copymap & copymask) == 0) {
            dst[out++] = src[in++];
            continue;
        }
        if (source_length - in < 2) {
            return false;
        }
        uint64_t match = (src[in] >> 2) + LZJB_MATCH_MIN;
        const uint64_t offset = (uint64_t{src[in] & 3u} << 8) | src[in + 1];
        in += 2;
        if (offset == 0 || offset > out) {
            return false;
        }
        if (match > length - out) {
            match = length - out;
        }
        uint8_t *to = dst + out;
        const uint8_t *from = to - offset;
        for (uint64_t i = 0; i < match; i++) {
            to[i] = from[i];
        }
        out += match;
    }
    return out == length;
}

uint32_t lzjb_sum(const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; i++) {
        sum = ((sum >> 1) | (sum << 31)) + p[i];
    }
    return sum;
}
