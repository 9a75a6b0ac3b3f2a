// dunmere/lib/dun_cluster_body.h: the memory image of one cluster body: a buffer aligned to 512
// bytes and its size, which the body tree reads and writes with direct I/O. Whoever holds the
// body owns it: the cluster while it is complete, else the caller that took it.
//
// Also two settings calculations: the body capacity clusters use, and whether the cluster cache
// keeps its index.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;

enum : uint32_t {
    DUN_CLUSTER_BODY_GUARD_HEAD = 0xB7E85E98,
    DUN_CLUSTER_BODY_GUARD_TAIL = 0x61C3E933,
    DUN_CLUSTER_BODY_DEAD_HEAD = 0x4817A167,
    DUN_CLUSTER_BODY_DEAD_TAIL = 0x9E3C16CC,
    DUN_CLUSTER_BODY_ALIGNMENT = 512,
};

typedef struct dun_cluster_body {
    uint32_t head_guard;
    uint64_t size;
    uint8_t *data;   // NULL while nothing was allocated
    uint32_t tail_guard;
} dun_cluster_body_t;

void dun_cluster_body_check(const dun_cluster_body_t *body);

// The operations that can run short of memory return the store's out-of-memory error (code
// 10008) naming the call site's tag, and leave the body as it was.
dun_cluster_body_t *dun_cluster_body_create_empty(void);
errstack_t *dun_cluster_body_create(log_t *log, const char *site, uint64_t size, dun_cluster_body_t **out);
errstack_t *dun_cluster_body_duplicate(const dun_cluster_body_t *body, log_t *log, const char *site,
                                       dun_cluster_body_t **out);
uint8_t *dun_cluster_body_get_data(const dun_cluster_body_t *body);
uint64_t dun_cluster_body_get_size(const dun_cluster_body_t *body);
// Keeps the bytes up to the smaller size; a shortage is the memory layer's to handle.
void dun_cluster_body_set_size(dun_cluster_body_t *body, uint64_t size);
errstack_t *dun_cluster_body_resize(dun_cluster_body_t *body, log_t *log, const char *site, uint64_t size);
errstack_t *dun_cluster_body_copy_from(dun_cluster_body_t *body, log_t *log, const char *site, const void *bytes,
                                       uint64_t length);
void dun_cluster_body_destroy(dun_cluster_body_t *body);

// New bodies' pages made present on a thread of their own, for callers that fill clusters at
// speed: started and stopped in pairs; the thread runs while any start is not yet stopped.
void dun_cluster_body_prepare_start(void);
void dun_cluster_body_prepare_stop(void);

// Zeroed memory for the cluster modules' records and arrays (a shortage is the memory layer's
// to handle).
void *dun_cluster_alloc_zeroed(uint64_t length);

// ClusterBodySize rounded down to OptimumBlockTransferSize, at least one transfer unit.
uint64_t dun_cluster_body_size(const dun_settings_t *settings);
bool dun_cluster_cache_index_enabled(const dun_settings_t *settings);
