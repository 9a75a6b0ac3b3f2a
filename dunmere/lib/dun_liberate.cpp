// Liberation: passes over groups of clusters, each marking every BLOB's blocklets in the
// blocklet filter and then sweeping the clusters' reference state, on worker threads.
#include "dunmere/lib/dun_liberate.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_order_iterator.h"
#include "dunmere/lib/dun_blob_range_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

// One context carries a run from dun_liberate_start, which opens an operation on the transaction
// and hands liberate_background to its own thread, to dun_liberate_stop, which joins that thread
// and ends the operation. The background thread cuts the clusters into groups and calls
// liberate_pass for each; a pass resets the shared cursors, and its workers then pull BLOB ranges,
// and later single clusters, from them under the mutex. A failing worker leaves its error in the
// kept slot, where liberate_phase collects it, while a cancel just raises the stop flag that the
// loops poll. After a successful start, a stop must come before the next start or the destroy.
struct dun_liberate {
    uint32_t head_guard;
    uint32_t state;
    trm_mutex_t *mutex;   // cursors, the kept error and the status record
    dun_transaction_t *transaction;
    dun_blob_order_iterator_t *iterator;   // of the sub-tree being marked
    log_t *log;
    trm_progress_t *progress;
    errstack_t *kept;   // the first error of a worker
    uint64_t chunk;          // BLOBs per grab
    uint64_t mark_cursor;    // the next index of the sub-tree's order iterator
    uint64_t mark_end;       // the sub-tree's BLOB count
    uint64_t buffer_size;    // handed to each range iterator
    // Index into group of the next cluster to sweep. It moves under the mutex, so no two workers
    // get the same entry.
    uint64_t sweep_cursor;
    // Clusters of the current pass. For the second try liberate_pass swaps the busy list in here,
    // so the size is then no longer that of the pass; pass_clusters keeps it.
    std::vector<uint32_t> group;
    std::vector<uint32_t> busy;   // clusters of the pass that were held when swept
    bool retrying;                // the sweep goes over those a second time
    uint64_t pass_clusters;       // the size of the pass's group, for the progress
    bool defer_compaction;
    dun_statistics_t *statistics;
    dun_liberate_status_t status;
    // Atomic because dun_liberate_cancel sets it without the mutex while the workers poll it. It
    // stays set after the run, which is how dun_liberate_stop recognises a cancelled one, and the
    // next start clears it.
    std::atomic<bool> stop;
    // Swept clusters between two flushes of the cluster view; 0 turns these flushes off.
    uint64_t flush_interval;
    std::vector<uint32_t> requested;
    bool all_clusters;
    trm_thread_t *thread;
    // Written by the background thread as its last step and owned here until dun_liberate_stop
    // hands it to the caller.
    errstack_t *result;
    uint32_t tail_guard;
};

