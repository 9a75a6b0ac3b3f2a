// The cluster checks on a real pool: repair of damaged bodies from a good copy, clusters that
// stay corrupt, the cluster-table-only pass, the order of one verify thread, and the two verify
// jobs driven by hand (the work queue's own threads are the threaded test's).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_clusters.h"
#include "dunmere/lib/dun_work_entry_common.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/verify_cluster_fixture.h"

namespace {

using verify_cluster_test::distinct_clusters;
using verify_cluster_test::Error;

class VerifyClusterTest : public verify_cluster_test::VerifyClusterFixture {
protected:
    // Runs a verify cluster job on the pool to its end; its error.
    errstack_t *verify_one(uint32_t cluster, uint32_t action = DUN_VERIFY_CLUSTER) {
        errstack_t *error = nullptr;
        dun_verify_cluster_t *item = dun_verify_cluster_create_on_pool(cluster, action, pool, &error);
        EXPECT_EQ(dun_verify_cluster_execute(item, log.get()), DUN_WORK_STATUS_COMPLETED);
        // A finished job answers Completed again without running.
        EXPECT_EQ(dun_verify_cluster_execute(item, log.get()), DUN_WORK_STATUS_COMPLETED);
        uint64_t done = 0, remaining = 0;
        dun_verify_cluster_progress(item, &done, &remaining);
        EXPECT_EQ(done, 1u);
        EXPECT_EQ(remaining, 0u);
        dun_verify_cluster_destroy(item, log.get());
        return error;
    }
};

// A damaged body whose blocklets have good copies elsewhere is repaired and counted with its
// repaired contents; one without copies stays corrupt, and a single-cluster job on it fails
// with 6 while one on the repaired cluster passes after a reopen.
TEST_F(VerifyClusterTest, DamagedBodiesAreRepairedFromCopiesOrStayCorrupt) {
    dunmere_test::Statistics computed = dunmere_test::new_statistics();
    ASSERT_NO_FATAL_FAILURE(verify_damaged_pool(1, computed.get()));
    // The repaired cluster was counted as it is after its repair: a second pass over the pool,
    // which finds nothing new to repair, gives the same figures.
    ASSERT_NO_FATAL_FAILURE(reopen());
    dunmere_test::Statistics again = dunmere_test::new_statistics();
    Error second(verify_tree(again.get(), false, true));
    ASSERT_FALSE(second) << second.text();
    for (uint32_t number : {DUN_STAT_DATA_BLOCKLETS, DUN_STAT_DATA_BYTES, DUN_STAT_SERIALISED_PRE_DATA_BYTES,
                            DUN_STAT_TENURE_BLOCKLETS, DUN_STAT_DELETED_BLOCKLETS}) {
        EXPECT_EQ(dun_statistics_get(computed.get(), number), dun_statistics_get(again.get(), number))
            << "statistic " << number;
    }
    Error clean(verify_one(repaired_));
    EXPECT_FALSE(clean) << clean.text();
    Error still(verify_one(unrepairable_, DUN_VERIFY_CLUSTER_FAST));
    EXPECT_EQ(still.code(), 6);
    EXPECT_TRUE(still.has("BLOB or blocklet data is missing or corrupt.")) << still.text();
    EXPECT_EQ(stat(DUN_STAT_OP_VERIFY_CLUSTER_COUNT), 2);
}

// Cluster-table-only reads no body, yet brings stale table flags back in line with the headers
// for every cluster; ending while the reference-count verify waits for it completes that verify.
// A VerifyThreadCount of 0 runs one thread.
TEST_F(VerifyClusterTest, ClusterTableOnlyReadsNoBodyYetCorrectsFlagsAndCompletesRcvol) {
    ASSERT_NO_FATAL_FAILURE(store_fixture());
    ASSERT_NO_FATAL_FAILURE(reopen());
    const std::vector<uint32_t> clusters = distinct_clusters(original_);
    for (uint32_t c : clusters) ASSERT_NO_FATAL_FAILURE(set_table_flag(c, DUN_CLUSTER_FLAG_CORRUPT, 1));
    dun_states_set(pool->states, DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_VERIFYING_TABLE);
    set_setting(DUN_SETTING_VerifyThreadCount, 0);
    const int64_t reads = stat(DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL);

    // A count of 0 taken as no thread would wait for ever on threads that never start.
    errstack_t *verified = nullptr;
    dunmere_test::finishes_within(std::chrono::seconds(300), "A verify with VerifyThreadCount 0",
                                  [&] { verified = verify_tree(nullptr, true, false); });
    Error error(verified);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL), reads);
    for (uint32_t c : clusters) EXPECT_EQ(table_flags(c) & DUN_CLUSTER_FLAG_CORRUPT, 0) << "cluster " << c;
    EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_RCVOL_PHASE), DUN_RCVOL_PHASE_IDLE);
    EXPECT_TRUE(log.has("RCVOL has been completed by a cluster table verify."));
}

