// lib_trelmoor_c/trm_strand_order_iterator.h: a snapshot of a strand system's strands sorted
// by the heap address of their first data list, so that a walk over all strands reads the heap
// file front to back instead of in key order. Several threads may take strands from one
// iterator at once (each position goes to exactly one caller, lock-free); strands deleted since
// the snapshot are skipped and strands added since are not seen. Each entry also carries a
// caller value (initially -1), so the iterator can serve as an address-keyed table of results.
#pragma once
#include <stdint.h>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_atomic.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct trm_strand trm_strand_t;
typedef struct trm_strand_system trm_strand_system_t;

enum : uint32_t {
    TRM_STRAND_ORDER_ITERATOR_GUARD_HEAD = 0xDA07C9CD,
    TRM_STRAND_ORDER_ITERATOR_GUARD_TAIL = 0xD76480D8,
};

typedef struct trm_strand_order_entry {
    block_t key;
    uint64_t address;          // of the strand's first data list
    trm_atomic64_t value;      // the caller's, initially (uint64_t)-1
} trm_strand_order_entry_t;

typedef struct trm_strand_order_iterator {
    uint32_t head_guard;
    trm_strand_system_t *system;
    array_t *entries;          // trm_strand_order_entry_t, by address
    trm_atomic64_t next;       // positions handed out, plus attempts past the end in flight
    trm_atomic64_t taken;
    uint32_t tail_guard;
} trm_strand_order_iterator_t;

// *out must be NULL on entry.
errstack_t *trm_strand_order_iterator_create(trm_strand_system_t *system, log_t *log,
                                             trm_strand_order_iterator_t **out);
// Opens the next strand that still exists; at the end *strand stays NULL and there is no
// error. *position is the last position taken.
errstack_t *trm_strand_order_iterator_next_strand(trm_strand_order_iterator_t *iterator, log_t *log,
                                                  trm_strand_t **strand, uint64_t *position);
// The key at the next position, NULL at the end (*position then being the count).
const block_t *trm_strand_order_iterator_next(trm_strand_order_iterator_t *iterator, uint64_t *position);
// The strand of entry `position`; no strand and no error when it has been deleted.
errstack_t *trm_strand_order_iterator_open_strand(trm_strand_order_iterator_t *iterator, uint64_t position,
                                                  log_t *log, trm_strand_t **strand);
// The address at the next position, (uint64_t)-1 when every position has been taken.
uint64_t trm_strand_order_iterator_get_next_address(trm_strand_order_iterator_t *iterator);
// The caller value of the entry with that address and key, (uint64_t)-1 (and *position -1)
// when there is none.
uint64_t trm_strand_order_iterator_get_value(trm_strand_order_iterator_t *iterator, const block_t *key,
                                             uint64_t address, uint64_t *position);
void trm_strand_order_iterator_set_value_at(trm_strand_order_iterator_t *iterator, uint64_t position,
                                            uint64_t value);
bool trm_strand_order_iterator_set_value(trm_strand_order_iterator_t *iterator, const block_t *key,
                                         uint64_t address, uint64_t value);
uint64_t trm_strand_order_iterator_get_taken(trm_strand_order_iterator_t *iterator);
uint64_t trm_strand_order_iterator_get_count(trm_strand_order_iterator_t *iterator);
void trm_strand_order_iterator_destroy(trm_strand_order_iterator_t *iterator);
void trm_strand_order_iterator_check(const trm_strand_order_iterator_t *iterator);
