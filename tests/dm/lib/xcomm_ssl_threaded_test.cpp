// Tests of TLS on xcomm connections over loopback: a management-style client (one
// connection, 36 bytes read ahead) against an xcomm server endpoint served on its own
// thread, and against TLS peers driven by hand. Certificates are made for each test's own
// loopback address by a test CA; 127.0.0.1 is where the server always answers plain.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "dm/inc/dm_tls.h"
#include "dm/inc/socket_interface.h"
#include "dm/inc/socket_ssl.h"
#include "dm/inc/socket_ssl_compressed.h"
#include "dm/inc/xcomm.h"
#include "dm/inc/xcomm_ssl.h"
#include "dm/lib/socket_compression_header.h"
#include "tests/dm/lib/xcomm_test_support.h"
#include "tests/support/tls_pki.h"

namespace xcomm_test {
namespace {

using kestran::test::LoopbackAddress;
using kestran::test::TlsTestPki;

constexpr int kPeek = XCOMM_HDR_SIZE + 12;   // the management client's read-ahead

std::string ssl_pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 11)) >> 1);
    return s;
}

// ---- An xcomm server endpoint with TLS -------------------------------------------------------

// Serves like the test appliance: TLS from a directory (optionally required), the
// management read-ahead, each request answered with its payload reversed.
class TlsServer {
public:
    struct Options {
        std::string tls_dir;   // empty: no TLS configured
        bool required = false;
        int batch = XCOMM_DEFAULT_BATCH;
        uint16_t port = kPort;
        int peek_sz = kPeek;
        // The reply's payload for a request's; empty: the request's payload reversed.
        std::function<std::string(const std::string &)> answer = {};
        bool compress = false;   // TLS configured with compression allowed
    };

    TlsServer(const std::string &address, Options options) : answer_(options.answer) {
        EXPECT_EQ(xcomm_ctx_init(&ctx_), 0);
        std::string name = name_of(address, options.port);
        EXPECT_EQ(xcomm_endp_init(&ctx_, &endp_, name.data(), 4, 64, htons(options.port), 0), 0);
        endp_.peek_sz = options.peek_sz;
        endp_.batch = options.batch;
        if (!options.tls_dir.empty()) {
            EXPECT_EQ(xcomm_ssl_initialize_config(options.tls_dir.c_str(), &endp_, options.compress),
                      0);
            if (options.required) endp_.ssl_flags |= XCOMM_SSL_REQUIRED;
        }
        listen_rc_ = xcomm_endp_listen(&ctx_, &endp_);
        if (listen_rc_ == 0) start();
    }
    ~TlsServer() { stop(); }

    int listen_rc() const { return listen_rc_; }
    // Listens again (after a failed first attempt) and starts serving.
    int listen_again() {
        listen_rc_ = xcomm_endp_listen(&ctx_, &endp_);
        if (listen_rc_ == 0) start();
        return listen_rc_;
    }
    void stop() {
        if (!thread_.joinable()) {
            if (!stopped_) xcomm_ctx_shutdown(&ctx_);
            stopped_ = true;
            return;
        }
        stop_ = true;
        thread_.join();
        xcomm_ctx_shutdown(&ctx_);
        stopped_ = true;
    }
    int requests() const { return requests_; }
    // Results of failed waits (negative codes other than the timeout), in order.
    std::vector<int> errors() {
        std::lock_guard<std::mutex> g(errors_mutex_);
        return errors_;
    }

    xcomm_ctx_t ctx_{};
    xcomm_endp_t endp_{};

private:
    void start() {
        thread_ = std::thread([this] { serve(); });
    }
    void serve() {
        while (!stop_) {
            xcomm_msg_t *msg = nullptr;
            timeval limit{0, 20000};
            const int rc = xcomm_endp_wait(&ctx_, &endp_, &msg, &limit, 0);
            if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) {
                std::lock_guard<std::mutex> g(errors_mutex_);
                errors_.push_back(rc);
            }
            if (rc < 0 || !msg) continue;
            if (msg->hdr.type == XCOMM_MSG_REQUEST && msg->status == XCOMM_MSG_DONE) {
                ++requests_;
                const std::string request = payload_of(msg);
                xcomm_msg_t *rsp = make_msg(XCOMM_MSG_REPLY,
                                            answer_ ? answer_(request) : reversed(request),
                                            msg->hdr.tag);
                rsp->hdr.rpc_id = msg->hdr.rpc_id;
                rsp->fd = msg->fd;
                if (xcomm_send_msg(&ctx_, &endp_, rsp, 0) != 0) xcomm_release_msg(rsp);
            }
            xcomm_release_msg(msg);
        }
    }

    std::function<std::string(const std::string &)> answer_;
    int listen_rc_ = 0;
    bool stopped_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex errors_mutex_;
    std::vector<int> errors_;
};

