// dunmere/lib/dun_verify_scrub.h: background verify scrubbing of an open pool. The kinds of
// scrubbing and the text form of the setting ScrubTypes are dun_verify_scrub_types.h.
//
// The scheduler keeps one "scrub_scheduling_thread" per scrub type. Each waits until its type
// is enabled and ScrubInterval seconds have passed since the type's last finished run (the
// times live in the pool's states, so a restart waits out only the rest of an interval and
// resumes an interrupted cluster scrub), queues a fast verify job at low priority on the pool's
// work queue and waits for it. Intervals are measured in real seconds between the packed local
// times; a finish time that lies in the future (the clock went back) waits one whole interval.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_verify_scrub_types.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_verify_scrub dun_verify_scrub_t;
typedef struct dun_verify_scrub_thread dun_verify_scrub_thread_t;

enum : uint32_t {
    DUN_VERIFY_SCRUB_GUARD_HEAD = 0x2204D856,
    DUN_VERIFY_SCRUB_GUARD_TAIL = 0x9BF128AC,
    DUN_VERIFY_SCRUB_DEAD_HEAD = 0xDDFB27A9,
    DUN_VERIFY_SCRUB_DEAD_TAIL = 0x640ED753,
    DUN_VERIFY_SCRUB_THREAD_GUARD_HEAD = 0x2365851B,
    DUN_VERIFY_SCRUB_THREAD_GUARD_TAIL = 0xC9D800D8,
    DUN_VERIFY_SCRUB_THREAD_DEAD_HEAD = 0xDC9A7AE4,
    DUN_VERIFY_SCRUB_THREAD_DEAD_TAIL = 0x3627FF27,
};

// ---------------------------------------------------------------------------------------
// The scheduler

// Needs the pool open with its settings, states, cluster cache, BLOB tree and a running work
// queue. A scheduling thread that cannot start is logged and left out; only a failure to make
// the scheduler itself is returned.
errstack_t *dun_verify_scrub_create(dun_dunmere_t *pool, log_t *log, dun_verify_scrub_t **out);
// After the pool's settings changed: takes ScrubTypes, cancels the running job of each type
// that was disabled and wakes the threads when a type was enabled.
void dun_verify_scrub_update_settings(dun_verify_scrub_t *scheduler, log_t *log);
// Cancels the running jobs, joins the threads and frees the scheduler. Call it before the work
// queue stops.
void dun_verify_scrub_destroy(dun_verify_scrub_t *scheduler);
// Registers the scheduler's hooks (dun_hooks.h), through which the pool hands it new settings
// and ends it at its close; creating a scheduler registers them too.
void dun_verify_scrub_register_hooks(void);
void dun_verify_scrub_check(const dun_verify_scrub_t *scheduler);

// What a scheduling thread decides before a round, from the interval I in seconds, the type's
// last started time S and finished time F, the time now N (all packed local times; DT_NONE for
// never) and whether this is the thread's first round. `wait` 0 runs at once; `resume` keeps
// the clusters already flagged "verified" of a run that started and did not finish.
typedef struct dun_verify_scrub_plan {
    uint64_t wait;   // seconds
    bool resume;
} dun_verify_scrub_plan_t;
dun_verify_scrub_plan_t dun_verify_scrub_decide(uint64_t interval, dt_t started, dt_t finished, dt_t now,
                                                bool first_round);

// The clock of the schedulers made from now on (the packed local time now); NULL restores the
// system clock. For tests, which move time by hand and then call dun_verify_scrub_clock_moved
// so that waiting threads read the clock again (that wake-up does not count as a settings
// change).
typedef struct dun_verify_scrub_clock {
    dt_t (*now)(void *context);
    void *context;
} dun_verify_scrub_clock_t;
void dun_verify_scrub_set_clock(const dun_verify_scrub_clock_t *clock);
void dun_verify_scrub_clock_moved(dun_verify_scrub_t *scheduler);

// Tests: what the thread of a scrub type is doing, and the seconds of the wait it decided last
// (while waiting for the interval) or the number of its job (while one runs).
enum : uint32_t {
    DUN_VERIFY_SCRUB_THREAD_STARTING = 0,
    DUN_VERIFY_SCRUB_THREAD_WAITING_ENABLE = 1,
    DUN_VERIFY_SCRUB_THREAD_WAITING_INTERVAL = 2,
    DUN_VERIFY_SCRUB_THREAD_RUNNING = 3,
    DUN_VERIFY_SCRUB_THREAD_ENDED = 4,
};
void dun_verify_scrub_get_thread_state(dun_verify_scrub_t *scheduler, uint32_t type, uint32_t *state,
                                       uint64_t *value);
// Tests: the rounds the thread of a type has completed (queued a job, or skipped one).
uint64_t dun_verify_scrub_get_rounds(dun_verify_scrub_t *scheduler, uint32_t type);
