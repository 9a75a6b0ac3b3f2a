// Hostile peers against a test appliance running as a child process, which serves the
// management interface, the data mover and the store: raw garbage, a truncated first message,
// huge length fields and lines without end, 200 connections opened at once and left silent,
// connections that stall in the middle of a message or after the first step of the opening, on
// the store port and on the management port; a management peer that never acknowledges a
// reply; and, on an authenticated store session, DNP4 frames no sound client sends. Each ends only its own
// connection: what has not authenticated is closed at the appliance's limit (shortened to
// two seconds here), the appliance stays up, a backup and restore through the shipped
// plug-in work afterwards, and its resident memory comes back near where it started. Peers
// that never authenticate and connect again as they are dropped keep no client out and do
// not fill the appliance's logs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "dunmere/lib/dun_dnp4_client.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_session_handle.h"
#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/transact_parcel.h"
#include "tests/app/db2vtool/hostile_peers.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/forwarder.h"

namespace db2vtool::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLimitSeconds = 2;   // the appliance's limit for connections that do not authenticate

// A plain socket to the appliance, held open until the test lets it go; from `source` when one
// is given.
class RawConnection {
public:
    RawConnection(const std::string &address, int port, const std::string &source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && !source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Sends chunk(0), chunk(1), ... (up to an empty one) while the appliance takes them, `most`
    // bytes at most: true when it stopped taking them because it closed the connection, false
    // when all were sent or the deadline passed with the connection still open.
    bool stream_until_closed(const std::function<std::string(uint32_t)> &chunk, uint64_t most,
                             Clock::time_point deadline) {
        uint64_t sent = 0;
        for (uint32_t i = 0; sent < most; ++i) {
            const std::string bytes = chunk(i);
            if (bytes.empty()) return false;   // nothing more to send
            for (size_t at = 0; at < bytes.size();) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return false;
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
                const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) return true;
                at += static_cast<size_t>(n);
            }
            sent += bytes.size();
        }
        return false;
    }
    // Reads until `text` has arrived (true) or the peer closed or the deadline passed.
    bool read_until(const std::string &text, Clock::time_point deadline) {
        while (received_.find(text) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }
    // Whether the appliance has closed the connection (end of stream or reset), reading and
    // dropping whatever it still sends first.
    bool closed_by_peer(Clock::time_point deadline) {
        while (!peer_closed_) {
            if (!read_some(deadline)) break;
        }
        return peer_closed_;
    }

private:
    // What has arrived by the deadline (a deadline passed: what has arrived now).
    bool read_some(Clock::time_point deadline) {
        if (peer_closed_) return false;
        const auto left =
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            peer_closed_ = true;
            return false;
        }
        received_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool peer_closed_ = false;
    std::string received_;
};


// The first bytes of a plain parcel frame announcing `length` payload bytes, with its header
// checksum right, so that the receiver takes the length seriously: the `sequence`th parcel of
// the connection, on `channel`, with `flags`.
std::string parcel_header(uint32_t length, uint32_t sequence = 1, uint16_t channel = 1, uint16_t flags = 0) {
    std::string frame = std::string(4, 'p') + be32(sequence) + be32(1) + be16(channel) + be16(flags) + be32(length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(frame.data()), static_cast<uInt>(frame.size()));
    return frame + be32(static_cast<uint32_t>(crc));
}

// A whole plain parcel whose trailer covers no payload (so that its checksum is not needed).
std::string parcel(uint32_t sequence, uint16_t channel, const std::string &payload) {
    const uint32_t padding = (8 - (payload.size() + 4) % 8) % 8;
    return parcel_header(static_cast<uint32_t>(payload.size()), sequence, channel, 8) + payload +
           std::string(padding, '\0') + be32(0);
}

// A figure of the process's status, in KiB: "VmRSS:" its resident set, "VmHWM:" the largest it
// has been since the last reset_peak.
uint64_t status_kib(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    }
    return 0;
}
uint64_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
uint64_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An authenticated store session of the test process that opens a DNP4 session by hand.
class Dnp4Peer {
public:
    Dnp4Peer(const std::string &address, const std::string &password) {
        errstack_t *error = dun_credential_create_from_strings("SHA-AES", password.c_str(), &credential_);
        info_->type = DUN_HANDLE_TYPE_REMOTE;
        rope_set_string(info_->host, address.c_str());
        rope_set_string(info_->virtual_server, "hybrid-dedupe");
        info_->port = kStorePort;
        info_->credential = credential_;
        os_t *out = os_create();
        if (error == nullptr) error = dun_handle_connect_and_open(handle_, info_, 0, DUN_HANDLE_RECOVER_AUTOMATIC, nullptr, out);
        os_destroy(out);
        if (error == nullptr) error = dun_session_handle_create(handle_, nullptr, &session_);
        if (error == nullptr) error = dun_session_handle_start(session_);
        keep(error);
    }
    ~Dnp4Peer() {
        if (session_ != nullptr) {
            if (dun_client_is_connected(dun_handle_get_client(handle_))) keep(dun_session_handle_finish(session_));
            keep(dun_session_handle_destroy(session_, nullptr));
        }
        keep(dun_handle_close_and_disconnect(handle_, nullptr, nullptr));
        dun_handle_destroy(handle_);
        info_->credential = nullptr;
        dun_connect_info_destroy(info_);
        if (credential_ != nullptr) dun_credential_destroy(credential_);
    }
    Dnp4Peer(const Dnp4Peer &) = delete;
    Dnp4Peer &operator=(const Dnp4Peer &) = delete;

    transaction_t *t() const { return dun_client_get_connection(dun_handle_get_client(handle_)); }
    const std::string &failure() const { return failure_; }
    bool ping() {
        errstack_t *error = dun_handle_ping(handle_);
        keep(error);
        return error == nullptr;
    }

