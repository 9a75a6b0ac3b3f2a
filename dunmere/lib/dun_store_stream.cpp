// The local store stream: bytes in, parsed blocklets through the tag calculator into the
// parsed store, holes filled with zero pattern blocklets before the tag.
#include "dunmere/lib/dun_store_stream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_stitch_master.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_tag_calculator.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Turns bytes written at chosen offsets into one stored BLOB. The parser cuts them into blocklets,
// which go to the tag calculator and then to the parsed store; an unparsed tail waits in `buffer`
// or with the caller, which `unstored` records. `requested_offset` is where the caller wants the
// next bytes, `current_offset` where the stream stands, and the next write brings them together.
// Getting the tag stores the tail, flushes deferred stitches, fills the holes and closes the
// stream to further data; finish then stores the BLOB under that tag. A failure while storing sets
// `error_state` and cancels the parsed store.
constexpr const char *kStoreStreamUnstoredText =
    "The last write call had unbuffered data that this store stream context does not have. This data would be "
    "lost if an attempt to write at a non-contiguous offset is made.";
// A hole fill is a zero pattern blocklet.
constexpr uint32_t kStoreStreamHoleFillFlags =
    uint32_t{DUN_PARSED_BLOCKLET_PATTERN} | uint32_t{DUN_STORE_PARSED_HOLE_FILL};
constexpr const char *kStoreStreamAfterTagText =
    "Writing BLOB data after the tag has been retrieved is not supported.";

// Copies bytes to the end of the stream's buffer, which only ever grows, so that a steady
// stream of writes allocates nothing.
void store_stream_keep(dun_store_stream_t *s, const void *bytes, uint64_t n) {
    // The calls that only push out the tail pass a null pointer with length 0, which must not
    // reach memcpy.
    if (n == 0) return;
    if (s->buffer_length + n > s->buffer_capacity) {
        // At least doubles, and goes straight to the needed size when that is more. With capacity
        // 4000 and 3900 bytes held, 200 more give 8000, while 9000 more give 12900.
        s->buffer_capacity = std::max(s->buffer_length + n, 2 * s->buffer_capacity);
        // The block may move, so callers read `s->buffer` again after this call and keep no
        // pointer into it.
        trm_mem_realloc(&s->buffer, s->buffer_capacity);
    }
    memcpy(s->buffer + s->buffer_length, bytes, n);
    s->buffer_length += n;
    // A running total of copied bytes; dropping bytes from the buffer does not lower it.
    s->bytes_copied += n;
}

// Moves the unparsed rest to the front; the ranges may overlap, hence memmove. `n` must not exceed
// the buffer length, or the unsigned subtraction would wrap.
void store_stream_drop_front(dun_store_stream_t *s, uint64_t n) {
    memmove(s->buffer, s->buffer + n, s->buffer_length - n);
    s->buffer_length -= n;
}

errstack_t *store_stream_after_tag() { return es_create(DUN_ERROR_NOT_SUPPORTED, "%s", kStoreStreamAfterTagText); }

// Hole fills between two looks at whether the stream's session still wants them.
constexpr uint64_t kStoreStreamFillsPerCheck = 4096;

// 10017 once the process or the session the stream serves has ended: nobody waits for the tag.
errstack_t *store_stream_check_ended() {
    if (errstack_t *terminating = sysop_check_terminate()) {
        // The code is overwritten so that the end of the process and the end of the session reach
        // the caller as the same code.
        es_set_code(terminating, DUN_ERROR_TERMINATING);
        return terminating;
    }
    if (dun_connection_thread_ended()) {
        return es_create(DUN_ERROR_TERMINATING, "The session ended while the BLOB's holes were being filled.");
    }
    return nullptr;
}

// The stream enters its error state; the parsed store is cancelled unless it already ended.
errstack_t *dun_store_stream_fail(dun_store_stream_t *s, log_t *log, errstack_t *error) {
    TRM_ASSERT(error != nullptr, "Missing error stack.");
    s->error_state = true;
    if (!dun_store_parsed_is_done(s->parsed)) {
        // An error from the cancel is discarded so that the caller sees the failure that started
        // it.
        if (errstack_t *cancelled = dun_store_parsed_cancel(s->parsed, log)) es_destroy(cancelled);
    }
    es_push(error, "Error storing BLOB.");
    return error;
}

