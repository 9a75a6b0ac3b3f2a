// stream_blob_bench: StreamBLOB throughput over loopback: protocol-0 stores (1 MiB writes) and
// retrieves with reads of 64 KiB, 1 MiB and 4 MiB, through the handle store and retrieve
// streams, against the store server loop with real pools in a temporary folder
// (tests/dunmere/lib/store_peer.h), served in this process, on a virtual server whose
// Compression is None and on one whose Compression is LZJB.
//
// Usage: dun_stream_blob_bench [MiB per BLOB] [rounds]; defaults 64 and 5. Prints the best and
// the median MB/s (10^6 bytes a second) per case, and the load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/dunmere/store_session_bench.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/trellib.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

using store_session_bench::MiB;
using store_session_bench::ok;
using store_session_bench::report;
using store_session_bench::seconds_since;

}  // namespace

int main(int argc, char **argv) {
    const uint64_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 64) * MiB;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    appliance::start_store_libraries("dun_stream_blob_bench");
    int status = 0;
    {
        store_peer::Peer peer({{"plain", "SHA-None:bench", "None", "/plain/", "", true},
                               {"packed", "SHA-None:bench", "LZJB", "/packed/", "", true}});
        std::string data(size, '\0');
        store_session_bench::fill_half_compressible(data, 0);
        std::vector<char> buffer(4 * MiB);
        std::printf("StreamBLOB over loopback, %llu MiB per BLOB, %d rounds (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, kestran::bench::load_average().c_str());
        for (const char *vserver : {"plain", "packed"}) {
            store_session_bench::RemoteSession remote;
            if (!remote.open(peer.host(), peer.port(), vserver)) return 1;
            dun_session_handle_t *session = remote.session;
            std::printf("Compression %s (link compression %d)\n", vserver[1] == 'l' ? "None" : "LZJB",
                        dun_session_handle_get_compression(session));
            std::vector<double> stores;
            std::string tag(16, '\0');
            for (int r = 0; r < rounds && status == 0; ++r) {
                const auto start = std::chrono::steady_clock::now();
                if (!store_session_bench::store_stream(session, data.data(), size, &tag)) status = 1;
                stores.push_back(size / seconds_since(start) / 1e6);
            }
            report("store, 1 MiB writes", stores, 24);
            for (uint64_t piece : {64 * 1024 * uint64_t{1}, MiB, 4 * MiB}) {
                std::vector<double> reads;
                for (int r = 0; r < rounds && status == 0; ++r) {
                    const auto start = std::chrono::steady_clock::now();
                    dun_retrieve_stream_handle_t *stream = nullptr;
                    bool good = ok(dun_handle_retrieve_stream_create(session, nullptr, tag.data(), tag.size(), 1, 0,
                                                                     nullptr, &stream),
                                   "retrieve");
                    uint64_t total = 0;
                    while (good && !dun_handle_retrieve_stream_at_end(stream)) {
                        uint64_t got = 0;
                        good = ok(dun_handle_retrieve_stream_read(stream, nullptr, buffer.data(), piece, &got), "read");
                        total += got;
                    }
                    if (stream != nullptr) good = ok(dun_handle_retrieve_stream_finish(stream, nullptr), "finish") && good;
                    if (!good || total != size) status = 1;
                    reads.push_back(size / seconds_since(start) / 1e6);
                }
                const std::string what = "retrieve, " + std::to_string(piece / 1024) + " KiB reads";
                report(what.c_str(), reads, 24);
            }
            remote.close();
        }
    }
    appliance::stop_store_libraries();
    return status;
}
