// The BLOB tree's BLOB-level operations: a new BLOB's sub-tree, opening one instance, finding the
// preferred instance of a tag, the summary query, the store commit with its examination of the
// tag's instances, and delete.
#include <string.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

// Holds the printable form of a tag for messages. The text lives inside the object, so a pointer
// to it must not outlast the variable.
struct BtbTagText {
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    BtbTagText(const void *tag, uint64_t width) { dun_bytes_to_ascii(tag, width, text); }
};

// Asks the sub-tree for its present state on each call, so two calls with the same id can give
// different answers while other threads run. An id without a sub-tree object counts as not
// corrupt.
bool btb_corrupt(dun_blob_tree_t *tree, uint32_t id) {
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, id);
    return sub_tree != nullptr && dun_blob_bplus_tree_is_corrupt(sub_tree);
}

// Data of the blocklets whose records differ, read through the reader: *same false at the first
// pair whose data differ. A damaged stored copy (code 6) is logged and passed over. A pattern
// blocklet has no cluster to read: a pair with one leaves the answer *undecided (neither the
// same BLOB nor a collision).
errstack_t *btb_compare_data(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader, dun_blob_t *a,
                             dun_blob_t *b, log_t *log, bool *same, bool *undecided) {
    *same = true;
    *undecided = false;
    const uint64_t count = dun_blob_get_blocklet_count(a);
    // One blocklet object per side is refilled for each k and destroyed after the loop, so the
    // ways out of the loop must be breaks or its condition, not returns.
    dun_blob_blocklet_t *x = dun_blob_new_blocklet(a);
    dun_blob_blocklet_t *y = dun_blob_new_blocklet(b);
    errstack_t *error = nullptr;
    for (uint64_t k = 0; k < count && error == nullptr && *same; ++k) {
        error = dun_blob_get_blocklet(a, k, log, x);
        if (error == nullptr) error = dun_blob_get_blocklet(b, k, log, y);
        // Equal records need no reading of stored data. With an error set, the continue reaches
        // the loop condition, which ends the walk.
        if (error != nullptr || dun_blob_blocklet_same_content(x, y)) continue;
        const uint32_t cx = dun_blob_blocklet_get_cluster(x);
        const uint32_t cy = dun_blob_blocklet_get_cluster(y);
        const uint64_t kx = dun_blob_blocklet_get_hash_key(x);
        const uint64_t ky = dun_blob_blocklet_get_hash_key(y);
        // Both records name the same stored blocklet, so the reader would compare it with itself.
        if (cx == cy && kx == ky) continue;
        if (cx == 0 || cy == 0) {
            *undecided = true;
            break;
        }
        bool equal = false;
        TRM_ASSERT(reader != nullptr && reader->compare != nullptr, "Compare data needs a blocklet reader.");
        error = reader->compare(reader->context, tree->hash_function, cx, kx, cy, ky, log, &equal);
        // A damaged copy proves neither agreement nor difference, so the pair is dropped and *same
        // stays as it was. With three pairs of which the second is damaged, the first and third
        // decide. The text is taken from the error before it is destroyed.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_CORRUPT) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Stored blocklet of cluster %u or %u is damaged; comparison skipped. %s",
                    cx, cy, es_text(error, ES_LAYOUT_ONE_LINE));
            es_destroy(error);
            error = nullptr;
            continue;
        }
        // One differing pair is enough for a collision, and the loop condition stops at it.
        if (error == nullptr && !equal) *same = false;
    }
    dun_blob_blocklet_destroy(x);
    dun_blob_blocklet_destroy(y);
    return error;
}

// How one instance compares with the new BLOB: equal, comparable (same content, other
// records), or a collision.
enum BtbVerdict { BTB_EQUAL, BTB_COMPARABLE, BTB_COLLISION };