// Parses the new bytes that follow `offset` pending bytes in `data`; the new bytes start at
// BLOB offset `position`. *taken counts from the start of `data`.
errstack_t *dun_store_stream_parse(dun_store_stream_t *s, log_t *log, uint8_t *data, uint64_t offset, uint64_t length,
                                   bool final, uint64_t position_of_new, uint64_t *taken) {
    *taken = 0;
    // Only the new bytes are shifted, since the pending ones were shifted when they were new. It
    // happens first, so the tag calculator and the parser both see the shifted data.
    if (s->parser_options.shift != 0 && length != 0) dun_add_to_words(data + offset, length, s->parser_options.shift);
    // Pending bytes were handed to the tag calculator in the call that brought them; giving them
    // again would feed the same data twice.
    if (length != 0) dun_tag_calculator_add_data(s->tag_calculator, data + offset, length, position_of_new);
    // With no bytes at all the parser is not started, so a final call on an empty stream succeeds
    // with 0 taken.
    if (offset + length > 0) {
        // The first blocklet lands at the store's present length, and each one moves the position
        // by its unfiltered length: from 5000, blocklets of 1000 and 1500 bytes get positions 5000
        // and 6000.
        uint64_t position = dun_store_parsed_get_length(s->parsed);
        errstack_t *error = dun_blob_parser_parse(s->parser, data, offset, length, final ? 1 : 0);
        dun_parsed_blocklet_t blocklet;
        while (error == nullptr && dun_blob_parser_next(s->parser, &blocklet)) {
            dun_tag_calculator_add_blocklet(s->tag_calculator, &blocklet.hash, blocklet.unfiltered_length, position);
            error = dun_store_parsed_data_hashed(s->parsed, log, &blocklet);
            position += blocklet.unfiltered_length;
        }
        if (error != nullptr) {
            // Both are waited for before the error goes back, because afterwards the caller may
            // move or reuse `data`.
            dun_blob_parser_wait(s->parser);
            dun_tag_calculator_wait(s->tag_calculator);
            return error;
        }
        *taken = dun_blob_parser_finish(s->parser);
    }
    dun_tag_calculator_wait(s->tag_calculator);
    TRM_ASSERT(*taken <= offset + length, "Stored length too high.");
    if (final) {
        // A final parse may leave nothing over, as no later bytes will come to complete a
        // blocklet.
        TRM_ASSERT(*taken == offset + length, "Did not store all data.");
        s->unstored = false;
    } else {
        // Bytes left over must be presented again. With 300 pending and 1000 new bytes, 1100 taken
        // leaves 200, which the caller puts in front of its next data and passes as an offset of
        // 200.
        s->unstored = *taken < offset + length;
    }
    return nullptr;
}

// Pending bytes are parsed from the buffer with only as many new bytes as it takes to store
// them; once they are stored the rest is parsed where the caller's bytes lie, and only its
// unparsed tail is copied. A shift changes the bytes in place, so shifted bytes always go
// through the buffer and the caller's stay as they were.
errstack_t *dun_store_stream_buffered_parse(dun_store_stream_t *s, log_t *log, const void *data, uint64_t length,
                                            bool final) {
    // After a direct write the tail lies with the caller, not in this buffer; parsing on from here
    // would lose it.
    TRM_ASSERT(!s->unstored, "Previously stored BLOB data missing.");
    const auto *rest = static_cast<const uint8_t *>(data);
    uint64_t left = length;       // new bytes not stored yet, `seen` of them parsed already
    uint64_t seen = 0;
    uint64_t position = s->current_offset;
    uint64_t taken = 0;
    errstack_t *error = nullptr;
    if (s->parser_options.shift != 0 && left != 0) {
        const uint64_t pending = s->buffer_length;
        // The pending bytes in front are already shifted, so `pending` marks where the shift has
        // to begin.
        store_stream_keep(s, rest, left);
        error = dun_store_stream_parse(s, log, s->buffer, pending, left, final, position, &taken);
        if (error == nullptr) store_stream_drop_front(s, taken);
        // Whatever the parser left is in the stream's own buffer, so the caller owes nothing.
        s->unstored = false;
        return error;
    }
    // One round copies at most two maximum blocklet lengths, so a long write is not copied whole
    // just to complete a short tail.
    const uint64_t step = 2 * s->maximum_blocklet_length;
    // Without pending bytes the loop is skipped and the data is parsed in place. With `final` it
    // also runs when no new bytes came, to push out the tail.
    while (error == nullptr && s->buffer_length != 0 && (left != 0 || final)) {
        const uint64_t pending = s->buffer_length;
        const uint64_t k = std::min(left, step);
        // Only a round that holds the whole rest may be final; an earlier one would end the BLOB
        // in the middle of the write.
        const bool last = final && k == left;
        store_stream_keep(s, rest, k);
        error = dun_store_stream_parse(s, log, s->buffer, pending, k, last, position, &taken);
        if (error != nullptr) break;
        position += k;
        // In the last round everything is taken, so it goes through the drop below and leaves an
        // empty buffer and nothing in `left`.
        if (taken >= pending && !last) {
            // The pending bytes are stored: what the parser left lies in the caller's bytes.
            s->buffer_length = 0;
            // With a maximum length of 1000, 300 bytes pending and 5000 new, the round adds 2000.
            // If 1900 are taken, 1600 of them are new: `rest` moves by 1600, `left` becomes 3400
            // and `seen` 400. `position` has already moved by 2000, which is where the unseen
            // bytes start.
            rest += taken - pending;
            left -= taken - pending;
            seen = k - (taken - pending);
            break;
        }
        store_stream_drop_front(s, taken);
        // Here the round's new bytes all stay in the buffer until they are taken, so the caller's
        // data advances by the full round and not by what was stored.
        rest += k;
        left -= k;
        if (last || left == 0) break;
    }
    // Happens when the whole write fitted into one round: 300 pending and 1500 new bytes with 1400
    // taken leave `left` and `seen` both at 400. A further parse would have no new bytes to offer.
    if (error == nullptr && s->buffer_length == 0 && left != 0 && left == seen) {
        // The parser has seen all of them and left them: they are the tail.
        store_stream_keep(s, rest, left);
    } else if (error == nullptr && s->buffer_length == 0 && left != 0) {
        // The parser only reads these bytes: without a shift they are not written to.
        error = dun_store_stream_parse(s, log, const_cast<uint8_t *>(rest), seen, left - seen, final, position, &taken);
        // `taken` counts from `rest` and so includes the bytes seen before; the tail begins right
        // after it.
        if (error == nullptr && taken < left) store_stream_keep(s, rest + taken, left - taken);
    }
    s->unstored = false;
    return error;
}

