// The B+ tree's lifecycle: create, open with the journal compare, flush, the end of every
// modifying call (flush or roll back), close, reopen, detach, rename and the file operations.
#include <string.h>

#include <string>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "lib_trelmoor_c/trm_disk_stash.h"

namespace bplustree_internal {

namespace {

// Both go to the stash when a file is created and are not consulted on open, so changing them
// affects new files only.
constexpr uint32_t kFreeListSlots = 10;
constexpr uint64_t kInitialFreeBlocks = 10;

// The fields an open may change, put back when it fails.
struct Saved {
    uint32_t version;
    uint64_t modification_count, root_index, first_root_index, max_levels;
    uint32_t levels, internal_order, leaf_order;
    uint16_t key_width, user_data_length, reserved;
    uint8_t clean;
    uint8_t reserved_header[33];
    uint32_t node_size;

    // Must be taken before the header is read into the tree. A field that header_deserialise
    // starts to change has to be added in three places: the members, this constructor and restore.
    // The committed_* fields are left out because they are set only after the open can no longer
    // fail.
    explicit Saved(const bplustree_t *t)
        : version(t->version), modification_count(t->modification_count), root_index(t->root_index),
          first_root_index(t->first_root_index), max_levels(t->max_levels), levels(t->levels),
          internal_order(t->internal_order), leaf_order(t->leaf_order), key_width(t->key_width),
          user_data_length(t->user_data_length), reserved(t->reserved), clean(t->clean), node_size(t->node_size) {
        memcpy(reserved_header, t->reserved_header, sizeof reserved_header);
    }
    void restore(bplustree_t *t) const {
        t->version = version;
        t->modification_count = modification_count;
        t->root_index = root_index;
        t->first_root_index = first_root_index;
        t->max_levels = max_levels;
        t->levels = levels;
        t->internal_order = internal_order;
        t->leaf_order = leaf_order;
        t->key_width = key_width;
        t->user_data_length = user_data_length;
        t->reserved = reserved;
        t->clean = clean;
        memcpy(t->reserved_header, reserved_header, sizeof reserved_header);
        t->node_size = node_size;
    }
};

// The zeroed record matters: caches, stash and node buffer are NULL until an open sets them, and
// the cleanup paths test for that. `stats` is only borrowed; tree_free does not free it.
bplustree_t *tree_new(const char *name, const char *file_name, iostat_t *stats) {
    auto *tree = static_cast<bplustree_t *>(trm_mem_alloc(sizeof(bplustree_t)));
    memset(tree, 0, sizeof *tree);
    tree->head_guard = BPLUSTREE_GUARD_HEAD;
    tree->name = rope_create(name);
    tree->file_name = rope_create(file_name);
    tree->flush_mode = BPLUSTREE_FLUSH_EACH;
    tree->stats = stats;
    trm_mutex_initialise(&tree->mutex, "BplusTree", TRM_MUTEX_LEVEL_ANY);
    tree->tail_guard = BPLUSTREE_GUARD_TAIL;
    return tree;
}

// Frees the record alone, so nodes, caches and stash must be gone already. The mutex must not be
// held, since it is finalised here; callers end their Locked scope first. The dead guards let
// bplustree_check notice a stale pointer while the memory is not reused.
void tree_free(bplustree_t *tree) {
    rope_destroy(tree->name);
    rope_destroy(tree->file_name);
    if (tree->node_buffer != nullptr) {
        trm_mem_free(tree->node_buffer);
    }
    trm_mutex_finalise(&tree->mutex);
    tree->head_guard = BPLUSTREE_DEAD_HEAD;
    tree->tail_guard = BPLUSTREE_DEAD_TAIL;
    trm_mem_free(tree);
}

// Records the state that rollback returns to. The count and the clean flag are also what
// flush_locked and bplustree_flush compare with to see whether anything has changed since.
void remember_commit(bplustree_t *tree, bool clean) {
    tree->committed_root_index = tree->root_index;
    tree->committed_first_root_index = tree->first_root_index;
    tree->committed_levels = tree->levels;
    tree->committed_modification_count = tree->modification_count;
    tree->committed_clean = clean ? 1 : 0;
}

// Opens the stash, reads the header and settles it against the journal's header.
errstack_t *tree_open_stash(bplustree_t *tree, const char *journal_tag, log_t *log) {
    const Saved saved(tree);
    trm_disk_stash_t *stash = nullptr;
    block_t *user_header = nullptr;
    block_t *journal_header = nullptr;
    bool existed = false;
    bool used = false;
    // With try-journal a header block torn by a crash is rebuilt from the journal, which the
    // commit synced before it touched the data file.
    errstack_t *error = map_stash_error(trm_disk_stash_open(
        journal_tag, rope_get_data(tree->file_name), true, tree->max_levels, 0, name_of(tree), tree->stats, log,
        &stash, &user_header, &existed, &used, &journal_header));
    uint32_t state = 0;
    if (error == nullptr) {
        // Set before the header is read, and taken from the stash, which knows the real block size
        // of the file.
        tree->node_size = trm_disk_stash_get_block_size(stash);
        if (existed && !used && journal_header == nullptr) {
            // A journal that cannot be read is one whose write a crash cut short: the commit
            // never reached the data file, whose header still names the last whole commit.
            note(log, LOG_LEVEL_WARNING, "%s journal error. Opening on the data file.", name_of(tree));
        }
        error = header_deserialise(tree, user_header, existed, log, &state);
    }
    if (error == nullptr && journal_header != nullptr) {
        // A scratch tree that only receives the journal header's fields, so the two headers can be
        // compared without disturbing the real tree. It needs no mutex, caches or stash; its name
        // serves for messages.
        bplustree_t journal{};
        journal.name = rope_create_printf("%s journal", name_of(tree));
        journal.node_size = tree->node_size;
        uint32_t journal_state = 0;
        error = header_deserialise(&journal, journal_header, true, log, &journal_state);
        if (error == nullptr) {
            const uint64_t c = tree->modification_count;
            const uint64_t j = journal.modification_count;
            const bool either_open = state == BPLUSTREE_STATE_OPEN || journal_state == BPLUSTREE_STATE_OPEN;
            // Equal counts mean the data file holds everything the journal does. With 41 in the
            // data file and 42 in the journal, the journal's commit did not fully arrive, and it
            // is applied if either side was left open. A data file ahead of its journal, or a
            // journal ahead when both are clean, cannot come from an interrupted commit and is
            // refused.
            if (c == j) {
                if (state == BPLUSTREE_STATE_OPEN) {
                    note(log, LOG_LEVEL_WARNING, "%s was closed uncleanly. Verified with journal.", name_of(tree));
                }
            } else if (c < j && either_open) {
                note(log, LOG_LEVEL_WARNING, "%s was closed uncleanly. Applying journal.", name_of(tree));
                error = map_stash_error(trm_disk_stash_apply_journal(stash, tree->stats, log));
                if (error == nullptr) {
                    // Applying the journal changed the data file, so the tree's fields, read from
                    // the old header, are replaced by those of the journal's header, including the
                    // state used below.
                    error = header_deserialise(tree, journal_header, true, log, &state);
                }
            } else {
                error = es_create(BPLUSTREE_CORRUPT, "%s was closed cleanly, but journal does not match.",
                                  name_of(tree));
            }
        }
        rope_destroy(journal.name);
    }
    // The limit depends on max_levels, which is known only once the header has been read.
    if (error == nullptr) {
        error = map_stash_error(trm_disk_stash_set_free_cache_limit(stash, tree->max_levels, tree->stats, log));
    }
    // The header blocks belong to this function whatever the outcome; they are destroyed before
    // the error test so that both paths release them.
    if (user_header != nullptr) {
        block_destroy(user_header);
    }
    if (journal_header != nullptr) {
        block_destroy(journal_header);
    }
    if (error != nullptr) {
        // Leaves the tree as it was before the attempt, with no stash, so a failed reopen can be
        // tried again.
        saved.restore(tree);
        if (stash != nullptr) {
            trm_disk_stash_close(stash, tree->stats, log);
        }
        return error;
    }
    tree->stash = stash;
    tree->emptied = 0;
    if (tree->node_buffer == nullptr) {
        tree->node_buffer = trm_mem_alloc(tree->node_size);
    }
    // committed_clean becomes true only when the file was closed cleanly; it makes the final flush
    // write an open header before the clean one.
    remember_commit(tree, state == BPLUSTREE_STATE_CLEAN);
    return nullptr;
}

// Drops the nodes of one cache's statuses first ... last (1 to 4).
void drop_nodes(trm_cache_lib_t *cache, uint32_t first, uint32_t last) {
    // The loop never calls next: dropping an item leaves the iterator on the following one. Node
    // memory is freed here, so no one may still use a reference to a node whose status lies in the
    // range.
    trm_cache_lib_iterator_t *it = trm_cache_lib_get_first_reference(cache, first, last);
    while (trm_cache_lib_iterator_get_item(it) != nullptr) {
        void *item = nullptr;
        trm_cache_lib_iterator_drop(it, &item);
        node_destroy(static_cast<node_t *>(item));
    }
    trm_cache_lib_iterator_destroy(it);
}

uint64_t overflow_records(const trm_disk_stash_t *stash) {
    uint64_t n = 0;
    // The list is circular and its head lives in the stash, so reaching the head again ends the
    // walk, and an empty list gives 0.
    for (const link_t *l = stash->overflows.next; l != &stash->overflows; l = l->next) {
        ++n;
    }
    return n;
}

// Whether the modified nodes, with what the next call may add, still make a journal the
// stash accepts: a deferred tree flushes before its journal would outgrow that limit.
bool journal_fits(const bplustree_t *tree, uint64_t modified) {
    // Leaves room for the blocks one more call may add. With max_levels 5 the reserve is 8 * 6 =
    // 48, so 100 modified nodes and 2 overflow records are judged as 150 blocks.
    const uint64_t next_call = 8 * (tree->max_levels + 1);
    const uint64_t blocks = modified + overflow_records(tree->stash) + next_call;
    return trm_disk_stash_journal_length(tree->node_size, tree->stash->header_blocks, blocks) <=
           TRM_DISK_STASH_JOURNAL_LIMIT;
}

// Discards modified nodes without writing them. The caches stay, emptied, for a later reopen, and
// a tree that is already detached passes through unharmed.
void detach_locked(bplustree_t *tree, log_t *log) {
    drop_all_nodes(tree);
    if (tree->stash != nullptr) {
        trm_disk_stash_close(tree->stash, tree->stats, log);
        tree->stash = nullptr;
    }
}

// Everything the tree holds but its own record: nodes, caches and the stash (closed, or closed
// and its files deleted).
void release_locked(bplustree_t *tree, log_t *log, bool delete_files) {
    // The nodes go first, while the caches can still be walked to find them. Afterwards the tree
    // holds only what tree_free releases.
    drop_all_nodes(tree);
    for (trm_cache_lib_t *cache : {tree->leaf_cache, tree->internal_cache}) {
        if (cache != nullptr) {
            trm_cache_lib_destroy(cache);
        }
    }
    tree->leaf_cache = tree->internal_cache = nullptr;
    if (tree->stash != nullptr && delete_files) {
        trm_disk_stash_close_and_delete(tree->stash, tree->stats, log);
    } else if (tree->stash != nullptr) {
        trm_disk_stash_close(tree->stash, tree->stats, log);
    } else if (delete_files) {
        // A detached tree has no stash to delete through, so the files are found by the name the
        // tree remembers.
        trm_disk_stash_delete_files(rope_get_data(tree->file_name));
    }
    tree->stash = nullptr;
}

// The nodes of a commit are on disk now.
void commit_done(bplustree_t *tree, bool final) {
    // The nodes are found by their locked status, so the flags must be updated before unlock_all:
    // once unlocked, this walk would no longer reach them.
    for (trm_cache_lib_t *cache : {tree->leaf_cache, tree->internal_cache}) {
        trm_cache_lib_iterator_t *it =
            trm_cache_lib_get_first_reference(cache, TRM_CACHE_LIB_LOCKED, TRM_CACHE_LIB_LOCKED_REFERENCED);
        for (void *item; (item = trm_cache_lib_iterator_get_item(it)) != nullptr; trm_cache_lib_iterator_next(it)) {
            auto *node = static_cast<node_t *>(item);
            node->modified = 0;
            node->on_disk = 1;
        }
        trm_cache_lib_iterator_destroy(it);
        trm_cache_lib_unlock_all(cache);
    }
    tree->emptied = 0;
    // From here on a rollback returns to this commit.
    remember_commit(tree, final);
}

// One stash commit of the header and every modified node, leaves first.
errstack_t *commit(bplustree_t *tree, bool final, log_t *log) {
    trm_disk_stash_t *stash = tree->stash;
    // Every modified node is locked in its cache, so the two locked counts give the number of
    // blocks to write. The stash is prepared for exactly that many.
    const uint64_t modified =
        trm_cache_lib_get_locked_count(tree->leaf_cache) + trm_cache_lib_get_locked_count(tree->internal_cache);
    trm_disk_stash_prepare_write(stash, modified);
    block_t view;
    trm_disk_stash_get_user_header(stash, &view);
    // The header is written straight into the stash's own buffer through the view, as are the
    // nodes below, so no separate copy is needed.
    header_serialise(tree, final, static_cast<uint8_t *>(block_get_address(&view)));
    uint64_t slot = 0;
    for (trm_cache_lib_t *cache : {tree->leaf_cache, tree->internal_cache}) {
        trm_cache_lib_iterator_t *it =
            trm_cache_lib_get_first_reference(cache, TRM_CACHE_LIB_LOCKED, TRM_CACHE_LIB_LOCKED_REFERENCED);
        for (void *item; (item = trm_cache_lib_iterator_get_item(it)) != nullptr; trm_cache_lib_iterator_next(it)) {
            auto *node = static_cast<node_t *>(item);
            // Each locked node takes the next slot: 3 leaves and 1 internal node fill slots 0 to 2
            // and then 3. Going past `modified` would write to a slot that was not prepared; the
            // assertion after the loops catches the opposite, a prepared slot left unfilled.
            TRM_ASSERT(slot < modified, "Flush error, node count mismatch.");
            trm_disk_stash_user_block_slot(stash, slot++, node->index, &view);
            node_serialise(tree, node, static_cast<uint8_t *>(block_get_address(&view)));
        }
        trm_cache_lib_iterator_destroy(it);
    }
    TRM_ASSERT(slot == modified, "Flush error, node count mismatch.");
    errstack_t *error = trm_disk_stash_write(stash, tree->stats, log);
    if (error != nullptr && stash->apply_pending) {
        // The journal was synced but the data file is half written. Going on over it would
        // let a later commit overwrite the only record that can finish it, so finish it now
        // from the journal; the commit is then whole. When even that fails the tree lets go
        // of the stash, and its next open replays the journal.
        errstack_t *replayed = trm_disk_stash_apply_journal(stash, tree->stats, log);
        uint32_t state = 0;
        if (replayed == nullptr) {
            // Reads the header back from the stash, so that the tree's fields agree with what the
            // journal has just put on disk.
            trm_disk_stash_get_user_header(stash, &view);
            replayed = header_deserialise(tree, &view, true, log, &state);
        }
        if (replayed == nullptr) {
            note(log, LOG_LEVEL_WARNING, "%s write failed after its journal was written; journal applied: %s",
                 name_of(tree), es_text(error, ES_LAYOUT_ONE_LINE));
            // The commit is complete after all, so the write error is dropped and control goes on
            // to commit_done as after an ordinary success.
            es_destroy(error);
            error = nullptr;
        } else {
            note(log, LOG_LEVEL_ERROR, "%s journal could not be applied after a failed write: %s", name_of(tree),
                 es_text(replayed, ES_LAYOUT_ONE_LINE));
            es_destroy(replayed);
            // Detaching clears tree->stash, which tells after_change not to roll back and tells
            // flush_locked not to ask for a size. The first error is the one returned, with the
            // detachment added to it.
            detach_locked(tree, log);
            error = map_stash_error(error);
            es_push(error, "%s detached; its journal is applied when it is opened again.", name_of(tree));
            return error;
        }
    }
    // No commit has taken place, and the nodes are still modified and locked. after_change then
    // rolls back, while bplustree_flush leaves them for a later attempt.
    if (error != nullptr) {
        return map_stash_error(error);
    }
    commit_done(tree, final);
    return nullptr;
}

// Puts the tree and the stash's allocator back to the last commit. Blocks of dropped nodes
// go back with the allocator; freeing them again would put a block on the free list twice.
void rollback(bplustree_t *tree) {
    // Only modified nodes are dropped; the others still match the last commit and stay cached.
    // Dropping frees the nodes even if they are referenced, so a failing call must have let go of
    // its own references before this.
    drop_nodes(tree->leaf_cache, TRM_CACHE_LIB_LOCKED, TRM_CACHE_LIB_LOCKED_REFERENCED);
    drop_nodes(tree->internal_cache, TRM_CACHE_LIB_LOCKED, TRM_CACHE_LIB_LOCKED_REFERENCED);
    trm_disk_stash_rollback(tree->stash);
    // modification_count is deliberately not among the fields put back: it keeps moving forward,
    // so an iterator that saw the failed change searches again instead of trusting its remembered
    // leaf.
    tree->root_index = tree->committed_root_index;
    tree->first_root_index = tree->committed_first_root_index;
    tree->levels = tree->committed_levels;
    tree->emptied = 0;
}

}  // namespace

void drop_all_nodes(bplustree_t *tree) {
    // The tree's own pin on its current leaf goes first; otherwise the pointer would outlive the
    // node freed below.
    if (tree->current_leaf_reference != nullptr) {
        trm_cache_lib_release(tree->current_leaf_reference);
        tree->current_leaf_reference = nullptr;
        tree->current_leaf = nullptr;
    }
    for (trm_cache_lib_t *cache : {tree->leaf_cache, tree->internal_cache}) {
        if (cache != nullptr) {
            // Unlocking comes before the drop, which then covers all four statuses, so changes not
            // yet committed are lost here.
            trm_cache_lib_unlock_all(cache);
            drop_nodes(cache, TRM_CACHE_LIB_PRESENT, TRM_CACHE_LIB_LOCKED_REFERENCED);
        }
    }
}

// Decides whether a commit is due and performs it. `final` always commits and marks the header
// clean. `deferrable` lets a change confined to leaves wait in the flush-each mode. *stash_size is
// 0 if the tree has no stash at the end.
errstack_t *flush_locked(bplustree_t *tree, bool final, bool deferrable, log_t *log, uint64_t *stash_size) {
    if (stash_size != nullptr) {
        *stash_size = 0;
    }
    if (tree->stash == nullptr) {
        return es_create(BPLUSTREE_WRITE_FAILED, "B+ tree can't flush, no open file.");
    }
    const uint64_t cl = trm_cache_lib_get_count(tree->leaf_cache);
    const uint64_t ci = trm_cache_lib_get_count(tree->internal_cache);
    const uint64_t dl = trm_cache_lib_get_locked_count(tree->leaf_cache);
    const uint64_t di = trm_cache_lib_get_locked_count(tree->internal_cache);
    uint32_t levels = tree->levels;
    // During a rebuild the level being built can be higher than the tree's present height, and the
    // reserve of internal nodes must count it.
    if (tree->rebuild && tree->building_level > levels) {
        levels = tree->building_level;
    }
    // The number of unmodified internal nodes that a deferred tree keeps in its cache: 0 levels
    // give 0, 1 gives 1, 2 give 3, and 3 give 6.
    const uint64_t f = levels == 0 ? 0 : levels == 1 ? 1 : 3 * uint64_t{levels} - 3;
    bool skip = false;
    // Modified nodes are locked in the cache until they are written, so waiting is considered only
    // while more than two unmodified leaves remain. With 100 leaves cached and 98 modified, 100 >
    // 100 fails and the commit goes ahead.
    if (!final && cl > dl + 2) {
        if (tree->flush_mode == BPLUSTREE_FLUSH_EACH) {
            // With no modified nodes there is still something to write when `emptied` is set: the
            // change then exists only in the header.
            skip = di == 0 && ((dl == 0 && !tree->emptied) || deferrable);
        } else {
            // For 3 levels the reserve is 6: with 40 internal nodes cached, 34 modified ones may
            // wait (40 >= 40), but 35 force a commit. The journal must also still fit.
            skip = ci >= di + f && journal_fits(tree, dl + di);
        }
    }
    errstack_t *error = nullptr;
    if (!skip) {
        // A final flush over a data file whose header is still clean commits the changes in
        // the open state first: a crash in the apply of a clean commit would otherwise leave
        // a clean data header behind a clean journal, which no open accepts.
        if (final && tree->committed_clean && tree->modification_count != tree->committed_modification_count) {
            error = commit(tree, false, log);
        }
        // If the first, open commit fails, the clean one is not attempted.
        if (error == nullptr) {
            error = commit(tree, final, log);
        }
    }
    // The stash is tested again because a failed commit may have detached the tree.
    if (stash_size != nullptr && tree->stash != nullptr) {
        *stash_size = trm_disk_stash_get_size(tree->stash);
    }
    return error;
}

errstack_t *after_change(bplustree_t *tree, errstack_t *result, bool deferrable, log_t *log) {
    // A skipped flush also counts as success, so changes from several calls can be waiting at
    // once. A later failure then takes all of them back to the last commit, not just its own.
    if (result == nullptr) {
        result = flush_locked(tree, false, deferrable, log, nullptr);
    }
    // After a failed commit that detached the tree there is nothing to roll back: the nodes are
    // gone and the next open settles the state from the journal.
    if (result != nullptr && tree->stash != nullptr) {
        rollback(tree);
    }
    return result;
}

}  // namespace bplustree_internal

