// dunmere/lib/dun_cluster_header_log.h: where a pool keeps its cluster headers on disk, a
// circular log of fixed-size entries, each one serialised cluster header behind a 64-byte
// entry header (dun_cluster_header_log_header.h). Files: the disk array
// "<pool>cluster_headers" (".dat"), with no header of its own: block n is the entry at log
// offset n. The header index (dun_cluster_header_index.h) says which entry is current for
// each cluster.
//
// A changed header is never written in place: it is appended at the tail and the index moves
// the cluster to the new entry, so the older entry goes stale. Space is reclaimed at the head:
// stale entries there are overwritten, current ones are first copied forward to the tail
// (rewriting), fed by the read-ahead thread "CHL_read". A rewritten entry's old copy is the
// only durable one until the log is synced, so the tail never passes the guard (the head as
// it was at the last sync) without a sync first.
//
// One mutex guards the log's state; a cluster number in the locked-cluster set is locked
// against reads and moves of its entry, and disk I/O of writes and read-ahead runs with the
// mutex released and the clusters locked. The log's mutex comes before the index's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_cluster_header_log_header.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_cache dun_cluster_cache_t;
typedef struct dun_cluster_pool dun_cluster_pool_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;
typedef struct trm_quarantine trm_quarantine_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;

enum : uint32_t {
    DUN_CLUSTER_HEADER_LOG_GUARD_HEAD = 0x77A78EB8,
    DUN_CLUSTER_HEADER_LOG_GUARD_TAIL = 0x0399DA3E,
    DUN_CLUSTER_HEADER_LOG_DEAD_HEAD = 0x88587147,
    DUN_CLUSTER_HEADER_LOG_DEAD_TAIL = 0xFC6625C1,
    DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_HEAD = 0x442C8D68,
    DUN_CLUSTER_HEADER_LOG_ITERATOR_GUARD_TAIL = 0x827E3D07,
    DUN_CLUSTER_HEADER_LOG_ITERATOR_DEAD_HEAD = 0xBBD37297,
    DUN_CLUSTER_HEADER_LOG_ITERATOR_DEAD_TAIL = 0x7D81C2F8,
    DUN_CLUSTER_HEADER_LOG_NO_OFFSET = 0xFFFFFFFF,   // no entry; no head; no guard
    // The rewrite count of an index record rebuilt from an entry whose header was unreadable;
    // rewrites of an entry stop counting one below it.
    DUN_CLUSTER_HEADER_LOG_REBUILT_REWRITE_COUNT = 0xFFFFFFFF,
};

#define DUN_CLUSTER_HEADER_LOG_NAME "cluster_headers"
#define DUN_CLUSTER_HEADER_LOG_SUFFIX ".dat"
#define DUN_CLUSTER_HEADER_LOG_DUMP_DIRECTORY "cluster_headers_dump/"

// A serialised cluster header on its way into the log, and how rewrites travel inside it: the
// entry buffer holds the log's entry size S, the serialised header at byte 64 and bytes 0-63
// free for the entry header, which the append fills in.
typedef struct dun_cluster_header_log_record {
    uint32_t cluster;
    uint32_t marker;   // DUN_CLUSTER_HEADER_LOG_MARKER_*: set by the append (new or existing)
    uint8_t *entry;
    uint32_t rewrite_count;
    uint32_t flags;
} dun_cluster_header_log_record_t;

typedef struct dun_cluster_header_log dun_cluster_header_log_t;
typedef struct dun_cluster_header_log_iterator dun_cluster_header_log_iterator_t;

// What the log holds in memory: the read-ahead entries (held x S) and the index's two maps.
typedef struct dun_cluster_header_log_memory {
    uint64_t read_ahead;
    uint64_t index;
} dun_cluster_header_log_memory_t;

// ---------------------------------------------------------------------------------------
// Files, settings and sizes

// Checks the settings, then creates the log's disk array and the header index file, both
// empty; their bytes go to DUN_STAT_DISK. The pool directory ends in '/'.
errstack_t *dun_cluster_header_log_create(dun_statistics_t *statistics, dun_settings_t *settings,
                                          dun_states_t *states, log_t *log, const char *pool_directory);
