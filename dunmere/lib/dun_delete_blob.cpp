// Counted and delete-all deletes of a stored BLOB on a local pool.
#include "dunmere/lib/dun_delete_blob.h"

#include <stdio.h>

#include <algorithm>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_rcvol_phase.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// What one record contributes to the statistics, taken before its counts change.
struct DeleteFigures {
    uint64_t blocklets = 0;
    uint64_t length = 0;
    uint64_t filtered_blocklets = 0;
    uint64_t filtered_bytes = 0;
    uint64_t segments = 0;
    uint32_t flags = 0;
};

DeleteFigures delete_figures_of(dun_blob_t *blob) {
    DeleteFigures f;
    f.blocklets = dun_blob_get_blocklet_count(blob);
    f.length = dun_blob_get_length(blob);
    f.filtered_blocklets = dun_blob_get_metadata_blocklet_count(blob);
    f.filtered_bytes = dun_blob_get_metadata_bytes(blob);
    f.segments = dun_blob_get_non_linear_segment_count(blob);
    f.flags = dun_blob_get_flags(blob);
    return f;
}

// Takes the share of `k` dropped references that belongs to the references themselves off the
// pool's statistics: what a release of the record's blocklets never counts.
void delete_count_references(dun_statistics_t *statistics, log_t *log, const DeleteFigures &f, uint32_t k,
                             bool last_reference) {
    const auto n = static_cast<int64_t>(k);
    dun_statistics_add2(statistics, log, DUN_STAT_INPUT_BLOBS, -n, DUN_STAT_FILTERED_BLOBS,
                        (f.flags & DUN_BLOB_FLAG_FILTERED) != 0 ? -n : 0);
    if ((f.flags & DUN_BLOB_FLAG_BUDGET_LIMITED) != 0 && last_reference) {
        dun_statistics_add(statistics, log, DUN_STAT_BUDGET_LIMITED_BLOBS, -1);
    }
    if ((f.flags & DUN_BLOB_FLAG_NEW_STATS) != 0) {
        dun_statistics_add3(statistics, log, dun_statistics_size_to_id(f.length), -n,
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, -n * static_cast<int64_t>(f.length),
                            DUN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, -n * static_cast<int64_t>(f.segments));
    }
}

// Takes the record's share of `k` dropped references off the pool's statistics and adds the
// bytes to the caller's deletion statistics.
void delete_count_record(dun_dunmere_t *pool, log_t *log, dun_statistics_operation_t *deletion,
                         const DeleteFigures &f, uint32_t k, bool last_reference) {
    if (deletion != nullptr) {
        if (dun_rcvol_in_progress(dun_dunmere_get_states(pool))) {
            dun_statistics_operation_initialise(deletion);
        } else {
            dun_statistics_operation_add(deletion, f.length * k, 0, 0);
        }
    }
    const auto n = static_cast<int64_t>(k);
    dun_statistics_t *statistics = dun_dunmere_get_statistics(pool);
    dun_statistics_add4(statistics, log, DUN_STAT_INPUT_BLOCKLETS, -n * static_cast<int64_t>(f.blocklets),
                        DUN_STAT_INPUT_BYTES, -n * static_cast<int64_t>(f.length), DUN_STAT_FILTERED_BLOCKLETS,
                        -n * static_cast<int64_t>(f.filtered_blocklets), DUN_STAT_FILTERED_BYTES,
                        -n * static_cast<int64_t>(f.filtered_bytes));
    delete_count_references(statistics, log, f, k, last_reference);
}

// A record may leave the tree once it has no reference left and nothing failed, or the
// failure was a cancellation (the release kept the rest) or corruption (the leak is accepted).
bool delete_may_remove(dun_blob_t *blob, const errstack_t *error) {
    if (dun_blob_get_blob_reference_count(blob) != 0) return false;
    TRM_ASSERT(dun_blob_get_blocklet_reference_count(blob) == 0, "BLOB with no reference count owns blocklets.");
    if (error == nullptr) return true;
    const int32_t code = es_get_code(error);
    return code == DUN_ERROR_TERMINATING || code == DUN_ERROR_CORRUPT || dun_error_is_no_space(error);
}

