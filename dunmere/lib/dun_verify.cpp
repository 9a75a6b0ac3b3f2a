// The verify of a local pool: the action names and predicates, the progress texts, the driver
// and the BLOB and cluster requests.
#include "dunmere/lib/dun_verify.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify_blobs.h"
#include "dunmere/lib/dun_verify_cluster.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"
#include "dunmere/lib/dun_verify_references.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Drives the checks of a local pool. A full request goes through dun_verify, which screens the
// mask, snapshots the statistics, and runs the chosen steps in a fixed order while changing the
// access mode between them; corruption found in BLOB data goes into the status word, whereas an
// error ends the run. A second path, begun after opening, repeats the checks due after an unclean
// shutdown, in the foreground or on the pool's background thread, and runs them again later if the
// disk was full. Two smaller requests verify a single BLOB or cluster. When two errors meet, one
// that is neither corruption nor a missing BLOB takes precedence, because it says that the verify
// itself failed.
bool verify_is_finding(const errstack_t *error) {
    const int32_t code = es_get_code(error);
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_CORRUPT;
}

struct VerifyActionName {
    uint32_t bit;
    const char *name;
};

// Looked up by exact equality, so each entry names one action and a combined mask matches none of
// them.
constexpr VerifyActionName kVerifyActionNames[] = {
    {DUN_VERIFY_CLUSTERS, "Clusters"},
    {DUN_VERIFY_BLOB_INDEX, "BLOB Index"},
    {DUN_VERIFY_BLOB_DATA, "BLOB Data"},
    {DUN_VERIFY_INDEX_BLOCKLET_REFERENCES, "Index Blocklet References"},
    {DUN_VERIFY_INDEX_CLUSTER_REFERENCES, "Index Cluster References"},
    {DUN_VERIFY_BLOCKLET_REFERENCES, "Blocklet References"},
    {DUN_VERIFY_CLUSTER_TABLE, "Cluster Table"},
    {DUN_VERIFY_CLUSTERS_FAST, "Clusters (fast)"},
    {DUN_VERIFY_INDEX_FAST, "Index (fast)"},
    {DUN_VERIFY_REPOPULATE_INDEX, "Repopulate Index"},
    {DUN_VERIFY_BLOB_DATA_FAST, "BLOB Data (fast)"},
    {DUN_VERIFY_STATISTICS, "Statistics"},
    {DUN_VERIFY_CLUSTER, "Cluster"},
    {DUN_VERIFY_CLUSTER_FAST, "Cluster (fast)"},
    {DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE, "Blocklet References Online"},
    {DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME, "Blocklet References Online (resume)"},
};

// The steps the progress texts list, in display order, with the rank each is compared by.
struct VerifyProgressStep {
    // Compared as a number with the current step: lower ranks count as completed, higher ones as
    // pending. For most entries it is also the action bit tested in the mask.
    uint32_t rank;
    const char *name;
};

constexpr VerifyProgressStep kVerifyProgressSteps[] = {
    {1, "Clusters"},
    {2, "BLOB Index"},
    {4, "BLOB Data"},
    {DUN_VERIFY_STEP_STATISTICS_FIX, "Statistics"},
    {8, "Index Blocklet References"},
    {16, "Index Cluster References"},
    {32, "Blocklet References"},
    {DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE, "Blocklet References Online"},
};

// The statistics step has no action bit of its own. It is listed when clusters and BLOB data are
// both asked for, the same condition under which verify_steps runs it, so the two tests must
// change together.
bool verify_progress_listed(uint32_t actions, uint32_t rank) {
    switch (rank) {
    case DUN_VERIFY_STEP_STATISTICS_FIX:
        return (actions & DUN_VERIFY_CLUSTERS) != 0 && (actions & DUN_VERIFY_BLOB_DATA) != 0;
    case DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE:
        // A resumed run is shown under the same entry as a fresh one.
        return (actions & (DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE | DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME)) != 0;
    default:
        return (actions & rank) != 0;
    }
}

void verify_progress_join(char *text, size_t size, const char *name) {
    // The text must already be terminated, since its length is where the next name goes. Adding
    // "BLOB Index" to "Clusters" gives "Clusters, BLOB Index"; a list that outgrows the buffer is
    // cut but stays terminated.
    const size_t used = strlen(text);
    snprintf(text + used, size - used, "%s%s", used == 0 ? "" : ", ", name);
}

constexpr uint32_t kVerifyBothRcvol =
    DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE | DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME;

std::atomic<dun_verify_step_fn> g_verify_step_hook{nullptr};

// The status word is read by observers on other threads while the run writes it.
void verify_set_status(dun_verify_status_t *status, dun_verify_status_t value) {
    // Relaxed order is enough: readers want the word itself and draw no conclusion from it about
    // other memory.
    __atomic_store_n(status, value, __ATOMIC_RELAXED);
}

// A null list and an empty one mean the same thing here: no limit, so the verify covers all
// clusters.
bool verify_list_given(const array_t *clusters) { return clusters != nullptr && array_get_length(clusters) > 0; }

errstack_t *verify_analysis_error() {
    errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #%s.", "E06C2124");
    es_push(error, "%s is unsupported on an analysis Dunmere.", "Verify");
    return error;
}

// ---------------------------------------------------------------------------------------
// One run of the driver

struct VerifyRun {
    dun_transaction_t *transaction;
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;
    log_t *log;
    trm_observe_t *observe;   // the session's registry, or NULL
    // Tells verify_observe_teardown whether there is anything to remove; it stays false for a
    // request refused by the screening.
    bool observed;            // the run's entries are in the registry
    uint32_t actions;
    uint8_t skip_compact;
    const array_t *clusters;
    // The caller's variable. The registry also holds its address while the run is observed.
    dun_verify_status_t *status;
    // What the passes count from the pool's contents, to be compared with the live statistics at
    // the fix.
    dun_statistics_t *computed;
    // A copy of the live statistics from the start of the run, which lets the fix tell the
    // starting figures from what has changed since.
    dun_statistics_t *before;
    // Whether the pool was written while the statistics were counted: the write operations
    // granted, and whether one ran, when the snapshot `before` was taken.
    uint64_t writes_before;
    bool writing_before;
};

