// A pool's work queue: prioritised background jobs run in slices on worker threads, with
// duplicate merging, cancellation, termination and a run-time throttle.
#include "dunmere/lib/dun_work_queue.h"

#include <string.h>

#include <atomic>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

typedef struct dun_work_entry dun_work_entry_t;
typedef struct dun_work_thread dun_work_thread_t;

// One queued job. It sits in the queue's doubly linked list until its last worker leaves after
// completion, or until it is cancelled with no worker in it. Its fields are read and changed under
// the queue's mutex, apart from callbacks and user_data, which stay fixed after the add and are
// used unlocked during a slice.
struct dun_work_entry {
    uint32_t head_guard;
    uint32_t type;
    rope_t *custom_type;   // custom entries only
    rope_t *description;
    // Moves between Continue and WouldBlock with the answers of the slices. Completed is final: a
    // later answer from another worker does not overwrite it.
    uint32_t status;
    uint32_t priority;
    uint64_t job;
    uint64_t executing;    // workers in its execute callback now
    dun_work_callbacks_t callbacks;
    void *user_data;
    int32_t blocks_termination;   // its low byte is what counts
    dun_work_entry_t *next;
    dun_work_entry_t *previous;
    uint32_t tail_guard;
};

// The argument of one worker thread. The queue owns it and frees it after the join, so the thread
// can rely on it for its whole life.
struct dun_work_thread {
    uint32_t head_guard;
    trm_thread_t *thread;
    dun_work_queue_t *queue;
    uint32_t tail_guard;
};

// A job is linked in by dun_work_queue_add_entry, run in slices by dun_work_queue_thread_main and
// unlinked by dun_work_queue_remove_entry. The one condition carries many meanings (new work, a
// job done, a finish done, stopping), so it is broadcast rather than signalled to one thread, and
// the waits on it test their own state again after waking.
struct dun_work_queue {
    uint32_t head_guard;
    log_t *log;
    trm_mutex_t *mutex;   // "Work queue mutex"
    condition_t *condition;
    dun_work_thread_t **workers;   // thread_count records
    dun_work_entry_t *head;        // by priority, highest first, then in order of addition
    uint64_t queued;
    // Such an entry has already left the list and is no longer in queued, so terminate has to wait
    // for this count as well as for an empty list.
    uint64_t finishing;   // entries whose finish callback runs now
    uint64_t active;      // workers executing a slice
    uint64_t thread_count;
    uint64_t throttled;   // the most workers that may execute at once
    uint64_t percent;
    dun_settings_t *settings;
    dun_statistics_t *statistics;
    // Starts at 1 and only grows, so a number is not reused and 0 is free to mean that a job was
    // refused.
    uint64_t next_job;
    uint8_t stop;         // the workers end
    uint8_t accepting;    // the queue takes jobs
    uint32_t tail_guard;
};