void delete_log_corrupt(log_t *log, const char *text) {
    DUN_LOG(log, LOG_LEVEL_WARNING,
            "BLOB blocklets or blocklet list was found to be corrupt while deleting BLOB %s. Not all blocklets could "
            "be deleted. May leak space in Dunmere.",
            text);
}

// The common frame of both deletes: the operation, the observed values, the Delete lock and
// the tag's total reference count.
struct DeleteFrame {
    dun_transaction_t *transaction = nullptr;
    dun_dunmere_t *pool = nullptr;
    dun_blob_tree_t *tree = nullptr;
    trm_observe_t *observe = nullptr;
    const dun_delete_request_t *request = nullptr;
    char text[DUN_BLOB_TAG_TEXT_SIZE] = {};
    bool in_operation = false;
    bool locked = false;
    bool found = false;
    uint64_t references = 0;   // r: the tag's reference count, at most the tenure threshold
};

void delete_observe(DeleteFrame &frame, const char *name, const char *value) {
    if (frame.observe != nullptr) trm_observe_set(frame.observe, name, value, 0);
}

void delete_unobserve(DeleteFrame &frame, const char *name) {
    if (frame.observe == nullptr) return;
    if (errstack_t *error = trm_observe_remove(frame.observe, name, 0)) es_destroy(error);
}

void delete_frame_init(DeleteFrame &frame, dun_transaction_t *transaction, const dun_delete_request_t *request) {
    dun_transaction_check(transaction);
    frame.transaction = transaction;
    frame.request = request;
    frame.pool = dun_transaction_get_dunmere(transaction);
    frame.tree = dun_dunmere_get_blob_tree(frame.pool);
    frame.observe = dun_transaction_get_observe(transaction);
    dun_blob_tag_to_ascii(&request->tag, frame.text);
}

// Steps up to the query of the tag: a failure comes back with the frame's holds set, for
// delete_end to give back.
errstack_t *delete_begin(DeleteFrame &frame, log_t *log, bool all) {
    const dun_delete_request_t *request = frame.request;
    if (errstack_t *error = dun_blob_tag_check_width(&request->tag, dun_dunmere_get_settings(frame.pool))) {
        return error;
    }
    if (errstack_t *error = dun_transaction_begin_operation(frame.transaction, log, nullptr, DUN_ACCESS_SHARED_WRITE,
                                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK)) {
        return error;
    }
    frame.in_operation = true;
    dun_statistics_add(dun_dunmere_get_statistics(frame.pool), log, DUN_STAT_OP_DELETE_BLOB_COUNT, 1);
    char amount[16] = "ALL";
    if (!all) snprintf(amount, sizeof amount, "%u", request->amount);
    if (dun_dunmere_is_verbose(frame.pool) != 0) {
        if (all) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Deleting all BLOB %s.", frame.text);
        } else {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Deleting %u BLOB %s.", request->amount, frame.text);
        }
    }
    delete_observe(frame, DUN_DELETE_OBSERVE_TAG, frame.text);
    delete_observe(frame, DUN_DELETE_OBSERVE_AMOUNT, amount);
    const uint8_t *tag = request->tag.bytes;
    if (request->wait != 0) {
        dun_blob_tree_lock_tag(frame.tree, tag, DUN_BLOB_LOCK_DELETE);
    } else if (!dun_blob_tree_try_lock_tag(frame.tree, tag, DUN_BLOB_LOCK_DELETE)) {
        return es_create(DUN_ERROR_ACCESS, "BLOB is in use by another operation.");
    }
    frame.locked = true;
    uint64_t length = 0;
    uint32_t flags = 0;
    uint32_t unique = 0;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    uint64_t address = 0;
    errstack_t *error = dun_blob_tree_query_blob(frame.tree, tag, DUN_BLOB_LOCK_UNLOCKED, log, &frame.found,
                                                 &frame.references, &length, &flags, &unique, &lowest, &highest,
                                                 &address);
    if (error != nullptr) return error;
    char count[24];
    snprintf(count, sizeof count, "%lu", static_cast<unsigned long>(frame.references));
    delete_observe(frame, DUN_DELETE_OBSERVE_REFERENCES, count);
    return nullptr;
}

