// The BLOB tree: its sub-trees in "blobs/%08X/", the conversion of the old one-tree layout, open
// and destroy, sub-trees added on demand, the walks over every sub-tree, counts and the report,
// tag operations, scan iterators, and the corruption bookkeeping.
#include "dunmere/lib/dun_blob_tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_strand.h"

namespace {

constexpr int kBtrFlag = 1;
// Milliseconds a scan waits for a repair: one minute, unless dun_blob_tree_set_repair_wait gives
// the tree another value.
constexpr uint64_t kBtrDefaultRepairWaitMs = 60000;

void btr_lock(dun_blob_tree_t *tree) { trm_mutex_lock(tree->mutex); }
void btr_unlock(dun_blob_tree_t *tree) { trm_mutex_unlock(tree->mutex); }

// Held. The counts read under the mutex.
void btr_check_held(const dun_blob_tree_t *tree) {
    TRM_ASSERT(tree->count <= tree->maximum, "Sub-tree count is out of range.");
    TRM_ASSERT(tree->available <= tree->count, "Available sub-tree count is out of range.");
}

// `blob_directory` must end in a slash, since the name is appended as it is: "blobs/" and id 26
// give "blobs/0000001A/". A 32-bit id takes at most eight digits, so with the slash and terminator
// 10 of the 16 bytes are used.
std::string btr_sub_tree_directory(const char *blob_directory, uint32_t id) {
    char name[16];
    snprintf(name, sizeof name, "%08X/", id);
    return std::string(blob_directory) + name;
}

// Drops trailing slashes, so that a path can go to the file wrappers or take a suffix that makes
// it a sibling: "blobs/" becomes "blobs", and then "blobs_tmp/". A path made of slashes alone
// becomes empty.
std::string btr_bare(const std::string &directory) {
    std::string bare = directory;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    return bare;
}

errstack_t *btr_directory_exists(dun_statistics_t *statistics, log_t *log, const std::string &directory,
                                 bool *exists) {
    return dun_wrapper_directory_exists(statistics, log, btr_bare(directory).c_str(), exists);
}

errstack_t *btr_make_directory(dun_statistics_t *statistics, log_t *log, const std::string &directory) {
    const std::string bare = btr_bare(directory);
    return dun_wrapper_file_open(statistics, log, kBtrFlag, bare.c_str(), bare.size(), 1);
}

// A rename made durable: the directory that holds both names is synced.
errstack_t *btr_rename(dun_statistics_t *statistics, log_t *log, const std::string &from, const std::string &to) {
    const std::string target = btr_bare(to);
    if (errstack_t *error = dun_wrapper_file_rename(statistics, log, kBtrFlag, btr_bare(from).c_str(), target.c_str())) {
        return error;
    }
    return dun_wrapper_sync_directory_of(statistics, log, kBtrFlag, target.c_str());
}

errstack_t *btr_inconsistent_upgrade() {
    return es_create(DUN_ERROR_CORRUPT, "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting "
                                        "to prevent possible data loss.");
}

// Turns the old layout (one strand system directly in the BLOB directory) into sub-tree 0 by way
// of "<directory>_tmp/". Every state a cut-short conversion can leave is resumed.
errstack_t *btr_convert(const char *blob_directory, dun_states_t *states, dun_statistics_t *statistics, log_t *log) {
    TRM_ASSERT(blob_directory[0] != '\0', "Empty dir path");
    const std::string d = blob_directory;
    TRM_ASSERT(d.back() == '/', "No trailing slash");
    TRM_ASSERT(dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT) == 0, "Sub-tree count not 0.");
    const std::string t = btr_bare(d) + "_tmp/";
    const std::string s0 = btr_sub_tree_directory(blob_directory, 0);
    bool has_s0 = false;
    bool has_t = false;
    bool has_d = false;
    errstack_t *error = btr_directory_exists(statistics, log, s0, &has_s0);
    if (error == nullptr) error = btr_directory_exists(statistics, log, t, &has_t);
    if (error == nullptr) error = btr_directory_exists(statistics, log, d, &has_d);
    if (error != nullptr) return error;
    if (has_s0) {
        // Sub-tree 0 is the last thing the conversion puts in place, and by then "_tmp" has been
        // renamed away and the old files have gone with it. If either is still there beside
        // sub-tree 0, the state did not come from a cut-short conversion, so nothing is moved.
        // Otherwise the renames are done and just the count below is left to take.
        if (has_t || !trm_strand_system_files_absent(blob_directory, "blob")) return btr_inconsistent_upgrade();
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
    } else if (!has_t && has_d) {
        // The start of a conversion. "blobs/" cannot be renamed into itself, so it becomes
        // "blobs_tmp/", a new empty "blobs/" is made, and "blobs_tmp/" becomes "blobs/00000000/".
        // The order matters: a stop after any step leaves a different mix of the three
        // directories, and the branches here tell those mixes apart.
        error = btr_rename(statistics, log, d, t);
        if (error == nullptr) error = btr_make_directory(statistics, log, d);
        if (error == nullptr) error = btr_rename(statistics, log, t, s0);
    } else if (!has_t) {
        // None of the three directories exists, so there is nothing to move and the sub-tree is
        // just counted.
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
        // "_tmp" holds the old files. The stop came before the new BLOB directory was made, or
        // after that but before the second rename, so the directory is made only if it is absent.
        if (!has_d) error = btr_make_directory(statistics, log, d);
        if (error == nullptr) error = btr_rename(statistics, log, t, s0);
    }
    if (error != nullptr) return error;
    // Counting comes last, after the files are in place. If this count is lost before the states
    // are written, the next start finds sub-tree 0 with no "_tmp", skips the renames and counts it
    // again.
    dun_states_next_subtree_id(states);
    TRM_ASSERT(dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT) == 1, "Sub-tree count not 1.");
    return nullptr;
}

