// dunmere/lib/dun_blob_map.h: a BLOB's blocklets as ranges that are contiguous both in record
// number and in byte offset. A linear BLOB is one range; a BLOB written out of order has a range
// per run. The map finds the run holding an offset, finds holes, rejects overlapping writes, and
// translates between offset order and record order.
//
// Once completed, the ranges are sorted by offset and each knows how many blocklets come before
// it in offset order (its start number); any change makes the map incomplete again. The map has
// no lock: its BLOB object's mutex guards it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct dun_blob_map dun_blob_map_t;

enum : uint32_t {
    DUN_BLOB_MAP_GUARD_HEAD = 0x16652B60,
    DUN_BLOB_MAP_GUARD_TAIL = 0x8040A436,
    DUN_BLOB_MAP_DEAD_HEAD = 0xE99AD49F,
    DUN_BLOB_MAP_DEAD_TAIL = 0x7FBF5BC9,
};

dun_blob_map_t *dun_blob_map_create(void);
void dun_blob_map_destroy(dun_blob_map_t *map);
void dun_blob_map_check(const dun_blob_map_t *map);

void dun_blob_map_clear(dun_blob_map_t *map);
bool dun_blob_map_is_complete(const dun_blob_map_t *map);

// One blocklet as it is written: it extends the range it continues in both number and offset
// (joining the next range when it then touches it), or the range it precedes in both, or
// becomes a range of its own at its place in offset order. Bytes that overlap a mapped range
// are a programming error.
void dun_blob_map_add(dun_blob_map_t *map, uint64_t number, uint64_t offset, uint64_t length);
// A whole range, appended as it is; an overlap with any non-empty range is a programming error.
void dun_blob_map_add_range(dun_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length);
// Sorts the ranges by offset (stably) and numbers them. Twice without a change between is a
// programming error.
void dun_blob_map_complete(dun_blob_map_t *map);

// Complete maps only. The record number of the blocklet that is n-th in offset order; an n
// beyond the blocklets is a programming error.
uint64_t dun_blob_map_number_to_index(dun_blob_map_t *map, uint64_t n);
// Complete maps only. The range holding the byte at `offset`: its start and end offsets and its
// first and last record numbers. The search starts at *cursor (below the range count) and wraps
// round; *cursor becomes the range found, or 0 when the byte is not mapped.
bool dun_blob_map_find_segment(dun_blob_map_t *map, uint64_t offset, uint64_t *start, uint64_t *end, uint64_t *first,
                               uint64_t *last, uint64_t *cursor);
bool dun_blob_map_contains(const dun_blob_map_t *map, uint64_t offset);
// Whether some range overlaps the bytes; a length of 0 never does.
bool dun_blob_map_overlaps(const dun_blob_map_t *map, uint64_t offset, uint64_t length);
// The first gap between ranges (or before the first range) that ends after `from`: it starts
// at the larger of `from` and the end of the range before it. The space after the last range
// is never a hole. False, with 0 and 0, when there is none.
bool dun_blob_map_find_hole(const dun_blob_map_t *map, uint64_t from, uint64_t *start, uint64_t *length);

void dun_blob_map_get_range(const dun_blob_map_t *map, uint64_t i, uint64_t *first, uint64_t *last, uint64_t *offset,
                            uint64_t *length);
uint64_t dun_blob_map_get_count(const dun_blob_map_t *map);
