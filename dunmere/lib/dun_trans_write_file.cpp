// WriteFile, both halves, and the transfer statistics of the file copies.
#include "dunmere/lib/dun_trans_write_file.h"

#include <string.h>

#include <atomic>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

constexpr uint32_t kWriteFileCreate = FILE_WRONLY | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED;
constexpr uint32_t kWriteFileCreateDirect = FILE_WRONLY | FILE_CREATE | FILE_BINARY | FILE_DIRECT | FILE_SOCKET_ALLOWED;
constexpr uint64_t kWriteFileNameLimit = 4096;
constexpr uint32_t kWriteFileCommandGroup = 256;

const char *const kWriteFileRx = "File actual Rx (bytes)";
const char *const kWriteFileTx = "File actual Tx (bytes)";
const char *const kWriteFilePreDedupTx = "File pre-dedup Tx (bytes)";

std::atomic<void (*)(uint64_t)> write_file_sync_probe{nullptr};

// The client's end check: once the server has ended the transaction, end ours, take its answer
// and reset.
void write_file_end_check(dun_trans_write_file_t *record) {
    transaction_t *t = record->transaction;
    if (record->closed || !tr_eot_received(t)) return;
    record->closed = true;
    if (dun_trans_failed(tr_send_eot_e(t))) {
        record->error = dun_trans_lost(t);
        return;
    }
    errstack_t *answer = dun_trans_receive_reply(t, 0, 1);
    record->error = dun_trans_client_done(t, answer);
}

// The client's failure of the layer: the lost-connection error, kept for close.
errstack_t *write_file_lost(dun_trans_write_file_t *record) {
    record->closed = true;
    if (record->error == nullptr) record->error = dun_trans_lost(record->transaction);
    return es_copy(record->error);
}

// Exactly n bytes of the channel into the buffer; false when the channel ended first or the
// layer failed.
bool write_file_read_exact(transaction_t *t, uint32_t channel, void *buffer, uint64_t n) {
    bool complete = false;
    uint64_t count = 0;
    if (dun_trans_failed(tr_read_exact(t, channel, buffer, n, &complete, &count))) return false;
    return complete;
}

