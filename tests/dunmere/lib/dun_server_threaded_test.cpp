// Tests of the store server: a server on the test's own loopback address, in this process,
// with a stand-in pool in the local-pool hook, reached by the store client and by scripted
// peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_server_access.h"
#include "dunmere/lib/dun_server_features.h"
#include "dunmere/lib/dun_trans.h"
#include "dunmere/lib/dun_trans_authenticate.h"
#include "dunmere/lib/dun_trans_hello.h"
#include "dunmere/lib/dun_trans_interactive.h"
#include "dunmere/lib/dun_trans_open.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/transaction_pair.h"

namespace {

using kestran::test::ErrorStack;
using kestran::test::LoopbackAddress;
using kestran::test::TempDir;

// Places for connections still authenticating and room in the master's queue, where a test
// wants fewer than the server's own (0: the server's).
struct Admission {
    uint32_t places = 0;
    uint32_t queued = 0;
};

class RunningServer {
public:
    RunningServer(const std::string &address, const std::string &vservers, uint32_t max_clients = 16,
                  Admission admission = {})
        : admission_(admission) {
        std::string name = dir_ / "server.cfg";
        std::ofstream(name) << "=====(BeginDunmereServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
                               "Arguments None\nListenIP "
                            << address
                            << "\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir " << dir_.path()
                            << "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
                               "NeedsSuper No\nAdminEmail root@localhost\nMaxClients "
                            << max_clients
                            << "\nHardTerminationTimeout 10\n-----(EndMasterServer)-----\n"
                               "-----(BeginDefaultSettings)-----\nEnabled Yes\nDomain None\nDomainAlias None\n"
                               "ServerIP *\nClientIP *\nSecurity SHA256-AES256:secret, SHA-AES:other\n"
                               "Compression *\nDUNRootDir "
                            << dir_.path()
                            << "/pool/\nUser *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail root@localhost\n"
                               "FileWriteRoot /tmp/\n-----(EndDefaultSettings)-----\n"
                            << vservers << "=====(EndDunmereServerConfigV1)=====\n";
        ErrorStack error = dun_config_load(name.c_str(), nullptr, &config_);
        EXPECT_FALSE(error) << error.text();
        pools_.install();
        thread_ = std::thread([this] {
            errstack_t *result = dun_server_start(console_, diagnostics_, nullptr, config_, false, started, this);
            if (result != nullptr) es_destroy(result);
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return listening_ || done_; });
    }
    ~RunningServer() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (master_ != nullptr) server_request_stop(master_, true);
        }
        thread_.join();
        dun_local_pool_set_ops(nullptr);
        dun_config_destroy(config_);
        os_destroy(console_);
        dg_destroy(diagnostics_);
    }
    dun_server_t *server() {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<dun_server_t *>(master_->user_data);
    }
    dun_config_t *config() const { return config_; }
    store_peer::RealPools &pools() { return pools_; }

private:
    store_peer::RealPools pools_;   // first made, last gone
    static void started(void *context, trm_server_t *master) {
        auto *self = static_cast<RunningServer *>(context);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->master_ = master;
        if (master == nullptr) return;
        current = self;
        if (self->admission_.places != 0) master->unauthenticated_limit = self->admission_.places;
        if (self->admission_.queued != 0) master->queued_max = self->admission_.queued;
        // The master calls its periodic function first once it listens.
        master->periodic = [](trm_server_t *, uint64_t count) {
            if (count != 0) return;
            std::lock_guard<std::mutex> hold(current->mutex_);
            current->listening_ = true;
            current->changed_.notify_all();
        };
    }
    static inline RunningServer *current = nullptr;
    Admission admission_;
    bool listening_ = false;
    TempDir dir_{"dun-server"};
    os_t *console_ = os_create();
    dg_tuple_t *diagnostics_ = dg_create();
    dun_config_t *config_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    trm_server_t *master_ = nullptr;
    bool done_ = false;
    std::thread thread_;
};

const std::string two_vservers = "-----(BeginVirtualServer)-----\nID default\nDesc one\n-----(EndVirtualServer)-----\n"
                                 "-----(BeginVirtualServer)-----\nID ost\nDesc two\n-----(EndVirtualServer)-----\n";

