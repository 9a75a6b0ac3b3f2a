// The cycle cache entry and its back ends: what each mode reads and writes, its lookups, the
// check-out rules, and one reference model that every mode must follow.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_disk_cache_cycle.h"
#include "dunmere/lib/dun_hybrid_cycle.h"
#include "dunmere/lib/dun_index_write_cache.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"
#include "tests/support/crash_harness.h"

namespace dunmere_test {
namespace {

namespace crash = kestran::test::crash;

constexpr uint32_t kCacheBuckets = 8;

class CycleCacheTest : public ::testing::Test {
protected:
    CycleCacheTest() {
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleWriteCacheSize_, 1024);
        dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapSize_, 256);
        files.make_cycles(1);
    }
    uint64_t key(uint32_t home, uint32_t id) const { return cycle_key(home, kCacheBuckets, id); }
    // `count` entries homed at `home` (clusters first_cluster, first_cluster + 1, ...), on disk.
    void fill_on_disk(uint32_t home, uint32_t count, uint32_t first_cluster, uint32_t first_id = 0) {
        Cycle cycle(dun_cycle_create(settings.get()));
        Error error(dun_cycle_read(files.array(), nullptr, files.statistics.get(), settings.get(), cycle.get(), 0));
        ASSERT_FALSE(error) << error.text();
        for (uint32_t i = 0; i < count; ++i) {
            dun_cycle_insert(cycle.get(), nullptr, first_cluster + i, key(home, first_id + i));
            model.add(key(home, first_id + i), first_cluster + i);
        }
        ASSERT_FALSE(Error(dun_cycle_write(files.array(), nullptr, files.statistics.get(), cycle.get())));
    }
    int64_t stat(uint32_t n) const { return files.stat(n); }

    Settings settings = cycle_settings(kCacheBuckets);
    IndexFiles files{settings.get(), "dunmere-cycle-cache"};
    CycleModel model;
};

// ---------------------------------------------------------------------------------------
// Disk

// A lookup of an absent key whose home bucket is full reads the next bucket too and leaves it
// named in the record; an insert after the lookup writes that bucket.
TEST_F(CycleCacheTest, DiskLookupNamesTheOverflowBucketAndInsertAtWritesThere) {
    fill_on_disk(2, 42, 1);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_DISK);
    bool found = true;
    uint32_t cluster = 7;
    const uint64_t absent = key(2, 500);
    ASSERT_FALSE(Error(entry.lookup(model, absent, &found, &cluster)));
    EXPECT_FALSE(found);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(entry.record.bucket, 3u);
    EXPECT_EQ(entry.record.key, absent);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_COUNT), 2);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_OVERFLOW_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_NOT_FOUND_COUNT), 1);
    ASSERT_FALSE(Error(entry.insert_at(99, absent)));
    EXPECT_EQ(entry.record.key, 0u) << "the record is spent";
    EXPECT_EQ(stat(DUN_STAT_BUCKET_WRITE_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT), 1) << "only the fixture's";
    EXPECT_EQ(dun_cycle_find(entry.on_disk().get(), 99, absent), 3u);
    model.add(absent, 99);
    ASSERT_FALSE(Error(entry.lookup(model, absent, &found, &cluster)));
    EXPECT_TRUE(found);
    EXPECT_EQ(cluster, 99u);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_FOUND_COUNT), 1);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 1u) << "counted from the insert only";
    EXPECT_DEATH((void)entry.insert_at(1, key(2, 501)), "Context does not match blocklet\\.");
}

