// The B+ tree: header and node bytes pinned from the formats, the orders, serials, splits,
// delete's borrows and merges, the three iterator styles, the open states against the journal,
// failed calls and failed writes, verify against damaged files, dump and the bulk copy.
#include <gtest/gtest.h>

#include <string.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/bplustree_internal.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/lib_trelmoor_c/bplustree_test_util.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::read_file;
using kestran::test::write_file;
using stash_test::md5;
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

// Stores the low `width` bytes of v, lowest byte first, over what is already at s[at]. It never
// grows the string, so the caller must size s to at least at + width beforehand. For example
// put(node, 20, 3, 4) leaves 03 00 00 00.
void put(std::string &s, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// Reads back what put() stores. The loop runs from the highest byte down, so each step shifts the
// earlier bytes up. The cast to uint8_t keeps a char above 0x7F from being sign-extended over the
// bytes already gathered.
uint64_t get(const std::string &s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The tree header as the format table lays it out.
std::string header_bytes(uint32_t state, uint64_t root, uint64_t first_root, uint32_t levels, uint32_t internal,
                         uint32_t leaf, uint16_t key_width, uint16_t user_data, uint64_t modifications) {
    // The string starts as zeros, so the bytes no put() touches, 40 to 42 and 51 to 83, are
    // expected to be zero in the file as well. A comparison against this string therefore pins the
    // gaps as much as the fields.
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
    // The count sits directly at byte 43, not on an eight-byte boundary, so the fields have to be
    // placed one by one and could not be copied from an aligned struct.
    put(h, 43, modifications, 8);
    return h;
}

// Shared ground for the tests below: each test gets its own directory and its own captured log,
// while the file layer is set up once for the suite. Trees are addressed by a short name that
// name() turns into a path in that directory. A Tree declared in a test or in a derived fixture is
// destroyed before dir_ and log_, which it uses.
class BplusTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }

    std::string name(const std::string &tree) const { return dir_.name(tree); }
    // Creates the files only; the caller still has to open a Tree on them. A failing ASSERT in
    // here ends this helper but not the test that called it, which then fails at its own open.
    void make(const std::string &tree, uint32_t node_size = 4096, uint32_t key_width = 16, uint32_t user_data = 0) {
        ASSERT_EQ(tree_test::create(name(tree), node_size, key_width, user_data, log_.get()), "");
    }
    // Reads the file from disk at the moment of the call, so it shows what flushes have written
    // and not what a tree still holds modified in its caches.
    std::string data_file(const std::string &tree) const { return read_file(name(tree) + ".dat"); }
    std::string journal_file(const std::string &tree) const { return read_file(name(tree) + "_journal.dat"); }
    // Searches for a substring in the lines captured so far. A test that asks about one step among
    // several has to clear log_.lines before that step, or an earlier line may answer for it.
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
    // The eight bytes of the value all differ, so a wrong byte order or a shifted field shows in
    // the comparison. The keys go in as 7, 3, 7, so the order expected in the node below has to
    // come from the tree and not from the order of the calls.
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
    // Appends one element at `at` and moves on by 36 bytes: 16 of key, 4 of serial, 8 of value and
    // 8 of user data. The first element starts at byte 24, and with the 16 digest bytes at the end
    // that makes the 40 bytes the order formulas take off the node size.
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
    // The digest has to be put in last, since it covers bytes 0 to 4079 with all three elements in
    // place.
    node.replace(4080, 16, md5(node, 0, 4080));
    EXPECT_TRUE(data.substr(root * 4096, 4096) == node);
}

// One row: the parameters of a tree, then the orders, minima and level limit expected from them.
// The order of the members matters, as the rows are filled in by position.
struct OrderCase {
    uint32_t node_size, key_width, user_data;
    uint32_t internal, leaf, min_leaf, min_internal;
    uint64_t levels;
};

// The usable 4096 - 40 = 4056 bytes are divided by the element size and rounded down. With a key
// of 16 and user data of 32 a leaf element takes 60 bytes, so 67 fit and the minimum is 33. With a
// key of 20 an internal element takes 32 bytes, giving 126 and a minimum of 63.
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
        // The tree is named after its user data size, which differs in the three rows. A new row
        // that repeats a size would need another name, or it would meet the files of the earlier
        // row.
        const std::string tree = "orders" + std::to_string(c.user_data);
        make(tree, c.node_size, c.key_width, c.user_data);
        Tree t;
        ASSERT_EQ(t.open(name(tree), log_.get()), "");
        EXPECT_EQ(t->internal_order, c.internal);
        EXPECT_EQ(t->leaf_order, c.leaf);
        EXPECT_EQ(t->max_levels, c.levels);
        bplustree_node_t leaf{}, internal{};
        leaf.level = 1;
        // The tree is empty and its root_index is 0, so index 99 makes sure neither of these
        // hand-made nodes is taken for the root. Only the level tells leaf and internal node apart
        // here.
        leaf.index = 99;
        internal.level = 2;
        internal.index = 99;
        EXPECT_EQ(bplustree_internal::min_elements(t.get(), &leaf), c.min_leaf);
        EXPECT_EQ(bplustree_internal::min_elements(t.get(), &internal), c.min_internal);
    }
    // The smallest node has to hold four elements of the larger kind: a leaf element of 16 + 12 +
    // 8 = 36 bytes gives 4 * 36 + 40 = 184.
    EXPECT_EQ(bplustree_min_node_size(16, 8), 4u * 36 + 40);
    // A copy of a kw 16 tree with 8 bytes of user data: 144 leaf elements of 36 bytes need
    // 5224 bytes, so 8192.
    make("sizes");
    Tree t;
    ASSERT_EQ(t.open(name("sizes"), log_.get()), "");
    EXPECT_EQ(bplustree_node_size_for(t.get(), 16, 8), 8192u);
    // Without user data 144 leaf elements of 28 bytes need 4032 + 40 = 4072 bytes, which still
    // fits the 4096 the tree has.
    EXPECT_EQ(bplustree_node_size_for(t.get(), 16, 0), 4096u);
}

struct CreateCase {
    uint32_t node_size, key_width, user_data;
    const char *text;
};

