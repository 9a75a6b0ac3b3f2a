// dunmere/lib/dun_release.cpp: blocklet reference release, cluster compaction with its index
// clean-up, and the remainder record of a cancelled release.
#include "dunmere/lib/dun_release.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_blocklet_quarantine.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_metrics.h"

// Gives back the references a BLOB holds on its blocklets, one chunk of BLOB positions at a time.
// A chunk is read into sort records, sorted so that a cluster's records lie together, and applied
// with one cluster held at a time. Leaving a cluster releases or compacts it, then drops the
// copies of blocklets that no longer need duplicates. A Release object carries the settings, the
// current chunk and the statistics through these steps. When termination or a full disk interrupts
// the walk, the blocklets not yet released are saved in a cancelled BLOB record.
static_assert(sizeof(dun_sort_record_t) == DUN_RELEASE_RECORD_BYTES, "A sort record is 32 bytes.");

namespace {

std::atomic<dun_release_cancel_probe_fn> g_release_probe{nullptr};
std::atomic<void *> g_release_probe_context{nullptr};

// The assertion guards the cast: an array with another element size would be read at wrong
// offsets.
dun_sort_record_t *release_records(array_t *records) {
    TRM_ASSERT(array_get_element_size(records) == sizeof(dun_sort_record_t), "Invalid array size.");
    return static_cast<dun_sort_record_t *>(array_get_data(records));
}

// Sorts in place and does not keep the order of equal records. A caller that relies on that order
// needs std::stable_sort, as dun_sort_by_group does.
template <typename Less>
void release_sort(array_t *records, Less less) {
    dun_sort_record_t *first = release_records(records);
    std::sort(first, first + array_get_length(records), less);
}

// The cluster number is not compared. Should two clusters share a log position, their records
// would interleave by BLOB position; release_chunk copes, because it changes the held cluster
// whenever the number changes.
bool release_by_cluster_and_position(const dun_sort_record_t &a, const dun_sort_record_t &b) {
    if (a.header_log_position != b.header_log_position) return a.header_log_position < b.header_log_position;
    return a.blocklet_index < b.blocklet_index;
}

// Indexes of the statistics list.
enum : size_t {
    // Each byte index is directly followed by its blocklet index, since ReleaseStatistics::add
    // writes the two as a pair. RELEASE_STAT_END is the slot of the list's end mark, not a
    // statistic.
    RELEASE_STAT_INPUT_BYTES,
    RELEASE_STAT_INPUT_BLOCKLETS,
    RELEASE_STAT_FILTERED_BYTES,
    RELEASE_STAT_FILTERED_BLOCKLETS,
    RELEASE_STAT_COPY_FILTERED_BYTES,
    RELEASE_STAT_COPY_FILTERED_BLOCKLETS,
    RELEASE_STAT_END,
    RELEASE_STAT_PAIRS,
};

// Amounts gathered over the whole release, each blocklet counted once per sort record;
// dun_release_blocklets multiplies them by the BLOB's references before subtracting them.
struct ReleaseStatistics {
    // The rows must follow the order of the indexes above. The filtered statistics appear twice,
    // so the BLOB's own blocklets and dropped copies are summed apart but reach the same two
    // counters.
    dun_statistics_pair_t pairs[RELEASE_STAT_PAIRS] = {
        {DUN_STAT_INPUT_BYTES, 0},        {DUN_STAT_INPUT_BLOCKLETS, 0}, {DUN_STAT_FILTERED_BYTES, 0},
        {DUN_STAT_FILTERED_BLOCKLETS, 0}, {DUN_STAT_FILTERED_BYTES, 0},  {DUN_STAT_FILTERED_BLOCKLETS, 0},
        {DUN_STATISTICS_COUNT, 0},
    };
    // `first` must be one of the byte indexes. For example, add(RELEASE_STAT_FILTERED_BYTES, 4096)
    // adds 4096 to pairs[2] and 1 to pairs[3].
    void add(size_t first, int64_t bytes) {
        TRM_ASSERT(pairs[0].number == DUN_STAT_INPUT_BYTES && pairs[3].number == DUN_STAT_FILTERED_BLOCKLETS &&
                       pairs[RELEASE_STAT_END].number == DUN_STATISTICS_COUNT,
                   "Unexpected statistics array.");
        pairs[first].amount += bytes;
        pairs[first + 1].amount += 1;
    }
};

// The cluster the release holds, and what finishing it must do.
struct ReleaseHeld {
    // Null while nothing is held, which includes the time after release_finish_held has given the
    // cluster up.
    dun_cluster_t *cluster = nullptr;
    // Set once a count in this cluster falls to 0; release_finish_held then compacts the cluster
    // instead of just releasing it.
    bool unreferenced = false;
    std::vector<dun_blocklet_hash_t> dropped;   // duplicates whose copies go
};

// State of one dun_release_blocklets call. The chunk fields and the quarantine are renewed for
// each chunk, while `statistics` and `missing` add up over the whole call.
struct Release {
    dun_dunmere_t *pool = nullptr;
    dun_cluster_view_t *view = nullptr;
    dun_blob_t *blob = nullptr;
    uint32_t decrement = 0;
    bool no_compact = false;
    dun_statistics_operation_t *deletion = nullptr;
    log_t *log = nullptr;
    // Lives for one chunk and is null between chunks, so reporting code has to test it.
    dun_blocklet_quarantine_t *quarantine = nullptr;
    ReleaseStatistics statistics;
    // Once set it stays set: a missing blocklet does not stop the release, it only leads to one
    // summary warning at the end.
    bool missing = false;
    uint64_t chunk_first = 0;   // the chunk's BLOB positions
    uint64_t chunk_count = 0;
    // The full hashes of the chunk's blocklets by position in the chunk, kept while it is read
    // when the BLOB holds hashes as wide as the pool's (empty otherwise).
    uint64_t hash_width = 0;
    std::vector<uint8_t> chunk_hashes;
};

// Asked before each record. `handled` is the number of sort records of this chunk already passed,
// not a BLOB position. A probe result of 0 falls through to the real termination check.
errstack_t *release_check_cancel(Release &r, uint64_t handled) {
    if (dun_release_cancel_probe_fn probe = g_release_probe.load()) {
        if (const int32_t code = probe(g_release_probe_context.load(), r.chunk_first, r.chunk_count, handled)) {
            errstack_t *error = es_create(code, "Internal reference #%s.", "85313D3A");
            if (code == DUN_ERROR_TERMINATING) {
                es_push(error, "Hard terminating, operation cancelled.");
            } else {
                es_push(error, "%s.", strerror(ENOSPC));
            }
            return error;
        }
    }
    return dun_wrapper_check_hard_terminate(DUN_ERROR_TERMINATING, r.log, "85313D3A");
}

// Compaction is only a follow-up here, since the counts are already lowered. DUN_ERROR_AGAIN
// therefore does not fail the release; any other error is passed on.
errstack_t *release_ignore_disabled(errstack_t *error) {
    if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
        es_destroy(error);
        return nullptr;
    }
    return error;
}

