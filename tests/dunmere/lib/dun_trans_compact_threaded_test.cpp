// The Compact and defrag transactions over a transaction pair whose server half works on a
// real pool's local session: the conversation's control and status codes, statistics, a paused
// server that sleeps in its input wait yet answers, ends and notices its connection's
// termination, a client that goes away mid-run, and defrag's refusals that leave the
// connection usable. The whole remote compaction through the server loop is
// dun_compact_peer_threaded_test.cpp.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "dunmere/lib/dun_blob_tree_internal.h"
#include "dunmere/lib/dun_connection.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_trans_compact.h"
#include "dunmere/lib/dun_trans_io.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/dunmere/lib/compact_fixture.h"

namespace compact_test {
namespace {

using kestran::test::TransactionPair;

// A server half on its own thread over a fresh pair.
struct ServedPair {
    // Declared before the thread, so the pair, the log and the two atomics exist before the server
    // thread can touch them.
    TransactionPair pair;
    dunmere_test::CapturedLog server_log;
    // Stays -1 until the half returns, then holds its result: 0 after a conversation that ended in
    // order, 2 where the tests expect the connection to be dropped.
    std::atomic<int> served{-1};
    // Stored before the half begins, so once the server has answered a request a bound record is
    // visible here. The record is destroyed right after the half returns but the pointer stays, so
    // use it only while the server is still serving.
    std::atomic<dun_connection_t *> connection{nullptr};
    std::thread thread;

