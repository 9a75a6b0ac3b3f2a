// StreamBLOB, the client's side: the request and the commands.
#include "dunmere/lib/dun_trans_stream.h"

#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_error.h"

// Drives one StreamBLOB transaction from the client. Opening sends the request; each operation
// then sends a one-byte command on channel 6 with its parameters on other channels, and finish or
// close ends the transaction. The stream record tracks position and length locally, as commands
// succeed. The helpers share one failure scheme: a failed layer or an end sent by the server
// closes the stream, and later operations assert that it is open. Asynchronous requests sit by
// token in the table declared here until a wait hands them back. Destroy comes last and needs a
// closed stream.
struct dun_trans_stream_tokens {
    std::unordered_map<uint64_t, dun_retrieve_stream_request_t *> requests;
};

namespace {

// Using a closed stream is a mistake of the caller and asserts. Queries such as at_end and
// is_closed call only the guard check, so they also work after the end.
dun_trans_stream_t *open_checked(dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    TRM_ASSERT(!stream->closed, "Transaction stream already closed.");
    return stream;
}

bool send_u64(transaction_t *t, uint32_t channel, uint64_t value) { return !dun_trans_failed(tr_write_u64(t, channel, value)); }

// Channel 6 is set to no buffering in send_request, so the code needs no flush of its own.
bool send_code(transaction_t *t, uint8_t code) { return !dun_trans_failed(tr_write_u8(t, 6, code)); }

// The parameters of a shared-memory command: the segment type (only where the transaction has
// the channel), the offset in the segment, the count and the segment's name, flushed.
bool send_shared_segment(transaction_t *t, const char *name, uint32_t type, uint64_t offset, uint64_t n) {
    // Channels count from 0, so channel 19 exists from a count of 20 on. With fewer the type is
    // left out and the rest of the command still goes.
    if (tr_get_channel_count(t) > 19 && dun_trans_failed(tr_write_u32(t, 19, type))) return false;
    if (!send_u64(t, 12, offset) || !send_u64(t, 7, n)) return false;
    rope_t *text = rope_create(name);
    // The outcome is held in a variable so that the rope is destroyed on success and failure
    // alike.
    const bool sent = !dun_trans_failed(tr_write_rope_e(t, 8, text)) && !dun_trans_failed(tr_flush_e(t, 8));
    rope_destroy(text);
    return sent;
}

// The position moved on by n bytes, never past 2^64 - 1; a write's end also moves the length.
void advance(dun_trans_stream_t *stream, uint64_t n, bool written) {
    // The room left is compared before adding, because the sum itself could wrap. At position 2^64
    // - 10 a move by 20 stops at 2^64 - 1, where a plain addition would give 10.
    stream->position = n > ~uint64_t{0} - stream->position ? ~uint64_t{0} : stream->position + n;
    if (written && stream->position > stream->length) stream->length = stream->position;
}

// Code 8 for a write of n bytes whose end does not fit in 64 bits: nothing is sent.
errstack_t *check_write_end(const dun_trans_stream_t *stream, uint64_t n) {
    // At position 2^64 - 10 there is room for 9 bytes: n = 9 passes and n = 10 is refused. The
    // stream stays open and its position unchanged, so the caller may go on with a smaller write.
    if (n <= ~uint64_t{0} - stream->position) return nullptr;
    return es_create(DUN_ERROR_BAD_VALUE, "%lu bytes at offset %lu would end past the largest offset.",
                     static_cast<unsigned long>(n), static_cast<unsigned long>(stream->position));
}

// The layer failed: the connection is of no further use and the stream is closed.
errstack_t *lost(dun_trans_stream_t *stream) {
    // Marking the stream closed lets destroy accept it after a failure, and makes after_command
    // pass an error through without touching the transaction again.
    stream->closed = true;
    return dun_trans_lost(stream->transaction);
}

// The server ended the transaction: take its reply, end ours, and report what it said.
errstack_t *end_after_server(dun_trans_stream_t *stream) {
    transaction_t *t = stream->transaction;
    TRM_ASSERT(tr_eot_received(t), "Expecting EOT.");
    errstack_t *error = nullptr;
    // The server's half has ended, so bytes that channel 0 lacks now will not come. With fewer
    // than 4 there, no reply is read and an abort is reported instead.
    if (tr_available(t, 0) < 4) {
        error = es_create(DUN_ERROR_CONNECTION_LOST, "The transaction was aborted by the server.");
    } else {
        error = dun_trans_receive_error(t, 0, 1);
    }
    // Our end and the reset prepare the connection for its next transaction. When one of them
    // fails, that outweighs whatever the server said, and its error is freed.
    if (tr_has_error(t) || dun_trans_failed(tr_send_eot_e(t)) || !dun_trans_reset(t)) {
        if (error != nullptr) es_destroy(error);
        return lost(stream);
    }
    stream->closed = true;
    return error;
}

// After a command: an end of transaction the server sent in the meantime closes the stream
// and reports its error, after the command's own.
errstack_t *after_command(dun_trans_stream_t *stream, errstack_t *own) {
    transaction_t *t = stream->transaction;
    // A closed stream has had its end handled already, by lost or end_after_server. Ending the
    // transaction a second time would be out of step, so this test comes before the others.
    if (stream->closed) return own;
    if (tr_has_error(t)) {
        if (own != nullptr) es_destroy(own);
        return lost(stream);
    }
    if (!tr_eot_received(t)) return own;
    errstack_t *server = end_after_server(stream);
    // Only one error can be returned, so the server's is freed when the command has its own. The
    // transaction has been ended properly in both cases.
    if (own == nullptr) return server;
    if (server != nullptr) es_destroy(server);
    return own;
}

// One parcel when input waits, so that a server's error is noticed without blocking. Not
// once the layer has failed or the server has ended its half: the poll takes neither.
void poll_once(transaction_t *t) {
    // The outcome of the receive is dropped here: each caller goes on to after_command, which
    // finds a failed layer or the server's end for itself.
    if (!tr_has_error(t) && !tr_eot_received(t) && tr_poll(t) == 1) dun_trans_failed(tr_receive_e(t));
}

// Waits for n bytes on the channel; when they do not come the stream's state says why.
errstack_t *wait_for(dun_trans_stream_t *stream, uint32_t channel, uint64_t n, bool *arrived) {
    transaction_t *t = stream->transaction;
    *arrived = dun_trans_wait_available(t, channel, n);
    if (*arrived) return nullptr;
    // A null result with `*arrived` false is possible in two ways: the server ended the
    // transaction without an error, which leaves the stream closed, or the channel gave out while
    // the transaction is still open. Callers must therefore test `*arrived` even without an error,
    // and `closed` where the difference matters.
    if (tr_has_error(t)) return lost(stream);
    if (tr_eot_received(t)) return end_after_server(stream);
    return nullptr;
}

// A Read's data comes on channel 3 before its count on channel 2: taken into the buffer as it
// arrives (at most n bytes), it never piles up in the transaction's parcel buffers, and its
// copy runs while the rest is still on its way. Stops once the count has come, or cannot.
uint64_t take_data_before_count(transaction_t *t, uint8_t *buffer, uint64_t n) {
    uint64_t taken = 0;
    while (!tr_has_error(t)) {
        const bool ended = tr_channel_ended(t, 2);
        // Once n bytes are taken the read asks for 0 and the loop only waits for the count. With n
        // = 10 and parcels of 4 and 6 bytes it takes 4, then 6, and stops when the 8 bytes of the
        // count are there.
        taken += tr_read(t, 3, buffer + taken, n - taken);
        if (ended || tr_available(t, 2) >= 8 || dun_trans_failed(tr_receive_e(t))) break;
    }
    return taken;
}

// The count of a read of at most n bytes, on channel 2. It comes from the server: more than
// was asked is its fault, never ours.
errstack_t *receive_count(dun_trans_stream_t *stream, uint64_t n, uint64_t *count) {
    bool arrived = false;
    if (errstack_t *error = wait_for(stream, 2, 8, &arrived)) return error;
    if (!arrived) {
        // On a closed stream wait_for has already ended the transaction, so the error is returned
        // directly. An open one goes through after_command, which still looks for a failed layer
        // or a server's end.
        return stream->closed ? es_create(DUN_ERROR_CONNECTION_LOST, "The transaction was aborted by the server.")
                              : after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST,
                                                                "The transaction was aborted by the server."));
    }
    uint8_t bytes[8];
    tr_read(stream->transaction, 2, bytes, sizeof bytes);
    *count = dun_get_be64(bytes);
    // The count is refused before it can steer a read or move the position: for n = 100 a count of
    // 101 gives an error and a `*count` of 0.
    if (*count > n) {
        *count = 0;
        return after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST, "Server sent too much data."));
    }
    return nullptr;
}

