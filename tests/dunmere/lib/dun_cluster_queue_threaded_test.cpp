// The cluster queue's threads over disk operations that count what they do per cluster: every
// queued operation is carried out once, never two on one cluster at once; failed writes stay
// queued, a flush retries them and then reports the error, and destruction drops them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using dunmere_test::Error;

// Drives the queue's own threads with operations that only count, to check how often each queued
// request runs and what becomes of failures. The three body operations lead to one perform(),
// which counts runs per cluster, notices two at once on a cluster, and fails while the disk's
// failing flag is set. The tests queue shrink and delete requests, let a flush settle them, and
// read the counters afterwards. Reading before a flush has returned would race with the workers.
constexpr uint32_t kQueueTestClusters = 64;

// Clusters index the arrays directly and without a bounds check, so tests must stay within 1 to
// 64. The state is atomic because caller and worker threads touch it with no lock.
struct QueueCountingDisk {
    std::atomic<uint32_t> performed[kQueueTestClusters + 1] = {};
    std::atomic<uint32_t> in_flight[kQueueTestClusters + 1] = {};
    std::atomic<uint32_t> overlaps{0};
    std::atomic<uint32_t> flushes{0};
    std::atomic<bool> failing{false};

    // Counts the run before it decides on failure, so performed includes failed attempts. That is
    // what lets the tests count retries.
    errstack_t *perform(uint32_t cluster) {
        if (in_flight[cluster].fetch_add(1) != 0) overlaps++;
        // Gives up the processor while the cluster is marked in flight, which widens the window in
        // which a second worker would be noticed.
        std::this_thread::yield();
        performed[cluster]++;
        in_flight[cluster]--;
        return failing ? es_create(5, "Injected failure on cluster %u.", cluster) : nullptr;
    }
    static errstack_t *shrink(void *context, log_t *, uint32_t cluster) {
        return static_cast<QueueCountingDisk *>(context)->perform(cluster);
    }
    static errstack_t *flush(void *context, log_t *) {
        static_cast<QueueCountingDisk *>(context)->flushes++;
        return nullptr;
    }
    dun_cluster_queue_operations_t operations() {
        // Operations not set below stay null, so these tests can only queue shrinks, deletes and
        // replacements.
        dun_cluster_queue_operations_t ops{};
        ops.context = this;
        ops.body_shrink_allocation = shrink;
        ops.body_delete_temporary = shrink;
        ops.body_replace = shrink;
        ops.flush = flush;
        return ops;
    }
};

class ClusterQueueThreaded : public ::testing::Test {
protected:
    void SetUp() override {
        const dun_cluster_queue_operations_t ops = disk_.operations();
        ASSERT_FALSE(Error(dun_cluster_queue_create_with(&queue_, pool_->log(), &ops, pool_->statistics(),
                                                         pool_->settings(), pool_->states())));
    }
    void TearDown() override {
        if (queue_ != nullptr) dun_cluster_queue_destroy(queue_, pool_->log());
    }
    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small();
    QueueCountingDisk disk_;
    dun_cluster_queue_t *queue_ = nullptr;
};

TEST_F(ClusterQueueThreaded, EveryOperationRunsOnceAndNeverTwoOnOneClusterAtOnce) {
    std::vector<std::thread> callers;
    // Four callers, 25 rounds and one request per cluster and round make 4 * 25 = 100 runs for
    // each cluster.
    for (uint32_t t = 0; t < 4; t++) {
        callers.emplace_back([this, t] {
            for (uint32_t round = 0; round < 25; round++) {
                for (uint32_t cluster = 1; cluster <= kQueueTestClusters; cluster++) {
                    // Parity splits the kinds: cluster 1 is shrunk by callers 1 and 3 and deleted
                    // by callers 0 and 2, 50 requests of each. Repeated requests must not be
                    // merged, or the count would fall short of 100.
                    errstack_t *error = (cluster + t) % 2 == 0
                                            ? dun_cluster_queue_shrink_allocation(queue_, pool_->log(), cluster)
                                            : dun_cluster_queue_delete_temporary(queue_, pool_->log(), cluster);
                    EXPECT_FALSE(Error(error));
                }
            }
        });
    }
    // The callers finish first, so the flush below covers all 6400 requests.
    for (std::thread &caller : callers) caller.join();
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, pool_->log())));
    for (uint32_t cluster = 1; cluster <= kQueueTestClusters; cluster++)
        EXPECT_EQ(disk_.performed[cluster].load(), 100u) << "cluster " << cluster;
    EXPECT_EQ(disk_.overlaps.load(), 0u);
    // However many writes were queued, the disk itself is flushed once.
    EXPECT_EQ(disk_.flushes.load(), 1u);
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 1));
}

