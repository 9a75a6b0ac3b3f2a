// The index tree: numbering, splits and merges, the tree file and what an open does with a
// damaged one, rebuilding from cycle headers, verifying a cycle, and the split rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_index_tree.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_queue.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

constexpr uint64_t kTop1 = uint64_t{1} << 63;
constexpr uint64_t kTop2 = uint64_t{1} << 62;
constexpr uint64_t kTop3 = uint64_t{1} << 61;

// A tree over a temporary index directory.
class IndexTree {
public:
    explicit IndexTree(const dun_settings_t *settings) : dir_("dunmere-tree") {
        file_initialise();
        tree = dun_index_tree_create(statistics.get(), settings, directory().c_str());
    }
    ~IndexTree() {
        dun_index_tree_destroy(tree);
        file_finalise();
    }
    IndexTree(const IndexTree &) = delete;
    IndexTree &operator=(const IndexTree &) = delete;

    std::string directory() const { return dir_.path() + "/"; }
    std::string path() const { return dir_ / "index_tree.dat"; }
    // Reads the file; whether it loaded.
    bool read() {
        bool loaded = false;
        Error error(dun_index_tree_read(tree, log.get(), &loaded));
        EXPECT_FALSE(error) << error.text();
        return loaded;
    }
    // The leaf of each cycle as "<bits>:<path bits>".
    std::vector<std::string> leaves() const {
        std::vector<std::string> out;
        for (uint32_t n = 0; n < dun_index_tree_get_count(tree); ++n) {
            const uint32_t bits = dun_index_tree_get_mask_bits(tree, n);
            std::string path;
            for (uint32_t i = 0; i < bits; ++i) path += (dun_index_tree_get_mask(tree, n) >> (63 - i) & 1) ? '1' : '0';
            out.push_back(path);
        }
        return out;
    }

    Statistics statistics = new_statistics();
    CapturedLog log;
    dun_index_tree_t *tree;

private:
    CrashDir dir_;
};

// Splits cycle n of the tree through a scratch cycle record.
uint32_t split(const dun_settings_t *settings, dun_index_tree_t *tree, uint32_t n) {
    Cycle cycle(dun_cycle_create(settings));
    dun_index_tree_init_cycle(tree, cycle.get(), n);
    return dun_index_tree_split(tree, cycle.get());
}

bool map_is_ordered(dun_index_tree_t *tree) {
    bool ordered = false;
    array_destroy(dun_index_tree_get_cycle_map(tree, &ordered));
    return ordered;
}

TEST(IndexTree, BuildingFourCyclesNumbersPathsInBreadthFirstOrder) {
    Settings settings = cycle_settings(8);
    IndexTree built(settings.get());
    dun_index_tree_build(built.tree, 4);
    EXPECT_EQ(built.leaves(), (std::vector<std::string>{"11", "01", "10", "00"}));
    EXPECT_TRUE(map_is_ordered(built.tree));
    EXPECT_EQ(dun_index_tree_get_cycle(built.tree, kTop1 | kTop2), 0u);
    EXPECT_EQ(dun_index_tree_get_cycle(built.tree, 0), 3u);

    // Splitting leaves breadth first from one cycle ends with the same tree.
    IndexTree grown(settings.get());
    dun_index_tree_build(grown.tree, 1);
    EXPECT_EQ(split(settings.get(), grown.tree, 0), 1u);
    EXPECT_EQ(split(settings.get(), grown.tree, 0), 2u);
    EXPECT_EQ(split(settings.get(), grown.tree, 1), 3u);
    EXPECT_EQ(grown.leaves(), built.leaves());
    EXPECT_TRUE(map_is_ordered(grown.tree));

    trm_queue_t *queue = trm_queue_create(sizeof(uint32_t));
    dun_index_tree_queue_leaves(grown.tree, queue);
    std::vector<uint32_t> order;
    while (trm_queue_count(queue) != 0) {
        uint32_t n = 0;
        trm_queue_pop(queue, &n);
        order.push_back(n);
    }
    trm_queue_destroy(queue);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 1, 3}));
}

TEST(IndexTree, BuildingThreeCyclesLeavesTheLeftLeafShallow) {
    Settings settings = cycle_settings(8);
    IndexTree built(settings.get());
    dun_index_tree_build(built.tree, 3);
    EXPECT_EQ(built.leaves(), (std::vector<std::string>{"1", "01", "00"}));
    EXPECT_TRUE(map_is_ordered(built.tree));
    EXPECT_FALSE(dun_index_tree_is_deepest(built.tree, 0));
    EXPECT_TRUE(dun_index_tree_is_deepest(built.tree, 2));
    EXPECT_EQ(dun_index_tree_get_sibling(built.tree, 2), 1);
    EXPECT_EQ(dun_index_tree_get_sibling(built.tree, 0), -1);   // its sibling is a branch
}

