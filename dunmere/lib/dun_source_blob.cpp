// The source BLOB of a stitch: opening, identity, totals, its working storage, and writing a
// segment of it into a new BLOB.
#include "dunmere/lib/dun_source_blob.h"

#include <string.h>

#include <memory>
#include <vector>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

// Holds an opened source BLOB and copies segments of it into a BLOB under construction. A write
// first scans to the blocklet that holds the segment's offset, remembering the latest run of
// meta-data blocklets, then handles that run and the following blocklets in order. Blocklets
// wholly inside the segment are normally added by reference, while cut ones and meta-data are
// read, trimmed and stored as new blocklets. The retrieve object, the modify buffer and the cached
// scan position are shared by these steps, so one source serves one write at a time.
struct dun_source_blob {
    uint32_t head_guard;
    dun_retrieve_parsed_t *retrieve;
    uint8_t *modify_buffer;        // MaximumBlockletLength bytes, on first use
    uint64_t modify_size;
    sgf_t *signature;              // the pool's hash function
    dun_session_handle_t *session;
    uint64_t stored;               // by the current stitch
    // Where the last stitch that met a run of meta-data blocklets on its way found it.
    uint64_t cached_offset;
    // BLOB position and number of the first blocklet of that run. They belong together and are a
    // valid starting point only for offsets at or above cached_offset.
    uint64_t cached_position;
    uint64_t cached_blocklet;
    uint64_t reads;                // made for cut blocklets
    uint64_t blocklets;            // processed
    uint32_t tail_guard;
};

// The guards are set on creation and overwritten on destruction, so a stale or overrun object is
// likely to stop here before its other fields are used.
void dun_source_blob_check(const dun_source_blob_t *source) {
    TRM_ASSERT(source != nullptr, "Source BLOB is NULL.");
    TRM_ASSERT(source->head_guard == DUN_SOURCE_BLOB_GUARD_HEAD, "Source BLOB MAG1.");
    TRM_ASSERT(source->tail_guard == DUN_SOURCE_BLOB_GUARD_TAIL, "Source BLOB MAG2.");
    TRM_ASSERT(source->retrieve != nullptr, "No retrieve parsed object.");
}

errstack_t *dun_source_blob_create(dun_session_handle_t *session, log_t *log, const dun_blob_tag_t *tag,
                                   dun_source_blob_t **out) {
    TRM_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
    dun_retrieve_parsed_t *retrieve = nullptr;
    // Opened before anything is allocated, so a failure leaves *out null and nothing to release.
    if (errstack_t *error =
            dun_retrieve_parsed_create(session, true, tag, DUN_RETRIEVE_READ_PLAIN, true, &retrieve, log)) {
        return error;
    }
    dun_retrieve_parsed_set_continue_on_error(retrieve, true);
    dun_dunmere_t *pool =
        dun_transaction_get_dunmere(static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(session)));
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    auto *source = static_cast<dun_source_blob_t *>(trm_mem_alloc(sizeof(dun_source_blob_t)));
    // Zeroing leaves modify_buffer null for its first use, and the cached triple at 0, which makes
    // the first scan start at the BLOB's first blocklet.
    memset(static_cast<void *>(source), 0, sizeof *source);
    source->head_guard = DUN_SOURCE_BLOB_GUARD_HEAD;
    source->retrieve = retrieve;
    source->modify_size = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    // New blocklets made from cut ones are hashed with this, so it has to be the algorithm the
    // pool is set to.
    source->signature =
        sg_create(dun_settings_hash_function_to_algorithm(dun_settings_get_integer(settings, DUN_SETTING_HashFunction)));
    // Borrowed: destroy leaves the session alone, and a write still uses it at its end to reach
    // the pool's statistics.
    source->session = session;
    source->tail_guard = DUN_SOURCE_BLOB_GUARD_TAIL;
    *out = source;
    return nullptr;
}

