// The blocklets object with threads: a background parser and hash threads give the cuts and
// digests of the caller's-thread way while a consumer reads along, and a reader of one digest
// waits for that blocklet's own hash thread even when the others are ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/blocklets_counter.h"
#include "lib_trelmoor_c/blocklets_cut.h"
#include "lib_trelmoor_c/blocklets_hash_thread.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/blocklets_test_util.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

namespace blocklets_test {
namespace {

class BlockletsThreadPackage : public ::testing::Environment {
public:
    void SetUp() override { trm_thread_package_initialise(); }
};
::testing::Environment *const blocklets_thread_package = ::testing::AddGlobalTestEnvironment(new BlockletsThreadPackage);

struct Way {
    uint32_t type;
    uint64_t threads;
    uint64_t batch;
};

class BlockletsWays : public ::testing::TestWithParam<Way> {};

// Three blocks, read by a consumer thread while they are cut; the reader's results are its own.
TEST_P(BlockletsWays, GiveTheCutsAndDigestsOfTheCallersThread) {
    const Way way = GetParam();
    const std::vector<uint8_t> data = signature_test::random_bytes(3 * 200000, 21);
    blocklet_parser_t *veza = blocklet_parser_create_for_store(BP_KEY_VEZA5, 512, 2048, 8192);
    std::vector<Cut> expected;
    {
        Blocklets plain = make(veza, 0);
        for (int block = 0; block < 3; block++) blocklets_parse(plain.get(), data.data() + block * 200000, 200000, nullptr, 0);
        expected = read_all(plain.get());
    }
    Blocklets b = make(veza, way.type, way.batch, way.threads);
    std::vector<Cut> read;
    for (int block = 0; block < 3; block++) {
        const uint32_t first = static_cast<uint32_t>(read.size());
        blocklets_parse(b.get(), data.data() + block * 200000, 200000, nullptr, 0);
        std::vector<Cut> block_cuts;
        std::thread consumer([&b, first, &block_cuts] { block_cuts = read_all(b.get(), first); });
        consumer.join();
        read.insert(read.end(), block_cuts.begin(), block_cuts.end());
    }
    EXPECT_EQ(read, expected);
    b.reset();
    blocklet_parser_destroy(veza);
}

INSTANTIATE_TEST_SUITE_P(Types, BlockletsWays,
                         ::testing::Values(Way{1, 0, 64}, Way{2, 1, 64}, Way{2, 3, 1}, Way{2, 4, 7}, Way{3, 3, 64},
                                           Way{3, 2, 300}),
                         [](const ::testing::TestParamInfo<Way> &info) {
                             return "Type" + std::to_string(info.param.type) + "Threads" +
                                    std::to_string(info.param.threads) + "Batch" + std::to_string(info.param.batch);
                         });

// Blocks cut in segments at once: the cuts and digests of one pass, whatever the data does at
// the seams. Random bytes and database pages settle a blocklet or two past each seam; zeros
// have no boundary, so a segment's cuts (every maximum from its start) never meet the ones
// before it until data follows; a repeated byte has a boundary at every position past the
// minimum. Segments are small here so that a block has many seams and the last segment is
// shorter than the others; the last block is too short for segments.
struct SegmentCase {
    const char *name;
    std::vector<uint8_t> (*data)(uint64_t size);
    uint64_t minimum, mean, maximum;
    uint32_t threads;
    uint64_t segment;
};

std::vector<uint8_t> segment_random(uint64_t size) { return signature_test::random_bytes(size, 31); }
std::vector<uint8_t> segment_pages(uint64_t size) {
    std::vector<uint8_t> data(size);
    kestran::test::SampleImage(size, 2).fill(0, data.data(), size);
    return data;
}
// Random bytes with runs of zeros several maximum lengths long across the seams.
std::vector<uint8_t> segment_zero_runs(uint64_t size) {
    std::vector<uint8_t> data = signature_test::random_bytes(size, 32);
    for (uint64_t at = 50000; at + 150000 < size; at += 230000) std::fill_n(data.begin() + at, 150000, 0);
    return data;
}
std::vector<uint8_t> segment_zeros(uint64_t size) { return std::vector<uint8_t>(size, 0); }
std::vector<uint8_t> segment_repeated(uint64_t size) { return std::vector<uint8_t>(size, 0x2A); }

class BlockletsInSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(BlockletsInSegments, CutWhereOnePassCuts) {
    const SegmentCase &c = GetParam();
    const uint64_t sizes[] = {1000000, 777777, c.segment + c.segment / 2};
    uint64_t total = 0;
    for (uint64_t size : sizes) total += size;
    const std::vector<uint8_t> data = c.data(total);
    blocklet_parser_t *parser = blocklet_parser_create_for_store(BP_KEY_VEZA5, c.minimum, c.mean, c.maximum);
    std::vector<Cut> expected;
    {
        Blocklets plain = make(parser, 0);
        for (uint64_t at = 0, k = 0; k < 3; at += sizes[k++]) blocklets_parse(plain.get(), data.data() + at, sizes[k], nullptr, 0);
        expected = read_all(plain.get());
    }
    Blocklets b = make(parser, 2, 64, 2);
    ASSERT_EQ(blocklets_set_cut_threads(b.get(), c.threads, c.segment), c.threads);
    ASSERT_GE(blocklets_cutters_segments(b->cutters, sizes[0], c.segment), std::min<uint64_t>(c.threads + 1, 4));
    std::vector<Cut> read;
    for (uint64_t at = 0, k = 0; k < 3; at += sizes[k++]) {
        blocklets_parse(b.get(), data.data() + at, sizes[k], nullptr, 0);
        const std::vector<Cut> block = read_all(b.get(), static_cast<uint32_t>(read.size()));
        read.insert(read.end(), block.begin(), block.end());
    }
    EXPECT_EQ(lengths_of(read), lengths_of(expected));
    EXPECT_EQ(read, expected);
    b.reset();
    blocklet_parser_destroy(parser);
}

INSTANTIATE_TEST_SUITE_P(Data, BlockletsInSegments,
                         ::testing::Values(SegmentCase{"Random", segment_random, 512, 2048, 8192, 3, 65536},
                                           SegmentCase{"RandomStoreLengths", segment_random, 8192, 16384, 32768, 7, 100000},
                                           SegmentCase{"Pages", segment_pages, 8192, 16384, 32768, 3, 120000},
                                           SegmentCase{"PagesOneWorker", segment_pages, 512, 2048, 8192, 1, 65536},
                                           SegmentCase{"ZeroRuns", segment_zero_runs, 8192, 16384, 32768, 5, 70000},
                                           SegmentCase{"Zeros", segment_zeros, 8192, 16384, 32768, 3, 100000},
                                           SegmentCase{"RepeatedByte", segment_repeated, 512, 2048, 8192, 3, 65536}),
                         [](const ::testing::TestParamInfo<SegmentCase> &info) { return info.param.name; });

// Hash thread 0 is held back until the reader of blocklet 0 waits on the counter (or has
// already returned, which would be the fault): the other thread's digests raise the hashed
// total above 0 first, and the reader must still get blocklet 0's own digest.
struct HeldBack {
    static std::atomic<blocklets_counter_t *> counter;
    static std::atomic<bool> watching;       // the reader is about to ask for blocklet 0
    static std::atomic<bool> reader_done;

