// Where a restore writes its file: a regular file at the name is replaced whole by a copy made
// beside it, never written in place; a FIFO is written as it is; the partial copies of killed
// restores go with the next restore of their user into the directory, those of restores at work,
// of other users and files that only look like copies stay.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/db2vtool/restore_target.h"
#include "tests/app/db2vtool/standin_fixture.h"
#include "tests/app/db2vtool/store_connections.h"
#include "tests/support/sample_data.h"
#include "tests/support/small_filesystem.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::write_file;
namespace fs = std::filesystem;

const std::string kLog = "C0000001_S0000001.LOG";

class Restores : public StandinFixture {
protected:
    // The log restored into out/, with the stand-in's `faults`.
    ProcessResult restore_log(const std::string &faults = "") {
        return vtool({"restore", "logs", "chain=1", "sequence=1", "-d", local("out")}, "", faults);
    }
    std::string target() const { return local("out/" + kLog); }
    std::vector<std::string> names_in_out() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(local("out"))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void SetUp() override { fs::create_directories(local("out")); }
};

// Written in place, the restore would put its bytes into the other name's file as well.
TEST_F(Restores, AHardLinkAtTheNameKeepsWhatItsOtherNameHolds) {
    backup_log(1, 1, "the restored log");
    write_file(local("other-name"), "what the other name holds");
    fs::create_hard_link(local("other-name"), target());
    ProcessResult r = restore_log();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target()), "the restored log");
    EXPECT_EQ(read_file(local("other-name")), "what the other name holds");
    EXPECT_EQ(fs::hard_link_count(target()), 1u);
    EXPECT_EQ(names_in_out(), std::vector<std::string>{kLog});
}

// The stand-in fails the second read, after a first chunk was written: the file that was there
// stays whole, and where nothing was, nothing is.
TEST_F(Restores, ARestoreFailingMidwayLeavesWhatWasThere) {
    backup_log(1, 1, kestran::test::sample_random_string(40000, 3));
    for (const bool old_file : {true, false}) {
        SCOPED_TRACE(old_file ? "a file at the name" : "nothing at the name");
        fs::remove(target());
        if (old_file) write_file(target(), "the file that was there, whole");
        ProcessResult r = restore_log("get_fail");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("ERROR: Failed to read data from the server.\n", 0), 0u) << r.err;
        if (old_file) {
            EXPECT_EQ(read_file(target()), "the file that was there, whole");
            EXPECT_EQ(names_in_out(), std::vector<std::string>{kLog});
        } else {
            EXPECT_TRUE(names_in_out().empty());
        }
    }
}

// The copy takes the file's place with its mode and, where the user may give them (root here),
// its owner and group; where nothing was, the file gets the mode a file made there would.
TEST_F(Restores, TheFileAtTheNameKeepsItsModeAndOwner) {
    backup_log(1, 1, "the restored log");
    write_file(target(), "old");
    ASSERT_EQ(::chown(target().c_str(), 4242, 4343), 0) << "giving a file away needs root: " << std::strerror(errno);
    ASSERT_EQ(::chmod(target().c_str(), 0604), 0);
    ProcessResult r = restore_log();
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(read_file(target()), "the restored log");

    fs::remove(target());
    const mode_t before = ::umask(027);
    r = restore_log();
    ::umask(before);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A FIFO the user names is written as it is, not replaced by a file.
TEST_F(Restores, AFifoAtTheNameIsWrittenAsItIs) {
    const std::string log = kestran::test::sample_random_string(40000, 4);   // fits the pipe: no reader needed meanwhile
    backup_log(1, 1, log);
    ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0) << std::strerror(errno);
    const int reader = ::open(target().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ProcessResult r = restore_log();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got;
    char buffer[8192];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(reader);
    EXPECT_EQ(got, log);
    EXPECT_TRUE(fs::is_fifo(target()));
    EXPECT_EQ(names_in_out(), std::vector<std::string>{kLog});
}

// A restore killed midway leaves its partial copy under a name no piece or log has; the next
// restore into the directory removes it, but not the copy of a restore still at work there.
TEST_F(Restores, PartialCopiesOfKilledRestoresGoAndThoseAtWorkStay) {
    RestoreTarget at_work(local("out/2"));
    ASSERT_TRUE(at_work.replaces());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RestoreTarget killed(local("out/1"));
        (void)!::write(killed.fd(), "half a piece", 12);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> left = names_in_out();
    ASSERT_EQ(left.size(), 2u);
    left.erase(std::find(left.begin(), left.end(), at_work.partial_name()));
    EXPECT_EQ(left[0].rfind(std::string(kPartialRestorePrefix) + "1.", 0), 0u) << left[0];

    backup_log(1, 1, "the restored log");
    ProcessResult r = restore_log();
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected{at_work.partial_name(), kLog};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in_out(), expected);

    ASSERT_EQ(::write(at_work.fd(), "piece two", 9), 9);
    at_work.commit();
    EXPECT_EQ(names_in_out(), (std::vector<std::string>{"2", kLog}));
    EXPECT_EQ(read_file(local("out/2")), "piece two");
}

