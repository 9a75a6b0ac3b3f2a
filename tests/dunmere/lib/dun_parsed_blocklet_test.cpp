// Blocklet hashes, parsed blocklets (validation, compression, verification), the pattern
// blocklet matcher and the blocklet sorts.
#include <gtest/gtest.h>

#include <vector>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "dunmere/lib/dun_sort_blocklet.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/sample_data.h"

namespace {

using dunmere_test::Error;

// The code checks blocklets from their digest up to lists of them. It begins with digests of
// varying width and their byte form, goes on to records that describe a blocklet's data, lengths
// and flags, and then compresses, damages and verifies such records. The last tests cover the
// matcher for blocklets of one repeated byte and the sort orders. A record only points to its
// data, so the buffers behind it have to live as long as it is used.
TEST(BlockletHash, WidthsAndSerialisedForm) {
    const std::vector<uint8_t> digest = kestran::test::sample_random(32, 4);
    dun_blocklet_hash_t a, b;
    dun_blocklet_hash_initialise(&a, digest.data(), 16);
    dun_blocklet_hash_initialise(&b, digest.data(), 20);
    EXPECT_FALSE(dun_blocklet_hash_equal(&a, &b));   // equal first 16 bytes, other widths
    dun_blocklet_hash_set(&b, digest.data(), 16);
    EXPECT_TRUE(dun_blocklet_hash_equal(&a, &b));
    // The digest was 20 bytes wide before. Setting 16 also clears the bytes behind them, so
    // nothing of the longer digest remains.
    EXPECT_EQ(std::vector<uint8_t>(b.digest + 16, b.digest + 32), std::vector<uint8_t>(16, 0));

    // One byte for the width and 16 for the digest make 17.
    uint8_t out[17];
    uint64_t written = 0;
    dun_blocklet_hash_serialise(&a, out, sizeof out, &written);
    EXPECT_EQ(written, 17u);
    EXPECT_EQ(out[0], 0x10);
    // The length must match exactly: even a larger one ends the process.
    EXPECT_DEATH(dun_blocklet_hash_serialise(&a, out, 18, &written), "Unexpected serialised length\\.");

    std::vector<uint8_t> in(21, 0x77);
    in[0] = 20;
    dun_blocklet_hash_t c;
    // A width of 0 needs no digest, so null is accepted here.
    dun_blocklet_hash_initialise(&c, nullptr, 0);
    uint64_t consumed = 99;
    // The width byte asks for 1 + 20 = 21 bytes and only 16 are given. The error leaves the
    // consumed count alone, which is why it still reads 99.
    Error error(dun_blocklet_hash_deserialise(&c, in.data(), 16, &consumed));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Internal reference #79EC6EB3",
                                                         "Given buffer is too small for deserialized blocklet object, "
                                                         "need to increase buffer size."}));
    EXPECT_EQ(consumed, 99u);
    error = dun_blocklet_hash_deserialise(&c, in.data(), in.size(), &consumed);
    ASSERT_FALSE(error);
    EXPECT_EQ(consumed, 21u);
    EXPECT_EQ(c.width, 20u);
    in[0] = 33;   // from a file or a peer: refused, not fatal
    // With 40 bytes there is room for the 1 + 33 that the width asks for, so the refusal is due to
    // the width and not to a short buffer. A digest holds at most 32.
    in.resize(40);
    error = dun_blocklet_hash_deserialise(&c, in.data(), in.size(), &consumed);
    EXPECT_EQ(error.code(), -1);

    dun_blocklet_hash_t zero;
    // With width 0 the digest bytes passed in do not count, so the prefix is 0 and not the first
    // bytes of the digest.
    dun_blocklet_hash_initialise(&zero, digest.data(), 0);
    EXPECT_EQ(dun_blocklet_hash_get_prefix(&zero), 0u);
    EXPECT_TRUE(dun_blocklet_hash_equal(&zero, &zero));
    EXPECT_FALSE(dun_blocklet_hash_equal(&zero, &a));
}

