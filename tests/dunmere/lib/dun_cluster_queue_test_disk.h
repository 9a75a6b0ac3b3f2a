// tests/dunmere/lib/dun_cluster_queue_test_disk.h: what the cluster queue's threaded tests share:
// a disk stand-in that records every operation, can hold an operation at a gate (every
// operation on cluster 99, or one operation on one cluster by name, "write 1") and fail it, and
// a fixture with a queue of one thread over it.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace cluster_queue_test {

using dunmere_test::Error;

// Puts a recording, steerable disk under a cluster queue so that a test can decide when an
// operation runs and whether it fails. The queue calls the static operations through a context
// pointer. Those that can be held go in through enter() and out through leave(), and take the
// disk's one mutex again in between to change bodies or add to the logs. The fixture prepares the
// settings in SetUp(), creates the queue in start(), and can park the only worker with
// hold_thread() so that later requests pile up. Gates have to be opened before the queue is
// destroyed, which TearDown() does.
constexpr uint32_t kQueueGateCluster = 99;
// Bounds each wait on a gate, so a request that never arrives ends as a failed expectation after
// 60 seconds and not as a hung run.
constexpr auto kQueueGenerous = std::chrono::seconds(60);

// One successful body write. The bytes are a copy, and size_delta is the caller's value on entry,
// before body_write() sets it to 0.
struct QueueDiskWrite {
    cluster_test::Bytes bytes;
    int64_t size_delta;
    bool temporary;
};

// The disk: bodies by cluster, and a log of what was done to them. An operation on the gate
// cluster waits while the gate is closed.
struct QueueRecordingDisk {
    // Guards the gates, the failure switches and the logs. It is not recursive: enter() has
    // released it by the time it returns, and an operation locks it again to record. The atomics
    // below are changed without it.
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_closed = false;
    // Set by an operation on the gate cluster even while the gate is open, and cleared only by
    // close_gate().
    bool gate_entered = false;
    bool failing = false;
    // Gates and failures of one operation on one cluster, by name ("write 1", "append 3").
    std::set<std::string> closed;
    // Names whose gate has already caught an operation. A name stays here after open(), until
    // close() arms it again.
    std::set<std::string> entered;
    std::set<std::string> failing_operations;
    // Operations look bodies up with operator[], so reading an absent cluster creates an empty
    // body, and body_exists() then reports it as present.
    std::map<uint32_t, cluster_test::Bytes> bodies;
    std::map<uint32_t, std::vector<QueueDiskWrite>> writes;
    std::vector<std::pair<uint64_t, int64_t>> truncations;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> appends;   // (cluster, image serial)
    std::map<uint32_t, uint32_t> headers;                              // cluster -> serial on disk
    uint32_t body_reads = 0;
    uint32_t header_reads = 0;
    uint32_t shrinks = 0;
    uint32_t deletes = 0;
    std::vector<std::string> events;   // body writes, appends, flushes and replacements, in order
    std::atomic<uint32_t> serial{0};
    // Indexed by the header flag, then by cluster number modulo 128. Numbers 128 apart share a
    // slot (1 and 129), so a test that used both could count an overlap that is none.
    std::atomic<int> in_flight[2][128] = {};   // bodies, headers
    std::atomic<uint32_t> overlaps{0};
    // Both pointers are borrowed from the fixture's pool and have to be set before an operation
    // creates a cluster from a header.
    dun_settings_t *settings = nullptr;
    dun_states_t *states = nullptr;

    static QueueRecordingDisk *of(void *context) { return static_cast<QueueRecordingDisk *>(context); }

