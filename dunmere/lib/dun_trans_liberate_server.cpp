// Liberate, the server's side: the conversation over a liberation context of the connection's
// session handle.
#include "dunmere/lib/dun_trans_liberate.h"

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_liberate.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// The server looks for a command (and for the end of the process) this often.
constexpr int64_t kLiberateCommandWaitUs = 10 * 1000000;

// Builds the record as one block of 60 bytes, slot i at offset 4 + 8 * i, so the last slot fills
// bytes 52 to 59. Ending channel 2 is left to the caller.
bool liberate_write_status(transaction_t *transaction, const dun_liberate_status_t &status) {
    uint8_t record[4 + DUN_LIBERATE_STATUS_LENGTH];
    dun_put_be32(record, DUN_LIBERATE_STATUS_LENGTH);
    for (unsigned i = 0; i < 7; ++i) dun_put_be64(record + 4 + 8 * i, status.slots[i]);
    return !dun_trans_failed(tr_write_e(transaction, 2, record, sizeof record));
}

// Reads the start request: false (logged) when it is malformed or the layer failed. A count
// that the bytes on the channel cannot hold is refused before anything is sized by it.
bool liberate_read_start(transaction_t *transaction, log_t *log, array_t **clusters, uint16_t *option,
                         bool *refused) {
    *refused = false;
    // With the client's end of transaction in, tr_available below counts all that channel 3 will
    // hold.
    if (dun_trans_failed(tr_wait_eot_e(transaction))) return false;
    const uint64_t available = tr_available(transaction, 3);
    uint64_t count = 0;
    // Sixteen bytes leave room for (16 - 8) / 4 = 2 numbers, so a count of 3 is refused. Testing
    // for 8 bytes first keeps the subtraction from wrapping, and dividing the bytes avoids the
    // overflow that multiplying a huge count could cause.
    if (available < 8 || dun_trans_failed(tr_read_u64(transaction, 3, &count)) || count > (available - 8) / 4) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "The liberate request announces more clusters than it carries.");
        *refused = true;
        return false;
    }
    // A count of 0 leaves *clusters null, the form in which "all clusters" reaches the start. An
    // array made here belongs to the caller even when a later read fails.
    if (count != 0) {
        *clusters = array_create_min_length(sizeof(uint32_t), count);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t number = 0;
            if (dun_trans_failed(tr_read_u32(transaction, 3, &number))) return false;
            array_append(*clusters, &number);
        }
    }
    if (dun_trans_failed(tr_read_u16(transaction, 2, option))) return false;
    return true;
}

// Closes a reply whose error record the caller has already written on channel 1. The reset comes
// last and readies the transaction for the next exchange.
bool liberate_end_exchange(transaction_t *transaction) {
    return !dun_trans_failed(tr_end_channel_e(transaction, 1)) && !dun_trans_failed(tr_send_eot_e(transaction)) &&
           dun_trans_reset(transaction);
}

}  // namespace

