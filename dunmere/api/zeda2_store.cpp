// Stores of the store client API: one new BLOB written through a started session by the store
// library's store stream (StreamBLOB, or the differencing client), and its tag handed back.
// The one-call file stores write a whole file, or a range of it, as one BLOB.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_dnp4_client.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_local.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// The states a store moves through. A start leads from CREATED or FINISHED to STARTED; asking for
// the tag leads to TAGGED_OPEN or TAGGED_ENDED; zeda2_store_finish leads back to FINISHED, also
// from CANCELLED and IN_ERROR. The numbers matter: CREATED must stay the lowest and IN_ERROR the
// highest, since assert_known_state tests that range, and a new state has to be placed between
// them.
enum : int32_t {
    CREATED = 0,
    STARTED = 1,
    TAGGED_OPEN = 2,     // the stream gave the tag and goes on
    FINISHED = 3,
    TAGGED_ENDED = 4,    // the stream had to end to give the tag
    CANCELLED = 5,
    DESTROYED = 6,
    IN_ERROR = 7,
};

// The flags both start calls accept; zeda2_check_flags gets this mask before start_internal looks
// at single bits. The four constants below are bits of it: 1 << 63 lies in the leading 0xA, 0x80
// and 0x200 in 0x3C3, and 0x200000 in 0x300000. A new start flag has to be added here as well as
// handled in start_internal.
constexpr uint64_t kStartFlags = 0xA0000000003003C3ull;
constexpr uint64_t kCheckData = 1ull << 63;
constexpr uint64_t kOption80 = 0x80;
constexpr uint64_t kOption200 = 0x200;
constexpr uint64_t kParseOption = 0x200000;

dun_session_handle_t *store_session_handle(const _zeda2_store_t *store) { return store->session->session_handle; }

log_t *store_handle_log(const _zeda2_store_t *store) { return store->handle->log; }

// The session decides this, not the store, so the answer is the same before, during and after a
// stream. Much hangs on it: local streams are made to take their data within the call, while link
// counters are kept for remote ones.
bool remote(const _zeda2_store_t *store) {
    return dun_session_handle_get_type(store_session_handle(store)) == DUN_SESSION_HANDLE_REMOTE;
}

// Width in bytes of a tag without its leading width byte. Tags handed in by the caller are checked
// against it before their bytes are read or written.
uint64_t store_tag_width(const _zeda2_store_t *store) { return dun_handle_get_tag_width(store->handle->handle); }

// A destroyed store is freed at once, so its state is only ever seen through memory that
// something else overwrote.
void assert_known_state(const _zeda2_store_t *store) {
    TRM_ASSERT(store->state != DESTROYED, "Encountered store context in ZEDA_STORE_DESTROYED state");
    TRM_ASSERT(store->state >= CREATED && store->state <= IN_ERROR, "Encountered store context in unknown state.");
}

// Also the answer for a store that was started once but has since left STARTED: the stream calls
// accept that one state, so a store already tagged or cancelled is refused here in the same words.
zeda2_error_t not_started(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_NOT_STARTED, "%s() failed: Store not started.", function);
}

// The refusal for a store that still has to go through zeda2_store_finish, given when it is
// started again or destroyed too early.
zeda2_error_t not_finished(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_IN_USE, "%s() failed: Store not finished.", function);
}

zeda2_error_t not_supported(const char *function, char **error_text) {
    return zeda_api_fail(error_text, ZEDA2_STATUS_FEATURE_UNSUPPORTED, "%s() failed: %s", function,
                         "Dunmere feature is not supported.");
}

// Turns the library's error into a status and text for the caller. A null error leaves the status
// at success, which is why callers can end with this call whether or not something failed. It is
// called after the store's mutex has been released in most paths, as it needs nothing from the
// store.
zeda2_error_t converted(errstack_t *error, const char *function, char **error_text) {
    zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
    zeda2_error_from_stack(error, function, &status, error_text);
    return status;
}

// The defaults a store has at creation, after a finish and once a file store has taken its
// options. Filter mode 1 is the plain case: store_file sizes its chunks by it, and the meta data
// flag replaces it by 3 or 4. The last of the three words ends up as last_word of the stream
// options, so that is 1 by default.
void reset_options(_zeda2_store_t *store) {
    store->store_options = zeda2_store_options{0, 0, 0, 0, {1, 1, 1}};
    store->parse_options = zeda2_parse_options{1, nullptr, 0, 0};
}

// What the stream is made with: the store's option bytes in the library's records.
void stream_options(const _zeda2_store_t *store, dun_store_filter_options_t *filter,
                    dun_store_stream_options_t *options) {
    dun_store_filter_options_init(filter);
    filter->filter_type = static_cast<uint8_t>(store->parse_options.filter_mode);
    filter->shift = static_cast<uint16_t>(store->parse_options.shift);
    filter->non_blocking_stitch = store->parse_options.option_0x200000 != 0;
    dun_store_stream_options_init(options);
    options->store.check_data = store->store_options.check_data != 0;
    options->store.skip_compaction = store->store_options.option_0x200 != 0;
    options->store.skip_compression = store->store_options.option_0x80 != 0;
    options->store.skip_deduplication = store->store_options.skip_deduplication != 0;
    options->last_word = store->store_options.words[2];
}