    // Enters an operation on a cluster's body or header: counts overlaps, waits at the gate
    // cluster's gate and at the operation's own gate, and tells whether the operation fails.
    bool enter(const char *operation, uint32_t cluster, bool header = false) {
        // Counted before the gates, so an operation held at one is still in flight and a second on
        // the same cluster shows up as an overlap. A body and a header operation on one cluster do
        // not collide, as they use separate rows.
        if (in_flight[header][cluster % 128].fetch_add(1) != 0) overlaps++;
        const std::string name = std::string(operation) + " " + std::to_string(cluster);
        std::unique_lock<std::mutex> lock(mutex);
        if (cluster == kQueueGateCluster) {
            gate_entered = true;
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(lock, kQueueGenerous, [this] { return !gate_closed; }));
        }
        // Once the name is in entered, a second operation of that name passes even while the first
        // is still held.
        if (closed.count(name) != 0 && entered.count(name) == 0) {   // it holds the first that comes
            entered.insert(name);
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(lock, kQueueGenerous, [&] { return closed.count(name) == 0; })) << name;
        }
        // Read after the waits and under the lock, so a test can hold an operation, switch its
        // failure on or off, and then let it go.
        return failing || failing_operations.count(name) != 0;
    }
    // Has to follow each enter(), on the failure path too, or the next operation on the cluster
    // counts as an overlap.
    void leave(uint32_t cluster, bool header = false) { in_flight[header][cluster % 128]--; }
    errstack_t *failure(uint32_t cluster) { return es_create(5, "Injected failure on cluster %u.", cluster); }

    static errstack_t *body_read(void *context, log_t *log, uint32_t cluster, dun_cluster_body_t *body) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("read", cluster);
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
        // The result is dropped: a random read can be held at a gate but not made to fail.
        disk->enter("random", cluster);
        {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->body_reads++;
            const cluster_test::Bytes &body = disk->bodies[cluster];
            // The whole buffer is filled first, so what lies past the body's end reads as pad
            // bytes. With a body of 1536 bytes, offset 1024 and length 1024, 512 bytes are copied
            // and the other 512 stay 0xFE.
            memset(buffer, 0xFE, length);
            *bytes = offset < body.size() ? std::min<uint64_t>(length, body.size() - offset) : 0;
            // For an offset at or past the end the count is 0, and the copy is skipped so that no
            // pointer beyond the body is formed.
            if (*bytes > 0) memcpy(buffer, body.data() + offset, *bytes);
        }
        disk->leave(cluster);
        return nullptr;
    }
    static errstack_t *body_truncate(void *context, log_t *, uint32_t cluster, uint64_t length, int64_t delta) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("truncate", cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            // Truncations are kept apart from events, so their order against writes and flushes is
            // not recorded.
            disk->truncations.emplace_back(length, delta);
            disk->bodies[cluster].resize(length);
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *body_write(void *context, log_t *, uint32_t cluster, const dun_cluster_body_t *body,
                                  bool temporary, int64_t *size_delta) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("write", cluster);
        if (!fail) {
            const uint8_t *data = dun_cluster_body_get_data(body);
            cluster_test::Bytes bytes(data, data + dun_cluster_body_get_size(body));
            std::lock_guard<std::mutex> lock(disk->mutex);
            // The delta is stored here because it is zeroed for the caller further down. A failed
            // write leaves the caller's delta as it was.
            disk->writes[cluster].push_back({bytes, *size_delta, temporary});
            disk->events.push_back("write " + std::to_string(cluster) + (temporary ? " aside" : ""));
            // A body written aside is only logged. It reaches bodies when body_replace() fetches
            // it from writes.
            if (!temporary) disk->bodies[cluster] = bytes;
            *size_delta = 0;
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *body_shrink(void *context, log_t *, uint32_t cluster) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("shrink", cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->shrinks++;
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *body_delete(void *context, log_t *, uint32_t cluster) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("delete", cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            disk->deletes++;
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }
    static errstack_t *header_read(void *context, log_t *, uint32_t cluster, dun_cluster_t **out) {
        QueueRecordingDisk *disk = of(context);
        // As with random reads, the result is dropped, so a header read can wait but does not
        // fail.
        disk->enter("header read", cluster, true);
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
        // The serial is raised before it is stored, so the first image carries 1. It is atomic
        // because no lock is taken here.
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
        bool fail = false;
        // enter() stands to the left of the ||, so it runs for each record even after one has
        // failed. That keeps the in-flight counts level with the leave() calls at the end.
        for (uint64_t i = 1; i < count; i++) fail = disk->enter("append", records[i].cluster, true) || fail;
        // Record 0 goes last: when a test sees its append arrive at record 0's gate, the other
        // records are already in flight. The count has to be at least 1.
        fail = disk->enter("append", records[0].cluster, true) || fail;
        if (!fail) {
            // One failing record fails the append as a whole, and then no header, append or event
            // is recorded.
            std::lock_guard<std::mutex> lock(disk->mutex);
            std::vector<std::pair<uint32_t, uint32_t>> append;
            std::string event = "append";
            for (uint64_t i = 0; i < count; i++) {
                append.emplace_back(records[i].cluster, cluster_test::load_u32(records[i].entry + 4));
                disk->headers[records[i].cluster] = append.back().second;
                // Written as cluster:serial. Clusters 1 and 2 with serials 5 and 6 give "append
                // 1:5 2:6".
                event += " " + std::to_string(records[i].cluster) + ":" + std::to_string(append.back().second);
            }
            disk->appends.push_back(append);
            disk->events.push_back(event);
        }
        for (uint64_t i = 0; i < count; i++) disk->leave(records[i].cluster, true);
        return fail ? disk->failure(records[0].cluster) : nullptr;
    }
    static errstack_t *flush(void *context, log_t *) {
        // A flush does not pass enter(), so it can be neither held nor failed. It only marks its
        // place among the events.
        std::lock_guard<std::mutex> lock(of(context)->mutex);
        of(context)->events.push_back("flush");
        return nullptr;
    }
    // The body written aside becomes the body.
    static errstack_t *body_replace(void *context, log_t *, uint32_t cluster) {
        QueueRecordingDisk *disk = of(context);
        const bool fail = disk->enter("replace", cluster);
        if (!fail) {
            std::lock_guard<std::mutex> lock(disk->mutex);
            // Takes the newest recorded write of the cluster, so one must have succeeded before;
            // back() on an empty list is undefined.
            disk->bodies[cluster] = disk->writes[cluster].back().bytes;
            disk->events.push_back("replace " + std::to_string(cluster));
        }
        disk->leave(cluster);
        return fail ? disk->failure(cluster) : nullptr;
    }

    dun_cluster_queue_operations_t operations() {
        dun_cluster_queue_operations_t ops{};
        // The queue gets a pointer to this object with each call, so the disk must stay in place
        // until the queue is destroyed.
        ops.context = this;
        ops.body_read = body_read;
        ops.body_exists = body_exists;
        ops.body_read_random = body_read_random;
        ops.body_truncate = body_truncate;
        ops.body_write = body_write;
        ops.body_shrink_allocation = body_shrink;
        ops.body_delete_temporary = body_delete;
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
        // Forgets earlier arrivals. Otherwise wait_at_gate() could return at once because of an
        // operation that passed before the gate was closed.
        gate_entered = false;
    }
    void wait_at_gate() {
        std::unique_lock<std::mutex> lock(mutex);
        // A failed ASSERT leaves only this helper. The calling test goes on unless it checks for
        // the failure itself.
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
    // An operation's own gate ("write 1"), which holds the first operation that comes until it
    // opens, and its failure.
    void close(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex);
        closed.insert(name);
        // Arms the gate again, so that a name used before holds its next operation too.
        entered.erase(name);
    }
    void wait_at(const std::string &name) {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kQueueGenerous, [&] { return entered.count(name) != 0; })) << name;
    }
    void open(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex);
        closed.erase(name);
        changed.notify_all();
    }
    void open_all() {
        std::lock_guard<std::mutex> lock(mutex);
        // Releases the waiting operations but leaves the failure switches as they are, so an
        // operation let go here can still fail.
        closed.clear();
        gate_closed = false;
        changed.notify_all();
    }
    void fail(const std::string &name, bool yes = true) {
        std::lock_guard<std::mutex> lock(mutex);
        if (yes) {
            failing_operations.insert(name);
        } else {
            failing_operations.erase(name);
        }
    }
};

