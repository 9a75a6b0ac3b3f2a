// Replication that fails part way loses nothing: the target appliance killed while a BLOB is
// on its way, or a target whose store is full. The source reports the failure and is left as it
// was, the target keeps what it had and nothing of the BLOB that failed, and the next run, once
// the target serves again or has room, completes and restores byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_trans_admin.h"
#include "tests/app/db2vtool/replica_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/relay.h"
#include "tests/support/sample_data.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"

namespace db2vtool::test {
namespace {

// The tag a failed run names in "pushing <TAG>: ...", as bytes; "" when it names none.
std::string loss_pushed_tag(const std::string &err) {
    const std::string key = "pushing ";
    const size_t at = err.find(key);
    if (at == std::string::npos) return "";
    const size_t end = err.find(':', at);
    const std::string hex = err.substr(at + key.size(), end - at - key.size());
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class ReplicaLoss : public ReplicaFixture {
protected:
    explicit ReplicaLoss(const std::vector<std::string> &b_settings = {}) : ReplicaFixture("replica-loss", b_settings) {}

    // A run from A to the store at `target` that fails: what it wrote to standard error.
    std::string replicate_fails(const std::string &target) {
        const ProcessResult r = run_process(replicate_command(target), {});
        EXPECT_NE(r.status, 0) << r.out << r.err;
        return r.err;
    }
};

// B dies (SIGKILL) once A has sent it part of a BLOB: the run fails naming the BLOB, A keeps
// every BLOB and count, B after its restart holds nothing of that BLOB, and the next run
// completes: B restores the image byte for byte.
TEST_F(ReplicaLoss, TargetKilledMidBlobKeepsNothingOfItAndTheRerunCompletes) {
    const std::string image = kestran::test::sample_random_string(3 << 20, 81);
    const std::string timestamp = "20240401010101";
    backup_image(timestamp, image);
    const auto a_before = store_client(*a_)->blobs();
    ASSERT_FALSE(a_before.empty());

    // The run reaches B through a relay on B's port that holds A's bytes after 0.5 to 1.5 MiB
    // (where in that range: the seed, KESTRAN_REPLICA_LOSS_SEED to try another).
    const char *seed_text = std::getenv("KESTRAN_REPLICA_LOSS_SEED");
    const uint32_t seed = seed_text != nullptr ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 71;
    SCOPED_TRACE("KESTRAN_REPLICA_LOSS_SEED=" + std::to_string(seed));
    kestran::test::LoopbackAddress relay_address;
    kestran::test::HoldingRelay relay(relay_address.address(), 1062, b_->address(), 512 << 10, 1 << 20, seed);
    ASSERT_TRUE(relay.listening());
    BackgroundProcess run(replicate_command(relay_address.address()), {}, dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!relay.holding() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(relay.holding()) << "forwarded " << relay.forwarded() << " of " << relay.hold_after();
    b_->process().kill();
    const ProcessResult failed = run.wait();
    EXPECT_NE(failed.status, 0) << failed.out << failed.err;
    const std::string tag = loss_pushed_tag(failed.err);
    ASSERT_NE(tag, "") << failed.err;
    EXPECT_EQ(a_before.count(tag), 1u) << failed.err;

    b_->restart();
    EXPECT_EQ(store_client(*a_)->blobs(), a_before) << "A changed";
    EXPECT_FALSE(store_client(*b_)->holds(tag)) << "B kept part of the BLOB it was receiving";

    const ReplicaRun again = replicate();
    EXPECT_EQ(again.blobs, a_before.size());
    EXPECT_EQ(store_client(*b_)->blobs(), a_before);
    a_->process().stop();
    b_->restart();
    expect_b_restores(timestamp, image);
}

// A full B, on the road of two images: the first copied; B's limit reached (`fill`); the
// second refused with `message`, leaving A and B as they were and B restoring the first; the
// limit lifted (`lift`), the next run completes and B restores the second too.
class ReplicaFull : public ReplicaLoss {
protected:
    explicit ReplicaFull(const std::vector<std::string> &b_settings = {}) : ReplicaLoss(b_settings) {}

    void full_target_road(size_t second_size, const std::function<void()> &fill, const std::string &message,
                          const std::function<void()> &lift) {
        const std::string image1 = kestran::test::sample_random_string(512 << 10, 82);
        const std::string image2 = kestran::test::sample_random_string(second_size, 83);
        const std::string t1 = "20240402010101", t2 = "20240403010101";
        backup_image(t1, image1);
        replicate();
        backup_image(t2, image2);
        const auto a_before = store_client(*a_)->blobs();
        fill();
        const auto b_before = store_client(*b_)->blobs();

        const std::string err = replicate_fails(b_->address());
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(store_client(*a_)->blobs(), a_before) << "A changed";
        EXPECT_EQ(store_client(*b_)->blobs(), b_before) << "B kept part of a BLOB it had no room for";
        b_->restart();
        expect_b_restores(t1, image1);

        lift();
        const ReplicaRun again = replicate();
        EXPECT_GE(again.blobs_pushed, 1u);
        EXPECT_EQ(store_client(*b_)->blobs(), a_before);
        b_->restart();
        expect_b_restores(t2, image2);
    }
};

// MaxDisk reached before a BLOB: 10013, the disk usage limit. The limit changes on the running
// store.
TEST_F(ReplicaFull, TargetAtItsDiskLimitRefusesTheBlobAndTakesItOnceRaised) {
    const auto set_max_disk = [this](int64_t limit) {
        dun_settings_array_t *settings = dun_settings_array_create();
        dun_settings_array_set_integer(settings, DUN_SETTING_MaxDisk, limit);
        EXPECT_EQ(replica_error_text(dun_trans_set_settings(store_client(*b_)->transaction(), settings)), "");
        dun_settings_array_destroy(settings);
    };
    full_target_road(
        512 << 10, [&] { set_max_disk(1); }, "Dunmere disk usage limit exceeded", [&] { set_max_disk(0); });
}

// No cluster number left inside a BLOB: 10016, "Dunmere is full.", and the BLOB rolled back. A
// store takes its cluster numbers 16 at a time, so 16 clusters of 256 KiB hold the first image
// and part of the second. The limit is raised in the settings file while B is stopped.
class ReplicaFewClusters : public ReplicaFull {
protected:
    ReplicaFewClusters()
        : ReplicaFull({"store_pool_setting=ClusterBodySize 262144", "store_pool_setting=RetrieveMaxGapSize 262144",
                       "store_pool_setting=MaxClusterCount 16"}) {}

    void raise_cluster_limit() {
        b_->process().stop();
        const std::string root = b_->directory() + "/pool/";
        log_t *log = log_create(nullptr, nullptr, nullptr);
        dun_dunmere_t *pool = nullptr;
        const std::string opened = replica_error_text(dun_pool_open(root.c_str(), log, &pool, nullptr));
        if (opened.empty()) {
            dun_settings_array_t *settings = dun_settings_array_create();
            dun_settings_array_set_integer(settings, DUN_SETTING_MaxClusterCount, 1000);
            EXPECT_EQ(replica_error_text(dun_dunmere_write_settings(pool, settings, log, true)), "");
            dun_settings_array_destroy(settings);
            EXPECT_EQ(replica_error_text(dun_dunmere_close(pool, true, log)), "");
            dun_dunmere_destroy(pool);
        }
        log_destroy(log);
        EXPECT_EQ(opened, "");
        b_->restart();
    }
};

TEST_F(ReplicaFewClusters, TargetOutOfClustersInsideABlobRollsItBackAndTakesItOnceRaised) {
    full_target_road(
        4 << 20, [] {}, "Dunmere is full.", [this] { raise_cluster_limit(); });
}

}  // namespace
}  // namespace db2vtool::test