// zeda2_store_start and zeda2_store_start_shift.
zeda2_error_t start_internal(const char *function, _zeda2_store_t *store, uint32_t shift, uint64_t flags,
                             char **error_text) {
    static const char kInternal[] = "zeda2_store_start_internal";
    if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
    // Both refusals come before any option byte is set, so that a refused start leaves the
    // store as it was: a stray skip-deduplication or check-data byte would otherwise reach a
    // later differencing start, which the stream cannot take at all.
    if ((flags & ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 && (flags & ZEDA2_FLAG_DNP) == 0) {
        return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                             "%s failed: Flag ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
                             "with ZEDA2_FLAG_DNP.",
                             kInternal);
    }
    if ((flags & ZEDA2_FLAG_DNP) != 0 && (flags & kCheckData) != 0) {
        return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                             "%s() failed: ZEDA2_FLAG_DNP can not be used with the check-data flag.", function);
    }
    // Set, never cleared, here: a finish puts them back to their defaults.
    store->parse_options.shift = shift;
    store->dnp = 0;
    if ((flags & kOption80) != 0) store->store_options.option_0x80 = 1;
    if ((flags & kOption200) != 0) store->store_options.option_0x200 = 1;
    if ((flags & ZEDA2_FLAG_SKIP_DEDUPLICATION) != 0) store->store_options.skip_deduplication = 1;
    if ((flags & kCheckData) != 0) store->store_options.check_data = 1;
    // The random flag counts only together with the meta data flag: both give mode 4, meta data
    // alone gives 3, and random alone leaves the mode as it was, 1 by default.
    if ((flags & ZEDA2_FLAG_FILTER_METADATA) != 0) {
        store->parse_options.filter_mode = (flags & ZEDA2_FLAG_FILTER_RANDOM) != 0 ? 4 : 3;
    }
    if ((flags & kParseOption) != 0) store->parse_options.option_0x200000 = 1;

    errstack_t *error = nullptr;
    {
        zeda2_object_lock lock(store->mutex);
        const bool colocated = (flags & ZEDA2_FLAG_COLOCATED) != 0;
        // Colocation needs a server on the other side of the session, so a local session is
        // refused. A shared-memory buffer depends on this flag later, since zeda2_store_buffer
        // asks the stream whether it is colocated.
        if (colocated && !remote(store)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: ZEDA2_FLAG_COLOCATED can not be used with non-remote handles.",
                                 function);
        }
        assert_known_state(store);
        if (store->state == STARTED) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_ALREADY_STARTED, "%s() failed: Store already started.",
                                 function);
        }
        // What is left here is a tagged, cancelled or failed store. It may still own a stream, and
        // creating a new one would overwrite the pointer to it; zeda2_store_finish must end the
        // old one first.
        if (store->state != CREATED && store->state != FINISHED) return not_finished(kInternal, error_text);
        store->dnp = (flags & ZEDA2_FLAG_DNP) != 0 ? 1 : 0;
        dun_store_filter_options_t filter;
        dun_store_stream_options_t options;
        stream_options(store, &filter, &options);
        const uint32_t skip_source_compression = (flags & ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 ? 1 : 0;
        error = dun_store_stream_handle_create(store_session_handle(store), store_handle_log(store), &filter, &options,
                                               skip_source_compression, colocated ? 1 : 0, store->dnp != 0, nullptr,
                                               &store->stream);
        // A failed creation leaves the state at CREATED or FINISHED, so that the caller may start
        // again without a finish in between.
        if (error == nullptr) store->state = STARTED;
    }
    return converted(error, function, error_text);
}

// A memory or shared-memory buffer, from its position: `length` bytes, or the rest of the
// buffer when `length` is 0.
errstack_t *store_memory(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length) {
    // A position past the end would wrap the unsigned subtraction to a huge rest, so it counts as
    // 0 here and is refused just below.
    const uint64_t rest = buffer->position <= buffer->length ? buffer->length - buffer->position : 0;
    const uint64_t amount = length != 0 ? length : rest;
    if (buffer->position > buffer->length || amount > rest) {
        return es_create(DUN_ERROR_BAD_VALUE, "Data length exceeds buffer length.");
    }
    errstack_t *error = nullptr;
    if (buffer->type == ZEDA2_BUFFER_SHARED_MEMORY) {
        // Shared memory is named by its key and kind with an offset, as the stream gets no pointer
        // to it; plain memory goes by address. The position is therefore passed on in one case and
        // added to the pointer in the other.
        error = dun_store_stream_handle_write_shared(store->stream, store_handle_log(store), buffer->shared_memory_key->data,
                                                     buffer->shared_memory_kind, buffer->position, amount);
    } else {
        error = dun_store_stream_handle_write(store->stream, store_handle_log(store),
                                              static_cast<const uint8_t *>(buffer->memory) + buffer->position, amount,
                                              false);
    }
    // A length of 0 stores the rest and leaves the position where it was.
    if (error == nullptr) buffer->position += length;
    return error;
}

// A file buffer, from the file's offset, a chunk at a time through the transfer buffer, until
// the end of the file or `length` bytes (0: to the end). On a failure the file's offset is
// set back to where it was and the first error kept.
errstack_t *store_file(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length) {
    // A block size of 0 means no alignment is asked for; 1 stands in for it so that the modulo
    // below never divides by zero.
    const uint64_t block = buffer->block_size != 0 ? buffer->block_size : 1;
    // Parsing with the filters' meta data takes more room of its own.
    const uint64_t share = store->parse_options.filter_mode == 1 ? 2 : 3;
    const uint64_t chunk = zeda2_transfer_chunk(store->transfer_size, share, buffer->block_size);
    TRM_ASSERT(chunk != 0, "Zero length store buffer!");
    // Gets the addresses of the pointer and its size, since the buffer may have to be made or
    // replaced to hold a chunk. zeda2_store_destroy frees what it leaves in the store.
    zeda2_transfer_buffer(&store->transfer_buffer, &store->transfer_buffer_size, chunk);
    if (buffer->file == nullptr) return dun_feature_stub();   // attached by name only
    // Full reads are whole blocks. With a chunk of 1000000 and blocks of 4096 a read asks for
    // 999424. For a length of 2000000 the second read still asks for 999424, as 1000576 are left
    // and that is more than a chunk; the third asks for the remaining 1152, after which nothing is
    // left and the loop ends.
    uint64_t asked = length != 0 && length <= chunk ? length : chunk - chunk % block;
    uint64_t noted = 0;
    // Noted before the first read, because the reads move the offset and a failure has to return
    // to this place.
    if (errstack_t *error = file_tell(buffer->file, &noted)) return error;
    errstack_t *error = nullptr;
    uint64_t total = 0;
    while (asked > 0) {
        uint64_t got = 0;
        error = dun_wrapper_file_read_bytes(nullptr, nullptr, buffer->file_error_mode, buffer->file,
                                            store->transfer_buffer, asked, &got);
        if (error != nullptr) break;
        // A file whose size is an exact multiple of the read size is seen to end only by one more
        // read that gets nothing; that read must not turn into an empty write.
        if (got > 0) {
            error = dun_store_stream_handle_write(store->stream, store_handle_log(store), store->transfer_buffer, got, false);
            if (error != nullptr) break;
        }
        // A short read is taken as the end of the file and comes after its bytes were written. It
        // is no error, also when fewer than `length` bytes were there: asking for 500 of a file
        // with 300 left stores 300 and succeeds.
        if (got < asked) break;
        total += got;
        if (length != 0) {
            // Cannot wrap: a read asks for no more than was left, so the total never passes
            // `length`. When the two are equal, `asked` becomes 0 and ends the loop.
            const uint64_t left = length - total;
            if (left <= chunk) asked = left;
        }
    }
    if (error == nullptr) return nullptr;
    // Only the file goes back. Chunks the stream already accepted are not withdrawn, so the caller
    // marks the store as failed and does not try the same range again.
    errstack_t *sought = dun_wrapper_file_seek(nullptr, nullptr, buffer->file_error_mode, buffer->file,
                                               static_cast<int64_t>(noted), SEEK_SET);
    return es_keep_first(error, sought);
}

