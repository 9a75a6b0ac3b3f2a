// Verify and VerifyBLOB, the server's side, and the reply every verify transaction's server
// half sends.
#include "dunmere/lib/dun_trans_verify.h"

#include <charconv>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify_private.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Runs a full verification or checks a single tag for the client, and sends the closing reply that
// the verify server halves share. Both halves wait for the client's end of transaction before they
// read the request, so they ask the reply not to wait for it again. Verify also ties the session
// to the transaction's observations while it runs.
constexpr const char *kVerifyTagObservation = "BLOB Tag";

}  // namespace

bool dun_trans_verify_server_reply(transaction_t *transaction, log_t *log, errstack_t *error, const char *answer,
                                   bool wait_client) {
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    // Destroyed whether or not it could be sent, so a caller must not touch its error after this
    // call.
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    if (sent && answer != nullptr) sent = dun_trans_write_text(transaction, 2, answer);
    // Needed where the client may still be writing, as in Verify2 with its cancel byte. Once a
    // step has failed, the later ones are skipped.
    if (sent && wait_client) sent = !dun_trans_failed(tr_wait_eot_e(transaction));
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
}

int dun_trans_verify_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    dun_trans_verify_observe(transaction, session);
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return DUN_SERVER_ABORT;
    std::string text;
    if (!dun_trans_read_text(transaction, 2, DUN_TRANS_SHORT_FIELD, text)) return DUN_SERVER_ABORT;
    uint32_t actions = 0;
    // An empty text leaves actions at 0, and that value has to pass the same validity check as a
    // parsed one.
    if ((!text.empty() && !dun_trans_verify_parse_u32(text, &actions)) || !dun_verify_actions_valid(actions)) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Invalid verify action value.");
        dun_trans_failed(tr_send_eot_e(transaction));
        return DUN_SERVER_ABORT;
    }
    uint32_t status = 0;
    // Verify has no fields for these options: compaction is not skipped and no cluster list is
    // given.
    errstack_t *error = dun_handle_verify(session, log, actions, false, nullptr, &status);
    dun_trans_verify_unobserve(session);
    TRM_ASSERT(status != 3, "Unexpected requested status.");
    return dun_trans_verify_server_reply(transaction, log, error, dun_trans_verify_status_text(status), false)
               ? DUN_SERVER_DONE
               : DUN_SERVER_ABORT;
}

int dun_trans_verify_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return DUN_SERVER_ABORT;
    // The session decides the tag length; the request must match it exactly.
    const uint64_t expected = dun_session_handle_get_tag_length(session);
    std::string tag;
    // One byte more than any tag: a longer one is refused all the same.
    if (!dun_trans_read_text(transaction, 1, DUN_BLOB_TAG_MAX_WIDTH + 1, tag)) return DUN_SERVER_ABORT;
    trm_observe_t *observe = tr_get_observer(transaction);
    errstack_t *error = nullptr;
    const char *answer = nullptr;
    if (tag.size() == expected) {
        // Two characters for each byte that the read above lets in, plus the terminating zero: a
        // 20-byte tag fills 41.
        char text[2 * (DUN_BLOB_TAG_MAX_WIDTH + 1) + 1];
        dun_bytes_to_ascii(tag.data(), tag.size(), text);
        if (observe != nullptr) trm_observe_set(observe, kVerifyTagObservation, text, 0);
        bool valid = false;
        error = dun_handle_verify_blob(session, log, tag.data(), tag.size(), &valid);
        // `valid` starts as false, so a check that fails without setting it answers "Fail" beside
        // its error.
        answer = valid ? "Valid" : "Fail";
    } else {
        // `answer` stays NULL on this path, so the client gets the error and nothing on channel 2.
        error = es_create(DUN_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
        es_push(error, "The specified tag was an incorrect length. Expected %lu characters.",
                static_cast<unsigned long>(expected));
    }
    const int result = error != nullptr ? DUN_SERVER_FAILED : DUN_SERVER_DONE;
    const bool sent = dun_trans_verify_server_reply(transaction, log, error, answer, false);
    if (observe != nullptr) {
        // Also runs after a tag of the wrong length, when nothing was set; an error from the
        // removal is dropped.
        if (errstack_t *removed = trm_observe_remove(observe, kVerifyTagObservation, 0)) es_destroy(removed);
    }
    return sent ? result : DUN_SERVER_ABORT;
}