namespace {

// Indexed by the DUN_WORK_TYPE values, as are the descriptions below. A new type needs an entry in
// both, at its own position.
constexpr const char *kWorkTypeNames[] = {"VC", "SCF", "SBF", "RCVOL", "CUSTOM"};
constexpr const char *kWorkTypeDescriptions[] = {"Verify Cluster", "Verify Scrub Clusters Fast",
                                                 "Verify Scrub BLOBs Fast", "Verify Blocklet References Online",
                                                 "Custom"};
// Indexed by the DUN_WORK_PRIORITY values. The status names after it are indexed by
// DUN_WORK_STATUS in the same way.
constexpr const char *kWorkPriorityNames[] = {"Low", "Normal", "High"};
constexpr const char *kWorkStatusNames[] = {"Continue", "WouldBlock", "Completed"};

// The callbacks of the built-in types, set by the modules that own those jobs.
std::atomic<const dun_work_callbacks_t *> g_work_type_callbacks[DUN_WORK_TYPE_CUSTOM];

// Checks the guard words and the ranges that later code depends on: type, priority and status
// index the name tables, and custom_type is compared as a string exactly when the type is custom.
void dun_work_entry_check(const dun_work_entry_t *entry) {
    TRM_ASSERT(entry != nullptr, "Entry is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_WORK_ENTRY_GUARD_HEAD, "Entry mag1.");
    TRM_ASSERT(entry->tail_guard == DUN_WORK_ENTRY_GUARD_TAIL, "Entry mag2.");
    TRM_ASSERT(entry->status <= DUN_WORK_STATUS_COMPLETED, "Unknown work status.");
    TRM_ASSERT(entry->type <= DUN_WORK_TYPE_CUSTOM, "Unknown work type.");
    TRM_ASSERT(entry->priority <= DUN_WORK_PRIORITY_HIGH, "Unknown work priority.");
    TRM_ASSERT((entry->custom_type != nullptr) == (entry->type == DUN_WORK_TYPE_CUSTOM),
               "Custom type required iff type is custom.");
    TRM_ASSERT(entry->description != nullptr, "Work entry description is NULL.");
}

void dun_work_thread_check(const dun_work_thread_t *worker) {
    TRM_ASSERT(worker != nullptr, "Work thread is NULL.");
    TRM_ASSERT(worker->head_guard == DUN_WORK_THREAD_GUARD_HEAD, "Work thread mag1.");
    TRM_ASSERT(worker->tail_guard == DUN_WORK_THREAD_GUARD_TAIL, "Work thread mag2.");
}

const char *dun_work_entry_text(const dun_work_entry_t *entry) { return rope_get_data(entry->description); }

bool dun_work_entry_blocks_termination(const dun_work_entry_t *entry) {
    return (entry->blocks_termination & 0xFF) != 0;
}

// Under the mutex.
dun_work_entry_t *dun_work_queue_find_entry(const dun_work_queue_t *queue, uint64_t job) {
    // Job numbers are unique, so the first match is the only one. A null result means the entry
    // has left the list, though its finish callback may still be running.
    for (dun_work_entry_t *entry = queue->head; entry != nullptr; entry = entry->next) {
        dun_work_entry_check(entry);
        if (entry->job == job) return entry;
    }
    return nullptr;
}

// Frees the entry alone. The user data belongs to the finish callback, which must have run before
// this.
void dun_work_entry_destroy(dun_work_entry_t *entry) {
    if (entry->custom_type != nullptr) rope_destroy(entry->custom_type);
    rope_destroy(entry->description);
    // The dead values replace the guards before the memory is released, so that a stale pointer
    // does not meet intact guard words as long as the memory keeps this content.
    entry->head_guard = DUN_WORK_ENTRY_DEAD_HEAD;
    entry->tail_guard = DUN_WORK_ENTRY_DEAD_TAIL;
    trm_mem_free(entry);
}

// Entered and left with the mutex held; the finish callback runs without it.
void dun_work_queue_remove_entry(dun_work_queue_t *queue, dun_work_entry_t *entry, log_t *log) {
    // Three cases: the only entry, the head with a successor, and an entry further down, which may
    // be the tail. The callers come here with no worker executing the entry, since it is freed
    // below.
    if (entry->previous == nullptr && entry->next == nullptr) {
        TRM_ASSERT(queue->head == entry, "The entry must be the head entry if it is the only entry.");
        queue->head = nullptr;
    } else if (entry->previous == nullptr) {
        TRM_ASSERT(queue->head == entry && entry->next != entry, "Next entry must be different.");
        queue->head = entry->next;
        entry->next->previous = nullptr;
    } else {
        entry->previous->next = entry->next;
        if (entry->next != nullptr) entry->next->previous = entry->previous;
    }
    entry->next = entry->previous = nullptr;
    TRM_ASSERT(queue->queued > 0, "Entry count must be larger than 0.");
    queue->queued--;
    // Raised before the mutex is released. Otherwise terminate could find the list empty and
    // return while the finish callback still runs.
    queue->finishing++;
    trm_mutex_unlock(queue->mutex);
    entry->callbacks.finish(entry->user_data, log);
    // Needs no mutex: the entry is unlinked and no worker is in it, so no other thread can reach
    // it through the queue.
    dun_work_entry_destroy(entry);
    trm_mutex_lock(queue->mutex);
    queue->finishing--;
    // Wakes a terminate that waits for the last finish. While the queue still accepts jobs nobody
    // waits for this count.
    if (!queue->accepting && queue->finishing == 0) condition_broadcast(queue->condition);
}

bool dun_work_same_type(const dun_work_entry_t *entry, uint32_t type, const char *custom_type) {
    if (entry->type != type) return false;
    // Custom jobs of different kinds never see each other's data in their callbacks.
    return type != DUN_WORK_TYPE_CUSTOM || strcmp(rope_get_data(entry->custom_type), custom_type) == 0;
}

// Shared by both add functions. One pass over the list looks for a duplicate and for the insertion
// point together. Jobs of higher priority are passed over, those of equal priority are compared,
// and the first of lower priority ends the pass, because no duplicate can follow it.
uint64_t dun_work_queue_add_entry(dun_work_queue_t *queue, uint32_t type, const char *custom_type,
                                  const char *description, uint32_t priority, void *user_data,
                                  const dun_work_callbacks_t &callbacks, int32_t blocks_termination, log_t *log) {
    dun_work_queue_check(queue);
    TRM_ASSERT(type <= DUN_WORK_TYPE_CUSTOM, "Unknown work type.");
    TRM_ASSERT(priority <= DUN_WORK_PRIORITY_HIGH, "Unknown work priority.");
    trm_mutex_lock(queue->mutex);
    // Tested under the mutex, so a job is either linked before terminate clears the flag, and
    // terminate then sees it, or refused with its user data untouched.
    if (!queue->accepting) {
        trm_mutex_unlock(queue->mutex);
        return 0;
    }
    dun_work_entry_t *before = nullptr;
    dun_work_entry_t *last = nullptr;
    for (dun_work_entry_t *entry = queue->head; entry != nullptr; entry = entry->next) {
        dun_work_entry_check(entry);
        TRM_ASSERT(entry->user_data != user_data, "Same handle is passed into the work queue.");
        if (entry->priority == priority && dun_work_same_type(entry, type, custom_type) &&
            entry->callbacks.compare(entry->user_data, user_data) == 0) {
            DUN_LOG(log, LOG_LEVEL_DEBUG,
                    "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, skip adding "
                    "the new one.",
                    kWorkTypeNames[type], kWorkPriorityNames[priority], kWorkStatusNames[entry->status]);
            // A worker may be in the execute callback of the queued job at this moment, because
            // slices run without the mutex. A job's merge must therefore tolerate running beside
            // its own execute.
            entry->callbacks.merge(entry->user_data, user_data);
            // The new data is finished with the new job's callbacks, after merge has taken what it
            // needs from it. The queued job keeps its own number, description and place.
            callbacks.finish(user_data, log);
            const uint64_t job = entry->job;
            trm_mutex_unlock(queue->mutex);
            return job;
        }
        // The new job goes in front of the first entry of lower priority. With High, Normal, Low
        // queued, a new Normal stops at Low and lands behind the existing Normal, which keeps the
        // order of addition.
        if (entry->priority < priority) {
            before = entry;
            break;
        }
        last = entry;
    }
    TRM_ASSERT(queue->next_job != UINT64_MAX, "Job number is overflowed.");
    // Taken only once no duplicate was found, so a merged job uses up no number.
    const uint64_t job = queue->next_job++;

    auto *entry = static_cast<dun_work_entry_t *>(trm_mem_alloc(sizeof(dun_work_entry_t)));
    memset(entry, 0, sizeof *entry);
    entry->head_guard = DUN_WORK_ENTRY_GUARD_HEAD;
    entry->type = type;
    entry->custom_type = custom_type != nullptr ? rope_create(custom_type) : nullptr;
    entry->description = rope_create(description != nullptr ? description : kWorkTypeDescriptions[type]);
    entry->status = DUN_WORK_STATUS_CONTINUE;
    entry->priority = priority;
    entry->job = job;
    // Copied into the entry, so a later change of the callbacks registered for the type does not
    // affect jobs already queued.
    entry->callbacks = callbacks;
    entry->user_data = user_data;
    entry->blocks_termination = blocks_termination;
    entry->tail_guard = DUN_WORK_ENTRY_GUARD_TAIL;
    dun_work_entry_check(entry);

    // With a lower entry found, link in front of it, which may make the new entry the head.
    // Without one, append behind the last entry, or start the list if it was empty.
    if (before != nullptr) {
        entry->next = before;
        entry->previous = before->previous;
        if (before->previous != nullptr) {
            before->previous->next = entry;
        } else {
            queue->head = entry;
        }
        before->previous = entry;
    } else if (last != nullptr) {
        last->next = entry;
        entry->previous = last;
    } else {
        queue->head = entry;
    }
    queue->queued++;
    // With every permitted slot in use no wake-up is needed: a worker that ends its slice scans
    // the list again before it goes to sleep.
    if (queue->active < queue->throttled) condition_broadcast(queue->condition);
    trm_mutex_unlock(queue->mutex);
    return job;
}

// Under the mutex: the pause after a slice of `elapsed` ms at the current throttle.
uint64_t dun_work_queue_throttle_delay(const dun_work_queue_t *queue, uint64_t elapsed) {
    return dun_work_queue_pause(queue->thread_count, queue->throttled, queue->percent, elapsed);
}

// Under the mutex: after a slice, a throttled worker waits out its pause, which a change of the
// throttle shortens or ends.
void dun_work_queue_throttle(dun_work_queue_t *queue, uint64_t elapsed) {
    // No pause after an unmeasurable or non-Continue slice. At 0 % the pause formula would divide
    // by zero, and at 100 % all workers may run and the pause would come out as 0.
    if (elapsed == 0 || queue->percent == 0 || queue->percent == 100) return;
    uint64_t delay = dun_work_queue_throttle_delay(queue, elapsed);
    uint64_t waited = 0;
    while (delay > waited && !queue->stop) {
        const uint64_t rest = delay - waited;
        DUN_LOG(queue->log, LOG_LEVEL_DEBUG_1, "Work queue is waiting %lums.", rest);
        const uint64_t before = dt_monotonic_ms();
        // The wait releases the mutex, so other workers go on meanwhile. A false result is taken
        // as the time having run out, which ends the pause.
        if (!condition_timed_wait(queue->condition, rest)) return;
        const uint64_t after = dt_monotonic_ms();
        // The times are unsigned, so a clock that stepped back would turn the difference into a
        // huge value.
        if (after < before) {
            DUN_LOG(queue->log, LOG_LEVEL_DEBUG, "Time didn't increase monotonically. Skip waiting.");
            return;
        }
        // Early wake-ups add up, so the pause is not restarted. With 4 threads and a 300 ms slice
        // at 30 % the pause is 200 ms. If the percentage goes to 60 and the worker wakes after 80
        // ms, the new pause is 75 ms and the loop ends.
        waited += after - before;
        DUN_LOG(queue->log, LOG_LEVEL_DEBUG_1, "Work queue waited %lums before being woken up.", after - before);
        // The percentage may have become 0 during the wait, and the next calculation divides by
        // it.
        if (queue->percent == 0) return;
        delay = dun_work_queue_throttle_delay(queue, elapsed);
    }
}

// The loop of each worker: pick the first runnable entry, run one slice without the mutex, record
// the answer, then pause if throttled. The mutex is held everywhere except during the execute and
// finish callbacks and inside the condition waits.
void dun_work_queue_thread_main(void *argument) {
    auto *worker = static_cast<dun_work_thread_t *>(argument);
    dun_work_thread_check(worker);
    dun_work_queue_t *queue = worker->queue;
    trm_mutex_lock(queue->mutex);
    for (;;) {
        if (queue->stop) {
            // A stopping thread may still be waiting for active to reach 0, and the worker that
            // lowered it does not always broadcast at that point. This broadcast makes it look
            // again.
            condition_broadcast(queue->condition);
            trm_mutex_unlock(queue->mutex);
            return;
        }
        dun_work_entry_t *entry = nullptr;
        // The limit is checked before the list, so at a throttle of 0 no worker picks anything up.
        if (queue->active < queue->throttled) {
            for (entry = queue->head; entry != nullptr; entry = entry->next) {
                // Entries in WouldBlock or Completed are passed over. An entry in Continue is
                // taken even if others are already in it, so several workers gather on the first
                // runnable job before any turns to the next.
                if (entry->status == DUN_WORK_STATUS_CONTINUE) break;
            }
        }
        if (entry == nullptr) {
            condition_wait(queue->condition);
            continue;
        }
        dun_work_entry_check(entry);
        // Both counts rise before the mutex is released. While executing is above 0 the entry is
        // not removed, which keeps the pointer valid through the unlocked slice.
        entry->executing++;
        queue->active++;
        TRM_ASSERT(queue->active <= queue->thread_count && entry->executing <= queue->thread_count,
                   "Total active thread count or thread count per work entry should not be more than total thread "
                   "count.");
        trm_mutex_unlock(queue->mutex);

        const uint64_t start = dt_monotonic_ms();
        const uint32_t result = entry->callbacks.execute(entry->user_data, queue->log);
        const uint64_t end = dt_monotonic_ms();
        // Only a slice that answered Continue earns a pause. It is worked out here because the
        // entry may be freed before the throttle call below. The comparison keeps the unsigned
        // subtraction from wrapping.
        const uint64_t elapsed = result == DUN_WORK_STATUS_CONTINUE && end > start ? end - start : 0;

        trm_mutex_lock(queue->mutex);
        TRM_ASSERT(entry->executing > 0, "Must have a thread executing this entry.");
        TRM_ASSERT(queue->active > 0, "Must have an active thread count.");
        entry->executing--;
        queue->active--;
        DUN_LOG(queue->log, LOG_LEVEL_DEBUG_1, "Current status of job %lu (%s) is: %u, execute returned: %u.",
                entry->job, dun_work_entry_text(entry), entry->status, result);
        // Keeps a cancellation, or a completion reported by another worker, from being undone by
        // this slice's answer. Otherwise the latest answer wins, so a Continue also releases an
        // entry that another worker had left in WouldBlock.
        if (entry->status != DUN_WORK_STATUS_COMPLETED) entry->status = result;
        if (entry->status == DUN_WORK_STATUS_WOULD_BLOCK) {
            // Say workers A and B are in the entry and A answers WouldBlock: the entry is blocked
            // and A looks elsewhere. When B also answers WouldBlock, executing is 0 and the entry
            // returns to Continue. Without this step no later slice could ever unblock it.
            if (entry->executing == 0) {
                // No other worker can change what it waits for: let it run again.
                DUN_LOG(queue->log, LOG_LEVEL_DEBUG_1,
                        "The work entry is blocked without other threads working on it. Setting work entry status "
                        "to continue.");
                if (queue->statistics != nullptr)
                    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT, 1);
                entry->status = DUN_WORK_STATUS_CONTINUE;
            } else {
                DUN_LOG(queue->log, LOG_LEVEL_DEBUG_1, "Work entry is blocked.");
                if (queue->statistics != nullptr)
                    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT, 1);
            }
        }
        switch (entry->status) {
        case DUN_WORK_STATUS_WOULD_BLOCK: break;
        case DUN_WORK_STATUS_CONTINUE:
            // This worker has given up its slot but may take it again, so others are woken only if
            // there is room beyond that. With throttled 2 and active 1 there is none, and nobody
            // is woken.
            if (queue->active + 1 < queue->throttled) condition_broadcast(queue->condition);
            break;
        case DUN_WORK_STATUS_COMPLETED:
            condition_broadcast(queue->condition);
            // The last worker out removes the entry, so with several inside, the finish callback
            // waits for all their slices. The entry must not be touched after this call, and the
            // mutex was released for a while inside it.
            if (entry->executing == 0) dun_work_queue_remove_entry(queue, entry, queue->log);
            break;
        default:
            // Reached when an execute callback answers something outside the three known statuses.
            TRM_FAIL("Invalid entry status: %u for entry (%s). Status returned from execute function is %u.",
                     entry->status, dun_work_entry_text(entry), result);
        }
        dun_work_queue_throttle(queue, elapsed);
    }
}

