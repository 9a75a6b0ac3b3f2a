// A disk filled to its last block by backups never takes the pool away. The appliance (a child,
// its whole directory on a small filesystem of its own) takes backups of random bytes through
// db2vtool and the shipped plug-in until none fits, and a filler file takes the last blocks;
// then it ends: stopped cleanly, killed, or killed with its unsynced writes undone as a power
// cut would (the crash harness's preloaded form). After the next start the pool opens (the
// appliance never says "store unavailable"), every image committed before restores byte for
// byte while the disk is still full, and deleting the two oldest images makes room for a new
// backup of 1 MiB, with every other image still restoring.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/harness_restart.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

namespace crash = kestran::test::crash;
using kestran::test::read_file;
using kestran::test::RunningAppliance;
using kestran::test::sample_random_string;
using kestran::test::write_file;

enum class End { stop, kill, power_cut, kill_reserve_lost };

struct FullDiskCase {
    const char *name;
    End end;
};

// The disk: an empty pool with the small header cache takes about 12 MiB and holds back its
// reserve; the rest is filled by backups of 6 MiB, then smaller ones.
constexpr uint64_t kDisk = 56u << 20;

class FullDiskAppliance : public ::testing::Test {
protected:
    FullDiskAppliance() {
        // The appliance's directory on the small filesystem, and the crash harness's undo
        // directory beside it there too (its links must stay on the filesystem they keep).
        kestran::test::ScopedEnv on_small("TMPDIR", disk_.path().c_str());
        appliance_ = std::make_unique<RunningAppliance>(RunningAppliance::in_child,
                                                        std::vector<std::string>{kestran::test::kSmallPool, "mi_protocol=8"});
        write_file(dir_ / "plugin.conf", appliance_->plugin_config("DEBUG"));
        options_.env["HOME"] = dir_.path();
    }
    ~FullDiskAppliance() override {
        const std::string links = appliance_ != nullptr ? undo_links() : "";
        appliance_.reset();
        std::error_code ec;
        if (!links.empty()) std::filesystem::remove_all(links, ec);
    }

    std::string undo_links() const { return appliance_->directory() + ".undo"; }

    ProcessResult vtool(const std::vector<std::string> &words) {
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", words), options_);
    }
    ProcessResult back_up(const std::string &timestamp, const std::string &bytes) {
        write_file(dir_ / "image", bytes);
        return vtool({"--force", "backup", "images", timestamp, "-x", dir_ / "image"});
    }
    // Whether the image restores as `bytes`; a failure says why.
    ::testing::AssertionResult restores(const std::string &timestamp, const std::string &bytes) {
        std::filesystem::remove_all(dir_ / timestamp);
        ProcessResult r = vtool({"restore", "images", timestamp, "-d", dir_ / timestamp});
        if (r.status != 0) return ::testing::AssertionFailure() << timestamp << " did not restore: " << r.err;
        if (read_file(dir_ / (timestamp + "/1")) != bytes)
            return ::testing::AssertionFailure() << timestamp << " restored other bytes";
        return ::testing::AssertionSuccess();
    }
    // The appliance started again; false (with the reason added) when it did not serve its pool.
    bool started(const std::vector<std::string> &environment = {}) {
        appliance_->restart(environment);
        const std::string &said = appliance_->process().output();
        EXPECT_EQ(said.find("store unavailable"), std::string::npos) << said;
        return said.find("store unavailable") == std::string::npos;
    }
    std::string appliance_log() const {
        std::string text = read_file(appliance_->directory() + "/appliance.log");
        std::string store = read_file(appliance_->directory() + "/store.log");
        size_t at = 0;
        for (size_t next; (next = store.find('\n', at)) != std::string::npos; at = next + 1) {
            const std::string line = store.substr(at, next - at);
            if (line.find("reserve") != std::string::npos || line.find(" E: ") != std::string::npos ||
                line.find(" S: ") != std::string::npos || line.find("Opening") != std::string::npos || line.find(" W: ") != std::string::npos)
                text += "store: " + line.substr(0, 3000) + "\n";
        }
        return text;
    }

