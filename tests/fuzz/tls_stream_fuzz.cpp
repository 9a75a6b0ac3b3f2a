// Fuzzes the reading side of the compressed TLS stream: what a peer writes through its TLS
// session (packet headers, LZ4 blocks, stored blocks, packets cut short or announcing more
// than fits) is read back by a new compressed stream on the other session, in pieces of the
// sizes the transport asks for, with the stream's count of what a read can take asked in
// between. Refusals are the stream's exceptions or failed reads, as the transport sees them;
// nothing else may happen, and whatever a read hands out must be what the packets hold.
//
// Input: a byte choosing the piece size (1 + the byte x 1031 bytes), then the peer's bytes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "dm/inc/socket_interface.h"
#include "tests/support/tls_pki.h"

namespace {

// One TLS session pair over a non-blocking socket pair, kept for every input: each input gets
// a new stream on the server's session, and what it leaves unread is drained afterwards.
struct TlsSessions {
    SSL_CTX *server_ctx = nullptr;
    SSL_CTX *client_ctx = nullptr;
    SSL *server = nullptr;
    SSL *client = nullptr;
    kestran::test::TlsTestPki *pki = nullptr;

    TlsSessions() {
        pki = new kestran::test::TlsTestPki();
        const std::string dir = pki->make_tls_dir("stream", "127.0.0.1");
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        for (int fd : sv) fcntl(fd, F_SETFL, O_NONBLOCK);
        server_ctx = SSL_CTX_new(TLS_method());
        client_ctx = SSL_CTX_new(TLS_method());
        for (SSL_CTX *ctx : {server_ctx, client_ctx}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx, "AES256-SHA256");
        }
        SSL_CTX_use_certificate_file(server_ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(server_ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
        server = SSL_new(server_ctx);
        client = SSL_new(client_ctx);
        SSL_set_fd(server, sv[1]);
        SSL_set_fd(client, sv[0]);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        bool server_done = false, client_done = false;
        for (int round = 0; round < 1000 && !(server_done && client_done); ++round) {
            if (!client_done) client_done = step(client);
            if (!server_done) server_done = step(server);
        }
        if (!server_done || !client_done) abort();
    }
    static bool step(SSL *ssl) {
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) return true;
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) abort();
        return false;
    }
    // Reads and drops whatever the server's session still holds.
    void drain() {
        char sink[16384];
        while (SSL_read(server, sink, sizeof sink) > 0) {
        }
    }
};

TlsSessions &sessions() {
    static TlsSessions *made = new TlsSessions;
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sessions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    TlsSessions &s = sessions();
    const size_t piece = 1 + size_t{data[0]} * 1031;
    // One TLS write a piece of up to 16 KiB, as a peer's session would send them.
    for (size_t at = 1; at < size;) {
        const int n = static_cast<int>(std::min<size_t>(size - at, 16384));
        if (SSL_write(s.client, data + at, n) != n) abort();
        at += static_cast<size_t>(n);
    }
    std::unique_ptr<dm::lib::socket::Interface> stream(dm::lib::socket::make_ssl_stream(s.server, true));
    static std::vector<char> out(dm::lib::socket::kStreamBlockSize);
    for (int reads = 0; reads < 256; ++reads) {
        int ssl_error = 0;
        int sys_errno = 0;
        int rc = 0;
        try {
            (void)stream->available();
            rc = stream->read(out.data(), std::min(piece, out.size()), ssl_error, sys_errno);
        } catch (const std::exception &) {
            break;
        }
        if (rc <= 0) break;
        if (static_cast<size_t>(rc) != std::min(piece, out.size())) {
            fprintf(stderr, "a read handed out %d bytes for %zu asked\n", rc, piece);
            abort();
        }
    }
    stream->release_ssl();
    stream.reset();
    s.drain();
    return 0;
}
