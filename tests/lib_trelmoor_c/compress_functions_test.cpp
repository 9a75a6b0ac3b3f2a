// Tests of the compression functions on their own: RLC, LZJB, Toofast (every encoder variant),
// the zlib and bzip2 wrappers, Null, and the RLC and Null bitmap forms. Every decoder is fed
// streams that are malformed, truncated or expand to the wrong length.
#include <gtest/gtest.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_trelmoor_c/cf_bzip2.h"
#include "lib_trelmoor_c/cf_gzip.h"
#include "lib_trelmoor_c/cf_lzjb.h"
#include "lib_trelmoor_c/cf_null.h"
#include "lib_trelmoor_c/cf_playback.h"
#include "lib_trelmoor_c/cf_rlc.h"
#include "lib_trelmoor_c/cf_toofast.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/lzjb.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mocklet.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

namespace {

using trelmoor_test::RecordingHandler;
using Bytes = std::vector<uint8_t>;

Bytes of(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes repeat(size_t n, uint8_t value) { return Bytes(n, value); }

// Encodes with one of the encoders of the common shape; an empty result when it fails.
template <typename Encoder>
bool encode_with(Encoder encoder, const Bytes &data, uint64_t room, Bytes *body) {
    body->assign(room + 16, 0xAA);   // slack past the room shows writes beyond it
    uint64_t length = 0;
    if (!encoder(data.data(), data.size(), body->data(), room, &length)) return false;
    for (size_t i = room; i < body->size(); i++) EXPECT_EQ((*body)[i], 0xAA) << "write past the room at " << i;
    EXPECT_LE(length, room);
    body->resize(length);
    return true;
}

// Decodes into exactly `length` bytes of a fresh buffer.
template <typename Decoder>
bool decode_with(Decoder decoder, const Bytes &body, uint64_t length, Bytes *out) {
    out->assign(length, 0xEE);
    out->reserve(1);
    const uint8_t none = 0;
    return decoder(body.empty() ? &none : body.data(), body.size(), out->data(), length);
}

// ---------------------------------------------------------------------------------------
// RLC

TEST(Rlc, ExamplesEncodeAsRunsAndLiterals) {
    struct Case {
        Bytes data;
        Bytes body;
    };
    Bytes three_hundred = of({0xFF, 0, 255, 0xFF, 0, 45});
    for (const Case &c : {Case{of({'A', 'A', 'A', 'A'}), of({0xFF, 'A', 4})},
                          Case{of({'A', 'A', 'B'}), of({'A', 'A', 'B'})},
                          Case{of({0xFF}), of({0xFF, 0xFF, 1})},
                          Case{of({0xFF, 0xFF, 7}), of({0xFF, 0xFF, 2, 7})},
                          Case{repeat(300, 0), three_hundred}}) {
        Bytes body, out;
        ASSERT_TRUE(encode_with(cf_rlc_encode, c.data, 1000, &body));
        EXPECT_EQ(body, c.body);
        ASSERT_TRUE(decode_with(cf_rlc_decode, body, c.data.size(), &out));
        EXPECT_EQ(out, c.data);
        // The code may fill the room exactly, and fails with a byte less.
        EXPECT_TRUE(encode_with(cf_rlc_encode, c.data, c.body.size(), &body));
        EXPECT_FALSE(encode_with(cf_rlc_encode, c.data, c.body.size() - 1, &body));
    }
    Bytes body;
    Bytes empty;
    empty.reserve(1);
    EXPECT_FALSE(encode_with(cf_rlc_encode, empty, 100, &body));
}

TEST(Rlc, MalformedBodiesFail) {
    Bytes out;
    EXPECT_FALSE(decode_with(cf_rlc_decode, of({'a', 0xFF, 'b'}), 10, &out));     // run token cut short
    EXPECT_FALSE(decode_with(cf_rlc_decode, of({0xFF, 'b', 5}), 4, &out));        // beyond the length
    EXPECT_FALSE(decode_with(cf_rlc_decode, of({'a', 'b', 'c'}), 2, &out));       // literal beyond it
    EXPECT_FALSE(decode_with(cf_rlc_decode, of({0xFF, 'b', 3}), 4, &out));        // one byte short
    EXPECT_TRUE(decode_with(cf_rlc_decode, of({0xFF, 'b', 3, 'c'}), 4, &out));
    EXPECT_EQ(out, of({'b', 'b', 'b', 'c'}));
}

// ---------------------------------------------------------------------------------------
// LZJB

// The items of a stream: literal bytes as themselves, matches as -(length * 1024 + offset).
std::vector<long> lzjb_items(const Bytes &body) {
    std::vector<long> items;
    size_t i = 0;
    while (i < body.size()) {
        const unsigned map = body[i++];
        for (int bit = 0; bit < 8 && i < body.size(); bit++) {
            if (map & (1u << bit)) {
                const long length = (body[i] >> 2) + 3;
                const long offset = ((body[i] & 3) << 8) | body[i + 1];
                items.push_back(-(length * 1024 + offset));
                i += 2;
            } else {
                items.push_back(body[i++]);
            }
        }
    }
    return items;
}

TEST(Lzjb, ShortInputIsAllLiterals) {
    const Bytes data = kestran::test::sample_text(65, 3);
    Bytes body;
    body.resize(200);
    EXPECT_EQ(lzjb_compress(data.data(), 65, body.data(), 200), 74u);   // nine map bytes
    body.resize(74);
    const std::vector<long> items = lzjb_items(body);
    EXPECT_EQ(items, std::vector<long>(data.begin(), data.end()));
}

TEST(Lzjb, LongRunBecomesMatchesOfSixtySix) {
    const Bytes data = repeat(1000, 'x');
    Bytes body, out;
    ASSERT_TRUE(encode_with(cf_lzjb_encode, data, 1000, &body));
    const std::vector<long> items = lzjb_items(body);
    ASSERT_GT(items.size(), 3u);
    EXPECT_EQ(items[0], 'x');
    EXPECT_EQ(items[1], -(66 * 1024 + 1));
    for (size_t i = 2; i < items.size() && items[i] < 0; i++) EXPECT_EQ(items[i], -(66 * 1024 + 66)) << i;
    ASSERT_TRUE(decode_with(cf_lzjb_decode, body, 1000, &out));
    EXPECT_EQ(out, data);
}

TEST(Lzjb, NoGainWhenTheRoomRunsOut) {
    const Bytes data = kestran::test::sample_random(1000, 5);
    Bytes body(1200);
    EXPECT_EQ(lzjb_compress(data.data(), data.size(), body.data(), 500), 1000u);
    EXPECT_FALSE(encode_with(cf_lzjb_encode, data, 500, &body));
    EXPECT_FALSE(encode_with(cf_lzjb_encode, data, 16, &body));
}

TEST(Lzjb, BodyAsLongAsTheDataIsTheData) {
    const Bytes data = kestran::test::sample_random(50, 6);
    Bytes out;
    ASSERT_TRUE(decode_with(cf_lzjb_decode, data, 50, &out));
    EXPECT_EQ(out, data);
    ASSERT_TRUE(decode_with(cf_lzjb_decode, data, 20, &out));
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 20));
}

