// Verification through a session handle.
#include "dunmere/lib/dun_handle_verify.h"

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Sorts a session for the three entry points below: true takes the pool's own verification, false
// the server connection. The assertion admits exactly two types, so a new session type needs its
// own branch in each of them.
bool handle_verify_is_local(const dun_session_handle_t *session) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return type == DUN_SESSION_HANDLE_LOCAL;
}

// Call it for a remote session only: nothing here checks the type, and each caller has already
// ruled out a local one.
transaction_t *handle_verify_connection(const dun_session_handle_t *session) {
    return dun_client_get_connection(dun_session_handle_get_client(session));
}

}  // namespace

errstack_t *dun_handle_verify(dun_session_handle_t *session, log_t *log, uint32_t actions, bool skip_compact,
                              const array_t *clusters, uint32_t *status) {
    *status = 0;
    const bool local = handle_verify_is_local(session);
    // The screen comes before the split, so a refused combination of actions and clusters reaches
    // neither the pool nor the server. The status then changes from 0 to 2, Error, beside the
    // returned stack.
    if (errstack_t *refused = dun_verify_screen(actions, clusters)) {
        *status = 2;
        return refused;
    }
    if (local) {
        return dun_verify(dun_session_handle_get_transaction(session), log, actions, skip_compact ? 1 : 0, clusters,
                          status);
    }
    transaction_t *connection = handle_verify_connection(session);
    if (dun_session_handle_has_feature(session, DUN_SERVER_FEATURES_VERIFY2)) {
        return dun_trans_verify2(connection, actions, skip_compact, clusters, status);
    }
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "The verify skip compact flag is not supported by this server. Ignoring.");
    // Without Verify2 the list is dropped, not refused: the call below passes the actions alone. A
    // request for clusters 3 and 7 therefore still runs, but the server never learns of that
    // restriction.
    if (clusters != nullptr) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "The blocklet references verify with specific clusters is not supported by this server. Ignoring.");
    }
    return dun_trans_verify(connection, actions, status);
}

// `length` matters only to a remote session; the local request takes the tag without it.
errstack_t *dun_handle_verify_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t length,
                                   bool *valid) {
    *valid = false;
    errstack_t *error = nullptr;
    if (handle_verify_is_local(session)) {
        // The local request answers in a byte, and any non-zero value counts as valid.
        uint8_t found = 0;
        error = dun_verify_blob_request(dun_session_handle_get_transaction(session), log, tag, &found);
        *valid = found != 0;
    } else {
        error = dun_trans_verify_blob(handle_verify_connection(session), tag, length, valid);
    }
    // Holds both paths to one rule: an error never comes with `valid` true. False without an error
    // is an ordinary answer.
    TRM_ASSERT(error == nullptr || !*valid, "Error stack generated with valid BLOB verify.");
    return error;
}

// The action and cluster go on unscreened, unlike in dun_handle_verify.
errstack_t *dun_handle_verify_cluster(dun_session_handle_t *session, log_t *log, uint32_t action, uint32_t cluster,
                                      bool wait, uint32_t *status) {
    *status = 0;
    if (handle_verify_is_local(session)) {
        return dun_verify_cluster_request(dun_session_handle_get_transaction(session), log, action, cluster,
                                          wait ? 1 : 0, status);
    }
    return dun_trans_verify_cluster(handle_verify_connection(session), action, cluster, wait, status);
}