// A management-style client with TLS from a directory, required unless told otherwise.
struct TlsClient : Client {
    explicit TlsClient(const std::string &tls_dir, bool required = true, bool compress = false)
        : Client(256, kPeek) {
        if (tls_dir.empty()) return;
        EXPECT_EQ(xcomm_ssl_initialize_config(tls_dir.c_str(), &endp, compress), 0);
        if (required) endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    }

    // Sends payload as a request and waits for the reply; "" with a failure when none came.
    ::testing::AssertionResult round_trip(const std::string &payload) {
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, payload);
        int rc = send(req);
        if (rc != 0) {
            xcomm_release_msg(req);
            return ::testing::AssertionFailure() << "send: " << rc;
        }
        rc = wait(req);
        if (rc != 0 || req->status != XCOMM_MSG_DONE || !req->reply) {
            take(req);
            int status = req->status;
            release(req);
            return ::testing::AssertionFailure() << "wait: " << rc << " status " << status;
        }
        bool same = payload_of(req->reply) == reversed(payload);
        release(req);
        if (!same) return ::testing::AssertionFailure() << "reply differs";
        return ::testing::AssertionSuccess();
    }
};

// Messages from a few bytes to 1 MiB round-trip on the client's connection, and its stream
// counts them all.
void round_trip_every_size(TlsClient &client, TlsServer &server) {
    const int before = server.requests();
    for (size_t size : {12u, 4108u, 16384u + 12u, 300000u, 1u << 20}) {
        EXPECT_TRUE(client.round_trip(ssl_pattern(size, static_cast<unsigned>(size)))) << size;
    }
    EXPECT_EQ(server.requests(), before + 5);
    dm::lib::socket::Interface *stream = client.fd()->stream;
    EXPECT_GT(stream->sent(), (1u << 20) + 300000u);
    EXPECT_GT(stream->received(), (1u << 20) + 300000u);
    EXPECT_EQ(stream->available(), 0);
}

// Sets the process-wide host check for the life of the object.
class HostCheck {
public:
    explicit HostCheck(int on) : old_(dm_get_tls_host_check()) { dm_set_tls_host_check(on); }
    ~HostCheck() { dm_set_tls_host_check(old_); }

private:
    int old_;
};

// True when one line of the log holds both texts.
bool has_line(LogCapture &log, const std::string &a, const std::string &b) {
    for (const LogLine &l : log.lines())
        if (l.text.find(a) != std::string::npos && l.text.find(b) != std::string::npos) return true;
    return false;
}

// A loopback port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port_on_loopback_one() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = inet_address("127.0.0.1", 0);
    socklen_t len = sizeof sa;
    if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(s);
    return ntohs(sa.sin_port);
}

// ---- TLS peers driven by hand -------------------------------------------------------------

SSL_CTX *raw_ctx(const std::string &dir, int min_version, int max_version, const char *ciphers) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (dir + "/cacert.pem").c_str(), nullptr);
    return ctx;
}

// Reads from a session until n bytes have come or the session fails (the socket has a
// receive timeout, so a peer that never sends ends the read).
std::string ssl_read_n(SSL *ssl, size_t n) {
    std::string out(n, '\0');
    size_t at = 0;
    while (at < n) {
        int rc = SSL_read(ssl, out.data() + at, static_cast<int>(n - at));
        if (rc <= 0) break;
        at += static_cast<size_t>(rc);
    }
    out.resize(at);
    return out;
}

