// How a parsed store ends: finish into the BLOB tree, cancel, the rollback after a failed add,
// destroy, statistics and summary; and storing a BLOB again by reference.
#include "dunmere/lib/dun_store_parsed_finish.h"

#include <stdio.h>
#include <string.h>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_compare.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

namespace {

// Ends a parsed store by writing its BLOB into the BLOB tree or by giving back the references
// taken so far, and adds references to a BLOB that is already stored. Finish flushes, completes
// the BLOB's flags and tag, stores it inside the journal's open and close, then counts it; a
// failed flush goes to the rollback, which shares its body with cancel. Finish and cancel insist
// that `finished` and `error_state` are both clear, destroy that one is set, so the order is one
// finish or cancel, then destroy. Storing by reference uses no parsed store and runs its own
// transaction operation.
void spf_require_open(const dun_store_parsed_t *store) {
    TRM_ASSERT(!store->error_state, "Attempt to continue on error.");
    TRM_ASSERT(!store->finished, "The file has already been stored/cancelled.");
}

// Hands the BLOB object back (the filter's list first) and forgets it.
void spf_drop_blob(dun_store_parsed_t *store) {
    // Finish drops the BLOB through spf_store_blob and destroy calls this again, so a null BLOB is
    // the ordinary second visit.
    if (store->blob == nullptr) return;
    if (store->filter != nullptr) dun_blocklet_filter_remove_partial(store->filter, store->blob);
    dun_blob_destroy(store->blob);
    store->blob = nullptr;
}

// The cancel proper, also run by the rollback (before the error state is set).
errstack_t *spf_cancel(dun_store_parsed_t *store, log_t *log) {
    // The three steps run in order and the first failure skips the ones after it.
    errstack_t *error = dun_store_parsed_release_clusters(store, log);
    if (error == nullptr) error = dun_cluster_view_return_clusters(store->view, log);
    if (error == nullptr) error = dun_cluster_cache_flush_queue(dun_dunmere_get_cluster_cache(store->pool), log);
    bool disk_full = false;
    // Running out of space is turned into a flag, so the release below still runs. The error stack
    // is consumed here and must not be used again.
    if (error != nullptr && es_get_code(error) == DUN_ERROR_NO_SPACE) {
        es_destroy(error);
        error = nullptr;
        disk_full = true;
    }
    if (error != nullptr) {
        // Other errors end the cancel before the release. The store still counts as finished,
        // because destroy demands that and a second cancel is refused.
        store->finished = true;
        return error;
    }
    // The delete mode decides whether the clusters the release empties are compacted; a full
    // disk walks the list backwards.
    error = dun_release_stored_blob(store->pool, store->view, store->journal, store->blob,
                                    dun_blob_get_blob_reference_count(store->blob), store->reference_count,
                                    store->options.delete_mode, disk_full, log);
    // The delete is an argument of the call, so it runs even when the release failed; both results
    // are folded into one error.
    error = es_keep_first(error, dun_blob_delete(store->blob, log));
    store->finished = true;
    return error;
}

// Runs only after the BLOB is in the tree. Most figures are weighted by the references the store
// was opened with: 3 references to a BLOB of 1000 bytes with 2 segments add 3 input BLOBs, 3000
// segment bytes and 6 segments. The budget-limited count rises by 1 however many references there
// are. The segment count is a parameter because the BLOB object is gone by now.
void spf_count_finish(dun_store_parsed_t *store, log_t *log, uint64_t segments) {
    const int64_t references = store->reference_count;
    dun_statistics_add_many(dun_dunmere_get_statistics(store->pool), log, DUN_STAT_INPUT_BLOBS, references,
                            DUN_STAT_FILTERED_BLOBS, store->has_meta_data ? references : 0,
                            DUN_STAT_BUDGET_LIMITED_BLOBS, store->budget_limited ? 1 : 0,
                            dun_statistics_size_to_id(store->maximum), references,
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                            dun_statistics_amount_product(store->reference_count, store->maximum),
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                            dun_statistics_amount_product(store->reference_count, segments));
}

// Journal open, BLOB tree, journal close. The BLOB object is gone afterwards.
errstack_t *spf_store_blob(dun_store_parsed_t *store, log_t *log, const dun_blob_tag_t *tag, uint64_t *segments) {
    // If the open fails, the tree is not touched and the journal is not closed, since there is
    // nothing to pair the close with.
    errstack_t *error = dun_session_journal_open_blob(store->journal, log, tag);
    if (error == nullptr) {
        *segments = dun_blob_get_non_linear_segment_count(store->blob);
        dun_compare_reader_t reader;
        dun_compare_reader_init(&reader, store->view, store->options.verify_by_data);
        error = dun_blob_tree_store_blob(dun_dunmere_get_blob_tree(store->pool), &reader.reader,
                                         store->options.verify_by_data, store->blob, DUN_BLOB_LOCK_WRITE, log);
        // Once the open has succeeded the close runs whatever the tree answered.
        error = es_keep_first(error, dun_session_journal_close_blob(store->journal, log, tag));
    }
    // The object goes on success and on failure alike, so a caller has to read what it needs
    // beforehand. That is why the segment count leaves through a pointer; it keeps the caller's
    // value when the journal did not open.
    spf_drop_blob(store);
    return error;
}

// Code 6 with the reference, the text and the corrupt-data entry.
errstack_t *spf_corrupt_blocklet(const char *reference, uint32_t cluster, uint64_t key) {
    // The reference is what tells the two callers' cases apart, since the texts are the same: one
    // is used when the record is not found, the other when it is found but flagged corrupt.
    errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #%s", reference);
    es_push(error, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
            static_cast<unsigned long>(key));
    es_push(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}

// One blocklet of a BLOB stored by reference, in a cluster the table flags "Corrupt": it must
// still be there, not flagged corrupt.
errstack_t *spf_check_blocklet(dun_cluster_view_t *view, log_t *log, uint32_t number, uint64_t key) {
    dun_cluster_t *cluster = nullptr;
    errstack_t *error = dun_cluster_view_get_cluster(view, log, number, 0, &cluster);
    if (error != nullptr) return error;
    const int64_t record = dun_cluster_find_hash_prefix(cluster, key);
    // A negative result means that no record matches the prefix; only past this test may it be
    // cast to an unsigned record number.
    if (record < 0) {
        error = spf_corrupt_blocklet("AC9D7630", number, key);
    } else {
        dun_cluster_blocklet_entry_t entry;
        dun_cluster_get_blocklet_entry(cluster, static_cast<uint32_t>(record), &entry);
        if ((entry.flags & DUN_BLOCKLET_CORRUPT) != 0) error = spf_corrupt_blocklet("73338910", number, key);
    }
    // Reached on each path after a successful checkout, so the cluster goes back even when the
    // check has failed.
    return es_keep_first(error, dun_cluster_view_release_cluster(view, cluster, 0));
}

// Walks the BLOB's blocklets in order and reads the table flag only when the cluster number
// changes. For clusters 5, 5, 0, 5, 7 the flag is read twice, for 5 and for 7, because a pattern
// blocklet leaves `asked` alone. Starting `asked` at 0 is sound since number 0 never reaches the
// comparison.
errstack_t *spf_check_corrupt_clusters(dun_cluster_view_t *view, dun_blob_t *blob, log_t *log) {
    const uint64_t count = dun_blob_get_blocklet_count(blob);
    dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(blob);
    errstack_t *error = nullptr;
    uint32_t asked = 0;   // the last cluster whose table flag was read
    bool corrupt = false;
    for (uint64_t n = 0; n < count && error == nullptr; n++) {
        error = dun_blob_get_blocklet(blob, n, log, blocklet);
        if (error != nullptr) break;
        const uint32_t number = dun_blob_blocklet_get_cluster(blocklet);
        if (number == 0) continue;   // a pattern blocklet lies in no cluster
        if (number != asked) {
            error = dun_cluster_view_get_cluster_state(view, number, DUN_CLUSTER_FLAG_CORRUPT, 0, &corrupt);
            asked = number;
        }
        // Only a flagged cluster is opened, and then once for each of its blocklets met here, as
        // one may be missing while its neighbours are intact.
        if (error == nullptr && corrupt) {
            error = spf_check_blocklet(view, log, number, dun_blob_blocklet_get_hash_key(blocklet));
        }
    }
    // One blocklet object serves the whole walk, so errors leave the loop instead of returning
    // from inside it.
    dun_blob_blocklet_destroy(blocklet);
    return error;
}

// The BLOB is found (or not) and Write-locked: refuse it or add the references.
errstack_t *spf_reference_found(dun_dunmere_t *pool, dun_cluster_view_t *view, dun_blob_t *blob, const char *text,
                                uint32_t count, bool trust, bool verbose, bool header_flag,
                                dun_statistics_operation_t *record, log_t *log) {
    // A null BLOB yields false here and falls through to the not-found answer. The corrupt test
    // comes first, so without trust a BLOB that is both flagged and partial is reported as
    // corrupt, not as missing.
    const bool corrupt = blob != nullptr && dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT);
    if (corrupt && !trust) {
        errstack_t *error = es_create(DUN_ERROR_CORRUPT, "Internal reference #87DD6CA0.");
        es_push(error, "Blob corrupt flag set.");
        es_push(error, "BLOB or blocklet data is missing or corrupt.");
        return error;
    }
    if (blob == nullptr || dun_blob_get_flag(blob, DUN_BLOB_FLAG_CANCELLED) ||
        dun_blob_get_flag(blob, DUN_BLOB_FLAG_PARTIAL)) {
        errstack_t *error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Internal reference #5D9BE981.");
        es_push(error, "BLOB %s is not in the dunmere.", text);
        return error;
    }
    if (corrupt) DUN_LOG(log, LOG_LEVEL_WARNING, "Incrementing reference count of corrupt BLOB %s.", text);
    if (verbose && dun_dunmere_is_verbose(pool) != 0) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Incrementing %u BLOB %s.", count, text);
    }
    // A count of 0 succeeds once the refusals above are past: it changes no count, no statistics
    // and no header, and the clusters are not looked at.
    if (count == 0) return nullptr;
    const uint64_t length = dun_blob_get_length(blob);
    // The count may be a peer's: its products with the BLOB's figures stop at the top.
    const auto times = [count](uint64_t figure) { return dun_statistics_amount_product(count, figure); };
    if (record != nullptr) dun_statistics_operation_add(record, static_cast<uint64_t>(times(length)), 0, 0);
    // This scan comes before the references are added, so a refusal leaves the BLOB's reference
    // count as it was. With trust it is skipped altogether.
    if (!trust) {
        if (errstack_t *error = spf_check_corrupt_clusters(view, blob, log)) return error;
    }
    dun_blob_add_references(blob, log, count, 0);
    dun_statistics_t *statistics = dun_dunmere_get_statistics(pool);
    const int64_t n = count;
    // The figures grow as if the data had been sent again: a count of 3 for a BLOB of 1000 bytes
    // in 4 blocklets adds 3 BLOBs, 12 blocklets and 3000 bytes.
    dun_statistics_add_many(statistics, log, DUN_STAT_INPUT_BLOBS, n, DUN_STAT_INPUT_BLOCKLETS,
                            times(dun_blob_get_blocklet_count(blob)), DUN_STAT_INPUT_BYTES, times(length),
                            DUN_STAT_FILTERED_BLOBS, dun_blob_get_flag(blob, DUN_BLOB_FLAG_FILTERED) ? n : 0,
                            DUN_STAT_FILTERED_BLOCKLETS, times(dun_blob_get_metadata_blocklet_count(blob)),
                            DUN_STAT_FILTERED_BYTES, times(dun_blob_get_metadata_bytes(blob)));
    // The size class and segment figures move only for a BLOB carrying this flag; spf_count_finish
    // moves the same ones without asking.
    if (dun_blob_get_flag(blob, DUN_BLOB_FLAG_NEW_STATS)) {
        dun_statistics_add3(statistics, log, dun_statistics_size_to_id(length), n,
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, times(length),
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                            times(dun_blob_get_non_linear_segment_count(blob)));
    }
    return dun_blob_update_header(blob, false, header_flag, log);
}

}  // namespace

