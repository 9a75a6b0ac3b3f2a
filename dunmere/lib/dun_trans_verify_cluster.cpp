// VerifyCluster, the client's side.
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify.h"

// Writes the action, cluster number and wait choice as text on channels 2, 1 and 3, then leaves
// the answer to the shared client end, which accepts "Requested" here because a check may be
// queued.
errstack_t *dun_trans_verify_cluster(transaction_t *transaction, uint32_t action, uint32_t cluster, bool wait,
                                     uint32_t *status) {
    *status = 2;
    if (!dun_trans_write_text(transaction, 0, "VerifyCluster") ||
        !dun_trans_write_text(transaction, 2, std::to_string(action)) ||
        !dun_trans_write_text(transaction, 1, std::to_string(cluster)) ||
        !dun_trans_write_text(transaction, 3, wait ? "Yes" : "No")) {
        return dun_trans_lost(transaction);
    }
    return dun_trans_verify_client_reply(transaction, true, status);
}

