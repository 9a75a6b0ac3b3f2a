// TransactionStart and TransactionFinish, the server's side.
#include "dunmere/lib/dun_trans_session.h"

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

// Sends the outcome, logs and frees an error; false when the connection failed.
bool answer(transaction_t *transaction, log_t *log, errstack_t *error) {
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    // Ownership of the error ends here, sent or not. Callers must not look at it afterwards, which
    // is why the start half works out its result before calling.
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
}

}  // namespace

int dun_trans_transaction_start_server(transaction_t *transaction, log_t *log, dun_server_access_t *access,
                                       dun_config_vserver_t *vserver, dun_session_handle_t **slot,
                                       dun_server_access_store_t **store) {
    // The client ends its half right after the keyword, so the slots stay untouched until the
    // request is complete.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = nullptr;
    // One session per connection: a second start leaves both slots as they are and only reports an
    // error.
    if (*slot != nullptr) {
        error = es_create(DUN_ERROR_SESSION, "Attempt to create a handle when one is already created.");
    } else {
        dun_handle_t *handle = nullptr;
        dun_server_access_store_t *entry = nullptr;
        error = dun_server_access_open_reference(access, transaction, vserver, &handle, &entry);
        if (error == nullptr) {
            error = dun_session_handle_create(handle, log, slot);
            // Until the session exists the reference belongs to this function. It has to be given
            // back here, since `*store` is not set and a later finish could not release it.
            if (error != nullptr) {
                dun_server_access_release_entry(access, entry);
            } else {
                *store = entry;
            }
        }
    }
    const int result = error != nullptr ? 1 : 0;
    return answer(transaction, log, error) ? result : 2;
}

int dun_trans_transaction_finish_server(transaction_t *transaction, log_t *log, dun_server_access_t *access,
                                        dun_config_vserver_t *vserver, dun_session_handle_t **slot,
                                        dun_server_access_store_t **store) {
    (void)vserver;
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = nullptr;
    if (*slot != nullptr) {
        // The session goes before the store reference it works over. Both slots are cleared even
        // when the destroy reports an error, so the connection can start again.
        error = dun_session_handle_destroy(*slot, log);
        *slot = nullptr;
        if (*store != nullptr) dun_server_access_release_entry(access, *store);
        *store = nullptr;
    } else {
        error = es_create(DUN_ERROR_SESSION, "Attempt to destroy a handle when none is create.");
    }
    // An error that reached the client still gives 0.
    return answer(transaction, log, error) ? 0 : 2;
}
