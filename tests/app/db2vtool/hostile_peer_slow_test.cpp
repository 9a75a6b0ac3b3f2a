// Peers that never authenticate, for as long as the figures ask for: 75 s of 16 peers from the
// client's own address and 100 from 20 other addresses on both ports at once, with the
// appliance's own limit for authenticating (30 s). Backups and restores through the shipped
// plug-in run one after another all the while and each succeeds, with no refusal or busy retry
// in the plug-in's log; beyond what the rounds themselves log, the appliance's logs grow by less
// than 1 MB, and what the peers did is in them as summary lines. The times, the connections and
// the log bytes are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/db2vtool/hostile_peers.h"
#include "tests/app/db2vtool/store_connections.h"

namespace db2vtool::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAttack = std::chrono::seconds(75);

class HostilePeersLong : public HostileApplianceTest {
protected:
    HostilePeersLong() : HostileApplianceTest(0) {}   // 0: the appliance's own limit
};

TEST_F(HostilePeersLong, SeventyFiveSecondsOfPeersThatNeverAuthenticate) {
    std::vector<std::unique_ptr<kestran::test::LoopbackAddress>> others(20);
    for (auto &other : others) other = std::make_unique<kestran::test::LoopbackAddress>();
    std::vector<PeerShape> shapes = never_authenticating({kestran::test::LoopbackAddress::kSameMachine}, 16);
    for (PeerShape &shape : never_authenticating(addresses_of(others), 5)) shapes.push_back(std::move(shape));

    const Times first = backup_and_restore("20240201000000", 1);
    EXPECT_TRUE(first.ok);
    printf("without an attack, the pool opened by the first: backup %.2f s, restore %.2f s\n", first.backup,
           first.restore);

    // What a round logs grows with the images the share holds (a restore's listings): a quiet
    // round before the attack and one after it bound what the rounds during it log themselves.
    uint64_t logged = log_bytes();
    EXPECT_TRUE(backup_and_restore("20240201000002", 3).ok);
    const uint64_t first_round = log_bytes() - logged;
    logged = log_bytes();
    const size_t plugin_logged = plugin_log_text(dir_.path()).size();
    const auto start = Clock::now();
    ReconnectingPeers peers(appliance_.address(), shapes);
    unsigned rounds = 0;
    double worst_backup = 0, worst_restore = 0;
    while (Clock::now() - start < kAttack) {
        ++rounds;
        // A timestamp of its own each round, a time of day from 01:00:00 on: fourteen digits
        // however many rounds the attack leaves room for.
        char timestamp[32];
        snprintf(timestamp, sizeof timestamp, "20240201%02u%02u%02u", 1 + rounds / 3600, rounds / 60 % 60,
                 rounds % 60);
        const Times times = backup_and_restore(timestamp, 1 + rounds);
        EXPECT_TRUE(times.ok) << "round " << rounds;
        worst_backup = std::max(worst_backup, times.backup);
        worst_restore = std::max(worst_restore, times.restore);
        printf("during the attack, round %u: backup %.2f s, restore %.2f s\n", rounds, times.backup, times.restore);
    }
    const double attacked = std::chrono::duration<double>(Clock::now() - start).count();
    peers.stop();
    const uint64_t grown = log_bytes() - logged;
    const std::string plugin = plugin_log_text(dir_.path()).substr(plugin_logged);
    EXPECT_EQ(plugin.find("retrying"), std::string::npos);
    EXPECT_TRUE(alive());
    const uint64_t before_quiet = log_bytes();
    const Times quiet = backup_and_restore("20240201000001", 2);
    EXPECT_TRUE(quiet.ok);
    const uint64_t last_round = log_bytes() - before_quiet;
    // The rounds between log from the first's bytes up to the last's, growing with each image.
    const uint64_t rounds_logged = rounds * (first_round + last_round) / 2;
    EXPECT_LT(grown, rounds_logged + (1u << 20))
        << rounds << " rounds, " << first_round << " and " << last_round << " bytes a quiet round before and after";
    printf("%.0f s of attack: %u backups and restores, the slowest backup %.2f s and restore %.2f s; %lu connections "
           "opened by the peers; the appliance's logs grew by %lu bytes (the rounds' own about %lu)\n",
           attacked, rounds, worst_backup, worst_restore, static_cast<unsigned long>(peers.opened()),
           static_cast<unsigned long>(grown), static_cast<unsigned long>(rounds_logged));
    RecordProperty("log_bytes_grown", std::to_string(grown));
    printf("without an attack, after it: backup %.2f s, restore %.2f s\n", quiet.backup, quiet.restore);

    // What the peers did is summed up in both services' logs once their interval has passed.
    const std::string summary = "that did not authenticate, in the last ";
    EXPECT_NE(kestran::test::read_file(appliance_.directory() + "/appliance.log").find("Management connections " + summary),
              std::string::npos);
    EXPECT_NE(kestran::test::read_file(appliance_.directory() + "/store.log").find("Connections " + summary),
              std::string::npos);
}

}  // namespace
}  // namespace db2vtool::test
