// A pool's access object: admission of operations by mode and kind, and waits for the
// operations admitted earlier.
#include "dunmere/lib/dun_access.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_mutex.h"

// One caller's countdown in dun_access_wait_earlier. The list links are guarded by the access
// mutex but remaining by the waiter's own mutex, so the caller can sleep without holding up grants
// and releases.
struct dun_access_waiter {
    uint32_t head_guard;
    uint64_t snapshot;    // the grant count when the wait began
    uint64_t remaining;   // counted operations still running
    condition_t *condition;
    trm_mutex_t *mutex;   // "access mutex"
    dun_access_waiter_t *next;   // the access object's waiter list
    dun_access_waiter_t *previous;
    uint32_t tail_guard;
};

// The books of what runs now. Admission reads the two shared counts and the four flags; sequence
// and active let dun_access_wait_earlier tell earlier operations from later ones. From the counts
// down to the waiter list, the fields change only under the access mutex.
struct dun_access {
    uint32_t head_guard;
    log_t *log;
    trm_mutex_t *mutex;   // "access mutex"
    condition_t *condition;
    // Includes the shared writers, which count as readers too.
    uint64_t shared_read_count;
    uint64_t shared_write_count;
    // Set only together with exclusive_write, by mode 3.
    uint8_t exclusive_read;
    // Set by modes 2 and 3; it does not keep shared readers out.
    uint8_t exclusive_write;
    uint8_t verify_running;
    uint8_t compact_running;
    uint64_t sequence;   // locks granted so far
    uint64_t writes;     // of them, for writing (modes 1 to 3)
    uint64_t active;     // locks held now
    uint64_t blocked;    // acquirers waiting for admission
    dun_access_waiter_t *waiters;
    uint32_t tail_guard;
};

// What dun_access_release needs to undo a grant: mode and kind choose the counts and flags to take
// back, and the sequence tells each waiter whether this operation is one it counts.
struct dun_access_lock {
    uint32_t head_guard;
    int32_t mode;
    int32_t kind;
    uint64_t sequence;
    uint32_t tail_guard;
};