// Removing from a full home bucket rewrites the whole cycle and pulls an overflow entry back;
// from a home bucket that is not full only that bucket is written.
TEST_F(CycleCacheTest, DiskRemoveFromAFullHomeRewritesTheCycle) {
    fill_on_disk(2, 44, 1);   // 42 in bucket 2, two in bucket 3
    fill_on_disk(5, 3, 100, 100);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_DISK);
    const int64_t writes = stat(DUN_STAT_CYCLE_WRITE_COUNT);
    ASSERT_FALSE(Error(entry.remove(5, key(2, 4))));
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
    Cycle disk = entry.on_disk();
    EXPECT_EQ(dun_cycle_find(disk.get(), 5, key(2, 4)), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(dun_cycle_find(disk.get(), 43, key(2, 42)), 2u) << "pulled back";
    EXPECT_EQ(dun_cycle_find(disk.get(), 44, key(2, 43)), 3u);
    // An entry in the overflow bucket: its home is full again, so the cycle is rewritten too.
    ASSERT_FALSE(Error(entry.remove(44, key(2, 43))));
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT) - writes, 2);
    EXPECT_EQ(dun_cycle_find(entry.on_disk().get(), 44, key(2, 43)), DUN_CYCLE_NOT_FOUND);
    // A home bucket that is not full: one bucket.
    const int64_t buckets = stat(DUN_STAT_BUCKET_WRITE_COUNT);
    ASSERT_FALSE(Error(entry.remove(101, key(5, 101))));
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT) - writes, 2);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_WRITE_COUNT) - buckets, 1);
    EXPECT_EQ(dun_cycle_get_entry_count(entry.on_disk().get()), 44u);
    // Missing entries are no error and write nothing.
    ASSERT_FALSE(Error(entry.remove(101, key(5, 101), true)));
    EXPECT_EQ(stat(DUN_STAT_BUCKET_WRITE_COUNT) - buckets, 1);
    EXPECT_TRUE(entry.log() != nullptr && files.log.has("Error deleting cycle entry, entry is missing."));
}

// Disk answers "unknown" from memory without reading; Extended reads and answers; the disk
// pass after them answers "not found" for Extended without reading.
TEST_F(CycleCacheTest, InMemoryLookupOfTheDiskModes) {
    fill_on_disk(1, 3, 1);
    for (uint32_t mode : {DUN_INDEX_CACHE_DISK, DUN_INDEX_CACHE_EXTENDED}) {
        SCOPED_TRACE(mode);
        CycleEntry entry(settings.get(), files, mode);
        const int64_t reads = stat(DUN_STAT_BUCKET_READ_COUNT);
        int code = -1;
        uint32_t cluster = 9;
        ASSERT_FALSE(Error(entry.lookup_in_memory(model, key(1, 1), &code, &cluster)));
        bool found = false;
        if (mode == DUN_INDEX_CACHE_DISK) {
            EXPECT_EQ(code, DUN_CYCLE_CACHE_UNKNOWN);
            EXPECT_EQ(cluster, 0u);
            EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_COUNT), reads);
            ASSERT_FALSE(Error(entry.lookup_on_disk(model, key(1, 1), &found, &cluster)));
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(code, DUN_CYCLE_CACHE_FOUND);
            EXPECT_EQ(cluster, 2u);
            ASSERT_FALSE(Error(entry.lookup_in_memory(model, key(1, 9), &code, &cluster)));
            EXPECT_EQ(code, DUN_CYCLE_CACHE_ABSENT);
            const int64_t before = stat(DUN_STAT_BUCKET_READ_COUNT);
            ASSERT_FALSE(Error(entry.lookup_on_disk(model, key(1, 1), &found, &cluster)));
            EXPECT_FALSE(found);
            EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_COUNT), before);
        }
    }
}

// An insert into an entry that was never loaded loads it first: in Disk mode that moves the
// cycle's pending disk-cache entries into the cycle on disk.
TEST_F(CycleCacheTest, DiskLoadMergesPendingEntriesIntoTheCycleOnDisk) {
    fill_on_disk(4, 2, 1);
    files.open_disk_cache();
    dun_index_write_cache_t cache;
    dun_index_write_cache_init(&cache, settings.get(), 0);
    dun_index_write_cache_add(&cache, 70, key(4, 70));
    dun_index_write_cache_remove(&cache, 1, key(4, 0));
    ASSERT_FALSE(Error(dun_index_disk_cache_write_cycle(files.disk_cache(), nullptr, 0, &cache)));
    dun_index_write_cache_destroy(&cache);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_DISK);
    ASSERT_FALSE(Error(entry.insert(80, key(4, 80))));
    Cycle disk = entry.on_disk();
    EXPECT_NE(dun_cycle_find(disk.get(), 70, key(4, 70)), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(dun_cycle_find(disk.get(), 1, key(4, 0)), DUN_CYCLE_NOT_FOUND);
    EXPECT_NE(dun_cycle_find(disk.get(), 80, key(4, 80)), DUN_CYCLE_NOT_FOUND);
    EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
}

