// The cache library.
#include "lib_trelmoor_c/trm_cache_lib.h"

#include <stddef.h>
#include <string.h>

#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

using cache_lib_entry_t = trm_cache_lib_entry_t;
using reference_t = trm_cache_lib_reference_t;
using cache_lib_iterator_t = trm_cache_lib_iterator_t;

// The highest status an iterator may cover; both the creation of an iterator and its check hold
// last_status to this limit.
constexpr uint32_t kLastIterable = TRM_CACHE_LIB_LOCKED_REFERENCED;

// An entry has its guard and other fields around the link, so the member's offset is subtracted to
// get from the link to the entry. The list heads in the cache belong to no entry and must not be
// passed.
cache_lib_entry_t *cache_lib_entry_of(link_t *link) {
    return reinterpret_cast<cache_lib_entry_t *>(reinterpret_cast<char *>(link) - offsetof(cache_lib_entry_t, link));
}

reference_t *reference_of(link_t *link) {
    return reinterpret_cast<reference_t *>(reinterpret_cast<char *>(link) - offsetof(reference_t, link));
}

// These two statuses differ only in whether references exist. find_lowest looks at neither, which
// is how a lock keeps an entry from being offered for eviction.
bool is_locked_status(uint32_t status) {
    return status == TRM_CACHE_LIB_LOCKED || status == TRM_CACHE_LIB_LOCKED_REFERENCED;
}

// The depths build on each other: guards alone, then the entry's own fields and links, then its
// references as well.
void check_entry(const cache_lib_entry_t *entry, uint32_t depth) {
    if (entry == nullptr) {
        TRM_FAIL("trm_cache_lib.check_entry: Entry is NULL.");
        return;
    }
    TRM_ASSERT(entry->head_guard == TRM_CACHE_LIB_ENTRY_GUARD_HEAD, "trm_cache_lib.check_entry: Cache entry MAG1.");
    TRM_ASSERT(entry->tail_guard == TRM_CACHE_LIB_ENTRY_GUARD_TAIL, "trm_cache_lib.check_entry: Cache entry MAG2.");
    if (depth == TRM_CHECK_GUARDS) {
        return;
    }
    if (depth != TRM_CHECK_SHALLOW && depth != TRM_CHECK_DEEP) {
        TRM_FAIL("trm_cache_lib.check_entry: Invalid check strength.");
        return;
    }
    // Key 0 marks an entry that is free or still being initialised. An entry with a key needs an
    // item, so a NULL item stored in a pointer cache fails here.
    TRM_ASSERT(entry->key == 0 || entry->item != nullptr, "trm_cache_lib.check_entry: Data pointer NULL for non-zero key.");
    TRM_ASSERT(entry->status < TRM_CACHE_LIB_STATUSES, "trm_cache_lib.check_entry: Invalid entry status.");
    link_check_node(&entry->link);
    link_check_node(&entry->references);
    if (depth == TRM_CHECK_DEEP) {
        auto *head = const_cast<link_t *>(&entry->references);
        // References are checked shallowly, and that check looks at the cache shallowly in turn,
        // so a deep check of the cache does not start itself again.
        for (link_t *l = link_next(head, head); l != nullptr; l = link_next(head, l)) {
            trm_cache_lib_reference_check(reference_of(l), TRM_CHECK_SHALLOW);
        }
    }
}

// All status changes pass through here, so that status, list membership and the two counts stay in
// step. The entry lands at the front, the most recent position; calling this with the entry's
// present status leaves the counts as they were and simply promotes it.
void move_entry(trm_cache_lib_t *cache, cache_lib_entry_t *entry, uint32_t status) {
    TRM_ASSERT(cache->counts[entry->status] > 0, "Link count underflow.");
    cache->counts[entry->status] -= 1;
    link_remove(&entry->link);
    entry->status = status;
    link_insert_after(&cache->lists[status], &entry->link);
    cache->counts[status] += 1;
}

// The back is where find_lowest looks first. Status and counts do not change, so no bookkeeping is
// needed.
void move_to_back(trm_cache_lib_t *cache, cache_lib_entry_t *entry) {
    link_remove(&entry->link);
    link_insert_before(&cache->lists[entry->status], &entry->link);
}

void move_list(trm_cache_lib_t *cache, uint32_t from, uint32_t to) {
    // Moving a list into itself would never empty it, and the loop below would not end.
    TRM_ASSERT(from != to, "trm_cache_lib.move_list: Attempt to set status to itself.");
    // Taking from the back and putting at the front keeps the list's recency order.
    while (!link_is_empty(&cache->lists[from])) {
        // Moving the list A B into a list holding C takes B first and then A, giving A B C: the
        // moved entries end up in front of those already there.
        move_entry(cache, cache_lib_entry_of(cache->lists[from].previous), to);
    }
}

// Header and item space are one allocation, with item_size 0 in a pointer cache. The map is not
// touched, which lets trm_cache_lib_create call this before the map exists.
void expand_cache(trm_cache_lib_t *cache) {
    TRM_ASSERT(cache->count < cache->maximum, "trm_cache_lib.expand_cache: Cache at max size.");
    auto *entry = static_cast<cache_lib_entry_t *>(trm_mem_alloc(sizeof(cache_lib_entry_t) + cache->item_size));
    entry->head_guard = TRM_CACHE_LIB_ENTRY_GUARD_HEAD;
    entry->status = TRM_CACHE_LIB_FREE;
    entry->key = 0;
    entry->item = nullptr;
    link_init(&entry->link);
    link_init(&entry->references);
    entry->iterators = 0;
    entry->tail_guard = TRM_CACHE_LIB_ENTRY_GUARD_TAIL;
    link_insert_before(&cache->lists[TRM_CACHE_LIB_FREE], &entry->link);
    cache->counts[TRM_CACHE_LIB_FREE] += 1;
    cache->count += 1;
}

