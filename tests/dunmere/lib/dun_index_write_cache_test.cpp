// The write cache of a Hybrid cycle: its capacity per cycle, when it is full, and what a
// lookup learns from added, removed and flushed entries.
#include <gtest/gtest.h>

#include <set>

#include "dunmere/lib/dun_index_write_cache.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

// Exercises a cycle's write cache by adding, removing and flushing entries, then comparing its
// counts and lookup answers with what those steps must leave behind. WriteCache ties one cache to
// a scope, so it is initialised from the settings and a cycle number and destroyed with the test
// or loop pass. The lookups go through a CycleModel, whose match function decides whether a cached
// entry really belongs to the key. The steps in a test build on each other, because later checks
// depend on which slot an earlier addition took.
struct WriteCache {
    WriteCache(const dun_settings_t *settings, uint32_t cycle) { dun_index_write_cache_init(&cache, settings, cycle); }
    ~WriteCache() { dun_index_write_cache_destroy(&cache); }
    int lookup(uint64_t key, const CycleModel &model, dun_statistics_t *statistics, uint32_t *cluster) {
        int state = -1;
        Error error(dun_index_write_cache_lookup(&cache, nullptr, key, &key, &CycleModel::match,
                                                 const_cast<CycleModel *>(&model), statistics, &state, cluster));
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_FALSE(error) << error.text();
        return state;
    }
    dun_index_write_cache_t cache;
};

// With the default 16384 bytes a cycle's cache holds 910 to 1820 entries, fixed by its number.
TEST(IndexWriteCache, CapacityIsDrawnPerCycleBetweenTwoThirdsAndFourThirds) {
    Settings settings = new_settings();
    // At 12 bytes an entry, 16384 bytes hold 1365 whole entries; four thirds of that is 1820 and
    // two thirds is 910.
    EXPECT_EQ(dun_index_write_cache_max_capacity(settings.get()), 1820u);
    std::set<uint32_t> seen;
    for (uint32_t cycle = 0; cycle < 300; ++cycle) {
        WriteCache a(settings.get(), cycle);
        WriteCache b(settings.get(), cycle);
        EXPECT_EQ(a.cache.capacity, b.cache.capacity);
        EXPECT_GE(a.cache.capacity, 910);
        EXPECT_LE(a.cache.capacity, 1820);
        EXPECT_EQ(dun_index_write_cache_memory_size(&a.cache), a.cache.capacity * 12u + 32u);
        seen.insert(a.cache.capacity);
    }
    // Repeats are allowed, since 300 cycles draw from just 911 possible capacities; a constant or
    // barely varying draw would fail.
    EXPECT_GT(seen.size(), 200u);
}

TEST(IndexWriteCache, FullOneEntryBeforeCapacity) {
    Settings settings = new_settings();
    WriteCache w(settings.get(), 7);
    const uint32_t capacity = w.cache.capacity;
    // Starts at 1 because cluster 0 can't be added. Each pair is new, so every pass takes one
    // slot, whether as an addition or a removal, and capacity - 1 entries are held at the end.
    for (uint32_t i = 1; i < capacity; ++i) {
        ASSERT_FALSE(dun_index_write_cache_nearly_full(&w.cache)) << i;
        if (i % 2 == 0) {
            dun_index_write_cache_add(&w.cache, i, i);
        } else {
            dun_index_write_cache_remove(&w.cache, i, i);
        }
    }
    EXPECT_TRUE(dun_index_write_cache_nearly_full(&w.cache));
    EXPECT_TRUE(dun_index_write_cache_has_room(&w.cache, 0));
    EXPECT_FALSE(dun_index_write_cache_has_room(&w.cache, 1));
    // The last slot can still be filled after the cache reports nearly full: with a capacity of
    // 1000, entry 1000 is accepted and the next one aborts.
    dun_index_write_cache_add(&w.cache, capacity, capacity);
    EXPECT_EQ(dun_index_write_cache_get_count(&w.cache), capacity);
    EXPECT_DEATH(dun_index_write_cache_add(&w.cache, 1, 1), "Cache is already full\\.");
    // The pair (1, 1) was already recorded as removed in the first pass, so a full cache refuses
    // even a repeated removal.
    EXPECT_DEATH(dun_index_write_cache_remove(&w.cache, 1, 1), "Cache is already full\\.");
}

