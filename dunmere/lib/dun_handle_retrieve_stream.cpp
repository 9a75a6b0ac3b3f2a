// Handle retrieve streams over the store engine's retrieve stream or StreamBLOB: one class holds
// each form's behaviour, and the entry points dispatch to the handle's.
#include "dunmere/lib/dun_handle_retrieve_stream.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_retrieve_stream.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_stream_buffer.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// What one form of stream (the store engine's, StreamBLOB) does for each operation of the
// handle. A form keeps no state: the handle holds the one stream it drives.
class RetrieveStreamForm {
public:
    // Sets the handle's one stream on success.
    virtual errstack_t *open(dun_retrieve_stream_handle_t *stream, log_t *log, const void *tag, uint64_t tag_length,
                             int32_t flags, trm_observe_t *observer) const = 0;
    // This and the operations below use the stream pointer that open stored in the handle without
    // testing it. They rely on the entry points, which check the handle before they dispatch.
    virtual uint64_t length(const dun_retrieve_stream_handle_t *stream) const = 0;
    virtual errstack_t *seek(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset) const = 0;
    virtual uint64_t tell(const dun_retrieve_stream_handle_t *stream) const = 0;
    virtual bool at_end(const dun_retrieve_stream_handle_t *stream) const = 0;
    // The entry point has already set `count_read` to zero, so a form may fail early without
    // touching it. The same holds for read_wire and read_shared.
    virtual errstack_t *read(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer, uint64_t count,
                             uint64_t *count_read) const = 0;
    // Like read, but `pieces` describes what in the buffer is still in its stored form. An empty
    // list means that all of it is plain bytes.
    virtual errstack_t *read_wire(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer, uint64_t count,
                                  std::vector<transact_wire_piece_t> *pieces, uint64_t *count_read) const = 0;
    // The data goes to `place` in a shared memory segment instead of a caller's buffer. Only a
    // remote, colocated stream can do this.
    virtual errstack_t *read_shared(dun_retrieve_stream_handle_t *stream, const char *segment, uint32_t type,
                                    uint64_t place, uint64_t count, uint64_t *count_read) const = 0;
    // Only a local stream can answer. Asking a remote one is a programming error, not a failure
    // that is returned.
    virtual bool blob_flag(const dun_retrieve_stream_handle_t *stream, uint32_t flag) const = 0;
    // Supported by the local form alone. `*buffer` is null on entry, so it stays null when the
    // remote form refuses.
    virtual errstack_t *buffer_allocate(dun_retrieve_stream_handle_t *stream, dun_server_access_t *access,
                                        uint32_t type, uint64_t size, uint64_t offset, int32_t segment_kind,
                                        const rope_t *segment_name, dun_stream_buffer_t **buffer) const = 0;
    // Must accept a null buffer in either form, so callers can release without knowing whether the
    // allocation succeeded.
    virtual void buffer_release(dun_retrieve_stream_handle_t *stream, dun_stream_buffer_t *buffer) const = 0;
    virtual errstack_t *queue_requests(dun_retrieve_stream_handle_t *stream,
                                       dun_retrieve_stream_request_t *const *requests, uint64_t count) const = 0;
    // How many more requests can be queued now. The answer may be UINT64_MAX, so a caller must not
    // add to it or size an allocation by it.
    virtual uint64_t request_room(dun_retrieve_stream_handle_t *stream) const = 0;
    // The entry point does not clear `*out` for this call, unlike the counts and buffers
    // elsewhere, so a caller should set it to null itself before relying on it after an error.
    virtual errstack_t *next_request(dun_retrieve_stream_handle_t *stream, int64_t timeout_ms,
                                     dun_retrieve_stream_request_t **out) const = 0;
    virtual errstack_t *cancel(dun_retrieve_stream_handle_t *stream, uint64_t token) const = 0;
    // The form's own check of the hash computed over the data read, before it is compared with
    // the one expected.
    virtual errstack_t *check_hash(dun_retrieve_stream_handle_t *stream, log_t *log, const void *computed,
                                   uint64_t count) const = 0;
    // Finishes and frees the stream (the handle is freed after).
    virtual errstack_t *finish(dun_retrieve_stream_handle_t *stream, log_t *log) const = 0;

protected:
    // Protected and not virtual: a form cannot be deleted through this base. The only two objects
    // are the constants below, which are not allocated.
    ~RetrieveStreamForm() = default;
};

