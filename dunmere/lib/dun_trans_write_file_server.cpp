// WriteFile, the server's side: the file written from the client's blocks.
#include "dunmere/lib/dun_trans_write_file.h"

#include <string.h>

#include <atomic>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Receives a file from a client and writes it below the configured root. The entry point reads the
// request's parameters, opens the file, positions it and hands it to WriteFileServer, whose loop
// alternates between draining command bytes and moving one announced block from the connection to
// the file. Each block is acknowledged before the next is begun. The file is closed before the
// answer goes out, so that an error at the close still reaches the client. An errstack passed to
// write_file_answer is destroyed there.
constexpr uint32_t kWriteFileCreate = FILE_WRONLY | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED;
constexpr uint32_t kWriteFileCreateDirect = FILE_WRONLY | FILE_CREATE | FILE_BINARY | FILE_DIRECT | FILE_SOCKET_ALLOWED;
constexpr uint64_t kWriteFileNameLimit = 4096;
constexpr uint32_t kWriteFileCommandGroup = 256;

std::atomic<void (*)(uint64_t)> write_file_sync_probe{nullptr};

// Exactly n bytes of the channel into the buffer; false when the channel ended first or the
// layer failed.
bool write_file_read_exact(transaction_t *t, uint32_t channel, void *buffer, uint64_t n) {
    bool complete = false;
    uint64_t count = 0;
    // A layer failure and a channel that ended early both come back as false, so callers report
    // the same error for either; the count is required by the call and dropped.
    if (dun_trans_failed(tr_read_exact(t, channel, buffer, n, &complete, &count))) return false;
    return complete;
}

// Rounds up to a multiple of unit: 5000 with unit 4096 gives 9095 / 4096 * 4096 = 8192, and 0
// stays 0. A unit of zero would divide by zero, which is why the request reader refuses it.
uint64_t write_file_align(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// The server's transfer after the request: command bytes, blocks and the synchronisation.
struct WriteFileServer {
    transaction_t *t;
    log_t *log;
    file_object_t *file;
    uint64_t block_size;
    // Bytes written by this transfer, not the position in the file: a request with offset 1000 and
    // a first block of 500 bytes is acknowledged with 500.
    uint64_t total = 0;
    // Blocks announced by a command byte whose size and data have not yet been taken from channels
    // 6 and 7.
    uint64_t pending = 0;
    bool sync_asked = false;
    uint64_t sync_after = 0;     // blocks still to write before the synchronisation
    // Set when no block announced before the synchronisation request is left; run then
    // synchronises the file and stops.
    bool finishing = false;
    void *buffer = nullptr;
    uint64_t buffer_size = 0;

    ~WriteFileServer() {
        if (buffer != nullptr) mem_aligned_free(buffer);
    }

    // The waiting command bytes; with `wait`, at least one unless channel 5 has ended. False
    // when there will be no more.
    errstack_t *read_commands(bool wait, bool *more) {
        *more = true;
        if (wait && tr_available(t, 5) == 0) {
            if (!dun_trans_wait_available(t, 5, 1)) {
                *more = false;
                // Nothing was pending when this wait began, so run ends here without an error and
                // without synchronising the file.
                return nullptr;
            }
        }
        uint8_t group[kWriteFileCommandGroup];
        for (uint64_t n = tr_available(t, 5); n > 0; n = tr_available(t, 5)) {
            uint64_t got = tr_read(t, 5, group, n < sizeof group ? n : sizeof group);
            for (uint64_t i = 0; i < got; i++) {
                if (sync_asked) continue;   // nothing counts after a synchronisation request
                switch (group[i]) {
                    case DUN_WRITE_FILE_BLOCK:
                        pending++;
                        break;
                    case DUN_WRITE_FILE_ABORT:
                        // The error stops run at once, so blocks announced but not yet written are
                        // dropped. What was already written stays in the file.
                        return es_create(DUN_ERROR_TERMINATING, "File transfer aborted at client's request.");
                    case DUN_WRITE_FILE_SYNC:
                        sync_asked = true;
                        // Later commands are ignored, so this count is final. Bytes 1, 1, 3 read
                        // together give 2, and the second write_block brings it to 0 and sets
                        // finishing.
                        sync_after = pending;
                        if (pending == 0) finishing = true;
                        break;
                    default:
                        break;
                }
            }
        }
        return nullptr;
    }

    errstack_t *write_block() {
        TRM_ASSERT(block_size != 0, "optimum_block_size is zero.");
        pending--;
        uint8_t size_bytes[8];
        if (!write_file_read_exact(t, 6, size_bytes, sizeof size_bytes)) return es_create(DUN_ERROR_UNCODED,
                                                                                          "Failed to read size.");
        uint64_t count = dun_get_be64(size_bytes);
        // A count of 5000000 with block size 4096 gives pieces of 1048576: four full ones and a
        // last write of 805696. A block size above the chunk makes the piece one whole block.
        uint64_t piece = write_file_align(count < DUN_WRITE_FILE_CHUNK ? count : DUN_WRITE_FILE_CHUNK, block_size);
        if (piece > buffer_size) {
            // The buffer holds nothing between pieces, so it can be freed before the larger one is
            // allocated; it is kept for later blocks.
            if (buffer != nullptr) mem_aligned_free(buffer);
            buffer = mem_aligned_alloc(piece, 4096);
            buffer_size = piece;
        }
        for (uint64_t done = 0; done < count;) {
            uint64_t n = count - done < piece ? count - done : piece;
            if (!write_file_read_exact(t, 7, buffer, n)) return es_create(DUN_ERROR_UNCODED, "Failed to read data.");
            if (errstack_t *error = dun_wrapper_file_write(nullptr, log, 0, file, buffer, n)) return error;
            done += n;
        }
        // Counted once the whole block is written, so an acknowledgement does not cover part of a
        // block. An empty block writes nothing but is acknowledged too.
        total += count;
        if (dun_trans_failed(tr_write_u64(t, 2, total)) || dun_trans_failed(tr_flush_e(t, 2))) {
            return dun_trans_lost(t);
        }
        if (sync_asked && sync_after > 0 && --sync_after == 0) finishing = true;
        return nullptr;
    }

    errstack_t *run() {
        errstack_t *error = nullptr;
        while (error == nullptr) {
            bool more = true;
            // Waits for a command when there is nothing else to do; with blocks pending it just
            // collects what has arrived, so an abort is noticed between blocks.
            error = read_commands(pending == 0 && !finishing, &more);
            if (error != nullptr || (!more && pending == 0)) break;
            if (!finishing && pending > 0) error = write_block();
            if (error == nullptr && finishing) {
                if (void (*probe)(uint64_t) = write_file_sync_probe.load()) probe(total);
                error = file_sync(file);
                break;
            }
        }
        return error;
    }
};

// The server's answer: the error on channels 0 and 1, logged, end of transaction both ways and
// the reset. False when the layer failed.
bool write_file_answer(transaction_t *t, log_t *log, errstack_t *error) {
    // A null error is sent as well, as the answer of success. The error must be sent and logged
    // before it is destroyed.
    bool sent = dun_trans_send_error_e(t, error, 0, 1);
    if (error != nullptr) {
        dun_trans_log_error(log, error);
        es_destroy(error);
    }
    return sent && !dun_trans_failed(tr_send_eot_e(t)) && !dun_trans_failed(tr_wait_eot_e(t)) &&
           dun_trans_reset(t);
}

// The request's parameters; false when one is missing or malformed.
bool write_file_read_parameters(transaction_t *t, log_t *log, std::string &name, uint64_t *offset, bool *direct,
                                uint64_t *block_size) {
    std::string field;
    if (!dun_trans_read_text(t, 1, kWriteFileNameLimit + 1, name)) return false;
    // Nine is one more than the eight bytes of a big-endian number, and any length other than
    // eight is refused.
    if (!dun_trans_read_text(t, 2, 9, field) || field.size() != 8) return false;
    *offset = dun_get_be64(field.data());
    if (!dun_trans_read_text(t, 3, DUN_TRANS_SHORT_FIELD, field) || (field != "Yes" && field != "No")) return false;
    *direct = field == "Yes";
    if (!dun_trans_read_text(t, 4, 9, field) || field.size() != 8) return false;
    *block_size = dun_get_be64(field.data());
    if (*block_size == 0) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Received block size of zero.");
        return false;
    }
    return true;
}

}  // namespace

