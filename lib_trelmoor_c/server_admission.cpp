// Which waiting connection gives up its place, and the tally of connections that never
// authenticated.
#include "lib_trelmoor_c/server_admission.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/trm_net_addr.h"

// Ranks connections by peer address and time for a server short of room. Peers become 16-byte
// keys, with IPv4 in its IPv4-mapped IPv6 form, so both families sort and count alike. The
// selection functions keep no state: given arrays of held or queued connections, they return
// indexes into them, and an index equal to the count means none was chosen. The watch functions
// peek at waiting sockets through epoll without consuming their bytes. The tally counts
// unauthenticated connections under its own mutex until a periodic call turns the counts into one
// log line.
server_peer_key_t server_peer_key_ipv4(const struct sockaddr_in &address) {
    server_peer_key_t key{};
    key[10] = 0xFF;
    key[11] = 0xFF;
    memcpy(key.data() + 12, &address.sin_addr, 4);
    return key;
}

// An IPv4 client reaching a dual-stack socket as an IPv4-mapped IPv6 address gets the same key as
// one on a plain IPv4 socket, so its connections are counted together. A null address or another
// family shares one zeroed key.
server_peer_key_t server_peer_key(const trm_net_addr_t *address) {
    if (address != nullptr && address->family == AF_INET6) {
        server_peer_key_t key{};
        memcpy(key.data(), &reinterpret_cast<const sockaddr_in6 *>(&address->storage)->sin6_addr, 16);
        return key;
    }
    if (address != nullptr && address->family == AF_INET) {
        return server_peer_key_ipv4(*reinterpret_cast<const sockaddr_in *>(&address->storage));
    }
    return server_peer_key_t{};
}

std::string server_peer_text(const server_peer_key_t &key) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = "";
    // Keys with the IPv4-mapped prefix are printed from their last four bytes in dotted form; the
    // buffer is sized for the longer IPv6 text, so either form fits.
    if (memcmp(key.data(), kMapped, sizeof kMapped) == 0) {
        inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, key.data(), text, sizeof text);
    }
    return text;
}

uint64_t server_fair_ms(uint64_t waiting, uint64_t room) {
    // Also keeps a waiting count of zero away from the division below.
    if (waiting <= 1) return SERVER_FAIR_MOST_MS;
    // Each connection holding room goes about a fair time after its last step, so `room` come in
    // each fair time: the line of `waiting` is in after waiting / room fair times, which is to
    // take about SERVER_FAIR_LINE_MS.
    const uint64_t fair = SERVER_FAIR_LINE_MS * std::max<uint64_t>(room, 1) / waiting;
    // With 100 waiting and room for 20, the fair time is a fifth of SERVER_FAIR_LINE_MS before the
    // clamp. A longer line shortens it, but never below SERVER_FAIR_LEAST_MS.
    return std::clamp<uint64_t>(fair, SERVER_FAIR_LEAST_MS, SERVER_FAIR_MOST_MS);
}

