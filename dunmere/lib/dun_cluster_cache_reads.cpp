// The cluster cache's operations on single clusters: blocklet fetches by merged range reads,
// completion, compaction and truncation, liberation, verification and the small queries.
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_blocklet_map.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_cluster_cache_index.h"
#include "dunmere/lib/dun_cluster_cache_private.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/mutex_space.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// A run of body bytes gathered for one read, and the requests it serves.
struct ccr_range {
    // Both values count bytes from the start of the cluster body and cover whole stored elements.
    // They may also take in bytes of gaps between merged elements, and they are not yet aligned to
    // the transfer unit.
    uint64_t start;
    uint64_t length;
    // For dun_cluster_cache_get_blocklets this is a position in the request array, and count says
    // how many consecutive requests the run covers, so a run never skips a request.
    // ccr_partial_body stores a table index here instead, and its reads ignore both fields.
    uint64_t first;
    uint64_t count;
};

// Widens a range in place to whole transfer units, then cuts it at the end of the body. With a
// unit of 4096 and a body of 10000, start 5000 and length 4000 become start 4096 and length 5904:
// the end at 9000 would round up to 12288, but the body has just 5904 bytes after 4096.
void dun_cluster_cache_align_range(const dun_cluster_cache_t *cache, uint64_t body_length, uint64_t *start,
                                   uint64_t *length) {
    // The clamp below would quietly shorten a range that runs past the body, so such a range has
    // to be stopped before it.
    TRM_ASSERT(*start + *length <= body_length, "Attempt to read past end of cluster body.");
    const uint64_t aligned = misc_round_down(*start, cache->transfer_unit);
    const uint64_t end = *start + *length;
    *length = std::min(misc_round_up(end - aligned, cache->transfer_unit), body_length - aligned);
    *start = aligned;
}

// Reads one run into a temporary buffer and lets the extractor serve requests first to first +
// count - 1 from it. The cluster itself stays incomplete, since the buffer is gone when the call
// returns.
errstack_t *dun_cluster_cache_read_range(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                         const ccr_range &range, trm_compress_set_t algorithms,
                                         dun_cluster_context_t *context, array_t *requests) {
    // The range is copied because alignment changes both values. The extractor is later given the
    // aligned start, which tells it which body offset the first byte of the buffer has.
    uint64_t start = range.start;
    uint64_t length = range.length;
    dun_cluster_cache_align_range(cache, dun_cluster_get_body_length(cluster), &start, &length);
    void *buffer = nullptr;
    // The buffer is as long as the aligned range, not the requested one, so the widened read fits.
    // It is aligned to 4096 and has to be released with mem_aligned_free.
    errstack_t *error = dun_wrapper_memory_aligned_alloc(log, "1514A674", length, 4096, &buffer);
    if (error != nullptr) return error;
    uint64_t bytes = 0;
    error = dun_cluster_queue_read_random(cache->queue, log, dun_cluster_get_number(cluster), start, length, buffer,
                                          &bytes);
    if (error == nullptr) {
        error = dun_blocklet_extractor_get_data(cache->extractor, log, dun_cluster_get_header(cluster), algorithms,
                                                context, static_cast<const uint8_t *>(buffer), start, length, requests,
                                                range.first, range.count);
    }
    // Reached after a failed read or extraction too, so the buffer is freed on each path that
    // allocated it.
    mem_aligned_free(buffer);
    return error;
}

// Reads a range straight to its own offset in the body, without a buffer in between. Alignment may
// overwrite neighbouring bytes, which is harmless because they receive their own contents from
// disk. The body must have the full body length.
errstack_t *dun_cluster_cache_read_range_into_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                                   dun_cluster_body_t *body, uint64_t start, uint64_t length) {
    dun_cluster_cache_align_range(cache, dun_cluster_get_body_length(cluster), &start, &length);
    uint64_t bytes = 0;
    return dun_cluster_queue_read_random(cache->queue, log, dun_cluster_get_number(cluster), start, length,
                                         dun_cluster_body_get_data(body) + start, &bytes);
}

