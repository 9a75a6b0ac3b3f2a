// The block-structured filters on their own and through the engine: RMAN pieces (confirmed by
// four agreeing blocks or a checksum) and MTF runs of descriptor blocks and stream headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/libfilter/zeda_filter_test_util.h"

namespace zeda_filter_test {
namespace {

// ---------------------------------------------------------------------------------------
// RMAN

struct RmanBlock {
    uint8_t first = 0x06;        // 6 for a data block
    uint8_t size_code = 0xA2;    // 8 KiB
    uint32_t size = 8192;
    uint16_t sequence = 0x1234;  // also in the block's last two bytes
    uint8_t flags = 0;
    uint32_t version = 0x10200;  // selects a header region of 114 bytes
    uint16_t pad = 40;           // padding behind the header region
    bool checksum = false;       // set flag 4 and make the XOR of the words 0
    // Handed to filler as its second argument. rman_piece overwrites it with 1, 2, 3 and so on, so
    // a caller's value counts only when rman_block is called directly.
    uint8_t fill = 1;
};

// Lays the fields over filler, so bytes not written below keep their filler value. The checksum
// must come last because it covers the whole block, tail included. Nothing ties size to size_code:
// a caller who wants a consistent block of another size sets both, as EdgeCases does with 2048 and
// 0x62.
Bytes rman_block(const RmanBlock &b) {
    Bytes h = filler(b.size, b.fill);
    h[0] = b.first;
    h[1] = b.size_code;
    h[2] = h[3] = 0;
    put_be16(h, 8, b.sequence);
    h[15] = static_cast<uint8_t>(b.flags | (b.checksum ? 4 : 0));
    // Version 0 is not stored as a zero. It leaves filler in bytes 92 to 102, so neither the
    // 0xFFFF marker nor a padding length is placed, which is what the "no region marker" case
    // relies on.
    if (b.version != 0) {
        put_be32(h, 92, b.version);
        put_be16(h, 96, 0xFFFF);
        put_be16(h, 101, b.pad);
    }
    // The tail: byte 1 repeats the block's first byte, the last two bytes its sequence.
    h[b.size - 4] = 0x77;
    h[b.size - 3] = b.first;
    put_be16(h, b.size - 2, b.sequence);
    // Word 16 is cleared, the XOR of all words is taken and then stored in that word, so the XOR
    // over the finished block is 0. Without the clearing, the old filler in bytes 16 and 17 would
    // be folded into the sum and remain in the final result.
    if (b.checksum) {
        uint16_t sum = 0;
        put_be16(h, 16, 0);
        for (uint32_t k = 0; k < b.size; k += 2) sum ^= zeda_filter::be16(h.data() + k);
        put_be16(h, 16, sum);
    }
    return h;
}

// Works on its own copy of b, so the caller's block is unchanged. The blocks differ only in their
// fill: they share sequence, size code and version, which lets them agree with each other.
Bytes rman_piece(int blocks, RmanBlock b = {}) {
    Bytes out;
    for (int i = 0; i < blocks; i++) {
        b.fill = static_cast<uint8_t>(i + 1);
        append(out, rman_block(b));
    }
    return out;
}

// A data block: its header region (114 bytes for version 0x10200), 40 bytes of padding behind
// it, and its tail as the next header.
Outcome rman_data(int64_t pos, uint32_t size = 8192) { return with_pad(found(114, pos + size - 4), pos + 114, 40); }

// process takes the bytes, their stream position, an offset into the bytes and the count available
// from that offset. The filter keeps state between calls, so these calls only work in this order:
// a block, its tail, the next block, its tail.
TEST(RmanFilter, FourAgreeingBlocksConfirmAPiece) {
    const Bytes piece = rman_piece(5);
    Direct filter(zeda_filter_rman8K_descriptor);
    // Four blocks must end strictly before the available bytes do.
    EXPECT_EQ(filter.process(piece, 0, 0, 4 * 8192), none());
    EXPECT_EQ(filter.process(piece, 0, 0, 4 * 8192 + 1), rman_data(0));
    // The tail is handled as a small header of its own: 4 bytes at 8188, with the next header
    // expected at 8192.
    EXPECT_EQ(filter.process(piece, 8192 - 4, 8192 - 4), found(4, 8192));   // the tail
    // Once confirmed, each block is believed on its own checks, even the last one.
    EXPECT_EQ(filter.process(piece, 8192, 8192, 8192), rman_data(8192));
    EXPECT_EQ(filter.process(piece, 2 * 8192 - 4, 2 * 8192 - 4), found(4, 2 * 8192));
}

TEST(RmanFilter, EdgeCases) {
    RmanBlock eight_k;
    RmanBlock out_of_range;
    // Only the code changes. The blocks are still 8192 bytes long and agree with each other, so
    // the refusal comes from the block word.
    out_of_range.size_code = 0x42;
    RmanBlock checked;
    checked.checksum = true;
    Bytes wrong_sum = rman_block(checked);
    // Changing a byte after the checksum was stored leaves the XOR at 0x0100 instead of 0, while
    // flag 4 still announces a checksum.
    wrong_sum[200] ^= 1;
    RmanBlock unknown_version;
    unknown_version.version = 0x10800;
    RmanBlock no_marker_found;
    no_marker_found.version = 0;
    RmanBlock long_pad;
    // This is 8075, so header region and padding would end at 114 + 8075 = 8189, one byte into the
    // tail that starts at 8188.
    long_pad.pad = 8192 - 114 - 3;
    RmanBlock flagged;
    flagged.flags = 16;
    RmanBlock other;
    other.first = 0x0B;
    RmanBlock other_size;
    other_size.size_code = 0x62;
    other_size.size = 2048;
    Bytes wrong_tail = rman_piece(5);
    wrong_tail[2 * 8192 - 2] ^= 1;   // the second block's sequence no longer repeats
    Bytes stray_tail = filler(9000);
    // A 6 in byte 1 is how rman_block marks a tail. The 9000 bytes hold a full 8 KiB, so the
    // verdict is a refusal; the same bytes cut to 8000 leave it open.
    stray_tail[1] = 0x06;

    // The block length in the result follows the block's own size code, not the descriptor: under
    // the 2 KiB variant, code 0xA2 puts the tail at 8188 and code 0x62 puts it at 2044.
    expect_cases(zeda_filter_rman2K_descriptor, {
        {"8 KiB word found by the 2 KiB variant", rman_piece(5, eight_k), rman_data(0)},
        {"2 KiB blocks", rman_piece(5, other_size), rman_data(0, 2048)},
    });
    expect_cases(zeda_filter_rman32K_descriptor, {
        {"8 KiB word found by the 32 KiB variant", rman_piece(5, eight_k), rman_data(0)},
    });
    // A region layout that cannot be used is no reason to refuse the block: 224 bytes are lifted
    // without padding, and the tail is still expected at 8188. A correct checksum confirms a block
    // by itself, whereas blocks without one need agreeing followers. A block of another kind is
    // stepped over as a whole, not refused.
    expect_cases(zeda_filter_rman8K_descriptor, {
        {"block word 06 42 out of range", rman_piece(5, out_of_range), none()},
        {"three blocks at the buffer's end", rman_piece(3), none()},
        {"lone block with a correct checksum", rman_block(checked), rman_data(0)},
        {"lone block with a wrong checksum", wrong_sum, none()},
        {"unknown format version", rman_piece(5, unknown_version), found(224, 8192 - 4)},
        {"no region marker", rman_piece(5, no_marker_found), found(224, 8192 - 4)},
        {"padding leaves no room", rman_piece(5, long_pad), found(224, 8192 - 4)},
        {"flag byte above 15", rman_piece(5, flagged), none()},
        {"another kind of block", rman_piece(5, other), skip(8192)},
        {"inconsistent second block", wrong_tail, none()},
        {"tail without a data block", stray_tail, none()},
        {"3 bytes", rman_piece(1), partial(), 0, 3},
        {"block not yet whole", rman_piece(1), partial(), 0, 8191},
        {"tail, block not yet whole", stray_tail, partial(), 0, 8000},
    });
}

TEST(RmanFilter, StrayTailInAPieceIsRejected) {
    const Bytes piece = rman_piece(5);
    Direct filter(zeda_filter_rman8K_descriptor);
    EXPECT_EQ(filter.process(piece), rman_data(0));
    EXPECT_EQ(filter.process(piece, 8192 - 4, 8192 - 4), found(4, 8192));
    // A second tail, not after a data block.
    EXPECT_EQ(filter.process(piece, 8192 - 4, 8192 - 4), none());
    // The rejection reset the piece: the next block must be confirmed again.
    EXPECT_EQ(filter.process(piece, 8192, 8192, 8192), none());
}

TEST(RmanFilter, PartialBlockKeepsThePieceState) {
    const Bytes piece = rman_piece(6);
    Direct filter(zeda_filter_rman8K_descriptor);
    EXPECT_EQ(filter.process(piece), rman_data(0));
    EXPECT_EQ(filter.process(piece, 8192 - 4, 8192 - 4), found(4, 8192));
    // 100 of 8192 bytes cannot settle the matter, so the answer is to wait for more and not a
    // refusal.
    EXPECT_EQ(filter.process(piece, 8192, 8192, 100), partial());
    EXPECT_EQ(filter.process(piece, 8192, 8192), rman_data(8192));
    EXPECT_EQ(filter.process(piece, 2 * 8192 - 4, 2 * 8192 - 4), found(4, 2 * 8192));
}

TEST(RmanFilter, EngineFollowsAPieceAcrossBuffers) {
    Library library;
    // The lead-in puts the first block at 3000, so block starts are not multiples of the block
    // size in the stream.
    Bytes stream = filler(3000, 9);
    append(stream, rman_piece(6));
    const uint8_t t = DUN_FILTER_TYPE_RMAN8K;
    std::vector<Location> expected;
    // Each block gives three regions: header, padding and tail. They touch: in block 0 the header
    // ends at 3114 where the padding begins, and the tail ends at 11192 where block 1 begins. The
    // list therefore goes through normalised before it is compared.
    for (int64_t k = 0; k < 6; k++) {
        const int64_t at = 3000 + k * 8192;
        expected.push_back(meta(at, 114, t));
        expected.push_back(meta(at + 114, 40, t));
        expected.push_back(meta(at + 8192 - 4, 4, t));
    }
    expected = normalised(expected);
    EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN), expected);
    EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_RMAN8K), expected);
    // Buffers that end inside a header region, inside a tail and just after one. (A cut inside
    // the first four blocks would leave too few blocks to confirm the piece.)
    for (size_t at : {3000u + 4 * 8192 + 50, 3000u + 5 * 8192 - 2, 3000u + 5 * 8192 + 1}) {
        // The cuts are 35818, 50 bytes into the fifth block; 43958, halfway through that block's
        // 4-byte tail; and 43961, one byte into the sixth block.
        EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN, {at}), expected) << "cut at " << at;
    }
}

