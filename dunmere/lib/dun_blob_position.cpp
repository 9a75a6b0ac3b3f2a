// The BLOB object's reading half: the record window filled from disk, blocklet numbers
// translated to record indices through the BLOB map, offsets located, holes, trailing meta
// data and the per-BLOB cluster figures.
#include <algorithm>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_map.h"
#include "dunmere/lib/dun_blob_private.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"

// Makes record index readable from the window, which is a single cache: a miss replaces its
// content and moves window_start. A slot worked out before a call may therefore be stale after it,
// so callers derive the slot again after each load. Runs with the mutex held.
errstack_t *dun_blob_load_window(dun_blob_t *blob, uint64_t index, log_t *log) {
    const uint64_t held = dun_blob_blocklet_list_get_count(blob->window);
    // The first test keeps the unsigned subtraction from wrapping. With window_start 100 and 20
    // records held, index 119 gives 19 and is a hit, while 120 gives 20 and goes to disk.
    if (index >= blob->window_start && index - blob->window_start < held) {
        return nullptr;
    }
    // Appended records exist only in the window until they are flushed, so reading over them would
    // lose them. The flush also creates the store of a BLOB not yet on disk, which is why the
    // store is tested only afterwards.
    if (blob->blocklets_modified) {
        if (errstack_t *error = dun_blob_flush_blocklets(blob, log)) {
            return error;
        }
        dun_blob_bump_snapshot(blob);
    }
    TRM_ASSERT(!blob->blocklets_modified, "Modified blocklets should be flushed first.");
    if (blob->store == nullptr) {
        return es_create(DUN_ERROR_TAG_ARGUMENT, "Attempt to read blocklets from non-open BLOB.");
    }
    uint64_t first = 0;
    errstack_t *error = dun_blob_store_read_blocklets(blob->store, index, &first, log, blob->window);
    // A read that succeeds but yields no records would leave callers indexing an empty window, so
    // it is turned into an error.
    if (error == nullptr && dun_blob_blocklet_list_get_count(blob->window) == 0) {
        error = es_create(DUN_ERROR_CORRUPT, "Attempt to read past the end of available BLOB blocklets.");
    }
    if (error != nullptr) {
        // With a count of zero the hit test above fails for any index, so a partly filled window
        // is not taken for valid records by a later call.
        dun_blob_blocklet_list_set_count(blob->window, 0);
        return error;
    }
    // The store reports which record the loaded window begins with. That number, not the requested
    // index, is the base for slots.
    blob->window_start = first;
    return nullptr;
}

namespace {

bool dun_blob_position_has(const dun_blob_t *blob, uint32_t flag) {
    return dun_blob_header_test_flag(blob->header, flag);
}

// Holds only right after a successful dun_blob_load_window for the same index; otherwise the
// difference may wrap or point past the window.
uint64_t dun_blob_position_slot(const dun_blob_t *blob, uint64_t index) { return index - blob->window_start; }

// Fills the map from the stored records: one range per run contiguous in index and offset.
errstack_t *dun_blob_build_map(dun_blob_t *blob, log_t *log) {
    TRM_ASSERT(!dun_blob_map_is_complete(blob->map), "Blob map has already been mapped.");
    dun_blob_map_clear(blob->map);
    // An empty BLOB has no run to close, and count - 1 further down would wrap, so it gets one
    // zero range and a completed map.
    const uint64_t count = dun_blob_header_get_blocklet_count(blob->header);
    if (count == 0) {
        dun_blob_map_add_range(blob->map, 0, 0, 0, 0);
        dun_blob_map_complete(blob->map);
        return nullptr;
    }
    uint64_t run_first = 0;
    uint64_t run_offset = 0;
    uint64_t run_length = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (errstack_t *error = dun_blob_load_window(blob, i, log)) {
            // Ranges added before the failure are dropped and the map is not completed, so the
            // next lookup builds it from the first record again.
            dun_blob_map_clear(blob->map);
            return error;
        }
        const uint64_t slot = dun_blob_position_slot(blob, i);
        const uint64_t offset = dun_blob_blocklet_list_get_position(blob->window, slot);
        const uint64_t length = dun_blob_blocklet_list_get_unfiltered_length(blob->window, slot);
        // A gap or a backward jump closes the run. Records at 0 (length 100), 100 (length 50) and
        // 400 (length 20) give range 0..1 at offset 0 with length 150, then range 2..2 at offset
        // 400 with length 20.
        if (i > 0 && offset != run_offset + run_length) {
            dun_blob_map_add_range(blob->map, run_first, i - 1, run_offset, run_length);
            run_first = i;
            run_offset = offset;
            run_length = 0;
        } else if (i == 0) {
            run_offset = offset;
        }
        run_length += length;
    }
    // The loop adds a range only when the next one begins, so the last run is still open here.
    dun_blob_map_add_range(blob->map, run_first, count - 1, run_offset, run_length);
    dun_blob_map_complete(blob->map);
    return nullptr;
}

