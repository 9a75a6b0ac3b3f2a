// lib_trelmoor_c/trm_cache_lib.h: the cache library, a bounded set of items under 8-byte keys
// that tracks for every entry whether references use it, whether it is locked (pinned) and how
// recently it moved. It has no policy: it never evicts by itself; its user picks the least
// recently used unreferenced entry (get_lowest) and decides what to write back and drop.
//
// A copy cache gives every entry room for one item of the item size and copies items in; a
// pointer cache (item size 0) keeps the caller's pointer and hands it back when the entry is
// dropped. Entry statuses: 0 free, 1 present, 2 referenced, 3 locked, 4 locked and referenced,
// 5 initialising (taken by allocate, no key yet). Each status has a list ordered from the most
// recently moved entry (front) to the least (back). The key 0 means "no key". Every misuse is
// fatal; the cache has no recoverable failure, so its user checks is_full before adding. No
// locking: the cache belongs to its user's lock.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/link.h"
#include "lib_trelmoor_c/low/low_log.h"

typedef struct hash_table hash_table_t;

enum : uint32_t {
    TRM_CACHE_LIB_GUARD_HEAD = 0xFCD550E5,
    TRM_CACHE_LIB_GUARD_TAIL = 0xE1DA4305,
    TRM_CACHE_LIB_DEAD_HEAD = 0x032AAF1A,
    TRM_CACHE_LIB_DEAD_TAIL = 0x1E25BCFA,
    TRM_CACHE_LIB_ENTRY_GUARD_HEAD = 0xF911C0E2,
    TRM_CACHE_LIB_ENTRY_GUARD_TAIL = 0xD2ACBBC4,
    TRM_CACHE_LIB_ENTRY_DEAD_HEAD = 0x06EE3F1D,
    TRM_CACHE_LIB_ENTRY_DEAD_TAIL = 0x2D53443B,
    TRM_CACHE_LIB_REFERENCE_GUARD_HEAD = 0xEDA52566,
    TRM_CACHE_LIB_REFERENCE_GUARD_TAIL = 0xF11BFE8F,
    TRM_CACHE_LIB_REFERENCE_DEAD_HEAD = 0x125ADA99,
    TRM_CACHE_LIB_REFERENCE_DEAD_TAIL = 0x0EE40170,
    TRM_CACHE_LIB_ITERATOR_GUARD_HEAD = 0x9A73F871,
    TRM_CACHE_LIB_ITERATOR_GUARD_TAIL = 0xAEFA5A65,
};

enum : uint32_t {
    TRM_CACHE_LIB_FREE = 0,
    TRM_CACHE_LIB_PRESENT = 1,
    TRM_CACHE_LIB_REFERENCED = 2,
    TRM_CACHE_LIB_LOCKED = 3,
    TRM_CACHE_LIB_LOCKED_REFERENCED = 4,
    TRM_CACHE_LIB_INITIALISING = 5,
    TRM_CACHE_LIB_STATUSES = 6,
};

typedef struct trm_cache_lib trm_cache_lib_t;

typedef struct trm_cache_lib_entry {
    uint32_t head_guard;
    uint32_t status;
    uint64_t key;                // 0 when free or initialising
    void *item;                  // the entry's item space (copy cache) or the caller's pointer
    link_t link;                 // in its status list
    link_t references;           // head of its references
    uint64_t iterators;          // iterators standing on it
    uint32_t tail_guard;
    // A copy cache's item space follows.
} trm_cache_lib_entry_t;

typedef struct trm_cache_lib_reference {
    uint32_t head_guard;
    trm_cache_lib_t *cache;
    uint64_t key;                // kept when the reference is detached
    void *item;
    trm_cache_lib_entry_t *entry;   // NULL when detached
    link_t link;                 // in the entry's reference list
    uint32_t tail_guard;
} trm_cache_lib_reference_t;

typedef struct trm_cache_lib_iterator {
    uint32_t head_guard;
    uint32_t first_status;
    uint32_t last_status;
    trm_cache_lib_t *cache;
    trm_cache_lib_entry_t *current;   // NULL at the end
    uint32_t tail_guard;
} trm_cache_lib_iterator_t;

struct trm_cache_lib {
    uint32_t head_guard;
    uint8_t pointers;            // a pointer cache
    uint64_t count;              // entries allocated so far, of any status
    uint64_t maximum;
    uint64_t item_size;          // 0 in a pointer cache
    link_t lists[TRM_CACHE_LIB_STATUSES];
    uint64_t counts[TRM_CACHE_LIB_STATUSES];
    hash_table_t *map;           // key -> entry, statuses 1 to 4
    uint32_t tail_guard;
};

// Creation, destruction and size
trm_cache_lib_t *trm_cache_lib_create(bool pointers, uint64_t item_size, uint64_t initial_entries,
                                      uint64_t maximum_entries);
void trm_cache_lib_destroy(trm_cache_lib_t *cache);
uint64_t trm_cache_lib_get_count(const trm_cache_lib_t *cache);
uint64_t trm_cache_lib_get_max(const trm_cache_lib_t *cache);
uint64_t trm_cache_lib_get_free_count(const trm_cache_lib_t *cache);
uint64_t trm_cache_lib_get_locked_count(const trm_cache_lib_t *cache);
bool trm_cache_lib_is_full(const trm_cache_lib_t *cache);
bool trm_cache_lib_is_empty(const trm_cache_lib_t *cache);
bool trm_cache_lib_are_status(const trm_cache_lib_t *cache, uint32_t status);
bool trm_cache_lib_any_unreferenced(const trm_cache_lib_t *cache);
bool trm_cache_lib_any_referenced(const trm_cache_lib_t *cache);
bool trm_cache_lib_any_unlocked(const trm_cache_lib_t *cache);
bool trm_cache_lib_any_locked(const trm_cache_lib_t *cache);
bool trm_cache_lib_is_pointer_cache(const trm_cache_lib_t *cache);