// Accepts null. The guards are changed last, just before the memory is released, since the check
// at the top needs them intact.
void dun_source_blob_destroy(dun_source_blob_t *source) {
    if (source == nullptr) return;
    dun_source_blob_check(source);
    dun_retrieve_parsed_destroy(source->retrieve, nullptr);
    if (source->modify_buffer != nullptr) trm_mem_free(source->modify_buffer);
    sg_destroy(source->signature);
    source->head_guard = DUN_SOURCE_BLOB_DEAD_HEAD;
    source->tail_guard = DUN_SOURCE_BLOB_DEAD_TAIL;
    trm_mem_free(source);
}

const dun_blob_tag_t *dun_source_blob_get_tag(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return dun_retrieve_parsed_get_tag(source->retrieve);
}

bool dun_source_blob_is(const dun_source_blob_t *source, const dun_blob_tag_t *tag) {
    return dun_blob_tag_equal(dun_source_blob_get_tag(source), tag);
}

// Adds to the counters instead of setting them, so a caller can sum several sources. Index 0 takes
// the reads, index 1 the blocklets processed.
void dun_source_blob_add_totals(const dun_source_blob_t *source, uint64_t counters[2]) {
    dun_source_blob_check(source);
    counters[0] += source->reads;
    counters[1] += source->blocklets;
}

dun_retrieve_parsed_t *dun_source_blob_get_retrieve_parsed(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return source->retrieve;
}

// The source keeps ownership. There is one buffer per source, and each later read or pattern
// expansion overwrites it. A copy made only by reference never allocates it.
uint8_t *dun_source_blob_get_modify_buffer(dun_source_blob_t *source) {
    dun_source_blob_check(source);
    if (source->modify_buffer == nullptr) {
        source->modify_buffer = static_cast<uint8_t *>(trm_mem_alloc(source->modify_size));
    }
    return source->modify_buffer;
}

sgf_t *dun_source_blob_get_signature(const dun_source_blob_t *source) {
    dun_source_blob_check(source);
    return source->signature;
}

void dun_source_blob_count_reads(dun_source_blob_t *source, uint64_t reads) {
    dun_source_blob_check(source);
    source->reads += reads;
}

// ---------------------------------------------------------------------------------------
// Writing a segment of the source into a new BLOB

namespace {

// Blocklets fetched per batch by the lister.
enum : uint64_t { SOURCE_WRITE_LIST_COUNT = 64 };

// The source's blocklets listed in batches, each with the BLOB position it starts at.
class SourceWriteLister {
public:
    // The position has to be where blocklet `number` starts, as later positions are only summed up
    // from it. The retrieve object is borrowed, the list is owned.
    SourceWriteLister(dun_retrieve_parsed_t *retrieve, uint64_t number, uint64_t position)
        : retrieve_(retrieve), list_(array_create(sizeof(dun_parsed_blocklet_t))), number_(number),
          position_(position) {}
    ~SourceWriteLister() { array_destroy(list_); }
    // Copying is barred because two listers would destroy the same list.
    SourceWriteLister(const SourceWriteLister &) = delete;
    SourceWriteLister &operator=(const SourceWriteLister &) = delete;

