// The cluster cache index: hash prefixes of cached clusters' blocklets to cluster numbers.
#include "dunmere/lib/dun_cluster_cache_index.h"

#include <algorithm>
#include <atomic>

#include "dunmere/lib/dun_blocklet_map.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_metrics.h"

// Holding the lock shared still permits changes to the map's entries. What it protects is the
// pairing of `map` and `capacity`, which only a resize replaces, under the exclusive mode.
struct dun_cluster_cache_index {
    uint32_t head_guard;
    log_t *log;
    uint64_t capacity;         // entries the map was sized for
    mutex_shared_t *lock;      // "cluster cache index mutex"
    dun_blocklet_map_t *map;
    // Set by the first add that finds no room, from any of the adders at once.
    std::atomic<bool> full;
    uint32_t tail_guard;
};

namespace {

// Holds the index's lock for a scope, in one mode.
class CacheIndexLock {
public:
    // The mode is kept because the unlock has to name the same mode as the lock. Copying is
    // deleted, as a second holder would unlock twice.
    CacheIndexLock(const dun_cluster_cache_index_t *index, uint32_t mode) : lock_(index->lock), mode_(mode) {
        mutex_shared_lock(lock_, mode_);
    }
    ~CacheIndexLock() { mutex_shared_unlock(lock_, mode_); }
    CacheIndexLock(const CacheIndexLock &) = delete;
    CacheIndexLock &operator=(const CacheIndexLock &) = delete;

private:
    mutex_shared_t *lock_;
    uint32_t mode_;
};

// Creation, prediction and resize all take their per-cluster figure from here, so the capacity and
// the predicted memory stay comparable.
uint64_t cache_index_per_cluster(const dun_settings_t *settings, dun_states_t *states) {
    return dun_cluster_capacity(settings, states);
}

// The prefixes of the cluster's blocklets in [first, first + count) that `pick` selects.
template <typename Pick, typename Act>
void cache_index_each_blocklet(const dun_cluster_t *cluster, uint32_t first, uint32_t count, Pick pick, Act act) {
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    const dun_cluster_header_t *header = dun_cluster_get_header(cluster);
    // The range is not checked against the cluster's blocklet count, so callers must pass one that
    // fits: first 10 and count 3 visits 10, 11 and 12.
    for (uint32_t i = first; i < first + count; ++i) {
        if (!pick(header, i)) continue;
        // A false from `act` ends the whole walk, while a false from `pick` only skips one
        // blocklet.
        if (!act(dun_cluster_blocklets_get_hash_prefix(table, i))) return;
    }
}

}  // namespace

void dun_cluster_cache_index_check(const dun_cluster_cache_index_t *index) {
    TRM_ASSERT(index != nullptr, "Cluster cache index is NULL.");
    TRM_ASSERT(index->head_guard == DUN_CLUSTER_CACHE_INDEX_GUARD_HEAD, "Cluster cache index mag1.");
    TRM_ASSERT(index->tail_guard == DUN_CLUSTER_CACHE_INDEX_GUARD_TAIL, "Cluster cache index mag2.");
}

uint64_t dun_cluster_cache_index_predict_memory_per_cluster(const dun_settings_t *settings, dun_states_t *states) {
    return dun_blocklet_map_predict_memory(cache_index_per_cluster(settings, states));
}