// Builds the map at the first lookup that needs it, which costs a pass over the records; later
// calls reuse the completed map.
errstack_t *dun_blob_ensure_map(dun_blob_t *blob, log_t *log) {
    return dun_blob_map_is_complete(blob->map) ? nullptr : dun_blob_build_map(blob, log);
}

errstack_t *dun_blob_get_record_offset(dun_blob_t *blob, uint64_t index, log_t *log, uint64_t *offset) {
    const uint64_t count = dun_blob_header_get_blocklet_count(blob->header);
    TRM_ASSERT(index <= count, "Blocklet number out of bounds.");
    // The index one past the last record is allowed and answers with the BLOB's length, so the
    // last record's span can be computed like the others.
    if (index == count) {
        *offset = dun_blob_header_get_length(blob->header);
        return nullptr;
    }
    if (errstack_t *error = dun_blob_load_window(blob, index, log)) {
        return error;
    }
    *offset = dun_blob_blocklet_list_get_position(blob->window, dun_blob_position_slot(blob, index));
    return nullptr;
}

// Expects index below the blocklet count, since the linear path also asks for index + 1.
errstack_t *dun_blob_get_record_span(dun_blob_t *blob, uint64_t index, log_t *log, uint32_t *span) {
    // Neighbouring records need not adjoin in offset here, so a difference of offsets would be
    // meaningless and the stored length is used.
    if (dun_blob_position_has(blob, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
        if (errstack_t *error = dun_blob_load_window(blob, index, log)) {
            return error;
        }
        *span = dun_blob_blocklet_list_get_unfiltered_length(blob->window, dun_blob_position_slot(blob, index));
        return nullptr;
    }
    uint64_t next = 0;
    uint64_t here = 0;
    // The span is the distance to the next start: a last record at 4096 in a BLOB of length 6000
    // spans 1904. Asking for the next record first leaves the window on index itself, so a caller
    // that then wants this record's offset needs no further read.
    errstack_t *error = dun_blob_get_record_offset(blob, index + 1, log, &next);
    if (error == nullptr) {
        error = dun_blob_get_record_offset(blob, index, log, &here);
    }
    if (error != nullptr) {
        return error;
    }
    // Offsets must not fall from one record to the next, or the unsigned difference would wrap;
    // the second check keeps the cast to 32 bits lossless.
    TRM_ASSERT(next >= here, "Bad offset fields.");
    TRM_ASSERT(next - here <= 0xFFFFFFFFu, "Blocklet length too long.");
    *span = static_cast<uint32_t>(next - here);
    return nullptr;
}

// Support non-linear BLOBs translate every number; the others take it as the index.
errstack_t *dun_blob_span_index(dun_blob_t *blob, uint64_t number, log_t *log, uint64_t *index) {
    if (dun_blob_position_has(blob, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
        return dun_blob_number_to_index(blob, number, log, index);
    }
    *index = number;
    return nullptr;
}

// Appends blocklets first .. first + count - 1, in index order from each translated start.
errstack_t *dun_blob_copy_numbers(dun_blob_t *blob, uint64_t first, uint64_t count, log_t *log,
                                  dun_blob_blocklet_list_t *target) {
    // Each round copies what the window holds from the translated start on. For first 90 and count
    // 30 with records 80..99 loaded, slot is 10 and take is 10; the next round starts at 100 with
    // 20 left. On an error the target keeps what earlier rounds appended.
    while (count > 0) {
        uint64_t index = 0;
        errstack_t *error = dun_blob_number_to_index(blob, first, log, &index);
        if (error == nullptr) {
            error = dun_blob_load_window(blob, index, log);
        }
        if (error != nullptr) {
            return error;
        }
        const uint64_t slot = dun_blob_position_slot(blob, index);
        const uint64_t take = std::min(count, dun_blob_blocklet_list_get_count(blob->window) - slot);
        dun_blob_blocklet_list_append_range(target, blob->window, slot, take);
        first += take;
        count -= take;
    }
    return nullptr;
}

// Walks every record in index order; `visit` sees each record in the window.
template <typename Visit>
errstack_t *dun_blob_walk_records(dun_blob_t *blob, log_t *log, Visit visit) {
    const uint64_t count = dun_blob_header_get_blocklet_count(blob->header);
    // One object is reused for each record, so visit must copy what it wants to keep. The first
    // failed load ends the walk, and the object is released on that path too.
    dun_blob_blocklet_t *record = dun_blob_blocklet_list_new_blocklet(blob->window);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        error = dun_blob_load_window(blob, i, log);
        if (error == nullptr) {
            dun_blob_blocklet_list_get(blob->window, dun_blob_position_slot(blob, i), record);
            visit(record);
        }
    }
    dun_blob_blocklet_destroy(record);
    return error;
}

}  // namespace

