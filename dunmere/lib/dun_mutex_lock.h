// dunmere/lib/dun_mutex_lock.h: holds a foundation mutex for the life of a scope, so that every
// way out of a function that took it gives it back.
#pragma once
#include "lib_trelmoor_c/trm_mutex.h"

namespace dun {

class MutexLock {
public:
    explicit MutexLock(trm_mutex_t *mutex) : mutex_(mutex) { trm_mutex_lock(mutex_); }
    ~MutexLock() { trm_mutex_unlock(mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    trm_mutex_t *mutex_;
};

}  // namespace dun