// Leaves creating the queue to start(), so a test can change settings or fill the disk first. A
// test that never calls start() has a null queue_, which TearDown() allows for.
class ClusterQueueRequests : public ::testing::Test {
protected:
    void SetUp() override {
        disk_.settings = pool_->settings();
        disk_.states = pool_->states();
        // One worker makes the order of operations predictable, and it lets a single held write
        // stop the whole queue.
        pool_->set(DUN_SETTING_ClusterQueueThreadCount, 1);
    }
    void TearDown() override {
        // Comes before the destruction: a worker still held at a gate would otherwise sit there
        // until its 60 seconds ran out.
        disk_.open_all();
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
        // The seed of blocklet i is seed * 1000 + number * 100 + i, so seed 1, cluster 2, blocklet
        // 3 gives 1203. With 100 blocklets or more, a cluster starts to repeat the bytes of the
        // next cluster number.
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
        // The queue is given a duplicate, and the cluster keeps its own body for the test to
        // compare or change later.
        dun_cluster_body_t *body = copy_body(cluster);
        errstack_t *error = dun_cluster_queue_write_body(queue_, log(), cluster, body, shrink, safe, blocking);
        if (error != nullptr) dun_cluster_body_destroy(body);   // on failure the caller keeps it
        return error;
    }
    // Holds the queue's one thread inside a write of the gate cluster.
    void hold_thread() {
        // The gate has to be closed before the write is queued, or the worker could run through it
        // before the test gets there.
        disk_.close_gate();
        // Kept in a member so that the cluster outlives this function while its write is still
        // held.
        gate_ = make(kQueueGateCluster, 1);
        ASSERT_FALSE(Error(write(gate_.get())));
        // From here until open_gate(), requests stay queued, because the one worker is waiting
        // inside this write.
        disk_.wait_at_gate();
    }

    // Declared first and so destroyed last, after the disk that borrows its settings and states.
    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small(false);
    QueueRecordingDisk disk_;
    dun_cluster_queue_t *queue_ = nullptr;
    cluster_test::Cluster gate_;
};

}   // namespace cluster_queue_test
