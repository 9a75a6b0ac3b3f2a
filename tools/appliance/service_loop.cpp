// tools/appliance/service_loop.cpp: the transport's clock, and a second's pause after a failed
// poll.
#include "tools/appliance/service_loop.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "dm/inc/util.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/reply_window.h"

namespace appliance {

namespace {

constexpr auto kPause = std::chrono::seconds(1);
// The pause is slept in slices of this length, so a stop is noticed after about 50 ms rather than
// at the end of the second.
constexpr auto kStopLooked = std::chrono::milliseconds(50);

}  // namespace

uint64_t service_clock_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t service_clock_ms(const struct timeval &when) {
    // Whole milliseconds, the rest cut off: 12 s and 345678 us give 12345.
    return static_cast<uint64_t>(when.tv_sec) * 1000 + static_cast<uint64_t>(when.tv_usec) / 1000;
}

void close_late_and_surplus(xcomm_endp_t &endp, std::vector<PlaceHolder> holders, size_t places, uint64_t now_ms,
                            GivenUp &given_up) {
    std::vector<xcomm_fd_t *> closing;
    std::vector<xcomm_fd_t *> surplus;
    std::vector<server_waiting_t> waiting;
    // Runs parallel to `waiting`: the same index names the same connection in both, so whatever
    // leaves one must leave the other.
    std::vector<xcomm_fd_t *> waiting_fds;
    for (const PlaceHolder &holder : holders) {
        if (holder.late) {
            closing.push_back(holder.fd);
        } else {
            waiting.push_back(holder.waiting);
            waiting_fds.push_back(holder.fd);
        }
    }
    // Past the places, those that have made the least progress go, once they may; the others
    // wait over them in the spare slots.
    while (waiting.size() > places) {
        const size_t victim = server_waiting_victim(waiting.data(), waiting.size(), now_ms);
        // An index equal to the size means that none may be closed yet; the loop ends with more
        // than `places` still held.
        if (victim == waiting.size()) break;
        surplus.push_back(waiting_fds[victim]);
        waiting_fds.erase(waiting_fds.begin() + static_cast<std::ptrdiff_t>(victim));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    // Late connections are closed without entering `given_up`, so count_end tallies them as plain
    // ends; only the surplus ones go through give_up.
    for (xcomm_fd_t *fd : closing) close_connection(endp, fd);
    for (xcomm_fd_t *fd : surplus) give_up(endp, fd, given_up);
}

void give_up(xcomm_endp_t &endp, xcomm_fd_t *fd, GivenUp &given_up) {
    // The mark has to stand before the close, because count_end looks for it while the connection
    // is being shut down. It is erased afterwards so that a later connection at the same address
    // is not counted as given up.
    given_up.insert(fd);
    close_connection(endp, fd);
    given_up.erase(fd);
}

void count_end(trm::UnauthenticatedTally &tally, const GivenUp &given_up, xcomm_fd_t *fd) {
    tally.count(given_up.count(fd) != 0 ? trm::UnauthenticatedTally::kEndedGivenUp : trm::UnauthenticatedTally::kEnded,
                server_peer_key_ipv4(fd->remote.addr));
}

bool FailedPolls::of_the_poll(int result) {
    return result == XCOMM_ERR_BADSEL || result == XCOMM_ERR_NOCONN || result == XCOMM_ERR_ENDP;
}

void FailedPolls::failed(ApplianceServices &appliance, const char *service, const std::atomic<bool> &stopping) {
    // Only the first failure of a run logs. After three failed rounds `run_` is 3, which passed()
    // reports before setting it back to 0, so the next failure logs again.
    if (run_++ == 0)
        appliance.log("%s: the poll of its connections failed (transport.log says why); trying again every second\n",
                      service);
    const auto until = std::chrono::steady_clock::now() + kPause;
    while (!stopping.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kStopLooked);
}

void FailedPolls::passed(ApplianceServices &appliance, const char *service) {
    if (run_ == 0) return;
    appliance.log("%s: polls again after %llu failed\n", service, static_cast<unsigned long long>(run_));
    run_ = 0;
}

}  // namespace appliance