// Stores what is pending and moves the parser and the parsed store to the requested offset.
errstack_t *dun_store_stream_reposition(dun_store_stream_t *s, log_t *log) {
    // A seek only records its target, so one that returns to the current offset before the next
    // write costs nothing here.
    if (s->requested_offset == s->current_offset) return nullptr;
    TRM_ASSERT(!s->unstored, "%s", kStoreStreamUnstoredText);
    // The refusals down to the verify test come before anything is stored and do not set the error
    // state, unlike a failed parse below.
    if (s->tag_type == DUN_SETTINGS_TAG_HASH) {
        return dun_error_not_supported("78CA0F88",
                                       "Non-linear BLOB store is not supported with the current BLOB tag type.");
    }
    if (dun_dunmere_get_setting(s->pool, DUN_SETTING_BLOBStoresFullHash) == 0) {
        return dun_error_not_supported("E654E83E",
                                       "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
    }
    // Zero fills are matched by hash, which a store that compares data refuses: such a stream
    // would fail only at its tag, after all its data was written.
    if (s->verify_by_data) {
        return dun_error_not_supported("5C07A1D2", "Non-linear BLOB store is not supported when data is verified.");
    }
    if (s->buffer_length != 0) {
        // Parsed as final, because the bytes written at the new offset do not continue this tail.
        if (errstack_t *error = dun_store_stream_buffered_parse(s, log, nullptr, 0, true)) {
            s->current_offset = s->requested_offset;
            return dun_store_stream_fail(s, log, error);
        }
    }
    // Parser and store must move together, as dun_store_stream_parse takes its blocklet positions
    // from the store's length. A gap skipped by moving forward stays a hole until the tag is asked
    // for.
    dun_blob_parser_set_offset(s->parser, s->requested_offset);
    dun_store_parsed_set_length(s->parsed, s->requested_offset);
    s->current_offset = s->requested_offset;
    return nullptr;
}

// The first steps of both writes: not after the tag, at the requested offset.
errstack_t *store_stream_begin_write(dun_store_stream_t *s, log_t *log) {
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    // A write after the tag is an ordinary error for the caller, while one after a failure is a
    // programming error.
    if (s->has_tag) return store_stream_after_tag();
    return dun_store_stream_reposition(s, log);
}

// Covers every hole below the BLOB's end with zero pattern blocklets matched by hash.
errstack_t *store_stream_fill_holes(dun_store_stream_t *s, log_t *log) {
    const uint64_t width = dun_dunmere_get_hash_width(s->pool);
    uint64_t start = 0, length = 0;
    bool first = true;
    uint64_t previous = 0;
    // Each search starts again at 0 and relies on the round before having closed the hole it
    // found.
    while (dun_store_parsed_find_hole(s->parsed, 0, &start, &length)) {
        // The next hole must therefore start further on. `first` is needed because a hole at
        // offset 0 would not be greater than the initial `previous`.
        TRM_ASSERT(first || start > previous, "Infinite loop in hole detection.");
        first = false;
        previous = start;
        if (s->zero_buffer == nullptr) {
            s->zero_buffer = static_cast<uint8_t *>(trm_mem_alloc(s->maximum_blocklet_length));
        }
        // The buffer is allocated once, without being cleared, and kept for later holes, so each
        // round clears as much as its largest chunk needs.
        memset(s->zero_buffer, 0, std::min(length, s->maximum_blocklet_length));
        // Moves the store back to the start of the hole, so that the fills go there and not at the
        // BLOB's end.
        dun_store_parsed_set_length(s->parsed, start);
        uint8_t digest[SG_MAX_WIDTH] = {};
        uint64_t hashed_length = 0;
        // Counted afresh for each hole: the check runs before its first fill and again before its
        // 4097th.
        uint64_t fills = 0;
        for (uint64_t at = start; at < start + length;) {
            // A hole may take many fills: the session that asked may have gone meanwhile.
            if (fills++ % kStoreStreamFillsPerCheck == 0) {
                if (errstack_t *error = store_stream_check_ended()) return error;
            }
            const uint64_t chunk = std::min(s->maximum_blocklet_length, start + length - at);
            // Zeros of equal length have an equal digest, so it is computed only when the length
            // changes. A hole of 2500 bytes with a maximum of 1000 gives chunks of 1000, 1000 and
            // 500 and two digests.
            if (chunk != hashed_length) {
                sg_digest(s->signature, s->zero_buffer, chunk, digest);
                hashed_length = chunk;
            }
            dun_parsed_blocklet_t blocklet;
            dun_parsed_blocklet_set(&blocklet, nullptr, chunk, 0, chunk, chunk,
                                    kStoreStreamHoleFillFlags, 0, 0, digest, width);
            // The tag calculator has to hear of each fill as it does of parsed blocklets, since
            // the filled range is part of the BLOB the tag stands for.
            dun_tag_calculator_add_blocklet(s->tag_calculator, &blocklet.hash, chunk, at);
            bool matched = false;
            if (errstack_t *error = dun_store_parsed_match_hash(s->parsed, log, &blocklet, 0, &matched)) return error;
            TRM_ASSERT(matched, "No match or I/O is required so success is guaranteed.");
            at += chunk;
        }
    }
    return nullptr;
}

// Registered under both "Length" and "Offset", so both show the stream's length. The caller's
// buffer must hold at least 128 bytes.
errstack_t *dun_store_stream_observe_length(void *context, char *buffer) {
    auto *s = static_cast<dun_store_stream_t *>(context);
    snprintf(buffer, 128, "%lu", static_cast<unsigned long>(dun_store_stream_get_length(s)));
    return nullptr;
}

// Each step runs even if an earlier one failed, so no registration is left pointing at the stream.
// Create also calls this after only part of the registration succeeded.
errstack_t *store_stream_unobserve(dun_store_stream_t *s) {
    errstack_t *first = trm_observe_remove(s->observe, "Stream Type", 0);
    first = es_keep_first(first, trm_observe_deregister(s->observe, s, "Offset", true, 0));
    first = es_keep_first(first, trm_observe_deregister(s->observe, s, "Length", true, 0));
    trm_observe_remove_observer(s->observe, s);
    return first;
}

// Everything the stream owns, the parsed store cancelled first when it is still open.
void store_stream_free(dun_store_stream_t *s, log_t *log) {
    // Create may hand over a half-built stream, so the members are tested for null. The parser
    // goes before the parse function it was created with.
    if (s->parser != nullptr) dun_blob_parser_destroy(s->parser);
    if (s->parse_function != nullptr) blocklet_parser_destroy(s->parse_function);
    if (s->parsed_handle != nullptr) {
        if (errstack_t *error = dun_handle_store_parsed_destroy(s->parsed_handle)) {
            // The function returns nothing, so an error from the parsed store ends up in the log.
            DUN_LOG(log, LOG_LEVEL_DEBUG, "Destroying the parsed store: %s", es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
        }
    }
    if (s->signature != nullptr) sg_destroy(s->signature);
    if (s->zero_buffer != nullptr) trm_mem_free(s->zero_buffer);
    if (s->buffer != nullptr) trm_mem_free(s->buffer);
    if (s->tag_calculator != nullptr) dun_tag_calculator_destroy(s->tag_calculator);
    // Pools with hash tags have no stitch master, so this call receives null for them.
    dun_stitch_master_destroy(s->stitch_master, log);
    s->tail_guard = DUN_STORE_STREAM_DEAD_TAIL;
    trm_mem_free(s);
}

}  // namespace

errstack_t *dun_store_stream_check_end(uint64_t offset, uint64_t length) {
    // The offset is tested first so that the subtraction cannot wrap, and the two values are never
    // added, as their sum could overflow. An offset exactly at the limit passes with length 0 and
    // fails with length 1.
    if (offset <= DUN_STORE_STREAM_LENGTH_LIMIT && length <= DUN_STORE_STREAM_LENGTH_LIMIT - offset) return nullptr;
    return es_create(DUN_ERROR_BAD_VALUE,
                     "%lu bytes at offset %lu would end past the largest BLOB a stream stores (%lu bytes).",
                     static_cast<unsigned long>(length), static_cast<unsigned long>(offset),
                     static_cast<unsigned long>(DUN_STORE_STREAM_LENGTH_LIMIT));
}

// The public functions that take a stream begin with this. Beyond the guards it holds two rules
// for the stream's whole life: the buffer exists, and a stitch master exists exactly when the tags
// are not hashes.
void dun_store_stream_check(const dun_store_stream_t *s) {
    TRM_ASSERT(s != nullptr, "Store stream is NULL.");
    TRM_ASSERT(s->head_guard == DUN_STORE_STREAM_GUARD_HEAD, "MAG1.");
    TRM_ASSERT(s->tail_guard == DUN_STORE_STREAM_GUARD_TAIL, "MAG2.");
    TRM_ASSERT(s->buffer != nullptr, "Buffer is NULL.");
    if (s->tag_type == DUN_SETTINGS_TAG_HASH) {
        TRM_ASSERT(s->stitch_master == nullptr, "Stitch master object is not NULL.");
    } else {
        TRM_ASSERT(s->stitch_master != nullptr, "Stitch master object is NULL.");
    }
}

errstack_t *dun_store_stream_create(dun_session_handle_t *session, log_t *log,
                                    const dun_store_filter_options_t *parser_options,
                                    const dun_store_options_t *store_options, trm_observe_t *observe,
                                    dun_store_stream_t **out) {
    *out = nullptr;
    dun_store_filter_options_t parsing;
    dun_store_filter_options_init(&parsing);
    if (parser_options != nullptr) parsing = *parser_options;
    dun_store_stream_options_t options;
    dun_store_stream_options_init(&options);
    if (store_options != nullptr) options.store = *store_options;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL, "Invalid handle type passed in.");

    dun_store_parsed_handle_t *parsed_handle = nullptr;
    // Created before the stream itself, so a failure here leaves nothing to clean up.
    if (errstack_t *error = dun_handle_store_parsed_create(session, &options, log, &parsed_handle)) return error;

    auto *s = static_cast<dun_store_stream_t *>(trm_mem_alloc(sizeof(dun_store_stream_t)));
    // The zeros matter to store_stream_free, which tells by null which members were never made.
    memset(s, 0, sizeof *s);
    s->head_guard = DUN_STORE_STREAM_GUARD_HEAD;
    s->tail_guard = DUN_STORE_STREAM_GUARD_TAIL;
    s->session = session;
    s->parser_options = parsing;
    s->parsed_handle = parsed_handle;
    // A local session's parsed store is the engine's own.
    s->parsed = static_cast<dun_store_parsed_t *>(parsed_handle->local_parsed_store);
    s->pool = s->parsed->pool;
    s->blob_tree = dun_dunmere_get_blob_tree(s->pool);
    s->tag_type = dun_dunmere_get_setting(s->pool, DUN_SETTING_BLOBTag);
    s->verify_by_data = options.store.check_data;
    s->maximum_blocklet_length =
        static_cast<uint64_t>(dun_dunmere_get_setting(s->pool, DUN_SETTING_MaximumBlockletLength));
    // Room for the pending tail and the new bytes parsed with it; grown when a write needs more.
    s->buffer_capacity = 4 * s->maximum_blocklet_length;
    s->buffer = static_cast<uint8_t *>(trm_mem_alloc(s->buffer_capacity));
    s->signature = sg_create(static_cast<uint32_t>(dun_dunmere_get_signature_function(s->pool)));
    dun_blob_tag_initialise(&s->tag, nullptr, 0);

    const dun_settings_t *settings = dun_dunmere_get_settings(s->pool);
    s->parse_function = dun_settings_create_parser(settings);
    // From here on each step runs only while `error` is null, and a failure drops through to the
    // common clean-up at the end.
    errstack_t *error = dun_blob_parser_create(settings, s->parse_function, dun_dunmere_get_pattern_matcher(s->pool),
                                               options.store.check_data ? 1 : 0, log, parsing.filter_type, nullptr,
                                               &s->parser);
    if (error == nullptr) error = dun_tag_calculator_create(settings, log, &s->tag_calculator);
    if (error == nullptr) dun_blob_parser_set_offset(s->parser, 0);
    if (error == nullptr && s->tag_type != DUN_SETTINGS_TAG_HASH) {
        s->stitch_master = dun_stitch_master_create(
            session, static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_DeferredBLOBStitchCount)),
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_DeferredBLOBStitchSources)));
    }
    if (error == nullptr && observe != nullptr) {
        s->observe = observe;
        trm_observe_add_observer(observe, s);
        trm_observe_set(observe, "Stream Type", "Store", 0);
        error = trm_observe(observe, dun_store_stream_observe_length, s, "Length", 0);
        if (error == nullptr) error = trm_observe(observe, dun_store_stream_observe_length, s, "Offset", 0);
        if (error != nullptr) {
            // Takes back the observer, the type and both registrations, whichever of the two
            // failed.
            if (errstack_t *removed = store_stream_unobserve(s)) es_destroy(removed);
            s->observe = nullptr;
        }
    }
    if (error != nullptr) {
        // The parsed store was opened above and cannot be destroyed while it is still open, so it
        // is cancelled before the members are freed.
        if (!dun_store_parsed_is_done(s->parsed)) {
            if (errstack_t *cancelled = dun_store_parsed_cancel(s->parsed, log)) es_destroy(cancelled);
        }
        store_stream_free(s, log);
        return error;
    }
    *out = s;
    return nullptr;
}

