// dunmere/pool/dun_pool_open.cpp: opening a pool, and the failed open's undo.
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_library.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/pid_file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace {

int pool_open_remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    const int result = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    return result == 0 || errno == ENOENT ? 0 : 1;
}

const char *pool_open_text(const rope_t *rope) { return rope_get_data(rope); }

// Undoes the steps after the lock file in their reverse order.
void pool_open_undo_steps(dun_dunmere_t *pool, log_t *log) {
    auto drop = [](errstack_t *error) {
        if (error != nullptr) es_destroy(error);
    };
    if (pool->scrub_scheduler != nullptr) dun_verify_scrub_destroy(pool->scrub_scheduler);
    pool->scrub_scheduler = nullptr;
    if (dun_dunmere_registry_t *registry = dun_dunmere_registry_current()) {
        if (dun_dunmere_registry_contains(registry, pool)) dun_dunmere_registry_remove(registry, pool);
    }
    if (pool->pattern_matcher != nullptr) dun_pattern_blocklet_matcher_destroy(pool->pattern_matcher);
    pool->pattern_matcher = nullptr;
    dun_blocklet_filter_destroy(pool->blocklet_filter);
    pool->blocklet_filter = nullptr;
    if (pool->blocklet_parser != nullptr) blocklet_parser_destroy(pool->blocklet_parser);
    pool->blocklet_parser = nullptr;
    dun_retrieve_queue_destroy(pool->retrieve_queue);
    pool->retrieve_queue = nullptr;
    if (pool->blob_tree != nullptr) dun_blob_tree_destroy(pool->blob_tree);
    pool->blob_tree = nullptr;
    if (pool->cluster_cache != nullptr) drop(dun_cluster_cache_empty(pool->cluster_cache, log));
    pool->cluster_cache = nullptr;
    if (pool->index != nullptr) drop(dun_index_close(pool->index, log));
    pool->index = nullptr;
    delete pool->blocklet_extractor;
    pool->blocklet_extractor = nullptr;
    if (pool->work_queue != nullptr) {
        dun_work_queue_terminate(pool->work_queue, log);
        dun_work_queue_destroy(pool->work_queue);
    }
    pool->work_queue = nullptr;
    if (pool->access != nullptr) dun_access_destroy(pool->access);
    pool->access = nullptr;
    if (pool->integrity != nullptr) dun_integrity_destroy(pool->integrity);
    pool->integrity = nullptr;
    if (pool->master_journal != nullptr) drop(dun_master_journal_close(pool->master_journal, log));
    pool->master_journal = nullptr;
    if (pool->quarantine != nullptr) trm_quarantine_destroy(pool->quarantine);
    pool->quarantine = nullptr;
    if (pool->states != nullptr) dun_states_destroy(pool->states);
    pool->states = nullptr;
    if (pool->statistics != nullptr) dun_statistics_destroy(pool->statistics);
    pool->statistics = nullptr;
}

// Undoes a failed open in the reverse order of its steps. A lock file that was found left
// behind stays (closed, not deleted): it still tells the next open of the unclean shutdown.
void pool_open_undo(dun_dunmere_t *pool, log_t *log, bool keep_lock_file) {
    pool_open_undo_steps(pool, log);
    if (pool->lock != nullptr) {
        errstack_t *error = keep_lock_file ? pid_file_close(pool->lock, log) : pid_file_unlock(pool->lock, log);
        if (error != nullptr) es_destroy(error);
    }
    pool->lock = nullptr;
    dun_dunmere_release_root(pool);
}

