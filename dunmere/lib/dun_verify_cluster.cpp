// The check of one cluster, its statistics, and the "verify cluster" job.
#include "dunmere/lib/dun_verify_cluster.h"

#include <atomic>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blocklet_repair.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_work_entry_common.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Checks one cluster, mends it where it can, adds up statistics over its blocklets, and wraps the
// check as a work queue item. A queued item is created on a pool or on a caller's transaction, may
// absorb the waiters of an equal item, is executed, and is then destroyed. Execution goes through
// a cluster view to the shared single-cluster routine: take the cluster, look for corruption,
// repair, correct its flags, release. The item's mutex and finished flag keep the check from
// running twice, and a failure is recorded in the item and delivered to its waiters.
struct dun_verify_cluster {
    uint32_t head_guard;
    uint32_t cluster;
    trm_mutex_t *mutex;   // "Verify cluster mutex": held by the one execution that runs
    // Set under the mutex; read without it by the progress callback, which the work queue calls
    // under its own mutex and must not wait for a check to end.
    std::atomic<bool> finished;
    // Exactly one of pool and transaction is set; with a pool, each execution creates and finishes
    // a transaction of its own.
    dun_dunmere_t *pool;
    dun_transaction_t *transaction;
    log_t *log;           // the waiting caller's, used with its transaction
    uint32_t action;
    // Owned by the item until it is destroyed, so handing it to the waiters must not consume it.
    // Null means no failure so far.
    errstack_t *error;    // recorded
    array_t *waiters;
    uint32_t tail_guard;
};

namespace {

// The repair mends what it can from good copies elsewhere; the cluster is then taken again so
// that what follows sees the repaired contents.
errstack_t *verify_cluster_repair(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t number,
                                  dun_cluster_t **cluster, bool *still_corrupt, log_t *log) {
    // The caller's hold is given up before the repair starts. The pointer is cleared even when the
    // release fails, so the caller can tell from null that it has nothing left to release.
    errstack_t *error = dun_cluster_view_release_cluster(view, *cluster, 0);
    *cluster = nullptr;
    if (error != nullptr) return error;
    int result = DUN_REPAIR_NONE;
    // Anything short of a full repair, including no repair at all, leaves the cluster marked as
    // still corrupt. That alone is no error: the cluster is taken again and the caller carries on
    // with it.
    error = dun_repair_cluster(pool, view, number, &result, log);
    *still_corrupt = result != DUN_REPAIR_ALL;
    if (error != nullptr) return error;
    return dun_cluster_view_get_cluster(view, log, number, 0, cluster);
}

// Whether the cluster's blocklets are corrupt, reading and checking them unless the cluster was
// verified since it was loaded. Corruption found on the way (code 6) is an answer, not an error.
errstack_t *verify_cluster_find_corrupt(dun_cluster_view_t *view, dun_cluster_t *cluster, bool decompress,
                                        dun_cluster_context_t *context, bool *corrupt, log_t *log) {
    *corrupt = false;
    // The cluster is completed and its body settled before the verified mark is consulted; each
    // step runs only if the one before succeeded, and a corruption error from any of them ends up
    // in the same translation below.
    errstack_t *error = dun_cluster_view_complete_cluster(view, log, cluster);
    if (error == nullptr) error = dun_cluster_view_settle_body(view, log, dun_cluster_get_number(cluster));
    if (error == nullptr) {
        // For a verified cluster the recorded corrupt count answers the question without reading
        // the blocklets again.
        if (dun_cluster_is_verified(cluster)) {
            *corrupt = dun_cluster_get_corrupt_count(cluster) != 0;
        } else {
            error = dun_cluster_view_read_blocklet(view, log, context, cluster, decompress, corrupt);
        }
    }
    // The error is consumed here, so it has to be destroyed before success is returned. Other
    // codes pass through and the caller must not rely on the corrupt flag then.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
        es_destroy(error);
        *corrupt = true;
        return nullptr;
    }
    return error;
}

