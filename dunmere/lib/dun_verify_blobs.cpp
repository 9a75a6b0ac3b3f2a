// dunmere/lib/dun_verify_blobs.cpp: the BLOB checks.
#include "dunmere/lib/dun_verify_blobs.h"

#include <algorithm>
#include <atomic>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_verify.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

std::atomic<uint64_t> g_verify_blob_lookups{0};
std::atomic<uint64_t> g_verify_blob_checkouts{0};

// Check-out access flags of the BLOB checks: a fresh header, and with the body for a verify.
constexpr uint32_t VERIFY_BLOB_CHECKOUT = DUN_CLUSTER_CACHE_RELOAD;
constexpr uint32_t VERIFY_BLOB_CHECKOUT_COMPLETE = DUN_CLUSTER_CACHE_RELOAD | DUN_CLUSTER_CACHE_COMPLETE;

errstack_t *verify_blob_corrupt(const char *reference) {
    return es_create(6, "Internal reference #%s.", reference);
}

// The walk over one sorted batch, one cluster held at a time.
struct VerifyBlobWalk {
    dun_dunmere_t *pool;
    log_t *log;
    dun_cluster_view_t *view;
    bool fast;
    bool verify_blocklets;
    dun_cluster_context_t *context = nullptr;
    dun_cluster_t *held = nullptr;
    uint32_t held_number = 0;
    bool passing = false;   // fast: the held number's cluster is not flagged corrupt

    ~VerifyBlobWalk() {
        if (context != nullptr) dun_cluster_context_destroy(context);
    }

    errstack_t *release() {
        if (held == nullptr) return nullptr;
        errstack_t *error = dun_cluster_view_release_cluster(view, held, 0);
        held = nullptr;
        return error;
    }

    // Makes `number` the held cluster. A code-6 verify finding is dropped: the corrupt marks it
    // leaves are what the lookup then reads.
    errstack_t *take(uint32_t number) {
        TRM_ASSERT(held == nullptr || held_number != number,
                   "Attempting to checkout and verify already checked out cluster.");
        if (errstack_t *error = release()) return error;
        held_number = number;
        passing = false;
        if (fast) {
            bool corrupt = false;
            if (errstack_t *error = dun_cluster_view_get_cluster_state(view, number, DUN_CLUSTER_FLAG_CORRUPT, 0,
                                                                       &corrupt)) {
                return error;
            }
            if (!corrupt) {
                passing = true;
                return nullptr;
            }
        }
        g_verify_blob_checkouts.fetch_add(1, std::memory_order_relaxed);
        errstack_t *error = dun_cluster_view_get_cluster(
            view, log, number, verify_blocklets ? VERIFY_BLOB_CHECKOUT_COMPLETE : VERIFY_BLOB_CHECKOUT, &held);
        if (error != nullptr || held == nullptr || !verify_blocklets) return error;
        if (context == nullptr) context = dun_cluster_context_create(dun_dunmere_get_settings(pool));
        bool corrupt = false;
        error = dun_cluster_view_read_blocklet(view, log, context, held, true, &corrupt);
        if (error != nullptr && es_get_code(error) == 6) {
            es_destroy(error);
            error = nullptr;
        }
        return error;
    }

    // One record's finding.
    errstack_t *check(const dun_sort_record_t &record) {
        if (passing) return nullptr;
        g_verify_blob_lookups.fetch_add(1, std::memory_order_relaxed);
        if (held == nullptr) return verify_blob_corrupt("18DE769B");
        const int64_t n = dun_cluster_find_hash_prefix(held, record.prefix);
        if (n < 0) return verify_blob_corrupt("18DE769B");
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(held, static_cast<uint32_t>(n), &entry);
        if ((entry.flags & DUN_BLOCKLET_CORRUPT) != 0) return verify_blob_corrupt("03A740B8");
        return nullptr;
    }
};

bool verify_blob_is_finding(const errstack_t *error) { return error != nullptr && es_get_code(error) == 6; }

