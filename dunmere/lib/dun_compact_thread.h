// dunmere/lib/dun_compact_thread.h: the "compact_cluster" workers of a compaction
// (dun_compact.h). A worker compacts one assigned cluster at a time through the transaction's
// cluster view and keeps the errors of the clusters that failed; it goes on taking clusters
// after a failure, and the driver sees the kept error when it polls or collects.
//
// Hand-over: the awake variable is 1 while the worker is idle and 0 once a cluster is
// assigned; the shared active count tells the driver how many workers hold a cluster. A
// worker's counters and kept error are read only while it is idle.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct array array_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_cluster_view dun_cluster_view_t;

typedef struct dun_compact_thread dun_compact_thread_t;

enum : uint32_t {
    DUN_COMPACT_THREAD_GUARD_HEAD = 0x17C07385,
    DUN_COMPACT_THREAD_GUARD_TAIL = 0xB5758CD2,
    DUN_COMPACT_THREAD_DEAD_HEAD = 0xE83F8C7A,
    DUN_COMPACT_THREAD_DEAD_TAIL = 0x4A8A732D,
};

// Starts the worker; 10009 when the thread or its variable cannot be made.
errstack_t *dun_compact_thread_create(dun_compact_thread_t **out, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                      mutex_variable_t *active, log_t *log);
// The worker must be idle.
void dun_compact_thread_assign(dun_compact_thread_t *worker, uint32_t cluster);
// *idle when the worker holds no cluster; an idle worker hands back (and forgets) its kept error.
errstack_t *dun_compact_thread_poll_idle(dun_compact_thread_t *worker, bool *idle);
// Waits until the worker is idle, then hands back and clears its kept error and counters.
errstack_t *dun_compact_thread_collect(dun_compact_thread_t *worker, uint32_t *compactions_performed,
                                       uint64_t *space_reclaimed);
// Joins and frees the worker; returns its kept error.
errstack_t *dun_compact_thread_stop(dun_compact_thread_t *worker);
// Stops every worker of the array (elements dun_compact_thread_t *) in order, keeps the first
// error and destroys the array.
errstack_t *dun_compact_threads_stop(array_t *workers);
void dun_compact_thread_check(const dun_compact_thread_t *worker);
