// dunmere/lib/dun_index_private.h: the blocklet index's record and the helpers its source files
// share (open and load, locks and entries, balance, resize, save and close). Nothing outside
// the index includes it.
#pragma once
#include <atomic>
#include <string>

#include "dunmere/lib/dun_index.h"
#include "lib_trelmoor_c/trm_random.h"

typedef struct rope rope_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct mem_slab mem_slab_t;
typedef struct trm_disk_array trm_disk_array_t;
typedef struct trm_buffered_disk_array trm_buffered_disk_array_t;
typedef struct trm_progress trm_progress_t;
typedef struct dun_index_cache dun_index_cache_t;
typedef struct dun_index_disk_cache dun_index_disk_cache_t;

struct dun_index {
    uint32_t head_guard;
    trm_mutex_t *mutex;                    // "index object mutex": the tree and what is read from it
    dun_statistics_t *statistics;
    dun_states_t *states;
    const dun_settings_t *settings;
    rope_t *directory;                     // the pool's "index/", ending in "/"
    uint32_t cache_mode;
    std::atomic<bool> loaded;              // written by the load threads, read by anyone
    trm_disk_array_t *array;               // NULL until opened
    trm_buffered_disk_array_t *view;
    dun_index_tree_t *tree;
    dun_index_cache_t *cache;
    dun_index_disk_cache_t *disk_cache;
    trm_random_t random;                   // for sifting and merging (draws serialised by them)
    trm_observe_t *progress_parent;
    log_t *log;                            // the open's, for the index cache's reports
    uint8_t frequency_mask;
    void *bucket_region;                   // DUN_INDEX_BUCKET_FRAMES frames of 512 bytes
    mem_slab_t *bucket_slab;
    trm_mutex_t *bucket_mutex;             // "index object bucket mutex"
    std::atomic<uint64_t> heap_buckets;    // frames taken from the heap beyond the slab
    uint32_t tail_guard;
};

void dun_index_check(const dun_index_t *index);
// The index key of a blocklet hash: its first 8 bytes, little-endian.
uint64_t dun_index_key_of(const void *hash);
uint64_t dun_index_cycle_size(const dun_index_t *index);

// "<directory>index_data" and its twin "<directory>index_data_reorder" (without ".dat").
std::string dun_index_data_name(const char *directory);
std::string dun_index_reorder_name(const char *directory);
// "DUIX" when FileAffinities is set, else NULL.
const char *dun_index_affinity(const dun_settings_t *settings);
errstack_t *dun_index_open_array(dun_index_t *index, log_t *log, const char *name, bool *created);
// Closes the view and the array, the first error in *first.
void dun_index_close_array(dun_index_t *index, log_t *log, errstack_t **first);
// Syncs the index directory, making names in it durable.
errstack_t *dun_index_sync_directory(dun_index_t *index, log_t *log);

// The lock's 512-byte bucket buffer for the modes that read buckets from disk (Disk, Hybrid,
// Extended); NULL for the memory modes.
uint8_t *dun_index_attach_bucket_buffer(dun_index_t *index, dun_cycle_lock_t *lock);
// The lock's buffer back to the slab (or the heap); the lock keeps no buffer.
void dun_index_release_bucket_buffer(dun_index_t *index, dun_cycle_lock_t *lock);
void dun_index_assert_locked(const dun_cycle_lock_t *lock);

// The cycle cache's check-out alone (the caller updates the tree as it needs).
errstack_t *dun_index_take_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t **out);
// Whether one more cycle would pass IndexMaxSize, for an index of `cycles` cycles.
bool dun_index_full_at(const dun_index_t *index, uint64_t cycles);

// After an insert, under the cycle lock: splits or sifts a cycle that passed its threshold.
errstack_t *dun_index_balance_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock);
// Splits the checked-out cycle of the lock and checks it in. The caller holds the index object
// mutex.
errstack_t *dun_index_split_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle);

// Writes back what each loaded cycle holds, under its cycle lock, in cycle order (Hybrid
// cycles into the disk cache when one is given); with `unload` each is then dropped from
// memory. Every cycle is visited and the first error kept; the progress (when given) is
// updated after each cycle, and with `cancellable` a cancellation stops the walk.
errstack_t *dun_index_write_back(dun_index_t *index, log_t *log, dun_index_disk_cache_t *disk_cache,
                                 trm_progress_t *progress, bool cancellable, bool unload);
errstack_t *dun_index_write_tree(dun_index_t *index, log_t *log, bool count);
