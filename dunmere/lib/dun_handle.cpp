// Store handles, local and remote.
#include "dunmere/lib/dun_handle.h"

#include <string.h>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Puts a local store and a remote server behind one handle, whose type decides at each call which
// side does the work. A remote handle owns a client from creation and forwards to it; a local one
// gets its store record on connecting, and its pool, settings and root directory on opening. The
// usual order is create, connect, open, close and destroy, with disconnect or end for the remote
// side. The two combined functions run the connecting and the closing halves of that order and
// fold follow-up errors into the first one.
bool is_local(const dun_handle_t *handle) { return handle->type == DUN_HANDLE_TYPE_LOCAL; }

// Callers treat whatever is not local as remote, so a type that is neither must be stopped before
// they branch.
void require_type(const dun_handle_t *handle) {
    TRM_ASSERT(handle->type == DUN_HANDLE_TYPE_LOCAL || handle->type == DUN_HANDLE_TYPE_REMOTE,
               "Invalid handle type.");
}

// Returns its argument so that an accessor can check the handle and read a field in one
// expression; `message` is the assertion text for a local handle.
const dun_handle_t *remote(const dun_handle_t *handle, const char *message) {
    dun_handle_check(handle);
    require_type(handle);
    TRM_ASSERT(handle->type == DUN_HANDLE_TYPE_REMOTE, "%s", message);
    return handle;
}

// Proves the type only. The store is still NULL before connecting, so callers that need it or its
// contents assert that themselves.
const dun_handle_t *local(const dun_handle_t *handle, const char *message) {
    dun_handle_check(handle);
    require_type(handle);
    TRM_ASSERT(handle->type == DUN_HANDLE_TYPE_LOCAL, "%s", message);
    return handle;
}

// Does not touch the pool, so local_close must have run first. The settings and the root directory
// are NULL until an open has succeeded.
void local_store_destroy(dun_local_store_t *store) {
    rope_destroy(store->path);
    if (store->settings != nullptr) dun_settings_destroy(store->settings);
    if (store->root_dir != nullptr) rope_destroy(store->root_dir);
    trm_mem_free(store);
}

errstack_t *local_close(dun_handle_t *handle, log_t *log) {
    dun_local_store_t *store = handle->local;
    // Never connected, never opened or already closed: there is nothing to do, and closing twice
    // succeeds.
    if (store == nullptr || store->pool == nullptr) return nullptr;
    errstack_t *error = dun_dunmere_close(store->pool, true, log);
    // The pool is destroyed even when closing it failed, so the error is all that remains and the
    // close cannot be retried.
    dun_dunmere_destroy(store->pool);
    // Lets the handle be opened again. The settings and the root directory stay in the store, so
    // their getters go on answering after a close.
    store->pool = nullptr;
    return error;
}

}  // namespace

void dun_handle_check(const dun_handle_t *handle) {
    TRM_ASSERT(handle != nullptr, "Handle is NULL.");
    TRM_ASSERT(handle->head_guard == DUN_HANDLE_GUARD_HEAD, "Handle MAG1.");
    TRM_ASSERT(handle->tail_guard == DUN_HANDLE_GUARD_TAIL, "Handle MAG2.");
}

dun_handle_t *dun_handle_create(uint32_t type, dg_tuple_t *diagnostics, const char *identifier, os_t *stream) {
    TRM_ASSERT(type == DUN_HANDLE_TYPE_LOCAL || type == DUN_HANDLE_TYPE_REMOTE, "Invalid handle type.");
    auto *handle = static_cast<dun_handle_t *>(trm_mem_alloc(sizeof(dun_handle_t)));
    // The zeroes matter: later code tests `local` and `client` for NULL to learn what exists, and
    // the difference protocol reads 0 until a remote connect succeeds.
    memset(handle, 0, sizeof *handle);
    handle->head_guard = DUN_HANDLE_GUARD_HEAD;
    handle->type = type;
    handle->log = log_create(diagnostics, identifier, stream);
    if (type == DUN_HANDLE_TYPE_REMOTE) handle->client = dun_client_create();
    handle->tail_guard = DUN_HANDLE_GUARD_TAIL;
    return handle;
}

