// Tests of the compression front end: block header bytes of both versions, the stored
// fallback, every error code, corrupt and truncated blocks, round trips of every algorithm on
// several kinds of data, names and compression sets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/lzjb.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

namespace {

using trelmoor_test::RecordingHandler;
using Bytes = std::vector<uint8_t>;

// Turns each pair of digits into one byte, so "fe01" gives 0xFE, 0x01. A last unpaired digit is
// dropped by the loop condition.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads a header field, most significant byte first: 00 00 00 64 gives 100. Each byte is widened
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// caller must make sure that four bytes are there.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The inverse of be32: the shifts run 24, 16, 8, 0, so the highest byte lands at the lowest
// offset.
void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Independent of the library's CRC engines: zlib for CRC-32, a bitwise CRC-32C here.
uint32_t crc32c_bitwise(const uint8_t *p, size_t n) {
    // The register starts at all ones and is inverted on return, the usual CRC-32C convention;
    // block_checksum depends on that final inversion.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // Handles one bit per round, lowest first, and folds in the bit-reversed polynomial
        // whenever the bit shifted out is 1.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return ~crc;
}

// Version 2 takes zlib's CRC-32. Any other version is treated as 3, where the second inversion
// cancels the one in crc32c_bitwise and leaves the raw register value.
uint32_t block_checksum(uint8_t version, const uint8_t *p, size_t n) {
    return version == 2 ? static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))) : ~crc32c_bitwise(p, n);
}

// Rewrites a tampered block's checksums so that it passes the checks before the one a test
// aims at: the body checksum when present (over `body` bytes), then the header checksum.
void reseal(Bytes &block, bool body_too) {
    // The version picks the checksum function, so a test that changes byte 4 must do so before
    // calling this.
    const uint8_t version = block[4];
    // Bit 2 of the flags byte says that the block carries a body checksum. Without it the field at
    // offset 9 is left as the test set it.
    if (body_too && (block[3] & 2)) {
        // The body length comes from the header field, not from the vector. The field must already
        // match the real body, or this reads past the end of the block.
        put_be32(block, 9, block_checksum(version, block.data() + 32, be32(block, 5)));
    }
    // This has to come last: the header checksum covers bytes 0 to 27, which include the body
    // checksum at 9 to 12 written just above.
    put_be32(block, 28, block_checksum(version, block.data(), 28));
}

// A block that claims a checksum of its data as well, resealed.
Bytes claiming_data_checksum(Bytes block) {
    // Bit 1 of the flags claims a data checksum, but the field at offset 17 keeps its old value.
    // Only the header is resealed, so the claim itself gets past the header check.
    block[3] |= 1;
    reseal(block, false);
    return block;
}

// The result of a call as plain values, so tests can compare it after the library's error object
// is gone.
struct Outcome {
    int32_t code = 0;   // 0: success
    std::vector<std::string> entries;
};

// Takes ownership of the error: code and entries are copied out first, then it is destroyed, so
// the caller must not touch it again. Null means success and gives code 0 with no entries.
Outcome outcome_of(errstack_t *error) {
    Outcome o;
    if (error != nullptr) {
        o.code = es_get_code(error);
        for (uint64_t i = 0; i < es_get_count(error); i++) o.entries.push_back(es_get_entry(error, i));
        es_destroy(error);
    }
    return o;
}

Bytes encode(uint32_t algorithm, uint32_t version, const Bytes &data) {
    // Data plus the 32-byte header is the size of the stored form, so there is room for the
    // fallback whatever the algorithm achieves.
    Bytes block(data.size() + 32);
    uint64_t length = 0;
    const uint8_t none = 0;
    // An empty vector may hand out a null pointer, and the encoder treats a null source as misuse,
    // so empty data borrows the address of a real byte.
    const void *source = data.empty() ? &none : data.data();
    errstack_t *error = compress_encode(algorithm, version, source, data.size(), block.data(), block.size(), &length);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a block. After an error the length, unless written, is 0 and the block comes back
    // empty.
    EXPECT_EQ(error, nullptr) << (error ? es_text(error, ES_LAYOUT_ONE_LINE) : "");
    if (error) es_destroy(error);
    block.resize(length);
    return block;
}

// Decodes into exactly `room` bytes, so tests can pick a destination that is too small. On failure
// the output is left empty and a test cannot compare half-decoded bytes by mistake.
Outcome decode(const Bytes &block, Bytes *out, uint64_t room) {
    // The 0xEE fill makes bytes the decoder did not write stand out from zeros, which many of the
    // samples consist of.
    out->assign(room, 0xEE);
    out->reserve(1);   // a real address even for no room
    uint64_t length = 0;
    Outcome o = outcome_of(compress_decode(block.data(), block.size(), out->data(), room, &length));
    out->resize(o.code == 0 ? length : 0);
    return o;
}

// ---------------------------------------------------------------------------------------
// Header bytes

TEST(CompressBlock, HeaderBytesOfBothVersionsArePinned) {
    // 100 zero bytes with RLC: the body is one run token, and the block carries both the body
    // and the uncompressed-data checksums. Version 2 uses CRC-32, version 3 the complement of
    // CRC-32C.
    const Bytes zeros(100, 0);
    // Compared with literal bytes instead of block_checksum, so an error shared by that helper and
    // the library would still show.
    EXPECT_EQ(encode(COMPRESS_RLC, 2, zeros),
              from_hex("fe01000302000000030b0648be000000649988c6ca00000000000000f12ca539ff0064"));
    EXPECT_EQ(encode(COMPRESS_RLC, 3, zeros),
              from_hex("fe0100030300000003a8c2735000000064f834600900000000000000f5157fbdff0064"));

    // LZJB of the same zeros: one literal, one match of 66 at offset 1, then literals to the
    // end; only the body checksum.
    for (uint8_t version : {2, 3}) {
        const Bytes block = encode(COMPRESS_LZ_JB, version, zeros);
        Bytes body = from_hex("0200fc01");
        // 41 bytes follow from the item count. The literal and the match cover 1 + 66 = 67 bytes
        // and leave 33 literals. Each control byte serves eight items, so 35 items need 5 control
        // bytes: 5 + 1 + 2 + 33 = 41. The control bytes after the first mark literals only, so
        // they are zero like the data.
        body.resize(41, 0);
        ASSERT_EQ(block.size(), 32 + body.size());
        EXPECT_EQ(Bytes(block.begin() + 32, block.end()), body);
        EXPECT_EQ(block[0], 0xFE);
        EXPECT_EQ(block[1], 7);
        EXPECT_EQ(block[2], 0);
        EXPECT_EQ(block[3], 2);   // body checksum only
        EXPECT_EQ(block[4], version);
        // The length field counts the body alone, without the 32 header bytes.
        EXPECT_EQ(be32(block, 5), body.size());
        EXPECT_EQ(be32(block, 9), block_checksum(version, body.data(), body.size()));
        EXPECT_EQ(be32(block, 13), 100u);
        // With the data checksum flag clear, its field is zero rather than left undefined.
        EXPECT_EQ(be32(block, 17), 0u);
        EXPECT_EQ(Bytes(block.begin() + 21, block.begin() + 28), Bytes(7, 0));
        EXPECT_EQ(be32(block, 28), block_checksum(version, block.data(), 28));
    }
}

