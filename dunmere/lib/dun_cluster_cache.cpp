// The cluster cache: opening and emptying, check-out and check-in, the header and body caches,
// body memory, writing and flushing.
#include "dunmere/lib/dun_cluster_cache.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_allocator.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache_index.h"
#include "dunmere/lib/dun_cluster_cache_private.h"
#include "dunmere/lib/dun_cluster_creator.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_preallocator.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mutex_space.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_cache.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace {

constexpr uint32_t cc_busy_keys = 1501;
constexpr uint64_t cc_body_wait_ms = 1000;
constexpr uint8_t cc_table_mask_new = 0x3E;
constexpr uint8_t cc_table_mask = 0x1E;

// The cache a public call works on must be open; an open failure is that call's error.
#define CC_OPEN_OR_RETURN(cache, log)                                                       \
    do {                                                                                    \
        if (errstack_t *cc_open_error_ = dun_cluster_cache_open_if_needed((cache), (log))) \
            return cc_open_error_;                                                          \
    } while (0)

uint32_t cc_entry_number(const dun_cluster_cache_entry_t *entry) { return dun_cluster_get_number(entry->cluster); }

log_t *cc_log(dun_cluster_cache_t *cache, log_t *log) { return log != nullptr ? log : cache->log; }

// Header log read-ahead: serialise headers from clusters the cache holds without waiting.
bool cc_chl_is_open(dun_cluster_cache_t *cache) { return dun_cluster_cache_is_open(cache); }

dun_cluster_t *cc_chl_check_out(dun_cluster_cache_t *cache, log_t *log, uint32_t number) {
    dun_cluster_t *cluster = nullptr;
    errstack_t *error =
        dun_cluster_cache_get(cache, log, number,
                              DUN_CLUSTER_CACHE_TRY | DUN_CLUSTER_CACHE_CACHED_ONLY | DUN_CLUSTER_CACHE_NO_AGING, &cluster);
    if (error != nullptr) es_destroy(error);
    return cluster;
}

void cc_chl_check_in(dun_cluster_cache_t *cache, dun_cluster_t *cluster) {
    if (errstack_t *error = dun_cluster_cache_check_in(cache, cluster, 0)) es_destroy(error);
}

const dun_cluster_header_log_cache_calls_t cc_chl_calls = {&cc_chl_is_open, &cc_chl_check_out, &cc_chl_check_in};

// Tears down, in reverse order of building, whatever the cache holds; the first error.
errstack_t *cc_teardown(dun_cluster_cache_t *cache, log_t *log) {
    errstack_t *first = nullptr;
    if (cache->header_log != nullptr) dun_cluster_header_log_detach_cache(cache->header_log);
    if (cache->index != nullptr) dun_cluster_cache_index_destroy(cache->index);
    cache->index = nullptr;
    if (cache->queue != nullptr) dun_cluster_queue_destroy(cache->queue, log);
    cache->queue = nullptr;
    if (cache->allocator != nullptr) dun_cluster_allocator_destroy(cache->allocator);
    cache->allocator = nullptr;
    if (cache->upgrade != nullptr) trm_bitmap_destroy(cache->upgrade);
    cache->upgrade = nullptr;
    if (cache->table != nullptr) first = es_keep_first(first, dun_cluster_table_destroy(cache->table));
    cache->table = nullptr;
    if (cache->creator != nullptr) dun_cluster_creator_destroy(cache->creator);
    cache->creator = nullptr;
    if (cache->header_log != nullptr) first = es_keep_first(first, dun_cluster_header_log_close(cache->header_log, log));
    cache->header_log = nullptr;
    if (cache->preallocator != nullptr) first = es_keep_first(first, dun_cluster_preallocator_destroy(cache->preallocator));
    cache->preallocator = nullptr;
    if (cache->body_tree != nullptr) first = es_keep_first(first, dun_cluster_body_tree_destroy(cache->body_tree, log, true));
    cache->body_tree = nullptr;
    if (cache->pool != nullptr) dun_cluster_pool_destroy(cache->pool, log);
    cache->pool = nullptr;
    if (cache->busy != nullptr) mutex_space_destroy(cache->busy);
    cache->busy = nullptr;
    if (cache->condition != nullptr) condition_destroy(cache->condition);
    cache->condition = nullptr;
    if (cache->bodies != nullptr) trm_cache_destroy(cache->bodies);
    cache->bodies = nullptr;
    if (cache->headers != nullptr) trm_cache_destroy(cache->headers);
    cache->headers = nullptr;
    return first;
}

// Statistics upgrade at opening: clears the figures of each pending upgrade.
void cc_open_upgrade(dun_cluster_cache_t *cache, log_t *log, uint32_t highest) {
    dun_states_t *states = cache->states;
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        dun_statistics_set(cache->statistics, log, DUN_STAT_DELETED_BYTES, 0);
        cache->upgrade_deleted_bytes = 1;
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        dun_statistics_set(cache->statistics, log, DUN_STAT_DELETED_CLUSTERS, 0);
        cache->upgrade_deleted_clusters = 1;
    }
    if (dun_states_get(states, DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        dun_statistics_set_cluster_usage(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_REFERENCED, 0);
        dun_statistics_set_cluster_usage(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_TRUNCATED, 0);
        dun_statistics_set_cluster_usage(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_SERIALSED, 0);
        cache->upgrade_usage = 1;
    }
    const bool any = cache->upgrade_deleted_bytes || cache->upgrade_deleted_clusters || cache->upgrade_usage;
    if (any && highest > 0) {
        cache->upgrade = trm_bitmap_create(highest);
    } else {
        cache->upgrade_deleted_bytes = cache->upgrade_deleted_clusters = cache->upgrade_usage = 0;
    }
}

errstack_t *cc_open_locked(dun_cluster_cache_t *cache, log_t *log) {
    dun_settings_t *settings = cache->settings;
    const char *root = rope_get_data(cache->root);
    const uint32_t aging = static_cast<uint32_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterCacheAgingAlgorithm_));
    const uint32_t capacity = dun_cluster_cache_header_capacity(settings, cache->states);
    cache->headers = trm_cache_create(capacity, sizeof(uint32_t), sizeof(dun_cluster_cache_entry_t), aging);
    cache->bodies = trm_cache_create(capacity, sizeof(uint32_t), sizeof(uint32_t), aging);
    cache->reserved = 0;
    cache->body_limit = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodyCacheSize));
    cache->capacity = capacity;
    cache->body_unit = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize));
    cache->transfer_unit = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
    cache->max_gap = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_RetrieveMaxGapSize));
    errstack_t *error = dun_wrapper_condition_create(cache->statistics, log, cache->mutex, &cache->condition);
    if (error == nullptr) {
        error = dun_wrapper_mutex_space_create(log, &cache->busy, "clusters", sizeof(uint32_t), cc_busy_keys,
                                               TRM_MUTEX_LEVEL_ANY, MUTEX_SPACE_PLAIN);
    }
    // The cluster objects come as the cache first needs them, not all up front: each holds
    // tables for a full cluster, and a pool that holds little must open at little cost.
    if (error == nullptr) error = dun_cluster_pool_create(settings, cache->states, 0, log, &cache->pool);
    if (error == nullptr) {
        error = dun_cluster_body_tree_create(&cache->body_tree, cache->quarantine, log, settings, cache->states,
                                             cache->statistics, root);
    }
    if (error == nullptr) {
        dun_cluster_body_tree_check_deep(cache->body_tree);
        error = dun_cluster_body_tree_repair_preallocated(cache->body_tree, log);
    }
    if (error == nullptr) {
        error = dun_cluster_header_log_open(cache->body_tree, cache->pool, cache->quarantine, log, settings,
                                            cache->states, cache->statistics, root, &cache->header_log);
    }
    // Settings verification admits only 0 for ClusterAllocateHighThreshold: normally no preallocator.
    if (error == nullptr && dun_settings_get_integer(settings, DUN_SETTING_ClusterAllocateHighThreshold) != 0) {
        error = dun_cluster_preallocator_create(&cache->preallocator, log, cache->body_tree, cache->statistics, settings);
    }
    if (error == nullptr) {
        error = dun_cluster_creator_create(settings, cache->states, cache->statistics, log, cache->header_log,
                                           cache->body_tree, cache->pool, &cache->creator);
    }
    uint32_t highest = 0;
    if (error == nullptr) {
        highest = dun_cluster_header_log_get_highest_cluster(cache->header_log);
        error = dun_cluster_table_open(&cache->table, cache->statistics, log, root, settings, cache->states, true,
                                       highest);
    }
    if (error == nullptr) {
        cc_open_upgrade(cache, log, highest);
        error = dun_cluster_allocator_create(&cache->allocator, cache->table, cache->statistics, log, settings);
    }
    if (error == nullptr) {
        error = dun_cluster_queue_create(&cache->queue, log, cache->body_tree, cache->header_log, cache->statistics,
                                         settings, cache->states);
    }
    if (error == nullptr && dun_cluster_cache_index_enabled(settings)) {
        error = dun_cluster_cache_index_create(settings, cache->states, log, capacity, &cache->index);
    }
    if (error != nullptr) {
        if (errstack_t *teardown = cc_teardown(cache, log)) es_destroy(teardown);
        cache->upgrade_deleted_bytes = cache->upgrade_deleted_clusters = cache->upgrade_usage = 0;
        return error;
    }
    dun_cluster_header_log_set_cache_calls(&cc_chl_calls);
    dun_cluster_header_log_attach_cache(cache->header_log, cache);
    cache->open = 1;
    return nullptr;
}

