// The file area rule and the copies of a local BLOB or file to a remote file.
#include "dunmere/lib/dun_write_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "dunmere/lib/dun_trans_write_file.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/read_thread.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"

namespace {

// Shared by both copies that read a local file; dun_write_file_from_file adds FILE_DIRECT when its
// source asks for it.
constexpr uint32_t kWriteFileSourceFlags = FILE_RDONLY | FILE_BINARY | FILE_NONBLOCK | FILE_SOCKET_ALLOWED;

// The driver's end: every error after the first is dropped, the first kept.
errstack_t *write_file_keep(errstack_t *first, errstack_t *next) { return es_keep_first(first, next); }

// The modification time check of a source file after its copy.
errstack_t *write_file_check_time(const dun_replicate_file_t *source) {
    if (source->modification_time == DUN_REPLICATE_FILE_TIME_UNKNOWN) return nullptr;
    uint64_t change = 0;
    uint64_t modification = 0;
    uint64_t access = 0;
    // The times are looked up by name and not through the open file, since the callers have
    // already closed it. They come here only when the copy and its clean-up succeeded, so this
    // error never hides an earlier one.
    if (!file_get_times(source->name.c_str(), true, &change, &modification, &access)) {
        return es_create(DUN_ERROR_FILE, "Error accessing file closing properties for \"%s\".\n", source->name.c_str());
    }
    // Any difference counts, an older time as much as a newer one.
    if (modification != source->modification_time) {
        return es_create(DUN_ERROR_FILE_CHANGED,
                         "Error file modification time is incorrect for \"%s\".\n", source->name.c_str());
    }
    return nullptr;
}

// A bounded range must lie in the file; the file is put at the range's start.
errstack_t *write_file_position_source(file_object_t *file, const dun_replicate_file_t *source) {
    // Length 0 means "to the end", so there is no bound to check. With offset 100 and length 50
    // the file must have at least 150 bytes; at 149 the copy is refused before anything is read.
    if (source->length != 0) {
        uint64_t file_length = 0;
        if (errstack_t *error = file_get_length(file, &file_length)) return error;
        if (file_length < source->offset + source->length) {
            return es_create(DUN_ERROR_BEYOND_END, "Attempt to replicate beyond end of \"%s\".", source->name.c_str());
        }
    }
    // Done for unbounded ranges as well, because the readers that follow start at the file's
    // current position.
    return file_seek(file, static_cast<int64_t>(source->offset), SEEK_SET);
}

// A source file, inside its file area when it has one.
errstack_t *write_file_open_source(const dun_replicate_file_t *source, uint32_t flags, file_object_t **file) {
    if (source->area != nullptr) return dun_file_area_open(source->area, source->name, false, flags, file, nullptr);
    return file_open(file, source->name.c_str(), flags);
}

// A termination request of the process, as code 10017.
errstack_t *write_file_check_terminate() {
    // No request gives NULL, which passes straight through. The copy loops ask after each block
    // they send, so a termination stops a copy between blocks and then takes the normal clean-up
    // path.
    errstack_t *error = ms_check_terminate();
    if (error != nullptr) es_set_code(error, DUN_ERROR_TERMINATING);
    return error;
}

// What every copy to a remote file holds: the statistics, their observer, the WriteFile
// record. Clean-up releases them in every case; its errors follow the first.
struct WriteFileCopy {
    // May be NULL, for a copy nobody watches; it belongs to the caller.
    trm_observe_t *observer;
    dun_write_file_stat_t *stat = nullptr;
    dun_trans_write_file_t *record = nullptr;
    // Tells update() and close() whether the observer was attached; it stays false without an
    // observer or when creating the statistics failed.
    bool observed = false;

    explicit WriteFileCopy(trm_observe_t *o) : observer(o) {}