void set_receive_timeout(int fd) {
    timeval tv{kDeadlineMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A client written by hand: it asks for TLS with the capabilities given and, when the
// server agrees, shakes hands with a session of its own, which the test then writes and
// reads directly. Its reads give up after the deadline.
class RawTlsClient {
public:
    RawTlsClient(const std::string &address, const std::string &dir, uint16_t caps = XCOMM_CAP_TLS)
        : conn_(RawConn::connect_to(address, kPort)),
          answer_(raw_negotiate_as_client(conn_, XCOMM_NEG_RPC_TLS, caps)),
          ctx_(raw_ctx(dir, TLS1_2_VERSION, TLS1_3_VERSION, "AES256-SHA256")),
          ssl_(SSL_new(ctx_)) {
        set_receive_timeout(conn_.fd());
        SSL_set_fd(ssl_, conn_.fd());
        connected_ = answer_.rpc_id == XCOMM_NEG_RPC_TLS && SSL_connect(ssl_) == 1;
    }
    ~RawTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ERR_clear_error();
    }
    RawTlsClient(const RawTlsClient &) = delete;
    RawTlsClient &operator=(const RawTlsClient &) = delete;

    bool connected() const { return connected_; }
    const xcomm_hdr_t &answer() const { return answer_; }
    SSL *ssl() const { return ssl_; }
    int fd() const { return conn_.fd(); }

private:
    RawConn conn_;
    xcomm_hdr_t answer_;
    SSL_CTX *ctx_;
    SSL *ssl_;
    bool connected_ = false;
};

// ---- The fixture ----------------------------------------------------------------------------

class XcommTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);   // a raw peer that dies mid-write must not take the test along
        pki_ = new TlsTestPki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // A new TLS directory of the test CA with a certificate for name.
    std::string tls_dir(const std::string &name) {
        return pki_->make_tls_dir("d" + std::to_string(next_dir_++), name);
    }
    std::string server_dir() {
        if (server_dir_.empty()) server_dir_ = tls_dir(address_.address());
        return server_dir_;
    }
    std::string client_dir() {
        if (client_dir_.empty()) client_dir_ = tls_dir("kestran-client");
        return client_dir_;
    }
    std::string address() const { return address_.address(); }
    std::string remote() const { return name_of(address_.address()); }

    static TlsTestPki *pki_;
    static int next_dir_;
    LoopbackAddress address_;
    std::string server_dir_;
    std::string client_dir_;
};
TlsTestPki *XcommTls::pki_ = nullptr;
int XcommTls::next_dir_ = 0;

// ---- Handshake and data -----------------------------------------------------------------------

TEST_F(XcommTls, HandshakeThenMessagesOfEverySizeRoundTrip) {
    LogCapture log;   // first: it outlives every server thread of the test
    lib_verbose = 1;
    TlsServer server(address(), {server_dir()});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_dir());
    ASSERT_EQ(client.open(remote()), 0);

    xcomm_fd_t *fd = client.fd();
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->ssl, nullptr);
    ASSERT_NE(fd->stream, nullptr);
    EXPECT_GE(SSL_version(fd->ssl), TLS1_2_VERSION);
    EXPECT_EQ(log.count("SSL TLS ctx initialized OK"), 2u);   // client and server
    EXPECT_EQ(log.count(" OK\n"), 3u) << "the two contexts and the client's handshake";
    EXPECT_EQ(log.count(remote() + " TLS 1.3 OK"), 1u);

    // Exact-length reads across TLS records: each message is read in pieces (header,
    // read-ahead, body) while the records are cut at 16 KiB, and the largest bodies are
    // longer than what the stream's buffer holds at once.
    round_trip_every_size(client, server);
}

TEST_F(XcommTls, ServerThatRequiresTlsUpgradesAClientThatOnlyCanUseIt) {
    TlsServer server(address(), {server_dir(), true});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_dir(), /*required=*/false);
    ASSERT_EQ(client.open(remote()), 0);
    ASSERT_NE(client.fd()->stream, nullptr);
    EXPECT_TRUE(client.round_trip(ssl_pattern(4108, 1)));
}

TEST_F(XcommTls, ClientThatOnlyCanUseTlsTalksPlainToAServerThatDoesNotRequireIt) {
    TlsServer server(address(), {server_dir()});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_dir(), /*required=*/false);
    ASSERT_EQ(client.open(remote()), 0);
    EXPECT_EQ(client.fd()->ssl, nullptr);
    EXPECT_TRUE(client.round_trip(ssl_pattern(4108, 2)));
}

