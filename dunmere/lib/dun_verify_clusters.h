// dunmere/lib/dun_verify_clusters.h: the "verify clusters" job (work-queue type SCF, the
// scrubbing of all clusters): each execution checks one cluster, so several work-queue threads
// check different clusters at once, each with a cluster context of its own taken from a busy
// bitmap of VerifyThreadCount contexts. Clusters flagged "verified" in the cluster table are
// skipped; each checked cluster gets the flag (unless cluster-table-only), so a later run skips
// it until the scrub scheduling clears the flags.
//
// The job runs in a transaction of its own, in one shared-read operation taken at its first
// execution. Its started and finished times go to the pool states
// DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME and _FINISHED_TIME.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_statistics dun_statistics_t;

typedef struct dun_verify_clusters dun_verify_clusters_t;

enum : uint32_t {
    DUN_VERIFY_CLUSTERS_GUARD_HEAD = 0x856EDAB1,
    DUN_VERIFY_CLUSTERS_GUARD_TAIL = 0x4B673A18,
    DUN_VERIFY_CLUSTERS_DEAD_HEAD = 0x7A91254E,
    DUN_VERIFY_CLUSTERS_DEAD_TAIL = 0xB498C5E7,
};

// Starts the job's transaction and its iterator (in recovery over the clusters the master
// journal left open, else over all clusters). The error slot (or NULL) becomes the first waiter
// slot. A failure leaves nothing behind.
errstack_t *dun_verify_clusters_create(dun_dunmere_t *pool, dun_statistics_t *statistics, bool recovery,
                                       bool cluster_table_only, bool decompress, log_t *log,
                                       errstack_t **error_slot, dun_verify_clusters_t **out);
void dun_verify_clusters_check(const dun_verify_clusters_t *item);
// "recovery, " or "non-recovery, ", then "cluster-table-only, " or "non-cluster-table-only, ",
// then "decompress" or "non-decompress".
rope_t *dun_verify_clusters_description(bool recovery, bool cluster_table_only, bool decompress);

// The work-queue callbacks of type SCF (the constructor registers them).
uint32_t dun_verify_clusters_execute(void *item, log_t *log);
int dun_verify_clusters_compare(void *existing, void *incoming);
void dun_verify_clusters_merge(void *existing, void *incoming);
void dun_verify_clusters_progress(void *item, uint64_t *done, uint64_t *remaining);
void dun_verify_clusters_destroy(void *item, log_t *log);
