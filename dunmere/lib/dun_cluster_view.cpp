// The cluster view: allocation from batches of candidate clusters, the modified set and its
// flush, flag correction, and the calls it passes to the cluster cache.
#include "dunmere/lib/dun_cluster_view.h"

#include <string.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_allocator.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_flags.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_mutex_lock.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Hands a storing session clusters with room for a blocklet and records which cluster headers it
// changed until they are written. An allocation walks the candidates already held, then asks the
// allocator for more batches, and returns a checked-out cluster whose number stays in the
// candidate list. The caller gives the cluster back through the release or drop call, where a
// modified header puts its number into the modified set. A flush takes that set, returns the
// candidates to the allocator, has the cache write the clusters and then tells the session
// journal. The mutex covers the modified set, its flag and its limit, but not the candidates or
// the fill cluster, so calls that use those must not overlap. Candidates must be returned before
// the view is destroyed.
struct dun_cluster_view {
    uint32_t head_guard;
    // The cache, statistics, journal and log are borrowed: destroying the view leaves them alone,
    // so they must outlive it.
    dun_cluster_cache_t *cache;
    dun_statistics_t *statistics;
    dun_session_journal_t *journal;
    log_t *log;   // for the calls that bring no log of their own
    // The size of the modified set at which written numbers are pruned. It never shrinks, and it
    // is read and changed under the mutex.
    uint64_t modified_limit;
    trm_mutex_t *mutex;   // "cluster view mutex": the modified set and flag
    std::unordered_set<uint32_t> modified;
    uint32_t batch_count;
    array_t *candidates;   // u32: numbers the allocator gave us and we have not used up
    // The number of the cluster being filled, 0 for none. It is judged by a looser rule than the
    // other candidates and is named to the allocator when numbers go back.
    uint32_t fill;
    // True exactly while the modified set holds something, as seen between two holds of the mutex;
    // the flush relies on it to return early.
    bool modified_flag;
    bool compact;
    bool rcvol;
    uint32_t tail_guard;
};

