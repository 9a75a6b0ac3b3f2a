// The offline reference-count verify: batches of clusters, three phases of threads each.
#include "dunmere/lib/dun_verify_references.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_order_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/misc.h"

namespace {

constexpr uint32_t kRefsPlaceholderFailed = 0x1;   // record flag: a placeholder could not be added
constexpr uint64_t kRefsCheckEvery = 1024;          // BLOBs between checks for another thread's error

// One hash prefix of a cluster, with the references counted for it so far. A BLOB that refers to a
// placeholder entry is marked possibly corrupt.
struct RefsEntry {
    uint64_t prefix;
    uint32_t count;
    bool placeholder;
};

// One cluster of a batch.
struct RefsRecord {
    uint32_t cluster = 0;   // 0: unused
    std::vector<RefsEntry> entries;
    // Guards entries and flags in phase 2, where threads working on different BLOBs reach the same
    // cluster. In phases 1 and 3 a record belongs to the one thread that claimed it.
    std::mutex mutex;
    uint32_t flags = 0;

    // The first entry with the prefix, or entries.size().
    size_t find(uint64_t prefix) const {
        // Needs entries sorted by prefix, which phase 1 establishes and insert keeps up.
        const auto it = std::lower_bound(entries.begin(), entries.end(), prefix,
                                         [](const RefsEntry &e, uint64_t p) { return e.prefix < p; });
        return it != entries.end() && it->prefix == prefix ? static_cast<size_t>(it - entries.begin())
                                                           : entries.size();
    }
    // After any equal prefixes.
    size_t insert(uint64_t prefix, uint32_t count, bool placeholder) {
        const auto it = std::upper_bound(entries.begin(), entries.end(), prefix,
                                         [](uint64_t p, const RefsEntry &e) { return p < e.prefix; });
        // An insertion moves the entries behind it and may reallocate, so indexes and references
        // from before it no longer hold.
        return static_cast<size_t>(entries.insert(it, RefsEntry{prefix, count, placeholder}) - entries.begin());
    }
    void reset() {
        // Clearing a vector keeps its capacity, so the next batch fills the same storage again.
        // The cluster number must return to 0, which the next batch asserts.
        entries.clear();
        flags = 0;
        cluster = 0;
    }
};

// What the threads of one run share.
struct RefsRun {
    dun_dunmere_t *pool;
    log_t *log;
    dun_cluster_view_t *view;
    trm_observe_t *observe;
    bool skip_compact;
    uint32_t capacity;
    uint32_t tenure;            // T
    bool reference_counting;    // ReferenceCounting_ 1
    bool compact_suspect;       // CompactBlockletsWithSuspectReferences 1
    uint64_t threads;
    uint64_t blob_estimate;
    std::vector<std::unique_ptr<RefsRecord>> records;
    // Filled before the phases of a batch start and cleared after they end, so phase 2 threads
    // look clusters up without a lock.
    std::unordered_map<uint32_t, size_t> table;   // cluster number → record index
    // The range of cluster numbers in the batch, by which phase 2 passes over BLOBs that lie
    // wholly outside it.
    uint32_t lowest = 0;
    uint32_t highest = 0;
    const char *batch_text = nullptr;

