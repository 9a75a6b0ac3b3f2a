// Compact cycles: bucket counts and marks for an entry count, resizing as entries come and go,
// and settings that would make the low mark negative.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_compact_cycle.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

struct SizeCase {
    uint32_t entries;
    uint8_t target;
    uint8_t tolerance;
    uint32_t buckets;
    uint32_t high;
    uint32_t low;
};

TEST(CompactCycleSize, BucketsAndMarksForAnEntryCount) {
    const SizeCase cases[] = {
        {0, 90, 5, 1, 40, 36},          // ceil(95 x 0.42), ceil(85 x 0.42)
        {1000, 90, 5, 27, 1078, 964},   // ceil(1100 / 42); ceil(95 x 11.34), ceil(85 x 11.34)
        {1078, 90, 5, 29, 1158, 1036},  // ceil(1185.8 / 42)
        {963, 90, 5, 26, 1038, 929},    // ceil(1059.3 / 42)
        {1000, 3, 5, 47, 158, 0},       // a target below the tolerance: no low mark
    };
    for (const SizeCase &c : cases) {
        dun_compact_cycle_t compact{};
        compact.target = c.target;
        compact.tolerance = c.tolerance;
        compact.bucket_count = dun_compact_cycle_size(c.entries, c.target);
        dun_compact_cycle_set_marks(&compact);
        EXPECT_EQ(compact.bucket_count, c.buckets) << c.entries;
        EXPECT_EQ(compact.high_mark, c.high) << c.entries;
        EXPECT_EQ(compact.low_mark, c.low) << c.entries;
    }
}

class CompactCycleTest : public ::testing::Test {
protected:
    CompactCycleTest() { files.make_cycles(1); }
    dun_compact_cycle_t *compact(const CycleEntry &entry) const {
        return static_cast<dun_compact_cycle_t *>(dun_cycle_cache_get_state(entry.get()));
    }
    uint64_t key(uint32_t i) const { return uint64_t{i} * 0x9E3779B97F4A7C15 | 1; }
    // `count` entries into cycle 0 on disk.
    void fill(uint32_t count) {
        Cycle cycle(dun_cycle_create(settings.get()));
        for (uint32_t i = 1; i <= count; ++i) {
            dun_cycle_insert(cycle.get(), nullptr, i, key(i));
            model.add(key(i), i);
        }
        ASSERT_FALSE(Error(dun_cycle_write(files.array(), nullptr, files.statistics.get(), cycle.get())));
    }
    void all_found(CycleEntry &entry) {
        for (const auto &[k, cluster] : model.pairs()) {
            bool found = false;
            uint32_t got = 0;
            ASSERT_FALSE(Error(entry.lookup(model, k, &found, &got)));
            ASSERT_TRUE(found);
            ASSERT_EQ(got, cluster);
        }
    }

    Settings settings = cycle_settings(63);
    IndexFiles files{settings.get(), "dunmere-compact"};
    CycleModel model;
};

// 1000 entries take 27 buckets; the add that finds 1078 grows the array to 29 buckets, and
// (from 1000 again) the removal that leaves 963 shrinks it to 26. Every entry stays found.
TEST_F(CompactCycleTest, GrowsAtTheHighMarkAndShrinksBelowTheLowMark) {
    fill(1000);
    CycleModel loaded;
    loaded.assign(model);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_COMPACT);
    ASSERT_FALSE(Error(entry.load()));
    EXPECT_EQ(compact(entry)->bucket_count, 27u);
    EXPECT_EQ(compact(entry)->high_mark, 1078u);
    EXPECT_EQ(compact(entry)->low_mark, 964u);
    EXPECT_EQ(compact(entry)->capacity, 63u * 42);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 1000u);
    uint32_t next = 1000;
    while (compact(entry)->entry_count < 1078) {
        ++next;
        ASSERT_FALSE(Error(entry.insert(next, key(next))));
        model.add(key(next), next);
    }
    EXPECT_EQ(compact(entry)->bucket_count, 27u);
    ++next;
    ASSERT_FALSE(Error(entry.insert(next, key(next))));
    model.add(key(next), next);
    EXPECT_EQ(compact(entry)->bucket_count, 29u);
    EXPECT_EQ(compact(entry)->high_mark, 1158u);
    all_found(entry);

    dun_cycle_cache_ensure_unloaded(entry.get());   // back to the 1000 on disk
    model.assign(loaded);
    ASSERT_FALSE(Error(entry.load()));
    for (uint32_t i = 1; compact(entry)->entry_count > 964; ++i) {
        ASSERT_FALSE(Error(entry.remove(i, key(i))));
        model.remove(key(i), i);
    }
    EXPECT_EQ(compact(entry)->bucket_count, 27u);
    ASSERT_FALSE(Error(entry.remove(500, key(500))));
    model.remove(key(500), 500);
    EXPECT_EQ(compact(entry)->entry_count, 963u);
    EXPECT_EQ(compact(entry)->bucket_count, 26u);
    EXPECT_EQ(dun_cycle_cache_get_entry_count(entry.get()), 963u);
    all_found(entry);
    // Expanded, the same entries go to disk.
    ASSERT_FALSE(Error(entry.flush()));
    Cycle disk = entry.on_disk();
    EXPECT_EQ(dun_cycle_get_entry_count(disk.get()), 963u);
    for (const auto &[k, cluster] : model.pairs()) EXPECT_NE(dun_cycle_find(disk.get(), cluster, k), DUN_CYCLE_NOT_FOUND);
}

// A miss leaves the record naming the bucket where an insert-at puts the key.
TEST_F(CompactCycleTest, MissNamesTheBucketOfTheInsert) {
    fill(100);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_COMPACT);
    bool found = true;
    uint32_t cluster = 0;
    const uint64_t absent = key(5000);
    ASSERT_FALSE(Error(entry.lookup(model, absent, &found, &cluster)));
    ASSERT_FALSE(found);
    const uint32_t bucket = entry.record.bucket;
    ASSERT_FALSE(Error(entry.insert_at(7, absent)));
    const uint8_t *at = compact(entry)->buckets + uint64_t{bucket} * DUN_CYCLE_BUCKET_SIZE;
    bool there = false;
    for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) there |= dun_cycle_bucket_get_key(at, s) == absent;
    EXPECT_TRUE(there);
}

// Target 3 with tolerance 5 (settings the pool's checks refuse, but the module does not
// re-check): the low mark is 0, not (3 - 5)% of the slots wrapped to a huge 32-bit value.
TEST_F(CompactCycleTest, TargetBelowToleranceHasNoLowMark) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCompactTarget_, 3);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCompactTolerance_, 5);
    fill(3);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_COMPACT);
    ASSERT_FALSE(Error(entry.load()));
    EXPECT_EQ(compact(entry)->low_mark, 0u);
    ASSERT_FALSE(Error(entry.remove(1, key(1))));
    model.remove(key(1), 1);
    EXPECT_EQ(compact(entry)->low_mark, 0u);
    all_found(entry);
}

TEST_F(CompactCycleTest, TargetAndToleranceAboveOneHundredAssert) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCompactTarget_, 96);
    CycleEntry entry(settings.get(), files, DUN_INDEX_CACHE_COMPACT);
    EXPECT_DEATH((void)entry.load(), "Target fullness greater than 100%");
}

}  // namespace
}  // namespace dunmere_test
