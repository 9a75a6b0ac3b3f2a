// replicate_bench: replication push throughput over loopback. Unique data is stored in a pool of
// this process and pushed over DNP4 to the store server loop (tests/dunmere/lib/store_peer.h,
// served in this process, real pools in a temporary folder); beside it, the same bytes stored
// through a StreamBLOB protocol-0 stream (1 MiB writes) into another store of the same server.
// Each round uses new bytes, so every push sends all of its blocklets; a second push of the
// last BLOB shows what a BLOB the target already holds costs.
//
// Usage: dun_replicate_bench [MiB per BLOB] [rounds] [plain]; defaults 64 and 3, blocklets sent as
// the source stores them where the target takes their compression ("plain": all uncompressed).
// Prints the best and the median MB/s (10^6 bytes a second) per case, and the load average.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/dunmere/store_session_bench.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/transact.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

using store_session_bench::MiB;
using store_session_bench::ok;
using store_session_bench::report;
using store_session_bench::seconds_since;

// User and system time of the whole process (source, target and the server loop).
double replicate_bench_cpu_seconds() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 64) * MiB;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    appliance::start_store_libraries("dun_replicate_bench");
    int status = 0;
    {
        store_peer::LocalStore source("/source/");
        store_peer::Peer peer({{"target", "SHA-None:bench", "None", "/target/", "", true},
                               {"stream", "SHA-None:bench", "None", "/stream/", "", true}});
        if (!source.failure().empty()) {
            std::fprintf(stderr, "source: %s\n", source.failure().c_str());
            return 1;
        }
        store_session_bench::RemoteSession stream;
        if (!stream.open(peer.host(), peer.port(), "stream")) return 1;
        const dun_settings_t *settings = dun_session_handle_get_settings(source.session());
        dun_client_t *client = dun_client_create();
        if (!ok(dun_client_connect(client, peer.host(), peer.port(), "target", stream.credential, 4, 60000, true, true,
                                   nullptr, settings),
                "connect") ||
            !ok(dun_trans_transaction_start(dun_client_get_connection(client)), "start")) {
            return 1;
        }
        // As a replication asks: blocklets travel compressed where the target takes the
        // algorithm (the set names those to undo); "plain" as the third argument sends them all
        // uncompressed.
        const bool plain = argc > 3 && std::string(argv[3]) == "plain";
        const uint64_t compression_set =
            plain ? DUN_REPLICATE_NO_COMPRESSION : ~dun_client_get_compression_set(client);
        std::printf("Replication push over loopback, %llu MiB of new bytes per BLOB, %d rounds, blocklets %s "
                    "(load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, plain ? "plain" : "as stored",
                    kestran::bench::load_average().c_str());
        std::string data(size, '\0');
        std::vector<double> pushes, streams, push_cpu;
        std::string last, stored;
        transaction_t *wire = dun_client_get_connection(client);
        uint64_t sent = 0;
        for (int r = 0; r < rounds && status == 0; ++r) {
            store_session_bench::fill_half_compressible(data, static_cast<uint32_t>(r + 1));
            if (!store_session_bench::store_stream(source.session(), data.data(), size, &last)) status = 1;
            const uint64_t before = cs_get_bytes_sent(tr_get_connection(wire));
            auto start = std::chrono::steady_clock::now();
            const double cpu_before = replicate_bench_cpu_seconds();
            dun_replicate_request_t *request =
                dun_replicate_request_create(last.data(), last.size(), compression_set, 0, 1, 1);
            dun_dnp4_replicate_push(source.session(), client, request, false, nullptr, nullptr);
            const double seconds = seconds_since(start);
            push_cpu.push_back((replicate_bench_cpu_seconds() - cpu_before) / seconds);
            if (!ok(dun_replicate_request_get_error(request), "push")) status = 1;
            dun_replicate_request_destroy(request);
            pushes.push_back(size / seconds / 1e6);
            sent = cs_get_bytes_sent(tr_get_connection(wire)) - before;

            store_session_bench::fill_half_compressible(data, static_cast<uint32_t>(1000 + r));
            start = std::chrono::steady_clock::now();
            if (!store_session_bench::store_stream(stream.session, data.data(), size, &stored)) status = 1;
            streams.push_back(size / seconds_since(start) / 1e6);
        }
        report("push of new bytes (DNP4)", pushes);
        report("StreamBLOB protocol-0 store", streams);
        std::sort(push_cpu.begin(), push_cpu.end());
        std::printf("  processor use during a push (both ends): median %.2f cores\n", push_cpu[push_cpu.size() / 2]);
        std::printf("  bytes sent by the last push: %llu for %llu bytes of BLOB\n",
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size));
        const uint64_t before = cs_get_bytes_sent(tr_get_connection(wire));
        const auto start = std::chrono::steady_clock::now();
        dun_replicate_request_t *request =
            dun_replicate_request_create(last.data(), last.size(), compression_set, 0, 1, 1);
        dun_dnp4_replicate_push(source.session(), client, request, false, nullptr, nullptr);
        if (!ok(dun_replicate_request_get_error(request), "second push")) status = 1;
        dun_replicate_request_destroy(request);
        std::printf("  a BLOB the target holds: %.2f ms, %llu bytes sent\n", seconds_since(start) * 1e3,
                    static_cast<unsigned long long>(cs_get_bytes_sent(tr_get_connection(wire)) - before));

        ok(dun_trans_transaction_finish(wire), "finish");
        ok(dun_client_end(client), "end");
        dun_client_destroy(client);
        stream.close();
    }
    appliance::stop_store_libraries();
    return status;
}
