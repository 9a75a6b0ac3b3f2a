// crowd_peers <address> <store|management> <silent|opening> <count> [net]: a crowd of peers
// that connect to an appliance at <address>, on the store port (1062) or the management port
// (10002), each from a loopback address of its own (127.<net>.x.y, net 210 unless given), and
// never authenticate: silent, or after their opening (the switch of the store's greeting to
// transactions, the management transport's negotiation) stall. A peer the appliance drops
// connects again at once (tests/support/reconnecting_peers.h). It runs until standard input
// ends or a stop signal comes, printing once a second how many connections the crowd has
// opened; crowd_figure.sh drives it.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/reconnecting_peers.h"

namespace {

std::atomic<bool> stopping{false};

void on_signal(int) { stopping = true; }

int usage() {
    std::fprintf(stderr, "usage: crowd_peers <address> <store|management> <silent|opening> <count> [net]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return usage();
    const std::string address = argv[1];
    const std::string port_name = argv[2], kind = argv[3];
    const int count = std::atoi(argv[4]);
    const int net = argc > 5 ? std::atoi(argv[5]) : 210;
    if ((port_name != "store" && port_name != "management") || (kind != "silent" && kind != "opening") || count <= 0 ||
        count > 250 * 250 || net < 2 || net > 254) {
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
    std::vector<kestran::test::PeerShape> shapes;
    for (const std::string &source : kestran::test::sources_in(net, count))
        shapes.push_back({store ? 1062 : 10002, source, opening});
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
