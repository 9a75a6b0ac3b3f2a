// The Compact and defrag transactions, the client's side: the compact session and its
// commands, polls and statistics.
#include "dunmere/lib/dun_trans_compact.h"

#include <atomic>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_compact_private.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"

// Runs the client's half of a remote compaction as a conversation over one transaction, and defrag
// as a single request and reply. The record made by open carries the transaction, the last status
// byte and the closed flag from call to call, between two guard words that are checked before it
// is used. Calls go open, then commands, polls and statistics, then close, then destroy, which
// insists on a closed record. A transport failure, an unknown status byte or a server that ends
// first also closes it. The transaction is borrowed: destroy frees the record alone.
struct dun_trans_compact {
    uint32_t head_guard;
    transaction_t *transaction;
    bool closed;
    uint8_t status;
    uint32_t tail_guard;
};

namespace {

constexpr int64_t kCompactClientPollUs = 500000;

void trcmp_check(const dun_trans_compact_t *record) {
    TRM_ASSERT(record != nullptr, "Compact transaction is NULL.");
    TRM_ASSERT(record->head_guard == DUN_TRANS_COMPACT_GUARD_HEAD, "Compact transaction MAG1.");
    TRM_ASSERT(record->tail_guard == DUN_TRANS_COMPACT_GUARD_TAIL, "Compact transaction MAG2.");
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
    // The client's own end goes out before the reply is read, because the server waits for it
    // after sending its error. If the reset then fails, the server's error and the transport loss
    // are both handed to es_keep_first, so neither is leaked here.
    if (dun_trans_failed(tr_send_eot_e(transaction))) return dun_trans_lost(transaction);
    errstack_t *error = dun_trans_receive_reply(transaction, kCompactErrorCodeChannel, kCompactErrorTextChannel);
    if (!dun_trans_reset(transaction)) return es_keep_first(dun_trans_lost(transaction), error);
    return error;
}

}  // namespace

errstack_t *dun_trans_compact_open(transaction_t *transaction, uint32_t flags, dun_trans_compact_t **out) {
    *out = nullptr;
    TRM_ASSERT((flags & ~uint32_t{DUN_COMPACT_FLAG_K}) == 0, "Unknown compact flags.");
    // The options go first because the server waits for channel 0 and then reads channel 1
    // straight away; the name arriving is its sign that the request is there.
    if (!dun_trans_write_text(transaction, kCompactOptionsChannel, (flags & DUN_COMPACT_FLAG_K) != 0 ? "K" : "") ||
        !dun_trans_write_text(transaction, 0, "Compact")) {
        return dun_trans_lost(transaction);
    }
    auto *record = new dun_trans_compact_t();
    record->head_guard = DUN_TRANS_COMPACT_GUARD_HEAD;
    record->tail_guard = DUN_TRANS_COMPACT_GUARD_TAIL;
    record->transaction = transaction;
    // Open still succeeds on a transaction already in error, but the record starts closed, so a
    // command on it would assert.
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
    // Status bytes are consumed by poll, not here, so unread ones may still be queued. The wait is
    // for one more than that: with 1 byte unread it waits until 2 are available, and an old answer
    // is not taken for the new one.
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
    // Poll does not block: it takes in what is already there. With nothing new the earlier status
    // stands, and with "S" then "P" queued the loop below leaves "P".
    if (!trcmp_receive_arrived(transaction)) return trcmp_lost(record);
    uint8_t byte = 0;
    while (tr_available(transaction, kCompactStatusChannel) > 0) {
        tr_read(transaction, kCompactStatusChannel, &byte, 1);
        record->status = byte;
    }
    // An unknown byte ends the conversation from this side. The value is copied out for the
    // message, both ends of transaction are exchanged, and the server's reply is read and dropped
    // so that the transaction can be reset and used again.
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
        return es_create(DUN_ERROR_UNCODED, "Client received unknown status code %u.", unknown);
    }
    // This comes after the status bytes are drained, since the reset inside the end check finishes
    // the transaction. An error from the server also forces *running to false, even when the last
    // status was "S".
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
    // The values are read in the order the server writes them, channels 3, 4 and 5, eight bytes
    // each.
    for (uint32_t i = 0; i < 3; i++) {
        if (dun_trans_failed(tr_read_u64(transaction, kCompactStatChannel + i, &values[i]))) {
            return trcmp_lost(record);
        }
    }
    // The two counts are narrowed to 32 bits. A value of 0xFFFFFFFF or more is reported as 0
    // rather than cut off: 0xFFFFFFFE is kept, 0x100000005 gives 0 and not 5. The byte total stays
    // 64 bits wide.
    stat->compactions_performed = values[0] >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(values[0]);
    stat->clusters_remaining = values[1] >= 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(values[1]);
    stat->bytes_reclaimed = values[2];
    return nullptr;
}

