// The BLOB sub-tree: the object, its directories and files, opening with the recovery of an
// interrupted swap and the upgrade of old index records, the classification of strand-system
// errors, the end of every operation, sizes, counts, the report, flush and destruction, and the
// marker that makes a header replacement whole after a power cut.
#include "dunmere/lib/dun_blob_bplus_tree.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_strand.h"

namespace {

// Creating, opening, measuring and probing the files all pass this name, so another value would
// leave the files of existing sub-trees unfound.
constexpr const char *kBbtStrandName = "blob";
// The marker lies inside the sub-tree directory, so it moves with that directory when the
// directory is renamed.
constexpr const char *kBbtMarkerName = "blob_replace.dat";
constexpr uint32_t kBbtMarkerMagic = 0x52504C31;   // "RPL1"
// Magic at byte 0, serial at 4, address at 8 and key length at 16, all big-endian: 4 + 4 + 8 + 4 =
// 20. The key starts at byte 20, with the MD5 straight after it.
constexpr uint64_t kBbtMarkerFixed = 20;           // magic, serial, address, key length
// Largest marker: 20 fixed bytes, a key of up to 256 and an MD5 of 16, so 292 bytes. Writer and
// reader both size their stack buffers from it. With a 16-byte sequence tag the marker takes 20 +
// 16 + 16 = 52 bytes.
constexpr uint64_t kBbtMarkerMost = kBbtMarkerFixed + 256 + 16;
constexpr int kBbtFlag = 1;
// Sequence numbers reserved by one write of the pool states.
constexpr uint64_t kBbtSequenceBlock = 1024;

// The two file affinity values of a sub-tree, when the pool uses them.
struct BbtAffinity {
    // Eight characters and the terminating zero, exactly what the two formats in bbt_affinity
    // produce.
    char data[9] = {};
    char journal[9] = {};
    bool used = false;
    // Null, not an empty string, stands for "no affinity". The pointer leads into this object, so
    // the object has to outlive the call that is given it.
    const char *first() const { return used ? data : nullptr; }
    const char *second() const { return used ? journal : nullptr; }
};

// Both tags come from the low 16 bits of the sub-tree id and nothing is stored, so each caller can
// work them out afresh and get the same values. With the setting off, both accessors give null.
BbtAffinity bbt_affinity(const dun_settings_t *settings, uint32_t id) {
    BbtAffinity tags;
    if (!dun_settings_get_boolean(settings, DUN_SETTING_FileAffinities)) {
        return tags;
    }
    char hex[9];
    // Eight hex digits, of which the last four are used: id 0x0000002A gives "0000002A", and hex +
    // 4 is "002A", so the tags become "DUBI002A" and "DUBJ002A".
    snprintf(hex, sizeof hex, "%08X", id);
    snprintf(tags.data, sizeof tags.data, "DUBI%s", hex + 4);
    snprintf(tags.journal, sizeof tags.journal, "DUBJ%s", hex + 4);
    tags.used = true;
    return tags;
}

// Converts to the 32-bit unsigned type that the strand system's parameters use. A negative setting
// would come out as a very large number, since the cast wraps.
uint32_t bbt_setting(const dun_settings_t *settings, uint32_t id) {
    return static_cast<uint32_t>(dun_settings_get_integer(settings, id));
}

// The text belongs to the tree's rope: it is not to be freed, and it is good only while the tree
// exists and its directory rope is unchanged.
const char *bbt_directory(const dun_blob_bplus_tree_t *tree) { return rope_get_data(tree->directory); }

// Exclusive even for readers such as the size and the count. An operation that may have recorded
// corruption has to give the mutex back through dun_blob_bplus_tree_release, which tells the
// handler; the plain getters unlock directly.
void bbt_lock(dun_blob_bplus_tree_t *tree) { mutex_shared_lock(tree->mutex, MUTEX_MODE_EXCLUSIVE); }

// A directory path without its trailing '/', for renames and deletes.
rope_t *bbt_bare(const char *directory) {
    // The caller owns the returned rope and frees it with rope_destroy.
    rope_t *bare = rope_create(directory);
    rope_strip_trailing(bare, '/');
    return bare;
}

// "<directory less its final '/'>_<suffix>/".
rope_t *bbt_sibling(const char *directory, const char *suffix) {
    // "a/b/" with the suffix "temp" gives "a/b_temp/". The sibling shares its parent with the
    // sub-tree directory, so one sync of that parent covers a rename between the two.
    rope_t *sibling = bbt_bare(directory);
    rope_append_printf(sibling, "_%s/", suffix);
    return sibling;
}

// Carries the same code as bbt_not_open, DUN_ERROR_AGAIN, so a caller can tell the two conditions
// apart by their text but not by their code.
errstack_t *bbt_unavailable(const dun_blob_bplus_tree_t *tree, const char *site) {
    return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
                     tree->id, site);
}

errstack_t *bbt_not_open(const dun_blob_bplus_tree_t *tree, const char *site) {
    return es_create(DUN_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", tree->id, site);
}

// Held. Whether the strand system is there and open.
bool bbt_open(dun_blob_bplus_tree_t *tree) { return trm_strand_system_is_open(tree->strand_system); }

// Logs and nothing more: the error keeps its code and stays with the caller. Codes outside this
// switch hit TRM_FAIL, so a code that dun_blob_bplus_tree_handle_error newly routes here needs its
// case added as well.
void bbt_log_index_error(const dun_blob_bplus_tree_t *tree, int32_t code, errstack_t *error, const char *site,
                         log_t *log) {
    const char *text = dun_blob_bplus_error_text(error);
    switch (code) {
    case 201:
    case 221:
    case 222:
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index access error. %s %s", tree->id, text, site);
        break;
    case 211:
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported corruption. %s %s", tree->id, text,
                site);
        break;
    case 212:
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s %s",
                tree->id, text, site);
        break;
    case 213:
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s %s",
                tree->id, text, site);
        break;
    default: TRM_FAIL("Inconsistent error code of %u.", static_cast<unsigned>(code)); break;
    }
}

// Size of the sub-tree's files: the open system's, else the files' on disk.
errstack_t *bbt_measure(dun_blob_bplus_tree_t *tree, log_t *log, uint64_t *size) {
    errstack_t *error = nullptr;
    if (bbt_open(tree)) {
        error = trm_strand_system_get_size(tree->strand_system, size);
    } else {
        error = trm_strand_system_get_file_size(bbt_directory(tree), kBbtStrandName, size, tree->data_io, log);
    }
    // The code is translated here already, so callers pass a failed measurement on, or log it,
    // without recording corruption from it.
    return dun_blob_bplus_tree_map_error(error, true);
}

// What of a sub-tree directory exists: bit 1 the directory, bit 2 its data file, bit 4 its
// index (7 all, 3 the index missing, 1 the data file missing, 0 nothing). An error only when a
// test itself failed.
errstack_t *bbt_directory_state(const dun_blob_bplus_tree_t *tree, const char *directory, log_t *log,
                                uint32_t *state) {
    *state = 0;
    bool exists = false;
    if (errstack_t *error = dun_wrapper_directory_exists(tree->statistics, log, directory, &exists)) {
        // A test that failed gets the code of a directory that is not there, so through
        // bbt_check_files both reach dun_blob_bplus_tree_handle_error as 333.
        es_set_code(error, DUN_BLOB_SUB_TREE_DIRECTORY_MISSING);
        return error;
    }
    if (!exists) return nullptr;
    *state = 1;
    if (errstack_t *error = trm_strand_system_data_exists(directory, kBbtStrandName, tree->data_io, log, &exists)) {
        return error;
    }
    // The search stops at the first thing not found. A directory with an index but no data file
    // therefore gives 1, the same as an empty one, and recovery treats it as holding no data.
    if (!exists) return nullptr;
    *state = 3;
    if (errstack_t *error = trm_strand_system_index_exists(directory, kBbtStrandName, tree->index_io, log, &exists)) {
        return error;
    }
    if (exists) *state = 7;
    return nullptr;
}

