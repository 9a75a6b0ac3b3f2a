// Connect, authenticate and end on loopback, per security method: the client's whole opening
// sequence (socket, greeting, Hello, SelectServer, Authenticate, SelectCompression,
// SelectDifference) and End, against the server loop with the protocol's own halves in this
// process. Prints the best and the median time of each method.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_trans_select.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/support/tls_pki.h"

namespace {

// The median of the whole round; `times` and `connects` get every round's whole time and the
// time until connected, sorted.
double run(const store_peer::Peer &peer, const dun_credential_t *credential, const char *vserver, int rounds,
           std::vector<double> &times, std::vector<double> &connects) {
    for (int i = 0; i < rounds; ++i) {
        // Each round gets a new client, created before and destroyed after the timed span, so that
        // a figure covers one whole opening and one End and nothing else.
        dun_client_t *client = dun_client_create();
        const auto start = std::chrono::steady_clock::now();
        errstack_t *error = dun_client_connect(client, peer.host(), peer.port(), vserver, credential, DUN_DNP_VERSION_4,
                                               60000, false, false, nullptr, nullptr);
        const auto connected = std::chrono::steady_clock::now();
        // End is tried only after a successful connect, so error carries the failure of either
        // call into the one check below. The clock is read before that check.
        if (error == nullptr) error = dun_client_end(client);
        const auto end = std::chrono::steady_clock::now();
        if (error != nullptr) {
            fprintf(stderr, "connect failed: %s\n", es_text(error, ES_LAYOUT_SERIAL));
            es_destroy(error);
            // The client can still be connected when it was End that failed. The error of the drop
            // is discarded, as the first one has already been printed.
            if (dun_client_is_connected(client)) es_destroy(dun_client_drop(client));
            dun_client_destroy(client);
            // An elapsed time on a steady clock cannot be negative, so -1 is free to tell main
            // that a round failed.
            return -1;
        }
        dun_client_destroy(client);
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        connects.push_back(std::chrono::duration<double, std::micro>(connected - start).count());
    }
    // The vectors are sorted separately, so equal positions no longer mean the same round. main
    // relies on the order: front is the best time, and with 200 rounds index 100, the upper of the
    // two middle values, counts as the median.
    std::sort(times.begin(), times.end());
    std::sort(connects.begin(), connects.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    if (!usebanks_is_initialised() && !usebanks_initialise(0, USEBANKS_UNLIMITED)) return 1;
    trm_thread_package_initialise();
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    dun_register_object_types();
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;

    kestran::test::TlsTestPki pki;
    // Declared before the peer so that it outlives it. The callback fills it in, because the
    // certificates are made for the host name the peer passes; the client's credential is later
    // built from the same directory.
    std::string tls;
    store_peer::Peer peer([&](const std::string &host) {
        tls = pki.make_tls_dir("server", host);
        return std::vector<store_peer::VirtualServer>{
            {"default", "SHA-AES:secret,SHA-None:secret,SHA256-AES256:secret,SHA256-None:secret", "*", "/store/"},
            {"clear", "None", "*", "/store/"},
            {"tls", "TLS-SHA256-AES256:" + tls + "/cacert.pem:" + tls + "/cert.pem:" + tls + "/key.pem", "*",
             "/store/"},
        };
    });
    printf("connect-authenticate-end on loopback, %d rounds each (microseconds)\n", rounds);
    printf("%-20s %10s %10s %18s\n", "method", "best", "median", "median to connected");
    // Each method needs a virtual server that offers it: the four password methods use default,
    // None uses clear, and the certificate method uses tls.
    for (const char *method : {"None", "SHA-None", "SHA-AES", "SHA256-None", "SHA256-AES256", "TLS-SHA256-AES256"}) {
        dun_credential_t *credential = nullptr;
        errstack_t *error = nullptr;
        const char *vserver = "default";
        if (strcmp(method, "None") == 0) {
            error = dun_credential_create_from_strings("None", "", &credential);
            vserver = "clear";
        } else if (strcmp(method, "TLS-SHA256-AES256") == 0) {
            error = dun_credential_create_certificates(DUN_SECURITY_METHOD_TLS_SHA256_AES256,
                                                       DUN_CREDENTIAL_FORMAT_CERTIFICATES, (tls + "/cacert.pem").c_str(),
                                                       (tls + "/cert.pem").c_str(), (tls + "/key.pem").c_str(), nullptr,
                                                       &credential);
            vserver = "tls";
        } else {
            error = dun_credential_create_from_strings(method, "secret", &credential);
        }
        if (error != nullptr) {
            fprintf(stderr, "%s: %s\n", method, es_text(error, ES_LAYOUT_SERIAL));
            return 1;
        }
        std::vector<double> times;
        std::vector<double> connects;
        const double median = run(peer, credential, vserver, rounds, times, connects);
        // Freed before the check, so that a failed run releases it too.
        dun_credential_destroy(credential);
        if (median < 0) return 1;
        // The gap between the last two columns is roughly the cost of End: 900 and 700 suggest
        // about 200 microseconds, though the two medians may come from different rounds.
        printf("%-20s %10.0f %10.0f %18.0f\n", method, times.front(), median, connects[connects.size() / 2]);
    }
    return 0;
}
