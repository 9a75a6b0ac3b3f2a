// The process's log set-up: configuration locations, the push-down of settings to the
// transport library, the transport's messages in the plug-in log, and error texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dm/inc/dm.h"
#include "dm/inc/dm_tls.h"
#include "dm/inc/util.h"
#include "inc/common/log.h"
#include "inc/common/pgn_config_dirs.h"
#include "inc/common/pgn_log.h"
#include "inc/common/pgn_log_directory.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::read_file;
using kestran::test::ScopedEnv;
using kestran::test::TempDir;
using kestran::test::TempHome;
using kestran::test::write_file;

// Exercises logger set-up by writing a small configuration into a temporary home, constructing a
// pgn::Log from it, and then looking at the current logger, the transport's settings and the text
// that reached the log file. The logger is process-wide and lives as long as its pgn::Log, so the
// tests use inner scopes to end one before reading its file or making the next. Further tests
// cover error texts and the checks on configuration and log directories, which need no logger.
class PgnLogTest : public ::testing::Test {
protected:
    TempHome home{"kestran-pgnlog"};
    std::string logdir = home / "logs";
    std::string conf = home / "KESTRANPlugin.conf";

    std::string log_text() { return read_file(logdir + "/Db20.log"); }
};

TEST_F(PgnLogTest, UnreadableConfigurationLeavesDefaults) {
    pgn::Log log("Db2", logdir, home / "absent.conf");
    LogHandle *logger = LogGetCurrent();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(LogGetDebugLevel(logger), LOG_LEVEL_ERROR);
    EXPECT_EQ(logger->file_limit, 10u);
    // 104857600 bytes is 100 MiB.
    EXPECT_EQ(logger->size_limit, 104857600u);
    EXPECT_EQ(dm_get_tls_host_check(), 1);
}

TEST_F(PgnLogTest, NameCheckOfTheManagementTlsCanBeTurnedOff) {
    write_file(conf, "TLS_VERIFY_NAME=0\n");
    pgn::Log log("Db2", logdir, conf);
    EXPECT_EQ(dm_get_tls_host_check(), 0);
}

