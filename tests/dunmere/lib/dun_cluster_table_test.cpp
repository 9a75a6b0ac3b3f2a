// The cluster table: run boundaries, the fill of new runs, stale-flag reports, cheap queries
// without reads, best runs and finds, file sizes at open, eviction around pinned runs, the
// corrupt flag on disk at once, and damaged runs on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"
#include "lib_trelmoor_c/trm_range_list.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;
using dunmere_test::Settings;
using dunmere_test::Statistics;
using kestran::test::read_file;
using kestran::test::write_file;

// Each run is one 512-byte block on disk: 16 bytes are not flag bits, which leaves (512 - 16) * 8
// = 3968. Clusters count from 1, so run 0 holds 1 to 3968, run 1 holds 3969 to 7936 and run 2
// starts at 7937. The literal cluster numbers in the tests below depend on this value.
constexpr uint32_t kTableRun = 3968;   // clusters per run with the default block size
constexpr uint32_t kTableSilent = DUN_CLUSTER_TABLE_UPDATE_SILENT;
// Each flag is a single bit, so tests can OR several into one mask. The corrupt flag is the one
// whose new runs start all set, so an untouched cluster reads as 16 rather than 0.
constexpr uint8_t kTableReuse = 1, kTableCompact = 2, kTableCorrupt = 16, kTableVerified = 32;

// A deleter type, unlike a function pointer, lets the fixture build its unique_ptr from the
// created object alone.
struct TableStatesDeleter {
    void operator()(dun_states_t *s) const { dun_states_destroy(s); }
};

// Settings, statistics, states, log and directory live as long as the fixture, while the table may
// be opened and closed many times within one test. A second open() therefore acts as a restart
// over the same files, with an empty cache but with the counters and log lines of the earlier
// session still there.
class ClusterTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    // The table was opened with raw pointers to the fixture's members, so it has to be destroyed
    // here, before those members are.
    void TearDown() override { close(); }

    // The previous table is closed first, so its pending changes reach the files before the new
    // one reads them. With check_sizes set, the files are cut or grown to the number of runs that
    // limit needs.
    void open(uint32_t limit, bool check_sizes = true) {
        close();
        ASSERT_FALSE(Error(dun_cluster_table_open(&table, statistics.get(), log.get(), pool.c_str(), settings.get(),
                                                  states.get(), check_sizes, limit)));
    }
    // Destroying the table also writes its dirty runs, which the reopening tests rely on.
    // Resetting the pointer makes a second call do nothing, so a test may close early and still go
    // through TearDown.
    void close() {
        if (table != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_table_destroy(table)));
        }
        table = nullptr;
    }
    // The counters run on across reopens, so tests that open more than once take a value
    // beforehand and compare the difference.
    int64_t stat(uint32_t number) const { return dun_statistics_get(statistics.get(), number); }
    // With all = 1 the answer is 1 only if every flag in the mask is set. The answer starts at -1
    // so that a call which writes nothing cannot pass for a 0 or a 1.
    int state(uint32_t cluster, uint8_t flags, int all = 0) {
        int answer = -1;
        EXPECT_FALSE(Error(dun_cluster_table_get_state(table, cluster, flags, all, &answer)));
        return answer;
    }
    void set(uint32_t cluster, uint8_t flags, int value, uint32_t mode = DUN_CLUSTER_TABLE_UPDATE_SILENT) {
        ASSERT_FALSE(Error(dun_cluster_table_set_state(table, cluster, flags, value, mode)));
    }
    // This is the size as the file system shows it, even while the table is open. One run takes
    // one block, so three runs give 1536 / 512 = 3.
    uint64_t blocks(const char *file) const { return read_file(pool + "cluster_table/" + file + ".dat").size() / 512; }
    size_t stale_warnings() const {
        size_t n = 0;
        for (const auto &line : log.lines()) n += line.text.find("is stale") != std::string::npos ? 1 : 0;
        return n;
    }

    dunmere_test::CrashDir dir{"dunmere-cluster-table"};   // on /dev/shm where it can: syncs cost nothing
    // This must stay below dir, because members are initialised in order of declaration. The
    // trailing slash matters since file names are appended to it directly.
    std::string pool = dir.path() + "/";
    Settings settings = dunmere_test::new_settings();
    Statistics statistics = dunmere_test::new_statistics();
    std::unique_ptr<dun_states_t, TableStatesDeleter> states{dun_states_create()};
    CapturedLog log;
    dun_cluster_table_t *table = nullptr;
};