// Code 9 when the settings cannot hold the header space: a critical threshold at or above the
// low-space one, or a read-ahead buffer smaller than one entry.
errstack_t *dun_cluster_header_log_check_settings(const dun_settings_t *settings, dun_states_t *states);
// ClusterHeaderVersion_; anything but 2 is a programming error.
int64_t dun_cluster_header_log_check_version(const dun_settings_t *settings);
// S: the cluster header block size (capacity x (4 + record size) + 200, rounded up).
uint64_t dun_cluster_header_log_entry_size(const dun_settings_t *settings, dun_states_t *states);

// ---------------------------------------------------------------------------------------
// Open and close

// Brings the log back to a consistent state after any stop: the true tail from the entries,
// the index opened and rebuilt where it lacks entries, the read-ahead thread started, entries
// moved when the log is critically full, and the log reconciled with the body tree's prepared
// limit. On failure *out is NULL and everything built so far is undone. The body tree,
// cluster pool, quarantine manager (may be NULL: no forensics), settings, states and
// statistics are borrowed.
errstack_t *dun_cluster_header_log_open(dun_cluster_body_tree_t *body_tree, dun_cluster_pool_t *cluster_pool,
                                        trm_quarantine_t *quarantine, log_t *log, dun_settings_t *settings,
                                        dun_states_t *states, dun_statistics_t *statistics,
                                        const char *pool_directory, dun_cluster_header_log_t **out);
// Stops the thread, closes the index (which syncs it) and the files; the first error. The log
// is freed in any case.
errstack_t *dun_cluster_header_log_close(dun_cluster_header_log_t *chl, log_t *log);
void dun_cluster_header_log_check(const dun_cluster_header_log_t *chl);

// ---------------------------------------------------------------------------------------
// Appending

// A new entry buffer (S bytes, free it with trm_mem_free) holding the cluster's serialised
// header at byte 64.
uint8_t *dun_cluster_header_log_serialise(dun_cluster_header_log_t *chl, dun_cluster_t *cluster);
// Appends the records' headers, in order, rewriting entries from the head first when space is
// low. Not re-entrant. A failed write changes no state, and the caller may append again.
errstack_t *dun_cluster_header_log_append(dun_cluster_header_log_t *chl, log_t *log,
                                          dun_cluster_header_log_record_t *records, uint64_t count);
// Syncs the log's files and, with `also_index`, the header index.
errstack_t *dun_cluster_header_log_sync(dun_cluster_header_log_t *chl, log_t *log, bool also_index);
// The next append reads the rewrite ratio and the low-space grades again.
void dun_cluster_header_log_settings_changed(dun_cluster_header_log_t *chl);

// The cluster cache the read-ahead may serialise headers from instead of reading them. Both
// wait until the read-ahead thread is idle.
void dun_cluster_header_log_attach_cache(dun_cluster_header_log_t *chl, dun_cluster_cache_t *cache);
void dun_cluster_header_log_detach_cache(dun_cluster_header_log_t *chl);

// Until the cluster cache is part of the engine, the read-ahead reaches an attached cache
// through these calls, installed once for the process (NULL: headers always come from disk).
typedef struct dun_cluster_header_log_cache_calls {
    bool (*is_open)(dun_cluster_cache_t *cache);
    // The cluster, checked out, when the cache holds its header and nobody has it checked
    // out (never waits); NULL otherwise.
    dun_cluster_t *(*check_out)(dun_cluster_cache_t *cache, log_t *log, uint32_t cluster);
    void (*check_in)(dun_cluster_cache_t *cache, dun_cluster_t *cluster);
} dun_cluster_header_log_cache_calls_t;
void dun_cluster_header_log_set_cache_calls(const dun_cluster_header_log_cache_calls_t *calls);

// A seam for the tests: a reader calls it once it holds its cluster, with the log's mutex
// released (`waiting` false), and a locker that finds its cluster held calls it with the mutex
// held just before it waits (`waiting` true). NULL (the default) calls nothing.
typedef void (*dun_cluster_header_log_lock_hook_fn)(dun_cluster_header_log_t *chl, uint32_t cluster, bool waiting);
void dun_cluster_header_log_set_lock_hook(dun_cluster_header_log_lock_hook_fn hook);

