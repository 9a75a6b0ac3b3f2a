// Word bit operations, the bit stream, the Velk codec, the bitmap compression front end, rope
// bitmaps (plain and compressed) and chunked bitmaps.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bitmap.h"
#include "lib_trelmoor_c/bitmap2.h"
#include "lib_trelmoor_c/bitstream.h"
#include "lib_trelmoor_c/cf_rlc.h"
#include "lib_trelmoor_c/cf_velk.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_bit.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_bitmap_compress.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using trelmoor_test::RecordingHandler;
using Bytes = std::vector<uint8_t>;

// Bit 0 is the top bit of byte 0. Bit 17 lies in byte 2 and is shifted down by 7 - 1 = 6, so it is
// mask 0x40. The index is not checked against the size.
bool bit_of(const Bytes &bytes, uint64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
// Uses the same order as bit_of, so bit 17 ORs 0x40 into byte 2. Setting a bit twice does no harm,
// which the random sets further down rely on.
void set_in(Bytes &bytes, uint64_t i) { bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8)); }

// Copies the bytes out, so a snapshot taken here stays as it was when the rope is changed or
// destroyed afterwards.
Bytes rope_bytes(const rope_t *rope) {
    const auto *p = reinterpret_cast<const uint8_t *>(rope_get_data(rope));
    return Bytes(p, p + rope_get_length(rope));
}

// Draws a coin for each bit of the whole bytes, padding included. A caller whose bitmap ends
// inside a byte has to clear the spare bits itself. With a fixed seed the sequence of draws is
// repeatable.
Bytes random_bitmap(std::mt19937 &random, uint64_t bytes, double density) {
    Bytes b(bytes, 0);
    std::bernoulli_distribution coin(density);
    for (uint64_t i = 0; i < bytes * 8; ++i) {
        if (coin(random)) set_in(b, i);
    }
    return b;
}

// The reference form of a bitmap: the encoder with all the room it could want.
Bytes bitmap_encode(uint32_t kind, const Bytes &plain) {
    // For 64 bytes this is 640: 512 for a byte a bit, and 128 more that leave room for a header,
    // even when the input is tiny.
    Bytes out(plain.size() * 9 + 64);   // RLC spends up to a byte a bit
    uint64_t length = 0;
    const bool ok = kind == TRM_BITMAP_COMPRESS_VELK
                        ? cf_velk_bitmap_encode(plain.data(), plain.size(), out.data(), out.size(), &length)
                        : cf_rlc_bitmap_encode(plain.data(), plain.size(), out.data(), out.size(), &length);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns Bytes.
    EXPECT_TRUE(ok);
    // Cut to the length the encoder reported, so that comparing two forms also compares their
    // sizes.
    out.resize(length);
    return out;
}

// ---------------------------------------------------------------------------------------
// Word operations

TEST(BitOps, RemoveCountAndHighest) {
    struct Remove {
        uint64_t word;
        uint32_t bit;
        uint64_t result;
    };
    // Here bit 0 is the lowest bit. Removing a bit leaves the bits above it in place, moves the
    // bits below it up by one and brings a zero in at the bottom. For 0xF0F1 and bit 4 the upper
    // part stays 0xF0E0 and the low 0001 becomes 0010, giving 0xF0E2. A shift down from above
    // would give 0x7871 instead.
    for (const Remove &r : {Remove{0xFFFF, 0, 0xFFFE}, Remove{0x8000000000000001, 0, 0x8000000000000000},
                            Remove{0x7FFFFFFFFFFFFFFF, 63, 0xFFFFFFFFFFFFFFFE}, Remove{0xF0F1, 4, 0xF0E2},
                            Remove{0xF0F1, 8, 0xF1E2}}) {
        EXPECT_EQ(bit_remove(r.word, r.bit), r.result) << std::hex << r.word << " bit " << std::dec << r.bit;
    }
    struct Highest {
        uint64_t word;
        int32_t bit;
    };
    // A word without set bits answers -1, which is why the result is signed. In 0x50 bits 4 and 6
    // are set, and the answer is 6.
    for (const Highest &h : {Highest{0, -1}, Highest{1, 0}, Highest{0x50, 6}, Highest{0x8000000000000000, 63}}) {
        EXPECT_EQ(bit_highest_set(h.word), h.bit) << std::hex << h.word;
    }
    EXPECT_EQ(bit_count(0), 0u);
    EXPECT_EQ(bit_count(~uint64_t{0}), 64u);
    EXPECT_EQ(bit_count(0x8000000000000101), 3u);

    std::mt19937 random(3);
    Bytes buffer(300);
    for (auto &b : buffer) b = static_cast<uint8_t>(random());
    // The odd starts give the counter unaligned buffers, and the lengths fall on both sides of a
    // 64-bit word. The longest case, 5 + 295, ends exactly at byte 300, so no pair reads past the
    // buffer.
    for (uint64_t start : {0, 1, 5}) {
        for (uint64_t length : {0, 3, 8, 31, 64, 200, 295}) {
            uint64_t naive = 0;
            for (uint64_t i = 0; i < length; ++i) naive += static_cast<uint64_t>(__builtin_popcount(buffer[start + i]));
            EXPECT_EQ(bit_count_buffer(buffer.data() + start, length), naive) << start << "+" << length;
        }
    }
    // Set up just before the misuse. The call returns after its message is recorded, and the list
    // is then compared whole, so an extra message fails as surely as a lost one.
    RecordingHandler handler;
    // The highest valid index in a 64-bit word is 63, so 64 is the first one out of range.
    bit_remove(1, 64);
    EXPECT_EQ(handler.messages(), std::vector<std::string>{"Bit is out of range."});
}

// ---------------------------------------------------------------------------------------
// Bit stream

