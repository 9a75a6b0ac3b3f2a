// The retrieve queue: worker threads reading blocklets cluster by cluster for jobs.
#include "dunmere/lib/dun_retrieve_queue.h"

#include <string.h>

#include <vector>

#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

// Serves jobs of blocklet reads from one list of entries, each entry being a run of a job's
// records that lie in one cluster. Adding a job appends pending entries; a worker, or the waiting
// caller when there are no workers, marks an entry active, reads its cluster with the mutex
// released, and takes the mutex again to settle the outcome. A successful entry leaves the list,
// while a failed one stays with its error until the wait for its job collects it. A job is
// therefore over when the list holds nothing of it but failed entries. Workers and waiters sleep
// on the same condition and look at the list afresh after waking.
struct dun_retrieve_queue_entry {
    uint32_t head_guard;
    uint64_t job_value;
    dun_session_handle_t *session;
    uint64_t job;
    uint32_t cluster;
    uint32_t state;
    dun_retrieve_blocklet_t *records;
    uint64_t count;
    errstack_t *error;   // state FAILED only
    uint32_t tail_guard;
};

// The argument of one worker thread. The thread reads its queue and context from here while it
// runs, so the memory is freed only after the join, or at once when the thread could not be
// created. No other thread uses the context, so reads need no lock for it.
struct dun_retrieve_queue_thread {
    uint32_t head_guard;
    trm_thread_t *thread;
    dun_retrieve_queue_t *queue;
    dun_cluster_context_t *context;
    uint32_t tail_guard;
};

// The struct is raw memory cleared with memset, so no constructor runs for its members. That is
// why the two vectors are held by pointer and made with new.
struct dun_retrieve_queue {
    uint32_t head_guard;
    log_t *log;
    trm_mutex_t *mutex;   // "retrieve queue mutex"
    condition_t *condition;
    std::vector<dun_retrieve_queue_thread *> *workers;
    // Entries in state PENDING. It goes up with each entry added and down when one is taken or is
    // dropped because its job failed.
    uint64_t pending;
    // Entries being read with the mutex released. Stopping waits for this to reach 0, so a read
    // that has begun is finished and settled.
    uint64_t active;
    std::vector<dun_retrieve_queue_entry *> *entries;   // in the order they were queued
    // Where the search for a free job number starts; the number itself may be 0 or still in use.
    uint64_t next_job;
    const dun_settings_t *settings;
    bool stop;
    uint32_t tail_guard;
};

namespace {

void retrieve_queue_entry_check(const dun_retrieve_queue_entry *entry) {
    TRM_ASSERT(entry != nullptr, "Retrieve queue entry is NULL.");
    TRM_ASSERT(entry->head_guard == DUN_RETRIEVE_QUEUE_ENTRY_GUARD_HEAD, "Retrieve queue entry MAG1.");
    TRM_ASSERT(entry->tail_guard == DUN_RETRIEVE_QUEUE_ENTRY_GUARD_TAIL, "Retrieve queue entry MAG2.");
    TRM_ASSERT(entry->state <= DUN_RETRIEVE_QUEUE_FAILED, "Unknown entry state.");
    // The reverse is not demanded: the wait takes the error out of a failed entry just before
    // freeing it, so FAILED without an error is valid.
    TRM_ASSERT(entry->error == nullptr || entry->state == DUN_RETRIEVE_QUEUE_FAILED, "Error set on non-error state.");
}

// Destroys an error the entry still holds. A caller that wants to keep the error must clear the
// field first, as the wait does.
void retrieve_queue_entry_free(dun_retrieve_queue_entry *entry) {
    retrieve_queue_entry_check(entry);
    if (entry->error != nullptr) es_destroy(entry->error);
    entry->head_guard = DUN_RETRIEVE_QUEUE_ENTRY_DEAD_HEAD;
    entry->tail_guard = DUN_RETRIEVE_QUEUE_ENTRY_DEAD_TAIL;
    trm_mem_free(entry);
}

// Under the mutex: takes the entry out of the list and frees it.
void retrieve_queue_remove(dun_retrieve_queue_t *queue, dun_retrieve_queue_entry *entry) {
    std::vector<dun_retrieve_queue_entry *> &entries = *queue->entries;
    // The index is searched for again because the list may have changed while the entry was read
    // without the mutex: other jobs may have added, finished or dropped entries and so moved this
    // one.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == entry) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            retrieve_queue_entry_free(entry);
            return;
        }
    }
    TRM_ASSERT(false, "Entry not found.");
}

