// dunmere/lib/dun_cluster_queue.cpp: the cluster queue's object, threads, requests, flushes and
// destruction (see dun_cluster_queue.h); the bookkeeping is in dun_cluster_queue_core.cpp.
//
// Waits on a conflicting entry use the completion condition, which the end of every write and
// of every read broadcasts.
#include "dunmere/lib/dun_cluster_queue.h"

#include <string.h>

#include <deque>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_queue_private.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "lib_trelmoor_c/trm_thread.h"

struct dun_cluster_queue {
    uint32_t head_guard;
    dun_cluster_queue_operations_t operations;
    dun_cluster_body_tree_t *body_tree;
    dun_cluster_header_log_t *header_log;
    log_t *log;
    dun_statistics_t *statistics;
    std::vector<trm_thread_t *> threads;
    uint64_t append_batch;
    dun_cluster_queue_sub_t headers;
    dun_cluster_queue_sub_t bodies;
    trm_mutex_t *mutex;
    condition_t *completion;
    condition_t *work;
    uint64_t size_limit;
    uint64_t block_size;
    uint64_t header_size;
    bool shutdown;
    std::deque<dun_cluster_queue_waiter_t *> waiters;
    uint64_t stamps;   // counts the body writes, truncations and header images queued
    uint32_t tail_guard;
};

namespace {

dun_cluster_queue_sub_t *cluster_queue_sub_of(dun_cluster_queue_t *queue, const dun_cluster_queue_entry_t *entry) {
    return entry->type == DUN_CLUSTER_QUEUE_HEADER_READ || entry->type == DUN_CLUSTER_QUEUE_HEADER_WRITE
               ? &queue->headers
               : &queue->bodies;
}

// Mutex held. Returns bytes to both the sub-queue's count (already done by the caller's core
// call) and the statistic, then lets in the waiters that now fit.
void cluster_queue_release_bytes(dun_cluster_queue_t *queue, uint64_t bytes) {
    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_BYTES, -static_cast<int64_t>(bytes));
    if (queue->waiters.empty()) return;
    // The walk takes the woken waiters off the front of the list: signal them from a copy.
    const std::deque<dun_cluster_queue_waiter_t *> before = queue->waiters;
    const uint32_t woken =
        dun_cluster_queue_wake_waiters(&queue->waiters, queue->headers.bytes + queue->bodies.bytes, queue->size_limit);
    for (uint32_t i = 0; i < woken; i++) condition_signal(static_cast<condition_t *>(before[i]->condition));
}

// Mutex held. A size change of a queued entry: growth is counted, shrinkage released.
void cluster_queue_account(dun_cluster_queue_t *queue, int64_t change) {
    if (change > 0) dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_BYTES, change);
    if (change < 0) cluster_queue_release_bytes(queue, static_cast<uint64_t>(-change));
}

// Mutex held. A new write joins the sub-queue's pending list and a thread is woken for it.
void cluster_queue_add_write(dun_cluster_queue_t *queue, dun_cluster_queue_sub_t *sub,
                             dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_sub_add_write(sub, entry);
    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_BYTES, static_cast<int64_t>(entry->size));
    condition_signal(queue->work);
}

// Mutex held. A read of one cluster, registered so that nothing else touches the cluster while
// the caller reads it without the mutex.
dun_cluster_queue_entry_t *cluster_queue_begin_read(dun_cluster_queue_sub_t *sub, uint32_t type, uint32_t cluster) {
    dun_cluster_queue_entry_t *entry = dun_cluster_queue_entry_create(type, cluster, cluster, 0);
    dun_cluster_queue_sub_add_read(sub, entry);
    return entry;
}

// Mutex held. The read is over: it leaves the registry and those waiting for the cluster go on.
void cluster_queue_end_read(dun_cluster_queue_t *queue, dun_cluster_queue_sub_t *sub,
                            dun_cluster_queue_entry_t *entry) {
    dun_cluster_queue_sub_complete_read(sub, entry);
    condition_broadcast(queue->completion);
    dun_cluster_queue_entry_release(entry);
}

// Mutex held. Wakes every waiter: its next pass finds every write failed and reports it.
void cluster_queue_wake_all(dun_cluster_queue_t *queue) {
    for (dun_cluster_queue_waiter_t *waiter : queue->waiters) {
        waiter->woken = true;
        condition_signal(static_cast<condition_t *>(waiter->condition));
    }
    queue->waiters.clear();
}


// Mutex held.
void cluster_queue_retry(dun_cluster_queue_t *queue, dun_cluster_queue_entry_t *entry, const char *reason) {
    log_printf_errstack(queue->log, LOG_LEVEL_WARNING, entry->error, __FILE__, __func__, __LINE__,
                        "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
                        dun_cluster_queue_type_name(entry->type), entry->count, entry->first, entry->last, reason);
    dun_cluster_queue_sub_retry(cluster_queue_sub_of(queue, entry), entry);
    condition_signal(queue->work);
    // A header write waits for the body writes of its clusters: a failed one is retried with it.
    if (entry->type != DUN_CLUSTER_QUEUE_HEADER_WRITE) return;
    for (const dun_cluster_queue_header_item &item : entry->items) {
        const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(&queue->bodies, item.cluster);
        if (found != nullptr && dun_cluster_queue_state_failed(found->entry->state)) {
            cluster_queue_retry(queue, found->entry, reason);
        }
    }
}

// Mutex held.
void cluster_queue_retry_all(dun_cluster_queue_t *queue, const char *reason) {
    for (dun_cluster_queue_sub_t *sub : {&queue->headers, &queue->bodies}) {
        while (!sub->error_list.empty()) cluster_queue_retry(queue, sub->error_list.front(), reason);
    }
}

// What admission decided: an error, the entry met and what to do with it, or room for a new
// entry (no entry).
struct cluster_queue_admission {
    errstack_t *error;
    const dun_cluster_queue_registration *merge;
    dun_cluster_queue_meet meet;   // never: no entry met
};

