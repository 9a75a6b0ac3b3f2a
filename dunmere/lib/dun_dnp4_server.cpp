// dunmere/lib/dun_dnp4_server.cpp: the "DNP4Server" transaction: the version handshake, the
// session loop that feeds the menu server and the tag server, and the transfer's
// observations.
#include "dunmere/lib/dun_dnp4_server.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/trm_socket.h"

namespace {

// The three names are shared by the constructor and destructor of Observations: the final count
// replaces the live figure only because both are published under the same text.
constexpr const char *kActualRx = "Actual Rx (bytes)";
constexpr const char *kActualTx = "Actual Tx (bytes)";
constexpr const char *kPreDedupTx = "Pre-dedup Tx (bytes)";

// Only exactly 1 switches a setting on; 0, 2 or a negative value count as off.
bool setting_is_one(const dun_settings_t *settings, uint32_t id) { return dun_settings_get_integer(settings, id) == 1; }

// Whether anything waits that the session can take now: tag requests, blocklet replies, and
// menu commands while the queue has room.
bool work_waits(transaction_t *transaction, const dun_dnp4_menu_server_t *server) {
    if (tr_available(transaction, DUN_DNP4_CHANNEL_TAG) > 0) return true;
    if (tr_available(transaction, DUN_DNP4_CHANNEL_BLOCKLET) > 0) return true;
    // A waiting menu that cannot be queued is not work. Counting it would keep the session loop
    // from reaching its wait while the full queue depends on blocklet data still to come.
    return dun_dnp4_menu_server_has_room(server) && tr_available(transaction, DUN_DNP4_CHANNEL_MENU) > 0;
}

// The transfer's observations, registered for the length of a session.
struct Observations {
    // May be null; constructor and destructor then both return at once and nothing is registered.
    // Neither this object nor the server is owned here.
    trm_observe_t *observe;
    dun_dnp4_menu_server_t *server;
    // The addresses of these two contexts are handed to the observe object, so this struct must
    // stay where it is until its destructor has deregistered them.
    cs_observe_context_t received;
    cs_observe_context_t sent;