// The name of the copy a restore of `path` leaves when it is killed midway, in `directory`.
std::string killed_restores_copy(const std::string &path, const std::string &directory) {
    std::set<std::string> before;
    for (const auto &entry : fs::directory_iterator(directory)) before.insert(entry.path().filename());
    const pid_t child = ::fork();
    if (child == 0) {
        RestoreTarget killed(path);
        (void)!::write(killed.fd(), "half", 4);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const auto &entry : fs::directory_iterator(directory))
        if (before.count(entry.path().filename()) == 0) return entry.path().filename();
    return "";
}

// Only the copies a restore can show are its user's go: a file that merely bears the copies'
// prefix, or their whole form without their check, is a user's and stays, and so does a copy of
// another user, where root's own copy of a file that was there has that file's owner and goes
// when root restores that file again. The restore's own leftovers go even when it fails before
// it writes anything.
TEST_F(Restores, OnlyTheCopiesOfItsOwnUserGoNeverAFileThatLooksLikeOne) {
    const std::string out = local("out");
    const std::vector<std::string> users_files = {std::string(kPartialRestorePrefix) + "notes.txt",
                                                  std::string(kPartialRestorePrefix) + "1.abcdef",
                                                  std::string(kPartialRestorePrefix) + kLog + ".abcdef"};
    for (const std::string &name : users_files) write_file(out + "/" + name, "the user's own");
    // (Each killed restore clears what it may before it makes its copy: the copies it may not
    // clear are made first.)
    write_file(target(), "the old log");
    ASSERT_EQ(::chown(target().c_str(), 4242, 4242), 0) << "giving a file away needs root";
    const std::string roots_of_target = killed_restores_copy(target(), out);
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + roots_of_target).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 4242u) << "root's copy of a file that was there has that file's owner";
    const std::string others = killed_restores_copy(local("out/2"), out);
    ASSERT_EQ(::chown((out + "/" + others).c_str(), 4242, 4242), 0);
    const std::string own = killed_restores_copy(local("out/1"), out);
    for (const std::string &copy : {own, others, roots_of_target}) EXPECT_TRUE(is_partial_copy_name(copy)) << copy;
    for (const std::string &name : users_files) EXPECT_FALSE(is_partial_copy_name(name)) << name;

    // Nothing is stored: the restore fails before it writes.
    ProcessResult r = restore_log();
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> expected = users_files;
    expected.insert(expected.end(), {others, roots_of_target, kLog});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in_out(), expected) << "only the user's own copy went";

    backup_log(1, 1, "the restored log");
    r = restore_log();
    ASSERT_EQ(r.status, 0) << r.err;
    std::erase(expected, roots_of_target);
    EXPECT_EQ(names_in_out(), expected) << "root's copy of the log went with the log's restore";
    for (const std::string &name : users_files) EXPECT_EQ(read_file(out + "/" + name), "the user's own");
    EXPECT_EQ(read_file(target()), "the restored log");
}

// A FIFO opens for writing only once it has a reader: the restore says so, naming the FIFO, and
// writes once one comes.
TEST_F(Restores, AFifoWithoutAReaderSaysTheRestoreWaitsForOne) {
    const std::string log = kestran::test::sample_random_string(300000, 5);   // more than a pipe holds
    backup_log(1, 1, log);
    ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0) << std::strerror(errno);
    auto argv = base_words();
    for (const char *word : {"restore", "logs", "chain=1", "sequence=1", "-d"}) argv.push_back(word);
    argv.push_back(local("out"));
    BackgroundProcess restore(argv, process_options("", ""), dir_.path());
    const std::string said = "Waiting for a reader of the FIFO '" + target() + "'";
    EXPECT_TRUE(wait_until([&] { return read_file(local("background.err")).find(said) != std::string::npos; }))
        << read_file(local("background.err"));
    const int reader = ::open(target().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string got;
    char buffer[8192];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(reader);
    const ProcessResult r = restore.wait();
    EXPECT_EQ(r.status, 0) << read_file(local("background.err"));
    EXPECT_TRUE(got == log) << got.size() << " bytes";
}

// The copy is written beside the file it replaces, which stays until the copy is whole: a
// filesystem with room for one of them fails the restore, which says why.
TEST_F(Restores, ARestoreWithoutRoomBesideTheOldFileSaysTheCopyNeedsIt) {
    constexpr size_t kSize = 600 << 10;
    backup_log(1, 1, kestran::test::sample_random_string(kSize, 6));
    kestran::test::SmallFilesystem disk(local("out"), 1 << 20);
    const std::string old = kestran::test::sample_random_string(kSize, 7);
    write_file(target(), old);
    ProcessResult r = restore_log();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Writing to file " + target() + " failed. (" + std::strerror(ENOSPC) +
                         ") The restore writes a copy beside the file it replaces and keeps that file (614400 bytes) "
                         "until the copy is whole: the filesystem needs room for both at once.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(target()) == old);
    EXPECT_EQ(names_in_out(), std::vector<std::string>{kLog});
}

}  // namespace
}  // namespace db2vtool::test
