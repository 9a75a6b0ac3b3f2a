// Files to BLOBs through a session handle: a read thread filling one buffer while the other
// goes to the store stream. Each buffer keeps head room before the data for the bytes the
// stream did not take from the previous one.
#include "dunmere/lib/dun_handle_store.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/read_thread.h"

namespace {

// Store errors after which the stream is cancelled rather than left for its destroy.
bool store_file_cancels(int32_t code) {
    return code == DUN_ERROR_CORRUPT || code == DUN_ERROR_FILE || code == DUN_ERROR_MODIFIED ||
           (code >= DUN_ERROR_DISK_LIMIT && code <= DUN_ERROR_TERMINATING);
}

// Everything one store run holds. The pointers start out null so that the cleanup in
// dun_handle_store_file can tell which steps were reached and release just those.
struct store_file_run {
    dun_session_handle_t *session;
    log_t *log;
    dun_statistics_t *statistics;
    const dun_file_description_t *file;
    file_object_t *source = nullptr;
    read_thread_t *reader = nullptr;
    dun_store_stream_handle_t *stream = nullptr;
    uint8_t *buffers[2] = {nullptr, nullptr};
    bool reading = false;   // a load is outstanding
};

// The loop of reads and buffered writes; `room` bytes before each buffer's data hold what the
// stream left of the previous one.
errstack_t *store_file_pump(store_file_run &run, uint64_t length, uint64_t room, uint64_t space, uint64_t *stored,
                            bool *ended) {
    // A length of 0 means reading until end of file, so each load then asks for the full space.
    const uint64_t first = length != 0 ? std::min(length, space) : space;
    read_thread_load(run.reader, run.buffers[0] + room, first);
    run.reading = true;
    uint64_t carried = 0;
    int current = 0;
    for (;;) {
        uint64_t n = 0;
        bool end_of_file = false;
        // Cleared before the wait, because the wait collects the load even when it reports an
        // error; left set, the cleanup would wait a second time for a load that is gone.
        run.reading = false;
        if (errstack_t *error = dun_wrapper_read_thread_wait(run.statistics, run.reader, run.log, &n, &end_of_file)) {
            return error;
        }
        *stored += n;
        if (end_of_file) *ended = true;
        uint64_t next = 0;
        // With length 2500 and space 1000 the loads ask for 1000, 1000 and 500 bytes, and then
        // next is 0.
        if (!end_of_file) next = length != 0 ? std::min(length - *stored, space) : space;
        // The other buffer starts filling before this one is written, so reading the file and
        // storing overlap. The load writes from room upwards and leaves the head room free for the
        // carry below.
        if (next > 0) {
            read_thread_load(run.reader, run.buffers[current ^ 1] + room, next);
            run.reading = true;
        }
        uint64_t taken = 0;
        // The carried bytes end exactly where the new data begins, so one write covers both. With
        // room 4096 and 100 bytes carried, it starts at 3996 and is 100 + n long.
        uint8_t *data = run.buffers[current] + room - carried;
        if (errstack_t *error = dun_store_stream_handle_write_buffered(run.stream, run.log, data, nullptr,
                                                                       carried + n, false, &taken)) {
            return error;
        }
        const uint64_t left = carried + n - taken;
        // Also catches a taken larger than what was offered, since the unsigned subtraction then
        // wraps to a huge value.
        if (left > room) return es_create(DUN_ERROR_INTERNAL, "Unstored length too big.");
        // Safe beside the running load: the copy ends at room, where the load's bytes begin.
        memcpy(run.buffers[current ^ 1] + room - left, data + taken, left);
        carried = left;
        current ^= 1;
        // Leaves only after the carry has moved and current has switched, so the final write finds
        // the remainder in front of the current buffer's data.
        if (next == 0) break;
        if (ms_is_terminating()) {
            return es_create(DUN_ERROR_TERMINATING, "The store was stopped: the process is terminating.");
        }
    }
    uint64_t taken = 0;
    // The closing write passes true and whatever is still carried, which may be 0 bytes.
    return dun_store_stream_handle_write_buffered(run.stream, run.log, run.buffers[current] + room - carried, nullptr,
                                                  carried, true, &taken);
}

}  // namespace