errstack_t *send_request(dun_trans_stream_t *stream, dun_client_t *client, const dun_store_filter_options_t *filter,
                         const dun_store_options_t *options, int32_t buffering, const void *tag, uint64_t tag_length) {
    transaction_t *t = stream->transaction;
    const uint32_t channels = tr_get_channel_count(t);
    // Done before the first write, so that command codes and 64-bit parameters leave at once.
    // Channels not listed here, such as 8, 14 and 20, are flushed by the commands that use them.
    for (uint32_t channel : {5u, 6u, 7u, 12u}) tr_set_buffering(t, channel, TR_BUFFER_NONE, 1024);
    if (stream->has_channel_16) tr_set_buffering(t, 16, TR_BUFFER_NONE, 1024);
    if (channels > 19) tr_set_buffering(t, 19, TR_BUFFER_NONE, 1024);
    const int32_t compression = dun_client_get_compression(client);
    // Compression is set per channel: outgoing on 8, where writes put their data, and incoming on
    // 3, where reads take theirs. With 0 neither channel is touched.
    if (compression != 0) {
        tr_set_channel_compression(t, 8, static_cast<uint32_t>(compression));
        tr_set_channel_decompression(t, 3);
    }
    const bool create = stream->mode == DUN_TRANS_STREAM_CREATE_BLOB;
    TRM_ASSERT(buffering == 0 || buffering == 1, "Unknown buffering mode.");
    bool sent = dun_trans_write_text(t, 0, "StreamBLOB") &&
                dun_trans_write_text(t, 1, create ? "CreateBLOB" : "OpenBLOB") &&
                dun_trans_write_text(t, 13, buffering == 1 ? "Yes" : "No");
    // Channel 21 exists only in a transaction of more than 21 channels.
    if (sent && channels > 21 &&
        dun_server_features_has(dun_client_get_server_features(client), DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH)) {
        sent = dun_trans_write_text(t, 21, filter->non_blocking_stitch ? "Yes" : "No");
        if (!filter->non_blocking_stitch) stream->non_blocking_stitch = false;
    }
    sent = sent && dun_trans_write_text(t, 2, stream->access == DUN_TRANS_STREAM_READ_ONLY ? "ReadOnly" : "WriteOnly");
    if (create) {
        // The filter type travels as four bytes with its low byte last, so 1 becomes 00 00 00 01.
        // The shift travels as two bytes, high byte first, so 0x0102 becomes 01 02. Both may hold
        // zero bytes, which is why the strings are built with explicit lengths.
        const char filter_type[4] = {0, 0, 0, static_cast<char>(filter->filter_type)};
        char shift[2];
        shift[0] = static_cast<char>(filter->shift >> 8);
        shift[1] = static_cast<char>(filter->shift);
        sent = sent && dun_trans_write_text(t, 3, options->check_data ? "CheckData" : "DontCheckData") &&
               dun_trans_write_text(t, 9, std::string(filter_type, 4)) &&
               dun_trans_write_text(t, 10, options->skip_compression ? "Yes" : "No") &&
               dun_trans_write_text(t, 11, options->skip_deduplication ? "Yes" : "No") &&
               (!stream->has_channel_16 || dun_trans_write_text(t, 16, options->skip_compaction ? "Yes" : "No")) &&
               dun_trans_write_text(t, 4, std::string(shift, 2));
    } else {
        // The tag is binary and sent by its length, so that a zero byte does not cut it short.
        sent = sent && dun_trans_write_text(t, 5, std::string(static_cast<const char *>(tag), tag_length));
    }
    if (!sent) return lost(stream);
    // A new BLOB starts with the length 0 from the zeroed record, and nothing is awaited. An
    // existing one has its length announced on channel 2, and the open is not complete before that
    // has come.
    if (create) return nullptr;
    bool arrived = false;
    if (errstack_t *error = wait_for(stream, 2, 8, &arrived)) return error;
    if (!arrived) {
        if (stream->closed) return es_create(DUN_ERROR_CONNECTION_LOST, "The transaction was aborted by the server.");
        // The channel ended without the length and without the server's end: out of step.
        errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "Error retrieving BLOB length.");
        // Close leaves the stream closed on each path by which it returns, so the transaction is
        // not left half done. Its own error is dropped in favour of the first cause.
        if (errstack_t *closing = dun_trans_stream_close(stream)) es_destroy(closing);
        return error;
    }
    uint8_t bytes[8];
    tr_read(t, 2, bytes, sizeof bytes);
    stream->length = dun_get_be64(bytes);
    return nullptr;
}