// Sets the stop flag, waits for the slices running now, and joins and frees the workers.
void dun_work_queue_stop_threads(dun_work_queue_t *queue, uint64_t started) {
    trm_mutex_lock(queue->mutex);
    // Set under the mutex, so a worker cannot test the flag, miss the change and then go to sleep.
    queue->stop = 1;
    while (queue->active > 0) condition_wait(queue->condition);
    // Wakes the idle workers, which have no other reason to leave their wait and would hold up the
    // joins.
    condition_broadcast(queue->condition);
    trm_mutex_unlock(queue->mutex);
    // The joins run without the mutex, since each worker has to take it again to see the flag and
    // end. `started` limits the loop to the slots that were filled when creation broke off early.
    for (uint64_t i = 0; i < started; ++i) {
        dun_work_thread_t *worker = queue->workers[i];
        dun_work_thread_check(worker);
        trm_thread_join(worker->thread);
        worker->head_guard = DUN_WORK_THREAD_DEAD_HEAD;
        worker->tail_guard = DUN_WORK_THREAD_DEAD_TAIL;
        trm_mem_free(worker);
    }
    trm_mem_free(queue->workers);
    queue->workers = nullptr;
}

void dun_work_queue_free(dun_work_queue_t *queue) {
    // The condition was created on this mutex, so it goes first. The workers must have been joined
    // by now.
    condition_destroy(queue->condition);
    trm_mutex_destroy(queue->mutex);
    queue->head_guard = DUN_WORK_QUEUE_DEAD_HEAD;
    queue->tail_guard = DUN_WORK_QUEUE_DEAD_TAIL;
    trm_mem_free(queue);
}

}  // namespace

