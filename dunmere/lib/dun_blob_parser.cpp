// The BLOB parser.
#include "dunmere/lib/dun_blob_parser.h"

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_master_filter.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/blocklets.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

namespace {

// Cuts a byte stream into blocklets, one buffer at a time. With filtering on, parse turns filter
// reports into a sorted list of locations, decides how far the buffer may be cut, packs the
// meta-data regions into blocklets of their own and strips them from the data before cutting it.
// Next then hands out the packed blocklets, followed by the data blocklets, and credits each data
// blocklet with the regions lifted around it. The shared state is the location list and the
// consumed count: next advances the count, finish reports it, and the following parse uses it to
// move old locations into the new buffer's coordinates.
constexpr const char *kFilteredBufferTag = "352048DF";

dun_filter_location_t *location_at(const dun_blob_parser_t *bp, uint64_t i) {
    return static_cast<dun_filter_location_t *>(array_get_element(bp->locations, i));
}

uint64_t location_count(const dun_blob_parser_t *bp) { return array_get_length(bp->locations); }

bool is_meta(const dun_filter_location_t *l) { return l->kind == DUN_FILTER_LOCATION_META; }

int64_t end_of(const dun_filter_location_t *l) { return l->offset + static_cast<int64_t>(l->length); }

// The largest meta-data region that fits, with its record header, in one blocklet.
uint64_t region_limit(const dun_blob_parser_t *bp) { return bp->maximum_length - DUN_META_DATA_HEADER_BYTES; }

// Frees the buffers that Packer allocated and handed over with each entry, then empties the array
// for reuse. Pointers a caller still has to meta-data blocklets of the previous parse end here.
void free_meta_blocklets(dun_blob_parser_t *bp) {
    for (uint64_t i = 0; i < array_get_length(bp->meta_blocklets); i++) {
        auto *b = static_cast<dun_parsed_blocklet_t *>(array_get_element(bp->meta_blocklets, i));
        trm_mem_free(const_cast<void *>(b->data));
    }
    array_set_length(bp->meta_blocklets, 0);
}

// Offsets are signed because a shift may take them below zero: carry_locations does so for bytes
// already consumed, and parse does so while the filter runs.
void shift_locations(dun_blob_parser_t *bp, int64_t by) {
    for (uint64_t i = 0; i < location_count(bp); i++) location_at(bp, i)->offset += by;
}

// Carried-over locations move to the new buffer's coordinates; partial headers go (the filter
// reports them again when it sees them whole), and so does everything before the bytes that
// were consumed.
void carry_locations(dun_blob_parser_t *bp) {
    // Only partials at the tail are removed; the loop stops at the first location of another kind.
    while (location_count(bp) != 0 && location_at(bp, location_count(bp) - 1)->kind == DUN_FILTER_LOCATION_PARTIAL) {
        array_delete(bp->locations, location_count(bp) - 1);
    }
    // Uses the count left by the previous parse, so this must run before hand_to_blocklets sets it
    // back to 0.
    shift_locations(bp, -static_cast<int64_t>(bp->consumed));
    // The list is in ascending order, so the last negative offset marks everything to drop. With
    // 100 bytes consumed, locations at 40, 90 and 120 become -60, -10 and 20; the scan stops at
    // -10 and deletes the first two.
    for (uint64_t i = location_count(bp); i-- > 0;) {
        if (location_at(bp, i)->offset < 0) {
            array_delete_range(bp->locations, 0, i + 1);
            break;
        }
    }
}

// Returns the first rule a location breaks, or null. An offset equal to the end passes, and so
// does a region that starts inside the buffer and runs past it: cut_limit deals with that one.
const char *location_fault(const dun_filter_location_t *l, const dun_filter_location_t *previous, int64_t end) {
    if (l->offset > end) return "Metadata offset is out of bounds.";
    if (is_meta(l) && l->length == 0) return "Zero length metadata block found.";
    if (l->offset < 0) return "Metadata offset is negative.";
    if (previous != nullptr && l->offset < previous->offset) return "Metadata is out of order.";
    if (previous != nullptr && l->offset < end_of(previous)) return "Metadata overlaps.";
    if (l->kind > DUN_FILTER_LOCATION_PARTIAL) return "Unknown metadata kind.";
    return nullptr;
}

// Bad reports of a filter cost deduplication, never data: each is logged and dropped.
void validate_locations(dun_blob_parser_t *bp, int64_t end) {
    uint64_t kept = 0;
    const dun_filter_location_t *previous = nullptr;
    for (uint64_t i = 0; i < location_count(bp); i++) {
        dun_filter_location_t *l = location_at(bp, i);
        const char *fault = location_fault(l, previous, end);
        if (fault != nullptr) {
            DUN_LOG(bp->log, LOG_LEVEL_DEBUG, "The %s filter returned bad metadata. No data loss occurred. %s",
                    dun_filter_type_name(l->type), fault);
            continue;
        }
        if (kept != i) *location_at(bp, kept) = *l;
        previous = location_at(bp, kept++);
    }
    array_set_length(bp->locations, kept);
}

// Regions longer than fit in one blocklet become consecutive pieces that do.
void split_long_regions(dun_blob_parser_t *bp) {
    // Cannot be zero or wrap, because filtering is on only when the maximum length exceeds the
    // record header.
    const uint64_t limit = region_limit(bp);
    for (uint64_t i = 0; i < location_count(bp); i++) {
        // A copy, since the first piece overwrites this element while the later pieces still need
        // the original offset and length.
        dun_filter_location_t l = *location_at(bp, i);
        if (!is_meta(&l) || l.length <= limit) continue;
        // Rounds up: with a limit of 100, a region of 250 bytes gives (250 + 99) / 100 = 3 pieces
        // of 100, 100 and 50.
        const uint64_t pieces = (l.length + limit - 1) / limit;
        array_insert_gap(bp->locations, i + 1, pieces - 1);
        for (uint64_t k = 0; k < pieces; k++) {
            dun_filter_location_t piece = l;
            piece.offset = l.offset + static_cast<int64_t>(k * limit);
            piece.length = std::min(limit, l.length - k * limit);
            *location_at(bp, i + k) = piece;
        }
        // Together with the loop's own increment this steps past the pieces just written.
        i += pieces - 1;
    }
}

// How far this buffer may be cut; false when nothing stops the cut before the buffer's end
// and no location remains to act on.
bool cut_limit(dun_blob_parser_t *bp, int64_t end, int64_t *limit) {
    if (bp->final) {
        // No more bytes will come to complete a region that overruns the end, so it is dropped and
        // its bytes stay in the data. Pieces of a split region that do fit are kept.
        while (location_count(bp) != 0 && end_of(location_at(bp, location_count(bp) - 1)) > end) {
            array_delete(bp->locations, location_count(bp) - 1);
        }
        *limit = end;
        return location_count(bp) != 0;
    }
    if (location_count(bp) == 0) return false;
    *limit = end;
    const int64_t lambda = static_cast<int64_t>(region_limit(bp));
    // Stops the cut at the first location that needs more bytes: a region running past the end, or
    // a partial header near it. With a region limit of 100 and an end of 1000, a partial at 950
    // stops the cut there, while one at 850 is 150 bytes back and is no longer waited for.
    for (uint64_t i = 0; i < location_count(bp); i++) {
        const dun_filter_location_t *l = location_at(bp, i);
        if ((l->kind == DUN_FILTER_LOCATION_PARTIAL && end - l->offset <= lambda) || (is_meta(l) && end_of(l) > end)) {
            *limit = l->offset;
            break;
        }
    }
    return true;
}

// Meta-data blocklets are built in buffers of the maximum blocklet length.
struct Packer {
    dun_blob_parser_t *bp;
    uint8_t *open = nullptr;
    uint64_t used = 0;
    uint64_t fresh = 0;   // bytes of meta data not packed before