// The stream after it ended for good: nothing further can reach the server.
void release(dun_trans_stream_t *stream, log_t *log) {
    // Requests that no wait has handed back are owned by the stream and are destroyed with it. The
    // buffer goes first, because it can only be reached through its request.
    if (stream->tokens != nullptr) {
        for (auto &[token, request] : stream->tokens->requests) {
            if (dun_stream_buffer_t *buffer = dun_retrieve_stream_request_get_buffer(request)) {
                dun_stream_buffer_destroy(buffer, log);
            }
            dun_retrieve_stream_request_destroy(request);
        }
        delete stream->tokens;
        stream->tokens = nullptr;
    }
    // The guards are overwritten before the memory is freed, so that a late use through a stale
    // pointer has a chance of failing the guard check.
    stream->head_guard = DUN_TRANS_STREAM_DEAD_HEAD;
    stream->tail_guard = DUN_TRANS_STREAM_DEAD_TAIL;
    trm_mem_free(stream);
}

}  // namespace

void dun_store_filter_options_init(dun_store_filter_options_t *options) {
    *options = dun_store_filter_options_t{};
    // With this the record holds the defaults that open falls back on when the caller passes no
    // filter options.
    options->filter_type = 1;
}

void dun_store_options_init(dun_store_options_t *options) { *options = dun_store_options_t{}; }

void dun_trans_stream_check(const dun_trans_stream_t *stream) {
    // Null is tested first, because the guards can only be read through a valid pointer.
    TRM_ASSERT(stream != nullptr, "Transaction stream is NULL.");
    TRM_ASSERT(stream->head_guard == DUN_TRANS_STREAM_GUARD_HEAD, "Transaction stream mag1.");
    TRM_ASSERT(stream->tail_guard == DUN_TRANS_STREAM_GUARD_TAIL, "Transaction stream mag2.");
}

// Builds the stream record, sends the request and hands over an open stream. On an error that is
// returned `*out` stays null and the record is already freed, so the caller destroys only a stream
// it was given.
errstack_t *dun_trans_stream_open(dun_client_t *client, int32_t mode, int32_t access,
                                  const dun_store_filter_options_t *filter_options,
                                  const dun_store_options_t *store_options, int32_t buffering, const void *tag,
                                  uint64_t tag_length, log_t *, dun_trans_stream_t **out) {
    dun_client_check(client);
    *out = nullptr;
    TRM_ASSERT(mode == DUN_TRANS_STREAM_OPEN_BLOB || mode == DUN_TRANS_STREAM_CREATE_BLOB, "Unknown mode.");
    TRM_ASSERT(access == DUN_TRANS_STREAM_READ_ONLY || access == DUN_TRANS_STREAM_WRITE_ONLY, "Unknown access.");
    // A tag pointer must be present exactly when an existing BLOB is opened. Its length is not
    // part of this test: a non-null tag of length 0 is a returned error further down, not an
    // assertion.
    TRM_ASSERT((mode == DUN_TRANS_STREAM_OPEN_BLOB) == (tag != nullptr), "Stream mode and BLOB tag are incompatible.");
    // Of the four pairs only creating for reading is ruled out. An existing BLOB may be opened for
    // writing.
    TRM_ASSERT(!(mode == DUN_TRANS_STREAM_CREATE_BLOB && access == DUN_TRANS_STREAM_READ_ONLY),
               "Illegal mode/access pair.");
    dun_store_filter_options_t filter;
    dun_store_options_t options;
    if (filter_options != nullptr) filter = *filter_options; else dun_store_filter_options_init(&filter);
    if (store_options != nullptr) options = *store_options; else dun_store_options_init(&options);

    const dun_server_features_t *features = dun_client_get_server_features(client);
    auto *stream = static_cast<dun_trans_stream_t *>(trm_mem_alloc(sizeof(dun_trans_stream_t)));
    // The zero fill also gives position, length and the closed flag their starting values.
    memset(stream, 0, sizeof *stream);
    stream->head_guard = DUN_TRANS_STREAM_GUARD_HEAD;
    stream->tail_guard = DUN_TRANS_STREAM_GUARD_TAIL;
    stream->transaction = dun_client_get_connection(client);
    stream->mode = mode;
    stream->access = access;
    const bool write = access == DUN_TRANS_STREAM_WRITE_ONLY;
    // What the server can do is settled once, here. Later commands test these flags and refuse by
    // themselves, without sending anything.
    stream->tag_without_close = write && dun_server_features_has(features, DUN_SERVER_FEATURES_TAG_AND_FINISH);
    stream->has_channel_16 = tr_get_channel_count(stream->transaction) > 16;
    stream->asynchronous_retrieve = dun_server_features_has(features, DUN_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE);
    stream->non_blocking_stitch = filter.non_blocking_stitch &&
                                  dun_server_features_has(features, DUN_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH);
    stream->settings = dun_client_get_settings(client);
    stream->tokens = new dun_trans_stream_tokens;
    stream->tag_width = dun_settings_get_tag_width(stream->settings);
    stream->operation_statistics_available =
        write && dun_server_features_has(features, DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    dun_statistics_operation_initialise(&stream->operation_statistics);

    errstack_t *error = nullptr;
    // This refusal and the one for an empty tag come before anything is written, so the connection
    // has no transaction to end.
    if (options.skip_compaction && !stream->has_channel_16) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "The server does not support the skip compaction request.\nTry upgrading the server.");
    } else {
        if (mode == DUN_TRANS_STREAM_OPEN_BLOB && tag_length == 0) {
            error = es_create(DUN_ERROR_BAD_VALUE, "Missing BLOB tag.");
        } else {
            error = send_request(stream, client, &filter, &options, buffering, tag, tag_length);
        }
    }
    if (error != nullptr) {
        // Freed through release and not through destroy, because destroy asserts a closed stream
        // and a refused request never got as far as closing one.
        release(stream, nullptr);
        return error;
    }
    *out = stream;
    return nullptr;
}

