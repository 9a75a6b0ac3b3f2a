// The verify transactions: their server halves on a real pool's local session, fed whole
// requests over a transaction pair (refusals that drop the connection, the answers, the
// refused mixes of the online reference verify, a cancel from the client and a connection lost
// mid-run); the Verify2 client asking to cancel when its process is told to end; and the four
// rows of the server loop through a remote handle on the in-process store server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle_verify.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans_io.h"
#include "dunmere/lib/dun_trans_verify.h"
#include "dunmere/lib/dun_transaction.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/dunmere/lib/store_peer_session.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::TransactionPair;
using store_peer::LocalStore;
using store_peer::Peer;
using store_peer::Session;

using Channels = std::vector<std::pair<uint32_t, std::string>>;

// Pools live in memory where it can: their syncs would cost the test most of its time.
const char *verify_pool_dir() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR"); }

// A log that the verify's own threads may write beside the test's.
class VerifyLog {
public:
    VerifyLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, &record, this); }
    ~VerifyLog() { log_destroy(log_); }
    VerifyLog(const VerifyLog &) = delete;
    VerifyLog &operator=(const VerifyLog &) = delete;
    log_t *get() const { return log_; }
    bool has(const std::string &text) const {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string &line : lines_) {
            if (line == text) return true;
        }
        return false;
    }

private:
    static void record(void *user, int, const char *, const char *, const char *, const char *, int,
                       const char *message) {
        auto *self = static_cast<VerifyLog *>(user);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.emplace_back(message);
    }
    log_t *log_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Whether a thread of this process has the name.
bool verify_thread_running(const char *name) {
    bool found = false;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        FILE *file = fopen(path.c_str(), "r");
        if (file == nullptr) continue;
        char comm[32] = {};
        if (fgets(comm, sizeof comm, file) != nullptr && std::string(comm) == std::string(name) + "\n") found = true;
        fclose(file);
    }
    closedir(tasks);
    return found;
}

void write_channels(transaction_t *client, const Channels &channels) {
    for (const auto &[channel, bytes] : channels) {
        ASSERT_TRUE(dun_trans_write_text(client, channel, bytes)) << channel;
    }
}

// What came back to the client: the error and channel 2.
struct Reply {
    ErrorStack error;
    std::string status;
};
void read_reply(transaction_t *client, Reply *reply) {
    ErrorStack waited = tr_wait_eot_e(client);
    ASSERT_FALSE(waited) << waited.text();
    // A refusal answers nothing but the end of the transaction: no error record either.
    if (tr_available(client, 0) != 0) reply->error = dun_trans_receive_error(client, 0, 1);
    reply->status = TransactionPair::raw(client, 2);
}

// A real pool opened in this process with one stored BLOB; the server halves run on its
// session.
class VerifyHalves : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(store_.failure(), "");
        tag_ = store_peer::store_blob(store_.session(), kestran::test::sample_random_string(256 << 10, 68), 64 << 10);
        ASSERT_EQ(tag_.size(), 16u);
    }
    // Runs a server half on a request the client wrote whole, with its end of transaction, on
    // this thread; the reply waits in the client's end.
    int serve(int (*half)(transaction_t *, log_t *, dun_session_handle_t *), const Channels &request,
              TransactionPair &pair, log_t *log = nullptr) {
        write_channels(pair.client.get(), request);
        ErrorStack sent = tr_send_eot_e(pair.client.get());
        EXPECT_FALSE(sent) << sent.text();
        return half(pair.server.get(), log != nullptr ? log : log_.get(), store_.session());
    }
    kestran::test::ScopedEnv shm_{"TMPDIR", verify_pool_dir()};
    LocalStore store_;
    VerifyLog log_;
    std::string tag_;
};

struct HalfCase {
    const char *what;
    int (*half)(transaction_t *, log_t *, dun_session_handle_t *);
    Channels request;
    int result;          // of the server half
    int32_t code;        // of the reply's error, 0 for none
    const char *entry;   // an entry of that error, or the server's log line for a refusal
    const char *status;  // channel 2 of the reply
};

