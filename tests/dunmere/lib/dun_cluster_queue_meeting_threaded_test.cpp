// Every cell of the cluster queue's meeting table (dun_cluster_queue_private.h) through the
// queue itself: an entry of each kind brought into each state by the queue's own requests, over a
// disk stand-in whose gates hold the queue's one thread where the test wants it; then a request
// for the same cluster, what it did (waited, joined, skipped, read beside, took the entry's
// place) and the state it left the entry in. Every request ends once the gates open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_queue_private.h"
#include "tests/dunmere/lib/dun_cluster_queue_test_disk.h"

namespace {

using cluster_queue_test::ClusterQueueRequests;
using cluster_queue_test::Error;
using cluster_queue_test::kQueueGenerous;

constexpr uint32_t kSubject = 1;   // the cluster whose entry every request meets
constexpr uint32_t kBehind = 98;   // a write that keeps the thread from a settle it made pending

// How the entry met is brought about.
enum class Bring {
    header_read_active,
    header_write_pending,
    header_write_active,
    header_write_failed,
    body_read_active,
    body_write_pending,
    body_write_active,
    body_write_failed,
    safe_write_pending,
    safe_write_active,
    safe_write_failed,
    safe_write_held,
    safe_write_claimed,
    safe_write_settle_pending,
    safe_write_settle_active,
    safe_write_settle_failed,
    truncation_held,
    truncation_claimed,
    truncation_settle_pending,
    truncation_settle_active,
    truncation_settle_failed,
    truncation_held_read_beside,
    shrink_pending,
    shrink_active,
    shrink_failed,
};

// The requests, in the table's order; a header request meets the header sub-queue's entries.
enum Request { HEADER_READ, HEADER_WRITE, BODY_READ, RANDOM_READ, TRUNCATE, BODY_WRITE, SHRINK, TEMP_DELETE };
const char *const kRequestNames[] = {"HeaderRead", "HeaderWrite", "BodyRead", "RandomRead",
                                     "Truncate",   "BodyWrite",   "Shrink",   "TempDelete"};

// What the request did, and the entry it left: "" when unchanged, otherwise "kind, state".
struct Cell {
    const char *did;
    const char *left = "";
};

struct Row {
    const char *name;
    Bring bring;
    const char *entry;   // the entry brought about, "kind, state" as the queue names them
    std::vector<Cell> cells;   // header rows: header read and write; body rows: the six body requests
};

const char *const WP = "shrink or temp delete, write pending";   // a failed one retried
const Cell wait{"wait"}, join{"join"}, skip{"skip"}, beside{"beside"};

const std::vector<Row> &rows() {
    static const std::vector<Row> all = {
        {"HeaderReadActive", Bring::header_read_active, "read, read active", {wait, wait}},
        {"HeaderWritePending", Bring::header_write_pending, "header write, write pending", {join, join}},
        {"HeaderWriteActive", Bring::header_write_active, "header write, write active", {wait, wait}},
        // A failed header write is retried by the request that joins it.
        {"HeaderWriteFailed", Bring::header_write_failed, "header write, write failed",
         {{"join", "header write, write pending"}, {"join", "header write, write pending"}}},

        {"BodyReadActive", Bring::body_read_active, "read, read active", {wait, wait, wait, wait, wait, wait}},
        // The subject's body on disk is longer than what the truncation leaves: the write that
        // takes the cut in is written aside.
        {"BodyWritePending", Bring::body_write_pending, "body write, write pending",
         {join, join, {"join", "safe body write, write pending"}, join, wait, wait}},
        {"BodyWriteActive", Bring::body_write_active, "body write, write active", {wait, wait, wait, wait, wait, wait}},
        // Retried by a request that joins it, and by one that must wait (before it waits).
        {"BodyWriteFailed", Bring::body_write_failed, "body write, write failed",
         {{"join", "body write, write pending"}, {"join", "body write, write pending"},
          {"join", "safe body write, write pending"}, {"join", "body write, write pending"},
          {"wait", "body write, write pending"}, {"wait", "body write, write pending"}}},
        // A temporary file on its way belongs to a safe write: its delete is moot.
        {"SafeWritePending", Bring::safe_write_pending, "safe body write, write pending",
         {join, join, join, join, wait, skip}},
        {"SafeWriteActive", Bring::safe_write_active, "safe body write, write active", {wait, wait, wait, wait, wait, skip}},
        {"SafeWriteFailed", Bring::safe_write_failed, "safe body write, write failed",
         {{"join", "safe body write, write pending"}, {"join", "safe body write, write pending"},
          {"join", "safe body write, write pending"}, {"join", "safe body write, write pending"},
          {"wait", "safe body write, write pending"}, skip}},
        // Held for its header: reads are answered from its body; a newer body or a truncation
        // starts it again.
        {"SafeWriteHeld", Bring::safe_write_held, "safe body write, held",
         {join, join, {"join", "safe body write, write pending"}, {"join", "safe body write, write pending"}, skip, skip}},
        // The header under way describes what it wrote: it settles that first.
        {"SafeWriteClaimed", Bring::safe_write_claimed, "safe body write, claimed", {join, join, wait, wait, skip, skip}},
        {"SafeWriteSettlePending", Bring::safe_write_settle_pending, "safe body write, settle pending",
         {join, join, wait, wait, wait, skip}},
        {"SafeWriteSettleActive", Bring::safe_write_settle_active, "safe body write, settle active",
         {wait, wait, wait, wait, wait, skip}},
        {"SafeWriteSettleFailed", Bring::safe_write_settle_failed, "safe body write, settle failed",
         {{"join", "safe body write, settle pending"}, {"join", "safe body write, settle pending"},
          {"wait", "safe body write, settle pending"}, {"wait", "safe body write, settle pending"},
          {"wait", "safe body write, settle pending"}, skip}},
        // A truncation not yet made: reads go to the file beside it; a newer body takes its place.
        {"TruncationHeld", Bring::truncation_held, "truncation, held",
         {beside, beside, join, {"become", "safe body write, write pending"}, skip, skip}},
        {"TruncationClaimed", Bring::truncation_claimed, "truncation, claimed",
         {beside, beside, {"join", "truncation, held"}, {"become", "safe body write, write pending"}, skip, skip}},
        {"TruncationSettlePending", Bring::truncation_settle_pending, "truncation, settle pending",
         {beside, beside, wait, {"become", "safe body write, write pending"}, wait, skip}},
        {"TruncationSettleActive", Bring::truncation_settle_active, "truncation, settle active",
         {wait, wait, wait, wait, wait, skip}},
        {"TruncationSettleFailed", Bring::truncation_settle_failed, "truncation, settle failed",
         {beside, beside, {"wait", "truncation, settle pending"}, {"become", "safe body write, write pending"},
          {"wait", "truncation, settle pending"}, skip}},
        // A read of the file beside it keeps a newer body from taking its place.
        {"TruncationHeldReadBeside", Bring::truncation_held_read_beside, "truncation, held",
         {beside, beside, join, wait, skip, skip}},

        {"ShrinkPending", Bring::shrink_pending, "shrink or temp delete, write pending",
         {wait, wait, wait, wait, wait, wait}},
        {"ShrinkActive", Bring::shrink_active, "shrink or temp delete, write active", {wait, wait, wait, wait, wait, wait}},
        {"ShrinkFailed", Bring::shrink_failed, "shrink or temp delete, write failed",
         {{"wait", WP}, {"wait", WP}, {"wait", WP}, {"wait", WP}, {"wait", WP}, {"wait", WP}}},
    };
    return all;
}

bool header_row(const Row &row) { return row.cells.size() == 2; }

struct MeetingCase {
    size_t row;
    Request request;
};

std::vector<MeetingCase> every_cell() {
    std::vector<MeetingCase> cases;
    for (size_t r = 0; r < rows().size(); ++r) {
        if (header_row(rows()[r])) {
            for (Request q : {HEADER_READ, HEADER_WRITE}) cases.push_back({r, q});
        } else {
            for (Request q : {BODY_READ, RANDOM_READ, TRUNCATE, BODY_WRITE, SHRINK, TEMP_DELETE}) cases.push_back({r, q});
        }
    }
    return cases;
}

class ClusterQueueMeeting : public ClusterQueueRequests, public ::testing::WithParamInterface<MeetingCase> {
protected:
    void TearDown() override {
        disk_.open_all();
        for (std::thread &thread : beside_) thread.join();
        ClusterQueueRequests::TearDown();
    }