void delete_end(DeleteFrame &frame, bool remove_references_value) {
    delete_unobserve(frame, DUN_DELETE_OBSERVE_TAG);
    delete_unobserve(frame, DUN_DELETE_OBSERVE_AMOUNT);
    if (remove_references_value) delete_unobserve(frame, DUN_DELETE_OBSERVE_REFERENCES);
    if (frame.locked) dun_blob_tree_unlock_tag(frame.tree, frame.request->tag.bytes, DUN_BLOB_LOCK_DELETE);
    if (frame.in_operation) dun_transaction_end_operation(frame.transaction);
}

errstack_t *delete_not_found(const char *reference, const dun_delete_request_t *request) {
    errstack_t *error = es_create(DUN_ERROR_BLOB_NOT_FOUND, "Internal reference #%s.", reference);
    dun_error_add_blob_not_found(error, &request->tag);
    return error;
}

// The next record of the tag, or none. Every part of the tree must answer: a record hidden in
// a sub-tree out of service would be missed.
errstack_t *delete_find(DeleteFrame &frame, log_t *log, dun_blob_t **blob) {
    return dun_blob_tree_find_blob(frame.tree, frame.request->tag.bytes, DUN_BLOB_LOCK_UNLOCKED, false,
                                   DUN_BLOB_TREE_COMPLETE, log, nullptr, blob);
}

// Ends one record after its counts were saved (or failed to be): updates the statistics on
// success, removes the record when it may go, marks a corrupt one. Returns the error that ends
// the walk, or NULL to go on (a corruption is logged and dropped).
errstack_t *delete_settle_record(DeleteFrame &frame, log_t *log, dun_statistics_operation_t *deletion,
                                 dun_blob_t *blob, const DeleteFigures &figures, uint32_t dropped,
                                 errstack_t *error, bool flag_corrupt) {
    const bool removable = delete_may_remove(blob, error);
    if (error == nullptr) {
        delete_count_record(frame.pool, log, deletion, figures, dropped, removable);
        if (removable) error = dun_blob_tree_delete_blob(frame.tree, blob, log);
        return error;
    }
    if (removable) {
        // A release cut by a hard termination, or by a full disk, took its released blocklets off
        // the statistics and left the rest to a remainder record, which the next open gives back
        // with theirs; the references went with this record's counts, so their own share goes
        // now. Left counted, a clean stop would save them and nothing would ever take them off.
        if (dun_release_cut_short(error)) {
            delete_count_references(dun_dunmere_get_statistics(frame.pool), log, figures, dropped, true);
        }
        // A record that cannot leave the tree ends the walk whatever went wrong before.
        if (errstack_t *removed = dun_blob_tree_delete_blob(frame.tree, blob, log)) return es_keep_first(removed, error);
    } else if (flag_corrupt && es_get_code(error) == DUN_ERROR_CORRUPT) {
        dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        if (errstack_t *saved = dun_blob_save(blob, log)) return es_keep_first(saved, error);
    }
    if (es_get_code(error) != DUN_ERROR_CORRUPT) return error;
    delete_log_corrupt(log, frame.text);
    es_destroy(error);
    return nullptr;
}

// Drops up to `remaining` references of one record (all of them when `all`); *dropped gets how
// many went. The record's blocklets are released when its last reference goes.
errstack_t *delete_record(DeleteFrame &frame, log_t *log, dun_statistics_operation_t *deletion, dun_blob_t *blob,
                          uint64_t remaining, bool all, uint32_t *dropped) {
    const uint64_t found_at = trm_metrics_now();
    const DeleteFigures figures = delete_figures_of(blob);
    const uint32_t count = dun_blob_get_blob_reference_count(blob);
    const auto tenure = static_cast<uint64_t>(dun_dunmere_get_setting(frame.pool, DUN_SETTING_BLOBTenureThreshold_));
    if (!all) TRM_ASSERT(count < tenure, "Attempting to delete tenured BLOB.");
    const uint32_t v = all ? count : static_cast<uint32_t>(std::min<uint64_t>(remaining, count));
    *dropped = v;
    uint32_t released = 0;
    errstack_t *error = nullptr;
    if (v < count) {
        dun_blob_remove_references(blob, v, 0);
        error = dun_blob_save(blob, log);
    } else {
        const uint32_t held = dun_blob_get_blocklet_reference_count(blob);
        dun_blob_replace_reference_counts(blob, log, 0, 0);
        error = dun_blob_save(blob, log);
        const auto blocklet_tenure =
            static_cast<uint64_t>(dun_dunmere_get_setting(frame.pool, DUN_SETTING_BlockletTenureThreshold_));
        if (!all || held < blocklet_tenure) released = held;
    }
    trm_metrics_add("delete BLOB (update BLOB refcount)", found_at);
    if (error == nullptr && released != 0) {
        error = dun_release_blocklets(frame.pool, dun_transaction_get_cluster_view(frame.transaction),
                                      dun_transaction_get_session_journal(frame.transaction), blob, figures.blocklets,
                                      v, released, frame.request->no_compact != 0, false, false, nullptr, log);
    }
    return delete_settle_record(frame, log, deletion, blob, figures, v, error, !all);
}

