// dunmere/lib/dun_cluster_queue.h: the one path by which the cluster cache reads and writes
// clusters on disk. Writes (headers to the header log; bodies, truncations, allocation releases
// and temporary-file clean-ups to the body tree) are queued and carried out by background
// threads "clu_queue_bg"; reads run on the caller's thread but are registered, so that no two
// operations on one cluster touch the disk at once. A request for a cluster with a pending
// write is merged into it; header writes of many clusters travel in one append. Pending writes
// hold at most ClusterQueueSize bytes: blocking callers wait for room, non-blocking ones fail
// with code 17. A failed write stays queued, holding its bytes and its cluster, until a flush,
// a merge or a blocked request retries it, or until the queue is destroyed.
//
// The queue reads a cluster's number, its body length and its stored body size (the length
// last written to disk), and sets the stored body size when it queues a body write or a
// truncation.
//
// A body written safely (whole, through a temporary file) and a truncation change what the
// cluster's durable header may describe, so neither replaces the body before a header of the
// cluster queued after it is durable: the temporary file is written and waits beside the body,
// the truncation waits; the header write that follows makes its header durable (a flush of the
// header log) and then lets them settle the body. Until then reads are answered from the
// pending body, or from the body file cut to the truncated length, and a later write of the
// cluster replaces the waiting one (a truncated body grown again is written safely). The
// caller therefore queues the header after such a write, as the cluster cache does.
// Flushes wait for what a queued header will settle, not for writes no header settles yet.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster dun_cluster_t;
typedef struct dun_cluster_body dun_cluster_body_t;
typedef struct dun_cluster_body_tree dun_cluster_body_tree_t;
typedef struct dun_cluster_header_log dun_cluster_header_log_t;
typedef struct dun_cluster_header_log_record dun_cluster_header_log_record_t;

enum : uint32_t {
    DUN_CLUSTER_QUEUE_GUARD_HEAD = 0xda27d539,
    DUN_CLUSTER_QUEUE_GUARD_TAIL = 0xee4afbfa,
    DUN_CLUSTER_QUEUE_DEAD_HEAD = 0x25d82ac6,
    DUN_CLUSTER_QUEUE_DEAD_TAIL = 0x11b50405,
};

typedef struct dun_cluster_queue dun_cluster_queue_t;

// The disk operations the queue performs. The defaults call the body tree and the header log;
// tests put their own in place (for instance to count operations per cluster or to fail them).
typedef struct dun_cluster_queue_operations {
    void *context;
    errstack_t *(*body_read)(void *context, log_t *log, uint32_t cluster, dun_cluster_body_t *body);
    errstack_t *(*body_exists)(void *context, log_t *log, uint32_t cluster, bool *exists);
    errstack_t *(*body_read_random)(void *context, log_t *log, uint32_t cluster, uint64_t offset, uint64_t length,
                                    void *buffer, uint64_t *bytes);
    errstack_t *(*body_truncate)(void *context, log_t *log, uint32_t cluster, uint64_t length, int64_t size_delta);
    errstack_t *(*body_write)(void *context, log_t *log, uint32_t cluster, const dun_cluster_body_t *body,
                              bool temporary, int64_t *size_delta);
    errstack_t *(*body_shrink_allocation)(void *context, log_t *log, uint32_t cluster);
    errstack_t *(*body_delete_temporary)(void *context, log_t *log, uint32_t cluster);
    // A temporary body put in place once its header is durable.
    errstack_t *(*body_replace)(void *context, log_t *log, uint32_t cluster);
    errstack_t *(*header_read)(void *context, log_t *log, uint32_t cluster, dun_cluster_t **out);
    // A new entry image holding the cluster's serialised header (freed with trm_mem_free).
    uint8_t *(*header_serialise)(void *context, dun_cluster_t *cluster);
    // A cluster loaded from an image header_serialise made.
    dun_cluster_t *(*header_from_image)(void *context, uint32_t cluster, const uint8_t *image);
    errstack_t *(*header_append)(void *context, log_t *log, dun_cluster_header_log_record_t *records, uint64_t count);
    errstack_t *(*flush)(void *context, log_t *log);   // the header log's flush, then the tree's sync
} dun_cluster_queue_operations_t;

// What the queue holds in memory, added to the record by dun_cluster_queue_get_memory.
typedef struct dun_cluster_queue_memory {
    uint64_t bytes;
} dun_cluster_queue_memory_t;

errstack_t *dun_cluster_queue_create(dun_cluster_queue_t **out, log_t *log, dun_cluster_body_tree_t *body_tree,
                                     dun_cluster_header_log_t *header_log, dun_statistics_t *statistics,
                                     dun_settings_t *settings, dun_states_t *states);
// As dun_cluster_queue_create, with the disk operations given.
errstack_t *dun_cluster_queue_create_with(dun_cluster_queue_t **out, log_t *log,
                                          const dun_cluster_queue_operations_t *operations,
                                          dun_statistics_t *statistics, dun_settings_t *settings, dun_states_t *states);
// Waits for every write, stops the threads, logs and drops the failed entries (the cache
// flushes first and reports their errors), and frees the queue.
void dun_cluster_queue_destroy(dun_cluster_queue_t *queue, log_t *log);
void dun_cluster_queue_check(const dun_cluster_queue_t *queue);

errstack_t *dun_cluster_queue_write_header(dun_cluster_queue_t *queue, dun_cluster_t *cluster, bool blocking,
                                           log_t *log);
// On success the body belongs to the queue; on failure the caller keeps it.
errstack_t *dun_cluster_queue_write_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster,
                                         dun_cluster_body_t *body, bool shrink, bool safe, bool blocking);
errstack_t *dun_cluster_queue_truncate_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster);
errstack_t *dun_cluster_queue_shrink_allocation(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster);
errstack_t *dun_cluster_queue_delete_temporary(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster);
errstack_t *dun_cluster_queue_read_header(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster,
                                          dun_cluster_t **out);
errstack_t *dun_cluster_queue_read_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster,
                                        dun_cluster_body_t *body);
errstack_t *dun_cluster_queue_read_random(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster, uint64_t offset,
                                          uint64_t length, void *buffer, uint64_t *bytes);

errstack_t *dun_cluster_queue_flush(dun_cluster_queue_t *queue, log_t *log);
errstack_t *dun_cluster_queue_flush_cluster(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster);
errstack_t *dun_cluster_queue_flush_clusters(dun_cluster_queue_t *queue, log_t *log, const array_t *clusters);
bool dun_cluster_queue_has_writes(dun_cluster_queue_t *queue, uint32_t cluster);
bool dun_cluster_queue_is_progressing(dun_cluster_queue_t *queue);
void dun_cluster_queue_get_memory(dun_cluster_queue_t *queue, dun_cluster_queue_memory_t *record);
dun_cluster_body_tree_t *dun_cluster_queue_get_body_tree(const dun_cluster_queue_t *queue);
dun_cluster_header_log_t *dun_cluster_queue_get_header_log(const dun_cluster_queue_t *queue);
