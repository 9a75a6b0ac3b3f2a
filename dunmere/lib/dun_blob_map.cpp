// A BLOB's map of ranges contiguous in record number and byte offset.
#include "dunmere/lib/dun_blob_map.h"

#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_merge_sort.h"

// Keeps the blocklets of a BLOB as runs and translates between byte offsets, record numbers and
// offset order. Blocklets written singly are merged into the runs they continue, while whole runs
// are appended as given. Either change clears the complete mark; completion then sorts the runs
// and gives them start numbers, which number_to_index and find_segment insist on. The containment,
// overlap and hole queries work without completion, though the last two count on offset order.
// Nothing here locks, so the caller must keep changes and searches apart, including searches that
// move the stored cursor.
struct dun_blob_map_range {
    uint64_t first;    // record numbers
    uint64_t last;
    uint64_t start;    // blocklets in the ranges before it in offset order, once complete
    uint64_t offset;
    uint64_t length;
};

// The two guards bracket the fields, so a stray write over either end, or a pointer to something
// else, is likely to fail dun_blob_map_check.
struct dun_blob_map {
    uint32_t head_guard;
    uint64_t cursor;     // the range number_to_index found last, where its next search starts
    uint8_t complete;    // start numbers are valid
    std::vector<dun_blob_map_range> ranges;
    uint32_t tail_guard;
};

