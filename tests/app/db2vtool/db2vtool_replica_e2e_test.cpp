// Scale-out: an image and logs backed up through the shipped plug-in to appliance A, copied
// by kestran-appliance's replicate mode to appliance B (two child appliances with the same
// store settings, each its own pool), restore byte for byte from B once A is stopped and B
// restarted. A second generation sends B little beyond what it added to A, a run over an
// unchanged store pushes nothing, and B restores both generations. An image still being
// written on A reaches B only once committed.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

#ifndef KESTRAN_APPLIANCE_PROGRAM
#error "KESTRAN_APPLIANCE_PROGRAM names kestran-appliance"
#endif

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::RunningAppliance;
using kestran::test::TempDir;

constexpr const char *kReplicaPasswordShaAes = "rep1ica!";
constexpr const char *kReplicaPasswordSha256 = "00112233445566778899aabbccddeeff";

// What one replication run printed.
struct ReplicaRun {
    uint64_t files = 0, blobs = 0, pushes = 0, blobs_pushed = 0, bytes_sent = 0;
};

class ReplicaRoad : public ::testing::Test {
protected:
    // The settings both appliances share: store passwords, and a small cache for their pools.
    static std::vector<std::string> shared_settings() {
        return {std::string("store_password_sha_aes=") + kReplicaPasswordShaAes,
                std::string("store_password_sha256_aes256=") + kReplicaPasswordSha256,
                "store_pool_setting=ClusterHeaderCacheSize 4194304"};
    }