// After a complete transfer from a file: whether it kept the modification time it was
// attached with.
bool file_unchanged(const _zeda2_buffer_t *buffer) {
    if (buffer->file_mtime == ZEDA2_NO_MODIFICATION_TIME) return true;
    uint64_t now = 0;
    if (buffer->file_name == nullptr ||
        !file_get_times(buffer->file_name->data, true, nullptr, &now, nullptr)) {
        return false;
    }
    return now == static_cast<uint64_t>(buffer->file_mtime);
}

// A range of a stored BLOB, named by the buffer's tag, from the buffer's position.
zeda2_error_t store_from_tag(const char *function, _zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length,
                             uint64_t flags, char **error_text) {
    if (remote(store) && !dun_session_handle_has_feature(store_session_handle(store), DUN_SERVER_FEATURES_STORE_FROM_TAG)) {
        return zeda_api_fail(error_text, ZEDA2_STATUS_FEATURE_UNSUPPORTED, "%s() failed: Buffer type is not supported.",
                             function);
    }
    const bool immunity = (flags & ZEDA2_FLAG_IMMUNITY) != 0;
    // The tag's first byte is its width and the bytes after it are the tag proper, hence tag + 1
    // and tag[0] as pointer and size.
    const uint8_t *tag = zeda2_tag_bytes(buffer->tag);
    uint64_t stored = 0;
    bool corrupt = false;
    errstack_t *error = dun_store_stream_handle_write_from_blob(store->stream, store_handle_log(store), tag + 1, tag[0],
                                                                immunity, buffer->position, length, &stored, &corrupt);
    if (error != nullptr) {
        store->state = IN_ERROR;
        return converted(error, function, error_text);
    }
    // Moves by what was really stored, not by `length`, and also when the data is reported
    // corrupt, so that the next call goes on behind the part the BLOB now contains.
    buffer->position += stored;
    if (!corrupt) return ZEDA2_STATUS_SUCCESS;
    // With immunity the caller accepted that matched data may be corrupt: the status tells of it,
    // no error text is made, and the store stays STARTED and can take more data.
    if (immunity) return ZEDA2_STATUS_MATCHED_DATA_CORRUPT;
    // The server took data it reports corrupt although it was told not to: the BLOB is not
    // what the caller asked for, so the store goes no further.
    store->state = IN_ERROR;
    return zeda_api_fail(error_text, ZEDA2_STATUS_MATCHED_DATA_CORRUPT,
                         "%s() failed: The server used BLOB data it reports corrupt.", function);
}

// The store's counters from the live stream, or the saved copy.
void link_statistics(const _zeda2_store_t *store, _zeda2_link_stat_t *out) {
    if (store->stream == nullptr) {
        *out = store->link_statistics;
        return;
    }
    dun_store_link_statistics_t record;
    dun_store_stream_handle_get_link_statistics(store->stream, &record);
    *out = _zeda2_link_stat_t{record.bytes_written, record.reserved, record.link_bytes_sent,
                              record.link_bytes_received};
}

// The stream ends for good: its counters are kept, its statistics fetched while nothing has
// failed, and it is destroyed. Returns the first error.
errstack_t *end_stream(_zeda2_store_t *store, errstack_t *error) {
    if (store->stream == nullptr) return error;
    // Must run while the stream pointer is still set: link_statistics then reads the stream and
    // writes into the saved copy. With the pointer cleared it would copy the saved record onto
    // itself.
    if (remote(store)) link_statistics(store, &store->link_statistics);
    dun_dnp4_client_counts_t dnp4;
    if (dun_store_stream_handle_get_dnp4_counts(store->stream, &dnp4)) {
        // What the differencing stream exchanged: each menu and each blocklet request is a
        // wait for the server.
        char counts[256];
        snprintf(counts, sizeof counts, "DNP4 length=%llu menus=%llu blocklet_requests=%llu offered=%llu requested=%llu",
                 static_cast<unsigned long long>(dnp4.stream_length), static_cast<unsigned long long>(dnp4.menus),
                 static_cast<unsigned long long>(dnp4.blocklet_requests),
                 static_cast<unsigned long long>(dnp4.offered), static_cast<unsigned long long>(dnp4.requested));
        zeda2_trace_counts("zeda2_store", counts);
    }
    // After an error the statistics are not asked for, and the store's record keeps what it held.
    if (error == nullptr) {
        // A fetch that fails leaves the record invalid, not holding an earlier BLOB's figures.
        dun_statistics_operation_initialise(&store->operation_statistics);
        errstack_t *fetched = dun_store_stream_handle_get_operation_statistics(store->stream, &store->operation_statistics);
        // A server that does not keep these statistics is no reason to fail the finish, so that
        // one code is dropped; a different failure becomes the result.
        if (fetched != nullptr && es_get_code(fetched) == DUN_ERROR_NOT_SUPPORTED) {
            es_destroy(fetched);
            fetched = nullptr;
        }
        error = fetched;
    }
    error = es_keep_first(error, dun_store_stream_handle_destroy(store->stream, store_handle_log(store)));
    store->stream = nullptr;
    return error;
}

// A stream that has not ended is cancelled, so that the connection is never left inside an
// open transfer.
errstack_t *cancel_unless_ended(_zeda2_store_t *store) {
    if (store->stream == nullptr || dun_store_stream_handle_is_finished(store->stream)) return nullptr;
    return dun_store_stream_handle_cancel(store->stream, store_handle_log(store));
}

