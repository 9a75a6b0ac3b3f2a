// Handle store streams over the store engine's store stream, StreamBLOB or the differencing
// client: one class holds each form's behaviour, and the entry points dispatch to the handle's.
#include "dunmere/lib/dun_handle_store_stream.h"

#include <string.h>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_dnp4_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_stream.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// The client belongs to the session and is only borrowed. The remote forms use it, as does the
// code behind a remote() test.
dun_client_t *client_of(const dun_store_stream_handle_t *stream) { return dun_session_handle_get_client(stream->session); }

// What one form of stream (the store engine's, StreamBLOB, DNP4) does for each operation of
// the handle. A form keeps no state: the handle holds the one stream it drives, and callers
// outside read that stream from the handle.
class StoreStreamForm {
public:
    // `remote`: the stream runs over the session's connection, whose bytes it counts.
    explicit constexpr StoreStreamForm(bool remote) : remote_(remote) {}

    // This one flag decides whether link counts are kept, whether they may be asked for, and
    // whether tag-and-finish depends on the server.
    bool remote() const { return remote_; }

    // After a successful call: the data bytes taken and, over a connection, the connection's
    // counts since the stream was created.
    errstack_t *counted(dun_store_stream_handle_t *stream, errstack_t *error, uint64_t written) const {
        // A failed call changes no count and its error passes straight through, so a form can wrap
        // its engine call in counted() and return the result.
        if (error != nullptr) return error;
        stream->bytes_written += written;
        if (remote_) {
            dun_client_t *client = client_of(stream);
            // The link counts are assigned, not added up: they are the connection's totals less
            // those noted at creation. With 1,000 bytes sent at creation and 1,600 now, the stream
            // shows 600. Other traffic on the same connection in that time is included.
            stream->link_bytes_sent = dun_client_get_bytes_sent(client) - stream->sent_at_creation;
            stream->link_bytes_received = dun_client_get_bytes_received(client) - stream->received_at_creation;
        }
        return nullptr;
    }

    // Sets the handle's one stream on success.
    virtual errstack_t *open(dun_store_stream_handle_t *stream, log_t *log,
                             const dun_store_filter_options_t *parameters, const dun_store_stream_options_t *options,
                             uint32_t dnp4_option, trm_observe_t *observer) const = 0;
    // `last` marks the final buffer. The local form passes it to the engine, the DNP4 form turns
    // it into a finishing write, and the StreamBLOB form ignores it, so callers still have to call
    // finish to get the tag.
    virtual errstack_t *write(dun_store_stream_handle_t *stream, log_t *log, const void *data, uint64_t length,
                              bool last) const = 0;
    // The handed write of a form that copies what it is given: the memory goes back at once.
    virtual errstack_t *write_handed(dun_store_stream_handle_t *stream, log_t *log, void *memory, uint64_t headroom,
                                     uint64_t length, dun_handed_release_fn release, void *user) const {
        // The data starts after the headroom: with a headroom of 64 and a length of 4096, bytes 64
        // to 4159 of the memory are written. A handed write never counts as the last one.
        errstack_t *error = write(stream, log, static_cast<uint8_t *>(memory) + headroom, length, false);
        // The release function gets the start of the memory, not the start of the data. If the
        // write failed it is not called, and the memory stays with the caller.
        if (error == nullptr) release(memory, user);
        return error;
    }
    // The buffered write's second buffer, which no form stores.
    virtual void check_extra(const void *) const {}
    virtual errstack_t *write_shared(dun_store_stream_handle_t *stream, const char *segment, uint32_t type,
                                     uint64_t place, uint64_t length) const = 0;
    virtual errstack_t *attach_shared() const = 0;
    // Implementations count `*stored_length` as the data taken, not the requested `length`.
    virtual errstack_t *write_from_blob(dun_store_stream_handle_t *stream, log_t *log, const void *tag,
                                        uint64_t tag_length, bool immunity, uint64_t offset, uint64_t length,
                                        uint64_t *stored_length, bool *corrupt) const = 0;
    virtual errstack_t *seek(dun_store_stream_handle_t *stream, uint64_t offset) const = 0;
    virtual errstack_t *tell(dun_store_stream_handle_t *stream, uint64_t *position) const = 0;
    // There is no error result here, so each form must be able to answer from what it already
    // holds.
    virtual uint64_t maximum(dun_store_stream_handle_t *stream) const = 0;
    // A local stream hands its clusters back, so that nothing stays checked out between the
    // caller's writes; the remote forms hold none.
    virtual errstack_t *finish_parsed(dun_store_stream_handle_t *, log_t *) const { return nullptr; }
    // Ends the stream without keeping the BLOB, but does not free it; destroy still has to follow.
    // The entry point resets the data count afterwards.
    virtual errstack_t *cancel(dun_store_stream_handle_t *stream, log_t *log) const = 0;
    virtual errstack_t *get_tag(dun_store_stream_handle_t *stream, log_t *log, void *tag) const = 0;
    virtual errstack_t *finish(dun_store_stream_handle_t *stream, log_t *log, void *tag) const = 0;
    virtual errstack_t *statistics(dun_store_stream_handle_t *stream, dun_statistics_operation_t *record) const = 0;
    virtual bool is_finished(const dun_store_stream_handle_t *stream) const = 0;
    // Frees the stream (the handle is freed after).
    virtual errstack_t *destroy(dun_store_stream_handle_t *stream, log_t *log) const = 0;

protected:
    // Protected and not virtual, because forms are never deleted through the base. It also keeps
    // the destructor trivial, so the forms stay literal types and can be constexpr objects.
    ~StoreStreamForm() = default;

private:
    bool remote_;
};

