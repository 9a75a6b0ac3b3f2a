// B+ tree iterators: walks in (key, serial) order over all elements, one key's elements, or
// one element per key. Between calls an iterator holds copies of its element, never a node.
#include <string.h>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_cache_lib.h"

namespace bplustree_internal {

namespace {

using iterator_t = bplustree_iterator_t;

// Leaves `node` for its neighbour on the same level. The old reference is released only once the
// new element has passed its checks, so on an error the caller still holds `node` and must release
// it. Running off the level is not an error: `node` comes back empty and *i is 0. When the node
// has elements, *i must be the index of a real one, because the order check reads it.
errstack_t *cross(bplustree_t *tree, NodeRef &node, uint32_t *i, bool forward, log_t *log) {
    const uint64_t index = forward ? node.node->right : node.node->left;
    if (index == 0) {
        release(node);
        *i = 0;
        return nullptr;
    }
    NodeRef next;
    if (errstack_t *error = node_get(tree, node.node->level, index, log, &next)) {
        return error;
    }
    // Position j below needs at least one element; with a count of 0 the backward case would
    // compute 0 - 1 in unsigned arithmetic.
    if (!next || next.node->count == 0) {
        release(next);
        return bplustree_corruption("B+ Tree node with no elements.");
    }
    const uint32_t j = forward ? 0 : next.node->count - 1;
    if (node.node->count > 0) {
        const uint8_t *old = element(node.node, *i);
        const uint8_t *now = element(next.node, j);
        // The element reached against the one left behind.
        const int keys = memcmp(now, old, tree->key_width);
        // Matters only when the keys are equal: then it is the serial that decides. Going forward
        // from (k, 7) to (k, 5) gives order < 0 and is reported, while (k, 7) to (k, 9) passes.
        const int order = compare_elements(tree, now, old);
        const char *text = nullptr;
        if (forward && keys < 0) {
            text = "B+ Tree elements with different keys out of order.";
        } else if (!forward && keys > 0) {
            text = "B+ Tree elements with different keys out of order.";
        } else if (forward && keys == 0 && order < 0) {
            text = "B+ Tree elements with same key out of order.";
        } else if (!forward && keys == 0 && order > 0) {
            text = "B+ Tree elements with same key out of order 2.";
        }
        if (text != nullptr) {
            release(next);
            return bplustree_corruption("%s", text);
        }
    }
    // The old node goes before the new reference is copied over it; `next` is a plain struct, so
    // its pin simply passes to `node`.
    release(node);
    node = next;
    *i = j;
    return nullptr;
}

// A position past the end of its leaf moves to the first element of the next leaf.
errstack_t *normalise(bplustree_t *tree, NodeRef &node, uint32_t *i, log_t *log) {
    // A search can return the leaf's count as the position. In a leaf of 5 elements, i = 5 becomes
    // 4 below, and cross then lands on element 0 of the right neighbour, comparing it with the
    // real element 4.
    if (!node || *i < node.node->count) {
        return nullptr;
    }
    if (node.node->count == 0) {
        release(node);
        return nullptr;
    }
    *i = node.node->count - 1;
    return cross(tree, node, i, true, log);
}

// `expect_position` is set by the calls that need a current element (next, prev, delete), so an
// iterator at its end is rejected there. Refresh passes false and accepts one.
void check_iterator(const iterator_t *it, uint32_t check_strength, bool expect_position) {
    if (it == nullptr) {
        TRM_FAIL("Null iterator.");
        return;
    }
    TRM_ASSERT(it->head_guard == BPLUSTREE_ITERATOR_GUARD_HEAD, "Header magic number wrong.");
    TRM_ASSERT(it->tail_guard == BPLUSTREE_ITERATOR_GUARD_TAIL, "Trailer magic number wrong.");
    if (check_strength == TRM_CHECK_GUARDS) {
        return;
    }
    if (check_strength != TRM_CHECK_SHALLOW && check_strength != TRM_CHECK_DEEP) {
        TRM_FAIL("Invalid check_strength %d", static_cast<int>(check_strength));
        return;
    }
    TRM_ASSERT(it->tree != nullptr, "NULL bplustree");
    // A positioned iterator owns copies of everything its getters return. Serial 0 is excluded
    // because a search takes it to mean the key's first element, so locate could not find its way
    // back with it.
    if (!it->at_end) {
        TRM_ASSERT(block_get_address(&it->key) != nullptr, "Iterator not at end, but current key is null!");
        TRM_ASSERT(it->tree->user_data_length == 0 || block_get_address(&it->user_data) != nullptr,
                   "Iterator not at end, but current user data is null!");
        TRM_ASSERT(it->serial != 0, "Iterator not at end, but current serial is 0!");
    }
    // A one-key iterator keeps its key even at the end, since set_position compares each element
    // reached with it.
    TRM_ASSERT(it->style != BPLUSTREE_STYLE_ONE_KEY || block_get_address(&it->key) != nullptr,
               "1 key iteration always needs a key!");
    TRM_ASSERT(!expect_position || !it->at_end, "Shouldn't be at end, but it is.");
    if (check_strength == TRM_CHECK_DEEP) {
        bplustree_check(it->tree, TRM_CHECK_SHALLOW);
    }
}

// Resets the block after freeing it, so a second call, such as iterator_free after set_end, finds
// nothing left to free.
void free_copy(block_t *copy) {
    if (copy->blk_adr != nullptr) {
        trm_mem_free(copy->blk_adr);
    }
    block_set(copy, nullptr, 0);
}

// The first copy allocates and later ones overwrite the same buffer, so a block must get the same
// length each time until free_copy clears it. A length of 0 leaves the address NULL, which is how
// user data looks in a tree that has none.
void copy_into(block_t *copy, const uint8_t *bytes, uint32_t length) {
    if (length == 0) {
        return;
    }
    if (copy->blk_adr == nullptr) {
        block_set(copy, trm_mem_alloc(length), length);
    }
    memcpy(copy->blk_adr, bytes, length);
}

// Clears the position so that the getters return 0 for serial and value at the end. The key copy
// survives for a one-key walk only, because it belongs to the walk and not to the position.
void set_end(iterator_t *it) {
    it->at_end = 1;
    it->seen_count = it->tree->modification_count;
    if (it->style != BPLUSTREE_STYLE_ONE_KEY) {
        free_copy(&it->key);
    }
    free_copy(&it->user_data);
    it->serial = 0;
    it->leaf_index = 0;
    it->value = 0;
}

// Takes (node, i) as the current element, or the end when there is none.
void set_position(iterator_t *it, const NodeRef &node, uint32_t i) {
    bplustree_t *tree = it->tree;
    if (!node || i >= node.node->count) {
        set_end(it);
        return;
    }
    uint8_t *e = element(node.node, i);
    // This is where a one-key walk stops: the move itself may step onto another key, and the
    // comparison turns that into the end. With keys a, a, b and a walk over a, the step onto b
    // ends it.
    if (it->style == BPLUSTREE_STYLE_ONE_KEY && memcmp(e, it->key.blk_adr, tree->key_width) != 0) {
        set_end(it);
        return;
    }
    // Pairs the copies with the tree's state: while the count stays the same, leaf_index below
    // still names the leaf that holds this element, and locate can go straight to it.
    it->seen_count = tree->modification_count;
    if (it->style != BPLUSTREE_STYLE_ONE_KEY) {
        copy_into(&it->key, e, tree->key_width);
    }
    copy_into(&it->user_data, element_user_data(tree, e), tree->user_data_length);
    it->serial = element_serial(tree, e);
    it->leaf_index = node.node->index;
    it->value = element_value(tree, e);
    it->at_end = 0;
}

// The current element again: from its leaf when the tree has not changed since, otherwise by
// a search. The position may be past the leaf's end.
errstack_t *locate(iterator_t *it, bool greater, log_t *log, NodeRef *leaf, uint32_t *i, bool *exact) {
    bplustree_t *tree = it->tree;
    const auto *key = static_cast<const uint8_t *>(it->key.blk_adr);
    uint32_t lower = 0;
    // An unchanged count means no element has moved, so the descent from the root is saved. If the
    // cached route gives no leaf, control falls through to the full search.
    if (tree->modification_count == it->seen_count) {
        if (errstack_t *error = node_get(tree, 1, it->leaf_index, log, leaf)) {
            return error;
        }
        if (*leaf) {
            // The return value is not needed: callers judge by *exact and by *i, which may equal
            // the leaf's count.
            node_search(tree, leaf->node, key, it->serial, greater, i, exact, &lower);
            return nullptr;
        }
    }
    return search(tree, key, it->serial, greater, log, leaf, i, exact, &lower);
}

// One move from (node, i) and the style's step after it.
errstack_t *move(iterator_t *it, NodeRef &node, uint32_t *i, bool forward, bool style_step, log_t *log) {
    bplustree_t *tree = it->tree;
    errstack_t *error = forward ? advance_one_element(tree, node, i, log) : retreat_one_element(tree, node, i, log);
    // Without a style step the move is exactly one element, whatever the style. An empty node
    // means the level ended, so there is no element left to compare.
    if (error != nullptr || !node || !style_step) {
        return error;
    }
    switch (it->style) {
    case BPLUSTREE_STYLE_ALL:
    case BPLUSTREE_STYLE_ONE_KEY: break;   // a key change ends a one-key walk in set_position
    case BPLUSTREE_STYLE_KEYS:
        // Skips the rest of the iterator's current key, which is still the old one because
        // set_position has not run yet. With (a,1), (a,2), (b,1) and the iterator on (a,1), the
        // advance reaches (a,2), the loop passes it and stops on (b,1). The loop may cross leaves
        // and ends with an empty node at the level's end.
        while (node && memcmp(element(node.node, *i), it->key.blk_adr, tree->key_width) == 0) {
            error = forward ? advance_one_element(tree, node, i, log) : retreat_one_element(tree, node, i, log);
            if (error != nullptr) {
                return error;
            }
        }
        break;
    default: TRM_FAIL("Invalid iteration style"); break;
    }
    return nullptr;
}

// A step forward or backward in key order. A backward step always lands before the old
// position: when the current element is gone the search finds the one after it, which a
// backward walk has already returned.
errstack_t *step(iterator_t *it, bool forward, log_t *log) {
    NodeRef leaf;
    uint32_t i = 0;
    bool exact = false;
    errstack_t *error = locate(it, true, log, &leaf, &i, &exact);
    if (error == nullptr && leaf) {
        // The current element was deleted, so the search already stands on its successor, and one
        // more advance would skip an element.
        if (forward && !exact) {
            error = normalise(it->tree, leaf, &i, log);
            // The successor can still carry the old key. A walk with one element per key has
            // already returned that key, so it must go on to the next one.
            if (error == nullptr && leaf && it->style == BPLUSTREE_STYLE_KEYS &&
                memcmp(element(leaf.node, i), it->key.blk_adr, it->tree->key_width) == 0) {
                error = move(it, leaf, &i, true, true, log);
            }
        } else if (!forward && i >= leaf.node->count && i > 0) {
            // Past the end of the leaf: the element before the position is this leaf's last.
            i = leaf.node->count;
            error = move(it, leaf, &i, false, true, log);
        } else {
            // Covers the exact match in both directions, and the backward step when the element is
            // gone: position i then holds its successor, and going back one gives the element
            // before it.
            error = move(it, leaf, &i, forward, true, log);
        }
    }
    // On an error the iterator keeps its old position and copies, so the same step can be tried
    // again.
    if (error == nullptr) {
        set_position(it, leaf, i);
    }
    release(leaf);
    return error;
}

// `along` is true for next and false for prev. For a backward iterator next gives (false == true),
// a backward step, and prev gives (false == false), a forward one.
errstack_t *iterate(iterator_t *it, bool along, log_t *log) {
    check_iterator(it, TRM_CHECK_SHALLOW, true);
    Locked locked(it->tree);
    // A detached tree has no stash to read nodes from, so the walk reports an error and leaves the
    // iterator as it was.
    if (it->tree->stash == nullptr) {
        return not_repaired();
    }
    const bool forward = (it->direction == BPLUSTREE_FORWARD) == along;
    return step(it, forward, log);
}

// The leftmost leaf, through the first elements.
errstack_t *leftmost_leaf(bplustree_t *tree, log_t *log, NodeRef *out) {
    *out = {};
    // A root index of 0 means an empty tree; the caller gets no leaf and no error, which
    // set_position turns into the end.
    if (tree->root_index == 0) {
        return nullptr;
    }
    NodeRef node;
    if (errstack_t *error = node_get(tree, tree->levels, tree->root_index, log, &node)) {
        return error;
    }
    // Element 0's value is the block index of the leftmost child. It is read while the parent is
    // still pinned, and the parent is released only after the child has been fetched.
    while (node && node.node->level > 1) {
        NodeRef child;
        errstack_t *error = node.node->count == 0 ? bplustree_corruption("B+ Tree node with no elements.")
                                                  : node_get(tree, node.node->level - 1,
                                                             element_value(tree, element(node.node, 0)), log, &child);
        release(node);
        if (error != nullptr) {
            return error;
        }
        node = child;
    }
    *out = node;
    return nullptr;
}

// Finds the first element for the style, direction and key, then leaves the rest to set_position.
// An empty leaf reference means nothing matched, and the iterator starts at its end without an
// error.
errstack_t *position_at_start(iterator_t *it, const block_t *key, log_t *log) {
    bplustree_t *tree = it->tree;
    NodeRef leaf;
    uint32_t i = 0;
    bool exact = false;
    uint32_t lower = 0;
    errstack_t *error = nullptr;
    if (key == nullptr) {
        error = leftmost_leaf(tree, log, &leaf);
    } else {
        const auto *bytes = static_cast<const uint8_t *>(block_get_address(key));
        // The key is only a starting point here and need not exist: with keys 10, 20 and 30,
        // starting at 15 gives 20. The match may lie past the leaf's end, hence the normalise.
        if (it->style != BPLUSTREE_STYLE_ONE_KEY) {
            error = search(tree, bytes, BPLUSTREE_SERIAL_ANY, true, log, &leaf, &i, &exact, &lower);
            if (error == nullptr) {
                error = normalise(tree, leaf, &i, log);
            }
        } else if (it->direction == BPLUSTREE_FORWARD) {
            error = search(tree, bytes, BPLUSTREE_SERIAL_ANY, false, log, &leaf, &i, &exact, &lower);
            // The search may return a leaf even when the key is absent. Releasing it makes
            // set_position report the end.
            if (error == nullptr && !exact) {
                release(leaf);
            }
        } else {
            // Looks for the key's highest serial in two searches. The first aims at the last
            // possible serial and normally misses, but leaves in `lower` the serial of the key's
            // element just before that point. With serials 1, 2 and 5 it sets lower to 5, and the
            // second search fetches (key, 5). If lower stays 0 the key has no elements.
            error = search(tree, bytes, BPLUSTREE_SERIAL_LAST, true, log, &leaf, &i, &exact, &lower);
            if (error == nullptr && !exact) {
                release(leaf);
                if (lower != 0) {
                    error = search(tree, bytes, lower, false, log, &leaf, &i, &exact, &lower);
                    if (error == nullptr && !exact) {
                        release(leaf);
                    }
                }
            }
        }
    }
    if (error == nullptr) {
        set_position(it, leaf, i);
    }
    release(leaf);
    return error;
}

// Touches only the iterator's own memory: no node is pinned between calls, so neither the mutex
// nor the caches are involved. Clearing the guards lets check_iterator notice a pointer used after
// this, as long as the memory is not reused.
void iterator_free(iterator_t *it) {
    free_copy(&it->key);
    free_copy(&it->user_data);
    it->head_guard = 0;
    it->tail_guard = 0;
    trm_mem_free(it);
}

}  // namespace

// Steps inside a node make no order check; only cross compares elements. Writing the test as *i +
// 1 < count keeps it right for an empty node, where count - 1 would wrap.
errstack_t *advance_one_element(bplustree_t *tree, NodeRef &node, uint32_t *i, log_t *log) {
    if (*i + 1 < node.node->count) {
        *i += 1;
        return nullptr;
    }
    return cross(tree, node, i, true, log);
}

// *i may be the node's count, one past the end: the step then lands on the last element. The
// backward branch in step relies on this.
errstack_t *retreat_one_element(bplustree_t *tree, NodeRef &node, uint32_t *i, log_t *log) {
    if (*i > 0) {
        *i -= 1;
        return nullptr;
    }
    return cross(tree, node, i, false, log);
}

}  // namespace bplustree_internal