    Observations(trm_observe_t *o, dun_dnp4_menu_server_t *s, transaction_t *transaction)
        : observe(o), server(s), received{}, sent{} {
        if (observe == nullptr) return;
        clientsv_t *connection = tr_get_connection(transaction);
        // The connection counts over its whole life, so the present count is kept as a base. With
        // 1000 bytes received before the session and 5000 at its end, the session reports 4000.
        received = {connection, cs_get_bytes_received(connection)};
        sent = {connection, cs_get_bytes_sent(connection)};
        // The server and both contexts are made known as observers first, since they are the
        // contexts of the three producers registered below.
        trm_observe_add_observer(observe, server);
        trm_observe_add_observer(observe, &received);
        trm_observe_add_observer(observe, &sent);
        char now[DT_TEXT_SIZE];
        trm_observe_set(observe, "Start Time", dt_format(dt_now(), now), 0);
        trm_observe_set(observe, "DNP version", "DNP4", 0);
        keep(trm_observe(observe, cs_observe_received, &received, kActualRx, 0));
        keep(trm_observe(observe, cs_observe_sent, &sent, kActualTx, 0));
        keep(trm_observe(observe, dun_dnp4_menu_server_observe_total, server, kPreDedupTx, 0));
    }
    // The order matters: the live producers go first, then fixed final figures are set under the
    // same names, and only then are the observers removed. The server is still read here, so it
    // must outlive this object.
    ~Observations() {
        if (observe == nullptr) return;
        keep(trm_observe_deregister(observe, &received, kActualRx, false, 0));
        keep(trm_observe_deregister(observe, &sent, kActualTx, false, 0));
        keep(trm_observe_deregister(observe, server, kPreDedupTx, false, 0));
        trm_observe_set_count(observe, kActualTx, cs_get_bytes_sent(sent.connection) - sent.base);
        trm_observe_set_count(observe, kActualRx, cs_get_bytes_received(received.connection) - received.base);
        trm_observe_set_count(observe, kPreDedupTx, dun_dnp4_menu_server_get_pre_dedup_bytes(server));
        trm_observe_remove_observer(observe, &sent);
        trm_observe_remove_observer(observe, &received);
        trm_observe_remove_observer(observe, server);
    }
    // Observations are a report: a failure to publish one does not fail the transfer.
    static void keep(errstack_t *error) {
        // The error belongs to the caller of the producer functions, so it has to be freed here
        // even though nobody looks at it.
        if (error != nullptr) es_destroy(error);
    }
};

// Stores an empty BLOB under the tag at once: it needs no data from the source.
errstack_t *store_empty(dun_session_handle_t *session, log_t *log, const dun_blob_tag_t *tag) {
    dun_store_stream_options_t options;
    dun_store_stream_options_init(&options);
    dun_store_parsed_handle_t *store = nullptr;
    // A parsed store that is finished without a single blocklet added gives the empty BLOB; the
    // given tag becomes its tag.
    errstack_t *error = dun_handle_store_parsed_create(session, &options, log, &store);
    if (error != nullptr) return error;
    error = dun_handle_store_parsed_finish_tag(store, log, tag);
    // A failed finish may or may not have ended the store. Only one that is still open is
    // cancelled, and the finish error stays the one reported if the cancel fails too.
    if (error != nullptr && !dun_handle_store_parsed_is_ended(store)) {
        error = es_keep_first(error, dun_handle_store_parsed_cancel(store, log));
    }
    // Runs after success and failure alike. An error from the destroy is returned only when
    // nothing failed before it.
    return es_keep_first(error, dun_handle_store_parsed_destroy(store));
}

// One tag request: reference the BLOB the source names by its tag; the result to send back.
uint16_t answer_tag_request(dun_session_handle_t *session, log_t *log, uint32_t version,
                            const dun_dnp4_tag_request_t &request, bool *matched, errstack_t **reply_error) {
    // The reference by tag is tried first, and the code of its error then picks the answer.
    // *reply_error is set only together with DUN_DNP4_TAG_FAILED, and the caller must destroy it.
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    const bool counted = setting_is_one(settings, DUN_SETTING_UpdateReplicatedBlobReferenceCounts);
    const bool defer = setting_is_one(settings, DUN_SETTING_ReplicateDeferBlobTreeFlush);
    // Peers below version 4 know a single matched result: version 3 gets 1 whatever the setting.
    // Version 4 gets 5 when counting is on and 6 when it is off.
    const uint16_t matched_result = version < 4 ? DUN_DNP4_TAG_MATCHED
                                    : counted   ? DUN_DNP4_TAG_MATCHED_COUNTED
                                                : DUN_DNP4_TAG_MATCHED_UNCOUNTED;
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(request.tag, text);
    dun_store_stream_options_t options;
    dun_store_stream_options_init(&options);
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    // The target's count grows by the source's increment only when asked to (0: only checked).
    const uint32_t count = counted ? request.reference_increment : 0;
    errstack_t *error = dun_handle_store_parsed_tag(session, log, dun_blob_tag_get_data(request.tag),
                                                    dun_blob_tag_get_length(request.tag), defer ? 1 : 0, &options,
                                                    count, &statistics);
    *matched = false;
    *reply_error = nullptr;
    if (error == nullptr) {
        DUN_LOG(log, 3, request.reference_increment != 0 ? "Replication matched and incremented BLOB %s."
                                                         : "Replication matched BLOB %s.",
                text);
        *matched = true;
        return matched_result;
    }
    // The code is taken out now because the branches below destroy the error before they return.
    const int32_t code = es_get_code(error);
    // A pool that cannot store by tag is treated like one that lacks the BLOB, so the source can
    // still send the data.
    if (code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_NOT_SUPPORTED) {
        DUN_LOG(log, 3,
                code == DUN_ERROR_BLOB_NOT_FOUND ? "Replication not present BLOB %s."
                                                 : "Store parsed tag not supported BLOB %s.",
                text);
        es_destroy(error);
        // The reference counted as a store before it found nothing to refer to.
        dun_statistics_add(dun_dnp4_pool_statistics(session), log, DUN_STAT_OP_STORE_BLOB_COUNT, -1);
        // Only a BLOB with content needs the source's data. *matched stays false, so the session
        // goes on and can take the menus that follow. An empty BLOB is stored right here instead.
        if (request.blob_length != 0) return DUN_DNP4_TAG_NOT_PRESENT;
        error = store_empty(session, log, request.tag);
        if (error == nullptr) {
            DUN_LOG(log, 3, "Replication stored BLOB %s.", text);
            *matched = true;
            // The freshly stored empty BLOB is reported as a match, which also ends the session,
            // as there is nothing left to transfer.
            return matched_result;
        }
        DUN_LOG(log, 3, "Replication failed on BLOB %s.", text);
        *reply_error = error;
        return DUN_DNP4_TAG_FAILED;
    }
    // A corrupt local copy has its own result code, so the error is dropped and the reply carries
    // none. *matched stays false, which lets the session continue.
    if (code == DUN_ERROR_CORRUPT) {
        DUN_LOG(log, 3, "Replication matched corrupt BLOB %s.", text);
        es_destroy(error);
        return DUN_DNP4_TAG_CORRUPT;
    }
    *reply_error = error;
    return DUN_DNP4_TAG_FAILED;
}

}  // namespace