namespace {

uint32_t view_element(const array_t *clusters, uint64_t i) {
    uint32_t cluster = 0;
    memcpy(&cluster, array_get_element(clusters, i), sizeof(cluster));
    return cluster;
}

// The cache must already be able to supply its allocator. A failure asserts instead of being
// returned, so call this only once the cluster cache is in use.
dun_cluster_allocator_t *view_allocator(dun_cluster_view_t *view) {
    dun_cluster_allocator_t *allocator = nullptr;
    errstack_t *error = dun_cluster_cache_get_allocator(view->cache, view->log, &allocator);
    TRM_ASSERT(error == nullptr && allocator != nullptr, "Cluster allocator must be created at this point.");
    return allocator;
}

// Under the view mutex. Numbers the cache has written since are dropped before the set grows
// past its limit; the limit doubles only when they are all still unwritten.
void view_mark_modified_locked(dun_cluster_view_t *view, uint32_t cluster) {
    if (view->modified.size() >= view->modified_limit) {
        for (auto it = view->modified.begin(); it != view->modified.end();) {
            if (dun_cluster_cache_is_cluster_written(view->cache, *it)) {
                // Erasing returns the following iterator, which is the only valid way on, because
                // the erased one is dead.
                it = view->modified.erase(it);
            } else {
                ++it;
            }
        }
        // With a limit of 4 and four unwritten numbers the limit becomes 8, so the next scan waits
        // until eight are held. Had one been written, three would remain, the limit would stay 4
        // and the new number would fill the set again. Doubling keeps a set of unwritten clusters
        // from being rescanned on every insert.
        if (view->modified.size() >= view->modified_limit) view->modified_limit *= 2;
    }
    view->modified.insert(cluster);
    view->modified_flag = true;
}

void view_mark_modified(dun_cluster_view_t *view, uint32_t cluster) {
    dun::MutexLock lock(view->mutex);
    view_mark_modified_locked(view, cluster);
}

// Checks a cluster in, remembering it when its header was modified.
// A check-in's error on a path that already fails: the first failure is the one returned.
void view_discard(errstack_t *error) {
    if (error != nullptr) es_destroy(error);
}

errstack_t *view_check_in(dun_cluster_view_t *view, dun_cluster_t *cluster, uint32_t flags) {
    // The number and the modified state are read first, because after the check-in the cluster is
    // no longer ours to look at. The number is recorded even when the check-in fails, so that a
    // later flush still tries to write the cluster.
    const uint32_t number = dun_cluster_get_number(cluster);
    const bool modified = dun_cluster_is_modified(cluster);
    errstack_t *error = dun_cluster_cache_check_in(view->cache, cluster, flags);
    if (modified) view_mark_modified(view, number);
    return error;
}

// Deletes the first entry with this number and closes the gap. The number must be in the list; a
// missing one asserts.
void view_remove_number(array_t *list, uint32_t cluster) {
    for (uint64_t i = 0; i < array_get_length(list); ++i) {
        if (view_element(list, i) == cluster) {
            array_delete(list, i);
            return;
        }
    }
    TRM_ASSERT(false, "Cluster %u is not in cluster array.", cluster);
}

// Takes a cluster that cannot take the blocklet out of the list: the allocator marks it not
// reusable and forgets the number, the cluster is checked in to be written, and (with the
// journal) the session journal closes it.
errstack_t *view_drop(dun_cluster_view_t *view, log_t *log, array_t *list, dun_cluster_t *cluster, bool journal) {
    // Ends the caller's hold on the cluster, so only the saved number may be used after the
    // check-in. No step is skipped when an earlier one fails, and the first error is the one
    // returned.
    const uint32_t number = dun_cluster_get_number(cluster);
    // Without this the released number would still count as the fill cluster in later usability
    // tests and would be named to the allocator on the next release.
    if (number == view->fill) view->fill = 0;
    dun_statistics_add(view->statistics, log, DUN_STAT_CHECKOUT_THIN_NOT_THIN, 1);
    view_remove_number(list, number);
    dun_cluster_allocator_t *allocator = view_allocator(view);
    errstack_t *error = dun_cluster_allocator_set_reusable(allocator, number, 0, DUN_CLUSTER_CACHE_TABLE_SILENT);
    dun_cluster_allocator_free(allocator, number, 0);
    error = es_keep_first(error, view_check_in(view, cluster, DUN_CLUSTER_CACHE_WRITE_NOW));
    // Numbers from a fresh batch come with journal false: the session journal has not opened them
    // yet, so there is nothing to close.
    if (journal) error = es_keep_first(error, dun_session_journal_close_cluster(view->journal, log, number));
    return error;
}

// The fill cluster passes as long as it has room and no corrupt blocklets, whether or not it
// counts as reusable. Any other cluster has to be reusable.
bool view_usable(const dun_cluster_view_t *view, const dun_cluster_t *cluster) {
    if (dun_cluster_get_number(cluster) == view->fill) {
        return !dun_cluster_is_full(cluster) && !dun_cluster_has_corrupt_blocklets(cluster);
    }
    return dun_cluster_is_reusable(cluster);
}

// Walks the list for a cluster that holds the blocklet (with `match`) or has room for it.
// Collisions of the 64-bit prefix are passed over and kept; clusters without room are dropped.
// Reaching the end returns no cluster and no error.
errstack_t *view_walk(dun_cluster_view_t *view, log_t *log, array_t *list, const dun_blocklet_hash_t *hash,
                      bool match, bool journal, dun_cluster_t **found, bool *matched) {
    *found = nullptr;
    *matched = false;
    const uint64_t prefix = dun_blocklet_hash_get_prefix(hash);
    // The position advances only past a collision. With the list 5, 8, 9, where 5 collides and 8
    // is full, 5 is kept and the position becomes 1, dropping 8 makes the list 5, 9, and position
    // 1 now names 9. If 9 has room it is returned still checked out and still in the list.
    uint64_t i = 0;
    while (i < array_get_length(list)) {
        const uint32_t number = view_element(list, i);
        dun_cluster_t *cluster = nullptr;
        // With compact clusters the cache is asked for a referenced-only load, which is why a
        // chosen cluster is completed before it is handed out.
        const uint32_t flags = view->compact ? uint32_t{DUN_CLUSTER_CACHE_REFERENCED_ONLY} : uint32_t{0};
        errstack_t *error = dun_cluster_cache_get(view->cache, log, number, flags, &cluster);
        if (error != nullptr) {
            // The cache can report an error and still hand over a cluster, which then has to be
            // checked in or it would stay checked out.
            if (cluster != nullptr) view_discard(dun_cluster_cache_check_in(view->cache, cluster, 0));
            dun_statistics_add(view->statistics, log, DUN_STAT_CHECKOUT_THIN_ERROR, 1);
            return error;
        }
        TRM_ASSERT(cluster != nullptr, "No cluster returned.");
        // A match needs no room: a full cluster that already holds the blocklet is returned too,
        // since nothing has to be added to it.
        if (match && !dun_cluster_has_corrupt_blocklets(cluster) && dun_cluster_find_blocklet(cluster, hash) >= 0) {
            if (errstack_t *complete = dun_cluster_cache_complete(view->cache, log, cluster)) {
                view_discard(view_check_in(view, cluster, 0));
                return complete;
            }
            // Tested again because completing the cluster can reveal corrupt blocklets. If it did,
            // control falls through to the drop below.
            if (!dun_cluster_has_corrupt_blocklets(cluster)) {
                dun_statistics_add(view->statistics, log, DUN_STAT_CHECKOUT_THIN_MATCH, 1);
                *found = cluster;
                *matched = true;
                return nullptr;
            }
        } else if (view_usable(view, cluster) && dun_cluster_find_hash_prefix(cluster, prefix) >= 0) {
            // Two blocklets with one prefix in a cluster would make its index entries ambiguous.
            dun_statistics_add(view->statistics, log, DUN_STAT_CHECKOUT_THIN_COLLISION, 1);
            // The cluster is given back but its number stays, since it can still take a blocklet
            // with another prefix.
            if (errstack_t *check_in = view_check_in(view, cluster, 0)) return check_in;
            ++i;
            continue;
        } else if (view_usable(view, cluster)) {
            if (errstack_t *complete = dun_cluster_cache_complete(view->cache, log, cluster)) {
                view_discard(view_check_in(view, cluster, 0));
                return complete;
            }
            // Completion can change the verdict here as well, so a cluster that is no longer
            // usable goes on to the drop instead of being returned.
            if (view_usable(view, cluster)) {
                dun_statistics_add(view->statistics, log, DUN_STAT_CHECKOUT_THIN_SUCCESS, 1);
                *found = cluster;
                return nullptr;
            }
        }
        // No room for the blocklet (or it went bad on completion): out of the list.
        if (errstack_t *dropped = view_drop(view, log, list, cluster, journal)) return dropped;
        // The next number now stands at position i.
    }
    return nullptr;
}

void view_append_all(array_t *destination, const array_t *source) {
    // An empty source is skipped, so the append never depends on the data pointer of an array
    // without elements.
    if (array_get_length(source) != 0) {
        array_append_many(destination, array_get_data(source), array_get_length(source));
    }
}

}  // namespace