// Takes the lock file. *unclean: it was there before (the last open did not close). Its PID
// is the first block the open writes: on a full disk it gets the pool's reserve.
errstack_t *pool_open_lock(dun_dunmere_t *pool, log_t *log, bool *unclean) {
    const char *path = pool_open_text(pool->lock_file);
    struct stat st;
    *unclean = ::stat(path, &st) == 0;
    uint32_t state = PID_FILE_FAILED;
    uint32_t pid = 0;
    errstack_t *error = dun_disk_reserve_write(log, path, [&] {
        errstack_t *locked = pid_file_lock(path, log, &state, &pid, &pool->lock);
        // A lock file this open made and had no room to write is no mark of an unclean
        // shutdown: it goes again.
        if (!*unclean && dun_error_is_no_space(locked)) ::unlink(path);
        return locked;
    });
    if (error != nullptr) return error;
    if (state == PID_FILE_LOCKED) {
        // The lock file is what tells the next open that this one did not close: its name is
        // on disk before the pool writes anything, or a power cut could keep the writes and
        // lose the mark.
        if (*unclean) return nullptr;
        const std::string file(path);
        const size_t slash = file.find_last_of('/');
        error = file_sync_directory(slash == std::string::npos ? "." : file.substr(0, slash + 1).c_str());
        if (error != nullptr) es_set_code(error, DUN_ERROR_STORE_FILE);
        return error;
    }
    if (state == PID_FILE_RUNNING) {
        return es_create(DUN_ERROR_ACCESS,
                         "The Dunmere at \"%s\" is in use by process %u.", pool_open_text(pool->root_directory),
                         pid);
    }
    return es_create(DUN_ERROR_ACCESS,
                     "The Dunmere at \"%s\" is locked by another process.", pool_open_text(pool->root_directory));
}

errstack_t *pool_open_steps(dun_dunmere_t *pool, log_t *log, bool unclean) {
    const char *root = pool_open_text(pool->root_directory);
    const std::string root_text(root);
    pool->statistics = dun_statistics_create();
    errstack_t *error = dun_settings_read_file(pool->statistics, log, pool->settings, pool_open_text(pool->settings_file));
    if (error != nullptr) return error;
    // Room to rewrite one cluster body beside the small files' share.
    dun_disk_reserve_set_size(root, DUN_DISK_RESERVE_BYTES + dun_cluster_body_size(pool->settings));
    if (errstack_t *read = dun_statistics_read_file(pool->statistics, log, pool_open_text(pool->statistics_file))) {
        return read;
    }
    pool->states = dun_states_create();
    error = dun_states_open(pool->states, log, pool->statistics, pool_open_text(pool->states_file), false);
    if (error != nullptr) return error;
    error = trm_quarantine_create(
        log, (root_text + DUN_DUNMERE_QUARANTINE).c_str(),
        static_cast<uint64_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterBodyQuarantineQuota)),
        dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterBodyQuarantineEventsLimit), &pool->quarantine);
    if (error != nullptr) return error;
    error = dun_master_journal_open(log, root, pool->settings, pool->statistics, pool->states,
                                    pool_open_text(pool->states_file), pool->quarantine, &pool->master_journal);
    if (error != nullptr) return error;
    error = dun_integrity_create(pool->master_journal, log, pool->statistics, pool->states, unclean, &pool->integrity);
    if (error != nullptr) return error;
    error = dun_dunmere_load_extra_parameters(log, root, pool->settings);
    if (error != nullptr) return error;
    error = dun_access_create(&pool->access, log);
    if (error != nullptr) return error;
    error = dun_work_queue_create(pool->settings, pool->statistics, log, &pool->work_queue);
    if (error != nullptr) return error;
    dun_settings_t *extractor_settings = dun_settings_create();
    dun_settings_copy(pool->settings, extractor_settings);
    pool->blocklet_extractor = new dun::BlockletExtractor(log, extractor_settings);
    const auto cache_mode = static_cast<uint32_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_IndexCacheMode));
    error = dun_index_create(&pool->index, pool->statistics, pool->states, pool_open_text(pool->index_directory),
                             pool->settings, cache_mode);
    if (error != nullptr) return error;
    const uint64_t cycle = dun_index_cycle_byte_size(pool->settings);
    const auto minimum = static_cast<uint64_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_IndexMinSize));
    bool recreated = false;
    error = dun_index_open(pool->index, log, (minimum / cycle > 0 ? minimum / cycle : 1) * cycle, &recreated,
                           pool->observe);
    if (error != nullptr) return error;
    if (recreated) DUN_LOG(log, LOG_LEVEL_WARNING, "The blocklet index of \"%s\" was missing and is empty now.", root);
    error = dun_cluster_cache_create(&pool->cluster_cache, log, pool->statistics, pool->states, pool->cluster_directory,
                                     pool->settings, pool->integrity, pool->quarantine, pool->blocklet_extractor, true);
    if (error != nullptr) return error;
    // Without reference counts only liberation's filter tells a live blocklet from a dead one:
    // about seven bits for each blocklet a cluster can hold.
    if (dun_settings_get_integer(pool->settings, DUN_SETTING_ReferenceCounting_) == 0) {
        pool->blocklet_filter =
            dun_blocklet_filter_create(dun_cluster_cache_get_cluster_count(pool->cluster_cache, log),
                                       dun_cluster_capacity(pool->settings, pool->states));
    }
    error = dun_blob_tree_create(&pool->blob_tree, pool->work_queue, 0, log, dun_settings_get_hash_function(pool->settings),
                                 pool_open_text(pool->blob_directory), pool->settings, pool->statistics, pool->states, 64);
    if (error != nullptr) return error;
    error = dun_blob_tree_open(pool->blob_tree);
    if (error != nullptr) return error;
    error = dun_retrieve_queue_create(pool->settings, log, &pool->retrieve_queue);
    if (error != nullptr) return error;
    pool->blocklet_parser = dun_settings_create_parser(pool->settings);
    pool->hash_width = dun_settings_get_hash_width(pool->settings);
    pool->signature_function = static_cast<int32_t>(dun_settings_get_hash_function(pool->settings));
    pool->compression_function =
        static_cast<int32_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_CompressionFunction));
    pool->pattern_matcher = dun_pattern_blocklet_matcher_create(
        static_cast<uint32_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_MaximumBlockletLength)),
        static_cast<uint32_t>(pool->signature_function));
    // The scrub scheduler needs the whole pool and a running work queue, and must exist before
    // any settings update that is to reach it.
    error = dun_verify_scrub_create(pool, log, &pool->scrub_scheduler);
    if (error != nullptr) return error;
    std::random_device random;
    do {
        pool->check_word = random();
    } while (pool->check_word == 0);
    if (dun_dunmere_registry_t *registry = dun_dunmere_registry_current()) dun_dunmere_registry_add(registry, pool);
    return nullptr;
}

}  // namespace