// Walks the tag's records between the session journal's open and close of the BLOB.
errstack_t *delete_walk(DeleteFrame &frame, log_t *log, dun_statistics_operation_t *deletion, bool all) {
    dun_session_journal_t *journal = dun_transaction_get_session_journal(frame.transaction);
    if (errstack_t *error = dun_session_journal_open_blob(journal, log, &frame.request->tag)) return error;
    uint64_t remaining = frame.request->amount;
    errstack_t *error = nullptr;
    while (error == nullptr && (all || remaining > 0)) {
        dun_blob_t *blob = nullptr;
        error = delete_find(frame, log, &blob);
        if (error != nullptr) break;
        if (blob == nullptr) {
            if (!all && frame.references != 0) {
                error = es_create(DUN_ERROR_INTERNAL, "Internal reference #10982C8C.");
            }
            break;
        }
        uint32_t dropped = 0;
        error = delete_record(frame, log, deletion, blob, remaining, all, &dropped);
        dun_blob_destroy(blob);
        remaining -= std::min<uint64_t>(remaining, dropped);
    }
    return es_keep_first(error, dun_session_journal_close_blob(journal, log, &frame.request->tag));
}

}  // namespace

errstack_t *dun_delete_blob(dun_transaction_t *transaction, log_t *log, const dun_delete_request_t *request,
                            dun_statistics_operation_t *deletion) {
    const uint64_t started = trm_metrics_now();
    TRM_ASSERT(request->amount != 0, "Reference count is zero.");
    DeleteFrame frame;
    delete_frame_init(frame, transaction, request);
    errstack_t *error = nullptr;
    if (request->no_compact == 0 &&
        dun_states_get(dun_dunmere_get_states(frame.pool), DUN_STATES_COMPACT_DISABLED) == 1) {
        error = es_create(DUN_ERROR_AGAIN, "Compact operations are temporarily unavailable.");
    }
    if (error == nullptr) error = delete_begin(frame, log, false);
    if (error == nullptr && !frame.found) error = delete_not_found("C0FE74EE", request);
    if (error == nullptr && frame.references != 0 && frame.references < request->amount) {
        error = es_create(DUN_ERROR_BAD_VALUE, "Internal reference #70A670D8.");
        es_push(error, "The delete reference count argument is higher than the BLOB reference count.");
    }
    const auto tenure = static_cast<uint64_t>(dun_dunmere_get_setting(frame.pool, DUN_SETTING_BLOBTenureThreshold_));
    if (error == nullptr && frame.references < tenure) {
        error = delete_walk(frame, log, deletion, false);
        if (error == nullptr && frame.references == 0) error = delete_not_found("C043AB70", request);
    }
    if (error != nullptr) es_push(error, "Error deleting BLOB %s.", frame.text);
    delete_end(frame, false);
    trm_metrics_add("delete BLOB references", started);
    return error;
}

errstack_t *dun_delete_blob_all(dun_transaction_t *transaction, log_t *log, const dun_delete_request_t *request,
                                dun_statistics_operation_t *deletion) {
    const uint64_t started = trm_metrics_now();
    DeleteFrame frame;
    delete_frame_init(frame, transaction, request);
    errstack_t *error = delete_begin(frame, log, true);
    if (error == nullptr && !frame.found) error = delete_not_found("2C63ADEC", request);
    if (error == nullptr) {
        error = delete_walk(frame, log, deletion, true);
        if (error == nullptr && frame.references == 0) error = delete_not_found("069A20CC", request);
    }
    if (error != nullptr) es_push(error, "Error deleting all BLOB %s.", frame.text);
    delete_end(frame, true);
    trm_metrics_add("delete BLOB (all references)", started);
    return error;
}
