// The index tree: the trie that maps an index key to its cycle, its numbering and its file.
#include "dunmere/lib/dun_index_tree.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_index_mask.h"
#include "dunmere/lib/dun_log.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_queue.h"
#include "lib_trelmoor_c/trm_random.h"

// A node of the tree (outside the anonymous namespace: the tree object holds it).
struct dun_index_tree_node {
    uint32_t guard;
    // 1 for a leaf, 0 for a branch. A freshly zeroed node therefore counts as a branch without
    // children, which dun_index_tree_add_leaf relies on.
    uint8_t leaf;
    dun_index_tree_node *left;    // next bit 1
    dun_index_tree_node *right;   // next bit 0
    int32_t cycle;                // -1 for a branch
    uint64_t entries;
    // Compared with entries by dun_index_tree_over_threshold to tell when a leaf is full enough; a
    // branch keeps 0.
    uint64_t threshold;
    uint32_t mask_bits;
    // The turns from the root to this leaf, first turn in the top bit, 1 for left. Left, right,
    // left gives 0xA000000000000000 with mask_bits 3; the bits below stay 0.
    uint64_t mask;
};

// The trie and the cycles table are two views of the same leaves: the root owns the nodes, the
// table only points at them. Whoever replaces or renumbers a leaf must set its slot too, or
// lookups by number reach the wrong node. The statistics and settings are borrowed and must
// outlive the tree.
struct dun_index_tree {
    uint32_t head_guard;
    rope_t *path;
    dun_statistics_t *statistics;
    const dun_settings_t *settings;
    // Size of the tree file as last read or written, or as a rebuild expects it; the disk
    // statistic is moved by the difference from this.
    uint64_t file_bytes;
    uint32_t cycle_count;
    uint64_t node_count;
    dun_index_tree_node *root;
    uint64_t depth;    // height: a single leaf is 1
    array_t *cycles;   // dun_index_tree_node *, by cycle number
    uint32_t tail_guard;
};

namespace {

// Two 32 bit numbers, the cycle count and the node count.
constexpr uint32_t kIndexTreeHeaderBytes = 8;
constexpr uint32_t kIndexTreeLeafByte = 0xFF;
// The file of 2^27 cycles (64 TiB of index at the default cycle size); a longer one is damage.
constexpr uint64_t kIndexTreeMaxFileBytes = (uint64_t{2} << 27) * DUN_INDEX_TREE_NODE_BYTES + 24;

// Depth 0 is the top bit of a key: depth 3 gives bit 60.
uint64_t dun_index_tree_bit(uint32_t depth) { return uint64_t{1} << (63 - depth); }

dun_index_tree_node *dun_index_tree_node_new() {
    auto *node = static_cast<dun_index_tree_node *>(trm_mem_alloc(sizeof(dun_index_tree_node)));
    memset(static_cast<void *>(node), 0, sizeof *node);
    node->guard = DUN_INDEX_TREE_NODE_GUARD;
    node->cycle = -1;
    return node;
}

// A leaf has a cycle and no children; a branch has both children and its leaf fields cleared.
// dun_index_tree_make_branch has to clear them for this check to pass.
void dun_index_tree_node_check(const dun_index_tree_node *node) {
    TRM_ASSERT(node != nullptr, "Index tree node is NULL.");
    TRM_ASSERT(node->guard == DUN_INDEX_TREE_NODE_GUARD, "Index tree node is damaged.");
    if (node->leaf != 0) {
        TRM_ASSERT(node->left == nullptr, "Leaf left node is not NULL.");
        TRM_ASSERT(node->right == nullptr, "Leaf right node is not NULL.");
        TRM_ASSERT(node->cycle != -1, "Leaf cycle number is invalid..");
        TRM_ASSERT(node->mask_bits <= DUN_INDEX_MASK_MAX_BITS, "Leaf hash mask bits too high.");
        return;
    }
    TRM_ASSERT(node->left != nullptr, "Branch left node is NULL.");
    TRM_ASSERT(node->right != nullptr, "Branch right node is NULL.");
    TRM_ASSERT(node->cycle == -1, "Branch cycle is not zero.");
    TRM_ASSERT(node->entries == 0, "Branch entries is not zero.");
    TRM_ASSERT(node->mask_bits == 0, "Branch hash mask bits is not zero.");
    TRM_ASSERT(node->mask == 0, "Branch hash is not zero.");
}

// Frees the whole subtree, so a node that is taken out alone must first have its child pointers
// cleared. Slots in the cycle table are not touched and would dangle.
void dun_index_tree_node_free(dun_index_tree_node *node) {
    if (node == nullptr) return;
    dun_index_tree_node_free(node->left);
    dun_index_tree_node_free(node->right);
    node->guard = DUN_INDEX_TREE_NODE_DEAD;
    trm_mem_free(node);
}

// Turns a node into a leaf in place. Old child pointers are dropped, not freed, and the cycle
// table is left to the caller.
void dun_index_tree_make_leaf(dun_index_tree_node *node, const dun_settings_t *settings, uint32_t cycle, uint32_t bits,
                              uint64_t mask, uint64_t entries) {
    node->leaf = 1;
    node->left = nullptr;
    node->right = nullptr;
    node->cycle = static_cast<int32_t>(cycle);
    node->entries = entries;
    node->threshold = dun_index_tree_split_threshold(settings, cycle);
    node->mask_bits = bits;
    node->mask = mask;
}

// Leaves left and right as they are; the caller links the children. The node keeps its address, so
// the parent's pointer to it stays good.
void dun_index_tree_make_branch(dun_index_tree_node *node) {
    node->leaf = 0;
    node->cycle = -1;
    node->entries = 0;
    node->threshold = 0;
    node->mask_bits = 0;
    node->mask = 0;
}

// A key belongs to a leaf when its first mask_bits bits equal the leaf's mask. With 3 bits and
// mask 101, a key starting 1011 is owned and one starting 100 is not.
bool dun_index_tree_is_owner(const dun_index_tree_node *node, uint64_t prefix) {
    TRM_ASSERT(node->mask_bits <= DUN_INDEX_MASK_MAX_BITS, "dun_index_tree.is_owner: Mask bits too high!");
    return dun_index_mask_apply(prefix, node->mask_bits) == node->mask;
}

dun_index_tree_node *dun_index_tree_slot(const dun_index_tree_t *tree, uint32_t n) {
    return *static_cast<dun_index_tree_node **>(array_get_element(tree->cycles, n));
}

void dun_index_tree_set_slot(dun_index_tree_t *tree, uint32_t n, dun_index_tree_node *node) {
    array_set_element(tree->cycles, n, &node);
}

// Leaf n through the cycle table.
dun_index_tree_node *dun_index_tree_leaf(const dun_index_tree_t *tree, uint32_t n) {
    TRM_ASSERT(static_cast<int32_t>(n) != -1 && n < tree->cycle_count, "Illegal cycle number.");
    dun_index_tree_node *node = dun_index_tree_slot(tree, n);
    TRM_ASSERT(node != nullptr, "Node is NULL");
    TRM_ASSERT(node->leaf != 0 && node->cycle == static_cast<int32_t>(n), "Found wrong node!");
    return node;
}

// The node at `depth` on the path of `mask` (the root for depth 0), and its parent.
dun_index_tree_node *dun_index_tree_descend(const dun_index_tree_t *tree, uint64_t mask, uint32_t depth,
                                      dun_index_tree_node **parent) {
    dun_index_tree_node *node = tree->root;
    *parent = nullptr;
    // The node is checked before each step, so the mask must lead through branches down to the
    // given depth. With depth 0 the loop does not run and the parent stays NULL.
    for (uint32_t d = 0; d < depth; ++d) {
        TRM_ASSERT(node != nullptr && node->leaf == 0, "Index tree path is broken.");
        *parent = node;
        node = (mask & dun_index_tree_bit(d)) != 0 ? node->left : node->right;
    }
    return node;
}

// Counts levels of nodes, not turns, so in a finished tree the result is the largest mask_bits
// plus 1.
uint64_t dun_index_tree_height(const dun_index_tree_node *node) {
    if (node == nullptr) return 0;
    if (node->leaf != 0) return 1;
    return 1 + std::max(dun_index_tree_height(node->left), dun_index_tree_height(node->right));
}

uint64_t dun_index_tree_count_nodes(const dun_index_tree_node *node) {
    if (node == nullptr) return 0;
    return 1 + dun_index_tree_count_nodes(node->left) + dun_index_tree_count_nodes(node->right);
}

// Works out from the turns taken what depth and mask each leaf should have, and compares. The slot
// test at the end also rules out two leaves with one number, since a slot can point at only one of
// them.
void dun_index_tree_full_walk(const dun_index_tree_t *tree, const dun_index_tree_node *node, uint32_t depth, uint64_t path,
                              uint64_t *leaves) {
    dun_index_tree_node_check(node);
    if (node->leaf == 0) {
        TRM_ASSERT(depth < DUN_INDEX_MASK_MAX_BITS, "Depth too deep!");
        dun_index_tree_full_walk(tree, node->left, depth + 1, path | dun_index_tree_bit(depth), leaves);
        dun_index_tree_full_walk(tree, node->right, depth + 1, path, leaves);
        return;
    }
    ++*leaves;
    TRM_ASSERT(node->mask_bits == depth, "Hash mask bit count wrong. Expected %u, actual %u.", depth, node->mask_bits);
    TRM_ASSERT(node->mask == path, "Hash mask wrong. Expected %lu, actual %lu.", static_cast<unsigned long>(path),
               static_cast<unsigned long>(node->mask));
    TRM_ASSERT(static_cast<uint32_t>(node->cycle) < tree->cycle_count, "Cycle number is too large.");
    TRM_ASSERT(dun_index_tree_slot(tree, static_cast<uint32_t>(node->cycle)) == node,
               "Entry in cycle array points to different node.");
}

// Empties the tree but keeps its path, settings and file size, so a new shape can be built or read
// into it.
void dun_index_tree_free_nodes(dun_index_tree_t *tree) {
    dun_index_tree_node_free(tree->root);
    tree->root = nullptr;
    tree->cycle_count = 0;
    tree->node_count = 0;
    tree->depth = 0;
    array_clear(tree->cycles);
}

// The shape a tree must have after a change: counts, height and the full walk.
void dun_index_tree_settle(dun_index_tree_t *tree) {
    // cycle_count is not worked out here: the caller must have set it, and the check then compares
    // it with the leaves found.
    tree->node_count = dun_index_tree_count_nodes(tree->root);
    tree->depth = dun_index_tree_height(tree->root);
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_FULL);
}

