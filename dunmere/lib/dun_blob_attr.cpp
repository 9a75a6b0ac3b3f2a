// BLOB attributes objects.
#include "dunmere/lib/dun_blob_attr.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

// One flat allocation with no inner pointers: the tag lies inline at its maximum width and
// tag_width says how many of its bytes count. Functions that take an object check its guards
// before they touch a field, so a NULL or overwritten object stops at an assertion. Nothing here
// takes a lock; an object shared between threads needs one from its holder.
struct dun_blob_attr {
    uint32_t head_guard;
    // Fixed at creation: no setter changes it, and it bounds what set_tag accepts.
    uint64_t tag_width;
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    uint64_t length;
    uint32_t reference_count;
    uint32_t flags;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    // Stays all ones until set_position, so a reader must test for that value before using it as a
    // position.
    uint64_t position;
    // Kept last, so that a write running past the fields before it shows up in the next check.
    uint32_t tail_guard;
};

void dun_blob_attr_check(const dun_blob_attr_t *attributes) {
    TRM_ASSERT(attributes != nullptr, "Blob attributes object is NULL.");
    TRM_ASSERT(attributes->head_guard == DUN_BLOB_ATTR_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(attributes->tail_guard == DUN_BLOB_ATTR_GUARD_TAIL, "Magic2.");
}

dun_blob_attr_t *dun_blob_attr_create(uint64_t tag_width) {
    // Checked before the width is stored, because set_tag later trusts tag_width to keep its copy
    // inside the inline array.
    TRM_ASSERT(tag_width <= DUN_BLOB_TAG_MAX_WIDTH, "Tag width %lu is too large.", (unsigned long)tag_width);
    auto *attributes = static_cast<dun_blob_attr_t *>(trm_mem_alloc(sizeof(dun_blob_attr_t)));
    // Zeroing the whole object gives the tag and all numbers their defaults; only what differs
    // from 0 is set below.
    memset(static_cast<void *>(attributes), 0, sizeof *attributes);
    attributes->head_guard = DUN_BLOB_ATTR_GUARD_HEAD;
    attributes->tag_width = tag_width;
    attributes->position = ~uint64_t{0};
    attributes->tail_guard = DUN_BLOB_ATTR_GUARD_TAIL;
    return attributes;
}

dun_blob_attr_t *dun_blob_attr_copy(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    // Going through create gives the copy its own guards and the unknown position; the fields are
    // then carried over one by one.
    dun_blob_attr_t *copy = dun_blob_attr_create(attributes->tag_width);
    // Copies the full array and not just tag_width bytes, so the zero tail comes along too.
    memcpy(copy->tag, attributes->tag, sizeof copy->tag);
    copy->length = attributes->length;
    copy->reference_count = attributes->reference_count;
    copy->flags = attributes->flags;
    copy->unique_clusters = attributes->unique_clusters;
    copy->lowest_cluster = attributes->lowest_cluster;
    copy->highest_cluster = attributes->highest_cluster;
    return copy;
}

void dun_blob_attr_destroy(dun_blob_attr_t *attributes) {
    if (attributes == nullptr) return;
    dun_blob_attr_check(attributes);
    // The guards are overwritten before the memory is freed, so a late use that still finds the
    // old bytes fails the check.
    attributes->head_guard = DUN_BLOB_ATTR_DEAD_HEAD;
    attributes->tail_guard = DUN_BLOB_ATTR_DEAD_TAIL;
    attributes->length = attributes->position = 0;
    attributes->reference_count = attributes->flags = 0;
    attributes->unique_clusters = attributes->lowest_cluster = attributes->highest_cluster = 0;
    trm_mem_free(attributes);
}

void dun_blob_attr_queue_clear(dun_blob_attr_queue_t *queue) {
    // The queue holds plain pointers, so clearing it alone would leak the objects. Until the clear
    // below, its entries point to freed memory.
    for (dun_blob_attr_t *attributes : *queue) dun_blob_attr_destroy(attributes);
    queue->clear();
}

// The width of the object does not change. With a width of 16 and a length of 8, bytes 8 to 15
// become zero and the tag still counts as 16 bytes wide. `bytes` is not read when the length is 0.
void dun_blob_attr_set_tag(dun_blob_attr_t *attributes, const void *bytes, uint64_t length) {
    dun_blob_attr_check(attributes);
    TRM_ASSERT(length <= attributes->tag_width, "Tag of %lu bytes is wider than %lu.", (unsigned long)length,
               (unsigned long)attributes->tag_width);
    // Must come before the copy: otherwise a short tag set over a longer one would keep the end of
    // the old tag. It also means `bytes` must not point into this object's own tag.
    memset(attributes->tag, 0, sizeof attributes->tag);
    if (length > 0) memcpy(attributes->tag, bytes, length);
}

void dun_blob_attr_set_length(dun_blob_attr_t *attributes, uint64_t length) {
    dun_blob_attr_check(attributes);
    attributes->length = length;
}

void dun_blob_attr_set_reference_count(dun_blob_attr_t *attributes, uint32_t count) {
    dun_blob_attr_check(attributes);
    attributes->reference_count = count;
}

void dun_blob_attr_set_flags(dun_blob_attr_t *attributes, uint32_t flags) {
    dun_blob_attr_check(attributes);
    attributes->flags = flags;
}

void dun_blob_attr_set_clusters(dun_blob_attr_t *attributes, uint32_t unique, uint32_t lowest, uint32_t highest) {
    dun_blob_attr_check(attributes);
    attributes->unique_clusters = unique;
    attributes->lowest_cluster = lowest;
    attributes->highest_cluster = highest;
}

void dun_blob_attr_set_position(dun_blob_attr_t *attributes, uint64_t position) {
    dun_blob_attr_check(attributes);
    attributes->position = position;
}

// Returns a pointer into the object, not a copy: it ends with the object, and a later set_tag
// changes the bytes behind it.
const uint8_t *dun_blob_attr_get_tag(const dun_blob_attr_t *attributes, uint64_t *width) {
    dun_blob_attr_check(attributes);
    if (width != nullptr) *width = attributes->tag_width;
    return attributes->tag;
}

uint64_t dun_blob_attr_get_length(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->length;
}

uint32_t dun_blob_attr_get_reference_count(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->reference_count;
}

uint32_t dun_blob_attr_get_flags(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->flags;
}

uint32_t dun_blob_attr_get_unique_clusters(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->unique_clusters;
}

uint32_t dun_blob_attr_get_lowest_cluster(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->lowest_cluster;
}

uint32_t dun_blob_attr_get_highest_cluster(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->highest_cluster;
}

uint64_t dun_blob_attr_get_position(const dun_blob_attr_t *attributes) {
    dun_blob_attr_check(attributes);
    return attributes->position;
}