void verify_publish(VerifyRun &run, uint32_t step) {
    dun_verify_progress_t texts;
    if (run.observe != nullptr) {
        // Progress texts are a convenience: failing to build them costs the display, not the
        // verify.
        if (errstack_t *error = dun_verify_progress_text(run.actions, step, &texts)) {
            es_destroy(error);
        } else {
            trm_observe_set(run.observe, DUN_VERIFY_OBSERVE_COMPLETED, texts.completed, 0);
            trm_observe_set(run.observe, DUN_VERIFY_OBSERVE_PENDING, texts.pending, 0);
            trm_observe_set(run.observe, DUN_VERIFY_OBSERVE_CURRENT, texts.current, 0);
        }
    }
    // Called with or without an observer, so a hook sees each published step.
    if (dun_verify_step_fn hook = g_verify_step_hook.load(std::memory_order_acquire)) hook(step);
}

// A step starts: its progress texts and the count of verify steps.
void verify_step_start(VerifyRun &run, uint32_t step) {
    verify_publish(run, step);
    dun_statistics_add(dun_dunmere_get_statistics(run.pool), run.log, DUN_STAT_OP_VERIFY_COUNT, 1);
}

void verify_announce_depth(VerifyRun &run, const char *depth) {
    DUN_LOG(run.log, LOG_LEVEL_NOTICE, "Verifying depth %s...", depth);
    if (run.observe != nullptr) trm_observe_set(run.observe, DUN_VERIFY_OBSERVE_DEPTH, depth, 0);
}

errstack_t *verify_begin(VerifyRun &run, uint32_t mode, uint32_t wait) {
    return dun_transaction_begin_operation(run.transaction, run.log, nullptr, mode, DUN_ACCESS_KIND_VERIFY, wait);
}

// The old lock is given back before the new one is asked for, so other operations can run in
// between; nothing read under the old lock may be relied on after this. When the new lock is
// refused the transaction is left outside any operation.
errstack_t *verify_switch(VerifyRun &run, uint32_t mode, uint32_t wait) {
    if (dun_transaction_in_operation(run.transaction)) dun_transaction_end_operation(run.transaction);
    return verify_begin(run, mode, wait);
}

void verify_observe_teardown(VerifyRun &run) {
    // dun_verify calls this on success and failure alike. Errors are dropped because the run's
    // result is already decided.
    if (!run.observed) return;
    for (const char *name : {DUN_VERIFY_OBSERVE_DEPTH, DUN_VERIFY_OBSERVE_COMPLETED, DUN_VERIFY_OBSERVE_PENDING,
                             DUN_VERIFY_OBSERVE_CURRENT}) {
        if (errstack_t *error = trm_observe_remove(run.observe, name, 0)) es_destroy(error);
    }
    // The registry reads the status through the caller's pointer, so this entry has to be gone
    // before dun_verify returns.
    if (errstack_t *error = trm_observe_deregister(run.observe, run.status, DUN_VERIFY_OBSERVE_STATUS, true, 0)) {
        es_destroy(error);
    }
    trm_observe_remove_observer(run.observe, run.status);
}

errstack_t *verify_step_clusters(VerifyRun &run) {
    if (errstack_t *error = dun_verify_check_pool_type(run.pool)) return error;
    dun_cluster_iterator_t *iterator = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create_flagged(run.view, &iterator)) return error;
    // The complete check takes precedence: a mask with both the clusters and the cluster table
    // bits runs as full, not table only. With just the fast bit both flags are false, and the step
    // is still reported as clusters.
    const bool full = (run.actions & DUN_VERIFY_CLUSTERS) != 0;
    const bool table_only = (run.actions & DUN_VERIFY_CLUSTER_TABLE) != 0 && !full;
    verify_step_start(run, table_only ? DUN_VERIFY_CLUSTER_TABLE : DUN_VERIFY_CLUSTERS);
    errstack_t *error = dun_verify_cluster_tree(run.pool, run.log, run.view, iterator, run.computed, false,
                                                table_only, full, run.observe);
    dun_cluster_iterator_destroy(iterator);
    // Left out after an error, when the pass did not cover all it was asked to.
    if (error == nullptr) dun_verify_cluster_states_update(run.pool);
    return error;
}

errstack_t *verify_step_blob_data(VerifyRun &run) {
    const bool fast = (run.actions & DUN_VERIFY_BLOB_DATA_FAST) != 0;
    // The fast variant is published under the same step, since the progress table has one entry
    // for BLOB data.
    verify_step_start(run, DUN_VERIFY_BLOB_DATA);
    dun_blob_iterator_t *tags =
        dun_blob_tree_iterate_unique(dun_dunmere_get_blob_tree(run.pool), nullptr, DUN_BLOB_LOCK_UNLOCKED);
    uint32_t found = DUN_VERIFY_STATUS_OK;
    errstack_t *error =
        dun_verify_blob_lists(run.pool, run.log, run.view, tags, run.computed, run.observe, &found, fast);
    dun_blob_iterator_destroy(tags);
    // Corruption marks the status and leaves the error null, so the later steps still run. This
    // step does not set the status back to OK.
    if (found == DUN_VERIFY_STATUS_CORRUPT) verify_set_status(run.status, DUN_VERIFY_STATUS_CORRUPT);
    return error;
}

