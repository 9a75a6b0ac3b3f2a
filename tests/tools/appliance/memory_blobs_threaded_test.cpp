// The memory pool with several stores at once, as several connections store: BLOBs sharing
// much of their data, each blocklet matched and referred to or added with its data, all read
// back equal while others store, and every shared blocklet kept once in the end; a damaged
// blocklet, found by the checks behind the stores, fails only its own store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib_trelmoor_c/mem_thin.h"
#include "tests/support/sample_data.h"
#include "tests/tools/appliance/memory_pool_test_util.h"

namespace memory_pool_test {
namespace {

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
                if (k % 8 == 0) { EXPECT_TRUE(pool.read(first_tag, 100000) == shared); }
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

// Stores at once, one of them with a compressed blocklet that decodes to other bytes among
// many sound ones: that store fails with code 6 and keeps nothing, the others are kept whole.
TEST(MemoryPoolThreads, ADamagedBlockletAmongManyFailsOnlyItsStore) {
    constexpr int kStores = 4;
    constexpr int kDamaged = 2;
    Pool pool;
    std::vector<Bytes> streams;
    std::vector<std::vector<Blocklet>> blocklets;
    for (int i = 0; i < kStores; i++) {
        streams.push_back(kestran::test::sample_pages(600000, 90 + i));
        blocklets.push_back(parse(streams.back()));
        for (Blocklet &b : blocklets.back()) b.compress();
    }
    std::vector<Blocklet> &victims = blocklets[kDamaged];
    size_t victim = victims.size() / 2;
    while (victim < victims.size() && (victims[victim].record.flags & DUN_PARSED_BLOCKLET_COMPRESSED) == 0) ++victim;
    ASSERT_LT(victim, victims.size());
    dun_parsed_blocklet_t *damaged = nullptr;
    Error made(dun_parsed_blocklet_damage_compressed(victims[victim].get(), true, 0, &damaged));
    ASSERT_FALSE(made) << made.text();

    std::vector<std::string> tags(kStores);
    std::vector<int32_t> codes(kStores, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; i++) {
        threads.emplace_back([&, i] {
            std::vector<const dun_parsed_blocklet_t *> records;
            for (size_t k = 0; k < blocklets[i].size(); k++) {
                records.push_back(i == kDamaged && k == victim ? damaged : blocklets[i][k].get());
            }
            tags[i] = tag_of(blocklets[i]);
            Pool::Store store(pool);
            Error error(store.add_all_and_finish(records, tags[i]));
            codes[i] = error.code();
        });
    }
    for (std::thread &t : threads) t.join();
    trm_mem_free(damaged);

    for (int i = 0; i < kStores; i++) {
        if (i == kDamaged) {
            EXPECT_EQ(codes[i], 6);
            EXPECT_FALSE(pool.blobs().holds(tags[i]));
        } else {
            EXPECT_EQ(codes[i], 0) << i;
            EXPECT_TRUE(pool.read(tags[i], 65536) == streams[i]) << i;
        }
    }
    // Of the failed store's blocklets only those another store brought are held.
    std::set<std::string> kept;
    for (int i = 0; i < kStores; i++) {
        if (i == kDamaged) continue;
        for (Blocklet &b : blocklets[i]) {
            kept.insert(std::string(reinterpret_cast<const char *>(b.record.hash.digest), 16) +
                        std::to_string(b.record.length));
        }
    }
    EXPECT_EQ(pool.blobs().blocklet_count(), kept.size());
    for (Blocklet &b : victims) {
        const std::string key =
            std::string(reinterpret_cast<const char *>(b.record.hash.digest), 16) + std::to_string(b.record.length);
        EXPECT_EQ(pool.matches(b), kept.count(key) == 1);
    }
}

}  // namespace
}  // namespace memory_pool_test
