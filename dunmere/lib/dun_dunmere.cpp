// The pool record: creation, the directory check, settings checks and writes, the file of
// extra parameters, the disk usage limit and the accessors.
#include "dunmere/lib/dun_dunmere.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_dunmere_layout.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/dirpath.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_error.h"
#include "lib_trelmoor_c/trm_file_path.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_observe.h"

namespace {

// Builds and guards the record of one opened store, and routes settings changes, limit checks and
// memory questions through it. Creation derives the paths from the root and makes two settings
// objects: one in force and one scratch copy on which changes are tried. A change is applied to
// the scratch copy, verified against the settings in force and the stored states, written to the
// settings file and, for a run-time update, then taken into force and passed to the attached
// components. Components such as the index and cluster cache may be absent; memory questions then
// fall back to process-wide hooks.
std::atomic<const dun_dunmere_memory_hooks_t *> g_dunmere_memory_hooks{nullptr};
// Holds the published copy of the hooks, so the struct passed by the caller need not outlive the
// call that sets them.
dun_dunmere_memory_hooks_t g_dunmere_memory_hooks_record;

// One user of a scratch settings object at a time (run-time updates and settings writes), over
// all pools.
std::mutex g_dunmere_settings_update_mutex;


constexpr int32_t kDunmerePathSyntax = 4;

// Sums the current and the static memory bank but counts a shared one only once: with 300 bytes in
// the current bank and 100 in a separate static bank the result is 400, while if both are the same
// bank of 300 bytes it stays 300.
uint64_t dun_dunmere_banks_in_use() {
    mem_bank_t *current = trm_mem_current_bank();
    mem_bank_t *fixed = trm_mem_static_bank();
    uint64_t bytes = current != nullptr ? trm_mem_bank_in_use(current) : 0;
    if (fixed != nullptr && fixed != current) bytes += trm_mem_bank_in_use(fixed);
    return bytes;
}

void dun_dunmere_check_rope(const rope_t *rope, const char *message) {
    TRM_ASSERT(rope != nullptr && !rope_is_empty(rope), "%s", message);
}

// No separator is inserted, so the root has to end in "/": "/data/pool/" and "x" give
// "/data/pool/x", whereas "/data/pool" would give "/data/poolx".
rope_t *dun_dunmere_join(const char *root, const char *tail) { return rope_create_printf("%s%s", root, tail); }

// A directory of the layout under the root, ending in "/".
rope_t *dun_dunmere_join_directory(const char *root, const char *name) {
    return rope_create_printf("%s%s/", root, name);
}

// The failed change of settings as write_settings reports it: code 9 and both texts.
errstack_t *dun_dunmere_invalid_settings(errstack_t *error) {
    // The caller's error stack is extended and returned, not copied. Whatever code it carried is
    // replaced, so an uncoded verification failure also reaches the caller as a settings error.
    es_push(error, "The settings provided are invalid.");
    es_set_code(error, DUN_ERROR_SETTING);
    es_push(error, "Error updating settings.");
    return error;
}

// Code -1 when a tenure threshold would grow.
errstack_t *dun_dunmere_tenure_raised(const dun_settings_t *current, const dun_settings_t *proposed, uint64_t id,
                                      const char *what) {
    const int64_t now = dun_settings_get_integer(current, id);
    const int64_t next = dun_settings_get_integer(proposed, id);
    // Equal or lower values pass. With 30 in force, 30 and 20 are accepted and 31 is refused.
    if (next <= now) return nullptr;
    return es_create(DUN_ERROR_UNCODED,
                     "%s tenure threshold cannot be increased (from %ld to %ld).", what, static_cast<long>(now),
                     static_cast<long>(next));
}

}  // namespace