// Mutex held (released while waiting). Waits for a conflicting operation on the cluster to end
// and for room, retrying failed entries on the way, and fails rather than waits for ever.
// `length`: the body length a body write or truncation leaves, which a waiting entry it joins
// holds in the queue again.
cluster_queue_admission cluster_queue_admit(dun_cluster_queue_t *queue, dun_cluster_queue_sub_t *sub, uint32_t type,
                                            uint32_t cluster, int64_t growth, uint64_t size, bool blocking,
                                            uint64_t length = 0) {
    bool waited = false;
    for (uint32_t pass = 0;; pass++) {
        const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(sub, cluster);
        const uint64_t used = queue->headers.bytes + queue->bodies.bytes;
        dun_cluster_queue_entry_t *conflict = nullptr;
        uint64_t need = 0;
        if (found != nullptr) {
            dun_cluster_queue_entry_t *entry = found->entry;
            const dun_cluster_queue_meet meet = dun_cluster_queue_meeting(type, entry);
            if (meet == dun_cluster_queue_meet::skip || meet == dun_cluster_queue_meet::beside) {
                return {nullptr, found, meet};
            }
            if (meet != dun_cluster_queue_meet::wait) {
                // A held body holds no bytes, nor a truncation: a body joining either brings a
                // whole body back into the queue.
                const bool whole = meet == dun_cluster_queue_meet::become ||
                                   (dun_cluster_queue_state_awaits(entry->state) &&
                                    entry->type == DUN_CLUSTER_QUEUE_BODY_WRITE);
                const int64_t more = whole ? static_cast<int64_t>(length) : growth;
                if (more <= 0 || used + static_cast<uint64_t>(more) <= queue->size_limit) {
                    if (dun_cluster_queue_state_failed(entry->state) && meet == dun_cluster_queue_meet::join) {
                        cluster_queue_retry(queue, entry, "piggyback");
                    }
                    return {nullptr, found, meet};
                }
                need = static_cast<uint64_t>(more);
            } else {
                if (pass > 0 && dun_cluster_queue_state_failed(entry->state)) {
                    return {es_copy(entry->error), nullptr, dun_cluster_queue_meet::wait};
                }
                conflict = entry;
            }
        } else if (queue->waiters.empty() || waited) {
            if (used + size <= queue->size_limit) return {nullptr, nullptr, dun_cluster_queue_meet::never};
            need = size;
        } else {
            need = size;
        }
        if (pass == 0) {
            dun_statistics_add(queue->statistics, queue->log,
                               conflict == nullptr && found == nullptr ? DUN_STAT_CLUSTER_QUEUE_FULL_COUNT
                                                                       : DUN_STAT_CLUSTER_QUEUE_CONFLICT_COUNT,
                               1);
            if (!blocking) {
                return {es_create(DUN_ERROR_AGAIN, "Entry type: %s block.", dun_cluster_queue_type_name(type)), nullptr,
                        dun_cluster_queue_meet::wait};
            }
            cluster_queue_retry_all(queue, "queue flush");
        } else if (dun_cluster_queue_all_writes_failed(&queue->headers, &queue->bodies)) {
            const dun_cluster_queue_sub_t *failed = queue->headers.failed > 0 ? &queue->headers : &queue->bodies;
            errstack_t *error = es_copy(failed->error_list.front()->error);
            es_push(error, "Cluster queue is full with all entries in error.");
            return {error, nullptr, dun_cluster_queue_meet::wait};
        }
        if (conflict != nullptr) {
            // Every write's end and every read's end broadcast the completion condition.
            conflict->references++;
            dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_WAITERS, 1);
            condition_wait(queue->completion);
            dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_WAITERS, -1);
            dun_cluster_queue_entry_release(conflict);
            continue;
        }
        dun_cluster_queue_waiter_t waiter;
        waiter.need = need;
        condition_t *condition = condition_create(queue->mutex);
        waiter.condition = condition;
        queue->waiters.push_back(&waiter);
        dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_WAITERS, 1);
        condition_wait(condition);
        dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_WAITERS, -1);
        if (!waiter.woken && !queue->waiters.empty() && queue->waiters.front() == &waiter) queue->waiters.pop_front();
        condition_destroy(condition);
        waited = true;
    }
}

// Mutex held. A read of a body file on the caller's thread: registered, or beside a truncation
// that waits for its header (the file still holds what it will cut, and the truncation itself
// leaves the bytes below its length alone), which is kept from turning into a body write
// meanwhile. end(), mutex held again: the read is over; returns the length the cluster's body
// has beside a truncation, else the largest length.
class cluster_queue_reading {
public:
    cluster_queue_reading(dun_cluster_queue_t *queue, const cluster_queue_admission &admitted, uint32_t type,
                          uint32_t cluster);
    uint64_t end() const;

private:
    dun_cluster_queue_t *queue_;
    dun_cluster_queue_entry_t *read_ = nullptr;
    dun_cluster_queue_entry_t *beside_ = nullptr;
};

cluster_queue_reading::cluster_queue_reading(dun_cluster_queue_t *queue, const cluster_queue_admission &admitted,
                                             uint32_t type, uint32_t cluster)
    : queue_(queue) {
    if (admitted.merge != nullptr) {
        TRM_ASSERT(admitted.meet == dun_cluster_queue_meet::beside, "A read beside a write it cannot join.");
        beside_ = admitted.merge->entry;
        beside_->references++;
        beside_->readers++;
    } else {
        read_ = cluster_queue_begin_read(&queue->bodies, type, cluster);
    }
}

uint64_t cluster_queue_reading::end() const {
    if (read_ != nullptr) {
        cluster_queue_end_read(queue_, &queue_->bodies, read_);
        return UINT64_MAX;
    }
    const uint64_t length = beside_->new_length;
    beside_->readers--;
    condition_broadcast(queue_->completion);
    dun_cluster_queue_entry_release(beside_);
    return length;
}

// A new entry of type 6 or 7 (size 0, never merged) for one cluster, unless the write waiting
// for the cluster makes it moot.
errstack_t *cluster_queue_request_body_op(dun_cluster_queue_t *queue, uint32_t type, uint32_t cluster) {
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted = cluster_queue_admit(queue, &queue->bodies, type, cluster, 0, 0, true);
    if (admitted.error == nullptr && admitted.meet != dun_cluster_queue_meet::skip) {
        TRM_ASSERT(admitted.merge == nullptr, type == DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC
                                                  ? "Can't piggyback shrink allocate."
                                                  : "Can't piggyback delete temporary.");
        cluster_queue_add_write(queue, &queue->bodies, dun_cluster_queue_entry_create(type, cluster, cluster, 0));
    }
    trm_mutex_unlock(queue->mutex);
    return admitted.error;
}