errstack_t *dun_cluster_cache_index_create(const dun_settings_t *settings, dun_states_t *states, log_t *log,
                                           uint64_t cluster_count, dun_cluster_cache_index_t **out) {
    *out = nullptr;
    // Value initialisation leaves `full` false and both guards zero, so the record fails its check
    // until the guards are set at the end.
    auto *index = new dun_cluster_cache_index_t{};
    index->log = log;
    // With 100 clusters of 8000 blocklets this gives 800000 entries. With a cluster count of 0 it
    // is 0, and every add is then refused, although the map itself exists.
    index->capacity = cluster_count * cache_index_per_cluster(settings, states);
    if (errstack_t *error = dun_wrapper_shared_mutex_create(log, &index->lock, TRM_MUTEX_LEVEL_ANY,
                                                            "cluster cache index mutex")) {
        delete index;
        return error;
    }
    // On failure the lock made just before is destroyed ahead of the record that points to it, and
    // `out` stays null.
    if (errstack_t *error = dun_blocklet_map_create(index->capacity, log, &index->map)) {
        mutex_shared_destroy(index->lock);
        delete index;
        return error;
    }
    // A map for no clusters still has its one slot, which no count of clusters predicts.
    TRM_ASSERT(dun_blocklet_map_get_memory_size(index->map) <=
                   std::max<uint64_t>(cluster_count, 1) *
                       dun_cluster_cache_index_predict_memory_per_cluster(settings, states),
               "Cluster cache index uses more memory than predicted.");
    index->head_guard = DUN_CLUSTER_CACHE_INDEX_GUARD_HEAD;
    index->tail_guard = DUN_CLUSTER_CACHE_INDEX_GUARD_TAIL;
    *out = index;
    return nullptr;
}

// No lock is taken here, so the caller must make sure that no other thread still uses the index.
// The guards are overwritten before the delete so that the record no longer passes for a live one.
void dun_cluster_cache_index_destroy(dun_cluster_cache_index_t *index) {
    dun_cluster_cache_index_check(index);
    dun_blocklet_map_destroy(index->map);
    mutex_shared_destroy(index->lock);
    index->head_guard = DUN_CLUSTER_CACHE_INDEX_DEAD_HEAD;
    index->tail_guard = DUN_CLUSTER_CACHE_INDEX_DEAD_TAIL;
    delete index;
}

void dun_cluster_cache_index_add_range(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster,
                                       uint32_t first, uint32_t count, bool all) {
    dun_cluster_cache_index_check(index);
    const uint32_t number = dun_cluster_get_number(cluster);
    TRM_ASSERT(number != 0, "Bad cluster number.");
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    // Timing starts once the lock is held, so the metric leaves out any wait behind a resize.
    const uint64_t start = trm_metrics_now();
    bool refused = false;
    // Room is checked for every entry: one cluster's blocklets must not take the map past its
    // capacity, let alone fill its last empty slot.
    cache_index_each_blocklet(
        cluster, first, count,
        [all](const dun_cluster_header_t *header, uint32_t i) { return all || dun_cluster_header_is_live(header, i); },
        [&](uint64_t prefix) {
            // The count is tested before the put, and the put can still report a full map, because
            // other adders work under the same shared lock. With capacity 800000 and 799998
            // entries held, a cluster bringing five new pairs gets two in; the third is refused
            // and the walk ends, leaving the last three out. At capacity, even a pair already
            // present is refused.
            refused = dun_blocklet_map_get_count(index->map) >= index->capacity ||
                      dun_blocklet_map_put(index->map, prefix, number) == DUN_BLOCKLET_MAP_FULL;
            return !refused;
        });
    trm_metrics_add("cluster cache index add range", start);
    // The exchange returns the earlier value, so of several adders refused at once just one logs
    // the warning.
    if (refused && !index->full.exchange(true)) {
        DUN_LOG(index->log, LOG_LEVEL_WARNING, "Cluster cache index is full.");
    }
}

void dun_cluster_cache_index_add_cluster(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster, bool all) {
    dun_cluster_cache_index_add_range(index, cluster, 0, dun_cluster_get_blocklet_count(cluster), all);
}