// One verify thread takes the clusters strictly in the iterator's order, and a hard error of
// one cluster (its body file is a directory) stops the dispatch: the clusters after it are not
// checked, so their stale table flags stay.
TEST_F(VerifyClusterTest, OneThreadKeepsIteratorOrderAndStopsAtAnError) {
    ASSERT_NO_FATAL_FAILURE(store_fixture());
    std::vector<uint32_t> clusters = distinct_clusters(original_);
    const std::vector<uint32_t> more = distinct_clusters(alone_);
    clusters.insert(clusters.end(), more.begin(), more.end());
    ASSERT_GE(clusters.size(), 4u);
    // Backwards, with the unreadable cluster before the last.
    const std::vector<uint32_t> order(clusters.rbegin(), clusters.rend());
    const uint32_t unreadable = order[order.size() - 2];
    ASSERT_NO_FATAL_FAILURE(close_pool_for_damage());
    const std::string body = cluster_body_test::cluster_body_file(root, unreadable);
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(::unlink(body.c_str()), 0);
    ASSERT_EQ(::mkdir(body.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(open_after_damage());
    for (uint32_t c : clusters) ASSERT_NO_FATAL_FAILURE(set_table_flag(c, DUN_CLUSTER_FLAG_CORRUPT, 1));
    set_setting(DUN_SETTING_VerifyThreadCount, 1);

    dun_transaction_t *transaction = begin();
    Error error(verify_tree(nullptr, false, true, array_iterator(order, transaction)));
    finish(transaction);
    EXPECT_TRUE(error);
    EXPECT_NE(error.code(), 6) << error.text();
    for (size_t i = 0; i + 2 < order.size(); ++i) {
        EXPECT_EQ(table_flags(order[i]) & DUN_CLUSTER_FLAG_CORRUPT, 0) << "cluster " << order[i];
    }
    EXPECT_NE(table_flags(order.back()) & DUN_CLUSTER_FLAG_CORRUPT, 0);
}

// On a pool without data: an iterator with no cluster starts and stops its threads and
// answers success; a verify cluster job for a number past the cluster limit fails with 8.
TEST_F(VerifyClusterTest, EmptyIteratorAndANumberPastTheLimit) {
    set_setting(DUN_SETTING_VerifyThreadCount, 8);
    dun_transaction_t *transaction = begin();
    Error error(verify_tree(nullptr, false, true, array_iterator({}, transaction)));
    finish(transaction);
    EXPECT_FALSE(error) << error.text();

    const uint32_t limit = dun_cluster_cache_get_cluster_limit(dun_dunmere_get_cluster_cache(pool), log.get());
    Error refused(verify_one(limit + 1));
    EXPECT_EQ(refused.code(), 8);
    EXPECT_EQ(refused.entries(),
              (std::vector<std::string>{"Internal reference #B9730C72.", "The cluster is not in the dunmere."}));
}

// The verify clusters job: a pool whose clusters are all flagged "verified" completes at the
// first execution without checking one; otherwise each execution checks one cluster and flags
// it. Either way the started and finished times are set.
TEST_F(VerifyClusterTest, ClustersJobSkipsVerifiedClustersAndFlagsTheOthers) {
    ASSERT_NO_FATAL_FAILURE(store_fixture());
    ASSERT_NO_FATAL_FAILURE(reopen());
    const uint32_t limit = dun_cluster_cache_get_cluster_limit(dun_dunmere_get_cluster_cache(pool), log.get());
    for (bool all_verified : {true, false}) {
        SCOPED_TRACE(all_verified ? "all verified" : "none verified");
        for (uint32_t c = 1; c <= limit; ++c) {
            ASSERT_NO_FATAL_FAILURE(set_table_flag(c, DUN_CLUSTER_FLAG_VERIFIED, all_verified ? 1 : 0));
        }
        dun_states_set(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, 0);
        dun_states_set(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, 0);
        const int64_t reads = stat(DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL);
        errstack_t *waiter = nullptr;
        dun_verify_clusters_t *item = nullptr;
        Error made(dun_verify_clusters_create(pool, nullptr, false, false, true, log.get(), &waiter, &item));
        ASSERT_FALSE(made) << made.text();
        uint32_t executions = 0;
        while (dun_verify_clusters_execute(item, log.get()) == DUN_WORK_STATUS_CONTINUE) ++executions;
        uint64_t done = 0, remaining = 0;
        dun_verify_clusters_progress(item, &done, &remaining);
        EXPECT_EQ(remaining, 0u);
        EXPECT_NE(dun_states_get(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME), 0);
        dun_verify_clusters_destroy(item, log.get());
        EXPECT_NE(dun_states_get(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME), 0);
        Error delivered(waiter);
        EXPECT_FALSE(delivered) << delivered.text();
        if (all_verified) {
            EXPECT_EQ(executions, 0u);
            EXPECT_EQ(done, 0u);
            EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL), reads);
        } else {
            EXPECT_EQ(done, executions);
            EXPECT_GT(stat(DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL), reads);
            for (uint32_t c : distinct_clusters(alone_)) {
                EXPECT_NE(table_flags(c) & DUN_CLUSTER_FLAG_VERIFIED, 0) << "cluster " << c;
            }
        }
    }
}

