// The B+ tree's read and growing paths: nodes through the caches, search by (key, serial),
// parents and largest keys, insert with serials and splits, update and the point lookups.
#include <math.h>
#include <string.h>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/misc.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "lib_trelmoor_c/trm_disk_stash.h"

namespace bplustree_internal {

namespace {

// The index of the child of `node` on the way down to (key, serial), as a search with the
// greater flag goes: through the first element not below it, or the last one.
uint64_t child_towards(const bplustree_t *tree, const node_t *node, const uint8_t *key, uint32_t serial,
                       uint32_t *lower) {
    uint32_t i = 0;
    bool exact = false;
    if (!node_search(tree, node, key, serial, true, &i, &exact, lower)) {
        // Every element is below the wanted one, so the way down is the last child; a new largest
        // key therefore ends up in the rightmost leaf. The count must not be zero here or the
        // subtraction would wrap, which is why descend turns away empty internal nodes first.
        i = node->count - 1;
    }
    // A search that used the prefixes filled the children beside them: the child's index is then
    // read without waiting for the element's line.
    if (node->prefixes_valid && node->children != nullptr) {
        return node->children[i];
    }
    return element_value(tree, element(node, i));
}

// A cached internal node without a reference: a descent reads only the child's index from it
// before it moves on, and nothing is dropped from the caches in between.
node_t *peek(bplustree_t *tree, uint32_t level, uint64_t index) {
    trm_cache_lib_t *cache = cache_for(tree, level);
    // Promoted before it is checked: a node that fails the check is read again at once, which
    // promotes it too.
    auto *node = static_cast<node_t *>(trm_cache_lib_get_item_promoted(cache, index));
    if (node != nullptr) {
        // The prefetch is sized for internal_order + 1 elements because split lets an internal
        // node hold one too many until it is split itself. A leaf is split before it takes an
        // element, so it stays within leaf_order.
        node_prefetch_head(node, level, level == 1 ? tree->leaf_order : tree->internal_order + 1);
    }
    // A null result is not yet an error: descend then goes through node_get, which loads the node
    // or reports what is wrong with it. An empty leaf passes, since only internal nodes need a
    // child to follow.
    if (node == nullptr || node->level != level || (level > 1 && node->count == 0)) {
        return nullptr;
    }
    (level == 1 ? tree->leaf_hits : tree->internal_hits) += 1;
    return node;
}

// The node at `level` on the way down to (key, serial). Unpinned, it comes without a reference:
// good for a read that is done with it before anything enters the caches.
errstack_t *descend(bplustree_t *tree, const uint8_t *key, uint32_t serial, uint32_t level, log_t *log, NodeRef *out,
                    uint32_t *lower, bool pin = true) {
    *out = {};
    uint64_t index = tree->root_index;
    uint32_t at = tree->levels;
    // Level 0 keeps the loop running through level 1, so an unpinned descent returns from inside
    // the loop and does not reach the node_get after it. The level passed in is ignored in that
    // case.
    if (!pin) {
        level = 0;
    }
    // With three levels and a target of level 1, the loop reads the nodes at levels 3 and 2 only
    // for their child indexes, and the pinned node_get below fetches the leaf.
    while (at > level && at > 0) {
        if (at == 1) {
            // Only an unpinned descent gets here: the leaf itself.
            if (node_t *leaf = peek(tree, 1, index)) {
                *out = {nullptr, leaf};
                return nullptr;
            }
            NodeRef read;
            if (errstack_t *error = node_get(tree, 1, index, log, &read)) {
                return error;
            }
            if (!read) {
                return bplustree_corruption("Element does not point to node.");
            }
            *out = {nullptr, read.node};
            // The reference goes but the pointer is handed out: the node stays in the cache until
            // a later node_cache_insert picks it to make room, so the caller must finish with it
            // before loading anything else.
            release(read);
            return nullptr;
        }
        const node_t *node = peek(tree, at, index);
        if (node != nullptr) {
            index = child_towards(tree, node, key, serial, lower);
            at -= 1;
            continue;
        }
        NodeRef read;
        if (errstack_t *error = node_get(tree, at, index, log, &read)) {
            return error;
        }
        if (!read) {
            return bplustree_corruption("Element does not point to node.");
        }
        if (read.node->count == 0) {
            release(read);
            return bplustree_corruption("B+ Tree node with no elements.");
        }
        index = child_towards(tree, read.node, key, serial, lower);
        release(read);
        at -= 1;
    }
    if (errstack_t *error = node_get(tree, at, index, log, out)) {
        return error;
    }
    // node_get treats index 0 as "no node" and returns no error for it. On a way down, a child
    // index of 0 means a damaged tree, so it is turned into an error here.
    if (!*out) {
        return bplustree_corruption("Element does not point to node.");
    }
    return nullptr;
}

// Splits the full leaf upward: each full node P gives its first half to a new node Q put
// before it, and the parent gets an element for Q; a full root gets a new root above it.
errstack_t *split(bplustree_t *tree, const NodeRef &leaf, log_t *log) {
    // The loop works on its own reference and releases it in each round, so the caller still has
    // to release the leaf it passed in.
    NodeRef p = copy_of(leaf);
    for (;;) {
        mark_modified(p);
        NodeRef parent;
        uint32_t f = 0;
        errstack_t *error = nullptr;
        // The root has no parent to take the element for q, so a new one is made a level higher
        // with p as its only child. f stays 0, and q is later put in front of p like in any other
        // parent.
        if (is_root(tree, p.node)) {
            error = node_create_new(tree, p.node->level + 1, &parent);
            if (error == nullptr) {
                uint8_t *e = insert_slot(parent.node, 0);
                take_largest(tree, parent.node, 0, p.node);
                set_element_value(tree, e, p.node->index);
                tree->root_index = parent.node->index;
                tree->levels += 1;
            }
        } else {
            error = node_get_parent(tree, p.node, false, log, &parent, &f);
        }
        // The left sibling, if there is one, is fetched before anything is moved because its right
        // link must be turned to q.
        NodeRef w;
        if (error == nullptr && p.node->left != 0) {
            error = node_get(tree, p.node->level, p.node->left, log, &w);
            if (error == nullptr && !w) {
                error = bplustree_corruption("B+ Tree left sibling node has different index.");
            }
        }
        NodeRef q;
        if (error == nullptr) {
            error = node_create_new(tree, p.node->level, &q);
        }
        // Everything in a round that can fail lies above this point. Elements and sibling links
        // change only below it, so an error leaves p's own elements and links as they were in this
        // round.
        if (error != nullptr) {
            release(w);
            release(parent);
            release(p);
            return error;
        }
        const uint32_t order = p.node->level == 1 ? tree->leaf_order : tree->internal_order;
        // Half the order, rounded up, moves out: a full leaf of order 5 gives 3 elements to q and
        // keeps 2. An internal node arrives with one more than its order, so with order 4 it has
        // 5, gives 2 and keeps 3.
        move_elements(p.node, 0, static_cast<uint32_t>(ceil(order * 0.5)), q.node, 0);
        q.node->right = p.node->index;
        // q must take over p's left link before the next line overwrites it. The chain goes from
        // w, p to w, q, p.
        q.node->left = p.node->left;
        p.node->left = q.node->index;
        if (w) {
            w.node->right = q.node->index;
            mark_modified(w);
        }
        // q goes in at p's place and pushes p's element one to the right: with p at 2, q gets 2
        // and p moves to 3. p's element needs no change, because p gave away its lower half and
        // keeps its largest key.
        uint8_t *e = insert_slot(parent.node, f);
        take_largest(tree, parent.node, f, q.node);
        set_element_value(tree, e, q.node->index);
        mark_modified(parent);
        release(w);
        release(q);
        release(p);
        // The parent may now hold internal_order + 1 elements. If so, its reference passes to p
        // and the next round splits it the same way, up to a new root if need be.
        if (parent.node->count <= tree->internal_order) {
            release(parent);
            return nullptr;
        }
        p = parent;
    }
}

// Adds an element behind all others with the same key and gives it the next serial. The search for
// BPLUSTREE_SERIAL_LAST leaves in lower the highest serial the key has so far, or 0: with serials
// 1, 2 and 4 present the new one gets 5, and a new key gets 1. When the key's last element ends
// the leaf to the left, lower comes from an internal node's element on the way down.
errstack_t *insert_locked(bplustree_t *tree, const uint8_t *key, const uint8_t *user_data, uint64_t value, log_t *log,
                          uint32_t *serial) {
    NodeRef leaf;
    uint32_t i = 0;
    bool exact = false;
    uint32_t lower = 0;
    if (errstack_t *error = search(tree, key, BPLUSTREE_SERIAL_LAST, true, log, &leaf, &i, &exact, &lower)) {
        return error;
    }
    // An empty tree gives no leaf and no error. The first leaf becomes the root at level 1;
    // first_root_index keeps its index, while root_index moves on when a split adds a level.
    if (!leaf) {
        if (errstack_t *error = node_create_new(tree, 1, &leaf)) {
            return error;
        }
        fill_element(tree, insert_slot(leaf.node, 0), key, 1, value, user_data, tree->user_data_length);
        tree->root_index = leaf.node->index;
        tree->first_root_index = leaf.node->index;
        tree->levels = 1;
        release(leaf);
        *serial = 1;
        return nullptr;
    }
    // Splitting comes before inserting, so there is room for the slot afterwards. The position
    // found earlier no longer holds, since the first half of the leaf now sits in another node,
    // and the search is run again from the root.
    if (leaf.node->count >= tree->leaf_order) {
        errstack_t *error = split(tree, leaf, log);
        release(leaf);
        if (error == nullptr) {
            lower = 0;
            error = search(tree, key, BPLUSTREE_SERIAL_LAST, true, log, &leaf, &i, &exact, &lower);
        }
        if (error != nullptr) {
            return error;
        }
    }
    // An exact hit means the key already has an element with the last possible serial, so there is
    // no number left to hand out.
    if (exact) {
        release(leaf);
        rope_t *hex = rope_create(nullptr);
        misc_bintohex(key, tree->key_width, hex);
        errstack_t *error =
            es_create(BPLUSTREE_SERIALS_EXHAUSTED, "B+ tree no remaining serial numbers for key %s.", rope_get_data(hex));
        rope_destroy(hex);
        return error;
    }
    const uint32_t next = lower + 1;
    fill_element(tree, insert_slot(leaf.node, i), key, next, value, user_data, tree->user_data_length);
    mark_modified(leaf);
    // The elements above hold each child's largest key and serial, so they must follow when the
    // new element becomes the last in its leaf. A root leaf has nothing above it.
    if (i == leaf.node->count - 1 && !is_root(tree, leaf.node)) {
        if (errstack_t *error = propagate_max_key(tree, leaf, log)) {
            // Takes the new element out again, so that an insert that reports an error does not
            // leave it in the leaf.
            remove_elements(leaf.node, i, 1);
            release(leaf);
            return error;
        }
    }
    release(leaf);
    *serial = next;
    return nullptr;
}

// Keys are compared and copied as key_width raw bytes with no further length check, so a shorter
// block would be read past its end. A wrong key is the caller's mistake and stops at an assertion
// instead of returning an error.
void check_key(const bplustree_t *tree, const block_t *key, const char *text) {
    TRM_ASSERT(key != nullptr && block_get_address(key) != nullptr, "Can't insert NULL key value");
    TRM_ASSERT(block_get_length(key) == tree->key_width, "%s", text);
}

// A tree without user data accepts anything here, null included, since its elements have no room
// for it.
void check_user_data(const bplustree_t *tree, const block_t *user_data) {
    if (tree->user_data_length == 0) {
        return;
    }
    TRM_ASSERT(user_data != nullptr && block_get_address(user_data) != nullptr, "User data required, but is NULL!");
    TRM_ASSERT(block_get_length(user_data) == tree->user_data_length,
               "User data length not the same as the B+ tree's.");
}

const uint8_t *bytes_of(const block_t *block) {
    return block != nullptr ? static_cast<const uint8_t *>(block_get_address(block)) : nullptr;
}

}  // namespace

// Leaves are at level 1 and have a cache of their own, so loading many leaves does not push
// internal nodes out.
trm_cache_lib_t *cache_for(const bplustree_t *tree, uint32_t level) {
    return level == 1 ? tree->leaf_cache : tree->internal_cache;
}

// The copy counts as a reference of its own: both it and the original have to be released.
NodeRef copy_of(const NodeRef &node) {
    return NodeRef{trm_cache_lib_reference_create_copy(node.ref), node.node};
}

// Works on an empty NodeRef and on an unpinned one, which has a node but no reference. Clearing it
// makes a second release do nothing, so error paths can release whatever they may have reached.
void release(NodeRef &node) {
    if (node.ref != nullptr) {
        trm_cache_lib_release(node.ref);
    }
    node = {};
}

// Needs a NodeRef with a reference, since the lock is taken through it; a leaf from an unpinned
// search will not do. The prefixes are dropped on each call, even when the node is already marked.
void mark_modified(NodeRef &node) {
    drop_prefixes(node.node);
    // The lock is taken once, when the node goes from unmodified to modified, however many changes
    // follow.
    if (!node.node->modified) {
        node.node->modified = 1;
        trm_cache_lib_lock(node.ref);
    }
}

// Puts a node in the cache for its level, destroying the lowest one there if the cache is full.
// Pointers held without a reference can go stale here. The node given up must be unmodified, as
// its changes would be lost with it.
void node_cache_insert(bplustree_t *tree, node_t *node, trm_cache_lib_reference_t **ref) {
    trm_cache_lib_t *cache = cache_for(tree, node->level);
    TRM_ASSERT(!trm_cache_lib_contains(cache, node->index), "Duplicate node in memory.");
    if (trm_cache_lib_is_full(cache)) {
        trm_cache_lib_reference_t *lowest = nullptr;
        trm_cache_lib_get_lowest(cache, false, &lowest);
        TRM_ASSERT(lowest != nullptr, "Full cache, but nothing to drop.");
        TRM_ASSERT(!static_cast<node_t *>(trm_cache_lib_reference_get_item(lowest))->modified,
                   "Attempt to drop modified node.");
        void *item = nullptr;
        trm_cache_lib_drop_release(lowest, &item);
        node_destroy(static_cast<node_t *>(item));
        (node->level == 1 ? tree->leaf_churn : tree->internal_churn) += 1;
    }
    trm_cache_lib_insert(cache, node->index, node, ref);
}

// Gives a referenced node from the cache or, on a miss, from the stash. Index 0 gives an empty
// NodeRef without an error, so callers that need a node must test for it.
errstack_t *node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *, NodeRef *out) {
    *out = {};
    if (index == 0) {
        return nullptr;
    }
    trm_cache_lib_t *cache = cache_for(tree, level);
    trm_cache_lib_reference_t *ref = nullptr;
    trm_cache_lib_get_reference(cache, index, &ref);
    if (ref != nullptr) {
        (level == 1 ? tree->leaf_hits : tree->internal_hits) += 1;
        auto *node = static_cast<node_t *>(trm_cache_lib_reference_get_item(ref));
        node_prefetch_head(node, level, level == 1 ? tree->leaf_order : tree->internal_order + 1);
        // The internal cache holds all levels above the leaves, so a wrong child index can hit a
        // node that is cached but belongs to another level.
        if (node->level != level) {
            trm_cache_lib_release(ref);
            return bplustree_corruption("Deserializing B+ node with wrong level.");
        }
        *out = {ref, node};
        return nullptr;
    }
    (level == 1 ? tree->leaf_misses : tree->internal_misses) += 1;
    // Each miss reads into the tree's single node_buffer, so a block has to be deserialised before
    // the next read overwrites it. The lock held by the public calls keeps two reads apart.
    block_t buffer;
    block_set(&buffer, tree->node_buffer, tree->node_size);
    if (errstack_t *error = map_stash_error(trm_disk_stash_read_block(tree->stash, tree->stats, index, &buffer))) {
        return error;
    }
    node_t *node = nullptr;
    if (errstack_t *error = node_deserialise(tree, static_cast<const uint8_t *>(tree->node_buffer), level, index, &node)) {
        return error;
    }
    node->on_disk = 1;
    node_cache_insert(tree, node, &ref);
    *out = {ref, node};
    return nullptr;
}