namespace {

enum : uint64_t { LIBERATE_STACK_SIZE = 512 * 1024 };

trm_thread_t *liberate_default_thread_start(void (*body)(void *), void *argument) {
    return trm_thread_create_sized(LIBERATE_STACK_SIZE, body, argument, "liberate");
}

std::atomic<dun_liberate_thread_start_fn> liberate_thread_start{&liberate_default_thread_start};

dun_dunmere_t *liberate_pool(const dun_liberate_t *l) { return dun_transaction_get_dunmere(l->transaction); }

// Negative settings become 0, since a bare cast would turn -1 into 18446744073709551615. A caller
// that divides by the value has to raise 0 to 1 itself, as liberate_background does.
uint64_t liberate_setting(const dun_liberate_t *l, uint64_t id) {
    const int64_t value = dun_dunmere_get_setting(liberate_pool(l), id);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Keeps the first error of any worker; the caller holds the mutex.
void liberate_keep_locked(dun_liberate_t *l, errstack_t *error) {
    if (error == nullptr) return;
    l->kept = es_keep_first(l->kept, error);
}

// Takes over the error, so the caller must not use or destroy it afterwards.
void liberate_keep(dun_liberate_t *l, errstack_t *error) {
    if (error == nullptr) return;
    trm_mutex_lock(l->mutex);
    liberate_keep_locked(l, error);
    trm_mutex_unlock(l->mutex);
}

// BLOBs that went away while they were read are not an error of the marking.
bool liberate_vanished(const errstack_t *error) {
    const int32_t code = es_get_code(error);
    return code == DUN_ERROR_BLOB_NOT_FOUND || code == DUN_ERROR_CORRUPT;
}

std::atomic<dun_liberate_marked_hook_fn> liberate_marked_hook{nullptr};
std::atomic<dun_liberate_swept_hook_fn> liberate_swept_hook{nullptr};

// Takes the next range of the sub-tree's BLOBs under the mutex. False when the sub-tree is
// exhausted or the marking is to end (a kept error or the stop flag): a thread then ends.
bool liberate_take_range(dun_liberate_t *l, uint64_t *start, uint64_t *end) {
    trm_mutex_lock(l->mutex);
    *start = l->mark_cursor;
    *end = std::min(l->mark_end, l->mark_cursor + l->chunk);
    l->mark_cursor = std::max(l->mark_cursor, *end);
    // Relaxed order is enough because the stop flag publishes no other data. When this is false
    // through an error or a stop the cursor has already moved, so the refused range is not offered
    // again; the phase is ending anyway.
    const bool go = *start < *end && l->kept == nullptr && !l->stop.load(std::memory_order_relaxed);
    trm_mutex_unlock(l->mutex);
    return go;
}

// Marks the BLOBs of one range. False when the thread's work is to end (an error is kept).
bool liberate_mark_range(dun_liberate_t *l, dun_blocklet_filter_t *filter, dun_blob_range_iterator_t *range) {
    while (!l->stop.load(std::memory_order_relaxed)) {
        dun_blob_t *blob = nullptr;
        errstack_t *error = dun_blob_range_iterator_next(range, l->log, &blob);
        // A skipped BLOB is not counted, so a pass can end with fewer marked BLOBs than its BLOB
        // slot says. The loop relies on the iterator having moved past the one that failed.
        if (error != nullptr && liberate_vanished(error)) {
            es_destroy(error);
            continue;
        }
        // Neither an error nor a BLOB means the end of the range, and true sends the thread back
        // for another one.
        if (error == nullptr && blob == nullptr) return true;
        if (error == nullptr) {
            error = dun_blocklet_filter_add_blob(filter, blob, l->log);
            // Destroyed before the error is looked at, so that the skip and failure paths below do
            // not leak it.
            dun_blob_destroy(blob);
            if (error != nullptr && liberate_vanished(error)) {
                es_destroy(error);
                continue;
            }
        }
        if (error != nullptr) {
            liberate_keep(l, error);
            return false;
        }
        dun_statistics_add(l->statistics, l->log, DUN_STAT_LIBERATE_BLOBS_PROCESSED, 1);
        trm_mutex_lock(l->mutex);
        // Returning true does not keep the thread going: liberate_take_range sees the kept error
        // and ends it. The BLOB just marked is left out of the count.
        if (l->kept != nullptr) {
            trm_mutex_unlock(l->mutex);
            return true;   // another thread failed: the remaining ranges are abandoned
        }
        const uint64_t marked = ++l->status.slots[DUN_LIBERATE_SLOT_MARKED];
        // Called under the mutex because all marking threads share one progress object. An error
        // from it is kept and ends the marking like a read error.
        error = dun_progress_check_cancel(l->progress, marked);
        liberate_keep_locked(l, error);
        trm_mutex_unlock(l->mutex);
        // Only tests whether there was an error; the error itself now belongs to the kept slot.
        if (error != nullptr) return false;
        // The mutex is already released, so a hook may call dun_liberate_get_status, which takes
        // it. If the hook cancels, the loop test sees it before the next BLOB is read.
        if (dun_liberate_marked_hook_fn hook = liberate_marked_hook.load()) hook(l, marked);
    }
    return true;
}

// Each worker repeats the same round: grab a range, walk it with a range iterator of its own, add
// that iterator's buffer counters to the statistics. The order iterator behind the ranges is
// shared, so liberate_pass may destroy it only after the phase has ended.
void liberate_mark_body(void *argument) {
    auto *l = static_cast<dun_liberate_t *>(argument);
    dun_dunmere_t *pool = liberate_pool(l);
    dun_blocklet_filter_t *filter = dun_dunmere_get_blocklet_filter(pool);
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    uint64_t start = 0;
    uint64_t end = 0;
    bool go_on = true;
    while (go_on && liberate_take_range(l, &start, &end)) {
        dun_blob_range_iterator_t *range = dun_blob_range_iterator_create(tree, l->iterator, start, end, l->buffer_size);
        go_on = liberate_mark_range(l, filter, range);
        uint64_t hits = 0;
        uint64_t copied = 0;
        uint64_t buffered = 0;
        // Done after a failed range too, since this call also delivers the counters added below.
        dun_blob_range_iterator_destroy(range, &hits, &copied, &buffered);
        dun_statistics_add(l->statistics, l->log, DUN_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT, static_cast<int64_t>(hits));
        dun_statistics_add(l->statistics, l->log, DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED,
                           static_cast<int64_t>(copied));
        dun_statistics_add(l->statistics, l->log, DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED,
                           static_cast<int64_t>(buffered));
    }
}

// Runs on the "updaterefs" workers and once more on the background thread for the second try. The
// mutex is held for the loop test and for work on the cursor, journal, kept error and status, and
// released around the update and compaction, so that several clusters can be in work at once.
void liberate_sweep_body(void *argument) {
    auto *l = static_cast<dun_liberate_t *>(argument);
    dun_dunmere_t *pool = liberate_pool(l);
    dun_blocklet_filter_t *filter = dun_dunmere_get_blocklet_filter(pool);
    TRM_ASSERT(filter != nullptr, "NULL blocklet filter with reference counts disabled.");
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(l->transaction);
    dun_session_journal_t *journal = dun_transaction_get_session_journal(l->transaction);
    array_t *one = array_create(sizeof(uint32_t));
    trm_mutex_lock(l->mutex);
    while (l->sweep_cursor < l->group.size() && l->kept == nullptr && !l->stop.load(std::memory_order_relaxed)) {
        const uint32_t number = l->group[l->sweep_cursor++];
        // The session journal names the cluster while it changes, as every other change of a
        // cluster does: after a power cut the open check then looks at it again. The journal
        // is the transaction's, used here only under the mutex.
        array_set_length(one, 0);
        array_append(one, &number);
        errstack_t *error = dun_session_journal_open_clusters(journal, l->log, one);
        // Remembered separately because error may be set by the update or compaction later, and a
        // cluster that was opened in the journal must be closed there even then.
        const bool opened = error == nullptr;
        trm_mutex_unlock(l->mutex);
        bool modified = false;
        bool busy = false;
        if (error == nullptr) {
            error = dun_cluster_view_update_cluster(view, filter, l->log, number, l->statistics, !l->defer_compaction,
                                                    &modified, &busy);
        }
        // Only a cluster that the update changed is compacted, still without the mutex and while
        // the journal names it.
        if (error == nullptr && !l->defer_compaction && modified) {
            bool compacted = false;
            error = dun_compact_cluster_number(pool, view, number, &compacted, l->log);
            // Compaction switched off for the pool leaves the cluster for later; its holds are set.
            if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
                es_destroy(error);
                error = nullptr;
            }
        }
        // Called whatever came of the cluster, be it updated, busy or failed, and without the
        // mutex. If the journal was opened for the cluster, it is closed only after this.
        if (dun_liberate_swept_hook_fn hook = liberate_swept_hook.load()) hook(l, number);
        trm_mutex_lock(l->mutex);
        if (opened) error = es_keep_first(error, dun_session_journal_close_clusters(journal, l->log, one));
        // Only the first sweep collects busy clusters. One that is still held on the second try is
        // not listed again, so a pass retries once at most.
        if (busy && !l->retrying) l->busy.push_back(number);
        // A retried cluster was already counted as swept in the first round, so the slot is left
        // alone. The progress gets the full size of the pass because sweep_cursor restarted at 0
        // and would make it run backwards.
        if (error == nullptr && l->retrying) {
            error = dun_progress_check_cancel(l->progress, l->pass_clusters);
        } else if (error == nullptr) {
            const uint64_t swept = ++l->status.slots[DUN_LIBERATE_SLOT_SWEPT];
            error = dun_progress_check_cancel(l->progress, l->sweep_cursor);
            // The swept count runs on over all passes, so flushes do not line up with them: with
            // an interval of 100 and 64 clusters per pass, the first flush comes at the 36th
            // cluster of the second pass. The flush happens under the mutex and holds up the other
            // sweepers at their next lock.
            if (error == nullptr && l->flush_interval != 0 && swept % l->flush_interval == 0) {
                error = dun_cluster_view_flush(view, l->log);
            }
        }
        if (error != nullptr) {
            liberate_keep_locked(l, error);
            break;
        }
    }
    // Both ways out of the loop, the failed test and the break, arrive here with the mutex held.
    trm_mutex_unlock(l->mutex);
    array_destroy(one);
}

// Runs a phase's workers and hands back the phase's error: the kept one, else the start error.
errstack_t *liberate_phase(dun_liberate_t *l, dun_thread_body_fn body, const char *name) {
    const uint64_t threads = dun_verify_blocklets_thread_count(dun_dunmere_get_settings(liberate_pool(l)));
    errstack_t *started = dun_misc_start_threads(body, l, name, threads);
    trm_mutex_lock(l->mutex);
    errstack_t *error = l->kept;
    // Moved out, not copied: the caller now owns the error, and dun_liberate_start asserts that
    // the slot is empty before another run.
    l->kept = nullptr;
    trm_mutex_unlock(l->mutex);
    if (error != nullptr) {
        if (started != nullptr) es_destroy(started);
        return error;
    }
    return started;
}

// Works on l->group, which the caller has filled. The whole pool is marked for each group because
// any BLOB may refer to blocklets in these clusters; sweeping after a partial marking would treat
// blocklets still in use as unreferenced. A stopped pass also returns null, so callers have to
// test the stop flag themselves.
errstack_t *liberate_pass(dun_liberate_t *l, const char *name) {
    dun_dunmere_t *pool = liberate_pool(l);
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    uint64_t blobs = 0;
    if (errstack_t *error = dun_blob_tree_get_blob_count(tree, l->log, &blobs)) return error;
    // The marked count, BLOB count, cursor and busy list start afresh for each pass, while the
    // swept count is left to run on.
    trm_mutex_lock(l->mutex);
    l->status.slots[DUN_LIBERATE_SLOT_MARKED] = 0;
    l->status.slots[DUN_LIBERATE_SLOT_PASS] += 1;
    l->status.slots[DUN_LIBERATE_SLOT_BLOBS] = blobs;
    l->sweep_cursor = 0;
    l->busy.clear();
    l->pass_clusters = l->group.size();
    trm_mutex_unlock(l->mutex);

    array_t *numbers = array_create(sizeof(uint32_t));
    if (!l->group.empty()) array_append_many(numbers, l->group.data(), l->group.size());
    errstack_t *error = dun_blocklet_filter_build(dun_dunmere_get_blocklet_filter(pool), numbers, l->log);
    array_destroy(numbers);
    if (error != nullptr) return error;

    // Mark, one sub-tree after another: the workers take ranges of the sub-tree's BLOBs in the
    // order their records lie in its data file.
    const uint64_t threads = dun_verify_blocklets_thread_count(dun_dunmere_get_settings(pool));
    l->buffer_size = liberate_setting(l, DUN_SETTING_LiberateBLOBBufferSize);
    const uint32_t sub_trees = dun_blob_tree_get_sub_tree_count(tree);
    for (uint32_t sub_tree = 0; sub_tree < sub_trees && error == nullptr && !l->stop.load(); ++sub_tree) {
        // Created before the workers start, since every range iterator of this sub-tree is built
        // on it.
        error = dun_blob_order_iterator_create_subtree(tree, l->log, sub_tree, &l->iterator);
        if (error != nullptr) break;
        const uint64_t count = dun_blob_order_iterator_get_count(l->iterator);
        trm_mutex_lock(l->mutex);
        // Rounded up so that one grab per thread covers the sub-tree: 10 BLOBs on 4 threads give
        // 3, handed out as 0-3, 3-6, 6-9 and 9-10. An empty sub-tree gives 0, and each worker's
        // first grab finds start equal to end. The thread count must be at least 1.
        l->chunk = (count + threads - 1) / threads;
        l->mark_cursor = 0;
        l->mark_end = count;
        trm_mutex_unlock(l->mutex);
        l->progress = dun_progress_createf(l->log, count, dun_transaction_get_observe(l->transaction),
                                           "%s: Building filters (subtree %u)", name, sub_tree);
        dun_progress_start(l->progress);
        error = liberate_phase(l, &liberate_mark_body, "buildfltr");
        // A cancelled phase is not finished as though it had run through; its progress is just
        // destroyed.
        if (!l->stop.load()) dun_progress_finish(l->progress, error);
        dun_progress_destroy(l->progress);
        l->progress = nullptr;
        dun_blob_order_iterator_destroy(l->iterator);
        l->iterator = nullptr;
    }
    if (error != nullptr) return error;
    // A cancel during marking must not sweep: the filter is incomplete.
    if (l->stop.load()) return nullptr;

    l->progress = dun_progress_createf(l->log, l->group.size(), dun_transaction_get_observe(l->transaction),
                                       "%s: Updating holds", name);
    dun_progress_start(l->progress);
    error = liberate_phase(l, &liberate_sweep_body, "updaterefs");
    // A cluster that someone held when its turn came was left as it was: another worker, for
    // one, holds a cluster while it drops that cluster's cached body to make room for its own.
    // Now that the workers are done, such clusters get a second try on this thread (still
    // without waiting: one held now, by a store say, is left for a later run).
    if (error == nullptr && !l->busy.empty() && !l->stop.load()) {
        // The sweep loop reads its clusters from group, so the busy ones have to move there. The
        // swap leaves the old group in busy, hence the clear.
        l->group.swap(l->busy);
        l->busy.clear();
        l->sweep_cursor = 0;
        // Set without the mutex, as the workers have ended and this thread is the only one
        // sweeping.
        l->retrying = true;
        liberate_sweep_body(l);
        l->retrying = false;
        // This sweep did not go through liberate_phase, so its kept error has to be collected
        // here.
        trm_mutex_lock(l->mutex);
        error = l->kept;
        l->kept = nullptr;
        trm_mutex_unlock(l->mutex);
    }
    if (!l->stop.load()) dun_progress_finish(l->progress, error);
    dun_progress_destroy(l->progress);
    l->progress = nullptr;
    return error;
}

errstack_t *liberate_requested(dun_liberate_t *l, uint64_t per_pass) {
    const uint64_t count = l->requested.size();
    trm_mutex_lock(l->mutex);
    l->status.slots[DUN_LIBERATE_SLOT_CLUSTERS] = count;
    trm_mutex_unlock(l->mutex);
    // Rounded up for a short last pass: 10 clusters at 4 per pass make 3 passes, of 4, 4 and 2. An
    // empty list makes none, and the run ends without an error.
    const uint64_t passes = (count + per_pass - 1) / per_pass;
    for (uint64_t first = 0, pass = 1; first < count && !l->stop.load(); first += per_pass, ++pass) {
        const uint64_t end = std::min(count, first + per_pass);
        l->group.assign(l->requested.begin() + static_cast<std::ptrdiff_t>(first),
                        l->requested.begin() + static_cast<std::ptrdiff_t>(end));
        // Room for two 20-digit numbers: 20 characters of text, 20 digits, a comma, 20 digits and
        // a bracket make 62, plus the terminator.
        char name[64];
        snprintf(name, sizeof name, "Verify holds array [%lu,%lu]", static_cast<unsigned long>(pass),
                 static_cast<unsigned long>(passes));
        if (errstack_t *error = liberate_pass(l, name)) return error;
    }
    return nullptr;
}

// Fills each group straight from the iterator instead of cutting up a list, so the cluster numbers
// are never all in memory here. The count serves only the status and the pass names; the iterator
// decides when the run ends.
errstack_t *liberate_all(dun_liberate_t *l, uint64_t per_pass) {
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(l->transaction);
    dun_cluster_iterator_t *iterator = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create_flagged(view, &iterator)) return error;
    uint64_t count = 0;
    errstack_t *error = dun_cluster_iterator_get_count(iterator, &count);
    if (error == nullptr) {
        trm_mutex_lock(l->mutex);
        l->status.slots[DUN_LIBERATE_SLOT_CLUSTERS] = count;
        trm_mutex_unlock(l->mutex);
    }
    const uint64_t passes = (count + per_pass - 1) / per_pass;
    bool ended = false;
    for (uint64_t pass = 1; error == nullptr && !ended && !l->stop.load(); ++pass) {
        l->group.clear();
        while (l->group.size() < per_pass) {
            uint32_t number = 0;
            error = dun_cluster_iterator_next(iterator, &number);
            // Cluster numbers start at 1, so 0 marks the end. A group filled in part by then still
            // gets its pass, after which ended stops the outer loop.
            if (error != nullptr || number == 0) {
                ended = true;
                break;
            }
            l->group.push_back(number);
        }
        // The group is empty when the clusters filled the previous passes exactly: 8 clusters at 4
        // per pass reach this point in a third round. After an iterator error a partly filled
        // group is dropped.
        if (error != nullptr || l->group.empty()) break;
        char name[64];
        // If the iterator yields more than it counted, the larger number is shown as the total,
        // giving [4,4] and not [4,3].
        snprintf(name, sizeof name, "Verify holds all [%lu,%lu]", static_cast<unsigned long>(pass),
                 static_cast<unsigned long>(std::max(passes, pass)));
        error = liberate_pass(l, name);
    }
    dun_cluster_iterator_destroy(iterator);
    return error;
}