void bplustree_check(bplustree_t *tree, uint32_t check_strength) {
    if (tree == nullptr) {
        TRM_FAIL("B+ tree is NULL.");
        return;
    }
    TRM_ASSERT(tree->head_guard == BPLUSTREE_GUARD_HEAD, "B+ tree header magic invalid.");
    TRM_ASSERT(tree->tail_guard == BPLUSTREE_GUARD_TAIL, "B+ tree trailer magic invalid.");
    if (check_strength == TRM_CHECK_GUARDS) {
        return;
    }
    // One test serves for both caches, because they are created together on open and destroyed
    // together on release.
    if (tree->leaf_cache != nullptr) {
        trm_cache_lib_check(tree->leaf_cache, check_strength);
        trm_cache_lib_check(tree->internal_cache, check_strength);
    }
    if (tree->stash != nullptr) {
        trm_disk_stash_check(tree->stash, check_strength);
    }
}

errstack_t *bplustree_create(const char *data_tag, const char *journal_tag, const char *file_name, uint32_t node_size,
                             uint32_t key_width, uint32_t user_data_length, iostat_t *stats, log_t *log,
                             uint64_t *header_size) {
    using namespace bplustree_internal;
    TRM_ASSERT(file_name != nullptr && header_size != nullptr, "Passed NULL pointer.");
    // The header stores both lengths in 16 bits, so a larger value would be cut off by the casts
    // below.
    TRM_ASSERT(key_width <= UINT16_MAX && user_data_length <= UINT16_MAX, "Key or user data too long.");
    *header_size = 0;
    // Both kinds of node must hold at least 4 elements, and both orders are checked before any
    // file is touched.
    if (bplustree_internal_order(node_size, key_width, nullptr) < 4) {
        return es_create(BPLUSTREE_BAD_PARAMETERS,
                         "Unable to create BPLUS tree, node size too small for data in internal nodes.");
    }
    if (bplustree_leaf_order(node_size, key_width, user_data_length, nullptr) < 4) {
        return es_create(BPLUSTREE_BAD_PARAMETERS, "Unable to create BPLUS tree, node size too small for data in leaves.");
    }
    if (key_width < 4) {
        return es_create(BPLUSTREE_BAD_PARAMETERS, "Key size of %u is too small.", key_width);
    }
    // A tree record on the stack, used only to produce the first header. Its zeroed root index and
    // level count describe an empty tree, and the header is written as clean, as if the tree had
    // just been closed.
    bplustree_t fresh{};
    fresh.version = 1;
    fresh.internal_order = bplustree_internal_order(node_size, key_width, nullptr);
    fresh.leaf_order = bplustree_leaf_order(node_size, key_width, user_data_length, nullptr);
    fresh.key_width = static_cast<uint16_t>(key_width);
    fresh.user_data_length = static_cast<uint16_t>(user_data_length);
    uint8_t bytes[BPLUSTREE_HEADER_SIZE];
    header_serialise(&fresh, true, bytes);
    block_t header;
    // The block only points at the local array, so it is good for the duration of the create call
    // below.
    block_set(&header, bytes, sizeof bytes);
    return map_stash_error(trm_disk_stash_create(data_tag, journal_tag, file_name, &header, node_size, kFreeListSlots,
                                                 kInitialFreeBlocks, stats, header_size, log));
}

