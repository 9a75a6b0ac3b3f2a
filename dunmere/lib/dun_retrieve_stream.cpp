// The local retrieve stream: creation and its undoing, the observed values, the synchronous entry
// points (their rounds are dun_retrieve_stream_rounds.cpp), the final hash check.
#include "dunmere/lib/dun_retrieve_stream.h"

#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_retrieve_stream_private.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Opens one BLOB of a local pool and hands out its bytes from a moving position. Creation acquires
// its parts step by step into a zeroed struct, so one release routine can undo it at any stage and
// also end a finished stream. The synchronous reads take the inner mutex, pass the position to
// dun_retrieve_stream_read_locked and move it on by the count that comes back. The observed length
// and offset are read under the same mutex. The final hash check compares the BLOB's tag with the
// caller's and stores the outcome as a flag of the BLOB.
bool retrieve_stream_analysis_pool(const dun_dunmere_t *pool) {
    return dun_settings_get_integer(dun_dunmere_get_settings(pool), DUN_SETTING_PoolType_) == 1;
}

// The reference tells apart the two places in creation that refuse the pool: before the session's
// operation is started, and after the BLOB has been opened.
errstack_t *retrieve_stream_analysis_error(const char *reference) {
    errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #%s.", reference);
    es_push(error, "%s is unsupported on an analysis Dunmere.", "Retrieve");
    return error;
}

// NULL while the stream is usable; in its error state a new error with the code of the failure
// that put it there. Under the inner mutex.
errstack_t *retrieve_stream_failure_locked(const dun_retrieve_stream_t *stream) {
    if (!stream->error_state) return nullptr;
    // A failure recorded without a code must still yield a real one: 6 comes back as 6, while 0
    // becomes DUN_ERROR_INTERNAL.
    const int32_t code = stream->failure_code != 0 ? stream->failure_code : DUN_ERROR_INTERNAL;
    errstack_t *error = es_create(code, "The retrieve stopped at an earlier error.");
    dun_retrieve_stream_push_blob_error(stream, error);
    return error;
}

// The producers share one signature: the context is the stream, and snprintf cuts the value to
// TRM_OBSERVE_VALUE_SIZE. This one takes no mutex, as it reads only the tag object made at
// creation.
errstack_t *retrieve_stream_observe_tag(void *context, char *buffer) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(context);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(stream->tag, text);
    snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%s", text);
    return nullptr;
}

errstack_t *retrieve_stream_observe_length(void *context, char *buffer) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(context);
    // Held until the function returns, so the error state and the BLOB's length are read in one
    // step. An observer therefore waits while a read is running.
    RetrieveStreamInner inner(stream);
    // The error state is shown as a value and not returned as an error, so observing a failed
    // stream still succeeds.
    if (stream->error_state) {
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "Unavailable");
    } else {
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%lu", dun_blob_get_length(stream->blob));
    }
    return nullptr;
}

errstack_t *retrieve_stream_observe_offset(void *context, char *buffer) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(context);
    RetrieveStreamInner inner(stream);
    if (stream->error_state) {
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "Unavailable");
    } else {
        // The position at which the next synchronous read starts.
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%lu", stream->position);
    }
    return nullptr;
}

// The order must match the producers in retrieve_stream_observe_start, which pairs the two by
// index; the stop needs only the names.
constexpr const char *kRetrieveStreamObservations[] = {"BLOB Tag", "Length", "Offset"};

// Can fail halfway and then leaves in place what it has registered. The caller has to undo that
// with retrieve_stream_observe_stop.
errstack_t *retrieve_stream_observe_start(dun_retrieve_stream_t *stream) {
    trm_observe_check(stream->observe, 0);
    trm_observe_add_observer(stream->observe, stream);
    trm_observe_set(stream->observe, "Stream Type", "Retrieve", 0);
    const trm_observe_fn producers[] = {retrieve_stream_observe_tag, retrieve_stream_observe_length,
                                        retrieve_stream_observe_offset};
    for (size_t i = 0; i < 3; ++i) {
        if (errstack_t *error = trm_observe(stream->observe, producers[i], stream, kRetrieveStreamObservations[i], 0)) {
            return error;
        }
    }
    return nullptr;
}