// The waiter slots: every slot gets its own copy of the error, and slots merged in after the
// error was recorded get theirs at once.
TEST(VerifyWorkEntry, ErrorsReachEveryWaiterIncludingLateOnes) {
    errstack_t *first = nullptr;
    errstack_t *second = nullptr;
    errstack_t *late = nullptr;
    array_t *waiters = dun_work_entry_waiters_create(&first);
    array_t *joining = dun_work_entry_waiters_create(&second);
    trm_mutex_t *mutex = trm_mutex_create("test", false, TRM_MUTEX_LEVEL_ANY);
    dun_work_entry_merge_waiters(joining, mutex, nullptr, &waiters);
    errstack_t *error = es_create(6, "BLOB or blocklet data is missing or corrupt.");
    dun_work_entry_deliver_error(error, waiters, nullptr);
    array_t *after = dun_work_entry_waiters_create(&late);
    dun_work_entry_merge_waiters(after, mutex, error, &waiters);
    for (errstack_t *got : {first, second, late}) {
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got, error);
        EXPECT_EQ(es_get_code(got), 6);
        es_destroy(got);
    }
    EXPECT_EQ(array_get_length(waiters), 3u);
    es_destroy(error);
    dun_work_entry_waiters_destroy(waiters);
    dun_work_entry_waiters_destroy(joining);
    dun_work_entry_waiters_destroy(after);
    trm_mutex_destroy(mutex);
}

TEST(VerifyErrors, AHardErrorOutranksAFinding) {
    struct Case {
        int first, second, kept;   // codes; 0 for none
    };
    for (const Case &c : {Case{0, 0, 0}, Case{6, 0, 6}, Case{0, 5, 5}, Case{6, 10007, 10007}, Case{5, 6, 5},
                          Case{10007, 6, 10007}, Case{8, 10017, 8}}) {
        errstack_t *a = c.first != 0 ? es_create(c.first, "first") : nullptr;
        errstack_t *b = c.second != 0 ? es_create(c.second, "second") : nullptr;
        Error kept(dun_verify_combine_errors(a, b));
        EXPECT_EQ(kept.code(), c.kept) << c.first << " " << c.second;
    }
}

TEST(VerifyClustersDescription, NamesTheThreeFlags) {
    EXPECT_EQ(dunmere_test::text_of(dun_verify_clusters_description(false, true, false)),
              "non-recovery, cluster-table-only, non-decompress");
    EXPECT_EQ(dunmere_test::text_of(dun_verify_clusters_description(true, false, true)),
              "recovery, non-cluster-table-only, decompress");
}

}  // namespace
