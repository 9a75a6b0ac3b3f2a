// lib_trelmoor_c/low/low_rbtree.h: the intrusive red-black tree. Nodes live inside the caller's
// records; the tree knows no keys. A caller searches by walking from the root one comparison at
// a time (low_rbtree_search_step) and hands the position it reached to the insertion, so the
// layer allocates nothing and never calls back.
//
// A tree is the address of its root pointer (NULL: empty). Nodes are relinked, never copied:
// a record stays where it is while it is in the tree.
#pragma once
#include <stdint.h>

typedef struct low_rbtree_node {
    uint8_t colour;                   // 1 red, 0 black
    struct low_rbtree_node *left;     // smaller keys
    struct low_rbtree_node *right;    // larger keys
    struct low_rbtree_node *parent;   // NULL at the root
} low_rbtree_node_t;

enum : uint8_t {
    LOW_RBTREE_BLACK = 0,
    LOW_RBTREE_RED = 1,
};

// Where a search ended. predecessor: the last node at which it went right (the largest node
// below the key); successor: the last node at which it went left (the smallest above). Both
// are the found node when the key is present, both NULL in an empty tree.
typedef struct low_rbtree_position {
    low_rbtree_node_t *predecessor;
    low_rbtree_node_t *successor;
} low_rbtree_position_t;

static inline low_rbtree_node_t *low_rbtree_empty(void) { return nullptr; }
// The leftmost node; NULL for a NULL address or an empty tree.
low_rbtree_node_t *low_rbtree_first(low_rbtree_node_t *const *root);
// The place for a node larger than every other: (largest node, none).
void low_rbtree_position_last(low_rbtree_node_t *const *root, low_rbtree_position_t *position);
// In-order neighbours in place; a NULL node stays NULL, NULL comes after the last.
void low_rbtree_next(low_rbtree_node_t **node);
void low_rbtree_prev(low_rbtree_node_t **node);

// One step of a search: a comparison below 0 goes left, above 0 right, 0 ends it (current
// becomes NULL). Start with both candidates NULL and current = the root; stop at NULL.
static inline void low_rbtree_search_step(low_rbtree_position_t *position, low_rbtree_node_t **current,
                                          int comparison) {
    low_rbtree_node_t *node = *current;
    if (comparison < 0) {
        position->successor = node;
        *current = node->left;
    } else if (comparison > 0) {
        position->predecessor = node;
        *current = node->right;
    } else {
        position->predecessor = node;
        position->successor = node;
        *current = nullptr;
    }
}

// Links the node at a position that a search for its key reached (the key must be absent).
void low_rbtree_insert(low_rbtree_node_t **root, const low_rbtree_position_t *position, low_rbtree_node_t *node);
void low_rbtree_remove(low_rbtree_node_t **root, low_rbtree_node_t *node);
