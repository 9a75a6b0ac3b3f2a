// tests/dunmere/lib/blob_tree_repair_fixture.h: the BLOB tree fixture over a pool work queue, for
// the repair tests: the queue can be held until the test lets the repairs run, and BLOBs are
// read back through the tree and compared with what was stored.
#pragma once
#include <string>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/blob_tree_fixture.h"

namespace blob_tree_test {

constexpr int32_t kBlobRepairWaitMs = 60000;

class BlobTreeRepairFixture : public BlobTreeFixture {
protected:
    void SetUp() override {
        BlobTreeFixture::SetUp();
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThreadCount, 2);
    }
    void TearDown() override {
        shut();
        BlobTreeFixture::TearDown();
    }
    // The tree over a work queue; with `held` the queue runs nothing until release().
    void open_with_queue(uint32_t count, bool held = false) {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, held ? 0 : 100);
        BTREE_TEST_OK(dun_work_queue_create(settings_.get(), statistics_.get(), lg_, &queue_));
        if (count != 0) {
            BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), count, settings_.get(), states_.get(),
                                                           lg_, statistics_.get()));
        }
        BTREE_TEST_OK(dun_blob_tree_create(&tree_, queue_, 0, lg_, 1, blob_dir_.c_str(), settings_.get(),
                                           statistics_.get(), states_.get(), 16));
        BTREE_TEST_OK(dun_blob_tree_open(tree_));
    }
    void release() {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, 100);
        dun_work_queue_update_settings(queue_, lg_);
    }
    void wait_repairs() { ASSERT_TRUE(dun_blob_tree_wait_repairs(tree_, kBlobRepairWaitMs)) << "repair did not end"; }
    // The queue ends before the tree, which demands no outstanding repair.
    void shut() {
        if (queue_ != nullptr) {
            dun_work_queue_terminate(queue_, lg_);
            dun_work_queue_destroy(queue_);
            queue_ = nullptr;
        }
        close();
    }
    // Close and open again, without a queue (the fixture's tree).
    void reopen_plain() {
        shut();
        BTREE_TEST_OK(create_tree());
        BTREE_TEST_OK(dun_blob_tree_open(tree_));
    }
    dun_blob_bplus_tree_t *sub(uint32_t id) { return dun_blob_tree_get_sub_tree(tree_, id); }
    uint64_t heap_reads() { return dun_statistics_get(statistics_.get(), DUN_STAT_BLOB_TREE_DISK_HEAP_READS); }
    std::string data_file(uint32_t id) const { return sub_dir(id) + "/blob_data.dat"; }
    bool logged_at(int level, const std::string &prefix) const {
        for (const auto &line : log_.lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // The BLOB of the tag, read back through the tree: its blocklets are those of `content`
    // and its BLOB reference count is returned (0 when the tag is not found).
    uint32_t read_back(const Tag &t, Content content) {
        dun_blob_t *found = nullptr;
        Error error(dun_blob_tree_find_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, false, DUN_BLOB_TREE_COMPLETE, lg_,
                                            nullptr, &found));
        EXPECT_FALSE(error) << error.text();
        if (found == nullptr) return 0;
        EXPECT_EQ(dun_blob_get_blocklet_count(found), content.blocklets);
        for (uint32_t i = 0; i < content.blocklets && i < dun_blob_get_blocklet_count(found); ++i) {
            dun_blob_blocklet_t *blocklet = dun_blob_new_blocklet(found);
            Error got(dun_blob_get_blocklet(found, i, lg_, blocklet));
            EXPECT_FALSE(got) << got.text();
            EXPECT_EQ(dun_blob_blocklet_get_cluster(blocklet), content.seed + i) << "blocklet " << i;
            dun_blob_blocklet_destroy(blocklet);
        }
        const uint32_t references = dun_blob_get_blob_reference_count(found);
        dun_blob_destroy(found);
        return references;
    }
    // A BLOB whose header claims `blocklets` blocklets but whose lists were never written.
    void store_without_lists(uint32_t sub_tree, const Tag &t, uint32_t blocklets) {
        dun_blob_header_t *header = dun_blob_header_create(settings_.get());
        dun_blob_header_set_tag(header, t.data());
        for (uint32_t i = 0; i < blocklets; ++i) dun_blob_header_add_blocklet(header, uint64_t{i} * 100, 0, 100, 100);
        dun_blob_store_t *store = nullptr;
        BTREE_TEST_OK(dun_blob_store_create(sub(sub_tree), header, nullptr, lg_, &store));
        dun_blob_store_close(store);
        dun_blob_header_destroy(header);
    }

    dun_work_queue_t *queue_ = nullptr;
};

}  // namespace blob_tree_test
