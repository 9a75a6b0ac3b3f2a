// StreamBLOB, the server's side: the request, the command loop over the local streams of the
// connection's session, and the clean-up.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "dunmere/lib/dun_trans_stream_read_ahead.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_shared_memory.h"
#include "lib_trelmoor_c/transact_send.h"

namespace {

// Serves one StreamBLOB transaction: the request opens a local retrieve stream or store stream,
// then one-byte commands from channel 6 work on it until one of them ends the transaction. Handler
// carries the state from command to command, and each step returns a Step that tells the loop
// whether to go on. Plain writes gather in a buffer of kBufferSize bytes and reads come through a
// read-ahead, so command() stores gathered bytes before anything but another write, and the
// read-ahead is settled before the stream is used otherwise. The clean-up runs however the loop
// ended, and cancels a store that was not finished.
constexpr uint64_t kBufferSize = 1048576;
// The parcels of blocklets sent as they are stored are written this many bytes at a time.
constexpr uint64_t kWireGatherBytes = 262144;

// What the loop does next: go_on takes another command, done means both ends have closed the
// transaction in order, and abort makes the entry point return 2.
enum class Step { go_on, done, abort };

// The state of one transaction. The request leaves either `retrieve` or `store` set, matching
// `access`, and the commands rely on that: a check of `access` also proves which of the two
// pointers may be used.
struct Handler {
    transaction_t *transaction;
    log_t *log;
    dun_session_handle_t *session;
    // The session's tag length in bytes. It sizes each tag buffer here and the number of bytes
    // waited for when a tag comes from the client.
    uint64_t tag_length;
    int32_t mode = DUN_TRANS_STREAM_OPEN_BLOB;
    int32_t access = DUN_TRANS_STREAM_WRITE_ONLY;
    bool non_blocking_stitch = false;
    dun_retrieve_stream_handle_t *retrieve = nullptr;
    dun_store_stream_handle_t *store = nullptr;
    dun_store_filter_options_t filter{};
    dun_store_stream_options_t options{};
    int32_t buffering = 1;
    // Set by reply() and finish_command() once the transaction has been ended, well or not. No
    // command may be taken after that.
    bool finished = false;
    bool store_finished = false;   // the BLOB is kept: nothing to abandon at the clean-up
    int32_t link_compression = 0;
    // Bytes waiting in `buffer`, from 0 to kBufferSize. They can outlast a Write command, so the
    // store stream may lag behind what the client has sent.
    uint64_t fill = 0;
    uint8_t *buffer = nullptr;        // the write collection
    std::unique_ptr<dun::StreamReadAhead> read_ahead = nullptr;   // reads ahead of the client's Reads
    dun_server_access_t *server_access = nullptr;   // the server's segments
    // Held together with segment_name: attach() sets the two and detach() clears them, so a
    // repeated command on the same segment attaches nothing again.
    trm_shared_memory_t *segment = nullptr;    // attached for the shared-memory commands
    std::string segment_name = std::string();
    // The client's buffer length and offset of each outstanding private-buffer request: this
    // side holds only the requested bytes, and echoes the client's figures in the result.
    std::unordered_map<const dun_retrieve_stream_request_t *, std::pair<uint64_t, uint64_t>> client_buffers{};

    // Stops the read-ahead and frees the write buffer. The streams and the segment are not
    // released here: clean_up() does that and has to be called before the Handler goes.
    ~Handler() {
        read_ahead.reset();
        if (buffer != nullptr) trm_mem_free(buffer);
    }

    // Makes the write buffer on the first call and returns the same one afterwards. The request
    // calls it for CreateBLOB alone, so a retrieving connection does not pay for the memory, and
    // write_command() can use `buffer` directly.
    uint8_t *chunk_buffer() {
        if (buffer == nullptr) buffer = static_cast<uint8_t *>(trm_mem_alloc(kBufferSize));
        return buffer;
    }

    // The reply error, then both ends of the transaction. 2 when the connection failed.
    Step reply(errstack_t *error) {
        // Takes ownership of `error` and destroys it, so a caller must not touch it afterwards.
        // NULL is a valid argument and reports success, which is how Close is answered.
        transaction_t *t = transaction;
        if (error != nullptr) dun_trans_log_error(log, error);
        // The order is the protocol's: the error, this side's end of transaction, the wait for the
        // client's, and then the reset that readies the transaction for use again. The first step
        // that fails skips the rest.
        const bool sent = dun_trans_send_error_e(t, error, 0, 1) && !dun_trans_failed(tr_send_eot_e(t)) &&
                          !dun_trans_failed(tr_wait_eot_e(t)) && dun_trans_reset(t);
        if (error != nullptr) es_destroy(error);
        // Set before the outcome is looked at, so the loop ends even where the reply could not be
        // sent.
        finished = true;
        if (!sent) {
            errstack_t *lost = dun_trans_exception_error(t);
            dun_trans_log_error(log, lost);
            es_destroy(lost);
            return Step::abort;
        }
        return Step::done;
    }

    // The client stopped sending what it announced.
    Step aborted_by_client() {
        // A transaction in error can carry nothing more, so no end of transaction is tried on it.
        // Otherwise the client merely ended early, and this side closes its half.
        if (tr_has_error(transaction)) return Step::abort;
        DUN_LOG(log, 8, "The transaction was aborted by the client.");
        dun_trans_failed(tr_send_eot_e(transaction));
        return Step::abort;
    }

    // Reads a big-endian number of 8 bytes: 00 00 00 00 00 00 01 00 gives 256. On false nothing
    // was taken from the channel and `value` is unchanged, so callers initialise it and give up.
    bool wait_u64(uint32_t channel, uint64_t *value) {
        if (!dun_trans_wait_available(transaction, channel, 8)) return false;
        uint8_t bytes[8];
        tr_read(transaction, channel, bytes, sizeof bytes);
        *value = dun_get_be64(bytes);
        return true;
    }

    // The same for 4 bytes, used for the request count and the timeout on channel 20.
    bool wait_u32(uint32_t channel, uint32_t *value) {
        if (!dun_trans_wait_available(transaction, channel, 4)) return false;
        uint8_t bytes[4];
        tr_read(transaction, channel, bytes, sizeof bytes);
        *value = dun_get_be32(bytes);
        return true;
    }

    // Reads one textual parameter with a limit of 255. Callers treat false as the end of the
    // connection and send no reply.
    bool text(uint32_t channel, std::string &out) { return dun_trans_read_text(transaction, channel, 255, out); }

