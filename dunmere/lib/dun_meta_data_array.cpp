// The meta-data array, and strip and insert.
#include "dunmere/lib/dun_meta_data_array.h"

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Holds meta-data records in order, with their bytes packed into one owned buffer, and uses them
// to cut regions out of a block of data or put them back. Add copies a record's bytes to the end
// of the buffer, and deserialise feeds it the records of a blocklet. Each record points into the
// buffer, so whatever moves the buffer or shifts its bytes must also correct those pointers.
// Overlap finds the records touching a range, and insert builds on it to restore that range. Most
// steps rely on records being ordered by offset; insert verifies this for the records it uses.
dun_meta_data_t *record_at(const dun_meta_data_array_t *array, uint64_t n) {
    return static_cast<dun_meta_data_t *>(array_get_element(array->records, n));
}

uint64_t record_count(const dun_meta_data_array_t *array) { return array_get_length(array->records); }

// Moves every record's data pointer by the distance the buffer moved.
void rebase(dun_meta_data_array_t *array, const uint8_t *old_buffer) {
    if (array->buffer == old_buffer) return;
    for (uint64_t i = 0; i < record_count(array); i++) {
        dun_meta_data_t *r = record_at(array, i);
        // Keeps each record's distance from the buffer start: data at old + 40 becomes new + 40.
        r->data = array->buffer + (r->data - old_buffer);
    }
}

void resize_buffer(dun_meta_data_array_t *array, uint64_t size) {
    // Saved before the reallocation, because rebase needs the old address to work out the
    // distances.
    const uint8_t *old_buffer = array->buffer;
    trm_mem_realloc(&array->buffer, size);
    array->size = size;
    rebase(array, old_buffer);
}

// Takes a total size, not an increment, and leaves a buffer that is already large enough alone.
void grow(dun_meta_data_array_t *array, uint64_t n) {
    if (array->size < n) resize_buffer(array, n);
    if (array->size < n) TRM_FAIL("Buffer too small.");
}

// Removes records from the end while they begin at or beyond the offset.
void remove_from(dun_meta_data_array_t *array, uint64_t offset) {
    uint64_t n = record_count(array);
    while (n > 0 && record_at(array, n - 1)->offset >= offset) {
        // Lowering used is enough to give the bytes back, because the last records own the last
        // bytes. With offsets 0, 100 and 200, removing from 100 drops the last two.
        array->used -= record_at(array, n - 1)->length;
        n--;
    }
    array_set_length(array->records, n);
}

uint64_t meta_data_end_of(const dun_meta_data_t *r) { return r->offset + r->length; }

// Bytes of the record inside [start, start + length).
uint64_t inside(const dun_meta_data_t *r, uint64_t start, uint64_t length) {
    // Clips the record to the range: offset 90 and length 30 against [100, 200) gives 100 to 120,
    // so 20 bytes. A record wholly outside gives 0.
    const uint64_t from = std::max(r->offset, start);
    const uint64_t to = std::min(meta_data_end_of(r), start + length);
    return to > from ? to - from : 0;
}

// The format must hold exactly one %lu, which receives the record index.
errstack_t *corrupt(const char *format, uint64_t index) {
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, format, static_cast<unsigned long>(index));
    es_push(error, "Failed to restore meta data into a retrieved range.");
    return error;
}

}  // namespace

void dun_meta_data_array_check(const dun_meta_data_array_t *array, uint32_t depth) {
    if (array == nullptr) {
        TRM_FAIL("Meta data array is NULL.");
        return;
    }
    if (array->head_guard != DUN_META_DATA_ARRAY_GUARD_HEAD) TRM_FAIL("Meta data array mag1.");
    if (array->tail_guard != DUN_META_DATA_ARRAY_GUARD_TAIL) TRM_FAIL("Meta data array mag2.");
    // Skipped when only the guards are asked for; any other depth also checks that used fits in
    // size.
    if (depth != TRM_CHECK_GUARDS && array->size < array->used) TRM_FAIL("Buffer length too small.");
}

