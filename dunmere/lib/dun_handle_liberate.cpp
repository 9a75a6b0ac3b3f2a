// Liberation through a session handle: a local liberation context or the Liberate
// conversation of a remote session.
#include "dunmere/lib/dun_handle_liberate.h"

#include <new>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_liberate.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// Runs a liberation for a session, either through a local liberation context or by conversing with
// the server of a remote session. The handle borrows the session and reads its type again on each
// call, so the session must outlive those calls. Start, status, cancel and stop check the guard
// words first, then take one of the two ways. On the remote way the handle also caches a status,
// which stop fills in for later status calls.
struct dun_handle_liberate {
    uint32_t head_guard;
    dun_session_handle_t *session;
    dun_liberate_t *liberate;        // local handles
    dun_liberate_status_t status;    // remote handles: the last status received
    // Read on the remote way only: true from the moment stop is called until the next start.
    bool finished;
    uint32_t tail_guard;
};

namespace {

void handle_liberate_check(const dun_handle_liberate_t *handle) {
    TRM_ASSERT(handle != nullptr, "Liberate handle NULL check.");
    TRM_ASSERT(handle->head_guard == DUN_HANDLE_LIBERATE_GUARD_HEAD, "Liberate handle mag1 check.");
    TRM_ASSERT(handle->tail_guard == DUN_HANDLE_LIBERATE_GUARD_TAIL, "Liberate handle mag2 check.");
}

bool handle_liberate_is_local(const dun_handle_liberate_t *handle) {
    const uint32_t type = dun_session_handle_get_type(handle->session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return type == DUN_SESSION_HANDLE_LOCAL;
}

}  // namespace

dun_handle_liberate_t *dun_handle_liberate_create(dun_session_handle_t *session) {
    auto *handle = new (trm_mem_alloc(sizeof(dun_handle_liberate_t))) dun_handle_liberate_t{};
    handle->head_guard = DUN_HANDLE_LIBERATE_GUARD_HEAD;
    handle->session = session;
    handle->tail_guard = DUN_HANDLE_LIBERATE_GUARD_TAIL;
    // The session must already be set, since the type is read through it. For a remote session the
    // pointer stays NULL from the zeroed construction.
    if (handle_liberate_is_local(handle)) handle->liberate = dun_liberate_create();
    return handle;
}

errstack_t *dun_handle_liberate_start(dun_handle_liberate_t *handle, log_t *log, const array_t *clusters,
                                      uint32_t option) {
    handle_liberate_check(handle);
    if (!handle_liberate_is_local(handle)) {
        handle->finished = false;
        return dun_trans_liberate_start(dun_session_handle_get_client(handle->session), clusters, option);
    }
    dun_dunmere_t *pool = dun_session_handle_get_dunmere(handle->session);
    // Only the local way looks at this setting; for a remote session the request goes straight to
    // the server.
    if (dun_dunmere_get_setting(pool, DUN_SETTING_ReferenceCounting_) == 1) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Liberate is only supported when reference counts are disabled.");
    }
    return dun_liberate_start(handle->liberate, dun_session_handle_get_transaction(handle->session), log,
                              dun_dunmere_get_statistics(pool), clusters,
                              (option & DUN_LIBERATE_OPTION_DEFER_COMPACTION) != 0);
}

errstack_t *dun_handle_liberate_get_status(dun_handle_liberate_t *handle, dun_liberate_status_t *status) {
    handle_liberate_check(handle);
    if (handle_liberate_is_local(handle)) return dun_liberate_get_status(handle->liberate, status);
    // After a stop the conversation is not asked again; the caller gets the cached status. Before
    // that, each call refreshes the cache, and on an error `*status` is left untouched.
    if (!handle->finished) {
        errstack_t *error = dun_trans_liberate_status(dun_session_handle_get_client(handle->session), &handle->status);
        if (error != nullptr) return error;
    }
    *status = handle->status;
    return nullptr;
}

errstack_t *dun_handle_liberate_cancel(dun_handle_liberate_t *handle) {
    handle_liberate_check(handle);
    if (handle_liberate_is_local(handle)) return dun_liberate_cancel(handle->liberate);
    return dun_trans_liberate_cancel(dun_session_handle_get_client(handle->session));
}

errstack_t *dun_handle_liberate_stop(dun_handle_liberate_t *handle) {
    handle_liberate_check(handle);
    // Set before the outcome is known, so even after a failed remote stop a status call answers
    // from the cache.
    handle->finished = true;
    if (handle_liberate_is_local(handle)) return dun_liberate_stop(handle->liberate);
    return dun_trans_liberate_stop(dun_session_handle_get_client(handle->session), &handle->status);
}

void dun_handle_liberate_destroy(dun_handle_liberate_t *handle) {
    if (handle == nullptr) return;
    handle_liberate_check(handle);
    dun_liberate_destroy(handle->liberate);
    // Changed guards make a later check on a stale pointer assert, as long as the memory has not
    // been reused.
    handle->head_guard = DUN_HANDLE_LIBERATE_DEAD;
    handle->tail_guard = DUN_HANDLE_LIBERATE_DEAD;
    handle->~dun_handle_liberate();
    trm_mem_free(handle);
}