// A directory named like a sub-tree that the tree does not count moves aside, out of the way
// of the sub-tree that will take its number: "<directory>_orphan/", or "_orphan<n>/" when that
// is taken. Nothing in it is deleted.
errstack_t *btr_set_aside(dun_statistics_t *statistics, log_t *log, const std::string &directory) {
    std::string aside;
    // Looks for the first free name: "blobs/00000003_orphan/", then "blobs/00000003_orphan1/", and
    // so on. These names are longer than eight characters, so btr_list_sub_trees passes over them
    // at later starts and they are not set aside a second time.
    for (uint32_t n = 0;; ++n) {
        aside = btr_bare(directory) + "_orphan" + (n == 0 ? std::string() : std::to_string(n)) + "/";
        bool taken = false;
        if (errstack_t *error = btr_directory_exists(statistics, log, aside, &taken)) return error;
        if (!taken) break;
    }
    if (errstack_t *error = btr_rename(statistics, log, directory, aside)) return error;
    DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree set aside %s, which is not one of its sub-trees, as %s.",
            directory.c_str(), aside.c_str());
    return nullptr;
}

// The ids of the directories named like sub-trees ("%08X", upper-case hexadecimal) in the BLOB
// directory, at or above `from`.
errstack_t *btr_list_sub_trees(const char *blob_directory, uint32_t from, std::set<uint32_t> *ids) {
    dirread_t *reader = dirread_create();
    errstack_t *error = dirread_open(reader, blob_directory, strlen(blob_directory));
    rope_t *name = rope_create(nullptr);
    while (error == nullptr) {
        bool end = false;
        int type = 0;
        rope_clear(name);
        if ((error = dirread_next(reader, name, &end, true, &type)) != nullptr || end) break;
        const char *text = rope_get_data(name);
        // The name must be exactly eight characters, all of them upper-case hexadecimal digits,
        // which is what btr_sub_tree_directory writes. "0000001a" and "00000001_orphan" are both
        // skipped. Eight digits cannot exceed 0xFFFFFFFF, so the cast below loses nothing.
        if (type != 1 || strlen(text) != 8 || strspn(text, "0123456789ABCDEF") != 8) continue;
        const auto id = static_cast<uint32_t>(strtoul(text, nullptr, 16));
        if (id >= from) ids->insert(id);
    }
    rope_destroy(name);
    // A failed open leaves nothing to close, hence the test. A failure to close is reported too,
    // but does not replace an earlier error from the reading.
    if (reader->open) error = es_keep_first(error, dirread_close(reader));
    dirread_destroy(reader);
    return error;
}

// Sub-tree directories beyond the count (state 31). A sub-tree whose files were made before a
// crash took the count's write holds no BLOB; one from a program that counted new sub-trees
// only at its next states write may hold BLOBs committed into it. The one that follows the last
// counted sub-tree, within the maximum, whose files are whole (both there, and they open) is
// adopted, and so on; every other one is set aside (a creation cut short leaves files that
// do not open). The count is durable before the tree goes on.
errstack_t *btr_adopt(const char *blob_directory, uint32_t maximum, dun_settings_t *settings, dun_states_t *states,
                      dun_statistics_t *statistics, log_t *log) {
    // The count as it stood before any adoption. It is the lowest id to look at, the test for
    // whether anything changed, and the value put back if the write fails.
    const auto counted = static_cast<uint32_t>(dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT));
    bool exists = false;
    if (errstack_t *error = btr_directory_exists(statistics, log, blob_directory, &exists)) return error;
    // With no BLOB directory there is nothing to adopt. That is not an error at this point, and
    // the count is left alone.
    if (!exists) return nullptr;
    std::set<uint32_t> ids;
    if (errstack_t *error = btr_list_sub_trees(blob_directory, counted, &ids)) return error;
    uint32_t count = counted;
    // The set yields ids in ascending order, and adoption depends on it. With 2 counted and
    // directories 2, 3 and 5 present and whole, 2 and 3 are adopted and the count becomes 4; 5 is
    // not the next id, so it moves aside. Were 2 not whole, it would be set aside, the count would
    // stay at 2, and 3 and 5 would follow it.
    for (uint32_t id : ids) {
        const std::string directory = btr_sub_tree_directory(blob_directory, id);
        bool whole = false;
        if (id == count && id < maximum) {
            if (errstack_t *error = dun_blob_bplus_tree_files_whole(directory.c_str(), id, settings, log, &whole)) {
                return error;
            }
        }
        if (whole) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree adopted sub-tree 0x%08X, which its sub-tree count left out.", id);
            ++count;
        } else if (errstack_t *error = btr_set_aside(statistics, log, directory)) {
            return error;
        }
    }
    if (count == counted) return nullptr;
    dun_states_set(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT, count);
    errstack_t *error = dun_states_write_now(states, log);
    // The count in memory goes back to the old value, so it does not claim sub-trees whose count
    // failed to reach the disk. The adopted directories have not been moved, and a later start can
    // adopt them again.
    if (error != nullptr) dun_states_set(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT, counted);
    return error;
}