TEST_F(XcommTls, TlsOneTwoUsesTheOneCipherAndOthersAreRefused) {
    LogCapture log;   // first: it outlives every server thread of the test
    struct Case {
        const char *what;
        int max_version;
        const char *ciphers;
        bool ok;
    };
    const Case cases[] = {
        {"TLS 1.2 with AES256-SHA256", TLS1_2_VERSION, "AES256-SHA256", true},
        {"TLS 1.2 with another cipher only", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", false},
        {"TLS 1.1 only", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
    };
    RawListener listener(address(), kPort);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t failures_before = log.count("SSL_connect to " + remote() + " failed");
        SSL_CTX *ctx = raw_ctx(server_dir(), TLS1_VERSION, c.max_version, c.ciphers);
        std::thread peer([&] {
            RawConn conn = listener.accept();
            raw_negotiate_as_server(conn, XCOMM_NEG_RPC_TLS);
            set_receive_timeout(conn.fd());
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, conn.fd());
            if (SSL_accept(ssl) == 1) {
                // Wait for the client to close: its close notification or end of file.
                char b;
                SSL_read(ssl, &b, 1);
            }
            SSL_free(ssl);
            ERR_clear_error();
        });
        {
            TlsClient client(client_dir());
            const int rc = client.open(remote());
            if (c.ok) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(SSL_version(client.fd()->ssl), TLS1_2_VERSION);
                EXPECT_STREQ(SSL_get_cipher_name(client.fd()->ssl), "AES256-SHA256");
            } else {
                EXPECT_EQ(rc, XCOMM_ERR_NEGOTIATE);
                EXPECT_EQ(log.count("SSL_connect to " + remote() + " failed"), failures_before + 1);
                EXPECT_EQ(client.fd()->stream, nullptr);
            }
        }   // the client shuts its endpoint down, with or without a stream
        peer.join();
        SSL_CTX_free(ctx);
    }
}

// ---- Where TLS is not had ------------------------------------------------------------------

TEST_F(XcommTls, PlainOnlyServerFailsAClientThatRequiresTls) {
    LogCapture log;   // first: it outlives every server thread of the test
    {
        // Our own server without TLS refuses the request for it and closes.
        TlsServer server(address(), {});
        ASSERT_EQ(server.listen_rc(), 0);
        TlsClient client(client_dir());
        EXPECT_EQ(client.open(remote()), XCOMM_ERR_NEGOTIATE);
        EXPECT_TRUE(Server::eventually(
            [&] { return log.count("requires SSL but it is not enabled on this server") == 1; }));
    }
    {
        // A server that answers plain all the same.
        RawListener listener(address(), kPort);
        std::thread peer([&] {
            RawConn conn = listener.accept();
            raw_negotiate_as_server(conn, XCOMM_NEG_RPC_PLAIN);
            conn.sees_close();
        });
        {
            TlsClient client(client_dir());
            EXPECT_EQ(client.open(remote()), XCOMM_ERR_NEGOTIATE);
            EXPECT_EQ(log.count("SSL not supported by server\n"), 1u);
        }
        peer.join();
    }
}

TEST_F(XcommTls, LoopbackOneIsServedPlainWhatever) {
    LogCapture log;   // first: it outlives every server thread of the test
    // 127.0.0.1 is not the test's own address: the port is one that is free just now.
    const uint16_t port = free_port_on_loopback_one();
    const std::string name = name_of("127.0.0.1", port);
    TlsServer server("127.0.0.1", {tls_dir("127.0.0.1"), /*required=*/true, 16, port});
    ASSERT_EQ(server.listen_rc(), 0);
    {
        // A client that requires TLS asks for it and is answered plain.
        TlsClient client(client_dir());
        EXPECT_EQ(client.open(name), XCOMM_ERR_NEGOTIATE);
        EXPECT_EQ(log.count("SSL not supported by server\n"), 1u);
    }
    {
        // One that only can use TLS talks plain, even to a server that requires it.
        TlsClient client(client_dir(), /*required=*/false);
        ASSERT_EQ(client.open(name), 0);
        EXPECT_EQ(client.fd()->ssl, nullptr);
        EXPECT_TRUE(client.round_trip(ssl_pattern(4108, 3)));
    }
}

// ---- Missing files ------------------------------------------------------------------------

// Removes the key of a TLS directory and returns it, to be put back later.
std::string take_key(const std::string &dir) {
    std::string key = kestran::test::read_file(dir + "/key.pem");
    if (::unlink((dir + "/key.pem").c_str()) != 0) ADD_FAILURE() << "cannot remove the key";
    return key;
}