// `old_count` has to be the count read before the decrement, because the entry fetched below
// already shows the lowered one and serves only for its hash.
void release_report_low(Release &r, dun_cluster_t *cluster, uint32_t n, uint32_t old_count) {
    DUN_LOG(r.log, LOG_LEVEL_WARNING, "Blocklet %u of cluster %u had reference count %u, lowered by %u.", n,
            dun_cluster_get_number(cluster), old_count, r.decrement);
    if (r.quarantine == nullptr) return;
    // With two ten-digit counts the text takes 70 characters and its terminator, so 96 bytes are
    // enough.
    char text[96];
    snprintf(text, sizeof text, "reference count was %u and we tried to decrement by %u", old_count, r.decrement);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, n, &entry);
    dun_blocklet_quarantine_report(r.quarantine, r.view, dun_cluster_get_number(cluster), n, &entry.hash,
                                   "Blocklet reference counts were found to be low", text);
}

// Drops the copies of the blocklets whose duplicate flag the release cleared: their index
// entries go and their counts fall to 0; each copy's cluster is compacted once it is done.
errstack_t *release_drop_copies(Release &r, uint32_t excluded, const std::vector<dun_blocklet_hash_t> &hashes) {
    errstack_t *error = nullptr;
    // Number of the last copy's cluster, still to be compacted; 0 means none. Waiting for the
    // number to change compacts a run of copies once: for copies in clusters 7, 7 and 9, cluster 7
    // is compacted when 9 comes up, and 9 after the loop.
    uint32_t previous = 0;
    for (const dun_blocklet_hash_t &hash : hashes) {
        dun_cycle_lock_t lock{};
        // The hash stays locked across the lookup and the removal, so the entry removed is the one
        // the lookup found. The lock is dropped before the count is touched.
        dun_index_lock_hash_stable(r.pool->index, r.log, hash.digest, &lock);
        dun_cluster_t *copy = nullptr;
        int32_t n = -1;
        bool collision = false;
        // `excluded` is the number of the cluster that held the original, so the lookup is after
        // the copy in some other cluster. Finding none is no error; the hash is then skipped.
        error = dun_blocklet_matcher_find_in_index(r.pool, r.view, r.log, nullptr, excluded, &hash, &lock, &copy, &n,
                                                   &collision);
        if (error == nullptr && copy != nullptr && n >= 0) {
            error = dun_index_remove_entry(r.pool->index, r.log, &lock, hash.digest, dun_cluster_get_number(copy));
        }
        dun_index_unlock(r.pool->index, r.log, &lock);
        if (error == nullptr && copy != nullptr && n >= 0) {
            const uint32_t number = dun_cluster_get_number(copy);
            dun_cluster_blocklet_entry_t entry;
            // Read before the decrement, so that the checks below see the old count and flags.
            dun_cluster_get_blocklet_entry(copy, static_cast<uint32_t>(n), &entry);
            bool suspect = false;
            // Lowers by 1 and not by r.decrement: the copy is held by its original, however many
            // references the BLOB gives back.
            const uint32_t left = dun_cluster_decrement_references(r.log, copy, r.pool->statistics,
                                                                   static_cast<uint32_t>(n), 1, r.deletion, &suspect);
            if (suspect) release_report_low(r, copy, static_cast<uint32_t>(n), entry.reference_count);
            // A copy is only ever referenced by its original: anything else is a damaged table,
            // logged and left to the reference verification.
            if ((entry.flags & DUN_RELEASE_COPY) == 0 || left != 0) {
                DUN_LOG(r.log, LOG_LEVEL_WARNING,
                        "Blocklet %d of cluster %u is not a blocklet copy with one reference (flags 0x%X, %u left).",
                        n, number, entry.flags, left);
            }
            // Only the filtered amounts are counted for a copy. Its input bytes were already
            // counted with the original in release_one.
            if ((entry.flags & DUN_RELEASE_FILTERED) != 0) {
                r.statistics.add(RELEASE_STAT_COPY_FILTERED_BYTES, entry.length);
            }
            // The copy is given up before any compaction, and the pointer cleared so that the
            // release further down does not give it back a second time.
            error = dun_cluster_view_release_cluster(r.view, copy, 0);
            copy = nullptr;
            if (error == nullptr && previous != 0 && previous != number && !r.no_compact) {
                bool compacted = false;
                error = release_ignore_disabled(
                    dun_compact_cluster_number(r.pool, r.view, previous, &compacted, r.log));
            }
            previous = number;
        }
        // Reached with a cluster still held when the index removal failed or no blocklet number
        // was found. The first error is the one kept.
        if (copy != nullptr) error = es_keep_first(error, dun_cluster_view_release_cluster(r.view, copy, 0));
        if (error != nullptr) return error;
    }
    // The loop compacts a cluster only when a later copy lies elsewhere, so the last one is still
    // waiting here.
    if (previous != 0 && !r.no_compact) {
        bool compacted = false;
        error = release_ignore_disabled(dun_compact_cluster_number(r.pool, r.view, previous, &compacted, r.log));
    }
    return error;
}

