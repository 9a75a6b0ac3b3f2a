// The scheduler that runs the verify scrub types in the background.
#include "dunmere/lib/dun_verify_scrub.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_verify_blobs.h"
#include "dunmere/lib/dun_verify_clusters.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

// Runs one background thread per scrub type, and each thread repeatedly plans a round, waits until
// it is due, queues one low-priority job and waits for that job to end. The plan comes from the
// started and finished times kept in the pool's states, so a run that was interrupted is resumed
// after a restart. The scheduler's one mutex and condition cover the type mask, the table of
// running jobs and what each thread reports. The mutex is released while a job is made, queued,
// waited for or cancelled. Creating the scheduler starts the threads, and destroying it cancels
// the jobs and joins the threads before anything is freed.
struct dun_verify_scrub_thread {
    uint32_t head_guard;
    trm_thread_t *thread;   // "scrub_scheduling_thread"
    dun_verify_scrub_t *scheduler;
    uint32_t type;          // row of the type table
    // Under the scheduler's mutex: what the thread does, for tests.
    uint32_t state;
    // Read together with the state: the planned seconds during an interval wait, the job number
    // while running (0 until the job is queued), and 0 otherwise.
    uint64_t value;
    // Counts rounds that ended without termination, including those in which no job could be made
    // or queued.
    uint64_t rounds;
    // The job is given this field's address when it is made, so the thread must wait for the job
    // before it reads the field or ends.
    errstack_t *error;      // the job's waiter slot
    uint32_t tail_guard;
};

// The state shared by the scrub threads and the callers. Mask, jobs, terminating and wakes change
// under the mutex once the threads run.
struct dun_verify_scrub {
    uint32_t head_guard;
    dun_dunmere_t *pool;
    log_t *log;
    trm_mutex_t *mutex;     // "Verify scrub mutex"
    condition_t condition;
    uint64_t mask;          // ScrubTypes in force
    // Lets a settings change or the destroy find the job to cancel. The type's own thread sets and
    // clears its entry.
    uint64_t jobs[DUN_VERIFY_SCRUB_TYPE_COUNT];   // running job per type, 0 for none
    // An entry stays null when its thread could not be started, so every reader checks for that.
    dun_verify_scrub_thread_t *threads[DUN_VERIFY_SCRUB_TYPE_COUNT];
    bool terminating;
    // Bumped by every wake-up that restarts a round (settings change, termination); a wait
    // that sees it unchanged was only asked to read the clock again.
    uint64_t wakes;
    // Copied from the process-wide clock at creation, so replacing that clock later does not
    // affect this scheduler.
    dun_verify_scrub_clock_t clock;
    uint32_t tail_guard;
};