// One row of the validation table. The numbers are passed on in this order, and message is the
// specific complaint expected first on the error stack, or null for a valid row.
struct ValidationCase {
    const char *name;
    uint64_t length, compressed, input, unfiltered;
    uint32_t flags, pattern;
    int32_t code;   // 0: valid
    const char *message;
};

constexpr uint32_t kMeta = DUN_PARSED_BLOCKLET_META_DATA, kCompressed = DUN_PARSED_BLOCKLET_COMPRESSED,
                   kIncompressible = DUN_PARSED_BLOCKLET_INCOMPRESSIBLE, kSkipped = DUN_PARSED_BLOCKLET_SKIPPED_FILTER,
                   kPattern = DUN_PARSED_BLOCKLET_PATTERN;

class ParsedBlockletValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ParsedBlockletValidation, Table) {
    const ValidationCase &c = GetParam();
    uint8_t digest[16] = {};
    dun_parsed_blocklet_t r;
    // The 16 digest bytes also serve as the data, although the rows claim lengths up to 100. This
    // works only as long as initialising checks the fields without reading the data.
    Error error(dun_parsed_blocklet_initialise(&r, digest, c.length, c.compressed, c.input, c.unfiltered, c.flags, 0,
                                               c.pattern, digest, 16));
    if (c.code == 0) {
        EXPECT_FALSE(error) << error.text();
        return;
    }
    EXPECT_EQ(error.code(), c.code);
    // The specific reason comes first and the general message is added after it, so both the texts
    // and their order are checked.
    EXPECT_EQ(error.entries(), (std::vector<std::string>{c.message, "Parsed blocklet structure is invalid."}));
}

// An unfiltered length of 120 over a length of 100 is valid in the first row, but the same numbers
// are refused once the skipped-filter flag is set. The input length has to equal the length for
// data (99 against 100 fails), while the meta-data row is valid with 31 against 50. Meta-data must
// have an unfiltered length of 0. The compressed pattern is the one refusal with code -1 instead
// of 8.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsedBlockletValidation,
    ::testing::Values(
        ValidationCase{"Data", 100, 0, 100, 120, 0, 0, 0, nullptr},
        ValidationCase{"PatternDataBlocklet", 100, 0, 100, 100, kPattern, 0x41414141, 0, nullptr},
        ValidationCase{"Filler", 0, 0, 0, 77, kPattern, 0, 0, nullptr},
        ValidationCase{"MetaData", 50, 0, 31, 0, kMeta, 0, 0, nullptr},
        ValidationCase{"CompressedWithoutLength", 100, 0, 100, 100, kCompressed, 0, 8,
                       "Compressed length should not be zero for compressed blocklets."},
        ValidationCase{"CompressedLonger", 100, 101, 100, 100, kCompressed, 0, 8,
                       "Compressed length is bigger than blocklet length."},
        ValidationCase{"CompressedAndIncompressible", 100, 50, 100, 100, kCompressed | kIncompressible, 0, 8,
                       "Compressed blocklet is flagged as incompressible."},
        ValidationCase{"CompressedPattern", 100, 50, 100, 100, kCompressed | kPattern, 0, -1,
                       "Pattern blocklets are not compressed."},
        ValidationCase{"UncompressedWithLength", 100, 50, 100, 100, 0, 0, 8,
                       "Compressed length should be zero for uncompressed blocklets."},
        ValidationCase{"MetaDataUnfiltered", 50, 0, 50, 10, kMeta, 0, 8, "Unfiltered length is incorrect."},
        ValidationCase{"MetaDataSkipped", 50, 0, 50, 0, kMeta | kSkipped, 0, 8,
                       "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA."},
        ValidationCase{"MetaDataPattern", 50, 0, 50, 0, kMeta | kPattern, 0, 8,
                       "Meta-data blocklets can't be pattern blocklets."},
        ValidationCase{"InputLength", 100, 0, 99, 100, 0, 0, 8, "Input length field is incorrect."},
        ValidationCase{"SkippedWithMetaData", 100, 0, 100, 120, kSkipped, 0, 8,
                       "Unfiltered blocklet shouldn't contain filtered data."},
        ValidationCase{"PatternWordWithoutPattern", 100, 0, 100, 100, 0, 0x41414141, 8,
                       "Non pattern blocklet has pattern."}),
    [](const ::testing::TestParamInfo<ValidationCase> &info) { return info.param.name; });

