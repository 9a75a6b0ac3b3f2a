// lib_trelmoor_c/trm_strand_internal.h: what the strand sources share and nothing else
// includes: the system lock, the checks every operation starts with, file names and the
// change counter.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_disk_heap_internal.h"
#include "lib_trelmoor_c/trm_strand.h"

namespace trm_strand_internal {

// The system mutex for a scope (or until unlock()).
class SystemLock {
public:
    SystemLock(trm_strand_system_t *system, uint32_t mode) : mutex_(system->mutex), mode_(mode) {
        mutex_shared_lock(mutex_, mode_);
    }
    ~SystemLock() { unlock(); }
    SystemLock(const SystemLock &) = delete;
    SystemLock &operator=(const SystemLock &) = delete;
    void unlock() {
        if (mutex_ != nullptr) {
            mutex_shared_unlock(mutex_, mode_);
            mutex_ = nullptr;
        }
    }

private:
    mutex_shared_t *mutex_;
    uint32_t mode_;
};

bool index_attached(trm_strand_system_t *system);

// `tag` is the call site's "Internal reference #XXXXXXXX.".
errstack_t *data_not_open(const char *tag);
errstack_t *index_not_open(const char *tag);
// 351 unless the heap is readable; with `write` also unless it is writable (a heap that a
// repair holds, or whose free list could not be read, takes no changes).
errstack_t *need_data(const trm_strand_system_t *system, bool write, const char *tag);
// 203 unless the index has its stash.
errstack_t *need_index(trm_strand_system_t *system, const char *tag);
errstack_t *need_both(trm_strand_system_t *system, bool write, const char *tag);

inline uint32_t change_counter(const trm_strand_system_t *system) {
    return trm_atomic_get32(&system->change_counter);
}
// Every open strand and iterator becomes stale.
inline void raise_change_counter(trm_strand_system_t *system) { trm_atomic_add32(&system->change_counter, 1); }

// File names: "<base merged over name + suffix>".
void index_path(const char *base_path, const char *name, rope_t *out);
void data_path(const char *base_path, const char *name, rope_t *out);
void repair_index_path(const char *base_path, const char *name, rope_t *out);
// The index path's directory synced, so that renames of its files survive a crash.
errstack_t *sync_index_directory(const trm_strand_system_t *system);

// Adds the entries of `second` (destroyed) under those of `first`, keeping first's code.
errstack_t *merge(errstack_t *first, errstack_t *second);

inline void drop(errstack_t *error) {
    if (error != nullptr) {
        es_destroy(error);
    }
}

}  // namespace trm_strand_internal