// Returns an iterator even when nothing matches; it is then at its end. It keeps the tree pointer
// without holding anything on the tree, so it must not be stepped once the tree is closed.
errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction, const block_t *key,
                                      log_t *log, bplustree_iterator_t **out) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(out != nullptr, "Passed NULL pointer.");
    *out = nullptr;
    TRM_ASSERT(direction == BPLUSTREE_FORWARD || style == BPLUSTREE_STYLE_ONE_KEY,
               "Reverse iteration is only certian to work with single key style.");
    TRM_ASSERT(direction == BPLUSTREE_FORWARD || direction == BPLUSTREE_BACKWARD, "Invalid iteration direction");
    TRM_ASSERT(style >= BPLUSTREE_STYLE_ALL && style <= BPLUSTREE_STYLE_KEYS, "Invalid iteration style");
    TRM_ASSERT(style != BPLUSTREE_STYLE_ONE_KEY || key != nullptr, "1 key iteration needs a key!");
    TRM_ASSERT(key == nullptr || (block_get_length(key) == tree->key_width && block_get_address(key) != nullptr),
               "Provided key does not match tree key width!");
    auto *it = static_cast<bplustree_iterator_t *>(trm_mem_alloc(sizeof(bplustree_iterator_t)));
    memset(it, 0, sizeof *it);
    it->head_guard = BPLUSTREE_ITERATOR_GUARD_HEAD;
    it->style = style;
    it->direction = direction;
    it->tree = tree;
    it->at_end = 1;
    it->tail_guard = BPLUSTREE_ITERATOR_GUARD_TAIL;
    // The key must be in place before the first positioning, because set_position compares the
    // element found with this copy.
    if (style == BPLUSTREE_STYLE_ONE_KEY) {
        copy_into(&it->key, static_cast<const uint8_t *>(block_get_address(key)), tree->key_width);
    }
    errstack_t *error = nullptr;
    {
        Locked locked(tree);
        error = tree->stash == nullptr ? not_repaired() : position_at_start(it, key, log);
    }
    // The mutex is already released here, and *out is still NULL, so a failed call leaves the
    // caller nothing to destroy.
    if (error != nullptr) {
        iterator_free(it);
        return error;
    }
    *out = it;
    return nullptr;
}

