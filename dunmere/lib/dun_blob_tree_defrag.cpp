// Defragmentation of a BLOB sub-tree: the entry from a local transaction, start, the copying
// threads, the copy's bookkeeping for changes made meanwhile, and the swap.
#include "dunmere/lib/dun_blob_tree_defrag.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_space.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_progress.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "lib_trelmoor_c/trm_strand_order_iterator.h"

namespace {

constexpr int kBtdFlag = 1;
constexpr uint64_t kBtdNone = ~uint64_t{0};

// A strand whose header was replaced after the list was taken: it now starts elsewhere, and
// maybe under another key.
struct BtdMoved {
    uint64_t position;
    block_t *key;
    uint64_t address;
};

// The defragmentation state beside the order iterator, under the defrag mutex.
struct BtdState {
    trm_strand_order_iterator_t *order = nullptr;
    std::vector<BtdMoved> moved;
    std::vector<uint64_t> reading;   // positions whose source a thread is reading
    std::vector<uint64_t> touched;   // of those, positions changed meanwhile
};

BtdState *btd_state(const dun_blob_bplus_tree_t *tree) { return static_cast<BtdState *>(tree->defrag_order_iterator); }

void btd_state_destroy(BtdState *state) {
    if (state == nullptr) return;
    if (state->order != nullptr) trm_strand_order_iterator_destroy(state->order);
    for (BtdMoved &moved : state->moved) block_destroy(moved.key);
    state->~BtdState();
    trm_mem_free(state);
}

void btd_lock_defrag(dun_blob_bplus_tree_t *tree) { trm_mutex_lock(tree->defrag_mutex); }
void btd_unlock_defrag(dun_blob_bplus_tree_t *tree) { trm_mutex_unlock(tree->defrag_mutex); }
void btd_lock_tree(dun_blob_bplus_tree_t *tree) { mutex_shared_lock(tree->mutex, MUTEX_MODE_EXCLUSIVE); }
void btd_unlock_tree(dun_blob_bplus_tree_t *tree) { mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE); }

bool btd_contains(const std::vector<uint64_t> &positions, uint64_t position) {
    return std::find(positions.begin(), positions.end(), position) != positions.end();
}

void btd_erase(std::vector<uint64_t> &positions, uint64_t position) {
    positions.erase(std::remove(positions.begin(), positions.end(), position), positions.end());
}

// Defrag mutex held. Keeps the first error of the run.
void btd_record_error(dun_blob_bplus_tree_t *tree, errstack_t *error) {
    tree->defrag_error = es_keep_first(tree->defrag_error, error);
}

const trm_strand_order_entry_t *btd_entry(const BtdState *state, uint64_t position) {
    return static_cast<const trm_strand_order_entry_t *>(array_get_element(state->order->entries, position));
}

// Defrag mutex held. The list position of the source strand now at (key, address): a strand a
// replacement moved, else the list's entry; kBtdNone when the list does not know it.
uint64_t btd_position(const BtdState *state, const block_t *key, uint64_t address) {
    for (auto moved = state->moved.rbegin(); moved != state->moved.rend(); ++moved) {
        if (moved->address == address && block_equal(moved->key, key)) return moved->position;
    }
    uint64_t position = kBtdNone;
    trm_strand_order_iterator_get_value(state->order, key, address, &position);
    return position;
}

// Defrag mutex held. Whether a thread has taken the entry (its copy may exist or be underway).
bool btd_handed_out(const BtdState *state, uint64_t position) {
    const uint64_t next = trm_strand_order_iterator_get_next_address(state->order);
    return next >= btd_entry(state, position)->address;
}

uint64_t btd_copy_address(const BtdState *state, uint64_t position) {
    return trm_atomic_get64(&const_cast<trm_strand_order_entry_t *>(btd_entry(state, position))->value);
}