// In a linear BLOB number and index are the same, so the map is neither built nor read. On an
// error the output is left untouched. Takes no lock itself, as the public entry points already
// hold the mutex.
errstack_t *dun_blob_number_to_index(dun_blob_t *blob, uint64_t number, log_t *log, uint64_t *index) {
    if (!dun_blob_position_has(blob, DUN_BLOB_FLAG_NON_LINEAR)) {
        *index = number;
        return nullptr;
    }
    if (errstack_t *error = dun_blob_ensure_map(blob, log)) {
        return error;
    }
    *index = dun_blob_map_number_to_index(blob->map, number);
    return nullptr;
}

errstack_t *dun_blob_read_record(dun_blob_t *blob, uint64_t number, log_t *log, dun_blob_blocklet_t *blocklet) {
    uint64_t index = 0;
    errstack_t *error = dun_blob_number_to_index(blob, number, log, &index);
    if (error == nullptr) {
        error = dun_blob_load_window(blob, index, log);
    }
    if (error != nullptr) {
        dun_blob_blocklet_set_empty(blocklet);
        return error;
    }
    dun_blob_blocklet_list_get(blob->window, dun_blob_position_slot(blob, index), blocklet);
    return nullptr;
}

// Public entry: takes the mutex and checks the bounds, then leaves the work to
// dun_blob_read_record, which relies on both having been done.
errstack_t *dun_blob_get_blocklet(dun_blob_t *blob, uint64_t number, log_t *log, dun_blob_blocklet_t *blocklet) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    TRM_ASSERT(blocklet != nullptr, "Blocklet pointer is NULL.");
    TRM_ASSERT(number < dun_blob_header_get_blocklet_count(blob->header), "Blocklet number out of bounds.");
    return dun_blob_read_record(blob, number, log, blocklet);
}

errstack_t *dun_blob_get_record_index(dun_blob_t *blob, uint64_t number, log_t *log, uint64_t *index) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    return dun_blob_number_to_index(blob, number, log, index);
}

// The number is translated first because dun_blob_get_record_span works on record indices.
errstack_t *dun_blob_get_blocklet_span(dun_blob_t *blob, uint64_t number, log_t *log, uint32_t *span) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    uint64_t index = 0;
    errstack_t *error = dun_blob_span_index(blob, number, log, &index);
    return error != nullptr ? error : dun_blob_get_record_span(blob, index, log, span);
}

errstack_t *dun_blob_copy_blocklets(dun_blob_t *blob, uint64_t first, uint64_t count, log_t *log,
                                    dun_blob_blocklet_list_t *target) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    return dun_blob_copy_numbers(blob, first, count, log, target);
}