    // The next blocklet, or *more false at the end of the BLOB.
    errstack_t *next(log_t *log, bool *more, dun_parsed_blocklet_t *blocklet, uint64_t *number, uint64_t *position) {
        // Also true on the first call, when both are 0. A list that is still empty after the
        // refill means the end of the BLOB.
        if (index_ == array_get_length(list_)) {
            array_set_length(list_, 0);
            index_ = 0;
            // Set before each batch, so the lister depends on its own number and not on where
            // other users of the retrieve object left its list position.
            dun_retrieve_parsed_set_next_list(retrieve_, number_);
            if (errstack_t *error = dun_retrieve_parsed_get_blocklets(retrieve_, SOURCE_WRITE_LIST_COUNT, list_, log)) {
                return error;
            }
        }
        *more = index_ < array_get_length(list_);
        if (!*more) return nullptr;
        *blocklet = *static_cast<const dun_parsed_blocklet_t *>(array_get_element(list_, index_++));
        *number = number_++;
        *position = position_;
        // Advances by the bytes the blocklet covers in the BLOB, which can exceed its stored
        // length when meta-data regions lie inside it.
        position_ += blocklet->unfiltered_length;
        return nullptr;
    }

private:
    dun_retrieve_parsed_t *retrieve_;
    array_t *list_;
    uint64_t index_ = 0;
    uint64_t number_;
    uint64_t position_;
};

// A copy of the listed blocklet, so it outlives the lister's batch, which is emptied at each
// refill.
struct SourceWriteListed {
    dun_parsed_blocklet_t blocklet;
    uint64_t number;
    uint64_t position;
};

// One segment being written.
struct SourceWrite {
    dun_source_blob_t *source;
    log_t *log;
    dun_store_parsed_t *store;
    dun_tag_calculator_t *calculator;
    uint64_t offset;
    // Exclusive: offset + length in source positions.
    uint64_t end;
    uint64_t destination;   // where the segment starts in the new BLOB
    bool corrupt_ok;
    bool whole;             // the whole source to position 0: meta-data blocklets go by reference
    // The caller's result flag, set by source_write_corrupt.
    bool *corrupt;
    // Created and destroyed by dun_source_blob_write, and cleared for each cut blocklet.
    dun_meta_data_array_t *records;   // the meta-data run before a cut blocklet, loaded on demand
    std::vector<uint8_t> rewritten;   // a rewritten meta-data blocklet
    char tag_text[DUN_BLOB_TAG_TEXT_SIZE];
};

bool source_write_is_meta(const dun_parsed_blocklet_t *blocklet) {
    return (blocklet->flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
}

// Called after the store accepted the blocklet, with the position it was given in the new BLOB. A
// null calculator means no tag is computed, but the blocklet still counts as processed.
void source_write_feed(SourceWrite *w, const dun_parsed_blocklet_t *blocklet, uint64_t position) {
    if (w->calculator != nullptr) {
        (*dun_hook_tag_calculator_add_blocklet)(w->calculator, &blocklet->hash, blocklet->unfiltered_length, position);
    }
    w->source->blocklets++;
}

// Corrupt source data: written with `corrupt_ok` (the new BLOB is marked), an error without it.
errstack_t *source_write_corrupt(SourceWrite *w, errstack_t *error) {
    DUN_LOG(w->log, LOG_LEVEL_WARNING, "BLOB %s is corrupt.", w->tag_text);
    // Takes over the error: it is either returned with more context or destroyed. Null is allowed,
    // for damage known from a flag and not from a failed call.
    if (!w->corrupt_ok) {
        if (error == nullptr) error = es_create(DUN_ERROR_CORRUPT, "BLOB or blocklet data is missing or corrupt.");
        es_push(error, "Source BLOB is corrupt.");
        return error;
    }
    if (error != nullptr) es_destroy(error);
    DUN_LOG(w->log, LOG_LEVEL_WARNING, "Writing corrupt BLOB %s data to new BLOB.", w->tag_text);
    *w->corrupt = true;
    dun_store_parsed_set_blob_flag(w->store, w->log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return nullptr;
}

errstack_t *source_write_reference(SourceWrite *w, const dun_parsed_blocklet_t *blocklet) {
    // Taken before the add, which moves the store's length. The tag calculator needs the
    // blocklet's start.
    const uint64_t position = dun_store_parsed_get_length(w->store);
    // The flag's earlier state is kept so that only a change made by this add is treated as new
    // damage below.
    const bool flagged = (dun_store_parsed_get_flags(w->store) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    bool was_corrupt = false;
    errstack_t *error = dun_store_parsed_add_known(w->store, w->log, blocklet, blocklet->cluster, w->corrupt_ok,
                                                   &was_corrupt);
    if (error != nullptr) {
        // Only corruption may be tolerated. Any other failure ends the write whatever corrupt_ok
        // says.
        if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
        return source_write_corrupt(w, error);
    }
    // Accepted although the pool's copy is flagged corrupt or gone (only with corrupt_ok).
    const bool now_flagged = (dun_store_parsed_get_flags(w->store) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    if (was_corrupt || (now_flagged && !flagged)) {
        if (errstack_t *failed = source_write_corrupt(w, nullptr)) return failed;
    }
    source_write_feed(w, blocklet, position);
    return nullptr;
}

// Stores bytes of the modify buffer (or another buffer) as a new blocklet, rehashed.
errstack_t *source_write_new(SourceWrite *w, const uint8_t *data, uint64_t length, uint64_t input_length,
                             uint64_t covered, uint32_t flags, uint32_t pattern) {
    sgf_t *signature = w->source->signature;
    uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH];
    sg_digest(signature, data, length, digest);
    dun_parsed_blocklet_t blocklet;
    // length is the stored bytes, covered the span of the BLOB they stand for. The two differ for
    // a blocklet with meta-data regions inside, and covered is 0 for a meta-data blocklet.
    dun_parsed_blocklet_set(&blocklet, data, length, 0, input_length, covered, flags, 0, pattern, digest,
                            sg_width(signature));
    const uint64_t position = dun_store_parsed_get_length(w->store);
    // On failure the tag calculator and the blocklet count stay untouched.
    if (errstack_t *error = dun_store_parsed_data_hashed(w->store, w->log, &blocklet)) return error;
    source_write_feed(w, &blocklet, position);
    return nullptr;
}

// Reads the listed blocklet into the modify buffer; a damaged one is left to the corrupt rule.
errstack_t *source_write_read(SourceWrite *w, const SourceWriteListed &listed, uint8_t **data) {
    dun_source_blob_t *source = w->source;
    // Checked before the read because dun_source_blob_read_blocklet passes UINT64_MAX as the
    // buffer size, while the modify buffer has modify_size bytes.
    if (listed.blocklet.length > source->modify_size) {
        return es_create(DUN_ERROR_CORRUPT, "Blocklet length %lu exceeds the maximum blocklet length %lu.",
                         static_cast<unsigned long>(listed.blocklet.length),
                         static_cast<unsigned long>(source->modify_size));
    }
    // The read may need a cluster the new BLOB's store holds checked out.
    if (errstack_t *error = dun_store_parsed_release(w->store, w->log)) return error;
    *data = dun_source_blob_get_modify_buffer(source);
    // The read job is given a writable blocklet, so it works on a copy and the listed entry stays
    // as it was.
    dun_parsed_blocklet_t copy = listed.blocklet;
    // The job has to be told which blocklet number it fills, since the listing may already be
    // further on.
    dun_retrieve_parsed_set_next_fill(source->retrieve, listed.number);
    errstack_t *error = dun_source_blob_read_blocklet(source, w->log, *data, &copy);
    // With corrupt_ok this returns null, and the caller goes on with the buffer as the read left
    // it.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) return source_write_corrupt(w, error);
    return error;
}

// The bytes of meta-data regions inside [a, b) of the BLOB, from the loaded records.
uint64_t source_write_meta_bytes(const SourceWrite *w, uint64_t a, uint64_t b) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < dun_meta_data_array_count(w->records); ++i) {
        const dun_meta_data_t *r = dun_meta_data_array_get(w->records, i);
        const uint64_t start = dun_meta_data_get_offset(r);
        const uint64_t stop = start + dun_meta_data_get_length(r);
        // Intersects the record with the range: a record covering 100 to 120 and the range 110 to
        // 200 give low 110, high 120 and add 10. Without overlap high is not above low, which also
        // keeps the unsigned subtraction from wrapping.
        const uint64_t low = start > a ? start : a;
        const uint64_t high = stop < b ? stop : b;
        if (high > low) total += high - low;
    }
    return total;
}

// A data or pattern blocklet that one end of the segment cuts, or a pattern blocklet for a store
// that takes none: the bytes inside the segment go into a new blocklet.
errstack_t *source_write_cut(SourceWrite *w, const SourceWriteListed &listed) {
    const dun_parsed_blocklet_t &b = listed.blocklet;
    const uint64_t position = listed.position;
    const uint64_t covered = b.unfiltered_length;
    // Clips the blocklet to the segment. A blocklet at 1000 covering 500 bytes, with a segment
    // from 1200 to 5000, gives low 1200 and high 1500.
    const uint64_t low = w->offset > position ? w->offset : position;
    const uint64_t high = w->end < position + covered ? w->end : position + covered;
    const bool pattern = (b.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0;
    const bool cut = low != position || high != position + covered;
    if (pattern && cut) {
        const uint32_t word = b.pattern;
        // Equal only when all four bytes of the word are the same. 0x41414141 passes, as any slice
        // of it looks alike; 0x00010001 compares 0x000100 with 0x010001 and is refused, because a
        // slice could start in the middle of the word.
        if (((word >> 8) & 0xFFFFFF) != (word & 0xFFFFFF)) {
            return dun_error_not_supported(
                "88391953", "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not supported.");
        }
    }
    // Records of an earlier blocklet must not count here. With no regions inside, the array stays
    // empty and source_write_meta_bytes returns 0.
    dun_meta_data_array_clear(w->records);
    if (covered != b.length) {
        // Meta-data regions lie inside the blocklet: their records say which bytes are data.
        if (errstack_t *error = dun_store_parsed_release(w->store, w->log)) return error;
        if (errstack_t *error = dun_source_blob_load_meta_data(w->source, w->log, w->records, position)) return error;
        // The gap between covered and stored length must be exactly the meta-data bytes in that
        // span. The first test comes first because the subtraction would wrap if the blocklet held
        // more than it covers.
        if (covered < b.length || source_write_meta_bytes(w, position, position + covered) != covered - b.length) {
            return es_create(DUN_ERROR_CORRUPT, "Meta-data blocklet length mismatch.");
        }
    }
    uint8_t *data = nullptr;
    if (pattern) {
        if (b.length > w->source->modify_size) return es_create(DUN_ERROR_CORRUPT, "User data length too large.");
        data = dun_source_blob_get_modify_buffer(w->source);
        // Repeats the pattern word from its lowest byte up: 0x44332211 gives 11 22 33 44 11 and so
        // on.
        for (uint64_t i = 0; i < b.length; ++i) data[i] = static_cast<uint8_t>(b.pattern >> (8 * (i % 4)));
    } else if (errstack_t *error = source_write_read(w, listed, &data)) {
        return error;
    }
    // Turns BLOB positions into an index in the stored data by leaving out meta-data bytes. In the
    // example of 1000 to 1500 cut at 1200, with 40 meta-data bytes at 1100, the data has 460
    // bytes: front is 200 - 40 = 160, kept is 300, and 160 + 300 = 460.
    const uint64_t front = (low - position) - source_write_meta_bytes(w, position, low);
    const uint64_t kept = (high - low) - source_write_meta_bytes(w, low, high);
    TRM_ASSERT(front + kept <= b.length, "Length fields inconsistent.");
    return source_write_new(w, data + front, kept, kept, high - low, pattern ? DUN_PARSED_BLOCKLET_PATTERN : 0u,
                            pattern ? b.pattern : 0u);
}

// A meta-data blocklet whose records may reach outside the segment: the records that overlap it
// are clipped to it, moved to the new BLOB's positions and serialised into a new blocklet.
errstack_t *source_write_meta(SourceWrite *w, const SourceWriteListed &listed) {
    uint8_t *data = nullptr;
    if (errstack_t *error = source_write_read(w, listed, &data)) return error;
    const uint64_t length = listed.blocklet.length;
    // Invalid records are an error even with corrupt_ok, since they cannot be split up and moved.
    if (!dun_meta_data_array_validate(data, length)) {
        errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #45B48E4E.");
        es_push(error, "Source BLOB meta-data blocklet %lu is not valid.", static_cast<unsigned long>(listed.number));
        return error;
    }
    // Large enough for the result: clipping can only shorten or drop records, and each kept one
    // has the same header size.
    w->rewritten.resize(length);
    uint64_t used = 0, meta_bytes = 0, at = 0;
    while (at < length) {
        dun_meta_data_t record;
        if (!dun_meta_data_parse(&record, data + at, length - at)) break;
        const uint64_t start = dun_meta_data_get_offset(&record);
        const uint64_t size = dun_meta_data_get_length(&record);
        // Advances by the record's original size, so this has to come before the length is clipped
        // below.
        at += DUN_META_DATA_HEADER_BYTES + size;
        const uint64_t low = start > w->offset ? start : w->offset;
        const uint64_t high = start + size < w->end ? start + size : w->end;
        if (high > low) {
            dun_meta_data_set_data(&record, dun_meta_data_get_data(&record) + (low - start));
            // With a segment at 1000 going to position 5000, a record at 980 of 50 bytes is
            // clipped to 1000 to 1030: 20 data bytes are skipped, its offset becomes 5000 and its
            // length 30.
            dun_meta_data_set_offset(&record, low - w->offset + w->destination);
            dun_meta_data_set_length(&record, high - low);
            const uint64_t serialised = DUN_META_DATA_HEADER_BYTES + (high - low);
            dun_meta_data_serialise(&record, w->rewritten.data() + used, serialised);
            used += serialised;
            meta_bytes += high - low;
        }
        dun_meta_data_finalise(&record);
    }
    // Both totals have to fit in 32 bits.
    TRM_ASSERT(used <= 0xFFFFFFFFu && meta_bytes <= 0xFFFFFFFFu, "Length is too large.");
    if (used == 0) return nullptr;   // nothing of it lies in the segment
    // used includes the record headers, meta_bytes only their contents.
    return source_write_new(w, w->rewritten.data(), used, meta_bytes, 0, DUN_PARSED_BLOCKLET_META_DATA, 0);
}

errstack_t *source_write_blocklet(SourceWrite *w, const SourceWriteListed &listed) {
    const dun_parsed_blocklet_t &b = listed.blocklet;
    if (source_write_is_meta(&b)) {
        // By reference the records keep their source offsets, which are right only when the whole
        // source lands at position 0.
        return w->whole ? source_write_reference(w, &b) : source_write_meta(w, listed);
    }
    const uint64_t position = listed.position;
    // Only data and pattern blocklets must overlap the segment. Meta-data ones returned above, as
    // their records may lie anywhere.
    TRM_ASSERT(position < w->end && position + b.unfiltered_length > w->offset, "Blocklet is not in BLOB segment.");
    const bool inside = position >= w->offset && position + b.unfiltered_length <= w->end;
    // A store that takes no pattern blocklets (verify by data, short hashes) gets their bytes.
    const bool takes_patterns = w->store->full_hash && !w->store->options.verify_by_data;
    // By reference no source data has to be read. Whatever touches the segment's edge, or is a
    // pattern this store refuses, is built anew below.
    if (inside && (takes_patterns || (b.flags & DUN_PARSED_BLOCKLET_PATTERN) == 0)) return source_write_reference(w, &b);
    return source_write_cut(w, listed);
}

}  // namespace

errstack_t *dun_source_blob_write(dun_source_blob_t *source, log_t *log, dun_store_parsed_t *store,
                                  dun_tag_calculator_t *calculator, uint64_t offset, uint64_t length,
                                  bool corrupt_ok, uint64_t *written, bool *corrupt) {
    dun_source_blob_check(source);
    *written = 0;
    *corrupt = false;
    dun_retrieve_parsed_t *retrieve = source->retrieve;
    const uint64_t size = dun_retrieve_parsed_get_blob_length(retrieve);
    // Length 0 asks for everything from the offset to the end. It stays 0 when the offset is the
    // BLOB's end.
    if (length == 0 && offset < size) length = size - offset;
    // Compared by subtraction so that a huge offset plus length cannot wrap. The first test keeps
    // size - offset from going below 0.
    if (offset > size || length > size - offset) {
        return es_create(DUN_ERROR_BAD_VALUE,
                         "The requested segment is not in the source BLOB. Segment offset is %lu, length is %lu. "
                         "Source BLOB length is %lu.",
                         static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                         static_cast<unsigned long>(size));
    }
    *written = length;

    SourceWrite w{};
    w.source = source;
    w.log = log;
    w.store = store;
    w.calculator = calculator;
    w.offset = offset;
    w.end = offset + length;
    // Read before anything is added, so it is the segment's start when the new BLOB already has
    // content.
    w.destination = dun_store_parsed_get_length(store);
    w.corrupt_ok = corrupt_ok;
    w.whole = offset == 0 && length == size && w.destination == 0;
    w.corrupt = corrupt;
    dun_blob_tag_to_ascii(dun_source_blob_get_tag(source), w.tag_text);

    const uint32_t flags = dun_retrieve_parsed_get_blob_flags(retrieve);
    TRM_ASSERT((flags & (DUN_BLOB_FLAG_CANCELLED | DUN_BLOB_FLAG_PARTIAL)) == 0, "Adding cancelled or partial BLOB.");
    // A source already marked corrupt is refused, or marks the new BLOB, before any blocklet is
    // looked at.
    if ((flags & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
        if (errstack_t *error = source_write_corrupt(&w, nullptr)) return error;
    }
    for (uint32_t carried : {DUN_BLOB_FLAG_FILTERED, DUN_BLOB_FLAG_SKIPPED_FILTER, DUN_BLOB_FLAG_BUDGET_LIMITED}) {
        if ((flags & carried) != 0) dun_store_parsed_set_blob_flag(store, log, carried, true);
    }
    // Comes after the flags, so even an empty segment passes them on. The scan below could not
    // handle it, as no blocklet reaches past the BLOB's end.
    if (length == 0) return nullptr;

    // Scan to the blocklet that holds the offset, keeping the latest run of meta-data blocklets.
    uint64_t number = 0, position = 0;
    // Skips the blocklets before the last run found, which helps segments taken in rising order. A
    // smaller offset may need an earlier run, so it scans from the start.
    if (offset >= source->cached_offset) {
        number = source->cached_blocklet;
        position = source->cached_position;
    }
    SourceWriteLister lister(retrieve, number, position);
    std::vector<SourceWriteListed> run;
    bool in_run = false;
    SourceWriteListed listed{};
    bool more = false;
    for (;;) {
        if (errstack_t *error = lister.next(log, &more, &listed.blocklet, &listed.number, &listed.position)) {
            return error;
        }
        TRM_ASSERT(more, "Blocklet is not in BLOB segment.");
        if (source_write_is_meta(&listed.blocklet)) {
            // A run is dropped only when the next one begins, not at the data blocklets after it,
            // so the run in force at the offset is still there when the scan stops.
            if (!in_run) {
                run.clear();
                source->cached_offset = offset;
                source->cached_position = listed.position;
                source->cached_blocklet = listed.number;
            }
            in_run = true;
            run.push_back(listed);
            continue;
        }
        in_run = false;
        // Strictly greater: with blocklets at 0 to 400 and 400 to 900, offset 400 belongs to the
        // second.
        if (listed.position + listed.blocklet.unfiltered_length > offset) break;
    }

    // Created after the scan, whose early returns would otherwise leak it. From here errors leave
    // the loops and reach the destroy call.
    w.records = dun_meta_data_array_create();
    source->stored = 0;
    errstack_t *error = nullptr;
    // The run goes in first, so meta-data still precedes its data in the new BLOB. Records outside
    // the segment are dropped on the way.
    for (const SourceWriteListed &kept : run) {
        error = source_write_blocklet(&w, kept);
        if (error != nullptr) break;
    }
    // From the blocklet that holds the offset on, until the segment is stored; in a whole copy
    // the meta-data blocklets after the last data blocklet too.
    while (error == nullptr && more) {
        const bool meta = source_write_is_meta(&listed.blocklet);
        if (source->stored == length && !(meta && w.whole)) break;
        if (!meta) {
            const uint64_t low = offset > listed.position ? offset : listed.position;
            const uint64_t stop = listed.position + listed.blocklet.unfiltered_length;
            // Counts only the bytes inside the segment. For 1200 to 1800, blocklets at 1000 to
            // 1500 and 1500 to 2000 add 300 each, which makes the 600 asked for.
            source->stored += (stop < w.end ? stop : w.end) - low;
        }
        error = source_write_blocklet(&w, listed);
        if (error == nullptr) error = lister.next(log, &more, &listed.blocklet, &listed.number, &listed.position);
    }
    dun_meta_data_array_destroy(w.records);
    if (error != nullptr) return error;
    // Fails if the listing ended before the segment was covered.
    TRM_ASSERT(source->stored == length, "Did not store correct amount of data into BLOB.");
    dun_dunmere_t *pool = dun_transaction_get_dunmere(
        static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(source->session)));
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_BLOB_STITCH_COUNT, 1);
    return nullptr;
}

errstack_t *dun_source_blob_read_blocklet(dun_source_blob_t *source, log_t *log, void *buffer,
                                          dun_parsed_blocklet_t *parsed) {
    dun_retrieve_parsed_t *retrieve = dun_source_blob_get_retrieve_parsed(source);
    dun_retrieve_parsed_job_t job{};
    // The caller guarantees that the buffer holds the whole blocklet, as no real limit is passed
    // on.
    if (errstack_t *error =
            dun_retrieve_parsed_start_job_blocklets(retrieve, buffer, UINT64_MAX, parsed, 1, &job, log)) {
        return error;
    }
    uint64_t count = 0;
    errstack_t *error = dun_retrieve_parsed_wait_job(retrieve, &job, &count, log);
    // The reads are counted even when the wait reports an error.
    dun_source_blob_count_reads(source, count);
    return error;
}

errstack_t *dun_source_blob_load_meta_data(dun_source_blob_t *source, log_t *log, dun_meta_data_array_t *array,
                                           uint64_t offset) {
    dun_retrieve_parsed_t *retrieve = dun_source_blob_get_retrieve_parsed(source);
    uint64_t first = 0;
    uint64_t count = 0;
    if (errstack_t *error = dun_retrieve_parsed_get_meta_data_range(retrieve, offset, &first, &count, log)) {
        return error;
    }
    // No meta-data belongs to this offset: success, with the array as it was.
    if (count == 0) return nullptr;
    array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
    // The list position is borrowed from the shared retrieve object and put back before the error
    // is looked at, so other users of it see no change.
    const uint64_t listed = dun_retrieve_parsed_get_next_list(retrieve);
    dun_retrieve_parsed_set_next_list(retrieve, first);
    errstack_t *error = dun_retrieve_parsed_get_blocklets(retrieve, count, list, log);
    dun_retrieve_parsed_set_next_list(retrieve, listed);
    if (error != nullptr) {
        array_destroy(list);
        return error;
    }
    auto *blocklets = static_cast<dun_parsed_blocklet_t *>(array_get_data(list));
    const uint64_t n = array_get_length(list);
    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) total += blocklets[i].length;
    // One buffer takes all the blocklets of the run. At least 1 byte is asked for, even if they
    // are all empty.
    std::unique_ptr<uint8_t, trm_mem_deleter> buffer(static_cast<uint8_t *>(trm_mem_alloc(total != 0 ? total : 1)));
    // Saved and restored like the list position, on failure too.
    const uint64_t filled = dun_retrieve_parsed_get_next_fill(retrieve);
    dun_retrieve_parsed_set_next_fill(retrieve, first);
    dun_retrieve_parsed_job_t job{};
    error = dun_retrieve_parsed_start_job_blocklets(retrieve, buffer.get(), total, blocklets, n, &job, log);
    if (error == nullptr) error = dun_retrieve_parsed_wait_job(retrieve, &job, nullptr, log);
    // Counts as one read however many blocklets the job filled.
    dun_source_blob_count_reads(source, 1);
    dun_retrieve_parsed_set_next_fill(retrieve, filled);
    for (uint64_t i = 0; i < n && error == nullptr; ++i) {
        // The job has set each blocklet's data pointer into the buffer, so this must run while the
        // buffer is alive. The first failure stops the loop, and earlier records stay in the
        // array.
        error = dun_meta_data_array_deserialise(array, blocklets[i].data, blocklets[i].length);
    }
    array_destroy(list);
    return error;
}