// A balanced subtree of k leaves; the leaves on the deepest level get provisional numbers
// counting up from *up, the others counting down from *down.
dun_index_tree_node *dun_index_tree_build_node(dun_index_tree_t *tree, uint32_t k, uint32_t depth, uint64_t path,
                                         uint32_t deepest, uint32_t *up, uint32_t *down) {
    dun_index_tree_node *node = dun_index_tree_node_new();
    if (k == 1) {
        // The deepest argument is the whole part of log2 of the leaf count. For 5 leaves it is 2:
        // the three leaves at depth 2 take 0, 1 and 2 from up, and the two at depth 3 take 4 and 3
        // from down.
        const uint32_t number = depth == deepest ? (*up)++ : (*down)--;
        dun_index_tree_make_leaf(node, tree->settings, number, depth, path, 0);
        dun_index_tree_set_slot(tree, number, node);
        return node;
    }
    node->left = dun_index_tree_build_node(tree, k / 2, depth + 1, path | dun_index_tree_bit(depth), deepest, up, down);
    node->right = dun_index_tree_build_node(tree, k - k / 2, depth + 1, path, deepest, up, down);
    return node;
}

// The leftmost leaf below a node.
const dun_index_tree_node *dun_index_tree_leftmost(const dun_index_tree_node *node) {
    while (node->leaf == 0) node = node->left;
    return node;
}

dun_index_tree_node *dun_index_tree_copy_node(dun_index_tree_t *copy, const dun_index_tree_node *node) {
    if (node == nullptr) return nullptr;
    dun_index_tree_node *twin = dun_index_tree_node_new();
    *twin = *node;
    twin->left = dun_index_tree_copy_node(copy, node->left);
    twin->right = dun_index_tree_copy_node(copy, node->right);
    if (twin->leaf != 0) dun_index_tree_set_slot(copy, static_cast<uint32_t>(twin->cycle), twin);
    return twin;
}

// ---------------------------------------------------------------------------------------
// The tree file.

