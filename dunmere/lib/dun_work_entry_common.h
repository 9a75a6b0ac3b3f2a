// dunmere/lib/dun_work_entry_common.h: what the verify jobs of a pool's work queue share: their
// waiter slots and the delivery of a job's error to the callers waiting for it.
//
// Waiter slots: an array (array_t of `errstack_t **`) of callers' error-stack variables, or
// NULL when nobody waits. A slot holds NULL until the job delivers its error into it; each slot
// gets its own copy, which its caller then owns. A job that completes without an error leaves
// every slot NULL.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct trm_mutex trm_mutex_t;

// A waiter array with the one slot `slot` (which is cleared to NULL), or NULL for a NULL slot.
array_t *dun_work_entry_waiters_create(errstack_t **slot);
void dun_work_entry_waiters_destroy(array_t *waiters);

// Hands a copy of `error` (which stays the caller's) to every slot; with no waiter array the
// error is logged at level Warning. An empty array or a slot already holding an error is a
// programming error.
void dun_work_entry_deliver_error(errstack_t *error, array_t *waiters, log_t *log);
// A job's later error, once it has recorded one: logged at level Warning and destroyed.
void dun_work_entry_log_error(errstack_t *error, log_t *log);
// The merge callback of the verify jobs: under the job's mutex, appends the duplicate's slots
// (`incoming`, which is emptied) to the job's array `*waiters` (made when the job has none).
// When the job has recorded an error already, each appended slot gets a copy of it at once.
void dun_work_entry_merge_waiters(array_t *incoming, trm_mutex_t *mutex, const errstack_t *recorded,
                                  array_t **waiters);
