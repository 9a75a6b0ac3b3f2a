// The blocklets hash threads.
#include "lib_trelmoor_c/blocklets_hash_thread.h"

#include <algorithm>

#include "lib_trelmoor_c/blocklets_array.h"
#include "lib_trelmoor_c/blocklets_counter.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/sysop.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// Shared by the hash threads; the release store and acquire load let a thread that sees a hook
// also see what was written before it was installed.
blocklets_hash_thread_hook_fn g_test_hook = nullptr;

// The thread holds the array's read lock while it works and gives it up while it sleeps, so
// that a resize waits at most for the work already handed over.
void hasher(void *argument) {
    auto *t = static_cast<blocklets_hash_thread_t *>(argument);
    blocklets_array_read_lock(t->array);
    // Size of the batch just hashed. It is published at the top of the next round, before stop is
    // tested, so a destroy does not lose the count of a finished batch.
    uint64_t finished = 0;
    for (;;) {
        if (finished != 0) {
            // next_index already lies past the batch: thread 1 of 4, having hashed 1, 5 and 9,
            // stores 13.
            trm_atomic_set64(&t->done_index, t->next_index);
            blocklets_counter_add_hashed(t->counter, static_cast<uint32_t>(finished));
            finished = 0;
        }
        trm_mutex_lock(t->mutex);
        if (t->stop) {
            trm_mutex_unlock(t->mutex);
            break;
        }
        if (t->pending == 0) {
            // No slot pointers are in use here, so the records may move while the thread sleeps.
            blocklets_array_read_unlock(t->array);
            while (t->pending == 0 && !t->stop) {
                // Set again on each round because the signalling thread clears it; a wake with
                // nothing pending just leads back to sleep.
                t->waiting = 1;
                condition_wait(t->condition);
            }
            t->waiting = 0;
            // The mutex is given up before the array lock is awaited, so a long resize does not
            // also block callers of add. The round then starts over, as stop may have been set.
            trm_mutex_unlock(t->mutex);
            blocklets_array_read_lock(t->array);
            continue;
        }
        // Takes whatever is pending, a full batch or not; hash_block_count matters only for waking
        // a sleeper. If it is 1000, the capacity is 256 and 1000 pending blocklets go as 256, 256,
        // 256 and 232.
        const uint64_t size = std::min(t->pending, t->batch_capacity);
        t->pending -= size;
        trm_mutex_unlock(t->mutex);
        if (blocklets_hash_thread_hook_fn hook = __atomic_load_n(&g_test_hook, __ATOMIC_ACQUIRE)) hook(t, t->next_index);
        for (uint64_t i = 0; i < size; i++) {
            sg_many_record_t &record = t->batch[i];
            // The digest pointer leads into the array, so the read lock must stay held until
            // sg_many has written the digests.
            blocklets_array_get_slot(t->array, t->next_index, &record.data, &record.length, &record.digest);
            t->next_index += t->thread_count;
        }
        sg_many(t->signature, t->batch, size);
        finished = size;
    }
    blocklets_array_read_unlock(t->array);
    trm_thread_exit();
}

// Also clears up after a failed creation, when the condition may still be null. The hasher must
// not be running, and the caller has already marked the head guard dead.
void blocklets_hash_release(blocklets_hash_thread_t *t) {
    if (t->condition != nullptr) condition_destroy(t->condition);
    trm_mem_free(t->batch);
    trm_mutex_destroy(t->mutex);
    t->tail_guard = BLOCKLETS_HASH_THREAD_DEAD_TAIL;
    trm_mem_free(t);
}

}  // namespace

void blocklets_hash_thread_check(const blocklets_hash_thread_t *thread, uint32_t depth) {
    if (thread == nullptr) {
        TRM_FAIL("Blocklets hash thread is NULL.");
        return;
    }
    if (thread->head_guard != BLOCKLETS_HASH_THREAD_GUARD_HEAD) TRM_FAIL("Blocklets hash thread MAG1.");
    if (depth != TRM_CHECK_GUARDS && thread->tail_guard != BLOCKLETS_HASH_THREAD_GUARD_TAIL) {
        TRM_FAIL("Blocklets hash thread MAG2.");
    }
}

