// The crash harness: which calls it counts, the failure it injects, and what a kill leaves.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace kestran::test {
namespace {

class CrashHarness : public ::testing::Test {
protected:
    CrashHarness() { mkdir(watched_.c_str(), 0700); }
    ~CrashHarness() override { crash::disarm(); }
    TempDir dir_{"crash_harness"};
    std::string watched_ = dir_ / "w";
};

TEST_F(CrashHarness, CountsOnlyWatchedFilesAndFailsTheKthCallOnce) {
    const int outside = open((dir_ / "outside").c_str(), O_CREAT | O_RDWR, 0600);
    const int inside = open((watched_ + "/inside").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(outside, 0);
    ASSERT_GE(inside, 0);
    crash::arm({watched_, 2, crash::Action::fail_eio, 0});
    EXPECT_EQ(write(outside, "x", 1), 1);
    EXPECT_EQ(write(inside, "a", 1), 1);
    errno = 0;
    EXPECT_EQ(pwrite(inside, "b", 1, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fdatasync(inside), 0);
    EXPECT_EQ(crash::calls(), 3u);
    EXPECT_TRUE(crash::fired());
    crash::disarm();
    close(outside);
    close(inside);
    EXPECT_EQ(read_file(watched_ + "/inside"), "a");
}

// Sector 0 is rewritten and synced, sector 1 rewritten and sector 2 added without a sync, and
// a renamed file replaces another without a sync of the directory; the kill comes at the
// second sync. Over many seeds every unsynced change is sometimes kept, sometimes lost; the
// synced one always stays.
TEST_F(CrashHarness, KillLeavesWhatAPowerCutCould) {
    const std::string file = watched_ + "/f";
    const std::string target = watched_ + "/target";
    std::set<std::string> sector1, lengths, targets;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        write_file(file, std::string(1024, 'A'));
        write_file(target, "old");
        write_file(watched_ + "/new", "new");
        pid_t child = fork();
        if (child == 0) {
            const int fd = open(file.c_str(), O_RDWR);
            crash::arm({watched_, 6, crash::Action::kill, seed});
            pwrite(fd, std::string(512, 'B').data(), 512, 0);
            fdatasync(fd);
            pwrite(fd, std::string(512, 'C').data(), 512, 512);
            pwrite(fd, std::string(512, 'D').data(), 512, 1024);
            rename((watched_ + "/new").c_str(), target.c_str());
            fdatasync(fd);   // the sixth call: never done
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << seed;
        const std::string after = read_file(file);
        ASSERT_GE(after.size(), 1024u);
        EXPECT_EQ(after.substr(0, 512), std::string(512, 'B')) << seed;
        sector1.insert(after.substr(512, 1));
        lengths.insert(std::to_string(after.size()));
        if (after.size() > 1024) {
            const std::string tail = after.substr(1024);
            EXPECT_TRUE(tail == std::string(512, 'D') || tail == std::string(512, '\0')) << seed;
        }
        targets.insert(read_file(target));
    }
    EXPECT_EQ(sector1, (std::set<std::string>{"A", "C"}));
    EXPECT_EQ(lengths, (std::set<std::string>{"1024", "1536"}));
    EXPECT_EQ(targets, (std::set<std::string>{"old", "new"}));
}

}  // namespace
}  // namespace kestran::test