// Run at the start of the public calls that take a view. The guards sit at both ends of the
// structure, so a wrong pointer or an overwritten edge stops the program before any other field is
// used.
void dun_cluster_view_check(const dun_cluster_view_t *view) {
    TRM_ASSERT(view != nullptr, "Cluster view is NULL.");
    TRM_ASSERT(view->head_guard == DUN_CLUSTER_VIEW_GUARD_HEAD, "Magic1.");
    TRM_ASSERT(view->tail_guard == DUN_CLUSTER_VIEW_GUARD_TAIL, "Magic2.");
}

errstack_t *dun_cluster_view_create(dun_cluster_view_t **out, log_t *log, dun_cluster_cache_t *cache,
                                    const dun_settings_t *settings, dun_statistics_t *statistics,
                                    dun_states_t *states, dun_session_journal_t *journal) {
    *out = nullptr;
    // The mutex is the one step that can fail, so it comes first: on an error there is no
    // half-built view to take apart and the caller gets NULL.
    trm_mutex_t *mutex = nullptr;
    if (errstack_t *error = dun_wrapper_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "cluster view mutex")) {
        return error;
    }
    auto *view = new dun_cluster_view_t();
    view->head_guard = DUN_CLUSTER_VIEW_GUARD_HEAD;
    view->cache = cache;
    view->statistics = statistics;
    view->journal = journal;
    view->log = log;
    const uint64_t headers = std::max<uint64_t>(1, dun_cluster_cache_header_capacity(settings, states));
    // Twice the number of headers the cache can hold, but not below the fixed minimum: a capacity
    // of 50000 headers gives 100000 if the minimum is smaller.
    view->modified_limit = std::max<uint64_t>(2 * headers, DUN_CLUSTER_VIEW_MINIMUM_MODIFIED_LIMIT);
    view->mutex = mutex;
    view->modified.reserve(DUN_CLUSTER_VIEW_MINIMUM_MODIFIED_LIMIT);
    // A setting of 0 or less becomes 1 and anything above 1048576 is cut to that, so a batch
    // always asks for at least one cluster and the doubled array length below stays moderate.
    view->batch_count = static_cast<uint32_t>(
        std::clamp<int64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterAllocateBatchCount_), 1, 1 << 20));
    view->candidates = array_create_min_length(sizeof(uint32_t), 2 * static_cast<uint64_t>(view->batch_count));
    view->compact = dun_settings_get_integer(settings, DUN_SETTING_StoreCompactClusters) == 1;
    // Read once here; the flag does not follow a later change of the state.
    view->rcvol = dun_rcvol_in_progress(states);
    view->tail_guard = DUN_CLUSTER_VIEW_GUARD_TAIL;
    *out = view;
    return nullptr;
}

