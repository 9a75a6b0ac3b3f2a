// The body tree from several threads at once, as the cluster queue's threads use it: each
// thread writes and reads its own clusters, in leaf directories shared with the others, while
// another thread syncs the tree.
#include "dunmere/lib/dun_cluster_body_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_body.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace cluster_body_tree_threaded_test {
using namespace dunmere_test;
namespace {

// Four workers write, put in place and read back bodies of their own clusters while a fifth thread
// syncs the same tree over and over. The threads share the tree, a flag that keeps the syncer
// running and a failure counter; errors inside a thread are freed and counted, and the main thread
// checks the counter after every join. The workers are joined before the flag is cleared, so the
// syncer is not told to stop while a write is still going on. The tree is destroyed last, when no
// thread can touch it.
TEST(BodyTreeThreads, WritersReadersAndSyncsShareTheTree) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRounds = 6;
    constexpr uint64_t kLength = 1536;
    CrashDir dir("dunmere-body-threads");
    Settings settings = new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterBodySize, 4096);
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTreeFurcation, 4);
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTreeDepth, 3);
    dun_settings_set_integer(settings.get(), DUN_SETTING_DirectIO, 0);
    Statistics statistics = new_statistics();
    dun_cluster_body_tree_t *tree = nullptr;
    ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree, nullptr, nullptr, settings.get(), nullptr, statistics.get(),
                                                    (dir / "pool/").c_str())));
    // Prepared for 16 clusters before a thread starts; 16 is the highest number used, the last one
    // of worker 3 (4, 8, 12, 16).
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree, nullptr, kThreads * 4)));

    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::thread syncer([&] {
        while (writing.load()) {
            if (errstack_t *error = dun_cluster_body_tree_sync(tree, nullptr)) {
                es_destroy(error);
                ++failures;
            }
        }
    });
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // The worker number is captured by value because the loop changes it while the thread
        // runs; what is captured by reference outlives the joins below.
        workers.emplace_back([&, t] {
            for (uint32_t round = 1; round <= kRounds; ++round) {
                // Clusters t+1, t+1+4, ...: every leaf directory of four holds one of each thread.
                for (uint32_t cluster = t + 1; cluster <= kThreads * 4; cluster += kThreads) {
                    dun_cluster_body_t *body = nullptr;
                    if (errstack_t *error = dun_cluster_body_create(nullptr, "threads", kLength, &body)) {
                        es_destroy(error);
                        ++failures;
                        return;
                    }
                    // The fill byte names cluster and round, cut to eight bits: cluster 2 in round
                    // 3 gives 35, cluster 16 in round 6 gives 262, stored as 6. No two pairs of
                    // the test share a value.
                    memset(dun_cluster_body_get_data(body), static_cast<int>(cluster * 16 + round), kLength);
                    // Round 1 adds 1536 bytes for a new body; later rounds write the same length
                    // over it, so the size change is 0.
                    int64_t delta = round == 1 ? static_cast<int64_t>(kLength) : 0;
                    // Every other round through a temporary file, put in place as its header
                    // would let it.
                    const bool temporary = round % 2 == 0;
                    errstack_t *error = dun_cluster_body_tree_write(tree, nullptr, cluster, body, temporary, &delta);
                    // Replaced only after a write that worked, so one round counts at most one
                    // failure for the pair of calls.
                    if (error == nullptr && temporary) error = dun_cluster_body_tree_replace(tree, nullptr, cluster);
                    if (error != nullptr) {
                        es_destroy(error);
                        ++failures;
                    }
                    dun_cluster_body_destroy(body);
                    dun_cluster_body_t *copy = dun_cluster_body_create_empty();
                    // The body is one repeated byte, so its size and last byte are enough to tell
                    // a short body or one left from another round or cluster.
                    if (errstack_t *error = dun_cluster_body_tree_read(tree, nullptr, cluster, copy)) {
                        es_destroy(error);
                        ++failures;
                    } else if (dun_cluster_body_get_size(copy) != kLength ||
                               dun_cluster_body_get_data(copy)[kLength - 1] !=
                                   static_cast<uint8_t>(cluster * 16 + round)) {
                        ++failures;
                    }
                    dun_cluster_body_destroy(copy);
                }
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    writing = false;
    syncer.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 workers, 4 clusters each and 6 rounds make 96 writes; putting a temporary file in place
    // must not count as another.
    EXPECT_EQ(dun_statistics_get(statistics.get(), DUN_STAT_CLUSTER_BODY_WRITE_COUNT), kThreads * 4 * kRounds);
    EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree, nullptr, true)));
}

}  // namespace
}  // namespace cluster_body_tree_threaded_test