// Gives up the held cluster and does what its records left to do. With nothing held it does
// nothing, so release_chunk can call it both at a cluster change and once more after the loop.
errstack_t *release_finish_held(Release &r, ReleaseHeld &held) {
    if (held.cluster == nullptr) return nullptr;
    dun_cluster_t *cluster = held.cluster;
    const uint32_t number = dun_cluster_get_number(cluster);
    // Cleared before anything can fail, so that a later call cannot release the same cluster
    // twice.
    held.cluster = nullptr;
    errstack_t *error = nullptr;
    // Both branches give the cluster up exactly once, since dun_compact_cluster releases it
    // itself. With no_compact set, blocklets with count 0 stay in the cluster.
    if (held.unreferenced && !r.no_compact) {
        bool compacted = false;
        error = release_ignore_disabled(dun_compact_cluster(r.pool, r.view, cluster, &compacted, r.log, true));
    } else {
        error = dun_cluster_view_release_cluster(r.view, cluster, 0);
    }
    held.unreferenced = false;
    std::vector<dun_blocklet_hash_t> dropped;
    // The swap empties the list for the next cluster. Copies are looked up only now, after the
    // original's cluster was given up, so this code does not hold two clusters together.
    dropped.swap(held.dropped);
    if (error == nullptr && !dropped.empty()) error = release_drop_copies(r, number, dropped);
    return error;
}

