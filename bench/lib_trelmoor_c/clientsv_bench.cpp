// Client/server connection throughput over loopback with 1 MiB writes: plain, TLS as our two
// ends negotiate it (1.3), and TLS capped at 1.2 (the policy's AES256-SHA256 suite). Each
// iteration moves 64 MiB from a writer thread to the reader with cs_write and cs_read.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/lib_trelmoor_c/net_bench_main.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"
#include "tests/support/tls_pki.h"

namespace {

constexpr int64_t kWrite = 1 << 20;
constexpr int kWritesPerIteration = 64;

enum class Mode { plain, tls13, tls12 };

bool fail(errstack_t *error, const char *what) {
    if (error == nullptr) return false;
    fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return true;
}

trm_secure_context_t *make_context(const std::string &dir, bool cap12) {
    trm_secure_context_t *context = nullptr;
    if (fail(trm_secure_socket_context_create((dir + "/cacert.pem").c_str(), (dir + "/cert.pem").c_str(),
                                              (dir + "/key.pem").c_str(), nullptr, &context),
             "context")) {
        return nullptr;
    }
    if (cap12) SSL_CTX_set_max_proto_version(trm_secure_socket_context_handle(context), TLS1_2_VERSION);
    return context;
}

void BM_Connection(benchmark::State &state, Mode mode) {
    kestran::test::LoopbackAddress address;
    trm_socket_t *listener = nullptr;
    if (fail(trm_socket_listen(address.address().c_str(), 0, 4, 0, TRM_SOCKET_REUSEADDR, &listener), "listen")) {
        state.SkipWithError("listen");
        return;
    }
    uint16_t port = 0;
    fail(trm_socket_addr_port(trm_socket_get_local_address(listener), &port), "port");
    clientsv_t *client = nullptr;
    clientsv_t *server = nullptr;
    fail(cs_connect(address.address().c_str(), port, 60000, nullptr, nullptr, &client), "connect");
    fail(cs_accept(listener, 60000, nullptr, &server), "accept");

    trm_secure_context_t *client_context = nullptr;
    trm_secure_context_t *server_context = nullptr;
    kestran::test::TlsTestPki *pki = nullptr;
    if (mode != Mode::plain) {
        pki = new kestran::test::TlsTestPki("Bench CA");
        client_context = make_context(pki->make_tls_dir("client", "client"), mode == Mode::tls12);
        server_context = make_context(pki->make_tls_dir("server", "server"), mode == Mode::tls12);
        errstack_t *server_error = nullptr;
        std::thread handshake([&] { server_error = cs_secure_server(server, server_context); });
        fail(cs_secure_client(client, client_context), "client handshake");
        handshake.join();
        fail(server_error, "server handshake");
        state.SetLabel(SSL_get_cipher(client->socket->session->ssl));
    }

    std::vector<char> out(kWrite, 'k');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + (i >> 9));
    std::vector<char> in(kWrite);
    for (auto _ : state) {
        std::thread writer([&] {
            for (int i = 0; i < kWritesPerIteration; ++i) {
                if (!cs_write(server, out.data(), kWrite)) return;
            }
        });
        for (int i = 0; i < kWritesPerIteration; ++i) {
            if (cs_read(client, in.data(), kWrite) != kWrite) {
                state.SkipWithError("short read");
                break;
            }
        }
        writer.join();
    }
    state.SetBytesProcessed(state.iterations() * kWrite * kWritesPerIteration);

    if (mode != Mode::plain) {
        std::thread end([&] { fail(cs_unsecure(server), "server end"); });
        fail(cs_unsecure(client), "client end");
        end.join();
        trm_secure_socket_context_destroy(client_context);
        trm_secure_socket_context_destroy(server_context);
        delete pki;
    }
    cs_destroy(client);
    cs_destroy(server);
    trm_socket_destroy(listener);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Connection, plain, Mode::plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connection, tls, Mode::tls13)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connection, tls12, Mode::tls12)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return net_bench_main(argc, argv); }
