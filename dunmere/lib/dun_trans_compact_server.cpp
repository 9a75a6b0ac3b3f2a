// The Compact and defrag transactions, the server's side: the request, the compaction served
// over the connection's session handle, and its pause and status controls.
#include "dunmere/lib/dun_trans_compact.h"

#include <atomic>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_delete.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_compact_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Serves a compaction in batches, answering the client's control bytes between them, and handles
// defrag as one request with one error record. The compact entry point reads the options, hands
// over to the serving loop, then sends the loop's error and exchanges ends of transaction. The
// loop switches between paused, where it blocks for input, and started, where it takes in only
// what has arrived and runs a batch. Beyond the session and transaction passed in, the one piece
// of state shared between calls is this pause wait in microseconds, one second by default, atomic
// so that it can be changed while a server is waiting.
std::atomic<int64_t> compact_pause_wait_us{1000000};

// Server: one status byte and its observation.
bool trcmp_send_status(transaction_t *transaction, uint8_t status) {
    const char *text = status == 'S' ? "Started" : status == 'P' ? "Stopped" : "Unknown";
    if (trm_observe_t *observe = tr_get_observer(transaction)) {
        trm_observe_set(observe, DUN_TRANS_COMPACT_STATUS_OBSERVATION, text, 0);
    }
    // The flush matters: the client blocks after each command until this byte arrives.
    return !dun_trans_failed(tr_write_e(transaction, kCompactStatusChannel, &status, 1)) &&
           !dun_trans_failed(tr_flush_e(transaction, kCompactStatusChannel));
}

errstack_t *trcmp_send_stat(transaction_t *transaction, dun_compact_t *context) {
    dun_compact_stat_t stat{};
    // The figures are fetched before anything is written, so a failure here sends no partial
    // answer and ends the conversation with that error.
    if (errstack_t *error = dun_compact_get_stat(context, &stat)) return error;
    const uint64_t values[3] = {stat.compactions_performed, stat.clusters_remaining, stat.bytes_reclaimed};
    for (uint32_t i = 0; i < 3; i++) {
        uint8_t bytes[8];
        dun_put_be64(bytes, values[i]);
        if (dun_trans_failed(tr_write_e(transaction, kCompactStatChannel + i, bytes, sizeof bytes)) ||
            dun_trans_failed(tr_flush_e(transaction, kCompactStatChannel + i))) {
            return dun_trans_lost(transaction);
        }
    }
    return nullptr;
}

// Server: waits for the client while the compaction is paused. It blocks in the input wait a
// period at a time, so that a paused conversation costs nothing, and between periods looks at
// the process's and the connection's termination.
errstack_t *trcmp_wait_paused(transaction_t *transaction) {
    // A control byte, the client's end or a transport error stops the wait. Both terminations are
    // checked before each wait, so a silent client delays their notice by at most about one
    // period.
    while (!tr_has_error(transaction) && !tr_eot_received(transaction) &&
           tr_available(transaction, kCompactControlChannel) == 0) {
        if (errstack_t *terminating = dun_error_set_code_10017()) return terminating;
        if (dun_connection_thread_cancelled()) {
            return es_create(DUN_ERROR_TERMINATING, "Operation has been terminated.");
        }
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, compact_pause_wait_us.load(), &ready))) break;
    }
    return tr_has_error(transaction) ? dun_trans_lost(transaction) : nullptr;
}

// Server: serves the control bytes waiting on channel 2, in order.
errstack_t *trcmp_serve_controls(transaction_t *transaction, dun_compact_t *context, uint8_t *state) {
    // Each code is answered and applied in turn. If "S" and "P" are both waiting, both status
    // bytes go out and the state ends as "P", with no batch run in between.
    while (tr_available(transaction, kCompactControlChannel) > 0) {
        uint8_t code = 0;
        tr_read(transaction, kCompactControlChannel, &code, 1);
        if (code == 'S' || code == 'P') {
            if (!trcmp_send_status(transaction, code)) return dun_trans_lost(transaction);
            *state = code;
        } else if (code == 'T') {
            if (errstack_t *error = trcmp_send_stat(transaction, context)) return error;
        } else {
            // An unknown code ends the whole conversation; the client receives this text as the
            // server's error.
            return es_create(DUN_ERROR_UNCODED,
                             "Server received unknown control code %u.", static_cast<unsigned>(code));
        }
    }
    return nullptr;
}

}  // namespace