TEST(IndexTree, SplitsOutOfOrderNeedARenumberingThatMergesUndo) {
    Settings settings = cycle_settings(8);
    IndexTree tree(settings.get());
    dun_index_tree_build(tree.tree, 1);
    split(settings.get(), tree.tree, 0);   // 0:1 1:0
    split(settings.get(), tree.tree, 1);   // 1:01 2:00
    split(settings.get(), tree.tree, 0);   // 0:11 3:10
    EXPECT_EQ(tree.leaves(), (std::vector<std::string>{"11", "01", "00", "10"}));
    bool ordered = true;
    array_t *map = dun_index_tree_get_cycle_map(tree.tree, &ordered);
    EXPECT_FALSE(ordered);
    dun_index_tree_renumber(tree.tree, map);
    array_destroy(map);
    EXPECT_EQ(tree.leaves(), (std::vector<std::string>{"11", "01", "10", "00"}));
    EXPECT_TRUE(map_is_ordered(tree.tree));

    // Merging the last cycle into its sibling gives the parent the sibling's number.
    Cycle sibling(dun_cycle_create(settings.get()));
    Cycle last(dun_cycle_create(settings.get()));
    dun_index_tree_init_cycle(tree.tree, sibling.get(), 1);
    dun_index_tree_init_cycle(tree.tree, last.get(), 3);
    EXPECT_EQ(dun_index_tree_merge(tree.tree, sibling.get(), last.get()), 1u);
    EXPECT_EQ(tree.leaves(), (std::vector<std::string>{"11", "0", "10"}));
    EXPECT_EQ(dun_cycle_get_mask_bits(sibling.get()), 1u);
    EXPECT_EQ(dun_cycle_get_mask(sibling.get()), 0u);
}

TEST(IndexTree, OneCycleWithFiveEntriesIsThe33ByteFile) {
    Settings settings = new_settings();
    IndexTree tree(settings.get());
    dun_index_tree_build(tree.tree, 1);
    dun_index_tree_set_entries(tree.tree, nullptr, 0, 5);
    ASSERT_FALSE(Error(dun_index_tree_write(tree.tree, nullptr, true)));
    // Cycle count 1, node count 1, the leaf (FF, cycle 0, 5 entries), then the MD5 of those 17
    // bytes (3a11b2c8ee75210c7017b7c91e8edb58).
    const std::string golden = std::string("\x01\x00\x00\x00\x01\x00\x00\x00\xff\x00\x00\x00\x00\x05\x00\x00\x00", 17) +
                               "\x3a\x11\xb2\xc8\xee\x75\x21\x0c\x70\x17\xb7\xc9\x1e\x8e\xdb\x58";
    EXPECT_EQ(kestran::test::read_file(tree.path()), golden);
    EXPECT_EQ(dun_statistics_get(tree.statistics.get(), DUN_STAT_DISK), 33);

    IndexTree again(settings.get());
    kestran::test::write_file(again.path(), golden);
    ASSERT_TRUE(again.read());
    EXPECT_EQ(dun_index_tree_get_count(again.tree), 1u);
    EXPECT_EQ(dun_index_tree_get_entries(again.tree, 0), 5u);
    EXPECT_EQ(dun_index_tree_get_file_size(again.tree), 33u);
}

