// The index and statistics checks of the verify's steps, and the two maintenance verifies.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_verify_blobs.h"
#include "dunmere/lib/dun_verify_cluster.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"
#include "dunmere/lib/dun_verify_references.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_progress.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace {

// Blocklet flags the index decision reads: 0x200 keeps a blocklet out of the index, 0x1000
// records that it is out, 0x8000 asks for the decision to be made afresh.
constexpr uint32_t kVerifyBlockletNoIndex = 0x200;
constexpr uint32_t kVerifyBlockletLeftOut = 0x1000;
constexpr uint32_t kVerifyBlockletDecide = 0x8000;

// Cluster access flags of the checks' check-outs.
constexpr uint32_t kVerifyCheckOutPlain = 0;
constexpr uint32_t kVerifyCheckOutStatistics = 4;

// The cluster table flag "compact".
constexpr uint8_t kVerifyTableCompact = 2;

// Runs a progress object over a loop: `body(done)` is one pass; the loop ends at the first error
// or cancel, and the progress ends with the loop's result.
template <typename Body>
errstack_t *verify_progress_loop(log_t *log, const char *title, uint64_t total, trm_observe_t *observe, Body body) {
    // The body hands its error back instead of leaving early, so the progress object is finished
    // and destroyed on success, failure and cancel alike. A null error passed to the finish call
    // means the loop ran to its end.
    trm_progress_t *progress = dun_progress_create(log, title, total, observe);
    dun_progress_start(progress);
    errstack_t *error = body(progress);
    dun_progress_finish(progress, error);
    dun_progress_destroy(progress);
    return error;
}

// The index loops call this again in their loop condition, so their bound follows the tree count
// of the moment, while the progress total was taken once before the loop began.
uint32_t verify_cycle_count(dun_index_t *index) { return dun_index_get_tree_count(index); }

// The guard keeps an empty index from wrapping the unsigned subtraction to a huge total. Eight
// cycles give 7, and both one cycle and none give 0.
uint64_t verify_cycle_total(dun_index_t *index) {
    const uint32_t cycles = verify_cycle_count(index);
    return cycles > 0 ? cycles - 1 : 0;
}

// The hashes of a cluster's blocklets that belong in the index. A decision made afresh is
// kept in the blocklet's flags: the checked-out cluster is then modified, and written when it
// leaves the cache, with the transaction's clusters or at the latest when the pool closes (a
// decision lost to a crash is only made again).
std::vector<dun_blocklet_hash_t> verify_cluster_index_hashes(dun_index_t *index, dun_cluster_t *cluster, bool force) {
    // The result holds copies of the hashes, not pointers into the cluster. Callers depend on
    // that, because dun_verify_lock_hash may release the cluster while they are still working
    // through the list.
    std::vector<dun_blocklet_hash_t> hashes;
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    hashes.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster, n, &entry);
        // Without force, a recorded 0x1000 is taken as it stands and the index is not asked. Force
        // sets the record aside, so a blocklet once left out can come back when its hash is
        // sampled now.
        const bool recorded = (entry.flags & kVerifyBlockletLeftOut) != 0;
        bool left_out = recorded;
        if (force || (!left_out && (entry.flags & kVerifyBlockletDecide) != 0)) {
            // Take flags 0x8000 without force and an unsampled hash: recorded is false, the
            // decision comes out as true, and 0x1000 is set. The next unforced call finds 0x1000
            // and skips this branch, although 0x8000 is still there.
            left_out = (entry.flags & kVerifyBlockletNoIndex) != 0 ||
                       dun_index_hash_is_unsampled(index, dun_blocklet_hash_get_data(&entry.hash));
            // Flags are touched only when the decision differs from the record, so a cluster whose
            // decisions stand is not modified by a check that merely reads it.
            if (left_out != recorded) dun_cluster_update_blocklet_flags(cluster, n, kVerifyBlockletLeftOut, left_out);
        }
        if (!left_out) hashes.push_back(entry.hash);
    }
    return hashes;
}

// Gives a checked-out cluster back and clears the caller's pointer, even when the release reports
// an error. A second call is then a no-op, which lets the callers run it unconditionally on their
// way out after dun_verify_lock_hash may already have released the cluster.
errstack_t *verify_release(dun_cluster_view_t *view, dun_cluster_t **cluster) {
    if (*cluster == nullptr) return nullptr;
    errstack_t *error = dun_cluster_view_release_cluster(view, *cluster, 0);
    *cluster = nullptr;
    return error;
}

// The context dun_verify_cluster_links passes through the index lookup to verify_match_cluster:
// the number of the cluster an entry has to point to.
struct VerifyClusterMatch {
    uint32_t cluster;
};

// Lookup callback that accepts an entry by its cluster number alone. A hash may also be indexed
// for another cluster; such an entry does not match, so the lookup goes on to report the link to
// the wanted cluster as missing.
errstack_t *verify_match_cluster(void *data, log_t *, const void *, uint32_t cluster, bool *match) {
    *match = cluster == static_cast<VerifyClusterMatch *>(data)->cluster;
    return nullptr;
}

