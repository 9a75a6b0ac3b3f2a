// dunmere/lib/dun_cluster_cache.h: the cluster cache, the only way a local pool reaches its
// clusters. It keeps recent cluster headers (and the bodies of some) in memory, hands a cluster
// to one thread at a time (check-out, check-in), creates new clusters, writes changed ones
// through the cluster queue, and keeps the cluster table, the allocator and the cluster
// statistics in step with every cluster it takes back. It owns the cluster components that live
// on disk or run threads (table, body tree, header log, creator, pool, queue, preallocator,
// allocator, cache index).
//
// Lock order: a cluster's busy lock (the number in the busy set) before the cache mutex. A
// thread holding the cache mutex only try-locks busy numbers. No I/O runs under the cache mutex.
// Every release of a busy number broadcasts the condition under the cache mutex, so a waiter for
// header-cache room or body memory never sleeps through the release that made room.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

namespace dun {
class BlockletExtractor;
}

typedef struct log log_t;
typedef uint64_t trm_compress_set_t;
typedef struct array array_t;
typedef struct rope rope_t;
typedef struct trm_quarantine trm_quarantine_t;
typedef struct trm_quarantine_event trm_quarantine_event_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_integrity dun_integrity_t;
typedef struct dun_blocklet_filter dun_blocklet_filter_t;
typedef struct dun_blob_budget dun_blob_budget_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_context dun_cluster_context_t;
typedef struct dun_cluster_table dun_cluster_table_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;
typedef struct dun_cluster_header_log dun_cluster_header_log_t;
typedef struct dun_cluster_allocator dun_cluster_allocator_t;
typedef struct dun_session_journal_cache dun_session_journal_cache_t;

enum : uint32_t {
    DUN_CLUSTER_CACHE_GUARD_HEAD = 0xD732BACF,
    DUN_CLUSTER_CACHE_GUARD_TAIL = 0xE79AD5EE,
    DUN_CLUSTER_CACHE_DEAD_HEAD = 0x28CD4530,
    DUN_CLUSTER_CACHE_DEAD_TAIL = 0x18652A11,
};

// Check-out flags.
enum : uint32_t {
    DUN_CLUSTER_CACHE_COMPLETE = 0x01,         // the cluster comes back with its body
    DUN_CLUSTER_CACHE_CACHED_ONLY = 0x02,      // an uncached header gives no cluster (never with 0x01)
    DUN_CLUSTER_CACHE_NO_AGING = 0x04,         // look the header up without touching its age
    DUN_CLUSTER_CACHE_REFERENCED_ONLY = 0x08,  // a header read enters only referenced blocklets in the index
    DUN_CLUSTER_CACHE_RELOAD = 0x10,           // write and drop a cached copy, read the header again
    DUN_CLUSTER_CACHE_TRY = 0x20,              // a busy cluster gives no cluster at once
};

// Check-in flags.
enum : uint32_t {
    DUN_CLUSTER_CACHE_WRITE_NOW = 0x01,
};

// Cluster table update modes, as the cache passes them.
enum : uint32_t {
    DUN_CLUSTER_CACHE_TABLE_SILENT = 0x7C21923D,
    DUN_CLUSTER_CACHE_TABLE_CORRECT = 0x4B4F018E,
    DUN_CLUSTER_CACHE_TABLE_CORRECT_EMPTY = 0x26FE25EE,
};

// Words of the pool memory table the cache fills.
enum : uint32_t {
    DUN_MEMORY_CLUSTER_BODIES = 7,
    DUN_MEMORY_CLUSTER_HEADERS = 8,
    DUN_MEMORY_CLUSTER_CACHE_INDEX = 9,
    DUN_MEMORY_CLUSTER_READ_AHEAD = 10,
    DUN_MEMORY_CLUSTER_HEADER_INDEX = 11,
    DUN_MEMORY_CLUSTER_QUEUE = 12,
    DUN_MEMORY_CLUSTER_TABLE = 13,
};

typedef struct dun_cluster_cache dun_cluster_cache_t;

// ---------------------------------------------------------------------------------------
// Life cycle

// The cache is created closed, holding only its mutex; with `open_now` it is opened too.
errstack_t *dun_cluster_cache_create(dun_cluster_cache_t **out, log_t *log, dun_statistics_t *statistics,
                                     dun_states_t *states, rope_t *root, dun_settings_t *settings,
                                     dun_integrity_t *integrity, trm_quarantine_t *quarantine,
                                     dun::BlockletExtractor *extractor, bool open_now);
