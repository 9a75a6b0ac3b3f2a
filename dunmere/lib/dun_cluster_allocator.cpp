// The cluster allocator: reserve stack, reuse table and fill clusters.
#include "dunmere/lib/dun_cluster_allocator.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "dunmere/lib/dun_cluster_reuse_table.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_range_list.h"

// Hands out cluster numbers and takes them back, with one range list recording each number that is
// in use, reserved or above the configured maximum. Allocate pops the reserve stack first and asks
// the reuse table when the stack is empty, then looks for a fill cluster to offer beside the new
// numbers. Free and release go through one helper, which either pushes a number on the reserve
// stack or takes it out of the range list. The range list, the stack and the fills are shared by
// callers and change under the allocator's mutex; create and destroy run without it, so no other
// thread may use the allocator then.
struct dun_cluster_allocator {
    uint32_t head_guard;
    dun_cluster_reuse_table_t *reuse;
    log_t *log;
    trm_mutex_t *mutex;   // "cluster allocator mutex"
    // Highest number that may be handed out; UINT32_MAX means that no range is blocked.
    uint32_t maximum;
    trm_range_list_t *allocated;   // handed out and not given back, reserved, or above the maximum
    // Fill clusters from earlier releases, in the order they came. An entry says nothing about
    // whether its number is free now, so allocate looks it up in the range list before offering
    // it.
    std::vector<uint32_t> fills;
    std::vector<uint32_t> reserve;   // room for exactly DUN_CLUSTER_ALLOCATOR_RESERVE
    uint32_t tail_guard;
};

namespace {

// Runs before the mutex is taken, which works because the guards change only in create and
// destroy.
void allocator_check(const dun_cluster_allocator_t *allocator) {
    TRM_ASSERT(allocator != nullptr, "Cluster allocator is NULL.");
    TRM_ASSERT(allocator->head_guard == DUN_CLUSTER_ALLOCATOR_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(allocator->tail_guard == DUN_CLUSTER_ALLOCATOR_GUARD_TAIL, "Magic2.");
}

// The caller holds the mutex. With keep set and the stack full, the number falls through to the
// removal below, just as if keep were 0.
void allocator_give_back(dun_cluster_allocator_t *allocator, uint32_t cluster, int keep) {
    if (keep != 0 && allocator->reserve.size() < DUN_CLUSTER_ALLOCATOR_RESERVE) {
        allocator->reserve.push_back(cluster);   // stays among the allocated numbers
        return;
    }
    trm_range_list_remove(allocator->allocated, cluster, cluster);
}

// Copies the element out with memcpy, so the array's storage need not be aligned for uint32_t.
uint32_t allocator_element(const array_t *clusters, uint64_t i) {
    uint32_t cluster = 0;
    memcpy(&cluster, array_get_element(clusters, i), sizeof(cluster));
    return cluster;
}

// The element size matters because allocator_element copies 4 bytes from each element and allocate
// appends from a uint32_t.
void allocator_check_array(const array_t *clusters) {
    TRM_ASSERT(clusters != nullptr, "Cluster number array is NULL.");
    TRM_ASSERT(array_get_element_size(clusters) == sizeof(uint32_t), "Cluster number array elements are wrong type.");
}

}  // namespace

errstack_t *dun_cluster_allocator_create(dun_cluster_allocator_t **out, dun_cluster_table_t *table,
                                         dun_statistics_t *statistics, log_t *log, dun_settings_t *settings) {
    *out = nullptr;
    trm_mutex_t *mutex = nullptr;
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "cluster allocator mutex")) {
        return error;
    }
    dun_cluster_reuse_table_t *reuse = nullptr;
    if (errstack_t *error = dun_cluster_reuse_table_create(&reuse, table, statistics, log, settings)) {
        // The mutex is the only thing built so far, and it has no owner yet, so it must be
        // destroyed here.
        trm_mutex_destroy(mutex);
        return error;
    }
    auto *allocator = new dun_cluster_allocator_t();
    allocator->head_guard = DUN_CLUSTER_ALLOCATOR_GUARD_HEAD;
    allocator->reuse = reuse;
    allocator->log = log;
    allocator->mutex = mutex;
    // The setting is a signed 64-bit value; clamping keeps the cast from wrapping, so -1 becomes 0
    // and 5000000000 becomes UINT32_MAX.
    allocator->maximum = static_cast<uint32_t>(
        std::clamp<int64_t>(dun_settings_get_integer(settings, DUN_SETTING_MaxClusterCount), 0, UINT32_MAX));
    allocator->allocated = trm_range_list_create(0);
    // Blocking the numbers above the maximum as if they were allocated lets one list express both
    // limits. A maximum of 100 blocks 101 to UINT32_MAX. At UINT32_MAX the addition would wrap to
    // 0 and block the whole range, hence the test.
    if (allocator->maximum != UINT32_MAX) trm_range_list_add(allocator->allocated, allocator->maximum + 1, UINT32_MAX);
    allocator->fills.reserve(1024);
    allocator->reserve.reserve(DUN_CLUSTER_ALLOCATOR_RESERVE);
    allocator->tail_guard = DUN_CLUSTER_ALLOCATOR_GUARD_TAIL;
    *out = allocator;
    return nullptr;
}