// The 33 single statistics the correction covers, then the ranges of its arrays.
constexpr uint32_t kVerifySingleStatistics[] = {
    DUN_STAT_INPUT_BYTES, DUN_STAT_INPUT_BLOCKLETS, DUN_STAT_INPUT_BLOBS, DUN_STAT_DATA_BYTES,
    DUN_STAT_DATA_BLOCKLETS, DUN_STAT_DATA_BLOBS, DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, DUN_STAT_TENURE_BYTES,
    DUN_STAT_TENURE_BLOCKLETS, DUN_STAT_TENURE_BLOBS, DUN_STAT_FILTERED_BYTES, DUN_STAT_FILTERED_BLOCKLETS,
    DUN_STAT_FILTERED_BLOBS, DUN_STAT_DUPLICATE_BYTES, DUN_STAT_DUPLICATE_BLOCKLETS, DUN_STAT_DELETED_BYTES,
    DUN_STAT_DELETED_BLOCKLETS, DUN_STAT_DELETED_CLUSTERS, DUN_STAT_COMPRESS_INPUT_BYTES,
    DUN_STAT_COMPRESS_OUTPUT_BYTES, DUN_STAT_COMPRESS_BLOCKLETS, DUN_STAT_COMPRESS_TOTAL_INPUT_BYTES,
    DUN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, DUN_STAT_COMPRESS_TOTAL_BLOCKLETS, DUN_STAT_BUDGET_LIMITED_BYTES,
    DUN_STAT_BUDGET_LIMITED_BLOCKLETS, DUN_STAT_BUDGET_LIMITED_BLOBS, DUN_STAT_DISK,
    DUN_STAT_SERIALISED_PRE_DATA_BYTES, DUN_STAT_SERIALISED_POST_DATA_BYTES, DUN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
    DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
};
// Stops the build when an entry is added or dropped without the count being changed with it, since
// a statistic missing from this list would silently stay uncorrected.
static_assert(sizeof kVerifySingleStatistics / sizeof kVerifySingleStatistics[0] == 33, "33 single statistics");

// A run of consecutive statistic ids, from first up to but not including first + count.
struct VerifyStatisticRange {
    uint32_t first;
    uint32_t count;
};

// The ranges hold 220 + 10 + 22 + 3 * 16 = 300 ids, so together with the 33 single ones a
// correction covers 333 statistics. The counts must match the sizes of the statistic arrays: a
// larger one would run into the ids that follow.
constexpr VerifyStatisticRange kVerifyStatisticRanges[] = {
    {DUN_STAT_FRAGMENTATION, 220},           {DUN_STAT_FRAGMENTATION_SUMMARY, 10},
    {DUN_STAT_BLOB_SIZE, 22},                {DUN_STAT_CLUSTER_USAGE_REFERENCED, 16},
    {DUN_STAT_CLUSTER_USAGE_TRUNCATED, 16},  {DUN_STAT_CLUSTER_USAGE_SERIALSED, 16},
};

// Flattens both tables into one list, the single ids first. A range with first 100 and count 3
// would add 100, 101 and 102.
std::vector<uint32_t> verify_statistic_ids() {
    std::vector<uint32_t> ids(std::begin(kVerifySingleStatistics), std::end(kVerifySingleStatistics));
    for (const VerifyStatisticRange &range : kVerifyStatisticRanges) {
        for (uint32_t n = 0; n < range.count; ++n) ids.push_back(range.first + n);
    }
    return ids;
}

// Adds what every BLOB instance contributes; the first instance of each tag counts the BLOB.
errstack_t *verify_statistics_blobs(dun_dunmere_t *pool, log_t *log, trm_observe_t *observe,
                                    dun_statistics_t *computed) {
    // The iterator hands out read-locked instances that this function owns, and it must outlive
    // the progress loop, which also takes its total from it.
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(dun_dunmere_get_blob_tree(pool), nullptr, DUN_BLOB_LOCK_READ);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    errstack_t *error = verify_progress_loop(
        log, "Verifying BLOB statistics", dun_blob_iterator_get_count(it, log), observe,
        [&](trm_progress_t *progress) -> errstack_t * {
            uint8_t previous[DUN_BLOB_TAG_MAX_WIDTH] = {};
            uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH] = {};
            for (uint64_t done = 0;; ++done) {
                dun_blob_t *blob = nullptr;
                if (errstack_t *next = dun_blob_iterator_next(it, log, &blob)) return next;
                if (blob == nullptr) return nullptr;
                dun_blob_get_tag(blob, tag);
                // Relies on the instances of a tag arriving one after another. Tags A, A, B count
                // two BLOBs but contribute the statistics of three instances. The first pass needs
                // its own test because previous then holds only its initial zero bytes and not a
                // tag that was seen.
                if (done == 0 || memcmp(tag, previous, width) != 0) {
                    dun_statistics_add(computed, log, DUN_STAT_DATA_BLOBS, 1);
                    // The flag is read from the first instance of a tag, so later instances with
                    // the flag do not count the BLOB again.
                    if ((dun_blob_get_flags(blob) & DUN_BLOB_FLAG_FULL_HASH) != 0) {
                        dun_statistics_add(computed, log, DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
                    }
                    memcpy(previous, tag, width);
                }
                dun_verify_blob_statistics(blob, log, settings, computed);
                // The instance is destroyed before the cancel check, so a cancel cannot leave it
                // behind with its lock.
                dun_blob_destroy(blob);
                if (errstack_t *cancel = dun_progress_check_cancel(progress, done + 1)) return cancel;
            }
        });
    dun_blob_iterator_destroy(it);
    return error;
}

// What the walk of the header log finds, for the clusters the cache holds that it did not.
struct VerifyUnlisted {
    // Cluster numbers the walk has already counted. The set belongs to verify_statistics_clusters
    // and is only borrowed here, for the length of one cache visit.
    const std::unordered_set<uint32_t> *walked;
    log_t *log;
    const dun_settings_t *settings;
    dun_statistics_t *computed;
};

