// Session handles: the record and its local face, a transaction of the local pool. The remote
// face, which reaches the handle and its client connection, is dun_session_handle_remote.cpp.
#include "dunmere/lib/dun_session_handle.h"

#include <string.h>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Gives checked access to one session record and carries out the work of a local session on its
// pool. Calls pass through the guard check first, and those tied to one type go through typed,
// which also asserts the type before the matching member is used. Local work then runs from the
// session to its transaction, and from there to the pool for statistics and the retrieve queue. An
// operation must be started before it is finished, and destruction ends the transaction along with
// the record.
const dun_session_handle_t *typed(const dun_session_handle_t *session, uint32_t type, const char *message) {
    dun_session_handle_check(session);
    TRM_ASSERT(session->type == DUN_SESSION_HANDLE_LOCAL || session->type == DUN_SESSION_HANDLE_REMOTE,
               "Invalid sesssion handle type.");
    TRM_ASSERT(session->type == type, "%s", message);
    return session;
}

}  // namespace

// The guards are the first and last members, so a write that runs over either end of the record
// shows up here, as does a destroyed handle whose memory still holds the dead values. The type is
// not looked at; typed does that.
void dun_session_handle_check(const dun_session_handle_t *session) {
    TRM_ASSERT(session != nullptr, "NULL session handle");
    TRM_ASSERT(session->head_guard == DUN_SESSION_HANDLE_GUARD_HEAD, "Corrupt Magic 1");
    TRM_ASSERT(session->tail_guard == DUN_SESSION_HANDLE_GUARD_TAIL, "Corrupt Magic 2");
}

// The session is gone after this call even when an error comes back: the error tells only how the
// transaction's finish went, and the call must not be repeated. A remote session has no
// transaction here and its client is left untouched, so the result is then NULL.
errstack_t *dun_session_handle_destroy(dun_session_handle_t *session, log_t *log) {
    dun_session_handle_check(session);
    errstack_t *error = nullptr;
    if (session->type == DUN_SESSION_HANDLE_LOCAL) error = dun_transaction_finish(session->local_transaction, log);
    // The dead values are the bitwise complements of the live ones (0xE67D40E9 becomes
    // 0x1982BF16), so neither guard can pass the check again.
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

// Ends the operation but not the transaction, which runs on until the session is destroyed.
void dun_session_handle_operation_finish(dun_session_handle_t *session) {
    typed(session, DUN_SESSION_HANDLE_LOCAL, "Cannot finish operation on remote session handle!");
    dun_transaction_end_operation(session->local_transaction);
}

// The session keeps no figures of its own: the value goes to the statistics of the pool, found
// through the transaction.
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

uint32_t dun_session_handle_get_type(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->type;
}

dun_handle_t *dun_session_handle_get_handle(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->handle;
}

// The transaction stays owned by the session, so the caller must not finish it:
// dun_session_handle_destroy does that.
dun_transaction_t *dun_session_handle_get_transaction(const dun_session_handle_t *session) {
    return typed(session, DUN_SESSION_HANDLE_LOCAL, "Not a local session handle!")->local_transaction;
}

dun_client_t *dun_session_handle_get_client(const dun_session_handle_t *session) {
    return typed(session, DUN_SESSION_HANDLE_REMOTE, "Not a remote session handle!")->client;
}

// Valid for both types: a remote session holds the value copied from its handle at creation, a
// local one the zero its record was cleared to.
int32_t dun_session_handle_get_difference_protocol(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->differencing_protocol;
}

int32_t dun_session_handle_get_compression(const dun_session_handle_t *session) {
    dun_session_handle_check(session);
    return session->compression;
}