// A data blocklet of the bytes, hashed with MD5, and the buffers to compress it.
struct Compressible {
    // This must stay the first member: members are initialised in the order of their declaration,
    // and the two buffers take their sizes from it.
    std::vector<uint8_t> data;
    std::vector<uint8_t> working, compressed;
    // Both blocks and the record point into the vectors of this object. A copy of the object would
    // still point into the original, so use it in place.
    block_t working_block, compressed_block;
    dun_parsed_blocklet_t record;
    // The argument has been moved from by the time the buffers are sized, so their sizes come from
    // the member and not from the parameter.
    explicit Compressible(std::vector<uint8_t> bytes)
        : data(std::move(bytes)), working(data.size() + 4), compressed(data.size() + 36) {
        block_set(&working_block, working.data(), working.size());
        block_set(&compressed_block, compressed.data(), compressed.size());
        uint8_t digest[16];
        sgf_t *sg = sg_create(SG_MD5);
        sg_digest(sg, data.data(), data.size(), digest);
        sg_destroy(sg);
        // The record starts out uncompressed: compressed length and flags are 0, and the length,
        // input and unfiltered lengths are all the data size.
        dun_parsed_blocklet_set(&record, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, digest, 16);
    }
    // Changes the record in place. When compression pays, its data pointer moves to the compressed
    // buffer; otherwise it keeps pointing at the original bytes.
    errstack_t *compress(uint32_t algorithm, uint32_t version = 3) {
        return dun_parsed_blocklet_compress(&record, algorithm, version, &working_block, &compressed_block, nullptr);
    }
};

TEST(ParsedBlocklet, CompressesWhenItPays) {
    Compressible zeros(std::vector<uint8_t>(100, 0));
    Error error(zeros.compress(COMPRESS_RLC));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(zeros.record.flags, kCompressed);
    // 100 zero bytes shrink to 36, which is less than the original length, so the compressed form
    // is kept.
    EXPECT_EQ(zeros.record.compressed_length, 36u);
    EXPECT_EQ(zeros.record.data, zeros.compressed.data());
    bool equal = false;
    // The record now holds compressed bytes but is compared with the plain ones, so the comparison
    // has to decode first.
    error = dun_parsed_blocklet_compare(&zeros.record, zeros.data.data(), nullptr, &equal);
    ASSERT_FALSE(error);
    EXPECT_TRUE(equal);

    Compressible noise(kestran::test::sample_random(40, 8));
    error = noise.compress(COMPRESS_LZ_JB);
    ASSERT_FALSE(error);
    // Data that does not shrink is no error. The record is marked so, and its pointer still leads
    // to the original 40 bytes.
    EXPECT_EQ(noise.record.flags, kIncompressible);
    EXPECT_EQ(noise.record.data, noise.data.data());

    // A header version the block format does not have is a bad value, never a fatal switch.
    Compressible other(std::vector<uint8_t>(100, 0));
    error = other.compress(COMPRESS_RLC, 4);
    EXPECT_EQ(error.code(), 8);
    // After the error the record carries neither flag, so a failed attempt is not mistaken for
    // incompressible data.
    EXPECT_EQ(other.record.flags, 0u);
}

