// Files from BLOBs through a session handle: a retrieve stream feeding a write thread through
// two buffers that swap roles, with an optional hash thread for the final check.
#include "dunmere/lib/dun_handle_retrieve.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/hash_thread.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "lib_trelmoor_c/write_thread.h"

namespace {

// The file offset, the byte count and the block unit must all be multiples of this for a direct
// open; one that is not sends the whole file through the cache.
constexpr uint64_t kDirectAlignment = 512;

// The area is tested first, so "-" inside an area is an ordinary file name. Opening, positioning
// and closing all ask this function, which keeps them agreed on whether the handle is the
// console's.
bool file_is_console(const dun_file_description_t *file) { return file->area == nullptr && strcmp(file->path, "-") == 0; }

// Turning 0 into 512 also keeps the divisions and remainders that use the unit from dividing by
// zero.
uint64_t file_unit(const dun_file_description_t *file) { return file->unit != 0 ? file->unit : 512; }

// The chunk of each of the two buffers: half the store's RetrieveBufferSize in whole units.
errstack_t *retrieve_chunk_size(const dun_handle_retrieve_context_t *context, const dun_file_description_t *file,
                                uint64_t *chunk) {
    const uint64_t unit = file_unit(file);
    // A negative setting would turn into a huge number when cast to unsigned, so anything not
    // above zero is passed on as 0.
    const int64_t setting = dun_settings_get_integer(context->settings, DUN_SETTING_RetrieveBufferSize);
    const uint64_t half = dun_retrieve_stream_half_buffer_size(setting > 0 ? static_cast<uint64_t>(setting) : 0, unit);
    *chunk = half / unit * unit;
    // Rounding down to whole units turns a half of 1000000 with a unit of 4096 into 999424, and a
    // half smaller than one unit into 0. A zero chunk could not move any data, so it is refused
    // here.
    if (*chunk == 0) return es_create(DUN_ERROR_SETTING, "The retrieve buffer size setting is too small.");
    return nullptr;
}

// What one retrieve holds while it runs. The members start out null so that the release in
// retrieve_into_file can tell what had been made before a failure. The context is borrowed and
// closed elsewhere.
struct retrieve_run {
    dun_handle_retrieve_context_t *context;
    file_object_t *destination = nullptr;
    write_thread_t *writer = nullptr;
    hash_thread_t *hasher = nullptr;
    void *buffers[2] = {nullptr, nullptr};
};

// Reads the stream into the buffers and hands each to the write thread (and the hash thread)
// until the stream's end or `count` bytes.
errstack_t *retrieve_pump(retrieve_run &run, uint64_t chunk, uint64_t count) {
    dun_handle_retrieve_context_t *context = run.context;
    errstack_t *error = nullptr;
    // True while the writer still owns the buffer last handed to it. At most one write is
    // outstanding at a time.
    bool pending = false;
    uint64_t left = count;
    int current = 0;
    while (left > 0 && !dun_handle_retrieve_stream_at_end(context->stream)) {
        // Tested once per buffer, so a stop is noticed between reads and not in the middle of one.
        if (ms_is_terminating()) {
            error = es_create(DUN_ERROR_TERMINATING, "The retrieve was stopped: the process is terminating.");
            break;
        }
        uint64_t got = 0;
        // The buffer being filled is the one the writer does not have. Taking the smaller of
        // `chunk` and `left` keeps a range from running past its last byte.
        error = dun_handle_retrieve_stream_read(context->stream, context->log, run.buffers[current],
                                                std::min(chunk, left), &got);
        if (error != nullptr) break;
        // Waiting after the read, not before it, is what lets reading and writing overlap. Buffer
        // 0 is handed over, buffer 1 is filled while 0 is written, then the wait for 0 frees it
        // for the next turn and 1 is handed over.
        if (pending) {
            error = dun_wrapper_write_thread_wait(context->statistics, run.writer, context->log, 0);
            pending = false;
            if (error != nullptr) break;
        }
        // Without this a read that gives no bytes would leave `left` unchanged and the loop could
        // spin.
        if (got == 0) break;
        if (run.hasher != nullptr) hash_thread_hash(run.hasher, run.buffers[current], got);
        write_thread_write(run.writer, run.buffers[current], got);
        pending = true;
        left -= got;
        current ^= 1;
    }
    // The loop can end with a write still running, both normally and after a failed read or a
    // stop. It must be waited for because the caller frees the buffers next; its error counts only
    // if there is none already.
    if (pending) {
        error = es_keep_first(error, dun_wrapper_write_thread_wait(context->statistics, run.writer,
                                                                         context->log, 0));
    }
    // Needed on failure as well, since the hash thread reads the same buffers.
    if (run.hasher != nullptr) hash_thread_wait(run.hasher);
    return error;
}

// Runs a retrieve of `count` bytes (from the stream's present position) into the file and
// releases everything; `check` hashes the data for the final check.
errstack_t *retrieve_into_file(dun_handle_retrieve_context_t *context, const dun_file_description_t *file,
                               uint64_t count, bool check, const char *first_name, const char *second_name) {
    // Each step below runs only while there is no error, so the first failure skips the rest and
    // falls through to the release at the end.
    retrieve_run run{context};
    uint64_t chunk = 0;
    // The chunk is worked out before the destination is opened, so an unusable setting does not
    // create a file.
    errstack_t *error = retrieve_chunk_size(context, file, &chunk);
    if (error == nullptr) error = dun_handle_retrieve_open_destination(context, file, count, &run.destination);
    // Where tags are not content hashes there is nothing to compare with, so `check` has no
    // effect: the hasher stays null and the comparison further down is skipped.
    if (error == nullptr && check &&
        dun_settings_get_integer(context->settings, DUN_SETTING_BLOBTag) == DUN_SETTINGS_TAG_HASH) {
        error = dun_wrapper_hash_thread_create(context->log, &run.hasher, nullptr,
                                               dun_settings_get_hash_function(context->settings));
    }
    if (error == nullptr) {
        error = dun_wrapper_write_thread_create(context->log, &run.writer, nullptr, run.destination);
    }
    if (error == nullptr) error = dun_wrapper_memory_huge_alloc(context->log, first_name, chunk, &run.buffers[0]);
    if (error == nullptr) error = dun_wrapper_memory_huge_alloc(context->log, second_name, chunk, &run.buffers[1]);
    if (error == nullptr) error = retrieve_pump(run, chunk, count);
    if (error == nullptr && run.hasher != nullptr) {
        uint8_t computed[64];
        const uint64_t width = dun_settings_get_hash_width(context->settings);
        // The signature goes into a 64-byte array and is compared over the tag's length, so the
        // hash width must both fit the array and equal the tag's length.
        if (width != context->tag_length || width > sizeof computed) {
            error = es_create(DUN_ERROR_INTERNAL, "dun_handle_retrieve.retrieve_complete_file: Hash width.");
        } else {
            hash_thread_get_signature(run.hasher, computed);
            // By now the data has been written, so a failed check reports the mismatch but leaves
            // the file in place.
            error = dun_handle_retrieve_stream_check_final_hash(context->stream, context->log, computed, context->tag,
                                                                context->tag_length);
        }
    }
    // The threads go first because they use the buffers and the file that are released after them.
    if (run.writer != nullptr) write_thread_destroy(run.writer);
    if (run.hasher != nullptr) hash_thread_destroy(run.hasher);
    for (void *buffer : run.buffers) {
        if (buffer != nullptr) mem_huge_page_free(buffer);
    }
    if (run.destination != nullptr) {
        // A failed close makes the retrieve fail, but does not hide an earlier error.
        error = es_keep_first(error, dun_handle_file_close(context->log, file, run.destination));
    }
    return error;
}

// Common end of both retrieves. The context is null when opening the stream failed. A failure to
// remove the observer's entry is dropped, so it cannot turn a good retrieve into a failed one.
errstack_t *retrieve_finish(dun_handle_retrieve_context_t *context, const dun_file_description_t *file,
                            errstack_t *error, trm_observe_t *observer) {
    if (context != nullptr) error = es_keep_first(error, dun_handle_retrieve_close(context));
    if (observer != nullptr) {
        if (errstack_t *removed = trm_observe_remove(observer, "Destination", 0)) es_destroy(removed);
    }
    if (error != nullptr) es_push(error, "Error retrieving BLOB to file \"%s\".", file->path);
    return error;
}

}  // namespace

