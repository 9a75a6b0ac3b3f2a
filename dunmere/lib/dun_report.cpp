// Report records, the BLOBs report text and the connections report XML.
#include "dunmere/lib/dun_report.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dump.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

// The number of entries the index scan reads in each bucket. A bucket counts as full when all 42
// are in use, and field 9 reports the same number.
constexpr uint64_t kReportBucketEntries = 42;
// Upper bound of the ninth decade of a distribution; larger values share one last counter.
constexpr uint64_t kReportDistributionTop = 1000000000ULL;

// The index is not checked here, so a caller must pass one below DUN_REPORT_FIELD_COUNT. A later
// store to the same field replaces the earlier one, which lets a part run twice to refresh its
// figures.
void report_set(dun_report_t *report, uint32_t index, uint64_t value) { report->fields[index] = value; }

// The first run of decimal digits of a revision text, 0 without one.
uint64_t report_revision_number(const char *text) {
    if (text == nullptr) return 0;
    while (*text != '\0' && isdigit(static_cast<unsigned char>(*text)) == 0) ++text;
    // Only the first run counts: "r12-34" gives 12, as the loop stops at the '-'. A run too long
    // for 64 bits wraps around.
    uint64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*text)) != 0) value = value * 10 + static_cast<uint64_t>(*text++ - '0');
    return value;
}

// Gives the caller its own string, as the names are constant literals that cannot be changed in
// place. A kind without a name gives an empty string, so messages can be built before the kind is
// known to be supported.
std::string report_lower_name(uint32_t kind) {
    const char *name = dun_report_type_name(kind);
    std::string lower = name == nullptr ? "" : name;
    // The cast matters because tolower is undefined for a negative char other than EOF.
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Fills the pool's name, the settings copy and the fields derived from settings. If the settings
// cannot be copied, the report keeps its former settings array and only the pool name has changed.
errstack_t *report_settings_part(dun_report_t *report, dun_dunmere_t *pool) {
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    dun_states_t *states = dun_dunmere_get_states(pool);
    rope_set_rope(report->pool_name, pool->root_directory);
    // The new array is filled completely before it replaces the old one, so report->settings
    // points at a valid array whether or not the fill succeeds.
    dun_settings_array_t *copy = dun_settings_array_create();
    if (errstack_t *error = dun_settings_array_fill(copy, settings)) {
        dun_settings_array_destroy(copy);
        return error;
    }
    dun_settings_array_destroy(report->settings);
    report->settings = copy;
    const uint64_t cycle_size = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexCycleSize_));
    report_set(report, 0, dun_settings_get_version(settings));
    report_set(report, 1, dun_settings_get_minor_version(settings));
    report_set(report, 2, dun_settings_get_created_version(settings));
    report_set(report, 3, dun_settings_get_created_date(settings));
    report_set(report, 4, dun_settings_get_created_revision(settings));
    report_set(report, 5, trm_program_version());
    report_set(report, 6, trm_program_build_date());
    report_set(report, 7, report_revision_number(trm_program_revision()));
    // Takes 512 off the cycle size and counts the rest in units of 512: 65536 gives 65024 / 512 =
    // 127. The comparison keeps the unsigned subtraction from wrapping when the size is 512 or
    // less, which gives 0.
    report_set(report, 8, cycle_size > 512 ? (cycle_size - 512) / 512 : 0);
    report_set(report, 9, kReportBucketEntries);
    const uint64_t entry_size = dun_cluster_header_log_entry_size(settings, states);
    report_set(report, 11, entry_size);
    report_set(report, 12, dun_cluster_header_capacity(settings, states));
    const uint64_t header_cache = static_cast<uint64_t>(
        dun_settings_get_integer(settings, DUN_SETTING_ClusterHeaderCacheSize));
    const uint64_t body_size = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize));
    const uint64_t body_cache = static_cast<uint64_t>(
        dun_settings_get_integer(settings, DUN_SETTING_ClusterBodyCacheSize));
    // An entry size of 0 would divide by zero, so 1 stands in. A cache smaller than one entry
    // gives a quotient of 0, which is raised to 1 below; field 14 is therefore at least 1 once
    // this part has succeeded. The bodies in field 15 follow the same rule.
    const uint64_t headers = entry_size == 0 ? 1 : header_cache / entry_size;
    const uint64_t bodies = body_size == 0 ? 1 : body_cache / body_size;
    report_set(report, 14, headers == 0 ? 1 : headers);
    report_set(report, 15, bodies == 0 ? 1 : bodies);
    report_set(report, 16, 512);
    report_set(report, DUN_REPORT_FIELD_TAG_WIDTH, dun_dunmere_get_tag_width(pool));
    report_set(report, DUN_REPORT_FIELD_POOL_ID, dun_settings_get_repository_id(settings));
    report_set(report, 88, dun_settings_get_upgraded_version(settings));
    report_set(report, 89, dun_settings_get_upgraded_date(settings));
    report_set(report, 90, dun_settings_get_upgraded_revision(settings));
    report_set(report, 91, dun_settings_get_header_value(settings));
    return nullptr;
}