// Sends the command with the wanted size, takes the data into the caller's buffer as it comes, and
// then checks it against the server's count. `*count` is set only when both agree; after an error
// it is 0, although part of the buffer may have been overwritten.
errstack_t *dun_trans_stream_read(dun_trans_stream_t *stream, void *buffer, uint64_t n, uint64_t *count) {
    open_checked(stream);
    TRM_ASSERT(stream->access != DUN_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    *count = 0;
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_READ) || !send_u64(t, 7, n)) return lost(stream);
    // The Read's parcels are expanded straight into the caller's buffer; nothing writes there
    // once this returns.
    struct Landing {
        // The function returns from several places, and each must end the landing, or the
        // transaction would keep pointing at the caller's buffer. The destructor does that. When
        // tr_land gave false there is nothing to end, and the data comes through the ordinary
        // reads alone.
        transaction_t *t;
        bool on;
        ~Landing() {
            if (on) tr_land_end(t);
        }
    } landing{t, tr_land(t, 3, buffer, n)};
    const uint64_t taken = take_data_before_count(t, static_cast<uint8_t *>(buffer), n);
    uint64_t announced = 0;
    if (errstack_t *error = receive_count(stream, n, &announced)) return error;
    // With n = 100 and 60 bytes taken, a count of 60 is complete, and a count of 100 makes the
    // step below read 40 more behind the first 60. A count of 40 means data beyond what was
    // announced, and stays incomplete.
    bool complete = announced == taken;
    if (announced > taken) {
        uint64_t got = 0;
        if (dun_trans_failed(tr_read_exact(t, 3, static_cast<uint8_t *>(buffer) + taken, announced - taken, &complete,
                                           &got)) ||
            tr_has_error(t)) {
            return lost(stream);
        }
    }
    // Fewer bytes than the count, or more before it: either way the stream is out of step.
    if (!complete) {
        errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "Internal reference #B2F51D03.");
        es_push(error, "Error detected in the DNP protocol.");
        return after_command(stream, error);
    }
    // The position follows the announced count, not n, so that after a short read the next one
    // goes on where the data stopped.
    advance(stream, announced, false);
    *count = announced;
    return after_command(stream, nullptr);
}

errstack_t *dun_trans_stream_write(dun_trans_stream_t *stream, const void *buffer, uint64_t n) {
    open_checked(stream);
    TRM_ASSERT(stream->access != DUN_TRANS_STREAM_READ_ONLY, "Read only access.");
    if (errstack_t *refused = check_write_end(stream, n)) return refused;
    transaction_t *t = stream->transaction;
    // The size goes first on channel 7 and tells how many bytes follow on channel 8. A write of 0
    // bytes sends the size alone. No reply is awaited, so an error of the server for this write
    // may only show up in a later command.
    if (!send_code(t, DUN_STREAM_WRITE) || !send_u64(t, 7, n) ||
        (n > 0 && dun_trans_failed(tr_write_e(t, 8, buffer, n))) || dun_trans_failed(tr_flush_e(t, 8))) {
        return lost(stream);
    }
    poll_once(t);
    advance(stream, n, true);
    return after_command(stream, nullptr);
}

errstack_t *dun_trans_stream_read_shared(dun_trans_stream_t *stream, const char *name, uint32_t type, uint64_t offset,
                                         uint64_t n, uint64_t *count) {
    open_checked(stream);
    TRM_ASSERT(stream->access != DUN_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    *count = 0;
    transaction_t *t = stream->transaction;
    // The bytes travel through the segment, not the connection, so there is no data on channel 3
    // to take and only the count comes back.
    if (!send_code(t, DUN_STREAM_READ_SHARED) || !send_shared_segment(t, name, type, offset, n)) return lost(stream);
    uint64_t placed = 0;
    if (errstack_t *error = receive_count(stream, n, &placed)) return error;
    // The count has passed the test against n in receive_count, so the caller never sees more
    // bytes reported than it asked to have placed.
    advance(stream, placed, false);
    *count = placed;
    return after_command(stream, nullptr);
}

errstack_t *dun_trans_stream_write_shared(dun_trans_stream_t *stream, const char *name, uint32_t type,
                                          uint64_t offset, uint64_t n) {
    open_checked(stream);
    TRM_ASSERT(stream->access != DUN_TRANS_STREAM_READ_ONLY, "Read only access.");
    if (errstack_t *refused = check_write_end(stream, n)) return refused;
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_WRITE_SHARED) || !send_shared_segment(t, name, type, offset, n)) return lost(stream);
    bool arrived = false;
    // A plain write returns without an answer, but this one has to wait: before the answer the
    // server may still be reading the segment, and the caller must leave that part alone.
    if (errstack_t *error = wait_for(stream, 3, 8, &arrived)) return error;
    if (!arrived) {
        return after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST,
                                               "The transaction was aborted by the server."));
    }
    // The acknowledgement: the server is done with that part of the segment.
    uint8_t answer[8];
    // The content is not examined. The 8 bytes are taken off the channel so that the next answer
    // on channel 3 is read from its beginning.
    tr_read(t, 3, answer, sizeof answer);
    advance(stream, n, true);
    return after_command(stream, nullptr);
}

