// The preallocator thread and its requests.
#include "dunmere/lib/dun_cluster_preallocator.h"

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

// Allocates cluster body files on a background thread, so that callers wait only when they ask for
// a number not yet allocated. Requesters raise the horizon and signal the thread; the thread
// allocates everything between the allocated mark and the horizon in one pass, then wakes the
// requesters. Marks, stored error and stop flag are shared under one mutex, which the thread gives
// up during disk work. Destruction stops and joins the thread before it removes the leftover
// files.
struct dun_cluster_preallocator {
    uint32_t head_guard;
    log_t *log;
    dun_cluster_body_tree_t *body_tree;
    dun_statistics_t *statistics;
    // A request that finds fewer than this many numbers ahead of its own moves the horizon.
    uint32_t low;
    uint32_t high;
    uint64_t body_size;
    uint32_t maximum;
    uint32_t done;        // the highest cluster whose body file is allocated
    uint32_t requested;   // the horizon
    errstack_t *error;    // the last failed pass
    bool stop;
    trm_mutex_t *mutex;   // "preallocator"
    // Only the background thread waits here, so a signal is enough to reach it.
    condition_t *request_condition;
    // Requesters wait here, possibly several for different numbers.
    condition_t *done_condition;
    trm_thread_t *thread;
    uint32_t tail_guard;
};

namespace {

void preallocator_check(const dun_cluster_preallocator_t *preallocator) {
    TRM_ASSERT(preallocator != nullptr, "Cluster preallocator is NULL.");
    TRM_ASSERT(preallocator->head_guard == DUN_CLUSTER_PREALLOCATOR_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(preallocator->tail_guard == DUN_CLUSTER_PREALLOCATOR_GUARD_TAIL, "Mag2.");
}

// Clamps before narrowing: a plain cast would turn -1 into 4294967295, while this gives 0.
uint32_t preallocator_setting(dun_settings_t *settings, uint32_t id) {
    return static_cast<uint32_t>(std::clamp<int64_t>(dun_settings_get_integer(settings, id), 0, UINT32_MAX));
}

void preallocator_run(void *argument) {
    auto *preallocator = static_cast<dun_cluster_preallocator_t *>(argument);
    trm_mutex_lock(preallocator->mutex);
    for (;;) {
        if (preallocator->stop) break;
        // A stored error parks the thread even with work left, so a failing disk is not retried in
        // a loop; the next request clears it.
        if (preallocator->error != nullptr || preallocator->done == preallocator->requested) {
            condition_wait(preallocator->request_condition);
            continue;
        }
        TRM_ASSERT(preallocator->done < preallocator->requested, "No requests.");
        // With done 10 and requested 74, the pass starts at 11 and covers 64 numbers, after which
        // done is 74.
        const uint32_t first = preallocator->done + 1;
        const uint32_t count = preallocator->requested - preallocator->done;
        // Requests can move the horizon while the disk works, which is why the pass keeps its
        // range in locals.
        trm_mutex_unlock(preallocator->mutex);
        errstack_t *error = dun_cluster_body_tree_preallocate(preallocator->body_tree, preallocator->log, first, count,
                                                              preallocator->body_size);
        trm_mutex_lock(preallocator->mutex);
        if (error != nullptr) {
            es_push(error, "Preallocation failed for cluster %u with count %u.", first, count);
            if (preallocator->log != nullptr) {
                log_errstack(preallocator->log, LOG_LEVEL_ERROR, __FILE__, __func__, __LINE__, error);
            }
            // Nothing is overwritten: a pass starts only without a stored error, and only this
            // thread stores one. The mark stays put, so a retry covers the whole range again.
            preallocator->error = error;
        } else {
            // Adds the count of this pass instead of copying the horizon, which may have moved
            // meanwhile.
            preallocator->done += count;
        }
        // Failure wakes the requesters too, or they would wait for a number that is not coming.
        condition_broadcast(preallocator->done_condition);
    }
    trm_mutex_unlock(preallocator->mutex);
}

// Also takes a half-built object, hence the null tests. The thread must have been joined or never
// started.
void preallocator_free(dun_cluster_preallocator_t *preallocator) {
    if (preallocator->error != nullptr) es_destroy(preallocator->error);
    if (preallocator->done_condition != nullptr) condition_destroy(preallocator->done_condition);
    if (preallocator->request_condition != nullptr) condition_destroy(preallocator->request_condition);
    if (preallocator->mutex != nullptr) trm_mutex_destroy(preallocator->mutex);
    preallocator->head_guard = DUN_CLUSTER_PREALLOCATOR_DEAD_HEAD;
    preallocator->tail_guard = DUN_CLUSTER_PREALLOCATOR_DEAD_TAIL;
    delete preallocator;
}

}  // namespace

errstack_t *dun_cluster_preallocator_create(dun_cluster_preallocator_t **out, log_t *log,
                                            dun_cluster_body_tree_t *body_tree, dun_statistics_t *statistics,
                                            dun_settings_t *settings) {
    *out = nullptr;
    // The parentheses zero the fields, and the cleanup after a failed creation relies on those
    // null pointers.
    auto *preallocator = new dun_cluster_preallocator_t();
    preallocator->head_guard = DUN_CLUSTER_PREALLOCATOR_GUARD_HEAD;
    preallocator->log = log;
    preallocator->body_tree = body_tree;
    preallocator->statistics = statistics;
    preallocator->low = preallocator_setting(settings, DUN_SETTING_ClusterAllocateLowThreshold);
    preallocator->high = preallocator_setting(settings, DUN_SETTING_ClusterAllocateHighThreshold);
    TRM_ASSERT(preallocator->low != 0, "Do not instantiate the preallocator if it is disabled.");
    preallocator->body_size = dun_cluster_body_tree_get_body_size(body_tree);
    preallocator->maximum = preallocator_setting(settings, DUN_SETTING_MaxClusterCount);
    preallocator->done = dun_cluster_body_tree_get_prepared_limit(body_tree);
    // Equal marks mean no work, so the new thread sleeps until the first request.
    preallocator->requested = preallocator->done;
    preallocator->tail_guard = DUN_CLUSTER_PREALLOCATOR_GUARD_TAIL;
    errstack_t *error = dun_wrapper_mutex_create(log, &preallocator->mutex, TRM_MUTEX_LEVEL_ANY, "preallocator");
    if (error == nullptr) {
        error = dun_wrapper_condition_create(statistics, log, preallocator->mutex, &preallocator->request_condition);
    }
    if (error == nullptr) {
        error = dun_wrapper_condition_create(statistics, log, preallocator->mutex, &preallocator->done_condition);
    }
    if (error == nullptr) {
        // Started last because the thread uses the mutex and request condition at once; if this
        // fails, no thread is left to join.
        error = dun_wrapper_thread_create(statistics, log, preallocator_run, preallocator, &preallocator->thread,
                                          "preallocator");
    }
    if (error != nullptr) {
        preallocator_free(preallocator);
        return error;
    }
    *out = preallocator;
    return nullptr;
}

errstack_t *dun_cluster_preallocator_request(dun_cluster_preallocator_t *preallocator, uint32_t cluster) {
    preallocator_check(preallocator);
    TRM_ASSERT(cluster != 0, "Bad cluster number %u", cluster);
    TRM_ASSERT(cluster <= preallocator->maximum, "Too many clusters.");
    dun::MutexLock lock(preallocator->mutex);
    if (preallocator->error != nullptr) {
        // A later request retries after a failed pass.
        es_destroy(preallocator->error);
        preallocator->error = nullptr;
        condition_signal(preallocator->request_condition);
    }
    // With low 10, high 50 and requested 100, cluster 90 changes nothing (100 is not below 100),
    // but cluster 91 moves the horizon to 141. The 64-bit sums cannot wrap near the top of the
    // range.
    if (preallocator->requested < preallocator->maximum &&
        static_cast<uint64_t>(preallocator->requested) < static_cast<uint64_t>(cluster) + preallocator->low) {
        preallocator->requested = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(cluster) + preallocator->high, preallocator->maximum));
        condition_signal(preallocator->request_condition);
    }
    TRM_ASSERT(cluster <= preallocator->requested, "We haven't requested the cluster number.");
    for (;;) {
        // Tested before the error, so a number already allocated succeeds even if a later pass
        // failed.
        if (preallocator->done >= cluster) return nullptr;
        // A copy, since the stored error stays with the preallocator for other waiters until a
        // later request destroys it.
        if (preallocator->error != nullptr) return es_copy(preallocator->error);
        condition_wait(preallocator->done_condition);
    }
}

