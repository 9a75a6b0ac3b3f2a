// tests/app/db2vtool/hostile_peers.h: a test appliance in a child process, served on both
// ports to the shipped plug-in through db2vtool, and peers that connect to it and never
// authenticate (tests/support/reconnecting_peers.h) in the shapes the tests attack it with.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/db2vtool/store_connections.h"
#include "tests/app/db2vtool/subprocess.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/loopback.h"
#include "tests/support/reconnecting_peers.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/store_service.h"

#ifndef KESTRAN_PLUGIN_PATH
#error "KESTRAN_PLUGIN_PATH names the shipped plug-in"
#endif

namespace db2vtool::test {

constexpr int kStorePort = 1062;
constexpr int kManagementPort = 10002;
constexpr int kDataMoverPort = 3095;

using kestran::test::be16;
using kestran::test::be32;
using kestran::test::be64;
using kestran::test::xcomm_header;
using kestran::test::xcomm_negotiation;

// A management request as the plug-in's client frames it, in slot `slot` with sequence number
// `seq`: the management header (command 1, XDR) and a body of an MI request header for `code`
// followed by `fields` (XDR bytes), zeros up to 4096 bytes.
inline std::string mi_request_frame(uint32_t code, uint16_t slot, uint32_t seq, const std::string &fields = "") {
    std::string body = be64(0) + be64(0) + be32(0) + be32(code) + be64(0) + be32(0) + fields;
    body.resize(4096, '\0');
    return xcomm_header(1, 12 + 4096, slot, slot, seq, 0) + std::string(1, '\x01') + std::string(11, '\0') + body;
}

// A peer of the management port that negotiates, sends `requests` MI_GET_VERSION requests at
// once and reads whatever comes back, but never acknowledges a reply. When the appliance closes
// the connection it connects again at once, for as long as the object lives.
class UnacknowledgingPeer {
public:
    UnacknowledgingPeer(std::string address, int requests) : address_(std::move(address)) {
        burst_ = xcomm_negotiation();
        for (int i = 0; i < requests; ++i)
            burst_ += mi_request_frame(0x20000018, static_cast<uint16_t>(i), static_cast<uint32_t>(i + 1));
        thread_ = std::thread([this] { run(); });
    }
    ~UnacknowledgingPeer() { stop(); }
    UnacknowledgingPeer(const UnacknowledgingPeer &) = delete;
    UnacknowledgingPeer &operator=(const UnacknowledgingPeer &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections it has made, and of those the ones the appliance closed.
    uint64_t connections() const { return connections_.load(); }
    uint64_t closed() const { return closed_.load(); }

private:
    void run() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(kManagementPort));
        inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            // A send the appliance no longer reads must not hold the peer past its stop.
            const timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                ++connections_;
                size_t sent = 0;
                while (sent < burst_.size() && !stop_) {
                    const ssize_t n = ::send(fd, burst_.data() + sent, burst_.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0 && errno != EAGAIN && errno != EINTR) break;
                    if (n > 0) sent += static_cast<size_t>(n);
                }
                // What comes back is read and dropped until the appliance closes the connection.
                char buffer[8192];
                while (!stop_) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                        ++closed_;
                        break;
                    }
                }
            }
            ::close(fd);
        }
    }

    std::string address_;
    std::string burst_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> closed_{0};
    std::thread thread_;
};

using kestran::test::PeerShape;
using kestran::test::ReconnectingPeers;

// `each` peers to each port from each source: every other one silent, the rest stopping in the
// middle of their first message (a command of the store's greeting, a management negotiation).
inline std::vector<PeerShape> never_authenticating(const std::vector<std::string> &sources, int each) {
    std::vector<PeerShape> peers;
    for (const std::string &source : sources) {
        for (int i = 0; i < each; ++i) {
            const bool partial = i % 2 == 1;
            peers.push_back({kStorePort, source, partial ? "DNTP" : ""});
            peers.push_back({kManagementPort, source, partial ? xcomm_negotiation().substr(0, 10) : ""});
        }
    }
    return peers;
}

// `each` peers to each port from each source that take the first step of the opening and stall
// there: the store's greeting switched to transactions, the management negotiation.
inline std::vector<PeerShape> stalling_after_first_step(const std::vector<std::string> &sources, int each) {
    std::vector<PeerShape> peers;
    for (const std::string &source : sources) {
        for (int i = 0; i < each; ++i) {
            peers.push_back({kStorePort, source, kestran::test::kStoreSwitch});
            peers.push_back({kManagementPort, source, xcomm_negotiation()});
        }
    }
    return peers;
}

