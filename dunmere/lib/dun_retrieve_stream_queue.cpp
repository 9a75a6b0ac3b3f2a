// The retrieve stream's asynchronous requests (served in order by the "retrieve_stream" thread)
// and its request buffers.
#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_retrieve_stream.h"
#include "dunmere/lib/dun_retrieve_stream_private.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Upper bound on one idle wait of the request thread. After each wait the loop looks at
// `thread_state` and the queue again.
constexpr uint64_t kRetrieveStreamThreadSliceMs = 100;
// Longest single wait of a collector, so that even a wait without end returns to the
// hard-termination check about every 5 seconds.
constexpr uint64_t kRetrieveStreamWaitSliceMs = 5000;

// Serves the queue strictly in order. The first `completed` entries of the deque are done and wait
// to be collected, so the entry at index `completed` is always the next to read. With 5 entries
// and `completed` 2, entries 0 and 1 can be collected and entry 2 is read next. The mutex is held
// except during the read itself, and the loop ends once dun_retrieve_stream_stop_requests has set
// the state to FINISHED.
void retrieve_stream_thread_main(void *argument) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(argument);
    trm_mutex_lock(stream->queue_mutex);
    stream->thread_state = DUN_RETRIEVE_STREAM_THREAD_RUNNING;
    condition_broadcast(stream->condition);
    while (stream->thread_state == DUN_RETRIEVE_STREAM_THREAD_RUNNING) {
        if (stream->completed == stream->requests->size()) {
            condition_timed_wait(stream->condition, kRetrieveStreamThreadSliceMs);
            continue;
        }
        dun_retrieve_stream_entry &entry = (*stream->requests)[stream->completed];
        TRM_ASSERT(entry.state == DUN_RETRIEVE_STREAM_ENTRY_QUEUED, "Retrieve stream request is not queued.");
        // TAKEN keeps dun_retrieve_stream_cancel from writing an error into a request that this
        // thread is using without the mutex.
        entry.state = DUN_RETRIEVE_STREAM_ENTRY_TAKEN;
        dun_retrieve_stream_request_t *request = entry.request;
        // Released for the length of the read so that callers can go on queueing, collecting and
        // cancelling. The entry reference is not used after this point, only the request pointer,
        // because a collector may pop entries from the front meanwhile.
        trm_mutex_unlock(stream->queue_mutex);

        // The thread is the request's only user until it is counted complete.
        uint8_t *address = nullptr;
        uint64_t count = 0;
        // A failed mapping skips the read. Like a failed read, it becomes the outcome of this one
        // request, and the thread goes on with the next.
        errstack_t *error = dun_stream_buffer_map(dun_retrieve_stream_request_get_buffer(request), &address);
        if (error == nullptr) {
            error = dun_retrieve_stream_read_at(stream, stream->log, address,
                                                dun_retrieve_stream_request_get_length(request),
                                                dun_retrieve_stream_request_get_offset(request), &count);
        }

        trm_mutex_lock(stream->queue_mutex);
        // Still the right entry if requests were collected during the read: each pop from the
        // front also lowers `completed` by one, so the index moves along with the entry. The
        // outcome is stored under the same hold of the mutex, so a collector can't see the request
        // counted but without its result.
        ++stream->completed;
        if (error == nullptr) {
            dun_retrieve_stream_request_set_retrieved(request, count);
        } else {
            dun_retrieve_stream_request_set_error(request, error);
        }
        // The one condition serves this thread, its starter and the collectors, so all are woken
        // and each tests its own state again.
        condition_broadcast(stream->condition);
    }
    trm_mutex_unlock(stream->queue_mutex);
}

// Call with `queue_mutex` held. FINISHED is final: no thread would serve the queue any more.
void retrieve_stream_not_finished(const dun_retrieve_stream_t *stream) {
    TRM_ASSERT(stream->thread_state != DUN_RETRIEVE_STREAM_THREAD_FINISHED, "Retrieve stream thread is finished.");
}

}  // namespace

// A snapshot: another caller may queue before the answer is used. Completed requests count as
// queued until they are collected, so collecting is what makes room.
uint64_t dun_retrieve_stream_request_room(dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    trm_mutex_lock(stream->queue_mutex);
    const uint64_t queued = stream->requests->size();
    trm_mutex_unlock(stream->queue_mutex);
    return stream->request_limit > queued ? stream->request_limit - queued : 0;
}