// Runs after the settings part, whose field 14 (the headers the cache holds) field 95 shares
// the cache index's memory out by.
void report_cluster_part(dun_report_t *report, dun_dunmere_t *pool, dun_cluster_view_t *view) {
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    dun_states_t *states = dun_dunmere_get_states(pool);
    report_set(report, DUN_REPORT_FIELD_CLUSTER_COUNT, dun_cluster_view_get_cluster_count(view));
    // A throwaway cluster, made only so that the memory size of its header can be measured. Field
    // 85 is that size plus 128.
    dun_cluster_t *empty = dun_cluster_create(1, false, settings, states);
    report_set(report, 85, dun_cluster_header_get_memory_size(dun_cluster_get_header(empty)) + 128);
    dun_cluster_destroy(empty);
    // Zeroed first, so that a word the view does not fill in reads as 0.
    uint64_t table[DUN_MEMORY_TABLE_WORDS] = {};
    dun_cluster_view_get_memory_usage(view, table);
    const uint64_t headers = report->fields[14];
    // The index memory per header: 1000000 bytes shared by 2000 headers gives 500. Field 14 is
    // still 0 in a new report whose settings part has not run, hence the test before dividing.
    report_set(report, 95, headers == 0 ? 0 : table[DUN_MEMORY_CLUSTER_CACHE_INDEX] / headers);
    report_set(report, 86, dun_cluster_header_log_entry_size(settings, states));
    report_set(report, 87, static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterBodySize)));
    report_set(report, DUN_REPORT_FIELD_CLUSTER_LIMIT, dun_cluster_view_get_cluster_limit(view));
    report_set(report, 100, 64);
}

// One call yields three figures: the return value goes to field 92, the two out parameters to
// fields 93 and 101.
void report_cache_counts(dun_report_t *report, dun_cluster_view_t *view) {
    uint64_t pool_count = 0;
    bool full = false;
    report_set(report, 92, dun_cluster_view_get_cache_counts(view, &pool_count, &full));
    report_set(report, 93, pool_count);
    report_set(report, 96, dun_cluster_view_get_index_count(view));
    report_set(report, 101, full ? 1 : 0);
}

// Each statistic, a negative one as 0 unless `signed_values`.
void report_statistics(dun_report_t *report, dun_dunmere_t *pool, bool signed_values) {
    const dun_statistics_t *statistics = dun_dunmere_get_statistics(pool);
    for (uint32_t i = 0; i < DUN_REPORT_STATISTIC_COUNT; ++i) {
        const int64_t value = dun_statistics_get(statistics, i);
        // With `signed_values` a negative number is stored as its 64-bit pattern: -5 becomes 2^64
        // - 5, and a reader gets -5 back by casting to int64_t. Without it, -5 is stored as 0.
        report->statistics[i] = value < 0 && !signed_values ? 0 : static_cast<uint64_t>(value);
    }
}