    Step request();
    Step command();
    errstack_t *settle_read_ahead(bool reposition);
    Step read_command();
    Step write_command();
    errstack_t *store_pending();
    Step finish_command();
    Step store_from_tag_command();
    bool same_machine() const;
    bool shared_parameters(uint64_t *offset, uint32_t *type, std::string &name);
    errstack_t *attach(const std::string &name, uint32_t type);
    void detach();
    Step shared_overflow(uint64_t offset, uint64_t n);
    Step shared_prologue(bool reading, uint64_t *n, uint64_t *offset, uint32_t *type, std::string &name);
    Step refuse_shared();
    Step read_shared_command();
    Step write_shared_command();
    Step release_segment_command();
    errstack_t *make_request(const dun_trans_request_record_t &record, const std::string &key,
                             std::vector<dun_retrieve_stream_request_t *> &made);
    void release_requests(std::vector<dun_retrieve_stream_request_t *> &made);
    Step not_reading() {
        return reply(es_create(DUN_ERROR_NOT_SUPPORTED, "Asynchronous requests need a stream opened for reading."));
    }
    // The error record of an asynchronous command on channel 8 (none: NULL), flushed.
    Step answer(errstack_t *error) {
        // Unlike reply(), this leaves the transaction open: a failed asynchronous command gives
        // go_on, and the client may send more commands. Only a failure to send ends the handler.
        // `error` is destroyed here.
        const bool sent = !dun_trans_failed(dun_trans_write_error(transaction, 8, error)) &&
                          !dun_trans_failed(tr_flush_e(transaction, 8));
        if (error != nullptr) es_destroy(error);
        return sent ? Step::go_on : Step::abort;
    }
    Step issue_requests_command();
    Step wait_request_command();
    Step cancel_request_command();
    void clean_up();
};

// Reads the parameters in a fixed order and opens the stream. An error from opening a stream is
// replied and gives done, while an unknown mode or access is replied and still gives abort, so the
// caller sees 2.
Step Handler::request() {
    transaction_t *t = transaction;
    // Lengths and counts go out on channel 2, tags on 4 and statistics on 7, and the writes to
    // them are not followed by a flush. With buffering on, they could stay here while the client
    // waits for them.
    for (uint32_t channel : {2u, 4u, 7u}) tr_set_buffering(t, channel, TR_BUFFER_NONE, 0);
    std::string value;
    if (!text(1, value)) return Step::abort;
    if (value == "OpenBLOB") {
        mode = DUN_TRANS_STREAM_OPEN_BLOB;
    } else if (value == "CreateBLOB") {
        mode = DUN_TRANS_STREAM_CREATE_BLOB;
    } else {
        reply(es_create(DUN_ERROR_NOT_SUPPORTED, "The server received an unknown mode. Try upgrading the server."));
        return Step::abort;
    }
    if (!text(2, value)) return Step::abort;
    if (value == "ReadOnly") {
        access = DUN_TRANS_STREAM_READ_ONLY;
    } else if (value == "ReadWrite" || value == "WriteOnly") {
        // ReadWrite is taken as write-only, so a Read on such a stream is refused later.
        access = DUN_TRANS_STREAM_WRITE_ONLY;
    } else {
        reply(es_create(DUN_ERROR_NOT_SUPPORTED,
                        "The server received an unknown access type. Try upgrading the server."));
        return Step::abort;
    }
    // OpenBLOB goes with ReadOnly and CreateBLOB with writing; the other two pairs are refused.
    // For CreateBLOB with ReadOnly the left side is false and the right side true, so they differ.
    // Later checks look at `access` alone and depend on this pairing.
    if ((mode == DUN_TRANS_STREAM_OPEN_BLOB) != (access == DUN_TRANS_STREAM_READ_ONLY)) {
        reply(es_create(DUN_ERROR_NOT_SUPPORTED,
                        "The server received an unsupported mode/access combination.\nTry upgrading the server."));
        return Step::abort;
    }
    if (!text(13, value)) return Step::abort;
    // Any other text leaves the default of 1, so an unknown value means buffering rather than an
    // error.
    if (value == "Yes") buffering = 1; else if (value == "No") buffering = 0;
    if (tr_get_channel_count(t) > 20) {
        if (!text(21, value)) return Step::abort;
        non_blocking_stitch = value == "Yes";
    }

    if (mode == DUN_TRANS_STREAM_CREATE_BLOB) {
        if (!text(3, value)) return Step::abort;
        // Exactly two texts are accepted here. The Yes/No settings below are looser: there
        // anything but Yes counts as No.
        if (value == "CheckData") {
            options.store.check_data = true;
        } else if (value != "DontCheckData") {
            reply(es_create(DUN_ERROR_CONNECTION_LOST, "The server received an unknown check data setting."));
            return Step::abort;
        }
        if (!dun_trans_wait_available(t, 4, 2)) {
            if (tr_has_error(t)) return Step::abort;
            reply(es_create(DUN_ERROR_CONNECTION_LOST, "The transaction was aborted by the client."));
            return Step::abort;
        }
        uint8_t shift[2];
        tr_read(t, 4, shift, sizeof shift);
        // The shift comes high byte first: the bytes 1 and 2 give 1 * 256 + 2 = 258.
        filter.shift = static_cast<uint16_t>(shift[0] << 8 | shift[1]);
        if (!text(10, value)) return Step::abort;
        options.store.skip_compression = value == "Yes";
        if (!text(11, value)) return Step::abort;
        options.store.skip_deduplication = value == "Yes";
        // Channel 16 is read only where the transaction has enough channels. With fewer,
        // skip_compaction keeps the value that dun_store_stream_options_init gave it.
        if (tr_get_channel_count(t) >= 17) {
            if (!text(16, value)) return Step::abort;
            options.store.skip_compaction = value == "Yes";
        }
        if (!text(9, value)) return Step::abort;
        // The type travels as four characters, of which the last is kept. An empty text leaves the
        // filter type at its initial value, and any other length is refused.
        if (value.size() == 4) {
            filter.filter_type = static_cast<uint8_t>(value[3]);
        } else if (!value.empty()) {
            return reply(es_create(DUN_ERROR_CONNECTION_LOST, "The server received an incorrect filter data type."));
        }
        filter.non_blocking_stitch = non_blocking_stitch;
        errstack_t *error = dun_store_stream_handle_create(session, log, &filter, &options, 0, 0, false, nullptr, &store);
        if (error != nullptr) return reply(error);
        // Made now because write_command() writes into `buffer` without checking it.
        chunk_buffer();
        return Step::go_on;
    }

    // OpenBLOB: exactly the tag's bytes; a longer channel would be read past the tag.
    if (!dun_trans_wait_available(t, 5, tag_length)) return aborted_by_client();
    // Waits until the client has closed the channel, so that the count below is the whole of what
    // was sent. Without this wait, a tag with extra bytes still on their way would look right.
    if (dun_trans_failed(tr_wait_channel_e(t, 5))) return Step::abort;
    // With a tag length of 100, a channel holding 101 bytes is refused here. The wait above has
    // already ruled out fewer.
    if (tr_available(t, 5) != tag_length) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Error retrieving BLOB tag."));
    }
    std::string tag(tag_length, '\0');
    tr_read(t, 5, tag.data(), tag_length);
    errstack_t *error =
        dun_handle_retrieve_stream_create(session, log, tag.data(), tag_length, buffering, 0, nullptr, &retrieve);
    if (error != nullptr) return reply(error);
    // The BLOB's length is the sign of success for an open: the client gets it on channel 2 before
    // it sends a command.
    if (dun_trans_failed(tr_write_u64(t, 2, dun_handle_retrieve_stream_get_length(retrieve)))) return Step::abort;
    return Step::go_on;
}