    // Stops at the first failure and undoes nothing itself: the fields show how far it came, and
    // close() must be called in either case.
    errstack_t *open(dun_client_t *client, const dun_replicate_file_t *target) {
        errstack_t *error = dun_write_file_stat_create(dun_client_get_connection(client), &stat);
        if (error == nullptr && observer != nullptr) {
            // Set before the call, so that close() also detaches after an observe that failed.
            observed = true;
            error = dun_write_file_stat_observe(stat, observer);
        }
        if (error == nullptr) error = dun_trans_write_file_open(client, target, &record);
        return error;
    }
    void update() {
        if (observed) {
            // Progress reporting must not end a copy, so its errors are destroyed here.
            if (errstack_t *error = dun_write_file_stat_update(stat, observer)) es_destroy(error);
        }
    }
    // Drains the acknowledgements and sends one block.
    errstack_t *send(const void *data, uint64_t n) {
        uint64_t acknowledged = 0;
        errstack_t *error = dun_trans_write_file_poll(record, &acknowledged);
        if (error == nullptr) error = dun_trans_write_file_send(record, data, n);
        // Counted only once the send has succeeded, so a refused block does not show up in the
        // progress.
        if (error == nullptr) stat->data_bytes += n;
        return error;
    }
    // Passes an earlier error through untouched. The remote finish is asked for only when nothing
    // failed and the target wants to be synchronised; the update afterwards shows the observer the
    // final count in both cases.
    errstack_t *finish(errstack_t *error, const dun_replicate_file_t *target) {
        if (error == nullptr && target->sync) error = dun_trans_write_file_finish(record);
        update();
        return error;
    }
    // Takes the error so far and returns the one to report. The record goes first, then the
    // observer is detached, and the statistics are destroyed last because detaching still uses
    // them.
    errstack_t *close(errstack_t *error) {
        if (record != nullptr) {
            error = write_file_keep(error, dun_trans_write_file_close(record));
            dun_trans_write_file_destroy(record);
        }
        if (observed) error = write_file_keep(error, dun_write_file_stat_unobserve(stat, observer));
        dun_write_file_stat_destroy(stat);
        return error;
    }
};

}  // namespace

// Reads the BLOB block by block into one buffer and sends each block before reading the next.
// After the allocation there is a single way out: every failure falls through to the end, where
// the stream, the copy and the buffer are released in that order and the first error is kept.
errstack_t *dun_write_file_from_blob(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                     const void *tag, uint64_t tag_length, uint64_t offset, uint64_t length,
                                     const dun_replicate_file_t *target, trm_observe_t *observer) {
    WriteFileCopy copy(observer);
    void *buffer = mem_aligned_alloc(DUN_WRITE_FILE_CHUNK, 4096);
    dun_retrieve_stream_handle_t *stream = nullptr;
    errstack_t *error = copy.open(client, target);
    if (error == nullptr) {
        error = dun_handle_retrieve_stream_create(session, log, tag, tag_length, 1, 0, nullptr, &stream);
    }
    if (error == nullptr) {
        const uint64_t blob_length = dun_handle_retrieve_stream_get_length(stream);
        // Without a length, a BLOB of 1000 bytes read from offset 300 leaves 700. An offset at or
        // past the end gives 0, where the plain unsigned subtraction would wrap to a huge count;
        // the loop is then skipped. A given length is used as it is.
        uint64_t remaining = length != 0 ? length : (offset < blob_length ? blob_length - offset : 0);
        error = dun_handle_retrieve_stream_seek(stream, log, offset);
        while (error == nullptr && remaining > 0) {
            copy.update();
            const uint64_t want = remaining < DUN_WRITE_FILE_CHUNK ? remaining : DUN_WRITE_FILE_CHUNK;
            uint64_t got = 0;
            error = dun_handle_retrieve_stream_read(stream, log, buffer, want, &got);
            if (error != nullptr) break;
            const bool at_end = dun_handle_retrieve_stream_at_end(stream);
            // The read that reaches the end may still have brought bytes, so they are sent before
            // the end is acted on.
            if (got > 0) error = copy.send(buffer, got);
            if (error == nullptr) error = write_file_check_terminate();
            if (error != nullptr) break;
            // An empty read ends the loop as well, since `remaining` would never shrink again.
            // Leaving on equality here means the subtraction below always keeps something to read.
            if (at_end || got == 0 || remaining == got) break;
            remaining -= got;
        }
        error = copy.finish(error, target);
        if (error == nullptr) {
            dun_trans_replicate_log_file(log, dun_client_get_connection(client), true, target->name.c_str());
        }
    }
    if (stream != nullptr) error = write_file_keep(error, dun_handle_retrieve_stream_finish(stream, log));
    error = copy.close(error);
    mem_aligned_free(buffer);
    return error;
}

