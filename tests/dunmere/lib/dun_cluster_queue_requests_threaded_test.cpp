// The cluster queue's requests over a disk stand-in that records every operation and can hold
// one cluster's operation at a gate: what merges into a pending write and what reaches the
// disk, reads answered from pending writes, header writes batched into appends, the byte
// bound (code 17 for non-blocking callers, waiting for room, failing instead of hanging when
// every write has failed), destruction with failed entries, a body written aside put in place
// only under a durable header queued after it, and callers racing the queue's threads without
// two operations on one cluster at once.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/dunmere/lib/dun_cluster_queue_test_disk.h"

namespace {

using cluster_queue_test::ClusterQueueRequests;
using cluster_queue_test::Error;
using cluster_queue_test::kQueueGenerous;
using cluster_queue_test::QueueDiskWrite;

TEST_F(ClusterQueueRequests, PendingBodyWritesMergeAnswerReadsAndShrinkWithTruncation) {
    start();
    hold_thread();
    cluster_test::Cluster one = make(1, 2);
    const uint64_t first = dun_cluster_get_body_length(one.get());
    ASSERT_FALSE(Error(write(one.get(), true, true, false)));
    EXPECT_EQ(dun_cluster_get_stored_body_size(one.get()), first);

    // A second write of the same cluster takes the pending write's place: its body, both flags,
    // the deltas summed.
    pool_->add(one.get(), cluster_test::random_bytes(77, 1000));
    dun_cluster_pad_body(one.get());
    const uint64_t second = dun_cluster_get_body_length(one.get());
    ASSERT_GT(second, first);
    const cluster_test::Bytes newest = cluster_test::body_bytes(dun_cluster_get_body(one.get()));
    ASSERT_FALSE(Error(write(one.get())));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);

    // Reads are answered from the pending write, without the disk.
    cluster_test::Body read(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), one.get(), read.get())));
    EXPECT_EQ(cluster_test::body_bytes(read.get()), newest);
    cluster_test::Bytes range(100);
    uint64_t got = 0;
    ASSERT_FALSE(Error(dun_cluster_queue_read_random(queue_, log(), 1, 512, 100, range.data(), &got)));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(range, cluster_test::Bytes(newest.begin() + 512, newest.begin() + 612));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK), 1);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK), 1);

    // A truncation to a shorter body shortens the pending write.
    cluster_test::Cluster shorter = make(1, 1);
    const uint64_t truncated = dun_cluster_get_body_length(shorter.get());
    dun_cluster_set_stored_body_size(shorter.get(), second);
    ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), shorter.get())));
    EXPECT_EQ(dun_cluster_get_stored_body_size(shorter.get()), truncated);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK), 1);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_BYTES),
              static_cast<int64_t>(dun_cluster_get_body_length(gate_.get()) + truncated));
    EXPECT_TRUE(dun_cluster_queue_has_writes(queue_, 1));

    disk_.open_gate();
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    std::lock_guard<std::mutex> lock(disk_.mutex);
    ASSERT_EQ(disk_.writes[1].size(), 1u);
    const QueueDiskWrite &done = disk_.writes[1][0];
    EXPECT_EQ(done.bytes, cluster_test::Bytes(newest.begin(), newest.begin() + static_cast<int64_t>(truncated)));
    EXPECT_EQ(done.size_delta, static_cast<int64_t>(truncated));   // first + (second - first) + (truncated - second)
    EXPECT_FALSE(done.temporary);
    EXPECT_EQ(disk_.shrinks, 1u);   // the first write's shrink flag survived the merge
    EXPECT_EQ(disk_.body_reads, 0u);
    EXPECT_TRUE(disk_.truncations.empty());
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_BYTES), 0);
}

