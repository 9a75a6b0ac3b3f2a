// The blocklets object with threads: a background parser and hash threads give the cuts and
// digests of the caller's-thread way while a consumer reads along, and a reader of one digest
// waits for that blocklet's own hash thread even when the others are ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/blocklets_counter.h"
#include "lib_trelmoor_c/blocklets_hash_thread.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/blocklets_test_util.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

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
