// LZJB: the coder, and lzjb_sum. The decoder is in lzjb_decode.cpp, the re-cutter in lzjb_recut.cpp.
#include "lib_trelmoor_c/lzjb.h"

#include <string.h>

#include <bit>

#include "lib_trelmoor_c/lzjb_internal.h"
#include "lib_trelmoor_c/trm_bytes_internal.h"

namespace {

// 4096 slots of eight bytes (32 KiB, beside the data in the first-level cache). A slot holds the
// last position probed with its hash above the three bytes found there: (position << 24) |
// bytes. Subtracting it from the same form of a new position and turning the difference right
// by 24 bits gives the distance back when the bytes agree, and a number of 2^40 or more when
// they do not, so one comparison tests both and no earlier byte is read to find a match.
constexpr unsigned kHashBits = 12;
static_assert(1u << kHashBits == LZJB_TABLE_SIZE);
// Every byte of an empty slot: its position, 0x8080808080, lies more than 1023 bytes ahead of
// (so, modulo 2^40, far behind) every position of an input shorter than kLongestInput.
constexpr int kEmptySlotByte = 0x80;
constexpr uint64_t kLongestInput = uint64_t{0x8080808080} - 1024;

// After this many probes in a row without a match the encoder probes only some positions of the
// next groups, a few more left out the longer the run: data that does not compress goes by
// several times faster, and the first match found ends the run.
constexpr uint64_t kStretchAfter = 64;



struct LzjbTable {
    uint64_t slots[LZJB_TABLE_SIZE];
    const uint8_t *src;

    // The slot of the three bytes at the low end of `v` (the fourth byte is multiplied out).
    static unsigned slot(uint32_t v) { return (v * (2654435761u << 8)) >> (32 - kHashBits); }

    // Takes p's slot and answers how far back the position that held it lies when that one
    // starts with p's three bytes and is 1 .. 1023 bytes back, else 0. Reads src[p, p + 4).
    inline uint64_t probe(uint64_t p) {
        const uint32_t v = trm_load_le32(src + p);
        const uint64_t key = (p << 24) | (v & 0xFFFFFFu);
        uint64_t &entry = slots[slot(v)];
        const uint64_t back = std::rotr(key - entry, 24);
        entry = key;
        return back - 1 < LZJB_OFFSET_MASK ? back : 0;
    }
};

// How far `here` goes on repeating `earlier` (their first three bytes agree), at most
// LZJB_MATCH_MAX. Reads the first LZJB_MATCH_MAX bytes of both.
inline unsigned match_length(const uint8_t *here, const uint8_t *earlier) {
    uint64_t differ = trm_load_le64(here) ^ trm_load_le64(earlier);
    if (__builtin_expect(differ != 0, 1)) {
        return static_cast<unsigned>(std::countr_zero(differ)) >> 3;
    }
    unsigned length = 8;
    for (; length < 64; length += 8) {
        differ = trm_load_le64(here + length) ^ trm_load_le64(earlier + length);
        if (differ != 0) {
            return length + (static_cast<unsigned>(std::countr_zero(differ)) >> 3);
        }
    }
    // The last two bytes, from a word that ends with them.
    differ = (trm_load_le64(here + 58) ^ trm_load_le64(earlier + 58)) >> 48;
    return differ != 0 ? 64 + (static_cast<unsigned>(std::countr_zero(differ)) >> 3) : LZJB_MATCH_MAX;
}


// Which positions of its eight a stretch group probes: every one, then every second once
// another kStretchAfter probes have missed, every third after as many more, up to every eighth.
inline unsigned stretch_step(uint64_t misses) {
    const uint64_t step = 1 + (misses - kStretchAfter) / kStretchAfter;
    return step < 8 ? static_cast<unsigned>(step) : 8;
}

// An encoding under way: the table, where it stands in the source and the stream, and how
// many probes in a row missed.
struct LzjbEncoding {
    LzjbTable table;
    const uint8_t *src;
    uint64_t n;
    uint8_t *dst;
    uint64_t room;
    // Matches start only where LZJB_MATCH_MAX bytes follow: the tail is literals, and every
    // load of the match search stays inside the source.
    uint64_t limit;
    uint64_t p = 0;
    uint64_t out = 0;
    uint64_t misses = 0;   // probes in a row that found no match

    LzjbEncoding(const uint8_t *source, uint64_t length, uint8_t *destination, uint64_t room_)
        : src(source), n(length), dst(destination), room(room_),
          limit(length > LZJB_MATCH_MAX ? length - LZJB_MATCH_MAX : 0) {
        table.src = src;
        memset(table.slots, kEmptySlotByte, sizeof table.slots);
    }