// The caller keeps its error: a failure of the rollback itself is only logged, so it cannot hide
// the reason for the rollback.
void dun_store_parsed_rollback(dun_store_parsed_t *store, log_t *log, const errstack_t *error) {
    dun_store_parsed_check(store);
    TRM_ASSERT(error != nullptr, "Rollback should only be called in error.");
    // When the store has already ended, or the code needs no rollback, the flags stay untouched
    // and marking the store is left to the caller.
    if (store->finished || !dun_error_needs_rollback(es_get_code(error))) return;
    if (errstack_t *cancelled = spf_cancel(store, log)) {
        DUN_LOG(log, LOG_LEVEL_DEBUG, "Rolling back the partial BLOB failed: %s", es_text(cancelled, ES_LAYOUT_ONE_LINE));
        es_destroy(cancelled);
    }
}

errstack_t *dun_store_parsed_finish(dun_store_parsed_t *store, log_t *log, const dun_blob_tag_t *tag) {
    dun_store_parsed_check(store);
    dun_blob_tag_check(tag);
    uint64_t hole_start = 0;
    uint64_t hole_length = 0;
    // A store that was already finished has no BLOB left; the null test lets it pass here so that
    // spf_require_open names the real mistake.
    TRM_ASSERT(store->blob == nullptr || !dun_blob_find_hole(store->blob, 0, &hole_start, &hole_length),
               "Cannot store a BLOB with holes.");
    spf_require_open(store);
    TRM_ASSERT(dun_blob_tag_get_length(tag) == dun_dunmere_get_tag_width(store->pool), "Tag width conflict.");
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);

    errstack_t *error = dun_store_parsed_flush(store, log);
    if (error != nullptr) {
        // The rollback has to see the store before it is marked. Both flags are set afterwards,
        // which also covers an error that needed no rollback.
        dun_store_parsed_rollback(store, log, error);
        store->error_state = true;
        store->finished = true;
        es_push(error, "Error storing BLOB %s.", text);
        return error;
    }
    dun_blob_t *blob = store->blob;
    if (store->has_meta_data) dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_FILTERED, true);
    if (store->options.filter_skipped) dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_SKIPPED_FILTER, true);
    if (store->budget_limited) dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_BUDGET_LIMITED, true);
    dun_blob_set_tag(blob, dun_blob_tag_get_data(tag));
    // spf_reference_found treats a BLOB with this flag as not present, so it is cleared only after
    // the other flags and the tag are in place.
    dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_cluster_statistics(blob, log,
                                    static_cast<uint32_t>(dun_blob_budget_get_cluster_header_count(store->budget)),
                                    store->lowest_cluster, store->highest_cluster);
    // The flag only earns a warning: the BLOB is stored all the same, and a later store by
    // reference needs trust to accept it.
    if (dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Storing corrupt BLOB %s.", text);
    }
    uint64_t segments = 0;
    error = spf_store_blob(store, log, tag, &segments);
    // The BLOB object has been dropped, so a cancel would have nothing to work on. The store
    // therefore counts as finished whatever the tree answered, and only a success goes on to the
    // statistics.
    store->finished = true;
    if (error != nullptr) {
        es_push(error, "Error storing BLOB %s.", text);
        return error;
    }
    spf_count_finish(store, log, segments);
    return nullptr;
}