    // The announcement of version 5, the keyword, the server's answer and its configuration.
    bool open() {
        errstack_t *error = dun_dnp4_write_version(t(), DUN_DNP4_CHANNEL_CONTROL, 0, 5);
        if (error == nullptr) error = tr_write_string_end_e(t(), 0, "DNP4Server");
        uint16_t version = 0;
        if (error == nullptr) error = dun_dnp4_read_server_version(t(), &version);
        if (error == nullptr) error = tr_reset_channel(t(), 0);
        uint32_t pending = 0, menu_count = 0, kind = 0;
        if (error == nullptr) error = dun_dnp4_client_read_server_config(t(), &pending, &menu_count, &kind);
        keep(error);
        if (error == nullptr && version != 5) failure_ = "answered version " + std::to_string(version);
        return failure_.empty();
    }
    bool send(uint32_t channel, const std::string &bytes) {
        errstack_t *error = tr_write_e(t(), channel, bytes.data(), bytes.size());
        if (error == nullptr) error = tr_flush_e(t(), channel);
        keep(error);
        return error == nullptr;
    }
    // Whether the appliance closed the connection before the deadline, dropping what it sent.
    bool ended(Clock::time_point deadline) {
        clientsv_t *connection = tr_get_connection(t());
        while (Clock::now() < deadline) {
            char byte = 0;
            int64_t count = 0;
            if (cs_read_timeout(connection, &byte, 1, 200000, &count) == -1) return true;
        }
        return false;
    }

private:
    void keep(errstack_t *error) {
        if (error == nullptr) return;
        if (failure_.empty()) failure_ = es_text(error, ES_LAYOUT_ONE_LINE);
        es_destroy(error);
    }

    dun_credential_t *credential_ = nullptr;
    dun_connect_info_t *info_ = dun_connect_info_create();
    dun_handle_t *handle_ = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "hostile", nullptr);
    dun_session_handle_t *session_ = nullptr;
    std::string failure_;
};

class HostilePeers : public HostileApplianceTest {
protected:
    HostilePeers() : HostileApplianceTest(kLimitSeconds) {}

    std::string store_log() { return file_text(appliance_.directory() + "/store.log"); }
};

// Connections that never authenticate, on both ports at once, hold nothing once the limit has
// passed: every one is closed by the appliance, and a backup works again.
TEST_F(HostilePeers, UnauthenticatedConnectionsEndAtTheLimitAndTheApplianceServesOn) {
    ASSERT_TRUE(backup_and_restore("20240101000000", 1).ok);
    const uint64_t before = resident_kib(pid());
    // Authenticated before the others come, and kept past the limit: it is served on.
    Dnp4Peer authenticated(appliance_.address(), appliance_.store_password_sha_aes());
    ASSERT_TRUE(authenticated.failure().empty()) << authenticated.failure();

    const std::string &address = appliance_.address();
    std::vector<std::unique_ptr<RawConnection>> held;
    auto open = [&](int port) -> RawConnection & {
        held.push_back(std::make_unique<RawConnection>(address, port));
        EXPECT_TRUE(held.back()->connected()) << port;
        return *held.back();
    };
    const auto soon = Clock::now() + std::chrono::seconds(10);
    const std::vector<uint8_t> noise = kestran::test::sample_random(8192, 48);
    const std::string garbage(noise.begin(), noise.end());

    // The store port: garbage for a greeting; a command cut off; after the switch to
    // transactions, a parcel announcing 16 MiB and one announcing 4 GiB, each followed by a
    // few bytes and silence; and half a parcel header.
    open(kStorePort).send(garbage);
    open(kStorePort).send("DNTP");
    for (uint32_t length : {0x00FFFFF0u, 0xFFFFFFF0u}) {
        RawConnection &c = open(kStorePort);
        ASSERT_TRUE(c.read_until("Command> ", soon));
        ASSERT_TRUE(c.send("DNTP-V1\r\n"));
        ASSERT_TRUE(c.read_until("OK\r\n", soon));
        c.send(parcel_header(length) + std::string(1000, 'x'));
    }
    {
        RawConnection &c = open(kStorePort);
        ASSERT_TRUE(c.read_until("Command> ", soon));
        ASSERT_TRUE(c.send("DNTP-V1\r\n"));
        ASSERT_TRUE(c.read_until("OK\r\n", soon));
        c.send(parcel_header(100).substr(0, 13));
    }
    // The management port: garbage; half a header; a negotiation, then a request announcing
    // 16 MiB, then silence; a negotiation and half a request header.
    open(kManagementPort).send(garbage);
    open(kManagementPort).send(xcomm_negotiation().substr(0, 10));
    open(kManagementPort).send(xcomm_negotiation() + xcomm_header(1, 0xFFFFFF, 0, 1, 1, 0) + std::string(1000, 'x'));
    open(kManagementPort).send(xcomm_negotiation() + xcomm_header(1, 4108, 0, 1, 1, 0).substr(0, 10));
    // 200 connections to each port, opened at once, left silent.
    for (int i = 0; i < 200; ++i) {
        open(kStorePort);
        open(kManagementPort);
    }
    const uint64_t during = resident_kib(pid());
    EXPECT_TRUE(alive());

    // Every one is closed by the appliance: at the limit, or at once when it was turned away
    // or refused.
    const auto deadline = Clock::now() + std::chrono::seconds(kLimitSeconds + 20);
    size_t still_open = 0;
    for (const auto &c : held) still_open += c->closed_by_peer(deadline) ? 0 : 1;
    EXPECT_EQ(still_open, 0u);
    held.clear();
    EXPECT_TRUE(alive());
    EXPECT_TRUE(authenticated.ping()) << authenticated.failure();

    EXPECT_TRUE(backup_and_restore("20240101000001", 2).ok);
    const uint64_t after = resident_kib(pid());
    printf("appliance resident memory: before %lu KiB, during %lu KiB, after %lu KiB\n",
           static_cast<unsigned long>(before), static_cast<unsigned long>(during), static_cast<unsigned long>(after));
    RecordProperty("resident_before_kib", std::to_string(before));
    RecordProperty("resident_during_kib", std::to_string(during));
    RecordProperty("resident_after_kib", std::to_string(after));
    EXPECT_LT(after, before + 64 * 1024) << "resident memory did not come back near its baseline";
}

