// LZJB against a plain coder written here, one byte at a time: the same hash, table, match and
// stepping rules, so the library's word-wide encoder must write the very same bytes, and its
// decoder must accept, expand and refuse exactly what the plain decoder does. Buffers are allocated at
// their exact sizes, so the address sanitizer sees any read or write past an end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib_trelmoor_c/lzjb.h"
#include "tests/support/sample_data.h"

namespace lzjb_plain_test {

using Bytes = std::vector<uint8_t>;

// The encoder's rules as plainly as they can be written: each of 4096 slots, chosen by a hash
// of three bytes, remembers the last position probed with it; a position matches when that one
// lies 1 .. 1023 bytes back and starts with the same three bytes. After 64 probes in a row
// without a match, a group that starts far from both ends probes only every step-th of its
// eight positions (step 2 after 64 more, up to 8) and is eight literals unless one of them
// matches.
uint64_t plain_compress(const uint8_t *src, uint64_t n, uint8_t *dst, uint64_t room) {
    std::vector<int64_t> last(LZJB_TABLE_SIZE, -LZJB_MATCH_MAX * 1000);
    const auto slot = [&](uint64_t at) {
        const uint32_t three = src[at] | uint32_t{src[at + 1]} << 8 | uint32_t{src[at + 2]} << 16;
        return (three * (2654435761u << 8)) >> 20;
    };
    const auto probe = [&](uint64_t at) -> uint64_t {
        const int64_t earlier = last[slot(at)];
        last[slot(at)] = static_cast<int64_t>(at);
        const int64_t back = static_cast<int64_t>(at) - earlier;
        const bool same = back >= 1 && back <= LZJB_OFFSET_MASK && src[at - back] == src[at] &&
                          src[at - back + 1] == src[at + 1] && src[at - back + 2] == src[at + 2];
        return same ? static_cast<uint64_t>(back) : 0;
    };
    const uint64_t limit = n > LZJB_MATCH_MAX ? n - LZJB_MATCH_MAX : 0;
    uint64_t out = 0, misses = 0;
    for (uint64_t p = 0; p < n;) {
        if (out + 17 >= room) return n;
        const uint64_t map_at = out++;
        dst[map_at] = 0;
        unsigned item = 0;
        // One item at p: a match when the probe finds one (p below the limit), else a literal.
        const auto put = [&](uint64_t offset) {
            if (offset == 0) {
                dst[out++] = src[p++];
                return;
            }
            unsigned length = LZJB_MATCH_MIN;
            while (length < LZJB_MATCH_MAX && src[p + length] == src[p - offset + length]) length++;
            dst[map_at] = static_cast<uint8_t>(dst[map_at] | 1u << item);
            dst[out++] = static_cast<uint8_t>((length - LZJB_MATCH_MIN) << 2 | offset >> 8);
            dst[out++] = static_cast<uint8_t>(offset);
            misses = 0;
            p += length;
        };
        const bool far = p < limit && limit - p >= 8 * LZJB_MATCH_MAX && room - out >= 32;
        if (far && misses >= 64) {
            const uint64_t step = std::min<uint64_t>(8, 1 + (misses - 64) / 64);
            uint64_t found = 8, offset = 0;
            for (uint64_t at = 0; at < 8 && found == 8; at += step) {
                if ((offset = probe(p + at)) != 0) found = at;
                else misses++;
            }
            for (; item < found; item++) dst[out++] = src[p++];
            if (found == 8) continue;
            put(offset);
            item++;
        }
        for (; item < 8 && p < n; item++) {
            const uint64_t offset = p < limit ? probe(p) : 0;
            if (offset == 0 && p < limit) misses++;
            put(offset);
        }
    }
    return out;
}

// The format's decoder as plainly as it can be written.
bool plain_decompress(const uint8_t *src, uint64_t source_length, uint8_t *dst, uint64_t length) {
    if (source_length >= length) {
        std::copy(src, src + length, dst);
        return true;
    }
    uint64_t in = 0;
    uint64_t out = 0;
    unsigned map = 0;
    unsigned bit = 0x80;
    while (in < source_length && out < length) {
        bit <<= 1;
        if (bit == 0x100) {
            bit = 1;
            map = src[in++];
            if (in == source_length) break;
        }
        if ((map & bit) == 0) {
            dst[out++] = src[in++];
            continue;
        }
        if (source_length - in < 2) return false;
        const uint64_t match = (src[in] >> 2) + LZJB_MATCH_MIN;
        const uint64_t offset = uint64_t{src[in] & 3u} << 8 | src[in + 1];
        in += 2;
        if (offset == 0 || offset > out) return false;
        for (uint64_t i = 0; i < match && out < length; i++, out++) dst[out] = dst[out - offset];
    }
    return out == length;
}

// A copy at its exact size (at least one byte, so that an empty input still has an address).
std::unique_ptr<uint8_t[]> exact(const Bytes &bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// Both encoders into a room of exactly `room` bytes: the same answer and the same bytes.
// Returns the stream (empty when there was no gain).
Bytes both_compress(const Bytes &data, uint64_t room, const std::string &name) {
    const std::unique_ptr<uint8_t[]> src = exact(data);
    std::unique_ptr<uint8_t[]> mine(new uint8_t[room]), plain(new uint8_t[room]);
    const uint64_t written = lzjb_compress(src.get(), data.size(), mine.get(), room);
    const uint64_t expected = plain_compress(src.get(), data.size(), plain.get(), room);
    EXPECT_EQ(written, expected) << name << " room " << room;
    if (written != expected || written >= data.size()) return {};
    EXPECT_TRUE(std::equal(mine.get(), mine.get() + written, plain.get())) << name << " room " << room;
    return Bytes(plain.get(), plain.get() + written);
}

// Both decoders on `body` for `length` bytes: the same verdict, and the same bytes when taken.
// So too the decoder that keeps the bytes past the first few (into a buffer with no room for
// those): the plain verdict (a refusal when there are fewer bytes than it skips) and the
// plain bytes past them.
void both_decompress(const Bytes &body, uint64_t length, const std::string &name) {
    const std::unique_ptr<uint8_t[]> src = exact(body);
    std::unique_ptr<uint8_t[]> mine(new uint8_t[std::max<uint64_t>(length, 1)]);
    std::unique_ptr<uint8_t[]> plain(new uint8_t[std::max<uint64_t>(length, 1)]);
    const bool taken = lzjb_decompress(src.get(), body.size(), mine.get(), length);
    const bool expected = plain_decompress(src.get(), body.size(), plain.get(), length);
    ASSERT_EQ(taken, expected) << name << " length " << length << " body " << body.size();
    if (taken) {
        ASSERT_TRUE(std::equal(mine.get(), mine.get() + length, plain.get())) << name << " length " << length;
    }
    for (const uint64_t skip : {uint64_t{1}, uint64_t{4}, uint64_t{LZJB_PAST_SKIP_MAX}}) {
        std::unique_ptr<uint8_t[]> past(new uint8_t[std::max<uint64_t>(length, skip + 1) - skip]);
        const bool kept = lzjb_decompress_past(src.get(), body.size(), past.get(), length, skip);
        ASSERT_EQ(kept, expected && skip <= length) << name << " length " << length << " skip " << skip;
        if (kept) {
            ASSERT_TRUE(std::equal(past.get(), past.get() + (length - skip), plain.get() + skip))
                << name << " length " << length << " skip " << skip;
        }
    }
}

Bytes periodic(size_t n, size_t period, uint64_t seed) {
    const Bytes unit = kestran::test::sample_random(period, seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = unit[i % period];
    return b;
}

// Runs of one byte and of random bytes, each followed now and then by a copy from up to 1100
// bytes back (often overlapping itself).
Bytes runs_and_repeats(size_t n, uint64_t seed) {
    kestran::test::SampleRandom r(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const size_t run = 1 + r.below(80);
        const uint8_t value = static_cast<uint8_t>(r.next());
        const bool random = r.below(2) == 0;
        for (size_t k = 0; k < run && b.size() < n; k++) b.push_back(random ? static_cast<uint8_t>(r.next()) : value);
        if (b.size() > 10 && r.below(3) == 0) {
            const size_t back = 1 + r.below(std::min<size_t>(b.size(), 1100));
            const size_t copy = r.below(100);
            for (size_t k = 0; k < copy && b.size() < n; k++) b.push_back(b[b.size() - back]);
        }
    }
    return b;
}

// Stretches of random bytes (long enough for the encoder to step) between copies of what came
// up to 1000 bytes before and runs of zeros: the first matches after a stretch are found while
// the encoder steps.
Bytes stretches(size_t n, uint64_t seed) {
    kestran::test::SampleRandom r(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        for (size_t k = 150 + r.below(700); k > 0 && b.size() < n; k--) b.push_back(static_cast<uint8_t>(r.next()));
        const size_t back = 1 + r.below(std::min<size_t>(b.size(), 1000));
        for (size_t k = 20 + r.below(200); k > 0 && b.size() < n; k--) b.push_back(b[b.size() - back]);
        for (size_t k = r.below(100); k > 0 && b.size() < n; k--) b.push_back(0);
    }
    return b;
}

struct Shape {
    const char *name;
    Bytes (*make)(size_t n);
};
const Shape kShapes[] = {
    {"zeros", [](size_t n) { return kestran::test::sample_zeros(n); }},
    {"ones", [](size_t n) { return Bytes(n, 0xFF); }},
    {"random", [](size_t n) { return kestran::test::sample_random(n, 17); }},
    {"text", [](size_t n) { return kestran::test::sample_text(n, 18); }},
    {"image", [](size_t n) { return kestran::test::SampleImage(n, 1, 19).bytes(0, n); }},
    {"runs", [](size_t n) { return runs_and_repeats(n, 20); }},
    {"stretches", [](size_t n) { return stretches(n, 21); }},
};

// Every shape at lengths around the word moves (8, 16), the literal tail (66), a whole group
// of matches short of it (8 * 66 + 66), a page, a blocklet and the stamps' 64 KiB; short
// periods whose matches overlap their own source, and the longest reach (1023). Each stream
// is also decoded to lengths a little short of and past the data's.
TEST(LzjbAgainstPlain, EncoderWritesTheSameBytesAndDecoderExpandsThem) {
    std::vector<std::pair<std::string, Bytes>> cases;
    for (size_t n : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 65, 66, 67, 68, 69, 74, 75, 100, 527, 528, 529, 593, 594,
                     595, 600, 1000, 4095, 4096, 4097, 8192, 16383, 16384, 16385})
        for (const Shape &shape : kShapes) cases.push_back({std::string(shape.name) + "/" + std::to_string(n), shape.make(n)});
    for (const Shape &shape : {kShapes[4], kShapes[5], kShapes[6]}) cases.push_back({std::string(shape.name) + "/70000", shape.make(70000)});
    for (size_t period : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 66, 67, 1023, 1024})
        for (size_t n : {70, 700, 9000}) cases.push_back({"period " + std::to_string(period) + "/" + std::to_string(n), periodic(n, period, period)});
    for (const auto &[name, data] : cases) {
        const uint64_t n = data.size();
        const Bytes body = both_compress(data, n + n / 8 + 32, name);
        both_compress(data, n, name);
        if (body.empty()) continue;
        both_decompress(body, n, name);
        for (uint64_t length : {n - 1, n + 1, n + 70, n / 2, n - std::min<uint64_t>(n, 90)}) both_decompress(body, length, name);
        if (HasFailure()) return;
    }
}

// A prefix coded apart from the data (the length word before a blocklet), the data read where
// it lies: the very stream of prefix and data joined, for every room, at lengths around where
// the encoder leaves the joined copy of the first bytes for the data itself.
TEST(LzjbAgainstPlain, APrefixCodedApartMakesTheStreamOfBothJoined) {
    const uint8_t word[LZJB_PREFIX_MAX] = {0x4B, 0x00, 0x00, 0x00, 0x4B, 0x4B, 0x00, 0x01};
    for (const uint64_t prefix : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{LZJB_PREFIX_MAX}}) {
        for (size_t n : {0, 1, 3, 66, 600, 1300, 2040, 2044, 2048, 2049, 2100, 4096, 16384, 70000}) {
            for (const Shape &shape : kShapes) {
                const std::string name = std::string(shape.name) + "/" + std::to_string(n) + " after " + std::to_string(prefix);
                const Bytes data = shape.make(n);
                Bytes whole(word, word + prefix);
                whole.insert(whole.end(), data.begin(), data.end());
                const uint64_t total = whole.size();
                const std::unique_ptr<uint8_t[]> src = exact(data), joined = exact(whole);
                for (const uint64_t room : {total + total / 8 + 32, total, total / 2, uint64_t{18}, uint64_t{17}, uint64_t{0}}) {
                    std::unique_ptr<uint8_t[]> mine(new uint8_t[std::max<uint64_t>(room, 1)]), expected(new uint8_t[std::max<uint64_t>(room, 1)]);
                    const uint64_t written =
                        lzjb_compress_after(word, static_cast<unsigned>(prefix), src.get(), n, mine.get(), room);
                    const uint64_t length = lzjb_compress(joined.get(), total, expected.get(), room);
                    ASSERT_EQ(written, length) << name << " room " << room;
                    if (written >= total) continue;   // no gain: no stream to compare
                    ASSERT_TRUE(std::equal(mine.get(), mine.get() + written, expected.get())) << name << " room " << room;
                }
            }
        }
    }
    // A longer prefix is no gain, whatever the room.
    uint8_t room[64];
    EXPECT_EQ(lzjb_compress_after(word, LZJB_PREFIX_MAX + 1, word, 4, room, sizeof room), uint64_t{LZJB_PREFIX_MAX + 5});
}