// ---------------------------------------------------------------------------------------
// MTF

Bytes descriptor_block(const std::string &id, uint16_t first_event, uint8_t string_type = 1) {
    // The checksum ends at byte 51, so at least 52 bytes are needed even when first_event is
    // smaller. The field at 8 still gets the value as passed, which allows the case with 51.
    Bytes h = filler(std::max<size_t>(first_event, 52));
    put_text(h, 0, id);
    put_le32(h, 4, 0);
    put_le16(h, 8, first_event);
    h[48] = string_type;
    h[49] = 0;
    // Covers the 25 little-endian words in bytes 0 to 49, so it has to follow all the field
    // writes, string type included.
    uint16_t sum = 0;
    for (int k = 0; k < 25; k++) sum ^= zeda_filter::le16(h.data() + 2 * k);
    put_le16(h, 50, sum);
    return h;
}

// A stream header and its data.
Bytes stream_header(const std::string &id, uint64_t length, uint16_t attributes = 0, uint16_t format = 0,
                    size_t data = ~size_t{0}) {
    Bytes h(22, 0);
    put_text(h, 0, id);
    put_le16(h, 4, attributes);
    put_le16(h, 6, format);
    put_le64(h, 8, length);
    uint16_t sum = 0;
    for (int k = 0; k < 10; k++) sum ^= zeda_filter::le16(h.data() + 2 * k);
    put_le16(h, 20, sum);
    // data limits how many bytes are really appended, while the header still announces length. The
    // default appends everything; the 5 GB case appends 100 bytes.
    append(h, filler(std::min<size_t>(data, length), 5));
    return h;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) append(out, p);
    return out;
}

