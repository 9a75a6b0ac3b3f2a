// Queries of one stored BLOB, the look-up through a local session handle, and the durable
// setting of a BLOB flag.
#include "dunmere/lib/dun_query.h"

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Begins the shared-read operation of a query and logs it on a verbose pool; *text gets the
// tag's text.
errstack_t *query_begin(dun_transaction_t *transaction, log_t *log, const void *tag, char *text) {
    // The callers return a failure from here without ending the operation; after a success they
    // must reach dun_transaction_end_operation on each path.
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    const dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    // The text is made even when the pool is not verbose, because the callers put it in their
    // error messages. The buffer needs DUN_BLOB_TAG_TEXT_SIZE characters.
    dun_bytes_to_ascii(tag, dun_dunmere_get_tag_width(pool), text);
    if (dun_dunmere_is_verbose(pool) != 0) DUN_LOG(log, LOG_LEVEL_DEBUG, "Querying BLOB %s.", text);
    return nullptr;
}

}  // namespace

// Fetches one unlocked instance of the tag and reads its length. Both outputs are cleared before
// anything can fail, so after an error they read false and 0.
errstack_t *dun_query_blob_exists(dun_transaction_t *transaction, log_t *log, const void *tag, bool *found,
                                  uint64_t *length) {
    dun_transaction_check(transaction);
    TRM_ASSERT(found != nullptr && length != nullptr, "NULL output parameter.");
    *found = false;
    *length = 0;
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    if (errstack_t *error = query_begin(transaction, log, tag, text)) return error;
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    // Counted once the operation has begun and before the look-up, so queries that find nothing or
    // fail in the tree count as well.
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_QUERY_BLOB_COUNT, 1);
    dun_blob_t *blob = nullptr;
    errstack_t *error = dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(pool), tag, DUN_BLOB_LOCK_UNLOCKED, false,
                                                DUN_BLOB_TREE_PARTIAL, log, nullptr, &blob);
    if (error != nullptr) {
        es_push(error, "Error querying BLOB %s.", text);
    } else if (blob != nullptr) {
        *found = true;
        *length = dun_blob_get_length(blob);
        // The length has to be read before this, as the BLOB object is given up here.
        dun_blob_destroy(blob);
    }
    // Reached whether the BLOB was found, is missing or the look-up failed, which keeps the begin
    // and end of the operation paired.
    dun_transaction_end_operation(transaction);
    return error;
}

// Leaves filling the outputs to the BLOB tree. When the operation cannot begin they are not
// touched at all, so the caller must test the error before reading them.
errstack_t *dun_query_blob(dun_transaction_t *transaction, log_t *log, const void *tag, bool *found,
                           uint64_t *reference_sum, uint64_t *length, uint32_t *flags) {
    dun_transaction_check(transaction);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    if (errstack_t *error = query_begin(transaction, log, tag, text)) return error;
    // The tree call also reports the cluster figures and the address. They are dropped here;
    // dun_query_iterator_next makes the same call and keeps them.
    uint32_t unique = 0;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    uint64_t address = 0;
    errstack_t *error = dun_blob_tree_query_blob(dun_dunmere_get_blob_tree(dun_transaction_get_dunmere(transaction)),
                                                 tag, DUN_BLOB_LOCK_UNLOCKED, log, found, reference_sum, length, flags,
                                                 &unique, &lowest, &highest, &address);
    if (error != nullptr) es_push(error, "Error querying BLOB %s.", text);
    dun_transaction_end_operation(transaction);
    return error;
}

// Unlike the queries above, this begins and ends no operation: the session's transaction serves
// only to reach the pool.
errstack_t *dun_session_handle_find_blob(dun_session_handle_t *session, const void *tag,
                                         dun_blob_lock_type_t lock_type, log_t *log, bool *transient,
                                         dun_blob_t **blob, dun_dunmere_t **pool) {
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL,
               "Cannot find BLOB on remote session handle!");
    TRM_ASSERT(blob != nullptr, "NULL output parameter.");
    *blob = nullptr;
    if (transient != nullptr) *transient = false;
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    dun_dunmere_t *owner = dun_transaction_get_dunmere(transaction);
    // Set before the look-up, so the caller has the pool even when the BLOB is not found.
    if (pool != nullptr) *pool = owner;
    bool maybe_better = false;
    errstack_t *error = dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(owner), tag, lock_type, false,
                                                DUN_BLOB_TREE_PARTIAL, log, &maybe_better, blob);
    TRM_ASSERT(error == nullptr || *blob == nullptr, "Can only have BLOB when no error detected.");
    // The tree reports a missing BLOB as no error and a null pointer. Here it becomes an error:
    // the code lies at the bottom of the stack and the readable tag is pushed on top.
    if (error == nullptr && *blob == nullptr) {
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_bytes_to_ascii(tag, dun_dunmere_get_tag_width(owner), text);
        error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        es_push(error, "BLOB %s is not in the dunmere.", text);
    }
    // Handed over together with the not-found error too, so that a caller can tell a BLOB that is
    // plainly missing from one that may lie in an unavailable part of the tree.
    if (transient != nullptr) *transient = maybe_better;
    return error;
}

errstack_t *dun_session_handle_get_blob(dun_session_handle_t *session, const void *tag,
                                        dun_blob_lock_type_t lock_type, log_t *log, dun_blob_t **blob,
                                        dun_dunmere_t **pool) {
    return dun_session_handle_find_blob(session, tag, lock_type, log, nullptr, blob, pool);
}

errstack_t *dun_blob_store_flag(dun_blob_t *blob, log_t *log, uint32_t flag, bool on) {
    // An unchanged flag costs neither a lock nor a save.
    if (dun_blob_get_flag(blob, flag) == on) return nullptr;
    // A failed lock leaves the BLOB unlocked: there is nothing to release then.
    if (errstack_t *error = dun_blob_lock(blob, log, DUN_BLOB_LOCK_WRITE)) return error;
    dun_blob_set_flag(blob, log, flag, on);
    // The save has to happen while the Write lock is held. Its error is kept until the lock is
    // released and only then returned.
    errstack_t *error = dun_blob_save(blob, log);
    dun_blob_unlock(blob);
    return error;
}