    // Hashes the serialised records and passes the open buffer's ownership to the new entry. The
    // unfiltered length is given as 0 because the lifted bytes are credited to data blocklets or
    // fillers by attribute; counting them here too would count them twice.
    void close() {
        sg_reset(bp->signature);
        sg_block(bp->signature, open, used);
        dun_parsed_blocklet_t blocklet;
        dun_parsed_blocklet_set(&blocklet, open, used, 0, fresh, 0, DUN_PARSED_BLOCKLET_META_DATA, 0, 0,
                                sg_final_result(bp->signature), bp->hash_width);
        array_append(bp->meta_blocklets, &blocklet);
        open = nullptr;
        used = 0;
        fresh = 0;
    }

    // Appends one record, starting a new blocklet when it would not fit. With a maximum of 100, 80
    // bytes used and the 19-byte header, a 10-byte record needs 29 and closes the open buffer
    // first. A record always fits an empty buffer because split_long_regions bounded its length.
    void add(const dun_meta_data_t *record) {
        const uint64_t size = DUN_META_DATA_HEADER_BYTES + record->length;
        if (bp->detected_type == DUN_FILTER_TYPE_NONE) bp->detected_type = record->type;
        if (open != nullptr && used + size > bp->maximum_length) close();
        if (open == nullptr) open = static_cast<uint8_t *>(trm_mem_alloc(bp->maximum_length));
        dun_meta_data_serialise(record, open + used, bp->maximum_length - used);
        // Regions presented again after a hold-back were counted when first packed.
        if (!record->repeat) fresh += record->length;
        used += size;
    }
};

// The meta-data regions that end at or before the cut limit, as records.
dun_meta_data_array_t *collect_records(dun_blob_parser_t *bp, const uint8_t *buffer, uint64_t base, int64_t limit) {
    dun_meta_data_array_t *records = dun_meta_data_array_create();
    uint64_t count = 0;
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < location_count(bp); i++) {
        const dun_filter_location_t *l = location_at(bp, i);
        if (is_meta(l) && end_of(l) <= limit) {
            count++;
            bytes += l->length;
        }
    }
    dun_meta_data_array_reserve(records, count, bytes);
    for (uint64_t i = 0; i < location_count(bp); i++) {
        const dun_filter_location_t *l = location_at(bp, i);
        if (!is_meta(l) || end_of(l) > limit) continue;
        if (l->offset < 0) TRM_FAIL("Offset is negative.");
        const uint64_t offset = base + static_cast<uint64_t>(l->offset);
        dun_meta_data_t record;
        // A region starting below the watermark was packed by an earlier parse and is marked as a
        // repeat. After packing a region at BLOB offset 500 the watermark is 501, so 500 seen
        // again is a repeat and 600 is new.
        dun_meta_data_initialise(&record, l->type, l->meta_format, offset < bp->watermark ? 1 : 0, offset,
                                 buffer + l->offset, l->length);
        dun_meta_data_array_add(records, &record);
    }
    if (count != 0) bp->watermark = dun_meta_data_array_get(records, count - 1)->offset + 1;
    return records;
}

