// Retrieves of the store client API: one BLOB, named by its tag, read through a started
// session by the store library's retrieve stream.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_handle_retrieve.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_local.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Flags of zeda2_retrieve_file.
constexpr uint64_t kRetrieveFileColocated = 0x2;
// This value and the block mode value must stay equal to the 0x4 and 0x8 that
// zeda2_check_file_flags tests, because zeda2_retrieve_file hands its flags word over to that
// check unchanged.
constexpr uint64_t kRetrieveFileMustNotExist = 0x4;
constexpr uint64_t kRetrieveFileBlockMode = 0x8;
constexpr uint64_t kRetrieveFileSocket = 0x4000;

// A retrieve goes from created to started, from there to in error if a seek or read fails, then
// through finishing back to created, where it can be started again. zeda2_retrieve_file does its
// whole transfer in the created state. The numbers are those listed for the `state` field of
// _zeda2_retrieve.
enum : int32_t { RETRIEVE_CREATED = 0, RETRIEVE_STARTED = 1, RETRIEVE_DESTROYED = 2, RETRIEVE_IN_ERROR = 3, RETRIEVE_FINISHING = 4 };

// Asynchronous retrieve requests are not offered by this client at all.
zeda2_error_t asynchronous_unsupported(const char *function, char **error_text) {
    // The answer still passes through the frame, so a failing state check comes first and the call
    // leaves its trace lines. The request functions pass on none of their other arguments, so a
    // NULL retrieve gets the same answer as a good one.
    return zeda2_frame(function, error_text, [&] {
        return zeda_api_fail(error_text, ZEDA2_STATUS_FEATURE_UNSUPPORTED, "%s() failed: Asynchronous retrieve not supported.",
                             function);
    });
}

// The refusals of every state but started, under the retrieve's mutex.
zeda2_error_t refuse_state(const char *function, const _zeda2_retrieve_t *retrieve, char **error_text) {
    // Success here means that the stream is open and may be used. Callers that accept a different
    // state must test for started themselves before calling this, as zeda2_retrieve_start does, or
    // they would take the success for permission to go on.
    switch (retrieve->state) {
        case RETRIEVE_STARTED:
            return ZEDA2_STATUS_SUCCESS;
        case RETRIEVE_CREATED:
            return zeda_api_fail(error_text, ZEDA2_STATUS_NOT_STARTED, "%s() failed: Retrieve not started.", function);
        case RETRIEVE_IN_ERROR:
            return zeda_api_fail(error_text, ZEDA2_STATUS_IN_ERROR, "%s() failed: Retrieve context in error.", function);
        case RETRIEVE_FINISHING:
            return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE,
                                 "%s() failed: Retrieve context is in the finish state.", function);
        default:
            TRM_ASSERT(false, "Encountered retrieve context in ZEDA_RETRIEVE_DESTROYED state");
            return ZEDA2_STATUS_INTERNAL_ERROR;
    }
}

dun_session_handle_t *retrieve_session_handle(const _zeda2_retrieve_t *retrieve) { return retrieve->session->session_handle; }

log_t *retrieve_handle_log(const _zeda2_retrieve_t *retrieve) { return retrieve->handle->log; }

// Finishes the stream in every case; the retrieve is back to created.
errstack_t *finish_stream(_zeda2_retrieve_t *retrieve) {
    // The caller holds the retrieve's mutex. A retrieve that was not started has no stream, and
    // then this just resets the fields and returns NULL. The stream pointer is cleared even when
    // the finish fails, so the same stream is not finished a second time by a later destroy.
    errstack_t *error = nullptr;
    if (retrieve->stream != nullptr) error = dun_handle_retrieve_stream_finish(retrieve->stream, retrieve_handle_log(retrieve));
    retrieve->stream = nullptr;
    retrieve->state = RETRIEVE_CREATED;
    // The colocation choice belongs to one start: clearing it makes zeda2_retrieve_buffer refuse
    // shared memory again until the next colocated start.
    retrieve->colocated = 0;
    retrieve->buffering = 0;
    retrieve->blob_length = 0;
    return error;
}