TEST_F(XcommTls, MissingKeyFailsTheContextAndALaterHandshakeBuildsItAgain) {
    LogCapture log;   // first: it outlives every server thread of the test
    const std::string dir = client_dir();
    const std::string key = take_key(dir);

    TlsServer server(address(), {server_dir()});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(dir);
    EXPECT_EQ(client.open(remote()), XCOMM_ERR_NEGOTIATE);
    EXPECT_EQ(log.count("xcomm_ssl_initialize_ctx: Can't read SSL keyfile " + dir + "/key.pem\n"), 1u);
    EXPECT_EQ(log.count("xcomm_ssl_connect: xcomm_ssl_initialize_ctx failed, keyfile=" + dir +
                        "/key.pem rc=-722\n"),
              1u);
    EXPECT_EQ(client.endp.ssl_ctx, nullptr);   // nothing half-built is kept
    EXPECT_EQ(xcomm_ssl_initialize_ctx(&client.endp), XCOMM_ERR_AUTH);

    // Once the key is there, the next attempt builds the context.
    kestran::test::write_file(dir + "/key.pem", key);
    EXPECT_EQ(xcomm_ssl_initialize_ctx(&client.endp), 0);
    EXPECT_NE(client.endp.ssl_ctx, nullptr);
    TlsClient again(dir);
    ASSERT_EQ(again.open(remote()), 0);
    EXPECT_TRUE(again.round_trip(ssl_pattern(100, 4)));
}

TEST_F(XcommTls, ServerWithoutItsKeyCannotListenUntilTheKeyIsThere) {
    LogCapture log;   // first: it outlives every server thread of the test
    const std::string dir = server_dir();
    const std::string key = take_key(dir);
    TlsServer server(address(), {dir});
    EXPECT_EQ(server.listen_rc(), XCOMM_ERR_AUTH);
    EXPECT_EQ(log.count("Can't read SSL keyfile"), 1u);

    kestran::test::write_file(dir + "/key.pem", key);
    ASSERT_EQ(server.listen_again(), 0);
    TlsClient client(client_dir());
    ASSERT_EQ(client.open(remote()), 0);
    EXPECT_TRUE(client.round_trip(ssl_pattern(100, 5)));
}

// ---- Whom the client trusts ---------------------------------------------------------------

TEST_F(XcommTls, ServerCertificateMustNameTheHostUnlessTheCheckIsOff) {
    LogCapture log;   // first: it outlives every server thread of the test
    struct Case {
        const char *what;
        std::string cert_name;   // "" stands for the test's own address
        bool ok_with_check;
    };
    const Case cases[] = {
        {"the address connected to", "", true},
        {"another address", "127.0.0.254", false},
        {"a host name", "appliance.invalid", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackAddress own;
        const std::string dir = tls_dir(c.cert_name.empty() ? own.address() : c.cert_name);
        TlsServer server(own.address(), {dir});
        ASSERT_EQ(server.listen_rc(), 0);
        {
            TlsClient client(client_dir());
            const int rc = client.open(name_of(own.address()));
            if (c.ok_with_check) {
                ASSERT_EQ(rc, 0);
                EXPECT_TRUE(client.round_trip(ssl_pattern(64, 6)));
            } else {
                EXPECT_EQ(rc, XCOMM_ERR_NEGOTIATE);
                EXPECT_TRUE(has_line(log, "SSL_connect to " + name_of(own.address()) + " failed",
                                     "IP address mismatch"));
            }
        }
        {
            HostCheck off(0);
            TlsClient client(client_dir());
            ASSERT_EQ(client.open(name_of(own.address())), 0);
            EXPECT_TRUE(client.round_trip(ssl_pattern(64, 7)));
        }
    }
}

TEST_F(XcommTls, RevokedServerCertificateIsRefusedWhenTheClientHasTheList) {
    LogCapture log;   // first: it outlives every server thread of the test
    const std::string revoked = tls_dir(address());
    const std::string revoked_name = "d" + std::to_string(next_dir_ - 1);
    const std::string good = server_dir();
    pki_->revoke(revoked_name);
    const std::string with_crl = tls_dir("kestran-client");
    pki_->write_crl(with_crl);

    {
        TlsServer server(address(), {revoked});
        ASSERT_EQ(server.listen_rc(), 0);
        {
            TlsClient client(with_crl);
            EXPECT_EQ(client.open(remote()), XCOMM_ERR_NEGOTIATE);
            EXPECT_TRUE(has_line(log, "SSL_connect to " + remote() + " failed", "certificate revoked"));
        }
        // Without the list the same certificate still passes the chain check.
        TlsClient client(client_dir());
        ASSERT_EQ(client.open(remote()), 0);
    }
    // The list refuses only what it names.
    TlsServer server(address(), {good});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(with_crl);
    ASSERT_EQ(client.open(remote()), 0);
    EXPECT_TRUE(client.round_trip(ssl_pattern(64, 8)));
}

TEST_F(XcommTls, CertificatesOfAnotherAuthorityAreRefusedBothWays) {
    LogCapture log;   // first: it outlives every server thread of the test
    TlsTestPki other("Another CA");
    {
        // The server's certificate is not signed by the client's CA.
        TlsServer server(address(), {other.make_tls_dir("server", address())});
        ASSERT_EQ(server.listen_rc(), 0);
        TlsClient client(client_dir());
        EXPECT_EQ(client.open(remote()), XCOMM_ERR_NEGOTIATE);
        EXPECT_EQ(log.count("SSL_connect to " + remote() + " failed"), 1u);
    }
    // The client's certificate is not signed by the server's CA: the server refuses it. The
    // client learns that at its first read at the latest; no request gets through.
    const std::string client_of_other = other.make_tls_dir("client", "kestran-client");
    kestran::test::write_file(client_of_other + "/cacert.pem",
                              kestran::test::read_file(pki_->ca_cert()));
    TlsServer server(address(), {server_dir()});
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_of_other);
    if (client.open(remote()) == 0) { EXPECT_FALSE(client.round_trip(ssl_pattern(64, 9))); }
    EXPECT_EQ(server.requests(), 0);
}