// Unlike the other readers this accepts a deleted BLOB and returns an empty list for it. The
// caller owns the list; on an error the half-filled list is destroyed and the output stays NULL.
errstack_t *dun_blob_get_blocklet_list(dun_blob_t *blob, log_t *log, dun_blob_blocklet_list_t **out) {
    DunBlobHold hold(blob);
    TRM_ASSERT(out != nullptr, "Output container required.");
    TRM_ASSERT(*out == nullptr, "NULL output container required.");
    // The new list takes the window's hash width and length setting, so that records can be
    // appended from one to the other.
    dun_blob_blocklet_list_t *list = dun_blob_blocklet_list_create(
        dun_blob_blocklet_list_get_hash_width(blob->window), dun_blob_blocklet_list_has_unfiltered_length(blob->window));
    if (!blob->deleted) {
        const uint64_t count = dun_blob_header_get_blocklet_count(blob->header);
        dun_blob_blocklet_list_reserve(list, count);
        if (errstack_t *error = dun_blob_copy_numbers(blob, 0, count, log, list)) {
            dun_blob_blocklet_list_destroy(list);
            return error;
        }
    }
    *out = list;
    return nullptr;
}

// Finds the blocklet that covers an offset by walking forward and adding up spans. With spans 100
// and 50, offset 120 gives number 1 and within 20. Offset 150, the BLOB's end, gives number 2, the
// blocklet count, and within 0.
errstack_t *dun_blob_locate_offset(dun_blob_t *blob, uint64_t offset, log_t *log, uint64_t *number,
                                   uint32_t *within) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    TRM_ASSERT(offset <= dun_blob_header_get_length(blob->header), "Offset not in BLOB.");
    uint64_t i = 0;
    uint64_t running = 0;
    // Resumes at the last answer when the offset is not before it, so ascending lookups do not
    // walk from the start each time; a backward lookup begins again at zero.
    if (offset >= blob->cursor_offset) {
        i = blob->cursor_number;
        running = blob->cursor_offset;
    }
    const uint64_t count = dun_blob_header_get_blocklet_count(blob->header);
    uint64_t found_offset = 0;
    bool found = false;
    for (; i < count; ++i) {
        uint64_t index = 0;
        uint32_t span = 0;
        uint64_t start = 0;
        errstack_t *error = dun_blob_span_index(blob, i, log, &index);
        if (error == nullptr) {
            error = dun_blob_get_record_span(blob, index, log, &span);
        }
        if (error == nullptr) {
            error = dun_blob_get_record_offset(blob, index, log, &start);
        }
        if (error != nullptr) {
            *number = 0;
            *within = 0;
            return error;
        }
        // The walk expects ascending starts, so a start beyond the offset means that no earlier
        // blocklet covered it.
        TRM_ASSERT(offset >= start, "Requested offset is in a hole.");
        // A zero-length blocklet covers no byte and can match only its own start.
        if (span > 0 ? offset < start + span : offset == start) {
            found = true;
            found_offset = start;
            break;
        }
        running = start + span;
    }
    // Running off the end is valid only for the offset just behind the last blocklet.
    if (!found) {
        TRM_ASSERT(offset == running, "Offset not in BLOB [2].");
        found_offset = running;
    }
    // The cursor keeps the blocklet's start, not the requested offset, so that a later lookup
    // inside the same blocklet can still resume here. An error returns earlier and leaves the
    // cursor as it was.
    blob->cursor_number = i;
    blob->cursor_offset = found_offset;
    *number = i;
    *within = static_cast<uint32_t>(offset - found_offset);
    return nullptr;
}