// Hands the gathered bytes to the store stream. The caller owns the error returned, and NULL also
// covers the case of nothing gathered.
errstack_t *Handler::store_pending() {
    if (fill == 0) return nullptr;
    errstack_t *error = dun_store_stream_handle_write(store, log, buffer, fill, false);
    // Emptied even when the write failed, so the same bytes are not offered a second time. The
    // callers end the transaction on that error.
    fill = 0;
    return error;
}

// Ends the read-ahead before the stream is used otherwise: with `reposition`, the stream is put
// back at the client's position, the first byte not sent. A failed read-ahead is the result
// (the stream is of no further use then).
errstack_t *Handler::settle_read_ahead(bool reposition) {
    if (read_ahead == nullptr) return nullptr;
    errstack_t *failed = nullptr;
    // The stream itself stands further on than the client. If 3000 bytes were read ahead and 1500
    // of them sent, stop() gives the offset of byte 1500, and the seek below goes back there.
    const uint64_t position = read_ahead->stop(&failed);
    // Drops the chunks not yet sent. The seek below makes up for them, or the caller's own seek
    // when `reposition` is false.
    read_ahead.reset();
    if (failed != nullptr) return failed;
    return reposition ? dun_handle_retrieve_stream_seek(retrieve, log, position) : nullptr;
}

// Sends up to n bytes on channel 3, then the number sent on channel 2. A count below n tells the
// client that the stream ended or failed, and in the second case the error follows.
Step Handler::read_command() {
    if (access == DUN_TRANS_STREAM_WRITE_ONLY) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Attempt to read with write-only access."));
    }
    uint64_t n = 0;
    if (!wait_u64(7, &n)) return aborted_by_client();
    transaction_t *t = transaction;
    // Channel 3's parcels are compressed on workers while this thread sends them.
    if (link_compression != 0 && tr_get_send_workers(t) == 0) {
        if (dun_trans_failed(tr_set_send_workers(t, transact_send_default_workers()))) return Step::abort;
    }
    // Where the link carries blocklets as they rest, the stream is read for the wire.
    const bool wire = tr_wire_carries_blocks(t, 3);
    if (wire && dun_trans_failed(tr_set_send_gather(t, kWireGatherBytes))) return Step::abort;
    // The chunks the read-ahead has read, in order, until n bytes were sent, the stream has
    // nothing more, or a read failed. What is left of a chunk waits for the next Read.
    if (n > 0 && read_ahead == nullptr && !dun_handle_retrieve_stream_at_end(retrieve)) {
        read_ahead =
            std::make_unique<dun::StreamReadAhead>(retrieve, log, dun_handle_retrieve_stream_tell(retrieve), wire);
    }
    uint64_t sent = 0;
    errstack_t *error = nullptr;
    // With chunks of 1000 bytes and n = 1500, the first pass sends 1000 and pops the chunk, and
    // the second sends 500 and leaves the chunk at the front with used = 500. The next Read goes
    // on from there.
    while (sent < n && read_ahead != nullptr) {
        dun::StreamReadAhead::Chunk *chunk = read_ahead->front();
        if (chunk == nullptr) break;
        if (chunk->error != nullptr) {
            // Moves the error out of the chunk, so that it has one owner. The loop ends without
            // replying yet, because the client is first told how many bytes arrived before the
            // failure.
            std::swap(error, chunk->error);
            break;
        }
        const uint64_t piece = std::min(chunk->got - chunk->used, n - sent);
        // The range is given as a start and an end within the chunk, not as a length. next_piece
        // is passed by address so that a later call for the same chunk resumes at the right
        // blocklet.
        if (errstack_t *unsent = tr_write_wire(t, 3, chunk->data, chunk->used, chunk->used + piece,
                                               chunk->pieces.data(), chunk->pieces.size(), &chunk->next_piece)) {
            if (error != nullptr) es_destroy(error);
            // A broken transaction cannot carry a reply. If the transaction is sound, the failure
            // lies in the data and the client can still be told.
            if (tr_has_error(t)) {
                es_destroy(unsent);
                return Step::abort;
            }
            return reply(unsent);   // a stored block that would not expand or join
        }
        chunk->used += piece;
        sent += piece;
        // Only a chunk sent whole is given back to the ring. Popping earlier would let the thread
        // read over bytes that were not sent.
        if (chunk->used == chunk->got) read_ahead->pop();
    }
    // The data is flushed before its count is written, and the gathering set for this Read is
    // switched off again, so that other traffic on the transaction is not held to it.
    if (dun_trans_failed(tr_flush_e(t, 3)) || dun_trans_failed(tr_write_u64(t, 2, sent)) ||
        (wire && dun_trans_failed(tr_set_send_gather(t, 0)))) {
        if (error != nullptr) es_destroy(error);
        return Step::abort;
    }
    if (error != nullptr) return reply(error);
    return Step::go_on;
}