namespace {

// Compares instead of subtracting, because the difference of two 64-bit offsets does not fit in an
// int.
int dun_blob_map_compare_offsets(const void *a, const void *b) {
    const uint64_t x = static_cast<const dun_blob_map_range *>(a)->offset;
    const uint64_t y = static_cast<const dun_blob_map_range *>(b)->offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

// The end is exclusive: a range at offset 100 with length 30 ends at 130, which is where a
// following range may begin.
uint64_t dun_blob_map_range_end(const dun_blob_map_range &range) { return range.offset + range.length; }

// Half-open test, so ranges that only touch do not overlap: for a range over 0 to 100, a write at
// 100 gives 100 < 100, which is false. An empty range or an empty write overlaps nothing.
bool dun_blob_map_range_overlaps(const dun_blob_map_range &range, uint64_t offset, uint64_t length) {
    return length > 0 && range.length > 0 && offset < dun_blob_map_range_end(range) && range.offset < offset + length;
}

}  // namespace

dun_blob_map_t *dun_blob_map_create(void) {
    auto *map = new dun_blob_map;
    map->head_guard = DUN_BLOB_MAP_GUARD_HEAD;
    map->cursor = 0;
    map->complete = 0;
    map->tail_guard = DUN_BLOB_MAP_GUARD_TAIL;
    return map;
}

void dun_blob_map_destroy(dun_blob_map_t *map) {
    dun_blob_map_check(map);
    // The live marks go before the memory does, so they no longer match what dun_blob_map_check
    // expects.
    map->head_guard = DUN_BLOB_MAP_DEAD_HEAD;
    map->tail_guard = DUN_BLOB_MAP_DEAD_TAIL;
    delete map;
}

void dun_blob_map_check(const dun_blob_map_t *map) {
    TRM_ASSERT(map != nullptr, "BLOB map is NULL.");
    TRM_ASSERT(map->head_guard == DUN_BLOB_MAP_GUARD_HEAD, "BLOB map MAG1.");
    TRM_ASSERT(map->tail_guard == DUN_BLOB_MAP_GUARD_TAIL, "BLOB map MAG2.");
}

// Empties the map for reuse under the same pointer. An emptied map counts as incomplete and has to
// be completed again before lookups.
void dun_blob_map_clear(dun_blob_map_t *map) {
    dun_blob_map_check(map);
    map->ranges.clear();
    map->cursor = 0;
    map->complete = 0;
}

bool dun_blob_map_is_complete(const dun_blob_map_t *map) {
    dun_blob_map_check(map);
    return map->complete != 0;
}

// Scans in offset order for the first range that settles where the blocklet belongs. With records
// 5 to 7 at bytes 100 to 130, adding record 8 at 130 with length 10 gives records 5 to 8 at 100 to
// 140. The scan relies on the ranges already being sorted, and leaves them sorted.
void dun_blob_map_add(dun_blob_map_t *map, uint64_t number, uint64_t offset, uint64_t length) {
    dun_blob_map_check(map);
    // Cleared before anything changes, since growing, joining or inserting a range makes the start
    // numbers after it stale.
    map->complete = 0;
    std::vector<dun_blob_map_range> &ranges = map->ranges;
    const uint64_t end = offset + length;
    for (size_t i = 0; i < ranges.size(); ++i) {
        dun_blob_map_range &range = ranges[i];
        // Both conditions are needed. Record 9 written at byte 130 after a range ending with
        // record 7 touches it in bytes only, and becomes a range of its own.
        if (offset == dun_blob_map_range_end(range) && number == range.last + 1) {
            range.length += length;
            range.last = number;
            // The blocklet may have closed the gap to the next range. In the example above, a
            // range starting with record 9 at byte 140 is now absorbed, so neighbours that
            // continue each other do not stay split.
            if (i + 1 < ranges.size()) {
                const dun_blob_map_range &next = ranges[i + 1];
                if (dun_blob_map_range_end(range) == next.offset && range.last + 1 == next.first) {
                    range.length += next.length;
                    range.last = next.last;
                    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                }
            }
            return;
        }
        if (end == range.offset && number + 1 == range.first) {
            range.offset = offset;
            range.length += length;
            range.first = number;
            if (i > 0) {
                dun_blob_map_range &previous = ranges[i - 1];
                if (dun_blob_map_range_end(previous) == range.offset && previous.last + 1 == range.first) {
                    previous.length += range.length;
                    previous.last = range.last;
                    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            return;
        }
        // The new bytes end at or before this range, and earlier ranges lie below them, so this is
        // the slot that keeps offset order. Equality belongs here too: bytes may touch while
        // record numbers do not.
        if (range.offset >= end) {
            ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), {number, number, 0, offset, length});
            return;
        }
        // What remains must be a range wholly below the new bytes; the scan can then move on to
        // the next one.
        TRM_ASSERT(!dun_blob_map_range_overlaps(range, offset, length), "Overlaps are not supported.");
        TRM_ASSERT(range.offset < offset, "This should be the only case left.");
    }
    // Reached when the map is empty or the blocklet lies beyond the last range without continuing
    // it.
    ranges.push_back({number, number, 0, offset, length});
}

void dun_blob_map_add_range(dun_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length) {
    dun_blob_map_check(map);
    // Checks the whole list without stopping early, because ranges added this way may stand in any
    // order until completion sorts them.
    for (const dun_blob_map_range &range : map->ranges)
        TRM_ASSERT(!dun_blob_map_range_overlaps(range, offset, length), "Overlaps are not supported.");
    map->ranges.push_back({first, last, 0, offset, length});
    map->complete = 0;
}

// Start numbers are running totals of blocklets in offset order. Records 0 to 3 at byte 0, 4 to 5
// at byte 900 and 6 to 8 at byte 400 sort to 0-3, 6-8, 4-5 and get starts 0, 4 and 7.
void dun_blob_map_complete(dun_blob_map_t *map) {
    dun_blob_map_check(map);
    TRM_ASSERT(!map->complete, "Complete start numbers already called.");
    trm_merge_sort(map->ranges.data(), map->ranges.size(), sizeof(dun_blob_map_range), dun_blob_map_compare_offsets);
    uint64_t start = 0;
    for (dun_blob_map_range &range : map->ranges) {
        range.start = start;
        // Both record numbers are inclusive, hence the extra one: records 6 to 8 are three
        // blocklets.
        start += range.last - range.first + 1;
    }
    map->complete = 1;
}

// With the starts 0, 4 and 7 from that example, n = 5 falls in records 6 to 8 and yields 6 + (5 -
// 4) = 7. Callers asking for rising n find their range at or just after the cursor.
uint64_t dun_blob_map_number_to_index(dun_blob_map_t *map, uint64_t n) {
    dun_blob_map_check(map);
    TRM_ASSERT(map->complete, "Complete start numbers has not been called.");
    const uint64_t count = map->ranges.size();
    // The cursor is only a hint and may be left over from before a change that joined ranges, so
    // one beyond the count restarts at 0.
    const uint64_t from = map->cursor < count ? map->cursor : 0;
    // Visits each range once, wrapping at the end. An empty map skips the loop, so the remainder
    // is not taken with a zero count.
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t i = (from + k) % count;
        const dun_blob_map_range &range = map->ranges[i];
        if (range.start <= n && n <= range.start + (range.last - range.first)) {
            map->cursor = i;
            return range.first + (n - range.start);
        }
    }
    TRM_FAIL("The blocklet number is not found.");
    return 0;
}