dun_statistics_t *dun_dnp4_pool_statistics(const dun_session_handle_t *session) {
    // The cast is unchecked: the session must be a local one, whose transaction really is a
    // dun_transaction_t.
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session));
    return dun_dunmere_get_statistics(dun_transaction_get_dunmere(transaction));
}

void dun_dnp4_observe_operation_statistics(trm_observe_t *observe, const dun_statistics_operation_t *statistics) {
    TRM_ASSERT(observe != nullptr, "NULL observe object.");
    // The flag is read atomically and before the counters; while it is zero only "No" is published
    // and the counters are left alone.
    const bool valid = trm_atomic_get32(&statistics->valid) != 0;
    trm_observe_set(observe, "Operation stats are valid", valid ? "Yes" : "No", 0);
    if (!valid) return;
    const struct {
        const char *name;
        uint64_t value;
    } counters[] = {{"Input bytes", statistics->input_bytes},
                    {"Unique bytes pre-compression", statistics->unique_bytes},
                    {"Unique bytes post-compression", statistics->unique_compressed_bytes}};
    for (const auto &counter : counters) trm_observe_set_count(observe, counter.name, counter.value);
}

void dun_dnp4_server_options(uint32_t flags, uint32_t version, dun_store_stream_options_t *options) {
    // The defaults come first, so that fields the peer's version cannot announce keep them. Flags
    // 0x5 at version 5 set skip_compaction and skipped_filter; at version 4 they set
    // skip_compaction alone.
    dun_store_stream_options_init(options);
    options->store.skip_compaction = (flags & 0x1) != 0;
    if (version >= 5) {
        options->store.skip_compression = (flags & 0x2) != 0;
        options->store.skipped_filter = (flags & 0x4) != 0;
    }
}

void dun_dnp4_server_send_cancelled(transaction_t *transaction, log_t *log) {
    errstack_t *error = tr_write_string_end_e(transaction, 0, "Cancelled");
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
}

// Answers requests as long as some are waiting and never waits for one itself. A BLOB that cannot
// be referenced is an answer to the peer, not an error of this function; a malformed request, a
// termination or a failed reply write ends the loop.
errstack_t *dun_dnp4_tag_server_step(dun_session_handle_t *session, transaction_t *transaction, uint32_t channel,
                                     log_t *log, uint32_t version, uint64_t *matched, bool *source_corrupt,
                                     dun_blob_tag_t *tag_destination, trm_observe_t *observe) {
    const uint64_t tag_width = dun_session_handle_get_tag_length(session);
    uint64_t answered = 0;
    errstack_t *error = nullptr;
    while (error == nullptr && tr_available(transaction, channel) > 0) {
        if ((error = ms_check_terminate()) != nullptr) break;
        // Zeroed before the read, because the request is cleared even when reading it fails.
        dun_dnp4_tag_request_t request{};
        error = dun_dnp4_tag_request_read(transaction, channel, &request);
        // The order of the tests matters: the tag is looked at only after a good read, and its
        // length only when there is a tag. A length other than the session's is a protocol error
        // that ends the session.
        if (error == nullptr && (request.tag == nullptr || dun_blob_tag_get_length(request.tag) != tag_width)) {
            error = es_create(DUN_DNP4_ERROR, "Incorrect BLOB tag length.");
        }
        if (error != nullptr) {
            dun_dnp4_tag_request_clear(&request);
            break;
        }
        // Set before the request is answered, so that a later failure can be reported with this
        // BLOB's tag. With several requests the last one's tag remains.
        dun_blob_tag_set(tag_destination, dun_blob_tag_get_data(request.tag), dun_blob_tag_get_length(request.tag));
        *source_corrupt = (request.flags & 0x1) != 0;
        dun_statistics_t *statistics = dun_dnp4_pool_statistics(session);
        // Counts each well-formed request, whatever its result turns out to be.
        dun_statistics_add(statistics, log, DUN_STAT_TARGET_REPLICATE_COUNT, 1);
        if (observe != nullptr) {
            trm_observe_set(observe, "Update Reference Counts on Target",
                            request.reference_increment != 0 ? "Yes" : "No", 0);
        }
        bool found = false;
        // Kept apart from `error`: it travels to the peer in the reply and does not stop the loop.
        errstack_t *reply_error = nullptr;
        const uint16_t result = answer_tag_request(session, log, version, request, &found, &reply_error);
        if (found) {
            // The counter is only added to, so the caller has to start it at zero.
            ++*matched;
            // The length is the peer's word: repeated, it must not carry the statistic over.
            dun_statistics_add(statistics, log, DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                               dun_statistics_amount(request.blob_length));
        }
        // The reply uses the request's tag and the reply error, so both are released only after
        // the write.
        error = dun_dnp4_tag_reply_write(transaction, channel, request.tag, result, reply_error);
        if (reply_error != nullptr) es_destroy(reply_error);
        dun_dnp4_tag_request_clear(&request);
        ++answered;
    }
    // One flush covers all replies of this call. It is made after an error too, as long as the
    // transaction itself works, so that answers already written still reach the peer.
    if (answered > 0 && !tr_has_error(transaction)) error = es_keep_first(error, tr_flush_e(transaction, channel));
    return error;
}

