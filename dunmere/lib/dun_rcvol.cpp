// dunmere/lib/dun_rcvol.cpp: the online reference-count verify: its phases, the preparation of
// the pool and the rebuild job.
#include "dunmere/lib/dun_rcvol.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"

// ---------------------------------------------------------------------------------------
// The job

struct dun_rcvol {
    // rcvol_check compares this with the tail guard whenever a callback receives the record, and
    // rcvol_free overwrites both before the delete, so a stale or foreign pointer tends to fail
    // the assertion there.
    uint32_t head_guard;
    dun_transaction_t *transaction;   // in an operation of mode shared write, kind verify
    // Handed in by whoever started the run and not freed with the job, so it has to outlive it. It
    // may be null: dun_rcvol_finish tests it before use.
    dun_statistics_t *statistics;
    // Raised at the end of each slice by the BLOBs that slice took, under `mutex`.
    uint64_t blobs_done;
    // Counts the whole BLOB tree at the start of the job, not just the BLOBs still flagged, so a
    // resumed job may end with `blobs_done` well below it.
    uint64_t blobs_total;
    dun_blob_iterator_t *iterator;    // BLOBs still flagged "References required", Write-locked
    std::mutex mutex;                 // the iterator, the counts and the error
    // The bitmap has a mutex of its own: a slice reads it while it holds a BLOB's tag lock, and
    // another slice may wait for that tag lock inside the iterator, under `mutex`.
    std::mutex bitmap_mutex;
    std::vector<bool> bitmap;         // bit n - 1: cluster n is selected
    errstack_t *error;                // the first error of any slice
    // The most BLOBs one call of dun_rcvol_execute takes before it hands control back to the
    // queue; at least 1.
    uint64_t batch_size;
    trm_progress_t *progress;
    log_t *log;
    // Read from the settings once, at the start, so that all slices of a job count alike: true
    // adds up references, false gives a referenced blocklet the count 1.
    bool reference_counting;
    uint32_t tail_guard;
};

namespace {

typedef struct dun_rcvol dun_rcvol_t;

// Run first by the callbacks that work on the record. It reads the guards without the mutex, which
// is sound because they change only when the record is set up and when it is freed.
void rcvol_check(const dun_rcvol_t *job) {
    TRM_ASSERT(job != nullptr, "NULL context.");
    TRM_ASSERT(job->head_guard == DUN_RCVOL_GUARD_HEAD && job->tail_guard == DUN_RCVOL_GUARD_TAIL, "Invalid magic.");
    TRM_ASSERT(job->transaction != nullptr, "NULL transaction member.");
    TRM_ASSERT(job->iterator != nullptr, "NULL blob iterator member.");
    TRM_ASSERT(job->log != nullptr, "NULL log member.");
}

uint32_t rcvol_phase(dun_states_t *states) {
    return static_cast<uint32_t>(dun_states_get(states, DUN_STATES_RCVOL_PHASE));
}

// Sets the state and does not flush it. Where the order of phases on disk matters, the caller has
// to call dun_transaction_flush itself.
void rcvol_set_phase(dun_states_t *states, uint32_t phase) { dun_states_set(states, DUN_STATES_RCVOL_PHASE, phase); }

// Whether cluster n is left out: only numbers inside the bitmap can be.
bool rcvol_unselected(const std::vector<bool> &bitmap, uint32_t n) { return n <= bitmap.size() && !bitmap[n - 1]; }

// Called for each new job, before it is queued. The table is static because the queue gets a
// pointer to it; registering again hands over the same table.
void rcvol_register_callbacks() {
    static const dun_work_callbacks_t callbacks = {dun_rcvol_execute, dun_rcvol_compare, dun_rcvol_merge,
                                                   dun_rcvol_progress, dun_rcvol_finish};
    dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_RCVOL, &callbacks);
}

// The statistics a full run rebuilds from nothing.
constexpr uint32_t kRcvolResetStatistics[] = {
    DUN_STAT_TENURE_BLOCKLETS,        DUN_STAT_TENURE_BYTES,           DUN_STAT_BUDGET_LIMITED_BLOCKLETS,
    DUN_STAT_BUDGET_LIMITED_BYTES,    DUN_STAT_COMPRESS_BLOCKLETS,     DUN_STAT_COMPRESS_INPUT_BYTES,
    DUN_STAT_COMPRESS_OUTPUT_BYTES,   DUN_STAT_DATA_BLOCKLETS,         DUN_STAT_DATA_BYTES,
    DUN_STAT_DUPLICATE_BLOCKLETS,     DUN_STAT_DUPLICATE_BYTES,        DUN_STAT_SERIALISED_PRE_DATA_BYTES,
    DUN_STAT_SERIALISED_POST_DATA_BYTES,
};

