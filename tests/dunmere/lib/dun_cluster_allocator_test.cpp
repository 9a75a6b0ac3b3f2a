// Cluster numbers: the allocator's reserve stack and fill clusters over the reuse table, the
// reuse table's choice between reusable runs and never-used numbers, a full pool, and the
// reusability query; the cluster flags' names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_allocator.h"
#include "dunmere/lib/dun_cluster_flags.h"
#include "dunmere/lib/dun_cluster_reuse_table.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;

// Checks which cluster numbers are handed out, in what order, and what happens when none is left.
// The fixture builds a cluster table in a temporary directory, with chosen ranges reusable, and
// puts an allocator or a bare reuse table on top of it. Numbers taken gather in one array, from
// which they are released together. A test marks its clusters full before releasing them when they
// must not be offered again. Whatever stands on the table is destroyed before the table itself.
constexpr uint32_t kNumbersRun = 3968;
// In the table, this flag set to 1 means full and 0 means reusable. The last value passed to
// dun_cluster_allocator_set_reusable runs the other way: 1 makes a cluster reusable.
constexpr uint8_t kNumbersReuse = 1;

struct NumbersArrayDeleter {
    void operator()(array_t *a) const { array_destroy(a); }
};
using Numbers = std::unique_ptr<array_t, NumbersArrayDeleter>;

std::vector<uint32_t> numbers_values_of(const array_t *numbers) {
    // The values are copied, so the result stays valid after the array is cleared or grows.
    const auto *data = static_cast<const uint32_t *>(array_get_data(numbers));
    return std::vector<uint32_t>(data, data + array_get_length(numbers));
}