// The BLOB comparison is tried first and stored data is read only if that finds a difference and
// compare_data is set. Example: two BLOBs of equal length with 3 blocklets each, where the records
// of blocklet 1 differ; if the data agree the verdict is BTB_COMPARABLE, if not BTB_COLLISION.
// Without compare_data it is BTB_COMPARABLE at once. The verdict counts only when no error is
// returned.
errstack_t *btb_judge(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader, bool compare_data,
                      dun_blob_t *blob, dun_blob_t *instance, log_t *log, BtbVerdict *verdict) {
    // One filtered side is enough for the filtered rules: a different length is a collision, while
    // blocklet counts are not compared and stored data is not read, so a difference found there is
    // at worst BTB_COMPARABLE.
    const bool filtered = dun_blob_get_flag(blob, DUN_BLOB_FLAG_FILTERED) ||
                          dun_blob_get_flag(instance, DUN_BLOB_FLAG_FILTERED);
    const uint64_t width = tree->tag_width;
    uint8_t ta[DUN_BLOB_TAG_MAX_WIDTH];
    uint8_t tb[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(blob, ta);
    dun_blob_get_tag(instance, tb);
    // Different lengths or blocklet counts mean a collision only because the tags are known to be
    // equal here.
    TRM_ASSERT(dun_blob_tag_bytes_equal(ta, tb, width), "The two BLOBs have different tags.");
    bool same = false;
    if (filtered) {
        if (dun_blob_get_length(blob) != dun_blob_get_length(instance)) {
            *verdict = BTB_COLLISION;
            return nullptr;
        }
        errstack_t *error = dun_blob_compare(blob, instance, log, &same);
        *verdict = same ? BTB_EQUAL : BTB_COMPARABLE;
        return error;
    }
    const bool shape = dun_blob_get_length(blob) == dun_blob_get_length(instance) &&
                       dun_blob_get_blocklet_count(blob) == dun_blob_get_blocklet_count(instance);
    // This runs before the shape is judged, so an error in reading either blocklet list is
    // returned even when the lengths already differ.
    if (errstack_t *error = dun_blob_compare(blob, instance, log, &same)) return error;
    if (!shape) {
        *verdict = BTB_COLLISION;
        return nullptr;
    }
    if (same) {
        *verdict = BTB_EQUAL;
        return nullptr;
    }
    if (!compare_data) {
        *verdict = BTB_COMPARABLE;
        return nullptr;
    }
    bool agree = false;
    bool undecided = false;
    errstack_t *error = btb_compare_data(tree, reader, blob, instance, log, &agree, &undecided);
    *verdict = agree || undecided ? BTB_COMPARABLE : BTB_COLLISION;
    return error;
}

}  // namespace

// Picks a sub-tree by a first-fit search under the tree mutex and creates the BLOB on it after the
// mutex is released. Nothing is looked up or locked by tag here; twins are dealt with at the
// commit in dun_blob_tree_store_blob.
errstack_t *dun_blob_tree_new_blob(dun_blob_tree_t *tree, log_t *log, uint64_t hash_width, bool support_non_linear,
                                   dun_blob_t **out) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(out != nullptr, "NULL pp_blob.");
    *out = nullptr;
    dun_blob_bplus_tree_t *chosen = nullptr;
    trm_mutex_lock(tree->mutex);
    // Sub-trees being scanned are avoided while another one will do.
    bool allow_scanned = tree->count < 2;
    // The first pass takes sub-trees without scan iterators, the second takes scanned ones too.
    // Example: sub-tree 0 is being scanned and 1 is free, so pass 0 picks 1; if both are scanned,
    // pass 1 picks 0. With fewer than two sub-trees there is no choice, so scanned ones are
    // allowed from the start and one pass is enough.
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
        for (uint32_t i = 0; i < tree->count && chosen == nullptr; ++i) {
            dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[i];
            // A sub-tree with a defragmentation mark or out of service is refused in both passes,
            // so even a tree with sub-trees can end with none chosen and report DUN_ERROR_AGAIN.
            if (sub_tree == nullptr || tree->defrag_marks[i] != 0 || !dun_blob_bplus_tree_is_available(sub_tree)) {
                continue;
            }
            if (allow_scanned || !dun_blob_bplus_tree_has_scan_iterators(sub_tree)) chosen = sub_tree;
        }
        if (allow_scanned) break;
        allow_scanned = true;
    }
    trm_mutex_unlock(tree->mutex);
    if (chosen == nullptr) return es_create(DUN_ERROR_AGAIN, "BLOB tree out of service.");
    *out = dun_blob_create(tree->settings, tree->statistics, log, tree->space, chosen, hash_width, support_non_linear);
    return nullptr;
}