// A call without flags on a store: the frame and the checks, then `work` under the store's
// mutex. The work answers a refusal of its own, or leaves in `error` what the stream said.
template <typename Work>
zeda2_error_t locked_call(const char *function, _zeda2_store_t *store, uint64_t flags, char **error_text,
                          Work &&work) {
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            if (zeda2_error_t status = work(&error)) return status;
        }
        return converted(error, function, error_text);
    });
}

// zeda2_store_get_length and zeda2_store_tell.
zeda2_error_t store_figure(const char *function, _zeda2_store_t *store, uint64_t flags, uint64_t *out,
                           const char *name, bool length, char **error_text) {
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, out, name, error_text)) return status;
        *out = 0;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            if (store->state != STARTED) return not_started(function, error_text);
            error = length ? dun_store_stream_handle_get_maximum(store->stream, out)
                           : dun_store_stream_handle_tell(store->stream, out);
            if (error != nullptr) store->state = IN_ERROR;
        }
        return converted(error, function, error_text);
    });
}

// Flags of the one-call file stores, and the two of them only they take.
constexpr uint64_t kFileFlags = 0xA0000000001043CBull;
constexpr uint64_t kFileBlockMode = 0x8;
constexpr uint64_t kFileSocket = 0x4000;

// A whole local file, or a range of it, stored as one new BLOB without a started store: by
// the server itself (StoreLocalBLOB) when colocated, else through the handle's file store.
zeda2_error_t store_file_internal(const char *function, _zeda2_store_t *store, const char *file_path_name,
                                  int64_t file_mtime, const uint64_t *range, uint32_t block_size, uint32_t shift,
                                  uint64_t flags, char **error_text) {
    if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
    if ((flags & ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 && (flags & ZEDA2_FLAG_DNP) == 0) {
        return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                             "%s failed: Flag ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
                             "with ZEDA2_FLAG_DNP.",
                             "store_file_internal");
    }
    if (zeda2_error_t status =
            zeda2_check_file_flags(function, file_path_name, "file_path_name", flags, block_size, 0, error_text)) {
        return status;
    }
    zeda2_object_lock lock(store->mutex);
    assert_known_state(store);
    // Checked before the option bytes are touched, since a store with a running stream still needs
    // its own options.
    if (store->state != CREATED && store->state != FINISHED) {
        return zeda_api_fail(error_text, ZEDA2_STATUS_ALREADY_STARTED, "%s() failed: Store already in operation.",
                             function);
    }
    store->dnp = 0;
    store->parse_options.shift = shift;
    if ((flags & kOption200) != 0) store->store_options.option_0x200 = 1;
    if ((flags & kOption80) != 0) store->store_options.option_0x80 = 1;
    if ((flags & ZEDA2_FLAG_SKIP_DEDUPLICATION) != 0) store->store_options.skip_deduplication = 1;
    if ((flags & kCheckData) != 0) store->store_options.check_data = 1;
    if ((flags & ZEDA2_FLAG_FILTER_METADATA) != 0) {
        store->parse_options.filter_mode = (flags & ZEDA2_FLAG_FILTER_RANDOM) != 0 ? 4 : 3;
    }
    dun_store_filter_options_t filter;
    dun_store_stream_options_t options;
    // The options are copied into local records here, which is what allows the store's fields to
    // be reset before the transfer has begun. The reset therefore also holds when the transfer
    // fails.
    stream_options(store, &filter, &options);
    // A file store leaves no options behind for the next start.
    reset_options(store);

    dun_file_description_t file{};
    // A range is a pair of offset and length: {4096, 8192} stores the bytes from 4096 up to 12288.
    // Without a range both are 0, which stands for the whole file.
    file.offset = range != nullptr ? range[0] : 0;
    file.length = range != nullptr ? range[1] : 0;
    file.unit = (flags & kFileBlockMode) != 0 ? block_size : 512;
    file.direct = (flags & kFileBlockMode) != 0;
    file.socket = (flags & kFileSocket) != 0;
    const bool colocated = (flags & ZEDA2_FLAG_COLOCATED) != 0;
    dun_session_handle_t *session = store_session_handle(store);
    dun_statistics_operation_t statistics;
    dun_statistics_operation_initialise(&statistics);
    errstack_t *error = nullptr;
    // Both conditions are needed: a local session has no server to open the file, so a colocated
    // request there takes the other way, through the library's file store.
    if (colocated && remote(store)) {
        // The server opens the file by name: it gets the absolute path.
        rope_t *absolute = strcmp(file_path_name, "-") == 0 ? rope_create("-") : pathname_make_absolute(file_path_name);
        // Points into the rope, which must therefore live until the transfer has returned. The
        // name "-" is passed on as it is, because making it absolute would turn it into the name
        // of a file.
        file.path = absolute->data;
        error = dun_trans_store(dun_session_handle_get_client(session), &file, &filter, &options.store, store->tag + 1,
                                store->tag[0], &statistics);
        rope_destroy(absolute);
    } else {
        file.path = file_path_name;
        uint64_t stored = 0;
        dun_store_link_statistics_t link{};
        const uint32_t skip_source_compression = (flags & ZEDA2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 ? 1 : 0;
        error = dun_handle_store_file(session, store_handle_log(store), nullptr, &file, &filter, &options,
                                      skip_source_compression, colocated ? 1 : 0, false, nullptr, store->tag + 1,
                                      &stored, remote(store) ? &link : nullptr, &statistics);
        // The counters replace those of an earlier store, and only after success; a failed file
        // store leaves the old ones to be read.
        if (error == nullptr && remote(store)) {
            store->link_statistics =
                _zeda2_link_stat_t{link.bytes_written, link.reserved, link.link_bytes_sent, link.link_bytes_received};
        }
    }
    // The state has not been touched, so after a failure the store is still CREATED or FINISHED
    // and can be used again at once.
    if (error != nullptr) return converted(error, function, error_text);
    store->state = FINISHED;
    // Adds to the record the store already has instead of replacing it, unlike end_stream, which
    // starts the record anew for each stream.
    dun_statistics_operation_merge(&store->operation_statistics, &statistics);
    // Checked after the transfer, as a change while reading would otherwise go unnoticed. The BLOB
    // has been stored by then and the state is FINISHED, so the tag can still be fetched after a
    // ZEDA2_STATUS_FILE_CHANGED; the caller decides whether the content is of use.
    if (file_mtime != ZEDA2_NO_MODIFICATION_TIME) {
        uint64_t now = 0;
        if (!file_get_times(file_path_name, true, nullptr, &now, nullptr) || now != static_cast<uint64_t>(file_mtime)) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_FILE_CHANGED, "File \"%s\" changed while being stored.",
                                 file_path_name);
        }
    }
    return ZEDA2_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Makes an idle store on a session that must be idle itself, and marks that session as in
