// tools/appliance/pool_task.cpp: the appliance's own work on its pool, on threads of their own.
#include "tools/appliance/pool_task.h"

#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace appliance {

namespace {

// How long a task waits before it asks again for a pool another operation holds.
constexpr std::chrono::seconds kAdmissionRetry{1};

}  // namespace

void PoolTask::start(std::function<void(PoolTask &)> body) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_ || stopped()) return;
    // running_ is false here, so the old thread has taken mutex_ for the last time and joining it
    // under the lock cannot deadlock. Without the join, assigning over a joinable thread would
    // terminate the process.
    if (thread_.joinable()) thread_.join();   // one that ended
    running_ = true;
    thread_ = std::thread([this, body = std::move(body)] {
        trm_thread_attach();
        dun_connection_thread_adopt_cancel_flag(&cancel_);
        body(*this);
        dun_connection_thread_adopt_cancel_flag(nullptr);
        trm_thread_detach();
        std::lock_guard<std::mutex> done(mutex_);
        running_ = false;
    });
}

bool PoolTask::rest(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, duration, [this] { return stopped() || woken_; });
    // A wake lasts until one rest takes it; several before that count as one.
    woken_ = false;
    return !stopped();
}

void PoolTask::wake() {
    std::lock_guard<std::mutex> guard(mutex_);
    woken_ = true;
    changed_.notify_all();
}

errstack_t *PoolTask::until_admitted(const std::function<errstack_t *()> &attempt) {
    for (;;) {
        errstack_t *error = attempt();
        if (error == nullptr || es_get_code(error) != DUN_ERROR_ACCESS) return error;
        es_destroy(error);
        // NULL here means stopped, not admitted: the body has to ask stopped() to tell them apart.
        if (!rest(kAdmissionRetry)) return nullptr;
    }
}

void PoolTask::cancel() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex so that a rest between its check and its wait cannot miss the
    // notification.
    cancel_.store(1);
    changed_.notify_all();
}

void PoolTask::stop() {
    cancel();
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The thread is moved out and joined without the lock, since the body takes mutex_ in
        // rest() and when it ends.
        ending = std::move(thread_);
    }
    if (ending.joinable()) ending.join();
}

}  // namespace appliance
