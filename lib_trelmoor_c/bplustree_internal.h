// lib_trelmoor_c/bplustree_internal.h: what the B+ tree's source files share: the in-memory
// node, node references through the caches, and the procedures that run with the tree's
// mutex held. Not for the tree's users.
//
// An in-memory node keeps its elements in one array in their on-disk layout (key, serial,
// value, then user data in leaves), in (key, serial) order, so that a node is read and written
// with one copy and searched by bisection.
#pragma once
#include <stdint.h>
#include <string.h>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/trm_endian.h"

struct bplustree_node {
    uint32_t head_guard;
    uint64_t index;                 // block index
    uint64_t left;                  // neighbours on the node's level; 0: none
    uint64_t right;
    uint8_t *elements;              // capacity elements of element_size bytes
    uint32_t count;
    uint32_t slots_used;            // the largest count since the node was loaded or made
    uint32_t capacity;              // Lf for a leaf, I + 1 for an internal node
    uint32_t element_size;          // kw + 12, and + ld in a leaf
    uint32_t level;                 // 1 for leaves
    uint8_t modified;               // locked in its cache until a flush writes it
    uint8_t on_disk;                // the node has a block image in the data file
    // The first four bytes of each element's key, big-endian, searched before the elements
    // themselves: a few cache lines instead of the whole node; in an internal node also each
    // element's value. Built by a search of an unmodified node; every change drops them (see
    // node_search).
    uint8_t prefixes_valid;
    uint32_t *prefixes;             // capacity entries
    uint64_t *children;             // internal nodes: each element's value beside its prefix; NULL in leaves
    uint32_t tail_guard;
};

