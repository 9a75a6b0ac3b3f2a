// The local retrieve stream: creation, rounds, reads, retries on copies, the final hash check.
#include "dunmere/lib/dun_retrieve_stream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_queue.h"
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

// The most blocklets one round fetches: a read that needs more runs further rounds.
constexpr uint64_t kRetrieveStreamRoundBlocklets = 1024;
// A scratch buffer larger than this is freed after the round that grew it.
constexpr uint64_t kRetrieveStreamScratchKeep = 1048576;
// A read of at least this many bytes is no small read: its rounds write into the reader's
// memory even with read-ahead, rather than into the read-ahead buffer for a copy out.
constexpr uint64_t kRetrieveStreamDirectRead = 1048576;

struct RetrieveStreamInner {
    explicit RetrieveStreamInner(dun_retrieve_stream_t *s) : stream(s) { trm_mutex_lock(stream->inner); }
    ~RetrieveStreamInner() { trm_mutex_unlock(stream->inner); }
    RetrieveStreamInner(const RetrieveStreamInner &) = delete;
    RetrieveStreamInner &operator=(const RetrieveStreamInner &) = delete;
    dun_retrieve_stream_t *stream;
};

bool retrieve_stream_analysis_pool(const dun_dunmere_t *pool) {
    return dun_settings_get_integer(dun_dunmere_get_settings(pool), DUN_SETTING_PoolType_) == 1;
}

errstack_t *retrieve_stream_analysis_error(const char *reference) {
    errstack_t *error = es_create(DUN_ERROR_NOT_SUPPORTED, "Internal reference #%s.", reference);
    es_push(error, "%s is unsupported on an analysis Dunmere.", "Retrieve");
    return error;
}

void dun_retrieve_stream_push_blob_error(const dun_retrieve_stream_t *stream, errstack_t *error) {
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(stream->tag, text);
    es_push(error, "Error retrieving BLOB %s.", text);
}

void retrieve_stream_clear_working(dun_retrieve_stream_t *stream) {
    stream->head.valid = false;
    stream->tail.valid = false;
}

// The stream enters its error state because of `error`, whose code later calls are answered with.
void retrieve_stream_fail(dun_retrieve_stream_t *stream, const errstack_t *error) {
    stream->error_state = true;
    stream->failure_code = es_get_code(error);
}

// NULL while the stream is usable; in its error state a new error with the code of the failure
// that put it there. Under the inner mutex.
errstack_t *retrieve_stream_failure_locked(const dun_retrieve_stream_t *stream) {
    if (!stream->error_state) return nullptr;
    const int32_t code = stream->failure_code != 0 ? stream->failure_code : DUN_ERROR_INTERNAL;
    errstack_t *error = es_create(code, "The retrieve stopped at an earlier error.");
    dun_retrieve_stream_push_blob_error(stream, error);
    return error;
}