errstack_t *dun_handle_file_open(dun_statistics_t *statistics, log_t *log, const dun_file_description_t *file,
                                 uint32_t flags, uint64_t count, int console, file_object_t **out) {
    *out = nullptr;
    if (file_is_console(file)) return dun_wrapper_open_console(log, console, out);
    if (file->socket) flags |= FILE_SOCKET_ALLOWED;
    // Shared by both attempts, so that the direct and the buffered open differ in their flags and
    // nothing else.
    const auto open = [&](uint32_t how) {
        if (file->area != nullptr) {
            return dun_wrapper_file_create_in(statistics, log, 0, file->area, file->path, false, how, out, nullptr);
        }
        return dun_wrapper_file_create(statistics, log, 0, file->path, how, out);
    };
    // Offset 1024 with 4096 bytes and a unit of 512 qualifies. With 5000 bytes the remainder is
    // 392, so the file is opened buffered although direct I/O was asked for.
    const bool direct = file->direct && file->offset % kDirectAlignment == 0 && count % kDirectAlignment == 0 &&
                        file_unit(file) % kDirectAlignment == 0;
    if (direct) {
        errstack_t *error = open(flags | FILE_DIRECT);
        if (error == nullptr) return nullptr;
        // A file system without direct I/O refuses the open: the file goes through the cache
        // instead (any other failure fails again below).
        es_destroy(error);
    }
    return open(flags);
}

