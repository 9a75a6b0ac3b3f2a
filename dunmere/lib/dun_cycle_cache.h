// dunmere/lib/dun_cycle_cache.h: the cycle cache entry, one per index cycle: what its index
// cache mode keeps of the cycle in memory, and the one door through which the index reaches
// the cycle: load and unload, flush, check-out and check-in of a full cycle, insert, remove
// and three lookups. Each operation dispatches on the mode to a back end:
//   0 "Disk"     nothing in memory; every change goes to the cycle on disk at once;
//   1 "Hybrid"   a write cache of new and removed entries and a Bloom filter of the keys;
//   2 "Memory"   the whole cycle;
//   3 "Compact"  the entries in a bucket array sized to a target fullness;
//   4 "Extended" as Disk, but its in-memory lookups read the disk too.
// An entry created not loaded gets its memory state on the first operation that needs it;
// unloading discards that state without writing it.
//
// An entry has no lock: every operation runs under the cycle lock of its cycle, which also
// owns the lookup record and the 512-byte bucket buffer that the operations take.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cycle.h"

typedef struct dun_index_disk_cache dun_index_disk_cache_t;
typedef struct dun_cycle_cache dun_cycle_cache_t;

enum : uint32_t {
    DUN_CYCLE_CACHE_GUARD_HEAD = 0xD7790156,
    DUN_CYCLE_CACHE_GUARD_TAIL = 0xC213DB4D,
    DUN_CYCLE_CACHE_DEAD_HEAD = 0x2886FEA9,
    DUN_CYCLE_CACHE_DEAD_TAIL = 0x3DEC24B2,
    DUN_CYCLE_CACHE_RECORD_SIZE = 56,   // counted in memory usage
};

// The answer of an in-memory lookup.
enum : int {
    DUN_CYCLE_CACHE_FOUND = 0,
    DUN_CYCLE_CACHE_ABSENT = 1,
    DUN_CYCLE_CACHE_UNKNOWN = 2,   // the disk must be asked
};

// Held by the cycle lock: the key of the last lookup and, when it was absent, the bucket where
// an insert of that key belongs.
typedef struct dun_cycle_lookup_record {
    uint64_t key;
    uint32_t bucket;
} dun_cycle_lookup_record_t;

// Memory figures, added to by each entry.
typedef struct dun_cycle_cache_memory {
    uint64_t overall;
    uint64_t bitmaps;         // Bloom filters
    uint64_t write_caches;
    uint64_t cycle_buffers;   // full and compact cycles
} dun_cycle_cache_memory_t;

// What the back ends work with, passed on by the entry.
typedef struct dun_cycle_io {
    log_t *log;
    const dun_settings_t *settings;
    dun_statistics_t *statistics;
    dun_index_disk_cache_t *disk_cache;   // may be NULL
    trm_disk_array_t *array;              // the index disk array
} dun_cycle_io_t;

// A new entry, not loaded, not checked out. The split threshold sizes a Hybrid filter.
dun_cycle_cache_t *dun_cycle_cache_create(uint32_t mode, uint32_t cycle, uint64_t entry_count,
                                          uint64_t split_threshold);
// Unloads when loaded (without writing) and frees; a checked-out entry asserts.
void dun_cycle_cache_destroy(dun_cycle_cache_t *entry);