TEST_F(ClusterTable, RunBoundariesAndFlagsReadBackAfterReopen) {
    open(0);
    EXPECT_EQ(dun_cluster_table_get_run_length(table), kTableRun);
    struct Case { uint32_t cluster, first, offset; };
    // The run index is (cluster - 1) / 3968 and the offset is the remainder. Cluster 3968 gives
    // 3967 / 3968 = 0 with offset 3967, the last of run 0, while 3969 gives index 1 with offset 0
    // and so opens run 1.
    for (const Case &c : {Case{1, 1, 0}, Case{3968, 1, 3967}, Case{3969, 3969, 0}, Case{7937, 7937, 0}}) {
        uint32_t first = 0, offset = 0;
        dun_cluster_table_get_run(table, c.cluster, &first, &offset);
        EXPECT_EQ(first, c.first) << c.cluster;
        EXPECT_EQ(offset, c.offset) << c.cluster;
    }
    // The first mask holds the new values and the second says which flags to touch. Corrupt is
    // only in the second, so it is cleared; left out, it would read back as set from the fill of
    // the new run.
    ASSERT_FALSE(Error(dun_cluster_table_set_flags(table, 3968, kTableCompact | kTableVerified,
                                                   kTableCompact | kTableVerified | kTableCorrupt,
                                                   kTableSilent)));
    ASSERT_FALSE(Error(dun_cluster_table_set_flags(table, 3969, kTableReuse, kTableReuse | kTableCorrupt,
                                                   kTableSilent)));
    // The table was opened with limit 0, and writing cluster 3969 raised it.
    EXPECT_EQ(dun_cluster_table_get_cluster_limit(table), 3969u);
    open(3969);
    uint8_t flags = 0;
    ASSERT_FALSE(Error(dun_cluster_table_get_flags(table, 3968, &flags)));
    EXPECT_EQ(flags, kTableCompact | kTableVerified);
    ASSERT_FALSE(Error(dun_cluster_table_get_flags(table, 3969, &flags)));
    EXPECT_EQ(flags, kTableReuse);
    ASSERT_FALSE(Error(dun_cluster_table_get_flags(table, 3967, &flags)));
    EXPECT_EQ(flags, kTableCorrupt);   // never written: a new corrupt run is all set
    EXPECT_EQ(state(3968, kTableCompact | kTableReuse, 1), 0);
    EXPECT_EQ(state(3968, kTableCompact | kTableVerified, 1), 1);
}

// The cluster cache clears the corrupt bit of an empty cluster silently; any other correction
// of a bit that differs from the header is reported once per change.
TEST_F(ClusterTable, StaleFlagsAreReportedExceptAnEmptyClustersCorruptBit) {
    open(0);
    EXPECT_EQ(state(5, kTableCorrupt), 1);
    set(5, kTableCorrupt, 0, DUN_CLUSTER_TABLE_UPDATE_CORRECT_EMPTY);
    EXPECT_EQ(state(5, kTableCorrupt), 0);
    EXPECT_EQ(stale_warnings(), 0u);

    set(6, kTableCompact, 1, DUN_CLUSTER_TABLE_UPDATE_CORRECT_EMPTY);
    set(6, kTableCompact, 1, DUN_CLUSTER_TABLE_UPDATE_CORRECT);   // no change, no report
    set(7, kTableCorrupt, 0, DUN_CLUSTER_TABLE_UPDATE_CORRECT);
    set(8, kTableCompact, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT);
    // Two of the four calls count. Cluster 6 changes from clear to set and is reported even in the
    // empty mode, because that mode silences only the corrupt bit. Repeating it changes nothing,
    // cluster 7 is reported, and cluster 8 is silent by its mode.
    EXPECT_EQ(stale_warnings(), 2u);
    // The word in brackets is the old value of the bit: cluster 6 was clear before the correction
    // set it.
    const std::string expected = "Cluster table: cluster 6 flag \"Skipped compaction\" is stale (clear) with respect "
                                 "to the header. Correcting. Internal reference #CC8A629C.";
    EXPECT_EQ(log.level_of(expected), LOG_LEVEL_WARNING);
    EXPECT_TRUE(log.has("Cluster table: cluster 7 flag \"Corrupt\" is stale (set) with respect to the header. "
                        "Correcting. Internal reference #CC8A629C."));
}