// Each request through its server half: refusals drop the connection and answer nothing but
// the end of the transaction (Verify, VerifyCluster) or "Error" (Verify2); the refused mixes of
// the online reference verify come back as code 8 with status "Error"; good requests answer.
TEST_F(VerifyHalves, AnswersAndRefusals) {
    const std::string short_tag = tag_.substr(0, 15);
    const HalfCase cases[] = {
        {"index depth", dun_trans_verify_server, {{2, "79"}}, 0, 0, nullptr, "OK"},
        {"empty actions mean 0", dun_trans_verify_server, {{2, ""}}, 0, 0, nullptr, "OK"},
        {"bit 0x8000", dun_trans_verify_server, {{2, "32768"}}, 2, 0, "Invalid verify action value.", ""},
        {"not a number", dun_trans_verify_server, {{2, "12x"}}, 2, 0, "Invalid verify action value.", ""},
        {"above a u32", dun_trans_verify_server, {{2, "4294967296"}}, 2, 0, "Invalid verify action value.", ""},
        {"Verify2 empty actions", dun_trans_verify2_server, {{3, "No"}, {1, ""}}, 2, 0,
         "Invalid verify action value.", "Error"},
        {"Verify2 bad cluster list", dun_trans_verify2_server, {{3, "No"}, {4, "1,,2"}, {1, "32"}}, 2, 0,
         "Invalid cluster list value.", "Error"},
        {"Verify2 index", dun_trans_verify2_server, {{3, "No"}, {1, "8"}}, 0, 0, nullptr, "OK"},
        {"cluster 0x7F", dun_trans_verify_cluster_server, {{2, "127"}, {1, "1"}, {3, "Yes"}}, 2, 0,
         "Invalid verify action value.", ""},
        {"cluster bad wait", dun_trans_verify_cluster_server, {{2, "4096"}, {1, "1"}, {3, "yes"}}, 2, 0,
         "Invalid wait verify value.", ""},
        {"cluster not a number", dun_trans_verify_cluster_server, {{2, "4096"}, {1, "one"}, {3, "Yes"}}, 2, 0,
         "Invalid verify action value.", ""},
        {"cluster empty action", dun_trans_verify_cluster_server, {{2, ""}, {1, "1"}, {3, ""}}, 0, 0, nullptr, "OK"},
        {"cluster without wait", dun_trans_verify_cluster_server, {{2, "8192"}, {1, "1"}, {3, "No"}}, 0, 0, nullptr,
         "Requested"},
        {"cluster past the limit", dun_trans_verify_cluster_server, {{2, "4096"}, {1, "4000000"}, {3, "Yes"}}, 1, 8,
         "The cluster is not in the dunmere.", "Error"},
        {"tag", dun_trans_verify_blob_server, {{1, tag_}}, 0, 0, nullptr, "Valid"},
        {"tag one byte short", dun_trans_verify_blob_server, {{1, short_tag}}, 1, 10018,
         "The specified tag was an incorrect length. Expected 16 characters.", ""},
    };
    for (const HalfCase &c : cases) {
        SCOPED_TRACE(c.what);
        TransactionPair pair;
        EXPECT_EQ(serve(c.half, c.request, pair), c.result);
        Reply reply;
        read_reply(pair.client.get(), &reply);
        EXPECT_EQ(reply.error.code(), c.code) << reply.error.text();
        EXPECT_EQ(reply.status, c.status);
        if (c.entry != nullptr) {
            EXPECT_TRUE(c.code != 0 ? reply.error.has(c.entry) : log_.has(c.entry)) << c.entry;
        }
    }
}

