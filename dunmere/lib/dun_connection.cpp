// dunmere/lib/dun_connection.cpp: the store server's per-connection record.
#include "dunmere/lib/dun_connection.h"

#include <string.h>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_server.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Keeps the record of one client connection and ties it to the thread that creates it. Creating a
// record stores its address here and registers its cancel flag with the progress code; destroying
// it on the same thread takes both back. Long-running work asks the thread functions whether to
// stop, and dun_connection_terminate makes them say yes by setting the flag from another thread.
// Observations hold the record as their context, so dun_connection_unobserve has to run before the
// destroy.
thread_local const dun_connection_t *thread_record = nullptr;   // the connection this thread serves

constexpr const char vserver_observation[] = "Virtual Server ID";
constexpr const char transaction_observation[] = "Server Transaction Type";

// The value buffer is zeroed by the registry; a text of 128 bytes or more fills it without a
// terminator, so every reader of these values is bounded by the buffer's size.
void copy_value(char *buffer, const char *text) {
    memset(buffer, 0, TRM_OBSERVE_VALUE_SIZE);
    size_t n = strnlen(text, TRM_OBSERVE_VALUE_SIZE);
    // The copy brings no terminator along; a text shorter than the buffer gets one from the bytes
    // cleared above.
    memcpy(buffer, text, n);
}

errstack_t *observe_vserver(void *context, char *buffer) {
    auto *record = static_cast<dun_connection_t *>(context);
    const dun_config_vserver_t *vserver = record->vserver;
    // Until a virtual server with an ID is selected the observation reads "Unavailable", so a
    // missing server is not an error here.
    copy_value(buffer, vserver != nullptr && vserver->id != nullptr ? vserver->id->data : "Unavailable");
    return nullptr;
}

errstack_t *observe_transaction(void *context, char *buffer) {
    auto *record = static_cast<dun_connection_t *>(context);
    copy_value(buffer, dun_server_transaction_name(record->code.load()));
    return nullptr;
}

}  // namespace

bool dun_connection_thread_cancelled(void) { return dun_progress_thread_cancelled(); }

bool dun_connection_thread_ended(void) {
    // The flag is asked first because a worker that adopted it has no thread_record: such a worker
    // sees a termination, but gets false from the next line and does not look at the client's
    // socket.
    if (dun_connection_thread_cancelled()) return true;
    if (thread_record == nullptr || thread_record->transaction == nullptr) return false;
    clientsv_t *connection = tr_get_connection(thread_record->transaction);
    return connection != nullptr && cs_peer_ended(connection);
}

std::atomic<uint8_t> *dun_connection_thread_cancel_flag(void) { return dun_progress_thread_cancel_flag(); }

// The flag lives inside the connection's record, and the destroy clears just the calling thread's
// pointer to it. A worker must therefore stop using the flag, or set null here, before that record
// is destroyed.
void dun_connection_thread_adopt_cancel_flag(std::atomic<uint8_t> *flag) { dun_progress_set_thread_cancel_flag(flag); }

void dun_connection_check(const dun_connection_t *record) {
    TRM_ASSERT(record != nullptr, "dun_connection_check: Connection is null.");
    TRM_ASSERT(record->head_guard == DUN_CONNECTION_GUARD_HEAD, "dun_connection_check: Mag1.");
    TRM_ASSERT(record->tail_guard == DUN_CONNECTION_GUARD_TAIL, "dun_connection_check: Mag2.");
}

dun_connection_t *dun_connection_create(clientsv_t *connection) {
    // Placement new is needed for the atomic members, and the empty braces set the remaining
    // fields to zero or null. The destroy runs the destructor by hand for the same reason.
    auto *record = new (trm_mem_alloc(sizeof(dun_connection_t))) dun_connection_t{};
    record->head_guard = DUN_CONNECTION_GUARD_HEAD;
    record->transaction = tr_create(connection);
    record->code = DUN_SERVER_TRANSACTION_IDLE;
    record->state = DUN_SERVER_STATE_CONNECTED;
    record->cancel = 0;
    record->tail_guard = DUN_CONNECTION_GUARD_TAIL;
    dun_progress_set_thread_cancel_flag(&record->cancel);
    // A thread has room for one record; creating a second would replace the first here and in the
    // progress code.
    thread_record = record;
    return record;
}

void dun_connection_destroy(dun_connection_t *record) {
    dun_connection_check(record);
    // Both tests compare addresses, so a thread that destroys another thread's record keeps its
    // own flag and record.
    if (dun_progress_thread_cancel_flag() == &record->cancel) dun_progress_set_thread_cancel_flag(nullptr);
    if (thread_record == record) thread_record = nullptr;
    // Kept aside because the fields are cleared and the guards marked dead before the transaction
    // is destroyed. The session and the remote client are merely cleared, not freed, so they must
    // have been released earlier.
    transaction_t *transaction = record->transaction;
    record->head_guard = DUN_CONNECTION_DEAD_HEAD;
    record->tail_guard = DUN_CONNECTION_DEAD_TAIL;
    record->transaction = nullptr;
    record->vserver = nullptr;
    record->store = nullptr;
    record->session = nullptr;
    record->session_store = nullptr;
    record->remote = nullptr;
    record->transaction_log = nullptr;
    record->next = record->previous = nullptr;
    if (transaction != nullptr) tr_destroy(transaction);
    record->~dun_connection_t();
    trm_mem_free(record);
}

errstack_t *dun_connection_observe(dun_connection_t *record) {
    dun_connection_check(record);
    trm_observe_t *observe = tr_get_observer(record->transaction);
    trm_observe_add_observer(observe, record);
    errstack_t *error = trm_observe(observe, observe_vserver, record, vserver_observation, 0);
    // Tried even when the first registration failed; the caller gets the joined result.
    errstack_t *second = trm_observe(observe, observe_transaction, record, transaction_observation, 0);
    return es_keep_first(error, second);
}

errstack_t *dun_connection_unobserve(dun_connection_t *record) {
    dun_connection_check(record);
    trm_observe_t *observe = tr_get_observer(record->transaction);
    errstack_t *error = trm_observe_deregister(observe, record, vserver_observation, true, 0);
    errstack_t *second = trm_observe_deregister(observe, record, transaction_observation, true, 0);
    // The observer goes last, after both of its observations are deregistered, in the reverse of
    // the order in which dun_connection_observe set them up.
    trm_observe_remove_observer(observe, record);
    return es_keep_first(error, second);
}

char *dun_connection_get_vserver_id(const dun_connection_t *record) {
    dun_connection_check(record);
    if (record->vserver == nullptr || record->vserver->id == nullptr) return nullptr;
    // One byte more than the length, so the copy below includes the terminator.
    size_t n = rope_get_length(record->vserver->id) + 1;
    auto *copy = static_cast<char *>(trm_mem_alloc(n));
    memcpy(copy, record->vserver->id->data, n);
    return copy;
}

uint64_t dun_connection_get_id(const dun_connection_t *record) {
    dun_connection_check(record);
    return cs_get_id(tr_get_connection(record->transaction));
}

void dun_connection_terminate(dun_connection_t *record, uint64_t seconds) {
    dun_connection_check(record);
    // The deadline is set before the flag, so it is already in place when the connection's thread
    // sees the flag. The flag stops work that polls it, and the deadline ends a wait on the
    // network.
    cs_set_timeout(tr_get_connection(record->transaction), seconds);
    record->cancel = 1;
}