// The element of `key` in `system` whose first data list is at `address`; *out NULL when none.
errstack_t *btd_open_element(trm_strand_system_t *system, const block_t *key, uint64_t address, log_t *log,
                             trm_strand_t **out) {
    *out = nullptr;
    trm_strand_iterator_t *walk = nullptr;
    errstack_t *error =
        trm_strand_iterator_create(&walk, system, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, key, log);
    while (error == nullptr && !trm_strand_iterator_at_end(walk)) {
        if (trm_strand_iterator_get_address(walk) == address) {
            error = trm_strand_iterator_open_strand(walk, out);
            break;
        }
        error = trm_strand_iterator_next(walk, log);
    }
    if (walk != nullptr) trm_strand_iterator_destroy(walk);
    return error;
}

// The tag in hexadecimal, for log lines.
rope_t *btd_key_text(const block_t *key) {
    rope_t *text = rope_create(nullptr);
    const auto *bytes = static_cast<const uint8_t *>(block_get_address(key));
    for (uint64_t i = 0; i < block_get_length(key); ++i) rope_append_printf(text, "%02X", bytes[i]);
    return text;
}

// Defrag mutex held. A change to the source strand at `position` that no copy can follow: the
// strand is being read for its copy right now.
void btd_note_touched(BtdState *state, uint64_t position) {
    if (btd_contains(state->reading, position) && !btd_contains(state->touched, position)) {
        state->touched.push_back(position);
    }
}

errstack_t *btd_changed_error(const dun_blob_bplus_tree_t *tree, const char *what) {
    return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X %s during defragmentation; the copy is discarded.",
                     tree->id, what);
}

// Defrag mutex held. A change the copy failed to follow leaves the copy behind the source: it
// must not be swapped in.
errstack_t *btd_followed(dun_blob_bplus_tree_t *tree, errstack_t *error) {
    if (error != nullptr) btd_record_error(tree, btd_changed_error(tree, "could not carry a change into its copy"));
    return error;
}

// Defrag mutex held. The copy of the source strand (key, address) for a change just made to the
// source: *copy when one exists, else the change is one the copy will see or cannot follow.
errstack_t *btd_copy_for_change(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t address, log_t *log,
                                trm_strand_t **copy, uint64_t *position) {
    *copy = nullptr;
    *position = kBtdNone;
    BtdState *state = btd_state(tree);
    const uint64_t at = btd_position(state, key, address);
    if (at == kBtdNone) {
        // A strand the list does not hold was stored after it was taken.
        btd_record_error(tree, btd_changed_error(tree, "gained a BLOB"));
        return nullptr;
    }
    btd_note_touched(state, at);
    errstack_t *error = dun_blob_bplus_tree_find_copy(tree, key, address, log, copy, position);
    if (error == nullptr && *copy == nullptr) *position = at;
    return error;
}

void btd_thread(void *argument);

}  // namespace

// ---------------------------------------------------------------------------------------
// Sub-tree steps

bool dun_blob_bplus_tree_defrag_running(dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    btd_lock_defrag(tree);
    const bool running = tree->defrag_order_iterator != nullptr;
    btd_unlock_defrag(tree);
    return running;
}

errstack_t *dun_blob_bplus_tree_find_copy(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t first_address,
                                          log_t *log, trm_strand_t **copy, uint64_t *position) {
    TRM_ASSERT(copy != nullptr, "Passed NULL handle.");
    *copy = nullptr;
    if (tree->defrag_strand_system == nullptr) return nullptr;
    const BtdState *state = btd_state(tree);
    TRM_ASSERT(state != nullptr && state->order != nullptr, "NULL strand order iterator object.");
    const uint64_t at = btd_position(state, key, first_address);
    // Not in the list, or not handed out yet: the copy made later sees the change.
    if (at == kBtdNone || !btd_handed_out(state, at)) return nullptr;
    const uint64_t copy_address = btd_copy_address(state, at);
    if (copy_address == kBtdNone) {
        rope_t *text = btd_key_text(key);
        DUN_LOG(log, LOG_LEVEL_DEBUG, "A copy of strand %s is missing.", rope_get_data(text));
        rope_destroy(text);
        return nullptr;
    }
    errstack_t *error = btd_open_element(tree->defrag_strand_system, key, copy_address, log, copy);
    if (error != nullptr) return dun_blob_bplus_tree_map_error(error, true);
    if (*copy == nullptr) {
        rope_t *text = btd_key_text(key);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Strand %s is missing from the defrag directory.", rope_get_data(text));
        rope_destroy(text);
        return nullptr;
    }
    if (position != nullptr) *position = at;
    return nullptr;
}

