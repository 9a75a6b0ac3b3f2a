// BLOB iterators over several sub-trees: merge order in both directions, each tag once with a
// fallback to a later sub-tree, what iterate_all rejects, complete and partial iterations when a
// sub-tree drops out, sub-trees added during a walk, the end of a header walk, and the tag a
// destroyed iterator held.
#include "dunmere/lib/dun_blob_iterator.h"

#include <sys/stat.h>

#include <thread>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_journal.h"
#include "dunmere/lib/dun_master_journal.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/blob_tree_fixture.h"

namespace blob_tree_test {
namespace {

// A BLOB handed out: its first tag byte and its sub-tree.
struct Seen {
    uint8_t first;
    uint32_t sub_tree;
    bool operator==(const Seen &o) const { return first == o.first && sub_tree == o.sub_tree; }
};
void PrintTo(const Seen &s, std::ostream *os) { *os << "{" << int(s.first) << "," << s.sub_tree << "}"; }

class BlobIterator : public BlobTreeFixture {
protected:
    // Every BLOB the iterator hands out (first tag byte and sub-tree), then the final error code.
    std::vector<Seen> walk(dun_blob_iterator_t *it, int32_t *code, size_t most = 1000) {
        std::vector<Seen> seen;
        *code = 0;
        while (seen.size() < most) {
            dun_blob_t *blob = nullptr;
            Error error(dun_blob_iterator_next(it, lg_, &blob));
            if (error) {
                *code = error.code();
                EXPECT_EQ(blob, nullptr);
                break;
            }
            if (blob == nullptr) break;
            Tag t(width());
            dun_blob_get_tag(blob, t.data());
            seen.push_back({t[0], dun_blob_get_sub_tree_id(blob)});
            dun_blob_destroy(blob);
        }
        return seen;
    }
    std::vector<Seen> walk_all(dun_blob_iterator_t *it) {
        int32_t code = 0;
        std::vector<Seen> seen = walk(it, &code);
        EXPECT_EQ(code, 0);
        dun_blob_iterator_destroy(it);
        return seen;
    }
};

// One tag with instances in sub-trees 0 and 2 (same shape, other records: two instances), and
// tags around it in sub-tree 1.
TEST_F(BlobIterator, MergesSubTreesInTagOrderInBothDirections) {
    make(3);
    const Tag t = tag(0x50);
    BTREE_TEST_OK(store(0, t, Content{10, 3}));
    BTREE_TEST_OK(store(2, t, Content{20, 3}));
    BTREE_TEST_OK(store(1, tag(0x20)));
    BTREE_TEST_OK(store(1, tag(0x70)));
    const std::vector<Seen> both{{0x50, 0}, {0x50, 2}};
    for (uint32_t direction : {DUN_BLOB_ITERATOR_FORWARD, DUN_BLOB_ITERATOR_REVERSE}) {
        EXPECT_EQ(walk_all(dun_blob_tree_iterate_tag(tree_, t.data(), DUN_BLOB_LOCK_READ, direction)), both);
    }
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ)),
              (std::vector<Seen>{{0x20, 1}, {0x50, 0}, {0x50, 2}, {0x70, 1}}));
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_all(tree_, tag(0x40).data(), DUN_BLOB_LOCK_UNLOCKED)),
              (std::vector<Seen>{{0x50, 0}, {0x50, 2}, {0x70, 1}}));
    dun_blob_iterator_t *all = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ);
    EXPECT_EQ(dun_blob_iterator_get_count(all, lg_), 4u);
    dun_blob_iterator_destroy(all);
}

TEST_F(BlobIterator, EachTagOnceFallsBackWhenTheFirstInstanceIsRejected) {
    make(2);
    const Tag t = tag(0x33);
    BTREE_TEST_OK(store(0, t, Content{10, 3}));
    BTREE_TEST_OK(store(1, t, Content{20, 3}));
    BTREE_TEST_OK(store(1, tag(0x44)));
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_unique(tree_, nullptr, DUN_BLOB_LOCK_READ)),
              (std::vector<Seen>{{0x33, 0}, {0x44, 1}}));

    // Sub-tree 0's instance loses its references: it is rejected, and sub-tree 1's stands in.
    dun_blob_t *first = nullptr;
    dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE, DUN_BLOB_ITERATOR_FORWARD);
    BTREE_TEST_OK(dun_blob_iterator_next(it, lg_, &first));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(dun_blob_get_sub_tree_id(first), 0u);
    dun_blob_replace_reference_counts(first, lg_, 0, 0);
    BTREE_TEST_OK(dun_blob_save(first, lg_));
    dun_blob_destroy(first);
    dun_blob_iterator_destroy(it);
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_unique(tree_, nullptr, DUN_BLOB_LOCK_READ)),
              (std::vector<Seen>{{0x33, 1}, {0x44, 1}}));
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_unreferenced(tree_, nullptr, DUN_BLOB_LOCK_READ)),
              (std::vector<Seen>{{0x33, 0}}));
}

