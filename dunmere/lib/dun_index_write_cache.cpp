// The write cache of a Hybrid index cycle.
#include "dunmere/lib/dun_index_write_cache.h"

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_random.h"

namespace {

// Additions grow up from item 0 and removal records grow down from the top, so keeping the sum of
// both counts within the capacity is what stops them overlapping. The public functions that take
// an initialised cache run this first, directly or through the count function.
void dun_write_cache_check(const dun_index_write_cache_t *cache) {
    TRM_ASSERT(cache != nullptr, "Index write cache is NULL.");
    TRM_ASSERT(cache->head_guard == DUN_INDEX_WRITE_CACHE_GUARD_HEAD, "Index write cache mag1.");
    TRM_ASSERT(cache->tail_guard == DUN_INDEX_WRITE_CACHE_GUARD_TAIL, "Index write cache mag2.");
    TRM_ASSERT(cache->added + cache->removed <= cache->capacity, "Index write Cache is overfull.");
}

// Items a lookup or removal looks at: the additions, current or flushed, below the removed ones.
uint32_t dun_write_cache_window(const dun_index_write_cache_t *cache) {
    // Flushed additions can reach beyond the current ones, so the larger count bounds the scan,
    // but removal records may have overwritten some of them, so it also stops below those. With
    // capacity 10, 2 added, 6 previously added and 5 removed it covers min(10 - 5, 6) = 5 items,
    // as item 5 now holds a removal.
    return std::min<uint32_t>(cache->capacity - cache->removed, std::max(cache->previously_added, cache->added));
}

const dun_cycle_entry_t *dun_write_cache_removed_items(const dun_index_write_cache_t *cache) {
    // With nothing removed this points one past the last item, so a caller must bound its reads by
    // the removed count.
    return cache->items + (cache->capacity - cache->removed);
}

// Cluster 0 marks a blank item, which lookups skip, so it can't be stored. A removal needs a free
// item here even if its pair turns out to be recorded already.
void dun_write_cache_check_change(const dun_index_write_cache_t *cache, uint32_t cluster) {
    TRM_ASSERT(cluster != 0, "Can't add DUN_CLUSTER_NONE.");
    TRM_ASSERT(cache->added + cache->removed < cache->capacity, "Cache is already full.");
}

}  // namespace

uint32_t dun_index_write_cache_max_capacity(const dun_settings_t *settings) {
    const uint64_t w = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexCycleWriteCacheSize_)) /
                       DUN_CYCLE_ENTRY_SIZE;
    // Multiplying before dividing keeps this at or above twice the low bound in init: 101 entries
    // give 404 / 3 = 134, twice the low of 67, while dividing first would give 132.
    return static_cast<uint16_t>(w * 4 / 3);
}

void dun_index_write_cache_init(dun_index_write_cache_t *cache, const dun_settings_t *settings, uint32_t cycle) {
    const uint64_t w = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexCycleWriteCacheSize_)) /
                       DUN_CYCLE_ENTRY_SIZE;
    const uint64_t low = w * 2 / 3;
    trm_random_t random;
    // The cycle number is the only seed, so under the same settings a cycle gets the same capacity
    // each time its cache is set up.
    trm_random_initialise(&random, uint64_t{cycle} + 1);
    const uint64_t capacity = low + trm_random_uniform(&random, low + 1) - 1;
    trm_random_finalise(&random);
    TRM_ASSERT(capacity <= dun_index_write_cache_max_capacity(settings), "Out of sync.");
    cache->head_guard = DUN_INDEX_WRITE_CACHE_GUARD_HEAD;
    cache->capacity = static_cast<uint16_t>(capacity);
    cache->added = 0;
    cache->removed = 0;
    cache->previously_added = 0;
    cache->items = static_cast<dun_cycle_entry_t *>(trm_mem_alloc(capacity * sizeof(dun_cycle_entry_t)));
    memset(static_cast<void *>(cache->items), 0, capacity * sizeof(dun_cycle_entry_t));
    cache->tail_guard = DUN_INDEX_WRITE_CACHE_GUARD_TAIL;
}

void dun_index_write_cache_destroy(dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    trm_mem_free(cache->items);
    cache->items = nullptr;
    // The dead guards make a later call on this cache fail its guard assertion.
    cache->head_guard = DUN_INDEX_WRITE_CACHE_DEAD_HEAD;
    cache->tail_guard = DUN_INDEX_WRITE_CACHE_DEAD_TAIL;
}

void dun_index_write_cache_add(dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key) {
    dun_write_cache_check(cache);
    dun_write_cache_check_change(cache, cluster);
    // This may overwrite a flushed addition, which loses nothing because that one was written with
    // the cycle. A removal record of the same pair stays; lookup tries the additions first, so the
    // new entry still wins.
    cache->items[cache->added].key = key;
    cache->items[cache->added].cluster = cluster;
    ++cache->added;
}