// Mutex held; released while the operation runs. `settles`: the header write lets bodies that
// wait for it settle, so it makes itself durable first. `superseded`: a header write's items
// left out (cluster_queue_superseded).
errstack_t *cluster_queue_perform(dun_cluster_queue_t *queue, dun_cluster_queue_entry_t *entry, bool settles,
                                  const std::vector<bool> &superseded = {}) {
    const dun_cluster_queue_operations_t &op = queue->operations;
    switch (entry->type) {
    case DUN_CLUSTER_QUEUE_BODY_TRUNCATE:
        return op.body_truncate(op.context, queue->log, entry->first, entry->new_length, entry->size_delta);
    case DUN_CLUSTER_QUEUE_HEADER_WRITE: {
        std::vector<dun_cluster_header_log_record_t> records;
        records.reserve(entry->items.size());
        for (size_t i = 0; i < entry->items.size(); i++) {
            if (i < superseded.size() && superseded[i]) continue;
            records.push_back(dun_cluster_header_log_record_t{entry->items[i].cluster, 0, entry->items[i].image, 0, 0});
        }
        errstack_t *error =
            records.empty() ? nullptr : op.header_append(op.context, queue->log, records.data(), records.size());
        return error != nullptr || !settles ? error : op.flush(op.context, queue->log);
    }
    case DUN_CLUSTER_QUEUE_BODY_WRITE: {
        if (entry->state == DUN_CLUSTER_QUEUE_SETTLE_ACTIVE) return op.body_replace(op.context, queue->log, entry->first);
        // The tree leaves in the delta what it did not write, which a retry then writes.
        errstack_t *error =
            op.body_write(op.context, queue->log, entry->first, entry->body, entry->safe, &entry->size_delta);
        if (error == nullptr && entry->shrink) error = op.body_shrink_allocation(op.context, queue->log, entry->first);
        return error;
    }
    case DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC:
        return op.body_shrink_allocation(op.context, queue->log, entry->first);
    case DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE:
        return op.body_delete_temporary(op.context, queue->log, entry->first);
    default:
        TRM_ASSERT(false, "Bad entry type %u.", entry->type);
        return nullptr;
    }
}

// Whether the first pending header write may start (mutex held). Not while a body write or a
// truncation of one of its clusters waits or runs: a header that reached the disk before its
// body would name a body that is not there after a power cut. A body waiting for a header does
// not hold it back: that header is what it waits for. A failed one of them fails the header
// write too (*failed: a copy of its error), until a retry of both.
bool cluster_queue_header_may_start(dun_cluster_queue_t *queue, const dun_cluster_queue_entry_t *entry,
                                    errstack_t **failed) {
    *failed = nullptr;
    const dun_cluster_queue_entry_t *failed_body = nullptr;
    for (const dun_cluster_queue_header_item &item : entry->items) {
        const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(&queue->bodies, item.cluster);
        if (found == nullptr || !dun_cluster_queue_type_is_write(found->entry->type)) continue;
        if (dun_cluster_queue_state_awaits(found->entry->state)) continue;
        if (!dun_cluster_queue_state_failed(found->entry->state)) return false;
        failed_body = found->entry;
    }
    if (failed_body != nullptr) *failed = es_copy(failed_body->error);
    return true;
}

// Mutex held. The body write or truncation of the item's cluster that waits for this header:
// one queued before the header's image (an older stamp), so the image describes what it wrote.
dun_cluster_queue_entry_t *cluster_queue_awaits_item(dun_cluster_queue_t *queue,
                                                     const dun_cluster_queue_header_item &item) {
    const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(&queue->bodies, item.cluster);
    if (found == nullptr || !dun_cluster_queue_state_awaits(found->entry->state) || found->entry->stamp >= item.stamp) {
        return nullptr;
    }
    return found->entry;
}

// Mutex held, as a header write starts: whether the item's image names a body the body file
// never gets. A body write of its cluster waits for a header, and a newer body took the place of
// the one that waited in the queue when the image was queued (the image is older than the
// entry's last request, and newer than the body the file lacks): an in-place write that a
// truncation or a body written aside joined, or an earlier body written aside. Appended, the
// image would name bytes the file does not hold after a power cut; the header of the newer
// body follows it, and settles that body.
bool cluster_queue_superseded(dun_cluster_queue_t *queue, const dun_cluster_queue_header_item &item) {
    const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(&queue->bodies, item.cluster);
    if (found == nullptr) return false;
    const dun_cluster_queue_entry_t *body = found->entry;
    return body->type == DUN_CLUSTER_QUEUE_BODY_WRITE && dun_cluster_queue_state_awaits(body->state) &&
           item.stamp > body->since && item.stamp < body->stamp;
}

// Mutex held, as a header write starts: which of its items are superseded (logged).
std::vector<bool> cluster_queue_superseded_items(dun_cluster_queue_t *queue, const dun_cluster_queue_entry_t *entry) {
    std::vector<bool> superseded(entry->items.size(), false);
    for (size_t i = 0; i < entry->items.size(); i++) {
        if (!cluster_queue_superseded(queue, entry->items[i])) continue;
        superseded[i] = true;
        log_note(queue->log, LOG_LEVEL_INFORMATION,
                   "Cluster %u: a header image is left out, as a newer body written aside took the place of the "
                   "body it names; that body's header follows.",
                   entry->items[i].cluster);
    }
    return superseded;
}

// Mutex held, as a header write starts: the bodies it will settle are claimed, so that none of
// them is replaced while the header may reach the disk. Returns whether there are any.
bool cluster_queue_claim(dun_cluster_queue_t *queue, const dun_cluster_queue_entry_t *entry) {
    bool any = false;
    for (const dun_cluster_queue_header_item &item : entry->items) {
        if (dun_cluster_queue_entry_t *waiting = cluster_queue_awaits_item(queue, item)) {
            dun_cluster_queue_sub_claim(&queue->bodies, waiting);
            any = true;
        }
    }
    return any;
}

// Mutex held, once the header write is durable: what it claimed and still waits settles.
void cluster_queue_settle_claimed(dun_cluster_queue_t *queue, const dun_cluster_queue_entry_t *entry) {
    for (const dun_cluster_queue_header_item &item : entry->items) {
        dun_cluster_queue_entry_t *waiting = cluster_queue_awaits_item(queue, item);
        if (waiting == nullptr || waiting->state != DUN_CLUSTER_QUEUE_CLAIMED) continue;
        dun_cluster_queue_sub_settle(&queue->bodies, waiting);
        condition_signal(queue->work);
    }
}

// A body written whole through a temporary file waits for its header before it settles.
bool cluster_queue_must_await(const dun_cluster_queue_entry_t *entry) {
    return entry->type == DUN_CLUSTER_QUEUE_BODY_WRITE && entry->safe && entry->state == DUN_CLUSTER_QUEUE_WRITE_ACTIVE;
}

