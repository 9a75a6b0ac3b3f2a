// Verify and VerifyBLOB, both halves, and what the verify transactions share: status texts,
// numbers and cluster lists.
#include "dunmere/lib/dun_trans_verify.h"

#include <charconv>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

constexpr int32_t kVerifyTagLengthError = 10018;
constexpr const char *kVerifyTagObservation = "BLOB Tag";
constexpr const char *kVerifyStatusTexts[] = {"OK", "Corrupt", "Error", "Requested"};

}  // namespace

const char *dun_trans_verify_status_text(uint32_t status) {
    return status < 4 ? kVerifyStatusTexts[status] : kVerifyStatusTexts[2];
}

uint32_t dun_trans_verify_status_value(const std::string &text, bool requested) {
    const uint32_t known = requested ? 4 : 3;
    for (uint32_t status = 0; status < known; ++status) {
        if (text == kVerifyStatusTexts[status]) return status;
    }
    return 2;
}

void dun_trans_verify_observe(transaction_t *transaction, dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, tr_get_observer(transaction));
    }
}

void dun_trans_verify_unobserve(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, nullptr);
    }
}

bool dun_trans_verify_parse_u32(const std::string &text, uint32_t *value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t wide = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (failure != std::errc() || end != text.data() + text.size() || wide > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
}

bool dun_trans_verify_parse_clusters(const std::string &text, array_t **clusters) {
    *clusters = nullptr;
    if (text.empty()) return true;
    array_t *list = array_create(sizeof(uint32_t));
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        uint32_t number = 0;
        if (!dun_trans_verify_parse_u32(text.substr(start, end - start), &number)) {
            array_destroy(list);
            return false;
        }
        array_append(list, &number);
        if (end == text.size()) break;
        start = end + 1;
    }
    *clusters = list;
    return true;
}

std::string dun_trans_verify_clusters_text(const array_t *clusters) {
    std::string text;
    for (uint64_t i = 0; clusters != nullptr && i < array_get_length(clusters); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(*static_cast<const uint32_t *>(array_get_element(clusters, i)));
    }
    return text;
}

errstack_t *dun_trans_verify_client_reply(transaction_t *transaction, bool requested, uint32_t *status) {
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    if (lost) return error;
    std::string text;
    if (dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) {
        *status = dun_trans_verify_status_value(text, requested);
    }
    return dun_trans_client_done(transaction, error);
}

bool dun_trans_verify_server_reply(transaction_t *transaction, log_t *log, errstack_t *error, const char *answer,
                                   bool wait_client) {
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    if (sent && answer != nullptr) sent = dun_trans_write_text(transaction, 2, answer);
    if (sent && wait_client) sent = !dun_trans_failed(tr_wait_eot_e(transaction));
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
}

errstack_t *dun_trans_verify(transaction_t *transaction, uint32_t actions, uint32_t *status) {
    *status = 2;
    if (!dun_trans_write_text(transaction, 0, "Verify") ||
        !dun_trans_write_text(transaction, 2, std::to_string(actions))) {
        return dun_trans_lost(transaction);
    }
    return dun_trans_verify_client_reply(transaction, false, status);
}

int dun_trans_verify_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    dun_trans_verify_observe(transaction, session);
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return DUN_SERVER_ABORT;
    std::string text;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    uint32_t actions = 0;
    if ((!text.empty() && !dun_trans_verify_parse_u32(text, &actions)) || !dun_verify_actions_valid(actions)) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Invalid verify action value.");
        dun_trans_failed(tr_send_eot_e(transaction));
        return DUN_SERVER_ABORT;
    }
    uint32_t status = 0;
    errstack_t *error = dun_handle_verify(session, log, actions, false, nullptr, &status);
    dun_trans_verify_unobserve(session);
    TRM_ASSERT(status != 3, "Unexpected requested status.");
    return dun_trans_verify_server_reply(transaction, log, error, dun_trans_verify_status_text(status), false)
               ? DUN_SERVER_DONE
               : DUN_SERVER_ABORT;
}

errstack_t *dun_trans_verify_blob(transaction_t *transaction, const void *tag, uint64_t length, bool *valid) {
    *valid = false;
    if (!dun_trans_write_text(transaction, 0, "VerifyBLOB") ||
        !dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(tag), length))) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    if (lost) return error;
    std::string text;
    if (dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) *valid = error == nullptr && text == "Valid";
    return dun_trans_client_done(transaction, error);
}

int dun_trans_verify_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return DUN_SERVER_ABORT;
    const uint64_t expected = dun_session_handle_get_tag_length(session);
    std::string tag;
    // One byte more than any tag: a longer one is refused all the same.
    if (!dun_trans_read_text(transaction, 1, DUN_BLOB_TAG_MAX_WIDTH + 1, tag)) return DUN_SERVER_ABORT;
    trm_observe_t *observe = tr_get_observer(transaction);
    errstack_t *error = nullptr;
    const char *answer = nullptr;
    if (tag.size() == expected) {
        char text[2 * (DUN_BLOB_TAG_MAX_WIDTH + 1) + 1];
        dun_bytes_to_ascii(tag.data(), tag.size(), text);
        if (observe != nullptr) trm_observe_set(observe, kVerifyTagObservation, text, 0);
        bool valid = false;
        error = dun_handle_verify_blob(session, log, tag.data(), tag.size(), &valid);
        answer = valid ? "Valid" : "Fail";
    } else {
        error = es_create(kVerifyTagLengthError, "Internal reference #F3F4F5D2.");
        es_push(error, "The specified tag was an incorrect length. Expected %lu characters.",
                static_cast<unsigned long>(expected));
    }
    const int result = error != nullptr ? DUN_SERVER_FAILED : DUN_SERVER_DONE;
    const bool sent = dun_trans_verify_server_reply(transaction, log, error, answer, false);
    if (observe != nullptr) {
        if (errstack_t *removed = trm_observe_remove(observe, kVerifyTagObservation, 0)) es_destroy(removed);
    }
    return sent ? result : DUN_SERVER_ABORT;
}