uint64_t write_file_align(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// The server's transfer after the request: command bytes, blocks and the synchronisation.
struct WriteFileServer {
    transaction_t *t;
    log_t *log;
    file_object_t *file;
    uint64_t block_size;
    uint64_t total = 0;
    uint64_t pending = 0;
    bool sync_asked = false;
    uint64_t sync_after = 0;     // blocks still to write before the synchronisation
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
                        return es_create(10017, "File transfer aborted at client's request.");
                    case DUN_WRITE_FILE_SYNC:
                        sync_asked = true;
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
        if (!write_file_read_exact(t, 6, size_bytes, sizeof size_bytes)) return es_create(-1, "Failed to read size.");
        uint64_t count = dun_get_be64(size_bytes);
        uint64_t piece = write_file_align(count < DUN_WRITE_FILE_CHUNK ? count : DUN_WRITE_FILE_CHUNK, block_size);
        if (piece > buffer_size) {
            if (buffer != nullptr) mem_aligned_free(buffer);
            buffer = mem_aligned_alloc(piece, 4096);
            buffer_size = piece;
        }
        for (uint64_t done = 0; done < count;) {
            uint64_t n = count - done < piece ? count - done : piece;
            if (!write_file_read_exact(t, 7, buffer, n)) return es_create(-1, "Failed to read data.");
            if (errstack_t *error = dun_wrapper_file_write(nullptr, log, 0, file, buffer, n)) return error;
            done += n;
        }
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

errstack_t *write_file_observe_received(void *context, char *buffer) {
    auto *stat = static_cast<dun_write_file_stat_t *>(context);
    clientsv_t *connection = tr_get_connection(stat->transaction);
    snprintf(buffer, 128, "%lu", (unsigned long)(cs_get_bytes_received(connection) - stat->received_base));
    return nullptr;
}

errstack_t *write_file_observe_sent(void *context, char *buffer) {
    auto *stat = static_cast<dun_write_file_stat_t *>(context);
    clientsv_t *connection = tr_get_connection(stat->transaction);
    snprintf(buffer, 128, "%lu", (unsigned long)(cs_get_bytes_sent(connection) - stat->sent_base));
    return nullptr;
}

errstack_t *write_file_observe_data(void *context, char *buffer) {
    auto *stat = static_cast<dun_write_file_stat_t *>(context);
    snprintf(buffer, 128, "%lu", (unsigned long)stat->data_bytes);
    return nullptr;
}

struct WriteFileObservation {
    const char *name;
    trm_observe_fn producer;
    const char *failure;
};
const WriteFileObservation kWriteFileObservations[] = {
    {kWriteFileRx, write_file_observe_received, "get_bytes_received() failed!"},
    {kWriteFileTx, write_file_observe_sent, "get_bytes_transmitted() failed!"},
    {kWriteFilePreDedupTx, write_file_observe_data, "get_data_bytes_transmitted() failed!"},
};

void write_file_stat_check(const dun_write_file_stat_t *stat) {
    TRM_ASSERT(stat != nullptr, "NULL.");
    TRM_ASSERT(stat->head_guard == DUN_WRITE_FILE_STAT_GUARD_HEAD, "Magic 1.");
    TRM_ASSERT(stat->tail_guard == DUN_WRITE_FILE_STAT_GUARD_TAIL, "Magic 2.");
}

}  // namespace

void dun_trans_write_file_check(const dun_trans_write_file_t *record) {
    TRM_ASSERT(record != nullptr, "Write file transaction is NULL.");
    TRM_ASSERT(record->head_guard == DUN_TRANS_WRITE_FILE_GUARD_HEAD, "Write file transaction MAG1.");
    TRM_ASSERT(record->tail_guard == DUN_TRANS_WRITE_FILE_GUARD_TAIL, "Write file transaction MAG2.");
}

errstack_t *dun_trans_write_file_open(dun_client_t *client, const dun_replicate_file_t *target,
                                      dun_trans_write_file_t **out) {
    *out = nullptr;
    transaction_t *t = dun_client_get_connection(client);
    char offset[8];
    char block[8];
    dun_put_be64(offset, target->offset);
    dun_put_be64(block, target->block_size);
    bool sent = dun_trans_write_text(t, 0, "WriteFile") && dun_trans_write_text(t, 1, target->name) &&
                dun_trans_write_text(t, 2, std::string(offset, sizeof offset)) &&
                dun_trans_write_text(t, 3, target->direct ? "Yes" : "No") &&
                dun_trans_write_text(t, 4, std::string(block, sizeof block));
    if (!sent) return dun_trans_lost(t);
    const int32_t compression = dun_client_get_compression(client);
    if (compression != 0) tr_set_channel_compression(t, 7, static_cast<uint32_t>(compression));
    auto *record = static_cast<dun_trans_write_file_t *>(trm_mem_alloc(sizeof(dun_trans_write_file_t)));
    record->head_guard = DUN_TRANS_WRITE_FILE_GUARD_HEAD;
    record->transaction = t;
    record->closed = tr_has_error(t);
    record->acknowledged = 0;
    record->error = nullptr;
    record->tail_guard = DUN_TRANS_WRITE_FILE_GUARD_TAIL;
    *out = record;
    return nullptr;
}

errstack_t *dun_trans_write_file_command(dun_trans_write_file_t *record, uint8_t command) {
    dun_trans_write_file_check(record);
    TRM_ASSERT(command >= DUN_WRITE_FILE_BLOCK && command <= DUN_WRITE_FILE_SYNC, "Unknown command byte.");
    if (record->closed) return record->error != nullptr ? es_copy(record->error) : nullptr;
    transaction_t *t = record->transaction;
    if (dun_trans_failed(tr_write_u8(t, 5, command)) || dun_trans_failed(tr_flush_e(t, 5))) {
        return write_file_lost(record);
    }
    write_file_end_check(record);
    return record->error != nullptr ? es_copy(record->error) : nullptr;
}

errstack_t *dun_trans_write_file_send(dun_trans_write_file_t *record, const void *data, uint64_t n) {
    dun_trans_write_file_check(record);
    if (record->closed) return record->error != nullptr ? es_copy(record->error) : nullptr;
    transaction_t *t = record->transaction;
    if (dun_trans_failed(tr_write_u64(t, 6, n)) || dun_trans_failed(tr_flush_e(t, 6)) ||
        dun_trans_failed(tr_write_e(t, 7, data, n)) || dun_trans_failed(tr_flush_e(t, 7))) {
        return write_file_lost(record);
    }
    return dun_trans_write_file_command(record, DUN_WRITE_FILE_BLOCK);
}

errstack_t *dun_trans_write_file_poll(dun_trans_write_file_t *record, uint64_t *acknowledged) {
    dun_trans_write_file_check(record);
    if (!record->closed) {
        transaction_t *t = record->transaction;
        bool ready = false;
        if (!tr_eot_received(t) && dun_trans_failed(tr_wait_input(t, 0, &ready))) return write_file_lost(record);
        while (tr_available(t, 2) >= 8) {
            uint8_t bytes[8];
            tr_read(t, 2, bytes, sizeof bytes);
            record->acknowledged = dun_get_be64(bytes);
        }
        write_file_end_check(record);
    }
    *acknowledged = record->acknowledged;
    return record->error != nullptr ? es_copy(record->error) : nullptr;
}

errstack_t *dun_trans_write_file_close(dun_trans_write_file_t *record) {
    dun_trans_write_file_check(record);
    if (!record->closed) {
        record->closed = true;
        transaction_t *t = record->transaction;
        if (dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t))) {
            record->error = dun_trans_lost(t);
        } else {
            while (tr_available(t, 2) >= 8) {
                uint8_t bytes[8];
                tr_read(t, 2, bytes, sizeof bytes);
                record->acknowledged = dun_get_be64(bytes);
            }
            record->error = dun_trans_client_done(t, dun_trans_receive_reply(t, 0, 1));
        }
    }
    return record->error != nullptr ? es_copy(record->error) : nullptr;
}