void cluster_queue_thread(void *argument) {
    auto *queue = static_cast<dun_cluster_queue_t *>(argument);
    trm_mutex_lock(queue->mutex);
    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
    while (!queue->shutdown) {
        TRM_ASSERT(queue->headers.active <= 1, "Illegal number of active header writes.");
        dun_cluster_queue_sub_t *sub = nullptr;
        errstack_t *failed = nullptr;
        if (queue->headers.active == 0 && !queue->headers.pending_list.empty() &&
            cluster_queue_header_may_start(queue, queue->headers.pending_list.front(), &failed)) {
            sub = &queue->headers;
        } else if (!queue->bodies.pending_list.empty()) {
            sub = &queue->bodies;
        } else {
            dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
            condition_wait(queue->work);
            dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
            continue;
        }
        dun_cluster_queue_entry_t *entry = sub->pending_list.front();
        dun_cluster_queue_sub_activate(sub, entry);
        const bool settles = failed == nullptr && sub == &queue->headers && cluster_queue_claim(queue, entry);
        const std::vector<bool> superseded = failed == nullptr && sub == &queue->headers
                                                 ? cluster_queue_superseded_items(queue, entry)
                                                 : std::vector<bool>{};
        errstack_t *error = failed;
        if (error == nullptr) {
            trm_mutex_unlock(queue->mutex);
            error = cluster_queue_perform(queue, entry, settles, superseded);
            trm_mutex_lock(queue->mutex);
        }
        // A header write held back for this body may start now.
        if (sub == &queue->bodies && !queue->headers.pending_list.empty()) condition_broadcast(queue->work);
        if (error == nullptr && settles) cluster_queue_settle_claimed(queue, entry);
        const bool awaits = error == nullptr && cluster_queue_must_await(entry);
        if (awaits) {
            const uint64_t released = entry->size;
            dun_cluster_queue_sub_hold(sub, entry);
            cluster_queue_release_bytes(queue, released);
        } else {
            const uint64_t released = dun_cluster_queue_sub_deactivate(sub, entry, error);
            if (error == nullptr) cluster_queue_release_bytes(queue, released);
        }
        if (dun_cluster_queue_sub_all_failed(&queue->headers) || dun_cluster_queue_sub_all_failed(&queue->bodies))
            cluster_queue_wake_all(queue);
        condition_broadcast(queue->completion);
        if (error == nullptr && !awaits) dun_cluster_queue_entry_release(entry);
    }
    dun_statistics_add(queue->statistics, queue->log, DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
    trm_mutex_unlock(queue->mutex);
}

// Mutex held.
bool cluster_queue_writes_busy(const dun_cluster_queue_t *queue) {
    return queue->headers.pending + queue->headers.active + queue->bodies.pending + queue->bodies.active > 0;
}

}   // namespace

void dun_cluster_queue_check(const dun_cluster_queue_t *queue) {
    TRM_ASSERT(queue != nullptr, "Cluster queue is NULL.");
    TRM_ASSERT(queue->head_guard == DUN_CLUSTER_QUEUE_GUARD_HEAD, "Mag1.");
    TRM_ASSERT(queue->tail_guard == DUN_CLUSTER_QUEUE_GUARD_TAIL, "Mag2.");
}

errstack_t *dun_cluster_queue_flush(dun_cluster_queue_t *queue, log_t *log) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    cluster_queue_retry_all(queue, "queue flush");
    while (cluster_queue_writes_busy(queue)) condition_wait(queue->completion);
    errstack_t *error = nullptr;
    for (dun_cluster_queue_sub_t *sub : {&queue->headers, &queue->bodies}) {
        if (error == nullptr && !sub->error_list.empty()) error = es_copy(sub->error_list.front()->error);
    }
    trm_mutex_unlock(queue->mutex);
    if (error != nullptr) return error;
    return queue->operations.flush(queue->operations.context, log);
}

namespace {

// Mutex held (released while waiting). Waits for the writes of one cluster in a sub-queue; a
// failed write met first is retried, met again it ends the flush with its error.
errstack_t *cluster_queue_flush_one(dun_cluster_queue_t *queue, dun_cluster_queue_sub_t *sub, uint32_t cluster) {
    for (uint32_t pass = 0;; pass++) {
        const dun_cluster_queue_registration *found = dun_cluster_queue_sub_lookup(sub, cluster);
        if (found == nullptr || !dun_cluster_queue_type_is_write(found->entry->type)) return nullptr;
        // The cluster's headers are flushed first: a body still waiting has no header queued to
        // settle it, and the body its durable header describes is on disk.
        if (dun_cluster_queue_state_awaits(found->entry->state)) return nullptr;
        dun_cluster_queue_entry_t *entry = found->entry;
        if (dun_cluster_queue_state_failed(entry->state)) {
            if (pass > 0) return es_copy(entry->error);
            cluster_queue_retry(queue, entry, "cluster flush");
        }
        entry->references++;
        condition_wait(queue->completion);
        dun_cluster_queue_entry_release(entry);
    }
}

// Mutex held. The headers first: their end may let a waiting body settle.
errstack_t *cluster_queue_flush_both(dun_cluster_queue_t *queue, uint32_t cluster) {
    errstack_t *error = cluster_queue_flush_one(queue, &queue->headers, cluster);
    return error != nullptr ? error : cluster_queue_flush_one(queue, &queue->bodies, cluster);
}

}   // namespace

errstack_t *dun_cluster_queue_flush_cluster(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    errstack_t *error = cluster_queue_flush_both(queue, cluster);
    trm_mutex_unlock(queue->mutex);
    return error != nullptr ? error : queue->operations.flush(queue->operations.context, log);
}

errstack_t *dun_cluster_queue_flush_clusters(dun_cluster_queue_t *queue, log_t *log, const array_t *clusters) {
    dun_cluster_queue_check(queue);
    TRM_ASSERT(clusters->element_size == sizeof(uint32_t), "Array is not an array of cluster numbers.");
    trm_mutex_lock(queue->mutex);
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < array_get_length(clusters) && error == nullptr; i++)
        error = cluster_queue_flush_both(queue, *static_cast<const uint32_t *>(array_get_element(clusters, i)));
    trm_mutex_unlock(queue->mutex);
    return error != nullptr ? error : queue->operations.flush(queue->operations.context, log);
}

