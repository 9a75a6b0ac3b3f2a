// lib_trelmoor_c/server_admission.h: connections that have not authenticated yet, for a server
// that keeps a budget of places of its own for them (the server master's store connections,
// the test appliance's management and data-mover connections).
//
// When the places are full and another connection is waiting, the one that has made the least
// progress gives up its place (server_waiting_victim), so that peers which never authenticate
// cannot keep out a client that does; the newcomer is never the one refused for them. Progress
// is a completed step of the opening (a greeting answered, a request of the handshake served),
// never an accept or bytes of a message not yet complete: a client half-way through its
// handshake then keeps its place however fast other peers connect, and a peer that sends part
// of a message and stalls is idle. A step counts for SERVER_PROGRESS_MS; a connection whose
// last step is older is idle again. Of the idle connections that have held their places for
// SERVER_PLACE_MINIMUM_MS (well beyond the time a prompt client needs for its first step, so
// that peers reconnecting as fast as they are dropped cannot push out a client that has just
// connected), the one from the address holding the most idle connections goes, the one idle
// longest first. Until one may go, newcomers wait (queued, or over the budget in spare places).
//
// Queued newcomers are not served in the order they came: peers that never authenticate connect
// again the moment they are dropped, and a client behind hundreds of them would wait in
// proportion. A queued connection that has answered the server's opening (the owner says what
// its whole answer is; for the store, the line that switches to transactions) comes before one
// that has not: a staller, silent or sending a byte now and then, never answers, and a client
// answers as soon as it is greeted, so however many addresses stallers use, the client is next
// once a place may be had. Among connections that have answered alike, the next place goes to the
// first queued connection from the address holding the fewest places for each of its
// connections, held or queued (server_queued_next): an address takes its share of the places by
// the connections it makes, each address's queue moves on in its turn, and a client from an
// address holding no place comes first. Of addresses holding as many places for each connection
// (most hold none once stalling peers come from more addresses than there are places), the one
// with the fewest connections comes first: a client's lone connection does not queue behind what
// each stalling address keeps queued. When no place may be given up by the rule above and the
// newcomer's address holds no place, the place held longest by the address holding the most
// places goes to it at once, whatever its progress, provided that address holds two or more and
// the place has been held SERVER_PLACE_MINIMUM_MS (server_place_for). Past the queue's bound, the
// first queued from the address with the most queued is closed, one that has not answered before
// one that has (server_queued_surplus).
//
// What holds, then: a client that answers its greeting is let in within about
// SERVER_PLACE_MINIMUM_MS beside peers that never complete a step (silent, sending a byte now and
// then, or part of a line), however many there are and from however many addresses. Beside peers
// that complete steps and then stall, a client from an address of its own is let in as soon
// while those peers hold two places or more for each of their addresses; when each comes from an
// address of its own and they outnumber the places, they share the places with the client in
// turn (each keeps its place for SERVER_PROGRESS_MS after its last step), and the client waits in
// proportion to their number.
//
// What such connections did is counted over an interval and logged as one summary line
// (UnauthenticatedTally), never a line each: a peer that connects thousands of times a second
// must not fill the disk.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct trm_net_addr trm_net_addr_t;
struct sockaddr_in;

enum : uint64_t {
    SERVER_PROGRESS_MS = 5000,
    SERVER_PLACE_MINIMUM_MS = 1000,
    SERVER_TALLY_INTERVAL_MS = 60000,
    SERVER_QUEUED_MAX = 1024,   // connections queued for a place, at most
};

// A peer's address as 16 bytes: IPv6 as it is, IPv4 mapped (::ffff:a.b.c.d).
typedef std::array<uint8_t, 16> server_peer_key_t;
server_peer_key_t server_peer_key(const trm_net_addr_t *address);
server_peer_key_t server_peer_key_ipv4(const struct sockaddr_in &address);
// Numeric text of the key ("127.0.0.1", "::1").
std::string server_peer_text(const server_peer_key_t &key);

typedef struct server_waiting {
    server_peer_key_t peer;
    uint64_t accepted_ms;   // monotonic
    uint64_t progress_ms;   // the last completed step; 0: none yet
} server_waiting_t;

// The index of the connection that gives up its place (see above), or `count` when none may go
// yet.
size_t server_waiting_victim(const server_waiting_t *waiting, size_t count, uint64_t now_ms);

// A connection queued for a place: its address, and whether it has answered the opening.
typedef struct server_queued {
    server_peer_key_t peer;
    bool answered;
} server_queued_t;

// Of the connections queued for a place (in the order they came), the index of the one given
// the next place: one that has answered before one that has not; of those alike, the first from
// the address holding the fewest places (`holding`) for each of its connections, holding or
// queued, and of those equal, the one with the fewest connections; `queued_count` when none is
// queued.
size_t server_queued_next(const server_queued_t *queued, size_t queued_count, const server_waiting_t *holding,
                          size_t held);
