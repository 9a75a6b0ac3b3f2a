// dunmere/lib/dun_work_queue.h: a pool's queue of background jobs (cluster verifies, scrubbing,
// the online reference-count verify, sub-tree repairs), run in slices on a fixed set of worker
// threads named "work_queue_thread". A job's execute callback does a bounded amount of work and
// answers Continue, WouldBlock or Completed; the queue never looks at the job's data.
//
// Jobs run highest priority first, in order of addition within a priority. A throttle
// percentage, changeable at run time, limits how many workers execute at once and makes each
// pause after a slice, so that background work takes its share of the machine.
//
// One mutex, "Work queue mutex", guards the list, the counts, the flags and every entry's status
// and executing count; one condition serves every wait. Execute and the finish of a removed
// entry run without the mutex; compare, merge and the finish of a duplicate's data run inside
// the add, with the mutex held. Several workers may run one entry's execute at once while it
// stays Continue.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_work_queue dun_work_queue_t;

enum : uint32_t {
    DUN_WORK_QUEUE_GUARD_HEAD = 0x6B5DACBD,
    DUN_WORK_QUEUE_GUARD_TAIL = 0x0326EFEA,
    DUN_WORK_QUEUE_DEAD_HEAD = 0x94A25342,
    DUN_WORK_QUEUE_DEAD_TAIL = 0xFCD91015,
    DUN_WORK_ENTRY_GUARD_HEAD = 0x8FE6467C,
    DUN_WORK_ENTRY_GUARD_TAIL = 0x528605BD,
    DUN_WORK_ENTRY_DEAD_HEAD = 0x7019B983,
    DUN_WORK_ENTRY_DEAD_TAIL = 0xAD79FA42,
    DUN_WORK_THREAD_GUARD_HEAD = 0xAB4A28A2,
    DUN_WORK_THREAD_GUARD_TAIL = 0xE8F91E06,
    DUN_WORK_THREAD_DEAD_HEAD = 0x54B5D75D,
    DUN_WORK_THREAD_DEAD_TAIL = 0x1706E1F9,
};

// Job types, with their names and default descriptions.
enum : uint32_t {
    DUN_WORK_TYPE_VC = 0,       // "Verify Cluster"
    DUN_WORK_TYPE_SCF = 1,      // "Verify Scrub Clusters Fast"
    DUN_WORK_TYPE_SBF = 2,      // "Verify Scrub BLOBs Fast"
    DUN_WORK_TYPE_RCVOL = 3,    // "Verify Blocklet References Online"
    DUN_WORK_TYPE_CUSTOM = 4,   // "Custom": the caller gives a type string and the callbacks
};

enum : uint32_t {
    DUN_WORK_PRIORITY_LOW = 0,
    DUN_WORK_PRIORITY_NORMAL = 1,
    DUN_WORK_PRIORITY_HIGH = 2,
};

// What a slice of a job answers.
enum : uint32_t {
    DUN_WORK_STATUS_CONTINUE = 0,      // runnable
    DUN_WORK_STATUS_WOULD_BLOCK = 1,   // blocked until another worker's slice changes things
    DUN_WORK_STATUS_COMPLETED = 2,     // done (also what a cancelled job becomes)
};

// The callbacks of a job, each given the job's user data first.
typedef uint32_t (*dun_work_execute_fn)(void *user_data, log_t *log);
// 0 when `incoming` duplicates the queued job `existing`.
typedef int (*dun_work_compare_fn)(void *existing, void *incoming);
// Folds a duplicate into the queued job.
typedef void (*dun_work_merge_fn)(void *existing, void *incoming);
typedef void (*dun_work_progress_fn)(void *user_data, uint64_t *done, uint64_t *remaining);
// Runs once when the job leaves the queue (or when it was a duplicate), and frees the data.
typedef void (*dun_work_finish_fn)(void *user_data, log_t *log);

typedef struct dun_work_callbacks {
    dun_work_execute_fn execute;
    dun_work_compare_fn compare;
    dun_work_merge_fn merge;
    dun_work_progress_fn progress;
    dun_work_finish_fn finish;
} dun_work_callbacks_t;