void cc_free(dun_cluster_cache_t *cache) {
    if (cache->mutex != nullptr) trm_mutex_destroy(cache->mutex);
    cache->head_guard = DUN_CLUSTER_CACHE_DEAD_HEAD;
    cache->tail_guard = DUN_CLUSTER_CACHE_DEAD_TAIL;
    delete cache;
}

// Removes a cluster (number busy, mutex held): written first when modified.
errstack_t *dun_cluster_cache_remove(dun_cluster_cache_t *cache, log_t *log, uint32_t number) {
    dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false);
    TRM_ASSERT(entry != nullptr, "Cluster not in cache.");
    dun_cluster_t *cluster = entry->cluster;
    if (dun_cluster_get_modified(cluster) != DUN_CLUSTER_MODIFIED_CLEAN) {
        if (errstack_t *error = dun_cluster_cache_write_cluster(cache, log, cluster, false, true)) return error;
    }
    TRM_ASSERT(!dun_cluster_is_modified(cluster), "Cluster is modified.");
    const bool complete = dun_cluster_is_complete(cluster);
    if (complete) {
        dun_cluster_cache_remove_body_entry(cache, number);
    }
    if (cache->index != nullptr) {
        trm_mutex_unlock(cache->mutex);
        dun_cluster_cache_index_remove_cluster(cache->index, cluster);
        trm_mutex_lock(cache->mutex);
    }
    dun_cluster_pool_put(cache->pool, cluster);
    if (complete) dun_cluster_cache_unreserve_body(cache, cache->body_unit);
    TRM_ASSERT(trm_cache_peek(cache->headers, &number) != nullptr, "Cluster not in cache.");
    trm_cache_remove(cache->headers, &number);
    return nullptr;
}

// Evicts one cluster from the aging end (mutex held). Numbers tried and kept are not tried
// again when a removal released the mutex and the walk starts over.
errstack_t *dun_cluster_cache_evict_one(dun_cluster_cache_t *cache, bool include_modified, log_t *log, bool *removed) {
    *removed = false;
    errstack_t *first = nullptr;
    std::vector<uint32_t> tried;
    bool restart = true;
    while (restart) {
        restart = false;
        trm_cache_iterator_t it;
        trm_cache_iterator_initialise(cache->headers, TRM_CACHE_FROM_BACK, &it);
        while (auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_iterator_next(&it))) {
            const uint32_t number = cc_entry_number(entry);
            if (std::find(tried.begin(), tried.end(), number) != tried.end()) continue;
            if (!dun_cluster_cache_try_busy(cache, number)) continue;
            if (!include_modified && dun_cluster_is_modified(entry->cluster)) {
                dun_cluster_cache_release_locked(cache, number);
                continue;
            }
            errstack_t *error = dun_cluster_cache_remove(cache, log, number);
            dun_cluster_cache_release_locked(cache, number);
            if (error == nullptr) {
                *removed = true;
                break;
            }
            first = es_keep_first(first, error);
            tried.push_back(number);
            restart = true;   // the mutex was released: the walk may stand on a stale entry
            break;
        }
        trm_cache_iterator_finalise(&it);
    }
    return first;
}

// Drops a complete cluster's body (number busy, mutex held); a changed body is written first.
errstack_t *dun_cluster_cache_drop_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster);

errstack_t *dun_cluster_cache_write_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster, bool copy,
                                         bool blocking) {
    const uint8_t type = dun_cluster_get_modified(cluster);
    const bool was_complete = dun_cluster_is_complete(cluster);
    const uint32_t number = dun_cluster_get_number(cluster);
    errstack_t *error = nullptr;
    trm_mutex_unlock(cache->mutex);
    if (type & DUN_CLUSTER_MODIFIED_BODY) {
        dun_cluster_pad_body(cluster);
        dun_cluster_body_t *body = nullptr;
        if (copy) {
            dun_cluster_body_t *own = dun_cluster_get_body(cluster);
            error = dun_cluster_body_duplicate(own, log, "4DFCFB7A", &body);
        } else {
            body = dun_cluster_take_body(cluster);
        }
        if (error == nullptr) {
            const bool safe = (type & DUN_CLUSTER_MODIFIED_REWRITE) != 0;
            error = dun_cluster_queue_write_body(cache->queue, log, cluster, body, cache->preallocator != nullptr && !safe,
                                                 safe, blocking);
            if (error != nullptr) {
                if (copy) {
                    dun_cluster_body_destroy(body);
                } else {
                    errstack_t *again = dun_cluster_complete(cluster, log, body, true);
                    TRM_ASSERT(again == nullptr, "This can't fail.");
                    dun_cluster_set_modified(cluster, type);
                }
            }
        }
    } else if (type & DUN_CLUSTER_MODIFIED_SHRINK) {
        if (cache->preallocator != nullptr) error = dun_cluster_queue_shrink_allocation(cache->queue, log, number);
        if (was_complete) dun_cluster_body_destroy(dun_cluster_take_body(cluster));
    } else {
        TRM_FAIL("Cluster body hasn't been modified!");
    }
    trm_mutex_lock(cache->mutex);
    if (was_complete && !dun_cluster_is_complete(cluster)) {
        dun_cluster_cache_unreserve_body(cache, cache->body_unit);
        dun_cluster_cache_remove_body_entry(cache, number);
    }
    return error;
}

errstack_t *dun_cluster_cache_drop_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster) {
    if (!dun_cluster_is_complete(cluster)) return nullptr;
    const uint8_t type = dun_cluster_get_modified(cluster);
    if ((type & DUN_CLUSTER_MODIFIED_REWRITE) && (type & DUN_CLUSTER_MODIFIED_BODY)) {
        // A body rewritten whole waits in the queue for the header that describes it, holding
        // its memory until then: the header goes with it.
        if (errstack_t *error = dun_cluster_cache_write_cluster(cache, log, cluster, false, true)) return error;
    } else if (type != DUN_CLUSTER_MODIFIED_CLEAN && (type & (DUN_CLUSTER_MODIFIED_BODY | DUN_CLUSTER_MODIFIED_SHRINK))) {
        if (errstack_t *error = dun_cluster_cache_write_body(cache, log, cluster, false, true)) return error;
    } else {
        const uint32_t number = dun_cluster_get_number(cluster);
        dun_cluster_body_destroy(dun_cluster_take_body(cluster));
        dun_cluster_cache_unreserve_body(cache, cache->body_unit);
        dun_cluster_cache_remove_body_entry(cache, number);
    }
    TRM_ASSERT(!dun_cluster_is_complete(cluster), "Should be incomplete.");
    return nullptr;
}

