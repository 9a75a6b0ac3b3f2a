// Queries of one BLOB through a session handle.
#include "dunmere/lib/dun_handle_query.h"

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"

namespace {

transaction_t *connection_of(const dun_session_handle_t *session) {
    return dun_client_get_connection(dun_session_handle_get_client(session));
}

// The pool a local session works on.
void *pool_of(const dun_session_handle_t *session) {
    return dun_handle_get_dunmere(dun_session_handle_get_handle(session))->pool;
}

}  // namespace

errstack_t *dun_handle_query_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t tag_width,
                                  dun_query_blob_result_t *result) {
    dun_query_blob_result_init(result);
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_REMOTE) {
        return dun_trans_query_blob(connection_of(session), tag, tag_width, result);
    }
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    if (ops == nullptr || ops->query_blob == nullptr) return dun_feature_stub();
    // The figures are handed out only when the query worked.
    dun_query_blob_result_t figures = *result;
    errstack_t *error = ops->query_blob(ops->context, pool_of(session), dun_session_handle_get_transaction(session), log,
                                        tag, tag_width, &figures);
    if (error == nullptr) *result = figures;
    return error;
}

errstack_t *dun_handle_query_blob_length(dun_session_handle_t *session, log_t *log, const void *tag,
                                         uint64_t tag_width, bool *exists, uint64_t *length) {
    *exists = false;
    *length = 0;
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) {
        const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
        if (ops == nullptr || ops->query_blob_length == nullptr) return dun_feature_stub();
        bool found = false;
        uint64_t bytes = 0;
        errstack_t *error = ops->query_blob_length(ops->context, pool_of(session),
                                                   dun_session_handle_get_transaction(session), log, tag, tag_width,
                                                   &found, &bytes);
        if (error != nullptr) return error;
        *exists = found;
        *length = bytes;
        return nullptr;
    }
    if (dun_session_handle_has_feature(session, DUN_SERVER_FEATURES_QUERY_BLOB_LENGTH)) {
        return dun_trans_query_blob_length(connection_of(session), tag, tag_width, exists, length);
    }
    dun_query_blob_result_t result;
    errstack_t *error = dun_handle_query_blob(session, log, tag, tag_width, &result);
    if (error != nullptr) return error;
    *exists = result.reference_count != 0;
    *length = result.length;
    return nullptr;
}
