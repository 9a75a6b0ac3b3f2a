// PID files: the four lock states against a holder in another process, the 50-byte block,
// and unlock against close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/pid_file.h"
#include "tests/lib_trelmoor_c/pid_holder.h"
#include "tests/lib_trelmoor_c/net_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;
using net_test::Error;
using Holder = trelmoor_test::PidFileHolder;
using trelmoor_test::dead_pid;

namespace {

// The numbers start at 99 so that an expected pid of 0 must have been written by the call.
struct PidOutcome {
    Error error;
    uint32_t state = 99;
    uint32_t pid = 99;
    file_object_t *file = nullptr;
};

// Passes the fields of the outcome as output pointers. When the state is PID_FILE_LOCKED the file
// object belongs to the test, which has to hand it to pid_file_close or pid_file_unlock; in the
// other outcomes the pointer is null and there is nothing to give back.
void lock(const std::string &path, PidOutcome &outcome) {
    outcome.error = pid_file_lock(path.c_str(), nullptr, &outcome.state, &outcome.pid, &outcome.file);
}

TEST(PidFile, TakesAFreeFileAndWritesTheBlock) {
    TempDir dir("pid");
    const std::string path = dir / "server.pid";
    PidOutcome outcome;
    lock(path, outcome);
    ASSERT_FALSE(outcome.error) << outcome.error.text();
    EXPECT_EQ(outcome.state, PID_FILE_LOCKED);
    // The pid output names another process that holds the file, so it is 0 when the caller itself
    // got the lock.
    EXPECT_EQ(outcome.pid, 0u);
    ASSERT_NE(outcome.file, nullptr);
    std::string expected = std::to_string(getpid());
    // The block is the decimal process number filled up with zero bytes, without a line feed. For
    // process 1234 that is 4 digits and 46 zero bytes.
    expected.resize(PID_FILE_BLOCK, '\0');
    EXPECT_EQ(read_file(path), expected);
    Error closed = pid_file_close(outcome.file, nullptr);
    EXPECT_FALSE(closed) << closed.text();
    EXPECT_EQ(read_file(path), expected) << "close keeps the file";
}

// A stale file whose writer died holds no lock: it is taken over and the first 50 bytes
// rewritten, the rest of a longer old file kept.
TEST(PidFile, StaleUnlockedFileIsTakenOverWithoutTruncation) {
    TempDir dir("pid");
    const std::string path = dir / "server.pid";
    // Eight digits and 60 letters make 68 bytes, 18 more than the block. After the takeover the
    // first 50 hold the new number and the last 18 letters are still there.
    const std::string old = "99999999" + std::string(60, 'x');
    write_file(path, old);
    PidOutcome outcome;
    lock(path, outcome);
    ASSERT_FALSE(outcome.error) << outcome.error.text();
    EXPECT_EQ(outcome.state, PID_FILE_LOCKED);
    std::string expected = std::to_string(getpid());
    expected.resize(PID_FILE_BLOCK, '\0');
    EXPECT_EQ(read_file(path), expected + old.substr(PID_FILE_BLOCK));
    // Unlocking removes the file, whereas pid_file_close in the test above leaves it with its
    // contents.
    Error unlocked = pid_file_unlock(outcome.file, nullptr);
    EXPECT_FALSE(unlocked) << unlocked.text();
    EXPECT_FALSE(file_is_openable(path.c_str())) << "unlock deletes the file";
}

TEST(PidFile, HeldByARunningProcess) {
    TempDir dir("pid");
    const std::string path = dir / "server.pid";
    // A hand-written number ends at its line feed.
    Holder holder(path, "%pid%\n12345");
    PidOutcome outcome;
    lock(path, outcome);
    ASSERT_FALSE(outcome.error) << outcome.error.text();
    EXPECT_EQ(outcome.state, PID_FILE_RUNNING);
    EXPECT_EQ(outcome.pid, static_cast<uint32_t>(holder.pid()));
    EXPECT_EQ(outcome.file, nullptr) << "the caller's file is closed";
}

TEST(PidFile, HeldButNamingNoRunningProcess) {
    TempDir dir("pid");
    const std::string path = dir / "server.pid";
    // The lock is held, but the number written belongs to a process that has ended and been
    // reaped.
    Holder holder(path, std::to_string(dead_pid()));
    PidOutcome outcome;
    lock(path, outcome);
    ASSERT_FALSE(outcome.error) << outcome.error.text();
    // A held lock with a dead number is a state of its own and not an error. The pid comes back as
    // 0, so the dead number is not passed on.
    EXPECT_EQ(outcome.state, PID_FILE_STALE);
    EXPECT_EQ(outcome.pid, 0u);
    EXPECT_EQ(outcome.file, nullptr);
}

TEST(PidFile, HeldWithTextThatIsNotANumber) {
    TempDir dir("pid");
    const std::string path = dir / "server.pid";
    Holder holder(path, "not a number");
    PidOutcome outcome;
    lock(path, outcome);
    EXPECT_EQ(outcome.state, PID_FILE_FAILED);
    EXPECT_EQ(outcome.error.code(), -1);
    const auto entries = outcome.error.entries();
    // Fatal on a mismatch because the entries are indexed below. The later entries add context to
    // the first: the file being read, then the purpose of the reading.
    ASSERT_EQ(entries.size(), 3u) << outcome.error.text();
    EXPECT_EQ(entries[1], "Error reading from file \"" + path + "\".");
    EXPECT_EQ(entries[2], "Error parsing PID from PID file.");
}

TEST(PidFile, UnopenablePathFails) {
    TempDir dir("pid");
    PidOutcome outcome;
    // The directory "missing" does not exist, and opening a file does not create its parent, so
    // the call fails before there is any lock to ask for.
    lock(dir / "missing/server.pid", outcome);
    EXPECT_EQ(outcome.state, PID_FILE_FAILED);
    EXPECT_TRUE(outcome.error.has("Error opening PID file.")) << outcome.error.text();
    EXPECT_EQ(outcome.file, nullptr);
}

}  // namespace