// The files of a directory, in order directory, data file, index: codes 333, 332, 331.
errstack_t *bbt_check_files(const dun_blob_bplus_tree_t *tree, const char *directory, log_t *log) {
    uint32_t state = 0;
    if (errstack_t *error = bbt_directory_state(tree, directory, log, &state)) {
        return error;
    }
    // The state can be only 0, 1, 3 or 7, so the default branch means 7: directory, data file and
    // index are all there.
    switch (state) {
    case 0:
        return es_create(DUN_BLOB_SUB_TREE_DIRECTORY_MISSING, "BLOB sub-tree 0x%08X directory %s is missing.", tree->id,
                         bbt_directory(tree));
    case 1: return es_create(DUN_BLOB_SUB_TREE_DATA_MISSING, "BLOB sub-tree 0x%08X data file is missing.", tree->id);
    case 3: return es_create(DUN_BLOB_SUB_TREE_INDEX_MISSING, "BLOB sub-tree 0x%08X index file is missing.", tree->id);
    default: return nullptr;
    }
}

// Makes the directory, and its parent first when that is not there either. An existing directory
// is an error, DUN_ERROR_EXISTS, so dun_blob_bplus_tree_create_files stops before it could lay new
// files over those of an older sub-tree.
errstack_t *bbt_make_directory(dun_statistics_t *statistics, log_t *log, const char *directory) {
    rope_t *bare = bbt_bare(directory);
    rope_t *parent = rope_create(nullptr);
    pathname_get_directory(rope_get_data(bare), rope_get_length(bare), parent);
    rope_strip_trailing(parent, '/');
    errstack_t *error = nullptr;
    // Starts as true so that a path with no parent part, such as "blobs/", skips both the test and
    // the creation of a parent.
    bool exists = true;
    if (!rope_is_empty(parent)) {
        error = dun_wrapper_directory_exists(statistics, log, rope_get_data(parent), &exists);
    }
    if (error == nullptr && !exists) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB directory [%s] is missing. Recreating...", rope_get_data(parent));
        error = dun_wrapper_file_open(statistics, log, kBbtFlag, rope_get_data(parent), rope_get_length(parent),
                                      FT_DIRECTORY);
        // The parent may have appeared between the test and this call. That serves just as well,
        // so the error is dropped and the work goes on.
        if (error != nullptr && es_get_code(error) == DUN_ERROR_EXISTS) {
            es_destroy(error);
            error = nullptr;
        }
    }
    if (error == nullptr) {
        error = dun_wrapper_directory_exists(statistics, log, directory, &exists);
    }
    if (error == nullptr && exists) {
        error = es_create(DUN_ERROR_EXISTS, "%s already exists.", directory);
    }
    if (error == nullptr) {
        error = dun_wrapper_file_open(statistics, log, kBbtFlag, rope_get_data(bare), rope_get_length(bare), FT_DIRECTORY);
    }
    rope_destroy(parent);
    rope_destroy(bare);
    return error;
}

// The directory holding `directory` synced, so that a name made or removed in it survives.
errstack_t *bbt_sync_parent(dun_statistics_t *statistics, log_t *log, const char *directory) {
    rope_t *bare = bbt_bare(directory);
    rope_t *parent = rope_create(nullptr);
    pathname_get_directory(rope_get_data(bare), rope_get_length(bare), parent);
    // A path of one component has an empty parent, which means the current directory, so "." is
    // synced in its place.
    errstack_t *error =
        dun_wrapper_sync_directory(statistics, log, kBbtFlag, rope_is_empty(parent) ? "." : rope_get_data(parent));
    rope_destroy(parent);
    rope_destroy(bare);
    return error;
}

errstack_t *bbt_remove_directory(dun_blob_bplus_tree_t *tree, const char *directory, log_t *log) {
    rope_t *bare = bbt_bare(directory);
    errstack_t *error = file_delete_typed(rope_get_data(bare), rope_get_length(bare), FT_DIRECTORY);
    rope_destroy(bare);
    // A directory that is already gone counts as removed, so a removal can be repeated after an
    // interruption without failing.
    if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
        es_destroy(error);
        return nullptr;
    }
    if (error != nullptr) {
        error = dun_wrapper_map_error(error, kBbtFlag);
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "Unable to delete BLOB sub-tree 0x%08X directory %s. %s", tree->id,
                directory, dun_blob_bplus_error_text(error));
        return error;
    }
    DUN_LOG(log, LOG_LEVEL_INFORMATION, "Deleted BLOB sub-tree 0x%08X directory %s.", tree->id, directory);
    return nullptr;
}

// Held. A swap cut short leaves the sub-tree directory missing or without its files and whole
// copies beside it: the best copy takes its place.
errstack_t *bbt_recover_directories(dun_blob_bplus_tree_t *tree, log_t *log) {
    const char *main_path = bbt_directory(tree);
    const char *defrag_path = rope_get_data(tree->defrag_directory);
    const char *temp_path = rope_get_data(tree->temp_directory);
    uint32_t m = 0;
    uint32_t d = 0;
    uint32_t t = 0;
    errstack_t *error = bbt_directory_state(tree, main_path, log, &m);
    if (error == nullptr) error = bbt_directory_state(tree, defrag_path, log, &d);
    if (error == nullptr) error = bbt_directory_state(tree, temp_path, log, &t);
    if (error != nullptr) {
        // Any failed test ends the recovery here, before something is renamed or deleted on the
        // strength of a state that is not known.
        return dun_wrapper_map_error(error, kBbtFlag);
    }
    auto exists = [](uint32_t state) { return (state & 1) != 0; };
    auto with_data = [](uint32_t state) { return state == 3 || state == 7; };
    const char *taken = nullptr;
    if (exists(m)) {
        // With all three directories present nothing shows which one is current, so none is
        // touched. DUN_ERROR_TAG_ARGUMENT matters here: it is the one recovery code that
        // dun_blob_bplus_tree_open does not throw away.
        if (exists(d) && exists(t)) {
            return es_create(DUN_ERROR_TAG_ARGUMENT, "Unknown BLOB sub-tree 0x%08X directory state.", tree->id);
        }
        // A main directory with its data file is kept, even without its index. Otherwise a sibling
        // that has data replaces it. At most one sibling exists at this point, so the order of the
        // tests cannot change the choice. With m = 1, d = 1 and t = 0 nothing is taken, the defrag
        // directory is removed, and the open then reports the data file missing (332).
        if (!with_data(m)) {
            taken = t == 7 ? temp_path : d == 7 ? defrag_path : with_data(t) ? temp_path : with_data(d) ? defrag_path
                                                                                                           : nullptr;
        }
    } else {
        // Here both siblings may exist and the order decides: whole copies first, then those with
        // data, then bare directories, the defrag one ahead at each step. With d = 3 and t = 7
        // temp wins; with both at 7 defrag wins. Even a bare directory is taken, so that the open
        // reports its files as missing and does not start an empty sub-tree in their place.
        taken = d == 7 ? defrag_path : t == 7 ? temp_path : with_data(d) ? defrag_path : with_data(t) ? temp_path
                        : exists(d) ? defrag_path : exists(t) ? temp_path : nullptr;
        // No directory of the three exists, so an empty sub-tree is created. This is the one way
        // recovery makes new files.
        if (taken == nullptr) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X directory %s is missing. Recreating...", tree->id,
                    main_path);
            if ((error = dun_blob_bplus_tree_create_files(main_path, tree->id, tree->settings, log,
                                                          tree->statistics)) != nullptr) {
                return error;
            }
        }
    }
    if (taken != nullptr) {
        // The main directory has to go before the rename can take its name. This point is reached
        // only when it has no data file, state 1, so no stored data goes with it.
        if (exists(m)) {
            rope_t *bare = bbt_bare(main_path);
            error = file_delete_typed(rope_get_data(bare), rope_get_length(bare), FT_DIRECTORY);
            rope_destroy(bare);
            if (error != nullptr && es_get_code(error) == TRM_ERROR_NOT_FOUND) {
                es_destroy(error);
                error = nullptr;
            }
            if (error != nullptr) {
                error = dun_wrapper_map_error(error, kBbtFlag);
                DUN_LOG(log, LOG_LEVEL_NOTICE, "Unable to delete BLOB sub-tree 0x%08X directory %s. %s", tree->id,
                        main_path, dun_blob_bplus_error_text(error));
                return error;
            }
        }
        DUN_LOG(log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X directory is missing. Recovering from %s...", tree->id,
                taken);
        rope_t *from = bbt_bare(taken);
        rope_t *to = bbt_bare(main_path);
        error = dun_wrapper_file_rename(tree->statistics, log, kBbtFlag, rope_get_data(from), rope_get_data(to));
        // Durable before the leftovers beside it go, like every other swap of a sub-tree.
        if (error == nullptr) error = dun_wrapper_sync_directory_of(tree->statistics, log, kBbtFlag, rope_get_data(to));
        rope_destroy(to);
        rope_destroy(from);
        // On a failed rename or sync the function returns before the leftovers are removed, so the
        // other copies are still on disk for the next attempt.
        if (error != nullptr) {
            DUN_LOG(log, LOG_LEVEL_NOTICE, "Unable to recover BLOB sub-tree 0x%08X from %s. %s", tree->id, taken,
                    dun_blob_bplus_error_text(error));
            return error;
        }
    }
    // Comparing pointers is enough, because taken is either null or one of these two path strings.
    // A failed removal is dropped: the sub-tree can be used without it, and the next recovery
    // finds the leftover and tries again.
    if (exists(d) && taken != defrag_path) {
        dun_blob_bplus_drop(bbt_remove_directory(tree, defrag_path, log));
    }
    if (exists(t) && taken != temp_path) {
        dun_blob_bplus_drop(bbt_remove_directory(tree, temp_path, log));
    }
    // Renames and removals are durable only once the directory holding them is synced.
    if (taken != nullptr || exists(d) || exists(t)) {
        return bbt_sync_parent(tree->statistics, log, main_path);
    }
    return nullptr;
}