class ClusterNumbers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void TearDown() override { close(); }

    // A table whose clusters 1..limit exist, all full (flag 1 set) except the reusable ones.
    void open_table(uint32_t limit, const std::vector<std::pair<uint32_t, uint32_t>> &reusable = {}) {
        ASSERT_FALSE(Error(dun_cluster_table_open(&table, nullptr, log.get(), pool.c_str(), settings.get(),
                                                  states.get(), true, limit)));
        // An empty table has no range to mark: 1 to 0 would be a backward one.
        if (limit != 0) {
            ASSERT_FALSE(Error(
                dun_cluster_table_set_range(table, 1, limit, kNumbersReuse, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
        }
        // Both ends of a pair are included, so {101, 102} frees two clusters. This has to follow
        // the marking above, which would otherwise overwrite it.
        for (const auto &[first, last] : reusable) {
            ASSERT_FALSE(Error(
                dun_cluster_table_set_range(table, first, last, kNumbersReuse, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
        }
    }
    void open(uint32_t limit, const std::vector<std::pair<uint32_t, uint32_t>> &reusable = {}) {
        open_table(limit, reusable);
        ASSERT_FALSE(Error(dun_cluster_allocator_create(&allocator, table, nullptr, log.get(), settings.get())));
    }
    void close() {
        // The allocator and the reuse table work on the table, so they go first. Each pointer is
        // cleared after its object, which lets a test call close, open a second table and still
        // have TearDown run it again.
        if (allocator != nullptr) dun_cluster_allocator_destroy(allocator);
        allocator = nullptr;
        if (reuse != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_reuse_table_destroy(reuse)));
        }
        reuse = nullptr;
        if (table != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_table_destroy(table)));
        }
        table = nullptr;
    }
    // Appends to held and returns only the newest count numbers, so earlier ones stay held until
    // release_all. Use it where the allocation must succeed; the tests that expect a full pool
    // call the allocator directly.
    std::vector<uint32_t> allocate(uint32_t count, uint32_t *fill = nullptr) {
        uint32_t ignored = 0;
        Error error(dun_cluster_allocator_allocate(allocator, count, fill ? fill : &ignored, held.get()));
        EXPECT_FALSE(error) << error.text();
        std::vector<uint32_t> all = numbers_values_of(held.get());
        return std::vector<uint32_t>(all.end() - count, all.end());
    }
    void release_all(int keep, uint32_t fill = 0) {
        // With keep at 0 the numbers are freed; with 1 they go to the reserve stack as far as it
        // has room. A nonzero fill names the cluster that stays reserved as a fill cluster even
        // when keep is 0.
        dun_cluster_allocator_release(allocator, fill, held.get(), keep);
        array_clear(held.get());
    }
    void mark_full(const std::vector<uint32_t> &clusters) {
        for (uint32_t c : clusters) {
            // The 0 records the cluster as not reusable, so releasing its number does not bring it
            // round again.
            ASSERT_FALSE(Error(dun_cluster_allocator_set_reusable(allocator, c, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
        }
    }

    // Declared first and so destroyed last, after the members that refer to the directory. The
    // table and the allocator are plain pointers and are gone by then, since TearDown closes them.
    dunmere_test::CrashDir dir{"dunmere-cluster-numbers"};
    std::string pool = dir.path() + "/";
    dunmere_test::Settings settings = dunmere_test::new_settings();
    std::unique_ptr<dun_states_t, void (*)(dun_states_t *)> states{dun_states_create(), dun_states_destroy};
    CapturedLog log;
    dun_cluster_table_t *table = nullptr;
    dun_cluster_allocator_t *allocator = nullptr;
    dun_cluster_reuse_table_t *reuse = nullptr;
    Numbers held{array_create(sizeof(uint32_t))};
};

TEST_F(ClusterNumbers, FreshPoolCountsUpAndReleasedNumbersAreReused) {
    open(0);
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{1, 2, 3}));
    // Without this, the released numbers 1 to 3 would still count as reusable; marked full, they
    // are passed over and the next request gets 4 and 5.
    mark_full({1, 2, 3});
    release_all(0);
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(dun_cluster_allocator_get_allocated_count(allocator), 2u);
    mark_full({4, 5});
    release_all(0);
}

TEST_F(ClusterNumbers, MaximumIsNeverPassedAndAFullPoolFailsCleanly) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_MaxClusterCount, 100);
    open(0);
    // With a maximum of 100, this leaves 98, 99 and 100 never used.
    const std::vector<uint32_t> first = allocate(97);
    EXPECT_EQ(first.back(), 97u);
    // Three numbers are left: asking for five fails and takes none of them, reserved ones
    // included.
    dun_cluster_allocator_free(allocator, 97, 1);
    // The call above put 97 back in the reserve, so it leaves held as well, which then has 96
    // numbers. The request for five can find only four: 97 from the reserve and 98 to 100.
    array_set_length(held.get(), 96);
    uint32_t fill = 7;
    Error full(dun_cluster_allocator_allocate(allocator, 5, &fill, held.get()));
    EXPECT_EQ(full.code(), 10016);
    EXPECT_TRUE(full.has("Dunmere is full."));
    EXPECT_TRUE(full.has("Cluster reuse table reached cluster limit."));
    // The failed request appended nothing: the numbers it had already gathered were given back.
    EXPECT_EQ(array_get_length(held.get()), 96u);
    // Reserved numbers count as allocated, so a count of 97 here would mean that 97 had returned
    // to the reserve instead of being freed.
    EXPECT_EQ(dun_cluster_allocator_get_allocated_count(allocator), 96u);   // 97 was taken, then freed
    // The four numbers freed by the failure lie behind the reuse table's cursor in its only
    // run; they are found again before the pool is reported full.
    const std::vector<uint32_t> rest = allocate(4);
    for (uint32_t c : rest) EXPECT_LE(c, 100u);
    EXPECT_EQ(Error(dun_cluster_allocator_allocate(allocator, 1, &fill, held.get())).code(), 10016);
    mark_full(numbers_values_of(held.get()));
    release_all(0);
}