// Takes in the whole length whatever the parser leaves over: the tail is copied into the buffer,
// so the caller may reuse its bytes on return.
errstack_t *dun_store_stream_write_buffered(dun_store_stream_t *s, log_t *log, const void *data, uint64_t length,
                                            bool final) {
    dun_store_stream_check(s);
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    // Tested before the stream is touched, so a write refused for its size leaves the offsets and
    // the data as they were.
    if (errstack_t *refused = dun_store_stream_check_end(s->requested_offset, length)) return refused;
    errstack_t *error = store_stream_begin_write(s, log);
    if (error == nullptr) {
        error = dun_store_stream_buffered_parse(s, log, data, length, final);
        if (error != nullptr) error = dun_store_stream_fail(s, log, error);
    }
    s->requested_offset += length;
    // Counts the bytes taken in, parsed or still pending, so a write that simply continues finds
    // both offsets equal and does not reposition.
    s->current_offset += length;
    return error;
}

// The variant without a copy: `data` begins with `offset` bytes left over from the previous call,
// followed by `length` new ones, and the tail stays with the caller. With a shift the caller's
// bytes are changed in place.
errstack_t *dun_store_stream_write(dun_store_stream_t *s, log_t *log, void *data, uint64_t offset, uint64_t length,
                                   bool final, uint64_t *taken) {
    dun_store_stream_check(s);
    *taken = 0;
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    if (errstack_t *refused = dun_store_stream_check_end(s->requested_offset, length)) return refused;
    errstack_t *error = store_stream_begin_write(s, log);
    if (error == nullptr) {
        // Bytes kept from an earlier buffered write come first.
        if (s->buffer_length != 0) {
            // A tail kept in the buffer and one kept by the caller cannot exist together.
            TRM_ASSERT(offset == 0, "All data should be stored.");
            error = dun_store_stream_buffered_parse(s, log, data, length, final);
            // The buffered path has copied any tail, so the caller has nothing to present again.
            if (error == nullptr) *taken = length;
        } else {
            error = dun_store_stream_parse(s, log, static_cast<uint8_t *>(data), offset, length, final,
                                           s->current_offset, taken);
        }
        if (error != nullptr) error = dun_store_stream_fail(s, log, error);
    }
    // Only the new bytes count; the `offset` bytes in front were counted by the call that brought
    // them.
    s->requested_offset += length;
    s->current_offset += length;
    return error;
}

