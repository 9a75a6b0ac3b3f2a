// Pending entries of a cycle from the index disk cache.
#include "dunmere/lib/dun_disk_cache_cycle.h"

#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_write_cache.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Carries a cycle's pending entries from the index disk cache to an in-memory cycle or to a write
// cache. A user first fills the record, either as an empty one or by taking it from the disk
// cache, then may count it, apply it to one of the two targets and at last finalise it. Counting,
// applying and finalising first check the guards and that a NULL array goes with a zero count.
// Both ways of applying share one helper that decides whether additions or removals run first.
void dun_pending_check(const dun_disk_cache_cycle_t *record) {
    TRM_ASSERT(record != nullptr, "Index disk cache cycle is NULL.");
    TRM_ASSERT(record->head_guard == DUN_DISK_CACHE_CYCLE_GUARD_HEAD, "Index disk cache cycle mag1.");
    TRM_ASSERT(record->tail_guard == DUN_DISK_CACHE_CYCLE_GUARD_TAIL, "Index disk cache cycle mag2.");
    TRM_ASSERT(record->added != nullptr || record->added_count == 0,
               "Index disk cache cycle new entry array is inconsistent.");
    TRM_ASSERT(record->removed != nullptr || record->removed_count == 0,
               "Index disk cache cycle deleted entry array is inconsistent.");
}

// The two halves in the record's order.
template <typename Added, typename Removed>
void dun_pending_apply_in_order(const dun_disk_cache_cycle_t *record, Added added, Removed removed) {
    // The order settles a pair listed in both arrays: with new_first 1 it is added and then
    // removed, so it ends up absent; with 0 it is removed and then added, so it ends up present.
    if (record->new_first != 0) {
        added();
        removed();
    } else {
        removed();
        added();
    }
}

}  // namespace

void dun_disk_cache_cycle_initialise(dun_disk_cache_cycle_t *record, bool new_first) {
    *record = dun_disk_cache_cycle_t{DUN_DISK_CACHE_CYCLE_GUARD_HEAD, new_first ? 1u : 0u, nullptr, 0, nullptr, 0,
                                     DUN_DISK_CACHE_CYCLE_GUARD_TAIL};
}

errstack_t *dun_disk_cache_cycle_take(dun_disk_cache_cycle_t *record, dun_index_disk_cache_t *disk_cache, log_t *log,
                                      uint32_t cycle) {
    // The empty record still gets live guards, so the caller can count, apply and finalise it
    // without a special case.
    if (disk_cache == nullptr) {
        dun_disk_cache_cycle_initialise(record, false);
        return nullptr;
    }
    return dun_index_disk_cache_read_cycle(disk_cache, log, cycle, false, record);
}

uint64_t dun_disk_cache_cycle_get_count(const dun_disk_cache_cycle_t *record) {
    dun_pending_check(record);
    return record->added_count + record->removed_count;
}

void dun_disk_cache_cycle_apply(dun_disk_cache_cycle_t *record, log_t *log, dun_cycle_t *cycle) {
    dun_pending_check(record);
    dun_pending_apply_in_order(
        record,
        [&] {
            for (uint64_t i = 0; i < record->added_count; ++i) {
                const dun_cycle_entry_t entry = record->added[i];
                // The find sees the cycle as changed so far, so a pair listed twice among the
                // additions is inserted once.
                if (dun_cycle_find(cycle, entry.cluster, entry.key) == DUN_CYCLE_NOT_FOUND) {
                    dun_cycle_insert(cycle, log, entry.cluster, entry.key);
                }
            }
        },
        [&] { dun_cycle_remove_array(cycle, log, record->removed, record->removed_count, false); });
}

void dun_disk_cache_cycle_apply_to_write_cache(dun_disk_cache_cycle_t *record, dun_cycle_t *cycle,
                                               dun_index_write_cache_t *cache) {
    dun_pending_check(record);
    dun_pending_apply_in_order(
        record,
        [&] {
            for (uint64_t i = 0; i < record->added_count; ++i) {
                const dun_cycle_entry_t entry = record->added[i];
                // The cycle is only searched here, so a removal recorded in the cache leaves the
                // pair findable in it. With new_first 0 and a held pair in both arrays, the
                // removal is recorded first, the find still succeeds, and it is the has_removed
                // test that lets the addition through.
                if (dun_cycle_find(cycle, entry.cluster, entry.key) == DUN_CYCLE_NOT_FOUND ||
                    dun_index_write_cache_has_removed(cache, entry.cluster, entry.key)) {
                    dun_index_write_cache_add(cache, entry.cluster, entry.key);
                }
            }
        },
        [&] {
            for (uint64_t i = 0; i < record->removed_count; ++i) {
                dun_index_write_cache_remove(cache, record->removed[i].cluster, record->removed[i].key);
            }
        });
}

void dun_disk_cache_cycle_finalise(dun_disk_cache_cycle_t *record) {
    dun_pending_check(record);
    if (record->added != nullptr) trm_mem_free(record->added);
    if (record->removed != nullptr) trm_mem_free(record->removed);
    record->added = nullptr;
    record->removed = nullptr;
    record->added_count = 0;
    record->removed_count = 0;
    // With the dead guards in place a later count, apply or second finalise fails the check; the
    // record must be initialised or taken again before reuse.
    record->head_guard = DUN_DISK_CACHE_CYCLE_DEAD_HEAD;
    record->tail_guard = DUN_DISK_CACHE_CYCLE_DEAD_TAIL;
}