TEST_F(ClusterTable, CheapQueriesNeverReadAndEmptyRunsAreNotRead) {
    open(2 * kTableRun);
    set(10, kTableCompact, 1);
    // The bit has to be on disk and the cache empty before reads are counted, hence the flush and
    // the reopen.
    ASSERT_FALSE(Error(dun_cluster_table_flush(table)));
    open(2 * kTableRun);
    const int64_t reads = stat(DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
    // An answer of 2 means the run is not cached, so the value is unknown without a read.
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, 10, kTableCompact, 0), 2);
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, 4000, kTableCompact, 0), 2);   // also for a run empty on disk
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads);
    EXPECT_EQ(dun_cluster_table_get_cached_count(table), 0u);

    EXPECT_EQ(state(4000, kTableCompact), 0);   // stored count 0: answered without a read
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads);
    EXPECT_EQ(state(10, kTableCompact), 1);
    // Run 0 has a stored count of 1, which does not say which cluster is set, so this query has to
    // read the run. Afterwards the cheap queries for clusters 10 and 11 can answer from the cache.
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads + 1);
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, 10, kTableCompact, 0), 1);
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, 11, kTableCompact, 0), 0);
    // The reuse run is not cached.
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, 10, kTableCompact | kTableReuse, 1), 2);
}

TEST_F(ClusterTable, BestRunsAndFinds) {
    open(0, false);
    uint32_t first = 0, count = 0;
    // With no bit set there is no best run, which shows as count 0 with first still at 1.
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, nullptr, kTableCompact, 1, &first, &count)));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 0u);
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, nullptr, kTableCompact, 0, &first, &count)));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, kTableRun);

    // Run 0: 3 set; run 1: 5 set (two of them excluded below); run 2: 4 set.
    for (uint32_t c : {2u, 3u, 4u, 3970u, 3971u, 3972u, 3973u, 3974u, 7940u, 7941u, 7942u, 7943u}) {
        set(c, kTableCompact, 1);
    }
    ASSERT_FALSE(Error(dun_cluster_table_flush(table)));
    // Run 1 wins with clusters 3970 to 3974, and first is the start of the run, not the first set
    // cluster.
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, nullptr, kTableCompact, 1, &first, &count)));
    EXPECT_EQ(first, 3969u);
    EXPECT_EQ(count, 5u);
    trm_range_list_t *excluded = trm_range_list_create(0);
    // Two of the five set clusters in run 1 are now left out, so it drops to 3 and run 2 wins with
    // 4. Cluster 5000 is clear, so excluding it must not lower the count of set bits.
    trm_range_list_add(excluded, 3971, 3972);
    trm_range_list_add(excluded, 5000, 5000);
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, excluded, kTableCompact, 1, &first, &count)));
    EXPECT_EQ(first, 7937u);
    EXPECT_EQ(count, 4u);
    // Run 0 has 3968 - 3 = 3965 clear clusters, run 1 has 3963 less the excluded 5000, which is
    // 3962, and run 2 has 3964.
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, excluded, kTableCompact, 0, &first, &count)));
    EXPECT_EQ(first, 1u);   // zeros: run 0 has kTableRun - 3, ahead of run 2 with the same count
    EXPECT_EQ(count, kTableRun - 3);
    trm_range_list_destroy(excluded);

    struct Case { uint32_t first, last; uint8_t flags; int value; uint32_t found; };
    // Both ends of the range are included and 0 means nothing was found. The search from 5 crosses
    // into run 1, and the one from 3975 passes the rest of run 1 to reach 7940 in run 2. In the
    // last case only compact is set on 3972, so for value 1 a single flag of the mask is enough to
    // match.
    for (const Case &c : {Case{1, 100, kTableCompact, 1, 2}, Case{5, 8000, kTableCompact, 1, 3970},
                          Case{3975, 7941, kTableCompact, 1, 7940}, Case{7944, 11904, kTableCompact, 1, 0},
                          Case{2, 4, kTableCompact, 0, 0}, Case{2, 5, kTableCompact, 0, 5},
                          Case{3972, 3975, kTableCompact | kTableVerified, 1, 3972}}) {
        // Starting at 99 keeps an output that was never written from passing as the 0 of a failed
        // search.
        uint32_t found = 99;
        ASSERT_FALSE(Error(dun_cluster_table_find(table, c.first, c.last, c.flags, c.value, &found)));
        EXPECT_EQ(found, c.found) << c.first << "-" << c.last;
    }

    dun_cluster_table_iterator_t *iterator = nullptr;
    ASSERT_FALSE(Error(dun_cluster_table_iterator_create(table, kTableCompact, &iterator)));
    uint32_t total = 0;
    ASSERT_FALSE(Error(dun_cluster_table_iterator_get_count(iterator, &total)));
    EXPECT_EQ(total, 12u);
    std::vector<uint32_t> seen;
    // The iterator hands out 0 once it is exhausted; the initial 1 only lets the loop start.
    for (uint32_t c = 1; c != 0;) {
        ASSERT_FALSE(Error(dun_cluster_table_iterator_next(iterator, &c)));
        if (c != 0) seen.push_back(c);
        // The fourth cluster, 3970, lies inside run 1. Asking for the count there checks that it
        // is still the full 12, not the remainder, and that asking does not disturb the iteration.
        if (seen.size() == 4) {
            ASSERT_FALSE(Error(dun_cluster_table_iterator_get_count(iterator, &total)));
            EXPECT_EQ(total, 12u);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 3, 4, 3970, 3971, 3972, 3973, 3974, 7940, 7941, 7942, 7943}));
    dun_cluster_table_iterator_destroy(iterator);
}