errstack_t *dun_store_stream_write_blob_range(dun_store_stream_t *s, log_t *log, const dun_blob_tag_t *source_tag,
                                              bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                              uint64_t *written, bool *corrupt) {
    dun_store_stream_check(s);
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    TRM_ASSERT(!s->unstored, "%s", kStoreStreamUnstoredText);
    *written = 0;
    *corrupt = false;
    if (s->has_tag) return store_stream_after_tag();
    // Length 0 takes the rest of the source: no more than a stored BLOB's length.
    if (errstack_t *refused = dun_store_stream_check_end(s->requested_offset, length)) return refused;
    if (s->tag_type == DUN_SETTINGS_TAG_HASH) {
        return dun_error_not_supported("8DEE24F2",
                                       "Writing another BLOB's data is not supported with the current BLOB tag type.");
    }
    if (s->parser_options.shift != 0) {
        return dun_error_not_supported("23903599", "Writing another BLOB's data is not supported with data shifting.");
    }
    errstack_t *error = dun_store_stream_reposition(s, log);
    if (error != nullptr) return error;
    if (s->buffer_length != 0) {
        // The copied range does not continue the pending tail, so the tail is stored as final
        // first.
        if ((error = dun_store_stream_buffered_parse(s, log, nullptr, 0, true)) != nullptr) {
            return dun_store_stream_fail(s, log, error);
        }
    }
    // The source is read by the retrieve queue's workers, which would wait for a cluster this
    // thread holds: the store hands its clusters back first.
    if ((error = dun_store_parsed_release(s->parsed, log)) != nullptr) return dun_store_stream_fail(s, log, error);
    error = dun_stitch_master_stitch(s->stitch_master, s->parsed, s->tag_calculator, log, source_tag, allow_corrupt,
                                     source_offset, length, written, corrupt);
    if (error != nullptr) return dun_store_stream_fail(s, log, error);
    // The two offsets come from different sources, the store's length and the amount written.
    // Should they differ, the next write repositions.
    s->current_offset = dun_store_parsed_get_length(s->parsed);
    s->requested_offset += *written;
    return nullptr;
}

