// DeleteBLOB, the client's side.
#include "dunmere/lib/dun_trans_delete.h"

#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_io.h"

namespace {

// The statistics record a server sends is at least this long.
constexpr uint64_t kDeleteStatisticsMinimum = 24;

const char *delete_yes_no(bool flag) { return flag ? "Yes" : "No"; }

}  // namespace

// Sends the five request fields, ends its side, waits for the server's end and then reads the
// reply. A connection failure seen here leaves through dun_trans_lost; an error the server
// reported is returned once the transaction has been reset.
errstack_t *dun_trans_delete_blob(dun_client_t *client, bool all, const dun_delete_request_t *request,
                                  dun_statistics_operation_t *deletion) {
    // Done ahead of the first step that can fail, so a caller never reads old numbers after an
    // error.
    if (deletion != nullptr) dun_statistics_operation_initialise(deletion);
    transaction_t *transaction = dun_client_get_connection(client);
    uint8_t amount[4];
    // Zero selects delete-all on the server: amount 3 travels as the bytes 00 00 00 03, while
    // `all` sends four zero bytes whatever the request holds.
    dun_put_be32(amount, all ? 0 : request->amount);
    // The tag is raw bytes and may hold a zero, hence the explicit length.
    const std::string tag(reinterpret_cast<const char *>(request->tag.bytes), request->tag.length);
    if (!dun_trans_write_text(transaction, 0, "DeleteBLOB") || !dun_trans_write_text(transaction, 1, tag) ||
        !dun_trans_write_text(transaction, 2, std::string(reinterpret_cast<const char *>(amount), sizeof amount)) ||
        !dun_trans_write_text(transaction, 3, delete_yes_no(request->no_compact != 0)) ||
        !dun_trans_write_text(transaction, 4, delete_yes_no(request->wait != 0)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (error == nullptr && deletion != nullptr &&
        dun_server_features_has(dun_client_get_server_features(client),
                                DUN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS)) {
        if (dun_trans_failed(tr_wait_channel_e(transaction, 2))) return dun_trans_lost(transaction);
        // The server leaves channel 2 empty when its record is not valid; `deletion` then stays as
        // it was reset.
        if (tr_available(transaction, 2) >= kDeleteStatisticsMinimum) {
            if (dun_trans_failed(dun_trans_read_operation_statistics(transaction, 2, deletion))) {
                return dun_trans_lost(transaction);
            }
        }
    }
    // A broken connection takes precedence over the server's error, which is owned here and
    // destroyed before the other is returned.
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

errstack_t *dun_trans_delete_blob_amount(dun_client_t *client, const dun_delete_request_t *request,
                                         dun_statistics_operation_t *deletion) {
    return dun_trans_delete_blob(client, false, request, deletion);
}

errstack_t *dun_trans_delete_blob_all(dun_client_t *client, const dun_delete_request_t *request,
                                      dun_statistics_operation_t *deletion) {
    return dun_trans_delete_blob(client, true, request, deletion);
}

