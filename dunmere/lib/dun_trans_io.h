// dunmere/lib/dun_trans_io.h: the small steps the store's transactions are made of, in the
// non-raising forms of the transaction layer. A step that fails leaves the failure kept in the
// transaction: a client half then answers dun_trans_exception_error (10021, "Network
// connection lost."), a server half gives its loop 2 and the loop finds the failure there.
#pragma once
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_trans.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact.h"

// The longest short text a step reads from a channel (an answer, a name, a list).
constexpr uint64_t DUN_TRANS_SHORT_FIELD = 255;

// True when the layer step failed; the copy it returned is dropped (the transaction keeps
// the failure).
inline bool dun_trans_failed(errstack_t *step) {
    if (step == nullptr) return false;
    es_destroy(step);
    return true;
}

// Up to `limit` of the bytes waiting on the channel (UINT64_MAX: all of them), after waiting
// until the channel has ended. False on a failure of the layer.
inline bool dun_trans_read_text(transaction_t *transaction, uint32_t channel, uint64_t limit, std::string &out) {
    out.clear();
    if (dun_trans_failed(tr_wait_channel_e(transaction, channel))) return false;
    uint64_t n = tr_available(transaction, channel);
    if (n > limit) n = limit;
    out.resize(n);
    if (n > 0) out.resize(tr_read(transaction, channel, out.data(), n));
    return !tr_has_error(transaction);
}

// Waits until n bytes wait on the channel (true), or the channel has ended with fewer or the
// layer has failed (false, the failure kept in the transaction). Unlike tr_wait_available it
// never raises, so it serves callers outside an exception frame. The end is looked at before
// the count: bytes are counted before their end is filed, so that count holds all there will be.
inline bool dun_trans_wait_available(transaction_t *transaction, uint32_t channel, uint64_t n) {
    while (!tr_has_error(transaction)) {
        const bool ended = tr_channel_ended(transaction, channel);
        if (tr_available(transaction, channel) >= n) break;
        if (ended) return false;
        if (dun_trans_failed(tr_receive_e(transaction))) return false;
    }
    return !tr_has_error(transaction);
}

// Writes the text on the channel and ends it.
inline bool dun_trans_write_text(transaction_t *transaction, uint32_t channel, const std::string &text) {
    if (dun_trans_failed(tr_write_e(transaction, channel, text.data(), text.size()))) return false;
    return !dun_trans_failed(tr_end_channel_e(transaction, channel));
}

// The lost-connection error for a failed layer step of a client half.
inline errstack_t *dun_trans_lost(transaction_t *transaction) { return dun_trans_exception_error(transaction); }

// Both ends' marks have passed: the next transaction.
inline bool dun_trans_reset(transaction_t *transaction) { return !dun_trans_failed(tr_reset_e(transaction)); }

// dun_trans_send_error without raising: false on a failure of the layer.
bool dun_trans_send_error_e(transaction_t *transaction, errstack_t *error, uint32_t code_channel,
                            uint32_t text_channel);

// The program's software text: name, edition and version ("Dunmere Developer V10.2.0
// (27-Nov-2019) r58088").
std::string dun_trans_software_text();

// The reply error record of a client half; a failure of the layer while waiting for it is
// the lost-connection error.
inline errstack_t *dun_trans_receive_reply(transaction_t *transaction, uint32_t code_channel, uint32_t text_channel) {
    errstack_t *error = dun_trans_receive_error(transaction, code_channel, text_channel);
    if (error != nullptr && tr_has_error(transaction)) {
        es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

// A client half's end of the request: end of transaction both ways and the reply error on
// channels 0 and 1. *lost is set (and the lost-connection error returned) when the layer
// failed; the caller then returns it without reading further.
inline errstack_t *dun_trans_client_exchange(transaction_t *transaction, bool *lost) {
    *lost = true;
    if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, 0, 1);
    *lost = tr_has_error(transaction);
    return error;
}

// A client half's last step: the transaction reset for the next one, or the lost-connection
// error in place of `error` when the layer failed.
inline errstack_t *dun_trans_client_done(transaction_t *transaction, errstack_t *error) {
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (error != nullptr) es_destroy(error);
        return dun_trans_lost(transaction);
    }
    return error;
}

// A server half's answer: the error (taken; NULL for none) on channels 0 and 1, logged, then
// end of transaction and the reset. False when the layer failed.
inline bool dun_trans_server_answer(transaction_t *transaction, log_t *log, errstack_t *error) {
    bool sent = dun_trans_send_error_e(transaction, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction);
}