void verify_count_unlisted(void *context, const dun_cluster_t *cluster, uint64_t live_length,
                           uint64_t truncated_length, uint64_t data_end) {
    const auto *unlisted = static_cast<const VerifyUnlisted *>(context);
    // The cache also holds clusters the walk went through. Without this test their figures would
    // be added twice.
    if (unlisted->walked->count(dun_cluster_get_number(cluster)) != 0) return;
    // The lengths are those the cache hands to the visitor, passed on so that the cluster is
    // counted at them and not at whatever its writer has changed since.
    dun_verify_cluster_statistics_at(cluster, unlisted->log, unlisted->settings, unlisted->computed, live_length,
                                     truncated_length, data_end);
}

// Every cluster the header log lists, as the cache has it, then those it does not list yet: a
// new cluster a writer holds between its operations (the recount's flush cannot write it, and
// the live figures count it from its making), counted at the usage its last check-in saw, as the
// live figures do until its next one.
errstack_t *verify_statistics_clusters(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                       trm_observe_t *observe, dun_statistics_t *computed) {
    dun_cluster_iterator_t *it = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create(view, &it)) return error;
    uint64_t count = 0;
    std::unordered_set<uint32_t> walked;
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    // The count serves the progress total alone. If it fails, the walk and the cache visit are
    // both skipped, but the iterator is still destroyed below.
    errstack_t *error = dun_cluster_iterator_get_count(it, &count);
    if (error == nullptr) {
        error = verify_progress_loop(
            log, "Verifying blocklet statistics", count, observe, [&](trm_progress_t *progress) -> errstack_t * {
                for (uint64_t done = 0;; ++done) {
                    uint32_t number = 0;
                    if (errstack_t *next = dun_cluster_iterator_next(it, &number)) return next;
                    // The iterator reports its end with cluster number 0, so 0 can't stand for a
                    // cluster in these walks.
                    if (number == 0) return nullptr;
                    dun_cluster_t *cluster = nullptr;
                    if (errstack_t *got =
                            dun_cluster_view_get_cluster(view, log, number, kVerifyCheckOutStatistics, &cluster)) {
                        return got;
                    }
                    dun_verify_cluster_statistics(cluster, log, settings, computed);
                    // Recorded once the cluster's figures are in, which is what makes the later
                    // cache visit pass over it.
                    walked.insert(number);
                    if (errstack_t *released = verify_release(view, &cluster)) return released;
                    if (errstack_t *cancel = dun_progress_check_cancel(progress, done + 1)) return cancel;
                }
            });
    }
    dun_cluster_iterator_destroy(it);
    // The visit needs the complete set of walked clusters. After a broken walk, listed clusters it
    // had not reached would be taken for unlisted ones.
    if (error == nullptr) {
        VerifyUnlisted unlisted{&walked, log, settings, computed};
        dun_cluster_cache_visit(dun_dunmere_get_cluster_cache(pool), verify_count_unlisted, &unlisted);
    }
    return error;
}

// Removes the BLOBs the iterator yields (write-locked), each once `release` (NULL: nothing) gave
// back what it holds, logging each with `removed`.
errstack_t *verify_remove_blobs(dun_dunmere_t *pool, log_t *log, dun_blob_iterator_t *it, const char *removed,
                                const char *failed, const std::function<errstack_t *(dun_blob_t *)> &release) {
    // Works through the iterator one BLOB at a time: release what it holds, delete its record,
    // destroy the handle, then log the outcome. The iterator passes to this function, which
    // destroys it on every path, so callers create it inside the call and keep no pointer to it.
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    errstack_t *error = nullptr;
    for (;;) {
        dun_blob_t *blob = nullptr;
        // Leaves the loop both on an error and at the end of the BLOBs. At the end error is null,
        // so the function reports success.
        if ((error = dun_blob_iterator_next(it, log, &blob)) != nullptr || blob == nullptr) break;
        uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH] = {};
        dun_blob_get_tag(blob, tag);
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        // The text is made while the handle still exists, because the log lines below run after
        // the BLOB has been destroyed.
        dun_bytes_to_ascii(tag, width, text);
        errstack_t *gone = release != nullptr ? release(blob) : nullptr;
        // A release cut short kept what it had not given back in a remainder record, which the
        // next open releases: the record goes all the same, or that open would give back again
        // what this one did (references held by committed BLOBs among them).
        errstack_t *cut = dun_release_cut_short(gone) ? gone : nullptr;
        // Clearing the error lets the deletion below run in spite of the interrupted release. For
        // other release errors the deletion is skipped and the record stays.
        if (cut != nullptr) gone = nullptr;
        if (gone == nullptr) gone = dun_blob_tree_delete_blob(tree, blob, log);
        dun_blob_destroy(blob);
        if (cut != nullptr) {
            // The loop ends here even when the deletion worked, and the caller gets the error that
            // cut the release short ahead of one from the deletion.
            error = es_keep_first(cut, gone);
            break;
        }
        if (gone == nullptr) {
            // Both texts are used as format strings, so each one a caller passes must take exactly
            // one string argument, the tag.
            DUN_LOG(log, LOG_LEVEL_WARNING, removed, text);
        } else if (es_get_code(gone) == DUN_ERROR_CORRUPT || es_get_code(gone) == DUN_ERROR_AGAIN) {
            // Corruption or a transient error costs only this BLOB: it is logged, the error is
            // destroyed, and the loop goes on with the next one. Other errors end the cleanup and
            // go to the caller.
            DUN_LOG(log, LOG_LEVEL_WARNING, failed, text);
            es_destroy(gone);
        } else {
            error = gone;
            break;
        }
        // Termination is looked for between BLOBs, after the current one has been dealt with
        // completely, so a stop here leaves no BLOB half removed.
        if ((error = ms_check_terminate()) != nullptr) break;
    }
    dun_blob_iterator_destroy(it);
    // A transient error from one BLOB was already absorbed in the loop; one that ended the loop
    // itself, such as from the iterator, arrives here. It becomes a warning and a success, so a
    // caller must not take a null result as proof that no such BLOB is left.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Transient error detected while cleaning up unreferenced BLOBs. Cleanup did not complete.");
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

