// The "verify_cluster" threads of a cluster tree verify.
#include "dunmere/lib/dun_verify_thread.h"

#include <string.h>

#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_verify_cluster.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/trm_thread.h"

// Runs cluster checks on a worker thread that a dispatcher feeds one cluster at a time. Assigning
// raises the shared active count and sets awake to 0; the thread verifies the cluster, keeps the
// first error, sets awake back to 1 and lowers the count. The dispatcher collects the error by
// polling or waiting, and destroying uses the same hand-off with the stop flag set. The calls
// expect a single dispatcher, because assigning tests for idle and then changes the state without
// a lock around both.
struct dun_verify_thread {
    uint32_t head_guard;
    trm_thread_t *thread;               // "verify_cluster"
    mutex_variable_t *awake;            // 1 idle, 0 a cluster assigned
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;
    dun_statistics_t *statistics;
    bool recovery;
    bool cluster_table_only;
    bool full;
    dun_cluster_context_t *context;     // owned
    mutex_variable_t *active;           // the dispatcher's, shared by all its threads
    // The assigned cluster, the stop flag and the kept error pass between the dispatcher and
    // the thread only through the awake variable: written by one side before its change of
    // awake, read by the other after it has seen that change.
    uint32_t cluster;
    bool stop;
    errstack_t *error;
    log_t *log;
    uint32_t tail_guard;
};

namespace {

void verify_thread_body(void *argument) {
    auto *thread = static_cast<dun_verify_thread_t *>(argument);
    for (;;) {
        mutex_variable_wait_equal(thread->awake, 0);
        // Awake 0 announces either a cluster or the stop, so the flag is tested before the cluster
        // number is used.
        if (thread->stop) break;
        bool still_corrupt = false;
        errstack_t *error =
            dun_verify_one_cluster(thread->pool, thread->view, thread->statistics, thread->recovery,
                                   thread->cluster_table_only, thread->full, thread->context, thread->cluster,
                                   !thread->cluster_table_only, &still_corrupt, thread->log);
        if (error != nullptr) {
            // The dispatcher may assign again without collecting, so an error can still be kept
            // from an earlier cluster; the newer one is then freed rather than overwriting it.
            if (thread->error == nullptr) {
                thread->error = error;
            } else {
                es_destroy(error);
            }
        }
        // Awake changes before the count, so a dispatcher that sees the count fall finds this
        // thread already idle. A new assignment may slip in between: the count goes from 1 to 2
        // and then back to 1, never too low. The count is thus still touched after the thread
        // looks idle, and must exist until the thread is joined.
        mutex_variable_set(thread->awake, 1);
        mutex_variable_decrement(thread->active);
    }
    // The stop: the destroy raised the active count to wake the thread; give it back.
    mutex_variable_set(thread->awake, 1);
    mutex_variable_decrement(thread->active);
}

// Moves ownership to the caller and clears the field, making room for the next error. Call it only
// while the thread is idle or joined, as the thread writes the same field.
errstack_t *verify_thread_take_error(dun_verify_thread_t *thread) {
    errstack_t *error = thread->error;
    thread->error = nullptr;
    return error;
}

}  // namespace

void dun_verify_thread_check(const dun_verify_thread_t *thread) {
    TRM_ASSERT(thread != nullptr, "Verify thread is NULL.");
    TRM_ASSERT(thread->head_guard == DUN_VERIFY_THREAD_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(thread->tail_guard == DUN_VERIFY_THREAD_GUARD_TAIL, "Mag2.");
}

// Pool, view, statistics, active count and log are borrowed and must outlive the thread; only the
// context and the awake variable are freed with it.
errstack_t *dun_verify_thread_create(dun_verify_thread_t **out, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                     dun_statistics_t *statistics, bool recovery, bool cluster_table_only,
                                     bool full, mutex_variable_t *active, log_t *log) {
    *out = nullptr;
    auto *thread = static_cast<dun_verify_thread_t *>(trm_mem_alloc(sizeof(dun_verify_thread_t)));
    memset(static_cast<void *>(thread), 0, sizeof *thread);
    thread->head_guard = DUN_VERIFY_THREAD_GUARD_HEAD;
    thread->tail_guard = DUN_VERIFY_THREAD_GUARD_TAIL;
    thread->pool = pool;
    thread->view = view;
    thread->statistics = statistics;
    thread->recovery = recovery;
    thread->cluster_table_only = cluster_table_only;
    thread->full = full;
    thread->active = active;
    thread->log = log;
    thread->context = dun_cluster_context_create(dun_dunmere_get_settings(pool));
    // Starting at 1 makes the new thread sleep until the first assignment.
    thread->awake = mutex_variable_create(1, "verify thread awake variable");
    if (thread->awake != nullptr) {
        // The body may run before this call returns, so every field it reads is set by now.
        thread->thread = trm_thread_create(verify_thread_body, thread, "verify_cluster");
        if (thread->thread != nullptr) {
            *out = thread;
            return nullptr;
        }
        mutex_variable_destroy(thread->awake);
    }
    dun_cluster_context_destroy(thread->context);
    trm_mem_free(thread);
    return es_create(DUN_ERROR_RESOURCES, "Unable to start a verify thread.");
}

void dun_verify_thread_assign(dun_verify_thread_t *thread, uint32_t cluster) {
    dun_verify_thread_check(thread);
    TRM_ASSERT(mutex_variable_get(thread->awake) == 1, "Attempt to verify when thread is busy.");
    thread->cluster = cluster;
    // Raised before the wake-up; otherwise a quick thread could lower the count before its own
    // work had been added.
    mutex_variable_increment(thread->active);
    mutex_variable_set(thread->awake, 0);
}

// Does not block. NULL with *idle false says only that the thread is still busy, not that its
// cluster verified without error.
errstack_t *dun_verify_thread_poll(dun_verify_thread_t *thread, bool *idle) {
    dun_verify_thread_check(thread);
    const uint64_t awake = mutex_variable_get(thread->awake);
    TRM_ASSERT(awake <= 1, "Unknown state.");
    *idle = awake == 1;
    return *idle ? verify_thread_take_error(thread) : nullptr;
}

errstack_t *dun_verify_thread_wait(dun_verify_thread_t *thread) {
    dun_verify_thread_check(thread);
    mutex_variable_wait_equal(thread->awake, 1);
    return verify_thread_take_error(thread);
}

errstack_t *dun_verify_thread_destroy(dun_verify_thread_t *thread) {
    dun_verify_thread_check(thread);
    // Lets an assigned cluster finish first; the stop flag may be written only while the thread is
    // idle.
    mutex_variable_wait_equal(thread->awake, 1);
    thread->stop = true;
    mutex_variable_increment(thread->active);
    mutex_variable_set(thread->awake, 0);
    // The thread still uses the awake variable and the count on its way out, so nothing is freed
    // before the join.
    trm_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    dun_cluster_context_destroy(thread->context);
    errstack_t *error = verify_thread_take_error(thread);
    thread->head_guard = DUN_VERIFY_THREAD_DEAD_HEAD;
    thread->tail_guard = DUN_VERIFY_THREAD_DEAD_TAIL;
    trm_mem_free(thread);
    return error;
}