// Rooms from nothing to past the stream's length: where the encoder gives up and where it
// switches between its wide and careful groups near the end of the room.
TEST(LzjbAgainstPlain, EveryRoomGivesTheSameAnswer) {
    for (const Shape &shape : kShapes) {
        const Bytes data = shape.make(1500);
        const std::string name = shape.name;
        const Bytes body = both_compress(data, 2000, name);
        const uint64_t written = body.empty() ? 1500 : body.size();
        for (uint64_t room = 0; room < 80; room++) both_compress(data, room, name);
        for (uint64_t room = written > 60 ? written - 60 : 0; room < std::min<uint64_t>(written + 60, 1600); room++)
            both_compress(data, room, name);
        if (HasFailure()) return;
    }
}

// Streams cut short, bytes changed anywhere, map bytes that ask for more items, matches that
// reach before the start (or have offset 0) and matches that run past the length: the same
// verdict and output as the plain decoder, near both ends and far from them.
TEST(LzjbAgainstPlain, DecoderRefusesWhatThePlainDecoderRefuses) {
    kestran::test::SampleRandom r(23);
    for (const Shape &shape : kShapes) {
        for (size_t n : {100, 1500, 9000}) {
            const Bytes data = shape.make(n);
            const std::string name = std::string(shape.name) + "/" + std::to_string(n);
            const Bytes body = both_compress(data, n + n / 8 + 32, name);
            if (body.empty()) continue;
            for (size_t cut = 0; cut < body.size(); cut += 1 + cut / 8) both_decompress(Bytes(body.begin(), body.begin() + cut), n, name + " cut");
            for (int round = 0; round < 60; round++) {
                Bytes bad = body;
                for (int k = 1 + static_cast<int>(r.below(3)); k > 0; k--)
                    bad[r.below(bad.size())] ^= static_cast<uint8_t>(1 + r.below(255));
                both_decompress(bad, n, name + " changed");
                both_decompress(bad, r.below(n + 100), name + " changed, other length");
            }
            if (HasFailure()) return;
        }
    }
    // Hand-made streams: a literal, then a match of the given code bytes, then literals.
    const auto stream = [](uint8_t code, uint8_t low, size_t literals_after) {
        Bytes b = {0x02, 'x', code, low};
        for (size_t i = 0; i < literals_after; i++) {
            if (i % 8 == 0) b.push_back(0);
            b.push_back(static_cast<uint8_t>('a' + i % 26));
        }
        return b;
    };
    for (size_t after : {0, 5, 700}) {
        const std::string name = "after " + std::to_string(after);
        for (uint64_t length : {uint64_t{4}, uint64_t{68}, uint64_t{1 + 66 + after}, uint64_t{1 + 66 + after + 1}}) {
            both_decompress(stream(0xFC, 0x01, after), length, name + " longest run");
            both_decompress(stream(0x00, 0x00, after), length, name + " offset 0");
            both_decompress(stream(0x00, 0x02, after), length, name + " before the start");
            both_decompress(stream(0xFF, 0xFF, after), length, name + " furthest before the start");
        }
    }
    // A map byte with every item a match, and nothing after it.
    both_decompress(Bytes{0xFF}, 10, "map alone");
    both_decompress(Bytes{0xFF, 0x00}, 10, "half a match");
    both_decompress(Bytes{}, 10, "empty");
}

