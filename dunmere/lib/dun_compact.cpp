// Compaction of a pool's flagged clusters in journaled batches.
#include "dunmere/lib/dun_compact.h"

#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_compact_thread.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/mutex_variable.h"

// Compacts the clusters that a table iterator finds flagged, one journaled batch at a time, within
// one shared-write operation of a transaction. Creation begins that operation and builds the
// iterator, the workers and the progress. Each batch call then takes the next cluster numbers,
// records them open in the session journal, compacts them inline or on workers, records them
// closed and flushes the view. Totals gather in the context, which the calling thread owns, and
// destruction stops the workers before it ends the operation. The run functions at the end drive
// this whole cycle for a caller.
struct dun_compact {
    uint32_t head_guard;
    dun_transaction_t *transaction;
    dun_dunmere_t *pool;
    dun_session_journal_t *journal;
    dun_cluster_view_t *view;
    log_t *log;
    dun_cluster_iterator_t *iterator;   // clusters flagged "Skipped compaction"
    // Running totals over the batches, raised only after a batch's workers have been collected, so
    // the getters see whole batches.
    uint32_t compactions;
    uint64_t reclaimed;
    trm_progress_t *progress;
    // A value of 1 means clusters are compacted inline by the caller of the batch; from 2 up it is
    // also the number of workers.
    uint64_t thread_count;
    // Shared with the workers, so it must outlive them.
    mutex_variable_t *active;   // "compact active thread count variable"
    array_t *workers;           // dun_compact_thread_t *; empty with one thread
    uint32_t tail_guard;
};

namespace {

// Pushed onto errors that leave a batch, on top of the underlying cause.
constexpr const char *kCompactFailed = "Error compacting the repository.";

// Frees what creation made; ends the operation when it was begun.
void cmpctx_free(dun_compact_t *context, bool in_operation) {
    if (context->iterator != nullptr) dun_cluster_iterator_destroy(context->iterator);
    if (context->progress != nullptr) dun_progress_destroy(context->progress);
    if (context->workers != nullptr) {
        // The creation error is the one reported, so an error from stopping the workers is dropped
        // here. Stopping comes before the active count is destroyed because the workers were given
        // that variable.
        if (errstack_t *ignored = dun_compact_threads_stop(context->workers)) es_destroy(ignored);
    }
    if (context->active != nullptr) mutex_variable_destroy(context->active);
    if (in_operation) dun_transaction_end_operation(context->transaction);
    delete context;
}

// The array holds pointers, so an element's address is a pointer to a pointer and needs the extra
// dereference.
dun_compact_thread_t *cmpctx_worker(const dun_compact_t *context, uint64_t i) {
    return *static_cast<dun_compact_thread_t **>(array_get_element(context->workers, i));
}

// Hands the clusters to idle workers in array order; the first kept error a poll hands back
// ends the dispatch.
errstack_t *cmpctx_dispatch_workers(dun_compact_t *context, const std::vector<uint32_t> &clusters) {
    TRM_ASSERT(array_get_length(context->workers) != 0, "There are no background compact threads.");
    for (uint32_t cluster : clusters) {
        // Blocks until fewer workers are active than exist. With 4 workers, a count of 3 means
        // that at least one is free, which is what the assertion after the search relies on.
        mutex_variable_wait_below(context->active, context->thread_count);
        dun_compact_thread_t *idle_worker = nullptr;
        for (uint64_t i = 0; i < array_get_length(context->workers) && idle_worker == nullptr; i++) {
            bool idle = false;
            // Returning here leaves the remaining clusters of the batch unassigned, while workers
            // already started keep running until the batch collects them.
            if (errstack_t *kept = dun_compact_thread_poll_idle(cmpctx_worker(context, i), &idle)) return kept;
            if (idle) idle_worker = cmpctx_worker(context, i);
        }
        TRM_ASSERT(idle_worker != nullptr, "No idle thread found.");
        dun_compact_thread_assign(idle_worker, cluster);
    }
    return nullptr;
}

}  // namespace