errstack_t *verify_step_rcvol(VerifyRun &run) {
    const bool resume = (run.actions & DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME) != 0;
    const auto phase =
        static_cast<uint32_t>(dun_states_get(dun_dunmere_get_states(run.pool), DUN_STATES_RCVOL_PHASE));
    // Past its preparation the online verify can only be resumed.
    const bool busy = phase == DUN_RCVOL_PHASE_REBUILDING || phase == DUN_RCVOL_PHASE_VERIFYING_TABLE;
    if (!resume && busy) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "RCVOL is rebuilding or verifying and must be resumed using the \"+R\" argument.");
    }
    if (resume && !busy) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or "
                            "verifying.");
    }
    // A resumed run cannot have a list, as the screening refuses that combination.
    if (!resume && verify_list_given(run.clusters)) {
        if (errstack_t *error = dun_verify_check_limited_references(run.pool)) return error;
    }
    verify_step_start(run, DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE);
    // The online verify is given the transaction outside any operation, so the lock held by this
    // run is released first.
    dun_transaction_end_operation(run.transaction);
    errstack_t *error = dun_rcvol_run(run.transaction, run.log, dun_dunmere_get_statistics(run.pool),
                                      verify_list_given(run.clusters) ? run.clusters : nullptr, resume, nullptr);
    // The steps that follow expect an operation to be running, so shared read is taken again even
    // when the online verify failed. Its own error then outranks one from this lock.
    errstack_t *again = verify_begin(run, DUN_ACCESS_SHARED_READ, DUN_ACCESS_BLOCK);
    if (error == nullptr) return again;
    if (again != nullptr) es_destroy(again);
    return error;
}

// The passes counted beside clients; a store or delete that ran meanwhile may be counted by a
// pass and by what changed since the snapshot, or by neither, so their figures correct the
// live statistics only when nothing wrote to the pool while they ran. The live statistics are
// kept through every operation and recounted after an unclean shutdown.
errstack_t *verify_step_fix_statistics(VerifyRun &run) {
    verify_publish(run, DUN_VERIFY_STEP_STATISTICS_FIX);
    uint64_t writes = 0;
    bool writing = false;
    dun_access_get_writes(dun_dunmere_get_access(run.pool), &writes, &writing);
    // With 12 writes granted at the snapshot, none running then or now and 12 granted still, the
    // pool was quiet. A count of 13, or a write in progress at either moment, leaves the live
    // figures alone.
    const bool quiet = !run.writing_before && !writing && writes == run.writes_before;
    // The live statistics are corrected with other operations shut out; shared read comes back
    // before the view is flushed.
    if (errstack_t *error = verify_switch(run, DUN_ACCESS_EXCLUSIVE_READ_WRITE, DUN_ACCESS_BLOCK)) return error;
    if (quiet) {
        dun_verify_fix_statistics(run.log, run.before, dun_dunmere_get_statistics(run.pool), run.computed);
        // The figures now come from a count of the pool, so a recount still owed is settled.
        dun_statistics_set_recount_pending(dun_dunmere_get_statistics(run.pool), false);
    } else {
        DUN_LOG(run.log, LOG_LEVEL_NOTICE, "The statistics were not corrected: the pool was written while they "
                                           "were counted.");
    }
    if (errstack_t *error = verify_switch(run, DUN_ACCESS_SHARED_READ, DUN_ACCESS_BLOCK)) return error;
    if (errstack_t *error = dun_cluster_view_flush(run.view, run.log)) return error;
    // Only statistics set from the pool complete the check after an unclean shutdown: left as
    // they were, they stay for the next open to recount.
    if (!quiet) return nullptr;
    return dun_integrity_complete(dun_dunmere_get_integrity(run.pool), run.log);
}

// Step 10: the blocklet index, then the cluster header links unless the index is not expected
// to be complete.
errstack_t *verify_step_index_references(VerifyRun &run) {
    verify_step_start(run, DUN_VERIFY_INDEX_BLOCKLET_REFERENCES);
    if (errstack_t *error = dun_verify_index(run.pool, run.log, run.view, run.observe)) return error;
    // Two facts decide whether the cluster header links are checked. Sifted and limited skips
    // them; limited but not sifted, or sifted but unlimited, checks them and logs why; neither
    // checks them without a notice.
    const bool sifted = dun_states_get(dun_dunmere_get_states(run.pool), DUN_STATES_HAS_SIFTED_INDEX) != 0;
    const bool limited = dun_dunmere_get_setting(run.pool, DUN_SETTING_IndexMaxSize) != 0;
    if (sifted && limited) {
        DUN_LOG(run.log, LOG_LEVEL_NOTICE,
                "Cluster header links check skipped since index is not expected to be complete.");
        return nullptr;
    }
    if (!sifted && limited) {
        DUN_LOG(run.log, LOG_LEVEL_NOTICE,
                "The cluster links check will be performed since the index has not been\nsifted, despite the "
                "IndexMaxSize setting not being Unlimited.");
    } else if (sifted) {
        DUN_LOG(run.log, LOG_LEVEL_NOTICE,
                "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be "
                "performed to build the index to completeness.\nExpect missing blocklet warnings.");
    }
    return dun_verify_cluster_header_links(run.pool, run.log, run.view, run.observe);
}

