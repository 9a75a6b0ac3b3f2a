// The blocklets counter.
#include "lib_trelmoor_c/blocklets_counter.h"

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sysop.h"

namespace {

// One condition wait. A waiter that leaves while a reset drains the waiters, and sees that
// only the resetting thread remains, wakes it.
void wait_once(blocklets_counter_t *counter) {
    // The caller holds the mutex; the wait gives it up while asleep and holds it again on return.
    // A reset counts itself here too: with one waiter it raises waiters to 2, the waiter leaves it
    // at 1 and signals, and the reset then brings it to 0.
    counter->waiters++;
    condition_wait(counter->condition);
    counter->waiters--;
    if (counter->resetting && counter->waiters == 1) condition_signal(counter->condition);
}

}  // namespace

void blocklets_counter_check(const blocklets_counter_t *counter) {
    if (counter == nullptr) {
        TRM_FAIL("Blocklets counter is NULL.");
        return;
    }
    if (counter->head_guard != BLOCKLETS_COUNTER_GUARD_HEAD) TRM_FAIL("Blocklets counter MAG1.");
    if (counter->tail_guard != BLOCKLETS_COUNTER_GUARD_TAIL) TRM_FAIL("Blocklets counter MAG2.");
}

errstack_t *blocklets_counter_create(log_t *log, blocklets_counter_t **out) {
    *out = nullptr;
    trm_mutex_t *mutex = trm_mutex_create("Blocklets counter mutex.", false, TRM_MUTEX_LEVEL_ANY);
    condition_t *condition = nullptr;
    // The condition is tied to the mutex, so the mutex comes first. The counter is allocated after
    // both exist, which leaves a failure here with just the mutex to undo.
    errstack_t *error = sysop_condition_create(nullptr, log, mutex, &condition);
    if (error != nullptr) {
        trm_mutex_destroy(mutex);
        es_push(error, "Error creating blocklets counter.");
        return error;
    }
    auto *counter = static_cast<blocklets_counter_t *>(trm_mem_alloc(sizeof(blocklets_counter_t)));
    counter->head_guard = BLOCKLETS_COUNTER_GUARD_HEAD;
    trm_atomic_init32(&counter->hashed, 0);
    trm_atomic_init32(&counter->parsed, 0);
    counter->mutex = mutex;
    counter->condition = condition;
    counter->idle = 0;
    counter->idle_waiters = 0;
    counter->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    counter->hash_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    counter->waiters = 0;
    counter->resetting = 0;
    counter->tail_guard = BLOCKLETS_COUNTER_GUARD_TAIL;
    // The reset checks the guards and fails on a leftover threshold or idle waiter, so the fields
    // must be set before it. It also turns idle from 0 to 1.
    blocklets_counter_reset(counter);
    *out = counter;
    return nullptr;
}

void blocklets_counter_destroy(blocklets_counter_t *counter) {
    blocklets_counter_check(counter);
    counter->head_guard = BLOCKLETS_COUNTER_DEAD_HEAD;
    condition_destroy(counter->condition);
    trm_mutex_destroy(counter->mutex);
    counter->tail_guard = BLOCKLETS_COUNTER_DEAD_TAIL;
    trm_mem_free(counter);
}

void blocklets_counter_reset(blocklets_counter_t *counter) {
    blocklets_counter_check(counter);
    trm_mutex_lock(counter->mutex);
    // The reset does not wake the waiters: it sleeps until what they wait for has happened, and
    // the last one to leave sees this flag and signals.
    counter->resetting = 1;
    while (counter->waiters > 0) wait_once(counter);
    // A threshold is cleared by the broadcast that meets it, so once the waiters are gone both
    // must be unset again.
    if (counter->parse_threshold != BLOCKLETS_COUNTER_NO_THRESHOLD) TRM_FAIL("Parse count waiter exists.");
    if (counter->hash_threshold != BLOCKLETS_COUNTER_NO_THRESHOLD) TRM_FAIL("Hash count waiter exists.");
    if (counter->idle_waiters > 0) TRM_FAIL("Idle waiters exist.");
    trm_atomic_set32(&counter->parsed, 0);
    trm_atomic_set32(&counter->hashed, 0);
    counter->idle = 1;
    counter->resetting = 0;
    trm_mutex_unlock(counter->mutex);
}

void blocklets_counter_set_idle(blocklets_counter_t *counter, uint8_t idle) {
    trm_mutex_lock(counter->mutex);
    counter->idle = idle;
    // Waiters for a parsed count are counted in idle_waiters too, so going idle wakes them as
    // well. The threshold can be dropped because a woken waiter that has to sleep again registers
    // its own.
    if (counter->idle_waiters > 0) {
        condition_broadcast(counter->condition);
        counter->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    }
    trm_mutex_unlock(counter->mutex);
}

