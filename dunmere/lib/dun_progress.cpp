// dunmere/lib/dun_progress.cpp: progress and cancellation of long operations.
#include "dunmere/lib/dun_progress.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_observe.h"

// Passes creation, counting and finishing of progress objects straight to the trm_progress
// functions, and adds pacing and cancellation on top. A long operation calls
// dun_progress_check_cancel at intervals; each call rests if the thread is paced, stores the
// count, and then looks for a reason to stop, which it returns as an error. The pace and the
// cancel flag are thread-local, so they act only on operations run by the thread that set them.
void dun_progress_check(const trm_progress_t *progress) { trm_progress_check(progress); }

trm_progress_t *dun_progress_create(log_t *log, const char *description, uint64_t total, trm_observe_t *observe) {
    return trm_progress_create(log, description, total, observe);
}

trm_progress_t *dun_progress_createf(log_t *log, uint64_t total, trm_observe_t *observe, const char *format, ...) {
    va_list args;
    va_start(args, format);
    trm_progress_t *progress = trm_progress_vcreatef(log, total, observe, format, args);
    va_end(args);
    return progress;
}

void dun_progress_set_total(trm_progress_t *progress, uint64_t total) { trm_progress_set_total(progress, total); }
void dun_progress_start(trm_progress_t *progress) { trm_progress_start(progress); }
void dun_progress_update(trm_progress_t *progress, uint64_t done) { trm_progress_set(progress, done); }
void dun_progress_finish(trm_progress_t *progress, errstack_t *error) { trm_progress_finish(progress, error); }
void dun_progress_destroy(trm_progress_t *progress) { trm_progress_destroy(progress); }

namespace {

// The calling thread's pace: the share of the time its long operations may work, and when they
// last took up work.
struct ProgressPace {
    uint32_t percent = 100;
    std::chrono::steady_clock::time_point resumed;
};
thread_local ProgressPace g_pace;
// Points to a byte owned elsewhere and read at each check, so it must outlive its use here;
// setting nullptr detaches it.
thread_local std::atomic<uint8_t> *g_thread_cancel = nullptr;

constexpr std::chrono::milliseconds kProgressRestSlice{50};   // a cancellation waits at most this

// These two signals can cut a rest short. The client's cancel observation is not among them and is
// seen only after the rest.
bool progress_thread_stopping() { return dun_progress_thread_cancelled() || ms_is_terminating(); }

// Rests for the work done since the thread last took it up.
void progress_rest() {
    if (g_pace.percent >= 100) return;
    using namespace std::chrono;
    const auto worked = steady_clock::now() - g_pace.resumed;
    // After 30 ms of work at 25 percent this gives 30 * 75 / 25 = 90 ms of rest, so work fills 30
    // of 120 ms.
    auto rest = duration_cast<microseconds>(worked * (100 - g_pace.percent) / g_pace.percent);
    // The stop signals are tested before each slice: a rest of 120 ms sleeps 50, 50 and 20 ms.
    while (rest.count() > 0 && !progress_thread_stopping()) {
        const auto slice = std::min<microseconds>(rest, kProgressRestSlice);
        ms_sleep_us(slice.count());
        rest -= slice;
    }
    // The clock restarts after the rest, otherwise the next call would count the sleep as work.
    g_pace.resumed = steady_clock::now();
}

}  // namespace

std::atomic<uint8_t> *dun_progress_thread_cancel_flag(void) { return g_thread_cancel; }

void dun_progress_set_thread_cancel_flag(std::atomic<uint8_t> *flag) { g_thread_cancel = flag; }

bool dun_progress_thread_cancelled(void) { return g_thread_cancel != nullptr && g_thread_cancel->load() != 0; }

void dun_progress_pace_thread(uint32_t percent) {
    // The lower bound of 1 matters: progress_rest divides by this value.
    g_pace.percent = std::clamp<uint32_t>(percent, 1, 100);
    g_pace.resumed = std::chrono::steady_clock::now();
}

errstack_t *dun_progress_check_cancel(trm_progress_t *progress, uint64_t done) {
    // Resting comes first, so that a cancellation arriving during the rest is noticed by the
    // checks below in the same call.
    progress_rest();
    errstack_t *error = trm_progress_set_check(progress, done);
    if (error == nullptr && dun_progress_thread_cancelled()) {
        error = es_create(TRM_ERROR_TERMINATED, "Operation has been terminated.");
    }
    if (error != nullptr) {
        // Any error that trm_progress_set_check returned gets this code too, so callers test one
        // code whichever check stopped them.
        es_set_code(error, DUN_ERROR_TERMINATING);
        return error;
    }
    trm_observe_t *observe = trm_progress_observe(progress);
    if (observe == nullptr) return nullptr;
    trm_observe_entry_t entry;
    trm_observe_get(observe, DUN_PROGRESS_CANCEL_OBSERVATION, 0, &entry);
    // The value may fill its buffer without a terminator.
    if (strncmp(entry.value, "TRUE", sizeof entry.value) == 0) {
        return es_create(DUN_ERROR_TERMINATING, "Transaction has been canceled.");
    }
    return nullptr;
}
