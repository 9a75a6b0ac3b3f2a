// dunmere/lib/dun_cluster_header_log_private.h: the cluster header log's object and the
// operations its source files share (appending, reads, open and close, read-ahead). Not for
// use outside the log.
//
// Every field below the mutex changes only under it. The read-ahead buffer's slots between
// the held runs belong to the read-ahead thread while it reads; the held runs belong to the
// appender, which turns them into rewrite records that point into the slots until the write
// that carries them is done and they are dropped.
#pragma once
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_cluster_header_log.h"

typedef struct condition condition_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct trm_thread trm_thread_t;
typedef struct trm_disk_array trm_disk_array_t;
typedef struct trm_buffered_disk_array trm_buffered_disk_array_t;
typedef struct dun_cluster_header_index dun_cluster_header_index_t;

// One read-ahead piece: consecutive log entries in consecutive buffer slots.
struct dun_chl_run {
    uint64_t first_slot;
    uint64_t offset;   // of the first entry
    uint64_t count;
    uint64_t used;     // entries already taken by a rewrite preparation
};

struct dun_cluster_header_log {
    uint32_t head_guard;
    dun_cluster_body_tree_t *body_tree;
    dun_cluster_pool_t *cluster_pool;
    trm_quarantine_t *quarantine;
    dun_settings_t *settings;
    dun_states_t *states;
    dun_statistics_t *statistics;
    bool analysis;                   // PoolType_ 1: bodies are not stored
    trm_mutex_t *mutex;              // "cluster header log mutex"
    condition_t *lock_condition;     // cluster locks, the thread's start, read-ahead arrival
    std::unordered_set<uint32_t> locked;
    bool appending;
    dun_cluster_cache_t *cache;

    // The read-ahead thread.
    condition_t *wake;
    trm_thread_t *thread;
    bool idle;
    bool stop;
    bool running;
    log_t *thread_log;

    uint64_t entry_size;   // S
    uint64_t min_read;     // entries

    // The read-ahead buffer: B slots of S bytes.
    uint64_t capacity;   // B
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<uint32_t> slot_clusters;   // 0 for a stale entry
    uint64_t held;
    uint64_t write_slot;
    std::deque<dun_chl_run> runs;
    uint64_t next_read;
    errstack_t *pending_error;

    dun_cluster_header_index_t *index;
    uint64_t log_count;   // entries the files hold; only grows
    uint64_t log_size;    // entries after which the tail wraps to 0
    uint64_t room_held;   // bytes the pool's disk reserve was last told to hold for the files
    trm_disk_array_t *array;
    trm_buffered_disk_array_t *buffered;

    uint64_t low;        // L, entries
    uint64_t critical;   // C, entries
    uint32_t base_ratio;
    uint32_t grades;
    bool settings_changed;
    uint64_t max_gap;    // G, entries

    uint64_t tail;              // the next offset to write
    uint64_t head;              // the oldest current entry, or DUN_CLUSTER_HEADER_LOG_NO_OFFSET
    uint64_t guard;             // the head at the last sync, or DUN_CLUSTER_HEADER_LOG_NO_OFFSET
    uint64_t next_time_stamp;

    bool roll_over_dump;
    std::string dump_directory;
    std::string files_directory;   // where the log's files are, with its "/"
    uint32_t tail_guard;
};

// Space accounting, in entries (mutex held).
uint64_t dun_chl_available(const dun_cluster_header_log_t *chl);
uint64_t dun_chl_writable(const dun_cluster_header_log_t *chl);
uint64_t dun_chl_above_critical(const dun_cluster_header_log_t *chl);
uint32_t dun_chl_rewrite_ratio(const dun_cluster_header_log_t *chl);
void dun_chl_recompute_head(dun_cluster_header_log_t *chl);
void dun_chl_recompute_log_size(dun_cluster_header_log_t *chl, uint64_t new_clusters);
// Has the pool's disk reserve hold back the room the files may still take before they hold the
// whole log, when it changed since the reserve was last told (mutex not held).
void dun_chl_hold_room(dun_cluster_header_log_t *chl);
// A tail at the log size becomes 0 (counted, logged, dumped when asked).
void dun_chl_roll_over(dun_cluster_header_log_t *chl, log_t *log);