errstack_t *blocklets_hash_thread_create(log_t *log, blocklets_array_t *array, blocklets_counter_t *counter,
                                         uint64_t index, uint64_t hash_block_count, uint64_t thread_count,
                                         uint32_t signature, blocklets_hash_thread_t **out) {
    *out = nullptr;
    auto *t = static_cast<blocklets_hash_thread_t *>(trm_mem_alloc(sizeof(blocklets_hash_thread_t)));
    *t = {};
    t->head_guard = BLOCKLETS_HASH_THREAD_GUARD_HEAD;
    t->array = array;
    t->counter = counter;
    t->hash_block_count = hash_block_count;
    t->thread_count = thread_count;
    t->signature = signature;
    t->mutex = trm_mutex_create("Blocklets hash thread mutex.", false, TRM_MUTEX_LEVEL_ANY);
    t->next_index = index;
    trm_atomic_init64(&t->done_index, index);
    t->batch_capacity = std::min<uint64_t>(hash_block_count, BLOCKLETS_BATCH_MAX);
    t->batch = static_cast<sg_many_record_t *>(trm_mem_alloc(t->batch_capacity * sizeof(sg_many_record_t)));
    errstack_t *error = sysop_condition_create(nullptr, log, t->mutex, &t->condition);
    // Launched last, because the hasher may use the fields at once.
    if (error == nullptr) error = sysop_thread_launch(nullptr, log, hasher, t, "blocklets_hasher", &t->thread);
    if (error != nullptr) {
        es_push(error, "Error creating blocklets hash thread.");
        t->head_guard = BLOCKLETS_HASH_THREAD_DEAD_HEAD;
        blocklets_hash_release(t);
        return error;
    }
    t->tail_guard = BLOCKLETS_HASH_THREAD_GUARD_TAIL;
    *out = t;
    return nullptr;
}

void blocklets_hash_thread_destroy(blocklets_hash_thread_t *thread) {
    blocklets_hash_thread_check(thread, TRM_CHECK_SHALLOW);
    trm_mutex_lock(thread->mutex);
    thread->stop = 1;
    // Signalled whatever waiting says: a sleeping thread sees stop and leaves, a busy one finishes
    // its batch first.
    condition_signal(thread->condition);
    trm_mutex_unlock(thread->mutex);
    thread->head_guard = BLOCKLETS_HASH_THREAD_DEAD_HEAD;
    // The thread uses the mutex, condition and batch until it ends, so they are released only
    // after the join.
    trm_thread_join(thread->thread);
    blocklets_hash_release(thread);
}

void blocklets_hash_thread_reset(blocklets_hash_thread_t *thread, uint64_t index) {
    blocklets_hash_thread_check(thread, TRM_CHECK_SHALLOW);
    trm_mutex_lock(thread->mutex);
    // Pending drops when a batch is taken, not when it is hashed, so the caller must also have
    // waited for the hashed count to catch up; a running batch still moves next_index.
    if (thread->pending > 0) TRM_FAIL("Resetting hash thread which has not finished working.");
    thread->next_index = index;
    trm_atomic_set64(&thread->done_index, index);
    trm_mutex_unlock(thread->mutex);
}

void blocklets_hash_thread_add(blocklets_hash_thread_t *thread, uint64_t n) {
    trm_mutex_lock(thread->mutex);
    thread->pending += n;
    // A running thread needs no signal, as it looks at pending again after its batch. Clearing
    // waiting keeps further adds from signalling before the sleeper has run.
    if (thread->pending >= thread->hash_block_count && thread->waiting) {
        condition_signal(thread->condition);
        thread->waiting = 0;
    }
    trm_mutex_unlock(thread->mutex);
}

// Needed after a block's last add: with a threshold of 64, ten pending blocklets would leave the
// thread asleep.
void blocklets_hash_thread_wake(blocklets_hash_thread_t *thread) {
    trm_mutex_lock(thread->mutex);
    if (thread->waiting) {
        condition_signal(thread->condition);
        thread->waiting = 0;
    }
    trm_mutex_unlock(thread->mutex);
}

bool blocklets_hash_thread_has_hashed(const blocklets_hash_thread_t *thread, uint64_t n) {
    // Meaningful only for this thread's own blocklets: with thread 1 of 4 at 13, blocklet 9 is
    // done, but 6 would also give true although thread 2 hashes it.
    return trm_atomic_get64(&thread->done_index) > n;
}

void blocklets_hash_thread_set_test_hook(blocklets_hash_thread_hook_fn hook) {
    __atomic_store_n(&g_test_hook, hook, __ATOMIC_RELEASE);
}