// Returns at most `wanted` indexes into `held`, in the order they should go, and fewer when too
// few have outstayed fair_ms. For example, with address A stalled since steps 10, 20 and 30,
// address B since 15, and three wanted, A's 10 and 20 go first; then each has one left, and B's 15
// goes because it is older than 30.
std::vector<size_t> server_giving_way(const server_opening_t *held, size_t count, size_t wanted, uint64_t fair_ms,
                                      uint64_t now_ms) {
    // Those that may go, by address, each address's oldest step first.
    std::map<server_peer_key_t, std::vector<size_t>> stalled;
    for (size_t i = 0; i < count; ++i) {
        const server_opening_t &h = held[i];
        // A step stamped later than now_ms must be skipped before the unsigned subtraction, which
        // would otherwise wrap to a huge age. A connection exactly fair_ms old still stays.
        if (h.waits_on_us || now_ms < h.step_ms || now_ms - h.step_ms <= fair_ms) continue;
        stalled[h.peer].push_back(i);
    }
    struct From {
        // Points into the `stalled` map, which must outlive the heap and gain or lose no entries
        // while the heap is in use.
        const std::vector<size_t> *line;
        size_t next;
        size_t left() const { return line->size() - next; }
    };
    std::vector<From> addresses;
    for (auto &[peer, line] : stalled) {
        std::stable_sort(line.begin(), line.end(), [&](size_t a, size_t b) { return held[a].step_ms < held[b].step_ms; });
        addresses.push_back({&line, 0});
    }
    // Each goes in turn from the address with the most left that may go, so that one address
    // crowding the room cannot keep others' out; of addresses with as many, the one whose oldest
    // step is oldest, then the one listed first.
    auto before = [&](const From &a, const From &b) {
        if (a.left() != b.left()) return a.left() < b.left();
        const size_t x = (*a.line)[a.next], y = (*b.line)[b.next];
        if (held[x].step_ms != held[y].step_ms) return held[x].step_ms > held[y].step_ms;
        return x > y;
    };
    std::make_heap(addresses.begin(), addresses.end(), before);
    std::vector<size_t> going;
    while (going.size() < wanted && !addresses.empty()) {
        // The chosen address is moved out of the heap before its `next` changes, since changing
        // left() inside the heap would break its order. It is pushed back only while it has some
        // left.
        std::pop_heap(addresses.begin(), addresses.end(), before);
        From &from = addresses.back();
        going.push_back((*from.line)[from.next++]);
        if (from.left() == 0) {
            addresses.pop_back();
        } else {
            std::push_heap(addresses.begin(), addresses.end(), before);
        }
    }
    return going;
}

// Returns the number of connections waiting to be accepted where the kernel reports it; the poll
// fallback can only tell some (1) from none (0).
uint64_t server_listen_waiting(int listener) {
    // For a listening TCP socket the kernel gives the length of its accept queue here.
    tcp_info info{};
    socklen_t length = sizeof info;
    // The state check matters because on a socket that is not listening the same field counts
    // unacknowledged segments. A shorter structure from the kernel also leads to the fallback.
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= sizeof info &&
        info.tcpi_state == TCP_LISTEN) {
        return info.tcpi_unacked;
    }
    pollfd readable{listener, POLLIN, 0};
    return poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0 ? 1 : 0;
}

// Picks an idle connection from the address with the most idle ones, and among equals the one
// whose acceptance or last progress is oldest. Returns `count` when none may go.
size_t server_waiting_victim(const server_waiting_t *waiting, size_t count, uint64_t now_ms) {
    auto since = [&](const server_waiting_t &w) { return std::max(w.accepted_ms, w.progress_ms); };
    auto idle = [&](const server_waiting_t &w) {
        // A progress_ms of zero means no step yet, which counts as idle at once. Taking the
        // smaller of the two times makes a stamp ahead of now_ms an age of zero instead of
        // wrapping.
        return w.progress_ms == 0 || now_ms - std::min(now_ms, w.progress_ms) >= SERVER_PROGRESS_MS;
    };
    // The addresses of the idle connections, sorted, to count each address's idle ones.
    std::vector<server_peer_key_t> idle_peers;
    for (size_t i = 0; i < count; ++i) {
        if (idle(waiting[i])) idle_peers.push_back(waiting[i].peer);
    }
    std::sort(idle_peers.begin(), idle_peers.end());
    auto idle_from = [&](const server_peer_key_t &peer) {
        const auto range = std::equal_range(idle_peers.begin(), idle_peers.end(), peer);
        return static_cast<size_t>(range.second - range.first);
    };
    size_t victim = count;
    size_t victim_peers = 0;
    for (size_t i = 0; i < count; ++i) {
        const server_waiting_t &w = waiting[i];
        // A connection younger than SERVER_PLACE_MINIMUM_MS cannot be chosen, yet if idle it still
        // counts towards its address, making that address's older connections likelier to go.
        if (!idle(w) || now_ms - std::min(now_ms, w.accepted_ms) < SERVER_PLACE_MINIMUM_MS) continue;
        const size_t peers = idle_from(w.peer);
        if (victim == count || peers > victim_peers || (peers == victim_peers && since(w) < since(waiting[victim]))) {
            victim = i;
            victim_peers = peers;
        }
    }
    return victim;
}