TEST_F(ClusterQueueRequests, TruncationsWithoutAPendingWriteWaitForTheirHeaderAndReadsGoToTheDisk) {
    start();
    cluster_test::Cluster two = make(2, 3);
    ASSERT_FALSE(Error(write(two.get())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 2)));
    const cluster_test::Bytes written = cluster_test::body_bytes(dun_cluster_get_body(two.get()));

    // Read before the cut is made: the whole body from the disk, cut to the truncated length.
    cluster_test::Cluster shorter = make(2, 1);
    dun_cluster_set_stored_body_size(shorter.get(), written.size());
    ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), shorter.get())));
    cluster_test::Body read(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), shorter.get(), read.get())));
    EXPECT_EQ(cluster_test::body_bytes(read.get()), cluster_test::Bytes(written.begin(), written.begin() + 1024));
    {
        std::lock_guard<std::mutex> lock(disk_.mutex);
        EXPECT_TRUE(disk_.truncations.empty()) << "cut before its header";
    }
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, shorter.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 2)));

    // A cluster with no blocklets and no body on disk reads as an empty body, without a read.
    cluster_test::Cluster empty = pool_->cluster(3, true);
    cluster_test::Body none(dun_cluster_body_create_empty());
    ASSERT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), empty.get(), none.get())));
    EXPECT_EQ(dun_cluster_body_get_size(none.get()), 0u);

    std::lock_guard<std::mutex> lock(disk_.mutex);
    ASSERT_EQ(disk_.truncations.size(), 1u);
    EXPECT_EQ(disk_.truncations[0].first, 1024u);
    EXPECT_EQ(disk_.truncations[0].second, 1024 - static_cast<int64_t>(written.size()));
    EXPECT_EQ(disk_.body_reads, 1u);
}

TEST_F(ClusterQueueRequests, ABodyWrittenAsideIsPutInPlaceOnlyUnderADurableHeaderQueuedAfterIt) {
    start();
    cluster_test::Cluster three = make(3, 2);
    ASSERT_FALSE(Error(write(three.get())));
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, three.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    const cluster_test::Bytes old_body = disk_.bodies[3];

    // A header image queued before the rewrite (say, of a reference count) describes the old
    // body: appended, it settles nothing.
    hold_thread();
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, three.get(), true, log())));
    cluster_test::Cluster rewritten = make(3, 1, 5);
    dun_cluster_set_stored_body_size(rewritten.get(), old_body.size());
    ASSERT_FALSE(Error(write(rewritten.get(), true, false, true)));
    disk_.open_gate();
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    {
        std::lock_guard<std::mutex> lock(disk_.mutex);
        EXPECT_EQ(disk_.bodies[3], old_body);
        const auto aside = std::find(disk_.events.begin(), disk_.events.end(), "write 3 aside");
        ASSERT_NE(aside, disk_.events.end());
        ASSERT_NE(aside + 1, disk_.events.end());
        EXPECT_EQ(*(aside + 1), "append 3:" + std::to_string(disk_.headers[3])) << "the old header after the body";
        EXPECT_EQ(std::count(disk_.events.begin(), disk_.events.end(), "replace 3"), 0);
    }
    EXPECT_TRUE(dun_cluster_queue_has_writes(queue_, 3));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 3))) << "no header to wait for";

    // Its own header: appended, made durable, and only then the body put in place.
    const size_t before = disk_.events.size();
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, rewritten.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), 3)));
    EXPECT_FALSE(dun_cluster_queue_has_writes(queue_, 3));
    std::lock_guard<std::mutex> lock(disk_.mutex);
    EXPECT_EQ(disk_.bodies[3], cluster_test::body_bytes(dun_cluster_get_body(rewritten.get())));
    const std::vector<std::string> settled(disk_.events.begin() + static_cast<std::ptrdiff_t>(before),
                                           disk_.events.begin() + static_cast<std::ptrdiff_t>(before) + 3);
    EXPECT_EQ(settled, (std::vector<std::string>{"append 3:" + std::to_string(disk_.headers[3]), "flush", "replace 3"}));
    EXPECT_EQ(disk_.overlaps.load(), 0u);
}