// A local session: the store engine's retrieve stream.
class LocalRetrieveStream final : public RetrieveStreamForm {
public:
    // Only `flags` equal to 1 selects reading ahead; 0, 2 or a negative value all end up as direct
    // reads. The value is therefore not validated and cannot cause an error here.
    errstack_t *open(dun_retrieve_stream_handle_t *stream, log_t *log, const void *tag, uint64_t tag_length,
                     int32_t flags, trm_observe_t *observer) const override {
        // Buffer modes other than the two the engine knows read directly.
        const uint32_t mode = flags == 1 ? DUN_RETRIEVE_STREAM_READ_AHEAD : DUN_RETRIEVE_STREAM_DIRECT;
        // The session is taken from the handle, so the handle's session must be set before open is
        // called.
        return dun_retrieve_stream_create(stream->session, log, tag, tag_length, mode, observer, &stream->local_stream);
    }

    uint64_t length(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_retrieve_stream_get_length(stream->local_stream);
    }

    errstack_t *seek(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset) const override {
        return dun_retrieve_stream_seek(stream->local_stream, log, offset);
    }

    uint64_t tell(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_retrieve_stream_tell(stream->local_stream);
    }

    bool at_end(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_retrieve_stream_at_end(stream->local_stream);
    }

    errstack_t *read(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer, uint64_t count,
                     uint64_t *count_read) const override {
        return dun_retrieve_stream_read(stream->local_stream, log, buffer, count, count_read);
    }

    errstack_t *read_wire(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer, uint64_t count,
                          std::vector<transact_wire_piece_t> *pieces, uint64_t *count_read) const override {
        return dun_retrieve_stream_read_wire(stream->local_stream, log, buffer, count, pieces, count_read);
    }

    // Returns an error instead of asserting, so a caller may try shared memory on a local session
    // and fall back to read; the stream itself is not touched.
    errstack_t *read_shared(dun_retrieve_stream_handle_t *, const char *, uint32_t, uint64_t, uint64_t,
                            uint64_t *) const override {
        return dun_error_not_supported("84E041AC", "The shared memory interface is not supported in local mode.");
    }

    bool blob_flag(const dun_retrieve_stream_handle_t *stream, uint32_t flag) const override {
        return dun_retrieve_stream_get_blob_flag(stream->local_stream, flag);
    }

    errstack_t *buffer_allocate(dun_retrieve_stream_handle_t *stream, dun_server_access_t *access, uint32_t type,
                                uint64_t size, uint64_t offset, int32_t segment_kind, const rope_t *segment_name,
                                dun_stream_buffer_t **buffer) const override {
        return dun_retrieve_buffer_allocate(stream->local_stream, access, type, size, offset, segment_kind,
                                            segment_name, buffer);
    }

    void buffer_release(dun_retrieve_stream_handle_t *stream, dun_stream_buffer_t *buffer) const override {
        // The engine's release is not called for null, which is what a failed allocation leaves
        // behind.
        if (buffer != nullptr) dun_retrieve_buffer_release(stream->local_stream, buffer);
    }

    errstack_t *queue_requests(dun_retrieve_stream_handle_t *stream, dun_retrieve_stream_request_t *const *requests,
                               uint64_t count) const override {
        return dun_retrieve_stream_queue_requests(stream->local_stream, requests, count);
    }

    uint64_t request_room(dun_retrieve_stream_handle_t *stream) const override {
        return dun_retrieve_stream_request_room(stream->local_stream);
    }

