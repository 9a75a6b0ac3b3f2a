// WriteFile, the client's side, and the transfer statistics of the file copies.
#include "dunmere/lib/dun_trans_write_file.h"

#include <string.h>

#include <atomic>
#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Streams a file to the server block by block and reports how many bytes the copy has moved. Open
// sends the request and creates a record; send and poll then push blocks and collect
// acknowledgements, finish or abort sends a last command and closes, and destroy requires a closed
// record. These calls share the record's closed flag and its one kept error: once closed, nothing
// more is written and callers get copies of that error. The statistics are a separate object whose
// producers feed the observations.
const char *const kWriteFileRx = "File actual Rx (bytes)";
const char *const kWriteFileTx = "File actual Tx (bytes)";
const char *const kWriteFilePreDedupTx = "File pre-dedup Tx (bytes)";


// The client's end check: once the server has ended the transaction, end ours, take its answer
// and reset.
void write_file_end_check(dun_trans_write_file_t *record) {
    transaction_t *t = record->transaction;
    if (record->closed || !tr_eot_received(t)) return;
    // Set before the steps that can fail, so close will not try to end the transaction a second
    // time.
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
    // An error already kept wins over the lost connection. The record owns it, so the caller gets
    // a copy to destroy.
    if (record->error == nullptr) record->error = dun_trans_lost(record->transaction);
    return es_copy(record->error);
}

errstack_t *write_file_observe_received(void *context, char *buffer) {
    auto *stat = static_cast<dun_write_file_stat_t *>(context);
    clientsv_t *connection = tr_get_connection(stat->transaction);
    // The counter belongs to the connection, so the value at creation is taken off: a base of 1000
    // and a counter of 1500 give "500". The buffer must hold at least 128 bytes.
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
    // This count lives in the stat itself, starts at 0 and has no base to take off.
    snprintf(buffer, 128, "%lu", (unsigned long)stat->data_bytes);
    return nullptr;
}

struct WriteFileObservation {
    const char *name;
    trm_observe_fn producer;
    const char *failure;
};
// Observe, update and unobserve all walk this table, so a row added here is handled by all three.
const WriteFileObservation kWriteFileObservations[] = {
    {kWriteFileRx, write_file_observe_received, "get_bytes_received() failed!"},
    {kWriteFileTx, write_file_observe_sent, "get_bytes_transmitted() failed!"},
    {kWriteFilePreDedupTx, write_file_observe_data, "get_data_bytes_transmitted() failed!"},
};

// The guards at both ends catch a wrong pointer or an overwritten object; destroy replaces them,
// so later use of a destroyed stat can trip here too.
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
    // Offset and block size travel as 8 raw big-endian bytes, not decimal text: 4096 becomes 00 00
    // 00 00 00 00 10 00. The strings below are built with an explicit length because a zero byte
    // would otherwise end them.
    dun_put_be64(offset, target->offset);
    dun_put_be64(block, target->block_size);
    bool sent = dun_trans_write_text(t, 0, "WriteFile") && dun_trans_write_text(t, 1, target->name) &&
                dun_trans_write_text(t, 2, std::string(offset, sizeof offset)) &&
                dun_trans_write_text(t, 3, target->direct ? "Yes" : "No") &&
                dun_trans_write_text(t, 4, std::string(block, sizeof block));
    if (!sent) return dun_trans_lost(t);
    const int32_t compression = dun_client_get_compression(client);
    // Only channel 7, which carries the file data, is compressed, and this is set before the first
    // block is written.
    if (compression != 0) tr_set_channel_compression(t, 7, static_cast<uint32_t>(compression));
    auto *record = static_cast<dun_trans_write_file_t *>(trm_mem_alloc(sizeof(dun_trans_write_file_t)));
    record->head_guard = DUN_TRANS_WRITE_FILE_GUARD_HEAD;
    record->transaction = t;
    // A transaction already in error starts out closed, so the later calls write nothing to it.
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
    // After the end a command is not sent; the caller learns only the kept error, or NULL when
    // there was none.
    if (record->closed) return record->error != nullptr ? es_copy(record->error) : nullptr;
    transaction_t *t = record->transaction;
    if (dun_trans_failed(tr_write_u8(t, 5, command)) || dun_trans_failed(tr_flush_e(t, 5))) {
        return write_file_lost(record);
    }
    // The server may have ended the transaction early, for example with an error; looking here
    // hands its answer to the caller of this very command.
    write_file_end_check(record);
    return record->error != nullptr ? es_copy(record->error) : nullptr;
}

