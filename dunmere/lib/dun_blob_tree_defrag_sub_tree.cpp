// Defragmenting one BLOB sub-tree of a pool from a local transaction.
#include "dunmere/lib/dun_blob_tree_defrag_sub_tree.h"

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_defrag.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/trm_mutex.h"

// Copies one sub-tree into a defragmented twin and swaps it in, holding the pool exclusively only
// for the start and the swap. The checks and the mark come first, under the tree mutex; then the
// start, the copy outside any operation, and the finish, which receives the first error so far and
// discards the copy if there is one. Once the mark is set, each return path clears it, since a
// mark left behind would refuse later runs.
errstack_t *dun_blob_tree_defrag_sub_tree(dun_transaction_t *transaction, log_t *log, uint32_t sub_tree_id) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(dun_transaction_get_dunmere(transaction));
    dun_blob_tree_check(tree);
    // The sub-tree is checked, and marked as being defragmented, under the tree mutex: a second
    // defragmentation of it is refused until the first has ended.
    auto refuse = [&](uint32_t count) -> errstack_t * {
        // Ids run from 0 to count - 1: with a count of 3, id 2 passes and id 3 is refused.
        if (sub_tree_id >= count) {
            return es_create(DUN_ERROR_BAD_VALUE, "BLOB sub-tree 0x%08X does not exist.", sub_tree_id);
        }
        dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[sub_tree_id];
        if (sub_tree == nullptr) return es_create(DUN_ERROR_INTERNAL, "BLOB sub-tree 0x%08X is not open.", sub_tree_id);
        if (!dun_blob_bplus_tree_is_available(sub_tree)) {
            return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X is corrupt.", sub_tree_id);
        }
        if (tree->defrag_marks[sub_tree_id] != 0) {
            return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X is already being defragmented.", sub_tree_id);
        }
        return nullptr;
    };
    trm_mutex_lock(tree->mutex);
    errstack_t *error = refuse(tree->count);
    const bool only = tree->count == 1;
    trm_mutex_unlock(tree->mutex);
    if (error != nullptr) return error;
    // New BLOBs need a home while this one is marked.
    if (only && (error = dun_blob_tree_create_sub_tree(tree, log)) != nullptr) return error;
    dun_blob_bplus_tree_t *sub_tree = nullptr;
    trm_mutex_lock(tree->mutex);
    // The mutex was free in between, so another transaction may have marked the sub-tree, or it
    // may have gone out of service. This second check, made in the same locked stretch as the
    // mark, is the one that decides.
    error = refuse(tree->count);
    if (error == nullptr) {
        tree->defrag_marks[sub_tree_id] = 1;
        sub_tree = tree->sub_trees[sub_tree_id];
    }
    trm_mutex_unlock(tree->mutex);
    if (error != nullptr) return error;
    auto unmark = [&] {
        trm_mutex_lock(tree->mutex);
        tree->defrag_marks[sub_tree_id] = 0;
        trm_mutex_unlock(tree->mutex);
    };

    error = dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_EXCLUSIVE_READ_WRITE,
                                            DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY);
    if (error != nullptr) {
        unmark();
        return error;
    }
    error = dun_blob_bplus_tree_defrag_start(sub_tree, dun_transaction_get_observe(transaction), log);
    dun_transaction_end_operation(transaction);
    if (error != nullptr) {
        unmark();
        return error;
    }
    // The copy is made outside any operation, so that the pool serves other requests meanwhile.
    error = dun_blob_bplus_tree_defrag_run(sub_tree, log);
    // The copy's error wins over one from this operation. The operation is begun even after a
    // failed copy, because discarding the copy also goes through finish.
    error = es_keep_first(error, dun_transaction_begin_operation(transaction, log, nullptr,
                                                                 DUN_ACCESS_EXCLUSIVE_READ_WRITE,
                                                                 DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
    // Finish must run even when the exclusive operation could not begin, or the copy would stay
    // behind; waiting for the other operations stands in for it here.
    if (!dun_transaction_in_operation(transaction)) {
        error = es_keep_first(error, dun_transaction_wait_operations(transaction, log));
    }
    error = dun_blob_bplus_tree_defrag_finish(sub_tree, error, log);
    if (dun_transaction_in_operation(transaction)) dun_transaction_end_operation(transaction);
    unmark();
    return error;
}