// Walks the tag's instances in one sub-tree until a store with the given first address turns up,
// since the tag alone does not identify an instance. On success the BLOB object is opened with the
// tag record, the lock type and the store; on failure the tag is let go here.
errstack_t *dun_blob_tree_open_blob(dun_blob_tree_t *tree, const void *tag, uint64_t first_address,
                                    uint32_t sub_tree_id, dun_blob_lock_type_t lock_type, log_t *log, dun_blob_t **out) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(out != nullptr, "Null BLOB object.");
    TRM_ASSERT(tag != nullptr, "Null BLOB tag object.");
    *out = nullptr;
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, sub_tree_id);
    // Tested before the tag is held, so this return has nothing to give back.
    if (sub_tree == nullptr) return es_create(DUN_ERROR_INTERNAL,
                                              "Missing BLOB sub-tree. Internal reference #47796058");
    dun_blob_record_t *record = dun_blob_tree_hold_tag(tree, tag, lock_type);
    dun_blob_bplus_iterator_t *it = nullptr;
    dun_blob_store_t *found = nullptr;
    errstack_t *error = dun_blob_bplus_iterator_create(sub_tree, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, tag,
                                                       log, &it);
    // At most one store stays open: one that does not match is closed before the iterator
    // advances. An error from opening or advancing ends the loop with found still null.
    while (error == nullptr && found == nullptr && !dun_blob_bplus_iterator_is_end(it)) {
        dun_blob_store_t *store = nullptr;
        error = dun_blob_bplus_iterator_open_store(it, log, &store);
        if (error != nullptr) break;
        if (dun_blob_store_get_first_address(store) == first_address) {
            found = store;
        } else {
            dun_blob_store_close(store);
            error = dun_blob_bplus_iterator_advance(it, log);
        }
    }
    if (it != nullptr) dun_blob_bplus_iterator_destroy(it);
    if (found != nullptr) {
        *out = dun_blob_open(tree->settings, tree->statistics, tree->space, record, lock_type, sub_tree,
                             dun_blob_store_get_header(found), found);
        return nullptr;
    }
    // Reached without a BLOB to carry the hold, so the hold is given back for an iterator error as
    // well as for a missing instance.
    dun_blob_tree_let_go_tag(tree, record, tag, lock_type);
    if (error != nullptr) return error;
    const BtbTagText text(tag, tree->tag_width);
    return es_create(DUN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the dunmere.", text.text);
}