// Fills the memory, index mode and BLOB tree fields. It stores and never adds, so the full report
// can call it again after its BLOB walk to replace the earlier figures.
void report_memory_part(dun_report_t *report, log_t *log, dun_dunmere_t *pool) {
    const mem_bank_t *bank = trm_mem_current_bank();
    // Without a current bank, fields 49, 50 and 104 to 106 keep what they held, which is 0 in a
    // new report.
    if (bank != nullptr) {
        // The atomic read takes a pointer to non-const, so the const of the bank is cast away just
        // for reading. Each counter is read separately, so the figures need not belong to the same
        // instant.
        report_set(report, 49, static_cast<uint64_t>(trm_atomic_get64(const_cast<trm_atomic64_t *>(&bank->in_use))));
        report_set(report, 50, static_cast<uint64_t>(trm_atomic_get64(const_cast<trm_atomic64_t *>(&bank->peak))));
        report_set(report, 104,
                   static_cast<uint64_t>(trm_atomic_get64(const_cast<trm_atomic64_t *>(&bank->mapped_blocks))));
        report_set(report, 105,
                   static_cast<uint64_t>(trm_atomic_get64(const_cast<trm_atomic64_t *>(&bank->mapped_bytes))));
        report_set(report, 106,
                   static_cast<uint64_t>(trm_atomic_get64(const_cast<trm_atomic64_t *>(&bank->mapped_peak))));
    }
    report_set(report, 51, ms_process_virtual_size());
    // The index's and the cluster cache's figures, as the pool's memory table keeps them.
    uint64_t table[DUN_MEMORY_TABLE_WORDS];
    dun_dunmere_get_memory_usage(pool, table);
    report_set(report, 52, table[DUN_MEMORY_INDEX]);
    report_set(report, 55, table[DUN_MEMORY_INDEX_BITMAPS]);
    report_set(report, 57, table[DUN_MEMORY_INDEX_WRITE_CACHES]);
    report_set(report, 58, table[DUN_MEMORY_INDEX_CYCLE_BUFFERS]);
    // Pairs of report field and memory table word. Each word goes to its own field and into the
    // total in field 54, so a pair added here also raises that total.
    static constexpr uint32_t kClusterWords[7][2] = {
        {63, DUN_MEMORY_CLUSTER_BODIES},      {64, DUN_MEMORY_CLUSTER_HEADERS},      {74, DUN_MEMORY_CLUSTER_CACHE_INDEX},
        {98, DUN_MEMORY_CLUSTER_READ_AHEAD},  {99, DUN_MEMORY_CLUSTER_HEADER_INDEX}, {65, DUN_MEMORY_CLUSTER_QUEUE},
        {81, DUN_MEMORY_CLUSTER_TABLE},
    };
    uint64_t clusters = 0;
    for (const auto &word : kClusterWords) {
        report_set(report, word[0], table[word[1]]);
        clusters += table[word[1]];
    }
    report_set(report, 54, clusters);
    report_set(report, 73, es_bytes_in_use());
    report_set(report, 69, mem_huge_page_current());
    report_set(report, 70, mem_huge_page_total());
    dun_index_t *index = dun_dunmere_get_index(pool);
    if (index != nullptr) report_set(report, 59, dun_index_get_cache_mode(index));
    // Indexed by cycle mode, and not in ascending order: mode 0 goes to field 62, mode 2 to field
    // 60, mode 4 to field 72.
    static constexpr uint32_t kModeFields[5] = {62, 61, 60, 71, 72};
    for (uint32_t mode = 0; mode < 5; ++mode) {
        report_set(report, kModeFields[mode], dun_dunmere_get_mode_cycle_count(pool, mode));
    }
    // The BLOB tree part: the B+ tree statistics summed over the sub-trees.
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    // This must stay after everything that does not depend on the tree, since the return skips the
    // rest. The tree fields then keep their former values.
    if (tree == nullptr) return;
    dun_blob_tree_info_t info;
    dun_blob_tree_get_info(tree, log, &info);
    report_set(report, 75, info.largest_levels);
    report_set(report, 77, info.sums[0]);
    report_set(report, 78, info.sums[1]);
    // Sums 2 to 7 go to fields 107 to 112.
    for (uint32_t i = 0; i < 6; ++i) report_set(report, 107 + i, info.sums[2 + i]);
    report_set(report, 79, info.sums[8]);
    report_set(report, 80, info.sums[9]);
    // The total of the figures in fields 78 and 80.
    report_set(report, 76, info.sums[1] + info.sums[9]);
    report_set(report, DUN_REPORT_FIELD_BLOB_TREE_OPEN, info.open ? 1 : 0);
    report_set(report, 114, static_cast<uint64_t>(info.corruption_epoch));
    report_set(report, 115, info.slots);
    report_set(report, 116, info.reporting);
    report_set(report, 117, info.with_statistics);
    report_set(report, 118, info.healthy);
    report_set(report, 119, info.all_healthy ? 1 : 0);
}

// Serves both the summary and the quick report and is the first step of the full one. The settings
// part must come before the cluster part, which divides by field 14. It is also the only step here
// that can fail, and it then leaves the later parts unfilled.
errstack_t *report_summary_part(dun_report_t *report, log_t *log, dun_dunmere_t *pool, dun_cluster_view_t *view) {
    if (errstack_t *error = report_settings_part(report, pool)) return error;
    report_cache_counts(report, view);
    report_cluster_part(report, pool, view);
    report_statistics(report, pool, false);
    dun_states_t *states = dun_dunmere_get_states(pool);
    for (uint32_t i = 0; i < DUN_REPORT_STATE_COUNT; ++i) {
        report->states[i] = static_cast<uint64_t>(dun_states_get(states, i));
    }
    report_memory_part(report, log, pool);
    dun_index_t *index = dun_dunmere_get_index(pool);
    // A pool may have no index or no extractor; fields 53 and 121 are then left as they were and
    // the report still succeeds.
    if (index != nullptr) report_set(report, 53, dun_index_get_disk_size(index));
    dun::BlockletExtractor *extractor = dun_dunmere_get_blocklet_extractor(pool);
    if (extractor != nullptr) report_set(report, 121, dun_blocklet_extractor_thread_count(extractor));
    return nullptr;
}

