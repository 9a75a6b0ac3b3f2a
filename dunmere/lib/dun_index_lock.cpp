// The blocklet index: cycle locks, entries, lookups and whole cycles.
#include <string.h>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_mask.h"
#include "dunmere/lib/dun_index_private.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Everything the cycle cache entry needs, from the index and the lock.
struct IndexCycleCall {
    dun_index_t *index;
    log_t *log;
    dun_cycle_cache_t *entry;
};

// Gate for the operations that need a locked cycle. The guards and the lock state are asserted
// before the entry is read from the lock object, and the caller must keep the lock for as long as
// it uses the result.
IndexCycleCall dun_index_call(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_locked(lock);
    return {index, log, dun_cycle_lock_get_cycle_cache(lock)};
}

// Asserted before a lock object is filled: filling one that still holds a cycle would overwrite
// the entry it names, and that cycle could no longer be unlocked through it.
void dun_index_assert_unlocked(const dun_cycle_lock_t *lock) {
    TRM_ASSERT(!dun_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

// Copies the entry's count into the tree under the index mutex. The caller holds the cycle, so the
// order here is cycle lock first, mutex second. A path that takes the mutex first must therefore
// not wait for a cycle, or two threads could block each other for good.
void dun_index_store_count(dun_index_t *index, log_t *log, dun_cycle_cache_t *entry) {
    trm_mutex_lock(index->mutex);
    dun_index_tree_set_entries(index->tree, log, dun_cycle_cache_get_cycle_number(entry),
                               dun_cycle_cache_get_entry_count(entry));
    trm_mutex_unlock(index->mutex);
}

// Deletes a stale entry through a second lock on its cycle.
errstack_t *dun_index_delete_stale_entry(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint64_t key,
                                         uint32_t cluster) {
    uint8_t hash[8];
    // Undoes dun_index_key_of, because removal takes hash bytes and not a key. Lowest byte first:
    // key 0x0102 gives hash[0] = 0x02, hash[1] = 0x01 and zeros after that.
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<uint8_t>(key >> (8 * i));
    return dun_index_remove_entry(index, log, lock, hash, cluster);
}

}  // namespace

void dun_index_assert_locked(const dun_cycle_lock_t *lock) {
    TRM_ASSERT(dun_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
}

// Reads eight bytes with the lowest first, whatever the alignment or byte order of the machine;
// the hash must hold at least eight. Bytes 01 02 followed by zeros give 0x0201. Byte 7 becomes the
// top of the key, the part that selects the owning cycle.
uint64_t dun_index_key_of(const void *hash) {
    const auto *bytes = static_cast<const uint8_t *>(hash);
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i) key = key << 8 | bytes[i];
    return key;
}

// Gives the lock a zeroed bucket frame in the three modes tested below and returns null in other
// modes, so callers pass the result on without a test. The frame stays with the lock until
// dun_index_release_bucket_buffer.
uint8_t *dun_index_attach_bucket_buffer(dun_index_t *index, dun_cycle_lock_t *lock) {
    const uint32_t mode = dun_cycle_cache_get_mode(dun_cycle_lock_get_cycle_cache(lock));
    if (mode != DUN_INDEX_CACHE_DISK && mode != DUN_INDEX_CACHE_HYBRID && mode != DUN_INDEX_CACHE_EXTENDED) {
        return nullptr;
    }
    // A later operation under the same lock gets the same frame back uncleared, so bytes left
    // there by an earlier one are still present.
    if (uint8_t *bucket = dun_cycle_lock_get_bucket(lock)) return bucket;
    trm_mutex_lock(index->bucket_mutex);
    auto *frame = static_cast<uint8_t *>(mem_slab_alloc_frames(index->bucket_slab, 1));
    trm_mutex_unlock(index->bucket_mutex);
    if (frame == nullptr) {
        // More cycles are locked at once than the index has frames: take an aligned frame from
        // the heap for this lock, returned when it unlocks.
        frame = static_cast<uint8_t *>(mem_aligned_alloc(DUN_CYCLE_BUCKET_SIZE, DUN_CYCLE_BUCKET_SIZE));
        index->heap_buckets.fetch_add(1, std::memory_order_relaxed);
    }
    memset(frame, 0, DUN_CYCLE_BUCKET_SIZE);
    dun_cycle_lock_set_bucket(lock, frame);
    return frame;
}

void dun_index_release_bucket_buffer(dun_index_t *index, dun_cycle_lock_t *lock) {
    uint8_t *bucket = lock->bucket;
    if (bucket == nullptr) return;
    // Cleared first, so a second call for the same lock finds null and returns without freeing
    // twice.
    lock->bucket = nullptr;
    // The address tells the two sources apart: a frame inside the slab goes back to it, another
    // one came from the heap and also lowers the tally.
    if (mem_slab_contains(index->bucket_slab, bucket)) {
        trm_mutex_lock(index->bucket_mutex);
        mem_slab_free(index->bucket_slab, bucket);
        trm_mutex_unlock(index->bucket_mutex);
        return;
    }
    mem_aligned_free(bucket);
    index->heap_buckets.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t dun_index_get_heap_bucket_count(const dun_index_t *index) {
    dun_index_check(index);
    return index->heap_buckets.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Locking

void dun_index_lock_cycle(dun_index_t *index, uint32_t n, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_unlocked(lock);
    dun_cycle_lock_init(lock, dun_index_cache_lock_cycle(index->cache, n));
}

bool dun_index_try_lock_cycle(dun_index_t *index, uint32_t n, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_unlocked(lock);
    dun_cycle_cache_t *entry = dun_index_cache_try_lock_cycle(index->cache, n);
    // On failure the lock object is left as it was, so it must not be passed to dun_index_unlock.
    if (entry == nullptr) return false;
    dun_cycle_lock_init(lock, entry);
    return true;
}

bool dun_index_try_lock_hash_prefix(dun_index_t *index, uint64_t prefix, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_unlocked(lock);
    // Nothing here waits. False can mean that the index mutex was busy or that the cycle was, and
    // the caller cannot tell which.
    if (!trm_mutex_try_lock(index->mutex)) return false;
    // Lookup and cycle lock happen under one hold of the mutex, so the tree cannot give the prefix
    // to another cycle in between. The mutex is taken before the cycle, the reverse of
    // dun_index_store_count, which causes no deadlock because the cycle is just tried.
    const uint32_t n = dun_index_tree_get_cycle(index->tree, prefix);
    const bool taken = dun_index_try_lock_cycle(index, n, lock);
    trm_mutex_unlock(index->mutex);
    return taken;
}

bool dun_index_try_lock_hash(dun_index_t *index, const void *hash, dun_cycle_lock_t *lock) {
    return dun_index_try_lock_hash_prefix(index, dun_index_key_of(hash), lock);
}

// Blocking way to lock the cycle that owns a hash. The mutex is dropped before waiting for the
// cycle, because a thread that holds the cycle may need the mutex to finish. The tree can change
// during that wait, so ownership is tested again afterwards, and a lost race means unlocking and
// starting over.
void dun_index_lock_hash_stable(dun_index_t *index, log_t *log, const void *hash, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_unlocked(lock);
    const uint64_t key = dun_index_key_of(hash);
    for (uint32_t attempt = 1;; ++attempt) {
        trm_mutex_lock(index->mutex);
        const uint32_t n = dun_index_tree_get_cycle(index->tree, key);
        trm_mutex_unlock(index->mutex);
        dun_index_lock_cycle(index, n, lock);
        trm_mutex_lock(index->mutex);
        // The count is tested first: the tree may have shrunk during the wait, and then it has no
        // leaf n to ask about.
        const bool owns = n < dun_index_tree_get_count(index->tree) && dun_index_tree_owns(index->tree, n, key);
        trm_mutex_unlock(index->mutex);
        if (owns) return;
        // The last attempt keeps its lock without proof of ownership, so the caller gets a locked
        // cycle in either case.
        if (attempt == DUN_INDEX_STABLE_ATTEMPTS) {
            DUN_LOG(log, LOG_LEVEL_DEBUG, "The index tree cycle map is causing problems.");
            return;
        }
        dun_index_unlock(index, log, lock);
    }
}

// Releases the cycle first, then deletes the entries on the lock object's stale list through fresh
// locks, and finally gives up the buffer and resets the object. Errors of these deletions are
// destroyed, since nothing is returned to the caller.
void dun_index_unlock(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock) {
    dun_index_check(index);
    dun_index_assert_locked(lock);
    dun_cycle_cache_t *entry = dun_cycle_lock_get_cycle_cache(lock);
    TRM_ASSERT(!dun_cycle_cache_is_checked_out(entry), "Cycle is still checked out.");
    // Unlocked before the loop: a stale key may belong to this very cycle, and its try-lock would
    // fail while the lock is held.
    dun_index_cache_unlock_cycle(index->cache, entry);
    const array_t *stale = dun_cycle_lock_get_stale_list(lock);
    const uint64_t count = stale != nullptr ? array_get_length(stale) : 0;
    uint64_t deleted = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const auto *pair = static_cast<const dun_cycle_entry_t *>(array_get_element(stale, i));
        dun_cycle_lock_t second;
        // Zeroed memory reads as an unlocked object, which the try-lock asserts.
        memset(static_cast<void *>(&second), 0, sizeof second);
        // Only a try-lock: this thread may still hold locks of its own, and the stale entry
        // costs nothing but a wasted lookup if it stays.
        if (!dun_index_try_lock_hash_prefix(index, pair->key, &second)) continue;
        if (errstack_t *error = dun_index_delete_stale_entry(index, log, &second, pair->key, pair->cluster)) {
            es_destroy(error);
        } else {
            ++deleted;
        }
        dun_index_unlock(index, log, &second);
    }
    if (deleted != 0) {
        const auto *first = static_cast<const dun_cycle_entry_t *>(array_get_element(stale, 0));
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Deleted %lu stale index entries referencing cluster %u et. al.",
                static_cast<unsigned long>(deleted), first->cluster);
    }
    dun_index_release_bucket_buffer(index, lock);
    dun_cycle_lock_invalidate(lock);
}

// ---------------------------------------------------------------------------------------
// Entries

errstack_t *dun_index_insert(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t cluster,
                             const void *hash) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    if (errstack_t *error = dun_cycle_cache_insert(call.entry, log, index->settings, index->statistics,
                                                   index->disk_cache, index->array, cluster, dun_index_key_of(hash),
                                                   bucket)) {
        return error;
    }
    return dun_index_balance_cycle(index, log, lock);
}