errstack_t *dun_blob_bplus_tree_defrag_start(dun_blob_bplus_tree_t *tree, trm_observe_t *observe, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    if (tree->space == nullptr) {
        return es_create(DUN_ERROR_NOT_SUPPORTED, "Can not run defragmentation: no BLOB space object.");
    }
    TRM_ASSERT(!dun_blob_bplus_tree_defrag_running(tree), "Defragmentation of BLOB sub-tree already started.");
    errstack_t *error = dun_blob_bplus_tree_remove_directory(tree, rope_get_data(tree->defrag_directory), log);
    if (error == nullptr) {
        error = dun_blob_bplus_tree_remove_directory(tree, rope_get_data(tree->temp_directory), log);
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Error removing residual directory. %s", dun_blob_bplus_error_text(error));
        return error;
    }
    if ((error = dun_blob_bplus_tree_check_files_open(tree, "Internal reference #11ED223E")) != nullptr) {
        return error;
    }
    auto *state = new (trm_mem_alloc(sizeof(BtdState))) BtdState();
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    error = trm_strand_order_iterator_create(tree->strand_system, log, &state->order);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    if (error != nullptr) {
        btd_lock_tree(tree);
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #F436AFFB.",
                                                 error, log);
        dun_blob_bplus_tree_release(tree, log);
        btd_lock_defrag(tree);
        tree->defrag_order_iterator = state;
        btd_unlock_defrag(tree);
        return dun_blob_bplus_tree_defrag_finish(tree, error, log);
    }
    const char *defrag_path = rope_get_data(tree->defrag_directory);
    error = dun_blob_bplus_tree_create_files(defrag_path, tree->id, tree->settings, log, nullptr);
    btd_lock_defrag(tree);
    tree->defrag_order_iterator = state;
    if (error == nullptr) {
        trm_strand_system_t *copy = nullptr;
        error = dun_blob_bplus_tree_open_files(tree, defrag_path, log, &copy);
        if (error == nullptr) {
            tree->defrag_strand_system = copy;
        } else if (copy != nullptr) {
            uint64_t size = 0;
            dun_blob_bplus_drop(trm_strand_system_close(copy, log, &size));
        }
    }
    if (error != nullptr) {
        dun_blob_bplus_tree_map_error(error, true);
        btd_unlock_defrag(tree);
        return dun_blob_bplus_tree_defrag_finish(tree, error, log);
    }
    const int64_t threads = dun_settings_get_integer(tree->settings, DUN_SETTING_BlobTreeDefragThreadCount);
    tree->defrag_thread_count = threads > 0 ? static_cast<uint64_t>(threads) : 1;
    auto *progress = dun_progress_createf(log, trm_strand_order_iterator_get_count(state->order), observe,
                                          "Defragging BLOB sub-tree 0x%08X (with %lu threads)", tree->id,
                                          static_cast<unsigned long>(tree->defrag_thread_count));
    tree->defrag_progress = progress;
    dun_progress_start(progress);
    btd_unlock_defrag(tree);
    return nullptr;
}

