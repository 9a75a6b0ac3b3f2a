// dunmere/lib/dun_cluster_cache_index.h: the cluster cache index, an in-memory map from the
// 64-bit hash prefix of a blocklet to the numbers of the cached clusters that hold a blocklet
// with that prefix, so that matching finds blocklets of cached clusters without the on-disk
// blocklet index. The cluster cache keeps it in step with the clusters it holds.
//
// It is sized from the cache's cluster count (the map holds that many clusters' blocklet
// capacity) and never grows on its own. An add checks for room before each entry; when there
// is none it stops, sets the full flag (never cleared) and warns once "Cluster cache index is
// full.". A resize builds a map for the new count (never below the entries held) and copies
// every entry.
//
// Adds, removes, lookups and the figures take the index's reader/writer lock shared (they
// rely on the map's own zone locks among themselves); a resize takes it exclusive.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;

enum : uint32_t {
    DUN_CLUSTER_CACHE_INDEX_GUARD_HEAD = 0xB8CC98BD,
    DUN_CLUSTER_CACHE_INDEX_GUARD_TAIL = 0x8DD312E9,
    DUN_CLUSTER_CACHE_INDEX_DEAD_HEAD = 0x47336742,
    DUN_CLUSTER_CACHE_INDEX_DEAD_TAIL = 0x722CED16,
    DUN_CLUSTER_CACHE_INDEX_RECORD_SIZE = 48,   // added to the map's memory
};

typedef struct dun_cluster_cache_index dun_cluster_cache_index_t;

// A failure to make the lock is code 10009; the map's is returned as it comes.
errstack_t *dun_cluster_cache_index_create(const dun_settings_t *settings, dun_states_t *states, log_t *log,
                                           uint64_t cluster_count, dun_cluster_cache_index_t **out);
void dun_cluster_cache_index_destroy(dun_cluster_cache_index_t *index);
void dun_cluster_cache_index_check(const dun_cluster_cache_index_t *index);

// Enters (prefix of blocklet i, cluster number) for i in [first, first + count): only live
// blocklets unless `all` is set. A cluster numbered 0 is a programming error.
void dun_cluster_cache_index_add_range(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster,
                                       uint32_t first, uint32_t count, bool all);
void dun_cluster_cache_index_add_cluster(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster, bool all);
void dun_cluster_cache_index_remove_cluster(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster);
// Only the blocklets that are not live.
void dun_cluster_cache_index_remove_unreferenced(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster);
// Appends the cached clusters holding the prefix to `clusters` (u32 elements) and returns how
// many; a lookup that finds any counts one DUN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT.
uint32_t dun_cluster_cache_index_lookup(dun_cluster_cache_index_t *index, dun_statistics_t *statistics,
                                        uint64_t prefix, array_t *clusters);

uint64_t dun_cluster_cache_index_get_count(dun_cluster_cache_index_t *index);
uint64_t dun_cluster_cache_index_get_capacity(dun_cluster_cache_index_t *index);
uint64_t dun_cluster_cache_index_get_memory(dun_cluster_cache_index_t *index);
// The map's predicted memory for one cluster's blocklet capacity; needs no index.
uint64_t dun_cluster_cache_index_predict_memory_per_cluster(const dun_settings_t *settings, dun_states_t *states);
bool dun_cluster_cache_index_is_full(dun_cluster_cache_index_t *index);

// A map for `cluster_count` clusters, never for fewer entries than it holds; unchanged when the
// capacity would not change. When the new map cannot be made the old one stays.
errstack_t *dun_cluster_cache_index_resize(log_t *log, dun_cluster_cache_index_t *index,
                                           const dun_settings_t *settings, dun_states_t *states,
                                           uint64_t cluster_count);