// A requested list must name each cluster once, within the pool's numbers: a repeat would
// reach the filter's build as a fatal duplicate.
errstack_t *liberate_check_clusters(dun_transaction_t *transaction, const array_t *clusters) {
    const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
    const uint64_t count = array_get_length(clusters);
    std::vector<uint32_t> sorted(count);
    for (uint64_t i = 0; i < count; ++i) {
        sorted[i] = *static_cast<const uint32_t *>(array_get_element(clusters, i));
        if (sorted[i] == 0 || sorted[i] > limit) {
            return es_create(DUN_ERROR_BAD_VALUE,
                             "Cluster number %u is not a cluster of the pool (1 to %u).", sorted[i], limit);
        }
    }
    // Sorting brings repeats together: 7, 3, 7 becomes 3, 7, 7 and the search finds 7. Only this
    // copy is sorted, so the passes keep the caller's order.
    std::sort(sorted.begin(), sorted.end());
    const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeat != sorted.end()) return es_create(DUN_ERROR_BAD_VALUE,
                                                 "Cluster number %u is listed more than once.", *repeat);
    return nullptr;
}

void liberate_background(void *argument) {
    auto *l = static_cast<dun_liberate_t *>(argument);
    TRM_ASSERT(dun_dunmere_get_setting(liberate_pool(l), DUN_SETTING_ReferenceCounting_) == 0,
               "Cannot liberate when reference counts are enabled.");
    // At least 1, because the pass count divides by it and the loops advance by it. The status
    // slot shows the setting itself and can read 0.
    const uint64_t per_pass = std::max<uint64_t>(liberate_setting(l, DUN_SETTING_LiberateClusterCount), 1);
    errstack_t *error = l->all_clusters ? liberate_all(l, per_pass) : liberate_requested(l, per_pass);
    trm_mutex_lock(l->mutex);
    l->result = error;
    trm_mutex_unlock(l->mutex);
}

}  // namespace

