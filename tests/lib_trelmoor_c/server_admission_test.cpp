// Which connection that has not authenticated gives way when room is short, the fair time that
// protects it, which queued one comes in next, the data mover's own rules, and the tally that
// stands in for a log line each. The rules take the time as an argument: the clock here is
// kNow, and a connection's last step so many milliseconds before it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/server_admission.h"

namespace {

server_peer_key_t peer(const char *address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    return server_peer_key_ipv4(in);
}

constexpr uint64_t kNow = 1000000;

// One waiting connection: its address, accepted `age` ms ago, its last step `step` ms ago
// (-1: none).
struct Waiting {
    const char *address;
    int64_t age;
    int64_t step;
};

constexpr size_t kNone = 99;

// How the fair time comes out: the most, the least, or what lets the line in within about
// SERVER_FAIR_LINE_MS (the room turning over once a fair time).
enum class Fair { kMost, kLeast, kLine };
struct FairCase {
    uint64_t waiting;
    uint64_t room;
    Fair fair;
};

class FairTime : public ::testing::TestWithParam<FairCase> {};

TEST_P(FairTime, ShrinksWhileOthersWait) {
    const FairCase &c = GetParam();
    const uint64_t fair = server_fair_ms(c.waiting, c.room);
    switch (c.fair) {
    case Fair::kMost: EXPECT_EQ(fair, SERVER_FAIR_MOST_MS); break;
    case Fair::kLeast: EXPECT_EQ(fair, SERVER_FAIR_LEAST_MS); break;
    case Fair::kLine: {
        const uint64_t line = c.waiting * fair / c.room;   // the line's wait: waiting / room fair times
        EXPECT_LE(line, SERVER_FAIR_LINE_MS);
        EXPECT_GE(line + c.waiting / c.room + 1, SERVER_FAIR_LINE_MS);
        break;
    }
    }
    // More waiting never lengthens it.
    EXPECT_LE(server_fair_ms(c.waiting + 1, c.room), fair);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FairTime,
    ::testing::Values(FairCase{0, 64, Fair::kMost}, FairCase{1, 64, Fair::kMost}, FairCase{2, 1024, Fair::kMost},
                      FairCase{400, 1104, Fair::kLine}, FairCase{300, 263, Fair::kLine},
                      FairCase{64, 64, Fair::kLine}, FairCase{1237, 263, Fair::kLeast},
                      FairCase{1500, 0, Fair::kLeast}, FairCase{100000, 1024, Fair::kLeast}));

// A connection holding room: its address, its last step `idle` ms before now (negative: ahead of
// the clock), and whether it waits on the server.
struct Held {
    const char *address;
    int64_t idle;
    bool waits = false;
};

struct GiveWayCase {
    const char *name;
    std::vector<Held> held;
    uint64_t fair;
    size_t wanted;
    std::vector<size_t> going;
};

class GivingWay : public ::testing::TestWithParam<GiveWayCase> {};

// When room is short, those waited longest past their fair time go, one for each newcomer; none
// before its fair time, and none that waits on the server; an address that crowds the room with
// stalled ones gives up its own first.
TEST_P(GivingWay, TheLongestPastItsFairTimeGoesFirst) {
    const GiveWayCase &c = GetParam();
    std::vector<server_opening_t> held;
    for (const Held &h : c.held) held.push_back({peer(h.address), kNow - static_cast<uint64_t>(h.idle), h.waits});
    EXPECT_EQ(server_giving_way(held.data(), held.size(), c.wanted, c.fair, kNow), c.going) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GivingWay,
    ::testing::Values(
        GiveWayCase{"none within its fair time goes, however many wait",
                    {{"10.0.0.1", 100}, {"10.0.0.2", 150}, {"10.0.0.3", 199}}, 200, 50, {}},
        GiveWayCase{"at its fair time to the millisecond it stays", {{"10.0.0.1", 200}}, 200, 1, {}},
        GiveWayCase{"one for each newcomer, the longest past first",
                    {{"10.0.0.1", 250}, {"10.0.0.2", 900}, {"10.0.0.3", 400}, {"10.0.0.4", 100}}, 200, 2, {1, 2}},
        GiveWayCase{"as many as may go when more newcomers wait",
                    {{"10.0.0.1", 250}, {"10.0.0.2", 900}, {"10.0.0.3", 400}, {"10.0.0.4", 100}}, 200, 10,
                    {1, 2, 0}},
        GiveWayCase{"a client that has just taken a step stays, though it came before the peers that go",
                    {{"127.0.0.1", 3}, {"10.0.0.1", 300}, {"10.0.0.2", 301}}, 200, 3, {2, 1}},
        GiveWayCase{"one that waits on the server never goes, however long it has waited",
                    {{"127.0.0.1", 9000, true}, {"10.0.0.1", 300}}, 200, 2, {1}},
        GiveWayCase{"of those as long past, the address holding the most that may go",
                    {{"10.0.0.1", 500}, {"10.0.0.2", 500}, {"10.0.0.2", 300}, {"10.0.0.1", 100}}, 200, 1, {1}},
        GiveWayCase{"of those alike, the one listed first", {{"10.0.0.1", 500}, {"10.0.0.2", 500}}, 200, 1, {0}},
        GiveWayCase{"an address crowding the room with stalled ones goes first, its oldest first, though another's "
                    "waited longer",
                    {{"10.0.0.9", 900}, {"10.0.0.1", 300}, {"10.0.0.1", 250}, {"10.0.0.1", 400}}, 200, 2, {3, 1}},
        GiveWayCase{"once the crowd holds no more than another address, the oldest of either goes",
                    {{"10.0.0.1", 500}, {"10.0.0.1", 400}, {"10.0.0.2", 900}}, 200, 3, {0, 2, 1}},
        GiveWayCase{"connections within their fair time make no crowd of their address",
                    {{"10.0.0.9", 900}, {"10.0.0.1", 300}, {"10.0.0.1", 50}, {"10.0.0.1", 100}}, 200, 1, {0}},
        GiveWayCase{"nor do those that wait on the server",
                    {{"10.0.0.1", 300, true}, {"10.0.0.1", 300, true}, {"10.0.0.2", 250}, {"10.0.0.3", 400}}, 200, 1,
                    {3}},
        GiveWayCase{"a step the clock has not reached yet is no wait", {{"10.0.0.1", -50}}, 0, 1, {}}));

struct VictimCase {
    const char *name;
    std::vector<Waiting> waiting;
    size_t victim;   // kNone: none may go yet
};

// The data mover's own rule for its places.
class WaitingVictim : public ::testing::TestWithParam<VictimCase> {};

TEST_P(WaitingVictim, TheLeastProgressGoesFirst) {
    const VictimCase &c = GetParam();
    std::vector<server_waiting_t> waiting;
    for (const Waiting &w : c.waiting) {
        waiting.push_back({peer(w.address), kNow - static_cast<uint64_t>(w.age),
                           w.step < 0 ? 0 : kNow - static_cast<uint64_t>(w.step)});
    }
    const size_t victim = server_waiting_victim(waiting.data(), waiting.size(), kNow);
    EXPECT_EQ(victim == waiting.size() ? kNone : victim, c.victim) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitingVictim,
    ::testing::Values(
        VictimCase{"the connection idle longest goes",
                   {{"10.0.0.1", 1900, -1}, {"10.0.0.1", 3000, -1}, {"10.0.0.1", 1500, -1}}, 1},
        VictimCase{"a step made lately keeps the oldest connection's place against any number of idle ones",
                   {{"10.0.0.1", 9000, 10}, {"10.0.0.1", 1003, -1}, {"10.0.0.1", 1002, -1}, {"10.0.0.1", 1001, -1}},
                   1},
        VictimCase{"bytes of a message do not count: a connection whose last step is old is idle again",
                   {{"10.0.0.1", 9000, 6000}, {"10.0.0.1", 1020, -1}}, 0},
        VictimCase{"idle since its last step: the one longer idle goes",
                   {{"10.0.0.1", 9000, 5500}, {"10.0.0.1", 7000, -1}}, 1},
        VictimCase{"the address holding the most idle connections gives one up, however new they are",
                   {{"10.0.0.9", 9000, -1}, {"10.0.0.2", 1030, -1}, {"10.0.0.2", 1020, -1}}, 1},
        VictimCase{"connections making progress do not count for their address",
                   {{"10.0.0.2", 5000, 1}, {"10.0.0.2", 4000, 1}, {"10.0.0.2", 3000, -1}, {"10.0.0.3", 2000, -1},
                    {"10.0.0.3", 1500, -1}}, 3},
        VictimCase{"none goes before it has held its place a while, however many connect",
                   {{"10.0.0.1", 999, -1}, {"10.0.0.1", 500, -1}, {"10.0.0.1", 0, -1}}, kNone},
        VictimCase{"of those that may go yet: the address holding the most has only newer ones",
                   {{"10.0.0.9", 9000, -1}, {"10.0.0.2", 500, -1}, {"10.0.0.2", 400, -1}}, 0},
        VictimCase{"nor one making progress",
                   {{"10.0.0.1", 4000, 4000}, {"10.0.0.2", 3000, 100}, {"10.0.0.1", 200, -1}}, kNone},
        VictimCase{"equal standing: the one listed first",
                   {{"10.0.0.1", 2000, -1}, {"10.0.0.1", 2000, -1}}, 0}));

// Queued connections in the order they came: an address, and "+" after it when the connection
// has gone on past the opening.
std::vector<server_queued_t> queued_of(const std::vector<std::string> &texts) {
    std::vector<server_queued_t> queued;
    for (const std::string &text : texts) {
        const bool answered = text.back() == '+';
        queued.push_back({peer(text.substr(0, text.size() - (answered ? 1 : 0)).c_str()), answered});
    }
    return queued;
}

struct QueueCase {
    const char *name;
    std::vector<const char *> holding;   // the addresses holding places
    std::vector<std::string> queued;
    size_t next;                         // kNone: none queued
};

class QueuedNext : public ::testing::TestWithParam<QueueCase> {};

// The next place goes to one that has gone on past the opening, and of those alike, to the first
// queued from the quietest address.
TEST_P(QueuedNext, OneGoneOnFromTheQuietestAddressComesInFirst) {
    const QueueCase &c = GetParam();
    std::vector<server_peer_key_t> holding;
    for (const char *address : c.holding) holding.push_back(peer(address));
    const std::vector<server_queued_t> queued = queued_of(c.queued);
    const size_t next = server_queued_next(queued.data(), queued.size(), holding.data(), holding.size());
    EXPECT_EQ(next == queued.size() ? kNone : next, c.next) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuedNext,
    ::testing::Values(
        QueueCase{"nothing queued", {"10.0.0.1"}, {}, kNone},
        QueueCase{"the first from the address holding the fewest places for its connections",
                  {"10.0.0.1", "10.0.0.1", "10.0.0.3"}, {"10.0.0.1", "10.0.0.3", "10.0.0.2", "10.0.0.4"}, 2},
        QueueCase{"of addresses equally quiet, the one that came first", {}, {"10.0.0.5", "10.0.0.6"}, 0},
        QueueCase{"more stalling addresses than places: a lone client before those that keep several queued",
                  {"10.0.0.1", "10.0.0.2"},
                  {"10.0.0.3", "10.0.0.3", "10.0.0.4", "10.0.0.4", "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.3"},
                  6},
        QueueCase{"an address's share of the places is by its connections: one with more queued comes first",
                  {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.1"}, 1},
        QueueCase{"one that has gone on comes before every one that has not, whatever their addresses hold",
                  {"10.0.0.1", "10.0.0.2"}, {"10.0.0.3", "10.0.0.4", "10.0.0.1+", "10.0.0.5", "10.0.0.6"}, 2},
        QueueCase{"of those that have gone on, the address holding the fewest places for its connections",
                  {"10.0.0.1", "10.0.0.1"}, {"10.0.0.1+", "10.0.0.9", "10.0.0.2+", "10.0.0.1+"}, 2}));

struct SurplusCase {
    const char *name;
    std::vector<std::string> queued;
    size_t closed;
};

class QueuedSurplus : public ::testing::TestWithParam<SurplusCase> {};

// Past the data mover's bound of those waiting for a slot, the first from the address with the
// most queued goes; one that has negotiated stays while one that has not may go.
TEST_P(QueuedSurplus, TheBusiestAddressGivesOneUp) {
    const SurplusCase &c = GetParam();
    const std::vector<server_queued_t> queued = queued_of(c.queued);
    EXPECT_EQ(server_queued_surplus(queued.data(), queued.size()), c.closed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuedSurplus,
    ::testing::Values(SurplusCase{"the first of the address with the most", {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"}, 1},
                      SurplusCase{"one that has not answered, from whatever address",
                                  {"10.0.0.1+", "10.0.0.1+", "10.0.0.1+", "10.0.0.2"}, 3},
                      SurplusCase{"of those that have not, the busiest address's first",
                                  {"10.0.0.2", "10.0.0.1+", "10.0.0.3", "10.0.0.3+", "10.0.0.3"}, 2},
                      SurplusCase{"every one has answered: the busiest address's first",
                                  {"10.0.0.1+", "10.0.0.2+", "10.0.0.2+"}, 1}));

TEST(PeerKey, WritesBothFamilies) {
    EXPECT_EQ(server_peer_text(peer("127.0.0.1")), "127.0.0.1");
    server_peer_key_t v6{};
    v6[15] = 1;
    EXPECT_EQ(server_peer_text(v6), "::1");
    EXPECT_NE(peer("127.0.0.1"), peer("127.0.0.2"));
}

// One line for an interval, with what happened and where most of it came from; nothing while
// the interval runs or when nothing happened; counts start again after each line.
TEST(UnauthenticatedTally, OneSummaryLineAnInterval) {
    trm::UnauthenticatedTally tally("Connections", 60000);
    EXPECT_EQ(tally.take(1000), "");
    for (int i = 0; i < 4; ++i) tally.count(trm::UnauthenticatedTally::kEnded, peer("127.0.0.1"));
    tally.count(trm::UnauthenticatedTally::kEndedGivenUp, peer("127.0.0.1"));
    tally.count(trm::UnauthenticatedTally::kEnded, peer("10.1.2.3"));
    tally.count(trm::UnauthenticatedTally::kEnded, peer("10.1.2.3"));
    tally.count(trm::UnauthenticatedTally::kRefusedFull, peer("10.1.2.4"));
    tally.count(trm::UnauthenticatedTally::kRefusedPattern, peer("10.1.2.4"));
    EXPECT_EQ(tally.take(60999), "") << "the interval has not passed";
    EXPECT_EQ(tally.take(61000),
              "Connections that did not authenticate, in the last 60 s: 7 ended before authenticating (1 of them, "
              "from 1 addresses, closed to make room for others), 1 refused at the client limit, 1 refused by the address "
              "patterns; from 3 addresses, most from 127.0.0.1 (5).");
    tally.count(trm::UnauthenticatedTally::kEnded, peer("10.1.2.3"));
    EXPECT_EQ(tally.take(70000, true),
              "Connections that did not authenticate, in the last 9 s: 1 ended before authenticating (0 of them "
              "closed to make room for others), 0 refused at the client limit, 0 refused by the address "
              "patterns; from 1 addresses, most from 10.1.2.3 (1).");
    EXPECT_EQ(tally.take(200000), "") << "nothing happened since";
    // A connection given up is counted as it ends, with its end: an interval of given-up ones
    // only says as many ended.
    for (int i = 0; i < 3; ++i) tally.count(trm::UnauthenticatedTally::kEndedGivenUp, peer("10.1.2.5"));
    EXPECT_EQ(tally.take(260000),
              "Connections that did not authenticate, in the last 60 s: 3 ended before authenticating (3 of them, "
              "from 1 addresses, closed to make room for others), 0 refused at the client limit, 0 refused by the address "
              "patterns; from 1 addresses, most from 10.1.2.5 (3).");
}

// Peers from ever more addresses are counted without keeping each address.
TEST(UnauthenticatedTally, AddressesKeptAreBounded) {
    trm::UnauthenticatedTally tally("Connections", 60000);
    tally.take(1000);
    for (uint32_t i = 0; i < 100000; ++i) {
        sockaddr_in in{};
        in.sin_addr.s_addr = htonl(0x0A000000u + i);
        tally.count(trm::UnauthenticatedTally::kEnded, server_peer_key_ipv4(in));
    }
    const std::string line = tally.take(61000);
    EXPECT_NE(line.find("100000 ended before authenticating"), std::string::npos) << line;
    EXPECT_NE(line.find("from more than 256 addresses"), std::string::npos) << line;
    // Those closed to make room say from how many addresses, up to a bound of their own.
    for (uint32_t i = 0; i < 5000; ++i) {
        sockaddr_in in{};
        in.sin_addr.s_addr = htonl(0x0B000000u + i % 3000);
        tally.count(trm::UnauthenticatedTally::kEndedGivenUp, server_peer_key_ipv4(in));
    }
    EXPECT_NE(tally.take(121000).find("(5000 of them, from 3000 addresses, closed to make room"), std::string::npos);
    for (uint32_t i = 0; i < 5000; ++i) {
        sockaddr_in in{};
        in.sin_addr.s_addr = htonl(0x0B000000u + i);
        tally.count(trm::UnauthenticatedTally::kEndedGivenUp, server_peer_key_ipv4(in));
    }
    EXPECT_NE(tally.take(181000).find("(5000 of them, from more than 4096 addresses, closed"), std::string::npos);
}

}  // namespace