// Overlaps reading and sending with two buffers: while one block goes to the remote store, the
// read thread fills the other. Once the operation has started, every path runs to the end of the
// function, so the operation is always finished and the buffers are always freed.
errstack_t *dun_write_file_from_file(dun_session_handle_t *session, dun_client_t *client, log_t *log,
                                     const dun_replicate_file_t *source, const dun_replicate_file_t *target,
                                     trm_observe_t *observer) {
    errstack_t *error = dun_session_handle_operation_start(session, log, "Write file", 0, 0, 0);
    // Nothing has been allocated yet and the operation did not start, so this is the one early
    // return.
    if (error != nullptr) return error;
    uint64_t chunk = DUN_WRITE_FILE_CHUNK;
    // Rounds the chunk up to a whole number of source blocks. With a chunk of 10 and a block size
    // of 4, (10 + 3) / 4 is 3, which gives 12.
    if (source->block_size != 0) chunk = (chunk + source->block_size - 1) / source->block_size * source->block_size;
    dun_replicate_file_t sent = *target;
    // The target's own block size survives only for a direct target, and only from 1 up to the
    // chunk. Otherwise the chunk takes its place, in the local copy `sent`, so the caller's
    // descriptor is left alone.
    if (sent.block_size == 0 || sent.block_size > chunk || !sent.direct) sent.block_size = static_cast<uint32_t>(chunk);
    void *buffers[2] = {mem_aligned_alloc(chunk, 4096), mem_aligned_alloc(chunk, 4096)};
    WriteFileCopy copy(observer);
    file_object_t *file = nullptr;
    read_thread_t *reader = nullptr;
    error = copy.open(client, &sent);
    if (error == nullptr) {
        error = write_file_open_source(source, kWriteFileSourceFlags | (source->direct ? uint32_t{FILE_DIRECT} : uint32_t{0}),
                                       &file);
    }
    if (error == nullptr) error = write_file_position_source(file, source);
    if (error == nullptr) error = read_thread_create(&reader, nullptr, file);
    if (error == nullptr) {
        // The size of the load that starts after `done` bytes: with a length of 25 and a chunk of
        // 10 the loads are 10, 10 and 5. With a length set, `done` must be below it or the
        // subtraction wraps; `last` in the loop sees to that.
        auto next_load = [&](uint64_t done) {
            uint64_t n = chunk;
            if (source->length != 0 && source->length - done < n) n = source->length - done;
            return n;
        };
        int current = 0;
        uint64_t done = 0;
        // The first load starts ahead of the loop because each round begins by waiting for one.
        read_thread_load(reader, buffers[current], next_load(0));
        for (;;) {
            copy.update();
            uint64_t loaded = 0;
            bool end_of_file = false;
            error = read_thread_wait(reader, &loaded, &end_of_file);
            if (error != nullptr) {
                es_set_code(error, DUN_ERROR_FILE);
                break;
            }
            done += loaded;
            // Decided before the send, so that no load is started past the end of the file or of
            // the range. The block in hand is still sent when this is true.
            const bool last = end_of_file || loaded == 0 || (source->length != 0 && done >= source->length);
            // Goes into the other buffer, because the current one is about to be sent and must not
            // change until then.
            if (!last) read_thread_load(reader, buffers[1 - current], next_load(done));
            if (loaded > 0) error = copy.send(buffers[current], loaded);
            if (error == nullptr) error = write_file_check_terminate();
            if (error != nullptr) {
                // A load is still running into the other buffer. It has to be waited for before
                // the clean-up destroys the reader and frees the buffers; its own error is
                // dropped, as the send or the termination already gave one.
                if (!last) {
                    uint64_t ignored = 0;
                    bool ignored_end = false;
                    if (errstack_t *drained = read_thread_wait(reader, &ignored, &ignored_end)) es_destroy(drained);
                }
                break;
            }
            if (last) break;
            current = 1 - current;
        }
        error = copy.finish(error, target);
        if (error == nullptr) {
            dun_trans_replicate_log_file(log, dun_client_get_connection(client), true, source->name.c_str());
        }
    }
    error = copy.close(error);
    // The reader works on the file and the buffers, so it goes before both.
    if (reader != nullptr) read_thread_destroy(reader);
    if (file != nullptr) error = write_file_keep(error, file_close(file));
    mem_aligned_free(buffers[0]);
    mem_aligned_free(buffers[1]);
    if (error == nullptr) error = write_file_check_time(source);
    // Pairs with the operation start at the top, after failures too.
    dun_session_handle_operation_finish(session);
    return error;
}

