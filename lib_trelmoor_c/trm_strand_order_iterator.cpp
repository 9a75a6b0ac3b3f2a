// The strand order iterator: a snapshot of (key, first address) pairs sorted by address, handed
// out position by position through an atomic counter.
#include "lib_trelmoor_c/trm_strand_order_iterator.h"

#include <string.h>

#include <algorithm>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_strand.h"

namespace {

using order_entry_t = trm_strand_order_entry_t;
using iterator_t = trm_strand_order_iterator_t;

// Creation copies the key and first address of each strand an index walk returns into an array and
// sorts it; from then on keys, addresses and order stay fixed, so readers take no lock. Threads
// share the counters next and taken and one value per entry, all reached through atomics. A taken
// position leads back to a strand by a fresh walk over that entry's key, because the snapshot
// holds no strand open. Destroy must come after the last use by other threads, since it frees the
// keys that next hands out.
constexpr uint64_t kNone = ~uint64_t{0};

order_entry_t *order_entry(const iterator_t *it, uint64_t i) { return static_cast<order_entry_t *>(array_get_element(it->entries, i)); }
uint64_t count_of(const iterator_t *it) { return array_get_length(it->entries); }

void free_keys(array_t *entries) {
    for (uint64_t i = 0; i < array_get_length(entries); ++i) {
        block_free_data(&static_cast<order_entry_t *>(array_get_element(entries, i))->key);
    }
}

// Takes the next position; false at the end.
bool take(iterator_t *it, uint64_t *position) {
    // The addition returns the new counter, so position p - 1 belongs to this caller alone. With 3
    // entries the third call gets p = 3 and position 2; the fourth gets 4, which is past the
    // count.
    const uint64_t p = trm_atomic_add64_fetch(&it->next, 1);
    if (p > count_of(it)) {
        // Taking the addition back keeps next from growing with repeated calls at the end. It
        // cannot fall below the count again, as each decrement is paired with an addition that
        // went past it.
        trm_atomic_dec64(&it->next);
        *position = count_of(it);
        return false;
    }
    trm_atomic_add64(&it->taken, 1);
    *position = p - 1;
    return true;
}

// The first entry with that address (entries are sorted by address alone), or the count.
uint64_t first_with_address(const iterator_t *it, uint64_t address) {
    const auto *begin = static_cast<const order_entry_t *>(array_get_data(it->entries));
    const auto *end = begin + count_of(it);
    // Needs the array sorted by address. For addresses 10, 20, 20, 30 a search for 20 gives index
    // 1; a search for 25 lands on 30, fails the equality test and gives the count, 4.
    const auto *at = std::lower_bound(begin, end, address, [](const order_entry_t &e, uint64_t a) { return e.address < a; });
    return at != end && at->address == address ? static_cast<uint64_t>(at - begin) : count_of(it);
}

uint64_t find(const iterator_t *it, const block_t *key, uint64_t address) {
    const uint64_t at = first_with_address(it, address);
    // An equal address is not enough, the key there must match too. The count returned for a
    // missing address fails the first test, so no element past the end is read.
    return at < count_of(it) && block_equal(&order_entry(it, at)->key, key) ? at : kNone;
}

}  // namespace

void trm_strand_order_iterator_check(const trm_strand_order_iterator_t *iterator) {
    TRM_ASSERT(iterator != nullptr, "Null check.");
    if (iterator == nullptr) {
        return;
    }
    TRM_ASSERT(iterator->head_guard == TRM_STRAND_ORDER_ITERATOR_GUARD_HEAD, "Mag1 check.");
    TRM_ASSERT(iterator->tail_guard == TRM_STRAND_ORDER_ITERATOR_GUARD_TAIL, "Mag2 check.");
    TRM_ASSERT(iterator->entries != nullptr, "Array null check.");
}