namespace {

// Per address: the places it holds, and its connections holding a place or queued for one.
class AddressLoads {
public:
    AddressLoads(const server_peer_key_t *holding, size_t held, const server_queued_t *queued, size_t queued_count) {
        // Both lists are sorted once here so that each later count is a binary search; count()
        // gives wrong answers on an unsorted list.
        holding_.assign(holding, holding + held);
        all_ = holding_;
        for (size_t i = 0; i < queued_count; ++i) all_.push_back(queued[i].peer);
        std::sort(holding_.begin(), holding_.end());
        std::sort(all_.begin(), all_.end());
    }
    size_t held(const server_peer_key_t &peer) const { return count(holding_, peer); }
    size_t connections(const server_peer_key_t &peer) const { return count(all_, peer); }

    static size_t count(const std::vector<server_peer_key_t> &sorted, const server_peer_key_t &peer) {
        const auto range = std::equal_range(sorted.begin(), sorted.end(), peer);
        return static_cast<size_t>(range.second - range.first);
    }

private:
    std::vector<server_peer_key_t> holding_;
    std::vector<server_peer_key_t> all_;
};

}  // namespace

// Chooses among those that have answered if there are any, otherwise among all. Returns
// queued_count only for an empty queue; full ties keep the earlier entry.
size_t server_queued_next(const server_queued_t *queued, size_t queued_count, const server_peer_key_t *holding,
                          size_t held) {
    const AddressLoads loads(holding, held, queued, queued_count);
    size_t next = queued_count;
    bool next_answered = false;
    size_t next_held = 0;
    size_t next_connections = 1;
    for (size_t i = 0; i < queued_count; ++i) {
        const bool answered = queued[i].answered;
        if (next != queued_count && answered != next_answered) {
            if (!answered) continue;
            next = queued_count;   // the first that has answered goes before every one that has not
        }
        const size_t places = loads.held(queued[i].peer);
        const size_t connections = loads.connections(queued[i].peer);
        // Places held for each connection, the smaller first: places / connections below the
        // next one's. Of addresses holding as many for each, the one with fewer connections
        // first: with more stalling addresses than places, most hold none, and a client's lone
        // connection must not wait behind all that those addresses keep queued.
        const size_t mine = places * next_connections;
        const size_t theirs = next_held * connections;
        if (next == queued_count || mine < theirs || (mine == theirs && connections < next_connections)) {
            next = i;
            next_answered = answered;
            next_held = places;
            next_connections = connections;
        }
    }
    return next;
}

// Picks from the address with the most candidates, where only unanswered connections are
// candidates as long as one exists. The strict comparison below settles on the earliest listed; an
// empty queue returns queued_count.
size_t server_queued_surplus(const server_queued_t *queued, size_t queued_count) {
    bool any_unanswered = false;
    for (size_t i = 0; i < queued_count; ++i) any_unanswered = any_unanswered || !queued[i].answered;
    // The addresses of the candidates, sorted, to count each address's.
    std::vector<server_peer_key_t> sorted;
    for (size_t i = 0; i < queued_count; ++i) {
        if (!any_unanswered || !queued[i].answered) sorted.push_back(queued[i].peer);
    }
    std::sort(sorted.begin(), sorted.end());
    size_t at = queued_count;
    size_t most = 0;
    for (size_t i = 0; i < queued_count; ++i) {
        if (any_unanswered && queued[i].answered) continue;
        const size_t from = AddressLoads::count(sorted, queued[i].peer);
        if (from > most) {
            at = i;
            most = from;
        }
    }
    return at;
}

// Returns -1 on failure, which the other watch functions accept and then do nothing.
int server_watch_create() { return epoll_create1(EPOLL_CLOEXEC); }

void server_watch_close(int watch) {
    if (watch >= 0) close(watch);
}

void server_watch_add(int watch, int socket) {
    if (watch < 0) return;
    epoll_event event{};
    // Edge-triggered, because the bytes are only peeked at and stay in the socket: level-triggered
    // events would report the same unread bytes on every look. A socket that is already readable
    // when added is still reported once.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = socket;
    epoll_ctl(watch, EPOLL_CTL_ADD, socket, &event);
}

void server_watch_remove(int watch, int socket) {
    if (watch >= 0) epoll_ctl(watch, EPOLL_CTL_DEL, socket, nullptr);
}