// Forced boundaries in filtered offsets: each boundary location less the meta data before it.
void collect_boundaries(dun_blob_parser_t *bp) {
    if (bp->minimum_filter_length == 0) return;
    uint64_t lifted = 0;
    for (uint64_t i = 0; i < location_count(bp); i++) {
        const dun_filter_location_t *l = location_at(bp, i);
        if (is_meta(l)) {
            lifted += l->length;
        } else if (l->kind == DUN_FILTER_LOCATION_BOUNDARY) {
            const uint64_t b = static_cast<uint64_t>(l->offset) - lifted;
            const uint64_t n = array_get_length(bp->boundaries);
            // Zero would be a cut before any data. Boundaries on both sides of a region fall on
            // the same filtered offset once it is lifted, so only the first is stored.
            if (b != 0 && (n == 0 || *static_cast<uint64_t *>(array_get_element(bp->boundaries, n - 1)) != b)) {
                array_append(bp->boundaries, &b);
            }
        }
    }
}

// The meta-data bytes from the cursor on that belong to a blocklet whose unfiltered bytes so
// far are `unfiltered`: every region that starts by its end (a region starting exactly at the
// end belongs to it) and lies within the buffer.
uint64_t attribute(dun_blob_parser_t *bp, uint64_t unfiltered) {
    while (bp->location_cursor < location_count(bp)) {
        const dun_filter_location_t *l = location_at(bp, bp->location_cursor);
        if (static_cast<uint64_t>(l->offset) > bp->consumed + unfiltered) break;
        if (is_meta(l)) {
            if (static_cast<uint64_t>(end_of(l)) > bp->buffer_end) break;
            unfiltered += l->length;
        }
        bp->location_cursor++;
    }
    return unfiltered;
}

