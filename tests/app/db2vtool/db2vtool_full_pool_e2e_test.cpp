// A backup that does not fit the appliance's pool says so. The plug-in's error line keeps its
// words ("Received error(28) from server", the store's "[ZEDA out of disk space]", ...) and the
// entry goes on with "The appliance's pool is out of space."; db2vtool says it first, in words an
// operator acts on, then quotes the entry. Through the shipped plug-in against an appliance
// whose disk fills, and through the test plug-in against each answer a full appliance gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inc/common/com_util.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::RunningAppliance;
using kestran::test::sample_random_string;
using kestran::test::write_file;

// db2vtool's own line, and the line that ends the plug-in's entry it quotes.
const std::string kVtoolSays = "The appliance's pool is out of space: ";
const std::string kEntryEnds = std::string("\n     ") + kApplianceOutOfSpace + "\n";

// An empty pool with the small header cache takes about 11 MiB, and its disk reserve and the
// appliance's 10 MiB more: the rest is filled by a few backups of 1 to 4 MiB that do not
// deduplicate.
constexpr uint64_t kDisk = 36u << 20;

// A child appliance whose whole directory is on a disk of kDisk bytes, and db2vtool through the
// shipped plug-in against it. Made on the test's thread, which alone sees that disk.
class Db2vtoolFullPool : public ::testing::Test {
protected:
    Db2vtoolFullPool() {
        write_file(dir / "plugin.conf", appliance.plugin_config("DEBUG"));
        options.env["HOME"] = dir.path();
    }
    ProcessResult vtool(const std::vector<std::string> &words) {
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir / "plugin.conf", words), options);
    }

    RunningAppliance appliance{RunningAppliance::in_child, RunningAppliance::OnSmallDisk{kDisk},
                               {"mi_protocol=8", kestran::test::kSmallPool}};
    const kestran::test::TempDir dir{"db2vtool-full-pool"};
    ProcessOptions options;
};

TEST_F(Db2vtoolFullPool, TheBackupThatDoesNotFitSaysThePoolIsFullAndLosesNothing) {

    std::vector<std::pair<std::string, std::string>> stored;   // timestamp, bytes
    ProcessResult failed;
    bool full = false;
    for (int n = 10; n < 40 && !full; ++n) {
        const std::string timestamp = "202401011200" + std::to_string(n);
        const std::string bytes = sample_random_string((static_cast<size_t>(n % 4) + 1) << 20, static_cast<uint64_t>(n));
        write_file(dir / "image", bytes);
        ProcessResult r = vtool({"--force", "backup", "images", timestamp, "-x", dir / "image"});
        full = r.status != 0;
        if (full)
            failed = r;
        else
            stored.emplace_back(timestamp, bytes);
    }
    ASSERT_TRUE(full) << "no backup failed on a disk of " << kDisk << " bytes";
    EXPECT_EQ(failed.status, 1) << failed.err;
    ASSERT_GE(stored.size(), 2u) << failed.err;
    EXPECT_NE(failed.err.find(kVtoolSays), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(kEntryEnds), std::string::npos) << failed.err;
    EXPECT_LT(failed.err.find(kVtoolSays), failed.err.find("The plug-in's log ")) << failed.err;

    // Room made: the disk made larger, and the appliance started again on it. Every image
    // committed before the failure restores whole; of the one that failed nothing is listed.
    appliance.disk().resize(4 * kDisk);
    appliance.restart();
    ProcessResult query = vtool({"query", "images"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(std::count(query.out.begin(), query.out.end(), '\n'), static_cast<long>(stored.size()) + 3) << query.out;
    for (const auto &[timestamp, bytes] : stored) {
        SCOPED_TRACE(timestamp);
        EXPECT_NE(query.out.find(timestamp), std::string::npos) << query.out;
        ProcessResult r = vtool({"restore", "images", timestamp, "-d", dir / timestamp});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / (timestamp + "/1")) == bytes);
    }
}