    errstack_t *next_request(dun_retrieve_stream_handle_t *stream, int64_t timeout_ms,
                             dun_retrieve_stream_request_t **out) const override {
        return dun_retrieve_stream_next_request(stream->local_stream, timeout_ms, out);
    }

    errstack_t *cancel(dun_retrieve_stream_handle_t *stream, uint64_t token) const override {
        return dun_retrieve_stream_cancel(stream->local_stream, token);
    }

    errstack_t *check_hash(dun_retrieve_stream_handle_t *stream, log_t *log, const void *computed,
                           uint64_t count) const override {
        // The pool is reached through the session, which therefore has to outlive the stream.
        const dun_dunmere_t *pool = dun_session_handle_get_dunmere(stream->session);
        // A BLOB named by its content's hash checks the hash of what was read against its own
        // tag, which keeps its "Possibly Corrupt" flag true to the data.
        if (dun_dunmere_get_setting(pool, DUN_SETTING_BLOBTag) != DUN_SETTINGS_TAG_HASH ||
            count != dun_dunmere_get_tag_width(pool) || dun_retrieve_stream_in_error(stream->local_stream)) {
            return nullptr;
        }
        // The engine gets the computed hash without its length, so the width test above is what
        // keeps it from reading past the end. Returning null from that test only means no
        // objection: the caller's comparison with the expected hash still decides.
        return dun_retrieve_stream_check_tag(stream->local_stream, log, computed);
    }

    // The engine has a single call that both ends and frees the stream, and its error becomes the
    // result of the finish.
    errstack_t *finish(dun_retrieve_stream_handle_t *stream, log_t *) const override {
        return dun_retrieve_stream_destroy(stream->local_stream);
    }
};

// A remote session: a StreamBLOB stream opened for reading. A colocated one is read only
// through shared memory, any other only over the connection.
class RemoteRetrieveStream final : public RetrieveStreamForm {
public:
    // Unlike the local form this passes `flags` on unchanged, and the observer is not used.
    // Whether the stream is colocated is not told to this call either; it is known only from the
    // handle.
    errstack_t *open(dun_retrieve_stream_handle_t *stream, log_t *log, const void *tag, uint64_t tag_length,
                     int32_t flags, trm_observe_t *) const override {
        return dun_trans_stream_open(dun_session_handle_get_client(stream->session), DUN_TRANS_STREAM_OPEN_BLOB,
                                     DUN_TRANS_STREAM_READ_ONLY, nullptr, nullptr, flags, tag, tag_length, log,
                                     &stream->remote_stream);
    }

    uint64_t length(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_trans_stream_get_length(stream->remote_stream);
    }

    errstack_t *seek(dun_retrieve_stream_handle_t *stream, log_t *, uint64_t offset) const override {
        return dun_trans_stream_seek(stream->remote_stream, offset);
    }

    uint64_t tell(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_trans_stream_tell(stream->remote_stream);
    }

    bool at_end(const dun_retrieve_stream_handle_t *stream) const override {
        return dun_trans_stream_at_end(stream->remote_stream);
    }

    errstack_t *read(dun_retrieve_stream_handle_t *stream, log_t *, void *buffer, uint64_t count,
                     uint64_t *count_read) const override {
        // Mixing the two ways of reading is a caller's mistake, so it asserts instead of returning
        // an error. `colocated` is fixed when the handle is created and decides which of read and
        // read_shared is allowed.
        TRM_ASSERT(stream->colocated == 0, "Calling non-colocated retrieve for colocated retrieve.");
        return dun_trans_stream_read(stream->remote_stream, buffer, count, count_read);
    }

    // What comes over a connection has left its stored form: every byte as a byte.
    errstack_t *read_wire(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer, uint64_t count,
                          std::vector<transact_wire_piece_t> *pieces, uint64_t *count_read) const override {
        // The list is the caller's and may still hold pieces from an earlier read; left in place
        // they would be applied to the new bytes.
        pieces->clear();
        // Going through read keeps its assertion in force, so a colocated stream cannot be read
        // this way either.
        return read(stream, log, buffer, count, count_read);
    }