// Peers that never authenticate and connect again the moment they are dropped, on both ports,
// half of them silent and half with the start of a message: 16 from the client's own address
// (127.0.0.1 here, a NAT gateway in the field), and 100 from 20 other addresses, more than the
// appliance keeps places for. Connections that have made no progress give up their places
// first, so a backup and a restore through the shipped plug-in succeed during each attack with
// no refusal or busy retry, and the appliance's logs (its own, its request records and the
// store server's) grow by less than 1 MB: what such peers do is counted, not logged a line
// each. Times are printed, not asserted.
TEST_F(HostilePeers, PeersThatNeverAuthenticateDoNotKeepAClientOut) {
    std::vector<std::unique_ptr<kestran::test::LoopbackAddress>> others(20);
    for (auto &other : others) other = std::make_unique<kestran::test::LoopbackAddress>();
    const std::vector<HostileAttack> attacks = {
        {"16 from the client's own address", never_authenticating({kestran::test::LoopbackAddress::kSameMachine}, 16)},
        {"100 from 20 other addresses", never_authenticating(addresses_of(others), 5)},
    };
    const Times quiet = backup_and_restore("20240101000003", 4);
    EXPECT_TRUE(quiet.ok);
    printf("without an attack: backup %.2f s, restore %.2f s\n", quiet.backup, quiet.restore);
    unsigned seed = 5;
    for (const HostileAttack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        const uint64_t logged = log_bytes();
        const size_t plugin_logged = plugin_log_text(dir_.path()).size();
        ReconnectingPeers peers(appliance_.address(), attack.peers);
        // The client comes once the peers have been dropped and have connected again.
        ASSERT_TRUE(wait_until([&] { return peers.opened() >= 2 * attack.peers.size(); }));
        const Times times = backup_and_restore("2024010100001" + std::to_string(seed), seed);
        ++seed;
        peers.stop();
        const uint64_t grown = log_bytes() - logged;
        const std::string plugin = plugin_log_text(dir_.path()).substr(plugin_logged);
        EXPECT_TRUE(times.ok) << plugin;
        EXPECT_EQ(plugin.find("retrying"), std::string::npos) << plugin;
        EXPECT_LT(grown, 1u << 20);
        EXPECT_TRUE(alive());
        printf("%s: backup %.2f s, restore %.2f s; %lu connections opened by the peers; the appliance's logs grew "
               "by %lu bytes\n",
               attack.name, times.backup, times.restore, static_cast<unsigned long>(peers.opened()),
               static_cast<unsigned long>(grown));
    }
}

// A peer of the management port that sends 300 requests, reads the replies and never
// acknowledges one, and connects again each time it is closed, while backups, restores and a
// query open their sessions and run: each of them succeeds (a reply it did not get would have
// left db2vtool waiting for good), and the peer is closed at its window again and again.
TEST_F(HostilePeers, APeerThatNeverAcknowledgesTakesNoClientsReply) {
    UnacknowledgingPeer peer(appliance_.address(), 300);
    ASSERT_TRUE(wait_until([&] { return peer.closed() >= 2; })) << "closed each time past its window";
    const size_t plugin_logged = plugin_log_text(dir_.path()).size();
    for (unsigned round = 0; round < 3; ++round) {
        const Times times = backup_and_restore("2024010100003" + std::to_string(round), 30 + round);
        EXPECT_TRUE(times.ok) << round;
        printf("beside a peer that never acknowledges: backup %.2f s, restore %.2f s\n", times.backup, times.restore);
    }
    const ProcessResult query = vtool({"query", "images"});
    EXPECT_EQ(query.status, 0) << query.out << query.err;
    EXPECT_NE(query.out.find("20240101000032"), std::string::npos) << query.out;
    const uint64_t connections = peer.connections();
    peer.stop();
    EXPECT_TRUE(alive());
    const std::string plugin = plugin_log_text(dir_.path()).substr(plugin_logged);
    EXPECT_EQ(plugin.find("retrying"), std::string::npos) << plugin;
    printf("the peer connected %lu times\n", static_cast<unsigned long>(connections));
}

struct OverLongInput {
    const char *name;
    int port;
    enum Opening { kPrompt, kTransactions, kNegotiated } opening;
    std::function<std::string(uint32_t)> chunk;   // what is sent, in turn, until the connection closes
};

