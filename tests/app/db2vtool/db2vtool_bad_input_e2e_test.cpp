// db2vtool through the shipped plug-in against a test appliance that serves the store with the
// SHA256-AES256 method: input that cannot be backed up as asked fails with a message that says
// why, and nothing cut short is reported as success or listed afterwards: a backup of several
// pieces that fails leaves no image, and one under a stored timestamp restores as itself alone.
// (A restore that cannot write is tested against the stand-in plug-in, actions_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inc/common/mi_xdr.h"
#include "tests/app/db2vtool/appliance_fixture.h"
#include "tests/app/db2vtool/request_hook.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace db2vtool::test {
namespace {

using kestran::test::read_file;
using kestran::test::sample_random_string;
using kestran::test::write_file;

class Db2vtoolBadInput : protected WithRequestHook, public ApplianceFixture {
protected:
    Db2vtoolBadInput() : ApplianceFixture("db2vtool-bad-input", Store::Appliance, hooked(config())) {}

    static appliance::Config config() {
        appliance::Config c = config_for(Store::Appliance);
        // Capability flags 0x2 and 0x8: every store connection uses the SHA256-AES256 method,
        // whose key the appliance is given in lower case.
        c.file_flags = 10;
        c.store_password_sha256_aes256 = "0123456789abcdef0123456789abcdef";
        return c;
    }