// Nothing is moved or stored yet. Whether the pool allows non-linear writes is tested only by the
// write that follows.
errstack_t *dun_store_stream_seek(dun_store_stream_t *s, uint64_t offset) {
    dun_store_stream_check(s);
    if (errstack_t *refused = dun_store_stream_check_end(offset, 0)) return refused;
    s->requested_offset = offset;
    return nullptr;
}

uint64_t dun_store_stream_tell(const dun_store_stream_t *s) {
    dun_store_stream_check(s);
    return s->requested_offset;
}

uint64_t dun_store_stream_get_length(dun_store_stream_t *s) {
    dun_store_stream_check(s);
    // The end is a maximum and not the current offset, because a seek backwards does not shorten
    // the BLOB.
    uint64_t length = std::max(dun_blob_parser_get_end(s->parser), dun_store_parsed_get_maximum(s->parsed));
    if (s->stitch_master != nullptr && !dun_stitch_master_is_cancelled(s->stitch_master) &&
        !dun_stitch_master_has_error(s->stitch_master)) {
        // Stitches still deferred are not in the store yet, so their end is added here; those of a
        // cancelled or failed master no longer count.
        length = std::max(length, dun_stitch_master_get_deferred_end(s->stitch_master));
    }
    return length;
}

errstack_t *dun_store_stream_get_tag(dun_store_stream_t *s, log_t *log, dun_blob_tag_t *tag) {
    dun_store_stream_check(s);
    TRM_ASSERT(!s->unstored, "Not all BLOB data stored.");
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    // The tag is computed once and kept, so a caller may ask for it and finish afterwards.
    if (s->has_tag) {
        if (tag != nullptr) *tag = s->tag;
        return nullptr;
    }
    if (s->buffer_length != 0) {
        // A failed parse has already put the stream into its error state, so the error is passed
        // on unchanged.
        if (errstack_t *error = dun_store_stream_write_buffered(s, log, nullptr, 0, true)) return error;
    }
    if (s->stitch_master != nullptr) {
        errstack_t *error = dun_store_parsed_release(s->parsed, log);
        // Deferred stitches must be in the store before the holes are looked for, or their ranges
        // would be filled with zeros.
        if (error == nullptr) error = dun_stitch_master_flush(s->stitch_master, s->parsed, s->tag_calculator, log);
        if (error != nullptr) return dun_store_stream_fail(s, log, error);
    }
    if (errstack_t *error = store_stream_fill_holes(s, log)) return dun_store_stream_fail(s, log, error);
    dun_blob_tag_t computed;
    dun_blob_tag_initialise(&computed, nullptr, 0);
    if (errstack_t *error = dun_tag_calculator_finish(s->tag_calculator, s->parsed_handle, log, &computed)) {
        return error;
    }
    s->tag = computed;
    // From here on both writes and dun_store_stream_write_blob_range are refused, because further
    // data would no longer match the tag.
    s->has_tag = true;
    if (tag != nullptr) *tag = s->tag;
    return nullptr;
}