errstack_t *dun_pool_remove_tree(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return nullptr;
    if (nftw(path.c_str(), pool_open_remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        return es_create_errno("Unable to remove \"%s\".", path.c_str());
    }
    return nullptr;
}

bool dun_pool_left_open(const char *root) {
    rope_t *path = dun_dunmere_lock_file_name(root);
    struct stat st;
    const bool found = ::stat(rope_get_data(path), &st) == 0;
    rope_destroy(path);
    return found;
}

errstack_t *dun_pool_open(const char *root, log_t *log, dun_dunmere_t **out, bool *unclean) {
    *out = nullptr;
    if (unclean != nullptr) *unclean = false;
    if (errstack_t *error = dun_dunmere_check_directory(root)) return error;
    dun_dunmere_t *pool = dun_dunmere_create(root);
    bool left_behind = false;
    // The claim comes before the lock file is touched: a second open in this process must not
    // open, and so drop, the lock the first one holds.
    errstack_t *error = dun_dunmere_claim_root(pool);
    const bool claimed = error == nullptr;
    // The reserve before the first write: the lock file's.
    if (claimed) dun_disk_reserve_take(root, log);
    if (error == nullptr) error = pool_open_lock(pool, log, &left_behind);
    // What the open writes (a header log's files made whole, a cluster table or header index
    // rebuilt after a cut) gets the whole reserve when the disk is full: the steps are undone
    // and run once more with its room, before anything else can take it, since the pool serves
    // no one yet; the reserve takes back what is free after them.
    if (error == nullptr) {
        error = dun_disk_reserve_write(
            log, pool_open_text(pool->lock_file),
            [&] {
                errstack_t *failed = pool_open_steps(pool, log, left_behind);
                if (dun_error_is_no_space(failed)) pool_open_undo_steps(pool, log);
                return failed;
            },
            UINT64_MAX);
    }
    if (error != nullptr) {
        pool_open_undo(pool, log, left_behind);
        if (claimed) dun_disk_reserve_forget(root);
        dun_dunmere_destroy(pool);
        es_push(error, "Error opening the Dunmere at \"%s\".", root);
        return error;
    }
    if (unclean != nullptr) *unclean = left_behind;
    *out = pool;
    return nullptr;
}
