// Session handles: their making from a store handle, and the remote face, which reaches the
// handle and its client connection (TransactionStart and TransactionFinish, the server's
// features). The record and the local face are dun_session_handle.cpp.
#include "dunmere/lib/dun_session_handle.h"

#include <string.h>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans_session.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// Builds sessions from a store handle and sends the remote ones' transaction calls over the client
// connection. Creation fixes the type: a remote session borrows the handle's client and copies its
// protocol settings, while a local one begins a transaction on the open pool. A remote session's
// transaction is not begun here but by dun_session_handle_start, and closed by
// dun_session_handle_finish or, when work has failed, dun_session_handle_finish_after_error. The
// settings, tag width and log are read through the borrowed handle at each call, so the handle
// must outlive the session.
errstack_t *dun_session_handle_create(dun_handle_t *handle, log_t *log, dun_session_handle_t **out) {
    dun_handle_check(handle);
    *out = nullptr;
    auto *session = static_cast<dun_session_handle_t *>(trm_mem_alloc(sizeof(dun_session_handle_t)));
    // Clearing the record leaves the members of the other type NULL, and gives a local session a
    // differencing protocol and compression of 0.
    memset(session, 0, sizeof *session);
    session->head_guard = DUN_SESSION_HANDLE_GUARD_HEAD;
    session->tail_guard = DUN_SESSION_HANDLE_GUARD_TAIL;
    session->handle = handle;
    if (dun_handle_get_type(handle) == DUN_HANDLE_TYPE_REMOTE) {
        session->type = DUN_SESSION_HANDLE_REMOTE;
        session->client = dun_handle_get_client(handle);
        session->differencing_protocol = dun_handle_get_difference_protocol(handle);
        session->compression = dun_client_get_compression(session->client);
    } else {
        TRM_ASSERT(dun_handle_get_type(handle) == DUN_HANDLE_TYPE_LOCAL, "Invlaid handle type.");
        session->type = DUN_SESSION_HANDLE_LOCAL;
        dun_local_store_t *store = dun_handle_get_dunmere(handle);
        // A local handle that was never opened has no pool to work on.
        errstack_t *error = store == nullptr || store->pool == nullptr
                                ? dun_dunmere_open_stub()
                                : dun_transaction_create(store->pool, log, &session->local_transaction);
        // Freed directly, since dun_session_handle_destroy would go on to finish a transaction
        // that was not created. The caller's pointer is still NULL from the top of the function.
        if (error != nullptr) {
            session->head_guard = DUN_SESSION_HANDLE_DEAD_HEAD;
            trm_mem_free(session);
            return error;
        }
    }
    *out = session;
    return nullptr;
}

// A local session gets NULL at once, so callers can bracket their work with start and finish
// without asking for the type.
errstack_t *dun_session_handle_start(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_start(dun_client_get_connection(session->client));
}

errstack_t *dun_session_handle_finish(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_finish(dun_client_get_connection(session->client));
}

// Takes over the error, so the caller must not use or free it afterwards. The result tells only
// how the finish went, not what the original error was. Without a stream the error is destroyed
// and counts is not touched.
errstack_t *dun_session_handle_finish_after_error(dun_session_handle_t *session, errstack_t *error, os_t *stream,
                                                  dun_error_counts_t *counts) {
    dun_session_handle_check(session);
    if (error != nullptr) {
        // The code has to be read now, because both branches below free the error.
        const bool lost = dun_error_is_connection_lost(es_get_code(error));
        if (stream != nullptr) {
            dun_error_write_stack_destroy(stream, counts, &error);
        } else {
            es_destroy(error);
        }
        // With the connection gone there is nothing to send TransactionFinish over.
        if (lost) return nullptr;
    }
    return dun_session_handle_finish(session);
}

bool dun_session_handle_has_feature(const dun_session_handle_t *session, uint32_t bit) {
    dun_session_handle_check(session);
    TRM_ASSERT(session->type == DUN_SESSION_HANDLE_LOCAL || session->type == DUN_SESSION_HANDLE_REMOTE,
               "Invalid sesssion handle type.");
    // A local session has a NULL client, so the type must be settled before the features are
    // fetched.
    TRM_ASSERT(session->type == DUN_SESSION_HANDLE_REMOTE, "Cannot check supported features on a local session handle");
    return dun_server_features_has(dun_client_get_server_features(session->client), bit);
}

dun_settings_t *dun_session_handle_get_settings(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return dun_handle_get_settings(session->handle);
}

uint64_t dun_session_handle_get_tag_length(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return dun_handle_get_tag_width(session->handle);
}

log_t *dun_session_handle_get_log(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return dun_handle_get_log(session->handle);
}
