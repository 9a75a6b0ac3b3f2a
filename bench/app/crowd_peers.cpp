// crowd_peers <address> <store|management> <silent|opening|replay:FILE> <count> [net] [addresses]:
// a crowd of peers that connect to an appliance at <address>, on the store port (1062) or the
// management port (10002), from loopback addresses 127.<net>.x.y (net 210 unless given; one
// address each unless [addresses] says how many they share), and never authenticate: silent;
// after their opening (the switch of the store's greeting to transactions, the management
// transport's negotiation) stalling; or after the bytes of FILE, a client's own opening
// (below), stalling without ever reading an answer. A peer the appliance drops connects again
// at once (tests/support/reconnecting_peers.h). It runs until standard input ends or a stop
// signal comes, printing once a second how many connections the crowd has opened;
// crowd_figure.sh drives it.
//
// crowd_peers record <address> <dir>: forwards both ports of the appliance at <address> from a
// loopback address of its own, printing "forwarding <its address>", and once a client has
// opened a connection on each port through it, writes what the client sent there before the
// server's answer to its first request to <dir>/store.opening and <dir>/management.opening and
// prints "recorded"; it forwards on until standard input ends or a stop signal comes.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forwarder.h"
#include "tests/support/reconnecting_peers.h"

namespace {

std::atomic<bool> stopping{false};

void on_signal(int) { stopping = true; }

int usage() {
    std::fprintf(stderr,
                 "usage: crowd_peers <address> <store|management> <silent|opening|replay:FILE> <count> [net] "
                 "[addresses]\n       crowd_peers record <address> <dir>\n");
    return 2;
}

// A client's opening on each port, through a forwarder: its first two turns there.
int record(const std::string &address, const std::string &dir) {
    kestran::test::Forwarder forwarder(address, {1062, 10002});
    std::printf("forwarding %s\n", forwarder.address().c_str());
    std::fflush(stdout);
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        const std::string store = forwarder.opening(1062, 2);
        const std::string management = forwarder.opening(10002, 2);
        if (!store.empty() && !management.empty()) {
            std::ofstream(dir + "/store.opening", std::ios::binary) << store;
            std::ofstream(dir + "/management.opening", std::ios::binary) << management;
            std::printf("recorded\n");
            std::fflush(stdout);
            break;
        }
        if (stopping || std::chrono::steady_clock::now() > deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The client's connections are forwarded on until it is done.
    while (!stopping) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        char byte;
        if (::poll(&in, 1, 1000) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "record") == 0) return record(argv[2], argv[3]);
    if (argc < 5) return usage();
    const std::string address = argv[1];
    const std::string port_name = argv[2], kind = argv[3];
    const int count = std::atoi(argv[4]);
    const int net = argc > 5 ? std::atoi(argv[5]) : 210;
    const int addresses = argc > 6 ? std::atoi(argv[6]) : count;
    const bool replay = kind.rfind("replay:", 0) == 0;
    if ((port_name != "store" && port_name != "management") || (kind != "silent" && kind != "opening" && !replay) ||
        count <= 0 || count > 250 * 250 || net < 2 || net > 254 || addresses <= 0 || addresses > count) {
        return usage();
    }
    // One descriptor a peer, and a few more.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const bool store = port_name == "store";
    std::string opening;
    if (kind == "opening") opening = store ? kestran::test::kStoreSwitch : kestran::test::xcomm_negotiation();
    if (replay) {
        std::ifstream file(kind.substr(7), std::ios::binary);
        opening.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (opening.empty()) return usage();
    }
    const std::vector<std::string> sources = kestran::test::sources_in(net, addresses);
    std::vector<kestran::test::PeerShape> shapes;
    for (int i = 0; i < count; ++i)
        shapes.push_back({store ? 1062 : 10002, sources[static_cast<size_t>(i % addresses)], opening, false, !replay});
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    kestran::test::ReconnectingPeers peers(address, shapes);
    uint64_t last = 0;
    while (!stopping) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 1000) > 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
        }
        const uint64_t opened = peers.opened();
        std::printf("opened %llu (+%llu)\n", static_cast<unsigned long long>(opened),
                    static_cast<unsigned long long>(opened - last));
        std::fflush(stdout);
        last = opened;
    }
    peers.stop();
    return 0;
}