// Runs the steps in a fixed order, whatever the bits' values, and stops at the first error. It
// begins inside the shared read operation opened by dun_verify and may return in another mode or,
// after a failed switch, in none; the caller handles both.
errstack_t *verify_steps(VerifyRun &run) {
    const uint32_t a = run.actions;
    errstack_t *error = nullptr;
    if ((a & DUN_VERIFY_INDEX_FAST) != 0) {
        verify_step_start(run, DUN_VERIFY_INDEX_FAST);
        if ((error = dun_verify_index(run.pool, run.log, run.view, run.observe)) != nullptr) return error;
    }
    if ((a & (DUN_VERIFY_CLUSTERS | DUN_VERIFY_CLUSTER_TABLE | DUN_VERIFY_CLUSTERS_FAST)) != 0) {
        if ((error = verify_step_clusters(run)) != nullptr) return error;
    }
    if ((a & DUN_VERIFY_BLOB_INDEX) != 0) {
        verify_step_start(run, DUN_VERIFY_BLOB_INDEX);
        if ((error = dun_verify_blob_sub_trees(run.pool, run.log, false)) != nullptr) return error;
    }
    if ((a & (DUN_VERIFY_BLOB_DATA | DUN_VERIFY_BLOB_DATA_FAST)) != 0) {
        if ((error = verify_step_blob_data(run)) != nullptr) return error;
    }
    if ((a & kVerifyBothRcvol) != 0) {
        if ((error = verify_step_rcvol(run)) != nullptr) return error;
    }
    // Needs the counts of both passes, so it has to come after them. With just one of the two the
    // computed figures would be incomplete.
    if ((a & DUN_VERIFY_CLUSTERS) != 0 && (a & DUN_VERIFY_BLOB_DATA) != 0) {
        if ((error = verify_step_fix_statistics(run)) != nullptr) return error;
    }
    if ((a & DUN_VERIFY_STATISTICS) != 0) {
        verify_publish(run, DUN_VERIFY_STATISTICS);
        // Taken with DUN_ACCESS_TRY, unlike the correction above, which uses DUN_ACCESS_BLOCK; a
        // lock that is not granted ends the run with that error.
        if ((error = verify_switch(run, DUN_ACCESS_EXCLUSIVE_READ_WRITE, DUN_ACCESS_TRY)) != nullptr) return error;
        if ((error = dun_verify_statistics(run.pool, run.log, run.view, run.observe)) != nullptr) return error;
    }
    // Brings the later steps back to one known mode, whichever steps ran before. The lock is
    // released and taken again even if it was shared read already.
    if ((error = verify_switch(run, DUN_ACCESS_SHARED_READ, DUN_ACCESS_TRY)) != nullptr) return error;
    if (a == DUN_VERIFY_DEPTH_INDEX || a == DUN_VERIFY_DEPTH_FULL) verify_announce_depth(run, "Index");
    if ((a & DUN_VERIFY_INDEX_BLOCKLET_REFERENCES) != 0) {
        if ((error = verify_step_index_references(run)) != nullptr) return error;
    }
    // The steps that change the index or the reference counts run only for these exact masks.
    if (a != DUN_VERIFY_DEPTH_FULL && a != DUN_VERIFY_INDEX_CLUSTER_REFERENCES && a != DUN_VERIFY_BLOCKLET_REFERENCES &&
        a != DUN_VERIFY_REPOPULATE_INDEX) {
        // Returns inside the shared read operation, which dun_verify ends. A mask that merely
        // contains one of these bits beside others also stops here, without running that step.
        return nullptr;
    }
    // What follows writes to the index or the reference counts, so shared read is no longer
    // sufficient.
    if ((error = verify_switch(run, DUN_ACCESS_EXCLUSIVE_WRITE, DUN_ACCESS_TRY)) != nullptr) return error;
    if (a == DUN_VERIFY_DEPTH_FULL) verify_announce_depth(run, "Full");
    if ((a & DUN_VERIFY_INDEX_CLUSTER_REFERENCES) != 0) {
        verify_step_start(run, DUN_VERIFY_INDEX_CLUSTER_REFERENCES);
        if ((error = dun_verify_index_links(run.pool, run.log, run.view, run.observe)) != nullptr) return error;
    }
    if ((a & DUN_VERIFY_REPOPULATE_INDEX) != 0) {
        verify_step_start(run, DUN_VERIFY_REPOPULATE_INDEX);
        if ((error = dun_verify_repopulate_index(run.pool, run.log, run.view, run.observe)) != nullptr) return error;
    }
    if ((a & DUN_VERIFY_BLOCKLET_REFERENCES) != 0) {
        // Published apart from the count below, so that a cluster list refused in between is not
        // counted as a verify step.
        verify_publish(run, DUN_VERIFY_BLOCKLET_REFERENCES);
        if (verify_list_given(run.clusters)) {
            if ((error = dun_verify_check_limited_references(run.pool)) != nullptr) return error;
        }
        dun_statistics_add(dun_dunmere_get_statistics(run.pool), run.log, DUN_STAT_OP_VERIFY_COUNT, 1);
        // A null list stands for all clusters.
        error = dun_verify_references_limited(run.pool, run.log, run.view, run.skip_compact != 0, run.observe,
                                              verify_list_given(run.clusters) ? run.clusters : nullptr, nullptr);
    }
    return error;
}

// Runs one maintenance verify in a transaction of its own, inside a verify operation.
template <typename Check>
errstack_t *verify_in_transaction(dun_dunmere_t *pool, log_t *log, Check check) {
    dun_transaction_t *transaction = nullptr;
    if (errstack_t *error = dun_transaction_create(pool, log, &transaction)) return error;
    errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                        DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK);
    if (error == nullptr) {
        // The check borrows the transaction's view, which ceases to exist with the finish below,
        // so the callable must not keep it.
        error = check(dun_transaction_get_cluster_view(transaction));
        dun_transaction_end_operation(transaction);
    }
    // Finish runs even when the operation was refused or the check failed, since it frees the
    // transaction. Its error is returned if nothing failed earlier.
    return es_keep_first(error, dun_transaction_finish(transaction, log));
}

// The recount after the recovery checks, once no store runs (it waits for those running), and
// then the completion of the integrity check. The verify operation stays held throughout, so
// no other verify (the appliance's index relink) comes between.
errstack_t *verify_recount_and_complete(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view) {
    dun_access_t *access = dun_dunmere_get_access(pool);
    dun_access_lock_t *writes = nullptr;
    // Asked of the access object directly: the transaction already holds its verify lock and
    // accepts one operation at a time. This second lock keeps the counted figures from moving
    // during the recount.
    errstack_t *error =
        dun_access_acquire(access, DUN_ACCESS_EXCLUSIVE_WRITE, DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK, &writes);
    if (error != nullptr) return error;
    error = dun_verify_recount(pool, log, view, nullptr);
    dun_access_release(access, writes);
    // Without a finished recount the integrity check is not completed, so it remains due.
    if (error != nullptr) return error;
    return dun_integrity_complete(dun_dunmere_get_integrity(pool), log);
}