// Reads and sends in turn with one buffer. The target is a BLOB stream and not a remote file, so
// WriteFileCopy is not used and the statistics are handled here. `tag` is filled before the source
// is closed and its time checked, so callers must go by the returned error and not by a tag that
// is set.
errstack_t *dun_write_file_to_blob(dun_client_t *client, log_t *log, const dun_replicate_file_t *source,
                                   const dun_store_filter_options_t *filter, const dun_store_options_t *options,
                                   std::string &tag, uint64_t *stored, trm_observe_t *observer) {
    *stored = 0;
    tag.clear();
    dun_write_file_stat_t *stat = nullptr;
    errstack_t *error = dun_write_file_stat_create(dun_client_get_connection(client), &stat);
    if (error == nullptr && observer != nullptr) error = dun_write_file_stat_observe(stat, observer);
    file_object_t *file = nullptr;
    if (error == nullptr) error = write_file_open_source(source, kWriteFileSourceFlags, &file);
    if (error == nullptr) error = write_file_position_source(file, source);
    dun_trans_stream_t *stream = nullptr;
    if (error == nullptr) {
        error = dun_trans_stream_open(client, DUN_TRANS_STREAM_CREATE_BLOB, DUN_TRANS_STREAM_WRITE_ONLY, filter,
                                      options, 1, nullptr, 0, log, &stream);
    }
    void *buffer = mem_aligned_alloc(DUN_WRITE_FILE_CHUNK, 4096);
    while (error == nullptr) {
        uint64_t want = DUN_WRITE_FILE_CHUNK;
        // With a length of 25 and a chunk of 10 the reads ask for 10, 10, 5 and then 0. At 0 the
        // read is skipped, `count` stays 0 and the loop ends below, the same way as at the end of
        // the file.
        if (source->length != 0 && source->length - *stored < want) want = source->length - *stored;
        uint64_t count = 0;
        if (want > 0) error = file_read(file, buffer, want, &count);
        if (error != nullptr) {
            es_set_code(error, DUN_ERROR_FILE);
            break;
        }
        if (count == 0) break;
        error = dun_trans_stream_write(stream, buffer, count);
        *stored += count;
        stat->data_bytes = *stored;
        if (error == nullptr) error = write_file_check_terminate();
        if (observer != nullptr) {
            if (errstack_t *failure = dun_write_file_stat_update(stat, observer)) es_destroy(failure);
        }
    }
    mem_aligned_free(buffer);
    if (stream != nullptr) {
        // Room for the widest tag; only the first tag_width bytes are the new tag.
        uint8_t made[DUN_BLOB_TAG_MAX_WIDTH] = {0};
        if (error == nullptr) {
            // Only a copy without errors is finished and yields a tag. After a failure the stream
            // is closed instead, and `tag` stays empty.
            error = dun_trans_stream_finish(stream, made);
            if (error == nullptr) tag.assign(reinterpret_cast<const char *>(made), stream->tag_width);
        } else {
            error = write_file_keep(error, dun_trans_stream_close(stream));
        }
        // Needed after a finish as well as after a close, and only here, since the tag width above
        // is read from the stream.
        dun_trans_stream_destroy(stream, log);
    }
    if (file != nullptr) error = write_file_keep(error, file_close(file));
    if (observer != nullptr) error = write_file_keep(error, dun_write_file_stat_unobserve(stat, observer));
    dun_write_file_stat_destroy(stat);
    if (error == nullptr) error = write_file_check_time(source);
    if (error == nullptr) {
        dun_trans_replicate_log_file(log, dun_client_get_connection(client), true, source->name.c_str());
    }
    return error;
}