// Sorts the batch, drops repeats of a (cluster, hash) pair and checks the rest.
errstack_t *verify_blob_batch(VerifyBlobWalk &walk, array_t *records) {
    dun_sort_by_cluster_and_hash(records);
    const auto *first = static_cast<const dun_sort_record_t *>(array_get_data(records));
    const uint64_t count = array_get_length(records);
    const uint32_t limit = dun_cluster_view_get_cluster_limit(walk.view);
    errstack_t *result = nullptr;
    const dun_sort_record_t *previous = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const dun_sort_record_t &record = first[i];
        if (previous != nullptr) {
            TRM_ASSERT(previous->header_log_position < record.header_log_position ||
                           (previous->header_log_position == record.header_log_position &&
                            (previous->cluster < record.cluster ||
                             (previous->cluster == record.cluster && previous->prefix <= record.prefix))),
                       "Not properly sorted.");
            if (previous->cluster == record.cluster && previous->prefix == record.prefix) continue;
        }
        previous = &record;
        errstack_t *finding = nullptr;
        // A record naming no cluster (0 outside a pattern) or one past the limit points nowhere:
        // the blocklet is missing.
        if (record.cluster == 0 || record.cluster > limit) {
            finding = verify_blob_corrupt("670A8097");
        } else {
            if (walk.held_number != record.cluster || (walk.held == nullptr && !walk.passing)) {
                finding = walk.take(record.cluster);
            }
            if (finding == nullptr) finding = walk.check(record);
        }
        result = dun_verify_combine_errors(result, finding);
        if (result != nullptr && !verify_blob_is_finding(result)) break;
    }
    return dun_verify_combine_errors(result, walk.release());
}

}  // namespace

uint64_t dun_verify_blob_batch_size(const dun_settings_t *settings, uint64_t blocklets) {
    return dun_release_chunk_size(
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_VerifyBufferSize_)), blocklets);
}

uint64_t dun_verify_blob_lookup_count(void) { return g_verify_blob_lookups.load(); }
uint64_t dun_verify_blob_checkout_count(void) { return g_verify_blob_checkouts.load(); }

void dun_verify_blob_statistics(dun_blob_t *blob, log_t *log, const dun_settings_t *settings,
                                dun_statistics_t *statistics) {
    const int64_t r = dun_blob_get_blob_reference_count(blob);
    const auto length = static_cast<int64_t>(dun_blob_get_length(blob));
    const auto blocklets = static_cast<int64_t>(dun_blob_get_blocklet_count(blob));
    const uint32_t flags = dun_blob_get_flags(blob);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BYTES, r * length);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BLOCKLETS, r * blocklets);
    dun_statistics_add(statistics, log, DUN_STAT_INPUT_BLOBS, r);
    if (r >= dun_settings_get_integer(settings, DUN_SETTING_BLOBTenureThreshold_)) {
        dun_statistics_add(statistics, log, DUN_STAT_TENURE_BLOBS, 1);
    }
    if ((flags & DUN_BLOB_FLAG_FILTERED) != 0) dun_statistics_add(statistics, log, DUN_STAT_FILTERED_BLOBS, r);
    if ((flags & DUN_BLOB_FLAG_BUDGET_LIMITED) != 0) {
        dun_statistics_add(statistics, log, DUN_STAT_BUDGET_LIMITED_BLOBS, 1);
    }
    if ((flags & DUN_BLOB_FLAG_NEW_STATS) != 0) {
        dun_statistics_add_fragmentation(statistics, log, static_cast<uint64_t>(length),
                                         dun_blob_get_unique_cluster_count(blob));
        dun_statistics_add_bucketed(statistics, log, DUN_STAT_BLOB_SIZE, static_cast<uint64_t>(length), r);
        dun_statistics_add(statistics, log, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length);
        dun_statistics_add(statistics, log, DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                           r * static_cast<int64_t>(dun_blob_get_non_linear_segment_count(blob)));
    }
}

errstack_t *dun_verify_blob_blocklets(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                      dun_statistics_t *statistics, dun_blob_t *blob, bool fast,
                                      bool verify_blocklets) {
    TRM_ASSERT(!(fast && verify_blocklets), "verify_blocklets and fast_blob_verify cannot both be set.");
    const dun_settings_t *settings = dun_dunmere_get_settings(pool);
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    const uint64_t batch = dun_verify_blob_batch_size(settings, count);
    if (statistics != nullptr) dun_verify_blob_statistics(blob, log, settings, statistics);

    errstack_t *result = nullptr;
    dun_cluster_header_log_t *chl = nullptr;
    if (count != 0) result = dun_cluster_cache_get_header_log(dun_cluster_view_get_cache(view), log, &chl);
    array_t *records = array_create_min_length(sizeof(dun_sort_record_t), batch);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    VerifyBlobWalk walk{pool, log, view, fast, verify_blocklets};
    // Findings (code 6) let the check go on through the later batches; anything else ends it.
    for (uint64_t i = 0; i < count; ++i) {
        if (result != nullptr && !verify_blob_is_finding(result)) break;
        if (errstack_t *error = dun_blob_get_blocklet(blob, i, log, blocklet)) {
            result = dun_verify_combine_errors(result, error);
            break;
        }
        if (!dun_blob_blocklet_test_flag(blocklet, DUN_BLOB_BLOCKLET_FLAG_PATTERN)) {
            const uint32_t cluster = dun_blob_blocklet_get_cluster(blocklet);
            dun_sort_record_t record;
            dun_sort_record_fill(&record, cluster, dun_blob_blocklet_get_hash_key(blocklet),
                                 chl == nullptr || cluster == 0 ? 0 : dun_cluster_header_log_get_offset(chl, cluster),
                                 i);
            record.group_position = 0;
            array_append(records, &record);
        }
        const uint64_t held = array_get_length(records);
        if (held != 0 && (held >= batch || i + 1 == count)) {
            result = dun_verify_combine_errors(result, verify_blob_batch(walk, records));
            array_clear(records);
        }
    }
    dun_blob_blocklet_destroy(blocklet);
    array_destroy(records);

    if (result != nullptr && !verify_blob_is_finding(result)) return result;
    dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, result != nullptr);
    errstack_t *saved = dun_blob_update_header(blob, false, false, log);
    if (result == nullptr) return saved;
    return dun_verify_combine_errors(result, saved);
}

