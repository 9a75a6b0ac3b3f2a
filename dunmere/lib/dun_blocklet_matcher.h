// dunmere/lib/dun_blocklet_matcher.h: decides whether a blocklet about to be stored in a local
// pool is already there. It looks in the cluster the store is filling, in the clusters the
// cluster cache knows to hold the hash prefix, and in the blocklet index (first what is in
// memory, then buckets read from disk while the BLOB's budget allows). A candidate must hold a
// blocklet with the same full hash and, as the caller asks, the same length or the same data;
// a full-hash match whose length or data differ is a hash collision, flagged on the stored
// blocklet so that later matches compare data. A stored blocklet whose data are missing or
// corrupt is repaired from the incoming one when it fits. An index entry naming a cluster that
// does not hold the blocklet is stale: the cycle lock collects it and its unlock deletes it.
//
// The matcher never waits for a cycle lock while it holds a cluster from the view: with a
// current cluster it try-locks, and on failure releases the cluster before it blocks.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_blob_budget dun_blob_budget_t;
typedef struct dun_blocklet_hash dun_blocklet_hash_t;
typedef struct dun_parsed_blocklet dun_parsed_blocklet_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_view dun_cluster_view_t;
typedef struct dun_cycle_lock dun_cycle_lock_t;

enum : uint32_t {
    DUN_BLOCKLET_MATCH_GUARD_HEAD = 0x8606E513,
    DUN_BLOCKLET_MATCH_GUARD_TAIL = 0xD626DCFF,
    DUN_BLOCKLET_MATCH_DEAD_HEAD = 0x79F91AEC,
    DUN_BLOCKLET_MATCH_DEAD_TAIL = 0x29D92300,
};

// The stored-blocklet flag the matcher sets when it meets a hash collision: later matches of
// that blocklet compare data.
enum : uint32_t { DUN_BLOCKLET_HASH_COLLISION_SEEN = 0x00000001 };

// Where the match calls look.
enum : uint32_t {
    DUN_BLOCKLET_MATCHER_CURRENT = 0x1,   // the cluster at hand
    DUN_BLOCKLET_MATCHER_INDEX = 0x2,     // the index, without bucket reads
    DUN_BLOCKLET_MATCHER_CACHE = 0x4,     // the cluster cache's candidates
    DUN_BLOCKLET_MATCHER_DISK = 0x8,      // the index's buckets on disk, within the budget
};

// Which stored blocklets may match, by their copy flag.
enum : uint32_t {
    DUN_BLOCKLET_MATCH_COPY_NONE = 0,   // only blocklets without it
    DUN_BLOCKLET_MATCH_COPY_ANY = 1,
    DUN_BLOCKLET_MATCH_COPY_ONLY = 2,   // only blocklets with it
};

// Matches by hash and (when not 0) length. *current is the cluster held through the view, in
// and out; *blocklet its matching entry, -1 for none. With `collision` or `not_examined` given,
// the search stops at a collision or at a candidate that could not be examined and reports it.
// The scratch array (u32 elements) is needed with DUN_BLOCKLET_MATCHER_CACHE.
errstack_t *dun_blocklet_matcher_match(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                       dun_blob_budget_t *budget, array_t *scratch, const dun_blocklet_hash_t *hash,
                                       uint64_t length, uint32_t flags, bool accept_corrupt, dun_cluster_t **current,
                                       int32_t *blocklet, bool *matched, bool *collision, bool *not_examined);
// Matches a parsed blocklet, comparing data with `check_data`. The index lookups run under the
// caller's cycle lock, which stays locked on return.
errstack_t *dun_blocklet_matcher_match_blocklet(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                                dun_blob_budget_t *budget, array_t *scratch,
                                                const dun_parsed_blocklet_t *blocklet, bool check_data,
                                                uint32_t flags, dun_cycle_lock_t *lock, bool *matched,
                                                dun_cluster_t **current, int32_t *number, bool *collision,
                                                bool *not_examined);
// Whether the locked cycle holds an entry for the hash naming exactly this cluster (the lock's
// lookup record then points at it). No cluster is read.
errstack_t *dun_blocklet_matcher_find_entry(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                            uint32_t cluster, const dun_blocklet_hash_t *hash,
                                            dun_cluster_t **current, dun_cycle_lock_t *lock, bool *found);
// A copy of the blocklet in any cluster but the excluded one: the cache's candidates, then the
// index. Corrupt blocklets do not match. *number is -1 when there is none.
errstack_t *dun_blocklet_matcher_find_other_copy(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                                 dun_blob_budget_t *budget, uint32_t excluded,
                                                 const dun_blocklet_hash_t *hash, dun_cycle_lock_t *lock,
                                                 dun_cluster_t **current, int32_t *number, bool *collision);
// Only the index, only blocklets with the copy flag, corrupt ones included.
errstack_t *dun_blocklet_matcher_find_in_index(dun_dunmere_t *pool, dun_cluster_view_t *view, log_t *log,
                                               dun_blob_budget_t *budget, uint32_t excluded,
                                               const dun_blocklet_hash_t *hash, dun_cycle_lock_t *lock,
                                               dun_cluster_t **current, int32_t *number, bool *collision);

// Compares stored blocklet *number of the cluster with a parsed blocklet (data with
// `check_data`). *number may change when the cluster is completed or compacted, and is -1 when
// the blocklet went missing.
errstack_t *dun_blocklet_match_compare(dun_cluster_view_t *view, log_t *log, dun_statistics_t *statistics,
                                       dun_cluster_t *cluster, int32_t *number, const dun_parsed_blocklet_t *blocklet,
                                       bool check_data, bool *matched, bool *collision);
// Compares by hash and (when not 0) length only; the result is whether it matched.
bool dun_blocklet_match_compare_hash(log_t *log, dun_statistics_t *statistics, dun_cluster_t *cluster,
                                     uint32_t number, const dun_blocklet_hash_t *hash, uint64_t length,
                                     uint32_t copy_type, bool accept_corrupt, bool *collision);