// Lengths a peer sends before it has authenticated, past anything a client sends, on each reader
// that takes them: the line of the store's greeting (printable or not), a parcel's length, the
// parcels of a channel the opening never reads, an xcomm frame's length on the management and
// data-mover ports, and a string inside a management request's body. Each ends in a closed
// connection long before the bytes are through, and the appliance's memory stays near where it
// was.
TEST_F(HostilePeers, OverLongInputsBeforeAuthenticationCloseTheirConnection) {
    const std::string line(1 << 16, 'a');
    const std::string unprintable(1 << 16, '\x01');
    const std::string filler(1 << 16, 'x');
    const std::vector<OverLongInput> inputs = {
        {"a greeting command without end", kStorePort, OverLongInput::kPrompt, [&](uint32_t) { return line; }},
        {"a greeting command of bytes that are dropped", kStorePort, OverLongInput::kPrompt,
         [&](uint32_t) { return unprintable; }},
        {"a parcel announcing 16 MiB", kStorePort, OverLongInput::kTransactions,
         [&](uint32_t i) { return i == 0 ? parcel_header(0x00FFFFF0) : filler; }},
        {"parcels on a channel the opening never reads", kStorePort, OverLongInput::kTransactions,
         [&](uint32_t i) { return parcel(i + 1, 9, filler.substr(0, 60000)); }},
        {"a management frame announcing 16 MiB", kManagementPort, OverLongInput::kNegotiated,
         [&](uint32_t i) { return i == 0 ? xcomm_header(1, 0xFFFFFF, 0, 0, 1, 0) : filler; }},
        {"a management request whose first string claims 4 GiB", kManagementPort, OverLongInput::kNegotiated,
         [&](uint32_t i) { return i == 0 ? mi_request_frame(0x20000018, 0, 1, be32(0xFFFFFFF0)) : ""; }},
        {"a data-mover frame announcing 16 MiB", kDataMoverPort, OverLongInput::kNegotiated,
         [&](uint32_t i) { return i == 0 ? xcomm_header(1, 0xFFFFFF, 0, 0, 1, 0) : filler; }},
    };
    ASSERT_TRUE(backup_and_restore("20240101000040", 40).ok);
    const uint64_t before = resident_kib(pid());
    reset_peak(pid());
    for (const OverLongInput &input : inputs) {
        SCOPED_TRACE(input.name);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        RawConnection c(appliance_.address(), input.port);
        ASSERT_TRUE(c.connected());
        if (input.opening == OverLongInput::kPrompt) {
            ASSERT_TRUE(c.read_until("Command> ", deadline));
        } else if (input.opening == OverLongInput::kTransactions) {
            ASSERT_TRUE(c.read_until("Command> ", deadline));
            ASSERT_TRUE(c.send("DNTP-V1\r\n"));
            ASSERT_TRUE(c.read_until("OK\r\n", deadline));
        } else {
            ASSERT_TRUE(c.send(xcomm_negotiation()));
        }
        c.stream_until_closed(input.chunk, uint64_t{64} << 20, deadline);
        EXPECT_TRUE(c.closed_by_peer(deadline));
        EXPECT_TRUE(alive());
    }
    // The management request was refused for its body, not left to the limit.
    EXPECT_NE(file_text(appliance_.directory() + "/requests.log").find(" MI_GET_VERSION status=0 bad body\n"),
              std::string::npos);
    const uint64_t peak = peak_resident_kib(pid());
    EXPECT_TRUE(backup_and_restore("20240101000041", 41).ok);
    const uint64_t after = resident_kib(pid());
    printf("appliance resident memory around the over-long inputs: before %lu KiB, peak %lu KiB, after %lu KiB\n",
           static_cast<unsigned long>(before), static_cast<unsigned long>(peak), static_cast<unsigned long>(after));
    EXPECT_LT(peak, before + 64 * 1024);
    EXPECT_LT(after, before + 64 * 1024);
}

// 64 peers at once, each sending one greeting line of printable bytes without end: each is
// closed at the line's limit, and the appliance's resident memory peaks near where it was
// (each such line took as much as its peer sent, until the authentication limit).
TEST_F(HostilePeers, SixtyFourLinesWithoutEndTakeNoMemory) {
    constexpr int kPeers = 64;
    constexpr uint64_t kEach = uint64_t{8} << 20;
    ASSERT_TRUE(backup_and_restore("20240101000050", 50).ok);
    const uint64_t before = resident_kib(pid());
    reset_peak(pid());
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawConnection>(appliance_.address(), kStorePort));
        ASSERT_TRUE(peers.back()->connected());
    }
    const std::string line(1 << 16, 'a');
    std::vector<std::thread> senders;
    std::atomic<int> greeted{0}, closed{0};
    for (auto &p : peers) {
        senders.emplace_back([&, c = p.get()] {
            if (c->read_until("Command> ", deadline)) ++greeted;
            c->stream_until_closed([&](uint32_t) { return line; }, kEach, deadline);
            if (c->closed_by_peer(deadline)) ++closed;
        });
    }
    for (std::thread &t : senders) t.join();
    EXPECT_EQ(greeted.load(), kPeers);
    EXPECT_EQ(closed.load(), kPeers);
    const uint64_t peak = peak_resident_kib(pid());
    printf("appliance resident memory under %d peers sending lines without end (%lu MiB each at most): before "
           "%lu KiB, peak %lu KiB\n",
           kPeers, static_cast<unsigned long>(kEach >> 20), static_cast<unsigned long>(before),
           static_cast<unsigned long>(peak));
    RecordProperty("peak_growth_kib", std::to_string(peak - std::min(peak, before)));
    EXPECT_LT(peak, before + 64 * 1024);
    EXPECT_TRUE(alive());
}

class HostilePeersOwnLimit : public HostileApplianceTest {
protected:
    HostilePeersOwnLimit() : HostileApplianceTest(0) {}   // 0: the appliance's own limit (30 s)
};

// 400 peers from 50 addresses on both ports that take the first step of the opening and stall
// there, connecting again the moment they are dropped, with the appliance's own limit for
// authenticating: a backup and a restore through the shipped plug-in succeed beside them, with
// no busy retry. A store connection from the client's own address comes in ahead of the peers
// queued from addresses that hold many; times are printed, not asserted.
TEST_F(HostilePeersOwnLimit, FourHundredStallersFromFiftyAddressesCostTimeNotService) {
    std::vector<std::unique_ptr<kestran::test::LoopbackAddress>> others(50);
    for (auto &other : others) other = std::make_unique<kestran::test::LoopbackAddress>();
    const Times quiet = backup_and_restore("20240101000060", 60);
    EXPECT_TRUE(quiet.ok);
    ReconnectingPeers peers(appliance_.address(), stalling_after_first_step(addresses_of(others), 8));
    ASSERT_TRUE(wait_until([&] { return peers.opened() >= 800; }));
    const auto [attacked, opened] = backup_and_restore_beside(peers, "20240101000061", 61);
    printf("without an attack: backup %.2f s, restore %.2f s; beside 400 stallers from 50 addresses on both ports: "
           "backup %.2f s, restore %.2f s (%lu connections opened by the peers)\n",
           quiet.backup, quiet.restore, attacked.backup, attacked.restore, static_cast<unsigned long>(opened));
}