void dun_cluster_allocator_destroy(dun_cluster_allocator_t *allocator) {
    allocator_check(allocator);
    // The blocked range and the reserved numbers were put in the list by the allocator itself, so
    // both must come out before the emptiness check can tell whether a caller still holds a
    // number. The fills need no such step, as they add no numbers of their own.
    if (allocator->maximum != UINT32_MAX) {
        trm_range_list_remove(allocator->allocated, allocator->maximum + 1, UINT32_MAX);
    }
    for (uint32_t cluster : allocator->reserve) trm_range_list_remove(allocator->allocated, cluster, cluster);
    TRM_ASSERT(trm_range_list_get_size(allocator->allocated) == 0, "Clusters are still allocated.");
    trm_range_list_destroy(allocator->allocated);
    // Destroy returns nothing, so an error from the reuse table is discarded here.
    if (errstack_t *error = dun_cluster_reuse_table_destroy(allocator->reuse)) es_destroy(error);
    trm_mutex_destroy(allocator->mutex);
    allocator->head_guard = DUN_CLUSTER_ALLOCATOR_DEAD_HEAD;
    allocator->tail_guard = DUN_CLUSTER_ALLOCATOR_DEAD_TAIL;
    delete allocator;
}

errstack_t *dun_cluster_allocator_allocate(dun_cluster_allocator_t *allocator, uint32_t count, uint32_t *fill,
                                           array_t *clusters) {
    allocator_check(allocator);
    allocator_check_array(clusters);
    TRM_ASSERT(count != 0, "Asked to allocate 0 clusters.");
    dun::MutexLock lock(allocator->mutex);
    *fill = 0;
    // The array may already hold numbers from earlier calls; this mark tells the rollback where
    // this call's own numbers begin.
    const uint64_t before = array_get_length(clusters);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t cluster = 0;
        if (!allocator->reserve.empty()) {
            // A reserved number is still in the range list, so it needs no adding, unlike one from
            // the reuse table.
            cluster = allocator->reserve.back();
            allocator->reserve.pop_back();
        } else {
            if (errstack_t *error = dun_cluster_reuse_table_next(allocator->reuse, allocator->allocated, &cluster)) {
                // Everything this call took is freed, reserved numbers included.
                for (uint64_t j = before; j < array_get_length(clusters); ++j) {
                    const uint32_t taken = allocator_element(clusters, j);
                    trm_range_list_remove(allocator->allocated, taken, taken);
                }
                array_set_length(clusters, before);
                return error;
            }
            // Recorded before the next turn of the loop, because the reuse table is given this
            // list when it looks for the next number.
            trm_range_list_add(allocator->allocated, cluster, cluster);
        }
        array_append(clusters, &cluster);
    }
    if (array_get_length(clusters) != 0 && !allocator->fills.empty()) {
        // The first number in the whole array, which may come from an earlier call, is the point
        // the fill cluster is matched against.
        const uint32_t first = allocator_element(clusters, 0);
        size_t chosen = 0;
        // Moves the choice up to the largest entry that is not above first. With fills 5, 9, 20
        // and first 12, the choice goes from 5 to 9 and 20 is passed over. A chosen 0 gives way to
        // whatever follows it.
        for (size_t i = 1; i < allocator->fills.size(); ++i) {
            const uint32_t current = allocator->fills[chosen];
            const uint32_t entry = allocator->fills[i];
            if (current == 0 || (entry > current && entry <= first)) chosen = i;
        }
        const uint32_t candidate = allocator->fills[chosen];
        // The entry leaves the list whether or not it is offered below, so each call uses up one
        // entry at most.
        allocator->fills.erase(allocator->fills.begin() + static_cast<std::ptrdiff_t>(chosen));
        // A fill cluster that is still allocated (taken again meanwhile) is dropped.
        if (candidate != 0 && !trm_range_list_contains(allocator->allocated, candidate, candidate)) {
            *fill = candidate;
            // The caller now holds the fill as well as its count numbers and has to give it back
            // like them.
            trm_range_list_add(allocator->allocated, candidate, candidate);
        }
    }
    return nullptr;
}