// Reads into the file at its present offset, a chunk at a time through a transfer buffer
// from the huge-page pool, until the end of the BLOB or `length` bytes (0: to the end); the
// file's offset is set back to where it was. The first error is kept.
errstack_t *read_into_file(_zeda2_retrieve_t *retrieve, _zeda2_buffer_t *buffer, uint64_t length,
                           uint64_t *total) {
    const uint64_t block = buffer->block_size != 0 ? buffer->block_size : 1;
    // The share of 2 gives each chunk at most half of the transfer size. With 512-byte blocks a
    // transfer size of 5 MiB gives 2.5 MiB, cut to one huge page of 2 MiB. Below 4 MiB the result
    // is 0 and the assertion fires, so RetrieveBufferSize has to be at least that for file
    // buffers.
    const uint64_t chunk = zeda2_transfer_chunk(retrieve->transfer_size, 2, buffer->block_size);
    TRM_ASSERT(chunk != 0, "Zero length retrieve buffer!");
    // The transfer buffer stays with the retrieve for later calls and later starts, and is
    // released by zeda2_retrieve_destroy; finishing the stream does not free it.
    zeda2_transfer_buffer(&retrieve->transfer_buffer, &retrieve->transfer_buffer_size, chunk);
    if (buffer->file == nullptr) return dun_feature_stub();   // attached by name only
    // The chunk is rounded to blocks again because the cut to whole huge pages can undo the first
    // rounding. With a block of 520 bytes a chunk of 2097152 becomes 2096640, which is 4032
    // blocks; with 512 it stays as it is. A `length` that fits into one chunk is asked for
    // exactly.
    uint64_t asked = length != 0 && length <= chunk ? length : chunk - chunk % block;
    uint64_t noted = 0;
    if (errstack_t *error = file_tell(buffer->file, &noted)) return error;
    errstack_t *error = nullptr;
    *total = 0;
    // Two things end the loop normally: the end of the BLOB, or `asked` falling to 0 once `length`
    // bytes are written. With `length` 0 `asked` keeps its first value, so only the stream ends
    // it.
    while (asked > 0 && !dun_handle_retrieve_stream_at_end(retrieve->stream)) {
        uint64_t got = 0;
        error = dun_handle_retrieve_stream_read(retrieve->stream, retrieve_handle_log(retrieve), retrieve->transfer_buffer,
                                                asked, &got);
        // A read that brings nothing also ends the loop; without that test a stream not yet at its
        // end could keep it turning without progress.
        if (error != nullptr || got == 0) break;
        error = dun_wrapper_file_write(nullptr, nullptr, buffer->file_error_mode, buffer->file,
                                       retrieve->transfer_buffer, got);
        if (error != nullptr) {
            // The code is replaced before the text is pushed because the API status is derived
            // from the stack's code: a failed write is thus reported as a file error, whatever the
            // file layer had set. The chunk that failed is not added to `*total`.
            es_set_code(error, DUN_ERROR_FILE);
            es_push(error, "Error retrieving BLOB to file \"%s\".",
                    buffer->file_name != nullptr ? buffer->file_name->data : "");
            break;
        }
        *total += got;
        // With a chunk of 2 MiB and a `length` of 5 MiB, full reads ask for 2, 2 and 1 MiB, and
        // then 0 stops the loop. Short reads are made up for, since the rest is worked out from
        // what was really written.
        if (length != 0) asked = std::min(chunk, length - *total);
    }
    // This runs after a failed transfer too. Just one stack can be returned, so a failing seek is
    // reported when the transfer went well and is destroyed otherwise; dropping it without
    // es_destroy would leak it.
    errstack_t *sought = dun_wrapper_file_seek(nullptr, nullptr, buffer->file_error_mode, buffer->file,
                                               static_cast<int64_t>(noted), SEEK_SET);
    if (error == nullptr) return sought;
    if (sought != nullptr) es_destroy(sought);
    return error;
}