// The tag of a local stream so far, or the finish that keeps the BLOB under it; `tag` has the
// store's tag width.
errstack_t *local_tag(dun_store_stream_handle_t *stream, log_t *log, void *tag, bool finish) {
    dun_blob_tag_t computed;
    // The tag starts empty and the engine fills it in, which lets one buffer serve both the
    // interim tag and the final one.
    dun_blob_tag_initialise(&computed, nullptr, 0);
    errstack_t *error = finish ? dun_store_stream_finish(stream->local_stream, log, &computed)
                               : dun_store_stream_get_tag(stream->local_stream, log, &computed);
    // `tag` may be NULL when the caller does not want the bytes. Otherwise the buffer must hold
    // the store's full tag width, as the computed tag's own length sets how much is copied. On an
    // error it is not touched.
    if (error == nullptr && tag != nullptr) memcpy(tag, dun_blob_tag_get_data(&computed), dun_blob_tag_get_length(&computed));
    // Both outcomes pass through here, so the tag's resources are released before the error is
    // returned.
    dun_blob_tag_finalise(&computed);
    return error;
}

// A local session: the local pool's store stream.
class LocalStoreStream final : public StoreStreamForm {
public:
    constexpr LocalStoreStream() : StoreStreamForm(false) {}

    // This is the only form that passes the observer on. The DNP4 option has no meaning for a
    // local pool and is dropped.
    errstack_t *open(dun_store_stream_handle_t *stream, log_t *log, const dun_store_filter_options_t *parameters,
                     const dun_store_stream_options_t *options, uint32_t, trm_observe_t *observer) const override {
        return dun_store_stream_create(stream->session, log, parameters, &options->store, observer,
                                       &stream->local_stream);
    }

    errstack_t *write(dun_store_stream_handle_t *stream, log_t *log, const void *data, uint64_t length,
                      bool last) const override {
        // With remote() false, counted() only adds `length` to the data bytes and leaves the link
        // counts at zero.
        return counted(stream, dun_store_stream_write_buffered(stream->local_stream, log, data, length, last), length);
    }

    errstack_t *write_shared(dun_store_stream_handle_t *, const char *, uint32_t, uint64_t, uint64_t) const override {
        return dun_error_not_supported("7EA3F829", "The shared memory interface is not supported in local mode.");
    }

    errstack_t *attach_shared() const override {
        return dun_error_not_supported("D3F35864", "The shared memory interface is not supported in local mode.");
    }

    errstack_t *write_from_blob(dun_store_stream_handle_t *stream, log_t *log, const void *tag, uint64_t tag_length,
                                bool immunity, uint64_t offset, uint64_t length, uint64_t *stored_length,
                                bool *corrupt) const override {
        // The source tag may come from a peer: one of another width is refused.
        if (errstack_t *error = dun_parse_tag_argument(tag_length, dun_session_handle_get_settings(stream->session))) {
            return error;
        }
        // The source tag is built only after its width was accepted, so the early return above has
        // nothing to finalise.
        dun_blob_tag_t source;
        dun_blob_tag_initialise(&source, tag, tag_length);
        errstack_t *error = dun_store_stream_write_blob_range(stream->local_stream, log, &source, immunity, offset,
                                                              length, stored_length, corrupt);
        dun_blob_tag_finalise(&source);
        // `*stored_length` is read here even when the call failed, so it must hold a value
        // beforehand; the entry point sets it to zero.
        return counted(stream, error, *stored_length);
    }