// Never blocks. Calls `seen` with the unread bytes from their start, up to SERVER_LOOK_BYTES, or
// with length 0 when the peer has closed or failed.
void server_watch_look(int watch, const std::function<void(int, const char *, size_t)> &seen) {
    if (watch < 0) return;
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    int ready = kEvents;
    // A full batch may mean more are ready, so it asks again; a short batch, or -1 on error, ends
    // the loop.
    while (ready == kEvents) {
        ready = epoll_wait(watch, events, kEvents, 0);
        for (int i = 0; i < ready; ++i) {
            const int socket = events[i].data.fd;
            char bytes[SERVER_LOOK_BYTES];
            const ssize_t sent = recv(socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
            // A peer that has shut down its sending side counts as gone even if it left unread
            // bytes.
            const bool gone = sent == 0 || (sent < 0 && errno != EAGAIN && errno != EINTR) ||
                              (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            if (gone) {
                seen(socket, bytes, 0);
            } else if (sent > 0) {
                seen(socket, bytes, static_cast<size_t>(sent));
            }
        }
    }
}

namespace trm {

UnauthenticatedTally::UnauthenticatedTally(const char *what, uint64_t interval_ms)
    : what_(what), interval_ms_(interval_ms), started_ms_(0) {}

void UnauthenticatedTally::count(Kind kind, const server_peer_key_t &peer) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[kind];
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end()) {
        // Both address collections are capped, so memory stays bounded however many peers connect.
        // Past the cap, known addresses go on counting while new ones only raise `untracked_`,
        // which makes the summary say "more than".
        ++it->second;
    } else if (by_peer_.size() < kAddressesKept) {
        by_peer_.emplace(peer, 1);
    } else {
        ++untracked_;
    }
    // Looking the address up first keeps a repeat of a known one from setting the "more than" flag
    // once the set is full.
    if (kind == kEndedGivenUp && !closed_from_.count(peer)) {
        if (closed_from_.size() < kClosedAddressesKept) {
            closed_from_.insert(peer);
        } else {
            closed_from_more_ = true;
        }
    }
}

// Returns the summary and resets the counts once the interval has passed, or at once with `now`;
// otherwise returns an empty string. An interval with nothing counted also gives an empty string,
// but still starts a new interval.
std::string UnauthenticatedTally::take(uint64_t now_ms, bool now) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Zero marks a tally not yet started, so the first interval runs from the first call here, not
    // from construction.
    if (started_ms_ == 0) started_ms_ = now_ms;
    if (!now && now_ms - started_ms_ < interval_ms_) return "";
    // Rounds to the nearest second: 59,600 ms is reported as 60 s.
    const uint64_t seconds = (now_ms - started_ms_ + 500) / 1000;
    started_ms_ = now_ms;
    uint64_t total = 0;
    for (int kind = 0; kind < kKinds; ++kind) total += counts_[kind];
    if (total == 0) return "";
    // Needs the check on `total` above: `most` is dereferenced below, and the address map is empty
    // when nothing was counted.
    auto most = std::max_element(by_peer_.begin(), by_peer_.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    char closed[96] = "";
    if (counts_[kEndedGivenUp] != 0) {
        snprintf(closed, sizeof closed, ", from %s%lu addresses,", closed_from_more_ ? "more than " : "",
                 static_cast<unsigned long>(closed_from_.size()));
    }
    char line[640];
    snprintf(line, sizeof line,
             "%s that did not authenticate, in the last %lu s: %lu ended before authenticating (%lu of them%s "
             "closed to make room for others), %lu refused at the client limit, %lu refused by the address "
             "patterns; from %s%lu addresses, most from %s (%lu).",
             what_, static_cast<unsigned long>(seconds),
             static_cast<unsigned long>(counts_[kEnded] + counts_[kEndedGivenUp]),
             static_cast<unsigned long>(counts_[kEndedGivenUp]), closed,
             static_cast<unsigned long>(counts_[kRefusedFull]), static_cast<unsigned long>(counts_[kRefusedPattern]),
             untracked_ != 0 ? "more than " : "", static_cast<unsigned long>(by_peer_.size()),
             server_peer_text(most->first).c_str(), static_cast<unsigned long>(most->second));
    std::fill(std::begin(counts_), std::end(counts_), 0);
    by_peer_.clear();
    untracked_ = 0;
    closed_from_.clear();
    closed_from_more_ = false;
    return line;
}

}  // namespace trm