TEST(CompressBlock, ExchangingTheVersionBreaksTheHeaderCheck) {
    for (uint8_t version : {2, 3}) {
        Bytes block = encode(COMPRESS_LZ_JB, version, Bytes(100, 0));
        // Subtracting from 5 swaps the two versions: 2 becomes 3 and 3 becomes 2. Both are valid,
        // so the version test passes and it is the header checksum, computed differently for each,
        // that refuses the block.
        block[4] = static_cast<uint8_t>(5 - version);
        Bytes out;
        const Outcome o = decode(block, &out, 100);
        EXPECT_EQ(o.code, COMPRESS_ERROR_CORRUPT);
        EXPECT_EQ(o.entries, std::vector<std::string>{"Header CRC check failed."});
    }
}

// ---------------------------------------------------------------------------------------
// Encoding

TEST(CompressEncode, IncompressibleDataIsStoredBehindTheHeader) {
    // Forty random bytes give an algorithm nothing to save, so the expected block is 32 + 40 = 72
    // bytes with the data unchanged behind the header.
    const Bytes data = kestran::test::sample_random(40, 9);
    // 12 and 200 name no algorithm, yet they are stored without an error, unlike the three values
    // in UnusableAlgorithmIsFatalAndStores.
    for (uint32_t algorithm : std::vector<uint32_t>{COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP,
                                                    COMPRESS_LZ_JB, COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB,
                                                    COMPRESS_NONE, 12, 200}) {
        SCOPED_TRACE(algorithm);
        const Bytes block = encode(algorithm, 2, data);
        ASSERT_EQ(block.size(), 72u);
        EXPECT_EQ(block[1], 0);
        EXPECT_EQ(block[2], 0);
        // Flags of 0 mean that a stored block has neither checksum, which is why the field at
        // offset 9 is 0 as well.
        EXPECT_EQ(block[3], 0);
        EXPECT_EQ(be32(block, 5), 40u);
        EXPECT_EQ(be32(block, 9), 0u);
        EXPECT_EQ(be32(block, 13), 40u);
        EXPECT_EQ(Bytes(block.begin() + 32, block.end()), data);
    }
    // Null writes its block whatever it saves.
    const Bytes null_block = encode(COMPRESS_NULL, 2, data);
    ASSERT_EQ(null_block.size(), 72u);
    EXPECT_EQ(null_block[1], COMPRESS_NULL);
    // A Null block differs from a stored one although both hold the data as it is: it keeps its
    // algorithm number and carries a body checksum.
    EXPECT_EQ(null_block[3], 2);
}

// Here a fatal message and a good result go together: the message is reported, and the call still
// succeeds with a stored block of 100 + 32 bytes, although 100 zeros would compress well.
TEST(CompressEncode, UnusableAlgorithmIsFatalAndStores) {
    const Bytes data(100, 0);
    for (uint32_t algorithm : {COMPRESS_LZ, COMPRESS_PLAYBACK_LZ, COMPRESS_UNKNOWN}) {
        // Declared inside the loop so that each algorithm starts with an empty message list and
        // the count of one holds for every round.
        RecordingHandler recorder;
        const Bytes block = encode(algorithm, 2, data);
        ASSERT_EQ(RecordingHandler::messages().size(), 1u);
        EXPECT_EQ(RecordingHandler::messages()[0],
                  std::string("Unsupported compression function \"") + compress_type_description(algorithm) + "\".");
        EXPECT_EQ(block.size(), 132u);
        EXPECT_EQ(block[1], 0);
    }
}

// The recording handler lets the test run on after a fatal message, so it can check that the call
// also returns an error and does not report success.
TEST(CompressEncode, MisuseIsFatal) {
    Bytes data(10), block(64);
    uint64_t length = 0;
    struct Case {
        uint32_t version;
        const void *source;
        void *destination;
        const char *message;
    };
    // In the last case the source covers bytes 8 to 17 of the block while the destination is its
    // first 40 bytes, so the two ranges overlap.
    for (const Case &c : {Case{4, data.data(), block.data(), "Invalid compress header version specified."},
                          Case{2, nullptr, block.data(), "Buffer is NULL."},
                          Case{3, data.data(), nullptr, "Buffer is NULL."},
                          Case{2, block.data() + 8, block.data(), "Compress and decompress buffers overlap."}}) {
        RecordingHandler recorder;
        errstack_t *error = compress_encode(COMPRESS_LZ_JB, c.version, c.source, 10, c.destination, 40, &length);
        EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{c.message});
        EXPECT_NE(error, nullptr);
        if (error) es_destroy(error);
    }
}

TEST(CompressEncode, SmallDestinationsAreCodeThree) {
    const Bytes data = kestran::test::sample_random(40, 4);
    Bytes block(80);
    // Starts at a value other than 0, so that the check below shows the failed call resetting the
    // length.
    uint64_t length = 99;
    // 31 is one byte short of a header. The message sets the data size, 40, against the room, not
    // the 72 bytes a stored block would take.
    Outcome o = outcome_of(compress_encode(COMPRESS_LZ_JB, 2, data.data(), 40, block.data(), 31, &length));
    EXPECT_EQ(o.code, COMPRESS_ERROR_SPACE);
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #3B0F3DB3.",
                                                   "Destination buffer is too small: 40 vs 31."}));
    EXPECT_EQ(length, 0u);

    // Room for a header but not for the data stored.
    o = outcome_of(compress_encode(COMPRESS_LZ_JB, 2, data.data(), 40, block.data(), 50, &length));
    EXPECT_EQ(o.code, COMPRESS_ERROR_SPACE);
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #DB3A5350.",
                                                   "Destination buffer size 50 is insufficient for compressed output size 72."}));

    // Compressible data still compresses into a destination below data + 32.
    const Bytes zeros(1000, 0);
    // 1000 zeros would need 1032 bytes if stored. The encoder therefore must not refuse 120 bytes
    // at the outset, but only once the compressed form turns out not to fit.
    block.resize(120);
    o = outcome_of(compress_encode(COMPRESS_LZ_JB, 2, zeros.data(), zeros.size(), block.data(), 120, &length));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(block[1], COMPRESS_LZ_JB);
    EXPECT_LT(length, 120u);
}