// Keeps one candidate and replaces it when the next instance is better, stopping early at an
// instance with the wanted corruption flag in a sub-tree that is not corrupt. It takes no tag
// lock; a caller that needs the instance to stay put holds the tag, as dun_blob_tree_find_blob
// does. Success with *header null means the tag has no instance.
errstack_t *dun_blob_tree_find_instance(dun_blob_tree_t *tree, const void *tag, bool possibly_corrupt,
                                        uint32_t completeness, log_t *log, bool *maybe_better, uint32_t *sub_tree_id,
                                        dun_blob_header_t **header, dun_blob_store_t **store) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(header != nullptr, "NULL pp_blob_header.");
    if (maybe_better != nullptr) *maybe_better = false;
    if (sub_tree_id != nullptr) *sub_tree_id = 0;
    dun_blob_iterator_t *it = completeness == DUN_BLOB_TREE_PARTIAL
                                  ? dun_blob_tree_iterate_tag_partial(tree, tag, DUN_BLOB_LOCK_UNLOCKED,
                                                                      DUN_BLOB_ITERATOR_FORWARD)
                                  : dun_blob_tree_iterate_tag(tree, tag, DUN_BLOB_LOCK_UNLOCKED, DUN_BLOB_ITERATOR_FORWARD);
    uint32_t id = 0;
    errstack_t *error = dun_blob_iterator_step(it, false, log, &id, header, store);
    auto wanted = [&](const dun_blob_header_t *h) {
        return dun_blob_header_test_flag(h, DUN_BLOB_FLAG_POSSIBLY_CORRUPT) == possibly_corrupt;
    };
    // Example with possibly_corrupt false: A is flagged, B is unflagged in a corrupt sub-tree, C
    // is unflagged in a healthy one. B replaces A for its flag, the loop goes on because B's
    // sub-tree is corrupt, and C replaces B for its sub-tree. Without C, B would be returned.
    while (error == nullptr && *header != nullptr && (!wanted(*header) || btb_corrupt(tree, id))) {
        uint32_t next_id = 0;
        dun_blob_header_t *next = nullptr;
        dun_blob_store_t *next_store = nullptr;
        // A store is requested for the next instance just when the caller wants one, so that
        // header and store of a candidate change together.
        error = dun_blob_iterator_step(it, false, log, &next_id, &next, store != nullptr ? &next_store : nullptr);
        if (error != nullptr || next == nullptr) break;
        const bool current_ok = wanted(*header);
        const bool next_ok = wanted(next);
        // The flag outranks the health of the sub-tree: an instance with the wanted flag beats one
        // without it even if its sub-tree is corrupt. On a tie the earlier instance stays unless
        // its sub-tree is corrupt and the next one's is not.
        const bool next_wins =
            (next_ok && !current_ok) || (next_ok == current_ok && btb_corrupt(tree, id) && !btb_corrupt(tree, next_id));
        if (next_wins) {
            dun_blob_tree_drop_instance(header, store);
            *header = next;
            if (store != nullptr) *store = next_store;
            id = next_id;
        } else {
            // The loser's header and store are both released here, as the loop overwrites these
            // variables on its next turn.
            dun_blob_tree_drop_instance(&next, store != nullptr ? &next_store : nullptr);
        }
    }
    dun_blob_iterator_destroy(it);
    // In partial mode DUN_ERROR_AGAIN at the end says that sub-trees were skipped, which does not
    // spoil a candidate already found. Without a candidate the error stands, because the tag may
    // exist in a skipped sub-tree and "no instance" would be a false answer.
    if (error != nullptr && completeness == DUN_BLOB_TREE_PARTIAL && *header != nullptr &&
        es_get_code(error) == DUN_ERROR_AGAIN) {
        es_destroy(error);
        error = nullptr;
    }
    if (error != nullptr) {
        dun_blob_tree_drop_instance(header, store);
        return error;
    }
    if (*header != nullptr) {
        // Tells the caller that the instance returned lacks the wanted flag state, so that a later
        // search might do better.
        if (completeness == DUN_BLOB_TREE_PARTIAL && maybe_better != nullptr) *maybe_better = !wanted(*header);
        if (sub_tree_id != nullptr) *sub_tree_id = id;
    }
    return nullptr;
}

// The tag is held before the search, so the lock covers both the choice of the instance and the
// opening of the BLOB object. The inner search iterates unlocked for that reason.
errstack_t *dun_blob_tree_find_blob(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type,
                                    bool possibly_corrupt, uint32_t completeness, log_t *log, bool *maybe_better,
                                    dun_blob_t **out) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    TRM_ASSERT(out != nullptr, "BLOB pointer is null.");
    *out = nullptr;
    const uint64_t started = trm_metrics_now();
    dun_blob_record_t *record = dun_blob_tree_hold_tag(tree, tag, lock_type);
    uint32_t id = 0;
    dun_blob_header_t *header = nullptr;
    dun_blob_store_t *store = nullptr;
    errstack_t *error =
        dun_blob_tree_find_instance(tree, tag, possibly_corrupt, completeness, log, maybe_better, &id, &header, &store);
    // The header decides where the hold on the tag goes: with one it passes to the BLOB object
    // along with header and store, without one it is let go here.
    if (header != nullptr) {
        *out = dun_blob_open(tree->settings, tree->statistics, tree->space, record, lock_type,
                             dun_blob_tree_get_sub_tree(tree, id), header, store);
    } else {
        dun_blob_tree_let_go_tag(tree, record, tag, lock_type);
    }
    trm_metrics_add("blob tree find blob", started);
    return error;
}

