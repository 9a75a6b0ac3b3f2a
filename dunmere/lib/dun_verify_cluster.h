// dunmere/lib/dun_verify_cluster.h: the check of one cluster, and the "verify cluster" job that
// runs it on the pool's work queue (type VC) for one cluster number and action.
//
// A check reads and verifies the cluster's blocklets, hands a corrupt cluster to the cluster
// repair, adds the cluster's statistics and makes the cluster allocator and the cluster table
// agree with the cluster's header. Corruption is not an error of the check: a cluster that the
// repair could not mend comes back with still_corrupt set and keeps its corrupt marks.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_cluster_context dun_cluster_context_t;

typedef struct dun_verify_cluster dun_verify_cluster_t;

enum : uint32_t {
    DUN_VERIFY_CLUSTER_GUARD_HEAD = 0x618807AF,
    DUN_VERIFY_CLUSTER_GUARD_TAIL = 0x172B8DE9,
    DUN_VERIFY_CLUSTER_DEAD_HEAD = 0x9E77F850,
    DUN_VERIFY_CLUSTER_DEAD_TAIL = 0xE8D47216,
};

// ---------------------------------------------------------------------------------------
// One cluster

// Modes: recovery counts only the blocklets already marked corrupt (no data is read);
// cluster-table-only examines no blocklet and only corrects the allocator and table flags;
// decompress also decompresses compressed blocklets and checks their hashes. `check_out` checks
// the cluster out with access flags 0x10 (reload) instead of 0. `context` may be NULL.
errstack_t *dun_verify_one_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_statistics_t *statistics,
                                   bool recovery, bool cluster_table_only, bool decompress,
                                   dun_cluster_context_t *context, uint32_t cluster, bool check_out,
                                   bool *still_corrupt, log_t *log);
// Adds one cluster's blocklet and usage statistics.
void dun_verify_cluster_statistics(const dun_cluster_t *cluster, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics);
// The same, with the usage lengths given rather than the cluster's own.
void dun_verify_cluster_statistics_at(const dun_cluster_t *cluster, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, uint64_t live_length, uint64_t truncated_length,
                                      uint64_t data_end);
// The state updates a completed cluster verify (not in recovery) allows.
void dun_verify_cluster_states_update(dun_dunmere_t *pool);
// DUN_STATES_STORE_COMPACT_CLUSTERS from the setting StoreCompactClusters.
void dun_verify_store_compact_state(const dun_settings_t *settings, dun_states_t *states);

// ---------------------------------------------------------------------------------------
// The "verify cluster" job. Exactly one of pool and transaction is given: on a transaction the
// check runs in it with the waiting caller's log, on a pool in a transaction of its own.
// `action` is DUN_VERIFY_CLUSTER or DUN_VERIFY_CLUSTER_FAST. The error slot (or NULL) becomes
// the job's first waiter slot. A cluster still corrupt after its repair fails the job with code
// 6. The job completes in one execution; a duplicate (same cluster and action) queued meanwhile
// merges its waiters and gets the same result.

dun_verify_cluster_t *dun_verify_cluster_create(uint32_t cluster, uint32_t action, dun_dunmere_t *pool,
                                                dun_transaction_t *transaction, log_t *log,
                                                errstack_t **error_slot);
dun_verify_cluster_t *dun_verify_cluster_create_on_pool(uint32_t cluster, uint32_t action, dun_dunmere_t *pool,
                                                        errstack_t **error_slot);
dun_verify_cluster_t *dun_verify_cluster_create_on_transaction(uint32_t cluster, uint32_t action,
                                                               dun_transaction_t *transaction, log_t *log,
                                                               errstack_t **error_slot);
void dun_verify_cluster_check(const dun_verify_cluster_t *item);

// The work-queue callbacks of type VC (the constructors register them).
uint32_t dun_verify_cluster_execute(void *item, log_t *log);
int dun_verify_cluster_compare(void *existing, void *incoming);
void dun_verify_cluster_merge(void *existing, void *incoming);
void dun_verify_cluster_progress(void *item, uint64_t *done, uint64_t *remaining);
void dun_verify_cluster_destroy(void *item, log_t *log);
