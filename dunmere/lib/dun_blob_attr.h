// dunmere/lib/dun_blob_attr.h: the main attributes of one stored BLOB, as a listing of a store
// hands them out (the query iterators, QueryAllBLOBs): its tag, length, summed reference count,
// flags, cluster figures and the first instance's data position. A position of all ones means
// unknown.
#pragma once
#include <stdint.h>

#include <deque>

typedef struct dun_blob_attr dun_blob_attr_t;

enum : uint32_t {
    DUN_BLOB_ATTR_GUARD_HEAD = 0xD9520F87,
    DUN_BLOB_ATTR_GUARD_TAIL = 0xE628641E,
    DUN_BLOB_ATTR_DEAD_HEAD = 0x26ADF078,
    DUN_BLOB_ATTR_DEAD_TAIL = 0x19D79BE1,
};

// Attributes objects in the order a listing produced them; the holder destroys what it pops.
typedef std::deque<dun_blob_attr_t *> dun_blob_attr_queue_t;

// A tag of `tag_width` zero bytes (at most 32), every number 0 and the position all ones.
dun_blob_attr_t *dun_blob_attr_create(uint64_t tag_width);
// Every field but the data position, which the copy leaves unknown.
dun_blob_attr_t *dun_blob_attr_copy(const dun_blob_attr_t *attributes);
void dun_blob_attr_destroy(dun_blob_attr_t *attributes);
void dun_blob_attr_check(const dun_blob_attr_t *attributes);
// Destroys every object of the queue and empties it.
void dun_blob_attr_queue_clear(dun_blob_attr_queue_t *queue);

// `length` at most the tag width; the rest of the tag is zeroed.
void dun_blob_attr_set_tag(dun_blob_attr_t *attributes, const void *bytes, uint64_t length);
void dun_blob_attr_set_length(dun_blob_attr_t *attributes, uint64_t length);
void dun_blob_attr_set_reference_count(dun_blob_attr_t *attributes, uint32_t count);
void dun_blob_attr_set_flags(dun_blob_attr_t *attributes, uint32_t flags);
void dun_blob_attr_set_clusters(dun_blob_attr_t *attributes, uint32_t unique, uint32_t lowest, uint32_t highest);
void dun_blob_attr_set_position(dun_blob_attr_t *attributes, uint64_t position);

// The tag's bytes; *width (may be NULL) gets the tag width.
const uint8_t *dun_blob_attr_get_tag(const dun_blob_attr_t *attributes, uint64_t *width);
uint64_t dun_blob_attr_get_length(const dun_blob_attr_t *attributes);
uint32_t dun_blob_attr_get_reference_count(const dun_blob_attr_t *attributes);
uint32_t dun_blob_attr_get_flags(const dun_blob_attr_t *attributes);
uint32_t dun_blob_attr_get_unique_clusters(const dun_blob_attr_t *attributes);
uint32_t dun_blob_attr_get_lowest_cluster(const dun_blob_attr_t *attributes);
uint32_t dun_blob_attr_get_highest_cluster(const dun_blob_attr_t *attributes);
uint64_t dun_blob_attr_get_position(const dun_blob_attr_t *attributes);