    // `bind`: the server thread serves a connection record, which the test can terminate.
    ServedPair(const std::function<int(transaction_t *, log_t *)> &half, bool bind = false) {
        // Started in the constructor's body, when the members the lambda reaches through `this`
        // are already initialised. `half` is captured by value because the caller's function
        // object is usually a temporary that is gone before the thread has finished with it.
        thread = std::thread([this, half, bind] {
            dun_connection_t *record = bind ? dun_connection_create(tr_get_connection(pair.server.get())) : nullptr;
            connection = record;
            served = half(pair.server.get(), server_log.get());
            if (record != nullptr) dun_connection_destroy(record);
        });
    }
    // A test that stopped early leaves the server waiting for its client: the client goes.
    ~ServedPair() {
        // Shutting the client's socket down in both directions ends the server's blocking read;
        // without it the join below could wait forever on a half that still expects input. After
        // an explicit join() the thread is no longer joinable and this does nothing.
        if (thread.joinable() && pair.connections.client) {
            trm_socket_shutdown(cs_get_socket(pair.connections.client.get()), SHUT_RDWR);
        }
        join();
    }
    // May be called repeatedly. Tests call it before they read `served` or the log, because only
    // then has the half surely stored its result.
    void join() {
        if (thread.joinable()) thread.join();
    }
    transaction_t *client() { return pair.client.get(); }
    std::string log_text() const {
        std::string text;
        for (const auto &line : server_log.lines()) text += line.text + "\n";
        return text;
    }
};

// Polls until the status is `status` or the record closes; false after a generous deadline.
bool wait_status(dun_trans_compact_t *record, transaction_t *client, uint8_t status, Error *error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline is looked at between waits, and the wait below is bounded too, so a silent
    // server cannot hold the loop.
    while (std::chrono::steady_clock::now() < deadline) {
        bool running = false;
        *error = dun_trans_compact_poll(record, &running);
        // Tested before the status: a record that has closed gives false whatever status it last
        // had, and `*error` then holds what ended the conversation.
        if (*error || dun_trans_compact_is_closed(record)) return false;
        if (dun_trans_compact_get_status(record) == status) return true;
        bool ready = false;
        // A failed wait also gives false, but its error is not passed on: `*error` stays as the
        // last poll left it.
        Error waited(tr_wait_input(client, 1000000, &ready));
        if (waited) return false;
    }
    return false;
}

// The thread's CPU time in nanoseconds.
int64_t thread_cpu_ns(std::thread &thread) {
    // A thread's clock exists only as long as the thread does, so the caller must measure before
    // it joins.
    clockid_t clock;
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
    timespec now{};
    clock_gettime(clock, &now);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes
    // first so that the product is computed in 64 bits.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class CompactTransaction : public CompactFixture {
protected:
    std::function<int(transaction_t *, log_t *)> compact_half() {
        // Only `this` is captured, so local_ is read when the half runs on the server thread. The
        // fixture must outlive the ServedPair, which holds as the pairs are locals of the test
        // bodies.
        return [this](transaction_t *t, log_t *l) { return dun_trans_compact_server(t, l, local_); };
    }
    std::function<int(transaction_t *, log_t *)> defrag_half() {
        return [this](transaction_t *t, log_t *l) { return dun_trans_defrag_server(t, l, local_); };
    }
    // A full round trip: the server has to be in its loop to answer. Several tests call it just
    // for that and drop the result.
    static dun_compact_stat_t stat_of(dun_trans_compact_t *record) {
        dun_compact_stat_t stat{};
        Error got(dun_trans_compact_get_stat(record, &stat));
        EXPECT_FALSE(got) << got.text();
        return stat;
    }
    static dun_trans_compact_t *open(transaction_t *client, uint32_t flags = 0) {
        dun_trans_compact_t *record = nullptr;
        Error opened(dun_trans_compact_open(client, flags, &record));
        EXPECT_FALSE(opened) << opened.text();
        return record;
    }
    // Writes control codes straight to channel 2, past the record's own functions, so that several
    // codes travel under one flush. ASSERT needs a void function, and it leaves only this one;
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    static void write_controls(transaction_t *client, const std::string &codes) {
        ASSERT_FALSE(dun_trans_failed(tr_write_e(client, 2, codes.data(), codes.size())));
        ASSERT_FALSE(dun_trans_failed(tr_flush_e(client, 2)));
    }
};

// The conversation: a paused server sleeps in its input wait (it uses no processor time), yet a
// control code, the client's end and the connection's termination each reach it at once;
// status bytes, statistics and refusals of unknown codes on both sides.
TEST_F(CompactTransaction, ControlCodesStatusAndStatistics) {
    // A long pause wait, so a prompt answer in the block below must come from the input itself and
    // not from the wait running out.
    dun_trans_compact_set_pause_wait(600 * 1000000LL);
    {
        SCOPED_TRACE("input wakes it; the client's end ends it");
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client());
        stat_of(record);   // the server is in its loop
        const int64_t cpu_before = thread_cpu_ns(served.thread);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the span measured, not a wait
        const int64_t cpu_used = thread_cpu_ns(served.thread) - cpu_before;
        // The span is 300 ms, so a spinning thread would use up to about 300 million ns of
        // processor time; the limit is a third of that.
        EXPECT_LT(cpu_used, 100 * 1000000LL) << "a paused server must not spin";
        Error paused(dun_trans_compact_pause(record));
        EXPECT_FALSE(paused) << paused.text();
        Error closed(dun_trans_compact_close(record));
        EXPECT_FALSE(closed) << closed.text();
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
    }
    dun_trans_compact_set_pause_wait(20 * 1000);
    {
        SCOPED_TRACE("the connection's termination ends a paused conversation with 10017");
        ServedPair served(compact_half(), true);
        dun_trans_compact_t *record = open(served.client());
        // The answer proves that the server thread has passed the line that stores its record, so
        // the load below cannot see the initial null.
        stat_of(record);
        ASSERT_NE(served.connection.load(), nullptr);
        dun_connection_terminate(served.connection.load(), 30);
        Error polled;
        // Nobody sends a start, so 'S' cannot come: the call is expected to return through the
        // closed record, with the termination's error in `polled`.
        EXPECT_FALSE(wait_status(record, served.client(), 'S', &polled));
        EXPECT_TRUE(dun_trans_compact_is_closed(record));
        EXPECT_EQ(polled.code(), DUN_ERROR_TERMINATING) << polled.text();
        dun_trans_compact_destroy(record);
        served.join();
        // An error the client was told about still counts as an orderly end for the server half,
        // hence 0 and not 2.
        EXPECT_EQ(served.served.load(), 0);
    }
    dun_trans_compact_set_pause_wait(1000000);
    {
        SCOPED_TRACE("nothing flagged: started, done at once, paused; the client closes");
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client());
        const dun_compact_stat_t idle = stat_of(record);
        EXPECT_EQ(idle.compactions_performed, 0u);
        EXPECT_EQ(idle.clusters_remaining, 0u);
        Error started(dun_trans_compact_start(record));
        EXPECT_FALSE(started) << started.text();
        Error polled;
        EXPECT_TRUE(wait_status(record, served.client(), 'P', &polled)) << polled.text();
        Error closed(dun_trans_compact_close(record));
        EXPECT_FALSE(closed) << closed.text();
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
        EXPECT_TRUE(served.server_log.has("Compaction performed for 0 clusters. Reclaimed approximately 0 bytes."))
            << served.log_text();
    }
    flag_clusters(1, 3);
    const uint64_t flagged_before = flagged();
    // The fixture may flag more clusters than the three asked for, so the checks below compare
    // with the measured count.
    ASSERT_GE(flagged_before, 3u);
    {
        SCOPED_TRACE("T before S; control bytes in one parcel, the last S or P wins");
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client(), DUN_COMPACT_FLAG_K);
        dun_compact_stat_t stat = stat_of(record);
        EXPECT_EQ(stat.compactions_performed, 0u);
        EXPECT_EQ(stat.clusters_remaining, flagged_before);
        EXPECT_EQ(stat.bytes_reclaimed, 0u);

