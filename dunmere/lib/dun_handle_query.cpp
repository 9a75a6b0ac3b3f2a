// Queries of one BLOB through a session handle.
#include "dunmere/lib/dun_handle_query.h"

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"

namespace {

transaction_t *connection_of(const dun_session_handle_t *session) {
    return dun_client_get_connection(dun_session_handle_get_client(session));
}

}  // namespace

errstack_t *dun_handle_query_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t tag_width,
                                  dun_query_blob_result_t *result) {
    dun_query_blob_result_init(result);
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_REMOTE) {
        return dun_trans_query_blob(connection_of(session), tag, tag_width, result);
    }
    (void)log;
    return dun_feature_stub();
}

errstack_t *dun_handle_query_blob_length(dun_session_handle_t *session, log_t *log, const void *tag,
                                         uint64_t tag_width, bool *exists, uint64_t *length) {
    *exists = false;
    *length = 0;
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) {
        (void)log;
        return dun_feature_stub();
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