// Held. Makes the object of sub-tree `id`, which must be the next one.
errstack_t *btr_make_sub_tree(dun_blob_tree_t *tree, uint32_t id) {
    TRM_ASSERT(id == tree->count, "Attempt to create sub-tree out of order.");
    TRM_ASSERT(id < tree->maximum, "Sub-tree index out of range.");
    TRM_ASSERT(tree->sub_trees[id] == nullptr, "Attempting to open an already-open sub-tree.");
    const std::string directory = btr_sub_tree_directory(rope_get_data(tree->directory), id);
    dun_blob_bplus_tree_t *sub_tree = nullptr;
    errstack_t *error = dun_blob_bplus_tree_create(&sub_tree, tree->log, id, directory.c_str(), tree->settings,
                                                   tree->states, tree->statistics, tree->space, tree->verify_option,
                                                   dun_blob_tree_corruption_handler, tree);
    TRM_ASSERT((error == nullptr) != (sub_tree == nullptr), "Inconsistent dun_blob_bplus_tree_create() return values.");
    TRM_ASSERT(tree->count < tree->maximum, "Sub-tree count too large.");
    // The slot is used up even when the creation failed: it then holds NULL and the count still
    // rises. This keeps index and sub-tree id equal for whatever comes after, and it is why the
    // loops over `sub_trees` test for NULL.
    tree->sub_trees[id] = sub_tree;
    ++tree->count;
    return error;
}

// Held; the mutex is released around the open. Code 17 is a corrupt sub-tree that its handler
// has already counted out of service.
errstack_t *btr_open_sub_tree(dun_blob_tree_t *tree, uint32_t id) {
    dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[id];
    if (sub_tree == nullptr) return nullptr;
    // Counted in before the open, because a corruption met during the open calls
    // dun_blob_tree_corruption_handler, which asserts that `available` is above zero and takes one
    // off. The mutex is released for the same reason: the handler locks it.
    ++tree->available;
    btr_unlock(tree);
    errstack_t *error = dun_blob_bplus_tree_open(sub_tree, tree->log);
    btr_lock(tree);
    // Each failure must take off exactly one. Starting from 3, the count goes to 4 before the
    // open. Success leaves it at 4; with code 17 the handler has already brought it back to 3; for
    // another error this line does so.
    if (error != nullptr && es_get_code(error) != DUN_ERROR_AGAIN) --tree->available;
    return error;
}

// Held. Adds the next sub-tree, or logs that the maximum is reached. The new sub-tree counts
// in state 31, durably, before it is opened for stores: a BLOB committed into it is never
// behind a count that leaves it out. A failed creation leaves state 31 as it was.
errstack_t *btr_add_sub_tree(dun_blob_tree_t *tree, log_t *log) {
    if (tree->count >= tree->maximum) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (%u).",
                tree->maximum);
        return nullptr;
    }
    // The id comes from the states, not from the tree's own count. The two must agree, since
    // btr_make_sub_tree asserts that the id equals `tree->count`.
    const auto id = static_cast<uint32_t>(dun_states_get(tree->states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT));
    const std::string directory = btr_sub_tree_directory(rope_get_data(tree->directory), id);
    // The steps run in the order files, count, durable write, object, open, so that a stop part
    // way leaves at most an uncounted directory for btr_adopt to deal with. The mutex stays held
    // through the file work and the states write, and threads that need it wait that long.
    errstack_t *error =
        dun_blob_bplus_tree_create_files(directory.c_str(), id, tree->settings, log, tree->statistics);
    if (error != nullptr && es_get_code(error) == DUN_ERROR_EXISTS) {
        // Left by an attempt that failed after making it: it holds no BLOB.
        errstack_t *aside = btr_set_aside(tree->statistics, log, directory);
        // The creation is tried once more, and its result replaces the first error. If the
        // directory could not be moved, the caller gets the original "exists" error and the
        // failure to move is dropped.
        if (aside == nullptr) {
            es_destroy(error);
            error = dun_blob_bplus_tree_create_files(directory.c_str(), id, tree->settings, log, tree->statistics);
        } else {
            es_destroy(aside);
        }
    }
    bool counted = false;
    if (error == nullptr) {
        const uint32_t taken = dun_states_next_subtree_id(tree->states);
        TRM_ASSERT(taken == id, "Sub-tree count moved while held.");
        counted = true;
        error = dun_states_write_now(tree->states, log);
        if (error != nullptr) {
            // Not durable: the count goes back, and the files it would have named go aside.
            dun_states_set(tree->states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT, id);
            counted = false;
            // A failure here is dropped in favour of the write error. The directory then keeps its
            // name, and the next attempt to add this id meets it as one that already exists and
            // tries again to set it aside.
            if (errstack_t *aside = btr_set_aside(tree->statistics, log, directory)) es_destroy(aside);
        }
    }
    // From here on the count is durable and is not taken back. If the object cannot be made, its
    // slot stays NULL; if the open fails, the object stays in its slot. Either way the error is
    // returned and the sub-tree is still counted, so the tree reports itself degraded.
    if (counted) {
        error = btr_make_sub_tree(tree, id);
        if (error == nullptr) error = btr_open_sub_tree(tree, id);
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_ERROR, "BLOB tree failed to create a new sub-tree. %s", es_text(error, ES_LAYOUT_ONE_LINE));
    } else {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x%08X.", id);
    }
    return error;
}

// Also clears up after a failed dun_blob_tree_create: the tree was zeroed before it was filled, so
// a member that was not reached is NULL and is skipped. A slot whose creation failed is NULL too.
void btr_free(dun_blob_tree_t *tree) {
    // Sub-trees go first. They were created with the tree's BLOB space and with the tree as the
    // argument of their corruption handler, so the space, the condition and the mutex must outlive
    // them. The condition in turn goes before the mutex it was created on.
    if (tree->sub_trees != nullptr) {
        for (uint32_t i = 0; i < tree->count; ++i) {
            if (tree->sub_trees[i] != nullptr) dun_blob_bplus_tree_destroy(tree->sub_trees[i], tree->log);
        }
    }
    if (tree->space != nullptr) dun_blob_space_destroy(tree->space);
    if (tree->changed != nullptr) condition_destroy(tree->changed);
    if (tree->mutex != nullptr) trm_mutex_destroy(tree->mutex);
    if (tree->outstanding_repairs != nullptr) mutex_variable_destroy(tree->outstanding_repairs);
    if (tree->total_repairs != nullptr) mutex_variable_destroy(tree->total_repairs);
    if (tree->directory != nullptr) rope_destroy(tree->directory);
    if (tree->sub_trees != nullptr) trm_mem_free(tree->sub_trees);
    if (tree->defrag_marks != nullptr) trm_mem_free(tree->defrag_marks);
    if (tree->zero_tag != nullptr) trm_mem_free(tree->zero_tag);
    // The dead values make dun_blob_tree_check fail for a stale pointer, as long as the memory has
    // not been reused.
    tree->head_guard = DUN_BLOB_TREE_DEAD_HEAD;
    tree->tail_guard = DUN_BLOB_TREE_DEAD_TAIL;
    trm_mem_free(tree);
}