    // The entry registered for the subject: "kind, state", or "none".
    std::string look(bool header) {
        dun_cluster_queue_kind kind{};
        dun_cluster_queue_state state{};
        if (!dun_cluster_queue_look(queue_, header, kSubject, &kind, &state)) return "none";
        return std::string(dun_cluster_queue_kind_name(kind)) + ", " + dun_cluster_queue_state_name(state);
    }

    uint32_t body_reads() {
        std::lock_guard<std::mutex> lock(disk_.mutex);
        return disk_.body_reads;
    }

    // A read of the subject's body on a thread of its own, held at the read's gate.
    void read_aside() {
        disk_.close("read " + std::to_string(kSubject));
        beside_.emplace_back([this] {
            cluster_test::Cluster reader = make(kSubject, 2);
            cluster_test::Body body(dun_cluster_body_create_empty());
            EXPECT_FALSE(Error(dun_cluster_queue_read_body(queue_, log(), reader.get(), body.get())));
        });
        disk_.wait_at("read " + std::to_string(kSubject));
    }

    // The subject's operation fails while `queue` queues it, and until the flush of the cluster
    // reports it (a failure met once is retried, met again reported); then it would succeed.
    void failed(const std::string &operation, const std::function<void()> &queue) {
        const std::string name = operation + " " + std::to_string(kSubject);
        disk_.fail(name);
        queue();
        Error flushed(dun_cluster_queue_flush_cluster(queue_, log(), kSubject));
        EXPECT_TRUE(flushed);
        disk_.fail(name, false);
    }

