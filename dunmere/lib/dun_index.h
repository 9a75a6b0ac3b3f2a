// dunmere/lib/dun_index.h: the blocklet index of a local pool: in which cluster is a blocklet
// with this hash already stored? It maps the index key of a hash (its first 8 bytes read as
// a little-endian u64) to a u32 cluster number, sampling one hash in BlockletIndexFrequency.
//
// The index is a hash table cut into fixed-size cycles, block n of the disk array
// "<index directory>index_data" holding cycle n; the index tree (dun_index_tree.h, saved in
// "index_tree.dat") names the cycle that owns a key, and the index cache (dun_index_cache.h)
// keeps each cycle in its cache mode. A cycle that passes its split threshold splits in two
// (the index grows by one cycle) unless the index may not grow (IndexMaxSize), when it is
// sifted instead (entries are dropped, and state 0 records that the index is no longer
// complete). A resize grows by splitting, renumbers cycles into tree order ("reorder", through
// the twin array "index_data_reorder") and shrinks by merging the last cycles into their
// siblings.
//
// Every operation on a cycle runs under its cycle lock (dun_cycle_lock.h), taken here. The
// index object mutex guards the tree; a thread holding a cycle lock may wait for it, never the
// other way round, and a thread holding a cycle lock takes another only with a try-lock.
//
// Open, resize, save and close must run with no other user of the index: our pool runs them
// while it opens and closes, and a resize only on a pool open for nobody else. Nothing in the
// index itself keeps a concurrent lookup out of them.
//
// Crash safety. The data array is synced by a save; the tree file is written in place and
// synced, and a torn or stale one is caught at the next open, which rebuilds the tree from the
// cycle headers. A split writes and syncs the new cycle before the old one gives up the
// entries that moved, and then writes the old one over its image before the split (buckets
// that received entries first). A rebuild that finds a split or merge cut short keeps both
// cycles and gives the entries left in the wrong one to the one that owns them. A resize removes the tree file before its first change to the array,
// so that a crash midway always rebuilds the tree; a shrink writes and syncs the merged
// siblings before it cuts the array; a reorder syncs the complete twin before the old array
// is deleted and syncs the directory after the rename, and an open finishes a reorder that a
// crash interrupted (twin only: renamed into place; both: twin deleted).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_states dun_states_t;
typedef struct dun_blob_budget dun_blob_budget_t;
typedef struct dun_index_tree dun_index_tree_t;
typedef struct trm_observe trm_observe_t;

typedef struct dun_index dun_index_t;

enum : uint32_t {
    DUN_INDEX_GUARD_HEAD = 0xD45D5613,
    DUN_INDEX_GUARD_TAIL = 0xC4DD112F,
    DUN_INDEX_DEAD_HEAD = 0x2BA2A9EC,
    DUN_INDEX_DEAD_TAIL = 0x3B22EED0,
    DUN_INDEX_BUCKET_FRAMES = 1500,       // bucket buffers in the index's own region
    DUN_INDEX_STABLE_ATTEMPTS = 10001,    // of dun_index_lock_hash_stable
    DUN_INDEX_BATCH_CYCLES = 2048,        // cycles per read and write of a merge or reorder
    DUN_INDEX_SHRINK_BATCH = 1024,        // cycles per shrink round, at most
};

// The answers of dun_index_lookup_cached.
enum : int {
    DUN_INDEX_LOOKUP_FOUND = 0,
    DUN_INDEX_LOOKUP_ABSENT = 1,
    DUN_INDEX_LOOKUP_UNKNOWN = 2,   // a bucket read would be needed
};

// ---------------------------------------------------------------------------------------
// Life cycle

// The object, no file open: the tree, the bucket buffers, the mutexes, the random generator
// (seeded with 42); the frequency states 9 and 10 take in BlockletIndexFrequency (a power of
// two from 1 to 256, else an assertion). Code 10009 when a mutex cannot be made.
errstack_t *dun_index_create(dun_index_t **out, dun_statistics_t *statistics, dun_states_t *states,
                             const char *index_directory, const dun_settings_t *settings, uint32_t cache_mode);
// Opens the index files (creating them for `size` bytes when the data array is missing, which
// sets *recreated), loads the index as far as an open does (the load threads load the cycles,
// dun_index_load.h), and brings its size within IndexMinSize..IndexMaxSize. Settings that the
// cache mode cannot work with are code 9.
errstack_t *dun_index_open(dun_index_t *index, log_t *log, uint64_t size, bool *recreated,
                           trm_observe_t *progress_parent);
// Writes back every cycle held in memory, syncs the data array and writes the tree file;
// cancellable (10017).
errstack_t *dun_index_save(dun_index_t *index, log_t *log);
// Saves (through the disk cache when at least half of the cycles are Hybrid and IndexDiskCache
// is 1), then frees everything; the first error met is returned.
errstack_t *dun_index_close(dun_index_t *index, log_t *log);
// Grows to `size` bytes by splitting, or reorders and shrinks to it.
errstack_t *dun_index_resize(dun_index_t *index, log_t *log, uint64_t size);
// A new data array and tree file for an index of `size` bytes (a multiple of the cycle size),
// balanced; 10007 and no file when the cycle count does not fill whole runs of the files.
errstack_t *dun_index_create_files(dun_statistics_t *statistics, log_t *log, const dun_settings_t *settings,
                                   const char *index_directory, uint64_t size, bool count);