errstack_t *dun_trans_stream_release_segment(dun_trans_stream_t *stream, const char *name) {
    open_checked(stream);
    transaction_t *t = stream->transaction;
    rope_t *text = rope_create(name);
    // The name is flushed on channel 8 before the wait, since otherwise the server could be
    // waiting for it while the client waits for the answer.
    const bool sent = send_code(t, DUN_STREAM_RELEASE_SEGMENT) && !dun_trans_failed(tr_write_rope_e(t, 8, text)) &&
                      !dun_trans_failed(tr_flush_e(t, 8));
    rope_destroy(text);
    if (!sent) return lost(stream);
    bool arrived = false;
    if (errstack_t *error = wait_for(stream, 3, 8, &arrived)) return error;
    if (!arrived) {
        return after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST,
                                               "The transaction was aborted by the server."));
    }
    char answer[8];
    tr_read(t, 3, answer, sizeof answer);
    errstack_t *own = nullptr;
    // The answers are words of exactly 8 characters without a terminator, hence memcmp and not
    // strcmp. A busy or unknown segment is an ordinary error; a word outside the three known ones
    // is treated as a broken connection.
    if (memcmp(answer, "BusyBusy", 8) == 0) {
        own = es_create(DUN_ERROR_ACCESS, "The shared memory segment \"%s\" is currently in use.", name);
    } else if (memcmp(answer, "NotFound", 8) == 0) {
        own = es_create(TRM_ERROR_NOT_FOUND, "The shared memory segment \"%s\" can not be found.", name);
    } else if (memcmp(answer, "Complete", 8) != 0) {
        own = es_create(DUN_ERROR_CONNECTION_LOST, "Network connection lost.");
    }
    // Here the server's own error, when it sent one, comes first.
    if (stream->closed || tr_has_error(t) || !tr_eot_received(t)) return after_command(stream, own);
    errstack_t *server = end_after_server(stream);
    if (server == nullptr) return own;
    if (own != nullptr) es_destroy(own);
    return server;
}

errstack_t *dun_trans_stream_seek(dun_trans_stream_t *stream, uint64_t offset) {
    open_checked(stream);
    // A seek to the current position costs no command. It does not look at the connection either,
    // so a server's error waits for the next command.
    if (offset == stream->position) return nullptr;
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_SEEK) || !send_u64(t, 7, offset)) return lost(stream);
    poll_once(t);
    // The offset is not compared with the length: a seek beyond the end is sent as it is, and
    // at_end is true afterwards. The length itself grows only through a write.
    stream->position = offset;
    return after_command(stream, nullptr);
}

uint64_t dun_trans_stream_tell(const dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    TRM_ASSERT(!stream->closed, "Transaction stream already closed.");
    return stream->position;
}

uint64_t dun_trans_stream_get_length(const dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    TRM_ASSERT(!stream->closed, "Transaction stream already closed.");
    // For an opened BLOB this starts as the length the server announced, for a new one as 0, and
    // it grows when a write ends beyond it. No command is sent.
    return stream->length;
}

bool dun_trans_stream_at_end(const dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    // Both values are local, so this also answers on a closed stream, and a position past the end
    // counts as the end.
    return stream->position >= stream->length;
}

errstack_t *dun_trans_stream_store_from_tag(dun_trans_stream_t *stream, const void *tag, uint64_t tag_length,
                                            bool immunity, uint64_t source_offset, uint64_t length,
                                            uint64_t *stored_length, bool *corrupt) {
    open_checked(stream);
    TRM_ASSERT(stream->access == DUN_TRANS_STREAM_WRITE_ONLY, "Read only access.");
    TRM_ASSERT(tag_length == stream->tag_width, "Inconsistent BLOB tag width.");
    *stored_length = 0;
    *corrupt = false;
    // Tested with the requested length, before any parameter goes out, so a refusal leaves the
    // stream in step.
    if (errstack_t *refused = check_write_end(stream, length)) return refused;
    transaction_t *t = stream->transaction;
    const char *immune = immunity ? "Yes" : "No";
    // Each parameter has its own channel and is flushed there, because send_request leaves these
    // channels with their buffering. An unflushed one could keep the server waiting while the
    // client waits for the reply.
    if (!send_code(t, DUN_STREAM_STORE_FROM_TAG) || dun_trans_failed(tr_write_e(t, 14, immune, strlen(immune))) ||
        dun_trans_failed(tr_flush_e(t, 14)) || dun_trans_failed(tr_write_e(t, 15, tag, tag_length)) ||
        dun_trans_failed(tr_flush_e(t, 15)) || dun_trans_failed(tr_write_u64(t, 18, source_offset)) ||
        dun_trans_failed(tr_flush_e(t, 18)) || dun_trans_failed(tr_write_u64(t, 17, length)) ||
        dun_trans_failed(tr_flush_e(t, 17))) {
        return lost(stream);
    }
    // Without a reply the requested length stands for the stored one and no corruption is
    // reported.
    uint64_t stored = length;
    bool marked = false;
    // With non-blocking stitching the reply is skipped, except for a length of 0, where the
    // argument does not serve as the stored length and the server's figure is needed.
    if (length == 0 || !stream->non_blocking_stitch) {
        bool arrived = false;
        if (errstack_t *error = wait_for(stream, 5, 8, &arrived)) return error;
        if (!arrived) return after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST,
                                                             "Error retrieving stored length."));
        uint8_t bytes[8];
        tr_read(t, 5, bytes, sizeof bytes);
        stored = dun_get_be64(bytes);
        char answer[3] = {};
        // Two bytes are asked for because both answers have at least that many. The first
        // character then decides how many are still to be taken, which keeps channel 6 in step for
        // the next command.
        if (errstack_t *error = wait_for(stream, 6, 2, &arrived)) return error;
        if (!arrived) return after_command(stream, es_create(DUN_ERROR_CONNECTION_LOST,
                                                             "Error retrieving corrupt flag."));
        tr_read(t, 6, answer, 1);
        if (answer[0] == 'Y') {
            if (errstack_t *error = wait_for(stream, 6, 2, &arrived)) return error;
            tr_read(t, 6, answer + 1, 2);
            marked = true;
        } else {
            tr_read(t, 6, answer + 1, 1);
        }
    } else {
        poll_once(t);
    }
    // The position moves by what was stored: if 100 bytes were asked for and the server reports
    // 80, the stream moves on by 80.
    advance(stream, stored, true);
    *stored_length = stored;
    *corrupt = marked;
    return after_command(stream, nullptr);
}

