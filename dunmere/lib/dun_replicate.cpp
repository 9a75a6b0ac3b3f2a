// dunmere/lib/dun_replicate.cpp: the replicate request, push and pull over DNP4, the far side
// of a pull ("DNP4Source"), the tag phase of a send, and the logging and peer checks of the
// replication commands.
#include "dunmere/lib/dun_replicate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_dnp4_client.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_replicate_send.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// The live observation, its deregistration and the final count in finish() go by the same text, so
// these two names must stay identical across the three uses.
constexpr const char *kReplicateActualRx = "Actual Rx (bytes)";
constexpr const char *kReplicateActualTx = "Actual Tx (bytes)";

void replicate_set_state(dun_replicate_request_t *request, uint32_t state) { request->state = state; }

// The request keeps the first error only.
void replicate_fail(dun_replicate_request_t *request, errstack_t *error) {
    // Takes ownership of the error in both cases: it is either stored in the request or destroyed
    // here, so a caller must not use it afterwards. NULL is accepted, which lets callers pass a
    // step's result on without testing it.
    if (error == nullptr) return;
    if (request->error == nullptr) {
        request->error = error;
    } else {
        es_destroy(error);
    }
}

// Step 1 of both directions: the two stores must cut, hash and tag alike.
errstack_t *replicate_compare_settings(dun_session_handle_t *session, dun_client_t *client) {
    const dun_settings_t *local = dun_session_handle_get_settings(session);
    const dun_settings_t *remote = dun_client_get_settings(client);
    uint64_t id = 0;
    // A client without settings counts as a mismatch, just as a differing blocklet setting does.
    // The id of the differing setting is asked for but not reported.
    if (remote != nullptr && dun_settings_compare(local, remote, DUN_SETTINGS_COMPARE_BLOCKLETS, &id)) return nullptr;
    errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported.");
    es_push(error, "DNP4 only supports same settings replicate.");
    return error;
}