// operation until zeda2_store_destroy. The caller's pointer is set only at the end, so a refused
// call leaves it as it was.
zeda2_error_t zeda2_store_create(_zeda2_session_t *session, uint64_t flags, _zeda2_store_t **p_zeda_store,
                                 char **error_text) {
    const char *function = "zeda2_store_create";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, p_zeda_store, "p_zeda_store", error_text)) {
            return status;
        }
        if (zeda2_error_t status = zeda2_check_session_idle(function, session, error_text)) return status;
        const uint64_t width = dun_handle_get_tag_width(session->handle->handle);
        // The width is kept in the single leading byte of the tag, which holds 255 at most; a
        // larger one would be cut off without notice.
        TRM_ASSERT(width <= 255, "Tag width too large.");
        auto *store = static_cast<_zeda2_store_t *>(trm_mem_alloc(sizeof(_zeda2_store_t)));
        // The zeros are relied upon: no stream, no transfer buffer and empty link statistics are
        // all recognised by them.
        memset(store, 0, sizeof *store);
        store->head_guard = ZEDA2_STORE_GUARD_HEAD;
        store->tail_guard = ZEDA2_STORE_GUARD_TAIL;
        store->state = CREATED;
        store->mutex = trm_mutex_create("ZEDA Store", false, TRM_MUTEX_LEVEL_ANY);
        store->handle = session->handle;
        store->session = session;
        // A setting of 0 or below becomes 0, as the field is unsigned and a negative number would
        // turn into an enormous size. The buffer itself is only made when the first file buffer is
        // stored.
        const int64_t size =
            dun_settings_get_integer(dun_handle_get_settings(session->handle->handle), DUN_SETTING_StoreBufferSize);
        store->transfer_size = size > 0 ? static_cast<uint64_t>(size) : 0;
        dun_statistics_operation_initialise(&store->operation_statistics);
        // One byte more than the tag: for a width of 32 this is 33 bytes, with 32 in the first and
        // the tag from the second on.
        store->tag = static_cast<uint8_t *>(trm_mem_alloc(width + 1));
        memset(store->tag, 0, width + 1);
        store->tag[0] = static_cast<uint8_t>(width);
        reset_options(store);
        TRM_ASSERT(zeda2_check_store(store, nullptr) == ZEDA2_STATUS_SUCCESS, "Store handle corrupted during creation");
        *p_zeda_store = store;
        zeda2_session_set_state(session, ZEDA2_SESSION_IN_OPERATION, true);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Starts with a shift of 0; the rest is shared with zeda2_store_start_shift.
zeda2_error_t zeda2_store_start(_zeda2_store_t *store, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_start";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, kStartFlags, error_text)) return status;
        return start_internal(function, store, 0, flags, error_text);
    });
}

zeda2_error_t zeda2_store_start_shift(_zeda2_store_t *store, uint32_t shift, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_start_shift";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, kStartFlags, error_text)) return status;
        return start_internal(function, store, shift, flags, error_text);
    });
}

// Sends one buffer's content into the started stream, by a way that depends on the buffer's type.
// It may be called repeatedly between a start and the tag or finish. A failure of the stream, and
// also a length larger than a memory buffer has left, puts the store in error, after which
// zeda2_store_finish is what makes it usable again.
zeda2_error_t zeda2_store_buffer(_zeda2_store_t *store, _zeda2_buffer_t *buffer, uint64_t length, uint64_t flags,
                                 char **error_text) {
    const char *function = "zeda2_store_buffer";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_buffer(function, buffer, error_text)) return status;
        errstack_t *error = nullptr;
        zeda2_error_t warning = ZEDA2_STATUS_SUCCESS;
        {
            zeda2_object_lock lock(store->mutex);
            if (store->state != STARTED) return not_started(function, error_text);
            if (buffer->type == ZEDA2_BUFFER_DETACHED) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer is detached.",
                                     function);
            }
            // Which flags are valid depends on the buffer's type, so the check has to wait until
            // the buffer has been validated and found attached. Only a tag buffer takes the
            // immunity flag.
            const uint64_t accepted = buffer->type == ZEDA2_BUFFER_TAG ? ZEDA2_FLAG_IMMUNITY : 0;
            if (zeda2_error_t status = zeda2_check_flags(function, flags, accepted, error_text)) return status;
            // A server on another machine has no way to this memory, so the stream must have been
            // started as colocated.
            if (buffer->type == ZEDA2_BUFFER_SHARED_MEMORY && dun_store_stream_handle_is_colocated(store->stream) == 0) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                     "%s() failed: Shared memory buffer type requires colocation.", function);
            }
            switch (buffer->type) {
                case ZEDA2_BUFFER_TAG: {
                    zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
                    zeda2_error_from_stack(zeda2_check_tag(buffer->tag, store_tag_width(store)), function, &status,
                                           error_text);
                    if (status != ZEDA2_STATUS_SUCCESS) return status;
                    // The two contradict each other: the check-data flag asks for matched data to
                    // be verified, immunity asks to go on with data that may be corrupt.
                    if (store->store_options.check_data != 0 && (flags & ZEDA2_FLAG_IMMUNITY) != 0) {
                        return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                             "%s() failed: Invalid flag \"ZEDA2_FLAG_IMMUNITY\".", function);
                    }
                    return store_from_tag(function, store, buffer, length, flags, error_text);
                }
                case ZEDA2_BUFFER_FILE:
                    error = store_file(store, buffer, length);
                    // Only a warning: the bytes are already in the stream and the change alone
                    // does not put the store in error. The caller learns of it through the status
                    // and can cancel or carry on.
                    if (error == nullptr && !file_unchanged(buffer)) warning = ZEDA2_STATUS_FILE_CHANGED;
                    break;
                default:
                    error = store_memory(store, buffer, length);
                    break;
            }
            // A local stream takes its data at once, so that a failure belongs to this call.
            if (!remote(store)) {
                // Runs after a failed write as well; es_keep_first then keeps the write's error as
                // the result.
                error = es_keep_first(error, dun_store_stream_handle_finish_parsed(store->stream, store_handle_log(store)));
            }
            if (error != nullptr) store->state = IN_ERROR;
        }
        if (warning != ZEDA2_STATUS_SUCCESS) {
            return zeda_api_fail(error_text, warning, "%s() failed: File \"%s\" changed while reading.", function,
                                 buffer->file_name != nullptr ? buffer->file_name->data : "");
        }
        return converted(error, function, error_text);
    });
}

