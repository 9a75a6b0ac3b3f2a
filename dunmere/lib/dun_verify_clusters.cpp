// The "verify clusters" job: all clusters, one per execution.
#include "dunmere/lib/dun_verify_clusters.h"

#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify_cluster.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"
#include "dunmere/lib/dun_work_entry_common.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Everything below the head guard changes only under the mutex, except the fields set at
// creation (transaction, pool, view, table, statistics, flags, contexts).
struct dun_verify_clusters {
    uint32_t head_guard;
    dun_cluster_iterator_t *iterator;
    uint32_t checked;
    // Starts as the iterator's count and so includes clusters that will be skipped as verified.
    // With 10 clusters of which 4 carry the flag, it falls from 10 to 4 over six checks and is set
    // to 0 when the iterator ends.
    uint32_t remaining;
    trm_mutex_t *mutex;   // "Verify cluster mutex"
    dun_transaction_t *transaction;
    // One value shared by all executions of the job: while it is WouldBlock or Completed, a
    // further execute returns it at once without taking a cluster.
    uint32_t status;      // what execute answered last: Continue, WouldBlock or Completed
    // The first error, owned by the item and destroyed with it.
    errstack_t *error;    // recorded
    dun_dunmere_t *pool;
    dun_cluster_view_t *view;
    dun_cluster_table_t *table;
    dun_statistics_t *statistics;
    bool recovery;
    bool cluster_table_only;
    bool decompress;
    std::vector<dun_cluster_context_t *> contexts;   // VerifyThreadCount of them
    // Indexed like contexts. The bits of a vector<bool> share storage, so even different slots may
    // not be changed at once without the mutex.
    std::vector<bool> busy;                          // one per context
    array_t *waiters;
    rope_t *description;
    uint32_t tail_guard;
};

namespace {

void verify_clusters_register_type() {
    static const dun_work_callbacks_t callbacks = {dun_verify_clusters_execute, dun_verify_clusters_compare,
                                                   dun_verify_clusters_merge, dun_verify_clusters_progress,
                                                   dun_verify_clusters_destroy};
    // Repeated by every creation with the same table. The table is static, so the pointer handed
    // to the queue stays valid.
    dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_SCF, &callbacks);
}

dun_verify_clusters_t *verify_clusters_of(void *item) {
    auto *verify = static_cast<dun_verify_clusters_t *>(item);
    dun_verify_clusters_check(verify);
    return verify;
}

// Frees what the item holds besides its transaction; the transaction's finish error.
errstack_t *verify_clusters_free(dun_verify_clusters_t *item, log_t *log) {
    // The contexts and the iterator go before the transaction is finished, because the iterator
    // was created on the transaction's view.
    for (dun_cluster_context_t *context : item->contexts) dun_cluster_context_destroy(context);
    dun_work_entry_waiters_destroy(item->waiters);
    // The null tests serve a creation that failed halfway, when the iterator, the mutex or the
    // transaction may not exist yet.
    if (item->iterator != nullptr) dun_cluster_iterator_destroy(item->iterator);
    if (item->error != nullptr) es_destroy(item->error);
    if (item->description != nullptr) rope_destroy(item->description);
    if (item->mutex != nullptr) trm_mutex_destroy(item->mutex);
    errstack_t *error = nullptr;
    if (item->transaction != nullptr) error = dun_transaction_finish(item->transaction, log);
    // The guards are overwritten before the delete so that dun_verify_clusters_check can catch a
    // stale pointer while the memory still holds these values.
    item->head_guard = DUN_VERIFY_CLUSTERS_DEAD_HEAD;
    item->tail_guard = DUN_VERIFY_CLUSTERS_DEAD_TAIL;
    delete item;
    return error;
}

// Under the mutex: the item completes with its first error; later ones are only logged.
uint32_t verify_clusters_fail(dun_verify_clusters_t *item, errstack_t *error, log_t *log) {
    // Set first, so later executions take no more clusters. Executions already checking a cluster
    // finish it and return this status as well.
    item->status = DUN_WORK_STATUS_COMPLETED;
    es_push(error, "Verify clusters error reported.");
    // The waiters have already received the first error, so a second one, from an execution that
    // was in flight, is not delivered again.
    if (item->error != nullptr) {
        dun_work_entry_log_error(error, log);
    } else {
        item->error = error;
        dun_work_entry_deliver_error(error, item->waiters, log);
    }
    return item->status;
}

// Under the mutex: the first execution opens the job's operation.
errstack_t *verify_clusters_begin(dun_verify_clusters_t *item, log_t *log) {
    // The open operation doubles as the mark of the first execution, so the start is logged and
    // its time stored once. The mutex keeps two threads from both finding it closed.
    if (dun_transaction_in_operation(item->transaction)) return nullptr;
    errstack_t *error =
        dun_transaction_begin_operation(item->transaction, log, nullptr, DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE,
                                        item->recovery ? uint32_t{DUN_ACCESS_BLOCK} : uint32_t{DUN_ACCESS_TRY});
    // A failed begin ends the job through verify_clusters_fail, with the started time left
    // untouched.
    if (error != nullptr) return error;
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify clusters (%s) is started.", rope_get_data(item->description));
    dun_states_set(dun_dunmere_get_states(item->pool), DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
                   static_cast<int64_t>(dt_now()));
    return nullptr;
}

