// The Compact and defrag transactions, both halves.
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
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_observe.h"

struct dun_trans_compact {
    uint32_t head_guard;
    transaction_t *transaction;
    bool closed;
    uint8_t status;
    uint32_t tail_guard;
};

namespace {

constexpr uint32_t kCompactStatusChannel = 0;
constexpr uint32_t kCompactOptionsChannel = 1;
constexpr uint32_t kCompactControlChannel = 2;
constexpr uint32_t kCompactErrorCodeChannel = 1;
constexpr uint32_t kCompactErrorTextChannel = 2;
constexpr uint32_t kCompactStatChannel = 3;   // then 4 and 5
constexpr int64_t kCompactClientPollUs = 500000;

std::atomic<int64_t> compact_pause_wait_us{1000000};

void trcmp_check(const dun_trans_compact_t *record) {
    TRM_ASSERT(record != nullptr, "Compact transaction is NULL.");
    TRM_ASSERT(record->head_guard == DUN_TRANS_COMPACT_GUARD_HEAD, "Compact transaction MAG1.");
    TRM_ASSERT(record->tail_guard == DUN_TRANS_COMPACT_GUARD_TAIL, "Compact transaction MAG2.");
}

// Takes in every parcel that has already arrived, without waiting. False on a failure of the
// layer.
bool trcmp_receive_arrived(transaction_t *transaction) {
    while (!tr_has_error(transaction) && !tr_eot_received(transaction)) {
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, 0, &ready))) return false;
        if (!ready) break;
    }
    return !tr_has_error(transaction);
}

// A failure of the layer on the client: the record is closed and the error is 10021.
errstack_t *trcmp_lost(dun_trans_compact_t *record) {
    record->closed = true;
    return dun_trans_lost(record->transaction);
}

// Once the server's end of transaction has arrived: the client's own, the server's error, and
// the transaction is reset.
errstack_t *trcmp_end_check(dun_trans_compact_t *record) {
    transaction_t *transaction = record->transaction;
    if (!tr_eot_received(transaction)) return nullptr;
    record->closed = true;
    if (dun_trans_failed(tr_send_eot_e(transaction))) return dun_trans_lost(transaction);
    errstack_t *error = dun_trans_receive_reply(transaction, kCompactErrorCodeChannel, kCompactErrorTextChannel);
    if (!dun_trans_reset(transaction)) return es_keep_first(dun_trans_lost(transaction), error);
    return error;
}

// Server: one status byte and its observation.
bool trcmp_send_status(transaction_t *transaction, uint8_t status) {
    const char *text = status == 'S' ? "Started" : status == 'P' ? "Stopped" : "Unknown";
    if (trm_observe_t *observe = tr_get_observer(transaction)) {
        trm_observe_set(observe, DUN_TRANS_COMPACT_STATUS_OBSERVATION, text, 0);
    }
    return !dun_trans_failed(tr_write_e(transaction, kCompactStatusChannel, &status, 1)) &&
           !dun_trans_failed(tr_flush_e(transaction, kCompactStatusChannel));
}

errstack_t *trcmp_send_stat(transaction_t *transaction, dun_compact_t *context) {
    dun_compact_stat_t stat{};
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
    while (tr_available(transaction, kCompactControlChannel) > 0) {
        uint8_t code = 0;
        tr_read(transaction, kCompactControlChannel, &code, 1);
        if (code == 'S' || code == 'P') {
            if (!trcmp_send_status(transaction, code)) return dun_trans_lost(transaction);
            *state = code;
        } else if (code == 'T') {
            if (errstack_t *error = trcmp_send_stat(transaction, context)) return error;
        } else {
            return es_create(-1, "Server received unknown control code %u.", static_cast<unsigned>(code));
        }
    }
    return nullptr;
}

}  // namespace

errstack_t *dun_trans_compact_open(transaction_t *transaction, uint32_t flags, dun_trans_compact_t **out) {
    *out = nullptr;
    TRM_ASSERT((flags & ~uint32_t{DUN_COMPACT_FLAG_K}) == 0, "Unknown compact flags.");
    if (!dun_trans_write_text(transaction, kCompactOptionsChannel, (flags & DUN_COMPACT_FLAG_K) != 0 ? "K" : "") ||
        !dun_trans_write_text(transaction, 0, "Compact")) {
        return dun_trans_lost(transaction);
    }
    auto *record = new dun_trans_compact_t();
    record->head_guard = DUN_TRANS_COMPACT_GUARD_HEAD;
    record->tail_guard = DUN_TRANS_COMPACT_GUARD_TAIL;
    record->transaction = transaction;
    record->closed = tr_has_error(transaction);
    record->status = 'P';
    *out = record;
    return nullptr;
}

