// Defragmentation of a BLOB sub-tree against a model of its BLOBs: the sibling the only
// sub-tree gets, the refusals, leftovers of an earlier run, cancellation, and changes made while
// the copy is made (updates, replacements, deletes, before and after each strand's copy).
#include "dunmere/lib/dun_blob_tree_defrag.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "dunmere/lib/dun_blob_bplus_tree_internal.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "tests/dunmere/lib/blob_defrag_fixture.h"
#include "tests/dunmere/lib/engine_wait_util.h"

namespace blob_tree_test {
namespace {

bool defrag_test_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class BlobDefrag : public DefragFixture {
protected:
    // n BLOBs of 1 to 5 blocklets in sub-tree `id`, tags (i, id).
    void fill(uint32_t id, uint8_t n) {
        for (uint8_t i = 1; i <= n; ++i) store_blob(id, tag(i, static_cast<uint8_t>(id)), {i, 1u + i % 5u});
    }
    uint64_t first_address(const Tag &t) {
        bool found = false;
        uint64_t sum = 0, length = 0, address = 0;
        uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
        Error queried(dun_blob_tree_query_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, lg_, &found, &sum, &length, &flags,
                                               &unique, &lowest, &highest, &address));
        EXPECT_FALSE(queried) << queried.text();
        return address;
    }
    // The model's tags in ascending heap address: the order the copy is made in.
    std::vector<Tag> heap_order() {
        std::vector<std::pair<uint64_t, Tag>> by_address;
        for (const auto &[t, blob] : model_) by_address.emplace_back(first_address(t), t);
        std::sort(by_address.begin(), by_address.end());
        std::vector<Tag> order;
        for (const auto &[address, t] : by_address) order.push_back(t);
        return order;
    }
    // Whether the source strand of the tag (first at `address`) has a copy.
    bool has_copy(uint32_t id, const Tag &t, uint64_t address) {
        dun_blob_bplus_tree_t *s = sub(id);
        block_t key;
        block_set(&key, const_cast<uint8_t *>(t.data()), t.size());
        trm_strand_t *copy = nullptr;
        trm_mutex_lock(s->defrag_mutex);
        Error error(dun_blob_bplus_tree_find_copy(s, &key, address, lg_, &copy, nullptr));
        trm_mutex_unlock(s->defrag_mutex);
        EXPECT_FALSE(error) << error.text();
        if (copy != nullptr) trm_strand_close(copy);
        return copy != nullptr;
    }
    // The header of the tag's BLOB replaced through its store, with the reference count changed.
    void replace_references(const Tag &t, uint32_t references) {
        dun_blob_header_t *header = nullptr;
        dun_blob_store_t *store = nullptr;
        uint32_t id = 0;
        dun_blob_tree_lock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE);
        Error found(dun_blob_tree_find_instance(tree_, t.data(), false, DUN_BLOB_TREE_COMPLETE, lg_, nullptr, &id,
                                                &header, &store));
        ASSERT_FALSE(found) << found.text();
        ASSERT_NE(store, nullptr);
        dun_blob_header_set_reference_counts(header, references, references);
        Error replaced(dun_blob_store_replace_header(store, header, lg_));
        EXPECT_FALSE(replaced) << replaced.text();
        dun_blob_store_close(store);
        dun_blob_header_destroy(header);
        dun_blob_tree_unlock_tag(tree_, t.data(), DUN_BLOB_LOCK_WRITE);
        model_[t].references = references;
    }
    void reopen() {
        close();
        BTREE_TEST_OK(create_tree());
        BTREE_TEST_OK(dun_blob_tree_open(tree_));
        if (pool_ != nullptr) pool_->blob_tree = tree_;
    }
};

// The only sub-tree first gets a sibling; the copy drops what deleted BLOBs left, reads back as
// the model, survives a reopen, and leaves no work directory behind.
TEST_F(BlobDefrag, OnlySubTreeIsRewrittenSmallerAndReadsBack) {
    // The heap grows a block at a time, so that its size shows what it holds.
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBIndexDataGrowthBlocks_, 1);
    make(1);
    make_pool();
    for (uint8_t i = 1; i <= 40; ++i) store_blob(0, tag(i, 0), {i, 60});
    for (uint8_t i = 2; i <= 40; i += 2) BTREE_TEST_OK(delete_blob(tag(i, 0)));
    const uint64_t before = heap_size(0);
    BTREE_TEST_OK(defrag(0));
    EXPECT_EQ(dun_blob_tree_get_sub_tree_count(tree_), 2u);
    EXPECT_LT(heap_size(0), before);
    expect_model();
    EXPECT_EQ(read_blob(tag(2, 0)).references, 0u);
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_defrag"));
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_temp"));
    // The mark is gone: new BLOBs may go into the sub-tree again, and it defragments again.
    BTREE_TEST_OK(defrag(0));
    reopen();
    expect_model();
}