// Records what the cut offsets are relative to, so that next can compute data pointers, and starts
// the consumed count afresh for this buffer.
void hand_to_blocklets(dun_blob_parser_t *bp, const uint8_t *base, uint64_t length) {
    bp->data_base = base;
    bp->data_end = length;
    bp->consumed = 0;
    blocklets_parse(bp->blocklets, base, length, bp->filtering ? bp->boundaries : nullptr, bp->minimum_filter_length);
}

}  // namespace

void dun_blob_parser_check(const dun_blob_parser_t *parser, uint32_t depth) {
    if (parser == nullptr) {
        TRM_FAIL("NULL.");
        return;
    }
    if (parser->head_guard != DUN_BLOB_PARSER_GUARD_HEAD) TRM_FAIL("Mag1.");
    if (parser->tail_guard != DUN_BLOB_PARSER_GUARD_TAIL) TRM_FAIL("Mag2.");
}

errstack_t *dun_blob_parser_create(const dun_settings_t *settings, blocklet_parser_t *parse_function,
                                   const dun_pattern_blocklet_matcher_t *matcher, uint8_t verify_patterns,
                                   log_t *log, uint8_t filter_type, const rope_t *context, dun_blob_parser_t **out) {
    return dun_blob_parser_create_hashing(settings, parse_function, matcher, verify_patterns, log, filter_type, context,
                                          0, out);
}

errstack_t *dun_blob_parser_create_hashing(const dun_settings_t *settings, blocklet_parser_t *parse_function,
                                           const dun_pattern_blocklet_matcher_t *matcher, uint8_t verify_patterns,
                                           log_t *log, uint8_t filter_type, const rope_t *context,
                                           uint32_t hash_threads, dun_blob_parser_t **out) {
    *out = nullptr;
    // The same function hashes data blocklets here and meta-data blocklets through the parser's
    // own signature object below.
    const uint32_t signature = dun_settings_get_hash_function(settings);
    blocklets_t *blocklets = nullptr;
    // Type 0 cuts and hashes on the caller's thread; type 2 cuts there and hashes on the threads.
    errstack_t *error = blocklets_create(log, parse_function, signature, hash_threads == 0 ? 0 : 2,
                                         DUN_BLOB_PARSER_HASH_BLOCK_COUNT, hash_threads == 0 ? 1 : hash_threads,
                                         &blocklets);
    if (error != nullptr) {
        // Nothing else has been allocated yet, so the error path has nothing to release.
        es_set_code(error, DUN_ERROR_RESOURCES);
        return error;
    }
    auto *bp = static_cast<dun_blob_parser_t *>(trm_mem_alloc(sizeof(dun_blob_parser_t)));
    *bp = {};
    bp->head_guard = DUN_BLOB_PARSER_GUARD_HEAD;
    bp->log = log;
    bp->maximum_length = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    bp->minimum_filter_length =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MinimumFilterBlockletLength));
    bp->hash_width = sg_function_width(signature);
    bp->blocklets = blocklets;
    bp->matcher = matcher;
    // A blocklet of 19 bytes or less has no room for a meta-data record: such a store is not
    // filtered.
    bp->filtering = filter_type != DUN_FILTER_TYPE_NONE && bp->maximum_length > DUN_META_DATA_HEADER_BYTES;
    // These members stay null without filtering. Next reads a null master as the sign to flag
    // blocklets as having skipped the filter, and destroy repeats this condition.
    if (bp->filtering) {
        bp->master = dun_master_filter_create(settings, filter_type, context, log);
        bp->meta_blocklets = array_create(sizeof(dun_parsed_blocklet_t));
        bp->locations = array_create_min_length(sizeof(dun_filter_location_t), DUN_BLOB_PARSER_MINIMUM_LOCATIONS);
        bp->boundaries = array_create(sizeof(uint64_t));
        bp->signature = sg_create(signature);
        bp->verify_patterns = verify_patterns;
    }
    bp->detected_type = DUN_FILTER_TYPE_NONE;
    bp->tail_guard = DUN_BLOB_PARSER_GUARD_TAIL;
    dun_blob_parser_check(bp, TRM_CHECK_DEEP);
    *out = bp;
    return nullptr;
}