// Lowers one blocklet's count in the held cluster.
void release_one(Release &r, ReleaseHeld &held, const dun_sort_record_t &record) {
    dun_cluster_t *cluster = held.cluster;
    // The rebuild sets counts to 0 and later adds back the references of each flagged BLOB. While
    // this BLOB still has the flag, its references are not in a suspect cluster's counts, and
    // lowering them would take away references of other BLOBs. In a cluster that is not suspect
    // the counts still include this BLOB, so they are lowered as usual.
    if (dun_blob_get_flag(r.blob, DUN_BLOB_FLAG_REFERENCES_REQUIRED) && dun_cluster_references_suspect(cluster)) {
        return;
    }
    const uint64_t pool_width = r.hash_width;
    const bool check_full = pool_width != 0;
    // Hashes are stored by BLOB position, not by reading order, so this holds for both directions
    // and after sorting. With chunk_first 1000, position 1003 and a width of 32, the hash starts
    // at byte 96.
    const uint8_t *expected =
        check_full ? r.chunk_hashes.data() + (record.blocklet_index - r.chunk_first) * pool_width : nullptr;
    const int64_t found = dun_cluster_find_hash_prefix(cluster, record.prefix);
    if (found < 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(&record.prefix);
        DUN_LOG(r.log, LOG_LEVEL_WARNING,
                "Error deleting blocklet with partial hash %02X%02X%02X%02X%02X%02X%02X%02X in cluster %u: blocklet "
                "is missing.",
                p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], record.cluster);
        // A missing blocklet is no error: it is skipped, adds nothing to the statistics, and the
        // release goes on.
        r.missing = true;
        return;
    }
    const auto n = static_cast<uint32_t>(found);
    dun_cluster_blocklet_entry_t entry;
    dun_cluster_get_blocklet_entry(cluster, n, &entry);
    // The lookup compares only the 64-bit prefix, so another blocklet could match. If the full
    // hashes differ, its count is left alone, as lowering it would take a reference from a
    // blocklet this BLOB does not use.
    if (check_full && memcmp(entry.hash.digest, expected, pool_width) != 0) {
        char have[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
        char want[2 * DUN_BLOCKLET_HASH_MAX_WIDTH + 1];
        dun_bytes_to_ascii(entry.hash.digest, pool_width, have);
        dun_bytes_to_ascii(expected, pool_width, want);
        char text[512];
        snprintf(text, sizeof text,
                 "partial hash %lX matched blocklet %u in cluster %u with full hash %s. BLOB being deleted expected a "
                 "blocklet with full hash %s.",
                 static_cast<unsigned long>(record.prefix), n, record.cluster, have, want);
        DUN_LOG(r.log, LOG_LEVEL_WARNING, "Inconsistency found while deleting blocklet: %s", text);
        if (r.quarantine != nullptr) {
            dun_blocklet_quarantine_report(r.quarantine, r.view, record.cluster, n, &entry.hash,
                                           "Blocklet partial hash inconsistency was found", text);
        }
        return;
    }
    bool suspect = false;
    const uint32_t left =
        dun_cluster_decrement_references(r.log, cluster, r.pool->statistics, n, r.decrement, r.deletion, &suspect);
    // `entry` was filled before the decrement and so still holds the old count for the report.
    if (suspect) release_report_low(r, cluster, n, entry.reference_count);
    if (left == 0) held.unreferenced = true;
    const auto threshold = static_cast<uint64_t>(dun_dunmere_get_setting(r.pool, DUN_SETTING_DeduplicateThreshold));
    // At or below the threshold the blocklet no longer needs its duplicates. With a threshold of
    // 100, a count of 103 lowered by 3 leaves 100 and drops them, while 101 would keep them.
    // Clearing the flag first means that another record for the same blocklet does not queue the
    // hash again.
    if ((left == 0 || left <= threshold) && (entry.flags & DUN_RELEASE_HAS_DUPLICATES) != 0) {
        dun_cluster_update_blocklet_flags(cluster, n, DUN_RELEASE_HAS_DUPLICATES, false);
        // Only queued here, because this cluster is still held; release_finish_held drops the
        // copies.
        held.dropped.push_back(entry.hash);
    }
    r.statistics.add(RELEASE_STAT_INPUT_BYTES, entry.length);
    if ((entry.flags & DUN_RELEASE_FILTERED) != 0) r.statistics.add(RELEASE_STAT_FILTERED_BYTES, entry.length);
}

// The distinct clusters of a chunk, for the session journal.
array_t *release_chunk_clusters(array_t *records) {
    // Records 7, 3, 7 give the list 3, 7. The caller destroys the array.
    const dun_sort_record_t *first = release_records(records);
    std::vector<uint32_t> numbers;
    numbers.reserve(array_get_length(records));
    for (uint64_t i = 0; i < array_get_length(records); i++) numbers.push_back(first[i].cluster);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // The extra element keeps the requested length above 0 when a chunk has no records, as when it
    // holds only pattern blocklets.
    array_t *clusters = array_create_min_length(sizeof(uint32_t), numbers.size() + 1);
    if (!numbers.empty()) array_append_many(clusters, numbers.data(), numbers.size());
    return clusters;
}

// The chunk's sort records from BLOB positions first .. first + n - 1. *corrupt: the blocklet
// list is damaged, the walk ends after this chunk.
errstack_t *release_read_chunk(Release &r, uint64_t first, uint64_t n, bool reverse, dun_blob_blocklet_t *blocklet,
                               array_t *records, bool *corrupt) {
    array_clear(records);
    if (errstack_t *error = dun_cluster_view_open_cache(r.view, r.log)) return error;
    // Used by the reverse walk only: for each cluster, the first position met, which is its
    // highest in this chunk.
    std::unordered_map<uint32_t, uint64_t> groups;
    // A BLOB's blocklets come in runs of one cluster: its log entry is asked for once a run.
    bool have_entry = false;
    uint32_t entry_cluster = 0;
    uint32_t entry = 0;
    // Slots of pattern blocklets may keep bytes from an earlier chunk. They are not read, because
    // such blocklets get no sort record.
    r.chunk_hashes.resize(n * r.hash_width);
    for (uint64_t k = 0; k < n; k++) {
        // With first 100 and n 50, the reverse walk reads positions 149 down to 100.
        const uint64_t index = reverse ? first + n - 1 - k : first + k;
        errstack_t *error = dun_blob_get_blocklet(r.blob, index, r.log, blocklet);
        if (error != nullptr) {
            // Only damage to the list itself is tolerated: the records gathered so far are still
            // released and the walk then ends. Any other error stops the release.
            if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
            DUN_LOG(r.log, LOG_LEVEL_WARNING, "Error deleting blocklets, blocklet list corrupt. Ignored.");
            es_destroy(error);
            *corrupt = true;
            return nullptr;
        }
        // A pattern blocklet counts as input but gets no sort record, so no cluster is looked up
        // and no count is lowered for it.
        if (dun_blob_blocklet_test_flag(blocklet, DUN_BLOB_BLOCKLET_FLAG_PATTERN)) {
            r.statistics.add(RELEASE_STAT_INPUT_BYTES, dun_blob_blocklet_get_length(blocklet));
            continue;
        }
        const uint32_t cluster = dun_blob_blocklet_get_cluster(blocklet);
        if (r.hash_width != 0) {
            dun_blob_blocklet_get_hash(blocklet, r.chunk_hashes.data() + (index - first) * r.hash_width, r.hash_width);
        }
        if (!have_entry || cluster != entry_cluster) {
            entry = dun_cluster_view_get_header_log_entry(r.view, cluster);
            entry_cluster = cluster;
            have_entry = true;
        }
        dun_sort_record_t record;
        dun_sort_record_fill(&record, cluster, dun_blob_blocklet_get_hash_key(blocklet), entry, index);
        // try_emplace keeps the first value, so a cluster's records share one group. If positions
        // 9, 8 and 7 lie in clusters 5, 6 and 5, their groups are 9, 8 and 9, and
        // dun_sort_by_group yields 9, 7, 8. This must follow the fill, which resets the group.
        if (reverse) record.group_position = groups.try_emplace(cluster, index).first->second;
        array_append(records, &record);
    }
    return nullptr;
}