// What the body file holds and what the last durable header of its cluster names must agree
// after a power cut at any point: so the file is never cut, nor a body written aside put in
// place, before the header of that body is durable, and a header image never reaches the disk
// when it names a body that the queue dropped for a newer one before it reached the file.
// Each case: a body and its header on disk; then, with the thread held, an in-place write of a
// longer body (its header queued too, in the second case) and a request that joins that write:
// a truncation to a shorter body, or a body rewritten whole; then the thread goes on.
TEST_F(ClusterQueueRequests, AHeaderNeverNamesMoreThanTheBodyFileHolds) {
    struct Case {
        const char *name;
        uint32_t cluster;
        bool truncate;   // else rewritten whole
    };
    start();
    for (const Case &c : {Case{"a truncation joins a longer write", 4, true},
                          Case{"a rewrite joins a longer write whose header waits", 5, false}}) {
        SCOPED_TRACE(c.name);
        const std::string number = std::to_string(c.cluster);
        cluster_test::Cluster old = make(c.cluster, 3);
        ASSERT_FALSE(Error(write(old.get())));
        ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, old.get(), true, log())));
        ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
        const cluster_test::Bytes old_body = disk_.bodies[c.cluster];
        const uint32_t old_header = disk_.headers[c.cluster];
        const size_t before = disk_.events.size();

        hold_thread();
        cluster_test::Cluster grown = make(c.cluster, 5);
        dun_cluster_set_stored_body_size(grown.get(), old_body.size());
        ASSERT_FALSE(Error(write(grown.get())));
        cluster_test::Cluster last = make(c.cluster, c.truncate ? 1 : 2, c.truncate ? 0 : 7);
        if (c.truncate) {
            dun_cluster_set_stored_body_size(last.get(), dun_cluster_get_body_length(grown.get()));
            ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), last.get())));
        } else {
            ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, grown.get(), true, log())));
            dun_cluster_set_stored_body_size(last.get(), dun_cluster_get_body_length(grown.get()));
            ASSERT_FALSE(Error(write(last.get(), true, false, true)));
        }
        // What the file holds once the header of the last body is durable.
        cluster_test::Bytes expected = cluster_test::body_bytes(dun_cluster_get_body(c.truncate ? grown.get() : last.get()));
        if (c.truncate) expected.resize(dun_cluster_get_body_length(last.get()));
        // The disk's events of this cluster since `from`, the gate's and the flushes' left out.
        auto events_since = [&](size_t from) {
            std::vector<std::string> own;
            for (size_t i = from; i < disk_.events.size(); i++) {
                if (disk_.events[i] != "write 99" && disk_.events[i] != "flush") own.push_back(disk_.events[i]);
            }
            return own;
        };

        // The thread goes on before the header of the last body comes.
        disk_.open_gate();
        ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
        size_t middle = 0;
        {
            std::lock_guard<std::mutex> lock(disk_.mutex);
            EXPECT_EQ(disk_.bodies[c.cluster], old_body) << "the file changed with no header naming it";
            EXPECT_EQ(disk_.headers[c.cluster], old_header) << "a header names a body the file never got";
            EXPECT_EQ(events_since(before), std::vector<std::string>{"write " + number + " aside"});
            middle = disk_.events.size();
        }
        ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, last.get(), true, log())));
        ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), c.cluster)));
        std::lock_guard<std::mutex> lock(disk_.mutex);
        EXPECT_EQ(disk_.bodies[c.cluster], expected);
        const std::vector<std::string> settled(disk_.events.begin() + static_cast<std::ptrdiff_t>(middle),
                                               disk_.events.end());
        EXPECT_EQ(settled, (std::vector<std::string>{"append " + number + ":" + std::to_string(disk_.headers[c.cluster]),
                                                     "flush", "replace " + number, "flush"}));
    }
    EXPECT_EQ(disk_.overlaps.load(), 0u);
}

TEST_F(ClusterQueueRequests, ATruncationLargerThanThePendingBodyIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    hold_thread();
    cluster_test::Cluster one = make(1, 1);
    ASSERT_FALSE(Error(write(one.get())));
    cluster_test::Cluster longer = make(1, 3);
    EXPECT_DEATH((void)dun_cluster_queue_truncate_body(queue_, log(), longer.get()),
                 "Attempt to truncate a cluster body to a larger size. New size 3072, old size 1024.");
}

