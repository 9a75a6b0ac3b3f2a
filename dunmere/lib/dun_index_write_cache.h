// dunmere/lib/dun_index_write_cache.h: the write cache of a Hybrid index cycle: the entries
// added to the cycle since its last flush and the entries removed from it, in one bounded
// item array. Added entries fill it from item 0 in order of addition; removed ones fill it
// from the top, the most recent at item capacity - removed. After a flush the flushed
// additions stay in their items, where lookups still find them until new additions overwrite
// them. The capacity is drawn per cycle (from its number) between 2/3 and 4/3 of
// IndexCycleWriteCacheSize_ / 12, so that the caches of many cycles do not fill together.
//
// A write cache belongs to one cycle and is used under that cycle's lock.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cycle.h"

typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;

enum : uint32_t {
    DUN_INDEX_WRITE_CACHE_GUARD_HEAD = 0xD300AA1A,
    DUN_INDEX_WRITE_CACHE_GUARD_TAIL = 0xB3F90417,
    DUN_INDEX_WRITE_CACHE_DEAD_HEAD = 0x2CFF55E5,
    DUN_INDEX_WRITE_CACHE_DEAD_TAIL = 0x4C06FBE8,
    DUN_INDEX_WRITE_CACHE_OVERHEAD = 32,   // counted in its memory size
};

// What a lookup learnt.
enum : int {
    DUN_INDEX_WRITE_CACHE_FOUND = 0,     // an added entry matched
    DUN_INDEX_WRITE_CACHE_REMOVED = 1,   // the key is known to be removed
    DUN_INDEX_WRITE_CACHE_UNKNOWN = 2,
};

// Embeddable: init in place, destroy.
typedef struct dun_index_write_cache {
    uint32_t head_guard;
    uint16_t capacity;
    uint16_t added;
    uint16_t removed;
    uint16_t previously_added;   // the added count at the last flush
    dun_cycle_entry_t *items;    // capacity entries
    uint32_t tail_guard;
} dun_index_write_cache_t;

// The most entries any cycle's cache holds: C = (IndexCycleWriteCacheSize_ / 12) x 4 / 3.
uint32_t dun_index_write_cache_max_capacity(const dun_settings_t *settings);
void dun_index_write_cache_init(dun_index_write_cache_t *cache, const dun_settings_t *settings, uint32_t cycle);
void dun_index_write_cache_destroy(dun_index_write_cache_t *cache);

// Cluster 0 and a full cache assert.
void dun_index_write_cache_add(dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key);
// Takes the pair out of the added entries (or the flushed ones) and records it as removed,
// unless it is recorded already.
void dun_index_write_cache_remove(dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key);
// *state: FOUND with the matching cluster (counting DUN_STAT_WRITE_CACHE_HITS), REMOVED when
// the key is among the removed entries (also counted), else UNKNOWN. The match function's
// error ends the lookup. `match` may be NULL: nothing added then matches.
errstack_t *dun_index_write_cache_lookup(dun_index_write_cache_t *cache, log_t *log, uint64_t key, const void *hash,
                                         dun_cycle_match_fn match, void *match_data, dun_statistics_t *statistics,
                                         int *state, uint32_t *cluster);
bool dun_index_write_cache_has_removed(const dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key);

// The added entries (NULL when none) and the removed ones from the most recent (NULL when none).
const dun_cycle_entry_t *dun_index_write_cache_get_added(const dun_index_write_cache_t *cache);
const dun_cycle_entry_t *dun_index_write_cache_get_removed(const dun_index_write_cache_t *cache);
uint32_t dun_index_write_cache_get_added_count(const dun_index_write_cache_t *cache);
uint32_t dun_index_write_cache_get_removed_count(const dun_index_write_cache_t *cache);
uint32_t dun_index_write_cache_get_count(const dun_index_write_cache_t *cache);
// n + count < capacity.
bool dun_index_write_cache_has_room(const dun_index_write_cache_t *cache, uint64_t n);
// count + 1 >= capacity: the next change needs a flush first.
bool dun_index_write_cache_nearly_full(const dun_index_write_cache_t *cache);
// After the cycle has been written: the additions stay visible to lookups, both counts 0.
void dun_index_write_cache_flushed(dun_index_write_cache_t *cache);
// Empty, the flushed additions forgotten too.
void dun_index_write_cache_clear(dun_index_write_cache_t *cache);
uint64_t dun_index_write_cache_memory_size(const dun_index_write_cache_t *cache);