    // The phase's shared state, under `mutex`.
    std::mutex mutex;
    // Ends the current phase for all threads and keeps the later phases of the batch from
    // starting. dun_verify_references takes it over and sets it back to null after each batch.
    errstack_t *error = nullptr;
    // The next unit to claim: an index into records in phases 1 and 3, a position in the BLOB
    // order in phase 2.
    uint64_t next = 0;
    uint64_t done = 0;
    trm_progress_t *progress = nullptr;
    dun_blob_order_iterator_t *order = nullptr;
    uint64_t slice = 0;
    dun_verify_references_totals_t totals{};
};

uint32_t refs_saturate(uint32_t count, uint32_t add, uint32_t tenure) {
    // The sum is formed in 64 bits so that it cannot wrap. With a threshold of 100, a count of 90
    // plus 5 gives 95, and 90 plus 20 gives 100, where further additions leave it.
    const uint64_t sum = uint64_t{count} + add;
    return sum >= tenure ? tenure : static_cast<uint32_t>(sum);
}

// Under the run's mutex: whether another thread has failed.
bool refs_failed(RefsRun *run) { return run->error != nullptr; }

void refs_keep_error(RefsRun *run, errstack_t *error) {
    if (error == nullptr) return;
    // Takes the run's mutex, which is not recursive, so code that already holds it must record its
    // error directly instead.
    std::lock_guard<std::mutex> hold(run->mutex);
    run->error = es_keep_first(run->error, error);
}

void refs_begin_phase(RefsRun *run, const char *phase, uint64_t total) {
    // Resets the shared position without the mutex, so no thread of the previous phase may still
    // be running.
    run->next = 0;
    run->done = 0;
    run->progress = dun_progress_createf(run->log, total, run->observe, "%s: %s", run->batch_text, phase);
    dun_progress_start(run->progress);
}

void refs_end_phase(RefsRun *run) {
    dun_progress_finish(run->progress, run->error);
    dun_progress_destroy(run->progress);
    run->progress = nullptr;
}

// Under the run's mutex: one more unit done; a cancel is recorded as the run's error.
void refs_advance(RefsRun *run, uint64_t done) {
    // A cancel takes the same way as a failure: once recorded, the other threads see it at their
    // next claim or check.
    if (errstack_t *cancel = dun_progress_check_cancel(run->progress, done)) {
        run->error = es_keep_first(run->error, cancel);
    }
}

// The next record of the batch for a phase 1 or phase 3 thread; NULL at the end or once
// another thread has failed.
RefsRecord *refs_claim_record(RefsRun *run) {
    std::lock_guard<std::mutex> hold(run->mutex);
    // Records without a cluster number are passed over. They occur when the iterator ends early:
    // if 10 clusters were expected and 7 came, the last three records stay at 0.
    while (!refs_failed(run) && run->next < run->records.size()) {
        RefsRecord *record = run->records[run->next++].get();
        if (record->cluster != 0) return record;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Phase 1: the sorted hash prefixes of each batch cluster.

errstack_t *refs_populate_one(RefsRun *run, RefsRecord *record) {
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_view_get_cluster(run->view, run->log, record->cluster, 0, &cluster);
    // A cluster that is not there is no error. Its record stays empty, so phase 2 sends each
    // reference to it through refs_add_from_cluster.
    if (error != nullptr || cluster == nullptr) return error;
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    TRM_ASSERT(count <= run->capacity, "Too many blocklets in cluster");
    dun_cluster_blocklets_t *blocklets = dun_cluster_get_blocklets(cluster);
    record->entries.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // Counts start at 0, so a blocklet no BLOB refers to still has an entry when phase 3 looks
        // for orphans.
        record->entries.push_back({dun_cluster_blocklets_get_hash_prefix(blocklets, i), 0,
                                   dun_cluster_blocklets_is_placeholder(blocklets, i)});
    }
    // The cluster's own blocklet order is lost here. Phase 3 therefore finds each blocklet again
    // by its prefix.
    std::stable_sort(record->entries.begin(), record->entries.end(),
                     [](const RefsEntry &a, const RefsEntry &b) { return a.prefix < b.prefix; });
    return dun_cluster_view_release_cluster(run->view, cluster, 0);
}

void refs_populate_thread(void *argument) {
    auto *run = static_cast<RefsRun *>(argument);
    while (RefsRecord *record = refs_claim_record(run)) {
        errstack_t *error = refs_populate_one(run, record);
        std::lock_guard<std::mutex> hold(run->mutex);
        if (error != nullptr) {
            // The mutex is already held, so the error is kept here rather than through
            // refs_keep_error.
            run->error = es_keep_first(run->error, error);
            break;
        }
        refs_advance(run, ++run->done);
    }
}

// ---------------------------------------------------------------------------------------
// Phase 2: every BLOB's references added to the batch's records.

// Looks a prefix the record lacks up in the cluster itself, adding a placeholder when the
// cluster lacks it too; enters the entry. *absent: the cluster did not hold the blocklet.
// Called with the record's mutex held.
errstack_t *refs_add_from_cluster(RefsRun *run, RefsRecord *record, dun_blob_t *blob,
                                  const dun_blob_blocklet_t *blocklet, uint32_t references, uint64_t width,
                                  size_t *at, bool *absent) {
    *at = record->entries.size();
    *absent = false;
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_view_get_cluster(run->view, run->log, record->cluster, 0, &cluster);
    if (error != nullptr) return error;
    const uint64_t prefix = dun_blob_blocklet_get_hash_key(blocklet);
    // Once a placeholder has failed for this cluster, entries added later start at the tenure
    // threshold instead of this BLOB's reference count, and refs_saturate then holds them there.
    const uint32_t count = (record->flags & kRefsPlaceholderFailed) != 0 ? run->tenure : references;
    // The record can lack a prefix the cluster holds, so the cluster is asked before a placeholder
    // is added. A missing cluster counts as not found.
    int64_t found = cluster != nullptr ? dun_cluster_find_hash_prefix(cluster, prefix) : -1;
    if (found < 0) {
        *absent = true;
        uint8_t hash[DUN_BLOCKLET_HASH_MAX_WIDTH] = {};
        dun_blob_blocklet_get_hash(blocklet, hash, width);
        const bool meta = dun_blob_blocklet_test_flag(blocklet, DUN_BLOB_BLOCKLET_FLAG_METADATA);
        const bool added =
            cluster != nullptr &&
            dun_cluster_add_placeholder_blocklet(cluster, run->log, dun_blob_blocklet_get_length(blocklet), hash, meta, 0);
        if (added) {
            // The header is marked modified before the cluster is released below. The new entry
            // lets the next BLOB with this prefix find it in the record.
            dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
            *at = record->insert(prefix, count, true);
        } else {
            uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH] = {};
            dun_blob_get_tag(blob, tag);
            rope_t *tag_text = rope_create(nullptr);
            rope_t *hash_text = rope_create(nullptr);
            misc_bintohex(tag, dun_dunmere_get_tag_width(run->pool), tag_text);
            misc_bintohex(hash, width, hash_text);
            DUN_LOG(run->log, LOG_LEVEL_WARNING, "BLOB %s was unable to add place holder blocklet %s to cluster %u.",
                    rope_get_data(tag_text), rope_get_data(hash_text), record->cluster);
            rope_destroy(tag_text);
            rope_destroy(hash_text);
            // No entry is made for this blocklet, so the next reference to it comes through here
            // again, is logged again, and marks its own BLOB as well.
            record->flags |= kRefsPlaceholderFailed;
        }
    } else {
        const bool placeholder =
            dun_cluster_blocklets_is_placeholder(dun_cluster_get_blocklets(cluster), static_cast<uint32_t>(found));
        *at = record->insert(prefix, count, placeholder);
    }
    if (cluster != nullptr) error = dun_cluster_view_release_cluster(run->view, cluster, 0);
    return error;
}

// Marks the BLOB "Possibly Corrupt" (it references data its cluster lacks). The tag lock is
// changed without any of the run's mutexes held: a thread waiting for it must never keep
// another from the mutex it needs to give its own lock up.
errstack_t *refs_mark_blob(RefsRun *run, dun_blob_t *blob, bool *write_locked) {
    // One BLOB may have many bad blocklets; the caller's flag makes the lock change happen once.
    // It is set after the change succeeded, so it does not claim a lock that was refused.
    if (!*write_locked) {
        if (errstack_t *error = dun_blob_change_lock(blob, run->log, DUN_BLOB_LOCK_READ, DUN_BLOB_LOCK_WRITE)) {
            return error;
        }
        *write_locked = true;
    }
    // Tested under the write lock, so the BLOB is saved once however many of its blocklets are
    // bad, and not at all if it already carried the flag.
    if (dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT)) return nullptr;
    dun_blob_set_flag(blob, run->log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    return dun_blob_save(blob, run->log);
}

errstack_t *refs_calculate_blob(RefsRun *run, dun_blob_t *blob) {
    const uint32_t lowest = dun_blob_get_lowest_cluster(blob);
    const uint32_t highest = dun_blob_get_highest_cluster(blob);
    // A zero at either end disables the shortcut and the blocklets are read. For a batch of
    // clusters 100 to 200, a BLOB spanning 10 to 99 is skipped, while one spanning 150 to 500 is
    // read.
    if (lowest != 0 && highest != 0 && (highest < run->lowest || lowest > run->highest)) return nullptr;
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    // The same number is added for each blocklet of the BLOB, not one per blocklet.
    const uint32_t references = dun_blob_get_blocklet_reference_count(blob);
    const uint64_t width = dun_blob_get_hash_width(blob);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    bool write_locked = false;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        if ((error = dun_blob_get_blocklet(blob, i, run->log, blocklet)) != nullptr) {
            // A corrupt BLOB does not fail the run. The references read up to this point stay
            // counted, and the rest of the BLOB is left out.
            if (es_get_code(error) == DUN_ERROR_CORRUPT) {
                es_destroy(error);
                error = nullptr;
            }
            break;
        }
        const auto it = run->table.find(dun_blob_blocklet_get_cluster(blocklet));
        // The cluster belongs to another batch. The BLOBs are walked again for each batch, so its
        // references are counted there.
        if (it == run->table.end()) continue;
        RefsRecord *record = run->records[it->second].get();
        bool corrupt = false;
        {
            std::lock_guard<std::mutex> hold(record->mutex);
            size_t at = record->find(dun_blob_blocklet_get_hash_key(blocklet));
            if (at < record->entries.size()) {
                // The reference into the vector holds only while the record's mutex is held, since
                // another thread's insert may move the entries.
                RefsEntry &entry = record->entries[at];
                entry.count = refs_saturate(entry.count, references, run->tenure);
                corrupt = entry.placeholder;
            } else {
                bool absent = false;
                error = refs_add_from_cluster(run, record, blob, blocklet, references, width, &at, &absent);
                // When no placeholder could be added, the index is the size of the vector and no
                // entry is read; `absent` alone then marks the BLOB.
                corrupt = absent || (at < record->entries.size() && record->entries[at].placeholder);
            }
        }
        // The record's mutex has been released by now, as the lock change in refs_mark_blob
        // requires.
        if (error == nullptr && corrupt) error = refs_mark_blob(run, blob, &write_locked);
    }
    dun_blob_blocklet_destroy(blocklet);
    return error;
}