uint32_t dun_blob_parser_set_cut_threads(dun_blob_parser_t *bp, uint32_t threads, uint64_t segment) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    return blocklets_set_cut_threads(bp->blocklets, threads, segment);
}

// Prepares one buffer for next. With filtering the order is fixed: carry over old locations, run
// the filter on the new bytes only, validate, split, find the cut limit, then pack and strip.
// Splitting comes before the limit so that the complete pieces of a region overrunning the buffer
// can already be packed.
errstack_t *dun_blob_parser_parse(dun_blob_parser_t *bp, const void *buffer_pointer, uint64_t carried, uint64_t fresh,
                                  uint8_t final) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    // Next must have returned false since the last parse; until then its blocklets and the
    // consumed count are not final.
    if (bp->outstanding) TRM_FAIL("Not all previous parsed blocklets returned.");
    blocklets_reset(bp->blocklets);
    const auto *buffer = static_cast<const uint8_t *>(buffer_pointer);
    const uint64_t end = carried + fresh;
    bp->returned_length = 0;
    bp->final = final;
    bp->meta_returned = 0;
    bp->data_returned = 0;
    bp->outstanding = 1;
    bp->next_blocklet = 0;
    bp->data_base = buffer;
    bp->taken = 0;
    bp->data_end = end;
    bp->buffer_end = end;
    if (!bp->filtering) {
        hand_to_blocklets(bp, buffer, end);
    } else {
        // The BLOB offset of the buffer's first byte. The position still points at the new bytes
        // here: 1000 with 200 carried over gives 800.
        const uint64_t base = bp->position - carried;
        bp->location_cursor = 0;
        free_meta_blocklets(bp);
        array_set_length(bp->boundaries, 0);
        carry_locations(bp);
        // The filter works in the new bytes' coordinates, and may merge its first region into
        // the last one carried over: give both the same origin while it runs.
        shift_locations(bp, -static_cast<int64_t>(carried));
        dun_master_filter_find_next(bp->master, buffer + carried, fresh, bp->locations);
        shift_locations(bp, static_cast<int64_t>(carried));
        const int64_t signed_end = static_cast<int64_t>(end);
        validate_locations(bp, signed_end);
        split_long_regions(bp);
        int64_t limit = signed_end;
        if (!cut_limit(bp, signed_end, &limit)) {
            hand_to_blocklets(bp, buffer, end);
        } else {
            dun_meta_data_array_t *records = collect_records(bp, buffer, base, limit);
            // Stripping only removes bytes, so the buffer's whole length is enough. A large enough
            // buffer from an earlier parse is reused, and its old contents are not needed.
            if (bp->filtered_size < end) {
                if (bp->filtered != nullptr) {
                    trm_mem_free(bp->filtered);
                    // Cleared at once: a failed allocation below must leave nothing for
                    // destroy to free a second time.
                    bp->filtered = nullptr;
                    bp->filtered_size = 0;
                }
                void *filtered = nullptr;
                errstack_t *error = dun_wrapper_memory_try_alloc(bp->log, kFilteredBufferTag, end, &filtered);
                if (error != nullptr) {
                    dun_meta_data_array_destroy(records);
                    return error;
                }
                bp->filtered = static_cast<uint8_t *>(filtered);
                bp->filtered_size = end;
            }
            Packer packer{bp};
            const uint64_t count = dun_meta_data_array_count(records);
            for (uint64_t i = 0; i < count; i++) packer.add(dun_meta_data_array_get(records, i));
            if (packer.used > 0) packer.close();
            // With nothing to strip, the data is cut directly from the caller's buffer, up to the
            // limit and without a copy.
            if (count == 0) {
                bp->data_base = buffer;
                bp->data_end = static_cast<uint64_t>(limit);
            } else {
                uint64_t stripped = 0;
                dun_meta_data_array_strip(records, buffer, base, static_cast<uint64_t>(limit), bp->filtered,
                                          bp->filtered_size, &stripped);
                bp->data_base = bp->filtered;
                bp->data_end = stripped;
            }
            // Must precede the hand-over, which passes the boundaries to the cutter.
            collect_boundaries(bp);
            dun_meta_data_array_destroy(records);
            hand_to_blocklets(bp, bp->data_base, bp->data_end);
        }
    }
    bp->position += fresh;
    // set_offset can move the position back, so the highest one is kept separately.
    bp->end = std::max(bp->end, bp->position);
    return nullptr;
}

