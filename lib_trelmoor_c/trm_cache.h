// lib_trelmoor_c/trm_cache.h: a bounded in-memory cache from fixed-size keys to fixed-size data,
// its entries on one age list kept in the order of an aging algorithm: "LRU" (least recently
// used at the back), "LFU" (least frequently used at the back) or "None" (insertion order,
// newest at the back). The back of the list is always the entry to evict first.
//
// The cache never evicts by itself: a put that finds no free entry reports 0 and the caller
// evicts (typically get_last, then remove) before trying again; put_always grows instead.
//
// Iterators walk the age list. Direction TRM_CACHE_FROM_FRONT (0) starts at the front and moves
// towards the back; TRM_CACHE_FROM_BACK (1) starts at the back (the entry aging gives up first:
// under "LRU" the least recently used) and moves towards the front. An iterator is not
// protected against removal of the entry it stands on. No locking: one user at a time.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/link.h"

typedef struct hash_table hash_table_t;
typedef struct mem_cache mem_cache_t;

enum : uint32_t {
    TRM_CACHE_GUARD_HEAD = 0xABFBFE87,
    TRM_CACHE_GUARD_TAIL = 0x8D559752,
    TRM_CACHE_DEAD_HEAD = 0x54040178,
    TRM_CACHE_DEAD_TAIL = 0x72AA68AD,
    TRM_CACHE_ITERATOR_GUARD_HEAD = 0xA5DFE3FA,
    TRM_CACHE_ITERATOR_GUARD_TAIL = 0x8F8DB6DD,
    TRM_CACHE_ITERATOR_DEAD_HEAD = 0x5A201C05,
    TRM_CACHE_ITERATOR_DEAD_TAIL = 0x70724922,
};

// Aging algorithms; trm_cache_parse_aging answers TRM_CACHE_AGING_UNKNOWN for other names.
enum : uint32_t {
    TRM_CACHE_LRU = 0,
    TRM_CACHE_LFU = 1,
    TRM_CACHE_NONE = 2,
    TRM_CACHE_AGING_UNKNOWN = 3,
};

// Iterator directions.
enum : uint32_t {
    TRM_CACHE_FROM_FRONT = 0,
    TRM_CACHE_FROM_BACK = 1,
};

typedef struct trm_cache {
    uint32_t head_guard;
    uint32_t aging;
    hash_table_t *table;   // key -> trm_cache_entry_t *
    mem_cache_t *pool;     // one frame per entry
    uint64_t max_entries;
    uint64_t key_size;
    uint64_t data_size;
    link_t age_list;       // front = age_list.next
    hash_table_t *fronts;  // LFU only: use count -> the front entry of the run of that count
    uint32_t tail_guard;
} trm_cache_t;

typedef struct trm_cache_entry {
    link_t link;
    uint64_t use_count;
    // data_size bytes of data follow
} trm_cache_entry_t;

typedef struct trm_cache_iterator {
    uint32_t head_guard;
    trm_cache_t *cache;
    link_t *current;       // the list head at the end
    uint32_t direction;
    uint32_t tail_guard;
} trm_cache_iterator_t;

trm_cache_t *trm_cache_create(uint64_t max_entries, uint64_t key_size, uint64_t data_size, uint32_t aging);
void trm_cache_destroy(trm_cache_t *cache);
void trm_cache_check(const trm_cache_t *cache);

// 1 when stored or updated (a use of the entry), 0 when the key is new and no entry is free.
int trm_cache_put(trm_cache_t *cache, const void *key, const void *data);
// Stores or updates; adds a slab of max_entries frames when none is free.
void trm_cache_put_always(trm_cache_t *cache, const void *key, const void *data);
void *trm_cache_get(trm_cache_t *cache, const void *key);    // marks the entry used
void *trm_cache_peek(trm_cache_t *cache, const void *key);   // leaves the age list alone
// The back entry's data (NULL when empty), marked used when `mark` is set.
void *trm_cache_get_last(trm_cache_t *cache, bool mark);
// The freed entry's data, readable until the next put. A missing key is fatal.
void *trm_cache_remove(trm_cache_t *cache, const void *key);
void trm_cache_clear(trm_cache_t *cache);
uint64_t trm_cache_get_count(const trm_cache_t *cache);
uint64_t trm_cache_get_allocated_count(const trm_cache_t *cache);
uint64_t trm_cache_get_memory_size(const trm_cache_t *cache);

void trm_cache_iterator_initialise(trm_cache_t *cache, uint32_t direction, trm_cache_iterator_t *iterator);
trm_cache_iterator_t *trm_cache_iterator_create(trm_cache_t *cache, uint32_t direction);
void *trm_cache_iterator_next(trm_cache_iterator_t *iterator);   // NULL at the end
void trm_cache_iterator_finalise(trm_cache_iterator_t *iterator);
void trm_cache_iterator_destroy(trm_cache_iterator_t *iterator);
void trm_cache_iterator_check(const trm_cache_iterator_t *iterator);

uint32_t trm_cache_parse_aging(const char *text);   // caseless
const char *trm_cache_aging_name(uint32_t aging);
