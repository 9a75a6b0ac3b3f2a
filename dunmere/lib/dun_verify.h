// dunmere/lib/dun_verify.h: the verify of a local pool. The driver runs the checks a mask of
// verify actions selects, in one fixed order, under the pool's access lock (kind "repository
// verify", so one verify at a time), publishes its progress as observations and ends with a
// verify status. Beside it: the check of one BLOB tag and of one cluster, the index and
// statistics checks the driver's steps run, and the two maintenance verifies the pool open
// calls for (after an unclean shutdown, after a StoreCompactClusters change).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_master_journal dun_master_journal_t;
typedef struct dun_index dun_index_t;
typedef struct dun_cycle_lock dun_cycle_lock_t;

// Verify actions, a mask of checks.
enum : uint32_t {
    DUN_VERIFY_CLUSTERS = 0x1,
    DUN_VERIFY_BLOB_INDEX = 0x2,
    DUN_VERIFY_BLOB_DATA = 0x4,
    DUN_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x8,
    DUN_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10,
    DUN_VERIFY_BLOCKLET_REFERENCES = 0x20,
    DUN_VERIFY_CLUSTER_TABLE = 0x40,
    DUN_VERIFY_CLUSTERS_FAST = 0x80,
    DUN_VERIFY_INDEX_FAST = 0x100,
    DUN_VERIFY_REPOPULATE_INDEX = 0x200,
    DUN_VERIFY_BLOB_DATA_FAST = 0x400,
    DUN_VERIFY_STATISTICS = 0x800,
    DUN_VERIFY_CLUSTER = 0x1000,         // one cluster, full check
    DUN_VERIFY_CLUSTER_FAST = 0x2000,    // one cluster, without decompression
    DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE = 0x4000,
    DUN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME = 0x10000,
    DUN_VERIFY_ACTIONS_ALL = 0x17FFF,  // every valid bit
};

// Verify depths: the masks that carry a depth name.
enum : uint32_t {
    DUN_VERIFY_DEPTH_DATA = 0x47,   // "Data": clusters, BLOB index, BLOB data, cluster table
    DUN_VERIFY_DEPTH_INDEX = 0x4F,  // "Index": Data and the index blocklet references
    DUN_VERIFY_DEPTH_FULL = 0x7F,   // "Full": Index, index cluster and blocklet references
};

// The verify status a run ends with.
typedef uint32_t dun_verify_status_t;
enum : uint32_t {
    DUN_VERIFY_STATUS_OK = 0,         // "OK"
    DUN_VERIFY_STATUS_CORRUPT = 1,    // "Corrupt": a BLOB with missing or corrupt data
    DUN_VERIFY_STATUS_ERROR = 2,      // "Error"
    DUN_VERIFY_STATUS_REQUESTED = 3,  // a single-cluster check queued and not waited for
};

// The steps the progress texts name: 0 is "Initialising", 5 the statistics fix; the others are
// the action bits of their steps. 0x10000 shows as 0x4000.
enum : uint32_t {
    DUN_VERIFY_STEP_INITIALISING = 0,
    DUN_VERIFY_STEP_STATISTICS_FIX = 5,
};

// The observation names a run publishes in its session's registry.
#define DUN_VERIFY_OBSERVE_DEPTH "Verify Depth"
#define DUN_VERIFY_OBSERVE_COMPLETED "Verification Completed"
#define DUN_VERIFY_OBSERVE_PENDING "Verification Pending"
#define DUN_VERIFY_OBSERVE_CURRENT "Currently Verifying"
#define DUN_VERIFY_OBSERVE_STATUS "Verify Status"