void dun_index_write_cache_remove(dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key) {
    dun_write_cache_check(cache);
    dun_write_cache_check_change(cache, cluster);
    const uint32_t window = dun_write_cache_window(cache);
    for (uint32_t i = 0; i < window; ++i) {
        if (cache->items[i].cluster != cluster || cache->items[i].key != key) continue;
        if (i < cache->added) {
            // The last addition fills the gap, so the current ones stay contiguous: with 4 added,
            // taking out item 1 moves item 3 there and leaves 3. If the item is itself the last,
            // it is copied onto itself and then blanked.
            cache->items[i] = cache->items[cache->added - 1];
            cache->items[cache->added - 1] = dun_cycle_entry_t{0, 0};
            --cache->added;
        } else {
            // Flushed items may have gaps, since lookups skip cluster 0, so nothing is moved and
            // previously_added stays as it is.
            cache->items[i] = dun_cycle_entry_t{0, 0};
        }
        break;
    }
    // A pair just taken out of the additions still needs a removal record, because the cycle
    // itself may hold it as well.
    if (dun_index_write_cache_has_removed(cache, cluster, key)) return;
    // The count goes up first, so the record lands just below the earlier ones: with capacity 10
    // and 2 removed it goes to item 7.
    ++cache->removed;
    cache->items[cache->capacity - cache->removed] = dun_cycle_entry_t{key, cluster};
}

errstack_t *dun_index_write_cache_lookup(dun_index_write_cache_t *cache, log_t *log, uint64_t key, const void *hash,
                                         dun_cycle_match_fn match, void *match_data, dun_statistics_t *statistics,
                                         int *state, uint32_t *cluster) {
    dun_write_cache_check(cache);
    *state = DUN_INDEX_WRITE_CACHE_UNKNOWN;
    *cluster = 0;
    const uint32_t window = dun_write_cache_window(cache);
    for (uint32_t i = 0; i < window && match != nullptr; ++i) {
        const dun_cycle_entry_t item = cache->items[i];
        if (item.key != key || item.cluster == 0) continue;
        bool matched = false;
        // Different hashes can share one 64-bit key, so the match function has to confirm each
        // candidate. On its error the state is still UNKNOWN and the cluster 0.
        if (errstack_t *error = match(match_data, log, hash, item.cluster, &matched)) return error;
        if (!matched) continue;
        *state = DUN_INDEX_WRITE_CACHE_FOUND;
        *cluster = item.cluster;
        dun_statistics_add(statistics, log, DUN_STAT_WRITE_CACHE_HITS, 1);
        return nullptr;
    }
    const dun_cycle_entry_t *removed = dun_write_cache_removed_items(cache);
    for (uint32_t i = 0; i < cache->removed; ++i) {
        TRM_ASSERT(removed[i].cluster != 0, "Entry in cache is empty.");
        // Unlike has_removed, this compares the key alone, because the caller has no cluster to
        // give.
        if (removed[i].key != key) continue;
        *state = DUN_INDEX_WRITE_CACHE_REMOVED;
        dun_statistics_add(statistics, log, DUN_STAT_WRITE_CACHE_HITS, 1);
        return nullptr;
    }
    return nullptr;
}

bool dun_index_write_cache_has_removed(const dun_index_write_cache_t *cache, uint32_t cluster, uint64_t key) {
    dun_write_cache_check(cache);
    const dun_cycle_entry_t *removed = dun_write_cache_removed_items(cache);
    for (uint32_t i = 0; i < cache->removed; ++i) {
        if (removed[i].cluster == cluster && removed[i].key == key) return true;
    }
    return false;
}

const dun_cycle_entry_t *dun_index_write_cache_get_added(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    // The pointer leads into the cache's own items, so later changes to the cache show through it.
    // Flushed additions don't count here.
    return cache->added == 0 ? nullptr : cache->items;
}

const dun_cycle_entry_t *dun_index_write_cache_get_removed(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    return cache->removed == 0 ? nullptr : dun_write_cache_removed_items(cache);
}

uint32_t dun_index_write_cache_get_added_count(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    return cache->added;
}

uint32_t dun_index_write_cache_get_removed_count(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    return cache->removed;
}

uint32_t dun_index_write_cache_get_count(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    return uint32_t{cache->added} + cache->removed;
}

bool dun_index_write_cache_has_room(const dun_index_write_cache_t *cache, uint64_t n) {
    // The comparison is strict, so one item stays spare: with capacity 10 and 6 in use, 3 more fit
    // but 4 do not.
    return n + dun_index_write_cache_get_count(cache) < cache->capacity;
}

bool dun_index_write_cache_nearly_full(const dun_index_write_cache_t *cache) {
    return dun_index_write_cache_get_count(cache) + 1 >= cache->capacity;
}

void dun_index_write_cache_flushed(dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    // Lookups keep finding these items through previously_added; additions of an earlier flush
    // beyond this count drop out of view. The old removal records lie above it, so they can't be
    // mistaken for additions.
    cache->previously_added = cache->added;
    cache->added = 0;
    cache->removed = 0;
}

void dun_index_write_cache_clear(dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    memset(static_cast<void *>(cache->items), 0, cache->capacity * sizeof(dun_cycle_entry_t));
    cache->previously_added = 0;
    cache->added = 0;
    cache->removed = 0;
}

uint64_t dun_index_write_cache_memory_size(const dun_index_write_cache_t *cache) {
    dun_write_cache_check(cache);
    // This follows the allocated capacity, not the fill, so it stays constant from init to
    // destroy.
    return uint64_t{cache->capacity} * DUN_CYCLE_ENTRY_SIZE + DUN_INDEX_WRITE_CACHE_OVERHEAD;
}