const char *dun_work_type_name(uint32_t type) {
    TRM_ASSERT(type <= DUN_WORK_TYPE_CUSTOM, "Unknown work type.");
    return kWorkTypeNames[type];
}

const char *dun_work_priority_name(uint32_t priority) {
    TRM_ASSERT(priority <= DUN_WORK_PRIORITY_HIGH, "Unknown work priority.");
    return kWorkPriorityNames[priority];
}

const char *dun_work_status_name(uint32_t status) {
    TRM_ASSERT(status <= DUN_WORK_STATUS_COMPLETED, "Unknown work status.");
    return kWorkStatusNames[status];
}

// Rounds up, so any percentage above 0 leaves at least one worker of a non-empty pool: 8 threads
// at 10 % give (80 + 99) / 100 = 1. At 0 % the result is 0 and all work stops.
uint64_t dun_work_queue_throttled_count(uint64_t threads, uint64_t percent) {
    return (percent * threads + 99) / 100;
}

uint64_t dun_work_queue_pause(uint64_t threads, uint64_t throttled, uint64_t percent, uint64_t elapsed) {
    // The share of the threads that may run, rounded up to whole percent. The pause makes up for
    // what the rounding to whole workers gives away. With 4 threads at 10 %, one worker is 25 %,
    // so a 100 ms slice is followed by (25 - 10) / 10 × 100 = 150 ms. With 8 threads at 25 %, two
    // workers are exactly 25 % and there is no pause.
    const uint64_t thread_percent = (throttled * 100 + threads - 1) / threads;
    // Holds when throttled comes from dun_work_queue_throttled_count for the same thread count and
    // percentage. The percentage must not be 0, as the next step divides by it.
    TRM_ASSERT(thread_percent >= percent, "Throttled thread percent is smaller than throttled percent.");
    const double pause = static_cast<double>(thread_percent - percent) / static_cast<double>(percent) *
                         static_cast<double>(elapsed);
    return static_cast<uint64_t>(pause);
}