void verify_cluster_register_type() {
    // Static because the queue is handed a pointer to the table, which must stay valid after this
    // function returns. Registering again with each new item passes the same pointer.
    static const dun_work_callbacks_t callbacks = {dun_verify_cluster_execute, dun_verify_cluster_compare,
                                                   dun_verify_cluster_merge, dun_verify_cluster_progress,
                                                   dun_verify_cluster_destroy};
    dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_VC, &callbacks);
}

// The callbacks receive untyped pointers; going through here checks the guards before any other
// field is used.
dun_verify_cluster_t *verify_cluster_of(void *item) {
    auto *verify = static_cast<dun_verify_cluster_t *>(item);
    dun_verify_cluster_check(verify);
    return verify;
}

// The check of the item's cluster, in the given transaction (already started).
errstack_t *verify_cluster_run(dun_verify_cluster_t *item, dun_transaction_t *transaction, log_t *log) {
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    // Rejected before the operation begins, so this return has no operation to end.
    if (item->cluster > dun_cluster_view_get_cluster_limit(view)) {
        errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "Internal reference #B9730C72.");
        es_push(error, "The cluster is not in the dunmere.");
        return error;
    }
    // From here on, a successful begin must be matched by the end call below, which is why later
    // failures are carried in the error variable instead of returning early.
    errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                        DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY);
    if (error != nullptr) return error;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
    const bool full = item->action == DUN_VERIFY_CLUSTER;
    if (dun_dunmere_is_verbose(pool) != 0) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verifying %s with cluster number %u.",
                full ? "Cluster" : "Cluster (fast)", item->cluster);
    }
    bool still_corrupt = false;
    // No statistics are gathered and the cluster is taken with the reload flag. The full action
    // also decompresses the blocklets; the fast one passes false and skips that.
    error = dun_verify_one_cluster(pool, view, nullptr, false, false, full, nullptr, item->cluster, true,
                                   &still_corrupt, log);
    // Corruption that was repaired completely counts as success; only what remains after the
    // repair becomes an error, and a failure of the check itself takes precedence over it.
    if (error == nullptr && still_corrupt) {
        error = es_create(DUN_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt.");
    }
    dun_transaction_end_operation(transaction);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One cluster

errstack_t *dun_verify_one_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_statistics_t *statistics,
                                   bool recovery, bool cluster_table_only, bool decompress,
                                   dun_cluster_context_t *context, uint32_t cluster, bool check_out,
                                   bool *still_corrupt, log_t *log) {
    *still_corrupt = false;
    dun_cluster_t *held = nullptr;
    // On failure nothing is held, so the early return has nothing to release. Every later path
    // must release the cluster unless the repair has already given it up.
    errstack_t *error =
        dun_cluster_view_get_cluster(view, log, cluster, check_out ? uint32_t{DUN_CLUSTER_CACHE_RELOAD} : 0, &held);
    if (error != nullptr) return error;
    TRM_ASSERT(held != nullptr, "Cluster %u was not checked out.", cluster);
    if (!cluster_table_only) {
        bool corrupt = false;
        // In recovery the recorded corrupt count is taken as it stands and no blocklets are read
        // for the decision.
        if (recovery) {
            corrupt = dun_cluster_get_corrupt_count(held) != 0;
        } else {
            error = verify_cluster_find_corrupt(view, held, decompress, context, &corrupt, log);
            if (error != nullptr) {
                return es_keep_first(error, dun_cluster_view_release_cluster(view, held, 0));
            }
        }
        if (corrupt) {
            // The repair may replace the held pointer, so the code after it must use this variable
            // and not an earlier copy.
            error = verify_cluster_repair(pool, view, cluster, &held, still_corrupt, log);
            if (error != nullptr) {
                // Null here means the repair step gave up the cluster and did not get it back;
                // releasing it then would be a second release.
                if (held != nullptr) error = es_keep_first(error, dun_cluster_view_release_cluster(view, held, 0));
                return error;
            }
        }
        // Counted after the repair, so the figures describe the cluster as it was taken again.
        if (statistics != nullptr) {
            dun_verify_cluster_statistics(held, log, dun_dunmere_get_settings(pool), statistics);
        }
        // The body was read for the check only: let the cache release it.
        dun_cluster_set_modified(held, DUN_CLUSTER_MODIFIED_SHRINK);
    }
    // Runs for table-only checks too. Its error does not skip the release, because the release is
    // evaluated as an argument of the call that combines both results.
    error = dun_cluster_view_correct_flags(view, held, log);
    return es_keep_first(error, dun_cluster_view_release_cluster(view, held, 0));
}