// Goes on through all names after an error and returns the first one. It must also cope with a
// start that failed halfway, when some names were never registered.
errstack_t *retrieve_stream_observe_stop(dun_retrieve_stream_t *stream) {
    errstack_t *error = trm_observe_remove(stream->observe, "Stream Type", 0);
    for (const char *name : kRetrieveStreamObservations) {
        error = es_keep_first(error, trm_observe_deregister(stream->observe, stream, name, true, 0));
    }
    trm_observe_remove_observer(stream->observe, stream);
    return error;
}

// Frees what creation acquired; the session's operation ends.
void retrieve_stream_free(dun_retrieve_stream_t *stream) {
    // Each part is tested because creation may have stopped before making it; the memset left such
    // pointers NULL. The quarantine was created on the BLOB, so it goes while the BLOB still
    // exists.
    if (stream->quarantine != nullptr) dun_blocklet_quarantine_destroy(stream->quarantine, stream->log);
    if (stream->condition != nullptr) condition_destroy(stream->condition);
    if (stream->queue_mutex != nullptr) trm_mutex_destroy(stream->queue_mutex);
    if (stream->inner != nullptr) trm_mutex_destroy(stream->inner);
    stream->head_guard = DUN_RETRIEVE_STREAM_DEAD_HEAD;
    if (stream->head.buffer != nullptr) trm_mem_free(stream->head.buffer);
    if (stream->tail.buffer != nullptr) trm_mem_free(stream->tail.buffer);
    if (stream->read_ahead != nullptr) trm_mem_free(stream->read_ahead);
    // This buffer is released with the aligned allocator's own free, unlike the buffers above.
    if (stream->scratch != nullptr) mem_aligned_free(stream->scratch);
    if (stream->meta_data != nullptr) dun_meta_data_array_destroy(stream->meta_data);
    // No test is needed for these three, since deleting a null pointer does nothing.
    delete stream->records;
    delete stream->pieces;
    delete stream->requests;
    // The record was made from the BLOB, so it is destroyed before it.
    if (stream->record != nullptr) dun_blob_blocklet_destroy(stream->record);
    if (stream->blob != nullptr) dun_blob_destroy(stream->blob);
    if (stream->tag != nullptr) dun_blob_tag_destroy(stream->tag);
    if (stream->copies != nullptr) dun_blob_iterator_destroy(stream->copies);
    // Creation starts the operation before it allocates the struct, so there is always one to end
    // here, however far creation got.
    dun_session_handle_operation_finish(stream->session);
    stream->tail_guard = DUN_RETRIEVE_STREAM_DEAD_TAIL;
    trm_mem_free(stream);
}

}  // namespace