errstack_t *dun_cluster_cache_write_entry(dun_cluster_cache_t *cache, log_t *log, dun_cluster_cache_entry_t *entry,
                                          bool copy) {
    if (dun_cluster_get_modified(entry->cluster) == DUN_CLUSTER_MODIFIED_CLEAN) return nullptr;
    return dun_cluster_cache_write_cluster(cache, log, entry->cluster, copy, true);
}

// Writes a busy cluster, keeping it complete (mutex not held).
errstack_t *dun_cluster_cache_flush_cluster(dun_cluster_cache_t *cache, log_t *log, uint32_t number) {
    trm_mutex_lock(cache->mutex);
    errstack_t *error = nullptr;
    if (dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false)) {
        error = dun_cluster_cache_write_entry(cache, log, entry, true);
    }
    trm_mutex_unlock(cache->mutex);
    return error;
}

errstack_t *dun_cluster_cache_flush_list(dun_cluster_cache_t *cache, log_t *log,
                                         const std::vector<uint32_t> &numbers) {
    errstack_t *first = nullptr;
    std::vector<uint32_t> waiting;
    for (uint32_t number : numbers) {
        if (!mutex_space_try_lock(cache->busy, 0, &number)) {
            waiting.push_back(number);
            continue;
        }
        first = es_keep_first(first, dun_cluster_cache_flush_cluster(cache, log, number));
        dun_cluster_cache_release(cache, number);
    }
    for (uint32_t number : waiting) {
        mutex_space_lock(cache->busy, 0, &number);
        first = es_keep_first(first, dun_cluster_cache_flush_cluster(cache, log, number));
        dun_cluster_cache_release(cache, number);
    }
    return first;
}

// The statistics upgrade counts each cluster that existed at opening once, at its first check-out.
void cc_upgrade_step(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster) {
    const uint32_t number = dun_cluster_get_number(cluster);
    if (cache->upgrade == nullptr || number - 1 >= trm_bitmap_get_size(cache->upgrade) ||
        trm_bitmap_test_bit(cache->upgrade, number - 1)) {
        return;
    }
    const bool skipped = (dun_cluster_get_flags(cluster) & DUN_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0;
    if (cache->upgrade_deleted_bytes && skipped) {
        const dun_cluster_header_t *header = dun_cluster_get_header(cluster);
        const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
        uint64_t sum = 0;
        const uint32_t count = dun_cluster_blocklets_get_count(table);
        for (uint32_t i = 0; i < count; ++i) {
            if (!dun_cluster_header_is_live(header, i)) sum += dun_cluster_blocklets_get_stored_length(table, i);
        }
        if (sum != 0) dun_statistics_add(cache->statistics, log, DUN_STAT_DELETED_BYTES, static_cast<int64_t>(sum));
    }
    if (cache->upgrade_deleted_clusters && skipped) dun_statistics_add(cache->statistics, log, DUN_STAT_DELETED_CLUSTERS, 1);
    if (cache->upgrade_usage) {
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_REFERENCED,
                                    dun_cluster_get_live_length(cluster), 1);
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_TRUNCATED,
                                    dun_cluster_get_truncated_length(cluster), 1);
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_SERIALSED,
                                    dun_cluster_get_data_end(cluster), 1);
    }
    trm_bitmap_test_and_set_bit(cache->upgrade, number - 1);
}

void cc_finish_upgrade(dun_cluster_cache_t *cache, uint8_t dun_cluster_cache::*flag) {
    trm_mutex_lock(cache->mutex);
    cache->*flag = 0;
    if (!cache->upgrade_deleted_bytes && !cache->upgrade_deleted_clusters && !cache->upgrade_usage &&
        cache->upgrade != nullptr) {
        trm_bitmap_destroy(cache->upgrade);
        cache->upgrade = nullptr;
    }
    trm_mutex_unlock(cache->mutex);
}

// A new cluster (number busy): created complete, cached with its body.
errstack_t *cc_create_new(dun_cluster_cache_t *cache, log_t *log, uint32_t number, dun_cluster_t **out) {
    trm_mutex_lock(cache->mutex);
    errstack_t *error = dun_cluster_cache_reserve_body(cache, log, cache->body_unit);
    dun_cluster_t *cluster = nullptr;
    if (error == nullptr) {
        error = dun_cluster_creator_create_cluster(cache->creator, log, number, &cluster);
        if (error != nullptr) {
            dun_cluster_cache_unreserve_body(cache, cache->body_unit);
        } else {
            dun_cluster_cache_entry_t entry{};
            if (cache->preallocator != nullptr) error = dun_cluster_preallocator_request(cache->preallocator, number);
            if (error == nullptr) error = dun_cluster_cache_fill_entry(cache, log, &entry, cluster, true);
            if (error == nullptr) error = dun_cluster_cache_add_header(cache, log, &entry);
            if (error != nullptr) {
                dun_cluster_creator_destroy_cluster(cache->creator, cluster);
                dun_cluster_cache_unreserve_body(cache, cache->body_unit);
                cluster = nullptr;
            }
        }
    }
    if (error == nullptr) {
        dun_cluster_cache_add_body_entry(cache, number);
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_REFERENCED, 0, 1);
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_TRUNCATED, 0, 1);
        dun_statistics_add_bucketed(cache->statistics, log, DUN_STAT_CLUSTER_USAGE_SERIALSED, 0, 1);
    }
    trm_mutex_unlock(cache->mutex);
    *out = cluster;
    return error;
}