// Both accepted depths run the same tests. Only what dun_dunmere_create itself sets up is covered;
// components attached later, such as states, statistics or the index, may still be NULL, so code
// that needs them must test for them separately.
void dun_dunmere_check(const dun_dunmere_t *pool, uint32_t depth) {
    TRM_ASSERT(depth == TRM_CHECK_GUARDS || depth == TRM_CHECK_SHALLOW, "Unknown strength argument.");
    TRM_ASSERT(pool != nullptr, "NULL!");
    TRM_ASSERT(pool->head_guard == DUN_DUNMERE_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(pool->tail_guard == DUN_DUNMERE_GUARD_TAIL, "Mag2.");
    dun_dunmere_check_rope(pool->root_directory, "Root dir.");
    dun_dunmere_check_rope(pool->blob_directory, "BLOBs dir.");
    dun_dunmere_check_rope(pool->cluster_directory, "Cluster dir.");
    dun_dunmere_check_rope(pool->index_directory, "Index dir.");
    dun_dunmere_check_rope(pool->settings_file, "Settings file.");
    dun_dunmere_check_rope(pool->lock_file, "Lock file.");
    dun_dunmere_check_rope(pool->states_file, "States file.");
    dun_dunmere_check_rope(pool->statistics_file, "Statistic file.");
    dun_settings_check(pool->settings);
    dun_settings_check(pool->scratch_settings);
}

// The root is used as given and must end in "/", since the paths are made by plain concatenation.
// The states, statistics, index, caches and queues are not set up here, and several functions
// below need them attached first.
dun_dunmere_t *dun_dunmere_create(const char *root) {
    // Placement new constructs the C++ members, among them the atomics, in memory from the library
    // allocator. That is why dun_dunmere_destroy has to run the destructor by hand.
    auto *pool = new (trm_mem_alloc(sizeof(dun_dunmere_t))) dun_dunmere_t{};
    pool->head_guard = DUN_DUNMERE_GUARD_HEAD;
    pool->root_directory = rope_create_printf("%s", root);
    pool->opened_time = dt_now();
    pool->blob_directory = dun_dunmere_join_directory(root, DUN_DUNMERE_BLOBS);
    pool->cluster_directory = dun_dunmere_clusters_directory_name(root);
    pool->index_directory = dun_dunmere_join_directory(root, DUN_DUNMERE_INDEX);
    pool->statistics_file = dun_dunmere_statistics_file_name(root);
    pool->lock_file = dun_dunmere_lock_file_name(root);
    pool->settings_file = dun_dunmere_settings_file_name(root);
    pool->settings = dun_settings_create();
    pool->scratch_settings = dun_settings_create();
    pool->states_file = dun_dunmere_states_file_name(root);
    // Measured after the paths and both settings objects exist, so what they took from these banks
    // is part of the baseline that dun_dunmere_get_memory_usage later adds to its total.
    pool->memory_baseline = dun_dunmere_banks_in_use();
    TRM_ASSERT(trm_observe_create(&pool->observe) == nullptr, "Failed to create observe object.");
    pool->background_mutex = trm_mutex_create("pool background mutex", false, 0);
    // Set last, just before the full check, so a record that is only partly built does not carry
    // both guards.
    pool->tail_guard = DUN_DUNMERE_GUARD_TAIL;
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return pool;
}

// Releases only what dun_dunmere_create made. The index, caches, queues, states and statistics are
// left untouched, so their owner has to dispose of them.
void dun_dunmere_destroy(dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    dun_settings_destroy(pool->settings);
    dun_settings_destroy(pool->scratch_settings);
    for (rope_t *rope : {pool->root_directory, pool->blob_directory, pool->cluster_directory, pool->index_directory,
                         pool->settings_file, pool->states_file, pool->statistics_file, pool->lock_file}) {
        rope_destroy(rope);
    }
    trm_observe_destroy(pool->observe);
    trm_mutex_destroy(pool->background_mutex);
    // Changing both guards before the memory is returned makes a later check through a stale
    // pointer likely to fail.
    pool->head_guard = DUN_DUNMERE_DEAD_HEAD;
    pool->tail_guard = DUN_DUNMERE_DEAD_TAIL;
    // Pairs with the placement new in dun_dunmere_create; the storage came from trm_mem_alloc, so
    // delete must not be used.
    pool->~dun_dunmere_t();
    trm_mem_free(pool);
}

// Tests in three steps: the syntax of the path, the existence of the directory, and the presence
// of the admin entry that marks it as a store. Each step relies on the one before, and their
// failures carry different codes, so a caller can tell a missing directory from one that is not a
// store.
errstack_t *dun_dunmere_check_directory(const char *path) {
    const uint64_t length = strlen(path);
    if (const char *reason = dirpath_check_directory(path, length)) {
        errstack_t *error = es_create(kDunmerePathSyntax, "%s", reason);
        es_push(error, "The string \"%s\" is not a syntactically valid directory path.", path);
        return error;
    }
    bool exists = false;
    if (errstack_t *error = dun_wrapper_directory_exists(nullptr, nullptr, path, &exists)) {
        // A failed lookup, as opposed to a directory that is absent, is given the store file code
        // whatever code the lookup set.
        es_set_code(error, DUN_ERROR_STORE_FILE);
        return error;
    }
    if (!exists) return es_create(DUN_ERROR_NO_STORE, "No directory found at \"%s\".", path);
    // The path may lack a trailing slash here, so one is added. With a path that already has one
    // the result contains "//", which POSIX treats as a single slash.
    rope_t *admin = rope_create_printf("%s/%s", path, DUN_DUNMERE_ADMIN);
    errstack_t *error = dun_wrapper_directory_exists(nullptr, nullptr, rope_get_data(admin), &exists);
    // Freed before the result is examined, so both the error return and the normal path release
    // it.
    rope_destroy(admin);
    if (error != nullptr) return error;
    // `exists` now holds the answer of the second lookup: the directory is there, but the admin
    // directory inside it is not.
    if (!exists) return es_create(DUN_ERROR_STORE_FILE, "Critical files were not found in \"%s\".", path);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Settings

errstack_t *dun_dunmere_verify_settings(dun_dunmere_t *pool, log_t *log, const dun_settings_t *proposed) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    // The states are needed further down, by the cluster header log check and to find the
    // compression the store was created with.
    TRM_ASSERT(pool->states != nullptr, "States.");
    const dun_settings_t *current = pool->settings;
    uint64_t id = 0;
    // Fixed settings are compared first, so a change to one of them is reported by name and not as
    // some later failure.
    if (!dun_settings_compare(current, proposed, DUN_SETTINGS_COMPARE_CREATE_TIME, &id)) {
        return es_create(DUN_ERROR_UNCODED, "Create-time settings are fixed and cannot be modified: %s is different.",
                         dun_settings_get_name(id));
    }
    // The proposed values have to be valid by themselves before they are compared with the current
    // ones.
    if (errstack_t *error = dun_settings_verify_all(proposed, nullptr)) return error;
    errstack_t *blocklets = dun_dunmere_tenure_raised(current, proposed, DUN_SETTING_BlockletTenureThreshold_, "Blocklet");
    errstack_t *blobs = dun_dunmere_tenure_raised(current, proposed, DUN_SETTING_BLOBTenureThreshold_, "BLOB");
    // Both thresholds are checked before either result is examined, and es_keep_first reduces the
    // two possible errors to the one that is returned.
    if (errstack_t *error = es_keep_first(blocklets, blobs)) return error;
    if (errstack_t *error = dun_cluster_header_log_check_settings(proposed, pool->states)) return error;
    if (errstack_t *error = dun_settings_verify_change(current, proposed)) return error;

    // The creation-time compression comes from the states, because the settings in force may have
    // been changed since then.
    const int64_t created_with = dun_states_get_initial_compression_function(pool->states, current);
    const int64_t compression = dun_settings_get_integer(proposed, DUN_SETTING_CompressionFunction);
    // Only crossing between zero and nonzero matters, and it only warns. A store created with 0
    // and now given 2 gets the first warning, one created with 2 and given 0 gets the second, and
    // going from 2 to 3 logs nothing.
    if (created_with == 0 && compression != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Turning on compression in a repository created with compression\ndisabled, may cause the ZEDA to "
                "create small cluster bodies.");
    } else if (created_with != 0 && compression == 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING,
                "Turning off compression in a repository created with compression\nenabled, may cause the ZEDA to "
                "cache cluster headers less efficiently.");
    }
    return nullptr;
}

