// Client/server connection throughput over loopback with 1 MiB writes: plain, TLS as our two
// ends negotiate it (1.3), and TLS capped at 1.2 (the policy's AES256-SHA256 suite). Each
// iteration moves 64 MiB from a writer thread to the reader with cs_write and cs_read.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/lib_trelmoor_c/net_bench.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "tests/support/tls_pki.h"

namespace {

// Measures how fast a connected client and server pair moves bulk data in one direction, from
// server to client. One function serves the three registered variants: it connects the pair,
// secures both ends unless the mode is plain, times the transfers, then ends the secure session
// before destroying the contexts. The writer thread and the reading loop use the same write size
// and count, so each timed pass consumes what it sent before the next begins.
constexpr int64_t kWrite = 1 << 20;
constexpr int kWritesPerIteration = 64;

enum class Mode { plain, tls13, tls12 };

// A null context is returned as it came, without the cap, so the caller receives the failure
// unchanged.
trm_secure_context_t *make_context(const std::string &dir, bool cap12) {
    trm_secure_context_t *context = bench_tls_context(dir);
    if (context != nullptr && cap12) {
        SSL_CTX_set_max_proto_version(trm_secure_socket_context_handle(context), TLS1_2_VERSION);
    }
    return context;
}

void BM_Connection(benchmark::State &state, Mode mode) {
    BenchConnections pair;
    if (!pair.ok()) {
        state.SkipWithError("connect");
        return;
    }
    clientsv_t *client = pair.client;
    clientsv_t *server = pair.server;

    trm_secure_context_t *client_context = nullptr;
    trm_secure_context_t *server_context = nullptr;
    kestran::test::TlsTestPki *pki = nullptr;
    if (mode != Mode::plain) {
        pki = new kestran::test::TlsTestPki("Bench CA");
        client_context = make_context(pki->make_tls_dir("client", "client"), mode == Mode::tls12);
        server_context = make_context(pki->make_tls_dir("server", "server"), mode == Mode::tls12);
        errstack_t *server_error = nullptr;
        // Each side of a TLS handshake waits for messages from the other, so the server's half
        // runs on its own thread. Its result is read only after the join, which makes the shared
        // variable safe to read.
        std::thread handshake([&] { server_error = cs_secure_server(server, server_context); });
        bench_fail(cs_secure_client(client, client_context), "client handshake");
        handshake.join();
        bench_fail(server_error, "server handshake");
        state.SetLabel(SSL_get_cipher(client->socket->session->ssl));
    }

    std::vector<char> out(kWrite, 'k');
    // The product alone repeats every 256 bytes; the shifted term adds one every 512. Offset 512
    // gives 67072 + 1, whose low byte is 1, where offset 0 gives 0.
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
    // One iteration counts 1048576 * 64 = 67108864 bytes, each byte once, though it is both
    // written and read.
    state.SetBytesProcessed(state.iterations() * kWrite * kWritesPerIteration);

    if (mode != Mode::plain) {
        std::thread end([&] { bench_fail(cs_unsecure(server), "server end"); });
        bench_fail(cs_unsecure(client), "client end");
        end.join();
        trm_secure_socket_context_destroy(client_context);
        trm_secure_socket_context_destroy(server_context);
        delete pki;
    }
}

}  // namespace

// Wall-clock time sets the rate, because the main thread's CPU time would leave out the writer
// thread's work and time spent blocked.
BENCHMARK_CAPTURE(BM_Connection, plain, Mode::plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connection, tls, Mode::tls13)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connection, tls12, Mode::tls12)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return net_bench_main(argc, argv); }