errstack_t *trm_strand_order_iterator_create(trm_strand_system_t *system, log_t *log,
                                             trm_strand_order_iterator_t **out) {
    trm_strand_system_check(system);
    TRM_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
    const uint64_t expected = trm_strand_system_get_heap_strand_count(system);
    array_t *entries = array_create_min_length(sizeof(order_entry_t), expected > 0 ? expected : 1);
    trm_strand_iterator_t *walk = nullptr;
    errstack_t *error =
        trm_strand_iterator_create(&walk, system, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, log);
    while (error == nullptr && !trm_strand_iterator_at_end(walk)) {
        order_entry_t e;
        const block_t *key = trm_strand_iterator_get_key(walk);
        // The entry gets its own copy of the key, since the walk moves on and is destroyed long
        // before the entry is.
        block_set(&e.key, trm_mem_alloc(block_get_length(key)), block_get_length(key));
        memcpy(block_get_address(&e.key), block_get_address(key), block_get_length(key));
        e.address = trm_strand_iterator_get_address(walk);
        trm_atomic_init64(&e.value, kNone);
        array_append(entries, &e);
        error = trm_strand_iterator_next(walk, log);
    }
    // A walk that ended because the system changed under it is not a whole snapshot.
    if (error == nullptr && walk != nullptr && trm_strand_iterator_is_stale(walk)) {
        error = es_create(TRM_STRAND_STALE, "Strand iterator is stale. %s", "Internal reference #2C81F5E7.");
    }
    if (walk != nullptr) {
        trm_strand_iterator_destroy(walk);
    }
    if (error != nullptr) {
        // Entries appended before the failure own their keys, so these are freed before the array
        // goes; *out is left NULL.
        free_keys(entries);
        array_destroy(entries);
        return error;
    }
    auto *begin = static_cast<order_entry_t *>(array_get_data(entries));
    // Stable, so entries with equal addresses keep the order in which the walk gave them. Sorting
    // moves entries about, which is possible here because no other thread can see them yet.
    std::stable_sort(begin, begin + array_get_length(entries),
                     [](const order_entry_t &a, const order_entry_t &b) { return a.address < b.address; });
    auto *it = static_cast<iterator_t *>(trm_mem_alloc(sizeof(iterator_t)));
    memset(it, 0, sizeof *it);
    it->head_guard = TRM_STRAND_ORDER_ITERATOR_GUARD_HEAD;
    it->system = system;
    it->entries = entries;
    trm_atomic_init64(&it->next, 0);
    trm_atomic_init64(&it->taken, 0);
    it->tail_guard = TRM_STRAND_ORDER_ITERATOR_GUARD_TAIL;
    *out = it;
    return nullptr;
}

errstack_t *trm_strand_order_iterator_open_strand(trm_strand_order_iterator_t *iterator, uint64_t position,
                                                  log_t *log, trm_strand_t **strand) {
    trm_strand_order_iterator_check(iterator);
    TRM_ASSERT(strand != nullptr, "NULL strand pointer.");
    TRM_ASSERT(position < count_of(iterator), "Offset is out of bound.");
    *strand = nullptr;
    const order_entry_t *wanted = order_entry(iterator, position);
    trm_strand_iterator_t *walk = nullptr;
    // One key can have several strands, so the walk covers those with this key and the first
    // address picks out the wanted one.
    errstack_t *error = trm_strand_iterator_create(&walk, iterator->system, BPLUSTREE_STYLE_ONE_KEY,
                                                   BPLUSTREE_FORWARD, &wanted->key, log);
    while (error == nullptr && !trm_strand_iterator_at_end(walk)) {
        trm_strand_t *candidate = nullptr;
        error = trm_strand_iterator_open_strand(walk, &candidate);
        if (error != nullptr) {
            break;
        }
        if (trm_strand_get_first_address(candidate) == wanted->address) {
            *strand = candidate;
            break;
        }
        // A strand with another address is closed before the walk moves on; the matching one stays
        // open and goes to the caller.
        trm_strand_close(candidate);
        error = trm_strand_iterator_next(walk, log);
    }
    if (walk != nullptr) {
        trm_strand_iterator_destroy(walk);
    }
    TRM_ASSERT(error == nullptr || *strand == nullptr, "Shall not have a strand on error.");
    if (error == nullptr && *strand == nullptr) {
        log_note(log, LOG_LEVEL_INFORMATION, "Strand at %lu has been deleted.", position);
    }
    return error;
}