errstack_t *dun_dunmere_write_settings(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log,
                                       bool validate) {
    // This path changes the settings file only; pool->settings keeps its values, unlike in
    // dun_dunmere_update_settings.
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    // Held until return, file write included, because the scratch object is in use all that time.
    const std::lock_guard<std::mutex> serialised(g_dunmere_settings_update_mutex);
    dun_settings_t *scratch = pool->scratch_settings;
    // Starting from the settings in force discards what an earlier, possibly refused, change left
    // in the scratch object, and keeps the values the array does not mention.
    dun_settings_copy(pool->settings, scratch);
    if (errstack_t *error = dun_settings_array_apply(array, scratch)) return dun_dunmere_invalid_settings(error);
    errstack_t *invalid = nullptr;
    if (validate) {
        invalid = dun_dunmere_verify_settings(pool, log, scratch);
    } else {
        TRM_FAIL("Attempting to skip settings validation checks in non-debug build.");
        invalid = dun_settings_verify_all(scratch, nullptr);
    }
    if (invalid != nullptr) return dun_dunmere_invalid_settings(invalid);

    const uint64_t fat = DUN_SETTING_ClusterFatBlockletPercent_;
    // Any change of this percentage, up or down, requests a cluster table verify. The request is
    // recorded before the file is written, so a failed write can leave a verify that was not
    // needed, but a written change never lacks one.
    if (dun_settings_get_integer(pool->settings, fat) != dun_settings_get_integer(scratch, fat)) {
        TRM_ASSERT(pool->states != nullptr, "States.");
        dun_states_set(pool->states, DUN_STATES_CLUSTER_TABLE_VERIFY, DUN_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Setting %s has changed. An automatic cluster table verify has been triggered.",
                dun_settings_get_name(fat));
    }
    if (errstack_t *error =
            dun_settings_write_file(pool->statistics, log, scratch, rope_get_data(pool->settings_file))) {
        // Only the outer text is added. The write failure keeps its own code, as the settings
        // themselves were valid.
        es_push(error, "Error updating settings.");
        return error;
    }
    // Logged only after the write succeeded, so the log does not announce changes that were never
    // stored.
    dun_settings_log_changes(pool->settings, scratch, log);
    return nullptr;
}

