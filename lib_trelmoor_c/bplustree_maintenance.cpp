// B+ tree maintenance: count, verify, statistics, dump and the bulk copy that rebuilds a tree
// into a fresh one.
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/trm_progress.h"
#include "lib_trelmoor_c/trm_quarantine.h"

namespace bplustree_internal {

namespace {

// The first node of the level below `node`'s, through first elements down to `level`.
errstack_t *first_below(bplustree_t *tree, NodeRef &node, uint32_t level, const char *empty_text, log_t *log) {
    // On success `node` sits at `level`, or is empty if it came in empty. On failure it has
    // already been released here, and callers such as count_locked still call release on it, so
    // release has to accept that.
    while (node && node.node->level > level) {
        if (node.node->count == 0) {
            release(node);
            return bplustree_corruption("%s", empty_text);
        }
        NodeRef child;
        // The child is fetched while the parent is still held, because the index passed in is read
        // out of the parent's own element.
        errstack_t *error =
            node_get(tree, node.node->level - 1, element_value(tree, element(node.node, 0)), log, &child);
        if (error == nullptr && !child) {
            error = bplustree_corruption("Element does not point to node.");
        }
        release(node);
        if (error != nullptr) {
            return error;
        }
        node = child;
    }
    return nullptr;
}

// For a tree without a root the callers get an empty reference and no error, which they treat as
// zero elements.
errstack_t *root_of(bplustree_t *tree, log_t *log, NodeRef *root) {
    return node_get(tree, tree->levels, tree->root_index, log, root);
}

// Expects the lock to be held already. It goes down to the leftmost leaf and follows right links,
// adding up the counts without comparing any keys. If it fails partway, *count holds the sum so
// far, so the error has to be looked at first.
errstack_t *count_locked(bplustree_t *tree, log_t *log, uint64_t *count) {
    *count = 0;
    NodeRef node;
    errstack_t *error = root_of(tree, log, &node);
    if (error == nullptr) {
        error = first_below(tree, node, 1, "Error counting leaf elements.", log);
    }
    // A chain of right links longer than the file has blocks goes round in a circle.
    const uint64_t bound = tree->stash->total_blocks;
    // The walk ends when a right link of 0 gives back an empty reference. With a bound of 10,
    // steps 0 to 10 let eleven leaves through and the twelfth is reported as corruption.
    for (uint64_t steps = 0; error == nullptr && node; ++steps) {
        if (steps > bound) {
            error = bplustree_corruption("Error counting leaf elements.");
            break;
        }
        *count += node.node->count;
        NodeRef next;
        error = node_get(tree, 1, node.node->right, log, &next);
        release(node);
        node = next;
    }
    release(node);
    return error;
}

// A parent element repeats the key and serial of the child's last element and holds the child's
// index as its value. For a child with keys 3, 7 and 9 the parent element must carry 9. The child
// must have at least one element, which node_verify_links tests first.
errstack_t *check_parent_element(const bplustree_t *tree, const node_t *parent, uint32_t f, const node_t *node) {
    if (parent->level != node->level + 1) {
        return bplustree_corruption("B+ Tree child node level inconsistent with parent.");
    }
    const uint8_t *e = element(parent, f);
    if (element_value(tree, e) != node->index) {
        errstack_t *error = bplustree_corruption("B+ Tree error searching for index.");
        es_push(error, "Error finding parent node.");
        return error;
    }
    const uint8_t *last = last_element(node);
    if (memcmp(e, last, tree->key_width) != 0) {
        return bplustree_corruption("B+ Tree child node key inconsistent.");
    }
    // Equal keys can occur with different serials, so a matching key alone does not prove that the
    // parent element describes the child's last entry.
    if (element_serial(tree, e) != element_serial(tree, last)) {
        return bplustree_corruption("B+ Tree child node serial number inconsistent.");
    }
    return nullptr;
}

// Checks one node against its surroundings. `parent` is null for the root, and `previous` is null
// for the leftmost node of a level. Nodes must come in left to right, since each is compared with
// the one before it.
errstack_t *node_verify_links(bplustree_t *tree, const node_t *parent, uint32_t f, const node_t *previous,
                              const node_t *node) {
    // This has to come first: check_parent_element reads the node's last element, which an empty
    // node does not have.
    if (node->count == 0) {
        return bplustree_corruption("B+ Tree node with no elements.");
    }
    if (errstack_t *error = node_verify_light(tree, node, true)) {
        return error;
    }
    if (parent != nullptr) {
        if (errstack_t *error = check_parent_element(tree, parent, f, node)) {
            return error;
        }
    }
    // The test covers each internal node passed in, whether or not it is the root.
    if (node->level > 1 && node->count == 1) {
        return bplustree_corruption("B+ Tree root internal node with less than 2 children.");
    }
    if (previous == nullptr) {
        if (node->left != 0) {
            return bplustree_corruption("Node's left neighbor not found.");
        }
        return nullptr;
    }
    if (previous->right != node->index) {
        return bplustree_corruption("Left node pointer doesn't point to correct index.");
    }
    // Catches two nodes that each name the other as the next one. If node 5 has 8 on its right, 5
    // must not also have 8 on its left.
    if (previous->left == node->index) {
        return bplustree_corruption("Left node circular reference.");
    }
    if (node->left != previous->index) {
        return bplustree_corruption("Right node pointer doesn't point to correct index.");
    }
    // Only reached when there is a left neighbour, so `left` is a real index here and the last
    // node of a level, with right 0, passes. A root standing alone has 0 on both sides and must
    // not get this far.
    if (node->left == node->right) {
        return bplustree_corruption("Right node circular reference.");
    }
    return nullptr;
}

// Marks the error with its own code, so that a caller can tell a stopped run from a corrupt tree.
errstack_t *progressed(trm_progress_t *progress, uint64_t items) {
    errstack_t *error = trm_progress_add_check(progress, items);
    if (error != nullptr) {
        es_set_code(error, BPLUSTREE_STOPPED);
    }
    return error;
}

// Every level below the root: each parent element's child is read and checked against the
// element and the child before it; the leaves' counts add up.
errstack_t *verify_levels(bplustree_t *tree, NodeRef &root, trm_progress_t *progress, log_t *log, uint64_t *count) {
    // Works on a second reference, so the caller's `root` stays held and is still the caller's to
    // release.
    NodeRef start = copy_of(root);
    errstack_t *error = nullptr;
    // Each round takes `start` as the first node of a parent level and walks all elements of that
    // level. The first child met becomes the next `start`, so the loop ends once the leaves have
    // served as children. A root that is itself a leaf never enters it and must be counted by the
    // caller.
    while (error == nullptr && start.node->level > 1) {
        NodeRef parent = copy_of(start);
        release(start);
        uint32_t f = 0;
        NodeRef previous, first;
        while (error == nullptr && parent) {
            if (parent.node->count == 0) {
                error = bplustree_corruption("B+ Tree node with no elements.");
                break;
            }
            NodeRef child;
            // Progress is reported before the read and again after the checks, so a stop is
            // noticed at either point.
            error = progressed(progress, 1);
            if (error == nullptr) {
                error = node_get(tree, parent.node->level - 1, element_value(tree, element(parent.node, f)), log,
                                 &child);
            }
            if (error == nullptr && !child) {
                error = bplustree_corruption("Element does not point to node.");
            }
            if (error == nullptr) {
                error = node_verify_links(tree, parent.node, f, previous.node, child.node);
            }
            if (error == nullptr) {
                if (child.node->level == 1) {
                    *count += child.node->count;
                }
                error = progressed(progress, 1);
            }
            // The child has not been handed to `previous` yet, so it must be released here.
            // `parent` and `previous` are released below the loop.
            if (error != nullptr) {
                release(child);
                break;
            }
            if (!first) {
                first = copy_of(child);
            }
            release(previous);
            // The reference moves from `child` to `previous`, which keeps the left neighbour at
            // hand for the next link check, even where the next child hangs under another parent.
            previous = child;
            error = advance_one_element(tree, parent, &f, log);
        }
        release(parent);
        if (error == nullptr && !previous) {
            error = bplustree_corruption("B+ Tree couldn't find right most node.");
        }
        // Once the parents' elements are used up, the last child must end the chain. If the
        // parents list A and B but B points right to C, then C can be reached by a leaf walk but
        // not by a search from the root.
        if (error == nullptr && previous.node->right != 0) {
            error = bplustree_corruption("B+ Tree node has orphan right sibling.");
        }
        release(previous);
        // Assigned on failure as well, so that the release at the end also covers the reference
        // held in `first`.
        start = first;
        if (error != nullptr || !start) {
            break;
        }
    }
    release(start);
    return error;
}

struct Sizes {
    uint64_t leaf;
    uint64_t internal;
};

// A calculated size per node, not a measured one. With a key width of 32, no user data and both
// orders 10, a leaf comes to 112 * 10 + 104 = 1224 bytes and an internal node, counted with one
// element more than its order, to 112 * 11 + 104 = 1336.
Sizes node_memory(const bplustree_t *tree) {
    const uint64_t kw = tree->key_width;
    return {(kw + tree->user_data_length + 80) * tree->leaf_order + 104, (kw + 80) * (uint64_t{tree->internal_order} + 1) + 104};
}

// Entries that hold a node: the entries made so far less those free.
uint64_t held_entries(const trm_cache_lib_t *cache) {
    // The free count includes entries that were never made, so these are taken out first. With a
    // maximum of 100, 30 made and 75 free, 70 are unmade, 5 of the made ones are free and 25 hold
    // a node.
    const uint64_t made = trm_cache_lib_get_count(cache);
    const uint64_t unmade = trm_cache_lib_get_max(cache) - made;
    return made - (trm_cache_lib_get_free_count(cache) - unmade);
}

// The caller must hold the lock. Whatever cannot be read stays 0 from the memset, so this also
// works on a tree that has no stash or no caches.
void statistics_locked(bplustree_t *tree, bplustree_statistics_t *out) {
    memset(out, 0, sizeof *out);
    out->levels = tree->levels;
    const Sizes sizes = node_memory(tree);
    // Only the leaf cache is tested, so the two caches must be set up and torn down together.
    if (tree->leaf_cache != nullptr) {
        out->maximum_node_cache_memory = sizes.leaf * trm_cache_lib_get_max(tree->leaf_cache) +
                                         sizes.internal * trm_cache_lib_get_max(tree->internal_cache);
        out->current_node_cache_memory =
            sizes.leaf * held_entries(tree->leaf_cache) + sizes.internal * held_entries(tree->internal_cache);
    }
    if (tree->stash != nullptr) {
        out->maximum_journal_cache_memory = trm_disk_stash_get_cache_high_water(tree->stash);
        out->current_journal_cache_memory = trm_disk_stash_get_cache_length(tree->stash);
    }
    out->leaf_hits = tree->leaf_hits;
    out->leaf_misses = tree->leaf_misses;
    out->leaf_churn = tree->leaf_churn;
    out->internal_hits = tree->internal_hits;
    out->internal_misses = tree->internal_misses;
    out->internal_churn = tree->internal_churn;
}

// Prints level by level from the root down. `start` keeps the first node of the current level
// while `node` runs along the right links, because the way down leads through that first node.
errstack_t *dump_nodes(bplustree_t *tree, os_t *stream, log_t *log) {
    os_printf(stream, "\nB+ TREE NODE LIST\n-----------------\n\nLeaf nodes in the B+ tree are stored at level one. "
                      "Higher levels\nrepresent internal nodes of the tree. Nodes at each level are\ndisplayed in "
                      "increasing key order.\n\n");
    os_printf(stream, "Node   Node             On    Element   Total           Left      Right\nLevel  Index     "
                      "Dirty  Disk  Count     Elements  Full  Index     Index\n-----------------------------------"
                      "---------------------------------------\n");
    NodeRef start;
    if (errstack_t *error = root_of(tree, log, &start)) {
        return error;
    }
    // The same limit as in count_locked, applied to each level afresh because `steps` restarts
    // with every level.
    const uint64_t bound = tree->stash->total_blocks;
    errstack_t *error = nullptr;
    while (error == nullptr && start) {
        NodeRef node = copy_of(start);
        for (uint64_t steps = 0; error == nullptr && node; ++steps) {
            const node_t *n = node.node;
            const uint32_t order = n->level == 1 ? tree->leaf_order : tree->internal_order;
            // These are assertions and not returned errors, so a node list should be asked for
            // only on a tree whose nodes keep to their limits. They also come before the
            // percentage, which is a whole number rounded down: 3 elements at order 8 give 300 / 8
            // = 37.
            TRM_ASSERT(n->count > 0, "Empty B+ tree node detected.");
            TRM_ASSERT(n->count <= order, "Node cannot be more than 100%% full.");
            if (steps > bound) {
                error = bplustree_corruption("Error counting leaf elements.");
                break;
            }
            os_printf(stream, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", n->level,
                      static_cast<unsigned long>(n->index), n->modified ? 'Y' : 'N', n->on_disk ? 'Y' : 'N',
                      n->count, n->slots_used, n->count * 100 / order, static_cast<unsigned long>(n->left),
                      static_cast<unsigned long>(n->right));
            NodeRef next;
            error = node_get(tree, n->level, n->right, log, &next);
            release(node);
            node = next;
        }
        release(node);
        // Asking for exactly one level less makes first_below take a single step. After an error,
        // or after the leaves, the other branch drops `start` and so ends the outer loop.
        if (error == nullptr && start.node->level > 1) {
            error = first_below(tree, start, start.node->level - 1, "B+ Tree node with no elements.", log);
        } else {
            release(start);
        }
    }
    release(start);
    return error;
}

// ---------------------------------------------------------------------------------------
// Bulk copy

uint32_t min_leaf(const bplustree_t *tree) { return static_cast<uint32_t>(floor(tree->leaf_order * 0.5)); }
// Leaves round down and internal nodes round up: order 5 gives 2 and 3. In both cases a full
// minimum plus a shorter last node still fits into one node, here 2 + 1 and 3 + 2, which the
// merges at the end of each level count on.
uint32_t min_internal(const bplustree_t *tree) { return static_cast<uint32_t>(ceil(tree->internal_order * 0.5)); }

// Copies a complete element, so `e` must have element_size bytes laid out as the node stores them.
// Keeping the order is the caller's task, as nothing is compared here.
void append(NodeRef &node, const uint8_t *e) {
    memcpy(insert_slot(node.node, node.node->count), e, node.node->element_size);
    mark_modified(node);
}

// Appends one element to the rightmost leaf, starting a new leaf once the current one holds
// its minimum.
errstack_t *append_leaf_element(bplustree_t *tree, const uint8_t *e, log_t *log) {
    // This borrows the reference the tree keeps between calls. It is therefore not released when
    // the element simply goes into the current leaf.
    NodeRef current{tree->current_leaf_reference, tree->current_leaf};
    if (current) {
        const uint8_t *last = last_element(current.node);
        const int c = memcmp(last, e, tree->key_width);
        // Elements must arrive in ascending key order, with serials that do not fall within one
        // key, because they are only ever put at the end. Key A serial 2 may follow key A serial
        // 1, but not the reverse.
        TRM_ASSERT(c <= 0, "Attempting to add out of order key.");
        TRM_ASSERT(c < 0 || element_serial(tree, last) <= element_serial(tree, e), "Attempting to add out of order serial.");
        // Leaves are filled to the minimum and not to the top: with a leaf order of 10, each leaf
        // gets 5 elements and the sixth starts a new one.
        if (current.node->count < min_leaf(tree)) {
            append(current, e);
            return nullptr;
        }
    }
    NodeRef leaf;
    if (errstack_t *error = node_create_new(tree, 1, &leaf)) {
        return error;
    }
    if (current) {
        // Both directions are linked and the old leaf is marked as modified before its reference
        // is given up, since the tree holds on to the new leaf only from here on.
        current.node->right = leaf.node->index;
        leaf.node->left = current.node->index;
        mark_modified(current);
        release(current);
    } else {
        // During the copy this field remembers the leftmost leaf, from which finish_copy starts
        // building the levels above.
        tree->first_root_index = leaf.node->index;
    }
    // The reference passes to the tree and so is not released here. finish_copy takes it back and
    // releases it.
    tree->current_leaf_reference = leaf.ref;
    tree->current_leaf = leaf.node;
    append(leaf, e);
    // Reached only when a new leaf was started, so the flush is called once per leaf and not once
    // per element.
    return flush_locked(tree, false, false, log, nullptr);
}

// Puts parents over the level whose first node is `first`; *above is the first node of the
// level built, or 0 when `first` was alone on its level (it is then the root).
errstack_t *build_level(bplustree_t *tree, uint64_t first, uint32_t level, log_t *log, uint64_t *above) {
    *above = 0;
    NodeRef node;
    if (errstack_t *error = node_get(tree, level, first, log, &node)) {
        return error;
    }
    if (!node) {
        return bplustree_corruption("Element does not point to node.");
    }
    // A node without a right neighbour is alone on its level. *above stays 0, which tells
    // finish_copy that this node is the root.
    if (node.node->right == 0) {
        release(node);
        return nullptr;
    }
    tree->building_level = level + 1;
    NodeRef parent;
    errstack_t *error = nullptr;
    while (error == nullptr && node) {
        // A new parent is started for the first child and whenever the current one has its
        // minimum. With an internal order of 4 the minimum is 2, so five children give parents
        // with 2, 2 and 1 elements, and the last one is dealt with after the loop.
        if (!parent || parent.node->count >= min_internal(tree)) {
            NodeRef next_parent;
            error = node_create_new(tree, level + 1, &next_parent);
            if (error != nullptr) {
                break;
            }
            if (parent) {
                parent.node->right = next_parent.node->index;
                next_parent.node->left = parent.node->index;
                mark_modified(parent);
            } else {
                *above = next_parent.node->index;
            }
            release(parent);
            parent = next_parent;
            // Called after the old parent has been linked and released, so that parent is complete
            // by the time of the flush.
            error = flush_locked(tree, false, false, log, nullptr);
            if (error != nullptr) {
                break;
            }
        }
        uint8_t *e = insert_slot(parent.node, parent.node->count);
        // insert_slot has already raised the count, so the new element is at count - 1. It
        // receives the child's largest key and serial, and then the child's index as its value,
        // which is the relation check_parent_element tests for.
        take_largest(tree, parent.node, parent.node->count - 1, node.node);
        set_element_value(tree, e, node.node->index);
        mark_modified(parent);
        NodeRef next;
        error = node_get(tree, level, node.node->right, log, &next);
        release(node);
        node = next;
    }
    release(node);
    // The last parent may be short, so it is merged into its left neighbour. This happens before
    // the next level is built, so the elements above are made from the final nodes. A short parent
    // without a left neighbour stays as it is and becomes the root in the next round.
    if (error == nullptr && parent.node->count < min_internal(tree) && parent.node->left != 0) {
        NodeRef left;
        error = node_get(tree, level + 1, parent.node->left, log, &left);
        if (error == nullptr && left) {
            node_merge_into_left(tree, left, parent);
        }
        release(left);
    }
    release(parent);
    return error;
}

errstack_t *finish_copy(bplustree_t *tree, log_t *log) {
    NodeRef current{tree->current_leaf_reference, tree->current_leaf};
    // The fields are cleared as the local reference takes over, so the leaf is released once and
    // the tree does not keep a pointer to it.
    tree->current_leaf_reference = nullptr;
    tree->current_leaf = nullptr;
    errstack_t *error = nullptr;
    // A short last leaf is merged before any parents exist, so build_level reads its keys from the
    // finished leaves. A copy that fits into one leaf has no left neighbour and is allowed to stay
    // short.
    if (current && current.node->count < min_leaf(tree) && current.node->left != 0) {
        NodeRef left;
        error = node_get(tree, 1, current.node->left, log, &left);
        if (error == nullptr && left) {
            node_merge_into_left(tree, left, current);
        }
        release(left);
    }
    release(current);
    uint64_t first = tree->first_root_index;
    // Builds one level per round until a level consists of a single node. If nothing was copied,
    // `first` is 0, the loop does not run and root_index stays 0.
    for (uint32_t level = 1; error == nullptr && first != 0; ++level) {
        uint64_t above = 0;
        error = build_level(tree, first, level, log, &above);
        // `first` is the only node at `level`, so it is the root and its level is the depth. For a
        // tree with one leaf this holds in the first round, giving levels = 1.
        if (error == nullptr && above == 0) {
            tree->root_index = first;
            tree->first_root_index = first;
            tree->levels = level;
            break;
        }
        first = above;
    }
    if (error != nullptr) {
        return error;
    }
    // Reached only when all levels are built. After a failure the tree stays in rebuild mode, and
    // bplustree_copy_into will not accept it as a destination again.
    tree->rebuild = 0;
    tree->building_level = 0;
    // The closing flush runs in another mode than the tree is set to. The old mode is put back
    // before the result is returned, so a failed flush does not change the setting.
    const uint32_t mode = tree->flush_mode;
    tree->flush_mode = BPLUSTREE_FLUSH_EACH;
    error = flush_locked(tree, false, false, log, nullptr);
    tree->flush_mode = mode;
    return error;
}

double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still gives the right sum: from 5.9 s to 7.1 s it is
    // 2 - 0.8 = 1.2. `start` must come from the same monotonic clock.
    const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    // The lower limit keeps the elements per second from being divided by zero after a very short
    // copy.
    return elapsed < 0.001 ? 0.001 : elapsed;
}

}  // namespace

}  // namespace bplustree_internal

