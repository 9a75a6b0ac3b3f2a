// dunmere/lib/dun_verify_thread.h: a "verify_cluster" thread, the worker of a cluster tree
// verify. The dispatcher assigns it one cluster at a time; the thread checks it with its own
// cluster context and goes idle again. Hand-off runs only through the thread's awake variable
// (1 idle, 0 a cluster assigned) and the dispatcher's shared active-thread count, which the
// thread raises on assignment and lowers when it is done. The thread keeps its first error;
// the dispatcher takes it over only while the thread is idle.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_cluster_view dun_cluster_view_t;

typedef struct dun_verify_thread dun_verify_thread_t;

enum : uint32_t {
    DUN_VERIFY_THREAD_GUARD_HEAD = 0xBD014ABE,
    DUN_VERIFY_THREAD_GUARD_TAIL = 0xD74040A0,
    DUN_VERIFY_THREAD_DEAD_HEAD = 0x42FEB541,
    DUN_VERIFY_THREAD_DEAD_TAIL = 0x28BFBF5F,
};

// Code 10009 when the awake variable or the thread cannot be made (nothing is left behind).
errstack_t *dun_verify_thread_create(dun_verify_thread_t **out, dun_dunmere_t *pool, dun_cluster_view_t *view,
                                     dun_statistics_t *statistics, bool recovery, bool cluster_table_only,
                                     bool full, mutex_variable_t *active, log_t *log);
// The thread must be idle.
void dun_verify_thread_assign(dun_verify_thread_t *thread, uint32_t cluster);
// *idle; an idle thread hands over its kept error (or NULL).
errstack_t *dun_verify_thread_poll(dun_verify_thread_t *thread, bool *idle);
// Waits until the thread is idle, then hands over its kept error.
errstack_t *dun_verify_thread_wait(dun_verify_thread_t *thread);
// Stops and joins the thread and frees it; its kept error.
errstack_t *dun_verify_thread_destroy(dun_verify_thread_t *thread);
void dun_verify_thread_check(const dun_verify_thread_t *thread);