// Trips an assertion on a store that has already ended; a caller that cannot know asks
// dun_store_parsed_is_done first.
errstack_t *dun_store_parsed_cancel(dun_store_parsed_t *store, log_t *log) {
    dun_store_parsed_check(store);
    spf_require_open(store);
    return spf_cancel(store, log);
}

bool dun_store_parsed_is_done(const dun_store_parsed_t *store) {
    dun_store_parsed_check(store);
    return store->finished || store->error_state;
}

void dun_store_parsed_get_statistics(const dun_store_parsed_t *store, dun_statistics_operation_t *record) {
    dun_store_parsed_check(store);
    // Initialised before the early return, so the caller gets a valid record on both paths.
    dun_statistics_operation_initialise(record);
    if (dun_rcvol_in_progress(dun_dunmere_get_states(store->pool))) return;
    dun_statistics_operation_copy(record, &store->statistics);
}

void dun_store_parsed_get_summary(const dun_store_parsed_t *store, dun_store_parsed_summary_t *summary) {
    dun_store_parsed_check(store);
    memset(summary, 0, sizeof *summary);
    summary->new_count = store->new_count;
    summary->pattern_count = store->pattern_count;
    summary->hole_fill_count = store->hole_fill_count;
    summary->unique_clusters = static_cast<uint32_t>(dun_blob_budget_get_cluster_header_count(store->budget));
    dun_blob_t *blob = store->blob;
    // Without a BLOB the four figures below keep the zeros from the memset, while the store's own
    // counts are already filled in.
    if (blob == nullptr) return;
    summary->blocklet_count = dun_blob_get_blocklet_count(blob);
    summary->meta_data_count = dun_blob_get_metadata_blocklet_count(blob);
    summary->non_linear_segments = dun_blob_get_non_linear_segment_count(blob);
    summary->possibly_corrupt = dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT);
}