void dun_work_queue_set_type_callbacks(uint32_t type, const dun_work_callbacks_t *callbacks) {
    TRM_ASSERT(type < DUN_WORK_TYPE_CUSTOM, "Unknown work type.");
    // The release store pairs with the acquire load in dun_work_queue_add, so a thread that sees
    // the pointer also sees the filled-in callbacks. Only the pointer is kept, so the structure
    // must stay alive while it is registered.
    g_work_type_callbacks[type].store(callbacks, std::memory_order_release);
}

// Reads nothing but the guard words, which do not change while the queue lives, so it is called
// without the mutex.
void dun_work_queue_check(const dun_work_queue_t *queue) {
    TRM_ASSERT(queue != nullptr, "Work queue is NULL.");
    TRM_ASSERT(queue->head_guard == DUN_WORK_QUEUE_GUARD_HEAD, "Work queue MAG1.");
    TRM_ASSERT(queue->tail_guard == DUN_WORK_QUEUE_GUARD_TAIL, "Work queue MAG2.");
}

errstack_t *dun_work_queue_create(dun_settings_t *settings, dun_statistics_t *statistics, log_t *log,
                                  dun_work_queue_t **out) {
    *out = nullptr;
    auto *queue = static_cast<dun_work_queue_t *>(trm_mem_alloc(sizeof(dun_work_queue_t)));
    // Zeroing leaves the list empty, the counts at 0 and both flags clear, so the workers can
    // start and idle while jobs are still refused.
    memset(queue, 0, sizeof *queue);
    queue->next_job = 1;
    if (errstack_t *error = dun_wrapper_mutex_create(log, &queue->mutex, TRM_MUTEX_LEVEL_ANY, "Work queue mutex")) {
        trm_mem_free(queue);
        return error;
    }
    if (errstack_t *error = dun_wrapper_condition_create(statistics, log, queue->mutex, &queue->condition)) {
        trm_mutex_destroy(queue->mutex);
        trm_mem_free(queue);
        return error;
    }
    queue->log = log;
    queue->settings = settings;
    queue->statistics = statistics;
    queue->thread_count = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_WorkQueueThreadCount));
    queue->percent = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_WorkQueueThrottlePercent));
    queue->throttled = dun_work_queue_throttled_count(queue->thread_count, queue->percent);
    // The guards are whole before the first worker looks at the queue.
    queue->head_guard = DUN_WORK_QUEUE_GUARD_HEAD;
    queue->tail_guard = DUN_WORK_QUEUE_GUARD_TAIL;

    queue->workers = static_cast<dun_work_thread_t **>(trm_mem_alloc(queue->thread_count * sizeof(dun_work_thread_t *)));
    for (uint64_t i = 0; i < queue->thread_count; ++i) {
        auto *worker = static_cast<dun_work_thread_t *>(trm_mem_alloc(sizeof(dun_work_thread_t)));
        worker->head_guard = DUN_WORK_THREAD_GUARD_HEAD;
        worker->queue = queue;
        worker->thread = nullptr;
        worker->tail_guard = DUN_WORK_THREAD_GUARD_TAIL;
        errstack_t *error = dun_wrapper_thread_create(statistics, log, dun_work_queue_thread_main, worker,
                                                      &worker->thread, "work_queue_thread");
        // The failed worker has no thread and is freed here. The i workers before it are running,
        // so they are stopped and joined before the queue they use is freed.
        if (error != nullptr) {
            trm_mem_free(worker);
            dun_work_queue_stop_threads(queue, i);
            dun_work_queue_free(queue);
            es_set_code(error, DUN_ERROR_RESOURCES);
            return error;
        }
        // Stored only after the thread has started, so the first i slots are the ones to join. The
        // new thread may already be running, but it gets its record as an argument and does not
        // read this array.
        queue->workers[i] = worker;
    }
    trm_mutex_lock(queue->mutex);
    // Jobs are taken only from here on, when all workers exist.
    queue->accepting = 1;
    trm_mutex_unlock(queue->mutex);
    *out = queue;
    return nullptr;
}

