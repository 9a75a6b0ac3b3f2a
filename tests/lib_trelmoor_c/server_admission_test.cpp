// Which connection that has not authenticated gives up its place, which queued one comes in
// next, and the tally that stands in for a log line each.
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

struct VictimCase {
    const char *name;
    std::vector<Waiting> waiting;
    size_t victim;   // kNone: none may go yet
};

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
// has answered the opening.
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
    std::vector<Waiting> holding;
    std::vector<std::string> queued;
    size_t next;                        // kNone: none queued
    size_t victim;                      // with every place held; kNone: none may go yet
};

class QueuedNewcomer : public ::testing::TestWithParam<QueueCase> {};

// The next place goes to the first queued from the quietest address, and a place is given up
// for it even while its holder makes progress when it comes from a busier address.
TEST_P(QueuedNewcomer, TheQuietestAddressComesInFirst) {
    const QueueCase &c = GetParam();
    std::vector<server_waiting_t> holding;
    for (const Waiting &w : c.holding) {
        holding.push_back({peer(w.address), kNow - static_cast<uint64_t>(w.age),
                           w.step < 0 ? 0 : kNow - static_cast<uint64_t>(w.step)});
    }
    const std::vector<server_queued_t> queued = queued_of(c.queued);
    const size_t next = server_queued_next(queued.data(), queued.size(), holding.data(), holding.size());
    EXPECT_EQ(next == queued.size() ? kNone : next, c.next) << c.name;
    const size_t victim = server_place_for(holding.data(), holding.size(), queued.data(), queued.size(), next, kNow);
    EXPECT_EQ(victim == holding.size() ? kNone : victim, c.victim) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuedNewcomer,
    ::testing::Values(
        QueueCase{"nothing queued: nothing comes in, and only an idle place may go",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.1", 9000, -1}}, {}, kNone, 1},
        QueueCase{"the first from the address holding the fewest places for its connections",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.1", 3000, 10}, {"10.0.0.3", 3000, 10}},
                  {"10.0.0.1", "10.0.0.3", "10.0.0.2", "10.0.0.4"}, 2, 0},
        QueueCase{"of addresses equally quiet, the one that came first",
                  {}, {"10.0.0.5", "10.0.0.6"}, 0, kNone},
        QueueCase{"more stalling addresses than places: a lone client before those that keep several queued, and "
                  "an idle place goes for it",
                  {{"10.0.0.1", 1500, -1}, {"10.0.0.2", 1200, -1}},
                  {"10.0.0.3", "10.0.0.3", "10.0.0.4", "10.0.0.4", "10.0.0.1", "10.0.0.2", "127.0.0.1", "10.0.0.3"}, 6,
                  0},
        QueueCase{"an address's share of the places is by its connections: one with more queued comes first",
                  {{"10.0.0.1", 500, 10}, {"10.0.0.2", 500, 10}}, {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.1"}, 1,
                  kNone},
        QueueCase{"an idle place goes first, by the rule for idle places",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.1", 2000, 10}, {"10.0.0.2", 9000, 6000}}, {"10.0.0.3"}, 0, 2},
        QueueCase{"none idle: of the addresses holding the most places, the place held longest goes, whatever "
                  "its progress",
                  {{"10.0.0.1", 2000, 10}, {"10.0.0.3", 5000, 10}, {"10.0.0.1", 3000, 10}, {"10.0.0.3", 9000, 10},
                   {"10.0.0.4", 9900, 10}},
                  {"10.0.0.1", "10.0.0.1", "10.0.0.2"}, 2, 3},
        QueueCase{"not for a newcomer whose address holds a place already",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.1", 3000, 10}, {"10.0.0.2", 3000, 10}}, {"10.0.0.2"}, 0, kNone},
        QueueCase{"nor from an address holding one place only",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.2", 3000, 10}}, {"10.0.0.3"}, 0, kNone},
        QueueCase{"nor a place held less than the minimum: a client that just came keeps it",
                  {{"10.0.0.1", 900, -1}, {"10.0.0.1", 500, 10}, {"10.0.0.1", 0, -1}}, {"10.0.0.2"}, 0, kNone},
        QueueCase{"a quieter address's place stays while a busier one may give one up",
                  {{"10.0.0.9", 9000, 10}, {"10.0.0.1", 1500, 10}, {"10.0.0.1", 1200, 10}}, {"10.0.0.2"}, 0, 1},
        QueueCase{"one that has answered the opening comes before every one that has not, whatever their addresses "
                  "hold, and an idle place goes for it",
                  {{"10.0.0.1", 1500, -1}, {"10.0.0.2", 1200, -1}},
                  {"10.0.0.3", "10.0.0.4", "10.0.0.1+", "10.0.0.5", "10.0.0.6"}, 2, 0},
        QueueCase{"stallers of one connection each from more addresses than places: the client's answer puts it "
                  "first, not its arrival",
                  {{"10.0.0.1", 1500, -1}, {"10.0.0.2", 1200, -1}},
                  {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "127.0.0.1+", "10.0.0.7"}, 4, 0},
        QueueCase{"of those that have answered, the address holding the fewest places for its connections",
                  {{"10.0.0.1", 3000, 10}, {"10.0.0.1", 3000, 10}},
                  {"10.0.0.1+", "10.0.0.9", "10.0.0.2+", "10.0.0.1+"}, 2, 0},
        QueueCase{"answering keeps no minimum: a place held less than it stays",
                  {{"10.0.0.1", 900, -1}, {"10.0.0.2", 500, -1}}, {"127.0.0.1+"}, 0, kNone}));

struct SurplusCase {
    const char *name;
    std::vector<std::string> queued;
    size_t closed;
};

class QueuedSurplus : public ::testing::TestWithParam<SurplusCase> {};

// Past the queue's bound, the first from the address with the most queued goes; one that has
// answered stays while one that has not may go.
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
              "Connections that did not authenticate, in the last 60 s: 7 ended before authenticating (1 of them "
              "closed to make room for newer ones), 1 refused at the client limit, 1 refused by the address "
              "patterns; from 3 addresses, most from 127.0.0.1 (5).");
    tally.count(trm::UnauthenticatedTally::kEnded, peer("10.1.2.3"));
    EXPECT_EQ(tally.take(70000, true),
              "Connections that did not authenticate, in the last 9 s: 1 ended before authenticating (0 of them "
              "closed to make room for newer ones), 0 refused at the client limit, 0 refused by the address "
              "patterns; from 1 addresses, most from 10.1.2.3 (1).");
    EXPECT_EQ(tally.take(200000), "") << "nothing happened since";
    // A connection given up is counted as it ends, with its end: an interval of given-up ones
    // only says as many ended.
    for (int i = 0; i < 3; ++i) tally.count(trm::UnauthenticatedTally::kEndedGivenUp, peer("10.1.2.5"));
    EXPECT_EQ(tally.take(260000),
              "Connections that did not authenticate, in the last 60 s: 3 ended before authenticating (3 of them "
              "closed to make room for newer ones), 0 refused at the client limit, 0 refused by the address "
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
}

}  // namespace
