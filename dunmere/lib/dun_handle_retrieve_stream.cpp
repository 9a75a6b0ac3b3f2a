// Handle retrieve streams over the local pool or StreamBLOB.
#include "dunmere/lib/dun_handle_retrieve_stream.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

const dun_local_pool_ops_t *retrieve_stream_pool_ops() {
    const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
    TRM_ASSERT(ops != nullptr && ops->retrieve_open != nullptr, "The local pool went away while a stream was open.");
    return ops;
}

bool retrieve_stream_is_local(const dun_retrieve_stream_handle_t *stream) {
    const uint32_t type = dun_session_handle_get_type(stream->session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return type == DUN_SESSION_HANDLE_LOCAL;
}

void retrieve_stream_release(dun_retrieve_stream_handle_t *stream) {
    stream->head_guard = DUN_RETRIEVE_STREAM_HANDLE_DEAD_HEAD;
    stream->tail_guard = DUN_RETRIEVE_STREAM_HANDLE_DEAD_TAIL;
    trm_mem_free(stream);
}

}  // namespace

void dun_handle_retrieve_stream_check(const dun_retrieve_stream_handle_t *stream) {
    TRM_ASSERT(stream != nullptr, "Retrieve stream is NULL.");
    TRM_ASSERT(stream->head_guard == DUN_RETRIEVE_STREAM_HANDLE_GUARD_HEAD, "Retrieve stream mag1.");
    TRM_ASSERT(stream->tail_guard == DUN_RETRIEVE_STREAM_HANDLE_GUARD_TAIL, "Retrieve stream mag2.");
    TRM_ASSERT((stream->local_stream == nullptr) != (stream->remote_stream == nullptr), "Retrieve stream is mixed.");
}

errstack_t *dun_handle_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                              uint64_t tag_length, int32_t flags, int32_t colocated,
                                              trm_observe_t *, dun_retrieve_stream_handle_t **out) {
    dun_session_handle_check(session);
    *out = nullptr;
    auto *stream = static_cast<dun_retrieve_stream_handle_t *>(trm_mem_alloc(sizeof(dun_retrieve_stream_handle_t)));
    memset(stream, 0, sizeof *stream);
    stream->head_guard = DUN_RETRIEVE_STREAM_HANDLE_GUARD_HEAD;
    stream->tail_guard = DUN_RETRIEVE_STREAM_HANDLE_GUARD_TAIL;
    stream->session = session;
    stream->colocated = colocated;
    errstack_t *error = nullptr;
    if (retrieve_stream_is_local(stream)) {
        const dun_local_pool_ops_t *ops = dun_local_pool_get_ops();
        if (ops == nullptr || ops->retrieve_open == nullptr) {
            error = dun_feature_stub();
        } else {
            error = ops->retrieve_open(ops->context, dun_handle_get_dunmere(dun_session_handle_get_handle(session))->pool,
                                       dun_session_handle_get_transaction(session), log, tag, tag_length, flags,
                                       &stream->local_stream);
        }
    } else {
        error = dun_trans_stream_open(dun_session_handle_get_client(session), DUN_TRANS_STREAM_OPEN_BLOB,
                                      DUN_TRANS_STREAM_READ_ONLY, nullptr, nullptr, flags, tag, tag_length, log,
                                      &stream->remote_stream);
    }
    if (error != nullptr) {
        retrieve_stream_release(stream);
        return error;
    }
    *out = stream;
    return nullptr;
}

uint64_t dun_handle_retrieve_stream_get_length(const dun_retrieve_stream_handle_t *stream) {
    dun_handle_retrieve_stream_check(stream);
    if (retrieve_stream_is_local(stream)) return retrieve_stream_pool_ops()->retrieve_length(retrieve_stream_pool_ops()->context, stream->local_stream);
    return dun_trans_stream_get_length(stream->remote_stream);
}

errstack_t *dun_handle_retrieve_stream_seek(dun_retrieve_stream_handle_t *stream, log_t *, uint64_t offset) {
    dun_handle_retrieve_stream_check(stream);
    if (retrieve_stream_is_local(stream)) return retrieve_stream_pool_ops()->retrieve_seek(retrieve_stream_pool_ops()->context, stream->local_stream, offset);
    return dun_trans_stream_seek(stream->remote_stream, offset);
}