void dun_cluster_allocator_free(dun_cluster_allocator_t *allocator, uint32_t cluster, int keep) {
    allocator_check(allocator);
    dun::MutexLock lock(allocator->mutex);
    allocator_give_back(allocator, cluster, keep);
}

void dun_cluster_allocator_release(dun_cluster_allocator_t *allocator, uint32_t fill, const array_t *clusters,
                                   int keep) {
    allocator_check(allocator);
    allocator_check_array(clusters);
    dun::MutexLock lock(allocator->mutex);
    // Going backwards makes the stack return the numbers in array order. Releasing 3, 7, 9 with
    // keep and fill 7 pushes 9, 3 and then 7, so the next allocate pops 7, 3, 9.
    for (uint64_t i = array_get_length(clusters); i-- > 0;) {
        const uint32_t cluster = allocator_element(clusters, i);
        // The fill is skipped here because it is given back once below; a second push would let
        // two callers pop the same number.
        if (cluster != fill) allocator_give_back(allocator, cluster, keep);
    }
    if (fill != 0) {
        // Given back with keep 1 whatever the caller's keep says; if the stack is full it is freed
        // instead, yet still joins the fills.
        allocator_give_back(allocator, fill, 1);
        allocator->fills.push_back(fill);
    }
}

errstack_t *dun_cluster_allocator_set_reusable(dun_cluster_allocator_t *allocator, uint32_t cluster, int reusable,
                                               uint32_t mode) {
    allocator_check(allocator);
    // The allocator's own lists are not touched, so its mutex is not needed.
    return dun_cluster_reuse_table_set_reusable(allocator->reuse, cluster, reusable, mode);
}

errstack_t *dun_cluster_allocator_correct_reusable(dun_cluster_allocator_t *allocator, uint32_t cluster,
                                                   int reusable) {
    allocator_check(allocator);
    return dun_cluster_reuse_table_correct(allocator->reuse, cluster, reusable);
}

uint64_t dun_cluster_allocator_get_allocated_count(dun_cluster_allocator_t *allocator) {
    allocator_check(allocator);
    dun::MutexLock lock(allocator->mutex);
    uint64_t count = trm_range_list_get_size(allocator->allocated);
    // Takes off the blocked range that create added. With a maximum of 100 that is 101 to
    // 4294967295, which is 4294967195 numbers, the same as UINT32_MAX - 100.
    if (allocator->maximum != UINT32_MAX) count -= static_cast<uint64_t>(UINT32_MAX) - allocator->maximum;
    return count;
}