// A resume of the online reference verify with a cluster list, or together with its start, is
// answered with code 8 and "Error" before the verification runs at all (it logs nothing).
TEST_F(VerifyHalves, OnlineReferenceMixesNeverReachTheVerification) {
    const HalfCase cases[] = {
        {"Verify start and resume", dun_trans_verify_server, {{2, "81920"}}, 0, 8,
         "RCVOL resume and normal actions should not both be set.", "Error"},
        {"Verify2 start and resume", dun_trans_verify2_server, {{3, "Yes"}, {1, "81920"}}, 0, 8,
         "RCVOL resume and normal actions should not both be set.", "Error"},
        {"Verify2 resume with clusters", dun_trans_verify2_server, {{3, "No"}, {4, "1,2"}, {1, "65536"}}, 0, 8,
         "Cluster list not allowed when resuming RCVOL.", "Error"},
    };
    for (const HalfCase &c : cases) {
        SCOPED_TRACE(c.what);
        VerifyLog own;
        TransactionPair pair;
        EXPECT_EQ(serve(c.half, c.request, pair, own.get()), c.result);
        Reply reply;
        read_reply(pair.client.get(), &reply);
        EXPECT_EQ(reply.error.code(), c.code) << reply.error.text();
        EXPECT_TRUE(reply.error.has(c.entry)) << reply.error.text();
        EXPECT_FALSE(reply.error.has("Error verifying the repository.")) << reply.error.text();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(own.has("Verify failed."));
    }
}

// A "C" from the client ends the verification with 10017 and status "Error", and the worker
// thread is gone once the answer is there; a connection lost mid-run cancels it too (the
// verification fails rather than completes) and the connection is dropped.
TEST_F(VerifyHalves, Verify2Cancels) {
    {
        TransactionPair pair;
        EXPECT_EQ(serve(dun_trans_verify2_server, {{3, "No"}, {2, "C"}, {1, "79"}}, pair), 0);
        EXPECT_FALSE(verify_thread_running("Verify"));
        Reply reply;
        read_reply(pair.client.get(), &reply);
        EXPECT_EQ(reply.error.code(), 10017) << reply.error.text();
        EXPECT_TRUE(reply.error.has("Transaction has been canceled.")) << reply.error.text();
        EXPECT_EQ(reply.status, "Error");
        EXPECT_TRUE(log_.has("Verify failed."));
    }
    {
        VerifyLog dropped;
        TransactionPair pair;
        write_channels(pair.client.get(), {{3, "No"}, {1, "79"}});
        trm_socket_shutdown(cs_get_socket(pair.connections.client.get()), SHUT_RDWR);
        EXPECT_EQ(dun_trans_verify2_server(pair.server.get(), dropped.get(), store_.session()), 2);
        EXPECT_TRUE(dropped.has("Verify failed."));
        EXPECT_FALSE(dropped.has("Verify complete."));
    }
    // The pool verifies cleanly afterwards: the cancelled runs left nothing behind.
    uint32_t status = 9;
    ErrorStack again = dun_handle_verify(store_.session(), log_.get(), 0x4F, false, nullptr, &status);
    EXPECT_FALSE(again) << again.text();
    EXPECT_EQ(status, 0u);
}

// A Verify2 client whose process is told to end writes "C" on channel 2 and reads the answer:
// a scripted server answers the cancel with 10017 and "Error".
TEST(Verify2Client, AsksToCancelWhenTerminating) {
    TransactionPair pair;
    std::string request;
    std::thread server([&] {
        transaction_t *t = pair.server.get();
        ASSERT_FALSE(dun_trans_failed(tr_wait_channel_e(t, 1)));
        request = TransactionPair::raw(t, 0) + "|" + TransactionPair::raw(t, 3) + "|" + TransactionPair::raw(t, 4) +
                  "|" + TransactionPair::raw(t, 1);
        ASSERT_TRUE(dun_trans_wait_available(t, 2, 1));
        ErrorStack cancelled = es_create(10017, "Transaction has been canceled.");
        EXPECT_TRUE(dun_trans_send_error_e(t, cancelled.get(), 0, 1));
        EXPECT_TRUE(dun_trans_write_text(t, 2, "Error"));
        EXPECT_FALSE(dun_trans_failed(tr_wait_eot_e(t)));
        EXPECT_EQ(TransactionPair::raw(t, 2), "C");
        EXPECT_FALSE(dun_trans_failed(tr_send_eot_e(t)));
    });
    dun_trans_verify2_set_poll_wait(1000);
    ms_set_terminate_reason("verify test");
    array_t *clusters = array_create(sizeof(uint32_t));
    for (uint32_t n : {7u, 12u}) array_append(clusters, &n);
    uint32_t status = 0;
    ErrorStack error = dun_trans_verify2(pair.client.get(), 0x20, true, clusters, &status);
    ms_set_terminate_reason("");
    dun_trans_verify2_set_poll_wait(250000);
    array_destroy(clusters);
    server.join();
    EXPECT_EQ(request, "Verify2|Yes|7,12|32");
    EXPECT_EQ(error.code(), 10017) << error.text();
    EXPECT_EQ(status, 2u);
}