// Must follow a lookup of the same hash under the same lock, because dun_cycle_cache_insert_at
// works from the lookup record kept in the lock.
errstack_t *dun_index_insert_after_lookup(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t cluster,
                                          const void *hash) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    const uint64_t key = dun_index_key_of(hash);
    if (dun_cycle_lock_has_stale(lock, key, cluster)) {
        // The entry is still in the cycle and valid again.
        dun_cycle_lock_remove_stale(lock, key, cluster);
        return nullptr;
    }
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    if (errstack_t *error = dun_cycle_cache_insert_at(call.entry, log, index->settings, index->statistics,
                                                      index->disk_cache, index->array,
                                                      dun_cycle_lock_get_lookup_record(lock), cluster, key, bucket)) {
        return error;
    }
    return dun_index_balance_cycle(index, log, lock);
}

errstack_t *dun_index_remove_entry(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                                   uint32_t cluster) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    if (errstack_t *error = dun_cycle_cache_remove(call.entry, log, index->settings, index->statistics,
                                                   index->disk_cache, index->array, cluster, dun_index_key_of(hash),
                                                   bucket, false)) {
        return error;
    }
    dun_index_store_count(index, log, call.entry);
    return nullptr;
}

errstack_t *dun_index_lookup(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                             const void *hash, dun_cycle_match_fn match, void *match_data, bool *found,
                             uint32_t *cluster) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    TRM_ASSERT(match != nullptr, "Missing match function.");
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    // The key holds just the first eight bytes of the hash, so the match function decides whether
    // a candidate cluster is the one wanted. The lock's lookup record goes along for a later
    // dun_index_insert_after_lookup.
    return dun_cycle_cache_lookup(call.entry, log, index->settings, index->statistics, index->disk_cache, index->array,
                                  budget, hash, dun_index_key_of(hash), match, match_data, found, cluster,
                                  dun_cycle_lock_get_lookup_record(lock), bucket);
}

