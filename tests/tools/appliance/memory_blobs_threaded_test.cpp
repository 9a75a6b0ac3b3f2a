// The memory pool with several stores at once, as several connections store: BLOBs sharing
// much of their data, each blocklet matched and referred to or added with its data, all read
// back equal while others store, and every shared blocklet kept once in the end.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/sample_data.h"
#include "tests/tools/appliance/memory_pool_test_util.h"

namespace {

using namespace memory_pool_test;

TEST(MemoryPoolThreads, OverlappingStoresAllReadBackEqual) {
    constexpr int kStores = 4;
    Pool pool;
    const Bytes shared = kestran::test::sample_pages(400000, 70);
    std::vector<Bytes> streams;
    std::vector<std::vector<Blocklet>> blocklets;
    for (int i = 0; i < kStores; i++) {
        Bytes data = kestran::test::sample_text(100000, 71 + i);
        data.insert(data.end(), shared.begin(), shared.end());
        streams.push_back(data);
        blocklets.push_back(parse(data));
        for (size_t k = 0; k < blocklets.back().size(); k += 2) blocklets.back()[k].compress();
    }
    // A BLOB kept before the others start, read back again and again while they store.
    std::vector<Blocklet> first = parse(shared);
    const std::string first_tag = pool.store(first);

    std::vector<std::string> tags(kStores);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; i++) {
        threads.emplace_back([&, i] {
            Pool::Store store(pool);
            for (size_t k = 0; k < blocklets[i].size(); k++) {
                Error error(store.add_matched(blocklets[i][k]));
                ASSERT_FALSE(error) << error.text();
                if (k % 8 == 0) EXPECT_TRUE(pool.read(first_tag, 100000) == shared);
            }
            tags[i] = tag_of(blocklets[i]);
            Error error(store.finish(tags[i]));
            ASSERT_FALSE(error) << error.text();
        });
    }
    for (std::thread &t : threads) t.join();

    std::set<std::string> distinct;
    for (int i = 0; i < kStores; i++) {
        EXPECT_TRUE(pool.read(tags[i], 77777) == streams[i]) << i;
        for (Blocklet &b : blocklets[i]) {
            distinct.insert(std::string(reinterpret_cast<const char *>(b.record.hash.digest), 16) +
                            std::to_string(b.record.length));
            EXPECT_TRUE(pool.matches(b));
        }
    }
    for (Blocklet &b : first)
        distinct.insert(std::string(reinterpret_cast<const char *>(b.record.hash.digest), 16) +
                        std::to_string(b.record.length));
    EXPECT_EQ(pool.blobs().blocklet_count(), distinct.size());
}

}  // namespace
