// dunmere/lib/dun_blocklet_filter.h: a Bloom filter over the blocklets live BLOBs refer to, kept
// per cluster, for pools that run without reference counts. Liberation builds it for a group of
// clusters, feeds it every blocklet of every BLOB, and then brings each cluster's per-blocklet
// reference state into line with it: a blocklet the filter does not hold is surely unreferenced.
// The store path adds the blocklets it stores meanwhile, and registers the BLOBs it is writing so
// that a build adds them back.
//
// Locks: the filter's reader/writer mutex (build exclusive, everything else shared) before one
// slot mutex; the partial BLOB list's mutex alone, or before the filter mutex inside a build.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;

enum : uint32_t {
    DUN_BLOCKLET_FILTER_GUARD_HEAD = 0x2192DD88,
    DUN_BLOCKLET_FILTER_GUARD_TAIL = 0xF1769AE3,
    DUN_BLOCKLET_FILTER_DEAD_HEAD = 0xDE6D2277,
    DUN_BLOCKLET_FILTER_DEAD_TAIL = 0x0E89651C,
    DUN_BLOCKLET_FILTER_SLOTS = 128,
    DUN_BLOCKLET_FILTER_BITS_PER_ELEMENT = 7,
    DUN_BLOCKLET_FILTER_MINIMUM_HASH_WIDTH = 16,
};

// A filter with no cluster table and no bitmaps. The hint is the largest cluster count expected;
// each slot's bitmap holds 7 bits per (cluster of the slot x bits factor).
dun_blocklet_filter_t *dun_blocklet_filter_create(uint64_t cluster_count_hint, uint64_t bits_factor);
void dun_blocklet_filter_destroy(dun_blocklet_filter_t *filter);
// Registers the filter's hook (dun_hooks.h), through which the cluster cache applies a filter to
// a cluster it liberates; creating a filter registers it too.
void dun_blocklet_filter_register_hooks(void);
void dun_blocklet_filter_check(const dun_blocklet_filter_t *filter);

// Empties the filter and prepares one entry per cluster of `clusters` (u32 numbers; NULL: the
// numbers 0 .. largest count - 1, in a table that must already be large enough), then adds the
// partial BLOBs back. A number given twice is fatal. Returns the first error of those additions.
errstack_t *dun_blocklet_filter_build(dun_blocklet_filter_t *filter, const array_t *clusters, log_t *log);
// Adds every blocklet of the BLOB whose cluster has an entry; the blocklet list's read error.
errstack_t *dun_blocklet_filter_add_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob, log_t *log);
// The store path's addition of one stored blocklet (cluster 0, a pattern, has no entry).
void dun_blocklet_filter_add_blocklet(dun_blocklet_filter_t *filter, const void *hash, uint64_t hash_width,
                                      uint32_t cluster);
// 1 when the blocklet may be referenced (always for a cluster without an entry), 0 when it surely
// is not.
int dun_blocklet_filter_test(dun_blocklet_filter_t *filter, const void *hash, uint64_t hash_width, uint32_t cluster);
// Sets each blocklet's reference count of a held cluster to 1 or 0 as the filter answers (only
// where the answer differs from the recorded state); a cluster without an entry is left alone.
errstack_t *dun_blocklet_filter_apply(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                      dun_statistics_t *statistics);

// A BLOB whose store begins, and its end (stored or cancelled). The BLOB object must stay alive
// in between; a BLOB removed that was never added is fatal.
void dun_blocklet_filter_add_partial(dun_blocklet_filter_t *filter, dun_blob_t *blob);
void dun_blocklet_filter_remove_partial(dun_blocklet_filter_t *filter, dun_blob_t *blob);

// Bytes of the bitmaps and the cluster table.
uint64_t dun_blocklet_filter_get_memory_size(dun_blocklet_filter_t *filter);