// All or nothing: the limit is tested for the whole batch before a token is given out. On success
// the queue holds the request pointers until they are collected or the stream is stopped; on an
// error they stay with the caller.
errstack_t *dun_retrieve_stream_queue_requests(dun_retrieve_stream_t *stream,
                                               dun_retrieve_stream_request_t *const *requests, uint64_t count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(requests != nullptr, "NULL array object.");
    if (count == 0) return nullptr;
    trm_mutex_lock(stream->queue_mutex);
    retrieve_stream_not_finished(stream);
    // Waits until the new thread has reported RUNNING, which it can do only once the wait gives up
    // the mutex. Without this, a stop that came first could have its FINISHED overwritten by the
    // thread's late RUNNING, and the join would never return. If the thread can't be created the
    // state stays NOT_STARTED, so a later call tries again.
    if (stream->thread_state == DUN_RETRIEVE_STREAM_THREAD_NOT_STARTED) {
        TRM_ASSERT(stream->thread == nullptr, "Background thread already active.");
        errstack_t *error = dun_wrapper_thread_create(nullptr, stream->log, retrieve_stream_thread_main, stream,
                                                      &stream->thread, "retrieve_stream");
        if (error != nullptr) {
            trm_mutex_unlock(stream->queue_mutex);
            return error;
        }
        while (stream->thread_state == DUN_RETRIEVE_STREAM_THREAD_NOT_STARTED) condition_wait(stream->condition);
    }
    errstack_t *error = nullptr;
    // The size includes completed but uncollected requests. With a limit of 10 and 7 entries held,
    // a batch of 3 fits and a batch of 4 is refused.
    if (stream->requests->size() + count > stream->request_limit) {
        error = es_create(DUN_ERROR_RESOURCES, "Retrieve stream queue limit reached.");
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            dun_retrieve_stream_request_check(requests[i]);
            dun_retrieve_stream_entry entry{requests[i], DUN_RETRIEVE_STREAM_ENTRY_NEW};
            dun_retrieve_stream_request_set_token(requests[i], ++stream->last_token);
            entry.state = DUN_RETRIEVE_STREAM_ENTRY_QUEUED;
            stream->requests->push_back(entry);
        }
        condition_broadcast(stream->condition);
    }
    trm_mutex_unlock(stream->queue_mutex);
    return error;
}

// The result tells only about the waiting: a request whose read failed is still handed out with a
// null result, its error inside it. The caller takes over the request.
errstack_t *dun_retrieve_stream_next_request(dun_retrieve_stream_t *stream, int64_t timeout_ms,
                                             dun_retrieve_stream_request_t **out) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(timeout_ms >= -1, "Invalid timeout value.");
    TRM_ASSERT(out != nullptr && *out == nullptr, "Request must be NULL.");
    const uint64_t began = dt_monotonic_ms();
    errstack_t *error = nullptr;
    trm_mutex_lock(stream->queue_mutex);
    for (;;) {
        retrieve_stream_not_finished(stream);
        // Tested before termination and timeout, so a request that is ready is handed out even
        // when the time has run out.
        if (stream->completed > 0) {
            *out = stream->requests->front().request;
            stream->requests->pop_front();
            --stream->completed;
            condition_broadcast(stream->condition);
            break;
        }
        if (ms_is_hard_terminating()) {
            error = es_create(DUN_ERROR_TERMINATING, "Hard terminating, operation cancelled.");
            break;
        }
        // Each wait is the time left, cut to one slice. A timeout of 12000 ms that nothing
        // interrupts is waited as 5000, 5000 and 2000.
        uint64_t wait = kRetrieveStreamWaitSliceMs;
        if (timeout_ms != -1) {
            const uint64_t now = dt_monotonic_ms();
            const uint64_t elapsed = now - began;
            const auto timeout = static_cast<uint64_t>(timeout_ms);
            if (now != began && elapsed >= timeout) {
                error = es_create(DUN_ERROR_TIMED_OUT, "Timeout occurred waiting for a retrieve stream request.");
                break;
            }
            // Until the clock moves the whole timeout is left; a wait of 0 just looks again.
            wait = elapsed >= timeout ? 0 : timeout - elapsed;
            if (wait > kRetrieveStreamWaitSliceMs) wait = kRetrieveStreamWaitSliceMs;
        }
        if (wait == 0) {
            // Letting go of the mutex for a moment gives the thread a chance to count a request
            // complete before the next look.
            trm_mutex_unlock(stream->queue_mutex);
            trm_mutex_lock(stream->queue_mutex);
        } else {
            condition_timed_wait(stream->condition, wait);
        }
    }
    trm_mutex_unlock(stream->queue_mutex);
    return error;
}