void dun_cluster_queue_destroy(dun_cluster_queue_t *queue, log_t *log) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    while (cluster_queue_writes_busy(queue)) condition_wait(queue->completion);
    queue->shutdown = true;
    condition_broadcast(queue->work);
    trm_mutex_unlock(queue->mutex);
    for (trm_thread_t *thread : queue->threads) trm_thread_join(thread);
    queue->threads.clear();

    for (dun_cluster_queue_sub_t *sub : {&queue->headers, &queue->bodies}) {
        while (!sub->error_list.empty()) {
            dun_cluster_queue_entry_t *entry = sub->error_list.front();
            log_printf_errstack(log, LOG_LEVEL_WARNING, entry->error, __FILE__, __func__, __LINE__,
                                "Destroying an entry (in the error state) of type \"%s\" for %u clusters in range "
                                "[%u, %u] at shutdown.",
                                dun_cluster_queue_type_name(entry->type), entry->count, entry->first, entry->last);
            const uint64_t bytes = dun_cluster_queue_sub_discard(sub, entry);
            dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_QUEUE_BYTES, -static_cast<int64_t>(bytes));
            dun_cluster_queue_entry_release(entry);
        }
        // No header came to settle them: the old body stays, which the durable header describes
        // (a temporary file left beside it goes when the cluster is next written or settled).
        while (!sub->held_list.empty()) {
            dun_cluster_queue_entry_t *entry = sub->held_list.front();
            log_note(log, LOG_LEVEL_WARNING,
                     "Destroying an entry (awaiting its header) of type \"%s\" for %u clusters in range [%u, %u] at "
                     "shutdown.",
                     dun_cluster_queue_type_name(entry->type), entry->count, entry->first, entry->last);
            dun_cluster_queue_sub_discard(sub, entry);
            dun_cluster_queue_entry_release(entry);
        }
        TRM_ASSERT(sub->read_list.empty(), "Active read entries remain.");
        TRM_ASSERT(sub->pending_list.empty(), "Pending write entries remain.");
        TRM_ASSERT(sub->active_list.empty(), "Active write entries remain.");
        TRM_ASSERT(sub->bytes == 0, "Size not zero.");
        TRM_ASSERT(sub->registry.empty(), "Registry not empty.");
    }
    condition_destroy(queue->work);
    condition_destroy(queue->completion);
    trm_mutex_destroy(queue->mutex);
    for (uint32_t statistic : {DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, DUN_STAT_CLUSTER_QUEUE_WAITERS,
                               DUN_STAT_CLUSTER_QUEUE_BYTES}) {
        const int64_t value = dun_statistics_get(queue->statistics, statistic);
        char name[DUN_STATISTICS_NAME_SIZE];
        if (value != 0 && dun_statistics_format_name(statistic, name))
            log_note(log, LOG_LEVEL_WARNING, "Statistic %s should be 0 when the cluster queue is destroyed, not %ld.",
                     name, static_cast<long>(value));
    }
    queue->head_guard = DUN_CLUSTER_QUEUE_DEAD_HEAD;
    queue->tail_guard = DUN_CLUSTER_QUEUE_DEAD_TAIL;
    delete queue;
}

namespace {

// With a body tree, the operations' context is the queue (they reach the tree and the log
// through it).
errstack_t *cluster_queue_create(dun_cluster_queue_t **out, log_t *log, const dun_cluster_queue_operations_t *operations,
                                 dun_cluster_body_tree_t *body_tree, dun_cluster_header_log_t *header_log,
                                 dun_statistics_t *statistics, dun_settings_t *settings, dun_states_t *states) {
    *out = nullptr;
    auto *queue = new dun_cluster_queue_t{};
    queue->head_guard = DUN_CLUSTER_QUEUE_GUARD_HEAD;
    queue->tail_guard = DUN_CLUSTER_QUEUE_GUARD_TAIL;
    queue->operations = *operations;
    queue->body_tree = body_tree;
    queue->header_log = header_log;
    if (body_tree != nullptr) queue->operations.context = queue;
    queue->log = log;
    queue->statistics = statistics;
    queue->append_batch = static_cast<uint64_t>(
        dun_settings_get_integer(settings, DUN_SETTING_ClusterQueueMaxHeaderAppendBatch));
    queue->size_limit = static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_ClusterQueueSize));
    queue->block_size =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_OptimumBlockTransferSize));
    queue->header_size = dun_cluster_header_serialised_size(settings, states);
    TRM_ASSERT(queue->size_limit >= queue->header_size && queue->size_limit >= dun_cluster_body_size(settings),
               "Cluster queue must be big enough for headers and bodies.");
    TRM_ASSERT(queue->append_batch >= 1, "Cluster queue append batch must be one or more.");
    for (uint32_t statistic : {DUN_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, DUN_STAT_CLUSTER_QUEUE_WAITERS,
                               DUN_STAT_CLUSTER_QUEUE_BYTES})
        dun_statistics_set(statistics, log, statistic, 0);
    queue->mutex = trm_mutex_create("cluster queue mutex", false, TRM_MUTEX_LEVEL_ANY);
    queue->completion = condition_create(queue->mutex);
    queue->work = condition_create(queue->mutex);
    const int64_t thread_count = dun_settings_get_integer(settings, DUN_SETTING_ClusterQueueThreadCount);
    TRM_ASSERT(thread_count > 0, "Cluster queue needs one or more threads.");
    for (int64_t i = 0; i < thread_count; i++) {
        trm_thread_t *thread = trm_thread_create(cluster_queue_thread, queue, "clu_queue_bg");
        if (thread == nullptr) {
            errstack_t *error = es_create(DUN_ERROR_RESOURCES, "Cannot start a cluster queue thread.");
            dun_cluster_queue_destroy(queue, log);
            return error;
        }
        queue->threads.push_back(thread);
    }
    *out = queue;
    return nullptr;
}

}   // namespace

errstack_t *dun_cluster_queue_create_with(dun_cluster_queue_t **out, log_t *log,
                                          const dun_cluster_queue_operations_t *operations,
                                          dun_statistics_t *statistics, dun_settings_t *settings, dun_states_t *states) {
    return cluster_queue_create(out, log, operations, nullptr, nullptr, statistics, settings, states);
}

errstack_t *dun_cluster_queue_shrink_allocation(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL, 1);
    return cluster_queue_request_body_op(queue, DUN_CLUSTER_QUEUE_BODY_SHRINK_ALLOC, cluster);
}

errstack_t *dun_cluster_queue_delete_temporary(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL, 1);
    return cluster_queue_request_body_op(queue, DUN_CLUSTER_QUEUE_TEMP_BODY_DELETE, cluster);
}

bool dun_cluster_queue_look(dun_cluster_queue_t *queue, bool header, uint32_t cluster, dun_cluster_queue_kind *kind,
                            dun_cluster_queue_state *state) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    const dun_cluster_queue_registration *found =
        dun_cluster_queue_sub_lookup(header ? &queue->headers : &queue->bodies, cluster);
    if (found != nullptr) {
        *kind = dun_cluster_queue_kind_of(found->entry);
        *state = found->entry->state;
    }
    trm_mutex_unlock(queue->mutex);
    return found != nullptr;
}

bool dun_cluster_queue_has_writes(dun_cluster_queue_t *queue, uint32_t cluster) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    bool found = false;
    for (const dun_cluster_queue_sub_t *sub : {&queue->headers, &queue->bodies}) {
        const dun_cluster_queue_registration *registered = dun_cluster_queue_sub_lookup(sub, cluster);
        if (registered != nullptr && dun_cluster_queue_type_is_write(registered->entry->type)) found = true;
    }
    trm_mutex_unlock(queue->mutex);
    return found;
}