// On a disk full to its last block nothing committed is lost: every image restores whole, the
// appliance starts again and serves them, and removing images makes room for a backup again.
// The filler file takes every block the appliance has not, and it is topped up before each
// step, so that each step starts on a full disk whatever the one before gave back.
TEST_F(Db2vtoolFullPool, ADiskFullToItsLastBlockStillRestoresStartsAndGivesRoomBack) {
    auto back_up = [&](const std::string &timestamp, const std::string &bytes) {
        write_file(dir / "image", bytes);
        return vtool({"--force", "backup", "images", timestamp, "-x", dir / "image"});
    };
    auto restores = [&](const std::string &timestamp, const std::string &bytes) {
        std::filesystem::remove_all(dir / timestamp);
        ProcessResult r = vtool({"restore", "images", timestamp, "-d", dir / timestamp});
        EXPECT_EQ(r.status, 0) << timestamp << ": " << r.err;
        return r.status == 0 && read_file(dir / (timestamp + "/1")) == bytes;
    };
    auto full = [&] { return appliance.disk().fill("filler") == 0; };

    std::vector<std::pair<std::string, std::string>> stored;   // timestamp, bytes; oldest first
    for (int n = 1; n <= 4; ++n) {
        stored.emplace_back("2024010112000" + std::to_string(n),
                            sample_random_string(static_cast<size_t>(n) << 20, static_cast<uint64_t>(n)));
        ProcessResult r = back_up(stored.back().first, stored.back().second);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A backup that finds the disk full fails, and leaves the others as they were.
    ASSERT_TRUE(full());
    EXPECT_EQ(back_up("20240101120099", sample_random_string(3 << 20, 99)).status, 1);
    for (const auto &[timestamp, bytes] : stored) {
        ASSERT_TRUE(full());
        EXPECT_TRUE(restores(timestamp, bytes)) << "on the full disk";
    }
    ASSERT_TRUE(full());
    appliance.restart();
    for (const auto &[timestamp, bytes] : stored) {
        ASSERT_TRUE(full());
        EXPECT_TRUE(restores(timestamp, bytes)) << "after a start on the full disk";
    }

    // Removed newest first, the images leave their clusters' space at the end of the bodies,
    // which the store gives back where it lies; the oldest image stays and still restores, and
    // a new backup fits in the room made.
    ASSERT_TRUE(full());
    for (size_t i = stored.size(); i-- > 1;) {
        ProcessResult r = vtool({"--force", "delete", "images", stored[i].first});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    stored.resize(1);
    EXPECT_TRUE(wait_until([&] { return appliance.disk().free_bytes() >= (2u << 20); }))
        << appliance.disk().free_bytes() << " bytes free after the removals";
    EXPECT_TRUE(restores(stored[0].first, stored[0].second)) << "after the removals";
    const std::string again = sample_random_string(1 << 20, 5);
    ProcessResult r = back_up("20240101120005", again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(restores("20240101120005", again));
}

// Each answer by which an appliance or its store says it has no room: the line the plug-in has
// always written, with the pool named at the end of its entry and by db2vtool.
struct FullAnswer {
    const char *what;
    const char *appliance_fault;   // empty: none
    const char *store_fault;       // the store client double's, empty: none
    const char *line;              // the plug-in's error line, as it was
    bool full;                     // whether it says the pool is full
};

class Db2vtoolFullAnswers : public ApplianceFixture, public ::testing::WithParamInterface<FullAnswer> {
protected:
    Db2vtoolFullAnswers() : ApplianceFixture("db2vtool-full-answers", Store::Double) {
        blob_directory_ = store_.path();
    }
    kestran::test::TempDir store_{"db2vtool-full-answers-blobs"};
};

TEST_P(Db2vtoolFullAnswers, NameAFullPool) {
    const FullAnswer &c = GetParam();
    if (*c.appliance_fault != '\0') appliance_.add_fault(c.appliance_fault);
    if (*c.store_fault != '\0') write_file(store_ / "faults", c.store_fault);
    write_file(dir_ / "image", sample_random_string(5000, 4));
    ProcessResult r = vtool({"--force", "backup", "images", "20240105060708", "-x", dir_ / "image"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = std::string(c.line) + "\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line + kEntryEnds.substr(1)) != std::string::npos, c.full) << r.err;
    EXPECT_EQ(r.err.find(kVtoolSays) != std::string::npos, c.full) << r.err;
    EXPECT_FALSE(appliance_.exists(std::string(kNode) + "/FULL_BACKUP/20240105060708/001"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Db2vtoolFullAnswers,
    ::testing::Values(
        FullAnswer{"hold_refused_with_ENOSPC", "MI_ZEDA_HOLD_TAG status 28", "", "Received error(28) from server", true},
        FullAnswer{"report_refused_with_MI_STS_ENOSPC", "MI_ZEDA_BLOB_REPORT status MI_STS_ENOSPC", "",
                   "Received error(568328223) from server", true},
        FullAnswer{"space_check_refused", "MI_CHECK_SPACE status MI_STS_ENOSPC", "", "MI_CHECK_SPACE failed: no space",
                   true},
        FullAnswer{"open_refused_with_ENOSPC", "MI_OPEN_FILE_V2 status 28", "",
                   "Received error from server: No space left on device", true},
        FullAnswer{"store_out_of_disk_space", "", "zeda2_store_finish=0x6e4bee8",
                   "[ZEDA out of disk space]: zeda2_store_finish() failed: Injected failure (ZEDA out of disk space).",
                   true},
        FullAnswer{"hold_refused_otherwise", "MI_ZEDA_HOLD_TAG status MI_STS_EINVAL", "",
                   "Received error(568328193) from server", false}),
    [](const ::testing::TestParamInfo<FullAnswer> &info) { return std::string(info.param.what); });

// A restore that meets a full pool is told what to do for a restore, not for a backup: the
// images stay, and it runs again once there is room.
class Db2vtoolFullRestore : public ApplianceFixture {
protected:
    Db2vtoolFullRestore() : ApplianceFixture("db2vtool-full-restore", Store::Double) { blob_directory_ = store_.path(); }
    kestran::test::TempDir store_{"db2vtool-full-restore-blobs"};
};

TEST_F(Db2vtoolFullRestore, SaysToRunTheRestoreAgainOnceThereIsRoom) {
    write_file(dir_ / "image", sample_random_string(5000, 5));
    ProcessResult stored = vtool({"--force", "backup", "images", "20240105060708", "-x", dir_ / "image"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    appliance_.add_fault("MI_OPEN_FILE_V2 status 28");
    ProcessResult r = vtool({"restore", "images", "20240105060708", "-d", dir_ / "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(kVtoolSays + "make room on its disk (nothing stored is lost; keep the images and logs to "
                                      "restore), then run the restore again.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("run the backup again"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace db2vtool::test