void dun_index_tree_put32(std::vector<uint8_t> &bytes, uint32_t value) {
    // Lowest byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t dun_index_tree_get32(const uint8_t *at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Writes a node before its left and then its right subtree, so two cycles give branch, leaf, leaf.
// Masks and thresholds are not stored: the parser gets the mask from the leaf's position and the
// threshold from its number.
void dun_index_tree_serialise(const dun_index_tree_node *node, std::vector<uint8_t> &bytes) {
    if (node->leaf == 0) {
        bytes.insert(bytes.end(), DUN_INDEX_TREE_NODE_BYTES, 0);
        dun_index_tree_serialise(node->left, bytes);
        dun_index_tree_serialise(node->right, bytes);
        return;
    }
    TRM_ASSERT(node->entries <= UINT32_MAX, "Entries too large.");
    bytes.push_back(kIndexTreeLeafByte);
    dun_index_tree_put32(bytes, static_cast<uint32_t>(node->cycle));
    dun_index_tree_put32(bytes, static_cast<uint32_t>(node->entries));
}

// Parses the nodes of a file whose digest holds. Anything that is not a well-formed tree of
// the stated cycles (an unknown node byte, a leaf deeper than 32 bits, a cycle number out of
// range or given twice, an entry count above a cycle's capacity, bytes left over or missing)
// makes the parse fail: the file is then treated as missing, never trusted.
class IndexTreeParser {
public:
    // The caller must have checked that node_count nodes fit in the buffer and have sized the
    // cycle table, because node() writes slots as it goes.
    IndexTreeParser(dun_index_tree_t *tree, const uint8_t *nodes, uint64_t node_count, uint32_t cycle_count)
        : tree_(tree), at_(nodes), end_(nodes + node_count * DUN_INDEX_TREE_NODE_BYTES), cycle_count_(cycle_count),
          seen_(cycle_count, false), capacity_(dun_index_cycle_capacity(tree->settings)) {}

    // The root, or NULL (the partial tree freed) when the bytes are not a tree.
    dun_index_tree_node *parse() {
        dun_index_tree_node *root = node(0, 0);
        if (root == nullptr || at_ != end_ || leaves_ != cycle_count_) {
            // Slots filled during the parse now point at freed nodes, so the caller has to clear
            // the table, as dun_index_tree_read does.
            dun_index_tree_node_free(root);
            return nullptr;
        }
        return root;
    }

private:
    // Consumes one node and, for a branch, both subtrees in file order. NULL means failure; each
    // level then frees what it had built, so nothing leaks on the way up.
    dun_index_tree_node *node(uint32_t depth, uint64_t path) {
        if (at_ == end_) return nullptr;
        const uint8_t *bytes = at_;
        at_ += DUN_INDEX_TREE_NODE_BYTES;
        if (bytes[0] == kIndexTreeLeafByte) {
            const uint32_t cycle = dun_index_tree_get32(bytes + 1);
            const uint32_t entries = dun_index_tree_get32(bytes + 5);
            // The range test stands before seen_[cycle], which would otherwise be read past its
            // end.
            if (depth > DUN_INDEX_MASK_MAX_BITS || cycle >= cycle_count_ || seen_[cycle] || entries > capacity_) {
                return nullptr;
            }
            seen_[cycle] = true;
            ++leaves_;
            dun_index_tree_node *leaf = dun_index_tree_node_new();
            dun_index_tree_make_leaf(leaf, tree_->settings, cycle, depth, path, entries);
            dun_index_tree_set_slot(tree_, cycle, leaf);
            return leaf;
        }
        for (uint32_t i = 0; i < DUN_INDEX_TREE_NODE_BYTES; ++i) {
            if (bytes[i] != 0) return nullptr;
        }
        // Also bounds the recursion, however many branch nodes the file strings together.
        if (depth >= DUN_INDEX_MASK_MAX_BITS) return nullptr;
        dun_index_tree_node *branch = dun_index_tree_node_new();
        branch->left = node(depth + 1, path | dun_index_tree_bit(depth));
        branch->right = branch->left != nullptr ? node(depth + 1, path) : nullptr;
        if (branch->left == nullptr || branch->right == nullptr) {
            dun_index_tree_node_free(branch);
            return nullptr;
        }
        return branch;
    }

    dun_index_tree_t *tree_;
    const uint8_t *at_;
    const uint8_t *end_;
    uint32_t cycle_count_;
    std::vector<bool> seen_;
    uint64_t capacity_;
    uint32_t leaves_ = 0;
};

// ---------------------------------------------------------------------------------------
// Rebuilding.

struct IndexTreeVisit {
    dun_index_tree_node *node;
    dun_index_tree_node *parent;
    uint32_t depth;
    uint64_t path;
};

// Breadth first, left before right; stops when `visit` returns true.
template <typename Visit>
void dun_index_tree_breadth_first(dun_index_tree_node *root, Visit visit) {
    std::deque<IndexTreeVisit> queue;
    queue.push_back({root, nullptr, 0, 0});
    while (!queue.empty()) {
        const IndexTreeVisit at = queue.front();
        queue.pop_front();
        // The children are looked up after the visit. Callers that change a node return true,
        // otherwise the walk would go on into the children just made.
        if (visit(at)) return;
        if (at.node->left != nullptr) {
            queue.push_back({at.node->left, at.node, at.depth + 1, at.path | dun_index_tree_bit(at.depth)});
        }
        if (at.node->right != nullptr) queue.push_back({at.node->right, at.node, at.depth + 1, at.path});
    }
}

// Removes the bit of level `depth` from the masks of every leaf below `node`.
void dun_index_tree_lift(dun_index_tree_t *tree, dun_index_tree_node *node, uint32_t depth, std::vector<uint32_t> &noted) {
    if (node->leaf == 0) {
        if (node->left != nullptr) dun_index_tree_lift(tree, node->left, depth, noted);
        if (node->right != nullptr) dun_index_tree_lift(tree, node->right, depth, noted);
        return;
    }
    TRM_ASSERT(node->mask_bits != 0, "Hash mask bits already zero.");
    // Keeps the bits over the removed level and moves those under it up by one. Mask 1011 with
    // depth 1: above is the first 1, below is the last 11 moved to the second place, giving 111
    // with 3 bits.
    const uint64_t above = depth == 0 ? 0 : node->mask & ~(~uint64_t{0} >> depth);
    // A shift by 64 is undefined, hence the test.
    const uint64_t below = depth + 1 < 64 ? (node->mask << (depth + 1)) >> depth : 0;
    node->mask = above | below;
    node->mask_bits -= 1;
    node->mask = dun_index_mask_apply(node->mask, node->mask_bits);
    // The leaf now stands for a different range of keys than its cycle was filled for, so the
    // cycle is reported.
    noted.push_back(static_cast<uint32_t>(node->cycle));
}

struct IndexTreeSingle {
    dun_index_tree_node *node;
    dun_index_tree_node *parent;
    uint32_t depth;
};

// Lists the branches with one child, each with its parent and depth as they are now, for
// dun_index_tree_repair to take out. A branch with no child at all fails the assertion.
void dun_index_tree_find_single(dun_index_tree_node *node, dun_index_tree_node *parent, uint32_t depth,
                                std::vector<IndexTreeSingle> &found) {
    if (node == nullptr || node->leaf != 0) return;
    const int children = (node->left != nullptr ? 1 : 0) + (node->right != nullptr ? 1 : 0);
    TRM_ASSERT(children != 0, "Branch node has no children.");
    if (children == 1) found.push_back({node, parent, depth});
    dun_index_tree_find_single(node->left, node, depth + 1, found);
    dun_index_tree_find_single(node->right, node, depth + 1, found);
}

// ---------------------------------------------------------------------------------------
// Verifying a cycle.

struct IndexTreePairHash {
    size_t operator()(const std::pair<uint64_t, uint32_t> &pair) const {
        return std::hash<uint64_t>()(pair.first * 0x9E3779B97F4A7C15ull ^ pair.second);
    }
};

uint8_t *dun_index_tree_slot_bytes(uint8_t *bucket, uint32_t slot) {
    return bucket + DUN_CYCLE_SLOTS_OFFSET + slot * DUN_CYCLE_ENTRY_SIZE;
}

}  // namespace

// The generator is seeded from the cycle number, so the same number and settings give the same
// threshold again, and the tree file can do without it. Percentages of 50 and 60 with a capacity
// of 1000 give low 500 and high 600; a draw of r out of 101 values then gives 500 + r - 1. Equal
// percentages leave a single value.
uint64_t dun_index_tree_split_threshold(const dun_settings_t *settings, uint32_t n) {
    const uint64_t capacity = dun_index_cycle_capacity(settings);
    const uint64_t low =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexCycleMinSplitThreshold_)) * capacity / 100;
    const uint64_t high =
        static_cast<uint64_t>(dun_settings_get_integer(settings, DUN_SETTING_IndexCycleMaxSplitThreshold_)) * capacity / 100;
    TRM_ASSERT(high >= low, "Split thresholds are inverted.");
    trm_random_t generator;
    trm_random_initialise(&generator, uint64_t{n} + 1);
    const uint64_t threshold = low + trm_random_uniform(&generator, high - low + 1) - 1;
    trm_random_finalise(&generator);
    return threshold;
}