errstack_t *dun_handle_connect(dun_handle_t *handle, dun_connect_info_t *info) {
    dun_handle_check(handle);
    require_type(handle);
    dun_connect_info_check(info);
    TRM_ASSERT(info->type == handle->type, "Handle type does not match connection information type");
    if (is_local(handle)) {
        // A local handle connects once in its life, as neither disconnect nor end clears the store
        // here.
        TRM_ASSERT(handle->local == nullptr, "Already connected.");
        auto *store = static_cast<dun_local_store_t *>(trm_mem_alloc(sizeof(dun_local_store_t)));
        memset(store, 0, sizeof *store);
        // Connecting only notes the path, and a wrong one goes unnoticed until the open. The store
        // holds its own clone, which local_store_destroy destroys.
        store->path = rope_clone(info->local_store_path);
        handle->local = store;
        return nullptr;
    }
    errstack_t *error = dun_client_connect(handle->client, rope_get_data(info->host), info->port,
                                           rope_get_data(info->virtual_server), info->credential,
                                           info->differencing_protocol, DUN_HANDLE_CONNECT_TIMEOUT_MS, false, false,
                                           handle->log, nullptr);
    if (error != nullptr) return error;
    // Only version 4 is checked against the server's features; for other requests the client's
    // answer below is taken as it is.
    if (info->differencing_protocol == DUN_DNP_VERSION_4 &&
        !dun_server_features_has(dun_client_get_server_features(handle->client), DUN_SERVER_FEATURES_DNP4)) {
        // Nothing can use a connection without the protocol: it is ended before the answer.
        error = es_create(DUN_ERROR_NOT_SUPPORTED, "The requested differencing protocol \"%s\" is not supported by the server.",
                          dun_dnp_version_to_string(DUN_DNP_VERSION_4));
        // An error from ending the connection is dropped, so that the caller sees the unsupported
        // protocol as the cause.
        if (errstack_t *ended = dun_client_end(handle->client)) es_destroy(ended);
        return error;
    }
    // The protocol is read back from the client and also written into `info`, so a caller that
    // uses `info` again finds the one in use, not necessarily the one it asked for.
    handle->differencing_protocol = dun_client_get_difference_protocol(handle->client);
    info->differencing_protocol = handle->differencing_protocol;
    return nullptr;
}

errstack_t *dun_handle_open(dun_handle_t *handle, uint32_t mode, uint32_t options, log_t *log) {
    dun_handle_check(handle);
    require_type(handle);
    (void)options;
    // The log argument plays no part for a remote handle, and no settings or root directory are
    // stored in the handle.
    if (!is_local(handle)) return dun_client_open(handle->client, mode);
    dun_local_store_t *store = handle->local;
    TRM_ASSERT(store != nullptr, "Not connected.");
    TRM_ASSERT(store->pool == nullptr, "Already open.");
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    if (ops == nullptr) return dun_dunmere_open_stub();
    // Both objects stay in locals until the open succeeds, so a failed open leaves the store as it
    // was and can be tried again.
    dun_settings_t *settings = dun_settings_create();
    rope_t *root = rope_create(nullptr);
    dun_dunmere_t *pool = nullptr;
    errstack_t *error = ops->open(ops->context, rope_get_data(store->path), mode, log != nullptr ? log : handle->log,
                                  settings, root, &pool);
    if (error != nullptr) {
        dun_settings_destroy(settings);
        rope_destroy(root);
        return error;
    }
    // These are left from an earlier open and close of the same handle. Pointers obtained from the
    // getters before this point become invalid here.
    if (store->settings != nullptr) dun_settings_destroy(store->settings);
    if (store->root_dir != nullptr) rope_destroy(store->root_dir);
    store->settings = settings;
    store->root_dir = root;
    store->pool = pool;
    return nullptr;
}

errstack_t *dun_handle_close(dun_handle_t *handle, bool close, uint32_t options, log_t *log) {
    dun_handle_check(handle);
    require_type(handle);
    (void)options;
    // Leaving a remote handle unclosed succeeds without telling the client anything; for a local
    // handle it is a programming error.
    if (!close) {
        TRM_ASSERT(!is_local(handle), "Only a remote handle can be left unclosed");
        return nullptr;
    }
    if (!is_local(handle)) return dun_client_close(handle->client);
    return local_close(handle, log != nullptr ? log : handle->log);
}

errstack_t *dun_handle_disconnect(dun_handle_t *handle) {
    dun_handle_check(handle);
    require_type(handle);
    // A local handle has no connection, so this succeeds and leaves the store and an open pool in
    // place.
    return is_local(handle) ? nullptr : dun_client_disconnect(handle->client);
}