// Counts the used entries and full buckets of every cycle; fields 23-26 get what was counted.
errstack_t *report_index_scan(dun_report_t *report, log_t *log, dun_dunmere_t *pool) {
    dun_index_t *index = dun_dunmere_get_index(pool);
    // No index is not an error: the scan fields are simply left alone.
    if (index == nullptr) return nullptr;
    const uint32_t cycles = dun_index_get_tree_count(index);
    uint64_t buckets = 0;
    uint64_t full = 0;
    uint64_t used = 0;
    errstack_t *error = nullptr;
    uint32_t scanned = 0;
    // Cycles are locked one at a time, so the totals are not a snapshot of the whole index at one
    // moment. An error ends the loop only after the increment, so the cycle it happened in is
    // included in `scanned`.
    for (; scanned < cycles && error == nullptr; ++scanned) {
        dun_cycle_lock_t lock{};
        dun_index_lock_cycle(index, scanned, &lock);
        dun_cycle_t *cycle = nullptr;
        error = dun_index_check_out_cycle(index, log, &lock, &cycle);
        // A check-out can succeed without handing back a cycle. Such a cycle adds no buckets and
        // has nothing to check in, but it still counts as scanned.
        if (error == nullptr && cycle != nullptr) {
            const uint32_t count = dun_cycle_get_bucket_count(cycle);
            buckets += count;
            for (uint32_t b = 0; b < count; ++b) {
                uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
                uint32_t in_use = 0;
                for (uint32_t e = 0; e < kReportBucketEntries; ++e) {
                    // Cluster number 0 marks an entry that is not in use.
                    if (dun_cycle_bucket_get_cluster(bucket, e) != 0) ++in_use;
                }
                used += in_use;
                if (in_use == kReportBucketEntries) ++full;
            }
            // A cycle that was checked out must be checked in again while its lock is still held.
            // Nothing between the two calls leaves the loop, so the pair is kept for each cycle.
            error = dun_index_check_in_cycle(index, log, &lock, cycle);
        }
        // Reached on success and on failure alike, so a failed check-out or check-in does not
        // leave the cycle locked.
        dun_index_unlock(index, log, &lock);
        // Called once per cycle, after the unlock, so that an error from it ends the scan with no
        // lock held. An earlier error is kept, not overwritten.
        if (error == nullptr) error = dun_error_set_code_10017();
    }
    // The totals are stored even when the scan failed, and then cover just the cycles reached.
    report_set(report, DUN_REPORT_FIELD_INDEX_CYCLES, scanned);
    report_set(report, DUN_REPORT_FIELD_INDEX_BUCKETS, buckets);
    report_set(report, DUN_REPORT_FIELD_FULL_BUCKETS, full);
    report_set(report, DUN_REPORT_FIELD_USED_ENTRIES, used);
    return error;
}

// Adds every BLOB's reference count to the BLOB distribution.
errstack_t *report_walk_blobs(dun_report_t *report, log_t *log, dun_dunmere_t *pool) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    if (tree == nullptr) return nullptr;
    dun_blob_iterator_t *iterator = dun_blob_tree_iterate_all(tree, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    errstack_t *error = nullptr;
    for (;;) {
        // Called before each header is fetched, so an error here leaves no header to destroy.
        if ((error = dun_error_set_code_10017()) != nullptr) break;
        dun_blob_header_t *header = nullptr;
        if ((error = dun_blob_iterator_next_header(iterator, log, &header, nullptr)) != nullptr) break;
        // A null header without an error means the iterator has reached the end.
        if (header == nullptr) break;
        dun_report_distribution_add(report, DUN_REPORT_BLOB_DISTRIBUTION,
                                    dun_blob_header_get_blob_reference_count(header));
        // Each header handed out by the iterator is destroyed here, once its count has been read.
        dun_blob_header_destroy(header);
    }
    dun_blob_iterator_destroy(iterator);
    return error;
}

// Adds the reference count of every blocklet not stored as a duplicate to the blocklet
// distribution.
errstack_t *report_walk_clusters(dun_report_t *report, log_t *log, dun_cluster_view_t *view) {
    dun_cluster_iterator_t *iterator = nullptr;
    // A failed create returns at once; the destroy at the end is for an iterator that was created.
    if (errstack_t *error = dun_cluster_iterator_create(view, &iterator)) return error;
    errstack_t *error = nullptr;
    for (;;) {
        if ((error = dun_error_set_code_10017()) != nullptr) break;
        uint32_t number = 0;
        // Cluster number 0 ends the walk.
        if ((error = dun_cluster_iterator_next(iterator, &number)) != nullptr || number == 0) break;
        dun_cluster_t *cluster = nullptr;
        if ((error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster)) != nullptr) break;
        // A cluster may be absent without an error. There is nothing to release then, so the walk
        // goes on to the next number.
        if (cluster == nullptr) continue;
        const uint32_t count = dun_cluster_get_blocklet_count(cluster);
        for (uint32_t n = 0; n < count; ++n) {
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(cluster, n, &entry);
            if ((entry.flags & DUN_BLOCKLET_DUPLICATE) != 0) continue;
            dun_report_distribution_add(report, DUN_REPORT_BLOCKLET_DISTRIBUTION, entry.reference_count);
        }
        // Pairs with dun_cluster_view_get_cluster above. The blocklet loop has no way out of the
        // walk, so each cluster obtained reaches this call.
        if ((error = dun_cluster_view_release_cluster(view, cluster, 0)) != nullptr) break;
    }
    dun_cluster_iterator_destroy(iterator);
    return error;
}

