// The key/data cache with aging.
#include "lib_trelmoor_c/trm_cache.h"

#include <string.h>

#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_cache.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_string.h"

namespace {

using cache_entry_t = trm_cache_entry_t;

// The cast holds because link is the first member of the entry, so it has to stay first. The list
// head sits in no entry and must not be passed in.
cache_entry_t *cache_entry_of(link_t *link) { return reinterpret_cast<cache_entry_t *>(link); }
// The data starts right behind the header in the same frame, which is why trm_cache_create sizes a
// frame as header plus data_size.
void *data_of(cache_entry_t *entry) { return reinterpret_cast<char *>(entry) + sizeof(cache_entry_t); }

// The table's value is a pointer to the entry, not the entry itself. A missing key gives nullptr,
// and the age list stays as it is either way.
cache_entry_t *cache_lookup(const trm_cache_t *cache, const void *key) {
    // The slot follows the key: with a key size that is not a multiple of 8 it is unaligned.
    const void *slot = hash_table_find(cache->table, key);
    if (slot == nullptr) return nullptr;
    cache_entry_t *entry = nullptr;
    memcpy(&entry, slot, sizeof(entry));
    return entry;
}

// The slab is allocated here and handed to the pool; trm_cache_destroy takes it out again and
// frees it. Each slab is sized for max_entries, so a cache created for 100 entries has room for
// 200 after growing once.
void add_slab(trm_cache_t *cache) {
    const uint64_t size = mem_cache_slab_size(cache->pool, cache->max_entries);
    mem_cache_add_slab(cache->pool, trm_mem_alloc(size), size);
}

// The entry has to be unlinked before it is linked again behind the list head, which is the front
// position.
void move_to_front(trm_cache_t *cache, cache_entry_t *entry) {
    link_remove(&entry->link);
    link_insert_after(&cache->age_list, &entry->link);
}

// LFU's runs: `fronts` maps a use count to the front entry of the run of that count, so a use
// moves its entry in one step instead of walking past every entry of its old count.
cache_entry_t *front_of(const trm_cache_t *cache, uint64_t count) {
    // The count itself is the 8-byte key, and nullptr means that no entry has this count at the
    // moment.
    auto *slot = static_cast<cache_entry_t **>(hash_table_find(cache->fronts, &count));
    return slot != nullptr ? *slot : nullptr;
}

// Before the entry leaves its place in the run of `count`.
void leave_run(trm_cache_t *cache, cache_entry_t *entry, uint64_t count) {
    // The table records just the front of a run, so any other member can leave without a change to
    // it.
    if (front_of(cache, count) != entry) {
        return;
    }
    link_t *next = entry->link.next;
    // The test against the list head comes first because the head has no use_count to read. With
    // counts 5 3 3 1 from the front, when the first 3 leaves, the second 3 becomes the recorded
    // front; when the 5 leaves, its count has no successor and is removed from the table.
    if (next != &cache->age_list && cache_entry_of(next)->use_count == count) {
        cache_entry_t *successor = cache_entry_of(next);
        hash_table_insert(cache->fronts, &count, &successor);
    } else {
        hash_table_remove(cache->fronts, &count);
    }
}

// After the entry took its place at the back of the run of its count.
void join_run(trm_cache_t *cache, cache_entry_t *entry) {
    // When the run already has a front, the entry has joined behind it and the record stays right.
    if (front_of(cache, entry->use_count) == nullptr) {
        hash_table_insert(cache->fronts, &entry->use_count, &entry);
    }
}

void mark_used(trm_cache_t *cache, cache_entry_t *entry) {
    switch (cache->aging) {
    case TRM_CACHE_LRU: move_to_front(cache, entry); return;
    case TRM_CACHE_LFU: {
        // Descending use counts from the front, so the entries of one count form a run. A use
        // passes the entries of its old count only, keeping equal counts in their order: the
        // entry goes to just before the front of its old run.
        const uint64_t old = entry->use_count;
        // The front has to be read before leave_run, which may replace or remove the record. With
        // counts 5 3 3 1, a use of the second 3 moves it before the first, giving 5 4 3 1; a use
        // of the first 3 raises it to 4 where it stands, since it is already at the border of its
        // run.
        cache_entry_t *front = front_of(cache, old);
        leave_run(cache, entry, old);
        entry->use_count = old + 1;
        if (front == nullptr) {
            TRM_FAIL("Unable to find previous link in LFU.");
            return;
        }
        if (front != entry) {
            link_remove(&entry->link);
            link_insert_before(&front->link, &entry->link);
        }
        // join_run reads the raised count, so it follows the increment. An existing run of old + 1
        // ends just before the old run, which puts the entry at its back.
        join_run(cache, entry);
        return;
    }
    case TRM_CACHE_NONE: return;
    default: TRM_FAIL("Unknown cache age algorithm!"); return;
    }
}

// Stores a new key in a free frame; false when the pool has none.
bool store_new(trm_cache_t *cache, const void *key, const void *data, bool grow) {
    // A frame is taken before anything else changes, so a put that is refused for lack of space
    // leaves the table and the list untouched.
    auto *entry = static_cast<cache_entry_t *>(mem_cache_allocate(cache->pool));
    if (entry == nullptr) {
        if (!grow) {
            return false;
        }
        add_slab(cache);
        entry = static_cast<cache_entry_t *>(mem_cache_allocate(cache->pool));
    }
    // Under LFU the mark_used call below raises this to 1, so a run of count 0 exists only while
    // this function runs. The other algorithms leave the count at 0.
    entry->use_count = 0;
    memcpy(data_of(entry), data, cache->data_size);
    // put has looked the key up first, so neither call should meet an existing one, and a refused
    // add is reported as a failure.
    if (grow) {
        hash_table_insert(cache->table, key, &entry);
    } else if (!hash_table_add(cache->table, key, &entry, nullptr)) {
        TRM_FAIL("Failed to add entry.");
    }
    // The back is the starting place for every algorithm. mark_used then moves the entry to the
    // front under LRU, leaves it at the back with count 1 under LFU, and does nothing under None.
    link_insert_before(&cache->age_list, &entry->link);
    if (cache->fronts != nullptr) {
        join_run(cache, entry);
    }
    mark_used(cache, entry);
    return true;
}

// A known key is overwritten in its own frame, so the update succeeds even when no frame is free,
// and a data pointer obtained earlier for that key shows the new bytes.
bool put(trm_cache_t *cache, const void *key, const void *data, bool grow) {
    trm_cache_check(cache);
    if (cache_entry_t *entry = cache_lookup(cache, key)) {
        memcpy(data_of(entry), data, cache->data_size);
        mark_used(cache, entry);
        return true;
    }
    return store_new(cache, key, data, grow);
}

}  // namespace