TEST(Lzjb, MalformedStreamsFail) {
    Bytes out;
    // A match that reaches before the start, one with offset 0, one cut short.
    EXPECT_FALSE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x00, 0x02}), 10, &out));
    EXPECT_FALSE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x00, 0x00}), 10, &out));
    EXPECT_FALSE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x00}), 10, &out));
    // Well-formed but short of the length: the tail would be whatever the buffer held.
    EXPECT_FALSE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x00, 0x01}), 10, &out));
    EXPECT_FALSE(decode_with(cf_lzjb_decode, of({0x00}), 5, &out));
    // Exactly right, and a match cut off at the length.
    EXPECT_TRUE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x04, 0x01}), 5, &out));
    EXPECT_EQ(out, of({'a', 'a', 'a', 'a', 'a'}));
    EXPECT_TRUE(decode_with(cf_lzjb_decode, of({0x02, 'a', 0x08, 0x01}), 5, &out));
    EXPECT_EQ(out, of({'a', 'a', 'a', 'a', 'a'}));
}

// Data of every shape the encoder meets, at the sizes where it changes course: nothing, a
// byte or two, either side of the literal tail (66), a page, a blocklet, and past the 64 KiB
// reach of the table's stamps.
TEST(Lzjb, RoundTripsEveryShapeAndSize) {
    const auto periodic = [](size_t n, size_t period, uint64_t seed) {
        const Bytes unit = kestran::test::sample_random(period, seed);
        Bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = unit[i % period];
        return b;
    };
    const struct {
        const char *name;
        Bytes (*make)(size_t n);
    } shapes[] = {
        {"random", [](size_t n) { return kestran::test::sample_random(n, 7); }},
        {"zeros", [](size_t n) { return kestran::test::sample_zeros(n); }},
        {"text", [](size_t n) { return kestran::test::sample_text(n, 8); }},
        {"pages", [](size_t n) { return kestran::test::sample_pages(n, 9); }},
        {"image", [](size_t n) { return kestran::test::SampleImage(n, 2).bytes(0, n); }},
    };
    std::vector<std::pair<std::string, Bytes>> cases;
    for (size_t n : {0, 1, 2, 3, 65, 66, 67, 68, 600, 4096, 32768, 200000})
        for (const auto &shape : shapes) cases.push_back({std::string(shape.name) + "/" + std::to_string(n), shape.make(n)});
    // Short periods copy from their own output; 1023 is the furthest a match reaches.
    for (size_t period : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 65, 66, 67, 1023, 1024})
        for (size_t n : {70, 1000, 20000}) cases.push_back({"period " + std::to_string(period) + "/" + std::to_string(n), periodic(n, period, period)});
    for (const auto &[name, data] : cases) {
        const uint64_t n = data.size();
        Bytes body(n + n / 8 + 64, 0xAA);
        const uint64_t written = lzjb_compress(data.data(), n, body.data(), body.size() - 16);
        ASSERT_LT(written, body.size() - 16) << name;
        for (size_t i = body.size() - 16; i < body.size(); i++) ASSERT_EQ(body[i], 0xAA) << name;
        body.resize(written);
        Bytes out;
        if (written < n) {
            ASSERT_TRUE(decode_with(lzjb_decompress, body, n, &out)) << name;
            ASSERT_EQ(out, data) << name;
        }
        // Where the data does not shrink, asking for no more room than the data gives up.
        Bytes tight(n + 16);
        const uint64_t capped = lzjb_compress(data.data(), n, tight.data(), n);
        EXPECT_TRUE(capped == n || capped == written) << name;
    }
    // A repeat 1023 bytes back is found; one 1024 back is out of reach.
    Bytes body(20000);
    EXPECT_LT(lzjb_compress(periodic(20000, 1023, 1).data(), 20000, body.data(), 20000), 4000u);
    EXPECT_EQ(lzjb_compress(periodic(20000, 1024, 1).data(), 20000, body.data(), 20000), 20000u);
}

// Streams from any encoder: items drawn at random (literal runs, matches of every length from
// every reach, overlapping their own output, the last one cut off at the length) against the
// format read one byte at a time.
TEST(Lzjb, DecodesEveryWellFormedStream) {
    kestran::test::SampleRandom r(41);
    for (int round = 0; round < 300; round++) {
        const uint64_t length = 1 + r.below(round < 100 ? 300 : 6000);
        Bytes body, expected;
        while (expected.size() < length) {
            const size_t map_at = body.size();
            body.push_back(0);
            for (int bit = 0; bit < 8 && expected.size() < length; bit++) {
                const uint64_t reach = std::min<uint64_t>(expected.size(), 1023);
                if (reach == 0 || r.below(3) == 0) {
                    const uint8_t literal = static_cast<uint8_t>(r.below(4) == 0 ? r.next() : 'a' + r.below(3));
                    body.push_back(literal);
                    expected.push_back(literal);
                    continue;
                }
                const uint64_t offset = r.below(2) == 0 ? 1 + r.below(std::min<uint64_t>(reach, 20)) : 1 + r.below(reach);
                const uint64_t match = LZJB_MATCH_MIN + (r.below(4) == 0 ? 63 : r.below(64));
                body[map_at] = static_cast<uint8_t>(body[map_at] | 1u << bit);
                body.push_back(static_cast<uint8_t>((match - LZJB_MATCH_MIN) << 2 | offset >> 8));
                body.push_back(static_cast<uint8_t>(offset));
                for (uint64_t i = 0; i < match && expected.size() < length; i++) expected.push_back(expected[expected.size() - offset]);
            }
        }
        if (body.size() >= length) continue;   // would be read as the data itself
        Bytes out;
        ASSERT_TRUE(decode_with(lzjb_decompress, body, length, &out)) << round;
        ASSERT_EQ(out, expected) << round;
        // Any shorter stream falls short of the length.
        for (size_t cut = 0; cut < body.size(); cut += 1 + cut / 4) {
            const Bytes part(body.begin(), body.begin() + cut);
            ASSERT_FALSE(decode_with(lzjb_decompress, part, length, &out)) << round << " " << cut;
        }
    }
}