// Needs an open stream and the retrieve's mutex. For a BLOB of 100 bytes, position 30 gives 70. A
// position at or past the end gives 0, where a plain unsigned subtraction would wrap to a huge
// count.
uint64_t remaining(const _zeda2_retrieve_t *retrieve) {
    const uint64_t position = dun_handle_retrieve_stream_tell(retrieve->stream);
    return position < retrieve->blob_length ? retrieve->blob_length - position : 0;
}

}  // namespace

extern "C" {

zeda2_error_t zeda2_retrieve_create(_zeda2_session_t *session, uint64_t flags, _zeda2_retrieve_t **p_zeda_retrieve,
                                    char **error_text) {
    const char *function = "zeda2_retrieve_create";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        // The arguments are checked before anything is allocated, so a refused create leaves
        // nothing to free and the session's state as it was.
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, p_zeda_retrieve, "p_zeda_retrieve", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_session_idle(function, session, error_text)) return status;
        auto *retrieve = static_cast<_zeda2_retrieve_t *>(trm_mem_alloc(sizeof(_zeda2_retrieve_t)));
        // The zeros matter beyond tidiness: finish_stream takes a NULL stream as none open, and
        // zeda2_transfer_buffer takes a NULL buffer as none allocated yet.
        memset(retrieve, 0, sizeof *retrieve);
        retrieve->head_guard = ZEDA2_RETRIEVE_GUARD_HEAD;
        retrieve->tail_guard = ZEDA2_RETRIEVE_GUARD_TAIL;
        retrieve->state = RETRIEVE_CREATED;
        retrieve->mutex = trm_mutex_create("ZEDA Retrieve", false, TRM_MUTEX_LEVEL_ANY);
        // Handle and session are borrowed, not owned. Both must outlive the retrieve: its calls
        // reach the log and the store session through them, and destroying it writes the session's
        // state.
        retrieve->handle = session->handle;
        retrieve->session = session;
        const int64_t size = dun_settings_get_integer(dun_handle_get_settings(session->handle->handle),
                                                      DUN_SETTING_RetrieveBufferSize);
        // A setting of zero or less is stored as 0 and does not fail the create. Reads into memory
        // do not use the value; a read into a file buffer would stop at the chunk assertion.
        retrieve->transfer_size = size > 0 ? static_cast<uint64_t>(size) : 0;
        retrieve->hold = mutex_variable_create(0, "Retrieve API hold count");
        TRM_ASSERT(zeda2_check_retrieve(retrieve, nullptr) == ZEDA2_STATUS_SUCCESS,
                   "Retrieve handle corrupted during creation");
        *p_zeda_retrieve = retrieve;
        // The session is marked as in operation until the retrieve is destroyed, not just until it
        // is finished. The state is tested again under the session's mutex, so another retrieve or
        // store that took the session since the check above trips the assertion.
        zeda2_session_set_state(session, ZEDA2_SESSION_IN_OPERATION, true);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_retrieve_start(_zeda2_retrieve_t *retrieve, _zeda2_tag_t *p_tag, uint64_t flags, char **error_text) {
    const char *function = "zeda2_retrieve_start";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0x2 | 0x40000, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        // zeda2_error_from_stack leaves the status alone when there is no error, so it has to
        // start as success.
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(zeda2_check_tag(p_tag, dun_handle_get_tag_width(retrieve->handle->handle)), function,
                               &status, error_text);
        if (status != ZEDA2_STATUS_SUCCESS) return status;
        errstack_t *error = nullptr;
        {
            // The scope ends before the error stack is turned into text, so the mutex covers the
            // state change and the exchange that opens the stream, and nothing more.
            zeda2_object_lock lock(retrieve->mutex);
            if (retrieve->state == RETRIEVE_STARTED) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                                     function);
            }
            // The started state has been dealt with above, so refuse_state cannot answer success
            // here.
            if (retrieve->state != RETRIEVE_CREATED) return refuse_state(function, retrieve, error_text);
            retrieve->colocated = (flags & 0x2) != 0;
            retrieve->buffering = (flags & 0x40000) != 0 ? 1 : 0;
            // Here a session of another type is an error, whereas zeda2_retrieve_file takes the
            // ordinary path for it. The state is still created at this point, so the caller can
            // start again without the flag.
            if (retrieve->colocated && dun_session_handle_get_type(retrieve_session_handle(retrieve)) != DUN_SESSION_HANDLE_REMOTE) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                     "%s() failed: ZEDA2_FLAG_COLOCATED can not be used with non-remote handles.",
                                     function);
            }
            const uint8_t *tag = zeda2_tag_bytes(p_tag);
            // The first byte of the tag is its length and the bytes follow: for a 20-byte tag,
            // `tag[0]` is 20 and the data is `tag[1]` to `tag[20]`. zeda2_check_tag has already
            // matched that length to the width of the store's tags.
            error = dun_handle_retrieve_stream_create(retrieve_session_handle(retrieve), retrieve_handle_log(retrieve), tag + 1, tag[0],
                                                      retrieve->buffering, retrieve->colocated, nullptr,
                                                      &retrieve->stream);
            // A failed open leaves the state created, so the caller may start again without a
            // finish. The length is kept because remaining() measures against it after each seek
            // and read.
            if (error == nullptr) {
                retrieve->state = RETRIEVE_STARTED;
                retrieve->blob_length = dun_handle_retrieve_stream_get_length(retrieve->stream);
            }
        }
        zeda2_error_from_stack(error, function, &status, error_text);
        return status;
    });
}