// Walks every sub-tree object with the mutex released around `operation`; code 17 does not fail
// the walk. `verb` names the operation in the log line of a failure.
template <typename Operation>
errstack_t *btr_walk(dun_blob_tree_t *tree, log_t *log, const char *verb, int level, Operation operation) {
    errstack_t *result = nullptr;
    btr_lock(tree);
    for (uint32_t i = 0; i < tree->count; ++i) {
        dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[i];
        if (sub_tree == nullptr) continue;
        btr_unlock(tree);
        errstack_t *error = operation(sub_tree);
        // Logged before code 17 is dropped, so a sub-tree out of service leaves a line in the log
        // even though the walk may succeed. A NULL `verb` means no line at all.
        if (error != nullptr && verb != nullptr) {
            DUN_LOG(log, level, "BLOB tree is unable to %s sub-tree 0x%08X. %s", verb, i,
                    es_text(error, ES_LAYOUT_ONE_LINE));
        }
        // A sub-tree out of service does not fail the whole walk.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_AGAIN) {
            es_destroy(error);
            error = nullptr;
        }
        result = es_keep_first(result, error);
        btr_lock(tree);
    }
    btr_unlock(tree);
    return result;
}

}  // namespace

void dun_blob_tree_check(const dun_blob_tree_t *tree) {
    TRM_ASSERT(tree != nullptr, "BLOB tree is NULL.");
    TRM_ASSERT(tree->head_guard == DUN_BLOB_TREE_GUARD_HEAD, "BLOB tree incorrect starting magic number.");
    TRM_ASSERT(tree->tail_guard == DUN_BLOB_TREE_GUARD_TAIL, "BLOB tree incorrect end magic number.");
    TRM_ASSERT(tree->sub_trees != nullptr && tree->defrag_marks != nullptr, "BLOB tree must contain a sub-trees array.");
    // The epoch is read atomically because this check also runs in threads that do not hold the
    // mutex, while the corruption handler or the end of a repair may be moving it.
    TRM_ASSERT(dun_blob_tree_read_epoch(tree) >= 0, "BLOB tree corruption epoch must not be negative.");
}

int64_t dun_blob_tree_read_epoch(const dun_blob_tree_t *tree) {
    // The acquire pairs with the release stores in dun_blob_tree_corruption_handler and
    // dun_blob_tree_repair_ended.
    return __atomic_load_n(&tree->corruption_epoch, __ATOMIC_ACQUIRE);
}