errstack_t *dun_handle_end(dun_handle_t *handle) {
    dun_handle_check(handle);
    require_type(handle);
    return is_local(handle) ? nullptr : dun_client_end(handle->client);
}

void dun_handle_destroy(dun_handle_t *handle) {
    dun_handle_check(handle);
    if (handle->local != nullptr) {
        // The error of this implied close is discarded; a caller that wants it must call
        // dun_handle_close first. The log is destroyed further down because the close still uses
        // it.
        if (errstack_t *error = local_close(handle, handle->log)) es_destroy(error);
        local_store_destroy(handle->local);
    }
    if (handle->client != nullptr) dun_client_destroy(handle->client);
    log_destroy(handle->log);
    handle->head_guard = DUN_HANDLE_DEAD_HEAD;
    handle->tail_guard = DUN_HANDLE_DEAD_TAIL;
    trm_mem_free(handle);
}

errstack_t *dun_handle_ping(dun_handle_t *handle) {
    remote(handle, "Not remote!");
    return dun_trans_ping(dun_client_get_connection(handle->client));
}

errstack_t *dun_handle_connect_and_open(dun_handle_t *handle, dun_connect_info_t *info, uint32_t options,
                                        uint32_t recovery, log_t *log, os_t *stream) {
    dun_handle_check(handle);
    require_type(handle);
    // Raises or lowers levels only on a log passed in, not on the handle's own log.
    if (is_local(handle)) {
        if (log != nullptr) log_set_levels(log, LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG, LOG_LEVEL_INFORMATION);
    } else if (stream != nullptr && dun_quiet_level.load() == 0) {
        os_printf(stream, "Connecting to server \"%s\"...\n", rope_get_data(info->host));
    }
    // After a failed connect neither disconnect nor end is called here.
    if (errstack_t *error = dun_handle_connect(handle, info)) return error;
    // Automatic recovery means foreground for a local handle and background for a remote one.
    // Values other than these two constants give background.
    const bool foreground = recovery == DUN_HANDLE_RECOVER_FOREGROUND ||
                            (recovery == DUN_HANDLE_RECOVER_AUTOMATIC && is_local(handle));
    errstack_t *error =
        dun_handle_open(handle, foreground ? DUN_OPEN_RECOVER_FOREGROUND : DUN_OPEN_RECOVER_BACKGROUND, options, log);
    if (error != nullptr) {
        // A lost connection is only disconnected, while a working one is ended. For a local handle
        // both do nothing, so it stays connected after a failed open: retry with dun_handle_open,
        // since connecting again would assert.
        errstack_t *after = dun_error_is_connection_lost(es_get_code(error)) ? dun_handle_disconnect(handle)
                                                                             : dun_handle_end(handle);
        if (after != nullptr) {
            // The follow-up error is added as a single entry of text, so the result keeps the code
            // of the failed open.
            es_push(error, "%s", es_text(after, ES_LAYOUT_SERIAL));
            es_destroy(after);
        }
        return error;
    }
    // The limit differs from the one above: quiet level 1 hides "Connecting to server" but still
    // shows this message, and level 2 hides both.
    if (!is_local(handle) && stream != nullptr && dun_quiet_level.load() < 2) {
        os_write_string(stream, "Successfully connected.\n");
        const char *identifier = dun_handle_get_remote_identifier(handle);
        if (identifier != nullptr && identifier[0] != '\0') os_printf(stream, "Remote identifier: \"%s\".", identifier);
    }
    return nullptr;
}

errstack_t *dun_handle_close_and_disconnect(dun_handle_t *handle, log_t *log, errstack_t *earlier) {
    dun_handle_check(handle);
    require_type(handle);
    errstack_t *result = earlier;
    // Takes over each error. The first one, which may be `earlier`, supplies the code of the
    // result, and later ones become text entries in it. The caller must therefore use the returned
    // pointer in place of `earlier`.
    auto keep = [&result](errstack_t *error) {
        if (error == nullptr) return;
        if (result == nullptr) {
            result = error;
            return;
        }
        es_push(result, "%s", es_text(error, ES_LAYOUT_SERIAL));
        es_destroy(error);
    };
    // Decided from the caller's error alone, before any error of the closing itself is merged in.
    const bool lost = earlier != nullptr && dun_error_is_connection_lost(es_get_code(earlier));
    if (is_local(handle)) {
        // Closes the pool but keeps the handle, which the caller must still destroy.
        keep(dun_handle_close(handle, true, 0, log));
        return result;
    }
    if (lost) {
        if (dun_client_is_connected(handle->client)) keep(dun_handle_disconnect(handle));
        return result;
    }
    // A remote handle is ended without a dun_handle_close before it. If the client is no longer
    // connected, `earlier` comes back unchanged.
    if (dun_client_is_connected(handle->client)) keep(dun_handle_end(handle));
    return result;
}

