// dunmere/lib/dun_blob_range_iterator.h: walks one index range of a BLOB order iterator. With a
// read buffer it loads the window of a sub-tree's data file that the next BLOBs of the range
// lie in, so they are read from memory; it reloads only when enough of the following BLOBs fall
// into the new window (half the buffer size over BlockletBufferSize).
//
// The iterator's mutex serialises the hand-out of indexes and the buffer decisions; the
// buffer's reader/writer lock lets several threads read BLOBs from a loaded window at once and
// keeps a reload from replacing the data under them. A failed load only costs speed.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_blob_order_iterator dun_blob_order_iterator_t;
typedef struct dun_blob_range_iterator dun_blob_range_iterator_t;

enum : uint32_t {
    DUN_BLOB_RANGE_ITERATOR_GUARD_HEAD = 0xEE5B2726,
    DUN_BLOB_RANGE_ITERATOR_GUARD_TAIL = 0x6AEDD68B,
};

// Indexes start .. end - 1 (start < end); `buffer_size` 0 for no buffer.
dun_blob_range_iterator_t *dun_blob_range_iterator_create(dun_blob_tree_t *tree, dun_blob_order_iterator_t *order,
                                                          uint64_t start, uint64_t end, uint64_t buffer_size);
// The next BLOB of the range, opened for reading; *out NULL at the end of the range.
errstack_t *dun_blob_range_iterator_next(dun_blob_range_iterator_t *iterator, log_t *log, dun_blob_t **out);
// Detaches a loaded buffer and reports the two usage counters summed over the loads and the
// bytes loaded (any output may be NULL).
void dun_blob_range_iterator_destroy(dun_blob_range_iterator_t *iterator, uint64_t *counter1, uint64_t *counter2,
                                     uint64_t *bytes_loaded);

// Tests: how many loads were made.
uint64_t dun_blob_range_iterator_get_load_count(dun_blob_range_iterator_t *iterator);
