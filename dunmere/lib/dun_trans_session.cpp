// TransactionStart and TransactionFinish, the client's side.
#include "dunmere/lib/dun_trans_session.h"

#include "dunmere/lib/dun_trans_io.h"

namespace {

// The client half both share: the keyword alone, and the reply's error.
errstack_t *keyword_only(transaction_t *transaction, const char *keyword) {
    // The keyword goes out on channel 0 and the client ends its half before it waits, because both
    // server halves wait for that end before they do anything.
    if (!dun_trans_write_text(transaction, 0, keyword) || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_error(transaction, 0, 1);
    // A failed reset turns into the lost-connection error only when the reply carried none;
    // otherwise the server's own error is kept.
    if (!dun_trans_reset(transaction) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

}  // namespace

errstack_t *dun_trans_transaction_start(transaction_t *transaction) {
    return keyword_only(transaction, "TransactionStart");
}

errstack_t *dun_trans_transaction_finish(transaction_t *transaction) {
    errstack_t *error = keyword_only(transaction, "TransactionFinish");
    if (error != nullptr) es_push(error, "Unable to finish the current transaction.");
    return error;
}