// ---------------------------------------------------------------------------------------
// Hybrid

dun_hybrid_cycle_t *hybrid_of(const CycleEntry &entry) {
    return static_cast<dun_hybrid_cycle_t *>(dun_cycle_cache_get_state(entry.get()));
}

TEST_F(CycleCacheTest, HybridFilterMissReadsNothing) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapSize_, 8192);
    fill_on_disk(3, 5, 1);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_HYBRID);
    ASSERT_FALSE(Error(entry.load()));
    const int64_t reads = stat(DUN_STAT_BUCKET_READ_COUNT);
    bool found = true;
    uint32_t cluster = 0;
    uint32_t misses = 0;
    for (uint32_t id = 1000; id < 1020; ++id) {
        if (dun_bitmap_test(&hybrid_of(entry)->filter, key(3, id))) continue;
        ++misses;
        ASSERT_FALSE(Error(entry.lookup(model, key(3, id), &found, &cluster)));
        EXPECT_FALSE(found);
    }
    EXPECT_GT(misses, 15u);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_COUNT), reads);
    EXPECT_EQ(stat(DUN_STAT_BITMAP_TEST_COUNT), misses);
    EXPECT_EQ(stat(DUN_STAT_BITMAP_HIT_COUNT), 0);
    // A key on disk passes the filter, is unknown to the write cache and read from disk.
    ASSERT_FALSE(Error(entry.lookup(model, key(3, 2), &found, &cluster)));
    EXPECT_TRUE(found);
    EXPECT_EQ(cluster, 3u);
    EXPECT_EQ(stat(DUN_STAT_BITMAP_HIT_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_BUCKET_READ_COUNT), reads + 1);
}

// Inserts collect in the write cache; the one that finds it full first writes the cycle with
// everything pending, then starts over.
TEST_F(CycleCacheTest, HybridFullWriteCacheIsWrittenFirst) {
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_HYBRID);
    ASSERT_FALSE(Error(entry.load()));
    const uint32_t capacity = hybrid_of(entry)->write_cache.capacity;
    ASSERT_GE(capacity, 56u);
    uint32_t n = 0;
    while (!dun_index_write_cache_nearly_full(&hybrid_of(entry)->write_cache)) {
        ++n;
        ASSERT_FALSE(Error(entry.insert(n, key(n % kCacheBuckets, n))));
    }
    EXPECT_EQ(n, capacity - 1);
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT), 0);
    ASSERT_FALSE(Error(entry.insert(n + 1, key(0, n + 1))));
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT), 1);
    EXPECT_EQ(dun_index_write_cache_get_count(&hybrid_of(entry)->write_cache), 1u);
    Cycle disk = entry.on_disk();
    EXPECT_EQ(dun_cycle_get_entry_count(disk.get()), n);
    EXPECT_EQ(dun_cycle_find(disk.get(), n + 1, key(0, n + 1)), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), n + 1);
    EXPECT_TRUE(dun_hybrid_cycle_wants_check_out(entry.get())) << "one new entry";
}

// Saved through the disk cache (at close), the write cache comes back at the next load.
TEST_F(CycleCacheTest, HybridFlushSavesThroughTheDiskCacheAndLoadTakesItBack) {
    files.open_disk_cache();
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_HYBRID);
    for (uint32_t i = 1; i <= 5; ++i) {
        ASSERT_FALSE(Error(entry.insert(i, key(i, i))));
        model.add(key(i, i), i);
    }
    ASSERT_FALSE(Error(entry.flush()));
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT), 0);
    EXPECT_FALSE(dun_index_disk_cache_is_empty(files.disk_cache()));
    dun_cycle_cache_unload(entry.get());
    bool found = false;
    uint32_t cluster = 0;
    ASSERT_FALSE(Error(entry.lookup(model, key(3, 3), &found, &cluster)));
    EXPECT_TRUE(found);
    EXPECT_EQ(dun_index_write_cache_get_added_count(&hybrid_of(entry)->write_cache), 5u);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 5u);
    EXPECT_TRUE(dun_index_disk_cache_is_empty(files.disk_cache()));
}