TEST_F(ClusterQueueThreaded, FailedWritesAreRetriedByFlushReportedAndDroppedAtDestruction) {
    disk_.failing = true;
    for (uint32_t cluster = 1; cluster <= 3; cluster++)
        ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, pool_->log(), cluster)));

    // A flush waits for every write and reports the first error; the next flush retries each
    // failed write exactly once more.
    uint32_t before[4] = {};
    for (int flush = 0; flush < 2; flush++) {
        errstack_t *error = dun_cluster_queue_flush(queue_, pool_->log());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 5);
        es_destroy(error);
        for (uint32_t cluster = 1; cluster <= 3; cluster++) {
            // Only a lower bound holds in the first round: a worker may have tried and failed the
            // write before the flush came to retry it.
            EXPECT_GE(disk_.performed[cluster].load(), 1u);
            if (flush == 1) {
                // By the second round nothing is pending but the failed write, so the count goes
                // up by exactly one.
                EXPECT_EQ(disk_.performed[cluster].load(), before[cluster] + 1) << "cluster " << cluster;
            }
            before[cluster] = disk_.performed[cluster].load();
            EXPECT_TRUE(dun_cluster_queue_has_writes(queue_, cluster));
        }
    }
    // The disk's own flush is not reached as long as a queued write fails.
    EXPECT_EQ(disk_.flushes.load(), 0u);

    // A second request on a failed cluster retries it, meets it failed again and reports it.
    errstack_t *error = dun_cluster_queue_delete_temporary(queue_, pool_->log(), 2);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 5);
    es_destroy(error);
    error = dun_cluster_queue_flush(queue_, pool_->log());   // let the retried writes settle
    ASSERT_NE(error, nullptr);
    es_destroy(error);

    // Once the disk recovers, the next flush writes everything and succeeds.
    disk_.failing = false;
    // The failed writes were still queued, so this flush needs no new request to carry them out.
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, pool_->log())));
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 2));

    // Destruction drops failed writes (the cache's close has flushed first and reported them).
    disk_.failing = true;
    // The request itself succeeds although the disk is failing: cluster 9 has no earlier failure
    // to report.
    ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, pool_->log(), 9)));
    dun_cluster_queue_destroy(queue_, pool_->log());
    // Keeps TearDown() from destroying the queue a second time.
    queue_ = nullptr;
    // The dropped write must also give back what it added to the queue's byte count. The pool
    // outlives the queue, so the statistic can still be read.
    EXPECT_EQ(dun_statistics_get(pool_->statistics(), DUN_STAT_CLUSTER_QUEUE_BYTES), 0);
}

TEST_F(ClusterQueueThreaded, ClusterFlushRetriesOnceThenReportsAndStopsAtTheFirstError) {
    disk_.failing = true;
    for (uint32_t cluster : {4u, 5u})
        ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, pool_->log(), cluster)));
    // Lets both writes settle as failed, so that no worker changes the counters read next.
    errstack_t *error = dun_cluster_queue_flush(queue_, pool_->log());   // both have failed once
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    // The counts are read and not assumed, since a write may have run once or twice by now.
    const uint32_t four = disk_.performed[4].load();
    const uint32_t five = disk_.performed[5].load();

    array_t *clusters = array_create(sizeof(uint32_t));
    // The order matters: cluster 4 comes first, so its failure is what keeps cluster 5 from being
    // retried.
    for (uint32_t cluster : {4u, 5u}) array_append(clusters, &cluster);
    error = dun_cluster_queue_flush_clusters(queue_, pool_->log(), clusters);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 5);
    es_destroy(error);
    EXPECT_EQ(disk_.performed[4].load(), four + 1);   // retried once, failed again: the flush stops
    // An unchanged count shows that the flush did not go on to the second cluster.
    EXPECT_EQ(disk_.performed[5].load(), five);
    EXPECT_EQ(disk_.flushes.load(), 0u);

    disk_.failing = false;
    EXPECT_FALSE(Error(dun_cluster_queue_flush_clusters(queue_, pool_->log(), clusters)));
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 4));
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 5));
    EXPECT_EQ(disk_.flushes.load(), 1u);
    EXPECT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, pool_->log(), 6)));   // nothing queued
    // Flushing a cluster with nothing queued still flushes the disk.
    EXPECT_EQ(disk_.flushes.load(), 2u);
    array_destroy(clusters);
}

}   // namespace