// Answers the start request, then serves one command per exchange until a stop or a failure. The
// liberation handle is created here, and each way out after that destroys it exactly once.
int dun_trans_liberate_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session) {
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%s.", "Liberate");
    array_t *clusters = nullptr;
    uint16_t option = 0;
    bool refused = false;
    if (!liberate_read_start(transaction, log, &clusters, &option, &refused)) {
        // The request may have failed partway through the numbers or at the option, with the array
        // already made.
        if (clusters != nullptr) array_destroy(clusters);
        if (refused) {
            // Answered, then dropped: the rest of the request cannot be trusted.
            errstack_t *error = es_create(DUN_ERROR_BAD_VALUE, "Malformed liberate request.");
            if (!dun_trans_failed(dun_trans_write_error(transaction, 1, error))) {
                (void)liberate_end_exchange(transaction);
            }
            es_destroy(error);
        }
        return 2;
    }
    dun_handle_liberate_t *handle = dun_handle_liberate_create(session);
    // Option bits other than this one are ignored.
    errstack_t *error = dun_handle_liberate_start(handle, log, clusters, option & DUN_LIBERATE_OPTION_DEFER_COMPACTION);
    if (clusters != nullptr) array_destroy(clusters);
    // The outcome is sent before it is examined: a null error is written too, as the reply that
    // the liberation has started.
    const bool sent = !dun_trans_failed(dun_trans_write_error(transaction, 1, error)) && liberate_end_exchange(transaction);
    if (error != nullptr) {
        dun_handle_liberate_destroy(handle);
        dun_trans_log_error(log, error);
        es_destroy(error);
        // The connection is kept only if the client received the refusal and the reset succeeded.
        return sent ? 1 : 2;
    }
    // The liberation is running but its client could not be told, so it is cancelled first and
    // then stopped, and errors from either are dropped.
    if (!sent) {
        if (errstack_t *cancelled = dun_handle_liberate_cancel(handle)) es_destroy(cancelled);
        if (errstack_t *stopped = dun_handle_liberate_stop(handle)) es_destroy(stopped);
        dun_handle_liberate_destroy(handle);
        return 2;
    }

    errstack_t *loop_error = nullptr;
    for (;;) {
        bool ready = false;
        // A wait that runs out is no error: ready stays false and the loop waits again. Only an
        // error from this wait is carried to the log below; the other breaks leave loop_error
        // null.
        if (errstack_t *waited = tr_wait_input(transaction, kLiberateCommandWaitUs, &ready)) {
            loop_error = waited;
            break;
        }
        if (!ready) continue;
        if (dun_trans_failed(tr_wait_eot_e(transaction))) break;
        uint32_t command = 0;
        if (dun_trans_failed(tr_read_u32(transaction, 1, &command))) break;
        errstack_t *answer = nullptr;
        bool stopped = false;
        bool with_status = false;   // the status record goes on channel 2
        dun_liberate_status_t status{};
        if (command == DUN_LIBERATE_COMMAND_STATUS) {
            answer = dun_handle_liberate_get_status(handle, &status);
            // A failed query sends the error alone, and the client then does not look at channel
            // 2.
            with_status = answer == nullptr;
        } else if (command == DUN_LIBERATE_COMMAND_CANCEL) {
            answer = dun_handle_liberate_cancel(handle);
        } else if (command == DUN_LIBERATE_COMMAND_STOP) {
            answer = dun_handle_liberate_stop(handle);
            // The status is taken between the stop and the destruction of the handle, the last
            // moment at which it can be asked for.
            if (answer == nullptr) answer = dun_handle_liberate_get_status(handle, &status);
            with_status = answer == nullptr;
            // The handle goes even when the stop failed. Setting stopped makes the function return
            // below, so the cleanup after the loop never meets a null handle.
            dun_handle_liberate_destroy(handle);
            handle = nullptr;
            stopped = true;
        } else {
            // An unknown command is answered like a failed one and the conversation goes on.
            answer = es_create(DUN_ERROR_NOT_SUPPORTED, "Unknown liberate command.");
        }
        if (answer != nullptr) dun_trans_log_error(log, answer);
        // Once a write fails, ok stays false and the remaining steps of the reply are skipped.
        bool ok = !with_status ||
                  (liberate_write_status(transaction, status) && !dun_trans_failed(tr_end_channel_e(transaction, 2)));
        ok = ok && !dun_trans_failed(dun_trans_write_error(transaction, 1, answer)) && liberate_end_exchange(transaction);
        if (answer != nullptr) es_destroy(answer);
        if (stopped) return ok ? 0 : 2;
        if (!ok) break;
    }
    // The client is gone or the process ends: no liberation outlives the connection.
    errstack_t *error_out = loop_error;
    // The cancel comes before the stop, so the stop need not wait for the liberation to run its
    // full course. An error from the loop takes precedence over one from the cancel.
    error_out = es_keep_first(error_out, dun_handle_liberate_cancel(handle));
    errstack_t *stopped = dun_handle_liberate_stop(handle);
    // After a cancel, this code from the stop is the expected outcome and is not logged as a
    // failure.
    if (stopped != nullptr && es_get_code(stopped) == DUN_ERROR_TERMINATING && error_out == nullptr) {
        es_destroy(stopped);   // the cancel just made
    } else {
        error_out = es_keep_first(error_out, stopped);
    }
    dun_handle_liberate_destroy(handle);
    if (error_out != nullptr) {
        dun_trans_log_error(log, error_out);
        es_destroy(error_out);
    }
    return 2;
}