TEST(BitStream, NumbersGoLeastSignificantBitFirst) {
    uint8_t data[4] = {};
    bitstream_t s;
    // The stream is 30 bits long although the buffer holds 32. The end checks below depend on the
    // bit length and not on the buffer size.
    bitstream_init(&s, data, sizeof data, 30);
    bitstream_skip(&s, 3);
    const uint32_t number = 0xB;   // 1011: stream bits 1, 1, 0, 1
    bitstream_write_bits(&s, 4, &number);
    bitstream_write_bit(&s, 1);
    EXPECT_EQ(data[0], 0x1B);   // 000 1101 1
    EXPECT_EQ(bitstream_get_position(&s), 8u);
    // Steps from 8 back to 3, where the number began. Reading four bits there must undo the write,
    // including its order of bits.
    bitstream_back(&s, 5);
    uint32_t back = 0;
    bitstream_read_bits(&s, 4, &back);
    EXPECT_EQ(back, 0xBu);
    bitstream_seek(&s, 0);
    EXPECT_EQ(bitstream_next_gap(&s), 3u);   // three zeros, then the one is consumed
    EXPECT_EQ(bitstream_get_position(&s), 4u);
    // Counts from the current position: bits 4 to 7 of 0x1B are 1, 0, 1, 1. The count also leaves
    // the stream at its end, so a caller that wants to read on must seek first.
    EXPECT_EQ(bitstream_count_ones(&s), 3u);
    EXPECT_TRUE(bitstream_at_end(&s));
    EXPECT_EQ(bitstream_remaining(&s), 0u);
    bitstream_seek(&s, 8);
    // With no one bit left, the gap is simply what remains: 30 - 8 = 22.
    EXPECT_EQ(bitstream_next_gap(&s), 22u);   // zeros to the end: nothing to consume
    EXPECT_TRUE(bitstream_at_end(&s));

    testing::internal::CaptureStdout();
    bitstream_t shortened;
    bitstream_init(&shortened, data, sizeof data, 10);
    bitstream_print(&shortened);
    // A space comes before each group of eight bits. Ten bits give one full group and two bits of
    // the second byte; the rest of the buffer is not printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 00011011 00\n");
}

// Inserting into a rope stream: the bits before stay, n zeros appear, the rest moves up by n.
TEST(BitStream, InsertKeepsEarlierBitsAndShiftsLaterOnes) {
    std::mt19937 random(11);
    struct Insert {
        uint64_t length;
        uint64_t position;
        uint64_t n;
    };
    // The cases cover a position inside a byte (77), one on a byte boundary (80), an insert at the
    // very end (64 of 64), one at the front, an empty stream, a single bit, and a whole word of
    // 64.
    for (const Insert &c : {Insert{203, 77, 40}, Insert{203, 80, 40}, Insert{64, 64, 40}, Insert{9, 0, 13},
                            Insert{100, 3, 1}, Insert{0, 0, 7}, Insert{1000, 500, 1}, Insert{70, 8, 64}}) {
        std::vector<int> model(c.length);
        // The rope holds whole bytes: 203 bits take 26. After 40 more bits the stream is 243 long
        // and the rope must have grown to 31.
        rope_t *rope = rope_create_length((c.length + 7) / 8);
        bitstream_t s;
        bitstream_init_rope(&s, rope, c.length);
        for (auto &bit : model) {
            bit = static_cast<int>(random() & 1);
            bitstream_write_bit(&s, bit);
        }
        bitstream_seek(&s, c.position);
        bitstream_insert_bits(&s, c.n);
        // The model does the same insert on a plain vector, one element a bit, and serves as the
        // expected content from here on.
        model.insert(model.begin() + static_cast<long>(c.position), c.n, 0);
        // The position does not move past the new zeros. It stays at the first of them, so a
        // caller can write straight into the room it made.
        EXPECT_EQ(bitstream_get_position(&s), c.position);
        // ASSERT, because the loop below reads model.size() bits and would run past a shorter
        // stream.
        ASSERT_EQ(bitstream_get_length(&s), model.size());
        EXPECT_EQ(rope_get_length(rope), (model.size() + 7) / 8);
        // A second stream over the same rope starts at bit 0 and takes its length from the model,
        // so the check does not depend on the state of the stream that did the insert.
        bitstream_t check;
        bitstream_init_rope(&check, rope, model.size());
        for (uint64_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(bitstream_read_bit(&check), model[i]) << "bit " << i << " of case " << c.position << "+" << c.n;
        }
        // The spare bits of the last byte stay clear.
        if (model.size() % 8 != 0) {
            // For 243 bits the last byte uses three bits, and the mask 0xFF >> 3 = 0x1F selects
            // the five unused ones. Forms are compared byte by byte elsewhere, so stray bits there
            // would make equal streams look different.
            EXPECT_EQ(rope_get_data(rope)[model.size() / 8] & (0xFF >> (model.size() % 8)), 0);
        }
        rope_destroy(rope);
    }
}

TEST(BitStream, EqualityAndMisuse) {
    uint8_t a[2] = {0xAB, 0xC0};
    // 0xC0 is 1100 0000 and 0xDF is 1101 1111. Of the second byte a ten-bit stream owns the first
    // two bits, which are 11 in both.
    uint8_t b[2] = {0xAB, 0xDF};
    bitstream_t x;
    bitstream_t y;
    bitstream_init(&x, a, 2, 10);
    bitstream_init(&y, b, 2, 10);
    // Moves x away from y's position on purpose. The comparison must cover both streams from their
    // start and put x back at 4 afterwards.
    bitstream_skip(&x, 4);
    EXPECT_TRUE(bitstream_equal(&x, &y));   // bits past the length do not count
    EXPECT_EQ(bitstream_get_position(&x), 4u);
    // The eleventh bit makes the lengths differ, and that alone makes the streams unequal.
    bitstream_init(&y, b, 2, 11);
    EXPECT_FALSE(bitstream_equal(&x, &y));
    bitstream_init(&y, b, 2, 10);
    // Changed after the stream was set up. The stream works on the caller's buffer, so it sees bit
    // 9 turn to 0.
    b[1] = 0x80;
    EXPECT_FALSE(bitstream_equal(&x, &y));

    RecordingHandler handler;
    // x lies over a fixed array that cannot grow, so an insert is refused with a message.
    bitstream_insert_bits(&x, 3);
    EXPECT_EQ(handler.messages(), std::vector<std::string>{"bitstream_insert_bits: Insert only works for ropes."});
}