// The public calls that take a cache start with this test. trm_cache_destroy overwrites both
// guards, so they also tell a live cache from a destroyed one.
void trm_cache_check(const trm_cache_t *cache) {
    if (cache == nullptr) {
        TRM_FAIL("Cache is NULL.");
        return;
    }
    TRM_ASSERT(cache->head_guard == TRM_CACHE_GUARD_HEAD, "Cache MAG1.");
    TRM_ASSERT(cache->tail_guard == TRM_CACHE_GUARD_TAIL, "Cache MAG2.");
}

trm_cache_t *trm_cache_create(uint64_t max_entries, uint64_t key_size, uint64_t data_size, uint32_t aging) {
    if (max_entries == 0) {
        TRM_FAIL("Attempt to create 0 size cache!");
        return nullptr;
    }
    // TRM_CACHE_AGING_UNKNOWN lies above TRM_CACHE_NONE, so the answer of trm_cache_parse_aging
    // for an unknown name is turned away here.
    if (aging > TRM_CACHE_NONE) {
        TRM_FAIL("Unknown cache aging algorithm.");
        return nullptr;
    }
    auto *cache = static_cast<trm_cache_t *>(trm_mem_alloc(sizeof(trm_cache_t)));
    cache->head_guard = TRM_CACHE_GUARD_HEAD;
    cache->aging = aging;
    cache->table = hash_table_create(HASH_TABLE_LINEAR, max_entries, key_size, sizeof(cache_entry_t *));
    cache->pool = mem_cache_create(sizeof(cache_entry_t) + data_size);
    cache->max_entries = max_entries;
    cache->key_size = key_size;
    cache->data_size = data_size;
    link_init(&cache->age_list);
    // The other functions test this pointer to learn whether there are runs to maintain, so it has
    // to be nullptr for LRU and None.
    cache->fronts = aging == TRM_CACHE_LFU ? hash_table_create(HASH_TABLE_LINEAR, 64, 8, sizeof(cache_entry_t *)) : nullptr;
    cache->tail_guard = TRM_CACHE_GUARD_TAIL;
    // add_slab reads pool and max_entries, so both must be set by now. This first slab lets
    // trm_cache_put store entries without growth.
    add_slab(cache);
    return cache;
}

