// The blocklet index: writing back, saving and closing, and the queries.
#include <string.h>

#include <initializer_list>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_private.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

constexpr uint64_t kIndexWaitPollMs = 1000;

// Saving shows a progress only when there is something in memory to write.
bool dun_index_has_memory_cycles(dun_index_t *index) {
    for (uint32_t mode : {DUN_INDEX_CACHE_HYBRID, DUN_INDEX_CACHE_MEMORY, DUN_INDEX_CACHE_COMPACT}) {
        if (dun_index_cache_get_mode_cycle_count(index->cache, mode) != 0) return true;
    }
    return false;
}

// Write back, sync and tree file; `cancellable` for a save, not for a close.
errstack_t *dun_index_save_all(dun_index_t *index, log_t *log, dun_index_disk_cache_t *disk_cache, bool cancellable) {
    trm_progress_t *progress = nullptr;
    // With no progress, dun_index_write_back still visits each cycle but has nothing to ask about
    // cancelling, so such a save runs to its end even when cancellable is true.
    if (dun_index_has_memory_cycles(index)) {
        progress = dun_progress_create(log, "Saving index", dun_index_get_tree_count(index), index->progress_parent);
        dun_progress_start(progress);
    }
    // A failed or cancelled pass does not return here: the array is still synced and the tree file
    // still written for the cycles that did get through, and the first error is the one handed
    // back.
    errstack_t *error = dun_index_write_back(index, log, disk_cache, progress, cancellable, false);
    errstack_t *synced = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    // Only a save that wrote every cycle back holds what the consumed disk cache records held.
    if (error == nullptr && synced == nullptr) error = dun_index_disk_cache_commit(index->disk_cache, log);
    error = es_keep_first(error, synced);
    error = es_keep_first(error, dun_index_write_tree(index, log, true));
    if (progress != nullptr) {
        dun_progress_finish(progress, error);
        dun_progress_destroy(progress);
    }
    return error;
}

}  // namespace

// Walks the cycles by number, holding the lock of one at a time. The count is taken once at the
// start, so a cycle added by a split during the walk is not visited.
errstack_t *dun_index_write_back(dun_index_t *index, log_t *log, dun_index_disk_cache_t *disk_cache,
                                 trm_progress_t *progress, bool cancellable, bool unload) {
    const uint32_t count = dun_index_get_tree_count(index);
    errstack_t *error = nullptr;
    for (uint32_t n = 0; n < count; ++n) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_cycle(index, n, &lock);
        dun_cycle_cache_t *entry = dun_cycle_lock_get_cycle_cache(&lock);
        // The flush is an argument of es_keep_first, so it runs even when an earlier cycle has
        // failed; one bad cycle does not keep the later ones from being written.
        error = es_keep_first(error, dun_cycle_cache_flush(entry, log, index->settings, index->statistics, disk_cache,
                                                           index->array));
        // Unloading follows the flush and happens under the same lock, so no other holder of the
        // cycle's lock can change it in between.
        if (unload) dun_cycle_cache_ensure_unloaded(entry);
        dun_index_unlock(index, log, &lock);
        if (progress == nullptr) continue;
        if (!cancellable) {
            dun_progress_update(progress, uint64_t{n} + 1);
        } else if (errstack_t *cancelled = dun_progress_check_cancel(progress, uint64_t{n} + 1)) {
            // Cycle n is already flushed and unlocked at this point, so leaving the loop keeps no
            // lock behind.
            error = es_keep_first(error, cancelled);
            break;
        }
    }
    if (unload) dun_index_cache_invalidate_memory_statistics(index->cache);
    return error;
}

// index->mutex stays held through the file write, so nobody who takes it can split or renumber the
// tree while it is being serialised.
errstack_t *dun_index_write_tree(dun_index_t *index, log_t *log, bool count) {
    trm_mutex_lock(index->mutex);
    errstack_t *error = dun_index_tree_write(index->tree, log, count);
    trm_mutex_unlock(index->mutex);
    return error;
}

errstack_t *dun_index_save(dun_index_t *index, log_t *log) {
    dun_index_check(index);
    TRM_ASSERT(index->array != nullptr, "Index is not open.");
    return dun_index_save_all(index, log, nullptr, true);
}

// Tears everything down whatever fails on the way: errors are only collected, and the index is
// freed even when one is returned, so the caller must not use the pointer again.
errstack_t *dun_index_close(dun_index_t *index, log_t *log) {
    dun_index_check(index);
    errstack_t *error = nullptr;
    if (index->array != nullptr && index->cache != nullptr) {
        const uint64_t cycles = dun_index_get_tree_count(index);
        // The disk cache is used only when the setting is 1 and at least half of the cycles are
        // hybrid. With 7 cycles, 4 hybrid ones are enough (8 >= 7) and 3 are not (6 < 7).
        const bool through_cache =
            dun_settings_get_integer(index->settings, DUN_SETTING_IndexDiskCache) == 1 &&
            2 * dun_index_cache_get_mode_cycle_count(index->cache, DUN_INDEX_CACHE_HYBRID) >= cycles;
        error = dun_index_save_all(index, log, through_cache ? index->disk_cache : nullptr, false);
    }
    if (index->cache != nullptr) dun_index_cache_destroy(index->cache);
    index->cache = nullptr;
    error = es_keep_first(error, dun_index_disk_cache_destroy(index->disk_cache, log));
    index->disk_cache = nullptr;
    dun_index_close_array(index, log, &error);
    // The mutexes can only go once the save is over, since it locks index->mutex for the cycle
    // count and for the tree file.
    trm_mutex_destroy(index->mutex);
    trm_mutex_destroy(index->bucket_mutex);
    mem_slab_destroy(index->bucket_slab, nullptr);
    mem_aligned_free(index->bucket_region);
    dun_index_tree_destroy(index->tree);
    trm_random_finalise(&index->random);
    rope_destroy(index->directory);
    index->head_guard = DUN_INDEX_DEAD_HEAD;
    index->tail_guard = DUN_INDEX_DEAD_TAIL;
    trm_mem_free(index);
    return error;
}