// A prefix coded apart from the data: the very block compress_encode makes of both joined, of
// either version, compressed or stored; the same errors for small destinations; other
// algorithms and longer prefixes are refused before anything is written.
TEST(CompressEncode, APrefixCodedApartMakesTheBlockOfBothJoined) {
    const uint8_t word[4] = {0xE8, 0x03, 0x00, 0x00};
    // The image data is large enough to compress, while the 40 random bytes and the single byte
    // end up stored, so both kinds of block are compared.
    for (const Bytes &data : {kestran::test::SampleImage(5000, 1, 5).bytes(0, 5000), kestran::test::sample_random(40, 6),
                              Bytes(1, 0)}) {
        Bytes whole(word, word + 4);
        whole.insert(whole.end(), data.begin(), data.end());
        for (uint32_t version : {2u, 3u}) {
            SCOPED_TRACE(std::to_string(data.size()) + " bytes, version " + std::to_string(version));
            // The room is counted over prefix and data together, because the stored fallback has
            // to hold both behind the header.
            Bytes block(whole.size() + 32);
            uint64_t length = 0;
            ASSERT_EQ(outcome_of(compress_encode_after(COMPRESS_LZ_JB, version, word, 4, data.data(), data.size(),
                                                      block.data(), block.size(), &length))
                          .code,
                      0);
            block.resize(length);
            // Of the three inputs only the 5000-byte image is longer than 100 bytes, so the size
            // tells which of them must have been compressed.
            EXPECT_EQ(block[1], data.size() > 100 ? COMPRESS_LZ_JB : COMPRESS_NONE);
            EXPECT_EQ(block, encode(COMPRESS_LZ_JB, version, whole));
        }
    }
    const Bytes data = kestran::test::sample_random(40, 4);
    Bytes block(80, 0xEE);
    uint64_t length = 99;
    Outcome o = outcome_of(compress_encode_after(COMPRESS_LZ_JB, 2, word, 4, data.data(), 40, block.data(), 31, &length));
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #3B0F3DB3.",
                                                   "Destination buffer is too small: 44 vs 31."}));
    // The prefix counts in both limits: 4 + 40 = 44 bytes of input, and 76 with the header, so 75
    // is one byte short.
    o = outcome_of(compress_encode_after(COMPRESS_LZ_JB, 2, word, 4, data.data(), 40, block.data(), 75, &length));
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #DB3A5350.",
                                                   "Destination buffer size 75 is insufficient for compressed output size 76."}));
    // The last case claims more prefix bytes than `word` holds, so it also needs the refusal to
    // come before the prefix is read.
    for (const auto &[algorithm, prefix] : {std::pair<uint32_t, uint64_t>{COMPRESS_GZIP, 4}, {COMPRESS_PLAYBACK_LZ_JB, 4},
                                            {COMPRESS_LZ_JB, LZJB_PREFIX_MAX + 1}}) {
        block.assign(80, 0xEE);
        o = outcome_of(compress_encode_after(algorithm, 2, word, prefix, data.data(), 40, block.data(), 80, &length));
        EXPECT_EQ(o.code, COMPRESS_ERROR_ALGORITHM) << algorithm;
        // Every byte still has its fill value, so not even a header was begun before the refusal.
        EXPECT_EQ(block, Bytes(80, 0xEE));
    }
}