errstack_t *node_create_new(bplustree_t *tree, uint32_t level, NodeRef *out) {
    *out = {};
    uint64_t index = 0;
    if (errstack_t *error = map_stash_error(trm_disk_stash_allocate(tree->stash, &index))) {
        return error;
    }
    // A block handed out while a node holds it can only come from a damaged free list.
    if (trm_cache_lib_contains(tree->leaf_cache, index) || trm_cache_lib_contains(tree->internal_cache, index)) {
        return bplustree_corruption("Duplicate node in memory.");
    }
    node_t *node = node_new(tree, level, index);
    node_cache_insert(tree, node, &out->ref);
    out->node = node;
    // A new node is marked modified from the start: its contents exist only in memory, and
    // dropping it from the cache would lose them.
    mark_modified(*out);
    return nullptr;
}

namespace {

// Puts the first byte highest, so comparing two prefixes as numbers orders them as memcmp orders
// the bytes: 00 00 01 00 gives 256 and 00 00 00 FF gives 255. The key must have at least four
// bytes.
inline uint32_t bplustree_key_prefix(const uint8_t *key) {
    return (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
}

// Narrows [low, high) to the elements whose keys start with the key's first four bytes: those
// before start lower, those after higher, whatever the rest of the key and the serial. A node
// is larger than the processor's caches hold for long and a lookup would wait on memory for
// each halving over the elements; the prefixes take a few lines, all asked for at once. The
// prefixes are taken only from a node that no change is pending on: a change marks its node
// modified and drops them, and the flush that clears the mark leaves them dropped.
void bplustree_narrow_by_prefix(const node_t *node, uint32_t key_width, const uint8_t *key, uint32_t *low,
                                uint32_t *high) {
    const uint32_t count = node->count;
    uint32_t *prefixes = node->prefixes;
    if (!node->prefixes_valid) {
        for (uint32_t i = 0; i < count; ++i) {
            prefixes[i] = bplustree_key_prefix(element(node, i));
        }
        if (node->children != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                // The value follows the key and four more bytes, as eight bytes in little-endian
                // order; with a key width of 16 it is read from offset 20.
                node->children[i] = en_get_le8(element(node, i) + key_width + 4);
            }
        }
        // Searches hold the tree's mutex: the node is theirs to annotate.
        const_cast<node_t *>(node)->prefixes_valid = 1;
    }
    // The first prefix not below the key's. The halvings take no branch on the data: random keys
    // would make every one a guess that fails half the time.
    const uint32_t wanted = bplustree_key_prefix(key);
    uint32_t first = 0;
    if (count > 0) {
        const uint32_t *base = prefixes;
        uint32_t n = count;
        while (n > 1) {
            const uint32_t half = n / 2;
            // The comparison gives 1 or 0, and subtracting it from zero gives a mask of all ones
            // or none, so base moves by half or stays. With prefixes 10, 20, 20, 30 and 20 wanted,
            // base stays at 10 throughout, and the last comparison makes first 1.
            base += half & (0u - static_cast<uint32_t>(base[half] < wanted));
            n -= half;
        }
        first = static_cast<uint32_t>(base - prefixes) + (*base < wanted ? 1u : 0u);
    }
    // Walks over the run of equal prefixes, in that example to 3, giving the range from 1 up to 3.
    // If none is equal the range is empty, and node_search takes first as the position without
    // comparing a whole key.
    uint32_t past = first;
    while (past < count && prefixes[past] == wanted) {
        ++past;
    }
    *low = first;
    *high = past;
}

}  // namespace

