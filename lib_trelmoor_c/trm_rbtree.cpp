// The keyed red-black tree over the intrusive one.
#include "lib_trelmoor_c/trm_rbtree.h"

#include <stddef.h>
#include <string.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// Keeps fixed-size records in an ordered tree by giving each one a heap element whose tree node is
// followed directly by the record bytes, so node and record pointers convert into each other by
// fixed offsets. Lookups by key go through trm_rbtree_search, whose predecessor and successor
// answer exact matches, bounds and insert positions alike. Linking, unlinking and stepping are
// left to the low-level tree, while new_element and free_element keep the count and the magic in
// step with allocation. A search position holds good only until the tree next changes.
struct element_t {
    uint32_t magic;
    low_rbtree_node_t node;
    // the record follows the node
};

constexpr uint64_t kHeader = offsetof(element_t, node) + sizeof(low_rbtree_node_t);
// node_of_record steps back from a record by the node's size alone, so padding after the node
// would make it miss.
static_assert(kHeader == sizeof(element_t), "the record must follow the node directly");

// The element behind a node, after checking it; NULL (after the fatal report) when unusable.
element_t *element_of(low_rbtree_node_t *node) {
    if (node == nullptr) {
        TRM_FAIL("Tree element must not be NULL.");
        return nullptr;
    }
    auto *element = reinterpret_cast<element_t *>(reinterpret_cast<char *>(node) - offsetof(element_t, node));
    if (element->magic != TRM_RBTREE_ELEMENT_MAGIC) {
        TRM_FAIL("Tree element magic.");
        return nullptr;
    }
    return element;
}

low_rbtree_node_t *node_of_record(void *record) {
    if (record == nullptr) {
        TRM_FAIL("Tree element must not be NULL.");
        return nullptr;
    }
    return reinterpret_cast<low_rbtree_node_t *>(static_cast<char *>(record) - sizeof(low_rbtree_node_t));
}

char *rbtree_record_of(low_rbtree_node_t *node) { return reinterpret_cast<char *>(node) + sizeof(low_rbtree_node_t); }

element_t *new_element(trm_rbtree_t *tree) {
    // One allocation holds header and record. The links and record bytes are not set here: the
    // caller must fill the record and link the node.
    auto *element = static_cast<element_t *>(trm_mem_alloc(kHeader + tree->record_size));
    element->magic = TRM_RBTREE_ELEMENT_MAGIC;
    tree->count += 1;
    return element;
}

void free_element(trm_rbtree_t *tree, element_t *element) {
    // The dead mark goes in before the memory is given back, so element_of rejects a stale node
    // for as long as those bytes last.
    element->magic = TRM_RBTREE_ELEMENT_DEAD;
    trm_mem_free(element);
    tree->count -= 1;
}

// Clones a node, then recurses into both children. Shape and colours are taken over as they are,
// so no comparison or rebalancing is needed, and new_element brings the copy's count up as it
// goes.
low_rbtree_node_t *copy_subtree(trm_rbtree_t *tree, const low_rbtree_node_t *from, low_rbtree_node_t *parent) {
    if (from == nullptr) {
        return nullptr;
    }
    element_t *element = new_element(tree);
    low_rbtree_node_t *node = &element->node;
    memcpy(rbtree_record_of(node), rbtree_record_of(const_cast<low_rbtree_node_t *>(from)), tree->record_size);
    node->colour = from->colour;
    node->parent = parent;
    node->left = copy_subtree(tree, from->left, node);
    node->right = copy_subtree(tree, from->right, node);
    return node;
}

// Recurses into left children and loops along the right ones, so a chain of right links costs no
// stack. Nothing is unlinked or rebalanced on the way, so the caller must drop its root
// afterwards.
void free_subtree(trm_rbtree_t *tree, low_rbtree_node_t *node) {
    while (node != nullptr) {
        free_subtree(tree, node->left);
        // Read before the free, since the link lives inside the element.
        low_rbtree_node_t *right = node->right;
        if (element_t *element = element_of(node)) {
            free_element(tree, element);
        }
        node = right;
    }
}

}  // namespace

trm_rbtree_t *trm_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                                trm_rbtree_compare_fn compare) {
    TRM_ASSERT(record_size >= key_size, "Record size must include key size.");
    auto *tree = static_cast<trm_rbtree_t *>(trm_mem_alloc(sizeof(trm_rbtree_t)));
    tree->record_size = record_size;
    tree->key_offset = key_offset;
    tree->key_size = key_size;
    tree->compare = compare;
    tree->root = low_rbtree_empty();
    tree->count = 0;
    return tree;
}

trm_rbtree_t *trm_rbtree_create_simple(uint64_t record_size, trm_rbtree_compare_fn compare) {
    // The whole record is the key: offset 0 and the full record size.
    return trm_rbtree_create(record_size, 0, record_size, compare);
}

trm_rbtree_t *trm_rbtree_copy(const trm_rbtree_t *tree) {
    trm_rbtree_t *copy = trm_rbtree_create(tree->record_size, tree->key_offset, tree->key_size, tree->compare);
    copy->root = copy_subtree(copy, tree->root, nullptr);
    return copy;
}

void trm_rbtree_destroy(trm_rbtree_t *tree) {
    free_subtree(tree, tree->root);
    tree->root = nullptr;
    // An element that free_subtree skipped over a bad magic leaves the count above 0 and is caught
    // here.
    TRM_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
    trm_mem_free(tree);
}