// Differs from dun_dunmere_write_settings in two ways: it refuses changes to settings that cannot
// change at run time, and it brings the accepted values into force and tells the running
// components.
errstack_t *dun_dunmere_update_settings(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    const std::lock_guard<std::mutex> serialised(g_dunmere_settings_update_mutex);
    dun_settings_t *scratch = pool->scratch_settings;
    dun_settings_copy(pool->settings, scratch);
    // From here on each step runs only while `error` is null, so the first failure decides what is
    // returned.
    errstack_t *error = dun_settings_array_apply(array, scratch);
    if (error == nullptr) error = dun_dunmere_verify_settings(pool, log, scratch);
    if (error != nullptr) return dun_dunmere_invalid_settings(error);
    uint64_t id = 0;
    // Made after verification, so a change that is both invalid and not allowed at run time is
    // reported as invalid. `id` receives the setting that is named in the message.
    if (!dun_settings_compare(pool->settings, scratch, DUN_SETTINGS_COMPARE_NOT_RUN_TIME, &id)) {
        error = es_create(DUN_ERROR_NOT_SUPPORTED, "%s can only be changed locally.", dun_settings_get_name(id));
    }
    if (error == nullptr) {
        // The file is written before memory changes, so if the write fails the running settings
        // stay as they were.
        error = dun_settings_write_file(pool->statistics, log, scratch, rope_get_data(pool->settings_file));
    }
    if (error == nullptr) {
        dun_settings_log_changes(pool->settings, scratch, log);
        // Readers of the settings in force never lock: only the changed values are stored,
        // each whole, instead of copying the scratch object over them.
        dun_settings_take_run_time(pool->settings, scratch);
        dun_settings_check(pool->settings);
        dun_settings_check(scratch);
        // Reads the path from the settings in force, which already include the update. A failure
        // here or below does not undo the change: the file and pool->settings keep the new values
        // although an error is returned.
        error = dun_dunmere_load_extra_parameters(log, rope_get_data(pool->root_directory), pool->settings);
    }
    if (error == nullptr) {
        // Components are told last, as the new values must be in force by then. Each may be
        // absent, and the scrub scheduler is told even when the cluster cache reports an error.
        if (pool->work_queue != nullptr) dun_work_queue_update_settings(pool->work_queue, log);
        if (pool->cluster_cache != nullptr) error = dun_cluster_cache_update_settings(pool->cluster_cache, log);
        if (pool->scrub_scheduler != nullptr) (*dun_hook_scrub_update_settings)(pool->scrub_scheduler, log);
    }
    // Verification failures have already returned with this text attached, so it is not added
    // twice.
    if (error != nullptr) es_push(error, "Error updating settings.");
    return error;
}