// Folds all instances of the tag into one summary, holding the tag for the whole walk. It iterates
// in complete mode, so a sub-tree out of service makes the query fail instead of giving a sum that
// is too low. The outputs are preset to "nothing found" and filled after the walk has succeeded.
errstack_t *dun_blob_tree_query_blob(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type,
                                     log_t *log, bool *found, uint64_t *reference_sum, uint64_t *length,
                                     uint32_t *flags, uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                     uint32_t *highest_cluster, uint64_t *first_address) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    *found = false;
    *reference_sum = 0;
    *length = 0;
    *flags = 0;
    *unique_clusters = 0;
    *lowest_cluster = 0;
    *highest_cluster = 0;
    *first_address = ~uint64_t{0};
    dun_statistics_add(tree->statistics, log, DUN_STAT_OP_QUERY_BLOB_COUNT, 1);
    const uint64_t threshold =
        static_cast<uint64_t>(dun_settings_get_integer(tree->settings, DUN_SETTING_BLOBTenureThreshold_));
    dun_blob_record_t *record = dun_blob_tree_hold_tag(tree, tag, lock_type);
    dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(tree, tag, DUN_BLOB_LOCK_UNLOCKED, DUN_BLOB_ITERATOR_FORWARD);
    uint64_t sum = 0;
    uint64_t size = 0;
    uint32_t flag_word = 0;
    bool flags_settled = false;
    bool statistics = true;
    uint32_t unique = 0;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    uint64_t address = ~uint64_t{0};
    bool any = false;
    errstack_t *error = nullptr;
    for (;;) {
        dun_blob_header_t *header = nullptr;
        // The first instance's address needs its store; the others are read from the index.
        error = dun_blob_iterator_next_header(it, log, &header, any ? nullptr : &address);
        if (error != nullptr || header == nullptr) break;
        const uint32_t h_flags = dun_blob_header_get_flags(header);
        const bool corrupt = (h_flags & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
        if (!any) flag_word = h_flags;
        // The flags come from the first instance that is not possibly corrupt, and from the very
        // first instance if all are. With a corrupt, a clean and another clean instance in that
        // order, the second one's flags are reported.
        if (!flags_settled && !corrupt) {
            flag_word = h_flags;
            flags_settled = true;
        }
        any = true;
        sum += dun_blob_header_get_blob_reference_count(header);
        // The sum is capped at the tenure threshold. With a threshold of 10 and counts 7 and 6 it
        // goes 7, 13, 10, so a caller must read a sum equal to the threshold as "at least".
        if (sum > threshold) sum = threshold;
        const uint32_t u = dun_blob_header_get_unique_cluster_count(header);
        const uint32_t lo = dun_blob_header_get_lowest_cluster(header);
        const uint32_t hi = dun_blob_header_get_highest_cluster(header);
        // A zero count or cluster bound means this instance cannot contribute to the range. One
        // such instance switches the cluster figures off for good, and the three cluster outputs
        // stay 0, since a range over some instances would mislead.
        if (statistics && u != 0 && lo != 0 && hi != 0) {
            size = dun_blob_header_get_length(header);
            if (u > unique) unique = u;
            // Zero stands for "no lowest yet"; without that test the minimum would never leave its
            // starting value.
            if (lowest == 0 || lo < lowest) lowest = lo;
            if (hi > highest) highest = hi;
        } else {
            statistics = false;
        }
        dun_blob_header_destroy(header);
    }
    dun_blob_iterator_destroy(it);
    dun_blob_tree_let_go_tag(tree, record, tag, lock_type);
    // Relies on each instance carrying at least one reference, so that a zero sum and an empty
    // walk mean the same.
    TRM_ASSERT(any == (sum != 0) || error != nullptr, "Inconsistent reference count sum/flags combination.");
    if (error != nullptr) {
        const BtbTagText text(tag, tree->tag_width);
        es_push(error, "Error querying BLOB %s.", text.text);
        return error;
    }
    *found = any;
    if (sum != 0) {
        *reference_sum = sum;
        *length = size;
        *flags = flag_word;
        if (statistics) {
            *unique_clusters = unique;
            *lowest_cluster = lowest;
            *highest_cluster = highest < 1 ? 1 : highest;
        }
        *first_address = address;
    }
    return nullptr;
}

