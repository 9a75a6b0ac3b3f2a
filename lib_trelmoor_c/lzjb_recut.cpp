// LZJB: the re-cutter, a stream made to expand past its first bytes without expanding it.
#include "lib_trelmoor_c/lzjb.h"

#include <string.h>

#include "lib_trelmoor_c/lzjb_internal.h"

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
            if (!lzjb_decode_item(src_, source_length_, &in, head_, &out, known_, &map, nullptr, 0)) {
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