// Checks the files and opens them in any case. *out may hold a strand system even when an error
// comes back, so callers look at the pointer itself to decide whether something has to be closed.
errstack_t *bbt_open_files(dun_blob_bplus_tree_t *tree, const char *directory, const BbtAffinity &tags, log_t *log,
                           trm_strand_system_t **out) {
    errstack_t *checked = bbt_check_files(tree, directory, log);
    const dun_settings_t *settings = tree->settings;
    errstack_t *opened = trm_strand_system_open(
        out, directory, tags.second(), kBbtStrandName, static_cast<uint32_t>(tree->tag_width),
        rope_get_data(tree->name), bbt_setting(settings, DUN_SETTING_BLOBIndexBplusLeafCacheSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexBplusInternalCacheSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataGrowthBlocks_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_), tree->index_io, tree->data_io, log);
    // The check's error wins over the open's because its code, 331 to 333, says which file is
    // missing, and dun_blob_bplus_tree_handle_error records exactly that number.
    if (checked != nullptr) {
        dun_blob_bplus_drop(opened);
        return checked;
    }
    return opened;
}

// Held. After the files opened: an old index is upgraded to the current header size, and the
// sequence counter follows the largest stored tag.
errstack_t *bbt_after_open(dun_blob_bplus_tree_t *tree, const BbtAffinity &tags, log_t *log) {
    trm_strand_system_t *system = tree->strand_system;
    // The index keeps a BLOB header of fixed size in each record. When that size is below the
    // current one, the whole index is rewritten through dun_blob_header_reserialise before
    // anything reads a header from it.
    if (trm_strand_system_get_user_data_length(system) < DUN_BLOB_HEADER_V3_SIZE) {
        rope_t *title = rope_create_printf("Upgrading BLOB sub-tree 0x%08X index", tree->id);
        uint32_t node_size = 0;
        errstack_t *error = trm_strand_system_upgrade_user_data(
            system, tags.first(), tags.second(), &node_size, DUN_BLOB_HEADER_V3_SIZE,
            bbt_setting(tree->settings, DUN_SETTING_BLOBIndexBplusLeafCacheSize_),
            bbt_setting(tree->settings, DUN_SETTING_BLOBIndexBplusInternalCacheSize_), log, rope_get_data(title),
            dun_blob_header_reserialise);
        rope_destroy(title);
        if (error != nullptr) {
            dun_blob_bplus_tree_account_io(tree, 0, log);
            return error;
        }
        // The node size the upgrade reports goes into the settings, where
        // dun_blob_bplus_tree_create_files and the strand repair read it for the indexes they make
        // later.
        dun_settings_set_integer(tree->settings, DUN_SETTING_BLOBIndexBplusNodeSize_, node_size);
    }
    if (tree->sequence_tags) {
        block_t *key = nullptr;
        // A sequence tag is four zero bytes, the sub-tree id and the number, both big-endian, so
        // tags of one sub-tree compare bytewise in the order of their numbers and the last key
        // holds the largest. An empty index gives no key, and the largest number stays 0.
        if (errstack_t *error = trm_strand_system_get_last_key(system, log, &key)) {
            return error;
        }
        uint64_t largest = 0;
        if (key != nullptr) {
            // The length is kept in a variable because the key block is destroyed before the
            // length is tested again and put in the message.
            const uint64_t length = block_get_length(key);
            if (length == DUN_BLOB_SEQUENCE_TAG_WIDTH) {
                // Byte 8 is where dun_blob_bplus_tree_next_sequence_tag puts the number, after the
                // four zero bytes and the id.
                largest = dun_get_be64(static_cast<const uint8_t *>(block_get_address(key)) + 8);
            }
            block_destroy(key);
            if (length != DUN_BLOB_SEQUENCE_TAG_WIDTH) {
                dun_blob_bplus_tree_account_io(tree, 0, log);
                return es_create(TRM_STRAND_INCONSISTENT,
                                 "Sequence tag wrong length: BLOB sub-tree 0x%08X holds keys of %lu bytes, not %u.",
                                 tree->id, static_cast<unsigned long>(length), DUN_BLOB_SEQUENCE_TAG_WIDTH);
            }
        }
        // Numbers up to the pool's ceiling may have gone to BLOBs deleted since, in this
        // sub-tree or another: none of them is handed out again. A pool from before the
        // ceiling was kept has none, and its counters follow the largest stored tag.
        const uint64_t ceiling =
            tree->states != nullptr
                ? static_cast<uint64_t>(std::max<int64_t>(0, dun_states_get(tree->states,
                                                                            DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER)))
                : 0;
        // With a largest tag of 5000 and a ceiling of 5120 the counter starts at 5120, not 5000.
        // With no ceiling kept and a largest tag of 700 it starts at 700.
        tree->sequence_counter = std::max(largest, ceiling);
        // The counter is now at or above the limit whenever states are kept, so the first tag
        // asked for reserves a fresh block. Without states there is nothing to reserve from, and
        // the limit is put out of the way.
        tree->sequence_limit = tree->states != nullptr ? ceiling : UINT64_MAX;
    }
    // After an unclean shutdown, and until its check has completed, the heap's blocks that
    // writes cut short left allocated go back before the sub-tree is used. A failure leaves
    // them allocated and the sub-tree usable.
    if (tree->states != nullptr && dun_states_get(tree->states, DUN_STATES_UNCLEAN_SHUTDOWN) == 1) {
        uint64_t reclaimed = 0;
        if (errstack_t *error = trm_strand_system_reclaim(system, log, &reclaimed)) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X cannot give back heap space left allocated. %s",
                    tree->id, dun_blob_bplus_error_text(error));
            es_destroy(error);
        } else if (reclaimed != 0) {
            DUN_LOG(log, LOG_LEVEL_NOTICE,
                    "BLOB sub-tree 0x%08X gave back %lu heap blocks that writes cut short left allocated.", tree->id,
                    static_cast<unsigned long>(reclaimed));
        }
    }
    // Books the reads and writes of the open with a size change of 0, since the open itself sets
    // last_known_size afterwards.
    dun_blob_bplus_tree_account_io(tree, 0, log);
    return nullptr;
}

