// The local retrieve stream's rounds: each one planned from where the engine stands, fetched as
// one job of the pool's retrieve queue, and applied (meta data, the blocklets a round cuts), with
// retries on the tag's other instances and the reads at an offset built on them.
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_retrieve_stream.h"
#include "dunmere/lib/dun_retrieve_stream_private.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_mutex.h"

RetrieveStreamInner::RetrieveStreamInner(dun_retrieve_stream_t *s) : stream(s) { trm_mutex_lock(stream->inner); }

RetrieveStreamInner::~RetrieveStreamInner() { trm_mutex_unlock(stream->inner); }

void dun_retrieve_stream_check(const dun_retrieve_stream_t *stream) {
    TRM_ASSERT(stream != nullptr, "Retrieve stream is NULL.");
    TRM_ASSERT(stream->head_guard == DUN_RETRIEVE_STREAM_GUARD_HEAD, "Retrieve stream magic 1.");
    TRM_ASSERT(stream->tail_guard == DUN_RETRIEVE_STREAM_GUARD_TAIL, "Retrieve stream magic 2.");
}

void dun_retrieve_stream_fail(dun_retrieve_stream_t *stream, const errstack_t *error) {
    stream->error_state = true;
    stream->failure_code = es_get_code(error);
}

void dun_retrieve_stream_push_blob_error(const dun_retrieve_stream_t *stream, errstack_t *error) {
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(stream->tag, text);
    es_push(error, "Error retrieving BLOB %s.", text);
}