    // Seeking leaves `bytes_written` alone. That count is of bytes handed over, so writing 100
    // bytes, seeking back to 0 and writing them again counts 200.
    errstack_t *seek(dun_store_stream_handle_t *stream, uint64_t offset) const override {
        return dun_store_stream_seek(stream->local_stream, offset);
    }

    errstack_t *tell(dun_store_stream_handle_t *stream, uint64_t *position) const override {
        *position = dun_store_stream_tell(stream->local_stream);
        return nullptr;
    }

    uint64_t maximum(dun_store_stream_handle_t *stream) const override {
        return dun_store_stream_get_length(stream->local_stream);
    }

    errstack_t *finish_parsed(dun_store_stream_handle_t *stream, log_t *log) const override {
        return dun_store_stream_release(stream->local_stream, log);
    }

    errstack_t *cancel(dun_store_stream_handle_t *stream, log_t *log) const override {
        return dun_store_stream_cancel(stream->local_stream, log);
    }

    errstack_t *get_tag(dun_store_stream_handle_t *stream, log_t *log, void *tag) const override {
        return local_tag(stream, log, tag, false);
    }

    errstack_t *finish(dun_store_stream_handle_t *stream, log_t *log, void *tag) const override {
        return local_tag(stream, log, tag, true);
    }

    errstack_t *statistics(dun_store_stream_handle_t *stream, dun_statistics_operation_t *record) const override {
        dun_store_stream_get_statistics(stream->local_stream, record);
        return nullptr;
    }

    bool is_finished(const dun_store_stream_handle_t *stream) const override {
        return dun_store_stream_is_done(stream->local_stream);
    }

    // A stream not finished is abandoned.
    errstack_t *destroy(dun_store_stream_handle_t *stream, log_t *log) const override {
        return dun_store_stream_destroy(stream->local_stream, log);
    }
};

// A remote session without differencing: a StreamBLOB stream opened for writing.
class StreamBlobStoreStream final : public StoreStreamForm {
public:
    constexpr StreamBlobStoreStream() : StoreStreamForm(true) {}

    // The filter parameters are passed on as given, NULL included. The observer is not used over
    // this protocol.
    errstack_t *open(dun_store_stream_handle_t *stream, log_t *log, const dun_store_filter_options_t *parameters,
                     const dun_store_stream_options_t *options, uint32_t, trm_observe_t *) const override {
        return dun_trans_stream_open(client_of(stream), DUN_TRANS_STREAM_CREATE_BLOB, DUN_TRANS_STREAM_WRITE_ONLY,
                                     parameters, &options->store, 1, nullptr, 0, log, &stream->stream_blob);
    }

    // `last` has no effect here: a StreamBLOB stream is ended by finish or by the close in cancel,
    // not by a write.
    errstack_t *write(dun_store_stream_handle_t *stream, log_t *, const void *data, uint64_t length,
                      bool) const override {
        return counted(stream, dun_trans_stream_write(stream->stream_blob, data, length), length);
    }

    // Only this form looks at the second buffer. It insists on NULL, while the other two accept
    // and ignore the pointer.
    void check_extra(const void *extra) const override { TRM_ASSERT(extra == nullptr, "Not supported."); }

    // The bytes placed in the segment count as data written like those of a plain write, while the
    // link counts show only what the connection itself reports.
    errstack_t *write_shared(dun_store_stream_handle_t *stream, const char *segment, uint32_t type, uint64_t place,
                             uint64_t length) const override {
        return counted(stream, dun_trans_stream_write_shared(stream->stream_blob, segment, type, place, length),
                       length);
    }

    errstack_t *attach_shared() const override {
        // The StreamBLOB protocol names its segment with every WriteShared command and has no
        // command that attaches one to the stream beforehand.
        return dun_error_not_supported("5B1E0A73", "Attaching shared memory is not supported in a StreamBLOB store.");
    }

    // The client call takes the raw tag and its length, so no tag object is built here as the
    // other two forms do.
    errstack_t *write_from_blob(dun_store_stream_handle_t *stream, log_t *, const void *tag, uint64_t tag_length,
                                bool immunity, uint64_t offset, uint64_t length, uint64_t *stored_length,
                                bool *corrupt) const override {
        errstack_t *error = dun_trans_stream_store_from_tag(stream->stream_blob, tag, tag_length, immunity, offset,
                                                            length, stored_length, corrupt);
        return counted(stream, error, *stored_length);
    }

    errstack_t *seek(dun_store_stream_handle_t *stream, uint64_t offset) const override {
        return dun_trans_stream_seek(stream->stream_blob, offset);
    }