// Settles the directories and the count first, then builds the tree with one object for each
// counted sub-tree. The sub-trees are not opened here; dun_blob_tree_open does that. On failure
// `*out` stays NULL and what was built is freed, but conversions and adoptions already made on
// disk remain.
errstack_t *dun_blob_tree_create(dun_blob_tree_t **out, dun_work_queue_t *work_queue, uint8_t verify_option,
                                 log_t *log, uint32_t hash_function, const char *blob_directory,
                                 dun_settings_t *settings, dun_statistics_t *statistics, dun_states_t *states,
                                 uint64_t space_records) {
    TRM_ASSERT(out != nullptr, "NULL BLOB tree pointer.");
    *out = nullptr;
    const uint64_t tag_width = dun_settings_get_tag_width(settings);
    int64_t count = dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT);
    TRM_ASSERT(count >= 0 && count <= 0xFFFFFFFF, "DUN_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
    const int64_t maximum = dun_settings_get_integer(settings, DUN_SETTING_BLOBTreeMaximumSubTrees);
    TRM_ASSERT(maximum >= 1 && maximum <= 0xFFFFFFFF, "Maximum sub-tree count in settings out of bounds.");
    // Tested before anything on disk is touched. A maximum below the count would leave counted
    // sub-trees without a slot.
    if (count != 0 && maximum < count) {
        return es_create(DUN_ERROR_CORRUPT, "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
    }
    // A count of zero is taken to mean the old layout. The conversion either fails or leaves a
    // count of 1, which the maximum, asserted to be at least 1, can hold.
    if (count == 0) {
        if (errstack_t *error = btr_convert(blob_directory, states, statistics, log)) return error;
        count = dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT);
    }
    if (errstack_t *error = btr_adopt(blob_directory, static_cast<uint32_t>(maximum), settings, states, statistics, log)) {
        es_push(error, "Unable to check the BLOB directory %s for sub-trees beyond the count.", blob_directory);
        return error;
    }
    // Read again because btr_adopt may have raised it. The loop below must make an object for each
    // adopted sub-tree as well.
    count = dun_states_get(states, DUN_STATES_BLOB_TREE_SUB_TREE_COUNT);

    auto *tree = static_cast<dun_blob_tree_t *>(trm_mem_alloc(sizeof(dun_blob_tree_t)));
    // The zeroing is what lets btr_free run on a tree whose creation stopped part way.
    memset(tree, 0, sizeof *tree);
    tree->head_guard = DUN_BLOB_TREE_GUARD_HEAD;
    tree->tail_guard = DUN_BLOB_TREE_GUARD_TAIL;
    tree->log = log;
    tree->maximum = static_cast<uint32_t>(maximum);
    tree->directory = rope_create(blob_directory);
    tree->settings = settings;
    tree->statistics = statistics;
    tree->states = states;
    tree->hash_function = hash_function;
    tree->tag_width = tag_width;
    tree->work_queue = work_queue;
    tree->verify_option = verify_option;
    tree->unique_tags = dun_settings_get_integer(settings, DUN_SETTING_BLOBTag) == DUN_SETTINGS_TAG_SEQUENCE;
    tree->repairs_enabled = true;
    tree->may_add = true;
    tree->repair_wait_ms = kBtrDefaultRepairWaitMs;
    tree->zero_tag = static_cast<uint8_t *>(trm_mem_alloc(tag_width + 1));
    memset(tree->zero_tag, 0, tag_width + 1);
    // Sized for the maximum and not for the present count, so adding a sub-tree fills the next
    // slot and the array does not move while other threads use the tree.
    tree->sub_trees = static_cast<dun_blob_bplus_tree_t **>(trm_mem_alloc(sizeof(void *) * tree->maximum));
    memset(tree->sub_trees, 0, sizeof(void *) * tree->maximum);
    tree->defrag_marks = static_cast<uint8_t *>(trm_mem_alloc(tree->maximum));
    memset(tree->defrag_marks, 0, tree->maximum);
    errstack_t *error = dun_wrapper_mutex_create(log, &tree->mutex, 0x7FFFFFFF, "BLOB tree sub-tree mutex");
    if (error == nullptr) error = dun_wrapper_condition_create(statistics, log, tree->mutex, &tree->changed);
    if (error == nullptr) {
        error = dun_wrapper_mutex_variable_create(log, &tree->outstanding_repairs, 0,
                                                  "Number of outstanding BLOB tree repair jobs");
    }
    if (error == nullptr) {
        error = dun_wrapper_mutex_variable_create(log, &tree->total_repairs, 0, "Total number of BLOB tree repair jobs");
    }
    if (error == nullptr) {
        tree->space = dun_blob_space_create(space_records, tag_width);
        if (tree->space == nullptr) error = es_create(DUN_ERROR_RESOURCES, "Failed to create BLOB tree BLOB space.");
    }
    if (error == nullptr) {
        btr_lock(tree);
        // Stops at the first failure. The failed sub-tree has taken a slot by then, but the slot
        // is NULL, so btr_free destroys just the ones that were made.
        for (uint32_t i = 0; i < static_cast<uint32_t>(count) && error == nullptr; ++i) {
            const uint32_t before = tree->count;
            error = btr_make_sub_tree(tree, i);
            TRM_ASSERT(tree->count == before + 1, "Not incrementing sub-tree count in tree structure.");
        }
        btr_unlock(tree);
    }
    if (error != nullptr) {
        btr_free(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

// Lays out a new store. The states must not count any sub-tree yet, since the ids handed out are
// asserted to be 0, 1, 2 and so on. On an error the directories already made and the ids already
// taken stay, and the states are not written to disk here.
errstack_t *dun_blob_tree_create_directories(const char *blob_directory, uint32_t count, dun_settings_t *settings,
                                             dun_states_t *states, log_t *log, dun_statistics_t *statistics) {
    TRM_ASSERT(count >= 1, "Must specify at least one sub-tree.");
    if (errstack_t *error = btr_make_directory(statistics, log, blob_directory)) return error;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = dun_states_next_subtree_id(states);
        TRM_ASSERT(id == i, "BLOB tree ID out of sequence.");
        const std::string directory = btr_sub_tree_directory(blob_directory, id);
        if (errstack_t *error = dun_blob_bplus_tree_create_files(directory.c_str(), id, settings, log, statistics)) {
            return error;
        }
    }
    return nullptr;
}

// Opens the sub-trees one after another and succeeds if at least one of them opens or is merely
// out of service. A second call on an open tree gets an error.
errstack_t *dun_blob_tree_open(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    btr_check_held(tree);
    if (tree->open) {
        btr_unlock(tree);
        return es_create(DUN_ERROR_LOCKED, "BLOB tree is already open.");
    }
    tree->open = true;
    tree->may_add = false;
    errstack_t *first = nullptr;
    uint32_t opened = 0;
    for (uint32_t i = 0; i < tree->count; ++i) {
        // `may_add` is false while the earlier sub-trees are opened and turns true just before the
        // last one. btr_open_sub_tree releases the mutex during each open, so other threads can
        // see both values.
        if (i + 1 == tree->count) tree->may_add = true;
        if (tree->sub_trees[i] == nullptr) continue;
        errstack_t *error = btr_open_sub_tree(tree, i);
        // Code 17 counts as opened: the handler has taken the sub-tree out of service, and a
        // repair can bring it back.
        if (error == nullptr || es_get_code(error) == DUN_ERROR_AGAIN) {
            ++opened;
            if (error != nullptr) es_destroy(error);
        } else {
            first = es_keep_first(first, error);
        }
    }
    // Errors of the other sub-trees are discarded here. They show afterwards as `available` below
    // `count`, which dun_blob_tree_is_degraded reports.
    if (opened > 0) {
        if (first != nullptr) es_destroy(first);
        btr_unlock(tree);
        return nullptr;
    }
    // Cleared so that a later call can try again and is not refused as already open.
    tree->open = false;
    btr_unlock(tree);
    return first != nullptr ? first : es_create(DUN_ERROR_INTERNAL, "BLOB tree has no sub-tree to open.");
}

// The caller must have let the repairs finish, for instance with dun_blob_tree_wait_repairs,
// because an outstanding one is an assertion. Repairs are switched off first, so that a corruption
// reported from here on is logged and not queued against a tree about to be freed.
void dun_blob_tree_destroy(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    tree->repairs_enabled = false;
    btr_unlock(tree);
    const uint64_t outstanding = mutex_variable_get(tree->outstanding_repairs);
    TRM_ASSERT(outstanding == 0, "Shutting down BLOB tree with %lu outstanding repair jobs",
               static_cast<unsigned long>(outstanding));
    btr_free(tree);
}

errstack_t *dun_blob_tree_create_sub_tree(dun_blob_tree_t *tree, log_t *log) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    errstack_t *error = btr_add_sub_tree(tree, log);
    btr_check_held(tree);
    btr_unlock(tree);
    return error;
}

// Sub-trees added before a failure stay. With 2 present, a maximum of 4 and `n` at 5, two are
// added and then the call fails at the maximum. If `n` are already there, nothing happens.
errstack_t *dun_blob_tree_ensure_sub_trees(dun_blob_tree_t *tree, log_t *log, uint32_t n) {
    dun_blob_tree_check(tree);
    errstack_t *error = nullptr;
    btr_lock(tree);
    while (error == nullptr && tree->count < n) {
        if (tree->count >= tree->maximum) {
            // Adding at the maximum succeeds without adding: stop instead of spinning.
            error = es_create(DUN_ERROR_BAD_VALUE,
                              "Cannot have %u BLOB sub-trees: BLOBTreeMaximumSubTrees is %u.", n, tree->maximum);
            break;
        }
        error = btr_add_sub_tree(tree, log);
    }
    btr_unlock(tree);
    return error;
}

// Counts slots, so a sub-tree that is out of service, or whose object could not be made, is
// included.
uint32_t dun_blob_tree_get_sub_tree_count(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    const uint32_t count = tree->count;
    btr_unlock(tree);
    return count;
}

errstack_t *dun_blob_tree_flush(dun_blob_tree_t *tree, log_t *log, bool full) {
    dun_blob_tree_check(tree);
    return btr_walk(tree, log, "flush", LOG_LEVEL_ERROR,
                    [&](dun_blob_bplus_tree_t *sub_tree) { return dun_blob_bplus_tree_flush(sub_tree, log, full); });
}

errstack_t *dun_blob_tree_empty_caches(dun_blob_tree_t *tree, log_t *log) {
    dun_blob_tree_check(tree);
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Emptying BLOB tree caches.");
    return btr_walk(tree, log, "empty caches of", LOG_LEVEL_ERROR,
                    [&](dun_blob_bplus_tree_t *sub_tree) { return dun_blob_bplus_tree_empty_caches(sub_tree, log); });
}

errstack_t *dun_blob_tree_get_blob_count(dun_blob_tree_t *tree, log_t *log, uint64_t *count) {
    dun_blob_tree_check(tree);
    *count = 0;
    // The mutex is released between sub-trees, so the sum is not a snapshot: stores made during
    // the walk may or may not be in it.
    return btr_walk(tree, log, nullptr, 0, [&](dun_blob_bplus_tree_t *sub_tree) -> errstack_t * {
        *count += dun_blob_bplus_tree_get_blob_count(sub_tree, log);
        return nullptr;
    });
}

errstack_t *dun_blob_tree_get_size(dun_blob_tree_t *tree, log_t *log, uint64_t *bytes) {
    dun_blob_tree_check(tree);
    *bytes = 0;
    return btr_walk(tree, log, nullptr, 0, [&](dun_blob_bplus_tree_t *sub_tree) {
        uint64_t size = 0;
        errstack_t *error = dun_blob_bplus_tree_get_size(sub_tree, &size);
        // A sub-tree that fails adds nothing. If the failure is code 17 the walk still succeeds,
        // so the total can leave out sub-trees that are out of service; with another error
        // `*bytes` holds the sum of those that answered.
        if (error == nullptr) *bytes += size;
        return error;
    });
}

void dun_blob_tree_get_info(dun_blob_tree_t *tree, log_t *log, dun_blob_tree_info_t *info) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(info != nullptr, "NULL p_info structure.");
    memset(info, 0, sizeof *info);
    btr_lock(tree);
    info->open = tree->open;
    info->all_healthy = true;
    for (uint32_t i = 0; i < tree->count; ++i) {
        ++info->slots;
        dun_blob_bplus_tree_t *sub_tree = tree->sub_trees[i];
        // A slot without an object counts in `slots` but not in `reporting`, and it is enough to
        // make the tree not all healthy.
        if (sub_tree == nullptr) {
            info->all_healthy = false;
            continue;
        }
        btr_unlock(tree);
        dun_blob_bplus_report_t report;
        dun_blob_bplus_tree_get_report(sub_tree, log, &report);
        btr_lock(tree);
        const bplustree_statistics_t &s = report.index_statistics;
        // The depth is a maximum and not a sum: sub-trees of 2, 4 and 3 levels give 4.
        if (s.levels > info->largest_levels) info->largest_levels = s.levels;
        // The order here fixes what each index of `info->sums` means: 4 is leaf hits, for example,
        // and 7 internal hits. Code that reads `sums` must follow any change to it.
        const uint64_t fields[10] = {s.maximum_node_cache_memory, s.current_node_cache_memory,
                                     s.maximum_journal_cache_memory, s.current_journal_cache_memory,
                                     s.leaf_hits, s.leaf_misses, s.leaf_churn, s.internal_hits,
                                     s.internal_misses, s.internal_churn};
        for (int f = 0; f < 10; ++f) info->sums[f] += fields[f];
        ++info->reporting;
        info->with_statistics += report.statistics_taken;
        info->healthy += report.healthy;
        if (report.healthy == 0) info->all_healthy = false;
    }
    info->corruption_epoch = tree->corruption_epoch;
    btr_unlock(tree);
}