// Several records can start at one offset when some have zero length, so the caller asks for
// occurrence 1, 2, 3 and so on, one call each. The cursor remembers the next record to look at and
// how many matches were already given. In this method cursor_number is a record index, bounded by
// the map segment.
errstack_t *dun_blob_get_blocklet_at_offset(dun_blob_t *blob, uint64_t offset, uint64_t occurrence, log_t *log,
                                            bool *more, dun_blob_blocklet_t *blocklet) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    TRM_ASSERT(blocklet != nullptr, "Blocklet is NULL.");
    TRM_ASSERT(offset <= dun_blob_header_get_length(blob->header), "Offset not in BLOB.");
    TRM_ASSERT(dun_blob_position_has(blob, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR),
               "Only non linear blobs are supported by this function.");
    TRM_ASSERT(occurrence >= 1, "Blocklet at offset must be greater than 0.");
    *more = false;
    if (errstack_t *error = dun_blob_ensure_map(blob, log)) {
        dun_blob_blocklet_set_empty(blocklet);
        return error;
    }
    // Later occurrences continue from the cursor, so they must come in sequence: occurrence 3 is
    // accepted only when two have been counted at this offset.
    if (offset == blob->cursor_offset && occurrence > 1) {
        TRM_ASSERT(occurrence - 1 == blob->cursor_occurrences,
                   "Out of order blocklet at offset request not supported [2].");
    } else if (offset == blob->cursor_offset) {
        // Asking again for the first occurrence at the cursor's offset drops the segment, which
        // forces a fresh search and sets the cursor back to the segment's first record with no
        // matches counted.
        blob->segment_valid = false;
    } else {
        TRM_ASSERT(occurrence == 1, "Out of order blocklet at offset request not supported [1].");
    }
    // After the segment's last record has been answered, the cursor stands one past segment_last
    // and the segment can no longer be continued.
    const bool cached = blob->segment_valid && blob->segment_start <= offset && offset < blob->segment_end &&
                        blob->cursor_number <= blob->segment_last;
    if (!cached) {
        // The remembered position is handed to the search, so one beyond the current map's ranges
        // is set back to the first.
        if (blob->segment_position >= dun_blob_map_get_count(blob->map)) {
            blob->segment_position = 0;
        }
        blob->segment_valid =
            dun_blob_map_find_segment(blob->map, offset, &blob->segment_start, &blob->segment_end,
                                      &blob->segment_first, &blob->segment_last, &blob->segment_position);
        if (!blob->segment_valid) {
            dun_blob_blocklet_set_empty(blocklet);
            TRM_FAIL("Offset not found. Offset %lu.", offset);
        }
        blob->cursor_number = blob->segment_first;
        blob->cursor_offset = blob->segment_start;
        blob->cursor_occurrences = 0;
    } else if (offset < blob->cursor_offset) {
        // A step backward within the segment has to scan from its first record, as the cursor only
        // remembers where it stopped.
        blob->cursor_number = blob->segment_first;
    }
    uint64_t index = blob->cursor_number;
    while (index >= blob->segment_first && index <= blob->segment_last) {
        if (errstack_t *error = dun_blob_load_window(blob, index, log)) {
            dun_blob_blocklet_set_empty(blocklet);
            return error;
        }
        dun_blob_blocklet_list_get(blob->window, dun_blob_position_slot(blob, index), blocklet);
        const uint64_t start = dun_blob_blocklet_get_position(blocklet);
        // The match count belongs to one start offset, so it begins again whenever the start
        // changes.
        if (start != blob->cursor_offset) {
            blob->cursor_offset = start;
            blob->cursor_occurrences = 0;
            // Take records at 100 and 150, indices 1 and 2 of one segment. A lookup of 120 answers
            // record 1 and leaves the cursor at 2. A lookup of 130 then reads record 2, sees 130 <
            // 150, steps back and matches record 1.
            if (offset < start) {
                --index;   // walked past the offset: the record before holds it
                continue;
            }
        }
        const uint32_t span = dun_blob_blocklet_get_unfiltered_length(blocklet);
        // Moved past the record before the match is tested, so the next occurrence continues with
        // the following record.
        blob->cursor_number = ++index;
        if (offset == start || (offset > start && offset - start < span)) {
            if (++blob->cursor_occurrences == occurrence) {
                *more = span == 0 && blob->segment_last > blob->segment_first;
                return nullptr;
            }
        }
    }
    dun_blob_blocklet_set_empty(blocklet);
    TRM_FAIL("Offset not found. Offset %lu.", offset);
    return nullptr;
}

// Answers from the map as it stands: unlike the offset lookups it neither builds the map nor reads
// records. The hole and mapped-offset queries below work the same way.
bool dun_blob_range_is_free(dun_blob_t *blob, uint64_t offset, uint64_t length) {
    DunBlobHold hold(blob);
    return !dun_blob_map_overlaps(blob->map, offset, length);
}