// Call under the mutex. A failed entry keeps its job's number in use until the wait collects it.
bool retrieve_queue_job_in_use(const dun_retrieve_queue_t *queue, uint64_t job) {
    for (const dun_retrieve_queue_entry *entry : *queue->entries) {
        if (entry->job == job) return true;
    }
    return false;
}

// Under the mutex: the first pending entry (of the job, when one is given), or none.
dun_retrieve_queue_entry *retrieve_queue_first_pending(const dun_retrieve_queue_t *queue, uint64_t job) {
    for (dun_retrieve_queue_entry *entry : *queue->entries) {
        // Job 0 can stand for any job because no job is given that number. Taking the first match
        // in list order serves jobs in the order they were added.
        if (entry->state == DUN_RETRIEVE_QUEUE_PENDING && (job == 0 || entry->job == job)) return entry;
    }
    return nullptr;
}

// Reads one entry's records from its cluster; the mutex is not held.
errstack_t *retrieve_queue_read(dun_retrieve_queue_t *queue, dun_retrieve_queue_entry *entry,
                                dun_cluster_context_t *context) {
    // The cast below relies on this: the session's transaction pointer is taken to be a
    // dun_transaction_t.
    TRM_ASSERT(dun_session_handle_get_type(entry->session) == DUN_SESSION_HANDLE_LOCAL,
               "Expected DUN_SESSION_HANDLE_TYPE_LOCAL, didn't get it.");
    auto *transaction = static_cast<dun_transaction_t *>(dun_session_handle_get_transaction(entry->session));
    // The entry can be used without the mutex because it is ACTIVE: nobody else takes it, and a
    // failure elsewhere in its job drops only pending entries.
    return dun_retrieve_blocklets_from_cluster(transaction, entry->cluster, entry->job_value, context,
                                               dun_transaction_get_cluster_view(transaction), entry->records,
                                               entry->count, queue->log);
}

// Under the mutex: takes a pending entry for reading.
void retrieve_queue_take(dun_retrieve_queue_t *queue, dun_retrieve_queue_entry *entry) {
    // Leaving PENDING is what claims the entry. After the mutex is released no other thread can
    // find it through the search for pending entries.
    entry->state = DUN_RETRIEVE_QUEUE_ACTIVE;
    queue->pending--;
    queue->active++;
}

// Under the mutex: the outcome of an entry that was read. A failure removes the pending
// entries of its job.
void retrieve_queue_finish(dun_retrieve_queue_t *queue, dun_retrieve_queue_entry *entry, errstack_t *error) {
    retrieve_queue_entry_check(entry);
    if (error != nullptr) {
        // The failed entry now owns the error and stays in the list, which is how the outcome
        // reaches the thread that waits for the job.
        entry->state = DUN_RETRIEVE_QUEUE_FAILED;
        entry->error = error;
        std::vector<dun_retrieve_queue_entry *> &entries = *queue->entries;
        for (size_t i = 0; i < entries.size();) {
            dun_retrieve_queue_entry *other = entries[i];
            // Active entries of the job are left to the threads that read them, and may add errors
            // of their own. If A fails while B is active and C is pending, C is dropped, B runs to
            // its end, and only then is the job over.
            if (other != entry && other->job == entry->job && other->state == DUN_RETRIEVE_QUEUE_PENDING) {
                // The index stays as it is here, because the erase moves the next entry into this
                // place.
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                queue->pending--;
                retrieve_queue_entry_free(other);
            } else {
                ++i;
            }
        }
    } else {
        // This frees the entry, so it must not be touched afterwards.
        retrieve_queue_remove(queue, entry);
    }
    TRM_ASSERT(queue->active > 0, "No active entry.");
    queue->active--;
    // Everyone is woken because idle workers, waiting callers and a stop in progress share the
    // condition; waking a single thread could reach one that has nothing to do.
    condition_broadcast(queue->condition);
}

