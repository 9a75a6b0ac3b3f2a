// The receive thread "trans_receive", which reads parcels in the background while the caller
// consumes them, and the reading mode of a receiver created with one.
#include <string.h>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/mutex_variable.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/transact_receive_internal.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Reads parcels on a background thread and gives the caller the matching ways to wait, poll and
// stop. The thread files parcels through transact_receive_parcel, and the caller learns of them
// through data_blocked or a channel's condition. The thread's eot variable paces the two: 1 lets
// the thread read, 2 holds it after an EOT until the caller's reset, and thread_stop sets 0 to let
// it go. When the thread ends, it stores its error first and wakes the waiters after, so each wait
// finishes by returning a copy of that error.
constexpr int64_t kThreadReadRoundUs = 1'000'000;   // the thread's reads look at the stop flag every second
constexpr int64_t kThreadInputWaitUs = 10'000;

void thread_check(const transact_receive_thread_t *thread) {
    TRM_ASSERT(thread != nullptr, "Receive thread record is NULL.");
    TRM_ASSERT(thread->head_guard == TRANSACT_RX_THREAD_GUARD_HEAD, "Receive thread record Mag1.");
    TRM_ASSERT(thread->tail_guard == TRANSACT_RX_THREAD_GUARD_TAIL, "Receive thread record Mag2.");
}

// Returns a copy that the caller owns, or null. The original stays in the record, so each later
// call reports the same error.
errstack_t *thread_error(transact_receive_thread_t *thread) {
    trm_mutex_lock(&thread->mutex);
    errstack_t *error = thread->error != nullptr ? es_copy(thread->error) : nullptr;
    trm_mutex_unlock(&thread->mutex);
    return error;
}

// Reads in one-second rounds, so that a stop (or a failed expansion, which files nothing
// more) ends a read the peer leaves waiting: what was read is then returned as it is.
errstack_t *thread_read(transact_receive_t *receiver, uint8_t *buffer, uint64_t n, const char *closed) {
    clientsv_t *connection = receiver->connection;
    transact_receive_thread_t *thread = receiver->thread;
    uint64_t done = 0;
    while (done < n) {
        int64_t count = 0;
        const int result = cs_read_timeout(connection, buffer + done, (int64_t)(n - done), kThreadReadRoundUs, &count);
        // Counted before the result is looked at, so bytes that come together with a timeout or
        // the end of the stream are kept.
        if (count > 0) {
            done += (uint64_t)count;
        }
        if (result == 0) {
            break;
        }
        // -2 is a round that timed out, and only then are the stop flags looked at; a peer that
        // keeps sending is read on until n is reached.
        if (result == -2) {
            if (thread->stop.load() || receiver->manager->expand_failed.load()) {
                break;
            }
            continue;
        }
        if (errstack_t *error = cs_get_read_error(connection)) {
            return error;
        }
        return parcel_protocol_error(closed);
    }
    // Ending the loop early is no error if all n bytes came. Anything shorter, through the peer or
    // through a stop, gives a protocol error with the caller's text.
    return done == n ? nullptr : parcel_protocol_error(closed);
}

void receive_thread(void *argument) {
    auto *thread = static_cast<transact_receive_thread_t *>(argument);
    transact_receive_t *receiver = thread->receiver;
    parcel_manager_t *manager = receiver->manager;
    // Holds the thread back if it was started on a transaction that had already ended.
    mutex_variable_wait_below(thread->eot, 2);
    errstack_t *error = nullptr;
    while (!thread->stop.load() && error == nullptr) {
        const int ready = cs_wait_input(receiver->connection, kThreadInputWaitUs);
        if (ready < 0) {
            error = cs_get_read_error(receiver->connection);
            TRM_ASSERT(error != nullptr, "Client server read error not set.");
            break;
        }
        if (ready == 0) {
            // A worker's failure would otherwise go unnoticed while the peer sends nothing. With
            // kThreadInputWaitUs at 10,000, an idle thread looks here and at the stop flag about
            // every 10 ms.
            error = transact_receive_ring_failure(receiver);
            continue;
        }
        uint32_t transaction = 0;
        bool eot = false;
        error = transact_receive_parcel(receiver, thread, &transaction, &eot);
        if (error == nullptr && eot) {
            // After an EOT nothing more is read until the caller's reset lowers eot again, so
            // parcels of the next transaction do not mix with the one being consumed.
            mutex_variable_wait_below(thread->eot, 2);
        }
    }
    // The error and ended are set before any waiter is woken: a caller that wakes tests ended and
    // then asks thread_error, and must find both.
    trm_mutex_lock(&thread->mutex);
    thread->error = error;
    thread->ended.store(true);
    trm_mutex_unlock(&thread->mutex);
    for (parcel_channel_t &queue : manager->channels) {
        parcel_channel_signal(&queue);
    }
    // parcel_manager_refresh_locked reads and sets data_blocked under this lock. Without it, a
    // refresh that had read the old value could overwrite ENDED, and a caller might then wait for
    // a thread that is gone.
    trm_mutex_lock(&manager->mutex);
    mutex_variable_set(manager->data_blocked, PARCEL_DATA_ENDED);
    trm_mutex_unlock(&manager->mutex);
    trm_thread_exit();
}

