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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using dunmere_test::Error;

constexpr uint32_t kQueueGateCluster = 99;
constexpr auto kQueueGenerous = std::chrono::seconds(60);

struct QueueDiskWrite {
    cluster_test::Bytes bytes;
    int64_t size_delta;
    bool temporary;
};

// The disk: bodies by cluster, and a log of what was done to them. An operation on the gate
// cluster waits while the gate is closed.
struct QueueRecordingDisk {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_closed = false;
    bool gate_entered = false;
    bool failing = false;
    std::map<uint32_t, cluster_test::Bytes> bodies;
    std::map<uint32_t, std::vector<QueueDiskWrite>> writes;
    std::vector<std::pair<uint64_t, int64_t>> truncations;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> appends;   // (cluster, image serial)
    std::map<uint32_t, uint32_t> headers;                              // cluster -> serial on disk
    uint32_t body_reads = 0;
    uint32_t header_reads = 0;
    uint32_t shrinks = 0;
    std::vector<std::string> events;   // body writes, appends, flushes and replacements, in order
    std::atomic<uint32_t> serial{0};
    std::atomic<int> in_flight[2][128] = {};   // bodies, headers
    std::atomic<uint32_t> overlaps{0};
    dun_settings_t *settings = nullptr;
    dun_states_t *states = nullptr;

    static QueueRecordingDisk *of(void *context) { return static_cast<QueueRecordingDisk *>(context); }

    // Enters an operation on a cluster's body or header: counts overlaps, waits at the gate, and
    // tells whether the operation fails.
    bool enter(uint32_t cluster, bool header = false) {
        if (in_flight[header][cluster % 128].fetch_add(1) != 0) overlaps++;
        std::unique_lock<std::mutex> lock(mutex);
        if (cluster == kQueueGateCluster) {
            gate_entered = true;
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(lock, kQueueGenerous, [this] { return !gate_closed; }));
        }
        return failing;
    }
    void leave(uint32_t cluster, bool header = false) { in_flight[header][cluster % 128]--; }
    errstack_t *failure(uint32_t cluster) { return es_create(5, "Injected failure on cluster %u.", cluster); }

    static errstack_t *body_read(void *context, log_t *log, uint32_t cluster, dun_cluster_body_t *body) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter(cluster);
        errstack_t *error = fail ? disk->failure(cluster) : nullptr;
        if (error == nullptr) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->body_reads++;
            const cluster_test::Bytes &bytes = disk->bodies[cluster];
            error = dun_cluster_body_copy_from(body, log, "00000000", bytes.data(), bytes.size());
        }
        disk->leave(cluster);
        return error;
    }
    static errstack_t *body_exists(void *context, log_t *, uint32_t cluster, bool *exists) {
        QueueRecordingDisk *disk = of(context);
        std::lock_guard<std::mutex> lock(disk->mutex);
        *exists = disk->bodies.count(cluster) != 0;
        return nullptr;
    }
    static errstack_t *body_read_random(void *context, log_t *, uint32_t cluster, uint64_t offset, uint64_t length,
                                        void *buffer, uint64_t *bytes) {
        QueueRecordingDisk *disk = of(context);
        disk->enter(cluster);
        {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->body_reads++;
            const cluster_test::Bytes &body = disk->bodies[cluster];
            memset(buffer, 0xFE, length);
            *bytes = offset < body.size() ? std::min<uint64_t>(length, body.size() - offset) : 0;
            if (*bytes > 0) memcpy(buffer, body.data() + offset, *bytes);
        }
        disk->leave(cluster);
        return nullptr;
    }
    static errstack_t *body_truncate(void *context, log_t *, uint32_t cluster, uint64_t length, int64_t delta) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter(cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->truncations.emplace_back(length, delta);
            disk->bodies[cluster].resize(length);
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *body_write(void *context, log_t *, uint32_t cluster, const dun_cluster_body_t *body,
                                  bool temporary, int64_t *size_delta) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter(cluster);
        if (!fail) {
            const uint8_t *data = dun_cluster_body_get_data(body);
            cluster_test::Bytes bytes(data, data + dun_cluster_body_get_size(body));
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->writes[cluster].push_back({bytes, *size_delta, temporary});
            disk->events.push_back("write " + std::to_string(cluster) + (temporary ? " aside" : ""));
            if (!temporary) disk->bodies[cluster] = bytes;
            *size_delta = 0;
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *body_shrink(void *context, log_t *, uint32_t cluster) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter(cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->shrinks++;
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *header_read(void *context, log_t *, uint32_t cluster, dun_cluster_t **out) {
        QueueRecordingDisk *disk = of(context);
        disk->enter(cluster, true);
        {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->header_reads++;
        }
        *out = dun_cluster_create(cluster, false, disk->settings, disk->states);
        disk->leave(cluster, true);
        return nullptr;
    }
    // An image is the cluster number and a serial, so that the test sees which one was written.
    static uint8_t *header_serialise(void *context, dun_cluster_t *cluster) {
        auto *image = static_cast<uint8_t *>(trm_mem_alloc(8));
        cluster_test::store_u32(image, dun_cluster_get_number(cluster));
        cluster_test::store_u32(image + 4, ++of(context)->serial);
        return image;
    }
    static dun_cluster_t *header_from_image(void *context, uint32_t cluster, const uint8_t *image) {
        EXPECT_EQ(cluster_test::load_u32(image), cluster);
        return dun_cluster_create(cluster, false, of(context)->settings, of(context)->states);
    }
    static errstack_t *header_append(void *context, log_t *, dun_cluster_header_log_record_t *records,
                                     uint64_t count) {
        QueueRecordingDisk *disk = of(context);
        for (uint64_t i = 1; i < count; i++) disk->enter(records[i].cluster, true);
        const bool fail = disk->enter(records[0].cluster, true);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            std::vector<std::pair<uint32_t, uint32_t>> append;
            std::string event = "append";
            for (uint64_t i = 0; i < count; i++) {
                append.emplace_back(records[i].cluster, cluster_test::load_u32(records[i].entry + 4));
                disk->headers[records[i].cluster] = append.back().second;
                event += " " + std::to_string(records[i].cluster) + ":" + std::to_string(append.back().second);
            }
            disk->appends.push_back(append);
            disk->events.push_back(event);
        }
        for (uint64_t i = 0; i < count; i++) disk->leave(records[i].cluster, true);
        return fail ? disk->failure(records[0].cluster) : nullptr;
    }
    static errstack_t *flush(void *context, log_t *) {
        std::lock_guard<std::mutex> lock(of(context)->mutex);
        of(context)->events.push_back("flush");
        return nullptr;
    }
    // The body written aside becomes the body.
    static errstack_t *body_replace(void *context, log_t *, uint32_t cluster) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter(cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->bodies[cluster] = disk->writes[cluster].back().bytes;
            disk->events.push_back("replace " + std::to_string(cluster));
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }

    dun_cluster_queue_operations_t operations() {
        dun_cluster_queue_operations_t ops{};
        ops.context = this;
        ops.body_read = body_read;
        ops.body_exists = body_exists;
        ops.body_read_random = body_read_random;
        ops.body_truncate = body_truncate;
        ops.body_write = body_write;
        ops.body_shrink_allocation = body_shrink;
        ops.body_delete_temporary = body_shrink;
        ops.body_replace = body_replace;
        ops.header_read = header_read;
        ops.header_serialise = header_serialise;
        ops.header_from_image = header_from_image;
        ops.header_append = header_append;
        ops.flush = flush;
        return ops;
    }

    void close_gate() {
        std::lock_guard<std::mutex> lock(mutex);
        gate_closed = true;
        gate_entered = false;
    }
    void wait_at_gate() {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kQueueGenerous, [this] { return gate_entered; }));
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex);
        gate_closed = false;
        changed.notify_all();
    }
    void set_failing(bool fail) {
        std::lock_guard<std::mutex> lock(mutex);
        failing = fail;
    }
};