// Each step runs only while error is null, and every path falls through to the one cleanup at the
// end. On failure *stored holds the bytes read from the file so far, which may be more than the
// stream took.
errstack_t *dun_handle_store_file(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                  const dun_file_description_t *file, const dun_store_filter_options_t *parameters,
                                  const dun_store_stream_options_t *options, uint32_t dnp4_option, int32_t colocated,
                                  bool differencing, trm_observe_t *observer, void *tag, uint64_t *stored,
                                  dun_store_link_statistics_t *link, dun_statistics_operation_t *operation) {
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Storing file \"%s\".", file->path);
    *stored = 0;
    dun_statistics_operation_initialise(operation);
    const dun_settings_t *settings = dun_session_handle_get_settings(session);
    const uint64_t unit = file->unit != 0 ? file->unit : 512;
    const int64_t setting = dun_settings_get_integer(settings, DUN_SETTING_StoreBufferSize);
    // Rounded down to whole units: with unit 4096, 1000000 becomes 999424.
    const uint64_t size = dun_store_stream_buffer_size(setting > 0 ? static_cast<uint64_t>(setting) : 0, unit,
                                                       parameters->filter_type == 1 ? 1 : 0) /
                          unit * unit;
    uint64_t carry = 0;
    uint64_t unused = 0;
    dun_blob_parser_buffer_lengths(settings, &carry, &unused);
    // Rounded up to whole units: a carry of 5000 with unit 4096 gives 8192. As size is a multiple
    // too, a full load of size - room bytes is whole units and starts at a unit boundary within
    // the buffer.
    const uint64_t room = (carry + unit - 1) / unit * unit;

    store_file_run run{session, log, statistics, file};
    errstack_t *error = nullptr;
    // Without this check size - room would be 0 or wrap round, and the loads would be empty or run
    // past the buffer.
    if (size <= room) error = es_create(DUN_ERROR_SETTING, "The store buffer size setting is too small.");
    if (error == nullptr) {
        error = dun_handle_file_open(statistics, log, file, FILE_RDONLY | FILE_BINARY, file->length,
                                     FILE_CONSOLE_STDIN, &run.source);
    }
    // Done before the read thread gets the file, so its first load starts at the offset.
    if (error == nullptr && file->offset != 0) {
        error = dun_wrapper_file_seek(statistics, log, 0, run.source, static_cast<int64_t>(file->offset), SEEK_SET);
    }
    if (error == nullptr) error = dun_wrapper_read_thread_create(log, &run.reader, nullptr, run.source);
    if (error == nullptr) error = dun_wrapper_memory_huge_alloc(log, "1FABECDA", size, reinterpret_cast<void **>(&run.buffers[0]));
    if (error == nullptr) error = dun_wrapper_memory_huge_alloc(log, "05A3B94E", size, reinterpret_cast<void **>(&run.buffers[1]));
    if (error == nullptr) {
        error = dun_store_stream_handle_create(session, log, parameters, options, dnp4_option, colocated, differencing,
                                               observer, &run.stream);
    }
    bool ended = false;
    if (error == nullptr) {
        error = store_file_pump(run, file->length, room, size - room, stored, &ended);
        if (error != nullptr && store_file_cancels(es_get_code(error)) &&
            !dun_store_stream_handle_is_finished(run.stream)) {
            error = es_keep_first(error, dun_store_stream_handle_cancel(run.stream, log));
        }
    }
    // Still set only when the pump failed with a load running. The thread may be writing into a
    // buffer, so it must be waited for before anything is freed; its own error is dropped in
    // favour of the pump's.
    if (run.reading) {
        uint64_t n = 0;
        bool end_of_file = false;
        if (errstack_t *late = read_thread_wait(run.reader, &n, &end_of_file)) es_destroy(late);
    }
    if (error == nullptr) error = dun_store_stream_handle_finish(run.stream, log, tag);
    // Without end of file the pump stops only when nothing of the length remains, and this checks
    // that. A file that ends early passes, with the shorter count in *stored.
    if (error == nullptr && file->length != 0 && !ended && *stored != file->length) {
        error = es_create(DUN_ERROR_INTERNAL, "Stored BLOB segment wrong size. Expected: %lu got: %lu.",
                          static_cast<unsigned long>(file->length), static_cast<unsigned long>(*stored));
    }
    if (error == nullptr) {
        if (link != nullptr) dun_store_stream_handle_get_link_statistics(run.stream, link);
        errstack_t *counted = dun_store_stream_handle_get_operation_statistics(run.stream, operation);
        // A stream that keeps no operation statistics is no failure; any other error here becomes
        // the result, although the stream is already finished.
        if (counted != nullptr && es_get_code(counted) == DUN_ERROR_NOT_SUPPORTED) {
            es_destroy(counted);
            counted = nullptr;
        }
        error = counted;
    }
    // The reader goes first, as it works on the source and buffers released below.
    if (run.reader != nullptr) read_thread_destroy(run.reader);
    if (run.stream != nullptr) {
        // Reached unfinished after an error, whichever code it had, so the cancel comes before the
        // destroy.
        if (!dun_store_stream_handle_is_finished(run.stream)) {
            error = es_keep_first(error, dun_store_stream_handle_cancel(run.stream, log));
        }
        error = es_keep_first(error, dun_store_stream_handle_destroy(run.stream, log));
    }
    if (run.source != nullptr) error = es_keep_first(error, dun_handle_file_close(log, file, run.source));
    for (uint8_t *buffer : run.buffers) {
        if (buffer != nullptr) mem_huge_page_free(buffer);
    }
    if (error != nullptr) es_push(error, "Error storing file \"%s\".", file->path);
    return error;
}