// A recovery that could not write for want of space does not keep the pool shut: it serves
// reads and deletes while the integrity check stays on (each cluster the check names is verified
// as it is loaded, and the unclean state stays for the next open), and the check runs again once
// the pool has more room than now (dun_verify_recovery_when_room). True when `error` was that;
// it is destroyed then.
bool verify_recovery_waits(dun_dunmere_t *pool, log_t *log, errstack_t *error) {
    // Other errors are left untouched and still belong to the caller.
    if (!dun_error_is_no_space(error)) return false;
    const char *root = rope_get_data(pool->root_directory);
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "The Dunmere at \"%s\" serves reads and deletes for now: its check after an unclean shutdown could "
            "not write for want of space (%s). The clusters it names are verified as they are loaded, and it runs "
            "again when room is made.",
            root, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    // A transaction's end sees the flag below and calls back through the hook.
    dun_verify_register_hooks();
    trm_mutex_lock(pool->background_mutex);
    // The room at the moment of failure is the mark to beat: dun_verify_recovery_when_room starts
    // another run when it measures more than this.
    pool->recovery_room = dun_disk_reserve_room(root);
    // The later run logs here too, so the log has to outlive the wait.
    pool->recovery_log = log;
    // Set after the room and the log, so that a thread seeing the flag also finds both filled in.
    pool->recovery_waits_for_room.store(true, std::memory_order_release);
    trm_mutex_unlock(pool->background_mutex);
    return true;
}

errstack_t *verify_recovery_run(dun_dunmere_t *pool, log_t *log) {
    dun_verify_status_t status = DUN_VERIFY_STATUS_OK;
    errstack_t *error = verify_in_transaction(pool, log, [&](dun_cluster_view_t *view) {
        // Recovery and recount share one transaction and one verify operation, and the recount
        // runs if the recovery succeeded. The status is needed by the call but not read
        // afterwards; the error alone decides.
        errstack_t *checked =
            dun_verify_recovery(pool, log, view, dun_dunmere_get_master_journal(pool), nullptr, &status);
        return checked != nullptr ? checked : verify_recount_and_complete(pool, log, view);
    });
    // Done after the transaction has finished without an error, so that the completed check is
    // saved in the states right away instead of waiting for a later flush.
    if (error == nullptr) error = dun_flush(pool, DUN_FLUSH_STATES, false, log, false);
    if (error == nullptr) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "The check after an unclean shutdown of the Dunmere at \"%s\" is complete.",
                rope_get_data(pool->root_directory));
    }
    // A null result therefore means either that the check is complete or that it waits for room;
    // callers that need to know must look at the pool's flag.
    if (error != nullptr && verify_recovery_waits(pool, log, error)) return nullptr;
    if (error != nullptr) es_push(error, "Error verifying the Dunmere after an unclean shutdown.");
    return error;
}

// Before the pool serves anyone.
errstack_t *verify_release_uncommitted_run(dun_dunmere_t *pool, log_t *log) {
    // Most of the cost is avoided when nothing is uncommitted: no transaction is created and no
    // lock taken.
    if (!dun_verify_has_uncommitted(pool, log)) return nullptr;
    dun_transaction_t *transaction = nullptr;
    if (errstack_t *error = dun_transaction_create(pool, log, &transaction)) return error;
    // Releasing changes the pool, hence the writing mode, which also makes the transaction flush
    // as a writer when it finishes.
    errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_EXCLUSIVE_WRITE,
                                                        DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK);
    if (error == nullptr) {
        error = dun_verify_release_uncommitted(transaction, log);
        dun_transaction_end_operation(transaction);
    }
    return es_keep_first(error, dun_transaction_finish(transaction, log));
}

// The background thread's argument. It is allocated on the heap because the starter returns before
// the thread is done, and the thread deletes it.
struct VerifyBackground {
    dun_dunmere_t *pool;
    log_t *log;
};

// Starts the recovery on the pool's background thread, which must be free (background mutex
// held); false when no thread could be made.
bool verify_start_background(dun_dunmere_t *pool, log_t *log);

void verify_background_main(void *argument) {
    auto *job = static_cast<VerifyBackground *>(argument);
    if (errstack_t *error = verify_recovery_run(job->pool, job->log)) {
        // The log may be null; the error is destroyed either way, as no caller is left to take it.
        if (job->log != nullptr) {
            log_printf_errstack(job->log, LOG_LEVEL_ERROR, error, __FILE__, __func__, __LINE__,
                                "Background recovery verify failed.");
        }
        es_destroy(error);
    }
    // Set once the recovery is over and its error is dealt with, since others take it as leave to
    // join this thread. The job is still needed here to reach the pool.
    job->pool->background_finished.store(true, std::memory_order_release);
    delete job;
}

bool verify_start_background(dun_dunmere_t *pool, log_t *log) {
    // Both flags are set before the thread exists. A thread that ended at once would otherwise
    // have its finished mark wiped out by this line.
    pool->background_finished.store(false, std::memory_order_release);
    pool->background_started.store(true, std::memory_order_release);
    auto *job = new VerifyBackground{pool, log};
    pool->background_thread = trm_thread_create(verify_background_main, job, "recovery_verify");
    if (pool->background_thread != nullptr) return true;
    // No thread took the job over, so it is still owned here; the started flag is taken back and
    // the thread pointer stays null.
    delete job;
    pool->background_started.store(false, std::memory_order_release);
    return false;
}

}  // namespace

