// tests/dm/lib/socket_ssl_test_support.h: fixtures for the TLS stream tests: a TLS session
// pair over a non-blocking socket pair, a test base that makes one per test from the test
// CA's certificate, and streams from the factory that give their session back when they go.
#pragma once
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "dm/inc/socket_interface.h"
#include "dm/inc/util.h"
#include "tests/support/tls_pki.h"

namespace socket_test {

// One TLS session pair over a non-blocking socket pair, handshake done. With buffer_size,
// both sockets' send and receive buffers are made that small first.
class TlsPair {
public:
    explicit TlsPair(const std::string &dir, int buffer_size = 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        client_fd = sv[0];
        server_fd = sv[1];
        for (int fd : sv) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            if (buffer_size > 0) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
            }
        }
        server_ctx = make_ctx(dir, true);
        client_ctx = make_ctx(dir, false);
        server = SSL_new(server_ctx);
        client = SSL_new(client_ctx);
        SSL_set_fd(server, server_fd);
        SSL_set_fd(client, client_fd);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        bool server_done = false;
        bool client_done = false;
        for (int round = 0; round < 1000 && !(server_done && client_done); ++round) {
            if (!client_done) client_done = step(client);
            if (!server_done) server_done = step(server);
        }
        if (!server_done || !client_done) throw std::runtime_error("handshake did not finish");
    }
    ~TlsPair() {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(server_ctx);
        SSL_CTX_free(client_ctx);
        if (server_fd >= 0) close(server_fd);
        if (client_fd >= 0) close(client_fd);
    }

    // Writes all of data from the client's session (one SSL_write per record of up to 16 KiB).
    void client_send(const std::string &data) {
        ASSERT_EQ(SSL_write(client, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
    }

    // Whether bytes wait on the server's socket that no read of its session has taken.
    bool server_socket_holds_bytes() const {
        char byte;
        return recv(server_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    SSL_CTX *server_ctx = nullptr;
    SSL_CTX *client_ctx = nullptr;
    SSL *server = nullptr;
    SSL *client = nullptr;
    int server_fd = -1;
    int client_fd = -1;

private:
    static SSL_CTX *make_ctx(const std::string &dir, bool server) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "AES256-SHA256");
        if (server) {
            SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
        }
        return ctx;
    }
    static bool step(SSL *ssl) {
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            throw std::runtime_error("handshake failed: " + std::to_string(err));
        return false;
    }
};

inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Gives the session back before destroying the stream, as the transport does.
struct ReleaseAndDelete {
    void operator()(dm::lib::socket::Interface *stream) const {
        if (!stream) return;
        stream->release_ssl();
        delete stream;
    }
};
using StreamPtr = std::unique_ptr<dm::lib::socket::Interface, ReleaseAndDelete>;

inline StreamPtr make_stream(SSL *ssl, bool compressed) {
    return StreamPtr(dm::lib::socket::make_ssl_stream(ssl, compressed));
}

// Keeps the library's messages, each as "source|text", with lib_verbose set, for the life
// of the object; the previous switch and hook come back afterwards.
class VerboseLog {
public:
    VerboseLog() : old_verbose_(lib_verbose), old_hook_(lib_log_hook) {
        current() = this;
        lib_verbose = 1;
        stdmsg_init(nullptr, nullptr, &VerboseLog::hook);
    }
    ~VerboseLog() {
        lib_verbose = old_verbose_;
        lib_log_hook = old_hook_;
        current() = nullptr;
    }
    VerboseLog(const VerboseLog &) = delete;
    VerboseLog &operator=(const VerboseLog &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }

private:
    static VerboseLog *&current() {
        static VerboseLog *log = nullptr;
        return log;
    }
    static void hook(int, const char *file, int, const char *format, va_list args) {
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        if (current()) current()->lines_.push_back(std::string(file) + "|" + text);
    }

    int old_verbose_;
    LibLogFuncPtr_t old_hook_;
    std::vector<std::string> lines_;
};

// A TLS pair for each test, from a certificate of the test CA made once for the suite.
class TlsPairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        pki_ = new kestran::test::TlsTestPki();
        dir_ = new std::string(pki_->make_tls_dir("server", "127.0.0.2"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete pki_;
        dir_ = nullptr;
        pki_ = nullptr;
    }
    void SetUp() override { pair_ = std::make_unique<TlsPair>(*dir_); }
    void TearDown() override { pair_.reset(); }

    // Reads exactly n bytes, repeating the read while it reports SSL_ERROR_WANT_READ (the
    // bytes are on their way: the writer has finished before this is called).
    static std::string read_exact(dm::lib::socket::Interface &stream, size_t n) {
        std::string out(n, '\0');
        for (int attempt = 0; attempt < 10000; ++attempt) {
            int ssl_error = 0, sys_errno = 0;
            int rc = stream.read(out.data(), n, ssl_error, sys_errno);
            if (rc == static_cast<int>(n)) return out;
            EXPECT_LE(rc, 0);
            EXPECT_EQ(ssl_error, SSL_ERROR_WANT_READ);
            if (rc > 0 || ssl_error != SSL_ERROR_WANT_READ) break;
        }
        ADD_FAILURE() << "read of " << n << " bytes did not complete";
        return {};
    }

    static inline kestran::test::TlsTestPki *pki_ = nullptr;
    static inline std::string *dir_ = nullptr;
    std::unique_ptr<TlsPair> pair_;
};

}  // namespace socket_test