    const kestran::test::TempDir dir_{"db2vtool-full-disk"};
    const kestran::test::TempDir disk_directory_{"db2vtool-full-disk-fs"};
    kestran::test::SmallFilesystem disk_{disk_directory_.path(), kDisk};
    std::unique_ptr<RunningAppliance> appliance_;
    ProcessOptions options_;
};

class Db2vtoolFullDisk : public FullDiskAppliance, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(Db2vtoolFullDisk, ThePoolOpensEveryImageRestoresAndTwoDeletesMakeRoom) {
    const FullDiskCase &c = GetParam();

    // Backups until none fits, halving the size each time one does not; then the last blocks
    // go to a filler.
    std::vector<std::pair<std::string, std::string>> stored;   // timestamp, bytes; oldest first
    size_t size = 6u << 20;
    for (int n = 10; size >= (32u << 10); ++n) {
        const std::string timestamp = "202401011200" + std::to_string(n);
        std::string bytes = sample_random_string(size, static_cast<uint64_t>(n));
        ProcessResult r = back_up(timestamp, bytes);
        if (r.status == 0) {
            stored.emplace_back(timestamp, std::move(bytes));
        } else {
            EXPECT_NE(r.err.find("The appliance's pool is out of space"), std::string::npos) << r.err;
            size /= 2;
        }
    }
    ASSERT_GE(stored.size(), 4u) << appliance_log();
    disk_.fill("filler");

    switch (c.end) {
    case End::stop:
        ASSERT_TRUE(appliance_->process().signal(SIGINT));
        EXPECT_EQ(appliance_->process().wait(), 0);
        break;
    case End::kill: appliance_->process().kill(); break;
    case End::kill_reserve_lost:
        appliance_->process().kill();
        ASSERT_EQ(::truncate((appliance_->directory() + "/pool/admin/disk_reserve.dat").c_str(), 0), 0);
        break;
    case End::power_cut: {
        // Started again under the harness on the full disk (which keeps the blocks of what the
        // pool replaces while it runs there, so the harness runs only for the last steps): a
        // backup that does not fit and a restore, then the power goes.
        const uint64_t seed = crash::loop_mode().run_seed % 1000000;
        std::cout << "power cut seed " << seed << std::endl;
        const std::string undo_log = dir_ / "undo.log";
        ASSERT_TRUE(restart_under_harness(*appliance_, 0, seed, undo_log));
        EXPECT_EQ(back_up("20240101129998", sample_random_string(2u << 20, 98)).status, 1);
        EXPECT_TRUE(restores(stored.back().first, stored.back().second)) << "under the harness";
        appliance_->process().kill();
        ASSERT_GE(crash::power_cut(undo_log, seed), 0);
        std::filesystem::remove_all(undo_links());
        break;
    }
    }
    disk_.fill("filler");
    ASSERT_TRUE(started()) << appliance_log();
    for (const auto &[timestamp, bytes] : stored) EXPECT_TRUE(restores(timestamp, bytes)) << "on the full disk";

    // Without its reserve the pool has no room to write in: it serves reads, and once room is
    // made the check after the kill runs again.
    if (c.end == End::kill_reserve_lost) {
        EXPECT_NE(appliance_->process().output().find("store limited: "), std::string::npos)
            << appliance_->process().output();
        ASSERT_EQ(::truncate((disk_.path() + "/filler").c_str(), 0), 0);
    }