    // A plug-in configuration naming `appliance` with the shared store passwords.
    std::string config_for(const RunningAppliance &appliance, const std::string &name) {
        std::string text = appliance.plugin_config("DEBUG");
        const auto swap = [&text](const std::string &from, const std::string &to) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(), to);
        };
        swap("STORE_PASSWORD_SHA_AES=" + appliance.store_password_sha_aes(),
             std::string("STORE_PASSWORD_SHA_AES=") + kReplicaPasswordShaAes);
        swap("STORE_PASSWORD_SHA256_AES256=" + appliance.store_password_sha256_aes256(),
             std::string("STORE_PASSWORD_SHA256_AES256=") + kReplicaPasswordSha256);
        const std::string path = dir_ / name;
        kestran::test::write_file(path, text);
        return path;
    }

    ProcessResult vtool(const std::string &config, const std::vector<std::string> &words) const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path();
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, config, words), options);
    }
    std::string local(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ / name;
        kestran::test::write_file(path, bytes);
        return path;
    }
    // Backs up one image and the log `sequence`; what the plug-in's streams sent.
    uint64_t backup(const std::string &timestamp, const std::string &image, int sequence, const std::string &log) {
        const size_t logged = plugin_log_text(dir_.path()).size();
        ProcessResult r = vtool(config_a_, {"backup", "images", timestamp, "-x", local("image" + timestamp, image)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = vtool(config_a_, {"backup", "logs", "chain=0", "sequence=" + std::to_string(sequence), "-x",
                              local("log" + std::to_string(sequence), log)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return plugin_bytes_sent(plugin_log_text(dir_.path()).substr(logged));
    }
    // One replication run from A to B.
    ReplicaRun replicate() {
        std::vector<std::string> argv{KESTRAN_APPLIANCE_PROGRAM, "--address", a_->address(), "--dir",
                                      a_->directory(), "--replicate-to", b_->address()};
        argv.push_back("--set");
        argv.push_back(std::string("share=") + RunningAppliance::kShare);
        for (const std::string &setting : shared_settings()) {
            argv.push_back("--set");
            argv.push_back(setting);
        }
        ProcessResult r = run_process(argv, {});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ReplicaRun run;
        EXPECT_EQ(std::sscanf(r.out.c_str(),
                              "kestran-appliance replicated %" SCNu64 " files, %" SCNu64 " BLOBs, %" SCNu64
                              " pushes of %" SCNu64 " BLOBs, %" SCNu64 " bytes sent",
                              &run.files, &run.blobs, &run.pushes, &run.blobs_pushed, &run.bytes_sent),
                  5)
            << r.out;
        return run;
    }
    // Whether B restores the image and the log as they were backed up.
    void expect_restores(const std::string &timestamp, const std::string &image, int sequence,
                         const std::string &log) {
        SCOPED_TRACE("generation " + timestamp);
        const std::string out = dir_ / ("restored-" + timestamp);
        ProcessResult r = vtool(config_b_, {"restore", "images", timestamp, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out + "/1") == image);
        const std::string log_out = dir_ / ("restored-log-" + std::to_string(sequence));
        r = vtool(config_b_, {"restore", "logs", "chain=0", "sequence=" + std::to_string(sequence), "-d", log_out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        char name[32];
        std::snprintf(name, sizeof name, "/C0000000_S%07d.LOG", sequence);
        EXPECT_TRUE(read_file(log_out + name) == log);
    }

    // The pools live in memory, where the syncs of their journals cost nothing.
    kestran::test::ScopedEnv in_memory_{"TMPDIR", "/dev/shm"};
    TempDir dir_{"replica-e2e"};
    std::unique_ptr<RunningAppliance> a_ =
        std::make_unique<RunningAppliance>(RunningAppliance::in_child, shared_settings());
    std::unique_ptr<RunningAppliance> b_ =
        std::make_unique<RunningAppliance>(RunningAppliance::in_child, shared_settings());
    std::string config_a_ = config_for(*a_, "plugin-a.conf");
    std::string config_b_ = config_for(*b_, "plugin-b.conf");
};

TEST_F(ReplicaRoad, BackedUpToAReplicatedRestoredFromB) {
    // Incompressible data, so that what the plug-in sends A and what A sends B measure the
    // same thing: generation 2 rewrites 16 KiB and inserts 5000 bytes, moving what follows.
    const std::string image1 = kestran::test::sample_random_string(2 << 20, 70);
    std::string image2 = image1;
    image2.replace(300000, 16384, kestran::test::sample_random_string(16384, 73));
    image2.insert(1200001, kestran::test::sample_random_string(5000, 74));
    const std::string log1 = kestran::test::sample_random_string(192 * 1024, 71);
    const std::string log2 = kestran::test::sample_random_string(64 * 1024, 72);
    const std::string t1 = "20240301010101", t2 = "20240302010101";

    const uint64_t sent1 = backup(t1, image1, 1, log1);
    // An image a writer is still at on A: its marker keeps it off B until it is committed.
    const std::string unfinished = "20240303010101";
    const std::string unfinished_dir = std::string(kNode) + "/FULL_BACKUP/" + unfinished;
    a_->place_file(unfinished_dir + "/001");
    a_->place_file(unfinished_dir + "/.001.4242-0badc0de.partial");
    const ReplicaRun first = replicate();
    EXPECT_EQ(first.files, 2u);
    EXPECT_GE(first.blobs_pushed, 2u);
    EXPECT_EQ(first.pushes, first.blobs);   // one reference each
    EXPECT_GT(first.bytes_sent, image1.size() / 2);

    // A gone, B restarted: B adopts the copied files and restores them.
    a_->process().stop();
    b_->restart();
    ProcessResult r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(t1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(unfinished), std::string::npos) << r.out;
    expect_restores(t1, image1, 1, log1);

    // Generation 2 on A: B gets only what A gained, plus the blocklet offers.
    a_->restart();
    const uint64_t added = backup(t2, image2, 2, log2);
    std::filesystem::remove(a_->host_path(unfinished_dir + "/.001.4242-0badc0de.partial"));
    const ReplicaRun second = replicate();
    EXPECT_EQ(second.files, 5u);
    const uint64_t offered = (image2.size() + log2.size()) / 8192 + 2 * second.blobs_pushed;
    EXPECT_LE(second.bytes_sent, added + 64 * offered) << "generation 2 added " << added << " bytes to A";
    EXPECT_GT(second.bytes_sent, 0u);

    // Nothing changed: nothing pushed, nothing counted twice.
    const ReplicaRun third = replicate();
    EXPECT_EQ(third.pushes, 0u);
    EXPECT_EQ(third.bytes_sent, 0u);
    EXPECT_EQ(third.blobs, second.blobs);

    a_->process().stop();
    b_->restart();
    expect_restores(t1, image1, 1, log1);
    expect_restores(t2, image2, 2, log2);
    r = vtool(config_b_, {"query", "images"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(unfinished), std::string::npos) << r.out;
    std::printf("replica bytes sent: generation 1 %" PRIu64 " (A gained %" PRIu64 "), generation 2 %" PRIu64
                " (A gained %" PRIu64 "), unchanged %" PRIu64 "\n",
                first.bytes_sent, sent1, second.bytes_sent, added, third.bytes_sent);
}

}  // namespace
}  // namespace db2vtool::test
