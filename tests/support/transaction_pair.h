// tests/support/transaction_pair.h: the two ends of the foundation's network connections
// and transactions on the test's own loopback address, for the tests of the transaction
// layer and of the store's transactions; and an owner for the error stacks they return.
// Header only: the test programs that use it link the foundation library.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_trelmoor_c/clientsv.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/transact.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/loopback.h"

namespace kestran::test {

// An error stack owned by the test: its code and entries (bottom first), destroyed at the end.
class ErrorStack {
public:
    ErrorStack(errstack_t *stack = nullptr) : stack_(stack) {}   // NOLINT: wraps results in place
    ~ErrorStack() { reset(nullptr); }
    ErrorStack(const ErrorStack &) = delete;
    ErrorStack &operator=(const ErrorStack &) = delete;
    ErrorStack &operator=(errstack_t *stack) {
        reset(stack);
        return *this;
    }
    explicit operator bool() const { return stack_ != nullptr; }
    int32_t code() const { return stack_ != nullptr ? es_get_code(stack_) : 0; }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        if (stack_ != nullptr) {
            for (uint64_t i = 0; i < es_get_count(stack_); ++i) out.emplace_back(es_get_entry(stack_, i));
        }
        return out;
    }
    std::string text() const {
        std::string out;
        for (const std::string &entry : entries()) out += (out.empty() ? "" : " | ") + entry;
        return out;
    }
    bool has(const std::string &entry) const {
        for (const std::string &e : entries())
            if (e == entry) return true;
        return false;
    }
    errstack_t *get() const { return stack_; }
    errstack_t *release() {
        errstack_t *stack = stack_;
        stack_ = nullptr;
        return stack;
    }

private:
    void reset(errstack_t *stack) {
        if (stack_ != nullptr) es_destroy(stack_);
        stack_ = stack;
    }
    errstack_t *stack_;
};

struct SocketDeleter {
    void operator()(trm_socket_t *socket) const {
        if (socket != nullptr) trm_socket_destroy(socket);
    }
};
using Socket = std::unique_ptr<trm_socket_t, SocketDeleter>;

inline uint16_t local_port(const trm_socket_t *socket) {
    uint16_t port = 0;
    ErrorStack error = trm_socket_addr_port(trm_socket_get_local_address(socket), &port);
    EXPECT_FALSE(error) << error.text();
    return port;
}

// A listening socket on the test's own loopback address and a free port.
struct Listener {
    LoopbackAddress address;
    Socket socket;
    uint16_t port = 0;

    explicit Listener(int32_t flags = TRM_SOCKET_REUSEADDR) {
        trm_socket_t *raw = nullptr;
        ErrorStack error = trm_socket_listen(address.address().c_str(), 0, 16, 0, flags, &raw);
        EXPECT_FALSE(error) << error.text();
        socket.reset(raw);
        if (raw != nullptr) port = local_port(raw);
    }
    const char *host() const { return address.address().c_str(); }
};

// A peer that has gone away must fail a write, never stop the test program.
inline void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

struct ConnectionDeleter {
    void operator()(clientsv_t *c) const {
        if (c != nullptr) cs_destroy(c);
    }
};
using Connection = std::unique_ptr<clientsv_t, ConnectionDeleter>;

// A connected pair: `client` from cs_connect, `server` from cs_accept.
struct ConnectionPair {
    Listener listener;
    Connection client;
    Connection server;

    ConnectionPair() {
        ignore_sigpipe();
        clientsv_t *c = nullptr;
        ErrorStack connect_error = cs_connect(listener.host(), listener.port, 60000, nullptr, nullptr, &c);
        EXPECT_FALSE(connect_error) << connect_error.text();
        client.reset(c);
        clientsv_t *s = nullptr;
        ErrorStack accept_error = cs_accept(listener.socket.get(), 60000, nullptr, &s);
        EXPECT_FALSE(accept_error) << accept_error.text();
        server.reset(s);
    }
};

struct TransactionDeleter {
    void operator()(transaction_t *t) const { tr_destroy(t); }
};
using Transaction = std::unique_ptr<transaction_t, TransactionDeleter>;

// A client and a server transaction over a connected pair. Within one thread the usual use is:
// one side writes and ends its part (deliver() for the client), then the other reads what
// arrived.
struct TransactionPair {
    ConnectionPair connections;
    Transaction client{tr_create(connections.client.get())};
    Transaction server{tr_create(connections.server.get())};

    // The client's end of transaction, received by the server.
    void deliver() {
        ErrorStack sent = tr_send_eot_e(client.get());
        ASSERT_FALSE(sent) << sent.text();
        ErrorStack received = tr_wait_eot_e(server.get());
        ASSERT_FALSE(received) << received.text();
    }
    // The server's end of transaction, received by the client.
    void reply() {
        ErrorStack sent = tr_send_eot_e(server.get());
        ASSERT_FALSE(sent) << sent.text();
        ErrorStack received = tr_wait_eot_e(client.get());
        ASSERT_FALSE(received) << received.text();
    }
    // Everything that waits on a channel of one end.
    static std::string raw(transaction_t *end, uint32_t channel) {
        uint64_t length = 0;
        void *data = tr_read_all(end, channel, &length);
        std::string out(static_cast<char *>(data), length);
        if (data != nullptr) trm_mem_free(data);
        return out;
    }
    std::string raw(uint32_t channel) { return raw(server.get(), channel); }
};

}  // namespace kestran::test