// No request may still be running or follow, as the object is freed even when an error is
// returned.
errstack_t *dun_cluster_preallocator_destroy(dun_cluster_preallocator_t *preallocator) {
    preallocator_check(preallocator);
    {
        // The lock must end before the join: the thread needs the mutex to see the flag and leave.
        // A pass already under way finishes first.
        dun::MutexLock lock(preallocator->mutex);
        preallocator->stop = true;
        condition_signal(preallocator->request_condition);
    }
    trm_thread_join(preallocator->thread);
    errstack_t *error = nullptr;
    array_t *clusters = dun_cluster_body_tree_get_preallocated(preallocator->body_tree);
    TRM_ASSERT(array_get_element_size(clusters) == sizeof(uint32_t), "Expecting an array of cluster numbers.");
    // One failed removal does not end the loop; the remaining files are still tried.
    for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
        uint32_t cluster = 0;
        memcpy(&cluster, array_get_element(clusters, i), sizeof(cluster));
        error = es_keep_first(error, dun_cluster_body_tree_remove_preallocated(preallocator->body_tree,
                                                                               preallocator->log, cluster));
    }
    array_destroy(clusters);
    if (error != nullptr) es_push(error, "Error removing unused, preallocated clusters.");
    preallocator_free(preallocator);
    return error;
}

// May exceed what is allocated, while a pass runs or after one failed.
uint32_t dun_cluster_preallocator_get_requested(dun_cluster_preallocator_t *preallocator) {
    preallocator_check(preallocator);
    dun::MutexLock lock(preallocator->mutex);
    return preallocator->requested;
}