// Returns with either a complete stream or nothing held. Before the allocation a failure can
// return directly; after it, each step runs only while there is no error, and a single exit frees
// what was acquired.
errstack_t *dun_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                       uint64_t tag_length, uint32_t buffer_mode, trm_observe_t *observe,
                                       dun_retrieve_stream_t **out) {
    TRM_ASSERT(out != nullptr, "NULL output parameter.");
    *out = nullptr;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL,
               "Operation only supported on local Dunmere.");
    dun_dunmere_t *pool =
        dun_transaction_get_dunmere(static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session)));
    // Asked before the operation is started, so refusing the pool leaves nothing to undo.
    if (retrieve_stream_analysis_pool(pool)) return retrieve_stream_analysis_error("9A1BDFD1");
    if (errstack_t *error = dun_session_handle_operation_start(session, log, "Retrieve", 0, 0, 0)) return error;

    auto *stream = static_cast<dun_retrieve_stream_t *>(trm_mem_alloc(sizeof(dun_retrieve_stream_t)));
    // retrieve_stream_free depends on this: a pointer that is still zero marks a part that was
    // never acquired.
    memset(static_cast<void *>(stream), 0, sizeof *stream);
    stream->head_guard = DUN_RETRIEVE_STREAM_GUARD_HEAD;
    stream->tail_guard = DUN_RETRIEVE_STREAM_GUARD_TAIL;
    stream->session = session;
    stream->pool = pool;
    stream->log = log;
    stream->tag = dun_blob_tag_create(tag, tag_length);
    // Counted before the BLOB is looked up, so a retrieve that fails to find its BLOB is counted
    // too.
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_RETRIEVE_BLOB_COUNT, 1);

    errstack_t *error = dun_session_handle_get_blob(session, tag, DUN_BLOB_LOCK_READ, log, &stream->blob, nullptr);
    if (error == nullptr) {
        // The lookup asks for a read lock, which is given up at once. The stream keeps the BLOB
        // itself until it is freed, but not the lock.
        dun_blob_unlock(stream->blob);
        TRM_ASSERT(buffer_mode <= DUN_RETRIEVE_STREAM_READ_AHEAD, "Unknown buffer mode.");
        if (retrieve_stream_analysis_pool(pool)) error = retrieve_stream_analysis_error("CE5F4381");
    }
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    if (error == nullptr) stream->filtered = dun_blob_get_flag(stream->blob, DUN_BLOB_FLAG_FILTERED);
    // Both conditions must hold: an unfiltered BLOB passes here under any parser, and a filtered
    // one is refused only under parser 7.
    if (error == nullptr && stream->filtered && dun_settings_get_integer(settings, DUN_SETTING_BlockletParser) == 7) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "Retrieving filtered BLOBs from a Dunmere with BlockletParser 7 is not yet supported.");
    }
    if (error == nullptr) error = dun_blocklet_quarantine_create(pool, stream->blob, log, &stream->quarantine);
    if (error == nullptr) {
        stream->record = dun_blob_new_blocklet(stream->blob);
        stream->tag_type = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBTag));
        stream->buffer_mode = buffer_mode;
        // The queue belongs to the pool. The stream only borrows it, so retrieve_stream_free
        // leaves it alone.
        stream->queue = dun_dunmere_get_retrieve_queue(pool);
        TRM_ASSERT(stream->queue != nullptr, "The pool has no retrieve queue.");
        stream->read_ahead_size =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_RetrieveStreamBufferSize));
        stream->working_size =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
        // The head and tail buffers each have room for a blocklet of the greatest configured
        // length.
        stream->head.buffer = static_cast<uint8_t *>(trm_mem_alloc(stream->working_size));
        stream->tail.buffer = static_cast<uint8_t *>(trm_mem_alloc(stream->working_size));
        stream->meta_data = dun_meta_data_array_create();
        stream->records = new std::vector<dun_retrieve_blocklet_t>();
        // Room for a full round is set aside now, so the vector does not have to grow as long as a
        // round stays within kRetrieveStreamRoundBlocklets.
        stream->records->reserve(kRetrieveStreamRoundBlocklets);
        stream->pieces = new std::vector<dun_retrieve_stream_piece>();
        stream->pieces->reserve(kRetrieveStreamRoundBlocklets);
        stream->requests = new std::deque<dun_retrieve_stream_entry>();
        stream->request_limit =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_RetrieveStreamRequestLimit));
        stream->buffer_limit =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_RetrieveStreamNetworkBufferSize));
        stream->thread_state = DUN_RETRIEVE_STREAM_THREAD_NOT_STARTED;
        error = dun_wrapper_mutex_create(log, &stream->inner, TRM_MUTEX_LEVEL_ANY, "Retrieve stream inner");
    }
    if (error == nullptr) {
        error = dun_wrapper_mutex_create(log, &stream->queue_mutex, TRM_MUTEX_LEVEL_ANY, "Retrieve stream request queue");
    }
    // The condition is tied to the queue mutex, so that mutex has to exist first.
    if (error == nullptr) error = dun_wrapper_condition_create(nullptr, log, stream->queue_mutex, &stream->condition);
    // Observation comes last because a producer may be called as soon as it is registered, and
    // then needs the inner mutex and the BLOB.
    if (error == nullptr && observe != nullptr) {
        // Set only here, so a non-null value tells dun_retrieve_stream_destroy that there are
        // observations to remove.
        stream->observe = observe;
        error = retrieve_stream_observe_start(stream);
        if (error != nullptr) {
            // Whatever the failed start registered still refers to the stream and must go before
            // the stream is freed. An error from this clean-up is dropped in favour of the one
            // that caused it.
            if (errstack_t *stopped = retrieve_stream_observe_stop(stream)) es_destroy(stopped);
        }
    }
    if (error != nullptr) {
        retrieve_stream_free(stream);
        return error;
    }
    if (dun_dunmere_is_verbose(pool) != 0) {
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_blob_tag_to_ascii(stream->tag, text);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Retrieving BLOB %s.", text);
    }
    *out = stream;
    return nullptr;
}

