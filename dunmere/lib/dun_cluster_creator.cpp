// The cluster creator: the count, the highest cluster number and the new numbers below it.
#include "dunmere/lib/dun_cluster_creator.h"

#include <algorithm>
#include <atomic>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_range_list.h"

// Hands out cluster numbers and tracks which are free. A number is new when it lies above the
// highest or inside the free ranges; creating it raises the highest or uses up a free number, and
// destroying the cluster puts its number back into the ranges. The cluster objects come from the
// pool and return to it. The ranges, the count and the highest change together under the mutex, so
// that a number cannot be given to two stores at once.
struct dun_cluster_creator {
    uint32_t head_guard;
    dun_settings_t *settings;
    dun_states_t *states;
    dun_statistics_t *statistics;
    dun_cluster_body_tree_t *body_tree;
    dun_cluster_pool_t *cluster_pool;
    trm_mutex_t *mutex;   // "cluster creator mutex"
    // Changed under the mutex; read without it by the cluster limit's readers (the matcher,
    // the view) while stores create clusters.
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> highest{0};
    // Read from the settings once, in the create function; a later change of the setting does not
    // reach this creator.
    uint32_t maximum;
    // The free numbers at or below the highest. Numbers skipped by a jump come in long runs,
    // which a range list holds in one node.
    trm_range_list_t *new_numbers;
    uint32_t tail_guard;
};

namespace {

void creator_check(const dun_cluster_creator_t *creator) {
    TRM_ASSERT(creator != nullptr, "Cluster creator is NULL.");
    TRM_ASSERT(creator->head_guard == DUN_CLUSTER_CREATOR_GUARD_HEAD, "Cluster creator MAG1.");
    TRM_ASSERT(creator->tail_guard == DUN_CLUSTER_CREATOR_GUARD_TAIL, "Cluster creator MAG2.");
}

// The caller holds the mutex, because the highest and the ranges have to be judged as one state.
bool creator_is_new(const dun_cluster_creator_t *creator, uint32_t number) {
    return number > creator->highest || trm_range_list_contains(creator->new_numbers, number, number);
}

}  // namespace

errstack_t *dun_cluster_creator_create(dun_settings_t *settings, dun_states_t *states, dun_statistics_t *statistics,
                                       log_t *log, dun_cluster_header_log_t *header_log,
                                       dun_cluster_body_tree_t *body_tree, dun_cluster_pool_t *cluster_pool,
                                       dun_cluster_creator_t **out) {
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    // The mutex comes first as it is the one step here that can return an error; at this point
    // there is nothing else to free.
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "cluster creator mutex")) {
        return error;
    }
    auto *creator = new dun_cluster_creator_t();
    creator->head_guard = DUN_CLUSTER_CREATOR_GUARD_HEAD;
    creator->settings = settings;
    creator->states = states;
    creator->statistics = statistics;
    creator->body_tree = body_tree;
    creator->cluster_pool = cluster_pool;
    creator->mutex = mutex;
    // The log's count is wider than the field, so it is capped instead of being cut to its low 32
    // bits.
    creator->count = static_cast<uint32_t>(
        std::min<uint64_t>(dun_cluster_header_log_get_cluster_count(header_log), UINT32_MAX));
    creator->highest = dun_cluster_header_log_get_highest_cluster(header_log);
    // A negative setting becomes 0, and then each create ends in the "full" error, since number 0
    // is refused.
    creator->maximum = static_cast<uint32_t>(
        std::clamp<int64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaxClusterCount), 0, UINT32_MAX));
    creator->new_numbers = trm_range_list_create(0);
    creator->tail_guard = DUN_CLUSTER_CREATOR_GUARD_TAIL;
    if (statistics != nullptr) {
        dun_statistics_set(statistics, log, DUN_STAT_HIGHEST_CLUSTER_NUMBER, creator->highest);
    }
    *out = creator;
    return nullptr;
}

void dun_cluster_creator_destroy(dun_cluster_creator_t *creator) {
    creator_check(creator);
    trm_range_list_destroy(creator->new_numbers);
    trm_mutex_destroy(creator->mutex);
    creator->head_guard = DUN_CLUSTER_CREATOR_DEAD_HEAD;
    creator->tail_guard = DUN_CLUSTER_CREATOR_DEAD_TAIL;
    delete creator;
}

errstack_t *dun_cluster_creator_create_cluster(dun_cluster_creator_t *creator, log_t *log, uint32_t number,
                                               dun_cluster_t **out) {
    creator_check(creator);
    TRM_ASSERT(number != 0, "Invalid cluster number.");
    dun::MutexLock lock(creator->mutex);
    TRM_ASSERT(creator_is_new(creator, number), "Cluster is not new.");
    if (number > creator->maximum) {
        errstack_t *error = es_create(DUN_ERROR_POOL_FULL, "Reached maximum number of clusters.");
        es_push(error, "Dunmere is full.");
        return error;
    }
    // Prepared before the bookkeeping changes, so that an error here leaves the highest, the count
    // and the ranges as they were.
    if (errstack_t *error = dun_cluster_body_tree_prepare(creator->body_tree, log, number)) return error;
    if (number > creator->highest) {
        // Numbers passed over become free. With a highest of 5, creating 9 adds the range 6 to 8;
        // creating 6 skips nothing and adds nothing.
        if (number > creator->highest + 1) trm_range_list_add(creator->new_numbers, creator->highest + 1, number - 1);
        creator->highest = number;
        if (creator->statistics != nullptr) {
            dun_statistics_set(creator->statistics, log, DUN_STAT_HIGHEST_CLUSTER_NUMBER, number);
        }
    }
    dun_cluster_t *cluster = dun_cluster_pool_get(creator->cluster_pool, number, true);
    dun_cluster_header_mark_modified(dun_cluster_get_header(cluster),
                                     DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
    ++creator->count;
    // This matters for a number taken from the free ranges. A number that raised the highest is
    // not in them, as the added range stops at number - 1.
    trm_range_list_remove(creator->new_numbers, number, number);
    *out = cluster;
    return nullptr;
}

int dun_cluster_creator_is_new(dun_cluster_creator_t *creator, uint32_t number) {
    creator_check(creator);
    dun::MutexLock lock(creator->mutex);
    return creator_is_new(creator, number) ? 1 : 0;
}

void dun_cluster_creator_destroy_cluster(dun_cluster_creator_t *creator, dun_cluster_t *cluster) {
    creator_check(creator);
    // Read before the object goes back to the pool, after which it may no longer be used.
    const uint32_t number = dun_cluster_get_number(cluster);
    {
        dun::MutexLock lock(creator->mutex);
        // The highest stays as it is even when the highest cluster is destroyed; its number simply
        // becomes a free one.
        trm_range_list_add(creator->new_numbers, number, number);
        TRM_ASSERT(creator->count != 0, "No cluster to destroy.");
        --creator->count;
    }
    dun_cluster_pool_put(creator->cluster_pool, cluster);
}

uint32_t dun_cluster_creator_get_count(const dun_cluster_creator_t *creator) {
    creator_check(creator);
    // Relaxed order is enough for a single figure; it may be out of date by the time the caller
    // uses it.
    return creator->count.load(std::memory_order_relaxed);
}

uint32_t dun_cluster_creator_get_highest(const dun_cluster_creator_t *creator) {
    creator_check(creator);
    return creator->highest.load(std::memory_order_acquire);
}