// The preconditions of a request, refused before anything is touched.
errstack_t *dun_verify_screen(uint32_t actions, const array_t *clusters) {
    if ((actions & kVerifyBothRcvol) == kVerifyBothRcvol) {
        return es_create(DUN_ERROR_BAD_VALUE, "RCVOL resume and normal actions should not both be set.");
    }
    // A resumed run continues one already begun, so it cannot be given a new selection. An empty
    // list passes, as it counts as none.
    if ((actions & DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME) != 0 && verify_list_given(clusters)) {
        return es_create(DUN_ERROR_BAD_VALUE, "Cluster list not allowed when resuming RCVOL.");
    }
    return nullptr;
}

// Takes both errors and returns at most one. With corruption first and a failed write second, the
// write error is returned and the corruption destroyed; in the other cases with two errors the
// first is kept.
errstack_t *dun_verify_combine_errors(errstack_t *first, errstack_t *second) {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    if (verify_is_finding(first) && !verify_is_finding(second)) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}

const char *dun_verify_action_name(uint32_t action) {
    for (const VerifyActionName &entry : kVerifyActionNames) {
        if (entry.bit == action) return entry.name;
    }
    // Reached for zero, an unknown bit or several bits at once.
    return nullptr;
}

// True when no bit lies outside the known set; an empty mask passes as well.
bool dun_verify_actions_valid(uint32_t actions) { return (actions & ~uint32_t{DUN_VERIFY_ACTIONS_ALL}) == 0; }

bool dun_verify_action_is_cluster(uint32_t action) {
    return action == DUN_VERIFY_CLUSTER || action == DUN_VERIFY_CLUSTER_FAST;
}

// Names a depth when the mask equals it exactly. dun_verify uses the null result to tell a
// hand-picked set of actions, for which it does not announce the data depth.
const char *dun_verify_depth_name(uint32_t actions) {
    switch (actions) {
    case DUN_VERIFY_DEPTH_DATA: return "Data";
    case DUN_VERIFY_DEPTH_INDEX: return "Index";
    case DUN_VERIFY_DEPTH_FULL: return "Full";
    default: return nullptr;
    }
}

errstack_t *dun_verify_status_text(void *context, char *buffer) {
    static const char *const texts[] = {"OK", "Corrupt", "Error"};
    // Runs on an observer's thread while the verify may be writing, so the word is loaded once and
    // that copy is both tested and used as the index.
    const dun_verify_status_t status =
        __atomic_load_n(static_cast<const dun_verify_status_t *>(context), __ATOMIC_RELAXED);
    if (status <= DUN_VERIFY_STATUS_ERROR) {
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%s", texts[status]);
        return nullptr;
    }
    // The buffer gets a text on the error path too, so a caller that prints it regardless does not
    // show stale bytes.
    snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%s", "Unavailable");
    return es_create(DUN_ERROR_UNCODED, "Unknown Verify Status.");
}

// Sorts the listed steps into completed, current and pending by rank. With actions 1, 2 and 32 and
// step 2, rank 1 is lower, so completed is "Clusters"; current is "BLOB Index" and pending is
// "Blocklet References". The result is cleared first, so the lists start as empty strings, which
// verify_progress_join relies on.
errstack_t *dun_verify_progress_text(uint32_t actions, uint32_t step, dun_verify_progress_t *out) {
    *out = dun_verify_progress_t{};
    if ((actions & kVerifyBothRcvol) == kVerifyBothRcvol) {
        return es_create(DUN_ERROR_BAD_VALUE, "RCVOL resume and normal actions should not both be set.");
    }
    // The table holds just the ordinary online entry, so the resumed step is mapped to it before
    // ranks are compared.
    if (step == DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME) step = DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE;
    if (step == DUN_VERIFY_STEP_INITIALISING) snprintf(out->current, sizeof out->current, "%s", "Initialising");
    for (const VerifyProgressStep &entry : kVerifyProgressSteps) {
        if (!verify_progress_listed(actions, entry.rank)) continue;
        // While initialising nothing has run, so each listed step is pending whatever its rank.
        if (step == DUN_VERIFY_STEP_INITIALISING || entry.rank > step) {
            verify_progress_join(out->pending, sizeof out->pending, entry.name);
        } else if (entry.rank < step) {
            verify_progress_join(out->completed, sizeof out->completed, entry.name);
        } else {
            verify_progress_join(out->current, sizeof out->current, entry.name);
        }
    }
    return nullptr;
}

errstack_t *dun_verify_check_pool_type(const dun_dunmere_t *pool) {
    return dun_dunmere_get_setting(pool, DUN_SETTING_PoolType_) == 1 ? verify_analysis_error() : nullptr;
}

errstack_t *dun_verify_check_limited_references(dun_dunmere_t *pool) {
    dun_states_t *states = dun_dunmere_get_states(pool);
    // A list covers part of the pool, whereas this state and the suspect counts below concern the
    // pool as a whole; each can be settled only by a run over all clusters.
    if (dun_states_get(states, DUN_STATES_COMPACT_DISABLED) == 1) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "RCV or RCVOL cannot be limited to specific clusters because the compact disabled state "
                            "is active. It must be performed on all clusters.");
    }
    if (dun_states_get(states, DUN_STATES_REFERENCE_COUNTS_SUSPECT) == 1 ||
        dun_states_get(states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "RCV or RCVOL cannot be limited to specific clusters because blocklet reference counts "
                            "are in doubt. It must be performed on all clusters.");
    }
    return nullptr;
}

uint32_t dun_verify_blocklets_thread_count(const dun_settings_t *settings) {
    const int64_t value = dun_settings_get_integer(settings, DUN_SETTING_VerifyBlockletsThreadCount);
    // Clamped while still signed, so a negative setting becomes 1 rather than a huge unsigned
    // number; 0 also gives 1 and 5000 gives 1000.
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 1, 1000));
}