namespace {

// Ties a scrub type to its mask bit, its work queue type, the statistic that counts its jobs and
// the two states that hold its last run's times.
struct ScrubRow {
    uint32_t id;
    const char *name;
    uint64_t bit;
    uint32_t work_type;
    uint32_t count_statistic;
    uint32_t started_state;
    uint32_t finished_state;
};
// Rows must stand in the order of their type numbers, because lookup indexes by type and asserts
// that the row's id matches.
constexpr ScrubRow kScrubRows[DUN_VERIFY_SCRUB_TYPE_COUNT] = {
    {DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, dun_verify_scrub_type_names[DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST],
     DUN_VERIFY_SCRUB_CLUSTERS_FAST, DUN_WORK_TYPE_SCF,
     DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT, DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
     DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME},
    {DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST, dun_verify_scrub_type_names[DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST],
     DUN_VERIFY_SCRUB_BLOBS_FAST, DUN_WORK_TYPE_SBF,
     DUN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT, DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
     DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME},
};


const ScrubRow &scrub_row(uint32_t type) {
    TRM_ASSERT(type < DUN_VERIFY_SCRUB_TYPE_COUNT && kScrubRows[type].id == type, "Verify scrub data not found.");
    return kScrubRows[type];
}

dt_t scrub_system_now(void *) { return dt_now(); }

// Guards the process-wide clock, which can be set before any scheduler and its mutex exist.
std::mutex scrub_clock_mutex;
dun_verify_scrub_clock_t scrub_clock{&scrub_system_now, nullptr};

bool scrub_time_is_legal(dt_t t) { return t != DT_NONE && dt_is_valid(t); }

// Reads a stored time. A negative value or one wider than 32 bits counts as no time instead of
// being cut down to a wrong one: 0x100000001 would otherwise become 1.
dt_t scrub_state_time(dun_states_t *states, uint32_t id) {
    const int64_t value = dun_states_get(states, id);
    return value < 0 || value > 0xFFFFFFFF ? DT_NONE : static_cast<dt_t>(value);
}

// The interval is at least 1, since later rounds wait exactly this long and a 0 would run scrubs
// back to back without a pause.
uint64_t scrub_interval(const dun_verify_scrub_t *s) {
    const int64_t value = dun_settings_get_integer(dun_dunmere_get_settings(s->pool), DUN_SETTING_ScrubInterval);
    return value < 1 ? 1 : static_cast<uint64_t>(value);
}

// Drops bits that belong to no scrub type. A setting of -1 has every bit set and so enables all
// types.
uint64_t scrub_enabled_mask(const dun_verify_scrub_t *s) {
    const int64_t value = dun_settings_get_integer(dun_dunmere_get_settings(s->pool), DUN_SETTING_ScrubTypes);
    return static_cast<uint64_t>(value) & DUN_VERIFY_SCRUB_MASK_MAX;
}

// Takes ownership of the error and destroys it after logging, so the caller must not use it again.
// Null is accepted.
void scrub_log_error(log_t *log, errstack_t *error) {
    if (error == nullptr) return;
    DUN_LOG(log, LOG_LEVEL_ERROR, "%s", es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
}

// Under the mutex: waits `seconds` on the scheduler's clock. False when a settings change or
// termination woke the thread first. A clock that cannot be read counts the wait by the
// condition's own time-out.
bool scrub_wait_interval(dun_verify_scrub_t *s, uint64_t seconds) {
    // The count is taken under the mutex the caller already holds, so a wake-up that comes after
    // this point shows as a difference.
    const uint64_t wakes = s->wakes;
    const dt_t start = s->clock.now(s->clock.context);
    // Loops because a wake-up or time-out does not prove that the scheduler's clock has advanced
    // far enough. With 100 seconds to wait and 30 passed on that clock, the next wait is 70,000
    // ms.
    for (;;) {
        if (s->terminating || s->wakes != wakes) return false;
        const dt_t now = s->clock.now(s->clock.context);
        const bool readable = scrub_time_is_legal(start) && scrub_time_is_legal(now);
        int64_t passed = readable ? dt_diff(now, start) : 0;
        if (passed < 0) passed = 0;   // a clock gone back during the wait does not shorten it
        if (static_cast<uint64_t>(passed) >= seconds) return true;
        const bool woken = condition_timed_wait(&s->condition, (seconds - static_cast<uint64_t>(passed)) * 1000);
        // With an unreadable clock the passed time stays 0, so without this exit the full wait
        // would start over after each time-out.
        if (!woken && !readable && !s->terminating && s->wakes == wakes) return true;
    }
}

// Without the mutex: makes the type's job, or nothing (logged) when there is nothing to do or
// the job cannot be made.
void *scrub_make_item(dun_verify_scrub_thread_t *t, bool resume) {
    dun_verify_scrub_t *s = t->scheduler;
    const ScrubRow &row = scrub_row(t->type);
    dun_dunmere_t *pool = s->pool;
    errstack_t *error = nullptr;
    void *item = nullptr;
    // Only the cluster scrub makes use of the resume choice. The BLOB scrub is created the same
    // way in both cases.
    if (row.id == DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) {
        dun_cluster_cache_t *cache = dun_dunmere_get_cluster_cache(pool);
        if (dun_cluster_cache_get_cluster_count(cache, s->log) == 0) {
            DUN_LOG(s->log, LOG_LEVEL_DEBUG, "No cluster is in dunmere. Skip adding \"%s\" verify scrubbing work.",
                    row.name);
            return nullptr;
        }
        // A resumed run leaves the verified flags as they are, so clusters already checked by the
        // interrupted run are not checked again.
        if (!resume) {
            // A new run checks every cluster again.
            dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(cache, s->log);
            error = table == nullptr ? es_create(DUN_ERROR_CORRUPT, "The cluster table is not open.")
                                     : dun_cluster_table_set_range(table, 1, 0xFFFFFFFF, DUN_CLUSTER_FLAG_VERIFIED, 0,
                                                                   DUN_CLUSTER_TABLE_UPDATE_SILENT);
            // If the flags cannot be cleared no job is made, because a run over old flags would
            // pass over clusters it should check. The thread tries again after the next interval.
            if (error != nullptr) {
                DUN_LOG(s->log, LOG_LEVEL_ERROR,
                        "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing work.", row.name);
                scrub_log_error(s->log, error);
                return nullptr;
            }
        }
        dun_verify_clusters_t *clusters = nullptr;
        error = dun_verify_clusters_create(pool, nullptr, false, false, false, s->log, &t->error, &clusters);
        item = clusters;
    } else {
        dun_verify_blobs_t *blobs = nullptr;
        error = dun_verify_blobs_create(pool, false, s->log, &t->error, &blobs);
        item = blobs;
    }
    if (error != nullptr) {
        DUN_LOG(s->log, LOG_LEVEL_ERROR, "Failed to start a new \"%s\" verify scrubbing work item.", row.name);
        scrub_log_error(s->log, error);
        return nullptr;
    }
    // Counts jobs that were made, before the queue has accepted them.
    dun_statistics_add(dun_dunmere_get_statistics(pool), s->log, row.count_statistic, 1);
    return item;
}

// The type must be the one the item was made for, as the untyped pointer does not tell which
// destroy function fits.
void scrub_destroy_item(uint32_t type, void *item, log_t *log) {
    if (type == DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) {
        dun_verify_clusters_destroy(item, log);
    } else {
        dun_verify_blobs_destroy(item, log);
    }
}

// Without the mutex: queues the job (0 when the queue takes nothing more).
uint64_t scrub_queue_item(dun_verify_scrub_thread_t *t, void *item) {
    dun_verify_scrub_t *s = t->scheduler;
    const ScrubRow &row = scrub_row(t->type);
    DUN_LOG(s->log, LOG_LEVEL_INFORMATION, "Add a new \"%s\" verify scrubbing work item.", row.name);
    const uint64_t job =
        dun_work_queue_add(dun_dunmere_get_work_queue(s->pool), row.work_type, nullptr, DUN_WORK_PRIORITY_LOW, item,
                           0, s->log);
    // Only a queue that has begun to stop refuses a job; the item then stays ours.
    if (job == 0) scrub_destroy_item(t->type, item, s->log);
    return job;
}

void scrub_thread_set(dun_verify_scrub_thread_t *t, uint32_t state, uint64_t value) {
    t->state = state;
    t->value = value;
}

// One thread's whole life. The mutex is held throughout except while a job is made, queued,
// cancelled or waited for, so state read before such a gap must be read again after it.
void scrub_thread_body(void *argument) {
    auto *t = static_cast<dun_verify_scrub_thread_t *>(argument);
    dun_verify_scrub_t *s = t->scheduler;
    const ScrubRow &row = scrub_row(t->type);
    dun_states_t *states = dun_dunmere_get_states(s->pool);
    bool first_round = true;
    trm_mutex_lock(s->mutex);
    for (;;) {
        scrub_thread_set(t, DUN_VERIFY_SCRUB_THREAD_WAITING_ENABLE, 0);
        while ((s->mask & row.bit) == 0 && !s->terminating) condition_wait(&s->condition);
        if (s->terminating) break;
        // Read anew for each round, so a changed interval takes effect when the next round is
        // planned.
        const uint64_t interval = scrub_interval(s);
        const dun_verify_scrub_plan_t plan =
            dun_verify_scrub_decide(interval, scrub_state_time(states, row.started_state),
                                    scrub_state_time(states, row.finished_state), s->clock.now(s->clock.context),
                                    first_round);
        if (plan.wait != 0) {
            scrub_thread_set(t, DUN_VERIFY_SCRUB_THREAD_WAITING_INTERVAL, plan.wait);
            // An interrupted wait starts the round over: the mask is checked and the plan made
            // again, with first_round unchanged because no round was completed.
            if (!scrub_wait_interval(s, plan.wait)) continue;
        }
        // Whether to resume is read again now: the last job's finish writes its finished time
        // as the job leaves the queue, which may come after its waiter woke and planned this
        // round. Planned from the older time, every run after the first would resume and skip
        // the clusters the previous run had flagged.
        const bool resume =
            dun_verify_scrub_decide(interval, scrub_state_time(states, row.started_state),
                                    scrub_state_time(states, row.finished_state), s->clock.now(s->clock.context),
                                    first_round)
                .resume;
        if (s->terminating) break;
        scrub_thread_set(t, DUN_VERIFY_SCRUB_THREAD_RUNNING, 0);
        // Making and queueing the job happen without the mutex, so settings changes, state queries
        // and the destroy are not held up meanwhile.
        trm_mutex_unlock(s->mutex);
        void *item = scrub_make_item(t, resume);
        const uint64_t job = item != nullptr ? scrub_queue_item(t, item) : 0;
        trm_mutex_lock(s->mutex);
        if (job != 0) {
            t->value = job;
            // The destroy may have gone through the job table while the mutex was released, so
            // termination is checked again before the job is entered there.
            const bool cancel = s->terminating;
            if (!cancel) {
                TRM_ASSERT(s->jobs[row.id] == 0, "\"%s\" scrub work already exists.", row.name);
                s->jobs[row.id] = job;
            }
            trm_mutex_unlock(s->mutex);
            // A job queued while the scheduler began to end is not in the table its destroy
            // cancels: cancel it here, so that the destroy does not wait for a whole scrub.
            dun_work_queue_t *queue = dun_dunmere_get_work_queue(s->pool);
            if (cancel) dun_work_queue_cancel(queue, job, s->log);
            // Waited for without the mutex, since cancelling the job and ending the scheduler both
            // need to take it.
            dun_work_queue_wait(queue, job);
            if (t->error != nullptr) {
                DUN_LOG(s->log, LOG_LEVEL_ERROR, "Failed to wait for a \"%s\" verify scrubbing work item.", row.name);
                scrub_log_error(s->log, t->error);
                t->error = nullptr;
            }
            trm_mutex_lock(s->mutex);
            // Must come before the assertion: a job cancelled just above was never entered in the
            // table, so its entry would not match.
            if (s->terminating) break;
            TRM_ASSERT(s->jobs[row.id] == job, "\"%s\" scrub work does not exist.", row.name);
            // Frees the entry for the next round, which asserts that it is 0 before storing a new
            // job.
            s->jobs[row.id] = 0;
        }
        // Reached also when no job was made, so a failed attempt is followed by a full interval
        // and not by an immediate retry.
        ++t->rounds;
        first_round = false;
    }
    scrub_thread_set(t, DUN_VERIFY_SCRUB_THREAD_ENDED, 0);
    condition_broadcast(&s->condition);
    trm_mutex_unlock(s->mutex);
}

// Under the mutex: cancels the type's running job with the mutex released around the cancel.
void scrub_cancel_job(dun_verify_scrub_t *s, uint32_t type, log_t *log) {
    // The number is copied before the mutex is released, because the type's thread may clear the
    // entry during the cancel. Callers must expect shared state to have changed on return.
    const uint64_t job = s->jobs[type];
    if (job == 0) return;
    trm_mutex_unlock(s->mutex);
    dun_work_queue_cancel(dun_dunmere_get_work_queue(s->pool), job, log);
    trm_mutex_lock(s->mutex);
}

}  // namespace

// Decides from times alone how long to wait and whether to resume. A first round may run at once;
// later rounds wait the full interval, as the thread has only just ended the previous one.
dun_verify_scrub_plan_t dun_verify_scrub_decide(uint64_t interval, dt_t started, dt_t finished, dt_t now,
                                                bool first_round) {
    dun_verify_scrub_plan_t plan{first_round ? 0 : interval, false};
    if (!scrub_time_is_legal(started)) return plan;   // never started: due
    // A finished time older than the started time belongs to an earlier run. Started at 500 and
    // finished at 400 means the run begun at 500 is still incomplete, so it is resumed.
    if (!scrub_time_is_legal(finished) || finished < started) {
        plan.resume = true;   // started and did not finish
        return plan;
    }
    if (!first_round) return plan;
    // A finished run: wait out the rest of the interval in real seconds. A clock gone back
    // (or unreadable) waits one whole interval.
    if (!scrub_time_is_legal(now) || now < finished) {
        plan.wait = interval;
        return plan;
    }
    // With an interval of 3600 and a run that finished 1000 seconds ago, the wait is 2600. Once
    // 3600 seconds or more have passed the wait stays 0 and the run is due.
    const int64_t elapsed = dt_diff(now, finished);
    if (elapsed < 0) {
        plan.wait = interval;
    } else if (static_cast<uint64_t>(elapsed) < interval) {
        plan.wait = interval - static_cast<uint64_t>(elapsed);
    }
    return plan;
}

// Null restores the system clock. Only schedulers created afterwards use the new clock, and its
// context must stay valid as long as they do.
void dun_verify_scrub_set_clock(const dun_verify_scrub_clock_t *clock) {
    std::lock_guard<std::mutex> hold(scrub_clock_mutex);
    scrub_clock = clock != nullptr ? *clock : dun_verify_scrub_clock_t{&scrub_system_now, nullptr};
}

// Asserts that the pointer is set and both guard values are intact, which catches a wrong pointer
// or an overwritten structure before its mutex is used.
void dun_verify_scrub_check(const dun_verify_scrub_t *scheduler) {
    TRM_ASSERT(scheduler != nullptr, "Verify scrub is NULL.");
    TRM_ASSERT(scheduler->head_guard == DUN_VERIFY_SCRUB_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(scheduler->tail_guard == DUN_VERIFY_SCRUB_GUARD_TAIL, "Mag2.");
}

// On failure the out pointer is null and nothing is left allocated. On success the caller owns the
// scheduler and ends it with the destroy function.
errstack_t *dun_verify_scrub_create(dun_dunmere_t *pool, log_t *log, dun_verify_scrub_t **out) {
    dun_verify_scrub_register_hooks();
    *out = nullptr;
    auto *s = new dun_verify_scrub_t{};
    s->head_guard = DUN_VERIFY_SCRUB_GUARD_HEAD;
    s->tail_guard = DUN_VERIFY_SCRUB_GUARD_TAIL;
    s->pool = pool;
    s->log = log;
    s->mutex = trm_mutex_create("Verify scrub mutex", false, TRM_MUTEX_LEVEL_ANY);
    if (s->mutex == nullptr || !condition_try_initialise(&s->condition, s->mutex)) {
        if (s->mutex != nullptr) trm_mutex_destroy(s->mutex);
        delete s;
        return es_create(DUN_ERROR_RESOURCES, "Unable to create the verify scrub scheduler.");
    }
    {
        std::lock_guard<std::mutex> hold(scrub_clock_mutex);
        s->clock = scrub_clock;
    }
    // Clock and mask must be set before the first thread starts, because a thread reads both at
    // once.
    s->mask = scrub_enabled_mask(s);
    for (uint32_t type = 0; type < DUN_VERIFY_SCRUB_TYPE_COUNT; ++type) {
        const ScrubRow &row = scrub_row(type);
        auto *t = new dun_verify_scrub_thread_t{};
        t->head_guard = DUN_VERIFY_SCRUB_THREAD_GUARD_HEAD;
        t->tail_guard = DUN_VERIFY_SCRUB_THREAD_GUARD_TAIL;
        t->scheduler = s;
        t->type = type;
        t->thread = trm_thread_create(&scrub_thread_body, t, "scrub_scheduling_thread");
        // A thread that cannot be started is logged and not treated as a failure, so the other
        // scrub type still runs.
        if (t->thread == nullptr) {
            DUN_LOG(log, LOG_LEVEL_ERROR,
                    "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run. %s", row.name,
                    row.name, "The thread could not be started.");
            delete t;
            continue;
        }
        s->threads[type] = t;
    }
    *out = s;
    return nullptr;
}

// Applies a changed type mask: jobs of types switched off are cancelled, and threads are woken for
// types switched on. An unchanged mask does nothing.
void dun_verify_scrub_update_settings(dun_verify_scrub_t *s, log_t *log) {
    dun_verify_scrub_check(s);
    trm_mutex_lock(s->mutex);
    const uint64_t mask = scrub_enabled_mask(s);
    const uint64_t old = s->mask;
    if (mask == old) {
        trm_mutex_unlock(s->mutex);
        return;
    }
    // Stored before the cancels release the mutex, so a thread whose job ends through the cancel
    // already sees its type disabled and waits for it to be enabled again.
    s->mask = mask;
    bool enabled = false;
    // Compares the two local copies, because the shared mask may change while a cancel has the
    // mutex released.
    for (const ScrubRow &row : kScrubRows) {
        if ((old & row.bit) != 0 && (mask & row.bit) == 0) {
            scrub_cancel_job(s, row.id, log);
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify scrub type \"%s\" has been disabled.", row.name);
        }
    }
    for (const ScrubRow &row : kScrubRows) {
        if ((old & row.bit) == 0 && (mask & row.bit) != 0) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Verify scrub type \"%s\" has been enabled.", row.name);
            enabled = true;
        }
    }
    if (enabled) {
        // All types share this count, so every thread in an interval wait plans its round again,
        // whichever type was enabled.
        ++s->wakes;
        condition_broadcast(&s->condition);
    }
    trm_mutex_unlock(s->mutex);
}