// Marks every blocklet of the selected clusters for the rebuild with count 0.
errstack_t *rcvol_prepare_clusters(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                                   std::vector<bool> *bitmap, uint64_t *blocklets, uint64_t *bytes) {
    // An empty bitmap stands for all clusters. A bitmap that is not empty limits the work, but may
    // gain bits here, so the caller must use it as it comes back. The totals in *blocklets and
    // *bytes cover just the clusters reset by this call.
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_cluster_iterator_t *it = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create_flagged(view, &it)) return error;
    uint64_t count = 0;
    // A failure here is not returned at once: the loop below is skipped because `error` is set,
    // and the iterator and the progress record are released on the common path at the end.
    errstack_t *error = dun_cluster_iterator_get_count(it, &count);
    trm_progress_t *progress = dun_progress_create(log, "Reference count verify online - preparing clusters", count,
                                                   dun_transaction_get_observe(transaction));
    dun_progress_start(progress);
    for (uint64_t done = 0; error == nullptr;) {
        uint32_t n = 0;
        // Cluster numbers start at 1, so 0 marks the end of the listing.
        if ((error = dun_cluster_iterator_next(it, &n)) != nullptr || n == 0) break;
        dun_cluster_t *cluster = nullptr;
        if ((error = dun_cluster_view_get_cluster(view, log, n, 0, &cluster)) != nullptr) break;
        // The view can succeed without giving a cluster. Such a number is passed over, but still
        // counts as progress.
        if (cluster != nullptr) {
            bool work = true;
            // In a limited run a cluster outside the list is left alone unless it still carries
            // the RCVOL flag from an earlier preparation. Its counts may already have been reset
            // then, so leaving it out would keep them too low.
            if (!bitmap->empty() && (n > bitmap->size() || !(*bitmap)[n - 1])) {
                work = (dun_cluster_get_flags(cluster) & DUN_CLUSTER_FLAG_RCVOL) != 0;
                if (work) {
                    DUN_LOG(log, LOG_LEVEL_INFORMATION,
                            "Cluster number %u will also be verified because it was prepared by a previous RCVOL "
                            "operation.",
                            n);
                    // The bitmap was sized by the cluster limit read before the exclusive
                    // operation began, so a flagged cluster can lie beyond it. With 10 bits and n
                    // = 12 it grows to 12 bits: 11 stays unselected and 12 is selected below.
                    if (n > bitmap->size()) bitmap->resize(n, false);
                    (*bitmap)[n - 1] = true;
                }
            }
            if (work) {
                dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
                dun_cluster_blocklets_set_reference_override(table, DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE);
                const uint32_t entries = dun_cluster_get_blocklet_count(cluster);
                // After this loop no blocklet of the cluster has a reference. The rebuild adds
                // them back BLOB by BLOB, and the totals gathered here let rcvol_prepare record
                // the blocklets as deleted until then.
                for (uint32_t i = 0; i < entries; ++i) {
                    dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_REBUILT, true);
                    dun_cluster_set_reference_count(cluster, statistics, log, i, 0);
                    *bytes += dun_cluster_blocklets_get_stored_length(table, i);
                    dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_SUSPECT, false);
                }
                *blocklets += entries;
                // Marks the header as changed while the cluster is still held; the release follows
                // for skipped clusters as well.
                dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
            }
            error = dun_cluster_view_release_cluster(view, cluster, 0);
        }
        // A cancel request comes back as an error, which ends the loop through its condition.
        if (error == nullptr) error = dun_progress_check_cancel(progress, ++done);
    }
    dun_cluster_iterator_destroy(it);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    return error;
}

// Flags every BLOB "References required".
errstack_t *rcvol_prepare_blobs(dun_transaction_t *transaction, log_t *log) {
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    // The BLOBs come Write-locked because their headers may be changed below.
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_WRITE);
    trm_progress_t *progress = dun_progress_create(log, "Reference count verify online - preparing BLOBs",
                                                   dun_blob_iterator_get_count(it, log),
                                                   dun_transaction_get_observe(transaction));
    dun_progress_start(progress);
    errstack_t *error = nullptr;
    for (uint64_t done = 0;;) {
        dun_blob_t *blob = nullptr;
        if ((error = dun_blob_iterator_next(it, log, &blob)) != nullptr || blob == nullptr) break;
        // A BLOB flagged by an earlier preparation that broke off needs no second header write.
        if (!dun_blob_get_flag(blob, DUN_BLOB_FLAG_REFERENCES_REQUIRED)) {
            dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_REFERENCES_REQUIRED, true);
            error = dun_blob_update_header(blob, false, false, log);
        }
        // Released before the error is looked at, so that a failed update or a cancel does not
        // leave the BLOB held.
        dun_blob_destroy(blob);
        if (error == nullptr) error = dun_progress_check_cancel(progress, ++done);
        if (error != nullptr) break;
    }
    dun_blob_iterator_destroy(it);
    // Writes the flags out before the caller may move the phase on. A BLOB whose flag was lost
    // would be left out of the rebuild, and its blocklets would miss its references.
    if (error == nullptr) error = dun_blob_tree_flush(tree, log, false);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    return error;
}