errstack_t *dun_blob_bplus_tree_defrag_run(dun_blob_bplus_tree_t *tree, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    btd_lock_defrag(tree);
    TRM_ASSERT(tree->defrag_strand_system != nullptr, "Defragmentation of BLOB sub-tree not started.");
    tree->defrag_log = log;
    const uint64_t threads = tree->defrag_thread_count;
    btd_unlock_defrag(tree);
    errstack_t *error = dun_misc_start_threads(btd_thread, tree, "defrag", threads);
    btd_lock_defrag(tree);
    error = es_keep_first(error, tree->defrag_error);
    tree->defrag_error = nullptr;
    BtdState *state = btd_state(tree);
    trm_strand_system_t *copy = tree->defrag_strand_system;
    btd_unlock_defrag(tree);
    if (error != nullptr) return error;
    TRM_ASSERT(trm_strand_order_iterator_get_taken(state->order) == trm_strand_order_iterator_get_count(state->order),
               "Not all the BLOBs are processed.");
    uint64_t size = 0;
    return dun_blob_bplus_tree_map_error(trm_strand_system_flush(copy, true, log, &size), true);
}

namespace {

// Source tree mutex held. Opens the sub-tree directory's files again after a swap or its
// failure; a failure makes the sub-tree corrupt (and sends it to repair at the release).
errstack_t *btd_reopen(dun_blob_bplus_tree_t *tree, log_t *log) {
    trm_strand_system_t *system = nullptr;
    errstack_t *error = dun_blob_bplus_tree_open_files(tree, rope_get_data(tree->directory), log, &system);
    tree->strand_system = system;
    if (error == nullptr) return nullptr;
    error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_OPEN_MODE, "Internal reference #3A08AF78.", error,
                                             log);
    if (tree->corruption_code == 0 && tree->strand_system != nullptr) {
        uint64_t size = 0;
        dun_blob_bplus_drop(trm_strand_system_close(tree->strand_system, log, &size));
        tree->strand_system = nullptr;
    }
    return error;
}

// A directory renamed, and the rename made durable by syncing the directory holding both.
errstack_t *btd_rename(dun_blob_bplus_tree_t *tree, log_t *log, const char *from, const char *to) {
    rope_t *bare_from = rope_create(from);
    rope_t *bare_to = rope_create(to);
    rope_strip_trailing(bare_from, '/');
    rope_strip_trailing(bare_to, '/');
    errstack_t *error = dun_wrapper_file_rename(tree->statistics, log, kBtdFlag, rope_get_data(bare_from),
                                                rope_get_data(bare_to));
    if (error == nullptr) {
        error = dun_wrapper_sync_directory_of(tree->statistics, log, kBtdFlag, rope_get_data(bare_to));
    }
    rope_destroy(bare_to);
    rope_destroy(bare_from);
    return error;
}

// Source tree mutex held. The copy takes the sub-tree directory's place. *busy when a BLOB of
// the source is still open: its reader would be left on closed files, so nothing is swapped
// and the copy is to be discarded.
errstack_t *btd_swap(dun_blob_bplus_tree_t *tree, log_t *log, bool *busy) {
    *busy = false;
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #65039071");
    if (error != nullptr) return error;   // the copy stays until the next start or open
    // Readers hold an operation of the pool, which the swap's own excludes; one that does not
    // would otherwise find its strand system closed under it.
    if (const uint32_t open = trm_strand_system_get_open_strands(tree->strand_system); open != 0) {
        *busy = true;
        return es_create(DUN_ERROR_AGAIN,
                         "BLOB sub-tree 0x%08X has %u open BLOBs; its defragmented copy is discarded.", tree->id,
                         open);
    }
    const char *main_path = rope_get_data(tree->directory);
    const char *defrag_path = rope_get_data(tree->defrag_directory);
    const char *temp_path = rope_get_data(tree->temp_directory);
    uint64_t size = 0;
    error = dun_blob_bplus_tree_map_error(trm_strand_system_close(tree->strand_system, log, &size), true);
    tree->strand_system = nullptr;
    if (error != nullptr) return es_keep_first(error, btd_reopen(tree, log));
    if ((error = btd_rename(tree, log, main_path, temp_path)) != nullptr) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "BLOB sub-tree 0x%08X cannot move %s aside. %s", tree->id, main_path,
                dun_blob_bplus_error_text(error));
        return es_keep_first(error, btd_reopen(tree, log));
    }
    if ((error = btd_rename(tree, log, defrag_path, main_path)) != nullptr) {
        DUN_LOG(log, LOG_LEVEL_SEVERE, "BLOB sub-tree 0x%08X cannot move its copy %s into place. %s", tree->id,
                defrag_path, dun_blob_bplus_error_text(error));
        error = es_keep_first(error, btd_rename(tree, log, temp_path, main_path));
        return es_keep_first(error, btd_reopen(tree, log));
    }
    if ((error = btd_reopen(tree, log)) != nullptr) return error;
    // The old files' size leaves the disk count; the next end of an operation adds the new one.
    dun_blob_bplus_tree_account_io(tree, -static_cast<int64_t>(tree->last_known_size), log);
    tree->last_known_size = 0;
    dun_blob_bplus_drop(dun_blob_bplus_tree_remove_directory(tree, temp_path, log));
    rope_t *bare = rope_create(temp_path);
    rope_strip_trailing(bare, '/');
    dun_blob_bplus_drop(dun_wrapper_sync_directory_of(tree->statistics, log, kBtdFlag, rope_get_data(bare)));
    rope_destroy(bare);
    return nullptr;
}

}  // namespace