    errstack_t *read_shared(dun_retrieve_stream_handle_t *stream, const char *segment, uint32_t type, uint64_t place,
                            uint64_t count, uint64_t *count_read) const override {
        // The counterpart of the assertion in read: with `colocated` at zero this call is refused,
        // with any other value read is.
        TRM_ASSERT(stream->colocated != 0, "Calling colocated retrieve for non-colocated retrieve.");
        return dun_trans_stream_read_shared(stream->remote_stream, segment, type, place, count, count_read);
    }

    // The server keeps a BLOB's flags to itself.
    bool blob_flag(const dun_retrieve_stream_handle_t *, uint32_t) const override {
        // Callers have to know that the session is local before they ask; the return value below
        // carries no information.
        TRM_FAIL("Invalid handle type.");
        return false;
    }

    // Refused without looking at the arguments, so nothing is reserved and there is nothing to
    // undo.
    errstack_t *buffer_allocate(dun_retrieve_stream_handle_t *, dun_server_access_t *, uint32_t, uint64_t, uint64_t,
                                int32_t, const rope_t *, dun_stream_buffer_t **) const override {
        return dun_error_not_supported(
            "406766C1", "The budget buffer create interface is not supported in a remote retrieve. remote retrieve.");
    }

    // Nothing to do, because buffer_allocate of this form hands out no buffers.
    void buffer_release(dun_retrieve_stream_handle_t *, dun_stream_buffer_t *) const override {}

    errstack_t *queue_requests(dun_retrieve_stream_handle_t *stream, dun_retrieve_stream_request_t *const *requests,
                               uint64_t count) const override {
        // The requests go over the connection, and next_request later waits for them on the same
        // remote stream.
        return dun_trans_stream_issue_requests(stream->remote_stream, requests, count);
    }

    // No bound is known here: the server refuses what it cannot take.
    uint64_t request_room(dun_retrieve_stream_handle_t *) const override { return UINT64_MAX; }

    errstack_t *next_request(dun_retrieve_stream_handle_t *stream, int64_t timeout_ms,
                             dun_retrieve_stream_request_t **out) const override {
        return dun_trans_stream_wait_request(stream->remote_stream, timeout_ms, nullptr, out);
    }

    errstack_t *cancel(dun_retrieve_stream_handle_t *stream, uint64_t token) const override {
        return dun_trans_stream_cancel_request(stream->remote_stream, token);
    }

    // Raises no objection, so for a remote stream the byte comparison in
    // dun_handle_retrieve_stream_check_final_hash is the whole check.
    errstack_t *check_hash(dun_retrieve_stream_handle_t *, log_t *, const void *, uint64_t) const override {
        return nullptr;
    }

    errstack_t *finish(dun_retrieve_stream_handle_t *stream, log_t *log) const override {
        errstack_t *error = nullptr;
        // A stream that is already closed must not be finished again, but it still has to be
        // destroyed. The destroy runs after a failed finish too, so the error is held until the
        // object is gone.
        if (!dun_trans_stream_is_closed(stream->remote_stream)) error = dun_trans_stream_finish(stream->remote_stream, nullptr);
        dun_trans_stream_destroy(stream->remote_stream, log);
        return error;
    }
};

// Built at compile time and without state, so one object of each form serves all handles on all
// threads with no locking and no concern about initialization order.
constexpr LocalRetrieveStream kLocalRetrieveStream;
constexpr RemoteRetrieveStream kRemoteRetrieveStream;

// Takes the session rather than the stream because create needs a form before the handle has a
// stream. After the assertion, anything not local is remote.
const RetrieveStreamForm &retrieve_stream_form(const dun_session_handle_t *session) {
    const uint32_t type = dun_session_handle_get_type(session);
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    if (type == DUN_SESSION_HANDLE_LOCAL) return kLocalRetrieveStream;
    return kRemoteRetrieveStream;
}