errstack_t *dun_trans_compact_command(dun_trans_compact_t *record, uint8_t code) {
    trcmp_check(record);
    TRM_ASSERT(code == 'S' || code == 'T' || code == 'P', "Unknown command byte.");
    TRM_ASSERT(!record->closed, "Compact transaction must not be closed.");
    transaction_t *transaction = record->transaction;
    const uint64_t before = tr_available(transaction, kCompactStatusChannel);
    if (dun_trans_failed(tr_write_e(transaction, kCompactControlChannel, &code, 1)) ||
        dun_trans_failed(tr_flush_e(transaction, kCompactControlChannel))) {
        return trcmp_lost(record);
    }
    // The server may end the transaction instead of answering (an error): the end check
    // below then takes its error.
    if (!dun_trans_wait_available(transaction, kCompactStatusChannel, before + 1) && tr_has_error(transaction)) {
        return trcmp_lost(record);
    }
    return trcmp_end_check(record);
}

errstack_t *dun_trans_compact_start(dun_trans_compact_t *record) { return dun_trans_compact_command(record, 'S'); }

errstack_t *dun_trans_compact_pause(dun_trans_compact_t *record) { return dun_trans_compact_command(record, 'P'); }

errstack_t *dun_trans_compact_poll(dun_trans_compact_t *record, bool *running) {
    trcmp_check(record);
    *running = false;
    transaction_t *transaction = record->transaction;
    if (!trcmp_receive_arrived(transaction)) return trcmp_lost(record);
    uint8_t byte = 0;
    while (tr_available(transaction, kCompactStatusChannel) > 0) {
        tr_read(transaction, kCompactStatusChannel, &byte, 1);
        record->status = byte;
    }
    if (record->status != 'S' && record->status != 'T' && record->status != 'P') {
        record->closed = true;
        const unsigned unknown = record->status;
        if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
            return dun_trans_lost(transaction);
        }
        // What the server says then no longer matters: the status byte already broke the
        // conversation.
        if (errstack_t *ignored =
                dun_trans_receive_reply(transaction, kCompactErrorCodeChannel, kCompactErrorTextChannel)) {
            es_destroy(ignored);
        }
        if (!dun_trans_reset(transaction)) return dun_trans_lost(transaction);
        return es_create(-1, "Client received unknown status code %u.", unknown);
    }
    errstack_t *error = trcmp_end_check(record);
    *running = error == nullptr && record->status == 'S';
    return error;
}

errstack_t *dun_trans_compact_get_stat(dun_trans_compact_t *record, dun_compact_stat_t *stat) {
    trcmp_check(record);
    TRM_ASSERT(stat != nullptr, "Compact Stat is NULL");
    transaction_t *transaction = record->transaction;
    const uint8_t code = 'T';
    if (dun_trans_failed(tr_write_e(transaction, kCompactControlChannel, &code, 1)) ||
        dun_trans_failed(tr_flush_e(transaction, kCompactControlChannel))) {
        return trcmp_lost(record);
    }
    uint64_t values[3] = {};
    for (uint32_t i = 0; i < 3; i++) {
        if (dun_trans_failed(tr_read_u64(transaction, kCompactStatChannel + i, &values[i]))) {
            return trcmp_lost(record);
        }
    }
    stat->compactions_performed = values[0] >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(values[0]);
    stat->clusters_remaining = values[1] >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(values[1]);
    stat->bytes_reclaimed = values[2];
    return nullptr;
}

errstack_t *dun_trans_compact_close(dun_trans_compact_t *record) {
    trcmp_check(record);
    TRM_ASSERT(!record->closed, "Compact transaction already closed.");
    transaction_t *transaction = record->transaction;
    record->closed = true;
    if (dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *error = dun_trans_receive_reply(transaction, kCompactErrorCodeChannel, kCompactErrorTextChannel);
    if (!dun_trans_reset(transaction)) return es_keep_first(dun_trans_lost(transaction), error);
    return error;
}

bool dun_trans_compact_is_closed(const dun_trans_compact_t *record) {
    trcmp_check(record);
    return record->closed;
}

uint8_t dun_trans_compact_get_status(const dun_trans_compact_t *record) {
    trcmp_check(record);
    return record->status;
}

void dun_trans_compact_destroy(dun_trans_compact_t *record) {
    trcmp_check(record);
    TRM_ASSERT(record->closed, "Compact transaction must be closed.");
    record->head_guard = DUN_TRANS_COMPACT_DEAD_HEAD;
    record->tail_guard = DUN_TRANS_COMPACT_DEAD_TAIL;
    delete record;
}

errstack_t *dun_trans_compact_run(transaction_t *transaction, bool *cancelled) {
    *cancelled = false;
    dun_trans_compact_t *record = nullptr;
    if (errstack_t *error = dun_trans_compact_open(transaction, DUN_COMPACT_FLAG_K, &record)) return error;
    errstack_t *error = dun_trans_compact_start(record);
    bool running = error == nullptr && !record->closed;
    while (running) {
        if ((error = dun_trans_compact_poll(record, &running)) != nullptr || !running) break;
        // The poll period: returns early when the server says something.
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, kCompactClientPollUs, &ready))) {
            error = trcmp_lost(record);
            break;
        }
        if (errstack_t *terminating = dun_error_set_code_10017()) {
            es_destroy(terminating);
            *cancelled = true;
            break;
        }
    }
    if (error == nullptr && !record->closed) error = dun_trans_compact_close(record);
    record->closed = true;
    dun_trans_compact_destroy(record);
    return error;
}