// Handles the sorted records of one chunk; *done counts those handled (all but the ones a
// cancellation or a full disk left).
errstack_t *release_chunk(Release &r, dun_session_journal_t *journal, array_t *records, uint64_t *done) {
    *done = 0;
    array_t *clusters = release_chunk_clusters(records);
    // The journal lists the chunk's clusters before the first count changes, and they are closed
    // only after the last cluster has been finished.
    errstack_t *error = dun_session_journal_open_clusters(journal, r.log, clusters);
    if (error != nullptr) {
        array_destroy(clusters);
        return error;
    }
    const uint32_t limit = dun_cluster_view_get_cluster_limit(r.view);
    const dun_sort_record_t *first = release_records(records);
    ReleaseHeld held;
    bool held_missing = false;   // the record's cluster does not exist
    uint32_t held_number = 0;
    const uint64_t count = array_get_length(records);
    uint64_t i = 0;
    for (; i < count && error == nullptr; i++) {
        // Checked before the record is touched, so on a cancellation `i` is both the number
        // handled and the first one left. Stopping at 3 means that records 0 to 2 were passed and
        // those from 3 on go to the remainder.
        if ((error = release_check_cancel(r, i)) != nullptr) break;
        const dun_sort_record_t &record = first[i];
        // A number past the cluster limit cannot be looked up. The record is skipped and the held
        // cluster stays held for the records that follow.
        if (record.cluster > limit) {
            r.missing = true;
            continue;
        }
        if (held.cluster == nullptr || record.cluster != held_number) {
            // The cluster was already found not to exist, so its other records are passed over
            // without asking the view again.
            if (held_missing && record.cluster == held_number) continue;
            // The previous cluster is finished before the next is fetched, which keeps a single
            // cluster held.
            if ((error = release_finish_held(r, held)) != nullptr) break;
            held_number = record.cluster;
            error = dun_cluster_view_get_cluster(r.view, r.log, record.cluster, 0, &held.cluster);
            if (error != nullptr) break;
            // A null cluster without an error means that it does not exist; its number is
            // remembered to skip the rest of its records.
            held_missing = held.cluster == nullptr;
            if (held_missing) continue;
        }
        release_one(r, held, record);
    }
    *done = dun_release_cut_short(error) ? i : count;
    // Runs after the handled count is set: if the loop got through all records, a full disk here
    // leaves none of this chunk for the remainder. This and the journal close run even after an
    // error, and the earliest error is returned.
    error = es_keep_first(error, release_finish_held(r, held));
    error = es_keep_first(error, dun_session_journal_close_clusters(journal, r.log, clusters));
    array_destroy(clusters);
    return error;
}

}  // namespace

void dun_sort_record_fill(dun_sort_record_t *record, uint32_t cluster, uint64_t prefix, uint32_t header_log_position,
                          uint64_t blocklet_index) {
    record->prefix = prefix;
    record->cluster = cluster;
    record->header_log_position = header_log_position;
    // Only a reverse walk gives the record a group afterwards.
    record->group_position = DUN_SORT_RECORD_NO_GROUP;
    record->blocklet_index = blocklet_index;
}

// Comparing the cluster after the log position keeps each cluster's records together even where
// positions are equal.
void dun_sort_by_cluster_and_hash(array_t *records) {
    release_sort(records, [](const dun_sort_record_t &a, const dun_sort_record_t &b) {
        if (a.header_log_position != b.header_log_position) return a.header_log_position < b.header_log_position;
        if (a.cluster != b.cluster) return a.cluster < b.cluster;
        return a.prefix < b.prefix;
    });
}

void dun_sort_by_cluster_and_position(array_t *records) { release_sort(records, release_by_cluster_and_position); }

void dun_sort_by_position(array_t *records) {
    release_sort(records, [](const dun_sort_record_t &a, const dun_sort_record_t &b) {
        return a.blocklet_index < b.blocklet_index;
    });
}