// Nothing can be saved on empty data, so the block names algorithm 0 and ends with its header.
// Decoding it needs no room at all and counts as success.
TEST(CompressEncode, EmptyDataIsABareHeaderThatDecodes) {
    const Bytes block = encode(COMPRESS_LZ_JB, 3, Bytes{});
    ASSERT_EQ(block.size(), 32u);
    EXPECT_EQ(block[1], 0);
    Bytes out;
    EXPECT_EQ(decode(block, &out, 0).code, 0);
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------------------
// Decoding

struct CorruptCase {
    // One way to damage the block from rlc_block, with the result expected from decoding it. The
    // text also becomes the test's name.
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must work
    // from the block alone.
    void (*tamper)(Bytes &block);
    // In the table 1 means that the block itself is damaged, 2 that the body's checksum held but
    // the decoded data did not come out right, and 4 that the header is not recognized.
    int32_t code;
    std::vector<std::string> entries;
};

Bytes rlc_block() {
    // Text with runs: RLC compresses it, and its block carries both checksums.
    Bytes data;
    // Fifty rounds of ten equal letters and a dot make 550 bytes. In the body each round is a
    // three-byte run token followed by a one-byte literal, and the offsets used by the tampering
    // cases rely on this layout.
    for (int i = 0; i < 50; i++) {
        data.insert(data.end(), 10, static_cast<uint8_t>('a' + i % 26));
        data.push_back('.');
    }
    return encode(COMPRESS_RLC, 2, data);
}

class CompressDecodeCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CompressDecodeCorrupt, FailsWithItsCode) {
    const CorruptCase &c = GetParam();
    Bytes block = rlc_block();
    // The cases edit the fields and body of a compressed RLC block. Had the data been stored
    // instead, they would fail for reasons other than the ones named.
    ASSERT_EQ(block[1], COMPRESS_RLC);
    c.tamper(block);
    Bytes out;
    // 4096 is well above the 550 bytes of data, so a lack of room cannot be the cause of a
    // failure.
    const Outcome o = decode(block, &out, 4096);
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.entries, c.entries) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompressDecodeCorrupt,
    ::testing::Values(
        CorruptCase{"body bit flipped", [](Bytes &b) { b[40] ^= 0x04; }, 1, {"Compressed body CRC check failed."}},
        CorruptCase{"header bit flipped", [](Bytes &b) { b[15] ^= 0x01; }, 1, {"Header CRC check failed."}},
        CorruptCase{"no magic", [](Bytes &b) { b[0] = 0xFD; }, 4, {"Header is corrupt or of an unrecognized version."}},
        CorruptCase{"version 4", [](Bytes &b) { b[4] = 4; }, 4, {"Header is corrupt or of an unrecognized version."}},
        CorruptCase{"body longer than the block",
                    [](Bytes &b) {
                        // The body checksum is not recomputed here: reseal would read the one byte
                        // beyond the block that the new length claims.
                        put_be32(b, 5, be32(b, 5) + 1);
                        reseal(b, false);
                    },
                    1, {"Header data corrupt."}},
        CorruptCase{"uncompressed shorter than the body",
                    [](Bytes &b) {
                        // A block is stored when compression does not help, so a body longer than
                        // its data cannot be valid, even under a correct header checksum.
                        put_be32(b, 13, be32(b, 5) - 1);
                        reseal(b, false);
                    },
                    1, {"Header data corrupt."}},
        // The body checksum matches a body the decoder cannot read: the decoder is at fault.
        CorruptCase{"truncated run token, body vouched for",
                    [](Bytes &b) {
                        // The last two bytes are the final dot and the end of the run token before
                        // it. The length field is lowered by the same two and the body resealed,
                        // so the length and checksum tests pass and the decoder meets half a
                        // token.
                        b.resize(b.size() - 2);
                        put_be32(b, 5, be32(b, 5) - 2);
                        reseal(b, true);
                    },
                    2, {"Decompression failed."}},
        // Every byte is a valid item, but the data comes out one byte short.
        CorruptCase{"short output, body vouched for",
                    [](Bytes &b) {
                        // Dropping only the final dot leaves whole tokens that decode to 549
                        // bytes, which is found by comparing with the 550 in the header.
                        b.resize(b.size() - 1);
                        put_be32(b, 5, be32(b, 5) - 1);
                        reseal(b, true);
                    },
                    2, {"Decompression failed."}},
        CorruptCase{"truncated run token, no body checksum",
                    [](Bytes &b) {
                        // The same cut as above, but nothing vouches for the body any more. The
                        // failure is then put down to the block, code 1, rather than to the
                        // decoder, code 2.
                        b.resize(b.size() - 2);
                        put_be32(b, 5, be32(b, 5) - 2);
                        b[3] &= static_cast<uint8_t>(~2);
                        put_be32(b, 9, 0);
                        reseal(b, false);
                    },
                    1, {"Decompression failed."}},
        CorruptCase{"uncompressed checksum wrong",
                    [](Bytes &b) {
                        // The body is untouched and decodes in full; only the comparison with the
                        // data checksum at the end fails.
                        put_be32(b, 17, be32(b, 17) ^ 1);
                        reseal(b, false);
                    },
                    2, {"Uncompressed body CRC check failed."}},
        CorruptCase{"a literal changed in a vouched body",
                    [](Bytes &b) {
                        // The dot becomes another literal, so the tokens stay valid and the length
                        // stays 550. The data checksum is the check left to notice it.
                        b[35] ^= 0x01;   // the '.' after the first run
                        reseal(b, true);
                    },
                    2, {"Uncompressed body CRC check failed."}},
        CorruptCase{"stored body shorter than its data",
                    [](Bytes &b) {
                        // Relabels the compressed body as stored. Stored data must be as long as
                        // its body, and this body is shorter than 550. Flags and both checksum
                        // fields are cleared so that the lengths are what fails.
                        b[1] = 0;
                        b[3] = 0;
                        put_be32(b, 9, 0);
                        put_be32(b, 17, 0);
                        reseal(b, false);
                    },
                    1, {"Header data corrupt."}}),
    [](const auto &info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "version 4"
        // becomes "version_4". Two descriptions that differ only in punctuation would collide.
        std::string name = info.param.what;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have.
        for (char &ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(CompressDecode, AlgorithmsWithoutADecoderAreCodeFive) {
    const struct {
        uint8_t algorithm;
        const char *text;
    } cases[] = {{12, "Unknown compression algorithm (12)."},
                 {11, "Unknown compression algorithm (11)."},
                 {COMPRESS_LZ, "Cannot decompress LZ Compression Algorithm compressed blocks."},
                 {COMPRESS_PLAYBACK_LZ, "Cannot decompress Playback LZ compressed blocks."}};
    for (const auto &c : cases) {
        Bytes block = rlc_block();
        block[1] = c.algorithm;
        // Resealing gets the changed algorithm past the header checksum, so the refusal comes from
        // the choice of decoder.
        reseal(block, false);
        Bytes out;
        const Outcome o = decode(block, &out, 4096);
        EXPECT_EQ(o.code, COMPRESS_ERROR_ALGORITHM);
        EXPECT_EQ(o.entries, std::vector<std::string>{c.text});
    }
}

// 99 is one byte short for 100 bytes of data. Compressed and stored blocks are refused at
// different places, as their reference numbers show.
TEST(CompressDecode, SmallDestinationsAreCodeThree) {
    Bytes out;
    const Bytes compressed = encode(COMPRESS_LZ_JB, 2, Bytes(100, 0));
    Outcome o = decode(compressed, &out, 99);
    EXPECT_EQ(o.code, COMPRESS_ERROR_SPACE);
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #1624F11B.", "Destination buffer is too small."}));
    const Bytes stored = encode(COMPRESS_NONE, 2, Bytes(100, 0));
    o = decode(stored, &out, 99);
    EXPECT_EQ(o.code, COMPRESS_ERROR_SPACE);
    EXPECT_EQ(o.entries, (std::vector<std::string>{"Internal reference #6741931E.", "Destination buffer is too small."}));
}

// Decoding without the first bytes: an LZJB block gives the bytes after them into a room of
// exactly their length; a body that fails its checksum, a room one short, and blocks of other
// algorithms (or LZJB with a checksum of the data) are refused with the codes below, with
// nothing written.
TEST(CompressDecode, PastTheFirstBytesLzjbAloneIntoItsExactRoom) {
    const Bytes data = kestran::test::sample_text(5000, 7);
    const Bytes lzjb = encode(COMPRESS_LZ_JB, 3, data);
    Bytes damaged = lzjb;
    // The last byte belongs to the body, so the header stays valid and the failure must come from
    // the body checksum.
    damaged.back() ^= 1;
    const Bytes checked = claiming_data_checksum(lzjb);   // the whole decoder's to check
    const struct {
        const char *name;
        Bytes block;
        // How many bytes to take off the exact room; 1 makes the destination too small.
        uint64_t room_short;
        int32_t code;
    } cases[] = {{"lzjb", lzjb, 0, 0},
                 {"lzjb, room one short", lzjb, 1, COMPRESS_ERROR_SPACE},
                 {"lzjb, body damaged", damaged, 0, COMPRESS_ERROR_CORRUPT},
                 {"lzjb with a data checksum", checked, 0, COMPRESS_ERROR_ALGORITHM},
                 {"rlc", encode(COMPRESS_RLC, 2, data), 0, COMPRESS_ERROR_ALGORITHM},
                 {"stored", encode(COMPRESS_NONE, 2, data), 0, COMPRESS_ERROR_ALGORITHM}};
    for (const auto &c : cases) {
        for (const uint64_t skip : {uint64_t{0}, uint64_t{4}}) {
            // Exact room means the data without the skipped bytes: 5000 for a skip of 0 and 4996
            // for a skip of 4.
            const uint64_t room = data.size() - skip - c.room_short;
            Bytes out(room, 0xEE);
            // Starts away from 0 so that a refused call is seen to reset it.
            uint64_t length = 7;
            const Outcome o =
                outcome_of(compress_decode_past(c.block.data(), c.block.size(), skip, out.data(), room, &length));
            EXPECT_EQ(o.code, c.code) << c.name << " skip " << skip;
            if (c.code == 0) {
                EXPECT_EQ(length, data.size() - skip) << c.name;
                EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<long>(skip))) << c.name;
            } else {
                EXPECT_EQ(length, 0u) << c.name;
                EXPECT_EQ(out, Bytes(room, 0xEE)) << c.name;
            }
        }
    }
}

