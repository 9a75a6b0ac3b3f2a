// dunmere/lib/dun_cycle_lock.h: the cycle lock, a caller's proof that it holds one cycle of the
// blocklet index, and where the index keeps what belongs to that holding: the cycle's cycle
// cache entry, the key and bucket where the last lookup stopped, the stale (key, cluster)
// pairs found meanwhile, and a 512-byte scratch bucket. The record is the caller's, usually a
// local variable; it holds no mutex itself: the index takes and releases the cycle's mutex
// and fills (dun_cycle_lock_init) or invalidates the record.
//
// A record is used by one thread only.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cycle_cache.h"

typedef struct array array_t;

enum : uint32_t {
    DUN_CYCLE_LOCK_GUARD_HEAD = 0x9EA1ED42,
    DUN_CYCLE_LOCK_GUARD_TAIL = 0xE2CA258B,
    DUN_CYCLE_LOCK_DEAD_HEAD = 0x615E12BD,
    DUN_CYCLE_LOCK_DEAD_TAIL = 0x1D35DA74,
};

typedef struct dun_cycle_lock {
    uint32_t head_guard;
    dun_cycle_cache_t *cycle_cache;        // the locked cycle's entry
    dun_cycle_lookup_record_t lookup;      // where the last lookup under the lock stopped
    array_t *stale;                        // dun_cycle_entry_t pairs, created on the first addition
    uint8_t *bucket;                       // a 512-byte frame of the index's, or NULL
    uint32_t tail_guard;
} dun_cycle_lock_t;

// Sets the guards and the entry and clears the rest; a NULL entry asserts.
void dun_cycle_lock_init(dun_cycle_lock_t *lock, dun_cycle_cache_t *cycle_cache);
// Both guards hold and an entry is set; NULL, zeroed and invalidated records are not locked.
bool dun_cycle_lock_is_locked(const dun_cycle_lock_t *lock);
uint32_t dun_cycle_lock_get_cycle_number(const dun_cycle_lock_t *lock);
dun_cycle_cache_t *dun_cycle_lock_get_cycle_cache(const dun_cycle_lock_t *lock);
dun_cycle_lookup_record_t *dun_cycle_lock_get_lookup_record(dun_cycle_lock_t *lock);

// The same pair may be added twice.
void dun_cycle_lock_add_stale(dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster);
bool dun_cycle_lock_has_stale(const dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster);
// Deletes every copy of the pair; no list or no such pair asserts.
void dun_cycle_lock_remove_stale(dun_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster);
const array_t *dun_cycle_lock_get_stale_list(const dun_cycle_lock_t *lock);

uint8_t *dun_cycle_lock_get_bucket(const dun_cycle_lock_t *lock);
// Only once per locking ("Cycle lock bucket can only be set once.").
void dun_cycle_lock_set_bucket(dun_cycle_lock_t *lock, uint8_t *buffer);

// The lock must be locked; writes the dead guards and frees the stale list.
void dun_cycle_lock_invalidate(dun_cycle_lock_t *lock);