// The four rows of the server loop through a remote handle; a BLOB damaged on disk answers
// "Fail"; a server without Verify2 gets a plain Verify with the actions alone, and says so; a
// refused Verify drops the connection.
TEST(VerifyPeer, RowsAnswerThroughTheHandle) {
    kestran::test::ScopedEnv shm("TMPDIR", verify_pool_dir());
    Peer peer{std::vector<store_peer::VirtualServer>{{"default", "SHA-AES:secret", "*", "/store/", "", true}}};
    dunmere_test::CapturedLog log;
    uint32_t status = 9;
    std::string tag;
    {
        Session session(peer, "default");
        tag = session.store(kestran::test::sample_random_string(256 << 10, 69), 64 << 10);
        ErrorStack verified = dun_handle_verify(session.session, log.get(), 0x4F, false, nullptr, &status);
        EXPECT_FALSE(verified) << verified.text();
        EXPECT_EQ(status, 0u);

        bool valid = false;
        ErrorStack checked = dun_handle_verify_blob(session.session, log.get(), tag.data(), tag.size(), &valid);
        EXPECT_FALSE(checked) << checked.text();
        EXPECT_TRUE(valid);
        ErrorStack short_tag = dun_handle_verify_blob(session.session, log.get(), tag.data(), 15, &valid);
        EXPECT_EQ(short_tag.code(), 10018) << short_tag.text();
        EXPECT_FALSE(valid);

        ErrorStack waited = dun_handle_verify_cluster(session.session, log.get(), 0x1000, 1, true, &status);
        EXPECT_FALSE(waited) << waited.text();
        EXPECT_EQ(status, 0u);
        ErrorStack queued = dun_handle_verify_cluster(session.session, log.get(), 0x2000, 1, false, &status);
        EXPECT_FALSE(queued) << queued.text();
        EXPECT_EQ(status, 3u);
    }
    // The last connection closed the pool: its first cluster is damaged while it is closed.
    ASSERT_TRUE(peer.wait_finished(1));
    std::string root;
    {
        std::lock_guard<std::mutex> hold(peer.pool().mutex);
        ASSERT_EQ(peer.pool().opened.size(), 1u);
        root = peer.pool().root_of(peer.pool().opened.begin()->first);
    }
    const std::string body = cluster_body_test::cluster_body_file(root, 1);
    ASSERT_FALSE(body.empty());
    cluster_body_test::damage_byte(body, 100);

    Session session(peer, "default");
    bool valid = true;
    ErrorStack damaged = dun_handle_verify_blob(session.session, log.get(), tag.data(), tag.size(), &valid);
    EXPECT_FALSE(damaged) << damaged.text();
    EXPECT_FALSE(valid);

    dun_server_features_t *features = dun_client_get_server_features(session.client());
    const uint32_t bits = features->bits;
    features->bits &= ~(1u << DUN_SERVER_FEATURES_VERIFY2);
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(clusters, &one);
    ErrorStack plain = dun_handle_verify(session.session, log.get(), 0, false, clusters, &status);
    array_destroy(clusters);
    features->bits = bits;
    EXPECT_FALSE(plain) << plain.text();
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(log.has("The verify skip compact flag is not supported by this server. Ignoring."));
    EXPECT_TRUE(log.has("The blocklet references verify with specific clusters is not supported by this server. "
                        "Ignoring."));

    // The refusal carries no error record at all, which the client takes for a broken reply.
    ErrorStack refused = dun_trans_verify(session.transaction(), 0x8000, &status);
    EXPECT_EQ(refused.code(), 10021) << refused.text();
    EXPECT_EQ(status, 2u);
    EXPECT_TRUE(peer.wait_finished(2));
    ErrorStack after = dun_handle_verify(session.session, log.get(), 0, false, nullptr, &status);
    EXPECT_EQ(after.code(), 10021) << after.text();
}

}  // namespace