// Code 6 flags the BLOB "Possibly Corrupt" (a failure to store the flag takes the error's
// place); any other code puts the stream into its error state.
errstack_t *dun_retrieve_stream_note_error(dun_retrieve_stream_t *stream, log_t *log, errstack_t *error) {
    if (es_get_code(error) == DUN_ERROR_CORRUPT) {
        if (errstack_t *stored = dun_blob_store_flag(stream->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
            es_destroy(error);
            error = stored;
        }
    }
    if (es_get_code(error) != DUN_ERROR_CORRUPT) retrieve_stream_fail(stream, error);
    return error;
}

// Grows the scratch buffer to at least `size` bytes (its contents are not kept).
errstack_t *dun_retrieve_stream_reserve_scratch(dun_retrieve_stream_t *stream, log_t *log, uint64_t size,
                                                const char *reference) {
    if (stream->scratch_size >= size) return nullptr;
    if (stream->scratch != nullptr) mem_aligned_free(stream->scratch);
    stream->scratch = nullptr;
    stream->scratch_size = 0;
    void *block = nullptr;
    if (errstack_t *error = dun_wrapper_memory_allocate(log, reference, size, true, false, &block)) return error;
    stream->scratch = static_cast<uint8_t *>(block);
    stream->scratch_size = size;
    return nullptr;
}

// Meta-data blocklets first .. first + count - 1 fetched into the scratch buffer and added to
// the meta-data array.
errstack_t *retrieve_stream_fetch_meta_data(dun_retrieve_stream_t *stream, log_t *log, uint64_t first,
                                            uint64_t count) {
    std::vector<dun_retrieve_blocklet_t> &records = *stream->records;
    records.clear();
    std::vector<uint64_t> lengths;
    uint64_t total = 0;
    for (uint64_t n = first; n < first + count; ++n) {
        if (errstack_t *error = dun_blob_get_blocklet(stream->blob, n, log, stream->record)) return error;
        TRM_ASSERT(dun_blob_blocklet_test_flag(stream->record, DUN_BLOB_BLOCKLET_FLAG_METADATA),
                   "Not a meta-data blocklet.");
        dun_retrieve_blocklet_t record;
        dun_retrieve_blocklet_set(&record, dun_blob_blocklet_get_cluster(stream->record),
                                  dun_blob_blocklet_get_pattern(stream->record),
                                  dun_blob_blocklet_get_hash_key(stream->record), nullptr,
                                  dun_blob_blocklet_get_length(stream->record), nullptr, stream->quarantine);
        records.push_back(record);
        total += record.length;
    }
    if (errstack_t *error = dun_retrieve_stream_reserve_scratch(stream, log, total, "170B4344")) return error;
    uint64_t at = 0;
    for (dun_retrieve_blocklet_t &record : records) {
        record.target = stream->scratch + at;
        lengths.push_back(record.length);
        at += record.length;
    }
    const uint64_t job = dun_retrieve_queue_add(stream->queue, stream->session, DUN_RETRIEVE_READ_PLAIN, records.data(),
                                                records.size());
    if (errstack_t *error = dun_retrieve_queue_wait(stream->queue, job)) return error;
    stream->fetched += records.size();
    at = 0;
    for (uint64_t length : lengths) {
        if (errstack_t *error = dun_meta_data_array_deserialise(stream->meta_data, stream->scratch + at, length)) {
            return error;
        }
        at += length;
    }
    return nullptr;
}

// Moves the engine to a BLOB offset; in a filtered BLOB the meta-data before it is loaded.
errstack_t *dun_retrieve_stream_position(dun_retrieve_stream_t *stream, log_t *log, uint64_t offset) {
    stream->engine_offset = offset;
    if (offset >= dun_blob_get_length(stream->blob)) {
        stream->engine_blocklet = dun_blob_get_blocklet_count(stream->blob);
        stream->engine_within = 0;
        return nullptr;
    }
    if (stream->filtered) dun_meta_data_array_clear(stream->meta_data);
    uint64_t number = 0;
    uint32_t within = 0;
    errstack_t *error = dun_blob_locate_offset(stream->blob, offset, log, &number, &within);
    if (error == nullptr && stream->filtered) {
        uint64_t first = 0;
        uint64_t count = 0;
        error = dun_blob_find_trailing_metadata(stream->blob, number, log, &first, &count);
        if (error == nullptr && count > 0) error = retrieve_stream_fetch_meta_data(stream, log, first, count);
        if (error == nullptr) dun_meta_data_array_drop_through(stream->meta_data, offset - within);
    }
    if (error == nullptr) {
        stream->engine_blocklet = number;
        stream->engine_within = within;
        return nullptr;
    }
    error = dun_retrieve_stream_note_error(stream, log, error);
    retrieve_stream_fail(stream, error);
    dun_retrieve_stream_push_blob_error(stream, error);
    return error;
}

// `taken` bytes from `from` on of a blocklet held whole in a working buffer (its stored bytes);
// in a filtered BLOB its meta-data goes back in first, in the scratch buffer.
errstack_t *dun_retrieve_stream_copy_partial(dun_retrieve_stream_t *stream, log_t *log,
                                             const dun_retrieve_stream_working &working,
                                             const dun_retrieve_stream_piece &piece, uint64_t from, uint8_t *target) {
    uint64_t first = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
    if (stream->filtered) {
        dun_meta_data_array_overlap(stream->meta_data, 0, piece.start, piece.span, &first, &count, &bytes);
    }
    if (count == 0) {
        memcpy(target, working.buffer + from, piece.taken);
        return nullptr;
    }
    if (errstack_t *error = dun_retrieve_stream_reserve_scratch(stream, log, piece.span, "93B82C6C")) return error;
    TRM_ASSERT(piece.span >= working.length, "Working lengths.");
    memcpy(stream->scratch, working.buffer, working.length);
    memset(stream->scratch + working.length, 0, piece.span - working.length);
    if (errstack_t *error = dun_meta_data_array_insert(stream->meta_data, first, stream->scratch, piece.start,
                                                       piece.span)) {
        return error;
    }
    memcpy(target, stream->scratch + from, piece.taken);
    return nullptr;
}

// The bytes of the round's blocklets in `destination`: the cut ones out of the working
// buffers, the meta-data of filtered ones put back in place.
errstack_t *retrieve_stream_reassemble(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination,
                                       uint32_t start_within) {
    const std::vector<dun_retrieve_stream_piece> &pieces = *stream->pieces;
    uint64_t at = 0;
    for (size_t j = 0; j < pieces.size(); ++j) {
        const dun_retrieve_stream_piece &piece = pieces[j];
        errstack_t *error = nullptr;
        if (j == 0 && stream->head.valid) {
            error = dun_retrieve_stream_copy_partial(stream, log, stream->head, piece, start_within, destination);
        } else if (j == pieces.size() - 1 && stream->tail.valid) {
            error = dun_retrieve_stream_copy_partial(stream, log, stream->tail, piece, 0, destination + at);
        } else if (stream->filtered) {
            uint64_t first = 0;
            uint64_t count = 0;
            uint64_t bytes = 0;
            dun_meta_data_array_overlap(stream->meta_data, 0, piece.start, piece.span, &first, &count, &bytes);
            if (count > 0) {
                error = dun_meta_data_array_insert(stream->meta_data, first, destination + at, piece.start, piece.span);
            }
        }
        if (error != nullptr) return error;
        at += piece.taken;
    }
    return nullptr;
}

// Where a round may leave blocklets as they are stored (`pieces`, at `base` + their place in
// the round's destination), for a read for the wire; NULL pieces: every blocklet as its bytes.
struct RetrieveStreamWire {
    std::vector<transact_wire_piece_t> *pieces;
    uint64_t base;
};

// The pieces of a round's records that were left as they are stored, in the order of their
// place in `destination`.
void retrieve_stream_note_wire(const std::vector<dun_retrieve_blocklet_t> &records, const uint8_t *destination,
                               const RetrieveStreamWire &wire) {
    const size_t first = wire.pieces->size();
    for (const dun_retrieve_blocklet_t &record : records) {
        if (record.wire == 0 || record.delivered == DUN_RETRIEVE_DELIVERED_DATA) continue;
        const bool lzjb = record.delivered == DUN_RETRIEVE_DELIVERED_LZJB;
        const uint64_t place = static_cast<uint64_t>(static_cast<const uint8_t *>(record.target) - destination);
        wire.pieces->push_back({wire.base + place, static_cast<uint32_t>(record.length),
                                lzjb ? record.block_length : static_cast<uint32_t>(record.length),
                                static_cast<uint8_t>(lzjb ? 1 : 0)});
    }
    std::sort(wire.pieces->begin() + static_cast<std::ptrdiff_t>(first), wire.pieces->end(),
              [](const transact_wire_piece_t &a, const transact_wire_piece_t &b) {
                  return a.offset < b.offset;
              });
}

// One round: min(length, what is left of the BLOB) bytes from the engine offset into
// `destination`, at most kRetrieveStreamRoundBlocklets blocklets; the engine moves past them.
errstack_t *dun_retrieve_stream_round(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination,
                                      uint64_t length, uint64_t *count, const RetrieveStreamWire &wire) {
    *count = 0;
    if (stream->tail.valid) {
        std::swap(stream->head, stream->tail);
        stream->tail.valid = false;
    }
    std::vector<dun_retrieve_blocklet_t> &records = *stream->records;
    std::vector<dun_retrieve_stream_piece> &pieces = *stream->pieces;
    records.clear();
    pieces.clear();
    const uint64_t blocklets = dun_blob_get_blocklet_count(stream->blob);
    if (stream->engine_blocklet >= blocklets && stream->engine_offset < dun_blob_get_length(stream->blob)) {
        return es_create(DUN_ERROR_INTERNAL, "Internal reference #F3BB00D8.");
    }
    const uint64_t start_offset = stream->engine_offset;
    const uint64_t start_blocklet = stream->engine_blocklet;
    const uint32_t start_within = stream->engine_within;
    uint64_t collected = 0;
    uint64_t meta_total = 0;
    std::vector<uint64_t> meta_lengths;   // in blocklet order (the queue sorts the records)
    errstack_t *error = nullptr;
    while (stream->engine_blocklet < blocklets && collected < length &&
           records.size() < kRetrieveStreamRoundBlocklets) {
        error = dun_blob_get_blocklet(stream->blob, stream->engine_blocklet, log, stream->record);
        if (error != nullptr) break;
        const dun_blob_blocklet_t *b = stream->record;
        const uint64_t stored = dun_blob_blocklet_get_length(b);
        dun_retrieve_blocklet_t record;
        dun_retrieve_blocklet_set(&record, dun_blob_blocklet_get_cluster(b), dun_blob_blocklet_get_pattern(b),
                                  dun_blob_blocklet_get_hash_key(b), nullptr, stored, nullptr, stream->quarantine);
        if (dun_blob_blocklet_test_flag(b, DUN_BLOB_BLOCKLET_FLAG_METADATA)) {
            TRM_ASSERT(stream->engine_within == 0, "Unfiltered offset.");
            records.push_back(record);   // its place in the scratch buffer comes below
            meta_lengths.push_back(stored);
            meta_total += stored;
            ++stream->engine_blocklet;
            continue;
        }
        // The bytes of the BLOB the blocklet covers: unfiltered, its stored bytes.
        uint64_t unfiltered = stored;
        if (stream->filtered) {
            uint32_t span = 0;
            error = dun_blob_get_blocklet_span(stream->blob, stream->engine_blocklet, log, &span);
            if (error != nullptr) break;
            unfiltered = span;
        }
        const uint64_t rest = length - collected;
        const bool first = pieces.empty();
        uint8_t *target = nullptr;
        if (first && stream->head.valid && stream->head.index == stream->engine_blocklet) {
            // Its bytes are in the head buffer already.
        } else if (first) {
            retrieve_stream_clear_working(stream);
            if (stream->engine_within > 0 || rest < unfiltered) {
                stream->head = {true, stream->engine_blocklet, stream->head.buffer, stored};
                target = stream->head.buffer;
            } else {
                target = destination + collected;
            }
        } else if (rest < unfiltered) {
            stream->tail = {true, stream->engine_blocklet, stream->tail.buffer, stored};
            target = stream->tail.buffer;
        } else {
            target = destination + collected;
        }
        // Records that do not fit where they go are damage on disk, never trusted.
        const uint64_t room = target == destination + collected ? unfiltered : stream->working_size;
        if (target != nullptr && stored > room) {
            error = es_create(DUN_ERROR_CORRUPT, "Internal reference #2E6A5A48.");
            es_push(error, "Blocklet %lu of the BLOB has length %lu, more than the %lu bytes it may have.",
                    stream->engine_blocklet, stored, room);
            es_push(error, "BLOB or blocklet data is missing or corrupt.");
            break;
        }
        if (target != nullptr) {
            record.target = target;
            // A whole blocklet of an unfiltered BLOB may stay as it is stored.
            record.wire = wire.pieces != nullptr && !stream->filtered && target == destination + collected;
            records.push_back(record);
        }
        pieces.push_back({stream->engine_offset - stream->engine_within, unfiltered, 0});
        const uint64_t left = unfiltered - stream->engine_within;
        const uint64_t taken = std::min(rest, left);
        if (rest < left) {
            stream->engine_within += static_cast<uint32_t>(taken);
        } else {
            stream->engine_within = 0;
            ++stream->engine_blocklet;
        }
        stream->engine_offset += taken;
        collected += taken;
        pieces.back().taken = taken;
    }
    if (error == nullptr && meta_total > 0) {
        error = dun_retrieve_stream_reserve_scratch(stream, log, meta_total, "2E6A5A48");
        uint64_t at = 0;
        for (size_t i = 0; error == nullptr && i < records.size(); ++i) {
            if (records[i].target != nullptr) continue;
            records[i].target = stream->scratch + at;
            at += records[i].length;
        }
    }
    if (error == nullptr) {
        TRM_ASSERT(collected > 0 || pieces.empty(), "Returned no data.");
        TRM_ASSERT(collected <= length, "Round length too big.");
        if (!records.empty()) {
            const uint64_t job = dun_retrieve_queue_add(stream->queue, stream->session, DUN_RETRIEVE_READ_PLAIN,
                                                        records.data(), records.size());
            error = dun_retrieve_queue_wait(stream->queue, job);
            stream->fetched += records.size();
        }
    }
    // The meta-data blocklets lie one after another in the scratch buffer, in blocklet order.
    uint64_t at = 0;
    for (size_t i = 0; error == nullptr && i < meta_lengths.size(); ++i) {
        TRM_ASSERT(at + meta_lengths[i] <= stream->scratch_size, "Buffer size.");
        error = dun_meta_data_array_deserialise(stream->meta_data, stream->scratch + at, meta_lengths[i]);
        at += meta_lengths[i];
    }
    if (error == nullptr) error = retrieve_stream_reassemble(stream, log, destination, start_within);
    if (stream->scratch_size > kRetrieveStreamScratchKeep) {
        mem_aligned_free(stream->scratch);
        stream->scratch = nullptr;
        stream->scratch_size = 0;
    }
    if (error != nullptr) {
        // Nothing of the round counts: the engine stays where it was, the working buffers hold
        // nothing a later round could take.
        retrieve_stream_clear_working(stream);
        stream->engine_offset = start_offset;
        stream->engine_blocklet = start_blocklet;
        stream->engine_within = start_within;
        return error;
    }
    if (stream->filtered) {
        dun_meta_data_array_drop_through(stream->meta_data, stream->engine_offset - stream->engine_within);
    }
    if (wire.pieces != nullptr) retrieve_stream_note_wire(records, destination, wire);
    *count = collected;
    return nullptr;
}

// A round that falls back on the other instances of the tag when its data is missing, damaged
// or out of service (codes 5, 6 and 17).
errstack_t *retrieve_stream_round_with_copies(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination,
                                              uint64_t length, uint64_t *count, const RetrieveStreamWire &wire) {
    const uint64_t start = stream->engine_offset;
    for (;;) {
        errstack_t *error = dun_retrieve_stream_round(stream, log, destination, length, count, wire);
        if (error == nullptr) return nullptr;
        error = dun_retrieve_stream_note_error(stream, log, error);
        const int32_t code = es_get_code(error);
        if (code != DUN_ERROR_CORRUPT && code != DUN_ERROR_BLOB_NOT_FOUND && code != DUN_ERROR_AGAIN) {
            retrieve_stream_fail(stream, error);
            return error;
        }
        TRM_ASSERT(dun_session_handle_get_type(stream->session) == DUN_SESSION_HANDLE_LOCAL,
                   "Operation only supported on local Dunmere.");
        if (stream->copies == nullptr) {
            stream->copies = dun_blob_tree_iterate_tag_partial(dun_dunmere_get_blob_tree(stream->pool),
                                                               dun_blob_tag_get_data(stream->tag), DUN_BLOB_LOCK_READ,
                                                               DUN_BLOB_ITERATOR_FORWARD);
        }
        bool adopted = false;
        while (!adopted) {
            dun_blob_t *copy = nullptr;
            if (errstack_t *stepped = dun_blob_iterator_next(stream->copies, log, &copy)) {
                es_destroy(stepped);
                if (copy != nullptr) dun_blob_destroy(copy);
                copy = nullptr;
            }
            if (copy == nullptr) {
                retrieve_stream_fail(stream, error);
                return error;
            }
            if (dun_blob_get_flag(copy, DUN_BLOB_FLAG_POSSIBLY_CORRUPT)) {
                dun_blob_destroy(copy);
                continue;
            }
            dun_blob_unlock(copy);
            dun_blob_blocklet_destroy(stream->record);
            dun_blob_destroy(stream->blob);
            stream->blob = copy;
            stream->record = dun_blob_new_blocklet(copy);
            retrieve_stream_clear_working(stream);
            stream->engine_offset = 0;
            stream->engine_blocklet = 0;
            stream->engine_within = 0;
            if (errstack_t *positioned = dun_retrieve_stream_position(stream, log, start)) {
                const int32_t again = es_get_code(positioned);
                if (again != DUN_ERROR_AGAIN && again != DUN_ERROR_CORRUPT) {
                    es_destroy(positioned);
                    retrieve_stream_fail(stream, error);
                    return error;
                }
                es_destroy(positioned);
                continue;
            }
            adopted = true;
        }
        stream->error_state = false;
        DUN_LOG(log, LOG_LEVEL_WARNING, "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
        es_destroy(error);
    }
}

// Rounds into `destination` (room for `length` bytes) until it holds `wanted` of them, or the
// rest of the BLOB.
errstack_t *retrieve_stream_rounds(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination, uint64_t length,
                                   uint64_t wanted, uint64_t *count, const RetrieveStreamWire &wire = {nullptr, 0}) {
    const uint64_t end = dun_blob_get_length(stream->blob);
    *count = 0;
    while (*count < wanted && *count < length && stream->engine_offset < end) {
        uint64_t n = 0;
        if (errstack_t *error = retrieve_stream_round_with_copies(stream, log, destination + *count, length - *count,
                                                                  &n, {wire.pieces, wire.base + *count})) {
            return error;
        }
        *count += n;
    }
    return nullptr;
}

errstack_t *retrieve_stream_observe_tag(void *context, char *buffer) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(context);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(stream->tag, text);
    snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%s", text);
    return nullptr;
}

errstack_t *retrieve_stream_observe_length(void *context, char *buffer) {
    auto *stream = static_cast<dun_retrieve_stream_t *>(context);
    RetrieveStreamInner inner(stream);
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
        snprintf(buffer, TRM_OBSERVE_VALUE_SIZE, "%lu", stream->position);
    }
    return nullptr;
}