// Returns blocklets in three stages: packed meta data, data blocklets, then at most one filler for
// regions that no data blocklet covers. The consumed count grows only for blocklets actually
// returned.
bool dun_blob_parser_next(dun_blob_parser_t *bp, dun_parsed_blocklet_t *out) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    if (bp->filtering && bp->meta_returned < array_get_length(bp->meta_blocklets)) {
        *out = *static_cast<const dun_parsed_blocklet_t *>(array_get_element(bp->meta_blocklets, bp->meta_returned++));
        return true;
    }
    if (bp->outstanding && blocklets_exists(bp->blocklets, bp->next_blocklet)) {
        dun_blocklet_hash_initialise(&out->hash, nullptr, bp->hash_width);
        uint64_t length = 0;
        blocklets_get(bp->blocklets, bp->next_blocklet, &length, out->hash.digest);
        bp->next_blocklet++;
        out->data = bp->data_base + bp->taken;
        out->length = length;
        out->compressed_length = 0;
        out->input_length = length;
        out->flags = bp->master == nullptr ? uint32_t{DUN_PARSED_BLOCKLET_SKIPPED_FILTER} : 0u;
        out->cluster = 0;
        out->pattern = 0;
        const uint64_t unfiltered = bp->filtering ? attribute(bp, length) : length;
        if (unfiltered == 0) TRM_FAIL("Attempted to create zero unfiltered length blocklet.");
        out->unfiltered_length = unfiltered;
        // Advances even if the blocklet is then held back; the bytes come round again because the
        // consumed count does not move.
        bp->taken += length;
        const uint64_t l = bp->maximum_length;
        // One longest blocklet plus one longest region: L + (L - 19). For L = 100 a last blocklet
        // of 181 unfiltered bytes is held back and one of 182 is returned, which bounds what is
        // held. The first case keeps the unsigned subtraction from wrapping for small L.
        const uint64_t large = l <= 19 ? l : 2 * l - 19;
        // A following blocklet or the end of the stream settles this one's cut point.
        if (blocklets_exists(bp->blocklets, bp->next_blocklet) || bp->final || unfiltered > large) {
            bp->consumed += unfiltered;
            bp->returned_length += length;
            bp->data_returned++;
            uint32_t pattern = 0;
            if (bp->matcher != nullptr &&
                dun_pattern_blocklet_matcher_match(bp->matcher, out->hash.digest, bp->hash_width, out->data,
                                                   static_cast<uint32_t>(length),
                                                   bp->filtering ? bp->verify_patterns : 0, &pattern)) {
                out->flags |= DUN_PARSED_BLOCKLET_PATTERN;
                out->pattern = pattern;
            }
            return true;
        }
        // The last blocklet is held back: the caller presents its bytes again.
    }
    // A buffer of nothing but a region of 80 bytes yields no data blocklet, and without a filler
    // those 80 bytes would not be consumed. The filler has length 0 and unfiltered length 80.
    // After a held-back blocklet the cursor has already passed the regions it reaches, so
    // attribute returns 0 and no filler appears.
    if (bp->filtering && bp->meta_returned != 0 && bp->data_returned == 0) {
        const uint64_t unfiltered = attribute(bp, 0);
        if (unfiltered > 0) {
            sg_reset(bp->signature);
            dun_parsed_blocklet_set(out, bp->data_base, 0, 0, 0, unfiltered, DUN_PARSED_BLOCKLET_PATTERN, 0, 0,
                                    sg_final_result(bp->signature), bp->hash_width);
            bp->consumed += unfiltered;
            bp->data_returned++;
            return true;
        }
    }
    memset(out, 0, sizeof *out);
    // Allows the next parse; further calls keep returning false.
    bp->outstanding = 0;
    return false;
}