// Makes an empty tree; dun_index_tree_build or dun_index_tree_read gives it nodes. The directory
// is put straight before the file name, so it must end in its separator.
dun_index_tree_t *dun_index_tree_create(dun_statistics_t *statistics, const dun_settings_t *settings,
                                        const char *index_directory) {
    auto *tree = static_cast<dun_index_tree_t *>(trm_mem_alloc(sizeof(dun_index_tree_t)));
    memset(static_cast<void *>(tree), 0, sizeof *tree);
    tree->head_guard = DUN_INDEX_TREE_GUARD_HEAD;
    tree->path = rope_create_printf("%sindex_tree.dat", index_directory);
    tree->statistics = statistics;
    tree->settings = settings;
    tree->cycles = array_create(sizeof(dun_index_tree_node *));
    tree->tail_guard = DUN_INDEX_TREE_GUARD_TAIL;
    return tree;
}

// Only the guards are tested, so a tree whose rebuild stopped halfway can be destroyed too.
void dun_index_tree_destroy(dun_index_tree_t *tree) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    dun_index_tree_node_free(tree->root);
    array_destroy(tree->cycles);
    rope_destroy(tree->path);
    tree->head_guard = DUN_INDEX_TREE_DEAD_HEAD;
    tree->tail_guard = DUN_INDEX_TREE_DEAD_TAIL;
    trm_mem_free(tree);
}

// The levels differ in cost: guards and counts take constant time, the full level visits each
// node. The full level also demands a finished tree, so it cannot pass while a rebuild still has
// empty slots.
void dun_index_tree_check(const dun_index_tree_t *tree, uint32_t level) {
    TRM_ASSERT(tree != nullptr, "Index tree is NULL.");
    TRM_ASSERT(tree->head_guard == DUN_INDEX_TREE_GUARD_HEAD, "Index tree mag1.");
    TRM_ASSERT(tree->tail_guard == DUN_INDEX_TREE_GUARD_TAIL, "Index tree mag2.");
    if (level == DUN_INDEX_TREE_CHECK_GUARDS) return;
    TRM_ASSERT(tree->cycle_count != 0 || tree->root == nullptr, "Unexpected root.");
    TRM_ASSERT(tree->node_count >= tree->cycle_count, "Too many cycles.");
    TRM_ASSERT(array_get_length(tree->cycles) == tree->cycle_count, "Cycle count mismatch.");
    if (level == DUN_INDEX_TREE_CHECK_COUNTS || tree->root == nullptr) return;
    for (uint32_t n = 0; n < tree->cycle_count; ++n) {
        const dun_index_tree_node *node = dun_index_tree_slot(tree, n);
        TRM_ASSERT(node != nullptr && node->leaf != 0, "Bad cycle.");
    }
    uint64_t leaves = 0;
    dun_index_tree_full_walk(tree, tree->root, 0, 0, &leaves);
    // Together with the slot test in the walk this proves that each number from 0 to cycle_count -
    // 1 has exactly one leaf.
    TRM_ASSERT(leaves == tree->cycle_count, "Cycle count mismatch.");
}

// Replaces whatever the tree held with n empty leaves of nearly equal depth, first with
// provisional numbers, then with the ones dun_index_tree_get_cycle_map gives.
void dun_index_tree_build(dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    TRM_ASSERT(n >= 1, "Must be at least 1 cycle.");
    dun_index_tree_free_nodes(tree);
    uint32_t levels = 0;
    // Counts the binary digits of n: 5 goes 5, 2, 1, so there are 3 levels, and levels - 1 is 2.
    for (uint32_t k = n; k != 0; k >>= 1) ++levels;
    array_set_length(tree->cycles, n);
    tree->cycle_count = n;
    uint32_t up = 0;
    uint32_t down = n - 1;
    tree->root = dun_index_tree_build_node(tree, n, 0, 0, levels - 1, &up, &down);
    // Must precede the cycle map, whose count check would fail while node_count is still 0.
    dun_index_tree_settle(tree);
    bool ordered = false;
    array_t *map = dun_index_tree_get_cycle_map(tree, &ordered);
    dun_index_tree_renumber(tree, map);
    array_destroy(map);
    TRM_ASSERT(tree->cycle_count == n, "Unexpected cycle count.");
    TRM_ASSERT(tree->node_count >= n, "Unexpected node count.");
}

// Only a real failure to read comes back as an error. An absent or damaged file gives a warning,
// NULL and a false loaded flag, so the caller must look at the flag as well.
errstack_t *dun_index_tree_read(dun_index_tree_t *tree, log_t *log, bool *loaded) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    *loaded = false;
    const char *path = rope_get_data(tree->path);
    uint64_t on_disk = 0;
    uint64_t size = 0;
    bool exists = true;
    errstack_t *error = dun_wrapper_file_get_size(log, 1, path, &on_disk, &size, &exists);
    if (!exists) {
        es_destroy(error);
        DUN_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
        return nullptr;
    }
    if (error != nullptr) return error;
    // Tested before the buffer is allocated, so a wildly wrong size cannot claim that much memory.
    if (size > kIndexTreeMaxFileBytes) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree has an invalid size.");
        return nullptr;
    }
    std::vector<uint8_t> bytes(size);
    bool missing = false;
    uint64_t length = 0;
    error = dun_wrapper_file_read(tree->statistics, log, 0, 1, path, size, 0, &missing, bytes.data(), &length);
    if (missing) {
        es_destroy(error);
        DUN_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
        return nullptr;
    }
    if (error != nullptr) return error;
    bytes.resize(length);
    // Up to this line the tree keeps its old nodes; from here on a failure leaves it empty.
    dun_index_tree_free_nodes(tree);
    // 24 is the 8 byte header plus the 16 byte digest, and a node takes 9 bytes. One leaf gives 33
    // bytes, two cycles 3 * 9 + 24 = 51. The first test also keeps length - 24 from wrapping below
    // zero.
    if (length <= 32 || (length - 24) % DUN_INDEX_TREE_NODE_BYTES != 0) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree has an invalid size.");
        return nullptr;
    }
    if (!sf_md5_matches(bytes.data(), length - SF_MD5_WIDTH, bytes.data() + length - SF_MD5_WIDTH)) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree checksum mismatch.");
        return nullptr;
    }
    const uint32_t cycles = dun_index_tree_get32(bytes.data());
    const uint32_t nodes = dun_index_tree_get32(bytes.data() + 4);
    dun_index_tree_node *root = nullptr;
    // A tree of c leaves has 2c - 1 nodes; checked before anything is sized by the counts.
    if (uint64_t{nodes} * DUN_INDEX_TREE_NODE_BYTES + 24 == length && cycles != 0 &&
        uint64_t{nodes} == 2 * uint64_t{cycles} - 1) {
        array_set_length(tree->cycles, cycles);
        memset(array_get_data(tree->cycles), 0, uint64_t{cycles} * sizeof(dun_index_tree_node *));
        tree->cycle_count = cycles;
        root = IndexTreeParser(tree, bytes.data() + kIndexTreeHeaderBytes, nodes, cycles).parse();
    }
    if (root == nullptr) {
        // The digest holds, so the writer meant these bytes; a tree they cannot describe is
        // damage all the same, and the index rebuilds the tree from the cycle headers.
        dun_index_tree_free_nodes(tree);
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree file does not describe a valid tree.");
        return nullptr;
    }
    tree->root = root;
    dun_index_tree_settle(tree);
    tree->file_bytes = length;
    *loaded = true;
    return nullptr;
}

