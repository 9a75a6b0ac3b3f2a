// tests/support/forwarder.h: a forwarding peer between clients and a server, as a router or a
// firewall between a database host and its appliance would be: it listens on a loopback address
// of its own at the server's ports, forwards every connection to the same port of the server's
// address both ways, and on demand cuts every connection it forwards at that moment (both sides
// see the connection end), or those of one port alone, while later connections are forwarded as
// before. A client configured with the forwarder's address is cut from its server without being
// stopped or killed. It also keeps what the client of the first connection on each port sent, in
// the turns the server's answers divide it into (opening), for tests that replay a client's first
// bytes. Header only, POSIX sockets, one thread.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/relay.h"

namespace kestran::test {

class Forwarder {
public:
    // Forwards `ports` of its own address to the same ports of `target`. Throws
    // std::runtime_error when it cannot listen.
    Forwarder(const std::string &target, const std::vector<uint16_t> &ports) : target_(target) {
        if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("forwarder: no pipe");
        for (uint16_t port : ports) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in at = relay_address(address_.address(), port);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0) {
                if (fd >= 0) ::close(fd);
                close_all();
                throw std::runtime_error("forwarder: cannot listen on " + address_.address() + ":" + std::to_string(port));
            }
            listeners_[fd] = port;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Forwarder() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        close_all();
    }
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    const std::string &address() const { return address_.address(); }

    // What the client of the first connection forwarded on `port` sent before the server's answer
    // to its `turns`-th turn (a turn: what it sends between two answers), once the server has
    // answered that turn; empty until then. A store client's first two turns are the switch to
    // transactions and its "Hello"; a management client's, the negotiation and its first request.
    std::string opening(uint16_t port, int turns) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto recorded = recorded_.find(port);
        if (recorded == recorded_.end()) return "";
        std::string sent;
        int turn = 0;
        bool answered = true;
        for (const auto &[from_client, bytes] : recorded->second) {
            if (from_client && answered) {
                if (++turn > turns) break;
                answered = false;
            }
            if (from_client) sent += bytes;
            if (!from_client && turn > 0) answered = true;
        }
        return turn >= turns && answered ? sent : "";
    }

    // Ends every connection forwarded now (with `port` not 0: those made to that port), and
    // returns once they are closed; returns how many.
    size_t cut(uint16_t port = 0) {
        std::unique_lock<std::mutex> hold(mutex_);
        const uint64_t asked = ++cuts_asked_;
        cut_port_ = port;
        wake();
        done_.wait(hold, [&] { return cuts_done_ >= asked || stopping_; });
        return last_cut_;
    }

private:
    void wake() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }

    void run() {
        std::map<int, int> peer;          // each forwarded socket and its other side
        std::map<int, uint16_t> port_of;  // each forwarded socket's port
        char buffer[65536];
        for (;;) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            for (const auto &[fd, port] : listeners_) watched.push_back({fd, POLLIN, 0});
            for (const auto &[fd, other] : peer) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (stopping_) break;
                if (cuts_done_ < cuts_asked_) {
                    last_cut_ = 0;
                    for (auto it = peer.begin(); it != peer.end();) {
                        if (cut_port_ != 0 && port_of[it->first] != cut_port_) {
                            ++it;
                            continue;
                        }
                        ::shutdown(it->first, SHUT_RDWR);
                        ::close(it->first);
                        port_of.erase(it->first);
                        recording_.erase(it->first);
                        it = peer.erase(it);
                        ++last_cut_;
                    }
                    last_cut_ /= 2;
                    cuts_done_ = cuts_asked_;
                    done_.notify_all();
                    char drain[64];
                    while (::read(wake_[0], drain, sizeof drain) > 0) {
                    }
                    continue;
                }
            }
            for (const pollfd &p : watched) {
                if (p.revents == 0) continue;
                if (p.fd == wake_[0]) {
                    char drain[64];
                    [[maybe_unused]] const ssize_t n = ::read(wake_[0], drain, sizeof drain);
                    continue;
                }
                if (const auto listener = listeners_.find(p.fd); listener != listeners_.end()) {
                    const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) continue;
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to = relay_address(target_, listener->second);
                    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                        if (server >= 0) ::close(server);
                        ::close(client);
                        continue;
                    }
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    peer[client] = server;
                    peer[server] = client;
                    std::lock_guard<std::mutex> hold(mutex_);
                    if (recorded_.emplace(listener->second, Recorded{}).second) {
                        recording_[client] = {listener->second, true};
                        recording_[server] = {listener->second, false};
                    }
                    port_of[client] = port_of[server] = listener->second;
                    continue;
                }
                const auto it = peer.find(p.fd);
                if (it == peer.end()) continue;   // closed with its other side this round
                // Never waits: a number closed this round may already stand for a new connection.
                const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n > 0) record(p.fd, buffer, static_cast<size_t>(n));
                if (n > 0 && relay_send_all(it->second, buffer, static_cast<size_t>(n))) continue;
                // One side ended: so does the other.
                const int other = it->second;
                for (int fd : {p.fd, other}) {
                    ::shutdown(fd, SHUT_RDWR);
                    ::close(fd);
                    peer.erase(fd);
                    recording_.erase(fd);
                    port_of.erase(fd);
                }
            }
        }
        for (const auto &[fd, other] : peer) ::close(fd);
    }

    // Keeps what a recorded connection's side sent (the first 64 KiB). Called on the thread.
    void record(int fd, const char *bytes, size_t n) {
        const auto it = recording_.find(fd);
        if (it == recording_.end()) return;
        std::lock_guard<std::mutex> hold(mutex_);
        Recorded &chunks = recorded_[it->second.first];
        size_t kept = 0;
        for (const auto &chunk : chunks) kept += chunk.second.size();
        if (kept < kRecordedMost) chunks.push_back({it->second.second, std::string(bytes, n)});
    }

    void close_all() {
        for (const auto &[fd, port] : listeners_) ::close(fd);
        listeners_.clear();
        for (int &fd : wake_)
            if (fd >= 0) ::close(fd), fd = -1;
    }

    LoopbackAddress address_;
    std::string target_;
    std::map<int, uint16_t> listeners_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool stopping_ = false;
    uint64_t cuts_asked_ = 0, cuts_done_ = 0;
    uint16_t cut_port_ = 0;
    size_t last_cut_ = 0;
    // The first connection on each port: what each side sent, in the order it came (true: the
    // client), under mutex_; and, on the thread, its two sockets while it is forwarded.
    using Recorded = std::vector<std::pair<bool, std::string>>;
    static constexpr size_t kRecordedMost = 65536;
    std::map<uint16_t, Recorded> recorded_;
    std::map<int, std::pair<uint16_t, bool>> recording_;
};

}  // namespace kestran::test