// Takes n bytes from channel 8 into the write buffer and passes them to the store stream in pieces
// of at most kBufferSize. No answer is sent on success, so a store error reaches the client as the
// reply that ends the transaction.
Step Handler::write_command() {
    if (access == DUN_TRANS_STREAM_READ_ONLY) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Attempt to write with read-only access."));
    }
    uint64_t n = 0;
    if (!wait_u64(7, &n)) return aborted_by_client();
    // A Write of no bytes acts as a flush of what was gathered.
    if (n == 0) {
        if (errstack_t *error = store_pending()) return reply(error);
        return Step::go_on;
    }
    uint64_t taken = 0;
    while (!tr_eot_received(transaction) && taken < n) {
        const uint64_t room = kBufferSize - fill;
        // Never more than the room left. With 1000000 bytes gathered and n = 100000, the first
        // pass takes 48576 and fills the buffer, which is stored, and the second takes the other
        // 51424.
        const uint64_t want = n - taken < room ? n - taken : room;
        bool complete = false;
        uint64_t got = 0;
        if (dun_trans_failed(tr_read_exact(transaction, 8, buffer + fill, want, &complete, &got))) return Step::abort;
        // The client ended its sending within the announced bytes. What was gathered is not
        // stored, and the clean-up cancels the BLOB.
        if (!complete) return aborted_by_client();
        TRM_ASSERT(got == want, "Expecting more data.");
        fill += got;
        taken += got;
        TRM_ASSERT(fill <= kBufferSize, "Buffer overrun.");
        // Stores when the buffer is full, and also when nothing more has arrived, so that bytes do
        // not sit here while the client is idle. If more is already waiting, small writes are
        // joined into one store call, across commands too.
        if (fill == kBufferSize || tr_available(transaction, 8) == 0) {
            if (errstack_t *error = store_pending()) return reply(error);
        }
    }
    // The loop also ends when the client's end of transaction is seen, which may come before all n
    // bytes.
    if (taken < n) return aborted_by_client();
    return Step::go_on;
}

// Ends the transaction itself instead of through reply(), because the tag goes before the error
// and the statistics after it. For an opened BLOB only the error record and the two ends are
// exchanged.
Step Handler::finish_command() {
    errstack_t *error = nullptr;
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    transaction_t *t = transaction;
    bool sent = true;
    if (mode == DUN_TRANS_STREAM_CREATE_BLOB) {
        std::string tag(tag_length, '\0');
        error = dun_store_stream_handle_finish(store, log, tag.data());
        // Tells clean_up() not to cancel. It depends on the finish alone: should the statistics
        // fail below, the client gets an error, but the BLOB stays kept.
        store_finished = error == nullptr;
        if (error == nullptr) sent = !dun_trans_failed(tr_write_e(t, 4, tag.data(), tag_length));
        if (error == nullptr) error = dun_store_stream_handle_get_operation_statistics(store, &statistics);
    }
    // Sent with a NULL error too: the client needs the outcome before it can expect statistics on
    // channel 7.
    sent = sent && dun_trans_send_error_e(t, error, 0, 1);
    if (sent && error == nullptr && mode == DUN_TRANS_STREAM_CREATE_BLOB) {
        sent = !dun_trans_failed(dun_trans_write_operation_statistics(t, 7, &statistics));
    }
    sent = sent && !dun_trans_failed(tr_send_eot_e(t)) && !dun_trans_failed(tr_wait_eot_e(t)) && dun_trans_reset(t);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    finished = true;
    return sent ? Step::done : Step::abort;
}

// Stores a range of an existing BLOB into the one being written, without its bytes passing through
// the client. The parameters come as the tag on channel 15, the offset on 18, the length on 17 and
// a Yes or No on 14.
Step Handler::store_from_tag_command() {
    if (access == DUN_TRANS_STREAM_READ_ONLY) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Attempt to write with read-only access."));
    }
    transaction_t *t = transaction;
    std::string tag(tag_length, '\0');
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!dun_trans_wait_available(t, 15, tag_length)) return aborted_by_client();
    tr_read(t, 15, tag.data(), tag_length);
    if (!wait_u64(18, &offset) || !wait_u64(17, &length)) return aborted_by_client();
    char immunity[4] = {};
    if (!dun_trans_wait_available(t, 14, 1)) return aborted_by_client();
    tr_read(t, 14, immunity, 1);
    // The first letter tells how many are still to come: Y needs 2 more for Yes, N needs 1 more
    // for No. Anything else gives 0 and is refused, since the length of the text would be unknown.
    const uint64_t more = immunity[0] == 'Y' ? 2 : immunity[0] == 'N' ? 1 : 0;
    if (more == 0) {
        errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "Received an invalid store corrupt request.");
        dun_trans_log_error(log, error);
        es_destroy(error);
        return Step::abort;
    }
    if (!dun_trans_wait_available(t, 14, more)) return aborted_by_client();
    // Fills in after the first letter. The array starts as four zero bytes and at most three are
    // written, so the strcmp below finds its terminator.
    tr_read(t, 14, immunity + 1, more);
    uint64_t stored = 0;
    bool corrupt = false;
    errstack_t *error = dun_store_stream_handle_write_from_blob(store, log, tag.data(), tag_length,
                                                                strcmp(immunity, "Yes") == 0, offset, length, &stored,
                                                                &corrupt);
    if (error != nullptr) return reply(error);
    // With non-blocking stitch the client gets no answer for a range, so it must not wait for one.
    // A length of 0 is answered in either case.
    if (length == 0 || !non_blocking_stitch) {
        const char *answer = corrupt ? "Yes" : "No";
        if (dun_trans_failed(tr_write_u64(t, 5, stored)) || dun_trans_failed(tr_flush_e(t, 5)) ||
            dun_trans_failed(tr_write_e(t, 6, answer, strlen(answer))) || dun_trans_failed(tr_flush_e(t, 6))) {
            return Step::abort;
        }
    }
    return Step::go_on;
}

// Shared memory is for a client on this machine only: its address is the server's own.
bool Handler::same_machine() const {
    clientsv_t *connection = tr_get_connection(transaction);
    // Without a connection or either address the answer is no, so shared memory is refused rather
    // than assumed possible.
    if (connection == nullptr) return false;
    const trm_net_addr_t *remote = cs_get_remote_address(connection);
    const trm_net_addr_t *local = cs_get_local_address(connection);
    return remote != nullptr && local != nullptr && trm_net_addr_compare(remote, local);
}