errstack_t *bplustree_iterator_next(bplustree_iterator_t *iterator, log_t *log) { return bplustree_internal::iterate(iterator, true, log); }

errstack_t *bplustree_iterator_prev(bplustree_iterator_t *iterator, log_t *log) {
    using namespace bplustree_internal;
    return iterate(iterator, false, log);
}

// Brings the copies up to date after changes to the tree. If the element still exists, its value
// and user data are copied again and *moved stays false. If it is gone, the iterator takes the
// following element, whatever its direction, or the end, and *moved becomes true.
errstack_t *bplustree_iterator_refresh(bplustree_iterator_t *iterator, log_t *log, bool *moved) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_SHALLOW, false);
    TRM_ASSERT(moved != nullptr, "Passed null pointer for was updated.");
    *moved = false;
    bplustree_t *tree = iterator->tree;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    if (iterator->at_end || tree->modification_count == iterator->seen_count) {
        return nullptr;
    }
    NodeRef leaf;
    uint32_t i = 0;
    bool exact = false;
    errstack_t *error = locate(iterator, false, log, &leaf, &i, &exact);
    // The first lookup accepts only the element itself; the second also accepts a greater one.
    // Both go through a full search, because the changed count rules out the remembered leaf.
    if (error == nullptr && !exact) {
        release(leaf);
        error = locate(iterator, true, log, &leaf, &i, &exact);
        if (error == nullptr) {
            error = normalise(tree, leaf, &i, log);
        }
        *moved = error == nullptr;
    }
    if (error == nullptr) {
        set_position(iterator, leaf, i);
    }
    release(leaf);
    return error;
}