// Each row trips one check. A node of 64 bytes leaves 24 for elements, less than one internal
// element of 28. User data of 4000 makes a leaf element of 4028 bytes, so only one fits in 4056.
// The third row has a key that is too narrow.
TEST_F(BplusTree, CreateRefusesParametersThatDoNotFit) {
    const CreateCase cases[] = {
        {64, 16, 0, "232 Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {4096, 16, 4000, "232 Unable to create BPLUS tree, node size too small for data in leaves."},
        {4096, 3, 0, "232 Key size of 3 is too small."},
    };
    for (const CreateCase &c : cases) {
        EXPECT_EQ(tree_test::create(name("refused"), c.node_size, c.key_width, c.user_data, log_.get()), c.text);
        // A refused create leaves no file behind, which is also what lets the rows share one name.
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
    // Serials 1 and 3 are left, and the new one is the largest plus one. The gap at 2 is not
    // filled.
    ASSERT_EQ(t.insert(a, "", 200, &s), "");
    EXPECT_EQ(s, 4u);
    ASSERT_EQ(t.remove(a, 3), "");
    ASSERT_EQ(t.remove(a, 4), "");
    // With 3 and 4 gone the largest serial left is 1, so 2 is handed out again. A serial is thus
    // unique among the elements present, not over the life of the tree.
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
    // Serial 0 asks for the key's first element. When the key has none, the remove succeeds, sets
    // the value to 0 and leaves the modification count alone, so the caller learns of the miss
    // from neither an error nor a changed tree.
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
        // With one element the root is the leaf itself, so root_index finds it in the leaf cache.
        // The serial is changed in memory under the tree's lock, and the end of this block
        // releases the lock before the next insert.
        auto *leaf = static_cast<bplustree_node_t *>(trm_cache_lib_get_item(t->leaf_cache, t->root_index));
        bplustree_internal::set_element_serial(t.get(), bplustree_internal::element(leaf, 0), 0xFFFFFFFE);
    }
    uint32_t s = 0;
    ASSERT_EQ(t.insert(a, "", 2, &s), "");
    EXPECT_EQ(s, 0xFFFFFFFFu);
    // The key now holds 0xFFFFFFFF, and one more would wrap to 0, the number that remove and
    // update read as the first element of the key. The insert fails instead and sets the caller's
    // serial to 0.
    EXPECT_EQ(t.insert(a, "", 3, &s),
              "222 B+ tree no remaining serial numbers for key 0000000000000000000000000000ABCD.");
    EXPECT_EQ(s, 0u);
    Contents c;
    ASSERT_EQ(t.contents(&c), "");
    // Both successful inserts were flushed on their own, so going back to the last flush takes
    // nothing from them.
    EXPECT_EQ(c.size(), 2u);
}

TEST_F(BplusTree, UpdateReplacesUserDataOfAnExistingElementOnly) {
    make("update", 4096, 16, 4);
    Tree t;
    ASSERT_EQ(t.open(name("update"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(1), "aaaa", 1), "");
    ASSERT_EQ(t.insert(key_of(1), "bbbb", 2), "");
    // Serial 0 picks the key's first element, here serial 1, as the contents read further down
    // confirm.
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
    // The same kind of update again, but flushed before the failing call. The state the failure
    // goes back to now includes it, so ffff stays where dddd was lost.
    ASSERT_EQ(t.update(key_of(1), 2, "ffff", true), "");
    ASSERT_EQ(t.flush(), "");
    ASSERT_EQ(t.update(key_of(1), 9, "gggg"), "231 Couldn't find element to update header in B+ tree.");
    ASSERT_EQ(t.contents(&c), "");
    EXPECT_EQ(c.at({key_of(1), 2}), (Element{2, "ffff"}));
}

// Leaf order 144: a full leaf splits into a new left leaf of 72 and the old of 72; internal
// order 144: a node of 145 splits into 72 and 73, and a full root gets a root above it.
TEST_F(BplusTree, SplitsHalveLeavesAndInternalNodesAndGrowTheRoot) {
    // The even keys leave room for key 1, which must fall into the left half. Deferred mode and
    // 400 cached leaves let the thousands of inserts run without a flush for each.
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
    // The full leaf holds keys 0 to 286 and splits into 0 to 142 and 144 to 286, 72 each. Key 1
    // belongs to the left one, which makes it 73.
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
    // The appended numbers 0 to n - 1 make n elements, and key 1 from the first split adds one.
    EXPECT_EQ(count, n + 1);
    // The root's last element carries the largest key.
    block_t *last = nullptr;
    ASSERT_EQ(tree_test::text_of(bplustree_get_last_key(t.get(), log_.get(), &last)), "");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(bytes_of(last), key_of((n - 1) * 2));
    block_destroy(last);
}

// Lookups between and after flushes, while elements come and go, find what a model holds:
// keys that share their first four bytes in long runs, keys that differ there, several serials
// of one key, and absent keys beside present ones.
TEST_F(BplusTree, LookupsMatchAModelWhenKeysShareTheirFirstBytes) {
    // A node of 512 bytes holds (512 - 40) / 28 = 16 elements, so the few hundred keys already
    // spread over many leaves and the searches pass through internal nodes.
    make("prefixes", 512);
    Tree t;
    ASSERT_EQ(t.open(name("prefixes"), log_.get(), 64, 16), "");
    bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
    std::map<std::string, std::map<uint32_t, uint64_t>> model;
    // Makes key number i. Four of every five take one of the fixed heads, the fifth a scattered
    // one, and the tail goes into the last eight bytes, high byte first. For i = 7 the head is
    // heads[3] = 0xFFFFFFFF and the tail 7 / 5 * 2 = 2. Tails are even, which leaves the odd ones
    // for keys that are known to be absent.
    auto key = [](uint64_t i) {
        std::string k(16, '\0');
        // The second and third heads are neighbours on either side of a byte of 0x80, and the last
        // is all ones. A comparison that treated the bytes as signed would put them in the wrong
        // order.
        const uint32_t heads[] = {0x00000000, 0x7F7F7F7F, 0x7F7F7F80, 0xFFFFFFFF};
        const uint32_t head = (i % 5 == 4) ? static_cast<uint32_t>(i * 0x9E3779B1u) : heads[i % 4];
        for (int b = 0; b < 4; ++b) k[b] = static_cast<char>(head >> (24 - 8 * b));
        for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<char>((i / 5 * 2) >> (8 * b));
        return k;
    };
    // Asks the tree for each of the 600 keys and for its absent neighbour, and compares with the
    // model. Odd i takes key i / 2 as it is; even i sets the lowest bit of its last byte, which no
    // inserted key has.
    auto check = [&](const char *when) {
        for (uint64_t i = 0; i < 1200; ++i) {   // every other tail is never inserted
            const std::string k = (i & 1) ? key(i / 2) : [&] {
                std::string absent = key(i / 2);
                absent[15] = static_cast<char>(absent[15] | 1);
                return absent;
            }();
            block_t kb = view(k);
            bool found = false;
            uint32_t serial = 0;
            uint64_t value = 0;
            ASSERT_EQ(tree_test::text_of(bplustree_lookup(t.get(), &kb, log_.get(), &serial, &value, nullptr, &found)),
                      "");
            auto it = model.find(k);
            // Deletes can empty a key's inner map without removing the key from the outer one, so
            // finding the key in the model is not enough to call it present.
            const bool present = it != model.end() && !it->second.empty();
            ASSERT_EQ(found, present) << when << " " << i;
            if (present) {
                EXPECT_EQ(serial, it->second.begin()->first) << when << " " << i;
                EXPECT_EQ(value, it->second.begin()->second) << when << " " << i;
            }
        }
    };
    // A generator with a fixed start, so each run makes the same inserts. The key number is taken
    // from the upper bits, as the low bits of such a generator repeat after short periods.
    uint64_t x = 12345;
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < 300; ++n) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            const std::string k = key((x >> 33) % 600);
            uint32_t serial = 0;
            ASSERT_EQ(t.insert(k, "", x & 0xFFFF, &serial), "");
            // The model takes over the serial the tree gave out. Later checks then compare the
            // lowest serial of each key, which is the element a lookup has to return.
            model[k][serial] = x & 0xFFFF;
        }
        check("after inserts");
        ASSERT_EQ(tree_test::text_of(bplustree_flush(t.get(), log_.get(), nullptr)), "");
        check("after a flush");
        int removed = 0;
        // `removed` counts the keys visited, not the deletes. Of the first 60 keys in order,
        // numbers 1, 4, 7 and so on are passed over, as are keys already empty, so a round deletes
        // at most 40 elements and leaves gaps beside keys that stay.
        for (auto it = model.begin(); it != model.end() && removed < 60; ++it, ++removed) {
            if (it->second.empty() || (removed % 3) == 1) continue;
            ASSERT_EQ(t.remove(it->first, it->second.begin()->first), "");
            it->second.erase(it->second.begin());
        }
        check("after deletes");
        // The deletes are flushed before the next round inserts, so that round starts from a clean
        // set of nodes.
        ASSERT_EQ(tree_test::text_of(bplustree_flush(t.get(), log_.get(), nullptr)), "");
    }
    ASSERT_EQ(t.verify(), "");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Delete

