// The cluster pool shared by threads that take and give back clusters at once, as the cluster
// cache, the creator and the header log do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_pool.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

TEST(ClusterPoolThreads, GetsAndPutsKeepTheCounts) {
    cluster_test::Pool pool;
    dun_cluster_pool_t *clusters = nullptr;
    cluster_test::Error error = dun_cluster_pool_create(pool.settings(), pool.states(), 4, nullptr, &clusters);
    ASSERT_FALSE(error) << error.text();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> wrong_number{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                const uint32_t number = static_cast<uint32_t>(t * kRounds + round + 1);
                dun_cluster_t *a = dun_cluster_pool_get(clusters, number, round % 3 == 0);
                dun_cluster_t *b = dun_cluster_pool_get(clusters, number + 100000, false);
                if (dun_cluster_get_number(a) != number || dun_cluster_get_blocklet_count(b) != 0) wrong_number++;
                dun_cluster_pool_put(clusters, b);
                dun_cluster_pool_put(clusters, a);
                if (round % 50 == 0) dun_cluster_pool_check(clusters);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong_number.load(), 0);
    dun_cluster_pool_check(clusters);
    // Never more objects than were lent at once.
    EXPECT_LE(dun_cluster_pool_get_total(clusters), uint64_t{2 * kThreads});
    EXPECT_GE(dun_cluster_pool_get_total(clusters), 4u);
    dun_cluster_pool_destroy(clusters, nullptr);
}

}  // namespace