// The BLOBs no store committed: kept under the zero tag, flagged "Partial" (a store cut short
// by a crash) or "Cancelled" (a store ended by a hard termination, or what a delete cancelled
// the same way had not given back yet).
dun_blob_iterator_t *verify_uncommitted_blobs(dun_dunmere_t *pool) {
    // The write lock is needed because the callers delete what this iterator yields.
    // dun_verify_has_uncommitted only looks, so it opens the same iteration with a read lock.
    return dun_blob_tree_iterate_cancelled(dun_dunmere_get_blob_tree(pool), DUN_BLOB_LOCK_WRITE);
}

// Removes the BLOBs a delete left behind without references.
errstack_t *verify_remove_partial_blobs(dun_dunmere_t *pool, log_t *log) {
    // No release function is passed: these BLOBs have no references, so removing the record is
    // enough.
    return verify_remove_blobs(pool, log,
                               dun_blob_tree_iterate_unreferenced(dun_dunmere_get_blob_tree(pool), nullptr,
                                                                  DUN_BLOB_LOCK_WRITE),
                               "Removed partially deleted BLOB %s.",
                               "Failed to remove a partially deleted BLOB %s. Error ignored.", nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The index

errstack_t *dun_verify_index(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe) {
    dun_index_t *index = dun_dunmere_get_index(pool);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(view);
    return verify_progress_loop(log, "Verifying index", verify_cycle_total(index), observe,
                                [&](trm_progress_t *progress) -> errstack_t * {
                                    for (uint32_t n = 0; n < verify_cycle_count(index); ++n) {
                                        dun_cycle_lock_t lock{};
                                        // One cycle is locked at a time, which leaves the others
                                        // open to other threads during a long verify. The unlock
                                        // comes before the error is tested, so no return path
                                        // keeps the lock.
                                        dun_index_lock_cycle(index, n, &lock);
                                        bool changed = false;
                                        errstack_t *error = dun_index_verify_cycle(index, log, &lock, limit, &changed);
                                        dun_index_unlock(index, log, &lock);
                                        if (error != nullptr) return error;
                                        if ((error = dun_progress_check_cancel(progress, n + 1)) != nullptr) {
                                            return error;
                                        }
                                    }
                                    return nullptr;
                                });
}

// Locks the cycle of a hash without waiting for it while a cluster is held. dun_verify_index_links
// checks out clusters while it holds a cycle, so waiting in the opposite order could leave two
// threads blocked on each other. On return the lock is held even when an error comes back, and the
// caller must unlock it in both cases.
errstack_t *dun_verify_lock_hash(dun_index_t *index, log_t *log, dun_cluster_view_t *view,
                                 dun_cluster_t **held_cluster, const void *hash, dun_cycle_lock_t *cycle_lock) {
    TRM_ASSERT(!dun_cycle_lock_is_locked(cycle_lock), "Cycle lock object must not be locked.");
    errstack_t *error = nullptr;
    if (*held_cluster != nullptr) {
        // The quick path: the lock was free, and the caller keeps its cluster.
        if (dun_index_try_lock_hash(index, hash, cycle_lock)) return nullptr;
        error = verify_release(view, held_cluster);
    }
    // Reached with no cluster held, so waiting is harmless. Since the caller's pointer is now
    // null, its later calls in the same loop come straight here. The error can only be from giving
    // the cluster back, and it does not stop the lock from being taken.
    dun_index_lock_hash_stable(index, log, hash, cycle_lock);
    return error;
}

errstack_t *dun_verify_cluster_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, uint32_t cluster,
                                     bool stop_early, bool *fixed) {
    *fixed = false;
    dun_index_t *index = dun_dunmere_get_index(pool);
    dun_cluster_t *held = nullptr;
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, cluster, kVerifyCheckOutPlain, &held)) {
        return error;
    }
    // The list must be built before the loop, while the cluster is certain to be checked out. The
    // first contended lock below gives it back.
    const std::vector<dun_blocklet_hash_t> hashes = verify_cluster_index_hashes(index, held, false);
    errstack_t *error = nullptr;
    VerifyClusterMatch wanted{cluster};
    for (size_t n = 0; n < hashes.size() && error == nullptr; ++n) {
        const uint8_t *hash = dun_blocklet_hash_get_data(&hashes[n]);
        dun_cycle_lock_t lock{};
        // The lock is held on this error path too, hence the unlock before leaving.
        if ((error = dun_verify_lock_hash(index, log, view, &held, hash, &lock)) != nullptr) {
            dun_index_unlock(index, log, &lock);
            break;
        }
        bool found = false;
        uint32_t where = 0;
        // Found means an entry for this hash that points to this very cluster; entries for other
        // clusters are turned down by the callback.
        error = dun_index_lookup(index, log, nullptr, &lock, hash, verify_match_cluster, &wanted, &found, &where);
        if (error == nullptr && !found) {
            // The insert builds on the lookup just made, so the cycle lock has to stay held
            // between the two. Releasing it would let another thread change the cycle in between.
            error = dun_index_insert_after_lookup(index, log, &lock, cluster, hash);
            if (error == nullptr) *fixed = true;
        }
        dun_index_unlock(index, log, &lock);
        // With stop_early the first hash stands for the whole cluster. For 1000 hashes, finding
        // the first one ends the work after a single lookup; if it is missing, it is inserted and
        // the other 999 are checked as well.
        if (error == nullptr && found && n == 0 && stop_early) break;
    }
    // The cluster may already have been given back by dun_verify_lock_hash, in which case the
    // release does nothing and adds no error.
    return dun_verify_combine_errors(error, verify_release(view, &held));
}