uint64_t dun_handle_retrieve_stream_tell(const dun_retrieve_stream_handle_t *stream) {
    dun_handle_retrieve_stream_check(stream);
    if (retrieve_stream_is_local(stream)) return retrieve_stream_pool_ops()->retrieve_tell(retrieve_stream_pool_ops()->context, stream->local_stream);
    return dun_trans_stream_tell(stream->remote_stream);
}

bool dun_handle_retrieve_stream_at_end(const dun_retrieve_stream_handle_t *stream) {
    dun_handle_retrieve_stream_check(stream);
    if (retrieve_stream_is_local(stream)) return retrieve_stream_pool_ops()->retrieve_at_end(retrieve_stream_pool_ops()->context, stream->local_stream);
    return dun_trans_stream_at_end(stream->remote_stream);
}

errstack_t *dun_handle_retrieve_stream_read(dun_retrieve_stream_handle_t *stream, log_t *, void *buffer,
                                            uint64_t count, uint64_t *count_read) {
    dun_handle_retrieve_stream_check(stream);
    *count_read = 0;
    if (retrieve_stream_is_local(stream)) {
        return retrieve_stream_pool_ops()->retrieve_read(retrieve_stream_pool_ops()->context, stream->local_stream, buffer, count, count_read);
    }
    TRM_ASSERT(stream->colocated == 0, "Calling non-colocated retrieve for colocated retrieve.");
    return dun_trans_stream_read(stream->remote_stream, buffer, count, count_read);
}

errstack_t *dun_handle_retrieve_stream_read_shared(dun_retrieve_stream_handle_t *stream, const char *, uint64_t,
                                                   uint64_t, uint64_t *count_read) {
    dun_handle_retrieve_stream_check(stream);
    *count_read = 0;
    if (retrieve_stream_is_local(stream)) {
        return dun_error_not_supported("84E041AC", "The shared memory interface is not supported in local mode.");
    }
    TRM_ASSERT(stream->colocated != 0, "Calling colocated retrieve for non-colocated retrieve.");
    return dun_feature_stub();
}

errstack_t *dun_handle_retrieve_stream_buffer_allocate(dun_retrieve_stream_handle_t *stream, void *, uint64_t,
                                                       void **buffer) {
    dun_handle_retrieve_stream_check(stream);
    *buffer = nullptr;
    if (retrieve_stream_is_local(stream)) return dun_feature_stub();
    return dun_error_not_supported(
        "406766C1", "The budget buffer create interface is not supported in a remote retrieve. remote retrieve.");
}

void dun_handle_retrieve_stream_buffer_release(dun_retrieve_stream_handle_t *stream, void *buffer) {
    dun_handle_retrieve_stream_check(stream);
    if (retrieve_stream_is_local(stream) && buffer != nullptr) trm_mem_free(buffer);
}

errstack_t *dun_handle_retrieve_stream_check_final_hash(dun_retrieve_stream_handle_t *stream, log_t *,
                                                        const void *computed, const void *expected,
                                                        uint64_t count) {
    dun_handle_retrieve_stream_check(stream);
    if (memcmp(computed, expected, count) == 0) return nullptr;
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #F134D537.");
    es_push(error, "Final hash check failed.");
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

errstack_t *dun_handle_retrieve_stream_finish(dun_retrieve_stream_handle_t *stream, log_t *log) {
    dun_handle_retrieve_stream_check(stream);
    errstack_t *error = nullptr;
    if (retrieve_stream_is_local(stream)) {
        error = retrieve_stream_pool_ops()->retrieve_finish(retrieve_stream_pool_ops()->context, stream->local_stream, log);
    } else {
        if (!dun_trans_stream_is_closed(stream->remote_stream)) {
            error = dun_trans_stream_finish(stream->remote_stream, nullptr);
        }
        dun_trans_stream_destroy(stream->remote_stream, log);
    }
    retrieve_stream_release(stream);
    return error;
}