// Within a group the records stay in the order the reverse walk met them (descending
// positions), so a group is one cluster visited once.
void dun_sort_by_group(array_t *records) {
    dun_sort_record_t *first = release_records(records);
    // Records of a group compare equal, so only a stable sort keeps their reading order. Groups
    // run from high to low because the reverse walk meets the highest positions first.
    std::stable_sort(first, first + array_get_length(records),
                     [](const dun_sort_record_t &a, const dun_sort_record_t &b) {
                         return a.group_position > b.group_position;
                     });
}

uint64_t dun_release_chunk_size(uint64_t buffer_bytes, uint64_t count) {
    // The record size asserted at the top turns bytes into records: 1048576 bytes hold 32768. A
    // buffer smaller than one record still gives 1, without which the release loop would not
    // advance. The result is also capped at `count`, so 1000 blocklets reserve 1000 records.
    const uint64_t size = std::max<uint64_t>(buffer_bytes / DUN_RELEASE_RECORD_BYTES, 1);
    return std::min(size, std::max<uint64_t>(count, 1));
}

void dun_release_set_cancel_probe(dun_release_cancel_probe_fn probe, void *context) {
    // The context is stored before the probe, and release_check_cancel loads the probe first, so a
    // reader that sees the new probe also finds its context.
    g_release_probe_context.store(context);
    g_release_probe.store(probe);
}

// Takes over the held cluster: it is released whether or not compaction succeeds, and the caller
// must not use it afterwards.
errstack_t *dun_compact_cluster(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_cluster_t *cluster,
                                bool *compacted, log_t *log, bool modified, uint64_t *reclaimed) {
    *compacted = false;
    if (reclaimed != nullptr) *reclaimed = 0;
    const uint32_t number = dun_cluster_get_number(cluster);
    // Collected before the compaction removes these blocklets from the cluster; afterwards their
    // index entries could no longer be named.
    array_t *hashes = dun_cluster_header_unreferenced_hashes(dun_cluster_get_header(cluster));
    uint64_t freed = 0;
    errstack_t *error = dun_cluster_view_compact_cluster(view, log, cluster, &freed, compacted);
    // What the copy of the body takes until it replaces the old one.
    const uint64_t copy = *compacted && freed != 0 ? dun_cluster_get_data_end(cluster) : 0;
    if (reclaimed != nullptr) *reclaimed = freed;
    // Marked before the release, so that counts the caller lowered are kept even if nothing was
    // compacted.
    if (modified) dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
    error = es_keep_first(error, dun_cluster_view_release_cluster(view, cluster, 0));
    // Index entries go only if the blocklets really left the cluster. The cluster is already
    // released, so no hash lock is taken while it is held.
    if (error == nullptr && *compacted && pool->index != nullptr) {
        for (uint64_t i = 0; i < array_get_length(hashes) && error == nullptr; i++) {
            const auto *hash = static_cast<const dun_blocklet_hash_t *>(array_get_element(hashes, i));
            dun_cycle_lock_t lock{};
            dun_index_lock_hash_stable(pool->index, log, hash->digest, &lock);
            // The cluster number goes with the hash, because the same hash may also be stored in
            // another cluster.
            error = dun_index_remove_entry(pool->index, log, &lock, hash->digest, number);
            dun_index_unlock(pool->index, log, &lock);
        }
    }
    array_destroy(hashes);
    // On a disk too full for the copy beside what the pool's reserve lacks, the copy is written
    // (into the reserve's room) and put in place under its durable header, freeing the old body,
    // before the next cluster is copied: each copy finds the whole reserve again, and a delete's
    // room comes back however many clusters it compacts.
    const char *root = rope_get_data(pool->root_directory);
    if (error == nullptr && copy != 0 && !dun_disk_reserve_leaves_room(root, copy)) {
        error = dun_cluster_view_flush(view, log);
        dun_disk_reserve_top_up(root);
    }
    return error;
}

errstack_t *dun_compact_cluster_number(dun_dunmere_t *pool, dun_cluster_view_t *view, uint32_t cluster,
                                       bool *compacted, log_t *log, uint64_t *reclaimed) {
    *compacted = false;
    if (reclaimed != nullptr) *reclaimed = 0;
    dun_cluster_t *held = nullptr;
    if (errstack_t *error = dun_cluster_view_get_cluster(view, log, cluster, 40, &held)) return error;
    // A cluster that does not exist is no error: nothing was compacted and 0 bytes were reclaimed.
    if (held == nullptr) return nullptr;
    return dun_compact_cluster(pool, view, held, compacted, log, true, reclaimed);
}