// Stores memory whose ownership passes to the store. The data begins `headroom` bytes into the
// block, but `release` is given the start of the block, as that is what was handed in. For a
// headroom of 64 and a length of 1000 the bytes 64 to 1063 are stored.
zeda2_error_t zeda2_store_hand_over(_zeda2_store_t *store, void *memory, uint64_t headroom, uint64_t length,
                                    zeda2_release_fn release, void *user, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_hand_over";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, memory, "memory", error_text)) return status;
        // A function pointer does not convert to an object pointer, so the test is made here and
        // the shared check gets a null in its place to produce the usual refusal.
        if (release == nullptr) return zeda2_check_parameter(function, nullptr, "release", error_text);
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            if (store->state != STARTED) return not_started(function, error_text);
            if (remote(store)) {
                // The stream gets the release function together with the memory and may send the
                // data after this call has returned, so the caller must not touch the block any
                // more.
                error = dun_store_stream_handle_write_handed(store->stream, store_handle_log(store), memory, headroom,
                                                             length, release, user);
            } else {
                // A local stream takes its data at once, so that a failure belongs to this call;
                // the memory goes back only once nothing can fail any more.
                error = dun_store_stream_handle_write(store->stream, store_handle_log(store),
                                                      static_cast<uint8_t *>(memory) + headroom, length, false);
                error = es_keep_first(error, dun_store_stream_handle_finish_parsed(store->stream, store_handle_log(store)));
                // After a failure on a local stream the function is not called, and the memory
                // remains the caller's to free.
                if (error == nullptr) release(memory, user);
            }
            if (error != nullptr) store->state = IN_ERROR;
        }
        return converted(error, function, error_text);
    });
}

// Moves the place in the new BLOB at which the next write goes. A failed seek ends the store just
// as a failed write does, because the stream's offset can no longer be relied on.
zeda2_error_t zeda2_store_seek(_zeda2_store_t *store, uint64_t offset, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_seek";
    return locked_call(function, store, flags, error_text, [&](errstack_t **error) -> zeda2_error_t {
        if (store->state != STARTED) return not_started(function, error_text);
        *error = dun_store_stream_handle_seek(store->stream, store_handle_log(store), offset);
        if (*error != nullptr) store->state = IN_ERROR;
        return ZEDA2_STATUS_SUCCESS;
    });
}

zeda2_error_t zeda2_store_get_length(_zeda2_store_t *store, uint64_t flags, uint64_t *blob_length,
                                     char **error_text) {
    return store_figure("zeda2_store_get_length", store, flags, blob_length, "blob_length", true, error_text);
}

zeda2_error_t zeda2_store_tell(_zeda2_store_t *store, uint64_t flags, uint64_t *blob_offset, char **error_text) {
    return store_figure("zeda2_store_tell", store, flags, blob_offset, "blob_offset", false, error_text);
}

// The first call on a started store has the stream produce the tag and keeps it in the store;
// later calls, also after the finish, copy the kept one without asking the stream. Either way the
// store leaves STARTED, so no data can be added once the tag has been given out.
zeda2_error_t zeda2_store_tag(_zeda2_store_t *store, uint64_t flags, _zeda2_tag_t *p_tag, char **error_text) {
    const char *function = "zeda2_store_tag";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, p_tag, "p_tag", error_text)) return status;
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            assert_known_state(store);
            switch (store->state) {
                case CREATED:
                    return not_started(function, error_text);
                case CANCELLED:
                    return zeda_api_fail(error_text, ZEDA2_STATUS_CANCELLED, "%s() failed: Store was cancelled.",
                                         function);
                case IN_ERROR:
                    return zeda_api_fail(error_text, ZEDA2_STATUS_IN_ERROR, "%s() failed: Store in error.", function);
                default:
                    break;
            }
            zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
            // The caller's tag must have the store's width: the copy at the end writes that many
            // bytes into it and does not look at its size again.
            zeda2_error_from_stack(zeda2_check_tag(p_tag, store_tag_width(store)), function, &status, error_text);
            if (status != ZEDA2_STATUS_SUCCESS) return status;
            if (store->state == STARTED) {
                // A stream that can do so gives the tag and is finished later, by
                // zeda2_store_finish. Otherwise the finish itself has to happen now, and the
                // separate state TAGGED_ENDED keeps zeda2_store_finish from finishing the stream a
                // second time.
                if (dun_store_stream_handle_supports_tag_and_finish(store->stream)) {
                    error = dun_store_stream_handle_get_tag(store->stream, store_handle_log(store), store->tag + 1);
                    if (error == nullptr) store->state = TAGGED_OPEN;
                } else {
                    error = dun_store_stream_handle_finish(store->stream, store_handle_log(store), store->tag + 1);
                    if (error == nullptr) store->state = TAGGED_ENDED;
                }
                if (error != nullptr) store->state = IN_ERROR;
            }
            if (error == nullptr) memcpy(zeda2_tag_bytes(p_tag) + 1, store->tag + 1, store->tag[0]);
        }
        return converted(error, function, error_text);
    });
}

