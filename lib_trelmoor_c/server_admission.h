// lib_trelmoor_c/server_admission.h: connections that have not authenticated yet, for a server
// that keeps room of its own for them (the server master's store connections, the test
// appliance's management and data-mover connections).
//
// Openings (the store and the management port). Peers that never authenticate cost what every
// connection costs, a descriptor, and they may come in any number, from any number of
// addresses, and connect again the moment they are dropped: a server that refused newcomers
// once its room was full would refuse a client among them, and one that made room by closing
// whoever came first would close a client still authenticating. So:
// - Every connection that has not authenticated gets a fair time to take its next step of the
//   opening (an answer to the greeting, a negotiation, a request of the handshake), counted from
//   its last step, its accept to begin with. A real client takes each step in milliseconds over
//   a local link; a peer that stalls never takes the next one. None is closed for room before
//   its fair time has passed.
// - Room is short when a newcomer waits (in the listen queue, not yet accepted) and no room is
//   free. The connection that has waited longest past its fair time then goes first
//   (server_giving_way), one for each newcomer waiting, except that an address crowding the
//   room with such connections gives up its own first; a connection that has taken every step
//   it can until the server serves it never goes for room. What any peer may copy of a
//   client's opening (its answer to the greeting and its first request) is answered where the
//   connection waits, so that such a copy only starts a fair time for the next step, the one
//   that needs what only a client holds.
// - The fair time shrinks while others wait (server_fair_ms): from SERVER_FAIR_MOST_MS when one
//   waits to what lets the whole line in within about SERVER_FAIR_LINE_MS, never below
//   SERVER_FAIR_LEAST_MS, so that however many wait, the room turns over at the pace the line
//   needs while a client keeps what it needs for a step.
// - While no one may go, a newcomer is not accepted: it waits in the listen queue, whose order
//   is that of its arrival, rather than being refused for want of room (the listen queue is made
//   long enough to hold a crowd: its length costs no descriptor).
// - Once accepted, a connection that goes on (a store client's first transaction after the
//   switch) comes before one that has not for what the server serves next (server_queued_next).
// What holds, then: a client waits its turn in the listen queue (about SERVER_FAIR_LINE_MS;
// when more wait than that lets in, SERVER_FAIR_LEAST_MS for each room's worth of peers ahead of
// it), and once accepted is never closed for room while it takes each step within its fair
// time, whether the peers around it stay silent or take a first step and stall, and from
// however many addresses. A crowd larger than the listen queue has the kernel drop connection
// attempts, a client's among them, which the client's system tries again after a second or more.
//
// The data mover's connections (it has no login) follow older rules of their own: past its
// places, a connection idle (no step for SERVER_PROGRESS_MS) that has held its place for
// SERVER_PLACE_MINIMUM_MS gives way, the address holding the most idle ones first
// (server_waiting_victim), and past the bound of those waiting for a slot, one from the address
// with the most waiting goes (server_queued_surplus).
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
#include <set>
#include <string>
#include <vector>

typedef struct trm_net_addr trm_net_addr_t;
struct sockaddr_in;

enum : uint64_t {
    SERVER_FAIR_MOST_MS = 2000,
    SERVER_FAIR_LEAST_MS = 200,
    SERVER_FAIR_LINE_MS = 250,
    SERVER_PROGRESS_MS = 5000,        // the data mover's
    SERVER_PLACE_MINIMUM_MS = 1000,   // the data mover's
    SERVER_TALLY_INTERVAL_MS = 60000,
    SERVER_QUEUED_MAX = 1024,   // connections queued for a place, at most
    // What a waiting peer has sent is looked at this far: past any client's opening step.
    SERVER_LOOK_BYTES = 2048,
};

// A peer's address as 16 bytes: IPv6 as it is, IPv4 mapped (::ffff:a.b.c.d).
typedef std::array<uint8_t, 16> server_peer_key_t;
server_peer_key_t server_peer_key(const trm_net_addr_t *address);
server_peer_key_t server_peer_key_ipv4(const struct sockaddr_in &address);
// Numeric text of the key ("127.0.0.1", "::1").
std::string server_peer_text(const server_peer_key_t &key);

// The fair time (see above) while `waiting` newcomers wait for `room` places.
uint64_t server_fair_ms(uint64_t waiting, uint64_t room);

// A connection that has not authenticated, as the rules for openings weigh it.
typedef struct server_opening {
    server_peer_key_t peer;
    uint64_t step_ms;     // monotonic: its last step, its accept to begin with
    bool waits_on_us;     // it has taken every step it can until the server serves it
} server_opening_t;