// Also used on a record whose start failed halfway, hence the null tests. A thread that was
// started must have been joined before, as it uses the record until it exits.
void thread_destroy(transact_receive_thread_t *thread) {
    if (thread->eot != nullptr) {
        mutex_variable_destroy(thread->eot);
    }
    if (thread->error != nullptr) {
        es_destroy(thread->error);
    }
    trm_mutex_finalise(&thread->mutex);
    thread->head_guard = TRANSACT_RX_THREAD_DEAD_HEAD;
    thread->tail_guard = TRANSACT_RX_THREAD_DEAD_TAIL;
    trm_mem_free(thread);
}

// ---------------------------------------------------------------------------------------
// The mode's rows

// The thread reads on after an EOT only once the caller has reset the transaction.
void thread_eot_filed(transact_receive_t *receiver) { mutex_variable_increment(receiver->thread->eot); }

// Undoes the increment of thread_eot_filed, from 2 back to 1, which releases the thread waiting
// for a value below 2.
void thread_reset(transact_receive_t *receiver) { mutex_variable_decrement(receiver->thread->eot); }

void thread_stop(transact_receive_t *receiver) {
    transact_receive_thread_t *thread = receiver->thread;
    thread_check(thread);
    // closing ends a wait for pool memory in parcel_manager_take, and stop ends the reading loop.
    // Both are set before the join, which would otherwise wait for a thread that nobody releases.
    receiver->manager->closing.store(true);
    thread->stop.store(true);
    // Lets a thread that waits for the next transaction see the stop flag.
    mutex_variable_set(thread->eot, 0);
    trm_thread_join(thread->thread);
    thread_destroy(thread);
    receiver->thread = nullptr;
}

errstack_t *thread_one(transact_receive_t *receiver, uint32_t *transaction, bool *eot) {
    parcel_manager_t *manager = receiver->manager;
    // Returns from the wait for filed bytes, for an EOT, or for the end of the thread. The
    // transaction number and eot are then read under one lock, so they belong together.
    mutex_variable_wait_above(manager->data_blocked, PARCEL_DATA_NONE);
    trm_mutex_lock(&manager->mutex);
    *transaction = manager->transaction;
    *eot = manager->eot.load();
    trm_mutex_unlock(&manager->mutex);
    return thread_error(receiver->thread);
}

// Bytes filed before a failure can still be read, so ready may be true while an error is returned.
errstack_t *thread_poll(transact_receive_t *receiver, bool *ready) {
    *ready = parcel_manager_any_waiting(receiver->manager);
    return thread_error(receiver->thread);
}

errstack_t *thread_wait_input(transact_receive_t *receiver, int64_t timeout_us, bool *ready) {
    // Rounded down to whole milliseconds: 1,500 us waits 1 ms, and 999 us becomes 0. A negative
    // timeout is passed on as -1.
    const int32_t milliseconds = timeout_us < 0 ? -1 : (int32_t)(timeout_us / 1000);
    // An EOT or the end of the thread also ends this wait, so ready is taken from the channels and
    // may be false before the timeout has run out.
    mutex_variable_timed_wait_above(receiver->manager->data_blocked, milliseconds, PARCEL_DATA_NONE);
    *ready = parcel_manager_any_waiting(receiver->manager);
    return thread_error(receiver->thread);
}