// Builds the record, then the stash, then the caches, and hands the tree out only when all of it
// has succeeded. An expected key width of 0 accepts whatever the file has.
errstack_t *bplustree_open(bplustree_t **out, iostat_t *stats, const char *journal_tag, const char *file_name,
                           uint32_t expected_key_width, uint64_t leaf_cache_size, uint64_t internal_cache_size,
                           const char *display_name, log_t *log) {
    using namespace bplustree_internal;
    TRM_ASSERT(out != nullptr && file_name != nullptr, "Passed NULL pointer.");
    *out = nullptr;
    TRM_ASSERT(leaf_cache_size >= 3, "Leaf cache too small.");
    TRM_ASSERT(internal_cache_size >= 5, "Internal cache too small.");
    bplustree_t *tree = tree_new(display_name != nullptr ? display_name : file_name, file_name, stats);
    tree->key_width = static_cast<uint16_t>(expected_key_width);
    errstack_t *error = nullptr;
    {
        Locked locked(tree);
        error = tree_open_stash(tree, journal_tag, log);
        if (error == nullptr && expected_key_width != 0 && expected_key_width != tree->key_width) {
            error = es_create(BPLUSTREE_KEY_WIDTH_MISMATCH, "Key width in %s mismatch.", name_of(tree));
        }
        if (error == nullptr) {
            // The internal cache must be able to hold enough nodes for the deepest tree the header
            // allows: max_levels 5 gives 3 * 5 - 2 = 13, so a requested size of 10 gets a maximum
            // of 13.
            const uint64_t wanted = 3 * tree->max_levels - 2;
            const uint64_t maximum = internal_cache_size > wanted ? internal_cache_size : wanted;
            tree->leaf_cache = trm_cache_lib_create(true, 0, leaf_cache_size, leaf_cache_size);
            tree->internal_cache = trm_cache_lib_create(true, 0, internal_cache_size, maximum);
            if (maximum != internal_cache_size) {
                note(log, LOG_LEVEL_DEBUG, "B+ tree internal element cache maximum size raised from %lu to %lu.",
                     static_cast<unsigned long>(internal_cache_size), static_cast<unsigned long>(maximum));
            }
        }
        // Reached with a stash when the key width does not match. The caches are created only
        // without an error, so the stash is all there is to undo besides the record itself.
        if (error != nullptr && tree->stash != nullptr) {
            trm_disk_stash_close(tree->stash, stats, log);
            tree->stash = nullptr;
        }
    }
    // Outside the Locked scope, because tree_free finalises the mutex.
    if (error != nullptr) {
        tree_free(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

errstack_t *bplustree_flush(bplustree_t *tree, log_t *log, uint64_t *stash_size) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    // A caller's flush writes whatever changed since the last commit, in either mode: the
    // rules that keep nodes back belong to the flushes after each call.
    if (tree->stash != nullptr &&
        (tree->modification_count != tree->committed_modification_count || tree->emptied ||
         trm_cache_lib_get_locked_count(tree->leaf_cache) + trm_cache_lib_get_locked_count(tree->internal_cache) > 0)) {
        // Goes straight to commit, past the rules for skipping in flush_locked. A failure here
        // does not roll back, so changes that were not written stay in memory unless the commit
        // detached the tree.
        errstack_t *error = commit(tree, false, log);
        if (stash_size != nullptr) {
            *stash_size = tree->stash != nullptr ? trm_disk_stash_get_size(tree->stash) : 0;
        }
        return error;
    }
    // Reached when nothing has changed or the tree is detached; in the latter case flush_locked
    // returns the error.
    return flush_locked(tree, false, false, log, stash_size);
}

// The tree is freed whatever happens, so the pointer is invalid afterwards even when an error is
// returned. The error reports that the last changes may not have reached the file.
errstack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *stash_size) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    if (stash_size != nullptr) {
        *stash_size = 0;
    }
    errstack_t *error = nullptr;
    {
        Locked locked(tree);
        tree->flush_mode = BPLUSTREE_FLUSH_EACH;
        if (tree->stash != nullptr) {
            error = flush_locked(tree, true, false, log, stash_size);
        }
        // Tested again, because the final flush may have detached the tree. es_keep_first makes
        // the flush error, if there is one, the error returned.
        if (tree->stash != nullptr) {
            error = es_keep_first(error, map_stash_error(trm_disk_stash_reconstruct(tree->stash, tree->stats)));
        }
        release_locked(tree, log, false);
    }
    tree_free(tree);
    return error;
}

