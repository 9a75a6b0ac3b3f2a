// The cluster queue over a real body tree and header log: what it writes can be read back
// through it and straight from the tree and the log, truncation, allocation release and the
// temporary clean-up reach the files, a body rewritten whole or cut changes its file only once
// a header queued after it is durable, and its getters and memory estimate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dun_cluster_files_util.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/support/tempdir.h"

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

    // A truncation to two blocks waits for the header of the shorter body: until it is durable
    // the file keeps what the durable header names, reads through the queue see the cut body,
    // and an allocation release or a temporary clean-up has nothing to do.
    cluster_test::Cluster shorter = pool_->cluster(2, true);
    pool_->add(shorter.get(), cluster_test::random_bytes(9, 900));
    dun_cluster_pad_body(shorter.get());
    dun_cluster_set_stored_body_size(shorter.get(), written.size());
    const cluster_test::Bytes kept(written.begin(), written.begin() + 1024);
    ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), shorter.get())));
    ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, log(), 2)));
    ASSERT_FALSE(Error(dun_cluster_queue_delete_temporary(queue_, log(), 2)));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 2)));
    EXPECT_TRUE(dun_cluster_queue_has_writes(queue_, 2));
    cluster_test::Body uncut(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_body_tree_read(tree_, log(), 2, uncut.get())));
    EXPECT_EQ(cluster_test::body_bytes(uncut.get()), written);
    cluster_test::Body seen(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), shorter.get(), seen.get())));
    EXPECT_EQ(cluster_test::body_bytes(seen.get()), kept);
    ASSERT_FALSE(Error(dun_cluster_queue_read_random(queue_, log(), 2, 520, 500, range.data(), &got)));
    EXPECT_EQ(cluster_test::Bytes(range.begin(), range.begin() + 500),
              cluster_test::Bytes(kept.begin() + 520, kept.begin() + 1020));
    dun_cluster_next_sequence_number(shorter.get());
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, shorter.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 2)));
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 2));
    cluster_test::Body cut(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_body_tree_read(tree_, log(), 2, cut.get())));
    EXPECT_EQ(cluster_test::body_bytes(cut.get()), kept);

    // A cluster never written has no body: the read leaves the body empty.
    cluster_test::Cluster fresh = pool_->cluster(3, true);
    cluster_test::Body none(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), fresh.get(), none.get())));
    EXPECT_EQ(dun_cluster_body_get_size(none.get()), 0u);
}

// The bodies of cluster 1 as the files hold them: the ".dat" and the ".tmp" (empty when none).
struct ClusterQueueFiles {
    cluster_test::Bytes body, temporary;
};

TEST_F(ClusterQueueDisk, ABodyRewrittenWholeOrCutWaitsForItsHeaderBeforeTheFileChanges) {
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log(), 1)));
    rope_t *path = dun_cluster_body_tree_get_body_path(tree_, 1);
    const std::string body_file = rope_get_data(path);
    rope_destroy(path);
    const std::string temporary_file = body_file.substr(0, body_file.size() - 4) + ".tmp";
    // A file's bytes; none when it is not there.
    const auto bytes_of = [](const std::string &file) {
        if (access(file.c_str(), F_OK) != 0) return cluster_test::Bytes();
        const std::string text = kestran::test::read_file(file);
        return cluster_test::Bytes(text.begin(), text.end());
    };
    const auto files = [&] { return ClusterQueueFiles{bytes_of(body_file), bytes_of(temporary_file)}; };
    // Writes the cluster's body (safely or in place) and, when asked, its header; then flushes.
    const auto write = [&](dun_cluster_t *c, bool safe, bool header) {
        dun_cluster_pad_body(c);
        dun_cluster_body_t *body = nullptr;
        ASSERT_FALSE(Error(dun_cluster_body_duplicate(dun_cluster_get_body(c), nullptr, "00000000", &body)));
        ASSERT_FALSE(Error(dun_cluster_queue_write_body(queue_, log(), c, body, false, safe, true)));
        dun_cluster_next_sequence_number(c);
        if (header) ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, c, true, log())));
        ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    };
    const auto read = [&](dun_cluster_t *c) {
        cluster_test::Body body(dun_cluster_body_create_empty());
        EXPECT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), c, body.get())));
        return cluster_test::body_bytes(body.get());
    };

    cluster_test::Cluster first = pool_->cluster(1, true);
    for (uint32_t i = 0; i < 4; i++) pool_->add(first.get(), cluster_test::random_bytes(20 + i, 2000));
    write(first.get(), false, true);
    const cluster_test::Bytes v1 = cluster_test::body_bytes(dun_cluster_get_body(first.get()));
    ASSERT_EQ(files().body, v1);

    // Rewritten whole and shorter: the ".dat" stays until the header is queued and durable.
    cluster_test::Cluster second = pool_->cluster(1, true);
    for (uint32_t i = 0; i < 2; i++) pool_->add(second.get(), cluster_test::random_bytes(30 + i, 1500));
    dun_cluster_set_stored_body_size(second.get(), v1.size());
    write(second.get(), true, false);
    const cluster_test::Bytes v2 = cluster_test::body_bytes(dun_cluster_get_body(second.get()));
    EXPECT_EQ(files().body, v1);
    EXPECT_EQ(files().temporary, v2);
    EXPECT_TRUE(dun_cluster_queue_has_writes(queue_, 1));
    EXPECT_EQ(read(second.get()), v2) << "answered from the waiting body";
    ASSERT_FALSE(Error(dun_cluster_queue_delete_temporary(queue_, log(), 1)));
    EXPECT_EQ(files().temporary, v2) << "the clean-up leaves a temporary file on its way alone";
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, second.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    EXPECT_EQ(files().body, v2);
    EXPECT_TRUE(files().temporary.empty());
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 1));

    // Cut, then grown again in place before the cut's header: written whole instead, beside the
    // uncut ".dat", which changes only under the grown body's header.
    cluster_test::Cluster third = pool_->cluster(1, true);
    pool_->add(third.get(), cluster_test::random_bytes(30, 1500));
    dun_cluster_pad_body(third.get());
    dun_cluster_set_stored_body_size(third.get(), v2.size());
    ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), third.get())));
    pool_->add(third.get(), cluster_test::random_bytes(40, 1200));
    write(third.get(), false, false);
    const cluster_test::Bytes v3 = cluster_test::body_bytes(dun_cluster_get_body(third.get()));
    EXPECT_EQ(files().body, v2);
    EXPECT_EQ(files().temporary, v3);
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, third.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    EXPECT_EQ(files().body, v3);
    EXPECT_TRUE(files().temporary.empty());

    // Rewritten whole and never given a header: the queue's end gives it up, and the ".dat"
    // stays the body the durable header describes.
    write(second.get(), true, false);
    dun_cluster_queue_destroy(queue_, log());
    queue_ = nullptr;
    EXPECT_EQ(files().body, v3);
    EXPECT_TRUE(pool_->captured().has(
        "Destroying an entry (awaiting its header) of type \"body write\" for 1 clusters in range [1, 1] at shutdown."));
}

}   // namespace