// Called on each creation. Setting the same two functions again changes nothing.
void dun_verify_scrub_register_hooks(void) {
    dun_hook_scrub_update_settings.set(&dun_verify_scrub_update_settings);
    dun_hook_scrub_destroy.set(&dun_verify_scrub_destroy);
}

// Ends the threads and frees the scheduler. The pool's work queue must still exist, since the
// threads may be waiting on it for their jobs.
void dun_verify_scrub_destroy(dun_verify_scrub_t *s) {
    dun_verify_scrub_check(s);
    trm_mutex_lock(s->mutex);
    // Set before the first cancel releases the mutex, so from then on no thread enters a new job
    // in the table.
    s->terminating = true;
    for (uint32_t type = 0; type < DUN_VERIFY_SCRUB_TYPE_COUNT; ++type) scrub_cancel_job(s, type, s->log);
    ++s->wakes;
    condition_broadcast(&s->condition);
    // Must be released before the joins, because each thread needs the mutex to leave its wait and
    // end.
    trm_mutex_unlock(s->mutex);
    for (dun_verify_scrub_thread_t *&t : s->threads) {
        if (t == nullptr) continue;
        TRM_ASSERT(t->thread != nullptr, "NULL thread.");
        trm_thread_join(t->thread);
        t->head_guard = DUN_VERIFY_SCRUB_THREAD_DEAD_HEAD;
        t->tail_guard = DUN_VERIFY_SCRUB_THREAD_DEAD_TAIL;
        delete t;
        t = nullptr;
    }
    // Condition and mutex go only after every thread is joined, as a thread uses both until its
    // last step.
    condition_finalise(&s->condition);
    trm_mutex_destroy(s->mutex);
    s->head_guard = DUN_VERIFY_SCRUB_DEAD_HEAD;
    s->tail_guard = DUN_VERIFY_SCRUB_DEAD_TAIL;
    delete s;
}

