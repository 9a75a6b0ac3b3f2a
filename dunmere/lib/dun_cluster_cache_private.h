// dunmere/lib/dun_cluster_cache_private.h: the cluster cache's record and the internal steps
// that its reads and maintenance share with check-out and check-in.
#pragma once
#include <stdint.h>

#include "dunmere/lib/dun_cluster_cache.h"

typedef struct trm_mutex trm_mutex_t;
typedef struct condition condition_t;
typedef struct mutex_space mutex_space_t;
typedef struct trm_cache trm_cache_t;
typedef struct trm_bitmap trm_bitmap_t;
typedef struct dun_cluster_creator dun_cluster_creator_t;
typedef struct dun_cluster_pool dun_cluster_pool_t;
typedef struct dun_cluster_queue dun_cluster_queue_t;
typedef struct dun_cluster_preallocator dun_cluster_preallocator_t;
typedef struct dun_cluster_cache_index dun_cluster_cache_index_t;

// The header cache's data: the cluster and a snapshot of the figures its last check-in saw.
typedef struct dun_cluster_cache_entry {
    dun_cluster_t *cluster;
    uint8_t flags;       // the cluster flags as last reported to the cluster table
    uint8_t is_new;      // created here and without a blocklet at any check-in so far
    uint32_t blocklet_count;
    uint64_t live_length;
    uint64_t truncated_length;
    uint64_t data_end;
    uint32_t corrupt_count;
} dun_cluster_cache_entry_t;

struct dun_cluster_cache {
    uint32_t head_guard;
    trm_mutex_t *mutex;   // "cluster cache mutex"
    uint8_t open;
    condition_t *condition;
    mutex_space_t *busy;   // "clusters": a locked number is checked out or held by a walk
    dun_cluster_table_t *table;
    dun_cluster_body_tree_t *body_tree;
    dun_cluster_header_log_t *header_log;
    dun_cluster_creator_t *creator;
    dun_cluster_pool_t *pool;
    dun_cluster_queue_t *queue;
    dun_cluster_preallocator_t *preallocator;   // only with ClusterAllocateHighThreshold
    trm_quarantine_t *quarantine;
    dun::BlockletExtractor *extractor;
    dun_settings_t *settings;
    dun_states_t *states;
    dun_statistics_t *statistics;
    dun_integrity_t *integrity;
    uint64_t reserved;     // body unit x (body cache entries + loads and creations under way)
    uint64_t body_limit;   // ClusterBodyCacheSize
    uint32_t capacity;     // header capacity
    uint64_t body_unit;    // ClusterBodySize
    uint64_t transfer_unit;
    uint64_t max_gap;
    trm_cache_t *headers;   // number -> dun_cluster_cache_entry_t
    trm_cache_t *bodies;    // number -> number, the complete cached clusters
    dun_cluster_cache_index_t *index;
    dun_cluster_allocator_t *allocator;
    rope_t *root;
    log_t *log;
    trm_bitmap_t *upgrade;   // clusters already counted by the statistics upgrade
    uint8_t upgrade_deleted_bytes;
    uint8_t upgrade_deleted_clusters;
    uint8_t upgrade_usage;
    uint8_t warned;
    uint32_t tail_guard;
};

// Releases a busy number and wakes the waiters, under the cache mutex (held or taken here).
void dun_cluster_cache_release_locked(dun_cluster_cache_t *cache, uint32_t number);
void dun_cluster_cache_release(dun_cluster_cache_t *cache, uint32_t number);
bool dun_cluster_cache_try_busy(dun_cluster_cache_t *cache, uint32_t number);

// With the cache mutex held.
bool dun_cluster_cache_header_cache_full(dun_cluster_cache_t *cache);
dun_cluster_cache_entry_t *dun_cluster_cache_find_entry(dun_cluster_cache_t *cache, uint32_t number, bool age);
errstack_t *dun_cluster_cache_add_header(dun_cluster_cache_t *cache, log_t *log,
                                         const dun_cluster_cache_entry_t *entry);
errstack_t *dun_cluster_cache_reserve_body(dun_cluster_cache_t *cache, log_t *log, uint64_t size);
void dun_cluster_cache_unreserve_body(dun_cluster_cache_t *cache, uint64_t size);
void dun_cluster_cache_add_body_entry(dun_cluster_cache_t *cache, uint32_t number);
void dun_cluster_cache_remove_body_entry(dun_cluster_cache_t *cache, uint32_t number);
errstack_t *dun_cluster_cache_load_body(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster);
errstack_t *dun_cluster_cache_read_header(dun_cluster_cache_t *cache, log_t *log, dun_blob_budget_t *budget,
                                          dun_cluster_t **out, uint32_t number);
errstack_t *dun_cluster_cache_write_cluster(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster, bool copy,
                                            bool blocking);

// Without the mutex.
errstack_t *dun_cluster_cache_fill_entry(dun_cluster_cache_t *cache, log_t *log, dun_cluster_cache_entry_t *entry,
                                         dun_cluster_t *cluster, bool is_new);
void dun_cluster_cache_snapshot(dun_cluster_cache_entry_t *entry, const dun_cluster_t *cluster);
void dun_cluster_cache_update_usage_statistics(dun_cluster_cache_t *cache, log_t *log, const dun_cluster_t *cluster,
                                               const dun_cluster_cache_entry_t *entry, uint8_t flags);
errstack_t *dun_cluster_cache_update_flags(dun_cluster_cache_t *cache, log_t *log, dun_cluster_t *cluster,
                                           dun_cluster_cache_entry_t *entry, uint8_t flags);
bool dun_cluster_cache_compaction_changed(dun_cluster_cache_t *cache);
