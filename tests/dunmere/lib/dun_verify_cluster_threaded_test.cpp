// The cluster checks with threads: eight verify threads over damaged clusters, the verify
// cluster job queued twice on the pool's work queue, and the verify clusters job executed by
// two threads at once with one cluster context.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_clusters.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/verify_cluster_fixture.h"

namespace {

using verify_cluster_test::distinct_clusters;
using verify_cluster_test::Error;

class VerifyClusterThreaded : public verify_cluster_test::VerifyClusterFixture {};

// Eight verify threads repair the damaged cluster that has a copy; the one without stays
// corrupt. Queued twice for that cluster and action while the queue is held, the verify cluster
// job then runs once, and both waiters get its error.
TEST_F(VerifyClusterThreaded, EightThreadsRepairThenAClusterJobQueuedTwiceRunsOnce) {
    dunmere_test::Statistics computed = dunmere_test::new_statistics();
    ASSERT_NO_FATAL_FAILURE(verify_damaged_pool(8, computed.get()));
    const uint32_t alone = unrepairable_;

    dun_work_queue_t *queue = dun_dunmere_get_work_queue(pool);
    set_setting(DUN_SETTING_WorkQueueThrottlePercent, 0);
    dun_work_queue_update_settings(queue, log.get());
    errstack_t *first = nullptr;
    errstack_t *second = nullptr;
    const uint64_t job = dun_work_queue_add(
        queue, DUN_WORK_TYPE_VC, nullptr, DUN_WORK_PRIORITY_HIGH,
        dun_verify_cluster_create_on_pool(alone, DUN_VERIFY_CLUSTER, pool, &first), 0, log.get());
    ASSERT_NE(job, 0u);
    EXPECT_EQ(dun_work_queue_add(queue, DUN_WORK_TYPE_VC, nullptr, DUN_WORK_PRIORITY_HIGH,
                                 dun_verify_cluster_create_on_pool(alone, DUN_VERIFY_CLUSTER, pool, &second), 0,
                                 log.get()),
              job);
    set_setting(DUN_SETTING_WorkQueueThrottlePercent, 100);
    dun_work_queue_update_settings(queue, log.get());
    dun_work_queue_wait(queue, job);
    Error a(first);
    Error b(second);
    EXPECT_EQ(a.code(), 6) << a.text();
    EXPECT_EQ(b.code(), 6) << b.text();
    EXPECT_EQ(stat(DUN_STAT_OP_VERIFY_CLUSTER_COUNT), 1);
}

// With the only cluster context held by an execution that waits for a busy cluster, another
// execution answers WouldBlock; once the first is done, executions answer Continue again.
TEST_F(VerifyClusterThreaded, ClustersJobWouldBlockWhileTheContextIsBusy) {
    ASSERT_NO_FATAL_FAILURE(store_fixture());
    set_setting(DUN_SETTING_VerifyThreadCount, 1);
    std::set<uint32_t> held_numbers;
    for (const auto *stored : {&original_, &copy_, &alone_}) {
        const std::vector<uint32_t> more = distinct_clusters(*stored);
        held_numbers.insert(more.begin(), more.end());
    }
    // The test holds every cluster, so the job's first check waits for one.
    dun_transaction_t *holder = begin();
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(holder);
    std::vector<dun_cluster_t *> held;
    for (uint32_t c : held_numbers) {
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_view_get_cluster(view, log.get(), c, 0, &cluster));
        ASSERT_FALSE(error) << error.text();
        held.push_back(cluster);
    }
    dun_states_set(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, 0);
    dun_verify_clusters_t *item = nullptr;
    dunmere_test::CapturedLog job_log;
    Error made(dun_verify_clusters_create(pool, nullptr, false, false, false, job_log.get(), nullptr, &item));
    ASSERT_FALSE(made) << made.text();
    uint32_t first_status = 99;
    std::thread first([&] { first_status = dun_verify_clusters_execute(item, job_log.get()); });
    // The started time is set in the same hold of the job's mutex that takes the context.
    ASSERT_TRUE(dunmere_test::eventually(
        [&] { return dun_states_get(pool->states, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME) != 0; }));
    EXPECT_EQ(dun_verify_clusters_execute(item, log.get()), DUN_WORK_STATUS_WOULD_BLOCK);
    EXPECT_EQ(dun_verify_clusters_execute(item, log.get()), DUN_WORK_STATUS_WOULD_BLOCK);
    for (dun_cluster_t *cluster : held) {
        Error released(dun_cluster_view_release_cluster(view, cluster, 0));
        EXPECT_FALSE(released) << released.text();
    }
    first.join();
    EXPECT_EQ(first_status, DUN_WORK_STATUS_CONTINUE);
    EXPECT_EQ(dun_verify_clusters_execute(item, log.get()), DUN_WORK_STATUS_CONTINUE);
    while (dun_verify_clusters_execute(item, log.get()) == DUN_WORK_STATUS_CONTINUE) {
    }
    dun_verify_clusters_destroy(item, log.get());
    finish(holder);
}

}  // namespace