namespace {

// The "access mutex" and a condition bound to it; code 10009 when either cannot be made.
errstack_t *dun_access_make_mutex(log_t *log, trm_mutex_t **mutex, condition_t **condition) {
    if (errstack_t *error = dun_wrapper_mutex_create(log, mutex, TRM_MUTEX_LEVEL_ANY, "access mutex")) return error;
    // If the condition fails, the mutex made just before is destroyed and the caller's pointer
    // cleared, so the caller has nothing to release.
    if (errstack_t *error = dun_wrapper_condition_create(nullptr, log, *mutex, condition)) {
        trm_mutex_destroy(*mutex);
        *mutex = nullptr;
        es_set_code(error, DUN_ERROR_RESOURCES);
        return error;
    }
    return nullptr;
}

errstack_t *dun_access_refuse(const char *reason) { return es_create(DUN_ERROR_ACCESS, "%s", reason); }

// Under the access mutex: NULL when an operation of this mode and kind may start now.
errstack_t *dun_access_check_admission(const dun_access_t *access, uint32_t mode, uint32_t kind) {
    // The kind is tested apart from the mode, so a second verify is refused even where two
    // operations of its mode, such as shared reads, could run together.
    if (kind == DUN_ACCESS_KIND_VERIFY && access->verify_running)
        return dun_access_refuse("Repository verify operation is already running.");
    if (kind == DUN_ACCESS_KIND_COMPACT && access->compact_running)
        return dun_access_refuse("Compact operation is already running.");
    switch (mode) {
    case DUN_ACCESS_SHARED_READ:
        if (access->exclusive_read) return dun_access_refuse("Existing operation has exclusive read access.");
        break;
    case DUN_ACCESS_SHARED_WRITE:
        if (access->exclusive_read) return dun_access_refuse("Existing operation has exclusive read access.");
        if (access->exclusive_write) return dun_access_refuse("Existing operation has exclusive write access.");
        break;
    // exclusive_read needs no test here: it is set only along with exclusive_write, which already
    // refuses. Running shared readers are no obstacle.
    case DUN_ACCESS_EXCLUSIVE_WRITE:
        if (access->exclusive_write) return dun_access_refuse("Existing operation has exclusive write access.");
        if (access->shared_write_count > 0) return dun_access_refuse("Operation requires exclusive write access.");
        break;
    case DUN_ACCESS_EXCLUSIVE_READ_WRITE:
        if (access->exclusive_read) return dun_access_refuse("Existing operation has exclusive read access.");
        if (access->exclusive_write) return dun_access_refuse("Existing operation has exclusive write access.");
        // Readers alone are enough to refuse mode 3: with one shared reader the write count is 0
        // and the read count 1, and the operation must still wait.
        if (access->shared_write_count > 0 || access->shared_read_count > 0)
            return dun_access_refuse("Operation requires exclusive write access.");
        break;
    default:
        break;
    }
    return nullptr;
}

// Under the access mutex.
dun_access_lock_t *dun_access_grant(dun_access_t *access, uint32_t mode, uint32_t kind) {
    // The admission test must have passed in the same hold of the mutex, or another operation
    // could be admitted in between. dun_access_release reverses each step taken here except the
    // running totals writes and sequence, so the two must change together.
    switch (mode) {
    case DUN_ACCESS_SHARED_READ: access->shared_read_count++; break;
    case DUN_ACCESS_SHARED_WRITE:
        access->shared_read_count++;
        access->shared_write_count++;
        break;
    case DUN_ACCESS_EXCLUSIVE_WRITE: access->exclusive_write = 1; break;
    case DUN_ACCESS_EXCLUSIVE_READ_WRITE:
        access->exclusive_read = 1;
        access->exclusive_write = 1;
        break;
    default: break;
    }
    if (kind == DUN_ACCESS_KIND_VERIFY) access->verify_running = 1;
    if (kind == DUN_ACCESS_KIND_COMPACT) access->compact_running = 1;
    if (mode != DUN_ACCESS_SHARED_READ) access->writes++;
    // Raised before the lock is made, so the lock carries its own number and a snapshot of this
    // count covers every lock granted up to then.
    access->sequence++;
    access->active++;
    return dun_access_lock_create(static_cast<int32_t>(mode), static_cast<int32_t>(kind), access->sequence);
}

}  // namespace

bool dun_access_mode_is_shared_read(uint32_t mode) {
    TRM_ASSERT(mode <= DUN_ACCESS_EXCLUSIVE_READ_WRITE, "Unknown access mode.");
    return mode == DUN_ACCESS_SHARED_READ;
}

// ---------------------------------------------------------------------------------------
// The access object

