// lib_trelmoor_c/trm_range_list.h: a set of u32 numbers kept as sorted, merged, inclusive ranges
// [first, last] in a red-black tree. Adding and removing merge, trim and split the stored ranges,
// so between calls no two ranges overlap or touch (previous last + 1 < next first).
//
// The tree is never searched through its comparison: every search here descends the low-level
// tree with the range tests, in 64-bit arithmetic so that first - 1 and last + 1 never wrap.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/trm_rbtree.h"

typedef struct array array_t;

enum : uint32_t {
    TRM_RANGE_LIST_GUARD_HEAD = 0xBAB4386B,
    TRM_RANGE_LIST_GUARD_TAIL = 0xC4ED8B89,
    TRM_RANGE_LIST_DEAD_HEAD = 0x454BC794,
    TRM_RANGE_LIST_DEAD_TAIL = 0x3B127476,
};

typedef struct trm_range_list_range {
    uint32_t first;
    uint32_t last;
} trm_range_list_range_t;

typedef struct trm_range_list {
    uint32_t head_guard;
    trm_rbtree_t *tree;   // trm_range_list_range_t records
    uint32_t tail_guard;
} trm_range_list_t;

// A position in the list: a tree node, NULL at the end.
typedef low_rbtree_node_t *trm_range_list_iterator_t;

// The option word is the caller's; the tree under the list takes none.
trm_range_list_t *trm_range_list_create(uint32_t option);
void trm_range_list_destroy(trm_range_list_t *list);
trm_range_list_t *trm_range_list_copy(const trm_range_list_t *list);

void trm_range_list_add(trm_range_list_t *list, uint32_t first, uint32_t last);
void trm_range_list_remove(trm_range_list_t *list, uint32_t first, uint32_t last);
void trm_range_list_add_list(trm_range_list_t *list, const trm_range_list_t *other);
// Whether [first, last] lies wholly inside one stored range.
bool trm_range_list_contains(const trm_range_list_t *list, uint32_t first, uint32_t last);
bool trm_range_list_contains_list(const trm_range_list_t *list, const trm_range_list_t *other);
// Appends every number covered, ascending, to an array of u32.
void trm_range_list_append_values(const trm_range_list_t *list, array_t *values);
uint64_t trm_range_list_get_size(const trm_range_list_t *list);

// The range holding the value, else the first range after it, else the end.
void trm_range_list_iterator_find(const trm_range_list_t *list, uint32_t value, trm_range_list_iterator_t *iterator);
// 1 with the range at the position (and the position advanced), 0 with both outs 0 at the end.
int trm_range_list_iterator_next(const trm_range_list_t *list, trm_range_list_iterator_t *iterator, uint32_t *first,
                                 uint32_t *last);

void trm_range_list_check(const trm_range_list_t *list, uint32_t depth);
