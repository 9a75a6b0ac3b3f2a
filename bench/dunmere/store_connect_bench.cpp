// store_connect_bench: how long the store client takes to open a connection to the test
// appliance's store and end it again, for each security method the plug-in uses, over
// loopback: socket connect, greeting, Hello, SelectServer, Authenticate, SelectCompression,
// SelectDifference, then End. The store is served in this process (the client and the
// server share the libraries); TLS uses test certificates made for the run.
//
// Usage: dun_store_connect_bench [rounds per method]; default 200. Prints the best, median
// and 90th percentile per method, the median time up to the negotiated connection (before
// End), and the load average. A TLS session's close waits for the peer's close notice in
// 250 ms steps, which the End of a TLS connection shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "lib_trelmoor_c/errstack.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pki.h"
#include "tools/appliance/appliance.h"

namespace {

struct Method {
    const char *name;
    const char *vserver;
    std::string credential;
};

bool fail(const char *what, errstack_t *error) {
    std::fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

struct Round {
    double total;     // connect-authenticate-end, microseconds
    double connect;   // up to the negotiated connection
};

// One connect-authenticate-end; false on failure.
bool one_round(const std::string &address, const Method &method, dun_credential_t *credential, Round &round) {
    dun_client_t *client = dun_client_create();
    const auto start = std::chrono::steady_clock::now();
    errstack_t *error = dun_client_connect(client, address.c_str(), 1062, method.vserver, credential, 4, 60000, false,
                                           false, nullptr, nullptr);
    const auto connected = std::chrono::steady_clock::now();
    if (error == nullptr) error = dun_client_end(client);
    const auto end = std::chrono::steady_clock::now();
    if (dun_client_is_connected(client)) {
        if (errstack_t *dropped = dun_client_drop(client)) es_destroy(dropped);
    }
    dun_client_destroy(client);
    if (error != nullptr) return fail(method.name, error);
    round.total = std::chrono::duration<double, std::micro>(end - start).count();
    round.connect = std::chrono::duration<double, std::micro>(connected - start).count();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    appliance::start_store_libraries("dun_store_connect_bench");
    int status = 0;
    {
        kestran::test::LoopbackAddress address;
        kestran::test::TempDir dir("store-connect-bench");
        kestran::test::TlsTestPki pki;
        const std::string server_tls = pki.make_tls_dir("server", address.address());
        const std::string client_tls = pki.make_tls_dir("client", "bench client");

        appliance::Config config;
        config.store = true;
        config.store_password_sha_aes = "bench-01";
        config.store_password_sha256_aes256 = "0123456789ABCDEF0123456789ABCDEF";
        config.tls_dir = server_tls;
        appliance::Appliance app(dir.path(), config);
        app.start(address.address());

        const std::vector<Method> methods = {
            {"SHA-None", "hybrid-dedupe-no-encrypt", config.store_password_sha_aes},
            {"SHA-AES", "hybrid-dedupe", config.store_password_sha_aes},
            {"SHA256-AES256", "hybrid-dedupe", config.store_password_sha256_aes256},
            {"TLS-SHA256-AES256", "hybrid-dedupe",
             client_tls + "/cacert.pem:" + client_tls + "/cert.pem:" + client_tls + "/key.pem"},
        };
        std::printf("connect-authenticate-end over loopback, %d rounds per method (load %s)\n", rounds,
                    kestran::bench::load_average().c_str());
        std::printf("%-20s %12s %12s %12s %18s\n", "method", "best us", "median us", "p90 us",
                    "median connect us");
        for (const Method &method : methods) {
            dun_credential_t *credential = nullptr;
            if (errstack_t *error =
                    dun_credential_create_from_strings(method.name, method.credential.c_str(), &credential)) {
                fail(method.name, error);
                status = 1;
                continue;
            }
            std::vector<double> times, connects;
            Round round{};
            for (int i = 0; i < rounds && one_round(address.address(), method, credential, round); ++i) {
                times.push_back(round.total);
                connects.push_back(round.connect);
            }
            dun_credential_destroy(credential);
            if (times.size() != static_cast<size_t>(rounds)) {
                status = 1;
                continue;
            }
            std::sort(times.begin(), times.end());
            std::sort(connects.begin(), connects.end());
            std::printf("%-20s %12.0f %12.0f %12.0f %18.0f\n", method.name, times.front(), times[times.size() / 2],
                        times[times.size() * 9 / 10], connects[connects.size() / 2]);
        }
        std::printf("(load %s)\n", kestran::bench::load_average().c_str());
        app.stop();
    }
    appliance::stop_store_libraries();
    return status;
}