uint64_t dun_work_queue_add(dun_work_queue_t *queue, uint32_t type, const char *description, uint32_t priority,
                            void *user_data, int32_t blocks_termination, log_t *log) {
    TRM_ASSERT(type != DUN_WORK_TYPE_CUSTOM, "Custom type required iff type is custom.");
    TRM_ASSERT(type < DUN_WORK_TYPE_CUSTOM, "Unknown work type.");
    // Loads the pointer once, so the checks and the copy made for the entry use the same set of
    // callbacks.
    const dun_work_callbacks_t *callbacks = g_work_type_callbacks[type].load(std::memory_order_acquire);
    TRM_ASSERT(callbacks != nullptr && callbacks->execute != nullptr && callbacks->compare != nullptr &&
                   callbacks->merge != nullptr && callbacks->progress != nullptr && callbacks->finish != nullptr,
               "No callbacks for work type %s.", kWorkTypeNames[type]);
    return dun_work_queue_add_entry(queue, type, nullptr, description, priority, user_data, *callbacks,
                                    blocks_termination, log);
}

uint64_t dun_work_queue_add_custom(dun_work_queue_t *queue, const char *custom_type, const char *description,
                                   uint32_t priority, void *user_data, dun_work_execute_fn execute,
                                   dun_work_compare_fn compare, dun_work_merge_fn merge,
                                   dun_work_progress_fn progress, dun_work_finish_fn finish,
                                   int32_t blocks_termination, log_t *log) {
    TRM_ASSERT(custom_type != nullptr, "Expected custom type string.");
    TRM_ASSERT(description != nullptr, "Expected description.");
    TRM_ASSERT(execute != nullptr && compare != nullptr && merge != nullptr && progress != nullptr &&
                   finish != nullptr,
               "Callback function for custom work entry is NULL.");
    const dun_work_callbacks_t callbacks = {execute, compare, merge, progress, finish};
    return dun_work_queue_add_entry(queue, DUN_WORK_TYPE_CUSTOM, custom_type, description, priority, user_data,
                                    callbacks, blocks_termination, log);
}