struct ServerTestClient {
    dun_client_t *client = dun_client_create();
    dun_credential_t *credential = nullptr;
    ServerTestClient(const char *method, const char *password) {
        ErrorStack error = dun_credential_create_from_strings(method, password, &credential);
        EXPECT_FALSE(error) << error.text();
    }
    ~ServerTestClient() {
        if (dun_client_is_connected(client)) {
            errstack_t *error = dun_client_drop(client);
            if (error != nullptr) es_destroy(error);
        }
        dun_client_destroy(client);
        dun_credential_destroy(credential);
    }
    ErrorStack connect(const LoopbackAddress &address, const char *vserver) {
        return ErrorStack(dun_client_connect(client, address.address().c_str(), 1062, vserver, credential, 0, 60000,
                                             false, false, nullptr, nullptr));
    }
};

// A connection that has switched to transactions and sends transactions by hand; with a
// deadline, its reads and writes fail that many seconds after it connected.
struct RawPeer {
    kestran::test::Connection connection;
    kestran::test::Transaction transaction;
    ErrorStack greeting;
    explicit RawPeer(const LoopbackAddress &address, uint64_t deadline_seconds = 0) {
        kestran::test::ignore_sigpipe();
        clientsv_t *c = nullptr;
        ErrorStack error = cs_connect(address.address().c_str(), 1062, 60000, nullptr, nullptr, &c);
        EXPECT_FALSE(error) << error.text();
        connection.reset(c);
        if (c != nullptr && deadline_seconds != 0) cs_set_timeout(c, deadline_seconds);
        greeting = dun_trans_interactive_connect(c);
        if (!greeting) transaction.reset(tr_create(c));
    }
    ErrorStack hello() {
        rope_t *version = rope_create(nullptr);
        rope_t *reported = rope_create(nullptr);
        dun_server_features_t *features = nullptr;
        ErrorStack error = dun_trans_hello(transaction.get(), nullptr, version, &features, reported);
        if (features != nullptr) dun_server_features_destroy(features);
        rope_destroy(version);
        rope_destroy(reported);
        return ErrorStack(error.release());
    }
    ErrorStack select_server() { return dun_trans_select_server(transaction.get(), "", ""); }
    // Whether the server has closed the connection (or sent something unasked), waiting up to
    // `wait_us` for it.
    bool closed_by_server(int64_t wait_us = 0) { return cs_wait_input(connection.get(), wait_us) != 0; }
    // A keyword alone; the reply error of its two channels.
    ErrorStack call(const char *keyword, uint32_t code_channel = 0, uint32_t text_channel = 1) {
        transaction_t *t = transaction.get();
        ErrorStack sent = tr_write_string_end_e(t, 0, keyword);
        if (!sent) sent = tr_send_eot_e(t);
        if (sent) return ErrorStack(sent.release());
        ErrorStack reply = dun_trans_receive_error(t, code_channel, text_channel);
        ErrorStack eot = tr_wait_eot_e(t);
        if (!eot) eot = tr_reset_e(t);
        return ErrorStack(reply ? reply.release() : eot.release());
    }
};

TEST(StoreServer, OpensOneStoreForTwoVirtualServersOnOneRoot) {
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers);
    ServerTestClient first("SHA256-AES256", "secret");
    ErrorStack connected = first.connect(address, "default");
    ASSERT_FALSE(connected) << connected.text();
    ErrorStack opened = dun_client_open(first.client, DUN_OPEN_RECOVER_FOREGROUND);
    ASSERT_FALSE(opened) << opened.text();
    ServerTestClient second("SHA-AES", "other");
    ASSERT_FALSE(second.connect(address, "ost"));
    ASSERT_FALSE(ErrorStack(dun_client_open(second.client, DUN_OPEN_RECOVER_BACKGROUND)));
    EXPECT_EQ(running.pools().opens.load(), 1);
    EXPECT_TRUE(dun_server_access_is_open(running.server()->access, dun_config_find_vserver(running.config(), "ost")));

    // A session's reference keeps Close from closing the store under it.
    dun_config_vserver_t *vserver = dun_config_find_vserver(running.config(), "default");
    dun_handle_t *handle = nullptr;
    dun_server_access_store_t *entry = nullptr;
    ASSERT_FALSE(ErrorStack(
        dun_server_access_open_reference(running.server()->access, nullptr, vserver, &handle, &entry)));
    ErrorStack busy = dun_client_close(first.client);
    EXPECT_EQ(busy.code(), 10019) << busy.text();
    EXPECT_TRUE(dun_server_access_is_open(running.server()->access, vserver));
    dun_server_access_release_entry(running.server()->access, entry);
    ErrorStack closed = dun_client_close(first.client);
    EXPECT_FALSE(closed) << closed.text();
    EXPECT_FALSE(dun_server_access_is_open(running.server()->access, vserver));
    EXPECT_FALSE(ErrorStack(dun_client_end(first.client)));
    EXPECT_FALSE(ErrorStack(dun_client_end(second.client)));
}