zeda2_error_t zeda2_retrieve_seek(_zeda2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                                  uint64_t *bytes_remaining, char **error_text) {
    const char *function = "zeda2_retrieve_seek";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, bytes_remaining, "bytes_remaining", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        *bytes_remaining = 0;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(retrieve->mutex);
            // `*bytes_remaining` was set to 0 before this, so a refused or failed seek leaves 0
            // and not the caller's old value.
            if (zeda2_error_t status = refuse_state(function, retrieve, error_text)) return status;
            error = dun_handle_retrieve_stream_seek(retrieve->stream, retrieve_handle_log(retrieve), offset);
            // After a failed seek the retrieve accepts just a finish or a destroy; seeks, reads
            // and starts are refused as in error.
            if (error != nullptr) retrieve->state = RETRIEVE_IN_ERROR; else *bytes_remaining = remaining(retrieve);
        }
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, function, &status, error_text);
        return status;
    });
}

zeda2_error_t zeda2_retrieve_buffer(_zeda2_retrieve_t *retrieve, _zeda2_buffer_t *buffer, uint64_t length,
                                    uint64_t flags, uint64_t *bytes_retrieved, uint64_t *bytes_remaining,
                                    char **error_text) {
    const char *function = "zeda2_retrieve_buffer";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, bytes_retrieved, "bytes_retrieved", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_parameter(function, bytes_remaining, "bytes_remaining", error_text)) {
            return status;
        }
        *bytes_retrieved = 0;
        *bytes_remaining = 0;
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_buffer(function, buffer, error_text)) return status;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(retrieve->mutex);
            const bool shared = buffer->type == ZEDA2_BUFFER_SHARED_MEMORY;
            // Shared memory needs a colocated retrieve and plain memory one that is not; file
            // buffers pass either way. This comes before the state check, so it wins over "not
            // started", and it leaves the state alone, so a started retrieve can go on with a
            // fitting buffer.
            if ((!retrieve->colocated && shared) || (retrieve->colocated && buffer->type == ZEDA2_BUFFER_MEMORY)) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                     "%s() failed: Buffer type is incompatible with colocation.", function);
            }
            if (zeda2_error_t status = refuse_state(function, retrieve, error_text)) return status;
            if (buffer->type == ZEDA2_BUFFER_MEMORY || shared) {
                // With a buffer of 8192 bytes at position 4096, a `length` of 4096 passes and 4097
                // is refused. The refusal is raised as a store error, so it puts the retrieve in
                // error like a failed read.
                if (buffer->position + length > buffer->length) {
                    error = es_create(DUN_ERROR_BAD_VALUE, "Data length exceeds buffer length.");
                } else {
                    // A `length` of 0 means the rest of the buffer, 4096 bytes in that example.
                    // The test above also covers a position past the end, so the subtraction
                    // cannot wrap.
                    const uint64_t n = length == 0 ? buffer->length - buffer->position : length;
                    uint64_t got = 0;
                    if (shared) {
                        error = dun_handle_retrieve_stream_read_shared(retrieve->stream, buffer->shared_memory_key->data,
                                                                       buffer->shared_memory_kind, buffer->position,
                                                                       n, &got);
                    } else {
                        // The caller's memory, attached for reading into.
                        void *into = const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer->memory)) + buffer->position;
                        error = dun_handle_retrieve_stream_read(retrieve->stream, retrieve_handle_log(retrieve), into, n, &got);
                    }
                    if (error == nullptr) {
                        // The position moves by what arrived, not by what was asked, so successive
                        // calls fill the buffer without gaps.
                        buffer->position += got;
                        *bytes_retrieved = got;
                    }
                }
            } else if (buffer->type == ZEDA2_BUFFER_FILE) {
                // The count is written as the file grows, so after an error it can be above 0 and
                // tells how much reached the file. For memory buffers it stays 0 on an error.
                error = read_into_file(retrieve, buffer, length, bytes_retrieved);
            }
            if (error != nullptr) retrieve->state = RETRIEVE_IN_ERROR;
            // A server that ended the stream with its error leaves no position to ask for.
            if (error == nullptr) *bytes_remaining = remaining(retrieve);
        }
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, function, &status, error_text);
        return status;
    });
}