// Under the mutex: the next cluster not flagged "verified", 0 at the end.
errstack_t *verify_clusters_next(dun_verify_clusters_t *item, uint32_t *cluster) {
    for (;;) {
        // The iterator is shared by all executions. Advancing it under the mutex gives two threads
        // different clusters.
        if (errstack_t *error = dun_cluster_iterator_next(item->iterator, cluster)) return error;
        if (*cluster == 0) return nullptr;
        int verified = 0;
        // The flag is read when the cluster is about to be taken, not at creation, so a cluster
        // flagged since then is skipped too.
        if (errstack_t *error =
                dun_cluster_table_get_state(item->table, *cluster, DUN_CLUSTER_FLAG_VERIFIED, 0, &verified)) {
            return error;
        }
        if (verified == 0) return nullptr;
    }
}

}  // namespace

void dun_verify_clusters_check(const dun_verify_clusters_t *item) {
    TRM_ASSERT(item != nullptr, "Verify clusters is NULL.");
    TRM_ASSERT(item->head_guard == DUN_VERIFY_CLUSTERS_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(item->tail_guard == DUN_VERIFY_CLUSTERS_GUARD_TAIL, "Mag2.");
}

rope_t *dun_verify_clusters_description(bool recovery, bool cluster_table_only, bool decompress) {
    rope_t *text = rope_create(recovery ? "recovery, " : "non-recovery, ");
    rope_append_string(text, cluster_table_only ? "cluster-table-only, " : "non-cluster-table-only, ");
    rope_append_string(text, decompress ? "decompress" : "non-decompress");
    return text;
}

errstack_t *dun_verify_clusters_create(dun_dunmere_t *pool, dun_statistics_t *statistics, bool recovery,
                                       bool cluster_table_only, bool decompress, log_t *log,
                                       errstack_t **error_slot, dun_verify_clusters_t **out) {
    *out = nullptr;
    verify_clusters_register_type();
    // Value initialisation gives null pointers, which verify_clusters_free relies on after a
    // failure. No line here sets status, so the first execution counts on DUN_WORK_STATUS_CONTINUE
    // being zero.
    auto *item = new dun_verify_clusters_t{};
    item->head_guard = DUN_VERIFY_CLUSTERS_GUARD_HEAD;
    item->tail_guard = DUN_VERIFY_CLUSTERS_GUARD_TAIL;
    item->pool = pool;
    item->statistics = statistics;
    item->recovery = recovery;
    item->cluster_table_only = cluster_table_only;
    item->decompress = decompress;
    item->description = dun_verify_clusters_description(recovery, cluster_table_only, decompress);
    errstack_t *error = dun_transaction_create(pool, log, &item->transaction);
    if (error == nullptr) {
        item->view = dun_transaction_get_cluster_view(item->transaction);
        item->table = dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(pool), log);
        if (item->table == nullptr) error = es_create(DUN_ERROR_STORE_FILE, "The cluster table is not available.");
    }
    if (error == nullptr) {
        error = recovery ? dun_cluster_iterator_create_journal(item->view, dun_dunmere_get_master_journal(pool),
                                                               &item->iterator)
                         : dun_cluster_iterator_create_flagged(item->view, &item->iterator);
    }
    uint64_t count = 0;
    if (error == nullptr) error = dun_cluster_iterator_get_count(item->iterator, &count);
    // A failure to finish the transaction is dropped in favour of the error that stopped the
    // creation. The error slot has not been registered yet, so that error reaches the caller as
    // the return value alone.
    if (error != nullptr) {
        if (errstack_t *finish = verify_clusters_free(item, log)) es_destroy(finish);
        return error;
    }
    item->remaining = static_cast<uint32_t>(count);
    item->mutex = trm_mutex_create("Verify cluster mutex", false, TRM_MUTEX_LEVEL_ANY);
    // This is the limit on clusters checked at once, however many queue threads call execute.
    const uint32_t contexts = dun_verify_cluster_thread_count(pool);
    for (uint32_t i = 0; i < contexts; ++i) {
        item->contexts.push_back(dun_cluster_context_create(dun_dunmere_get_settings(pool)));
    }
    item->busy.assign(contexts, false);
    item->waiters = dun_work_entry_waiters_create(error_slot);
    *out = item;
    return nullptr;
}