// Writes k rewrites then j new headers (records[0..k+j)) as one piece at the tail and moves the
// state past what the index took. Mutex held on entry and return (released for the I/O).
// Without `lock` the clusters are not locked (only at open, where nothing runs in parallel).
errstack_t *dun_chl_write_entries(dun_cluster_header_log_t *chl, log_t *log, dun_cluster_header_log_record_t *records,
                                  uint64_t k, uint64_t j, bool lock);
// Syncs the body files the entries name, then the log's files, and moves the guard to the head
// as it was before (mutex held; released for the I/O when `release`).
errstack_t *dun_chl_sync_files(dun_cluster_header_log_t *chl, log_t *log, bool release);
// Entries as they are on disk, without counting reads.
errstack_t *dun_chl_read_raw(dun_cluster_header_log_t *chl, log_t *log, uint64_t first, uint64_t count,
                             uint8_t *buffer);
void dun_chl_count_rereads(dun_cluster_header_log_t *chl, log_t *log, uint64_t count);

// Locks one cluster for a reader, waiting while someone else has it; and unlocks it.
void dun_chl_lock_cluster(dun_cluster_header_log_t *chl, uint32_t cluster);
void dun_chl_unlock_cluster(dun_cluster_header_log_t *chl, uint32_t cluster);
// The tests' lock seam, or NULL.
dun_cluster_header_log_lock_hook_fn dun_chl_lock_hook();

// Read-ahead and rewriting (mutex held).
// The number of entries of a run from `start` (a current entry), at most `room`: it stops at
// the tail, at the log count, or where more than G stale entries follow the last current one.
// Notes each slot's cluster (0 stale) into `clusters`.
uint64_t dun_chl_count_run(dun_cluster_header_log_t *chl, uint64_t start, uint64_t room, uint32_t *clusters);
// Rewrite records for up to `w` current held entries, repairing damaged ones; *passed counts
// the stale ones passed over. The records point into the read-ahead buffer.
void dun_chl_prepare_rewrites(dun_cluster_header_log_t *chl, log_t *log, uint64_t w,
                              std::vector<dun_cluster_header_log_record_t> *records, uint64_t *passed);
// Drops the entries the last preparation used; forgets that it used them.
void dun_chl_drop_used(dun_cluster_header_log_t *chl);
void dun_chl_forget_used(dun_cluster_header_log_t *chl);
void dun_chl_drop_all(dun_cluster_header_log_t *chl);
// Wakes the thread when it is idle and waits until entries are held, the thread is idle
// again, or it kept an error.
void dun_chl_wait_read_ahead(dun_cluster_header_log_t *chl);
// Wakes an idle thread (clearing its idle flag).
void dun_chl_wake_thread(dun_cluster_header_log_t *chl);
// The thread's start (waits until it runs) and stop (joins it and drops what it held).
errstack_t *dun_chl_start_thread(dun_cluster_header_log_t *chl, log_t *log);
void dun_chl_stop_thread(dun_cluster_header_log_t *chl);
// Puts the entries of a run just read from the head into the read-ahead buffer (open only,
// while the thread is idle): returns the slot of its first entry.
uint64_t dun_chl_hold_run(dun_cluster_header_log_t *chl, uint64_t offset, uint64_t count);
uint8_t *dun_chl_slot(const dun_cluster_header_log_t *chl, uint64_t slot);

// A formatted event name or message part.
std::string dun_chl_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The cache calls installed for the process, or NULL.
const dun_cluster_header_log_cache_calls_t *dun_chl_cache_calls();

// The next rewrite count of an entry: one more, stopping one below the rebuilt mark.
uint32_t dun_chl_next_rewrite_count(uint32_t count);