// Finds the first element not below (key, serial); a serial of 0 stands for any serial. With
// (A,1), (A,3), (B,1) a search for (A,2) gives position 1, not exact, lower 1. The result is true
// for an exact hit or, with greater set, for any position inside the node. The position is set
// either way and equals the count when all elements are below.
bool node_search(const bplustree_t *tree, const node_t *node, const uint8_t *key, uint32_t serial, bool greater,
                 uint32_t *position, bool *exact, uint32_t *lower) {
    const uint32_t kw = tree->key_width;
    uint32_t low = 0;
    uint32_t high = node->count;
    // The prefix needs four key bytes, and a modified node has no prefixes to use. In both cases
    // the halving below runs over the whole node.
    if (kw >= 4 && !node->modified) {
        bplustree_narrow_by_prefix(node, kw, key, &low, &high);
    }
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const uint8_t *e = element(node, middle);
        const int c = memcmp(e, key, kw);
        // With serial 0 an element with the same key is not below, so the halving closes in on the
        // key's lowest serial.
        if (c < 0 || (c == 0 && serial != 0 && element_serial(tree, e) < serial)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    *position = low;
    *exact = false;
    if (low < node->count) {
        const uint8_t *e = element(node, low);
        *exact = memcmp(e, key, kw) == 0 && (serial == 0 || element_serial(tree, e) == serial);
    }
    // Elements are sorted by key, then serial, so the one just before the position has the next
    // lower serial if its key is the same. Otherwise lower is left alone, which keeps a value
    // found higher up on the way down.
    if (serial != 0 && low > 0) {
        const uint8_t *before = element(node, low - 1);
        if (memcmp(before, key, kw) == 0) {
            *lower = element_serial(tree, before);
        }
    }
    return *exact || (greater && low < node->count);
}

errstack_t *search(bplustree_t *tree, const uint8_t *key, uint32_t serial, bool greater, log_t *log, NodeRef *leaf,
                   uint32_t *position, bool *exact, uint32_t *lower, bool pin) {
    *leaf = {};
    *position = 0;
    *exact = false;
    *lower = 0;
    // An empty tree is no error: the caller gets an empty leaf and position 0.
    if (tree->root_index == 0) {
        return nullptr;
    }
    if (errstack_t *error = descend(tree, key, serial, 1, log, leaf, lower, pin)) {
        return error;
    }
    // The result is not needed: exact tells a hit, and a position equal to the count is where
    // insert_locked puts an element larger than all in the leaf.
    node_search(tree, leaf->node, key, serial, greater, position, exact, lower);
    return nullptr;
}

errstack_t *find_exact(bplustree_t *tree, const uint8_t *key, uint32_t serial, log_t *log, NodeRef *leaf,
                       uint32_t *position, bool pin) {
    bool exact = false;
    uint32_t lower = 0;
    errstack_t *error = search(tree, key, serial, false, log, leaf, position, &exact, &lower, pin);
    // A missing element is reported as an empty leaf with no error, so callers test the leaf and
    // not the position.
    if (error != nullptr || !exact) {
        release(*leaf);
    }
    return error;
}

// The parent is found by searching from the root for the node's first element and stopping one
// level above the node. The root gives an empty parent without an error; other nodes need at least
// one element to search with.
errstack_t *node_get_parent(bplustree_t *tree, const node_t *node, bool check, log_t *log, NodeRef *parent,
                            uint32_t *position) {
    *parent = {};
    *position = 0;
    if (is_root(tree, node)) {
        return nullptr;
    }
    TRM_ASSERT(tree->root_index != 0 && node->level <= tree->levels, "B+ tree node above the root.");
    TRM_ASSERT(node->count > 0, "B+ tree node with no elements has no parent.");
    if (node->level == tree->levels) {
        return bplustree_corruption("B+ Tree non-root node has root level.");
    }
    const uint8_t *first = element(node, 0);
    uint32_t lower = 0;
    NodeRef above;
    if (errstack_t *error = descend(tree, first, element_serial(tree, first), node->level + 1, log, &above, &lower)) {
        return error;
    }
    uint32_t i = 0;
    bool exact = false;
    if (!node_search(tree, above.node, first, element_serial(tree, first), true, &i, &exact, &lower)) {
        i = above.node->count - 1;
    }
    // If the search by key leads to a different child, the parent's elements are scanned for the
    // node's index. Only when none has it is the tree reported as damaged.
    if (element_value(tree, element(above.node, i)) != node->index) {
        uint32_t j = 0;
        while (j < above.node->count && element_value(tree, element(above.node, j)) != node->index) {
            ++j;
        }
        if (j == above.node->count) {
            release(above);
            errstack_t *error = bplustree_corruption("B+ Tree error searching for index.");
            es_push(error, "Error finding parent node.");
            return error;
        }
        i = j;
    }
    // The parent's element must equal the node's last element in key and serial. propagate_max_key
    // asks for no check, because it comes here precisely when the two may differ.
    if (check) {
        const uint8_t *e = element(above.node, i);
        const uint8_t *last = last_element(node);
        const char *text = memcmp(e, last, tree->key_width) != 0 ? "B+ Tree child node key inconsistent."
                           : element_serial(tree, e) != element_serial(tree, last)
                               ? "B+ Tree child node serial number inconsistent."
                               : nullptr;
        if (text != nullptr) {
            release(above);
            return bplustree_corruption("%s", text);
        }
    }
    *parent = above;
    *position = i;
    return nullptr;
}

// Copies a node's largest key and serial into its parent's element and climbs while that can
// matter. The caller keeps its own reference to the node.
errstack_t *propagate_max_key(bplustree_t *tree, const NodeRef &node, log_t *log) {
    NodeRef current = copy_of(node);
    while (!is_root(tree, current.node) && current.node->count > 0) {
        NodeRef parent;
        uint32_t f = 0;
        if (errstack_t *error = node_get_parent(tree, current.node, false, log, &parent, &f)) {
            release(current);
            return error;
        }
        take_largest(tree, parent.node, f, current.node);
        mark_modified(parent);
        release(current);
        current = parent;
        // The parent's largest element changed only if the child is its last one. For a child at 2
        // of 5 elements the climb ends here; at 4 it goes on to the next level.
        if (f != parent.node->count - 1) {
            break;
        }
    }
    release(current);
    return nullptr;
}

void node_free(bplustree_t *tree, NodeRef &node) {
    // The stash reads its overflow lists from the data file; a failure there leaves the block
    // unused until the stash's allocator is next rebuilt, which loses nothing.
    if (errstack_t *error = trm_disk_stash_free(tree->stash, node.node->index)) {
        es_destroy(error);
    }
    void *item = nullptr;
    // The drop uses up the reference and hands back the node to be destroyed, so the NodeRef is
    // cleared by hand; calling release on it would give the reference back twice.
    trm_cache_lib_drop_release(node.ref, &item);
    node_destroy(static_cast<node_t *>(item));
    node = {};
}

}  // namespace bplustree_internal