errstack_t *dun_cluster_queue_write_header(dun_cluster_queue_t *queue, dun_cluster_t *cluster, bool blocking,
                                           log_t *log) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL, 1);
    const uint32_t number = dun_cluster_get_number(cluster);
    uint8_t *image = queue->operations.header_serialise(queue->operations.context, cluster);
    trm_mutex_lock(queue->mutex);
    dun_cluster_queue_sub_t *sub = &queue->headers;
    const cluster_queue_admission admitted = cluster_queue_admit(
        queue, sub, DUN_CLUSTER_QUEUE_HEADER_WRITE, number, 0, queue->header_size, blocking);
    if (admitted.error != nullptr) {
        trm_mem_free(image);
    } else if (admitted.merge != nullptr) {
        dun_cluster_queue_header_item &item = admitted.merge->entry->items.at(admitted.merge->item);
        TRM_ASSERT(item.cluster == number, "Cluster mismatch.");
        trm_mem_free(item.image);
        item.image = image;
        item.stamp = ++queue->stamps;
        dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK, 1);
    } else if (!sub->pending_list.empty() && sub->pending_list.back()->items.size() < queue->append_batch) {
        // Batched into the last pending append.
        dun_cluster_queue_sub_add_header_item(sub, sub->pending_list.back(), number, image, queue->header_size,
                                              ++queue->stamps);
        dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_QUEUE_BYTES,
                           static_cast<int64_t>(queue->header_size));
    } else {
        dun_cluster_queue_entry_t *entry =
            dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_HEADER_WRITE, number, number, queue->header_size);
        entry->items.push_back({number, image, ++queue->stamps});
        cluster_queue_add_write(queue, sub, entry);
    }
    if (!blocking)
        dun_statistics_add(queue->statistics, log,
                           admitted.error == nullptr ? DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED
                                                     : DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED,
                           1);
    trm_mutex_unlock(queue->mutex);
    return admitted.error;
}

errstack_t *dun_cluster_queue_write_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster,
                                         dun_cluster_body_t *body, bool shrink, bool safe, bool blocking) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_WRITE_BODY_TOTAL, 1);
    if (shrink) dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL, 1);
    const uint32_t number = dun_cluster_get_number(cluster);
    const uint64_t length = dun_cluster_get_body_length(cluster);
    const int64_t growth =
        static_cast<int64_t>(length) - static_cast<int64_t>(dun_cluster_get_stored_body_size(cluster));
    TRM_ASSERT(dun_cluster_body_get_size(body) == length, "Cluster size/length mismatch.");
    TRM_ASSERT(length % queue->block_size == 0, "Cluster body is improperly sized.");
    TRM_ASSERT(!(shrink && safe), "Senseless to shrink_allocate a safe write.");
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted = cluster_queue_admit(queue, &queue->bodies, DUN_CLUSTER_QUEUE_BODY_WRITE,
                                                                 number, growth, length, blocking, length);
    if (admitted.error == nullptr) {
        if (admitted.merge != nullptr) {
            dun_cluster_queue_entry_t *entry = admitted.merge->entry;
            if (admitted.meet == dun_cluster_queue_meet::become) {
                // A truncation still waiting for its header: the file keeps the bytes the durable
                // header names, so the body that follows it is written whole beside them.
                entry->type = DUN_CLUSTER_QUEUE_BODY_WRITE;
                entry->safe = true;
                entry->new_length = 0;
                // The headers queued while it waited name what the file holds, or less.
                entry->since = queue->stamps + 1;
            } else {
                // One disk write carries both: the newer body, the flags of both, the deltas summed.
                dun_cluster_body_destroy(entry->body);
                entry->shrink = entry->shrink || shrink;
                entry->safe = entry->safe || safe;
                dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK, 1);
            }
            // A write that waited for its header starts again with the newer body.
            if (entry->state != DUN_CLUSTER_QUEUE_WRITE_PENDING) {
                dun_cluster_queue_sub_rewrite(&queue->bodies, entry);
                condition_signal(queue->work);
            }
            entry->body = body;
            entry->size_delta += growth;
            entry->stamp = ++queue->stamps;
            cluster_queue_account(queue, dun_cluster_queue_sub_resize(&queue->bodies, entry, length));
        } else {
            dun_cluster_queue_entry_t *entry =
                dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_WRITE, number, number, length);
            entry->size_delta = growth;
            entry->body = body;
            entry->shrink = shrink;
            entry->safe = safe;
            entry->stamp = ++queue->stamps;
            entry->since = entry->stamp;
            cluster_queue_add_write(queue, &queue->bodies, entry);
        }
        dun_cluster_set_stored_body_size(cluster, length);
    }
    if (!blocking)
        dun_statistics_add(queue->statistics, log,
                           admitted.error == nullptr ? DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED
                                                     : DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED,
                           1);
    trm_mutex_unlock(queue->mutex);
    return admitted.error;
}

errstack_t *dun_cluster_queue_truncate_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL, 1);
    const uint32_t number = dun_cluster_get_number(cluster);
    const uint64_t length = dun_cluster_get_body_length(cluster);
    const int64_t growth =
        static_cast<int64_t>(length) - static_cast<int64_t>(dun_cluster_get_stored_body_size(cluster));
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted = cluster_queue_admit(queue, &queue->bodies, DUN_CLUSTER_QUEUE_BODY_TRUNCATE,
                                                                 number, growth, 0, true, length);
    if (admitted.error == nullptr) {
        dun_cluster_queue_entry_t *entry = admitted.merge != nullptr ? admitted.merge->entry : nullptr;
        if (entry != nullptr && entry->type == DUN_CLUSTER_QUEUE_BODY_WRITE) {
            // The pending write simply writes less (again, if it waited for its header).
            const uint64_t pending = dun_cluster_body_get_size(entry->body);
            TRM_ASSERT(pending >= length,
                       "Attempt to truncate a cluster body to a larger size. New size %lu, old size %lu.",
                       static_cast<unsigned long>(length), static_cast<unsigned long>(pending));
            if (entry->state != DUN_CLUSTER_QUEUE_WRITE_PENDING) {
                dun_cluster_queue_sub_rewrite(&queue->bodies, entry);
                condition_signal(queue->work);
            }
            dun_cluster_body_set_size(entry->body, length);
            entry->size_delta += growth;
            // Shorter than the body on disk before it: written aside, since in place it would cut
            // the file while the durable header may still name the bytes it cuts.
            if (entry->size_delta < 0) entry->safe = true;
            entry->stamp = ++queue->stamps;
            cluster_queue_account(queue, dun_cluster_queue_sub_resize(&queue->bodies, entry, length));
            dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK, 1);
        } else if (entry != nullptr) {
            // A truncation still waiting: it waits on for the header of the shorter body.
            entry->new_length = length;
            entry->size_delta += growth;
            entry->stamp = ++queue->stamps;
            dun_cluster_queue_sub_unclaim(&queue->bodies, entry);
            dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK, 1);
        } else {
            // Made only once the header of the shorter body is durable: until then the durable
            // header may name the bytes it cuts.
            entry = dun_cluster_queue_entry_create(DUN_CLUSTER_QUEUE_BODY_TRUNCATE, number, number, 0);
            entry->new_length = length;
            entry->size_delta = growth;
            entry->stamp = ++queue->stamps;
            dun_cluster_queue_sub_add_held(&queue->bodies, entry);
        }
        dun_cluster_set_stored_body_size(cluster, length);
    }
    trm_mutex_unlock(queue->mutex);
    return admitted.error;
}

