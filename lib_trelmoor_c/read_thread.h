// lib_trelmoor_c/read_thread.h: a worker thread that reads the next buffer of a file while its
// owner consumes the last. One job at a time: read_thread_load hands a buffer over,
// read_thread_wait returns how much was read and whether the end of the file was met. The
// worker ends at the end of the file or at a failed read; after either, no further load is
// allowed, and after a failure the owner destroys the worker.
//
// The awake variable is the hand-over: 1 while the worker is idle, 0 while a job is pending
// or running.
#pragma once
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"

typedef struct file_object file_object_t;
typedef struct iostat iostat_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct trm_thread trm_thread_t;

enum : uint32_t {
    READ_THREAD_GUARD_HEAD = 0xD4F0CF84,
    READ_THREAD_GUARD_TAIL = 0xE1844E90,
    READ_THREAD_DEAD_HEAD = 0x2B0F307B,
    READ_THREAD_DEAD_TAIL = 0x1E7BB16F,
};

typedef struct read_thread {
    uint32_t head_guard;
    trm_thread_t *thread;         // "read_thread"
    mutex_variable_t *awake;      // "read thread awake variable"
    iostat_t *context;            // the owner's I/O statistics (NULL: none), counted by the reads
    file_object_t *file;
    void *buffer;                 // the pending job
    uint64_t length;
    uint64_t loaded;              // bytes read by the last job
    std::atomic<bool> end_of_file;
    std::atomic<bool> stop;
    std::atomic<bool> error;
    errstack_t *error_stack;
    uint32_t tail_guard;
} read_thread_t;

errstack_t *read_thread_create(read_thread_t **out, iostat_t *context, file_object_t *file);
void read_thread_load(read_thread_t *worker, void *buffer, uint64_t length);
// Waits for the job; *loaded is 0 with *end_of_file set once the file is exhausted.
errstack_t *read_thread_wait(read_thread_t *worker, uint64_t *loaded, bool *end_of_file);
void read_thread_destroy(read_thread_t *worker);
void read_thread_check(const read_thread_t *worker);