// The summary comes first because it fills field 14, which both runs of the cluster part need. The
// memory figures are taken again after the BLOB walk and the cluster figures after the cluster
// walk, replacing those of the summary. That last refresh happens even if the cluster walk failed,
// and the walk's error is returned afterwards.
errstack_t *report_full(dun_report_t *report, log_t *log, dun_dunmere_t *pool, dun_cluster_view_t *view) {
    if (errstack_t *error = report_summary_part(report, log, pool, view)) return error;
    if (errstack_t *error = report_walk_blobs(report, log, pool)) return error;
    report_memory_part(report, log, pool);
    if (errstack_t *error = report_index_scan(report, log, pool)) return error;
    errstack_t *error = report_walk_clusters(report, log, view);
    report_cluster_part(report, pool, view);
    return error;
}

// "%-*s= %s\n" with the label padded to 33 and the time, or the text for 0.
void report_time_line(rope_t *output, const char *label, dt_t time, const char *none) {
    // Backing store for the text from dt_format, so it has to live until the line has been
    // appended. It stays unused when the time is 0.
    char buffer[DT_TEXT_SIZE];
    rope_append_printf(output, "%-*s= %s\n", 33, label, time == 0 ? none : dt_format(time, buffer));
}

// A tag byte takes two characters, so the rule grows with the tag: a 32-byte tag gives 64 + 95 =
// 159 signs.
void report_rule(rope_t *output, uint64_t tag_width) {
    const std::string rule(2 * tag_width + 95, '=');
    rope_append_bytes(output, rule.data(), rule.size());
    rope_append_string(output, "\n");
}

}  // namespace

// Returns a constant string that the caller must not free, or null for an unknown kind. BLOBs has
// a name here although dun_report_generate does not accept that kind; its text comes from
// dun_report_blobs_local.
const char *dun_report_type_name(uint32_t kind) {
    switch (kind) {
        case DUN_REPORT_TYPE_FULL: return "Full";
        case DUN_REPORT_TYPE_SUMMARY: return "Summary";
        case DUN_REPORT_TYPE_QUICK: return "Quick";
        case DUN_REPORT_TYPE_BLOBS: return "BLOBs";
        case DUN_REPORT_TYPE_INDEX: return "Index";
        case DUN_REPORT_TYPE_SETTINGS: return "Settings";
        case DUN_REPORT_TYPE_STATS: return "Stats";
        default: return nullptr;
    }
}

// The marks at both ends are set by create and overwritten by destroy. A wrong pointer, a write
// across either end or a report already destroyed is therefore likely to be noticed at the next
// call.
void dun_report_check(const dun_report_t *report) {
    TRM_ASSERT(report != nullptr, "Report is NULL.");
    TRM_ASSERT(report->head_guard == DUN_REPORT_GUARD_HEAD, "Report Mag1.");
    TRM_ASSERT(report->tail_guard == DUN_REPORT_GUARD_TAIL, "Report Mag2.");
}

dun_report_t *dun_report_create(void) {
    // The braces clear the whole record, so a field that no part fills reads as 0. Several parts
    // rely on this when they skip something the pool does not have.
    auto *report = new (trm_mem_alloc(sizeof(dun_report_t))) dun_report_t{};
    report->head_guard = DUN_REPORT_GUARD_HEAD;
    report->settings = dun_settings_array_create();
    report->pool_name = rope_create(nullptr);
    report->tail_guard = DUN_REPORT_GUARD_TAIL;
    return report;
}

// Accepts null. The memory is freed without running a destructor, so a member that owns something
// must be released by hand here, as the name and the settings are.
void dun_report_destroy(dun_report_t *report) {
    if (report == nullptr) return;
    dun_report_check(report);
    rope_destroy(report->pool_name);
    dun_settings_array_destroy(report->settings);
    // Changed before the memory is freed, so that a stale pointer fails dun_report_check for as
    // long as the memory is not reused.
    report->head_guard = DUN_REPORT_DEAD_HEAD;
    report->tail_guard = DUN_REPORT_DEAD_TAIL;
    trm_mem_free(report);
}

