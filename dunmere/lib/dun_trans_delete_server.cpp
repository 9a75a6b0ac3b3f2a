// DeleteBLOB, the server's side: the request read and handed to the connection's session handle.
#include "dunmere/lib/dun_trans_delete.h"

#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"

// Answers one DeleteBLOB request: it waits for the client's end, reads and checks the fields, runs
// the delete on the session handle and sends back the outcome. A field that cannot be read or has
// the wrong length ends the call with 2 before the delete starts. An error from the delete itself
// is sent to the client, logged and destroyed here, and the result is still 0 if the reply got
// through.
int dun_trans_delete_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%s.", "DeleteBLOB");
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string field;
    if (!dun_trans_read_text(transaction, 2, 5, field)) return 2;
    // The amount is four raw bytes, not digits, so the length is checked before they are decoded.
    if (field.size() != 4) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving reference count.");
        return 2;
    }
    dun_delete_request_t request{};
    request.amount = dun_get_be32(field.data());
    if (!dun_trans_read_text(transaction, 3, DUN_TRANS_SHORT_FIELD, field)) return 2;
    request.no_compact = field == "Yes" ? 1 : 0;
    if (!dun_trans_read_text(transaction, 4, DUN_TRANS_SHORT_FIELD, field)) return 2;
    // The flags default differently: an empty field leaves no_compact at 0 but sets wait to 1.
    request.wait = field == "No" ? 0 : 1;
    if (!dun_trans_read_text(transaction, 1, 256, field)) return 2;
    if (field.size() != dun_session_handle_get_tag_length(session)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The server received a malformed tag.");
        return 2;
    }
    // The tag is read last because `field` is reused, and must still hold its bytes here.
    dun_blob_tag_initialise(&request.tag, field.data(), field.size());

    // The delete publishes its progress on the connection's observe object.
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, tr_get_observer(transaction));
    }
    dun_statistics_operation_t deletion;
    dun_statistics_operation_initialise(&deletion);
    errstack_t *error = request.amount != 0 ? dun_handle_delete_blob(session, log, &request, &deletion)
                                            : dun_handle_delete_blob_all(session, log, &request, &deletion);

    bool sent = true;
    // Without a valid record channel 2 carries nothing, and the client skips it by its length.
    if (error == nullptr && trm_atomic_get32(&deletion.valid) != 0) {
        sent = !dun_trans_failed(dun_trans_write_operation_statistics(transaction, 2, &deletion)) &&
               !dun_trans_failed(tr_end_channel_e(transaction, 2));
    }
    sent = sent && dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}