bool dun_blob_map_find_segment(dun_blob_map_t *map, uint64_t offset, uint64_t *start, uint64_t *end, uint64_t *first,
                               uint64_t *last, uint64_t *cursor) {
    dun_blob_map_check(map);
    TRM_ASSERT(map->complete, "Complete start numbers has not been called.");
    const uint64_t count = map->ranges.size();
    // This also rules out an empty map, for which no cursor is valid; callers must check the count
    // first.
    TRM_ASSERT(*cursor < count, "Map index out of range.");
    // The ranges are sorted: a range that begins beyond the offset ends either search, so a
    // byte in a hole is never answered with the range after the hole.
    uint64_t found = count;
    // With ranges 0 to 100 and 200 to 300 and the cursor at 0, offset 150 passes the first range
    // and stops at the second, since 200 > 150: it is in a hole.
    for (uint64_t i = *cursor; i < count && map->ranges[i].offset <= offset; ++i) {
        if (offset < dun_blob_map_range_end(map->ranges[i])) {
            found = i;
            break;
        }
    }
    // Covers the ranges before the cursor, for an offset that lies behind the last hit. It does
    // nothing once the first loop has found the range.
    for (uint64_t i = 0; found == count && i < *cursor && map->ranges[i].offset <= offset; ++i) {
        if (dun_blob_map_range_end(map->ranges[i]) > offset) found = i;
    }
    if (found == count) {
        *cursor = 0;
        // Only the cursor has been written; the four range outputs keep whatever the caller had in
        // them.
        return false;
    }
    const dun_blob_map_range &range = map->ranges[found];
    *start = range.offset;
    *end = dun_blob_map_range_end(range);
    *first = range.first;
    *last = range.last;
    *cursor = found;
    return true;
}

// Tests ranges without relying on their order, so it also answers for a map whose ranges were
// appended unsorted.
bool dun_blob_map_contains(const dun_blob_map_t *map, uint64_t offset) {
    dun_blob_map_check(map);
    return std::any_of(map->ranges.begin(), map->ranges.end(), [offset](const dun_blob_map_range &range) {
        return range.offset <= offset && offset < dun_blob_map_range_end(range);
    });
}

bool dun_blob_map_overlaps(const dun_blob_map_t *map, uint64_t offset, uint64_t length) {
    dun_blob_map_check(map);
    if (length == 0) return false;
    for (const dun_blob_map_range &range : map->ranges) {
        // Stopping here is right only while the ranges stand in offset order: those after this one
        // then begin even further on.
        if (range.offset > offset + length) break;
        if (dun_blob_map_range_overlaps(range, offset, length)) return true;
    }
    return false;
}

// With ranges 0 to 100 and 150 to 200, searching from 0 gives a hole at 100 of length 50, and
// searching from 120 gives one at 120 of length 30. An empty map has no hole.
bool dun_blob_map_find_hole(const dun_blob_map_t *map, uint64_t from, uint64_t *start, uint64_t *length) {
    dun_blob_map_check(map);
    uint64_t previous_end = 0;
    for (size_t i = 0; i < map->ranges.size(); ++i) {
        const dun_blob_map_range &range = map->ranges[i];
        // Unsorted ranges would make a gap appear where a later entry holds the bytes. Completion
        // is not required, only order.
        TRM_ASSERT(i == 0 || range.offset >= previous_end, "Ranges are not sorted.");
        const uint64_t gap = i == 0 ? from : std::max(from, previous_end);
        // Ranges that touch leave no hole between them.
        if (range.offset > gap) {
            *start = gap;
            *length = range.offset - gap;
            return true;
        }
        previous_end = dun_blob_map_range_end(range);
    }
    *start = 0;
    *length = 0;
    return false;
}

// The index is a place in the current list, so adding or completing can make it refer to another
// range.
void dun_blob_map_get_range(const dun_blob_map_t *map, uint64_t i, uint64_t *first, uint64_t *last, uint64_t *offset,
                            uint64_t *length) {
    dun_blob_map_check(map);
    TRM_ASSERT(i < map->ranges.size(), "Range out of bounds.");
    TRM_ASSERT(first != nullptr && last != nullptr && offset != nullptr && length != nullptr,
               "NULL input parameters.");
    const dun_blob_map_range &range = map->ranges[i];
    *first = range.first;
    *last = range.last;
    *offset = range.offset;
    *length = range.length;
}

uint64_t dun_blob_map_get_count(const dun_blob_map_t *map) {
    dun_blob_map_check(map);
    return map->ranges.size();
}