// Opens a range with one blocklet, or merges it into the open one when the gap allows.
bool ccr_merge(const dun_cluster_cache_t *cache, ccr_range *range, uint64_t offset, uint64_t length) {
    uint64_t start = 0;
    uint64_t merged = 0;
    // On a refusal the range is left as it was, because the results go to local variables first.
    // The caller can then still read the old range and open a new one.
    if (!dun_misc_merge_ranges(range->start, range->length, offset, length, cache->max_gap, &start, &merged)) return false;
    range->start = start;
    range->length = merged;
    ++range->count;
    return true;
}

// Gives an incomplete cluster a body holding only its referenced blocklets (the rest 0xFB).
errstack_t *ccr_partial_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster) {
    trm_mutex_lock(cache->mutex);
    // The memory is reserved before the body is allocated. On success the reservation stays with
    // the new body entry; on failure it is given back further down.
    errstack_t *error = dun_cluster_cache_reserve_body(cache, log, cache->body_unit);
    trm_mutex_unlock(cache->mutex);
    if (error != nullptr) return error;
    dun_cluster_body_t *body = nullptr;
    error = dun_cluster_body_create(log, "5CB93951", dun_cluster_get_body_length(cluster), &body);
    if (error == nullptr) {
        // Skipped blocklets and unread gaps must hold defined bytes, since the buffer becomes the
        // cluster's body. Compaction later copies just the referenced elements out of it.
        memset(dun_cluster_body_get_data(body), 0xFB, dun_cluster_body_get_size(body));
        const dun_cluster_header_t *header = dun_cluster_get_header(cluster);
        const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
        const uint32_t count = dun_cluster_blocklets_get_count(table);
        bool open = false;
        ccr_range range{};
        for (uint32_t i = 0; i < count && error == nullptr; ++i) {
            // Blocklets that are not live are about to be dropped, and placeholders have no stored
            // bytes to fetch. Skipping them can leave a gap, and the merge below decides whether
            // to read across it or to start another range.
            if (!dun_cluster_header_is_live(header, i) || dun_cluster_blocklets_is_placeholder(table, i)) continue;
            const uint64_t offset = dun_cluster_blocklets_get_offset(table, i);
            const uint64_t length = dun_cluster_blocklets_get_stored_length(table, i);
            if (open && ccr_merge(cache, &range, offset, length)) continue;
            if (open) {
                // The blocklet at hand is too far from the open range, so that range is read first
                // and the blocklet then opens the next one.
                error = dun_cluster_cache_read_range_into_body(cache, log, cluster, body, range.start, range.length);
            }
            range = {offset, length, i, 1};
            open = true;
        }
        // The loop reads a range when the next one opens, so the last is still pending here. With
        // no live blocklet at all nothing was opened, and the body keeps its filler.
        if (error == nullptr && open) {
            error = dun_cluster_cache_read_range_into_body(cache, log, cluster, body, range.start, range.length);
        }
        // From here on a success means the cluster owns the body. On an error the body still
        // belongs to this function, which destroys it below.
        if (error == nullptr) error = dun_cluster_complete(cluster, log, body, false);
    }
    trm_mutex_lock(cache->mutex);
    if (error == nullptr) {
        // The entry is added under the mutex and makes the cache count this body among those it
        // holds, in place of the bare reservation.
        dun_cluster_cache_add_body_entry(cache, dun_cluster_get_number(cluster));
        trm_mutex_unlock(cache->mutex);
        return nullptr;
    }
    if (body != nullptr) dun_cluster_body_destroy(body);
    // The reservation has to go back before the fallback, because dun_cluster_cache_load_body is
    // called elsewhere without one. The first error is dropped, so the caller sees the outcome of
    // the full load alone.
    dun_cluster_cache_unreserve_body(cache, cache->body_unit);
    es_destroy(error);
    error = dun_cluster_cache_load_body(cache, log, cluster);
    trm_mutex_unlock(cache->mutex);
    return error;
}

}  // namespace