// ---------------------------------------------------------------------------------------
// Queries

uint32_t dun_index_get_tree_count(dun_index_t *index) {
    dun_index_check(index);
    trm_mutex_lock(index->mutex);
    const uint32_t count = dun_index_tree_get_count(index->tree);
    trm_mutex_unlock(index->mutex);
    return count;
}

uint64_t dun_index_get_size(dun_index_t *index) { return dun_index_get_tree_count(index) * dun_index_cycle_size(index); }

uint64_t dun_index_get_bucket_count(dun_index_t *index) {
    return uint64_t{dun_index_get_tree_count(index)} * dun_index_cycle_bucket_count(index->settings);
}

uint64_t dun_index_get_entry_count(dun_index_t *index) {
    dun_index_check(index);
    trm_mutex_lock(index->mutex);
    const uint64_t count = dun_index_tree_get_total_entries(index->tree);
    trm_mutex_unlock(index->mutex);
    return count;
}

uint64_t dun_index_get_disk_size(dun_index_t *index) {
    dun_index_check(index);
    trm_mutex_lock(index->mutex);
    uint64_t bytes = dun_index_tree_get_file_size(index->tree);
    trm_mutex_unlock(index->mutex);
    if (index->array != nullptr) bytes += dun_wrapper_disk_array_get_byte_size(index->array);
    if (index->disk_cache != nullptr) bytes += dun_index_disk_cache_get_size(index->disk_cache);
    return bytes;
}

uint32_t dun_index_get_cache_mode(const dun_index_t *index) {
    dun_index_check(index);
    return index->cache_mode;
}

uint64_t dun_index_get_mode_cycle_count(dun_index_t *index, uint32_t mode) {
    dun_index_check(index);
    return index->cache != nullptr ? dun_index_cache_get_mode_cycle_count(index->cache, mode) : 0;
}

dun_index_tree_t *dun_index_get_tree(dun_index_t *index) {
    dun_index_check(index);
    return index->tree;
}

// Asks whether one more cycle would go over the limit; 0 means no limit. With a limit of 96 and a
// cycle size of 32, 2 cycles are not full, since 3 take exactly 96, but 3 cycles are full, since 4
// take 128.
bool dun_index_full_at(const dun_index_t *index, uint64_t cycles) {
    const int64_t maximum = dun_settings_get_integer(index->settings, DUN_SETTING_IndexMaxSize);
    TRM_ASSERT(maximum >= 0, "Index is bigger than max size.");
    return maximum != 0 && static_cast<uint64_t>(maximum) < dun_index_cycle_size(index) * (cycles + 1);
}

bool dun_index_is_full(dun_index_t *index) { return dun_index_full_at(index, dun_index_get_tree_count(index)); }

bool dun_index_is_complete(dun_index_t *index) {
    dun_index_check(index);
    return dun_states_get(index->states, DUN_STATES_HAS_SIFTED_INDEX) == 0 &&
           dun_states_get(index->states, DUN_STATES_MAX_INDEX_FREQUENCY) == 1;
}

// The acquire load pairs with the release store in dun_index_set_loaded: a thread that sees true
// also sees what the loading thread wrote before it set the flag.
bool dun_index_is_loaded(const dun_index_t *index) {
    dun_index_check(index);
    return index->loaded.load(std::memory_order_acquire);
}

void dun_index_set_loaded(dun_index_t *index) {
    dun_index_check(index);
    index->loaded.store(true, std::memory_order_release);
    if (index->cache != nullptr) dun_index_cache_invalidate_memory_statistics(index->cache);
}

errstack_t *dun_index_wait_loaded(dun_index_t *index) {
    dun_index_check(index);
    while (!dun_index_is_loaded(index)) {
        // The flag is tested first, so a loaded index gives NULL even during a shutdown; only a
        // wait that would go on ends with an error.
        if (ms_is_terminating()) return es_create(DUN_ERROR_TERMINATING, "Waiting for the index to load was terminated.");
        ms_sleep_ms(kIndexWaitPollMs);
    }
    return nullptr;
}

bool dun_index_release_memory(dun_index_t *index) {
    dun_index_check(index);
    return index->cache != nullptr && dun_index_cache_release_memory(index->cache);
}

void dun_index_get_memory_statistics(dun_index_t *index, uint64_t *table) {
    dun_index_check(index);
    // The tree adds to its word rather than setting it, so old values must be cleared first. Word
    // 0 is left as the caller had it.
    for (uint32_t word = 1; word <= DUN_MEMORY_INDEX_CYCLE_BUFFERS; ++word) table[word] = 0;
    if (index->cache != nullptr) dun_index_cache_get_memory_statistics(index->cache, table);
    trm_mutex_lock(index->mutex);
    dun_index_tree_get_memory_statistics(index->tree, table);
    const uint32_t cycles = dun_index_tree_get_count(index->tree);
    trm_mutex_unlock(index->mutex);
    // Needs the total to be complete, so it follows the cache and the tree. The division rounds
    // down: 1000 bytes over 3 cycles adds 333. An empty tree skips it, which avoids dividing by
    // zero.
    if (cycles != 0) table[DUN_MEMORY_INDEX_PER_CYCLE] += table[DUN_MEMORY_INDEX] / cycles;
}