// Clearing first hands the frames back to the pool; then the slabs are taken out and freed while
// the pool that tracks them still exists.
void trm_cache_destroy(trm_cache_t *cache) {
    trm_cache_clear(cache);
    while (void *slab = mem_cache_remove_slab(cache->pool)) {
        trm_mem_free(slab);
    }
    mem_cache_destroy(cache->pool);
    hash_table_destroy(cache->table);
    if (cache->fronts != nullptr) {
        hash_table_destroy(cache->fronts);
    }
    cache->head_guard = TRM_CACHE_DEAD_HEAD;
    cache->tail_guard = TRM_CACHE_DEAD_TAIL;
    trm_mem_free(cache);
}

int trm_cache_put(trm_cache_t *cache, const void *key, const void *data) { return put(cache, key, data, false) ? 1 : 0; }

void trm_cache_put_always(trm_cache_t *cache, const void *key, const void *data) { put(cache, key, data, true); }

// The result points into the cache's own frame, not to a copy, so it is good only while the entry
// stays in the cache.
void *trm_cache_get(trm_cache_t *cache, const void *key) {
    trm_cache_check(cache);
    cache_entry_t *entry = cache_lookup(cache, key);
    if (entry == nullptr) {
        return nullptr;
    }
    mark_used(cache, entry);
    return data_of(entry);
}

void *trm_cache_peek(trm_cache_t *cache, const void *key) {
    trm_cache_check(cache);
    cache_entry_t *entry = cache_lookup(cache, key);
    return entry != nullptr ? data_of(entry) : nullptr;
}

void *trm_cache_get_last(trm_cache_t *cache, bool mark) {
    trm_cache_check(cache);
    if (link_is_empty(&cache->age_list)) {
        return nullptr;
    }
    cache_entry_t *entry = cache_entry_of(cache->age_list.previous);
    // Under LRU the mark moves this entry to the front, so a following call finds another back
    // entry if there is one. A caller choosing an entry to evict has no need of the mark.
    if (mark) {
        mark_used(cache, entry);
    }
    return data_of(entry);
}

void *trm_cache_remove(trm_cache_t *cache, const void *key) {
    trm_cache_check(cache);
    cache_entry_t *entry = cache_lookup(cache, key);
    if (entry == nullptr) {
        TRM_FAIL("Attempt to remove non-existent key.");
        return nullptr;
    }
    // The table must forget the key before the frame goes back to the pool, or a later lookup
    // would reach a frame that is free or reused.
    if (!hash_table_remove(cache->table, key)) {
        TRM_FAIL("Cache item not found in hash table.");
    }
    if (cache->fronts != nullptr) {
        // leave_run finds the successor through the entry's link, so it needs the entry still in
        // the list.
        leave_run(cache, entry, entry->use_count);
    }
    link_remove(&entry->link);
    // The pool links free frames through their first bytes, the entry's link, not its data.
    mem_cache_free(cache->pool, entry);
    return data_of(entry);
}

void trm_cache_clear(trm_cache_t *cache) {
    trm_cache_check(cache);
    while (link_t *link = link_pop_first(&cache->age_list)) {
        mem_cache_free(cache->pool, cache_entry_of(link));
    }
    // Both tables still point at frames that were just returned, so they are emptied too. The
    // slabs stay with the pool, and a cache that has grown keeps its capacity.
    hash_table_clear(cache->table);
    if (cache->fronts != nullptr) {
        hash_table_clear(cache->fronts);
    }
}

uint64_t trm_cache_get_count(const trm_cache_t *cache) {
    trm_cache_check(cache);
    // Each entry occupies exactly one frame, so the frames in use are the entries stored.
    return mem_cache_get_used(cache->pool);
}

uint64_t trm_cache_get_allocated_count(const trm_cache_t *cache) {
    trm_cache_check(cache);
    // Free frames count as well, so after trm_cache_put_always has grown the cache this exceeds
    // max_entries.
    return mem_cache_get_capacity(cache->pool);
}

