// Handshake time and bulk throughput of TLS over loopback TCP.
//
// BM_Handshake, BM_StreamBulk and BM_StreamCompression (the compressing stream against the
// plain one) measure the TLS streams alone, on contexts set up as the
// transport sets up its own (at least TLS 1.2, the cipher list "AES256-SHA256" for TLS 1.2,
// both peers present a certificate and verify the other's) with a throw-away RSA 2048
// certificate made in memory. The xcomm_tls_* runs go through the transport itself with
// certificate files from the test CA: a management-style client endpoint opening a TLS
// connection (context, TCP connect, negotiation, handshake, checks), request/reply round
// trips of management-sized messages, and large messages one way and back.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "dm/inc/dm.h"
#include "dm/inc/ost_mi_wire.h"
#include "dm/inc/socket_interface.h"
#include "dm/inc/xcomm.h"
#include "dm/inc/xcomm_ssl.h"
#include "bench/dm/xcomm_echo_server.h"
#include "tests/support/loopback.h"
#include "tests/support/sample_data.h"
#include "tests/support/tls_pki.h"

namespace {

struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    Identity() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.2"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
};

const Identity &identity() {
    static Identity id;
    return id;
}

SSL_CTX *make_ctx(int max_version) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_cipher_list(ctx, "AES256-SHA256");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_use_certificate(ctx, identity().cert);
    SSL_CTX_use_PrivateKey(ctx, identity().key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), identity().cert);
    return ctx;
}

// A listening socket on a loopback address with a free port.
struct Listener {
    int fd = -1;
    sockaddr_in addr{};
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~Listener() { close(fd); }
    int connect_one() const {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        return c;
    }
};

// One TLS connection over loopback TCP, handshake done: client and server sessions.
struct Connection {
    int client_fd = -1, server_fd = -1;
    SSL *client = nullptr, *server = nullptr;
    Connection(const Listener &l, SSL_CTX *client_ctx, SSL_CTX *server_ctx) {
        client_fd = l.connect_one();
        server_fd = accept(l.fd, nullptr, nullptr);
        int one = 1;
        setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        SSL_set_fd(client, client_fd);
        SSL_set_fd(server, server_fd);
        std::thread t([&] {
            if (SSL_accept(server) != 1) throw std::runtime_error("SSL_accept");
        });
        const int rc = SSL_connect(client);
        t.join();
        if (rc != 1) throw std::runtime_error("SSL_connect");
    }
    ~Connection() {
        SSL_free(client);
        SSL_free(server);
        close(client_fd);
        close(server_fd);
    }
};

// Moves total bytes from writer to reader: writes of size bytes, each taken from
// block(bytes sent so far), on a thread of their own, and reads of the same size here.
void stream_through(dm::lib::socket::Interface &writer, dm::lib::socket::Interface &reader,
                    size_t total, size_t size, const std::function<const char *(size_t)> &block) {
    std::vector<char> in(size);
    std::thread t([&] {
        for (size_t sent = 0; sent < total; sent += size) {
            int e = 0, s = 0;
            if (writer.write(block(sent), size, e, s) != static_cast<int>(size))
                throw std::runtime_error("write");
        }
    });
    for (size_t got = 0; got < total;) {
        int e = 0, s = 0;
        const int rc = reader.read(in.data(), size, e, s);
        if (rc > 0) got += static_cast<size_t>(rc);
        else if (e != SSL_ERROR_WANT_READ) throw std::runtime_error("read");
    }
    t.join();
}