// A long stream whose far-from-the-end part holds a bad match: refused in the wide path too.
TEST(LzjbAgainstPlain, BadMatchesFarFromTheEndsAreRefused) {
    const Bytes data = kestran::test::SampleImage(16384, 1, 29).bytes(0, 16384);
    Bytes body = both_compress(data, 20000, "image");
    ASSERT_FALSE(body.empty());
    // Find matches by walking the items, and point each of several at offset 0 and before the
    // start.
    uint64_t out = 0;
    int changed = 0;
    for (size_t i = 0; i < body.size() && changed < 20;) {
        const unsigned map = body[i++];
        for (int bit = 0; bit < 8 && i < body.size(); bit++) {
            if ((map >> bit & 1) == 0) {
                out++;
                i++;
                continue;
            }
            if (out < 1000 && out % 3 == 0) {
                for (const uint64_t offset : {uint64_t{0}, out + 1}) {
                    Bytes bad = body;
                    bad[i] = static_cast<uint8_t>((bad[i] & 0xFC) | offset >> 8);
                    bad[i + 1] = static_cast<uint8_t>(offset);
                    both_decompress(bad, data.size(), "offset " + std::to_string(offset) + " at " + std::to_string(out));
                    const std::unique_ptr<uint8_t[]> src = exact(bad);
                    Bytes decoded(data.size());
                    EXPECT_FALSE(lzjb_decompress(src.get(), bad.size(), decoded.data(), decoded.size()));
                }
                changed++;
            }
            out += (body[i] >> 2) + LZJB_MATCH_MIN;
            i += 2;
        }
    }
    EXPECT_EQ(changed, 20);
}