namespace bplustree_internal {

using node_t = bplustree_node_t;

// A node pinned in its cache by a reference. Empty when both are NULL.
struct NodeRef {
    trm_cache_lib_reference_t *ref = nullptr;
    node_t *node = nullptr;
    explicit operator bool() const { return node != nullptr; }
};

// Holds the tree's mutex for a scope.
class Locked : public trm::MutexHold {
public:
    explicit Locked(bplustree_t *tree) : trm::MutexHold(&tree->mutex) {}
};

// Every modifying call counts itself, whether it succeeds or not.
inline void count_change(bplustree_t *tree) {
    tree->modification_count += 1;
    tree->clean = 0;
}

// Elements
inline uint8_t *element(const node_t *node, uint32_t i) { return node->elements + uint64_t{i} * node->element_size; }
inline uint32_t element_serial(const bplustree_t *tree, const uint8_t *e) { return en_get_le4(e + tree->key_width); }
inline uint64_t element_value(const bplustree_t *tree, const uint8_t *e) { return en_get_le8(e + tree->key_width + 4); }
inline uint8_t *element_user_data(const bplustree_t *tree, uint8_t *e) {
    return e + tree->key_width + BPLUSTREE_ELEMENT_OVERHEAD;
}
inline void set_element_serial(const bplustree_t *tree, uint8_t *e, uint32_t serial) {
    en_put_le4(e + tree->key_width, serial);
}
inline void set_element_value(const bplustree_t *tree, uint8_t *e, uint64_t value) {
    en_put_le8(e + tree->key_width + 4, value);
}
inline uint8_t *last_element(const node_t *node) { return element(node, node->count - 1); }
inline void drop_prefixes(node_t *node) { node->prefixes_valid = 0; }
// Asks for the node's record and its key prefixes (which follow it) at once, before the record
// is read: a descent then waits for memory once per node for both.
inline void node_prefetch_head(const node_t *node, uint32_t level, uint32_t capacity) {
    const auto *at = reinterpret_cast<const uint8_t *>(node);
    const uint64_t bytes = sizeof(node_t) + uint64_t{capacity} * (level > 1 ? 12 : 4);
    for (uint64_t offset = 0; offset < bytes; offset += 64) {
        __builtin_prefetch(at + offset);
    }
}
// Copies the largest (key, serial) of `child` into element i of `parent`.
inline void take_largest(const bplustree_t *tree, node_t *parent, uint32_t i, const node_t *child) {
    drop_prefixes(parent);
    memcpy(element(parent, i), last_element(child), tree->key_width + 4u);
}
// (key, serial) order: bytewise keys, then serials.
int compare_elements(const bplustree_t *tree, const uint8_t *a, const uint8_t *b);
// Writes (key, serial, value) and, when `user_data` is not NULL, the user data.
void fill_element(const bplustree_t *tree, uint8_t *e, const uint8_t *key, uint32_t serial, uint64_t value,
                  const uint8_t *user_data, uint32_t user_data_length);
// Opens a gap at i and returns it; the node has room.
uint8_t *insert_slot(node_t *node, uint32_t i);
void remove_elements(node_t *node, uint32_t first, uint32_t n);
// Moves n elements of `from` starting at `at` to `to` at position `to_at`.
void move_elements(node_t *from, uint32_t at, uint32_t n, node_t *to, uint32_t to_at);

// Formats
uint64_t compute_max_levels(uint32_t internal_order, uint32_t leaf_order);
uint32_t min_elements(const bplustree_t *tree, const node_t *node);
bool is_root(const bplustree_t *tree, const node_t *node);
void header_serialise(const bplustree_t *tree, bool clean, uint8_t *block);
errstack_t *header_deserialise(bplustree_t *tree, const block_t *header, bool recovering, log_t *log,
                               uint32_t *state);
void node_serialise(const bplustree_t *tree, const node_t *node, uint8_t *block);
errstack_t *node_deserialise(bplustree_t *tree, const uint8_t *block, uint32_t level, uint64_t index, node_t **out);
errstack_t *node_verify_light(const bplustree_t *tree, const node_t *node, bool strict);
void node_check(const bplustree_t *tree, const node_t *node, uint32_t check_strength);
node_t *node_new(const bplustree_t *tree, uint32_t level, uint64_t index);
void node_destroy(node_t *node);
// A stash error as the tree reports it: 602 -> 222, 603 -> 221, 604 -> 223, 605 -> 224,
// anything else -> 211.
errstack_t *map_stash_error(errstack_t *error);
errstack_t *not_repaired();
const char *name_of(const bplustree_t *tree);
// A log line when there is a log.
void note(log_t *log, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Nodes through the caches (search and insert)
trm_cache_lib_t *cache_for(const bplustree_t *tree, uint32_t level);
void release(NodeRef &node);
// A second reference to a referenced node.
NodeRef copy_of(const NodeRef &node);
errstack_t *node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log, NodeRef *out);
void node_cache_insert(bplustree_t *tree, node_t *node, trm_cache_lib_reference_t **ref);
errstack_t *node_create_new(bplustree_t *tree, uint32_t level, NodeRef *out);
void mark_modified(NodeRef &node);
// Position i of the first element not below (key, serial) (serial 0: the key's first element);
// exact when that element is the one asked for; *lower is set to the serial of an element of
// the key just before i, and left alone when there is none. True when an element comes back:
// exact, or i inside the node with `greater`.
bool node_search(const bplustree_t *tree, const node_t *node, const uint8_t *key, uint32_t serial, bool greater,
                 uint32_t *position, bool *exact, uint32_t *lower);
// The leaf for (key, serial) and the position in it (possibly its count: past its end); no
// leaf for an empty tree. Unpinned, the leaf comes without a reference, for a read that is done
// with it before anything enters the caches.
errstack_t *search(bplustree_t *tree, const uint8_t *key, uint32_t serial, bool greater, log_t *log, NodeRef *leaf,
                   uint32_t *position, bool *exact, uint32_t *lower, bool pin = true);
// The element (key, serial) itself (serial 0: the key's first): its leaf and position, or no
// leaf when it is not there.
errstack_t *find_exact(bplustree_t *tree, const uint8_t *key, uint32_t serial, log_t *log, NodeRef *leaf,
                       uint32_t *position, bool pin = true);
errstack_t *node_get_parent(bplustree_t *tree, const node_t *node, bool check, log_t *log, NodeRef *parent,
                            uint32_t *position);
errstack_t *propagate_max_key(bplustree_t *tree, const NodeRef &node, log_t *log);
void node_free(bplustree_t *tree, NodeRef &node);

// Lifecycle (mutex held)
errstack_t *flush_locked(bplustree_t *tree, bool final, bool deferrable, log_t *log, uint64_t *stash_size);
// Ends a modifying call: flushes after a success; after a failure (of the call or its flush)
// puts the tree back to its last commit. Returns the call's result.
errstack_t *after_change(bplustree_t *tree, errstack_t *result, bool deferrable, log_t *log);
void drop_all_nodes(bplustree_t *tree);

// Delete
errstack_t *node_delete_element(bplustree_t *tree, NodeRef &leaf, uint32_t position, log_t *log, uint64_t *value);
void node_merge_into_left(bplustree_t *tree, NodeRef &left, NodeRef &rightmost);

// Iterators and maintenance: one step from (node, i) to the next (previous) element of the
// level, into the neighbour when needed, with the order check across nodes. `node` becomes
// empty at the level's end.
errstack_t *advance_one_element(bplustree_t *tree, NodeRef &node, uint32_t *i, log_t *log);
errstack_t *retreat_one_element(bplustree_t *tree, NodeRef &node, uint32_t *i, log_t *log);

}  // namespace bplustree_internal
