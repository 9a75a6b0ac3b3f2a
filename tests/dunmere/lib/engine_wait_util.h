// tests/dunmere/lib/engine_wait_util.h: waiting in the engine's threaded tests for what other
// threads do, on the condition itself with a generous deadline, never by sleeping a guessed time.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace dunmere_test {

// Polls `condition` until it holds or a minute passes; true when it held.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs `work` on a thread of its own and waits for it at most `limit`. A call still running
// then is a hang: the test fails, naming `what`, and the process ends there, since nothing can
// stop the hung thread (a CTest timeout would say only that the program ran too long).
template <typename Work>
void finishes_within(std::chrono::seconds limit, const char *what, Work work) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread runner([&] {
        work();
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
        ADD_FAILURE() << what << " did not return within " << limit.count() << " s: it hangs.";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
}

}  // namespace dunmere_test