// Matches reaching before the output's start, and offset 0, fail wherever they stand, far
// from both ends as well as near them.
TEST(Lzjb, BadMatchesFailAnywhere) {
    const Bytes data = kestran::test::sample_pages(8192, 4);
    Bytes body(data.size());
    const uint64_t written = lzjb_compress(data.data(), data.size(), body.data(), body.size());
    ASSERT_LT(written, data.size());
    body.resize(written);
    // Walk the items, noting each match's place and the output before it.
    struct Match {
        size_t at;
        uint64_t out;
    };
    std::vector<Match> matches;
    uint64_t out = 0;
    for (size_t i = 0; i < body.size();) {
        const unsigned map = body[i++];
        for (int bit = 0; bit < 8 && i < body.size(); bit++) {
            if (map & (1u << bit)) {
                matches.push_back({i, out});
                out += (body[i] >> 2) + LZJB_MATCH_MIN;
                i += 2;
            } else {
                out++;
                i++;
            }
        }
    }
    ASSERT_GT(matches.size(), 100u);
    Bytes decoded;
    for (size_t k = 0; k < matches.size(); k += matches.size() / 40) {
        const Match &m = matches[k];
        for (uint64_t offset : {uint64_t{0}, std::min<uint64_t>(m.out + 1, 1023)}) {
            if (offset != 0 && offset <= m.out) continue;
            Bytes bad = body;
            bad[m.at] = static_cast<uint8_t>((bad[m.at] & 0xFC) | offset >> 8);
            bad[m.at + 1] = static_cast<uint8_t>(offset);
            EXPECT_FALSE(decode_with(lzjb_decompress, bad, data.size(), &decoded)) << m.at << " " << offset;
        }
    }
    // Flipped bytes anywhere never reach outside the buffers (run under the address sanitizer).
    kestran::test::SampleRandom r(5);
    for (int i = 0; i < 500; i++) {
        Bytes bad = body;
        bad[r.below(bad.size())] ^= static_cast<uint8_t>(1 + r.below(255));
        decode_with(lzjb_decompress, bad, data.size(), &decoded);
    }
}

// A body that came to the data's length is no body: the decoder would take it for the data.
TEST(Lzjb, FrontEndRefusesABodyAsLongAsTheData) {
    const Bytes data = kestran::test::sample_random(10, 8);
    Bytes body;
    EXPECT_FALSE(encode_with(cf_lzjb_encode, data, 20, &body));
    EXPECT_FALSE(encode_with(cf_lzjb_encode, data, 200, &body));
    const Bytes zeros(200, 0);
    ASSERT_TRUE(encode_with(cf_lzjb_encode, zeros, 200, &body));
    Bytes out;
    ASSERT_TRUE(decode_with(cf_lzjb_decode, body, 200, &out));
    EXPECT_EQ(out, zeros);
}

TEST(Lzjb, SumRotatesAndAdds) {
    EXPECT_EQ(lzjb_sum(nullptr, 0), 0u);
    EXPECT_EQ(lzjb_sum("\x01\x02", 2), 0x80000002u);
    EXPECT_EQ(lzjb_sum("\x01\x02\x03", 3), 0x40000004u);
}

// ---------------------------------------------------------------------------------------
// Toofast

struct Variant {
    const char *name;
    toofast_encoder_t encoder;
    uint32_t features;
};

const Variant kVariants[] = {
    {"generic", toofast_encode_generic, 0},
    {"ssse3", toofast_encode_ssse3, CPU_FEATURE_SSE3 | CPU_FEATURE_SSSE3},
    {"sse41", toofast_encode_sse41, CPU_FEATURE_SSE3 | CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE41},
    {"sse41_popcnt", toofast_encode_sse41_popcnt,
     CPU_FEATURE_SSE3 | CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE41 | CPU_FEATURE_POPCNT},
};

bool runs_here(const Variant &v) { return (cpu_features() & v.features) == v.features; }

bool toofast_with(toofast_encoder_t encoder, const uint8_t *data, uint64_t n, uint64_t room, Bytes *body) {
    body->assign(room + 16, 0xAA);
    uint64_t length = 0;
    if (!toofast_encode_with(encoder, data, n, body->data(), room, &length)) return false;
    for (size_t i = room; i < body->size(); i++) EXPECT_EQ((*body)[i], 0xAA) << "write past the room at " << i;
    body->resize(length);
    return true;
}

TEST(Toofast, Examples) {
    struct Case {
        Bytes data;
        Bytes body;
    };
    Bytes zeros_body(125, 0);
    for (const Case &c : {Case{repeat(1000, 0), zeros_body}, Case{of({1, 2, 3}), of({0x07, 1, 2, 3})},
                          Case{of({5, 5, 5, 5}), of({0x07, 5, 5, 5})}}) {
        Bytes body, out;
        ASSERT_TRUE(encode_with(cf_toofast_encode, c.data, cf_toofast_bound(c.data.size()), &body));
        EXPECT_EQ(body, c.body);
        ASSERT_TRUE(decode_with(cf_toofast_decode, body, c.data.size(), &out));
        EXPECT_EQ(out, c.data);
    }
    EXPECT_EQ(cf_toofast_bound(0), 0u);
    EXPECT_EQ(cf_toofast_bound(9), 11u);
}