// The segment's offset (channel 12, else 0), type (channel 19 where the transaction has it,
// else 1) and name (a rope on channel 8).
bool Handler::shared_parameters(uint64_t *offset, uint32_t *type, std::string &name) {
    transaction_t *t = transaction;
    rope_t *text = rope_create(nullptr);
    // The name is read first and in full. The offset and type after it are not waited for: if
    // their bytes are not there, the defaults stand.
    const bool read = !dun_trans_failed(tr_read_rope_e(t, 8, text)) && !tr_has_error(t);
    // Copied even when the read failed, because the rope is destroyed on the next line in both
    // cases.
    name.assign(text->data, text->length);
    rope_destroy(text);
    if (!read) return false;
    *offset = 0;
    if (tr_available(t, 12) >= 8) {
        uint8_t bytes[8];
        tr_read(t, 12, bytes, sizeof bytes);
        *offset = dun_get_be64(bytes);
    }
    *type = 1;
    if (tr_get_channel_count(t) > 19 && tr_available(t, 19) >= 4) {
        uint8_t bytes[4];
        tr_read(t, 19, bytes, sizeof bytes);
        *type = dun_get_be32(bytes);
    }
    return true;
}

// The segment of that name, attached once: another name releases the one held.
errstack_t *Handler::attach(const std::string &name, uint32_t type) {
    TRM_ASSERT(server_access != nullptr, "NULL server access, but colocated mode.");
    if (type < 1 || type > 3) return es_create(DUN_ERROR_UNCODED, "Unknown Shared Memory segment type received.");
    // A segment already held is recognised by name alone; the type is checked for its range but
    // not compared with the one it was attached with.
    if (segment != nullptr && segment_name == name) return nullptr;
    // Releases the old segment before the new one is attached, so if attaching fails none is held.
    detach();
    trm_shared_memory_t *attached = nullptr;
    errstack_t *error = dun_server_access_attach_segment(server_access, name.c_str(), type, &attached);
    TRM_ASSERT(error == nullptr || attached == nullptr, "A segment and an error.");
    if (error != nullptr) return error;
    segment = attached;
    segment_name = name;
    return nullptr;
}

// Gives the reference back to the server access. The name is needed for that call and is cleared
// only afterwards. Without a segment this does nothing, so it may be called at any time.
void Handler::detach() {
    if (segment == nullptr) return;
    dun_server_access_release_segment(server_access, segment_name.c_str(), segment);
    segment = nullptr;
    segment_name.clear();
}

// A range outside the segment: logged, not replied, and the handler ends.
Step Handler::shared_overflow(uint64_t offset, uint64_t n) {
    errstack_t *error = es_create(DUN_ERROR_UNCODED,
                                  "Shared memory segment overflow. Offset %lu length %lu segment size %lu.",
                                  static_cast<unsigned long>(offset), static_cast<unsigned long>(n),
                                  static_cast<unsigned long>(trm_shared_memory_length(segment)));
    dun_trans_log_error(log, error);
    es_destroy(error);
    dun_trans_failed(tr_send_eot_e(transaction));
    return Step::abort;
}

// What ReadShared and WriteShared share: the client's machine, the stream's access, and the
// count, offset, type and name. go_on when the command may proceed.
Step Handler::shared_prologue(bool reading, uint64_t *n, uint64_t *offset, uint32_t *type, std::string &name) {
    // The machine is checked before any parameter is read, so a refused client cannot cause a
    // segment to be attached.
    if (!same_machine()) return refuse_shared();
    if (reading && access == DUN_TRANS_STREAM_WRITE_ONLY) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Attempt to read with write-only access."));
    }
    if (!reading && access == DUN_TRANS_STREAM_READ_ONLY) {
        return reply(es_create(DUN_ERROR_CONNECTION_LOST, "Attempt to write with read-only access."));
    }
    if (!wait_u64(7, n) || !shared_parameters(offset, type, name)) return aborted_by_client();
    return Step::go_on;
}

Step Handler::refuse_shared() {
    return reply(es_create(DUN_ERROR_REJECTED,
                           "Shared memory transfers are only allowed for a client on this machine."));
}

Step Handler::read_shared_command() {
    uint64_t n = 0;
    uint64_t offset = 0;
    uint32_t type = 1;
    std::string name;
    // A step other than go_on has already been replied or aborted and is simply passed on.
    if (Step step = shared_prologue(true, &n, &offset, &type, name); step != Step::go_on) return step;
    uint64_t count = 0;
    // The read below uses the stream directly, so it has to stand where the client does and not
    // where the read-ahead had got to.
    if (errstack_t *failed = settle_read_ahead(true)) return reply(failed);
    errstack_t *error = nullptr;
    // At the end of the BLOB no segment is attached, and the client gets a count of 0.
    if (!dun_handle_retrieve_stream_at_end(retrieve)) {
        error = attach(name, type);
        if (error == nullptr) {
            const uint64_t length = trm_shared_memory_length(segment);
            // Written as a subtraction so that no sum can wrap. For a segment of 100 bytes with
            // offset 60, n = 50 exceeds the 40 left and is refused. The first test must come
            // first, or length - offset would wrap below zero.
            if (offset > length || n > length - offset) return shared_overflow(offset, n);
            uint8_t *at = static_cast<uint8_t *>(trm_shared_memory_address(segment)) + offset;
            error = dun_handle_retrieve_stream_read(retrieve, log, at, n, &count);
        }
    }
    // The count goes out even after an error, and the error follows in reply(). The client thus
    // reads channel 2 in the same way in both cases.
    if (dun_trans_failed(tr_write_u64(transaction, 2, count))) {
        if (error != nullptr) es_destroy(error);
        return Step::abort;
    }
    if (error != nullptr) return reply(error);
    return Step::go_on;
}