namespace {

// The prefixes are read from the cluster itself, so this has to run while its table still lists
// the blocklets to be removed. A pair that was never entered, for example after a refused add, is
// no error: the result of the map's remove is not looked at.
void cache_index_remove(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster, bool unreferenced_only,
                        const char *metric) {
    dun_cluster_cache_index_check(index);
    const uint32_t number = dun_cluster_get_number(cluster);
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    const uint64_t start = trm_metrics_now();
    cache_index_each_blocklet(
        cluster, 0, dun_cluster_get_blocklet_count(cluster),
        [unreferenced_only](const dun_cluster_header_t *header, uint32_t i) {
            return !unreferenced_only || !dun_cluster_header_is_live(header, i);
        },
        [&](uint64_t prefix) {
            // The number goes along with the prefix because several clusters can hold the same
            // prefix, and the entries of the others must stay.
            dun_blocklet_map_remove(index->map, prefix, number);
            return true;
        });
    trm_metrics_add(metric, start);
}

}  // namespace

void dun_cluster_cache_index_remove_cluster(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster) {
    cache_index_remove(index, cluster, false, "cluster cache index remove_cluster");
}

void dun_cluster_cache_index_remove_unreferenced(dun_cluster_cache_index_t *index, const dun_cluster_t *cluster) {
    cache_index_remove(index, cluster, true, "cluster cache index remove unref");
}

// The lock is released on return, so the numbers are only candidates: a cluster may have left the
// cache by the time the caller uses them.
uint32_t dun_cluster_cache_index_lookup(dun_cluster_cache_index_t *index, dun_statistics_t *statistics,
                                        uint64_t prefix, array_t *clusters) {
    dun_cluster_cache_index_check(index);
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    const uint32_t found = dun_blocklet_map_get(index->map, prefix, clusters);
    if (found != 0 && statistics != nullptr) {
        // A lookup counts as one hit however many clusters it finds; without a statistics object
        // nothing is counted.
        dun_statistics_add(statistics, nullptr, DUN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
    }
    return found;
}

uint64_t dun_cluster_cache_index_get_count(dun_cluster_cache_index_t *index) {
    dun_cluster_cache_index_check(index);
    // Even a plain figure needs the lock, since a resize destroys the old map.
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    return dun_blocklet_map_get_count(index->map);
}

uint64_t dun_cluster_cache_index_get_capacity(dun_cluster_cache_index_t *index) {
    dun_cluster_cache_index_check(index);
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    return index->capacity;
}

uint64_t dun_cluster_cache_index_get_memory(dun_cluster_cache_index_t *index) {
    dun_cluster_cache_index_check(index);
    CacheIndexLock hold(index, MUTEX_MODE_SHARED);
    return dun_blocklet_map_get_memory_size(index->map) + DUN_CLUSTER_CACHE_INDEX_RECORD_SIZE;
}

// The flag is atomic and needs no lock. A resize does not reset it, so true means that an add was
// refused at some time, not that there is no room now.
bool dun_cluster_cache_index_is_full(dun_cluster_cache_index_t *index) {
    dun_cluster_cache_index_check(index);
    return index->full.load();
}

errstack_t *dun_cluster_cache_index_resize(log_t *log, dun_cluster_cache_index_t *index,
                                           const dun_settings_t *settings, dun_states_t *states,
                                           uint64_t cluster_count) {
    dun_cluster_cache_index_check(index);
    // The exclusive mode keeps out adds and removes during the copy; a change made to the old map
    // meanwhile could be lost.
    CacheIndexLock hold(index, MUTEX_MODE_EXCLUSIVE);
    // The entries held set the lower bound: with 900 held and a new size of 2 clusters of 300
    // blocklets, the capacity becomes 900, not 600.
    const uint64_t capacity =
        std::max(dun_blocklet_map_get_count(index->map), cluster_count * cache_index_per_cluster(settings, states));
    if (capacity == index->capacity) return nullptr;
    dun_blocklet_map_t *map = nullptr;
    // The new map is made while the old one is still in place, so a failure changes nothing, but
    // both take up memory until the copy is done.
    if (errstack_t *error = dun_blocklet_map_create(capacity, log, &map)) return error;
    dun_blocklet_map_for_each(index->map, map, nullptr, &dun_cluster_cache_copy_index_entry);
    dun_blocklet_map_destroy(index->map);
    index->map = map;
    index->capacity = capacity;
    return nullptr;
}