class BplusTreeDelete : public BplusTree {
protected:
    // A tree whose leaves hold exactly 72 elements each (keys 10, 20, ...), made by the bulk
    // copy, under one root.
    void build(Tree &t, const std::string &tree, uint64_t leaves) {
        // Inserting directly would leave leaves of uneven size, so the keys go into a source tree
        // first and the bulk copy, which fills leaves to their minimum of 72, makes the tree under
        // test. A multiple of 72 elements leaves no short last leaf. Values equal the key numbers,
        // which remove_from_leaf() relies on.
        make("source" + tree);
        make(tree);
        Tree source;
        ASSERT_EQ(source.open(name("source" + tree), log_.get(), 400, 16), "");
        bplustree_set_flush_mode(source.get(), BPLUSTREE_FLUSH_DEFERRED);
        for (uint64_t i = 1; i <= leaves * 72; ++i) {
            ASSERT_EQ(source.insert(key_of(i * 10), "", i * 10), "");
        }
        ASSERT_EQ(t.open(name(tree), log_.get(), 400, 16), "");
        ASSERT_EQ(tree_test::text_of(bplustree_copy_into(source.get(), t.get(), log_.get(), "copy", nullptr)), "");
        ASSERT_EQ(level_counts(t.get(), 1), std::vector<uint32_t>(leaves, 72));
    }
    // Adds `n` keys inside leaf `leaf` (0-based) of a built tree.
    void grow_leaf(Tree &t, uint64_t leaf, uint64_t n) {
        // New keys end in 5 and fall behind the existing ones: for leaf 2 the first is (2 * 72 +
        // 1) * 10 + 5 = 1455, just after 1450. n has to stay below 72, because the 72nd key would
        // sort after the leaf's last element and land in the next leaf.
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(t.insert(key_of((leaf * 72 + 1 + i) * 10 + 5), "", 1), "");
        }
    }
    // Deletes the 36th element, in the middle, so the leaf's largest key does not change. In a
    // freshly built leaf this brings the count to 71, one below the minimum, which is what starts
    // a borrow or a merge.
    void remove_from_leaf(Tree &t, uint64_t leaf) {
        uint64_t value = 0;
        ASSERT_EQ(t.remove(key_of((leaf * 72 + 36) * 10), 0, &value), "");
        EXPECT_EQ(value, (leaf * 72 + 36) * 10);
    }
};

TEST_F(BplusTreeDelete, BorrowsFromTheLeftSiblingFirst) {
    Tree t;
    build(t, "left", 4);
    grow_leaf(t, 0, 28);
    remove_from_leaf(t, 1);
    // The left leaf held 72 + 28 = 100 and this one 71 after the delete. The 171 elements are
    // shared evenly, 85 and 86, with the odd one going to the leaf that was short.
    EXPECT_EQ(level_counts(t.get(), 1), (std::vector<uint32_t>{85, 86, 72, 72}));
    ASSERT_EQ(t.verify(), "");
}

TEST_F(BplusTreeDelete, BorrowsFromTheRightNeighbourWhenTheLeftHasNoneToSpare) {
    Tree t;
    build(t, "right", 4);
    grow_leaf(t, 2, 18);
    remove_from_leaf(t, 1);
    // Leaf 0 sits at the minimum of 72 and cannot give. Leaf 2 held 72 + 18 = 90, and with the 71
    // here that makes 161, shared as 81 and 80.
    EXPECT_EQ(level_counts(t.get(), 1), (std::vector<uint32_t>{72, 81, 80, 72}));
    ASSERT_EQ(t.verify(), "");
}

TEST_F(BplusTreeDelete, MergesKeepTheRightNodeOfThePairAndFreeTheLeft) {
    // Both neighbours at the minimum: the left sibling goes into the node; the parent's first
    // child goes into its right sibling instead. Either way the right node stays.
    for (uint64_t leaf : {1, 0}) {
        SCOPED_TRACE("leaf " + std::to_string(leaf));
        Tree t;
        build(t, "merge" + std::to_string(leaf), 4);
        const auto nodes = tree_test::level_nodes(t.get(), 1);
        remove_from_leaf(t, leaf);
        const auto after = tree_test::level_nodes(t.get(), 1);
        // Both cases join 71 and 72 elements in the block that was the second leaf. The checks on
        // index and left link after this show that it has become the first leaf, with no neighbour
        // on its left.
        EXPECT_EQ(level_counts(t.get(), 1), (std::vector<uint32_t>{143, 72, 72}));
        EXPECT_EQ(after[0].index, nodes[1].index);
        EXPECT_EQ(after[0].left, 0u);
        EXPECT_EQ(tree_test::level_counts(t.get(), 2), (std::vector<uint32_t>{3}));
        ASSERT_EQ(t.verify(), "");
        // The freed block is the next one handed out.
        ASSERT_EQ(t.insert(key_of(5000), "", 1), "");
        ASSERT_EQ(t.insert(key_of(1), "", 1), "");
        uint64_t count = 0;
        ASSERT_EQ(t.verify(&count), "");
        EXPECT_EQ(count, 4u * 72 - 1 + 2);
    }
}

// The merge of the two leaves, 71 and 72 elements, leaves the root with a single child. That child
// becomes the root, the tree loses a level, and the surviving block is again the right one of the
// pair. Closing and opening shows that the header carries the new root.
TEST_F(BplusTreeDelete, ARootLeftWithOneChildGivesWayToIt) {
    Tree t;
    build(t, "collapse", 2);
    const auto nodes = tree_test::level_nodes(t.get(), 1);
    EXPECT_EQ(t->levels, 2u);
    remove_from_leaf(t, 1);
    EXPECT_EQ(t->levels, 1u);
    EXPECT_EQ(t->root_index, nodes[1].index);
    EXPECT_EQ(level_counts(t.get(), 1), (std::vector<uint32_t>{143}));
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name("collapse"), log_.get()), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, 143u);
}

// The parent's last element carries the largest key of the tree, so deleting 2160 has to bring it
// down to 2150. The last leaf also drops to 71 beside a neighbour of 72, so the key has to come
// out right through a merge as well.
TEST_F(BplusTreeDelete, TheLastElementOfTheLastLeafMovesTheLargestKeyUp) {
    Tree t;
    build(t, "largest", 3);
    ASSERT_EQ(t.remove(key_of(3 * 72 * 10), 0), "");
    block_t *last = nullptr;
    ASSERT_EQ(tree_test::text_of(bplustree_get_last_key(t.get(), log_.get(), &last)), "");
    EXPECT_EQ(bytes_of(last), key_of((3 * 72 - 1) * 10));
    block_destroy(last);
    ASSERT_EQ(t.verify(), "");
}