// Each reference taken here must be given back with dun_blob_tree_release_tag.
dun_blob_record_t *dun_blob_tree_reference_tag(dun_blob_tree_t *tree, const void *tag) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    return dun_blob_space_reference(tree->space, tag);
}

void dun_blob_tree_release_tag(dun_blob_tree_t *tree, dun_blob_record_t *record, const void *tag) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    dun_blob_space_release(tree->space, record, tag);
}

// Takes a reference and then the lock, and keeps both. The record is not returned;
// dun_blob_tree_unlock_tag finds it again from the tag and gives both back.
void dun_blob_tree_lock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type) {
    dun_blob_record_t *record = dun_blob_tree_reference_tag(tree, tag);
    dun_blob_space_lock(tree->space, record, tag, lock_type);
}

// For callers that keep the record, which saves the search at the end. DUN_BLOB_LOCK_UNLOCKED
// takes the reference alone. dun_blob_tree_let_go_tag must be given the same lock type, or the
// lock and its release do not match.
dun_blob_record_t *dun_blob_tree_hold_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type) {
    dun_blob_record_t *record = dun_blob_space_reference(tree->space, tag);
    if (lock_type != DUN_BLOB_LOCK_UNLOCKED) dun_blob_space_lock(tree->space, record, tag, lock_type);
    return record;
}