// Steps 4 and on of a run: the pool prepared under an exclusive operation. The phase is left
// "Preparing pool" on failure, so that the next run prepares again.
errstack_t *rcvol_prepare(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                          std::vector<bool> *bitmap) {
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_states_t *states = dun_dunmere_get_states(pool);
    // In any later phase counts have already been added back, and preparing would wipe them. A
    // caller that wants to start over sets the phase to preparing first, as dun_rcvol_run does
    // after an unclean shutdown.
    const uint32_t phase = rcvol_phase(states);
    if (phase != DUN_RCVOL_PHASE_IDLE && phase != DUN_RCVOL_PHASE_PREPARING) {
        return es_create(DUN_ERROR_BAD_VALUE, "RCVOL phase must be idle or preparing when preparing the pool.");
    }
    // What matters is whether there is a bitmap, not whether a bit is set. An empty cluster list
    // in a pool with limit 10 gives ten false bits: that is a partial run which selects nothing by
    // itself.
    const bool partial = !bitmap->empty();
    if (partial) {
        // A limited rebuild is only sound while every count outside the list can be trusted.
        if (dun_states_get(states, DUN_STATES_COMPACT_DISABLED) != 0) {
            return es_create(DUN_ERROR_BAD_VALUE, "Full RCVOL is needed if compact is disabled.");
        }
        if (dun_states_get(states, DUN_STATES_REFERENCE_COUNTS_SUSPECT) != 0) {
            return es_create(DUN_ERROR_BAD_VALUE, "Full RCVOL is needed if reference counts are suspect.");
        }
        if (dun_states_get(states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 0) {
            return es_create(DUN_ERROR_BAD_VALUE, "Full RCVOL is needed if cluster reference counts are suspect.");
        }
    }
    // No count may change while they are all being reset, hence the exclusive mode. The attempt
    // does not wait for other users of the pool; dun_rcvol_run turns the access error into a
    // request to try again later.
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr,
                                                            DUN_ACCESS_EXCLUSIVE_READ_WRITE, DUN_ACCESS_KIND_VERIFY,
                                                            DUN_ACCESS_TRY)) {
        return error;
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "RCVOL is preparing the pool.");
    // The phase is flushed before the first count is touched. If the process stops in the middle,
    // the next run finds "preparing" and resets everything again instead of adding references to
    // half-reset counts.
    rcvol_set_phase(states, DUN_RCVOL_PHASE_PREPARING);
    errstack_t *error = dun_transaction_flush(transaction, log);
    uint64_t blocklets = 0;
    uint64_t bytes = 0;
    if (error == nullptr) error = rcvol_prepare_clusters(transaction, log, statistics, bitmap, &blocklets, &bytes);
    if (error == nullptr) {
        // In a partial run both states are 0 already, as tested above. In a full run the doubtful
        // counts have just been replaced by 0, so the doubt goes with them.
        dun_states_set(states, DUN_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        dun_states_set(states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        error = dun_transaction_flush(transaction, log);
    }
    // A partial run keeps the pool-wide figures, since most of them may belong to clusters it does
    // not touch. A full run puts everything under deleted: two clusters of 100 and 50 blocklets
    // give 150 deleted blocklets. After a failure the deleted figures are set to 0, because the
    // totals are incomplete.
    if (!partial && statistics != nullptr) {
        for (uint32_t number : kRcvolResetStatistics) dun_statistics_set(statistics, log, number, 0);
        dun_statistics_set(statistics, log, DUN_STAT_DELETED_BLOCKLETS,
                           error == nullptr ? static_cast<int64_t>(blocklets) : 0);
        dun_statistics_set(statistics, log, DUN_STAT_DELETED_BYTES, error == nullptr ? static_cast<int64_t>(bytes) : 0);
    }
    if (error == nullptr) error = rcvol_prepare_blobs(transaction, log);
    // Flushed after a failure too, so that what was changed is written; the earlier error is the
    // one returned.
    error = es_keep_first(error, dun_transaction_flush(transaction, log));
    dun_transaction_end_operation(transaction);
    // The phase moves on only when the reset counts and the flagged BLOBs have been flushed. A
    // later run that finds "rebuilding" normally goes straight to the job without preparing, so it
    // relies on both.
    if (error == nullptr) {
        rcvol_set_phase(states, DUN_RCVOL_PHASE_REBUILDING);
        error = dun_transaction_flush(transaction, log);
    }
    return error;
}

// Frees a job record and what it holds; its operation has ended.
void rcvol_free(dun_rcvol_t *job, log_t *log) {
    // Used by dun_rcvol_finish and by a start the queue refused. Taking the mutex makes sure that
    // no slice is still inside a section guarded by it.
    std::unique_lock<std::mutex> hold(job->mutex);
    job->head_guard = DUN_RCVOL_DEAD_HEAD;
    job->bitmap.clear();
    // There is nobody to hand this error to, so it is logged and dropped, and the rest is still
    // freed.
    if (errstack_t *error = dun_transaction_finish(job->transaction, log)) {
        DUN_LOG(log, LOG_LEVEL_ERROR, "Failed to finish the RCVOL transaction. %s", es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
    }
    dun_blob_iterator_destroy(job->iterator);
    dun_progress_destroy(job->progress);
    if (job->error != nullptr) es_destroy(job->error);
    job->tail_guard = DUN_RCVOL_DEAD_TAIL;
    // Unlocked by hand because the mutex is part of the record: deleting it while locked is
    // undefined, and the lock object would then unlock freed memory.
    hold.unlock();
    delete job;
}

// Step 7 of a run: the job over the BLOBs still flagged.
errstack_t *rcvol_start_job(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics, bool resume,
                            std::vector<bool> bitmap, uint64_t *job_number) {
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_states_t *states = dun_dunmere_get_states(pool);
    // Read afresh, since a preparation in the same run has moved it from "preparing" to
    // "rebuilding".
    const uint32_t phase = rcvol_phase(states);
    if (phase == DUN_RCVOL_PHASE_REBUILDING) {
        // Without `resume` the run ends here with success and no job, even straight after a
        // preparation. The caller's job number stays 0 and the BLOBs stay flagged for a later run
        // with `resume`.
        if (!resume) return nullptr;
        DUN_LOG(log, LOG_LEVEL_DEBUG, "RCVOL is rebuilding reference counts.");
    } else if (phase != DUN_RCVOL_PHASE_VERIFYING_TABLE) {
        return nullptr;
    }
    // A resumed run does not know which clusters were selected, so it starts with all of them.
    // rcvol_rebuild_blob then drops each cluster that turns out not to carry the RCVOL flag.
    if (bitmap.empty()) bitmap.assign(dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction)),
                                      true);
    // The job goes on after this call returns, so it cannot lean on the caller's transaction. It
    // gets its own, which rcvol_free finishes.
    dun_transaction_t *own = nullptr;
    if (errstack_t *error = dun_transaction_create(pool, log, &own)) return error;
    if (errstack_t *error = dun_transaction_begin_operation(own, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                            DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK)) {
        if (errstack_t *finished = dun_transaction_finish(own, log)) es_destroy(finished);
        return error;
    }
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    uint64_t total = 0;
    // From here until the job record owns it, a failure has to end the operation first and then
    // finish the transaction. The error of the finish is dropped in favour of the one that caused
    // it.
    if (errstack_t *error = dun_blob_tree_get_blob_count(tree, log, &total)) {
        dun_transaction_end_operation(own);
        if (errstack_t *finished = dun_transaction_finish(own, log)) es_destroy(finished);
        return error;
    }
    auto *job = new dun_rcvol_t{};
    job->head_guard = DUN_RCVOL_GUARD_HEAD;
    job->transaction = own;
    job->statistics = statistics;
    job->blobs_total = total;
    // Iterating by flag is what makes a resume possible: a BLOB loses its flag once its references
    // are counted, so a new job meets just the ones that are left.
    job->iterator =
        dun_blob_tree_iterate_flag(tree, nullptr, DUN_BLOB_LOCK_WRITE, DUN_BLOB_FLAG_REFERENCES_REQUIRED, true);
    job->bitmap = std::move(bitmap);
    // Settings verification keeps the batch at 1 or more; a 0 that got past it still makes
    // progress one BLOB at a time.
    job->batch_size = std::max<int64_t>(dun_dunmere_get_setting(pool, DUN_SETTING_VerifyReferencesOnlineBatchSize), 1);
    job->progress = dun_progress_create(log, "Reference count verify online - rebuilding references", total, nullptr);
    dun_progress_start(job->progress);
    job->log = log;
    job->reference_counting = dun_dunmere_get_setting(pool, DUN_SETTING_ReferenceCounting_) == 1;
    job->tail_guard = DUN_RCVOL_GUARD_TAIL;

    // The callbacks must be in place before the job is queued, because the queue may start it
    // straight away.
    rcvol_register_callbacks();
    // Once the queue has accepted the job, dun_rcvol_finish frees it, possibly before this
    // function returns. Nothing below may touch `job` unless the number is 0.
    const uint64_t number = dun_work_queue_add(dun_dunmere_get_work_queue(pool), DUN_WORK_TYPE_RCVOL, nullptr,
                                               DUN_WORK_PRIORITY_NORMAL, job, 0, log);
    // The job was not accepted and its finish callback will not free it, so it is taken apart
    // here, the operation first as rcvol_free expects.
    if (number == 0) {
        dun_transaction_end_operation(own);
        rcvol_free(job, log);
        return es_create(DUN_ERROR_TERMINATING, "The work queue is terminating.");
    }
    if (job_number != nullptr) *job_number = number;
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Verifying blocklet reference counts online - job number %lu.",
            static_cast<unsigned long>(number));
    return nullptr;
}