void refs_calculate_thread(void *argument) {
    auto *run = static_cast<RefsRun *>(argument);
    // Positions are claimed in slices under the run's mutex, and the BLOBs of a slice are then
    // opened without it. Threads can therefore process BLOBs of the same cluster at once, which
    // the record mutexes cover.
    const uint64_t size = dun_blob_order_iterator_get_count(run->order);
    uint64_t since_check = 0;
    errstack_t *error = nullptr;
    for (;;) {
        uint64_t first = 0;
        {
            std::lock_guard<std::mutex> hold(run->mutex);
            if (refs_failed(run) || run->next >= size) break;
            first = run->next;
            run->next = std::min(size, run->next + run->slice);
        }
        // The same end the claim computed, since the slice length does not change during the
        // phase.
        const uint64_t end = std::min(size, first + run->slice);
        for (uint64_t index = first; index < end && error == nullptr; ++index) {
            dun_blob_t *blob = nullptr;
            error = dun_blob_order_iterator_open(run->order, index, run->log, &blob);
            if (error != nullptr) break;
            // A position may yield no BLOB; it is passed over without an error.
            if (blob == nullptr) continue;
            error = refs_calculate_blob(run, blob);
            dun_blob_destroy(blob);
            // The count carries over from one slice to the next, so short slices still come to a
            // check. Testing after every BLOB would make the threads contend for the mutex.
            if (error == nullptr && ++since_check >= kRefsCheckEvery) {
                since_check = 0;
                std::lock_guard<std::mutex> hold(run->mutex);
                // Leaves just the inner loop with no local error. The outer loop then sees the
                // run's error at its next claim and ends the thread.
                if (refs_failed(run)) break;
                // Progress is taken from the iterator's read count, which covers all threads, not
                // from this thread's own position.
                refs_advance(run, dun_blob_order_iterator_get_read_count(run->order));
            }
        }
        if (error != nullptr) break;
    }
    refs_keep_error(run, error);
}