void dun_blob_tree_let_go_tag(dun_blob_tree_t *tree, dun_blob_record_t *record, const void *tag,
                              dun_blob_lock_type_t lock_type) {
    // Unlock before release: the reference is what entitles the caller to go on using the record.
    if (lock_type != DUN_BLOB_LOCK_UNLOCKED) dun_blob_space_unlock(tree->space, record, tag, lock_type);
    dun_blob_space_release(tree->space, record, tag);
}

// Both pointers are set to NULL, so a second call does nothing. `store` itself may be NULL when
// there is just a header, but `header` may not.
void dun_blob_tree_drop_instance(dun_blob_header_t **header, dun_blob_store_t **store) {
    if (*header != nullptr) dun_blob_header_destroy(*header);
    *header = nullptr;
    if (store != nullptr && *store != nullptr) dun_blob_store_close(*store);
    if (store != nullptr) *store = nullptr;
}

bool dun_blob_tree_try_lock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type) {
    dun_blob_record_t *record = dun_blob_tree_reference_tag(tree, tag);
    if (dun_blob_space_try_lock(tree->space, record, tag, lock_type)) return true;
    // A failed attempt gives its reference back at once, so the caller must call
    // dun_blob_tree_unlock_tag after true and must not after false.
    dun_blob_space_release(tree->space, record, tag);
    return false;
}

void dun_blob_tree_unlock_tag(dun_blob_tree_t *tree, const void *tag, dun_blob_lock_type_t lock_type) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(tag != nullptr, "NULL BLOB tag.");
    dun_blob_record_t *record = dun_blob_space_find(tree->space, tag);
    TRM_ASSERT(record != nullptr, "Locked BLOB tag is not referenced.");
    dun_blob_space_unlock(tree->space, record, tag, lock_type);
    // This one release matches the reference that dun_blob_tree_lock_tag or
    // dun_blob_tree_try_lock_tag took.
    dun_blob_space_release(tree->space, record, tag);
}

// NULL for an id at or past the count, and also for a slot whose object could not be made. The
// mutex covers just the lookup and is free again when the caller uses the result.
dun_blob_bplus_tree_t *dun_blob_tree_get_sub_tree(dun_blob_tree_t *tree, uint32_t sub_tree_id) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    dun_blob_bplus_tree_t *sub_tree = sub_tree_id < tree->count ? tree->sub_trees[sub_tree_id] : nullptr;
    btr_unlock(tree);
    return sub_tree;
}

errstack_t *dun_blob_tree_attach_buffer(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log, uint64_t address,
                                        uint64_t length, void *buffer) {
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, sub_tree_id);
    if (sub_tree == nullptr) return es_create(DUN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #6A1E04C2");
    return dun_blob_bplus_tree_attach_buffer(sub_tree, log, address, length, buffer);
}

errstack_t *dun_blob_tree_detach_buffer(dun_blob_tree_t *tree, uint32_t sub_tree_id, void *buffer, uint64_t *reads,
                                        uint64_t *bytes) {
    dun_blob_bplus_tree_t *sub_tree = dun_blob_tree_get_sub_tree(tree, sub_tree_id);
    if (sub_tree == nullptr) return es_create(DUN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #93B7D10F");
    return dun_blob_bplus_tree_detach_buffer(sub_tree, buffer, reads, bytes);
}

uint64_t dun_blob_tree_get_tag_width(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return tree->tag_width;
}

uint64_t dun_blob_tree_get_blocklet_buffer_size(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return static_cast<uint64_t>(dun_settings_get_integer(tree->settings, DUN_SETTING_BlockletBufferSize));
}

dun_blob_space_t *dun_blob_tree_get_space(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return tree->space;
}

dun_settings_t *dun_blob_tree_get_settings(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return tree->settings;
}

dun_statistics_t *dun_blob_tree_get_statistics(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return tree->statistics;
}

int64_t dun_blob_tree_get_corruption_epoch(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    return dun_blob_tree_read_epoch(tree);
}

bool dun_blob_tree_is_degraded(dun_blob_tree_t *tree) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    // Also true before dun_blob_tree_open: the tree then has its sub-trees counted and none
    // available, for example 0 of 4.
    const bool degraded = tree->available < tree->count;
    btr_unlock(tree);
    return degraded;
}

