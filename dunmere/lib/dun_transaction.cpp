// dunmere/lib/dun_transaction.cpp: the local transaction.
#include "dunmere/lib/dun_transaction.h"

#include <atomic>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sysop.h"

namespace {

// Implements the local transaction: a record that ties a session journal, a cluster view and at
// most one access lock to an open pool. Work runs as create, then any number of begin and end
// pairs, then finish, which flushes and frees. The read_only flag carries state across operations:
// one successful begin in a writing mode clears it, and from then on each flush includes the view
// and the pool's cluster table. Cleanup goes on after an error and the first error is the one
// returned.
std::atomic<dun_transaction_pool_flush_fn> transaction_pool_flush{nullptr};

errstack_t *transaction_flush_pool(dun_dunmere_t *pool, log_t *log, uint32_t types) {
    dun_transaction_pool_flush_fn flush = transaction_pool_flush.load(std::memory_order_acquire);
    // The default path passes false for both of dun_flush's flags; a replacement sees just the
    // pool, the log and the set of types.
    return flush != nullptr ? flush(pool, log, types) : dun_flush(pool, types, false, log, false);
}

}  // namespace

void dun_transaction_set_pool_flush(dun_transaction_pool_flush_fn flush) {
    // The release store pairs with the acquire load in transaction_flush_pool, so a thread that
    // sees the new function also sees what was written before it was set.
    transaction_pool_flush.store(flush, std::memory_order_release);
}

// Called first by the functions that take an existing transaction. Finish overwrites both guards
// before freeing, which makes a stale pointer likelier to stop here.
void dun_transaction_check(const dun_transaction_t *transaction) {
    TRM_ASSERT(transaction != nullptr, "NULL.");
    TRM_ASSERT(transaction->head_guard == DUN_TRANSACTION_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(transaction->tail_guard == DUN_TRANSACTION_GUARD_TAIL, "Mag2.");
}

errstack_t *dun_transaction_create(dun_dunmere_t *pool, log_t *log, dun_transaction_t **out) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    *out = nullptr;
    dun_session_journal_cache_t calls;
    dun_cluster_cache_session_journal_calls(pool->cluster_cache, &calls);
    dun_session_journal_t *journal = nullptr;
    // The journal comes first because the view is created over it.
    errstack_t *error = dun_session_journal_create(pool->settings, log, &calls, pool->master_journal, &journal);
    dun_cluster_view_t *view = nullptr;
    if (error == nullptr) {
        error = dun_cluster_view_create(&view, log, pool->cluster_cache, pool->settings, pool->statistics,
                                        pool->states, journal);
    }
    if (error != nullptr) {
        // Reached with a journal when the view could not be created; the journal is closed again,
        // and an error from closing it does not replace the one that caused the failure.
        if (journal != nullptr) error = es_keep_first(error, dun_session_journal_finish(journal, log));
        es_push(error, "Error starting new transaction.");
        return error;
    }
    auto *transaction = static_cast<dun_transaction_t *>(trm_mem_alloc(sizeof(dun_transaction_t)));
    transaction->head_guard = DUN_TRANSACTION_GUARD_HEAD;
    transaction->pool = pool;
    transaction->journal = journal;
    transaction->view = view;
    transaction->observe = nullptr;
    transaction->lock = nullptr;
    // No function here sets this back to true, so one write operation makes the transaction a
    // writer until it is finished.
    transaction->read_only = true;
    transaction->tail_guard = DUN_TRANSACTION_GUARD_TAIL;
    *out = transaction;
    return nullptr;
}

errstack_t *dun_transaction_flush(dun_transaction_t *transaction, log_t *log) {
    dun_transaction_check(transaction);
    const bool wrote = !transaction->read_only;
    errstack_t *error = nullptr;
    if (wrote) {
        error = dun_cluster_view_flush(transaction->view, log);
        // Skipped when the view could not be flushed; the pool flushes below run even so.
        if (error == nullptr) error = dun_session_journal_flush(transaction->journal, log);
    } else {
        error = dun_session_journal_flush(transaction->journal, log);
    }
    dun_dunmere_t *pool = transaction->pool;
    if (wrote) {
        uint32_t types = DUN_FLUSH_CLUSTER_TABLE;
        if (dun_settings_get_integer(pool->settings, DUN_SETTING_ReplicateDeferBlobTreeFlush) == 1) {
            types |= DUN_FLUSH_BLOB_TREE;
        }
        error = es_keep_first(error, transaction_flush_pool(pool, log, types));
    }
    // The states and the statistics are saved here as they change, and again at the close. One
    // save that finds no room (not even the pool's reserve) fails nothing the transaction did:
    // they stay in memory for the next save, and a close that cannot save them keeps the lock
    // file, so that the next open recounts.
    errstack_t *saved = transaction_flush_pool(pool, log, DUN_FLUSH_STATES | DUN_FLUSH_STATISTICS);
    // Lack of space is the one failure forgiven here; any other error from this save is returned
    // unless an earlier one is already held.
    if (dun_error_is_no_space(saved)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "The pool's states and statistics wait to be saved: %s",
                es_text(saved, ES_LAYOUT_ONE_LINE));
        es_destroy(saved);
        saved = nullptr;
    }
    return es_keep_first(error, saved);
}