errstack_t *dun_trans_write_file_send(dun_trans_write_file_t *record, const void *data, uint64_t n) {
    dun_trans_write_file_check(record);
    if (record->closed) return record->error != nullptr ? es_copy(record->error) : nullptr;
    transaction_t *t = record->transaction;
    // Length on channel 6, data on channel 7, and the command on channel 5 last, so a block is
    // announced only after its bytes were written and flushed. A block of 65536 bytes sends the
    // number 65536, the bytes, then DUN_WRITE_FILE_BLOCK.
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
        // A wait of 0 takes in what has arrived without holding up the sender.
        if (!tr_eot_received(t) && dun_trans_failed(tr_wait_input(t, 0, &ready))) return write_file_lost(record);
        // Each acknowledgement is a big-endian u64 that replaces the one before. With 20 bytes
        // available two are read, the second counts, and the 4 left over stay for a later poll.
        while (tr_available(t, 2) >= 8) {
            uint8_t bytes[8];
            tr_read(t, 2, bytes, sizeof bytes);
            record->acknowledged = dun_get_be64(bytes);
        }
        // Comes after the loop because it may finish the transaction, and the acknowledgements
        // have to be read before that.
        write_file_end_check(record);
    }
    *acknowledged = record->acknowledged;
    return record->error != nullptr ? es_copy(record->error) : nullptr;
}

errstack_t *dun_trans_write_file_close(dun_trans_write_file_t *record) {
    dun_trans_write_file_check(record);
    // A second close skips all this and returns another copy of the same result.
    if (!record->closed) {
        record->closed = true;
        transaction_t *t = record->transaction;
        if (dun_trans_failed(tr_send_eot_e(t)) || dun_trans_failed(tr_wait_eot_e(t))) {
            record->error = dun_trans_lost(t);
        } else {
            // Acknowledgements that came in up to the server's end are still counted, before the
            // transaction is finished below.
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
    // Only a copy: the record keeps the error and close returns it again.
    if (error != nullptr) es_destroy(error);
    return dun_trans_write_file_close(record);
}

errstack_t *dun_trans_write_file_abort(dun_trans_write_file_t *record) {
    // Close follows even if this command fails, since destroy insists on a closed record.
    errstack_t *error = dun_trans_write_file_command(record, DUN_WRITE_FILE_ABORT);
    if (error != nullptr) es_destroy(error);
    return dun_trans_write_file_close(record);
}

void dun_trans_write_file_destroy(dun_trans_write_file_t *record) {
    if (record == nullptr) return;
    dun_trans_write_file_check(record);
    TRM_ASSERT(record->closed, "Write file transaction must be closed.");
    // Frees the record's own error; copies handed out earlier belong to their callers.
    if (record->error != nullptr) es_destroy(record->error);
    record->head_guard = DUN_TRANS_WRITE_FILE_DEAD_HEAD;
    record->tail_guard = DUN_TRANS_WRITE_FILE_DEAD_TAIL;
    trm_mem_free(record);
}


errstack_t *dun_write_file_stat_create(transaction_t *transaction, dun_write_file_stat_t **out) {
    auto *stat = static_cast<dun_write_file_stat_t *>(trm_mem_alloc(sizeof(dun_write_file_stat_t)));
    clientsv_t *connection = tr_get_connection(transaction);
    stat->head_guard = DUN_WRITE_FILE_STAT_GUARD_HEAD;
    stat->transaction = transaction;
    // Traffic the connection carried before this point is left out of the observed values.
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
    // The observer is given the stat's address, here and as the producers' context, so unobserve
    // must come before the stat is destroyed.
    trm_observe_add_observer(observer, stat);
    char now[DT_TEXT_SIZE];
    trm_observe_set(observer, "Start Time", dt_format(dt_now(), now), 0);
    errstack_t *error = nullptr;
    for (const WriteFileObservation &o : kWriteFileObservations) {
        // A failed registration does not stop the others; the first error is the one returned.
        error = es_keep_first(error, trm_observe(observer, o.producer, stat, o.name, 0));
    }
    return error;
}

errstack_t *dun_write_file_stat_update(dun_write_file_stat_t *stat, trm_observe_t *observer) {
    write_file_stat_check(stat);
    for (const WriteFileObservation &o : kWriteFileObservations) {
        char value[128] = {0};
        // Calls the producer directly and stores its text as a plain value.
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
    // Undoes observe in reverse order: the observations go first, then the stat as observer, even
    // when one of them failed.
    trm_observe_remove_observer(observer, stat);
    return error;
}
