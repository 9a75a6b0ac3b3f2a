// lib_trelmoor_c/mutex_space.h: keyed lock spaces. Every key of a large key set (a BLOB tag, a
// cluster number: any fixed-size byte string of at least 4 bytes) gets a lock of its own,
// while mutexes exist only for the keys in use. A key in use maps to a reference-counted
// record holding its mutex; records come from and go back to a pool, and every 100th unlock
// sweeps the records of keys no one holds back into it. The plain kind locks a trm_mutex_t
// per key, the shared kind a mutex_shared_t in the caller's mode.
//
// Lock order: the space's main mutex is released before a key's mutex is awaited, so a
// thread holding key locks never blocks another thread's lookups.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_atomic.h"

typedef struct hash_table hash_table_t;
typedef struct object_pool object_pool_t;

enum : uint32_t {
    MUTEX_SPACE_GUARD_HEAD = 0xC04122AF,
    MUTEX_SPACE_GUARD_TAIL = 0x9B3E2CC1,
    MUTEX_SPACE_DEAD_HEAD = 0x3FBEDD50,
    MUTEX_SPACE_DEAD_TAIL = 0x64C1D33E,
    MUTEX_SPACE_RECORD_GUARD = 0x505C382F,
    MUTEX_SPACE_RECORD_DEAD = 0xAFA3C7D0,
};

enum : uint32_t {
    MUTEX_SPACE_PLAIN = 0,
    MUTEX_SPACE_SHARED = 1,
    MUTEX_SPACE_SWEEP_PERIOD = 100,
};

// One key's lock. The count is the number of threads that have found the record and not yet
// given it back; only a record with count 0 may leave the key table.
typedef struct mutex_space_record {
    uint32_t guard;
    trm_atomic32_t count;
    void *mutex;   // trm_mutex_t (plain kind) or mutex_shared_t (shared kind)
} mutex_space_record_t;

typedef struct mutex_space {
    uint32_t head_guard;
    mutex_shared_t main_mutex;   // guards the key table and the pool
    uint64_t key_size;
    uint32_t level;
    rope_t main_name;            // "<name> main mutex"
    rope_t record_name;          // "<name> mutex space shared mutex", borne by every record's mutex
    hash_table_t *keys;          // key bytes, zero-padded to whole pointers -> mutex_space_record_t *
    trm_atomic32_t unlock_counter;
    uint32_t sweep_period;
    object_pool_t *pool;         // free records
    bool shared;
    uint32_t tail_guard;
} mutex_space_t;

// NULL when a mutex cannot be made. `kind` is MUTEX_SPACE_PLAIN or MUTEX_SPACE_SHARED.
mutex_space_t *mutex_space_create(const char *name, uint64_t key_size, uint64_t expected_keys, uint32_t level,
                                  uint32_t kind);
void mutex_space_destroy(mutex_space_t *space);
void mutex_space_check(const mutex_space_t *space);

// Adds n ready-made records to the pool; false when a mutex cannot be made.
bool mutex_space_add_records(mutex_space_t *space, uint64_t n);

// `mode` is MUTEX_MODE_SHARED or MUTEX_MODE_EXCLUSIVE for the shared kind; the plain kind
// ignores it. Unlock with the mode that locked.
void mutex_space_lock(mutex_space_t *space, uint32_t mode, const void *key);
bool mutex_space_try_lock(mutex_space_t *space, uint32_t mode, const void *key);
void mutex_space_unlock(mutex_space_t *space, uint32_t mode, const void *key);
// A debug check; it verifies nothing in this build.
void mutex_space_assert_locked(mutex_space_t *space, uint32_t mode, const void *key);