errstack_t *dun_transaction_finish(dun_transaction_t *transaction, log_t *log) {
    dun_transaction_check(transaction);
    // The forgotten lock is released first, and finishing then goes on as usual, flush included.
    if (transaction->lock != nullptr) {
        dun_transaction_end_operation(transaction);
        DUN_LOG(log, LOG_LEVEL_ASSERT, "Transaction destroyed while still in operation.");
    }
    // The flush needs the view and the journal, and the view must be gone before its journal is
    // finished, so this order has to stay. Errors are gathered rather than returned, since the
    // record is to be freed whatever happens.
    errstack_t *error = dun_transaction_flush(transaction, log);
    // The view hands its candidate clusters back before it goes (their journal entries close).
    error = es_keep_first(error, dun_cluster_view_return_clusters(transaction->view, log));
    dun_cluster_view_destroy(transaction->view);
    error = es_keep_first(error, dun_session_journal_finish(transaction->journal, log));
    // What a delete or a compaction gave back refills a reserve that a full disk drew on.
    dun_disk_reserve_top_up(rope_get_data(transaction->pool->root_directory));
    // A check after an unclean shutdown that waits for room runs again once there is more. Only
    // a pool whose check waits has a verify to call (it registered the hook as it began to wait).
    if (dun_dunmere_recovery_waits_for_room(transaction->pool)) (*dun_hook_recovery_when_room)(transaction->pool);
    // From here the record is dead. The steps that read the pool through it have to stay above.
    transaction->head_guard = DUN_TRANSACTION_DEAD_HEAD;
    transaction->tail_guard = DUN_TRANSACTION_DEAD_TAIL;
    trm_mem_free(transaction);
    if (error != nullptr) es_push(error, "Error finishing transaction.");
    return error;
}

errstack_t *dun_transaction_begin_operation(dun_transaction_t *transaction, log_t *, void *, uint32_t mode,
                                            uint32_t kind, uint32_t wait) {
    dun_transaction_check(transaction);
    // Refusing a second operation protects the single lock field: overwriting it would lose the
    // first lock and leave it held.
    if (transaction->lock != nullptr) return es_create(DUN_ERROR_SESSION, "Already in operation.");
    if (errstack_t *terminating = sysop_check_terminate()) {
        es_set_code(terminating, DUN_ERROR_TERMINATING);
        return terminating;
    }
    errstack_t *error =
        dun_access_acquire(transaction->pool->access, mode, kind, wait, &transaction->lock);
    // A refused lock leaves the transaction a reader. The flag outlives the operation because the
    // flush usually comes after the lock was given back.
    if (error == nullptr && transaction->lock != nullptr && !dun_access_mode_is_shared_read(mode)) {
        transaction->read_only = false;
    }
    return error;
}

void dun_transaction_end_operation(dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    TRM_ASSERT(transaction->lock != nullptr, "Not in operation.");
    dun_access_release(transaction->pool->access, transaction->lock);
    // Null is what marks the transaction as idle, so a new operation can begin and finish does not
    // release the lock twice.
    transaction->lock = nullptr;
}

bool dun_transaction_in_operation(const dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    return transaction->lock != nullptr;
}

errstack_t *dun_transaction_wait_operations(dun_transaction_t *transaction, log_t *log) {
    dun_transaction_check(transaction);
    // Waits on the pool's access object, not on this transaction; the transaction supplies the
    // pool.
    return dun_access_wait_earlier(transaction->pool->access, log);
}

dun_dunmere_t *dun_transaction_get_dunmere(const dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    return transaction->pool;
}

// The journal stays owned by the transaction and is gone after finish; callers must not keep the
// pointer longer.
dun_session_journal_t *dun_transaction_get_session_journal(const dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    return transaction->journal;
}

// Also owned by the transaction: finish destroys the view, so the pointer is good until then.
dun_cluster_view_t *dun_transaction_get_cluster_view(const dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    return transaction->view;
}

trm_observe_t *dun_transaction_get_observe(const dun_transaction_t *transaction) {
    dun_transaction_check(transaction);
    return transaction->observe;
}

void dun_transaction_set_observe(dun_transaction_t *transaction, trm_observe_t *observe) {
    dun_transaction_check(transaction);
    // The observer is borrowed: finish neither removes nor frees it, so its owner has to keep it
    // alive while the transaction may use it.
    transaction->observe = observe;
}
