// lib_trelmoor_c/trm_mutex_array.h: a fixed array of plain named mutexes, locked and unlocked
// by index. The range lock (trm_range_lock.h) guards zones of a space with them.
#pragma once
#include <stdint.h>

#include <memory>

#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_object.h"

enum : uint32_t {
    TRM_MUTEX_ARRAY_GUARD_HEAD = 0x6C876E1B,
    TRM_MUTEX_ARRAY_GUARD_TAIL = 0x21729DB6,
    TRM_MUTEX_ARRAY_DEAD_HEAD = 0x937891E4,
    TRM_MUTEX_ARRAY_DEAD_TAIL = 0xDE8D6249,
};

namespace trm {

class MutexArray : private Uncopyable {
public:
    // `count` mutexes, each named "mutex array mutex".
    explicit MutexArray(uint64_t count);
    ~MutexArray();

    // An index at or beyond the count is a programming error.
    void lock(uint64_t index) { trm_mutex_lock(at(index)); }
    void unlock(uint64_t index) { trm_mutex_unlock(at(index)); }
    bool try_lock(uint64_t index) { return trm_mutex_try_lock(at(index)); }
    uint64_t size() const { return count_; }
    void check() const;

private:
    trm_mutex_t *at(uint64_t index) {
        TRM_ASSERT(index < count_, "Array index out of bounds.");
        return &mutexes_[index];
    }

    uint32_t head_guard_;
    uint64_t count_;
    std::unique_ptr<trm_mutex_t[]> mutexes_;
    uint32_t tail_guard_;
};

}  // namespace trm
