// dunmere/lib/dun_cluster_allocator.h: hands out cluster numbers to the transactions' cluster
// views and remembers every number handed out and not given back, so that two views never get
// the same cluster. Numbers come from the reserve stack (numbers given back with keep, last in
// first out, at most 10000), then from the reuse table; a partly filled "fill cluster" that a
// view released earlier may come back beside them.
//
// Its mutex, "cluster allocator mutex", comes before the reuse table's and the cluster table's.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_table dun_cluster_table_t;

enum : uint32_t {
    DUN_CLUSTER_ALLOCATOR_GUARD_HEAD = 0xE9620F78,
    DUN_CLUSTER_ALLOCATOR_GUARD_TAIL = 0xD728640F,
    DUN_CLUSTER_ALLOCATOR_DEAD_HEAD = 0x169DF087,
    DUN_CLUSTER_ALLOCATOR_DEAD_TAIL = 0x28D79BF0,
    DUN_CLUSTER_ALLOCATOR_RESERVE = 10000,   // numbers the reserve stack holds at most
};

typedef struct dun_cluster_allocator dun_cluster_allocator_t;

errstack_t *dun_cluster_allocator_create(dun_cluster_allocator_t **out, dun_cluster_table_t *table,
                                         dun_statistics_t *statistics, log_t *log, dun_settings_t *settings);
// Every number must have been given back (reserved numbers excepted).
void dun_cluster_allocator_destroy(dun_cluster_allocator_t *allocator);

// Appends `count` numbers to the array (u32 elements) and may return a fill cluster (else 0).
// A failure (10016 when the pool is full) leaves the array as it was and frees every number
// the call had taken.
errstack_t *dun_cluster_allocator_allocate(dun_cluster_allocator_t *allocator, uint32_t count, uint32_t *fill,
                                           array_t *clusters);
// Gives one number back: with keep it is reserved for the next allocate while the stack has
// room, else it is free for the reuse table.
void dun_cluster_allocator_free(dun_cluster_allocator_t *allocator, uint32_t cluster, int keep);
// Gives back every number of the array but the fill cluster, last first; a fill cluster (not
// 0) stays reserved and joins the fill clusters.
void dun_cluster_allocator_release(dun_cluster_allocator_t *allocator, uint32_t fill, const array_t *clusters,
                                   int keep);

// Forward to the reuse table (its mutex only).
errstack_t *dun_cluster_allocator_set_reusable(dun_cluster_allocator_t *allocator, uint32_t cluster, int reusable,
                                               uint32_t mode);
errstack_t *dun_cluster_allocator_correct_reusable(dun_cluster_allocator_t *allocator, uint32_t cluster,
                                                   int reusable);

// How many numbers are handed out or reserved (tests).
uint64_t dun_cluster_allocator_get_allocated_count(dun_cluster_allocator_t *allocator);