// Each pass answers tag requests first and then takes one menu server step. Whatever ends the
// loop, the code after it resets and destroys the server, so a break inside the loop is enough to
// leave and no return may be added there.
errstack_t *dun_dnp4_session_run(dun_session_handle_t *session, transaction_t *transaction, uint32_t pending_count,
                                 const dun_store_stream_options_t *options, uint32_t version,
                                 dun_blob_tag_t *tag_destination, trm_observe_t *observe, log_t *log) {
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    // A negative setting becomes 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    const auto buffer_size =
        static_cast<uint64_t>(std::max<int64_t>(0, dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength)));
    // One more menu is accepted than the count passed in: 8 gives a limit of 9.
    const uint32_t pending_limit = pending_count + 1;
    dun_dnp4_menu_server_t *server = nullptr;
    // Declared at function level, because `options` may point to it for as long as the server
    // lives.
    dun_store_stream_options_t own;
    if (options == nullptr) {
        dun_dnp4_server_options(0, version, &own);
        options = &own;
    }
    if (errstack_t *error = dun_dnp4_menu_server_create(session, observe, log, pending_limit, buffer_size, version,
                                                         options, &server)) {
        return error;
    }
    errstack_t *error = nullptr;
    {
        // The enclosing block ends before the server is reset and destroyed, so the destructor
        // reads the final byte counts from a live server.
        Observations observations(observe, server, transaction);
        // Lives across passes: the flag from a tag request that found no match is still set when
        // the menus for that BLOB arrive and are processed with a full check.
        bool source_corrupt = false;
        for (;;) {
            if ((error = ms_check_terminate()) != nullptr) break;
            // Waiting is allowed only when nothing can be done without input. If the oldest menu's
            // next blocklet needs no data, a wait could last forever, since the peer may have
            // nothing to send.
            if (!dun_dnp4_menu_server_next_is_matched(server) && !work_waits(transaction, server)) {
                // A peer that ended the transaction sends nothing more.
                if (tr_eot_received(transaction)) break;
                bool ready = false;
                if ((error = tr_wait_input(transaction, -1, &ready)) != nullptr) break;
                // The wait ends without input when the process is told to terminate.
                if (!ready) {
                    error = ms_check_terminate();
                    break;
                }
                // Goes round again instead of reading at once, so that termination and the
                // channels are tested afresh.
                continue;
            }
            uint64_t matched = 0;
            error = dun_dnp4_tag_server_step(session, transaction, DUN_DNP4_CHANNEL_TAG, log, version, &matched,
                                             &source_corrupt, tag_destination, observe);
            // A match by tag completes the session; after a "not present" reply the count is 0 and
            // the pass goes on to the menus.
            if (error != nullptr || matched != 0) break;
            error = dun_dnp4_menu_server_step(server, transaction, log, source_corrupt);
            // Fetched before the step's error is looked at, so that a BLOB tagged before the
            // failure is named in the message below. Without a tag the earlier value stays.
            if (const dun_blob_tag_t *tag = dun_dnp4_menu_server_get_tag(server)) {
                dun_blob_tag_set(tag_destination, dun_blob_tag_get_data(tag), dun_blob_tag_get_length(tag));
            }
            if (error != nullptr || dun_dnp4_menu_server_is_done(server)) break;
        }
    }
    // Ended by a termination, the transfer is not drained until the peer's cancel: the connection
    // is shut down, so that the peer learns at once that nothing more comes (a menu reply it
    // waits for included) and the process is not held by it.
    if (error != nullptr && ms_is_terminating()) {
        trm_socket_shutdown(cs_get_socket(tr_get_connection(transaction)), SHUT_RDWR);
    }
    // Reset must come before destroy, which needs an empty queue and no parsed store. Its error is
    // kept only if the session had none.
    error = es_keep_first(error, dun_dnp4_menu_server_reset(server, log));
    dun_dnp4_menu_server_destroy(server, log);
    if (error != nullptr && log != nullptr) {
        // Length 0 means that no tag became known. It is read even if the session never set one,
        // so the caller must pass an initialised tag.
        if (dun_blob_tag_get_length(tag_destination) != 0) {
            char text[DUN_BLOB_TAG_TEXT_SIZE];
            dun_blob_tag_to_ascii(tag_destination, text);
            es_push(error, "Failed to replicate BLOB %s.", text);
        } else {
            es_push(error, "Failed to replicate.");
        }
    }
    return error;
}

