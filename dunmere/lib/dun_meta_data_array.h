// dunmere/lib/dun_meta_data_array.h: an ordered collection of meta-data records whose bytes
// live in one buffer that the array owns (record data in record order, without gaps), with
// the operations that take meta-data out of a buffer (strip, on store) and put it back
// (insert, on retrieve). One thread at a time.
//
// Records read back from meta-data blocklets come from disk or a peer: insert checks them
// and answers code 6 for records that are out of order or overlap, rather than trusting them.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_meta_data.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;

enum : uint32_t {
    DUN_META_DATA_ARRAY_GUARD_HEAD = 0xEAA10873,
    DUN_META_DATA_ARRAY_GUARD_TAIL = 0xD05ECD47,
    DUN_META_DATA_ARRAY_DEAD_HEAD = 0x155EF78C,
    DUN_META_DATA_ARRAY_DEAD_TAIL = 0x2FA132B8,
};

enum : uint64_t {
    DUN_META_DATA_ARRAY_INITIAL_SIZE = 10240,
    DUN_META_DATA_ARRAY_SHRINK_SIZE = 0x100000,   // a drop shrinks a larger buffer back to this
};

typedef struct dun_meta_data_array {
    uint32_t head_guard;
    uint8_t *buffer;
    uint64_t size;
    uint64_t used;
    array_t *records;   // of dun_meta_data_t, data pointing into the buffer
    uint32_t tail_guard;
} dun_meta_data_array_t;

dun_meta_data_array_t *dun_meta_data_array_create(void);
void dun_meta_data_array_destroy(dun_meta_data_array_t *array);
void dun_meta_data_array_check(const dun_meta_data_array_t *array, uint32_t depth);

// Raises the record array's minimum length to `records` and grows the buffer to `bytes`.
void dun_meta_data_array_reserve(dun_meta_data_array_t *array, uint64_t records, uint64_t bytes);
// Copies the record's data to the end of the buffer, repoints the record at the copy and
// appends it.
void dun_meta_data_array_add(dun_meta_data_array_t *array, dun_meta_data_t *record);
const dun_meta_data_t *dun_meta_data_array_get(const dun_meta_data_array_t *array, uint64_t n);
uint64_t dun_meta_data_array_count(const dun_meta_data_array_t *array);
void dun_meta_data_array_clear(dun_meta_data_array_t *array);
// Removes the leading records that end at or before the BLOB position.
void dun_meta_data_array_drop_through(dun_meta_data_array_t *array, uint64_t position);

// True when the bytes form a meta-data blocklet: every record parses, offsets do not
// decrease, and the records fill the length exactly.
bool dun_meta_data_array_validate(const void *bytes, uint64_t length);
// Adds the records of a meta-data blocklet; a record at or before the one before it replaces
// the records from its offset on. Code 6 when a record does not parse (those before it stay).
errstack_t *dun_meta_data_array_deserialise(dun_meta_data_array_t *array, const void *bytes, uint64_t length);

// Which records, from index `first_index` on, overlap the BLOB range [start, start + length):
// the first overlapping index (0 when none), their count and the bytes inside the range.
void dun_meta_data_array_overlap(const dun_meta_data_array_t *array, uint64_t first_index, uint64_t start,
                                 uint64_t length, uint64_t *first, uint64_t *count, uint64_t *bytes);
uint64_t dun_meta_data_array_overlap_length(const dun_meta_data_array_t *array, uint64_t start, uint64_t length);

// Copies `source` (BLOB offset source_offset) without the records' regions into `target`; the
// records must lie inside the source, in order.
void dun_meta_data_array_strip(const dun_meta_data_array_t *array, const void *source, uint64_t source_offset,
                               uint64_t source_length, void *target, uint64_t target_capacity, uint64_t *length);
// The buffer holds, at its front, the user data of the BLOB range [start, start + length)
// without its meta-data, and has room for `length` bytes: rebuilds the range in place. Code 6
// when the records that overlap the range are out of order or overlap one another (nothing
// is moved then).
errstack_t *dun_meta_data_array_insert(dun_meta_data_array_t *array, uint64_t first_index, void *buffer,
                                       uint64_t start, uint64_t length);
