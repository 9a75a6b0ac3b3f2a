// The blocklets object in the caller's thread (type 0, the client road): cuts with and
// without forced boundaries, batch hashing, numbering, waits on an idle object, the array's
// growth and the file parse.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/blocklets_array.h"
#include "lib_trelmoor_c/blocklets_counter.h"
#include "lib_trelmoor_c/log.h"
#include "tests/lib_trelmoor_c/blocklets_test_util.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace blocklets_test {
namespace {

struct CutCase {
    const char *name;
    // Length in bytes of the single block each case parses; the expected cuts add up to exactly
    // this.
    uint64_t block;
    uint64_t minimum, mean, maximum;
    std::vector<uint64_t> boundaries;   // empty: none
    uint64_t distance;
    std::vector<uint64_t> cuts;
    // Counts only requests for a cut, not the step parser's other operations. It can be below the
    // number of pieces, as a piece ended by a boundary within the minimum costs no call: 10, 1024,
    // 1024 and 942 are four pieces for three calls.
    uint64_t parser_calls;
};

class BlockletCuts : public ::testing::TestWithParam<CutCase> {};

// The step parser returns the smaller of the mean and the bytes it is offered, so every expected
// cut can be worked out by hand. With a boundary at 1500 and a mean of 1024, the pieces end at
// 1024, 1500, 2524 and 3000.
TEST_P(BlockletCuts, CutsWhereExpectedAndHashesEachPiece) {
    const CutCase &c = GetParam();
    Parser parser = step(c.minimum, c.mean, c.maximum);
    Blocklets b = make(parser.get(), 0);
    // The spare byte keeps the vector from being empty in the case of a zero-length block, so
    // data() still points at real storage.
    const std::vector<uint8_t> data = signature_test::random_bytes(c.block + 1, 7);
    Array bounds(array_create(sizeof(uint64_t)));
    for (uint64_t v : c.boundaries) array_append(bounds.get(), &v);
    blocklets_parse(b.get(), data.data(), c.block, c.boundaries.empty() ? nullptr : bounds.get(), c.distance);
    const std::vector<Cut> cuts = read_all(b.get());
    EXPECT_EQ(lengths_of(cuts), c.cuts);
    // The digests are computed afresh from the expected lengths, so a piece with the right length
    // but hashed from the wrong offset fails here.
    EXPECT_EQ(cuts, serial(data.data(), c.cuts));
    EXPECT_EQ(state_of(parser)->calls, c.parser_calls);
    EXPECT_EQ(blocklets_get_count(b.get()), c.cuts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockletCuts,
    ::testing::Values(
        CutCase{"BlockOfTheMinimum", 512, 512, 1024, 2048, {}, 0, {512}, 1},
        CutCase{"ShorterBlock", 100, 512, 1024, 2048, {}, 0, {100}, 1},
        CutCase{"EmptyBlock", 0, 512, 1024, 2048, {}, 0, {}, 0},
        // 10 bytes ahead is within the minimum: cut there without asking the parser.
        CutCase{"BoundaryWithinTheMinimum", 3000, 512, 1024, 2048, {10}, 0, {10, 1024, 1024, 942}, 3},
        // The parser's cut comes first; the boundary then cuts the next piece short.
        CutCase{"BoundaryBeyondTheParsersCut", 3000, 64, 1024, 4096, {1500}, 100, {1024, 476, 1024, 476}, 4},
        // 700 lies within 500 of the cut at 600, 2000 within 500 of the cut at 1624: both skipped.
        CutCase{"BoundaryWithinTheDistanceSkipped", 3000, 64, 1024, 4096, {600, 700, 2000}, 500,
                {600, 1024, 1024, 352}, 4},
        // Boundaries closer than the distance to the block's start are not used at all.
        CutCase{"FirstBoundaryBelowTheDistance", 2048, 64, 1024, 4096, {100}, 200, {1024, 1024}, 2}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return info.param.name; });

// A watch in the parser sees how far the hashing has got when each cut is asked for.
struct HashedWatch {
    blocklets_t *blocklets = nullptr;
    // One entry per parser call. Entry k is taken before cut k is returned, when only blocklets 0
    // to k - 1 can have been recorded.
    std::vector<uint32_t> hashed_at_call;
};

// 10000 bytes at a mean of 100 give 100 blocklets. With a batch of 64, one full batch is hashed on
// the way and 36 blocklets are left over.
TEST(Blocklets, HashesInBatchesAndTheRestAtTheBlockEnd) {
    Parser parser = step(64, 100, 200);
    Blocklets b = make(parser.get(), 0, 64);
    HashedWatch watch{b.get(), {}};
    // The step parser holds a plain function pointer, so the lambda captures nothing and gets its
    // watch through the state's argument field. The watch must outlive the parse.
    state_of(parser)->watch = [](void *argument) {
        auto *w = static_cast<HashedWatch *>(argument);
        w->hashed_at_call.push_back(blocklets_counter_get_hashed(w->blocklets->counter));
    };
    state_of(parser)->argument = &watch;
    const std::vector<uint8_t> data = signature_test::random_bytes(10000, 3);
    blocklets_parse(b.get(), data.data(), data.size(), nullptr, 0);
    // Must stop the test on failure, as the fixed indexes below would otherwise read past the
    // vector.
    ASSERT_EQ(watch.hashed_at_call.size(), 100u);
    EXPECT_EQ(watch.hashed_at_call[63], 0u);    // before the 64th blocklet is recorded
    EXPECT_EQ(watch.hashed_at_call[64], 64u);   // blocklets 0 ... 63 hashed as one batch
    EXPECT_EQ(watch.hashed_at_call[99], 64u);
    EXPECT_EQ(blocklets_counter_get_hashed(b->counter), 100u);   // the last 36 at the block's end
    EXPECT_EQ(read_all(b.get()), serial(data.data(), std::vector<uint64_t>(100, 100)));
}

TEST(Blocklets, NumberingRunsAcrossBlocksUntilAReset) {
    Parser parser = step(64, 1000, 2000);
    Blocklets b = make(parser.get(), 0, 3);
    const std::vector<uint8_t> data = signature_test::random_bytes(5000, 11);
    // Each block of 2500 bytes ends with a short piece of 500, because a blocklet does not run on
    // into the next block.
    blocklets_parse(b.get(), data.data(), 2500, nullptr, 0);
    blocklets_parse(b.get(), data.data() + 2500, 2500, nullptr, 0);
    const std::vector<Cut> cuts = read_all(b.get());
    EXPECT_EQ(lengths_of(cuts), (std::vector<uint64_t>{1000, 1000, 500, 1000, 1000, 500}));
    EXPECT_EQ(cuts, serial(data.data(), lengths_of(cuts)));
    EXPECT_FALSE(blocklets_exists(b.get(), 6));   // idle: at once, not a wait
    uint64_t length = 0;
    // Asks for the length alone; the digest pointer is null.
    blocklets_get(b.get(), 2, &length, nullptr);
    EXPECT_EQ(length, 500u);

    blocklets_reset(b.get());
    EXPECT_EQ(blocklets_get_count(b.get()), 0u);
    EXPECT_FALSE(blocklets_exists(b.get(), 0));
    // Bytes 4000 to 4999 were not a blocklet of their own before: the second block was cut at 3500
    // and 4500. A digest left over from before the reset would therefore not match.
    blocklets_parse(b.get(), data.data() + 4000, 1000, nullptr, 0);
    EXPECT_EQ(read_all(b.get()), serial(data.data() + 4000, {1000}));
}

TEST(BlockletsCounter, WaitsOnAnIdleCounterReturnAtOnce) {
    blocklets_counter_t *counter = nullptr;
    ASSERT_EQ(blocklets_counter_create(nullptr, &counter), nullptr);
    EXPECT_FALSE(blocklets_counter_wait_parsed(counter, 0));
    // From here until the counter is idle again, the test asks only for numbers below the totals.
    // It has no second thread that could raise them and end a wait.
    blocklets_counter_set_idle(counter, 0);
    blocklets_counter_add_parsed(counter, 3);
    blocklets_counter_add_hashed(counter, 3);
    EXPECT_TRUE(blocklets_counter_wait_parsed(counter, 2));
    blocklets_counter_wait_hashed(counter, 2);
    blocklets_counter_set_idle(counter, 1);
    // Three blocklets are numbered 0 to 2, so 3 is the first missing one. The counter has to be
    // idle before this call.
    EXPECT_FALSE(blocklets_counter_wait_parsed(counter, 3));
    blocklets_counter_wait_idle(counter, false);
    blocklets_counter_reset(counter);
    // Starting from 9 shows that the zeros were written by the call.
    uint32_t parsed = 9, hashed = 9;
    blocklets_counter_get_counts(counter, &parsed, &hashed);
    EXPECT_EQ(parsed, 0u);
    EXPECT_EQ(hashed, 0u);
    EXPECT_EQ(counter->idle, 1);
    blocklets_counter_destroy(counter);
}

struct LogLines {
    std::vector<std::string> lines;
    // Static so that it fits the log's callback; the user pointer brings back the object, and the
    // message is copied into a string of its own.
    static void record(void *user, int, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        static_cast<LogLines *>(user)->lines.push_back(message);
    }
};

TEST(BlockletsArray, GrowsByTheAnnouncedBlockWhenTheReserveRunsOut) {
    struct Case {
        uint64_t announced;
        // Expected both as the first reserve and as the amount added when it runs out. It does not
        // scale with the announced size: 64 times the bytes give 32 times the entries.
        uint64_t growth;
    };
    for (const Case c : {Case{1 << 20, 1024}, Case{uint64_t{64} << 20, 32768}}) {
        LogLines lines;
        log_t *log = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log, &LogLines::record, &lines);
        blocklets_array_t *array = nullptr;
        ASSERT_EQ(blocklets_array_create(log, 16, 8192, &array), nullptr);
        blocklets_array_reserve(array, c.announced);
        const uint64_t reserved = array_get_min_length(array->entries);
        EXPECT_EQ(reserved, c.growth);
        // Fills the reserve to its last entry, so that the single append after the check is the
        // one that must grow the array, from 1024 to 2048 in the first case.
        for (uint64_t i = 0; i < reserved; i++) blocklets_array_append(array, nullptr, 1);
        EXPECT_TRUE(lines.lines.empty());
        blocklets_array_append(array, nullptr, 1);
        EXPECT_EQ(array_get_min_length(array->entries), reserved + c.growth);
        ASSERT_EQ(lines.lines.size(), 1u);
        EXPECT_EQ(lines.lines[0], "Blocklets array resizing. Anticipated " + std::to_string(reserved) +
                                      " blocklets in " + std::to_string(c.announced) + " bytes.");
        // The array was created with this log, so it goes first.
        blocklets_array_destroy(array);
        log_destroy(log);
    }
}

TEST(Blocklets, FileIsCutAsOneBlockWouldBe) {
    kestran::test::TempDir dir;
    const std::string path = dir.path() + "/stream";
    // More than three pieces of 1 MiB, so that cuts straddle the refills.
    const std::vector<uint8_t> data = signature_test::random_bytes(3 * 1048576 + 54321, 5);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    // Closing writes out what stdio still buffers; the parse opens the file by its path and needs
    // all of it there.
    fclose(f);

    blocklet_parser_t *veza = blocklet_parser_create_for_store(BP_KEY_VEZA5, 8192, 16384, 32768);
    Blocklets whole = make(veza, 0);
    blocklets_parse(whole.get(), data.data(), data.size(), nullptr, 0);
    const std::vector<Cut> expected = read_all(whole.get());
    // Guards against a trivial comparison: cutting only at the maximum of 32768 would give just 98
    // pieces.
    ASSERT_GT(expected.size(), 100u);

    Blocklets from_file = make(veza, 0);
    ASSERT_EQ(blocklets_parse_file(from_file.get(), path.c_str()), nullptr);
    EXPECT_EQ(read_all(from_file.get()), expected);

    // A failed parse returns an error stack, which the caller has to destroy.
    errstack_t *error = blocklets_parse_file(from_file.get(), (dir.path() + "/missing").c_str());
    EXPECT_NE(error, nullptr);
    es_destroy(error);
    // Both objects use the same parser, which they do not own. Left to the end of the scope, they
    // would be destroyed after it.
    whole.reset();
    from_file.reset();
    blocklet_parser_destroy(veza);
}

}  // namespace
}  // namespace blocklets_test