errstack_t *dun_index_lookup_cached(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                                    dun_cycle_match_fn match, void *match_data, int *state, uint32_t *cluster) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    TRM_ASSERT(match != nullptr, "Missing match function.");
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    return dun_cycle_cache_lookup_in_memory(call.entry, log, index->settings, index->statistics, index->disk_cache,
                                            index->array, hash, dun_index_key_of(hash), match, match_data, state,
                                            cluster, dun_cycle_lock_get_lookup_record(lock), bucket);
}

errstack_t *dun_index_lookup_disk(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                                  const void *hash, dun_cycle_match_fn match, void *match_data, bool *found,
                                  uint32_t *cluster) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    TRM_ASSERT(match != nullptr, "Missing match function.");
    uint8_t *bucket = dun_index_attach_bucket_buffer(index, lock);
    return dun_cycle_cache_lookup_on_disk(call.entry, log, index->settings, index->statistics, index->disk_cache,
                                          index->array, budget, hash, dun_index_key_of(hash), match, match_data, found,
                                          cluster, dun_cycle_lock_get_lookup_record(lock), bucket);
}

bool dun_index_hash_is_unsampled(const dun_index_t *index, const void *hash) {
    dun_index_check(index);
    // The sample is read from byte 4 of the hash, bits 32 to 39 of the key. With mask 3 a key is
    // indexed when bits 32 and 33 are both 0, about one in four; key 0x100000000 gives 1 and is
    // left out.
    return dun_index_key_is_unsampled(index->frequency_mask, dun_index_key_of(hash));
}