TEST_F(ClusterNumbers, KeptNumbersComeBackLastFirstUpToTheReserveCap) {
    open(0);
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{1, 2, 3}));
    release_all(1);   // gives back 3, 2, 1: 1 is on top
    // Takes 1 and 2 off the stack and leaves 3 there, so the next request gets 3 from the stack
    // and then 4 as a new number.
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{3, 4}));
    array_clear(held.get());
    // Frees the four without keeping them, so the reserve is empty and the allocated count back at
    // 0 before the cap is tried.
    for (uint32_t c : {1u, 2u, 3u, 4u}) dun_cluster_allocator_free(allocator, c, 0);

    const std::vector<uint32_t> many = allocate(DUN_CLUSTER_ALLOCATOR_RESERVE + 1);
    release_all(1);   // the last one given back (the first) finds the stack full and is freed
    // One more than the cap was released, and the number that did not fit no longer counts as
    // allocated.
    EXPECT_EQ(dun_cluster_allocator_get_allocated_count(allocator), DUN_CLUSTER_ALLOCATOR_RESERVE);
    // Numbers go back from last to first. many[0] found the stack full, so many[1], the last to
    // fit, lies on top.
    EXPECT_EQ(allocate(1), (std::vector<uint32_t>{many[1]}));
    release_all(0);
}

TEST_F(ClusterNumbers, AFillStillAllocatedIsDroppedNotReturned) {
    open(0);
    allocate(2);
    release_all(0, 2);   // 1 freed; 2 kept reserved and remembered as a fill cluster
    // Starts at a value that cannot be expected, so the 0 below proves that the call wrote it.
    uint32_t fill = 99;
    EXPECT_EQ(allocate(1, &fill), (std::vector<uint32_t>{2}));
    EXPECT_EQ(fill, 0u);   // chosen, but 2 was handed out again from the stack
    allocate(1, &fill);
    EXPECT_EQ(fill, 0u);   // and it is gone from the fill clusters
    release_all(0);
}

// A run needs ClusterTableReuseThreshold_ (1984) reusable clusters to be preferred to
// never-used numbers; once none is left, any reusable run is used.
TEST_F(ClusterNumbers, ReusableRunsBelowTheThresholdWaitForNeverUsedNumbers) {
    // The maximum is 7938, so beyond the two runs of 3968 clusters only 7937 and 7938 have never
    // been used.
    dun_settings_set_integer(settings.get(), DUN_SETTING_MaxClusterCount, 2 * kNumbersRun + 2);
    // Clusters 101 to 2083 are reusable: 1983 of them, one short of the threshold. The two
    // never-used numbers therefore go first, and 101 and 102 follow only when those are gone.
    open(2 * kNumbersRun, {{101, 101 + 1983 - 1}});
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{2 * kNumbersRun + 1, 2 * kNumbersRun + 2}));
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{101, 102}));
    mark_full(numbers_values_of(held.get()));
    release_all(0);
    // The table has to be closed before the second case opens one in the same directory.
    close();

    // Clusters 3979 to 5962 are exactly 1984 and lie within the second run, so they are preferred
    // although 7937 is still unused.
    open(2 * kNumbersRun, {{kNumbersRun + 11, kNumbersRun + 10 + 1984}});
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{kNumbersRun + 11, kNumbersRun + 12}));
    release_all(0);
}

TEST_F(ClusterNumbers, AClusterMadeReusableBelowTheCursorComesNext) {
    // With the threshold met, the run is walked from its cursor and a number made reusable
    // behind the cursor is handed out next.
    open_table(0);
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 1, 3000, kNumbersReuse, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    // Leaves 11 to 3000 reusable, which is 2990 clusters and above the threshold; the first number
    // handed out is therefore 11.
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 1, 10, kNumbersReuse, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    dun_settings_set_integer(settings.get(), DUN_SETTING_MaxClusterCount, 3000);
    ASSERT_FALSE(Error(dun_cluster_allocator_create(&allocator, table, nullptr, log.get(), settings.get())));
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{11, 12, 13}));
    mark_full({11, 12, 13});
    release_all(0);
    // The cursor stands at 14 after 11, 12 and 13. Making 4 reusable brings it in once, and the
    // walk then goes on at 14.
    ASSERT_FALSE(Error(dun_cluster_allocator_set_reusable(allocator, 4, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{4, 14}));
    release_all(0);
}