// Entering items
void trm_cache_lib_add(trm_cache_lib_t *cache, uint64_t key, void *item);
void trm_cache_lib_insert(trm_cache_lib_t *cache, uint64_t key, void *item, trm_cache_lib_reference_t **out);
// An entry without key whose item space the caller fills, then names (initialise_reference)
// or gives back (deallocate). Copy caches only.
trm_cache_lib_reference_t *trm_cache_lib_allocate(trm_cache_lib_t *cache, trm_cache_lib_reference_t **out);
void trm_cache_lib_initialise_reference(trm_cache_lib_t *cache, trm_cache_lib_reference_t *reference, uint64_t key);
void trm_cache_lib_deallocate(trm_cache_lib_reference_t *reference);

// Finding and referencing
bool trm_cache_lib_contains(const trm_cache_lib_t *cache, uint64_t key);
void *trm_cache_lib_get_item(const trm_cache_lib_t *cache, uint64_t key);
// *out NULL when the key is absent.
void trm_cache_lib_get_reference(trm_cache_lib_t *cache, uint64_t key, trm_cache_lib_reference_t **out);
// The least recently moved unreferenced unlocked entry (or, with `also_referenced`, the least
// recently moved referenced one when there is none), referenced and put at the back of the
// referenced list. *out NULL when none.
void trm_cache_lib_get_lowest(trm_cache_lib_t *cache, bool also_referenced, trm_cache_lib_reference_t **out);
// The key get_lowest would take; 0 when none.
uint64_t trm_cache_lib_get_lowest_key(const trm_cache_lib_t *cache, bool also_referenced);
trm_cache_lib_reference_t *trm_cache_lib_reference_create_copy(trm_cache_lib_reference_t *reference);
void trm_cache_lib_release(trm_cache_lib_reference_t *reference);
bool trm_cache_lib_reference_is_attached(const trm_cache_lib_reference_t *reference);
uint64_t trm_cache_lib_reference_get_key(const trm_cache_lib_reference_t *reference);
void *trm_cache_lib_reference_get_item(const trm_cache_lib_reference_t *reference);
// A detached reference looks its key up again and reattaches when it is present.
void trm_cache_lib_get_referenced_item(trm_cache_lib_reference_t *reference, void **out);

// Locking and recency
void trm_cache_lib_lock(trm_cache_lib_reference_t *reference);
void trm_cache_lib_lock_key(trm_cache_lib_t *cache, uint64_t key);
void trm_cache_lib_unlock(trm_cache_lib_reference_t *reference);
void trm_cache_lib_unlock_key(trm_cache_lib_t *cache, uint64_t key);
bool trm_cache_lib_is_locked(const trm_cache_lib_reference_t *reference);
bool trm_cache_lib_is_locked_key(const trm_cache_lib_t *cache, uint64_t key);
void trm_cache_lib_unlock_all(trm_cache_lib_t *cache);
void trm_cache_lib_promote(trm_cache_lib_reference_t *reference);
void trm_cache_lib_promote_key(trm_cache_lib_t *cache, uint64_t key);
// trm_cache_lib_get_item and trm_cache_lib_promote_key in one look-up; NULL when absent.
void *trm_cache_lib_get_item_promoted(trm_cache_lib_t *cache, uint64_t key);
void trm_cache_lib_demote(trm_cache_lib_reference_t *reference);
void trm_cache_lib_demote_key(trm_cache_lib_t *cache, uint64_t key);

// Dropping: the entry goes back to free; its references are detached. The drop of a pointer
// cache hands the caller's pointer back.
void trm_cache_lib_drop(trm_cache_lib_reference_t *reference);
void trm_cache_lib_drop_release(trm_cache_lib_reference_t *reference, void **out);
void trm_cache_lib_drop_key(trm_cache_lib_t *cache, uint64_t key);
void trm_cache_lib_drop_release_key(trm_cache_lib_t *cache, uint64_t key, void **out);

// Iteration over the lists of statuses first .. last (1 to 4), each front to back.
trm_cache_lib_iterator_t *trm_cache_lib_get_first_reference(trm_cache_lib_t *cache, uint32_t first_status,
                                                            uint32_t last_status);
void *trm_cache_lib_iterator_get_item(const trm_cache_lib_iterator_t *iterator);
void trm_cache_lib_iterator_next(trm_cache_lib_iterator_t *iterator);
void trm_cache_lib_iterator_restart(trm_cache_lib_iterator_t *iterator);
// Moves on, then drops the entry it left; a pointer cache hands that entry's pointer back.
void trm_cache_lib_iterator_drop(trm_cache_lib_iterator_t *iterator, void **out);
void trm_cache_lib_iterator_destroy(trm_cache_lib_iterator_t *iterator);

// Checks at the depths of low_log.h.
void trm_cache_lib_check(const trm_cache_lib_t *cache, uint32_t depth);
void trm_cache_lib_reference_check(const trm_cache_lib_reference_t *reference, uint32_t depth);
void trm_cache_lib_iterator_check(const trm_cache_lib_iterator_t *iterator, uint32_t depth);