    std::string local(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ / name;
        write_file(path, bytes);
        return path;
    }
    // The plug-in's configuration file with the text `from` replaced by `to`.
    void rewrite_plugin_config(const std::string &from, const std::string &to) {
        std::string text = appliance_.plugin_config("DEBUG");
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write_file(dir_ / "plugin.conf", text);
    }
    std::string image_path(const std::string &timestamp) const {
        return std::string(kNode) + "/FULL_BACKUP/" + timestamp + "/001";
    }
    // Backs `bytes` up as the one piece of image `timestamp`, restores it and compares.
    void round_trip(const std::string &timestamp, const std::string &bytes) {
        ProcessResult r = vtool({"backup", "images", timestamp, "-x", local("image-" + timestamp, bytes)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string out = dir_ / ("restored-" + timestamp);
        r = vtool({"restore", "images", timestamp, "-d", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out + "/1") == bytes);
    }
};

constexpr size_t kChangingFileSize = 3 << 20;

// The file is changed at the first space check, which the plug-in asks for with the first
// buffer: by then db2vtool has read the first mebibyte of three, and reads the rest from the
// changed file.
TEST_F(Db2vtoolBadInput, AFileThatChangesWhileItIsBackedUpFailsAndIsNotListed) {
    constexpr size_t size = kChangingFileSize;
    struct Case {
        const char *what;
        const char *timestamp;
        std::function<void(const std::string &)> change;
        const char *said;
    };
    const Case cases[] = {
        {"shrunk", "20240301010101",
         [](const std::string &path) { ASSERT_EQ(::truncate(path.c_str(), kChangingFileSize / 2), 0); },
         // How much was read by then depends on how far the reads ran ahead of the calls.
         "it has 1572864 now"},
        {"grown", "20240301010102",
         [](const std::string &path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             const std::string more = sample_random_string(1 << 20, 7);
             EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
             ::close(fd);
         },
         "when the backup began"},
        // Rewritten in place at its own size; the modification time moves on, as any write's
        // does (set explicitly: a clock's tick may be coarser than the test).
        {"rewritten in place", "20240301010103",
         [](const std::string &path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::string page = sample_random_string(4096, 8);
             EXPECT_EQ(::pwrite(fd, page.data(), page.size(), kChangingFileSize - 4096), 4096);
             struct stat st {};
             ASSERT_EQ(::fstat(fd, &st), 0);
             const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
             EXPECT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         },
         "it was modified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = local("changing", sample_random_string(size, 3));
        std::atomic<bool> changed{false};
        hook->set([&](uint32_t code) {
            if (code != MI_CHECK_SPACE || changed) return;
            c.change(path);
            changed = true;
        });
        ProcessResult r = vtool({"backup", "images", c.timestamp, "-x", path});
        hook->set(nullptr);
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("ERROR: Local file '" + path + "' changed while it was backed up ("), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Wrote file"), std::string::npos) << r.out;
        EXPECT_FALSE(appliance_.exists(image_path(c.timestamp)));
        r = vtool({"query", "images", c.timestamp});
        EXPECT_EQ(r.status, 1) << "nothing of it is listed\n" << r.out;
    }
    // Such a file left alone backs up and restores.
    round_trip("20240301010104", sample_random_string(size, 4));
}

// An image whose backup fails at its second file leaves nothing that restores: a missing file
// is found before anything is sent; a file that changes while its piece is read fails that piece
// after the first was committed, and the first goes again. An image stored under the timestamp
// before goes too: what is left of it would restore as a mix of the two backups.
TEST_F(Db2vtoolBadInput, ABackupFailingAtItsSecondFileLeavesNothingThatRestores) {
    const std::string first = local("first", sample_random_string(64 << 10, 11));
    struct Case {
        const char *what;
        const char *timestamp;
        bool stored_before;
        bool missing;   // else the second file changes while it is read
        const char *said;
    };
    const Case cases[] = {
        {"the second file is missing", "20240302010101", false, true, "Unable to open local file '"},
        {"the second file changes", "20240302010102", false, false, "changed while it was backed up"},
        {"the second file of a stored image changes", "20240302010103", true, false, "changed while it was backed up"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored_before) {
            ProcessResult r = vtool({"backup", "images", c.timestamp, "-x", local("old-1", "old 1"), "-x",
                                     local("old-2", "old 2"), "-x", local("old-3", "old 3")});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string second = c.missing ? std::string(dir_ / "missing")
                                             : local("second", sample_random_string(kChangingFileSize, 12));
        // The second piece's space check comes with its first buffer, after the first piece was
        // committed: by then db2vtool has read a mebibyte of the second file's three.
        std::atomic<int> checks{0};
        hook->set([&](uint32_t code) {
            if (code == MI_CHECK_SPACE && ++checks == 2 && !c.missing) {
                ASSERT_EQ(::truncate(second.c_str(), kChangingFileSize / 2), 0);
            }
        });
        ProcessResult r = vtool({"backup", "images", c.timestamp, "-x", first, "-x", second});
        hook->set(nullptr);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(checks, c.missing ? 0 : 2) << "a missing file sends nothing";
        if (!c.missing) {
            EXPECT_NE(r.err.find(std::string("Removing the image with timestamp ") + c.timestamp +
                                 ": 1 piece was written before the failure."),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(vtool({"query", "images", c.timestamp}).status, 1) << "nothing of it is listed";
        r = vtool({"restore", "images", c.timestamp, "-d", dir_ / ("restored-" + std::string(c.timestamp))});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("successfully restored"), std::string::npos) << r.out;
    }
}

// An image of three pieces backed up again under its timestamp with one: what is listed and
// restored is the second backup alone, never its piece beside the first backup's others.
TEST_F(Db2vtoolBadInput, AnImageBackedUpAgainWithFewerPiecesRestoresAsTheSecondBackup) {
    const std::string timestamp = "20240303020202";
    ProcessResult r = vtool({"backup", "images", timestamp, "-x", local("a", "first 1"), "-x", local("b", "first 2"),
                             "-x", local("c", "first 3")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string again = sample_random_string(100 << 10, 13);
    r = vtool({"backup", "images", timestamp, "-x", local("again", again)});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vtool({"query", "images", timestamp});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(timestamp + "    1\n"), std::string::npos) << r.out;
    const std::string out = dir_ / "restored-again";
    r = vtool({"restore", "images", timestamp, "-d", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n1 files successfully restored.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(out + "/1") == again);
    EXPECT_FALSE(std::filesystem::exists(out + "/2"));
}

// A name that holds "/", or is "." or "..", would put an object's path out of the tree the
// lookups walk (one more component, or one fewer): every action refuses it before anything is
// made, and db2vtool quotes the plug-in's reason. Nothing is stored.
TEST_F(Db2vtoolBadInput, ANameWithASlashIsRefusedBeforeAnythingIsStored) {
    const std::string file = local("named", "named");
    struct Case {
        std::vector<std::string> options;
        const char *said;
    };
    const Case cases[] = {
        {{"-s", "a/b/c"}, "the server ID 'a/b/c' contains '/'"},
        {{"-i", "in/st"}, "the instance 'in/st' contains '/'"},
        {{"-n", ".."}, "the database name '..' is '..'"},
        {{"-n", "SAMPLE", "-a", "."}, "the alias '.' is '.'"},
    };
    const std::vector<std::vector<std::string>> actions = {
        {"backup", "images", "20240304050607", "-x", file},
        {"backup", "logs", "chain=1", "sequence=1", "-x", file},
        {"query", "images"},
        {"--force", "delete", "logs"},
    };
    for (const Case &c : cases) {
        for (const std::vector<std::string> &action : actions) {
            std::vector<std::string> words = c.options;
            words.insert(words.end(), action.begin(), action.end());
            SCOPED_TRACE(c.said + (" " + action[action[0] == "--force" ? 1 : 0]));
            ProcessResult r = vtool(words);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find("API rc: 2, Vendor rc: 1003\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::string("Invalid database parameters: ") + c.said), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(appliance_.files(), std::vector<std::string>{});
}

// The appliance was given its SHA256-AES256 key in lower case; the plug-in's configuration
// holds the same digits in upper case, as the key is also written. One key: both work.
TEST_F(Db2vtoolBadInput, TheStoreKeyReadsTheSameInEitherCase) {
    const std::string lower = appliance_.store_password_sha256_aes256();
    std::string upper = lower;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NO_FATAL_FAILURE(
        rewrite_plugin_config("STORE_PASSWORD_SHA256_AES256=" + lower, "STORE_PASSWORD_SHA256_AES256=" + upper));
    round_trip("20240303010101", sample_random_string(1 << 20, 5));
}

// A configuration without PASSWORD: the session logs in with an empty password and is refused.
// db2vtool's own message is the generic one; the reason is in the plug-in's log, which db2vtool
// names and quotes: the failed call's first error, the cause, and its last, what it led to.
TEST_F(Db2vtoolBadInput, AFailureShowsThePluginLogAndTheFailedCallsFirstAndLastError) {
    ASSERT_NO_FATAL_FAILURE(
        rewrite_plugin_config(std::string("PASSWORD=") + kestran::test::RunningAppliance::kPassword + "\n", ""));
    ProcessResult r = vtool({"query", "images"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("The plugin was unable to create the session.\n"), std::string::npos) << r.err;
    const std::string path = dir_.path() + "/.local/share/KESTRAN-db2-backup/logs/Db2.log";
    const size_t named = r.err.find("The plug-in's log " + path + " first says:\nERROR\t - ");
    const size_t cause = r.err.find("No password found in config file");
    const size_t last = r.err.find("and last:\nERROR\t - ");
    const size_t reason = r.err.find("username db2inst1 failed: MI_STS_EAUTH (PASSWORD is not set)\n");
    EXPECT_NE(reason, std::string::npos) << r.err;
    EXPECT_TRUE(named < cause && cause < last && last < reason) << r.err;
}

}  // namespace
}  // namespace db2vtool::test
