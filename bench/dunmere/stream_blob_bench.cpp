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
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_retrieve_stream.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trellib.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

constexpr uint64_t MiB = 1048576;

bool ok(errstack_t *error, const char *what) {
    if (error == nullptr) return true;
    std::fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
    es_destroy(error);
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char *what, std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    std::printf("  %-24s best %8.1f MB/s   median %8.1f MB/s\n", what, rates.back(), rates[rates.size() / 2]);
}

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
        // Half-compressible bytes: a run of repeats after every random stretch.
        uint32_t x = 1;
        for (uint64_t i = 0; i < size; ++i) {
            if ((i / 512) % 2 == 0) {
                x = x * 1103515245u + 12345u;
                data[i] = static_cast<char>(x >> 16);
            } else {
                data[i] = static_cast<char>(i / 4096);
            }
        }
        std::vector<char> buffer(4 * MiB);
        std::printf("StreamBLOB over loopback, %llu MiB per BLOB, %d rounds (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, kestran::bench::load_average().c_str());
        for (const char *vserver : {"plain", "packed"}) {
            dun_credential_t *credential = nullptr;
            if (!ok(dun_credential_create_from_strings("SHA-None", "bench", &credential), "credential")) return 1;
            dun_connect_info_t *info = dun_connect_info_create();
            info->type = DUN_HANDLE_TYPE_REMOTE;
            rope_set_string(info->host, peer.host());
            rope_set_string(info->virtual_server, vserver);
            info->port = peer.port();
            info->credential = credential;
            dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "bench", nullptr);
            dun_session_handle_t *session = nullptr;
            if (!ok(dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, nullptr),
                    "connect") ||
                !ok(dun_session_handle_create(handle, nullptr, &session), "session") ||
                !ok(dun_session_handle_start(session), "start")) {
                return 1;
            }
            std::printf("Compression %s (link compression %d)\n", vserver[1] == 'l' ? "None" : "LZJB",
                        dun_session_handle_get_compression(session));
            std::vector<double> stores;
            std::string tag(16, '\0');
            for (int r = 0; r < rounds && status == 0; ++r) {
                const auto start = std::chrono::steady_clock::now();
                dun_store_stream_handle_t *stream = nullptr;
                bool good = ok(dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, false, nullptr,
                                                              &stream),
                               "store");
                for (uint64_t at = 0; good && at < size; at += MiB) {
                    good = ok(dun_store_stream_handle_write(stream, nullptr, data.data() + at, MiB, false), "write");
                }
                good = good && ok(dun_store_stream_handle_finish(stream, nullptr, tag.data()), "finish");
                if (stream != nullptr) ok(dun_store_stream_handle_destroy(stream, nullptr), "destroy");
                if (!good) status = 1;
                stores.push_back(size / seconds_since(start) / 1e6);
            }
            report("store, 1 MiB writes", stores);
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
                report(what.c_str(), reads);
            }
            ok(dun_session_handle_finish(session), "session finish");
            ok(dun_session_handle_destroy(session, nullptr), "session destroy");
            ok(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close");
            dun_handle_destroy(handle);
            dun_connect_info_destroy(info);
            dun_credential_destroy(credential);
        }
    }
    appliance::stop_store_libraries();
    return status;
}