// The full check comes first, so a broken tree stops here rather than reaching the disk. An empty
// tree gives 24 bytes, which dun_index_tree_read turns down as too short. The count flag decides
// whether the change in size goes into the disk statistic.
errstack_t *dun_index_tree_write(dun_index_tree_t *tree, log_t *log, bool count) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_FULL);
    TRM_ASSERT(tree->node_count <= UINT32_MAX, "Nodes too large.");
    std::vector<uint8_t> bytes;
    bytes.reserve(tree->node_count * DUN_INDEX_TREE_NODE_BYTES + 24);
    dun_index_tree_put32(bytes, tree->cycle_count);
    dun_index_tree_put32(bytes, static_cast<uint32_t>(tree->node_count));
    if (tree->root != nullptr) dun_index_tree_serialise(tree->root, bytes);
    TRM_ASSERT(bytes.size() + SF_MD5_WIDTH == tree->node_count * DUN_INDEX_TREE_NODE_BYTES + 24, "Unexpected length.");
    bytes.resize(bytes.size() + SF_MD5_WIDTH);
    sf_md5_buffer(bytes.data(), bytes.size() - SF_MD5_WIDTH, bytes.data() + bytes.size() - SF_MD5_WIDTH);
    int64_t written = 0;
    errstack_t *error = dun_wrapper_file_create_write(tree->statistics, log, 1, rope_get_data(tree->path),
                                                      FILE_BINARY | FILE_TRUNC, bytes.data(), bytes.size(), &written);
    if (error != nullptr) return error;
    if (count) {
        // Books the difference only: growing from 2 cycles to 3 takes the file from 51 to 69 bytes
        // and adds 18.
        dun_statistics_add(tree->statistics, log, DUN_STAT_DISK,
                           static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(tree->file_bytes));
    }
    tree->file_bytes = bytes.size();
    return nullptr;
}

// A file that does not exist is a success and changes no statistic. The nodes in memory stay as
// they are.
errstack_t *dun_index_tree_delete_file(dun_index_tree_t *tree, log_t *log, const char *directory) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const char *path = rope_get_data(tree->path);
    bool exists = false;
    errstack_t *error = dun_wrapper_file_exists(tree->statistics, log, 1, path, &exists);
    if (error == nullptr && exists) {
        error = dun_wrapper_file_delete(tree->statistics, log, 1, path, rope_get_length(tree->path), FT_FILE);
        if (error == nullptr) {
            dun_statistics_subtract(tree->statistics, log, DUN_STAT_DISK, static_cast<int64_t>(tree->file_bytes));
            tree->file_bytes = 0;
        }
    }
    // Syncing the directory makes the removal itself last through a crash.
    if (error == nullptr && exists) error = dun_wrapper_sync_directory(tree->statistics, log, 1, directory);
    return error;
}

uint64_t dun_index_tree_get_file_size(const dun_index_tree_t *tree) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    return tree->file_bytes;
}

uint32_t dun_index_tree_get_count(const dun_index_tree_t *tree) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    return tree->cycle_count;
}

// Follows the key's bits from the top, one per level, until it meets a leaf. A key starting 1001
// in a tree with a leaf 10 goes left, then right, and ends there. The tree must not be empty.
uint32_t dun_index_tree_get_cycle(const dun_index_tree_t *tree, uint64_t prefix) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const dun_index_tree_node *node = tree->root;
    TRM_ASSERT(node != nullptr, "Tree should not be empty.");
    for (uint32_t depth = 0; node->leaf == 0; ++depth) {
        TRM_ASSERT(depth < DUN_INDEX_MASK_MAX_BITS, "Depth too deep!");
        node = (prefix & dun_index_tree_bit(depth)) != 0 ? node->left : node->right;
    }
    TRM_ASSERT(dun_index_tree_is_owner(node, prefix), "This isn't the owner!");
    return static_cast<uint32_t>(node->cycle);
}

bool dun_index_tree_owns(const dun_index_tree_t *tree, uint32_t n, uint64_t prefix) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    return dun_index_tree_is_owner(dun_index_tree_leaf(tree, n), prefix);
}

uint64_t dun_index_tree_get_mask(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    return dun_index_tree_leaf(tree, n)->mask;
}

uint32_t dun_index_tree_get_mask_bits(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    return dun_index_tree_leaf(tree, n)->mask_bits;
}

uint64_t dun_index_tree_get_threshold(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    return dun_index_tree_leaf(tree, n)->threshold;
}

uint64_t dun_index_tree_get_entries(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    TRM_ASSERT(leaf->entries <= dun_index_cycle_capacity(tree->settings), "Cycle has too many entries.");
    return leaf->entries;
}

// Too large a count is cut to the capacity with a warning, which keeps the assertion in
// dun_index_tree_get_entries true.
void dun_index_tree_set_entries(dun_index_tree_t *tree, log_t *log, uint32_t n, uint64_t count) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    const uint64_t capacity = dun_index_cycle_capacity(tree->settings);
    if (count > capacity) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree cycle count too high.");
        count = capacity;
    }
    leaf->entries = count;
}

uint64_t dun_index_tree_get_total_entries(const dun_index_tree_t *tree) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    uint64_t total = 0;
    for (uint32_t n = 0; n < tree->cycle_count; ++n) total += dun_index_tree_slot(tree, n)->entries;
    return total;
}

bool dun_index_tree_over_threshold(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    // Strict: with a threshold of 510, 510 entries are not over it and 511 are.
    return leaf->threshold < leaf->entries;
}

bool dun_index_tree_may_split(const dun_index_tree_t *tree, uint32_t n, uint8_t frequency_mask) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    // The leaves after a split have one bit more, and that number must stay below the limit. With
    // a limit of 20, a leaf of 18 bits may split and one of 19 may not.
    return dun_index_tree_leaf(tree, n)->mask_bits + 1 < dun_index_mask_max_bits(frequency_mask);
}

bool dun_index_tree_is_deepest(dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const uint64_t depth = dun_index_tree_leaf(tree, n)->mask_bits + uint64_t{1};
    // A leaf at the stored height needs no walk; otherwise the height is taken anew from the
    // nodes, in case the stored one is out of date.
    if (depth != tree->depth) tree->depth = dun_index_tree_height(tree->root);
    TRM_ASSERT(depth <= tree->depth, "Node depth is bigger than tree depth.");
    return depth == tree->depth;
}

// Gives -1 for a lone root leaf, and when the other side has been split further and is no longer
// one cycle.
int64_t dun_index_tree_get_sibling(const dun_index_tree_t *tree, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    if (leaf->mask_bits == 0) return -1;
    dun_index_tree_node *parent = nullptr;
    dun_index_tree_descend(tree, leaf->mask, leaf->mask_bits, &parent);
    const dun_index_tree_node *other = parent->left == leaf ? parent->right : parent->left;
    return other->leaf != 0 ? other->cycle : -1;
}

void dun_index_tree_init_cycle(const dun_index_tree_t *tree, dun_cycle_t *cycle, uint32_t n) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    TRM_ASSERT(cycle != nullptr, "Cycle is NULL!");
    const dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    dun_cycle_reset(cycle, tree->settings, n, leaf->mask_bits, leaf->mask);
}