errstack_t *dun_verify_cluster_header_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                            trm_observe_t *observe) {
    dun_states_t *states = dun_dunmere_get_states(pool);
    // A nonzero state chooses the shortcut that tests the first hash of a cluster and skips the
    // rest when it is present. With 0, all the hashes that belong in the index are looked up.
    const bool stop_early = dun_states_get(states, DUN_STATES_REPOPULATE_INDEX_CLUSTER) != 0;
    dun_cluster_iterator_t *it = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create(view, &it)) return error;
    // Declared outside the loop body so that the cluster the walk had reached is still known after
    // a termination, when it is written to the state below.
    uint32_t number = 0;
    errstack_t *error = verify_progress_loop(
        log, "Verifying cluster header links", dun_cluster_view_get_cluster_limit(view), observe,
        [&](trm_progress_t *progress) -> errstack_t * {
            for (uint64_t done = 0;; ++done) {
                if (errstack_t *next = dun_cluster_iterator_next(it, &number)) return next;
                if (number == 0) return nullptr;
                bool fixed = false;
                if (errstack_t *links = dun_verify_cluster_links(pool, log, view, number, stop_early, &fixed)) {
                    return links;
                }
                if (fixed) DUN_LOG(log, LOG_LEVEL_WARNING, "Index missing links to cluster %u. Fixed.", number);
                if (errstack_t *cancel = dun_progress_check_cancel(progress, done + 1)) return cancel;
            }
        });
    dun_cluster_iterator_destroy(it);
    if (error == nullptr) {
        // A complete walk has looked at the listed clusters, so the mark is cleared and the next
        // run checks them in full.
        dun_states_set(states, DUN_STATES_REPOPULATE_INDEX_CLUSTER, 0);
    } else if (es_get_code(error) == DUN_ERROR_TERMINATING &&
               dun_states_get(states, DUN_STATES_REPOPULATE_INDEX_CLUSTER) != 0) {
        // Termination moves the mark to the cluster reached, but only if one was set before. Other
        // errors, a cancel among them, leave the state as it was.
        dun_states_set(states, DUN_STATES_REPOPULATE_INDEX_CLUSTER, number);
    }
    return error;
}

errstack_t *dun_verify_index_links(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe) {
    dun_index_t *index = dun_dunmere_get_index(pool);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(view);
    return verify_progress_loop(
        log, "Verifying index entry links", verify_cycle_total(index), observe,
        [&](trm_progress_t *progress) -> errstack_t * {
            for (uint32_t n = 0; n < verify_cycle_count(index); ++n) {
                dun_cycle_lock_t lock{};
                // The cycle stays locked from its check-out to its check-in, with clusters checked
                // out in between. This is the lock order that dun_verify_lock_hash has to respect.
                dun_index_lock_cycle(index, n, &lock);
                dun_cycle_t *cycle = nullptr;
                errstack_t *error = dun_index_check_out_cycle(index, log, &lock, &cycle);
                if (error != nullptr) {
                    dun_index_unlock(index, log, &lock);
                    return error;
                }
                bool changed = false;
                // The last cluster stays checked out from one entry to the next, across buckets
                // too. Entries for clusters 7, 7 and 9 need two check-outs, not three.
                dun_cluster_t *held = nullptr;
                const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
                for (uint32_t b = 0; b < buckets && error == nullptr; ++b) {
                    uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
                    // Backwards, so that a removal leaves the slots still to test in place.
                    for (uint32_t slot = dun_cycle_bucket_get_count(bucket); slot-- > 0 && error == nullptr;) {
                        const uint32_t number = dun_cycle_bucket_get_cluster(bucket, slot);
                        // An entry with cluster number 0 names no cluster, so there is nothing to
                        // test it against, and it is left alone.
                        if (number == 0) continue;
                        const uint64_t key = dun_cycle_bucket_get_key(bucket, slot);
                        bool linked = false;
                        // A number above the limit lies outside the pool's clusters. It is not
                        // looked up, linked stays false, and the entry is removed below. With a
                        // limit of 500, an entry for cluster 501 goes without a disk access.
                        if (number <= limit) {
                            if (held != nullptr && dun_cluster_get_number(held) != number) {
                                error = verify_release(view, &held);
                            }
                            if (error == nullptr && held == nullptr) {
                                error = dun_cluster_view_get_cluster(view, log, number, kVerifyCheckOutPlain, &held);
                            }
                            // Leaves before the entry is judged. Falling through with linked still
                            // false would remove a link merely because its cluster could not be
                            // read.
                            if (error != nullptr) break;
                            // The bucket keeps a key and not the full hash, so the link counts as
                            // good when some hash in the cluster begins with that key.
                            linked = dun_cluster_find_hash_prefix(held, key) >= 0;
                        }
                        if (!linked) {
                            dun_cycle_bucket_remove(bucket, log, number, key, false);
                            changed = true;
                        }
                    }
                }
                // The cluster goes back before the cycle does, and after an error as well.
                error = dun_verify_combine_errors(error, verify_release(view, &held));
                // Also runs when an error broke off the scan: removals made up to then are already
                // in the checked-out cycle, so its counts must be brought into line before it is
                // checked in.
                if (changed) {
                    dun_index_recount_cycle(index, log, &lock, cycle);
                    DUN_LOG(log, LOG_LEVEL_WARNING, "Cycle %lu contained bad links. Fixed.",
                            static_cast<unsigned long>(n));
                }
                // A checked-out cycle must be checked in whatever happened, and while its lock is
                // still held.
                error = dun_verify_combine_errors(error, dun_index_check_in_cycle(index, log, &lock, cycle));
                dun_index_unlock(index, log, &lock);
                if (error != nullptr) return error;
                if ((error = dun_progress_check_cancel(progress, n + 1)) != nullptr) return error;
            }
            return nullptr;
        });
}