bool dun_blob_find_hole(dun_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length) {
    DunBlobHold hold(blob);
    return dun_blob_map_find_hole(blob->map, offset, start, length);
}

bool dun_blob_offset_is_mapped(dun_blob_t *blob, uint64_t offset) {
    DunBlobHold hold(blob);
    return dun_blob_map_contains(blob->map, offset);
}

// Walks down from blocklet from, skips what is not meta data, and reports the first run of meta
// data it meets. With blocklets 7 and 8 flagged, 6 and 9 not, and from 9, the result is first 7
// and count 2. Without a run both outputs are zero.
errstack_t *dun_blob_find_trailing_metadata(dun_blob_t *blob, uint64_t from, log_t *log, uint64_t *first,
                                            uint64_t *count) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    *first = 0;
    *count = 0;
    if (!dun_blob_position_has(blob, DUN_BLOB_FLAG_FILTERED)) {
        return nullptr;
    }
    dun_blob_blocklet_t *record = dun_blob_blocklet_list_new_blocklet(blob->window);
    uint64_t lowest = 0;
    uint64_t run = 0;
    errstack_t *error = nullptr;
    // Testing before decrementing lets the unsigned counter visit from down to 0 inclusive and
    // stop without wrapping.
    for (uint64_t n = from + 1; n-- > 0;) {
        error = dun_blob_read_record(blob, n, log, record);
        if (error != nullptr) {
            // A run cut short by a failed read is not reported, because its true beginning is
            // unknown.
            run = 0;
            lowest = 0;
            break;
        }
        if (dun_blob_blocklet_test_flag(record, DUN_BLOB_BLOCKLET_FLAG_METADATA)) {
            lowest = n;
            ++run;
        } else if (run > 0) {
            break;
        }
    }
    dun_blob_blocklet_destroy(record);
    *first = lowest;
    *count = run;
    return error;
}

errstack_t *dun_blob_compute_cluster_statistics(dun_blob_t *blob, log_t *log, uint32_t *lowest, uint32_t *highest,
                                                hash_table_t *clusters) {
    TRM_ASSERT(lowest != nullptr && highest != nullptr && clusters != nullptr, "Parameter is NULL.");
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    hash_table_clear(clusters);
    *lowest = 0;
    *highest = 0;
    bool seen = false;
    uint32_t low = 0;
    uint32_t high = 0;
    // The figures do not depend on the order: walk the records as stored.
    errstack_t *error = dun_blob_walk_records(blob, log, [&](const dun_blob_blocklet_t *record) {
        const uint32_t cluster = dun_blob_blocklet_get_cluster(record);
        // Cluster 0 counts as no cluster; if no record has another value, lowest and highest stay
        // 0 and the table stays empty.
        if (cluster == 0) {
            return;
        }
        // The first cluster seeds both ends; a minimum taken against the initial zero would stay
        // zero.
        low = seen ? std::min(low, cluster) : cluster;
        high = seen ? std::max(high, cluster) : cluster;
        seen = true;
        // The limit bounds only the table. Lowest and highest still take in records met after it
        // is full.
        if (hash_table_get_count(clusters) < DUN_BLOB_CLUSTER_STATISTICS_LIMIT) {
            hash_table_insert(clusters, &cluster, nullptr);
        }
    });
    if (error != nullptr) {
        hash_table_clear(clusters);
        return error;
    }
    *lowest = low;
    *highest = high;
    return nullptr;
}

errstack_t *dun_blob_count_new_blocklets(dun_blob_t *blob, log_t *log, uint64_t *count) {
    DunBlobHold hold(blob);
    dun_blob_assert_not_deleted(blob);
    uint64_t found = 0;
    // The count goes to a local first, so that a walk ending in an error reports zero rather than
    // a partial figure.
    errstack_t *error = dun_blob_walk_records(blob, log, [&](const dun_blob_blocklet_t *record) {
        if (dun_blob_blocklet_test_flag(record, DUN_BLOB_BLOCKLET_FLAG_NEW)) {
            ++found;
        }
    });
    *count = error == nullptr ? found : 0;
    return error;
}