// Fills the report in place according to the kind. After an error the report may be partly filled,
// and it can still be destroyed as usual. The pool and the view are only used during the call,
// which dun_report_generate_local wraps in a shared read operation.
errstack_t *dun_report_generate(dun_report_t *report, log_t *log, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                uint32_t kind) {
    dun_report_check(report);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    report->generated = dt_now();
    report->pool_created = static_cast<dt_t>(dun_settings_get_creation_time(settings));
    report->last_upgrade = dun_settings_get_header_value(settings);
    report->pool_opened = pool->opened_time;
    // Counted before the kind is looked at, so requests that fail or name an unsupported kind
    // count as well.
    dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_REPORT_COUNT, 1);
    const std::string lower = report_lower_name(kind);
    if (dun_dunmere_is_verbose(pool) != 0) DUN_LOG(log, LOG_LEVEL_DEBUG, "Generating %s report.", lower.c_str());
    errstack_t *error = nullptr;
    switch (kind) {
        case DUN_REPORT_TYPE_SUMMARY:
        case DUN_REPORT_TYPE_QUICK:
            error = report_summary_part(report, log, pool, view);
            break;
        case DUN_REPORT_TYPE_FULL:
            error = report_full(report, log, pool, view);
            break;
        case DUN_REPORT_TYPE_INDEX:
            report_statistics(report, pool, false);
            // The scan comes before the settings and memory parts, and each later step runs only
            // if the ones before it succeeded. After a failed scan the report holds the statistics
            // and the partial totals, but no new settings.
            error = report_index_scan(report, log, pool);
            if (error == nullptr) error = report_settings_part(report, pool);
            if (error == nullptr) report_memory_part(report, log, pool);
            if (error == nullptr && dun_dunmere_get_index(pool) != nullptr) {
                report_set(report, 53, dun_index_get_disk_size(dun_dunmere_get_index(pool)));
            }
            break;
        case DUN_REPORT_TYPE_SETTINGS:
            error = report_settings_part(report, pool);
            break;
        case DUN_REPORT_TYPE_STATS:
            // The one kind that keeps negative statistics; readers must cast the value back to
            // int64_t.
            report_statistics(report, pool, true);
            break;
        default:
            error = es_create(DUN_ERROR_NOT_SUPPORTED, "Unknown report type.");
            break;
    }
    // Adds the kind to the error as context; the error itself goes on to the caller.
    if (error != nullptr) es_push(error, "Error generating %s report.", lower.c_str());
    return error;
}

