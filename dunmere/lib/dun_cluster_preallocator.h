// dunmere/lib/dun_cluster_preallocator.h: a background thread, "preallocator", that keeps the
// body files of cluster numbers allocated up to a horizon ahead of the numbers in use, so that
// disk space is claimed in large sequential steps. A request for cluster n moves the horizon
// to n + ClusterAllocateHighThreshold (at most MaxClusterCount) when fewer than
// ClusterAllocateLowThreshold numbers remain ahead, and returns once n's file is allocated.
// A failed pass is stored and the thread idles until the next request clears it.
//
// Made only when ClusterAllocateHighThreshold is not 0 (verified settings keep it 0).
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;

enum : uint32_t {
    DUN_CLUSTER_PREALLOCATOR_GUARD_HEAD = 0xBF6751AE,
    DUN_CLUSTER_PREALLOCATOR_GUARD_TAIL = 0xAA2C9307,
    DUN_CLUSTER_PREALLOCATOR_DEAD_HEAD = 0x4098AE51,
    DUN_CLUSTER_PREALLOCATOR_DEAD_TAIL = 0x55D36CF8,
};

typedef struct dun_cluster_preallocator dun_cluster_preallocator_t;

errstack_t *dun_cluster_preallocator_create(dun_cluster_preallocator_t **out, log_t *log,
                                            dun_cluster_body_tree_t *body_tree, dun_statistics_t *statistics,
                                            dun_settings_t *settings);
// Returns once cluster n's body file is allocated, or with a copy of the stored failure.
errstack_t *dun_cluster_preallocator_request(dun_cluster_preallocator_t *preallocator, uint32_t cluster);
// Stops the thread and removes every preallocated body that was never written.
errstack_t *dun_cluster_preallocator_destroy(dun_cluster_preallocator_t *preallocator);

// The horizon: the highest number the thread has been asked to allocate (tests).
uint32_t dun_cluster_preallocator_get_requested(dun_cluster_preallocator_t *preallocator);