errstack_t *trm_strand_order_iterator_next_strand(trm_strand_order_iterator_t *iterator, log_t *log,
                                                  trm_strand_t **strand, uint64_t *position) {
    trm_strand_order_iterator_check(iterator);
    TRM_ASSERT(strand != nullptr && position != nullptr, "NULL output pointer.");
    *strand = nullptr;
    while (take(iterator, position)) {
        // An error ends the call with its position already taken, so a further call goes on with
        // the next entry instead of trying this one again.
        if (errstack_t *error = trm_strand_order_iterator_open_strand(iterator, *position, log, strand)) {
            return error;
        }
        if (*strand != nullptr) {
            return nullptr;
        }
    }
    return nullptr;
}

const block_t *trm_strand_order_iterator_next(trm_strand_order_iterator_t *iterator, uint64_t *position) {
    trm_strand_order_iterator_check(iterator);
    TRM_ASSERT(position != nullptr, "NULL position pointer.");
    // The key remains the iterator's property and is valid until destroy. No strand is looked up,
    // so the key may be that of a strand deleted since the snapshot.
    return take(iterator, position) ? &order_entry(iterator, *position)->key : nullptr;
}

uint64_t trm_strand_order_iterator_get_next_address(trm_strand_order_iterator_t *iterator) {
    trm_strand_order_iterator_check(iterator);
    // Read without taking: with other threads at work the position may be gone by the time the
    // caller uses the address. next can exceed the count for a moment, which the comparison below
    // covers as well.
    const uint64_t next = trm_atomic_get64(&iterator->next);
    return next < count_of(iterator) ? order_entry(iterator, next)->address : kNone;
}

uint64_t trm_strand_order_iterator_get_value(trm_strand_order_iterator_t *iterator, const block_t *key,
                                             uint64_t address, uint64_t *position) {
    trm_strand_order_iterator_check(iterator);
    TRM_ASSERT(position != nullptr, "NULL position pointer.");
    *position = find(iterator, key, address);
    // kNone comes back both for a missing entry and for one whose value was not set; *position
    // tells the two apart.
    return *position == kNone ? kNone : trm_atomic_get64(&order_entry(iterator, *position)->value);
}

void trm_strand_order_iterator_set_value_at(trm_strand_order_iterator_t *iterator, uint64_t position,
                                            uint64_t value) {
    trm_strand_order_iterator_check(iterator);
    TRM_ASSERT(position < count_of(iterator), "Offset is out of bound.");
    if (position < count_of(iterator)) {
        trm_atomic_set64(&order_entry(iterator, position)->value, value);
    }
}

bool trm_strand_order_iterator_set_value(trm_strand_order_iterator_t *iterator, const block_t *key,
                                         uint64_t address, uint64_t value) {
    trm_strand_order_iterator_check(iterator);
    const uint64_t at = find(iterator, key, address);
    // The set of entries is fixed at creation: an unknown pair is refused, not added.
    if (at == kNone) {
        return false;
    }
    trm_atomic_set64(&order_entry(iterator, at)->value, value);
    return true;
}

uint64_t trm_strand_order_iterator_get_taken(trm_strand_order_iterator_t *iterator) {
    trm_strand_order_iterator_check(iterator);
    return trm_atomic_get64(&iterator->taken);
}

uint64_t trm_strand_order_iterator_get_count(trm_strand_order_iterator_t *iterator) {
    trm_strand_order_iterator_check(iterator);
    return count_of(iterator);
}

void trm_strand_order_iterator_destroy(trm_strand_order_iterator_t *iterator) {
    trm_strand_order_iterator_check(iterator);
    free_keys(iterator->entries);
    array_destroy(iterator->entries);
    iterator->head_guard = 0;
    iterator->tail_guard = 0;
    trm_mem_free(iterator);
}
