// The cluster tree verify: every cluster of an iterator, on "verify_cluster" threads.
#include "dunmere/lib/dun_verify_cluster_tree.h"

#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_thread.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mutex_variable.h"

namespace {

// The array stores the pointers themselves, so an element is the address of a slot and takes one
// more dereference to reach the thread.
dun_verify_thread_t *cluster_tree_thread(array_t *threads, uint64_t i) {
    return *static_cast<dun_verify_thread_t **>(array_get_element(threads, i));
}

const char *cluster_tree_progress_name(bool cluster_table_only, bool full) {
    if (cluster_table_only) return "Verifying cluster table";
    return full ? "Verifying cluster tree" : "Verifying cluster tree (fast)";
}

// Hands every cluster of the iterator to the first idle thread. Ends at the iterator's end, at
// the first error a thread hands over, or at a cancel (10017).
errstack_t *cluster_tree_dispatch(array_t *threads, mutex_variable_t *active, dun_cluster_iterator_t *iterator,
                                  trm_progress_t *progress) {
    // Equals the number of threads that were created, because a failed creation ends the run
    // before the dispatch starts.
    const uint64_t count = array_get_length(threads);
    uint64_t done = 0;
    for (;;) {
        uint32_t cluster = 0;
        // An error or cancel returned from this loop leaves threads busy with clusters handed out
        // earlier; dun_verify_cluster_tree waits for them afterwards.
        if (errstack_t *error = dun_cluster_iterator_next(iterator, &cluster)) return error;
        if (cluster == 0) return nullptr;
        // Blocks until a thread is free. With 4 threads and 4 active, the dispatch sleeps here
        // until one finishes and the count falls to 3, so the search below must find an idle
        // thread.
        mutex_variable_wait_below(active, count);
        // Only this thread raises the count, so it stays below the thread count now.
        TRM_ASSERT(mutex_variable_get(active) < count, "All threads are busy!");
        dun_verify_thread_t *chosen = nullptr;
        // The poll reports idleness and also hands over an error the thread has kept, which is how
        // a failed cluster stops the dispatch. The search ends at the first idle thread, so an
        // error kept by a later one surfaces in another round or in the final wait.
        for (uint64_t i = 0; i < count && chosen == nullptr; ++i) {
            bool idle = false;
            if (errstack_t *error = dun_verify_thread_poll(cluster_tree_thread(threads, i), &idle)) return error;
            if (idle) chosen = cluster_tree_thread(threads, i);
        }
        TRM_ASSERT(chosen != nullptr, "No idle thread found.");
        dun_verify_thread_assign(chosen, cluster);
        // Progress counts clusters handed out, not clusters finished. The cancel test follows the
        // assignment, so the cluster just assigned is still completed by its thread.
        if (errstack_t *error = dun_progress_check_cancel(progress, ++done)) return error;
    }
}

// A run that ends while the online reference-count verify waits in its last phase completes it.
errstack_t *cluster_tree_complete_rcvol(dun_dunmere_t *pool, log_t *log) {
    // The phase was read before the run started; the assertion catches a change made while the
    // clusters were being checked.
    dun_states_t *states = dun_dunmere_get_states(pool);
    TRM_ASSERT(dun_states_get(states, DUN_STATES_RCVOL_PHASE) == DUN_RCVOL_PHASE_VERIFYING_TABLE,
               "RCVOL should still be in verifying phase.");
    DUN_LOG(log, LOG_LEVEL_NOTICE, "RCVOL has been completed by a cluster table verify.");
    // The phase is set before the flush so that the flush covers it. A failed flush becomes the
    // error of the whole run.
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_IDLE);
    return dun_flush(pool, DUN_FLUSH_STATES, false, log, false);
}

}  // namespace

uint32_t dun_verify_cluster_thread_count(const dun_dunmere_t *pool) {
    const int64_t setting = dun_dunmere_get_setting(pool, DUN_SETTING_VerifyThreadCount);
    // The comparison is made on the signed value: a setting of -1 gives 1, whereas casting it
    // first would give 4294967295 threads.
    return setting < 1 ? 1 : static_cast<uint32_t>(setting);
}

errstack_t *dun_verify_threads_destroy(array_t *threads) {
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < array_get_length(threads); ++i) {
        // The loop goes on past an error, so one failed thread does not keep the others from being
        // destroyed.
        error = dun_verify_combine_errors(error, dun_verify_thread_destroy(cluster_tree_thread(threads, i)));
    }
    array_destroy(threads);
    return error;
}

// Creates the threads, dispatches the clusters, drains the threads and then destroys them. The
// caller keeps the iterator, the view and the statistics, which must outlive the call because the
// threads work on them.
errstack_t *dun_verify_cluster_tree(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                    dun_cluster_iterator_t *iterator, dun_statistics_t *statistics, bool recovery,
                                    bool cluster_table_only, bool full, trm_observe_t *observe) {
    const uint32_t count = dun_verify_cluster_thread_count(pool);
    mutex_variable_t *active = mutex_variable_create(0, "active verify thread count variable");
    if (active == nullptr) return es_create(DUN_ERROR_RESOURCES, "Unable to make the verify thread count.");
    array_t *threads = array_create(sizeof(dun_verify_thread_t *));
    for (uint32_t i = 0; i < count; ++i) {
        dun_verify_thread_t *thread = nullptr;
        errstack_t *error = dun_verify_thread_create(&thread, pool, view, statistics, recovery, cluster_table_only,
                                                     full, active, log);
        if (error != nullptr) {
            // Only threads that were created are in the array, since a thread is appended after
            // its creation succeeded. They go before the count variable, which they were given at
            // creation.
            error = dun_verify_combine_errors(error, dun_verify_threads_destroy(threads));
            mutex_variable_destroy(active);
            return error;
        }
        array_append(threads, &thread);
    }
    // Read before any cluster is checked, so a run that began in another phase does not complete
    // the online verify.
    const uint32_t phase = static_cast<uint32_t>(dun_states_get(dun_dunmere_get_states(pool), DUN_STATES_RCVOL_PHASE));
    uint64_t total = 0;
    errstack_t *error = dun_cluster_iterator_get_count(iterator, &total);
    if (error == nullptr) {
        trm_progress_t *progress =
            dun_progress_create(log, cluster_tree_progress_name(cluster_table_only, full), total, observe);
        dun_progress_start(progress);
        error = cluster_tree_dispatch(threads, active, iterator, progress);
        // Runs after a failed or cancelled dispatch too. The progress ends after this wait, so its
        // result includes errors of the last clusters.
        for (uint64_t i = 0; i < array_get_length(threads); ++i) {
            error = dun_verify_combine_errors(error, dun_verify_thread_wait(cluster_tree_thread(threads, i)));
        }
        dun_progress_finish(progress, error);
        dun_progress_destroy(progress);
    }
    error = dun_verify_combine_errors(error, dun_verify_threads_destroy(threads));
    // A run with any error, a cancel included, leaves the phase as it is.
    if (error == nullptr && phase == DUN_RCVOL_PHASE_VERIFYING_TABLE) error = cluster_tree_complete_rcvol(pool, log);
    mutex_variable_destroy(active);
    return error;
}