errstack_t *dun_trans_compact_serve(transaction_t *transaction, dun_session_handle_t *session, uint32_t flags,
                                    log_t *log) {
    dun_transaction_t *local = dun_session_handle_get_transaction(session);
    dun_dunmere_t *pool = dun_session_handle_get_dunmere(session);
    const auto batch = static_cast<uint32_t>(
        dun_settings_get_integer(dun_dunmere_get_settings(pool), DUN_SETTING_CompactClustersBatchCount_));
    dun_compact_t *context = nullptr;
    if (errstack_t *error = dun_compact_create(local, flags, &context, log)) return error;
    if (dun_rcvol_in_progress(dun_dunmere_get_states(pool))) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION,
                "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    }
    uint8_t state = 'P';
    errstack_t *error = nullptr;
    for (;;) {
        if (error != nullptr || tr_eot_received(transaction)) break;
        if (state == 'P') {
            error = trcmp_wait_paused(transaction);
        } else if (!trcmp_receive_arrived(transaction)) {
            error = dun_trans_lost(transaction);
        }
        if (error == nullptr) error = trcmp_serve_controls(transaction, context, &state);
        if (error == nullptr && state == 'S') {
            bool done = false;
            error = dun_compact_run_batch(context, batch, &done);
            if (error == nullptr && done) {
                if (!trcmp_send_status(transaction, 'P')) error = dun_trans_lost(transaction);
                state = 'P';
            }
        }
    }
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
    const uint32_t flags = options.find('K') != std::string::npos ? uint32_t{DUN_COMPACT_FLAG_K} : 0u;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type");
    errstack_t *error = dun_trans_compact_serve(transaction, session, flags, log);
    if (tr_has_error(transaction)) {
        // The connection is gone; the compaction has been wound up already.
        if (error != nullptr) {
            dun_trans_log_error(log, error);
            es_destroy(error);
        }
        return 2;
    }
    const bool sent = dun_trans_send_error_e(transaction, error, kCompactErrorCodeChannel, kCompactErrorTextChannel);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && !dun_trans_failed(tr_wait_eot_e(transaction)) &&
                   dun_trans_reset(transaction)
               ? 0
               : 2;
}

errstack_t *dun_trans_defrag(transaction_t *transaction, uint32_t sub_tree) {
    uint8_t number[4];
    dun_put_be32(number, sub_tree);
    if (!dun_trans_write_text(transaction, 0, "defrag") ||
        !dun_trans_write_text(transaction, 1, std::string(reinterpret_cast<const char *>(number), sizeof number)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *peer = nullptr;
    if (tr_available(transaction, 0) > 0) {
        if (errstack_t *broken = dun_trans_read_error(transaction, 0, &peer)) {
            es_destroy(broken);
            return dun_trans_lost(transaction);
        }
    }
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        if (peer != nullptr) es_destroy(peer);
        return dun_trans_lost(transaction);
    }
    return peer;
}

int dun_trans_defrag_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    if (dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL) {
        dun_session_handle_set_observe(session, tr_get_observer(transaction));
    }
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return 2;
    std::string field;
    if (!dun_trans_read_text(transaction, 1, 5, field)) return 2;
    if (field.size() != 4) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The server received a malformed BLOB sub-tree number.");
        return 2;
    }
    errstack_t *error = dun_handle_defrag(session, log, dun_get_be32(field.data()));
    const bool sent = !dun_trans_failed(dun_trans_write_error(transaction, 0, error)) &&
                      !dun_trans_failed(tr_end_channel_e(transaction, 0));
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(transaction)) && dun_trans_reset(transaction) ? 0 : 2;
}
