// bench/lib_trelmoor_c/net_bench.h: what the benchmark programs over loopback connections
// share: their start (a root memory bank, the error-stack pool and the TLS library, the
// library's syslog messages dropped and SIGPIPE ignored), a connected client/server pair on a
// loopback address of their own, TLS contexts from a test PKI directory, and failure reports.
#pragma once
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_secure_socket.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"

// Prints and destroys a failure; true when there was one.
inline bool bench_fail(errstack_t *error, const char *what) {
    if (error == nullptr) return false;
    fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return true;
}

// A TLS context from the cacert.pem, cert.pem and key.pem of a test PKI directory; NULL (after
// a report) when it cannot be made.
inline trm_secure_context_t *bench_tls_context(const std::string &dir) {
    trm_secure_context_t *context = nullptr;
    if (bench_fail(trm_secure_socket_context_create((dir + "/cacert.pem").c_str(), (dir + "/cert.pem").c_str(),
                                                    (dir + "/key.pem").c_str(), nullptr, &context),
                   "context")) {
        return nullptr;
    }
    return context;
}

// A client connection and the server connection that accepted it.
struct BenchConnections {
    kestran::test::LoopbackAddress address;
    trm_socket_t *listener = nullptr;
    clientsv_t *client = nullptr;
    clientsv_t *server = nullptr;

    BenchConnections() {
        if (bench_fail(trm_socket_listen(address.address().c_str(), 0, 4, 0, TRM_SOCKET_REUSEADDR, &listener),
                       "listen")) {
            return;
        }
        uint16_t port = 0;
        if (bench_fail(trm_socket_addr_port(trm_socket_get_local_address(listener), &port), "port") ||
            bench_fail(cs_connect(address.address().c_str(), port, 60000, nullptr, nullptr, &client), "connect")) {
            return;
        }
        bench_fail(cs_accept(listener, 60000, nullptr, &server), "accept");
    }
    ~BenchConnections() {
        if (client != nullptr) cs_destroy(client);
        if (server != nullptr) cs_destroy(server);
        if (listener != nullptr) trm_socket_destroy(listener);
    }
    BenchConnections(const BenchConnections &) = delete;
    BenchConnections &operator=(const BenchConnections &) = delete;

    bool ok() const { return client != nullptr && server != nullptr; }
};

inline int net_bench_main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trm_secure_socket_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    trm_secure_socket_finalise();
    es_finalise();
    return 0;
}
