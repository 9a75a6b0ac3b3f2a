// FailureSet and FailureUnSet, the client's side.
#include <string>

#include "dunmere/lib/dun_trans_admin.h"
#include "dunmere/lib/dun_trans_io.h"

// Writes the request name, plus the list for the set call, and leaves sending and reply to the
// shared client exchange. When `lost` comes back true its error is returned as it stands;
// otherwise dun_trans_client_done ends the transaction with that error.
errstack_t *dun_trans_failure_set(transaction_t *transaction, const char *list) {
    if (!dun_trans_write_text(transaction, 0, "FailureSet") || !dun_trans_write_text(transaction, 1, list)) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    return lost ? error : dun_trans_client_done(transaction, error);
}

errstack_t *dun_trans_failure_unset(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "FailureUnSet")) return dun_trans_lost(transaction);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    return lost ? error : dun_trans_client_done(transaction, error);
}