// Changes only the tree and the header of the old cycle; dun_index_tree_distribute moves the
// entries afterwards, and both leaves count 0 until their entries are set. The old number goes
// left; the new one, which is the former count, goes right. Splitting cycle 2 with mask 10 in a
// tree of 4 gives cycle 2 mask 101 and cycle 4 mask 100.
uint32_t dun_index_tree_split(dun_index_tree_t *tree, dun_cycle_t *cycle) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    const uint32_t c = dun_cycle_get_number(cycle);
    dun_index_tree_node *node = dun_index_tree_leaf(tree, c);
    const uint32_t bits = node->mask_bits;
    TRM_ASSERT(bits < DUN_INDEX_MASK_MAX_BITS, "Depth too deep!");
    const uint64_t mask = node->mask;
    const uint32_t n = tree->cycle_count;
    dun_index_tree_node *left = dun_index_tree_node_new();
    dun_index_tree_node *right = dun_index_tree_node_new();
    dun_index_tree_make_leaf(left, tree->settings, c, bits + 1, mask | dun_index_tree_bit(bits), 0);
    dun_index_tree_make_leaf(right, tree->settings, n, bits + 1, mask, 0);
    // The old leaf becomes the branch, so the link from above stays as it is, but the slot of c
    // must move to the left child.
    dun_index_tree_make_branch(node);
    node->left = left;
    node->right = right;
    dun_index_tree_set_slot(tree, c, left);
    array_append(tree->cycles, &right);
    tree->cycle_count += 1;
    tree->node_count += 2;
    // A leaf with that many bits stands at level bits + 1, its children one lower: splitting a
    // lone root gives height 2.
    tree->depth = std::max<uint64_t>(tree->depth, bits + uint64_t{2});
    dun_cycle_set_mask_bits(cycle, left->mask_bits);
    dun_cycle_set_mask(cycle, left->mask);
    return n;
}

// Call it after dun_index_tree_split, with new_cycle already set up for the new number. The counts
// are only handed back; storing them in the leaves is the caller's part.
void dun_index_tree_distribute(dun_index_tree_t *tree, log_t *log, dun_cycle_t *old_cycle, dun_cycle_t *new_cycle,
                               uint64_t *old_count, uint64_t *new_count) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const uint32_t c = dun_cycle_get_number(old_cycle);
    const dun_index_tree_node *old_leaf = dun_index_tree_leaf(tree, c);
    const dun_index_tree_node *new_leaf = dun_index_tree_leaf(tree, dun_cycle_get_number(new_cycle));
    // The entries that stay are collected in a fresh cycle, so the old one can be read undisturbed
    // through the whole loop and is overwritten once at the end.
    dun_cycle_t *fresh = dun_cycle_create(tree->settings);
    dun_index_tree_init_cycle(tree, fresh, c);
    *old_count = 0;
    *new_count = 0;
    uint64_t dropped = 0;
    const uint32_t buckets = dun_cycle_get_bucket_count(old_cycle);
    for (uint32_t b = 0; b < buckets; ++b) {
        const uint8_t *bucket = dun_cycle_get_bucket(old_cycle, b);
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) {
            const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, s);
            // Cluster 0 marks an empty slot.
            if (cluster == 0) continue;
            const uint64_t key = dun_cycle_bucket_get_key(bucket, s);
            if (dun_index_tree_is_owner(old_leaf, key)) {
                dun_cycle_insert(fresh, log, cluster, key);
                ++*old_count;
            } else if (dun_index_tree_is_owner(new_leaf, key)) {
                dun_cycle_insert(new_cycle, log, cluster, key);
                ++*new_count;
            } else {
                // A key that belongs to neither leaf is left out of both cycles and only counted
                // for the warning.
                ++dropped;
            }
        }
    }
    if (dropped != 0) DUN_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", c);
    dun_cycle_copy(old_cycle, fresh);
    dun_cycle_destroy(fresh);
}

// Undoes a split. s must be the left leaf and j its right sibling with the last number: taking
// away the last one leaves 0 to j - 1 without a hole, so no other cycle has to be renumbered.
uint32_t dun_index_tree_merge_leaves(dun_index_tree_t *tree, uint32_t s, uint32_t j, uint64_t entries) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    dun_index_tree_node *leaf = dun_index_tree_leaf(tree, s);
    TRM_ASSERT(leaf->mask_bits != 0, "Not a left leaf node.");
    dun_index_tree_node *parent = nullptr;
    dun_index_tree_descend(tree, leaf->mask, leaf->mask_bits, &parent);
    TRM_ASSERT(parent->left == leaf, "Not a left leaf node.");
    TRM_ASSERT(j + 1 == tree->cycle_count, "Not the last cycle number.");
    TRM_ASSERT(parent->right->leaf != 0 && parent->right->cycle == static_cast<int32_t>(j),
               "Cycle numbers do not match!");
    // These are read before the nodes are freed below, since the leaf is the parent's left child.
    const uint64_t threshold = leaf->threshold;
    const uint32_t bits = leaf->mask_bits - 1;
    const uint64_t mask = dun_index_mask_apply(leaf->mask, bits);
    array_set_length(tree->cycles, j);
    tree->cycle_count -= 1;
    tree->node_count -= 2;
    dun_index_tree_node_free(parent->left);
    dun_index_tree_node_free(parent->right);
    parent->leaf = 1;
    parent->left = nullptr;
    parent->right = nullptr;
    parent->cycle = static_cast<int32_t>(s);
    parent->threshold = threshold;
    parent->entries = entries;
    parent->mask_bits = bits;
    parent->mask = mask;
    dun_index_tree_set_slot(tree, s, parent);
    tree->depth = dun_index_tree_height(tree->root);
    return s;
}

// The entries of the last cycle must already be in the sibling, because the sibling's entry count
// becomes that of the merged leaf.
uint32_t dun_index_tree_merge(dun_index_tree_t *tree, dun_cycle_t *sibling, dun_cycle_t *last) {
    const uint32_t s = dun_index_tree_merge_leaves(tree, dun_cycle_get_number(sibling), dun_cycle_get_number(last),
                                                   dun_cycle_get_entry_count(sibling));
    dun_cycle_set_mask_bits(sibling, dun_index_tree_get_mask_bits(tree, s));
    dun_cycle_set_mask(sibling, dun_index_tree_get_mask(tree, s));
    return s;
}

dun_index_tree_t *dun_index_tree_copy(const dun_index_tree_t *tree) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    dun_index_tree_t *copy = dun_index_tree_create(tree->statistics, tree->settings, "");
    rope_set_rope(copy->path, tree->path);
    copy->file_bytes = tree->file_bytes;
    copy->cycle_count = tree->cycle_count;
    copy->node_count = tree->node_count;
    copy->depth = tree->depth;
    // The table needs its length before the nodes are copied, as each copied leaf sets its slot.
    array_set_length(copy->cycles, tree->cycle_count);
    copy->root = dun_index_tree_copy_node(copy, tree->root);
    return copy;
}

