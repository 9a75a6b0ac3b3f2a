// dunmere/lib/dun_blocklet_map.h: the blocklet map, a fixed-size in-memory multimap from 64-bit
// keys (blocklet hash prefixes) to 32-bit values (cluster numbers). One key may map to several
// values. Open addressing with linear probing and back-shift deletion over S slots; a slot is
// empty while its value is 0, so 0 is never stored.
//
// The map never takes its last empty slot: a put that would is refused (nothing is stored) and
// reported full, so every probe run ends at an empty slot. It is sized for an expected entry
// count n with S = ceil(n / 0.75) slots (one more when that is n, that is for n = 0) and never
// grows; its owner replaces it with a larger one when it needs one.
//
// Many threads use one map at once: put, get and remove hold only the mutexes of the zones their
// key's probe run spans (a range lock over 4096 mutexes); for-each holds them all. The entry
// count is kept in one cell per processor and read without a lock, so it may lag concurrent
// changes.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;

enum : uint32_t {
    DUN_BLOCKLET_MAP_GUARD_HEAD = 0xBC68FAFD,
    DUN_BLOCKLET_MAP_GUARD_TAIL = 0x0743F3D7,
    DUN_BLOCKLET_MAP_DEAD_HEAD = 0x43970502,
    DUN_BLOCKLET_MAP_DEAD_TAIL = 0xF8BC0C28,   // also while the map is being built
    DUN_BLOCKLET_MAP_COUNTER_GUARD_HEAD = 0x0C012EA2,
    DUN_BLOCKLET_MAP_COUNTER_GUARD_TAIL = 0xF893D4DB,
    DUN_BLOCKLET_MAP_COUNTER_DEAD_HEAD = 0xF3FED15D,
    DUN_BLOCKLET_MAP_COUNTER_DEAD_TAIL = 0x076C2B24,
    DUN_BLOCKLET_MAP_MUTEX_COUNT = 4096,
    DUN_BLOCKLET_MAP_RECORD_SIZE = 112,   // the map record, counted in its memory size
    DUN_BLOCKLET_MAP_ELEMENT_SIZE = 24,   // two slots: key, value, value, key
};

// What a put returns when it stored nothing because the map has no room.
#define DUN_BLOCKLET_MAP_FULL UINT64_MAX

typedef struct dun_blocklet_map dun_blocklet_map_t;

// Out of memory for the slot storage is code 10008 with the site tag "DB64CA84".
errstack_t *dun_blocklet_map_create(uint64_t expected, log_t *log, dun_blocklet_map_t **out);
// Nobody else may use the map.
void dun_blocklet_map_destroy(dun_blocklet_map_t *map);
void dun_blocklet_map_check(const dun_blocklet_map_t *map);

// Adds the pair unless it is present. Returns how many slots with this key the probe passed
// (the matching pair itself included when it was already there), or DUN_BLOCKLET_MAP_FULL when
// storing it would have taken the last empty slot. Value 0 is a programming error.
uint64_t dun_blocklet_map_put(dun_blocklet_map_t *map, uint64_t key, uint32_t value);
// Appends every value stored under the key to `values` (u32 elements), in probe order;
// returns how many.
uint32_t dun_blocklet_map_get(dun_blocklet_map_t *map, uint64_t key, array_t *values);
// Whether the pair was there (it is gone now). Value 0 is a programming error.
bool dun_blocklet_map_remove(dun_blocklet_map_t *map, uint64_t key, uint32_t value);

// Under every zone lock: `count` (when given) with the entry count, then `entry` for each
// occupied slot in slot order until it returns false.
typedef void (*dun_blocklet_map_count_fn)(void *data, uint64_t count);
typedef bool (*dun_blocklet_map_entry_fn)(void *data, uint64_t key, uint32_t value);
void dun_blocklet_map_for_each(dun_blocklet_map_t *map, void *data, dun_blocklet_map_count_fn count,
                               dun_blocklet_map_entry_fn entry);

uint64_t dun_blocklet_map_get_count(const dun_blocklet_map_t *map);
uint64_t dun_blocklet_map_get_slot_count(const dun_blocklet_map_t *map);
// The slot storage's memory size plus the record; mutexes and counter cells are not counted.
uint64_t dun_blocklet_map_get_memory_size(const dun_blocklet_map_t *map);
// The memory size of a map for `expected` entries, measured by building its slot storage.
uint64_t dun_blocklet_map_predict_memory(uint64_t expected);
// The slot count of a map for `expected` entries.
uint64_t dun_blocklet_map_slots_for(uint64_t expected);