// The BLOB's length or the stream's position, in the started state only.
static zeda2_error_t retrieve_figure(const char *function, _zeda2_retrieve_t *retrieve, uint64_t flags,
                                     uint64_t *out, const char *name, bool length, char **error_text) {
    // `length` picks the BLOB's length over the position. Both are asked of the stream, which
    // exists in the started state. The object lock ends with the lambda, before the frame takes
    // the global mutex for its RETURN line, so the two are not held together.
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, out, name, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        *out = 0;
        zeda2_object_lock lock(retrieve->mutex);
        if (zeda2_error_t status = refuse_state(function, retrieve, error_text)) return status;
        *out = length ? dun_handle_retrieve_stream_get_length(retrieve->stream)
                      : dun_handle_retrieve_stream_tell(retrieve->stream);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_retrieve_get_length(_zeda2_retrieve_t *retrieve, uint64_t flags, uint64_t *blob_length,
                                        char **error_text) {
    return retrieve_figure("zeda2_retrieve_get_length", retrieve, flags, blob_length, "blob_length", true, error_text);
}

zeda2_error_t zeda2_retrieve_tell(_zeda2_retrieve_t *retrieve, uint64_t flags, uint64_t *blob_offset,
                                  char **error_text) {
    return retrieve_figure("zeda2_retrieve_tell", retrieve, flags, blob_offset, "blob_offset", false, error_text);
}

zeda2_error_t zeda2_retrieve_finish(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text) {
    const char *function = "zeda2_retrieve_finish";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        {
            zeda2_object_lock lock(retrieve->mutex);
            if (retrieve->state == RETRIEVE_FINISHING) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE,
                                     "%s() failed: Retrieve context already finising in another thread.", function);
            }
            // A retrieve in error may be finished, which is how it becomes usable again. A created
            // one is refused as not started.
            if (retrieve->state != RETRIEVE_STARTED && retrieve->state != RETRIEVE_IN_ERROR) {
                return refuse_state(function, retrieve, error_text);
            }
            // The state is set before the mutex is released for the wait below. Other calls can
            // then take the mutex and be refused as in use, instead of reading from a stream about
            // to go away.
            retrieve->state = RETRIEVE_FINISHING;
        }
        mutex_variable_wait_equal(retrieve->hold, 0);
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(retrieve->mutex);
            error = finish_stream(retrieve);
        }
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(error, function, &status, error_text);
        return status;
    });
}