// A stream of random items: literals, and matches of any length reaching anywhere back into
// what the stream has written so far (so often into its first bytes, and overlapping
// themselves). With `whole_groups` false its last group is cut short.
Bytes random_items(size_t items, uint64_t seed, bool whole_groups = true) {
    kestran::test::SampleRandom r(seed);
    Bytes stream;
    uint64_t written = 0;
    size_t map_at = 0;
    for (size_t i = 0; i < items || (whole_groups && i % 8 != 0); i++) {
        if (i % 8 == 0) {
            map_at = stream.size();
            stream.push_back(0);
        }
        if (written == 0 || r.below(3) == 0) {
            stream.push_back(static_cast<uint8_t>(r.next()));
            written++;
            continue;
        }
        const uint64_t reach = std::min<uint64_t>(written, LZJB_OFFSET_MASK);
        const uint64_t offset = 1 + (r.below(2) == 0 ? r.below(std::min<uint64_t>(reach, 12)) : r.below(reach));
        const uint64_t length = LZJB_MATCH_MIN + r.skewed(LZJB_MATCH_MAX - LZJB_MATCH_MIN + 1);
        stream[map_at] = static_cast<uint8_t>(stream[map_at] | 1u << (i % 8));
        stream.push_back(static_cast<uint8_t>((length - LZJB_MATCH_MIN) << 2 | offset >> 8));
        stream.push_back(static_cast<uint8_t>(offset));
        written += length;
    }
    return stream;
}