class ClusterQueueRequests : public ::testing::Test {
protected:
    void SetUp() override {
        disk_.settings = pool_->settings();
        disk_.states = pool_->states();
        pool_->set(DUN_SETTING_ClusterQueueThreadCount, 1);
    }
    void TearDown() override {
        disk_.open_gate();
        if (queue_ != nullptr) dun_cluster_queue_destroy(queue_, log());
    }
    void start() {
        const dun_cluster_queue_operations_t ops = disk_.operations();
        ASSERT_FALSE(Error(dun_cluster_queue_create_with(&queue_, log(), &ops, pool_->statistics(), pool_->settings(),
                                                         pool_->states())));
    }
    log_t *log() const { return pool_->log(); }
    int64_t stat(uint32_t id) const { return pool_->stat(id); }

    // A cluster whose body holds `blocklets` blocklets of 1000 bytes, padded; `seed` varies the
    // bytes.
    cluster_test::Cluster make(uint32_t number, uint32_t blocklets, uint32_t seed = 0) const {
        cluster_test::Cluster cluster = pool_->cluster(number, true);
        for (uint32_t i = 0; i < blocklets; i++)
            pool_->add(cluster.get(), cluster_test::random_bytes(seed * 1000 + number * 100 + i, 1000));
        dun_cluster_pad_body(cluster.get());
        return cluster;
    }
    static dun_cluster_body_t *copy_body(dun_cluster_t *cluster) {
        dun_cluster_body_t *body = nullptr;
        EXPECT_FALSE(Error(dun_cluster_body_duplicate(dun_cluster_get_body(cluster), nullptr, "00000000", &body)));
        return body;
    }
    errstack_t *write(dun_cluster_t *cluster, bool blocking = true, bool shrink = false, bool safe = false) {
        dun_cluster_body_t *body = copy_body(cluster);
        errstack_t *error = dun_cluster_queue_write_body(queue_, log(), cluster, body, shrink, safe, blocking);
        if (error != nullptr) dun_cluster_body_destroy(body);   // on failure the caller keeps it
        return error;
    }
    // Holds the queue's one thread inside a write of the gate cluster.
    void hold_thread() {
        disk_.close_gate();
        gate_ = make(kQueueGateCluster, 1);
        ASSERT_FALSE(Error(write(gate_.get())));
        disk_.wait_at_gate();
    }

    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small(false);
    QueueRecordingDisk disk_;
    dun_cluster_queue_t *queue_ = nullptr;
    cluster_test::Cluster gate_;
};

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