// Seconds from the connect until the store serves a connection from this process's own address:
// it greets every connection as it accepts it, and answers the switch to transactions once the
// connection has a place.
double store_admission_seconds(const std::string &address) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    RawConnection c(address, kStorePort);
    if (!c.connected() || !c.read_until("Command> ", deadline) || !c.send("DNTP-V1\r\n") ||
        !c.read_until("OK\r\n", deadline)) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StallerAttack {
    const char *name;
    std::vector<PeerShape> stallers;
    size_t image;   // bytes backed up and restored beside them
};

// 800 stallers on the store port, more addresses than it keeps places for connections
// authenticating, connecting again the moment they are dropped: from 200 addresses (half of
// them silent and half stopping in the middle of their first command), and from 800 addresses,
// one each, silent or sending a byte every two seconds. A client's store connections are
// answered ahead of them, and a backup and a restore through the shipped plug-in succeed beside
// them, with no busy retry. The times a connection took to have its switch to transactions
// answered (slowest of five), and the backup's and restore's, are printed, not asserted.
TEST_F(HostilePeersOwnLimit, EightHundredStallersLetAClientInHoweverManyAddressesTheyUse) {
    std::vector<std::unique_ptr<kestran::test::LoopbackAddress>> others(200);
    for (auto &other : others) other = std::make_unique<kestran::test::LoopbackAddress>();
    std::vector<PeerShape> from_two_hundred;
    for (PeerShape &shape : never_authenticating(addresses_of(others), 4)) {
        if (shape.port == kStorePort) from_two_hundred.push_back(std::move(shape));
    }
    std::vector<PeerShape> silent, dripping;
    for (const std::string &source : kestran::test::sources_in(201, 800)) {
        silent.push_back({kStorePort, source, ""});
        dripping.push_back({kStorePort, source, "", true});
    }
    const std::vector<StallerAttack> attacks = {
        {"800 from 200 addresses, half silent, half stopping in a command", std::move(from_two_hundred), 64 << 20},
        {"800 silent from 800 addresses", std::move(silent), 64 << 20},
        {"800 sending a byte every two seconds from 800 addresses", std::move(dripping), 64 << 20},
    };
    unsigned seed = 70;
    for (const StallerAttack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        ASSERT_EQ(attack.stallers.size(), 800u);
        ReconnectingPeers peers(appliance_.address(), attack.stallers);
        // Every staller connected: the store's queue is as full as the stallers keep it.
        ASSERT_TRUE(wait_until([&] { return peers.opened() >= attack.stallers.size(); }));
        double slowest = 0;
        for (int i = 0; i < 5; ++i) {
            const double seconds = store_admission_seconds(appliance_.address());
            EXPECT_GE(seconds, 0) << "not let in";
            slowest = std::max(slowest, seconds);
        }
        const auto [attacked, opened] =
            backup_and_restore_beside(peers, "202401010000" + std::to_string(seed), seed, attack.image);
        ++seed;
        printf("beside %s on the store port: a store connection let in after %.2f s at most (of 5); a backup of "
               "%zu MiB %.2f s, its restore %.2f s (%lu connections opened by the peers)\n",
               attack.name, slowest, attack.image >> 20, attacked.backup, attacked.restore,
               static_cast<unsigned long>(opened));
        RecordProperty(std::string("slowest_admission_ms_") + std::to_string(seed - 71),
                       std::to_string(static_cast<int64_t>(slowest * 1000)));
    }
}

// 1,064 silent peers, each from an address of its own, more than the store queues (1,024 at this
// machine's limits: the last wait in the listen queue until the first give way): a client that
// connects after them and answers its greeting is answered next. A queued connection is closed
// only when it gives way, so when the client is served, at most the few closed since it was
// served can be among the 1,000 queued ahead of it; served in the order they came, the client
// would have waited until at least 936 of them had been closed.
TEST_F(HostilePeersOwnLimit, AClientThatAnswersItsGreetingComesBeforeAThousandQueuedAheadOfIt) {
    constexpr int kPlaces = 64;
    constexpr int kQueued = 1000;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::vector<std::unique_ptr<RawConnection>> holders, queued;
    for (const std::string &source : kestran::test::sources_in(203, kPlaces)) {
        holders.push_back(std::make_unique<RawConnection>(appliance_.address(), kStorePort, source));
        ASSERT_TRUE(holders.back()->connected());
    }
    for (const std::string &source : kestran::test::sources_in(204, kQueued)) {
        queued.push_back(std::make_unique<RawConnection>(appliance_.address(), kStorePort, source));
        ASSERT_TRUE(queued.back()->connected());
    }
    // Each is greeted as it is accepted: once greeted, it is queued ahead of the client.
    for (auto &c : queued) ASSERT_TRUE(c->read_until("Command> ", deadline));
    RawConnection client(appliance_.address(), kStorePort);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.read_until("Command> ", deadline));
    ASSERT_TRUE(client.send("DNTP-V1\r\n"));
    ASSERT_TRUE(client.read_until("OK\r\n", deadline)) << "the client was not let in";
    size_t closed = 0;
    for (auto &c : queued) closed += c->closed_by_peer(Clock::now()) ? 1 : 0;
    printf("queued ahead of the client and closed by the time it was let in: %zu of %d\n", closed, kQueued);
    EXPECT_LT(closed, static_cast<size_t>(kQueued / 2));
}