TEST_F(ClusterTable, SetRangeToTheLimitTouchesOnlyFirstWhenTheLimitIsBelow) {
    open(10);
    // An end of UINT32_MAX stands for the cluster limit. Here the limit of 10 is below the first
    // cluster, so only cluster 20 is set and the limit rises to 20.
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 20, UINT32_MAX, kTableCompact, 1, kTableSilent)));
    EXPECT_EQ(dun_cluster_table_get_cluster_limit(table), 20u);
    uint32_t found = 0;
    ASSERT_FALSE(Error(dun_cluster_table_find(table, 1, kTableRun, kTableCompact, 1, &found)));
    EXPECT_EQ(found, 20u);
    ASSERT_FALSE(Error(dun_cluster_table_find(table, 21, kTableRun, kTableCompact, 1, &found)));
    EXPECT_EQ(found, 0u);
    // Now the limit is above the first cluster, so 5 to 20 are set and 1 to 4 stay clear.
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 5, UINT32_MAX, kTableCompact, 1, kTableSilent)));
    ASSERT_FALSE(Error(dun_cluster_table_find(table, 1, 4, kTableCompact, 1, &found)));
    EXPECT_EQ(found, 0u);
    int changed = 0;
    // The given cluster itself is kept: 10 to 20 are cleared and 9 stays set. The result is a yes
    // or no, since it is 1 although eleven clusters changed.
    ASSERT_FALSE(Error(dun_cluster_table_clear_after(table, 9, kTableCompact, &changed)));
    EXPECT_EQ(changed, 1);
    ASSERT_FALSE(Error(dun_cluster_table_find(table, 10, kTableRun, kTableCompact, 1, &found)));
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(state(9, kTableCompact), 1);
}

TEST_F(ClusterTable, OpenCutsLongFilesAndGrowsShortOnes) {
    open(3 * kTableRun);
    EXPECT_EQ(blocks("compact"), 3u);
    EXPECT_EQ(blocks("reuse"), 3u);
    EXPECT_TRUE(log.has("Cluster table file(s) for \"Corrupt\" missing, recreated."));
    // One cluster beyond a full run needs a second block, so the files shrink from three blocks to
    // two.
    open(kTableRun + 1);
    EXPECT_EQ(blocks("compact"), 2u);
    EXPECT_TRUE(log.has("Cluster table data file too large for flag \"Skipped compaction\", correcting..."));
    const int64_t disk = stat(DUN_STAT_DISK);
    const uint64_t size = dun_cluster_table_get_disk_size(table);
    close();
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableReuseClusters_, 0);
    open(5 * kTableRun);
    EXPECT_EQ(blocks("compact"), 5u);
    EXPECT_EQ(blocks("reuse"), 2u);   // not grown while reuse is off
    EXPECT_TRUE(log.has("Cluster table data file too small for flag \"Corrupt\", correcting..."));
    // The shared disk statistic has to move by exactly what the table's own size moved, so
    // resizing at open must be booked in both.
    EXPECT_EQ(stat(DUN_STAT_DISK) - disk, static_cast<int64_t>(dun_cluster_table_get_disk_size(table) - size));
    // Five of the six flags grow from two blocks to five, which is at least 5 * 3 * 512 = 7680
    // bytes. It is a lower bound because other table files may grow too.
    EXPECT_GE(stat(DUN_STAT_DISK) - disk, 5 * 3 * 512);
}