errstack_t *dun_verify_blob_tag(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view, const void *tag,
                                dun_statistics_t *statistics, bool fast, bool verify_blocklets) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    const uint64_t width = dun_dunmere_get_tag_width(pool);
    dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(tree, tag, DUN_BLOB_LOCK_WRITE, DUN_BLOB_ITERATOR_FORWARD);
    errstack_t *result = nullptr;
    uint64_t instances = 0;
    uint64_t corrupt = 0;
    bool good = false;
    while (result == nullptr || verify_blob_is_finding(result)) {
        dun_blob_t *blob = nullptr;
        if (errstack_t *error = dun_blob_iterator_next(it, log, &blob)) {
            result = dun_verify_combine_errors(result, error);
            break;
        }
        if (blob == nullptr) break;
        ++instances;
        if (statistics != nullptr) {
            dun_statistics_add(statistics, log, DUN_STAT_DATA_BLOBS, 1);
            if (dun_blob_get_flag(blob, DUN_BLOB_FLAG_FULL_HASH)) {
                dun_statistics_add(statistics, log, DUN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
            }
        }
        errstack_t *checked = dun_verify_blob_blocklets(pool, log, view, statistics, blob, fast, verify_blocklets);
        if (checked == nullptr) good = true;
        if (verify_blob_is_finding(checked)) ++corrupt;
        dun_blob_destroy(blob);
        result = dun_verify_combine_errors(result, checked);
    }
    dun_blob_iterator_destroy(it);

    char text[2 * 32 + 1];
    dun_bytes_to_ascii(tag, width, text);
    if (result == nullptr && instances == 0) {
        result = es_create(5, "Internal reference #%s.", "18F53A20");
        es_push(result, "BLOB %s is not in the dunmere.", text);
        return result;
    }
    if (verify_blob_is_finding(result)) {
        if (good) {
            es_destroy(result);
            result = nullptr;
        } else {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB %s is corrupt. %s", text, es_text(result, ES_LAYOUT_ONE_LINE));
            return result;
        }
    }
    if (corrupt != 0 && instances > 1) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB %s has %lu corrupt instances out of %lu total.", text,
                static_cast<unsigned long>(corrupt), static_cast<unsigned long>(instances));
    }
    return result;
}

errstack_t *dun_verify_blob_lists(dun_dunmere_t *pool, log_t *log, dun_cluster_view_t *view,
                                  dun_blob_iterator_t *tags, dun_statistics_t *statistics, trm_observe_t *observe,
                                  uint32_t *status, bool fast) {
    *status = 0;
    if (!fast && dun_dunmere_get_setting(pool, DUN_SETTING_PoolType_) == 1) {
        errstack_t *error = es_create(7, "Internal reference #%s.", "E06C2124");
        es_push(error, "%s is unsupported on an analysis Dunmere.", "Verify");
        return error;
    }
    trm_progress_t *progress =
        dun_progress_create(log, "Verifying BLOBs' blocklet lists", dun_blob_iterator_get_count(tags, log), observe);
    dun_progress_start(progress);
    uint8_t tag[32] = {};
    errstack_t *result = nullptr;
    for (uint64_t done = 0;; ++done) {
        dun_blob_t *blob = nullptr;
        if ((result = dun_blob_iterator_next(tags, log, &blob)) != nullptr || blob == nullptr) break;
        dun_blob_get_tag(blob, tag);
        dun_blob_destroy(blob);
        errstack_t *checked = dun_verify_blob_tag(pool, log, view, tag, statistics, fast, false);
        if (checked != nullptr) {
            const int32_t code = es_get_code(checked);
            if (code == 6) *status = 1;
            if (code != 5 && code != 6) {
                result = checked;
                break;
            }
            es_destroy(checked);
        }
        if ((result = dun_progress_check_cancel(progress, done + 1)) != nullptr) break;
    }
    dun_progress_finish(progress, result);
    dun_progress_destroy(progress);
    return result;
}