// The callbacks of a built-in type (VC, SCF, SBF, RCVOL), set once by the module that owns the
// jobs of that type before it queues any; NULL clears them. Adding a job of a type whose
// callbacks are not set is a programming error.
void dun_work_queue_set_type_callbacks(uint32_t type, const dun_work_callbacks_t *callbacks);

// Starts WorkQueueThreadCount workers; the throttle is WorkQueueThrottlePercent. Code 10009
// when a worker cannot be started (nothing is left behind). The settings object is the pool's
// and must outlive the queue.
errstack_t *dun_work_queue_create(dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                                  dun_work_queue_t **out);

// Queues a job of a built-in type (the type's default description when `description` is
// NULL). Returns its job number, or the number of a queued job of the same type and priority
// that `compare` finds it duplicates: that job takes the data in with `merge` and the new data
// is finished at once. A terminated queue takes nothing and returns 0: the user data then stays
// with the caller, who must free it. Queuing user data that is queued already is a programming
// error. `blocks_termination`: terminate waits for the job to complete instead of cancelling it.
uint64_t dun_work_queue_add(dun_work_queue_t *queue, uint32_t type, const char *description, uint32_t priority,
                            void *user_data, int32_t blocks_termination, log_t *log);
// The same for a job with its own type string and callbacks; a duplicate must have the same
// type string. Returns 0 as above.
uint64_t dun_work_queue_add_custom(dun_work_queue_t *queue, const char *custom_type, const char *description,
                                   uint32_t priority, void *user_data, dun_work_execute_fn execute,
                                   dun_work_compare_fn compare, dun_work_merge_fn merge,
                                   dun_work_progress_fn progress, dun_work_finish_fn finish,
                                   int32_t blocks_termination, log_t *log);

// Blocks until the job has left the queue, or is Completed with no worker in it, or the
// workers are stopped.
void dun_work_queue_wait(dun_work_queue_t *queue, uint64_t job);
// Marks the job Completed. One that no worker executes is removed and finished at once;
// otherwise the call waits once on the queue's condition, and the last worker to leave the job
// removes it. A missing or completed job is left alone.
void dun_work_queue_cancel(dun_work_queue_t *queue, uint64_t job, log_t *log);
// Stops taking jobs, cancels those that do not block termination, waits for those that do and
// for every finish. The workers run on until destroy. Terminating twice is a programming error.
void dun_work_queue_terminate(dun_work_queue_t *queue, log_t *log);
// Only after terminate: stops and joins the workers and frees the queue.
void dun_work_queue_destroy(dun_work_queue_t *queue);
// Takes a changed WorkQueueThrottlePercent from the settings; 0 % suspends all work until it
// is raised.
void dun_work_queue_update_settings(dun_work_queue_t *queue, log_t *log);

void dun_work_queue_check(const dun_work_queue_t *queue);

// Jobs queued (including those whose slices run now).
uint64_t dun_work_queue_get_count(dun_work_queue_t *queue);
// The status of a queued job; false when the job is not in the queue.
bool dun_work_queue_get_status(dun_work_queue_t *queue, uint64_t job, uint32_t *status);

// The throttle rules. At most ceiling(percent × threads / 100) workers execute at once, and a
// worker pauses after a slice of `elapsed` ms for
// (ceiling(throttled × 100 / threads) − percent) / percent × elapsed ms, truncated: with 4
// threads at 30 % two workers run, and a 300 ms slice is followed by a 200 ms pause.
uint64_t dun_work_queue_throttled_count(uint64_t threads, uint64_t percent);
uint64_t dun_work_queue_pause(uint64_t threads, uint64_t throttled, uint64_t percent, uint64_t elapsed);

// Names for messages: "VC" .. "CUSTOM", "Low" .. "High", "Continue" .. "Completed".
const char *dun_work_type_name(uint32_t type);
const char *dun_work_priority_name(uint32_t priority);
const char *dun_work_status_name(uint32_t status);