// ---- The connection's end ------------------------------------------------------------------

TEST_F(XcommTls, ServerGoingAwayFailsThePendingRequest) {
    // Writes to the departed peer (the request, the close notification) must come back as
    // errors: with the default action of SIGPIPE, a signal would end the test program.
    struct SigpipeDefault {
        SigpipeDefault() { signal(SIGPIPE, SIG_DFL); }
        ~SigpipeDefault() { signal(SIGPIPE, SIG_IGN); }
    } sigpipe_default;
    auto server = std::make_unique<TlsServer>(address(), TlsServer::Options{server_dir()});
    ASSERT_EQ(server->listen_rc(), 0);
    TlsClient client(client_dir());
    ASSERT_EQ(client.open(remote()), 0);
    ASSERT_TRUE(client.round_trip(ssl_pattern(64, 10)));
    server.reset();   // closes its side with the TLS close notification

    // The request fails either as it is written (the peer is gone) or while its reply is
    // awaited (the close notification arrives); then it is handed back cancelled.
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, ssl_pattern(64, 11));
    int rc = client.send(req);
    if (rc == 0) {
        EXPECT_LT(client.wait(req), 0);
        ASSERT_TRUE(client.take(req));
        EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
    } else {
        EXPECT_LT(rc, 0);
    }
    Client::release(req);
    EXPECT_EQ(client.endp.active_fds, 0);
}

// A peer may put the end of one message and another whole message into what the server
// reads at once; the bytes the stream then holds must be served without waiting for the
// socket, even when the server has used up its batch.
TEST_F(XcommTls, BytesAlreadyReadAreServedPastTheBatch) {
    TlsServer server(address(), {server_dir(), false, /*batch=*/1});
    ASSERT_EQ(server.listen_rc(), 0);

    RawTlsClient peer(address(), client_dir());
    ASSERT_TRUE(peer.connected());
    SSL *ssl = peer.ssl();

    // Two records sent with one write: an acknowledgement of nothing (harmless), then a
    // request whose header, read-ahead and 12-byte payload share one record.
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    auto ack = hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, 0, 1));
    const std::string payload = ssl_pattern(12, 12);
    auto req = message_bytes(make_hdr(XCOMM_MSG_REQUEST, 12, 0, 0, 2, 0x77), payload);
    ASSERT_EQ(SSL_write(ssl, ack.data(), static_cast<int>(ack.size())), 24);
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 36);
    char *bytes = nullptr;
    const long n = BIO_get_mem_data(out, &bytes);
    ASSERT_EQ(::send(peer.fd(), bytes, static_cast<size_t>(n), MSG_NOSIGNAL), n);

    // The reply comes back: header, then the payload reversed.
    std::string reply = ssl_read_n(ssl, XCOMM_HDR_SIZE + payload.size());
    ASSERT_EQ(reply.size(), XCOMM_HDR_SIZE + payload.size()) << "the request was not served";
    xcomm_hdr_t h{};
    xcomm_hdr_decode(nullptr, reinterpret_cast<const uint8_t *>(reply.data()), &h);
    EXPECT_EQ(h.type, XCOMM_MSG_REPLY);
    EXPECT_EQ(h.tag, 0x77u);
    EXPECT_EQ(reply.substr(XCOMM_HDR_SIZE), reversed(payload));
}

