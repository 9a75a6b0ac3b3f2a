// tests/support/relay.h: a TCP relay for the tests of connections between two servers. It
// listens on a loopback address, forwards the first connection it accepts to a server's port
// both ways, and cuts both sides once a seeded number of bytes has gone from its client to the
// server, as a network that fails mid-transfer would. Header only, POSIX sockets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestran::test {

// The IPv4 address of `host` (dotted) and `port`.
inline sockaddr_in relay_address(const std::string &host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// Writes all n bytes; false when the other side has gone.
inline bool relay_send_all(int fd, const char *bytes, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

class Relay {
public:
    // Cuts after `base` bytes plus a number below `spread` drawn from `seed`.
    Relay(const std::string &host, uint16_t target_port, uint64_t base, uint64_t spread, uint32_t seed)
        : host_(host), target_port_(target_port) {
        std::mt19937_64 random(seed);
        cut_after_ = base + (spread != 0 ? random() % spread : 0);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = relay_address(host_, 0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    uint16_t port() const { return port_; }
    uint64_t cut_after() const { return cut_after_; }
    bool cut() const { return cut_; }
    uint64_t forwarded() const { return forwarded_; }

private:
    void run() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0 || stop_) {
            if (client >= 0) ::close(client);
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = relay_address(host_, target_port_);
        if (::connect(server, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        char buffer[16384];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (open && !stop_) {
            if (::poll(fds, 2, 100) < 0) break;
            if (fds[0].revents != 0) {
                // Never more than what is left before the cut.
                size_t want = sizeof buffer;
                if (cut_after_ - forwarded_ < want) want = static_cast<size_t>(cut_after_ - forwarded_);
                const ssize_t n = ::recv(client, buffer, want, 0);
                open = n > 0 && relay_send_all(server, buffer, static_cast<size_t>(n));
                if (n > 0) forwarded_ += static_cast<uint64_t>(n);
                if (forwarded_ >= cut_after_) {
                    cut_ = true;
                    open = false;
                }
            }
            if (open && fds[1].revents != 0) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                open = n > 0 && relay_send_all(client, buffer, static_cast<size_t>(n));
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    std::string host_;
    uint16_t target_port_;
    uint64_t cut_after_ = 0;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

// A relay on a given address and port (a server's own port, for clients that cannot be told
// another) that forwards every connection it accepts to the same port of `target_host`, and
// holds everything its clients send once `hold_after` bytes (counted over all connections,
// plus a number below `spread` drawn from `seed`) have gone to the server: the server then has
// part of a transfer, and a test can do to it what it will. The server's side still flows,
// and a connection whose server goes ends on both sides.
class HoldingRelay {
public:
    HoldingRelay(const std::string &host, uint16_t port, const std::string &target_host, uint64_t hold_after,
                 uint64_t spread, uint32_t seed) {
        std::mt19937_64 random(seed);
        hold_after_ = hold_after + (spread != 0 ? random() % spread : 0);
        target_ = relay_address(target_host, port);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = relay_address(host, port);
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 16) == 0;
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~HoldingRelay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread &t : connections_) t.join();
        ::close(listener_);
    }
    HoldingRelay(const HoldingRelay &) = delete;
    HoldingRelay &operator=(const HoldingRelay &) = delete;

    bool listening() const { return listening_; }
    uint64_t hold_after() const { return hold_after_; }
    bool holding() const { return forwarded_ >= hold_after_; }
    uint64_t forwarded() const { return forwarded_; }

private:
    void accept_all() {
        pollfd listening{listener_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&listening, 1, 100) <= 0 || stop_) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            connections_.emplace_back([this, client] { forward(client); });
        }
    }

    void forward(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        bool open = ::connect(server, reinterpret_cast<const sockaddr *>(&target_), sizeof target_) == 0;
        char buffer[16384];
        while (open && !stop_) {
            // Once held, the client's bytes wait in its socket.
            pollfd fds[2] = {{server, POLLIN, 0}, {client, static_cast<short>(holding() ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 100) < 0) break;
            if (fds[0].revents != 0) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                open = n > 0 && relay_send_all(client, buffer, static_cast<size_t>(n));
            }
            if (open && fds[1].revents != 0) {
                // Never more than what is left before the hold.
                const uint64_t done = forwarded_;
                size_t want = sizeof buffer;
                if (done >= hold_after_) continue;
                if (hold_after_ - done < want) want = static_cast<size_t>(hold_after_ - done);
                const ssize_t n = ::recv(client, buffer, want, 0);
                open = n > 0 && relay_send_all(server, buffer, static_cast<size_t>(n));
                if (n > 0) forwarded_ += static_cast<uint64_t>(n);
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    sockaddr_in target_{};
    uint64_t hold_after_ = 0;
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;   // the acceptor's only, until it is joined
};

}  // namespace kestran::test