namespace {

// A scratch buffer larger than this is freed after the round that grew it.
constexpr uint64_t kRetrieveStreamScratchKeep = 1048576;
// A read of at least this many bytes is no small read: its rounds write into the reader's
// memory even with read-ahead, rather than into the read-ahead buffer for a copy out.
constexpr uint64_t kRetrieveStreamDirectRead = 1048576;

void retrieve_stream_clear_working(dun_retrieve_stream_t *stream) {
    stream->head.valid = false;
    stream->tail.valid = false;
}

// Code 6 flags the BLOB "Possibly Corrupt" (a failure to store the flag takes the error's
// place); any other code puts the stream into its error state.
errstack_t *retrieve_stream_note_error(dun_retrieve_stream_t *stream, log_t *log, errstack_t *error) {
    if (es_get_code(error) == DUN_ERROR_CORRUPT) {
        if (errstack_t *stored = dun_blob_store_flag(stream->blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
            es_destroy(error);
            error = stored;
        }
    }
    if (es_get_code(error) != DUN_ERROR_CORRUPT) dun_retrieve_stream_fail(stream, error);
    return error;
}

// Grows the scratch buffer to at least `size` bytes (its contents are not kept).
errstack_t *retrieve_stream_reserve_scratch(dun_retrieve_stream_t *stream, log_t *log, uint64_t size,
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

// Puts meta-data blocklets, fetched into the scratch buffer one after another in blocklet order,
// into the meta-data array.
errstack_t *retrieve_stream_take_meta_data(dun_retrieve_stream_t *stream, const std::vector<uint64_t> &lengths) {
    uint64_t at = 0;
    for (uint64_t length : lengths) {
        TRM_ASSERT(at + length <= stream->scratch_size, "Buffer size.");
        if (errstack_t *error = dun_meta_data_array_deserialise(stream->meta_data, stream->scratch + at, length)) {
            return error;
        }
        at += length;
    }
    return nullptr;
}

// The records as one job of the pool's retrieve queue.
errstack_t *retrieve_stream_fetch_records(dun_retrieve_stream_t *stream) {
    std::vector<dun_retrieve_blocklet_t> &records = *stream->records;
    if (records.empty()) return nullptr;
    const uint64_t job = dun_retrieve_queue_add(stream->queue, stream->session, DUN_RETRIEVE_READ_PLAIN, records.data(),
                                                records.size());
    stream->fetched += records.size();
    return dun_retrieve_queue_wait(stream->queue, job);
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
        lengths.push_back(record.length);
        total += record.length;
    }
    if (errstack_t *error = retrieve_stream_reserve_scratch(stream, log, total, "170B4344")) return error;
    uint64_t at = 0;
    for (dun_retrieve_blocklet_t &record : records) {
        record.target = stream->scratch + at;
        at += record.length;
    }
    if (errstack_t *error = retrieve_stream_fetch_records(stream)) return error;
    return retrieve_stream_take_meta_data(stream, lengths);
}

}  // namespace

errstack_t *dun_retrieve_stream_position(dun_retrieve_stream_t *stream, log_t *log, uint64_t offset) {
    stream->engine.offset = offset;
    if (offset >= dun_blob_get_length(stream->blob)) {
        stream->engine.blocklet = dun_blob_get_blocklet_count(stream->blob);
        stream->engine.within = 0;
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
        stream->engine.blocklet = number;
        stream->engine.within = within;
        return nullptr;
    }
    error = retrieve_stream_note_error(stream, log, error);
    dun_retrieve_stream_fail(stream, error);
    dun_retrieve_stream_push_blob_error(stream, error);
    return error;
}

// ---------------------------------------------------------------------------------------
// The plan

namespace {

// Where a data blocklet's stored bytes go: `at` in the destination when the round takes it
// whole from its start, else a working buffer that holds it whole; NULL when the head buffer
// holds it already (the last round's tail).
uint8_t *retrieve_stream_target(dun_retrieve_stream_t *stream, bool first, uint64_t rest, uint64_t span,
                                uint64_t stored, uint8_t *at) {
    const uint64_t n = stream->engine.blocklet;
    if (first && stream->head.valid && stream->head.index == n) return nullptr;
    if (first) {
        retrieve_stream_clear_working(stream);
        if (stream->engine.within == 0 && rest >= span) return at;
        stream->head = {true, n, stream->head.buffer, stored};
        return stream->head.buffer;
    }
    if (rest >= span) return at;
    stream->tail = {true, n, stream->tail.buffer, stored};
    return stream->tail.buffer;
}

errstack_t *retrieve_stream_record_too_long(uint64_t blocklet, uint64_t stored, uint64_t room) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #2E6A5A48.");
    es_push(error, "Blocklet %lu of the BLOB has length %lu, more than the %lu bytes it may have.", blocklet, stored,
            room);
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// Moves the engine past `taken` bytes of its blocklet, which covers `span` bytes of the BLOB.
void retrieve_stream_advance(dun_retrieve_stream_t *stream, uint64_t taken, uint64_t span) {
    if (taken < span - stream->engine.within) {
        stream->engine.within += static_cast<uint32_t>(taken);
    } else {
        stream->engine.within = 0;
        ++stream->engine.blocklet;
    }
    stream->engine.offset += taken;
}

}  // namespace

errstack_t *dun_retrieve_stream_plan_round(dun_retrieve_stream_t *stream, const dun_retrieve_stream_layout &layout,
                                           uint8_t *destination, uint64_t length, bool wire,
                                           dun_retrieve_stream_plan *plan) {
    if (stream->tail.valid) {
        std::swap(stream->head, stream->tail);
        stream->tail.valid = false;
    }
    std::vector<dun_retrieve_blocklet_t> &records = *stream->records;
    std::vector<dun_retrieve_stream_piece> &pieces = *stream->pieces;
    records.clear();
    pieces.clear();
    plan->collected = 0;
    plan->start_within = stream->engine.within;
    plan->meta_lengths.clear();
    plan->meta_total = 0;
    if (stream->engine.blocklet >= layout.blocklets && stream->engine.offset < layout.length) {
        return es_create(DUN_ERROR_INTERNAL, "Internal reference #F3BB00D8.");
    }
    while (stream->engine.blocklet < layout.blocklets && plan->collected < length &&
           records.size() < kRetrieveStreamRoundBlocklets) {
        dun_retrieve_stream_blocklet b;
        if (errstack_t *error = layout.blocklet(layout.context, stream->engine.blocklet, &b)) return error;
        dun_retrieve_blocklet_t record;
        dun_retrieve_blocklet_set(&record, b.cluster, b.pattern, b.location_key, nullptr, b.stored, nullptr,
                                  stream->quarantine);
        if (b.meta_data) {
            TRM_ASSERT(stream->engine.within == 0, "Unfiltered offset.");
            records.push_back(record);   // its place in the scratch buffer comes once it is fetched
            plan->meta_lengths.push_back(b.stored);
            plan->meta_total += b.stored;
            ++stream->engine.blocklet;
            continue;
        }
        const uint64_t rest = length - plan->collected;
        uint8_t *at = destination + plan->collected;
        uint8_t *target = retrieve_stream_target(stream, pieces.empty(), rest, b.span, b.stored, at);
        // Records that do not fit where they go are damage on disk, never trusted.
        const uint64_t room = target == at ? b.span : stream->working_size;
        if (target != nullptr && b.stored > room) {
            return retrieve_stream_record_too_long(stream->engine.blocklet, b.stored, room);
        }
        if (target != nullptr) {
            record.target = target;
            // A whole blocklet of an unfiltered BLOB may stay as it is stored; one the read cuts
            // comes as its bytes.
            record.wire = wire && !stream->filtered && target == at;
            if (wire && !stream->filtered && target != at) transact_wire_count(TRANSACT_WIRE_RANGE_CUT, 1, b.span);
            records.push_back(record);
        }
        const uint64_t taken = std::min(rest, b.span - stream->engine.within);
        pieces.push_back({stream->engine.offset - stream->engine.within, b.span, taken});
        retrieve_stream_advance(stream, taken, b.span);
        plan->collected += taken;
    }
    TRM_ASSERT(plan->collected > 0 || pieces.empty(), "Returned no data.");
    TRM_ASSERT(plan->collected <= length, "Round length too big.");
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Fetch and apply

namespace {

// What a plan reads of the stream's BLOB.
struct RetrieveStreamBlobSource {
    dun_retrieve_stream_t *stream;
    log_t *log;
};

errstack_t *retrieve_stream_blob_blocklet(void *context, uint64_t n, dun_retrieve_stream_blocklet *out) {
    const auto *source = static_cast<const RetrieveStreamBlobSource *>(context);
    dun_retrieve_stream_t *stream = source->stream;
    if (errstack_t *error = dun_blob_get_blocklet(stream->blob, n, source->log, stream->record)) return error;
    const dun_blob_blocklet_t *b = stream->record;
    out->cluster = dun_blob_blocklet_get_cluster(b);
    out->pattern = dun_blob_blocklet_get_pattern(b);
    out->location_key = dun_blob_blocklet_get_hash_key(b);
    out->stored = dun_blob_blocklet_get_length(b);
    out->meta_data = dun_blob_blocklet_test_flag(b, DUN_BLOB_BLOCKLET_FLAG_METADATA);
    out->span = out->stored;
    if (stream->filtered && !out->meta_data) {
        uint32_t span = 0;
        if (errstack_t *error = dun_blob_get_blocklet_span(stream->blob, n, source->log, &span)) return error;
        out->span = span;
    }
    return nullptr;
}

// The meta-data blocklets get their places in the scratch buffer, one after another in
// blocklet order, and the round's blocklets are fetched.
errstack_t *retrieve_stream_fetch(dun_retrieve_stream_t *stream, log_t *log, const dun_retrieve_stream_plan &plan) {
    if (plan.meta_total > 0) {
        if (errstack_t *error = retrieve_stream_reserve_scratch(stream, log, plan.meta_total, "2E6A5A48")) {
            return error;
        }
        uint64_t at = 0;
        for (dun_retrieve_blocklet_t &record : *stream->records) {
            if (record.target != nullptr) continue;
            record.target = stream->scratch + at;
            at += record.length;
        }
    }
    return retrieve_stream_fetch_records(stream);
}

// `taken` bytes from `from` on of a blocklet held whole in a working buffer (its stored bytes);
// in a filtered BLOB its meta-data goes back in first, in the scratch buffer.
errstack_t *retrieve_stream_copy_partial(dun_retrieve_stream_t *stream, log_t *log,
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
    if (errstack_t *error = retrieve_stream_reserve_scratch(stream, log, piece.span, "93B82C6C")) return error;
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
            error = retrieve_stream_copy_partial(stream, log, stream->head, piece, start_within, destination);
        } else if (j == pieces.size() - 1 && stream->tail.valid) {
            error = retrieve_stream_copy_partial(stream, log, stream->tail, piece, 0, destination + at);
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

// What was fetched becomes the round's bytes: the meta data into its array, the cut blocklets
// and the meta data put back into the destination.
errstack_t *retrieve_stream_apply(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination,
                                  const dun_retrieve_stream_plan &plan) {
    if (errstack_t *error = retrieve_stream_take_meta_data(stream, plan.meta_lengths)) return error;
    if (errstack_t *error = retrieve_stream_reassemble(stream, log, destination, plan.start_within)) return error;
    if (stream->filtered) {
        dun_meta_data_array_drop_through(stream->meta_data, stream->engine.offset - stream->engine.within);
    }
    return nullptr;
}

// Puts the engine back where a round started unless the round is kept: nothing of a failed
// round counts, and the working buffers hold nothing a later round could take.
class RetrieveStreamRoundPlace {
public:
    explicit RetrieveStreamRoundPlace(dun_retrieve_stream_t *stream) : stream_(stream), start_(stream->engine) {}
    ~RetrieveStreamRoundPlace() {
        if (kept_) return;
        retrieve_stream_clear_working(stream_);
        stream_->engine = start_;
    }
    RetrieveStreamRoundPlace(const RetrieveStreamRoundPlace &) = delete;
    RetrieveStreamRoundPlace &operator=(const RetrieveStreamRoundPlace &) = delete;
    void keep() { kept_ = true; }

private:
    dun_retrieve_stream_t *stream_;
    dun_retrieve_stream_place start_;
    bool kept_ = false;
};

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
                                static_cast<uint8_t>(lzjb ? 1 : 0), static_cast<uint8_t>(lzjb ? record.block_whole : 0)});
    }
    std::sort(wire.pieces->begin() + static_cast<std::ptrdiff_t>(first), wire.pieces->end(),
              [](const transact_wire_piece_t &a, const transact_wire_piece_t &b) { return a.offset < b.offset; });
}