// ---------------------------------------------------------------------------------------
// Phase 3: the stored counts set to the recount.

void refs_log_blocklet(RefsRun *run, uint32_t number, const uint8_t *hash, uint64_t width, const char *kind,
                       uint32_t stored, uint32_t computed) {
    rope_t *text = rope_create(nullptr);
    misc_bintohex(hash, width, text);
    DUN_LOG(run->log, LOG_LEVEL_INFORMATION,
            "Cluster %u contains a blocklet with hash %s, with %s reference count %u, should be %u. Fixed.", number,
            rope_get_data(text), kind, stored, computed);
    rope_destroy(text);
}

errstack_t *refs_update_one(RefsRun *run, RefsRecord *record, dun_verify_references_totals_t *totals) {
    dun_cluster_t *cluster = nullptr;
    // Works on the blocklets of one cluster in four steps: compare each stored count with the
    // recount, write the recount, compact or release the cluster, and log the findings.
    errstack_t *error = dun_cluster_view_get_cluster(run->view, run->log, record->cluster, 0, &cluster);
    if (error != nullptr || cluster == nullptr) return error;
    dun_cluster_blocklets_t *blocklets = dun_cluster_get_blocklets(cluster);
    dun_cluster_blocklets_set_reference_override(blocklets, DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE);
    dun_statistics_t *statistics = dun_dunmere_get_statistics(run->pool);
    const uint64_t width = dun_dunmere_get_hash_width(run->pool);
    dun_verify_references_totals_t found{};
    bool modified = false;
    for (const RefsEntry &entry : record->entries) {
        const int64_t at = dun_cluster_find_hash_prefix(cluster, entry.prefix);
        // The prefix is no longer found in the cluster. Nothing is written for it, and the final
        // warning says so.
        if (at < 0) {
            ++found.missing;
            continue;
        }
        const auto n = static_cast<uint32_t>(at);
        const uint32_t stored = dun_cluster_get_reference_count(cluster, n);
        const bool suspect = dun_cluster_blocklets_test_flags(blocklets, n, DUN_BLOCKLET_SUSPECT);
        // Treats a suspect blocklet as referenced even at a stored count of 0, unless the setting
        // is 1. With a recount of 0 it is then an orphan like one with a stored count of 3.
        const bool referenced = stored != 0 || (suspect && !run->compact_suspect);
        uint32_t computed = entry.count;
        bool classify = true;
        if (run->reference_counting) {
            if (referenced && computed == 0) {
                // Orphans are kept apart from the high counts: stored 3 and recount 0 is one
                // orphan, while stored 3 and recount 1 is one high count.
                ++found.orphans;
                classify = false;
            }
        } else {
            // Without reference counting the recount says just used or unused, so 7 references are
            // stored as 1. A blocklet that falls to 0 is not counted as an orphan here, so this
            // branch does not lead to a compaction.
            if (computed != 0) computed = 1;
            if (computed == 0 && referenced) classify = false;
        }
        if (classify) {
            // A stored count at or above the threshold goes under tenure whatever the recount is.
            // Below it, stored 5 with recount 2 is high, and stored 2 with recount 5 is low.
            if (stored < run->tenure) {
                if (computed < stored) {
                    ++found.high;
                    refs_log_blocklet(run, record->cluster, dun_cluster_blocklets_get_hash(blocklets, n), width,
                                      "high", stored, computed);
                } else if (computed > 0 && stored < computed) {
                    ++found.low;
                    refs_log_blocklet(run, record->cluster, dun_cluster_blocklets_get_hash(blocklets, n), width,
                                      "low", stored, computed);
                }
            } else {
                ++found.tenure;
            }
        }
        // Applies to orphans and tenured blocklets too: whatever the class, the stored count
        // becomes the recount.
        if (stored != computed) {
            dun_cluster_set_reference_count(cluster, statistics, run->log, n, computed);
            modified = true;
        }
        // The recount has settled the doubt, so the mark goes even when the count was right, and
        // that alone makes the header modified.
        if (suspect) {
            dun_cluster_update_blocklet_flags(cluster, n, DUN_BLOCKLET_SUSPECT, false);
            modified = true;
        }
    }
    if (found.orphans != 0 && !run->skip_compact) {
        bool compacted = false;
        // The compaction is told through `modified` whether counts or flags have changed. This
        // branch does not release the cluster itself, and neither `cluster` nor `blocklets` is
        // used after the call.
        error = dun_compact_cluster(run->pool, run->view, cluster, &compacted, run->log, modified);
        // A pool whose compaction is switched off keeps its orphans, with their counts at 0.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
            es_destroy(error);
            error = nullptr;
        }
    } else {
        // The change must be marked before the release, after which the cluster may not be touched
        // here.
        if (modified) dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
        error = dun_cluster_view_release_cluster(run->view, cluster, 0);
    }
    if (found.orphans != 0 || found.high != 0 || found.low != 0 || found.tenure != 0) {
        DUN_LOG(run->log, LOG_LEVEL_WARNING,
                "Cluster %u had %lu orphan blocklets, %lu blocklets with high reference counts, %lu blocklets with low "
                "reference counts and %lu blocklets in tenure. Fixed.",
                record->cluster, static_cast<unsigned long>(found.orphans), static_cast<unsigned long>(found.high),
                static_cast<unsigned long>(found.low), static_cast<unsigned long>(found.tenure));
    }
    if (found.missing != 0) {
        DUN_LOG(run->log, LOG_LEVEL_WARNING, "Cluster %u is missing %lu referenced blocklets. NOT fixed.",
                record->cluster, static_cast<unsigned long>(found.missing));
    }
    // Added even when the compaction failed, since the counts had been compared by then.
    dun_verify_references_totals_add(totals, &found);
    return error;
}