TEST(MtfFilter, RunTable) {
    Bytes wrong_sum = stream_header("STAN", 1000);
    // Changes the high byte of the stored checksum only, so a comparison of the low byte alone
    // would miss it.
    wrong_sum[21] ^= 0x01;
    Bytes wrong_descriptor = descriptor_block("FILE", 100);
    wrong_descriptor[30] ^= 0x40;
    // 22 header bytes plus 1000 of data: the next header and the file boundary both fall at 1022.
    const Outcome file_data = found(22, 1022, 1022);
    // A run gathers neighbouring headers into one result. CSUM with 4 bytes adds 22 + 4 = 26, and
    // FILE adds 100, hence the 126 bytes of meta-data behind the data at 1022. Headers ahead of
    // the data are counted in the first length: FILE of 100 plus a STAN header gives 122. A sparse
    // stream adds 8 bytes to its header, giving 30. Only FILE is refused with its first event at
    // 52; ESPB is accepted there.
    expect_cases(zeda_filter_mtf_descriptor, {
        {"STAN and its data", stream_header("STAN", 1000), file_data},
        {"STAN, then CSUM of 4 bytes", join({stream_header("STAN", 1000), stream_header("CSUM", 4), Bytes(8, 0)}), with_marker(found(22, 1048, 1022), DUN_FILTER_MARKER_META, 1022, 26)},
        {"STAN, CSUM and FILE up to the next STAN", join({stream_header("STAN", 1000), stream_header("CSUM", 4), descriptor_block("FILE", 100), stream_header("STAN", 10)}), with_marker(found(22, 1148, 1022), DUN_FILTER_MARKER_META, 1022, 126)},
        {"STAN whose data must not be cut", stream_header("STAN", 1000, 0, 2), found(22, 1022)},
        {"STAN with one wrong checksum byte", wrong_sum, none()},
        {"ESPB with its first event at 512", descriptor_block("ESPB", 512), with_pad(found(52, 512), 52, 460)},
        {"ESPB with its first event at 52", join({descriptor_block("ESPB", 52), Bytes(8, 0)}), found(52, 52)},
        {"ESPB behind file data ends the run", join({stream_header("STAN", 100), descriptor_block("ESPB", 512)}), found(22, 122, 122)},
        {"descriptors, then file data", join({descriptor_block("FILE", 100), stream_header("STAN", 500)}), found(122, 622, 622)},
        {"descriptor with a wrong checksum", wrong_descriptor, none()},
        {"descriptor of string type 3", descriptor_block("FILE", 100, 3), none()},
        {"descriptor with its first event at 52", descriptor_block("FILE", 52), none()},
        {"descriptor with its first event at 51", descriptor_block("FILE", 51), none()},
        {"padding stream", join({stream_header("CSUM", 4), stream_header("SPAD", 300)}), with_pad(found(48, 348), 48, 300)},
        {"sparse stream of 8 bytes", join({stream_header("SPAR", 8, 8), Bytes(8, 0)}), found(30, 30)},
        {"sparse stream with data", stream_header("SPAR", 100, 8), found(30, 122, 122)},
        {"zero bytes before a header", join({stream_header("CSUM", 4), Bytes(3, 0), stream_header("STAN", 40)}), found(51, 91, 91)},
        {"four zero bytes", join({stream_header("CSUM", 4), Bytes(12, 0)}), found(26, 26)},
        {"unknown identifier", join({stream_header("ABCD", 4)}), none()},
        {"attributes out of range", stream_header("STAN", 10, 0x10), none()},
        {"STAN flagged sparse with data", stream_header("STAN", 10, 8), none()},
        {"empty STAN flagged sparse", join({stream_header("STAN", 0, 8), Bytes(8, 0)}), found(22, 22)},
        {"empty stream not flagged", join({stream_header("CSUM", 0), Bytes(8, 0)}), none()},
        {"media format 4", stream_header("STAN", 10, 0, 4), none()},
        {"media format out of range", stream_header("STAN", 10, 0, 0x80), none()},
        {"other stream beyond 32 bits", join({stream_header("NACL", 0xFFFFFFFFull, 0, 0, 16)}), none()},
        {"6 bytes", stream_header("STAN", 10), partial(), 0, 6},
        {"header not yet whole", stream_header("STAN", 10), partial(), 0, 21},
        {"file of 5 GB", stream_header("STAN", 5000000000ull, 0, 0, 100), found(22, 5000000022ll, 5000000022ll)},
    });
}