uint64_t trm_cache_get_memory_size(const trm_cache_t *cache) {
    trm_cache_check(cache);
    uint64_t size = sizeof(trm_cache_t);
    const uint64_t fronts = cache->fronts != nullptr ? hash_table_get_memory_size(cache->fronts) : 0;
    // The builtin stores the sum and returns true when it wrapped around. Slabs are counted whole,
    // so the result follows capacity rather than the number of entries.
    if (__builtin_add_overflow(size, hash_table_get_memory_size(cache->table) + fronts, &size)) {
        TRM_FAIL("UWIDE overflow detected adding hash memory.");
    }
    if (__builtin_add_overflow(size, mem_cache_get_slab_bytes(cache->pool), &size)) {
        TRM_FAIL("UWIDE overflow detected adding data memory.");
    }
    return size;
}

void trm_cache_iterator_check(const trm_cache_iterator_t *iterator) {
    if (iterator == nullptr) {
        TRM_FAIL("Cache Iterator is NULL.");
        return;
    }
    TRM_ASSERT(iterator->head_guard == TRM_CACHE_ITERATOR_GUARD_HEAD, "Cache Iterator MAG1.");
    TRM_ASSERT(iterator->tail_guard == TRM_CACHE_ITERATOR_GUARD_TAIL, "Cache Iterator MAG2.");
}

void trm_cache_iterator_initialise(trm_cache_t *cache, uint32_t direction, trm_cache_iterator_t *iterator) {
    trm_cache_check(cache);
    TRM_ASSERT(direction == TRM_CACHE_FROM_FRONT || direction == TRM_CACHE_FROM_BACK, "Unknown iteration type.");
    iterator->head_guard = TRM_CACHE_ITERATOR_GUARD_HEAD;
    iterator->cache = cache;
    // In an empty list both neighbours of the head are the head itself, which
    // trm_cache_iterator_next takes as the end.
    iterator->current = direction == TRM_CACHE_FROM_BACK ? cache->age_list.previous : cache->age_list.next;
    iterator->direction = direction;
    iterator->tail_guard = TRM_CACHE_ITERATOR_GUARD_TAIL;
}

trm_cache_iterator_t *trm_cache_iterator_create(trm_cache_t *cache, uint32_t direction) {
    auto *iterator = static_cast<trm_cache_iterator_t *>(trm_mem_alloc(sizeof(trm_cache_iterator_t)));
    trm_cache_iterator_initialise(cache, direction, iterator);
    return iterator;
}

void *trm_cache_iterator_next(trm_cache_iterator_t *iterator) {
    trm_cache_iterator_check(iterator);
    link_t *current = iterator->current;
    if (current == nullptr || current == &iterator->cache->age_list) {
        return nullptr;
    }
    // The iterator moves on before the data is returned, so the caller may remove the entry it was
    // just given; the entry after it is the one the iterator now depends on.
    iterator->current = iterator->direction == TRM_CACHE_FROM_BACK ? current->previous : current->next;
    return data_of(cache_entry_of(current));
}

// This ends an iterator that lives in the caller's storage. One made by trm_cache_iterator_create
// goes to trm_cache_iterator_destroy, which also frees it.
void trm_cache_iterator_finalise(trm_cache_iterator_t *iterator) {
    trm_cache_iterator_check(iterator);
    iterator->cache = nullptr;
    iterator->current = nullptr;
    iterator->direction = 0;
    iterator->head_guard = TRM_CACHE_ITERATOR_DEAD_HEAD;
    iterator->tail_guard = TRM_CACHE_ITERATOR_DEAD_TAIL;
}

void trm_cache_iterator_destroy(trm_cache_iterator_t *iterator) {
    trm_cache_iterator_finalise(iterator);
    trm_mem_free(iterator);
}

uint32_t trm_cache_parse_aging(const char *text) {
    static const char *const names[] = {"LRU", "LFU", "None"};
    // The index is returned as the algorithm, so the names must stay in the order of the enum:
    // "lfu" matches names[1] and gives TRM_CACHE_LFU, which is 1.
    for (uint32_t i = 0; i < 3; ++i) {
        if (trm_string_equal(text, names[i], TRM_CASE_INSENSITIVE)) {
            return i;
        }
    }
    return TRM_CACHE_AGING_UNKNOWN;
}

// TRM_CACHE_AGING_UNKNOWN has no name and ends in the failure branch.
const char *trm_cache_aging_name(uint32_t aging) {
    switch (aging) {
    case TRM_CACHE_LRU: return "LRU";
    case TRM_CACHE_LFU: return "LFU";
    case TRM_CACHE_NONE: return "None";
    default: TRM_FAIL("Unknown cache enumeration!"); return nullptr;
    }
}
