// The integrity check after an unclean shutdown: which clusters it checks, the tag in state 3,
// the unclean-shutdown statistic, and completion.
#include "dunmere/lib/dun_integrity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "tests/dunmere/lib/dun_journal_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;

struct IntegrityTestDeleter {
    void operator()(dun_integrity_t *integrity) const { dun_integrity_destroy(integrity); }
};
using IntegrityHandle = std::unique_ptr<dun_integrity_t, IntegrityTestDeleter>;

class IntegrityCheck : public journal_test::PoolFolder {
protected:
    IntegrityHandle create(bool unclean) {
        dun_integrity_t *raw = nullptr;
        Error error = dun_integrity_create(master, log.get(), statistics.get(), states, unclean, &raw);
        EXPECT_FALSE(error) << error.text();
        return IntegrityHandle(raw);
    }
    // A cluster as loaded from disk, carrying the tag of an earlier check.
    dun_cluster_t *loaded(uint32_t number) {
        dun_cluster_t *cluster = dun_cluster_create(number, false, settings.get(), states);
        dun_cluster_set_integrity_tag(cluster, 7);
        return cluster;
    }
    // The clusters among 0..15 the check wants to see.
    std::vector<uint32_t> needing_check(dun_integrity_t *integrity) {
        std::vector<uint32_t> out;
        for (uint32_t n = 0; n < 16; ++n) {
            dun_cluster_t *cluster = loaded(n);
            if (dun_integrity_needs_check(integrity, cluster)) out.push_back(n);
            dun_cluster_destroy(cluster);
        }
        return out;
    }
    int64_t unclean_count() { return dun_statistics_get(statistics.get(), DUN_STAT_UNCLEAN_SHUTDOWN_COUNT); }
};

TEST_F(IntegrityCheck, CleanShutdownChecksNothing) {
    dun_states_set(states, DUN_STATES_INTEGRITY_TAG, 40);
    open_master();
    IntegrityHandle integrity = create(false);
    EXPECT_FALSE(dun_integrity_is_checking(integrity.get()));
    EXPECT_TRUE(needing_check(integrity.get()).empty());
    EXPECT_EQ(dun_states_get(states, DUN_STATES_INTEGRITY_TAG), 40);
    EXPECT_EQ(unclean_count(), 0);
    EXPECT_FALSE(dun_statistics_is_recount_pending(statistics.get()));
}

TEST_F(IntegrityCheck, UncleanShutdownChecksTheClustersTheJournalsName) {
    put_file("0000.dat", {9, 5});
    dun_states_set(states, DUN_STATES_INTEGRITY_TAG, 40);
    open_master();
    IntegrityHandle integrity = create(true);
    ASSERT_TRUE(dun_integrity_is_checking(integrity.get()));
    EXPECT_EQ(needing_check(integrity.get()), (std::vector<uint32_t>{5, 9}));
    EXPECT_EQ(dun_integrity_get_tag(integrity.get()), 41u);
    EXPECT_EQ(dun_states_get(states, DUN_STATES_INTEGRITY_TAG), 41);
    EXPECT_EQ(dun_states_get(states, DUN_STATES_UNCLEAN_SHUTDOWN), 1);
    EXPECT_EQ(unclean_count(), 1);
    // The statistics read back wait for the recount that completes the check.
    EXPECT_TRUE(dun_statistics_is_recount_pending(statistics.get()));
    // A cluster stamped with the current tag has had its check.
    dun_cluster_t *cluster = loaded(5);
    EXPECT_TRUE(dun_integrity_needs_check(integrity.get(), cluster));
    dun_integrity_mark_checked(integrity.get(), cluster);
    EXPECT_FALSE(dun_integrity_needs_check(integrity.get(), cluster));
    dun_cluster_destroy(cluster);

    Error error = dun_integrity_complete(integrity.get(), log.get());
    ASSERT_FALSE(error) << error.text();
    EXPECT_FALSE(dun_integrity_is_checking(integrity.get()));
    EXPECT_TRUE(needing_check(integrity.get()).empty());
    EXPECT_EQ(dun_states_get(states, DUN_STATES_UNCLEAN_SHUTDOWN), 0);
    EXPECT_TRUE(dun_master_journal_all_empty(master));
    EXPECT_TRUE(clusters_in_file("0000.dat").empty());
}

// A state 1 left set by an earlier run still counts as unclean, without counting it again.
TEST_F(IntegrityCheck, UnfinishedEarlierCheckStillChecks) {
    put_file("0000.dat", {2});
    dun_states_set(states, DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    open_master();
    IntegrityHandle integrity = create(false);
    EXPECT_EQ(needing_check(integrity.get()), std::vector<uint32_t>{2});
    EXPECT_EQ(unclean_count(), 0);
    EXPECT_TRUE(dun_statistics_is_recount_pending(statistics.get()));
}

TEST_F(IntegrityCheck, RecoveryFlagChecksEveryCluster) {
    put_file("0000.dat", {1});
    kestran::test::write_file(dir / "journal/0001.dat", std::string(512, '\0'));
    open_master();
    ASSERT_TRUE(dun_master_journal_get_flag(master));
    IntegrityHandle integrity = create(false);
    EXPECT_EQ(needing_check(integrity.get()).size(), 16u);
    dun_integrity_clear_clusters(integrity.get());
    EXPECT_TRUE(needing_check(integrity.get()).empty());
}

TEST_F(IntegrityCheck, FailedRecoveryLeavesTheCheckPending) {
    put_file("0000.dat", {5});
    open_master();   // counts the one journal file, writing the states file
    IntegrityHandle integrity = create(true);
    // The states file cannot be written any more.
    ASSERT_EQ(unlink(states_path.c_str()), 0);
    ASSERT_EQ(mkdir(states_path.c_str(), 0700), 0);
    kestran::test::write_file(states_path + "/keep", "x");
    Error error = dun_integrity_complete(integrity.get(), log.get());
    EXPECT_TRUE(error);
    EXPECT_EQ(dun_states_get(states, DUN_STATES_UNCLEAN_SHUTDOWN), 1);
    EXPECT_TRUE(dun_integrity_is_checking(integrity.get()));
}

}  // namespace