// One BLOB of a slice: its references added back to the blocklets of selected clusters. The
// count of blocklets that could not be found again is *missing.
errstack_t *rcvol_rebuild_blob(dun_rcvol_t *job, dun_cluster_view_t *view, log_t *log, dun_blob_t *blob,
                               uint64_t *missing) {
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    // The references this BLOB adds for each of its blocklet records.
    const uint32_t amount = dun_blob_get_blocklet_reference_count(blob);
    const uint64_t width = dun_blob_get_hash_width(blob);
    dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
    // The cluster stays held while consecutive records name it. Records in clusters 5, 5, 7 need
    // two fetches: 5 once for both records, then 7 after 5 has been released.
    dun_cluster_t *held = nullptr;
    uint32_t held_number = 0;
    errstack_t *error = nullptr;
    uint8_t hash[DUN_BLOCKLET_HASH_MAX_WIDTH] = {};
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        if ((error = dun_blob_get_blocklet(blob, i, log, record)) != nullptr) {
            // A corrupt record ends the walk through this BLOB but not the job. Other errors go
            // back to the slice and stop it.
            if (es_get_code(error) == DUN_ERROR_CORRUPT) {
                es_destroy(error);
                error = nullptr;
            }
            break;
        }
        // Tested before the cluster number, so that a pattern record without a cluster does not
        // count as missing.
        if (dun_blob_blocklet_test_flag(record, DUN_BLOB_BLOCKLET_FLAG_PATTERN)) continue;
        const uint32_t n = dun_blob_blocklet_get_cluster(record);
        // A data blocklet that names no cluster has nowhere to be found: it is missing, and the
        // pool carries on.
        if (n == 0) {
            ++*missing;
            continue;
        }
        {
            // Held for this one test only, so that slices do not wait for each other while a
            // cluster is fetched. The test for 0 above has to come first, because rcvol_unselected
            // looks up bit n - 1.
            std::lock_guard<std::mutex> hold(job->bitmap_mutex);
            if (rcvol_unselected(job->bitmap, n)) continue;
        }
        // Testing `held` as well as the number means that a cluster the view did not find is asked
        // for again at the next record that names it.
        if (held == nullptr || n != held_number) {
            if (held != nullptr && (error = dun_cluster_view_release_cluster(view, held, 0)) != nullptr) {
                // Forgotten after a failed release, so that the common path at the end does not
                // release it a second time.
                held = nullptr;
                break;
            }
            held = nullptr;
            held_number = n;
            if ((error = dun_cluster_view_get_cluster(view, log, n, 0, &held)) != nullptr) break;
        }
        if (held == nullptr) {
            ++*missing;
            continue;
        }
        // The counts of a cluster without the flag were not reset, so adding to them would count
        // its references twice. Clearing the bit lets later records, in all slices, skip it
        // without fetching it. A number beyond the bitmap has no bit to clear and is tested here
        // each time.
        if ((dun_cluster_get_flags(held) & DUN_CLUSTER_FLAG_RCVOL) == 0) {
            std::lock_guard<std::mutex> hold(job->bitmap_mutex);
            if (n <= job->bitmap.size()) job->bitmap[n - 1] = false;
            continue;
        }
        const uint64_t key = dun_blob_blocklet_get_hash_key(record);
        // Searches by the partial hash kept in the BLOB's record; a negative result means that it
        // is not in the cluster.
        int64_t found = dun_cluster_find_hash_prefix(held, key);
        bool placeholder = false;
        if (found < 0) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Partial hash %lX not found in cluster %u.", static_cast<unsigned long>(key),
                    n);
            dun_blob_blocklet_get_hash(record, hash, width);
            const bool meta = dun_blob_blocklet_test_flag(record, DUN_BLOB_BLOCKLET_FLAG_METADATA);
            // Gives the lost blocklet an entry with its full hash and length, so that the
            // references to it have somewhere to go. The second search fetches the new entry's
            // index. If the entry cannot be added or found, the record is just counted as missing.
            if (dun_cluster_add_placeholder_blocklet(held, log, dun_blob_blocklet_get_length(record), hash, meta, 0)) {
                found = dun_cluster_find_hash_prefix(held, key);
            }
            if (found < 0) {
                ++*missing;
                continue;
            }
            placeholder = true;
        }
        const auto at = static_cast<uint32_t>(found);
        // With counting on, a blocklet named by two records of a BLOB whose amount is 3 gains 6.
        // With it off, the count is set to 1 however many records name it.
        if (job->reference_counting) {
            dun_cluster_increment_references(held, job->statistics, log, at, amount);
        } else {
            dun_cluster_set_reference_count(held, job->statistics, log, at, 1);
        }
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(held, at, &entry);
        // A placeholder or a corrupt entry has received its references like any other, but its
        // data cannot be relied on, so the BLOB still counts it as missing.
        if (placeholder || (entry.flags & DUN_BLOCKLET_CORRUPT) != 0) ++*missing;
    }
    // Also reached after an error in the loop; the error of the loop wins over one from the
    // release.
    if (held != nullptr) error = es_keep_first(error, dun_cluster_view_release_cluster(view, held, 0));
    dun_blob_blocklet_destroy(record);
    return error;
}