errstack_t *dun_verify_blob_sub_trees(dun_dunmere_t *pool, log_t *log, bool heap_only) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    const uint32_t count = dun_blob_tree_get_sub_tree_count(tree);
    for (uint32_t id = 0; id < count; ++id) {
        dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, id);
        // An id below the count may have no sub-tree; it is passed over, not reported.
        if (sub_tree == nullptr) continue;
        if (errstack_t *error = dun_blob_bplus_tree_verify(sub_tree, heap_only, log)) return error;
    }
    return nullptr;
}

errstack_t *dun_verify_after_open(dun_dunmere_t *pool, bool foreground, log_t *log) {
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const bool wanted = dun_settings_get_integer(settings, DUN_SETTING_StoreCompactClusters) == 1;
    // The state tells how the pool was last kept and the setting how it should be. A difference
    // has the reuse table verified before any recovery starts.
    if (dun_states_get_store_compact_clusters(dun_dunmere_get_states(pool), settings) != wanted) {
        errstack_t *error = verify_in_transaction(pool, log, [&](dun_cluster_view_t *view) {
            return dun_verify_cluster_reuse_table(pool, log, view, nullptr);
        });
        if (error != nullptr) return error;
    }
    // With no check due, what is left is to release uncommitted work, and that finishes before the
    // open returns.
    if (!dun_integrity_is_checking(dun_dunmere_get_integrity(pool))) return verify_release_uncommitted_run(pool, log);
    if (foreground) return verify_recovery_run(pool, log);
    // The thread pointer and its flags are guarded by this mutex, and verify_start_background must
    // be called with it held.
    trm_mutex_lock(pool->background_mutex);
    TRM_ASSERT(pool->background_thread == nullptr, "The pool's background thread is taken.");
    const bool started = verify_start_background(pool, log);
    // Released before the fallback below: a recovery run here that lacks room takes the same mutex
    // in verify_recovery_waits and would otherwise wait for itself.
    trm_mutex_unlock(pool->background_mutex);
    // Without a thread of its own the check runs now: it must not be skipped.
    return started ? nullptr : verify_recovery_run(pool, log);
}

void dun_verify_register_hooks(void) { dun_hook_recovery_when_room.set(&dun_verify_recovery_when_room); }

void dun_verify_recovery_when_room(dun_dunmere_t *pool) {
    // A cheap look without the mutex, since this is called as transactions finish. The flag is
    // read again under the mutex, where another caller may already have started the run.
    if (!pool->recovery_waits_for_room.load(std::memory_order_acquire)) return;
    trm_mutex_lock(pool->background_mutex);
    const bool running =
        pool->background_thread != nullptr && !pool->background_finished.load(std::memory_order_acquire);
    // More room than at the failure is required. If 300 units were free then, 300 now starts
    // nothing and 301 does, which keeps a full disk from causing one futile run after another. A
    // pool being closed or a run in progress also rules it out.
    if (pool->recovery_waits_for_room.load(std::memory_order_relaxed) && !pool->background_closed && !running &&
        dun_disk_reserve_room(rope_get_data(pool->root_directory)) > pool->recovery_room) {
        // Cleared before the thread starts, because the new run may itself lack room and set the
        // flag again.
        pool->recovery_waits_for_room.store(false, std::memory_order_release);
        DUN_LOG(pool->recovery_log, LOG_LEVEL_NOTICE,
                "Room was made: the check after an unclean shutdown of the Dunmere at \"%s\" runs again.",
                rope_get_data(pool->root_directory));
        // A thread that ended is joined first; without a new one the check waits for the next
        // room made.
        if (pool->background_thread != nullptr) trm_thread_join(pool->background_thread);
        pool->background_thread = nullptr;
        if (!verify_start_background(pool, pool->recovery_log)) {
            // The recorded room is unchanged, so a later call can try again under the same
            // condition.
            pool->recovery_waits_for_room.store(true, std::memory_order_release);
        }
    }
    trm_mutex_unlock(pool->background_mutex);
}

void dun_verify_set_step_hook(dun_verify_step_fn hook) { g_verify_step_hook.store(hook, std::memory_order_release); }