void dun_work_queue_wait(dun_work_queue_t *queue, uint64_t job) {
    dun_work_queue_check(queue);
    TRM_ASSERT(job != 0, "Invalid job number.");
    trm_mutex_lock(queue->mutex);
    for (;;) {
        // Looked up by number on each pass, because the entry may have been freed while the mutex
        // was released in the wait.
        const dun_work_entry_t *entry = dun_work_queue_find_entry(queue, job);
        // Several workers may be in the job, so Completed alone is not enough: the others must
        // have left too. A missing entry ends the wait as well, even if its finish callback has
        // not returned yet.
        if (entry == nullptr || (entry->status == DUN_WORK_STATUS_COMPLETED && entry->executing == 0) || queue->stop)
            break;
        condition_wait(queue->condition);
    }
    trm_mutex_unlock(queue->mutex);
}

void dun_work_queue_cancel(dun_work_queue_t *queue, uint64_t job, log_t *log) {
    dun_work_queue_check(queue);
    TRM_ASSERT(job != 0, "Invalid job number.");
    trm_mutex_lock(queue->mutex);
    dun_work_entry_t *entry = dun_work_queue_find_entry(queue, job);
    if (entry != nullptr && entry->status != DUN_WORK_STATUS_COMPLETED) {
        // From now on no worker picks the job up. A slice already running is not interrupted and
        // ends in its own time.
        entry->status = DUN_WORK_STATUS_COMPLETED;
        if (entry->executing == 0) {
            dun_work_queue_remove_entry(queue, entry, log);
            // Threads waiting for this job find it gone. The removal itself broadcasts only when
            // the queue no longer accepts jobs.
            condition_broadcast(queue->condition);
        } else {
            // Any broadcast ends this wait, so the job may still be executing on return. A caller
            // that needs it gone uses dun_work_queue_wait; terminate scans the list again.
            condition_wait(queue->condition);
        }
    }
    trm_mutex_unlock(queue->mutex);
    DUN_LOG(log, LOG_LEVEL_DEBUG_1, "Work entry with job number %lu is cancelled.", job);
}

