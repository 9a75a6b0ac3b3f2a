// What db2vtool quotes of the plug-in's log after a failure: the first and the last error entry
// its own process wrote during the call that failed, with their continuation lines; not what
// came before the call, not what the utility did after the failure, not other processes'
// entries. After the log moved on to another file, the entries of the file it leads to now.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/db2vtool/plugin_log.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace {

using db2vtool::log_mark;
using db2vtool::logged_errors;
using db2vtool::LoggedErrors;
using db2vtool::LogMark;

// One entry as the plug-in writes it.
std::string entry(const char *level, int pid, const std::string &message) {
    return std::string(level) + "\t - 20240101 10:00:00.000 " + std::to_string(pid) + " pgn_file.cpp:12 " + message +
           "\n";
}

void append(const std::string &path, const std::string &text) {
    kestran::test::write_file(path, kestran::test::read_file(path) + text);
}

TEST(PluginLog, TheFailedCallsFirstAndLastErrorOfThisProcess) {
    kestran::test::TempDir dir{"plugin-log"};
    const std::string file = dir / "Db2.0.log", path = dir / "Db2.log";
    std::filesystem::create_symlink(file, path);
    const int me = 4242;
    kestran::test::write_file(file, entry("ERROR", me, "an earlier call's error"));
    const LogMark before = log_mark(path);
    append(file, entry("INFO", me, "not an error") + entry("ERROR", me + 1, "another process's") +
                     entry("ERROR", me, "the cause") + "  continued on a line of its own\n" +
                     entry("CRITICAL", me, "what it led to"));
    const LogMark failed = log_mark(path);
    append(file, entry("ERROR", me, "the clean-up after the failure"));

    LoggedErrors errors = logged_errors(path, me, before, failed);
    EXPECT_EQ(errors.first, entry("ERROR", me, "the cause") + "  continued on a line of its own\n");
    EXPECT_EQ(errors.last, entry("CRITICAL", me, "what it led to"));

    // One error in the window: it is the first, and nothing is said twice.
    errors = logged_errors(path, me + 1, before, failed);
    EXPECT_EQ(errors.first, entry("ERROR", me + 1, "another process's"));
    EXPECT_EQ(errors.last, "");
    EXPECT_EQ(logged_errors(path, me + 2, before, failed).first, "") << "a process that logged no error";
    // Up to now, when the window's end is not known.
    EXPECT_EQ(logged_errors(path, me, before, LogMark{}).last, entry("ERROR", me, "the clean-up after the failure"));

    // A window longer than what is read of it: its start and its end still tell.
    const LogMark long_before = log_mark(path);
    std::string call = entry("ERROR", me, "first of a long call");
    while (call.size() < 600 * 1024) call += entry("INFO", me, "on its way");
    append(file, call + entry("ERROR", me, "last of a long call"));
    errors = logged_errors(path, me, long_before, log_mark(path));
    EXPECT_EQ(errors.first, entry("ERROR", me, "first of a long call"));
    EXPECT_EQ(errors.last, entry("ERROR", me, "last of a long call"));

    // The log moved on to a new file during the call: what the new file holds.
    const std::string next = dir / "Db2.1.log";
    kestran::test::write_file(next, entry("ERROR", me, "in the new file"));
    std::filesystem::remove(path);
    std::filesystem::create_symlink(next, path);
    errors = logged_errors(path, me, before, failed);
    EXPECT_EQ(errors.first, entry("ERROR", me, "in the new file"));
    EXPECT_EQ(errors.last, "");
}

}  // namespace
