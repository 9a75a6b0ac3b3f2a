// tools/appliance/pool_task.h: work of the appliance's own on the pool it serves, each on a
// thread of its own (the blocklet index relink, the compaction). A stop cancels the work (the
// store's long operations see the thread's cancel flag and end with 10017) and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

typedef struct errstack errstack_t;

namespace appliance {

class PoolTask {
public:
    PoolTask() = default;
    ~PoolTask() { stop(); }
    PoolTask(const PoolTask &) = delete;
    PoolTask &operator=(const PoolTask &) = delete;

    // Runs `body` on a thread of its own, attached to the foundation library and with this
    // task's cancel flag as the thread's, unless it runs already or the task is stopped.
    void start(std::function<void(PoolTask &)> body);
    // For the body: waits `duration`, or less when the task is stopped or woken; false once
    // stopped.
    bool rest(std::chrono::milliseconds duration);
    // Ends the body's rest, now or, while it works, its next one at once.
    void wake();
    bool stopped() const { return cancel_.load() != 0; }
    // For the body: runs `attempt` until the pool admits it. While it is refused as busy
    // (10019: another verify or compaction holds the pool), the task rests a second and tries
    // again. The attempt's error, or NULL (also when the task was stopped meanwhile).
    errstack_t *until_admitted(const std::function<errstack_t *()> &attempt);
    // Cancels the body: its store operations end at their next cancellation check. The task
    // starts nothing more until it is reset.
    void cancel();
    // Cancels the body and waits for it. Of two callers at once, one waits; the other returns
    // at once (the body's pool session is counted by the store service, which waits for it).
    void stop();
    void reset() { cancel_.store(0); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool running_ = false;
    bool woken_ = false;
    std::atomic<uint8_t> cancel_{0};
};

}  // namespace appliance