namespace {

// A cancelled record beside `blob` with `list`, then `blob`'s blocklets first .. first + count - 1.
errstack_t *release_write_remainder(dun_dunmere_t *pool, dun_blob_t *blob, const dun_blob_blocklet_list_t *list,
                                    uint64_t first, uint64_t count, uint32_t blob_references,
                                    uint32_t blocklet_references, log_t *log) {
    dun_blob_t *remainder = nullptr;
    // The remainder takes over the hash width and the non-linear support of the BLOB, since it
    // receives that BLOB's blocklets.
    errstack_t *error = dun_blob_tree_new_blob(pool->blob_tree, log, dun_blob_get_hash_width(blob),
                                               dun_blob_get_flag(blob, DUN_BLOB_FLAG_SUPPORT_NON_LINEAR), &remainder);
    if (error != nullptr) return error;
    dun_blob_set_flag(remainder, log, DUN_BLOB_FLAG_CANCELLED, true);
    // `blocklet_references` is the decrement of the interrupted release, so the stored record
    // keeps how far each remaining blocklet is still to be lowered.
    dun_blob_replace_reference_counts(remainder, log, blob_references, blocklet_references);
    if (list != nullptr && dun_blob_blocklet_list_get_count(list) != 0) {
        error = dun_blob_append_blocklet_list(remainder, list, log);
    }
    if (error == nullptr && count != 0) error = dun_blob_copy_range(remainder, blob, first, count, log);
    // Saved only when both the list and the range were copied in full. The object is destroyed
    // either way.
    if (error == nullptr) error = dun_blob_save(remainder, log);
    dun_blob_destroy(remainder);
    return error;
}

// `text` needs two characters per tag byte and a terminator; callers pass DUN_BLOB_TAG_TEXT_SIZE.
void release_tag_text(dun_blob_t *blob, char *text) {
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(blob, tag);
    dun_bytes_to_ascii(tag, dun_blob_get_tag_width(blob), text);
}

// The blocklets of the unprocessed sort records, in BLOB order.
errstack_t *release_unprocessed_list(dun_blob_t *blob, array_t *records, uint64_t done, log_t *log,
                                     dun_blob_blocklet_list_t **out) {
    array_t *left = array_create_min_length(sizeof(dun_sort_record_t), array_get_length(records) - done + 1);
    // Takes the records from `done` on in their sorted order, hence the sort by position that
    // follows. The chunk's pattern blocklets are not among them; they had no reference to give
    // back.
    for (uint64_t i = done; i < array_get_length(records); i++) array_append(left, array_get_element(records, i));
    dun_sort_by_position(left);
    dun_blob_blocklet_list_t *list = dun_blob_new_blocklet_list(blob);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < array_get_length(left) && error == nullptr; i++) {
        const auto *record = static_cast<const dun_sort_record_t *>(array_get_element(left, i));
        // A sort record holds only a hash prefix, so the whole blocklet is read from the BLOB
        // again.
        error = dun_blob_get_blocklet(blob, record->blocklet_index, log, blocklet);
        if (error == nullptr) dun_blob_blocklet_list_append_blocklet(list, blocklet);
    }
    dun_blob_blocklet_destroy(blocklet);
    array_destroy(left);
    // On failure the partial list is destroyed here; on success it belongs to the caller.
    if (error != nullptr) {
        dun_blob_blocklet_list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}

}  // namespace

errstack_t *dun_blob_create_remainder(dun_dunmere_t *pool, dun_blob_t *blob, uint64_t start,
                                      const dun_blob_blocklet_list_t *list, uint32_t blob_references,
                                      uint32_t blocklet_references, log_t *log) {
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    // A start at or past the end gives a range of 0 instead of wrapping around, and only `list` is
    // written.
    return release_write_remainder(pool, blob, list, start, start < count ? count - start : 0, blob_references,
                                   blocklet_references, log);
}