// Serves a complete cluster from memory. For an incomplete one it walks the requests in array
// order, merging neighbours into runs. If requests 0 and 1 merge and request 2 does not, runs
// {first 0, count 2} and {first 2, count 1} are read. Requests sorted by offset therefore need
// fewer reads, as a run takes in just successive requests.
errstack_t *dun_cluster_cache_get_blocklets(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                            trm_compress_set_t algorithms, dun_cluster_context_t *context,
                                            array_t *requests) {
    dun_cluster_cache_check(cache);
    const uint64_t n = array_get_length(requests);
    dun_statistics_add(cache->statistics, log, DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS, static_cast<int64_t>(n));
    if (dun_cluster_is_complete(cluster)) {
        dun_statistics_add(cache->statistics, log, DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS, static_cast<int64_t>(n));
        const dun_cluster_body_t *body = dun_cluster_get_body(cluster);
        return dun_blocklet_extractor_get_data(cache->extractor, log, dun_cluster_get_header(cluster), algorithms,
                                               context, dun_cluster_body_get_data(body), 0,
                                               dun_cluster_body_get_size(body), requests, 0, n);
    }
    // Without this return the read after the loop would run on a range that no request had opened.
    if (n == 0) return nullptr;
    const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster);
    ccr_range range{};
    for (uint64_t i = 0; i < n; ++i) {
        const auto *request = static_cast<const dun_cluster_blocklet_request_t *>(array_get_element(requests, i));
        const uint32_t entry = request->index;
        const uint64_t offset = dun_cluster_blocklets_get_offset(table, entry);
        const uint64_t length = dun_cluster_blocklets_get_stored_length(table, entry);
        // A blocklet flagged corrupt ends the whole call before its bytes are read. Runs closed
        // earlier in the loop have been served by then, so an error does not mean that no request
        // was filled.
        if (dun_cluster_blocklets_get_flags(table, entry) & DUN_BLOCKLET_CORRUPT) {
            return es_create(DUN_ERROR_CORRUPT, "Internal reference #1AD947DD.");
        }
        if (i == 0) {
            range = {offset, length, 0, 1};
            continue;
        }
        if (ccr_merge(cache, &range, offset, length)) continue;
        if (errstack_t *error = dun_cluster_cache_read_range(cache, log, cluster, range, algorithms, context, requests)) {
            return error;
        }
        range = {offset, length, i, 1};
    }
    // The last run is still open when the loop ends, and with a single request it is the only one.
    return dun_cluster_cache_read_range(cache, log, cluster, range, algorithms, context, requests);
}