    errstack_t *tell(dun_store_stream_handle_t *stream, uint64_t *position) const override {
        *position = dun_trans_stream_tell(stream->stream_blob);
        return nullptr;
    }

    uint64_t maximum(dun_store_stream_handle_t *stream) const override {
        return dun_trans_stream_get_length(stream->stream_blob);
    }

    // Cancelling is closing the stream without having finished it. is_finished() asks whether the
    // stream is closed, so it covers this ending as well.
    errstack_t *cancel(dun_store_stream_handle_t *stream, log_t *) const override {
        return dun_trans_stream_close(stream->stream_blob);
    }

    errstack_t *get_tag(dun_store_stream_handle_t *stream, log_t *, void *tag) const override {
        return dun_trans_stream_get_tag(stream->stream_blob, tag);
    }

    // Finishing adds no data bytes, but passing through counted() brings the link counts up to
    // date with the final exchange.
    errstack_t *finish(dun_store_stream_handle_t *stream, log_t *, void *tag) const override {
        return counted(stream, dun_trans_stream_finish(stream->stream_blob, tag), 0);
    }

    errstack_t *statistics(dun_store_stream_handle_t *stream, dun_statistics_operation_t *record) const override {
        return dun_trans_stream_get_operation_statistics(stream->stream_blob, record);
    }

    bool is_finished(const dun_store_stream_handle_t *stream) const override {
        return dun_trans_stream_is_closed(stream->stream_blob);
    }

    // The client's destroy call gives no result, so this form has no error to report.
    errstack_t *destroy(dun_store_stream_handle_t *stream, log_t *log) const override {
        dun_trans_stream_destroy(stream->stream_blob, log);
        return nullptr;
    }
};

// The tag of a differencing stream that has one; a stream that failed or was cancelled
// before it was tagged has none to give.
errstack_t *copy_dnp4_tag(const dun_dnp4_client_t *dnp4, void *tag) {
    // Asking first turns a missing tag into an ordinary session error, and `tag` is not written in
    // that case.
    if (!dun_dnp4_client_has_tag(dnp4)) {
        return es_create(DUN_ERROR_SESSION, "The DNP4 stream has ended without a BLOB tag.");
    }
    dun_dnp4_client_get_tag(dnp4, tag);
    return nullptr;
}

// The send buffer of a differencing stream at creation.
constexpr uint64_t kDnp4Buffer = 0xC00000;

// A remote session with differencing protocol 4: the DNP4 client stream, which sends only the
// blocklets the server lacks.
class Dnp4StoreStream final : public StoreStreamForm {
public:
    constexpr Dnp4StoreStream() : StoreStreamForm(true) {}

    errstack_t *open(dun_store_stream_handle_t *stream, log_t *log, const dun_store_filter_options_t *parameters,
                     const dun_store_stream_options_t *options, uint32_t dnp4_option,
                     trm_observe_t *) const override {
        // The DNP4 client takes single filter fields and not the structure, so NULL parameters
        // have to be replaced by defaults before the fields are read. The other forms can pass the
        // pointer through.
        dun_store_filter_options_t default_parameters;
        dun_store_filter_options_init(&default_parameters);
        const dun_store_filter_options_t *filter = parameters != nullptr ? parameters : &default_parameters;
        // Any non-zero DNP4 option counts as true. The send buffer starts at 0xC00000 bytes, which
        // is 12 MiB.
        return dun_dnp4_client_create(client_of(stream), filter->filter_type, options->store.skip_compression,
                                      dnp4_option != 0, options->store.skip_compaction, filter->shift, log,
                                      kDnp4Buffer, &stream->dnp4_stream);
    }

    errstack_t *write(dun_store_stream_handle_t *stream, log_t *, const void *data, uint64_t length,
                      bool last) const override {
        // An empty buffer that is not the last adds nothing to the stream.
        if (length == 0 && !last) return counted(stream, nullptr, 0);
        // An empty last buffer is sent as a NULL pointer with the finish flag, whatever `data`
        // was. A buffer with bytes keeps its pointer, and `last` alone picks between the finish
        // and data flags.
        return counted(stream,
                       dun_dnp4_client_write(stream->dnp4_stream, length != 0 ? data : nullptr, length,
                                             last ? DUN_DNP4_WRITE_FINISH : DUN_DNP4_WRITE_DATA),
                       length);
    }

