// Hello, the client's side, the client half of SelectServer, and the reply and software-text
// steps every transaction's halves use.
#include "dunmere/lib/dun_trans_hello.h"

#include <string.h>

#include <string>

#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans_hello_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"

// Runs the client's half of opening a connection, Hello and then the choice of a virtual server,
// and supplies the error reply and software text that other halves share. A request is written
// channel by channel, ended, and answered before any reply channel is read. Transport failures
// come back through dun_trans_lost, the server's refusals as the error read from its reply. After
// the reply the transaction is reset, and an error already in hand wins over a failed reset.
bool dun_trans_send_error_e(transaction_t *transaction, errstack_t *error, uint32_t code_channel,
                            uint32_t text_channel) {
    uint8_t code[4];
    // Success is sent as code 0 with an empty text. The code goes high byte first, so 10025
    // becomes 00 00 27 29. The error is only read here and stays the caller's to destroy.
    const uint32_t value = error != nullptr ? static_cast<uint32_t>(es_get_code(error)) : 0;
    code[0] = static_cast<uint8_t>(value >> 24);
    code[1] = static_cast<uint8_t>(value >> 16);
    code[2] = static_cast<uint8_t>(value >> 8);
    code[3] = static_cast<uint8_t>(value);
    if (dun_trans_failed(tr_write_e(transaction, code_channel, code, sizeof code))) return false;
    if (dun_trans_failed(tr_end_channel_e(transaction, code_channel))) return false;
    const char *text = error != nullptr ? es_text(error, ES_LAYOUT_SERIAL) : "";
    return dun_trans_write_text(transaction, text_channel, text);
}

std::string dun_trans_software_text() {
    char version[DUN_VERSION_TEXT_SIZE];
    dun_version_text(version);
    // The other end takes the version from the first upper-case "V" onwards, so neither the
    // program name nor the edition may contain one.
    return std::string(trm_program_name()) + " " + trm_program_edition() + " " + version;
}

errstack_t *dun_trans_hello(transaction_t *transaction, log_t *log, rope_t *server_version,
                            dun_server_features_t **features, rope_t *reported_address) {
    *features = nullptr;
    char request[DUN_TRANS_PARAMETERS_SIZE];
    dun_trans_format_parameters(request, TR_MAX_CHANNELS, cs_get_id(tr_get_connection(transaction)));
    if (!dun_trans_write_text(transaction, 0, "Hello") || !dun_trans_write_text(transaction, 1, DUN_SESSION_PROTOCOL) ||
        !dun_trans_write_text(transaction, 2, dun_trans_software_text()) ||
        !dun_trans_write_text(transaction, 3, request) || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    std::string text;
    // The server's software text is read first because both the feature set and the parameter
    // check need the version parsed from it. If it does not parse, the remaining channels are left
    // unread and control goes straight to the reset.
    if (!dun_trans_read_text(transaction, 4, UINT64_MAX, text)) return dun_trans_lost(transaction);
    rope_set_bytes(server_version, text.data(), text.size());
    version_t version = 0;
    errstack_t *error = hello_parse_software_version(text, &version);
    if (error == nullptr) {
        if (!dun_trans_read_text(transaction, 6, UINT64_MAX, text)) return dun_trans_lost(transaction);
        *features = dun_server_features_create(log, version, text.empty() ? nullptr : text.c_str());
        if (!dun_trans_read_text(transaction, 7, DUN_TRANS_SHORT_FIELD, text)) return dun_trans_lost(transaction);
        error = dun_trans_parse_parameters(log, text.c_str(), version, transaction, DUN_TRANS_SIDE_CLIENT);
        if (error == nullptr) {
            if (!dun_trans_read_text(transaction, 8, UINT64_MAX, text)) return dun_trans_lost(transaction);
            rope_set_bytes(reported_address, text.data(), text.size());
            // The server's own verdict is read last, so a version or parameter error found on this
            // side is returned in its place.
            error = dun_trans_receive_reply(transaction, 1, 2);
        }
    }
    if (!dun_trans_reset(transaction)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    return error;
}

errstack_t *dun_trans_select_server(transaction_t *transaction, const char *domain, const char *identifier) {
    // The identifier goes on channel 1 and the domain on channel 2, the reverse of the argument
    // order; the server half reads them in that order.
    if (!dun_trans_write_text(transaction, 0, "SelectServer") || !dun_trans_write_text(transaction, 1, identifier) ||
        !dun_trans_write_text(transaction, 2, domain) || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (!dun_trans_reset(transaction) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

