// lib_trelmoor_c/write_thread.h: a worker thread that writes one buffer to a file while its
// owner fills the next. One job at a time: hand a buffer over with write_thread_write, collect
// the outcome with write_thread_wait before touching the buffer again or handing over the
// next. A failed write leaves the worker in error for good: the owner takes the error stack
// from the wait and destroys the worker.
//
// The awake variable is the hand-over: 1 while the worker is idle (its results may be read),
// 0 while a job is pending or running. Its mutex orders the job fields between the two sides.
#pragma once
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"

typedef struct file_object file_object_t;
typedef struct iostat iostat_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct trm_thread trm_thread_t;

enum : uint32_t {
    WRITE_THREAD_GUARD_HEAD = 0xDD4E72A6,
    WRITE_THREAD_GUARD_TAIL = 0xE00F2157,
    WRITE_THREAD_DEAD_HEAD = 0x22B18D59,
    WRITE_THREAD_DEAD_TAIL = 0x1FF0DEA8,
};

typedef struct write_thread {
    uint32_t head_guard;
    trm_thread_t *thread;         // "write_thread"
    mutex_variable_t *awake;      // "write thread awake variable"
    iostat_t *context;            // the owner's I/O statistics (NULL: none), counted by the writes
    file_object_t *file;
    const void *buffer;           // the pending job
    uint64_t length;
    std::atomic<bool> stop;
    std::atomic<bool> error;
    errstack_t *error_stack;      // of the failed write, until the owner takes it
    uint32_t tail_guard;
} write_thread_t;

errstack_t *write_thread_create(write_thread_t **out, iostat_t *context, file_object_t *file);
// Hands a job over; the worker must be idle and not in error.
void write_thread_write(write_thread_t *worker, const void *buffer, uint64_t length);
// Waits for the job to end and hands over its error stack (NULL when it succeeded).
errstack_t *write_thread_wait(write_thread_t *worker);
uint64_t write_thread_length(write_thread_t *worker);
// Stops the worker after its running job and frees it.
void write_thread_destroy(write_thread_t *worker);
void write_thread_check(const write_thread_t *worker);
