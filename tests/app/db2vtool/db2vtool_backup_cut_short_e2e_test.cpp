// What a backup the appliance's end cut short had stored is given back: after the appliance was
// killed, or stopped, in the middle of a backup, restarted and every image deleted, once the
// appliance has compacted its pool by itself, the pool's cluster bodies are within a few blocks
// of a fresh pool's, and its statistics, like a walk of it, say it holds nothing. Through
// db2vtool and the shipped plug-in, the appliance in a child.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/pool_figures.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::RunningAppliance;

constexpr const char *kCompacted = "the pool is compacted";

// How the appliance ends while the backup is being written: killed, or stopped (a hard
// termination of the store, which keeps what the backup had written as a cancelled BLOB).
enum class BackupEnd { killed, stopped };

class Db2vtoolBackupCutShort : public ::testing::TestWithParam<BackupEnd> {
protected:
    Db2vtoolBackupCutShort() : appliance_(RunningAppliance::in_child, {"store_pool_setting=ScrubTypes 0", "mi_protocol=8"}) {
        kestran::test::write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
    }

    std::vector<std::string> command(const std::vector<std::string> &words) const {
        return vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", words);
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.env["HOME"] = dir_.path();
        return o;
    }
    ProcessResult vtool(const std::vector<std::string> &words) const { return run_process(command(words), options()); }
    std::string pool() const { return appliance_.directory() + "/pool/"; }
    size_t compactions_logged() const {
        return kestran::test::count_in_file(appliance_.directory() + "/appliance.log", kCompacted);
    }

    RunningAppliance appliance_;
    kestran::test::TempDir dir_{"db2vtool-backup-cut-short"};
};

TEST_P(Db2vtoolBackupCutShort, LeavesNothingOnceEverythingIsDeleted) {
    appliance_.process().stop();
    const PoolFigures fresh = read_pool_figures(pool(), true);
    ASSERT_EQ(fresh.failure, "");
    appliance_.restart();

    // The image comes through a pipe, written on all the while, so that it is being stored
    // when the appliance ends: once a cluster of its data is on disk.
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess backup(command({"backup", "images", "20240105060708", "-x", fifo}), options(), dir_.path());
    const int fd = open_writer_when_read(fifo);
    ASSERT_GE(fd, 0) << "db2vtool never opened its input";
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> written{0};
    // It stops once db2vtool went away, never at a size that would let the backup commit.
    std::thread writer([&] {
        while (!ended.load() && written.load() < (512u << 20)) {
            const std::vector<uint8_t> chunk = kestran::test::sample_random(1 << 20, 7 + written.load());
            if (!write_all(fd, reinterpret_cast<const char *>(chunk.data()), chunk.size())) break;
            written += chunk.size();
        }
    });
    const bool stored = wait_until([&] { return pool_body_bytes(pool()) > fresh.bodies; });
    if (GetParam() == BackupEnd::killed) {
        appliance_.process().kill();
    } else {
        appliance_.process().stop();
    }
    // The end of its input lets db2vtool end: its commit cannot reach the appliance that ended.
    ended = true;
    writer.join();
    ::close(fd);
    const ProcessResult cut = backup.wait();
    ASSERT_TRUE(stored) << "no cluster reached the disk after " << written.load() << " bytes";
    EXPECT_NE(cut.status, 0);

    const size_t compactions = compactions_logged();
    appliance_.restart();
    // The start opens the pool, recovering it, and compacts it; a backup beside, then everything
    // listed is deleted (a delete gives its blocklets' space back at once).
    const std::string small = dir_ / "small";
    kestran::test::write_file(small, kestran::test::sample_random_string(100000, 5));
    ASSERT_EQ(vtool({"backup", "images", "20240105070708", "-x", small}).status, 0);
    EXPECT_EQ(vtool({"--force", "delete", "images", "20240105070708"}).status, 0);
    EXPECT_NE(vtool({"query", "images"}).status, 0) << "an image is still listed";
    // The appliance compacts its pool once the start has opened and recovered it.
    EXPECT_TRUE(wait_until([&] { return compactions_logged() > compactions; }))
        << "the appliance did not compact its pool";
    appliance_.process().stop();

    const PoolFigures left = read_pool_figures(pool(), false);
    EXPECT_EQ(left.failure, "");
    EXPECT_EQ(left.partial, 0u) << left.text();
    EXPECT_EQ(left.statistics, fresh.statistics) << left.text();
    EXPECT_EQ(left.walked, fresh.walked) << left.text();
    EXPECT_LE(left.bodies, fresh.bodies + kPoolEmptyClusterBodies) << left.text() << " after " << written.load()
                                                                   << " bytes were sent";
}

INSTANTIATE_TEST_SUITE_P(Ends, Db2vtoolBackupCutShort, ::testing::Values(BackupEnd::killed, BackupEnd::stopped),
                         [](const ::testing::TestParamInfo<BackupEnd> &info) {
                             return info.param == BackupEnd::killed ? "Killed" : "Stopped";
                         });

}  // namespace
}  // namespace db2vtool::test
