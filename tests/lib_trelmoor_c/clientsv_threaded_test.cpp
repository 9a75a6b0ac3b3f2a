// Client/server connections over loopback pairs in one process. The server end is accepted
// from a listening socket on the test's own loopback address; a peer that must act while the
// connection under test waits runs on a thread of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/i_stream.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_net_addr.h"
#include "lib_trelmoor_c/trm_network_log.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tls_pki.h"

using net_test::Error;
using net_test::Listener;

namespace {

// Lets a unique_ptr end a connection through cs_destroy. The tests also call reset() on one end to
// play a peer that closes.
struct ConnectionDeleter {
    void operator()(clientsv_t *c) const {
        if (c != nullptr) cs_destroy(c);
    }
};
using Connection = std::unique_ptr<clientsv_t, ConnectionDeleter>;

// Takes over the rope and destroys it. The text is copied out first, because the pointer from
// rope_get_data must not be used after that.
std::string clientsv_text_of(rope_t *rope) {
    std::string text = rope_get_data(rope);
    rope_destroy(rope);
    return text;
}

// A connected pair: `client` from cs_connect, `server` from cs_accept.
struct ClientsvPair {
    // Members are built in this order and destroyed in reverse, so the listener exists before the
    // connect and outlives both ends.
    Listener listener;
    Connection client;
    Connection server;

    explicit ClientsvPair(uint64_t write_timeout_ms = 180000, log_t *log = nullptr) {
        // Without this, a write to a peer that has closed would raise SIGPIPE and end the test
        // process instead of returning an error.
        net_test::ignore_sigpipe();
        clientsv_t *c = nullptr;
        // Connecting before accepting works on one thread because the kernel completes the
        // connection in the listener's queue, and cs_accept then picks it up.
        Error connect_error = cs_connect(listener.host(), listener.port, write_timeout_ms, log, nullptr, &c);
        EXPECT_FALSE(connect_error) << connect_error.text();
        // On failure the pointer may still be null. A constructor cannot stop the test, so each
        // test checks both ends before using them.
        client.reset(c);
        clientsv_t *s = nullptr;
        Error accept_error = cs_accept(listener.socket.get(), write_timeout_ms, log, &s);
        EXPECT_FALSE(accept_error) << accept_error.text();
        server.reset(s);
    }
};

}  // namespace

