// The cluster cache index: which blocklets enter, lookups and the hit statistic, the room check
// for every entry with its one warning, and resizing up and down.
#include "dunmere/lib/dun_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dunmere/lib/dun_blocklet_map.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using dunmere_test::Error;

// Blocklets of seeded random data are added to a cluster cache index through its cluster and range
// calls, and the tests then check its count, its lookups, its full flag and its memory. The
// fixture holds a small pool that supplies the settings, states, log and statistics for these
// calls, and each index sits in a handle that destroys it at the end of the test. Capacities are
// asked for in clusters but checked in entries, through the number of blocklets one cluster can
// hold. The last test leaves the index out and drives the resize callback on a bare blocklet map.
struct CacheIndexTestDeleter {
    void operator()(dun_cluster_cache_index_t *index) const { dun_cluster_cache_index_destroy(index); }
};
using CacheIndexHandle = std::unique_ptr<dun_cluster_cache_index_t, CacheIndexTestDeleter>;

class ClusterCacheIndex : public ::testing::Test {
protected:
    // A failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value; a null index gives an empty handle, which destroys nothing.
    CacheIndexHandle make(uint64_t clusters) {
        dun_cluster_cache_index_t *raw = nullptr;
        Error error = dun_cluster_cache_index_create(pool->settings(), pool->states(), pool->log(), clusters, &raw);
        EXPECT_FALSE(error) << error.text();
        return CacheIndexHandle(raw);
    }
    // A cluster with `count` blocklets of distinct data (the same data for the same seed).
    cluster_test::Cluster cluster(uint32_t number, uint32_t count, uint32_t seed = 0, uint32_t references = 1) {
        cluster_test::Cluster c = pool->cluster(number);
        // The random seeds of two cluster seeds stay apart while count is at most 1000: seed 7
        // covers 7000 upwards, seed 8 starts at 8000. With references 0 the blocklets are dead
        // from the start.
        for (uint32_t i = 0; i < count; ++i) pool->add(c.get(), cluster_test::random_bytes(seed * 1000 + i, 300), 0, references);
        return c;
    }
    uint64_t prefix(const dun_cluster_t *c, uint32_t i) {
        return dun_cluster_blocklets_get_hash_prefix(dun_cluster_get_blocklets(c), i);
    }
    // Returns the cluster numbers found for a key, sorted so that tests do not depend on the order
    // of the map. They are copied out before the array that owns them is destroyed.
    std::vector<uint32_t> lookup(dun_cluster_cache_index_t *index, uint64_t key) {
        array_t *found = array_create(sizeof(uint32_t));
        dun_cluster_cache_index_lookup(index, pool->statistics(), key, found);
        const auto *data = static_cast<const uint32_t *>(array_get_data(found));
        std::vector<uint32_t> out(data, data + array_get_length(found));
        array_destroy(found);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<cluster_test::Pool> pool = cluster_test::Pool::small();
    // Must stay below the pool: members are initialised in the order they are declared, and this
    // one reads the pool.
    uint64_t per_cluster = dun_cluster_capacity(pool->settings(), pool->states());
};

TEST_F(ClusterCacheIndex, DeadBlockletsEnterOnlyWhenAllAreAsked) {
    CacheIndexHandle index = make(4);
    cluster_test::Cluster dead = cluster(3, 5, 1, 0);
    dun_cluster_cache_index_add_cluster(index.get(), dead.get(), false);
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 0u);
    dun_cluster_cache_index_add_cluster(index.get(), dead.get(), true);
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 5u);
    cluster_test::Cluster live = cluster(4, 2, 2);
    // Start 1, count 1: only the second of the two live blocklets enters, which makes 5 + 1 = 6
    // and leaves the first one unfound.
    dun_cluster_cache_index_add_range(index.get(), live.get(), 1, 1, false);
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 6u);
    EXPECT_TRUE(lookup(index.get(), prefix(live.get(), 0)).empty());
    // Takes out the five dead entries and leaves the live one, 6 - 5 = 1.
    dun_cluster_cache_index_remove_unreferenced(index.get(), dead.get());
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 1u);
    // The cluster has two blocklets but only one was entered; removing the other, absent one must
    // not upset the count.
    dun_cluster_cache_index_remove_cluster(index.get(), live.get());
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 0u);
}