errstack_t *dun_trans_stream_get_tag(dun_trans_stream_t *stream, void *tag) {
    open_checked(stream);
    // Refused before any code is sent, so the stream stays open and usable, and finish can still
    // deliver the tag.
    if (!stream->tag_without_close) {
        return es_create(DUN_ERROR_NOT_SUPPORTED,
                         "The server does not support access to the tag without closing the stream.");
    }
    TRM_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_GET_TAG)) return lost(stream);
    if (stream->mode != DUN_TRANS_STREAM_CREATE_BLOB) return nullptr;
    bool arrived = false;
    // Unlike finish, this takes the tag while the transaction stays open. The caller's buffer must
    // have room for the tag width taken from the client's settings.
    if (errstack_t *error = wait_for(stream, 4, stream->tag_width, &arrived)) return error;
    if (!arrived) {
        // wait_for gives no error when the server ended without one, so the closed flag tells an
        // abort from a tag that did not arrive on an open stream.
        if (stream->closed) return es_create(DUN_ERROR_CONNECTION_LOST, "The transaction was aborted by the server.");
        errstack_t *error = es_create(DUN_ERROR_CONNECTION_LOST, "Internal reference #B7E9A711.");
        es_push(error, "Error retrieving BLOB tag.");
        return error;
    }
    tr_read(t, 4, tag, stream->tag_width);
    return nullptr;
}

errstack_t *dun_trans_stream_get_operation_statistics(dun_trans_stream_t *stream,
                                                      dun_statistics_operation_t *record) {
    dun_trans_stream_check(stream);
    dun_statistics_operation_check(record);
    // A closed stream has no transaction to ask, so the record it already holds is used, normally
    // the one that finish stored. An open stream asks the server anew each time.
    if (!stream->closed) {
        if (!stream->operation_statistics_available) {
            return es_create(DUN_ERROR_NOT_SUPPORTED,
                             "The server does not support access to the operation statistics.");
        }
        if (stream->mode == DUN_TRANS_STREAM_OPEN_BLOB) {
            return es_create(DUN_ERROR_NOT_SUPPORTED,
                             "Operation statistics are only available when storing data to the server.");
        }
        transaction_t *t = stream->transaction;
        uint64_t counters[3] = {};
        // The three counters come one after the other on channel 7 and are passed on in that
        // order. Reading stops at the first one that fails.
        if (!send_code(t, DUN_STREAM_GET_STATISTICS) || dun_trans_failed(tr_read_u64(t, 7, &counters[0])) ||
            dun_trans_failed(tr_read_u64(t, 7, &counters[1])) || dun_trans_failed(tr_read_u64(t, 7, &counters[2]))) {
            // The held record is initialised again, so that counters from an earlier call cannot
            // pass for the result of this failed one.
            dun_statistics_operation_initialise(&stream->operation_statistics);
            if (tr_has_error(t)) return lost(stream);
            if (tr_eot_received(t)) return end_after_server(stream);
            return es_create(DUN_ERROR_CONNECTION_LOST, "Network connection lost.");
        }
        dun_statistics_operation_set(&stream->operation_statistics, counters[0], counters[1], counters[2]);
    }
    // Reached without valid counters when the stream was closed and never obtained any. The
    // caller's record is then left unwritten.
    if (trm_atomic_get32(&stream->operation_statistics.valid) == 0) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported.");
    }
    dun_statistics_operation_copy(record, &stream->operation_statistics);
    return nullptr;
}

// Completes the stream: waits for the server's whole reply, takes the error, the tag and the
// statistics from it, and then ends the client's half. The stream is closed afterwards whether or
// not an error is returned.
errstack_t *dun_trans_stream_finish(dun_trans_stream_t *stream, void *tag) {
    open_checked(stream);
    transaction_t *t = stream->transaction;
    // The server's end is awaited first. With its whole reply there, the tests with tr_available
    // below are final and need not block.
    if (!send_code(t, DUN_STREAM_FINISH) || dun_trans_failed(tr_wait_eot_e(t))) return lost(stream);
    errstack_t *error = dun_trans_receive_error(t, 0, 1);
    // A failed layer outranks the reply, which may have been read only in part.
    if (tr_has_error(t)) {
        if (error != nullptr) es_destroy(error);
        return lost(stream);
    }
    if (error == nullptr && stream->mode == DUN_TRANS_STREAM_CREATE_BLOB) {
        if (tag != nullptr) {
            // The width must match exactly; a shorter or longer tag is refused and the caller's
            // buffer left as it was. A null `tag` means the caller does not want it, and the bytes
            // are left for the reset.
            if (tr_available(t, 4) != stream->tag_width) {
                error = es_create(DUN_ERROR_CONNECTION_LOST, "Internal reference #A3EB5747.");
                es_push(error, "Error retrieving BLOB tag.");
            } else {
                tr_read(t, 4, tag, stream->tag_width);
            }
        }
        if (error == nullptr && stream->operation_statistics_available) {
            // Three counters of 8 bytes each make 24.
            if (tr_available(t, 7) < 24) {
                error = es_create(DUN_ERROR_NETWORK_ARGUMENT,
                                  "Not all of the operation statistics have been supplied by the server.");
            } else {
                error = dun_trans_read_operation_statistics(t, 7, &stream->operation_statistics);
            }
        }
    }
    // Our end is sent even when the reply was an error, because the connection must be reset
    // before it can carry another transaction.
    if (dun_trans_failed(tr_send_eot_e(t)) || !dun_trans_reset(t)) {
        if (error != nullptr) es_destroy(error);
        return lost(stream);
    }
    stream->closed = true;
    return error;
}

errstack_t *dun_trans_stream_close(dun_trans_stream_t *stream) {
    open_checked(stream);
    transaction_t *t = stream->transaction;
    // Close ends the stream without taking a tag or statistics. Here the reply is read first, then
    // our end goes out, and only then is the server's end awaited, the reverse of the order in
    // finish.
    if (!send_code(t, DUN_STREAM_CLOSE)) return lost(stream);
    errstack_t *error = dun_trans_receive_error(t, 0, 1);
    if (tr_has_error(t) || dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t)) ||
        !dun_trans_reset(t)) {
        if (error != nullptr) es_destroy(error);
        return lost(stream);
    }
    stream->closed = true;
    return error;
}

