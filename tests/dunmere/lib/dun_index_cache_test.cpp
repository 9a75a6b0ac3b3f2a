// The index cache and the cycle lock record: the lock's states and stale list, and the memory
// rollover from the memory modes to Hybrid and from Hybrid to Disk, with its report lines and
// busy cycles.
#include <gtest/gtest.h>

#include <string.h>

#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_index_cache.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

// Takes one lock record through its whole life: null and zeroed records read as unlocked, init
// ties the record to a cycle, stale pairs and a bucket are attached, and invalidate ends it.
// Misuse stops the process instead of returning an error, and EXPECT_DEATH runs those calls in a
// child process, so the record tested here is unchanged by them.
TEST(CycleLock, OnlyAnInitialisedRecordIsLocked) {
    EXPECT_FALSE(dun_cycle_lock_is_locked(nullptr));
    dun_cycle_lock_t lock;
    // The unlocked check reads the record's contents, so the record needs defined bytes first; an
    // uninitialised one on the stack could hold anything.
    memset(static_cast<void *>(&lock), 0, sizeof lock);
    EXPECT_FALSE(dun_cycle_lock_is_locked(&lock));

    dun_cycle_cache_t *entry = dun_cycle_cache_create(DUN_INDEX_CACHE_DISK, 4, 0, 10);
    dun_cycle_lock_init(&lock, entry);
    EXPECT_TRUE(dun_cycle_lock_is_locked(&lock));
    EXPECT_EQ(dun_cycle_lock_get_cycle_number(&lock), 4u);
    EXPECT_EQ(dun_cycle_lock_get_stale_list(&lock), nullptr);   // nothing stale: no list
    EXPECT_FALSE(dun_cycle_lock_has_stale(&lock, 1, 2));

    // Adding does not look for duplicates. After these calls the list holds (1,2), (3,4) and (1,2)
    // again, and one remove of (1,2) takes two of the three, leaving a length of 1.
    dun_cycle_lock_add_stale(&lock, 1, 2);
    dun_cycle_lock_add_stale(&lock, 3, 4);
    dun_cycle_lock_add_stale(&lock, 1, 2);
    EXPECT_TRUE(dun_cycle_lock_has_stale(&lock, 1, 2));
    // Both numbers must match within one entry: 1 and 4 are each on the list, but in different
    // pairs.
    EXPECT_FALSE(dun_cycle_lock_has_stale(&lock, 1, 4));
    dun_cycle_lock_remove_stale(&lock, 1, 2);   // both copies go
    EXPECT_FALSE(dun_cycle_lock_has_stale(&lock, 1, 2));
    EXPECT_EQ(array_get_length(dun_cycle_lock_get_stale_list(&lock)), 1u);
    EXPECT_DEATH(dun_cycle_lock_remove_stale(&lock, 1, 2), "Cycle lock does not contain stale entry\\.");

    uint8_t frame[DUN_CYCLE_BUCKET_SIZE];
    // The first set is accepted; the second stops the process even though it passes the same
    // frame.
    dun_cycle_lock_set_bucket(&lock, frame);
    EXPECT_DEATH(dun_cycle_lock_set_bucket(&lock, frame), "Cycle lock bucket can only be set once\\.");

    // After this the record reads as unlocked again and its getters must not be called. The cycle
    // cache entry is separate and still has to be destroyed by the test.
    dun_cycle_lock_invalidate(&lock);
    EXPECT_FALSE(dun_cycle_lock_is_locked(&lock));
    EXPECT_DEATH(dun_cycle_lock_get_cycle_number(&lock), "Cycle lock mag1\\.");
    dun_cycle_cache_destroy(entry);
}

constexpr char kMemoryToHybrid[] =
    "Running low on memory. Rolling index cache mode from memory to hybrid mode. Unknown reason.";
constexpr char kHybridToDisk[] = "Running low on memory. Rolling index cache mode from hybrid to disk mode. Unknown reason.";

