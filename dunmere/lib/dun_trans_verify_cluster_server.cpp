// VerifyCluster, the server's side: one cluster checked, or its check queued.
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Takes in a whole VerifyCluster request, checks it field by field, runs or queues the check
// through the session and replies. A field that does not parse ends the transaction before the
// session is used. The cluster number stands on the transaction's observations from just before
// the check until after the reply.
constexpr const char *kVerifyClusterObservation = "Cluster Number";

// A request that does not parse: logged, and only the end of the transaction goes back.
int verify_cluster_refuse(transaction_t *transaction, log_t *log, const char *message) {
    DUN_LOG(log, LOG_LEVEL_NOTICE, "%s", message);
    // The outcome of this send changes nothing: the connection is dropped either way.
    dun_trans_failed(tr_send_eot_e(transaction));
    return DUN_SERVER_ABORT;
}

}  // namespace

int dun_trans_verify_cluster_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return DUN_SERVER_ABORT;
    std::string text;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    uint32_t action = DUN_VERIFY_CLUSTER;
    // An empty text skips the parser and keeps the default set above; a value that parses must
    // still be a cluster action.
    if ((!text.empty() && !dun_trans_verify_parse_u32(text, &action)) || !dun_verify_action_is_cluster(action)) {
        return verify_cluster_refuse(transaction, log, "Invalid verify action value.");
    }
    if (!dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    if (!text.empty() && text != "Yes" && text != "No") {
        return verify_cluster_refuse(transaction, log, "Invalid wait verify value.");
    }
    // Past the test above only "Yes", "No" and an empty text remain, so an empty field means wait.
    const bool wait = text != "No";
    if (!dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    uint32_t cluster = 0;
    // No default here, unlike the two fields before: an empty text goes to the parser as it is.
    if (!dun_trans_verify_parse_u32(text, &cluster)) {
        return verify_cluster_refuse(transaction, log, "Invalid verify action value.");
    }

    trm_observe_t *observe = tr_get_observer(transaction);
    if (observe != nullptr) trm_observe_set(observe, kVerifyClusterObservation, text.c_str(), 0);
    uint32_t status = 0;
    errstack_t *error = dun_handle_verify_cluster(session, log, action, cluster, wait, &status);
    // Settled before the reply, which destroys the error.
    const int result = error != nullptr ? DUN_SERVER_FAILED : DUN_SERVER_DONE;
    const bool sent =
        dun_trans_verify_server_reply(transaction, log, error, dun_trans_verify_status_text(status), false);
    if (observe != nullptr) {
        if (errstack_t *removed = trm_observe_remove(observe, kVerifyClusterObservation, 0)) es_destroy(removed);
    }
    // A reply that could not be sent outranks the outcome of the check.
    return sent ? result : DUN_SERVER_ABORT;
}