// ---- Messages shorter than the read-ahead ------------------------------------------------------

// The client reads 36 bytes ahead, in two pieces (header, then 12 bytes), each served only
// in full by the stream. A reply shorter than that must be read as far as it goes, from
// the bytes the stream already holds, never waiting on the socket for more.
TEST_F(XcommTls, ClientReadsRepliesShorterThanItsReadAhead) {
    TlsServer::Options options{server_dir()};
    options.peek_sz = XCOMM_HDR_SIZE;   // its replies go out whole
    options.answer = [](const std::string &request) {
        return ssl_pattern(static_cast<unsigned char>(request[0]), 5);
    };
    TlsServer server(address(), options);
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_dir());
    ASSERT_EQ(client.open(remote()), 0);
    ASSERT_NE(client.fd()->stream, nullptr);
    for (size_t n : {0u, 1u, 11u, 12u, 200u}) {
        std::string payload = ssl_pattern(12, 6);
        payload[0] = static_cast<char>(n);   // the reply's size
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, payload);
        ASSERT_EQ(client.send(req), 0);
        ASSERT_EQ(client.wait_guarded(req), 0) << n;
        ASSERT_NE(req->reply, nullptr);
        EXPECT_EQ(payload_of(req->reply), ssl_pattern(n, 5)) << n;
        Client::release(req);
    }
    EXPECT_EQ(client.fd()->peek_bytes_available, 0);
    EXPECT_EQ(client.fd()->stream->available(), 0);
}

