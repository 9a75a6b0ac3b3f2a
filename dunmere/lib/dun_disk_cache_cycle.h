// dunmere/lib/dun_disk_cache_cycle.h: the pending entries of one cycle that the index disk
// cache hands to whichever cycle back end loads the cycle: the entries added to it and
// removed from it while it was last loaded in Hybrid mode, to be applied to the cycle or to a
// new write cache. The record lives on its user's stack; the disk cache fills its two arrays,
// which the record then owns.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cycle.h"

typedef struct dun_index_write_cache dun_index_write_cache_t;
typedef struct dun_index_disk_cache dun_index_disk_cache_t;

enum : uint32_t {
    DUN_DISK_CACHE_CYCLE_GUARD_HEAD = 0xD2B1DB3D,
    DUN_DISK_CACHE_CYCLE_GUARD_TAIL = 0xE1A5E422,
    DUN_DISK_CACHE_CYCLE_DEAD_HEAD = 0x2D4E24C2,
    DUN_DISK_CACHE_CYCLE_DEAD_TAIL = 0x1E5A1BDD,
};

typedef struct dun_disk_cache_cycle {
    uint32_t head_guard;
    uint32_t new_first;              // 1: new entries are applied before removals
    dun_cycle_entry_t *added;        // trm_mem_alloc'd, or NULL
    uint64_t added_count;
    dun_cycle_entry_t *removed;      // trm_mem_alloc'd, or NULL
    uint64_t removed_count;
    uint32_t tail_guard;
} dun_disk_cache_cycle_t;

void dun_disk_cache_cycle_initialise(dun_disk_cache_cycle_t *record, bool new_first);
// Takes (consumes) the cycle's pending entries from the disk cache into the record; without a
// disk cache the record is empty. On error the record is finalised.
errstack_t *dun_disk_cache_cycle_take(dun_disk_cache_cycle_t *record, dun_index_disk_cache_t *disk_cache, log_t *log,
                                      uint32_t cycle);
uint64_t dun_disk_cache_cycle_get_count(const dun_disk_cache_cycle_t *record);
// New entries the cycle does not hold yet are inserted; removals remove without a report.
void dun_disk_cache_cycle_apply(dun_disk_cache_cycle_t *record, log_t *log, dun_cycle_t *cycle);
// New entries join the write cache when the cycle lacks them or the cache has them removed;
// removals are recorded. The caller makes sure the cache has room.
void dun_disk_cache_cycle_apply_to_write_cache(dun_disk_cache_cycle_t *record, dun_cycle_t *cycle,
                                               dun_index_write_cache_t *cache);
// Frees the arrays.
void dun_disk_cache_cycle_finalise(dun_disk_cache_cycle_t *record);