TEST_F(BplusTreeDelete, DeletingTheOnlyElementEmptiesTheTreeAndItsHeader) {
    make("empty");
    Tree t;
    ASSERT_EQ(t.open(name("empty"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(1), "", 1), "");
    const uint64_t leaf = t->root_index;
    const uint64_t commits = t.write_id();
    ASSERT_EQ(t.remove(key_of(1), 1), "");
    EXPECT_EQ(t->root_index, 0u);
    EXPECT_EQ(t->first_root_index, 0u);
    EXPECT_EQ(t->levels, 0u);
    // No node is modified, yet the emptied tree is flushed.
    EXPECT_EQ(t.write_id(), commits + 1);
    // The modification count is 2, one for the insert and one for the delete, and it is kept when
    // the rest of the header goes back to that of an empty tree.
    EXPECT_TRUE(data_file("empty").substr(108, 84) == header_bytes(0x893FF23C, 0, 0, 0, 144, 144, 16, 0, 2));
    ASSERT_EQ(t.insert(key_of(2), "", 2), "");
    EXPECT_EQ(t->root_index, leaf);   // the leaf's block was free again
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, 1u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Iterators

// Keys A (serials 1, 2), B (1), C (1, 2, 3); values name the element (A1 = 0xA1, ...).
class BplusTreeIterator : public BplusTree {
protected:
    void SetUp() override {
        make("walk");
        ASSERT_EQ(t_.open(name("walk"), log_.get()), "");
        for (auto [k, n] : {std::pair{'A', 2}, {'B', 1}, {'C', 3}}) {
            for (int s = 1; s <= n; ++s) {
                ASSERT_EQ(t_.insert(key(k), "", value(k, s)), "");
            }
        }
    }
    // Doubling the letter leaves an unused key number after each one: A is 130 and B is 132, so
    // 131 is a start point between them.
    static std::string key(char k) { return key_of(static_cast<uint8_t>(k) * 2); }
    // The letter goes into the high hex digit and the serial into the low one: C with serial 3
    // gives (2 + 10) * 16 + 3 = 0xC3.
    static uint64_t value(char k, int s) { return (k - 'A' + 10) * 16 + s; }
    // Takes the letter from the value and the number from the iterator's serial, so the text shows
    // both as the iterator reports them. The iterator must stand on an element.
    static std::string label(bplustree_iterator_t *it) {
        const uint64_t v = bplustree_iterator_get_value(it);
        return std::string(1, static_cast<char>('A' + v / 16 - 10)) + std::to_string(bplustree_iterator_get_serial(it));
    }
    // Starts an iterator that the caller has to destroy; a null k starts without a key. The check
    // is an EXPECT because gtest's ASSERT macros need a function that returns void.
    bplustree_iterator_t *start(uint32_t style, uint32_t direction, const std::string *k) {
        block_t b = k != nullptr ? view(*k) : block_t{};
        bplustree_iterator_t *it = nullptr;
        EXPECT_EQ(tree_test::text_of(bplustree_iterator_create(t_.get(), style, direction, k != nullptr ? &b : nullptr,
                                                               log_.get(), &it)),
                  "");
        return it;
    }
    // The elements an iterator returns from where it stands, until `limit` or the end.
    std::string walk(bplustree_iterator_t *it, int limit = 100) {
        std::string out;
        for (int i = 0; i < limit && !bplustree_iterator_at_end(it); ++i) {
            out += (out.empty() ? "" : " ") + label(it);
            EXPECT_EQ(tree_test::text_of(bplustree_iterator_next(it, log_.get())), "");
        }
        return out;
    }
    std::string walk_all(uint32_t style, uint32_t direction, const std::string *k) {
        bplustree_iterator_t *it = start(style, direction, k);
        std::string out = walk(it);
        bplustree_iterator_destroy(it);
        return out;
    }

    Tree t_;
};

TEST_F(BplusTreeIterator, ThreeStylesWalkInKeyAndSerialOrder) {
    const std::string a = key('A'), b = key('B'), c = key('C'), between = key_of('A' * 2 + 1),
                      absent = key_of('D' * 2);
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr), "A1 A2 B1 C1 C2 C3");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_KEYS, BPLUSTREE_FORWARD, nullptr), "A1 B1 C1");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &c), "C1 C2 C3");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &c), "C3 C2 C1");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &absent), "");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &absent), "");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &b), "B1 C1 C2 C3");
    // A start key that is not in the tree begins at the next larger one, here B. In the one-key
    // style an absent key gives an empty walk instead, in both directions.
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &between), "B1 C1 C2 C3");
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_KEYS, BPLUSTREE_FORWARD, &a), "A1 B1 C1");

    // A step against the direction goes back.
    bplustree_iterator_t *it = start(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &c);
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_prev(it, log_.get())), "");
    EXPECT_EQ(label(it), "B1");
    bplustree_iterator_destroy(it);
}

TEST_F(BplusTreeIterator, DeletingThroughTheIteratorMovesItOn) {
    const std::string c = key('C');
    bplustree_iterator_t *it = start(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &c);
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_next(it, log_.get())), "");
    ASSERT_EQ(label(it), "C2");
    uint64_t v = 0;
    // After the delete the iterator already stands on the following element. Calling next as well
    // would pass over C3.
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_delete(it, false, log_.get(), &v)), "");
    EXPECT_EQ(v, value('C', 2));
    EXPECT_EQ(label(it), "C3");
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_delete(it, false, log_.get(), &v)), "");
    EXPECT_EQ(v, value('C', 3));
    EXPECT_TRUE(bplustree_iterator_at_end(it));   // the next element has another key
    bplustree_iterator_destroy(it);
    EXPECT_EQ(walk_all(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr), "A1 A2 B1 C1");

    // A backward walk moves on backward: it does not land on an element it has returned.
    ASSERT_EQ(t_.insert(key('C'), "", value('C', 2)), "");
    it = start(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &c);
    ASSERT_EQ(label(it), "C2");
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_delete(it, false, log_.get(), &v)), "");
    EXPECT_EQ(label(it), "C1");
    bplustree_iterator_destroy(it);

    // Style 3 with its step: the next key's first element.
    it = start(BPLUSTREE_STYLE_KEYS, BPLUSTREE_FORWARD, nullptr);
    // Only A1 is deleted and A2 stays in the tree. The keys style returns one element for each
    // key, so the step goes past A2 to B1.
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_delete(it, true, log_.get(), &v)), "");
    EXPECT_EQ(v, value('A', 1));
    EXPECT_EQ(label(it), "B1");
    bplustree_iterator_destroy(it);
}

TEST_F(BplusTreeIterator, ChangesByOthersBetweenStepsAreSeen) {
    bplustree_iterator_t *it = start(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr);
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_next(it, log_.get())), "");
    ASSERT_EQ(label(it), "A2");
    // Inserted behind the position, sorting after it: returned later.
    ASSERT_EQ(t_.insert(key('B'), "", value('B', 2)), "");
    EXPECT_EQ(walk(it, 3), "A2 B1 B2");
    // The current element deleted by another caller: refresh moves on to what follows.
    ASSERT_EQ(label(it), "C1");
    ASSERT_EQ(t_.remove(key('C'), 1), "");
    bool moved = false;
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_refresh(it, log_.get(), &moved)), "");
    EXPECT_TRUE(moved);
    // The refresh found its element gone and moved to the one that follows. The second refresh
    // finds C2 still in place and reports no move, so a caller can tell whether it has a new
    // element to handle.
    EXPECT_EQ(label(it), "C2");
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_refresh(it, log_.get(), &moved)), "");
    EXPECT_FALSE(moved);
    bplustree_iterator_destroy(it);
}