TEST(IndexWriteCache, LookupAnswersFoundRemovedOrUnknown) {
    Settings settings = new_settings();
    Statistics statistics = new_statistics();
    WriteCache w(settings.get(), 1);
    CycleModel model;
    model.add(10, 1);
    model.add(20, 2);
    // The cache takes the cluster before the key, the model the key before the cluster.
    dun_index_write_cache_add(&w.cache, 1, 10);
    dun_index_write_cache_add(&w.cache, 2, 20);
    dun_index_write_cache_add(&w.cache, 9, 30);   // the match function rejects it
    uint32_t cluster = 0;
    EXPECT_EQ(w.lookup(20, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_FOUND);
    EXPECT_EQ(cluster, 2u);
    EXPECT_EQ(w.lookup(30, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_UNKNOWN);
    EXPECT_EQ(w.lookup(40, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_UNKNOWN);
    // The variable held 2 after the lookup of key 20, so an unknown answer resets it.
    EXPECT_EQ(cluster, 0u);
    // Added then removed: known to be gone; the last addition fills the hole.
    dun_index_write_cache_remove(&w.cache, 1, 10);
    EXPECT_EQ(w.lookup(10, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_REMOVED);
    EXPECT_EQ(dun_index_write_cache_get_added_count(&w.cache), 2u);
    EXPECT_EQ(dun_index_write_cache_get_added(&w.cache)[0].key, 30u);
    EXPECT_TRUE(dun_index_write_cache_has_removed(&w.cache, 1, 10));
    // A second removal of the same pair is recorded once.
    dun_index_write_cache_remove(&w.cache, 1, 10);
    EXPECT_EQ(dun_index_write_cache_get_removed_count(&w.cache), 1u);
    // Of the four lookups, 20 (found) and 10 (removed) count as hits; the unknown 30 and 40 don't.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_WRITE_CACHE_HITS), 2);
}

// Flushed additions stay visible to lookups; a removal of one clears it in place.
TEST(IndexWriteCache, FlushedAdditionsStayVisibleUntilOverwrittenOrCleared) {
    Settings settings = new_settings();
    Statistics statistics = new_statistics();
    WriteCache w(settings.get(), 2);
    CycleModel model;
    for (uint32_t i = 1; i <= 3; ++i) {
        model.add(i * 100, i);
        dun_index_write_cache_add(&w.cache, i, i * 100);
    }
    dun_index_write_cache_flushed(&w.cache);
    EXPECT_EQ(dun_index_write_cache_get_count(&w.cache), 0u);
    EXPECT_EQ(dun_index_write_cache_get_added(&w.cache), nullptr);
    uint32_t cluster = 0;
    EXPECT_EQ(w.lookup(300, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_FOUND);
    dun_index_write_cache_add(&w.cache, 4, 400);   // overwrites the flushed item 0
    model.add(400, 4);
    // The model still knows key 100, so the answer shows that the cache itself has lost the entry.
    EXPECT_EQ(w.lookup(100, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_UNKNOWN);
    EXPECT_EQ(w.lookup(200, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_FOUND);
    dun_index_write_cache_remove(&w.cache, 2, 200);
    EXPECT_EQ(w.lookup(200, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_REMOVED);
    // Only cluster 4 counts as added; clearing the flushed entry for 200 in place leaves the new
    // addition alone.
    EXPECT_EQ(dun_index_write_cache_get_added_count(&w.cache), 1u);
    dun_index_write_cache_clear(&w.cache);
    EXPECT_EQ(w.lookup(300, model, statistics.get(), &cluster), DUN_INDEX_WRITE_CACHE_UNKNOWN);
    EXPECT_DEATH(dun_index_write_cache_add(&w.cache, 0, 5), "Can't add DUN_CLUSTER_NONE\\.");
}

}  // namespace
}  // namespace dunmere_test