// A store element: a length word, then the data; compressed as a whole, as the store keeps it.
Bytes element_block(const Bytes &data, uint32_t version) {
    // The word is filler and does not hold the data's length. The re-cut gets the length as an
    // argument, so the content of these four bytes does not matter to the tests.
    Bytes element(4, 0x5A);
    element.insert(element.end(), data.begin(), data.end());
    return encode(COMPRESS_LZ_JB, version, element);
}

// A stored block re-cut past its length word goes out without it: a version-2 block that
// decodes to the data after the word, smaller than their stored form, whose body checksum
// (carried over from the stored block's, never computed from the new body) holds. What fails
// the stored block's check fails here with the check's code, whatever byte was damaged;
// another version or algorithm, and a destination too small, are refused with their codes,
// nothing written past the destination.
TEST(CompressRecut, AStoredBlockPastItsLengthWordDecodesToTheData) {
    const Bytes data = kestran::test::SampleImage(16384, 1, 5).bytes(0, 16384);
    const Bytes stored = element_block(data, 2);
    Bytes body_damaged = stored, head_damaged = stored, tail_damaged = stored;
    // Three single-bit changes at different depths: near the start, where the cut is made, in the
    // middle, and just before the end. A check that covered only part of the old body would miss
    // one of them.
    body_damaged[stored.size() / 2] ^= 0x08;
    head_damaged[40] ^= 0x01;
    tail_damaged[stored.size() - 3] ^= 0x80;
    const struct {
        const char *name;
        Bytes block;
        uint64_t expected;   // the length the store's record gives the element
        int32_t code;
    } cases[] = {
        {"lzjb version 2", stored, data.size() + 4, 0},
        {"middle of the body damaged", body_damaged, data.size() + 4, COMPRESS_ERROR_CORRUPT},
        {"head of the body damaged", head_damaged, data.size() + 4, COMPRESS_ERROR_CORRUPT},
        {"tail of the body damaged", tail_damaged, data.size() + 4, COMPRESS_ERROR_CORRUPT},
        {"another length recorded", stored, data.size() + 3, COMPRESS_ERROR_CORRUPT},
        {"lzjb version 3", element_block(data, 3), data.size() + 4, COMPRESS_ERROR_ALGORITHM},
        {"lzjb with a data checksum", claiming_data_checksum(stored), data.size() + 4, COMPRESS_ERROR_ALGORITHM},
        {"rlc", encode(COMPRESS_RLC, 2, Bytes(data.size() + 4, 7)), data.size() + 4, COMPRESS_ERROR_ALGORITHM},
    };
    for (const auto &c : cases) {
        Bytes out(data.size(), 0xEE);
        // Both results start at values that a refusal must change, the length to 0 and the flag to
        // false.
        uint64_t length = 7;
        bool whole = true;
        // The 4 is the length word to leave out. The room is only the size of the data, less than
        // the stored form of data plus 32 would need.
        const Outcome o = outcome_of(compress_recut_past(c.block.data(), c.block.size(), c.expected, 4, out.data(),
                                                         out.size(), &length, &whole));
        ASSERT_EQ(o.code, c.code) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(length, 0u) << c.name;
            EXPECT_FALSE(whole) << c.name;
            continue;
        }
        out.resize(length);
        EXPECT_EQ(out[4], 2) << "version 2";
        EXPECT_LT(length, data.size()) << c.name << ": smaller than the data it holds";
        EXPECT_TRUE(whole) << c.name;
        Bytes decoded;
        ASSERT_EQ(decode(out, &decoded, data.size()).code, 0) << c.name;
        EXPECT_TRUE(decoded == data) << c.name;
        // Every destination shorter than the new block is refused, and nothing is written
        // past it.
        for (uint64_t room = 0; room < length; room += 1 + room / 4) {
            // Sixteen guard bytes follow the room the call is told about; they must keep their
            // fill after the refusal.
            Bytes tight(room + 16, 0xEE);
            uint64_t got = 7;
            const Outcome small = outcome_of(
                compress_recut_past(c.block.data(), c.block.size(), c.expected, 4, tight.data(), room, &got, &whole));
            EXPECT_EQ(small.code, COMPRESS_ERROR_SPACE) << c.name << " room " << room;
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(Bytes(tight.begin() + static_cast<long>(room), tight.end()), Bytes(16, 0xEE)) << room;
        }
    }
}