// One round: min(length, what is left of the BLOB) bytes from the engine's place into
// `destination`, at most a round's count of blocklets; the engine moves past them.
errstack_t *retrieve_stream_round(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination, uint64_t length,
                                  uint64_t *count, const RetrieveStreamWire &wire) {
    *count = 0;
    RetrieveStreamRoundPlace place(stream);
    RetrieveStreamBlobSource source{stream, log};
    const dun_retrieve_stream_layout layout{dun_blob_get_length(stream->blob), dun_blob_get_blocklet_count(stream->blob),
                                            retrieve_stream_blob_blocklet, &source};
    dun_retrieve_stream_plan plan;
    errstack_t *error =
        dun_retrieve_stream_plan_round(stream, layout, destination, length, wire.pieces != nullptr, &plan);
    if (error == nullptr) error = retrieve_stream_fetch(stream, log, plan);
    if (error == nullptr) error = retrieve_stream_apply(stream, log, destination, plan);
    if (stream->scratch_size > kRetrieveStreamScratchKeep) {
        mem_aligned_free(stream->scratch);
        stream->scratch = nullptr;
        stream->scratch_size = 0;
    }
    if (error != nullptr) return error;
    place.keep();
    if (wire.pieces != nullptr) retrieve_stream_note_wire(*stream->records, destination, wire);
    *count = plan.collected;
    return nullptr;
}