low_rbtree_position_t trm_rbtree_search(const trm_rbtree_t *tree, const void *key) {
    // Both ends stay null for an empty tree. With keys 10, 20 and 30, a search for 25 ends with
    // predecessor 20 and successor 30, and a search for 20 gives that node as both.
    low_rbtree_position_t position{nullptr, nullptr};
    low_rbtree_node_t *current = tree->root;
    while (current != nullptr) {
        low_rbtree_search_step(&position, &current, tree->compare(key, rbtree_record_of(current) + tree->key_offset));
    }
    return position;
}

// Makes no comparison: the position must come from a search that found no equal key, with no
// change to the tree since, or order and uniqueness are lost.
low_rbtree_node_t *trm_rbtree_insert_at(trm_rbtree_t *tree, const low_rbtree_position_t *position,
                                        const void *record) {
    element_t *element = new_element(tree);
    memcpy(rbtree_record_of(&element->node), record, tree->record_size);
    low_rbtree_insert(&tree->root, position, &element->node);
    return &element->node;
}

void *trm_rbtree_find_or_insert(trm_rbtree_t *tree, const void *key, bool insert) {
    const low_rbtree_position_t position = trm_rbtree_search(tree, key);
    // Equal ends mean a match only when they are not null, because an empty tree leaves both null.
    if (position.predecessor != nullptr && position.predecessor == position.successor) {
        return trm_rbtree_record(position.predecessor);
    }
    if (!insert) {
        return nullptr;
    }
    element_t *element = new_element(tree);
    char *record = rbtree_record_of(&element->node);
    // Zeroing comes first so that the key copied over it survives. The caller may fill the other
    // fields through the returned pointer but must leave the key bytes alone, as they fix the
    // node's place.
    memset(record, 0, tree->record_size);
    memcpy(record + tree->key_offset, key, tree->key_size);
    low_rbtree_insert(&tree->root, &position, &element->node);
    return record;
}

low_rbtree_node_t *trm_rbtree_lower_bound(const trm_rbtree_t *tree, const void *key) {
    return trm_rbtree_search(tree, key).successor;
}

low_rbtree_node_t *trm_rbtree_upper_bound(const trm_rbtree_t *tree, const void *key) {
    const low_rbtree_position_t position = trm_rbtree_search(tree, key);
    low_rbtree_node_t *node = position.successor;
    // Only an exact match makes the ends equal: for 20 among 10, 20 and 30 the step moves on to
    // 30, while for 25 the successor is already 30.
    if (node != nullptr && node == position.predecessor) {
        low_rbtree_next(&node);
    }
    return node;
}

low_rbtree_node_t *trm_rbtree_first(const trm_rbtree_t *tree) { return low_rbtree_first(&tree->root); }

void *trm_rbtree_record(low_rbtree_node_t *node) {
    if (node == nullptr) {
        return nullptr;
    }
    return element_of(node) != nullptr ? rbtree_record_of(node) : nullptr;
}

// Needs the pointer to the record inside the tree, not to a copy, because the node is found by
// stepping back from that address.
void trm_rbtree_remove(trm_rbtree_t *tree, void *record) {
    low_rbtree_node_t *node = node_of_record(record);
    element_t *element = node != nullptr ? element_of(node) : nullptr;
    if (element == nullptr) {
        return;
    }
    low_rbtree_remove(&tree->root, node);
    free_element(tree, element);
}

bool trm_rbtree_remove_key(trm_rbtree_t *tree, const void *key) {
    const low_rbtree_position_t position = trm_rbtree_search(tree, key);
    if (position.predecessor == nullptr || position.predecessor != position.successor) {
        return false;
    }
    trm_rbtree_remove(tree, rbtree_record_of(position.predecessor));
    return true;
}

void trm_rbtree_remove_next(trm_rbtree_t *tree, low_rbtree_node_t **iterator) {
    if (iterator == nullptr) {
        TRM_FAIL("p_iterator must not be NULL.");
        return;
    }
    low_rbtree_node_t *node = *iterator;
    element_t *element = element_of(node);
    if (element == nullptr) {
        return;
    }
    // The step comes first: it follows links that the removal and the free below take away.
    low_rbtree_next(iterator);
    low_rbtree_remove(&tree->root, node);
    free_element(tree, element);
}

// Each pass removes begin and moves it on, so end must lie at or after begin; an end that is never
// met lets the loop run through the last element. Equal begin and end remove nothing.
void trm_rbtree_remove_range(trm_rbtree_t *tree, low_rbtree_node_t *begin, low_rbtree_node_t *end) {
    if (begin == nullptr) {
        TRM_ASSERT(end == nullptr, "If begin is null then end must be null");
        return;
    }
    while (begin != end && begin != nullptr) {
        trm_rbtree_remove_next(tree, &begin);
    }
}

uint32_t trm_rbtree_get_count(const trm_rbtree_t *tree) { return tree->count; }

uint64_t trm_rbtree_get_memory_size(const trm_rbtree_t *tree) {
    // Three records of 16 bytes give 3 * (16 + kHeader) plus the tree struct; the 64-bit record
    // size widens the 32-bit count before the product.
    return tree->count * (tree->record_size + kHeader) + sizeof(trm_rbtree_t);
}

// Nodes linked or unlinked straight through this root bypass the tree's count.
low_rbtree_node_t **trm_rbtree_get_root(trm_rbtree_t *tree) { return &tree->root; }