TEST_F(ClusterNumbers, WithReuseOffNumbersOnlyGrow) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableReuseClusters_, 0);
    open(5);
    // With reuse off this has no effect on the choice: 2 is not offered and numbering goes on at
    // 6.
    ASSERT_FALSE(Error(dun_cluster_allocator_set_reusable(allocator, 2, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{6, 7}));
    release_all(0);
    // 6 and 7 were released without being marked full, yet they do not come back either.
    EXPECT_EQ(allocate(1), (std::vector<uint32_t>{8}));
    release_all(0);
}

// The reusability query: range, never-used numbers, no table, cheap and full forms.
TEST_F(ClusterNumbers, ReusabilityQuery) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_MaxClusterCount, 3 * kNumbersRun);
    // Clusters 1 to 3978 exist: the whole first run and ten clusters of the second.
    open_table(kNumbersRun + 10);
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 1, 10, kNumbersReuse, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, kNumbersRun + 1, kNumbersRun + 10, kNumbersReuse, 0,
                                                   DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    ASSERT_FALSE(Error(dun_cluster_table_destroy(table)));   // reopened below: nothing cached
    ASSERT_FALSE(Error(dun_cluster_table_open(&table, nullptr, log.get(), pool.c_str(), settings.get(), states.get(),
                                              true, kNumbersRun + 10)));
    ASSERT_FALSE(Error(dun_cluster_reuse_table_create(&reuse, table, nullptr, log.get(), settings.get())));
    EXPECT_EQ(dun_cluster_reuse_table_get_next_unused(reuse), kNumbersRun + 11);

    // An answer of 0 means not reusable, 1 reusable, and 2 that the cheap form cannot tell without
    // reading. The order of the cases matters: the full query of 5 reads the first run, after
    // which the cheap form answers for 5 and 11, while 3973 in the second run still gives 2.
    // Cluster 0 and 11905, one past the maximum, are out of range.
    struct Case { uint32_t cluster; bool cheap; uint32_t answer; };
    for (const Case &c : {Case{0, true, 0}, Case{0, false, 0}, Case{3 * kNumbersRun + 1, false, 0},
                          Case{3 * kNumbersRun, true, 1}, Case{kNumbersRun + 11, true, 1},   // never used
                          Case{5, true, 2}, Case{5, false, 1},                   // run 0 not cached, then read
                          Case{5, true, 1}, Case{11, true, 0}, Case{kNumbersRun + 5, true, 2}}) {
        uint32_t answer = 77;
        ASSERT_FALSE(Error(dun_cluster_reuse_table_get_is_reusable(reuse, c.cluster, c.cheap, &answer)));
        EXPECT_EQ(answer, c.answer) << c.cluster << (c.cheap ? " cheap" : " full");
    }
    // Destroyed by hand because the setting changes before the next one is created; the pointer is
    // cleared so that close does not destroy it twice.
    EXPECT_FALSE(Error(dun_cluster_reuse_table_destroy(reuse)));
    reuse = nullptr;

    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableReuseClusters_, 0);
    ASSERT_FALSE(Error(dun_cluster_reuse_table_create(&reuse, table, nullptr, log.get(), settings.get())));
    // With reuse off, the next unused number alone decides: up to 3978 the answer is 0, from 3979
    // to the maximum 11904 it is 1, and beyond that 0. The cheap form never has to answer 2 here.
    for (const Case &c : {Case{11, false, 0}, Case{kNumbersRun + 10, true, 0}, Case{kNumbersRun + 11, false, 1},
                          Case{3 * kNumbersRun, true, 1}, Case{3 * kNumbersRun + 1, true, 0}}) {
        uint32_t answer = 77;
        ASSERT_FALSE(Error(dun_cluster_reuse_table_get_is_reusable(reuse, c.cluster, c.cheap, &answer)));
        EXPECT_EQ(answer, c.answer) << c.cluster << " without a table";
    }
}

