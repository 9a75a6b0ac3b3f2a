// tests/lib_trelmoor_c/net_test_util.h: what the network tests share: owners for error stacks
// and sockets, a listening socket on a loopback address of the test's own, and helpers for
// connecting, accepting and naming addresses.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_socket.h"
#include "lib_trelmoor_c/trm_socket_addr.h"
#include "tests/support/transaction_pair.h"

namespace net_test {

// The owner of error stacks, the socket owner, the listener and the pair live with the
// transaction pair of tests/support, which the store's tests share.
using Error = kestran::test::ErrorStack;
using kestran::test::ignore_sigpipe;
using kestran::test::Listener;
using kestran::test::local_port;
using kestran::test::Socket;
using kestran::test::SocketDeleter;

inline Socket connect_to(const Listener &listener, int32_t flags = 0) {
    trm_socket_t *raw = nullptr;
    Error error = trm_socket_connect(listener.host(), listener.port, 0, flags, nullptr, &raw);
    EXPECT_FALSE(error) << error.text();
    return Socket(raw);
}

inline Socket accept_from(const Listener &listener, int32_t flags = 0) {
    trm_socket_t *raw = nullptr;
    Error error = trm_socket_accept(listener.socket.get(), 0, flags, &raw);
    EXPECT_FALSE(error) << error.text();
    return Socket(raw);
}

inline std::string host_text(const trm_socket_addr_t *address) {
    rope_t *rope = rope_create(nullptr);
    Error error = trm_socket_addr_host_text(address, rope);
    EXPECT_FALSE(error) << error.text();
    std::string text = rope_get_data(rope);
    rope_destroy(rope);
    return text;
}

}  // namespace net_test