        // "S" then "P": both answered, and no batch runs before the pause takes effect.
        ASSERT_NO_FATAL_FAILURE(write_controls(served.client(), "SPT"));
        // "T" is answered by three numbers on channels 3, 4 and 5: compactions performed, clusters
        // remaining, bytes reclaimed. The third is read although it is not checked, so that it
        // does not lie in front of a later answer.
        uint64_t values[3] = {};
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_FALSE(dun_trans_failed(tr_read_u64(served.client(), 3 + i, &values[i])));
        }
        EXPECT_EQ(values[0], 0u);
        EXPECT_EQ(values[1], flagged_before);
        ASSERT_TRUE(dun_trans_wait_available(served.client(), 0, 2));
        // The raw read takes the bytes off channel 0, which is why the next one starts at "PSP".
        // The record does not see status bytes taken this way.
        EXPECT_EQ(TransactionPair::raw(served.client(), 0), "SP");

        // "P" then "S": it runs, and falls back to "P" once done.
        ASSERT_NO_FATAL_FAILURE(write_controls(served.client(), "PS"));
        // Two bytes answer the two controls and the third is the fall back to pause. Waiting for
        // all three therefore means the run is over and the statistics that follow are final.
        ASSERT_TRUE(dun_trans_wait_available(served.client(), 0, 3));
        EXPECT_EQ(TransactionPair::raw(served.client(), 0), "PSP");
        stat = stat_of(record);
        EXPECT_EQ(stat.compactions_performed, flagged_before);
        EXPECT_EQ(stat.clusters_remaining, 0u);
        EXPECT_GT(stat.bytes_reclaimed, 0u);
        Error closed(dun_trans_compact_close(record));
        EXPECT_FALSE(closed) << closed.text();
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
        // Counted in the pool itself, independently of what the server reported.
        EXPECT_EQ(flagged(), 0u);
    }
    {
        SCOPED_TRACE("an unknown control code ends the conversation with -1");
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client());
        ASSERT_NO_FATAL_FAILURE(write_controls(served.client(), "Z"));
        Error polled;
        EXPECT_FALSE(wait_status(record, served.client(), 'S', &polled));
        EXPECT_TRUE(dun_trans_compact_is_closed(record));
        EXPECT_EQ(polled.code(), -1) << polled.text();
        // The message gives the byte in decimal: 'Z' is 90, as 'X' is 88 in the next block.
        EXPECT_TRUE(polled.has("Server received unknown control code 90.")) << polled.text();
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
    }
    {
        SCOPED_TRACE("an unknown status byte makes the client end the transaction with -1");
        // A scripted half: it sends one status byte the client does not know, waits for the client
        // to end the transaction, then completes its own side without an error of its own. The -1
        // the client reports is thus the client's. Any step that fails makes it return 2.
        ServedPair served([](transaction_t *t, log_t *) {
            const uint8_t status = 'X';
            if (dun_trans_failed(tr_write_e(t, 0, &status, 1)) || dun_trans_failed(tr_flush_e(t, 0)) ||
                dun_trans_failed(tr_wait_eot_e(t)) || !dun_trans_send_error_e(t, nullptr, 1, 2) ||
                dun_trans_failed(tr_send_eot_e(t)) || !dun_trans_reset(t)) {
                return 2;
            }
            return 0;
        });
        dun_trans_compact_t *record = open(served.client());
        // The byte has arrived before the single poll below, so that poll is sure to meet it.
        ASSERT_TRUE(dun_trans_wait_available(served.client(), 0, 1));
        // Starts as true, so the check below proves that the poll wrote false.
        bool running = true;
        Error polled(dun_trans_compact_poll(record, &running));
        EXPECT_FALSE(running);
        EXPECT_EQ(polled.code(), -1) << polled.text();
        EXPECT_TRUE(polled.has("Client received unknown status code 88.")) << polled.text();
        EXPECT_TRUE(dun_trans_compact_is_closed(record));
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
    }
}