// Corruption forensics at check-in: a quarantine event with what explains the change.
void cc_forensics(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster, uint32_t old_count) {
    const uint32_t number = dun_cluster_get_number(cluster);
    const uint32_t count = dun_cluster_get_corrupt_count(cluster);
    rope_t *description =
        count == old_count
            ? rope_create_printf("Corruption detection flag is set on cluster %u with a corrupt blocklet count of %u",
                                 number, count)
            : rope_create_printf("Corrupt blocklet count in cluster %u changed from %u to %u", number, old_count,
                                 count);
    errstack_t *error = dun_cluster_queue_flush_cluster(cache->queue, log, number);
    if (error != nullptr) {
        es_push(error, "Error flushing cluster %u.", number);
    } else {
        trm_quarantine_event_t *event = nullptr;
        error = trm_quarantine_event_create(cache->quarantine, log, rope_get_data(description), &event);
        if (error == nullptr) {
            error = dun_cluster_body_tree_preserve(cache->body_tree, event, log, number);
            if (error == nullptr) error = dun_cluster_header_log_attach_to_event(cache->header_log, event, number, false, log);
            if (error == nullptr) error = dun_settings_write_serialised(cache->settings, event, log);
            if (error == nullptr) error = dun_states_write_serialised(cache->states, event, log);
            if (error == nullptr) error = dun_statistics_write_serialised(cache->statistics, event, log);
            if (error == nullptr) error = dun_cluster_quarantine(cluster, event, log, "new");
            uint64_t captured = 0;
            trm_quarantine_event_close(event, log, &captured);
            dun_statistics_add2(cache->statistics, log, DUN_STAT_QUARANTINE_DISK, static_cast<int64_t>(captured),
                                DUN_STAT_DISK, static_cast<int64_t>(captured));
        }
    }
    rope_destroy(description);
    if (error != nullptr) {
        es_push(error, "Error collecting corruption forensics for cluster %u.", number);
        log_t *target = cc_log(cache, log);
        if (target != nullptr) log_errstack(target, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
        es_destroy(error);
    }
}

// Session journal calls over a cache.
bool cc_sj_is_cluster_written(void *context, uint32_t cluster) {
    return dun_cluster_cache_is_cluster_written(static_cast<dun_cluster_cache_t *>(context), cluster);
}
bool cc_sj_holds_modified(void *context) {
    return dun_cluster_cache_holds_modified(static_cast<dun_cluster_cache_t *>(context));
}
errstack_t *cc_sj_write_clusters(void *context, log_t *log, const array_t *clusters) {
    return dun_cluster_cache_flush_clusters(static_cast<dun_cluster_cache_t *>(context), log, clusters);
}

std::vector<uint32_t> cc_numbers(const array_t *clusters) {
    std::vector<uint32_t> numbers(array_get_length(clusters));
    for (uint64_t i = 0; i < numbers.size(); ++i) numbers[i] = *static_cast<const uint32_t *>(array_get_element(clusters, i));
    return numbers;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Busy numbers and entries

namespace {
std::atomic<dun_cluster_cache_room_wait_hook_fn> g_room_wait_hook{nullptr};
}  // namespace

void dun_cluster_cache_set_room_wait_hook(dun_cluster_cache_room_wait_hook_fn hook) {
    g_room_wait_hook.store(hook, std::memory_order_release);
}

bool dun_cluster_cache_try_busy(dun_cluster_cache_t *cache, uint32_t number) {
    return mutex_space_try_lock(cache->busy, 0, &number);
}

void dun_cluster_cache_release_locked(dun_cluster_cache_t *cache, uint32_t number) {
    mutex_space_unlock(cache->busy, 0, &number);
    condition_broadcast(cache->condition);
}

// The release and the broadcast happen under the cache mutex: a thread that found the number
// busy and is about to wait for room holds that mutex until it sleeps, so it cannot miss this.
void dun_cluster_cache_release(dun_cluster_cache_t *cache, uint32_t number) {
    trm_mutex_lock(cache->mutex);
    dun_cluster_cache_release_locked(cache, number);
    trm_mutex_unlock(cache->mutex);
}

bool dun_cluster_cache_header_cache_full(dun_cluster_cache_t *cache) {
    return trm_cache_get_count(cache->headers) >= cache->capacity;
}

dun_cluster_cache_entry_t *dun_cluster_cache_find_entry(dun_cluster_cache_t *cache, uint32_t number, bool age) {
    if (!age) return static_cast<dun_cluster_cache_entry_t *>(trm_cache_peek(cache->headers, &number));
    auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_get(cache->headers, &number));
    if (entry != nullptr && dun_cluster_is_complete(entry->cluster)) {
        TRM_ASSERT(trm_cache_get(cache->bodies, &number) != nullptr, "Cached cluster should also be in data cache.");
    }
    return entry;
}

errstack_t *dun_cluster_cache_add_header(dun_cluster_cache_t *cache, log_t *log, const dun_cluster_cache_entry_t *entry) {
    dun_cluster_check(entry->cluster, DUN_CLUSTER_CHECK_BASIC);
    const uint32_t number = cc_entry_number(entry);
    for (;;) {
        if (!dun_cluster_cache_header_cache_full(cache)) {
            trm_cache_put_always(cache->headers, &number, entry);
            return nullptr;
        }
        bool removed = false;
        errstack_t *error = dun_cluster_cache_evict_one(cache, true, log, &removed);
        if (!dun_cluster_cache_header_cache_full(cache)) {
            if (error != nullptr) {
                log_t *target = cc_log(cache, log);
                if (target != nullptr) {
                    log_printf_errstack(target, LOG_LEVEL_WARNING, error, __FILE__, __func__, __LINE__,
                                        "Error removing a cluster from the cluster header cache. Ignored.");
                }
                es_destroy(error);
            }
            continue;
        }
        if (error != nullptr) {
            es_push(error, "Error removing a cluster from the cluster header cache.");
            return error;
        }
        if (!cache->warned) {
            cache->warned = 1;
            DUN_LOG(cc_log(cache, log), LOG_LEVEL_WARNING, "Cluster header cache is too small.");
        }
        if (!removed) {
            if (dun_cluster_cache_room_wait_hook_fn hook = g_room_wait_hook.load(std::memory_order_acquire)) hook(cache);
            condition_wait(cache->condition);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Body memory

errstack_t *dun_cluster_cache_reserve_body(dun_cluster_cache_t *cache, log_t *log, uint64_t size) {
    while (cache->reserved + size > cache->body_limit) {
        TRM_ASSERT(cache->reserved != 0, "Cluster body cache is empty!");
        const uint64_t before = cache->reserved;
        trm_cache_iterator_t it;
        trm_cache_iterator_initialise(cache->bodies, TRM_CACHE_FROM_BACK, &it);
        errstack_t *error = nullptr;
        while (auto *data = static_cast<uint32_t *>(trm_cache_iterator_next(&it))) {
            const uint32_t number = *data;
            if (!dun_cluster_cache_try_busy(cache, number)) continue;
            dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false);
            TRM_ASSERT(entry != nullptr, "Cluster is in data cache so must be in header cache.");
            TRM_ASSERT(dun_cluster_is_complete(entry->cluster),
                       "Cluster is in the data cache iterator so it must have cached data.");
            error = dun_cluster_cache_drop_body(cache, log, entry->cluster);
            dun_cluster_cache_release_locked(cache, number);
            break;
        }
        trm_cache_iterator_finalise(&it);
        if (error != nullptr) return error;
        if (cache->reserved == before) condition_timed_wait(cache->condition, cc_body_wait_ms);
    }
    cache->reserved += size;
    return nullptr;
}

void dun_cluster_cache_unreserve_body(dun_cluster_cache_t *cache, uint64_t size) {
    TRM_ASSERT(size <= cache->reserved, "Body cache size decreasing too far, current: %lu, size: %lu.",
               static_cast<unsigned long>(cache->reserved), static_cast<unsigned long>(size));
    cache->reserved -= size;
}

void dun_cluster_cache_add_body_entry(dun_cluster_cache_t *cache, uint32_t number) {
    trm_cache_put_always(cache->bodies, &number, &number);
}

void dun_cluster_cache_remove_body_entry(dun_cluster_cache_t *cache, uint32_t number) {
    TRM_ASSERT(trm_cache_peek(cache->bodies, &number) != nullptr, "Cluster not in data cache.");
    trm_cache_remove(cache->bodies, &number);
}

errstack_t *dun_cluster_cache_load_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster) {
    if (errstack_t *error = dun_cluster_cache_reserve_body(cache, log, cache->body_unit)) return error;
    trm_mutex_unlock(cache->mutex);
    if (cache->index != nullptr) dun_cluster_cache_index_remove_cluster(cache->index, cluster);
    dun_cluster_body_t *body = dun_cluster_body_create_empty();
    errstack_t *error = dun_cluster_queue_read_body(cache->queue, log, cluster, body);
    if (error == nullptr) error = dun_cluster_complete(cluster, log, body, true);
    if (error == nullptr && cache->index != nullptr) dun_cluster_cache_index_add_cluster(cache->index, cluster, true);
    trm_mutex_lock(cache->mutex);
    if (error != nullptr) {
        dun_cluster_body_destroy(body);
        dun_cluster_cache_unreserve_body(cache, cache->body_unit);
        return error;
    }
    dun_cluster_cache_add_body_entry(cache, dun_cluster_get_number(cluster));
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Headers and entries

errstack_t *dun_cluster_cache_read_header(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget,
                                          dun_cluster_t **out, uint32_t number) {
    *out = nullptr;
    if (budget != nullptr && !dun_blob_budget_operation_allowed(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_READS) &&
        !dun_cluster_cache_header_cache_full(cache)) {
        dun_statistics_add(cache->statistics, log, DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
        return nullptr;
    }
    trm_mutex_unlock(cache->mutex);
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_queue_read_header(cache->queue, log, number, &cluster);
    trm_mutex_lock(cache->mutex);
    if (budget != nullptr && error == nullptr) dun_blob_budget_charge_operation(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_READS);
    if (error != nullptr) return error;
    if (cluster != nullptr && dun_states_get(cache->states, DUN_STATES_REFERENCE_COUNTS_SUSPECT) == 1) {
        dun_cluster_blocklets_set_reference_override(
            dun_cluster_get_blocklets(cluster),
            static_cast<uint64_t>(dun_settings_get_integer(cache->settings, DUN_SETTING_BlockletTenureThreshold_)));
    }
    *out = cluster;
    return nullptr;
}

void dun_cluster_cache_snapshot(dun_cluster_cache_entry_t *entry, const dun_cluster_t *cluster) {
    entry->blocklet_count = dun_cluster_get_blocklet_count(cluster);
    entry->live_length = dun_cluster_get_live_length(cluster);
    entry->truncated_length = dun_cluster_get_truncated_length(cluster);
    entry->data_end = dun_cluster_get_data_end(cluster);
    entry->corrupt_count = dun_cluster_get_corrupt_count(cluster);
}

bool dun_cluster_cache_compaction_changed(dun_cluster_cache_t *cache) {
    const bool state = dun_states_get_store_compact_clusters(cache->states, cache->settings);
    const int64_t setting = dun_settings_get_integer(cache->settings, DUN_SETTING_StoreCompactClusters);
    return (state && setting == 0) || (!state && setting == 1);
}

errstack_t *dun_cluster_cache_fill_entry(dun_cluster_cache_t *cache, log_t *log, dun_cluster_cache_entry_t *entry,
                                         dun_cluster_t *cluster, bool is_new) {
    const uint8_t flags = is_new ? 0 : dun_cluster_get_flags(cluster);
    const uint32_t number = dun_cluster_get_number(cluster);
    entry->cluster = cluster;
    entry->flags = flags;
    entry->is_new = is_new ? 1 : 0;
    dun_cluster_cache_snapshot(entry, cluster);
    uint32_t mode = DUN_CLUSTER_CACHE_TABLE_SILENT;
    uint8_t mask = cc_table_mask_new;
    if (!is_new) {
        mask = cc_table_mask;
        mode = entry->blocklet_count != 0 ? DUN_CLUSTER_CACHE_TABLE_CORRECT : DUN_CLUSTER_CACHE_TABLE_CORRECT_EMPTY;
    }
    const int reusable = (flags & DUN_CLUSTER_FLAG_SKIP_REUSE) == 0;
    errstack_t *error = dun_cluster_allocator_set_reusable(
        cache->allocator, number, reusable,
        dun_cluster_cache_compaction_changed(cache) ? uint32_t{DUN_CLUSTER_CACHE_TABLE_SILENT} : mode);
    errstack_t *table_error = dun_cluster_table_set_flags(cache->table, number, flags, mask, mode);
    (void)log;
    return es_keep_first(error, table_error);
}

void dun_cluster_cache_update_usage_statistics(dun_cluster_cache_t *cache, log_t *log, const dun_cluster_t *cluster,
                                               const dun_cluster_cache_entry_t *entry, uint8_t flags) {
    dun_statistics_t *statistics = cache->statistics;
    if (dun_cluster_get_blocklet_count(cluster) > entry->blocklet_count) {
        if (entry->is_new) {
            dun_statistics_add(statistics, log, DUN_STAT_STORED_CLUSTER_NEW, 1);
        } else if (entry->blocklet_count == 0) {
            dun_statistics_add(statistics, log, DUN_STAT_STORED_CLUSTER_EMPTY, 1);
        }
    }
    const bool now = (flags & DUN_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0;
    const bool before = (entry->flags & DUN_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0;
    if (now && !before) dun_statistics_add(statistics, log, DUN_STAT_DELETED_CLUSTERS, 1);
    if (!now && before) dun_statistics_subtract(statistics, log, DUN_STAT_DELETED_CLUSTERS, 1);
    dun_statistics_move_cluster_usage(statistics, log, DUN_STAT_CLUSTER_USAGE_REFERENCED,
                                      DUN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT, entry->live_length,
                                      dun_cluster_get_live_length(cluster));
    dun_statistics_move_cluster_usage(statistics, log, DUN_STAT_CLUSTER_USAGE_TRUNCATED,
                                      DUN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT, entry->truncated_length,
                                      dun_cluster_get_truncated_length(cluster));
    dun_statistics_move_cluster_usage(statistics, log, DUN_STAT_CLUSTER_USAGE_SERIALSED,
                                      DUN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT, entry->data_end,
                                      dun_cluster_get_data_end(cluster));
}

errstack_t *dun_cluster_cache_update_flags(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                           dun_cluster_cache_entry_t *entry, uint8_t flags) {
    (void)log;
    const uint32_t number = dun_cluster_get_number(cluster);
    errstack_t *error = nullptr;
    const bool reusable = dun_cluster_is_reusable(cluster);
    if (reusable != ((entry->flags & DUN_CLUSTER_FLAG_SKIP_REUSE) == 0)) {
        error = dun_cluster_allocator_set_reusable(cache->allocator, number, reusable, DUN_CLUSTER_CACHE_TABLE_SILENT);
    }
    if ((flags & cc_table_mask_new) != (entry->flags & cc_table_mask_new)) {
        error = es_keep_first(error, dun_cluster_table_set_flags(cache->table, number, flags, cc_table_mask_new,
                                                                 DUN_CLUSTER_CACHE_TABLE_SILENT));
    }
    entry->flags = flags;
    return error;
}

// ---------------------------------------------------------------------------------------
// Writing

errstack_t *dun_cluster_cache_write_cluster(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster, bool copy,
                                            bool blocking) {
    const uint8_t type = dun_cluster_get_modified(cluster);
    if (type != DUN_CLUSTER_MODIFIED_CLEAN && (type & (DUN_CLUSTER_MODIFIED_BODY | DUN_CLUSTER_MODIFIED_SHRINK))) {
        if (errstack_t *error = dun_cluster_cache_write_body(cache, log, cluster, copy, blocking)) return error;
    }
    if (type != DUN_CLUSTER_MODIFIED_CLEAN && (type & DUN_CLUSTER_MODIFIED_HEADER)) {
        trm_mutex_unlock(cache->mutex);
        dun_cluster_next_sequence_number(cluster);
        errstack_t *error = dun_cluster_queue_write_header(cache->queue, cluster, blocking, log);
        trm_mutex_lock(cache->mutex);
        if (error != nullptr) {
            // Any body change went to the queue already; what is left to write is the header.
            dun_cluster_header_set_modified_type(dun_cluster_get_header(cluster), DUN_CLUSTER_MODIFIED_HEADER);
            return error;
        }
    }
    dun_cluster_set_clean(cluster);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Life cycle

errstack_t *dun_cluster_cache_create(dun_cluster_cache_t **out, log_t *log, dun_statistics_t *statistics,
                                     dun_states_t *states, rope_t *root, dun_settings_t *settings,
                                     dun_integrity_t *integrity, trm_quarantine_t *quarantine,
                                     dun::BlockletExtractor *extractor, bool open_now) {
    *out = nullptr;
    auto *cache = new dun_cluster_cache_t{};
    cache->head_guard = DUN_CLUSTER_CACHE_GUARD_HEAD;
    cache->tail_guard = DUN_CLUSTER_CACHE_GUARD_TAIL;
    cache->log = log;
    cache->statistics = statistics;
    cache->states = states;
    cache->root = root;
    cache->settings = settings;
    cache->integrity = integrity;
    cache->quarantine = quarantine;
    cache->extractor = extractor;
    errstack_t *error = dun_wrapper_mutex_create(log, &cache->mutex, TRM_MUTEX_LEVEL_ANY, "cluster cache mutex");
    if (error == nullptr && open_now) error = dun_cluster_cache_open(cache, log);
    if (error != nullptr) {
        cc_free(cache);
        return error;
    }
    *out = cache;
    return nullptr;
}

void dun_cluster_cache_check(const dun_cluster_cache_t *cache) {
    TRM_ASSERT(cache != nullptr, "Cluster cache is NULL.");
    TRM_ASSERT(cache->head_guard == DUN_CLUSTER_CACHE_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(cache->tail_guard == DUN_CLUSTER_CACHE_GUARD_TAIL, "Magic2.");
}

errstack_t *dun_cluster_cache_open(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    errstack_t *error = cache->open ? nullptr : cc_open_locked(cache, log);
    trm_mutex_unlock(cache->mutex);
    return error;
}

errstack_t *dun_cluster_cache_open_if_needed(dun_cluster_cache_t *cache, log_t *log) {
    return dun_cluster_cache_open(cache, log);
}

bool dun_cluster_cache_is_open(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    const bool open = cache->open != 0;
    trm_mutex_unlock(cache->mutex);
    return open;
}

errstack_t *dun_cluster_cache_empty(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    errstack_t *first = nullptr;
    if (cache->open) {
        std::vector<uint32_t> numbers;
        trm_mutex_lock(cache->mutex);
        {
            trm_cache_iterator_t it;
            trm_cache_iterator_initialise(cache->headers, TRM_CACHE_FROM_BACK, &it);
            while (auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_iterator_next(&it))) {
                const uint32_t number = cc_entry_number(entry);
                if (!dun_cluster_cache_try_busy(cache, number)) {
                    numbers.push_back(number);
                    continue;
                }
                if (dun_cluster_is_modified(entry->cluster)) numbers.push_back(number);
                dun_cluster_cache_release_locked(cache, number);
            }
            trm_cache_iterator_finalise(&it);
        }
        trm_mutex_unlock(cache->mutex);
        if (!numbers.empty()) {
            trm_progress_t *progress = dun_progress_create(log, "Flushing cluster cache", numbers.size(), nullptr);
            dun_progress_start(progress);
            uint64_t done = 0;
            for (uint32_t number : numbers) {
                mutex_space_lock(cache->busy, 0, &number);
                first = es_keep_first(first, dun_cluster_cache_flush_cluster(cache, log, number));
                dun_cluster_cache_release(cache, number);
                dun_progress_update(progress, ++done);
            }
            dun_progress_finish(progress, first);
            dun_progress_destroy(progress);
        }
        first = es_keep_first(first, dun_cluster_queue_flush(cache->queue, log));
        first = es_keep_first(first, dun_cluster_body_tree_sync(cache->body_tree, log));
        dun_cluster_header_log_detach_cache(cache->header_log);

        trm_mutex_lock(cache->mutex);
        trm_progress_t *progress =
            dun_progress_create(log, "Emptying cluster cache", trm_cache_get_count(cache->headers), nullptr);
        dun_progress_start(progress);
        {
            uint64_t done = 0;
            trm_cache_iterator_t it;
            trm_cache_iterator_initialise(cache->headers, TRM_CACHE_FROM_BACK, &it);
            while (auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_iterator_next(&it))) {
                const uint32_t number = cc_entry_number(entry);
                TRM_ASSERT(dun_cluster_cache_try_busy(cache, number), "Cluster %u is still busy.", number);
                first = es_keep_first(first, dun_cluster_cache_drop_body(cache, log, entry->cluster));
                if (dun_cluster_is_complete(entry->cluster)) {
                    // A body that could not be written is given up with its cluster.
                    dun_cluster_body_destroy(dun_cluster_take_body(entry->cluster));
                    dun_cluster_cache_unreserve_body(cache, cache->body_unit);
                }
                dun_cluster_cache_release_locked(cache, number);
                dun_cluster_pool_put(cache->pool, entry->cluster);
                dun_progress_update(progress, ++done);
            }
            trm_cache_iterator_finalise(&it);
        }
        if (first == nullptr) TRM_ASSERT(cache->reserved == 0, "Cache size is too big.");
        trm_mutex_unlock(cache->mutex);
        dun_progress_finish(progress, first);
        dun_progress_destroy(progress);
        first = es_keep_first(first, cc_teardown(cache, log));
        cache->open = 0;
    }
    cc_free(cache);
    return first;
}

// ---------------------------------------------------------------------------------------
// Access

namespace {

// What a check-out asks, its flags one named field each.
struct CheckOutOptions {
    // What the caller needs: a header only if it is cached already (0x02), a header (neither
    // flag), or the whole cluster with its body (0x01); so a whole cluster is never asked of the
    // cached headers alone.
    enum class Need : uint8_t { cached_header, header, whole_cluster };
    Need need = Need::header;
    bool wait_if_busy = true;   // without 0x20: wait while another thread has the cluster
    bool age = true;            // without 0x04: looking the header up counts as a use
    bool reload = false;        // 0x10: a cached copy is written and dropped, its header read again
    bool index_all = true;      // without 0x08: a header read enters all its blocklets in the index
};

CheckOutOptions cc_check_out_options(uint32_t flags) {
    const bool whole = (flags & DUN_CLUSTER_CACHE_COMPLETE) != 0;
    const bool cached_only = (flags & DUN_CLUSTER_CACHE_CACHED_ONLY) != 0;
    TRM_ASSERT(!(whole && cached_only), "A whole cluster asked of the cached headers alone.");
    CheckOutOptions options;
    options.need = whole         ? CheckOutOptions::Need::whole_cluster
                   : cached_only ? CheckOutOptions::Need::cached_header
                                 : CheckOutOptions::Need::header;
    options.wait_if_busy = (flags & DUN_CLUSTER_CACHE_TRY) == 0;
    options.age = (flags & DUN_CLUSTER_CACHE_NO_AGING) == 0;
    options.reload = (flags & DUN_CLUSTER_CACHE_RELOAD) != 0;
    options.index_all = (flags & DUN_CLUSTER_CACHE_REFERENCED_ONLY) == 0;
    return options;
}

// The cluster a check-out has in hand, and what its steps found of it.
struct CheckedOut {
    dun_cluster_t *cluster = nullptr;
    bool read = false;     // its header was read by this check-out, and cached
    bool verify = false;   // the integrity checker wants it verified
};

// Under the cache mutex: the cached entry (dropped first for a reload), or else, unless only a
// cached header will do, the header read with the budget and entered in the header cache. No
// cluster and no error: no cached header where only one would do, or a refusing budget.
errstack_t *cc_find_or_read(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget, uint32_t number,
                            const CheckOutOptions &options, CheckedOut *out) {
    dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, options.age);
    if (entry != nullptr && options.reload) {
        if (errstack_t *error = dun_cluster_cache_remove(cache, log, number)) return error;
        entry = nullptr;
    }
    if (entry != nullptr) {
        out->cluster = entry->cluster;
        return nullptr;
    }
    if (options.need == CheckOutOptions::Need::cached_header) return nullptr;
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_cache_read_header(cache, log, budget, &cluster, number);
    if (error != nullptr || cluster == nullptr) return error;
    dun_cluster_cache_entry_t fresh{};
    error = dun_cluster_cache_fill_entry(cache, log, &fresh, cluster, false);
    if (error == nullptr) error = dun_cluster_cache_add_header(cache, log, &fresh);
    if (error != nullptr) {
        dun_cluster_pool_put(cache->pool, cluster);
        return error;
    }
    out->cluster = cluster;
    out->read = true;
    return nullptr;
}

// Under the cache mutex: whether a verification is due, the statistics upgrade's count of the
// cluster, and its body loaded when the caller or the verification needs it.
errstack_t *cc_complete(dun_cluster_cache_t *cache, log_t *log, const CheckOutOptions &options, CheckedOut *out) {
    dun_cluster_t *cluster = out->cluster;
    out->verify = cache->integrity != nullptr && dun_integrity_needs_check(cache->integrity, cluster);
    cc_upgrade_step(cache, log, cluster);
    const bool body_wanted = options.need == CheckOutOptions::Need::whole_cluster ||
                             (out->verify && options.need != CheckOutOptions::Need::cached_header);
    if (!body_wanted || dun_cluster_is_complete(cluster)) return nullptr;
    return dun_cluster_cache_load_body(cache, log, cluster);
}

// Marks of a reference-count rebuild stay only while one runs.
void cc_clear_rebuilt_marks(dun_cluster_cache_t *cache, dun_cluster_t *cluster) {
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    if (dun_cluster_blocklets_get_rcvol_count(table) == 0 || dun_rcvol_in_progress(cache->states)) return;
    const uint32_t count = dun_cluster_blocklets_get_count(table);
    for (uint32_t i = 0; i < count; ++i) dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_REBUILT, false);
}

// A cluster that exists (its number busy): found or read, completed, and verified if that is due.
// On a failure it stays cached and the caller gets none.
errstack_t *cc_check_out_existing(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget, uint32_t number,
                                  const CheckOutOptions &options, dun_cluster_t **out) {
    CheckedOut checked;
    trm_mutex_lock(cache->mutex);
    errstack_t *error = cc_find_or_read(cache, log, budget, number, options, &checked);
    if (error == nullptr && checked.cluster != nullptr) error = cc_complete(cache, log, options, &checked);
    trm_mutex_unlock(cache->mutex);
    // A header read now is cached, whatever its body did: its blocklets enter the index.
    if (checked.read && cache->index != nullptr) {
        dun_cluster_cache_index_add_cluster(cache->index, checked.cluster, options.index_all);
    }
    if (error == nullptr && checked.cluster != nullptr && checked.verify) {
        error = dun_cluster_cache_verify_cluster_unlocked(cache, log, nullptr, checked.cluster, true, nullptr);
    }
    if (error == nullptr && checked.cluster != nullptr) cc_clear_rebuilt_marks(cache, checked.cluster);
    *out = error == nullptr ? checked.cluster : nullptr;
    return error;
}

}  // namespace

errstack_t *dun_cluster_cache_check_out(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget,
                                        uint32_t number, uint32_t flags, dun_cluster_t **out) {
    dun_cluster_cache_check(cache);
    *out = nullptr;
    TRM_ASSERT(number != 0, "Bad cluster number.");
    const CheckOutOptions options = cc_check_out_options(flags);
    CC_OPEN_OR_RETURN(cache, log);
    if (options.need == CheckOutOptions::Need::whole_cluster) {
        dun_statistics_add2(cache->statistics, log, DUN_STAT_CLUSTER_HEADER_GET_REQUESTS, 1,
                            DUN_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    } else {
        dun_statistics_add(cache->statistics, log, DUN_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
    }
    if (!options.wait_if_busy) {
        if (!dun_cluster_cache_try_busy(cache, number)) return nullptr;
    } else {
        mutex_space_lock(cache->busy, 0, &number);
    }
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_creator_is_new(cache->creator, number)
                            ? cc_create_new(cache, log, number, &cluster)
                            : cc_check_out_existing(cache, log, budget, number, options, &cluster);
    if (error == nullptr && cluster != nullptr) {
        TRM_ASSERT(dun_cluster_get_number(cluster) == number, "Cluster number mismatch.");
        TRM_ASSERT(options.need != CheckOutOptions::Need::whole_cluster || dun_cluster_is_complete(cluster),
                   "Cluster should be complete.");
        *out = cluster;
        return nullptr;
    }
    TRM_ASSERT(error != nullptr || options.need == CheckOutOptions::Need::cached_header || budget != nullptr,
               "No cluster and no budget.");
    TRM_ASSERT(error == nullptr || cluster == nullptr, "Must not return a cluster on error.");
    dun_cluster_cache_release(cache, number);
    return error;
}

errstack_t *dun_cluster_cache_get(dun_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                  dun_cluster_t **out) {
    return dun_cluster_cache_check_out(cache, log, nullptr, number, flags, out);
}

errstack_t *dun_cluster_cache_check_in(dun_cluster_cache_t *cache, dun_cluster_t *cluster, uint32_t flags) {
    dun_cluster_cache_check(cache);
    const uint32_t number = dun_cluster_get_number(cluster);
    if (!dun_cluster_is_modified(cluster)) {
        dun_cluster_cache_release(cache, number);
        return nullptr;
    }
    log_t *log = cache->log;
    const uint8_t cluster_flags = dun_cluster_get_flags(cluster);
    trm_mutex_lock(cache->mutex);
    dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false);
    TRM_ASSERT(entry != nullptr, "Cluster is not in cache.");
    trm_mutex_unlock(cache->mutex);

    dun_cluster_cache_update_usage_statistics(cache, log, cluster, entry, cluster_flags);
    errstack_t *error = dun_cluster_cache_update_flags(cache, log, cluster, entry, cluster_flags);
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    if (count > entry->blocklet_count && cache->index != nullptr) {
        dun_cluster_cache_index_add_range(cache->index, cluster, entry->blocklet_count, count - entry->blocklet_count,
                                          true);
    }
    const uint32_t corrupt = dun_cluster_get_corrupt_count(cluster);
    const bool new_corruption = dun_cluster_take_new_corruption(cluster);
    if ((new_corruption || (corrupt == 0 && entry->corrupt_count != 0)) && cache->quarantine != nullptr &&
        dun_settings_get_boolean(cache->settings, DUN_SETTING_ClusterBodyQuarantineQuota)) {
        cc_forensics(cache, log, cluster, entry->corrupt_count);
    }
    dun_cluster_cache_snapshot(entry, cluster);
    if (entry->is_new && entry->blocklet_count != 0) entry->is_new = 0;
    if (error != nullptr) {
        dun_cluster_cache_release(cache, number);
        es_push(error, "An error occurred while checking in cluster %u.", number);
        return error;
    }
    trm_mutex_lock(cache->mutex);
    if (flags & DUN_CLUSTER_CACHE_WRITE_NOW) {
        // A failed immediate write leaves the cluster modified; it is written later.
        if (errstack_t *write_error = dun_cluster_cache_write_cluster(cache, log, cluster, false, false)) {
            es_destroy(write_error);
        }
    }
    dun_cluster_cache_release_locked(cache, number);
    trm_mutex_unlock(cache->mutex);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Writing and flushing

errstack_t *dun_cluster_cache_flush_clusters(dun_cluster_cache_t *cache, log_t *log, const array_t *clusters) {
    dun_cluster_cache_check(cache);
    if (clusters == nullptr || array_get_length(clusters) == 0 || !dun_cluster_cache_is_open(cache)) return nullptr;
    errstack_t *error = dun_cluster_cache_flush_list(cache, log, cc_numbers(clusters));
    return es_keep_first(error, dun_cluster_queue_flush_clusters(cache->queue, log, clusters));
}

errstack_t *dun_cluster_cache_flush_modified(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    CC_OPEN_OR_RETURN(cache, log);
    std::vector<uint32_t> numbers;
    trm_mutex_lock(cache->mutex);
    trm_cache_iterator_t it;
    trm_cache_iterator_initialise(cache->headers, TRM_CACHE_FROM_BACK, &it);
    while (auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_iterator_next(&it))) {
        const uint32_t number = cc_entry_number(entry);
        if (!dun_cluster_cache_try_busy(cache, number)) continue;
        if (dun_cluster_is_modified(entry->cluster)) numbers.push_back(number);
        dun_cluster_cache_release_locked(cache, number);
    }
    trm_cache_iterator_finalise(&it);
    trm_mutex_unlock(cache->mutex);
    return dun_cluster_cache_flush_list(cache, log, numbers);
}

void dun_cluster_cache_visit(dun_cluster_cache_t *cache, dun_cluster_cache_visit_fn visit, void *context) {
    dun_cluster_cache_check(cache);
    if (!dun_cluster_cache_is_open(cache)) return;
    trm_mutex_lock(cache->mutex);
    trm_cache_iterator_t it;
    trm_cache_iterator_initialise(cache->headers, TRM_CACHE_FROM_BACK, &it);
    while (auto *entry = static_cast<dun_cluster_cache_entry_t *>(trm_cache_iterator_next(&it))) {
        visit(context, entry->cluster, entry->live_length, entry->truncated_length, entry->data_end);
    }
    trm_cache_iterator_finalise(&it);
    trm_mutex_unlock(cache->mutex);
}

errstack_t *dun_cluster_cache_evict_clean(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    CC_OPEN_OR_RETURN(cache, log);
    trm_mutex_lock(cache->mutex);
    errstack_t *error = nullptr;
    bool removed = true;
    while (removed && error == nullptr) error = dun_cluster_cache_evict_one(cache, false, log, &removed);
    trm_mutex_unlock(cache->mutex);
    return error;
}

errstack_t *dun_cluster_cache_flush_queue(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    CC_OPEN_OR_RETURN(cache, log);
    return dun_cluster_queue_flush(cache->queue, log);
}

// A cluster someone holds may be changing, so it counts as not written yet: the question is
// the quiet test's.
bool dun_cluster_cache_is_cluster_written(dun_cluster_cache_t *cache, uint32_t number) {
    return dun_cluster_cache_is_quiet(cache, number);
}

bool dun_cluster_cache_holds_modified(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    return true;
}

void dun_cluster_cache_session_journal_calls(dun_cluster_cache_t *cache, dun_session_journal_cache_t *calls) {
    calls->context = cache;
    calls->is_cluster_written = &cc_sj_is_cluster_written;
    calls->holds_modified = &cc_sj_holds_modified;
    calls->write_clusters = &cc_sj_write_clusters;
}

// ---------------------------------------------------------------------------------------
// Settings and memory

uint64_t dun_cluster_cache_header_memory(const dun_settings_t *settings, dun_states_t *states) {
    uint64_t memory = dun_cluster_get_header_memory_size(settings, states);
    if (dun_cluster_cache_index_enabled(settings)) memory += dun_cluster_cache_index_predict_memory_per_cluster(settings, states);
    return memory;
}

uint32_t dun_cluster_cache_header_capacity(const dun_settings_t *settings, dun_states_t *states) {
    const uint64_t size = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderCacheSize));
    const uint64_t capacity = size / dun_cluster_cache_header_memory(settings, states);
    return capacity == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
}

uint64_t dun_cluster_cache_body_count(const dun_settings_t *settings) {
    const uint64_t count = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodyCacheSize)) /
                           static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize));
    return count == 0 ? 1 : count;
}

