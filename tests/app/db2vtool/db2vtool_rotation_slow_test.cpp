// A site that rotates its backups on a disk of its own keeps the room of its first round. The
// appliance (a child, its whole directory on a small filesystem, compacting every second) first
// takes two images and a log to keep; then each round it takes images of 2 MiB of random bytes
// through db2vtool and the shipped plug-in until one does not fit, restores the first and the
// last of them, deletes them all, and waits for a compaction that began after the deletes. Every
// round fits at least 95 % of the images of the first and leaves at least 95 % of its free room
// after the deletes, and the pool's cluster header log never takes more than the share of the
// disk the appliance made it for. CI runs 11 rounds on 32 MiB; KESTRAN_ROTATION_ROUNDS and
// KESTRAN_ROTATION_MIB run others (100 rounds on 64 MiB is the long form).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/running_appliance.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::RunningAppliance;
using kestran::test::write_file;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1u << 20;
constexpr size_t kImageBytes = 2u << 20;

uint64_t rotation_number(const char *name, uint64_t otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// How many compactions the appliance has logged since the counter was made, across the moves of
// appliance.log aside (to appliance.log.1) that its bound makes.
class CompactionsLogged {
public:
    explicit CompactionsLogged(std::string log) : log_(std::move(log)) { count(); }
    uint64_t count() {
        struct stat st {};
        const ino_t inode = ::stat(log_.c_str(), &st) == 0 ? st.st_ino : 0;
        if (inode != inode_ && inode_ != 0) {
            // The file seen last is the one moved aside now: what it got since, then the new one.
            total_ += in(log_ + ".1") - in_current_;
            in_current_ = 0;
        }
        inode_ = inode;
        const uint64_t now = in(log_);
        total_ += now - std::min(now, in_current_);
        in_current_ = now;
        return total_;
    }

private:
    static uint64_t in(const std::string &path) {
        std::error_code ec;
        return fs::exists(path, ec) ? kestran::test::count_in_file(path, "the pool is compacted") : 0;
    }
    std::string log_;
    ino_t inode_ = 0;
    uint64_t in_current_ = 0;
    uint64_t total_ = 0;
};

class Rotation : public ::testing::Test {
protected:
    Rotation()
        : mib_(rotation_number("KESTRAN_ROTATION_MIB", 32)),
          appliance_(RunningAppliance::in_child, RunningAppliance::OnSmallDisk{mib_ * kMiB},
                     {kestran::test::kSmallPool, "store_compact_interval=1", "mi_protocol=8"}) {
        write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG"));
        options_.env["HOME"] = dir_.path();
    }

    ProcessResult vtool(const std::vector<std::string> &words) {
        return run_process(vtool_command(KESTRAN_PLUGIN_PATH, dir_ / "plugin.conf", words), options_);
    }
    ProcessResult back_up(const std::string &timestamp, uint64_t seed) {
        write_file(dir_ / "image", kestran::test::sample_random_string(kImageBytes, seed));
        return vtool({"--force", "backup", "images", timestamp, "-x", dir_ / "image"});
    }
    ::testing::AssertionResult restores(const std::string &timestamp, uint64_t seed) {
        fs::remove_all(dir_ / "restored");
        const ProcessResult r = vtool({"restore", "images", timestamp, "-d", dir_ / "restored"});
        if (r.status != 0) return ::testing::AssertionFailure() << timestamp << " did not restore: " << r.err;
        if (read_file(dir_ / "restored/1") != kestran::test::sample_random_string(kImageBytes, seed))
            return ::testing::AssertionFailure() << timestamp << " restored other bytes";
        return ::testing::AssertionSuccess();
    }
    uint64_t free_bytes() const {
        struct statvfs st {};
        return ::statvfs(appliance_.directory().c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
    }
    uint64_t header_log_bytes() const {
        uint64_t bytes = 0;
        std::error_code ec;
        for (const auto &entry :
             fs::recursive_directory_iterator(appliance_.directory() + "/pool/clusters/cluster_headers", ec)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0) bytes += uint64_t(st.st_blocks) * 512;
        }
        return bytes;
    }

    const uint64_t mib_;
    const kestran::test::TempDir dir_{"db2vtool-rotation"};
    RunningAppliance appliance_;
    ProcessOptions options_;
};

TEST_F(Rotation, EveryRoundKeepsTheRoomOfTheFirst) {
    const uint64_t rounds = rotation_number("KESTRAN_ROTATION_ROUNDS", 11);
    for (const char *kept : {"20240101000001", "20240101000002"}) {
        ASSERT_EQ(back_up(kept, kept[13]).status, 0);
    }
    write_file(dir_ / "log", kestran::test::sample_random_string(256u << 10, 3));
    ASSERT_EQ(vtool({"--force", "backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "log"}).status, 0);
    CompactionsLogged compactions(appliance_.directory() + "/appliance.log");

    std::vector<size_t> fitted;
    std::vector<uint64_t> room;
    uint64_t seed = 100;
    for (uint64_t round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::string, uint64_t>> images;   // timestamp, seed
        for (;;) {
            const std::string timestamp = "2024020" + std::to_string(1000000 + ++seed);
            const ProcessResult r = back_up(timestamp, seed);
            if (r.status != 0) {
                ASSERT_NE(r.err.find("The appliance's pool is out of space"), std::string::npos) << r.err;
                break;
            }
            images.emplace_back(timestamp, seed);
        }
        ASSERT_FALSE(images.empty()) << "round " << round << ": no image fits";
        EXPECT_TRUE(restores(images.front().first, images.front().second));
        EXPECT_TRUE(restores(images.back().first, images.back().second));
        for (const auto &[timestamp, image_seed] : images) {
            const ProcessResult r = vtool({"--force", "delete", "images", timestamp});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const uint64_t began = compactions.count();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (compactions.count() < began + 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no compaction after the deletes";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fitted.push_back(images.size());
        room.push_back(free_bytes());
        const uint64_t log_bytes = header_log_bytes();
        std::cout << "round " << round << ": " << images.size() << " images fit, " << room.back()
                  << " bytes free after the deletes, the cluster header log takes " << log_bytes << std::endl;
        // The log made for this disk: 2.2 MiB up to a disk of 9 GiB.
        EXPECT_LE(log_bytes, 2.2 * kMiB) << "round " << round;
        EXPECT_GE(fitted.back() * 100, fitted.front() * 95) << "round " << round;
        EXPECT_GE(room.back() * 100, room.front() * 95) << "round " << round;
    }
    EXPECT_TRUE(restores("20240101000001", '1'));
    EXPECT_TRUE(restores("20240101000002", '2'));
}

}  // namespace
}  // namespace db2vtool::test