struct QueueBatchCase {
    int64_t batch;
    std::vector<std::vector<uint32_t>> appends;
};

TEST_F(ClusterQueueRequests, HeaderWritesTravelInAppendsOfAtMostTheBatch) {
    const QueueBatchCase cases[] = {
        {1920, {{1, 2, 3, 4, 5}}},
        {2, {{1, 2}, {3, 4}, {5}}},
    };
    for (const QueueBatchCase &c : cases) {
        SCOPED_TRACE("batch " + std::to_string(c.batch));
        pool_->set(DUN_SETTING_ClusterQueueMaxHeaderAppendBatch, c.batch);
        start();
        hold_thread();
        std::vector<cluster_test::Cluster> clusters;
        for (uint32_t n = 1; n <= 5; n++) {
            clusters.push_back(pool_->cluster(n, false));
            ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, clusters.back().get(), n != 5, log())));
        }
        // A new header of a pending cluster replaces its image; a read takes the pending one.
        ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, clusters[2].get(), true, log())));
        const uint32_t newest = disk_.serial.load();
        dun_cluster_t *read = nullptr;
        ASSERT_FALSE(Error(dun_cluster_queue_read_header(queue_, log(), 3, &read)));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(dun_cluster_get_number(read), 3u);
        dun_cluster_destroy(read);
        EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED), 1);

        disk_.open_gate();
        ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
        {
            std::lock_guard<std::mutex> lock(disk_.mutex);
            ASSERT_EQ(disk_.appends.size(), c.appends.size());
            for (size_t i = 0; i < c.appends.size(); i++) {
                std::vector<uint32_t> numbers;
                for (const auto &[cluster, serial] : disk_.appends[i]) numbers.push_back(cluster);
                EXPECT_EQ(numbers, c.appends[i]) << "append " << i;
            }
            EXPECT_EQ(disk_.headers[3], newest);
            EXPECT_EQ(disk_.header_reads, 0u);
            disk_.appends.clear();
        }
        // Nothing pending: the read goes to the log.
        ASSERT_FALSE(Error(dun_cluster_queue_read_header(queue_, log(), 3, &read)));
        dun_cluster_destroy(read);
        EXPECT_EQ(disk_.header_reads, 1u);
        disk_.header_reads = 0;
        dun_cluster_queue_destroy(queue_, log());
        queue_ = nullptr;
        dun_statistics_set(pool_->statistics(), log(), DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED, 0);
    }
}

// 65 KiB bound: the held gate write (1 KiB) and a 30 KiB body leave no room for another.
class ClusterQueueFull : public ClusterQueueRequests {
protected:
    void SetUp() override {
        ClusterQueueRequests::SetUp();
        pool_->set(DUN_SETTING_ClusterQueueSize, 65536);
        start();
    }
};

TEST_F(ClusterQueueFull, NonBlockingWritesFailWith17AndBlockingOnesWaitForRoom) {
    hold_thread();
    cluster_test::Cluster a = make(1, 30);
    cluster_test::Cluster b = make(2, 30);
    cluster_test::Cluster c = make(3, 30);
    ASSERT_FALSE(Error(write(a.get())));
    ASSERT_FALSE(Error(write(b.get())));
    Error refused = write(c.get(), false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.code(), 17);
    EXPECT_NE(refused.text().find("Entry type: body write block."), std::string::npos) << refused.text();
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED), 1);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_FULL_COUNT), 1);
    EXPECT_EQ(dun_cluster_get_stored_body_size(c.get()), 0u);

    std::thread blocked([&] { EXPECT_FALSE(Error(write(c.get()))); });
    const auto deadline = std::chrono::steady_clock::now() + kQueueGenerous;
    while (stat(DUN_STAT_CLUSTER_QUEUE_WAITERS) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_WAITERS), 1);
    disk_.open_gate();   // the writes drain and make room
    blocked.join();
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    std::lock_guard<std::mutex> lock(disk_.mutex);
    for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(disk_.writes[n].size(), 1u) << "cluster " << n;
}