errstack_t *dun_cluster_cache_update_settings(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    const uint32_t capacity = dun_cluster_cache_header_capacity(cache->settings, cache->states);
    trm_mutex_lock(cache->mutex);
    if (!cache->open) {
        trm_mutex_unlock(cache->mutex);
        return nullptr;
    }
    errstack_t *error = nullptr;
    if (capacity != cache->capacity) {
        cache->capacity = capacity;
        const uint64_t count = trm_cache_get_count(cache->headers);
        for (uint64_t i = capacity; i < count && error == nullptr; ++i) {
            bool removed = false;
            error = dun_cluster_cache_evict_one(cache, true, log, &removed);
        }
        if (error == nullptr && trm_cache_get_count(cache->headers) > cache->capacity) {
            cache->capacity = static_cast<uint32_t>(trm_cache_get_count(cache->headers));
            DUN_LOG(cc_log(cache, log), LOG_LEVEL_INFORMATION,
                    "Cluster header cache is too small. Increasing cache size.");
        }
        // A smaller capacity gives back the idle objects above it; a larger one makes none
        // (objects come on demand).
        if (error == nullptr && dun_cluster_pool_get_total(cache->pool) > cache->capacity) {
            error = dun_cluster_pool_resize(cache->pool, cache->capacity);
        }
        if (error == nullptr && cache->index != nullptr) {
            error = dun_cluster_cache_index_resize(log, cache->index, cache->settings, cache->states, cache->capacity);
        }
    }
    dun_cluster_body_tree_apply_settings(cache->body_tree, log);
    dun_cluster_header_log_settings_changed(cache->header_log);
    trm_mutex_unlock(cache->mutex);
    return error;
}