// Adds the element even if the key is already there, telling equal keys apart by the serial it
// returns. On any error returned the serial is 0.
errstack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data, uint64_t value,
                             log_t *log, uint32_t *serial) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(serial != nullptr, "Passed NULL pointer.");
    check_key(tree, key, "Key length not the same as the B+ tree's.");
    check_user_data(tree, user_data);
    *serial = 0;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    count_change(tree);
    errstack_t *error = insert_locked(tree, bytes_of(key), bytes_of(user_data), value, log, serial);
    if (error != nullptr) {
        es_set_code(error, BPLUSTREE_WRITE_FAILED);
    }
    // after_change also runs after a failed insert and decides the final error. It can fail when
    // the insert itself succeeded, so the serial already stored is taken back below.
    error = after_change(tree, error, false, log);
    if (error != nullptr) {
        *serial = 0;
    }
    return error;
}

// Replaces only the user data of one element. Key, serial and value stay, so the order and the
// largest keys above remain right and no parent is touched.
errstack_t *bplustree_update(bplustree_t *tree, const block_t *key, uint32_t serial, const block_t *user_data,
                             bool deferrable, log_t *log) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    check_key(tree, key, "Key length not the same as the B+ tree's.");
    check_user_data(tree, user_data);
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    count_change(tree);
    NodeRef leaf;
    uint32_t i = 0;
    errstack_t *error = find_exact(tree, bytes_of(key), serial, log, &leaf, &i);
    if (error == nullptr && leaf) {
        if (tree->user_data_length > 0) {
            memcpy(element_user_data(tree, element(leaf.node, i)), bytes_of(user_data), tree->user_data_length);
        }
        mark_modified(leaf);
    } else if (error == nullptr) {
        error = es_create(BPLUSTREE_NOT_FOUND, "Couldn't find element to update header in B+ tree.");
    }
    release(leaf);
    return after_change(tree, error, deferrable, log);
}