errstack_t *bplustree_count(bplustree_t *tree, log_t *log, uint64_t *count) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(count != nullptr, "Passed NULL pointer.");
    *count = 0;
    // Taken before the stash is looked at, and held until return, so that the whole walk sees one
    // state of the tree.
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    return count_locked(tree, log, count);
}

// Stronger than bplustree_count: it compares links, levels, keys and serials on the way from the
// root to the leaves. A tree without a root passes with a count of 0.
errstack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(count != nullptr, "Passed NULL pointer.");
    *count = 0;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    // The amount of work is derived from the tree's limits and not from a count of its nodes: 4
    // levels at order 100 give 300. The test for 0 keeps the subtraction from going below zero.
    const uint64_t items = tree->max_levels > 0 ? (tree->max_levels - 1) * tree->internal_order : 0;
    trm_progress_t *progress = trm_progress_createf(log, items, nullptr, "Verifying %s", name_of(tree));
    trm_progress_start(progress);
    NodeRef root;
    errstack_t *error = root_of(tree, log, &root);
    if (error == nullptr && root) {
        // The root has neither a parent nor a left neighbour, so only its own content and a left
        // link of 0 are checked. This must pass before verify_levels reads elements from it.
        error = node_verify_links(tree, nullptr, 0, nullptr, root.node);
        if (error == nullptr && root.node->level == 1) {
            *count = root.node->count;
        } else if (error == nullptr) {
            error = verify_levels(tree, root, progress, log, count);
        }
    }
    release(root);
    trm_progress_finish(progress, error);
    trm_progress_destroy(progress);
    // Leaves are added up while the checks are still running, so a partial sum is wiped and
    // callers never see a count from a failed run.
    if (error != nullptr) {
        *count = 0;
    }
    return error;
}