// Of the connections holding room, up to `wanted` that give way for newcomers, in the order
// they go. Only those past `fair_ms` may go, never one within its fair time nor one that waits
// on the server; of them, each in turn comes from the address holding the most that may go
// still, its oldest step first (of addresses holding as many, the one whose oldest step is
// oldest). Stalled connections from one address thus go before any other's, however long the
// others have waited, while addresses that hold one each go oldest first; connections within
// their fair time count for no address, since many real clients may share one.
std::vector<size_t> server_giving_way(const server_opening_t *held, size_t count, size_t wanted, uint64_t fair_ms,
                                      uint64_t now_ms);

// How many connections wait in a listening socket's queue, not yet accepted (for a socket that
// cannot say, 1 while it is readable).
uint64_t server_listen_waiting(int listener);

// The data mover's place holders: its address, its accept and its last step.
typedef struct server_waiting {
    server_peer_key_t peer;
    uint64_t accepted_ms;   // monotonic
    uint64_t progress_ms;   // the last completed step; 0: none yet
} server_waiting_t;

// The index of the data-mover connection that gives up its place (see above), or `count` when
// none may go yet.
size_t server_waiting_victim(const server_waiting_t *waiting, size_t count, uint64_t now_ms);

// A connection queued for a place: its address, and whether it has gone on past the opening (a
// data-mover peer: negotiated; a store peer: sent its first transaction, or a command the
// greeting's prompt must answer).
typedef struct server_queued {
    server_peer_key_t peer;
    bool answered;
} server_queued_t;

// Of the connections queued for a place (in the order they came), the index of the one given
// the next place: one that has gone on before one that has not; of those alike, the first from
// the address holding the fewest places (`holding`) for each of its connections, holding or
// queued, and of those equal, the one with the fewest connections; `queued_count` when none is
// queued.
size_t server_queued_next(const server_queued_t *queued, size_t queued_count, const server_peer_key_t *holding,
                          size_t held);
// Past the data mover's bound of connections waiting for a slot: the index of the one closed for
// a newer one, the first from the address with the most queued of those that have not gone on
// (of all, when every one has).
size_t server_queued_surplus(const server_queued_t *queued, size_t queued_count);

// An edge-triggered epoll set of waiting sockets (AdmissionLine): -1 when none could be made,
// and nothing is looked at then.
int server_watch_create();
void server_watch_close(int watch);
void server_watch_add(int watch, int socket);
void server_watch_remove(int watch, int socket);
// What the sockets with news since the last call have sent, looked at and not read: for each,
// `seen(socket, bytes, length)` with up to SERVER_LOOK_BYTES of its bytes, or with length 0 when
// the peer has gone (or closed its side).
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
    // Marks a waiting connection as having gone on (server_queued_t::answered).
    void answer(size_t at) { queued_[at].answered = true; }
    // Looks at what waiting peers have sent since the last look: for each with news,
    // `seen(at, bytes, length)` with up to SERVER_LOOK_BYTES of its bytes, not read, or with length 0 when it
    // has gone or closed its side (which the owner must remove).
    template <typename Seen>
    void look_each(Seen seen) {
        if (items_.empty()) return;
        server_watch_look(watch_, [&](int socket, const char *bytes, size_t length) {
            size_t at = 0;
            while (at < sockets_.size() && sockets_[at] != socket) ++at;
            if (at < sockets_.size()) seen(at, bytes, length);
        });
    }
    // The same for an owner that only asks whether a peer has gone on: one whose bytes
    // `answered` takes for its whole answer to the opening is marked so (and looked at no more);
    // for one that has gone, or has closed its side before answering, `gone(at)` is called,
    // which removes it.
    template <typename Answered, typename Gone>
    void look(Answered answered, Gone gone) {
        look_each([&](size_t at, const char *bytes, size_t length) {
            if (queued_[at].answered) return;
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
    static constexpr size_t kClosedAddressesKept = 4096;

    std::mutex mutex_;
    const char *what_;
    uint64_t interval_ms_;
    uint64_t started_ms_;
    uint64_t counts_[kKinds] = {};
    std::map<server_peer_key_t, uint64_t> by_peer_;   // at most kAddressesKept
    uint64_t untracked_ = 0;                          // counted from addresses beyond those
    std::set<server_peer_key_t> closed_from_;         // of those closed to make room; at most
                                                      //   kClosedAddressesKept
    bool closed_from_more_ = false;                   // closed ones came from more addresses
};

}  // namespace trm
