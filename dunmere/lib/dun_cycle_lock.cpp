// The cycle lock record of the blocklet index.
#include "dunmere/lib/dun_cycle_lock.h"

#include <string.h>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Keeps the record a caller holds while it has one cycle locked, and guards each use of it. Init
// zeroes the record and sets both guard words; from then on the accessors assert those guards
// before touching a field, and invalidate swaps in the dead values, so a record used before init
// or after invalidate asserts. Between the two, the stale list grows and shrinks under the lock
// and the bucket pointer can be filled once.
void dun_cycle_lock_check(const dun_cycle_lock_t *lock) {
    TRM_ASSERT(lock != nullptr, "Cycle lock is NULL.");
    TRM_ASSERT(lock->head_guard == DUN_CYCLE_LOCK_GUARD_HEAD, "Cycle lock mag1.");
    TRM_ASSERT(lock->tail_guard == DUN_CYCLE_LOCK_GUARD_TAIL, "Cycle lock mag2.");
}

bool dun_cycle_lock_pair_is(const dun_cycle_entry_t *pair, uint64_t prefix, uint32_t cluster) {
    return pair->key == prefix && pair->cluster == cluster;
}

}  // namespace

// Overwrites the record without looking at its old content, so one that is still locked must be
// invalidated first or its stale list is lost.
void dun_cycle_lock_init(dun_cycle_lock_t *lock, dun_cycle_cache_t *cycle_cache) {
    TRM_ASSERT(lock != nullptr, "Cycle lock is NULL.");
    TRM_ASSERT(cycle_cache != nullptr, "Cycle cache must not be NULL.");
    memset(static_cast<void *>(lock), 0, sizeof *lock);
    lock->head_guard = DUN_CYCLE_LOCK_GUARD_HEAD;
    lock->cycle_cache = cycle_cache;
    lock->tail_guard = DUN_CYCLE_LOCK_GUARD_TAIL;
}

// Asks rather than asserts, so it may be called on a NULL, zeroed or invalidated record.
bool dun_cycle_lock_is_locked(const dun_cycle_lock_t *lock) {
    return lock != nullptr && lock->head_guard == DUN_CYCLE_LOCK_GUARD_HEAD &&
           lock->tail_guard == DUN_CYCLE_LOCK_GUARD_TAIL && lock->cycle_cache != nullptr;
}

uint32_t dun_cycle_lock_get_cycle_number(const dun_cycle_lock_t *lock) {
    dun_cycle_lock_check(lock);
    return dun_cycle_cache_get_cycle_number(lock->cycle_cache);
}

dun_cycle_cache_t *dun_cycle_lock_get_cycle_cache(const dun_cycle_lock_t *lock) {
    dun_cycle_lock_check(lock);
    return lock->cycle_cache;
}

dun_cycle_lookup_record_t *dun_cycle_lock_get_lookup_record(dun_cycle_lock_t *lock) {
    dun_cycle_lock_check(lock);
    return &lock->lookup;
}

// No search for an equal pair is made, which is why removal has to look for several copies.
void dun_cycle_lock_add_stale(dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster) {
    dun_cycle_lock_check(lock);
    if (lock->stale == nullptr) lock->stale = array_create(sizeof(dun_cycle_entry_t));
    const dun_cycle_entry_t pair{prefix, cluster};
    array_append(lock->stale, &pair);
}

bool dun_cycle_lock_has_stale(const dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster) {
    dun_cycle_lock_check(lock);
    if (lock->stale == nullptr) return false;
    const uint64_t count = array_get_length(lock->stale);
    for (uint64_t i = 0; i < count; ++i) {
        if (dun_cycle_lock_pair_is(static_cast<const dun_cycle_entry_t *>(array_get_element(lock->stale, i)), prefix,
                                   cluster)) {
            return true;
        }
    }
    return false;
}

void dun_cycle_lock_remove_stale(dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster) {
    dun_cycle_lock_check(lock);
    TRM_ASSERT(lock->stale != nullptr, "Cycle lock contains no stale entries.");
    bool removed = false;
    // Walks from the end so that a deletion cannot move a pair not yet visited. With A, B, A the
    // loop deletes index 2, keeps index 1 and deletes index 0, leaving B.
    for (uint64_t i = array_get_length(lock->stale); i-- > 0;) {
        if (dun_cycle_lock_pair_is(static_cast<const dun_cycle_entry_t *>(array_get_element(lock->stale, i)), prefix,
                                   cluster)) {
            array_delete(lock->stale, i);
            removed = true;
        }
    }
    TRM_ASSERT(removed, "Cycle lock does not contain stale entry.");
}

// NULL until the first addition; once the pairs are all removed it is an empty array instead. The
// lock keeps ownership, and the pointer dies with invalidate.
const array_t *dun_cycle_lock_get_stale_list(const dun_cycle_lock_t *lock) {
    dun_cycle_lock_check(lock);
    return lock->stale;
}

uint8_t *dun_cycle_lock_get_bucket(const dun_cycle_lock_t *lock) {
    dun_cycle_lock_check(lock);
    return lock->bucket;
}

void dun_cycle_lock_set_bucket(dun_cycle_lock_t *lock, uint8_t *buffer) {
    dun_cycle_lock_check(lock);
    TRM_ASSERT(lock->bucket == nullptr, "Cycle lock bucket can only be set once.");
    lock->bucket = buffer;
}

// A second call asserts, because the first leaves dead guards. The stale list is freed here, while
// the bucket is only forgotten: its buffer stays with whoever supplied it.
void dun_cycle_lock_invalidate(dun_cycle_lock_t *lock) {
    TRM_ASSERT(dun_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    if (lock->stale != nullptr) array_destroy(lock->stale);
    lock->stale = nullptr;
    lock->bucket = nullptr;
    lock->cycle_cache = nullptr;
    lock->head_guard = DUN_CYCLE_LOCK_DEAD_HEAD;
    lock->tail_guard = DUN_CYCLE_LOCK_DEAD_TAIL;
}
