// lib_trelmoor_c/server_admission.h: connections that have not authenticated yet, for a server
// that keeps a budget of places of its own for them (the server master's store connections,
// the test appliance's management connections).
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
// proportion. The next place goes to the first queued connection from the address holding the
// fewest places for each of its connections, held or queued (server_queued_next): an address
// takes its share of the places by the connections it makes, each address's queue moves on in
// its turn, and a client from an address holding no place comes first. Of addresses holding as
// many places for each connection (most hold none once stalling peers come from more addresses
// than there are places), the one with the fewest connections comes first: a client's lone
// connection does not queue behind what each stalling address keeps queued. When no place may be
// given up by the rule above and the newcomer's address holds no place, the place held longest
// by the address holding the most places goes to it at once, whatever its progress, provided
// that address holds two or more and the place has been held SERVER_PLACE_MINIMUM_MS
// (server_place_for). A client connecting from an address of its own then waits about a second
// however many peers stall from other addresses; once every address holds a place, peers take
// their turns by the rule above only, and never push each other out.
//
// What such connections did is counted over an interval and logged as one summary line
// (UnauthenticatedTally), never a line each: a peer that connects thousands of times a second
// must not fill the disk.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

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

// Of the connections queued for a place (in the order they came), the index of the one given
// the next place: the first from the address holding the fewest places (`holding`) for each of
// its connections, holding or queued, and of those equal, the one with the fewest connections;
// `queued_count` when none is queued.
size_t server_queued_next(const server_peer_key_t *queued, size_t queued_count, const server_waiting_t *holding,
                          size_t held);
// With every place held: the index in `holding` of the place given up for queued connection
// `next` (see above), or `held` when none may go yet.
size_t server_place_for(const server_waiting_t *holding, size_t held, const server_peer_key_t *queued,
                        size_t queued_count, size_t next, uint64_t now_ms);

namespace trm {

// Counts of what connections that never authenticated did, and from where, over an interval.
// Any thread may count.
class UnauthenticatedTally {
public:
    enum Kind {
        kEnded,         // ended before authenticating (including those below that had a place)
        kGivenUp,       // of those: closed to make room for a newer one
        kRefusedFull,   // refused at once: the server had its most clients
        kRefusedPattern,   // refused at once: outside the server's or client's address patterns
        kKinds
    };
    // `what` names the connections in the summary ("connections", "management connections").
    explicit UnauthenticatedTally(const char *what, uint64_t interval_ms = SERVER_TALLY_INTERVAL_MS);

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