TEST(Toofast, EveryVariantWritesTheSameBody) {
    // Lengths around the 16- and 32-byte steps, at every alignment, over data that mixes
    // predicted and mispredicted stretches; then whole blocks of each kind.
    Bytes source = kestran::test::sample_text(1 << 16, 21);
    const Bytes pages = kestran::test::sample_pages(1 << 16, 22);
    for (size_t i = 0; i < source.size(); i += 3) source[i] = pages[i];
    for (const Variant &v : kVariants) {
        if (!runs_here(v)) continue;
        SCOPED_TRACE(v.name);
        for (size_t offset = 0; offset < 16; offset++) {
            for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 100u, 1000u, 4099u}) {
                Bytes expected, body;
                ASSERT_TRUE(toofast_with(toofast_encode_generic, source.data() + offset, n, cf_toofast_bound(n), &expected));
                ASSERT_TRUE(toofast_with(v.encoder, source.data() + offset, n, cf_toofast_bound(n), &body));
                ASSERT_EQ(body, expected) << offset << " " << n;
            }
        }
        for (const Bytes &data : {kestran::test::sample_zeros(20000), kestran::test::sample_random(20000, 1),
                                  kestran::test::sample_text(20000, 2), kestran::test::sample_pages(20000, 3)}) {
            Bytes expected, body, out;
            ASSERT_TRUE(toofast_with(toofast_encode_generic, data.data(), data.size(), cf_toofast_bound(data.size()), &expected));
            ASSERT_TRUE(toofast_with(v.encoder, data.data(), data.size(), cf_toofast_bound(data.size()), &body));
            ASSERT_EQ(body, expected);
            ASSERT_TRUE(decode_with(cf_toofast_decode, body, data.size(), &out));
            ASSERT_EQ(out, data);
            // Near the end of the room every variant gives up at the same point.
            for (uint64_t room = expected.size() - 20; room <= expected.size() + 1; room++) {
                Bytes a, b;
                const bool ok_a = toofast_with(toofast_encode_generic, data.data(), data.size(), room, &a);
                const bool ok_b = toofast_with(v.encoder, data.data(), data.size(), room, &b);
                ASSERT_EQ(ok_a, ok_b) << room;
                if (ok_a) {
                    ASSERT_EQ(a, b);
                }
            }
        }
    }
}

TEST(Toofast, TheChosenVariantFollowsTheFeatureWord) {
    EXPECT_EQ(cf_toofast_encoder_for(0), toofast_encode_generic);
    EXPECT_EQ(cf_toofast_encoder_for(CPU_FEATURE_SSSE3), toofast_encode_generic);   // SSE3 missing
    EXPECT_EQ(cf_toofast_encoder_for(0x18), toofast_encode_ssse3);
    EXPECT_EQ(cf_toofast_encoder_for(0x38), toofast_encode_sse41);
    EXPECT_EQ(cf_toofast_encoder_for(0xB8), toofast_encode_sse41_popcnt);
    EXPECT_EQ(cf_toofast_encoder_for(0x98), toofast_encode_ssse3);   // POPCNT without SSE4.1
    EXPECT_EQ(cf_toofast_encoder_for(0xFFFFFFFF), toofast_encode_sse41_popcnt);
}

TEST(Toofast, BodiesShortOfFlagsOrLiteralsFail) {
    Bytes out;
    EXPECT_FALSE(decode_with(cf_toofast_decode, of({0x07, 1, 2}), 3, &out));        // a literal missing
    EXPECT_FALSE(decode_with(cf_toofast_decode, of({0x00}), 9, &out));               // a flag byte missing
    EXPECT_FALSE(decode_with(cf_toofast_decode, Bytes{}, 1, &out));
    EXPECT_TRUE(decode_with(cf_toofast_decode, of({0x07, 1, 2, 3, 9, 9}), 3, &out));   // spare literals ignored
    EXPECT_EQ(out, of({1, 2, 3}));
    EXPECT_TRUE(decode_with(cf_toofast_decode, of({0x00, 0x00}), 9, &out));
    EXPECT_EQ(out, Bytes(9, 0));
}

// The decoder as it was first written, one byte and one branch at a time: the rewritten decoder
// must give the same answer, and on success the same bytes, for every body.
bool toofast_decode_reference(const uint8_t *body, uint64_t body_length, uint8_t *out, uint64_t length) {
    const uint64_t flag_bytes = (length + 7) / 8;
    if (body_length < flag_bytes) return false;
    std::vector<uint8_t> table(TOOFAST_TABLE_SIZE, 0);
    const uint8_t *literal = body + flag_bytes, *end = body + body_length;
    unsigned context = 0;
    for (uint64_t j = 0; j < flag_bytes; j++) {
        const unsigned count = length - 8 * j < 8 ? static_cast<unsigned>(length - 8 * j) : 8;
        for (unsigned k = 0; k < count; k++) {
            uint8_t x = table[context];
            if ((body[j] >> k) & 1) {
                if (literal == end) return false;
                x = *literal++;
                table[context] = x;
            }
            *out++ = x;
            context = ((context & 0x7F) << 8) | x;
        }
    }
    return true;
}

void expect_decoders_agree(const Bytes &body, uint64_t length, const char *what) {
    Bytes expected(length + 1, 0xEE), got(length + 1, 0xEE);
    const uint8_t none = 0;
    const uint8_t *b = body.empty() ? &none : body.data();
    const bool expected_ok = toofast_decode_reference(b, body.size(), expected.data(), length);
    const bool ok = cf_toofast_decode(b, body.size(), got.data(), length);
    ASSERT_EQ(ok, expected_ok) << what << ", length " << length << ", body " << body.size();
    if (ok) {
        ASSERT_EQ(got, expected) << what << ", length " << length;
    }
}