// A client that goes away mid-run leaves no worker and no operation behind; a compaction that
// cannot start answers its start with the refusal; defrag's refusals keep the connection.
TEST_F(CompactTransaction, AGoneClientLeavesNoWorkerAndDefragRefusalsKeepTheConnection) {
    set_setting(DUN_SETTING_CompactThreadCount, 4);
    set_setting(DUN_SETTING_CompactClustersBatchCount_, 1);
    flag_clusters(1, 3);
    ASSERT_GE(flagged(), 3u);
    {
        SCOPED_TRACE("the client goes away after its start");
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client());
        Error started(dun_trans_compact_start(record));
        EXPECT_FALSE(started) << started.text();
        // Both directions go at once, without a close of the conversation, so the server learns of
        // it only through a failing read or write and returns 2.
        trm_socket_shutdown(cs_get_socket(served.pair.connections.client.get()), SHUT_RDWR);
        served.join();
        EXPECT_EQ(served.served.load(), 2);
        // Counted after the join: the workers must be gone by the time the half has returned, not
        // some time later.
        EXPECT_EQ(threads_named("compact_cluster"), 0u);
        bool running = true;
        Error lost(dun_trans_compact_poll(record, &running));
        EXPECT_EQ(lost.code(), DUN_ERROR_CONNECTION_LOST) << lost.text();
        EXPECT_TRUE(dun_trans_compact_is_closed(record));
        dun_trans_compact_destroy(record);
    }
    {
        SCOPED_TRACE("a compaction already running on the pool: the start ends the conversation with 10019");
        // The test itself holds a compaction on the pool the server works on. Opening the
        // conversation still succeeds; the conflict shows at the start, and the start call itself
        // returns the refusal.
        dun_transaction_t *running = begin();
        dun_compact_t *context = nullptr;
        Error made(dun_compact_create(running, 0, &context, log.get()));
        ASSERT_FALSE(made) << made.text();
        ServedPair served(compact_half());
        dun_trans_compact_t *record = open(served.client());
        Error refused(dun_trans_compact_start(record));
        EXPECT_EQ(refused.code(), DUN_ERROR_ACCESS) << refused.text();
        EXPECT_TRUE(dun_trans_compact_is_closed(record));
        dun_trans_compact_destroy(record);
        served.join();
        EXPECT_EQ(served.served.load(), 0);
        // The context was made on `running`, so it is destroyed before that transaction is
        // finished.
        Error destroyed(dun_compact_destroy(context));
        EXPECT_FALSE(destroyed) << destroyed.text();
        finish(running);
    }
    ParsedStream stream;
    parse_random(&stream, 32 * 1024, 5);
    store_stream(stream, options(), 5);
    // Sub-trees are numbered from 0, so the count itself is the first number past the end.
    const uint32_t count = dun_dunmere_get_blob_tree(pool)->count;
    {
        SCOPED_TRACE("past the count: 8; then a sub-tree being defragmented: 17; then one that works");
        ServedPair past(defrag_half());
        Error refused(dun_trans_defrag(past.client(), count));
        EXPECT_EQ(refused.code(), DUN_ERROR_BAD_VALUE) << refused.text();
        // The first half has returned, so a new thread may serve the same server transaction. That
        // the later requests work over this pair is what shows the refusals kept the connection.
        past.join();
        EXPECT_EQ(past.served.load(), 0);

        dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
        // Set by hand to make sub-tree 0 look busy. It is written before the second thread starts
        // and cleared after that thread is joined, so the two threads do not touch it at the same
        // time.
        tree->defrag_marks[0] = 1;
        std::thread again([&] { past.served = defrag_half()(past.pair.server.get(), past.server_log.get()); });
        Error busy(dun_trans_defrag(past.client(), 0));
        again.join();
        tree->defrag_marks[0] = 0;
        EXPECT_EQ(busy.code(), DUN_ERROR_AGAIN) << busy.text();
        EXPECT_EQ(past.served.load(), 0);

        std::thread third([&] { past.served = defrag_half()(past.pair.server.get(), past.server_log.get()); });
        Error worked(dun_trans_defrag(past.client(), 0));
        third.join();
        EXPECT_FALSE(worked) << worked.text();
        EXPECT_EQ(past.served.load(), 0);
    }
    // The stream stored before the defrag must still read back byte for byte.
    EXPECT_EQ(read_back(5), stream.data);
    {
        SCOPED_TRACE("a short sub-tree number drops the connection");
        ServedPair served(defrag_half());
        // Built by hand because dun_trans_defrag would send a well-formed number: the name goes on
        // channel 0 and two bytes stand where the number belongs. The client waits for no reply,
        // as the server returns 2.
        ASSERT_TRUE(dun_trans_write_text(served.client(), 0, "defrag"));
        ASSERT_TRUE(dun_trans_write_text(served.client(), 1, "ab"));
        ASSERT_FALSE(dun_trans_failed(tr_send_eot_e(served.client())));
        served.join();
        EXPECT_EQ(served.served.load(), 2);
        EXPECT_TRUE(served.server_log.has("The server received a malformed BLOB sub-tree number."));
    }
}

}  // namespace
}  // namespace compact_test
