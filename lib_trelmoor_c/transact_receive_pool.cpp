// The parcel manager: the buffer pool, bounded by the memory limit, and the 32 channel queues
// that payloads are filed on and read from.
#include <string.h>

#include <vector>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/transact_receive_internal.h"
#include "lib_trelmoor_c/trm_queue.h"

namespace {

// Keeps the memory and the queues behind a receiver's parcels. A buffer comes from
// parcel_manager_take, is filed on a channel by parcel_manager_file and is given back once
// parcel_channel_take has read its last byte. The manager's lock guards the idle lists and the
// held count, a channel's lock guards its queue; where both are held, the manager's is taken
// first. held counts the payloads filed and not yet released, and with eot it decides
// data_blocked, on which readers wait.
constexpr int32_t kPoolMemoryWaitRoundMs = 1000;

// Under the manager's lock: a buffer's memory given back, the buffer kept idle for the next
// parcels while the idle lists have room, else freed.
void pool_give_back_locked(parcel_manager_t *manager, parcel_buffer_t *buffer) {
    // The memory variable counts only buffers that are handed out, so an idle buffer does not
    // weigh on the limit. The whole capacity is subtracted, the same amount that
    // parcel_manager_take added.
    mutex_variable_subtract(manager->memory, buffer->capacity);
    if (buffer->capacity == PARCEL_BUFFER_STANDARD && trm_queue_count(manager->free_queue) < PARCEL_BUFFER_IDLE_MAX) {
        trm_queue_push(manager->free_queue, &buffer);
    } else if (buffer->capacity > PARCEL_BUFFER_STANDARD && manager->large_idle_count < PARCEL_LARGE_IDLE_MAX &&
               manager->large_idle_bytes + buffer->capacity <= PARCEL_LARGE_IDLE_BYTES) {
        manager->large_idle[manager->large_idle_count++] = buffer;
        manager->large_idle_bytes += buffer->capacity;
    } else {
        trm_mem_free(buffer);
    }
}

// consumed is true only for a payload that was filed, since file_payload is what raises held. A
// buffer that never reached a queue must pass false, or the count would fall below the payloads
// still queued.
void pool_consumed_locked(parcel_manager_t *manager, bool consumed) {
    if (consumed) {
        TRM_ASSERT(manager->held > 0, "Parcel manager held count below zero.");
        manager->held--;
    }
    parcel_manager_refresh_locked(manager);
}

// A payload without a buffer of its own has landed in the reader's memory: there is nothing to
// give back to the pool, only the landed count to lower. The payload is emptied afterwards, so the
// caller's copy no longer refers to the buffer.
void payload_release_locked(parcel_manager_t *manager, parcel_payload_t *payload, bool consumed) {
    if (payload->buffer != nullptr) {
        pool_give_back_locked(manager, payload->buffer);
    } else {
        manager->landed.fetch_sub(1);
    }
    *payload = parcel_payload_t{};
    pool_consumed_locked(manager, consumed);
}

void channel_initialise(parcel_channel_t *queue, uint32_t channel) {
    queue->head_guard = PARCEL_CHANNEL_GUARD_HEAD;
    queue->channel = channel;
    queue->queue = trm_queue_create(sizeof(parcel_payload_t));
    trm_mutex_initialise(&queue->mutex, "transact receive channel mutex", TRM_MUTEX_LEVEL_ANY);
    condition_initialise(&queue->condition, &queue->mutex);
    queue->current = parcel_payload_t{};
    queue->position = 0;
    queue->wake = false;
    queue->waiting.store(0);
    queue->eoc.store(false);
    queue->total_bytes = 0;
    queue->total_parcels = 0;
    queue->tail_guard = PARCEL_CHANNEL_GUARD_TAIL;
}

// The discard comes first: it takes both locks and pops the queue, so all of them must still
// exist.
void channel_finalise(parcel_manager_t *manager, parcel_channel_t *queue) {
    parcel_channel_discard(manager, queue);
    trm_queue_destroy(queue->queue);
    condition_finalise(&queue->condition);
    trm_mutex_finalise(&queue->mutex);
    queue->head_guard = PARCEL_CHANNEL_DEAD_HEAD;
    queue->tail_guard = PARCEL_CHANNEL_DEAD_TAIL;
}

// Queues a payload on its channel, or refuses it when the channel has already ended.
errstack_t *file_payload(parcel_manager_t *manager, uint32_t channel, parcel_payload_t payload) {
    parcel_channel_t *queue = &manager->channels[channel];
    trm_mutex_lock(&manager->mutex);
    // eoc is tested under the manager's lock, the one parcel_manager_file holds while setting it,
    // so no payload slips in behind the end of its channel. A refused payload is released here, so
    // the caller has nothing left to free.
    if (queue->eoc.load()) {
        payload_release_locked(manager, &payload, false);
        trm_mutex_unlock(&manager->mutex);
        return es_create(-1, "Channel has EOC set.");
    }
    trm_mutex_lock(&queue->mutex);
    trm_queue_push(queue->queue, &payload);
    // Raised after the push and under the channel's lock, so a reader that sees waiting above zero
    // also finds the payload on the queue.
    queue->waiting.fetch_add(payload.length);
    queue->total_bytes += payload.length;
    queue->total_parcels++;
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
    // The manager's lock is held from before the push, so a quick reader cannot release the
    // payload and lower held before it is raised here.
    manager->held++;
    parcel_manager_refresh_locked(manager);
    trm_mutex_unlock(&manager->mutex);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The manager

void parcel_manager_check(const parcel_manager_t *manager) {
    TRM_ASSERT(manager != nullptr, "Parcel manager is NULL.");
    TRM_ASSERT(manager->head_guard == PARCEL_MANAGER_GUARD_HEAD, "Parcel manager Mag1.");
    TRM_ASSERT(manager->tail_guard == PARCEL_MANAGER_GUARD_TAIL, "Parcel manager Mag2.");
}

errstack_t *parcel_manager_create(parcel_manager_t **out) {
    auto *manager = static_cast<parcel_manager_t *>(trm_mem_alloc(sizeof(parcel_manager_t)));
    // The zeroed record is what lets parcel_manager_destroy clean up after a failed creation:
    // variables not made yet are null and are skipped there.
    memset(static_cast<void *>(manager), 0, sizeof *manager);
    manager->head_guard = PARCEL_MANAGER_GUARD_HEAD;
    manager->transaction = 1;
    trm_mutex_initialise(&manager->mutex, "transact receive parcel lock", TRM_MUTEX_LEVEL_ANY);
    manager->free_queue = trm_queue_create(sizeof(parcel_buffer_t *));
    manager->limit = PARCEL_MEMORY_DEFAULT;
    manager->created = dt_now();
    manager->eot.store(false);
    manager->closing.store(false);
    manager->expand_failed.store(false);
    manager->landed.store(0);
    manager->tail_guard = PARCEL_MANAGER_GUARD_TAIL;
    for (uint32_t i = 0; i < PARCEL_CHANNELS; ++i) {
        channel_initialise(&manager->channels[i], i);
    }
    errstack_t *error = sysop_mutex_variable_create(nullptr, nullptr, PARCEL_DATA_NONE,
                                                    "parcel manager data blocked mutex", &manager->data_blocked);
    if (error == nullptr) {
        error = sysop_mutex_variable_create(nullptr, nullptr, 0, "parcel manager memory allocated variable",
                                            &manager->memory);
    }
    if (error != nullptr) {
        parcel_manager_destroy(manager);
        return error;
    }
    *out = manager;
    return nullptr;
}

// The channels go first, because discarding their payloads puts buffers on the idle lists and
// lowers the memory variable. Only then are the idle buffers freed, and the variables and the lock
// go last.
void parcel_manager_destroy(parcel_manager_t *manager) {
    for (parcel_channel_t &queue : manager->channels) {
        if (queue.head_guard == PARCEL_CHANNEL_GUARD_HEAD) {
            channel_finalise(manager, &queue);
        }
    }
    if (manager->free_queue != nullptr) {
        while (trm_queue_count(manager->free_queue) > 0) {
            parcel_buffer_t *buffer;
            trm_queue_pop(manager->free_queue, &buffer);
            trm_mem_free(buffer);
        }
        trm_queue_destroy(manager->free_queue);
    }
    for (uint32_t i = 0; i < manager->large_idle_count; ++i) {
        trm_mem_free(manager->large_idle[i]);
    }
    if (manager->data_blocked != nullptr) {
        mutex_variable_destroy(manager->data_blocked);
    }
    if (manager->memory != nullptr) {
        mutex_variable_destroy(manager->memory);
    }
    trm_mutex_finalise(&manager->mutex);
    manager->head_guard = PARCEL_MANAGER_DEAD_HEAD;
    manager->tail_guard = PARCEL_MANAGER_DEAD_TAIL;
    trm_mem_free(manager);
}

// data_blocked is WAITING while a payload is held or the transaction has ended, else NONE. ENDED
// is final: the receive thread sets it on its way out, and later releases must not turn it back.
// The caller holds the manager's lock, so the value read here cannot change before it is set.
void parcel_manager_refresh_locked(parcel_manager_t *manager) {
    const uint64_t current = mutex_variable_get(manager->data_blocked);
    if (current == PARCEL_DATA_ENDED) {
        return;
    }
    const uint64_t value = (manager->held > 0 || manager->eot.load()) ? PARCEL_DATA_WAITING : PARCEL_DATA_NONE;
    if (value != current) {
        mutex_variable_set(manager->data_blocked, value);
    }
}

// ---------------------------------------------------------------------------------------
// The buffer pool

errstack_t *parcel_manager_take(parcel_manager_t *manager, uint64_t n, bool from_thread, parcel_buffer_t **out) {
    parcel_manager_check(manager);
    // A parcel that needs exactly PARCEL_BUFFER_STANDARD bytes fails this test and takes the large
    // path, with a capacity equal to the standard one. When given back it joins free_queue like
    // the other standard buffers.
    const bool standard = n + PARCEL_BUFFER_OVERHEAD <= PARCEL_BUFFER_STANDARD - 1;
    const uint64_t capacity = standard ? PARCEL_BUFFER_STANDARD : n + PARCEL_BUFFER_OVERHEAD;
    // Done without the manager's lock, which the reader needs to give memory back. The wait is for
    // memory below limit - capacity, the same strict bound as the tests under the lock: with a
    // limit of 1000 and a capacity of 300, use must drop below 700. A capacity at or over the
    // limit could never fit, so it does not wait. Each round ends after kPoolMemoryWaitRoundMs to
    // look at the reasons to stop.
    if (from_thread) {
        // The receive thread waits for the reader to give memory back.
        while (capacity < manager->limit &&
               !mutex_variable_timed_wait_below(manager->memory, kPoolMemoryWaitRoundMs, manager->limit - capacity)) {
            if (ms_is_terminating()) {
                if (errstack_t *error = ms_check_terminate()) {
                    return error;
                }
            }
            // Nobody will give memory back to a receiver that is being destroyed, nor read on
            // after a failed expansion.
            if (manager->closing.load() || manager->expand_failed.load()) {
                return es_create(-1, "Receive thread stopped while waiting for parcel memory.");
            }
        }
    }
    parcel_buffer_t *buffer = nullptr;
    trm_mutex_lock(&manager->mutex);
    // Read again under the lock, since another caller may have taken memory after the wait above
    // ended.
    const uint64_t in_use = mutex_variable_get(manager->memory);
    if (standard) {
        if (trm_queue_count(manager->free_queue) == 0 && in_use + PARCEL_BUFFER_STANDARD < manager->limit) {
            if (auto *fresh = static_cast<parcel_buffer_t *>(trm_mem_try_alloc(PARCEL_BUFFER_STANDARD))) {
                fresh->capacity = PARCEL_BUFFER_STANDARD;
                // A fresh buffer goes through free_queue too, so the pop below serves both new and
                // idle buffers.
                trm_queue_push(manager->free_queue, &fresh);
            }
        }
        if (trm_queue_count(manager->free_queue) > 0) {
            trm_queue_pop(manager->free_queue, &buffer);
        }
    } else {
        // The smallest idle large buffer that holds the parcel without being more than twice
        // its size (a big idle buffer would otherwise count its whole size for a small parcel),
        // else fresh memory.
        uint32_t best = manager->large_idle_count;
        // best equal to large_idle_count means none found yet. For a capacity of 100 and idle
        // buffers of 90, 180, 150 and 250, the 90 is too small, 180 is chosen, 150 replaces it,
        // and 250 is passed over because its half, 125, exceeds 100.
        for (uint32_t i = 0; i < manager->large_idle_count; ++i) {
            const uint64_t have = manager->large_idle[i]->capacity;
            if (have >= capacity && have / 2 <= capacity &&
                (best == manager->large_idle_count || have < manager->large_idle[best]->capacity)) {
                best = i;
            }
        }
        // An idle buffer counts with its whole capacity, so it may miss the limit where a fresh
        // one fits. With a limit of 1000, 800 in use and a capacity of 150, an idle buffer of 210
        // would reach 1010, while fresh memory gives 950.
        if (best < manager->large_idle_count && in_use + manager->large_idle[best]->capacity < manager->limit) {
            buffer = manager->large_idle[best];
            manager->large_idle_bytes -= buffer->capacity;
            // The last entry fills the gap, so the list stays dense but keeps no order.
            manager->large_idle[best] = manager->large_idle[--manager->large_idle_count];
        } else if (in_use + capacity < manager->limit) {
            buffer = static_cast<parcel_buffer_t *>(trm_mem_try_alloc(capacity));
            if (buffer != nullptr) {
                buffer->capacity = capacity;
            }
        }
    }
    if (buffer != nullptr) {
        // length is what the parcel asked for, capacity what the buffer holds. The limit is
        // charged by capacity.
        buffer->length = n;
        mutex_variable_add(manager->memory, buffer->capacity);
    }
    trm_mutex_unlock(&manager->mutex);
    if (buffer == nullptr) {
        return es_create(TRM_ERROR_NO_MEMORY, "Out of parcel space.");
    }
    *out = buffer;
    return nullptr;
}

void parcel_manager_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool consumed) {
    parcel_manager_check(manager);
    trm_mutex_lock(&manager->mutex);
    pool_give_back_locked(manager, buffer);
    pool_consumed_locked(manager, consumed);
    trm_mutex_unlock(&manager->mutex);
}

void parcel_payload_release(parcel_manager_t *manager, parcel_payload_t *payload, bool consumed) {
    trm_mutex_lock(&manager->mutex);
    payload_release_locked(manager, payload, consumed);
    trm_mutex_unlock(&manager->mutex);
}

uint64_t parcel_manager_memory_in_use(parcel_manager_t *manager) {
    parcel_manager_check(manager);
    return mutex_variable_get(manager->memory);
}

// Counts the standard buffers in free_queue only; idle large buffers are left out.
uint64_t parcel_manager_idle_buffers(parcel_manager_t *manager) {
    parcel_manager_check(manager);
    trm_mutex_lock(&manager->mutex);
    const uint64_t n = trm_queue_count(manager->free_queue);
    trm_mutex_unlock(&manager->mutex);
    return n;
}

// ---------------------------------------------------------------------------------------
// The channel queues

void parcel_channel_signal(parcel_channel_t *queue) {
    // Broadcasting under the channel's lock closes the gap between a waiter's test and its sleep:
    // a flag set before this call is either seen by the test or followed by a broadcast that finds
    // the waiter asleep.
    trm_mutex_lock(&queue->mutex);
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
}

errstack_t *parcel_manager_file(parcel_manager_t *manager, uint32_t channel, uint16_t flags, parcel_payload_t payload) {
    // An empty payload is released instead of queued, so each queued payload adds to waiting. Its
    // flags still count: a parcel with no bytes can end the channel.
    if (payload.length == 0) {
        parcel_payload_release(manager, &payload, false);
    } else if (errstack_t *error = file_payload(manager, channel, payload)) {
        return error;
    }
    // Comes after the payload is queued, so a parcel that carries both bytes and EOC is not
    // refused by its own flag.
    if (flags & PARCEL_FLAG_EOC) {
        trm_mutex_lock(&manager->mutex);
        manager->channels[channel].eoc.store(true);
        parcel_channel_signal(&manager->channels[channel]);
        trm_mutex_unlock(&manager->mutex);
    }
    return nullptr;
}

// The caller holds the manager's lock. eot is set before the refresh, which reads it: a
// transaction that ends without a byte still turns data_blocked to WAITING and wakes its reader.
void parcel_manager_end_all_locked(parcel_manager_t *manager) {
    manager->eot.store(true);
    for (parcel_channel_t &queue : manager->channels) {
        queue.eoc.store(true);
        parcel_channel_signal(&queue);
    }
    parcel_manager_refresh_locked(manager);
}

uint64_t parcel_channel_take(parcel_manager_t *manager, parcel_channel_t *queue, uint8_t *buffer, uint64_t n,
                             const char *lost) {
    // Reads what is there, up to n, and does not wait for more. With n 10, a current payload of 8
    // read up to 5 and a next one of 20, the pieces are 3 and 7; the second payload stays current
    // at position 7 for the next call. A null buffer skips the bytes instead of copying them.
    uint64_t taken = 0;
    while (taken < n && queue->waiting.load() > 0) {
        if (parcel_payload_is_none(queue->current)) {
            trm_mutex_lock(&queue->mutex);
            // waiting promised bytes that the queue does not have. If TRM_FAIL returns, the bytes
            // taken so far are still reported.
            if (trm_queue_count(queue->queue) == 0) {
                trm_mutex_unlock(&queue->mutex);
                TRM_FAIL("%s", lost);
                break;
            }
            trm_queue_pop(queue->queue, &queue->current);
            trm_mutex_unlock(&queue->mutex);
            queue->position = 0;
        }
        const uint64_t left = queue->current.length - queue->position;
        const uint64_t piece = n - taken < left ? n - taken : left;
        const uint8_t *from = queue->current.at + queue->position;
        // A payload that landed where it is read is there already.
        if (buffer != nullptr && from != buffer + taken) {
            memcpy(buffer + taken, from, piece);
        }
        queue->position += piece;
        taken += piece;
        queue->waiting.fetch_sub(piece);
        if (queue->position == queue->current.length) {
            // Released with its last byte, not before: the buffer, its share of the limit and the
            // held count stay while part of it is unread. The release empties current, which makes
            // the next round pop.
            parcel_payload_release(manager, &queue->current, true);
            queue->position = 0;
        }
    }
    return taken;
}

// The manager's lock is taken once around everything, so the locked release is used;
// parcel_payload_release would take it again. Each payload here was filed, hence consumed is true.
// waiting is set to zero outright, which also covers a current payload read in part.
void parcel_channel_discard(parcel_manager_t *manager, parcel_channel_t *queue) {
    trm_mutex_lock(&manager->mutex);
    if (!parcel_payload_is_none(queue->current)) {
        payload_release_locked(manager, &queue->current, true);
    }
    trm_mutex_lock(&queue->mutex);
    while (trm_queue_count(queue->queue) > 0) {
        parcel_payload_t payload;
        trm_queue_pop(queue->queue, &payload);
        payload_release_locked(manager, &payload, true);
    }
    queue->position = 0;
    queue->waiting.store(0);
    trm_mutex_unlock(&queue->mutex);
    trm_mutex_unlock(&manager->mutex);
}

// Clears the end flag and the totals but leaves queued payloads and waiting alone;
// parcel_channel_discard handles those. A pending wake survives unless wake_too is set.
void parcel_channel_clear(parcel_channel_t *queue, bool wake_too) {
    trm_mutex_lock(&queue->mutex);
    queue->eoc.store(false);
    if (wake_too) {
        queue->wake = false;
    }
    queue->total_bytes = 0;
    queue->total_parcels = 0;
    trm_mutex_unlock(&queue->mutex);
}

// Takes no lock, so the answer is a snapshot: bytes may be filed right after a false.
bool parcel_manager_any_waiting(const parcel_manager_t *manager) {
    for (const parcel_channel_t &queue : manager->channels) {
        if (queue.waiting.load() > 0) {
            return true;
        }
    }
    return false;
}