dun_meta_data_array_t *dun_meta_data_array_create(void) {
    auto *array = static_cast<dun_meta_data_array_t *>(trm_mem_alloc(sizeof(dun_meta_data_array_t)));
    array->head_guard = DUN_META_DATA_ARRAY_GUARD_HEAD;
    array->buffer = static_cast<uint8_t *>(trm_mem_alloc(DUN_META_DATA_ARRAY_INITIAL_SIZE));
    array->size = DUN_META_DATA_ARRAY_INITIAL_SIZE;
    array->used = 0;
    array->records = array_create(sizeof(dun_meta_data_t));
    array->tail_guard = DUN_META_DATA_ARRAY_GUARD_TAIL;
    return array;
}

void dun_meta_data_array_destroy(dun_meta_data_array_t *array) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    array_destroy(array->records);
    trm_mem_free(array->buffer);
    // Overwritten before the struct is freed, so the released memory no longer carries the live
    // guard values.
    array->head_guard = DUN_META_DATA_ARRAY_DEAD_HEAD;
    array->tail_guard = DUN_META_DATA_ARRAY_DEAD_TAIL;
    trm_mem_free(array);
}

void dun_meta_data_array_reserve(dun_meta_data_array_t *array, uint64_t records, uint64_t bytes) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    if (array_get_min_length(array->records) < records) array_set_min_length(array->records, records);
    grow(array, bytes);
}

void dun_meta_data_array_add(dun_meta_data_array_t *array, dun_meta_data_t *record) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    // Example: size 10240, used 10000 and a record of 300 need 10300, so the buffer doubles to
    // 20480; a record of 30000 needs 40000, which exceeds the double and is used as it is.
    const uint64_t needed = array->used + record->length;
    // Doubling keeps a run of adds linear in the bytes added.
    if (array->size < needed) grow(array, std::max(needed, 2 * array->size));
    // Taken after the growth above, which may have moved the buffer.
    uint8_t *copy = array->buffer + array->used;
    if (record->length != 0) memcpy(copy, record->data, record->length);
    array->used = needed;
    record->data = copy;
    array_append(array->records, record);
}

// A data pointer copied out of the record goes stale once the buffer moves or its leading bytes
// are dropped.
const dun_meta_data_t *dun_meta_data_array_get(const dun_meta_data_array_t *array, uint64_t n) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    return record_at(array, n);
}

uint64_t dun_meta_data_array_count(const dun_meta_data_array_t *array) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    return record_count(array);
}

void dun_meta_data_array_clear(dun_meta_data_array_t *array) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    // Buffer and size are kept, so refilling the array need not allocate the buffer again.
    array_set_length(array->records, 0);
    array->used = 0;
}

void dun_meta_data_array_drop_through(dun_meta_data_array_t *array, uint64_t position) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    uint64_t n = 0;
    uint64_t bytes = 0;
    while (n < record_count(array) && meta_data_end_of(record_at(array, n)) <= position) bytes += record_at(array, n++)->length;
    if (n == 0) return;
    array_delete_range(array->records, 0, n);
    // Closes the gap at the front; memmove because the two ranges can overlap. Dropping lengths 10
    // and 20 ahead of a 30 gives bytes = 30, used falls from 60 to 30, and the third record's data
    // moves from buffer + 30 to buffer.
    memmove(array->buffer, array->buffer + bytes, array->used - bytes);
    array->used -= bytes;
    for (uint64_t i = 0; i < record_count(array); i++) record_at(array, i)->data -= bytes;
    // Runs after the compaction, so the bytes still in use lie at the front and survive the
    // smaller size, which never goes below used.
    if (array->size > DUN_META_DATA_ARRAY_SHRINK_SIZE) {
        resize_buffer(array, std::max<uint64_t>(DUN_META_DATA_ARRAY_SHRINK_SIZE, array->used));
    }
}