void dun_liberate_set_marked_hook(dun_liberate_marked_hook_fn hook) { liberate_marked_hook.store(hook); }
void dun_liberate_set_swept_hook(dun_liberate_swept_hook_fn hook) { liberate_swept_hook.store(hook); }

void dun_liberate_set_thread_start(dun_liberate_thread_start_fn start) {
    liberate_thread_start.store(start != nullptr ? start : &liberate_default_thread_start);
}

dun_liberate_t *dun_liberate_create(void) {
    // Placement new is needed because the vectors and the atomic have to be constructed in the raw
    // memory. The empty braces also null the pointers that dun_liberate_start asserts on.
    auto *l = new (trm_mem_alloc(sizeof(dun_liberate_t))) dun_liberate_t{};
    l->head_guard = DUN_LIBERATE_GUARD_HEAD;
    l->state = DUN_LIBERATE_IDLE;
    l->mutex = trm_mutex_create("liberate", false, TRM_MUTEX_LEVEL_ANY);
    l->tail_guard = DUN_LIBERATE_GUARD_TAIL;
    return l;
}

void dun_liberate_check(const dun_liberate_t *l) {
    TRM_ASSERT(l != nullptr, "NULL check.");
    TRM_ASSERT(l->head_guard == DUN_LIBERATE_GUARD_HEAD, "Mag1 check");
    TRM_ASSERT(l->tail_guard == DUN_LIBERATE_GUARD_TAIL, "Mag2 check");
}