// Unlike the count, a missing stash is no error here, since statistics_locked leaves those figures
// at 0.
void bplustree_get_statistics(bplustree_t *tree, bplustree_statistics_t *out) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(out != nullptr, "Passed NULL pointer.");
    Locked locked(tree);
    statistics_locked(tree, out);
}

errstack_t *bplustree_dump(bplustree_t *tree, log_t *log, os_t *stream, bool node_list) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(stream != nullptr, "Passed NULL pointer.");
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    uint64_t count = 0;
    // Done before the first line is printed, so a broken leaf chain gives an error and no
    // half-written report. The variant without locking is used because the lock is already held.
    if (errstack_t *error = count_locked(tree, log, &count)) {
        return error;
    }
    bplustree_statistics_t s;
    statistics_locked(tree, &s);
    auto ul = [](uint64_t v) { return static_cast<unsigned long>(v); };
    os_printf(stream, "Internal Order:                       %u\n", tree->internal_order);
    os_printf(stream, "Leaf Order:                           %u\n", tree->leaf_order);
    os_printf(stream, "Leaf Element count:                   %lu\n", ul(count));
    os_printf(stream, "Clean:                                %s\n", tree->clean ? "CLEAN" : "UNCLEAN");
    os_printf(stream, "Key Width (bytes):                    %u\n", tree->key_width);
    os_printf(stream, "User Data Length (bytes):             %u\n", tree->user_data_length);
    os_printf(stream, "On-disk Size (bytes):                 %lu\n", ul(trm_disk_stash_get_size(tree->stash)));
    os_printf(stream, "B+ Tree Depth (Level):                %u\n", tree->levels);
    os_printf(stream, "Maximum Node Cache Memory (bytes):    %lu\n", ul(s.maximum_node_cache_memory));
    os_printf(stream, "Current Node Cache Memory (bytes):    %lu\n", ul(s.current_node_cache_memory));
    os_printf(stream, "Maximum Journal Cache Memory (bytes): %lu\n", ul(s.maximum_journal_cache_memory));
    os_printf(stream, "Current Journal Cache Memory (bytes): %lu\n", ul(s.current_journal_cache_memory));
    os_printf(stream, "Leaf Node Cache Hit Count:            %lu\n", ul(s.leaf_hits));
    os_printf(stream, "Leaf Node Cache Miss Count:           %lu\n", ul(s.leaf_misses));
    os_printf(stream, "Leaf Node Cache Churn Count:          %lu\n", ul(s.leaf_churn));
    os_printf(stream, "Internal Node Cache Hit Count:        %lu\n", ul(s.internal_hits));
    os_printf(stream, "Internal Node Cache Miss Count:       %lu\n", ul(s.internal_misses));
    os_printf(stream, "Internal Node Cache Churn Count:      %lu\n", ul(s.internal_churn));
    return node_list ? dump_nodes(tree, stream, log) : nullptr;
}

