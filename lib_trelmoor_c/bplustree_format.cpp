// The B+ tree's formats: the 84-byte header, node blocks, orders and node checks.
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_disk_stash.h"

namespace bplustree_internal {

namespace {

// Header fields.
constexpr uint64_t kStateAt = 0;
constexpr uint64_t kVersionAt = 4;
constexpr uint64_t kRootAt = 8;
constexpr uint64_t kFirstRootAt = 16;
constexpr uint64_t kLevelsAt = 24;
constexpr uint64_t kInternalOrderAt = 28;
constexpr uint64_t kLeafOrderAt = 32;
constexpr uint64_t kKeyWidthAt = 36;
constexpr uint64_t kUserDataAt = 38;
constexpr uint64_t kReservedAt = 40;
// header_serialise leaves this byte 0 through its memset, and header_deserialise refuses a header
// in which it is anything else.
constexpr uint64_t kZeroByteAt = 42;
constexpr uint64_t kModificationAt = 43;
// The tail runs to the end of the header: 51 plus the 33 bytes of reserved_header is 84,
// BPLUSTREE_HEADER_SIZE.
constexpr uint64_t kReservedTailAt = 51;
// Written versions are compared with this one: a greater one is refused with 212, an equal or
// smaller one passes.
constexpr uint32_t kVersion = 1;

// Node head fields.
constexpr uint64_t kLeftAt = 0;
constexpr uint64_t kRightAt = 8;
constexpr uint64_t kNodeLevelAt = 16;
// The count ends the node head: 20 + 4 = 24, BPLUSTREE_NODE_HEAD, where the elements start.
constexpr uint64_t kCountAt = 20;

// State words that header_deserialise answers with 213.
constexpr uint32_t kTooOld[] = {0x24FA26CE, 0xC370735E};
// State words that header_deserialise answers with 212, the code it also gives for a version above
// kVersion.
constexpr uint32_t kTooNew[] = {0x823EB98B, 0xC715144D, 0xDB90C506, 0xF167AA6E};

// Works byte by byte, so neither the host's byte order nor the field's alignment matters: the
// bytes 0x10 0x01 give 0x0110.
uint16_t get_le2(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_le2(uint8_t *p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

bool one_of(uint32_t word, const uint32_t *words, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (words[i] == word) {
            return true;
        }
    }
    return false;
}

// The most elements a node may hold in its block. In memory an internal node has room for one more
// (see node_new), so check a node against this, not against its capacity.
uint32_t order_of(const bplustree_t *tree, uint32_t level) {
    return level == 1 ? tree->leaf_order : tree->internal_order;
}

}  // namespace

// An element begins with its key, so the element pointers go straight to memcmp. The serial
// decides only between equal keys.
int compare_elements(const bplustree_t *tree, const uint8_t *a, const uint8_t *b) {
    const int c = memcmp(a, b, tree->key_width);
    if (c != 0) {
        return c;
    }
    const uint32_t sa = element_serial(tree, a);
    const uint32_t sb = element_serial(tree, b);
    // Compared rather than subtracted: the difference of two 32-bit serials, such as 1 and
    // 0xFFFFFFFF, does not fit an int.
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// For an element of an internal node user_data_length must be 0, since its slot ends after key,
// serial and value. With a length above 0 and no user data the bytes are zeroed, so nothing of the
// slot's earlier contents remains.
void fill_element(const bplustree_t *tree, uint8_t *e, const uint8_t *key, uint32_t serial, uint64_t value,
                  const uint8_t *user_data, uint32_t user_data_length) {
    memcpy(e, key, tree->key_width);
    set_element_serial(tree, e, serial);
    set_element_value(tree, e, value);
    if (user_data_length > 0) {
        if (user_data != nullptr) {
            memcpy(element_user_data(tree, e), user_data, user_data_length);
        } else {
            memset(element_user_data(tree, e), 0, user_data_length);
        }
    }
}

// Opens a gap at position i and returns it with its old bytes still inside; the caller has to fill
// it. With 5 elements and i = 2, elements 2 to 4 move up by one; i equal to the count appends.
// Marking the node modified is left to the caller.
uint8_t *insert_slot(node_t *node, uint32_t i) {
    TRM_ASSERT(node->count < node->capacity && i <= node->count, "B+ tree node has no room.");
    // The prefixes are derived from the keys by position, so they must not outlive a shift of the
    // elements.
    drop_prefixes(node);
    uint8_t *at = element(node, i);
    memmove(at + node->element_size, at, uint64_t{node->count - i} * node->element_size);
    node->count += 1;
    // slots_used is a high-water mark: it follows the count upwards and remove_elements does not
    // lower it.
    if (node->count > node->slots_used) {
        node->slots_used = node->count;
    }
    return at;
}

// Closes the gap by moving the later elements down. The bytes behind the new count keep their old
// contents, and slots_used stays as it was. Fill level and parent keys are the caller's concern,
// as in node_delete_element.
void remove_elements(node_t *node, uint32_t first, uint32_t n) {
    TRM_ASSERT(first + n <= node->count, "B+ tree element out of range.");
    drop_prefixes(node);
    uint8_t *at = element(node, first);
    memmove(at, at + uint64_t{n} * node->element_size, uint64_t{node->count - first - n} * node->element_size);
    node->count -= n;
}

// Moves n elements from one node into a gap in another, keeping their order. The two must be
// different nodes of the same kind. A borrow from the left with 10 and 5 elements keeps 15 / 2 = 7
// and moves the 3 from position 7 to the front of the right node, which then has 8.
void move_elements(node_t *from, uint32_t at, uint32_t n, node_t *to, uint32_t to_at) {
    TRM_ASSERT(from->element_size == to->element_size, "B+ tree nodes of different kinds.");
    TRM_ASSERT(to->count + n <= to->capacity && to_at <= to->count && at + n <= from->count,
               "B+ tree node has no room.");
    drop_prefixes(to);
    uint8_t *gap = element(to, to_at);
    // memmove, because the old and new places of the shifted elements overlap; the copy between
    // the two nodes below does not.
    memmove(gap + uint64_t{n} * to->element_size, gap, uint64_t{to->count - to_at} * to->element_size);
    memcpy(gap, element(from, at), uint64_t{n} * from->element_size);
    to->count += n;
    if (to->count > to->slots_used) {
        to->slots_used = to->count;
    }
    // Must follow the copy, as it writes over the moved elements. It also drops the source's
    // prefixes; those of the destination went above.
    remove_elements(from, at, n);
}

// Bounds the height of a tree of 4294967295 elements whose nodes are all at their minimum fill.
// Orders of 100 and 100 give halves of 50: log(85899345.9) / log(50) is about 4.67, so 5 levels.
// An internal order of at least 3 is needed, or the divisor is log(1) = 0.
uint64_t compute_max_levels(uint32_t internal_order, uint32_t leaf_order) {
    const auto half_leaf = static_cast<uint32_t>(floor(leaf_order * 0.5));
    const auto half_internal = static_cast<uint32_t>(ceil(internal_order * 0.5));
    return static_cast<uint64_t>(ceil(log(4294967295.0 / half_leaf) / log(static_cast<double>(half_internal))));
}

bool is_root(const bplustree_t *tree, const node_t *node) { return node->index == tree->root_index; }

// Leaves round half their order down, internal nodes round it up: an order of 7 gives 3 and 4. A
// merge in rebalance joins a node one below the minimum with one at the minimum, so at most 4 + 3
// = 7 elements meet and the result still fits. The answer depends on root_index, so it changes for
// a node that becomes the root.
uint32_t min_elements(const bplustree_t *tree, const node_t *node) {
    if (is_root(tree, node)) {
        // A root leaf may shrink to one element. An internal root with a single child is
        // superfluous, and rebalance replaces it by that child.
        return node->level == 1 ? 1 : 2;
    }
    return node->level == 1 ? static_cast<uint32_t>(floor(tree->leaf_order * 0.5))
                            : static_cast<uint32_t>(ceil(tree->internal_order * 0.5));
}

// Makes an empty node in one allocation: the record, the key prefixes, the child array of an
// internal node, then the elements. Nothing is entered in a cache or the stash; the index is the
// caller's.
node_t *node_new(const bplustree_t *tree, uint32_t level, uint64_t index) {
    // The extra slot lets an internal node exceed its order for a moment in memory. Such a node
    // cannot be written: node_serialise asserts that it fits its block.
    const uint32_t capacity = level == 1 ? tree->leaf_order : tree->internal_order + 1;
    const uint32_t size = tree->key_width + BPLUSTREE_ELEMENT_OVERHEAD + (level == 1 ? tree->user_data_length : 0);
    // The key prefixes (and an internal node's children) right behind the record, so that the
    // lines a search reads first are the record's own and the ones after it (see
    // node_prefetch_head).
    const uint64_t prefixes_bytes = (uint64_t{capacity} * sizeof(uint32_t) + 15) & ~uint64_t{15};
    // The prefix area is rounded up to a multiple of 16, which keeps the 8-byte children behind it
    // aligned: 5 prefixes take 20 bytes and occupy 32.
    const uint64_t children_bytes = level == 1 ? 0 : uint64_t{capacity} * sizeof(uint64_t);
    auto *node = static_cast<node_t *>(
        trm_mem_alloc(sizeof(node_t) + prefixes_bytes + children_bytes + uint64_t{capacity} * size));
    node->head_guard = BPLUSTREE_NODE_GUARD_HEAD;
    node->index = index;
    node->left = 0;
    node->right = 0;
    uint8_t *const behind = reinterpret_cast<uint8_t *>(node + 1);
    node->prefixes = reinterpret_cast<uint32_t *>(behind);
    node->children = level == 1 ? nullptr : reinterpret_cast<uint64_t *>(behind + prefixes_bytes);
    // Elements are packed without padding, so their serials and values can lie at odd addresses: a
    // key width of 5 makes internal elements of 17 bytes.
    node->elements = behind + prefixes_bytes + children_bytes;
    node->count = 0;
    node->slots_used = 0;
    node->capacity = capacity;
    node->element_size = size;
    node->level = level;
    // A new node counts as unmodified. Whoever fills it has to mark it, because a flush writes the
    // modified nodes.
    node->modified = 0;
    node->on_disk = 0;
    node->prefixes_valid = 0;
    node->tail_guard = BPLUSTREE_NODE_GUARD_TAIL;
    return node;
}

// One free releases the arrays too, as they share the node's allocation. Changes not yet written
// are lost with it.
void node_destroy(node_t *node) {
    node->head_guard = 0;
    node->tail_guard = 0;
    trm_mem_free(node);
}

// Rewrites the code in place and returns the same error, so its messages survive; NULL passes
// through as success. A stash code without a case of its own becomes 211.
errstack_t *map_stash_error(errstack_t *error) {
    if (error != nullptr) {
        switch (es_get_code(error)) {
        case TRM_DISK_STASH_WRITE_FAILED: es_set_code(error, BPLUSTREE_WRITE_FAILED); break;
        case TRM_DISK_STASH_READ_FAILED: es_set_code(error, BPLUSTREE_READ_FAILED); break;
        case TRM_DISK_STASH_NO_SPACE: es_set_code(error, BPLUSTREE_NO_SPACE); break;
        case TRM_DISK_STASH_NO_MEMORY: es_set_code(error, BPLUSTREE_NO_MEMORY); break;
        default: es_set_code(error, BPLUSTREE_CORRUPT); break;
        }
    }
    return error;
}

// Gives an empty string for a tree without a name, so the result can go straight to a %s.
const char *name_of(const bplustree_t *tree) { return tree->name != nullptr ? rope_get_data(tree->name) : ""; }

// Does nothing without a log. The file and line recorded are those of this function, so the
// message itself has to tell what happened and to which tree.
void note(log_t *log, int level, const char *format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    log_vprintf(log, level, __FILE__, nullptr, __LINE__, format, args);
    va_end(args);
}

errstack_t *not_repaired() { return es_create(BPLUSTREE_NOT_REPAIRED, "B+ tree not repaired."); }

// Fills exactly BPLUSTREE_HEADER_SIZE bytes of the block. max_levels is not stored, since
// header_deserialise derives it from the orders.
void header_serialise(const bplustree_t *tree, bool clean, uint8_t *block) {
    memset(block, 0, BPLUSTREE_HEADER_SIZE);
    en_put_le4(block + kStateAt, clean ? BPLUSTREE_STATE_CLEAN : BPLUSTREE_STATE_OPEN);
    en_put_le4(block + kVersionAt, tree->version);
    en_put_le8(block + kRootAt, tree->root_index);
    en_put_le8(block + kFirstRootAt, tree->first_root_index);
    en_put_le4(block + kLevelsAt, tree->levels);
    en_put_le4(block + kInternalOrderAt, tree->internal_order);
    en_put_le4(block + kLeafOrderAt, tree->leaf_order);
    put_le2(block + kKeyWidthAt, tree->key_width);
    put_le2(block + kUserDataAt, tree->user_data_length);
    // The reserved bytes here and at the tail go back as they were read, so a rewrite of the
    // header does not lose them.
    put_le2(block + kReservedAt, tree->reserved);
    en_put_le8(block + kModificationAt, tree->modification_count);
    memcpy(block + kReservedTailAt, tree->reserved_header, sizeof tree->reserved_header);
}

// Reads the fields into the tree first and judges them afterwards: after an error the tree holds
// the refused values and must not be used as an open one. *state is set as soon as the length is
// right, also when the call then fails.
errstack_t *header_deserialise(bplustree_t *tree, const block_t *header, bool recovering, log_t *log,
                               uint32_t *state) {
    *state = 0;
    if (header == nullptr || block_get_length(header) != BPLUSTREE_HEADER_SIZE) {
        return bplustree_corruption("B+ Tree header size mismatch.");
    }
    const auto *bytes = static_cast<const uint8_t *>(block_get_address(header));
    *state = en_get_le4(bytes + kStateAt);
    tree->version = en_get_le4(bytes + kVersionAt);
    tree->root_index = en_get_le8(bytes + kRootAt);
    tree->first_root_index = en_get_le8(bytes + kFirstRootAt);
    tree->levels = en_get_le4(bytes + kLevelsAt);
    tree->internal_order = en_get_le4(bytes + kInternalOrderAt);
    tree->leaf_order = en_get_le4(bytes + kLeafOrderAt);
    tree->key_width = get_le2(bytes + kKeyWidthAt);
    tree->user_data_length = get_le2(bytes + kUserDataAt);
    tree->reserved = get_le2(bytes + kReservedAt);
    tree->modification_count = en_get_le8(bytes + kModificationAt);
    memcpy(tree->reserved_header, bytes + kReservedTailAt, sizeof tree->reserved_header);
    if (bytes[kZeroByteAt] != 0) {
        return bplustree_corruption("B+ Tree header contains invalid data.");
    }
    tree->clean = 0;
    // A clean header is accepted either way, an open one only while recovering. The refused state
    // word fails with 211 even then.
    if (*state == BPLUSTREE_STATE_CLEAN || (*state == BPLUSTREE_STATE_OPEN && recovering)) {
        if (*state == BPLUSTREE_STATE_CLEAN) {
            tree->clean = 1;
        }
        if (tree->version > kVersion) {
            return es_create(BPLUSTREE_TOO_NEW, "B+ tree version too new.");
        }
        // Only a warning: the tree still opens. A modification count of 0 raises none.
        if (*state == BPLUSTREE_STATE_CLEAN && !recovering && tree->modification_count != 0) {
            note(log, LOG_LEVEL_WARNING, "%s appears valid, however expected journal was empty or not present.",
                 name_of(tree));
        }
    } else if (*state == BPLUSTREE_STATE_OPEN || *state == BPLUSTREE_STATE_REFUSED) {
        return es_create(BPLUSTREE_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
    } else if (one_of(*state, kTooOld, sizeof kTooOld / sizeof kTooOld[0])) {
        return es_create(BPLUSTREE_TOO_OLD, "B+ tree too old.");
    } else if (one_of(*state, kTooNew, sizeof kTooNew / sizeof kTooNew[0])) {
        return es_create(BPLUSTREE_TOO_NEW, "B+ tree too new.");
    } else {
        return es_create(BPLUSTREE_CORRUPT, "B+ tree header magic number corrupt.");
    }
    // Orders that are not those of the node size would let a node outgrow its block: a header
    // that passed its digest can still come from a tree written with other sizes.
    if (tree->key_width < 4 || tree->internal_order < 4 || tree->leaf_order < 4 ||
        (tree->node_size != 0 &&
         (tree->internal_order != bplustree_internal_order(tree->node_size, tree->key_width, nullptr) ||
          tree->leaf_order !=
              bplustree_leaf_order(tree->node_size, tree->key_width, tree->user_data_length, nullptr)))) {
        // With 4096-byte nodes, 16-byte keys and 4 bytes of user data the orders must be 4056 / 28
        // = 144 and 4056 / 32 = 126; a leaf order of 127 is refused. While node_size is still 0
        // only the lower limits of 4 are checked.
        return bplustree_corruption("B+ Tree header contains invalid data.");
    }
    // Has to come after the order check, which guarantees halves of at least 2 and so a usable
    // divisor in compute_max_levels.
    tree->max_levels = compute_max_levels(tree->internal_order, tree->leaf_order);
    // Zero levels means an empty tree, which needs no root. That the root node really has this
    // level is checked when it is read, in node_verify_light.
    if (tree->levels != 0) {
        if (tree->root_index == 0) {
            return es_create(BPLUSTREE_CORRUPT, "B+ tree not empty with no root node.");
        }
        if (tree->levels > tree->max_levels) {
            return es_create(BPLUSTREE_CORRUPT, "B+ tree too many levels.");
        }
    }
    return nullptr;
}

// Writes head, elements, zero padding and digest. The node's index is not in the block;
// node_deserialise gets it from its caller.
void node_serialise(const bplustree_t *tree, const node_t *node, uint8_t *block) {
    const uint32_t bs = tree->node_size;
    const uint64_t used = BPLUSTREE_NODE_HEAD + uint64_t{node->count} * node->element_size;
    // An element more than the order never fits: 144 elements of 28 bytes need 24 + 4032 + 16 =
    // 4072 of 4096 bytes, 145 would need 4100.
    TRM_ASSERT(used + SF_MD5_WIDTH <= bs, "B+ tree node does not fit its block.");
    en_put_le8(block + kLeftAt, node->left);
    en_put_le8(block + kRightAt, node->right);
    en_put_le4(block + kNodeLevelAt, node->level);
    en_put_le4(block + kCountAt, node->count);
    memcpy(block + BPLUSTREE_NODE_HEAD, node->elements, used - BPLUSTREE_NODE_HEAD);
    // Clears what an earlier use of the buffer left behind, so the block depends on the node
    // alone. The seal comes last because the contents must be final by then.
    memset(block + used, 0, bs - SF_MD5_WIDTH - used);
    sf_md5_seal(block, bs);
}

// The tree's root index, levels and orders must already be set, as the checks here compare with
// them. On failure *out stays NULL and the node is freed.
errstack_t *node_deserialise(bplustree_t *tree, const uint8_t *block, uint32_t level, uint64_t index, node_t **out) {
    *out = nullptr;
    if (!sf_md5_sealed_ok(block, tree->node_size)) {
        return bplustree_corruption("B+ tree node deserialize failed.");
    }
    // The level decides the element size, so a block of another level would be cut into elements
    // at the wrong places.
    if (en_get_le4(block + kNodeLevelAt) != level) {
        return bplustree_corruption("Deserializing B+ node with wrong level.");
    }
    const uint32_t count = en_get_le4(block + kCountAt);
    // Checked before anything is allocated or copied: a count within the order keeps the copy
    // below inside both the block and the node.
    if (count == 0 || count > order_of(tree, level)) {
        return bplustree_corruption("Deserializing B+ node with invalid element count.");
    }
    node_t *node = node_new(tree, level, index);
    node->left = en_get_le8(block + kLeftAt);
    node->right = en_get_le8(block + kRightAt);
    node->count = count;
    node->slots_used = count;
    memcpy(node->elements, block + BPLUSTREE_NODE_HEAD, uint64_t{count} * node->element_size);
    if (errstack_t *error = node_verify_light(tree, node, true)) {
        node_destroy(node);
        return error;
    }
    *out = node;
    return nullptr;
}

// Checks a node on its own against the tree's fields, without reading neighbours or parent. The
// strict part adds the demands on a non-root node; a node being changed may miss its minimum for a
// while, and a bulk copy suspends them through tree->rebuild.
errstack_t *node_verify_light(const bplustree_t *tree, const node_t *node, bool strict) {
    const bool leaf = node->level == 1;
    if (node->index == 0) {
        return bplustree_corruption("B+ Tree node with no index.");
    }
    if (node->count > order_of(tree, node->level)) {
        return bplustree_corruption(leaf ? "B+ leaf node with too many elements."
                                         : "B+ internal node with too many elements.");
    }
    if (is_root(tree, node)) {
        if (node->left != 0) {
            return bplustree_corruption("B+ Tree root node with left neighbor.");
        }
        if (node->right != 0) {
            return bplustree_corruption("B+ Tree root node with right neighbor.");
        }
        if (node->count == 0) {
            return bplustree_corruption(leaf ? "B+ Tree root leaf node with no elements."
                                             : "B+ Tree root internal node with no children.");
        }
        if (node->level != tree->levels) {
            return bplustree_corruption("B+ Tree root node has wrong level.");
        }
    } else if (strict && !tree->rebuild) {
        // An internal root has at least two children, so each level below it has at least two
        // nodes and none can stand alone.
        if (node->left == 0 && node->right == 0) {
            return bplustree_corruption("B+ Tree non-root node with no neighbors.");
        }
        if (node->count < min_elements(tree, node)) {
            return bplustree_corruption("B+ Tree non-root node with insufficient elements.");
        }
        if (node->level == tree->levels) {
            return bplustree_corruption("B+ Tree non-root node has root level.");
        }
    }
    // Comparing neighbours is enough, since an order that holds for each adjacent pair holds for
    // the whole node.
    for (uint32_t i = 1; i < node->count; ++i) {
        const uint8_t *previous = element(node, i - 1);
        const uint8_t *e = element(node, i);
        const int c = memcmp(previous, e, tree->key_width);
        if (c > 0) {
            return bplustree_corruption("B+ Tree elements keys out of order.");
        }
        if (c == 0 && element_serial(tree, previous) > element_serial(tree, e)) {
            return bplustree_corruption("B+ Tree elements serial numbers out of order.");
        }
    }
    return nullptr;
}

// Any failure is fatal. The guard level reads just the two guard words; the others walk the
// elements, and TRM_CHECK_DEEP turns on the strict rules as well.
void node_check(const bplustree_t *tree, const node_t *node, uint32_t check_strength) {
    if (node == nullptr) {
        TRM_FAIL("B+ tree node is NULL.");
        return;
    }
    TRM_ASSERT(node->head_guard == BPLUSTREE_NODE_GUARD_HEAD, "B+ tree node header magic invalid.");
    TRM_ASSERT(node->tail_guard == BPLUSTREE_NODE_GUARD_TAIL, "B+ tree node trailer magic invalid.");
    if (check_strength == TRM_CHECK_GUARDS) {
        return;
    }
    if (errstack_t *error = node_verify_light(tree, node, check_strength == TRM_CHECK_DEEP)) {
        // Printed before the failure, whose own text does not say which rule was broken.
        es_print(error);
        es_destroy(error);
        TRM_FAIL("Failed node_verify_light().");
    }
}

}  // namespace bplustree_internal

uint32_t bplustree_internal_order(uint32_t node_size, uint32_t key_width, uint32_t *remainder) {
    // A node size of 40 or less gives no room, hence order 0 and remainder 0, where the unsigned
    // subtraction would wrap to a huge value.
    const uint32_t room = node_size > BPLUSTREE_NODE_OVERHEAD ? node_size - BPLUSTREE_NODE_OVERHEAD : 0;
    const uint32_t size = key_width + BPLUSTREE_ELEMENT_OVERHEAD;
    if (remainder != nullptr) {
        *remainder = room % size;
    }
    return room / size;
}

uint32_t bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_length, uint32_t *remainder) {
    // User data widens an element just as key bytes do, so the same division serves: a 16-byte key
    // with 4 bytes of user data makes 32-byte elements, 126 to a 4096-byte node with 24 bytes left
    // over.
    return bplustree_internal_order(node_size, key_width + user_data_length, remainder);
}

uint32_t bplustree_min_node_size(uint32_t key_width, uint32_t user_data_length) {
    // Room for four leaf elements, the lowest order header_deserialise accepts: widths of 16 and 4
    // give 4 * 32 + 40 = 168.
    return 4 * (key_width + user_data_length + BPLUSTREE_ELEMENT_OVERHEAD) + BPLUSTREE_NODE_OVERHEAD;
}

// Takes the larger of the sizes that the present leaf and internal orders need with the new
// widths. From 4096-byte nodes with widths 16 and 4 to widths 16 and 20: leaves 126 * 48 = 6048,
// internal 144 * 28 = 4032, so 6088 with the overhead, rounded up to 8192. The tree's node_size
// must be set.
uint32_t bplustree_node_size_for(bplustree_t *tree, uint32_t key_width, uint32_t user_data_length) {
    bplustree_check(tree, TRM_CHECK_SHALLOW);
    const uint64_t room = tree->node_size - BPLUSTREE_NODE_OVERHEAD;
    // The division has to come first: its whole quotient is the present order, which the new
    // element size then multiplies.
    const uint64_t leaves = room / (uint64_t{tree->key_width} + tree->user_data_length + BPLUSTREE_ELEMENT_OVERHEAD) *
                            (uint64_t{key_width} + user_data_length + BPLUSTREE_ELEMENT_OVERHEAD);
    const uint64_t internal = room / (uint64_t{tree->key_width} + BPLUSTREE_ELEMENT_OVERHEAD) *
                              (uint64_t{key_width} + BPLUSTREE_ELEMENT_OVERHEAD);
    const uint64_t x = (leaves > internal ? leaves : internal) + BPLUSTREE_NODE_OVERHEAD;
    // Holds whenever the present leaf order is at least 4, because the leaf part alone then
    // reaches the minimum.
    TRM_ASSERT(x >= bplustree_min_node_size(key_width, user_data_length),
               "New node size is too small for supplied parameters.");
    const double power = ceil(log(static_cast<double>(x)) / log(2.0));
    return static_cast<uint32_t>(uint64_t{1} << static_cast<unsigned>(power));
}

// Only builds the error; the tree is not touched. The caller passes it on or destroys it, as
// node_check does.
errstack_t *bplustree_corruption(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(BPLUSTREE_CORRUPT, format, args);
    va_end(args);
    es_push(error, "B+ tree corruption detected.");
    return error;
}
