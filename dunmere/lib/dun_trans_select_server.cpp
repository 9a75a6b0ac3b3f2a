// SelectCompression, SelectDifference, Close and End, the server's side.
#include "dunmere/lib/dun_trans_select.h"

#include <strings.h>

#include <string>

#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_select_private.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_names.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// The client's choice is accepted: empty reply, both marks, reset.
bool accept(transaction_t *transaction) {
    // The chain stops at the first step that fails, and the callers then return 2 without setting
    // their out number. Channels 0 and 1 are the ones on which the client's half receives its
    // reply.
    return dun_trans_send_error_e(transaction, nullptr, 0, 1) && !dun_trans_failed(tr_send_eot_e(transaction)) &&
           !dun_trans_failed(tr_wait_eot_e(transaction)) && dun_trans_reset(transaction);
}

// Ends a selection that cannot go on. The end mark's result is ignored because the answer is 2
// either way, and there is no reset, since the connection is to be abandoned.
int select_refuse(transaction_t *transaction, log_t *log, const char *text) {
    DUN_LOG(log, LOG_LEVEL_SEVERE, "%s", text);
    dun_trans_failed(tr_send_eot_e(transaction));
    return 2;
}

}  // namespace

int dun_trans_select_compression_server(transaction_t *transaction, log_t *log, const rope_t *text,
                                        int32_t *method) {
    // A missing text counts as "*", so a virtual server without the setting offers the whole list.
    const std::string compression = text != nullptr ? std::string(rope_get_data(text), rope_get_length(text)) : "*";
    const bool any = compression == "*";
    std::string chosen;
    // With "*" the client gets the list of names, otherwise the one configured name as a list of
    // one. The answer is a single name, so the short field limit is enough for it.
    if (!dun_trans_write_text(transaction, 2, any ? compress_names_text(COMPRESS_NAMES_OFFER) : compression.c_str()) ||
        !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, chosen)) {
        return 2;
    }
    // Tested before the name is looked up, so that a refusal is logged as one and not as an
    // unknown method.
    if (chosen == kSelectBye) return select_refuse(transaction, log, "The client rejected all available compression methods.");
    const uint32_t number = compress_type_from_name(chosen.c_str());
    if (number == DUN_COMPRESSION_UNKNOWN) return select_refuse(transaction, log, "The client selected an unknown compression method.");
    // A configured method has to come back exactly as it was sent, case included. The client's
    // half compares with case too, so the name it returns equals the one offered.
    if (!any && chosen != compression) {
        return select_refuse(transaction, log, "The client selected a compression method not offered to it.");
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" network link compression method.", chosen.c_str());
    // *method is written after this, so a caller that gets 2 still has its old value.
    if (!accept(transaction)) return 2;
    *method = static_cast<int32_t>(number);
    return 0;
}

// The exchange of dun_trans_select_compression_server, with the list taken from the server object.
// Without a server object, or without a list in it, "None,DNP4" is offered.
int dun_trans_select_difference_server(transaction_t *transaction, log_t *log, dun_server_t *server,
                                       int32_t *protocol) {
    const char *list = server != nullptr && server->difference_protocols != nullptr
                           ? rope_get_data(server->difference_protocols)
                           : DUN_SERVER_DIFFERENCE_PROTOCOLS;
    std::string chosen;
    if (!dun_trans_write_text(transaction, 2, list) || !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, chosen)) {
        return 2;
    }
    if (chosen == kSelectBye) return select_refuse(transaction, log, "The client rejected all available differencing protocols.");
    int32_t number = DUN_DNP_UNKNOWN;
    // Case is ignored here, so "dnp4" gives 4. A client that sends "Unknown" is refused, because
    // that text does not parse as a protocol.
    if (!dun_dnp_version_from_string(chosen.c_str(), &number)) {
        return select_refuse(transaction, log, "The client selected an unknown differencing protocol.");
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" differencing protocol.", chosen.c_str());
    if (!accept(transaction)) return 2;
    *protocol = number;
    return 0;
}

// A refused close is still a finished transaction: the client receives the error and the result is
// 0. Only a failure to receive or send gives 2.
int dun_trans_close_server(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver,
                           dun_server_t *server) {
    // The store is not touched until the client's request has arrived whole.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = dun_server_access_close(server->access, transaction, vserver);
    if (error != nullptr) dun_trans_log_error(log, error);
    // The client's mark was already awaited above, so this does not use accept, which would wait
    // for a second one.
    const bool sent = dun_trans_send_error_e(transaction, error, 0, 1) &&
                      !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    // The error is needed for both the log and the reply, so it is freed after them, whether or
    // not the sending worked.
    if (error != nullptr) es_destroy(error);
    return sent ? 0 : 2;
}

// Leaves out the reset, as dun_trans_end does on the other side, because no transaction follows.
int dun_trans_end_server(transaction_t *transaction, log_t *log) {
    (void)log;
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    if (!dun_trans_send_error_e(transaction, nullptr, 0, 1) || dun_trans_failed(tr_send_eot_e(transaction))) return 2;
    return 0;
}