// ---------------------------------------------------------------------------------------
// Memory

TEST_F(CycleCacheTest, MemoryLookupPromotesHitsOnlyUnderLru) {
    fill_on_disk(6, 4, 1);
    for (int64_t method : {DUN_CYCLE_SIFT_FIFO, DUN_CYCLE_SIFT_LRU}) {
        SCOPED_TRACE(method);
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftMethod_, method);
        CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_MEMORY);
        bool found = false;
        uint32_t cluster = 0;
        ASSERT_FALSE(Error(entry.lookup(model, key(6, 0), &found, &cluster)));
        ASSERT_TRUE(found);
        dun_cycle_t *cycle = nullptr;
        ASSERT_FALSE(Error(entry.check_out(&cycle)));
        const uint8_t *bucket = dun_cycle_get_bucket(cycle, 6);
        EXPECT_EQ(dun_cycle_bucket_get_key(bucket, 3), method == DUN_CYCLE_SIFT_LRU ? key(6, 0) : key(6, 3));
        EXPECT_EQ(dun_cycle_bucket_get_key(bucket, 0), method == DUN_CYCLE_SIFT_LRU ? key(6, 1) : key(6, 0));
        ASSERT_FALSE(Error(entry.check_in(cycle)));
    }
}

// Memory keeps changes, and pending disk-cache entries, in memory only until a flush.
TEST_F(CycleCacheTest, MemoryChangesAndPendingEntriesAreLostOnUnloadWithoutFlush) {
    files.open_disk_cache();
    dun_index_write_cache_t cache;
    dun_index_write_cache_init(&cache, settings.get(), 0);
    dun_index_write_cache_add(&cache, 70, key(4, 70));
    ASSERT_FALSE(Error(dun_index_disk_cache_write_cycle(files.disk_cache(), nullptr, 0, &cache)));
    dun_index_write_cache_destroy(&cache);
    model.add(key(4, 70), 70);
    model.add(key(2, 1), 1);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_MEMORY);
    ASSERT_FALSE(Error(entry.insert(1, key(2, 1))));
    bool found = false;
    uint32_t cluster = 0;
    ASSERT_FALSE(Error(entry.lookup(model, key(4, 70), &found, &cluster)));
    EXPECT_TRUE(found);
    EXPECT_EQ(dun_cycle_get_entry_count(entry.on_disk().get()), 0u) << "nothing written";
    EXPECT_EQ(stat(DUN_STAT_CYCLE_WRITE_COUNT), 0);
    dun_cycle_cache_ensure_unloaded(entry.get());
    for (uint64_t k : {key(4, 70), key(2, 1)}) {
        ASSERT_FALSE(Error(entry.lookup(model, k, &found, &cluster)));
        EXPECT_FALSE(found);
    }
    ASSERT_FALSE(Error(entry.insert(1, key(2, 1))));
    ASSERT_FALSE(Error(entry.flush()));
    dun_cycle_cache_ensure_unloaded(entry.get());
    ASSERT_FALSE(Error(entry.lookup(model, key(2, 1), &found, &cluster)));
    EXPECT_TRUE(found);
}

TEST_F(CycleCacheTest, MemoryCheckOutHandsOutItsOwnCycle) {
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_MEMORY);
    ASSERT_FALSE(Error(entry.insert(1, key(1, 1))));
    dun_cycle_t *cycle = nullptr;
    ASSERT_FALSE(Error(entry.check_out(&cycle)));
    EXPECT_EQ(cycle, dun_cycle_cache_get_state(entry.get()));
    EXPECT_TRUE(dun_cycle_cache_is_checked_out(entry.get()));
    dun_cycle_insert(cycle, nullptr, 2, key(2, 2));   // the holder's changes are the entry's
    EXPECT_DEATH((void)entry.flush(), "Cycle is checked out\\.");
    EXPECT_DEATH(dun_cycle_cache_ensure_unloaded(entry.get()), "Cycle is checked out\\.");
    dun_cycle_t *second = nullptr;
    EXPECT_DEATH((void)entry.check_out(&second), "Cycle is already checked out\\.");
    Cycle other(dun_cycle_create(settings.get()));
    EXPECT_DEATH((void)entry.check_in(other.get()), "Attempting to put wrong index cycle\\.");
    dun_cycle_set_number(other.get(), 5);
    EXPECT_DEATH((void)entry.check_in(other.get()), "The cycle cache is caching a different cycle!");
    ASSERT_FALSE(Error(entry.check_in(cycle)));
    EXPECT_FALSE(dun_cycle_cache_is_checked_out(entry.get()));
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 2u);
    EXPECT_EQ(dun_cycle_get_entry_count(entry.on_disk().get()), 2u);
    EXPECT_DEATH((void)entry.check_in(cycle), "Cycle is not checked out\\.");
}