bool dun_cluster_cache_release_memory(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    if (!dun_cluster_cache_is_open(cache)) return false;
    return dun_cluster_queue_is_progressing(cache->queue);
}

void dun_cluster_cache_get_memory_usage(dun_cluster_cache_t *cache, uint64_t *table) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, cache->log)) {
        es_destroy(error);
        return;
    }
    trm_mutex_lock(cache->mutex);
    table[DUN_MEMORY_CLUSTER_BODIES] = cache->reserved + trm_cache_get_memory_size(cache->bodies);
    table[DUN_MEMORY_CLUSTER_HEADERS] = dun_cluster_pool_get_memory(cache->pool) + trm_cache_get_memory_size(cache->headers);
    table[DUN_MEMORY_CLUSTER_CACHE_INDEX] = cache->index != nullptr ? dun_cluster_cache_index_get_memory(cache->index) : 0;
    trm_mutex_unlock(cache->mutex);
    dun_cluster_header_log_memory_t chl{};
    dun_cluster_header_log_get_memory(cache->header_log, &chl);
    dun_cluster_queue_memory_t queue{};
    dun_cluster_queue_get_memory(cache->queue, &queue);
    table[DUN_MEMORY_CLUSTER_READ_AHEAD] = chl.read_ahead;
    table[DUN_MEMORY_CLUSTER_HEADER_INDEX] = chl.index;
    table[DUN_MEMORY_CLUSTER_QUEUE] = queue.bytes;
    table[DUN_MEMORY_CLUSTER_TABLE] = dun_cluster_table_get_memory_usage(cache->table);
}

