// tests/lib_trelmoor_c/server_test_util.h: a server master set up for a test on the test's own
// loopback address: its log and start-up messages captured, its port published by the
// periodic call, and plain-socket clients to talk to it.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/diagnost.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/server.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"

namespace server_test {

struct LogLine {
    int level;
    std::string prefix;
    std::string text;
};

// Text gathered from several threads, read by the test.
class Gathered {
public:
    void add(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
        changed_.notify_all();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Waits (at most a minute) until the text holds `part`.
    bool wait_for(const std::string &part) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return text_.find(part) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

// Greets the client with "ready" and waits for input in short rounds, as a protocol loop
// does, until the connection's deadline has passed, the socket was shut down or the client
// has gone.
inline void greet_and_wait(clientsv_t *connection) {
    cs_write(connection, "ready\n", 6);
    for (;;) {
        char byte;
        int64_t count = 0;
        const int result = cs_read_timeout(connection, &byte, 1, 100000, &count);
        if (result == -1 || (result == 0 && count == 0)) return;
    }
}

// The master and what it says.
class Master {
public:
    explicit Master(const char *listen = nullptr) {
        server = server_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, &record_line, this);
        diagnostics_ = dg_create();
        initerr_ = os_create();
        os_att(initerr_, &start_messages, &gather, nullptr);
        server->name = "Test";
        server->log = log_;
        server->initerr = initerr_;
        server->diagnostics = diagnostics_;
        server->listen_ip = rope_create(listen != nullptr ? listen : address.address().c_str());
        server->port = 0;
        server->timeout_ms = 60000;
        server->hard_timeout = 1;
        server->periodic = &on_periodic;
        server->user_data = this;
    }
    ~Master() {
        server_destroy(server);
        os_destroy(initerr_);
        log_destroy(log_);
        dg_destroy(diagnostics_);
    }
    Master(const Master &) = delete;
    Master &operator=(const Master &) = delete;

    static Master *of(trm_server_t *server) { return static_cast<Master *>(server->user_data); }

    // The port once the master listens (0 after a minute without).
    uint16_t wait_port() {
        std::unique_lock<std::mutex> lock(mutex_);
        listening_.wait_for(lock, std::chrono::seconds(60), [&] { return port_ != 0; });
        return port_;
    }
    // Holds a port on the master's address with a listener of the test's own and makes it the
    // master's port; the caller destroys the listener to free the port.
    trm_socket_t *hold_port() {
        trm_socket_t *blocker = nullptr;
        errstack_t *error = trm_socket_listen(address.address().c_str(), 0, 4, 0, 0, &blocker);
        uint16_t port = 0;
        if (error == nullptr) error = trm_socket_addr_port(trm_socket_get_local_address(blocker), &port);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) es_destroy(error);
        server->port = port;
        return blocker;
    }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool logged(int level, const std::string &part) {
        for (const LogLine &line : lines())
            if (line.level == level && line.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits (at most a minute) until a line at the level holds `part`.
    bool wait_logged(int level, const std::string &part) {
        std::unique_lock<std::mutex> lock(mutex_);
        return logged_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const LogLine &line : lines_)
                if (line.level == level && line.text.find(part) != std::string::npos) return true;
            return false;
        });
    }

    kestran::test::LoopbackAddress address;
    trm_server_t *server;
    Gathered start_messages;
    std::vector<uint64_t> periodic_counts;   // written on the master's thread

private:
    static void record_line(void *user, int level, const char *, const char *prefix, const char *, const char *,
                            int, const char *message) {
        auto *self = static_cast<Master *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, prefix != nullptr ? prefix : "", message});
        self->logged_.notify_all();
    }
    static void gather(void *object, const void *bytes, uint64_t count) {
        static_cast<Gathered *>(object)->add(std::string(static_cast<const char *>(bytes), count));
    }
    static void on_periodic(trm_server_t *server, uint64_t count) {
        Master *self = of(server);
        if (count == 0 && self->port_ == 0) {
            uint16_t port = 0;
            if (errstack_t *error = trm_socket_addr_port(trm_socket_get_local_address(server->listener), &port)) {
                es_destroy(error);
            }
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->port_ = port;
            self->listening_.notify_all();
        }
        self->periodic_counts.push_back(count);
    }

    log_t *log_;
    dg_tuple_t *diagnostics_;
    os_t *initerr_;
    std::mutex mutex_;
    std::condition_variable listening_;
    std::condition_variable logged_;
    uint16_t port_ = 0;
    std::vector<LogLine> lines_;
};

// A plain TCP client of the master, from `source` when one is given.
class Client {
public:
    Client(const std::string &host, uint16_t port, const std::string &source = "") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && !source.empty()) {
            sockaddr_in from = {};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    void send(const std::string &text) { (void)!write(fd_, text.data(), text.size()); }
    // The next n bytes (fewer when the peer closes or a minute passes).
    std::string read_exactly(size_t n) {
        std::string text;
        while (text.size() < n) {
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, 60000) <= 0) break;
            char buffer[1024];
            const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, n - text.size()));
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    // Everything until the peer closes (or a minute passes).
    std::string read_to_end() {
        std::string text;
        for (;;) {
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, 60000) <= 0) return text + "<timed out>";
            char buffer[1024];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) return text;
            text.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace server_test