// The order matters: requests are stopped first, then the producers that read the stream are
// removed, and only then is its memory freed. The stream is gone even when an error is returned,
// so the call must not be repeated.
errstack_t *dun_retrieve_stream_destroy(dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    dun_retrieve_stream_stop_requests(stream);
    errstack_t *error = stream->observe != nullptr ? retrieve_stream_observe_stop(stream) : nullptr;
    retrieve_stream_free(stream);
    return error;
}

uint64_t dun_retrieve_stream_get_length(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    return dun_blob_get_length(stream->blob);
}

bool dun_retrieve_stream_get_blob_flag(const dun_retrieve_stream_t *stream, uint32_t flag) {
    dun_retrieve_stream_check(stream);
    return dun_blob_get_flag(stream->blob, flag);
}

uint64_t dun_retrieve_stream_get_fetched_count(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    return stream->fetched;
}

bool dun_retrieve_stream_in_error(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    return stream->error_state;
}

errstack_t *dun_retrieve_stream_seek(dun_retrieve_stream_t *stream, log_t *log, uint64_t offset) {
    dun_retrieve_stream_check(stream);
    RetrieveStreamInner inner(stream);
    if (errstack_t *failed = retrieve_stream_failure_locked(stream)) return failed;
    // The stream already stands there, so the work of positioning is skipped. The failure test
    // comes first, so a failed stream reports its error even for such a seek.
    if (offset == stream->position) return nullptr;
    // The position is changed only after this succeeds, so a failed seek leaves the old value.
    if (errstack_t *error = dun_retrieve_stream_position(stream, log, offset)) return error;
    stream->position = offset;
    return nullptr;
}

uint64_t dun_retrieve_stream_tell(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    return stream->position;
}

bool dun_retrieve_stream_at_end(const dun_retrieve_stream_t *stream) {
    dun_retrieve_stream_check(stream);
    // Uses at or beyond, since seek makes no bounds test of its own. With a length of 100,
    // positions 100 and 150 both count as the end, and an empty BLOB is at its end from the start.
    return stream->position >= dun_blob_get_length(stream->blob);
}

errstack_t *dun_retrieve_stream_read(dun_retrieve_stream_t *stream, log_t *log, void *destination, uint64_t length,
                                     uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    errstack_t *error = dun_retrieve_stream_read_locked(stream, log, destination, length, stream->position, count);
    // Moves by what was delivered, even when an error comes with it. From position 100, a read
    // that asks for 64 bytes and reports 40 leaves the position at 140.
    stream->position += *count;
    return error;
}

errstack_t *dun_retrieve_stream_read_wire(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                         uint64_t length, std::vector<transact_wire_piece_t> *pieces,
                                         uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr && pieces != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    // Emptied first so that pieces from an earlier call with the same vector cannot mix with the
    // new ones.
    pieces->clear();
    errstack_t *error = dun_retrieve_stream_read_locked(stream, log, destination, length, stream->position, count, pieces);
    // After an error the caller gets no pieces at all rather than a partial list, though the
    // position below still moves by the reported count.
    if (error != nullptr) pieces->clear();
    stream->position += *count;
    return error;
}

// The expected value must be at least as long as the BLOB's tag width, since that many bytes are
// compared. Only a pool whose BLOBTag setting is 0 may use this check.
errstack_t *dun_retrieve_stream_check_tag(dun_retrieve_stream_t *stream, log_t *log, const void *expected) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(stream->tag_type == 0, "Unexpected BLOB tag type.");
    RetrieveStreamInner inner(stream);
    if (errstack_t *failed = retrieve_stream_failure_locked(stream)) return failed;
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(stream->blob, tag);
    const bool equal = memcmp(tag, expected, dun_blob_get_tag_width(stream->blob)) == 0;
    // The flag is written in both cases: a mismatch sets it, and a match clears one left from
    // before.
    errstack_t *error = dun_blob_store_flag(stream->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, !equal);
    // If storing the flag fails, that error is returned and the mismatch is not reported.
    if (error == nullptr && !equal) {
        error = es_create(DUN_ERROR_CORRUPT, "Internal reference #96ABE312.");
        es_push(error, "Final hash check failed.");
        es_push(error, "BLOB or blocklet data is missing or corrupt.");
    }
    if (error != nullptr) {
        stream->error_state = false;
        dun_retrieve_stream_push_blob_error(stream, error);
    }
    return error;
}