// The mutex is held except while reading or sleeping, so looking at the stop flag, finding an
// entry and taking it form one step. The flag is looked at first: once it is set, pending entries
// stay in the list unread.
void retrieve_queue_thread_main(void *argument) {
    auto *worker = static_cast<dun_retrieve_queue_thread *>(argument);
    dun_retrieve_queue_t *queue = worker->queue;
    trm_mutex_lock(queue->mutex);
    for (;;) {
        if (queue->stop) break;
        dun_retrieve_queue_entry *entry = retrieve_queue_first_pending(queue, 0);
        if (entry == nullptr) {
            condition_wait(queue->condition);
            continue;
        }
        retrieve_queue_take(queue, entry);
        trm_mutex_unlock(queue->mutex);
        errstack_t *error = retrieve_queue_read(queue, entry, worker->context);
        trm_mutex_lock(queue->mutex);
        retrieve_queue_finish(queue, entry, error);
    }
    trm_mutex_unlock(queue->mutex);
}

// Ends and frees the workers that are in the list. It also serves a creation that failed halfway,
// when only some of them were started.
void retrieve_queue_stop_threads(dun_retrieve_queue_t *queue) {
    trm_mutex_lock(queue->mutex);
    // Set under the mutex, so a worker cannot see the flag clear and then fall asleep after the
    // broadcast has passed.
    queue->stop = true;
    while (queue->active > 0) condition_wait(queue->condition);
    condition_broadcast(queue->condition);
    // The mutex must be free before the joins, since each worker needs it to wake up and leave its
    // loop.
    trm_mutex_unlock(queue->mutex);
    for (dun_retrieve_queue_thread *worker : *queue->workers) {
        trm_thread_join(worker->thread);
        dun_cluster_context_destroy(worker->context);
        worker->head_guard = DUN_RETRIEVE_QUEUE_THREAD_DEAD_HEAD;
        worker->tail_guard = DUN_RETRIEVE_QUEUE_THREAD_DEAD_TAIL;
        trm_mem_free(worker);
    }
    queue->workers->clear();
}

// The workers must have been joined before this, as they use the mutex, the condition and the
// list.
void retrieve_queue_free(dun_retrieve_queue_t *queue) {
    for (dun_retrieve_queue_entry *entry : *queue->entries) retrieve_queue_entry_free(entry);
    delete queue->entries;
    delete queue->workers;
    condition_destroy(queue->condition);
    trm_mutex_destroy(queue->mutex);
    queue->head_guard = DUN_RETRIEVE_QUEUE_DEAD_HEAD;
    queue->tail_guard = DUN_RETRIEVE_QUEUE_DEAD_TAIL;
    trm_mem_free(queue);
}

}  // namespace

void dun_retrieve_queue_check(const dun_retrieve_queue_t *queue) {
    TRM_ASSERT(queue != nullptr, "Retrieve queue is NULL.");
    TRM_ASSERT(queue->head_guard == DUN_RETRIEVE_QUEUE_GUARD_HEAD, "Retrieve queue MAG1.");
    TRM_ASSERT(queue->tail_guard == DUN_RETRIEVE_QUEUE_GUARD_TAIL, "Retrieve queue MAG2.");
}

void dun_retrieve_queue_register_hooks(void) { dun_hook_retrieve_queue_destroy.set(&dun_retrieve_queue_destroy); }