// Drops what is in memory, including uncommitted changes, and reads the files again under the same
// tree pointer. The caches made by the first open are reused. If it fails, the tree stays
// detached.
errstack_t *bplustree_reopen(bplustree_t *tree, const char *journal_tag, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    detach_locked(tree, log);
    const uint64_t before = tree->modification_count;
    errstack_t *error = tree_open_stash(tree, journal_tag, log);
    if (error == nullptr) {
        // Moves the count past both the old one and the file's. With 12 in memory and 9 in the
        // file it becomes 13, so an iterator that last saw 12 cannot mistake its remembered leaf
        // for a current one.
        tree->modification_count = (before > tree->modification_count ? before : tree->modification_count) + 1;
        tree->clean = 0;
    }
    return error;
}

// Does not flush: a caller that wants its changes kept must flush first. The tree stays usable as
// an object, and bplustree_reopen attaches it again.
void bplustree_detach(bplustree_t *tree, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    detach_locked(tree, log);
}

// Nothing is flushed, since the files are deleted. It also works on a detached tree, whose files
// are then deleted by name.
void bplustree_close_and_delete(bplustree_t *tree, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    {
        Locked locked(tree);
        release_locked(tree, log, true);
    }
    tree_free(tree);
}

// The answer holds only while the mutex is held, so another thread may change it right after the
// return.
bool bplustree_is_attached(bplustree_t *tree) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    return tree->stash != nullptr;
}