// Lowers the counts of the first `count` blocklets by `decrement`, from the front or, with
// `reverse`, from the back. `blob_references` scales only the statistics and is noted in a
// remainder; it does not change how far a count is lowered.
errstack_t *dun_release_blocklets(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_session_journal_t *journal,
                                  dun_blob_t *blob, uint64_t count, uint32_t blob_references, uint32_t decrement,
                                  bool no_compact, bool reverse, bool update_statistics,
                                  dun_statistics_operation_t *deletion, log_t *log) {
    if (dun_dunmere_get_setting(pool, DUN_SETTING_ReferenceCounting_) == 0) return nullptr;
    const uint64_t started = trm_metrics_now();
    Release r;
    r.pool = pool;
    r.view = view;
    r.blob = blob;
    r.decrement = decrement;
    r.no_compact = no_compact;
    r.deletion = deletion;
    r.log = log;
    const uint64_t pool_width = dun_dunmere_get_hash_width(pool);
    // If the widths differ, hash_width stays 0 and blocklets are matched by their prefix alone.
    if (dun_blob_get_hash_width(blob) == pool_width) r.hash_width = pool_width;
    const auto buffer = static_cast<uint64_t>(dun_dunmere_get_setting(pool, DUN_SETTING_DeleteBufferSize_));
    const uint64_t chunk = dun_release_chunk_size(buffer, count);
    array_t *records = array_create_min_length(sizeof(dun_sort_record_t), chunk);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    errstack_t *error = nullptr;
    uint64_t released = 0;   // blocklets of the finished chunks
    uint64_t first = 0;      // the current chunk
    uint64_t n = 0;
    uint64_t done_in_chunk = 0;
    bool corrupt = false;
    while (released < count && !corrupt && error == nullptr) {
        const uint64_t chunk_started = trm_metrics_now();
        n = std::min(chunk, count - released);
        // For 2500 blocklets in chunks of 1000, the reverse walk takes 1500-2499, 500-1499 and
        // 0-499, and the forward walk 0-999, 1000-1999 and 2000-2499.
        first = reverse ? count - released - n : released;
        r.chunk_first = first;
        r.chunk_count = n;
        error = release_read_chunk(r, first, n, reverse, blocklet, records, &corrupt);
        if (error != nullptr) break;
        // Each read order has its sort: the groups exist only after a reverse read.
        if (reverse) {
            dun_sort_by_group(records);
        } else {
            dun_sort_by_cluster_and_position(records);
        }
        error = dun_blocklet_quarantine_create(pool, blob, log, &r.quarantine);
        if (error != nullptr) break;
        error = release_chunk(r, journal, records, &done_in_chunk);
        trm_metrics_add("delete buffer blocklets", chunk_started);
        if (dun_blocklet_quarantine_is_used(r.quarantine)) {
            char hex[DUN_BLOB_TAG_TEXT_SIZE];
            release_tag_text(blob, hex);
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Blocklet reference counts were detected as untrusted while deleting BLOB %s with serial %u and "
                    "sequence number %lu, from BLOB tree %u.",
                    hex, dun_blob_get_serial_number(blob),
                    static_cast<unsigned long>(dun_blob_get_sequence_number(blob)),
                    dun_blob_get_sub_tree_id(blob));
        }
        dun_blocklet_quarantine_destroy(r.quarantine, log);
        r.quarantine = nullptr;
        // Advances only past finished chunks. After an error, `first` and `n` still describe the
        // interrupted chunk, which the remainder below depends on.
        if (error == nullptr) released += n;
    }
    if (dun_release_cut_short(error)) {
        // What this chunk left, and every blocklet the walk has not reached: in a forward walk
        // those follow the chunk, in a reverse walk they lie before it. What was released is
        // made durable first; on a full disk that may have to wait for room (the view keeps it
        // for its next flush, and a crash meanwhile ends in a recount), and the rest is kept all
        // the same.
        errstack_t *kept = dun_cluster_view_flush(view, log);
        if (dun_error_is_no_space(kept)) {
            es_destroy(kept);
            kept = nullptr;
        }
        dun_blob_blocklet_list_t *left = nullptr;
        if (kept == nullptr) kept = release_unprocessed_list(blob, records, done_in_chunk, log, &left);
        if (kept == nullptr) {
            // For 2500 blocklets in chunks of 1000, a forward walk cut in 1000-1999 adds the 500
            // blocklets from 2000 on; a reverse walk cut in 500-1499 adds the 500 from 0 on.
            kept = reverse ? release_write_remainder(pool, blob, left, 0, first, blob_references, decrement, log)
                           : release_write_remainder(pool, blob, left, first + n, count - first - n, blob_references,
                                                     decrement, log);
        }
        if (left != nullptr) dun_blob_blocklet_list_destroy(left);
        // A remainder that cannot be written is only logged, so the caller still gets the error
        // that cut the release short.
        if (kept != nullptr) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Could not keep the unreleased blocklets of a cancelled release.");
            log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, kept);
            es_destroy(kept);
        }
    }
    dun_blob_blocklet_destroy(blocklet);
    array_destroy(records);
    if (r.missing) {
        char hex[DUN_BLOB_TAG_TEXT_SIZE];
        release_tag_text(blob, hex);
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Error deleting BLOB %s blocklets %lu-%lu, some blocklets were missing. Ignored.",
                hex, 0UL, static_cast<unsigned long>(count == 0 ? 0 : count - 1));
    }
    // After an error the statistics are lowered even if the caller did not ask for it, by the
    // amounts gathered until then.
    if (error != nullptr || update_statistics) {
        // With 3 BLOB references, one blocklet of 4096 bytes takes off 12288 bytes and 3
        // blocklets. The loop stops before the end mark, whose amount is not a statistic.
        for (size_t i = 0; i < RELEASE_STAT_END; i++) r.statistics.pairs[i].amount *= blob_references;
        dun_statistics_subtract_list(pool->statistics, log, r.statistics.pairs);
    }
    trm_metrics_add("delete blocklets range", started);
    return error;
}

// A release a hard termination cancelled, or one that found the disk full: what it had not
// released yet is kept in a remainder record for later (the next open gives it back), so that no
// reference is lost, and none counted twice.
bool dun_release_cut_short(const errstack_t *error) {
    return error != nullptr && (es_get_code(error) == DUN_ERROR_TERMINATING || dun_error_is_no_space(error));
}

// Releases all blocklets the stored BLOB lists, with the statistics updated and no deletion
// operation to report to.
errstack_t *dun_release_stored_blob(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_session_journal_t *journal,
                                    dun_blob_t *blob, uint32_t blob_references, uint32_t decrement, bool no_compact,
                                    bool reverse, log_t *log) {
    return dun_release_blocklets(pool, view, journal, blob, dun_blob_get_blocklet_count(blob), blob_references,
                                 decrement, no_compact, reverse, true, nullptr, log);
}