void dun_liberate_destroy(dun_liberate_t *l) {
    if (l == nullptr) return;
    dun_liberate_check(l);
    TRM_ASSERT(l->state == DUN_LIBERATE_IDLE, "Liberate is not idle.");
    trm_mutex_destroy(l->mutex);
    // With the live guard words gone, dun_liberate_check fails on a pointer kept past this call as
    // long as the memory still shows these values.
    l->head_guard = DUN_LIBERATE_DEAD_HEAD;
    l->tail_guard = DUN_LIBERATE_DEAD_TAIL;
    // Counterpart of the placement new: the destructor releases the vectors, then the raw block
    // goes back to its allocator.
    l->~dun_liberate();
    trm_mem_free(l);
}

// Stays true after the background thread has finished, until dun_liberate_stop joins it, so it
// cannot be polled for completion. The same holds for the state slot of the status.
bool dun_liberate_is_started(const dun_liberate_t *l) {
    dun_liberate_check(l);
    return l->state == DUN_LIBERATE_STARTED;
}

// Whatever error is returned, the context stays idle with an empty requested list and no operation
// open, ready for another start. The log, transaction and statistics are only borrowed and must
// last until dun_liberate_stop has returned.
errstack_t *dun_liberate_start(dun_liberate_t *l, dun_transaction_t *transaction, log_t *log,
                               dun_statistics_t *statistics, const array_t *clusters, bool defer_compaction) {
    dun_liberate_check(l);
    TRM_ASSERT(l->state == DUN_LIBERATE_IDLE, "Liberate is not idle.");
    TRM_ASSERT(l->thread == nullptr, "NULL background thread check.");
    TRM_ASSERT(l->result == nullptr && l->kept == nullptr, "NULL error stack check.");
    TRM_ASSERT(l->requested.empty(), "NULL clusters array.");
    TRM_ASSERT(l->iterator == nullptr, "NULL iterator check.");
    TRM_ASSERT(l->progress == nullptr, "NULL progress check.");
    if (clusters != nullptr) {
        if (errstack_t *error = liberate_check_clusters(transaction, clusters)) return error;
    }
    l->log = log;
    // Must come before the first liberate_setting call below, which reaches the pool through the
    // transaction.
    l->transaction = transaction;
    l->defer_compaction = defer_compaction;
    l->statistics = statistics;
    // Clears the flag of an earlier cancelled run; a cancel made before the start is forgotten as
    // well.
    l->stop.store(false);
    l->flush_interval = liberate_setting(l, DUN_SETTING_LiberateFlushCount);
    const uint64_t maximum_sub_trees = liberate_setting(l, DUN_SETTING_BLOBTreeMaximumSubTrees);
    l->all_clusters = clusters == nullptr;
    if (clusters != nullptr) {
        const uint64_t count = array_get_length(clusters);
        l->requested.resize(count);
        for (uint64_t i = 0; i < count; ++i) l->requested[i] = *static_cast<const uint32_t *>(array_get_element(clusters, i));
    }
    errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                        DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK);
    // Happens inside the operation just begun, so a failure has to end that operation before it is
    // returned.
    if (error == nullptr && maximum_sub_trees > 1) {
        error = dun_blob_tree_ensure_sub_trees(dun_dunmere_get_blob_tree(dun_transaction_get_dunmere(transaction)),
                                               log, 2);
        if (error != nullptr) dun_transaction_end_operation(transaction);
    }
    if (error != nullptr) {
        l->requested.clear();
        return error;
    }
    // Reset before the thread is started, because the thread writes to these slots from then on.
    trm_mutex_lock(l->mutex);
    l->status = dun_liberate_status_t{};
    l->status.slots[DUN_LIBERATE_SLOT_STATE] = DUN_LIBERATE_STARTED;
    l->status.slots[DUN_LIBERATE_SLOT_CLUSTERS_PER_PASS] = liberate_setting(l, DUN_SETTING_LiberateClusterCount);
    trm_mutex_unlock(l->mutex);
    l->thread = liberate_thread_start.load()(&liberate_background, l);
    if (l->thread == nullptr) {
        // Nothing runs: give the operation back and stay idle, so the context can start again.
        dun_transaction_end_operation(transaction);
        l->requested.clear();
        trm_mutex_lock(l->mutex);
        l->status = dun_liberate_status_t{};
        trm_mutex_unlock(l->mutex);
        return es_create(DUN_ERROR_RESOURCES, "Unable to start the \"liberate\" thread.");
    }
    l->state = DUN_LIBERATE_STARTED;
    return nullptr;
}

