// dunmere/lib/dun_dunmere.h: one local pool, `dun_dunmere_t`: the paths of its directory
// layout and every object the engine keeps open for it, reached through the accessors below.
// The record is created with names only; the pool's open sequence fills the object fields (and
// adds the pool to the registry of dun_library.h), the close tears them down and sets them back
// to NULL. Settings of class 0 never change after creation, class 1 only at an open, class 2
// also at run time; new settings are assembled and checked in the scratch object first.
//
// Layout under the root (names in dun_dunmere_layout.h): "blobs/", "clusters/", "index/",
// "quarantine/", and "admin/" with "settings.dat", "statistics.dat", "states.dat",
// "file_lock.txt" and "disk_reserve.dat". A directory counts as a pool when it has an "admin"
// sub-directory.
//
// The record has no lock. Its fields are set while the pool opens and only read afterwards;
// each object it holds locks itself.
#pragma once
#include <atomic>
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_types.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct file_object file_object_t;
typedef struct trm_thread trm_thread_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_observe trm_observe_t;
typedef struct trm_quarantine trm_quarantine_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_settings_array dun_settings_array_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_states dun_states_t;
typedef struct dun_access dun_access_t;
typedef struct dun_index dun_index_t;
typedef struct dun_cluster_cache dun_cluster_cache_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_master_journal dun_master_journal_t;
typedef struct dun_integrity dun_integrity_t;
typedef struct dun_retrieve_queue dun_retrieve_queue_t;
typedef struct dun_work_queue dun_work_queue_t;
typedef struct dun_verify_scrub dun_verify_scrub_t;
typedef struct dun_pattern_blocklet_matcher dun_pattern_blocklet_matcher_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
namespace dun {
class BlockletExtractor;
}

enum : uint32_t {
    DUN_DUNMERE_GUARD_HEAD = 0xB537D0A7,
    DUN_DUNMERE_GUARD_TAIL = 0x88F01B43,
    DUN_DUNMERE_DEAD_HEAD = 0x4AC82F58,
    DUN_DUNMERE_DEAD_TAIL = 0x770FE4BC,
};

typedef struct dun_dunmere {
    uint32_t head_guard;
    int32_t verbose;                      // non-zero: one log line per BLOB on the BLOB paths
    rope_t *root_directory;               // as the caller gave it, ending in "/"
    rope_t *blob_directory;               // root + "blobs/"
    rope_t *cluster_directory;            // root + "clusters/"
    rope_t *index_directory;              // root + "index/"
    rope_t *settings_file;                // root + "admin/settings.dat"
    rope_t *statistics_file;              // root + "admin/statistics.dat"
    rope_t *states_file;                  // root + "admin/states.dat"
    rope_t *lock_file;                    // root + "admin/file_lock.txt"
    dun_settings_t *settings;             // in force
    dun_settings_t *scratch_settings;     // where new settings are assembled and checked
    dun_states_t *states;
    uint64_t hash_width;                  // bytes of a blocklet hash in this pool
    dun_access_t *access;
    file_object_t *lock;                  // the lock file, locked while the pool is open
    dun_statistics_t *statistics;         // saved to the statistics file at close
    int32_t compression_function;         // 0: no compression
    blocklet_parser_t *blocklet_parser;
    int32_t signature_function;
    dun_index_t *index;
    dun_cluster_cache_t *cluster_cache;
    trm_quarantine_t *quarantine;
    dun_blob_tree_t *blob_tree;
    trm_observe_t *observe;
    dun_master_journal_t *master_journal;
    dun_integrity_t *integrity;
    dun::BlockletExtractor *blocklet_extractor;
    dun_retrieve_queue_t *retrieve_queue;
    dun_work_queue_t *work_queue;
    dun_verify_scrub_t *scrub_scheduler;
    uint64_t memory_baseline;             // bytes in use in the memory banks at creation
    dt_t opened_time;                     // when the open made the record
    trm_thread_t *background_thread;      // optional
    std::atomic<bool> background_started;
    std::atomic<bool> background_finished;
    // The check after an unclean shutdown could not write for want of space: the pool serves
    // reads and deletes, and the check runs again on the background thread once the pool's
    // room (reserve and free space) is more than it was then. Under background_mutex.
    trm_mutex_t *background_mutex;        // starting and joining the background thread
    bool background_closed;               // the close has joined it: none starts again
    std::atomic<bool> recovery_waits_for_room;
    uint64_t recovery_room;               // the room when it last could not write
    log_t *recovery_log;                  // the open's, which outlives the pool's close
    uint32_t check_word;                  // cleared at close
    dun_pattern_blocklet_matcher_t *pattern_matcher;
    dun_blocklet_filter_t *blocklet_filter;
    // Blocklet bytes the pool's parsed stores took since their last termination, disk and
    // statistics checks; shared by every store of the pool without a lock.
    std::atomic<uint64_t> store_progress_bytes;
    uint32_t tail_guard;
} dun_dunmere_t;

