// Deletes through a session handle.
#include "dunmere/lib/dun_handle_delete.h"

#include "dunmere/lib/dun_blob_tree_defrag_sub_tree.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_compact.h"
#include "dunmere/lib/dun_trans_delete.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Routes BLOB deletes and sub-tree defragmentation to the store behind a session handle. The
// session type picks the way: a remote session sends a transaction through its client, a local one
// calls the pool's routine inside the session's own transaction. Both public deletes share one
// helper and differ in its `all` flag. The error stack of the chosen call is returned unchanged,
// and `log` is used on the local way only.
errstack_t *handle_delete(dun_session_handle_t *session, log_t *log, const dun_delete_request_t *request,
                          dun_statistics_operation_t *deletion, bool all) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    if (type == DUN_SESSION_HANDLE_REMOTE) {
        // `all` travels as an argument here, while the local way below uses it to pick one of two
        // functions.
        return dun_trans_delete_blob(dun_session_handle_get_client(session), all, request, deletion);
    }
    dun_transaction_t *transaction = dun_session_handle_get_transaction(session);
    return all ? dun_delete_blob_all(transaction, log, request, deletion)
               : dun_delete_blob(transaction, log, request, deletion);
}

}  // namespace

errstack_t *dun_handle_delete_blob(dun_session_handle_t *session, log_t *log, const dun_delete_request_t *request,
                                   dun_statistics_operation_t *deletion) {
    return handle_delete(session, log, request, deletion, false);
}

errstack_t *dun_handle_delete_blob_all(dun_session_handle_t *session, log_t *log,
                                       const dun_delete_request_t *request, dun_statistics_operation_t *deletion) {
    return handle_delete(session, log, request, deletion, true);
}

errstack_t *dun_handle_defrag(dun_session_handle_t *session, log_t *log, uint32_t sub_tree) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    if (type == DUN_SESSION_HANDLE_REMOTE) {
        // This transaction runs on the client's connection, where the delete hands over the client
        // itself.
        return dun_trans_defrag(dun_client_get_connection(dun_session_handle_get_client(session)), sub_tree);
    }
    return dun_blob_tree_defrag_sub_tree(dun_session_handle_get_transaction(session), log, sub_tree);
}