// Gives up a started store. The stream object stays in the store, so a zeda2_store_finish must
// still follow: until then the store can be neither started again nor destroyed. Once the tag has
// been asked for, a cancel is refused.
zeda2_error_t zeda2_store_cancel(_zeda2_store_t *store, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_cancel";
    return locked_call(function, store, flags, error_text, [&](errstack_t **error) -> zeda2_error_t {
        if (store->state != STARTED) return not_started(function, error_text);
        // A stream that has already finished has nothing left to cancel, and the store still
        // becomes CANCELLED.
        if (!dun_store_stream_handle_is_finished(store->stream)) {
            *error = dun_store_stream_handle_cancel(store->stream, store_handle_log(store));
        }
        store->state = *error == nullptr ? CANCELLED : IN_ERROR;
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Closes a store whatever became of it: a started or openly tagged stream is finished, a failed
// one is cancelled, one that is cancelled or already ended is merely taken down. The store is
// FINISHED and has its default options afterwards, even when an error is returned, so it can be
// started anew or destroyed.
zeda2_error_t zeda2_store_finish(_zeda2_store_t *store, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_finish";
    return locked_call(function, store, flags, error_text, [&](errstack_t **error) -> zeda2_error_t {
        assert_known_state(store);
        if (store->state == CREATED || store->state == FINISHED) return not_started(function, error_text);
        // The finish writes the tag into the store's own bytes, where zeda2_store_tag can still
        // read it after the stream has gone.
        if (store->state == STARTED || store->state == TAGGED_OPEN) {
            *error = dun_store_stream_handle_finish(store->stream, store_handle_log(store), store->tag + 1);
            if (*error != nullptr) store->state = IN_ERROR;
        }
        // Reached both by a store that was in error before this call and by one whose finish
        // failed just above, which is why this is a separate test and no else branch.
        if (store->state == IN_ERROR) {
            // The finish's own failure stays the result: the cancel only tidies up after it.
            *error = es_keep_first(*error, cancel_unless_ended(store));
        }
        *error = end_stream(store, *error);
        store->state = FINISHED;
        reset_options(store);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Can be called in every state that passes the store check: while a stream runs it gives the
// current counters, later the saved ones. A local session has no link to count, so it is refused.
zeda2_error_t zeda2_store_get_link_statistics(_zeda2_store_t *store, uint64_t flags, _zeda2_link_stat_t *p_link_stat,
                                              char **error_text) {
    const char *function = "zeda2_store_get_link_statistics";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (p_link_stat == nullptr) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT,
                                 "%s() failed: NULL link statistics argument.", function);
        }
        if (!remote(store)) return not_supported(function, error_text);
        zeda2_object_lock lock(store->mutex);
        link_statistics(store, p_link_stat);
        return ZEDA2_STATUS_SUCCESS;
    });
}

// Fetches fresh figures while a stream exists and otherwise uses the record that the finish or a
// file store left. The output is zeroed first, so that it holds no old numbers after a failure.
zeda2_error_t zeda2_store_get_operation_statistics(_zeda2_store_t *store, uint64_t flags,
                                                   _zeda2_operation_statistics_t *p_operation_statistics,
                                                   char **error_text) {
    const char *function = "zeda2_store_get_operation_statistics";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (zeda2_error_t status =
                zeda2_check_parameter(function, p_operation_statistics, "p_operation_statistics", error_text)) {
            return status;
        }
        *p_operation_statistics = _zeda2_operation_statistics_t{};
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            assert_known_state(store);
            if (store->state == IN_ERROR) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_IN_ERROR, "%s() failed: Store in error.", function);
            }
            if (store->state == CREATED) return not_started(function, error_text);
            if (store->stream != nullptr) {
                error = dun_store_stream_handle_get_operation_statistics(store->stream, &store->operation_statistics);
                // A server without the statistics answers "not supported": the store itself is sound.
                if (error != nullptr && es_get_code(error) == DUN_ERROR_NOT_SUPPORTED) {
                    es_destroy(error);
                    error = nullptr;
                }
                // Only a real failure of the stream does this. The two errors made below say that
                // there are no valid figures and leave the store's state alone.
                if (error != nullptr) store->state = IN_ERROR;
            }
            if (error == nullptr) {
                const dun_statistics_operation_t &record = store->operation_statistics;
                // The valid mark, not the error, tells whether there are figures: after a dropped
                // "not supported" the error is null but the record may still be empty. The
                // server's feature then separates the two reasons, figures reported invalid or a
                // server that has none.
                if (trm_atomic_get32(&record.valid) != 0) {
                    *p_operation_statistics = _zeda2_operation_statistics_t{record.input_bytes, record.unique_bytes,
                                                                            record.unique_compressed_bytes};
                } else if (dun_session_handle_has_feature(store_session_handle(store),
                                                          DUN_SERVER_FEATURES_STORE_OPERATION_STATISTICS)) {
                    error = es_create(DUN_ERROR_ACCESS,
                                      "Operation statistics have been reported as invalid by the server.");
                } else {
                    error = es_create(DUN_ERROR_NOT_SUPPORTED, "Dunmere feature is not supported.");
                }
            }
        }
        return converted(error, function, error_text);
    });
}

// Works on a BLOB that is already stored, named by its tag, through a call of its own without a
// stream in the store. The state stays as it was, whether the call succeeds or fails.
zeda2_error_t zeda2_store_increment_reference_count(_zeda2_store_t *store, _zeda2_tag_t *p_tag, int32_t count,
                                                    uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_increment_reference_count";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, ZEDA2_FLAG_IMMUNITY, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, p_tag, "p_tag", error_text)) return status;
        // The count is signed in this interface but unsigned in the library's, where -1 would
        // arrive as 4294967295.
        if (count < 0) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "%s() failed: Invalid count %d.", function,
                                 count);
        }
        errstack_t *error = nullptr;
        {
            zeda2_object_lock lock(store->mutex);
            assert_known_state(store);
            // A started store is refused, as its stream is in the middle of a transfer on the same
            // session handle.
            if (store->state == STARTED) {
                return zeda_api_fail(error_text, ZEDA2_STATUS_ALREADY_STARTED, "%s() failed: Store has been started.",
                                     function);
            }
            zeda2_error_t status = ZEDA2_STATUS_SUCCESS;
            zeda2_error_from_stack(zeda2_check_tag(p_tag, store_tag_width(store)), function, &status, error_text);
            if (status != ZEDA2_STATUS_SUCCESS) return status;
            dun_store_filter_options_t filter;
            dun_store_stream_options_t options;
            stream_options(store, &filter, &options);
            dun_statistics_operation_t statistics;
            dun_statistics_operation_initialise(&statistics);
            const uint8_t *tag = zeda2_tag_bytes(p_tag);
            error = dun_handle_store_parsed_tag(store_session_handle(store), store_handle_log(store), tag + 1, tag[0],
                                                static_cast<uint32_t>(flags & ZEDA2_FLAG_IMMUNITY), &options,
                                                static_cast<uint32_t>(count), &statistics);
            if (error == nullptr) dun_statistics_operation_merge(&store->operation_statistics, &statistics);
        }
        return converted(error, function, error_text);
    });
}

