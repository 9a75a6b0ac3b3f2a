// The cluster queue over a real body tree and header log: what it writes can be read back
// through it and straight from the tree and the log, truncation, allocation release and the
// temporary clean-up reach the files, and its getters and memory estimate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dun_cluster_files_util.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using dunmere_test::Error;

class ClusterQueueDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override {
        pool_->set(DUN_SETTING_ClusterQueueThreadCount, 2);
        files_.open(*pool_, dir_ / "pool/");
        tree_ = files_.tree;
        clusters_ = files_.clusters;
        chl_ = files_.header_log;
        ASSERT_FALSE(Error(dun_cluster_queue_create(&queue_, log(), tree_, chl_, pool_->statistics(),
                                                    pool_->settings(), pool_->states())));
    }
    void TearDown() override {
        if (queue_ != nullptr) dun_cluster_queue_destroy(queue_, log());
        files_.close();
    }
    log_t *log() const { return pool_->log(); }

    dunmere_test::CrashDir dir_{"dunmere-cluster-queue"};
    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small(false);
    cluster_test::Files files_;
    dun_cluster_body_tree_t *tree_ = nullptr;
    dun_cluster_pool_t *clusters_ = nullptr;
    dun_cluster_header_log_t *chl_ = nullptr;
    dun_cluster_queue_t *queue_ = nullptr;
};

TEST_F(ClusterQueueDisk, WhatItWritesReadsBackThroughItAndFromTheFiles) {
    EXPECT_EQ(dun_cluster_queue_get_body_tree(queue_), tree_);
    EXPECT_EQ(dun_cluster_queue_get_header_log(queue_), chl_);
    EXPECT_FALSE(dun_cluster_queue_is_progressing(queue_));   // nothing to do

    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log(), 2)));
    cluster_test::Cluster cluster = pool_->cluster(2, true);
    for (uint32_t i = 0; i < 5; i++) pool_->add(cluster.get(), cluster_test::random_bytes(i, 3000));
    dun_cluster_pad_body(cluster.get());
    const cluster_test::Bytes written = cluster_test::body_bytes(dun_cluster_get_body(cluster.get()));
    dun_cluster_body_t *body = nullptr;
    ASSERT_FALSE(Error(dun_cluster_body_duplicate(dun_cluster_get_body(cluster.get()), nullptr, "00000000", &body)));

    dun_cluster_queue_memory_t idle{};
    dun_cluster_queue_get_memory(queue_, &idle);
    ASSERT_FALSE(Error(dun_cluster_queue_write_body(queue_, log(), cluster.get(), body, false, true, true)));
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, cluster.get(), true, log())));
    dun_cluster_queue_memory_t busy{};
    dun_cluster_queue_get_memory(queue_, &busy);   // counts the body while it is queued
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    dun_cluster_queue_memory_t after{};
    dun_cluster_queue_get_memory(queue_, &after);
    EXPECT_GT(idle.bytes, 0u);
    EXPECT_LE(after.bytes, busy.bytes);

    // Through the queue, with nothing pending: from the files.
    dun_cluster_t *header = nullptr;
    ASSERT_FALSE(Error(dun_cluster_queue_read_header(queue_, log(), 2, &header)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(dun_cluster_get_blocklet_count(header), 5u);
    EXPECT_EQ(dun_cluster_get_body_length(header), written.size());
    cluster_test::Body read(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), header, read.get())));
    EXPECT_EQ(cluster_test::body_bytes(read.get()), written);
    dun_cluster_pool_put(clusters_, header);
    cluster_test::Bytes range(700);
    uint64_t got = 0;
    ASSERT_FALSE(Error(dun_cluster_queue_read_random(queue_, log(), 2, 1000, range.size(), range.data(), &got)));
    EXPECT_EQ(got, range.size());
    EXPECT_EQ(range, cluster_test::Bytes(written.begin() + 1000, written.begin() + 1700));

    // Straight from the tree.
    cluster_test::Body direct(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_body_tree_read(tree_, log(), 2, direct.get())));
    EXPECT_EQ(cluster_test::body_bytes(direct.get()), written);

    // A truncation to two blocks, an allocation release and a temporary clean-up reach the file.
    cluster_test::Cluster shorter = pool_->cluster(2, true);
    pool_->add(shorter.get(), cluster_test::random_bytes(9, 900));
    dun_cluster_pad_body(shorter.get());
    dun_cluster_set_stored_body_size(shorter.get(), written.size());
    ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), shorter.get())));
    ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, log(), 2)));
    ASSERT_FALSE(Error(dun_cluster_queue_delete_temporary(queue_, log(), 2)));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 2)));
    cluster_test::Body cut(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_body_tree_read(tree_, log(), 2, cut.get())));
    EXPECT_EQ(cluster_test::body_bytes(cut.get()), cluster_test::Bytes(written.begin(), written.begin() + 1024));

    // A cluster never written has no body: the read leaves the body empty.
    cluster_test::Cluster fresh = pool_->cluster(3, true);
    cluster_test::Body none(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), fresh.get(), none.get())));
    EXPECT_EQ(dun_cluster_body_get_size(none.get()), 0u);
}

}   // namespace