TEST_F(ClusterCacheIndex, LookupFindsEveryClusterAndCountsOneHit) {
    CacheIndexHandle index = make(4);
    cluster_test::Cluster a = cluster(5, 3, 7);
    // The same seed as the first cluster, so both hold the same three blocklets and each prefix
    // leads to two clusters.
    cluster_test::Cluster b = cluster(9, 3, 7);
    dun_cluster_cache_index_add_cluster(index.get(), a.get(), false);
    dun_cluster_cache_index_add_cluster(index.get(), b.get(), false);
    EXPECT_EQ(lookup(index.get(), prefix(a.get(), 1)), (std::vector<uint32_t>{5, 9}));
    // One lookup is one hit, even though it found two clusters.
    EXPECT_EQ(pool->stat(DUN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 1);
    // Flipping the lowest bit makes a key that was not entered; the miss must leave the hit count
    // at 1.
    EXPECT_TRUE(lookup(index.get(), prefix(a.get(), 1) ^ 1).empty());
    EXPECT_EQ(pool->stat(DUN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 1);
    // The memory follows the capacity asked for, four clusters' worth of entries, and not the six
    // entries held.
    EXPECT_EQ(dun_cluster_cache_index_get_memory(index.get()),
              dun_blocklet_map_predict_memory(4 * per_cluster) + DUN_CLUSTER_CACHE_INDEX_RECORD_SIZE);
}

// Room is checked before every entry: one cluster's blocklets cannot take the index past its
// capacity. The full flag stays set after the index grows, but a grown index takes entries.
TEST_F(ClusterCacheIndex, FullAtCapacityWarnsOnceAndStaysFullAfterGrowing) {
    CacheIndexHandle index = make(1);
    // Were the capacity a multiple of 100, the index would fill exactly at the end of a batch, and
    // a room check made once per cluster would pass this test too.
    ASSERT_NE(per_cluster % 100, 0u) << "a batch must end past the capacity";
    ASSERT_EQ(dun_cluster_cache_index_get_capacity(index.get()), per_cluster);
    const uint32_t each = 100;
    std::vector<cluster_test::Cluster> clusters;
    // Runs until one batch goes past the capacity: with room for 250 entries it would add three
    // clusters of 100, the third only in part.
    for (uint32_t n = 1; n * each <= per_cluster + each; ++n) {
        // All clusters share seed 3 and so the same 100 prefixes; the count reaches the capacity
        // only because the same prefix in another cluster is an entry of its own.
        clusters.push_back(cluster(n, each, 3));
        dun_cluster_cache_index_add_cluster(index.get(), clusters.back().get(), false);
    }
    ASSERT_GT(clusters.size() * each, per_cluster);
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), per_cluster);
    EXPECT_TRUE(dun_cluster_cache_index_is_full(index.get()));
    // One more add to a full index, to show that the warning is not repeated.
    dun_cluster_cache_index_add_cluster(index.get(), clusters.front().get(), true);
    EXPECT_EQ(pool->captured().count("Cluster cache index is full."), 1u);

    Error error = dun_cluster_cache_index_resize(pool->log(), index.get(), pool->settings(), pool->states(), 3);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_cluster_cache_index_get_capacity(index.get()), 3 * per_cluster);
    EXPECT_TRUE(dun_cluster_cache_index_is_full(index.get()));
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), per_cluster);
    cluster_test::Cluster late = cluster(77, 10, 4);
    dun_cluster_cache_index_add_cluster(index.get(), late.get(), false);
    EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), per_cluster + 10);
    // Index 9 is the last of the ten late blocklets, so the whole cluster went in although the
    // full flag is still set.
    EXPECT_EQ(lookup(index.get(), prefix(late.get(), 9)), std::vector<uint32_t>{77});
    EXPECT_EQ(pool->captured().count("Cluster cache index is full."), 1u);
}

TEST_F(ClusterCacheIndex, ShrinkingKeepsEveryEntry) {
    CacheIndexHandle index = make(8);
    cluster_test::Cluster a = cluster(2, 40, 5);
    cluster_test::Cluster b = cluster(3, 40, 6);
    dun_cluster_cache_index_add_cluster(index.get(), a.get(), false);
    dun_cluster_cache_index_add_cluster(index.get(), b.get(), false);
    // Zero clusters ask for less room than the 80 entries need, so the resize must go by the
    // entries held. The second resize starts from what the first one left.
    for (const uint64_t clusters : {uint64_t{0}, uint64_t{1}}) {
        Error error = dun_cluster_cache_index_resize(pool->log(), index.get(), pool->settings(), pool->states(), clusters);
        ASSERT_FALSE(error) << error.text();
        EXPECT_GE(dun_cluster_cache_index_get_capacity(index.get()), 80u);
        EXPECT_EQ(dun_cluster_cache_index_get_count(index.get()), 80u);
        for (uint32_t i = 0; i < 40; ++i) {
            // Seeds 5 and 6 give different data, so each prefix must lead to its own cluster alone
            // after the copy.
            EXPECT_EQ(lookup(index.get(), prefix(a.get(), i)), std::vector<uint32_t>{2});
            EXPECT_EQ(lookup(index.get(), prefix(b.get(), i)), std::vector<uint32_t>{3});
        }
    }
}

// The cache's copy walk of a resize: each pair enters the new map once, colliding prefixes of
// two clusters included, and the walk is told to go on.
TEST_F(ClusterCacheIndex, TheCopyWalkEntersEachPairOnceAndGoesOn) {
    dun_blocklet_map_t *map = nullptr;
    ASSERT_FALSE(Error(dun_blocklet_map_create(16, pool->log(), &map)));
    const std::pair<uint64_t, uint32_t> pairs[] = {{0x1234, 5}, {0x1234, 6}, {0x99, 5}, {0x1234, 5}};
    // The fourth pair repeats the first: it adds nothing, leaving 3 entries, but the callback
    // still returns true, since false would end the walk early.
    for (const auto &[prefix, cluster] : pairs) EXPECT_TRUE(dun_cluster_cache_copy_index_entry(map, prefix, cluster));
    EXPECT_EQ(dun_blocklet_map_get_count(map), 3u);
    array_t *found = array_create(sizeof(uint32_t));
    EXPECT_EQ(dun_blocklet_map_get(map, 0x1234, found), 2u);
    const auto *data = static_cast<const uint32_t *>(array_get_data(found));
    std::vector<uint32_t> clusters(data, data + 2);
    std::sort(clusters.begin(), clusters.end());
    EXPECT_EQ(clusters, (std::vector<uint32_t>{5, 6}));
    array_destroy(found);
    dun_blocklet_map_destroy(map);
}

}  // namespace