errstack_t *dun_blob_bplus_tree_defrag_finish(dun_blob_bplus_tree_t *tree, errstack_t *error, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    btd_lock_defrag(tree);
    // Changes the copy could not follow may have come after the run.
    error = es_keep_first(error, tree->defrag_error);
    tree->defrag_error = nullptr;
    if (trm_strand_system_t *copy = tree->defrag_strand_system) {
        uint64_t size = 0;
        if (error == nullptr) {
            error = dun_blob_bplus_tree_map_error(trm_strand_system_flush(copy, true, log, &size), true);
        }
        error = es_keep_first(error, dun_blob_bplus_tree_map_error(trm_strand_system_close(copy, log, &size), true));
        tree->defrag_strand_system = nullptr;
    }
    btd_unlock_defrag(tree);
    bool discard = error != nullptr;
    if (!discard) {
        btd_lock_tree(tree);
        error = btd_swap(tree, log, &discard);
        dun_blob_bplus_tree_release(tree, log);
    }
    if (discard) {
        errstack_t *removed = dun_blob_bplus_tree_remove_directory(tree, rope_get_data(tree->defrag_directory), log);
        if (removed != nullptr) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X copy not removed. %s", tree->id,
                    dun_blob_bplus_error_text(removed));
            es_destroy(removed);
        }
    }
    btd_lock_defrag(tree);
    if (auto *progress = static_cast<trm_progress_t *>(tree->defrag_progress)) {
        dun_progress_finish(progress, error);
        dun_progress_destroy(progress);
        tree->defrag_progress = nullptr;
    }
    btd_state_destroy(btd_state(tree));
    tree->defrag_order_iterator = nullptr;
    tree->defrag_log = nullptr;
    btd_unlock_defrag(tree);
    return error;
}

// ---------------------------------------------------------------------------------------
// Changes made while the copy is made

namespace {

// A change just made to the source strand (key, address), carried into its copy: `follow` runs
// on the copy when one exists (and takes care of closing it). A change the copy could not
// follow fails the defragmentation.
template <typename Follow>
errstack_t *btd_follow(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t address, log_t *log,
                       Follow follow) {
    btd_lock_defrag(tree);
    errstack_t *error = nullptr;
    if (tree->defrag_strand_system != nullptr) {
        trm_strand_t *copy = nullptr;
        uint64_t position = kBtdNone;
        error = btd_copy_for_change(tree, key, address, log, &copy, &position);
        error = es_keep_first(error, follow(copy, position));
        error = btd_followed(tree, error);
    }
    btd_unlock_defrag(tree);
    return error;
}

}  // namespace

