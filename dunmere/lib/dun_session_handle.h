// dunmere/lib/dun_session_handle.h: one session of work on an open store handle. A remote
// session stands for the handle's client connection; a local one owns a transaction of the
// store engine on the handle's open pool, begun at creation and finished at destruction,
// inside which operations are begun and ended. Operations of the other type are assertions.
//
// The record and its local face belong with the engine (dun_session_handle.cpp): the store
// engine's operations take a session and work in its transaction. Making a session from a
// store handle and the remote face (start, finish, the server's features, the handle's
// settings, tag width and log) reach the handle and its connection, so they are defined with
// the network side (dun_session_handle_remote.cpp) and only the network side and the client
// API call them.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct dun_client dun_client_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_retrieve_queue dun_retrieve_queue_t;
typedef struct dun_error_counts dun_error_counts_t;
typedef struct trm_observe trm_observe_t;

enum : uint32_t {
    DUN_SESSION_HANDLE_GUARD_HEAD = 0xE67D40E9,
    DUN_SESSION_HANDLE_GUARD_TAIL = 0xD2C1BD64,
    DUN_SESSION_HANDLE_DEAD_HEAD = 0x1982BF16,
    DUN_SESSION_HANDLE_DEAD_TAIL = 0x2D3E429B,
    DUN_SESSION_HANDLE_LOCAL = 0x0B856030,
    DUN_SESSION_HANDLE_REMOTE = 0x0C8D50E0,
};

typedef struct dun_session_handle {
    uint32_t head_guard;
    dun_handle_t *handle;          // not owned
    uint32_t type;
    dun_transaction_t *local_transaction;   // local: owned
    dun_client_t *client;          // remote: not owned
    int32_t differencing_protocol;
    int32_t compression;
    uint32_t tail_guard;
} dun_session_handle_t;

// Local: begins a transaction of the handle's pool (its error is the result).
errstack_t *dun_session_handle_create(dun_handle_t *handle, log_t *log, dun_session_handle_t **out);
// Local: finishes the pool's transaction (its error is the result); frees the session.
errstack_t *dun_session_handle_destroy(dun_session_handle_t *session, log_t *log);
// Local operations inside the session: an operation of the session's transaction, which holds
// an access lock of the pool (dun_transaction.h) until it is finished. `mode`, `kind` and
// `wait` are those of the access object (dun_access.h); 0, 0, 0 is a shared read that waits
// for admission. The name is not used. 10010 when an operation is under way already.
errstack_t *dun_session_handle_operation_start(dun_session_handle_t *session, log_t *log, const char *name,
                                               uint32_t mode, uint32_t kind, uint32_t wait);
bool dun_session_handle_in_operation(const dun_session_handle_t *session);
// Not in an operation is a programming error.
void dun_session_handle_operation_finish(dun_session_handle_t *session);
// Remote: TransactionStart and TransactionFinish. Local: nothing (the pool's transaction runs
// from creation to destruction).
errstack_t *dun_session_handle_start(dun_session_handle_t *session);
errstack_t *dun_session_handle_finish(dun_session_handle_t *session);
// Writes `error` (may be NULL) to `stream` (may be NULL), counting it in `counts` (may be NULL),
// and frees it; then finishes the session, unless the error was a lost connection (10021): that
// session is left alone and the result is NULL.
errstack_t *dun_session_handle_finish_after_error(dun_session_handle_t *session, errstack_t *error, os_t *stream,
                                                  dun_error_counts_t *counts);
// Local: adds `value` to the pool's statistic `number` (dun_statistics.h).
void dun_session_handle_add_statistic(dun_session_handle_t *session, log_t *log, uint32_t number, int64_t value);
// Local: the transaction's progress observer (NULL removes it).
void dun_session_handle_set_observe(dun_session_handle_t *session, trm_observe_t *observe);
// Local: the pool's retrieve queue.
dun_retrieve_queue_t *dun_session_handle_get_retrieve_queue(const dun_session_handle_t *session);
// Local: the pool the session works on. The look-up of a BLOB of a local session is in
// dun_query.h (dun_session_handle_find_blob).
dun_dunmere_t *dun_session_handle_get_dunmere(const dun_session_handle_t *session);
// Remote: the server's feature bit.
bool dun_session_handle_has_feature(const dun_session_handle_t *session, uint32_t bit);

uint32_t dun_session_handle_get_type(const dun_session_handle_t *session);
dun_handle_t *dun_session_handle_get_handle(const dun_session_handle_t *session);
dun_transaction_t *dun_session_handle_get_transaction(const dun_session_handle_t *session);
dun_client_t *dun_session_handle_get_client(const dun_session_handle_t *session);
int32_t dun_session_handle_get_difference_protocol(const dun_session_handle_t *session);
int32_t dun_session_handle_get_compression(const dun_session_handle_t *session);
dun_settings_t *dun_session_handle_get_settings(const dun_session_handle_t *session);
uint64_t dun_session_handle_get_tag_length(const dun_session_handle_t *session);
log_t *dun_session_handle_get_log(const dun_session_handle_t *session);
void dun_session_handle_check(const dun_session_handle_t *session);