// Makes sure the full body is in memory and does nothing but count the request when it already is.
// The load runs under the cache mutex, so the caller must not hold it.
errstack_t *dun_cluster_cache_complete(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster) {
    dun_cluster_cache_check(cache);
    dun_statistics_add(cache->statistics, log, DUN_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    if (!dun_cluster_is_complete(cluster)) {
        trm_mutex_lock(cache->mutex);
        errstack_t *error = dun_cluster_cache_load_body(cache, log, cluster);
        trm_mutex_unlock(cache->mutex);
        if (error != nullptr) return error;
    }
    TRM_ASSERT(dun_cluster_is_complete(cluster), "Cluster should be complete.");
    return nullptr;
}

// Tries the cheap way first, cutting the tail off the body, and otherwise rewrites the body in
// memory. A null return does not mean that the cluster was compacted: suspect references or a full
// disk also end without an error, and then done stays false. Both output pointers may be null.
errstack_t *dun_cluster_cache_compact(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster, uint64_t *freed,
                                      bool *done) {
    dun_cluster_cache_check(cache);
    if (freed != nullptr) *freed = 0;
    if (done != nullptr) *done = false;
    if (dun_states_get(cache->states, DUN_STATES_COMPACT_DISABLED) == 1) {
        return es_create(DUN_ERROR_AGAIN, "Compact operations are temporarily unavailable.");
    }
    const uint32_t number = dun_cluster_get_number(cluster);
    // A cluster without this flag has no postponed compaction, so it is reported as done with
    // nothing freed and its body is not touched.
    if (!(dun_cluster_get_flags(cluster) & DUN_CLUSTER_FLAG_SKIPPED_COMPACTION)) {
        if (done != nullptr) *done = true;
        return dun_cluster_table_set_flags(cache->table, number, 0, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                           DUN_CLUSTER_CACHE_TABLE_SILENT);
    }
    // Compaction discards data for good, so it is put off while the reference counts are in doubt.
    if (dun_cluster_references_suspect(cluster)) return nullptr;
    dun_statistics_add(cache->statistics, log, DUN_STAT_CLUSTER_COMPACT_COUNT, 1);
    uint64_t local_freed = 0;
    if (dun_cluster_body_tree_supports_truncation(cache->body_tree) && dun_cluster_can_truncate(cluster)) {
        // The index is updated while the main table still lists the unreferenced blocklets. The
        // truncation moves them to the compacted entries, and their hashes would no longer be
        // found in the main table.
        if (cache->index != nullptr) dun_cluster_cache_index_remove_unreferenced(cache->index, cluster);
        if (errstack_t *error = dun_cluster_truncate(cluster, cache->statistics, &local_freed, log)) return error;
        if (freed != nullptr) *freed = local_freed;
        // The in-memory cut comes first, so the queue receives a cluster whose table already has
        // the shorter length. If this call fails, freed is already set but done remains false.
        if (errstack_t *error = dun_cluster_queue_truncate_body(cache->queue, log, cluster)) return error;
        if (done != nullptr) *done = true;
        return nullptr;
    }
    // The copy needs room beside the old body until it replaces it. Without that room the
    // cluster keeps its body and its flag for a later compaction: what released its blocklets
    // still writes their counts, so a delete on a full disk gives its references back.
    if (!dun_disk_reserve_can_copy(rope_get_data(cache->root), dun_cluster_get_live_length(cluster))) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Cluster %u is compacted later: the disk has no room to copy its body now.",
                number);
        return nullptr;
    }
    // dun_cluster_compact asserts a complete cluster. The body built here may hold filler where
    // unreferenced blocklets were, which is enough because those are not copied.
    errstack_t *load_error = dun_cluster_is_complete(cluster) ? nullptr : ccr_partial_body(cache, log, cluster);
    if (cache->index != nullptr) dun_cluster_cache_index_remove_unreferenced(cache->index, cluster);
    if (load_error != nullptr) return load_error;
    errstack_t *error = dun_cluster_compact(cluster, cache->statistics, &local_freed, log);
    if (freed != nullptr) *freed = local_freed;
    if (error == nullptr && done != nullptr) *done = true;
    return error;
}