// Until bytes or EOC come on the channel, or the thread has ended; a wake alone does not end it.
errstack_t *thread_wait_channel(transact_receive_t *receiver, parcel_channel_t *queue, uint32_t *, bool *) {
    trm_mutex_lock(&queue->mutex);
    // The test and the sleep share the channel's lock. Filing broadcasts under that lock, and eoc
    // and ended are set before parcel_channel_signal takes it, so no change is missed between the
    // two.
    while (queue->waiting.load() == 0 && !queue->eoc.load() && !receiver->thread->ended.load()) {
        condition_wait(&queue->condition);
    }
    trm_mutex_unlock(&queue->mutex);
    return thread_error(receiver->thread);
}

// Until the channel has ended, a wake comes or the thread has ended.
errstack_t *thread_wait_end(transact_receive_t *receiver, parcel_channel_t *queue) {
    trm_mutex_lock(&queue->mutex);
    while (!queue->eoc.load() && !receiver->manager->eot.load() && !queue->wake && !receiver->thread->ended.load()) {
        condition_wait(&queue->condition);
    }
    // A wake is used up by one wait. One that came before the wait began is kept in the flag and
    // ends it at once.
    queue->wake = false;
    trm_mutex_unlock(&queue->mutex);
    return thread_error(receiver->thread);
}

void thread_wake(transact_receive_t *, parcel_channel_t *queue) {
    trm_mutex_lock(&queue->mutex);
    queue->wake = true;
    condition_broadcast(&queue->condition);
    trm_mutex_unlock(&queue->mutex);
}

}  // namespace

// The rows are matched by position, so their order must follow transact_receive_mode. With lands
// false, transact_receive_land refuses and the landing counts stay untouched; with reader_helps
// false, parcels for a worker go in through ring.submit.
const transact_receive_mode transact_receive_thread_reads = {
    thread_read,
    /*waits_for_memory=*/true,
    /*lands=*/false,
    /*reader_helps=*/false,
    thread_eot_filed,
    thread_reset,
    thread_stop,
    thread_one,
    thread_poll,
    thread_wait_input,
    thread_wait_channel,
    thread_wait_end,
    thread_wake,
};

errstack_t *transact_receive_thread_start(transact_receive_t *receiver) {
    auto *thread = static_cast<transact_receive_thread_t *>(trm_mem_alloc(sizeof(transact_receive_thread_t)));
    memset(static_cast<void *>(thread), 0, sizeof *thread);
    thread->head_guard = TRANSACT_RX_THREAD_GUARD_HEAD;
    thread->tail_guard = TRANSACT_RX_THREAD_GUARD_TAIL;
    thread->receiver = receiver;
    trm_mutex_initialise(&thread->mutex, "transact_rx", TRM_MUTEX_LEVEL_ANY);
    thread->ended.store(false);
    thread->stop.store(false);
    // Starts at 2 if the current transaction has already ended, as if this thread had filed the
    // EOT itself, so the next reset brings it to 1 as usual.
    errstack_t *error = sysop_mutex_variable_create(nullptr, nullptr, receiver->manager->eot.load() ? 2 : 1,
                                                    "transact receive eot variable", &thread->eot);
    if (error != nullptr) {
        thread_destroy(thread);
        return error;
    }
    // The mode before the thread: it reads in this mode from its first parcel.
    const transact_receive_mode *before = receiver->mode;
    // Must be set before the thread is created, since thread_read finds its record through the
    // receiver.
    receiver->thread = thread;
    receiver->mode = &transact_receive_thread_reads;
    thread->thread = trm_thread_create(receive_thread, thread, "trans_receive");
    // Puts the receiver back as it was, so after this error it goes on in its earlier mode.
    if (thread->thread == nullptr) {
        receiver->thread = nullptr;
        receiver->mode = before;
        thread_destroy(thread);
        return es_create(-1, "Receive thread creation error.");
    }
    trm_thread_set_priority(thread->thread, TRM_THREAD_PRIORITY_MIDDLE);
    return nullptr;
}