// A BLOB saved before it got a tag lies under the zero tag with "Partial": iterate_all looks at
// it and passes it over, the cancelled iterator hands it out.
TEST_F(BlobIterator, IterateAllSkipsTheZeroTag) {
    make(1);
    dun_blob_t *partial = nullptr;
    BTREE_TEST_OK(dun_blob_tree_new_blob(tree_, lg_, 8, false, &partial));
    BTREE_TEST_OK(dun_blob_save(partial, lg_));
    dun_blob_destroy(partial);
    BTREE_TEST_OK(store(0, tag(0x01)));
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ)),
              (std::vector<Seen>{{0x01, 0}}));
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_cancelled(tree_, DUN_BLOB_LOCK_READ)), (std::vector<Seen>{{0x00, 0}}));

    dun_blob_iterator_t *headers = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    dun_blob_header_t *header = nullptr;
    uint64_t address = 0;
    BTREE_TEST_OK(dun_blob_iterator_next_header(headers, lg_, &header, &address));
    ASSERT_NE(header, nullptr);
    EXPECT_NE(address, ~uint64_t{0});
    dun_blob_header_destroy(header);
    BTREE_TEST_OK(dun_blob_iterator_next_header(headers, lg_, &header, &address));
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(address, ~uint64_t{0});
    EXPECT_EQ(dun_blob_iterator_get_returned(headers), 1u);
    dun_blob_iterator_destroy(headers);
}

// Once a sub-tree drops out, a complete iteration fails every step, also one that found a BLOB.
TEST_F(BlobIterator, CompleteIterationFailsEveryStepAfterASubTreeDropsOut) {
    make(2);
    for (uint8_t first : {0x10, 0x20, 0x30}) BTREE_TEST_OK(store(first == 0x20 ? 1 : 0, tag(first)));
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ);
    int32_t code = 0;
    EXPECT_EQ(walk(it, &code, 1), (std::vector<Seen>{{0x10, 0}}));
    dun_blob_tree_corruption_handler(tree_, 1, lg_);
    for (int step = 0; step < 2; ++step) {
        dun_blob_t *blob = nullptr;
        Error error(dun_blob_iterator_next(it, lg_, &blob));
        EXPECT_EQ(error.code(), DUN_ERROR_AGAIN);
        EXPECT_NE(error.text().find("BLOB tree is temporarily unavailable."), std::string::npos);
        EXPECT_EQ(blob, nullptr);
    }
    dun_blob_iterator_destroy(it);
    dun_blob_tree_repair_ended(tree_, 1, true);
    EXPECT_EQ(walk_all(dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ)).size(), 3u);
}

// With sub-tree 1 corrupt, a partial iteration hands out what the others hold and then reports
// code 17; a complete one fails at once.
TEST_F(BlobIterator, PartialIterationHandsOutTheRestThenFails) {
    BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), 3, settings_.get(), states_.get(), lg_,
                                                   statistics_.get()));
    break_sub_tree(1);
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    const Tag t = tag(0x60);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_StoreMaximumBLOBsToExamine, 0);
    BTREE_TEST_OK(store(0, t, Content{10, 3}));
    BTREE_TEST_OK(store(2, t, Content{20, 3}));
    int32_t code = 0;
    dun_blob_iterator_t *partial =
        dun_blob_tree_iterate_tag_partial(tree_, t.data(), DUN_BLOB_LOCK_READ, DUN_BLOB_ITERATOR_FORWARD);
    EXPECT_EQ(walk(partial, &code), (std::vector<Seen>{{0x60, 0}, {0x60, 2}}));
    EXPECT_EQ(code, DUN_ERROR_AGAIN);
    dun_blob_iterator_destroy(partial);
    dun_blob_iterator_t *complete =
        dun_blob_tree_iterate_tag(tree_, t.data(), DUN_BLOB_LOCK_READ, DUN_BLOB_ITERATOR_FORWARD);
    EXPECT_TRUE(walk(complete, &code).empty());
    EXPECT_EQ(code, DUN_ERROR_AGAIN);
    dun_blob_iterator_destroy(complete);
}

// A sub-tree created during a forward walk joins at the current tag: what it holds below that
// tag is not handed out.
TEST_F(BlobIterator, SubTreeAddedMidWalkJoinsAtTheCurrentTag) {
    make(1);
    BTREE_TEST_OK(store(0, tag(0x10)));
    BTREE_TEST_OK(store(0, tag(0x30)));
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ);
    int32_t code = 0;
    EXPECT_EQ(walk(it, &code, 1), (std::vector<Seen>{{0x10, 0}}));
    BTREE_TEST_OK(dun_blob_tree_ensure_sub_trees(tree_, lg_, 2));
    for (uint8_t first : {0x05, 0x20, 0x40}) BTREE_TEST_OK(store(1, tag(first)));
    EXPECT_EQ(walk(it, &code), (std::vector<Seen>{{0x20, 1}, {0x30, 0}, {0x40, 1}}));
    EXPECT_EQ(code, 0);
    dun_blob_iterator_destroy(it);
}