void dun_cluster_view_destroy(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    // The allocator still counts these numbers as taken, so they must have gone back through
    // dun_cluster_view_return_clusters first. A flush does that only when something was modified.
    TRM_ASSERT(array_get_length(view->candidates) == 0, "Clusters are still allocated.");
    array_destroy(view->candidates);
    trm_mutex_destroy(view->mutex);
    view->head_guard = DUN_CLUSTER_VIEW_DEAD_HEAD;
    view->tail_guard = DUN_CLUSTER_VIEW_DEAD_TAIL;
    delete view;
}

// On success the caller owns a checked-out cluster that either holds the blocklet already
// (matched) or has room for it. On an error both outputs are reset and the numbers taken by this
// call go back to the allocator.
errstack_t *dun_cluster_view_allocate_cluster(dun_cluster_view_t *view, log_t *log, const dun_blocklet_hash_t *hash,
                                              bool match, dun_cluster_t **out, bool *matched) {
    dun_cluster_view_check(view);
    *out = nullptr;
    *matched = false;
    dun_cluster_t *found = nullptr;
    // Clusters already held are tried first, so a new batch is requested only when none of them
    // fits. Candidates that collide stay in the list for later blocklets.
    if (array_get_length(view->candidates) != 0) {
        if (errstack_t *error = view_walk(view, log, view->candidates, hash, match, true, &found, matched)) {
            return error;
        }
    }
    if (found == nullptr) {
        dun_cluster_allocator_t *allocator = view_allocator(view);
        array_t *opened = array_create(sizeof(uint32_t));
        array_t *batch = array_create(sizeof(uint32_t));
        errstack_t *error = nullptr;
        // Starts at the full batch size in each call. With a batch of 64 and 10 numbers left, the
        // first request fails as full, the count drops to 1 and stays there for the rest of this
        // call. A full pool at a count of 1 ends the loop with the error.
        uint32_t wanted = view->batch_count;
        while (found == nullptr) {
            array_set_length(batch, 0);
            uint32_t fill = 0;
            error = dun_cluster_allocator_allocate(allocator, wanted, &fill, batch);
            // A batch is all or nothing: with fewer numbers left than a batch, the rest are
            // taken one at a time, so that a nearly full pool stores until its last number.
            if (error != nullptr && wanted > 1 && es_get_code(error) == DUN_ERROR_POOL_FULL) {
                es_destroy(error);
                error = nullptr;
                wanted = 1;
                continue;
            }
            if (error != nullptr) break;
            if (fill != 0) {
                // Set before the walk so that the looser rule for the fill cluster applies to it,
                // and inserted at the front so that it is tried before the others.
                view->fill = fill;
                array_insert(batch, 0, &fill);
            }
            TRM_ASSERT(array_get_length(batch) != 0, "Cluster allocator did not allocate us any clusters.");
            error = view_walk(view, log, batch, hash, match, false, &found, matched);
            // What is left of the batch is ours until it is given back, failure or not.
            view_append_all(opened, batch);
            if (error != nullptr) break;
        }
        // The journal must know the clusters before the caller can store into one. Dropped numbers
        // are already gone from the list, so only those still held are opened.
        if (error == nullptr) error = dun_session_journal_open_clusters(view->journal, log, opened);
        if (error == nullptr) {
            view_append_all(view->candidates, opened);
        } else {
            // Gives back only what this call took; candidates from earlier calls stay in the list.
            dun_cluster_allocator_release(allocator, view->fill, opened, 1);
            view->fill = 0;
            // Reached with a cluster when the journal refused after a successful walk. The caller
            // will not receive it, so its check-out ends here.
            if (found != nullptr) view_discard(dun_cluster_cache_check_in(view->cache, found, 0));
            *matched = false;
        }
        array_destroy(batch);
        array_destroy(opened);
        if (error != nullptr) return error;
    }
    TRM_ASSERT(found != nullptr, "No cluster returned.");
    // The next call then judges this cluster by its room alone, which lets one cluster be filled
    // by many blocklets in a row.
    view->fill = dun_cluster_get_number(found);
    dun_statistics_add_bucketed(view->statistics, log, DUN_STAT_CLUSTER_REUSE_REFERENCED,
                                dun_cluster_get_live_length(found), 1);
    dun_statistics_add_bucketed(view->statistics, log, DUN_STAT_CLUSTER_REUSE_TRUNCATE,
                                dun_cluster_get_truncated_length(found), 1);
    dun_statistics_add(view->statistics, log, DUN_STAT_CLUSTER_REUSE_ALLOC_COUNT, 1);
    *out = found;
    return nullptr;
}