// Encoded data of every kind and length: zeros and runs of single bytes (which the decoder
// writes at once), text (mostly literals), database pages (mostly predictions), random bytes,
// and mixtures that switch between them within a block.
TEST(Toofast, DecoderEqualsTheByteAtATimeDecoder) {
    const Bytes text = kestran::test::sample_text(1 << 20, 51);
    const Bytes pages = kestran::test::sample_pages(1 << 20, 52);
    const Bytes random = kestran::test::sample_random(1 << 20, 53);
    Bytes runs(1 << 20);
    kestran::test::SampleRandom r(54);
    for (size_t i = 0; i < runs.size();) {
        static const uint8_t values[] = {0, 0x20, 0x80, 0xFF, 0x7F, 0x41};
        const size_t n = std::min<size_t>(1 + r.below(300), runs.size() - i);
        memset(runs.data() + i, values[r.below(6)], n);
        i += n;
        if (i < runs.size() && r.below(2)) runs[i++] = static_cast<uint8_t>(r.next());
    }
    Bytes mixed(1 << 20);
    for (size_t i = 0; i < mixed.size(); i += 4096) {
        const Bytes *from[] = {&text, &pages, &random, &runs};
        memcpy(mixed.data() + i, from[(i / 4096) % 4]->data() + i, 4096);
    }
    const uint64_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 55, 56, 63, 64, 65, 100, 4096, 16383, 16384, 16385, 65536, 1 << 20};
    uint64_t offset = 0;
    for (const Bytes *data : std::initializer_list<const Bytes *>{&text, &pages, &random, &runs, &mixed}) {
        for (uint64_t n : lengths) {
            offset = (offset + 4099) % (data->size() - n + 1);
            const Bytes source(data->begin() + static_cast<long>(offset), data->begin() + static_cast<long>(offset + n));
            Bytes body;
            ASSERT_TRUE(encode_with(cf_toofast_encode, source, cf_toofast_bound(n), &body));
            Bytes out;
            ASSERT_TRUE(decode_with(cf_toofast_decode, body, n, &out)) << n;
            ASSERT_EQ(out, source) << n;
            expect_decoders_agree(body, n, "encoded");
        }
    }
    expect_decoders_agree(Bytes{}, 0, "empty");
}

// Malformed bodies: literals cut short anywhere (also within the last eight), flag bytes
// missing, spare literals, and bodies of random bytes whose flags ask for more or fewer
// literals than they hold. Refused exactly where the byte-at-a-time decoder refuses.
TEST(Toofast, DecoderRefusesWhatTheByteAtATimeDecoderRefuses) {
    kestran::test::SampleRandom r(55);
    for (const Bytes &data : {kestran::test::sample_text(3000, 56), kestran::test::sample_pages(3000, 57)}) {
        Bytes body;
        ASSERT_TRUE(encode_with(cf_toofast_encode, data, cf_toofast_bound(data.size()), &body));
        for (size_t cut = 0; cut <= body.size(); cut += cut + 40 < body.size() ? 1 + r.below(97) : 1) {
            expect_decoders_agree(Bytes(body.begin(), body.begin() + static_cast<long>(cut)), data.size(), "cut");
        }
        Bytes spare(body);
        spare.insert(spare.end(), 20, 0x5A);
        expect_decoders_agree(spare, data.size(), "spare literals");
        for (uint64_t longer : {uint64_t{1}, uint64_t{8}, uint64_t{9}, uint64_t{100}}) {
            expect_decoders_agree(body, data.size() + longer, "length beyond the body");
        }
    }
    for (int i = 0; i < 3000; i++) {
        const uint64_t n = 1 + r.below(i < 2500 ? 200 : 5000);
        const uint64_t flag_bytes = (n + 7) / 8;
        Bytes body(flag_bytes);
        for (uint8_t &f : body) {
            const uint64_t kind = r.below(4);   // all clear, all set, or mixed flag bytes
            f = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<uint8_t>(r.next());
        }
        uint64_t wanted = 0;
        for (uint64_t k = 0; k < n; k++) wanted += (body[k / 8] >> (k % 8)) & 1;
        const uint64_t literals = r.below(3) == 0 ? wanted : (wanted + 1 > 16 ? wanted - 16 + r.below(33) : r.below(wanted + 17));
        for (uint64_t k = 0; k < literals; k++) body.push_back(static_cast<uint8_t>(r.below(3) ? r.below(4) : r.next()));
        expect_decoders_agree(body, n, "random body");
    }
}

// ---------------------------------------------------------------------------------------
// GZip, FastGZip, BZip2, Null

struct LibraryCodec {
    const char *name;
    bool (*encode)(const void *, uint64_t, void *, uint64_t, uint64_t *);
    bool (*decode)(const void *, uint64_t, void *, uint64_t);
};

bool gzip_default(const void *s, uint64_t n, void *d, uint64_t r, uint64_t *l) {
    return cf_gzip_encode(s, n, d, r, CF_GZIP_LEVEL, l);
}
bool gzip_fast(const void *s, uint64_t n, void *d, uint64_t r, uint64_t *l) {
    return cf_gzip_encode(s, n, d, r, CF_FAST_GZIP_LEVEL, l);
}

class LibraryCodecs : public ::testing::TestWithParam<LibraryCodec> {};

TEST_P(LibraryCodecs, DecodeOnlyToExactlyTheLength) {
    const LibraryCodec &c = GetParam();
    const Bytes data = kestran::test::sample_text(10000, 8);
    Bytes body, out;
    ASSERT_TRUE(encode_with(c.encode, data, data.size(), &body));
    ASSERT_TRUE(decode_with(c.decode, body, data.size(), &out));
    EXPECT_EQ(out, data);
    // A stream longer or shorter than the length the header promised.
    EXPECT_FALSE(decode_with(c.decode, body, data.size() - 1, &out));
    EXPECT_FALSE(decode_with(c.decode, body, data.size() + 1, &out));
    // Truncated streams and flipped bytes fail without harm.
    for (size_t cut : {size_t{0}, size_t{1}, body.size() / 2, body.size() - 1}) {
        EXPECT_FALSE(decode_with(c.decode, Bytes(body.begin(), body.begin() + cut), data.size(), &out)) << cut;
    }
    Bytes flipped(body);
    flipped[flipped.size() / 2] ^= 0x40;
    Bytes ignored;
    if (decode_with(c.decode, flipped, data.size(), &ignored)) {
        EXPECT_NE(ignored, data);   // only a stream format without its own check could pass
    }
    // No room is a failure, never an overrun.
    EXPECT_FALSE(encode_with(c.encode, data, 10, &body));
}

INSTANTIATE_TEST_SUITE_P(Table, LibraryCodecs,
                         ::testing::Values(LibraryCodec{"GZip", gzip_default, cf_gzip_decode},
                                           LibraryCodec{"FastGZip", gzip_fast, cf_gzip_decode},
                                           LibraryCodec{"BZip2", cf_bzip2_encode, cf_bzip2_decode}),
                         [](const auto &info) { return std::string(info.param.name); });