// Takes over the error. The caller must not hold the job's mutex, which is not recursive.
// dun_rcvol_finish collects the error that was kept.
void rcvol_keep_error(dun_rcvol_t *job, errstack_t *error) {
    if (error == nullptr) return;
    std::lock_guard<std::mutex> hold(job->mutex);
    job->error = es_keep_first(job->error, error);
}

}  // namespace

errstack_t *dun_rcvol_run(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                          const array_t *clusters, bool resume, uint64_t *job) {
    // Set first, so that each return without a queued job leaves 0, which is not a valid job
    // number.
    if (job != nullptr) *job = 0;
    // The preparation begins an exclusive operation on this same transaction.
    TRM_ASSERT(!dun_transaction_in_operation(transaction), "The transaction must not be in an operation.");
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_states_t *states = dun_dunmere_get_states(pool);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
    const uint32_t phase = rcvol_phase(states);
    const bool listed = clusters != nullptr;
    if (phase == DUN_RCVOL_PHASE_REBUILDING || phase == DUN_RCVOL_PHASE_VERIFYING_TABLE) {
        // A resumed rebuild covers what the preparation marked; a new list cannot change that.
        if (listed) return es_create(DUN_ERROR_BAD_VALUE, "Cluster list not allowed when resuming RCVOL.");
        // A BLOB's added counts and the clearing of its flag are two writes: a power cut
        // between them leaves the BLOB to be counted again, or its counts lost. After an unclean
        // shutdown the rebuild therefore starts over from the preparation, which resets the
        // counts and flags every BLOB again.
        if (!(phase == DUN_RCVOL_PHASE_REBUILDING && resume &&
              dun_states_get(states, DUN_STATES_UNCLEAN_SHUTDOWN) == 1)) {
            return rcvol_start_job(transaction, log, statistics, resume, {}, job);
        }
        DUN_LOG(log, LOG_LEVEL_NOTICE,
                "RCVOL was rebuilding reference counts when the dunmere was shut down uncleanly. It prepares the pool "
                "again.");
        // rcvol_prepare accepts only "idle" and "preparing". No list is allowed on this path, so
        // the bitmap below stays empty and all clusters are prepared again.
        rcvol_set_phase(states, DUN_RCVOL_PHASE_PREPARING);
    } else if (phase == DUN_RCVOL_PHASE_IDLE) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "RCVOL has been triggered.");
    } else if (phase != DUN_RCVOL_PHASE_PREPARING) {
        // rcvol_start_job does nothing for a phase it does not know, so this returns success
        // without a job.
        return rcvol_start_job(transaction, log, statistics, resume, {}, job);
    }
    std::vector<bool> bitmap;
    errstack_t *error = nullptr;
    if (listed) {
        // One bit for each cluster up to the limit. With limit 10 the list 3, 10 sets bits 2 and
        // 9, while 0 and 11 are refused. A number listed twice sets the same bit again. The whole
        // list is checked before the pool is changed.
        bitmap.assign(limit, false);
        const auto *numbers = static_cast<const uint32_t *>(array_get_data(clusters));
        for (uint64_t i = 0; i < array_get_length(clusters) && error == nullptr; ++i) {
            const uint32_t n = numbers[i];
            if (n == 0) {
                error = es_create(DUN_ERROR_BAD_VALUE,
                                  "%u is not a valid cluster number. Cluster numbers start at %u.", n, 1u);
            } else if (n > limit) {
                error = es_create(DUN_ERROR_BAD_VALUE,
                                  "%u is not a valid cluster number. The highest cluster number in the dunmere is %u.",
                                  n, limit);
            } else {
                bitmap[n - 1] = true;
            }
        }
    }
    if (error == nullptr) error = rcvol_prepare(transaction, log, statistics, &bitmap);
    if (error != nullptr) {
        if (es_get_code(error) == DUN_ERROR_ACCESS) {
            DUN_LOG(log, LOG_LEVEL_NOTICE,
                    "RCVOL could not start preparing the pool because an exclusive lock could not be obtained. Please "
                    "try again later.");
        } else {
            DUN_LOG(log, LOG_LEVEL_NOTICE,
                    "RCVOL has not completed preparing the pool. It can be restarted using \"dunmere verify "
                    "+Dblocklet_references_online\".");
        }
        return error;
    }
    // The bitmap is passed on as the preparation left it, with any clusters added from an earlier
    // run.
    return rcvol_start_job(transaction, log, statistics, resume, std::move(bitmap), job);
}