// Wakes the waiters without raising the wake count, so an interval wait reads the clock again and
// goes on instead of starting its round over.
void dun_verify_scrub_clock_moved(dun_verify_scrub_t *s) {
    dun_verify_scrub_check(s);
    trm_mutex_lock(s->mutex);
    condition_broadcast(&s->condition);
    trm_mutex_unlock(s->mutex);
}

// Returns state and value from the same moment, both read under the mutex. A type whose thread
// never started is reported as ended with value 0.
void dun_verify_scrub_get_thread_state(dun_verify_scrub_t *s, uint32_t type, uint32_t *state, uint64_t *value) {
    dun_verify_scrub_check(s);
    trm_mutex_lock(s->mutex);
    const dun_verify_scrub_thread_t *t = s->threads[scrub_row(type).id];
    *state = t != nullptr ? t->state : DUN_VERIFY_SCRUB_THREAD_ENDED;
    *value = t != nullptr ? t->value : 0;
    trm_mutex_unlock(s->mutex);
}

// Gives 0 for a type whose thread never started. Otherwise a rise in the number shows that a round
// has been completed since the last call.
uint64_t dun_verify_scrub_get_rounds(dun_verify_scrub_t *s, uint32_t type) {
    dun_verify_scrub_check(s);
    trm_mutex_lock(s->mutex);
    const dun_verify_scrub_thread_t *t = s->threads[scrub_row(type).id];
    const uint64_t rounds = t != nullptr ? t->rounds : 0;
    trm_mutex_unlock(s->mutex);
    return rounds;
}