int dun_dnp4_server_run(dun_session_handle_t *session, transaction_t *transaction, log_t *log) {
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    const auto pending = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_DNP4PendingMenuCount_));
    const auto menu_count = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_DNP4MenuCount_));

    // The opener's announcement travels ahead of its keyword; without one it speaks version 2.
    uint32_t flags = 0;
    uint32_t version = 2;
    // The announcement is optional, so it is looked for without waiting.
    if (tr_available(transaction, DUN_DNP4_CHANNEL_CONTROL) > 0) {
        uint16_t offered = 0;
        if (errstack_t *error = dun_dnp4_read_version(transaction, DUN_DNP4_CHANNEL_CONTROL, &flags, &offered)) {
            dun_dnp4_server_send_cancelled(transaction, log);
            dun_trans_log_error(log, error);
            es_destroy(error);
            return 2;
        }
        // The lower of the two versions is used, so neither side gets a message it does not know.
        version = std::min<uint32_t>(offered, DUN_DNP4_VERSION_OFFERED);
    }
    DUN_LOG(log, 3, "DNP4 version %u.", version);

    char answer[32];
    // Without an announcement the answer is "DNP4Server_V2". The longest possible text is 12
    // characters and 10 digits, which fits the buffer.
    snprintf(answer, sizeof answer, "DNP4Server_V%u", version);
    errstack_t *error = tr_write_string_end_e(transaction, 0, answer);
    if (error == nullptr) error = tr_reset_channel(transaction, 0);
    // From here each step runs only if all before it succeeded; the first error falls through to
    // the common handling at the end.
    if (error == nullptr) {
        error = dun_dnp4_write_server_config(transaction, DUN_DNP4_CHANNEL_CONTROL, pending, menu_count,
                                             DUN_DNP4_SERVER_HEADER_KIND);
    }
    // The configuration must be on its way before the session starts to wait for the peer's input.
    if (error == nullptr) error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_CONTROL);
    if (error == nullptr) {
        dun_store_stream_options_t options;
        dun_dnp4_server_options(flags, version, &options);
        dun_blob_tag_t tag;
        // Starts empty, because the session reads its length when it words an error.
        dun_blob_tag_initialise(&tag, nullptr, 0);
        error = dun_dnp4_session_run(session, transaction, pending, &options, version, &tag,
                                     tr_get_observer(transaction), log);
    }
    // No end of transaction: both sides reset channel 0 after the answer, and the next keyword
    // comes on it within the same transaction.
    if (error == nullptr) return 0;
    dun_trans_log_error(log, error);
    // A store that found the disk full told the client so (its menu's reply, then the cancel
    // both sides exchange): the connection stays for the client's next request, which hears
    // the same answer rather than a connection ended under it.
    const bool answered = dun_error_is_no_space(error) && !tr_has_error(transaction);
    // Freed only now, after the log call and the disk-full test have both read it.
    es_destroy(error);
    // A full disk gives 0 only while the transaction is free of errors; on a broken transaction it
    // is a failure like the others.
    return answered ? 0 : 2;
}
