// dunmere/lib/dun_verify_references.h: the offline reference-count verify. It recounts the
// references to every blocklet of a set of clusters from the BLOBs that use them and corrects
// the counts the clusters store, while no BLOB changes (the caller holds the pool for exclusive
// writing).
//
// Clusters go in batches sized to ReferenceCountVerifyCacheSize. Each batch runs three phases
// on VerifyBlockletsThreadCount threads: "pop_refs" lists the batch clusters' hash prefixes,
// "calc_refs" walks every BLOB in storage order adding its references (a blocklet its cluster
// lacks gets a placeholder there and its BLOB the flag "Possibly Corrupt"), and "up_refs"
// corrects the stored counts, clears the suspect marks and compacts clusters that hold orphans.
// Counts saturate at BlockletTenureThreshold_. Only a run that completes every batch clears
// the pool's reference-count suspect states.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_cluster_iterator dun_cluster_iterator_t;

// What a run found, summed over its batches and threads.
typedef struct dun_verify_references_totals {
    uint64_t orphans;     // blocklets no BLOB references
    uint64_t high;        // stored counts above the recount
    uint64_t low;         // stored counts below the recount
    uint64_t tenure;      // stored counts at or above the tenure threshold
    uint64_t missing;     // referenced blocklets the cluster lacks
} dun_verify_references_totals_t;

void dun_verify_references_totals_add(dun_verify_references_totals_t *sum,
                                      const dun_verify_references_totals_t *totals);

// Over the listed clusters (u32 elements; NULL: every cluster). Code 8 for a list holding 0 or
// a number above the view's cluster limit, before anything is counted. `totals` may be NULL.
errstack_t *dun_verify_references_limited(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                          bool skip_compact, trm_observe_t *observe, const array_t *clusters,
                                          dun_verify_references_totals_t *totals);
// Over the clusters the iterator yields. `totals` may be NULL.
errstack_t *dun_verify_references(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                  dun_cluster_iterator_t *iterator, bool skip_compact, trm_observe_t *observe,
                                  dun_verify_references_totals_t *totals);

// The clusters of one batch for a memory budget: budget / (12 × capacity + 161), at least 1.
uint64_t dun_verify_references_batch_size(uint64_t budget, uint32_t capacity);