// ---------------------------------------------------------------------------------------
// The entry

TEST_F(CycleCacheTest, SetModeKeepsTheStateOnlyForTheSameMode) {
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_MEMORY, 0, 123);
    ASSERT_FALSE(Error(entry.insert(1, key(1, 1))));
    dun_cycle_cache_set_mode(entry.get(), DUN_INDEX_CACHE_MEMORY);
    EXPECT_TRUE(dun_cycle_cache_is_loaded(entry.get()));
    dun_cycle_cache_set_mode(entry.get(), DUN_INDEX_CACHE_COMPACT);
    EXPECT_FALSE(dun_cycle_cache_is_loaded(entry.get()));
    EXPECT_EQ(dun_cycle_cache_get_mode(entry.get()), DUN_INDEX_CACHE_COMPACT);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 1u);
    EXPECT_EQ(dun_cycle_cache_get_split_threshold(entry.get()), 123u);
    EXPECT_DEATH(dun_cycle_cache_unload(entry.get()), "Not loaded\\.");
    ASSERT_FALSE(Error(entry.load()));
    EXPECT_DEATH((void)entry.load(), "Already loaded\\.");
}

// What the entries hold in memory: 56 bytes each, and per loaded mode its state.
TEST_F(CycleCacheTest, MemoryUsagePerMode) {
    const uint64_t cycle_bytes = dun_index_cycle_byte_size(settings.get());
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        CycleEntry entry(settings.get(), files, mode);
        dun_cycle_cache_memory_t usage{};
        dun_cycle_cache_add_memory_usage(entry.get(), &usage);
        EXPECT_EQ(usage.overall, 56u);
        ASSERT_FALSE(Error(entry.load()));
        usage = {};
        dun_cycle_cache_add_memory_usage(entry.get(), &usage);
        switch (mode) {
        case DUN_INDEX_CACHE_HYBRID: {
            const dun_hybrid_cycle_t *state = hybrid_of(entry);
            EXPECT_EQ(usage.write_caches, state->write_cache.capacity * 12u + 32u);
            EXPECT_EQ(usage.bitmaps, dun_bitmap_get_memory_size(&state->filter));
            EXPECT_EQ(usage.overall, 56 + usage.write_caches + usage.bitmaps + 16);
            break;
        }
        case DUN_INDEX_CACHE_MEMORY: EXPECT_EQ(usage.overall, 56 + cycle_bytes); break;
        case DUN_INDEX_CACHE_COMPACT: EXPECT_EQ(usage.overall, 56u + 512 + 46); break;
        default: EXPECT_EQ(usage.overall, 56u); break;
        }
    }
}

// A check-in whose write fails returns the error and is no longer checked out.
TEST_F(CycleCacheTest, FailedCheckInStillClearsTheFlag) {
    for (uint32_t mode : {DUN_INDEX_CACHE_DISK, DUN_INDEX_CACHE_HYBRID, DUN_INDEX_CACHE_MEMORY,
                          DUN_INDEX_CACHE_COMPACT}) {
        SCOPED_TRACE(mode);
        CycleEntry entry(settings.get(), files, mode);
        dun_cycle_t *cycle = nullptr;
        ASSERT_FALSE(Error(entry.check_out(&cycle)));
        crash::arm(crash::Plan{files.path(), 1, crash::Action::fail_eio, 0});
        Error error(entry.check_in(cycle));
        crash::disarm();
        EXPECT_EQ(error.code(), 10007) << error.text();
        EXPECT_FALSE(dun_cycle_cache_is_checked_out(entry.get()));
    }
}