// Joins the two parts without a separator, so the tree's directory has to end in '/'. The caller
// destroys the rope.
rope_t *bbt_marker_path(const dun_blob_bplus_tree_t *tree) {
    return rope_create_printf("%s%s", bbt_directory(tree), kBbtMarkerName);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared steps

const char *dun_blob_bplus_error_text(errstack_t *error) {
    // An empty string for no error, so the result can go straight to a %s.
    return error != nullptr ? es_text(error, ES_LAYOUT_ONE_LINE) : "";
}

// Catches a null, a foreign or a destroyed object: dun_blob_bplus_tree_destroy overwrites both
// guards before it frees the memory. The two guards also show a write that ran over either end.
void dun_blob_bplus_tree_check(const dun_blob_bplus_tree_t *tree) {
    TRM_ASSERT(tree != nullptr, "BLOB B+ tree is NULL.");
    TRM_ASSERT(tree->head_guard == DUN_BLOB_BPLUS_TREE_GUARD_HEAD, "BLOB B+ tree MAG1.");
    TRM_ASSERT(tree->tail_guard == DUN_BLOB_BPLUS_TREE_GUARD_TAIL, "BLOB B+ tree MAG2.");
}

// A passed verification says nothing once corruption is recorded, so
// dun_blob_bplus_tree_handle_error withdraws both results whenever a corruption code is set.
void dun_blob_bplus_tree_clear_verified(dun_blob_bplus_tree_t *tree) {
    tree->heap_verified = false;
    tree->fully_verified = false;
}

// An early test under the shared lock. The answer can be out of date as soon as the lock is
// released, so an operation that goes on to lock the tree exclusively tests again, as
// dun_blob_bplus_tree_flush does. When the tree is both corrupt and closed, corruption is what
// gets reported.
errstack_t *dun_blob_bplus_tree_check_files_open(dun_blob_bplus_tree_t *tree, const char *site) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    errstack_t *error = nullptr;
    if (tree->corruption_code != 0) {
        error = bbt_unavailable(tree, site);
    } else if (!bbt_open(tree)) {
        error = bbt_not_open(tree, site);
    }
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return error;
}

// Asks only for a strand system object. A tree with recorded corruption passes, unlike in
// dun_blob_bplus_tree_check_files_open.
void dun_blob_bplus_tree_assert_files_open(dun_blob_bplus_tree_t *tree, const char *site) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    const bool open = tree->strand_system != nullptr;
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    TRM_ASSERT(open, "BLOB sub-tree 0x%08X files not open. %s", tree->id, site);
}

// Takes no lock: it is for code that already holds the tree's mutex.
errstack_t *dun_blob_bplus_tree_check_available(dun_blob_bplus_tree_t *tree, const char *site) {
    return tree->corruption_code != 0 ? bbt_unavailable(tree, site) : nullptr;
}

// Turns the strand system's numbers into DUN_ERROR codes. With keep_unknown, a number not listed
// becomes DUN_ERROR_TAG_ARGUMENT and the same object comes back changed in place, so such callers
// may ignore the return value. Without it the wrapper does the mapping, and the returned pointer
// is the one to use.
errstack_t *dun_blob_bplus_tree_map_error(errstack_t *error, bool keep_unknown) {
    if (error == nullptr) {
        return nullptr;
    }
    int32_t code = 0;
    switch (es_get_code(error)) {
    case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332: case 333:
        code = DUN_ERROR_STORE_FILE;
        break;
    case 203: case 211: case 303: case 311: case 312: case 341: case 351: case 371: case 391:
        code = DUN_ERROR_CORRUPT;
        break;
    case 212: code = DUN_ERROR_NEWER_PROGRAM; break;
    case 213: code = DUN_ERROR_OLDER_PROGRAM; break;
    case 223: code = DUN_ERROR_NO_SPACE; break;
    case 224: code = DUN_ERROR_RESOURCES; break;
    case 231: code = DUN_ERROR_BLOB_NOT_FOUND; break;
    case 232: code = DUN_ERROR_SETTING; break;
    case 241: case 361: code = DUN_ERROR_INTERNAL; break;
    case 251: code = DUN_ERROR_TERMINATING; break;
    case 214: case 399: code = DUN_ERROR_TAG_ARGUMENT; break;
    default:
        if (!keep_unknown) {
            return dun_wrapper_map_error(error, kBbtFlag);
        }
        code = DUN_ERROR_TAG_ARGUMENT;
        break;
    }
    es_set_code(error, code);
    return error;
}

// Needs the mutex held exclusively, and the caller has to leave through
// dun_blob_bplus_tree_release for the handler to hear of it. On a healthy tree, code 311 in access
// mode is logged, sets the data-corrupt code and returns as DUN_ERROR_AGAIN. A later 211 also
// returns as DUN_ERROR_AGAIN, with the "unavailable" text added, but the recorded code stays that
// of the 311.
errstack_t *dun_blob_bplus_tree_handle_error(dun_blob_bplus_tree_t *tree, int mode, const char *site,
                                             errstack_t *error, log_t *log) {
    if (error == nullptr) {
        return nullptr;
    }
    const int32_t code = es_get_code(error);
    // Taken before anything is recorded. In access mode it limits the corruption message to the
    // first finding and keeps that finding's code from being replaced.
    const bool first = tree->corruption_code == 0;
    const char *text = dun_blob_bplus_error_text(error);
    bool again = false;
    if (mode == DUN_BLOB_BPLUS_OPEN_MODE) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Error opening BLOB sub-tree 0x%08X. %s", tree->id, text);
        switch (code) {
        // At open, an index of another format version (212, 213) or one that cannot be accessed
        // (201, 221, 222) is recorded in the same way as a corrupt one.
        case 201: case 211: case 212: case 213: case 221: case 222:
            bbt_log_index_error(tree, code, error, "Internal reference #8F6F1F60.", log);
            tree->corruption_code = DUN_BLOB_SUB_TREE_INDEX_CORRUPT;
            again = true;
            break;
        case 301: case 311: case 321: case 322:
            tree->corruption_code = DUN_BLOB_SUB_TREE_DATA_CORRUPT;
            again = true;
            break;
        case 331: case 332: case 333:
            // The missing-file codes 331 to 333 serve as corruption codes unchanged.
            tree->corruption_code = static_cast<uint32_t>(code);
            again = true;
            break;
        // No corruption is recorded here, which is why dun_blob_bplus_tree_open then closes the
        // strand system again.
        default: dun_blob_bplus_tree_map_error(error, true); break;
        }
    } else {
        uint32_t corruption = 0;
        switch (code) {
        case 203: case 351:
            if (first) DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X files not open. %s", tree->id, text);
            corruption = static_cast<uint32_t>(code);
            break;
        case 211: case 212: case 213:
            if (first) bbt_log_index_error(tree, code, error, site, log);
            corruption = DUN_BLOB_SUB_TREE_INDEX_CORRUPT;
            break;
        case 311: case 341:
            if (first) DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X reported corruption. %s", tree->id, text);
            corruption = DUN_BLOB_SUB_TREE_DATA_CORRUPT;
            break;
        case 331:
            if (first) DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index file is missing. %s", tree->id, text);
            corruption = DUN_BLOB_SUB_TREE_INDEX_MISSING;
            break;
        case 332:
            if (first) DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X data file is missing. %s", tree->id, text);
            corruption = DUN_BLOB_SUB_TREE_DATA_MISSING;
            break;
        case 333:
            if (first) {
                DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X directory %s is missing. %s", tree->id,
                        bbt_directory(tree), text);
            }
            corruption = DUN_BLOB_SUB_TREE_DIRECTORY_MISSING;
            break;
        // Asks the caller to try again without marking the sub-tree corrupt, so the handler is not
        // called because of it.
        case 371: again = true; break;
        default:
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X error: %s", tree->id, text);
            dun_blob_bplus_tree_map_error(error, true);
            break;
        }
        if (corruption != 0) {
            if (first) tree->corruption_code = corruption;
            again = true;
        }
    }
    if (again) {
        es_set_code(error, DUN_ERROR_AGAIN);
    }
    // Runs for an unrelated error too, as long as the tree has corruption recorded from before.
    if (tree->corruption_code != 0) {
        dun_blob_bplus_tree_clear_verified(tree);
        if (mode == DUN_BLOB_BPLUS_ACCESS_MODE && !first && again) {
            es_push(error, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s", tree->id, site);
        }
    }
    return error;
}

// Expects the mutex to be held. size_change is signed and goes to the pool's disk figure; callers
// with nothing to report pass 0.
void dun_blob_bplus_tree_account_io(dun_blob_bplus_tree_t *tree, int64_t size_change, log_t *log) {
    if (tree->statistics != nullptr) {
        // The heap's reads and writes are taken from data_io before the merges and the resets that
        // follow.
        dun_statistics_add3(tree->statistics, log, DUN_STAT_BLOB_TREE_DISK_HEAP_READS,
                            static_cast<int64_t>(iostat_get_reads(tree->data_io)), DUN_STAT_BLOB_TREE_DISK_HEAP_WRITES,
                            static_cast<int64_t>(iostat_get_writes(tree->data_io)), DUN_STAT_DISK, size_change);
        dun_statistics_merge_iostat(tree->statistics, log, tree->index_io);
        dun_statistics_merge_iostat(tree->statistics, log, tree->data_io);
    }
    // The counters are cleared even when there are no statistics, so they hold just what happened
    // since the last call and no read or write is counted twice.
    iostat_reset(tree->index_io);
    iostat_reset(tree->data_io);
}