constexpr const char *kRetrieveStreamObservations[] = {"BLOB Tag", "Length", "Offset"};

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
    if (stream->quarantine != nullptr) dun_blocklet_quarantine_destroy(stream->quarantine, stream->log);
    if (stream->condition != nullptr) condition_destroy(stream->condition);
    if (stream->queue_mutex != nullptr) trm_mutex_destroy(stream->queue_mutex);
    if (stream->inner != nullptr) trm_mutex_destroy(stream->inner);
    stream->head_guard = DUN_RETRIEVE_STREAM_DEAD_HEAD;
    if (stream->head.buffer != nullptr) trm_mem_free(stream->head.buffer);
    if (stream->tail.buffer != nullptr) trm_mem_free(stream->tail.buffer);
    if (stream->read_ahead != nullptr) trm_mem_free(stream->read_ahead);
    if (stream->scratch != nullptr) mem_aligned_free(stream->scratch);
    if (stream->meta_data != nullptr) dun_meta_data_array_destroy(stream->meta_data);
    delete stream->records;
    delete stream->pieces;
    delete stream->requests;
    if (stream->record != nullptr) dun_blob_blocklet_destroy(stream->record);
    if (stream->blob != nullptr) dun_blob_destroy(stream->blob);
    if (stream->tag != nullptr) dun_blob_tag_destroy(stream->tag);
    if (stream->copies != nullptr) dun_blob_iterator_destroy(stream->copies);
    dun_session_handle_operation_finish(stream->session);
    stream->tail_guard = DUN_RETRIEVE_STREAM_DEAD_TAIL;
    trm_mem_free(stream);
}

}  // namespace