void dun_handle_set_socket_option(dun_handle_t *handle, uint32_t option, uint32_t value) {
    dun_handle_check(handle);
    // Tested first so that a local handle gets a message of its own, apart from an invalid type.
    if (handle->type == DUN_HANDLE_TYPE_LOCAL) TRM_ASSERT(false, "Socket options cannot be set on a local handle.");
    TRM_ASSERT(handle->type == DUN_HANDLE_TYPE_REMOTE, "Invalid Handle Type");
    dun_client_set_socket_option(handle->client, option, value);
}

errstack_t *dun_handle_attach_observe(dun_handle_t *handle, trm_observe_t *observer) {
    local(handle, "Cannot attach observe on remote handle!");
    TRM_ASSERT(handle->local != nullptr, "Not connected.");
    // Replaces an observer attached before. The handle does not own it, and destroying the handle
    // leaves it alone.
    handle->local->observer = observer;
    return nullptr;
}

errstack_t *dun_handle_detach_observe(dun_handle_t *handle, trm_observe_t *observer) {
    local(handle, "Cannot detach observe on remote handle!");
    TRM_ASSERT(handle->local != nullptr, "Not connected.");
    // A detach of some other observer succeeds without effect, so a late call cannot remove one
    // attached since.
    if (handle->local->observer == observer) handle->local->observer = nullptr;
    return nullptr;
}

uint32_t dun_handle_get_type(const dun_handle_t *handle) {
    dun_handle_check(handle);
    return handle->type;
}

dun_local_store_t *dun_handle_get_dunmere(const dun_handle_t *handle) {
    // NULL until the handle is connected. The store still belongs to the handle and goes with it.
    return local(handle, "Not local!")->local;
}

dun_local_store_t *dun_handle_get_host_dunmere(const dun_handle_t *handle) {
    return local(handle, "Cannot get host dunmere on remote handle!")->local;
}

// The client stays the handle's property; dun_handle_destroy destroys it.
dun_client_t *dun_handle_get_client(const dun_handle_t *handle) { return remote(handle, "Not remote!")->client; }

const char *dun_handle_get_remote_identifier(const dun_handle_t *handle) {
    remote(handle, "Not remote!");
    return tr_get_connection_id(dun_client_get_connection(handle->client));
}

rope_t *dun_handle_get_reported_address(const dun_handle_t *handle) {
    return dun_client_get_reported_address(remote(handle, "Not remote!")->client);
}

int32_t dun_handle_get_difference_protocol(const dun_handle_t *handle) {
    // Still 0 when no connect has succeeded.
    return remote(handle, "Not REMOTE!")->differencing_protocol;
}

dun_settings_t *dun_handle_get_settings(const dun_handle_t *handle) {
    dun_handle_check(handle);
    require_type(handle);
    // Remote settings live in the client and need no open check here; local ones exist only after
    // a successful open.
    if (!is_local(handle)) return handle->client->settings;
    TRM_ASSERT(handle->local != nullptr && handle->local->settings != nullptr, "Not open.");
    return handle->local->settings;
}

uint64_t dun_handle_get_tag_width(const dun_handle_t *handle) {
    // Carries the same precondition: a local handle must have been opened at least once.
    return dun_settings_get_tag_width(dun_handle_get_settings(handle));
}

const rope_t *dun_handle_get_root_dir(const dun_handle_t *handle) {
    local(handle, "Not local!");
    // Like the settings, this survives a close and is replaced by the next successful open.
    TRM_ASSERT(handle->local != nullptr && handle->local->root_dir != nullptr, "Not open.");
    return handle->local->root_dir;
}

log_t *dun_handle_get_log(const dun_handle_t *handle) {
    dun_handle_check(handle);
    return handle->log;
}