    void write_subject(uint32_t blocklets, bool safe) {
        cluster_test::Cluster cluster = make(kSubject, blocklets);
        dun_cluster_set_stored_body_size(cluster.get(), 3072);
        ASSERT_FALSE(Error(write(cluster.get(), true, false, safe)));
    }
    void write_header() {
        cluster_test::Cluster cluster = pool_->cluster(kSubject, false);
        ASSERT_FALSE(Error(dun_cluster_queue_write_header(queue_, cluster.get(), true, log())));
    }
    // A safe body write waiting for its header: the flush of the cluster returns once it waits.
    void safe_write_held() {
        write_subject(2, true);
        ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), kSubject)));
    }
    // A truncation waiting for its header, of a body of three blocklets on disk to two.
    void truncation_held() {
        write_subject(3, false);
        ASSERT_FALSE(Error(dun_cluster_queue_flush_cluster(queue_, log(), kSubject)));
        cluster_test::Cluster shorter = make(kSubject, 2);
        dun_cluster_set_stored_body_size(shorter.get(), 3072);
        ASSERT_FALSE(Error(dun_cluster_queue_truncate_body(queue_, log(), shorter.get())));
    }
    // The header write that claims what waits for it, held in its append.
    void claim() {
        disk_.close("append " + std::to_string(kSubject));
        write_header();
        disk_.wait_at("append " + std::to_string(kSubject));
    }
    // The claiming header write made durable while the thread then turns to a write queued
    // before the settle, and stays there.
    void settle_pending() {
        claim();
        disk_.close("write " + std::to_string(kBehind));
        cluster_test::Cluster behind = make(kBehind, 1);
        ASSERT_FALSE(Error(write(behind.get())));
        disk_.open("append " + std::to_string(kSubject));
        disk_.wait_at("write " + std::to_string(kBehind));
    }
    void settle_at(const std::string &operation) {
        disk_.close(operation + " " + std::to_string(kSubject));
        write_header();
        disk_.wait_at(operation + " " + std::to_string(kSubject));
    }
    void shrink() { ASSERT_FALSE(Error(dun_cluster_queue_shrink_allocation(queue_, log(), kSubject))); }

    // Brings the subject's entry about, with the queue's one thread held at a gate.
    void bring(Bring what) {
        const std::string subject = std::to_string(kSubject);
        switch (what) {
        case Bring::header_read_active:
            disk_.close("header read " + subject);
            beside_.emplace_back([this] {
                dun_cluster_t *read = nullptr;
                EXPECT_FALSE(Error(dun_cluster_queue_read_header(queue_, log(), kSubject, &read)));
                if (read != nullptr) dun_cluster_destroy(read);
            });
            disk_.wait_at("header read " + subject);
            return hold_thread();
        case Bring::header_write_pending: hold_thread(); return write_header();
        case Bring::header_write_active: return settle_at("append");
        case Bring::header_write_failed:
            failed("append", [this] { write_header(); });
            return hold_thread();
        case Bring::body_read_active: read_aside(); return hold_thread();
        case Bring::body_write_pending:
        case Bring::safe_write_pending: hold_thread(); return write_subject(2, what == Bring::safe_write_pending);
        case Bring::body_write_active:
        case Bring::safe_write_active:
            disk_.close("write " + subject);
            write_subject(2, what == Bring::safe_write_active);
            return disk_.wait_at("write " + subject);
        case Bring::body_write_failed:
        case Bring::safe_write_failed:
            failed("write", [&] { write_subject(2, what == Bring::safe_write_failed); });
            return hold_thread();
        case Bring::safe_write_held: safe_write_held(); return hold_thread();
        case Bring::safe_write_claimed: safe_write_held(); return claim();
        case Bring::safe_write_settle_pending: safe_write_held(); return settle_pending();
        case Bring::safe_write_settle_active: safe_write_held(); return settle_at("replace");
        case Bring::safe_write_settle_failed:
            safe_write_held();
            failed("replace", [this] { write_header(); });
            return hold_thread();
        case Bring::truncation_held: truncation_held(); return hold_thread();
        case Bring::truncation_claimed: truncation_held(); return claim();
        case Bring::truncation_settle_pending: truncation_held(); return settle_pending();
        case Bring::truncation_settle_active: truncation_held(); return settle_at("truncate");
        case Bring::truncation_settle_failed:
            truncation_held();
            failed("truncate", [this] { write_header(); });
            return hold_thread();
        case Bring::truncation_held_read_beside: truncation_held(); read_aside(); return hold_thread();
        case Bring::shrink_pending: hold_thread(); return shrink();
        case Bring::shrink_active:
            disk_.close("shrink " + subject);
            shrink();
            return disk_.wait_at("shrink " + subject);
        case Bring::shrink_failed:
            failed("shrink", [this] { shrink(); });
            return hold_thread();
        }
    }

    // The request, with the statistic that counts its joins (0: it never joins).
    std::function<errstack_t *()> request(Request what, uint32_t *joins) {
        *joins = 0;
        switch (what) {
        case HEADER_READ:
            *joins = DUN_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK;
            return [this] {
                dun_cluster_t *read = nullptr;
                errstack_t *error = dun_cluster_queue_read_header(queue_, log(), kSubject, &read);
                if (read != nullptr) dun_cluster_destroy(read);
                return error;
            };
        case HEADER_WRITE:
            *joins = DUN_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK;
            return [this] {
                cluster_test::Cluster cluster = pool_->cluster(kSubject, false);
                return dun_cluster_queue_write_header(queue_, cluster.get(), true, log());
            };
        case BODY_READ:
            *joins = DUN_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK;
            return [this] {
                cluster_test::Cluster reader = make(kSubject, 2);
                cluster_test::Body body(dun_cluster_body_create_empty());
                return dun_cluster_queue_read_body(queue_, log(), reader.get(), body.get());
            };
        case RANDOM_READ:
            *joins = DUN_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK;
            return [this] {
                uint8_t buffer[100];
                uint64_t got = 0;
                return dun_cluster_queue_read_random(queue_, log(), kSubject, 0, sizeof buffer, buffer, &got);
            };
        case TRUNCATE:
            *joins = DUN_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK;
            return [this] {
                cluster_test::Cluster shorter = make(kSubject, 1);
                dun_cluster_set_stored_body_size(shorter.get(), 2048);
                return dun_cluster_queue_truncate_body(queue_, log(), shorter.get());
            };
        case BODY_WRITE:
            *joins = DUN_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK;
            return [this] {
                cluster_test::Cluster newer = make(kSubject, 2, 7);
                return write(newer.get());
            };
        case SHRINK: return [this] { return dun_cluster_queue_shrink_allocation(queue_, log(), kSubject); };
        case TEMP_DELETE: return [this] { return dun_cluster_queue_delete_temporary(queue_, log(), kSubject); };
        }
        return nullptr;
    }

    std::vector<std::thread> beside_;   // reads the test keeps going while it makes its request
};