// What a service's summary lines (all of them in the log) say of connections that did not
// authenticate: how many were closed to make room for others, from how many addresses at most
// in one line, and how many were refused at the client limit.
struct ClosedForRoom {
    uint64_t closed = 0;
    uint64_t addresses = 0;
    uint64_t refused = 0;
};
ClosedForRoom closed_for_room(const std::string &log, const std::string &what) {
    ClosedForRoom sum;
    const std::string lead = what + " that did not authenticate, in the last ";
    for (size_t at = log.find(lead); at != std::string::npos; at = log.find(lead, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        unsigned long closed = 0, addresses = 0, refused = 0;
        const size_t of_them = line.find(" of them, from ");
        if (of_them != std::string::npos) {
            sscanf(line.c_str() + line.rfind('(', of_them), "(%lu of them, from %lu", &closed, &addresses);
        }
        const size_t limit = line.find(" refused at the client limit");
        if (limit != std::string::npos) sscanf(line.c_str() + line.rfind(' ', limit - 1), " %lu", &refused);
        sum.closed += closed;
        sum.addresses = std::max<uint64_t>(sum.addresses, addresses);
        sum.refused += refused;
    }
    return sum;
}

// The appliance under the usual open-file limit of a login shell (ulimit -n 1024), where it
// queues about 260 store connections that have not authenticated and keeps about 340 management
// connections, and a crowd of 400 peers on one port, each from an address of its own, that
// connect again the moment they are dropped and never authenticate: on the store port silent,
// or answering the greeting and stalling; on the management port silent, or negotiating and
// stalling. The crowd outnumbers the room, so the appliance makes room, closing those past
// their fair time. A backup and a restore through the shipped plug-in succeed beside each
// crowd, with no busy retry; the appliance refuses no connection at its client limit (on the
// management port no client is ever refused for want of room) and its summary line says how
// many it closed to make room, and from how many addresses. Times are printed, not asserted.
// A backup and a restore of 8 MiB (the first timestamp), then the same beside a crowd (the
// second) once every peer has connected and room was made for as many again, then the
// appliance stopped: the times, and what the crowded port's summary lines say. None is refused at
// the client limit, and at least as many as the crowd were closed to make room.
class CrowdTest : public HostileApplianceTest {
protected:
    CrowdTest() : HostileApplianceTest(0, 1024) {}   // 0: the appliance's own limit (30 s)

    struct Run {
        Times quiet;
        Times attacked;
        uint64_t opened = 0;
        ClosedForRoom summed;
        std::string log;
    };
    Run beside_crowd(const std::vector<PeerShape> &shapes, int port, const std::string &quiet, unsigned seed) {
        Run run;
        run.quiet = backup_and_restore(quiet, seed, 8 << 20);
        EXPECT_TRUE(run.quiet.ok);
        ReconnectingPeers peers(appliance_.address(), shapes);
        EXPECT_TRUE(wait_until([&] { return peers.opened() >= 2 * shapes.size(); }));
        std::tie(run.attacked, run.opened) =
            backup_and_restore_beside(peers, std::to_string(std::stoull(quiet) + 1), seed + 1, 8 << 20);
        EXPECT_EQ(appliance_.process().stop(), 0);
        const bool store = port == kStorePort;
        run.log = file_text(appliance_.directory() + (store ? "/store.log" : "/appliance.log"));
        run.summed = closed_for_room(run.log, store ? "Connections" : "Management connections");
        EXPECT_GE(run.summed.closed, shapes.size()) << run.log;
        EXPECT_EQ(run.summed.refused, 0u) << run.log;
        return run;
    }
};

struct Crowd {
    const char *name;
    int port;
    bool opening;   // answers the greeting, or negotiates, before it stalls
    int net;        // its addresses: 127.<net>.x.y
};

class HostileCrowds : public CrowdTest, public ::testing::WithParamInterface<Crowd> {};

TEST_P(HostileCrowds, AClientGetsInBesideACrowdThatOutnumbersTheRoom) {
    constexpr int kPeers = 400;
    const Crowd &crowd = GetParam();
    const bool store = crowd.port == kStorePort;
    const std::string opening = !crowd.opening ? "" : store ? kestran::test::kStoreSwitch : xcomm_negotiation();
    std::vector<PeerShape> shapes;
    for (const std::string &source : kestran::test::sources_in(crowd.net, kPeers))
        shapes.push_back({crowd.port, source, opening});
    const Run run = beside_crowd(shapes, crowd.port, "20240301000000", 80);
    EXPECT_GT(run.summed.addresses, 1u) << run.log;
    printf("beside %d peers on the %s port, %s: backup of 8 MiB %.2f s, its restore %.2f s (without them %.2f s, "
           "%.2f s); %lu connections opened by the peers, %lu closed to make room, from up to %lu addresses\n",
           kPeers, store ? "store" : "management", crowd.name, run.attacked.backup, run.attacked.restore,
           run.quiet.backup, run.quiet.restore, static_cast<unsigned long>(run.opened),
           static_cast<unsigned long>(run.summed.closed), static_cast<unsigned long>(run.summed.addresses));
}

INSTANTIATE_TEST_SUITE_P(Crowds, HostileCrowds,
                         ::testing::Values(Crowd{"silent", kStorePort, false, 211},
                                           Crowd{"answering the greeting", kStorePort, true, 212},
                                           Crowd{"silent", kManagementPort, false, 213},
                                           Crowd{"negotiating", kManagementPort, true, 214}));

// The same appliance (ulimit -n 1024) and 400 peers on one port that replay what the test's own
// client sent there before the answer to its first request, recorded through a forwarder (the
// store's switch and its "Hello"; the management negotiation and its first request), and then
// stall without reading a byte: from addresses of their own, or all from the client's own
// address. They cannot keep the client's connections out: past its fair time each gives way,
// whatever it sent, and a backup and a restore succeed beside them with no busy retry; none is
// refused at the client limit, and the summary line says they were closed to make room (from
// the one address they share, when they share it).
struct ReplayingCrowd {
    const char *name;
    int port;
    bool client_address;   // all from the client's own address, else each from one of its own
    int net;               // otherwise, their addresses: 127.<net>.x.y
};

class ReplayingCrowds : public CrowdTest, public ::testing::WithParamInterface<ReplayingCrowd> {
protected:
    // What the client sends on `port` before the answer to its first request, from a backup and
    // its restore through a forwarder.
    std::string client_opening(int port) {
        kestran::test::Forwarder forwarder(appliance_.address(), {kManagementPort, kStorePort});
        std::string config = appliance_.plugin_config("DEBUG");
        const std::string remote = "REMOTE=" + appliance_.address() + ":";
        config.replace(config.find(remote), remote.size(), "REMOTE=" + forwarder.address() + ":");
        kestran::test::write_file(dir_ / "plugin.conf", config);
        EXPECT_TRUE(backup_and_restore("20240301000000", 90).ok);
        kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
        return forwarder.opening(static_cast<uint16_t>(port), 2);
    }
};

TEST_P(ReplayingCrowds, AClientGetsInBesidePeersReplayingItsOpening) {
    constexpr int kPeers = 400;
    const ReplayingCrowd &crowd = GetParam();
    const bool store = crowd.port == kStorePort;
    const std::string opening = client_opening(crowd.port);
    ASSERT_FALSE(opening.empty()) << "no opening recorded";
    if (store) {
        ASSERT_EQ(opening.substr(0, 9), kestran::test::kStoreSwitch);
        EXPECT_NE(opening.find("Hello"), std::string::npos);
    } else {
        ASSERT_EQ(opening.substr(0, 24), xcomm_negotiation().substr(0, 24));
    }
    std::vector<PeerShape> shapes;
    const std::vector<std::string> sources = crowd.client_address ? std::vector<std::string>(kPeers, "127.0.0.1")
                                                                  : kestran::test::sources_in(crowd.net, kPeers);
    for (const std::string &source : sources) shapes.push_back({crowd.port, source, opening, false, false});
    const Run run = beside_crowd(shapes, crowd.port, "20240301000001", 91);
    if (crowd.client_address) {
        EXPECT_EQ(run.summed.addresses, 1u) << run.log;
    } else {
        EXPECT_GT(run.summed.addresses, 1u) << run.log;
    }
    printf("beside %d peers on the %s port replaying its opening (%zu bytes) %s: backup of 8 MiB %.2f s, its "
           "restore %.2f s (without them %.2f s, %.2f s); %lu connections opened by the peers, %lu closed to make "
           "room\n",
           kPeers, store ? "store" : "management", opening.size(), crowd.name, run.attacked.backup,
           run.attacked.restore, run.quiet.backup, run.quiet.restore, static_cast<unsigned long>(run.opened),
           static_cast<unsigned long>(run.summed.closed));
}

INSTANTIATE_TEST_SUITE_P(Crowds, ReplayingCrowds,
                         ::testing::Values(ReplayingCrowd{"from addresses of their own", kStorePort, false, 215},
                                           ReplayingCrowd{"from the client's address", kStorePort, true, 0},
                                           ReplayingCrowd{"from addresses of their own", kManagementPort, false, 216},
                                           ReplayingCrowd{"from the client's address", kManagementPort, true, 0}));

std::string dnp4_header(uint32_t command, uint32_t length) { return be32(command) + be32(length); }
const std::string kCancel = dnp4_header(DUN_DNP4_CANCEL, 4) + be32(4) + be32(0);

// One blocklet of 300 bytes and its menu record.
const std::string kBlocklet(300, 'b');
std::string blocklet_record() {
    unsigned char digest[16];
    EVP_Digest(kBlocklet.data(), kBlocklet.size(), digest, nullptr, EVP_md5(), nullptr);
    return be16(16 + 19) + std::string(1, '\0') + be16(16) + std::string(reinterpret_cast<char *>(digest), 16) +
           be32(300) + be32(300) + be64(0);
}
std::string menu(uint16_t flags, const std::string &records, uint32_t count, uint64_t length) {
    return dnp4_header(DUN_DNP4_MENU_REQUEST, 1 + 18 + records.size()) + be16(flags) + be32(0) + be32(count) +
           be64(length) + std::string(1, '\0') + records;
}

struct HostileFrame {
    const char *name;
    std::string before;   // a sound menu that makes the server ask for its blocklet, or nothing
    uint32_t channel;
    std::string frame;
    const char *logged;   // what the appliance's store log then holds
};

// Frames no sound client sends, after the opening of a DNP4 session: each is that session's
// protocol error, in the appliance's log; the connection ends after the client's cancel, and
// the appliance serves on.
TEST_F(HostilePeers, Dnp4FramesEndTheirSessionOnly) {
    const uint16_t store_open = DUN_DNP4_MENU_STORE | DUN_DNP4_MENU_OPEN;
    const std::vector<HostileFrame> frames = {
        {"a menu record whose hash has no bytes", "", DUN_DNP4_CHANNEL_MENU,
         menu(store_open | DUN_DNP4_MENU_LAST, be16(20) + std::string(1, '\0') + be16(0) + be32(1) + be32(1) + be64(0) + "x", 1, 1),
         "Incorrect hash length."},
        {"27 bytes announcing 268435455 blocklets", "", DUN_DNP4_CHANNEL_MENU,
         dnp4_header(DUN_DNP4_MENU_REQUEST, 0xFFFFFFFF) + be16(store_open) + be32(0) + be32(0x0FFFFFFF) + be64(0) +
             std::string(1, '\0'),
         "Received blocklet count 268435455 is above the largest menu of 32768 blocklets."},
        {"a blocklet reply without data", menu(store_open | DUN_DNP4_MENU_LAST, blocklet_record(), 1, 300),
         DUN_DNP4_CHANNEL_BLOCKLET,
         dnp4_header(DUN_DNP4_BLOCKLET_REPLY, blocklet_record().size() + 2 + 4) + be16(0) + be32(4) + be32(0) +
             blocklet_record().substr(0, 21) + be32(0) + blocklet_record().substr(25),
         "Received blocklet missing blocklet data."},
    };
    // The pool's caches are taken when a client first opens it: measure from then on.
    ASSERT_TRUE(backup_and_restore("20240101000001", 2).ok);
    const uint64_t before = resident_kib(pid());
    for (const HostileFrame &f : frames) {
        SCOPED_TRACE(f.name);
        Dnp4Peer peer(appliance_.address(), appliance_.store_password_sha_aes());
        ASSERT_TRUE(peer.open()) << peer.failure();
        if (!f.before.empty()) {
            ASSERT_TRUE(peer.send(DUN_DNP4_CHANNEL_MENU, f.before)) << peer.failure();
            dun_dnp4_blocklet_request_t request{};
            errstack_t *error = dun_dnp4_blocklet_request_read(peer.t(), DUN_DNP4_CHANNEL_BLOCKLET, nullptr, &request);
            EXPECT_EQ(error, nullptr);
            if (error != nullptr) es_destroy(error);
            EXPECT_EQ(request.count, 1u);
            dun_dnp4_blocklet_request_clear(&request);
        }
        ASSERT_TRUE(peer.send(f.channel, f.frame)) << peer.failure();
        peer.send(DUN_DNP4_CHANNEL_MENU, kCancel);
        EXPECT_TRUE(peer.ended(Clock::now() + std::chrono::seconds(30)));
        EXPECT_NE(store_log().find(f.logged), std::string::npos) << f.logged;
        EXPECT_TRUE(alive());
    }
    // An error block with a code and no text carries no error: the cancel is answered, and
    // the connection serves on.
    {
        Dnp4Peer peer(appliance_.address(), appliance_.store_password_sha_aes());
        ASSERT_TRUE(peer.open()) << peer.failure();
        ASSERT_TRUE(peer.send(DUN_DNP4_CHANNEL_MENU, dnp4_header(DUN_DNP4_CANCEL, 8) + be32(8) + be32(5) + be32(0)));
        uint32_t command = 0, length = 0;
        errstack_t *error = dun_dnp4_read_header(peer.t(), DUN_DNP4_CHANNEL_MENU, &command, &length);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        EXPECT_EQ(command, static_cast<uint32_t>(DUN_DNP4_CANCEL_REPLY));
        EXPECT_FALSE(peer.ended(Clock::now() + std::chrono::milliseconds(500)));
    }
    EXPECT_TRUE(alive());
    EXPECT_TRUE(backup_and_restore("20240101000002", 3).ok);
    const uint64_t after = resident_kib(pid());
    printf("appliance resident memory around the DNP4 frames: before %lu KiB, after %lu KiB\n",
           static_cast<unsigned long>(before), static_cast<unsigned long>(after));
    EXPECT_LT(after, before + 64 * 1024);
}

// A session that failed on a frame no sound client sends waits for its client's cancel, which
// this peer never sends. A stop meanwhile does not wait for it: the connection is closed at once
// and the appliance exits 0, by either signal.
TEST_F(HostilePeers, AStopWhileASessionWaitsForItsClientsCancelEndsAtOnce) {
    const uint16_t store_open = DUN_DNP4_MENU_STORE | DUN_DNP4_MENU_OPEN;
    const std::string record = blocklet_record();
    const std::string without_data = dnp4_header(DUN_DNP4_BLOCKLET_REPLY, record.size() + 2 + 4) + be16(0) + be32(4) +
                                     be32(0) + record.substr(0, 21) + be32(0) + record.substr(25);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        if (signal == SIGTERM) appliance_.restart();
        Dnp4Peer peer(appliance_.address(), appliance_.store_password_sha_aes());
        ASSERT_TRUE(peer.open()) << peer.failure();
        // A sound menu, whose blocklet the server asks for; a reply to that without its data.
        ASSERT_TRUE(peer.send(DUN_DNP4_CHANNEL_MENU, menu(store_open | DUN_DNP4_MENU_LAST, record, 1, 300)));
        dun_dnp4_blocklet_request_t request{};
        errstack_t *asked = dun_dnp4_blocklet_request_read(peer.t(), DUN_DNP4_CHANNEL_BLOCKLET, nullptr, &request);
        EXPECT_EQ(asked, nullptr);
        if (asked != nullptr) es_destroy(asked);
        dun_dnp4_blocklet_request_clear(&request);
        ASSERT_TRUE(peer.send(DUN_DNP4_CHANNEL_BLOCKLET, without_data)) << peer.failure();
        // The failed menu's reply: the session now waits for the cancel.
        dun_dnp4_menu_reply_t reply;
        dun_dnp4_menu_reply_initialise(&reply);
        errstack_t *error = dun_dnp4_menu_reply_read(peer.t(), DUN_DNP4_CHANNEL_MENU, nullptr, &reply);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        EXPECT_NE(reply.error, nullptr) << "the menu was not refused";
        dun_dnp4_menu_reply_clear(&reply);

        appliance_.process().signal(signal);
        // A minute: many times what a stop takes, less than the wait for the cancel (90 s).
        EXPECT_TRUE(peer.ended(Clock::now() + std::chrono::seconds(60))) << "the connection outlived the stop";
        ASSERT_TRUE(appliance_.process().ends_within(60000)) << "the appliance outlived the stop";
        const int status = appliance_.process().wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace db2vtool::test