errstack_t *dun_trans_compact_serve(transaction_t *transaction, dun_session_handle_t *session, uint32_t flags,
                                    log_t *log) {
    dun_transaction_t *local = dun_session_handle_get_transaction(session);
    dun_dunmere_t *pool = dun_session_handle_get_dunmere(session);
    // Read once, so a change of the setting during a conversation does not affect it. Controls
    // wait while a batch runs, so larger batches mean slower answers.
    const auto batch = static_cast<uint32_t>(
        dun_settings_get_integer(dun_dunmere_get_settings(pool), DUN_SETTING_CompactClustersBatchCount_));
    dun_compact_t *context = nullptr;
    if (errstack_t *error = dun_compact_create(local, flags, &context, log)) return error;
    if (dun_rcvol_in_progress(dun_dunmere_get_states(pool))) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    }
    // Matches the client's initial status: nothing is compacted until an "S" arrives.
    uint8_t state = 'P';
    errstack_t *error = nullptr;
    for (;;) {
        if (error != nullptr || tr_eot_received(transaction)) break;
        // While paused the loop may block, as there is no work to do. While started it must not,
        // or the batches would wait for the client.
        if (state == 'P') {
            error = trcmp_wait_paused(transaction);
        } else if (!trcmp_receive_arrived(transaction)) {
            error = dun_trans_lost(transaction);
        }
        if (error == nullptr) error = trcmp_serve_controls(transaction, context, &state);
        // Input has just been taken in, so the client's end may already be here; one more batch
        // can still run before the top of the loop sees it.
        if (error == nullptr && state == 'S') {
            bool done = false;
            error = dun_compact_run_batch(context, batch, &done);
            if (error == nullptr && done) {
                // Finishing is announced as a pause. The conversation stays open, so the client
                // can still ask for statistics or start again before it ends the transaction.
                if (!trcmp_send_status(transaction, 'P')) error = dun_trans_lost(transaction);
                state = 'P';
            }
        }
    }
    // Every way out of the loop comes through here, so the context is always destroyed; an error
    // from destroying it is joined to the loop's own through es_keep_first.
    return es_keep_first(error, dun_compact_destroy(context));
}

void dun_trans_compact_set_pause_wait(int64_t microseconds) { compact_pause_wait_us.store(microseconds); }

int dun_trans_compact_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, tr_get_observer(transaction));
    }
    std::string options;
    if (dun_trans_failed(tr_wait_channel_e(transaction, 0)) ||
        !dun_trans_read_text(transaction, kCompactOptionsChannel, DUN_TRANS_SHORT_FIELD, options)) {
        return 2;
    }
    // The flag is set when the text contains "K" anywhere, and other characters are ignored: ""
    // gives 0.
    const uint32_t flags = options.find('K') != std::string::npos ? uint32_t{DUN_COMPACT_FLAG_K} : 0u;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type");
    errstack_t *error = dun_trans_compact_serve(transaction, session, flags, log);
    // No reply can be sent on a failed connection, so the error is only logged and freed.
    if (tr_has_error(transaction)) {
        // The connection is gone; the compaction has been wound up already.
        if (error != nullptr) {
            dun_trans_log_error(log, error);
            es_destroy(error);
        }
        return 2;
    }
    // The result is kept rather than returned at once, because the error is still needed for
    // sending and must be logged and freed whether or not that worked.
    const bool sent = dun_trans_send_error_e(transaction, error, kCompactErrorCodeChannel, kCompactErrorTextChannel);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    // The client's end is waited for before the reset; when the server ends first, the client
    // sends its own on seeing this one. A failure at any step gives 2.
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && !dun_trans_failed(tr_wait_eot_e(transaction)) &&
                   dun_trans_reset(transaction)
               ? 0
               : 2;
}

int dun_trans_defrag_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, tr_get_observer(transaction));
    }
    // The whole request is in once the client has ended, so the number can be read without a
    // partial field.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string field;
    if (!dun_trans_read_text(transaction, 1, 5, field)) return 2;
    // A field that is not exactly four bytes is logged and ends with 2, without an error record
    // for the client.
    if (field.size() != 4) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The server received a malformed BLOB sub-tree number.");
        return 2;
    }
    // The bytes are decoded as big-endian: 00 00 01 02 is sub-tree 258.
    errstack_t *error = dun_handle_defrag(session, log, dun_get_be32(field.data()));
    const bool sent = !dun_trans_failed(dun_trans_write_error(transaction, 0, error)) &&
                      !dun_trans_failed(tr_end_channel_e(transaction, 0));
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    // Unlike Compact, there is no wait for the client's end here, since it was received before the
    // request was read.
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}