// Call after next has returned false, since next builds the count. With 200 bytes carried, 1000
// new and 900 consumed, the caller presents the last 300 again.
uint64_t dun_blob_parser_finish(dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    blocklets_wait(bp->blocklets);
    if (bp->consumed > bp->buffer_end) TRM_FAIL("Parsed too much data.");
    return bp->consumed;
}

void dun_blob_parser_set_offset(dun_blob_parser_t *bp, uint64_t offset) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    // Compares with the offset of the next new byte, so a continuing stream passes the offset
    // after its last fresh bytes, not that of the carried-over part.
    if (offset == bp->position) return;
    if (bp->filtering) dun_master_filter_reset(bp->master);
    bp->position = offset;
    // Regions from here on count as not packed before, even when the offset moves back over ones
    // that were.
    bp->watermark = offset;
}

uint64_t dun_blob_parser_get_offset(const dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    return bp->position;
}

uint64_t dun_blob_parser_get_end(dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    blocklets_wait(bp->blocklets);
    return bp->end;
}

uint8_t dun_blob_parser_get_filter_type(const dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    return bp->detected_type;
}

bool dun_blob_parser_holds_blocklets(const dun_blob_parser_t *bp) {
    if (!bp->filtering) return false;
    // The null test keeps an unallocated filtered buffer from matching a null data base.
    return array_get_length(bp->meta_blocklets) > 0 || (bp->filtered != nullptr && bp->data_base == bp->filtered);
}

void dun_blob_parser_wait(dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    blocklets_wait(bp->blocklets);
}

// The first length is the second plus L: for L = 100 they are 262 and 162. Below 20 the formulas
// are not used, as 2L - 38 would wrap for L under 19.
void dun_blob_parser_buffer_lengths(const dun_settings_t *settings, uint64_t *first, uint64_t *second) {
    const uint64_t l = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaximumBlockletLength));
    *first = l < 20 ? l : 3 * l - 38;
    *second = l < 20 ? 0 : 2 * l - 38;
}

void dun_blob_parser_destroy(dun_blob_parser_t *bp) {
    dun_blob_parser_check(bp, TRM_CHECK_SHALLOW);
    // Goes before the filtered buffer is freed, because it was given pointers into that buffer.
    blocklets_destroy(bp->blocklets);
    if (bp->filtering) {
        if (bp->filtered != nullptr) trm_mem_free(bp->filtered);
        sg_destroy(bp->signature);
        array_destroy(bp->boundaries);
        array_destroy(bp->locations);
        // The entries own separate buffers, so these are freed while the array still lists them.
        free_meta_blocklets(bp);
        array_destroy(bp->meta_blocklets);
        dun_master_filter_destroy(bp->master);
    }
    // Replaced so that dun_blob_parser_check no longer accepts this memory as a live parser.
    bp->head_guard = DUN_BLOB_PARSER_DEAD_HEAD;
    bp->tail_guard = DUN_BLOB_PARSER_DEAD_TAIL;
    trm_mem_free(bp);
}