// The zlib wrappers keep their streams from block to block: whatever came before (other
// levels, other lengths, a block that ran out of room, a corrupt stream), every body is
// compress2's byte for byte and every decode answers as uncompress does.
TEST(GzipStreams, BodiesAreThoseOfTheOneCallFunctions) {
    const Bytes text = kestran::test::sample_text(1 << 20, 31);
    const Bytes pages = kestran::test::sample_pages(1 << 20, 32);
    const Bytes random = kestran::test::sample_random(1 << 17, 33);
    const uint64_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 4096, 16383, 16384, 16385, 65536, 1 << 20};
    uint64_t round = 0;
    for (const int level : {CF_FAST_GZIP_LEVEL, CF_GZIP_LEVEL}) {
        for (const Bytes *source : {&text, &pages, &random}) {
            for (const uint64_t n : lengths) {
                if (n > source->size()) continue;
                SCOPED_TRACE(testing::Message() << "level " << level << " length " << n << " round " << round);
                const uint8_t *data = source->data() + (round++ * 977) % (source->size() - n + 1);
                Bytes expected(compressBound(n));
                uLongf expected_length = expected.size();
                ASSERT_EQ(compress2(expected.data(), &expected_length, data, n, level), Z_OK);
                expected.resize(expected_length);
                Bytes body(expected_length + 16);
                uint64_t length = 0;
                ASSERT_TRUE(cf_gzip_encode(data, n, body.data(), body.size(), level, &length));
                body.resize(length);
                ASSERT_EQ(body, expected);
                // One byte short fails, as compress2 does, and leaves the stream half-way.
                if (expected_length > 0) {
                    Bytes tight(expected_length - 1);
                    uLongf tight_length = tight.size();
                    EXPECT_NE(compress2(tight.data(), &tight_length, data, n, level), Z_OK);
                    EXPECT_FALSE(cf_gzip_encode(data, n, tight.data(), tight.size(), level, &length));
                }
                Bytes out(n + 1);
                EXPECT_TRUE(cf_gzip_decode(body.data(), body.size(), out.data(), n));
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data));
            }
        }
    }
}

// Malformed, truncated, padded and wrong-length streams: the same answer and the same bytes as
// uncompress, stream after stream.
TEST(GzipStreams, DecodeAnswersAsUncompress) {
    const Bytes data = kestran::test::sample_pages(20000, 34);
    Bytes good(compressBound(data.size()));
    uLongf good_length = good.size();
    ASSERT_EQ(compress2(good.data(), &good_length, data.data(), data.size(), 1), Z_OK);
    good.resize(good_length);
    uint8_t one_byte_source = 'x';
    Bytes one(16);
    uLongf one_length = one.size();
    ASSERT_EQ(compress2(one.data(), &one_length, &one_byte_source, 1, 1), Z_OK);
    one.resize(one_length);

    struct Case {
        Bytes body;
        uint64_t length;
    };
    std::vector<Case> cases = {{good, data.size()}, {good, data.size() - 1}, {good, data.size() + 1}, {good, 0},
                               {one, 0}, {one, 1}, {Bytes{}, 0}, {of({0x78, 0x01}), 0}};
    Bytes padded(good);
    padded.insert(padded.end(), {1, 2, 3});
    cases.push_back({padded, data.size()});   // bytes after the end of the stream
    for (size_t cut : {size_t{1}, size_t{2}, good.size() / 2, good.size() - 4, good.size() - 1}) {
        cases.push_back({Bytes(good.begin(), good.begin() + cut), data.size()});
    }
    kestran::test::SampleRandom r(35);
    for (int i = 0; i < 200; i++) {
        Bytes flipped(good);
        flipped[r.below(flipped.size())] ^= static_cast<uint8_t>(1u << r.below(8));
        cases.push_back({flipped, data.size()});
    }
    cases.push_back({kestran::test::sample_random(300, 36), 1000});
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        Bytes expected(c.length, 0xEE), got(c.length, 0xEE);
        uLongf expected_length = c.length;
        const uint8_t none = 0;
        const Bytef *body = c.body.empty() ? &none : c.body.data();
        const bool expected_ok = uncompress(expected.empty() ? nullptr : expected.data(), &expected_length, body,
                                            c.body.size()) == Z_OK &&
                                 expected_length == c.length;
        const bool ok = cf_gzip_decode(body, c.body.size(), got.empty() ? nullptr : got.data(), c.length);
        ASSERT_EQ(ok, expected_ok) << "case " << i;
        if (ok) {
            ASSERT_EQ(got, expected) << "case " << i;
        }
    }
}

TEST(LibraryCodecNames, NamesAndVersions) {
    EXPECT_STREQ(cf_gzip_name(), "GZip");
    EXPECT_STREQ(cf_fast_gzip_name(), "FastGZip");
    EXPECT_STREQ(cf_gzip_description(), zlibVersion());
    EXPECT_STREQ(cf_bzip2_name(), "BZip2");
    EXPECT_STREQ(cf_bzip2_description(), BZ2_bzlibVersion());
    EXPECT_STREQ(cf_null_name(), "Null");
    EXPECT_STREQ(cf_null_description(), "Null compression algorithm");
    EXPECT_STREQ(cf_lzjb_name(), "LZJB");
    EXPECT_STREQ(cf_rlc_name(), "RLC");
    EXPECT_STREQ(cf_toofast_name(), "Toofast");
    EXPECT_STREQ(cf_toofast_description(), "Toofast");
    EXPECT_STREQ(cf_playback_name(COMPRESS_PLAYBACK_LZ_JB), "Playback LZJB");
}

TEST(Null, CopiesWhenTheRoomHoldsTheData) {
    const Bytes data = kestran::test::sample_random(100, 2);
    Bytes body;
    ASSERT_TRUE(encode_with(cf_null_copy, data, 100, &body));
    EXPECT_EQ(body, data);
    EXPECT_FALSE(encode_with(cf_null_copy, data, 99, &body));
}

// ---------------------------------------------------------------------------------------
// Playback LZJB

bool playback_encode(const void *s, uint64_t n, void *d, uint64_t r, uint64_t *l) {
    return cf_playback_encode(COMPRESS_PLAYBACK_LZ_JB, s, n, d, r, l);
}
bool playback_decode(const void *b, uint64_t n, void *d, uint64_t u) {
    return cf_playback_decode(COMPRESS_PLAYBACK_LZ_JB, b, n, d, u);
}

