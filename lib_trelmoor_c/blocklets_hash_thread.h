// lib_trelmoor_c/blocklets_hash_thread.h: one hash worker "blocklets_hasher" of a blocklets
// object with n such threads: thread i hashes blocklets i, i + n, i + 2n, ... in that order,
// in batches, writing each digest into the blocklet's record and adding to the hashed count.
//
// The hashed count is a total over all threads, so it does not show which blocklets are
// hashed; `done_index` does, per thread: every blocklet of this thread below it has its digest
// in the array (it is stored before the hashed count grows).
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct log log_t;
typedef struct trm_thread trm_thread_t;
typedef struct blocklets_array blocklets_array_t;
typedef struct blocklets_counter blocklets_counter_t;

enum : uint32_t {
    BLOCKLETS_HASH_THREAD_GUARD_HEAD = 0xD1F30905,
    BLOCKLETS_HASH_THREAD_GUARD_TAIL = 0xF910CE20,
    BLOCKLETS_HASH_THREAD_DEAD_HEAD = 0x2E0CF6FA,
    BLOCKLETS_HASH_THREAD_DEAD_TAIL = 0x06EF31DF,
    BLOCKLETS_BATCH_MAX = 256,
};

typedef struct blocklets_hash_thread {
    uint32_t head_guard;
    trm_mutex_t *mutex;               // "Blocklets hash thread mutex."
    condition_t *condition;           // the thread sleeps on it
    sg_many_record_t *batch;
    uint64_t batch_capacity;          // min(hash block count, 256)
    uint8_t stop;
    uint64_t pending;                 // handed to this thread, not yet taken for hashing
    uint64_t next_index;              // the next blocklet this thread takes
    trm_atomic64_t done_index;        // this thread's blocklets below it are hashed
    uint8_t waiting;                  // sleeping on the condition
    blocklets_array_t *array;         // not owned
    blocklets_counter_t *counter;     // not owned
    uint64_t hash_block_count;        // wake-up threshold of pending blocklets
    uint64_t thread_count;
    uint32_t signature;
    trm_thread_t *thread;
    uint32_t tail_guard;
} blocklets_hash_thread_t;

errstack_t *blocklets_hash_thread_create(log_t *log, blocklets_array_t *array, blocklets_counter_t *counter,
                                         uint64_t index, uint64_t hash_block_count, uint64_t thread_count,
                                         uint32_t signature, blocklets_hash_thread_t **out);
// Stops and joins the thread; blocklets still pending are dropped.
void blocklets_hash_thread_destroy(blocklets_hash_thread_t *thread);
void blocklets_hash_thread_check(const blocklets_hash_thread_t *thread, uint32_t depth);
// Only when nothing is pending: the next blocklet of the thread becomes `index`.
void blocklets_hash_thread_reset(blocklets_hash_thread_t *thread, uint64_t index);
// n more blocklets for this thread; a full batch wakes it.
void blocklets_hash_thread_add(blocklets_hash_thread_t *thread, uint64_t n);
// Wakes a sleeping thread, so that a last short batch is hashed.
void blocklets_hash_thread_wake(blocklets_hash_thread_t *thread);
// True once blocklet n (one of this thread's) has its digest in the array.
bool blocklets_hash_thread_has_hashed(const blocklets_hash_thread_t *thread, uint64_t n);

// Test programs hold a hash thread back with this hook, called by every hash thread before it
// hashes a batch starting at blocklet `first`. The shipped library never sets it.
typedef void (*blocklets_hash_thread_hook_fn)(const blocklets_hash_thread_t *thread, uint64_t first);
void blocklets_hash_thread_set_test_hook(blocklets_hash_thread_hook_fn hook);