// Blocks re-cut past their length words join into one block: a header made from theirs, then
// their bodies one after another, decodes to their data one after another. Blocks not made so
// (another version, another algorithm, a stored one) are refused.
TEST(CompressRecut, ReCutBlocksJoinIntoOne) {
    std::vector<Bytes> blocks;
    Bytes expected;
    for (uint64_t seed : {1, 2, 3, 4}) {
        // The four seeds give 8000, 11000, 14000 and 17000 bytes, so the parts differ in length
        // and the joined data comes to 50000.
        const Bytes data = kestran::test::SampleImage(5000 + 3000 * seed, 1, seed).bytes(0, 5000 + 3000 * seed);
        const Bytes stored = element_block(data, 2);
        Bytes block(data.size());
        uint64_t length = 0;
        bool whole = false;
        ASSERT_EQ(outcome_of(compress_recut_past(stored.data(), stored.size(), data.size() + 4, 4, block.data(),
                                                 block.size(), &length, &whole))
                      .code,
                  0);
        ASSERT_TRUE(whole);
        block.resize(length);
        blocks.push_back(block);
        expected.insert(expected.end(), data.begin(), data.end());
    }
    std::vector<const void *> starts;
    std::vector<uint64_t> lengths;
    for (const Bytes &b : blocks) {
        // These point into the blocks' own buffers, so the blocks must not be resized or added to
        // while the list is in use. Flipping a bit in place, as done further down, is fine.
        starts.push_back(b.data());
        lengths.push_back(b.size());
    }
    // Room for the new header alone. The bodies are appended from offset 32 of each part, which
    // leaves the parts' own headers out.
    Bytes joined(32);
    ASSERT_EQ(outcome_of(compress_join_header(starts.data(), lengths.data(), starts.size(), joined.data())).code, 0);
    for (const Bytes &b : blocks) joined.insert(joined.end(), b.begin() + 32, b.end());
    Bytes decoded;
    ASSERT_EQ(decode(joined, &decoded, expected.size()).code, 0);
    EXPECT_TRUE(decoded == expected);
    // The joined checksum is the parts' own: a part whose body no longer holds to its checksum
    // makes a joined block that fails, never one that carries the damage as sound.
    blocks[2][40] ^= 0x10;
    Bytes damaged(32);
    // The join succeeds although one body has just been damaged: it works from the parts' recorded
    // checksums and leaves it to the decoder to compare them with the bytes.
    ASSERT_EQ(outcome_of(compress_join_header(starts.data(), lengths.data(), starts.size(), damaged.data())).code, 0);
    for (const Bytes &b : blocks) damaged.insert(damaged.end(), b.begin() + 32, b.end());
    const Outcome failed = decode(damaged, &decoded, expected.size());
    EXPECT_EQ(failed.code, COMPRESS_ERROR_CORRUPT);
    EXPECT_EQ(failed.entries, std::vector<std::string>{"Compressed body CRC check failed."});
    blocks[2][40] ^= 0x10;

    const Bytes data = kestran::test::sample_text(6000, 9);
    for (const Bytes &other : {encode(COMPRESS_LZ_JB, 3, data), encode(COMPRESS_RLC, 2, data),
                               encode(COMPRESS_NONE, 2, kestran::test::sample_random(500, 1))}) {
        // The first block of each pair is a valid re-cut one, so the refusal is due to the second.
        const void *pair[] = {blocks[0].data(), other.data()};
        const uint64_t sizes[] = {blocks[0].size(), other.size()};
        Bytes header(32, 0xEE);
        EXPECT_EQ(outcome_of(compress_join_header(pair, sizes, 2, header.data())).code, COMPRESS_ERROR_ALGORITHM);
    }
}

// A stored header in front of any data makes a stored block of it.
TEST(CompressRecut, AStoredHeaderMakesAStoredBlock) {
    const Bytes data = kestran::test::sample_random(3000, 4);
    Bytes block(32);
    // The data's length is enough to write this header, because a stored block has no checksum of
    // its contents. The caller supplies 32 bytes and appends the data itself.
    compress_write_stored_header(data.size(), block.data());
    block.insert(block.end(), data.begin(), data.end());
    EXPECT_EQ(block, encode(COMPRESS_NONE, 2, data));
}

TEST(CompressDecode, TrailingBytesAfterTheBodyAreNotTheBlocks) {
    for (uint32_t algorithm : {COMPRESS_LZ_JB, COMPRESS_NONE, COMPRESS_RLC}) {
        const Bytes data = kestran::test::sample_text(3000, algorithm);
        Bytes block = encode(algorithm, 2, data);
        // Taken before the seven extra bytes are added, for the exact check at the end of the
        // loop.
        const size_t exact = block.size();
        block.insert(block.end(), {1, 2, 3, 4, 5, 6, 7});
        Bytes out;
        // The decoder goes by the body length in the header and ignores what follows it.
        EXPECT_EQ(decode(block, &out, data.size()).code, 0) << algorithm;
        EXPECT_EQ(out, data);
        // A block check wants the block exactly.
        const Outcome o = outcome_of(compress_check_block(block.data(), block.size(), data.size()));
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.entries, std::vector<std::string>{"Unexpected compressed length."});
        EXPECT_EQ(outcome_of(compress_check_block(block.data(), exact, data.size())).code, 0);
    }
}

TEST(CompressDecode, EveryTruncationFailsCleanly) {
    const Bytes data = kestran::test::sample_pages(5000, 5);
    for (uint32_t algorithm : {COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP, COMPRESS_NULL,
                               COMPRESS_LZ_JB, COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB, COMPRESS_NONE}) {
        const Bytes block = encode(algorithm, 3, data);
        // Each length up to 40 is tried, which covers the header and its edge; after that steps of
        // 97 sample the body.
        for (size_t cut = 0; cut < block.size(); cut += (cut < 40 ? 1 : 97)) {
            Bytes part(block.begin(), block.begin() + cut);
            // An empty vector may have a null address, so the cut of 0 gets a real one to pass on.
            part.reserve(1);
            Bytes out;
            const Outcome o = decode(part, &out, data.size());
            // Below 32 bytes there is no whole header to read. From 32 on the header is intact,
            // but the body length in it exceeds what is left.
            EXPECT_EQ(o.code, cut < 32 ? COMPRESS_ERROR_HEADER : COMPRESS_ERROR_CORRUPT) << algorithm << " " << cut;
        }
    }
}

TEST(CompressDecode, NullBodyMustHoldTheWholeData) {
    Bytes block = encode(COMPRESS_NULL, 2, kestran::test::sample_random(40, 3));
    // Claims 41 bytes for a 40-byte body. A length above the body's is allowed in a header, so the
    // block passes the header checks and the Null decoder is the one to find the byte missing.
    put_be32(block, 13, 41);
    reseal(block, false);
    Bytes out;
    const Outcome o = decode(block, &out, 64);
    EXPECT_EQ(o.code, COMPRESS_ERROR_DECODER);
    EXPECT_EQ(o.entries, std::vector<std::string>{"Decompression failed."});
}

TEST(CompressDecode, MisuseIsFatal) {
    const Bytes block = encode(COMPRESS_LZ_JB, 2, Bytes(100, 0));
    Bytes both(block);
    // Makes the buffer long enough for 100 bytes of output from offset 40, so the overlap is the
    // only thing wrong with the call.
    both.resize(300);
    uint64_t length = 0;
    RecordingHandler recorder;
    // The block is 32 + 41 = 73 bytes long, so output from offset 40 would overwrite body bytes
    // that are still to be read.
    errstack_t *error = compress_decode(both.data(), block.size(), both.data() + 40, 100, &length);
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{"Compress and decompress buffers overlap."});
    if (error) es_destroy(error);
}

// ---------------------------------------------------------------------------------------
// Round trips

struct DataKind {
    const char *name;
    Bytes (*make)(size_t n);
    // Says whether large samples must shrink. It does not rule out that a short sample of the same
    // kind is stored.
    bool compressible;
};

const DataKind kKinds[] = {
    {"zeros", [](size_t n) { return kestran::test::sample_zeros(n); }, true},
    {"text", [](size_t n) { return kestran::test::sample_text(n, 11); }, true},
    {"random", [](size_t n) { return kestran::test::sample_random(n, 12); }, false},
    {"pages", [](size_t n) { return kestran::test::sample_pages(n, 13); }, true},
};