TEST(StoreServer, UnknownKeywordClosesWithoutReply) {
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers);
    RawPeer peer(address);
    ASSERT_FALSE(peer.greeting) << peer.greeting.text();
    // Keywords are case-sensitive: the server closes without any reply. The close reads as an
    // orderly end or, when the end-of-transmission mark was still unread on the server's side,
    // as a reset; never as a refusal.
    ErrorStack reply = peer.call("hello");
    ASSERT_TRUE(reply);
    const std::string text = reply.text();
    EXPECT_TRUE(text.find("closed connection") != std::string::npos ||
                text.find("Connection reset by peer") != std::string::npos)
        << text;
}

TEST(StoreServer, PingBeforeHelloIsRefusedInPlaceAndHelloThenRuns) {
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers);
    RawPeer peer(address);
    ASSERT_FALSE(peer.greeting) << peer.greeting.text();
    ErrorStack ping = peer.call("Ping");
    EXPECT_EQ(ping.code(), 10010) << ping.text();
    EXPECT_NE(ping.text().find("Invalid transaction order, \"Ping\" cannot be called in this sequence."),
              std::string::npos);
    rope_t *version = rope_create(nullptr);
    rope_t *reported = rope_create(nullptr);
    dun_server_features_t *features = nullptr;
    ErrorStack hello = dun_trans_hello(peer.transaction.get(), nullptr, version, &features, reported);
    EXPECT_FALSE(hello) << hello.text();
    if (features != nullptr) dun_server_features_destroy(features);
    rope_destroy(version);
    rope_destroy(reported);
    // A second Hello is out of order, on Hello's own error channels.
    ErrorStack again = peer.call("Hello", 1, 2);
    EXPECT_EQ(again.code(), 10010) << again.text();
}

TEST(StoreServer, TerminateFromAnotherAddressIsRefusedAndEndsTheConnection) {
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers);
    ServerTestClient client("SHA256-AES256", "secret");
    ASSERT_FALSE(client.connect(address, nullptr));
    transaction_t *t = dun_client_get_connection(client.client);
    ASSERT_FALSE(ErrorStack(tr_write_string_end_e(t, 0, "Terminate")));
    ASSERT_FALSE(ErrorStack(tr_send_eot_e(t)));
    ErrorStack refused = dun_trans_receive_error(t, 0, 1);
    EXPECT_EQ(refused.code(), 10024) << refused.text();
    EXPECT_NE(refused.text().find("Transaction Terminate from "), std::string::npos) << refused.text();
    ErrorStack eot = tr_wait_eot_e(t);
    EXPECT_FALSE(eot) << eot.text();
    ASSERT_FALSE(ErrorStack(tr_reset_e(t)));
    ErrorStack after = dun_client_end(client.client);
    EXPECT_TRUE(after);   // the server ended the connection
}

// With the authentication limit shortened to a second: a connection that has switched to
// transactions but not authenticated is closed at the limit, and the next connection is
// served; one that authenticated keeps working past it.
TEST(StoreServer, UnauthenticatedConnectionsEndAtTheLimit) {
    struct Limit {
        Limit() { dun_server_set_authentication_limit(1); }
        ~Limit() { dun_server_set_authentication_limit(0); }
    } limit;
    EXPECT_EQ(dun_server_get_authentication_limit(), 1u);
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers, 2);
    ServerTestClient authenticated("SHA256-AES256", "secret");
    ASSERT_FALSE(authenticated.connect(address, nullptr));
    RawPeer silent(address);
    ASSERT_FALSE(silent.greeting) << silent.greeting.text();
    // The silent one is closed once its limit has passed.
    clientsv_t *connection = tr_get_connection(silent.transaction.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int ready = 0;
    while (ready == 0 && std::chrono::steady_clock::now() < deadline) ready = cs_wait_input(connection, 100000);
    ASSERT_NE(ready, 0) << "the silent connection was not closed";
    EXPECT_TRUE(ErrorStack(tr_receive_e(silent.transaction.get())));   // the end of its stream
    RawPeer next(address);
    EXPECT_FALSE(next.greeting) << next.greeting.text();
    ErrorStack ping = dun_trans_ping(dun_client_get_connection(authenticated.client));
    EXPECT_FALSE(ping) << ping.text();
}