errstack_t *bplustree_iterator_delete(bplustree_iterator_t *iterator, bool style_step, log_t *log, uint64_t *value) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_SHALLOW, true);
    TRM_ASSERT(value != nullptr, "Passed NULL pointer.");
    *value = 0;
    bplustree_t *tree = iterator->tree;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    NodeRef leaf;
    uint32_t i = 0;
    bool exact = false;
    errstack_t *error = locate(iterator, false, log, &leaf, &i, &exact);
    // Someone else has already deleted the element: that is no error, *value stays 0 and the
    // iterator does not move.
    if (error != nullptr || !leaf || !exact) {
        release(leaf);
        return error;
    }
    // The next position first, in the iterator's direction: a backward walk that deleted
    // its element must not land on one it has already returned.
    NodeRef next = copy_of(leaf);
    uint32_t j = i;
    error = move(iterator, next, &j, iterator->direction == BPLUSTREE_FORWARD, style_step, log);
    // Nothing has been deleted yet, so a failed move leaves both the tree and the iterator
    // untouched.
    if (error != nullptr) {
        release(next);
        release(leaf);
        return error;
    }
    // The iterator copies its next element before the deletion, since removing an element shifts
    // those after it and j would no longer be right.
    set_position(iterator, next, j);
    release(next);
    // No release of `leaf` follows: the reference is handed over to the deletion.
    return node_delete_element(tree, leaf, i, log, value);
}

bool bplustree_iterator_at_end(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return iterator->at_end != 0;
}

bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return iterator->tree;
}

// Points into the iterator: the next move overwrites the bytes, and reaching the end frees them
// except in a one-key walk. A caller that needs the key longer must copy it.
const block_t *bplustree_iterator_get_key(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return &iterator->key;
}

uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return iterator->serial;
}

// Valid only until the iterator moves, like the key. The address is NULL when the tree has no user
// data or the iterator is at its end.
const block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return &iterator->user_data;
}

uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    return iterator->value;
}

void bplustree_iterator_destroy(bplustree_iterator_t *iterator) {
    using namespace bplustree_internal;
    check_iterator(iterator, TRM_CHECK_GUARDS, false);
    iterator_free(iterator);
}