// What the plain decoder makes of a stream that it expands whole.
Bytes expanded(const Bytes &stream) {
    uint64_t length = 0;
    for (size_t in = 0; in < stream.size();) {
        const unsigned map = stream[in++];
        for (int bit = 0; bit < 8 && in < stream.size(); bit++) {
            if ((map >> bit & 1) == 0) {
                length++;
                in++;
            } else {
                length += (stream[in] >> 2) + LZJB_MATCH_MIN;
                in += 2;
            }
        }
    }
    Bytes data(length);
    EXPECT_TRUE(plain_decompress(stream.data(), stream.size(), data.data(), length));
    return data;
}

// Re-cuts `stream` (expanding to `length` bytes) past `skip` bytes, its head into a room of
// exactly `room` bytes and its tail (with `tail`) into one of exactly its size, and puts the new
// stream together: the plain decoder must expand it to the data past them. The new stream, empty
// when the re-cut was refused; *cut as the re-cut says.
Bytes recut(const Bytes &stream, const Bytes &data, uint64_t length, uint64_t skip, uint64_t room, bool tail,
            const std::string &name, lzjb_recut_t *cut_out = nullptr) {
    const std::unique_ptr<uint8_t[]> src = exact(stream);
    std::unique_ptr<uint8_t[]> head(new uint8_t[std::max<uint64_t>(room, 1)]);
    constexpr uint64_t kTailRoom = 2048;
    std::unique_ptr<uint8_t[]> tail_out(new uint8_t[kTailRoom]);
    lzjb_recut_t cut{};
    const bool done = lzjb_recut(src.get(), stream.size(), length, skip, head.get(), room,
                                 tail ? tail_out.get() : nullptr, kTailRoom, &cut);
    if (cut_out != nullptr) *cut_out = cut;
    if (!done) return {};
    EXPECT_LE(cut.head_length, room) << name;
    EXPECT_LE(cut.resume, cut.tail) << name;
    EXPECT_LE(cut.tail, stream.size()) << name;
    EXPECT_TRUE(tail || !cut.whole || cut.tail == stream.size()) << name;
    Bytes out(head.get(), head.get() + cut.head_length);
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut.resume),
               stream.begin() + static_cast<std::ptrdiff_t>(cut.tail));
    out.insert(out.end(), tail_out.get(), tail_out.get() + cut.tail_length);
    const Bytes expected(data.begin() + static_cast<std::ptrdiff_t>(skip),
                         data.begin() + static_cast<std::ptrdiff_t>(length));
    Bytes got(length - skip);
    // A stream as long as its data would be taken for the data itself: the caller refuses it.
    if (out.size() >= got.size()) return {};
    EXPECT_TRUE(plain_decompress(out.data(), out.size(), got.data(), got.size())) << name << " skip " << skip;
    EXPECT_TRUE(got == expected) << name << " skip " << skip;
    return out;
}