TEST_F(BplusTreeIterator, ABackwardStepAfterADeleteNeverRepeatsAnElement) {
    const std::string c = key('C');
    // The current element deleted: the step lands before it, not on the one after it.
    bplustree_iterator_t *it = start(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &c);
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_next(it, log_.get())), "");
    ASSERT_EQ(label(it), "C2");
    ASSERT_EQ(t_.remove(c, 2), "");
    // Until it steps, the iterator goes on reporting C2, though the tree no longer has it. The
    // step then has to find the place where C2 was and go below it; landing on C3 would return an
    // element twice.
    EXPECT_EQ(walk(it), "C2 C1");
    bplustree_iterator_destroy(it);
    // The deleted element was the largest of the tree: nothing follows it, yet the walk goes on.
    it = start(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_BACKWARD, &c);
    ASSERT_EQ(label(it), "C3");
    ASSERT_EQ(t_.remove(c, 3), "");
    ASSERT_EQ(tree_test::text_of(bplustree_iterator_next(it, log_.get())), "");
    EXPECT_EQ(label(it), "C1");
    bplustree_iterator_destroy(it);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Open against the journal

struct Files {
    std::string data, journal;
};

class BplusTreeOpen : public BplusTree {
protected:
    Files files(const std::string &tree) const { return {data_file(tree), journal_file(tree)}; }
    void put_files(const std::string &tree, const std::string &data, const std::string &journal) const {
        write_file(name(tree) + ".dat", data);
        write_file(name(tree) + "_journal.dat", journal);
    }
    // Opens the tree and verifies it, so the count comes from a full check and not only from a
    // successful open. It returns 0 when the open fails, and callers have to look at *error to
    // tell that from an empty tree.
    uint64_t count_of(const std::string &tree, std::string *error) {
        Tree t;
        *error = t.open(name(tree), log_.get());
        uint64_t count = 0;
        if (error->empty()) {
            *error = t.verify(&count);
        }
        return count;
    }
};

TEST_F(BplusTreeOpen, TheJournalDecidesBetweenCleanUncleanAndReplay) {
    make("states");
    Tree t;
    ASSERT_EQ(t.open(name("states"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(1), "", 1), "");
    // Taken while the tree is open, so the header carries the open state. The copies taken after a
    // close carry the clean one.
    const Files one = files("states");        // data and journal of the first insert
    ASSERT_EQ(t.insert(key_of(2), "", 2), "");
    const Files two = files("states");
    ASSERT_EQ(t.close(), "");
    const Files closed = files("states");
    ASSERT_EQ(t.open(name("states"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(3), "", 3), "");
    ASSERT_EQ(t.close(), "");
    const Files closed_again = files("states");

    // The second insert's journal with one sector still holding the first's: a write cut
    // short by a crash.
    std::string torn = two.journal;
    torn.replace(4096, 512, one.journal.substr(4096, 512));
    const std::string mismatch = "211 " + name("states") + " was closed cleanly, but journal does not match.";
    struct Case {
        const char *what;
        std::string data, journal;
        std::string error;
        uint64_t count;
        const char *logged;
    };
    // With the data file in the open state, an equal journal confirms it, a newer one is applied,
    // an older one is refused and a torn one is set aside. A data file closed cleanly with a
    // journal that differs is refused too, even if the journal is newer. The counts tell which
    // commit the tree came up with.
    const Case cases[] = {
        {"closed cleanly", closed.data, closed.journal, "", 2, nullptr},
        {"open, journal equal", two.data, two.journal, "", 2, "was closed uncleanly. Verified with journal."},
        {"open, no journal", two.data, "", "211 B+ tree not shut down correctly, may be corrupt.", 0, nullptr},
        {"journal behind", two.data, one.journal, mismatch, 0, nullptr},
        {"journal ahead", one.data, two.journal, "", 2, "was closed uncleanly. Applying journal."},
        {"both clean, journal ahead", closed.data, closed_again.journal, mismatch, 0, nullptr},
        // A journal whose write was cut short: its commit never reached the data file.
        {"journal torn", one.data, torn, "", 1, "journal error. Opening on the data file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.lines.clear();
        // Opening changes the files, so each case starts by writing both of them afresh.
        put_files("states", c.data, c.journal);
        std::string error;
        const uint64_t count = count_of("states", &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(count, c.count);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged));
        } else {
            EXPECT_FALSE(logged("closed uncleanly"));
        }
    }
}

TEST_F(BplusTreeOpen, KeyWidthIsCheckedWhenOneIsExpected) {
    make("width");
    Tree t;
    EXPECT_EQ(t.open(name("width"), log_.get(), 64, 16, 20), "214 Key width in " + name("width") + " mismatch.");
    // A refused open leaves no tree behind, and the same Tree object can be opened again with the
    // right width.
    EXPECT_EQ(t.get(), nullptr);
    ASSERT_EQ(t.open(name("width"), log_.get(), 64, 16, 16), "");
    EXPECT_EQ(bplustree_get_key_width(t.get()), 16u);
}

// A crash that tore the header block leaves the data file unreadable; the journal, synced
// before the header was written, rebuilds it.
TEST_F(BplusTreeOpen, ATornHeaderIsRebuiltFromTheJournal) {
    make("torn");
    {
        Tree t;
        ASSERT_EQ(t.open(name("torn"), log_.get()), "");
        for (uint64_t i = 0; i < 10; ++i) {
            ASSERT_EQ(t.insert(key_of(i), "", i), "");
        }
        std::string data = data_file("torn");
        // Flipping one bit makes sure the byte changes whatever it held.
        data[5] ^= 0x40;   // the primary header's digest no longer matches
        write_file(name("torn") + ".dat", data);
        // The tree is detached and not closed, because a close writes a header of its own and
        // would cover the damaged byte.
        bplustree_detach(t.get(), log_.get());
    }
    std::string error;
    EXPECT_EQ(count_of("torn", &error), 10u);
    EXPECT_EQ(error, "");
}

TEST_F(BplusTreeOpen, DetachReopenAndRename) {
    make("moving");
    Tree t;
    ASSERT_EQ(t.open(name("moving"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(1), "", 1), "");
    bplustree_detach(t.get(), log_.get());
    EXPECT_FALSE(bplustree_is_attached(t.get()));
    EXPECT_EQ(t.insert(key_of(2), "", 2), "203 B+ tree not repaired.");
    EXPECT_EQ(bplustree_get_size(t.get()), 0u);
    const uint64_t count = t->modification_count;
    ASSERT_EQ(tree_test::text_of(bplustree_reopen(t.get(), nullptr, log_.get())), "");
    // Reopening a detached tree counts as one modification, although no element changed.
    EXPECT_EQ(t->modification_count, count + 1);
    ASSERT_EQ(t.insert(key_of(2), "", 2), "");
    ASSERT_EQ(tree_test::text_of(bplustree_rename(t.get(), name("moved").c_str(), log_.get())), "");
    EXPECT_TRUE(bplustree_files_absent(name("moving").c_str()));
    ASSERT_EQ(t.insert(key_of(3), "", 3), "");
    // The size is taken while the tree is open and compared with the files after the close, so the
    // close must not change their length.
    const uint64_t size = bplustree_get_size(t.get());
    ASSERT_EQ(t.close(), "");
    uint64_t bytes = 0;
    ASSERT_EQ(tree_test::text_of(bplustree_files_size(name("moved").c_str(), &bytes)), "");
    EXPECT_EQ(bytes, size);
    ASSERT_EQ(tree_test::text_of(bplustree_rename_files(name("moved").c_str(), name("back").c_str())), "");
    bool exists = false;
    ASSERT_EQ(tree_test::text_of(bplustree_data_file_exists(name("back").c_str(), nullptr, log_.get(), &exists)), "");
    EXPECT_TRUE(exists);
    std::string error;
    // The insert of key 2 that failed on the detached tree left nothing, and its repeat worked, so
    // there are three elements.
    EXPECT_EQ(count_of("back", &error), 3u);
    bplustree_delete_files(name("back").c_str());
    EXPECT_TRUE(bplustree_files_absent(name("back").c_str()));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Failed calls and failed writes

using BplusTreeFailure = BplusTreeDelete;

// A delete that merged two leaves and shortened the tree freed two blocks of the committed
// tree; its flush fails. The allocator must go back with the nodes, or the next splits would
// write over nodes the data file still uses.
TEST_F(BplusTreeFailure, AFailedDeleteLeavesNoLiveBlockFree) {
    Tree t;
    build(t, "faildelete", 2);
    // Arms the first file call in the directory to fail with EIO. That has to come after build(),
    // whose own writes must succeed.
    crash::arm({dir_.files(), 1, crash::Action::fail_eio, 1});
    const uint64_t key = (72 + 36) * 10;
    const std::string error = t.remove(key_of(key), 0);
    ASSERT_TRUE(crash::fired());
    crash::disarm();
    EXPECT_EQ(error.substr(0, 4), "222 ");
    EXPECT_EQ(t->levels, 2u);
    // Enough inserts to split leaves and so take blocks from the allocator. Some keys are already
    // present: i = 1 gives 10, which gets serial 2, so all 300 still add an element.
    for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_EQ(t.insert(key_of(i * 7 + 3), "", i), "");
    }
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name("faildelete"), log_.get()), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, 144u + 300);
    Contents c;
    ASSERT_EQ(t.contents(&c), "");
    // The element whose delete failed is back under its old serial. None of the keys inserted
    // since equals 1080.
    EXPECT_EQ(c.count({key_of(key), 1}), 1u);
}