// A playback stream: each record a u32 length and the record; blocklets of `length` bytes
// that count as `compressed` bytes, with an opaque record between them.
Bytes playback_stream(uint32_t length, uint32_t compressed, int count) {
    Bytes stream;
    for (int i = 0; i < count; i++) {
        Bytes record(length);
        const uint8_t name[16] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        trm_mocklet_write(length, compressed, sizeof name, name, record.data());
        for (int b = 0; b < 4; b++) stream.push_back(static_cast<uint8_t>(length >> (8 * b)));
        stream.insert(stream.end(), record.begin(), record.end());
        const Bytes opaque = {4, 0, 0, 0, 'd', 'a', 't', 'a'};
        stream.insert(stream.end(), opaque.begin(), opaque.end());
    }
    return stream;
}

TEST(PlaybackLzjb, PlaybackStreamsTravelAsPlaybackBlocks) {
    const Bytes stream = playback_stream(16384, 2000, 3);
    Bytes body, out;
    ASSERT_TRUE(encode_with(playback_encode, stream, stream.size(), &body));
    EXPECT_EQ(body.size(), 12u + 3 * (4 + 2000 + 8));
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), of({0xDB, 0x18, 0x71, 0x8F}));
    ASSERT_TRUE(decode_with(playback_decode, body, stream.size(), &out));
    EXPECT_EQ(out, stream);
    // Through the front end as a block of algorithm 10.
    Bytes block(stream.size() + 32);
    uint64_t length = 0;
    ASSERT_EQ(compress_encode(COMPRESS_PLAYBACK_LZ_JB, 2, stream.data(), stream.size(), block.data(), block.size(), &length),
              nullptr);
    EXPECT_EQ(block[1], COMPRESS_PLAYBACK_LZ_JB);
    EXPECT_EQ(length, 32 + body.size());

    // A playback block that expands to another length, or breaks inside, is corrupt; it is
    // not read again as LZJB.
    EXPECT_FALSE(decode_with(playback_decode, body, stream.size() - 1, &out));
    EXPECT_FALSE(decode_with(playback_decode, body, stream.size() + 1, &out));
    Bytes broken(body);
    broken[12] = 0xFF;   // the first record's length now overruns the block
    EXPECT_FALSE(decode_with(playback_decode, broken, stream.size(), &out));
}

TEST(PlaybackLzjb, OtherDataTravelsAsLzjb) {
    const Bytes data = kestran::test::sample_text(5000, 4);
    Bytes body, lzjb, out;
    ASSERT_TRUE(encode_with(playback_encode, data, data.size(), &body));
    ASSERT_TRUE(encode_with(cf_lzjb_encode, data, data.size(), &lzjb));
    EXPECT_EQ(body, lzjb);
    ASSERT_TRUE(decode_with(playback_decode, body, data.size(), &out));
    EXPECT_EQ(out, data);
}

TEST(PlaybackLzjb, RecordTheBlockCannotCarryIsStored) {
    // The record's prefix is longer than the blocklet it holds: the playback block refuses it,
    // and a playback blocklet is never compressed for real, so the front end stores it.
    Bytes stream = playback_stream(600, 100, 1);
    stream.resize(4 + 600);
    stream[0] = static_cast<uint8_t>(stream[0] + 8);
    stream.insert(stream.end(), 8, 'z');
    Bytes body;
    EXPECT_FALSE(encode_with(playback_encode, stream, stream.size(), &body));
    Bytes block(stream.size() + 32);
    uint64_t length = 0;
    ASSERT_EQ(compress_encode(COMPRESS_PLAYBACK_LZ_JB, 3, stream.data(), stream.size(), block.data(), block.size(), &length),
              nullptr);
    EXPECT_EQ(block[1], COMPRESS_NONE);
    EXPECT_EQ(length, stream.size() + 32);
}

TEST(PlaybackLzjb, NamesAndUnknownTypes) {
    EXPECT_STREQ(cf_playback_name(COMPRESS_PLAYBACK_LZ), "Playback LZ");
    EXPECT_STREQ(cf_playback_name(COMPRESS_PLAYBACK_LZ_JB), "Playback LZJB");
    EXPECT_STREQ(cf_playback_description(COMPRESS_PLAYBACK_LZ_JB), "Playback LZJB");
    RecordingHandler recorder;
    cf_playback_name(COMPRESS_LZ_JB);
    Bytes data(100, 'a'), body(200);
    uint64_t length = 0;
    EXPECT_FALSE(cf_playback_encode(COMPRESS_PLAYBACK_LZ, data.data(), data.size(), body.data(), body.size(), &length));
    EXPECT_FALSE(cf_playback_decode(COMPRESS_LZ_JB, body.data(), 10, data.data(), data.size()));
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>(3, "Unknown playback compression type specified."));
}

// ---------------------------------------------------------------------------------------
// Bitmap forms

struct RopeHolder {
    explicit RopeHolder(const Bytes &b) : rope(rope_create_bytes(b.data(), b.size())) {}
    ~RopeHolder() { rope_destroy(rope); }
    Bytes bytes() const {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(rope_get_data(rope));
        return Bytes(p, p + rope_get_length(rope));
    }
    rope_t *rope;
};

bool rlc_bitmap(const Bytes &bitmap, uint64_t room, Bytes *form) {
    form->assign(room + 8, 0xAA);
    uint64_t length = 0;
    if (!cf_rlc_bitmap_encode(bitmap.data(), bitmap.size(), form->data(), room, &length)) return false;
    form->resize(length);
    return true;
}

