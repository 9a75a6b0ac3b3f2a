// lib_trelmoor_c/trm_mutex.h: the named mutex, the lock of the whole library and the store.
// A thin layer over a normal (non-recursive, non-checking) POSIX mutex whose every failure is
// fatal; the name is there so that assertion messages and the object table's dump can say
// which lock it was. Locking one twice on the same thread deadlocks.
//
// Lock and unlock are inline: about six hundred call sites take these mutexes.
#pragma once
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/low/low_log.h"

enum : uint32_t {
    TRM_MUTEX_GUARD_HEAD = 0xBBF47218,
    TRM_MUTEX_GUARD_TAIL = 0xC3F4E2D3,
    TRM_MUTEX_DEAD_HEAD = 0x440B8DE7,
    TRM_MUTEX_DEAD_TAIL = 0x3C0B1D2C,
};

// The level most callers pass; the mutex accepts a level and ignores it.
enum : uint32_t { TRM_MUTEX_LEVEL_ANY = 0x7FFFFFFF };

// Embeddable: initialise in caller storage with trm_mutex_initialise.
typedef struct trm_mutex {
    uint32_t head_guard;
    int32_t name_owned;   // the name was allocated for the mutex and is freed on destroy
    const char *name;
    pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    uint32_t tail_guard;
} trm_mutex_t;

// Heap mutexes. `name_owned`: the mutex takes the name (allocated with trm_mem_alloc).
trm_mutex_t *trm_mutex_create(const char *name, bool name_owned, uint32_t level);
trm_mutex_t *trm_mutex_create_formatted(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
trm_mutex_t *trm_mutex_create_vformatted(uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void trm_mutex_destroy(trm_mutex_t *mutex);

// A mutex in caller storage; the name is kept by reference.
void trm_mutex_initialise(trm_mutex_t *mutex, const char *name, uint32_t level);
void trm_mutex_finalise(trm_mutex_t *mutex);

// Failure reports of the inline operations below.
void trm_mutex_lock_failed_(const trm_mutex_t *mutex, int code) __attribute__((cold, noinline));
void trm_mutex_try_lock_failed_(const trm_mutex_t *mutex, int code) __attribute__((cold, noinline));
void trm_mutex_unlock_failed_(const trm_mutex_t *mutex, int code) __attribute__((cold, noinline));

static inline void trm_mutex_lock(trm_mutex_t *mutex) {
    int code = pthread_mutex_lock(&mutex->mutex);
    if (__builtin_expect(code != 0, 0)) {
        trm_mutex_lock_failed_(mutex, code);
    }
}

// True when taken; false when another holder has it (or the system reports a deadlock).
static inline bool trm_mutex_try_lock(trm_mutex_t *mutex) {
    int code = pthread_mutex_trylock(&mutex->mutex);
    if (__builtin_expect(code == 0, 1)) {
        return true;
    }
    if (code != EBUSY && code != EDEADLK) {
        trm_mutex_try_lock_failed_(mutex, code);
    }
    return false;
}

static inline void trm_mutex_unlock(trm_mutex_t *mutex) {
    int code = pthread_mutex_unlock(&mutex->mutex);
    if (__builtin_expect(code != 0, 0)) {
        trm_mutex_unlock_failed_(mutex, code);
    }
}

namespace trm {
// Holds a mutex for a scope.
class MutexHold {
public:
    explicit MutexHold(trm_mutex_t *mutex) : mutex_(mutex) { trm_mutex_lock(mutex_); }
    ~MutexHold() { trm_mutex_unlock(mutex_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    trm_mutex_t *mutex_;
};
}  // namespace trm

bool trm_mutex_is_valid(const trm_mutex_t *mutex);
const char *trm_mutex_name(const trm_mutex_t *mutex);

// Debug checks; they verify nothing in this build.
void trm_mutex_check(const trm_mutex_t *mutex);
void trm_mutex_assert_locked(const trm_mutex_t *mutex);
void trm_mutex_assert_unlocked(const trm_mutex_t *mutex);

// The object table's describer of mutexes: appends "   \"<name>\"\n".
void trm_mutex_describe(const void *mutex, low_report_t *report);

// Users of the package are counted; library start and stop call these.
void trm_mutex_package_initialise(void);
void trm_mutex_package_finalise(void);
uint64_t trm_mutex_package_users(void);