errstack_t *bplustree_rename(bplustree_t *tree, const char *new_file_name, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(new_file_name != nullptr, "Passed NULL pointer.");
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    errstack_t *error = map_stash_error(trm_disk_stash_rename(tree->stash, new_file_name, log));
    // The stored name follows only a successful rename, because a later reopen and the deletion of
    // a detached tree's files both use it. The display name in messages does not change.
    if (error == nullptr) {
        rope_set_string(tree->file_name, new_file_name);
    }
    return error;
}

bool bplustree_files_absent(const char *file_name) { return trm_disk_stash_files_absent(file_name); }

errstack_t *bplustree_files_size(const char *file_name, uint64_t *bytes) {
    using namespace bplustree_internal;
    return map_stash_error(trm_disk_stash_files_size(file_name, bytes));
}

errstack_t *bplustree_data_file_exists(const char *file_name, iostat_t *stats, log_t *log, bool *exists) {
    using namespace bplustree_internal;
    return map_stash_error(trm_disk_stash_data_file_exists(file_name, stats, log, exists));
}

void bplustree_delete_files(const char *file_name) { trm_disk_stash_delete_files(file_name); }

// Works on names alone, without a tree or its mutex, so it does not update the name stored in an
// open tree; bplustree_rename does that.
errstack_t *bplustree_rename_files(const char *old_file_name, const char *new_file_name) {
    using namespace bplustree_internal;
    return map_stash_error(trm_disk_stash_rename_files(old_file_name, new_file_name));
}