bool dun_trans_stream_is_closed(const dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    return stream->closed;
}

void dun_trans_stream_destroy(dun_trans_stream_t *stream, log_t *log) {
    dun_trans_stream_check(stream);
    // Finish, close or a failure must have closed the stream before. Freeing an open one would
    // leave its transaction unfinished on the client's connection, which outlives the stream.
    TRM_ASSERT(stream->closed, "Transaction stream is still open.");
    release(stream, log);
}

// ---------------------------------------------------------------------------------------
// Asynchronous reads

namespace {

errstack_t *async_checked(dun_trans_stream_t *stream) {
    open_checked(stream);
    // Wrong access is a mistake of the caller and asserts, while a server without the feature is
    // an ordinary error that the caller can answer with plain reads.
    TRM_ASSERT(stream->access != DUN_TRANS_STREAM_WRITE_ONLY, "Write only access.");
    // The requests travel on channel 20, which a connection of fewer channels lacks.
    if (!stream->asynchronous_retrieve || tr_get_channel_count(stream->transaction) <= 20) {
        return es_create(DUN_ERROR_NOT_SUPPORTED,
                         "The asynchronous retrieve operation is not supported by the server.");
    }
    return nullptr;
}

// A read or write of the layer failed: a lost connection or the server's end closes the
// stream; anything else (a value that did not arrive) is returned as it is.
errstack_t *async_failed(dun_trans_stream_t *stream, errstack_t *error) {
    transaction_t *t = stream->transaction;
    // The layer is tested before the server's end, because taking the server's reply needs a
    // working connection. The error passed in is owned here: it is either freed in favour of a
    // better one or handed back.
    if (tr_has_error(t)) {
        es_destroy(error);
        return lost(stream);
    }
    if (tr_eot_received(t)) {
        es_destroy(error);
        return end_after_server(stream);
    }
    return error;
}

// Passes over the delivered bytes of a private-buffer result the client refused, so that
// channel 3 stays in step.
void async_discard(dun_trans_stream_t *stream, const dun_trans_request_record_t &record) {
    // Only private-buffer results bring their bytes over channel 3, so for other kinds there is
    // nothing to skip.
    if (record.buffer_kind != DUN_STREAM_BUFFER_PRIVATE || record.delivered == 0) return;
    bool complete = false;
    uint64_t skipped = 0;
    // The null destination drops the bytes. A failure is not reported from here, since the caller
    // goes on to after_command, which notices it.
    if (errstack_t *error = tr_read_exact(stream->transaction, 3, nullptr, record.delivered, &complete, &skipped)) {
        es_destroy(error);
    }
}

}  // namespace

errstack_t *dun_trans_stream_issue_requests(dun_trans_stream_t *stream, dun_retrieve_stream_request_t *const *requests,
                                            uint64_t count) {
    if (errstack_t *error = async_checked(stream)) return error;
    TRM_ASSERT(count > 0, "No requests.");
    // The count travels as 32 bits, so this bound keeps the cast below exact. It also lets the
    // 32-bit loop over the results reach each request.
    TRM_ASSERT(count <= 0xFFFFFFFF, "Too many requests.");
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_ISSUE_REQUESTS) ||
        dun_trans_failed(tr_write_u32(t, 20, static_cast<uint32_t>(count)))) {
        return lost(stream);
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string key;
        // As the client issues it: no token, nothing delivered.
        dun_trans_request_record_t record = dun_trans_request_describe(requests[i], key);
        record.token = 0;
        record.delivered = 0;
        // No request is in the table yet, so a connection lost at this point leaves all of them
        // with the caller.
        if (dun_trans_failed(dun_trans_request_write(t, 20, &record, key, nullptr))) return lost(stream);
    }
    if (dun_trans_failed(tr_flush_e(t, 20))) return lost(stream);

    std::vector<dun_retrieve_stream_request_t *> given;
    uint32_t results = 0;
    errstack_t *error = tr_read_u32(t, 8, &results);
    // The server answers with one result for each request or with none at all. For 5 requests, 5
    // and 0 are accepted and 3 is an error.
    if (error == nullptr && results != 0 && results != count) {
        error = es_create(DUN_ERROR_BAD_VALUE,
                          "The number of asynchronous results does not match the number of requests. Number issued "
                          "%lu, received %u.",
                          count, results);
    }
    // Results carry no key: the token at place i belongs to requests[i], so the order of the array
    // is what connects the two.
    for (uint32_t i = 0; error == nullptr && i < results; ++i) {
        uint64_t token = 0;
        error = tr_read_u64(t, 8, &token);
        if (error != nullptr) break;
        // 0 stands for a request without a token, as in the records sent above, and so can never
        // be a valid one.
        if (token == 0) {
            error = es_create(DUN_ERROR_INTERNAL, "Internal reference #DE44EFE1.");
            es_push(error, "Request token 0x%lx is invalid.", token);
        } else if (!stream->tokens->requests.emplace(token, requests[i]).second) {
            error = es_create(DUN_ERROR_INTERNAL, "Internal reference #1A02E4F0.");
            es_push(error, "Request token 0x%lx is already in use.", token);
        } else {
            dun_retrieve_stream_request_set_token(requests[i], token);
            given.push_back(requests[i]);
        }
    }
    if (error == nullptr) {
        errstack_t *server = nullptr;
        // Two errors are kept apart: the returned one says the reply could not be read, and
        // `server` is the one the reply contained. Having no results and no error contradicts
        // itself and is made an error too.
        error = dun_trans_read_error(t, 8, &server);
        if (error == nullptr) error = server;
        if (error == nullptr && results == 0) error = es_create(DUN_ERROR_INTERNAL, "Error expected, none received.");
    }
    if (error == nullptr) return nullptr;
    // Issuing is all or nothing. The requests entered so far leave the table and lose their
    // tokens, so that they belong to the caller again; otherwise release would destroy them as
    // well.
    for (dun_retrieve_stream_request_t *request : given) {
        // The token is the key of the entry, so it has to be read before it is set back to 0.
        const size_t removed = stream->tokens->requests.erase(dun_retrieve_stream_request_get_token(request));
        TRM_ASSERT(removed == 1, "Token not found in hash table.");
        dun_retrieve_stream_request_set_token(request, 0);
    }
    if (tr_has_error(t) || tr_eot_received(t)) return async_failed(stream, error);
    const int32_t code = es_get_code(error);
    // The mismatches found above carry these two codes. An error with another code leaves the
    // stream open for further commands.
    if (code == DUN_ERROR_INTERNAL || code == DUN_ERROR_BAD_VALUE) {
        // Out of step with the server: the stream ends, keeping the first error.
        if (errstack_t *closing = dun_trans_stream_close(stream)) es_destroy(closing);
    }
    return error;
}