// Warns only. A possibly corrupt source BLOB is still sent, and the tag phase passes the same flag
// on to the target.
void replicate_log_corrupt(log_t *log, const dun_blob_properties_t &properties) {
    if ((properties.flags & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
        DUN_LOG(log, 6, "Source BLOB %s is corrupt, attempting to replicate anyway.", properties.tag_text);
    }
}

// Accepts versions from 2 up to DUN_REPLICATE_VERSION. The 0 that a version variable starts with
// is therefore refused too, as is a peer that answers with something newer than this side speaks.
errstack_t *replicate_version_check(uint32_t version) {
    if (version >= 2 && version <= DUN_REPLICATE_VERSION) return nullptr;
    return es_create(DUN_DNP4_ERROR, "Incompatible DNP4 version.");
}

// Narrows a signed 64-bit setting without wrapping: -1 becomes 0, and 5000000000 becomes
// 4294967295 instead of its low 32 bits.
uint32_t replicate_setting_u32(const dun_settings_t *settings, uint32_t id) {
    return static_cast<uint32_t>(std::clamp<int64_t>(dun_settings_get_integer(settings, id), 0, UINT32_MAX));
}

// Takes the reserve off the configured size. A setting at or below the reserve gives 0, because
// the unsigned subtraction would otherwise wrap round to a huge buffer.
uint64_t replicate_buffer_size(const dun_settings_t *settings) {
    const int64_t size = dun_settings_get_integer(settings, DUN_SETTING_ReplicateSourceBufferSize);
    return size > static_cast<int64_t>(DUN_REPLICATE_BUFFER_RESERVE)
               ? static_cast<uint64_t>(size) - DUN_REPLICATE_BUFFER_RESERVE
               : 0;
}

// The transfer's byte counters and observations for the length of one send.
struct ReplicateObservations {
    // May be NULL, in which case start() and finish() do nothing and the send runs unobserved.
    trm_observe_t *observe;
    // The addresses of these two contexts are handed to the observer in start(), so the object
    // must stay in place until finish() has taken them out again.
    cs_observe_context_t received{};
    cs_observe_context_t sent{};
    // Tells finish() that there is something to undo. It stays false if start() was never called
    // or had no observer.
    bool registered = false;

    // Notes the connection's byte counts as they stand now, so that traffic from before this send
    // is left out. With 1000 bytes already sent here and 1500 at the end, finish() reports 500.
    ReplicateObservations(trm_observe_t *o, transaction_t *transaction) : observe(o) {
        clientsv_t *connection = tr_get_connection(transaction);
        received = {connection, cs_get_bytes_received(connection)};
        sent = {connection, cs_get_bytes_sent(connection)};
    }
    // The returned error belongs to the caller, who must still call finish() after a failure,
    // since the observers have been added by then.
    errstack_t *start(transaction_t *transaction, const dun_replicate_request_t *request,
                      const dun_blob_properties_t *properties) {
        if (observe == nullptr) return nullptr;
        char now[DT_TEXT_SIZE];
        trm_observe_set(observe, "Start Time", dt_format(dt_now(), now), 0);
        trm_observe_add_observer(observe, &received);
        trm_observe_add_observer(observe, &sent);
        rope_t *peer = cs_describe(tr_get_connection(transaction));
        trm_observe_set(observe, "Replication Target", rope_get_data(peer), 0);
        // The peer description is a rope owned here. It is released only after its text has been
        // handed over.
        rope_destroy(peer);
        trm_observe_set(observe, "DNP version", "DNP4", 0);
        trm_observe_set(observe, "BLOB Tag", properties->tag_text, 0);
        trm_observe_set_count(observe, "Pre-dedup size (bytes)", properties->length);
        trm_observe_set(observe, "Compressed Blocklets Enabled",
                        request->compression_set == DUN_REPLICATE_NO_COMPRESSION ? "No" : "Yes", 0);
        trm_observe_set(observe, "Update Reference Counts on Target", request->reference_increment != 0 ? "Yes" : "No",
                        0);
        trm_observe_set(observe, "Skip Compression", request->skip_compression != 0 ? "Yes" : "No", 0);
        errstack_t *error = trm_observe(observe, cs_observe_received, &received, kReplicateActualRx, 0);
        if (error == nullptr) error = trm_observe(observe, cs_observe_sent, &sent, kReplicateActualTx, 0);
        // Set even when an observation above failed: both observers were added before that point,
        // and finish() has to remove them in that case as well.
        registered = true;
        return error;
    }
    // Undoes start(): the live observations go first, then the final figures are written under the
    // same names, and the observers are removed last. Errors from deregistering go to the request,
    // where an earlier error of the transfer still wins.
    void finish(dun_replicate_request_t *request, uint64_t blob_length) {
        if (observe == nullptr || !registered) return;
        replicate_fail(request, trm_observe_deregister(observe, &received, kReplicateActualRx, false, 0));
        replicate_fail(request, trm_observe_deregister(observe, &sent, kReplicateActualTx, false, 0));
        // The final value is the growth since the constructor ran, not the connection's total.
        trm_observe_set_count(observe, kReplicateActualTx, cs_get_bytes_sent(sent.connection) - sent.base);
        trm_observe_set_count(observe, kReplicateActualRx, cs_get_bytes_received(received.connection) - received.base);
        trm_observe_set_count(observe, "Pre-dedup Tx (bytes)", blob_length);
        trm_observe_remove_observer(observe, &sent);
        trm_observe_remove_observer(observe, &received);
    }
};

// The tag phase: whether the target needs the data (true) or the request is settled.
bool replicate_tag_phase(dun_session_handle_t *session, transaction_t *transaction, dun_replicate_request_t *request,
                         const dun_blob_properties_t *properties, trm_observe_t *observe, log_t *log) {
    // Asks the target about the tag before any BLOB data moves. The request carries the length and
    // the reference increment as well, so that a target which already has the BLOB can answer
    // without a second exchange.
    dun_dnp4_tag_request_t tag_request{};
    tag_request.flags = (properties->flags & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0 ? 1 : 0;
    tag_request.tag = &request->source_tag;
    tag_request.blob_length = properties->length;
    tag_request.reference_increment = request->reference_increment;
    errstack_t *error = dun_dnp4_tag_request_write(transaction, DUN_DNP4_CHANNEL_TAG, &tag_request);
    // The request has to leave this side before the read below waits for its answer.
    if (error == nullptr) error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_TAG);
    dun_dnp4_tag_reply_t reply{};
    if (error == nullptr) error = dun_dnp4_tag_reply_read(transaction, DUN_DNP4_CHANNEL_TAG, &reply);
    // The reply must repeat the tag that was asked about. A missing or different tag means the two
    // sides are out of step, and the result code then says nothing about this BLOB.
    if (error == nullptr && (reply.tag == nullptr || !dun_blob_tag_equal(reply.tag, &request->source_tag))) {
        error = es_create(DUN_DNP4_ERROR, "Unexpected BLOB tag.");
    }
    bool needs_data = false;
    if (error == nullptr) {
        // The three matched results settle the request without data. A BLOB that is absent from
        // the target or corrupt there must be sent, and a failed or unknown result becomes an
        // error.
        switch (reply.result) {
            case DUN_DNP4_TAG_MATCHED:
            case DUN_DNP4_TAG_MATCHED_COUNTED:
            case DUN_DNP4_TAG_MATCHED_UNCOUNTED: {
                dun_statistics_operation_t statistics;
                dun_statistics_operation_initialise(&statistics);
                // A counted match reports the length once per added reference: 1000 bytes with an
                // increment of 3 give 3000. An uncounted match reports zeros, and a plain match
                // leaves the statistics as they were initialised.
                if (reply.result == DUN_DNP4_TAG_MATCHED_COUNTED) {
                    dun_statistics_operation_set(&statistics, properties->length * request->reference_increment, 0, 0);
                } else if (reply.result == DUN_DNP4_TAG_MATCHED_UNCOUNTED) {
                    dun_statistics_operation_set(&statistics, 0, 0, 0);
                }
                if (observe != nullptr) dun_dnp4_observe_operation_statistics(observe, &statistics);
                // No data follows a match, so the result tag is simply the source tag.
                dun_blob_tag_set(&request->result_tag, dun_blob_tag_get_data(&request->source_tag),
                                 dun_blob_tag_get_length(&request->source_tag));
                // With an increment of 0 no reference was asked for, so nothing is added to the
                // pool's sent size.
                if (request->reference_increment != 0) {
                    dun_statistics_add(dun_dnp4_pool_statistics(session), log, DUN_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                                       static_cast<int64_t>(properties->length * request->reference_increment));
                }
                break;
            }
            case DUN_DNP4_TAG_NOT_PRESENT:
            case DUN_DNP4_TAG_CORRUPT:
                needs_data = true;
                break;
            case DUN_DNP4_TAG_FAILED:
                // The reply is cleared below while the error lives on in the request, so the
                // request needs a copy of its own. A failure that arrives without an error is
                // reported as an invalid result.
                error = reply.error != nullptr ? es_copy(reply.error)
                                               : es_create(DUN_DNP4_ERROR, "Invalid replicate tag result.");
                break;
            default:
                error = es_create(DUN_DNP4_ERROR, "Invalid replicate tag result.");
                break;
        }
    }
    // Runs on the failure paths too. The reply was zeroed before the read, so clearing it is
    // defined even if the read never took place.
    dun_dnp4_tag_reply_clear(&reply);
    // Settles the state when the request ends here. When data is needed the state is left at
    // DUN_REPLICATE_STARTED, and dun_dnp4_replicate_send moves it on.
    if (error != nullptr || !needs_data) {
        replicate_fail(request, error);
        replicate_set_state(request, request->error != nullptr ? DUN_REPLICATE_TAG_FAILED : DUN_REPLICATE_MATCHED);
    }
    // The error may already belong to the request, or have been destroyed, by now. It is compared
    // with NULL here and must not be read.
    return error == nullptr && needs_data;
}

// Resolves an address text for the peer checks; code 8 with the site's reference on failure.
errstack_t *replicate_resolve(const char *text, const char *site, trm_net_addr_t **out) {
    // NULL text is resolved as an empty string. On success the caller owns the address and must
    // destroy it.
    errstack_t *error = trm_net_addr_resolve(text != nullptr ? text : "", 0, true, out);
    if (error == nullptr) return nullptr;
    // Whatever code the resolver gave is replaced, so callers see one code for an unusable
    // address. The site reference pushed next tells which of the two checks failed.
    es_set_code(error, DUN_ERROR_BAD_VALUE);
    es_push(error, "Internal reference #%s.", site);
    es_push(error, "Source server IP address can not be processed.");
    return error;
}

// Whether two directories name the same directory (the same file when both exist).
bool replicate_same_directory(const char *a, const char *b) {
    // An unknown directory is never the same as another one, not even when both are NULL.
    if (a == nullptr || b == nullptr) return false;
    // realpath follows symbolic links and removes dot segments, so /data/../store and /store match
    // when they exist. It gives NULL for a path it cannot resolve. If either side fails, the texts
    // are compared as written, and those two would then differ. Passing NULL to free afterwards is
    // harmless.
    char *real_a = realpath(a, nullptr);
    char *real_b = realpath(b, nullptr);
    const bool same = real_a != nullptr && real_b != nullptr ? strcmp(real_a, real_b) == 0 : strcmp(a, b) == 0;
    free(real_a);
    free(real_b);
    return same;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The request

dun_replicate_request_t *dun_replicate_request_create(const void *tag, uint64_t tag_length, uint64_t compression_set,
                                                      uint32_t skip_compression, uint32_t reference_increment,
                                                      uint32_t pattern_blocklets) {
    auto *request = static_cast<dun_replicate_request_t *>(trm_mem_alloc(sizeof(dun_replicate_request_t)));
    // Zeroes the whole record first, so that a field not set below starts from a known value.
    memset(static_cast<void *>(request), 0, sizeof *request);
    // Guards at both ends of the record let dun_replicate_request_check notice a wrong pointer or
    // a write that ran over either end. Code that builds a request in any other way must set both.
    request->head_guard = DUN_REPLICATE_REQUEST_GUARD_HEAD;
    dun_blob_tag_initialise(&request->source_tag, tag, tag_length);
    // Empty until there is a result: the tag phase fills it on a match, and a pull hands it to the
    // store session.
    dun_blob_tag_initialise(&request->result_tag, nullptr, 0);
    request->compression_set = compression_set;
    request->skip_compression = skip_compression;
    request->reference_increment = reference_increment;
    request->pattern_blocklets = pattern_blocklets;
    request->state = DUN_REPLICATE_NEW;
    request->error = nullptr;
    request->tail_guard = DUN_REPLICATE_REQUEST_GUARD_TAIL;
    return request;
}

// NULL is ignored. The request owns both tags and its error, so a pointer obtained from the tag
// getters ends with it.
void dun_replicate_request_destroy(dun_replicate_request_t *request) {
    if (request == nullptr) return;
    dun_replicate_request_check(request);
    dun_blob_tag_finalise(&request->source_tag);
    dun_blob_tag_finalise(&request->result_tag);
    if (request->error != nullptr) es_destroy(request->error);
    // Overwrites the guards before freeing, so that a check through a stale pointer, or a second
    // destroy, trips the assertion for as long as the memory still holds these values.
    request->head_guard = DUN_REPLICATE_REQUEST_DEAD_HEAD;
    request->tail_guard = DUN_REPLICATE_REQUEST_DEAD_TAIL;
    trm_mem_free(request);
}

// The two messages differ so that a failure shows which end of the record was damaged.
void dun_replicate_request_check(const dun_replicate_request_t *request) {
    TRM_ASSERT(request != nullptr, "NULL replicate request.");
    TRM_ASSERT(request->head_guard == DUN_REPLICATE_REQUEST_GUARD_HEAD, "MAG1 replicate request.");
    TRM_ASSERT(request->tail_guard == DUN_REPLICATE_REQUEST_GUARD_TAIL, "MAG2 replicate request.");
}

// Stays true after the send has finished or failed, since no step here puts the state back to
// DUN_REPLICATE_NEW.
bool dun_replicate_request_is_started(const dun_replicate_request_t *request) {
    dun_replicate_request_check(request);
    return request->state != DUN_REPLICATE_NEW;
}

// The tag remains part of the request: the caller must neither destroy it nor keep it longer than
// the request.
const dun_blob_tag_t *dun_replicate_request_get_source_tag(const dun_replicate_request_t *request) {
    dun_replicate_request_check(request);
    return &request->source_tag;
}

// Gives the result tag, which is still empty while the request has no outcome. It is borrowed in
// the same way as the source tag.
const dun_blob_tag_t *dun_replicate_request_get_tag(const dun_replicate_request_t *request) {
    dun_replicate_request_check(request);
    return &request->result_tag;
}

// Returns a copy that the caller must destroy, and the request keeps its own error. NULL means
// that no error has been recorded.
errstack_t *dun_replicate_request_get_error(const dun_replicate_request_t *request) {
    dun_replicate_request_check(request);
    return request->error != nullptr ? es_copy(request->error) : nullptr;
}

// Searches by source tag, from the front, and gives the index of the first match or -1. If the
// same tag was queued at positions 1 and 4, the answer is 1. The array holds pointers to requests,
// hence the double indirection below.
int64_t dun_replicate_request_find(const array_t *requests, const dun_blob_tag_t *tag) {
    const uint64_t n = array_get_length(requests);
    for (uint64_t i = 0; i < n; ++i) {
        const auto *request = *static_cast<dun_replicate_request_t *const *>(array_get_element(requests, i));
        dun_replicate_request_check(request);
        if (dun_blob_tag_equal(&request->source_tag, tag)) return static_cast<int64_t>(i);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// Sending

void dun_dnp4_replicate_send(dun_session_handle_t *session, transaction_t *transaction, uint32_t version,
                             dun_replicate_request_t *request, uint32_t menu_count, uint32_t pending_count,
                             const dun_blob_properties_t *properties, uint64_t buffer_size, trm_observe_t *observe,
                             log_t *log) {
    dun_replicate_request_check(request);
    // Built before anything is written, so that the tag phase counts towards the transferred bytes
    // as well.
    ReplicateObservations observations(observe, transaction);
    if (errstack_t *error = observations.start(transaction, request, properties)) {
        replicate_fail(request, error);
        // Nothing has been sent at this point, but the request must still end in a failed state,
        // and the observers added by start() must come off again.
        replicate_set_state(request, DUN_REPLICATE_TAG_FAILED);
        observations.finish(request, properties->length);
        return;
    }
    // Counts attempts: a BLOB the target already has is included, and so is one whose transfer
    // fails later.
    dun_statistics_add(dun_dnp4_pool_statistics(session), log, DUN_STAT_SOURCE_REPLICATE_COUNT, 1);
    replicate_set_state(request, DUN_REPLICATE_STARTED);
    // A value of 2 skips the tag phase altogether, and the data is sent without asking. With any
    // other value the answer of the tag phase decides.
    const int64_t tag_kind = dun_settings_get_integer(dun_session_handle_get_settings(session), DUN_SETTING_BLOBTag);
    // With tags that hash the content the target can recognise the BLOB by its tag alone.
    const bool needs_data = tag_kind == 2 || replicate_tag_phase(session, transaction, request, properties, observe, log);
    // When this is false, the tag phase has already set the request's final state and any error.
    if (needs_data) {
        replicate_set_state(request, DUN_REPLICATE_SENDING);
        errstack_t *error = dun_replicate_parsed_send(session, transaction, version, menu_count, pending_count,
                                                      buffer_size, request,
                                                      (properties->flags & DUN_BLOB_FLAG_SKIPPED_FILTER) != 0, log,
                                                      observe);
        replicate_fail(request, error);
        // Judged by the request's error and not by the local one, whose ownership has just passed
        // to the request.
        replicate_set_state(request, request->error == nullptr ? DUN_REPLICATE_SENT : DUN_REPLICATE_SEND_FAILED);
    }
    // Corruption found while the source BLOB is marked transient may be gone on another attempt.
    // The code therefore becomes DUN_ERROR_AGAIN, which sets it apart from lasting corruption.
    if (request->error != nullptr && es_get_code(request->error) == DUN_ERROR_CORRUPT && properties->transient != 0) {
        // Logged before the code is replaced and the new text is pushed, so the log shows the
        // error as it was first raised.
        DUN_LOG(log, 4, "Transient Dunmere issues prevented replicating BLOB %s. %s", properties->tag_text,
                es_text(request->error, ES_LAYOUT_ONE_LINE));
        es_set_code(request->error, DUN_ERROR_AGAIN);
        es_push(request->error, "Transient Dunmere issues prevented replicating BLOB %s.", properties->tag_text);
    }
    observations.finish(request, properties->length);
}

// ---------------------------------------------------------------------------------------
// Push and pull

void dun_dnp4_replicate_push(dun_session_handle_t *session, dun_client_t *client, dun_replicate_request_t *request,
                             bool flag, log_t *log, trm_observe_t *observe) {
    // Outcomes are left in the request, as nothing is returned. The settings comparison and the
    // reading of the BLOB's properties come before the first write, so a failure in either sends
    // no request to the target.
    dun_replicate_request_check(request);
    transaction_t *transaction = dun_client_get_connection(client);
    errstack_t *error = replicate_compare_settings(session, client);
    dun_blob_properties_t properties{};
    if (error == nullptr) {
        error = dun_blob_properties_read(session, log, dun_blob_tag_get_data(&request->source_tag), &properties);
    }
    if (error == nullptr) replicate_log_corrupt(log, properties);
    uint16_t version = 0;
    if (error == nullptr) {
        // Bit 0x1 is the caller's flag, 0x2 asks to skip compression and 0x4 says the source BLOB
        // skipped the filter. With the caller's flag and a skipped filter the value is 0x5.
        uint32_t flags = flag ? 0x1 : 0;
        if (request->skip_compression != 0) flags |= 0x2;
        if ((properties.flags & DUN_BLOB_FLAG_SKIPPED_FILTER) != 0) flags |= 0x4;
        error = dun_dnp4_write_version(transaction, DUN_DNP4_CHANNEL_CONTROL, flags, DUN_REPLICATE_VERSION);
        if (error == nullptr) error = tr_write_string_end_e(transaction, 0, "DNP4Server");
        if (error == nullptr) error = dun_dnp4_read_server_version(transaction, &version);
        if (error == nullptr) DUN_LOG(log, 3, "DNP4 version in use %s%u", "DNP4Server_V", version);
        if (error == nullptr) error = replicate_version_check(version);
        // Done even after a refused version, as long as the transaction itself has no error.
        // es_keep_first makes sure that a failing reset does not hide the earlier reason.
        if (!tr_has_error(transaction)) error = es_keep_first(error, tr_reset_channel(transaction, 0));
    }
    uint32_t pending = 0;
    uint32_t menu_count = 0;
    uint32_t header_kind = 0;
    if (error == nullptr) error = dun_dnp4_client_read_server_config(transaction, &pending, &menu_count, &header_kind);
    // The state is still DUN_REPLICATE_NEW on this path, so dun_replicate_request_is_started
    // answers false although the request now holds an error.
    if (error != nullptr) {
        replicate_fail(request, error);
        return;
    }
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    // The server's figures are upper limits that the local settings can only lower: a server
    // offering 8 and a local setting of 4 give 4, and the reverse gives 4 too.
    menu_count = std::min(menu_count, replicate_setting_u32(settings, DUN_SETTING_DNP4MenuCount_));
    pending = std::min(pending, replicate_setting_u32(settings, DUN_SETTING_DNP4PendingMenuCount_));
    // The menu count goes before the pending count here, while the pull request and the server
    // config take them the other way round. Both are plain 32-bit numbers, so the compiler will
    // not notice a swap.
    dun_dnp4_replicate_send(session, transaction, version, request, menu_count, pending, &properties,
                            replicate_buffer_size(settings), observe, log);
}

// Here the local side stores and the peer sends: the peer answers this request in
// dun_dnp4_source_run, and the data is then taken in by dun_dnp4_session_run. As with a push, the
// outcome is left in the request.
void dun_dnp4_replicate_pull(dun_session_handle_t *session, dun_client_t *client, dun_replicate_request_t *request,
                             bool flag, log_t *log, trm_observe_t *observe) {
    dun_replicate_request_check(request);
    transaction_t *transaction = dun_client_get_connection(client);
    errstack_t *error = replicate_compare_settings(session, client);
    if (error == nullptr) {
        // Offers the full set of compressions and not the request's own compression_set. The two
        // counts sent are the client constants, not the local settings.
        error = dun_dnp4_write_pull_request(transaction, DUN_DNP4_CHANNEL_CONTROL, request->skip_compression,
                                            DUN_REPLICATE_VERSION, DUN_DNP4_CLIENT_PENDING_COUNT,
                                            DUN_DNP4_CLIENT_MENU_COUNT, trm_compress_set_all(), &request->source_tag);
        if (error == nullptr) error = tr_write_string_end_e(transaction, 0, "DNP4Source");
        if (!tr_has_error(transaction)) error = es_keep_first(error, tr_reset_channel(transaction, 0));
    }
    uint16_t version = 0;
    bool skipped_filter = false;
    if (error == nullptr) {
        // The reply must be read before the store session starts, because it supplies both the
        // version to speak and the skipped-filter mark needed for the store options.
        error = dun_dnp4_read_pull_reply(transaction, DUN_DNP4_CHANNEL_CONTROL, &version, &skipped_filter);
        if (error == nullptr) DUN_LOG(log, 3, "DNP4 version in use %s%u", "DNP4Server_V", version);
        if (error == nullptr) error = replicate_version_check(version);
        if (!tr_has_error(transaction)) error = es_keep_first(error, tr_reset_channel(transaction, 0));
    }
    if (error == nullptr) {
        const dun_settings_t *settings = dun_session_handle_get_settings(session);
        // The pending count is capped at 6 whatever the setting says: 10 becomes 6, and 4 stays 4.
        const uint32_t pending =
            std::min<uint32_t>(replicate_setting_u32(settings, DUN_SETTING_DNP4PendingMenuCount_), 6);
        dun_store_stream_options_t options;
        dun_store_stream_options_init(&options);
        // On this path the caller's flag turns off compaction in the local store, whereas a push
        // sends it to the peer as bit 0x1.
        options.store.skip_compaction = flag;
        options.store.skip_compression = request->skip_compression != 0;
        // Taken from the source's reply, so that the stored copy is treated as the original was.
        options.store.skipped_filter = skipped_filter;
        error = dun_dnp4_session_run(session, transaction, pending, &options, version, &request->result_tag, observe,
                                     log);
    }
    replicate_fail(request, error);
}

// Serves one pull: reads the request, looks the BLOB up, answers with a version or an error, and
// then sends as a push would. Returns 0 on success. On failure it returns 2, after logging and
// destroying the error.
int dun_dnp4_source_run(dun_session_handle_t *session, transaction_t *transaction, log_t *log) {
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    uint32_t pending = replicate_setting_u32(settings, DUN_SETTING_DNP4PendingMenuCount_);
    uint32_t menu_count = replicate_setting_u32(settings, DUN_SETTING_DNP4MenuCount_);
    bool skip_compression = false;
    uint16_t requested = 0;
    uint64_t compression_set = 0;
    dun_blob_tag_t *tag = nullptr;
    errstack_t *error = tr_reset_channel(transaction, 0);
    if (error == nullptr) {
        // Both counts are passed by address, so the local settings must be in them before this
        // call.
        error = dun_dnp4_read_pull_request(transaction, DUN_DNP4_CHANNEL_CONTROL, &skip_compression, &requested,
                                           &pending, &menu_count, &compression_set, &tag);
    }
    // Settles on the lower of the two versions, so a puller newer than this side is answered with
    // DUN_REPLICATE_VERSION.
    const uint32_t version = std::min<uint32_t>(requested, DUN_REPLICATE_VERSION);
    if (error == nullptr) DUN_LOG(log, 3, "DNP4 version %u.", version);
    dun_blob_properties_t properties{};
    bool answered = false;
    if (error == nullptr && (tag == nullptr || dun_blob_tag_get_length(tag) == 0)) {
        // A peer's request never ends this server: the puller learns why it gets nothing.
        error = es_create(DUN_ERROR_BAD_VALUE, "NULL BLOB tag.");
    } else if (error == nullptr) {
        error = dun_blob_properties_read(session, log, dun_blob_tag_get_data(tag), &properties);
    }
    // The puller is told the reason only while the transaction can still carry it. If that write
    // fails as well, the original error is the one kept for the log.
    if (error != nullptr && !tr_has_error(transaction)) {
        errstack_t *failure = dun_dnp4_write_error_command(transaction, DUN_DNP4_CHANNEL_CONTROL, error);
        if (failure == nullptr) failure = tr_flush_e(transaction, DUN_DNP4_CHANNEL_CONTROL);
        error = es_keep_first(error, failure);
    } else if (error == nullptr) {
        error = dun_dnp4_write_pull_reply(transaction, DUN_DNP4_CHANNEL_CONTROL,
                                          (properties.flags & DUN_BLOB_FLAG_SKIPPED_FILTER) != 0 ? 1 : 0, version);
        if (error == nullptr) error = tr_flush_e(transaction, DUN_DNP4_CHANNEL_CONTROL);
        // The send may start only once the reply has been flushed without error, because the
        // puller needs the version from it to read what follows.
        answered = error == nullptr;
    }
    if (answered) {
        replicate_log_corrupt(log, properties);
        // The puller's compression choices are carried over, while the reference increment is
        // fixed at 1: a pull adds one reference for the BLOB.
        dun_replicate_request_t *request = dun_replicate_request_create(
            dun_blob_tag_get_data(tag), dun_blob_tag_get_length(tag), compression_set, skip_compression ? 1 : 0, 1, 1);
        dun_dnp4_replicate_send(session, transaction, version, request, menu_count, pending, &properties,
                                replicate_buffer_size(settings), tr_get_observer(transaction), log);
        // Moves the error out of the request. The pointer must be cleared before the destroy,
        // which would otherwise free the error that is logged below.
        error = request->error;
        request->error = nullptr;
        dun_replicate_request_destroy(request);
    }
    // The tag from the pull request is owned here, whether or not the BLOB was found, and is
    // released once the send no longer needs it.
    if (tag != nullptr) dun_blob_tag_destroy(tag);
    if (error == nullptr) return 0;
    dun_trans_log_error(log, error);
    es_destroy(error);
    return 2;
}

// ---------------------------------------------------------------------------------------
// Logging and checks

void dun_trans_replicate_report(const char *tag_text, errstack_t *error) {
    // Adds its line on top of an error that stays the caller's. A NULL or empty tag text selects
    // the wording without a tag.
    TRM_ASSERT(error != nullptr, "Error stack is NULL.");
    if (tag_text != nullptr && tag_text[0] != '\0') {
        es_push(error, "Failed to replicate BLOB %s.", tag_text);
    } else {
        es_push(error, "Failed to replicate.");
    }
}

void dun_trans_replicate_report_error(const dun_blob_tag_t *tag, errstack_t *error) {
    TRM_ASSERT(tag != nullptr, "blob tag is NULL");
    TRM_ASSERT(error != nullptr, "error stack is NULL");
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);
    dun_trans_replicate_report(text, error);
}

void dun_trans_replicate_report_error_rope(const rope_t *tag_bytes, errstack_t *error) {
    TRM_ASSERT(tag_bytes != nullptr, "blob tag is NULL");
    TRM_ASSERT(error != nullptr, "error stack is NULL");
    // The rope may be longer than a tag can be. Cutting it to the maximum width keeps the text
    // within the fixed buffer below.
    const uint64_t n = std::min<uint64_t>(rope_get_length(tag_bytes), DUN_BLOB_TAG_MAX_WIDTH);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_bytes_to_ascii(rope_get_data(tag_bytes), n, text);
    dun_trans_replicate_report(text, error);
}

void dun_trans_replicate_log_blob(dun_dunmere_t *pool, log_t *log, transaction_t *transaction, bool to,
                                  bool skip_reference, bool is_new, const dun_blob_tag_t *tag,
                                  const dun_blob_tag_t *other_tag, const dun_settings_t *, const char *extra) {
    // These lines are written for a verbose pool only. The test comes first so that a quiet pool
    // does not pay for describing the peer.
    if (pool == nullptr || dun_dunmere_is_verbose(pool) == 0) return;
    // A new BLOB is reported as new even when skip_reference is set as well.
    const char *kind = is_new ? "Replicated new" : skip_reference ? "Replicated skip reference" : "Replicated matching";
    const char *direction = to ? "to" : "from";
    rope_t *peer = cs_describe(tr_get_connection(transaction));
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);
    char other[DUN_BLOB_TAG_TEXT_SIZE] = "";
    if (other_tag != nullptr) dun_blob_tag_to_ascii(other_tag, other);
    // The second tag is printed only when its text differs from the first, as in "Replicated new
    // BLOB A to B @ peer." With equal tags, or no second tag, the line ends "BLOB A to peer."
    if (other_tag != nullptr && strcmp(text, other) != 0) {
        DUN_LOG(log, 4, "%s BLOB %s %s %s @ %s%s.", kind, text, direction, other, rope_get_data(peer),
                extra != nullptr ? extra : "");
    } else {
        DUN_LOG(log, 4, "%s BLOB %s %s %s%s.", kind, text, direction, rope_get_data(peer),
                extra != nullptr ? extra : "");
    }
    rope_destroy(peer);
}

// Unlike the BLOB line, this one does not depend on the pool being verbose. The file name is
// printed as given and must not be NULL.
void dun_trans_replicate_log_file(log_t *log, transaction_t *transaction, bool to, const char *file_name) {
    rope_t *peer = cs_describe(tr_get_connection(transaction));
    DUN_LOG(log, 4, "Replicated file %s %s %s.", file_name, to ? "to" : "from", rope_get_data(peer));
    rope_destroy(peer);
}

// Refuses a replication from a virtual server onto its own store. It returns NULL when the
// replication may go on.
errstack_t *dun_trans_replicate_check_source(transaction_t *transaction, dun_config_t *config,
                                             const dun_config_vserver_t *vserver, const char *vserver_name,
                                             const char *source_address, uint32_t source_port) {
    trm_net_addr_t *address = nullptr;
    if (errstack_t *error = replicate_resolve(source_address, "9F033601", &address)) return error;
    clientsv_t *connection = tr_get_connection(transaction);
    // The source is this very server when its address and port are those of the connection's local
    // end. For any other source the local configuration has nothing to compare, and the check
    // passes.
    const bool here = trm_net_addr_compare(address, cs_get_local_address(connection)) &&
                      source_port == cs_get_local_port(connection);
    trm_net_addr_destroy(address);
    if (!here) return nullptr;
    const dun_config_vserver_t *source = dun_config_find_vserver(config, vserver_name != nullptr ? vserver_name : "");
    // Reached only when the source is this server, so a name missing from its own configuration is
    // an error and not a remote matter.
    if (source == nullptr) {
        return es_create(DUN_ERROR_NETWORK_ARGUMENT, "Server does not have a virtual server with an ID of \"%s\".",
                         vserver_name != nullptr ? vserver_name : "");
    }
    // Compares directories and not names, since two virtual servers with different names can share
    // one root directory. If either directory is not set, the comparison is left out and the check
    // passes.
    if (vserver != nullptr && source->root_dir != nullptr && vserver->root_dir != nullptr &&
        replicate_same_directory(rope_get_data(source->root_dir), rope_get_data(vserver->root_dir))) {
        errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D08C.");
        es_push(error, "The source and destination virtual servers must not refer to the\nsame dunmere.");
        return error;
    }
    return nullptr;
}

// The counterpart for the connection's far end: no configuration is consulted, so sameness is
// judged by address, port and virtual server name alone.
errstack_t *dun_trans_replicate_check_peers(transaction_t *transaction, const char *source_vserver,
                                            const char *destination_vserver, const char *source_address,
                                            uint32_t source_port) {
    trm_net_addr_t *address = nullptr;
    if (errstack_t *error = replicate_resolve(source_address, "661FBE31", &address)) return error;
    clientsv_t *connection = tr_get_connection(transaction);
    const bool same_end = trm_net_addr_compare(address, cs_get_remote_address(connection)) &&
                          source_port == cs_get_remote_port(connection);
    // Only the comparison's result is needed from here on, so the address is released before the
    // branches and neither return has to do it.
    trm_net_addr_destroy(address);
    // Both names must be given to be compared, and case matters: "Main" and "main" count as
    // different servers. A missing name lets the request pass.
    if (same_end && source_vserver != nullptr && destination_vserver != nullptr &&
        strcmp(source_vserver, destination_vserver) == 0) {
        errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D08C.");
        es_push(error,
                "The source server's IP, port and virtual server must not be identical\nto the destination server's "
                "IP, port and virtual server.");
        return error;
    }
    return nullptr;
}