errstack_t *dun_retrieve_queue_create(const dun_settings_t *settings, log_t *log, dun_retrieve_queue_t **out) {
    TRM_ASSERT(out != nullptr, "NULL output parameter.");
    dun_retrieve_queue_register_hooks();
    *out = nullptr;
    auto *queue = static_cast<dun_retrieve_queue_t *>(trm_mem_alloc(sizeof(dun_retrieve_queue_t)));
    memset(static_cast<void *>(queue), 0, sizeof *queue);
    if (errstack_t *error = dun_wrapper_mutex_create(log, &queue->mutex, TRM_MUTEX_LEVEL_ANY, "retrieve queue mutex")) {
        trm_mem_free(queue);
        return error;
    }
    // These early failures are undone by hand because retrieve_queue_free walks the entries
    // vector, which does not exist yet.
    if (errstack_t *error = dun_wrapper_condition_create(nullptr, log, queue->mutex, &queue->condition)) {
        trm_mutex_destroy(queue->mutex);
        trm_mem_free(queue);
        return error;
    }
    queue->log = log;
    queue->settings = settings;
    queue->next_job = 1;
    queue->entries = new std::vector<dun_retrieve_queue_entry *>();
    queue->workers = new std::vector<dun_retrieve_queue_thread *>();
    queue->head_guard = DUN_RETRIEVE_QUEUE_GUARD_HEAD;
    queue->tail_guard = DUN_RETRIEVE_QUEUE_GUARD_TAIL;
    // With a count of 0 or less the loop starts nothing, and dun_retrieve_queue_wait does the
    // reading.
    const int64_t count = dun_settings_get_integer(settings, DUN_SETTING_RetrieveQueueThreadCount);
    for (int64_t i = 0; i < count; ++i) {
        auto *worker = static_cast<dun_retrieve_queue_thread *>(trm_mem_alloc(sizeof(dun_retrieve_queue_thread)));
        worker->head_guard = DUN_RETRIEVE_QUEUE_THREAD_GUARD_HEAD;
        worker->queue = queue;
        worker->thread = nullptr;
        worker->context = dun_cluster_context_create(settings);
        worker->tail_guard = DUN_RETRIEVE_QUEUE_THREAD_GUARD_TAIL;
        // The worker's fields are filled in before this call because the new thread may run at
        // once and read them.
        errstack_t *error = dun_wrapper_thread_create(nullptr, log, retrieve_queue_thread_main, worker,
                                                      &worker->thread, "retrieve_queue");
        if (error != nullptr) {
            // This worker is not in the list yet, so it is freed here, and the stop handles the
            // earlier ones. If the thread for i = 2 cannot be created, workers 0 and 1 are joined
            // there.
            dun_cluster_context_destroy(worker->context);
            trm_mem_free(worker);
            retrieve_queue_stop_threads(queue);
            retrieve_queue_free(queue);
            return error;
        }
        queue->workers->push_back(worker);
    }
    *out = queue;
    return nullptr;
}

void dun_retrieve_queue_destroy(dun_retrieve_queue_t *queue) {
    if (queue == nullptr) return;
    dun_retrieve_queue_check(queue);
    retrieve_queue_stop_threads(queue);
    // Failed entries count too, so a job that failed must have been waited for before the queue is
    // destroyed.
    TRM_ASSERT(queue->entries->empty(), "Retrieve queue still holds jobs.");
    retrieve_queue_free(queue);
}

uint64_t dun_retrieve_queue_add(dun_retrieve_queue_t *queue, dun_session_handle_t *session, uint64_t job_value,
                                dun_retrieve_blocklet_t *records, uint64_t count) {
    dun_retrieve_queue_check(queue);
    const uint64_t started = trm_metrics_now();
    for (uint64_t i = 0; i < count; ++i) dun_retrieve_blocklet_check(&records[i]);
    // Reorders the caller's own array, and puts records of one cluster side by side as the cut
    // below needs. It runs before the lock so that a large job does not hold up the workers.
    dun_retrieve_blocklet_sort(records, count);
    trm_mutex_lock(queue->mutex);
    // The search skips 0 and numbers in use, which also covers the wrap. If it starts at the
    // largest 64-bit number and that is in use, adding 1 gives 0, which is skipped, and the job
    // becomes 1 if that is free.
    uint64_t job = queue->next_job;
    while (job == 0 || retrieve_queue_job_in_use(queue, job)) ++job;
    queue->next_job = job + 1;
    for (uint64_t first = 0; first < count;) {
        // Finds the end of the run that shares one cluster. Clusters 4, 4, 4, 7, 9, 9 give three
        // entries: first 0 with count 3, first 3 with count 1, first 4 with count 2.
        uint64_t end = first + 1;
        while (end < count && records[end].cluster == records[first].cluster) ++end;
        auto *entry = static_cast<dun_retrieve_queue_entry *>(trm_mem_alloc(sizeof(dun_retrieve_queue_entry)));
        entry->head_guard = DUN_RETRIEVE_QUEUE_ENTRY_GUARD_HEAD;
        entry->job_value = job_value;
        entry->session = session;
        entry->job = job;
        entry->cluster = records[first].cluster;
        entry->state = DUN_RETRIEVE_QUEUE_PENDING;
        // Points into the caller's array without copying, so the array must neither move nor be
        // freed before the wait returns.
        entry->records = records + first;
        entry->count = end - first;
        entry->error = nullptr;
        entry->tail_guard = DUN_RETRIEVE_QUEUE_ENTRY_GUARD_TAIL;
        queue->entries->push_back(entry);
        queue->pending++;
        first = end;
    }
    condition_broadcast(queue->condition);
    trm_mutex_unlock(queue->mutex);
    trm_metrics_add("retrieve queue add", started);
    return job;
}