errstack_t *dun_dunmere_write_settings_checked(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log) {
    return dun_dunmere_write_settings(pool, array, log, true);
}

errstack_t *dun_dunmere_load_extra_parameters(log_t *log, const char *root, const dun_settings_t *settings) {
    const rope_t *value = dun_settings_get_string_rope(settings, DUN_SETTING_INIFilePath);
    // Having no file configured is normal and counts as success.
    if (value == nullptr || rope_is_empty(value)) return nullptr;
    const char *written = rope_get_data(value);
    trm_file_path_t path;
    // An absolute path is used as written. A relative one starts from the root and is normalised
    // after joining, so "extra.ini" under "/data/pool/" becomes "/data/pool/extra.ini".
    trm_file_path_initialise(&path, written[0] == '/' ? nullptr : root);
    trm_file_path_append(&path, written);
    if (written[0] != '/') trm_file_path_normalise(&path);
    errstack_t *error = trm_kvparam_load(trm_file_path_get(&path));
    trm_file_path_finalise(&path);
    if (error == nullptr) {
        DUN_LOG(log, LOG_LEVEL_NOTICE, "Loaded extra parameters from %s.", written);
        return nullptr;
    }
    // A missing file is only a warning: the error is logged if there is a log, then destroyed, and
    // the call succeeds. Any other load failure goes back to the caller, who then owns it.
    if (es_get_code(error) != TRM_ERROR_NOT_FOUND) return error;
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, error);
    es_destroy(error);
    return nullptr;
}

errstack_t *dun_dunmere_check_disk_usage(dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    const int64_t limit = dun_settings_get_integer(pool->settings, DUN_SETTING_MaxDisk);
    // Zero means no limit, and in that case the statistics need not be attached.
    if (limit == 0) return nullptr;
    TRM_ASSERT(pool->statistics != nullptr, "Statistics.");
    const int64_t usage = dun_statistics_get(pool->statistics, DUN_STAT_DISK);
    // Reaching the limit already counts as exceeding it: with a limit of 1000 bytes, a usage of
    // 999 passes and 1000 is refused.
    if (usage < limit) return nullptr;
    return es_create(DUN_ERROR_DISK_LIMIT,
                     "Dunmere disk usage limit exceeded:\nCurrent usage = %ld bytes, MaxDisk = %ld bytes.",
                     static_cast<long>(usage), static_cast<long>(limit));
}

// ---------------------------------------------------------------------------------------
// Accessors

const dun_settings_t *dun_dunmere_get_settings(const dun_dunmere_t *pool) { return pool->settings; }

int64_t dun_dunmere_get_setting(const dun_dunmere_t *pool, uint64_t id) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return dun_settings_get_integer(pool->settings, id);
}

uint64_t dun_dunmere_get_tag_width(const dun_dunmere_t *pool) { return dun_settings_get_tag_width(pool->settings); }

// Defines one checked accessor per use; for example, the name hash_width yields
// dun_dunmere_get_hash_width. The field is returned as it is, so a getter for a component that has
// not been attached returns NULL and the caller has to allow for that.
#define DUN_DUNMERE_GETTER(type, name, field)                  \
    type dun_dunmere_get_##name(const dun_dunmere_t *pool) {  \
        dun_dunmere_check(pool, TRM_CHECK_GUARDS);             \
        return pool->field;                                    \
    }