void dun_retrieve_stream_check(const dun_retrieve_stream_t *stream) {
    TRM_ASSERT(stream != nullptr, "Retrieve stream is NULL.");
    TRM_ASSERT(stream->head_guard == DUN_RETRIEVE_STREAM_GUARD_HEAD, "Retrieve stream magic 1.");
    TRM_ASSERT(stream->tail_guard == DUN_RETRIEVE_STREAM_GUARD_TAIL, "Retrieve stream magic 2.");
}

errstack_t *dun_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                       uint64_t tag_length, uint32_t buffer_mode, trm_observe_t *observe,
                                       dun_retrieve_stream_t **out) {
    TRM_ASSERT(out != nullptr, "NULL output parameter.");
    *out = nullptr;
    TRM_ASSERT(dun_session_handle_get_type(session) == DUN_SESSION_HANDLE_LOCAL,
               "Operation only supported on local Dunmere.");
    dun_dunmere_t *pool =
        dun_transaction_get_dunmere(static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session)));
    if (retrieve_stream_analysis_pool(pool)) return retrieve_stream_analysis_error("9A1BDFD1");
    if (errstack_t *error = dun_session_handle_operation_start(session, log, "Retrieve", 0, 0, 0)) return error;

    auto *stream = static_cast<dun_retrieve_stream_t *>(trm_mem_alloc(sizeof(dun_retrieve_stream_t)));
    memset(static_cast<void *>(stream), 0, sizeof *stream);
    stream->head_guard = DUN_RETRIEVE_STREAM_GUARD_HEAD;
    stream->tail_guard = DUN_RETRIEVE_STREAM_GUARD_TAIL;
    stream->session = session;
    stream->pool = pool;
    stream->log = log;
    stream->tag = dun_blob_tag_create(tag, tag_length);
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_RETRIEVE_BLOB_COUNT, 1);

    errstack_t *error = dun_session_handle_get_blob(session, tag, DUN_BLOB_LOCK_READ, log, &stream->blob, nullptr);
    if (error == nullptr) {
        dun_blob_unlock(stream->blob);
        TRM_ASSERT(buffer_mode <= DUN_RETRIEVE_STREAM_READ_AHEAD, "Unknown buffer mode.");
        if (retrieve_stream_analysis_pool(pool)) error = retrieve_stream_analysis_error("CE5F4381");
    }
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    if (error == nullptr) stream->filtered = dun_blob_get_flag(stream->blob, DUN_BLOB_FLAG_FILTERED);
    if (error == nullptr && stream->filtered && dun_settings_get_integer(settings, DUN_SETTING_BlockletParser) == 7) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "Retrieving filtered BLOBs from a Dunmere with BlockletParser 7 is not yet supported.");
    }
    if (error == nullptr) error = dun_blocklet_quarantine_create(pool, stream->blob, log, &stream->quarantine);
    if (error == nullptr) {
        stream->record = dun_blob_new_blocklet(stream->blob);
        stream->tag_type = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_BLOBTag));
        stream->buffer_mode = buffer_mode;
        stream->queue = dun_dunmere_get_retrieve_queue(pool);
        TRM_ASSERT(stream->queue != nullptr, "The pool has no retrieve queue.");
        stream->read_ahead_size =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_RetrieveStreamBufferSize));
        stream->working_size =
            static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
        stream->head.buffer = static_cast<uint8_t *>(trm_mem_alloc(stream->working_size));
        stream->tail.buffer = static_cast<uint8_t *>(trm_mem_alloc(stream->working_size));
        stream->meta_data = dun_meta_data_array_create();
        stream->records = new std::vector<dun_retrieve_blocklet_t>();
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
    if (error == nullptr) error = dun_wrapper_condition_create(nullptr, log, stream->queue_mutex, &stream->condition);
    if (error == nullptr && observe != nullptr) {
        stream->observe = observe;
        error = retrieve_stream_observe_start(stream);
        if (error != nullptr) es_destroy(retrieve_stream_observe_stop(stream));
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
    if (offset == stream->position) return nullptr;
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
    return stream->position >= dun_blob_get_length(stream->blob);
}