uint64_t dun_cluster_cache_get_counts(dun_cluster_cache_t *cache, uint64_t *pool_count, bool *index_full) {
    dun_cluster_cache_check(cache);
    trm_mutex_lock(cache->mutex);
    uint64_t count = 0;
    if (cache->open) {
        count = trm_cache_get_count(cache->headers);
        if (pool_count != nullptr) *pool_count = dun_cluster_pool_get_total(cache->pool);
        if (index_full != nullptr) *index_full = cache->index != nullptr && dun_cluster_cache_index_is_full(cache->index);
    }
    trm_mutex_unlock(cache->mutex);
    return count;
}

// ---------------------------------------------------------------------------------------
// Components and figures

dun_cluster_table_t *dun_cluster_cache_get_cluster_table(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) {
        es_destroy(error);
        return nullptr;
    }
    return cache->table;
}

errstack_t *dun_cluster_cache_get_body_tree(dun_cluster_cache_t *cache, log_t *log, dun_cluster_body_tree_t **out) {
    dun_cluster_cache_check(cache);
    *out = nullptr;
    CC_OPEN_OR_RETURN(cache, log);
    *out = cache->body_tree;
    return nullptr;
}

errstack_t *dun_cluster_cache_get_header_log(dun_cluster_cache_t *cache, log_t *log, dun_cluster_header_log_t **out) {
    dun_cluster_cache_check(cache);
    *out = nullptr;
    CC_OPEN_OR_RETURN(cache, log);
    *out = cache->header_log;
    return nullptr;
}