errstack_t *dun_store_stream_finish(dun_store_stream_t *s, log_t *log, dun_blob_tag_t *tag) {
    dun_store_stream_check(s);
    TRM_ASSERT(!s->unstored, "Not all BLOB data stored.");
    TRM_ASSERT(!s->error_state, "Attempt to continue on error.");
    dun_blob_tag_t computed;
    // Also closes the holes, which dun_store_parsed_finish demands of the BLOB. If the tag was
    // fetched earlier, this just returns it.
    if (errstack_t *error = dun_store_stream_get_tag(s, log, &computed)) return error;
    const uint64_t maximum = dun_store_parsed_get_maximum(s->parsed);
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(s->parsed, &summary);
    if (errstack_t *error = dun_store_parsed_finish(s->parsed, log, &computed)) return error;
    // Written only after the store succeeded, so a failed finish leaves the caller's tag
    // untouched.
    if (tag != nullptr) *tag = computed;
    if (dun_dunmere_is_verbose(s->pool) != 0) {
        // Two hexadecimal digits for each tag byte and one terminator.
        char tag_text[2 * DUN_BLOB_TAG_MAX_WIDTH + 1];
        dun_bytes_to_ascii(computed.bytes, computed.length, tag_text);
        char size_text[64];
        misc_size_exact_text(static_cast<int64_t>(maximum), size_text);
        char counts[DUN_COUNTS_TEXT_SIZE] = "";
        // Stay at zero for a pool with hash tags, which has no stitch master to ask.
        uint64_t stitches[2] = {0, 0};
        if (s->stitch_master != nullptr) dun_stitch_master_get_totals(s->stitch_master, stitches);
        dun_misc_format_counts(counts, &summary, stitches);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Stored %sBLOB %s %s %s%s.", summary.possibly_corrupt ? "corrupt " : "",
                tag_text, size_text, dun_filter_type_name(dun_blob_parser_get_filter_type(s->parser)), counts);
    }
    return nullptr;
}