void BM_Handshake(benchmark::State &state) {
    const int max_version = static_cast<int>(state.range(0));
    SSL_CTX *cctx = make_ctx(max_version);
    SSL_CTX *sctx = make_ctx(max_version);
    Listener listener;
    for (auto _ : state) {
        Connection c(listener, cctx, sctx);
        benchmark::DoNotOptimize(c.client);
    }
    state.SetLabel(max_version == TLS1_2_VERSION ? "TLS 1.2 AES256-SHA256" : "TLS 1.3");
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(TLS1_2_VERSION)->Unit(benchmark::kMillisecond)->UseRealTime();

// A writer sends blocks through its stream; the reader takes exact-length reads of
// range(1) bytes through its own (the receive path the transport uses).
void BM_StreamBulk(benchmark::State &state) {
    const int max_version = static_cast<int>(state.range(0));
    const size_t read_size = static_cast<size_t>(state.range(1));
    constexpr size_t kTotal = 64u << 20;
    SSL_CTX *cctx = make_ctx(max_version);
    SSL_CTX *sctx = make_ctx(max_version);
    Listener listener;
    Connection c(listener, cctx, sctx);
    std::unique_ptr<dm::lib::socket::Interface> writer(dm::lib::socket::make_ssl_stream(c.server, false));
    std::unique_ptr<dm::lib::socket::Interface> reader(dm::lib::socket::make_ssl_stream(c.client, false));
    std::vector<char> out(read_size, 'x');
    for (auto _ : state) stream_through(*writer, *reader, kTotal, read_size, [&](size_t) {
        return out.data();
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    state.SetLabel(max_version == TLS1_2_VERSION ? "TLS 1.2 AES256-SHA256" : "TLS 1.3");
    writer->release_ssl();
    reader->release_ssl();
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}
BENCHMARK(BM_StreamBulk)
    ->ArgsProduct({{0, TLS1_2_VERSION}, {4132, 65536, 262144}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Bytes that have arrived on a TCP socket so far (TLS records and all).
uint64_t bytes_received(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_received;
}

// The compressing stream against the plain one, on text-like and on random data: blocks
// of 256 KiB (the most a compressed write takes) written through one stream and read in
// the same blocks through the other, over TLS 1.3 on loopback TCP. "ratio" is the plain
// bytes over the bytes that crossed the socket.
void BM_StreamCompression(benchmark::State &state) {
    const bool compressed = state.range(0) != 0;
    const bool text = state.range(1) == 0;
    constexpr size_t kBlock = dm::lib::socket::kStreamBlockSize;
    constexpr size_t kTotal = 64u << 20;
    const std::vector<uint8_t> sample = text ? kestran::test::sample_text(16u << 20)
                                             : kestran::test::sample_random(16u << 20);
    SSL_CTX *cctx = make_ctx(0);
    SSL_CTX *sctx = make_ctx(0);
    Listener listener;
    Connection c(listener, cctx, sctx);
    std::unique_ptr<dm::lib::socket::Interface> writer(
        dm::lib::socket::make_ssl_stream(c.server, compressed));
    std::unique_ptr<dm::lib::socket::Interface> reader(
        dm::lib::socket::make_ssl_stream(c.client, compressed));
    const uint64_t wire_before = bytes_received(c.client_fd);
    for (auto _ : state) stream_through(*writer, *reader, kTotal, kBlock, [&](size_t sent) {
        return reinterpret_cast<const char *>(sample.data()) + sent % sample.size();
    });
    const uint64_t wire = bytes_received(c.client_fd) - wire_before;
    const double plain = static_cast<double>(state.iterations()) * kTotal;
    state.SetBytesProcessed(static_cast<int64_t>(plain));
    state.counters["ratio"] = wire ? plain / static_cast<double>(wire) : 0.0;
    state.SetLabel(std::string(compressed ? "compressed" : "plain") + (text ? ", text" : ", random"));
    writer->release_ssl();
    reader->release_ssl();
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}
BENCHMARK(BM_StreamCompression)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Through the transport ----------------------------------------------------------------

constexpr uint16_t kPort = 10002;

// The test CA's directories for one loopback address: the server's and the client's.
struct Credentials {
    kestran::test::LoopbackAddress address;
    kestran::test::TlsTestPki pki;
    std::string server_dir = pki.make_tls_dir("server", address.address());
    std::string client_dir = pki.make_tls_dir("client", "kestran-client");
};

Credentials &credentials() {
    static Credentials c;
    return c;
}

// Answers each request with a reply of the same payload, over TLS.
struct TlsEchoServer : XcommEchoServer {
    TlsEchoServer()
        : XcommEchoServer(credentials().address.address(), kPort, XCOMM_HDR_SIZE + OST_MI_HDR_SIZE,
                          credentials().server_dir) {}
};

// A management-style client endpoint (one connection, batch 1, 36 bytes read ahead) that
// requires TLS; opened, or 0 on failure.
bool open_client(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    std::string name = std::to_string(kPort) + "@" + credentials().address.address();
    if (xcomm_ctx_init(ctx) != 0 || xcomm_endp_init(ctx, endp, nullptr, 1, 256, htons(kPort), 0) != 0)
        return false;
    endp->batch = 1;
    endp->peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    if (xcomm_ssl_initialize_config(credentials().client_dir.c_str(), endp, false) != 0) return false;
    endp->ssl_flags |= XCOMM_SSL_REQUIRED;
    return xcomm_endp_open(ctx, endp, name.data()) == 0;
}

void set_nodelay() {
    int one = 1;
    dm_set_sockopt(DM_SOCKOPT_NODELAY, &one, sizeof one);
}

void xcomm_tls_connect(benchmark::State &state) {
    set_nodelay();
    TlsEchoServer server;
    for (auto _ : state) {
        xcomm_ctx_t ctx{};
        xcomm_endp_t endp{};
        const bool ok = open_client(&ctx, &endp);
        xcomm_ctx_shutdown(&ctx);
        if (!ok) {
            state.SkipWithError("TLS connect failed");
            break;
        }
    }
}
BENCHMARK(xcomm_tls_connect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips of payload range(0) each way.
void xcomm_tls_round_trip(benchmark::State &state) {
    set_nodelay();
    const int size = static_cast<int>(state.range(0));
    TlsEchoServer server;
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    if (!open_client(&ctx, &endp)) {
        state.SkipWithError("TLS connect failed");
        xcomm_ctx_shutdown(&ctx);
        return;
    }
    xcomm_msg_t *req = xcomm_msg_create(size);
    memset(req->sgl[0].iov_base, 0x5A, static_cast<size_t>(size));
    static_cast<uint8_t *>(req->sgl[0].iov_base)[0] = OST_MI_CMD_XDR;
    for (auto _ : state) {
        req->hdr.type = XCOMM_MSG_REQUEST;
        xcomm_msg_t *m = req;
        if (xcomm_send_msg(&ctx, &endp, req, 0) != 0 ||
            xcomm_endp_wait(&ctx, &endp, &m, nullptr, 1) != 0 || !req->reply) {
            state.SkipWithError("round trip failed");
            break;
        }
        xcomm_release_msg(req->reply);
        req->reply = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 2 * (XCOMM_HDR_SIZE + size));
    xcomm_release_msg(req);
    xcomm_ctx_shutdown(&ctx);
}
BENCHMARK(xcomm_tls_round_trip)->Arg(OST_MI_MSG_SIZE)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