// The next instance of the tag that is not flagged "Possibly Corrupt" and can be placed at
// `start`, adopted in place of the stream's BLOB: false when none is left.
bool retrieve_stream_adopt_copy(dun_retrieve_stream_t *stream, log_t *log, uint64_t start) {
    if (stream->copies == nullptr) {
        stream->copies = dun_blob_tree_iterate_tag_partial(dun_dunmere_get_blob_tree(stream->pool),
                                                           dun_blob_tag_get_data(stream->tag), DUN_BLOB_LOCK_READ,
                                                           DUN_BLOB_ITERATOR_FORWARD);
    }
    for (;;) {
        dun_blob_t *copy = nullptr;
        if (errstack_t *stepped = dun_blob_iterator_next(stream->copies, log, &copy)) {
            es_destroy(stepped);
            if (copy != nullptr) dun_blob_destroy(copy);
            copy = nullptr;
        }
        if (copy == nullptr) return false;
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
        stream->engine = {0, 0, 0};
        errstack_t *positioned = dun_retrieve_stream_position(stream, log, start);
        if (positioned == nullptr) return true;
        const int32_t again = es_get_code(positioned);
        es_destroy(positioned);
        if (again != DUN_ERROR_AGAIN && again != DUN_ERROR_CORRUPT) return false;
    }
}

