// lib_trelmoor_c/worker_thread.h: what the write, read and hash workers share: the hand-over
// values of their awake variable, and their start and stop. A worker waits for the value
// WORKER_BUSY, does the job and sets WORKER_IDLE; the owner hands over by setting WORKER_BUSY.
#pragma once
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"

typedef struct iostat iostat_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct trm_thread trm_thread_t;
typedef void (*trm_thread_fn)(void *argument);

enum : uint64_t {
    WORKER_BUSY = 0,
    WORKER_IDLE = 1,
};

// Makes the awake variable (idle) and starts the thread on `record`; the creators' error
// stacks (code 50010) come back, with whatever was made left in *awake for the caller to free.
errstack_t *worker_thread_start(iostat_t *context, const char *awake_name, const char *thread_name,
                                trm_thread_fn loop, void *record, mutex_variable_t **awake, trm_thread_t **thread);
// Waits until the worker is idle (a job handed over is done first), then sets the stop flag,
// wakes the worker and joins it.
void worker_thread_stop(std::atomic<bool> *stop, mutex_variable_t *awake, trm_thread_t *thread);