// Applies a filter to one cluster, whether its header is cached or has to be read for this call.
// The number is marked busy from start to finish, while the mutex is released for the filter. A
// cluster that was not cached ends either as a new cache entry or back in the pool.
errstack_t *dun_cluster_cache_liberate_cluster(dun_cluster_cache_t *cache, dun_blocklet_filter_t *filter, log_t *log,
                                               uint32_t number, dun_statistics_t *statistics, bool keep,
                                               bool *modified, bool *kept, bool *busy) {
    dun_cluster_cache_check(cache);
    TRM_ASSERT(modified != nullptr, "NULL output parameter \"p_is_modified\"");
    *modified = false;
    if (busy != nullptr) *busy = false;
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) return error;
    // Someone else is using the cluster, so the call gives up without waiting and reports busy
    // rather than an error. Once the mark is obtained, each later exit has to release it.
    if (!dun_cluster_cache_try_busy(cache, number)) {
        if (busy != nullptr) *busy = true;
        return nullptr;
    }
    if (kept != nullptr) *kept = false;

    trm_mutex_lock(cache->mutex);
    dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false);
    // A stack entry stands in for the missing cache entry, so the code after the lookup can treat
    // both cases alike. It lasts just for this call.
    dun_cluster_cache_entry_t own{};
    const bool cached = entry != nullptr;
    dun_cluster_t *cluster = cached ? entry->cluster : nullptr;
    if (!cached) {
        errstack_t *error = dun_cluster_cache_read_header(cache, log, nullptr, &cluster, number);
        if (error == nullptr) error = dun_cluster_cache_fill_entry(cache, log, &own, cluster, false);
        if (error != nullptr) {
            // The header may have been read before filling the entry failed, in which case the
            // cluster object must still return to the pool.
            if (cluster != nullptr) dun_cluster_pool_put(cache->pool, cluster);
            dun_cluster_cache_release_locked(cache, number);
            trm_mutex_unlock(cache->mutex);
            return error;
        }
        entry = &own;
    }
    trm_mutex_unlock(cache->mutex);

    // Taken before the filter runs, since the liberated bytes are the growth of this value. With
    // 4096 before and 12288 after, 8192 bytes are counted.
    const uint64_t before = dun_cluster_header_get_unreferenced_length(dun_cluster_get_header(cluster));
    errstack_t *first =
        filter != nullptr ? (*dun_hook_blocklet_filter_apply)(filter, cluster, log, statistics) : nullptr;
    dun_statistics_add(cache->statistics, log, DUN_STAT_LIBERATE_CLUSTERS_PROCESSED, 1);
    if (dun_cluster_is_modified(cluster)) {
        *modified = true;
        const uint64_t after = dun_cluster_header_get_unreferenced_length(dun_cluster_get_header(cluster));
        dun_statistics_add2(cache->statistics, log, DUN_STAT_LIBERATE_CLUSTERS_MODIFIED, 1,
                            DUN_STAT_LIBERATE_BYTES_LIBERATED, static_cast<int64_t>(after - before));
        const uint8_t flags = dun_cluster_get_flags(cluster);
        dun_cluster_cache_update_usage_statistics(cache, log, cluster, entry, flags);
        // A failure here does not stop the work, because the cluster still has to be stored or
        // dropped and the busy mark released. The earliest error is the one returned.
        first = es_keep_first(first, dun_cluster_cache_update_flags(cache, log, cluster, entry, flags));
    }
    // A header is worth keeping just when it has unreferenced blocklets left. This decides the
    // fate of clusters read for this call; one that was cached stays cached either way.
    const bool stays = keep && dun_cluster_get_unreferenced_count(cluster) != 0;
    if (stays || cached) dun_cluster_cache_snapshot(entry, cluster);

    trm_mutex_lock(cache->mutex);
    bool drop = !cached && !stays;
    if (stays && !cached) {
        errstack_t *error = dun_cluster_cache_add_header(cache, log, entry);
        if (error == nullptr) {
            if (cache->index != nullptr) {
                // The index is updated without the cache mutex, after the header was added. The
                // busy mark still covers the cluster number during that gap.
                trm_mutex_unlock(cache->mutex);
                dun_cluster_cache_index_add_cluster(cache->index, cluster, false);
                trm_mutex_lock(cache->mutex);
            }
            if (kept != nullptr) *kept = true;
        } else {
            first = es_keep_first(first, error);
            drop = true;
        }
    }
    if (drop) {
        // The pool takes the object back, so changes made by the filter must be written first or
        // they would be lost. A cached cluster is not written here and keeps its modified state.
        if (dun_cluster_is_modified(cluster)) {
            first = es_keep_first(first, dun_cluster_cache_write_cluster(cache, log, cluster, false, true));
        }
        dun_cluster_pool_put(cache->pool, cluster);
    }
    dun_cluster_cache_release_locked(cache, number);
    trm_mutex_unlock(cache->mutex);
    return first;
}

errstack_t *dun_cluster_cache_verify_cluster(dun_cluster_cache_t *cache, log_t *log, dun_cluster_context_t *context,
                                             dun_cluster_t *cluster, bool verify_content, bool *corrupt) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) return error;
    return dun_cluster_cache_verify_cluster_unlocked(cache, log, context, cluster, verify_content, corrupt);
}