// Adds the leaf holding the key and serial to the event, together with a description, and hands
// back a copy of the element's user data. *user_data must be null on entry and stays null if the
// leaf is not found, the event refuses the data or the tree stores no user data.
errstack_t *bplustree_quarantine_node(trm_quarantine_event_t *event, bplustree_t *tree, const block_t *key,
                                      uint32_t serial, block_t **user_data, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(user_data != nullptr && *user_data == nullptr, "Output pointer error.");
    TRM_ASSERT(key != nullptr && block_get_length(key) == tree->key_width, "Key not correct length.");
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    NodeRef leaf;
    uint32_t i = 0;
    const auto *key_bytes = static_cast<const uint8_t *>(block_get_address(key));
    errstack_t *error = find_exact(tree, key_bytes, serial, log, &leaf, &i);
    if (error != nullptr) {
        return error;
    }
    rope_t *hex = rope_create(nullptr);
    misc_bintohex(key_bytes, tree->key_width, hex);
    rope_t *description = rope_create_printf("B+ tree node containing key (%s), serial %u. ", rope_get_data(hex), serial);
    rope_destroy(hex);
    std::vector<uint8_t> block(tree->node_size, 0);
    // An empty `leaf` without an error means that the key was not found. The event is still given
    // a block of node_size bytes, which then carries the description.
    if (leaf) {
        rope_append_printf(description, "Taken from disk stash index %lu.", static_cast<unsigned long>(leaf.node->index));
        node_serialise(tree, leaf.node, block.data());
    } else {
        rope_append_string(description, "B+ tree node not found while searching.");
        // At most size - 1 bytes are copied into the zeroed block, so the text always ends in a
        // zero byte. With a node size of 4096 that is 4095 characters at most.
        memcpy(block.data(), rope_get_data(description),
               std::min<uint64_t>(rope_get_length(description), block.size() - 1));
    }
    error = trm_quarantine_event_attach_data(event, log, rope_get_data(description), block.data(), block.size());
    rope_destroy(description);
    if (error == nullptr && leaf && tree->user_data_length > 0) {
        *user_data = block_create_copy(element_user_data(tree, element(leaf.node, i)), tree->user_data_length);
    }
    // Must come after the user data has been copied, since element_user_data points into the leaf.
    release(leaf);
    return error;
}

