// dunmere/lib/dun_blocklet_filter_apply.h: how liberation and the cluster view's update reach
// the blocklet filter: one call that sets each blocklet of a cluster referenced or unreferenced
// as the filter's record for that cluster says (a cluster without a record is left unchanged;
// the cluster becomes modified when a count changes).
//
// The filter itself is built elsewhere; it installs its apply routine once per process, and
// tests install a stand-in. With none installed (the store paths today) every cluster is left
// unchanged, and so is every cluster when the filter is NULL.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
typedef struct dun_blob dun_blob_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;

typedef errstack_t *(*dun_blocklet_filter_apply_t)(dun_blocklet_filter_t *filter, dun_cluster_t *cluster,
                                                   log_t *log, dun_statistics_t *statistics);

// Installs (or, with NULL, removes) the routine dun_blocklet_filter_apply runs.
void dun_blocklet_filter_set_apply(dun_blocklet_filter_apply_t apply);
errstack_t *dun_blocklet_filter_apply(dun_blocklet_filter_t *filter, dun_cluster_t *cluster, log_t *log,
                                      dun_statistics_t *statistics);

// What a store tells the filter: a new BLOB it is writing (attach), each blocklet it appends
// with the cluster that holds it (add; cluster 0 for a pattern), and the end of that BLOB
// (detach). Installed once per process like the apply routine; with none installed, or with a
// NULL filter, the calls do nothing.
typedef struct dun_blocklet_filter_store_calls {
    void (*attach_blob)(dun_blocklet_filter_t *filter, dun_blob_t *blob);
    void (*add)(dun_blocklet_filter_t *filter, const dun_blocklet_hash_t *hash, uint32_t cluster);
    void (*detach_blob)(dun_blocklet_filter_t *filter, dun_blob_t *blob);
} dun_blocklet_filter_store_calls_t;

// The record must outlive its installation (a static one); NULL removes the calls.
void dun_blocklet_filter_set_store_calls(const dun_blocklet_filter_store_calls_t *calls);
void dun_blocklet_filter_attach_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob);
void dun_blocklet_filter_add(dun_blocklet_filter_t *filter, const dun_blocklet_hash_t *hash, uint32_t cluster);
void dun_blocklet_filter_detach_blob(dun_blocklet_filter_t *filter, dun_blob_t *blob);
