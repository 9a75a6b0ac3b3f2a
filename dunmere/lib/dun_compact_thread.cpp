// The "compact_cluster" workers of a compaction.
#include "dunmere/lib/dun_compact_thread.h"

#include <atomic>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_release.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/trm_thread.h"

// One worker thread with room for one cluster at a time. The awake variable passes the record back
// and forth: at 1 the driver may set the cluster and read the results, at 0 they are the worker's.
// The active count rises by one at each hand-over and falls by one when the worker hands back.
struct dun_compact_thread {
    uint32_t head_guard;
    trm_thread_t *thread;
    mutex_variable_t *awake;   // "compact thread awake variable": 1 idle, 0 a cluster assigned
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;
    mutex_variable_t *active;   // the context's, not owned
    uint32_t cluster;
    std::atomic<bool> stop;
    errstack_t *kept;   // errors of the failed clusters; read by the driver only while idle
    uint32_t compactions;
    uint64_t reclaimed;
    log_t *log;
    uint32_t tail_guard;
};

namespace {

// The worker's body. The driver reads the counters and the kept error only after the awake
// variable is back at 1, whose mutex orders those reads after the writes here.
void cmpthr_body(void *argument) {
    auto *worker = static_cast<dun_compact_thread_t *>(argument);
    for (;;) {
        mutex_variable_wait_equal(worker->awake, 0);
        if (!worker->stop.load()) {
            // Counts attempts: three clusters with one failure add 3 here, while reclaimed grows
            // by the other two only.
            worker->compactions++;
            bool compacted = false;
            uint64_t reclaimed = 0;
            errstack_t *error = dun_compact_cluster_number(worker->pool, worker->view, worker->cluster, &compacted,
                                                           worker->log, &reclaimed);
            if (error != nullptr) {
                worker->kept = es_keep_first(worker->kept, error);
            } else {
                worker->reclaimed += reclaimed;
            }
        }
        // Read before the worker reports idle. Read afterwards, it could already show a stop
        // requested in between, and the thread would leave without taking that request off the
        // active count.
        const bool stopping = worker->stop.load();
        // Idle is set before the active count falls, so a driver that waits on that count finds
        // this worker ready.
        mutex_variable_set(worker->awake, 1);
        mutex_variable_decrement(worker->active);
        if (stopping) return;
    }
}

}  // namespace

void dun_compact_thread_check(const dun_compact_thread_t *worker) {
    TRM_ASSERT(worker != nullptr, "Thread is NULL.");
    TRM_ASSERT(worker->head_guard == DUN_COMPACT_THREAD_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(worker->tail_guard == DUN_COMPACT_THREAD_GUARD_TAIL, "Mag2.");
}

errstack_t *dun_compact_thread_create(dun_compact_thread_t **out, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                      mutex_variable_t *active, log_t *log) {
    *out = nullptr;
    auto *worker = new dun_compact_thread_t();
    worker->head_guard = DUN_COMPACT_THREAD_GUARD_HEAD;
    worker->tail_guard = DUN_COMPACT_THREAD_GUARD_TAIL;
    worker->pool = pool;
    worker->view = view;
    worker->active = active;
    worker->log = log;
    // Starts at 1, so the thread waits until its first cluster is assigned.
    worker->awake = mutex_variable_create(1, "compact thread awake variable");
    if (worker->awake == nullptr) {
        delete worker;
        return es_create(DUN_ERROR_RESOURCES, "Unable to create the compact thread awake variable.");
    }
    // Started last, since the body uses the awake variable at once.
    worker->thread = trm_thread_create(cmpthr_body, worker, "compact_cluster");
    if (worker->thread == nullptr) {
        mutex_variable_destroy(worker->awake);
        delete worker;
        return es_create(DUN_ERROR_RESOURCES, "Unable to start a compact_cluster thread.");
    }
    *out = worker;
    return nullptr;
}

void dun_compact_thread_assign(dun_compact_thread_t *worker, uint32_t cluster) {
    dun_compact_thread_check(worker);
    TRM_ASSERT(mutex_variable_get(worker->awake) == 1, "Attempt to compact when thread is busy.");
    // The cluster and the active count are set before the wake. Woken earlier, the worker could
    // read the old cluster number or lower the count before it was raised.
    worker->cluster = cluster;
    mutex_variable_increment(worker->active);
    mutex_variable_set(worker->awake, 0);
}

errstack_t *dun_compact_thread_poll_idle(dun_compact_thread_t *worker, bool *idle) {
    dun_compact_thread_check(worker);
    const uint64_t value = mutex_variable_get(worker->awake);
    TRM_ASSERT(value <= 1, "Unknown state.");
    *idle = value == 1;
    // A null return with *idle false means only that the worker is busy. A kept error passes to
    // the caller and is cleared, so it is returned once.
    if (!*idle) return nullptr;
    errstack_t *kept = worker->kept;
    worker->kept = nullptr;
    return kept;
}

// Waits for a cluster in progress, then hands over the counters and clears them, so the next call
// reports only later work. They are filled in even when an error is returned.
errstack_t *dun_compact_thread_collect(dun_compact_thread_t *worker, uint32_t *compactions_performed,
                                       uint64_t *space_reclaimed) {
    dun_compact_thread_check(worker);
    TRM_ASSERT(compactions_performed != nullptr, "p_compactions_performed is NULL.");
    TRM_ASSERT(space_reclaimed != nullptr, "p_space_reclaimed is NULL.");
    mutex_variable_wait_equal(worker->awake, 1);
    *compactions_performed = worker->compactions;
    *space_reclaimed = worker->reclaimed;
    worker->compactions = 0;
    worker->reclaimed = 0;
    errstack_t *kept = worker->kept;
    worker->kept = nullptr;
    return kept;
}

errstack_t *dun_compact_thread_stop(dun_compact_thread_t *worker) {
    dun_compact_thread_check(worker);
    // A worker busy with a cluster finishes it first: it sees the flag only at its next wait.
    mutex_variable_wait_equal(worker->awake, 1);
    // The flag is set before the wake; otherwise the worker could miss it and compact its last
    // cluster again. The increment matches the decrement the worker makes on its way out.
    worker->stop.store(true);
    mutex_variable_increment(worker->active);
    mutex_variable_set(worker->awake, 0);
    // The worker still uses the record after setting awake to 1, so it may be freed only after the
    // join.
    trm_thread_join(worker->thread);
    mutex_variable_destroy(worker->awake);
    // Only the error is returned; the counters go with the record, so they have to be collected
    // before.
    errstack_t *kept = worker->kept;
    worker->head_guard = DUN_COMPACT_THREAD_DEAD_HEAD;
    worker->tail_guard = DUN_COMPACT_THREAD_DEAD_TAIL;
    delete worker;
    return kept;
}

errstack_t *dun_compact_threads_stop(array_t *workers) {
    if (workers == nullptr) return nullptr;
    errstack_t *first = nullptr;
    for (uint64_t i = 0; i < array_get_length(workers); i++) {
        auto *worker = *static_cast<dun_compact_thread_t **>(array_get_element(workers, i));
        // An error does not end the loop, as the other threads must be joined too.
        first = es_keep_first(first, dun_compact_thread_stop(worker));
    }
    array_destroy(workers);
    return first;
}