errstack_t *dun_cluster_view_return_clusters(dun_cluster_view_t *view, log_t *log) {
    dun_cluster_view_check(view);
    if (array_get_length(view->candidates) == 0) return nullptr;
    // The fill number is passed along before it is cleared. The list is emptied even if the
    // journal fails, because the allocator has the numbers back by then and a second release would
    // return them twice.
    dun_cluster_allocator_release(view_allocator(view), view->fill, view->candidates, 1);
    view->fill = 0;
    errstack_t *error = dun_session_journal_close_clusters(view->journal, log, view->candidates);
    array_set_length(view->candidates, 0);
    return error;
}

// Clusters obtained from the view should come back this way: a check-in made directly at the cache
// would leave a changed header out of the modified set.
errstack_t *dun_cluster_view_release_cluster(dun_cluster_view_t *view, dun_cluster_t *cluster, uint32_t flags) {
    dun_cluster_view_check(view);
    return view_check_in(view, cluster, flags);
}

// The cluster must be checked out and its number must be among the candidates, otherwise the
// removal asserts. The call uses up the check-out, whatever it returns.
errstack_t *dun_cluster_view_drop_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster) {
    dun_cluster_view_check(view);
    return view_drop(view, log, view->candidates, cluster, true);
}

errstack_t *dun_cluster_view_update_cluster(dun_cluster_view_t *view, dun_blocklet_filter_t *filter, log_t *log,
                                            uint32_t cluster, dun_statistics_t *statistics, bool keep,
                                            bool *modified, bool *busy) {
    dun_cluster_view_check(view);
    bool changed = false;
    errstack_t *error = dun_cluster_cache_liberate_cluster(view->cache, filter, log, cluster, statistics, keep,
                                                           &changed, nullptr, busy);
    // Recorded even when the call failed, since the header may have been changed before the error
    // and still needs writing.
    if (changed) view_mark_modified(view, cluster);
    // The caller may pass NULL for this output if it does not need the answer.
    if (modified != nullptr) *modified = changed;
    return error;
}

// The set is taken over in one step and the mutex released before any writing, so clusters
// modified meanwhile collect in the emptied set for the next flush. Failing to return the
// candidates does not stop the write, and that error takes precedence over a write error.
errstack_t *dun_cluster_view_flush(dun_cluster_view_t *view, log_t *log) {
    dun_cluster_view_check(view);
    array_t *list = array_create(sizeof(uint32_t));
    {
        dun::MutexLock lock(view->mutex);
        if (!view->modified_flag) {
            TRM_ASSERT(view->modified.empty(), "There should be no unmodified clusters.");
            array_destroy(list);
            return nullptr;
        }
        for (uint32_t cluster : view->modified) array_append(list, &cluster);
        view->modified.clear();
        view->modified_flag = false;
    }
    errstack_t *error = dun_cluster_view_return_clusters(view, log);
    errstack_t *written = dun_cluster_cache_flush_clusters(view->cache, log, list);
    if (written == nullptr) {
        // The journal is told only after the cache has written the whole list; telling it earlier
        // would record clusters as written that might not be.
        dun_session_journal_clusters_written(view->journal, list);
    } else {
        // They are still unwritten: keep them for the next flush.
        dun::MutexLock lock(view->mutex);
        // Merged with whatever was added during the write; a number present in both appears once.
        for (uint64_t i = 0; i < array_get_length(list); ++i) view->modified.insert(view_element(list, i));
        view->modified_flag = true;
    }
    array_destroy(list);
    return es_keep_first(error, written);
}

