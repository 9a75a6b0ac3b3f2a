// dunmere/lib/dun_sort_blocklet.h: the 32-byte sort entry of the blocklet lists the store
// engine orders when it deletes and reads BLOBs, and the sorts over arrays of them. All
// comparisons are unsigned; equal keys keep no particular order.
#pragma once
#include <stdint.h>

typedef struct array array_t;

typedef struct dun_sort_blocklet {
    uint64_t prefix;     // the blocklet hash's prefix
    uint32_t cluster;
    uint32_t group;      // an ordering key the caller derives from the cluster
    void *reference;     // 0 when made; the caller's to use
    uint64_t index;      // the blocklet's number in its BLOB
} dun_sort_blocklet_t;

static_assert(sizeof(dun_sort_blocklet_t) == 32, "sort entries are 32 bytes");

void dun_sort_blocklet_initialise(dun_sort_blocklet_t *entry, uint32_t cluster, uint64_t prefix, uint32_t group,
                                  uint64_t index);
void dun_sort_blocklet_by_group_cluster_prefix(array_t *list);
void dun_sort_blocklet_by_group_index(array_t *list);
void dun_sort_blocklet_by_index(array_t *list);
void dun_sort_blocklet_by_reference(array_t *list);   // descending
// How many sort entries a buffer of `buffer_size` bytes holds, at least 1 and at most n.
uint64_t dun_sort_blocklet_batch_count(uint64_t n, uint64_t buffer_size);