// A round that falls back on the other instances of the tag when its data is missing, damaged
// or out of service (codes 5, 6 and 17).
errstack_t *retrieve_stream_round_with_copies(dun_retrieve_stream_t *stream, log_t *log, uint8_t *destination,
                                              uint64_t length, uint64_t *count, const RetrieveStreamWire &wire) {
    const uint64_t start = stream->engine.offset;
    for (;;) {
        errstack_t *error = retrieve_stream_round(stream, log, destination, length, count, wire);
        if (error == nullptr) return nullptr;
        error = retrieve_stream_note_error(stream, log, error);
        const int32_t code = es_get_code(error);
        if (code != DUN_ERROR_CORRUPT && code != DUN_ERROR_BLOB_NOT_FOUND && code != DUN_ERROR_AGAIN) {
            dun_retrieve_stream_fail(stream, error);
            return error;
        }
        TRM_ASSERT(dun_session_handle_get_type(stream->session) == DUN_SESSION_HANDLE_LOCAL,
                   "Operation only supported on local Dunmere.");
        if (!retrieve_stream_adopt_copy(stream, log, start)) {
            dun_retrieve_stream_fail(stream, error);
            return error;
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
    while (*count < wanted && *count < length && stream->engine.offset < end) {
        uint64_t n = 0;
        if (errstack_t *error = retrieve_stream_round_with_copies(stream, log, destination + *count, length - *count,
                                                                  &n, {wire.pieces, wire.base + *count})) {
            return error;
        }
        *count += n;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reads at an offset

errstack_t *dun_retrieve_stream_read_locked(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                            uint64_t length, uint64_t offset, uint64_t *count,
                                            std::vector<transact_wire_piece_t> *pieces) {
    *count = 0;
    // A stop ends a reader at its next read, as it ends a store at its next menu: a server that
    // streams a large BLOB would otherwise go on to its end before the stop takes hold.
    if (errstack_t *stopped = ms_check_terminate()) return stopped;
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
    if (at != stream->engine.offset) error = dun_retrieve_stream_position(stream, log, at);
    if (error != nullptr) return error;   // positioning has named the BLOB
    uint64_t n = 0;
    if (pieces == nullptr && stream->buffer_mode == DUN_RETRIEVE_STREAM_READ_AHEAD &&
        rest < stream->read_ahead_size && rest < kRetrieveStreamDirectRead) {
        if (stream->read_ahead == nullptr) {
            stream->read_ahead = static_cast<uint8_t *>(trm_mem_alloc_mapped(stream->read_ahead_size));
        }
        stream->read_ahead_offset = stream->engine.offset;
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
        dun_retrieve_stream_fail(stream, error);
        dun_retrieve_stream_push_blob_error(stream, error);
        return error;
    }
    *count += n;
    TRM_ASSERT(*count <= length, "Returning too many bytes!");
    return nullptr;
}

errstack_t *dun_retrieve_stream_read_at(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                        uint64_t length, uint64_t offset, uint64_t *count) {
    dun_retrieve_stream_check(stream);
    TRM_ASSERT(count != nullptr, "NULL output parameter.");
    RetrieveStreamInner inner(stream);
    return dun_retrieve_stream_read_locked(stream, log, destination, length, offset, count);
}