TEST_P(ClusterQueueMeeting, ARequestMeetingAnEntryDoesWhatItsCellSays) {
    const Row &row = rows()[GetParam().row];
    const Request what = GetParam().request;
    const bool header = header_row(row);
    const Cell &cell = row.cells[header ? what : what - BODY_READ];
    start();
    bring(row.bring);
    ASSERT_EQ(look(header), row.entry);

    uint32_t joins = 0;
    const std::function<errstack_t *()> run = request(what, &joins);
    const int64_t joined = joins != 0 ? stat(joins) : 0;
    const uint32_t reads = body_reads();
    std::atomic<bool> done{false};
    Error result;
    std::thread requester([&] {
        result = run();
        done = true;
    });
    // It returns, or it waits for the entry: nothing else can move while the thread is held.
    const auto deadline = std::chrono::steady_clock::now() + kQueueGenerous;
    while (!done && stat(DUN_STAT_CLUSTER_QUEUE_WAITERS) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool waited = !done;
    const std::string left = look(header);
    std::string did = "skip";
    if (waited) {
        did = "wait";
    } else if (joins != 0 && stat(joins) > joined) {
        did = "join";
    } else if (body_reads() > reads) {
        did = "beside";
    } else if (left != row.entry && left.rfind("safe body write", 0) == 0) {
        did = "become";
    }
    EXPECT_EQ(did, cell.did);
    EXPECT_EQ(left, *cell.left != '\0' ? cell.left : row.entry);

    disk_.open_all();
    requester.join();
    EXPECT_FALSE(result) << "the request ends once nothing holds the entry";
    // No two operations on one cluster at once, but reads of the file beside a truncation.
    const bool reads_beside = row.bring == Bring::truncation_held_read_beside && cell.did == std::string("beside");
    EXPECT_EQ(disk_.overlaps.load(), reads_beside ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClusterQueueMeeting, ::testing::ValuesIn(every_cell()),
                         [](const ::testing::TestParamInfo<MeetingCase> &info) {
                             return std::string(rows()[info.param.row].name) + "_" + kRequestNames[info.param.request];
                         });

}   // namespace