// Fatal on a bad record. `depth` is TRM_CHECK_GUARDS or TRM_CHECK_SHALLOW (both check the
// same); anything else is a programming error.
void dun_dunmere_check(const dun_dunmere_t *pool, uint32_t depth);

// Names and settings at their defaults; every object field NULL.
dun_dunmere_t *dun_dunmere_create(const char *root);
// The objects the open sequence made must be closed already.
void dun_dunmere_destroy(dun_dunmere_t *pool);
// NULL when `path` (an absolute directory path ending in "/") holds a pool: code 4 for a bad
// path, 10003 when there is no directory, 10007 when it has no "admin" or cannot be tested.
errstack_t *dun_dunmere_check_directory(const char *path);

// ---------------------------------------------------------------------------------------
// Settings

// Whether `proposed` may replace the settings in force: create-time settings unchanged and
// neither tenure threshold raised (code -1), every rule kept and the change allowed (code 9),
// and the cluster header space fits the states. Warns when the compression is turned on or
// off against the compression the pool was created with.
errstack_t *dun_dunmere_verify_settings(dun_dunmere_t *pool, log_t *log, const dun_settings_t *proposed);
// Writes the settings in force with the array applied to the settings file; the settings in
// force stay as they were. A change of ClusterFatBlockletPercent_ requests a cluster table
// verify (state 30). Invalid settings are code 9. `validate` clear skips the pool's own checks
// and is a programming error outside debugging.
errstack_t *dun_dunmere_write_settings(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log,
                                       bool validate);
errstack_t *dun_dunmere_write_settings_checked(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log);
// Loads the file named by INIFilePath (relative to the root unless absolute) into the
// key/value parameters; a missing file is only warned about.
errstack_t *dun_dunmere_load_extra_parameters(log_t *log, const char *root, const dun_settings_t *settings);

// 10013 once DUN_STAT_DISK has reached MaxDisk (0: no limit).
errstack_t *dun_dunmere_check_disk_usage(dun_dunmere_t *pool);

// ---------------------------------------------------------------------------------------
// Accessors

const dun_settings_t *dun_dunmere_get_settings(const dun_dunmere_t *pool);
int64_t dun_dunmere_get_setting(const dun_dunmere_t *pool, uint64_t id);
uint64_t dun_dunmere_get_tag_width(const dun_dunmere_t *pool);
uint64_t dun_dunmere_get_hash_width(const dun_dunmere_t *pool);
int32_t dun_dunmere_get_compression_function(const dun_dunmere_t *pool);
bool dun_dunmere_is_compressed(const dun_dunmere_t *pool);
int32_t dun_dunmere_get_signature_function(const dun_dunmere_t *pool);
int32_t dun_dunmere_is_verbose(const dun_dunmere_t *pool);
uint32_t dun_dunmere_get_check_word(const dun_dunmere_t *pool);
dun_access_t *dun_dunmere_get_access(const dun_dunmere_t *pool);
dun_statistics_t *dun_dunmere_get_statistics(const dun_dunmere_t *pool);
dun_states_t *dun_dunmere_get_states(const dun_dunmere_t *pool);
dun_index_t *dun_dunmere_get_index(const dun_dunmere_t *pool);
dun_cluster_cache_t *dun_dunmere_get_cluster_cache(const dun_dunmere_t *pool);
dun_blob_tree_t *dun_dunmere_get_blob_tree(const dun_dunmere_t *pool);
dun_master_journal_t *dun_dunmere_get_master_journal(const dun_dunmere_t *pool);
trm_quarantine_t *dun_dunmere_get_quarantine(const dun_dunmere_t *pool);
dun_integrity_t *dun_dunmere_get_integrity(const dun_dunmere_t *pool);
blocklet_parser_t *dun_dunmere_get_blocklet_parser(const dun_dunmere_t *pool);
dun::BlockletExtractor *dun_dunmere_get_blocklet_extractor(const dun_dunmere_t *pool);
dun_retrieve_queue_t *dun_dunmere_get_retrieve_queue(const dun_dunmere_t *pool);
dun_work_queue_t *dun_dunmere_get_work_queue(const dun_dunmere_t *pool);
dun_pattern_blocklet_matcher_t *dun_dunmere_get_pattern_matcher(const dun_dunmere_t *pool);
dun_blocklet_filter_t *dun_dunmere_get_blocklet_filter(const dun_dunmere_t *pool);
const char *dun_dunmere_get_settings_file(const dun_dunmere_t *pool);
// Copies the root directory into an empty rope.
void dun_dunmere_format_path(const dun_dunmere_t *pool, rope_t *rope);
// The pool's background thread has started and not yet finished.
bool dun_dunmere_background_running(const dun_dunmere_t *pool);
// The pool's check after an unclean shutdown could not write for want of space and waits for
// room: it serves reads and deletes meanwhile (dun_verify_after_open).
bool dun_dunmere_recovery_waits_for_room(const dun_dunmere_t *pool);

