// tests/lib_trelmoor_c/bplustree_test_util.h: what the B+ tree's unit, model and crash tests
// share: keys that sort like numbers, an opened tree that closes itself, and the tree's
// contents as a map to compare with a model.
#pragma once
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_cache_lib.h"
#include "lib_trelmoor_c/trm_disk_stash.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"

namespace tree_test {

using stash_test::text_of;

// A key of `width` bytes: the number big-endian at the end, so keys sort as numbers.
inline std::string key_of(uint64_t n, uint32_t width = 16) {
    std::string k(width, '\0');
    for (uint32_t i = 0; i < 8 && i < width; ++i) {
        k[width - 1 - i] = static_cast<char>(n >> (8 * i));
    }
    return k;
}

inline block_t view(const std::string &bytes) {
    block_t b;
    block_set(&b, bytes.empty() ? nullptr : const_cast<char *>(bytes.data()), bytes.size());
    return b;
}

inline std::string bytes_of(const block_t *b) {
    return b == nullptr || block_get_length(b) == 0
               ? std::string()
               : std::string(static_cast<const char *>(block_get_address(b)), block_get_length(b));
}

struct Element {
    uint64_t value;
    std::string user_data;
    bool operator==(const Element &o) const { return value == o.value && user_data == o.user_data; }
};
// (key, serial) -> element: what a tree holds.
using Contents = std::map<std::pair<std::string, uint32_t>, Element>;

inline std::string create(const std::string &name, uint32_t node_size, uint32_t key_width, uint32_t user_data_length,
                          log_t *log) {
    uint64_t header_size = 0;
    return text_of(
        bplustree_create(nullptr, nullptr, name.c_str(), node_size, key_width, user_data_length, nullptr, log, &header_size));
}

// An open tree, closed (with its final flush) when the object goes.
class Tree {
public:
    Tree() = default;
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ~Tree() { close(); }

    std::string open(const std::string &name, log_t *log, uint64_t leaves = 64, uint64_t internal = 16,
                     uint32_t expected_key_width = 0) {
        log_ = log;
        return text_of(bplustree_open(&tree_, nullptr, nullptr, name.c_str(), expected_key_width, leaves, internal,
                                      name.c_str(), log));
    }
    std::string close() {
        std::string error;
        if (tree_ != nullptr) {
            uint64_t size = 0;
            error = text_of(bplustree_close(tree_, log_, &size));
            tree_ = nullptr;
        }
        return error;
    }
    bplustree_t *get() const { return tree_; }
    bplustree_t *operator->() const { return tree_; }

    std::string insert(const std::string &key, const std::string &user_data, uint64_t value, uint32_t *serial = nullptr) {
        block_t k = view(key);
        block_t u = view(user_data);
        uint32_t s = 0;
        std::string error = text_of(bplustree_insert(tree_, &k, user_data.empty() ? nullptr : &u, value, log_, &s));
        if (serial != nullptr) {
            *serial = s;
        }
        return error;
    }
    std::string remove(const std::string &key, uint32_t serial, uint64_t *value = nullptr) {
        block_t k = view(key);
        uint64_t v = 0;
        std::string error = text_of(bplustree_delete(tree_, &k, serial, log_, &v));
        if (value != nullptr) {
            *value = v;
        }
        return error;
    }
    std::string update(const std::string &key, uint32_t serial, const std::string &user_data, bool deferrable = false) {
        block_t k = view(key);
        block_t u = view(user_data);
        return text_of(bplustree_update(tree_, &k, serial, user_data.empty() ? nullptr : &u, deferrable, log_));
    }
    std::string flush() { return text_of(bplustree_flush(tree_, log_, nullptr)); }
    std::string verify(uint64_t *count = nullptr) {
        uint64_t n = 0;
        std::string error = text_of(bplustree_verify(tree_, log_, &n));
        if (count != nullptr) {
            *count = n;
        }
        return error;
    }

    // Every element in order, through a forward iterator over all elements.
    std::string contents(Contents *out) {
        out->clear();
        bplustree_iterator_t *it = nullptr;
        std::string error = text_of(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                              log_, &it));
        while (error.empty() && !bplustree_iterator_at_end(it)) {
            (*out)[{bytes_of(bplustree_iterator_get_key(it)), bplustree_iterator_get_serial(it)}] =
                Element{bplustree_iterator_get_value(it), bytes_of(bplustree_iterator_get_user_data(it))};
            error = text_of(bplustree_iterator_next(it, log_));
        }
        if (it != nullptr) {
            bplustree_iterator_destroy(it);
        }
        return error;
    }

    // The commits the stash has counted (each flush that wrote adds one).
    uint64_t write_id() const { return tree_->stash != nullptr ? tree_->stash->write_id : 0; }

private:
    bplustree_t *tree_ = nullptr;
    log_t *log_ = nullptr;
};

// A node of the tree as it is now (cached or read), for white-box checks; the caller's copy.
struct NodeCopy {
    uint64_t index = 0, left = 0, right = 0;
    uint32_t level = 0, count = 0;
    std::vector<uint64_t> values;   // children of an internal node
};

inline NodeCopy node_at(bplustree_t *tree, uint32_t level, uint64_t index) {
    using namespace bplustree_internal;
    NodeCopy copy;
    Locked locked(tree);
    NodeRef ref;
    errstack_t *error = node_get(tree, level, index, nullptr, &ref);
    EXPECT_EQ(text_of(error), "");
    if (!ref) {
        return copy;
    }
    copy.index = ref.node->index;
    copy.left = ref.node->left;
    copy.right = ref.node->right;
    copy.level = ref.node->level;
    copy.count = ref.node->count;
    for (uint32_t i = 0; i < ref.node->count; ++i) {
        copy.values.push_back(element_value(tree, element(ref.node, i)));
    }
    release(ref);
    return copy;
}

// The nodes of one level, left to right, starting below the root through first elements.
inline std::vector<NodeCopy> level_nodes(bplustree_t *tree, uint32_t level) {
    std::vector<NodeCopy> nodes;
    if (tree->root_index == 0) {
        return nodes;
    }
    NodeCopy n = node_at(tree, tree->levels, tree->root_index);
    while (n.level > level) {
        n = node_at(tree, n.level - 1, n.values.front());
    }
    for (;;) {
        nodes.push_back(n);
        if (n.right == 0) {
            return nodes;
        }
        n = node_at(tree, level, n.right);
    }
}

inline std::vector<uint32_t> level_counts(bplustree_t *tree, uint32_t level) {
    std::vector<uint32_t> counts;
    for (const NodeCopy &n : level_nodes(tree, level)) {
        counts.push_back(n.count);
    }
    return counts;
}

}  // namespace tree_test