    // Whole groups, each starting before `stop`, to the end of the source at most; false when
    // the room ran out first. A group that starts at p reads no source byte from p + 8 * 66 +
    // 80 on.
    __attribute__((always_inline)) bool groups(uint64_t stop);
};

__attribute__((always_inline)) inline bool LzjbEncoding::groups(uint64_t stop) {
    // Locals, so that the loop keeps them in registers.
    const uint8_t *const src = this->src;
    uint8_t *const dst = this->dst;
    const uint64_t n = this->n, room = this->room, limit = this->limit;
    uint64_t p = this->p, out = this->out, misses = this->misses;
    const uint64_t end = stop < n ? stop : n;
    while (p < end) {
        // A whole group (map byte and eight matches) is 17 bytes: give up while that could
        // still overrun the room.
        if (out + 17 >= room) {
            return false;
        }
        const uint64_t map_at = out++;
        unsigned map = 0;
        unsigned bit = 1;   // of the next item, in the map
        // However far its items reach, a group that starts here stays short of the tail, and its
        // output (at most 16 bytes, and an 8-byte move past it) short of the end of the room.
        const bool far = p < limit && limit - p >= 8 * LZJB_MATCH_MAX && room - out >= 32;
        if (far && misses < kStretchAfter) {
            // Literals are laid down eight at a time ahead of need: the bytes from the start
            // of the current literal run on, which a match's two bytes then overwrite.
            uint8_t *run_to = dst + out;
            uint64_t run_from = p;
            memcpy(run_to, src + p, 8);
#pragma GCC unroll 8
            for (; bit < 0x100; bit <<= 1) {
                const uint64_t offset = table.probe(p);
                if (__builtin_expect(offset == 0, 1)) {
                    misses++;
                    p++;
                    continue;
                }
                const unsigned length = match_length(src + p, src + p - offset);
                map |= bit;
                uint8_t *to = run_to + (p - run_from);
                lzjb_put_match(to, length, offset);
                misses = 0;
                p += length;
                run_to = to + 2;
                run_from = p;
                memcpy(run_to, src + p, 8);
            }
            out = static_cast<uint64_t>(run_to - dst) + (p - run_from);
        } else if (far) {
            // A stretch group: eight literals unless a probed position matches.
            const unsigned step = stretch_step(misses);
            unsigned at = 0;
            uint64_t offset = 0;
            for (; at < 8; at += step) {
                offset = table.probe(p + at);
                if (offset != 0) {
                    break;
                }
                misses++;
            }
            memcpy(dst + out, src + p, 8);
            if (offset == 0) {
                dst[map_at] = 0;
                p += 8;
                out += 8;
                continue;
            }
            // The literals before the match; the rest of the group item by item, below.
            const unsigned length = match_length(src + p + at, src + p + at - offset);
            lzjb_put_match(dst + out + at, length, offset);
            map = 1u << at;
            bit = 2u << at;
            out += at + 2;
            misses = 0;
            p += at + length;
        }
        // Near the tail or the end of the room, and after a stretch group's match: item by item.
        for (; bit < 0x100 && p < n; bit <<= 1) {
            const uint64_t offset = p < limit ? table.probe(p) : 0;
            if (offset == 0) {
                misses += p < limit;
                dst[out++] = src[p++];
                continue;
            }
            const unsigned length = match_length(src + p, src + p - offset);
            map |= bit;
            lzjb_put_match(dst + out, length, offset);
            out += 2;
            misses = 0;
            p += length;
        }
        dst[map_at] = static_cast<uint8_t>(map);
    }
    this->p = p;
    this->out = out;
    this->misses = misses;
    return true;
}

}  // namespace

uint64_t lzjb_compress(const void *source, uint64_t n, void *destination, uint64_t room) {
    if (n >= kLongestInput) {
        return n;
    }
    LzjbEncoding e(static_cast<const uint8_t *>(source), n, static_cast<uint8_t *>(destination), room);
    return e.groups(n) ? e.out : n;
}

uint64_t lzjb_compress_after(const void *prefix, unsigned prefix_length, const void *source, uint64_t n,
                             void *destination, uint64_t room) {
    const uint64_t total = prefix_length + n;
    if (prefix_length > LZJB_PREFIX_MAX || total >= kLongestInput) {
        return total;
    }
    // The prefix and the source's first bytes, joined: the groups that start within the first
    // kSwitch bytes are written from them, those after from the source where it lies. Those
    // read no byte from kSwitch + 8 * 66 + 80 on; these no byte of the prefix, as a match
    // reaches 1023 bytes back at most. The stream is the one of prefix and source joined.
    constexpr uint64_t kHead = 2048;
    constexpr uint64_t kSwitch = 1280;
    static_assert(kSwitch > LZJB_OFFSET_MASK + LZJB_PREFIX_MAX && kSwitch + 8 * LZJB_MATCH_MAX + 80 <= kHead);
    uint8_t head[kHead];
    const uint64_t in_head = total < kHead ? total : kHead;
    if (prefix_length > 0) memcpy(head, prefix, prefix_length);
    if (in_head > prefix_length) memcpy(head + prefix_length, source, in_head - prefix_length);
    LzjbEncoding e(head, total, static_cast<uint8_t *>(destination), room);
    if (!e.groups(total <= kHead ? total : kSwitch)) {
        return total;
    }
    if (e.p < total) {
        // Positions count from the prefix's start: the source's bytes are addressed that far
        // before it, and every byte read from here on lies in the source itself.
        const auto at = reinterpret_cast<uintptr_t>(source) - prefix_length;
        e.src = e.table.src = reinterpret_cast<const uint8_t *>(at);
        if (!e.groups(total)) {
            return total;
        }
    }
    return e.out;
}

uint32_t lzjb_sum(const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; i++) {
        sum = ((sum >> 1) | (sum << 31)) + p[i];
    }
    return sum;
}
