// dunmere/lib/dun_retrieve_queue.h: the retrieve queue, whose worker threads read blocklets
// cluster by cluster on behalf of jobs. A job is a set of retrieve-blocklet records; adding it
// sorts them and cuts them into one entry per cluster; the workers ("retrieve_queue", each with
// a cluster context of its own) take pending entries in order and read them through the
// session's transaction. A failed entry keeps its error and removes the pending entries of its
// job (entries already being read finish); waiting for a job returns the errors of its failed
// entries, first error first.
//
// With RetrieveQueueThreadCount 0 no worker runs and the caller that waits for a job reads its
// entries itself, so no job is left unserved.
//
// The queue's mutex ("retrieve queue mutex") guards its entries, counts, job numbers and stop
// flag; clusters are read outside it. Records stay the caller's and must live until the wait
// returns.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_retrieve_blocklet dun_retrieve_blocklet_t;
typedef struct dun_retrieve_queue dun_retrieve_queue_t;

enum : uint32_t {
    DUN_RETRIEVE_QUEUE_GUARD_HEAD = 0xA481E7B5,
    DUN_RETRIEVE_QUEUE_GUARD_TAIL = 0xF0AED4CB,
    DUN_RETRIEVE_QUEUE_DEAD_HEAD = 0x5B7E184A,
    DUN_RETRIEVE_QUEUE_DEAD_TAIL = 0x0F512B34,
    DUN_RETRIEVE_QUEUE_ENTRY_GUARD_HEAD = 0xFC9F2369,
    DUN_RETRIEVE_QUEUE_ENTRY_GUARD_TAIL = 0xDE8A4BF8,
    DUN_RETRIEVE_QUEUE_ENTRY_DEAD_HEAD = 0x0360DC96,
    DUN_RETRIEVE_QUEUE_ENTRY_DEAD_TAIL = 0x2175B407,
    DUN_RETRIEVE_QUEUE_THREAD_GUARD_HEAD = 0xD6516DCE,
    DUN_RETRIEVE_QUEUE_THREAD_GUARD_TAIL = 0xE0B285BA,
    DUN_RETRIEVE_QUEUE_THREAD_DEAD_HEAD = 0x29AE9231,
    DUN_RETRIEVE_QUEUE_THREAD_DEAD_TAIL = 0x1F4D7A45,
};

// Entry states.
enum : uint32_t {
    DUN_RETRIEVE_QUEUE_ACTIVE = 0,
    DUN_RETRIEVE_QUEUE_PENDING = 1,
    DUN_RETRIEVE_QUEUE_FAILED = 2,
};

// Starts RetrieveQueueThreadCount workers. The settings must outlive the queue.
errstack_t *dun_retrieve_queue_create(const dun_settings_t *settings, log_t *log, dun_retrieve_queue_t **out);
// Stops and joins the workers; jobs still queued are a programming error.
void dun_retrieve_queue_destroy(dun_retrieve_queue_t *queue);
// Registers the queue's hook (dun_hooks.h), through which a pool's close destroys its queue;
// creating a queue registers it too.
void dun_retrieve_queue_register_hooks(void);
void dun_retrieve_queue_check(const dun_retrieve_queue_t *queue);

// Sorts the records and queues them as one job; the job number (never 0, never one in use).
// The job value is the read mode the clusters are read with (dun_retrieve_blocklets.h).
uint64_t dun_retrieve_queue_add(dun_retrieve_queue_t *queue, dun_session_handle_t *session, uint64_t job_value,
                                dun_retrieve_blocklet_t *records, uint64_t count);
// Waits until no entry of the job is pending or being read; the errors of its failed entries.
errstack_t *dun_retrieve_queue_wait(dun_retrieve_queue_t *queue, uint64_t job);

// Tests: the worker count and the entries queued now (pending, active and failed).
uint64_t dun_retrieve_queue_get_thread_count(const dun_retrieve_queue_t *queue);
uint64_t dun_retrieve_queue_get_entry_count(dun_retrieve_queue_t *queue);
// Tests: where the search for the next job number starts.
void dun_retrieve_queue_set_next_job(dun_retrieve_queue_t *queue, uint64_t job);
