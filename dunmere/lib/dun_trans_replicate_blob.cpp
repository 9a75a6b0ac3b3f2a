// ReplicateBLOB, the client's side, and the reply steps ReplicateBLOB and ReplicateBLOBV2 share.
#include "dunmere/lib/dun_trans_replicate_blob.h"

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_replicate_reply.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

// Both halves call this, with a null observer meaning that nothing is recorded. update_references
// is the positive sense of the DontUpdateRefcounts option, so callers holding the flag must negate
// it.
void dun_trans_replicate_observe_options(trm_observe_t *observer, bool update_references, bool skip_compression) {
    if (observer == nullptr) return;
    trm_observe_set(observer, "Update Reference Counts on Target", update_references ? "Yes" : "No", 0);
    trm_observe_set(observer, "Skip Compression", skip_compression ? "Yes" : "No", 0);
}

// Sends observations, then the error on channels 0 and 1, then the tag, then the end of the
// transaction, and resets it for the next request. The function takes over error and destroys it;
// tag_bytes stays the caller's. An ordinary error that was sent properly returns 0, so the
// connection goes on.
int dun_trans_replicate_reply(transaction_t *t, log_t *log, errstack_t *error, const rope_t *tag_bytes,
                              uint32_t observation_channel, bool observations, uint32_t tag_channel,
                              const std::string &target_tag, bool send_tag) {
    int result = 0;
    // On the client's side DUN_ERROR_CONNECTION_LOST stands for the loss of its own connection, so
    // a lost link to the target gets a different code before it is sent. The result 2 then drops
    // this connection even though the reply went out.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CONNECTION_LOST) {
        es_set_code(error, DUN_ERROR_TARGET_LOST);
        result = 2;
    }
    trm_observe_t *observer = tr_get_observer(t);
    bool sent = true;
    if (observations && error == nullptr && observer != nullptr) {
        sent = !dun_trans_failed(dun_trans_observe_send(t, observation_channel, observer));
    }
    if (error != nullptr && tag_bytes != nullptr) dun_trans_replicate_report_error_rope(tag_bytes, error);
    // Kept apart because error is destroyed before the tag step, which must still know whether the
    // replication failed.
    const bool failed = error != nullptr;
    sent = sent && dun_trans_send_error_e(t, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    if (sent && !failed && send_tag) sent = dun_trans_write_text(t, tag_channel, target_tag);
    sent = sent && !dun_trans_failed(tr_send_eot_e(t)) && dun_trans_reset(t);
    return sent ? result : 2;
}

errstack_t *dun_trans_replicate_blob(transaction_t *transaction, uint32_t flags, const void *tag,
                                     uint64_t tag_length, dun_blob_tag_t *target, trm_observe_t *observer) {
    transaction_t *t = transaction;
    dun_trans_replicate_observe_options(observer, (flags & DUN_REPLICATE_DONT_UPDATE_REFERENCES) == 0,
                                        (flags & DUN_REPLICATE_DONT_COMPRESS) != 0);
    // The options travel as words, one to a channel. Flags 9 (1 + 8) send "DontUpdateRefcounts" on
    // channel 3, an empty text on 4, "No" on 5 and "Yes" on 6. The tag is raw bytes built with an
    // explicit length, so a zero byte in it does not cut it short.
    bool sent = dun_trans_write_text(t, 0, "ReplicateBLOB") &&
                dun_trans_write_text(t, 1, std::string(static_cast<const char *>(tag), tag_length)) &&
                dun_trans_write_text(t, 2, observer != nullptr ? "RequestObservation" : "") &&
                dun_trans_write_text(t, 3, (flags & DUN_REPLICATE_DONT_UPDATE_REFERENCES) ? "DontUpdateRefcounts" : "") &&
                dun_trans_write_text(t, 4, (flags & DUN_REPLICATE_DONT_COMPRESS) ? "DontCompress" : "") &&
                dun_trans_write_text(t, 5, (flags & DUN_REPLICATE_DIFFERENCING) ? "Yes" : "No") &&
                dun_trans_write_text(t, 6, (flags & DUN_REPLICATE_PULL) ? "Yes" : "No");
    if (!sent) return dun_trans_lost(t);
    bool lost = false;
    errstack_t *error = dun_trans_client_exchange(t, &lost);
    // When the exchange reports a loss its error is returned directly, without the closing step
    // the other paths take.
    if (lost) return error;
    if (error == nullptr) {
        std::string bytes;
        // The limit is one byte above the widest tag, so an overlong tag can be recognised by its
        // size and refused before it reaches dun_blob_tag_set.
        if (!dun_trans_read_text(t, 2, DUN_BLOB_TAG_MAX_WIDTH + 1, bytes)) return dun_trans_client_done(t, nullptr);
        if (bytes.size() > DUN_BLOB_TAG_MAX_WIDTH) {
            error = es_create(DUN_ERROR_CONNECTION_LOST,
                              "The server sent a BLOB tag of %lu bytes.", (unsigned long)bytes.size());
        } else if (target != nullptr) {
            dun_blob_tag_set(target, bytes.data(), bytes.size());
        }
        if (error == nullptr && observer != nullptr) error = dun_trans_observe_receive(observer, t, 3);
    }
    return dun_trans_client_done(t, error);
}