errstack_t *dun_trans_write_file_finish(dun_trans_write_file_t *record) {
    errstack_t *error = dun_trans_write_file_command(record, DUN_WRITE_FILE_SYNC);
    if (error != nullptr) es_destroy(error);
    return dun_trans_write_file_close(record);
}

errstack_t *dun_trans_write_file_abort(dun_trans_write_file_t *record) {
    errstack_t *error = dun_trans_write_file_command(record, DUN_WRITE_FILE_ABORT);
    if (error != nullptr) es_destroy(error);
    return dun_trans_write_file_close(record);
}

void dun_trans_write_file_destroy(dun_trans_write_file_t *record) {
    if (record == nullptr) return;
    dun_trans_write_file_check(record);
    TRM_ASSERT(record->closed, "Write file transaction must be closed.");
    if (record->error != nullptr) es_destroy(record->error);
    record->head_guard = DUN_TRANS_WRITE_FILE_DEAD_HEAD;
    record->tail_guard = DUN_TRANS_WRITE_FILE_DEAD_TAIL;
    trm_mem_free(record);
}

void dun_trans_write_file_set_sync_probe(void (*probe)(uint64_t written)) { write_file_sync_probe.store(probe); }

int dun_trans_write_file_server(transaction_t *transaction, log_t *log, const rope_t *root, int32_t compression) {
    transaction_t *t = transaction;
    if (root == nullptr || rope_is_empty(root)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Received WRITE FILE transaction but FileWriteRoot not defined.");
        write_file_answer(t, log, es_create(11, "Received WRITE FILE transaction but FileWriteRoot not defined."));
        return 2;
    }
    std::string name;
    uint64_t offset = 0;
    bool direct = false;
    uint64_t block_size = 0;
    if (!write_file_read_parameters(t, log, name, &offset, &direct, &block_size)) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving parameters.");
        if (!tr_has_error(t)) write_file_answer(t, log, es_create(8, "Error retrieving parameters."));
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
    if (compression != 0) tr_set_channel_decompression(t, 7);
    if (offset != 0) {
        error = dun_wrapper_file_seek(nullptr, log, 0, file, static_cast<int64_t>(offset), SEEK_SET);
    }
    if (error == nullptr) {
        WriteFileServer server{t, log, file, block_size};
        error = server.run();
    }
    if (file != nullptr) error = es_keep_first(error, dun_wrapper_file_close(log, 0, file));
    const bool failed = error != nullptr;
    if (!write_file_answer(t, log, error)) return 2;
    if (failed) return 2;
    dun_trans_replicate_log_file(log, t, false, path.c_str());
    return 0;
}

errstack_t *dun_write_file_stat_create(transaction_t *transaction, dun_write_file_stat_t **out) {
    auto *stat = static_cast<dun_write_file_stat_t *>(trm_mem_alloc(sizeof(dun_write_file_stat_t)));
    clientsv_t *connection = tr_get_connection(transaction);
    stat->head_guard = DUN_WRITE_FILE_STAT_GUARD_HEAD;
    stat->transaction = transaction;
    stat->received_base = cs_get_bytes_received(connection);
    stat->sent_base = cs_get_bytes_sent(connection);
    stat->data_bytes = 0;
    stat->tail_guard = DUN_WRITE_FILE_STAT_GUARD_TAIL;
    *out = stat;
    return nullptr;
}

void dun_write_file_stat_destroy(dun_write_file_stat_t *stat) {
    if (stat == nullptr) return;
    write_file_stat_check(stat);
    stat->head_guard = DUN_WRITE_FILE_STAT_DEAD_HEAD;
    stat->tail_guard = DUN_WRITE_FILE_STAT_DEAD_TAIL;
    trm_mem_free(stat);
}

errstack_t *dun_write_file_stat_observe(dun_write_file_stat_t *stat, trm_observe_t *observer) {
    write_file_stat_check(stat);
    trm_observe_add_observer(observer, stat);
    char now[DT_TEXT_SIZE];
    trm_observe_set(observer, "Start Time", dt_format(dt_now(), now), 0);
    errstack_t *error = nullptr;
    for (const WriteFileObservation &o : kWriteFileObservations) {
        error = es_keep_first(error, trm_observe(observer, o.producer, stat, o.name, 0));
    }
    return error;
}

errstack_t *dun_write_file_stat_update(dun_write_file_stat_t *stat, trm_observe_t *observer) {
    write_file_stat_check(stat);
    for (const WriteFileObservation &o : kWriteFileObservations) {
        char value[128] = {0};
        errstack_t *failure = o.producer(stat, value);
        TRM_ASSERT(failure == nullptr, "%s", o.failure);
        trm_observe_set(observer, o.name, value, 0);
    }
    return nullptr;
}

errstack_t *dun_write_file_stat_unobserve(dun_write_file_stat_t *stat, trm_observe_t *observer) {
    write_file_stat_check(stat);
    errstack_t *error = nullptr;
    for (const WriteFileObservation &o : kWriteFileObservations) {
        error = es_keep_first(error, trm_observe_deregister(observer, stat, o.name, false, 0));
    }
    trm_observe_remove_observer(observer, stat);
    return error;
}