// ---------------------------------------------------------------------------------------
// Locking. A lock must be unlocked on entry to the lock calls and locked for the others.

void dun_index_lock_cycle(dun_index_t *index, uint32_t n, dun_cycle_lock_t *lock);
// False when the index cache is busy or the cycle's mutex is held elsewhere.
bool dun_index_try_lock_cycle(dun_index_t *index, uint32_t n, dun_cycle_lock_t *lock);
// Never blocks: false when the index object mutex or the cycle is busy.
bool dun_index_try_lock_hash_prefix(dun_index_t *index, uint64_t prefix, dun_cycle_lock_t *lock);
bool dun_index_try_lock_hash(dun_index_t *index, const void *hash, dun_cycle_lock_t *lock);
// Blocks until it holds the cycle that owns the hash, retrying when a concurrent split or
// merge moved the key meanwhile; after 10001 attempts it returns with the cycle it last took.
void dun_index_lock_hash_stable(dun_index_t *index, log_t *log, const void *hash, dun_cycle_lock_t *lock);
// Releases the cycle, then deletes the stale entries the lock collected where their cycles can
// be taken at once (the others stay for a later lookup to find again).
void dun_index_unlock(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock);

// ---------------------------------------------------------------------------------------
// Entries, on a locked cycle. The hash is a blocklet hash of at least 8 bytes.

// Adds the entry (the caller found no usable one), then balances the cycle.
errstack_t *dun_index_insert(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t cluster,
                             const void *hash);
// Adds the entry where the last lookup of this hash under the lock stopped, then balances; a
// pair the lock holds as stale is only taken off its stale list.
errstack_t *dun_index_insert_after_lookup(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t cluster,
                                          const void *hash);
// Deletes that exact entry wherever it is and stores the cycle's count in the tree.
errstack_t *dun_index_remove_entry(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                                   uint32_t cluster);
// In any cache mode; a bucket read from disk is charged to the budget (may be NULL).
errstack_t *dun_index_lookup(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                             const void *hash, dun_cycle_match_fn match, void *match_data, bool *found,
                             uint32_t *cluster);
// *state DUN_INDEX_LOOKUP_*, without a bucket read.
errstack_t *dun_index_lookup_cached(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                                    dun_cycle_match_fn match, void *match_data, int *state, uint32_t *cluster);
// The bucket read for Disk and Hybrid cycles; the other modes answer "not found" at once.
errstack_t *dun_index_lookup_disk(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                                  const void *hash, dun_cycle_match_fn match, void *match_data, bool *found,
                                  uint32_t *cluster);
// The hash is left out of the index by BlockletIndexFrequency; takes no lock.
bool dun_index_hash_is_unsampled(const dun_index_t *index, const void *hash);

// ---------------------------------------------------------------------------------------
// Whole cycles, on a locked cycle.

errstack_t *dun_index_check_out_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t **out);
errstack_t *dun_index_check_in_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle);
// Checks and repairs the cycle against the tree (entries above `highest_cluster`, of another
// cycle or repeated are dropped). *changed: anything was fixed.
errstack_t *dun_index_verify_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t highest_cluster,
                                   bool *changed);
// Re-places every entry of the (checked-out) cycle and stores the count in the tree.
void dun_index_recount_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle);
// Gives the cycle's entry its memory state.
errstack_t *dun_index_load_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock);

// ---------------------------------------------------------------------------------------
// Queries

uint32_t dun_index_get_tree_count(dun_index_t *index);
uint64_t dun_index_get_size(dun_index_t *index);           // cycles x cycle size
uint64_t dun_index_get_bucket_count(dun_index_t *index);   // cycles x buckets per cycle
uint64_t dun_index_get_entry_count(dun_index_t *index);    // the tree's counts, summed
uint64_t dun_index_get_disk_size(dun_index_t *index);      // data array + tree file + disk cache file
uint32_t dun_index_get_cache_mode(const dun_index_t *index);
uint64_t dun_index_get_mode_cycle_count(dun_index_t *index, uint32_t mode);
dun_index_tree_t *dun_index_get_tree(dun_index_t *index);
// IndexMaxSize is set and one more cycle would pass it.
bool dun_index_is_full(dun_index_t *index);
// No entry was ever dropped and every hash offered was sampled (state 0 is 0, state 10 is 1).
bool dun_index_is_complete(dun_index_t *index);
bool dun_index_is_loaded(const dun_index_t *index);
void dun_index_set_loaded(dun_index_t *index);
// Polls the loaded flag every second; 10017 as soon as the process is to terminate.
errstack_t *dun_index_wait_loaded(dun_index_t *index);
// True when the index cache rolled a cycle to a cheaper mode (the pool's low-memory hook).
bool dun_index_release_memory(dun_index_t *index);
// Clears words 1 to 6 of a pool memory table and fills them (dun_index_cache.h).
void dun_index_get_memory_statistics(dun_index_t *index, uint64_t *table);
// Bucket buffers that came from the heap because the index's own 1500 were all in use.
uint64_t dun_index_get_heap_bucket_count(const dun_index_t *index);