// Does one slice of up to `batch_size` BLOBs and asks to be called again while BLOBs may remain.
// Errors are not returned to the queue but kept in the job, where dun_rcvol_finish decides what
// they mean for the phase.
uint32_t dun_rcvol_execute(void *data, log_t *log) {
    auto *job = static_cast<dun_rcvol_t *>(data);
    rcvol_check(job);
    dun_dunmere_t *pool = dun_transaction_get_dunmere(job->transaction);
    dun_states_t *states = dun_dunmere_get_states(pool);
    // Happens when the job was started for the table verify alone.
    if (rcvol_phase(states) != DUN_RCVOL_PHASE_REBUILDING) return DUN_WORK_STATUS_COMPLETED;
    // Each slice has its own view, so the clusters it holds and flushes are not mixed with those
    // of another slice.
    dun_cluster_view_t *view = nullptr;
    if (errstack_t *error = dun_cluster_view_create(&view, log, dun_dunmere_get_cluster_cache(pool),
                                                    dun_dunmere_get_settings(pool), job->statistics, states,
                                                    dun_transaction_get_session_journal(job->transaction))) {
        rcvol_keep_error(job, error);
        return DUN_WORK_STATUS_COMPLETED;
    }
    errstack_t *error = nullptr;
    bool end = false;
    uint64_t handled = 0;
    for (; handled < job->batch_size && error == nullptr; ++handled) {
        dun_blob_t *blob = nullptr;
        {
            // The mutex covers just the step to the next BLOB. The rebuild of that BLOB runs
            // outside it, so several slices can work on different BLOBs.
            std::lock_guard<std::mutex> hold(job->mutex);
            error = dun_blob_iterator_next(job->iterator, log, &blob);
        }
        if (error != nullptr) break;
        if (blob == nullptr) {
            end = true;
            break;
        }
        uint64_t missing = 0;
        error = rcvol_rebuild_blob(job, view, log, blob, &missing);
        if (error == nullptr && missing != 0) {
            char text[DUN_BLOB_TAG_TEXT_SIZE];
            uint8_t tag[32] = {};
            dun_blob_get_tag(blob, tag);
            dun_bytes_to_ascii(tag, dun_blob_get_tag_width(blob), text);
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB %s has %lu missing blocklets.", text,
                    static_cast<unsigned long>(missing));
            // Set before the header update below, which follows for this BLOB anyway.
            dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        }
        // The counts are durable before the flag that asks for them goes.
        if (error == nullptr) error = dun_cluster_view_flush(view, log);
        if (error == nullptr) {
            dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_REFERENCES_REQUIRED, false);
            error = dun_blob_update_header(blob, false, false, log);
        }
        dun_blob_destroy(blob);
    }
    dun_cluster_view_destroy(view);
    {
        std::lock_guard<std::mutex> hold(job->mutex);
        // A BLOB that failed during its rebuild is included, since the loop still steps `handled`
        // before it tests the error; a failed or empty fetch is not.
        job->blobs_done += handled;
        if (error == nullptr) error = dun_progress_check_cancel(job->progress, job->blobs_done);
    }
    // Done after the block above has released the mutex, because rcvol_keep_error takes it again.
    if (error != nullptr) {
        rcvol_keep_error(job, error);
        return DUN_WORK_STATUS_COMPLETED;
    }
    // The end shows only when the iterator gives no BLOB. With a batch of 100 and 40 BLOBs left,
    // the slice handles 40 and completes; with exactly 100 left it continues, and the next slice
    // handles 0 and completes.
    return end ? DUN_WORK_STATUS_COMPLETED : DUN_WORK_STATUS_CONTINUE;
}

