// dunmere/lib/dun_verify_cluster_tree.h: the check of every cluster an iterator yields, spread
// over VerifyThreadCount "verify_cluster" threads (a setting of 0 counts as 1). Corruption never
// ends the run: corrupt clusters go to the repair, and those it cannot mend keep their marks.
// Any other error of a cluster stops the dispatch at that thread's next poll; every thread is
// drained and the first error comes back.
//
// A run that ends while the online reference-count verify waits in its verifying-cluster-table
// phase completes that verify: the phase goes back to idle and the states are flushed.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_cluster_iterator dun_cluster_iterator_t;

// `full` decompresses compressed blocklets; `statistics` (or NULL) receives every cluster's
// statistics; `observe` (or NULL) is the progress observer whose cancel stops the run (10017).
errstack_t *dun_verify_cluster_tree(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                    dun_cluster_iterator_t *iterator, dun_statistics_t *statistics, bool recovery,
                                    bool cluster_table_only, bool full, trm_observe_t *observe);
// The number of verify threads a run uses: VerifyThreadCount, at least 1.
uint32_t dun_verify_cluster_thread_count(const dun_dunmere_t *pool);
// Destroys every thread of the array (of dun_verify_thread_t *) and the array; their kept
// errors, combined.
errstack_t *dun_verify_threads_destroy(array_t *threads);