void dun_work_queue_terminate(dun_work_queue_t *queue, log_t *log) {
    dun_work_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    TRM_ASSERT(queue->accepting, "Attempt to terminate already-terminated work queue.");
    // Cleared before the scan, so the list can only shrink from here and both loops below come to
    // an end once the jobs do.
    queue->accepting = 0;
    for (;;) {
        // Starts again at the head on each pass, since the mutex is released in between and the
        // list may have changed.
        dun_work_entry_t *entry = queue->head;
        while (entry != nullptr && dun_work_entry_blocks_termination(entry)) entry = entry->next;
        if (entry == nullptr) break;
        if (entry->status == DUN_WORK_STATUS_COMPLETED) {
            // Cancelled already: the worker in its slice removes it when it leaves.
            condition_wait(queue->condition);
            continue;
        }
        // The number is copied while the mutex is held. Once it is released a worker may finish
        // and free the entry, and cancel then simply finds no such job.
        const uint64_t job = entry->job;
        trm_mutex_unlock(queue->mutex);
        dun_work_queue_cancel(queue, job, log);
        trm_mutex_lock(queue->mutex);
    }
    // What is left blocks termination and is waited for, one job at a time from the head. The
    // workers must still be running for these jobs to complete, which is why they are not stopped
    // here.
    while (queue->head != nullptr) {
        const dun_work_entry_t *entry = queue->head;
        TRM_ASSERT(dun_work_entry_blocks_termination(entry),
                   "Entry does not block termination. Should have been removed earlier, or may have been incorrectly "
                   "added after dun_work_queue_terminate() had been called.");
        const uint64_t job = entry->job;
        trm_mutex_unlock(queue->mutex);
        dun_work_queue_wait(queue, job);
        trm_mutex_lock(queue->mutex);
    }
    while (queue->finishing > 0) condition_wait(queue->condition);
    trm_mutex_unlock(queue->mutex);
}

void dun_work_queue_destroy(dun_work_queue_t *queue) {
    dun_work_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    TRM_ASSERT(!queue->accepting, "Attempt to destroy active work queue.");
    TRM_ASSERT(queue->queued == 0 && queue->head == nullptr, "Attempt to destroy work queue with queued jobs.");
    TRM_ASSERT(queue->finishing == 0, "Attempt to destroy work queue before all jobs destroyed.");
    // Released first, because dun_work_queue_stop_threads takes the mutex itself.
    trm_mutex_unlock(queue->mutex);
    dun_work_queue_stop_threads(queue, queue->thread_count);
    dun_work_queue_free(queue);
}

void dun_work_queue_update_settings(dun_work_queue_t *queue, log_t *log) {
    dun_work_queue_check(queue);
    const uint64_t percent =
        static_cast<uint64_t>(dun_settings_get_integer(queue->settings, DUN_SETTING_WorkQueueThrottlePercent));
    trm_mutex_lock(queue->mutex);
    if (percent != queue->percent) {
        const uint64_t throttled = dun_work_queue_throttled_count(queue->thread_count, percent);
        // Sent before the new values are stored, which is harmless: a woken thread needs the mutex
        // to go on and gets it only after both are set. A lower limit needs no wake-up, since
        // workers test it before each slice.
        if (throttled > queue->throttled && queue->queued > 0) condition_broadcast(queue->condition);
        if (throttled > 0) {
            DUN_LOG(log, LOG_LEVEL_INFORMATION, "Work queue is throttled at %lu%% (previously was %lu%%).", percent,
                    queue->percent);
        } else {
            DUN_LOG(log, LOG_LEVEL_WARNING,
                    "Work queue is throttled at %lu%% (previously was %lu%%). All work will be suspended.", percent,
                    queue->percent);
        }
        // Both change under one hold of the mutex, so the pause calculation does not see a worker
        // count from one percentage beside another percentage.
        queue->throttled = throttled;
        queue->percent = percent;
    }
    trm_mutex_unlock(queue->mutex);
}

uint64_t dun_work_queue_get_count(dun_work_queue_t *queue) {
    dun_work_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    // Entries whose finish callback is running are no longer counted.
    const uint64_t count = queue->queued;
    trm_mutex_unlock(queue->mutex);
    return count;
}

bool dun_work_queue_get_status(dun_work_queue_t *queue, uint64_t job, uint32_t *status) {
    dun_work_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    const dun_work_entry_t *entry = dun_work_queue_find_entry(queue, job);
    // `status` is left untouched when the job is not found.
    if (entry != nullptr) *status = entry->status;
    trm_mutex_unlock(queue->mutex);
    // Only the pointer's value is tested here. After the unlock the entry may be freed, so it must
    // not be read any more.
    return entry != nullptr;
}