bool dun_meta_data_array_validate(const void *bytes, uint64_t length) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint64_t position = 0;
    uint64_t previous = 0;
    while (position < length) {
        dun_meta_data_t record;
        if (!dun_meta_data_parse(&record, p + position, length - position)) return false;
        // Equal offsets pass. An empty blocklet passes too, as the loop does not run.
        if (position != 0 && record.offset < previous) return false;
        previous = record.offset;
        // Records of length 5 and 0 advance the position to 24 and then 43, so only a total length
        // of 43 is filled exactly.
        position += DUN_META_DATA_HEADER_BYTES + record.length;
    }
    return true;
}

errstack_t *dun_meta_data_array_deserialise(dun_meta_data_array_t *array, const void *bytes, uint64_t length) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    // An upper bound, since headers are not stored: the adds below then need no further growth.
    grow(array, array->used + length);
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint64_t position = 0;
    uint64_t previous = 0;
    while (position < length) {
        dun_meta_data_t record;
        if (!dun_meta_data_parse(&record, p + position, length - position)) {
            return es_create(DUN_ERROR_CORRUPT, "Failed to deserialise metadata blocklet.");
        }
        // A restated region replaces the stale records it covers.
        if (position == 0 || record.offset <= previous) remove_from(array, record.offset);
        // Compared with the next record: with existing offsets 0, 100 and 200, a blocklet starting
        // at 100 first removes the last two, and a second record at 100 would replace the first
        // one.
        previous = record.offset;
        dun_meta_data_array_add(array, &record);
        position += DUN_META_DATA_HEADER_BYTES + record.length;
    }
    return nullptr;
}

void dun_meta_data_array_overlap(const dun_meta_data_array_t *array, uint64_t first_index, uint64_t start,
                                 uint64_t length, uint64_t *first, uint64_t *count, uint64_t *bytes) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    *first = 0;
    *count = 0;
    *bytes = 0;
    if (first_index >= record_count(array)) return;
    uint64_t index = first_index;
    for (uint64_t i = first_index; i < record_count(array); i++) {
        const dun_meta_data_t *r = record_at(array, i);
        if (meta_data_end_of(r) <= start) {
            // Counts the records skipped so far, which gives the index of the first hit as long as
            // those ending before the range come first.
            index++;
            continue;
        }
        // Relies on ascending offsets: no later record can reach back into the range. An empty
        // record strictly inside the range is still counted, with 0 bytes.
        if (r->offset >= start + length) break;
        (*count)++;
        *bytes += inside(r, start, length);
    }
    if (*count != 0) *first = index;
}

uint64_t dun_meta_data_array_overlap_length(const dun_meta_data_array_t *array, uint64_t start, uint64_t length) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    uint64_t bytes = 0;
    // Clips each record on its own, so order does not matter; bytes covered by two records count
    // twice.
    for (uint64_t i = 0; i < record_count(array); i++) bytes += inside(record_at(array, i), start, length);
    return bytes;
}

void dun_meta_data_array_strip(const dun_meta_data_array_t *array, const void *source, uint64_t source_offset,
                               uint64_t source_length, void *target, uint64_t target_capacity, uint64_t *length) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    if (target_capacity < source_length) TRM_FAIL("Filter buffer too small.");
    const auto *from = static_cast<const uint8_t *>(source);
    auto *to = static_cast<uint8_t *>(target);
    uint64_t s = 0;
    uint64_t t = 0;
    for (uint64_t i = 0; i < record_count(array); i++) {
        const dun_meta_data_t *r = record_at(array, i);
        // s is the end of the previous region, so this demands records that are in order, apart
        // and not before the source.
        if (r->offset < source_offset + s) TRM_FAIL("Unexpected meta-data offset.");
        const uint64_t region = r->offset - source_offset;
        // Copies the user data between two regions. With source offset 1000, length 100 and a
        // record at 1020 of length 30, it copies 20 bytes, skips to 50, and the final copy adds
        // 50, giving a length of 70.
        memcpy(to + t, from + s, region - s);
        t += region - s;
        s = region + r->length;
    }
    // Must precede the subtraction below, which would wrap if the last region ended beyond the
    // source.
    if (s > source_length) TRM_FAIL("Miscalculation.");
    memcpy(to + t, from + s, source_length - s);
    t += source_length - s;
    if (t > source_length) TRM_FAIL("Filtering increased length!");
    *length = t;
}

