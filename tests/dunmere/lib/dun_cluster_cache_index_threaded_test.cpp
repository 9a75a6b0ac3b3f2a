// The cluster cache index under concurrent adders and lookups: the map never fills, the
// capacity is overshot by at most one entry per adder, and the warning comes once.
#include "dunmere/lib/dun_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dunmere/lib/dun_blocklet_map.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

// Eight threads each add a cluster of their own to one index with room for a single cluster, then
// look up their own blocklets while other threads may still be adding. Together they bring more
// entries than fit, so they race for the last places. The count, the full flag and the warning are
// checked after all threads have joined, when the index no longer changes.
TEST(ClusterCacheIndexThreads, ConcurrentAddersNeverOverfill) {
    std::unique_ptr<cluster_test::Pool> pool = cluster_test::Pool::small();
    const uint64_t capacity = dun_cluster_capacity(pool->settings(), pool->states());
    dun_cluster_cache_index_t *index = nullptr;
    dunmere_test::Error error =
        dun_cluster_cache_index_create(pool->settings(), pool->states(), pool->log(), 1, &index);
    ASSERT_FALSE(error) << error.text();
    constexpr uint32_t kAdders = 8;
    std::vector<cluster_test::Cluster> clusters;
    for (uint32_t n = 1; n <= kAdders; ++n) {
        clusters.push_back(pool->cluster(n));
        // Seeds run from 100 to 159 for cluster 1 and from 200 to 259 for cluster 2, so no two
        // clusters share data.
        for (uint32_t i = 0; i < 60; ++i) pool->add(clusters.back().get(), cluster_test::random_bytes(n * 100 + i, 300));
    }
    // The 480 blocklets must exceed the capacity, or the index would never get full and the checks
    // below would mean nothing.
    ASSERT_GT(60u * kAdders, capacity);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kAdders; ++t) {
        threads.emplace_back([&, t] {
            dun_cluster_cache_index_add_cluster(index, clusters[t].get(), false);
            array_t *found = array_create(sizeof(uint32_t));
            for (uint32_t i = 0; i < 60; ++i) {
                // The results are not checked, as which blocklets found room depends on timing;
                // the lookups are there to run beside the adds. No statistics are passed.
                dun_cluster_cache_index_lookup(index, nullptr,
                                               dun_cluster_blocklets_get_hash_prefix(
                                                   dun_cluster_get_blocklets(clusters[t].get()), i),
                                               found);
            }
            array_destroy(found);
        });
    }
    for (std::thread &thread : threads) thread.join();
    const uint64_t count = dun_cluster_cache_index_get_count(index);
    EXPECT_GE(count, capacity);
    // With one place left all eight adders may pass the room check before one of them enters,
    // which ends at capacity - 1 + 8, just below this bound.
    EXPECT_LT(count, capacity + kAdders);
    // Even with the overshoot the map must keep a free slot.
    EXPECT_LT(count, dun_blocklet_map_slots_for(capacity));
    EXPECT_TRUE(dun_cluster_cache_index_is_full(index));
    EXPECT_EQ(pool->captured().count("Cluster cache index is full."), 1u);
    dun_cluster_cache_index_destroy(index);
}

}  // namespace