// New ropes: the root joined with the fixed name, for the pool's create and open sequence.
rope_t *dun_dunmere_settings_file_name(const char *root);
rope_t *dun_dunmere_lock_file_name(const char *root);
rope_t *dun_dunmere_statistics_file_name(const char *root);
rope_t *dun_dunmere_states_file_name(const char *root);
rope_t *dun_dunmere_disk_reserve_file_name(const char *root);
rope_t *dun_dunmere_clusters_directory_name(const char *root);
rope_t *dun_dunmere_quarantine_directory_name(const char *root);

// Changes the settings of an open pool at run time: the array applied to a copy of the
// settings in force must verify (else code 9, "The settings provided are invalid."), and leave
// every setting that cannot change at run time as it is (else code 7, "<name> can only be
// changed locally."); then the settings file is rewritten, the changed run-time settings are
// taken into the settings in force, the extra parameters are loaded again, and the work queue,
// the cluster cache and the scrub scheduler the record holds take the new values. Every
// failure gets "Error updating settings." pushed last; what was done before it stays done.
// Updates of all pools are serialised; a changed value is stored whole into the settings in
// force, so that readers (which never lock) see the old value or the new one and nothing else
// changes under them.
errstack_t *dun_dunmere_update_settings(dun_dunmere_t *pool, const dun_settings_array_t *array, log_t *log);

// ---------------------------------------------------------------------------------------
// Memory: what the registry's low-memory hook asks of an open pool

// Fills the DUN_MEMORY_TABLE_WORDS words of `table`: the index's and the cluster cache's
// figures, and in the first word the estimated total of the pool.
void dun_dunmere_get_memory_usage(dun_dunmere_t *pool, uint64_t *table);
// The index cache mode in which the pool's index adds new cycles.
uint32_t dun_dunmere_get_index_cache_mode(dun_dunmere_t *pool);
// The cluster body tree of the pool's cluster cache (which opens if needed).
errstack_t *dun_dunmere_get_cluster_body_tree(dun_dunmere_t *pool, log_t *log, dun_cluster_body_tree_t **out);

// Index cycles the pool's index cache holds in a cache mode.
uint64_t dun_dunmere_get_mode_cycle_count(dun_dunmere_t *pool, uint32_t mode);
// Asks the index to give memory back and, only when it gave nothing, the cluster cache; true
// when either did (false with neither).
bool dun_dunmere_release_memory(dun_dunmere_t *pool);

// A pool record without an index (for the cycle count) or without a cluster cache (for the
// cache's share of the release) answers through these hooks when they are installed: the
// engine's tests stand in for a pool's index and caches with them. Without hooks such a pool
// holds no cycles and gives nothing back. Install before any pool is registered and remove
// after the last has left.
typedef struct dun_dunmere_memory_hooks {
    uint64_t (*mode_cycle_count)(void *context, dun_dunmere_t *pool, uint32_t mode);
    bool (*release_memory)(void *context, dun_dunmere_t *pool);
    void *context;
} dun_dunmere_memory_hooks_t;
// The record is copied; NULL removes the hooks.
void dun_dunmere_set_memory_hooks(const dun_dunmere_memory_hooks_t *hooks);