const RetrieveStreamForm &retrieve_stream_form_of(const dun_retrieve_stream_handle_t *stream) {
    // The check has to come before the session is read: a null or already released handle should
    // stop here rather than be dereferenced for its session.
    dun_handle_retrieve_stream_check(stream);
    return retrieve_stream_form(stream->session);
}

// Frees only the handle, so the stream inside must already be finished or not yet opened.
// Overwriting the guards first lets the check catch a later use of the stale pointer, as long as
// the memory has not been reused.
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
    // Exactly one of the two pointers must be set: both null and both set make the two sides equal
    // and fail. A handle is therefore valid only once open has succeeded.
    TRM_ASSERT((stream->local_stream == nullptr) != (stream->remote_stream == nullptr), "Retrieve stream is mixed.");
}

errstack_t *dun_handle_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                              uint64_t tag_length, int32_t flags, int32_t colocated,
                                              trm_observe_t *observer, dun_retrieve_stream_handle_t **out) {
    dun_session_handle_check(session);
    *out = nullptr;
    auto *stream = static_cast<dun_retrieve_stream_handle_t *>(trm_mem_alloc(sizeof(dun_retrieve_stream_handle_t)));
    // The zeroing leaves both stream pointers null. Open then sets one of them, and the check that
    // exactly one is set depends on the other staying null.
    memset(stream, 0, sizeof *stream);
    stream->head_guard = DUN_RETRIEVE_STREAM_HANDLE_GUARD_HEAD;
    stream->tail_guard = DUN_RETRIEVE_STREAM_HANDLE_GUARD_TAIL;
    stream->session = session;
    stream->colocated = colocated;
    // The form is chosen by the session here, because retrieve_stream_form_of would fail its check
    // on a handle that has no stream yet.
    if (errstack_t *error = retrieve_stream_form(session).open(stream, log, tag, tag_length, flags, observer)) {
        // A failed open has set no stream, so releasing the handle is enough. `*out` was cleared
        // at the start and stays null.
        retrieve_stream_release(stream);
        return error;
    }
    *out = stream;
    return nullptr;
}

uint64_t dun_handle_retrieve_stream_get_length(const dun_retrieve_stream_handle_t *stream) {
    // Here and in the functions below, finding the form also checks the handle, so a bad one stops
    // before the virtual call.
    return retrieve_stream_form_of(stream).length(stream);
}

errstack_t *dun_handle_retrieve_stream_seek(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset) {
    return retrieve_stream_form_of(stream).seek(stream, log, offset);
}

uint64_t dun_handle_retrieve_stream_tell(const dun_retrieve_stream_handle_t *stream) {
    return retrieve_stream_form_of(stream).tell(stream);
}

bool dun_handle_retrieve_stream_at_end(const dun_retrieve_stream_handle_t *stream) {
    return retrieve_stream_form_of(stream).at_end(stream);
}

errstack_t *dun_handle_retrieve_stream_read(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer,
                                            uint64_t count, uint64_t *count_read) {
    // Finding the form first means the handle is checked before the caller's count is written.
    const RetrieveStreamForm &form = retrieve_stream_form_of(stream);
    *count_read = 0;
    return form.read(stream, log, buffer, count, count_read);
}

errstack_t *dun_handle_retrieve_stream_read_wire(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer,
                                                 uint64_t count, std::vector<transact_wire_piece_t> *pieces,
                                                 uint64_t *count_read) {
    // `pieces` is not cleared here. The remote form empties it itself, while the local form hands
    // it to the engine as it is.
    const RetrieveStreamForm &form = retrieve_stream_form_of(stream);
    *count_read = 0;
    return form.read_wire(stream, log, buffer, count, pieces, count_read);
}