errstack_t *dun_handle_file_close(log_t *log, const dun_file_description_t *file, file_object_t *handle) {
    // Accepting a null handle and the console lets callers close without testing for either.
    if (handle == nullptr || file_is_console(file)) return nullptr;
    return dun_wrapper_file_close(log, 0, handle);
}

errstack_t *dun_handle_retrieve_open(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                     const void *tag, uint64_t tag_length, trm_observe_t *observer,
                                     dun_handle_retrieve_context_t **out) {
    *out = nullptr;
    dun_retrieve_stream_handle_t *stream = nullptr;
    // The two zeros are the buffer mode and `colocated`. The second matters to retrieve_pump: a
    // remote stream marked colocated asserts on a plain read.
    if (errstack_t *error = dun_handle_retrieve_stream_create(session, log, tag, tag_length, 0, 0, observer, &stream)) {
        return error;
    }
    // The stream is created before this allocation, so its failure leaves nothing to free. The
    // context owns the stream and the tag copy; the log, statistics and settings are borrowed and
    // must outlive it.
    auto *context = static_cast<dun_handle_retrieve_context_t *>(trm_mem_alloc(sizeof(dun_handle_retrieve_context_t)));
    memset(context, 0, sizeof *context);
    context->stream = stream;
    context->log = log;
    context->statistics = statistics;
    context->settings = dun_session_handle_get_settings(session);
    // An empty tag still gets one byte, so the allocation is not asked for size zero.
    context->tag = static_cast<uint8_t *>(trm_mem_alloc(tag_length != 0 ? tag_length : 1));
    memcpy(context->tag, tag, tag_length);
    context->tag_length = tag_length;
    *out = context;
    return nullptr;
}