DUN_DUNMERE_GETTER(uint64_t, hash_width, hash_width)
DUN_DUNMERE_GETTER(int32_t, compression_function, compression_function)
DUN_DUNMERE_GETTER(int32_t, signature_function, signature_function)
DUN_DUNMERE_GETTER(uint32_t, check_word, check_word)
DUN_DUNMERE_GETTER(dun_access_t *, access, access)
DUN_DUNMERE_GETTER(dun_statistics_t *, statistics, statistics)
DUN_DUNMERE_GETTER(dun_states_t *, states, states)
DUN_DUNMERE_GETTER(dun_index_t *, index, index)
DUN_DUNMERE_GETTER(dun_cluster_cache_t *, cluster_cache, cluster_cache)
DUN_DUNMERE_GETTER(dun_blob_tree_t *, blob_tree, blob_tree)
DUN_DUNMERE_GETTER(dun_master_journal_t *, master_journal, master_journal)
DUN_DUNMERE_GETTER(trm_quarantine_t *, quarantine, quarantine)
DUN_DUNMERE_GETTER(dun_integrity_t *, integrity, integrity)
DUN_DUNMERE_GETTER(blocklet_parser_t *, blocklet_parser, blocklet_parser)
DUN_DUNMERE_GETTER(dun::BlockletExtractor *, blocklet_extractor, blocklet_extractor)
DUN_DUNMERE_GETTER(dun_retrieve_queue_t *, retrieve_queue, retrieve_queue)
DUN_DUNMERE_GETTER(dun_work_queue_t *, work_queue, work_queue)
DUN_DUNMERE_GETTER(dun_pattern_blocklet_matcher_t *, pattern_matcher, pattern_matcher)
DUN_DUNMERE_GETTER(dun_blocklet_filter_t *, blocklet_filter, blocklet_filter)
#undef DUN_DUNMERE_GETTER

bool dun_dunmere_is_compressed(const dun_dunmere_t *pool) { return dun_dunmere_get_compression_function(pool) != 0; }

int32_t dun_dunmere_is_verbose(const dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return pool->verbose;
}

// The text belongs to the pool's rope: callers must not free it or keep it beyond
// dun_dunmere_destroy.
const char *dun_dunmere_get_settings_file(const dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return rope_get_data(pool->settings_file);
}

void dun_dunmere_format_path(const dun_dunmere_t *pool, rope_t *rope) {
    dun_dunmere_check(pool, TRM_CHECK_SHALLOW);
    // The caller supplies the rope and keeps it. It must be empty, so that no earlier text is
    // silently replaced.
    TRM_ASSERT(rope != nullptr && rope_is_empty(rope), "Arg rope.");
    rope_set_rope(rope, pool->root_directory);
}

bool dun_dunmere_background_running(const dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_SHALLOW);
    // All three conditions are needed: a thread that was created but has not yet started, and one
    // that finished but is still recorded in the pool, both count as not running.
    return pool->background_thread != nullptr && pool->background_started.load(std::memory_order_acquire) &&
           !pool->background_finished.load(std::memory_order_acquire);
}

bool dun_dunmere_recovery_waits_for_room(const dun_dunmere_t *pool) {
    dun_dunmere_check(pool, TRM_CHECK_SHALLOW);
    return pool->recovery_waits_for_room.load(std::memory_order_acquire);
}

// Returns a new rope that the caller has to destroy, as do the other name functions below. They
// need only the root, so they also work without a pool record; the root must end in "/".
rope_t *dun_dunmere_settings_file_name(const char *root) {
    return dun_dunmere_join(root, DUN_DUNMERE_SETTINGS_FILE);
}
rope_t *dun_dunmere_lock_file_name(const char *root) { return dun_dunmere_join(root, DUN_DUNMERE_LOCK_FILE); }
rope_t *dun_dunmere_statistics_file_name(const char *root) {
    return dun_dunmere_join(root, DUN_DUNMERE_STATISTICS_FILE);
}
rope_t *dun_dunmere_states_file_name(const char *root) { return dun_dunmere_join(root, DUN_DUNMERE_STATES_FILE); }
rope_t *dun_dunmere_disk_reserve_file_name(const char *root) {
    return dun_dunmere_join(root, DUN_DUNMERE_DISK_RESERVE_FILE);
}
rope_t *dun_dunmere_clusters_directory_name(const char *root) {
    return dun_dunmere_join_directory(root, DUN_DUNMERE_CLUSTERS);
}
rope_t *dun_dunmere_quarantine_directory_name(const char *root) {
    return dun_dunmere_join_directory(root, DUN_DUNMERE_QUARANTINE);
}

// ---------------------------------------------------------------------------------------
// Memory

