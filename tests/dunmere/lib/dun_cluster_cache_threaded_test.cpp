// The cluster cache under concurrent check-outs: more clusters held at once than the header cache
// has room for, so check-outs wait for room that only check-ins make. A waiter that slept
// through the last release before its wait would hang; the test gives up at a deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
    std::atomic<uint32_t> finished{0};
    auto holder = std::async(std::launch::async, [&] {
        for (uint32_t r = 1; r <= kRounds; ++r) {
            while (finished.load() != r - 1) std::this_thread::yield();
            dun_cluster_t *cluster = nullptr;
            if (errstack_t *error = dun_cluster_cache_get(cache_, nullptr, 1 + r % 2, 0, &cluster)) return error;
            round.store(r);
            while (asked.load() != r) std::this_thread::yield();
            // Sweep the check-in across the asker's path to its wait.
            for (uint32_t spin = (r * 7919) % 4000; spin > 0; --spin) asm volatile("" ::: "memory");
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
            finished.store(r);
        }
        return static_cast<errstack_t *>(nullptr);
    });
    // A lost wake-up stops the rounds; a busy machine only slows them. The watchdog fails the
    // test once no round has finished for two minutes.
    uint32_t last = finished.load();
    auto stalled_since = std::chrono::steady_clock::now();
    while (asker.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        const uint32_t now_finished = finished.load();
        if (now_finished != last) {
            last = now_finished;
            stalled_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stalled_since > std::chrono::seconds(120)) {
            ADD_FAILURE() << "a check-out waiting for header cache room missed the release";
            fprintf(stderr, "lost wake-up: check-out hangs in round %u\n", round.load());
            _exit(1);
        }
    }
    if (holder.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the holder did not end after the asker";   // the asker failed early
        fprintf(stderr, "%s\n", Error(asker.get()).text().c_str());
        _exit(1);
    }
    EXPECT_FALSE(Error(holder.get()));
    EXPECT_FALSE(Error(asker.get()));
}

}  // namespace

namespace {

// The release placed exactly where a lost wake-up would come from: the asker has found the only
// slot busy and holds the cache mutex on its way to the wait when the holder checks in. The
// check-in must wait for the asker to sleep, or the asker sleeps through it. The hook gives
// the holder a second to finish its check-in meanwhile; one that takes the cache mutex (as it
// must) cannot, and the hook goes on to the wait.
struct ReleaseInTheWindow {
    static inline ReleaseInTheWindow *current = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool asker_in_window = false;
    bool released = false;

    static void hook(dun_cluster_cache_t *) {
        ReleaseInTheWindow *self = current;
        if (self == nullptr) return;
        std::unique_lock<std::mutex> hold(self->mutex);
        if (self->asker_in_window) return;   // only the first wait
        self->asker_in_window = true;
        self->changed.notify_all();
        self->changed.wait_for(hold, std::chrono::seconds(1), [self] { return self->released; });
    }
};

TEST_F(ClusterCacheThreads, ACheckInAsTheWaiterForRoomGoesToSleepWakesIt) {
    set_header_capacity(1);
    open();
    make_on_disk(1, {300});
    make_on_disk(2, {300});
    ReleaseInTheWindow window;
    ReleaseInTheWindow::current = &window;
    dun_cluster_cache_set_room_wait_hook(&ReleaseInTheWindow::hook);
    // The busy mark is the holding thread's: the holder checks out and in on its own thread.
    std::promise<void> held;
    auto holder = std::async(std::launch::async, [&] {
        dun_cluster_t *cluster = nullptr;
        errstack_t *error = dun_cluster_cache_get(cache_, nullptr, 1, 0, &cluster);
        held.set_value();
        if (error != nullptr) return error;
        {
            std::unique_lock<std::mutex> hold(window.mutex);
            window.changed.wait(hold, [&] { return window.asker_in_window; });
        }
        error = dun_cluster_cache_check_in(cache_, cluster, 0);
        std::lock_guard<std::mutex> hold(window.mutex);
        window.released = true;
        window.changed.notify_all();
        return error;
    });
    held.get_future().wait();
    auto asker = std::async(std::launch::async, [&] {
        dun_cluster_t *cluster = nullptr;
        if (errstack_t *error = dun_cluster_cache_get(cache_, nullptr, 2, 0, &cluster)) return error;
        return dun_cluster_cache_check_in(cache_, cluster, 0);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (holder.wait_until(deadline) != std::future_status::ready ||
        asker.wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the check-out waiting for header cache room slept through the check-in";
        fprintf(stderr, "lost wake-up: the check-out for room hangs\n");
        _exit(1);
    }
    dun_cluster_cache_set_room_wait_hook(nullptr);
    ReleaseInTheWindow::current = nullptr;
    EXPECT_TRUE(window.asker_in_window);
    EXPECT_FALSE(Error(holder.get()));
    EXPECT_FALSE(Error(asker.get()));
}

}  // namespace
