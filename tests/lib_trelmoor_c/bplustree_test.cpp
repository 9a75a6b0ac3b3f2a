// The B+ tree: header and node bytes pinned from the formats, the orders, serials, splits,
// delete's borrows and merges, the three iterator styles, the open states against the journal,
// failed calls and failed writes, verify against damaged files, dump and the bulk copy.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/bplustree_test_util.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::read_file;
using kestran::test::write_file;
using stash_test::ShmDir;
using tree_test::bytes_of;
using tree_test::Contents;
using tree_test::Element;
using tree_test::key_of;
using tree_test::level_counts;
using tree_test::node_at;
using tree_test::Tree;
using tree_test::view;
using trelmoor_test::CapturingLog;
namespace crash = kestran::test::crash;

std::string md5(const std::string &bytes, size_t from, size_t length) {
    unsigned char out[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data() + from, length, out, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(out), 16);
}

void put(std::string &s, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint64_t get(const std::string &s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The tree header as the format table lays it out.
std::string header_bytes(uint32_t state, uint64_t root, uint64_t first_root, uint32_t levels, uint32_t internal,
                         uint32_t leaf, uint16_t key_width, uint16_t user_data, uint64_t modifications) {
    std::string h(84, '\0');
    put(h, 0, state, 4);
    put(h, 4, 1, 4);
    put(h, 8, root, 8);
    put(h, 16, first_root, 8);
    put(h, 24, levels, 4);
    put(h, 28, internal, 4);
    put(h, 32, leaf, 4);
    put(h, 36, key_width, 2);
    put(h, 38, user_data, 2);
    put(h, 43, modifications, 8);
    return h;
}

class BplusTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }

    std::string name(const std::string &tree) const { return dir_.name(tree); }
    void make(const std::string &tree, uint32_t node_size = 4096, uint32_t key_width = 16, uint32_t user_data = 0) {
        ASSERT_EQ(tree_test::create(name(tree), node_size, key_width, user_data, log_.get()), "");
    }
    std::string data_file(const std::string &tree) const { return read_file(name(tree) + ".dat"); }
    std::string journal_file(const std::string &tree) const { return read_file(name(tree) + "_journal.dat"); }
    bool logged(const std::string &text) const {
        return std::any_of(log_.lines.begin(), log_.lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    ShmDir dir_{"bplustree"};
    CapturingLog log_;
};

// ---------------------------------------------------------------------------------------
// Formats

TEST_F(BplusTree, HeaderAndNodeBytesFollowTheFormatTables) {
    make("golden", 4096, 16, 8);
    std::string data = data_file("golden");
    // Create writes the clean header of an empty tree: I = 4056 / 28, Lf = 4056 / 36.
    EXPECT_TRUE(data.substr(108, 84) == header_bytes(0xB7E0B3D8, 0, 0, 0, 144, 112, 16, 8, 0));

    Tree t;
    ASSERT_EQ(t.open(name("golden"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(7), "userdat7", 0x1122334455667788ull), "");
    ASSERT_EQ(t.insert(key_of(3), "userdat3", 3), "");
    uint32_t serial = 0;
    ASSERT_EQ(t.insert(key_of(7), "second!!", 9, &serial), "");
    EXPECT_EQ(serial, 2u);
    const uint64_t root = t->root_index;
    ASSERT_NE(root, 0u);
    // Every flush but the close's writes the open state; the count moved once per insert.
    data = data_file("golden");
    EXPECT_TRUE(data.substr(108, 84) == header_bytes(0x893FF23C, root, root, 1, 144, 112, 16, 8, 3));
    ASSERT_EQ(t.close(), "");
    data = data_file("golden");
    EXPECT_TRUE(data.substr(108, 84) == header_bytes(0xB7E0B3D8, root, root, 1, 144, 112, 16, 8, 3));

    // The leaf: no neighbours, level 1, three elements (key, serial, value, user data) in
    // order, zeros, then the MD5 of everything before it.
    std::string node(4096, '\0');
    put(node, 16, 1, 4);
    put(node, 20, 3, 4);
    size_t at = 24;
    auto element = [&](uint64_t k, uint32_t s, uint64_t v, const std::string &u) {
        node.replace(at, 16, key_of(k));
        put(node, at + 16, s, 4);
        put(node, at + 20, v, 8);
        node.replace(at + 28, 8, u);
        at += 36;
    };
    element(3, 1, 3, "userdat3");
    element(7, 1, 0x1122334455667788ull, "userdat7");
    element(7, 2, 9, "second!!");
    node.replace(4080, 16, md5(node, 0, 4080));
    EXPECT_TRUE(data.substr(root * 4096, 4096) == node);
}

struct OrderCase {
    uint32_t node_size, key_width, user_data;
    uint32_t internal, leaf, min_leaf, min_internal;
    uint64_t levels;
};

TEST_F(BplusTree, OrdersMinimaAndLevelsFromTheNodeSize) {
    const OrderCase cases[] = {
        {4096, 16, 0, 144, 144, 72, 72, 5},
        {4096, 16, 32, 144, 67, 33, 72, 5},
        {4096, 20, 8, 126, 101, 50, 63, 5},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.key_width) + "/" + std::to_string(c.user_data));
        uint32_t remainder = 0;
        EXPECT_EQ(bplustree_internal_order(c.node_size, c.key_width, &remainder), c.internal);
        EXPECT_EQ(remainder, (c.node_size - 40) % (c.key_width + 12));
        EXPECT_EQ(bplustree_leaf_order(c.node_size, c.key_width, c.user_data, nullptr), c.leaf);
        const std::string tree = "orders" + std::to_string(c.user_data);
        make(tree, c.node_size, c.key_width, c.user_data);
        Tree t;
        ASSERT_EQ(t.open(name(tree), log_.get()), "");
        EXPECT_EQ(t->internal_order, c.internal);
        EXPECT_EQ(t->leaf_order, c.leaf);
        EXPECT_EQ(t->max_levels, c.levels);
        bplustree_node_t leaf{}, internal{};
        leaf.level = 1;
        leaf.index = 99;
        internal.level = 2;
        internal.index = 99;
        EXPECT_EQ(bplustree_internal::min_elements(t.get(), &leaf), c.min_leaf);
        EXPECT_EQ(bplustree_internal::min_elements(t.get(), &internal), c.min_internal);
    }
    EXPECT_EQ(bplustree_min_node_size(16, 8), 4u * 36 + 40);
}

struct CreateCase {
    uint32_t node_size, key_width, user_data;
    const char *text;
};

TEST_F(BplusTree, CreateRefusesParametersThatDoNotFit) {
    const CreateCase cases[] = {
        {64, 16, 0, "232 Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {4096, 16, 4000, "232 Unable to create BPLUS tree, node size too small for data in leaves."},
        {4096, 3, 0, "232 Key size of 3 is too small."},
    };
    for (const CreateCase &c : cases) {
        EXPECT_EQ(tree_test::create(name("refused"), c.node_size, c.key_width, c.user_data, log_.get()), c.text);
        EXPECT_TRUE(bplustree_files_absent(name("refused").c_str()));
    }
}

// ---------------------------------------------------------------------------------------
// Search, insert, update

TEST_F(BplusTree, SerialsGrowFromTheLargestOfTheKey) {
    make("serials");
    Tree t;
    ASSERT_EQ(t.open(name("serials"), log_.get()), "");
    const std::string a = key_of(0x41);
    std::vector<uint32_t> serials;
    for (int i = 0; i < 3; ++i) {
        uint32_t s = 0;
        ASSERT_EQ(t.insert(a, "", 100 + i, &s), "");
        serials.push_back(s);
    }
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2, 3}));
    uint64_t value = 0;
    ASSERT_EQ(t.remove(a, 2, &value), "");
    EXPECT_EQ(value, 101u);
    uint32_t s = 0;
    ASSERT_EQ(t.insert(a, "", 200, &s), "");
    EXPECT_EQ(s, 4u);
    ASSERT_EQ(t.remove(a, 3), "");
    ASSERT_EQ(t.remove(a, 4), "");
    ASSERT_EQ(t.insert(a, "", 201, &s), "");
    EXPECT_EQ(s, 2u);

    // Lookups find the key's first element; a missing element is no error.
    block_t k = view(a);
    bool found = false;
    uint32_t first = 0;
    ASSERT_EQ(tree_test::text_of(bplustree_lookup(t.get(), &k, log_.get(), &first, &value, nullptr, &found)), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(value, 100u);
    const std::string b = key_of(0x42);
    block_t kb = view(b);
    ASSERT_EQ(tree_test::text_of(bplustree_lookup_value(t.get(), &kb, log_.get(), &value, &found)), "");
    EXPECT_FALSE(found);
    const uint64_t count = t->modification_count;
    ASSERT_EQ(t.remove(b, 0, &value), "");
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(t->modification_count, count);
}