// ---------------------------------------------------------------------------------------
// One model for all modes: seeded inserts (with and without a preceding lookup), removes,
// flushes, check-outs with a change, unloads, saves through the disk cache and mode changes,
// on keys crowded onto two home buckets so that buckets overflow. After every step every
// key is looked up, in one pass and in two, and the entry's count compared. The model knows
// what each mode keeps only in memory, which an unload without a flush loses: changes not yet
// written, and the disk cache's entries once a load has taken them.

constexpr uint32_t kModelHomes = 2;
constexpr uint32_t kModelIds = 50;

struct ModelRun {
    uint32_t mode;
    bool disk_cache;
    bool change_modes;
    uint64_t seed;
};

class CycleCacheModel : public CycleCacheTest, public ::testing::WithParamInterface<ModelRun> {
protected:
    // What the cycle on disk holds, and what the disk cache holds on top of it.
    CycleModel cycle_disk;
    CycleModel saved;
    bool saved_pending = false;

    bool writes_through(uint32_t mode) const { return mode == DUN_INDEX_CACHE_DISK || mode == DUN_INDEX_CACHE_EXTENDED; }

    // Every step works on a loaded entry; a load takes the disk cache's entries for the cycle.
    void ensure_loaded(CycleEntry &entry) {
        if (dun_cycle_cache_is_loaded(entry.get())) return;
        Error error(entry.load());
        ASSERT_FALSE(error) << error.text();
        if (!saved_pending) return;
        saved_pending = false;
        if (writes_through(dun_cycle_cache_get_mode(entry.get()))) cycle_disk.assign(saved);
    }

    void compare(CycleEntry &entry, uint32_t step) {
        for (uint32_t home = 0; home < kModelHomes; ++home) {
            for (uint32_t id = 0; id < kModelIds; ++id) {
                const uint64_t k = key(home, id);
                bool found = false;
                uint32_t cluster = 0;
                Error error(entry.lookup(model, k, &found, &cluster));
                ASSERT_FALSE(error) << error.text();
                ASSERT_EQ(found, model.has_key(k)) << "step " << step << " key " << std::hex << k;
                if (found) {
                    ASSERT_TRUE(model.has(k, cluster)) << "step " << step;
                }
                int code = -1;
                error = entry.lookup_in_memory(model, k, &code, &cluster);
                ASSERT_FALSE(error) << error.text();
                if (code == DUN_CYCLE_CACHE_UNKNOWN) {
                    error = entry.lookup_on_disk(model, k, &found, &cluster);
                    ASSERT_FALSE(error) << error.text();
                } else {
                    found = code == DUN_CYCLE_CACHE_FOUND;
                }
                ASSERT_EQ(found, model.has_key(k)) << "two passes, step " << step << " key " << std::hex << k;
            }
        }
        // A Hybrid entry's count is an estimate (its removals are not checked against the cycle).
        if (dun_cycle_cache_get_mode(entry.get()) != DUN_INDEX_CACHE_HYBRID) {
            ASSERT_EQ(dun_cycle_cache_get_entry_count(entry.get()), model.pairs().size()) << "step " << step;
        }
    }
};

