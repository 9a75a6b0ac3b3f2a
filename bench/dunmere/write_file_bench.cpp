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
#include "bench/dunmere/store_session_bench.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_trans_tunnel.h"
#include "dunmere/lib/dun_trans_write_file.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tools/appliance/store_service.h"

namespace {

using store_session_bench::MiB;
using store_session_bench::ok;
using store_session_bench::report;
using store_session_bench::seconds_since;

// Shared by the echo's buffer and the tunnel loop. A transfer is a whole number of MiB, and each
// MiB is 16 of these pieces, so the last piece is always a full one.
constexpr uint64_t kTunnelPiece = 65536;

// A Unix socket that echoes what one connection sends until it ends.
struct Echo {
    int listener = -1;
    std::thread thread;
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if the thread has not reached its accept.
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
                // This is how the thread ends: the destructor shuts the listener down, and the
                // waiting accept fails.
                if (peer < 0) return;
                std::vector<char> buffer(kTunnelPiece);
                for (;;) {
                    const ssize_t n = ::read(peer, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    ssize_t done = 0;
                    // A write may take fewer bytes than asked. If 65536 were read and 40000 went
                    // out, the next turn sends the remaining 25536 from where the first stopped.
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
    // The shutdown wakes a thread blocked in accept, which the join then waits for. A connection
    // that is still open holds the join up until its other end closes, so tunnels have to be
    // closed first.
    ~Echo() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
};

}  // namespace

int main(int argc, char **argv) {
    // An argument that is zero, negative or not a number becomes 1 MiB, so there is at least one
    // block to send and no rate is taken over zero bytes.
    const uint64_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 256) * MiB;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    setenv("TMPDIR", "/dev/shm", 1);
    appliance::start_store_libraries("dun_write_file_bench");
    // Kept outside the block so that it outlives it. The session, the echo and the peer are
    // destroyed at the block's end, before the libraries are stopped.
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
            // A linear congruential generator, wrapping at 32 bits, gives the same bytes on each
            // run. The low bits of such a generator repeat quickly, so bits 16 to 23 are used: the
            // first step gives 1103527590, whose byte there is 198.
            x = x * 1103515245u + 12345u;
            data[i] = static_cast<char>(x >> 16);
        }
        store_session_bench::RemoteSession remote;
        if (!remote.open(peer.host(), peer.port(), "plain")) return 1;
        dun_client_t *client = dun_handle_get_client(remote.handle);
        std::printf("WriteFile, StreamBLOB and Tunnel over loopback, %llu MiB per transfer, %d rounds (load %s)\n",
                    static_cast<unsigned long long>(size / MiB), rounds, kestran::bench::load_average().c_str());
        std::vector<double> stores, writes, synced, tunnel;
        std::string tag(16, '\0');
        // A failed round is the last one; the reports are still printed, and the exit status is 1.
        for (int r = 0; r < rounds && status == 0; ++r) {
            auto start = std::chrono::steady_clock::now();
            bool good = store_session_bench::store_stream(remote.session, data.data(), size, &tag);
            // Rates are in 10^6 bytes a second: 256 MiB in half a second is 268.4 MB in 0.5 s, so
            // 537 MB/s.
            stores.push_back(size / seconds_since(start) / 1e6);

            for (bool sync : {false, true}) {
                start = std::chrono::steady_clock::now();
                dun_replicate_file_t target;
                target.name = sync ? "synced" : "plain";
                target.block_size = 4096;
                dun_trans_write_file_t *record = nullptr;
                // After an earlier failure nothing is opened and the record stays null, which the
                // closing step below tests for.
                good = good && ok(dun_trans_write_file_open(client, &target, &record), "write file");
                for (uint64_t at = 0; good && at < size; at += MiB) {
                    uint64_t acknowledged = 0;
                    good = ok(dun_trans_write_file_poll(record, &acknowledged), "poll") &&
                           ok(dun_trans_write_file_send(record, data.data() + at, MiB), "send");
                }
                if (record != nullptr) {
                    // The call stands before the test of the earlier result, so an opened record
                    // is ended even when a send failed. The two cases differ only here: the synced
                    // one finishes, the plain one closes, and the time of either is in the figure.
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
            // Strictly one piece at a time: it is written, flushed and read back in full before
            // the next goes out. The figure therefore includes a round trip per piece, 4096 of
            // them for 256 MiB.
            for (uint64_t at = 0; good && at < size; at += kTunnelPiece) {
                good = ok(dun_tunnel_write(t, data.data() + at, kTunnelPiece), "tunnel write") &&
                       ok(dun_tunnel_flush(t), "tunnel flush");
                for (uint64_t got = 0; good && got < kTunnelPiece;) {
                    uint64_t n = 0;
                    // A read may return part of the piece, so reading goes on until all of it is
                    // back. Zero bytes count as a failure, since the loop would otherwise never
                    // advance. Each read overwrites the start of the buffer, as the echoed bytes
                    // are only counted.
                    good = ok(dun_tunnel_read(t, back.data(), kTunnelPiece - got, &n), "tunnel read") && n > 0;
                    got += n;
                }
            }
            if (t != nullptr) good = ok(dun_tunnel_close(t), "tunnel close") && good;
            // The bytes are counted once although they travel out and back.
            tunnel.push_back(size / seconds_since(start) / 1e6);
            if (!good) status = 1;
        }
        report("StreamBLOB store, 1 MiB writes", stores);
        report("WriteFile, 1 MiB blocks", writes);
        report("WriteFile, 1 MiB blocks, synced", synced);
        report("Tunnel echo, 64 KiB each way", tunnel);
        // The session ends before the run's directory, with the echo's socket in it, is removed.
        remote.close();
        kestran::test::remove_tree(run);
    }
    appliance::stop_store_libraries();
    return status;
}