    errstack_t *write_handed(dun_store_stream_handle_t *stream, log_t *log, void *memory, uint64_t headroom,
                             uint64_t length, dun_handed_release_fn release, void *user) const override {
        // With nothing to send, the base version is used: its write adds nothing to the stream and
        // the memory is released at once.
        if (length == 0) return StoreStreamForm::write_handed(stream, log, memory, headroom, length, release, user);
        // Here the memory itself goes to the client together with its release function, so it may
        // come back later than this call returns. The caller must not reuse it before the release
        // function has been called.
        return counted(stream,
                       dun_dnp4_client_write_handed(stream->dnp4_stream, memory, headroom, length, release, user),
                       length);
    }

    errstack_t *write_shared(dun_store_stream_handle_t *, const char *, uint32_t, uint64_t, uint64_t) const override {
        return dun_error_not_supported("0012AE66", "The shared memory interface is not supported in a DNP store.");
    }

    errstack_t *attach_shared() const override {
        return dun_error_not_supported("7CE3658A", "The shared memory interface is not supported in a DNP store.");
    }

    errstack_t *write_from_blob(dun_store_stream_handle_t *stream, log_t *, const void *tag, uint64_t tag_length,
                                bool immunity, uint64_t offset, uint64_t length, uint64_t *stored_length,
                                bool *corrupt) const override {
        dun_blob_tag_t source;
        dun_blob_tag_initialise(&source, tag, tag_length);
        // The client reports corruption as a byte, which is turned into the caller's bool below.
        // After an error the bool is false whatever the byte holds.
        uint8_t flag = 0;
        errstack_t *error = dun_dnp4_client_stitch(stream->dnp4_stream, &source, immunity ? 1 : 0, offset, length,
                                                   stored_length, &flag);
        // Finalised before the error is looked at, so a failed call does not leak the tag.
        dun_blob_tag_finalise(&source);
        *corrupt = error == nullptr && flag != 0;
        return counted(stream, error, *stored_length);
    }

    errstack_t *seek(dun_store_stream_handle_t *, uint64_t) const override {
        return dun_error_not_supported("46BB6CEF", "Seeking in a DNP store is not supported.");
    }

    errstack_t *tell(dun_store_stream_handle_t *, uint64_t *) const override {
        return dun_error_not_supported("2A511D20", "The tell operation is not supported in a DNP store.");
    }

    // Works although this form refuses seek and tell: the length comes from the client and needs
    // no position.
    uint64_t maximum(dun_store_stream_handle_t *stream) const override {
        return dun_dnp4_client_get_length(stream->dnp4_stream);
    }

    errstack_t *cancel(dun_store_stream_handle_t *stream, log_t *) const override {
        // A stream that has already ended has nothing left to cancel on the server.
        if (!dun_dnp4_client_is_active(stream->dnp4_stream)) return nullptr;
        return dun_dnp4_client_abort(stream->dnp4_stream);
    }

    errstack_t *get_tag(dun_store_stream_handle_t *stream, log_t *, void *tag) const override {
        dun_dnp4_client_t *dnp4 = stream->dnp4_stream;
        // An active stream has its tag worked out now. One that has already ended skips this and
        // gives the tag it has, or the error of copy_dnp4_tag if it ended without one.
        if (dun_dnp4_client_is_active(dnp4)) {
            if (errstack_t *error = dun_dnp4_client_tag(dnp4)) return error;
        }
        // The tag's write sent the last menus: the link's counts take them in.
        return counted(stream, copy_dnp4_tag(dnp4, tag), 0);
    }

    // Unlike get_tag, this hands the stream to the client without looking at whether it is active,
    // so the client's own finish decides what an ended stream gives.
    errstack_t *finish(dun_store_stream_handle_t *stream, log_t *, void *tag) const override {
        dun_dnp4_client_t *dnp4 = stream->dnp4_stream;
        if (errstack_t *error = dun_dnp4_client_finish(dnp4)) return error;
        // The tag is read only after the finish succeeded, and the count of zero refreshes the
        // link figures without adding data.
        return counted(stream, copy_dnp4_tag(dnp4, tag), 0);
    }

    errstack_t *statistics(dun_store_stream_handle_t *stream, dun_statistics_operation_t *record) const override {
        return dun_dnp4_client_get_statistics(stream->dnp4_stream, record);
    }

    bool is_finished(const dun_store_stream_handle_t *stream) const override {
        return dun_dnp4_client_is_done(stream->dnp4_stream);
    }