// In deferred mode an insert split the root; a later call fails. The tree goes back to its
// last flush, which had the old root: not to the root the failed call started from.
TEST_F(BplusTreeFailure, AFailedCallAfterADeferredRootSplitGoesBackToTheLastFlush) {
    make("deferred");
    Tree t;
    ASSERT_EQ(t.open(name("deferred"), log_.get()), "");
    bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
    for (uint64_t i = 0; i < 144; ++i) {
        ASSERT_EQ(t.insert(key_of(i), "", i), "");
    }
    ASSERT_EQ(t.flush(), "");
    const uint64_t leaf = t->root_index;
    // The leaf is full with 144 elements, so this insert splits it and puts a new root above, in
    // memory only.
    ASSERT_EQ(t.insert(key_of(1000), "", 1000), "");
    EXPECT_EQ(t->levels, 2u);
    EXPECT_EQ(t.update(key_of(5000), 1, ""), "231 Couldn't find element to update header in B+ tree.");
    EXPECT_EQ(t->levels, 1u);
    EXPECT_EQ(t->root_index, leaf);
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, 144u);
    for (uint64_t i = 0; i < 200; ++i) {
        ASSERT_EQ(t.insert(key_of(2000 + i), "", i), "");
    }
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name("deferred"), log_.get()), "");
    ASSERT_EQ(t.verify(&count), "");
    // The 144 flushed elements and the 200 new ones. Key 1000 went with the failed update,
    // although its own insert had succeeded.
    EXPECT_EQ(count, 344u);
}

// Each file call of an insert's flush fails once in turn. Before the journal is synced the
// insert fails and nothing of it stays; after, the journal finishes the commit at once and the
// insert succeeds. Either way the tree goes on working and reopens as it says.
TEST_F(BplusTreeFailure, EveryFailedFileCallOfAFlushLeavesAWorkingTree) {
    make("calls");
    Tree t;
    ASSERT_EQ(t.open(name("calls"), log_.get()), "");
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_EQ(t.insert(key_of(i * 100), "", i), "");
    }
    // With call number 0 nothing fails; the plan only counts the file calls, which gives the loop
    // below its range.
    crash::arm({dir_.files(), 0, crash::Action::fail_eio, 0});
    ASSERT_EQ(t.insert(key_of(1), "", 1), "");
    const uint64_t calls = crash::calls();
    crash::disarm();
    ASSERT_GE(calls, 6u);
    std::set<std::string> present = {key_of(1)};
    for (uint64_t i = 0; i < 20; ++i) present.insert(key_of(i * 100));
    int failed = 0, completed = 0;
    // Rounds 1 to `calls` fail that call of the flush with EIO. One more round fails the first
    // call with ENOSPC, whose error starts with 223 and not 222.
    for (uint64_t k = 1; k <= calls + 1; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        const std::string key = key_of(10000 + k);
        const crash::Action action = k == calls + 1 ? crash::Action::fail_enospc : crash::Action::fail_eio;
        crash::arm({dir_.files(), k == calls + 1 ? 1 : k, action, k});
        const std::string error = t.insert(key, "", k);
        ASSERT_TRUE(crash::fired());
        crash::disarm();
        if (error.empty()) {
            present.insert(key);
            ++completed;
        } else {
            EXPECT_EQ(error.substr(0, 4), action == crash::Action::fail_enospc ? "223 " : "222 ");
            ++failed;
        }
        // A second insert, with nothing armed, shows that the tree still takes and commits changes
        // after the failure or the completed commit.
        const std::string next = key_of(20000 + k);
        ASSERT_EQ(t.insert(next, "", k), "");
        present.insert(next);
        Contents c;
        ASSERT_EQ(t.contents(&c), "");
        std::set<std::string> keys;
        for (const auto &[at, element] : c) keys.insert(at.first);
        // The whole set of keys is compared, so a failed insert that left its key behind shows up
        // just like a successful one that lost it.
        ASSERT_TRUE(keys == present);
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(completed, 0);
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name("calls"), log_.get()), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    EXPECT_EQ(count, present.size());
}

