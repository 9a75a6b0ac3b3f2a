// dunmere/lib/dun_liberate.h: liberation, the mark and sweep that frees blocklets no BLOB refers
// to in a pool without reference counts. One pass per group of clusters: "buildfltr" threads
// feed every BLOB's blocklets, one sub-tree after another, to the pool's blocklet filter (built
// for the group), then "updaterefs" threads bring each cluster's reference state into line
// with the filter through the cluster view, compacting changed clusters unless that is
// deferred.
//
// The run belongs to a background thread "liberate"; the caller starts it, polls its status,
// cancels it and stops (joins) it. Between start and stop the transaction holds an operation of
// the verify kind, so a verify or a second liberation is refused meanwhile.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_transaction dun_transaction_t;
typedef struct trm_thread trm_thread_t;
typedef struct dun_liberate dun_liberate_t;

enum : uint32_t {
    DUN_LIBERATE_GUARD_HEAD = 0x92915F8E,
    DUN_LIBERATE_GUARD_TAIL = 0x05A68A88,
    DUN_LIBERATE_DEAD_HEAD = 0x6D6EA071,
    DUN_LIBERATE_DEAD_TAIL = 0xFA597577,
    DUN_LIBERATE_IDLE = 0x02F478EB,
    DUN_LIBERATE_STARTED = 0x0FB17236,
    DUN_LIBERATE_OPTION_DEFER_COMPACTION = 1,
};

// Seven slots, copied out whole: the run state word (0 before the first start), clusters per
// pass, BLOBs in the pool at the pass's start, BLOBs marked in this pass, clusters to liberate,
// clusters swept over all passes, and the pass number from 1.
typedef struct dun_liberate_status {
    uint64_t slots[7];
} dun_liberate_status_t;

enum : uint32_t {
    DUN_LIBERATE_SLOT_STATE = 0,
    DUN_LIBERATE_SLOT_CLUSTERS_PER_PASS = 1,
    DUN_LIBERATE_SLOT_BLOBS = 2,
    DUN_LIBERATE_SLOT_MARKED = 3,
    DUN_LIBERATE_SLOT_CLUSTERS = 4,
    DUN_LIBERATE_SLOT_SWEPT = 5,
    DUN_LIBERATE_SLOT_PASS = 6,
};

dun_liberate_t *dun_liberate_create(void);
void dun_liberate_destroy(dun_liberate_t *liberate);
void dun_liberate_check(const dun_liberate_t *liberate);

// `clusters` (u32 numbers, copied) or NULL for every cluster; `defer_compaction` leaves changed
// clusters to a later compaction. The pool must run without reference counts. A "liberate"
// thread that cannot start is code 10009: the operation is ended and the context stays idle.
errstack_t *dun_liberate_start(dun_liberate_t *liberate, dun_transaction_t *transaction, log_t *log,
                               dun_statistics_t *statistics, const array_t *clusters, bool defer_compaction);
errstack_t *dun_liberate_get_status(dun_liberate_t *liberate, dun_liberate_status_t *status);
errstack_t *dun_liberate_cancel(dun_liberate_t *liberate);
// Joins the run and returns its result; a cancelled run without an error is code 10017.
errstack_t *dun_liberate_stop(dun_liberate_t *liberate);
bool dun_liberate_is_started(const dun_liberate_t *liberate);

// Create, start, stop and destroy: liberation run to completion on the caller's thread.
errstack_t *dun_liberate_run(dun_transaction_t *transaction, log_t *log, dun_statistics_t *statistics,
                             const array_t *clusters, bool defer_compaction);

// How the background thread is started (a test can make it fail); NULL restores the default.
typedef trm_thread_t *(*dun_liberate_thread_start_fn)(void (*body)(void *), void *argument);
void dun_liberate_set_thread_start(dun_liberate_thread_start_fn start);

// Tests: called by a marking thread after each BLOB it marked, with the pass's count so far
// (a test can cancel at a chosen point); NULL for none.
typedef void (*dun_liberate_marked_hook_fn)(dun_liberate_t *liberate, uint64_t marked);
void dun_liberate_set_marked_hook(dun_liberate_marked_hook_fn hook);
// Tests: called by a sweeping thread once it has dealt with a cluster, with the cluster's
// number (a test can let go of a cluster it held); NULL for none.
typedef void (*dun_liberate_swept_hook_fn)(dun_liberate_t *liberate, uint32_t cluster);
void dun_liberate_set_swept_hook(dun_liberate_swept_hook_fn hook);