// Stores n bytes straight from the client's segment, without the write buffer between. The client
// can still change that memory meanwhile, which the optional digests are there to notice.
Step Handler::write_shared_command() {
    uint64_t n = 0;
    uint64_t offset = 0;
    uint32_t type = 1;
    std::string name;
    if (Step step = shared_prologue(false, &n, &offset, &type, name); step != Step::go_on) return step;
    errstack_t *error = attach(name, type);
    if (error == nullptr) {
        const uint64_t length = trm_shared_memory_length(segment);
        // The same bounds test as for reading, made before the digest or the store touches the
        // memory.
        if (offset > length || n > length - offset) return shared_overflow(offset, n);
        const uint8_t *at = static_cast<const uint8_t *>(trm_shared_memory_address(segment)) + offset;
        const bool check =
            dun_settings_get_integer(dun_session_handle_get_settings(session),
                                     DUN_SETTING_SharedMemoryModificationCheck) == 1;
        uint8_t before[16];
        // The first digest is taken before the store reads the bytes and the second once it has
        // returned. Each runs over all n bytes, so the setting costs two extra passes per write.
        if (check) {
            sgf_t *md5 = sg_create(SG_MD5);
            sg_digest(md5, at, n, before);
            sg_destroy(md5);
        }
        // Bytes of earlier plain writes go first.
        error = store_pending();
        if (error == nullptr && n > 0) error = dun_store_stream_handle_write(store, log, at, n, false);
        if (error == nullptr && check) {
            uint8_t after[16];
            sgf_t *md5 = sg_create(SG_MD5);
            sg_digest(md5, at, n, after);
            sg_destroy(md5);
            if (memcmp(before, after, sizeof before) != 0) {
                error = es_create(DUN_ERROR_MODIFIED, "Data in shared memory buffer changed while being stored.");
            }
        }
    }
    // Here too the answer comes first and an error after it: Complete says the segment is no
    // longer being read, not that the store succeeded.
    if (dun_trans_failed(tr_write_e(transaction, 3, "Complete", 8)) || dun_trans_failed(tr_flush_e(transaction, 3))) {
        if (error != nullptr) es_destroy(error);
        return Step::abort;
    }
    if (error != nullptr) return reply(error);
    return Step::go_on;
}

// Drops this handler's hold on the segment and then asks the server access to delete it. Busy and
// not found are ordinary answers on channel 3 and leave the stream open, while other errors end
// the transaction.
Step Handler::release_segment_command() {
    if (!same_machine()) return refuse_shared();
    rope_t *text = rope_create(nullptr);
    const bool read = !dun_trans_failed(tr_read_rope_e(transaction, 8, text)) && !tr_has_error(transaction);
    const std::string name(text->data, text->length);
    rope_destroy(text);
    if (!read) return aborted_by_client();
    TRM_ASSERT(server_access != nullptr, "NULL server access, but colocated mode.");
    // The handler's own reference goes before the unmap; when it was the last, the mapping
    // went with it and the release is complete.
    const bool held = segment != nullptr && segment_name == name;
    if (held) detach();
    errstack_t *error = dun_server_access_delete_segment(server_access, name.c_str());
    const char *answer = "Complete";
    // Not found right after giving up the handler's own reference means that the release removed
    // the segment, so the answer stays Complete. For a segment not held here it is reported as
    // NotFound.
    if (error != nullptr && held && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
        es_destroy(error);
        error = nullptr;
    }
    if (error != nullptr && (es_get_code(error) == DUN_ERROR_ACCESS || es_get_code(error) == TRM_ERROR_NOT_FOUND)) {
        // The three answers are all 8 characters long, which the fixed length in the write below
        // relies on.
        answer = es_get_code(error) == DUN_ERROR_ACCESS ? "BusyBusy" : "NotFound";
        es_destroy(error);
        error = nullptr;
    }
    if (error != nullptr) return reply(error);
    if (dun_trans_failed(tr_write_e(transaction, 3, answer, 8)) || dun_trans_failed(tr_flush_e(transaction, 3))) {
        return Step::abort;
    }
    return Step::go_on;
}

// One good record's buffer and request; the buffer counts against the retrieve stream's
// budget. A range the buffer cannot hold is refused: the stream would write past it.
errstack_t *Handler::make_request(const dun_trans_request_record_t &record, const std::string &key,
                                  std::vector<dun_retrieve_stream_request_t *> &made) {
    const bool shared = record.buffer_kind == DUN_STREAM_BUFFER_SHARED;
    // For a buffer of 4096 bytes and an offset of 4000, a length of 200 exceeds the 96 left and is
    // refused. An offset equal to the buffer's length is refused too, even for a length of 0, and
    // the subtraction after it cannot wrap.
    if (record.buffer_offset >= record.buffer_length || record.length > record.buffer_length - record.buffer_offset) {
        return es_create(DUN_ERROR_BAD_VALUE, "Received an invalid asynchronous retrieve request.");
    }
    if (shared && !same_machine()) {
        return es_create(DUN_ERROR_REJECTED, "Shared memory transfers are only allowed for a client on this machine.");
    }
    // A private buffer here needs room for the requested bytes only: the client's length
    // sizes nothing on this side.
    if (!shared && record.length > 0xFFFFFFFFu) {
        return es_create(DUN_ERROR_BAD_VALUE, "Received an invalid asynchronous retrieve request.");
    }
    // Nor more than the BLOB holds from the request's offset: nothing past its end is read.
    const uint64_t blob_length = dun_handle_retrieve_stream_get_length(retrieve);
    // For a BLOB of 1000 bytes, a request of 300 from offset 900 can deliver 100. From offset 1000
    // or beyond it is 0, and the allocation below then asks for 1 byte so that its size is not
    // zero.
    const uint64_t deliverable =
        std::min<uint64_t>(record.length, blob_length > record.blob_offset ? blob_length - record.blob_offset : 0);
    rope_t *name = shared ? rope_create(key.c_str()) : nullptr;
    dun_stream_buffer_t *buffer = nullptr;
    errstack_t *error = dun_handle_retrieve_stream_buffer_allocate(
        retrieve, server_access, record.buffer_kind, shared ? record.buffer_length : std::max<uint64_t>(deliverable, 1),
        shared ? record.buffer_offset : 0, static_cast<int32_t>(record.segment_type), name, &buffer);
    if (name != nullptr) rope_destroy(name);
    if (error != nullptr) return error;
    dun_retrieve_stream_request_t *request = dun_retrieve_stream_request_create();
    dun_retrieve_stream_request_set_buffer(request, buffer);
    dun_retrieve_stream_request_set_offset(request, record.blob_offset);
    dun_retrieve_stream_request_set_length(request, record.length);
    // Kept because the buffer made here is smaller than the client's and starts at 0.
    // wait_request_command() puts the client's figures back, and the entry must go when the
    // request does, since the key is its address.
    if (!shared) client_buffers[request] = {record.buffer_length, record.buffer_offset};
    // From here the request and its buffer belong to `made`, and release_requests() frees them if
    // the batch fails.
    made.push_back(request);
    return nullptr;
}

