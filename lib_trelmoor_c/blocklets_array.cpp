// The blocklets array.
#include "lib_trelmoor_c/blocklets_array.h"

#include <string.h>

#include <algorithm>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sysop.h"

namespace {

// Keeps one entry per blocklet in a growing array: the pointer to its bytes at offset 0, its
// length at 8 and its digest from 16 on. The parsing thread appends pointer and length, and the
// hashing side later writes the digest in place through blocklets_array_get_slot. Readers and the
// appender share the lock as long as there is reserved room; growing takes it exclusively, because
// entries may move then. That sharing allows for one appending thread at a time.
enum : uint64_t { kBlockletLengthAt = 8, kBlockletDigestAt = 16 };

// Entries are read straight from the storage: hash threads read them while the parsing
// thread appends, and the entry count is the appender's alone.
uint8_t *blocklets_entry(const blocklets_array_t *array, uint64_t n) {
    return static_cast<uint8_t *>(array_get_data(array->entries)) + n * array_get_element_size(array->entries);
}

// The growth rule; the caller holds the lock exclusively.
void set_minimum(blocklets_array_t *array, uint64_t bytes) {
    // The new room comes on top of the entries in use. With a mean of 65536, 64 MiB gives 4 * 1024
    // = 4096 more entries, while 1 MiB gives 64 and is raised to 1024. The mean is a divisor, so
    // blocklets_array_create refuses 0.
    const uint64_t more = std::max<uint64_t>(1024, 4 * (bytes / array->mean_length));
    array_set_min_length(array->entries, array_get_length(array->entries) + more);
}

// Stores the pointer, not the bytes, and leaves the digest to be written by the hashing. Needs
// room reserved beforehand: storage that moved here would leave readers with stale addresses.
void append_entry(blocklets_array_t *array, const void *data, uint64_t length) {
    const void *storage = array_get_data(array->entries);
    uint8_t *slot = static_cast<uint8_t *>(array_append(array->entries, nullptr));
    if (array_get_data(array->entries) != storage) TRM_FAIL("Blocklet array data has moved.");
    memcpy(slot, &data, sizeof data);
    memcpy(slot + kBlockletLengthAt, &length, sizeof length);
}

}  // namespace

void blocklets_array_check(const blocklets_array_t *array) {
    if (array == nullptr) {
        TRM_FAIL("Blocklets array is NULL.");
        return;
    }
    if (array->head_guard != BLOCKLETS_ARRAY_GUARD_HEAD) TRM_FAIL("Blocklets MAG1.");
    if (array->tail_guard != BLOCKLETS_ARRAY_GUARD_TAIL) TRM_FAIL("Blocklets MAG2.");
}

errstack_t *blocklets_array_create(log_t *log, uint64_t hash_width, uint64_t mean_length, blocklets_array_t **out) {
    *out = nullptr;
    if (mean_length == 0) TRM_FAIL("Mean blocklet length must not be zero.");
    mutex_shared_t *lock = nullptr;
    errstack_t *error = sysop_shared_mutex_create(nullptr, log, "Blocklets array mutex.", &lock);
    if (error != nullptr) {
        es_push(error, "Error creating blocklet array.");
        return error;
    }
    auto *array = static_cast<blocklets_array_t *>(trm_mem_alloc(sizeof(blocklets_array_t)));
    array->lock = lock;
    array->head_guard = BLOCKLETS_ARRAY_GUARD_HEAD;
    array->log = log;
    // The entry size is rounded up to a multiple of 8, which keeps the spacing of the pointers and
    // lengths even: a digest of 20 bytes gives 36, rounded to 40.
    array->entries = array_create((hash_width + kBlockletDigestAt + 7) & ~uint64_t{7});
    array->hash_width = hash_width;
    array->anticipated_bytes = 0;
    array->mean_length = mean_length;
    array->tail_guard = BLOCKLETS_ARRAY_GUARD_TAIL;
    *out = array;
    return nullptr;
}

void blocklets_array_destroy(blocklets_array_t *array) {
    blocklets_array_check(array);
    array->head_guard = BLOCKLETS_ARRAY_DEAD_HEAD;
    array_destroy(array->entries);
    mutex_shared_destroy(array->lock);
    array->tail_guard = BLOCKLETS_ARRAY_DEAD_TAIL;
    trm_mem_free(array);
}

// The byte count is remembered, so that an append that runs out of room later grows the array by
// the same rule.
void blocklets_array_reserve(blocklets_array_t *array, uint64_t bytes) {
    mutex_shared_lock(array->lock, MUTEX_MODE_EXCLUSIVE);
    array->anticipated_bytes = bytes;
    set_minimum(array, bytes);
    mutex_shared_unlock(array->lock, MUTEX_MODE_EXCLUSIVE);
}

void blocklets_array_read_lock(blocklets_array_t *array) { mutex_shared_lock(array->lock, MUTEX_MODE_SHARED); }

void blocklets_array_read_unlock(blocklets_array_t *array) { mutex_shared_unlock(array->lock, MUTEX_MODE_SHARED); }

void blocklets_array_append(blocklets_array_t *array, const void *data, uint64_t length) {
    mutex_shared_lock(array->lock, MUTEX_MODE_SHARED);
    if (array_get_length(array->entries) < array_get_min_length(array->entries)) {
        append_entry(array, data, length);
        mutex_shared_unlock(array->lock, MUTEX_MODE_SHARED);
        return;
    }
    mutex_shared_unlock(array->lock, MUTEX_MODE_SHARED);
    // The lock is let go and taken anew, which waits until readers have finished with their slots.
    // The entry count cannot change in between, as only this thread appends.
    mutex_shared_lock(array->lock, MUTEX_MODE_EXCLUSIVE);
    if (array->log != nullptr) {
        log_printf(array->log, LOG_LEVEL_DEBUG, __FILE__, __func__, __LINE__,
                   "Blocklets array resizing. Anticipated %lu blocklets in %lu bytes.",
                   static_cast<unsigned long>(array_get_length(array->entries)),
                   static_cast<unsigned long>(array->anticipated_bytes));
    }
    set_minimum(array, array->anticipated_bytes);
    append_entry(array, data, length);
    mutex_shared_unlock(array->lock, MUTEX_MODE_EXCLUSIVE);
}

// Takes no lock: the caller holds the read lock for as long as it uses the digest pointer, as
// hash_in_foreground does.
void blocklets_array_get_slot(blocklets_array_t *array, uint64_t n, const void **data, uint64_t *length,
                              uint8_t **digest) {
    uint8_t *slot = blocklets_entry(array, n);
    memcpy(data, slot, sizeof *data);
    memcpy(length, slot + kBlockletLengthAt, sizeof *length);
    *digest = slot + kBlockletDigestAt;
}

void blocklets_array_get(blocklets_array_t *array, uint64_t n, uint64_t *length, uint8_t *digest) {
    mutex_shared_lock(array->lock, MUTEX_MODE_SHARED);
    const uint8_t *slot = blocklets_entry(array, n);
    memcpy(length, slot + kBlockletLengthAt, sizeof *length);
    // Copies the digest's own width, without the padding. The caller must have waited for the
    // hashing, which the lock does not ensure.
    if (digest != nullptr) memcpy(digest, slot + kBlockletDigestAt, array->hash_width);
    mutex_shared_unlock(array->lock, MUTEX_MODE_SHARED);
}

void blocklets_array_clear(blocklets_array_t *array) {
    mutex_shared_lock(array->lock, MUTEX_MODE_EXCLUSIVE);
    array_set_length(array->entries, 0);
    mutex_shared_unlock(array->lock, MUTEX_MODE_EXCLUSIVE);
}