// Treats the header as the truth and brings the table's bits into line with it. Reuse goes through
// the allocator and is inverted: a clear skip-reuse bit in the header means reusable 1.
errstack_t *dun_cluster_view_correct_flags(dun_cluster_view_t *view, dun_cluster_t *cluster, log_t *log) {
    dun_cluster_view_check(view);
    const uint32_t number = dun_cluster_get_number(cluster);
    const uint8_t flags = dun_cluster_get_flags(cluster);
    if (errstack_t *error = dun_cluster_allocator_correct_reusable(
            view_allocator(view), number, (flags & DUN_CLUSTER_FLAG_SKIP_REUSE) == 0 ? 1 : 0)) {
        return error;
    }
    dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(view->cache, log);
    if (table == nullptr) return es_create(DUN_ERROR_STORE_FILE, "The cluster table is not available.");
    errstack_t *error = nullptr;
    // A failing flag does not keep the others from being corrected; the first error is returned at
    // the end.
    for (uint8_t flag : {DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, DUN_CLUSTER_FLAG_SKIPPED_COMPRESSION,
                         DUN_CLUSTER_FLAG_SKIPPED_DEDUPE, DUN_CLUSTER_FLAG_CORRUPT}) {
        int changed = 0;
        const bool held = (flags & flag) != 0;
        errstack_t *step = dun_cluster_table_correct_state(table, number, flag, held ? 1 : 0, &changed);
        if (step == nullptr && changed != 0) {
            // The message names the old, stale value, the opposite of the header's: a flag held by
            // the header was clear in the table.
            DUN_LOG(log, LOG_LEVEL_DEBUG,
                    "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. "
                    "Internal reference #%s.",
                    number, dun_cluster_flags_name(flag), held ? "clear" : "set", "7916F0E2");
        }
        error = es_keep_first(error, step);
    }
    return error;
}

// With all set to 1 every flag of the mask must be set, with 0 a single one is enough. The table
// may have to read from disk to answer, hence the error return.
errstack_t *dun_cluster_view_get_cluster_state(dun_cluster_view_t *view, uint32_t cluster, uint8_t flags, int all,
                                               bool *state) {
    dun_cluster_view_check(view);
    *state = false;
    dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(view->cache, view->log);
    if (table == nullptr) return es_create(DUN_ERROR_STORE_FILE, "The cluster table is not available.");
    int value = 0;
    errstack_t *error = dun_cluster_table_get_state(table, cluster, flags, all, &value);
    *state = value != 0;
    return error;
}

// Adds the sizes of the cluster table and the cluster header log; cluster bodies are not counted.
// The output stays 0 on an error.
errstack_t *dun_cluster_view_get_disk_size(dun_cluster_view_t *view, uint64_t *size) {
    dun_cluster_view_check(view);
    *size = 0;
    dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(view->cache, view->log);
    if (table == nullptr) return es_create(DUN_ERROR_STORE_FILE, "The cluster table is not available.");
    dun_cluster_header_log_t *chl = nullptr;
    if (errstack_t *error = dun_cluster_cache_get_header_log(view->cache, view->log, &chl)) return error;
    *size = dun_cluster_table_get_disk_size(table) + dun_cluster_header_log_get_disk_size(chl);
    return nullptr;
}

bool dun_cluster_view_get_rcvol_flag(const dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return view->rcvol;
}

// Ends with a cluster the caller must give back through dun_cluster_view_release_cluster, so that
// a modified header is noticed.
errstack_t *dun_cluster_view_get_cluster(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint32_t flags,
                                         dun_cluster_t **out) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get(view->cache, log, cluster, flags, out);
}

errstack_t *dun_cluster_view_get_cluster_budget(dun_cluster_view_t *view, log_t *log, dun_blob_budget_t *budget,
                                                uint32_t cluster, uint32_t flags, dun_cluster_t **out) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_check_out(view->cache, log, budget, cluster, flags, out);
}

