// The verify of one BLOB sub-tree. Two marks remember a successful verify (of the heap, and of
// heap, index and references) until the sub-tree changes; a verify with its mark set reads
// nothing. A problem found takes the sub-tree out of service like any corruption.
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/trm_strand.h"

errstack_t *dun_blob_bplus_tree_verify(dun_blob_bplus_tree_t *tree, bool heap_only, log_t *log) {
    if (errstack_t *error = dun_blob_bplus_tree_check_files_open(tree, "Internal reference #0789E590.")) {
        return error;
    }
    DUN_LOG(log, LOG_LEVEL_NOTICE, "Verifying BLOB sub-tree 0x%08X.", tree->id);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #3821E0D6");
    if (error == nullptr) {
        error = dun_blob_bplus_tree_check_directory_files(tree, log);
        if (error == nullptr) {
            if (tree->fully_verified) {
                DUN_LOG(log, LOG_LEVEL_NOTICE,
                        "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or rebuilt.", tree->id);
            } else if (!heap_only) {
                error = trm_strand_system_verify(tree->strand_system, true, false, log);
                if (error == nullptr) {
                    tree->heap_verified = true;
                    tree->fully_verified = true;
                }
            } else if (tree->heap_verified) {
                DUN_LOG(log, LOG_LEVEL_NOTICE,
                        "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created or rebuilt.",
                        tree->id);
            } else {
                error = trm_strand_system_verify(tree->strand_system, true, true, log);
                if (error == nullptr) tree->heap_verified = true;
            }
        }
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #6C58D020.",
                                                 error, log);
    }
    error = es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
    if (error != nullptr) {
        es_push(error, "Error verifying BLOB sub-tree 0x%08X data.", tree->id);
    }
    return error;
}
