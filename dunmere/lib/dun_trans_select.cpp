// SelectCompression, SelectDifference, Close and End.
#include "dunmere/lib/dun_trans_select.h"

#include <strings.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {

constexpr char kBye[] = "Bye";
constexpr char kAllCompression[] = "None,RLC,BZip2,FastGZip,GZip,LZJB";

// Whether one item of the list, its spaces removed, is the name (with case).
bool select_listed(const std::string &list, const char *name) {
    for (const std::string &piece : dun_split(list, ',')) {
        std::string item;
        for (char c : piece)
            if (c != ' ') item.push_back(c);
        if (item == name) return true;
    }
    return false;
}

}  // namespace

bool dun_dnp_version_from_string(const char *name, int32_t *protocol) {
    if (strcasecmp(name, "None") == 0) {
        *protocol = DUN_DNP_NONE;
        return true;
    }
    if (strcasecmp(name, "DNP4") == 0) {
        *protocol = DUN_DNP_VERSION_4;
        return true;
    }
    *protocol = DUN_DNP_UNKNOWN;
    return false;
}

bool dun_dnp_version_is_known(int32_t protocol) {
    return protocol == DUN_DNP_NONE || protocol == DUN_DNP_VERSION_4 || protocol == DUN_DNP_UNKNOWN;
}

const char *dun_dnp_version_to_string(int32_t protocol) {
    switch (protocol) {
    case DUN_DNP_NONE:
        return "None";
    case DUN_DNP_VERSION_4:
        return "DNP4";
    case DUN_DNP_UNKNOWN:
        return "Unknown";
    default:
        TRM_ASSERT(false, "Unrecognised DNP version");
        return "Unknown";
    }
}