TEST_F(ClusterQueueFull, ABlockedWriterFailsWhenEveryWriteHasFailed) {
    disk_.set_failing(true);
    cluster_test::Cluster a = make(1, 30);
    cluster_test::Cluster b = make(2, 30);
    cluster_test::Cluster c = make(3, 30);
    ASSERT_FALSE(Error(write(a.get())));
    ASSERT_FALSE(Error(write(b.get())));
    Error flushed(dun_cluster_queue_flush(queue_, log()));
    ASSERT_TRUE(flushed);

    // No room, and no write will ever make some: the writer is told rather than left waiting.
    Error error = write(c.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), 5);
    EXPECT_NE(error.text().find("Cluster queue is full with all entries in error."), std::string::npos)
        << error.text();
    EXPECT_NE(error.text().find("Injected failure on cluster"), std::string::npos) << error.text();

    disk_.set_failing(false);
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    ASSERT_FALSE(Error(write(c.get())));
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
}

TEST_F(ClusterQueueRequests, DestructionLogsEachFailedEntryAndReturnsTheirBytes) {
    start();
    disk_.set_failing(true);
    cluster_test::Cluster a = make(1, 2);
    ASSERT_FALSE(Error(write(a.get())));
    cluster_test::Cluster h = pool_->cluster(2, false);
    ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, h.get(), true, log())));
    ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, log(), 3)));
    Error flushed(dun_cluster_queue_flush(queue_, log()));
    ASSERT_TRUE(flushed);
    dun_cluster_queue_destroy(queue_, log());
    queue_ = nullptr;

    uint32_t lines = 0;
    for (const auto &line : pool_->captured().lines())
        if (line.text.rfind("Destroying an entry (in the error state) of type", 0) == 0) lines++;
    EXPECT_EQ(lines, 3u);
    EXPECT_TRUE(pool_->captured().has(
        "Destroying an entry (in the error state) of type \"header write\" for 1 clusters in range [2, 2] at shutdown. "
        "Error: Injected failure on cluster 2."));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_BYTES), 0);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_WAITERS), 0);
}

// Callers write, truncate and read their own clusters while the queue's threads write them:
// every read returns the last body the caller queued, and no two operations touch one cluster
// at once.
TEST_F(ClusterQueueRequests, CallersRacingTheThreadsAlwaysReadTheirLastWrite) {
    pool_->set(DUN_SETTING_ClusterQueueThreadCount, 4);
    pool_->set(DUN_SETTING_ClusterQueueSize, 262144);
    start();
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 4; t++) {
        callers.emplace_back([this, t] {
            for (uint32_t round = 0; round < 12; round++) {
                for (uint32_t k = 1; k <= 4; k++) {
                    const uint32_t number = t * 4 + k;
                    cluster_test::Cluster cluster = make(number, 1 + (round + k) % 4, round);
                    dun_cluster_set_stored_body_size(cluster.get(), 0);
                    EXPECT_FALSE(Error(write(cluster.get(), true)));
                    EXPECT_FALSE(Error(dun_cluster_queue_write_header(queue_, cluster.get(), true, log())));
                    const cluster_test::Bytes expected = cluster_test::body_bytes(dun_cluster_get_body(cluster.get()));
                    cluster_test::Body read(dun_cluster_body_create_empty());
                    EXPECT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), cluster.get(), read.get())));
                    EXPECT_EQ(cluster_test::body_bytes(read.get()), expected) << "cluster " << number << " round " << round;
                    if (round % 3 == 2) {
                        EXPECT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), number)));
                    }
                }
            }
        });
    }
    for (std::thread &caller : callers) caller.join();
    ASSERT_FALSE(Error(dun_cluster_queue_flush(queue_, log())));
    EXPECT_EQ(disk_.overlaps.load(), 0u);
    std::lock_guard<std::mutex> lock(disk_.mutex);
    EXPECT_EQ(disk_.headers.size(), 16u);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_QUEUE_BYTES), 0);
}

}   // namespace