// A run of the reuse flag that is empty on disk answers the full query without a read.
TEST_F(ClusterNumbers, FullQueryOfAnEmptyRunDoesNotRead) {
    open_table(2 * kNumbersRun);
    // Clears the flag for the whole second run, 3969 to 7936, so nothing is set in it.
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, kNumbersRun + 1, 2 * kNumbersRun, kNumbersReuse, 0,
                                                   DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    // Closing and reopening empties the cache, so a read made by the queries would show in the
    // cached count at the end.
    ASSERT_FALSE(Error(dun_cluster_table_destroy(table)));
    ASSERT_FALSE(Error(dun_cluster_table_open(&table, nullptr, log.get(), pool.c_str(), settings.get(), states.get(),
                                              true, 2 * kNumbersRun)));
    ASSERT_FALSE(Error(dun_cluster_reuse_table_create(&reuse, table, nullptr, log.get(), settings.get())));
    uint32_t answer = 77;
    ASSERT_FALSE(Error(dun_cluster_reuse_table_get_is_reusable(reuse, kNumbersRun + 7, true, &answer)));
    EXPECT_EQ(answer, 2u);
    // The same cluster that the cheap form could not settle gets a definite answer, and the cached
    // count of 0 below shows that no run was loaded for it.
    ASSERT_FALSE(Error(dun_cluster_reuse_table_get_is_reusable(reuse, kNumbersRun + 7, false, &answer)));
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(dun_cluster_table_get_cached_count(table), 0u);
}

TEST_F(ClusterNumbers, CorrectionLogsAndFixesTheRecordedReusability) {
    open(20);
    // The last argument is the true state. All twenty clusters start as full, so 1 contradicts the
    // record of cluster 5, is logged and replaces it.
    ASSERT_FALSE(Error(dun_cluster_allocator_correct_reusable(allocator, 5, 1)));
    EXPECT_TRUE(log.has("Cluster reuse table cluster 5, incorrectly recorded as not reusable, correcting..."));
    ASSERT_FALSE(Error(dun_cluster_allocator_correct_reusable(allocator, 5, 0)));
    EXPECT_TRUE(log.has("Cluster reuse table cluster 5, incorrectly recorded as reusable, correcting..."));
    const size_t lines = log.lines().size();
    // The record already says 0 after the previous correction, so nothing is logged; the line
    // count taken before the call proves it.
    ASSERT_FALSE(Error(dun_cluster_allocator_correct_reusable(allocator, 5, 0)));
    EXPECT_EQ(log.lines().size(), lines);
}

TEST(ClusterFlags, Names) {
    struct Case { uint8_t flags; const char *name; };
    // Only single flags have names. A combination such as 3, which is 1 and 2 together, and the
    // unassigned 128 both give "Unknown".
    for (const Case &c : {Case{0, "Normal"}, Case{1, "Skip Reuse"}, Case{2, "Skipped compaction"},
                          Case{4, "Skipped compression"}, Case{8, "Skipped dedupe"}, Case{16, "Corrupt"},
                          Case{32, "Verified"}, Case{64, "RCVOL"}, Case{3, "Unknown"}, Case{128, "Unknown"}}) {
        // The cast makes a failure print the flags as a number; a uint8_t would be printed as a
        // character.
        EXPECT_STREQ(dun_cluster_flags_name(c.flags), c.name) << int(c.flags);
    }
}

}  // namespace