errstack_t *dun_cluster_cache_get_allocator(dun_cluster_cache_t *cache, log_t *log, dun_cluster_allocator_t **out) {
    dun_cluster_cache_check(cache);
    *out = nullptr;
    CC_OPEN_OR_RETURN(cache, log);
    *out = cache->allocator;
    return nullptr;
}

uint64_t dun_cluster_cache_get_cluster_count(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) {
        es_destroy(error);
        return 0;
    }
    return dun_cluster_creator_get_count(cache->creator);
}

uint32_t dun_cluster_cache_get_cluster_limit(dun_cluster_cache_t *cache, log_t *log) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) {
        es_destroy(error);
        return 0;
    }
    return dun_cluster_creator_get_highest(cache->creator);
}

void dun_cluster_cache_finish_deleted_bytes_upgrade(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    cc_finish_upgrade(cache, &dun_cluster_cache::upgrade_deleted_bytes);
}

void dun_cluster_cache_finish_deleted_clusters_upgrade(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    cc_finish_upgrade(cache, &dun_cluster_cache::upgrade_deleted_clusters);
}

void dun_cluster_cache_finish_usage_upgrade(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    cc_finish_upgrade(cache, &dun_cluster_cache::upgrade_usage);
}

#undef CC_OPEN_OR_RETURN