// Builds the caches and components; nothing happens when the cache is open. On a failure every
// component built so far is torn down in reverse order and the cache stays closed.
errstack_t *dun_cluster_cache_open(dun_cluster_cache_t *cache, log_t *log);
errstack_t *dun_cluster_cache_open_if_needed(dun_cluster_cache_t *cache, log_t *log);
bool dun_cluster_cache_is_open(dun_cluster_cache_t *cache);
// Writes every modified cluster, closes everything and frees the cache; the first error.
errstack_t *dun_cluster_cache_empty(dun_cluster_cache_t *cache, log_t *log);
void dun_cluster_cache_check(const dun_cluster_cache_t *cache);

// ---------------------------------------------------------------------------------------
// Access

// The cluster, busy until its check-in. No cluster and no error when 0x02 meets an uncached
// header, 0x20 a busy number or the budget refuses the header read.
errstack_t *dun_cluster_cache_check_out(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget,
                                        uint32_t number, uint32_t flags, dun_cluster_t **out);
errstack_t *dun_cluster_cache_get(dun_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                  dun_cluster_t **out);
errstack_t *dun_cluster_cache_check_in(dun_cluster_cache_t *cache, dun_cluster_t *cluster, uint32_t flags);
// A seam for the tests: called when a caller that needs room in the header cache found nothing
// it could remove, with the cache mutex held, just before it waits for a release. NULL (the
// default) calls nothing.
typedef void (*dun_cluster_cache_room_wait_hook_fn)(dun_cluster_cache_t *cache);
void dun_cluster_cache_set_room_wait_hook(dun_cluster_cache_room_wait_hook_fn hook);

// ---------------------------------------------------------------------------------------
// Writing

// Writes the listed (u32) cached clusters that are modified and waits until they are on disk.
errstack_t *dun_cluster_cache_flush_clusters(dun_cluster_cache_t *cache, log_t *log, const array_t *clusters);
errstack_t *dun_cluster_cache_flush_modified(dun_cluster_cache_t *cache, log_t *log);
errstack_t *dun_cluster_cache_evict_clean(dun_cluster_cache_t *cache, log_t *log);
errstack_t *dun_cluster_cache_flush_queue(dun_cluster_cache_t *cache, log_t *log);

// Calls `visit` for each cluster the cache holds (cache mutex held; `visit` must not reach the
// cache), with the usage lengths of its last check-in: what the live figures count it at, also
// while a writer holds it changed.
typedef void (*dun_cluster_cache_visit_fn)(void *context, const dun_cluster_t *cluster, uint64_t live_length,
                                           uint64_t truncated_length, uint64_t data_end);
void dun_cluster_cache_visit(dun_cluster_cache_t *cache, dun_cluster_cache_visit_fn visit, void *context);

// The session journal's questions: whether a cluster is on disk (held neither modified nor with
// a write pending), whether the cache keeps modified clusters, and a write of a list.
bool dun_cluster_cache_is_cluster_written(dun_cluster_cache_t *cache, uint32_t number);
bool dun_cluster_cache_holds_modified(dun_cluster_cache_t *cache);
// Fills the session journal's call table with the three calls over this cache.
void dun_cluster_cache_session_journal_calls(dun_cluster_cache_t *cache, dun_session_journal_cache_t *calls);

// ---------------------------------------------------------------------------------------
// Settings and memory

errstack_t *dun_cluster_cache_update_settings(dun_cluster_cache_t *cache, log_t *log);
bool dun_cluster_cache_release_memory(dun_cluster_cache_t *cache);
// Sets words 7 to 13 of the pool memory table (a table of DUN_MEMORY_TABLE_WORDS words).
void dun_cluster_cache_get_memory_usage(dun_cluster_cache_t *cache, uint64_t *table);
// Cached headers; the cluster pool's object count and the index's full flag as outs (left
// alone while the cache is not open).
uint64_t dun_cluster_cache_get_counts(dun_cluster_cache_t *cache, uint64_t *pool_count, bool *index_full);
uint64_t dun_cluster_cache_header_memory(const dun_settings_t *settings, dun_states_t *states);
uint32_t dun_cluster_cache_header_capacity(const dun_settings_t *settings, dun_states_t *states);
uint64_t dun_cluster_cache_body_count(const dun_settings_t *settings);