TEST_P(CycleCacheModel, FollowsTheModelStepByStep) {
    const ModelRun run = GetParam();
    if (run.disk_cache) files.open_disk_cache();
    CycleEntry entry(settings.get(), files, run.mode);
    std::mt19937_64 random(run.seed);
    auto pick = [&](uint64_t n) { return static_cast<uint32_t>(random() % n); };
    Cycle spare(dun_cycle_create(settings.get()));
    for (uint32_t step = 0; step < 400; ++step) {
        ensure_loaded(entry);
        if (HasFatalFailure()) return;
        const uint32_t mode = dun_cycle_cache_get_mode(entry.get());
        // The Hybrid write cache answers "removed" for a key with a removal pending, whatever
        // its other clusters: such keys are removed only when they have one cluster.
        auto removable = [&](uint64_t k) { return mode != DUN_INDEX_CACHE_HYBRID || model.clusters_of(k) == 1; };
        // A full Hybrid write cache is applied to the cycle before the next change.
        auto before_change = [&] {
            if (mode == DUN_INDEX_CACHE_HYBRID && dun_index_write_cache_nearly_full(&hybrid_of(entry)->write_cache)) {
                cycle_disk.assign(model);
            }
        };
        auto after_change = [&] {
            if (writes_through(mode)) cycle_disk.assign(model);
        };
        const uint32_t op = pick(100);
        if (op < 55 && model.pairs().size() < 200) {
            const uint64_t k = key(pick(kModelHomes), pick(kModelIds));
            const uint32_t cluster = 1 + pick(3);
            if (model.has(k, cluster)) continue;
            before_change();
            // As the matcher does: an insert after a lookup only when the lookup found nothing.
            bool found = true;
            uint32_t ignored = 0;
            if (op < 25) {
                ASSERT_FALSE(Error(entry.lookup(model, k, &found, &ignored)));
            }
            if (!found) {
                ASSERT_FALSE(Error(entry.insert_at(cluster, k)));
            } else {
                ASSERT_FALSE(Error(entry.insert(cluster, k)));
            }
            model.add(k, cluster);
            after_change();
        } else if (op < 55) {
            continue;
        } else if (op < 76 && !model.pairs().empty()) {
            auto it = model.pairs().begin();
            std::advance(it, pick(model.pairs().size()));
            const auto [k, cluster] = *it;
            if (!removable(k)) continue;
            before_change();
            ASSERT_FALSE(Error(entry.remove(cluster, k)));
            model.remove(k, cluster);
            after_change();
        } else if (op < 81) {
            ASSERT_FALSE(Error(entry.flush()));
            if (run.disk_cache && mode == DUN_INDEX_CACHE_HYBRID) {
                // As the index closes: the write cache goes to the disk cache, the entry away.
                saved.assign(model);
                saved_pending = true;
                dun_cycle_cache_ensure_unloaded(entry.get());
            } else {
                cycle_disk.assign(model);
            }
        } else if (op < 86) {
            dun_cycle_t *cycle = nullptr;
            ASSERT_FALSE(Error(entry.check_out(&cycle)));
            if (!model.pairs().empty()) {
                const auto [k, cluster] = *model.pairs().begin();
                ASSERT_TRUE(dun_cycle_remove(cycle, nullptr, cluster, k, false));
                model.remove(k, cluster);
            }
            ASSERT_FALSE(Error(entry.check_in(cycle)));
            cycle_disk.assign(model);
        } else if (op < 91) {
            dun_cycle_cache_ensure_unloaded(entry.get());
            model.assign(saved_pending ? saved : cycle_disk);
        } else if (run.change_modes) {
            ASSERT_FALSE(Error(entry.flush_into(spare.get())));
            if (dun_cycle_cache_is_loaded(entry.get())) cycle_disk.assign(model);
            dun_cycle_cache_set_mode(entry.get(), pick(5));
        }
        ensure_loaded(entry);
        compare(entry, step);
        if (HasFatalFailure()) return;
    }
}

std::string model_run_name(const ::testing::TestParamInfo<ModelRun> &info) {
    static const char *const names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
    return std::string(names[info.param.mode]) + (info.param.disk_cache ? "WithDiskCache" : "") +
           (info.param.change_modes ? "ChangingModes" : "") + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CycleCacheModel,
    ::testing::Values(ModelRun{DUN_INDEX_CACHE_DISK, false, false, 1}, ModelRun{DUN_INDEX_CACHE_HYBRID, false, false, 2},
                      ModelRun{DUN_INDEX_CACHE_HYBRID, true, false, 3}, ModelRun{DUN_INDEX_CACHE_MEMORY, false, false, 4},
                      ModelRun{DUN_INDEX_CACHE_COMPACT, false, false, 5},
                      ModelRun{DUN_INDEX_CACHE_EXTENDED, false, false, 6},
                      ModelRun{DUN_INDEX_CACHE_HYBRID, true, true, 7}, ModelRun{DUN_INDEX_CACHE_DISK, false, true, 8}),
    model_run_name);

}  // namespace
}  // namespace dunmere_test