// Expects a cluster whose content may change during the check. Corruption is reported through the
// output parameter and not as an error, so an error from here means that the check itself could
// not be carried out.
errstack_t *dun_cluster_cache_verify_cluster_unlocked(dun_cluster_cache_t *cache, log_t *log,
                                                      dun_cluster_context_t *context, dun_cluster_t *cluster,
                                                      bool verify_content, bool *corrupt) {
    if (corrupt != nullptr) *corrupt = false;
    errstack_t *error = dun_cluster_cache_delete_temp_body(cache, log, dun_cluster_get_number(cluster));
    if (error == nullptr) {
        // Verification may change the blocklet table, so the index entries are removed under the
        // old table and added again from the new one. They are added again even when the
        // verification failed.
        if (cache->index != nullptr) dun_cluster_cache_index_remove_cluster(cache->index, cluster);
        error = dun_cluster_verify(cluster, log, context, verify_content);
        if (cache->index != nullptr) dun_cluster_cache_index_add_cluster(cache->index, cluster, true);
    }
    if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
        // The verification salvaged what it could; the cluster counts as checked, found corrupt.
        es_destroy(error);
        error = nullptr;
        if (corrupt != nullptr) *corrupt = true;
    }
    if (error == nullptr && cache->integrity != nullptr) dun_integrity_mark_checked(cache->integrity, cluster);
    return error;
}

errstack_t *dun_cluster_cache_delete_temp_body(dun_cluster_cache_t *cache, log_t *log, uint32_t number) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) return error;
    return dun_cluster_queue_delete_temporary(cache->queue, log, number);
}

// Quiet means that nothing waits to be written: no modified cached header and no queued write. A
// closed cache counts as quiet, a busy cluster does not. The answer describes the moment of the
// call, since the busy mark is released before returning.
bool dun_cluster_cache_is_quiet(dun_cluster_cache_t *cache, uint32_t number) {
    dun_cluster_cache_check(cache);
    if (!dun_cluster_cache_is_open(cache)) return true;
    if (!dun_cluster_cache_try_busy(cache, number)) return false;
    trm_mutex_lock(cache->mutex);
    const dun_cluster_cache_entry_t *entry = dun_cluster_cache_find_entry(cache, number, false);
    const bool quiet = !(entry != nullptr && dun_cluster_is_modified(entry->cluster)) &&
                       !dun_cluster_queue_has_writes(cache->queue, number);
    dun_cluster_cache_release_locked(cache, number);
    trm_mutex_unlock(cache->mutex);
    return quiet;
}

// Returns 0 when the cache is closed or runs without an index, so a caller can't tell these cases
// from a prefix with no match. The cache is not opened for a lookup.
uint32_t dun_cluster_cache_lookup_index(dun_cluster_cache_t *cache, const uint64_t *prefix, array_t *clusters) {
    dun_cluster_cache_check(cache);
    if (!dun_cluster_cache_is_open(cache) || cache->index == nullptr) return 0;
    return dun_cluster_cache_index_lookup(cache->index, cache->statistics, *prefix, clusters);
}

uint64_t dun_cluster_cache_get_index_count(dun_cluster_cache_t *cache) {
    dun_cluster_cache_check(cache);
    if (!dun_cluster_cache_is_open(cache) || cache->index == nullptr) return 0;
    return dun_cluster_cache_index_get_count(cache->index);
}

errstack_t *dun_cluster_cache_attach_header_log(dun_cluster_cache_t *cache, trm_quarantine_event_t *event,
                                                uint32_t number, log_t *log) {
    dun_cluster_cache_check(cache);
    if (errstack_t *error = dun_cluster_cache_open_if_needed(cache, log)) return error;
    return dun_cluster_header_log_attach_to_event(cache->header_log, event, number, true, log);
}

// Has the shape of a callback: map must point to a dun_blocklet_map_t. The target has to be large
// enough beforehand, because a full map trips the assertion and is not reported through the return
// value.
bool dun_cluster_cache_copy_index_entry(void *map, uint64_t prefix, uint32_t cluster) {
    const uint64_t stored = dun_blocklet_map_put(static_cast<dun_blocklet_map_t *>(map), prefix, cluster);
    TRM_ASSERT(stored != DUN_BLOCKLET_MAP_FULL, "Cluster cache index entries do not fit the new map.");
    return true;
}
