// lib_trelmoor_c/trm_array_file_queue.h: a pool of worker threads that run array-file reads,
// writes and syncs, so that one caller can keep several files busy and pay one wait for the
// whole batch. The caller takes a job id, queues any number of jobs under it and waits for the
// id; the wait gives back the first failed job's error and leaves no job of the id behind.
//
// The queue's mutex guards the job array, the counts, the last id and the stop flag; jobs run
// outside it, several at once on the same array file if so queued. Jobs start in the order they
// were queued.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct condition condition_t;
typedef struct iostat iostat_t;
typedef struct log log_t;
typedef struct trm_array_file trm_array_file_t;
typedef struct trm_mutex trm_mutex_t;

enum : uint32_t {
    TRM_ARRAY_FILE_QUEUE_GUARD_HEAD = 0xEB6B825C,
    TRM_ARRAY_FILE_QUEUE_GUARD_TAIL = 0xDDEDCE9B,
    TRM_ARRAY_FILE_QUEUE_DEAD_HEAD = 0x14947DA3,
    TRM_ARRAY_FILE_QUEUE_DEAD_TAIL = 0x22123164,
};

enum : uint32_t {
    TRM_ARRAY_FILE_JOB_WRITE = 0,
    TRM_ARRAY_FILE_JOB_READ = 1,
    TRM_ARRAY_FILE_JOB_SYNC = 2,
};

enum : uint32_t {
    TRM_ARRAY_FILE_JOB_RUNNING = 0,
    TRM_ARRAY_FILE_JOB_QUEUED = 1,
    TRM_ARRAY_FILE_JOB_FAILED = 2,
};

typedef struct trm_array_file_job {
    uint64_t id;
    uint32_t type;
    uint32_t state;
    trm_array_file_t *file;
    iostat_t *stats;
    void *buffer;
    uint64_t length;
    uint64_t block_start;
    uint32_t byte_offset;
    bool *zero_fill;            // a read's in/out zero-fill flag
    errstack_t *error;          // of a failed job
} trm_array_file_job_t;

typedef struct trm_array_file_queue {
    uint32_t head_guard;
    array_t *threads;           // trm_thread_t *
    trm_mutex_t *mutex;         // "Array File Queue Mutex (<name>)"
    condition_t *condition;
    uint64_t last_id;
    array_t *jobs;              // trm_array_file_job_t *, in order of queueing
    uint64_t queued;
    uint64_t running;
    uint8_t stop;
    uint32_t tail_guard;
} trm_array_file_queue_t;

errstack_t *trm_array_file_queue_create(log_t *log, uint32_t thread_count, const char *name,
                                        trm_array_file_queue_t **out);
uint64_t trm_array_file_queue_next_id(trm_array_file_queue_t *queue);
void trm_array_file_queue_write(trm_array_file_queue_t *queue, uint64_t job_id, trm_array_file_t *file,
                                iostat_t *stats, uint64_t block_start, uint32_t byte_offset, const void *buffer,
                                uint64_t length);
void trm_array_file_queue_read(trm_array_file_queue_t *queue, uint64_t job_id, trm_array_file_t *file,
                               iostat_t *stats, uint64_t block_start, uint32_t byte_offset, bool *zero_fill,
                               void *buffer, uint64_t length);
void trm_array_file_queue_sync(trm_array_file_queue_t *queue, uint64_t job_id, trm_array_file_t *file);
// Waits until no job of the id is queued or running; NULL or the first failed job's error.
errstack_t *trm_array_file_queue_wait(trm_array_file_queue_t *queue, uint64_t job_id);
// Waits for the running jobs and joins the threads; jobs still queued are not run.
void trm_array_file_queue_stop(trm_array_file_queue_t *queue);
void trm_array_file_queue_destroy(trm_array_file_queue_t *queue);
void trm_array_file_queue_check(const trm_array_file_queue_t *queue);