void Handler::release_requests(std::vector<dun_retrieve_stream_request_t *> &made) {
    // The map entry goes first, while the request's address is still valid, then the buffer, which
    // is reached through the request, and last the request itself.
    for (dun_retrieve_stream_request_t *request : made) {
        client_buffers.erase(request);
        dun_handle_retrieve_stream_buffer_release(retrieve, dun_retrieve_stream_request_get_buffer(request));
        dun_retrieve_stream_request_destroy(request);
    }
    made.clear();
}

// Queues a batch of asynchronous reads as a whole: if one record is bad or the queue refuses, none
// is queued. The answer on channel 8 is the number queued, one token for each, and then the error
// record.
Step Handler::issue_requests_command() {
    transaction_t *t = transaction;
    uint32_t count = 0;
    if (!wait_u32(20, &count)) return aborted_by_client();
    if (retrieve == nullptr) return not_reading();
    // The requests' thread reads the stream too.
    if (errstack_t *failed = settle_read_ahead(true)) return reply(failed);
    // The count is the client's word: the array grows with the records that arrive, and
    // starts no larger than the bytes already here can fill (64 bytes a record at least).
    std::vector<dun_retrieve_stream_request_t *> made;
    // A count of 1000000 with 640 bytes at hand reserves 10 entries, not a million.
    made.reserve(std::min<uint64_t>(count, tr_available(t, 20) / 64));
    errstack_t *first = nullptr;
    // More requests than the queue takes now are refused before any buffer is made for them;
    // their records are still read.
    if (count > dun_handle_retrieve_stream_request_room(retrieve)) {
        first = es_create(DUN_ERROR_RESOURCES, "Retrieve stream queue limit reached.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        dun_trans_request_record_t record{};
        std::string key;
        errstack_t *record_error = nullptr;
        // Two kinds of failure are kept apart. A record that cannot be read leaves the place on
        // the channel unknown, so the handler aborts. An error carried inside a readable record
        // only makes the batch invalid.
        if (errstack_t *unreadable = dun_trans_request_read(t, 20, &record, key, &record_error)) {
            release_requests(made);
            if (first != nullptr) es_destroy(first);
            if (tr_has_error(t)) {
                es_destroy(unreadable);
                unreadable = dun_trans_exception_error(t);
            }
            dun_trans_log_error(log, unreadable);
            es_destroy(unreadable);
            return Step::abort;
        }
        // A new request has no token yet and nothing delivered, so either one set marks the record
        // as wrong.
        const bool invalid = record.token != 0 || record.delivered != 0 || record_error != nullptr;
        if (record_error != nullptr) es_destroy(record_error);
        // Reading on keeps channel 20 in step: the next timeout, token or count comes on the same
        // channel and would otherwise be taken from the middle of a record.
        if (first != nullptr) continue;   // read and ignored
        if (invalid) {
            first = es_create(DUN_ERROR_BAD_VALUE, "Received an invalid asynchronous retrieve request.");
        } else {
            first = make_request(record, key, made);
        }
    }
    // An empty batch is not queued, and is answered with a count of 0 and no error.
    if (first == nullptr && !made.empty()) {
        first = dun_handle_retrieve_stream_queue_requests(retrieve, made.data(), made.size());
    }
    if (first != nullptr) {
        dun_trans_log_error(log, first);
        // Leaves `made` empty, so the count written below is 0 and no tokens follow.
        release_requests(made);
    }
    bool sent = !dun_trans_failed(tr_write_u32(t, 8, static_cast<uint32_t>(made.size())));
    for (dun_retrieve_stream_request_t *request : made) {
        // The tokens go out in the order of the client's records, so the client can match them by
        // place.
        sent = sent && !dun_trans_failed(tr_write_u64(t, 8, dun_retrieve_stream_request_get_token(request)));
    }
    if (!sent) {
        if (first != nullptr) es_destroy(first);
        return Step::abort;
    }
    // A failed batch does not end the stream: the error is answered and the client may issue
    // another.
    return answer(first);
}

// Waits for a finished request and sends its outcome. After this the request is gone from this
// side: its map entry, buffer and object are all released here.
Step Handler::wait_request_command() {
    transaction_t *t = transaction;
    uint32_t timeout = 0;
    if (!wait_u32(20, &timeout)) return aborted_by_client();
    if (retrieve == nullptr) return not_reading();
    dun_retrieve_stream_request_t *request = nullptr;
    // All bits set means wait without limit and becomes -1. Other values are passed on as they
    // are, so 0 stays 0.
    errstack_t *error = dun_handle_retrieve_stream_next_request(
        retrieve, timeout == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(timeout), &request);
    // No request was handed over, for instance because the wait failed, so there is nothing to
    // release. The error record takes the place of the empty one sent below.
    if (error != nullptr) return answer(error);
    dun_stream_buffer_t *buffer = dun_retrieve_stream_request_get_buffer(request);
    std::string key;
    dun_trans_request_record_t record = dun_trans_request_describe(request, key);
    // Only private requests have an entry. A shared request's record already describes the
    // client's own buffer.
    if (auto echoed = client_buffers.find(request); echoed != client_buffers.end()) {
        record.buffer_length = echoed->second.first;
        record.buffer_offset = echoed->second.second;
        client_buffers.erase(echoed);
    }
    errstack_t *request_error = dun_retrieve_stream_request_get_error(request);
    // An empty error record goes first, so the client can tell a failed wait from a result. A
    // failure of the request itself travels within its own record.
    bool sent = !dun_trans_failed(dun_trans_write_error(t, 8, nullptr)) &&
                !dun_trans_failed(dun_trans_request_write(t, 8, &record, key, request_error));
    if (request_error != nullptr) es_destroy(request_error);
    // Bytes for a shared buffer are already in the client's segment. Only a private buffer's bytes
    // cross the connection, on channel 3, and only as many as were delivered.
    if (sent && record.buffer_kind == DUN_STREAM_BUFFER_PRIVATE && record.delivered > 0) {
        uint8_t *address = nullptr;
        errstack_t *mapped = dun_stream_buffer_map(buffer, &address);
        TRM_ASSERT(mapped == nullptr, "A private buffer always maps.");
        sent = !dun_trans_failed(tr_write_e(t, 3, address, record.delivered)) && !dun_trans_failed(tr_flush_e(t, 3));
    }
    // Released after the write, which reads from the buffer, and also when sending failed, so that
    // the request does not leak.
    dun_handle_retrieve_stream_buffer_release(retrieve, buffer);
    dun_retrieve_stream_request_destroy(request);
    sent = sent && !dun_trans_failed(tr_flush_e(t, 8));
    return sent ? Step::go_on : Step::abort;
}

// Asks the retrieve stream to cancel the request with that token and answers with the result; an
// unknown outcome there does not close the stream.
Step Handler::cancel_request_command() {
    uint64_t token = 0;
    if (!wait_u64(20, &token)) return aborted_by_client();
    if (retrieve == nullptr) return not_reading();
    return answer(dun_handle_retrieve_stream_cancel(retrieve, token));
}

Step Handler::command() {
    transaction_t *t = transaction;
    if (!dun_trans_wait_available(t, 6, 1)) return aborted_by_client();
    uint8_t code = 0;
    tr_read(t, 6, &code, 1);
    // Keeps the client's order: a seek, a finish or a request for the tag must see all earlier
    // writes in the store stream. Another Write may add to the buffer instead.
    if (fill > 0 && code != DUN_STREAM_WRITE) {
        if (errstack_t *error = store_pending()) return reply(error);
    }
    switch (code) {
        case DUN_STREAM_READ:
            return read_command();
        case DUN_STREAM_WRITE:
            return write_command();
        case DUN_STREAM_SEEK: {
            uint64_t offset = 0;
            if (!wait_u64(7, &offset)) return aborted_by_client();
            errstack_t *error = nullptr;
            if (retrieve != nullptr) {
                // A seek to where the client already stands keeps what was read ahead.
                if (read_ahead == nullptr || read_ahead->position() != offset) {
                    // The stream is not put back at the client's position, because the seek that
                    // follows moves it anyway.
                    error = settle_read_ahead(false);
                    if (error == nullptr) error = dun_handle_retrieve_stream_seek(retrieve, log, offset);
                }
            } else {
                error = dun_store_stream_handle_seek(store, log, offset);
            }
            if (error != nullptr) return reply(error);
            return Step::go_on;
        }
        case DUN_STREAM_CLOSE:
            // Ends the transaction without finishing the BLOB, so one being created is cancelled
            // in clean_up(). Only Finish keeps it.
            return reply(nullptr);
        case DUN_STREAM_FINISH:
            return finish_command();
        case DUN_STREAM_STORE_FROM_TAG:
            return store_from_tag_command();
        case DUN_STREAM_GET_TAG: {
            if (mode != DUN_TRANS_STREAM_CREATE_BLOB) return Step::go_on;
            std::string tag(tag_length, '\0');
            if (errstack_t *error = dun_store_stream_handle_get_tag(store, log, tag.data())) return reply(error);
            if (dun_trans_failed(tr_write_e(t, 4, tag.data(), tag_length))) return Step::abort;
            return Step::go_on;
        }
        case DUN_STREAM_GET_STATISTICS: {
            if (mode != DUN_TRANS_STREAM_CREATE_BLOB) return Step::go_on;
            dun_statistics_operation_t statistics;
            dun_statistics_operation_initialise(&statistics);
            if (errstack_t *error = dun_store_stream_handle_get_operation_statistics(store, &statistics)) {
                return reply(error);
            }
            if (dun_trans_failed(tr_write_u64(t, 7, statistics.input_bytes)) ||
                dun_trans_failed(tr_write_u64(t, 7, statistics.unique_bytes)) ||
                dun_trans_failed(tr_write_u64(t, 7, statistics.unique_compressed_bytes))) {
                return Step::abort;
            }
            return Step::go_on;
        }
        case DUN_STREAM_READ_SHARED:
            return read_shared_command();
        case DUN_STREAM_WRITE_SHARED:
            return write_shared_command();
        case DUN_STREAM_RELEASE_SEGMENT:
            return release_segment_command();
        case DUN_STREAM_ISSUE_REQUESTS:
            return issue_requests_command();
        case DUN_STREAM_WAIT_REQUEST:
            return wait_request_command();
        case DUN_STREAM_CANCEL_REQUEST:
            return cancel_request_command();
        default:
            reply(es_create(DUN_ERROR_NOT_SUPPORTED,
                            "The server received an unknown command. Try upgrading the server."));
            // The client has been told, but the parameters of an unknown command cannot be
            // skipped, so the handler ends as aborted.
            return Step::abort;
    }
}

// Releases what the Handler holds of the session, whatever state the commands left it in. Errors
// are logged and go no further, as the client has had its last answer by now.
void Handler::clean_up() {
    TRM_ASSERT(retrieve == nullptr || store == nullptr, "Both objects can't be in use!");
    errstack_t *error = nullptr;
    if (store != nullptr) {
        // A store without a successful Finish is cancelled before it is destroyed.
        if (!store_finished) error = dun_store_stream_handle_cancel(store, log);
        if (errstack_t *destroyed = dun_store_stream_handle_destroy(store, log)) {
            // The first error is the one logged; a second from the destroy is dropped, not leaked.
            if (error == nullptr) error = destroyed; else es_destroy(destroyed);
        }
        store = nullptr;
    }
    // The read-ahead's thread reads through `retrieve`, so it has to end before the stream is
    // finished below.
    read_ahead.reset();
    detach();
    client_buffers.clear();
    if (retrieve != nullptr) {
        // Overwrites no earlier error: a store stream cannot have been in use as well, as asserted
        // at the start.
        error = dun_handle_retrieve_stream_finish(retrieve, log);
        retrieve = nullptr;
    }
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
}

}  // namespace

// Runs one StreamBLOB transaction on a local session. It returns 2 when the handler aborted and 0
// when the transaction was ended in order, which includes a command refused with an error reply.
int dun_trans_stream_open_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                 dun_server_access_t *access, dun_connection_t *, int32_t link_compression) {
    dun_session_handle_check(session);
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type.");
    Handler handler{transaction, log, session, dun_session_handle_get_tag_length(session)};
    handler.link_compression = link_compression;
    handler.server_access = access;
    dun_store_filter_options_init(&handler.filter);
    dun_store_stream_options_init(&handler.options);
    if (link_compression != 0) {
        // Channel 3 carries BLOB data to the client and is compressed; channel 8 carries written
        // data from it and is expanded. Both are set before the request is read, so the first
        // transfer already follows them.
        tr_set_channel_compression(transaction, 3, static_cast<uint32_t>(link_compression));
        tr_set_channel_decompression(transaction, 8);
    }
    Step step = handler.request();
    while (step == Step::go_on && !handler.finished) step = handler.command();
    // Runs after a failed request too: with neither stream opened there is little to release, and
    // each part checks for that itself.
    handler.clean_up();
    return step == Step::abort ? 2 : 0;
}