errstack_t *dun_cluster_queue_read_header(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster,
                                          dun_cluster_t **out) {
    dun_cluster_queue_check(queue);
    *out = nullptr;
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, 1);
    const uint64_t started = trm_metrics_now();
    const dun_cluster_queue_operations_t &op = queue->operations;
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted =
        cluster_queue_admit(queue, &queue->headers, DUN_CLUSTER_QUEUE_HEADER_READ, cluster, 0, 0, true);
    errstack_t *error = admitted.error;
    if (error == nullptr && admitted.merge != nullptr) {
        const dun_cluster_queue_header_item &item = admitted.merge->entry->items.at(admitted.merge->item);
        TRM_ASSERT(item.cluster == cluster, "Cluster mismatch.");
        *out = op.header_from_image(op.context, cluster, item.image);
        dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK, 1);
    } else if (error == nullptr) {
        dun_cluster_queue_entry_t *entry =
            cluster_queue_begin_read(&queue->headers, DUN_CLUSTER_QUEUE_HEADER_READ, cluster);
        trm_mutex_unlock(queue->mutex);
        error = op.header_read(op.context, log, cluster, out);
        trm_mutex_lock(queue->mutex);
        cluster_queue_end_read(queue, &queue->headers, entry);
    }
    trm_mutex_unlock(queue->mutex);
    trm_metrics_add("cluster queue read header", started);
    return error;
}

errstack_t *dun_cluster_queue_read_body(dun_cluster_queue_t *queue, log_t *log, dun_cluster_t *cluster,
                                        dun_cluster_body_t *body) {
    dun_cluster_queue_check(queue);
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_BODY_TOTAL, 1);
    const dun_cluster_queue_operations_t &op = queue->operations;
    const uint32_t number = dun_cluster_get_number(cluster);
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted =
        cluster_queue_admit(queue, &queue->bodies, DUN_CLUSTER_QUEUE_BODY_READ, number, 0, 0, true);
    errstack_t *error = admitted.error;
    if (error == nullptr && admitted.merge != nullptr && admitted.meet == dun_cluster_queue_meet::join) {
        const dun_cluster_body_t *pending = admitted.merge->entry->body;
        error = dun_cluster_body_copy_from(body, log, "61214EBA", dun_cluster_body_get_data(pending),
                                           dun_cluster_body_get_size(pending));
        dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK, 1);
    } else if (error == nullptr) {
        const cluster_queue_reading reading(queue, admitted, DUN_CLUSTER_QUEUE_BODY_READ, number);
        trm_mutex_unlock(queue->mutex);
        // A cluster without blocklets usually has no body, or only a preallocated one: read it
        // only when there is one.
        bool exists = dun_cluster_get_blocklet_count(cluster) > 0;
        if (!exists) error = op.body_exists(op.context, log, number, &exists);
        if (error == nullptr && exists) error = op.body_read(op.context, log, number, body);
        trm_mutex_lock(queue->mutex);
        // Beside a truncation that waits: what it will cut is not the cluster's any more.
        const uint64_t cut = reading.end();
        if (error == nullptr && cut < dun_cluster_body_get_size(body)) dun_cluster_body_set_size(body, cut);
    }
    trm_mutex_unlock(queue->mutex);
    return error;
}

errstack_t *dun_cluster_queue_read_random(dun_cluster_queue_t *queue, log_t *log, uint32_t cluster, uint64_t offset,
                                          uint64_t length, void *buffer, uint64_t *bytes) {
    dun_cluster_queue_check(queue);
    *bytes = 0;
    dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, 1);
    const uint64_t started = trm_metrics_now();
    const dun_cluster_queue_operations_t &op = queue->operations;
    trm_mutex_lock(queue->mutex);
    const cluster_queue_admission admitted =
        cluster_queue_admit(queue, &queue->bodies, DUN_CLUSTER_QUEUE_BODY_RANDOM, cluster, 0, 0, true);
    errstack_t *error = admitted.error;
    if (error == nullptr && admitted.merge != nullptr && admitted.meet == dun_cluster_queue_meet::join) {
        const dun_cluster_body_t *pending = admitted.merge->entry->body;
        TRM_ASSERT(offset <= dun_cluster_body_get_size(pending) && length <= dun_cluster_body_get_size(pending) - offset,
                   "Random read of [%lu, +%lu) outside a pending body of %lu bytes.", static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(length), static_cast<unsigned long>(dun_cluster_body_get_size(pending)));
        memcpy(buffer, dun_cluster_body_get_data(pending) + offset, length);
        *bytes = length;
        dun_statistics_add(queue->statistics, log, DUN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK, 1);
    } else if (error == nullptr) {
        const cluster_queue_reading reading(queue, admitted, DUN_CLUSTER_QUEUE_BODY_RANDOM, cluster);
        trm_mutex_unlock(queue->mutex);
        error = op.body_read_random(op.context, log, cluster, offset, length, buffer, bytes);
        trm_mutex_lock(queue->mutex);
        reading.end();
    }
    trm_mutex_unlock(queue->mutex);
    trm_metrics_add("cluster queue random read", started);
    return error;
}

bool dun_cluster_queue_is_progressing(dun_cluster_queue_t *queue) {
    dun_cluster_queue_check(queue);
    uint64_t first = 0;
    bool seen = false;
    for (uint32_t sample = 1;; sample++) {
        if (!trm_mutex_try_lock(queue->mutex)) return seen && first > 0;
        const uint64_t work = queue->headers.pending + queue->headers.active + queue->bodies.pending +
                              queue->bodies.active;
        trm_mutex_unlock(queue->mutex);
        if (!seen) {
            seen = true;
            first = work;
            if (work == 0) return false;
        } else if (work == 0) {
            return true;
        } else if (sample == 10) {
            return work < first;
        }
        ms_sleep_ms(1000);
    }
}