void refs_update_thread(void *argument) {
    auto *run = static_cast<RefsRun *>(argument);
    // Each thread sums on its own and adds its totals once at the end, so the shared totals need
    // the mutex once per thread rather than once per cluster.
    dun_verify_references_totals_t mine{};
    errstack_t *error = nullptr;
    while (RefsRecord *record = refs_claim_record(run)) {
        if ((error = refs_update_one(run, record, &mine)) != nullptr) break;
        std::lock_guard<std::mutex> hold(run->mutex);
        refs_advance(run, ++run->done);
    }
    // Held for both the totals and the error. refs_keep_error would lock the same mutex a second
    // time, so the error is merged directly.
    std::lock_guard<std::mutex> hold(run->mutex);
    dun_verify_references_totals_add(&run->totals, &mine);
    run->error = es_keep_first(run->error, error);
}

// ---------------------------------------------------------------------------------------

errstack_t *refs_run_batch(RefsRun *run, size_t used) {
    // Runs the three phases in order. An error from creating the BLOB iterator is returned, while
    // errors of the phases stay in run->error and the result is null, so the caller has to look at
    // both.
    run->lowest = 0xFFFFFFFF;
    run->highest = 0;
    for (size_t i = 0; i < used; ++i) {
        run->lowest = std::min(run->lowest, run->records[i]->cluster);
        run->highest = std::max(run->highest, run->records[i]->cluster);
    }
    TRM_ASSERT(run->highest != 0, "No clusters in hash table.");

    refs_begin_phase(run, "Populating references array", used);
    // run->error is read without the mutex after this call, which counts on the threads having
    // ended when it returns.
    errstack_t *error = dun_misc_start_threads(&refs_populate_thread, run, "pop_refs", run->threads);
    if (error != nullptr) refs_keep_error(run, error);
    refs_end_phase(run);
    // Stopping here matters: a cluster whose prefixes were not loaded would send its references
    // through the slower lookup and leave its unreferenced blocklets without entries.
    if (run->error != nullptr) return nullptr;

    error = dun_blob_order_iterator_create_all(dun_dunmere_get_blob_tree(run->pool), run->log, &run->order);
    if (error != nullptr) return error;
    const uint64_t size = dun_blob_order_iterator_get_count(run->order);
    // Rounded up so that the slices cover all BLOBs in at most one per thread: 10 BLOBs on 4
    // threads give slices of 3, 3, 3 and 1. The minimum of 1 keeps a claim moving forward.
    run->slice = std::max<uint64_t>(1, (size + run->threads - 1) / run->threads);
    refs_begin_phase(run, "Calculating references", run->blob_estimate);
    error = dun_misc_start_threads(&refs_calculate_thread, run, "calc_refs", run->threads);
    if (error != nullptr) refs_keep_error(run, error);
    refs_end_phase(run);
    const uint64_t read = dun_blob_order_iterator_get_read_count(run->order);
    // The number of BLOBs read replaces the estimate as the progress total of the next batch; 1
    // stands in for 0.
    run->blob_estimate = read != 0 ? read : 1;
    dun_blob_order_iterator_destroy(run->order);
    run->order = nullptr;
    // Phase 3 must not follow an incomplete recount. It would store counts that are too low and
    // treat blocklets still in use as orphans, which can then be compacted away.
    if (run->error != nullptr) return nullptr;

    refs_begin_phase(run, "Updating clusters", used);
    error = dun_misc_start_threads(&refs_update_thread, run, "up_refs", run->threads);
    if (error != nullptr) refs_keep_error(run, error);
    refs_end_phase(run);
    return nullptr;
}

