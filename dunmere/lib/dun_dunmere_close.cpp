// dunmere/lib/dun_dunmere_close.cpp: the close of an open pool.
#include "dunmere/lib/dun_dunmere_close.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_registry.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/pid_file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_thread.h"

errstack_t *dun_dunmere_close(dun_dunmere_t *pool, bool save, log_t *log) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    errstack_t *error = nullptr;
    // Out of the registry first: its low-memory walk reaches the index and the cluster cache
    // under the registry's lock, and they go below.
    if (dun_dunmere_registry_t *registry = dun_dunmere_registry_current()) {
        if (dun_dunmere_registry_contains(registry, pool)) dun_dunmere_registry_remove(registry, pool);
    }
    // No recovery starts again once the close has begun.
    trm_mutex_lock(pool->background_mutex);
    pool->background_closed = true;
    trm_thread_t *background = pool->background_thread;
    pool->background_thread = nullptr;
    trm_mutex_unlock(pool->background_mutex);
    if (background != nullptr) trm_thread_join(background);
    // The scrub scheduler cancels and waits for its jobs, so it ends while the queue runs.
    if (pool->scrub_scheduler != nullptr) {
        (*dun_hook_scrub_destroy)(pool->scrub_scheduler);
        pool->scrub_scheduler = nullptr;
    }
    if (pool->work_queue != nullptr) dun_work_queue_terminate(pool->work_queue, log);
    if (pool->retrieve_queue != nullptr) (*dun_hook_retrieve_queue_destroy)(pool->retrieve_queue);
    pool->retrieve_queue = nullptr;
    if (pool->blob_tree != nullptr) {
        dun_blob_tree_destroy(pool->blob_tree);
        pool->blob_tree = nullptr;
    }
    if (pool->blocklet_parser != nullptr) {
        blocklet_parser_destroy(pool->blocklet_parser);
        pool->blocklet_parser = nullptr;
    }
    // Clusters the cache could not write back whole (a body left waiting for its header, or put
    // in place only in part) are settled by the next open as after a cut: it must know.
    bool clusters_unsettled = false;
    if (pool->cluster_cache != nullptr) {
        errstack_t *emptied = dun_cluster_cache_empty(pool->cluster_cache, log);
        clusters_unsettled = emptied != nullptr;
        error = es_keep_first(error, emptied);
        pool->cluster_cache = nullptr;
    }
    if (pool->integrity != nullptr) {
        dun_integrity_destroy(pool->integrity);
        pool->integrity = nullptr;
    }
    delete pool->blocklet_extractor;
    pool->blocklet_extractor = nullptr;
    if (pool->master_journal != nullptr) {
        error = es_keep_first(error, dun_master_journal_close(pool->master_journal, log));
        pool->master_journal = nullptr;
    }
    if (pool->index != nullptr) {
        error = es_keep_first(error, dun_index_close(pool->index, log));
        pool->index = nullptr;
    }
    if (pool->quarantine != nullptr) {
        trm_quarantine_destroy(pool->quarantine);
        pool->quarantine = nullptr;
    }
    bool saved = !clusters_unsettled;
    if (pool->states != nullptr) {
        if (save) {
            errstack_t *written = dun_states_write_file(pool->states, log, pool->statistics,
                                                        rope_get_data(pool->states_file), false);
            saved = saved && written == nullptr;
            error = es_keep_first(error, written);
        }
        dun_states_destroy(pool->states);
        pool->states = nullptr;
    }
    // The statistics are written before the lock file goes too: a cut after a clean close
    // must not leave older statistics than what the pool holds, since only an unclean open
    // recounts them. The lock file's removal is counted ahead.
    if (pool->statistics != nullptr && save) {
        if (pool->lock != nullptr && saved) dun_statistics_add(pool->statistics, log, DUN_STAT_DELETE_COUNT, 1);
        errstack_t *written = dun_statistics_write_file(pool->statistics, log, rope_get_data(pool->statistics_file));
        saved = saved && written == nullptr;
        error = es_keep_first(error, written);
    }
    // The lock file goes only once the states and the statistics are written: a cut before
    // that leaves it, and so does a write of them that failed (a disk full beyond the pool's
    // reserve) or clusters left unsettled, and the next open sees the unclean shutdown and
    // recounts rather than trust older states and statistics than the pool's. Its removal is
    // synced: a cut after a clean close must not bring it back and make the next open unclean.
    if (pool->lock != nullptr) {
        errstack_t *unlock = nullptr;
        if (saved) {
            unlock = pid_file_unlock(pool->lock, log);
            if (unlock == nullptr) {
                unlock = dun_wrapper_sync_directory_of(pool->statistics, log, 0, rope_get_data(pool->lock_file));
            }
        } else {
            unlock = pid_file_close(pool->lock, log);
        }
        pool->lock = nullptr;
        error = es_keep_first(error, dun_wrapper_map_error(unlock, 0));
    }
    dun_disk_reserve_forget(rope_get_data(pool->root_directory));
    if (pool->statistics != nullptr) {
        dun_statistics_destroy(pool->statistics);
        pool->statistics = nullptr;
    }
    if (pool->pattern_matcher != nullptr) {
        dun_pattern_blocklet_matcher_destroy(pool->pattern_matcher);
        pool->pattern_matcher = nullptr;
    }
    dun_blocklet_filter_destroy(pool->blocklet_filter);
    pool->blocklet_filter = nullptr;
    if (pool->access != nullptr) {
        dun_access_destroy(pool->access);
        pool->access = nullptr;
    }
    if (pool->work_queue != nullptr) {
        dun_work_queue_destroy(pool->work_queue);
        pool->work_queue = nullptr;
    }
    pool->check_word = 0;
    dun_dunmere_release_root(pool);
    if (error != nullptr) es_push(error, "Error closing the Dunmere.");
    return error;
}

namespace {

struct DunmereClaims {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, const dun_dunmere_t *> roots;
};

// Never destroyed: a pool may be closed by an exit handler after static objects are gone.
DunmereClaims &dunmere_claims() {
    static DunmereClaims *claims = new DunmereClaims;
    return *claims;
}

}  // namespace

errstack_t *dun_dunmere_claim_root(dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    const char *root = rope_get_data(pool->root_directory);
    struct stat st;
    if (::stat(root, &st) != 0) return es_create_errno("Unable to find the Dunmere at \"%s\".", root);
    DunmereClaims &claims = dunmere_claims();
    std::lock_guard<std::mutex> hold(claims.mutex);
    const auto [at, claimed] = claims.roots.try_emplace({st.st_dev, st.st_ino}, pool);
    if (claimed || at->second == pool) return nullptr;
    return es_create(DUN_ERROR_ACCESS,
                     "The Dunmere at \"%s\" is in use by process %u.", root, static_cast<unsigned>(getpid()));
}

void dun_dunmere_release_root(const dun_dunmere_t *pool) {
    DunmereClaims &claims = dunmere_claims();
    std::lock_guard<std::mutex> hold(claims.mutex);
    for (auto it = claims.roots.begin(); it != claims.roots.end();) {
        it = it->second == pool ? claims.roots.erase(it) : std::next(it);
    }
}