void dun_store_parsed_destroy(dun_store_parsed_t *store, log_t *log) {
    dun_store_parsed_check(store);
    TRM_ASSERT(store->finished || store->error_state, "Finish or cancel not called.");
    // Nobody is left to receive an error from this last flush, so it is discarded.
    if (errstack_t *error = dun_store_parsed_flush(store, log)) es_destroy(error);
    spf_drop_blob(store);
    dun_blob_budget_destroy(store->budget);
    array_destroy(store->cluster_list);
    if (store->signature != nullptr) sg_destroy(store->signature);
    // Saved now because the operation ends last, after the store that holds this pointer has been
    // freed.
    dun_transaction_t *transaction = store->transaction;
    store->head_guard = DUN_STORE_PARSED_DEAD_HEAD;
    store->tail_guard = DUN_STORE_PARSED_DEAD_TAIL;
    trm_mem_free(store);
    dun_transaction_end_operation(transaction);
}

errstack_t *dun_store_parsed_reference_blob(dun_transaction_t *transaction, log_t *log, const dun_blob_tag_t *tag,
                                            uint32_t count, bool trust, bool verbose, bool header_flag,
                                            dun_statistics_operation_t *record) {
    dun_transaction_check(transaction);
    dun_blob_tag_check(tag);
    dun_dunmere_t *pool = dun_transaction_get_dunmere(transaction);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(tag, text);
    errstack_t *error = nullptr;
    // Refused before an operation begins, so this branch has nothing to undo.
    if (dun_dunmere_get_setting(pool, DUN_SETTING_BLOBTag) == DUN_SETTINGS_TAG_SEQUENCE) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED,
                          "This operation is not supported for Dunmeres using BLOB sequence tags.");
    } else {
        TRM_ASSERT(dun_blob_tag_get_length(tag) == dun_dunmere_get_tag_width(pool), "Tag width conflict.");
        error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK);
        if (error == nullptr) {
            dun_statistics_add(dun_dunmere_get_statistics(pool), log, DUN_STAT_OP_STORE_BLOB_COUNT, 1);
            dun_blob_t *blob = nullptr;
            bool maybe_better = false;
            error = dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(pool), dun_blob_tag_get_data(tag),
                                            DUN_BLOB_LOCK_WRITE, false, DUN_BLOB_TREE_PARTIAL, log, &maybe_better,
                                            &blob);
            // A lookup that finds nothing is no error in itself: `blob` stays null and
            // spf_reference_found turns that into the not-found code.
            if (error == nullptr) {
                error = spf_reference_found(pool, dun_transaction_get_cluster_view(transaction), blob, text, count,
                                            trust, verbose, header_flag, record, log);
            }
            // The BLOB, and then the operation, are given up on success and failure alike. A begin
            // that failed skips both.
            if (blob != nullptr) dun_blob_destroy(blob);
            dun_transaction_end_operation(transaction);
        }
    }
    if (error != nullptr) es_push(error, "Error storing BLOB %s.", text);
    return error;
}