TEST_F(ClusterTable, EvictionSkipsPinnedRunsAndWritesDirtyOnes) {
    // The cache size is in bytes of bits: 3968 / 8 = 496 for each run.
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableCacheSize_, 2 * 496);   // two runs
    open(5 * kTableRun);
    // Cluster 1 stands for the whole of run 0 here. The last argument pins with 1 and unpins with
    // 0.
    ASSERT_FALSE(Error(dun_cluster_table_pin_range(table, 1, 1, kTableReuse, 1)));
    set(kTableRun + 1, kTableReuse, 1);                 // run 1, dirty
    set(2 * kTableRun + 1, kTableReuse, 1);             // run 2 evicts run 1 (written), never run 0
    set(3 * kTableRun + 1, kTableReuse, 1);
    // Runs 1, 2 and 3 were touched in turn, but with run 0 pinned they had a single slot between
    // them. What is left is run 0 and run 3.
    EXPECT_EQ(dun_cluster_table_get_cached_count(table), 2u);
    EXPECT_NE(dun_cluster_table_get_state_cheap(table, 1, kTableReuse, 0), 2);
    EXPECT_EQ(dun_cluster_table_get_state_cheap(table, kTableRun + 1, kTableReuse, 0), 2);
    // This reads run 1 back in place of run 3, so the cache now holds runs 0 and 1, with run 1
    // clean. The release check below depends on that.
    EXPECT_EQ(state(kTableRun + 1, kTableReuse), 1);   // the evicted run was written
    ASSERT_FALSE(Error(dun_cluster_table_pin_range(table, 1, 1, kTableReuse, 0)));
    set(5, kTableReuse, 1);
    dun_cluster_table_release_clean(table);
    EXPECT_EQ(dun_cluster_table_get_cached_count(table), 1u);   // the dirty run 0 stays, clean run 1 goes
    EXPECT_NE(dun_cluster_table_get_state_cheap(table, 5, kTableReuse, 0), 2);
}

// A set corrupt bit is on disk before the update returns; other flags wait for their writes.
TEST_F(ClusterTable, SettingCorruptIsOnDiskAtReturn) {
    open(kTableRun);
    set(7, kTableCorrupt, 0);
    // The sync puts a clear corrupt bit for cluster 7 on disk. Without it, the set bit found later
    // could simply be the fill of a new run.
    ASSERT_FALSE(Error(dun_cluster_table_sync(table)));
    set(7, kTableCorrupt, 1);
    set(7, kTableCompact, 1);
    // The bool serves twice, as an argument for opening the bitmap and as the bit expected on
    // disk. The files are opened a second time beside the live table, so its cached changes do not
    // show here.
    for (const auto &[file, flag] : {std::pair<const char *, bool>{"corrupt", true}, {"compact", false}}) {
        trm_disk_bitmap_t *bitmap = nullptr;
        bool created = false, cut = false;
        uint64_t bytes = 0;
        const std::string name = pool + "cluster_table/" + file;
        ASSERT_FALSE(Error(trm_disk_bitmap_open(name.c_str(), kTableRun, flag, false, nullptr, nullptr, &bitmap,
                                                &created, &cut, &bytes)));
        trm_bitmap_t *run = trm_bitmap_create(kTableRun);
        ASSERT_FALSE(Error(trm_disk_bitmap_read_run(bitmap, run, 0, nullptr, nullptr, &bytes)));
        // Bits count from 0 and clusters from 1, so cluster 7 is bit 6.
        EXPECT_EQ(trm_bitmap_test_bit(run, 6), flag ? 1 : 0) << file;
        trm_bitmap_destroy(run);
        ASSERT_FALSE(Error(trm_disk_bitmap_close(bitmap, nullptr, nullptr)));
    }
}