namespace {

// A read at a BLOB offset, under the inner mutex; with `pieces`, a read for the wire.
errstack_t *retrieve_stream_read_locked(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                        uint64_t length, uint64_t offset, uint64_t *count,
                                        std::vector<transact_wire_piece_t> *pieces = nullptr) {
    *count = 0;
    const uint64_t end = dun_blob_get_length(stream->blob);
    if (offset >= end || length == 0) return nullptr;
    auto *bytes = static_cast<uint8_t *>(destination);
    if (stream->read_ahead != nullptr && offset >= stream->read_ahead_offset &&
        offset < stream->read_ahead_offset + stream->read_ahead_length) {
        const uint64_t held = stream->read_ahead_offset + stream->read_ahead_length - offset;
        *count = std::min(length, held);
        memcpy(bytes, stream->read_ahead + (offset - stream->read_ahead_offset), *count);
        if (*count == length) return nullptr;
    }
    const uint64_t at = offset + *count;
    const uint64_t rest = length - *count;
    if (at >= end) return nullptr;
    errstack_t *error = nullptr;
    if (at != stream->engine_offset) error = dun_retrieve_stream_position(stream, log, at);
    if (error != nullptr) return error;   // positioning has named the BLOB
    uint64_t n = 0;
    if (pieces == nullptr && stream->buffer_mode == DUN_RETRIEVE_STREAM_READ_AHEAD &&
        rest < stream->read_ahead_size && rest < kRetrieveStreamDirectRead) {
        if (stream->read_ahead == nullptr) {
            stream->read_ahead = static_cast<uint8_t *>(trm_mem_alloc_mapped(stream->read_ahead_size));
        }
        stream->read_ahead_offset = stream->engine_offset;
        stream->read_ahead_length = 0;
        // The refill is one round, and more only while the caller's bytes are not all in: a
        // reader waits for what it asked for and the rest of a round, not for the whole
        // buffer, and the bytes are copied out soon after the round wrote them.
        error = retrieve_stream_rounds(stream, log, stream->read_ahead, stream->read_ahead_size, rest, &n);
        if (error == nullptr) {
            stream->read_ahead_length = n;
            n = std::min(rest, n);
            memcpy(bytes + *count, stream->read_ahead, n);
        }
    } else {
        error = retrieve_stream_rounds(stream, log, bytes + *count, rest, rest, &n, {pieces, *count});
    }
    if (error != nullptr) {
        retrieve_stream_fail(stream, error);
        dun_retrieve_stream_push_blob_error(stream, error);
        return error;
    }
    *count += n;
    TRM_ASSERT(*count <= length, "Returning too many bytes!");
    return nullptr;
}

}  // namespace