zeda2_error_t zeda2_retrieve_destroy(_zeda2_retrieve_t *retrieve, uint64_t flags, char **error_text) {
    const char *function = "zeda2_retrieve_destroy";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        // Mutex and session are copied out because the retrieve is freed before they are last
        // used. The mutex is locked by hand since a scoped lock could not be followed by
        // destroying it within the same scope.
        trm_mutex_t *mutex = retrieve->mutex;
        trm_mutex_lock(mutex);
        if (retrieve->state == RETRIEVE_STARTED) {
            trm_mutex_unlock(mutex);
            return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE, "%s() failed: Retrieve in use.", function);
        }
        TRM_ASSERT(retrieve->state != RETRIEVE_DESTROYED, "Encountered retrieve context in ZEDA_RETRIEVE_DESTROYED state");
        // A retrieve left in error still holds its stream: it is finished first, so that the
        // connection is never left inside an open StreamBLOB.
        errstack_t *error = finish_stream(retrieve);
        // A failed finish does not stop the destroy: its error is dropped and the call still
        // succeeds.
        if (error != nullptr) es_destroy(error);
        _zeda2_session_t *session = retrieve->session;
        retrieve->head_guard = ZEDA2_RETRIEVE_DEAD_HEAD;
        retrieve->handle = nullptr;
        retrieve->session = nullptr;
        retrieve->state = RETRIEVE_DESTROYED;
        if (retrieve->transfer_buffer != nullptr) mem_huge_page_free(retrieve->transfer_buffer);
        mutex_variable_destroy(retrieve->hold);
        retrieve->tail_guard = ZEDA2_RETRIEVE_DEAD_TAIL;
        trm_mem_free(retrieve);
        trm_mutex_unlock(mutex);
        trm_mutex_destroy(mutex);
        // This comes after the retrieve's mutex is released, as zeda2_session_set_state requires.
        // It puts the session back to started, so that a new retrieve or store can be made on it.
        zeda2_session_set_state(session, ZEDA2_SESSION_STARTED, false);
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_retrieve_file(_zeda2_retrieve_t *retrieve, _zeda2_tag_t *p_tag, const uint64_t *range,
                                  const char *file_path_name, uint64_t *result_range, uint32_t block_size,
                                  uint64_t flags, char **error_text) {
    const char *function = "zeda2_retrieve_file";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        // Bit 62 turns `check` off, which the colocated and the whole-file retrieves below take as
        // an argument.
        const uint64_t no_check = uint64_t{1} << 62;
        if (zeda2_error_t status =
                zeda2_check_flags(function, flags, kRetrieveFileColocated | kRetrieveFileMustNotExist |
                                                       kRetrieveFileBlockMode | kRetrieveFileSocket | no_check,
                                  error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_parameter(function, file_path_name, "file_path_name", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_retrieve(retrieve, error_text)) return status;
        zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
        zeda2_error_from_stack(zeda2_check_tag(p_tag, dun_handle_get_tag_width(retrieve->handle->handle)), function,
                               &status, error_text);
        if (status != ZEDA2_STATUS_SUCCESS) return status;
        if (zeda2_error_t refused = zeda2_check_file_flags(function, file_path_name, "file_path_name", flags,
                                                           block_size, 0, error_text)) {
            return refused;
        }
        // The mutex is held for the whole transfer while the state stays created, so a start or
        // another file retrieve on the same object waits here until this one is done. No stream is
        // kept in the retrieve.
        zeda2_object_lock lock(retrieve->mutex);
        if (retrieve->state == RETRIEVE_STARTED) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                                 function);
        }
        if (retrieve->state != RETRIEVE_CREATED) return refuse_state(function, retrieve, error_text);
        dun_session_handle_t *session = retrieve_session_handle(retrieve);
        const uint8_t *tag = zeda2_tag_bytes(p_tag);
        const uint64_t offset = range != nullptr ? range[0] : 0;
        // A length of 0 reaches to the end of the BLOB.
        const uint64_t length = range != nullptr && range[1] != 0 ? range[1] : UINT64_MAX;
        errstack_t *error = nullptr;
        if (result_range != nullptr) {
            bool exists = false;
            uint64_t blob_length = 0;
            // The length is looked up just for callers that want the resulting range. If the BLOB
            // is not found, `result_range` stays untouched and the retrieve below goes ahead and
            // gives its own answer.
            error = dun_handle_query_blob_length(session, retrieve_handle_log(retrieve), tag + 1, tag[0], &exists,
                                                 &blob_length);
            if (error == nullptr && exists) {
                if (blob_length < offset) {
                    return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                         "%s() failed: The offset specified is greater than the BLOB length.",
                                         function);
                }
                // For a BLOB of 1000 bytes and offset 200, a length of 0 or 900 gives 800, and 300
                // gives 300. The test above keeps the subtraction from wrapping; an offset equal
                // to the BLOB's length passes and gives 0.
                result_range[1] = std::min(length, blob_length - offset);
            }
        }
        dun_file_description_t file{};
        file.path = file_path_name;
        file.unit = (flags & kRetrieveFileBlockMode) != 0 ? block_size : 512;
        file.direct = (flags & kRetrieveFileBlockMode) != 0;
        file.socket = (flags & kRetrieveFileSocket) != 0;
        const bool check = (flags & no_check) == 0;
        // The colocated path needs both the flag and a remote session, and handles ranges itself.
        // Otherwise a non-NULL `range` picks the range call, even {0, 0}, which stands for the
        // whole BLOB. An error from the length query skips all three.
        if (error == nullptr && (flags & kRetrieveFileColocated) != 0 &&
            dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_REMOTE) {
            error = dun_trans_retrieve(dun_client_get_connection(dun_session_handle_get_client(session)), &file,
                                       tag + 1, tag[0], range != nullptr, offset, length, check);
        } else if (error == nullptr && range != nullptr) {
            error = dun_handle_retrieve_file_range(session, retrieve_handle_log(retrieve), nullptr, tag + 1, tag[0],
                                                   &file, offset, length, nullptr);
        } else if (error == nullptr) {
            error = dun_handle_retrieve_file(session, retrieve_handle_log(retrieve), nullptr, tag + 1, tag[0], &file,
                                             check, nullptr);
        }
        zeda2_error_from_stack(error, function, &status, error_text);
        return status;
    });
}

zeda2_error_t zeda2_retrieve_request_issue_list(_zeda2_retrieve_t *, void *, uint32_t, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_issue_list", error_text);
}

zeda2_error_t zeda2_retrieve_request_next(_zeda2_retrieve_t *, int64_t, void **, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_next", error_text);
}

zeda2_error_t zeda2_retrieve_request_cancel(_zeda2_retrieve_t *, uint64_t, uint64_t, char **error_text) {
    return asynchronous_unsupported("zeda2_retrieve_request_cancel", error_text);
}

}  // extern "C"