// Changes kept back in deferred mode reach the file only in the close's final flush; a
// crash anywhere in it leaves a tree that opens, with all of them or none.
TEST_F(BplusTreeFailure, ACrashInTheFinalFlushAfterDeferredChangesLeavesAnOpenableTree) {
    // Runs in a child process, since the plan may kill it, and returns 0 for success and 3 for
    // trouble. The plan is armed only after the inserts, so call 1 is the first file call of the
    // close. `report` is the descriptor for the number of calls, or -1 when none is wanted.
    auto workload = [&](const std::string &tree, const crash::Plan &plan, int report) {
        Tree t;
        if (!t.open(name(tree), log_.get()).empty()) return 3;
        bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
        for (uint64_t i = 0; i < 50; ++i) {
            if (!t.insert(key_of(i), "", i).empty()) return 3;
        }
        crash::arm(plan);
        const std::string error = t.close();
        const uint64_t calls = crash::calls();
        crash::disarm();
        if (report >= 0) trelmoor_test::report(report, std::to_string(calls) + "\n");
        return error.empty() ? 0 : 3;
    };
    make("counting");
    uint64_t calls = 0;
    {
        // The dry run takes the same path in a child, with call number 0 so that nothing is cut,
        // and passes the count back through its output.
        trelmoor_test::ChildResult dry = trelmoor_test::run_in_child(
            [&](int fd) { return workload("counting", {dir_.files(), 0, crash::Action::kill, 0}, fd); });
        ASSERT_TRUE(dry.exited(0)) << dry.output;
        calls = std::stoull(dry.output);
    }
    ASSERT_GE(calls, 8u);
    // Every call of the final flush.
    crash::Loop loop("bplustree-final-flush");
    for (const crash::Cut &cut : loop.cuts(calls, calls)) {
        const std::string tree = "closing" + std::to_string(cut.at) + "-" + std::to_string(cut.seed);
        // Each cut gets a new empty tree under a name of its own, so it starts from the same state
        // and no run sees the files of another.
        make(tree);
        trelmoor_test::ChildResult run = trelmoor_test::run_in_child(
            [&](int) { return workload(tree, {dir_.files(), cut.at, crash::Action::kill, cut.seed}, -1); });
        loop.check(cut, [&] {
            // A child that ended in any other way never reached the cut, and the checks on its
            // tree would prove nothing.
            ASSERT_TRUE(run.signalled(SIGKILL)) << run.output;
            Tree t;
            ASSERT_EQ(t.open(name(tree), log_.get()), "");
            uint64_t count = 0;
            ASSERT_EQ(t.verify(&count), "");
            EXPECT_TRUE(count == 0 || count == 50) << count;
        });
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Verify, dump, statistics, bulk copy

using BplusTreeMaintenance = BplusTreeDelete;

// Rewrites one node block of a closed tree through `change`, resealing its digest when asked.
void tamper(const std::string &path, uint64_t index, bool reseal, const std::function<void(std::string &)> &change) {
    std::string data = read_file(path);
    std::string node = data.substr(index * 4096, 4096);
    change(node);
    if (reseal) node.replace(4080, 16, md5(node, 0, 4080));
    data.replace(index * 4096, 4096, node);
    write_file(path, data);
}

TEST_F(BplusTreeMaintenance, VerifyFindsFlippedBytesWrongLevelsAndBrokenLinks) {
    struct Case {
        const char *what;
        bool reseal;
        std::function<void(std::string &)> change;
        const char *text;
    };
    const Case cases[] = {
        {"flipped byte", false, [](std::string &n) { n[100] ^= 1; }, "B+ tree node deserialize failed."},
        {"wrong level", true, [](std::string &n) { put(n, 16, 2, 4); }, "Deserializing B+ node with wrong level."},
        {"broken link", true, [](std::string &n) { put(n, 8, get(n, 8, 8) + 1, 8); },
         "Left node pointer doesn't point to correct index."},
        {"keys out of order", true, [](std::string &n) { n[24 + 14] = 0x7F; }, "B+ Tree elements keys out of order."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tree = std::string("damaged") + std::to_string(&c - cases);
        std::vector<tree_test::NodeCopy> leaves;
        {
            Tree t;
            build(t, tree, 4);
            ASSERT_EQ(t.verify(), "");
            // Notes the block numbers while the tree is open. The Tree goes away at the end of
            // this scope, before the file is rewritten.
            leaves = tree_test::level_nodes(t.get(), 1);
        }
        tamper(name(tree) + ".dat", leaves[1].index, c.reseal, c.change);
        Tree t;
        // The damage is in a leaf, and the open succeeds without reporting it. It takes the verify
        // to find it.
        ASSERT_EQ(t.open(name(tree), log_.get()), "");
        const std::string error = t.verify();
        EXPECT_EQ(error.substr(0, 4), "211 ");
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        EXPECT_NE(error.find("B+ tree corruption detected."), std::string::npos);
    }
}

TEST_F(BplusTreeMaintenance, BulkCopyFillsNodesToTheirMinimum) {
    make("thousand");
    make("copy");
    make("converted", 4096, 16, 12);
    Tree source, copy, converted;
    ASSERT_EQ(source.open(name("thousand"), log_.get(), 400, 16), "");
    bplustree_set_flush_mode(source.get(), BPLUSTREE_FLUSH_DEFERRED);
    for (uint64_t i = 0; i < 1000; ++i) {
        // Numbers 0 to 499 go in twice, so the second pass gives each key serial 2 and the copy
        // has serials other than 1 to keep.
        ASSERT_EQ(source.insert(key_of(i % 500), "", i), "");   // two serials per key
    }
    // Lf = 144, minimum 72: 13 leaves of 72 and one of 64, which goes into its left
    // neighbour; one parent holds all 13 leaves.
    ASSERT_EQ(copy.open(name("copy"), log_.get(), 400, 16), "");
    // The message about the number of elements copied is looked for in the log, so the level is
    // raised to debug before the copy runs.
    log_set_levels(log_.get(), LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE, LOG_LEVEL_DEBUG);
    ASSERT_EQ(tree_test::text_of(bplustree_copy_into(source.get(), copy.get(), log_.get(), "Copying", nullptr)), "");
    EXPECT_TRUE(logged("Upgraded 1000 elements in "));
    std::vector<uint32_t> leaves(12, 72);
    leaves.push_back(136);
    EXPECT_EQ(level_counts(copy.get(), 1), leaves);
    EXPECT_EQ(copy->levels, 2u);
    EXPECT_EQ(bplustree_get_flush_mode(copy.get()), BPLUSTREE_FLUSH_EACH);
    ASSERT_EQ(copy.close(), "");
    ASSERT_EQ(copy.open(name("copy"), log_.get()), "");
    uint64_t count = 0;
    ASSERT_EQ(copy.verify(&count), "");
    EXPECT_EQ(count, 1000u);

    // Into a tree with room for user data, through a conversion: serials and values kept.
    ASSERT_EQ(converted.open(name("converted"), log_.get(), 400, 16), "");
    bplustree_set_flush_mode(converted.get(), BPLUSTREE_FLUSH_DEFERRED);
    // Receives the source element's user data, empty here, and the 12 bytes to fill for the new
    // element. Returning null means success. The check is an EXPECT since the function returns a
    // value.
    auto convert = [](const block_t *from, block_t *to, log_t *) -> errstack_t * {
        EXPECT_EQ(block_get_length(from), 0u);
        memcpy(block_get_address(to), "converted!!!", 12);
        return nullptr;
    };
    ASSERT_EQ(tree_test::text_of(bplustree_copy_into(source.get(), converted.get(), log_.get(), "Copying", convert)), "");
    // The copy leaves the target in the flush mode it found: this tree was set to deferred before,
    // while the first copy stayed in the mode that flushes each call.
    EXPECT_EQ(bplustree_get_flush_mode(converted.get()), BPLUSTREE_FLUSH_DEFERRED);
    ASSERT_EQ(converted.verify(&count), "");
    EXPECT_EQ(count, 1000u);
    Contents from, to;
    ASSERT_EQ(source.contents(&from), "");
    ASSERT_EQ(converted.contents(&to), "");
    ASSERT_EQ(to.size(), from.size());
    // The loop watches only the end of `from`, so the sizes have to be equal before both maps can
    // be walked in step.
    for (auto a = from.begin(), b = to.begin(); a != from.end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first);
        EXPECT_EQ(b->second, (Element{a->second.value, "converted!!!"}));
    }

    // One element: a one-leaf tree whose leaf is the root. Without a conversion the user data
    // is copied and zero-filled.
    make("single");
    make("single_copy", 4096, 16, 4);
    Tree one, one_copy;
    ASSERT_EQ(one.open(name("single"), log_.get()), "");
    ASSERT_EQ(one.insert(key_of(9), "", 9), "");
    ASSERT_EQ(one_copy.open(name("single_copy"), log_.get()), "");
    ASSERT_EQ(tree_test::text_of(bplustree_copy_into(one.get(), one_copy.get(), log_.get(), "Copying", nullptr)), "");
    EXPECT_EQ(one_copy->levels, 1u);
    EXPECT_EQ(one_copy->root_index, one_copy->first_root_index);
    ASSERT_EQ(one_copy.contents(&to), "");
    EXPECT_EQ(to.at({key_of(9), 1}), (Element{9, std::string(4, '\0')}));
}

TEST_F(BplusTreeMaintenance, DumpAndStatistics) {
    make("dump");
    Tree t;
    ASSERT_EQ(t.open(name("dump"), log_.get(), 64, 5), "");
    bplustree_statistics_t s;
    bplustree_get_statistics(t.get(), &s);
    // The internal cache may grow to 3M - 2 = 13 entries and has made 5 so far: no node is
    // cached, and the figure must not wrap below zero.
    EXPECT_EQ(s.current_node_cache_memory, 0u);
    // A cached node takes 96 bytes for each element and 104 more. A leaf has room for 144 and
    // comes to 13928; an internal node has room for one above its order, 145, and comes to 14024.
    const uint64_t leaf_size = (16 + 80) * 144 + 104, internal_size = (16 + 80) * 145 + 104;
    EXPECT_EQ(s.maximum_node_cache_memory, leaf_size * 64 + internal_size * 13);
    ASSERT_EQ(t.insert(key_of(1), "", 1), "");
    ASSERT_EQ(t.close(), "");
    // Opening again starts with empty caches, so the verify has to read the single leaf. That
    // gives exactly one miss and one leaf's worth of memory.
    ASSERT_EQ(t.open(name("dump"), log_.get(), 64, 5), "");
    uint64_t count = 0;
    ASSERT_EQ(t.verify(&count), "");
    bplustree_get_statistics(t.get(), &s);
    EXPECT_EQ(s.current_node_cache_memory, leaf_size);
    EXPECT_EQ(s.leaf_misses, 1u);
    EXPECT_EQ(s.levels, 1u);

    os_t *stream = os_create();
    rope_t *text = rope_create(nullptr);
    os_attach_rope(stream, text);
    ASSERT_EQ(tree_test::text_of(bplustree_dump(t.get(), log_.get(), stream, true)), "");
    // The stream has to be flushed before the rope is read, or the end of the dump could be
    // missing. The text is then copied out, so it stays valid after the rope is destroyed.
    os_flush(stream);
    const std::string dump(rope_get_data(text), rope_get_length(text));
    os_destroy(stream);
    rope_destroy(text);
    std::vector<std::string> lines;
    // Takes the lines that end in a newline; text after the last newline would be left out, so
    // lines.back() is the last complete line.
    for (size_t at = 0, end; (end = dump.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(dump.substr(at, end - at));
    }
    ASSERT_GE(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Internal Order:                       144");
    EXPECT_EQ(lines[2], "Leaf Element count:                   1");
    EXPECT_EQ(lines[3], "Clean:                                CLEAN");
    EXPECT_EQ(lines[7], "B+ Tree Depth (Level):                1");
    EXPECT_EQ(lines[13], "Leaf Node Cache Miss Count:           1");
    EXPECT_EQ(lines.back(), "    1         " + std::to_string(t->root_index) +
                                "  N      Y            1         1    0%         0         0");
    EXPECT_NE(dump.find("\nB+ TREE NODE LIST\n-----------------\n"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(BplusTreeMaintenance, QuarantineAttachesTheLeafOrSaysItIsMissing) {
    make("quarantined", 4096, 16, 4);
    Tree t;
    ASSERT_EQ(t.open(name("quarantined"), log_.get()), "");
    ASSERT_EQ(t.insert(key_of(0xAB), "usr1", 7), "");
    ASSERT_EQ(t.close(), "");
    ASSERT_EQ(t.open(name("quarantined"), log_.get()), "");
    const std::string top = dir_.files() + "/quarantine";
    trm_quarantine_t *manager = nullptr;
    ASSERT_EQ(tree_test::text_of(trm_quarantine_create(log_.get(), top.c_str(), 1 << 20,
                                                       TRM_QUARANTINE_EVENTS_UNLIMITED, &manager)),
              "");
    trm_quarantine_event_t *event = nullptr;
    ASSERT_EQ(tree_test::text_of(trm_quarantine_event_create(manager, log_.get(), "bad node", &event)), "");
    const std::string key = key_of(0xAB);
    block_t k = view(key);
    block_t *user = nullptr;
    // The element is found: the leaf's block is attached to the event, and the caller gets the
    // user data in a block it has to destroy.
    ASSERT_EQ(tree_test::text_of(bplustree_quarantine_node(event, t.get(), &k, 1, &user, log_.get())), "");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(bytes_of(user), "usr1");
    block_destroy(user);
    // Cleared so that the null after the next call says something about that call. A serial that
    // is not there is no error; it leaves the pointer null and attaches a note in place of the
    // node.
    user = nullptr;
    ASSERT_EQ(tree_test::text_of(bplustree_quarantine_node(event, t.get(), &k, 2, &user, log_.get())), "");
    EXPECT_EQ(user, nullptr);

    const std::string events = top + "/" + rope_get_data(&event->directory_name) + "/";
    const std::string hex = "000000000000000000000000000000AB";
    const std::string found = "B+ tree node containing key (" + hex + "), serial 1. Taken from disk stash index " +
                              std::to_string(t->root_index) + ".";
    const std::string missing = "B+ tree node containing key (" + hex + "), serial 2. B+ tree node not found while searching.";
    // The attachment is the node as it stands in the data file, all 4096 bytes, so it is compared
    // with the block at root_index, where the only leaf is.
    EXPECT_TRUE(read_file(events + "00-attach.dat") == data_file("quarantined").substr(t->root_index * 4096, 4096));
    EXPECT_EQ(read_file(events + "00-attach.txt"), "Attaching \"" + found + "\" for event \"bad node\".\n");
    const std::string not_found = read_file(events + "01-attach.dat");
    EXPECT_EQ(not_found.size(), 4096u);
    // The note fills a whole node's length. The compared part includes one zero byte, which shows
    // that the text ends there and does not run on.
    EXPECT_EQ(not_found.substr(0, missing.size() + 1), missing + std::string(1, '\0'));
    EXPECT_EQ(read_file(events + "01-attach.txt"), "Attaching \"" + missing + "\" for event \"bad node\".\n");
    // The event belongs to the manager, so it is closed first.
    trm_quarantine_event_close(event, log_.get(), nullptr);
    trm_quarantine_destroy(manager);
}

}  // namespace