// ---------------------------------------------------------------------------------------
// Velk

TEST(Velk, OneBitInSixtyFourBytes) {
    Bytes plain(64, 0);
    plain[0] = 0x80;
    Bytes out(64);
    uint64_t length = 0;
    ASSERT_TRUE(cf_velk_bitmap_encode(plain.data(), plain.size(), out.data(), out.size(), &length));
    // 137 bits are the 128 of the header plus nine for the single code, and they round up to 18
    // bytes.
    ASSERT_EQ(length, 18u);
    // bits used 137, N 512, C 1, k 8; then the code of gap 0: a one bit and eight zero bits.
    const Bytes golden = {0, 0, 0, 0x89, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0x80, 0x00};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), golden);
    // Filled with 0xEE so that a decoder which merely skipped the zero bytes would be caught.
    Bytes back(64, 0xEE);
    EXPECT_TRUE(cf_velk_bitmap_decode(out.data(), 18, back.data(), back.size()));
    EXPECT_EQ(back, plain);
    EXPECT_FALSE(cf_velk_bitmap_encode(plain.data(), plain.size(), out.data(), 17, &length));   // no room
    // An empty bitmap has no form. The encoder refuses it and sets the length to 0, replacing the
    // value left by the earlier calls.
    EXPECT_FALSE(cf_velk_bitmap_encode(plain.data(), 0, out.data(), 64, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(cf_velk_name(), "Velk");
    EXPECT_STREQ(cf_velk_description(), "Sparse Bitmap Velk");
}

TEST(Velk, ParameterClampsAtZeroForDenseBitmaps) {
    struct Parameter {
        uint64_t c;
        uint64_t n;
        uint32_t k;
    };
    // No set bit gives the same k as one set bit, 8 for 512 bits, so C = 0 needs no special form.
    // From 60 in 100 upwards the expected k is 0. The very large N gives 31, just below the 32
    // that the decoder refuses.
    for (const Parameter &p : {Parameter{1, 512, 8}, Parameter{0, 512, 8}, Parameter{2, 512, 7}, Parameter{3, 512, 7},
                               Parameter{60, 100, 0}, Parameter{65, 100, 0}, Parameter{90, 100, 0},
                               Parameter{100, 100, 0}, Parameter{1, 0xFFFFFBF8, 31}}) {
        EXPECT_EQ(cf_velk_parameter(p.c, p.n), p.k) << p.c << " of " << p.n;
    }
}

// A dense bitmap has no positive parameter; it takes k = 0 and its form, longer than the
// bitmap, does not fit: the bitmap stays plain, and nothing is fatal.
TEST(Velk, DenseBitmapsStayPlainWithoutAnAssertion) {
    RecordingHandler handler;
    std::mt19937 random(5);
    for (double density : {0.65, 0.9, 1.0}) {
        bitmap_t *bitmap = bitmap_create(4096);
        Bytes plain = random_bitmap(random, 512, density);
        rope_t *rope = rope_create_bytes(plain.data(), plain.size());
        bitmap_load(bitmap, rope);
        // At density 1.0 each of the 4096 set bits costs at least its one stop bit. With the 128
        // header bits that makes 528 bytes, more than the 512 of the bitmap.
        EXPECT_FALSE(bitmap_compress(bitmap, TRM_BITMAP_COMPRESS_VELK)) << density;
        EXPECT_FALSE(bitmap_is_compressed(bitmap));
        // A refused compression must leave the content byte for byte as it was loaded.
        EXPECT_EQ(rope_bytes(bitmap_get_rope(bitmap)), plain);
        // The form itself, given the room, is a valid stream with k = 0.
        const Bytes form = bitmap_encode(TRM_BITMAP_COMPRESS_VELK, plain);
        // k is the fourth 32-bit field, stored high byte first in bytes 12 to 15, so a small value
        // sits in byte 15.
        EXPECT_EQ(form[15], 0);
        Bytes back(512);
        EXPECT_TRUE(cf_velk_bitmap_decode(form.data(), form.size(), back.data(), back.size()));
        EXPECT_EQ(back, plain);
        rope_destroy(rope);
        bitmap_destroy(bitmap);
    }
    EXPECT_EQ(handler.messages(), std::vector<std::string>{});
}

TEST(Velk, DecodeRefusesMalformedStreams) {
    Bytes plain(64, 0);
    plain[0] = 0x80;
    // This is bit 40 * 8 + 7 = 327. Together with bit 0 it gives C = 2, and k = 7 for N = 512.
    plain[40] = 0x01;
    const Bytes good = bitmap_encode(TRM_BITMAP_COMPRESS_VELK, plain);
    Bytes out(64);
    ASSERT_TRUE(cf_velk_bitmap_decode(good.data(), good.size(), out.data(), out.size()));
    // Overwrites one header field in a copy of the good stream: offset 0 is bits used, 4 is N, 8
    // is C and 12 is k. The swap produces the stream's high-byte-first order on a little-endian
    // host.
    auto with = [&](int offset, uint32_t value) {
        Bytes b = good;
        const uint32_t be = __builtin_bswap32(value);
        memcpy(b.data() + offset, &be, 4);
        return b;
    };
    struct Refusal {
        const char *what;
        Bytes stream;
        uint64_t room;
    };
    // Padded to 64 bytes to agree with the claimed 512 bits; otherwise the size check would refuse
    // it before the intended reason came into play.
    Bytes full_length = with(0, 512);   // claims bits used = N
    full_length.resize(64);
    uint32_t used;
    memcpy(&used, good.data(), 4);
    // The loaded value is still in the stream's byte order and has to be swapped before one is
    // subtracted. One bit less rounds up to the same number of bytes, so the stream's size still
    // agrees with its header.
    const Bytes cut_remainder = with(0, __builtin_bswap32(used) - 1);   // ends inside the last remainder
    Bytes below_header = with(0, 125);
    // 125 bits round up to 16 bytes, so here too the size agrees and the value itself has to be
    // refused.
    below_header.resize(16);
    for (const Refusal &r : {Refusal{"15 bytes", Bytes(good.begin(), good.begin() + 15), 64},
                             Refusal{"length differs from bits used", Bytes(good.begin(), good.end() - 1), 64},
                             Refusal{"bits used >= N", full_length, 64}, Refusal{"k = 32", with(12, 32), 64},
                             Refusal{"C above N", with(8, 513), 64}, Refusal{"bits used below the header", below_header, 64},
                             Refusal{"fewer bits used than set bits", with(8, 40), 64},
                             Refusal{"remainder cut short", cut_remainder, 64}, Refusal{"room too small", good, 40}}) {
        Bytes dest(r.room);
        EXPECT_FALSE(cf_velk_bitmap_decode(r.stream.data(), r.stream.size(), dest.data(), dest.size())) << r.what;
    }
}

// Each way of setting a bit in place, against the encoder's form of the bitmap with that bit.
TEST(Velk, SetInPlaceMatchesAFreshEncoding) {
    struct SetCase {
        const char *where;
        std::vector<uint64_t> bits;
        uint64_t set;
    };
    // N = 512: one set bit gives k = 8, two or three give k = 7.
    for (const SetCase &c : {SetCase{"k changes: re-encoded", {0}, 300},
                             SetCase{"trailing zeros", {0, 300}, 500},
                             SetCase{"inside a gap", {0, 300}, 290},
                             SetCase{"inside a unary run", {0, 300}, 200},
                             SetCase{"last zero of a unary run", {0, 300}, 256},
                             SetCase{"unary run, next remainder overflows", {0, 300}, 130},
                             SetCase{"first zero of a unary run, overflow", {0, 300}, 11},
                             SetCase{"first bit", {300, 301}, 0},
                             SetCase{"already set", {0, 300}, 300}}) {
        Bytes plain(64, 0);
        for (uint64_t b : c.bits) set_in(plain, b);
        const Bytes form = bitmap_encode(TRM_BITMAP_COMPRESS_VELK, plain);
        rope_t *rope = rope_create_bytes(form.data(), form.size());
        // Read before the model is updated, since the call reports what the bit was before it was
        // set.
        const bool was = bit_of(plain, c.set);
        EXPECT_EQ(cf_velk_bitmap_set_bit(rope, c.set), was ? 1 : 0) << c.where;
        set_in(plain, c.set);
        EXPECT_EQ(rope_bytes(rope), bitmap_encode(TRM_BITMAP_COMPRESS_VELK, plain)) << c.where;
        // Reads through the compressed form itself, at each index, so that the lookup is checked
        // apart from the bytes of the form.
        for (uint64_t i = 0; i < 512; ++i) {
            ASSERT_EQ(cf_velk_bitmap_get_bit(rope, i), bit_of(plain, i) ? 1 : 0) << c.where << " bit " << i;
        }
        rope_destroy(rope);
    }
}

// ---------------------------------------------------------------------------------------
// Front end and rope bitmaps

TEST(BitmapCompress, NamesAndMisuse) {
    EXPECT_STREQ(trm_bitmap_compress_name(1), "RLC");
    EXPECT_STREQ(trm_bitmap_compress_name(2), "Velk");
    EXPECT_STREQ(trm_bitmap_compress_name(3), "Null");
    EXPECT_STREQ(trm_bitmap_compress_name(0), "None");
    EXPECT_STREQ(trm_bitmap_compress_name(4), "None");
    uint8_t in[8] = {0x80};
    uint8_t out[16];
    uint64_t length = 0;
    // The Null kind needs as much room as the input has bytes and reports that length; one byte
    // less is refused. Its decompression answers false even with full room.
    EXPECT_TRUE(trm_bitmap_compress_bitmap_compress(3, in, 8, out, 8, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_FALSE(trm_bitmap_compress_bitmap_compress(3, in, 8, out, 7, &length));
    EXPECT_FALSE(trm_bitmap_compress_bitmap_decompress(3, in, 8, out, 8));

    RecordingHandler handler;
    trm_bitmap_compress_bitmap_compress(1, nullptr, 8, out, 8, &length);
    // Output that starts at in + 4 lies inside the eight input bytes. The decompress call below
    // shares just one byte, out[7], and is refused as well.
    trm_bitmap_compress_bitmap_compress(1, in, 8, in + 4, 8, &length);
    trm_bitmap_compress_bitmap_compress(7, in, 8, out, 8, &length);
    trm_bitmap_compress_bitmap_decompress(2, in, 8, nullptr, 8);
    trm_bitmap_compress_bitmap_decompress(2, out, 8, out + 7, 8);
    trm_bitmap_compress_bitmap_decompress(0, in, 8, out, 8);
    rope_t *rope = rope_create_length(2);
    trm_bitmap_compress_test_bit(9, rope, 0);
    trm_bitmap_compress_mark_bit(9, rope, 0);
    trm_bitmap_compress_set_bit(9, rope, 0);
    // Kind 1 is a known kind, yet clearing a bit in its form is refused with the same message as
    // an unknown kind would get.
    trm_bitmap_compress_clear_bit(1, rope, 0);
    rope_destroy(rope);
    // Ten calls, ten messages, in call order: each misuse reports once and returns. The texts are
    // compared exactly, prefixes included, so rewording a message in the library means changing it
    // here.
    EXPECT_EQ(handler.messages(),
              (std::vector<std::string>{"compress_bitmap_compress: Pointers are NULL.",
                                        "compress_bitmap_compress: Compress and decompress buffers overlap.",
                                        "compress_bitmap_compress: Not a bitmap compression function",
                                        "compress_block: Pointers are NULL.",
                                        "compress_block: Compress and decompress buffers overlap.",
                                        "trm_bitmap_compress_bitmap_compress: Not a bitmap decompression function",
                                        "Unknown bitmap compression function.", "Unknown bitmap compression function.",
                                        "trm_bitmap_compress_set_bit: Unknown bitmap compression function.",
                                        "trm_bitmap_compress_clear_bit: Unknown bitmap compression function."}));
}

// The caller owns the result and must destroy it. The rope is destroyed right after the load, so
// the bitmap must not depend on it from then on.
bitmap_t *bitmap_of(uint64_t bits, const Bytes &bytes) {
    bitmap_t *bitmap = bitmap_create(bits);
    rope_t *rope = rope_create_bytes(bytes.data(), bytes.size());
    bitmap_load(bitmap, rope);
    rope_destroy(rope);
    return bitmap;
}

TEST(RopeBitmap, CompressSucceedsOnlyWhenTheFormIsShorter) {
    struct Compress {
        const char *name;
        uint64_t bits;
        Bytes bytes;
        uint32_t kind;
        bool ok;
        Bytes form;
    };
    // For the 16-byte Velk case the expected form is the bare header: 0x80 = 128 bits used, N =
    // 128, C = 0, k = 6. It is exactly as long as the bitmap and is accepted. At 17 bytes N is
    // 0x88 = 136 and k is 7.
    for (const Compress &c : {Compress{"0x80 0x00 as 16 bits", 16, {0x80, 0}, 1, false, {}},
                              Compress{"0x80 0x00 0x00 0x00 as 32 bits", 32, {0x80, 0, 0, 0}, 1, true, {0, 31}},
                              Compress{"0x55 0x55", 16, {0x55, 0x55}, 1, false, {}},
                              Compress{"empty", 0, {}, 1, false, {}},
                              // Fits exactly: a form as long as the bitmap is still read and expanded.
                              Compress{"Velk of 16 bytes, no bit", 128, Bytes(16, 0), 2, true,
                                       {0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 6}},
                              Compress{"Velk of 17 bytes, no bit", 136, Bytes(17, 0), 2, true,
                                       {0, 0, 0, 0x80, 0, 0, 0, 0x88, 0, 0, 0, 0, 0, 0, 0, 7}}}) {
        bitmap_t *bitmap = bitmap_of(c.bits, c.bytes);
        EXPECT_EQ(bitmap_compress(bitmap, c.kind), c.ok) << c.name;
        EXPECT_EQ(bitmap_is_compressed(bitmap), c.ok) << c.name;
        // Reads the rope member directly, because bitmap_get_rope reports an error while the
        // bitmap is compressed.
        EXPECT_EQ(rope_bytes(&bitmap->rope), c.ok ? c.form : c.bytes) << c.name;
        if (c.ok) {
            // Returns a separate rope that the caller destroys, and leaves the bitmap compressed;
            // the bitmap_decompress that follows would otherwise report that it is not.
            rope_t *plain = bitmap_get_uncompressed(bitmap);
            EXPECT_EQ(rope_bytes(plain), c.bytes);
            rope_destroy(plain);
            bitmap_decompress(bitmap);
            EXPECT_EQ(rope_bytes(bitmap_get_rope(bitmap)), c.bytes);
        }
        bitmap_destroy(bitmap);
    }
}

// The reference model of a bitmap's queries, over plain bytes.
struct Model {
    Bytes bytes;
    uint64_t bits;
    // Both ends are inclusive. Callers pass bits - 1 as the last index, so the model is meant for
    // bitmaps with at least one bit; with none the subtraction would wrap.
    uint64_t count(uint64_t first, uint64_t last) const {
        uint64_t n = 0;
        for (uint64_t i = first; i <= last; ++i) n += bit_of(bytes, i);
        return n;
    }
    int64_t find(int value, uint64_t first, uint64_t last) const {
        for (uint64_t i = first; i <= last; ++i) {
            if (bit_of(bytes, i) == (value != 0)) return static_cast<int64_t>(i);
        }
        return -1;
    }
    // Finds the earliest run by counting the current streak and stopping as soon as it reaches the
    // length. A run of 3 that ends at bit 7 starts at 7 + 1 - 3 = 5.
    int64_t run(int value, uint64_t length) const {
        uint64_t streak = 0;
        for (uint64_t i = 0; i < bits; ++i) {
            streak = bit_of(bytes, i) == (value != 0) ? streak + 1 : 0;
            if (streak == length) return static_cast<int64_t>(i + 1 - length);
        }
        return -1;
    }
};

void expect_queries(const bitmap_t *bitmap, const Model &m, const std::string &what) {
    EXPECT_EQ(bitmap_count(bitmap), m.count(0, m.bits - 1)) << what;
    const uint64_t a = m.bits / 3;
    // Leaves out the last bit, so that a range query that ignored its upper end would show. For 61
    // bits the range is 20 to 59. A bitmap of fewer than two bits would make this wrap.
    const uint64_t b = m.bits - 2;
    EXPECT_EQ(bitmap_count_range(bitmap, a, b), m.count(a, b)) << what;
    for (int value : {0, 1}) {
        // 12345 lies beyond the largest bitmap used here, 2400 bits. It must survive a search
        // without a hit: these functions leave the index alone when they find nothing.
        uint64_t index = 12345;
        bitmap_find_first(bitmap, value, &index);
        const int64_t first = m.find(value, 0, m.bits - 1);
        EXPECT_EQ(index, first < 0 ? 12345u : static_cast<uint64_t>(first)) << what << " value " << value;
        index = 12345;
        bitmap_find_in_range(bitmap, value, a, b, &index);
        const int64_t in_range = m.find(value, a, b);
        EXPECT_EQ(index, in_range < 0 ? 12345u : static_cast<uint64_t>(in_range)) << what;
        // A run of nine cannot lie within one byte, so the search has to carry its streak over a
        // byte boundary.
        for (uint64_t length : {1, 3, 9}) {
            uint64_t start = 0;
            const int64_t run = m.run(value, length);
            EXPECT_EQ(bitmap_find_run(bitmap, value, length, &start), run >= 0) << what;
            if (run >= 0) {
                EXPECT_EQ(start, static_cast<uint64_t>(run)) << what << " run " << length;
            }
        }
    }
    uint32_t first = 7;
    uint32_t last = 7;
    const int64_t low = m.find(1, 0, m.bits - 1);
    EXPECT_EQ(bitmap_first_last(bitmap, &first, &last), low >= 0) << what;
    if (low >= 0) {
        EXPECT_EQ(first, static_cast<uint32_t>(low));
        int64_t high = -1;
        // Goes over all the bits without stopping, so the last assignment that sticks is the
        // highest set bit.
        for (uint64_t i = 0; i < m.bits; ++i) high = bit_of(m.bytes, i) ? static_cast<int64_t>(i) : high;
        EXPECT_EQ(last, static_cast<uint32_t>(high)) << what;
    } else {
        EXPECT_EQ(first, 7u);
        EXPECT_EQ(last, 7u);
    }
}

// Random bitmaps, compressed where the form fits, take random sets until they are dense. The
// compressed form after every in-place set is what compressing the expanded bitmap gives, and
// every query answers as on the plain bytes.
TEST(RopeBitmap, InPlaceSetsEqualExpandSetRecompress) {
    std::mt19937 random(424242);
    for (uint32_t kind : {TRM_BITMAP_COMPRESS_RLC, TRM_BITMAP_COMPRESS_VELK}) {
        for (uint64_t bits : {61, 512, 2400}) {
            for (double density : {0.002, 0.02, 0.1, 0.3}) {
                const std::string what = std::string(trm_bitmap_compress_name(kind)) + " " + std::to_string(bits) +
                                         " bits at " + std::to_string(density);
                Model m{random_bitmap(random, (bits + 7) / 8, density), bits};
                // Clears the padding: for 61 bits these are bits 61 to 63 of the eighth byte. The
                // encoder is given whole bytes and would otherwise count bits that the model's
                // queries never look at.
                for (uint64_t i = bits; i < m.bytes.size() * 8; ++i) m.bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
                bitmap_t *bitmap = bitmap_of(bits, m.bytes);
                // A form that does not fit is no failure here. Velk at 61 bits ends this way,
                // since its 16-byte header alone is longer than the 8 bytes of the bitmap.
                if (!bitmap_compress(bitmap, kind)) {
                    bitmap_destroy(bitmap);
                    continue;
                }
                expect_queries(bitmap, m, what);
                std::uniform_int_distribution<uint64_t> pick(0, bits - 1);
                // 2400 bits get 1680 sets. Picks repeat, so roughly half of the bits end up set,
                // and the calls on bits already set are covered too. The bitmap has to stay
                // compressed throughout, however long its form becomes.
                const uint64_t steps = bits * 7 / 10;
                for (uint64_t step = 0; step < steps; ++step) {
                    const uint64_t bit = pick(random);
                    const bool was = bit_of(m.bytes, bit);
                    ASSERT_EQ(bitmap_test_and_set_bit(bitmap, bit), was) << what << " bit " << bit;
                    set_in(m.bytes, bit);
                    ASSERT_TRUE(bitmap_test_bit(bitmap, bit));
                    // Encoding from scratch is costly, so the whole form is compared at steps 0,
                    // 97, 194 and so on and at the last one. The bit just set is checked at each
                    // step.
                    if (step % 97 == 0 || step + 1 == steps) {
                        ASSERT_EQ(rope_bytes(&bitmap->rope), bitmap_encode(kind, m.bytes)) << what << " step " << step;
                    }
                }
                expect_queries(bitmap, m, what + " after sets");
                for (uint64_t i = 0; i < bits; ++i) ASSERT_EQ(bitmap_test_bit(bitmap, i), bit_of(m.bytes, i)) << what;
                bitmap_decompress(bitmap);
                EXPECT_EQ(rope_bytes(bitmap_get_rope(bitmap)), m.bytes) << what;
                // The same queries once more, now over plain bytes, so both representations have
                // to give the model's answers.
                expect_queries(bitmap, m, what + " plain");
                bitmap_destroy(bitmap);
            }
        }
    }
}

TEST(RopeBitmap, SettingASetBitChangesNothing) {
    for (uint32_t kind : {TRM_BITMAP_COMPRESS_RLC, TRM_BITMAP_COMPRESS_VELK}) {
        Bytes plain(32, 0);
        set_in(plain, 17);
        bitmap_t *bitmap = bitmap_of(256, plain);
        ASSERT_TRUE(bitmap_compress(bitmap, kind));
        const Bytes before = rope_bytes(&bitmap->rope);
        EXPECT_TRUE(bitmap_test_and_set_bit(bitmap, 17));
        bitmap_set_bit(bitmap, 17);
        EXPECT_EQ(rope_bytes(&bitmap->rope), before);
        bitmap_t *copy = bitmap_copy(bitmap);
        EXPECT_TRUE(bitmap_equal(copy, bitmap));
        // Bit 18 goes into the copy alone. If the two shared their rope, they would still compare
        // equal here.
        bitmap_set_bit(copy, 18);
        EXPECT_FALSE(bitmap_equal(copy, bitmap));
        bitmap_copy_into(copy, bitmap);
        EXPECT_TRUE(bitmap_equal(copy, bitmap));
        EXPECT_TRUE(bitmap_is_compressed(copy));
        bitmap_destroy(copy);
        bitmap_destroy(bitmap);
    }
}

TEST(RopeBitmap, LoadStoreResizeAndOr) {
    bitmap_t *bitmap = bitmap_create(400);
    EXPECT_EQ(bitmap_get_byte_size(bitmap), 50u);
    // The arguments are a start and a count: this sets bits 390 to 399, the last ten.
    bitmap_set_range(bitmap, 390, 10);
    bitmap_set_bit(bitmap, 3);
    ASSERT_TRUE(bitmap_compress(bitmap, TRM_BITMAP_COMPRESS_RLC));
    // Store-bytes and load expand and compress again.
    rope_t *two = rope_create_bytes("\x81", 1);
    // 0x81 written at bit 16 sets bits 16 and 23. They touch none of the bits already set, so the
    // counts simply add up to 13.
    bitmap_store_bytes(bitmap, 16, two);
    EXPECT_TRUE(bitmap_is_compressed(bitmap));
    EXPECT_EQ(bitmap_count(bitmap), 1u + 10u + 2u);
    EXPECT_TRUE(bitmap_test_bit(bitmap, 23));
    rope_t *one = rope_create_bytes("\x40", 1);
    // A load replaces the whole content. One byte goes into a bitmap of 50, and the rest must read
    // as clear: of the 13 bits before, none is left.
    bitmap_load(bitmap, one);
    EXPECT_TRUE(bitmap_is_compressed(bitmap));
    EXPECT_EQ(bitmap_count(bitmap), 1u);
    EXPECT_TRUE(bitmap_test_bit(bitmap, 1));
    // Needed before the resizes below, which are not supported on a compressed bitmap.
    bitmap_decompress(bitmap);

    // Resizing keeps the bits it keeps and brings new ones in clear.
    bitmap_set_bit(bitmap, 99);
    bitmap_resize(bitmap, 800);
    EXPECT_EQ(bitmap_get_byte_size(bitmap), 100u);
    EXPECT_EQ(bitmap_count(bitmap), 2u);
    EXPECT_TRUE(bitmap_test_bit(bitmap, 99));
    bitmap_resize(bitmap, 9);
    EXPECT_EQ(rope_get_length(bitmap_get_rope(bitmap)), 2u);
    // Bit 99 was cut off by the resize to 9 and does not come back. Bit 1 is the single bit left.
    bitmap_resize(bitmap, 16);
    EXPECT_EQ(bitmap_count(bitmap), 1u);

    bitmap_t *other = bitmap_create(64);
    bitmap_set_range(other, 8, 50);
    // The other bitmap has bits 8 to 57 set, but the target keeps its size of 16 and takes 8 to
    // 15. With bit 1 that makes 9. Clearing the twelve bits from 0 then leaves 12 to 15.
    bitmap_or(bitmap, other);
    EXPECT_EQ(bitmap_get_size(bitmap), 16u);
    EXPECT_EQ(bitmap_count(bitmap), 9u);
    bitmap_clear_range(bitmap, 0, 12);
    EXPECT_EQ(bitmap_count(bitmap), 4u);
    bitmap_clear_all(bitmap);
    EXPECT_EQ(bitmap_count(bitmap), 0u);
    EXPECT_EQ(bitmap_get_memory_size(bitmap), 2u + sizeof(bitmap_t));

    // The struct lives in the caller's storage, so it is paired with initialise and finalise in
    // place of create and destroy. This is also why its guard can still be read after finalise.
    bitmap_t embedded;
    bitmap_initialise(&embedded, 12);
    bitmap_set_bit(&embedded, 11);
    EXPECT_EQ(rope_bytes(bitmap_get_rope(&embedded)), (Bytes{0, 0x10}));
    bitmap_finalise(&embedded);
    EXPECT_EQ(embedded.head_guard, BITMAP_DEAD_HEAD);

    rope_destroy(one);
    rope_destroy(two);
    bitmap_destroy(other);
    bitmap_destroy(bitmap);
}

TEST(RopeBitmap, DumpsLinesOfSeventyBits) {
    rope_t *text = rope_create(nullptr);
    os_t *stream = os_create();
    os_attach_rope(stream, text);
    bitmap_t *bitmap = bitmap_create(140);
    bitmap_set_bit(bitmap, 0);
    bitmap_set_bit(bitmap, 139);
    ASSERT_TRUE(bitmap_compress(bitmap, TRM_BITMAP_COMPRESS_VELK));
    bitmap_dump(bitmap, stream, "title");
    // Lines break where the bit index is a multiple of 70, not 70 bits after the start. The range
    // 60 to 79 therefore prints as two lines of ten. A null title leaves out the title line.
    bitmap_dump_range(bitmap, stream, nullptr, 60, 79);
    // The text is read from the rope below, so what the stream still holds has to be written out
    // first.
    os_flush(stream);
    const std::string line1 = "1" + std::string(69, '0');
    const std::string line2 = std::string(69, '0') + "1";
    EXPECT_EQ(std::string(rope_get_data(text)),
              "Bitmap Dump, first=0 last=139 size=140\ntitle\n" + line1 + "\n" + line2 + "\n\n" +
                  "Bitmap Dump, first=60 last=79 size=20\n" + std::string(10, '0') + "\n" + std::string(10, '0') +
                  "\n");
    bitmap_destroy(bitmap);
    os_destroy(stream);
    rope_destroy(text);
}

TEST(RopeBitmap, MisuseIsFatal) {
    RecordingHandler handler;
    bitmap_t *bitmap = bitmap_create(32);
    bitmap_set_bit(bitmap, 0);
    bitmap_set_bit(bitmap, 32);
    bitmap_test_bit(bitmap, 40);
    // The first bit lies after the last, and this is reported with both values and the length.
    bitmap_find_in_range(bitmap, 1, 5, 3, nullptr);
    ASSERT_TRUE(bitmap_compress(bitmap, TRM_BITMAP_COMPRESS_RLC));
    // A second compression is refused even when it asks for another kind; the bitmap would have to
    // be decompressed first.
    bitmap_compress(bitmap, TRM_BITMAP_COMPRESS_VELK);
    bitmap_clear_bit(bitmap, 0);
    bitmap_clear_all(bitmap);
    bitmap_resize(bitmap, 8);
    bitmap_get_rope(bitmap);
    rope_t *rope = rope_create_length(3);
    bitmap_store_bytes(bitmap, 3, rope);
    // Three bytes from bit 16 would end at bit 40 of 32. The call before it fails because 3 is not
    // on a byte boundary.
    bitmap_store_bytes(bitmap, 16, rope);
    bitmap_decompress(bitmap);
    // The first decompress succeeds without a message; this one finds a plain bitmap and reports
    // it.
    bitmap_decompress(bitmap);
    bitmap_check(nullptr);
    EXPECT_EQ(handler.messages(),
              (std::vector<std::string>{"Bit out of range. Attempt to set bit 32 of 32.", "Bit out of range.",
                                        "Bit out of range. First: 5 Last: 3 Length: 32.",
                                        "Bitmap is already compressed.",
                                        "trm_bitmap_compress_clear_bit: Unknown bitmap compression function.",
                                        "Not supported on compressed bitmaps.", "Not supported on compressed bitmaps.",
                                        "Bitmap is compressed.", "First bit invalid, not multiple of 8.",
                                        "Attempt to store past end of bitmap.", "Bitmap is not compressed.",
                                        "Bitmap is NULL."}));
    rope_destroy(rope);
    bitmap_destroy(bitmap);
}

// ---------------------------------------------------------------------------------------
// Chunked bitmaps

TEST(Bitmap2, ResizeKeepsBitsAndSearchesCrossChunks) {
    bitmap2_t *bitmap = bitmap2_create(100, 4);   // 32 bits a chunk, 4 chunks
    EXPECT_EQ(array_get_length(bitmap->chunks), 4u);
    uint64_t index = 0;
    bitmap2_find_first(bitmap, 1, &index);
    // Unlike the rope bitmap's search, which leaves the index alone, this one writes
    // BITMAP2_NOT_FOUND when there is no hit.
    EXPECT_EQ(index, BITMAP2_NOT_FOUND);
    bitmap2_find_first(bitmap, 0, &index);
    EXPECT_EQ(index, 0u);
    // One bit in each of the four chunks, so each search from one hit to the next has to cross
    // into another chunk.
    for (uint64_t bit : {5, 40, 70, 97}) bitmap2_set_bit(bitmap, bit);
    struct From {
        int value;
        uint64_t start;
        uint64_t found;
    };
    for (const From &f : {From{1, 0, 5}, From{1, 6, 40}, From{1, 41, 70}, From{1, 71, 97}, From{1, 98, BITMAP2_NOT_FOUND},
                          From{0, 5, 6}, From{0, 97, 98}}) {
        bitmap2_find_from(bitmap, f.value, f.start, &index);
        EXPECT_EQ(index, f.found) << f.value << " from " << f.start;
    }
    // Shrinking inside the last chunk keeps its bits; they come back when it grows again.
    bitmap2_resize(bitmap, 97);
    EXPECT_EQ(array_get_length(bitmap->chunks), 4u);
    bitmap2_find_from(bitmap, 1, 71, &index);
    EXPECT_EQ(index, BITMAP2_NOT_FOUND);   // bit 97 is past the end
    bitmap2_resize(bitmap, 200);
    EXPECT_EQ(array_get_length(bitmap->chunks), 7u);
    EXPECT_TRUE(bitmap2_test_bit(bitmap, 97));
    EXPECT_TRUE(bitmap2_test_bit(bitmap, 40));
    bitmap2_set_bit(bitmap, 199);
    bitmap2_clear_bit(bitmap, 40);
    bitmap2_find_from(bitmap, 1, 71, &index);
    EXPECT_EQ(index, 97u);
    // The search passes over two chunks without a set bit, 128 to 191, before it reaches bit 199
    // in the seventh.
    bitmap2_find_from(bitmap, 1, 98, &index);
    EXPECT_EQ(index, 199u);
    bitmap2_resize(bitmap, 33);
    EXPECT_EQ(array_get_length(bitmap->chunks), 2u);
    EXPECT_EQ(bitmap2_get_size(bitmap), 33u);
    EXPECT_TRUE(bitmap2_test_bit(bitmap, 5));
    // Two chunks are left for 33 bits. Each accounts for its header and eight bytes of data,
    // although chunks of four bytes were asked for.
    EXPECT_EQ(bitmap2_get_memory_size(bitmap),
              sizeof(bitmap2_t) + array_get_memory_size(bitmap->chunks) + 2 * (sizeof(trm_bitmap_t) + 8));

    RecordingHandler handler;
    // The limit is the size and not the chunk: bits 33 and 40 lie in the second chunk, which
    // reaches to bit 63, and are refused all the same.
    bitmap2_set_bit(bitmap, 33);
    bitmap2_clear_bit(bitmap, 40);
    bitmap2_test_bit(bitmap, 33);
    bitmap2_find_from(bitmap, 1, 33, &index);
    EXPECT_EQ(handler.messages(),
              (std::vector<std::string>{"Bit out of range. Attempt to set bit 33 of 33.",
                                        "Bit out of range. Attempt to clear bit 40 of 33.", "Bit out of range.",
                                        "Bit out of range. Start: 33 Length: 33."}));
    bitmap2_destroy(bitmap);
}

}  // namespace

namespace {

// Searches over long stretches without a hit (the chunks search several words at a time),
// for both values, against a plain model.
TEST(Bitmap2, SearchesMatchAModel) {
    std::mt19937 random(77);
    for (int value : {1, 0}) {
        const uint64_t bits = 20000;
        bitmap2_t *bitmap = bitmap2_create(bits, 512);   // 4096 bits a chunk
        // Starts filled with the opposite of the value searched for. For 0 the bitmap is set
        // throughout and the hits are cleared, so both searches face the same sparse pattern.
        std::vector<bool> model(bits, value == 0);
        if (value == 0) {
            for (uint64_t i = 0; i < bits; ++i) bitmap2_set_bit(bitmap, i);
        }
        // 4095 and 4096 are the last bit of the first chunk and the first bit of the second. 19999
        // is the last bit of the bitmap, so a search from any start below 20000 has a hit to find.
        for (uint64_t hit : {700, 4095, 4096, 4480, 13000, 19999}) {
            model[hit] = value != 0;
            if (value != 0) bitmap2_set_bit(bitmap, hit);
            else bitmap2_clear_bit(bitmap, hit);
        }
        for (int i = 0; i < 400; ++i) {
            const uint64_t start = random() % bits;
            uint64_t expected = BITMAP2_NOT_FOUND;
            // The plain scan includes the start itself, so a search that begins on a hit must
            // return it.
            for (uint64_t j = start; j < bits; ++j) {
                if (model[j] == (value != 0)) {
                    expected = j;
                    break;
                }
            }
            uint64_t found = 0;
            bitmap2_find_from(bitmap, value, start, &found);
            ASSERT_EQ(found, expected) << "value " << value << " from " << start;
        }
        bitmap2_destroy(bitmap);
    }
}

}  // namespace