// Compares the new BLOB with one instance after another until an equal one or a collision settles
// the matter; a merely unequal instance is released and the search moves on. An instance handed
// back in *existing belongs to the caller, who must destroy it.
errstack_t *dun_blob_tree_match_blob(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader,
                                     bool compare_data, dun_blob_t *blob, dun_blob_lock_type_t lock_type, log_t *log,
                                     uint32_t *result, dun_blob_t **existing) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(result != nullptr, "Match pointer is NULL.");
    TRM_ASSERT(existing != nullptr, "BLOB pointer is NULL.");
    *existing = nullptr;
    *result = DUN_BLOB_TREE_MATCH_NONE;
    const int64_t limit = dun_settings_get_integer(tree->settings, DUN_SETTING_StoreMaximumBLOBsToExamine);
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(blob, tag);
    dun_blob_iterator_t *it = dun_blob_tree_iterate_tag_partial(tree, tag, lock_type, DUN_BLOB_ITERATOR_REVERSE);
    errstack_t *error = nullptr;
    // A negative setting removes the limit. Instances that are passed over by a continue count as
    // examined too.
    for (int64_t examined = 0; limit < 0 || examined < limit; ++examined) {
        dun_blob_t *instance = nullptr;
        error = dun_blob_iterator_next(it, log, &instance);
        if (error != nullptr) {
            // Out of reach: whatever was seen so far decides, and the new BLOB is kept.
            if (es_get_code(error) == DUN_ERROR_AGAIN) {
                es_destroy(error);
                error = nullptr;
                if (*result == DUN_BLOB_TREE_MATCH_EQUAL) *result = DUN_BLOB_TREE_MATCH_UNEQUAL;
            } else {
                *result = DUN_BLOB_TREE_MATCH_UNDECIDED;
            }
            break;
        }
        if (instance == nullptr) break;
        if (dun_blob_sub_tree_is_corrupt(instance)) {
            if (*result == DUN_BLOB_TREE_MATCH_UNEQUAL || *result == DUN_BLOB_TREE_MATCH_EQUAL) {
                dun_blob_destroy(instance);
                continue;
            }
            *existing = instance;
            break;
        }
        BtbVerdict verdict = BTB_COMPARABLE;
        errstack_t *compared = btb_judge(tree, reader, compare_data, blob, instance, log, &verdict);
        if (compared != nullptr) {
            dun_blob_destroy(instance);
            const int32_t code = es_get_code(compared);
            // A corrupt instance cannot take a reference, so it counts as unequal and the search
            // goes on to the remaining ones.
            if (code == DUN_ERROR_CORRUPT) {
                const BtbTagText text(tag, tree->tag_width);
                DUN_LOG(log, LOG_LEVEL_WARNING, "An instance of BLOB %s is corrupt. %s", text.text,
                        es_text(compared, ES_LAYOUT_ONE_LINE));
                es_destroy(compared);
                *result = DUN_BLOB_TREE_MATCH_UNEQUAL;
                continue;
            }
            // The instance could not be compared for now. Undecided is provisional here, because
            // the verdict on a later instance overwrites it.
            if (code == DUN_ERROR_AGAIN) {
                es_destroy(compared);
                *result = DUN_BLOB_TREE_MATCH_UNDECIDED;
                continue;
            }
            error = compared;
            *result = DUN_BLOB_TREE_MATCH_UNDECIDED;
            break;
        }
        // Ends the search at once: content that differs under the same tag is an error for the
        // store, whatever the remaining instances hold.
        if (verdict == BTB_COLLISION) {
            *result = DUN_BLOB_TREE_MATCH_COLLISION;
            *existing = instance;
            break;
        }
        if (verdict == BTB_EQUAL) {
            *result = DUN_BLOB_TREE_MATCH_EQUAL;
            // Asked again after the comparison, because the sub-tree may have dropped out of
            // service while it was being read. A reference must go to an instance that can still
            // be saved.
            if (!dun_blob_sub_tree_is_corrupt(instance)) {
                *existing = instance;
                break;
            }
            dun_blob_destroy(instance);
            continue;
        }
        *result = DUN_BLOB_TREE_MATCH_UNEQUAL;
        dun_blob_destroy(instance);
    }
    dun_blob_iterator_destroy(it);
    // An equal instance that was passed over (its sub-tree is out of service) cannot take the
    // reference: keep the new BLOB as another instance.
    if (*result == DUN_BLOB_TREE_MATCH_EQUAL && *existing == nullptr) {
        *result = DUN_BLOB_TREE_MATCH_UNEQUAL;
    }
    // Keeps the rule that an error never comes with an instance, which dun_blob_tree_store_blob
    // asserts.
    if (error != nullptr && *existing != nullptr) {
        dun_blob_destroy(*existing);
        *existing = nullptr;
    }
    return error;
}

