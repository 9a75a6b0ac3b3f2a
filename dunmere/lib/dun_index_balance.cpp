// The blocklet index: balancing a cycle after an insert, by splitting it or sifting it.
#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_hybrid_cycle.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_private.h"
#include "dunmere/lib/dun_index_tree.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Sifts the checked-out cycle until it is back at its threshold and checks it in. Called with
// the index object mutex held; it is released for the sift passes and held again on return.
errstack_t *dun_index_sift_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle,
                                 uint64_t threshold) {
    trm_mutex_unlock(index->mutex);
    bool sifted = false;
    while (dun_cycle_get_entry_count(cycle) > threshold) {
        bool dropped = false;
        if (dun_cycle_sift(cycle, log, index->settings, &index->random, &dropped) == 0) break;
        sifted = sifted || dropped;
    }
    if (sifted && dun_states_get(index->states, DUN_STATES_HAS_SIFTED_INDEX) == 0) {
        dun_states_set(index->states, DUN_STATES_HAS_SIFTED_INDEX, 1);
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Maximum index size reached. Index cycles will now be sifted.");
    }
    const uint32_t n = dun_cycle_get_number(cycle);
    const uint64_t count = dun_cycle_get_entry_count(cycle);
    errstack_t *error = dun_index_check_in_cycle(index, log, lock, cycle);
    trm_mutex_lock(index->mutex);
    dun_index_tree_set_entries(index->tree, log, n, count);
    return error;
}

}  // namespace

errstack_t *dun_index_split_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, dun_cycle_t *cycle) {
    const uint32_t old_number = dun_cycle_get_number(cycle);
    dun_cycle_t *before = dun_cycle_create(index->settings);
    dun_cycle_copy(before, cycle);
    const uint32_t new_number = dun_index_tree_split(index->tree, cycle);
    dun_cycle_t *fresh = dun_cycle_create(index->settings);
    dun_index_tree_init_cycle(index->tree, fresh, new_number);
    uint64_t old_count = 0;
    uint64_t new_count = 0;
    dun_index_tree_distribute(index->tree, log, cycle, fresh, &old_count, &new_count);
    dun_index_tree_set_entries(index->tree, log, old_number, old_count);
    dun_index_tree_set_entries(index->tree, log, new_number, new_count);
    errstack_t *error = dun_index_cache_add_cycle(index->cache, new_count,
                                                  dun_index_tree_get_threshold(index->tree, new_number), true, fresh);
    // The new cycle is on disk, synced, before the old one is written without the entries that
    // moved: a power cut between the two leaves them in both, never in neither. (The next open
    // sees one cycle more than the saved tree and rebuilds the tree from the cycle headers.)
    // The entries that stay were placed afresh and may have changed buckets: the old cycle is
    // written over its image before the split, buckets that received entries first, and synced.
    error = es_keep_first(error, dun_cycle_write(index->array, log, index->statistics, fresh));
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    if (error == nullptr) error = dun_cycle_write_over(index->array, log, index->statistics, before, cycle);
    if (error == nullptr) error = dun_wrapper_disk_array_sync(index->statistics, log, index->array);
    dun_cycle_destroy(before);
    dun_cycle_destroy(fresh);
    return es_keep_first(error, dun_index_check_in_cycle(index, log, lock, cycle));
}

errstack_t *dun_index_balance_cycle(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock) {
    dun_cycle_cache_t *entry = dun_cycle_lock_get_cycle_cache(lock);
    const uint32_t n = dun_cycle_cache_get_cycle_number(entry);
    const bool hybrid = dun_cycle_cache_get_mode(entry) == DUN_INDEX_CACHE_HYBRID;
    trm_mutex_lock(index->mutex);
    dun_index_tree_set_entries(index->tree, log, n, dun_cycle_cache_get_entry_count(entry));
    if (!dun_index_tree_over_threshold(index->tree, n) || (hybrid && !dun_hybrid_cycle_wants_check_out(entry))) {
        trm_mutex_unlock(index->mutex);
        return nullptr;
    }
    dun_cycle_t *cycle = nullptr;
    if (errstack_t *error = dun_index_take_cycle(index, log, lock, &cycle)) {
        trm_mutex_unlock(index->mutex);
        return error;
    }
    if (hybrid) dun_index_tree_set_entries(index->tree, log, n, dun_cycle_get_entry_count(cycle));
    if (hybrid && !dun_index_is_complete(index)) {
        dun_index_tree_set_entries(index->tree, log, n, dun_cycle_rehash(cycle, log, index->settings));
        if (!dun_index_tree_over_threshold(index->tree, n)) {
            DUN_LOG(log, LOG_LEVEL_DEBUG, "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
            errstack_t *error = dun_index_check_in_cycle(index, log, lock, cycle);
            trm_mutex_unlock(index->mutex);
            return error;
        }
    }
    const uint64_t threshold = dun_index_tree_get_threshold(index->tree, n);
    errstack_t *error = nullptr;
    if (dun_index_full_at(index, dun_index_tree_get_count(index->tree))) {
        error = dun_index_sift_cycle(index, log, lock, cycle, threshold);
    } else if (dun_index_tree_may_split(index->tree, n, index->frequency_mask)) {
        error = dun_index_split_cycle(index, log, lock, cycle);
    } else {
        error = dun_index_sift_cycle(index, log, lock, cycle, threshold);
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index cycle too deep. Index is either unbalanced or nearly full.");
    }
    trm_mutex_unlock(index->mutex);
    return error;
}