// ---------------------------------------------------------------------------------------
// Components and figures (each opens the cache if needed)

dun_cluster_table_t *dun_cluster_cache_get_cluster_table(dun_cluster_cache_t *cache, log_t *log);
errstack_t *dun_cluster_cache_get_body_tree(dun_cluster_cache_t *cache, log_t *log, dun_cluster_body_tree_t **out);
errstack_t *dun_cluster_cache_get_header_log(dun_cluster_cache_t *cache, log_t *log,
                                             dun_cluster_header_log_t **out);
errstack_t *dun_cluster_cache_get_allocator(dun_cluster_cache_t *cache, log_t *log, dun_cluster_allocator_t **out);
uint64_t dun_cluster_cache_get_cluster_count(dun_cluster_cache_t *cache, log_t *log);
uint32_t dun_cluster_cache_get_cluster_limit(dun_cluster_cache_t *cache, log_t *log);

// Statistics upgrade: the pool ends one upgrade (and then resets the matching pool state).
void dun_cluster_cache_finish_deleted_bytes_upgrade(dun_cluster_cache_t *cache);
void dun_cluster_cache_finish_deleted_clusters_upgrade(dun_cluster_cache_t *cache);
void dun_cluster_cache_finish_usage_upgrade(dun_cluster_cache_t *cache);

// ---------------------------------------------------------------------------------------
// Reads and maintenance of checked-out clusters (the caller holds the cluster, not the mutex)

// Fills the extractor's requests (32-byte elements) with the named blocklets' data: from the body
// in memory, or by merged, aligned range reads of the body file.
errstack_t *dun_cluster_cache_get_blocklets(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                            trm_compress_set_t algorithms, dun_cluster_context_t *context, array_t *requests);
errstack_t *dun_cluster_cache_complete(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster);
// Compacts or truncates; `done` when the unreferenced blocklets are gone (or there were none).
errstack_t *dun_cluster_cache_compact(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                      uint64_t *freed, bool *done);
// Applies the filter to one cluster the caller does not hold (a busy one is skipped: `busy`,
// when given, says so). With `keep`, a cluster left with reclaimable blocklets stays cached for
// compaction (`kept` when it was not cached before).
errstack_t *dun_cluster_cache_liberate_cluster(dun_cluster_cache_t *cache, dun_blocklet_filter_t *filter,
                                               log_t *log, uint32_t number, dun_statistics_t *statistics, bool keep,
                                               bool *modified, bool *kept, bool *busy = nullptr);
// A corrupt cluster (salvaged by the verification) is success with `corrupt` set.
errstack_t *dun_cluster_cache_verify_cluster(dun_cluster_cache_t *cache, log_t *log, dun_cluster_context_t *context,
                                             dun_cluster_t *cluster, bool verify_content, bool *corrupt);
errstack_t *dun_cluster_cache_verify_cluster_unlocked(dun_cluster_cache_t *cache, log_t *log,
                                                      dun_cluster_context_t *context, dun_cluster_t *cluster,
                                                      bool verify_content, bool *corrupt);
errstack_t *dun_cluster_cache_delete_temp_body(dun_cluster_cache_t *cache, log_t *log, uint32_t number);
// True when nobody holds the cluster, it is not cached modified and the queue has no work for it.
bool dun_cluster_cache_is_quiet(dun_cluster_cache_t *cache, uint32_t number);
// The cached clusters whose index entries hold the prefix, appended to `clusters` (u32).
uint32_t dun_cluster_cache_lookup_index(dun_cluster_cache_t *cache, const uint64_t *prefix, array_t *clusters);
uint64_t dun_cluster_cache_get_index_count(dun_cluster_cache_t *cache);
errstack_t *dun_cluster_cache_attach_header_log(dun_cluster_cache_t *cache, trm_quarantine_event_t *event,
                                                uint32_t number, log_t *log);
// The entry walk of the cache index's resize: enters the pair in the new map (`map`, a
// dun_blocklet_map_t) and goes on. The new map is sized for every old entry.
bool dun_cluster_cache_copy_index_entry(void *map, uint64_t prefix, uint32_t cluster);