void blocklets_counter_add_parsed(blocklets_counter_t *counter, uint32_t n) {
    trm_mutex_lock(counter->mutex);
    // Idle must be cleared before a block's first blocklet is counted; otherwise wait_parsed could
    // already have answered false and wait_idle could have taken the counts as final.
    if (counter->idle) TRM_FAIL("Incrementing parse count while parser is idle.");
    const uint32_t parsed = trm_atomic_add32_fetch(&counter->parsed, static_cast<int32_t>(n));
    // An unset threshold is the largest 32-bit value, so lower counts do not broadcast. With
    // waiters for 5 and 9 the threshold is 5: at 5 both wake, and the second finds its count unmet
    // and registers 9.
    if (parsed >= counter->parse_threshold) {
        condition_broadcast(counter->condition);
        counter->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    }
    trm_mutex_unlock(counter->mutex);
}

void blocklets_counter_add_hashed(blocklets_counter_t *counter, uint32_t n) {
    trm_mutex_lock(counter->mutex);
    const uint32_t hashed = trm_atomic_add32_fetch(&counter->hashed, static_cast<int32_t>(n));
    if (hashed >= counter->hash_threshold) {
        // Waiters of all kinds share the condition, so this also wakes threads waiting for
        // something else; that is why each wait tests its own condition in a loop.
        condition_broadcast(counter->condition);
        counter->hash_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    }
    trm_mutex_unlock(counter->mutex);
}

uint32_t blocklets_counter_get_parsed(const blocklets_counter_t *counter) {
    return trm_atomic_get32(&counter->parsed);
}

uint32_t blocklets_counter_get_hashed(const blocklets_counter_t *counter) {
    return trm_atomic_get32(&counter->hashed);
}

// Reading both under the mutex gives values of one moment. Two lock-free reads could see 10
// parsed, miss five more being parsed and hashed, and then see 12 hashed.
void blocklets_counter_get_counts(blocklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed) {
    trm_mutex_lock(counter->mutex);
    *parsed = trm_atomic_get32(&counter->parsed);
    *hashed = trm_atomic_get32(&counter->hashed);
    trm_mutex_unlock(counter->mutex);
}

void blocklets_counter_wait_idle(blocklets_counter_t *counter, bool idle_only) {
    trm_mutex_lock(counter->mutex);
    while (!counter->idle) {
        counter->idle_waiters++;
        wait_once(counter);
        counter->idle_waiters--;
    }
    if (!idle_only) {
        while (trm_atomic_get32(&counter->parsed) != trm_atomic_get32(&counter->hashed)) {
            const uint32_t parsed = trm_atomic_get32(&counter->parsed);
            // Asks to be woken when hashing catches up: with 10 parsed and 7 hashed the threshold
            // becomes 10. A lower one set by another waiter stays, since its broadcast wakes this
            // thread too and the loop registers again.
            if (parsed < counter->hash_threshold) counter->hash_threshold = parsed;
            wait_once(counter);
        }
        // The loop ends with equal counts under the mutex, so what can still fail is the idle
        // flag: no new block may be under way when a full wait ends.
        if (!counter->idle || trm_atomic_get32(&counter->parsed) != trm_atomic_get32(&counter->hashed)) {
            TRM_FAIL("Postconditions violated.");
        }
    }
    trm_mutex_unlock(counter->mutex);
}

void blocklets_counter_wait_hashed(blocklets_counter_t *counter, uint32_t n) {
    // Between resets the counts only grow, so a count seen past n stays past it and needs no
    // mutex. The test is repeated under the mutex because the count may change before the lock is
    // taken.
    if (trm_atomic_get32(&counter->hashed) > n) return;
    trm_mutex_lock(counter->mutex);
    while (trm_atomic_get32(&counter->hashed) <= n) {
        if (n + 1 < counter->hash_threshold) counter->hash_threshold = n + 1;
        wait_once(counter);
    }
    trm_mutex_unlock(counter->mutex);
}

bool blocklets_counter_wait_parsed(blocklets_counter_t *counter, uint32_t n) {
    if (trm_atomic_get32(&counter->parsed) > n) return true;
    trm_mutex_lock(counter->mutex);
    while (trm_atomic_get32(&counter->parsed) <= n) {
        // Tested after the count, so a blocklet recorded before the parser went idle still gives
        // true. Without this return the thread would sleep for a count that no block is raising.
        if (counter->idle) {
            trm_mutex_unlock(counter->mutex);
            return false;
        }
        if (n + 1 < counter->parse_threshold) counter->parse_threshold = n + 1;
        counter->idle_waiters++;
        wait_once(counter);
        counter->idle_waiters--;
    }
    trm_mutex_unlock(counter->mutex);
    return true;
}
