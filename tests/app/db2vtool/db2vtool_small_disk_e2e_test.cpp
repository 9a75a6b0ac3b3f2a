// A disk too small for the appliance's pool is said so, with the numbers: a start that would make
// a pool where no backup fits beside it and its reserves ends before its ready line; a start on a
// pool made before serves it (what it holds must stay restorable) and warns; and a backup refused
// there is told that the disk is too small while the pool holds nothing, or to make room once it
// holds something a delete or a compaction could give back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/pool_figures.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/process.h"

namespace db2vtool::test {
namespace {

using kestran::test::RunningAppliance;
using kestran::test::write_file;

constexpr uint64_t kMiB = 1u << 20;
constexpr const char *kTooSmall = "The appliance's disk is too small for its pool, which holds nothing";
constexpr const char *kMakeRoom = "The appliance's pool is out of space: make room there";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(SmallDisk, AStartThatWouldMakeAPoolWhereNoBackupFitsEndsNamingTheNumbers) {
    try {
        RunningAppliance appliance(RunningAppliance::in_child, RunningAppliance::OnSmallDisk{16 * kMiB},
                                   {kestran::test::kSmallPool});
        FAIL() << "served on a disk of 16 MiB: " << appliance.process().output();
    } catch (const appliance::ApplianceProcess::EndedBeforeReady &e) {
        const std::string said = e.what();
        EXPECT_TRUE(has(said, "the disk is too small for the store's pool: the disk of ")) << said;
        EXPECT_TRUE(has(said, " holds 16.00 MiB; the pool and its reserves take ")) << said;
        EXPECT_TRUE(has(said, "where a backup needs at least 0.25 MiB")) << said;
        EXPECT_FALSE(has(e.output, "kestran-appliance ready")) << e.output;
    }
}

class SmallDiskPool : public ::testing::Test {
protected:
    SmallDiskPool()
        : appliance_(RunningAppliance::in_child, RunningAppliance::OnSmallDisk{32 * kMiB},
                     {kestran::test::kSmallPool, "mi_protocol=8"}) {
        write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
        options_.env["HOME"] = dir_.path();
    }
    ProcessResult back_up(const std::string &timestamp) {
        write_file(dir_ / "image", kestran::test::sample_random_string(64u << 10, timestamp.back()));
        return run_process(
            vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", {"--force", "backup", "images", timestamp, "-x", dir_ / "image"}),
            options_);
    }
    // Started again on a disk filled to its last block; what it said before its ready line.
    std::string started_on_full_disk() {
        appliance_.process().stop();
        appliance_.disk().fill("filler");
        appliance_.restart();
        return appliance_.process().output();
    }

    const kestran::test::TempDir dir_{"db2vtool-small-disk"};
    RunningAppliance appliance_;
    ProcessOptions options_;
};

TEST_F(SmallDiskPool, AStartOnAPoolMadeBeforeWarnsAndABackupIsToldWhatWouldMakeRoom) {
    const std::string empty = started_on_full_disk();
    EXPECT_TRUE(has(empty, "store short of room: the disk is too small for the pool, which holds nothing: the disk of "))
        << empty;
    EXPECT_TRUE(has(empty, " holds 32.00 MiB; the pool and its reserves take ")) << empty;
    ProcessResult r = back_up("20240101000001");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, kTooSmall)) << r.err;
    EXPECT_FALSE(has(r.err, kMakeRoom)) << r.err;

    // With room made a backup fits; once it is stored, a full disk is one a delete can make room on.
    ASSERT_EQ(::truncate((appliance_.disk().path() + "/filler").c_str(), 0), 0);
    appliance_.restart();
    EXPECT_FALSE(has(appliance_.process().output(), "store short of room")) << appliance_.process().output();
    r = back_up("20240101000002");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string full = started_on_full_disk();
    EXPECT_TRUE(has(full, "store short of room: no backup fits until room is made: the disk of ")) << full;
    r = back_up("20240101000003");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, kMakeRoom)) << r.err;
    EXPECT_FALSE(has(r.err, kTooSmall)) << r.err;
}

// A pool that holds no backup but clusters a compaction gives back (here what a backup had written
// when the appliance was killed, with the appliance's own compaction off) is full, not on a disk
// too small: a start on the full disk says a compaction would make room, and a backup is never
// told to find a larger disk.
TEST(SmallDiskClusters, APoolWhoseClustersACompactionWouldGiveBackIsFullNotTooSmall) {
    const kestran::test::TempDir dir("db2vtool-small-disk-clusters");
    RunningAppliance appliance(RunningAppliance::in_child, RunningAppliance::OnSmallDisk{64 * kMiB},
                               {kestran::test::kSmallPool, "mi_protocol=8", "store_compact_interval=0"});
    write_file(dir / "plugin.conf", appliance.plugin_config("DEBUG"));
    ProcessOptions options;
    options.env["HOME"] = dir.path();
    const std::string pool = appliance.directory() + "/pool/";
    const uint64_t fresh = pool_body_bytes(pool);

    // The image comes through a pipe, written on all the while, so that it is being stored when
    // the appliance is killed: once a MiB of its clusters is on disk.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess backup(
        vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf", {"backup", "images", "20240101000001", "-x", fifo}),
        options, dir.path());
    const int fd = open_writer_when_read(fifo);
    ASSERT_GE(fd, 0) << "db2vtool never opened its input";
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        for (uint64_t written = 0; !ended.load() && written < (32u << 20); written += 1u << 20) {
            const std::vector<uint8_t> chunk = kestran::test::sample_random(1 << 20, 11 + written);
            if (!write_all(fd, reinterpret_cast<const char *>(chunk.data()), chunk.size())) break;
        }
    });
    const bool stored = wait_until([&] { return pool_body_bytes(pool) >= fresh + kMiB; });
    appliance.process().kill();
    ended = true;
    writer.join();
    ::close(fd);
    EXPECT_NE(backup.wait().status, 0);
    ASSERT_TRUE(stored) << "no MiB of clusters reached the disk";

    // A start recovers the pool, which keeps the clusters; a clean stop, then a start on the full disk.
    appliance.restart();
    appliance.process().stop();
    ASSERT_GE(pool_body_bytes(pool), fresh + kMiB);
    appliance.disk().fill("filler");
    appliance.restart();
    const std::string said = appliance.process().output();
    EXPECT_TRUE(has(said, "store short of room: no backup fits until a compaction gives back what the pool's "
                          "clusters take: the disk of "))
        << said;
    EXPECT_FALSE(has(said, "too small")) << said;
    write_file(dir / "image", kestran::test::sample_random_string(64u << 10, 3));
    const ProcessResult r = run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf",
                                                      {"--force", "backup", "images", "20240101000002", "-x",
                                                       dir / "image"}),
                                        options);
    // What the reserves leave may take a backup this small; refused, it is told to make room.
    EXPECT_FALSE(has(r.err, kTooSmall)) << r.err;
    if (r.status != 0) EXPECT_TRUE(has(r.err, kMakeRoom)) << r.err;
}

}  // namespace
}  // namespace db2vtool::test