// ---------------------------------------------------------------------------------------
// Whole cycles

errstack_t *dun_index_take_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t **out) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    // Leaves the tree untouched, so dun_index_fix_headers can use it while headers and leaves
    // still disagree. A success must be followed by dun_index_check_in_cycle before the unlock.
    return dun_cycle_cache_check_out(call.entry, log, index->settings, index->statistics, index->disk_cache,
                                     index->array, out);
}

errstack_t *dun_index_check_out_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t **out) {
    if (errstack_t *error = dun_index_take_cycle(index, log, lock, out)) return error;
    if (dun_cycle_cache_get_mode(dun_cycle_lock_get_cycle_cache(lock)) == DUN_INDEX_CACHE_HYBRID) {
        trm_mutex_lock(index->mutex);
        dun_index_tree_set_entries(index->tree, log, dun_cycle_get_number(*out), dun_cycle_get_entry_count(*out));
        trm_mutex_unlock(index->mutex);
    }
    return nullptr;
}

errstack_t *dun_index_check_in_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    return dun_cycle_cache_check_in(call.entry, log, index->settings, index->statistics, index->disk_cache,
                                    index->array, cycle);
}

errstack_t *dun_index_verify_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, uint32_t highest_cluster,
                                   bool *changed) {
    *changed = false;
    dun_cycle_t *cycle = nullptr;
    if (errstack_t *error = dun_index_check_out_cycle(index, log, lock, &cycle)) return error;
    const bool report = dun_index_is_complete(index);
    // Held for the comparison alone. Checking the cycle out and in may involve the disk and is
    // done outside the mutex, which other threads need to find their cycles.
    trm_mutex_lock(index->mutex);
    *changed = dun_index_tree_verify_cycle(index->tree, log, cycle, report, highest_cluster);
    trm_mutex_unlock(index->mutex);
    // Checked in whether or not something changed, because dun_index_unlock asserts that nothing
    // is checked out.
    return dun_index_check_in_cycle(index, log, lock, cycle);
}

void dun_index_recount_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle) {
    dun_index_call(index, log, lock);
    const uint32_t n = dun_cycle_get_number(cycle);
    TRM_ASSERT(n == dun_cycle_lock_get_cycle_number(lock), "Lock/cycle mismatch.");
    // The rehash relies on the cycle lock, so the mutex is taken just to store the count it
    // returns.
    const uint64_t count = dun_cycle_rehash(cycle, log, index->settings);
    trm_mutex_lock(index->mutex);
    dun_index_tree_set_entries(index->tree, log, n, count);
    trm_mutex_unlock(index->mutex);
}

errstack_t *dun_index_load_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock) {
    const IndexCycleCall call = dun_index_call(index, log, lock);
    TRM_ASSERT(!dun_cycle_cache_is_checked_out(call.entry), "Cycle is checked out.");
    return dun_cycle_cache_ensure_loaded(call.entry, log, index->settings, index->statistics, index->disk_cache,
                                         index->array, nullptr);
}