    // The two oldest images go; their room takes a new backup, at once.
    if (c.end != End::kill_reserve_lost) disk_.fill("filler");
    for (size_t i = 0; i < 2; ++i) {
        ProcessResult r = vtool({"--force", "delete", "images", stored[i].first});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    stored.erase(stored.begin(), stored.begin() + 2);
    const std::string fresh = sample_random_string(1 << 20, 99);
    ProcessResult r = back_up("20240101129999", fresh);
    EXPECT_EQ(r.status, 0) << r.err << appliance_log();
    if (r.status == 0) stored.emplace_back("20240101129999", fresh);
    for (const auto &[timestamp, bytes] : stored) EXPECT_TRUE(restores(timestamp, bytes)) << "after the deletes";
    const std::string store_log = appliance_->directory() + "/store.log";
    if (c.end == End::kill_reserve_lost) {
        EXPECT_TRUE(wait_until([&] {
            const std::string text = read_file(store_log);
            const size_t made = text.find("Room was made: ");
            return made != std::string::npos && text.find("is complete.", made) != std::string::npos;
        }));
    }

    // And the pool opens again after a clean stop on what is left, its check done.
    ASSERT_TRUE(started()) << appliance_log();
    for (const auto &[timestamp, bytes] : stored) EXPECT_TRUE(restores(timestamp, bytes)) << "after a start";
    const std::string text = read_file(store_log);
    EXPECT_EQ(text.find("verify has not yet", text.rfind("Opening Dunmere")), std::string::npos) << text;
}

// One delete that leaves dead space in the middle of two cluster bodies, each holding more live
// data than half the pool's reserve: on a disk full to its last block each body is copied with
// the reserve's room and put in place, freeing the old one, before the next is copied, and the
// delete gives back what it freed. Images b and e lie in the middle of the bodies of a, b, c and
// d, e, f (each 8 MiB, a cluster's body); image z is b then e, stored as references to them.
// Once b and e are deleted, z alone keeps them; its delete frees both.
TEST_F(FullDiskAppliance, ADeleteGivesBackSpaceFromTheMiddleOfTwoBodiesOnAFullDisk) {
    std::vector<std::pair<std::string, std::string>> images;
    for (int n = 0; n < 6; ++n) {
        const size_t size = (n % 3 == 1 ? 2u : 3u) << 20;
        images.emplace_back("2024010112000" + std::to_string(n), sample_random_string(size, 50 + static_cast<uint64_t>(n)));
    }
    for (const auto &[timestamp, bytes] : images) ASSERT_EQ(back_up(timestamp, bytes).status, 0) << timestamp;
    const std::string z = images[1].second + images[4].second;
    ASSERT_EQ(back_up("20240101120010", z).status, 0);
    for (int n : {1, 4}) {
        ProcessResult r = vtool({"--force", "delete", "images", images[static_cast<size_t>(n)].first});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    disk_.fill("filler");
    ProcessResult r = vtool({"--force", "delete", "images", "20240101120010"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nearly all of b and e comes back (the blocklets at z's seam are its own).
    EXPECT_TRUE(wait_until([&] { return disk_.free_bytes() >= (3u << 20); }))
        << disk_.free_bytes() << " bytes free after the delete\n"
        << appliance_log();
    std::cout << "free after the delete on the full disk: " << disk_.free_bytes() << " bytes" << std::endl;
    for (int n : {0, 2, 3, 5}) {
        EXPECT_TRUE(restores(images[static_cast<size_t>(n)].first, images[static_cast<size_t>(n)].second));
    }
}

// A backup or an archive again that does not fit a full disk fails naming the full pool and
// leaves the copy committed before listed and restorable; a query lists every image.
TEST_F(FullDiskAppliance, AWriteAgainThatDoesNotFitLeavesTheCommittedCopy) {
    const std::string image = sample_random_string(3u << 20, 70);
    const std::string log = sample_random_string(1u << 20, 71);
    ASSERT_EQ(back_up("20240101120001", image).status, 0);
    write_file(dir_ / "C0000001_S0000001.LOG", log);
    ASSERT_EQ(vtool({"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "C0000001_S0000001.LOG"}).status, 0);
    ASSERT_EQ(back_up("20240101120002", sample_random_string(2u << 20, 72)).status, 0);
    disk_.fill("filler");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ProcessResult again = back_up("20240101120001", sample_random_string(4u << 20, 80 + static_cast<uint64_t>(round)));
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("The appliance's pool is out of space"), std::string::npos) << again.err;
        write_file(dir_ / "C0000001_S0000001.LOG", sample_random_string(2u << 20, 90 + static_cast<uint64_t>(round)));
        ProcessResult archived =
            vtool({"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "C0000001_S0000001.LOG"});
        EXPECT_EQ(archived.status, 1);
        EXPECT_NE(archived.err.find("The appliance's pool is out of space"), std::string::npos) << archived.err;
        ProcessResult query = vtool({"query", "images"});
        EXPECT_EQ(query.status, 0) << query.err;
        EXPECT_NE(query.out.find("20240101120001"), std::string::npos) << query.out;
        EXPECT_NE(query.out.find("20240101120002"), std::string::npos) << query.out;
        EXPECT_TRUE(restores("20240101120001", image)) << appliance_log();
        std::filesystem::remove_all(dir_ / "logs");
        ProcessResult retrieved = vtool({"restore", "logs", "chain=1", "sequence=1", "-d", dir_ / "logs"});
        EXPECT_EQ(retrieved.status, 0) << retrieved.err;
        EXPECT_TRUE(read_file(dir_ / "logs/C0000001_S0000001.LOG") == log);
    }
}

// The same when the appliance's own reserve is gone too (a store write beside its draw took the
// blocks it gave back), for an image of several pieces, one of them empty: the abort of the piece
// written over puts its committed copy back without a block to write in (it failed for want of
// room, and its marker hid the image), and the image stays listed and restores as it was.
TEST_F(FullDiskAppliance, AWriteAgainWhoseAbortFindsNoRoomLeavesTheCommittedCopy) {
    const std::vector<std::string> pieces = {sample_random_string(2u << 20, 73), "", sample_random_string(1u << 20, 74)};
    std::vector<std::string> words = {"--force", "backup", "images", "20240101120001"};
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string file = dir_ / ("piece" + std::to_string(i + 1));
        write_file(file, pieces[i]);
        words.insert(words.end(), {"-x", file});
    }
    ASSERT_EQ(vtool(words).status, 0);
    disk_.fill("filler");
    ASSERT_EQ(::truncate((appliance_->directory() + "/disk_reserve.dat").c_str(), 0), 0);
    disk_.fill("filler-2");
    // Two pages left: room for the maps of the first piece's cut, and none for its abort once
    // the appliance's logs have taken what is left.
    const std::string filler = disk_.path() + "/filler-2";
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(std::filesystem::file_size(filler) - (8u << 10))), 0);
    for (size_t i = 0; i < pieces.size(); ++i)
        write_file(dir_ / ("piece" + std::to_string(i + 1)), sample_random_string(1u << 20, 75 + i));
    ProcessResult again = vtool(words);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("The appliance's pool is out of space"), std::string::npos) << again.err;
    ProcessResult query = vtool({"query", "images"});
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("20240101120001"), std::string::npos) << query.out << appliance_log();
    std::filesystem::remove_all(dir_ / "restored");
    ProcessResult restored = vtool({"restore", "images", "20240101120001", "-d", dir_ / "restored"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    for (size_t i = 0; i < pieces.size(); ++i)
        EXPECT_TRUE(read_file(dir_ / ("restored/" + std::to_string(i + 1))) == pieces[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Ends, Db2vtoolFullDisk,
                         ::testing::Values(FullDiskCase{"stopped", End::stop}, FullDiskCase{"killed", End::kill},
                                           FullDiskCase{"power_cut", End::power_cut},
                                           FullDiskCase{"killed_and_its_reserve_lost", End::kill_reserve_lost}),
                         [](const ::testing::TestParamInfo<FullDiskCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace db2vtool::test
