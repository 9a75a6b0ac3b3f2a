// Verify2, the client's side: a verify the client can cancel while it runs.
#include <algorithm>
#include <atomic>
#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_trans_verify2_private.h"
#include "lib_trelmoor_c/array.h"

errstack_t *dun_trans_verify2(transaction_t *transaction, uint32_t actions, bool skip_compact,
                              const array_t *clusters, uint32_t *status) {
    *status = 2;
    if (!dun_trans_write_text(transaction, 0, "Verify2") ||
        !dun_trans_write_text(transaction, 3, skip_compact ? "Yes" : "No") ||
        (clusters != nullptr && !dun_trans_write_text(transaction, 4, dun_trans_verify_clusters_text(clusters))) ||
        !dun_trans_write_text(transaction, 1, std::to_string(actions))) {
        return dun_trans_lost(transaction);
    }
    // Until the server has written its status: a process told to end asks the server to cancel
    // and then reads the answer as usual.
    while (!tr_channel_ended(transaction, 2)) {
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, verify2_poll_wait_us.load(), &ready))) {
            return dun_trans_lost(transaction);
        }
        if (ready) continue;
        if (errstack_t *terminating = dun_error_set_code_10017()) {
            es_destroy(terminating);
            const char cancel = kVerify2Cancel;
            if (dun_trans_failed(tr_write_e(transaction, 2, &cancel, 1)) ||
                dun_trans_failed(tr_flush_e(transaction, 2))) {
                return dun_trans_lost(transaction);
            }
            break;
        }
    }
    return dun_trans_verify_client_reply(transaction, false, status);
}