// Both guards are written only at the very end of creation and overwritten by destruction, so a
// half-built context or one being torn down trips an assertion.
void dun_compact_context_check(const dun_compact_t *context) {
    TRM_ASSERT(context != nullptr, "Compact context is NULL.");
    TRM_ASSERT(context->head_guard == DUN_COMPACT_GUARD_HEAD, "Compact context MAG1.");
    TRM_ASSERT(context->tail_guard == DUN_COMPACT_GUARD_TAIL, "Compact context MAG2.");
}

// On failure *out stays null and nothing is left to release: either the operation was never begun,
// or the clean-up has ended it. On success the caller owns the context and must destroy it to end
// the operation.
errstack_t *dun_compact_create(dun_transaction_t *transaction, uint32_t flags, dun_compact_t **out, log_t *log) {
    *out = nullptr;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    TRM_ASSERT((flags & ~uint32_t{DUN_COMPACT_FLAG_K}) == 0, "Unknown compact flags.");
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    // Refused before the operation begins, so there is nothing to undo.
    if (dun_settings_get_integer(settings, DUN_SETTING_PoolType_) == 1) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "%s is unsupported on an analysis Dunmere.", "Compact");
    }
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                            DUN_ACCESS_KIND_COMPACT, DUN_ACCESS_TRY)) {
        return error;
    }
    // The parentheses zero the members, which the clean-up's null tests depend on.
    auto *context = new dun_compact_t();
    context->transaction = transaction;
    context->pool = pool;
    context->journal = dun_transaction_get_session_journal(transaction);
    context->view = dun_transaction_get_cluster_view(transaction);
    context->log = log;
    // Counted as soon as the operation has begun, even when the set-up below fails.
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_COMPACT_COUNT, 1);

    errstack_t *error = dun_cluster_iterator_create_table(context->view, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                                          &context->iterator);
    if (error == nullptr) {
        context->active = mutex_variable_create(0, "compact active thread count variable");
        if (context->active == nullptr) {
            error = es_create(DUN_ERROR_RESOURCES, "Unable to create the compact active thread count variable.");
        }
    }
    context->thread_count = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_CompactThreadCount));
    if (error == nullptr) {
        context->workers = array_create(sizeof(dun_compact_thread_t *));
        // With a thread count of 1 the array stays empty; with 4 it gets four workers. A worker
        // that fails to be created is not appended and ends the loop, and the ones before it are
        // stopped by the clean-up.
        for (uint64_t i = 0; context->thread_count >= 2 && i < context->thread_count && error == nullptr; i++) {
            dun_compact_thread_t *worker = nullptr;
            error = dun_compact_thread_create(&worker, pool, context->view, context->active, log);
            if (error == nullptr) array_append(context->workers, &worker);
        }
    }
    uint64_t expected = 0;
    if (error == nullptr) error = dun_cluster_iterator_get_count(context->iterator, &expected);
    if (error != nullptr) {
        cmpctx_free(context, true);
        return error;
    }
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Compact started using %lu threads. Expecting to compact %u of %u clusters.",
            static_cast<unsigned long>(context->thread_count), static_cast<unsigned>(expected),
            static_cast<unsigned>(dun_cluster_view_get_cluster_count(context->view)));
    context->progress =
        dun_progress_create(log, "Compacting dunmere", expected, dun_transaction_get_observe(transaction));
    dun_progress_start(context->progress);
    context->head_guard = DUN_COMPACT_GUARD_HEAD;
    context->tail_guard = DUN_COMPACT_GUARD_TAIL;
    *out = context;
    return nullptr;
}

