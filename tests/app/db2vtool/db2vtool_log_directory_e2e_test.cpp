// Where the plug-in logs when LOG_DIRECTORY names no directory: below the home directory, or,
// where HOME is unset or cannot hold the log (a home that is no directory, one the user cannot
// write), below /tmp, in a tree only the user may write; db2vtool then quotes that log. Where no
// log can be set up at all, db2vtool says which directory, why, and that LOG_DIRECTORY chooses it.
//
// /tmp/.local is a filesystem of this test's own, mounted in a mount namespace of the test's
// thread (tests/support/small_filesystem.h), so that the tree below /tmp is this test's alone.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/support/small_filesystem.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::write_file;
namespace fs = std::filesystem;

const std::string kTmpTree = "/tmp/.local";
const std::string kTmpLogs = "/tmp/.local/share/KESTRAN-db2-backup/logs/";
constexpr const char *kSuffix = "/.local/share/KESTRAN-db2-backup/logs/";

class Db2vtoolLogDirectory : public ApplianceFixture {
protected:
    Db2vtoolLogDirectory() : ApplianceFixture("db2vtool-log-directory") { blob_directory_ = store_.path(); }

    void SetUp() override {
        ApplianceFixture::SetUp();
        made_mount_point_ = ::mkdir(kTmpTree.c_str(), 0700) == 0;
        tmp_tree_ = std::make_unique<kestran::test::SmallFilesystem>(kTmpTree, 4 << 20);
        write_file(dir_ / "log", "a log");
    }
    void TearDown() override {
        tmp_tree_.reset();
        if (made_mount_point_) ::rmdir(kTmpTree.c_str());
    }

    // db2vtool with HOME set to `home`, or unset.
    ProcessResult run(const std::optional<std::string> &home, const std::vector<std::string> &words) const {
        ProcessOptions options = vtool_options();
        options.env["HOME"] = home;
        return run_process(vtool_argv(words), options);
    }
    // A log archived, and a write refused with an empty instance, whose reason db2vtool quotes
    // from the log it names.
    void expect_served_logging_to(const std::optional<std::string> &home, const std::string &directory) {
        ProcessResult r = run(home, {"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "log"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run(home, {"-i", "", "backup", "logs", "chain=1", "sequence=2", "-x", dir_ / "log"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("The plug-in's log " + directory + "Db2.log "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Invalid database parameters for backup. The instance is empty.\n"), std::string::npos)
            << r.err;
    }
    std::string tmp_log() const { return read_file(kTmpLogs + "Db20.log"); }

    kestran::test::TempDir store_{"db2vtool-log-directory-store"};
    bool made_mount_point_ = false;
    std::unique_ptr<kestran::test::SmallFilesystem> tmp_tree_;
};

// A home the log can live in is used; unset, it is /tmp's tree.
TEST_F(Db2vtoolLogDirectory, AUsableHomeHoldsTheLogAndWithoutOneTheLogIsBelowTmp) {
    ASSERT_NO_FATAL_FAILURE(expect_served_logging_to(dir_.path(), dir_.path() + kSuffix));
    EXPECT_FALSE(fs::exists(kTmpLogs));
    ASSERT_NO_FATAL_FAILURE(expect_served_logging_to(std::nullopt, kTmpLogs));
    EXPECT_NE(tmp_log().find("Got an error: Unable to determine home directory, got ''. Defaulting to /tmp\n"),
              std::string::npos);
}

// A home that is set but cannot hold the log directory is served as one that is not set, and the
// log says which directory it could not use, why, and where it logs instead.
TEST_F(Db2vtoolLogDirectory, AHomeThatCannotHoldTheLogIsServedFromTmp) {
    const std::string not_a_directory = dir_ / "plain";
    write_file(not_a_directory, "");
    const std::string read_only = dir_ / "read-only";
    fs::create_directories(read_only);
    kestran::test::SmallFilesystem read_only_disk(read_only, 1 << 20);
    ASSERT_EQ(::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
    struct Case {
        std::string home;
        std::string why;
    };
    const Case cases[] = {
        {not_a_directory, "'" + not_a_directory + "/.local/share/KESTRAN-db2-backup/logs': " + std::strerror(ENOTDIR)},
        {read_only, "'" + read_only + "' cannot be written (" + std::strerror(EROFS) + "), so '" + read_only + kSuffix +
                        "' cannot be made"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.home);
        ASSERT_NO_FATAL_FAILURE(expect_served_logging_to(c.home, kTmpLogs));
        EXPECT_NE(tmp_log().find("The log directory '" + c.home + kSuffix + "' cannot be used: " + c.why +
                                 ". Logging to '" + kTmpLogs + "' instead; LOG_DIRECTORY names another directory.\n"),
                  std::string::npos)
            << tmp_log();
    }
}

// No log at all: /tmp's tree is another's to write (and the home cannot hold one), or the
// LOG_DIRECTORY given cannot. The call fails before anything, and db2vtool says why.
TEST_F(Db2vtoolLogDirectory, WithoutALogDb2vtoolSaysWhichDirectoryWhyAndWhatToSet) {
    const std::string not_a_directory = dir_ / "plain";
    write_file(not_a_directory, "");
    ASSERT_EQ(::mkdir((kTmpTree + "/share").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((kTmpTree + "/share").c_str(), 0777), 0);
    ProcessResult r = run(not_a_directory, {"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("API rc: 11, Vendor rc: -1001\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unable to set up the plug-in's log in '" + kTmpLogs + "': '" + kTmpTree +
                         "/share' may be written by other users. The home directory's '" + not_a_directory + kSuffix +
                         "' could not be used either: '" + not_a_directory + "/.local/share/KESTRAN-db2-backup/logs': " +
                         std::strerror(ENOTDIR) + ". Set LOG_DIRECTORY to a directory the user may write.\n"),
              std::string::npos)
        << r.err;

    write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG", "LOG_DIRECTORY=" + not_a_directory + "/logs\n"));
    r = run(dir_.path(), {"query", "logs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to set up the plug-in's log in '" + not_a_directory + "/logs': '" + not_a_directory +
                         "/logs': " + std::strerror(ENOTDIR) +
                         ". Set LOG_DIRECTORY, which names it, to a directory the user may write.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{});
}

// LOG_DIRECTORY takes an absolute path: a relative one would follow whichever directory the
// caller works in (Db2's is the instance's), and "~" is no directory to a program. Each is
// refused before anything is made, naming the option; db2vtool says so.
TEST_F(Db2vtoolLogDirectory, ALogDirectoryThatIsNoAbsolutePathIsRefusedNamingTheOption) {
    const std::string working = dir_ / "working";
    fs::create_directories(working);
    const fs::path was = fs::current_path();
    fs::current_path(working);
    for (const std::string value : {"logs", "./logs", "~/logs", "~", "../logs"}) {
        SCOPED_TRACE(value);
        write_file(dir_ / "plugin.conf", appliance_.plugin_config("DEBUG", "LOG_DIRECTORY=" + value + "\n"));
        const ProcessResult r = run(dir_.path(), {"backup", "logs", "chain=1", "sequence=1", "-x", dir_ / "log"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("API rc: 11, Vendor rc: -1001\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Unable to set up the plug-in's log in '" + value +
                             "': LOG_DIRECTORY takes an absolute path (a relative one would follow whichever directory "
                             "the caller works in, and '~' is not expanded). Set LOG_DIRECTORY, which names it, to a "
                             "directory the user may write.\n"),
                  std::string::npos)
            << r.err;
    }
    fs::current_path(was);
    EXPECT_TRUE(fs::is_empty(working)) << "nothing is made where the caller works";
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace db2vtool::test