errstack_t *dun_trans_stream_wait_request(dun_trans_stream_t *stream, int64_t timeout_ms, log_t *,
                                          dun_retrieve_stream_request_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "Request must be NULL.");
    if (errstack_t *error = async_checked(stream)) return error;
    TRM_ASSERT(timeout_ms >= -1 && timeout_ms <= 0xFFFFFFFE, "Invalid timeout value.");
    transaction_t *t = stream->transaction;
    // -1 is sent as 0xFFFFFFFF, which is why the largest accepted number is one less, 0xFFFFFFFE.
    // A timeout of 5000 travels as 5000.
    if (!send_code(t, DUN_STREAM_WAIT_REQUEST) ||
        dun_trans_failed(tr_write_u32(t, 20, timeout_ms == -1 ? 0xFFFFFFFFu : static_cast<uint32_t>(timeout_ms))) ||
        dun_trans_failed(tr_flush_e(t, 20))) {
        return lost(stream);
    }
    errstack_t *server = nullptr;
    if (errstack_t *error = dun_trans_read_error(t, 8, &server)) return async_failed(stream, error);
    // This error concerns the wait itself, and the table is unchanged. An error of a single
    // request comes inside its record and is attached to that request below.
    if (server != nullptr) return server;

    dun_trans_request_record_t record{};
    std::string key;
    errstack_t *request_error = nullptr;
    if (errstack_t *error = dun_trans_request_read(t, 8, &record, key, &request_error)) {
        if (tr_has_error(t) || tr_eot_received(t)) return async_failed(stream, error);
        // The reply cannot be followed any further.
        if (errstack_t *closing = dun_trans_stream_close(stream)) es_destroy(closing);
        return error;
    }
    // Checks before the request leaves the table: a refused result leaves it outstanding.
    errstack_t *error = nullptr;
    auto found = stream->tokens->requests.find(record.token);
    dun_retrieve_stream_request_t *request = nullptr;
    if (found == stream->tokens->requests.end()) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Request token 0x%lx is invalid.", record.token);
    } else {
        request = found->second;
        dun_stream_buffer_t *buffer = dun_retrieve_stream_request_get_buffer(request);
        // The record must fit the request as it was issued: same token, a buffer present and of
        // the same kind. For a private buffer the size is checked too, before any byte is copied:
        // with 100 bytes of room, 101 delivered are refused.
        if (dun_retrieve_stream_request_get_token(request) != record.token || buffer == nullptr ||
            dun_stream_buffer_get_type(buffer) != record.buffer_kind) {
            error = es_create(DUN_ERROR_INTERNAL, "Internal reference #1212ABD1.");
        } else if (record.buffer_kind == DUN_STREAM_BUFFER_PRIVATE &&
                   record.delivered > dun_stream_buffer_get_remaining(buffer)) {
            error = es_create(DUN_ERROR_CONNECTION_LOST, "Server sent too much data.");
        }
    }
    if (error != nullptr) {
        // No request is handed out on this path, so the error meant for it has no owner and is
        // freed.
        if (request_error != nullptr) es_destroy(request_error);
        async_discard(stream, record);
        return after_command(stream, error);
    }
    // From here on the request belongs to the caller, and `*out` is set even when the copy below
    // fails. The caller has to take the request over together with the error.
    stream->tokens->requests.erase(found);
    dun_retrieve_stream_request_set_error(request, request_error);
    dun_retrieve_stream_request_set_retrieved(request, record.delivered);
    if (record.buffer_kind == DUN_STREAM_BUFFER_PRIVATE && record.delivered > 0) {
        uint8_t *address = nullptr;
        // The bytes are read from channel 3 straight into the mapped buffer. The size check above
        // is what keeps this read within it.
        error = dun_stream_buffer_map(dun_retrieve_stream_request_get_buffer(request), &address);
        bool complete = false;
        uint64_t got = 0;
        if (error == nullptr && dun_trans_failed(tr_read_exact(t, 3, address, record.delivered, &complete, &got))) {
            // lost closes the stream, so the after_command at the end returns this error
            // unchanged.
            error = lost(stream);
        } else if (error == nullptr && !complete) {
            error = es_create(DUN_ERROR_INTERNAL, "Internal reference #B2F51D03.");
        }
    }
    *out = request;
    return after_command(stream, error);
}

errstack_t *dun_trans_stream_cancel_request(dun_trans_stream_t *stream, uint64_t token) {
    if (errstack_t *error = async_checked(stream)) return error;
    // Unknown tokens are refused locally, including those of requests that a wait has already
    // returned.
    if (stream->tokens->requests.count(token) == 0) {
        return es_create(DUN_ERROR_BAD_VALUE, "Request token 0x%lx is invalid.", token);
    }
    transaction_t *t = stream->transaction;
    if (!send_code(t, DUN_STREAM_CANCEL_REQUEST) || !send_u64(t, 20, token) || dun_trans_failed(tr_flush_e(t, 20))) {
        return lost(stream);
    }
    errstack_t *server = nullptr;
    if (errstack_t *error = dun_trans_read_error(t, 8, &server)) return async_failed(stream, error);
    // Nothing is taken out of the table here. A cancelled request stays outstanding until a wait
    // returns it, so the caller must go on waiting for it and not free it.
    return server;
}

uint64_t dun_trans_stream_outstanding(const dun_trans_stream_t *stream) {
    dun_trans_stream_check(stream);
    // Counts the requests issued and not yet returned by a wait, cancelled ones included. It works
    // on a closed stream too, where those left are destroyed with it.
    return stream->tokens->requests.size();
}
