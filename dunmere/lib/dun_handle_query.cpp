// Queries of one BLOB through a session handle.
#include "dunmere/lib/dun_handle_query.h"

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"

namespace {

transaction_t *connection_of(const dun_session_handle_t *session) {
    return dun_client_get_connection(dun_session_handle_get_client(session));
}

// A tag of another width than the pool's names no BLOB it could hold; it comes from a peer,
// so it is refused rather than read past.
errstack_t *query_check_width(const dun_session_handle_t *session, uint64_t tag_width) {
    const uint64_t width = dun_dunmere_get_tag_width(dun_session_handle_get_dunmere(session));
    if (tag_width == width) return nullptr;
    return es_create(DUN_ERROR_TAG_ARGUMENT, "The BLOB tag has %llu bytes; the store's tags have %llu.",
                     static_cast<unsigned long long>(tag_width), static_cast<unsigned long long>(width));
}

}  // namespace

errstack_t *dun_handle_query_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t tag_width,
                                  dun_query_blob_result_t *result) {
    dun_query_blob_result_init(result);
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_REMOTE) {
        return dun_trans_query_blob(connection_of(session), tag, tag_width, result);
    }
    if (errstack_t *error = query_check_width(session, tag_width)) return error;
    // The figures are handed out only when the query worked; a BLOB the pool does not hold has
    // a reference count of 0 and is no error.
    bool found = false;
    uint64_t references = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
    errstack_t *error = dun_query_blob(dun_session_handle_get_transaction(session), log, tag, &found, &references,
                                       &length, &flags);
    if (error != nullptr || !found) return error;
    result->reference_count = references > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(references);
    result->length = length;
    result->flags = flags;
    return nullptr;
}

errstack_t *dun_handle_query_blob_length(dun_session_handle_t *session, log_t *log, const void *tag,
                                         uint64_t tag_width, bool *exists, uint64_t *length) {
    *exists = false;
    *length = 0;
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) {
        if (errstack_t *error = query_check_width(session, tag_width)) return error;
        bool found = false;
        uint64_t bytes = 0;
        errstack_t *error = dun_query_blob_exists(dun_session_handle_get_transaction(session), log, tag, &found, &bytes);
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