errstack_t *dun_meta_data_array_insert(dun_meta_data_array_t *array, uint64_t first_index, void *buffer,
                                       uint64_t start, uint64_t length) {
    dun_meta_data_array_check(array, TRM_CHECK_SHALLOW);
    uint64_t first = 0;
    uint64_t k = 0;
    uint64_t m = 0;
    dun_meta_data_array_overlap(array, first_index, start, length, &first, &k, &m);
    // Without overlapping records the buffer already holds the finished range.
    if (k == 0) return nullptr;
    if (first + k > record_count(array)) TRM_FAIL("Meta data count too high.");
    // The records came from disk or a peer: they must be in order and apart before any byte
    // moves, which is what makes every move below stay inside the range.
    for (uint64_t i = first; i < first + k; i++) {
        const dun_meta_data_t *r = record_at(array, i);
        // Catches a sum that wraps: an offset 10 below 2^64 with length 20 would end at 10.
        if (meta_data_end_of(r) < r->offset) return corrupt("Meta data record %lu reaches beyond the end of a BLOB.", i);
        // Overlap derives the first index by counting skipped records, so with unordered records
        // it can name the wrong ones.
        if (meta_data_end_of(r) <= start || r->offset >= start + length) {
            return corrupt("Meta data record %lu does not lie in the range it was found for.", i);
        }
        // Adjacent records are fine: one may begin exactly where the one before ends.
        if (i > first && r->offset < meta_data_end_of(record_at(array, i - 1))) {
            return corrupt("Meta data record %lu is out of order or overlaps the record before it.", i);
        }
    }
    if (m > length) return corrupt("Meta data records from %lu hold more bytes than the range.", first);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint64_t e = length;
    // Works from the back so that user data moves up before its old place is overwritten. For
    // range [100, 200) with records at 110 (length 10) and 150 (length 20), m is 30: bytes 40 to
    // 70 move to 70 and the second record fills 50 to 70; then m is 10, bytes 10 to 40 move to 20
    // and the first record fills 10 to 20.
    for (uint64_t i = first + k; i-- > first;) {
        const dun_meta_data_t *r = record_at(array, i);
        const uint64_t o = r->offset;
        const uint64_t l = r->length;
        // h is the part of the record before the range and w the part inside it: a record at 90 of
        // length 30 against start 100 gives h = 10 and w = 20.
        const uint64_t h = o < start ? start - o : 0;
        const uint64_t w = std::min(start + length - h - o, l - h);
        // A record cut off by the end of the range has no user data behind it, so nothing moves.
        if (w == l - h) {
            // The record ends inside the range: the user data behind it moves up by m.
            const uint64_t u = o + l - start;
            if (u > e) TRM_FAIL("End before start.");
            if (u < m) TRM_FAIL("Insert length.");
            if (e > length) TRM_FAIL("Overwrite [1].");
            memmove(bytes + u, bytes + u - m, e - u);
        }
        if (o + h - start + w > length) TRM_FAIL("Overwrite [2].");
        memcpy(bytes + (o + h - start), r->data + h, w);
        // m is now the bytes of the records still to be placed, which is also how far the user
        // data before this record must move.
        m -= w;
        // User data for the next round ends where this record begins. The subtraction wraps for a
        // record that starts before the range, but only the first can do so, and the loop ends
        // with it.
        e = o - start;
    }
    return nullptr;
}