TEST_F(BlobDefrag, RefusalsLeftoversAndCancel) {
    make(2);
    make_pool();
    fill(0, 6);
    {
        Error beyond(defrag(2));
        EXPECT_EQ(beyond.code(), DUN_ERROR_BAD_VALUE);
        EXPECT_TRUE(beyond.has("BLOB sub-tree 0x00000002 does not exist.")) << beyond.text();
    }
    // Leftovers of a run cut short go at the next start.
    ASSERT_EQ(mkdir((sub_dir(0) + "_defrag").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sub_dir(0) + "_temp").c_str(), 0755), 0);
    FILE *junk = fopen((sub_dir(0) + "_temp/blob_data.dat").c_str(), "w");
    ASSERT_NE(junk, nullptr);
    fclose(junk);
    // A cancel ends with 10017 and the source as it was.
    const uint64_t before = heap_size(0);
    cancel_transaction();
    Error cancelled(defrag(0));
    EXPECT_EQ(cancelled.code(), DUN_ERROR_TERMINATING) << cancelled.text();
    EXPECT_EQ(heap_size(0), before);
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_defrag"));
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_temp"));
    EXPECT_FALSE(dun_blob_bplus_tree_defrag_running(sub(0)));
    expect_model();
    trm_observe_destroy(transaction_.observe);
    transaction_.observe = nullptr;
    // A sub-tree out of service is refused.
    close();
    break_sub_tree(1);
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    pool_->blob_tree = tree_;
    Error corrupt(defrag(1));
    EXPECT_EQ(corrupt.code(), DUN_ERROR_AGAIN);
    EXPECT_TRUE(corrupt.has("BLOB sub-tree 0x00000001 is corrupt.")) << corrupt.text();
    ASSERT_TRUE(dun_blob_tree_wait_repairs(tree_, 30000));
}

// A second defragmentation of a sub-tree while the first is copying is refused with 17.
TEST_F(BlobDefrag, SecondDefragDuringTheRunIsRefused) {
    make(2);
    make_pool();
    fill(0, 4);
    const Tag blocker = heap_order().front();
    dun_blob_tree_lock_tag(tree_, blocker.data(), DUN_BLOB_LOCK_WRITE);
    Error first;
    std::thread running([&] { first = defrag(0); });
    ASSERT_TRUE(dunmere_test::eventually([&] { return dun_blob_bplus_tree_defrag_running(sub(0)); }));
    Error second(defrag(0));
    dun_blob_tree_unlock_tag(tree_, blocker.data(), DUN_BLOB_LOCK_WRITE);
    running.join();
    EXPECT_EQ(second.code(), DUN_ERROR_AGAIN);
    EXPECT_TRUE(second.has("BLOB sub-tree 0x00000000 is already being defragmented.")) << second.text();
    EXPECT_FALSE(first) << first.text();
    expect_model();
}

