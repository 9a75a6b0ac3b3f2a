// lib_trelmoor_c/trm_free_list.h: the free list of a block file, a bounded stack of 64-bit
// block indices with its little-endian serialised form, and the rules that move entries
// between a main list and its first overflow list. It does no I/O: the disk stash keeps the
// main list in its header blocks and each overflow list in a block of its own, chained
// through the overflow index (0: none).
//
// Invariants: count <= capacity, overflow count <= overflow capacity, every held entry lies in
// [lowest, highest]. Push, pop and the balance transfers never allocate. Data errors are error
// stacks (501 not a free list, 502 a maximum that would exclude held indices); misuse is an
// assertion.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

enum : uint32_t {
    TRM_FREE_LIST_GUARD_HEAD = 0xDBDB7652,
    TRM_FREE_LIST_GUARD_TAIL = 0xE76F0F4E,
    TRM_FREE_LIST_DEAD_HEAD = 0x242489AD,
    TRM_FREE_LIST_DEAD_TAIL = 0x1890F0B1,
};

enum : int32_t {
    TRM_FREE_LIST_CORRUPT = 501,     // serialised data that cannot be a free list
    TRM_FREE_LIST_BAD_MAX = 502,     // a new maximum below a held index
};

enum : uint64_t {
    TRM_FREE_LIST_HEADER = 24,       // bytes in front of the serialised entries
    TRM_FREE_LIST_MIN_CAPACITY = 4,
};

typedef struct trm_free_list {
    uint32_t head_guard;
    uint64_t lowest;                 // smallest index that may be pushed
    uint64_t highest;                // largest index that may be pushed
    uint64_t *entries;               // capacity slots; the stack top is entries[count - 1]
    uint32_t capacity;
    uint32_t count;
    uint64_t overflow_index;         // block of the first overflow list; 0: none
    uint32_t overflow_capacity;
    uint32_t overflow_count;         // as last balanced
    uint32_t tail_guard;
} trm_free_list_t;

// Making and ending lists. The slots of a new list past `count` are unset.
trm_free_list_t *trm_free_list_create(uint32_t capacity, uint64_t lowest, uint64_t highest, uint32_t count,
                                      uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_count);
// An empty list for an area of `area_bytes`: capacity (area_bytes - 24) / 8, at least 4.
trm_free_list_t *trm_free_list_create_for_size(uint32_t area_bytes, uint64_t lowest, uint64_t highest);
// A copy with slots of its own.
trm_free_list_t *trm_free_list_copy(const trm_free_list_t *list);
void trm_free_list_destroy(trm_free_list_t *list);
void trm_free_list_check(const trm_free_list_t *list, uint32_t check_strength);

// The serialised form: capacity, count, overflow index, overflow capacity, overflow count,
// then the held entries bottom first, zeros to the end of the area. Lowest and highest are not
// stored; the reader supplies them. *out is NULL on failure.
errstack_t *trm_free_list_deserialise(trm_free_list_t **out, const void *area, uint64_t length, uint64_t lowest,
                                      uint64_t highest);
void trm_free_list_serialise(const trm_free_list_t *list, void *area, uint64_t length);

uint32_t trm_free_list_get_capacity(const trm_free_list_t *list);
uint32_t trm_free_list_get_count(const trm_free_list_t *list);
uint64_t trm_free_list_get_min(const trm_free_list_t *list);
uint64_t trm_free_list_get_max(const trm_free_list_t *list);
uint64_t trm_free_list_get_overflow_index(const trm_free_list_t *list);
void trm_free_list_grow_max(trm_free_list_t *list, uint64_t n);
// Nothing changes on failure (502).
errstack_t *trm_free_list_set_max(trm_free_list_t *list, uint64_t highest);

bool trm_free_list_is_full(const trm_free_list_t *list);
bool trm_free_list_is_empty(const trm_free_list_t *list);
bool trm_free_list_is_exhausted(const trm_free_list_t *list);    // empty and no overflow list
bool trm_free_list_is_saturated(const trm_free_list_t *list);    // full, and no overflow room

void trm_free_list_push(trm_free_list_t *list, uint64_t index);
void trm_free_list_pop(trm_free_list_t *list, uint64_t *index);
// Pushes first + n - 1 down to first, so that pops return first, first + 1, ...
void trm_free_list_push_range(trm_free_list_t *list, uint64_t first, uint64_t n);
// n pops from the source pushed onto the destination (their order reverses).
void trm_free_list_transfer(trm_free_list_t *source, trm_free_list_t *destination, uint64_t n);

// Keeps the main list about half full against its first overflow list. *keep is false when the
// overflow list was drained: its block index is then on the main list and its successor became
// the main list's first overflow list.
void trm_free_list_balance(trm_free_list_t *main, trm_free_list_t *overflow, bool *keep);
// The same against an overflow list held serialised in `block`, written back when kept.
errstack_t *trm_free_list_balance_block(trm_free_list_t *main, uint64_t overflow_index, void *block,
                                        uint64_t length, bool *keep);
// When the main list is more than half full plus one: pops a block index X for a new overflow
// list sized for `block_size` bytes, links it in front of the chain (X becomes the main list's
// overflow index) and balances into it. NULL when the main list is not full enough.
void trm_free_list_create_overflow(trm_free_list_t *main, uint64_t block_size, trm_free_list_t **out);