// Ends a section that holds the mutex exclusively. The first caller to leave after corruption was
// recorded also runs the handler; later ones only unlock.
void dun_blob_bplus_tree_release(dun_blob_bplus_tree_t *tree, log_t *log) {
    if (tree->corruption_code != 0 && !tree->corruption_reported) {
        // Set while the mutex is still held, so of several threads that meet the corruption just
        // one calls the handler.
        tree->corruption_reported = true;
        mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
        // Called after the unlock, so the handler can lock this sub-tree itself without a
        // deadlock.
        tree->corruption_handler(tree->handler_object, tree->id, log);
        return;
    }
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
}

// Enter with the mutex held exclusively; it is released on every path, so the caller must not
// unlock again. A strand may be passed only with a flush: it is the one to be undone if the flush
// fails.
errstack_t *dun_blob_bplus_tree_end_operation(dun_blob_bplus_tree_t *tree, bool flush, bool full,
                                              trm_strand_t *strand, log_t *log) {
    uint64_t size = 0;
    if (flush) {
        errstack_t *error = trm_strand_system_flush(tree->strand_system, full, log, &size);
        if (error != nullptr) {
            if (strand != nullptr) {
                bool deleted = false;
                // The strand could not be made durable, so it is deleted again and the caller sees
                // the whole operation fail. The flush error is the one returned, and one from the
                // deletion is dropped. The object is closed here only when the delete reports that
                // it did not happen.
                dun_blob_bplus_drop(trm_strand_delete(strand, log, &deleted));
                if (!deleted) trm_strand_close(strand);
            }
            error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_ACCESS_MODE, "Internal reference #544F54D5.",
                                                     error, log);
            dun_blob_bplus_tree_release(tree, log);
            return error;
        }
        // A flush has put the appended data on disk, so dun_blob_bplus_tree_sync_appended has
        // nothing left to do until the flag is set again.
        tree->heap_unsynced = false;
    } else {
        TRM_ASSERT(strand == nullptr, "Must not supply strand object if not flushing.");
        // A failed measurement fails the operation but marks no corruption. last_known_size stays
        // as it was, so the next successful end counts the difference from there.
        if (errstack_t *error = bbt_measure(tree, log, &size)) {
            dun_blob_bplus_tree_release(tree, log);
            return error;
        }
    }
    // Each size is cast before the subtraction, because a shrinking sub-tree would otherwise wrap
    // around. From 10 MiB down to 8 MiB gives a change of -2 MiB.
    dun_blob_bplus_tree_account_io(tree, static_cast<int64_t>(size) - static_cast<int64_t>(tree->last_known_size),
                                   log);
    tree->last_known_size = size;
    dun_blob_bplus_tree_release(tree, log);
    return nullptr;
}

// Flushes in the middle of an operation, with the mutex held and kept. The measured size is
// ignored and last_known_size left alone, so the growth is still counted when the operation ends.
// The error keeps its strand system code, ready for dun_blob_bplus_tree_handle_error.
errstack_t *dun_blob_bplus_tree_sync_appended(dun_blob_bplus_tree_t *tree, log_t *log) {
    if (!tree->heap_unsynced) {
        return nullptr;
    }
    uint64_t size = 0;
    errstack_t *error = trm_strand_system_flush(tree->strand_system, false, log, &size);
    if (error == nullptr) {
        tree->heap_unsynced = false;
    }
    return error;
}

// ---------------------------------------------------------------------------------------
// The sub-tree object and its files

errstack_t *dun_blob_bplus_tree_create(dun_blob_bplus_tree_t **out, log_t *log, uint32_t sub_tree_id,
                                       const char *directory, dun_settings_t *settings, dun_states_t *states,
                                       dun_statistics_t *statistics, dun_blob_space_t *space, uint8_t verify_option,
                                       dun_blob_bplus_corruption_fn handler, dun_blob_tree_t *handler_object) {
    // Builds the object and touches no file; the directories are first looked at by
    // dun_blob_bplus_tree_open. Past the assertions only the two mutexes can fail, so they are
    // made before the object, and undoing means at most destroying the first one.
    TRM_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    TRM_ASSERT(handler != nullptr, "NULL corruption handler function.");
    TRM_ASSERT(handler_object != nullptr, "NULL object for corruption function.");
    TRM_ASSERT(directory != nullptr && settings != nullptr, "NULL directory or settings.");
    mutex_shared_t *mutex = nullptr;
    if (errstack_t *error = dun_wrapper_shared_mutex_create(log, &mutex, TRM_MUTEX_LEVEL_ANY, "BLOB B+ tree mutex")) {
        return error;
    }
    trm_mutex_t *defrag_mutex = nullptr;
    if (errstack_t *error =
            dun_wrapper_mutex_create(log, &defrag_mutex, TRM_MUTEX_LEVEL_ANY, "BLOB sub-tree defrag mutex")) {
        mutex_shared_destroy(mutex);
        return error;
    }
    auto *tree = static_cast<dun_blob_bplus_tree_t *>(trm_mem_alloc(sizeof(dun_blob_bplus_tree_t)));
    // The zeros count as a state: no strand system, no corruption code, nothing reported and
    // nothing verified, which the other functions read as closed and healthy.
    memset(tree, 0, sizeof *tree);
    tree->head_guard = DUN_BLOB_BPLUS_TREE_GUARD_HEAD;
    tree->id = sub_tree_id;
    tree->name = rope_create_printf("BLOB sub-tree 0x%08X", sub_tree_id);
    tree->directory = rope_create(directory);
    tree->sequence_tags = dun_settings_get_integer(settings, DUN_SETTING_BLOBTag) == DUN_SETTINGS_TAG_SEQUENCE;
    tree->tag_width = dun_settings_get_tag_width(settings);
    tree->index_io = iostat_create();
    tree->data_io = iostat_create();
    tree->log = log;
    // Log, statistics, settings, states and space are borrowed. dun_blob_bplus_tree_destroy does
    // not free them, so they have to outlive the tree.
    tree->statistics = statistics;
    tree->mutex = mutex;
    tree->settings = settings;
    tree->states = states;
    // With states the limit starts at 0, equal to the counter, so no number can be handed out
    // before a block has been reserved.
    tree->sequence_limit = states != nullptr ? 0 : UINT64_MAX;
    tree->repair_batch = 1000;
    tree->corruption_handler = handler;
    tree->handler_object = handler_object;
    tree->verify_option = verify_option;
    tree->temp_directory = bbt_sibling(directory, "temp");
    tree->defrag_directory = bbt_sibling(directory, "defrag");
    tree->space = space;
    tree->defrag_mutex = defrag_mutex;
    tree->defrag_thread_count = 1;
    tree->tail_guard = DUN_BLOB_BPLUS_TREE_GUARD_TAIL;
    *out = tree;
    return nullptr;
}

// Makes an empty sub-tree on disk without opening it. It fails when the directory already exists.
// One counter object serves both index and heap here, and statistics may be null.
errstack_t *dun_blob_bplus_tree_create_files(const char *directory, uint32_t sub_tree_id,
                                             const dun_settings_t *settings, log_t *log,
                                             dun_statistics_t *statistics) {
    iostat_t *io = iostat_create();
    const BbtAffinity tags = bbt_affinity(settings, sub_tree_id);
    errstack_t *error = bbt_make_directory(statistics, log, directory);
    if (error != nullptr) {
        es_push(error, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree_id);
        iostat_destroy(io);
        return error;
    }
    uint64_t size = 0;
    error = trm_strand_system_create(
        directory, tags.first(), tags.second(), kBbtStrandName, static_cast<uint32_t>(dun_settings_get_tag_width(settings)),
        DUN_BLOB_HEADER_V3_SIZE, bbt_setting(settings, DUN_SETTING_BLOBIndexBplusNodeSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataGrowthBlocks_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_), io, io, log, &size);
    // The new files and the new directory are named durably before anything is stored in them.
    if (error == nullptr) {
        error = dun_wrapper_sync_directory(statistics, log, kBbtFlag, directory);
    }
    if (error == nullptr) {
        error = bbt_sync_parent(statistics, log, directory);
    }
    if (error != nullptr) {
        // The result can be ignored because keep_unknown makes the mapping change the error in
        // place.
        dun_blob_bplus_tree_map_error(error, true);
        es_push(error, "Unable to create new BLOB sub-tree 0x%08X.", sub_tree_id);
    } else if (statistics != nullptr) {
        // The new files enter the disk figure here, once. The open that follows therefore reports
        // no size change and merely notes the size it finds.
        dun_statistics_add_and_merge(statistics, log, DUN_STAT_DISK, static_cast<int64_t>(size), io);
    }
    iostat_destroy(io);
    return error;
}

