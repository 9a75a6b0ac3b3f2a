// SelectCompression, SelectDifference, Close and End, the client's side, and the names of the
// differencing protocols.
#include "dunmere/lib/dun_trans_select.h"

#include <strings.h>

#include <string>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_text.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_select_private.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_names.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// Whether one item of the list, its spaces removed, is the name (with case).
bool select_listed(const std::string &list, const char *name) {
    // Spaces are dropped wherever they stand, so "None, DNP4" holds "DNP4", while "dnp4" does not
    // match it.
    for (const std::string &piece : dun_split(list, ',')) {
        std::string item;
        for (char c : piece)
            if (c != ' ') item.push_back(c);
        if (item == name) return true;
    }
    return false;
}

}  // namespace

// Ignores case, unlike select_listed. The text "Unknown" is not accepted as a name: it gives
// DUN_DNP_UNKNOWN and false like any other text.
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

// DUN_DNP_UNKNOWN counts as known because a caller of dun_trans_select_difference may pass it to
// ask for differencing without naming a version.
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

// The name goes out on channel 0, the server's list comes in on 2, the choice goes back on 1, and
// the reply follows the client's end mark. The list is read before that mark is sent, so both
// sides talk within one transaction.
errstack_t *dun_trans_select_compression(transaction_t *transaction, rope_t *list, int32_t *method) {
    std::string offered;
    if (!dun_trans_write_text(transaction, 0, "SelectCompression") ||
        !dun_trans_read_text(transaction, 2, UINT64_MAX, offered)) {
        return dun_trans_lost(transaction);
    }
    const char *chosen = nullptr;
    // The client's own order decides, not the server's: if this side ranks A before B, an offer of
    // "B,A" still gives A.
    for (uint32_t i = 0; chosen == nullptr && i < compress_names_count(COMPRESS_NAMES_CHOICE); ++i) {
        const char *name = compress_names_at(COMPRESS_NAMES_CHOICE, i);
        if (select_listed(offered, name)) {
            chosen = name;
        }
    }
    if (chosen == nullptr) {
        *method = DUN_COMPRESSION_UNKNOWN;
        errstack_t *error = es_create(DUN_ERROR_PROTOCOL,
                                      "The server provided the following list of compression methods.\n\"%s\".\n"
                                      "Unfortunately this client software does not know any of these methods.",
                                      offered.c_str());
        // The result of this write is dropped on purpose: the caller should learn that no method
        // matched, even if the refusal cannot be delivered. The transaction is not reset on this
        // path.
        dun_trans_write_text(transaction, 1, kSelectBye);
        return error;
    }
    // The server answers only after it has read the choice, so the choice must be out before the
    // reply is awaited.
    if (!dun_trans_write_text(transaction, 1, chosen) || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    // The caller gets the list even when the reply carries an error; the returns above leave the
    // rope as it was.
    rope_set_bytes(list, offered.data(), offered.size());
    // An error the server sent says more than a lost connection, so it is returned first.
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    // The method is set only once the server has accepted it and the reset has worked. After an
    // error in the reply, the caller's value stands.
    if (error == nullptr) *method = static_cast<int32_t>(compress_type_from_name(chosen));
    return error;
}

// Runs the same exchange as dun_trans_select_compression. `requested` is DUN_DNP_NONE for no
// differencing, DUN_DNP_VERSION_4 for that version, or DUN_DNP_UNKNOWN for differencing in
// whatever version both sides have.
errstack_t *dun_trans_select_difference(transaction_t *transaction, rope_t *list, int32_t *protocol,
                                        int32_t requested) {
    errstack_t *error = nullptr;
    // The error is only kept at this point. The transaction still starts and reads the offer, so
    // that the server gets a proper refusal.
    if (!dun_dnp_version_is_known(requested)) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "The requested differencing protocol \"%s\" is unsupported by the client.",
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
        // DUN_DNP_UNKNOWN is kept out of this test because its text, "Unknown", is no protocol and
        // must not be looked up in the list. It goes on to the DNP4 test instead.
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
        // Working without differencing must be offered as well: a list of just "DNP4" refuses a
        // client that asked for None.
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
    // All three refusals end here, and *protocol keeps the caller's value.
    if (error != nullptr) {
        dun_trans_write_text(transaction, 1, kSelectBye);
        return error;
    }
    if (!dun_trans_write_text(transaction, 1, dun_dnp_version_to_string(chosen)) ||
        dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    // `error` is null at this point, so it can take the server's reply.
    error = dun_trans_receive_reply(transaction, 0, 1);
    rope_set_bytes(list, offered.data(), offered.size());
    if (dun_trans_failed(tr_wait_eot_e(transaction)) || !dun_trans_reset(transaction)) {
        if (error != nullptr) return error;
        return dun_trans_lost(transaction);
    }
    // As with compression, the choice counts only after acceptance and reset.
    if (error == nullptr) *protocol = chosen;
    return error;
}

// Here the server's end mark is awaited before the reply is taken, the reverse of dun_trans_end.
errstack_t *dun_trans_close(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "Close") || dun_trans_failed(tr_send_eot_e(transaction)) ||
        dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    // The reset is tried even when the server refused the close, because the connection goes on
    // being used. Its failure is reported only if there is no refusal to return.
    if (!dun_trans_reset(transaction) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

// A reply that carries an error is returned even if the server's end mark then fails to arrive.
errstack_t *dun_trans_end(transaction_t *transaction) {
    if (!dun_trans_write_text(transaction, 0, "End") || dun_trans_failed(tr_send_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    if (dun_trans_failed(tr_wait_eot_e(transaction)) && error == nullptr) return dun_trans_lost(transaction);
    return error;
}