errstack_t *dun_handle_retrieve_stream_read_shared(dun_retrieve_stream_handle_t *stream, const char *segment,
                                                   uint32_t type, uint64_t place, uint64_t count,
                                                   uint64_t *count_read) {
    // A local stream, or a remote one that fails, leaves the count at zero, so the caller cannot
    // mistake an old value for bytes delivered.
    const RetrieveStreamForm &form = retrieve_stream_form_of(stream);
    *count_read = 0;
    return form.read_shared(stream, segment, type, place, count, count_read);
}

bool dun_handle_retrieve_stream_get_blob_flag(const dun_retrieve_stream_handle_t *stream, uint32_t flag) {
    // To be called for local sessions only, since the remote form asserts.
    return retrieve_stream_form_of(stream).blob_flag(stream, flag);
}

errstack_t *dun_handle_retrieve_stream_buffer_allocate(dun_retrieve_stream_handle_t *stream,
                                                       dun_server_access_t *access, uint32_t type, uint64_t size,
                                                       uint64_t offset, int32_t segment_kind,
                                                       const rope_t *segment_name, dun_stream_buffer_t **buffer) {
    const RetrieveStreamForm &form = retrieve_stream_form_of(stream);
    *buffer = nullptr;
    // On a remote stream this returns an error with `*buffer` null, which may still be passed to
    // the release function.
    return form.buffer_allocate(stream, access, type, size, offset, segment_kind, segment_name, buffer);
}

void dun_handle_retrieve_stream_buffer_release(dun_retrieve_stream_handle_t *stream, dun_stream_buffer_t *buffer) {
    retrieve_stream_form_of(stream).buffer_release(stream, buffer);
}

errstack_t *dun_handle_retrieve_stream_queue_requests(dun_retrieve_stream_handle_t *stream,
                                                      dun_retrieve_stream_request_t *const *requests, uint64_t count) {
    return retrieve_stream_form_of(stream).queue_requests(stream, requests, count);
}

uint64_t dun_handle_retrieve_stream_request_room(dun_retrieve_stream_handle_t *stream) {
    // UINT64_MAX from a remote stream means the limit is unknown, not that there is none: queuing
    // can still be refused.
    return retrieve_stream_form_of(stream).request_room(stream);
}

errstack_t *dun_handle_retrieve_stream_next_request(dun_retrieve_stream_handle_t *stream, int64_t timeout_ms,
                                                    dun_retrieve_stream_request_t **out) {
    // `*out` is whatever the form leaves there, as it is not cleared before the call.
    return retrieve_stream_form_of(stream).next_request(stream, timeout_ms, out);
}

errstack_t *dun_handle_retrieve_stream_cancel(dun_retrieve_stream_handle_t *stream, uint64_t token) {
    return retrieve_stream_form_of(stream).cancel(stream, token);
}

errstack_t *dun_handle_retrieve_stream_check_final_hash(dun_retrieve_stream_handle_t *stream, log_t *log,
                                                        const void *computed, const void *expected,
                                                        uint64_t count) {
    // The form's check goes first so that a local BLOB's own state is brought up to date even when
    // the comparison below then fails. Its error, if any, is returned as it is, without the
    // messages added below.
    if (errstack_t *error = retrieve_stream_form_of(stream).check_hash(stream, log, computed, count)) return error;
    // Both buffers must hold at least `count` bytes. A count of zero compares as equal and passes.
    if (memcmp(computed, expected, count) == 0) return nullptr;
    // The messages are stacked from the innermost reference outwards to the general statement, so
    // their order matters to whoever reads the error.
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #F134D537.");
    es_push(error, "Final hash check failed.");
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

errstack_t *dun_handle_retrieve_stream_finish(dun_retrieve_stream_handle_t *stream, log_t *log) {
    // The form must finish the stream before the handle is released, since it reaches the stream
    // through the handle. The handle is gone afterwards even when an error is returned, so the
    // call must not be repeated.
    errstack_t *error = retrieve_stream_form_of(stream).finish(stream, log);
    retrieve_stream_release(stream);
    return error;
}