void dun_access_check(const dun_access_t *access) {
    // The null test comes first because the guards are read through the pointer.
    TRM_ASSERT(access != nullptr, "NULL.");
    TRM_ASSERT(access->head_guard == DUN_ACCESS_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(access->tail_guard == DUN_ACCESS_GUARD_TAIL, "Mag2.");
}

errstack_t *dun_access_create(dun_access_t **out, log_t *log) {
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    condition_t *condition = nullptr;
    // Made before the record is allocated, so a failure returns with *out NULL and no record to
    // free.
    if (errstack_t *error = dun_access_make_mutex(log, &mutex, &condition)) return error;
    auto *access = static_cast<dun_access_t *>(trm_mem_alloc(sizeof(dun_access_t)));
    // Zero is the idle state: nothing running, no waiters, and a sequence from which the first
    // grant makes 1.
    memset(access, 0, sizeof *access);
    access->head_guard = DUN_ACCESS_GUARD_HEAD;
    access->log = log;
    access->mutex = mutex;
    access->condition = condition;
    access->tail_guard = DUN_ACCESS_GUARD_TAIL;
    *out = access;
    return nullptr;
}

void dun_access_destroy(dun_access_t *access) {
    dun_access_check(access);
    TRM_ASSERT(access->shared_read_count == 0 && access->shared_write_count == 0 && access->exclusive_read == 0 &&
                   access->exclusive_write == 0 && access->verify_running == 0 && access->compact_running == 0 &&
                   access->active == 0 && access->waiters == nullptr,
               "Access still locked.");
    condition_destroy(access->condition);
    trm_mutex_destroy(access->mutex);
    // The guards are replaced before the memory is freed, so a check through a stale pointer fails
    // as long as the memory has not been reused.
    access->head_guard = DUN_ACCESS_DEAD_HEAD;
    access->tail_guard = DUN_ACCESS_DEAD_TAIL;
    trm_mem_free(access);
}

errstack_t *dun_access_acquire(dun_access_t *access, uint32_t mode, uint32_t kind, uint32_t wait,
                               dun_access_lock_t **out) {
    dun_access_check(access);
    // Any other value would return success without a lock.
    TRM_ASSERT(wait == DUN_ACCESS_BLOCK || wait == DUN_ACCESS_TRY, "Invalid access wait value %u.", wait);
    trm_mutex_lock(access->mutex);
    // Admission is tested again after each wake-up, since a release wakes all blocked callers and
    // the first to get the mutex may shut out the rest. There is no queue, so the order of arrival
    // does not decide who is admitted.
    for (;;) {
        errstack_t *refusal = dun_access_check_admission(access, mode, kind);
        if (refusal == nullptr) break;
        TRM_ASSERT(es_get_code(refusal) == DUN_ERROR_ACCESS, "Unexpected error code.");
        if (wait == DUN_ACCESS_TRY) {
            trm_mutex_unlock(access->mutex);
            *out = nullptr;
            return refusal;
        }
        // Each refused test makes a new error object; it has to go before the wait, or every round
        // would leave one behind.
        es_destroy(refusal);
        access->blocked++;
        // The access mutex is given up during the sleep, so that others can release their locks,
        // and is held again on return, when blocked is lowered.
        condition_wait(access->condition);
        access->blocked--;
    }
    *out = dun_access_grant(access, mode, kind);
    trm_mutex_unlock(access->mutex);
    return nullptr;
}

void dun_access_release(dun_access_t *access, dun_access_lock_t *lock) {
    dun_access_check(access);
    dun_access_lock_check(lock);
    trm_mutex_lock(access->mutex);
    const int32_t mode = lock->mode;
    // Mode 1 passes through this block and the next, since its grant raised both counts: beside
    // one reader, the end of a shared writer takes the counts from 2 and 1 to 1 and 0.
    if (mode == DUN_ACCESS_SHARED_READ || mode == DUN_ACCESS_SHARED_WRITE) {
        TRM_ASSERT(access->shared_read_count > 0, "No shared read operation running.");
        access->shared_read_count--;
    }
    if (mode == DUN_ACCESS_SHARED_WRITE) {
        TRM_ASSERT(access->shared_write_count > 0, "No shared write operation running.");
        access->shared_write_count--;
    }
    if (mode == DUN_ACCESS_EXCLUSIVE_READ_WRITE) {
        TRM_ASSERT(access->exclusive_read, "No exclusive read operation running.");
        access->exclusive_read = 0;
    }
    if (mode == DUN_ACCESS_EXCLUSIVE_WRITE || mode == DUN_ACCESS_EXCLUSIVE_READ_WRITE) {
        TRM_ASSERT(access->exclusive_write, "No exclusive write operation running.");
        access->exclusive_write = 0;
    }
    if (lock->kind == DUN_ACCESS_KIND_VERIFY) {
        TRM_ASSERT(access->verify_running, "Verify is not running.");
        access->verify_running = 0;
    }
    if (lock->kind == DUN_ACCESS_KIND_COMPACT) {
        TRM_ASSERT(access->compact_running, "Compact is not running.");
        access->compact_running = 0;
    }
    TRM_ASSERT(access->active > 0, "No active operation.");
    access->active--;
    // A broadcast, because one release can make room for several: when a mode 3 operation ends,
    // every blocked shared reader may be able to start. Those woken can repeat their test only
    // once the mutex is unlocked below.
    condition_broadcast(access->condition);
    // The access mutex keeps the list from changing during the walk, while each waiter's mutex is
    // taken briefly inside it.
    for (dun_access_waiter_t *waiter = access->waiters; waiter != nullptr; waiter = waiter->next)
        dun_access_waiter_notify(waiter, lock->sequence);
    trm_mutex_unlock(access->mutex);
    // Comes last because the notifications above still read the lock's sequence. The caller's
    // pointer is invalid from here on.
    dun_access_lock_destroy(lock);
}

errstack_t *dun_access_wait_earlier(dun_access_t *access, log_t *log) {
    dun_access_check(access);
    trm_mutex_lock(access->mutex);
    if (access->active == 0) {
        trm_mutex_unlock(access->mutex);
        return nullptr;
    }
    dun_access_waiter_t *waiter = nullptr;
    // The snapshot, the active count and the linking below share one hold of the mutex. A release
    // slipping in between would go uncounted, and the waiter would never reach zero. For example,
    // with sequence 7 and locks 5 and 7 active, the waiter starts with snapshot 7 and remaining 2.
    if (errstack_t *error = dun_access_waiter_create(access->sequence, access->active, log, &waiter)) {
        trm_mutex_unlock(access->mutex);
        return error;
    }
    // Added at the head. Its previous pointer stays NULL from creation, which the unlinking below
    // takes as the mark of the first element.
    waiter->next = access->waiters;
    if (access->waiters != nullptr) access->waiters->previous = waiter;
    access->waiters = waiter;
    trm_mutex_unlock(access->mutex);

    // Called without the access mutex, because the releases that count this waiter down need it.
    dun_access_waiter_wait(waiter);

    // Taking the mutex again also waits for a release that is still walking the list. Once
    // unlinked, the waiter can no longer be reached by a release, and only then may it be
    // destroyed.
    trm_mutex_lock(access->mutex);
    if (waiter->previous != nullptr) {
        waiter->previous->next = waiter->next;
    } else {
        access->waiters = waiter->next;
    }
    if (waiter->next != nullptr) waiter->next->previous = waiter->previous;
    trm_mutex_unlock(access->mutex);
    dun_access_waiter_destroy(waiter);
    return nullptr;
}

void dun_access_get_writes(dun_access_t *access, uint64_t *granted, bool *running) {
    dun_access_check(access);
    // Both values come from one hold of the mutex, so no write can be granted or end between
    // reading the count and the running state.
    trm_mutex_lock(access->mutex);
    *granted = access->writes;
    *running = access->shared_write_count > 0 || access->exclusive_write != 0;
    trm_mutex_unlock(access->mutex);
}

uint64_t dun_access_get_blocked_count(dun_access_t *access) {
    dun_access_check(access);
    trm_mutex_lock(access->mutex);
    const uint64_t count = access->blocked;
    trm_mutex_unlock(access->mutex);
    return count;
}

uint64_t dun_access_get_waiter_count(dun_access_t *access) {
    dun_access_check(access);
    trm_mutex_lock(access->mutex);
    uint64_t count = 0;
    // Counts list entries, so a caller whose earlier operations have all ended is included until
    // it has unlinked itself.
    for (const dun_access_waiter_t *waiter = access->waiters; waiter != nullptr; waiter = waiter->next) count++;
    trm_mutex_unlock(access->mutex);
    return count;
}

// ---------------------------------------------------------------------------------------
// Locks

void dun_access_lock_check(const dun_access_lock_t *lock) {
    TRM_ASSERT(lock != nullptr, "NULL.");
    TRM_ASSERT(lock->head_guard == DUN_ACCESS_LOCK_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(lock->tail_guard == DUN_ACCESS_LOCK_GUARD_TAIL, "Mag2.");
}

dun_access_lock_t *dun_access_lock_create(int32_t mode, int32_t kind, uint64_t sequence) {
    auto *lock = static_cast<dun_access_lock_t *>(trm_mem_alloc(sizeof(dun_access_lock_t)));
    // The record is not zeroed first, so each field has to be assigned here.
    lock->head_guard = DUN_ACCESS_LOCK_GUARD_HEAD;
    lock->mode = mode;
    lock->kind = kind;
    lock->sequence = sequence;
    lock->tail_guard = DUN_ACCESS_LOCK_GUARD_TAIL;
    return lock;
}

void dun_access_lock_destroy(dun_access_lock_t *lock) {
    dun_access_lock_check(lock);
    lock->head_guard = DUN_ACCESS_LOCK_DEAD_HEAD;
    lock->tail_guard = DUN_ACCESS_LOCK_DEAD_TAIL;
    trm_mem_free(lock);
}

int32_t dun_access_lock_get_mode(const dun_access_lock_t *lock) {
    dun_access_lock_check(lock);
    return lock->mode;
}

int32_t dun_access_lock_get_kind(const dun_access_lock_t *lock) {
    dun_access_lock_check(lock);
    return lock->kind;
}

uint64_t dun_access_lock_get_sequence(const dun_access_lock_t *lock) {
    dun_access_lock_check(lock);
    return lock->sequence;
}

// ---------------------------------------------------------------------------------------
// Waiters

void dun_access_waiter_check(const dun_access_waiter_t *waiter) {
    TRM_ASSERT(waiter != nullptr, "access_waiter is NULL.");
    TRM_ASSERT(waiter->head_guard == DUN_ACCESS_WAITER_GUARD_HEAD, "Access waiter MAG1.");
    TRM_ASSERT(waiter->tail_guard == DUN_ACCESS_WAITER_GUARD_TAIL, "Access waiter MAG2.");
}

errstack_t *dun_access_waiter_create(uint64_t snapshot, uint64_t remaining, log_t *log, dun_access_waiter_t **slot) {
    // A waiter already held in the slot would otherwise be overwritten and lost.
    TRM_ASSERT(slot != nullptr && *slot == nullptr, "Null access waiter check.");
    trm_mutex_t *mutex = nullptr;
    condition_t *condition = nullptr;
    if (errstack_t *error = dun_access_make_mutex(log, &mutex, &condition)) return error;
    auto *waiter = static_cast<dun_access_waiter_t *>(trm_mem_alloc(sizeof(dun_access_waiter_t)));
    memset(waiter, 0, sizeof *waiter);
    waiter->head_guard = DUN_ACCESS_WAITER_GUARD_HEAD;
    waiter->snapshot = snapshot;
    waiter->remaining = remaining;
    waiter->condition = condition;
    waiter->mutex = mutex;
    waiter->tail_guard = DUN_ACCESS_WAITER_GUARD_TAIL;
    *slot = waiter;
    return nullptr;
}

void dun_access_waiter_destroy(dun_access_waiter_t *waiter) {
    dun_access_waiter_check(waiter);
    condition_destroy(waiter->condition);
    trm_mutex_destroy(waiter->mutex);
    waiter->head_guard = DUN_ACCESS_WAITER_DEAD_HEAD;
    waiter->tail_guard = DUN_ACCESS_WAITER_DEAD_TAIL;
    trm_mem_free(waiter);
}

void dun_access_waiter_wait(dun_access_waiter_t *waiter) {
    dun_access_waiter_check(waiter);
    // The count is tested before the first sleep, because the last operation may have ended
    // between the linking and this call, when its signal found nobody asleep.
    trm_mutex_lock(waiter->mutex);
    while (waiter->remaining != 0) condition_wait(waiter->condition);
    trm_mutex_unlock(waiter->mutex);
}

void dun_access_waiter_notify(dun_access_waiter_t *waiter, uint64_t sequence) {
    dun_access_waiter_check(waiter);
    trm_mutex_lock(waiter->mutex);
    // With snapshot 7 and remaining 2, the end of lock 8 changes nothing, that of lock 5 leaves 1
    // and that of lock 7 leaves 0. The second test keeps the unsigned count from wrapping below
    // zero.
    if (sequence <= waiter->snapshot && waiter->remaining > 0) waiter->remaining--;
    // One signal is enough, as only the caller that made the waiter sleeps on it.
    if (waiter->remaining == 0) condition_signal(waiter->condition);
    trm_mutex_unlock(waiter->mutex);
}

uint64_t dun_access_waiter_get_remaining(dun_access_waiter_t *waiter) {
    dun_access_waiter_check(waiter);
    trm_mutex_lock(waiter->mutex);
    const uint64_t remaining = waiter->remaining;
    trm_mutex_unlock(waiter->mutex);
    return remaining;
}