errstack_t *dun_blob_bplus_tree_defrag_updated(dun_blob_bplus_tree_t *tree, const trm_strand_t *strand,
                                               const block_t *user_data, const block_t *first_data,
                                               log_t *log) {
    return btd_follow(tree, trm_strand_get_key(strand), trm_strand_get_first_address(strand), log,
                      [&](trm_strand_t *copy, uint64_t) -> errstack_t * {
                          if (copy == nullptr) return nullptr;
                          errstack_t *error = trm_strand_update_user_data(copy, user_data, first_data, true, log);
                          trm_strand_close(copy);
                          return dun_blob_bplus_tree_map_error(error, true);
                      });
}

errstack_t *dun_blob_bplus_tree_defrag_replaced(dun_blob_bplus_tree_t *tree, const block_t *old_key,
                                                uint64_t old_address, const trm_strand_t *strand,
                                                const block_t *user_data, const block_t *first_data, log_t *log) {
    return btd_follow(tree, old_key, old_address, log, [&](trm_strand_t *copy, uint64_t position) -> errstack_t * {
        if (position == kBtdNone) return nullptr;
        // Later changes, and a thread still to copy it, find the strand where it is now.
        BtdState *state = btd_state(tree);
        state->moved.push_back(
            BtdMoved{position, block_clone(trm_strand_get_key(strand)), trm_strand_get_first_address(strand)});
        if (copy == nullptr) return nullptr;
        // The copy's record is replaced as the source's was; it too may start elsewhere now.
        errstack_t *error =
            trm_strand_update_first_data(copy, trm_strand_get_key(strand), user_data, first_data, log, true);
        if (error == nullptr) {
            trm_strand_order_iterator_set_value_at(state->order, position, trm_strand_get_first_address(copy));
        }
        trm_strand_close(copy);
        return dun_blob_bplus_tree_map_error(error, true);
    });
}

errstack_t *dun_blob_bplus_tree_defrag_written(dun_blob_bplus_tree_t *tree, const trm_strand_t *strand,
                                               uint64_t offset, const block_t *data, log_t *log) {
    return btd_follow(tree, trm_strand_get_key(strand), trm_strand_get_first_address(strand), log,
                      [&](trm_strand_t *copy, uint64_t) -> errstack_t * {
                          if (copy == nullptr) return nullptr;
                          // Each data list of the source became one of the copy: the offsets agree.
                          errstack_t *error = trm_strand_write(copy, log, offset, data);
                          trm_strand_close(copy);
                          return dun_blob_bplus_tree_map_error(error, true);
                      });
}

errstack_t *dun_blob_bplus_tree_defrag_deleted(dun_blob_bplus_tree_t *tree, const block_t *key, uint64_t address,
                                               log_t *log) {
    return btd_follow(tree, key, address, log, [&](trm_strand_t *copy, uint64_t position) -> errstack_t * {
        if (copy == nullptr) return nullptr;
        bool deleted = false;
        errstack_t *error = dun_blob_bplus_tree_map_error(trm_strand_delete(copy, log, &deleted), true);
        if (deleted) {
            trm_strand_order_iterator_set_value_at(btd_state(tree)->order, position, kBtdNone);
            return error;
        }
        // A copy that outlived its source would bring the BLOB back at the swap.
        trm_strand_close(copy);
        return error != nullptr ? error : es_create(DUN_ERROR_INTERNAL, "The copy of a deleted BLOB remains.");
    });
}

void dun_blob_bplus_tree_defrag_created(dun_blob_bplus_tree_t *tree) {
    btd_lock_defrag(tree);
    if (tree->defrag_strand_system != nullptr) btd_record_error(tree, btd_changed_error(tree, "gained a BLOB"));
    btd_unlock_defrag(tree);
}

// ---------------------------------------------------------------------------------------
// The copying threads