uint64_t dun_dunmere_get_mode_cycle_count(dun_dunmere_t *pool, uint32_t mode) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    // An attached index answers by itself. The hooks serve only while there is none, and without
    // hooks the count is 0.
    if (pool->index != nullptr) return dun_index_get_mode_cycle_count(pool->index, mode);
    const dun_dunmere_memory_hooks_t *hooks = g_dunmere_memory_hooks.load(std::memory_order_acquire);
    return hooks != nullptr ? hooks->mode_cycle_count(hooks->context, pool, mode) : 0;
}

// Tries one source after another and returns true once one of them has given memory back. An index
// that releases nothing lets the search go on, but the cluster cache's answer is final: the hooks
// are asked only when no cluster cache is attached.
bool dun_dunmere_release_memory(dun_dunmere_t *pool) {
    if (pool->index != nullptr && dun_index_release_memory(pool->index)) return true;
    if (pool->cluster_cache != nullptr) return dun_cluster_cache_release_memory(pool->cluster_cache);
    const dun_dunmere_memory_hooks_t *hooks = g_dunmere_memory_hooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->release_memory(hooks->context, pool);
}

void dun_dunmere_get_memory_usage(dun_dunmere_t *pool, uint64_t *table) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    // The caller's table must hold DUN_MEMORY_TABLE_WORDS entries. Clearing it first means that an
    // absent index or cache leaves zeros and not old values.
    std::fill(table, table + DUN_MEMORY_TABLE_WORDS, uint64_t{0});
    if (pool->index != nullptr) dun_index_get_memory_statistics(pool->index, table);
    if (pool->cluster_cache != nullptr) dun_cluster_cache_get_memory_usage(pool->cluster_cache, table);
    auto setting = [pool](uint64_t id) { return static_cast<uint64_t>(dun_dunmere_get_setting(pool, id)); };
    const uint64_t blocklets = setting(DUN_SETTING_BlockletBufferSize);
    // Takes the largest buffer need of any single kind of operation, not their sum. With store 40,
    // retrieve 30, stream 80, delete 10 and blocklet 16, the candidates are 56, 46, 80 and 26, so
    // 80 is used.
    const uint64_t operation = std::max({setting(DUN_SETTING_StoreBufferSize) + blocklets,
                                         setting(DUN_SETTING_RetrieveBufferSize) + blocklets,
                                         setting(DUN_SETTING_RetrieveStreamBufferSize),
                                         setting(DUN_SETTING_DeleteBufferSize_) + blocklets});
    // Computed last, because it reads an entry the components may have filled above. The caches
    // and the queue enter with their configured sizes, so the total is an estimate of the full
    // need and not a measurement.
    table[0] = pool->memory_baseline + table[DUN_MEMORY_OTHER] + setting(DUN_SETTING_ClusterHeaderCacheSize) +
               setting(DUN_SETTING_ClusterBodyCacheSize) + setting(DUN_SETTING_ClusterQueueSize) + operation;
}

// There is no null test and no fallback to the hooks here, so call it only once the index is
// attached.
uint32_t dun_dunmere_get_index_cache_mode(dun_dunmere_t *pool) { return dun_index_get_cache_mode(pool->index); }

errstack_t *dun_dunmere_get_cluster_body_tree(dun_dunmere_t *pool, log_t *log, dun_cluster_body_tree_t **out) {
    dun_dunmere_check(pool, TRM_CHECK_GUARDS);
    return dun_cluster_cache_get_body_tree(pool->cluster_cache, log, out);
}

// Passing NULL withdraws the hooks. Otherwise the struct is copied, but whatever its context
// refers to is still the caller's and has to stay valid while the hooks are set.
void dun_dunmere_set_memory_hooks(const dun_dunmere_memory_hooks_t *hooks) {
    if (hooks == nullptr) {
        g_dunmere_memory_hooks.store(nullptr, std::memory_order_release);
        return;
    }
    g_dunmere_memory_hooks_record = *hooks;
    // The record is filled before its address is published. The release store pairs with the
    // acquire loads above, so a thread that sees the pointer also sees the filled record.
    g_dunmere_memory_hooks.store(&g_dunmere_memory_hooks_record, std::memory_order_release);
}