// MaxClients counts clients that have authenticated: a connection still authenticating does
// not keep one out, and once the slot is taken the next connection is turned away.
TEST(StoreServer, MaxClientsTurnsTheNextClientAway) {
    LoopbackAddress address;
    RunningServer running(address.address(), two_vservers, 1);
    RawPeer silent(address);
    ASSERT_FALSE(silent.greeting) << silent.greeting.text();
    ServerTestClient authenticated("SHA256-AES256", "secret");
    ASSERT_FALSE(authenticated.connect(address, nullptr));
    RawPeer next(address);
    EXPECT_EQ(next.greeting.code(), 10023) << next.greeting.text();
}

// A peer through the greeting and Hello, which the master answers while it waits in the queue.
void through_hello(RawPeer &peer) {
    ASSERT_FALSE(peer.greeting) << peer.greeting.text();
    ErrorStack hello = peer.hello();
    ASSERT_FALSE(hello) << hello.text();
}

// A peer through Hello and SelectServer, which a place serves; it holds that place, stalling
// before Authenticate.
void go_on_to_a_place(RawPeer &peer) {
    ASSERT_NO_FATAL_FAILURE(through_hello(peer));
    ASSERT_FALSE(peer.select_server());
}

// A server with one place for connections still authenticating and `queued` more waiting for
// it; the test takes its holder to that place.
struct OnePlace {
    explicit OnePlace(uint32_t queued)
        : running(address.address(), two_vservers, 16, Admission{1, queued}), holder(address, 60) {}
    LoopbackAddress address;
    RunningServer running;
    RawPeer holder;
};

// Every place for connections still authenticating is held by one that went on and stalls
// before authenticating: the master answers another's "Hello" while it waits in the queue, and
// that connection goes on from the answer once a place is free (the holder gives it up past its
// fair time), through SelectServer and Authenticate.
TEST(StoreServer, AQueuedConnectionsHelloIsAnsweredAndItGoesOnFromThere) {
    OnePlace server(0);
    LoopbackAddress &address = server.address;
    RawPeer &holder = server.holder;
    ASSERT_NO_FATAL_FAILURE(go_on_to_a_place(holder));
    RawPeer queued(address, 60);
    ASSERT_NO_FATAL_FAILURE(through_hello(queued));
    EXPECT_FALSE(holder.closed_by_server()) << "the place was not held while the Hello was answered";
    ErrorStack selected = queued.select_server();
    ASSERT_FALSE(selected) << selected.text();
    dun_credential_t *credential = nullptr;
    ASSERT_FALSE(ErrorStack(dun_credential_create_from_strings("SHA256-AES256", "secret", &credential)));
    ErrorStack authenticated = dun_trans_authenticate(queued.transaction.get(), credential);
    EXPECT_FALSE(authenticated) << authenticated.text();
    dun_credential_destroy(credential);
}

// With the one place held and the queue of two full of connections whose "Hello" the master
// answered and that stall there, a newcomer waits in the listen queue until the older of them
// gives way past its fair time, as one that only answered the greeting does; the other stays.
TEST(StoreServer, AConnectionThatStallsAfterItsHelloGivesWayToANewcomer) {
    OnePlace server(2);
    LoopbackAddress &address = server.address;
    RawPeer &holder = server.holder;
    ASSERT_NO_FATAL_FAILURE(go_on_to_a_place(holder));
    RawPeer older(address, 60);
    ASSERT_NO_FATAL_FAILURE(through_hello(older));
    RawPeer newer(address, 60);
    ASSERT_NO_FATAL_FAILURE(through_hello(newer));
    RawPeer newcomer(address, 60);
    ASSERT_FALSE(newcomer.greeting) << "no room was made: " << newcomer.greeting.text();
    EXPECT_TRUE(older.closed_by_server(30000000));
    EXPECT_FALSE(newer.closed_by_server());
    EXPECT_FALSE(holder.closed_by_server());
}

}  // namespace