int dun_trans_write_file_server(transaction_t *transaction, log_t *log, const rope_t *root, int32_t compression) {
    transaction_t *t = transaction;
    if (root == nullptr || rope_is_empty(root)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Received WRITE FILE transaction but FileWriteRoot not defined.");
        write_file_answer(t, log, es_create(DUN_ERROR_FILE,
                                            "Received WRITE FILE transaction but FileWriteRoot not defined."));
        return 2;
    }
    std::string name;
    uint64_t offset = 0;
    bool direct = false;
    uint64_t block_size = 0;
    if (!write_file_read_parameters(t, log, name, &offset, &direct, &block_size)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving parameters.");
        // A malformed field leaves the connection usable for an answer; when the layer itself has
        // failed there is no point in sending one.
        if (!tr_has_error(t)) write_file_answer(t, log, es_create(DUN_ERROR_BAD_VALUE, "Error retrieving parameters."));
        return 2;
    }
    // A copy from the start leaves exactly what it wrote: the file is cut at the open. The
    // file is reached inside the root without following a link anywhere on the way.
    const uint32_t flags = (direct ? kWriteFileCreateDirect : kWriteFileCreate) | (offset == 0 ? FILE_TRUNC : 0u);
    std::string path;
    file_object_t *file = nullptr;
    errstack_t *error = dun_wrapper_file_create_in(nullptr, log, 0, root, name, true, flags, &file, &path);
    if (error != nullptr) {
        write_file_answer(t, log, error);
        return 2;
    }
    // Channel 7 carries the block data; sizes, commands and acknowledgements on the other channels
    // are read and written as they are.
    if (compression != 0) tr_set_channel_decompression(t, 7);
    // Such an open did not cut the file, so bytes outside the range written here keep their old
    // contents.
    if (offset != 0) {
        error = dun_wrapper_file_seek(nullptr, log, 0, file, static_cast<int64_t>(offset), SEEK_SET);
    }
    if (error == nullptr) {
        WriteFileServer server{t, log, file, block_size};
        error = server.run();
    }
    if (file != nullptr) error = es_keep_first(error, dun_wrapper_file_close(log, 0, file));
    // Noted now because write_file_answer destroys the error.
    const bool failed = error != nullptr;
    if (!write_file_answer(t, log, error)) return 2;
    if (failed) return 2;
    dun_trans_replicate_log_file(log, t, false, path.c_str());
    return 0;
}

void dun_trans_write_file_set_sync_probe(void (*probe)(uint64_t written)) { write_file_sync_probe.store(probe); }