// Streams the encoder wrote for every shape, and streams of random items whose matches reach
// into the first bytes in every way (overlapping themselves, ending one or two bytes past the
// skipped ones, starting among them): re-cut past 0 to 8 bytes they expand to the data past
// those. Past their first kilobyte they stand as they are, and a stream said to end whole may be
// followed by another in one body. A stream walked whole that does not make its length exactly
// (a last match running past it, bytes left over) is refused.
TEST(LzjbRecut, ExpandsToTheDataPastTheSkippedBytes) {
    std::vector<std::pair<std::string, Bytes>> streams;
    for (size_t n : {70, 600, 1100, 4096, 16384, 32768})
        for (const Shape &shape : kShapes) {
            Bytes data = shape.make(n);
            const Bytes body = both_compress(data, n + n / 8 + 32, shape.name);
            if (!body.empty()) streams.push_back({std::string(shape.name) + "/" + std::to_string(n), body});
        }
    for (size_t period : {1, 2, 3, 4, 5, 6, 7, 9, 13})
        streams.push_back(
            {"period " + std::to_string(period), both_compress(periodic(3000, period, period), 4000, "periodic")});
    for (uint64_t seed = 1; seed <= 300; seed++)
        streams.push_back(
            {"items " + std::to_string(seed), random_items(seed % 7 == 0 ? 3000 : 2 + seed % 90, seed, seed % 3 != 0)});
    size_t wholes = 0, long_ones = 0;
    for (const auto &[name, stream] : streams) {
        ASSERT_FALSE(stream.empty()) << name;
        const Bytes data = expanded(stream);
        for (uint64_t skip = 0; skip <= LZJB_PAST_SKIP_MAX; skip++) {
            for (const bool tail : {false, true}) {
                if (data.size() <= skip || stream.size() >= data.size()) continue;
                lzjb_recut_t cut{};
                const Bytes out = recut(stream, data, data.size(), skip, stream.size() + 1024, tail, name, &cut);
                EXPECT_TRUE(!out.empty() || stream.size() + 64 >= data.size() - skip) << name << " skip " << skip;
                if (out.empty()) continue;
                if (stream.size() > 5000) {
                    // The middle stands as it was stored, and only the head's first kilobyte
                    // (and a tail of a few groups) is written anew.
                    ++long_ones;
                    EXPECT_LT(cut.head_length, 1500u) << name;
                    EXPECT_LT(cut.tail_length, 1500u) << name;
                    EXPECT_GT(cut.tail - cut.resume, stream.size() / 2) << name;
                }
                if (!cut.whole) continue;
                // Another stream after it in one body: the two expand one after the other.
                ++wholes;
                const Bytes more = periodic(2000, 7, skip);
                const Bytes after = both_compress(more, 3000, "after");
                Bytes joined = out;
                joined.insert(joined.end(), after.begin(), after.end());
                Bytes expected(data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
                expected.insert(expected.end(), more.begin(), more.end());
                Bytes got(expected.size());
                EXPECT_TRUE(plain_decompress(joined.data(), joined.size(), got.data(), got.size()) && got == expected)
                    << name << " skip " << skip << " joined";
            }
            // A length the stream's items do not make: refused when the stream is walked whole
            // (a stream of less than a kilobyte of data is).
            for (uint64_t length : {uint64_t{data.size() - 1}, uint64_t{data.size() + 1}}) {
                if (length <= skip || stream.size() >= length || data.size() > 1000) continue;
                EXPECT_TRUE(recut(stream, data, length, skip, stream.size() + 1024, true, name).empty())
                    << name << " length " << length;
            }
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(long_ones, 100u);
    EXPECT_GT(wholes, streams.size() * 4) << "most re-cuts with a tail end with a whole group";
}

// Every head room short of what the head needs is refused; so are a skip past the limit or the
// length, a stream that is the data itself, and streams whose head holds a match of offset 0 or
// one reaching before the start.
TEST(LzjbRecut, RefusesWhatItCannotDoAndNeverWritesPastTheRoom) {
    const Bytes data = kestran::test::SampleImage(8192, 1, 31).bytes(0, 8192);
    const Bytes stream = both_compress(data, 9000, "image");
    ASSERT_FALSE(stream.empty());
    lzjb_recut_t cut{};
    ASSERT_FALSE(recut(stream, data, data.size(), 4, stream.size() + 100, true, "image", &cut).empty());
    for (uint64_t room = 0; room < cut.head_length; room++) {
        EXPECT_TRUE(recut(stream, data, data.size(), 4, room, true, "image").empty()) << room;
    }
    EXPECT_FALSE(recut(stream, data, data.size(), 4, cut.head_length, true, "image").empty());
    uint8_t out[64];
    lzjb_recut_t refused{};
    EXPECT_FALSE(lzjb_recut(stream.data(), stream.size(), data.size(), LZJB_PAST_SKIP_MAX + 1, out, sizeof out,
                            nullptr, 0, &refused));
    EXPECT_FALSE(lzjb_recut(stream.data(), stream.size(), 4, 4, out, sizeof out, nullptr, 0, &refused));
    EXPECT_FALSE(lzjb_recut(data.data(), 64, 64, 4, out, sizeof out, nullptr, 0, &refused));
    for (const auto &[code, low] : {std::pair<uint8_t, uint8_t>{0x00, 0x00}, {0x00, 0x02}, {0x03, 0xFF}}) {
        const Bytes bad = {0x02, 'x', code, low, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
        EXPECT_FALSE(lzjb_recut(bad.data(), bad.size(), 200, 1, out, sizeof out, nullptr, 0, &refused))
            << int{code} << " " << int{low};
    }
    const Bytes cut_short = {0x01, 'x'};   // a match's bytes missing
    EXPECT_FALSE(lzjb_recut(cut_short.data(), cut_short.size(), 200, 1, out, sizeof out, nullptr, 0, &refused));
}

}  // namespace lzjb_plain_test