errstack_t *dun_verify_repopulate_index(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                        trm_observe_t *observe) {
    dun_index_t *index = dun_dunmere_get_index(pool);
    // Entries are inserted without looking for existing ones, so a filled index is refused before
    // the states or the iterator are touched.
    if (dun_index_get_entry_count(index) != 0) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "This operation can only repopulate an empty index.");
    }
    dun_states_t *states = dun_dunmere_get_states(pool);
    const int64_t frequency = dun_dunmere_get_setting(pool, DUN_SETTING_BlockletIndexFrequency);
    dun_cluster_iterator_t *it = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create(view, &it)) return error;
    errstack_t *error = verify_progress_loop(
        log, "Repopulating index", dun_cluster_view_get_cluster_limit(view), observe,
        [&](trm_progress_t *progress) -> errstack_t * {
            // Cleared first so that the test at the end of each pass sees only sifting that began
            // during this run.
            dun_states_set(states, DUN_STATES_HAS_SIFTED_INDEX, 0);
            for (uint64_t done = 0;; ++done) {
                uint32_t number = 0;
                if (errstack_t *next = dun_cluster_iterator_next(it, &number)) return next;
                if (number == 0) return nullptr;
                // Both ends of the frequency range are set to the current setting, again for each
                // cluster. An index without clusters to add leaves these two states unchanged.
                dun_states_set(states, DUN_STATES_MIN_INDEX_FREQUENCY, frequency);
                dun_states_set(states, DUN_STATES_MAX_INDEX_FREQUENCY, frequency);
                dun_cluster_t *held = nullptr;
                if (errstack_t *got = dun_cluster_view_get_cluster(view, log, number, kVerifyCheckOutPlain, &held)) {
                    return got;
                }
                // Force makes the decisions afresh, since what earlier decisions left out may be
                // wanted in the index that is now being built.
                const std::vector<dun_blocklet_hash_t> hashes = verify_cluster_index_hashes(index, held, true);
                errstack_t *failed = nullptr;
                for (const dun_blocklet_hash_t &entry : hashes) {
                    const uint8_t *hash = dun_blocklet_hash_get_data(&entry);
                    dun_cycle_lock_t lock{};
                    failed = dun_verify_lock_hash(index, log, view, &held, hash, &lock);
                    if (failed == nullptr) failed = dun_index_insert(index, log, &lock, number, hash);
                    // Unlocks after a failed lock call too, because dun_verify_lock_hash returns
                    // with the lock held in either case.
                    dun_index_unlock(index, log, &lock);
                    if (failed != nullptr) break;
                }
                failed = dun_verify_combine_errors(failed, verify_release(view, &held));
                if (failed != nullptr) return failed;
                if (errstack_t *cancel = dun_progress_check_cancel(progress, done + 1)) return cancel;
                // Once entries start to be sifted out, adding more would push others from the
                // index. Stopping here counts as success, and the remaining clusters stay without
                // entries from this run.
                if (dun_states_get(states, DUN_STATES_HAS_SIFTED_INDEX) != 0) {
                    DUN_LOG(log, LOG_LEVEL_NOTICE, "Index has started to sift. Stopping index repopulation...");
                    return nullptr;
                }
            }
        });
    dun_cluster_iterator_destroy(it);
    return error;
}

// ---------------------------------------------------------------------------------------
// Statistics

