// dunmere/pool/dun_pool_create.cpp: a new, empty pool, built whole under a temporary sibling
// name and renamed into place.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/file.h"

namespace {

// The syncs of the walk below; nftw passes no context.
thread_local errstack_t *pool_create_sync_error = nullptr;

// Called by nftw for each entry. A nonzero return stops the walk at the first failure, and the
// error travels through the thread-local variable.
int pool_create_sync_entry(const char *path, const struct stat *, int type, struct FTW *) {
    const bool directory = type == FTW_D || type == FTW_DP;
    // A descriptor opened for reading is enough for fsync, and a directory cannot be opened for
    // writing at all.
    const int fd = ::open(path, (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Made before the close, which could overwrite the errno it reports.
        pool_create_sync_error = es_create_errno("Unable to sync \"%s\".", path);
        if (fd >= 0) ::close(fd);
        return 1;
    }
    ::close(fd);
    return 0;
}

// Every file and directory under `path`, children before their directory.
errstack_t *pool_create_sync_tree(const std::string &path) {
    // Cleared so that, after the walk, a pointer found here can only come from this walk.
    pool_create_sync_error = nullptr;
    // A failed walk with no stored error means nftw itself failed, so errno is what there is to
    // report. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (nftw(path.c_str(), pool_create_sync_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 &&
        pool_create_sync_error == nullptr) {
        return es_create_errno("Unable to sync \"%s\".", path.c_str());
    }
    // Ownership passes to the caller, and the variable keeps no pointer to an error that will be
    // destroyed elsewhere.
    errstack_t *error = pool_create_sync_error;
    pool_create_sync_error = nullptr;
    return error;
}

// Open to the owner only. A directory that already exists is an error here, not a success.
errstack_t *pool_create_make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0) return es_create_errno("Unable to create directory \"%s\".", path.c_str());
    return nullptr;
}

// The pool's contents under `root` (ending in "/"), which exists and is empty.
errstack_t *pool_create_contents(const std::string &root, const dun_settings_t *settings, log_t *log) {
    // The directories come first because the files below are written into them.
    for (const char *name : DUN_DUNMERE_NEW_POOL_DIRECTORIES) {
        if (errstack_t *error = pool_create_make_directory(root + name)) return error;
    }
    dun_pool_statistics_ptr statistics(dun_statistics_create());
    dun_pool_settings_ptr own(dun_settings_create());
    // A copy of its own is handed to the creators, so the caller's settings stay as they were.
    dun_settings_copy(settings, own.get());
    dun_pool_states_ptr states(dun_states_create());
    dun_states_set(states.get(), DUN_STATES_INITIAL_COMPRESSION_FUNCTION,
                   dun_settings_get_integer(own.get(), DUN_SETTING_CompressionFunction));
    errstack_t *error =
        dun_settings_write_file(statistics.get(), log, own.get(), (root + DUN_DUNMERE_SETTINGS_FILE).c_str());
    if (error == nullptr) error = dun_master_journal_create_directory(statistics.get(), log, root.c_str());
    if (error == nullptr) {
        error = dun_blob_tree_create_directories((root + DUN_DUNMERE_BLOBS + "/").c_str(), 1, own.get(), states.get(),
                                                 log, statistics.get());
    }
    if (error == nullptr) {
        const uint64_t cycle = dun_index_cycle_byte_size(own.get());
        const auto minimum = static_cast<uint64_t>(dun_settings_get_integer(own.get(), DUN_SETTING_IndexMinSize));
        // The index gets a whole number of cycles, rounded down but never below one. With a cycle
        // of 100 bytes, a minimum of 350 gives 3 cycles and 300 bytes; a minimum of 50 gives 0,
        // raised to 1, so 100 bytes.
        const uint64_t cycles = minimum / cycle > 0 ? minimum / cycle : 1;
        error = dun_index_create_files(statistics.get(), log, own.get(), (root + DUN_DUNMERE_INDEX + "/").c_str(),
                                       cycles * cycle, false);
    }
    const std::string clusters = root + DUN_DUNMERE_CLUSTERS + "/";
    if (error == nullptr) error = dun_cluster_body_tree_create_directory(statistics.get(), log, clusters.c_str());
    if (error == nullptr) {
        error = dun_cluster_header_log_create(statistics.get(), own.get(), states.get(), log, clusters.c_str());
    }
    if (error == nullptr) error = dun_cluster_table_create(statistics.get(), log, clusters.c_str());
    // The states and statistics last: the creators above may have decided states.
    if (error == nullptr) {
        error = dun_states_write_file(states.get(), log, statistics.get(), (root + DUN_DUNMERE_STATES_FILE).c_str(),
                                      true);
    }
    if (error == nullptr) {
        error = dun_statistics_write_file(statistics.get(), log, (root + DUN_DUNMERE_STATISTICS_FILE).c_str());
    }
    return error;
}

}  // namespace

// Checks the path and the settings before making anything, then builds, syncs and renames. Until
// the rename nothing appears at `root`, so a failure up to there only has the temporary tree to
// remove.
errstack_t *dun_pool_create(const char *root, const dun_settings_t *settings, log_t *log) {
    std::string target(root);
    // The length test refuses "/" itself, which would leave an empty name once its slash is taken
    // off.
    if (target.size() < 2 || target.front() != '/' || target.back() != '/') {
        return es_create(DUN_ERROR_UNUSABLE,
                         "The string \"%s\" is not a syntactically valid directory path.", root);
    }
    // For "/srv/pool/" this leaves "/srv/pool", from which come the parent "/srv/" and the
    // temporary name "/srv/pool.creating". Without the slash, lstat looks at the entry itself, so
    // a symbolic link there counts as existing even if it points nowhere.
    target.pop_back();
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        return es_create(DUN_ERROR_EXISTS, "A file or directory exists at \"%s\".", root);
    }
    const std::string parent = target.substr(0, target.rfind('/') + 1);
    const std::string temporary = target + ".creating";
    // What a crash during an earlier create left behind is no pool: start again.
    if (errstack_t *error = dun_pool_remove_tree(temporary)) return error;
    // Owns the default settings until the function returns, since `settings` may point into it.
    dun_pool_settings_ptr defaults;
    if (settings == nullptr) {
        defaults.reset(dun_settings_create());
        settings = defaults.get();
    }
    uint64_t bad = 0;
    if (errstack_t *error = dun_settings_verify_all(settings, &bad)) {
        es_push(error, "The settings provided are invalid.");
        return error;
    }
    errstack_t *error = pool_create_make_directory(temporary);
    if (error == nullptr) error = pool_create_contents(temporary + "/", settings, log);
    // Must come before the rename: otherwise a crash could leave the final name on disk with
    // contents that never reached it.
    if (error == nullptr) error = pool_create_sync_tree(temporary);
    if (error == nullptr && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = es_create_errno("Unable to rename \"%s\" to \"%s\".", temporary.c_str(), target.c_str());
    }
    if (error != nullptr) {
        // A failed clean-up does not replace the error that led here; the next create removes the
        // leftover tree first.
        if (errstack_t *cleanup = dun_pool_remove_tree(temporary)) es_destroy(cleanup);
        es_push(error, "Error creating the Dunmere at \"%s\".", root);
        return error;
    }
    // Makes the rename itself durable. When this fails the pool is already in place and is not
    // removed, so the caller gets an error although another create at `root` would find it
    // existing.
    if (errstack_t *sync = file_sync_directory(parent.c_str())) {
        es_push(sync, "Error creating the Dunmere at \"%s\".", root);
        return sync;
    }
    return nullptr;
}
