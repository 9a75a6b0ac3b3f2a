// dunmere/lib/dun_cluster_pool.h: two companions of the cluster code.
//
// The cluster pool recycles cluster objects: the cluster cache owns one, the cluster creator and
// the cluster header log take clusters from it, the cache puts them back. It never refuses a
// get (it makes a new cluster when none is idle), and idle clusters never hold a body. One
// mutex serialises every operation.
//
// The cluster context is one thread's scratch for work on blocklets: a signature object for the
// pool's hash function and a work buffer large enough for the largest blocklet element. Any
// thread that verifies, copies or re-hashes blocklets makes its own and passes it in.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct sgf sgf_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct object_pool object_pool_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_states dun_states_t;
typedef struct dun_cluster dun_cluster_t;

enum : uint32_t {
    DUN_CLUSTER_POOL_GUARD_HEAD = 0xA121A97D,
    DUN_CLUSTER_POOL_GUARD_TAIL = 0xD438590B,
    DUN_CLUSTER_POOL_DEAD_HEAD = 0x5EDE5682,
    DUN_CLUSTER_POOL_DEAD_TAIL = 0x2BC7A6F4,
    DUN_CLUSTER_CONTEXT_GUARD_HEAD = 0xD1BCF3DE,
    DUN_CLUSTER_CONTEXT_GUARD_TAIL = 0xE7C1970F,
    DUN_CLUSTER_CONTEXT_DEAD_HEAD = 0x2E430C21,
    DUN_CLUSTER_CONTEXT_DEAD_TAIL = 0x183E68F0,
};

typedef struct dun_cluster_pool {
    uint32_t head_guard;
    trm_mutex_t *mutex;   // "Cluster pool mutex."
    const dun_settings_t *settings;
    dun_states_t *states;
    object_pool_t *idle;
    uint64_t total;         // cluster objects that exist
    uint64_t outstanding;   // lent out
    uint64_t cluster_memory;
    uint32_t tail_guard;
} dun_cluster_pool_t;

typedef struct dun_cluster_context {
    uint32_t head_guard;
    sgf_t *signature;
    uint8_t *buffer;
    uint32_t buffer_size;   // MaximumBlockletLength + 4
    uint8_t analysis;       // PoolType_ is 1
    uint32_t tail_guard;
} dun_cluster_context_t;

// The pool. With `count` clusters made up front, reported as "Creating cluster pool" to the log.
errstack_t *dun_cluster_pool_create(const dun_settings_t *settings, dun_states_t *states, uint64_t count, log_t *log,
                                    dun_cluster_pool_t **out);
// An incomplete or complete cluster reset to the number.
dun_cluster_t *dun_cluster_pool_get(dun_cluster_pool_t *pool, uint32_t number, bool complete);
// A complete cluster's body is destroyed first.
void dun_cluster_pool_put(dun_cluster_pool_t *pool, dun_cluster_t *cluster);
// Shrinking needs that many idle clusters: code 1, unchanged, when too few are idle.
errstack_t *dun_cluster_pool_resize(dun_cluster_pool_t *pool, uint64_t count);
uint64_t dun_cluster_pool_get_memory(dun_cluster_pool_t *pool);
uint64_t dun_cluster_pool_get_total(dun_cluster_pool_t *pool);
// No cluster may be lent out.
void dun_cluster_pool_destroy(dun_cluster_pool_t *pool, log_t *log);
// The invariants, under the mutex.
void dun_cluster_pool_check(dun_cluster_pool_t *pool);

// The context: never fails (memory shortage is the allocator's to handle).
dun_cluster_context_t *dun_cluster_context_create(const dun_settings_t *settings);
void dun_cluster_context_destroy(dun_cluster_context_t *context);
void dun_cluster_context_check(const dun_cluster_context_t *context);
// Plain accessors, without a guard check.
sgf_t *dun_cluster_context_get_signature_context(const dun_cluster_context_t *context);
uint8_t *dun_cluster_context_get_buffer(const dun_cluster_context_t *context);
uint32_t dun_cluster_context_get_buffer_size(const dun_cluster_context_t *context);
bool dun_cluster_context_is_analysis(const dun_cluster_context_t *context);