// Numbers the leaves the way splitting in breadth first order would: a branch gives the next
// number to its leftmost leaf, unless that has one. For masks 11, 10, 01 and 00 the root numbers
// 11 as 0, the right branch numbers 01 as 1, and then 10 gets 2 and 00 gets 3. The ordered flag
// stays true only if no number changes. The caller owns the array.
array_t *dun_index_tree_get_cycle_map(const dun_index_tree_t *tree, bool *ordered) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    TRM_ASSERT(tree->root != nullptr, "Tree should not be empty.");
    array_t *map = array_create(sizeof(dun_index_tree_map_record_t));
    std::unordered_set<const dun_index_tree_node *> numbered;
    *ordered = true;
    auto number = [&](const dun_index_tree_node *leaf) {
        if (!numbered.insert(leaf).second) return;
        const uint32_t next = static_cast<uint32_t>(array_get_length(map));
        // The threshold goes with the number, so it is worked out for the new one.
        const dun_index_tree_map_record_t record{leaf->mask, static_cast<uint32_t>(leaf->cycle), next,
                                                 dun_index_tree_split_threshold(tree->settings, next)};
        if (record.old_number != next) *ordered = false;
        array_append(map, &record);
    };
    std::deque<const dun_index_tree_node *> queue{tree->root};
    while (!queue.empty()) {
        const dun_index_tree_node *node = queue.front();
        queue.pop_front();
        if (node->leaf != 0) {
            number(node);
            continue;
        }
        TRM_ASSERT(node->left != nullptr && node->right != nullptr, "Branch node does not have both children.");
        number(dun_index_tree_leftmost(node));
        queue.push_back(node->left);
        queue.push_back(node->right);
    }
    return map;
}

// Finds each leaf by its mask, not its old number, as the numbers are being overwritten during the
// loop. Only the tree changes; the cycles themselves are not moved.
void dun_index_tree_renumber(dun_index_tree_t *tree, const array_t *map) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    std::vector<bool> seen(tree->cycle_count, false);
    const uint64_t rows = array_get_length(map);
    for (uint64_t i = 0; i < rows; ++i) {
        const auto *record = static_cast<const dun_index_tree_map_record_t *>(array_get_element(map, i));
        dun_index_tree_node *node = tree->root;
        for (uint32_t depth = 0; node->leaf == 0; ++depth) {
            TRM_ASSERT(depth < DUN_INDEX_MASK_MAX_BITS, "Depth too deep!");
            node = (record->mask & dun_index_tree_bit(depth)) != 0 ? node->left : node->right;
        }
        TRM_ASSERT(record->new_number < tree->cycle_count && !seen[record->new_number], "Already seen cycle number %u.",
                   record->new_number);
        seen[record->new_number] = true;
        node->cycle = static_cast<int32_t>(record->new_number);
        node->threshold = record->threshold;
        dun_index_tree_set_slot(tree, record->new_number, node);
    }
    TRM_ASSERT(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }),
               "Didn't count each cycle once and only once.");
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_FULL);
}

// Pushes the cycle numbers level by level, so the leaves nearest the root come first.
void dun_index_tree_queue_leaves(const dun_index_tree_t *tree, trm_queue_t *queue) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_COUNTS);
    TRM_ASSERT(queue != nullptr, "Queue should not be empty.");
    TRM_ASSERT(tree->root != nullptr, "Tree should not be empty.");
    std::deque<const dun_index_tree_node *> pending{tree->root};
    while (!pending.empty()) {
        const dun_index_tree_node *node = pending.front();
        pending.pop_front();
        if (node->leaf != 0) {
            TRM_ASSERT(node->left == nullptr && node->right == nullptr, "Leaf node has one or more children.");
            const uint32_t cycle = static_cast<uint32_t>(node->cycle);
            trm_queue_push(queue, &cycle);
            continue;
        }
        TRM_ASSERT(node->left != nullptr && node->right != nullptr, "Branch node does not have both children.");
        pending.push_back(node->left);
        pending.push_back(node->right);
    }
}

// One step of a rebuild: after dun_index_tree_build, put in the leaf that each cycle header
// describes, then call dun_index_tree_repair. Headers may contradict each other; a cycle that
// loses its place has its slot set to NULL for the repair to find.
void dun_index_tree_add_leaf(dun_index_tree_t *tree, uint32_t n, uint32_t mask_bits, uint64_t mask,
                             uint64_t entries) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    TRM_ASSERT(tree->root != nullptr, "Call dun_index_tree_build() first.");
    const uint32_t bits = std::min<uint32_t>(mask_bits, DUN_INDEX_MASK_MAX_BITS);
    mask = dun_index_mask_apply(mask, bits);
    if (array_get_length(tree->cycles) < uint64_t{n} + 1) {
        const uint64_t from = array_get_length(tree->cycles);
        array_set_length(tree->cycles, uint64_t{n} + 1);
        for (uint64_t i = from; i <= n; ++i) dun_index_tree_set_slot(tree, static_cast<uint32_t>(i), nullptr);
        tree->cycle_count = n + 1;
    }
    // What the count will be once repaired: a trie in which each branch has two children has 2c -
    // 1 nodes for c leaves.
    tree->node_count = 2 * uint64_t{tree->cycle_count} - 1;
    tree->file_bytes = tree->node_count * DUN_INDEX_TREE_NODE_BYTES + 24;
    dun_index_tree_node *node = tree->root;
    for (uint32_t depth = 0; depth < bits; ++depth) {
        const bool goes_left = (mask & dun_index_tree_bit(depth)) != 0;
        if (node->leaf != 0 && node->cycle == static_cast<int32_t>(n)) {
            dun_index_tree_set_slot(tree, n, nullptr);   // the rebuild's first placeholder
            dun_index_tree_make_branch(node);
        } else if (node->leaf != 0) {
            // A leaf above the new one's place: a split or a merge that a crash cut short (the
            // new cycle, or the merged sibling, was synced; the other header not yet). The
            // leaf's cycle still holds its half, so it takes the other side at the next level;
            // the open moves what it holds of the new one's half to the new one.
            dun_index_tree_node *moved = dun_index_tree_node_new();
            // Example: the old leaf has mask 1 and the new one 101. At depth 1 the new path goes
            // right, so the old leaf moves left with mask 11, and the new one goes on through 10.
            const uint64_t path = dun_index_mask_apply(mask, depth) | (goes_left ? 0 : dun_index_tree_bit(depth));
            dun_index_tree_make_leaf(moved, tree->settings, static_cast<uint32_t>(node->cycle), depth + 1, path,
                                     node->entries);
            dun_index_tree_set_slot(tree, static_cast<uint32_t>(node->cycle), moved);
            dun_index_tree_make_branch(node);
            (goes_left ? node->right : node->left) = moved;
        }
        dun_index_tree_node **child = goes_left ? &node->left : &node->right;
        if (*child == nullptr) *child = dun_index_tree_node_new();
        node = *child;
    }
    // Leaves already stand below this place; they are kept and cycle n gets none here.
    if (node->leaf == 0 && (node->left != nullptr || node->right != nullptr)) return;
    if (node->leaf != 0 && node->cycle != static_cast<int32_t>(n)) {
        // Two cycles claim the same mask: the later call wins, and the slot of the earlier one is
        // emptied.
        dun_index_tree_set_slot(tree, static_cast<uint32_t>(node->cycle), nullptr);
    }
    dun_index_tree_make_leaf(node, tree->settings, n, bits, mask, entries);
    dun_index_tree_set_slot(tree, n, node);
}

