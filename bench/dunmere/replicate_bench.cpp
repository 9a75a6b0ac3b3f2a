// replicate_bench: replication push throughput over loopback. Unique data is stored in a pool of
// this process and pushed over DNP4 to the store server loop (tests/dunmere/lib/store_peer.h,
// served in this process, real pools in a temporary folder); beside it, the same bytes stored
// through a StreamBLOB protocol-0 stream (1 MiB writes) into another store of the same server.
// Each round uses new bytes, so every push sends all of its blocklets; a second push of the
// last BLOB shows what a BLOB the target already holds costs.
//
// Usage: dun_replicate_bench [MiB per BLOB] [rounds]; defaults 64 and 3. Prints the best and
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
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_replicate.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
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
    if (rates.empty()) return;
    std::sort(rates.begin(), rates.end());
    std::printf("  %-34s best %8.1f MB/s   median %8.1f MB/s\n", what, rates.back(), rates[rates.size() / 2]);
}

// Half-compressible unique bytes: a run of repeats after every random stretch.
void fill(std::string &data, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < data.size(); ++i) {
        if ((i / 512) % 2 == 0) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 16);
        } else {
            data[i] = static_cast<char>((i / 4096) ^ seed);
        }
    }
}

std::string store(dun_session_handle_t *session, const std::string &data, bool *good) {
    std::string tag(16, '\0');
    dun_store_stream_handle_t *stream = nullptr;
    *good = ok(dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream),
               "store");
    for (uint64_t at = 0; *good && at < data.size(); at += MiB) {
        *good = ok(dun_store_stream_handle_write(stream, nullptr, data.data() + at, std::min(MiB, data.size() - at),
                                                 false),
                   "write");
    }
    *good = *good && ok(dun_store_stream_handle_finish(stream, nullptr, tag.data()), "finish");
    if (stream != nullptr) ok(dun_store_stream_handle_destroy(stream, nullptr), "destroy");
    return tag;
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
        dun_credential_t *credential = nullptr;
        if (!ok(dun_credential_create_from_strings("SHA-None", "bench", &credential), "credential")) return 1;
        const dun_settings_t *settings = dun_session_handle_get_settings(source.session());
        dun_client_t *client = dun_client_create();
        if (!ok(dun_client_connect(client, peer.host(), peer.port(), "target", credential, 4, 60000, true, true,
                                   nullptr, settings),
                "connect") ||
            !ok(dun_trans_transaction_start(dun_client_get_connection(client)), "start")) {
            return 1;
        }
        dun_connect_info_t *info = dun_connect_info_create();
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, peer.host());
        rope_set_string(info->virtual_server, "stream");
        info->port = peer.port();
        info->credential = credential;
        dun_handle_t *handle = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "bench", nullptr);
        dun_session_handle_t *session = nullptr;
        if (!ok(dun_handle_connect_and_open(handle, info, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, nullptr),
                "connect stream") ||
            !ok(dun_session_handle_create(handle, nullptr, &session), "session") ||
            !ok(dun_session_handle_start(session), "start stream")) {
            return 1;
        }
        std::printf("Replication push over loopback, %llu MiB of new bytes per BLOB, %d rounds (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, kestran::bench::load_average().c_str());
        std::string data(size, '\0');
        std::vector<double> pushes, streams;
        std::string last;
        transaction_t *wire = dun_client_get_connection(client);
        uint64_t sent = 0;
        for (int r = 0; r < rounds && status == 0; ++r) {
            fill(data, static_cast<uint32_t>(r + 1));
            bool good = false;
            last = store(source.session(), data, &good);
            if (!good) status = 1;
            const uint64_t before = cs_get_bytes_sent(tr_get_connection(wire));
            auto start = std::chrono::steady_clock::now();
            dun_replicate_request_t *request =
                dun_replicate_request_create(last.data(), last.size(), DUN_REPLICATE_NO_COMPRESSION, 0, 1, 1);
            dun_dnp4_replicate_push(source.session(), client, request, false, nullptr, nullptr);
            const double seconds = seconds_since(start);
            if (!ok(dun_replicate_request_get_error(request), "push")) status = 1;
            dun_replicate_request_destroy(request);
            pushes.push_back(size / seconds / 1e6);
            sent = cs_get_bytes_sent(tr_get_connection(wire)) - before;

            fill(data, static_cast<uint32_t>(1000 + r));
            start = std::chrono::steady_clock::now();
            store(session, data, &good);
            if (!good) status = 1;
            streams.push_back(size / seconds_since(start) / 1e6);
        }
        report("push of new bytes (DNP4)", pushes);
        report("StreamBLOB protocol-0 store", streams);
        std::printf("  bytes sent by the last push: %llu for %llu bytes of BLOB\n",
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size));
        const uint64_t before = cs_get_bytes_sent(tr_get_connection(wire));
        const auto start = std::chrono::steady_clock::now();
        dun_replicate_request_t *request =
            dun_replicate_request_create(last.data(), last.size(), DUN_REPLICATE_NO_COMPRESSION, 0, 1, 1);
        dun_dnp4_replicate_push(source.session(), client, request, false, nullptr, nullptr);
        if (!ok(dun_replicate_request_get_error(request), "second push")) status = 1;
        dun_replicate_request_destroy(request);
        std::printf("  a BLOB the target holds: %.2f ms, %llu bytes sent\n", seconds_since(start) * 1e3,
                    static_cast<unsigned long long>(cs_get_bytes_sent(tr_get_connection(wire)) - before));

        ok(dun_trans_transaction_finish(wire), "finish");
        ok(dun_client_end(client), "end");
        dun_client_destroy(client);
        ok(dun_session_handle_finish(session), "session finish");
        ok(dun_session_handle_destroy(session, nullptr), "session destroy");
        ok(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close");
        dun_handle_destroy(handle);
        dun_connect_info_destroy(info);
        dun_credential_destroy(credential);
    }
    appliance::stop_store_libraries();
    return status;
}