// Tests by actually opening the files and closing them again. Files that do not open are an
// answer, *whole false with no error; an error comes back only when looking for the files failed.
errstack_t *dun_blob_bplus_tree_files_whole(const char *directory, uint32_t sub_tree_id, const dun_settings_t *settings,
                                            log_t *log, bool *whole) {
    *whole = false;
    bool data = false;
    bool index = false;
    errstack_t *error = trm_strand_system_data_exists(directory, kBbtStrandName, nullptr, log, &data);
    if (error == nullptr && data) error = trm_strand_system_index_exists(directory, kBbtStrandName, nullptr, log, &index);
    if (error != nullptr || !data || !index) return error;
    // Both files: whole when they open as a sub-tree's, without a repair.
    const BbtAffinity tags = bbt_affinity(settings, sub_tree_id);
    iostat_t *io = iostat_create();
    rope_t *name = rope_create_printf("BLOB sub-tree 0x%08X", sub_tree_id);
    trm_strand_system_t *system = nullptr;
    errstack_t *opened = trm_strand_system_open(
        &system, directory, tags.second(), kBbtStrandName, static_cast<uint32_t>(dun_settings_get_tag_width(settings)),
        rope_get_data(name), bbt_setting(settings, DUN_SETTING_BLOBIndexBplusLeafCacheSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexBplusInternalCacheSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataGrowthBlocks_),
        bbt_setting(settings, DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_), io, io, log);
    *whole = opened == nullptr;
    // The reason the open failed is dropped, since the answer is already in *whole. The system is
    // tested separately below because a failed open may still have left one to close.
    dun_blob_bplus_drop(opened);
    if (system != nullptr) {
        uint64_t size = 0;
        dun_blob_bplus_drop(trm_strand_system_close(system, log, &size));
    }
    rope_destroy(name);
    iostat_destroy(io);
    return nullptr;
}

// Opening twice is allowed: with a strand system in place it just tells whether the tree is
// usable. Otherwise the order matters: directories are settled first, then the files are opened,
// upgraded and counted, and last an unfinished header replacement is completed.
errstack_t *dun_blob_bplus_tree_open(dun_blob_bplus_tree_t *tree, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    const BbtAffinity tags = bbt_affinity(tree->settings, tree->id);
    bbt_lock(tree);
    if (tree->strand_system != nullptr) {
        errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #4E4CBFAF");
        dun_blob_bplus_tree_release(tree, log);
        return error;
    }
    errstack_t *recovered = bbt_recover_directories(tree, log);
    // Other recovery errors are dropped because bbt_open_files looks at the directory itself and
    // reports what it finds with more exact codes. The unknown directory state is kept: the open
    // might succeed on files that need not be the current ones.
    if (recovered != nullptr && es_get_code(recovered) != DUN_ERROR_TAG_ARGUMENT) {
        es_destroy(recovered);
        recovered = nullptr;
    }
    errstack_t *error = bbt_open_files(tree, bbt_directory(tree), tags, log, &tree->strand_system);
    if (error == nullptr) {
        error = bbt_after_open(tree, tags, log);
    }
    if (error == nullptr) {
        // Has to come before the tree is used. While a marker stands, two elements may name the
        // same lists, and deleting either would free the other's.
        error = dun_blob_bplus_tree_settle_replacement(tree, log);
    }
    // The unknown directory state outranks whatever the open gave, success included. The files
    // just opened are closed again below when no corruption was recorded.
    if (recovered != nullptr) {
        dun_blob_bplus_drop(error);
        error = recovered;
    }
    uint64_t size = 0;
    // Failing to learn the size is no reason to refuse the open, so it is logged and
    // last_known_size keeps its value.
    if (errstack_t *measured = bbt_measure(tree, log, &size)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Unable to retrieve BLOB sub-tree 0x%08X on-disk size. %s", tree->id,
                dun_blob_bplus_error_text(measured));
        es_destroy(measured);
    } else {
        tree->last_known_size = size;
    }
    if (error != nullptr) {
        error = dun_blob_bplus_tree_handle_error(tree, DUN_BLOB_BPLUS_OPEN_MODE, "Internal reference #4441AD3B.",
                                                 error, log);
        es_push(error, "Error opening BLOB sub-tree 0x%08X.", tree->id);
        // After corruption the strand system is kept, because the reattach and the strand repair
        // work on that object. After any other error it is closed and cleared, so that the next
        // call makes a full attempt and does not stop at the test for an existing system.
        if (tree->corruption_code == 0 && tree->strand_system != nullptr) {
            uint64_t final_size = 0;
            dun_blob_bplus_drop(trm_strand_system_close(tree->strand_system, log, &final_size));
            tree->strand_system = nullptr;
        }
    }
    dun_blob_bplus_tree_account_io(tree, 0, log);
    dun_blob_bplus_tree_release(tree, log);
    return error;
}

// No other thread may still use the tree, and its defragmentation has to be over. Problems while
// closing are logged, since there is no way to return them.
void dun_blob_bplus_tree_destroy(dun_blob_bplus_tree_t *tree, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    TRM_ASSERT(tree->defrag_progress == nullptr,
               "Destroying the BLOB B+ tree object with outstanding defragmentation operation.");
    bbt_lock(tree);
    if (tree->corruption_code != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.", tree->id);
    }
    if (tree->strand_system != nullptr) {
        uint64_t measured = 0;
        // Measured before the close, so that the difference from final_size is just what closing
        // itself changed. Without a measurement the last known size stands in.
        if (errstack_t *error = bbt_measure(tree, log, &measured)) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X cannot determine size.", tree->id);
            es_destroy(error);
            measured = tree->last_known_size;
        }
        uint64_t final_size = 0;
        if (errstack_t *error = trm_strand_system_close(tree->strand_system, log, &final_size)) {
            DUN_LOG(log, LOG_LEVEL_WARNING, "Failed to close BLOB sub-tree 0x%08X files.", tree->id);
            DUN_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X error: %s", tree->id, dun_blob_bplus_error_text(error));
            es_destroy(error);
        }
        tree->strand_system = nullptr;
        tree->corruption_code = 0;
        dun_blob_bplus_tree_account_io(tree, static_cast<int64_t>(final_size) - static_cast<int64_t>(measured), log);
    } else {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X files not open. %s", tree->id,
                "Internal reference #C066AE82.");
    }
    // Unlocked directly and not through dun_blob_bplus_tree_release, so the corruption handler is
    // not called for a tree that is about to be freed.
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    mutex_shared_destroy(tree->mutex);
    trm_mutex_destroy(tree->defrag_mutex);
    iostat_destroy(tree->index_io);
    iostat_destroy(tree->data_io);
    dun_blob_bplus_drop(tree->defrag_error);
    rope_destroy(tree->name);
    rope_destroy(tree->directory);
    rope_destroy(tree->temp_directory);
    rope_destroy(tree->defrag_directory);
    // Makes dun_blob_bplus_tree_check fail on a stale pointer for as long as the memory has not
    // been reused.
    tree->head_guard = DUN_BLOB_BPLUS_TREE_DEAD_HEAD;
    tree->tail_guard = DUN_BLOB_BPLUS_TREE_DEAD_TAIL;
    trm_mem_free(tree);
}

// ---------------------------------------------------------------------------------------
// Flush, sizes, counts and the report

errstack_t *dun_blob_bplus_tree_flush(dun_blob_bplus_tree_t *tree, log_t *log, bool full) {
    if (errstack_t *error = dun_blob_bplus_tree_check_files_open(tree, "Internal reference #48B8085F.")) {
        return error;
    }
    bbt_lock(tree);
    // Corruption may have been recorded between the first test and the exclusive lock, so it is
    // tested again here.
    errstack_t *error = dun_blob_bplus_tree_check_available(tree, "Internal reference #2688FB26");
    // The end of the operation runs even when the tree turned out unavailable, then without a
    // flush, because it is what releases the mutex.
    return es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, error == nullptr, full, nullptr, log));
}