// Runs in three steps: under the mutex it reserves a context and a cluster, without the mutex it
// checks the cluster, and under the mutex again it records the result. The status returned is the
// job's, which another execution may have changed during the check.
uint32_t dun_verify_clusters_execute(void *user_data, log_t *log) {
    dun_verify_clusters_t *item = verify_clusters_of(user_data);
    trm::MutexHold hold(item->mutex);
    if (item->status != DUN_WORK_STATUS_CONTINUE) return item->status;
    if (errstack_t *error = verify_clusters_begin(item, log)) return verify_clusters_fail(item, error, log);
    // The context is found before the iterator advances. The iterator is not stepped back, so a
    // cluster taken without a free context would go unchecked.
    size_t slot = 0;
    while (slot < item->busy.size() && item->busy[slot]) ++slot;
    if (slot == item->busy.size()) {
        item->status = DUN_WORK_STATUS_WOULD_BLOCK;
        return item->status;
    }
    dun_cluster_context_t *context = item->contexts[slot];
    TRM_ASSERT(context != nullptr, "NULL cluster context.");
    uint32_t cluster = 0;
    if (errstack_t *error = verify_clusters_next(item, &cluster)) return verify_clusters_fail(item, error, log);
    // Other executions may still be checking their clusters here. When they come back they find
    // Completed and leave it so.
    if (cluster == 0) {
        item->remaining = 0;
        item->status = DUN_WORK_STATUS_COMPLETED;
        return item->status;
    }
    item->busy[slot] = true;
    // Dropping the mutex lets other threads check clusters meanwhile, while the busy bit reserves
    // this context. The hold unlocks at the end of its scope, so the mutex must be locked again
    // before any return below.
    trm_mutex_unlock(item->mutex);
    bool still_corrupt = false;
    errstack_t *error = dun_verify_one_cluster(item->pool, item->view, item->statistics, item->recovery,
                                               item->cluster_table_only, item->decompress, context, cluster, false,
                                               &still_corrupt, log);
    trm_mutex_lock(item->mutex);
    item->busy[slot] = false;
    if (error != nullptr) return verify_clusters_fail(item, error, log);
    ++item->checked;
    // Another execution may have reached the iterator's end and set this to 0 during the check;
    // without the test the unsigned count would wrap.
    if (item->remaining != 0) --item->remaining;
    // still_corrupt is not consulted: a cluster the repair could not mend is flagged as verified
    // as well and does not fail the job. A cluster-table-only check looks at no blocklet, so it
    // does not earn the flag.
    if (!item->cluster_table_only) {
        error = dun_cluster_table_set_state(item->table, cluster, DUN_CLUSTER_FLAG_VERIFIED, 1,
                                            DUN_CLUSTER_TABLE_UPDATE_SILENT);
        if (error != nullptr) return verify_clusters_fail(item, error, log);
    }
    // A context is free again: executions that found none may go on.
    if (item->status == DUN_WORK_STATUS_WOULD_BLOCK) item->status = DUN_WORK_STATUS_CONTINUE;
    return item->status;
}

int dun_verify_clusters_compare(void *existing, void *incoming) {
    const dun_verify_clusters_t *a = verify_clusters_of(existing);
    const dun_verify_clusters_t *b = verify_clusters_of(incoming);
    // The statistics pointer counts too: merged jobs share one run, so a job with another target
    // would never get its numbers.
    const bool same = a->recovery == b->recovery && a->cluster_table_only == b->cluster_table_only &&
                      a->decompress == b->decompress && a->statistics == b->statistics;
    return same ? 0 : 1;
}

void dun_verify_clusters_merge(void *existing, void *incoming) {
    dun_verify_clusters_t *into = verify_clusters_of(existing);
    dun_verify_clusters_t *from = verify_clusters_of(incoming);
    // Only the waiters move over. The incoming item's transaction and iterator stay with it and
    // are freed when it is destroyed.
    dun_work_entry_merge_waiters(from->waiters, into->mutex, into->error, &into->waiters);
}

void dun_verify_clusters_progress(void *user_data, uint64_t *done, uint64_t *remaining) {
    dun_verify_clusters_t *item = verify_clusters_of(user_data);
    trm::MutexHold hold(item->mutex);
    *done = item->checked;
    *remaining = item->remaining;
}

void dun_verify_clusters_destroy(void *user_data, log_t *log) {
    dun_verify_clusters_t *item = verify_clusters_of(user_data);
    // A job destroyed before it completed leaves the finished time as it was.
    if (item->status == DUN_WORK_STATUS_COMPLETED) {
        if (!item->recovery) dun_verify_cluster_states_update(item->pool);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify clusters (%s) is finished.", rope_get_data(item->description));
        dun_states_set(dun_dunmere_get_states(item->pool), DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME,
                       static_cast<int64_t>(dt_now()));
    }
    // The operation is ended before verify_clusters_free finishes the transaction. It may be
    // closed already or never opened, for example when the job was not executed.
    if (dun_transaction_in_operation(item->transaction)) dun_transaction_end_operation(item->transaction);
    if (errstack_t *error = verify_clusters_free(item, log)) {
        DUN_LOG(log, LOG_LEVEL_ERROR, "Failed to destroy verify clusters transaction. %s",
                es_text(error, ES_LAYOUT_ONE_LINE));
        es_destroy(error);
    }
}