TEST(ClientServer, EndsKnowEachOtherAndExchangeBytes) {
    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    clientsv_t *client = pair.client.get();
    clientsv_t *server = pair.server.get();
    EXPECT_EQ(cs_get_remote_port(client), pair.listener.port);
    EXPECT_EQ(cs_get_local_port(server), pair.listener.port);
    // The client's own port is chosen by the system, so it can only be checked by comparing what
    // the two ends say.
    EXPECT_EQ(cs_get_remote_port(server), cs_get_local_port(client));
    EXPECT_TRUE(trm_net_addr_compare(cs_get_remote_address(server), cs_get_local_address(client)));
    EXPECT_EQ(clientsv_text_of(cs_describe(client)), pair.listener.address.address() + ":" + std::to_string(pair.listener.port));
    cs_set_id(server, 42);
    EXPECT_EQ(cs_get_id(server), 42u);

    char none[1];
    // A read of zero bytes returns at once, though nothing has been sent that it could wait for.
    EXPECT_EQ(cs_read(client, none, 0), 0);

    // The greeting of a text protocol goes out through the output stream and comes in
    // through the input stream.
    os_write_line(cs_get_ostream(client), "DNIP-V1");
    // Both ends run on this thread: if bytes stayed behind on the client's side, the read below
    // would wait for ever.
    EXPECT_TRUE(cs_flush(client));
    std::string line;
    is_t *lexer = cs_get_lexer(server);
    while (is_peek(lexer) != '\n') line += static_cast<char>(is_next(lexer));
    // The loop only peeks at the line end. It has to be consumed here, or it would remain as the
    // next input.
    is_advance(lexer);
    EXPECT_EQ(line, "DNIP-V1");

    // The odd 17 bytes keep the size from being a multiple of the read buffer. The pattern i * 7
    // runs through all 256 byte values before repeating, so a small shift in the data shows.
    std::vector<char> big(3 * CLIENTSV_READ_BUFFER_SIZE + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The write may block once the socket buffers are full, and only the reads below empty them,
    // so it needs its own thread.
    std::thread writer([&] { EXPECT_TRUE(cs_write(server, big.data(), static_cast<int64_t>(big.size()))); });
    std::vector<char> got(big.size());
    // Small reads come from the read buffer, the large rest straight into ours.
    ASSERT_EQ(cs_read(client, got.data(), 10), 10);
    ASSERT_EQ(cs_read(client, got.data() + 10, static_cast<int64_t>(got.size()) - 10),
              static_cast<int64_t>(got.size()) - 10);
    // The join comes before the server's counter is read, since the writer thread updates it.
    writer.join();
    EXPECT_TRUE(got == big);
    EXPECT_EQ(cs_get_bytes_sent(server), big.size());
    EXPECT_EQ(cs_get_bytes_received(client), big.size());
    // Seven letters of the greeting and its line end; the bytes the client received do not count
    // here.
    EXPECT_EQ(cs_get_bytes_sent(client), 8u);

    // The 100 is a starting count that is subtracted from the bytes sent, so the text shows only
    // what went out beyond it.
    cs_observe_context_t observed{server, 100};
    char text[128] = {};
    Error observe_error = cs_observe_sent(&observed, text);
    EXPECT_EQ(std::string(text), std::to_string(big.size() - 100));
    EXPECT_FALSE(cs_has_read_error(client));
    EXPECT_EQ(cs_get_read_error(client), nullptr);
}

TEST(ClientServer, PeerClosingMidReadGivesAShortCount) {
    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_TRUE(cs_write(pair.server.get(), "0123456789", 10));
    // Bytes already sent still arrive ahead of the close, so the client gets all ten before it
    // learns of the end.
    pair.server.reset();
    char buffer[100];
    // The short count is returned instead of -1; the failure itself is kept and has to be asked
    // for.
    EXPECT_EQ(cs_read(pair.client.get(), buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    ASSERT_TRUE(cs_has_read_error(pair.client.get()));
    Error error = cs_get_read_error(pair.client.get());
    EXPECT_EQ(error.code(), TRM_ERROR_COMMUNICATION);
    const std::string peer = clientsv_text_of(cs_describe(pair.client.get()));
    // The entries run from the cause outwards, so the last one names the operation and the peer.
    // Other tests rely on this when they look at back().
    EXPECT_EQ(error.entries(), (std::vector<std::string>{"Socket has been closed at remote.",
                                                         "Error reading network socket: " + peer + "."}));
    // The input stream stops once a failure is kept.
    EXPECT_TRUE(is_eof(cs_get_lexer(pair.client.get())));
}

TEST(ClientServer, BytesHandedOutBeforeACloseAreCounted) {
    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_TRUE(cs_write(pair.server.get(), "abcdefghij", 10));
    pair.server.reset();
    char buffer[64];
    // The first read fills the read buffer with all ten bytes and hands out five.
    ASSERT_EQ(cs_read(pair.client.get(), buffer, 5), 5);
    // The next one hands out the other five before the socket reports the close: they are
    // counted, and the close follows.
    EXPECT_EQ(cs_read(pair.client.get(), buffer, 20), 5);
    EXPECT_EQ(std::string(buffer, 5), "fghij");
    // A close with nothing left to hand out gives 0, unlike the deadline failure further down,
    // which gives -1.
    EXPECT_EQ(cs_read(pair.client.get(), buffer, 20), 0);
}

TEST(ClientServer, ReadWithATimeOut) {
    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[16];
    int64_t count = -1;
    // The result tells how the read ended: -2 for time run out, 0 for the full length, -1 for a
    // failure. The count is set in each case.
    EXPECT_EQ(cs_read_timeout(pair.client.get(), buffer, 10, 20000, &count), -2);
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(cs_write(pair.server.get(), "abc", 3));
    // The three bytes are handed out although the time ran out. They do not come again: the next
    // read takes four of the ten new bytes and leaves six, not nine.
    EXPECT_EQ(cs_read_timeout(pair.client.get(), buffer, 10, 200000, &count), -2);
    EXPECT_EQ(count, 3);
    ASSERT_TRUE(cs_write(pair.server.get(), "0123456789", 10));
    EXPECT_EQ(cs_read_timeout(pair.client.get(), buffer, 4, 5'000'000, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(cs_wait_input(pair.client.get(), 0), 1);   // six bytes wait in the read buffer
    EXPECT_EQ(cs_poll(pair.server.get()), 0);
    // A close ends a timed read as a failure; the bytes that came are counted.
    pair.server.reset();
    EXPECT_EQ(cs_read_timeout(pair.client.get(), buffer, 10, 5'000'000, &count), -1);
    EXPECT_EQ(count, 6);
}

TEST(ClientServer, WriteGivesUpOnAPeerThatDoesNotRead) {
    ClientsvPair pair(300);
    ASSERT_TRUE(pair.client && pair.server);
    // 64 MiB is meant to be far more than the socket buffers take, so the write stalls and the 300
    // ms limit given to the pair ends it.
    std::vector<char> block(64 << 20, 'w');
    EXPECT_FALSE(cs_write(pair.client.get(), block.data(), static_cast<int64_t>(block.size())));
    Error error = cs_get_write_error(pair.client.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), TRM_ERROR_COMMUNICATION);
    const std::string entry = error.entries().back();
    const std::string peer = clientsv_text_of(cs_describe(pair.client.get()));
    // rfind with position 0 tests for a prefix. The byte counts in the message depend on the
    // socket buffers, so only the fixed parts are compared.
    EXPECT_EQ(entry.rfind("Timeout after ", 0), 0u) << entry;
    EXPECT_NE(entry.find("bytes to network socket: " + peer + "."), std::string::npos) << entry;
    // Writes through the output stream stop once a failure is kept.
    const uint64_t sent = cs_get_bytes_sent(pair.client.get());
    os_write_string(cs_get_ostream(pair.client.get()), "more");
    EXPECT_EQ(cs_get_bytes_sent(pair.client.get()), sent);
}

TEST(ClientServer, DeadlineEndsAWaitingRead) {
    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    cs_set_timeout(pair.client.get(), 1);
    char buffer[8];
    // Nobody writes, so only the deadline can end this read.
    EXPECT_EQ(cs_read(pair.client.get(), buffer, sizeof buffer), -1);
    Error error = cs_get_read_error(pair.client.get());
    EXPECT_EQ(error.entries().back(), "Error reading network socket: connection terminated.");
    // The deadline failure does not break the connection: once the deadline is cleared, the next
    // byte is read normally.
    cs_clear_timeout(pair.client.get());
    ASSERT_TRUE(cs_write(pair.server.get(), "x", 1));
    EXPECT_EQ(cs_read(pair.client.get(), buffer, 1), 1);
}

TEST(ClientServer, TerminationGivesAConnectionADeadline) {
    // The termination request applies to the whole process and would reach later tests, so it is
    // made in a child. Results come back as text, because a failed check in the child would not
    // count in the parent.
    const auto result = trelmoor_test::run_in_child([](int report) {
        ClientsvPair pair;
        ms_request_soft_terminate(SIGINT);
        // The byte is sent first so that the read has something to return and does not wait.
        cs_write(pair.server.get(), "z", 1);
        char byte = 0;
        const bool read = cs_read(pair.client.get(), &byte, 1) == 1;
        // The deadline lies about 30 seconds ahead.
        const int64_t ahead = dt_diff(pair.client->deadline.load(), dt_now());
        // The range from 28 to 30 leaves a slow machine two seconds between setting the deadline
        // and looking at it.
        const std::string line = std::to_string(read) + " " + std::to_string(ahead >= 28 && ahead <= 30) + "\n";
        (void)!write(report, line.data(), line.size());
        return 0;
    });
    EXPECT_TRUE(result.exited(0));
    EXPECT_EQ(result.output, "1 1\n");
}

TEST(ClientServer, DescribesAnIPv6Peer) {
    trm_socket_t *raw = nullptr;
    // Port 0 lets the system choose a free port, which is asked for below.
    Error listen_error = trm_socket_listen("::1", 0, 4, 0, TRM_SOCKET_REUSEADDR, &raw);
    // The socket gets its owner before the skip, so every way out of the test releases it.
    net_test::Socket listener(raw);
    if (listen_error) GTEST_SKIP() << "no IPv6 loopback here: " << listen_error.text();
    const uint16_t port = net_test::local_port(listener.get());
    clientsv_t *c = nullptr;
    Error connect_error = cs_connect("::1", port, 1000, nullptr, nullptr, &c);
    Connection client(c);
    if (connect_error) GTEST_SKIP() << "IPv6 hidden by the resolver here: " << connect_error.text();
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(clientsv_text_of(cs_describe(client.get())), "[::1]:" + std::to_string(port));
}

TEST(ClientServer, NetworkLogFollowsItsLevel) {
    // The callback is passed as a plain function pointer, so the lambda can capture nothing;
    // static variables are how it reaches the list and its lock.
    static std::mutex lines_mutex;
    static std::vector<std::pair<int, std::string>> lines;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(
        log,
        [](void *, int level, const char *, const char *prefix, const char *, const char *, int, const char *message) {
            std::lock_guard<std::mutex> lock(lines_mutex);
            lines.emplace_back(level, std::string(prefix ? prefix : "") + "|" + message);
        },
        nullptr);
    {
        // The inner block destroys both connections before the lines are examined without the lock
        // and before the log they use is destroyed.
        ClientsvPair pair(1000, log);
        ASSERT_TRUE(pair.client && pair.server);
        char byte;
        ASSERT_TRUE(cs_write(pair.server.get(), "a", 1));
        ASSERT_EQ(cs_read(pair.client.get(), &byte, 1), 1);
        EXPECT_TRUE(lines.empty());   // level 11: nothing

        trm_network_log_set_level(0);
        ASSERT_TRUE(cs_write(pair.server.get(), "b", 1));
        ASSERT_EQ(cs_read(pair.client.get(), &byte, 1), 1);
        // The level belongs to the process, not to this log, so it is put back for the tests that
        // follow.
        trm_network_log_set_level(11);
    }
    bool raw_read_logged = false;
    for (const auto &[level, text] : lines) {
        EXPECT_EQ(text.rfind("{CS}|", 0), 0u) << text;
        // One byte was asked for, yet the socket read tries for 65536, because it fills the read
        // buffer and not the caller's.
        if (level == 0 && text.find("[raw_read()] Attempted to read 65536 bytes, actually read 1 bytes") != std::string::npos) {
            raw_read_logged = true;
            // "hh:mm:ss.mmm- " before the text.
            EXPECT_EQ(text[5 + 2], ':');
            EXPECT_EQ(text[5 + 8], '.');
            EXPECT_EQ(text.substr(5 + 12, 2), "- ");
        }
    }
    EXPECT_TRUE(raw_read_logged);
    log_destroy(log);
}

TEST(ClientServer, TlsUpgradeBetweenExchanges) {
    kestran::test::TlsTestPki pki;
    const std::string server_dir = pki.make_tls_dir("server", "127.0.0.2");
    const std::string client_dir = pki.make_tls_dir("client", "client");
    trm_secure_context_t *server_context = nullptr;
    trm_secure_context_t *client_context = nullptr;
    Error e1 = trm_secure_socket_context_create((server_dir + "/cacert.pem").c_str(), (server_dir + "/cert.pem").c_str(),
                                                (server_dir + "/key.pem").c_str(), nullptr, &server_context);
    Error e2 = trm_secure_socket_context_create((client_dir + "/cacert.pem").c_str(), (client_dir + "/cert.pem").c_str(),
                                                (client_dir + "/key.pem").c_str(), nullptr, &client_context);
    ASSERT_TRUE(server_context && client_context);

    ClientsvPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    // Plain greeting first; a byte left unread refuses the upgrade.
    ASSERT_TRUE(cs_write(pair.server.get(), "hi!", 3));
    char buffer[4];
    // Two of three bytes are taken, so "!" stays in the read buffer. It arrived as plain text and
    // would be out of place in a secured stream.
    ASSERT_EQ(cs_read(pair.client.get(), buffer, 2), 2);
    Error refused = cs_secure_client(pair.client.get(), client_context);
    EXPECT_EQ(refused.entries(), std::vector<std::string>{"Error securing socket: Clientsv read buffer is not empty."});
    EXPECT_EQ(refused.code(), TRM_ERROR_COMMUNICATION);
    // The refusal left the connection usable as plain: the last byte is read, the buffer is empty,
    // and the upgrade below can go ahead.
    ASSERT_EQ(cs_read(pair.client.get(), buffer, 1), 1);

    Error server_error;
    // Each side of a TLS handshake waits for the other, so the server's half runs on a thread. It
    // writes server_error, which is read only after the join.
    std::thread server_side([&] {
        server_error = cs_secure_server(pair.server.get(), server_context);
        if (!server_error) {
            char ping[4];
            if (cs_read(pair.server.get(), ping, 4) == 4) cs_write(pair.server.get(), ping, 4);
        }
        Error end = cs_unsecure(pair.server.get());
    });
    Error client_error = cs_secure_client(pair.client.get(), client_context);
    EXPECT_FALSE(client_error) << client_error.text();
    EXPECT_TRUE(cs_is_secure(pair.client.get()));
    EXPECT_TRUE(cs_write(pair.client.get(), "ping", 4));
    EXPECT_EQ(cs_read(pair.client.get(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    Error end = cs_unsecure(pair.client.get());
    server_side.join();
    EXPECT_FALSE(server_error) << server_error.text();
    EXPECT_FALSE(cs_is_secure(pair.client.get()));
    // The contexts are released only after both ends have left TLS and the server thread has
    // finished.
    trm_secure_socket_context_destroy(server_context);
    trm_secure_socket_context_destroy(client_context);
}
