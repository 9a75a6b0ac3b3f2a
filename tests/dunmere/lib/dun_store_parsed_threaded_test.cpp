// tests/dunmere/lib/dun_store_parsed_threaded_test.cpp: parsed stores of one pool running at
// once: cycle locks and clusters taken in the one order, one copy of each blocklet, and the
// pool-wide progress counter shared without a lock of its own.
#include <thread>

#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace store_parsed_test {
namespace {

class StoreParsedThreadedTest : public StoreParsedFixture {};

// Eight stores of the same data at once end with one copy of each blocklet holding eight
// references; none of them waits forever on another.
TEST_F(StoreParsedThreadedTest, EightStoresOfTheSameDataKeepOneCopy) {
    ParsedStream stream;
    parse_random(&stream, 1536 << 10, 21);
    constexpr int kThreads = 8;
    std::vector<StoreResult> results(kThreads);
    std::vector<std::unique_ptr<dunmere_test::CapturedLog>> logs;
    for (int i = 0; i < kThreads; i++) logs.push_back(std::make_unique<dunmere_test::CapturedLog>());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] { results[i] = store_stream(stream, options(), 100 + i, logs[i]->get()); });
    }
    for (std::thread &t : threads) t.join();

    uint64_t new_blocklets = 0;
    for (const StoreResult &r : results) {
        ASSERT_EQ(r.clusters.size(), stream.blocklets.size());
        new_blocklets += r.summary.new_count;
    }
    EXPECT_EQ(new_blocklets, stream.blocklets.size());
    for (size_t i = 0; i < stream.blocklets.size(); i++) {
        for (const StoreResult &r : results) ASSERT_EQ(r.clusters[i], results[0].clusters[i]) << i;
    }
    for (size_t i = 0; i < stream.blocklets.size(); i += 53) {
        dun_cluster_blocklet_entry_t entry;
        ASSERT_TRUE(read_record(results[0].clusters[i], &stream.blocklets[i].hash, &entry)) << i;
        EXPECT_EQ(entry.reference_count, static_cast<uint32_t>(kThreads)) << i;
    }
}

}  // namespace
}  // namespace store_parsed_test
