// lib_trelmoor_c/trm_rbtree.h: the keyed red-black tree: fixed-size records ordered by a key
// field and a comparison, one heap element per record (u32 magic, the tree node, the record).
// Iterator positions are nodes; trm_rbtree_record turns one into its record, which always lies
// right after the node. Keys are unique. Callers that search the tree themselves walk the
// low-level tree from trm_rbtree_get_root. Misuse is fatal; the caller serialises access.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/low/low_rbtree.h"

enum : uint32_t {
    TRM_RBTREE_ELEMENT_MAGIC = 0x34391F71,
    TRM_RBTREE_ELEMENT_DEAD = 0xCBC6E08E,
};

// (search key, a record's key): negative when the search key sorts first, 0 when equal.
typedef int32_t (*trm_rbtree_compare_fn)(const void *key, const void *record_key);

typedef struct trm_rbtree {
    uint64_t record_size;
    uint64_t key_offset;
    uint64_t key_size;
    trm_rbtree_compare_fn compare;
    low_rbtree_node_t *root;
    uint32_t count;
} trm_rbtree_t;

trm_rbtree_t *trm_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                                trm_rbtree_compare_fn compare);
trm_rbtree_t *trm_rbtree_create_simple(uint64_t record_size, trm_rbtree_compare_fn compare);
// Same parameters, shape, colours and records.
trm_rbtree_t *trm_rbtree_copy(const trm_rbtree_t *tree);
// Removes every element; the tree must be empty afterwards.
void trm_rbtree_destroy(trm_rbtree_t *tree);

low_rbtree_position_t trm_rbtree_search(const trm_rbtree_t *tree, const void *key);
// A new element holding a copy of the record, linked at a position searched for its key.
low_rbtree_node_t *trm_rbtree_insert_at(trm_rbtree_t *tree, const low_rbtree_position_t *position,
                                        const void *record);
// The record with the key; when absent and `insert` is set, a new zeroed record holding the key.
void *trm_rbtree_find_or_insert(trm_rbtree_t *tree, const void *key, bool insert);
low_rbtree_node_t *trm_rbtree_lower_bound(const trm_rbtree_t *tree, const void *key);   // first key >= key
low_rbtree_node_t *trm_rbtree_upper_bound(const trm_rbtree_t *tree, const void *key);   // first key > key
low_rbtree_node_t *trm_rbtree_first(const trm_rbtree_t *tree);
void *trm_rbtree_record(low_rbtree_node_t *node);   // NULL for NULL

void trm_rbtree_remove(trm_rbtree_t *tree, void *record);
bool trm_rbtree_remove_key(trm_rbtree_t *tree, const void *key);
// Moves the iterator to the next node, then removes the element it stood on.
void trm_rbtree_remove_next(trm_rbtree_t *tree, low_rbtree_node_t **iterator);
// Removes begin and what follows up to, not including, end (NULL: to the last).
void trm_rbtree_remove_range(trm_rbtree_t *tree, low_rbtree_node_t *begin, low_rbtree_node_t *end);

uint32_t trm_rbtree_get_count(const trm_rbtree_t *tree);
uint64_t trm_rbtree_get_memory_size(const trm_rbtree_t *tree);
low_rbtree_node_t **trm_rbtree_get_root(trm_rbtree_t *tree);