// Changes while the copy is made, to strands already copied and to strands still to come:
// header updates and replacements show after the swap, deleted BLOBs stay deleted.
TEST_F(BlobDefrag, ChangesDuringTheCopyAppearAfterTheSwap) {
    make(2);
    fill(0, 8);
    const std::vector<Tag> order = heap_order();
    std::vector<uint64_t> address;
    for (const Tag &t : order) address.push_back(first_address(t));
    dun_blob_bplus_tree_t *s = sub(0);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BlobTreeDefragThreadCount, 1);
    BTREE_TEST_OK(dun_blob_bplus_tree_defrag_start(s, nullptr, lg_));
    // The copy stops at the fifth strand while its tag is held.
    dun_blob_tree_lock_tag(tree_, order[4].data(), DUN_BLOB_LOCK_WRITE);
    Error ran;
    std::thread copying([&] { ran = dun_blob_bplus_tree_defrag_run(s, lg_); });
    ASSERT_TRUE(dunmere_test::eventually([&] { return has_copy(0, order[3], address[3]); }));

    BTREE_TEST_OK(set_references(order[0], 7));   // copied: updated
    replace_references(order[1], 9);                // copied: replaced
    ASSERT_TRUE(has_copy(0, order[2], address[2]));
    BTREE_TEST_OK(delete_blob(order[2]));           // copied: deleted, and so is its copy
    EXPECT_FALSE(has_copy(0, order[2], address[2]));
    replace_references(order[5], 11);               // not yet copied: replaced, copied later
    BTREE_TEST_OK(delete_blob(order[6]));           // not yet copied: skipped
    BTREE_TEST_OK(set_references(order[7], 13));    // not yet copied: copied as it is then

    dun_blob_tree_unlock_tag(tree_, order[4].data(), DUN_BLOB_LOCK_WRITE);
    copying.join();
    EXPECT_FALSE(ran) << ran.text();
    // A change after the run still reaches the copy.
    BTREE_TEST_OK(set_references(order[3], 15));
    BTREE_TEST_OK(dun_blob_bplus_tree_defrag_finish(s, ran.release(), lg_));
    expect_model();
    EXPECT_EQ(read_blob(order[2]).references, 0u);
    EXPECT_EQ(read_blob(order[6]).references, 0u);
    EXPECT_EQ(blob_count(), 6u);
    reopen();
    expect_model();
    EXPECT_EQ(blob_count(), 6u);
}

// A BLOB saved into the sub-tree after the list was taken has no copy: the run fails with 17
// and the source keeps it.
TEST_F(BlobDefrag, BlobStoredIntoTheSourceDuringTheRunFailsTheCopy) {
    make(2);
    fill(0, 3);
    dun_blob_bplus_tree_t *s = sub(0);
    BTREE_TEST_OK(dun_blob_bplus_tree_defrag_start(s, nullptr, lg_));
    store_blob(0, tag(50, 0), {50, 2});
    Error ran(dun_blob_bplus_tree_defrag_run(s, lg_));
    EXPECT_EQ(ran.code(), DUN_ERROR_AGAIN);
    Error finished(dun_blob_bplus_tree_defrag_finish(s, ran.release(), lg_));
    EXPECT_EQ(finished.code(), DUN_ERROR_AGAIN);
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_defrag"));
    expect_model();
}

// A BLOB of the source still open at the swap (its reader outside any operation) refuses the
// swap with 17: the copy is discarded and the open BLOB, like every other, reads on. Once it is
// closed the sub-tree defragments.
TEST_F(BlobDefrag, OpenBlobAtTheSwapDiscardsTheCopy) {
    make(2);
    make_pool();
    fill(0, 4);
    dun_blob_bplus_tree_t *s = sub(0);
    BTREE_TEST_OK(dun_blob_bplus_tree_defrag_start(s, nullptr, lg_));
    Error ran(dun_blob_bplus_tree_defrag_run(s, lg_));
    ASSERT_FALSE(ran) << ran.text();
    const Tag open_tag = tag(2, 0);
    dun_blob_t *open = nullptr;
    BTREE_TEST_OK(dun_blob_tree_find_blob(tree_, open_tag.data(), DUN_BLOB_LOCK_UNLOCKED, false,
                                          DUN_BLOB_TREE_COMPLETE, lg_, nullptr, &open));
    ASSERT_NE(open, nullptr);
    Error finished(dun_blob_bplus_tree_defrag_finish(s, nullptr, lg_));
    EXPECT_EQ(finished.code(), DUN_ERROR_AGAIN);
    EXPECT_TRUE(finished.has("BLOB sub-tree 0x00000000 has 1 open BLOBs; its defragmented copy is discarded."))
        << finished.text();
    EXPECT_FALSE(defrag_test_exists(sub_dir(0) + "_defrag"));
    EXPECT_FALSE(dun_blob_bplus_tree_defrag_running(s));
    dun_blob_blocklet_list_t *list = nullptr;
    BTREE_TEST_OK(dun_blob_get_blocklet_list(open, lg_, &list));
    ASSERT_NE(list, nullptr);
    dun_blob_blocklet_list_destroy(list);
    dun_blob_destroy(open);
    expect_model();
    BTREE_TEST_OK(defrag(0));
    expect_model();
}

}  // namespace
}  // namespace blob_tree_test