    static bool reader_waits() {
        blocklets_counter_t *c = counter.load();
        trm_mutex_lock(c->mutex);
        const bool waits = c->waiters > 0;
        trm_mutex_unlock(c->mutex);
        return waits;
    }

    static void hook(const blocklets_hash_thread_t *, uint64_t first) {
        if (first % 2 != 0) return;   // thread 1 of 2 runs freely
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reader_done.load() && !(watching.load() && reader_waits()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
};
std::atomic<blocklets_counter_t *> HeldBack::counter{nullptr};
std::atomic<bool> HeldBack::watching{false};
std::atomic<bool> HeldBack::reader_done{false};

class SlowFirstHashThread : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SlowFirstHashThread, ReaderGetsTheBlockletsOwnDigest) {
    Parser parser = step(64, 1000, 2000);
    Blocklets b = make(parser.get(), GetParam(), 1, 2);
    HeldBack::counter = b->counter;
    HeldBack::watching = false;
    HeldBack::reader_done = false;
    blocklets_hash_thread_set_test_hook(&HeldBack::hook);
    const std::vector<uint8_t> data = signature_test::random_bytes(4000, 9);
    blocklets_parse(b.get(), data.data(), data.size(), nullptr, 0);
    const std::vector<Cut> expected = serial(data.data(), {1000, 1000, 1000, 1000});

    Cut one{0, std::vector<uint8_t>(16)};
    blocklets_get(b.get(), 1, &one.length, one.digest.data());   // thread 1's: not held back
    EXPECT_EQ(one, expected[1]);
    HeldBack::watching = true;
    Cut zero{0, std::vector<uint8_t>(16)};
    blocklets_get(b.get(), 0, &zero.length, zero.digest.data());
    HeldBack::reader_done = true;
    EXPECT_EQ(zero, expected[0]);
    EXPECT_EQ(read_all(b.get()), expected);
    b.reset();
    blocklets_hash_thread_set_test_hook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, SlowFirstHashThread, ::testing::Values(2u, 3u));

}  // namespace
}  // namespace blocklets_test