errstack_t *dun_blob_bplus_tree_empty_caches(dun_blob_bplus_tree_t *tree, log_t *log) {
    if (errstack_t *error = dun_blob_bplus_tree_check_files_open(tree, "Internal reference #38BF085A")) {
        return error;
    }
    bbt_lock(tree);
    // The error is only translated, not handed to dun_blob_bplus_tree_handle_error, so a failure
    // here does not mark the sub-tree corrupt.
    errstack_t *error = dun_blob_bplus_tree_map_error(trm_strand_system_drop_index_cache(tree->strand_system, log), true);
    return es_keep_first(error, dun_blob_bplus_tree_end_operation(tree, false, false, nullptr, log));
}

// Works on a closed or corrupt sub-tree too, since bbt_measure falls back to the files on disk.
errstack_t *dun_blob_bplus_tree_get_size(dun_blob_bplus_tree_t *tree, uint64_t *bytes) {
    dun_blob_bplus_tree_check(tree);
    TRM_ASSERT(bytes != nullptr, "NULL size pointer.");
    bbt_lock(tree);
    errstack_t *error = bbt_measure(tree, nullptr, bytes);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    return error;
}

// Failure cannot be told from an empty sub-tree by the result: a closed or corrupt tree and a
// failed count all give 0, with the reason only in the log.
uint64_t dun_blob_bplus_tree_get_blob_count(dun_blob_bplus_tree_t *tree, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    bbt_lock(tree);
    uint64_t count = 0;
    errstack_t *error = nullptr;
    if (tree->corruption_code != 0) {
        error = bbt_unavailable(tree, "Internal reference #93EB77AB");
    } else if (!bbt_open(tree)) {
        error = bbt_not_open(tree, "Internal reference #93EB77AB");
    } else {
        error = trm_strand_system_count_strands(tree->strand_system, log, &count);
    }
    if (error != nullptr) {
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "%s", dun_blob_bplus_error_text(error));
        es_destroy(error);
        count = 0;
    }
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    return count;
}

void dun_blob_bplus_tree_get_report(dun_blob_bplus_tree_t *tree, log_t *log, dun_blob_bplus_report_t *out) {
    dun_blob_bplus_tree_check(tree);
    TRM_ASSERT(out != nullptr, "NULL report.");
    memset(out, 0, sizeof *out);
    bbt_lock(tree);
    if (tree->corruption_code == 0 && bbt_open(tree)) {
        out->healthy = 1;
    } else {
        errstack_t *error = tree->corruption_code != 0 ? bbt_unavailable(tree, "Internal reference #04BBE8AE")
                                                       : bbt_not_open(tree, "Internal reference #04BBE8AE");
        DUN_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X report is incomplete. %s", tree->id,
                dun_blob_bplus_error_text(error));
        es_destroy(error);
    }
    // Needs just the object, so a corrupt tree that kept its strand system still gets index
    // statistics. healthy 0 together with statistics_taken 1 is a valid report.
    if (tree->strand_system != nullptr) {
        trm_strand_system_get_index_statistics(tree->strand_system, &out->index_statistics);
        out->statistics_taken = 1;
    }
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
}

// Read without the lock, as the id is set when the object is created and not changed in these
// functions.
uint32_t dun_blob_bplus_tree_get_id(const dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    return tree->id;
}

// Like the queries below, this gives the state at one moment under the shared lock. It may have
// changed by the time the caller acts on it.
bool dun_blob_bplus_tree_is_corrupt(dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    const bool corrupt = tree->corruption_code != 0;
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return corrupt;
}

// True for a corrupt tree whose files are open; dun_blob_bplus_tree_is_available asks for both
// conditions.
bool dun_blob_bplus_tree_files_open(dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    const bool open = bbt_open(tree);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return open;
}

bool dun_blob_bplus_tree_is_available(dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    const bool available = bbt_open(tree) && tree->corruption_code == 0;
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return available;
}

bool dun_blob_bplus_tree_has_scan_iterators(dun_blob_bplus_tree_t *tree) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    const bool scanned = tree->scan_iterators != 0;
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return scanned;
}

// Hands out the next number of this sub-tree as a 16-byte tag. Numbers come from blocks reserved
// in the pool states before use, so after a restart the counter resumes at the reserved ceiling.
// That can skip the unused rest of a block but repeats none.
errstack_t *dun_blob_bplus_tree_next_sequence_tag(dun_blob_bplus_tree_t *tree, log_t *log,
                                                  uint8_t tag[DUN_BLOB_SEQUENCE_TAG_WIDTH]) {
    dun_blob_bplus_tree_check(tree);
    TRM_ASSERT(tree->sequence_tags, "BLOB tag is not the sequence tag.");
    bbt_lock(tree);
    errstack_t *error = nullptr;
    // With counter and limit both at 5120, 6144 is asked for. If that is granted, the next 1024
    // calls give 5121 to 6144 without writing the states again.
    if (tree->sequence_counter >= tree->sequence_limit) {
        // The states are written once per block of numbers, not once per BLOB.
        const uint64_t wanted =
            tree->sequence_counter > UINT64_MAX - kBbtSequenceBlock ? UINT64_MAX : tree->sequence_counter + kBbtSequenceBlock;
        uint64_t ceiling = 0;
        error = dun_states_reserve_sequence_tags(tree->states, log, wanted, &ceiling);
        if (error == nullptr) tree->sequence_limit = ceiling;
        // Near the top of the range the wanted number stops at UINT64_MAX, and a ceiling that is
        // not above the counter leaves nothing to give. Failing here keeps the increment below
        // from wrapping to 0.
        if (error == nullptr && tree->sequence_counter >= ceiling) {
            error = es_create(DUN_ERROR_INTERNAL, "BLOB sub-tree 0x%08X has no sequence tag left.", tree->id);
        }
    }
    // Incremented before use, so the counter is the last number handed out and 0 is never a tag's
    // number. After an error neither the counter nor the caller's tag is changed.
    const uint64_t sequence = error == nullptr ? ++tree->sequence_counter : 0;
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_EXCLUSIVE);
    if (error != nullptr) {
        es_push(error, "Unable to reserve BLOB sequence tags in BLOB sub-tree 0x%08X.", tree->id);
        return error;
    }
    // Id 0x2A and number 1 give 00000000 0000002A 0000000000000001. Big-endian fields keep the
    // tags in numeric order, which bbt_after_open relies on to find the largest.
    memset(tag, 0, 4);
    dun_put_be32(tag + 4, tree->id);
    dun_put_be64(tag + 8, sequence);
    return nullptr;
}

// The shared lock is enough because the tree's own fields are only read. A corrupt tree is not
// refused; what counts is that the strand system exists.
errstack_t *dun_blob_bplus_tree_attach_buffer(dun_blob_bplus_tree_t *tree, log_t *log, uint64_t address,
                                              uint64_t length, void *buffer) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    errstack_t *error = tree->strand_system == nullptr
                            ? bbt_not_open(tree, "Internal reference #6B2E0C31.")
                            : trm_strand_system_add_buffer(tree->strand_system, log, address, buffer, length);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return error;
}

// The buffer is identified by the pointer that was passed when it was attached.
errstack_t *dun_blob_bplus_tree_detach_buffer(dun_blob_bplus_tree_t *tree, void *buffer, uint64_t *reads,
                                              uint64_t *bytes) {
    dun_blob_bplus_tree_check(tree);
    mutex_shared_lock(tree->mutex, MUTEX_MODE_SHARED);
    errstack_t *error = tree->strand_system == nullptr
                            ? bbt_not_open(tree, "Internal reference #6B2E0C32.")
                            : trm_strand_system_remove_buffer(tree->strand_system, buffer, reads, bytes);
    mutex_shared_unlock(tree->mutex, MUTEX_MODE_SHARED);
    return error;
}

// ---------------------------------------------------------------------------------------
// Steps the verify and the repair share with the open

errstack_t *dun_blob_bplus_tree_recover_directories(dun_blob_bplus_tree_t *tree, log_t *log) {
    // Needs the mutex held exclusively, as it may delete and rename the tree's directories.
    return bbt_recover_directories(tree, log);
}

errstack_t *dun_blob_bplus_tree_check_directory_files(dun_blob_bplus_tree_t *tree, log_t *log) {
    return bbt_check_files(tree, bbt_directory(tree), log);
}