TEST(ParsedBlocklet, VerifyChecksTheBlockOrDecodesItWhenFull) {
    const std::vector<uint8_t> text = kestran::test::sample_text(3000, 5);
    Compressible blocklet(text);
    Error error(blocklet.compress(COMPRESS_LZ_JB));
    ASSERT_FALSE(error);
    // The rest needs a record that was really compressed, otherwise the block checks below would
    // have no block to look at.
    ASSERT_EQ(blocklet.record.flags, kCompressed);
    sgf_t *sg = sg_create(SG_MD5);
    EXPECT_TRUE(dun_parsed_blocklet_verify(nullptr, &blocklet.record, sg, false));
    EXPECT_TRUE(dun_parsed_blocklet_verify(nullptr, &blocklet.record, sg, true));

    // One data byte changed and the block re-encoded: a sound block, a wrong digest.
    dun_parsed_blocklet_t *changed = nullptr;
    error = dun_parsed_blocklet_damage_compressed(&blocklet.record, true, 0, &changed);
    ASSERT_FALSE(error);
    // The quick check looks at the encoded block only, which is consistent again after the
    // re-encoding. Just the full check decodes the data and compares its digest.
    EXPECT_TRUE(dun_parsed_blocklet_verify(nullptr, changed, sg, false));
    EXPECT_FALSE(dun_parsed_blocklet_verify(nullptr, changed, sg, true));
    // Each damaged record is a separate allocation that the caller frees. It has to go before the
    // pointer is used for the next one.
    trm_mem_free(changed);
    // One body byte changed: the block itself no longer checks.
    error = dun_parsed_blocklet_damage_compressed(&blocklet.record, false, 0, &changed);
    ASSERT_FALSE(error);
    // Here the quick check is enough, because the changed byte lies in the encoded block itself.
    EXPECT_FALSE(dun_parsed_blocklet_verify(nullptr, changed, sg, false));
    trm_mem_free(changed);

    Compressible plain(text);
    EXPECT_TRUE(dun_parsed_blocklet_verify(nullptr, &plain.record, sg, false));
    dun_parsed_blocklet_damage(&plain.record, &changed);
    // An uncompressed record has no encoded block to check, so damage to its data is found even
    // without the full check.
    EXPECT_FALSE(dun_parsed_blocklet_verify(nullptr, changed, sg, false));
    // Starts as true so that the call has to write the false itself.
    bool equal = true;
    error = dun_parsed_blocklet_compare(changed, text.data(), nullptr, &equal);
    EXPECT_FALSE(equal);
    trm_mem_free(changed);
    sg_destroy(sg);
}

TEST(PatternBlockletMatcher, RecognisesOneRepeatedByteOfTheLength) {
    dun_pattern_blocklet_matcher_t *matcher = dun_pattern_blocklet_matcher_create(4096, SG_MD5);
    // The digest must be of the kind the matcher was created with, here MD5, or no blocklet would
    // match.
    auto digest_of = [](const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> d(16);
        sgf_t *sg = sg_create(SG_MD5);
        sg_digest(sg, bytes.data(), bytes.size(), d.data());
        sg_destroy(sg);
        return d;
    };
    // Starts as neither a pattern nor 0. A match puts the repeated byte into all four bytes of the
    // word, and a failed match sets it to 0.
    uint32_t pattern = 7;
    const std::vector<uint8_t> ones(4096, 0xFF);
    EXPECT_TRUE(dun_pattern_blocklet_matcher_match(matcher, digest_of(ones).data(), 16, ones.data(), 4096, 1, &pattern));
    EXPECT_EQ(pattern, 0xFFFFFFFFu);
    // One byte short of the length the matcher was made for: the same content no longer matches.
    const std::vector<uint8_t> shorter(4095, 0xFF);
    EXPECT_FALSE(dun_pattern_blocklet_matcher_match(matcher, digest_of(shorter).data(), 16, shorter.data(), 4095, 1,
                                                    &pattern));
    EXPECT_EQ(pattern, 0u);
    // A digest that names a pattern over bytes that are not it: only the check of every byte sees it.
    std::vector<uint8_t> liar(4096, 0x41);
    // The odd byte sits at position 100, well inside the blocklet, where only a look at every byte
    // will find it.
    liar[100] = 0x42;
    const std::vector<uint8_t> claimed = digest_of(std::vector<uint8_t>(4096, 0x41));
    EXPECT_TRUE(dun_pattern_blocklet_matcher_match(matcher, claimed.data(), 16, liar.data(), 4096, 0, &pattern));
    EXPECT_EQ(pattern, 0x41414141u);
    EXPECT_FALSE(dun_pattern_blocklet_matcher_match(matcher, claimed.data(), 16, liar.data(), 4096, 1, &pattern));
    // One value's digest over another value's blocklet is no match, checked or not.
    const std::vector<uint8_t> bees(4096, 0x42);
    // Compare this with the blocklet above, which did match without the check. Here all the bytes
    // differ from the named value, and that is noticed even when verify is 0.
    for (const uint8_t verify : {0, 1}) {
        EXPECT_FALSE(dun_pattern_blocklet_matcher_match(matcher, claimed.data(), 16, bees.data(), 4096, verify, &pattern));
        EXPECT_EQ(pattern, 0u);
    }
    dun_pattern_blocklet_matcher_destroy(matcher);
}

