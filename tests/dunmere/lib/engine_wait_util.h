// tests/dunmere/lib/engine_wait_util.h: waiting in the engine's threaded tests for what other
// threads do, on the condition itself with a generous deadline, never by sleeping a guessed time.
#pragma once
#include <chrono>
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

}  // namespace dunmere_test