// Takes the tag lock, lets dun_blob_tree_match_blob examine the instances, then either saves the
// new BLOB, moves its reference to an equal instance, or deletes it and reports an error. The new
// BLOB object itself stays with the caller in each case.
errstack_t *dun_blob_tree_store_blob(dun_blob_tree_t *tree, const dun_blob_blocklet_reader_t *reader,
                                     bool compare_data, dun_blob_t *blob, dun_blob_lock_type_t lock_type, log_t *log) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(lock_type == DUN_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
    uint8_t tag[DUN_BLOB_TAG_MAX_WIDTH];
    dun_blob_get_tag(blob, tag);
    const BtbTagText text(tag, tree->tag_width);
    // The tag stays Write-locked until the commit is on disk: two twins stored at once must not
    // both find no instance and both save.
    dun_blob_record_t *record = dun_blob_tree_hold_tag(tree, tag, lock_type);
    uint32_t result = DUN_BLOB_TREE_MATCH_UNDECIDED;
    dun_blob_t *existing = nullptr;
    // Passes Unlocked because this thread holds the Write lock on the tag already.
    errstack_t *error =
        dun_blob_tree_match_blob(tree, reader, compare_data, blob, DUN_BLOB_LOCK_UNLOCKED, log, &result, &existing);
    if (error != nullptr) {
        TRM_ASSERT(result == DUN_BLOB_TREE_MATCH_UNDECIDED, "Inconsistent error status returned.");
        TRM_ASSERT(existing == nullptr, "Cannot have BLOB with error stack.");
        dun_blob_tree_let_go_tag(tree, record, tag, lock_type);
        return error;
    }
    TRM_ASSERT(result != DUN_BLOB_TREE_MATCH_EQUAL || existing != nullptr, "BLOB not returned.");
    // With sequence tags an equal BLOB is refused like any other: no reference is added, and the
    // content plays no part in the choice.
    if (tree->unique_tags) {
        if (result == DUN_BLOB_TREE_MATCH_NONE) {
            error = dun_blob_save(blob, log);
        } else {
            // Undecided: an instance may hide in a sub-tree out of service, and a sequence tag
            // must not occur twice.
            error = result == DUN_BLOB_TREE_MATCH_UNDECIDED
                        ? es_create(DUN_ERROR_AGAIN, "BLOB tree is temporarily unavailable.")
                        : es_create(DUN_ERROR_TAG_ARGUMENT, "BLOB tag collision.");
            // A failed delete is dropped here, so that the caller sees why the store was refused.
            if (errstack_t *deleted = dun_blob_delete(blob, log)) es_destroy(deleted);
        }
    } else if (result == DUN_BLOB_TREE_MATCH_EQUAL &&
               !dun_blob_get_flag(existing, DUN_BLOB_FLAG_REFERENCES_REQUIRED)) {
        // A BLOB not yet committed must carry exactly one reference of each kind. That one
        // reference is what the existing instance gains, for the BLOB and for its blocklets alike.
        const uint32_t references = dun_blob_get_blob_reference_count(blob);
        const uint32_t blocklet_references = dun_blob_get_blocklet_reference_count(blob);
        TRM_ASSERT(references == 1, "Unexpected BLOB reference count: %u.", references);
        TRM_ASSERT(references == blocklet_references,
                   "BLOB reference count is not same as blocklet reference count. BLOB reference count is %u, blocklet "
                   "reference count is %u.",
                   references, blocklet_references);
        dun_blob_add_references(existing, log, references, references);
        // The flag is overwritten with the new BLOB's value, not merged: a new BLOB without the
        // flag clears it on the existing instance, one with it sets it.
        dun_blob_set_flag(existing, log, DUN_BLOB_FLAG_POSSIBLY_CORRUPT,
                          dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
        error = dun_blob_save(existing, log);
        // The order matters: the new BLOB is deleted only after the existing instance has been
        // saved with the added reference. If that save fails, the new BLOB is left undeleted and
        // the error goes to the caller.
        if (error == nullptr) error = dun_blob_delete(blob, log);
    } else if (result == DUN_BLOB_TREE_MATCH_COLLISION) {
        error = es_create(DUN_ERROR_HASH_COLLISION, "BLOB hash collision.");
        dun_statistics_add(tree->statistics, log, DUN_STAT_BLOB_HASH_COLLISION_COUNT, 1);
        error = es_keep_first(error, dun_blob_delete(blob, log));
    } else {
        // No instance, none equal, or undecided: the new BLOB is kept as an instance of its own.
        if (result != DUN_BLOB_TREE_MATCH_NONE) {
            DUN_LOG(log, LOG_LEVEL_DEBUG,
                    "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching blocklet list was found.",
                    text.text);
        }
        // The number is set before the save, so that the saved BLOB includes it. The sequence-tag
        // path above saves without this step.
        dun_blob_set_sequence_number(blob, tree->states);
        error = dun_blob_save(blob, log);
    }
    // The existing instance is released before the tag, so the lock covers the whole use of it.
    if (existing != nullptr) dun_blob_destroy(existing);
    dun_blob_tree_let_go_tag(tree, record, tag, lock_type);
    return error;
}

// Refuses the delete while the open tree has fewer available sub-trees than it counts, for example
// 3 of 4; otherwise the BLOB deletes itself. The BLOB object is not destroyed here.
errstack_t *dun_blob_tree_delete_blob(dun_blob_tree_t *tree, dun_blob_t *blob, log_t *log) {
    dun_blob_tree_check(tree);
    const uint64_t started = trm_metrics_now();
    trm_mutex_lock(tree->mutex);
    // The two counts are read together under the mutex, which is released before the delete
    // because it must not be held during a sub-tree operation. Before the tree is open the counts
    // are not compared, so the delete is not refused here.
    const bool degraded = tree->open && tree->available < tree->count;
    trm_mutex_unlock(tree->mutex);
    errstack_t *error = degraded ? es_create(DUN_ERROR_AGAIN, "BLOB tree out of service.") : dun_blob_delete(blob, log);
    trm_metrics_add("blob tree delete blob", started);
    return error;
}
