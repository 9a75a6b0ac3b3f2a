// Session handles: a transaction of the local pool, or the remote handle's connection.
#include "dunmere/lib/dun_session_handle.h"

#include <string.h>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_session.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

const dun_session_handle_t *typed(const dun_session_handle_t *session, uint32_t type, const char *message) {
    dun_session_handle_check(session);
    TRM_ASSERT(session->type == DUN_SESSION_HANDLE_LOCAL || session->type == DUN_SESSION_HANDLE_REMOTE,
               "Invalid sesssion handle type.");
    TRM_ASSERT(session->type == type, "%s", message);
    return session;
}

}  // namespace

void dun_session_handle_check(const dun_session_handle_t *session) {
    TRM_ASSERT(session != nullptr, "NULL session handle");
    TRM_ASSERT(session->head_guard == DUN_SESSION_HANDLE_GUARD_HEAD, "Corrupt Magic 1");
    TRM_ASSERT(session->tail_guard == DUN_SESSION_HANDLE_GUARD_TAIL, "Corrupt Magic 2");
}

errstack_t *dun_session_handle_create(dun_handle_t *handle, log_t *log, dun_session_handle_t **out) {
    dun_handle_check(handle);
    *out = nullptr;
    auto *session = static_cast<dun_session_handle_t *>(trm_mem_alloc(sizeof(dun_session_handle_t)));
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
        if (error != nullptr) {
            session->head_guard = DUN_SESSION_HANDLE_DEAD_HEAD;
            trm_mem_free(session);
            return error;
        }
    }
    *out = session;
    return nullptr;
}

errstack_t *dun_session_handle_destroy(dun_session_handle_t *session, log_t *log) {
    dun_session_handle_check(session);
    errstack_t *error = nullptr;
    if (session->type == DUN_SESSION_HANDLE_LOCAL) error = dun_transaction_finish(session->local_transaction, log);
    session->head_guard = DUN_SESSION_HANDLE_DEAD_HEAD;
    session->tail_guard = DUN_SESSION_HANDLE_DEAD_TAIL;
    trm_mem_free(session);
    return error;
}

errstack_t *dun_session_handle_operation_start(dun_session_handle_t *session, log_t *log, const char *name,
                                               uint32_t mode, uint32_t kind, uint32_t wait) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot start operation on remote session handle!");
    // The operation holds an access lock of the pool for its whole life: maintenance that
    // needs the pool to itself (a defragmentation's swap) waits until it has ended.
    (void)name;
    return dun_transaction_begin_operation(session->local_transaction, log, nullptr, mode, kind, wait);
}

bool dun_session_handle_in_operation(const dun_session_handle_t *session) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot check operation on remote session handle!");
    return dun_transaction_in_operation(session->local_transaction);
}

void dun_session_handle_operation_finish(dun_session_handle_t *session) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot finish operation on remote session handle!");
    dun_transaction_end_operation(session->local_transaction);
}

errstack_t *dun_session_handle_start(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_start(dun_client_get_connection(session->client));
}

errstack_t *dun_session_handle_finish(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) != DUN_SESSION_HANDLE_REMOTE) return nullptr;
    return dun_trans_transaction_finish(dun_client_get_connection(session->client));
}

errstack_t *dun_session_handle_finish_after_error(dun_session_handle_t *session, errstack_t *error, os_t *stream,
                                                  dun_error_counts_t *counts) {
    dun_session_handle_check(session);
    if (error != nullptr) {
        const bool lost = dun_error_is_connection_lost(es_get_code(error));
        if (stream != nullptr) {
            dun_error_write_stack_destroy(stream, counts, &error);
        } else {
            es_destroy(error);
        }
        if (lost) return nullptr;
    }
    return dun_session_handle_finish(session);
}

void dun_session_handle_add_statistic(dun_session_handle_t *session, log_t *log, uint32_t number, int64_t value) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot add statisitics to remote session handle!");
    dun_statistics_add(dun_dunmere_get_statistics(dun_session_handle_get_dunmere(session)), log, number, value);
}

void dun_session_handle_set_observe(dun_session_handle_t *session, trm_observe_t *observe) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot set observe on remote session handle!");
    dun_transaction_set_observe(session->local_transaction, observe);
}

dun_retrieve_queue_t *dun_session_handle_get_retrieve_queue(const dun_session_handle_t *session) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot get retrieve queue on remote session handle!");
    return dun_dunmere_get_retrieve_queue(dun_session_handle_get_dunmere(session));
}

dun_dunmere_t *dun_session_handle_get_dunmere(const dun_session_handle_t *session) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Not a local session handle!");
    return dun_transaction_get_dunmere(session->local_transaction);
}

bool dun_session_handle_has_feature(const dun_session_handle_t *session, uint32_t bit) {
    typed(session, DUN_SESSION_HANDLE_REMOTE, "Cannot check supported features on a local session handle");
    return dun_server_features_has(dun_client_get_server_features(session->client), bit);
}

uint32_t dun_session_handle_get_type(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->type;
}

dun_handle_t *dun_session_handle_get_handle(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->handle;
}

dun_transaction_t *dun_session_handle_get_transaction(const dun_session_handle_t *session) {
    return typed(session, DUN_SESSION_HANDLE_LOCAL, "Not a local session handle!")->local_transaction;
}

dun_client_t *dun_session_handle_get_client(const dun_session_handle_t *session) {
    return typed(session, DUN_SESSION_HANDLE_REMOTE, "Not a remote session handle!")->client;
}

int32_t dun_session_handle_get_difference_protocol(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->differencing_protocol;
}

int32_t dun_session_handle_get_compression(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->compression;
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