// The name of one action bit; NULL for anything else.
const char *dun_verify_action_name(uint32_t action);
// A mask is valid when it is 0 or has no bit outside DUN_VERIFY_ACTIONS_ALL.
bool dun_verify_actions_valid(uint32_t actions);
// True only for DUN_VERIFY_CLUSTER and DUN_VERIFY_CLUSTER_FAST.
bool dun_verify_action_is_cluster(uint32_t action);
// "Data", "Index" or "Full" for the depth masks; NULL for any other.
const char *dun_verify_depth_name(uint32_t actions);
// The observation callback of "Verify Status": context is a dun_verify_status_t; writes "OK",
// "Corrupt" or "Error", else "Unavailable" with code -1 "Unknown Verify Status.".
errstack_t *dun_verify_status_text(void *context, char *buffer);
// The three progress texts of a mask at a step, each a ", "-joined list of step names.
// Code 8 when the mask holds both 0x4000 and 0x10000.
typedef struct dun_verify_progress {
    char completed[200];
    char current[200];
    char pending[200];
} dun_verify_progress_t;
errstack_t *dun_verify_progress_text(uint32_t actions, uint32_t step, dun_verify_progress_t *out);

// VerifyBlockletsThreadCount, held to 1..1000.
uint32_t dun_verify_blocklets_thread_count(const dun_settings_t *settings);
// Verifies every sub-tree of the pool's BLOB tree (only the heaps with `heap_only`).
errstack_t *dun_verify_blob_sub_trees(dun_dunmere_t *pool, log_t *log, bool heap_only);

// Tests: called with the step (DUN_VERIFY_STEP_* or an action bit) as each step of a run
// publishes its progress texts; NULL removes it.
typedef void (*dun_verify_step_fn)(uint32_t step);
void dun_verify_set_step_hook(dun_verify_step_fn hook);

// Code 7 on an analysis pool (PoolType_ 1): a verify is unsupported there.
errstack_t *dun_verify_check_pool_type(const dun_dunmere_t *pool);
// Code 8 when a cluster list may not limit a reference-count verify: compact disabled, or the
// pool's reference counts in doubt.
errstack_t *dun_verify_check_limited_references(dun_dunmere_t *pool);

// The verify of a pool, on a transaction not in an operation. `actions` a mask (0 runs no step
// and only clears the unclean-shutdown state); `skip_compact` goes to the offline reference
// verify; `clusters` (u32 elements, or NULL) limits the reference-count steps. *status is 0 at
// the start and the final status at the end. A second verify meanwhile fails with 10019. A mask
// with both 0x4000 and 0x10000, or a resume with a cluster list, fails with code 8.
errstack_t *dun_verify(dun_transaction_t *transaction, log_t *log, uint32_t actions, uint8_t skip_compact,
                       const array_t *clusters, dun_verify_status_t *status);
// Checks every stored instance of one tag. *valid is 1 when one checked clean; a corruption
// finding is not an error (NULL with *valid 0).
errstack_t *dun_verify_blob_request(dun_transaction_t *transaction, log_t *log, const void *tag, uint8_t *valid);
// Queues the check of one cluster (action DUN_VERIFY_CLUSTER or _FAST) at high priority; with
// `wait` returns after it ran, else at once with status 3. Code 8 for a cluster past the limit.
errstack_t *dun_verify_cluster_request(dun_transaction_t *transaction, log_t *log, uint32_t action,
                                       uint32_t cluster, uint8_t wait, dun_verify_status_t *status);

// ---------------------------------------------------------------------------------------
// The index and statistics checks of the driver's steps. Each runs inside an operation the
// caller has begun, through the transaction's cluster view; `observe` (or NULL) may cancel.

// Checks every index cycle against the view's cluster limit.
errstack_t *dun_verify_index(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe);
// Re-adds the index links each cluster's header calls for ("Index missing links ... Fixed.").
errstack_t *dun_verify_cluster_header_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                            trm_observe_t *observe);
// One cluster's links; `stop_early` ends at a first hash already linked.
errstack_t *dun_verify_cluster_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, uint32_t cluster,
                                     bool stop_early, bool *fixed);
// Locks the cycle of a hash without ever waiting for it while *held_cluster (or NULL) is held:
// on a conflict the cluster is released (*held_cluster becomes NULL) before waiting.
errstack_t *dun_verify_lock_hash(dun_index_t *index, log_t *log, dun_cluster_view_t *view,
                                 dun_cluster_t **held_cluster, const void *hash, dun_cycle_lock_t *cycle_lock);
