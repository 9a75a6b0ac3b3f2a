// lib_trelmoor_c/blocklets_counter.h: the counts of a blocklets object (blocklets parsed,
// blocklets hashed) and the parser's idle flag, with waits until a count passes a threshold or
// the parser goes idle.
//
// The counts are atomic cells so that readers can test them without the mutex; every change
// and every wait happens under the mutex. Counts are 32-bit: a blocklets object holds at most
// 2^32 - 1 blocklets between resets. All comparisons are unsigned.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/condition.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_atomic.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct log log_t;

enum : uint32_t {
    BLOCKLETS_COUNTER_GUARD_HEAD = 0xAEBB9453,
    BLOCKLETS_COUNTER_GUARD_TAIL = 0xBF375A03,
    BLOCKLETS_COUNTER_DEAD_HEAD = 0x51446BAC,
    BLOCKLETS_COUNTER_DEAD_TAIL = 0x40C8A5FC,
    BLOCKLETS_COUNTER_NO_THRESHOLD = 0xFFFFFFFF,
};

typedef struct blocklets_counter {
    uint32_t head_guard;
    trm_atomic32_t hashed;         // blocklets whose digest is in the array
    trm_atomic32_t parsed;         // blocklets recorded in the array
    trm_mutex_t *mutex;            // "Blocklets counter mutex."
    condition_t *condition;        // every waiter of the counter waits on it
    uint8_t idle;                  // 1 while no block is being parsed
    uint64_t idle_waiters;         // waiting for idle or for a parsed count
    uint32_t parse_threshold;      // lowest parsed count some waiter needs
    uint32_t hash_threshold;       // lowest hashed count some waiter needs
    uint64_t waiters;              // threads inside a wait of this counter
    uint8_t resetting;             // a reset drains the waiters
    uint32_t tail_guard;
} blocklets_counter_t;

// A new counter is idle with both counts 0.
errstack_t *blocklets_counter_create(log_t *log, blocklets_counter_t **out);
void blocklets_counter_destroy(blocklets_counter_t *counter);
void blocklets_counter_check(const blocklets_counter_t *counter);
// Waits until no thread waits on the counter, then zeroes the counts and makes it idle.
void blocklets_counter_reset(blocklets_counter_t *counter);
void blocklets_counter_set_idle(blocklets_counter_t *counter, uint8_t idle);
void blocklets_counter_add_parsed(blocklets_counter_t *counter, uint32_t n);
void blocklets_counter_add_hashed(blocklets_counter_t *counter, uint32_t n);
uint32_t blocklets_counter_get_parsed(const blocklets_counter_t *counter);    // without the mutex
uint32_t blocklets_counter_get_hashed(const blocklets_counter_t *counter);    // without the mutex
void blocklets_counter_get_counts(blocklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed);
// Until the parser is idle; then, unless idle_only, until every parsed blocklet is hashed.
void blocklets_counter_wait_idle(blocklets_counter_t *counter, bool idle_only);
// Until the hashed count exceeds n.
void blocklets_counter_wait_hashed(blocklets_counter_t *counter, uint32_t n);
// Until the parsed count exceeds n (true), or the parser is idle first (false).
bool blocklets_counter_wait_parsed(blocklets_counter_t *counter, uint32_t n);