// Gives 0 for a detached tree, which is not the same as empty files.
uint64_t bplustree_get_size(bplustree_t *tree) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    return tree->stash != nullptr ? trm_disk_stash_get_size(tree->stash) : 0;
}

// Only stores the mode. Changes held back by the deferred mode are not written here; they wait for
// the next flush.
void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(mode == BPLUSTREE_FLUSH_EACH || mode == BPLUSTREE_FLUSH_DEFERRED, "Invalid B+ tree flush mode");
    Locked locked(tree);
    tree->flush_mode = mode;
}

uint32_t bplustree_get_flush_mode(bplustree_t *tree) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    return tree->flush_mode;
}

uint32_t bplustree_get_key_width(bplustree_t *tree) {
    bplustree_check(tree, TRM_CHECK_GUARDS);
    return tree->key_width;
}

uint32_t bplustree_get_user_data_length(bplustree_t *tree) {
    bplustree_check(tree, TRM_CHECK_GUARDS);
    return tree->user_data_length;
}

// The pointer given to bplustree_open, which the caller still owns.
iostat_t *bplustree_get_context(bplustree_t *tree) {
    bplustree_check(tree, TRM_CHECK_GUARDS);
    return tree->stats;
}

// Drops only nodes that are neither modified nor referenced, so no change is lost and no flush is
// needed first. The tree's pinned current leaf stays as well.
void bplustree_empty_caches(bplustree_t *tree, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    Locked locked(tree);
    note(log, LOG_LEVEL_INFORMATION, "Emptying %s node caches.", name_of(tree));
    drop_nodes(tree->leaf_cache, TRM_CACHE_LIB_PRESENT, TRM_CACHE_LIB_PRESENT);
    drop_nodes(tree->internal_cache, TRM_CACHE_LIB_PRESENT, TRM_CACHE_LIB_PRESENT);
}