errstack_t *dun_retrieve_stream_read_at(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                        uint64_t length, uint64_t offset, uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    return retrieve_stream_read_locked(stream, log, destination, length, offset, count);
}

errstack_t *dun_retrieve_stream_read(dun_retrieve_stream_t *stream, log_t *log, void *destination, uint64_t length,
                                     uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    errstack_t *error = retrieve_stream_read_locked(stream, log, destination, length, stream->position, count);
    stream->position += *count;
    return error;
}

errstack_t *dun_retrieve_stream_read_wire(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                         uint64_t length, std::vector<transact_wire_piece_t> *pieces,
                                         uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr && pieces != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    pieces->clear();
    errstack_t *error = retrieve_stream_read_locked(stream, log, destination, length, stream->position, count, pieces);
    if (error != nullptr) pieces->clear();
    stream->position += *count;
    return error;
}

errstack_t *dun_retrieve_stream_check_tag(dun_retrieve_stream_t *stream, log_t *log, const void *expected) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(stream->tag_type == 0, "Unexpected BLOB tag type.");
    RetrieveStreamInner inner(stream);
    if (errstack_t *failed = retrieve_stream_failure_locked(stream)) return failed;
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(stream->blob, tag);
    const bool equal = memcmp(tag, expected, dun_blob_get_tag_width(stream->blob)) == 0;
    errstack_t *error = dun_blob_store_flag(stream->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, !equal);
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