// Takes the three lengths from the cluster itself; the variant below lets a caller supply others
// while the blocklets are still counted from the cluster.
void dun_verify_cluster_statistics(const dun_cluster_t *cluster, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics) {
    dun_verify_cluster_statistics_at(cluster, log, settings, statistics, dun_cluster_get_live_length(cluster),
                                     dun_cluster_get_truncated_length(cluster), dun_cluster_get_data_end(cluster));
}

void dun_verify_cluster_statistics_at(const dun_cluster_t *cluster, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, uint64_t live_length, uint64_t truncated_length,
                                      uint64_t data_end) {
    // The comparison below is unsigned. A threshold of 0 puts every blocklet in the tenure
    // figures, even unreferenced ones, while a negative setting becomes a huge number that
    // practically no reference count reaches.
    const uint64_t threshold =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BlockletTenureThreshold_));
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    // These are indexes into the array below, so both lists must keep the same order. A new figure
    // goes before kEnd in both, since kEnd is the closing entry and kFigures only gives the array
    // its size.
    enum {
        kData, kDataBytes, kDuplicate, kDuplicateBytes, kTenure, kTenureBytes, kFiltered, kFilteredBytes,
        kLimited, kLimitedBytes, kPre, kPost, kCompress, kCompressIn, kCompressOut, kCompressTotal,
        kCompressTotalIn, kCompressTotalOut, kDeleted, kDeletedBytes, kDeletedClusters, kDisk, kEnd, kFigures
    };
    // All amounts start at zero except the disk figure, which comes from the stored body size and
    // is not touched by the loop.
    dun_statistics_pair_t pairs[kFigures] = {
        {DUN_STAT_DATA_BLOCKLETS, 0},
        {DUN_STAT_DATA_BYTES, 0},
        {DUN_STAT_DUPLICATE_BLOCKLETS, 0},
        {DUN_STAT_DUPLICATE_BYTES, 0},
        {DUN_STAT_TENURE_BLOCKLETS, 0},
        {DUN_STAT_TENURE_BYTES, 0},
        {DUN_STAT_FILTERED_BLOCKLETS, 0},
        {DUN_STAT_FILTERED_BYTES, 0},
        {DUN_STAT_BUDGET_LIMITED_BLOCKLETS, 0},
        {DUN_STAT_BUDGET_LIMITED_BYTES, 0},
        {DUN_STAT_SERIALISED_PRE_DATA_BYTES, 0},
        {DUN_STAT_SERIALISED_POST_DATA_BYTES, 0},
        {DUN_STAT_COMPRESS_BLOCKLETS, 0},
        {DUN_STAT_COMPRESS_INPUT_BYTES, 0},
        {DUN_STAT_COMPRESS_OUTPUT_BYTES, 0},
        {DUN_STAT_COMPRESS_TOTAL_BLOCKLETS, 0},
        {DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES, 0},
        {DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, 0},
        {DUN_STAT_DELETED_BLOCKLETS, 0},
        {DUN_STAT_DELETED_BYTES, 0},
        {DUN_STAT_DELETED_CLUSTERS, 0},
        {DUN_STAT_DISK, static_cast<int64_t>(dun_cluster_get_stored_body_size(cluster))},
        {DUN_STATISTICS_COUNT, 0},
    };
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t references = dun_cluster_blocklets_get_reference_count(table, i);
        const uint32_t flags = dun_cluster_blocklets_get_flags(table, i);
        const int64_t data = dun_cluster_blocklets_get_second_length(table, i);
        // Widened to 64 bits before the 4 is added, so a length near the 32-bit limit cannot wrap.
        // A length of 1010 gives 1014.
        const int64_t serialised = int64_t{dun_cluster_blocklets_get_length(table, i)} + 4;
        const int64_t stored = dun_cluster_blocklets_get_stored_length(table, i);
        const bool compressed = (flags & DUN_BLOCKLET_COMPRESSED) != 0;
        // Zero for uncompressed blocklets; the sums below use it only when the compressed flag is
        // set.
        const int64_t packed = compressed ? dun_cluster_blocklets_get_compressed_length(table, i) : 0;
        if ((flags & DUN_BLOCKLET_DUPLICATE) != 0) {
            pairs[kDuplicate].amount += 1;
            pairs[kDuplicateBytes].amount += data;
        }
        // Tenure counts a blocklet once, whereas the filtered figures are weighted by references.
        // With a threshold of 10, a metadata blocklet of 200 bytes with 3 references adds 3 and
        // 600 to the filtered pair; with 12 references it adds 1 and 200 to the tenure pair
        // instead.
        if (references >= threshold) {
            pairs[kTenure].amount += 1;
            pairs[kTenureBytes].amount += data;
        } else if ((flags & DUN_BLOCKLET_META_DATA) != 0) {
            pairs[kFiltered].amount += static_cast<int64_t>(references);
            pairs[kFilteredBytes].amount += data * static_cast<int64_t>(references);
        }
        // These totals include unreferenced blocklets, because they are added before the deleted
        // ones leave the loop. They use the stored length for output, unlike the compressed length
        // used for the referenced ones further down.
        if (compressed) {
            pairs[kCompressTotal].amount += 1;
            pairs[kCompressTotalIn].amount += serialised;
            pairs[kCompressTotalOut].amount += stored;
        }
        // An unreferenced blocklet stops here and never reaches the data, limited, pre, post or
        // plain compress figures.
        if (references == 0) {
            pairs[kDeleted].amount += 1;
            pairs[kDeletedBytes].amount += stored;
            // Assigned rather than added: the cluster counts once however many deleted blocklets
            // it has.
            pairs[kDeletedClusters].amount = 1;
            continue;
        }
        pairs[kData].amount += 1;
        pairs[kDataBytes].amount += data;
        if ((flags & DUN_BLOCKLET_BUDGET_LIMITED) != 0) {
            pairs[kLimited].amount += 1;
            pairs[kLimitedBytes].amount += data;
        }
        pairs[kPre].amount += serialised;
        // For a referenced blocklet with serialised size 1014 and compressed length 400, pre grows
        // by 1014 and post by 400. Uncompressed, both grow by 1014.
        pairs[kPost].amount += compressed ? packed : serialised;
        if (compressed) {
            pairs[kCompress].amount += 1;
            pairs[kCompressIn].amount += serialised;
            pairs[kCompressOut].amount += packed;
        }
    }
    // The list goes over without a separate length; its last entry carries DUN_STATISTICS_COUNT
    // instead of a real statistic.
    dun_statistics_add_list(statistics, log, pairs);
    // The three lengths are not summed with the figures above; each adds one cluster to the bucket
    // its value falls in.
    dun_statistics_add_bucketed(statistics, log, DUN_STAT_CLUSTER_USAGE_REFERENCED, live_length, 1);
    dun_statistics_add_bucketed(statistics, log, DUN_STAT_CLUSTER_USAGE_TRUNCATED, truncated_length, 1);
    dun_statistics_add_bucketed(statistics, log, DUN_STAT_CLUSTER_USAGE_SERIALSED, data_end, 1);
}