void dun_cluster_queue_get_memory(dun_cluster_queue_t *queue, dun_cluster_queue_memory_t *record) {
    dun_cluster_queue_check(queue);
    trm_mutex_lock(queue->mutex);
    const dun_cluster_queue_sub_t &h = queue->headers;
    const dun_cluster_queue_sub_t &b = queue->bodies;
    // A registry costs a node per cluster and a bucket pointer per bucket.
    uint64_t registries = 0;
    for (const dun_cluster_queue_sub_t *sub : {&h, &b})
        registries += sub->registry.size() * (sizeof(uint32_t) + sizeof(dun_cluster_queue_registration) + 2 * sizeof(void *)) +
                      sub->registry.bucket_count() * sizeof(void *);
    // Bodies kept beyond the queue's bound while they wait for their headers, or settle.
    uint64_t kept = 0;
    for (const dun_cluster_queue_list_t *list : {&b.held_list, &b.pending_list, &b.active_list, &b.error_list}) {
        for (const dun_cluster_queue_entry_t *entry : *list) {
            const bool kept_aside =
                dun_cluster_queue_state_awaits(entry->state) || dun_cluster_queue_state_settles(entry->state);
            if (kept_aside && entry->body != nullptr) {
                kept += dun_cluster_body_get_size(entry->body);
            }
        }
    }
    record->bytes += 368 + h.bytes + b.bytes + kept + 128 * (uint64_t{h.total} + b.total) +
                     uint64_t{h.total - h.reads} * queue->append_batch * 24 + registries;
    trm_mutex_unlock(queue->mutex);
}

dun_cluster_body_tree_t *dun_cluster_queue_get_body_tree(const dun_cluster_queue_t *queue) {
    dun_cluster_queue_check(queue);
    return queue->body_tree;
}

dun_cluster_header_log_t *dun_cluster_queue_get_header_log(const dun_cluster_queue_t *queue) {
    dun_cluster_queue_check(queue);
    return queue->header_log;
}

namespace {

// The disk operations over the queue's body tree and header log.
dun_cluster_queue_t *cluster_queue_of(void *context) { return static_cast<dun_cluster_queue_t *>(context); }

errstack_t *cluster_queue_disk_body_read(void *context, log_t *log, uint32_t cluster, dun_cluster_body_t *body) {
    return dun_cluster_body_tree_read(cluster_queue_of(context)->body_tree, log, cluster, body);
}
errstack_t *cluster_queue_disk_body_exists(void *context, log_t *log, uint32_t cluster, bool *exists) {
    return dun_cluster_body_tree_body_exists(cluster_queue_of(context)->body_tree, log, cluster, false, exists);
}
errstack_t *cluster_queue_disk_body_read_random(void *context, log_t *log, uint32_t cluster, uint64_t offset,
                                                uint64_t length, void *buffer, uint64_t *bytes) {
    return dun_cluster_body_tree_read_random(cluster_queue_of(context)->body_tree, log, cluster, offset, length, buffer,
                                             bytes);
}
errstack_t *cluster_queue_disk_body_truncate(void *context, log_t *log, uint32_t cluster, uint64_t length,
                                             int64_t size_delta) {
    return dun_cluster_body_tree_truncate(cluster_queue_of(context)->body_tree, log, cluster, length, size_delta);
}
errstack_t *cluster_queue_disk_body_write(void *context, log_t *log, uint32_t cluster, const dun_cluster_body_t *body,
                                          bool temporary, int64_t *size_delta) {
    return dun_cluster_body_tree_write(cluster_queue_of(context)->body_tree, log, cluster, body, temporary, size_delta);
}
errstack_t *cluster_queue_disk_body_shrink(void *context, log_t *log, uint32_t cluster) {
    return dun_cluster_body_tree_shrink_allocation(cluster_queue_of(context)->body_tree, log, cluster);
}
errstack_t *cluster_queue_disk_body_delete_temporary(void *context, log_t *log, uint32_t cluster) {
    return dun_cluster_body_tree_delete_temporary(cluster_queue_of(context)->body_tree, log, cluster);
}
errstack_t *cluster_queue_disk_body_replace(void *context, log_t *log, uint32_t cluster) {
    return dun_cluster_body_tree_replace(cluster_queue_of(context)->body_tree, log, cluster);
}
errstack_t *cluster_queue_disk_header_read(void *context, log_t *log, uint32_t cluster, dun_cluster_t **out) {
    return dun_cluster_header_log_read(cluster_queue_of(context)->header_log, log, cluster, out);
}
uint8_t *cluster_queue_disk_header_serialise(void *context, dun_cluster_t *cluster) {
    return dun_cluster_header_log_serialise(cluster_queue_of(context)->header_log, cluster);
}
dun_cluster_t *cluster_queue_disk_header_from_image(void *context, uint32_t cluster, const uint8_t *image) {
    return dun_cluster_header_log_cluster_from_entry(cluster_queue_of(context)->header_log, cluster, image);
}
// The bodies the headers name are on disk by now (each write is data-synced); the names of new
// body files become durable here, before any header naming them can reach the disk.
errstack_t *cluster_queue_disk_header_append(void *context, log_t *log, dun_cluster_header_log_record_t *records,
                                             uint64_t count) {
    errstack_t *error = dun_cluster_body_tree_sync(cluster_queue_of(context)->body_tree, log);
    return error != nullptr ? error : dun_cluster_header_log_append(cluster_queue_of(context)->header_log, log, records, count);
}
// The bodies before the entries naming them.
errstack_t *cluster_queue_disk_flush(void *context, log_t *log) {
    errstack_t *error = dun_cluster_body_tree_sync(cluster_queue_of(context)->body_tree, log);
    return error != nullptr ? error : dun_cluster_header_log_sync(cluster_queue_of(context)->header_log, log, false);
}

}   // namespace

errstack_t *dun_cluster_queue_create(dun_cluster_queue_t **out, log_t *log, dun_cluster_body_tree_t *body_tree,
                                     dun_cluster_header_log_t *header_log, dun_statistics_t *statistics,
                                     dun_settings_t *settings, dun_states_t *states) {
    dun_cluster_body_tree_check(body_tree);
    dun_cluster_header_log_check(header_log);
    dun_cluster_queue_operations_t ops{};
    ops.body_read = cluster_queue_disk_body_read;
    ops.body_exists = cluster_queue_disk_body_exists;
    ops.body_read_random = cluster_queue_disk_body_read_random;
    ops.body_truncate = cluster_queue_disk_body_truncate;
    ops.body_write = cluster_queue_disk_body_write;
    ops.body_shrink_allocation = cluster_queue_disk_body_shrink;
    ops.body_delete_temporary = cluster_queue_disk_body_delete_temporary;
    ops.body_replace = cluster_queue_disk_body_replace;
    ops.header_read = cluster_queue_disk_header_read;
    ops.header_serialise = cluster_queue_disk_header_serialise;
    ops.header_from_image = cluster_queue_disk_header_from_image;
    ops.header_append = cluster_queue_disk_header_append;
    ops.flush = cluster_queue_disk_flush;
    return cluster_queue_create(out, log, &ops, body_tree, header_log, statistics, settings, states);
}