errstack_t *dun_verify_disk_statistic(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                      dun_statistics_t *statistics) {
    uint64_t clusters = 0;
    if (errstack_t *error = dun_cluster_view_get_disk_size(view, &clusters)) return error;
    uint64_t blobs = 0;
    if (errstack_t *error = dun_blob_tree_get_size(dun_dunmere_get_blob_tree(pool), log, &blobs)) return error;
    const uint64_t index = dun_index_get_disk_size(dun_dunmere_get_index(pool));
    const uint64_t journals = dun_master_journal_get_total_size(dun_dunmere_get_master_journal(pool));
    const int64_t quarantine = trm_quarantine_get_usage(dun_dunmere_get_quarantine(pool));
    const uint64_t own = dun_statistics_serialised_size(dun_dunmere_get_statistics(pool));
    const uint64_t settings = dun_settings_get_serialised_size(dun_dunmere_get_settings(pool));
    const uint64_t states = dun_states_get_serialised_size(dun_dunmere_get_states(pool));
    // The usage comes as a signed number. A negative value converted directly to unsigned would
    // turn into an enormous size, so it counts as 0.
    const uint64_t used = static_cast<uint64_t>(std::max<int64_t>(quarantine, 0));
    // Settings and states enter twice, and a fixed 50 is added. Settings of 1000 bytes and states
    // of 200 make that part 2 * 1200 + 50 = 2450.
    const uint64_t total = clusters + blobs + index + journals + used + own + 2 * (settings + states) + 50;
    dun_statistics_set(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(total));
    return nullptr;
}

void dun_verify_fix_statistics(log_t *log, const dun_statistics_t *before, dun_statistics_t *live,
                               dun_statistics_t *computed) {
    // Built on the first call and shared by later ones, as the list depends on constants alone.
    static const std::vector<uint32_t> ids = verify_statistic_ids();
    uint64_t wrong = 0;
    for (uint32_t id : ids) {
        // The pool may keep working during the recount, so what the live figure gained or lost
        // since the snapshot is added to the counted one. With 100 before, 105 live and 90
        // counted, the right value is 90 + 105 - 100 = 95, and the live figure goes from 105 to
        // 95.
        const int64_t value = dun_statistics_get_maximum(computed, id, 0) + dun_statistics_get_maximum(live, id, 0) -
                              dun_statistics_get_maximum(before, id, 0);
        // The adjusted value replaces the counted one, so the second loop can copy it to the live
        // statistics without working it out again.
        dun_statistics_set(computed, log, id, value);
        const int64_t current = dun_statistics_get_maximum(live, id, 0);
        if (current == value) continue;
        ++wrong;
        char name[DUN_STATISTICS_NAME_SIZE];
        if (!dun_statistics_format_name(id, name)) snprintf(name, sizeof name, "%s", "DUN_STAT_???");
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Statistic %s was %ld should be %ld. Fixed.", name, static_cast<long>(current),
                static_cast<long>(value));
    }
    // When the figures agree, the live statistics are not written at all. A single difference
    // makes the loop below set the whole list.
    if (wrong == 0) return;
    for (uint32_t id : ids) dun_statistics_set(live, log, id, dun_statistics_get(computed, id));
    DUN_LOG(log, LOG_LEVEL_DEBUG, "%lu statistics were incorrect. Fixed.", static_cast<unsigned long>(wrong));
}

errstack_t *dun_verify_statistics(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe) {
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Verifying statistics...");
    dun_statistics_t *live = dun_dunmere_get_statistics(pool);
    // The walk below finds the clusters through the header log, and the live figures already
    // count the clusters the cache holds modified: those are written first, or a new one would
    // be left out of the recount, and its next change would take its figures below zero.
    if (errstack_t *error = dun_flush(pool, DUN_FLUSH_CLUSTER_CACHE | DUN_FLUSH_CLUSTER_QUEUE, false, log, false)) {
        return error;
    }
    // The snapshot must come after the flush and before the first count. Changes made from here on
    // show up as the difference between live and before, which dun_verify_fix_statistics adds to
    // the result.
    dun_statistics_t *before = dun_statistics_clone(live);
    dun_statistics_t *computed = dun_statistics_create();
    errstack_t *error = dun_verify_disk_statistic(pool, log, view, computed);
    if (error == nullptr) error = verify_statistics_blobs(pool, log, observe, computed);
    if (error == nullptr) error = verify_statistics_clusters(pool, log, view, observe, computed);
    // A recount that broke off has seen only part of the pool, and correcting from it would set
    // the live figures far too low. On an error they and the pending mark therefore stay as they
    // are.
    if (error == nullptr) {
        dun_verify_fix_statistics(log, before, live, computed);
        dun_statistics_set_recount_pending(live, false);
        error = dun_flush(pool, DUN_FLUSH_STATISTICS, false, log, false);
    }
    dun_statistics_destroy(computed);
    dun_statistics_destroy(before);
    return error;
}

// ---------------------------------------------------------------------------------------
// Maintenance verifies