// A job added with no records has no entries, so its wait returns NULL at once.
errstack_t *dun_retrieve_queue_wait(dun_retrieve_queue_t *queue, uint64_t job) {
    dun_retrieve_queue_check(queue);
    TRM_ASSERT(job != 0, "Invalid job number.");
    dun_cluster_context_t *own_context = nullptr;   // reading without workers
    trm_mutex_lock(queue->mutex);
    for (;;) {
        bool busy = false;
        for (const dun_retrieve_queue_entry *entry : *queue->entries) {
            if (entry->job == job && entry->state != DUN_RETRIEVE_QUEUE_FAILED) busy = true;
        }
        if (!busy) {
            trm_metrics_add_value("retrieve queue job active sweep (false)", 1);
            break;
        }
        // Without workers the caller reads the entries itself, but only those of its own job.
        dun_retrieve_queue_entry *entry = queue->workers->empty() ? retrieve_queue_first_pending(queue, job) : nullptr;
        if (entry != nullptr) {
            retrieve_queue_take(queue, entry);
            trm_mutex_unlock(queue->mutex);
            if (own_context == nullptr) own_context = dun_cluster_context_create(queue->settings);
            errstack_t *error = retrieve_queue_read(queue, entry, own_context);
            trm_mutex_lock(queue->mutex);
            retrieve_queue_finish(queue, entry, error);
            continue;
        }
        trm_metrics_add_value("retrieve queue job active sweep (true)", 1);
        if (queue->stop) break;
        condition_wait(queue->condition);
    }
    errstack_t *errors = nullptr;
    std::vector<dun_retrieve_queue_entry *> &entries = *queue->entries;
    for (size_t i = 0; i < entries.size();) {
        dun_retrieve_queue_entry *entry = entries[i];
        if (entry->job != job) {
            ++i;
            continue;
        }
        TRM_ASSERT(entry->state == DUN_RETRIEVE_QUEUE_FAILED, "Job is still active.");
        // The first failed entry in list order supplies the error object, and the texts of later
        // ones are appended to it. List order is the order of the cut, not the order in which the
        // failures happened.
        if (errors == nullptr) {
            errors = entry->error;
        } else {
            for (uint64_t k = 0; k < es_get_count(entry->error); ++k) {
                // The text goes through a format of its own, so a percent sign in it is not taken
                // as a conversion.
                es_push(errors, "%s", es_get_entry(entry->error, k));
            }
            es_destroy(entry->error);
        }
        // The error now belongs to the result or is already destroyed; left in place, it would be
        // destroyed again by the free below.
        entry->error = nullptr;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        retrieve_queue_entry_free(entry);
    }
    trm_mutex_unlock(queue->mutex);
    if (own_context != nullptr) dun_cluster_context_destroy(own_context);
    return errors;
}

uint64_t dun_retrieve_queue_get_thread_count(const dun_retrieve_queue_t *queue) {
    dun_retrieve_queue_check(queue);
    return queue->workers->size();
}

uint64_t dun_retrieve_queue_get_entry_count(dun_retrieve_queue_t *queue) {
    dun_retrieve_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    const uint64_t count = queue->entries->size();
    trm_mutex_unlock(queue->mutex);
    return count;
}

void dun_retrieve_queue_set_next_job(dun_retrieve_queue_t *queue, uint64_t job) {
    dun_retrieve_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    queue->next_job = job;
    trm_mutex_unlock(queue->mutex);
}