// The tree mutex is not held during the wait, which matters because dun_blob_tree_repair_ended
// needs it.
bool dun_blob_tree_wait_repairs(dun_blob_tree_t *tree, int32_t milliseconds) {
    dun_blob_tree_check(tree);
    return mutex_variable_timed_wait_equal(tree->outstanding_repairs, milliseconds, 0);
}

void dun_blob_tree_dump_space(dun_blob_tree_t *tree, os_t *output) {
    dun_blob_tree_check(tree);
    os_printf(output, "\nBLOB SPACE\n----------\n\n");
    dun_blob_space_dump(tree->space, output);
}

// Takes effect for scans started afterwards. One already waiting keeps the deadline it worked out
// at its start.
void dun_blob_tree_set_repair_wait(dun_blob_tree_t *tree, uint64_t milliseconds) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    tree->repair_wait_ms = milliseconds;
    btr_unlock(tree);
}

// Creates a scan iterator, and if the sub-tree is out of service waits for the tree to change and
// tries again. On error `*out` is NULL.
errstack_t *dun_blob_tree_scan_sub_tree(dun_blob_tree_t *tree, log_t *log, uint32_t sub_tree_id,
                                        dun_blob_bplus_iterator_t **out) {
    dun_blob_tree_check(tree);
    TRM_ASSERT(out != nullptr, "NULL iterator pointer.");
    *out = nullptr;
    btr_lock(tree);
    dun_blob_bplus_tree_t *sub_tree = sub_tree_id < tree->count ? tree->sub_trees[sub_tree_id] : nullptr;
    // The clock is in nanoseconds: the default 60000 ms becomes 60,000,000,000. The deadline is
    // set once, so it limits all the attempts together and not each one.
    const uint64_t deadline = trm_metrics_now() + tree->repair_wait_ms * 1000000;
    btr_unlock(tree);
    if (sub_tree == nullptr) {
        return es_create(DUN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #2C5F0B71");
    }
    for (;;) {
        // The creation runs without the tree mutex: a corruption it meets calls the handler,
        // which takes that mutex.
        errstack_t *error =
            dun_blob_bplus_iterator_create(sub_tree, DUN_BLOB_BPLUS_ITERATE_SCAN, DUN_BLOB_BPLUS_FORWARD, nullptr, log, out);
        TRM_ASSERT(error == nullptr || *out == nullptr, "NULL iterator returned on error.");
        if (error == nullptr || es_get_code(error) != DUN_ERROR_AGAIN) return error;
        // Out of service: wait until a repair changes the tree (the epoch moves), up to the
        // deadline, rather than retrying at once.
        btr_lock(tree);
        const int64_t epoch = tree->corruption_epoch;
        uint64_t now = trm_metrics_now();
        // The loop goes back to sleep after a wake-up that did not move the epoch. The epoch
        // belongs to the whole tree, so a change in another sub-tree also ends the wait; that
        // costs one more attempt, which fails with code 17 again if this sub-tree is still out.
        while (tree->corruption_epoch == epoch && now < deadline) {
            // Rounded up to whole milliseconds: 1,500,000 ns left gives 2, and 1 ns gives 1.
            // Rounding down would turn the last part of a millisecond into waits of 0 and a busy
            // loop.
            condition_timed_wait(tree->changed, (deadline - now + 999999) / 1000000);
            now = trm_metrics_now();
        }
        btr_unlock(tree);
        // Past the deadline the last code 17 is returned with the added text, even if the epoch
        // has just moved.
        if (now >= deadline) {
            es_push(error, "BLOB sub-tree 0x%08X stayed out of service while waiting for its repair.", sub_tree_id);
            return error;
        }
        es_destroy(error);
    }
}

// Called for a sub-tree found corrupt: takes it out of service, wakes the waiting scans and passes
// it on for repair. The caller must not hold the tree mutex. dun_blob_tree_repair_ended is the
// other half and puts the sub-tree back into the count.
void dun_blob_tree_corruption_handler(dun_blob_tree_t *tree, uint32_t sub_tree_id, log_t *log) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    TRM_ASSERT(tree->available > 0, "Available sub-tree count is out of range.");
    --tree->available;
    // Writers move the epoch under the mutex, so the plain read on the right cannot lose an
    // update. The atomic store is for dun_blob_tree_read_epoch, which takes no lock.
    __atomic_store_n(&tree->corruption_epoch, tree->corruption_epoch + 1, __ATOMIC_RELEASE);
    // Copied while the mutex is held, because the decision is made after it is released and
    // dun_blob_tree_queue_repair is called without it.
    const bool repairs = tree->repairs_enabled;
    condition_broadcast(tree->changed);
    btr_unlock(tree);
    if (!repairs) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.",
                sub_tree_id);
    } else if (tree->work_queue == nullptr) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Unable to repair BLOB sub-tree 0x%08X: no work queue.", sub_tree_id);
    } else {
        dun_blob_tree_queue_repair(tree, sub_tree_id, log);
    }
}

// With 4 sub-trees, a corruption takes `available` from 4 to 3 and a successful repair brings it
// back to 4. The epoch moves both times, so it ends two higher.
void dun_blob_tree_repair_ended(dun_blob_tree_t *tree, uint32_t sub_tree_id, bool repaired) {
    dun_blob_tree_check(tree);
    btr_lock(tree);
    TRM_ASSERT(sub_tree_id < tree->count, "Sub-tree index out of range.");
    if (repaired) ++tree->available;
    // Catches a repair that is reported as successful twice, which would push `available` above
    // the count.
    btr_check_held(tree);
    // The epoch moves after a failed repair too, so waiting scans wake and try again. `available`
    // then stays down and the tree remains degraded.
    __atomic_store_n(&tree->corruption_epoch, tree->corruption_epoch + 1, __ATOMIC_RELEASE);
    condition_broadcast(tree->changed);
    btr_unlock(tree);
}