// LZ and Playback LZ are left out because they can be neither encoded nor decoded, and None
// because it has no body format of its own to test.
const uint32_t kUsable[] = {COMPRESS_RLC,  COMPRESS_GZIP,  COMPRESS_BZIP2,   COMPRESS_FAST_GZIP,
                            COMPRESS_NULL, COMPRESS_LZ_JB, COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB};

std::string algorithm_test_name(const ::testing::TestParamInfo<uint32_t> &info) {
    std::string name = compress_type_name(info.param);
    // Spaces are not allowed in test names, so "Playback LZJB" becomes "PlaybackLZJB". An
    // algorithm without a name would give a null pointer above, so kUsable must list named ones.
    std::erase(name, ' ');
    return name;
}

class CompressRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CompressRoundTrip, EveryKindAndSizeComesBack) {
    const uint32_t algorithm = GetParam();
    for (const DataKind &kind : kKinds) {
        // 66 is the longest match LZJB can code, so 66 and 67 lie on either side of it; 65543 is 7
        // bytes past 64 KiB.
        for (size_t n : {1u, 33u, 66u, 67u, 1000u, 16384u, 65543u}) {
            const Bytes data = kind.make(n);
            for (uint32_t version : {2u, 3u}) {
                const Bytes block = encode(algorithm, version, data);
                Bytes out;
                const Outcome o = decode(block, &out, n);
                ASSERT_EQ(o.code, 0) << kind.name << " " << n << " " << (o.entries.empty() ? "" : o.entries[0]);
                ASSERT_EQ(out, data) << kind.name << " " << n;
                EXPECT_EQ(outcome_of(compress_check_block(block.data(), block.size(), n)).code, 0);
                // Compared with the header byte, not with the algorithm asked for, because short
                // or random data may have been stored under number 0.
                EXPECT_EQ(compress_block_algorithm(block.data(), block.size()), block[1]);
                uint64_t uncompressed = 0, total = 0;
                EXPECT_EQ(outcome_of(compress_get_lengths(block.data(), block.size(), &uncompressed, &total)).code, 0);
                EXPECT_EQ(uncompressed, n);
                EXPECT_EQ(total, block.size());
            }
            // Large compressible inputs really compress with every algorithm but Null (and
            // RLC, which finds no runs in text).
            const bool rlc_text = algorithm == COMPRESS_RLC && std::string(kind.name) == "text";
            if (kind.compressible && n >= 16384 && algorithm != COMPRESS_NULL && !rlc_text) {
                const Bytes block = encode(algorithm, 2, data);
                EXPECT_EQ(block[1], algorithm) << kind.name << " " << n;
                // The block has to be at least about a tenth smaller than the data: for 16384
                // bytes it must stay below 14745, header included.
                EXPECT_LT(block.size(), n * 9 / 10) << kind.name << " " << n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CompressRoundTrip, ::testing::ValuesIn(kUsable), algorithm_test_name);

// ---------------------------------------------------------------------------------------
// Header reading

TEST(CompressHeader, LengthsChecksAndAlgorithmOfABlock) {
    const Bytes block = encode(COMPRESS_GZIP, 3, kestran::test::sample_text(5000, 1));
    uint64_t uncompressed = 0, total = 0;
    // 32 bytes are enough: the lengths come from the header, and the total is the one for the
    // whole block although the body was not passed in.
    EXPECT_EQ(outcome_of(compress_get_lengths(block.data(), 32, &uncompressed, &total)).code, 0);
    EXPECT_EQ(uncompressed, 5000u);
    EXPECT_EQ(total, block.size());
    EXPECT_EQ(compress_block_algorithm(block.data(), block.size()), COMPRESS_GZIP);
    // One byte short of a header gives COMPRESS_UNKNOWN rather than a guess from the bytes
    // present.
    EXPECT_EQ(compress_block_algorithm(block.data(), 31), COMPRESS_UNKNOWN);

    // Reading lengths skips the checksums; checking the header does not.
    Bytes bad(block);
    // Byte 20 is the last of the data checksum field. It does not affect the lengths, but the
    // header checksum covers it.
    bad[20] ^= 0x10;
    EXPECT_EQ(outcome_of(compress_get_lengths(bad.data(), bad.size(), &uncompressed, &total)).code, 0);
    EXPECT_EQ(outcome_of(compress_check_header(bad.data(), bad.size())).code, COMPRESS_ERROR_CORRUPT);
    EXPECT_EQ(outcome_of(compress_check_header(block.data(), block.size())).code, 0);
    bad[0] = 0;
    EXPECT_EQ(outcome_of(compress_get_lengths(bad.data(), bad.size(), &uncompressed, &total)).code, COMPRESS_ERROR_HEADER);
    EXPECT_EQ(compress_block_algorithm(bad.data(), bad.size()), COMPRESS_UNKNOWN);

    // The expected length is compared with the header's 5000, so a sound block is refused when it
    // is not the one the caller looked for.
    const Outcome o = outcome_of(compress_check_block(block.data(), block.size(), 4999));
    EXPECT_EQ(o.code, COMPRESS_ERROR_CORRUPT);
    EXPECT_EQ(o.entries, std::vector<std::string>{"Unexpected uncompressed length."});
    Bytes flipped(block);
    flipped[40] ^= 1;
    EXPECT_EQ(outcome_of(compress_check_block(flipped.data(), flipped.size(), 5000)).entries,
              std::vector<std::string>{"Compressed body CRC check failed."});

    EXPECT_EQ(compress_header_length(2), 32u);
    EXPECT_EQ(compress_header_length(3), 32u);
    RecordingHandler recorder;
    // A version other than 2 or 3 is a fatal misuse; the return value is ignored because just the
    // message is pinned.
    compress_header_length(1);
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{"Switch defaulted."});
}

// ---------------------------------------------------------------------------------------
// Names

TEST(CompressNames, NumbersNamesAndDescriptions) {
    const char *names[] = {"None", "RLC", "GZip", "BZip2", "FastGZip", nullptr, "Null", "LZJB", nullptr, "Toofast",
                           "Playback LZJB", nullptr, nullptr};
    for (uint32_t n = 0; n < 13; n++) {
        const char *name = compress_type_name(n);
        if (names[n] == nullptr) {
            EXPECT_EQ(name, nullptr) << n;
        } else {
            ASSERT_NE(name, nullptr) << n;
            EXPECT_STREQ(name, names[n]);
            // A name must lead back to its number, so the two lookups cannot drift apart.
            EXPECT_EQ(compress_type_from_name(name), n);
        }
        // Usable is not the same as known: 12 has neither name nor description and still counts as
        // usable, which fits the encoder storing data for it.
        EXPECT_EQ(compress_type_is_usable(n), n != 5 && n != 8 && n != 11) << n;
        EXPECT_NE(compress_type_is_unusable(n), compress_type_is_usable(n));
    }
    EXPECT_STREQ(compress_type_description(0), "No compression algorithm");
    // The text for GZip and FastGZip is the version string of the zlib in use, so it is compared
    // with the library's answer and not with a literal.
    EXPECT_STREQ(compress_type_description(2), zlibVersion());
    EXPECT_STREQ(compress_type_description(4), zlibVersion());
    EXPECT_NE(std::string(compress_type_description(3)).find("1.0"), std::string::npos);
    EXPECT_STREQ(compress_type_description(5), "LZ Compression Algorithm");
    EXPECT_STREQ(compress_type_description(6), "Null compression algorithm");
    EXPECT_STREQ(compress_type_description(8), "Playback LZ");
    EXPECT_STREQ(compress_type_description(10), "Playback LZJB");
    EXPECT_STREQ(compress_type_description(11), "Unknown");
    EXPECT_EQ(compress_type_description(12), nullptr);

    EXPECT_EQ(compress_type_from_name("lzjb"), COMPRESS_LZ_JB);
    EXPECT_EQ(compress_type_from_name("PLAYBACK lz"), COMPRESS_PLAYBACK_LZ);
    // The way back is wider than the way out: "lz" finds number 5, although compress_type_name
    // gives null for it.
    EXPECT_EQ(compress_type_from_name("lz"), COMPRESS_LZ);
    EXPECT_EQ(compress_type_from_name("zstd"), COMPRESS_UNKNOWN);
    EXPECT_EQ(compress_type_from_name(""), COMPRESS_UNKNOWN);
    EXPECT_EQ(compress_type_from_name(nullptr), COMPRESS_UNKNOWN);
}

// An algorithm added to the front end's table without moving COMPRESS_HIGHEST (or the other
// way round) would be unknown to the sets, the settings and the store's checks.
TEST(CompressNames, TheHighestAlgorithmBoundsTheTableAndTheSets) {
    // Starts at 1 because 0 means no compression and has no bit in a set; asking a set about it is
    // fatal.
    for (uint32_t n = 1; n <= COMPRESS_HIGHEST; n++) {
        ASSERT_NE(compress_type_description(n), nullptr) << n;
        EXPECT_STRNE(compress_type_description(n), "Unknown") << n;
        EXPECT_EQ(trm_compress_set_contains(trm_compress_set_all(), n), compress_type_is_usable(n)) << n;
    }
    // The table ends with an "Unknown" entry directly after the highest algorithm and gives null
    // beyond it, so a new entry without a new COMPRESS_HIGHEST fails here.
    EXPECT_STREQ(compress_type_description(COMPRESS_HIGHEST + 1), "Unknown");
    EXPECT_EQ(compress_type_description(COMPRESS_HIGHEST + 2), nullptr);
    // Algorithm n has bit n - 1, so the highest one sits at bit COMPRESS_HIGHEST - 1 and the shift
    // must leave nothing.
    EXPECT_EQ(trm_compress_set_all() >> COMPRESS_HIGHEST, 0u);
    RecordingHandler recorder;
    EXPECT_TRUE(trm_compress_set_contains(trm_compress_set_add(0, COMPRESS_HIGHEST), COMPRESS_HIGHEST));
    EXPECT_TRUE(RecordingHandler::messages().empty());
}

// ---------------------------------------------------------------------------------------
// Sets

std::string text_of(trm_compress_set_t set) {
    rope_t *rope = trm_compress_set_to_string(set);
    // The string is built from the rope's length and copied before the rope is destroyed, which is
    // the caller's duty.
    std::string s(rope_get_data(rope), rope_get_length(rope));
    rope_destroy(rope);
    return s;
}

TEST(CompressSet, OperationsAndText) {
    // Bits 0 to 3, 5, 6, 8 and 9 are set, for algorithms 1 to 4, 6, 7, 9 and 10. Bits 4 and 7 stay
    // clear because algorithms 5 and 8 are not usable.
    EXPECT_EQ(trm_compress_set_all(), 0x36Fu);
    trm_compress_set_t set = trm_compress_set_add(trm_compress_set_add(0, COMPRESS_RLC), COMPRESS_LZ_JB);
    // RLC is number 1 and sets bit 0, LZJB is number 7 and sets bit 6: 0x01 + 0x40 = 0x41.
    EXPECT_EQ(set, 0x41u);
    EXPECT_EQ(text_of(set), "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_LZ_JB");
    EXPECT_TRUE(trm_compress_set_contains(set, COMPRESS_LZ_JB));
    EXPECT_FALSE(trm_compress_set_contains(set, COMPRESS_GZIP));
    EXPECT_EQ(trm_compress_set_delete(set, COMPRESS_RLC), 0x40u);
    // Taking bits 0 and 6 out of 0x36F leaves 0x32E.
    EXPECT_EQ(trm_compress_set_remove(trm_compress_set_all(), set), 0x32Eu);
    EXPECT_EQ(trm_compress_set_union(set, 0x100), 0x141u);
    // None has no bit, yet the text starts with it even for an empty set.
    EXPECT_EQ(text_of(0), "COMPRESS_NONE");
    EXPECT_EQ(text_of(trm_compress_set_all()),
              "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,COMPRESS_NULL,"
              "COMPRESS_LZ_JB,COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB");
    // An unknown entry is printed with its bit position, not its algorithm number: bit 4 belongs
    // to algorithm 5 but reads UNKNOWN(4).
    EXPECT_EQ(text_of(0x10 | 0x80 | (1ull << 63)), "COMPRESS_NONE,UNKNOWN(4),UNKNOWN(7),UNKNOWN(63)");
}

TEST(CompressSet, UnknownAlgorithmsAreFatal) {
    struct Case {
        uint32_t algorithm;
        const char *message;
    };
    // 64 would still fit, as bit 63, and is refused as unknown; 65 is the first number without a
    // bit in a 64-bit set and gets its own message.
    for (const Case &c : {Case{0, "Not a compression algorithm."}, Case{65, "Compress set too small for algorithm."},
                          Case{11, "Not a known compression algorithm."}, Case{64, "Not a known compression algorithm."}}) {
        RecordingHandler recorder;
        // A refused change returns the set as it was, and a refused question answers false even
        // though every bit is set.
        EXPECT_EQ(trm_compress_set_add(0x1, c.algorithm), 0x1u);
        EXPECT_EQ(trm_compress_set_delete(0x1, c.algorithm), 0x1u);
        EXPECT_FALSE(trm_compress_set_contains(~0ull, c.algorithm));
        // Each of the three calls reports once, with the same message.
        EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>(3, c.message)) << c.algorithm;
    }
}

}  // namespace
