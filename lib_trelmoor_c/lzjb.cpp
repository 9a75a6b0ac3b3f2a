// LZJB.
#include "lib_trelmoor_c/lzjb.h"

#include <string.h>

#include <bit>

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

inline void lzjb_put_match(uint8_t *to, unsigned length, uint64_t offset) {
    to[0] = static_cast<uint8_t>(((length - LZJB_MATCH_MIN) << 2) | (offset >> 8));
    to[1] = static_cast<uint8_t>(offset);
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
        copy_match_before(dst, out, m.offset, m.length, before, before_length);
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

namespace {

// A stream written item by item, its groups of eight cut as it goes; false once the room ran out.
struct LzjbItemWriter {
    uint8_t *dst;
    uint64_t room;
    uint64_t out = 0;
    uint64_t map_at = 0;
    unsigned items = 8;   // in the group being written; 8: none is open

    // Items in the open group, 0 .. 7 (0 also when none is open).
    unsigned pending() const { return items & 7u; }

    bool open(uint64_t bytes) {
        if (items == 8) {
            if (room - out < 1) {
                return false;
            }
            map_at = out;
            dst[out++] = 0;
            items = 0;
        }
        return room - out >= bytes;
    }

    bool literal(uint8_t byte) {
        if (!open(1)) {
            return false;
        }
        dst[out++] = byte;
        items++;
        return true;
    }

    bool match(unsigned length, uint64_t offset) {
        if (!open(2)) {
            return false;
        }
        dst[map_at] = static_cast<uint8_t>(dst[map_at] | 1u << items);
        lzjb_put_match(dst + out, length, offset);
        out += 2;
        items++;
        return true;
    }
};

// For each copy map: how many matches it announces (the library is built for processors
// without a popcount instruction), and where each of up to eight matches' first bytes lies
// after it, 16 for none (a zero byte past a whole group's longest 16 bytes). And how many
// pieces more than one a match of each length code can be cut into.
struct LzjbGroupTables {
    uint8_t matches[256];
    uint8_t match_at[256][8];
    uint8_t pieces[64];
    constexpr LzjbGroupTables() : matches(), match_at(), pieces() {
        for (unsigned map = 0; map < 256; map++) {
            unsigned at = 0;
            for (unsigned j = 0; j < 8; j++) {
                if ((map >> j & 1u) != 0) match_at[map][matches[map]++] = static_cast<uint8_t>(at++);
                at++;
            }
            for (unsigned k = matches[map]; k < 8; k++) match_at[map][k] = 16;
        }
        for (unsigned code = 0; code < 64; code++) pieces[code] = static_cast<uint8_t>((code + LZJB_MATCH_MIN) / 3 - 1);
    }
};
constexpr LzjbGroupTables kLzjbGroup;

// Re-cuts one stream (lzjb_recut) without reading more of it than it must. Its head is written
// item by item from the start until its groups are in step with the stream's past the reach of
// the skipped bytes; from there the stream stands as it is. For a whole last group its groups
// are walked to the end, a map byte each, to find among its last ones the group from which on
// its matches can be cut into the pieces more the last group needs, and those are written item
// by item, matches cut.
// Streams up to this long are written again whole when their head and tail do not end whole.
constexpr uint64_t kLzjbWholeWalkMost = 1536;

class LzjbRecutter {
    // The last groups' starts kept, among which the tail starts.
    static constexpr uint64_t kMarks = 64;
    // The second walk goes over streams whose whole groups span this many bytes.
    static constexpr uint64_t kSecondWalkLeast = 512;
    static constexpr uint64_t kSecondWalkMost = 65536;

public:
    LzjbRecutter(const uint8_t *src, uint64_t source_length, uint64_t length, uint64_t skip)
        : src_(src), source_length_(source_length), length_(length), skip_(skip) {}

    // The head: items written anew from the start until the groups
    // written are in step with the stream's past the reach of the skipped bytes, groups that can
    // stand copied as they are once in step. *resume is where the stream then goes on as it
    // stands to its end (the source length when it was walked whole). Nothing past the head is
    // read: the rest is the stored stream, whose check is the caller's.
    bool head(uint64_t *written, uint64_t *resume) {
        if (!read_head()) {
            return false;
        }
        LzjbItemWriter w{head_dst_, head_room_};
        const uint64_t safe = skip_ + LZJB_OFFSET_MASK;
        uint64_t in = 0;
        uint64_t p = 0;
        uint64_t run = 0;   // where the standing groups not yet copied start
        while (in < source_length_) {
            if (w.pending() == 0 && p >= safe) {
                break;
            }
            uint64_t bytes = 0;
            uint64_t after = 0;
            if (w.pending() == 0 && source_length_ - in >= 9u + kLzjbGroup.matches[src_[in]] &&
                ((source_length_ - in >= 17 && standing_far(in, p, &bytes, &after)) ||
                 standing_group(in, p, &bytes, &after))) {
                in += bytes;
                p = after;
                continue;
            }
            if (w.room - w.out < in - run) {
                return false;
            }
            memcpy(w.dst + w.out, src_ + run, in - run);
            w.out += in - run;
            const unsigned map = src_[in++];
            for (unsigned j = 0; j < 8 && in < source_length_; j++) {
                if ((map >> j & 1u) != 0 && source_length_ - in < 2) {
                    return false;
                }
                if (!item(w, map, j, in, p, (j + 8 - w.pending()) & 7u)) {
                    return false;
                }
            }
            run = in;
        }
        // Walked to its end: the stream must make exactly its length.
        if (in >= source_length_ && p != length_) {
            return false;
        }
        head_whole_ = w.pending() == 0;
        *written = w.out;
        *resume = run;
        return true;
    }

    // Whether the head written ends with a whole group.
    bool head_ended_whole() const { return head_whole_; }

    // The stream's last groups from the group at `from` on (a group start past the reach of the
    // skipped bytes), written again so that the last group is whole. *tail is where they start
    // in the source. False when the groups to cut are not found among the last ones (or the
    // stream is malformed there).
    bool tail(uint64_t from, uint64_t *tail, uint64_t *written) {
        *tail = source_length_;
        *written = 0;
        uint64_t in = walk_whole_groups(from);
        // The rest holds fewer than 17 bytes: a whole group and the last, or the last alone.
        unsigned last = 8;   // items of the last group
        while (in < source_length_) {
            starts_[starts_count_++] = in;
            const unsigned map = src_[in++];
            for (last = 0; last < 8 && in < source_length_; last++) {
                if ((map >> last & 1u) == 0) {
                    in++;
                } else if (source_length_ - in < 2) {
                    return false;
                } else {
                    in += 2;
                }
            }
        }
        if (last == 8 || last == 0) {
            return true;   // whole already
        }
        // Back from the last group until its matches can be cut into the pieces wanted.
        const unsigned wanted = 8 - last;
        uint64_t pieces = 0;
        uint64_t g = starts_count_;
        for (; g > 0 && pieces < wanted; g--) {
            const unsigned map = src_[starts_[g - 1]];
            uint64_t at = starts_[g - 1] + 1;
            for (unsigned j = 0; j < 8 && at < source_length_; j++) {
                if ((map >> j & 1u) == 0) {
                    at++;
                    continue;
                }
                pieces += kLzjbGroup.pieces[src_[at] >> 2];
                at += 2;
            }
        }
        if (pieces < wanted) {
            return false;
        }
        // Its output starts where the rest's ends: its items counted back from the length.
        const uint64_t start = starts_[g];
        uint64_t items = 0;
        uint64_t made = 0;
        for (uint64_t at = start; at < source_length_;) {
            const unsigned map = src_[at++];
            for (unsigned j = 0; j < 8 && at < source_length_; j++, items++) {
                if ((map >> j & 1u) == 0) {
                    at++;
                    made++;
                } else {
                    made += (src_[at] >> 2) + LZJB_MATCH_MIN;
                    at += 2;
                }
            }
        }
        if (made > length_ || length_ - made < skip_ + LZJB_OFFSET_MASK) {
            return false;
        }
        uint64_t p = length_ - made;
        LzjbItemWriter w{tail_dst_, tail_room_};
        uint64_t number = 0;
        for (in = start; in < source_length_;) {
            const unsigned map = src_[in++];
            for (unsigned j = 0; j < 8 && in < source_length_; j++, number++) {
                const uint64_t after = items - number - 1;
                const unsigned short_of = static_cast<unsigned>((8 - (w.pending() + 1 + after) % 8) % 8);
                if (!item(w, map, j, in, p, short_of)) {
                    return false;
                }
            }
        }
        if (p != length_ || w.pending() != 0) {
            return false;
        }
        *tail = start;
        *written = w.out;
        return true;
    }

    // The whole stream written again item by item into the tail's room (after head(), which
    // read its first bytes), matches cut so that its last group is whole: for a short stream,
    // whose last groups lie where the head is written anew or hold too few matches to cut.
    // False when it cannot.
    bool whole_walk(uint64_t *written) {
        uint64_t items = 0;
        for (uint64_t in = 0; in < source_length_;) {
            const unsigned map = src_[in++];
            for (unsigned j = 0; j < 8 && in < source_length_; j++, items++) {
                in += (map >> j & 1u) + 1;
            }
        }
        LzjbItemWriter w{tail_dst_, tail_room_};
        uint64_t in = 0;
        uint64_t p = 0;
        uint64_t number = 0;
        while (in < source_length_ && p < length_) {
            const unsigned map = src_[in++];
            for (unsigned j = 0; j < 8 && in < source_length_ && p < length_; j++, number++) {
                if ((map >> j & 1u) != 0 && source_length_ - in < 2) {
                    return false;
                }
                const uint64_t after = items - number - 1;
                const unsigned short_of = static_cast<unsigned>((8 - (w.pending() + 1 + after) % 8) % 8);
                if (!item(w, map, j, in, p, short_of)) {
                    return false;
                }
            }
        }
        if (in != source_length_ || p != length_ || w.pending() != 0) {
            return false;
        }
        *written = w.out;
        return true;
    }

    // The last group starts seen on a walk (oldest first, the oldest dropped past kMarks).
    struct Starts {
        uint64_t at[kMarks];
        uint64_t count = 0;
        void push(uint64_t start) { at[count++ % kMarks] = start; }
        // Appends those at or after `from` to `out`, oldest first.
        void append(uint64_t from, uint64_t *out, uint64_t *out_count) const {
            for (uint64_t k = count > kMarks ? count - kMarks : 0; k < count; k++) {
                if (at[k % kMarks] >= from) out[(*out_count)++] = at[k % kMarks];
            }
        }
    };

    // Walks the whole groups from the group start `from` to where fewer than 17 bytes are left
    // (a group there may not be whole), leaving the last ones' starts in starts_; returns where
    // it stopped. Each step waits on the last (a group's length is its map byte's), so over a
    // long stream two walks go at once: one from `from`, and one from the middle, at any byte (a
    // guess), which notes every place it steps on. Once the first steps on one of those the two
    // paths are one from there, and the second's steps are the stream's groups; when it never
    // does, the first walks on alone to the end.
    uint64_t walk_whole_groups(uint64_t from) {
        starts_count_ = 0;
        const uint64_t end = source_length_ >= 17 ? source_length_ - 16 : 0;   // whole groups start before
        Starts first;
        uint64_t a = from;
        const uint64_t span = end > from ? end - from : 0;
        if (span < kSecondWalkLeast || span > kSecondWalkMost) {
            for (; a < end; a += 9u + kLzjbGroup.matches[src_[a]]) first.push(a);
            first.append(0, starts_, &starts_count_);
            return a;
        }
        const uint64_t middle = from + span / 2;
        // The second's steps, as distances from the middle, in the order it took them.
        uint16_t second[kSecondWalkMost / 2 / 9 + 2];
        uint64_t steps = 0;
        uint64_t b = middle;
        for (; b < end; b += 9u + kLzjbGroup.matches[src_[b]]) {
            second[steps++] = static_cast<uint16_t>(b - middle);
            if (a < middle) {
                first.push(a);
                a += 9u + kLzjbGroup.matches[src_[a]];
            }
        }
        // The first goes on until it steps where the second did; both walk forward, so one look
        // along the second's steps does.
        uint64_t k = 0;
        for (; a < end; a += 9u + kLzjbGroup.matches[src_[a]]) {
            while (k < steps && middle + second[k] < a) {
                k++;
            }
            if (k < steps && middle + second[k] == a) {
                // One path from here: the first's starts before it, the second's from it on.
                uint64_t merged[kMarks];
                const uint64_t from_second = steps - k < kMarks ? steps - k : kMarks;
                const uint64_t from_first = kMarks - from_second;
                uint64_t kept = 0;
                first.append(0, merged, &kept);
                const uint64_t skip_first = kept > from_first ? kept - from_first : 0;
                for (uint64_t j = skip_first; j < kept; j++) starts_[starts_count_++] = merged[j];
                for (uint64_t j = steps - from_second; j < steps; j++) starts_[starts_count_++] = middle + second[j];
                return b;
            }
            first.push(a);
        }
        first.append(0, starts_, &starts_count_);
        return a;
    }

    void set_outputs(uint8_t *head, uint64_t head_room, uint8_t *tail, uint64_t tail_room) {
        head_dst_ = head;
        head_room_ = head_room;
        tail_dst_ = tail;
        tail_room_ = tail_room;
    }

private:

    // The data's first bytes: the skipped ones, which the bytes of matches reaching into them
    // become, and the two after them, which the rest of such a match becomes when it is too
    // short for a match of its own.
    bool read_head() {
        known_ = length_ < sizeof head_ ? length_ : sizeof head_;
        uint64_t in = 0;
        uint64_t out = 0;
        unsigned map = 1;
        while (out < known_ && in < source_length_) {
            if (map == 1) {
                map = src_[in++] | 0x100u;
                if (in == source_length_) {
                    break;
                }
            }
            if (!decode_item(src_, source_length_, &in, head_, &out, known_, &map, nullptr, 0)) {
                return false;
            }
        }
        return out == known_;
    }

    // One item of the stream, `map`'s j-th, at input `in` and output `p`, written re-cut; a
    // match left whole may go in up to `extra` more pieces. Advances `in` and `p`.
    __attribute__((always_inline)) bool item(LzjbItemWriter &w, unsigned map, unsigned j, uint64_t &in, uint64_t &p,
                                             unsigned extra) {
        if ((map >> j & 1u) == 0) {
            const bool kept = p < skip_ || w.literal(src_[in]);
            in++;
            p++;
            return kept;
        }
        const LzjbMatch m = lzjb_match_code(src_ + in);
        in += 2;
        if (m.offset == 0 || m.offset > p) {
            return false;
        }
        const uint64_t end = p + m.length;
        uint64_t q = p > skip_ ? p : skip_;
        // Bytes copied from the skipped ones are literals.
        for (; q < end && q - m.offset < skip_; q++) {
            if (!w.literal(head_[q - m.offset])) {
                return false;
            }
        }
        const uint64_t rest = end - q;
        if (q < end && rest < LZJB_MATCH_MIN) {
            // Too short for a match: its bytes come from just after the skipped ones.
            for (; q < end; q++) {
                if (q - m.offset >= known_ || !w.literal(head_[q - m.offset])) {
                    return false;
                }
            }
        } else if (q < end) {
            // The same offset in pieces of at least three bytes each.
            const unsigned most = static_cast<unsigned>(rest / LZJB_MATCH_MIN) - 1;
            const unsigned pieces = 1 + (extra < most ? extra : most);
            unsigned left = static_cast<unsigned>(rest);
            for (unsigned k = 1; k < pieces; k++, left -= LZJB_MATCH_MIN) {
                if (!w.match(LZJB_MATCH_MIN, m.offset)) {
                    return false;
                }
            }
            if (!w.match(left, m.offset)) {
                return false;
            }
        }
        p = end;
        return true;
    }

    // standing_group's answer for a group with 17 bytes from `in` (so whole), without a branch
    // on its items: true when none of its matches reaches back further than `p` less the skipped
    // bytes (whatever the output before it), and none is of offset 0. False may still stand.
    bool standing_far(uint64_t in, uint64_t p, uint64_t *bytes, uint64_t *after) const {
        const unsigned map = src_[in];
        const unsigned matches = kLzjbGroup.matches[map];
        uint8_t window[18] = {};
        memcpy(window, src_ + in + 1, 16);
        const uint8_t *at = kLzjbGroup.match_at[map];
        unsigned lengths = 0;
        unsigned widest = 0;
        unsigned narrowest = LZJB_OFFSET_MASK;
        for (unsigned k = 0; k < matches; k++) {
            const unsigned code = unsigned{window[at[k]]} << 8 | window[at[k] + 1];
            const unsigned offset = code & LZJB_OFFSET_MASK;
            lengths += code >> 10;
            widest = offset > widest ? offset : widest;
            narrowest = offset < narrowest ? offset : narrowest;
        }
        if (narrowest == 0 || p < skip_ + widest) {
            return false;
        }
        *bytes = 9u + matches;
        *after = p + 8 + matches * (LZJB_MATCH_MIN - 1) + lengths;
        return true;
    }

    // Whether the whole group at `in`, whose output starts at `p`, can stand as it is: none of
    // its items makes skipped bytes or reaches back into them (nor is malformed). Its bytes and
    // where its output ends.
    bool standing_group(uint64_t in, uint64_t p, uint64_t *bytes, uint64_t *after) const {
        const unsigned map = src_[in];
        uint64_t at = in + 1;
        if (p < skip_) {
            return false;
        }
        for (unsigned j = 0; j < 8; j++) {
            if ((map >> j & 1u) == 0) {
                at++;
                p++;
                continue;
            }
            const LzjbMatch m = lzjb_match_code(src_ + at);
            if (m.offset == 0 || m.offset > p || p - m.offset < skip_) {
                return false;
            }
            at += 2;
            p += m.length;
        }
        *bytes = at - in;
        *after = p;
        return true;
    }

    const uint8_t *src_;
    uint64_t source_length_;
    uint64_t length_;
    uint64_t skip_;
    uint8_t *head_dst_ = nullptr;
    uint64_t head_room_ = 0;
    uint8_t *tail_dst_ = nullptr;
    uint64_t tail_room_ = 0;
    uint8_t head_[16] = {};
    uint64_t known_ = 0;
    uint64_t starts_[kMarks + 2] = {};   // the last groups' starts, oldest first
    uint64_t starts_count_ = 0;
    bool head_whole_ = false;
};

}  // namespace

bool lzjb_recut(const void *source, uint64_t source_length, uint64_t length, uint64_t skip, void *head,
                uint64_t head_room, void *tail, uint64_t tail_room, lzjb_recut_t *cut) {
    *cut = lzjb_recut_t{};
    if (skip > LZJB_PAST_SKIP_MAX || skip >= length || source_length >= length) {
        return false;
    }
    LzjbRecutter recutter(static_cast<const uint8_t *>(source), source_length, length, skip);
    recutter.set_outputs(static_cast<uint8_t *>(head), head_room, static_cast<uint8_t *>(tail), tail_room);
    if (!recutter.head(&cut->head_length, &cut->resume)) {
        return false;
    }
    cut->tail = source_length;
    if (cut->resume == source_length) {
        // Walked whole: the head is the stream, whole when its writer ended a group.
        cut->whole = recutter.head_ended_whole();
    } else {
        cut->whole = tail != nullptr && recutter.tail(cut->resume, &cut->tail, &cut->tail_length);
    }
    if (!cut->whole) {
        cut->tail = source_length;
        cut->tail_length = 0;
    }
    // A short stream is written again whole, as its tail, when that ends it whole.
    uint64_t again = 0;
    if (!cut->whole && tail != nullptr && source_length <= kLzjbWholeWalkMost && recutter.whole_walk(&again)) {
        *cut = lzjb_recut_t{0, source_length, source_length, again, true};
    }
    return true;
}

uint32_t lzjb_sum(const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; i++) {
        sum = ((sum >> 1) | (sum << 31)) + p[i];
    }
    return sum;
}
