// dunmere/lib/dun_access.h: a pool's access object, which decides which operations may run on
// the pool together. An operation asks for a mode (shared or exclusive reading and writing) and
// a kind (compaction and verify run one at a time each) and holds the lock it is granted until
// it ends. A caller can also wait until every operation admitted before it has ended.
//
// One mutex, "access mutex", guards the counts, flags and waiter list. Blocked acquirers wait on
// the access condition and repeat their admission test at every release. A waiter has its own
// mutex and condition; the lock order is the access mutex, then a waiter's mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_access dun_access_t;
typedef struct dun_access_lock dun_access_lock_t;
typedef struct dun_access_waiter dun_access_waiter_t;

enum : uint32_t {
    DUN_ACCESS_GUARD_HEAD = 0xD45BC68B,
    DUN_ACCESS_GUARD_TAIL = 0xEF5DE000,
    DUN_ACCESS_DEAD_HEAD = 0x2BA43974,
    DUN_ACCESS_DEAD_TAIL = 0x10A21FFF,
    DUN_ACCESS_LOCK_GUARD_HEAD = 0xD97D840D,
    DUN_ACCESS_LOCK_GUARD_TAIL = 0xE48347F8,
    DUN_ACCESS_LOCK_DEAD_HEAD = 0x26827BF2,
    DUN_ACCESS_LOCK_DEAD_TAIL = 0x1B7CB807,
    DUN_ACCESS_WAITER_GUARD_HEAD = 0xB283FDBD,
    DUN_ACCESS_WAITER_GUARD_TAIL = 0xACA8ED6F,
    DUN_ACCESS_WAITER_DEAD_HEAD = 0x4D7C0242,
    DUN_ACCESS_WAITER_DEAD_TAIL = 0x53571290,
};

// Access modes. A mode above 3 is admitted without bookkeeping.
enum : uint32_t {
    DUN_ACCESS_SHARED_READ = 0,
    DUN_ACCESS_SHARED_WRITE = 1,
    DUN_ACCESS_EXCLUSIVE_WRITE = 2,          // runs beside shared readers
    DUN_ACCESS_EXCLUSIVE_READ_WRITE = 3,     // runs alone
};

// Operation kinds: at most one compaction and one verify at a time.
enum : uint32_t {
    DUN_ACCESS_KIND_NONE = 0,
    DUN_ACCESS_KIND_COMPACT = 1,
    DUN_ACCESS_KIND_VERIFY = 2,
};

// How dun_access_acquire waits.
enum : uint32_t {
    DUN_ACCESS_BLOCK = 0,   // until admitted
    DUN_ACCESS_TRY = 1,     // one admission test; 10019 when refused
};

// True for mode 0, false for 1 to 3; above 3 is a programming error.
bool dun_access_mode_is_shared_read(uint32_t mode);

// ---------------------------------------------------------------------------------------
// The access object

// Code 10009 when the mutex or condition cannot be made.
errstack_t *dun_access_create(dun_access_t **out, log_t *log);
// Holding any lock is a programming error ("Access still locked.").
void dun_access_destroy(dun_access_t *access);
void dun_access_check(const dun_access_t *access);

// Grants a lock for an operation of that mode and kind into *out. With DUN_ACCESS_TRY a refusal
// is returned (code 10019, the reason as its text) and *out set to NULL. Any other wait value is
// a programming error.
errstack_t *dun_access_acquire(dun_access_t *access, uint32_t mode, uint32_t kind, uint32_t wait,
                               dun_access_lock_t **out);
// Undoes the lock's bookkeeping, wakes blocked acquirers and waiters, and destroys the lock.
void dun_access_release(dun_access_t *access, dun_access_lock_t *lock);
// Blocks until every operation admitted before the call has ended; operations admitted later
// do not count. Returns at once when none is active. A caller holding a lock counts itself, so
// it calls this outside its own operation. Code 10009 when the waiter cannot be made.
errstack_t *dun_access_wait_earlier(dun_access_t *access, log_t *log);

// The write operations (modes 1 to 3) granted so far, and whether one runs now. A caller that
// reads the same count with none running at two moments knows that nothing wrote between them.
void dun_access_get_writes(dun_access_t *access, uint64_t *granted, bool *running);
// Callers blocked in dun_access_wait_earlier, read under the access mutex (for reports and
// tests).
uint64_t dun_access_get_waiter_count(dun_access_t *access);
// Callers blocked in dun_access_acquire until their operation is admitted, read under the
// access mutex (for reports and tests).
uint64_t dun_access_get_blocked_count(dun_access_t *access);

// ---------------------------------------------------------------------------------------
// The token of one admitted operation

dun_access_lock_t *dun_access_lock_create(int32_t mode, int32_t kind, uint64_t sequence);
void dun_access_lock_destroy(dun_access_lock_t *lock);
void dun_access_lock_check(const dun_access_lock_t *lock);
int32_t dun_access_lock_get_mode(const dun_access_lock_t *lock);
int32_t dun_access_lock_get_kind(const dun_access_lock_t *lock);
// The access object's grant count right after this grant: the first lock ever granted has 1.
uint64_t dun_access_lock_get_sequence(const dun_access_lock_t *lock);

// ---------------------------------------------------------------------------------------
// One caller waiting for earlier operations

// `*slot` must be NULL. Code 10009 when its mutex or condition cannot be made.
errstack_t *dun_access_waiter_create(uint64_t snapshot, uint64_t remaining, log_t *log, dun_access_waiter_t **slot);
void dun_access_waiter_destroy(dun_access_waiter_t *waiter);
void dun_access_waiter_check(const dun_access_waiter_t *waiter);
// Until no counted operation remains.
void dun_access_waiter_wait(dun_access_waiter_t *waiter);
// An operation with that sequence number ended: it counts when it was admitted no later than
// the snapshot.
void dun_access_waiter_notify(dun_access_waiter_t *waiter, uint64_t sequence);
uint64_t dun_access_waiter_get_remaining(dun_access_waiter_t *waiter);