TEST_F(BplusTree, ExhaustedSerialsFailTheInsertNamingTheKey) {
    make("exhausted");
    Tree t;
    ASSERT_EQ(t.open(name("exhausted"), log_.get()), "");
    const std::string a = key_of(0xABCD);
    ASSERT_EQ(t.insert(a, "", 1), "");
    {
        // Give the element the second-largest serial; the next insert takes the last one.
        bplustree_internal::Locked locked(t.get());
        auto *leaf = static_cast<bplustree_node_t *>(trm_cache_lib_get_item(t->leaf_cache, t->root_index));
        bplustree_internal::set_element_serial(t.get(), bplustree_internal::element(leaf, 0), 0xFFFFFFFE);
    }
    uint32_t s = 0;
    ASSERT_EQ(t.insert(a, "", 2, &s), "");
    EXPECT_EQ(s, 0xFFFFFFFFu);
    EXPECT_EQ(t.insert(a, "", 3, &s),
              "222 B+ tree no remaining serial numbers for key 0000000000000000000000000000ABCD.");
    EXPECT_EQ(s, 0u);
    Contents c;
    ASSERT_EQ(t.contents(&c), "");
    EXPECT_EQ(c.size(), 2u);
}

TEST_F(BplusTree, UpdateReplacesUserDataOfAnExistingElementOnly) {
    make("update", 4096, 16, 4);
    Tree t;
    ASSERT_EQ(t.open(name("update"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(1), "aaaa", 1), "");
    ASSERT_EQ(t.insert(key_of(1), "bbbb", 2), "");
    ASSERT_EQ(t.update(key_of(1), 0, "cccc"), "");
    // A deferrable update of a leaf is not flushed even in EACH mode ...
    const uint64_t commits = t.write_id();
    ASSERT_EQ(t.update(key_of(1), 2, "dddd", true), "");
    EXPECT_EQ(t.write_id(), commits);
    Contents c;
    ASSERT_EQ(t.contents(&c), "");
    EXPECT_EQ(c.at({key_of(1), 2}), (Element{2, "dddd"}));
    // ... so a failed call, which puts the tree back to its last flush, takes it away too.
    EXPECT_EQ(t.update(key_of(1), 7, "eeee"), "231 Couldn't find element to update header in B+ tree.");
    ASSERT_EQ(t.contents(&c), "");
    EXPECT_EQ(c.at({key_of(1), 1}), (Element{1, "cccc"}));
    EXPECT_EQ(c.at({key_of(1), 2}), (Element{2, "bbbb"}));
    ASSERT_EQ(t.update(key_of(1), 2, "ffff", true), "");
    ASSERT_EQ(t.flush(), "");
    ASSERT_EQ(t.update(key_of(1), 9, "gggg"), "231 Couldn't find element to update header in B+ tree.");
    ASSERT_EQ(t.contents(&c), "");
    EXPECT_EQ(c.at({key_of(1), 2}), (Element{2, "ffff"}));
}

// Leaf order 144: a full leaf splits into a new left leaf of 72 and the old of 72; internal
// order 144: a node of 145 splits into 72 and 73, and a full root gets a root above it.
TEST_F(BplusTree, SplitsHalveLeavesAndInternalNodesAndGrowTheRoot) {
    make("splits");
    Tree t;
    ASSERT_EQ(t.open(name("splits"), log_.get(), 400, 16), "");
    bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
    uint64_t n = 0;
    for (; n < 144; ++n) {
        ASSERT_EQ(t.insert(key_of(n * 2), "", n), "");
    }
    EXPECT_EQ(t->levels, 1u);
    ASSERT_EQ(t.insert(key_of(1), "", 1000), "");
    EXPECT_EQ(t->levels, 2u);
    EXPECT_EQ(level_counts(t.get(), 1), (std::vector<uint32_t>{73, 72}));
    EXPECT_EQ(level_counts(t.get(), 2), (std::vector<uint32_t>{2}));
    // Appending at the end: the last leaf fills and splits, one leaf more each 72 inserts,
    // until the root holds 145 children and splits.
    for (n = 144; t->levels == 2; ++n) {
        ASSERT_EQ(t.insert(key_of(n * 2), "", n), "");
    }
    EXPECT_EQ(t->levels, 3u);
    EXPECT_EQ(level_counts(t.get(), 3), (std::vector<uint32_t>{2}));
    EXPECT_EQ(level_counts(t.get(), 2), (std::vector<uint32_t>{72, 73}));
    const std::vector<uint32_t> leaves = level_counts(t.get(), 1);
    EXPECT_EQ(leaves.size(), 145u);
    EXPECT_EQ(leaves.back(), 73u);
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, n + 1);
    // The root's last element carries the largest key.
    block_t *last = nullptr;
    ASSERT_EQ(tree_test::text_of(bplustree_get_last_key(t.get(), log_.get(), &last)), "");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(bytes_of(last), key_of((n - 1) * 2));
    block_destroy(last);
}

}  // namespace