int dun_rcvol_compare(void *, void *) { return 0; }

void dun_rcvol_merge(void *, void *) {}

void dun_rcvol_progress(void *data, uint64_t *done, uint64_t *remaining) {
    auto *job = static_cast<dun_rcvol_t *>(data);
    rcvol_check(job);
    TRM_ASSERT(done != nullptr, "p_work_units_done is NULL.");
    TRM_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
    // Both figures are read under one lock so that they fit together. The comparison keeps the
    // unsigned difference from wrapping: a total of 10 with 12 done gives 0 remaining.
    std::lock_guard<std::mutex> hold(job->mutex);
    *done = job->blobs_done;
    *remaining = job->blobs_total > job->blobs_done ? job->blobs_total - job->blobs_done : 0;
}

void dun_rcvol_finish(void *data, log_t *log) {
    auto *job = static_cast<dun_rcvol_t *>(data);
    rcvol_check(job);
    dun_transaction_t *transaction = job->transaction;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_states_t *states = dun_dunmere_get_states(pool);
    errstack_t *error = nullptr;
    {
        // Moves the error out of the job, which makes this function its owner; otherwise
        // rcvol_free would destroy it a second time.
        std::lock_guard<std::mutex> hold(job->mutex);
        error = job->error;
        job->error = nullptr;
    }
    // The cleared flags are on disk before the phase says the rebuild is done.
    if (error == nullptr) error = dun_blob_tree_flush(dun_dunmere_get_blob_tree(pool), log, false);
    if (error == nullptr) {
        // The phase is already "verifying table" when the job was started for that step alone, so
        // it is moved on only from "rebuilding".
        if (rcvol_phase(states) == DUN_RCVOL_PHASE_REBUILDING) rcvol_set_phase(states, DUN_RCVOL_PHASE_VERIFYING_TABLE);
        TRM_ASSERT(rcvol_phase(states) == DUN_RCVOL_PHASE_VERIFYING_TABLE,
                   "The dunmere must have finished rebuilding references for RCVOL.");
        dun_states_set(states, DUN_STATES_COMPACT_DISABLED, 0);
        if (job->statistics != nullptr) dun_statistics_set(job->statistics, log, DUN_STAT_RESURRECTED_BLOCKLETS, 0);
        // Makes the new phase durable before the long table verify. If that is interrupted, the
        // next run repeats the verify and not the rebuild.
        error = dun_transaction_flush(transaction, log);
        DUN_LOG(log, LOG_LEVEL_DEBUG, "RCVOL is verifying the cluster table.");
        if (error == nullptr) {
            dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
            dun_cluster_iterator_t *it = nullptr;
            error = dun_cluster_iterator_create_flagged(view, &it);
            if (error == nullptr) {
                error = dun_verify_cluster_tree(pool, log, view, it, nullptr, false, true, false,
                                                dun_transaction_get_observe(transaction));
                dun_cluster_iterator_destroy(it);
            }
            // Nothing here sets the phase to idle; the table verify is expected to do that when it
            // succeeds. A success that leaves another phase is therefore treated as an error.
            if (error == nullptr && rcvol_phase(states) != DUN_RCVOL_PHASE_IDLE) {
                error = es_create(DUN_ERROR_CORRUPT, "Successful cluster table verify should set RCVOL to idle.");
            }
            if (error != nullptr) {
                DUN_LOG(log, LOG_LEVEL_ERROR, "Unable to verify cluster table for RCVOL %s",
                        es_text(error, ES_LAYOUT_ONE_LINE));
            }
        }
    }
    // Read again, because the phase now shows how far the job got. After a complete run it is idle
    // and neither notice is logged.
    const uint32_t phase = rcvol_phase(states);
    if (phase == DUN_RCVOL_PHASE_REBUILDING) {
        DUN_LOG(log, LOG_LEVEL_NOTICE,
                "RCVOL has not completed rebuilding reference counts. It can be resumed using \"dunmere verify "
                "+Dblocklet_references_online +R\".");
    } else if (phase == DUN_RCVOL_PHASE_VERIFYING_TABLE) {
        DUN_LOG(log, LOG_LEVEL_NOTICE,
                "RCVOL has not completed verifying the cluster table. It can be resumed using \"dunmere verify "
                "+Dblocklet_references_online +R\" or by performing a cluster table verify.");
    }
    dun_progress_finish(job->progress, error);
    if (error != nullptr) es_destroy(error);
    // The operation ends before rcvol_free finishes the transaction; `job` must not be used after
    // that call.
    dun_transaction_end_operation(transaction);
    rcvol_free(job, log);
}