// An index cache over an index file of `cycles` cycles, each cycle loaded in its mode.
class IndexCacheTest : public ::testing::Test {
protected:
    // Builds the index file's cycles first, then the cache over them, and loads each cycle while
    // holding its lock. The sweep delay is 0 so that a release that sweeps does not sleep between
    // sweeps. A fatal assertion here leaves only this helper, not the test that called it.
    void make(uint32_t mode, uint32_t cycles) {
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSweepDelay_, 0);
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexMutexCount_, 16);
        files.make_cycles(cycles);
        ASSERT_FALSE(Error(dun_index_cache_create(&cache, files.log.get(), settings.get(), nullptr, files.array(),
                                                  files.statistics.get(), mode)));
        for (uint32_t n = 0; n < cycles; ++n) {
            ASSERT_FALSE(Error(dun_index_cache_add_cycle(cache, 0, 100, false, nullptr)));
            dun_cycle_cache_t *entry = dun_index_cache_lock_cycle(cache, n);
            ASSERT_FALSE(Error(dun_cycle_cache_ensure_loaded(entry, nullptr, settings.get(), files.statistics.get(),
                                                             nullptr, files.array(), nullptr)));
            dun_index_cache_unlock_cycle(cache, entry);
        }
    }
    // The cache was given pointers into settings and files, so it is destroyed here, before those
    // members go. It is still null if make failed before creating it.
    void TearDown() override {
        if (cache != nullptr) dun_index_cache_destroy(cache);
    }
    // Takes the cycle's lock for the read, so it must not be called for a cycle the test already
    // holds. Like any locking, it can also bring out a pending report.
    uint32_t mode_of(uint32_t n) {
        dun_cycle_cache_t *entry = dun_index_cache_lock_cycle(cache, n);
        const uint32_t mode = dun_cycle_cache_get_mode(entry);
        dun_index_cache_unlock_cycle(cache, entry);
        return mode;
    }
    // Locks and unlocks a cycle: what makes pending reports appear.
    void touch() { dun_index_cache_unlock_cycle(cache, dun_index_cache_lock_cycle(cache, 0)); }
    // The position in the result is the mode's number: the tests expect disk cycles at 0 and
    // hybrid ones at 1.
    std::vector<uint64_t> counts() {
        std::vector<uint64_t> out;
        for (uint32_t mode = 0; mode < DUN_INDEX_CACHE_MODE_COUNT; ++mode) {
            out.push_back(dun_index_cache_get_mode_cycle_count(cache, mode));
        }
        return out;
    }

    // Declared before files, whose initialiser uses settings.get(); members are initialised in the
    // order of declaration.
    Settings settings = cycle_settings(8);
    IndexFiles files{settings.get(), "dunmere-index-cache"};
    dun_index_cache_t *cache = nullptr;
};

TEST_F(IndexCacheTest, NothingToRollReturnsAtOnce) {
    // Were the release to sweep, it would sleep an hour between sweeps.
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSweepDelay_, 3600000);
    make(DUN_INDEX_CACHE_DISK, 3);
    // make has set the delay back to 0, so the hour is set once more for the releases below.
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSweepDelay_, 3600000);
    EXPECT_FALSE(dun_index_cache_release_memory(cache));
    EXPECT_FALSE(dun_index_cache_release_memory(cache));
    EXPECT_EQ(counts(), (std::vector<uint64_t>{3, 0, 0, 0, 0}));
    touch();
    EXPECT_TRUE(files.log.lines().empty());
}

// Each successful release rolls a single cycle one mode down. Two memory cycles and one added as
// hybrid become three hybrid after two releases; the third release gives one disk and two hybrid,
// the next two empty hybrid, and the last finds nothing to roll and returns false.
TEST_F(IndexCacheTest, RollsMemoryToHybridThenHybridToDisk) {
    make(DUN_INDEX_CACHE_MEMORY, 2);
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    EXPECT_EQ(files.log.count(kMemoryToHybrid), 0u);   // reported by the next locker
    // Touching twice shows that the report is written once and not again by each later locker.
    touch();
    touch();
    EXPECT_EQ(files.log.count(kMemoryToHybrid), 1u);
    EXPECT_EQ(mode_of(0), DUN_INDEX_CACHE_HYBRID);
    EXPECT_EQ(mode_of(1), DUN_INDEX_CACHE_MEMORY);
    EXPECT_EQ(dun_index_cache_get_new_cycle_mode(cache), DUN_INDEX_CACHE_HYBRID);
    // The added cycle is given no mode by the caller; it takes the cache's mode for new cycles,
    // which the first roll changed to hybrid while cycle 1 was still in memory.
    ASSERT_FALSE(Error(dun_index_cache_add_cycle(cache, 0, 100, false, nullptr)));
    EXPECT_EQ(mode_of(2), DUN_INDEX_CACHE_HYBRID);

    EXPECT_TRUE(dun_index_cache_release_memory(cache));   // the last memory cycle
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 3, 0, 0, 0}));
    // None left in memory: new cycles go to disk and a hybrid cycle rolls there.
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    EXPECT_EQ(dun_index_cache_get_new_cycle_mode(cache), DUN_INDEX_CACHE_DISK);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{1, 2, 0, 0, 0}));
    touch();
    touch();
    EXPECT_EQ(files.log.count(kMemoryToHybrid), 1u);
    EXPECT_EQ(files.log.count(kHybridToDisk), 1u);
    EXPECT_EQ(files.log.level_of(kHybridToDisk), LOG_LEVEL_NOTICE);

    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    EXPECT_FALSE(dun_index_cache_release_memory(cache));
    EXPECT_EQ(counts(), (std::vector<uint64_t>{3, 0, 0, 0, 0}));
}