errstack_t *dun_store_stream_cancel(dun_store_stream_t *s, log_t *log) {
    dun_store_stream_check(s);
    // A failed write or tag already cancelled the parsed store, or the store's own rollback
    // ended it: cancelling it again would be a programming error.
    if (s->stitch_master != nullptr) dun_stitch_master_cancel(s->stitch_master);
    // A store that was already finished also gives success here; nothing is undone in that case.
    if (dun_store_parsed_is_done(s->parsed)) return nullptr;
    return dun_store_parsed_cancel(s->parsed, log);
}

// Lets go of the clusters the store holds without ending it, so writing can go on afterwards.
errstack_t *dun_store_stream_release(dun_store_stream_t *s, log_t *log) {
    dun_store_stream_check(s);
    return dun_store_parsed_release(s->parsed, log);
}

void dun_store_stream_get_statistics(const dun_store_stream_t *s, dun_statistics_operation_t *record) {
    dun_store_stream_check(s);
    // The record must have been initialised by the caller, although it is filled afresh below.
    dun_statistics_operation_check(record);
    dun_store_parsed_get_statistics(s->parsed, record);
}

// Tells that the parsed store has ended, which is also true after a successful finish;
// dun_store_stream_in_error tells of the stream's own failure.
bool dun_store_stream_is_done(const dun_store_stream_t *s) {
    dun_store_stream_check(s);
    return dun_store_parsed_is_done(s->parsed);
}

bool dun_store_stream_in_error(const dun_store_stream_t *s) {
    dun_store_stream_check(s);
    return s->error_state;
}

errstack_t *dun_store_stream_destroy(dun_store_stream_t *s, log_t *log) {
    dun_store_stream_check(s);
    // Done while the head guard is still valid, because the observer's callback runs
    // dun_store_stream_check. It also has to precede the free, as the callback reads the stream.
    errstack_t *error = s->observe != nullptr ? store_stream_unobserve(s) : nullptr;
    s->head_guard = DUN_STORE_STREAM_DEAD_HEAD;
    // Deferred stitches hold protections on their sources: a master that was not flushed, also
    // one never cancelled because the stream failed or was dropped, gives them back.
    if (s->stitch_master != nullptr && !dun_stitch_master_is_flushed(s->stitch_master) &&
        !dun_stitch_master_is_cancelled(s->stitch_master)) {
        dun_stitch_master_cancel(s->stitch_master);
    }
    store_stream_free(s, log);
    // Only the observer's error comes back. The stream is gone in either case and must not be
    // destroyed again.
    return error;
}
