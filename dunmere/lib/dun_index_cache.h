// dunmere/lib/dun_index_cache.h: the index cache, the blocklet index's table of cycles in
// memory: one cycle cache entry per cycle (which keeps the cycle in one of the five cache
// modes), the pool of mutexes that serialise each cycle's users (cycle n takes mutex n modulo
// IndexMutexCount_), the count of cycles per mode, and the mode new cycles get. When the pool
// runs short of memory it rolls cycles one at a time from the memory modes (Memory, Compact)
// to Hybrid and from Hybrid to Disk; new cycles follow, and the change is logged once, with
// its reason, by the next thread that locks a cycle. Modes only ever move down while the
// cache lives.
//
// Lock order: a cycle's mutex, then the cache mutex. The cache mutex is never held while
// waiting for a cycle's mutex (a roll only try-locks them), but a roll sleeps holding it.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_index_disk_cache dun_index_disk_cache_t;
typedef struct trm_disk_array trm_disk_array_t;
typedef struct dun_cycle dun_cycle_t;
typedef struct dun_cycle_cache dun_cycle_cache_t;

typedef struct dun_index_cache dun_index_cache_t;

enum : uint32_t {
    DUN_INDEX_CACHE_GUARD_HEAD = 0xD8F12032,
    DUN_INDEX_CACHE_GUARD_TAIL = 0xE2840497,
    DUN_INDEX_CACHE_DEAD_HEAD = 0x270EDFCD,
    DUN_INDEX_CACHE_DEAD_TAIL = 0x1D7BFB68,
    DUN_INDEX_CACHE_MODE_COUNT = 5,
    DUN_INDEX_CACHE_RECORD_SIZE = 56,   // what memory figures count for the cache itself
};

// The words of a pool memory table (14 u64 words) that the index fills.
enum : uint32_t {
    DUN_MEMORY_TABLE_WORDS = 14,
    DUN_MEMORY_INDEX = 1,            // the index: cycle cache entries, their states, the tree
    DUN_MEMORY_INDEX_PER_CYCLE = 2,
    DUN_MEMORY_OTHER = 3,            // counted in the pool's estimate
    DUN_MEMORY_INDEX_BITMAPS = 4,    // Hybrid Bloom filters
    DUN_MEMORY_INDEX_WRITE_CACHES = 5,
    DUN_MEMORY_INDEX_CYCLE_BUFFERS = 6,
};

// An empty table; new cycles and the first roll take `mode`.
errstack_t *dun_index_cache_create(dun_index_cache_t **out, log_t *log, const dun_settings_t *settings,
                                   dun_index_disk_cache_t *disk_cache, trm_disk_array_t *array,
                                   dun_statistics_t *statistics, uint32_t mode);
// Destroys every entry (dropping its contents), the mutexes and the object.
void dun_index_cache_destroy(dun_index_cache_t *cache);
// The data array the rolls write to, after the index reopened it.
void dun_index_cache_set_array(dun_index_cache_t *cache, trm_disk_array_t *array);

// Appends the next cycle in the new-cycle mode; with `load` its state is built from
// `contents` (the entry is appended even when that load fails, whose error is returned).
errstack_t *dun_index_cache_add_cycle(dun_index_cache_t *cache, uint64_t entry_count, uint64_t split_threshold,
                                      bool load, dun_cycle_t *contents);
void dun_index_cache_remove_last_cycle(dun_index_cache_t *cache);
uint32_t dun_index_cache_get_cycle_count(dun_index_cache_t *cache);

// Blocks until cycle n's mutex is held; returns its entry.
dun_cycle_cache_t *dun_index_cache_lock_cycle(dun_index_cache_t *cache, uint32_t n);
// NULL when the cache or the cycle is busy.
dun_cycle_cache_t *dun_index_cache_try_lock_cycle(dun_index_cache_t *cache, uint32_t n);
void dun_index_cache_unlock_cycle(dun_index_cache_t *cache, dun_cycle_cache_t *entry);

uint32_t dun_index_cache_get_new_cycle_mode(dun_index_cache_t *cache);
uint64_t dun_index_cache_get_mode_cycle_count(dun_index_cache_t *cache, uint32_t mode);
// True when a cycle was rolled to a cheaper mode.
bool dun_index_cache_release_memory(dun_index_cache_t *cache);

// Adds words 1, 4, 5 and 6 from the entries (recounted when stale) and 56 to word 3.
void dun_index_cache_get_memory_statistics(dun_index_cache_t *cache, uint64_t *table);
// The entries' figures must be recounted (cycles were loaded or unloaded).
void dun_index_cache_invalidate_memory_statistics(dun_index_cache_t *cache);