// A damaged run holds the flag's fill value with a count that matches it, is written back
// whole, and makes a table verify due across a restart. With the stored count kept instead,
// a run of corrupt bits cleared before the damage answers "clear" for every cluster.
TEST_F(ClusterTable, DamagedRunTakesItsFillWithATrueCountAndIsRewritten) {
    open(kTableRun);
    // All corrupt bits are cleared first so that the fill, which is all set, differs from what was
    // stored and the replacement can be seen.
    ASSERT_FALSE(Error(dun_cluster_table_set_range(table, 1, kTableRun, kTableCorrupt, 0, kTableSilent)));
    set(3, kTableCompact, 1);
    close();
    for (const char *file : {"corrupt", "compact"}) {
        std::string data = read_file(pool + "cluster_table/" + file + ".dat");
        // One flipped bit in the first block is enough for run 0 to be rejected when it is read.
        // The table is closed at this point, so nothing cached can overwrite the damage.
        data[3] ^= 0x40;
        write_file(pool + "cluster_table/" + file + ".dat", data);
    }
    EXPECT_EQ(dun_states_get(states.get(), DUN_STATES_CLUSTER_TABLE_VERIFY), DUN_CLUSTER_TABLE_VERIFY_DONE);
    open(kTableRun);
    // Opening does not notice the damage; it comes to light only when a run is read.
    EXPECT_FALSE(dun_cluster_table_get_verify_needed(table));
    uint8_t flags = 0;
    ASSERT_FALSE(Error(dun_cluster_table_get_flags(table, 100, &flags)));   // reads every flag's run
    EXPECT_EQ(flags, kTableCorrupt);
    // Both runs fell back to their fills: the cleared corrupt bits read as set again, and the
    // compact bit of cluster 3 is gone.
    EXPECT_EQ(state(100, kTableCorrupt), 1);
    EXPECT_EQ(state(3, kTableCompact), 0);
    EXPECT_TRUE(dun_cluster_table_get_verify_needed(table));
    EXPECT_NE(dun_states_get(states.get(), DUN_STATES_CLUSTER_TABLE_VERIFY), DUN_CLUSTER_TABLE_VERIFY_DONE);
    size_t warnings = 0;
    for (const auto &line : log.lines()) {
        warnings += line.text.find("encountered corruption. Ignored. Cached bitmap are all default to") !=
                    std::string::npos;
    }
    // There is one warning for each of the two damaged files. The later queries on the same runs
    // add none.
    EXPECT_EQ(warnings, 2u);
    set(100, kTableCorrupt, 0);   // counts stay in step with the bits: no assertion either way
    set(3, kTableCompact, 1);
    close();

    open(kTableRun);
    uint32_t first = 0, count = 0;
    ASSERT_FALSE(Error(dun_cluster_table_find_best_run(table, nullptr, kTableCorrupt, 1, &first, &count)));
    // The damaged run became 3968 set bits and clearing cluster 100 left 3967. A count kept from
    // before the damage would have been 0.
    EXPECT_EQ(count, kTableRun - 1);   // the stored count was rewritten with the run
    EXPECT_EQ(state(99, kTableCorrupt), 1);
    EXPECT_EQ(state(100, kTableCorrupt), 0);
    EXPECT_EQ(state(3, kTableCompact), 1);
    EXPECT_TRUE(dun_cluster_table_get_verify_needed(table));   // still due after the restart
}

TEST_F(ClusterTable, CreateExistsDeleteAndDumpTitle) {
    bool exists = true;
    ASSERT_FALSE(Error(dun_cluster_table_exists(dir.path().c_str(), &exists)));
    EXPECT_FALSE(exists);
    ASSERT_FALSE(Error(dun_cluster_table_create(statistics.get(), log.get(), pool.c_str())));
    // Each of the six files takes 16 bytes before it holds any run, 96 in all. The statistics are
    // new in this test, so the absolute value can be compared.
    EXPECT_EQ(stat(DUN_STAT_DISK), 6 * 16);   // six empty counts files
    ASSERT_FALSE(Error(dun_cluster_table_exists(dir.path().c_str(), &exists)));
    EXPECT_TRUE(exists);
    open(0);
    // The files made by the create call are found at open, so none is reported as missing.
    EXPECT_FALSE(log.has("Cluster table file(s) for \"Skip Reuse\" missing, recreated."));
    close();
    ASSERT_FALSE(Error(dun_cluster_table_delete(pool.c_str())));
    ASSERT_FALSE(Error(dun_cluster_table_exists(dir.path().c_str(), &exists)));
    EXPECT_FALSE(exists);

    // A null list means every cluster, while one entry and several entries give the singular and
    // the plural wording. The list stays with the caller, which goes on to extend it and destroys
    // it at the end.
    EXPECT_EQ(dunmere_test::text_of(dun_cluster_table_dump_title(nullptr)),
              "Dumping cluster table flags for each cluster.");
    array_t *one = array_create(sizeof(uint32_t));
    const uint32_t seven = 7;
    array_append(one, &seven);
    EXPECT_EQ(dunmere_test::text_of(dun_cluster_table_dump_title(one)), "Dumping cluster table flags for cluster 7.");
    const uint32_t nine = 9;
    array_append(one, &nine);
    EXPECT_EQ(dunmere_test::text_of(dun_cluster_table_dump_title(one)),
              "Dumping cluster table flags for clusters 7, 9.");
    array_destroy(one);
}

}  // namespace
