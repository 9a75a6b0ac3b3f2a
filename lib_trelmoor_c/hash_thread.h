// lib_trelmoor_c/hash_thread.h: a worker thread that feeds buffers to one signature (hash)
// object while its owner produces the next. hash_thread_hash waits until the worker is idle
// before handing a buffer over, so buffers are hashed in the order given; the owner may reuse
// a buffer once the next hand-over (or a wait) has returned.
#pragma once
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"

typedef struct iostat iostat_t;
typedef struct mutex_variable mutex_variable_t;
typedef struct sgf sgf_t;
typedef struct trm_thread trm_thread_t;

enum : uint32_t {
    HASH_THREAD_GUARD_HEAD = 0xC6F6C184,
    HASH_THREAD_GUARD_TAIL = 0xC1441E63,
    HASH_THREAD_DEAD_HEAD = 0x39093E7B,
    HASH_THREAD_DEAD_TAIL = 0x3EBBE19C,
};

typedef struct hash_thread {
    uint32_t head_guard;
    trm_thread_t *thread;         // "hash_thread", low priority
    mutex_variable_t *awake;      // "hash thread awake variable"
    sgf_t *signature;
    const void *data;             // the pending job
    uint64_t length;
    std::atomic<bool> stop;
    uint32_t tail_guard;
} hash_thread_t;

errstack_t *hash_thread_create(hash_thread_t **out, iostat_t *context, uint32_t signature_number);
void hash_thread_hash(hash_thread_t *worker, const void *data, uint64_t length);
void hash_thread_wait(hash_thread_t *worker);
// The digest of everything hashed so far, into a buffer of the signature's width.
void hash_thread_get_signature(hash_thread_t *worker, uint8_t *signature);
void hash_thread_destroy(hash_thread_t *worker);
void hash_thread_check(const hash_thread_t *worker);