    errstack_t *destroy(dun_store_stream_handle_t *stream, log_t *) const override {
        // A stream given up while still active is abandoned on the server as well.
        dun_dnp4_client_t *dnp4 = stream->dnp4_stream;
        if (dun_dnp4_client_is_active(dnp4)) {
            // An error from the abort is destroyed and not returned: the stream is being freed
            // anyway, and destroy reports success.
            if (errstack_t *aborted = dun_dnp4_client_abort(dnp4)) es_destroy(aborted);
        }
        dun_dnp4_client_destroy(dnp4);
        return nullptr;
    }
};

// One constant object per form serves all handles. That works because a form holds nothing but its
// remote flag and every method is const; state added to a form would be shared between streams.
constexpr LocalStoreStream kLocalStoreStream;
constexpr StreamBlobStoreStream kStreamBlobStoreStream;
constexpr Dnp4StoreStream kDnp4StoreStream;

// The form of a session of `type` with differencing `protocol` (0 without).
const StoreStreamForm &store_stream_form(uint32_t type, int32_t protocol) {
    // The type is checked before the protocol, and a local session returns before the protocol is
    // looked at. For a remote one, protocol 0 gives StreamBLOB and 4 gives DNP4.
    TRM_ASSERT(type == DUN_SESSION_HANDLE_LOCAL || type == DUN_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    if (type == DUN_SESSION_HANDLE_LOCAL) return kLocalStoreStream;
    TRM_ASSERT(protocol == 0 || protocol == 4, "Invalid DNP Version");
    if (protocol == 0) return kStreamBlobStoreStream;
    return kDnp4StoreStream;
}

// The form is worked out anew on each call from the session's type and the protocol stored at
// creation. Neither may change while the handle lives, or calls would reach for a stream pointer
// that was never set.
const StoreStreamForm &store_stream_form_of(const dun_store_stream_handle_t *stream) {
    dun_store_stream_handle_check(stream);
    return store_stream_form(dun_session_handle_get_type(stream->session), stream->protocol);
}

// Frees the handle alone. The form's stream must have been destroyed before, or never opened, and
// the session is left to its owner.
void store_stream_release(dun_store_stream_handle_t *stream) {
    stream->head_guard = DUN_STORE_STREAM_HANDLE_DEAD_HEAD;
    stream->tail_guard = DUN_STORE_STREAM_HANDLE_DEAD_TAIL;
    trm_mem_free(stream);
}

}  // namespace

void dun_store_stream_options_init(dun_store_stream_options_t *options) {
    dun_store_options_init(&options->store);
    // One is the value that a differencing store insists on, so options left at their defaults can
    // be used with differencing.
    options->last_word = 1;
}

void dun_store_stream_handle_check(const dun_store_stream_handle_t *stream) {
    TRM_ASSERT(stream != nullptr, "Store stream handle is NULL.");
    TRM_ASSERT(stream->head_guard == DUN_STORE_STREAM_HANDLE_GUARD_HEAD, "Store stream handle mag1.");
    TRM_ASSERT(stream->tail_guard == DUN_STORE_STREAM_HANDLE_GUARD_TAIL, "Store stream handle mag2.");
    // Each comparison adds 0 or 1, so the sum is the number of streams the handle holds. A local
    // handle gives 1 + 0 + 0 = 1; none and several are reported as separate faults.
    const int set = (stream->local_stream != nullptr) + (stream->stream_blob != nullptr) + (stream->dnp4_stream != nullptr);
    TRM_ASSERT(set != 0, "Store stream is NULL.");
    TRM_ASSERT(set == 1, "Store stream is mixed.");
}

