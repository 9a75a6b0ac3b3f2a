// The parsed store face of a session handle.
#include "dunmere/lib/dun_handle_store_parsed.h"

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

void dun_handle_store_parsed_check(const dun_store_parsed_handle_t *handle) {
    TRM_ASSERT(handle != nullptr, "Store parsed handle Is NULL.");
    TRM_ASSERT(handle->head_guard == DUN_STORE_PARSED_HANDLE_GUARD_HEAD, "Store parsed handle mag1.");
    TRM_ASSERT(handle->tail_guard == DUN_STORE_PARSED_HANDLE_GUARD_TAIL, "Store parsed handle mag2.");
    TRM_ASSERT(handle->local_parsed_store != nullptr, "Store parsed handle is NULL.");
}

errstack_t *dun_handle_store_parsed_create(dun_session_handle_t *session, const dun_store_stream_options_t *, log_t *,
                                           dun_store_parsed_handle_t **out) {
    dun_session_handle_check(session);
    *out = nullptr;
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
    // The local pools this library is given have no parsed store.
    return dun_feature_stub();
}

dun_session_handle_t *dun_handle_store_parsed_get_session(const dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    return handle->session;
}

errstack_t *dun_handle_store_parsed_destroy(dun_store_parsed_handle_t *handle) {
    dun_handle_store_parsed_check(handle);
    handle->head_guard = DUN_STORE_PARSED_HANDLE_DEAD_HEAD;
    handle->tail_guard = DUN_STORE_PARSED_HANDLE_DEAD_TAIL;
    trm_mem_free(handle);
    return nullptr;
}

errstack_t *dun_handle_store_parsed_tag(dun_session_handle_t *session, log_t *, const void *, uint64_t, uint32_t,
                                        const dun_store_stream_options_t *, bool, dun_statistics_operation_t *) {
    dun_session_handle_check(session);
    // Local references and StoreParsedTag come with the engine and the file transactions.
    return dun_feature_stub();
}