// Pointer arithmetic on the entry type steps over exactly one header, to the bytes that
// expand_cache allocated behind it.
void *item_space(cache_lib_entry_t *entry) { return entry + 1; }

cache_lib_entry_t *cache_lib_find(const trm_cache_lib_t *cache, uint64_t key) {
    // Zero stands for no key, so entries handed out by trm_cache_lib_allocate cannot be found
    // until they are given one.
    if (key == 0) {
        return nullptr;
    }
    auto *slot = static_cast<cache_lib_entry_t **>(hash_table_find(cache->map, &key));
    return slot != nullptr ? *slot : nullptr;
}

// Shared by all ways of entering an item. The caller chooses the status and must create a
// reference itself if that status promises one.
cache_lib_entry_t *assign_free_entry(trm_cache_lib_t *cache, uint32_t status, uint64_t key, void *item) {
    // Free entries are reused before new ones are allocated. When none is free and the cache is at
    // its maximum, the assertion in expand_cache fails: nothing is evicted here, so callers have
    // to make room first.
    if (link_is_empty(&cache->lists[TRM_CACHE_LIB_FREE])) {
        expand_cache(cache);
    }
    TRM_ASSERT(!link_is_empty(&cache->lists[TRM_CACHE_LIB_FREE]), "trm_cache_lib.assign_free_entry: Cache full.");
    // move_entry puts freed entries at the front of the free list, so the one freed last is reused
    // first.
    cache_lib_entry_t *entry = cache_lib_entry_of(cache->lists[TRM_CACHE_LIB_FREE].next);
    TRM_ASSERT(entry->status == TRM_CACHE_LIB_FREE, "trm_cache_lib.assign_free_entry: Cache entry inconsistent.");
    TRM_ASSERT(entry->iterators == 0, "trm_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
    // A pointer cache stores the caller's pointer as it is; otherwise the item is copied into the
    // entry. With a NULL item nothing is copied, and the space holds whatever was there until the
    // caller fills it.
    if (cache->pointers) {
        entry->item = item;
    } else {
        if (item != nullptr) {
            memcpy(item_space(entry), item, cache->item_size);
        }
        entry->item = item_space(entry);
    }
    entry->key = key;
    move_entry(cache, entry, status);
    if (key != 0) {
        // The insertion is the assertion's own argument, so this code relies on TRM_ASSERT
        // evaluating it. A key that is already mapped fails here instead of replacing the older
        // entry.
        TRM_ASSERT(hash_table_insert_new(cache->map, &key, &entry), "trm_cache_lib.assign_free_entry: Already mapped.");
    }
    return entry;
}

// The reference carries its own copy of key and item. It does not change the entry's status; the
// caller must see that the entry ends up in a status that allows references.
reference_t *create_reference(trm_cache_lib_t *cache, cache_lib_entry_t *entry) {
    TRM_ASSERT(entry != nullptr, "trm_cache_lib.create_reference: Passed NULL entry.");
    auto *reference = static_cast<reference_t *>(trm_mem_alloc(sizeof(reference_t)));
    reference->head_guard = TRM_CACHE_LIB_REFERENCE_GUARD_HEAD;
    reference->cache = cache;
    reference->key = entry->key;
    reference->item = entry->item;
    reference->entry = entry;
    link_insert_before(&entry->references, &reference->link);
    reference->tail_guard = TRM_CACHE_LIB_REFERENCE_GUARD_TAIL;
    return reference;
}

// The guards are overwritten before the memory is released, so that the guard test can recognise a
// stale reference. The reference must already be unlinked from its entry.
void free_reference(reference_t *reference) {
    reference->head_guard = TRM_CACHE_LIB_REFERENCE_DEAD_HEAD;
    reference->tail_guard = TRM_CACHE_LIB_REFERENCE_DEAD_TAIL;
    trm_mem_free(reference);
}

// Cache and key are kept on purpose: trm_cache_lib_get_referenced_item uses them to attach the
// reference again. item and entry are cleared together because the reference check demands both or
// neither, and link_init leaves the link ready for another insertion.
void detach(reference_t *reference) {
    link_remove(&reference->link);
    link_init(&reference->link);
    reference->item = nullptr;
    reference->entry = nullptr;
}

// Ends an entry's use and returns it to the free list. References held by others are detached, not
// freed, since their holders still have to release them. The entry's status is not consulted, so a
// locked entry can be dropped too.
void drop_entry(trm_cache_lib_t *cache, cache_lib_entry_t *entry) {
    check_entry(entry, TRM_CHECK_SHALLOW);
    // The removal happens inside the assertion, which must therefore be evaluated. It needs the
    // key, so it comes before the key is zeroed below.
    TRM_ASSERT(entry->key != 0 && hash_table_remove(cache->map, &entry->key),
               "trm_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
    // An iterator standing here would be left on a free entry, so it has to move on or be
    // destroyed first.
    TRM_ASSERT(entry->iterators == 0, "trm_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    while (!link_is_empty(&entry->references)) {
        // detach unlinks the first reference each time, so the loop ends when the list is empty.
        detach(reference_of(entry->references.next));
    }
    TRM_ASSERT(link_is_empty(&entry->references), "trm_cache_lib.drop_entry: Error deleting reference");
    entry->key = 0;
    entry->item = nullptr;
    move_entry(cache, entry, TRM_CACHE_LIB_FREE);
}

// Reference and look-up moves: locked entries stay locked.
void mark_referenced(trm_cache_lib_t *cache, cache_lib_entry_t *entry) {
    move_entry(cache, entry, is_locked_status(entry->status) ? TRM_CACHE_LIB_LOCKED_REFERENCED
                                                              : TRM_CACHE_LIB_REFERENCED);
}

// Unreferenced entries come first: the back of the present list wins even over a referenced entry
// that has gone unused for longer. Locked entries are not considered, so nullptr can be the answer
// while the cache is full.
cache_lib_entry_t *find_lowest(const trm_cache_lib_t *cache, bool also_referenced) {
    const link_t *present = &cache->lists[TRM_CACHE_LIB_PRESENT];
    if (!link_is_empty(present)) {
        return cache_lib_entry_of(present->previous);
    }
    const link_t *referenced = &cache->lists[TRM_CACHE_LIB_REFERENCED];
    if (also_referenced && !link_is_empty(referenced)) {
        return cache_lib_entry_of(referenced->previous);
    }
    return nullptr;
}

// These shallow forms run at the start of most public calls. They do not walk the entries, so
// their cost does not grow with the cache.
void check_cache(const trm_cache_lib_t *cache) { trm_cache_lib_check(cache, TRM_CHECK_SHALLOW); }
void check_reference(const reference_t *reference) { trm_cache_lib_reference_check(reference, TRM_CHECK_SHALLOW); }

// Check and lookup for the calls that take a key. nullptr covers both a missing key and key 0, and
// recency does not change.
cache_lib_entry_t *present_entry(const trm_cache_lib_t *cache, uint64_t key) {
    check_cache(cache);
    return cache_lib_find(cache, key);
}

// An iterator stands on the front entry of the first non-empty list from `status` on.
void stand_from(cache_lib_iterator_t *iterator, uint32_t status) {
    iterator->current = nullptr;
    // Lists are visited in ascending status up to last_status. When all of them are empty, current
    // stays nullptr, which is the end state.
    for (uint32_t s = status; s <= iterator->last_status; ++s) {
        link_t *head = &iterator->cache->lists[s];
        if (!link_is_empty(head)) {
            iterator->current = cache_lib_entry_of(head->next);
            // The count marks the entry as stood on, and drop_entry refuses it until each such
            // iterator has left.
            iterator->current->iterators += 1;
            return;
        }
    }
}

// Undoes the count that was taken when the iterator stopped here. current must not be nullptr, so
// callers test for the end first.
cache_lib_entry_t *leave(cache_lib_iterator_t *iterator) {
    cache_lib_entry_t *left = iterator->current;
    left->iterators -= 1;
    iterator->current = nullptr;
    return left;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation, destruction and size

trm_cache_lib_t *trm_cache_lib_create(bool pointers, uint64_t item_size, uint64_t initial_entries,
                                      uint64_t maximum_entries) {
    TRM_ASSERT(maximum_entries >= initial_entries, "trm_cache_lib_create: Minimum entries less than maximum entries.");
    TRM_ASSERT(maximum_entries > 0, "trm_cache_lib_create: Maximum entries less than 1.");
    auto *cache = static_cast<trm_cache_lib_t *>(trm_mem_alloc(sizeof(trm_cache_lib_t)));
    cache->head_guard = TRM_CACHE_LIB_GUARD_HEAD;
    cache->pointers = pointers ? 1 : 0;
    cache->count = 0;
    cache->maximum = maximum_entries;
    // A pointer cache must have item_size 0, as trm_cache_lib_check demands, and expand_cache then
    // adds no item space.
    cache->item_size = pointers ? 0 : item_size;
    // The lists and counts must be ready before the first expand_cache, which links each new entry
    // into the free list.
    for (uint32_t s = 0; s < TRM_CACHE_LIB_STATUSES; ++s) {
        link_init(&cache->lists[s]);
        cache->counts[s] = 0;
    }
    cache->tail_guard = TRM_CACHE_LIB_GUARD_TAIL;
    for (uint64_t i = 0; i < initial_entries; ++i) {
        expand_cache(cache);
    }
    TRM_ASSERT(cache->count == initial_entries, "trm_cache_lib_create: Wrong size.");
    // The map holds 8-byte keys with entry pointers as values. It comes last, so public calls that
    // look up keys work only once creation has finished.
    cache->map = hash_table_create(HASH_TABLE_LINEAR, initial_entries, sizeof(uint64_t), sizeof(cache_lib_entry_t *));
    return cache;
}

// Release references and destroy iterators before this call: their own checks read the cache,
// which is freed here. Items of a pointer cache are not freed, as the cache just forgets the
// pointers.
void trm_cache_lib_destroy(trm_cache_lib_t *cache) {
    check_cache(cache);
    for (uint32_t s = TRM_CACHE_LIB_PRESENT; s <= TRM_CACHE_LIB_INITIALISING; ++s) {
        while (!link_is_empty(&cache->lists[s])) {
            // Dropping moves the entry to the free list, so the second loop can free all entries
            // from one place.
            drop_entry(cache, cache_lib_entry_of(cache->lists[s].next));
        }
    }
    link_t *free_list = &cache->lists[TRM_CACHE_LIB_FREE];
    while (!link_is_empty(free_list)) {
        cache_lib_entry_t *entry = cache_lib_entry_of(link_pop_first(free_list));
        entry->head_guard = TRM_CACHE_LIB_ENTRY_DEAD_HEAD;
        entry->tail_guard = TRM_CACHE_LIB_ENTRY_DEAD_TAIL;
        trm_mem_free(entry);
    }
    hash_table_destroy(cache->map);
    cache->head_guard = TRM_CACHE_LIB_DEAD_HEAD;
    cache->tail_guard = TRM_CACHE_LIB_DEAD_TAIL;
    trm_mem_free(cache);
}

// Counts allocated entries, free ones included, so it is not the number of items held.
uint64_t trm_cache_lib_get_count(const trm_cache_lib_t *cache) {
    check_cache(cache);
    return cache->count;
}

uint64_t trm_cache_lib_get_max(const trm_cache_lib_t *cache) {
    check_cache(cache);
    return cache->maximum;
}

uint64_t trm_cache_lib_get_free_count(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // Entries not yet allocated are also room. With a maximum of 100, 10 allocated and 4 of those
    // free, the answer is 4 + 90 = 94.
    return cache->counts[TRM_CACHE_LIB_FREE] + (cache->maximum - cache->count);
}

uint64_t trm_cache_lib_get_locked_count(const trm_cache_lib_t *cache) {
    check_cache(cache);
    return cache->counts[TRM_CACHE_LIB_LOCKED] + cache->counts[TRM_CACHE_LIB_LOCKED_REFERENCED];
}

bool trm_cache_lib_is_full(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // Both parts are needed: at the maximum there may still be free entries, and with none free
    // the cache may still be able to grow.
    return cache->count >= cache->maximum && cache->counts[TRM_CACHE_LIB_FREE] == 0;
}

bool trm_cache_lib_is_empty(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // An entry being initialised is not free, so it makes the cache non-empty although it has no
    // key yet.
    return cache->counts[TRM_CACHE_LIB_FREE] == cache->count;
}

bool trm_cache_lib_are_status(const trm_cache_lib_t *cache, uint32_t status) {
    check_cache(cache);
    TRM_ASSERT(status < TRM_CACHE_LIB_STATUSES, "trm_cache_lib_are_status: Invalid status.");
    return cache->counts[status] > 0;
}

bool trm_cache_lib_any_unreferenced(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // Present and locked are the two statuses of keyed entries that nobody holds a reference to.
    return cache->counts[TRM_CACHE_LIB_PRESENT] + cache->counts[TRM_CACHE_LIB_LOCKED] > 0;
}

bool trm_cache_lib_any_referenced(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // Entries being initialised are left out, although each was handed out together with a
    // reference.
    return cache->counts[TRM_CACHE_LIB_REFERENCED] + cache->counts[TRM_CACHE_LIB_LOCKED_REFERENCED] > 0;
}

bool trm_cache_lib_any_unlocked(const trm_cache_lib_t *cache) {
    check_cache(cache);
    // These are the two lists find_lowest draws on, so false means there is nothing to evict even
    // when referenced entries are allowed.
    return cache->counts[TRM_CACHE_LIB_PRESENT] + cache->counts[TRM_CACHE_LIB_REFERENCED] > 0;
}

bool trm_cache_lib_any_locked(const trm_cache_lib_t *cache) { return trm_cache_lib_get_locked_count(cache) > 0; }

bool trm_cache_lib_is_pointer_cache(const trm_cache_lib_t *cache) {
    check_cache(cache);
    return cache->pointers != 0;
}

// ---------------------------------------------------------------------------------------
// Entering items

void trm_cache_lib_add(trm_cache_lib_t *cache, uint64_t key, void *item) {
    check_cache(cache);
    // Zero is reserved for entries without a key, and assign_free_entry would skip the map for it.
    TRM_ASSERT(key != 0, "trm_cache_lib_add: Zero key");
    assign_free_entry(cache, TRM_CACHE_LIB_PRESENT, key, item);
}

// Unlike trm_cache_lib_add, the entry starts out referenced, and the caller must release or drop
// the reference in the end.
void trm_cache_lib_insert(trm_cache_lib_t *cache, uint64_t key, void *item, trm_cache_lib_reference_t **out) {
    check_cache(cache);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_insert: NULL reference handle.");
    TRM_ASSERT(key != 0, "trm_cache_lib_insert: Zero key");
    *out = create_reference(cache, assign_free_entry(cache, TRM_CACHE_LIB_REFERENCED, key, item));
}

// First half of filling an entry in place: the caller writes through the reference's item, then
// gives the entry a key with trm_cache_lib_initialise_reference, or gives up with
// trm_cache_lib_deallocate. Until then no lookup finds it.
trm_cache_lib_reference_t *trm_cache_lib_allocate(trm_cache_lib_t *cache, trm_cache_lib_reference_t **out) {
    check_cache(cache);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_allocate: NULL reference handle.");
    // A pointer cache has no item space to hand out.
    TRM_ASSERT(!cache->pointers, "trm_cache_lib_allocate: Attempt to call when using pointers.");
    *out = create_reference(cache, assign_free_entry(cache, TRM_CACHE_LIB_INITIALISING, 0, nullptr));
    return *out;
}

void trm_cache_lib_initialise_reference(trm_cache_lib_t *cache, trm_cache_lib_reference_t *reference, uint64_t key) {
    check_cache(cache);
    check_reference(reference);
    cache_lib_entry_t *entry = reference->entry;
    check_entry(entry, TRM_CHECK_SHALLOW);
    TRM_ASSERT(entry->status == TRM_CACHE_LIB_INITIALISING,
               "trm_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
    // The entry enters the map here, inside the assertion, and becomes visible to lookups. Fill
    // the item before this point. Zero and a key already in use both fail.
    TRM_ASSERT(key != 0 && hash_table_insert_new(cache->map, &key, &entry),
               "trm_cache_lib_initialise_reference: Already mapped.");
    // Entry and reference must carry the same key, because the reference check compares them.
    entry->key = key;
    reference->key = key;
    move_entry(cache, entry, TRM_CACHE_LIB_REFERENCED);
}

// The way back from trm_cache_lib_allocate. The entry was never mapped and has key 0, so
// drop_entry, which insists on a mapped key, cannot be used.
void trm_cache_lib_deallocate(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    trm_cache_lib_t *cache = reference->cache;
    cache_lib_entry_t *entry = reference->entry;
    check_entry(entry, TRM_CHECK_SHALLOW);
    TRM_ASSERT(link_contains(&entry->references, &reference->link), "trm_cache_lib_deallocate: Reference inconsistent.");
    TRM_ASSERT(entry->status == TRM_CACHE_LIB_INITIALISING,
               "trm_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
    link_remove(&reference->link);
    free_reference(reference);
    // The entry returns to the free list below, so no second reference may still point at it.
    TRM_ASSERT(link_is_empty(&entry->references), "trm_cache_lib_deallocate: Entry had more than one reference.");
    entry->key = 0;
    entry->item = nullptr;
    move_entry(cache, entry, TRM_CACHE_LIB_FREE);
}

// ---------------------------------------------------------------------------------------
// Finding and referencing

bool trm_cache_lib_contains(const trm_cache_lib_t *cache, uint64_t key) { return present_entry(cache, key) != nullptr; }

// The pointer comes without a reference, so nothing tells the caller when the entry is dropped and
// its space reused. Recency is unchanged too.
void *trm_cache_lib_get_item(const trm_cache_lib_t *cache, uint64_t key) {
    cache_lib_entry_t *entry = present_entry(cache, key);
    return entry != nullptr ? entry->item : nullptr;
}

// A missing key leaves *out at nullptr. On a hit the entry moves to the front of its referenced
// list, which makes each call count as a use.
void trm_cache_lib_get_reference(trm_cache_lib_t *cache, uint64_t key, trm_cache_lib_reference_t **out) {
    TRM_ASSERT(out != nullptr, "trm_cache_lib_get_reference: Passed NULL handle for reference.");
    *out = nullptr;
    cache_lib_entry_t *entry = present_entry(cache, key);
    if (entry == nullptr) {
        return;
    }
    mark_referenced(cache, entry);
    *out = create_reference(cache, entry);
}

void trm_cache_lib_get_lowest(trm_cache_lib_t *cache, bool also_referenced, trm_cache_lib_reference_t **out) {
    check_cache(cache);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_get_lowest: Passed NULL handle.");
    *out = nullptr;
    cache_lib_entry_t *entry = find_lowest(cache, also_referenced);
    if (entry == nullptr) {
        return;
    }
    // Taken for eviction: it must not look recently used.
    move_entry(cache, entry, TRM_CACHE_LIB_REFERENCED);
    // move_entry has just put the entry at the front, so this second step is what takes it to the
    // back of the referenced list.
    move_to_back(cache, entry);
    *out = create_reference(cache, entry);
}

// A plain query: it changes neither status nor order, and 0 means that no entry qualifies, as no
// stored entry has that key.
uint64_t trm_cache_lib_get_lowest_key(const trm_cache_lib_t *cache, bool also_referenced) {
    check_cache(cache);
    const cache_lib_entry_t *entry = find_lowest(cache, also_referenced);
    return entry != nullptr ? entry->key : 0;
}

// The entry already has a status that allows references, so no move is needed. A detached
// reference cannot be copied, and each copy needs its own release.
trm_cache_lib_reference_t *trm_cache_lib_reference_create_copy(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    TRM_ASSERT(reference->entry != nullptr, "trm_cache_lib_reference_create_copy: Invalid reference passed in.");
    return create_reference(reference->cache, reference->entry);
}

void trm_cache_lib_release(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    cache_lib_entry_t *entry = reference->entry;
    // A detached reference is in no entry's list, so there is nothing to do but free it.
    if (entry != nullptr) {
        link_remove(&reference->link);
        // Only the last reference changes the status. move_entry puts the entry at the front, so
        // an entry taken by trm_cache_lib_get_lowest and released without being dropped becomes
        // the most recent of the present ones.
        if (link_is_empty(&entry->references)) {
            if (entry->status == TRM_CACHE_LIB_REFERENCED) {
                move_entry(reference->cache, entry, TRM_CACHE_LIB_PRESENT);
            } else if (entry->status == TRM_CACHE_LIB_LOCKED_REFERENCED) {
                move_entry(reference->cache, entry, TRM_CACHE_LIB_LOCKED);
            } else {
                // An entry still being initialised ends up here: it must be given a key or
                // deallocated, not released.
                TRM_FAIL("Reference to unreferenced cache entry.");
            }
        }
    }
    free_reference(reference);
}

// False after the entry was dropped through another path. The reference itself is still valid and
// must still be released.
bool trm_cache_lib_reference_is_attached(const trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    return reference->entry != nullptr;
}

// The key outlives the entry, so a holder can learn which item it lost.
uint64_t trm_cache_lib_reference_get_key(const trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    return reference->key;
}

// Gives nullptr once the reference is detached and makes no attempt to find the key again;
// trm_cache_lib_get_referenced_item does.
void *trm_cache_lib_reference_get_item(const trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    return reference->item;
}

// A detached reference repairs itself here: if its key has been entered again since the drop, it
// attaches to the new entry. The item may thus differ from the one the holder saw before.
void trm_cache_lib_get_referenced_item(trm_cache_lib_reference_t *reference, void **out) {
    check_reference(reference);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_get_referenced_item: Null handle.");
    if (reference->entry != nullptr) {
        TRM_ASSERT(reference->item != nullptr, "trm_cache_lib_get_referenced_item: Inconsistent reference.");
        *out = reference->item;
        return;
    }
    *out = nullptr;
    trm_cache_lib_t *cache = reference->cache;
    cache_lib_entry_t *entry = cache_lib_find(cache, reference->key);
    // The key is not in the cache now. The reference stays detached, and a later call can try
    // again.
    if (entry == nullptr) {
        return;
    }
    // Linking, entry and item have to be set together, and mark_referenced then gives the entry a
    // status that fits having a reference.
    link_insert_before(&entry->references, &reference->link);
    reference->entry = entry;
    reference->item = entry->item;
    mark_referenced(cache, entry);
    *out = entry->item;
}

// ---------------------------------------------------------------------------------------
// Locking and recency

void trm_cache_lib_lock(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    check_entry(reference->entry, TRM_CHECK_SHALLOW);
    move_entry(reference->cache, reference->entry, TRM_CACHE_LIB_LOCKED_REFERENCED);
}

// A missing key is ignored, whereas trm_cache_lib_unlock_key treats it as an error.
void trm_cache_lib_lock_key(trm_cache_lib_t *cache, uint64_t key) {
    cache_lib_entry_t *entry = present_entry(cache, key);
    if (entry == nullptr) {
        return;
    }
    switch (entry->status) {
    case TRM_CACHE_LIB_PRESENT: move_entry(cache, entry, TRM_CACHE_LIB_LOCKED); break;
    case TRM_CACHE_LIB_REFERENCED: move_entry(cache, entry, TRM_CACHE_LIB_LOCKED_REFERENCED); break;
    // An entry that is already locked keeps its status and just moves to the front.
    default: move_entry(cache, entry, entry->status); break;
    }
}

// An entry with a reference cannot be in the plain locked status, so one status is enough to test
// for.
void trm_cache_lib_unlock(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    TRM_ASSERT(reference->entry != nullptr, "trm_cache_lib_unlock: Attempt to unlock non-present entry.");
    TRM_ASSERT(reference->entry->status == TRM_CACHE_LIB_LOCKED_REFERENCED,
               "trm_cache_lib_unlock: Attempt to unlock unlocked entry.");
    move_entry(reference->cache, reference->entry, TRM_CACHE_LIB_REFERENCED);
}

void trm_cache_lib_unlock_key(trm_cache_lib_t *cache, uint64_t key) {
    cache_lib_entry_t *entry = present_entry(cache, key);
    TRM_ASSERT(entry != nullptr, "trm_cache_lib_unlock_key: Attempt to unlock non-present entry.");
    TRM_ASSERT(is_locked_status(entry->status), "trm_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
    // The new status keeps the other half of the old one: without references the entry becomes
    // present, with references it becomes referenced.
    move_entry(cache, entry,
               entry->status == TRM_CACHE_LIB_LOCKED ? TRM_CACHE_LIB_PRESENT : TRM_CACHE_LIB_REFERENCED);
}

bool trm_cache_lib_is_locked(const trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    return reference->entry != nullptr && is_locked_status(reference->entry->status);
}

bool trm_cache_lib_is_locked_key(const trm_cache_lib_t *cache, uint64_t key) {
    const cache_lib_entry_t *entry = present_entry(cache, key);
    return entry != nullptr && is_locked_status(entry->status);
}

// The formerly locked entries keep their order among themselves and land in front of those that
// were already unlocked, so they will be evicted later than those.
void trm_cache_lib_unlock_all(trm_cache_lib_t *cache) {
    check_cache(cache);
    move_list(cache, TRM_CACHE_LIB_LOCKED_REFERENCED, TRM_CACHE_LIB_REFERENCED);
    move_list(cache, TRM_CACHE_LIB_LOCKED, TRM_CACHE_LIB_PRESENT);
}

// Moving an entry to its own status takes it to the front of the same list, so a locked entry
// stays locked.
void trm_cache_lib_promote(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    TRM_ASSERT(reference->entry != nullptr, "trm_cache_lib_promote: No entry associated with reference.");
    move_entry(reference->cache, reference->entry, reference->entry->status);
}

void trm_cache_lib_promote_key(trm_cache_lib_t *cache, uint64_t key) {
    if (cache_lib_entry_t *entry = present_entry(cache, key)) {
        move_entry(cache, entry, entry->status);
    }
}

// Lookup and promotion in one step, without a reference to release afterwards.
void *trm_cache_lib_get_item_promoted(trm_cache_lib_t *cache, uint64_t key) {
    cache_lib_entry_t *entry = present_entry(cache, key);
    if (entry == nullptr) {
        return nullptr;
    }
    move_entry(cache, entry, entry->status);
    return entry->item;
}

// Makes the entry the first of its list to be offered for eviction. For a locked entry that has no
// effect on eviction until it is unlocked.
void trm_cache_lib_demote(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    TRM_ASSERT(reference->entry != nullptr, "trm_cache_lib_demote: No entry associated with reference.");
    move_to_back(reference->cache, reference->entry);
}

// A missing key is ignored, as in trm_cache_lib_promote_key.
void trm_cache_lib_demote_key(trm_cache_lib_t *cache, uint64_t key) {
    if (cache_lib_entry_t *entry = present_entry(cache, key)) {
        move_to_back(cache, entry);
    }
}

// ---------------------------------------------------------------------------------------
// Dropping

void trm_cache_lib_drop(trm_cache_lib_reference_t *reference) {
    check_reference(reference);
    trm_cache_lib_t *cache = reference->cache;
    TRM_ASSERT(!cache->pointers, "trm_cache_lib_drop: Attempt to drop pointer entry.");
    // drop_entry walks the reference list, this reference included, so the reference may be freed
    // only after it.
    drop_entry(cache, reference->entry);
    free_reference(reference);
}

// The form for pointer caches: the stored pointer goes back to the caller, as the cache does not
// free it.
void trm_cache_lib_drop_release(trm_cache_lib_reference_t *reference, void **out) {
    check_reference(reference);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_drop_release: NULL data handle.");
    trm_cache_lib_t *cache = reference->cache;
    TRM_ASSERT(cache->pointers, "trm_cache_lib_drop_release: Attempt to drop non-pointer entry.");
    *out = reference->item;
    // detach clears reference->item, which is why the pointer was copied out before this call.
    drop_entry(cache, reference->entry);
    free_reference(reference);
}

// Works even while others hold references: theirs become detached, which they can see with
// trm_cache_lib_reference_is_attached.
void trm_cache_lib_drop_key(trm_cache_lib_t *cache, uint64_t key) {
    check_cache(cache);
    TRM_ASSERT(!cache->pointers, "trm_cache_lib_drop_key: Attempt to drop pointer entry.");
    if (cache_lib_entry_t *entry = cache_lib_find(cache, key)) {
        drop_entry(cache, entry);
    }
}

void trm_cache_lib_drop_release_key(trm_cache_lib_t *cache, uint64_t key, void **out) {
    check_cache(cache);
    TRM_ASSERT(out != nullptr, "trm_cache_lib_drop_release_key: NULL data handle.");
    TRM_ASSERT(cache->pointers, "trm_cache_lib_drop_release_key: Attempt to drop non entry.");
    cache_lib_entry_t *entry = cache_lib_find(cache, key);
    *out = entry != nullptr ? entry->item : nullptr;
    // For a missing key the caller gets nullptr and the cache is unchanged.
    if (entry != nullptr) {
        drop_entry(cache, entry);
    }
}

// ---------------------------------------------------------------------------------------
// Iteration

trm_cache_lib_iterator_t *trm_cache_lib_get_first_reference(trm_cache_lib_t *cache, uint32_t first_status,
                                                            uint32_t last_status) {
    check_cache(cache);
    // Status 0 is refused as a start, and the upper bound keeps the walk within the statuses meant
    // for iteration.
    TRM_ASSERT(first_status != 0, "trm_cache_lib_get_first_reference: first_status too low.");
    TRM_ASSERT(last_status <= kLastIterable, "trm_cache_lib_get_first_reference: last_status too high.");
    TRM_ASSERT(last_status >= first_status, "trm_cache_lib_get_first_reference: first_status > last_status.");
    auto *iterator = static_cast<cache_lib_iterator_t *>(trm_mem_alloc(sizeof(cache_lib_iterator_t)));
    iterator->head_guard = TRM_CACHE_LIB_ITERATOR_GUARD_HEAD;
    iterator->first_status = first_status;
    iterator->last_status = last_status;
    iterator->cache = cache;
    iterator->tail_guard = TRM_CACHE_LIB_ITERATOR_GUARD_TAIL;
    // stand_from reads cache and last_status, so these are set first. If nothing matches, the
    // iterator starts at the end, and it must be destroyed all the same.
    stand_from(iterator, first_status);
    return iterator;
}

void *trm_cache_lib_iterator_get_item(const trm_cache_lib_iterator_t *iterator) {
    trm_cache_lib_iterator_check(iterator, TRM_CHECK_SHALLOW);
    // nullptr tells the caller that the end is reached, and trm_cache_lib_iterator_next must not
    // be called after that.
    return iterator->current != nullptr ? iterator->current->item : nullptr;
}

void trm_cache_lib_iterator_next(trm_cache_lib_iterator_t *iterator) {
    trm_cache_lib_iterator_check(iterator, TRM_CHECK_SHALLOW);
    TRM_ASSERT(iterator->current != nullptr, "trm_cache_lib_iterator_next: Iterator already at end.");
    // The list is chosen by the entry's present status. If the entry was moved to another list
    // since the iterator stopped on it, the walk goes on from its new place.
    link_t *head = &iterator->cache->lists[iterator->current->status];
    link_t *next = link_next(head, &iterator->current->link);
    const uint32_t status = iterator->current->status;
    // leave clears current, so the neighbour and the status were read beforehand.
    leave(iterator);
    if (next != nullptr) {
        iterator->current = cache_lib_entry_of(next);
        iterator->current->iterators += 1;
    } else {
        stand_from(iterator, status + 1);
    }
}

// Goes back to the first non-empty list, for example after moves have changed the order. An
// iterator that has reached its end cannot be restarted.
void trm_cache_lib_iterator_restart(trm_cache_lib_iterator_t *iterator) {
    trm_cache_lib_iterator_check(iterator, TRM_CHECK_SHALLOW);
    TRM_ASSERT(iterator->current != nullptr, "trm_cache_lib_iterator_restart: Iterator at end.");
    leave(iterator);
    stand_from(iterator, iterator->first_status);
}

void trm_cache_lib_iterator_drop(trm_cache_lib_iterator_t *iterator, void **out) {
    trm_cache_lib_iterator_check(iterator, TRM_CHECK_SHALLOW);
    trm_cache_lib_t *cache = iterator->cache;
    TRM_ASSERT(!cache->pointers || out != nullptr, "trm_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    cache_lib_entry_t *left = iterator->current;
    // Stepping on first takes this iterator's count off the entry, which drop_entry requires to be
    // 0. A second iterator on the same entry still makes the drop fail.
    trm_cache_lib_iterator_next(iterator);
    if (out != nullptr) {
        *out = cache->pointers ? left->item : nullptr;
    }
    // The item was read before this call, which clears it.
    drop_entry(cache, left);
}

void trm_cache_lib_iterator_destroy(trm_cache_lib_iterator_t *iterator) {
    trm_cache_lib_iterator_check(iterator, TRM_CHECK_SHALLOW);
    // Without this the entry's count would stay above 0 and the entry could not be dropped any
    // more.
    if (iterator->current != nullptr) {
        leave(iterator);
    }
    iterator->head_guard = 0;
    iterator->tail_guard = 0;
    trm_mem_free(iterator);
}

// ---------------------------------------------------------------------------------------
// Checks

void trm_cache_lib_check(const trm_cache_lib_t *cache, uint32_t depth) {
    if (cache == nullptr) {
        TRM_FAIL("trm_cache_lib_check: Cache is NULL.");
        return;
    }
    TRM_ASSERT(cache->head_guard == TRM_CACHE_LIB_GUARD_HEAD, "trm_cache_lib_check: Cache MAG1.");
    TRM_ASSERT(cache->tail_guard == TRM_CACHE_LIB_GUARD_TAIL, "trm_cache_lib_check: Cache MAG2.");
    if (depth == TRM_CHECK_GUARDS) {
        return;
    }
    if (depth != TRM_CHECK_SHALLOW && depth != TRM_CHECK_DEEP) {
        TRM_FAIL("trm_cache_lib_check: Invalid check strength.");
        return;
    }
    // Together these two rules tie item_size to the kind of cache: 0 for pointers, anything else
    // for items stored inside the entries.
    TRM_ASSERT(cache->pointers || cache->item_size != 0,
               "trm_cache_lib_check.Item size zero, but not storing pointers.");
    TRM_ASSERT(!cache->pointers || cache->item_size == 0,
               "trm_cache_lib_check.Item size not zero, but storing pointers.");
    TRM_ASSERT(cache->count <= cache->maximum, "trm_cache_lib_check: Cache too large.");
    for (uint32_t s = 0; s < TRM_CACHE_LIB_STATUSES; ++s) {
        link_check_node(&cache->lists[s]);
    }
    if (depth != TRM_CHECK_DEEP) {
        return;
    }
    for (uint32_t s = 0; s < TRM_CACHE_LIB_STATUSES; ++s) {
        // The cast only satisfies the parameter type of link_next; the walk changes nothing.
        auto *head = const_cast<link_t *>(&cache->lists[s]);
        uint64_t length = 0;
        for (link_t *l = link_next(head, head); l != nullptr; l = link_next(head, l)) {
            const cache_lib_entry_t *entry = cache_lib_entry_of(l);
            check_entry(entry, TRM_CHECK_DEEP);
            TRM_ASSERT(entry->status == s, "trm_cache_lib.check_entries: Entry has wrong status.");
            length += 1;
        }
        // The counts are kept by hand in expand_cache and move_entry, and this is the one place
        // where they are compared with the real lengths.
        TRM_ASSERT(length == cache->counts[s], "Actual link count does not match stored value.");
    }
}

void trm_cache_lib_reference_check(const trm_cache_lib_reference_t *reference, uint32_t depth) {
    if (reference == nullptr) {
        TRM_FAIL("trm_cache_lib_reference_check: Reference is NULL.");
        return;
    }
    TRM_ASSERT(reference->head_guard == TRM_CACHE_LIB_REFERENCE_GUARD_HEAD,
               "trm_cache_lib_reference_check: Cache reference MAG1.");
    TRM_ASSERT(reference->tail_guard == TRM_CACHE_LIB_REFERENCE_GUARD_TAIL,
               "trm_cache_lib_reference_check: Cache reference MAG2.");
    if (depth == TRM_CHECK_GUARDS) {
        return;
    }
    if (depth != TRM_CHECK_SHALLOW && depth != TRM_CHECK_DEEP) {
        TRM_FAIL("trm_cache_lib_refernece_check: Invalid check strength.");
        return;
    }
    trm_cache_lib_check(reference->cache, TRM_CHECK_SHALLOW);
    const cache_lib_entry_t *entry = reference->entry;
    // item and entry are set and cleared as a pair, so either one without the other means the
    // reference was only half updated.
    TRM_ASSERT(entry == nullptr || reference->item != nullptr,
               "trm_cache_lib_reference_check: Entry valid, but item pointer invalid.");
    TRM_ASSERT(reference->item == nullptr || entry != nullptr,
               "trm_cache_lib_reference_check: Item valid, but entry pointer invalid.");
    if (entry == nullptr) {
        // A detached reference is of use only through its key, so the key cannot be 0.
        TRM_ASSERT(reference->key != 0, "trm_cache_lib_reference_check: Key zero, but entry not Initialising.");
        return;
    }
    TRM_ASSERT(reference->key != 0 || entry->status == TRM_CACHE_LIB_INITIALISING,
               "trm_cache_lib_reference_check: Key zero, but entry not Initialising.");
    TRM_ASSERT(reference->key == entry->key, "trm_cache_lib_reference_check: Referenced entry key mismatch.");
    // Free, present and locked all mean that there are no references, so finding one in these
    // statuses shows a missed move_entry.
    TRM_ASSERT(entry->status == TRM_CACHE_LIB_REFERENCED || entry->status == TRM_CACHE_LIB_LOCKED_REFERENCED ||
                   entry->status == TRM_CACHE_LIB_INITIALISING,
               "trm_cache_lib_reference_check: Referenced entry status error.");
}

void trm_cache_lib_iterator_check(const trm_cache_lib_iterator_t *iterator, uint32_t depth) {
    if (iterator == nullptr) {
        TRM_FAIL("trm_cache_lib_iterator_check: Iterator is NULL.");
        return;
    }
    TRM_ASSERT(iterator->head_guard == TRM_CACHE_LIB_ITERATOR_GUARD_HEAD,
               "trm_cache_lib_iterator_check: Cache iterator MAG1.");
    TRM_ASSERT(iterator->tail_guard == TRM_CACHE_LIB_ITERATOR_GUARD_TAIL,
               "trm_cache_lib_iterator_check: Cache iterator MAG2.");
    if (depth == TRM_CHECK_GUARDS) {
        return;
    }
    if (depth != TRM_CHECK_SHALLOW && depth != TRM_CHECK_DEEP) {
        TRM_FAIL("trm_cache_lib_iterator_check: Invalid check strength.");
        return;
    }
    trm_cache_lib_check(iterator->cache, TRM_CHECK_SHALLOW);
    if (iterator->current != nullptr) {
        check_entry(iterator->current, TRM_CHECK_SHALLOW);
        // The iterator counted itself when it stopped on this entry, so 0 means the count has been
        // lost.
        TRM_ASSERT(iterator->current->iterators != 0, "trm_cache_lib_iterator_check: Entry invalid for iterator.");
    }
    TRM_ASSERT(iterator->last_status <= kLastIterable, "trm_cache_lib_iterator_check: Last status invalid.");
}