errstack_t *dun_cluster_view_complete_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_complete(view->cache, log, cluster);
}

errstack_t *dun_cluster_view_get_blocklets(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster,
                                           uint64_t algorithms, dun_cluster_context_t *context, array_t *requests) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get_blocklets(view->cache, log, cluster, algorithms, context, requests);
}

errstack_t *dun_cluster_view_read_blocklet(dun_cluster_view_t *view, log_t *log, dun_cluster_context_t *context,
                                           dun_cluster_t *cluster, bool verify_content, bool *corrupt) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_verify_cluster(view->cache, log, context, cluster, verify_content, corrupt);
}

errstack_t *dun_cluster_view_settle_body(dun_cluster_view_t *view, log_t *log, uint32_t cluster) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_delete_temp_body(view->cache, log, cluster);
}

void dun_cluster_view_get_memory_usage(dun_cluster_view_t *view, uint64_t *table) {
    dun_cluster_view_check(view);
    dun_cluster_cache_get_memory_usage(view->cache, table);
}

// The view records nothing here. If the header ends up modified, its number enters the modified
// set when the cluster is released.
errstack_t *dun_cluster_view_compact_cluster(dun_cluster_view_t *view, log_t *log, dun_cluster_t *cluster,
                                             uint64_t *freed, bool *compacted) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_compact(view->cache, log, cluster, freed, compacted);
}

// The lookup compares only the 64-bit prefix, so a cluster it names may hold a different blocklet.
// The caller has to compare the full hash.
uint32_t dun_cluster_view_lookup_prefix(dun_cluster_view_t *view, const dun_blocklet_hash_t *hash,
                                        array_t *clusters) {
    dun_cluster_view_check(view);
    const uint64_t prefix = dun_blocklet_hash_get_prefix(hash);
    return dun_cluster_cache_lookup_index(view->cache, &prefix, clusters);
}

uint64_t dun_cluster_view_get_index_count(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get_index_count(view->cache);
}

uint64_t dun_cluster_view_get_cache_counts(dun_cluster_view_t *view, uint64_t *pool_count, bool *index_full) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get_counts(view->cache, pool_count, index_full);
}

errstack_t *dun_cluster_view_quarantine_header(dun_cluster_view_t *view, trm_quarantine_event_t *event,
                                               uint32_t cluster, log_t *log) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_attach_header_log(view->cache, event, cluster, log);
}

// There is no error return: a header log that cannot be obtained is answered with the no-offset
// value, so the caller cannot tell that case by the result.
uint32_t dun_cluster_view_get_header_log_entry(dun_cluster_view_t *view, uint32_t cluster) {
    dun_cluster_view_check(view);
    dun_cluster_header_log_t *chl = nullptr;
    if (errstack_t *error = dun_cluster_cache_get_header_log(view->cache, view->log, &chl)) {
        es_destroy(error);
        return DUN_CLUSTER_HEADER_LOG_NO_OFFSET;
    }
    return dun_cluster_header_log_get_offset(chl, cluster);
}

uint64_t dun_cluster_view_get_cluster_count(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get_cluster_count(view->cache, view->log);
}

uint32_t dun_cluster_view_get_cluster_limit(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_get_cluster_limit(view->cache, view->log);
}

errstack_t *dun_cluster_view_open_cache(dun_cluster_view_t *view, log_t *log) {
    dun_cluster_view_check(view);
    return dun_cluster_cache_open_if_needed(view->cache, log);
}

dun_cluster_cache_t *dun_cluster_view_get_cache(const dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return view->cache;
}

log_t *dun_cluster_view_get_log(const dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return view->log;
}

uint64_t dun_cluster_view_get_candidate_count(const dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return array_get_length(view->candidates);
}

uint32_t dun_cluster_view_get_fill_cluster(const dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    return view->fill;
}

// Can include clusters the cache has written since, because they leave the set only on pruning or
// on a flush.
uint64_t dun_cluster_view_get_modified_count(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    dun::MutexLock lock(view->mutex);
    return view->modified.size();
}

uint64_t dun_cluster_view_get_modified_limit(dun_cluster_view_t *view) {
    dun_cluster_view_check(view);
    dun::MutexLock lock(view->mutex);
    return view->modified_limit;
}
