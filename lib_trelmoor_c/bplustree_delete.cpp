// The B+ tree's delete: remove an element, then restore the minimum fill level by level by
// borrowing from a neighbour, merging with a sibling, or shortening the tree at the root.
#include <string.h>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/trm_cache_lib.h"

namespace bplustree_internal {

namespace {

// The left node keeps half of both nodes' elements and gives the rest, in order, to the
// front of the right one; element `i` of `parent` (the left node's) takes its new largest key.
void node_borrow_from_left(const bplustree_t *tree, NodeRef &left, NodeRef &right, NodeRef &parent, uint32_t i) {
    const uint32_t total = left.node->count + right.node->count;
    const uint32_t keep = total / 2;
    move_elements(left.node, keep, left.node->count - keep, right.node, 0);
    take_largest(tree, parent.node, i, left.node);
    mark_modified(left);
    mark_modified(right);
    mark_modified(parent);
}

// Moves every element of `left` to the front of `right`, links right to left's left
// neighbour and frees left.
errstack_t *node_merge_into_right(bplustree_t *tree, log_t *log, NodeRef &left, NodeRef &right) {
    NodeRef outer;
    if (left.node->left != 0) {
        if (errstack_t *error = node_get(tree, left.node->level, left.node->left, log, &outer)) {
            return error;
        }
        if (!outer) {
            return bplustree_corruption("B+ Tree left sibling node has different index.");
        }
    }
    move_elements(left.node, 0, left.node->count, right.node, 0);
    right.node->left = left.node->left;
    if (outer) {
        outer.node->right = right.node->index;
        mark_modified(outer);
        release(outer);
    }
    mark_modified(right);
    node_free(tree, left);
    return nullptr;
}

// One step of the rebalance of the underfull node X. On return X is the parent to look at
// next, or empty when the tree is balanced again.
errstack_t *rebalance(bplustree_t *tree, NodeRef &x, log_t *log) {
    const uint32_t minimum = min_elements(tree, x.node);
    TRM_ASSERT(minimum == x.node->count + 1, "Node underflow error.");
    if (is_root(tree, x.node)) {
        if (x.node->left != 0 || x.node->right != 0) {
            return bplustree_corruption("B+ Tree neighbors with no parent");
        }
        if (x.node->level == 1) {
            node_free(tree, x);
            tree->root_index = 0;
            tree->first_root_index = 0;
            tree->levels = 0;
            tree->emptied = 1;
            return nullptr;
        }
        NodeRef child;
        errstack_t *error =
            node_get(tree, x.node->level - 1, element_value(tree, element(x.node, 0)), log, &child);
        if (error == nullptr && !child) {
            error = bplustree_corruption("Element does not point to node.");
        }
        if (error == nullptr && (child.node->left != 0 || child.node->right != 0)) {
            error = bplustree_corruption(child.node->left != 0 ? "New root node has left sibling."
                                                               : "New root node has right sibling.");
        }
        if (error != nullptr) {
            release(child);
            return error;
        }
        tree->root_index = child.node->index;
        tree->levels = child.node->level;
        node_free(tree, x);
        release(child);
        return nullptr;
    }

    NodeRef parent;
    uint32_t f = 0;
    if (errstack_t *error = node_get_parent(tree, x.node, true, log, &parent, &f)) {
        return error;
    }
    const bool has_left = f > 0;
    const bool has_right = f + 1 < parent.node->count;
    NodeRef w, v, cousin;
    errstack_t *error = nullptr;
    auto finish = [&](errstack_t *result) {
        release(w);
        release(v);
        release(cousin);
        release(parent);
        return result;
    };
    if (has_left && element_value(tree, element(parent.node, f - 1)) != x.node->left) {
        return finish(bplustree_corruption("B+ Tree left sibling node has different index."));
    }
    if (has_right && element_value(tree, element(parent.node, f + 1)) != x.node->right) {
        return finish(bplustree_corruption("B+ Tree right sibling node has different index."));
    }
    // Neither node is the root, so both have X's minimum.
    if ((error = node_get(tree, x.node->level, x.node->left, log, &w)) != nullptr) {
        return finish(error);
    }
    if (has_left && w && w.node->count > minimum) {
        node_borrow_from_left(tree, w, x, parent, f - 1);
        release(x);
        return finish(nullptr);
    }
    if ((error = node_get(tree, x.node->level, x.node->right, log, &v)) != nullptr) {
        return finish(error);
    }
    if (v && v.node->count > minimum) {
        const uint32_t keep = (v.node->count + x.node->count) / 2;
        move_elements(v.node, 0, v.node->count - keep, x.node, x.node->count);
        take_largest(tree, parent.node, f, x.node);
        mark_modified(v);
        mark_modified(x);
        mark_modified(parent);
        if (!has_right) {
            error = propagate_max_key(tree, parent, log);
        }
        release(x);
        return finish(error);
    }
    // At most three nodes of X's level are held at once: a merge reads one more neighbour,
    // and the cache must have an entry to drop for it.
    if (w && w.node->count > minimum && !has_left) {
        release(v);
        if ((error = node_get(tree, parent.node->level, parent.node->left, log, &cousin)) != nullptr) {
            return finish(error);
        }
        if (!cousin) {
            return finish(bplustree_corruption("B+ Tree parent inconsistent."));
        }
        const uint32_t last = cousin.node->count - 1;
        if (element_value(tree, element(cousin.node, last)) != w.node->index) {
            return finish(bplustree_corruption("B+ Tree parent left neighbors inconsistent."));
        }
        node_borrow_from_left(tree, w, x, cousin, last);
        error = propagate_max_key(tree, cousin, log);
        release(x);
        return finish(error);
    }
    if (has_left && w) {
        release(v);
        if ((error = node_merge_into_right(tree, log, w, x)) != nullptr) {
            return finish(error);
        }
        remove_elements(parent.node, f - 1, 1);
    } else if (has_right && v) {
        release(w);
        if ((error = node_merge_into_right(tree, log, x, v)) != nullptr) {
            return finish(error);
        }
        remove_elements(parent.node, f, 1);
    } else {
        return finish(bplustree_corruption("B+ Tree parent inconsistent."));
    }
    mark_modified(parent);
    release(x);
    x = copy_of(parent);
    return finish(nullptr);
}

}  // namespace

errstack_t *node_delete_element(bplustree_t *tree, NodeRef &leaf, uint32_t position, log_t *log, uint64_t *value) {
    count_change(tree);
    *value = element_value(tree, element(leaf.node, position));
    remove_elements(leaf.node, position, 1);
    mark_modified(leaf);
    errstack_t *error = nullptr;
    if (position == leaf.node->count && leaf.node->count > 0 && !is_root(tree, leaf.node)) {
        error = propagate_max_key(tree, leaf, log);
    }
    NodeRef x = leaf;
    leaf = {};
    while (error == nullptr && x && x.node->count < min_elements(tree, x.node)) {
        error = rebalance(tree, x, log);
    }
    release(x);
    return after_change(tree, error, false, log);
}

void node_merge_into_left(bplustree_t *tree, NodeRef &left, NodeRef &rightmost) {
    move_elements(rightmost.node, 0, rightmost.node->count, left.node, left.node->count);
    left.node->right = 0;
    mark_modified(left);
    node_free(tree, rightmost);
}

}  // namespace bplustree_internal

errstack_t *bplustree_delete(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log, uint64_t *value) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(key != nullptr && block_get_length(key) == tree->key_width, "Key not correct length.");
    TRM_ASSERT(value != nullptr, "Passed NULL pointer.");
    *value = 0;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    NodeRef leaf;
    uint32_t i = 0;
    errstack_t *error = find_exact(tree, static_cast<const uint8_t *>(block_get_address(key)), serial, log, &leaf, &i);
    if (error != nullptr || !leaf) {
        return error;
    }
    return node_delete_element(tree, leaf, i, log, value);
}