// A server that reads 36 bytes ahead gets requests shorter than that from a TLS peer: each
// alone (nothing follows it in the stream), then all in one record.
TEST_F(XcommTls, ServerReadsRequestsShorterThanItsReadAhead) {
    TlsServer::Options options{server_dir()};
    // 12 bytes, which its own read-ahead splits as usual.
    auto answer = [](size_t n) {
        std::string text = "size " + std::to_string(n);
        text.resize(12, ' ');
        return text;
    };
    options.answer = [&](const std::string &request) { return answer(request.size()); };
    TlsServer server(address(), options);
    ASSERT_EQ(server.listen_rc(), 0);

    RawTlsClient peer(address(), client_dir());
    ASSERT_TRUE(peer.connected());
    SSL *ssl = peer.ssl();

    const std::vector<size_t> sizes = {0, 1, 11, 12};
    RawRequests requests;
    auto request_bytes = [&](size_t n) { return requests.next(ssl_pattern(n, requests.next_slot)); };
    auto read_reply = [&](size_t n) {
        std::string reply = ssl_read_n(ssl, XCOMM_HDR_SIZE + 12);
        ASSERT_EQ(reply.size(), XCOMM_HDR_SIZE + 12u) << "no reply to " << n << " bytes";
        EXPECT_EQ(reply.substr(XCOMM_HDR_SIZE), answer(n));
    };
    for (size_t n : sizes) {
        std::vector<uint8_t> m = request_bytes(n);
        ASSERT_EQ(SSL_write(ssl, m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
        read_reply(n);
    }
    std::vector<uint8_t> all;
    for (size_t n : sizes) {
        std::vector<uint8_t> m = request_bytes(n);
        all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_EQ(SSL_write(ssl, all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
    for (size_t n : sizes) read_reply(n);
    EXPECT_EQ(server.requests(), 8);
}

// ---- Compressed streams ------------------------------------------------------------------------

TEST_F(XcommTls, CompressionOnBothEndsCarriesMessagesOfEverySize) {
    TlsServer::Options options{server_dir()};
    options.compress = true;
    TlsServer server(address(), options);
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient client(client_dir(), /*required=*/true, /*compress=*/true);
    ASSERT_EQ(client.open(remote()), 0);
    xcomm_fd_t *fd = client.fd();
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->compress, 1);
    ASSERT_NE(dynamic_cast<dm::lib::socket::SslCompressed *>(fd->stream), nullptr);

    // Bodies longer than a block go in several packets each way; the largest are longer
    // than the plain bytes the stream holds at once.
    round_trip_every_size(client, server);
}

TEST_F(XcommTls, CompressionAllowedOnOneEndOnlyGivesPlainStreams) {
    for (bool server_allows : {true, false}) {
        SCOPED_TRACE(server_allows ? "server allows it" : "client allows it");
        TlsServer::Options options{server_dir()};
        options.compress = server_allows;
        TlsServer server(address(), options);
        ASSERT_EQ(server.listen_rc(), 0);
        TlsClient client(client_dir(), /*required=*/true, /*compress=*/!server_allows);
        ASSERT_EQ(client.open(remote()), 0);
        EXPECT_EQ(client.fd()->compress, 0);
        EXPECT_NE(dynamic_cast<dm::lib::socket::Ssl *>(client.fd()->stream), nullptr);
        EXPECT_TRUE(client.round_trip(ssl_pattern(300000, 7)));
    }
}

// A packet header for raw bytes of a peer: a compressed block of raw plain bytes.
std::string packet_header(uint32_t raw, uint32_t payload) {
    dm::lib::socket::CompressionHeaderV1 header;
    header.set_flags(dm::lib::socket::CompressionHeaderV1::s_flag_lz4);
    header.set_raw_size(raw);
    header.set_payload_size(payload);
    std::string bytes(dm::lib::socket::CompressionHeaderV1::s_header_size, '\0');
    header.serialize(bytes.data(), bytes.size());
    return bytes;
}

TEST_F(XcommTls, ACorruptPacketClosesOnlyItsConnection) {
    LogCapture log;   // first: it outlives every server thread of the test
    TlsServer::Options options{server_dir()};
    options.compress = true;
    TlsServer server(address(), options);
    ASSERT_EQ(server.listen_rc(), 0);
    TlsClient good(client_dir(), /*required=*/true, /*compress=*/true);
    ASSERT_EQ(good.open(remote()), 0);
    ASSERT_TRUE(good.round_trip(ssl_pattern(4108, 1)));

    std::string wrong_magic = packet_header(24, 20) + std::string(20, '\xFF');
    wrong_magic[0] = '\x00';
    struct Case {
        const char *what;
        std::string bytes;
        const char *logged[2];   // a line of the server's log holds both
    };
    const Case cases[] = {
        {"a block that is not LZ4", packet_header(24, 20) + std::string(20, '\xFF'),
         {"SSL_read failed", "ret=-1, err=5:SSL_ERROR_SYSCALL: 22:"}},
        {"a header with the wrong magic", wrong_magic,
         {"TLS stream read failed", "Invalid compression header"}},
    };
    int closed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawTlsClient peer(address(), client_dir(), XCOMM_CAP_TLS | XCOMM_CAP_COMPRESS);
        ASSERT_TRUE(peer.connected());
        ASSERT_EQ(peer.answer().sz_l & XCOMM_CAP_COMPRESS, XCOMM_CAP_COMPRESS);
        ASSERT_EQ(SSL_write(peer.ssl(), c.bytes.data(), static_cast<int>(c.bytes.size())),
                  static_cast<int>(c.bytes.size()));

        // The server reads the packet, fails the read and closes the connection.
        ++closed;
        EXPECT_TRUE(Server::eventually([&] {
            const std::vector<int> errors = server.errors();
            return std::count(errors.begin(), errors.end(), XCOMM_ERR_RCV) == closed;
        }));
        EXPECT_TRUE(has_line(log, c.logged[0], c.logged[1]));
        char byte;
        EXPECT_LE(SSL_read(peer.ssl(), &byte, 1), 0) << "the connection is closed";

        // The process and the other connection carry on.
        EXPECT_TRUE(good.round_trip(ssl_pattern(300000, 2)));
    }
    EXPECT_EQ(server.errors().size(), 2u);
    EXPECT_EQ(server.requests(), 3);
}

}  // namespace
}  // namespace xcomm_test