// Copied under the mutex so that the slots belong to one moment. After a stop the counts of the
// last run can still be read, until the next start resets them.
errstack_t *dun_liberate_get_status(dun_liberate_t *l, dun_liberate_status_t *status) {
    dun_liberate_check(l);
    trm_mutex_lock(l->mutex);
    *status = l->status;
    trm_mutex_unlock(l->mutex);
    return nullptr;
}

// Returns at once. Workers finish the BLOB or cluster in hand, and dun_liberate_stop is still
// needed to join the thread and end the operation.
errstack_t *dun_liberate_cancel(dun_liberate_t *l) {
    dun_liberate_check(l);
    l->stop.store(true);
    return nullptr;
}

errstack_t *dun_liberate_stop(dun_liberate_t *l) {
    dun_liberate_check(l);
    TRM_ASSERT(l->state == DUN_LIBERATE_STARTED, "Liberate is not started.");
    TRM_ASSERT(l->thread != nullptr, "Background thread check.");
    // Does not raise the stop flag, so without an earlier cancel this waits for the whole run.
    trm_thread_join(l->thread);
    l->thread = nullptr;
    trm_mutex_lock(l->mutex);
    l->status.slots[DUN_LIBERATE_SLOT_STATE] = DUN_LIBERATE_IDLE;
    errstack_t *result = l->result;
    l->result = nullptr;
    trm_mutex_unlock(l->mutex);
    // Only after the join, since the workers use the transaction until then.
    if (dun_transaction_in_operation(l->transaction)) dun_transaction_end_operation(l->transaction);
    l->requested.clear();
    l->group.clear();
    l->state = DUN_LIBERATE_IDLE;
    // An error of the run takes precedence over the cancel. A cancel that arrived after the last
    // cluster was swept but before this point is reported as a cancel too.
    if (result == nullptr && l->stop.load()) {
        return es_create(DUN_ERROR_TERMINATING, "Liberate cancelled by user.");
    }
    return result;
}

errstack_t *dun_liberate_run(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                             const array_t *clusters, bool defer_compaction) {
    dun_liberate_t *l = dun_liberate_create();
    errstack_t *error = dun_liberate_start(l, transaction, log, statistics, clusters, defer_compaction);
    // Stopping straight away gives a complete run, as the stop only waits. After a failed start
    // the context is still idle, which the destroy below asserts.
    if (error == nullptr) error = dun_liberate_stop(l);
    dun_liberate_destroy(l);
    return error;
}