errstack_t *dun_trans_compact_close(dun_trans_compact_t *record) {
    trcmp_check(record);
    TRM_ASSERT(!record->closed, "Compact transaction already closed.");
    transaction_t *transaction = record->transaction;
    // Set before anything is sent, so that the record can be destroyed even when the closing
    // exchange fails.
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
    // The guards are overwritten with values that no longer match, marking the record as dead
    // before its memory is released.
    record->head_guard = DUN_TRANS_COMPACT_DEAD_HEAD;
    record->tail_guard = DUN_TRANS_COMPACT_DEAD_TAIL;
    delete record;
}

errstack_t *dun_trans_compact_run(transaction_t *transaction, bool *cancelled) {
    *cancelled = false;
    dun_trans_compact_t *record = nullptr;
    // A failed open leaves no record behind, so there is nothing to destroy on this return.
    if (errstack_t *error = dun_trans_compact_open(transaction, DUN_COMPACT_FLAG_K, &record)) return error;
    errstack_t *error = dun_trans_compact_start(record);
    // Start can come back without an error although the server has already ended the transaction;
    // the closed flag keeps such a record from being polled.
    bool running = error == nullptr && !record->closed;
    while (running) {
        // The loop ends normally when the status is no longer "S": the server sends "P" by itself
        // once the compaction is finished.
        if ((error = dun_trans_compact_poll(record, &running)) != nullptr || !running) break;
        // The poll period: returns early when the server says something.
        bool ready = false;
        if (dun_trans_failed(tr_wait_input(transaction, kCompactClientPollUs, &ready))) {
            error = trcmp_lost(record);
            break;
        }
        // Termination is looked at once per round, so it is noticed within about 500 ms when the
        // server is silent. It is not returned as an error: the flag is set and the close below
        // ends the conversation, which the server sees between batches.
        if (errstack_t *terminating = dun_error_set_code_10017()) {
            es_destroy(terminating);
            *cancelled = true;
            break;
        }
    }
    // Close is needed after a normal finish and after a cancel. On an error the record is already
    // closed, and calling close again would assert.
    if (error == nullptr && !record->closed) error = dun_trans_compact_close(record);
    record->closed = true;
    dun_trans_compact_destroy(record);
    return error;
}

errstack_t *dun_trans_defrag(transaction_t *transaction, uint32_t sub_tree) {
    uint8_t number[4];
    // Big-endian, as the server decodes it: sub-tree 258 travels as 00 00 01 02. The string is
    // built with an explicit length because these bytes may contain zeros.
    dun_put_be32(number, sub_tree);
    if (!dun_trans_write_text(transaction, 0, "defrag") ||
        !dun_trans_write_text(transaction, 1, std::string(reinterpret_cast<const char *>(number), sizeof number)) ||
        dun_trans_failed(tr_send_eot_e(transaction)) || dun_trans_failed(tr_wait_eot_e(transaction))) {
        return dun_trans_lost(transaction);
    }
    errstack_t *peer = nullptr;
    // The server's end has arrived by now, so an empty channel 0 means that no error record was
    // sent, which is success. A record that cannot be read counts as a transport failure.
    if (tr_available(transaction, 0) > 0) {
        if (errstack_t *broken = dun_trans_read_error(transaction, 0, &peer)) {
            es_destroy(broken);
            return dun_trans_lost(transaction);
        }
    }
    if (tr_has_error(transaction) || !dun_trans_reset(transaction)) {
        // A transport failure takes precedence over the server's error, which must then be freed
        // here because it is not returned.
        if (peer != nullptr) es_destroy(peer);
        return dun_trans_lost(transaction);
    }
    return peer;
}