// With every place held: the index in `holding` of the place given up for queued connection
// `next` (see above), or `held` when none may go yet.
size_t server_place_for(const server_waiting_t *holding, size_t held, const server_queued_t *queued,
                        size_t queued_count, size_t next, uint64_t now_ms);
// Past the queue's bound: the index of the queued connection closed for a newer one, the first
// from the address with the most queued of those that have not answered (of all, when every one
// has).
size_t server_queued_surplus(const server_queued_t *queued, size_t queued_count);

// An edge-triggered epoll set of waiting sockets (AdmissionLine): -1 when none could be made,
// and nothing is looked at then.
int server_watch_create();
void server_watch_close(int watch);
void server_watch_add(int watch, int socket);
void server_watch_remove(int watch, int socket);
// What the sockets with news since the last call have sent, looked at and not read: for each,
// `seen(socket, bytes, length)` with up to 512 of its bytes, or with length 0 when the peer has
// gone (or closed its side).
void server_watch_look(int watch, const std::function<void(int, const char *, size_t)> &seen);

// Connections waiting for a place, in the order they came: what the owner keeps of each
// (`Item`), its socket, its address and whether it has answered the opening, as the rules above
// take them (queued()). What a waiting peer sends is looked at, not read (its connection reads it
// later): the line is told of new bytes on any of its sockets, so a peer that sends a byte now
// and then costs a look each time, not one each round.
template <typename Item>
class AdmissionLine {
public:
    AdmissionLine() : watch_(server_watch_create()) {}
    ~AdmissionLine() { server_watch_close(watch_); }
    AdmissionLine(const AdmissionLine &) = delete;
    AdmissionLine &operator=(const AdmissionLine &) = delete;

    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const server_queued_t *queued() const { return queued_.data(); }
    const server_queued_t &at(size_t at) const { return queued_[at]; }
    Item &item(size_t at) { return items_[at]; }
    // Readable when a waiting peer has sent something new; -1 while none waits.
    int watch() const { return items_.empty() ? -1 : watch_; }

    void add(Item item, int socket, const server_peer_key_t &peer) {
        items_.push_back(item);
        sockets_.push_back(socket);
        queued_.push_back({peer, false});
        server_watch_add(watch_, socket);
    }
    Item remove(size_t at) {
        Item item = items_[at];
        server_watch_remove(watch_, sockets_[at]);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
        sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(at));
        queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(at));
        return item;
    }
    // Looks at what waiting peers have sent since the last look: one whose bytes `answered`
    // takes for its whole answer to the opening is marked so; for one that has gone, or has
    // closed its side before answering, `gone(at)` is called, which removes it.
    template <typename Answered, typename Gone>
    void look(Answered answered, Gone gone) {
        if (items_.empty()) return;
        server_watch_look(watch_, [&](int socket, const char *bytes, size_t length) {
            size_t at = 0;
            while (at < sockets_.size() && sockets_[at] != socket) ++at;
            if (at == sockets_.size() || queued_[at].answered) return;
            if (length == 0) {
                gone(at);
            } else if (answered(bytes, length)) {
                queued_[at].answered = true;
            }
        });
    }

private:
    int watch_;
    std::vector<Item> items_;
    std::vector<int> sockets_;
    std::vector<server_queued_t> queued_;
};

namespace trm {

// Counts of what connections that never authenticated did, and from where, over an interval.
// Any thread may count.
class UnauthenticatedTally {
public:
    enum Kind {
        kEnded,         // ended before authenticating
        kEndedGivenUp,  // ended the same way, closed to make room for a newer one
        kRefusedFull,   // refused at once: the server had its most clients
        kRefusedPattern,   // refused at once: outside the server's or client's address patterns
        kKinds
    };
    // `what` names the connections in the summary ("connections", "management connections").
    explicit UnauthenticatedTally(const char *what, uint64_t interval_ms = SERVER_TALLY_INTERVAL_MS);

    // A connection's end is counted once, as it ends, with whether it was given up: the summary's
    // part (those closed to make room) never exceeds its whole (those that ended).
    void count(Kind kind, const server_peer_key_t &peer);
    // The summary once the interval has passed since the last one (or at once with `now`), and
    // the counts start again; empty while the interval runs or when nothing was counted.
    std::string take(uint64_t now_ms, bool now = false);

private:
    static constexpr size_t kAddressesKept = 256;

    std::mutex mutex_;
    const char *what_;
    uint64_t interval_ms_;
    uint64_t started_ms_;
    uint64_t counts_[kKinds] = {};
    std::map<server_peer_key_t, uint64_t> by_peer_;   // at most kAddressesKept
    uint64_t untracked_ = 0;                          // counted from addresses beyond those
};

}  // namespace trm
