// dunmere/lib/dun_defer_blob_stitches.h: the stitches a stitch master put off, kept per source
// BLOB tag in the order they were requested, so that all ranges of one source can be written
// through one open source. Bounded in distinct sources and in stitch records: every record is
// allocated at creation, and a stitch that does not fit is simply not deferred.
//
// Used by one stitch master, on one thread.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct dun_defer_blob_stitches dun_defer_blob_stitches_t;

enum : uint32_t {
    DUN_DEFER_BLOB_STITCHES_GUARD_HEAD = 0x37D4A942,
    DUN_DEFER_BLOB_STITCHES_GUARD_TAIL = 0xC20FB621,
    DUN_DEFER_BLOB_STITCHES_DEAD_HEAD = 0xC82B56BD,
    DUN_DEFER_BLOB_STITCHES_DEAD_TAIL = 0x3DF049DE,
};

dun_defer_blob_stitches_t *dun_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t records,
                                                          uint64_t tag_width);
void dun_defer_blob_stitches_check(const dun_defer_blob_stitches_t *store);
// True when the stitch was deferred; false when no record is free or the tag would be a new
// source beyond the maximum. `tag` holds the store's tag width; `length` is not 0.
bool dun_defer_blob_stitches_add(dun_defer_blob_stitches_t *store, const void *tag, uint64_t tag_width,
                                 uint64_t source_offset, uint64_t destination_offset, uint64_t length,
                                 uint8_t option);
// Some source that has deferred stitches: its tag into `tag` (the tag width).
bool dun_defer_blob_stitches_first_source(const dun_defer_blob_stitches_t *store, void *tag);
bool dun_defer_blob_stitches_has(const dun_defer_blob_stitches_t *store, const void *tag);
// Takes out the source's oldest stitch; false when it has none.
bool dun_defer_blob_stitches_take(dun_defer_blob_stitches_t *store, const void *tag, uint64_t *source_offset,
                                  uint64_t *destination_offset, uint64_t *length, uint8_t *option);
void dun_defer_blob_stitches_clear(dun_defer_blob_stitches_t *store);
uint64_t dun_defer_blob_stitches_source_count(const dun_defer_blob_stitches_t *store);
uint64_t dun_defer_blob_stitches_record_count(const dun_defer_blob_stitches_t *store);
// The store must be empty.
void dun_defer_blob_stitches_destroy(dun_defer_blob_stitches_t *store);