// Processes up to `batch` clusters. *done becomes true when the iterator is exhausted or on an
// error; after a null return with *done false the caller should call again.
errstack_t *dun_compact_run_batch(dun_compact_t *context, uint32_t batch, bool *done) {
    dun_compact_context_check(context);
    *done = false;
    std::vector<uint32_t> clusters;
    // Zero is the iterator's end mark, so the value left here after the loop tells whether more
    // clusters may follow.
    uint32_t last = 0;
    errstack_t *error = nullptr;
    // With 5 flagged clusters and a batch of 2, the calls take 2, 2 and 1, and the third reads the
    // 0 that ends the run. With 4 clusters the third call gets 0 at once and finishes with an
    // empty batch.
    for (uint32_t i = 0; i < batch; i++) {
        error = dun_cluster_iterator_next(context->iterator, &last);
        if (error != nullptr || last == 0) break;
        clusters.push_back(last);
    }
    uint32_t batch_compactions = 0;
    uint64_t batch_reclaimed = 0;
    // When the iterator failed, the numbers already gathered are dropped without being journaled
    // or compacted.
    if (error == nullptr) {
        array_t *numbers = array_create(sizeof(uint32_t));
        if (!clusters.empty()) array_append_many(numbers, clusters.data(), clusters.size());
        // The numbers must be in the journal before any of them is compacted. If this fails, the
        // compaction, the close and the flush are all skipped.
        error = dun_session_journal_open_clusters(context->journal, context->log, numbers);
        if (error == nullptr) {
            errstack_t *batch_error = nullptr;
            if (context->thread_count == 1) {
                for (uint32_t cluster : clusters) {
                    // Counted before the attempt, so a cluster that fails is included: a failure
                    // on the third of 8 gives 3. On success the count equals the batch size, as
                    // asserted below.
                    batch_compactions++;
                    bool compacted = false;
                    uint64_t reclaimed = 0;
                    batch_error = dun_compact_cluster_number(context->pool, context->view, cluster, &compacted,
                                                             context->log, &reclaimed);
                    if (batch_error != nullptr) break;
                    batch_reclaimed += reclaimed;
                }
            } else {
                batch_error = cmpctx_dispatch_workers(context, clusters);
            }
            // Every worker is drained, also after a failed dispatch, so that the whole batch is
            // journaled and written before the error goes back.
            errstack_t *worker_error = nullptr;
            for (uint64_t i = 0; context->workers != nullptr && i < array_get_length(context->workers); i++) {
                uint32_t n = 0;
                uint64_t bytes = 0;
                // Collecting goes on past a failed worker, and only the first worker error is
                // kept.
                worker_error = es_keep_first(worker_error,
                                             dun_compact_thread_collect(cmpctx_worker(context, i), &n, &bytes));
                batch_compactions += n;
                batch_reclaimed += bytes;
            }
            batch_error = es_keep_first(batch_error, worker_error);
            // After a failure some clusters may never have been started, so the count may fall
            // short of the batch but can't exceed it.
            if (batch_error != nullptr) {
                TRM_ASSERT(batch_compactions <= clusters.size(),
                           "Number of cluster compactions is greater than required.");
            } else {
                TRM_ASSERT(batch_compactions == clusters.size(), "Invalid number of cluster compactions.");
            }
            // The close and the flush both run even when the batch failed, since clusters
            // compacted before the failure are already modified in the view. A flush error takes
            // precedence over a journal error, and that over a batch error.
            errstack_t *journal_error = dun_session_journal_close_clusters(context->journal, context->log, numbers);
            errstack_t *flush_error = dun_cluster_view_flush(context->view, context->log);
            error = es_keep_first(flush_error, es_keep_first(journal_error, batch_error));
        }
        array_destroy(numbers);
    }
    // Added before the error check, so the totals include the work of a batch that failed.
    context->compactions += batch_compactions;
    context->reclaimed += batch_reclaimed;
    if (error != nullptr) {
        es_push(error, "%s", kCompactFailed);
        *done = true;
        return error;
    }
    // A nonzero last number means the batch was filled, so the run isn't over; this is where
    // progress is reported and a cancel is noticed.
    if (last != 0) {
        if ((error = dun_progress_check_cancel(context->progress, context->compactions)) != nullptr) {
            es_push(error, "%s", kCompactFailed);
            *done = true;
        }
        return error;
    }
    dun_progress_finish(context->progress, nullptr);
    char size[MISC_TEXT_SIZE];
    DUN_LOG(context->log, LOG_LEVEL_INFORMATION, "Compaction performed for %u clusters. Reclaimed approximately %s.",
            context->compactions, misc_size_text(context->reclaimed, size));
    *done = true;
    return nullptr;
}