errstack_t *dun_trans_select_compression(transaction_t *transaction, rope_t *list, int32_t *method) {
    std::string offered;
    if (!dun_trans_write_text(transaction, 0, "SelectCompression") ||
        !dun_trans_read_text(transaction, 2, UINT64_MAX, offered)) {
        return dun_trans_lost(transaction);
    }
    const char *chosen = nullptr;
    for (const char *name : {"LZJB", "FastGZip", "GZip", "BZip2", "RLC", "None", "Null"}) {
        if (select_listed(offered, name)) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        *method = DUN_COMPRESSION_UNKNOWN;
        errstack_t *error = es_create(10022,
                                      "The server provided the following list of compression methods.\n\"%s\".\n"
                                      "Unfortunately this client software does not know any of these methods.",
                                      offered.c_str());
        dun_trans_write_text(transaction, 1, kBye);
        return error;
    }
    if (!dun_trans_write_text(transaction, 1, chosen) || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    rope_set_bytes(list, offered.data(), offered.size());
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    if (error == nullptr) *method = static_cast<int32_t>(compress_type_from_name(chosen));
    return error;
}

errstack_t *dun_trans_select_difference(transaction_t *transaction, rope_t *list, int32_t *protocol,
                                        int32_t requested) {
    errstack_t *error = nullptr;
    if (!dun_dnp_version_is_known(requested)) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED, "The requested differencing protocol \"%s\" is unsupported by the client.",
                          "Unknown");
    }
    std::string offered;
    if (!dun_trans_write_text(transaction, 0, "SelectDifference") ||
        !dun_trans_read_text(transaction, 2, UINT64_MAX, offered)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    int32_t chosen = DUN_DNP_UNKNOWN;
    if (error == nullptr && requested != DUN_DNP_NONE) {
        if (requested != DUN_DNP_UNKNOWN && select_listed(offered, dun_dnp_version_to_string(requested))) {
            chosen = requested;
        } else if (select_listed(offered, "DNP4")) {
            chosen = DUN_DNP_VERSION_4;
        } else {
            error = es_create(DUN_ERROR_NOT_SUPPORTED,
                              "The server provided the following list of differencing protocols.\n\"%s\".\n"
                              "The DNP version 4 is not in this list and is required\nin order to perform differencing.",
                              offered.c_str());
        }
    } else if (error == nullptr) {
        if (select_listed(offered, "None")) {
            chosen = DUN_DNP_NONE;
        } else {
            error = es_create(DUN_ERROR_NOT_SUPPORTED,
                              "The server provided the following list of differencing protocols.\n\"%s\".\n"
                              "The server did not provide the %s differencing protocol which\nallows this "
                              "transaction not to use differencing.",
                              offered.c_str(), "None");
        }
    }
    if (error != nullptr) {
        dun_trans_write_text(transaction, 1, kBye);
        return error;
    }
    if (!dun_trans_write_text(transaction, 1, dun_dnp_version_to_string(chosen)) ||
        dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    error = dun_trans_receive_reply(transaction, 0, 1);
    rope_set_bytes(list, offered.data(), offered.size());
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    if (error == nullptr) *protocol = chosen;
    return error;
}

errstack_t *dun_trans_close(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "Close") || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (!dun_trans_reset(transaction) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

errstack_t *dun_trans_end(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "End") || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (dun_trans_failed(tr_wait_eot_e(transaction)) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

// ---------------------------------------------------------------------------------------
// Server halves

namespace {

// The client's choice is accepted: empty reply, both marks, reset.
bool accept(transaction_t *transaction) {
    return dun_trans_send_error_e(transaction, nullptr, 0, 1) && !dun_trans_failed(tr_send_eot_e(transaction)) &&
           !dun_trans_failed(tr_wait_eot_e(transaction)) && dun_trans_reset(transaction);
}

int select_refuse(transaction_t *transaction, log_t *log, const char *text) {
    DUN_LOG(log, LOG_LEVEL_SEVERE, "%s", text);
    dun_trans_failed(tr_send_eot_e(transaction));
    return 2;
}

}  // namespace

int dun_trans_select_compression_server(transaction_t *transaction, log_t *log, const rope_t *text,
                                        int32_t *method) {
    const std::string compression = text != nullptr ? std::string(rope_get_data(text), rope_get_length(text)) : "*";
    const bool any = compression == "*";
    std::string chosen;
    if (!dun_trans_write_text(transaction, 2, any ? kAllCompression : compression.c_str()) ||
        !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, chosen)) {
        return 2;
    }
    if (chosen == kBye) return select_refuse(transaction, log, "The client rejected all available compression methods.");
    const uint32_t number = compress_type_from_name(chosen.c_str());
    if (number == DUN_COMPRESSION_UNKNOWN) return select_refuse(transaction, log, "The client selected an unknown compression method.");
    if (!any && chosen != compression) {
        return select_refuse(transaction, log, "The client selected a compression method not offered to it.");
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" network link compression method.", chosen.c_str());
    if (!accept(transaction)) return 2;
    *method = static_cast<int32_t>(number);
    return 0;
}

int dun_trans_select_difference_server(transaction_t *transaction, log_t *log, dun_server_t *server,
                                       int32_t *protocol) {
    const char *list = server != nullptr && server->difference_protocols != nullptr
                           ? rope_get_data(server->difference_protocols)
                           : DUN_SERVER_DIFFERENCE_PROTOCOLS;
    std::string chosen;
    if (!dun_trans_write_text(transaction, 2, list) || !dun_trans_read_text(transaction, 1, DUN_TRANS_SHORT_FIELD, chosen)) {
        return 2;
    }
    if (chosen == kBye) return select_refuse(transaction, log, "The client rejected all available differencing protocols.");
    int32_t number = DUN_DNP_UNKNOWN;
    if (!dun_dnp_version_from_string(chosen.c_str(), &number)) {
        return select_refuse(transaction, log, "The client selected an unknown differencing protocol.");
    }
    DUN_LOG(log, LOG_LEVEL_DEBUG, "The client selected the \"%s\" differencing protocol.", chosen.c_str());
    if (!accept(transaction)) return 2;
    *protocol = number;
    return 0;
}

int dun_trans_close_server(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver,
                           dun_server_t *server) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    errstack_t *error = dun_server_access_close(server->access, transaction, vserver);
    if (error != nullptr) dun_trans_log_error(log, error);
    const bool sent = dun_trans_send_error_e(transaction, error, 0, 1) &&
                      !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
    if (error != nullptr) es_destroy(error);
    return sent ? 0 : 2;
}

int dun_trans_end_server(transaction_t *transaction, log_t *log) {
    (void)log;
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    if (!dun_trans_send_error_e(transaction, nullptr, 0, 1) || dun_trans_failed(tr_send_eot_e(transaction))) return 2;
    return 0;
}