inline std::vector<std::string> addresses_of(const std::vector<std::unique_ptr<kestran::test::LoopbackAddress>> &held) {
    std::vector<std::string> addresses;
    for (const auto &address : held) addresses.push_back(address->address());
    return addresses;
}

struct HostileAttack {
    const char *name;
    std::vector<PeerShape> peers;
};

// The bytes of an appliance's logs under its directory: its own, its request records and the
// store server's, with any moved aside.
inline uint64_t hostile_log_bytes(const std::string &directory) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && (name.ends_with(".log") || name.ends_with(".log.1")))
            total += entry.file_size(ec);
    }
    return total;
}

struct Times {
    double backup = 0;
    double restore = 0;
    bool ok = false;
};

// A test appliance as a child process, with a small pool, the store served, and the given
// limit for connections to authenticate; db2vtool with the shipped plug-in as its client.
class HostileApplianceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program's store test environment may have started them already.
        if (!appliance::store_libraries_started()) appliance::start_store_libraries("hostile_peer_tests");
    }

    // `open_files`, when not 0: the child's limit of open files, as `ulimit -n` sets it.
    explicit HostileApplianceTest(int limit_seconds, unsigned open_files = 0)
        : appliance_(kestran::test::RunningAppliance::in_child,
                     {"mi_protocol=8", "unauthenticated_limit=" + std::to_string(limit_seconds),
                      "dm_port=" + std::to_string(kDataMoverPort), kestran::test::kSmallPool},
                     open_files),
          dir_("hostile-peers") {}

    void SetUp() override { kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG")); }

    pid_t pid() { return appliance_.process().pid(); }
    bool alive() { return appliance_.process().signal(0); }
    uint64_t log_bytes() { return hostile_log_bytes(appliance_.directory()); }

    // Backs up a generated image (1 MiB unless said) through the shipped plug-in and restores it:
    // ok when the bytes come back.
    Times backup_and_restore(const std::string &timestamp, unsigned seed, size_t size = 1 << 20) {
        using Clock = std::chrono::steady_clock;
        const std::string image = kestran::test::sample_random_string(size, seed);
        const std::string path = dir_ / ("image-" + timestamp);
        kestran::test::write_file(path, image);
        Times times;
        const auto start = Clock::now();
        ProcessResult backup = vtool({"backup", "images", timestamp, "-x", path});
        const auto between = Clock::now();
        EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
        const std::string out = dir_ / ("restored-" + timestamp);
        ProcessResult restore = vtool({"restore", "images", timestamp, "-d", out});
        EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
        times.backup = std::chrono::duration<double>(between - start).count();
        times.restore = std::chrono::duration<double>(Clock::now() - between).count();
        times.ok = backup.status == 0 && restore.status == 0 && kestran::test::read_file(out + "/1") == image;
        return times;
    }
    // A backup and a restore (as backup_and_restore) beside the peers, which then stop: each
    // must work, with no busy retry in the plug-in's log, and the appliance stay up. The times,
    // and how many connections the peers had opened.
    std::pair<Times, uint64_t> backup_and_restore_beside(ReconnectingPeers &peers, const std::string &timestamp,
                                                         unsigned seed, size_t size = 1 << 20) {
        const size_t plugin_logged = plugin_log_text(dir_.path()).size();
        const Times times = backup_and_restore(timestamp, seed, size);
        const uint64_t opened = peers.opened();
        peers.stop();
        EXPECT_TRUE(times.ok);
        EXPECT_TRUE(alive());
        const std::string plugin = plugin_log_text(dir_.path()).substr(plugin_logged);
        EXPECT_EQ(plugin.find("retrying"), std::string::npos) << plugin;
        return {times, opened};
    }
    ProcessResult vtool(const std::vector<std::string> &words) {
        std::vector<std::string> argv{DB2VTOOL_PROGRAM, "-l", KESTRAN_PLUGIN_PATH, "-c", dir_ / "plugin.conf",
                                      "-s", "dbhost", "-i", "db2inst1", "-a", "SAMPLE"};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        return run_process(argv, options);
    }

    kestran::test::RunningAppliance appliance_;
    kestran::test::TempDir dir_;
};

}  // namespace db2vtool::test