// A file with a good digest over `body` (its first 8 bytes the counts).
std::string sealed(const std::string &body) {
    uint8_t digest[SF_MD5_WIDTH];
    sf_md5_buffer(body.data(), body.size(), digest);
    return body + std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

std::string u32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
std::string leaf(uint32_t cycle, uint32_t entries) {
    std::string node(1, '\xff');
    node += u32(cycle);
    node += u32(entries);
    return node;
}
const std::string kBranch(9, '\0');

struct TreeFileCase {
    const char *name;
    std::string bytes;
    const char *warning;
};

// Every damaged file is reported and treated as missing (the index then rebuilds the tree);
// a file whose digest holds but whose nodes do not form a tree of its cycles is damage too,
// never a reason to end the process.
TEST(IndexTree, DamagedFilesReadAsMissing) {
    Settings settings = cycle_settings(8);
    const std::string two = u32(2) + u32(3) + kBranch + leaf(0, 1) + leaf(1, 2);
    std::string bad_digest = sealed(two);
    bad_digest.back() ^= 1;
    const std::vector<TreeFileCase> cases = {
        {"empty", "", "Index tree has an invalid size."},
        {"32 bytes", std::string(32, '\0'), "Index tree has an invalid size."},
        {"not 24 + 9n", sealed(two) + "x", "Index tree has an invalid size."},
        {"digest", bad_digest, "Index tree checksum mismatch."},
        {"unknown node byte", sealed(u32(2) + u32(3) + std::string("\x07") + std::string(8, '\0') + leaf(0, 1) + leaf(1, 2)),
         "Index tree file does not describe a valid tree."},
        {"node count not 9n", sealed(u32(2) + u32(4) + kBranch + leaf(0, 1) + leaf(1, 2)),
         "Index tree file does not describe a valid tree."},
        {"nodes not 2c - 1", sealed(u32(3) + u32(3) + kBranch + leaf(0, 1) + leaf(1, 2)),
         "Index tree file does not describe a valid tree."},
        {"cycle out of range", sealed(u32(2) + u32(3) + kBranch + leaf(0, 1) + leaf(2, 2)),
         "Index tree file does not describe a valid tree."},
        {"cycle twice", sealed(u32(2) + u32(3) + kBranch + leaf(1, 1) + leaf(1, 2)),
         "Index tree file does not describe a valid tree."},
        {"branch cut short", sealed(u32(1) + u32(1) + kBranch), "Index tree file does not describe a valid tree."},
        {"leaf where a branch ends", sealed(u32(2) + u32(3) + leaf(0, 1) + leaf(1, 2) + kBranch),
         "Index tree file does not describe a valid tree."},
        {"entries above capacity", sealed(u32(1) + u32(1) + leaf(0, 8 * 42 + 1)),
         "Index tree file does not describe a valid tree."},
        {"no cycles", sealed(u32(0) + u32(1) + leaf(0, 0)), "Index tree file does not describe a valid tree."},
    };
    for (const TreeFileCase &c : cases) {
        IndexTree tree(settings.get());
        kestran::test::write_file(tree.path(), c.bytes);
        EXPECT_FALSE(tree.read()) << c.name;
        EXPECT_TRUE(tree.log.has(c.warning)) << c.name;
        EXPECT_EQ(dun_index_tree_get_count(tree.tree), 0u) << c.name;
    }
    IndexTree missing(settings.get());
    EXPECT_FALSE(missing.read());
    EXPECT_TRUE(missing.log.has("The index tree was missing."));

    IndexTree good(settings.get());
    kestran::test::write_file(good.path(), sealed(two));
    ASSERT_TRUE(good.read());
    EXPECT_EQ(good.leaves(), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(dun_index_tree_get_entries(good.tree, 1), 2u);
}

struct RebuildCase {
    const char *name;
    std::vector<std::pair<uint32_t, std::string>> headers;   // bits and path of cycles 0, 1, ...
    std::vector<std::string> leaves;                         // after the repair
    std::vector<uint32_t> noted;
};

uint64_t path_mask(const std::string &path) {
    uint64_t mask = 0;
    for (size_t i = 0; i < path.size(); ++i) mask |= path[i] == '1' ? uint64_t{1} << (63 - i) : 0;
    return mask;
}

// Rebuilding from cycle headers: cycles that lose their leaf to a later header, or whose leaf
// sits alone under a branch, are placed again and reported as lost.
TEST(IndexTree, RebuildFromHeadersRepairsLostLeaves) {
    Settings settings = cycle_settings(8);
    const std::vector<RebuildCase> cases = {
        {"consistent", {{2, "11"}, {2, "01"}, {2, "10"}, {2, "00"}}, {"11", "01", "10", "00"}, {}},
        // Cycle 3 claims cycle 1's place; cycle 1 takes the empty one.
        {"taken place", {{2, "11"}, {2, "01"}, {2, "10"}, {2, "01"}}, {"11", "00", "10", "01"}, {1}},
        // Cycle 2 lies below cycle 0's leaf (a split cut short): cycle 0 keeps its half and
        // takes the sibling place; nothing is lost.
        {"leaf above", {{1, "1"}, {1, "0"}, {2, "11"}}, {"10", "0", "11"}, {}},
        // Two levels down: cycle 0 takes the sibling place below its own, and cycle 2, alone
        // under its parent, moves up (and is noted, its header to be fixed).
        {"leaf far above", {{1, "1"}, {1, "0"}, {3, "111"}}, {"10", "0", "11"}, {2}},
        // A leaf alone under its parent moves up a level.
        {"lone leaf", {{2, "11"}, {1, "0"}}, {"1", "0"}, {0}},
        // No free place: the first leaf met is split for the homeless cycle.
        {"no room", {{1, "1"}, {1, "0"}, {1, "0"}}, {"11", "10", "0"}, {0, 1}},
    };
    for (const RebuildCase &c : cases) {
        IndexTree tree(settings.get());
        dun_index_tree_build(tree.tree, 1);
        for (uint32_t n = 0; n < c.headers.size(); ++n) {
            dun_index_tree_add_leaf(tree.tree, n, c.headers[n].first, path_mask(c.headers[n].second), n);
        }
        array_t *noted = dun_index_tree_repair(tree.tree, tree.log.get());
        std::vector<uint32_t> got(static_cast<const uint32_t *>(array_get_data(noted)),
                                  static_cast<const uint32_t *>(array_get_data(noted)) + array_get_length(noted));
        array_destroy(noted);
        EXPECT_EQ(tree.leaves(), c.leaves) << c.name;
        EXPECT_EQ(got, c.noted) << c.name;
        const std::string warning =
            c.noted.empty() ? "Index tree rebuilt."
                            : "Index tree rebuilt. Unfortunately " + std::to_string(c.noted.size()) + " out of " +
                                  std::to_string(c.headers.size()) + " cycles were lost.";
        EXPECT_TRUE(tree.log.has(warning)) << c.name;
    }
}

TEST(IndexTree, VerifyDropsForeignRepeatedAndTooHighEntries) {
    Settings settings = cycle_settings(8);
    IndexTree tree(settings.get());
    dun_index_tree_build(tree.tree, 2);   // 0 owns keys with the top bit set, 1 the others
    Cycle cycle(dun_cycle_create(settings.get()));
    dun_index_tree_init_cycle(tree.tree, cycle.get(), 0);
    const uint64_t mine = kTop1 | 5;
    const uint64_t also_mine = kTop1 | kTop3 | 6;
    dun_cycle_insert(cycle.get(), nullptr, 7, mine);
    dun_cycle_insert(cycle.get(), nullptr, 7, mine);          // repeated
    dun_cycle_insert(cycle.get(), nullptr, 8, mine);          // same key, other cluster: kept
    dun_cycle_insert(cycle.get(), nullptr, 9, also_mine);
    dun_cycle_insert(cycle.get(), nullptr, 10, 5);            // cycle 1's key
    dun_cycle_insert(cycle.get(), nullptr, 101, also_mine);   // above the highest cluster
    dun_cycle_set_mask_bits(cycle.get(), 3);                   // a damaged header
    EXPECT_TRUE(dun_index_tree_verify_cycle(tree.tree, tree.log.get(), cycle.get(), true, 100));
    EXPECT_TRUE(tree.log.has("Cycle 0 header corrupt. Fixed."));
    EXPECT_TRUE(tree.log.has("Cycle 0 body corrupt. Fixed."));
    EXPECT_TRUE(tree.log.has("Cycle 0 had unexpected entry count. Fixed."));
    EXPECT_EQ(dun_cycle_get_mask_bits(cycle.get()), 1u);
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 3u);
    EXPECT_NE(dun_cycle_find(cycle.get(), 7, mine), DUN_CYCLE_NOT_FOUND);
    EXPECT_NE(dun_cycle_find(cycle.get(), 8, mine), DUN_CYCLE_NOT_FOUND);
    EXPECT_NE(dun_cycle_find(cycle.get(), 9, also_mine), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(dun_index_tree_get_entries(tree.tree, 0), 3u);

    // A sound cycle whose count the tree knows is left as it is.
    CapturedLog quiet;
    EXPECT_FALSE(dun_index_tree_verify_cycle(tree.tree, quiet.get(), cycle.get(), true, 100));
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(IndexTree, SplitRulesAndThresholds) {
    Settings settings = new_settings();
    IndexTree tree(settings.get());
    dun_index_tree_build(tree.tree, 1);
    dun_index_tree_add_leaf(tree.tree, 0, 27, 0, 0);
    EXPECT_FALSE(dun_index_tree_may_split(tree.tree, 0, 15));   // 27 + 1 < 32 - 4 fails
    EXPECT_TRUE(dun_index_tree_may_split(tree.tree, 0, 7));
    dun_index_tree_build(tree.tree, 1);
    dun_index_tree_add_leaf(tree.tree, 0, 26, 0, 0);
    EXPECT_TRUE(dun_index_tree_may_split(tree.tree, 0, 15));

    // With a cycle of 42966 entries the thresholds lie from 45 % to 90 %: 19334 to 38669,
    // fixed by the cycle number and spread out between cycles.
    std::set<uint64_t> seen;
    for (uint32_t n = 0; n < 2000; ++n) {
        const uint64_t threshold = dun_index_tree_split_threshold(settings.get(), n);
        ASSERT_GE(threshold, 19334u) << n;
        ASSERT_LE(threshold, 38669u) << n;
        ASSERT_EQ(threshold, dun_index_tree_split_threshold(settings.get(), n));
        seen.insert(threshold);
    }
    EXPECT_GT(seen.size(), 1500u);
}

}  // namespace
}  // namespace dunmere_test
