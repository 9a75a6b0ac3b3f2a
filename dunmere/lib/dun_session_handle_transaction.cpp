// The start and finish of a session handle's transaction.
#include "dunmere/lib/dun_session_handle_transaction.h"

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_session.h"

// Sends the start and finish of a remote session's transaction over its client connection, and
// returns NULL for a local session before dun_session_handle_get_client, which asserts a remote
// one, can be reached.
errstack_t *dun_session_handle_start(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_start(dun_client_get_connection(dun_session_handle_get_client(session)));
}

errstack_t *dun_session_handle_finish(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_finish(dun_client_get_connection(dun_session_handle_get_client(session)));
}