uint64_t refs_setting(const dun_dunmere_t *pool, uint64_t id) {
    // A negative setting becomes a very large number, so callers that narrow the result have to
    // clamp it first.
    return static_cast<uint64_t>(dun_settings_get_integer(dun_dunmere_get_settings(pool), id));
}

}  // namespace

void dun_verify_references_totals_add(dun_verify_references_totals_t *sum,
                                      const dun_verify_references_totals_t *totals) {
    sum->orphans += totals->orphans;
    sum->high += totals->high;
    sum->low += totals->low;
    sum->tenure += totals->tenure;
    sum->missing += totals->missing;
}

uint64_t dun_verify_references_batch_size(uint64_t budget, uint32_t capacity) {
    // Widened before the multiplication so that a large capacity cannot wrap. A capacity of 1000
    // gives 12161 per cluster; a budget of 1000000 then allows 82 clusters, and one of 12000
    // allows none and is raised to 1.
    const uint64_t per_cluster = 12 * uint64_t{capacity} + 161;
    const uint64_t batch = budget / per_cluster;
    return batch == 0 ? 1 : std::min<uint64_t>(batch, 0xFFFFFFFF);
}

errstack_t *dun_verify_references(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                  dun_cluster_iterator_t *iterator, bool skip_compact, trm_observe_t *observe,
                                  dun_verify_references_totals_t *totals) {
    // Cleared first, so a caller that gets an early error reads zeros rather than old values.
    if (totals != nullptr) *totals = dun_verify_references_totals_t{};
    uint64_t clusters = 0;
    if (errstack_t *error = dun_cluster_iterator_get_count(iterator, &clusters)) return error;
    RefsRun run;
    run.pool = pool;
    run.log = log;
    run.view = view;
    run.observe = observe;
    run.skip_compact = skip_compact;
    run.capacity = dun_cluster_capacity(dun_dunmere_get_settings(pool), dun_dunmere_get_states(pool));
    // The minimum is taken in 64 bits before the cast; a larger setting would otherwise lose its
    // high bits and could end up as a tiny threshold.
    run.tenure = static_cast<uint32_t>(std::min<uint64_t>(refs_setting(pool, DUN_SETTING_BlockletTenureThreshold_),
                                                          0xFFFFFFFF));
    run.reference_counting = refs_setting(pool, DUN_SETTING_ReferenceCounting_) == 1;
    run.compact_suspect = refs_setting(pool, DUN_SETTING_CompactBlockletsWithSuspectReferences) == 1;
    run.threads = dun_verify_blocklets_thread_count(dun_dunmere_get_settings(pool));
    const uint64_t batch =
        dun_verify_references_batch_size(refs_setting(pool, DUN_SETTING_ReferenceCountVerifyCacheSize), run.capacity);
    // Rounded up and used for the progress text: 10 clusters in batches of 4 make 3 batches, of 4,
    // 4 and 2.
    const uint64_t batches = std::max<uint64_t>(1, (clusters + batch - 1) / batch);
    uint64_t blobs = 0;
    if (errstack_t *error = dun_blob_tree_get_blob_count(dun_dunmere_get_blob_tree(pool), log, &blobs)) return error;
    run.blob_estimate = blobs != 0 ? blobs : 1;

    // No more records than clusters are made, however large the budget is.
    const uint64_t made = std::min(batch, clusters);
    run.records.reserve(made);
    for (uint64_t i = 0; i < made; ++i) {
        run.records.push_back(std::make_unique<RefsRecord>());
        run.records.back()->entries.reserve(run.capacity);
    }
    errstack_t *error = nullptr;
    uint64_t done = 0;
    bool exhausted = clusters == 0;
    // The loop ends when the expected number of clusters is reached, when the iterator yields 0
    // early, or at the first error.
    for (uint64_t k = 1; !exhausted && done < clusters && error == nullptr; ++k) {
        rope_t *text = rope_create_printf("%s: Batch %lu of %lu", "Verifying blocklet reference counts",
                                          static_cast<unsigned long>(k), static_cast<unsigned long>(batches));
        // Points into the rope, which therefore has to live until the batch is over, as the phases
        // build their progress names from it.
        run.batch_text = rope_get_data(text);
        const uint64_t wanted = std::min<uint64_t>(batch, clusters - done);
        // The last batch may be smaller. With 10 clusters and batches of 4, the third wants 2, so
        // two of the four records are dropped.
        if (run.records.size() > wanted) run.records.resize(wanted);
        run.table.clear();
        run.table.reserve(wanted);
        size_t used = 0;
        while (used < wanted) {
            uint32_t number = 0;
            if ((error = dun_cluster_iterator_next(iterator, &number)) != nullptr) break;
            if (number == 0) {
                exhausted = true;
                break;
            }
            RefsRecord *record = run.records[used].get();
            TRM_ASSERT(record->cluster == 0, "Unused cluster.");
            record->cluster = number;
            run.table.emplace(number, used);
            ++used;
        }
        // After an iterator error the clusters already collected are not processed.
        if (error == nullptr && used != 0) error = refs_run_batch(&run, used);
        // Brings the two error paths of refs_run_batch together. The run's pointer is then
        // cleared, so the error has one holder.
        error = es_keep_first(error, run.error);
        run.error = nullptr;
        run.table.clear();
        done += wanted;
        // Done after a failed batch as well, so no references are carried from one batch into the
        // next.
        for (auto &record : run.records) record->reset();
        rope_destroy(text);
        run.batch_text = nullptr;
    }
    // An error or a cancel in any batch leaves these states as they were, even though earlier
    // batches have already written their counts.
    if (error == nullptr) {
        dun_states_t *states = dun_dunmere_get_states(pool);
        dun_states_set(states, DUN_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        dun_states_set(states, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        dun_states_set(states, DUN_STATES_COMPACT_DISABLED, 0);
    }
    // Also filled in after an error, with what the clusters updated so far have contributed.
    if (totals != nullptr) *totals = run.totals;
    return error;
}

errstack_t *dun_verify_references_limited(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                          bool skip_compact, trm_observe_t *observe, const array_t *clusters,
                                          dun_verify_references_totals_t *totals) {
    // Needed here too, because a rejected cluster list returns before dun_verify_references could
    // clear the totals.
    if (totals != nullptr) *totals = dun_verify_references_totals_t{};
    dun_cluster_iterator_t *iterator = nullptr;
    if (clusters != nullptr) {
        const uint64_t count = array_get_length(clusters);
        std::vector<uint32_t> sorted(count);
        // Copied into a vector for sorting, so the caller's array keeps its order.
        for (uint64_t i = 0; i < count; ++i) memcpy(&sorted[i], array_get_element(clusters, i), sizeof(uint32_t));
        std::sort(sorted.begin(), sorted.end());
        const uint32_t limit = dun_cluster_view_get_cluster_limit(view);
        // After sorting, one look at each end checks the whole list: with a limit of 50, the list
        // 7, 51, 3 becomes 3, 7, 51 and fails on 51. An empty list has no ends, hence the tests
        // before back and front.
        if (!sorted.empty() && sorted.back() > limit) {
            return es_create(DUN_ERROR_BAD_VALUE,
                             "%u is not a valid cluster number. The highest cluster number in the dunmere is %u.",
                             sorted.back(), limit);
        }
        // The iterator uses 0 to say that it has ended, so a 0 in the list could not be told apart
        // from the end.
        if (!sorted.empty() && sorted.front() == 0) {
            return es_create(DUN_ERROR_BAD_VALUE, "%u is not a valid cluster number. Cluster numbers start at %u.", 0u,
                             1u);
        }
        // One above the count, so the minimum length stays above zero for an empty list.
        array_t *copy = array_create_min_length(sizeof(uint32_t), count + 1);
        for (uint32_t n : sorted) array_append(copy, &n);
        iterator = dun_cluster_iterator_create_array(view, copy);
    } else if (errstack_t *error = dun_cluster_iterator_create_flagged(view, &iterator)) {
        return error;
    }
    errstack_t *error = dun_verify_references(pool, log, view, iterator, skip_compact, observe, totals);
    dun_cluster_iterator_destroy(iterator);
    return error;
}