// Makes a proper tree of what dun_index_tree_add_leaf left: first each number without a leaf gets
// an empty one, then branches with one child are cut out. The result lists, sorted and once each,
// the cycles whose contents may no longer fit their leaf; the caller owns it.
array_t *dun_index_tree_repair(dun_index_tree_t *tree, log_t *log) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    TRM_ASSERT(tree->root != nullptr, "Can't rebuild empty tree.");
    std::vector<uint32_t> noted;
    for (uint32_t n = 0; n < tree->cycle_count; ++n) {
        if (dun_index_tree_slot(tree, n) != nullptr) continue;
        bool placed = false;
        // A hole is tried first, because filling one changes no other leaf's mask.
        dun_index_tree_breadth_first(tree->root, [&](const IndexTreeVisit &at) {
            dun_index_tree_node *branch = at.node;
            if (branch->leaf != 0 || (branch->left != nullptr && branch->right != nullptr)) return false;
            dun_index_tree_node *leaf = dun_index_tree_node_new();
            const bool left = branch->left == nullptr;
            dun_index_tree_make_leaf(leaf, tree->settings, n, at.depth + 1,
                                     left ? at.path | dun_index_tree_bit(at.depth) : at.path, 0);
            (left ? branch->left : branch->right) = leaf;
            dun_index_tree_set_slot(tree, n, leaf);
            placed = true;
            return true;
        });
        if (!placed) {
            // With no hole left, the leaf nearest the root is split. The old cycle keeps its entry
            // count but now covers only the left half, so it is noted as well as the new one.
            dun_index_tree_breadth_first(tree->root, [&](const IndexTreeVisit &at) {
                dun_index_tree_node *old_leaf = at.node;
                if (old_leaf->leaf == 0) return false;
                TRM_ASSERT(at.depth < DUN_INDEX_MASK_MAX_BITS, "Depth too deep!");
                dun_index_tree_node *left = dun_index_tree_node_new();
                dun_index_tree_node *right = dun_index_tree_node_new();
                const uint32_t old_number = static_cast<uint32_t>(old_leaf->cycle);
                dun_index_tree_make_leaf(left, tree->settings, old_number, at.depth + 1,
                                         at.path | dun_index_tree_bit(at.depth), old_leaf->entries);
                dun_index_tree_make_leaf(right, tree->settings, n, at.depth + 1, at.path, 0);
                dun_index_tree_make_branch(old_leaf);
                old_leaf->left = left;
                old_leaf->right = right;
                dun_index_tree_set_slot(tree, old_number, left);
                dun_index_tree_set_slot(tree, n, right);
                noted.push_back(old_number);
                return true;
            });
        }
        noted.push_back(n);
    }
    std::vector<IndexTreeSingle> singles;
    dun_index_tree_find_single(tree->root, nullptr, 0, singles);
    // The deepest go first. Taking out a shallow one would lift the branches below it, so their
    // recorded depths would be one too large, and their recorded parent could already be freed.
    std::stable_sort(singles.begin(), singles.end(),
                     [](const IndexTreeSingle &a, const IndexTreeSingle &b) { return a.depth > b.depth; });
    for (const IndexTreeSingle &single : singles) {
        dun_index_tree_node *child = single.node->left != nullptr ? single.node->left : single.node->right;
        // Example: leaves 11 and 101 only. The branch at depth 2 goes first and turns 101 into 10;
        // then the root, at depth 0, goes, and the masks become 1 and 0.
        dun_index_tree_lift(tree, child, single.depth, noted);
        if (single.parent == nullptr) {
            tree->root = child;
        } else if (single.parent->left == single.node) {
            single.parent->left = child;
        } else {
            single.parent->right = child;
        }
        // Unlinked first, since freeing a node frees what hangs from it.
        single.node->left = nullptr;
        single.node->right = nullptr;
        dun_index_tree_node_free(single.node);
    }
    std::sort(noted.begin(), noted.end());
    noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
    dun_index_tree_settle(tree);
    tree->file_bytes = tree->node_count * DUN_INDEX_TREE_NODE_BYTES + 24;
    if (!noted.empty()) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
                static_cast<unsigned long>(noted.size()), tree->cycle_count);
    } else {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt.");
    }
    array_t *result = array_create(sizeof(uint32_t));
    if (!noted.empty()) array_append_many(result, noted.data(), noted.size());
    return result;
}

// The tree is taken as right about the mask, and the cycle as right about its entry count. True
// means that the cycle or its leaf was changed. The cycle's number must be one the tree has.
bool dun_index_tree_verify_cycle(dun_index_tree_t *tree, log_t *log, dun_cycle_t *cycle, bool report,
                                 uint32_t highest_cluster) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    const uint32_t n = dun_cycle_get_number(cycle);
    dun_index_tree_node *leaf = dun_index_tree_leaf(tree, n);
    bool changed = false;
    if (dun_cycle_get_mask_bits(cycle) != leaf->mask_bits || dun_cycle_get_mask(cycle) != leaf->mask) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cycle %u header corrupt. Fixed.", n);
        dun_cycle_set_mask_bits(cycle, leaf->mask_bits);
        dun_cycle_set_mask(cycle, leaf->mask);
        changed = true;
    }
    std::unordered_set<std::pair<uint64_t, uint32_t>, IndexTreePairHash> seen;
    bool damaged = false;
    const uint32_t buckets = dun_cycle_get_bucket_count(cycle);
    for (uint32_t b = 0; b < buckets; ++b) {
        uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        // The first byte of a bucket holds its number of filled slots.
        const uint32_t stored = bucket[0];
        uint32_t filled = 0;
        bool gap = false;
        for (uint32_t s = 0; s < DUN_CYCLE_BUCKET_ENTRIES; ++s) {
            const uint32_t cluster = dun_cycle_bucket_get_cluster(bucket, s);
            const uint64_t key = dun_cycle_bucket_get_key(bucket, s);
            if (cluster == 0) {
                if (key != 0) {
                    memset(dun_index_tree_slot_bytes(bucket, s), 0, DUN_CYCLE_ENTRY_SIZE);
                    damaged = true;
                }
                gap = true;
                continue;
            }
            ++filled;
            if (gap) damaged = true;
            // The insert comes last, so only an entry that passed the other tests is remembered.
            // The set spans the whole cycle: the same key and cluster in another bucket is a
            // duplicate, the same key with another cluster is not.
            if (cluster > highest_cluster || !dun_index_tree_is_owner(leaf, key) || !seen.insert({key, cluster}).second) {
                memset(dun_index_tree_slot_bytes(bucket, s), 0, DUN_CYCLE_ENTRY_SIZE);
                damaged = true;
            }
        }
        if (filled != stored) damaged = true;
    }
    uint64_t count = 0;
    if (damaged) {
        DUN_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", n);
        // Clearing slots leaves gaps and wrong bucket counts; the rehash lays out the remaining
        // entries again, and its result is the count used below.
        count = dun_cycle_rehash(cycle, log, tree->settings);
        changed = true;
    } else {
        count = dun_cycle_get_entry_count(cycle);
    }
    if (count != leaf->entries) {
        leaf->entries = std::min(count, dun_index_cycle_capacity(tree->settings));
        // The report flag governs this message only; the leaf is corrected either way.
        if (report) DUN_LOG(log, LOG_LEVEL_DEBUG, "Cycle %u had unexpected entry count. Fixed.", n);
        changed = true;
    }
    return changed;
}

void dun_index_tree_get_memory_statistics(const dun_index_tree_t *tree, uint64_t *table) {
    dun_index_tree_check(tree, DUN_INDEX_TREE_CHECK_GUARDS);
    // Adds to the word, so the caller must have cleared the table.
    table[1] += uint64_t{DUN_INDEX_TREE_MEMORY_PER_CYCLE} * tree->cycle_count;
}