// The transaction must not be in an operation when this is called: the run opens its own and ends
// it before returning. On return the status is OK, corrupt with no error when a pass found damage
// in the BLOB data, or error together with a returned errstack.
errstack_t *dun_verify(dun_transaction_t *transaction, log_t *log, uint32_t actions, uint8_t skip_compact,
                       const array_t *clusters, dun_verify_status_t *status) {
    TRM_ASSERT(dun_verify_actions_valid(actions), "Unknown verify actions.");
    verify_set_status(status, DUN_VERIFY_STATUS_OK);
    // Zeroed, so that a request refused early reaches the teardown with observed false.
    VerifyRun run{};
    run.transaction = transaction;
    run.pool = dun_transaction_get_dunmere(transaction);
    run.view = dun_transaction_get_cluster_view(transaction);
    run.log = log;
    run.observe = dun_transaction_get_observe(transaction);
    run.actions = actions;
    run.skip_compact = skip_compact;
    run.clusters = clusters;
    run.status = status;

    errstack_t *error = dun_verify_screen(actions, clusters);
    if (error == nullptr && run.observe != nullptr) {
        // Set ahead of the registry calls, so that if one of them fails the teardown removes what
        // was already added.
        run.observed = true;
        trm_observe_add_observer(run.observe, status);
        trm_observe_set(run.observe, DUN_VERIFY_OBSERVE_DEPTH, "Unavailable", 0);
        verify_publish(run, DUN_VERIFY_STEP_INITIALISING);
        error = trm_observe(run.observe, dun_verify_status_text, status, DUN_VERIFY_OBSERVE_STATUS, 0);
    }
    if (error == nullptr) {
        error = verify_begin(run, DUN_ACCESS_SHARED_READ, DUN_ACCESS_TRY);
        if (error == nullptr) {
            verify_publish(run, DUN_VERIFY_STEP_INITIALISING);
            // Empty totals that the passes fill; the disk figure is the first, taken before any
            // step runs.
            run.computed = dun_statistics_create();
            // Read before the snapshot: a write that begins after it is seen at the fix.
            dun_access_get_writes(dun_dunmere_get_access(run.pool), &run.writes_before, &run.writing_before);
            run.before = dun_statistics_clone(dun_dunmere_get_statistics(run.pool));
            error = dun_verify_disk_statistic(run.pool, log, run.view, run.computed);
            if (error == nullptr) {
                if (dun_verify_depth_name(actions) != nullptr) verify_announce_depth(run, "Data");
                error = verify_steps(run);
            }
            // The view is flushed even after a failed step. Should a step report corruption and
            // this flush fail for another reason, the flush error is the one returned.
            error = dun_verify_combine_errors(error, dun_cluster_view_flush(run.view, log));
            // Tested first because a failed switch between modes leaves no operation to end, and
            // ending one that is not running is an assertion.
            if (dun_transaction_in_operation(transaction)) dun_transaction_end_operation(transaction);
            dun_statistics_destroy(run.computed);
            dun_statistics_destroy(run.before);
        }
        // The mark of an unclean shutdown goes only with the check after it (the recovery's, or
        // this run's full one): a verify of less that ran while the check was due (the recovery
        // failed or was cut short) must leave it, or the next open would trust statistics older
        // than the pool and never recount them.
        if (error == nullptr && !dun_integrity_is_checking(dun_dunmere_get_integrity(run.pool))) {
            dun_states_set(dun_dunmere_get_states(run.pool), DUN_STATES_UNCLEAN_SHUTDOWN, 0);
        }
        if (error == nullptr) {
            dun_cluster_table_t *table =
                dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(run.pool), log);
            // Happens after an error-free run, whatever its mask, provided the cache has a cluster
            // table.
            if (table != nullptr) dun_cluster_table_clear_verify_needed(table);
            DUN_LOG(log, LOG_LEVEL_NOTICE, "Verify complete.");
        }
    }
    verify_observe_teardown(run);
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Verify failed.");
        es_push(error, "Error verifying the repository.");
        // Replaces a corrupt status set earlier in the run, since a run that failed gives no
        // complete verdict.
        verify_set_status(status, DUN_VERIFY_STATUS_ERROR);
    }
    return error;
}

errstack_t *dun_verify_blob_request(dun_transaction_t *transaction, log_t *log, const void *tag, uint8_t *valid) {
    *valid = 0;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    if (errstack_t *error = dun_verify_check_pool_type(pool)) return error;
    errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                        DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    // Built before the error is looked at, because the message at the end names the BLOB even when
    // the operation was refused.
    dun_bytes_to_ascii(tag, dun_dunmere_get_tag_width(pool), text);
    if (error == nullptr) {
        dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_VERIFY_BLOB_COUNT, 1);
        if (dun_dunmere_is_verbose(pool) != 0) DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verifying BLOB %s.", text);
        error = dun_verify_blob_tag(pool, log, dun_transaction_get_cluster_view(transaction), tag, nullptr, false,
                                    true);
        dun_transaction_end_operation(transaction);
    }
    // Three outcomes: no error gives valid 1, corruption gives valid 0 and no error, and anything
    // else, a missing BLOB included, gives valid 0 with the error returned.
    if (error == nullptr) {
        *valid = 1;
        return nullptr;
    }
    if (es_get_code(error) == DUN_ERROR_CORRUPT) {
        es_destroy(error);
        return nullptr;
    }
    es_push(error, "Error verifying BLOB %s.", text);
    return error;
}

errstack_t *dun_verify_cluster_request(dun_transaction_t *transaction, log_t *log, uint32_t action, uint32_t cluster,
                                       uint8_t wait, dun_verify_status_t *status) {
    TRM_ASSERT(dun_verify_action_is_cluster(action), "Invalid or unsupported actions %u.", action);
    *status = DUN_VERIFY_STATUS_OK;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    errstack_t *error = dun_verify_check_pool_type(pool);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
    // A cluster number equal to the limit is accepted. The view is asked for the limit even if the
    // pool type was refused, but the first error is kept.
    if (error == nullptr && cluster > limit) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Internal reference #%s.", "771A44CA");
        es_push(error, "The cluster is not in the dunmere.");
    }
    if (error == nullptr) {
        dun_work_queue_t *queue = dun_dunmere_get_work_queue(pool);
        const std::string description = "Verify Cluster " + std::to_string(cluster);
        // A waiting request runs on the caller's transaction and reports through the address of
        // the local error; the other kind gets the pool and no place to report, since this call
        // will have returned by then.
        dun_verify_cluster_t *item =
            wait != 0 ? dun_verify_cluster_create_on_transaction(cluster, action, transaction, log, &error)
                      : dun_verify_cluster_create_on_pool(cluster, action, pool, nullptr);
        const uint64_t job = dun_work_queue_add(queue, DUN_WORK_TYPE_VC, description.c_str(), DUN_WORK_PRIORITY_HIGH,
                                                item, 0, log);
        // Job number 0 means that the queue did not accept the item.
        if (job == 0) {
            // A queue that stopped took nothing: the item is still ours.
            dun_verify_cluster_destroy(item, log);
            if (error == nullptr) error = es_create(DUN_ERROR_TERMINATING, "The work queue is stopping.");
        } else if (wait != 0) {
            // The item writes to a local variable of this function, so returning before the job is
            // done would leave it a dangling address.
            dun_work_queue_wait(queue, job);
        } else {
            *status = DUN_VERIFY_STATUS_REQUESTED;
        }
    }
    // Covers refusals before queuing as well as an error the finished item stored, so a waited
    // request that found a fault ends with status error rather than OK.
    if (error != nullptr) {
        es_push(error, "Error verifying cluster %u.", cluster);
        *status = DUN_VERIFY_STATUS_ERROR;
    }
    return error;
}