errstack_t *dun_verify_recovery(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                dun_master_journal_t *journal, trm_observe_t *observe, dun_verify_status_t *status) {
    *status = DUN_VERIFY_STATUS_OK;
    dun_cluster_iterator_t *clusters = nullptr;
    if (errstack_t *error = dun_cluster_iterator_create_journal(view, journal, &clusters)) return error;
    errstack_t *error = dun_verify_cluster_tree(pool, log, view, clusters, nullptr, true, false, true, observe);
    // Destroyed before the error is tested, so a failed check does not leave the iterator behind.
    dun_cluster_iterator_destroy(clusters);
    if (error != nullptr) return error;
    // Reached only when the cluster check ended without an error; a failed one leaves the
    // integrity records in place.
    dun_integrity_clear_clusters(dun_dunmere_get_integrity(pool));
    // The sub-trees are checked before the journal's BLOBs are iterated, since that iteration
    // reads through the same BLOB tree.
    if ((error = dun_verify_blob_sub_trees(pool, log, true)) != nullptr) return error;
    dun_blob_iterator_t *tags =
        dun_blob_tree_iterate_journal(dun_dunmere_get_blob_tree(pool), journal, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    uint32_t found = DUN_VERIFY_STATUS_OK;
    // The journal's flag decides whether the BLOB check is the fast one, which looks only into
    // clusters marked corrupt. No statistics are gathered, hence the null.
    error = dun_verify_blob_lists(pool, log, view, tags, nullptr, observe, &found,
                                  dun_master_journal_get_flag(journal));
    dun_blob_iterator_destroy(tags);
    // Set before the error is returned, so a caller learns of corruption found even when the check
    // then failed for another reason.
    if (found == DUN_VERIFY_STATUS_CORRUPT) *status = DUN_VERIFY_STATUS_CORRUPT;
    if (error != nullptr) return error;
    if ((error = verify_remove_partial_blobs(pool, log)) != nullptr) return error;
    return dun_cluster_view_flush(view, log);
}

// Unlike dun_verify_recount, this gives back what the BLOBs hold before their records go, so it
// suits a pool whose reference counts are not going to be recounted. It needs a transaction,
// because the release works through its cluster view and session journal.
errstack_t *dun_verify_release_uncommitted(dun_transaction_t *transaction, log_t *log) {
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_session_journal_t *journal = dun_transaction_get_session_journal(transaction);
    errstack_t *error = verify_remove_blobs(
        pool, log, verify_uncommitted_blobs(pool), "Released uncommitted BLOB %s.",
        "Failed to release an uncommitted BLOB %s. Error ignored.", [&](dun_blob_t *blob) {
            // The amounts to give back are the BLOB's own recorded reference counts, so the
            // release must run while the record still exists.
            return dun_release_stored_blob(pool, view, journal, blob, dun_blob_get_blob_reference_count(blob),
                                           dun_blob_get_blocklet_reference_count(blob), false, false, log);
        });
    // The flush runs even after a failed removal, so that references already given back reach the
    // disk. The removal's error takes precedence over one from the flush.
    return es_keep_first(error, dun_cluster_view_flush(view, log));
}

bool dun_verify_has_uncommitted(dun_dunmere_t *pool, log_t *log) {
    dun_blob_iterator_t *it = dun_blob_tree_iterate_cancelled(dun_dunmere_get_blob_tree(pool), DUN_BLOB_LOCK_READ);
    dun_blob_t *blob = nullptr;
    errstack_t *error = dun_blob_iterator_next(it, log, &blob);
    // Looks no further than the first BLOB. An error counts as a find: a needless cleanup costs
    // less than leftovers that go unnoticed.
    const bool found = error != nullptr || blob != nullptr;
    if (error != nullptr) es_destroy(error);
    if (blob != nullptr) dun_blob_destroy(blob);
    dun_blob_iterator_destroy(it);
    return found;
}

errstack_t *dun_verify_recount(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, trm_observe_t *observe) {
    // Their lists may lack what a crash cut: the recount gives back what they held.
    errstack_t *error = verify_remove_blobs(pool, log, verify_uncommitted_blobs(pool), "Removed uncommitted BLOB %s.",
                                           "Failed to remove an uncommitted BLOB %s. Error ignored.", nullptr);
    if (error != nullptr) return error;
    // An online reference verify under way recounts the references itself.
    if (!dun_rcvol_in_progress(dun_dunmere_get_states(pool))) {
        dun_verify_references_totals_t totals{};
        // Nothing was released above, so blocklets that the removed BLOBs held still carry counts
        // too high. This pass sets them from the BLOBs that remain, and therefore has to follow
        // the removal.
        error = dun_verify_references_limited(pool, log, view, true, observe, nullptr, &totals);
        if (error != nullptr) return error;
        // The corrections are already made at this point; the totals decide only whether there is
        // something to log.
        if (totals.orphans != 0 || totals.high != 0 || totals.low != 0) {
            DUN_LOG(log, LOG_LEVEL_NOTICE,
                    "Reference counts after the unclean shutdown: %lu blocklets no BLOB holds, %lu counts too high "
                    "and %lu too low. Fixed.",
                    static_cast<unsigned long>(totals.orphans), static_cast<unsigned long>(totals.high),
                    static_cast<unsigned long>(totals.low));
        }
    }
    // Comes last, so that the statistics are counted from the pool as it is after the BLOB
    // removals and count corrections. It also runs when the reference check was skipped.
    if ((error = dun_verify_statistics(pool, log, view, observe)) != nullptr) return error;
    return dun_cluster_view_flush(view, log);
}

errstack_t *dun_verify_cluster_reuse_table(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                           trm_observe_t *observe) {
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Cluster reuse table verify required due to settings change.");
    dun_cluster_iterator_t *clusters = nullptr;
    // Only clusters whose table entry carries the compact flag are visited, not the whole pool.
    if (errstack_t *error = dun_cluster_iterator_create_table(view, kVerifyTableCompact, &clusters)) return error;
    errstack_t *error = dun_verify_cluster_tree(pool, log, view, clusters, nullptr, false, true, false, observe);
    dun_cluster_iterator_destroy(clusters);
    // The view is flushed after a failed check too, so table changes made before the error are not
    // lost.
    error = dun_verify_combine_errors(error, dun_cluster_view_flush(view, log));
    // Stored only when both the check and the flush succeeded. After a failure the old state
    // stays, so the settings change does not pass for dealt with.
    if (error == nullptr) dun_verify_store_compact_state(dun_dunmere_get_settings(pool), dun_dunmere_get_states(pool));
    return error;
}