errstack_t *dun_store_stream_handle_create(dun_session_handle_t *session, log_t *log,
                                           const dun_store_filter_options_t *parameters,
                                           const dun_store_stream_options_t *options, uint32_t dnp4_option,
                                           int32_t colocated,
                                           bool differencing, trm_observe_t *observer, dun_store_stream_handle_t **out) {
    // The session is checked before anything is read from it. The options and the form are then
    // settled before memory is allocated, so only a failed open needs cleaning up.
    dun_session_handle_check(session);
    *out = nullptr;
    dun_store_stream_options_t defaults;
    dun_store_stream_options_init(&defaults);
    if (options == nullptr) options = &defaults;
    const uint32_t type = dun_session_handle_get_type(session);
    // Zero stands for no differencing and is kept unless a remote session is asked to use it.
    int32_t protocol = 0;
    if (differencing) {
        // These conditions hold for a local session as well, although its protocol stays 0 and
        // differencing changes nothing there. Callers thus meet the same limits on either kind of
        // session.
        TRM_ASSERT(!options->store.check_data, "Cannot specify both DNP and check data.");
        TRM_ASSERT(!options->store.skip_deduplication, "Cannot specify both DNP and skip de-dupe.");
        TRM_ASSERT(options->last_word == 1, "DNP currently does not support this feature.");
        // The session has the last word on the protocol: if it answers 0, a differencing request
        // still gets a StreamBLOB stream.
        if (type == DUN_SESSION_HANDLE_REMOTE) protocol = dun_session_handle_get_difference_protocol(session);
    }
    const StoreStreamForm &form = store_stream_form(type, protocol);
    auto *stream = static_cast<dun_store_stream_handle_t *>(trm_mem_alloc(sizeof(dun_store_stream_handle_t)));
    // Clearing leaves all three stream pointers NULL. dun_store_stream_handle_check relies on
    // this, since open sets just one of them.
    memset(stream, 0, sizeof *stream);
    stream->head_guard = DUN_STORE_STREAM_HANDLE_GUARD_HEAD;
    stream->tail_guard = DUN_STORE_STREAM_HANDLE_GUARD_TAIL;
    // The session is borrowed and must outlive the handle: both the dispatch and the link counts
    // read it on later calls.
    stream->session = session;
    stream->colocated = colocated;
    stream->protocol = protocol;
    // The starting totals are noted before open, so the traffic of opening the stream counts as
    // the stream's own.
    if (form.remote()) {
        dun_client_t *client = client_of(stream);
        stream->sent_at_creation = dun_client_get_bytes_sent(client);
        stream->received_at_creation = dun_client_get_bytes_received(client);
    }
    if (errstack_t *error = form.open(stream, log, parameters, options, dnp4_option, observer)) {
        // No stream was set, so the form's destroy must not run; only the handle is freed and
        // `*out` stays NULL.
        store_stream_release(stream);
        return error;
    }
    *out = stream;
    return nullptr;
}

// As in the other operations below, the handle is checked on the way to its form, and the form
// then works on the one stream that the handle holds.
errstack_t *dun_store_stream_handle_write(dun_store_stream_handle_t *stream, log_t *log, const void *data,
                                          uint64_t length, bool last) {
    return store_stream_form_of(stream).write(stream, log, data, length, last);
}

// If the call fails in a form that copies, the memory is still the caller's. The DNP4 form gives
// both the memory and the release function to its client.
errstack_t *dun_store_stream_handle_write_handed(dun_store_stream_handle_t *stream, log_t *log, void *memory,
                                                 uint64_t headroom, uint64_t length, dun_handed_release_fn release,
                                                 void *user) {
    return store_stream_form_of(stream).write_handed(stream, log, memory, headroom, length, release, user);
}

errstack_t *dun_store_stream_handle_write_buffered(dun_store_stream_handle_t *stream, log_t *log, const void *data,
                                                   const void *extra, uint64_t length, bool last,
                                                   uint64_t *out_length) {
    *out_length = 0;
    // The second buffer is checked before anything is written, so a refused one leaves the stream
    // as it was.
    store_stream_form_of(stream).check_extra(extra);
    errstack_t *error = dun_store_stream_handle_write(stream, log, data, length, last);
    // The result is all or nothing: the full length after a success, and the zero set above after
    // an error.
    if (error == nullptr) *out_length = length;
    return error;
}

errstack_t *dun_store_stream_handle_write_shared(dun_store_stream_handle_t *stream, log_t *, const char *segment,
                                                 uint32_t type, uint64_t place, uint64_t length) {
    return store_stream_form_of(stream).write_shared(stream, segment, type, place, length);
}

// Each of the three forms answers with a "not supported" error, so a caller needs another way to
// pass its data. The segment's name is not looked at.
errstack_t *dun_store_stream_handle_attach_shared(dun_store_stream_handle_t *stream, const rope_t *) {
    return store_stream_form_of(stream).attach_shared();
}

errstack_t *dun_store_stream_handle_write_from_blob(dun_store_stream_handle_t *stream, log_t *log, const void *tag,
                                                    uint64_t tag_length, bool immunity, uint64_t offset,
                                                    uint64_t length, uint64_t *stored_length, bool *corrupt) {
    *stored_length = 0;
    *corrupt = false;
    // Both outputs were cleared first, because the forms read the stored length even after a
    // failure and a refused tag returns without setting either.
    return store_stream_form_of(stream).write_from_blob(stream, log, tag, tag_length, immunity, offset, length,
                                                        stored_length, corrupt);
}

errstack_t *dun_store_stream_handle_seek(dun_store_stream_handle_t *stream, log_t *, uint64_t offset) {
    return store_stream_form_of(stream).seek(stream, offset);
}