TEST(MtfFilter, EngineFollowsFilesAcrossBuffers) {
    Library library;
    Bytes stream = filler(500, 7);
    std::vector<Location> expected;
    const uint8_t t = DUN_FILTER_TYPE_MTF;
    // This block occupies 500 to 620, and the expected list has no entry for it: the first one is
    // the STAN header at 620.
    append(stream, descriptor_block("FILE", 120));
    for (int k = 0; k < 4; k++) {
        const int64_t at = static_cast<int64_t>(stream.size());
        const uint64_t size = 3000 + 1111 * k;
        append(stream, stream_header("STAN", size));
        expected.push_back(meta(at, 22, t));
        const int64_t end = at + 22 + static_cast<int64_t>(size);
        expected.push_back(cut(end, t));
        append(stream, stream_header("CSUM", 4));
        append(stream, descriptor_block("FILE", 120));
        // 26 bytes of CSUM with its data and the 120-byte FILE block. The region ends where the
        // next STAN header starts, so the two touch before normalised is applied.
        expected.push_back(meta(end, 26 + 120, t));
    }
    expected = normalised(expected);
    const std::vector<Location> got = engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN);
    EXPECT_EQ(got, expected);
    // In the first round the STAN data runs from 642 to 3642, CSUM and FILE reach 3788, and the
    // next STAN header ends at 3810. The cuts fall inside the first FILE block (510, 520), in the
    // data (660, 3640), inside the second FILE block (3700) and inside the second STAN header
    // (3800).
    for (size_t at : {510u, 520u, 660u, 3640u, 3700u, 3800u}) {
        EXPECT_EQ(engine_locations(stream, DUN_FILTER_TYPE_UNKNOWN, {at}), expected) << "cut at " << at;
    }
}

}  // namespace
}  // namespace zeda_filter_test
