// write_file_bench: WriteFile over loopback beside a protocol-0 StreamBLOB store of the same
// bytes (1 MiB pieces both), and the Tunnel relay to an echoing Unix socket (64 KiB pieces out
// and back), against the store server loop served in this process (tests/dunmere/lib/
// store_peer.h) on a virtual server whose Compression is None. Files go to /dev/shm.
//
// Usage: dun_write_file_bench [MiB per transfer] [rounds]; defaults 256 and 5. Prints the best
// and the median MB/s (10^6 bytes a second) per case, and the load average.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_files.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "dunmere/lib/dun_trans_write_file.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t kTunnelPiece = 65536;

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

// A Unix socket that echoes what one connection sends until it ends.
struct Echo {
    int listener = -1;
    std::thread thread;
    explicit Echo(const std::string &path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
            std::perror("echo socket");
            std::exit(1);
        }
        thread = std::thread([this] {
            for (;;) {
                const int peer = ::accept(listener, nullptr, nullptr);
                if (peer < 0) return;
                std::vector<char> buffer(kTunnelPiece);
                for (;;) {
                    const ssize_t n = ::read(peer, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    ssize_t done = 0;
                    while (done < n) {
                        const ssize_t w = ::write(peer, buffer.data() + done, static_cast<size_t>(n - done));
                        if (w <= 0) break;
                        done += w;
                    }
                }
                ::close(peer);
            }
        });
    }
    ~Echo() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
};

}  // namespace

int main(int argc, char **argv) {
    const uint64_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 256) * MiB;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    setenv("TMPDIR", "/dev/shm", 1);
    appliance::start_store_libraries("dun_write_file_bench");
    int status = 0;
    {
        const std::string run = kestran::bench::make_run_directory("dun_write_file_bench", "/dev/shm");
        const std::string root = run + "/files/";
        ::mkdir(root.c_str(), 0700);
        store_peer::VirtualServer plain{"plain", "SHA-None:bench", "None", "/plain/", "", true};
        plain.file_write_root = root;
        store_peer::Peer peer({plain});
        peer.set_server_dir(run);
        Echo echo(run + "/echo.sock");
        std::string data(size, '\0');
        uint32_t x = 1;
        for (uint64_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 16);
        }
        dun_credential_t *credential = nullptr;
        if (!ok(dun_credential_create_from_strings("SHA-None", "bench", &credential), "credential")) return 1;
        dun_connect_info_t *info = dun_connect_info_create();
        info->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info->host, peer.host());
        rope_set_string(info->virtual_server, "plain");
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
        dun_client_t *client = dun_handle_get_client(handle);
        std::printf("WriteFile, StreamBLOB and Tunnel over loopback, %llu MiB per transfer, %d rounds (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, kestran::bench::load_average().c_str());
        std::vector<double> stores, writes, synced, tunnel;
        std::string tag(16, '\0');
        for (int r = 0; r < rounds && status == 0; ++r) {
            auto start = std::chrono::steady_clock::now();
            dun_store_stream_handle_t *stream = nullptr;
            bool good = ok(dun_store_stream_handle_create(session, nullptr, nullptr, nullptr, 0, 0, false, nullptr, &stream),
                           "store");
            for (uint64_t at = 0; good && at < size; at += MiB) {
                good = ok(dun_store_stream_handle_write(stream, nullptr, data.data() + at, MiB, false), "write");
            }
            good = good && ok(dun_store_stream_handle_finish(stream, nullptr, tag.data()), "finish");
            if (stream != nullptr) ok(dun_store_stream_handle_destroy(stream, nullptr), "destroy");
            stores.push_back(size / seconds_since(start) / 1e6);

            for (bool sync : {false, true}) {
                start = std::chrono::steady_clock::now();
                dun_replicate_file_t target;
                target.name = sync ? "synced" : "plain";
                target.block_size = 4096;
                dun_trans_write_file_t *record = nullptr;
                good = good && ok(dun_trans_write_file_open(client, &target, &record), "write file");
                for (uint64_t at = 0; good && at < size; at += MiB) {
                    uint64_t acknowledged = 0;
                    good = ok(dun_trans_write_file_poll(record, &acknowledged), "poll") &&
                           ok(dun_trans_write_file_send(record, data.data() + at, MiB), "send");
                }
                if (record != nullptr) {
                    good = ok(sync ? dun_trans_write_file_finish(record) : dun_trans_write_file_close(record), "close") &&
                           good;
                    dun_trans_write_file_destroy(record);
                }
                (sync ? synced : writes).push_back(size / seconds_since(start) / 1e6);
            }

            start = std::chrono::steady_clock::now();
            dun_tunnel_t *t = nullptr;
            good = good && ok(dun_trans_tunnel_open(client, (run + "/echo.sock").c_str(), nullptr, &t), "tunnel");
            std::vector<char> back(kTunnelPiece);
            for (uint64_t at = 0; good && at < size; at += kTunnelPiece) {
                good = ok(dun_tunnel_write(t, data.data() + at, kTunnelPiece), "tunnel write") &&
                       ok(dun_tunnel_flush(t), "tunnel flush");
                for (uint64_t got = 0; good && got < kTunnelPiece;) {
                    uint64_t n = 0;
                    good = ok(dun_tunnel_read(t, back.data(), kTunnelPiece - got, &n), "tunnel read") && n > 0;
                    got += n;
                }
            }
            if (t != nullptr) good = ok(dun_tunnel_close(t), "tunnel close") && good;
            tunnel.push_back(size / seconds_since(start) / 1e6);
            if (!good) status = 1;
        }
        report("StreamBLOB store, 1 MiB writes", stores);
        report("WriteFile, 1 MiB blocks", writes);
        report("WriteFile, 1 MiB blocks, synced", synced);
        report("Tunnel echo, 64 KiB each way", tunnel);
        ok(dun_session_handle_finish(session), "session finish");
        ok(dun_session_handle_destroy(session, nullptr), "session destroy");
        ok(dun_handle_close_and_disconnect(handle, nullptr, nullptr), "close");
        dun_handle_destroy(handle);
        dun_connect_info_destroy(info);
        dun_credential_destroy(credential);
        kestran::test::remove_tree(run);
    }
    appliance::stop_store_libraries();
    return status;
}