// Builds the mode's state from `cycle` when given, else from disk. "Already loaded." asserts.
errstack_t *dun_cycle_cache_load(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                 dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                 trm_disk_array_t *array, dun_cycle_t *cycle);
// Loads unless loaded, timing the load as "cycle cache load".
errstack_t *dun_cycle_cache_ensure_loaded(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                          dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                          trm_disk_array_t *array, dun_cycle_t *cycle);
void dun_cycle_cache_unload(dun_cycle_cache_t *entry);
void dun_cycle_cache_ensure_unloaded(dun_cycle_cache_t *entry);
// Writes what the mode holds pending (Hybrid through the disk cache when given and it takes it).
errstack_t *dun_cycle_cache_flush(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                  dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                  trm_disk_array_t *array);
// The same, Hybrid and Compact working in the caller's cycle buffer instead of a new one.
errstack_t *dun_cycle_cache_flush_into(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                       dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                       trm_disk_array_t *array, dun_cycle_t *buffer);
// Hands out the full cycle (Memory: the entry's own). Until check-in the entry is checked out.
errstack_t *dun_cycle_cache_check_out(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                      trm_disk_array_t *array, dun_cycle_t **out);
// Takes it back and writes it; the checked-out flag is cleared whatever the result.
errstack_t *dun_cycle_cache_check_in(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                     dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                     trm_disk_array_t *array, dun_cycle_t *cycle);
errstack_t *dun_cycle_cache_insert(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, uint32_t cluster, uint64_t key, uint8_t *bucket);
// Where the last lookup of the same key (under this lock) ended; clears the record's key.
errstack_t *dun_cycle_cache_insert_at(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                      dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                      trm_disk_array_t *array, dun_cycle_lookup_record_t *record, uint32_t cluster,
                                      uint64_t key, uint8_t *bucket);
errstack_t *dun_cycle_cache_remove(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, uint32_t cluster, uint64_t key, uint8_t *bucket,
                                   bool report);
// A full lookup, the disk included. `match` may be NULL (nothing matches).
errstack_t *dun_cycle_cache_lookup(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                   dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                   trm_disk_array_t *array, dun_blob_budget_t *budget, const void *hash, uint64_t key,
                                   dun_cycle_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                   dun_cycle_lookup_record_t *record, uint8_t *bucket);
// *code FOUND or ABSENT where the mode can answer from memory, else UNKNOWN.
errstack_t *dun_cycle_cache_lookup_in_memory(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                             dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                             trm_disk_array_t *array, const void *hash, uint64_t key,
                                             dun_cycle_match_fn match, void *match_data, int *code, uint32_t *cluster,
                                             dun_cycle_lookup_record_t *record, uint8_t *bucket);
// The disk pass after an in-memory UNKNOWN.
errstack_t *dun_cycle_cache_lookup_on_disk(dun_cycle_cache_t *entry, log_t *log, const dun_settings_t *settings,
                                           dun_statistics_t *statistics, dun_index_disk_cache_t *disk_cache,
                                           trm_disk_array_t *array, dun_blob_budget_t *budget, const void *hash,
                                           uint64_t key, dun_cycle_match_fn match, void *match_data, bool *found,
                                           uint32_t *cluster, dun_cycle_lookup_record_t *record, uint8_t *bucket);

uint32_t dun_cycle_cache_get_cycle_number(const dun_cycle_cache_t *entry);
uint64_t dun_cycle_cache_get_entry_count(const dun_cycle_cache_t *entry);
uint64_t dun_cycle_cache_get_split_threshold(const dun_cycle_cache_t *entry);
bool dun_cycle_cache_is_checked_out(const dun_cycle_cache_t *entry);
bool dun_cycle_cache_is_loaded(const dun_cycle_cache_t *entry);
uint32_t dun_cycle_cache_get_mode(const dun_cycle_cache_t *entry);
// Another mode drops the state (the caller flushes into a buffer first); the same does nothing.
void dun_cycle_cache_set_mode(dun_cycle_cache_t *entry, uint32_t mode);
// 56 for the entry, then the loaded state's share.
void dun_cycle_cache_add_memory_usage(const dun_cycle_cache_t *entry, dun_cycle_cache_memory_t *usage);

// For the back ends: the entry's count as they keep it, and their state.
void dun_cycle_cache_set_entry_count(dun_cycle_cache_t *entry, uint64_t count);
// +1 or -1; never below 0.
void dun_cycle_cache_change_entry_count(dun_cycle_cache_t *entry, int64_t delta);
void *dun_cycle_cache_get_state(const dun_cycle_cache_t *entry);