namespace {

// One entry of the list copied, under a Read lock of its tag; the defrag mutex is not held.
errstack_t *btd_copy_one(dun_blob_bplus_tree_t *tree, BtdState *state, uint64_t position, const block_t *key,
                         log_t *log) {
    dun_blob_space_t *space = tree->space;
    const void *tag = block_get_address(key);
    dun_blob_record_t *record = dun_blob_space_reference(space, tag);
    dun_blob_space_lock(space, record, tag, DUN_BLOB_LOCK_READ);
    btd_lock_defrag(tree);
    state->reading.push_back(position);
    const BtdMoved *moved = nullptr;
    for (auto it = state->moved.rbegin(); it != state->moved.rend() && moved == nullptr; ++it) {
        if (it->position == position) moved = &*it;
    }
    block_t *moved_key = moved != nullptr ? block_clone(moved->key) : nullptr;
    const uint64_t moved_address = moved != nullptr ? moved->address : kBtdNone;
    btd_unlock_defrag(tree);

    trm_strand_t *strand = nullptr;
    array_t *blocks = array_create(sizeof(block_t));
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    errstack_t *error =
        moved_key != nullptr ? btd_open_element(tree->strand_system, moved_key, moved_address, log, &strand)
                             : trm_strand_order_iterator_open_strand(state->order, position, log, &strand);
    if (error == nullptr && strand != nullptr) error = trm_strand_read_all(strand, log, blocks, nullptr);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    if (moved_key != nullptr) block_destroy(moved_key);
    if (error != nullptr) {
        btd_lock_tree(tree);
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #2AC07718.",
                                                 error, log);
        dun_blob_bplus_tree_release(tree, log);
    }
    // A strand deleted since the list was taken has nothing to copy.
    trm_strand_t *copy = nullptr;
    if (error == nullptr && strand != nullptr) {
        error = trm_strand_create(tree->defrag_strand_system, trm_strand_get_key(strand),
                                  trm_strand_get_user_data(strand), blocks, log, &copy);
        if (error != nullptr) dun_blob_bplus_tree_map_error(error, true);
    }
    btd_lock_defrag(tree);
    if (btd_contains(state->touched, position)) {
        error = es_keep_first(error, btd_changed_error(tree, "changed a BLOB while it was copied"));
        btd_erase(state->touched, position);
    } else if (copy != nullptr) {
        trm_strand_order_iterator_set_value_at(state->order, position, trm_strand_get_first_address(copy));
    }
    btd_erase(state->reading, position);
    btd_unlock_defrag(tree);
    if (copy != nullptr) trm_strand_close(copy);
    if (strand != nullptr) trm_strand_close(strand);
    for (uint64_t i = 0; i < array_get_length(blocks); ++i) {
        block_free_data(static_cast<block_t *>(array_get_element(blocks, i)));
    }
    array_destroy(blocks);
    dun_blob_space_unlock(space, record, tag, DUN_BLOB_LOCK_READ);
    dun_blob_space_release(space, record, tag);
    return error;
}

void btd_thread(void *argument) {
    auto *tree = static_cast<dun_blob_bplus_tree_t *>(argument);
    btd_lock_defrag(tree);
    BtdState *state = btd_state(tree);
    auto *progress = static_cast<trm_progress_t *>(tree->defrag_progress);
    log_t *log = tree->defrag_log;
    btd_unlock_defrag(tree);
    for (;;) {
        btd_lock_defrag(tree);
        const bool failed = tree->defrag_error != nullptr;
        btd_unlock_defrag(tree);
        if (failed) break;
        btd_lock_tree(tree);
        errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #C5283EE6");
        btd_unlock_tree(tree);
        uint64_t position = 0;
        const block_t *key = nullptr;
        if (error == nullptr) {
            key = trm_strand_order_iterator_next(state->order, &position);
            error = dun_progress_check_cancel(progress, position);
        }
        if (error == nullptr && key != nullptr) error = btd_copy_one(tree, state, position, key, log);
        if (error != nullptr) {
            btd_lock_defrag(tree);
            btd_record_error(tree, error);
            btd_unlock_defrag(tree);
        }
        if (error != nullptr || key == nullptr) break;
    }
}

}  // namespace