// Needed after every successful creation, also when a batch failed. The context is deleted even if
// stopping the workers gives an error, which is returned.
errstack_t *dun_compact_destroy(dun_compact_t *context) {
    dun_compact_context_check(context);
    // The head guard is changed first, so a check made during the teardown already fails.
    context->head_guard = DUN_COMPACT_DEAD_HEAD;
    dun_cluster_iterator_destroy(context->iterator);
    context->iterator = nullptr;
    dun_progress_destroy(context->progress);
    context->progress = nullptr;
    // Workers stop before the active count they share is destroyed and before the operation ends,
    // so none is still compacting outside it.
    errstack_t *kept = dun_compact_threads_stop(context->workers);
    context->workers = nullptr;
    mutex_variable_destroy(context->active);
    context->active = nullptr;
    dun_transaction_end_operation(context->transaction);
    context->tail_guard = DUN_COMPACT_DEAD_TAIL;
    delete context;
    return kept;
}

// For callers that don't need the totals, which are discarded.
errstack_t *dun_compact_run(dun_transaction_t *transaction, bool *cancelled, log_t *log) {
    uint64_t clusters = 0;
    uint64_t bytes = 0;
    return dun_compact_run_counted(transaction, cancelled, &clusters, &bytes, log);
}

// Adds to *clusters and *bytes instead of setting them, so the caller must initialize them and can
// sum several runs. They stay unchanged when creation fails.
errstack_t *dun_compact_run_counted(dun_transaction_t *transaction, bool *cancelled, uint64_t *clusters,
                                    uint64_t *bytes, log_t *log) {
    *cancelled = false;
    const dun_settings_t *settings = dun_dunmere_get_settings(dun_transaction_get_dunmere(transaction));
    const auto batch =
        static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_CompactClustersBatchCount_));
    dun_compact_t *context = nullptr;
    if (errstack_t *error = dun_compact_create(transaction, DUN_COMPACT_FLAG_K, &context, log)) return error;
    // Only logs a notice; the compaction goes ahead either way.
    if (dun_rcvol_in_progress(dun_dunmere_get_states(dun_transaction_get_dunmere(transaction)))) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    }
    errstack_t *error = nullptr;
    bool done = false;
    while (!done && error == nullptr) {
        error = dun_compact_run_batch(context, batch, &done);
        if (error == nullptr && !done) error = dun_error_set_code_10017();
        // A terminating error ends the loop but is destroyed here, so an early stop isn't returned
        // as a failure. Other errors end the loop through its condition and are returned.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_TERMINATING) {
            if (!done) *cancelled = true;
            es_destroy(error);
            error = nullptr;
            break;
        }
    }
    *clusters += context->compactions;
    *bytes += context->reclaimed;
    // Destruction deletes the context, so the totals have to be read before it. Its own error is
    // returned only when the run had none.
    return es_keep_first(error, dun_compact_destroy(context));
}

uint32_t dun_compact_get_compaction_count(const dun_compact_t *context) {
    dun_compact_context_check(context);
    return context->compactions;
}

uint64_t dun_compact_get_reclaimed(const dun_compact_t *context) {
    dun_compact_context_check(context);
    return context->reclaimed;
}

// Subtracts the compactions done from the iterator's count. *count is 0 if that count can't be
// obtained.
errstack_t *dun_compact_get_remaining(dun_compact_t *context, uint32_t *count) {
    dun_compact_context_check(context);
    TRM_ASSERT(count != nullptr, "Count pointer is NULL.");
    *count = 0;
    uint64_t total = 0;
    if (errstack_t *error = dun_cluster_iterator_get_count(context->iterator, &total)) return error;
    *count = total > context->compactions ? static_cast<uint32_t>(total - context->compactions) : 0;
    return nullptr;
}

// The two totals are filled in even when getting the remaining count fails; that field is then 0
// and the error is returned.
errstack_t *dun_compact_get_stat(dun_compact_t *context, dun_compact_stat_t *stat) {
    dun_compact_context_check(context);
    TRM_ASSERT(stat != nullptr, "Cluster stat is NULL");
    stat->bytes_reclaimed = context->reclaimed;
    stat->compactions_performed = context->compactions;
    return dun_compact_get_remaining(context, &stat->clusters_remaining);
}