// A key that is not there is no error: found stays false and the requested outputs stay 0, while
// user_data is left untouched. Serial, value and user_data may each be null if not wanted.
errstack_t *bplustree_lookup(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial, uint64_t *value,
                             block_t *user_data, bool *found) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    check_key(tree, key, "Key not correct length.");
    // The block must have the tree's exact length because the user data is copied straight into
    // it.
    TRM_ASSERT(user_data == nullptr || block_get_length(user_data) == tree->user_data_length,
               "Header not correct length.");
    TRM_ASSERT(found != nullptr, "Passed NULL pointer.");
    *found = false;
    if (serial != nullptr) {
        *serial = 0;
    }
    if (value != nullptr) {
        *value = 0;
    }
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    NodeRef leaf;
    uint32_t i = 0;
    // Nothing enters the caches before the element is copied out: the leaf needs no reference.
    errstack_t *error = find_exact(tree, bytes_of(key), BPLUSTREE_SERIAL_ANY, log, &leaf, &i, false);
    if (error == nullptr && leaf) {
        uint8_t *e = element(leaf.node, i);
        *found = true;
        if (serial != nullptr) {
            *serial = element_serial(tree, e);
        }
        if (value != nullptr) {
            *value = element_value(tree, e);
        }
        if (user_data != nullptr && tree->user_data_length > 0) {
            memcpy(block_get_address(user_data), element_user_data(tree, e), tree->user_data_length);
        }
    }
    release(leaf);
    return error;
}

errstack_t *bplustree_lookup_value(bplustree_t *tree, const block_t *key, log_t *log, uint64_t *value, bool *found) {
    return bplustree_lookup(tree, key, log, nullptr, value, nullptr, found);
}

// The root's last element carries the largest key of the whole tree, so one node is read however
// deep the tree is. This relies on propagate_max_key having kept that element current. An empty
// tree leaves the key null without an error.
errstack_t *bplustree_get_last_key(bplustree_t *tree, log_t *log, block_t **key) {
    using namespace bplustree_internal;
    bplustree_check(tree, TRM_CHECK_GUARDS);
    TRM_ASSERT(key != nullptr, "Passed NULL pointer.");
    *key = nullptr;
    Locked locked(tree);
    if (tree->stash == nullptr) {
        return not_repaired();
    }
    NodeRef root;
    if (errstack_t *error = node_get(tree, tree->levels, tree->root_index, log, &root)) {
        return error;
    }
    if (root && root.node->count > 0) {
        *key = block_create_copy(last_element(root.node), tree->key_width);
    }
    release(root);
    return nullptr;
}
