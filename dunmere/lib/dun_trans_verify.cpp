// Verify and VerifyBLOB, the client's side, and what the verify transactions share: status
// texts, numbers and cluster lists.
#include "dunmere/lib/dun_trans_verify.h"

#include <charconv>

#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify_private.h"
#include "lib_trelmoor_c/array.h"

// Turns verify statuses, numbers and cluster lists into text and back, and runs the client's side
// of two transactions on top of that. A request is written, exchanged for the server's answer, and
// the result text is then read from channel 2. Status 2 is the fallback throughout: a status
// outside 0 to 3 gets its text, and an unknown text gets its value.
const char *dun_trans_verify_status_text(uint32_t status) {
    return status < 4 ? kVerifyStatusTexts[status] : kVerifyStatusTexts[2];
}

// The fourth text is recognised only when requested is true; otherwise it falls through to 2 like
// an unknown one.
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

// Counterpart of dun_trans_verify_observe, to be called before the transaction goes away, so the
// session does not keep that transaction's observer.
void dun_trans_verify_unobserve(dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, nullptr);
    }
}

bool dun_trans_verify_parse_u32(const std::string &text, uint32_t *value) {
    // UINT32_MAX, 4294967295, has ten digits, and any ten digits fit in 64 bits. So 4294967296 is
    // read whole and then refused by the range test.
    if (text.empty() || text.size() > 10) return false;
    uint64_t wide = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), wide);
    // Parsing must use up the whole text: "12x" stops at the x and is refused, and so is a sign or
    // a leading space.
    if (failure != std::errc() || end != text.data() + text.size() || wide > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
}

// An empty text is valid and gives a null list. On success the caller owns the list; on failure
// *clusters stays null.
bool dun_trans_verify_parse_clusters(const std::string &text, array_t **clusters) {
    *clusters = nullptr;
    if (text.empty()) return true;
    array_t *list = array_create(sizeof(uint32_t));
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        uint32_t number = 0;
        // For "3,17" the pieces are 0 to 1 and 2 to 4, where the end meets the size and the loop
        // stops. An empty piece fails, so "3," and "3,,17" are refused.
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

// The reverse of dun_trans_verify_parse_clusters. A null list and an empty one both give an empty
// text, which parses back to null.
std::string dun_trans_verify_clusters_text(const array_t *clusters) {
    std::string text;
    for (uint64_t i = 0; clusters != nullptr && i < array_get_length(clusters); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(*static_cast<const uint32_t *>(array_get_element(clusters, i)));
    }
    return text;
}

// Leaves *status alone when the connection is lost or the field cannot be read, so the caller must
// set a default first, as dun_trans_verify does with 2.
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

errstack_t *dun_trans_verify(transaction_t *transaction, uint32_t actions, uint32_t *status) {
    *status = 2;
    if (!dun_trans_write_text(transaction, 0, "Verify") ||
        !dun_trans_write_text(transaction, 2, std::to_string(actions))) {
        return dun_trans_lost(transaction);
    }
    // Passing false limits the answer to the first three statuses.
    return dun_trans_verify_client_reply(transaction, false, status);
}

errstack_t *dun_trans_verify_blob(transaction_t *transaction, const void *tag, uint64_t length, bool *valid) {
    *valid = false;
    // The tag is built with its length, so zero bytes inside it are sent too.
    if (!dun_trans_write_text(transaction, 0, "VerifyBLOB") ||
        !dun_trans_write_text(transaction, 1, std::string(static_cast<const char *>(tag), length))) {
        return dun_trans_lost(transaction);
    }
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(transaction, &lost);
    if (lost) return error;
    std::string text;
    // Both conditions are needed: a "Valid" that comes with a server error still counts as not
    // valid.
    if (dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) *valid = error == nullptr && text == "Valid";
    return dun_trans_client_done(transaction, error);
}