// Refuses a store that still has to be finished and leaves it intact. Beyond that point the store
// is freed in any case: an error from cancelling or destroying the stream is reported, but the
// pointer must not be used again.
zeda2_error_t zeda2_store_destroy(_zeda2_store_t *store, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_destroy";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, 0, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_store(store, error_text)) return status;
        // Kept in a local because the store that holds it is freed before the mutex is unlocked
        // and destroyed.
        trm_mutex_t *mutex = store->mutex;
        trm_mutex_lock(mutex);
        assert_known_state(store);
        // CREATED, FINISHED, TAGGED_ENDED and IN_ERROR get through. TAGGED_ENDED may go without a
        // zeda2_store_finish because its stream has already ended and has just to be destroyed.
        if (store->state == STARTED || store->state == CANCELLED ||
            (store->state == TAGGED_OPEN && store->stream != nullptr)) {
            trm_mutex_unlock(mutex);
            return not_finished(function, error_text);
        }
        // A store left in error may still hold an open stream: it is cancelled first, so that
        // the connection is never left inside an open transfer.
        errstack_t *error = nullptr;
        // Has to come before the fields are cleared, since the log used for these calls is reached
        // through store->handle.
        if (store->stream != nullptr) {
            error = cancel_unless_ended(store);
            error = es_keep_first(error, dun_store_stream_handle_destroy(store->stream, store_handle_log(store)));
            store->stream = nullptr;
        }
        _zeda2_session_t *session = store->session;
        // Both guards are overwritten before the memory is freed, so that zeda2_check_store has a
        // chance to recognise a stale pointer as long as the memory has not been reused.
        store->head_guard = ZEDA2_STORE_DEAD_HEAD;
        store->state = DESTROYED;
        store->session = nullptr;
        store->handle = nullptr;
        // The transfer buffer comes from the huge page allocator and must go back there; the tag
        // and the store itself belong to trm_mem_free.
        if (store->transfer_buffer != nullptr) mem_huge_page_free(store->transfer_buffer);
        store->transfer_buffer = nullptr;
        trm_mem_free(store->tag);
        store->tag = nullptr;
        store->tail_guard = ZEDA2_STORE_DEAD_TAIL;
        trm_mem_free(store);
        trm_mutex_unlock(mutex);
        trm_mutex_destroy(mutex);
        zeda2_error_t status = converted(error, function, error_text);
        // Comes last, when nothing of the store is left: from here on the session counts as idle
        // again and may be given a new operation. The session pointer was saved above because the
        // store's own field has been cleared.
        zeda2_session_set_state(session, ZEDA2_SESSION_STARTED, false);
        return status;
    });
}

// Stores a file without a start or a finish. A null `range` takes the whole file, and the shift is
// 0. No modification time is given, so the file is not compared with an earlier state afterwards.
zeda2_error_t zeda2_store_file(_zeda2_store_t *store, const char *file_path_name, const uint64_t *range,
                               uint32_t block_size, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_file";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, kFileFlags, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, file_path_name, "file_path_name", error_text)) {
            return status;
        }
        return store_file_internal(function, store, file_path_name, ZEDA2_NO_MODIFICATION_TIME, range, block_size, 0,
                                   flags, error_text);
    });
}

// As zeda2_store_file, but with a shift for the filters, which applies to this one file: the
// options are back at their defaults when the call returns from the transfer.
zeda2_error_t zeda2_store_file_shift(_zeda2_store_t *store, const char *file_path_name, const uint64_t *range,
                                     uint32_t block_size, uint32_t shift, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_file_shift";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, kFileFlags, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, file_path_name, "file_path_name", error_text)) {
            return status;
        }
        return store_file_internal(function, store, file_path_name, ZEDA2_NO_MODIFICATION_TIME, range, block_size,
                                   shift, flags, error_text);
    });
}

// As zeda2_store_file, with the modification time the caller saw earlier. If the file has another
// one after the transfer, the answer is ZEDA2_STATUS_FILE_CHANGED, although the BLOB has been
// stored.
zeda2_error_t zeda2_store_file_mtime(_zeda2_store_t *store, const char *file_path_name, uint64_t file_mtime,
                                     const uint64_t *range, uint32_t block_size, uint64_t flags, char **error_text) {
    const char *function = "zeda2_store_file_mtime";
    return zeda2_frame(function, error_text, [&]() -> zeda2_error_t {
        if (zeda2_error_t status = zeda2_check_flags(function, flags, kFileFlags, error_text)) return status;
        if (zeda2_error_t status = zeda2_check_parameter(function, file_path_name, "file_path_name", error_text)) {
            return status;
        }
        // This one value means "do not compare" further down. Accepting it would silently drop the
        // check the caller asked for.
        if (static_cast<int64_t>(file_mtime) == ZEDA2_NO_MODIFICATION_TIME) {
            return zeda_api_fail(error_text, ZEDA2_STATUS_INVALID_ARGUMENT, "Invalid file_mtime supplied.");
        }
        return store_file_internal(function, store, file_path_name, static_cast<int64_t>(file_mtime), range,
                                   block_size, 0, flags, error_text);
    });
}

// Looks at none of its arguments but the error text, so the answer is the same whatever state the
// store is in.
zeda2_error_t zeda2_store_read_buffer(_zeda2_store_t *, _zeda2_buffer_t *, uint64_t, uint64_t, uint64_t *,
                                      char **error_text) {
    return zeda2_unsupported("zeda2_store_read_buffer", error_text);
}

}  // extern "C"