// ---------------------------------------------------------------------------------------
// Accessors

uint64_t dun_cluster_header_log_get_cluster_count(dun_cluster_header_log_t *chl);
uint32_t dun_cluster_header_log_get_highest_cluster(dun_cluster_header_log_t *chl);
// The cluster's log offset, or DUN_CLUSTER_HEADER_LOG_NO_OFFSET.
uint32_t dun_cluster_header_log_get_offset(dun_cluster_header_log_t *chl, uint32_t cluster);
// The log's bytes plus the index file's.
uint64_t dun_cluster_header_log_get_disk_size(dun_cluster_header_log_t *chl);
// A new rope naming the file that holds the cluster's entry, and the entry's byte offset in
// it; NULL when the cluster has no entry.
rope_t *dun_cluster_header_log_locate(dun_cluster_header_log_t *chl, uint32_t cluster, uint64_t *byte_offset);
void dun_cluster_header_log_get_memory(dun_cluster_header_log_t *chl, dun_cluster_header_log_memory_t *report);

// ---------------------------------------------------------------------------------------
// Reads, repair and forensics

// `count` consecutive entries from `first` into the buffer (count x S bytes).
errstack_t *dun_cluster_header_log_read_entries(dun_cluster_header_log_t *chl, log_t *log, uint64_t first,
                                                uint64_t count, uint8_t *buffer);
// The cluster's header in a cluster object from the pool (incomplete). A missing or damaged
// header is rebuilt from the cluster's body (logged, with forensics) and comes back modified;
// a cluster never stored comes back with an empty header.
errstack_t *dun_cluster_header_log_read(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                        dun_cluster_t **out);
// The full reader: the raw entry (a new S-byte buffer, trm_mem_free it; NULL when the cluster
// has none), its offset (DUN_CLUSTER_HEADER_LOG_NO_OFFSET when none) and, when `out` is given,
// the cluster as dun_cluster_header_log_read gives it. Each out may be NULL.
errstack_t *dun_cluster_header_log_read_entry(dun_cluster_header_log_t *chl, log_t *log, uint32_t cluster,
                                              uint8_t **entry, uint64_t *offset, dun_cluster_t **out);
// A quarantine event named `event_name` with the pool's settings, states and statistics, the
// entry image (or a note that there is none) and the log's slice around the offset. Failures
// are logged and dropped.
void dun_cluster_header_log_collect_forensics(dun_cluster_header_log_t *chl, const char *event_name,
                                              uint32_t cluster, uint64_t offset, const uint8_t *entry, log_t *log);
// Adds the cluster's entry (and, with `with_slice`, the log's slice around it) to the event.
errstack_t *dun_cluster_header_log_attach_to_event(dun_cluster_header_log_t *chl, trm_quarantine_event_t *event,
                                                   uint32_t cluster, bool with_slice, log_t *log);
// A cluster from the pool loaded from an entry image that is known to be good.
dun_cluster_t *dun_cluster_header_log_cluster_from_entry(dun_cluster_header_log_t *chl, uint32_t cluster,
                                                         const uint8_t *entry);

// ---------------------------------------------------------------------------------------
// The iterator: every indexed cluster once, first in log order from the head, then the others
// in ascending order; with `include_unindexed` every other number up to the limit as well.
// Each step takes the log's mutex, so it runs while appends go on.

dun_cluster_header_log_iterator_t *dun_cluster_header_log_iterator_create(dun_cluster_header_log_t *chl,
                                                                          uint32_t cluster_limit,
                                                                          bool include_unindexed);
// The highest cluster number the iterator's seen bitmap covers.
uint32_t dun_cluster_header_log_iterator_count(dun_cluster_header_log_iterator_t *iterator);
// The next cluster, 0 at the end.
uint32_t dun_cluster_header_log_iterator_next(dun_cluster_header_log_iterator_t *iterator);
void dun_cluster_header_log_iterator_destroy(dun_cluster_header_log_iterator_t *iterator);