// Reads the source in ascending order, appends each element to the rightmost leaf of the empty
// destination and lets finish_copy put the upper levels on top. Only the destination is locked
// here; the source is reached through its public functions.
errstack_t *bplustree_copy_into(bplustree_t *source, bplustree_t *destination, log_t *log, const char *description,
                                bplustree_convert_fn convert) {
    using namespace bplustree_internal;
    bplustree_check(source, TRM_CHECK_GUARDS);
    bplustree_check(destination, TRM_CHECK_GUARDS);
    TRM_ASSERT(source != destination, "Tree is not empty.");
    bplustree_t *t = destination;
    Locked locked(t);
    TRM_ASSERT(source->key_width == t->key_width, "Key widths in trees do not match.");
    TRM_ASSERT(t->user_data_length >= source->user_data_length, "User data space too small in destination tree.");
    TRM_ASSERT(!t->rebuild, "Tree is already in rebuild mode.");
    TRM_ASSERT(t->root_index == 0, "Tree is not empty.");
    // Tested before rebuild mode is switched on, so this refusal leaves the destination as it was.
    if (t->stash == nullptr) {
        return not_repaired();
    }
    t->rebuild = 1;
    t->building_level = 1;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bplustree_iterator_t *it = nullptr;
    trm_progress_t *progress = nullptr;
    uint64_t total = 0;
    uint64_t copied = 0;
    errstack_t *error = bplustree_iterator_create(source, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
    if (error == nullptr) {
        error = bplustree_count(source, log, &total);
    }
    if (error == nullptr) {
        progress = trm_progress_create(log, description, total, nullptr);
        trm_progress_start(progress);
    }
    // One buffer serves all elements: first the key, then the fixed part with serial and value,
    // then the user data, in the layout that append copies into a leaf.
    std::vector<uint8_t> e(t->key_width + BPLUSTREE_ELEMENT_OVERHEAD + t->user_data_length);
    block_t converted;
    // `converted` points into the element buffer itself, so whatever is written through it lands
    // in the element without another copy. With no user data in the destination it is null with
    // length 0.
    block_set(&converted, t->user_data_length > 0 ? e.data() + t->key_width + BPLUSTREE_ELEMENT_OVERHEAD : nullptr,
              t->user_data_length);
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        const block_t *key = bplustree_iterator_get_key(it);
        const block_t *user_data = bplustree_iterator_get_user_data(it);
        memcpy(e.data(), block_get_address(key), t->key_width);
        set_element_serial(t, e.data(), bplustree_iterator_get_serial(it));
        set_element_value(t, e.data(), bplustree_iterator_get_value(it));
        // The buffer still has the previous element's user data in it, so a convert function has
        // to write the full length through `converted`. It is also called when the destination
        // stores no user data.
        if (convert != nullptr) {
            error = convert(user_data, &converted, log);
        } else if (t->user_data_length > 0) {
            const uint64_t n = block_get_length(user_data);
            if (n > 0) {
                memcpy(block_get_address(&converted), block_get_address(user_data), n);
            }
            // Clears what the shorter source data leaves over: going from 4 bytes to 8, the last 4
            // become zero and do not keep bytes from the element before. The length check at the
            // top keeps the subtraction from going below zero.
            memset(static_cast<uint8_t *>(block_get_address(&converted)) + n, 0, t->user_data_length - n);
        }
        if (error != nullptr) {
            break;
        }
        count_change(t);
        error = append_leaf_element(t, e.data(), log);
        if (error == nullptr) {
            copied += 1;
            error = bplustree_iterator_next(it, log);
        }
        if (error == nullptr) {
            // A stop arrives here as an error, which ends the loop and skips finish_copy, so the
            // destination has leaves but no root.
            error = progressed(progress, 1);
        }
    }
    if (error == nullptr) {
        error = finish_copy(t, log);
    }
    if (error == nullptr) {
        const double seconds = seconds_since(start);
        note(log, LOG_LEVEL_DEBUG, "Upgraded %lu elements in %.3f seconds (%.3f elements/second).",
             static_cast<unsigned long>(copied), seconds, static_cast<double>(copied) / seconds);
    }
    if (it != nullptr) {
        bplustree_iterator_destroy(it);
    }
    // Still null if creating the iterator or counting the source failed, as the progress is
    // created only once the total is known.
    if (progress != nullptr) {
        trm_progress_finish(progress, error);
        trm_progress_destroy(progress);
    }
    return error;
}