TEST_F(PgnLogTest, TraceLevelReachesTheLoggerAndTheTransport) {
    // The values differ from the defaults, so a setting that was never passed on shows up.
    // TCP_RCVBUF is left out on purpose and checked below as the unconfigured case.
    write_file(conf, "DEBUG_LEVEL=TRACE\nLOG_FILE_LIMIT=3\nLOG_LIMIT=65536\n"
                     "TCP_NODELAY=5\nTCP_SNDBUF=4096\nTCP_KEEPIDLE=30\n"
                     "DMC_READ_AHEAD_SIZE_MB=8\nCOMP_DATA_CHECKSUMS=1\n");
    {
        pgn::Log log("Db2", logdir, conf);
        LogHandle *logger = LogGetCurrent();
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(LogGetDebugLevel(logger), LOG_LEVEL_TRACE);
        EXPECT_EQ(logger->file_limit, 3u);
        EXPECT_EQ(logger->size_limit, 65536u);
        EXPECT_EQ(lib_trace_level, 1);
        EXPECT_EQ(lib_extra_debug, 1);
        EXPECT_EQ(lib_verbose, 1);
        EXPECT_EQ(lib_get_read_ahead_mb(), 8);
        EXPECT_EQ(lib_get_data_checksums(), 1);
        int value = 0;
        ASSERT_EQ(dm_get_sockopt(DM_SOCKOPT_NODELAY, &value, sizeof value), 0);
        // The option is a switch: the configured 5 reads back as 1.
        EXPECT_EQ(value, 1);
        ASSERT_EQ(dm_get_sockopt(DM_SOCKOPT_SNDBUF, &value, sizeof value), 0);
        EXPECT_EQ(value, 4096);
        ASSERT_EQ(dm_get_sockopt(DM_SOCKOPT_KEEPIDLE, &value, sizeof value), 0);
        EXPECT_EQ(value, 30);
        ASSERT_EQ(dm_get_sockopt(DM_SOCKOPT_RCVBUF, &value, sizeof value), 0);
        EXPECT_EQ(value, 5242880) << "not configured: left alone";

        PGN_LOG(LOG_LEVEL_TRACE, "ENTER %s: \n", "Context");
        // TRACE1 is finer than the configured TRACE, so this line must be filtered out; its
        // absence is checked once the log is closed.
        PGN_LOG(LOG_LEVEL_TRACE1, "finer than the level\n");
        lib_log_trace("dm/lib/xcomm", 42, 1, "xcomm says %d\n", 7);
        int bad = 1;
        // Option 7 is unknown to the transport. The call is made for the error message it causes,
        // which must arrive in the plug-in log at ERROR level.
        dm_set_sockopt(7, &bad, sizeof bad);
    }
    EXPECT_EQ(LogGetCurrent(), nullptr) << "the log went with its object";
    std::string text = log_text();
    EXPECT_NE(text.find("TRACE\t - "), std::string::npos);
    EXPECT_NE(text.find("pgn_log_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("ENTER Context: \n"), std::string::npos);
    EXPECT_EQ(text.find("finer than the level"), std::string::npos);
    EXPECT_NE(text.find(" xcomm:42 xcomm says 7\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR\t - "), std::string::npos);
    EXPECT_NE(text.find(" dm:"), std::string::npos);
    EXPECT_NE(text.find("opt=7, not supported\n"), std::string::npos);
}

// The reader's warning about a key given twice is written once the file's own level is set
// (while the file is read, a new logger is still at ERROR).
TEST_F(PgnLogTest, AKeyGivenTwiceIsWarnedAtTheLevelTheFileSets) {
    write_file(conf, "LOG_FILE_LIMIT=4\nDEBUG_LEVEL=WARNING\nLOG_FILE_LIMIT=5\n");
    {
        pgn::Log log("Db2", logdir, conf);
        EXPECT_EQ(LogGetCurrent()->file_limit, 5u);
    }
    EXPECT_NE(log_text().find("WARNING\t - "), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("LOG_FILE_LIMIT is given more than once in config file " + conf +
                              ", on lines 1 and 3; the value on line 3 is used.\n"),
              std::string::npos)
        << log_text();
}

TEST_F(PgnLogTest, CreationFailureText) {
    // A regular file stands where a parent directory is needed, so creating the log directory
    // fails even for root, whom permission bits would not stop.
    write_file(home / "plain", "");
    std::string bad = home / "plain/logs";
    try {
        pgn::Log log("Db2", bad, conf);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to initialize logger: Unable to setup logging at " + bad + ".");
    }
    // A constructor that throws must not leave a half-made logger behind as the current one.
    EXPECT_EQ(LogGetCurrent(), nullptr);
}

TEST_F(PgnLogTest, NamedLogUsesTheDataAndConfigDirectories) {
    {
        // With only a name given, the log directory is derived from the home directory:
        // .local/share, then the name, then log.
        pgn::Log log("Tool");
        EXPECT_EQ(std::string(LogGetCurrent()->directory), home / ".local/share/Tool/log/");
    }
    TempDir data{"kestran-data"}, config{"kestran-config"};
    // Both variables must be set before the second pgn::Log is constructed, since its constructor
    // works out the directories.
    ScopedEnv with_data("XDG_DATA_HOME", data.path().c_str());
    ScopedEnv with_config("XDG_CONFIG_HOME", config.path().c_str());
    ASSERT_EQ(::mkdir((config / "Tool").c_str(), 0700), 0);
    // The level name is accepted in lower case too.
    write_file(config / "Tool/KESTRANPlugin.conf", "DEBUG_LEVEL=info\n");
    pgn::Log log("Tool");
    EXPECT_EQ(std::string(LogGetCurrent()->directory), data / "Tool/log/");
    EXPECT_EQ(LogGetDebugLevel(LogGetCurrent()), LOG_LEVEL_INFO);
}

TEST_F(PgnLogTest, CallbackWithAGivenLogger) {
    // This logger is made directly and not through a pgn::Log, so the test owns it and must
    // destroy it itself.
    LogHandle *other = LogCreate((home / "other").c_str(), "Db2", nullptr);
    ASSERT_NE(other, nullptr);
    lib_log_callback(other, LOG_LEVEL_ERROR, "dm/lib/dm", 9, "direct %s\n", "line");
    // With a null logger the callback turns to the current one, and there is none here; the call
    // must simply return.
    lib_log_callback(nullptr, LOG_LEVEL_ERROR, "dm/lib/dm", 9, "dropped: no current logger\n");
    EXPECT_NE(read_file(home / "other/Db20.log").find(" dm:9 direct line\n"), std::string::npos);
    LogDestroy(&other);
}

TEST(PgnStrerror, EveryKindOfCode) {
    EXPECT_STREQ(pgn_strerror(-701), "XCOMM_ERR_NOMEM");
    EXPECT_STREQ(pgn_strerror(-813), "DM_ERR_INVALID_LEN");
    // A negative code without a transport name gives "undefined", not a system error text.
    EXPECT_STREQ(pgn_strerror(-600), "undefined");
    EXPECT_STREQ(pgn_strerror(0x21E0001F), "MI_STS_ENOSPC");
    EXPECT_STREQ(pgn_strerror(0x21E00000), "MI_STS_BASE");
    // Server codes count up from 0x21E00000: offset 0x1F has a name, while 0x21 has none and gets
    // the generic server text.
    EXPECT_STREQ(pgn_strerror(0x21E00021), "UNKNOWN server error");
    EXPECT_STREQ(pgn_strerror(2), std::strerror(ENOENT));
    EXPECT_STREQ(pgn_strerror(116), std::strerror(ESTALE));
    // The text is copied at once, because strerror may reuse its buffer for an unknown number and
    // the next line calls it again.
    std::string past_table = pgn_strerror(0x21E003FF);
    EXPECT_EQ(past_table, std::strerror(0x21E003FF));
    const char *kept = pgn_strerror(5);
    EXPECT_STREQ(kept, std::strerror(EIO)) << "the text outlives the call";
}

class ConfigDirTest : public ::testing::Test {
protected:
    TempHome home{"kestran-home"};
};

TEST_F(ConfigDirTest, WithAndWithoutXdg) {
    EXPECT_EQ(pgn_home_dir(), home.path());
    EXPECT_EQ(pgn_config_dir("Db2"), home.path() + "/.config/Db2");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/conf");
        EXPECT_EQ(pgn_config_dir("Db2"), "/xdg/conf/Db2");
    }
    {
        // An empty HOME counts as set and is used as it is, so the configuration path starts at
        // the root; only an unset HOME falls back to the user database.
        ScopedEnv empty("HOME", "");
        EXPECT_EQ(pgn_home_dir(), "");
        EXPECT_EQ(pgn_config_dir("Db2"), "/.config/Db2");
    }
    {
        ScopedEnv unset("HOME", nullptr);
        EXPECT_FALSE(pgn_home_dir().empty()) << "taken from the user database";
    }
}

TEST_F(ConfigDirTest, PrivateDirectoriesInASharedTree) {
    std::string shared = home / "shared";
    const std::string logs = shared + "/.local/share/x/logs/";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    // mkdir applies the umask, so a second call is needed to get the full mode; with umask 022 the
    // directory would otherwise end up as 01755.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // An empty answer means no problem. The call also creates the missing directories, as the stat
    // below shows.
    EXPECT_EQ(pgn_private_directories_problem(shared, logs), "");
    struct stat st;
    ASSERT_EQ(::stat((shared + "/.local/share/x/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(pgn_private_directories_problem(shared, logs), "") << "our own directories are accepted again";

    ASSERT_EQ(::chmod((shared + "/.local/share").c_str(), 0777), 0);
    EXPECT_EQ(pgn_private_directories_problem(shared, logs), "'" + shared + "/.local/share' may be written by other users");
    // The mode is put back first, so that the next refusal can only come from the changed owner.
    ASSERT_EQ(::chmod((shared + "/.local/share").c_str(), 0700), 0);
    ASSERT_EQ(::chown((shared + "/.local/share").c_str(), 4242, 4242), 0) << "giving a directory away needs root";
    EXPECT_EQ(pgn_private_directories_problem(shared, logs),
              "'" + shared + "/.local/share' belongs to another user (uid 4242)");

    // The link's target is a private directory of our own, so the link itself is the only reason
    // left to refuse.
    ASSERT_EQ(::mkdir((home / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((home / "elsewhere").c_str(), (shared + "/linked").c_str()), 0);
    EXPECT_EQ(pgn_private_directories_problem(shared, shared + "/linked/logs/"), "'" + shared + "/linked' is a symbolic link")
        << "a link planted in the shared tree";
    EXPECT_EQ(pgn_private_directories_problem(shared, "/elsewhere/logs"), "'/elsewhere/logs' is not below '" + shared + "'");
}

// Whether a directory can hold the log is asked without making anything: the nearest directory
// that exists decides, and the answer names it.
TEST_F(ConfigDirTest, ADirectoryCanHoldTheLogWhenItOrTheNearestOneAboveItCanBeWritten) {
    write_file(home / "plain", "");
    ASSERT_EQ(::mkdir((home / "made").c_str(), 0700), 0);
    // An empty problem means the directory can hold the log. Messages show the path without its
    // trailing slash, and a path leading through a regular file reports ENOTDIR.
    struct Case {
        std::string directory;
        std::string problem;
    };
    const Case cases[] = {
        {home / "made/", ""},
        {home / "missing/.local/share/logs/", ""},
        {home / "plain", "'" + (home / "plain") + "' is not a directory"},
        {home / "plain/.local/share/logs/", "'" + (home / "plain/.local/share/logs") + "': " + std::strerror(ENOTDIR)},
        {"", "no directory is named"},
    };
    for (const Case &c : cases) EXPECT_EQ(pgn_log_directory_problem(c.directory), c.problem) << c.directory;
    EXPECT_FALSE(std::filesystem::exists(home / "missing")) << "nothing is made";
}
}  // namespace