errstack_t *dun_blob_bplus_tree_after_open(dun_blob_bplus_tree_t *tree, log_t *log) {
    // For callers that opened the files on their own: the upgrade, the sequence counter and the
    // heap reclaim have to run before the sub-tree is used again.
    return bbt_after_open(tree, bbt_affinity(tree->settings, tree->id), log);
}

errstack_t *dun_blob_bplus_tree_reattach(dun_blob_bplus_tree_t *tree, log_t *log) {
    // Opens the files again for the strand system object already there. The temporary holding the
    // tags lives until the end of this statement, which is as long as the call needs it.
    return trm_strand_system_open_files(tree->strand_system, bbt_affinity(tree->settings, tree->id).second(), log);
}

errstack_t *dun_blob_bplus_tree_ensure_data(dun_blob_bplus_tree_t *tree, log_t *log, bool *created) {
    const dun_settings_t *settings = tree->settings;
    return trm_strand_system_ensure_data(bbt_directory(tree), kBbtStrandName,
                                         bbt_setting(settings, DUN_SETTING_BLOBIndexDataBlockSize_),
                                         bbt_setting(settings, DUN_SETTING_BLOBIndexDataGrowthBlocks_),
                                         bbt_setting(settings, DUN_SETTING_BLOBIndexDataFreeListPrefBlocks_),
                                         tree->data_io, log, created);
}

trm_strand_repair_t *dun_blob_bplus_tree_make_strand_repair(dun_blob_bplus_tree_t *tree,
                                                           trm_strand_recover_fn recover, void *user) {
    const BbtAffinity tags = bbt_affinity(tree->settings, tree->id);
    const dun_settings_t *settings = tree->settings;
    // The new index gets the current header size, so bbt_after_open finds nothing to upgrade in it
    // afterwards. Node and cache sizes come from the settings, not from the damaged files.
    return trm_strand_repair_create(tree->strand_system, tags.first(), tags.second(),
                                    bbt_setting(settings, DUN_SETTING_BLOBIndexBplusNodeSize_),
                                    static_cast<uint32_t>(tree->tag_width), DUN_BLOB_HEADER_V3_SIZE,
                                    bbt_setting(settings, DUN_SETTING_BLOBIndexBplusLeafCacheSize_),
                                    bbt_setting(settings, DUN_SETTING_BLOBIndexBplusInternalCacheSize_), recover, user,
                                    tree->repair_batch, tree->index_io, tree->data_io, tree->log);
}

// ---------------------------------------------------------------------------------------
// The replacement marker. A header replacement indexes the BLOB's new element before it removes
// the old one, and both name the same later lists in between: a power cut there would leave two
// BLOBs sharing lists, and deleting either would free the other's. The marker, durable before
// the replacement starts and removed durably once it is whole, names the old element, and the
// next open drops it when a newer element shares its lists.

errstack_t *dun_blob_bplus_tree_mark_replacement(dun_blob_bplus_tree_t *tree, trm_strand_t *strand, log_t *log) {
    const block_t *key = trm_strand_get_key(strand);
    const uint64_t key_length = block_get_length(key);
    // Keeps the key and its digest inside the stack buffer: a key of 256 bytes fills all 292.
    TRM_ASSERT(key_length + kBbtMarkerFixed + 16 <= kBbtMarkerMost, "Key too long for a replacement marker.");
    uint8_t bytes[kBbtMarkerMost];
    dun_put_be32(bytes, kBbtMarkerMagic);
    // Serial and first address are recorded next to the key because the old and the new element
    // share that key; these two tell which one is meant.
    dun_put_be32(bytes + 4, trm_strand_get_serial(strand));
    dun_put_be64(bytes + 8, trm_strand_get_first_address(strand));
    dun_put_be32(bytes + 16, static_cast<uint32_t>(key_length));
    memcpy(bytes + kBbtMarkerFixed, block_get_address(key), key_length);
    const uint64_t covered = kBbtMarkerFixed + key_length;
    // The digest covers the fixed part and the key and stands right behind them. For a 16-byte key
    // it covers 36 bytes and the file has 52.
    sf_md5_buffer(bytes, covered, bytes + covered);
    rope_t *path = bbt_marker_path(tree);
    int64_t written = 0;
    errstack_t *error = dun_wrapper_file_replace(tree->statistics, log, kBbtFlag, rope_get_data(path),
                                                 FILE_BINARY, bytes, covered + 16, &written);
    rope_destroy(path);
    return error;
}

// Completes a header replacement that was cut short. If removing the old element fails, the marker
// stays where it is, so the next open tries again.
errstack_t *dun_blob_bplus_tree_settle_replacement(dun_blob_bplus_tree_t *tree, log_t *log) {
    rope_t *path = bbt_marker_path(tree);
    uint8_t bytes[kBbtMarkerMost];
    uint64_t length = 0;
    bool missing = false;
    errstack_t *error = dun_wrapper_file_read(tree->statistics, log, 0, kBbtFlag, rope_get_data(path), sizeof bytes,
                                              FILE_BINARY, &missing, bytes, &length);
    // The usual case: no marker means that no replacement was under way.
    if (missing) {
        dun_blob_bplus_drop(error);
        rope_destroy(path);
        return nullptr;
    }
    if (error == nullptr) {
        // The length is tested before any field is read. Key length and total length must then
        // match exactly before the digest is computed, so it never runs past the bytes that were
        // read.
        const uint64_t key_length = length >= kBbtMarkerFixed ? dun_get_be32(bytes + 16) : 0;
        const bool whole = length >= kBbtMarkerFixed && dun_get_be32(bytes) == kBbtMarkerMagic &&
                           key_length == tree->tag_width && length == kBbtMarkerFixed + key_length + 16 &&
                           dun_wrapper_digest_matches(log, bytes, kBbtMarkerFixed + key_length,
                                                      bytes + kBbtMarkerFixed + key_length);
        if (!whole) {
            // The marker is written whole before a replacement starts: a damaged one names nothing.
            DUN_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X replacement marker %s is damaged and is removed.",
                    tree->id, rope_get_data(path));
        } else {
            block_t key;
            // The block describes the key where it lies in the stack buffer, so it is valid only
            // inside this scope and is not destroyed.
            block_set(&key, bytes + kBbtMarkerFixed, key_length);
            bool dropped = false;
            error = trm_strand_system_drop_replaced(tree->strand_system, &key, dun_get_be32(bytes + 4),
                                                    dun_get_be64(bytes + 8), log, &dropped);
            // Nothing dropped is a normal outcome too: the marker goes down before the replacement
            // starts, so the cut may have come before there was a second element.
            if (error == nullptr && dropped) {
                DUN_LOG(log, LOG_LEVEL_NOTICE,
                        "BLOB sub-tree 0x%08X finished a header replacement cut short: the old element is removed.",
                        tree->id);
            }
        }
    }
    // Reached after a completed removal and for a damaged marker alike. The marker goes only once
    // the element has been dealt with; the other way round, a power cut between the two would lose
    // the only note of it.
    if (error == nullptr) {
        error = dun_wrapper_file_delete(tree->statistics, log, kBbtFlag, rope_get_data(path), rope_get_length(path),
                                        FT_FILE);
    }
    if (error == nullptr) {
        // Without this sync the deleted marker could reappear after a power cut and be acted on
        // again at the next open.
        error = dun_wrapper_sync_directory(tree->statistics, log, kBbtFlag, bbt_directory(tree));
    }
    rope_destroy(path);
    return error;
}

// Opens the files of any directory with this tree's settings, a sibling copy for instance, and
// leaves tree->strand_system alone unless the caller passes its address. The steps of
// bbt_after_open are not included.
errstack_t *dun_blob_bplus_tree_open_files(dun_blob_bplus_tree_t *tree, const char *directory, log_t *log,
                                           trm_strand_system_t **out) {
    dun_blob_bplus_tree_check(tree);
    return bbt_open_files(tree, directory, bbt_affinity(tree->settings, tree->id), log, out);
}

// The path may end in '/', and a directory that is already gone counts as success. Its
// disappearance is durable only after the parent directory has been synced, which is left to the
// caller.
errstack_t *dun_blob_bplus_tree_remove_directory(dun_blob_bplus_tree_t *tree, const char *directory, log_t *log) {
    dun_blob_bplus_tree_check(tree);
    return bbt_remove_directory(tree, directory, log);
}