// The entry is inserted only through the cached cycle, so finding it in the file shows that the
// roll wrote the cycle out before its memory was given up.
TEST_F(IndexCacheTest, RolledCycleKeepsItsEntriesOnDisk) {
    make(DUN_INDEX_CACHE_MEMORY, 1);
    dun_cycle_cache_t *entry = dun_index_cache_lock_cycle(cache, 0);
    ASSERT_FALSE(Error(dun_cycle_cache_insert(entry, nullptr, settings.get(), files.statistics.get(), nullptr,
                                              files.array(), 9, cycle_key(3, 8, 1), nullptr)));
    dun_index_cache_unlock_cycle(cache, entry);
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    // Reads cycle 0 into a separate record straight from the file array, so the cache cannot
    // supply the answer.
    Cycle on_disk(dun_cycle_create(settings.get()));
    ASSERT_FALSE(Error(dun_cycle_read(files.array(), nullptr, files.statistics.get(), settings.get(), on_disk.get(), 0)));
    EXPECT_EQ(dun_cycle_find(on_disk.get(), 9, cycle_key(3, 8, 1)), 3u);
}

// With cycle 0 locked, the first release passes over it and rolls cycle 1. Once it is unlocked,
// the next release goes back to cycle 0 before it reaches cycle 2.
TEST_F(IndexCacheTest, BusyCycleIsSkippedAndStartsTheNextRoll) {
    make(DUN_INDEX_CACHE_MEMORY, 3);
    dun_cycle_cache_t *held = dun_index_cache_lock_cycle(cache, 0);   // this thread's try-lock fails too
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    // The mode is read from the held entry directly, because mode_of would try to take a lock this
    // thread already has.
    EXPECT_EQ(dun_cycle_cache_get_mode(held), DUN_INDEX_CACHE_MEMORY);
    dun_index_cache_unlock_cycle(cache, held);
    EXPECT_EQ(mode_of(1), DUN_INDEX_CACHE_HYBRID);
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    EXPECT_EQ(mode_of(0), DUN_INDEX_CACHE_HYBRID);   // the busy one came first
    EXPECT_EQ(mode_of(2), DUN_INDEX_CACHE_MEMORY);
}

// For two loaded memory cycles the index figure is two records plus two cycle buffers, the buffers
// are also counted on their own, and the cache's own record falls under other. Rolling one cycle
// to hybrid must then lower the buffer figure.
TEST_F(IndexCacheTest, MemoryFiguresCountEntriesAndStates) {
    make(DUN_INDEX_CACHE_MEMORY, 2);
    uint64_t table[DUN_MEMORY_TABLE_WORDS] = {};
    dun_index_cache_get_memory_statistics(cache, table);
    const uint64_t cycle_bytes = dun_index_cycle_byte_size(settings.get());
    EXPECT_EQ(table[DUN_MEMORY_INDEX], 2 * (DUN_CYCLE_CACHE_RECORD_SIZE + cycle_bytes));
    EXPECT_EQ(table[DUN_MEMORY_INDEX_CYCLE_BUFFERS], 2 * cycle_bytes);
    EXPECT_EQ(table[DUN_MEMORY_OTHER], DUN_INDEX_CACHE_RECORD_SIZE);
    EXPECT_TRUE(dun_index_cache_release_memory(cache));
    uint64_t after[DUN_MEMORY_TABLE_WORDS] = {};
    dun_index_cache_get_memory_statistics(cache, after);
    EXPECT_LT(after[DUN_MEMORY_INDEX_CYCLE_BUFFERS], table[DUN_MEMORY_INDEX_CYCLE_BUFFERS]);
}

}  // namespace
}  // namespace dunmere_test