errstack_t *dun_store_stream_handle_tell(dun_store_stream_handle_t *stream, uint64_t *position) {
    *position = 0;
    // A DNP4 stream refuses this, and the position then stays at the zero set above.
    return store_stream_form_of(stream).tell(stream, position);
}

// No form can fail here, so the result is NULL whenever the handle passes its check.
errstack_t *dun_store_stream_handle_get_maximum(dun_store_stream_handle_t *stream, uint64_t *length) {
    *length = store_stream_form_of(stream).maximum(stream);
    return nullptr;
}

// Only a local stream has work to do. Callers may use it on any handle, as the remote forms return
// success.
errstack_t *dun_store_stream_handle_finish_parsed(dun_store_stream_handle_t *stream, log_t *log) {
    return store_stream_form_of(stream).finish_parsed(stream, log);
}

errstack_t *dun_store_stream_handle_cancel(dun_store_stream_handle_t *stream, log_t *log) {
    const StoreStreamForm &form = store_stream_form_of(stream);
    // If the cancel fails, the counts keep their values, so they still describe the stream.
    if (errstack_t *error = form.cancel(stream, log)) return error;
    // Cancelled data no longer counts as written. The link counts are not reset, because those
    // bytes did cross the connection.
    stream->bytes_written = 0;
    stream->reserved = 0;
    // The call with zero bytes only refreshes the link counts, so that they take in the cancel's
    // own exchange.
    return form.counted(stream, nullptr, 0);
}

// A local stream can give its tag and be finished in separate steps; over a connection the server
// must announce the feature.
bool dun_store_stream_handle_supports_tag_and_finish(const dun_store_stream_handle_t *stream) {
    if (!store_stream_form_of(stream).remote()) return true;
    return dun_session_handle_has_feature(stream->session, DUN_SERVER_FEATURES_TAG_AND_FINISH);
}

// Getting the tag does not replace the finish: the BLOB is kept under its tag only once finish has
// succeeded.
errstack_t *dun_store_stream_handle_get_tag(dun_store_stream_handle_t *stream, log_t *log, void *tag) {
    return store_stream_form_of(stream).get_tag(stream, log, tag);
}

// The handle stays allocated after a finish, so its statistics can still be read before it is
// destroyed.
errstack_t *dun_store_stream_handle_finish(dun_store_stream_handle_t *stream, log_t *log, void *tag) {
    return store_stream_form_of(stream).finish(stream, log, tag);
}

errstack_t *dun_store_stream_handle_get_operation_statistics(dun_store_stream_handle_t *stream,
                                                             dun_statistics_operation_t *record) {
    return store_stream_form_of(stream).statistics(stream, record);
}

bool dun_store_stream_handle_is_finished(const dun_store_stream_handle_t *stream) {
    return store_stream_form_of(stream).is_finished(stream);
}

void dun_store_stream_handle_get_link_statistics(const dun_store_stream_handle_t *stream,
                                                 dun_store_link_statistics_t *record) {
    // A local stream has no connection to count, so asking is a caller's mistake and not an empty
    // answer.
    TRM_ASSERT(store_stream_form_of(stream).remote(), "Link statistics are only available on remote stores.");
    // These are the figures as of the last counted call; nothing is fetched from the connection
    // here.
    record->bytes_written = stream->bytes_written;
    record->reserved = stream->reserved;
    record->link_bytes_sent = stream->link_bytes_sent;
    record->link_bytes_received = stream->link_bytes_received;
}

bool dun_store_stream_handle_get_dnp4_counts(const dun_store_stream_handle_t *stream,
                                             dun_dnp4_client_counts_t *counts) {
    dun_store_stream_handle_check(stream);
    // A handle of another form gives false and leaves `counts` untouched, so the caller must test
    // the result before reading them.
    if (stream->dnp4_stream == nullptr) return false;
    dun_dnp4_client_get_counts(stream->dnp4_stream, counts);
    return true;
}

// Gives back the value passed at creation, which this code stores but does not act on.
int32_t dun_store_stream_handle_is_colocated(const dun_store_stream_handle_t *stream) {
    dun_store_stream_handle_check(stream);
    return stream->colocated;
}

errstack_t *dun_store_stream_handle_destroy(dun_store_stream_handle_t *stream, log_t *log) {
    // The form goes first, because it finds its stream through the handle and the dispatch needs
    // the live guards. An error does not keep the handle: it is freed either way and must not be
    // used again.
    errstack_t *error = store_stream_form_of(stream).destroy(stream, log);
    store_stream_release(stream);
    return error;
}