// Drops the index entries whose cluster lies past the limit or lacks the hash.
errstack_t *dun_verify_index_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe);
// Rebuilds an empty index from the clusters; code 7 when it holds any entry.
errstack_t *dun_verify_repopulate_index(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                        trm_observe_t *observe);

// Sets DUN_STAT_DISK in `statistics` to the pool's disk usage.
errstack_t *dun_verify_disk_statistic(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                      dun_statistics_t *statistics);
// Corrects the live statistics from the computed ones, carrying in what changed since `before`.
void dun_verify_fix_statistics(log_t *log, const dun_statistics_t *before, dun_statistics_t *live,
                               dun_statistics_t *computed);
// Recomputes every statistic from the BLOBs and clusters and corrects the live ones.
errstack_t *dun_verify_statistics(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe);

// ---------------------------------------------------------------------------------------
// Maintenance verifies, each inside an operation the caller has begun.

// After an unclean shutdown: checks what the master journal names and removes partially
// deleted BLOBs. The integrity check is completed only after the recount below, so that a
// recount cut short is due again at the next open.
errstack_t *dun_verify_recovery(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                dun_master_journal_t *journal, trm_observe_t *observe, dun_verify_status_t *status);
// After an unclean shutdown, while no BLOB changes (the caller holds the pool for exclusive
// writing): removes the BLOBs no store committed, recounts every cluster's reference counts
// from the BLOBs (the blocklets only those held keep a count of 0, and their clusters are left
// for the next compaction), and recomputes the statistics. A store's counts reach its
// clusters before its BLOB is committed, and the statistics file is saved only now and then,
// so after a crash neither tells what the pool holds.
errstack_t *dun_verify_recount(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe);
// Whether the pool holds a BLOB no store committed.
bool dun_verify_has_uncommitted(dun_dunmere_t *pool, log_t *log);
// Gives back the references the BLOBs no store committed hold, and removes them, while no store
// runs (the caller holds the pool for exclusive writing through `transaction`). After a clean
// shutdown their lists are whole: a store ended by a hard termination saved its list before it
// flagged its BLOB "Cancelled", and a delete cancelled the same way kept the rest of its list.
errstack_t *dun_verify_release_uncommitted(dun_transaction_t *transaction, log_t *log);
// After a StoreCompactClusters change: brings the cluster table up to date for the clusters
// flagged "compact" and records the setting in DUN_STATES_STORE_COMPACT_CLUSTERS.
errstack_t *dun_verify_cluster_reuse_table(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                           trm_observe_t *observe);

// The maintenance a pool open calls for, each in a transaction of its own: the reuse table
// verify when StoreCompactClusters differs from what the states record; after an unclean
// shutdown the recovery verify with the recount, before returning when `foreground`, else on
// the pool's background thread (the close joins it; `log` must outlive the pool's close);
// after a clean one, the release of the BLOBs no store committed.
// A recovery that could not write for want of space leaves the pool open for reads and deletes
// (logged at level Warning), with the integrity check on, and waits for room.
errstack_t *dun_verify_after_open(dun_dunmere_t *pool, bool foreground, log_t *log);
// Starts that recovery again on the pool's background thread when it waits for room and the
// pool has more room (its reserve and its filesystem's free space) than when it could not write.
// Cheap when it does not wait: every transaction's end calls it (through its hook).
void dun_verify_recovery_when_room(dun_dunmere_t *pool);
// Registers the verify's hooks (dun_hooks.h): the recovery's start when room is made.
void dun_verify_register_hooks(void);

// Keeps one of two errors (either may be NULL) and destroys the other: a hard error outranks a
// finding (code 5 not found, 6 corrupt); between equals the first stays.
// The preconditions of a request (the online reference verify is either started or resumed, and a
// resume goes on over the clusters it began with), refused with code 8 before anything is touched.
errstack_t *dun_verify_screen(uint32_t actions, const array_t *clusters);

errstack_t *dun_verify_combine_errors(errstack_t *first, errstack_t *second);
