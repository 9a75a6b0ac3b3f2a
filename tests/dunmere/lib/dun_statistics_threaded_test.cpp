// Statistics shared by many threads: the sums add up, and a statistic that turns negative is
// logged once and counted once however many threads take it below zero together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dunmere_test {

namespace {

constexpr int kThreads = 8;

TEST(StatisticsThreads, NegativeFromManyThreadsWarnsAndCountsOnce) {
    CapturedLog log;
    Statistics s = new_statistics();
    dun_statistics_add(s.get(), log.get(), DUN_STAT_DATA_BLOBS, 3);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < 1000; ++i) {
                dun_statistics_add(s.get(), log.get(), DUN_STAT_DATA_BLOBS, -5);
                dun_statistics_add(s.get(), log.get(), DUN_STAT_INPUT_BYTES, 1);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_DATA_BLOBS), 3 - 5 * 1000 * kThreads);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_INPUT_BYTES), 1000 * kThreads);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 1);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace dunmere_test