errstack_t *dun_handle_retrieve_close(dun_handle_retrieve_context_t *context) {
    // The context is freed whatever the finish returns, so it must not be used or closed again
    // after an error. It must not be null.
    errstack_t *error = dun_handle_retrieve_stream_finish(context->stream, context->log);
    trm_mem_free(context->tag);
    trm_mem_free(context);
    return error;
}

errstack_t *dun_handle_retrieve_open_destination(dun_handle_retrieve_context_t *context,
                                                 const dun_file_description_t *file, uint64_t count,
                                                 file_object_t **out) {
    file_object_t *destination = nullptr;
    if (errstack_t *error = dun_handle_file_open(context->statistics, context->log, file,
                                                 FILE_WRONLY | FILE_CREATE | FILE_BINARY, count,
                                                 FILE_CONSOLE_STDOUT, &destination)) {
        return error;
    }
    errstack_t *error = nullptr;
    if (!file_is_console(file)) {
        // With offset 1024 and 4096 bytes the end is 5120: when trimming, a file of 8000 bytes is
        // cut to 5120, while one of 3000 is left as it is.
        const uint64_t end = file->offset + count;
        if (file->trim) {
            uint64_t length = 0;
            error = file_get_length(destination, &length);
            if (error == nullptr && length > end) error = file_set_length(destination, end);
            error = dun_wrapper_map_error(error, 0);
        }
        // The seek is left out at offset 0, which also lets a pipe or socket work, since those
        // cannot seek.
        if (error == nullptr && file->offset != 0) {
            error = dun_wrapper_file_seek(context->statistics, context->log, 0, destination,
                                          static_cast<int64_t>(file->offset), SEEK_SET);
        }
    }
    // `out` is set only on success, so the caller would have no handle to close; it is closed here
    // and the first error is kept.
    if (error != nullptr) {
        if (errstack_t *closed = dun_handle_file_close(context->log, file, destination)) es_destroy(closed);
        return error;
    }
    *out = destination;
    return nullptr;
}

errstack_t *dun_handle_retrieve_file(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                     const void *tag, uint64_t tag_length, const dun_file_description_t *file,
                                     bool check, trm_observe_t *observer) {
    // Set before the open so that retrieve_finish, which runs on success and failure alike, has an
    // entry to remove.
    if (observer != nullptr) trm_observe_set(observer, "Destination", file->path, 0);
    dun_handle_retrieve_context_t *context = nullptr;
    errstack_t *error = dun_handle_retrieve_open(session, log, statistics, tag, tag_length, observer, &context);
    if (error == nullptr) {
        error = retrieve_into_file(context, file, dun_handle_retrieve_stream_get_length(context->stream), check,
                                   "66068EB4", "38852730");
    }
    return retrieve_finish(context, file, error, observer);
}

errstack_t *dun_handle_retrieve_file_range(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                           const void *tag, uint64_t tag_length, const dun_file_description_t *file,
                                           uint64_t blob_offset, uint64_t count, trm_observe_t *observer) {
    if (observer != nullptr) trm_observe_set(observer, "Destination", file->path, 0);
    dun_handle_retrieve_context_t *context = nullptr;
    errstack_t *error = dun_handle_retrieve_open(session, log, statistics, tag, tag_length, observer, &context);
    if (error == nullptr) {
        const uint64_t length = dun_handle_retrieve_stream_get_length(context->stream);
        // For a BLOB of 1000 bytes, 200 bytes from 900 are cut to 100. An offset of 1000 or more
        // gives 0, and the test before the subtraction keeps it from wrapping round. The
        // destination is still opened, and trimmed if asked, with nothing written.
        count = blob_offset < length ? std::min(count, length - blob_offset) : 0;
        error = dun_handle_retrieve_stream_seek(context->stream, log, std::min(blob_offset, length));
        // No hash check is possible here: the tag covers the whole BLOB, not a part of it.
        if (error == nullptr) error = retrieve_into_file(context, file, count, false, "9C3979D9", "EAF21291");
    }
    return retrieve_finish(context, file, error, observer);
}