// Runs dun_report_generate inside a shared read operation on the transaction. If the operation
// cannot begin, there is nothing to end and the report is untouched. Once it has begun, it is
// ended whether or not the report succeeded.
errstack_t *dun_report_generate_local(dun_report_t *report, log_t *log, dun_transaction_t *transaction, uint32_t kind) {
    if (errstack_t *error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    errstack_t *error = dun_report_generate(report, log, dun_transaction_get_dunmere(transaction),
                                            dun_transaction_get_cluster_view(transaction), kind);
    dun_transaction_end_operation(transaction);
    return error;
}

// A field the chosen kind does not fill reads as 0 in a new report, which cannot be told apart
// from a real 0.
uint64_t dun_report_get_field(const dun_report_t *report, uint32_t index) {
    dun_report_check(report);
    TRM_ASSERT(index < DUN_REPORT_FIELD_COUNT, "Unknown report field.");
    return report->fields[index];
}

// After a stats report, the result must be cast to int64_t to see negative values.
uint64_t dun_report_get_statistic(const dun_report_t *report, uint32_t id) {
    dun_report_check(report);
    TRM_ASSERT(id < DUN_REPORT_STATISTIC_COUNT, "Unknown statistic.");
    return report->statistics[id];
}

uint64_t dun_report_get_state(const dun_report_t *report, uint32_t id) {
    dun_report_check(report);
    TRM_ASSERT(id < DUN_REPORT_STATE_COUNT, "Unknown statistic.");
    return report->states[id];
}

// Reads the report's own copy, so the answer is the setting as it was when the report was
// generated, even if the pool's has changed since.
int64_t dun_report_get_setting(const dun_report_t *report, uint32_t id) {
    dun_report_check(report);
    TRM_ASSERT(id < DUN_REPORT_SETTING_LIMIT, "Unknown setting.");
    return dun_settings_array_get_integer(report->settings, id);
}

// Also reads the report's copy of the settings, which a later dun_report_generate may destroy and
// replace.
const char *dun_report_get_setting_text(const dun_report_t *report, uint32_t id) {
    dun_report_check(report);
    TRM_ASSERT(id < DUN_REPORT_SETTING_LIMIT, "Unknown setting.");
    return dun_settings_array_get_string(report->settings, id);
}

// The counters from `base` on are: zero, nine decades, and everything above them. Values 1 to 10
// go to base + 1, 11 to 100 to base + 2, and so on up to base + 9 for values up to 1000000000. It
// increments instead of storing, so walking twice into one report adds the counts together.
void dun_report_distribution_add(dun_report_t *report, uint32_t base, uint64_t value) {
    TRM_ASSERT(base == DUN_REPORT_BLOCKLET_DISTRIBUTION || base == DUN_REPORT_BLOB_DISTRIBUTION,
               "Unknown distribution.");
    // Zero is outside the decades. It is counted for blocklets and ignored for BLOBs.
    if (value == 0) {
        if (base == DUN_REPORT_BLOCKLET_DISTRIBUTION) ++report->fields[base];
        return;
    }
    // This value is left out of both distributions; without the test it would land in the counter
    // above the ninth decade.
    if (value == 0xFFFFFFFFULL) return;
    uint64_t limit = 10;
    // Each bound is inclusive: 100 still fits the second decade and 101 moves to the third.
    for (uint32_t k = 0; k < 9; ++k, limit *= 10) {
        if (value <= limit) {
            ++report->fields[base + 1 + k];
            return;
        }
    }
    // Only values above the ninth decade get here, as the loop returns for the rest.
    if (value > kReportDistributionTop) ++report->fields[base + 10];
}

// Copies what a report line needs out of the header, tag bytes included, so the header may be
// destroyed straight afterwards.
void dun_report_blob_record_fill(dun_report_blob_record_t *record, const dun_blob_header_t *header,
                                 uint64_t position) {
    record->position = position;
    record->sequence = dun_blob_header_get_sequence_number(header);
    record->blob_references = dun_blob_header_get_blob_reference_count(header);
    record->blocklet_references = dun_blob_header_get_blocklet_reference_count(header);
    record->length = dun_blob_header_get_length(header);
    record->blocklet_count = dun_blob_header_get_blocklet_count(header);
    // The header is not asked for cluster figures, so these three columns print as 0 unless a
    // caller fills them in after this call.
    record->unique_clusters = 0;
    record->first_cluster = 0;
    record->last_cluster = 0;
    // Only the low eight flag bits are kept.
    record->flags = dun_blob_header_get_flags(header) & 0xFF;
    uint64_t width = dun_blob_header_get_tag_width(header);
    // A tag wider than the record is cut to fit. The bytes past tag_length are not written, so
    // readers must stop at that length.
    if (width > sizeof record->tag) width = sizeof record->tag;
    record->tag_length = width;
    memcpy(record->tag, dun_blob_header_get_tag(header), width);
}

void dun_report_blobs_header(const char *pool_name, uint64_t tag_width, dt_t created, dt_t last_upgrade, dt_t opened,
                             dt_t server_start, rope_t *output) {
    char buffer[DT_TEXT_SIZE];
    report_rule(output, tag_width);
    rope_append_string(output, "DUNMERE BLOBS REPORT\n");
    report_rule(output, tag_width);
    rope_append_printf(output, "%-*s= %s\n", 33, "Report", dt_format(dt_now(), buffer));
    report_time_line(output, "Dunmere creation", created, "Unknown.");
    report_time_line(output, "Dunmere last structure upgrade", last_upgrade, "None.");
    report_time_line(output, "Dunmere opened", opened, "Unknown.");
    // A start time of 0 prints as "Not running.", which is what dun_report_blobs_local passes.
    report_time_line(output, "Dunmere server start", server_start, "Not running.");
    rope_append_string(output, "\n");
    rope_append_printf(output, "BLOB Statistics for %s\n", pool_name);
    // Width of the tag column, two characters per tag byte. The column widths in the headings
    // below must be kept in step with the format in dun_report_blobs_line_append.
    const int w = static_cast<int>(2 * tag_width);
    rope_append_printf(output, "%*s %9s%8s\n", w + 73, "Unique", "Start", "End");
    rope_append_printf(output, "%*s %9s %9s %9s %16s %16s %9s %9s %9s %10s\n", w, "BLOB Tag", "Position", "Sequence",
                       "BLOB Refs", "Length", "Blocklets", "Clusters", "Cluster", "Cluster", "Flags");
    report_rule(output, tag_width);
}

// The Position column shows the caller's running number, not record->position, and the number is
// advanced by one for the next line. The caller starts it, at 1 in dun_report_blobs_local, and
// passes the same variable for each line.
void dun_report_blobs_line_append(const dun_report_blob_record_t *record, uint64_t *position, std::string &out,
                                  uint64_t tag_width) {
    char tag[2 * sizeof record->tag + 1];
    // Bounded by the bytes the record really holds, even if the report's tag width is larger.
    const uint64_t width = tag_width < record->tag_length ? tag_width : record->tag_length;
    dun_bytes_to_ascii(record->tag, width, tag);
    char line[512];
    int n = snprintf(line, sizeof line, "%s %9lu %9lu %9u %16lu %16lu %9u %9u %9u ", tag,
                     static_cast<unsigned long>(*position), static_cast<unsigned long>(record->sequence),
                     record->blob_references, static_cast<unsigned long>(record->length),
                     static_cast<unsigned long>(record->blocklet_count), record->unique_clusters,
                     record->first_cluster, record->last_cluster);
    out.append(line, static_cast<size_t>(n));
    rope_t *flags = rope_create(nullptr);
    dun_blob_flags_to_text(record->flags, flags);
    // Flag text shorter than 10 characters is right-aligned in the column; longer text is not cut
    // to the column but lets the line run on.
    n = snprintf(line, sizeof line, rope_get_length(flags) < 10 ? "%10s\n" : "%s\n", rope_get_data(flags));
    // snprintf returns the length the text would have had, even when it was cut. The append is
    // therefore limited to the 511 characters the buffer can hold besides its terminator.
    out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    rope_destroy(flags);
    ++*position;
}

// For a caller that writes line by line to a rope. The loop in dun_report_blobs_local uses the
// string version to avoid growing the rope for each line.
void dun_report_blobs_line(const dun_report_blob_record_t *record, uint64_t *position, rope_t *output,
                           uint64_t tag_width) {
    std::string line;
    dun_report_blobs_line_append(record, position, line, tag_width);
    rope_append_bytes(output, line.data(), line.size());
}

void dun_report_blobs_footer(uint64_t tag_width, rope_t *output) { report_rule(output, tag_width); }

// Writes the heading, one line per BLOB and the closing rule. On an error, the lines gathered so
// far and the rule are still written before the error is returned, so output does not by itself
// show that the report is complete. The iterator stays the caller's and is left where the walk
// stopped.
errstack_t *dun_report_blobs_local(dun_transaction_t *transaction, dun_blob_iterator_t *iterator, rope_t *output,
                                   log_t *log) {
    const dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    dun_report_blobs_header(rope_get_data(pool->root_directory), width,
                            static_cast<dt_t>(dun_settings_get_creation_time(settings)),
                            dun_settings_get_header_value(settings), pool->opened_time, 0, output);
    uint64_t position = 1;
    errstack_t *error = nullptr;
    std::string lines;   // appended to the rope at once: a rope grows by exact reallocation
    for (;;) {
        dun_blob_header_t *header = nullptr;
        if ((error = dun_blob_iterator_next_header(iterator, log, &header, nullptr)) != nullptr) break;
        if (header == nullptr) break;
        // Checked before the record is filled, so a BLOB that fails the check gets no line. Its
        // header is destroyed here because the break skips the destroy below.
        if ((error = dun_dump_blob_check(header)) != nullptr) {
            dun_blob_header_destroy(header);
            break;
        }
        dun_report_blob_record_t record;
        dun_report_blob_record_fill(&record, header, dun_blob_iterator_get_returned(iterator));
        dun_blob_header_destroy(header);
        dun_report_blobs_line_append(&record, &position, lines, width);
    }
    rope_append_bytes(output, lines.data(), lines.size());
    dun_report_blobs_footer(width, output);
    return error;
}

// Opens the connections report. The caller then adds one entry per connection and finishes with
// dun_report_connections_end; without that last call the root element stays open.
void dun_report_connections_begin(dt_t server_time, rope_t *output) {
    char buffer[DT_TEXT_SIZE];
    rope_t *time = rope_create(dt_format(server_time, buffer));
    rope_escape_xml(time);
    rope_append_printf(output,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZEDAConnectionsReport version=\"2\" time=\"%s\">\n",
                       rope_get_data(time));
    rope_destroy(time);
}

// Writes one connection. A null id or description becomes an empty element, so the three child
// elements are present in each entry.
void dun_report_connection_entry(const dun_config_count_entry_t *entry, rope_t *output) {
    rope_t *id = rope_create(entry->id != nullptr ? entry->id : "");
    rope_t *name = rope_create(entry->desc != nullptr ? entry->desc : "");
    // Escaping works on the copies, so the entry's own strings stay as they are. Without it, a
    // name such as "A & B" would make the XML malformed.
    rope_escape_xml(id);
    rope_escape_xml(name);
    rope_append_printf(output, "<Connection>\n\t<Id>%s</Id>\n\t<Name>%s</Name>\n\t<Count>%u</Count>\n</Connection>\n",
                       rope_get_data(id), rope_get_data(name), entry->count);
    rope_destroy(id);
    rope_destroy(name);
}

// Closes the root element opened by dun_report_connections_begin, with no newline after it.
void dun_report_connections_end(rope_t *output) { rope_append_string(output, "</ZEDAConnectionsReport>"); }