// Only a request still QUEUED is marked. It keeps its place, since the thread and the collectors
// rely on the order of the deque. For one already taken or completed the call changes nothing and
// still succeeds.
errstack_t *dun_retrieve_stream_cancel(dun_retrieve_stream_t *stream, uint64_t token) {
    dun_retrieve_stream_check(stream);
    trm_mutex_lock(stream->queue_mutex);
    retrieve_stream_not_finished(stream);
    errstack_t *error = nullptr;
    if (stream->thread_state == DUN_RETRIEVE_STREAM_THREAD_NOT_STARTED) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "Retrieve requests may only be cancelled after a request has been issued.");
    } else {
        dun_retrieve_stream_entry *found = nullptr;
        for (dun_retrieve_stream_entry &entry : *stream->requests) {
            if (dun_retrieve_stream_request_get_token(entry.request) == token) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) {
            error = es_create(DUN_ERROR_BAD_VALUE, "Unknown retrieve stream token.");
        } else if (found->state == DUN_RETRIEVE_STREAM_ENTRY_QUEUED) {
            dun_retrieve_stream_request_set_error(
                found->request, es_create(DUN_ERROR_TERMINATING, "Retrieve stream request cancelled by client."));
        }
    }
    trm_mutex_unlock(stream->queue_mutex);
    return error;
}

// A read in progress is finished first, because the thread tests its state only between requests.
// After the join nobody else works on the entries, and both uncollected and unserved ones are
// destroyed.
void dun_retrieve_stream_stop_requests(dun_retrieve_stream_t *stream) {
    if (stream->thread != nullptr) {
        trm_mutex_lock(stream->queue_mutex);
        stream->thread_state = DUN_RETRIEVE_STREAM_THREAD_FINISHED;
        condition_broadcast(stream->condition);
        // Must be released before the join: the thread needs the mutex to count its last request
        // and to leave its loop.
        trm_mutex_unlock(stream->queue_mutex);
        trm_thread_join(stream->thread);
        stream->thread = nullptr;
    }
    // Also covers a stream whose thread was never started, so that later queue calls hit the
    // assertion there too.
    stream->thread_state = DUN_RETRIEVE_STREAM_THREAD_FINISHED;
    trm_mutex_lock(stream->queue_mutex);
    if (!stream->requests->empty()) {
        DUN_LOG(stream->log, LOG_LEVEL_WARNING,
                "Retrieve stream destroyed while holding at least one retrieve stream request.");
    }
    for (dun_retrieve_stream_entry &entry : *stream->requests) {
        // The buffer is reached through its request, so it has to go first.
        if (dun_stream_buffer_t *buffer = dun_retrieve_stream_request_get_buffer(entry.request)) {
            dun_stream_buffer_destroy(buffer, stream->log);
        }
        dun_retrieve_stream_request_destroy(entry.request);
    }
    stream->requests->clear();
    stream->completed = 0;
    condition_broadcast(stream->condition);
    trm_mutex_unlock(stream->queue_mutex);
}

// Only private buffers are charged to `buffer_in_use`. The caller owns the result and gives it
// back through dun_retrieve_buffer_release, which takes the charge off again. On an error *out
// stays null and nothing is charged.
errstack_t *dun_retrieve_buffer_allocate(dun_retrieve_stream_t *stream, dun_server_access_t *access, uint32_t type,
                                         uint64_t size, uint64_t offset, int32_t segment_kind,
                                         const rope_t *segment_name, dun_stream_buffer_t **out) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(out != nullptr, "NULL output parameter.");
    *out = nullptr;
    dun_stream_buffer_t *buffer = nullptr;
    if (type == DUN_STREAM_BUFFER_SHARED) {
        buffer = dun_stream_buffer_create_shared(access, segment_name, segment_kind, size);
    } else {
        TRM_ASSERT(type == DUN_STREAM_BUFFER_PRIVATE, "Unknown stream buffer type.");
        // Comparing the size with the room left, not a sum with the limit, keeps a huge size from
        // overflowing. With a limit of 100 and 70 in use the room is 30, so 40 is refused and 30
        // still fits.
        const uint64_t room = stream->buffer_limit > stream->buffer_in_use ? stream->buffer_limit - stream->buffer_in_use
                                                                           : 0;
        if (room < size) {
            return es_create(DUN_ERROR_RESOURCES,
                             "Request would exceed the server's retrieve stream buffer memory limit. Limit %lu, used "
                             "%lu, requested %lu.",
                             stream->buffer_limit, stream->buffer_in_use, size);
        }
        buffer = dun_stream_buffer_create_private(size);
        stream->buffer_in_use += size;
    }
    dun_stream_buffer_set_offset(buffer, offset);
    *out = buffer;
    return nullptr;
}

void dun_retrieve_buffer_release(dun_retrieve_stream_t *stream, dun_stream_buffer_t *buffer) {
    dun_retrieve_stream_check(stream);
    if (dun_stream_buffer_get_type(buffer) == DUN_STREAM_BUFFER_PRIVATE) {
        // Remaining plus offset stands for the size charged at allocation: 61440 remaining at
        // offset 4096 gives back 65536. It has to be read before the buffer is destroyed.
        stream->buffer_in_use -= dun_stream_buffer_get_remaining(buffer) + dun_stream_buffer_get_offset(buffer);
    }
    dun_stream_buffer_destroy(buffer, stream->log);
}

uint64_t dun_retrieve_stream_get_buffer_memory(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    return stream->buffer_in_use;
}