TEST(SortBlocklet, SortsAndBatchCounts) {
    array_t *list = array_create(sizeof(dun_sort_blocklet_t));
    const uint32_t groups[] = {1, 0, 1};
    const uint32_t clusters[] = {5, 9, 2};
    for (int i = 0; i < 3; i++) {
        dun_sort_blocklet_t e;
        // The second and fourth values fall as i grows (100, 99, 98 and 10, 9, 8), so ordering by
        // index turns the list round.
        dun_sort_blocklet_initialise(&e, clusters[i], 100 - i, groups[i], 10 - i);
        // The references are just the numbers 1 to 3. They are compared as pointers and never
        // followed.
        e.reference = reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1));
        array_append(list, &e);
    }
    // Reads one chosen field from all entries in their present order, so a sort can be checked
    // through the cluster numbers, which are unique.
    auto order = [&](uint32_t dun_sort_blocklet_t::*field) {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < array_get_length(list); i++) {
            out.push_back(static_cast<dun_sort_blocklet_t *>(array_get_element(list, i))->*field);
        }
        return out;
    };
    // Group 0 holds only cluster 9, which therefore leads. Group 1 follows with its clusters in
    // rising order, 2 and 5.
    dun_sort_blocklet_by_group_cluster_prefix(list);
    EXPECT_EQ(order(&dun_sort_blocklet_t::cluster), (std::vector<uint64_t>{9, 2, 5}));
    dun_sort_blocklet_by_index(list);
    EXPECT_EQ(order(&dun_sort_blocklet_t::cluster), (std::vector<uint64_t>{2, 9, 5}));
    dun_sort_blocklet_by_group_index(list);
    EXPECT_EQ(order(&dun_sort_blocklet_t::cluster), (std::vector<uint64_t>{9, 2, 5}));
    // The clusters 2, 9 and 5 carry the references 3, 2 and 1, so this order runs from the highest
    // reference down.
    dun_sort_blocklet_by_reference(list);
    EXPECT_EQ(order(&dun_sort_blocklet_t::cluster), (std::vector<uint64_t>{2, 9, 5}));
    array_destroy(list);
    // The element size is compared before anything is sorted, so even an empty array of the wrong
    // size ends the process.
    array_t *wrong = array_create(16);
    EXPECT_DEATH(dun_sort_blocklet_by_index(wrong), "Invalid array size\\.");
    array_destroy(wrong);

    EXPECT_EQ(dun_sort_blocklet_batch_count(1000, 1 << 20), 1000u);
    // 1048576 bytes give 32768 entries, which is 32 bytes for each. The 1000 entries above fit and
    // are not reduced, while 100000 are cut to this number.
    EXPECT_EQ(dun_sort_blocklet_batch_count(100000, 1 << 20), 32768u);
    // 16 bytes are less than one entry needs, but the result is still 1, so a caller working in
    // batches always moves forward.
    EXPECT_EQ(dun_sort_blocklet_batch_count(10, 16), 1u);
}

}  // namespace