// An iterator that holds its current tag gives it up when destroyed: another thread can then
// take the tag's Write lock.
TEST_F(BlobIterator, DestroyReleasesTheHeldTag) {
    make(1);
    const Tag t = tag(0x21);
    BTREE_TEST_OK(store(0, t));
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_WRITE);
    uint32_t id = 0;
    dun_blob_header_t *header = nullptr;
    dun_blob_store_t *blob_store = nullptr;
    BTREE_TEST_OK(dun_blob_iterator_step(it, true, lg_, &id, &header, &blob_store));
    ASSERT_NE(header, nullptr);
    dun_blob_header_destroy(header);
    dun_blob_store_close(blob_store);
    auto other_thread_locks = [&] {
        bool locked = false;
        std::thread([&] {
            locked = dun_blob_tree_try_lock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE);
            if (locked) dun_blob_tree_unlock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE);
        }).join();
        return locked;
    };
    EXPECT_FALSE(other_thread_locks());
    dun_blob_iterator_destroy(it);
    EXPECT_TRUE(other_thread_locks());
}

// The master journal names the BLOBs the previous run left open; one of them has no instance.
TEST_F(BlobIterator, JournalListSkipsTagsWithoutBlob) {
    make(1);
    BTREE_TEST_OK(store(0, tag(0x10)));
    BTREE_TEST_OK(store(0, tag(0x30)));
    const std::string root = dir_.path() + "/";
    mkdir((root + "admin").c_str(), 0700);
    BTREE_TEST_OK(dun_master_journal_create_directory(statistics_.get(), lg_, root.c_str()));
    trm_quarantine_t *quarantine = nullptr;
    BTREE_TEST_OK(trm_quarantine_create(lg_, (root + "quarantine").c_str(), 1 << 20, 100, &quarantine));
    dun_journal_t *journal = nullptr;
    BTREE_TEST_OK(dun_journal_open_and_load((root + "journal/0000.dat").c_str(), lg_, settings_.get(),
                                            statistics_.get(), false, &journal));
    for (uint8_t first : {0x10, 0x20, 0x30}) {
        dun_blob_tag_t open_tag;
        dun_blob_tag_initialise(&open_tag, tag(first).data(), width());
        BTREE_TEST_OK(dun_journal_add_blob_open(journal, lg_, &open_tag));
        dun_blob_tag_finalise(&open_tag);
    }
    BTREE_TEST_OK(dun_journal_destroy(journal, lg_, false));
    dun_master_journal_t *master = nullptr;
    BTREE_TEST_OK(dun_master_journal_open(lg_, root.c_str(), settings_.get(), statistics_.get(), states_.get(),
                                          (root + "admin/states.dat").c_str(), quarantine, &master));
    ASSERT_FALSE(dun_master_journal_get_flag(master));

    dun_blob_iterator_t *it = dun_blob_tree_iterate_journal(tree_, master, nullptr, DUN_BLOB_LOCK_READ);
    EXPECT_EQ(dun_blob_iterator_get_mode(it), static_cast<uint32_t>(DUN_BLOB_ITERATOR_JOURNAL));
    EXPECT_EQ(dun_blob_iterator_get_count(it, lg_), 3u);
    int32_t code = 0;
    EXPECT_EQ(walk(it, &code), (std::vector<Seen>{{0x10, 0}, {0x30, 0}}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dun_blob_iterator_get_returned(it), 2u);
    dun_blob_iterator_destroy(it);
    char missing[DUN_BLOB_TAG_TEXT_SIZE];
    dun_bytes_to_ascii(tag(0x20).data(), width(), missing);
    EXPECT_EQ(log_.count(std::string("BLOB tree list iterator skipped missing BLOB: ") + missing + "."), 1u);

    it = dun_blob_tree_iterate_journal(tree_, master, nullptr, DUN_BLOB_LOCK_READ);
    uint64_t headers = 0;
    for (;;) {
        dun_blob_header_t *header = nullptr;
        uint64_t address = 0;
        BTREE_TEST_OK(dun_blob_iterator_next_header(it, lg_, &header, &address));
        if (header == nullptr) break;
        EXPECT_NE(address, ~uint64_t{0});
        dun_blob_header_destroy(header);
        ++headers;
    }
    EXPECT_EQ(headers, 2u);
    dun_blob_iterator_destroy(it);
    BTREE_TEST_OK(dun_master_journal_close(master, lg_));
    trm_quarantine_destroy(quarantine);
}

}  // namespace
}  // namespace blob_tree_test