void dun_verify_store_compact_state(const dun_settings_t *settings, dun_states_t *states) {
    // Only a setting of exactly 1 is stored as 1; any other value is stored as 0.
    const bool compact = dun_settings_get_integer(settings, DUN_SETTING_StoreCompactClusters) == 1;
    dun_states_set(states, DUN_STATES_STORE_COMPACT_CLUSTERS, compact ? 1 : 0);
}

// Brings the stored states in line with a pool whose clusters have been gone through, so it
// belongs after such a pass and not after the check of a single cluster. Each state is tested on
// its own, and calling this again with the states already settled only rewrites the compact state.
void dun_verify_cluster_states_update(dun_dunmere_t *pool) {
    dun_states_t *states = dun_dunmere_get_states(pool);
    dun_cluster_cache_t *cache = dun_dunmere_get_cluster_cache(pool);
    dun_verify_store_compact_state(dun_dunmere_get_settings(pool), states);
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        // The cache finishes the upgrade while the state still reads 1, and the state is cleared
        // only afterwards. The other upgrades that involve the cache keep the same order.
        dun_cluster_cache_finish_deleted_bytes_upgrade(cache);
        dun_states_set(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        dun_cluster_cache_finish_deleted_clusters_upgrade(cache);
        dun_states_set(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_TABLE_VERIFY) != DUN_CLUSTER_TABLE_VERIFY_DONE) {
        dun_states_set(states, DUN_STATES_CLUSTER_TABLE_VERIFY, DUN_CLUSTER_TABLE_VERIFY_DONE);
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        dun_cluster_cache_finish_usage_upgrade(cache);
        dun_states_set(states, DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS, 0);
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY) != 0) {
        dun_states_set(states, DUN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
    }
}

