// tests/support/loopback.h: a loopback address of its own for each test that starts a
// server. The client's ports are fixed (10002, 1062), so parallel tests are kept apart
// by address: 127.0.1.0 up to 127.0.255.254. An address is held through an exclusive
// lock on a file under /tmp for as long as the object lives, across processes.
//
// A test whose server must see the client's address equal to its own asks for the
// machine's own loopback address, 127.0.0.1 (LoopbackAddress(same_machine)): a client on
// this host reaches it from that address, while one reaching 127.0.1.0 and up comes from
// another. There is only one, held under its lock file like the others: the constructor
// waits while another test holds it. Such tests also carry a CTest RESOURCE_LOCK
// (kestran_resource_lock, with kSameMachineLock), so that CTest does not start them side by
// side only to have them wait here.
#pragma once
#include <string>

namespace kestran::test {

class LoopbackAddress {
public:
    static constexpr const char *kSameMachine = "127.0.0.1";
    // The CTest resource lock of the tests that use it.
    static constexpr const char *kSameMachineLock = "loopback-127.0.0.1";

    LoopbackAddress();
    struct SameMachine {};
    static constexpr SameMachine same_machine{};
    explicit LoopbackAddress(SameMachine);
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress &) = delete;
    LoopbackAddress &operator=(const LoopbackAddress &) = delete;

    const std::string &address() const { return address_; }   // dotted quad

private:
    std::string address_;
    int lock_fd_ = -1;
};

}  // namespace kestran::test