TEST(RlcBitmap, CountsOfTheExamples) {
    Bytes form, plain;
    ASSERT_TRUE(rlc_bitmap(of({0x80, 0x01}), 4, &form));
    EXPECT_EQ(form, of({0, 14, 0}));
    plain.assign(2, 0xEE);
    ASSERT_TRUE(cf_rlc_bitmap_decode(form.data(), form.size(), plain.data(), 2));
    EXPECT_EQ(plain, of({0x80, 0x01}));
    // The form must be strictly shorter than the room.
    EXPECT_FALSE(rlc_bitmap(of({0x80, 0x01}), 3, &form));
    EXPECT_FALSE(rlc_bitmap(of({0x80, 0x00}), 2, &form));
    ASSERT_TRUE(rlc_bitmap(of({0x80, 0x00, 0x00, 0x00}), 4, &form));
    EXPECT_EQ(form, of({0, 31}));
    EXPECT_FALSE(rlc_bitmap(of({0x55, 0x55}), 2, &form));
    EXPECT_FALSE(rlc_bitmap(Bytes{0}, 0, &form));   // no room at all
    uint64_t length = 7;
    EXPECT_FALSE(cf_rlc_bitmap_encode(form.data(), 0, form.data(), 10, &length));
    EXPECT_EQ(length, 0u);

    // Count sizes: 253 one byte, 254 three, 70,000 five.
    Bytes bits(32, 0);
    bits[31] = 0x04;   // bit 253
    ASSERT_TRUE(rlc_bitmap(bits, 32, &form));
    EXPECT_EQ(form, of({253, 2}));
    bits[31] = 0x02;   // bit 254
    ASSERT_TRUE(rlc_bitmap(bits, 32, &form));
    EXPECT_EQ(form, of({0xFE, 0x00, 0xFE, 1}));
    Bytes wide(70008 / 8, 0);
    wide[70000 / 8] = 0x80;   // bit 70,000
    ASSERT_TRUE(rlc_bitmap(wide, wide.size(), &form));
    EXPECT_EQ(form, of({0xFF, 0x00, 0x01, 0x11, 0x70, 7}));
}

TEST(RlcBitmap, MalformedFormsFailToDecode) {
    Bytes plain(64);
    struct Case {
        Bytes form;
        uint64_t room;
    };
    for (const Case &c : {Case{Bytes{}, 64}, Case{of({0xFE, 0x00}), 64}, Case{of({0xFE, 0x00, 0x10}), 64},
                          Case{of({0xFF, 0x00, 0x00, 0xFF, 0xFE}), 64}, Case{of({3}), 64}, Case{of({0, 14, 0}), 1},
                          Case{of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7}), 64}}) {
        EXPECT_FALSE(cf_rlc_bitmap_decode(c.form.empty() ? plain.data() : c.form.data(), c.form.size(), plain.data(), c.room))
            << c.form.size();
    }
}

TEST(RlcBitmap, BitsAreReadAndSetInPlace) {
    RopeHolder form(of({0, 14, 0}));
    EXPECT_EQ(cf_rlc_bitmap_get_bit(form.rope, 0), 1);
    EXPECT_EQ(cf_rlc_bitmap_get_bit(form.rope, 1), 0);
    EXPECT_EQ(cf_rlc_bitmap_get_bit(form.rope, 14), 0);
    EXPECT_EQ(cf_rlc_bitmap_get_bit(form.rope, 15), 1);
    EXPECT_EQ(cf_rlc_bitmap_set_bit(form.rope, 4), 0);
    EXPECT_EQ(form.bytes(), of({0, 3, 10, 0}));
    EXPECT_EQ(cf_rlc_bitmap_set_bit(form.rope, 4), 1);
    EXPECT_EQ(form.bytes(), of({0, 3, 10, 0}));
    {
        RecordingHandler recorder;
        cf_rlc_bitmap_get_bit(form.rope, 16);
        EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{"Error accessing bit."});
    }

    // Against a plain model: the form grows and shrinks as long runs split.
    kestran::test::SampleRandom r(5);
    Bytes model(4096, 0);
    model[4095] = 0x01;
    Bytes initial;
    ASSERT_TRUE(rlc_bitmap(model, model.size(), &initial));
    RopeHolder big(initial);
    for (int step = 0; step < 300; step++) {
        const uint64_t bit = step < 10 ? uint64_t{32767} - 300 * step : r.below(32768);
        const int before = (model[bit / 8] >> (7 - bit % 8)) & 1;
        ASSERT_EQ(cf_rlc_bitmap_get_bit(big.rope, bit), before) << bit;
        ASSERT_EQ(cf_rlc_bitmap_set_bit(big.rope, bit), before) << bit;
        model[bit / 8] = static_cast<uint8_t>(model[bit / 8] | (0x80 >> (bit % 8)));
    }
    Bytes plain(4096, 0xEE);
    const Bytes now = big.bytes();
    ASSERT_TRUE(cf_rlc_bitmap_decode(now.data(), now.size(), plain.data(), plain.size()));
    EXPECT_EQ(plain, model);
    Bytes reencoded;
    ASSERT_TRUE(rlc_bitmap(model, model.size(), &reencoded));
    EXPECT_EQ(reencoded, now);
}

TEST(RlcBitmap, OversizedBitmapIsFatal) {
    RecordingHandler recorder;
    uint8_t byte = 0;
    uint64_t length = 0;
    EXPECT_FALSE(cf_rlc_bitmap_encode(&byte, 0x20000000, &byte, 1, &length));
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{"Block too large."});
}

TEST(NullBitmap, PlainBitsMostSignificantFirst) {
    RopeHolder bits(of({0x00, 0x00}));
    EXPECT_EQ(cf_null_bitmap_set_bit(bits.rope, 0), 1);
    EXPECT_EQ(cf_null_bitmap_set_bit(bits.rope, 15), 1);
    EXPECT_EQ(bits.bytes(), of({0x80, 0x01}));
    EXPECT_EQ(cf_null_bitmap_get_bit(bits.rope, 15), 1);
    EXPECT_EQ(cf_null_bitmap_get_bit(bits.rope, 14), 0);
    EXPECT_EQ(cf_null_bitmap_test_and_set(bits.rope, 14), 0);
    EXPECT_EQ(cf_null_bitmap_test_and_set(bits.rope, 14), 1);
    EXPECT_EQ(cf_null_bitmap_clear_bit(bits.rope, 0), 1);
    EXPECT_EQ(bits.bytes(), of({0x00, 0x03}));

    RecordingHandler recorder;
    cf_null_bitmap_get_bit(bits.rope, 16);
    cf_null_bitmap_set_bit(bits.rope, 16);
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>(2, "Bit out of range."));
    EXPECT_EQ(bits.bytes(), of({0x00, 0x03}));
}

}  // namespace