// ---------------------------------------------------------------------------------------
// The "verify cluster" job

void dun_verify_cluster_check(const dun_verify_cluster_t *item) {
    // The guards sit at the two ends of the struct, so a wrong pointer, an overwritten edge or an
    // item already destroyed is likely to be caught here.
    TRM_ASSERT(item != nullptr, "Verify cluster is NULL.");
    TRM_ASSERT(item->head_guard == DUN_VERIFY_CLUSTER_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(item->tail_guard == DUN_VERIFY_CLUSTER_GUARD_TAIL, "Mag2.");
}

dun_verify_cluster_t *dun_verify_cluster_create(uint32_t cluster, uint32_t action, dun_dunmere_t *pool,
                                                dun_transaction_t *transaction, log_t *log,
                                                errstack_t **error_slot) {
    // Comparing the two null tests demands exactly one of them: both set or both null fails the
    // assertion.
    TRM_ASSERT((pool == nullptr) != (transaction == nullptr), "Invalid dunmere and transaction combination.");
    TRM_ASSERT(action == DUN_VERIFY_CLUSTER || action == DUN_VERIFY_CLUSTER_FAST, "Invalid verify action %u.",
               action);
    // Done before the item exists, so no item of this type can reach the queue without its
    // callbacks.
    verify_cluster_register_type();
    // The empty braces zero the fields, which is what makes finished start false and error start
    // null; execution relies on both.
    auto *item = new dun_verify_cluster_t{};
    item->head_guard = DUN_VERIFY_CLUSTER_GUARD_HEAD;
    item->cluster = cluster;
    item->mutex = trm_mutex_create("Verify cluster mutex", false, TRM_MUTEX_LEVEL_ANY);
    item->pool = pool;
    item->transaction = transaction;
    item->log = log;
    item->action = action;
    item->waiters = dun_work_entry_waiters_create(error_slot);
    item->tail_guard = DUN_VERIFY_CLUSTER_GUARD_TAIL;
    return item;
}

// With no transaction and no log stored, execution uses its own transaction and the log the queue
// passes in.
dun_verify_cluster_t *dun_verify_cluster_create_on_pool(uint32_t cluster, uint32_t action, dun_dunmere_t *pool,
                                                        errstack_t **error_slot) {
    return dun_verify_cluster_create(cluster, action, pool, nullptr, nullptr, error_slot);
}

// The transaction and log must outlive the execution, as the item keeps only the pointers and
// never finishes this transaction.
dun_verify_cluster_t *dun_verify_cluster_create_on_transaction(uint32_t cluster, uint32_t action,
                                                               dun_transaction_t *transaction, log_t *log,
                                                               errstack_t **error_slot) {
    return dun_verify_cluster_create(cluster, action, nullptr, transaction, log, error_slot);
}

uint32_t dun_verify_cluster_execute(void *user_data, log_t *log) {
    dun_verify_cluster_t *item = verify_cluster_of(user_data);
    // Does not wait: if another execution holds the mutex, the queue is told so and the thread is
    // free for other work.
    if (!trm_mutex_try_lock(item->mutex)) return DUN_WORK_STATUS_WOULD_BLOCK;
    // Tested under the mutex, so an execution that comes after the check has ended does not run it
    // again.
    if (item->finished.load()) {
        trm_mutex_unlock(item->mutex);
        return DUN_WORK_STATUS_COMPLETED;
    }
    errstack_t *error = nullptr;
    if (item->transaction != nullptr) {
        // The caller's own log goes with its transaction here, not the log passed to this
        // callback.
        error = verify_cluster_run(item, item->transaction, item->log);
    } else {
        dun_transaction_t *own = nullptr;
        error = dun_transaction_create(item->pool, log, &own);
        if (error == nullptr) {
            error = verify_cluster_run(item, own, log);
            // Finished whether or not the check succeeded, and both results are combined so that a
            // failure of either one reaches the waiters.
            error = dun_verify_combine_errors(error, dun_transaction_finish(own, log));
        }
    }
    if (error != nullptr) {
        TRM_ASSERT(item->error == nullptr, "Error stack not NULL.");
        // Recorded and delivered while the mutex is held and before finished is set, so whoever
        // sees the flag set finds the error already in place.
        item->error = error;
        dun_work_entry_deliver_error(error, item->waiters, log);
    }
    // Set after failures as well. The returned status only says that the work is over; waiters
    // learn of a failure through their error slots.
    item->finished.store(true);
    trm_mutex_unlock(item->mutex);
    return DUN_WORK_STATUS_COMPLETED;
}

// Returns 0 for a match and 1 otherwise, with no ordering implied. The action takes part, so a
// full and a fast check of the same cluster stay separate items.
int dun_verify_cluster_compare(void *existing, void *incoming) {
    const dun_verify_cluster_t *a = verify_cluster_of(existing);
    const dun_verify_cluster_t *b = verify_cluster_of(incoming);
    return a->cluster == b->cluster && a->action == b->action ? 0 : 1;
}

void dun_verify_cluster_merge(void *existing, void *incoming) {
    dun_verify_cluster_t *into = verify_cluster_of(existing);
    dun_verify_cluster_t *from = verify_cluster_of(incoming);
    // The surviving item's mutex and recorded error go along with the waiters, since that item may
    // already be running or finished when another one is merged into it.
    dun_work_entry_merge_waiters(from->waiters, into->mutex, into->error, &into->waiters);
}

void dun_verify_cluster_progress(void *user_data, uint64_t *done, uint64_t *remaining) {
    dun_verify_cluster_t *item = verify_cluster_of(user_data);
    // Loaded once so that both figures come from the same moment and always add up to 1: 0 done
    // and 1 remaining before the end, 1 and 0 after it.
    const bool finished = item->finished.load();
    *done = finished ? 1 : 0;
    *remaining = finished ? 0 : 1;
}

// Frees what the item owns: waiter list, recorded error and mutex. The pool, transaction and log
// belong to others and are left alone. No execution may still be using the item.
void dun_verify_cluster_destroy(void *user_data, log_t *log) {
    (void)log;
    dun_verify_cluster_t *item = verify_cluster_of(user_data);
    dun_work_entry_waiters_destroy(item->waiters);
    if (item->error != nullptr) es_destroy(item->error);
    trm_mutex_destroy(item->mutex);
    // The guards are overwritten before the memory is freed, so that a stale pointer used later is
    // more likely to fail the guard check.
    item->head_guard = DUN_VERIFY_CLUSTER_DEAD_HEAD;
    item->tail_guard = DUN_VERIFY_CLUSTER_DEAD_TAIL;
    delete item;
}
