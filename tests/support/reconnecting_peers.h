// tests/support/reconnecting_peers.h: peers that connect to a server and never get further than
// their first bytes (ReconnectingPeers). Each peer sends nothing or an opening once connected
// (a client's own first bytes, say, replayed), optionally a byte every two seconds after it, and
// waits, reading and dropping what the server sends or leaving it unread; the moment the server
// drops it, it connects again, for as long as the object lives. One thread drives them all, without sleeping
// between rounds, so that a server which drops them at once is asked again as fast as it answers.
//
// A peer connects from the source address it is given: any 127.x.y.z names a distinct address
// on loopback, and a source need not be held by the loopback allocator (tests/support/loopback.h),
// which keeps apart the addresses servers listen on (sources_in gives such addresses, many).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestran::test {

// Bytes a peer opens with. Big-endian integers; an xcomm header (type, 24-bit payload length,
// rpc_id, msg_id, sequence, generation, an 8-byte tag of 0); the negotiation an xcomm client opens
// a connection with; the line that switches a store connection to transactions.
inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
inline std::string xcomm_header(uint8_t type, uint32_t length, uint16_t rpc_id, uint16_t msg_id, uint32_t seq,
                                uint32_t gen) {
    return std::string{static_cast<char>(type), static_cast<char>(length >> 16)} + be16(length & 0xFFFF) +
           be16(rpc_id) + be16(msg_id) + be32(seq) + be32(gen) + be64(0);
}
inline std::string xcomm_negotiation() { return xcomm_header(6, 0x10000, 0x55AA, 0xFFFF, 0, 1); }
constexpr const char *kStoreSwitch = "DNTP-V1\r\n";

struct PeerShape {
    int port;
    std::string source;    // the address it connects from
    std::string opening;   // sent once connected; empty: nothing
    bool drip = false;     // then a byte every two seconds (never a line's end)
    bool reads = true;     // reads (and drops) what the server sends; false: leaves it unread
};

// `count` source addresses of 127.<net>.x.y, none of them an address the loopback allocator
// hands to a server.
inline std::vector<std::string> sources_in(int net, int count) {
    std::vector<std::string> sources;
    for (int i = 0; i < count; ++i)
        sources.push_back("127." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return sources;
}

class ReconnectingPeers {
public:
    ReconnectingPeers(std::string address, std::vector<PeerShape> shapes)
        : address_(std::move(address)), peers_(shapes.size()) {
        for (size_t i = 0; i < shapes.size(); ++i) peers_[i].shape = std::move(shapes[i]);
        thread_ = std::thread([this] { run(); });
    }
    ~ReconnectingPeers() { stop(); }
    ReconnectingPeers(const ReconnectingPeers &) = delete;
    ReconnectingPeers &operator=(const ReconnectingPeers &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Peer &p : peers_) close_peer(p);
    }
    // Connections opened so far.
    uint64_t opened() const { return opened_.load(); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kDrip = std::chrono::seconds(2);

    struct Peer {
        PeerShape shape;
        int fd = -1;
        bool connected = false;
        Clock::time_point next_drip;
    };

    void open_peer(Peer &p) {
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p.fd < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, p.shape.source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(p.shape.port));
        inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
        if (::bind(p.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            (::connect(p.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close_peer(p);
            return;
        }
        p.connected = false;
        ++opened_;
    }
    static void close_peer(Peer &p) {
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
    }
    // What the server sent is read and dropped; false once it has closed the connection.
    static bool still_open(Peer &p) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }

    void run() {
        std::vector<pollfd> watch(peers_.size());
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer &p = peers_[i];
                if (p.fd < 0) open_peer(p);
                if (p.fd >= 0 && p.connected && p.shape.drip && now >= p.next_drip) {
                    (void)!::send(p.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    p.next_drip = now + kDrip;
                }
                const short waiting = p.shape.reads ? POLLIN : POLLRDHUP;
                watch[i] = {p.fd, static_cast<short>(p.connected ? waiting : POLLOUT), 0};
            }
            if (::poll(watch.data(), watch.size(), 10) <= 0) continue;
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer &p = peers_[i];
                const short events = watch[i].revents;
                if (p.fd < 0 || events == 0) continue;
                if (!p.connected && (events & POLLOUT) != 0 && (events & (POLLERR | POLLHUP)) == 0) {
                    p.connected = true;
                    p.next_drip = Clock::now() + kDrip;
                    if (!p.shape.opening.empty())
                        (void)!::send(p.fd, p.shape.opening.data(), p.shape.opening.size(), MSG_NOSIGNAL);
                } else if ((events & (POLLERR | POLLHUP | POLLRDHUP)) != 0 || (p.shape.reads && !still_open(p))) {
                    close_peer(p);
                }
            }
        }
    }

    std::string address_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> opened_{0};
    std::thread thread_;
};

}  // namespace kestran::test
