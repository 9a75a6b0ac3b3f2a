// The cluster cache under concurrent check-outs: more clusters held at once than the header cache
// has room for, so check-outs wait for room that only check-ins make. A waiter that slept
// through the last release before its wait would hang; the test gives up at a deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/dunmere/lib/dun_cluster_cache_test_util.h"

namespace {

using dunmere_test::Error;

class ClusterCacheThreads : public cache_test::CacheFixture {};

TEST_F(ClusterCacheThreads, CheckOutsWaitingForHeaderRoomAllFinish) {
    constexpr uint32_t kClusters = 12;
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kRounds = 150;
    set_header_capacity(2);
    open();
    for (uint32_t n = 1; n <= kClusters; ++n) make_on_disk(n, {300});

    std::atomic<uint32_t> failures{0};
    std::vector<std::future<void>> workers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (uint32_t i = 0; i < kRounds; ++i) {
                const uint32_t number = 1 + (t * 5 + i * 7) % kClusters;
                dun_cluster_t *cluster = nullptr;
                errstack_t *error = dun_cluster_cache_get(cache_, nullptr, number, 0, &cluster);
                if (error == nullptr && cluster != nullptr) {
                    std::this_thread::yield();
                    error = dun_cluster_cache_check_in(cache_, cluster, 0);
                }
                if (error != nullptr || cluster == nullptr) {
                    failures.fetch_add(1);
                    if (error != nullptr) es_destroy(error);
                }
            }
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto &worker : workers) {
        if (worker.wait_until(deadline) != std::future_status::ready) {
            // Hung threads cannot be joined: report and leave at once.
            ADD_FAILURE() << "check-outs still waiting for header cache room at the deadline";
            fprintf(stderr, "lost wake-up: check-outs hang\n");
            _exit(1);
        }
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_LE(cached(), 2u);
}

}  // namespace

namespace {

// One header slot, held by one thread while the other asks for another cluster: the only wake-up
// the asker gets is the holder's check-in, which comes as the asker finds the slot busy.
TEST_F(ClusterCacheThreads, TheOnlyReleaseWakesTheWaiterForRoom) {
    constexpr uint32_t kRounds = 10000;
    set_header_capacity(1);
    open();
    make_on_disk(1, {300});
    make_on_disk(2, {300});
    std::atomic<uint32_t> round{0};
    std::atomic<uint32_t> asked{0};
    std::atomic<uint64_t> spins{0};
    auto holder = std::async(std::launch::async, [&] {
        for (uint32_t r = 1; r <= kRounds; ++r) {
            dun_cluster_t *cluster = nullptr;
            if (errstack_t *error = dun_cluster_cache_get(cache_, nullptr, 1 + r % 2, 0, &cluster)) return error;
            round.store(r);
            while (asked.load() != r) std::this_thread::yield();
            // Sweep the check-in across the asker's path to its wait.
            for (uint32_t spin = (r * 7919) % 4000; spin > 0; --spin) spins.fetch_add(1, std::memory_order_relaxed);
            if (errstack_t *error = dun_cluster_cache_check_in(cache_, cluster, 0)) return error;
        }
        return static_cast<errstack_t *>(nullptr);
    });
    auto asker = std::async(std::launch::async, [&] {
        for (uint32_t r = 1; r <= kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();
            asked.store(r);
            dun_cluster_t *cluster = nullptr;
            if (errstack_t *error = dun_cluster_cache_get(cache_, nullptr, 2 - r % 2, 0, &cluster)) return error;
            if (errstack_t *error = dun_cluster_cache_check_in(cache_, cluster, 0)) return error;
        }
        return static_cast<errstack_t *>(nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    if (holder.wait_until(deadline) != std::future_status::ready ||
        asker.wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "a check-out waiting for header cache room missed the release";
        fprintf(stderr, "lost wake-up: check-out hangs\n");
        _exit(1);
    }
    EXPECT_FALSE(Error(holder.get()));
    EXPECT_FALSE(Error(asker.get()));
}

}  // namespace
