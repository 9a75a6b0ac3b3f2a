// The vendor options text and the adapter's configuration reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "inc/db2/db2_options.h"
#include "inc/db2/db2_product.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::ScopedEnv;
using kestran::test::TempDir;
using kestran::test::TempHome;
using kestran::test::write_file;

std::vector<std::string> drain(std::queue<std::string> q) {
    std::vector<std::string> out;
    for (; !q.empty(); q.pop()) out.push_back(q.front());
    return out;
}

class OptionsTest : public ::testing::Test {
protected:
    TempHome home{"kestran-options"};
    std::string conf = home / "p.conf";

    std::unique_ptr<db2::Options> make(const std::string &text) {
        return std::make_unique<db2::Options>(text.data(), static_cast<uint16_t>(text.size()));
    }
};

TEST_F(OptionsTest, OptionsTextWinsOverTheFile) {
    write_file(conf, "USERNAME=alice\nPASSWORD=secret\nREMOTE=appl9:share9\n");
    auto o = make("@" + conf + ",USERNAME=bob");
    EXPECT_EQ(o->config_path, conf);
    EXPECT_EQ(o->user, "bob");
    EXPECT_EQ(o->password, "secret");
    EXPECT_EQ(o->host, "appl9");
    EXPECT_EQ(o->share, "share9");
    EXPECT_TRUE(o->errors.empty()) << drain(o->errors)[0];
    EXPECT_EQ(o->log_directory, home.path() + "/.local/share/KESTRAN-db2-backup/logs/");
    EXPECT_FALSE(o->log_directory_in_tmp);
}

TEST_F(OptionsTest, RelativeNameIsLookedUpInTheConfigDirectory) {
    ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / ".config/Db2").c_str(), 0700), 0);
    write_file(home / ".config/Db2/mine.conf", "USERNAME=u\nPASSWORD=p\n");
    auto o = make("@mine");
    EXPECT_EQ(o->config_path, home / ".config/Db2/mine.conf");
    EXPECT_EQ(o->user, "u");
    EXPECT_TRUE(o->errors.empty());

    TempDir xdg{"kestran-xdg"};
    ScopedEnv with_xdg("XDG_CONFIG_HOME", xdg.path().c_str());
    ASSERT_EQ(::mkdir((xdg / "Db2").c_str(), 0700), 0);
    write_file(xdg / "Db2/mine.conf", "USERNAME=x\nPASSWORD=p\n");
    auto x = make("@mine");
    EXPECT_EQ(x->config_path, xdg / "Db2/mine.conf");
    EXPECT_EQ(x->user, "x");
}

TEST_F(OptionsTest, MissingRelativeFileReportsBothAttempts) {
    auto o = make("@nothere");
    auto errors = drain(o->errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Error opening config file at nothere: No such file or directory\n"
              "Error opening config file at " + home.path() +
              "/.config/Db2/nothere.conf: No such file or directory\n");
}

TEST_F(OptionsTest, ElementsAndKeys) {
    write_file(conf, "REMOTE=fromfile:share\nPASSWORD=p\n");
    auto o = make("REMOTE=appl1:backups \t, USERNAME = bob,@" + conf + ",FOO=1");
    EXPECT_EQ(o->host, "appl1");
    EXPECT_EQ(o->share, "backups");
    EXPECT_EQ(o->user, "bob");
    EXPECT_TRUE(o->errors.empty());

    auto bad = make("REMOTE=appl1,USERNAME=a,USERNAME=b,FOO,@" + conf + ",");
    EXPECT_EQ(bad->host, "appl1");
    EXPECT_EQ(bad->share, "") << "the file's REMOTE line is ignored once host is set";
    EXPECT_EQ(bad->user, "b");
    EXPECT_EQ(drain(bad->errors),
              (std::vector<std::string>{
                  "Unable to parse a host and share from \"appl1\".\n",
                  "Error: Expected to read a value in the form \"key=value\", got element 4 of "
                  "the vendor options.\n"}));
}

// An empty element makes the text unusable, and says which element it is; the elements after
// it are still read, so that a LOG_DIRECTORY among them still places the log that says so.
TEST_F(OptionsTest, EmptyElementMakesTheTextUnusable) {
    struct Case {
        const char *text;
        const char *unusable;
    };
    for (const Case &c : {Case{"USERNAME=a,,PASSWORD=b", "Element 2 of the vendor options is empty."},
                          Case{",USERNAME=a", "Element 1 of the vendor options is empty."},
                          Case{",", "Element 1 of the vendor options is empty."},
                          Case{"USERNAME=a,PASSWORD=b,", ""}}) {
        std::string t = c.text;
        auto o = make(t);
        EXPECT_EQ(o->unusable, c.unusable) << c.text;
        if (*c.unusable != 0) {
            ASSERT_FALSE(o->errors.empty()) << c.text;
            EXPECT_EQ(o->errors.front(), std::string(c.unusable) + " The call fails.\n");
        }
    }
    std::string t = "USERNAME=a,,PASSWORD=b";
    EXPECT_EQ(make(t)->password, "b");
}

TEST_F(OptionsTest, TextIsTakenWithItsLengthOnly) {
    const char text[] = "USERNAME=abcdef,PASSWORD=zz";
    db2::Options o(text, 12);   // "USERNAME=abc"
    EXPECT_EQ(o.user, "abc");
    EXPECT_EQ(o.password, "");
    db2::Options none(nullptr, 0);
    EXPECT_EQ(none.config_path, db2::default_config_path());
}

TEST_F(OptionsTest, ValuesOfSpecialKeys) {
    write_file(conf, "USERNAME=u\nPASSWORD=p\nBACKUP_TYPE_OVERRIDE=ANY\n");
    auto o = make("@" + conf + ",LOG_SOURCE_DB_OVERRIDE=sample,BACKUP_TYPE_OVERRIDE=default,"
                  "TLS_CREDENTIALS=");
    EXPECT_EQ(o->log_source_db_override, "SAMPLE");
    EXPECT_EQ(o->any_backup_type, 0) << "the file's line cannot undo the options text";
    EXPECT_EQ(o->use_tls, 1);
    EXPECT_EQ(o->tls_credentials, "");
    auto bogus = make("@" + conf + ",BACKUP_TYPE_OVERRIDE=sometimes");
    EXPECT_EQ(bogus->any_backup_type, 1);
    EXPECT_EQ(drain(bogus->errors),
              (std::vector<std::string>{"Unknown value for option BACKUP_TYPE_OVERRIDE: sometimes"}));
    auto from_file = make("@" + conf);
    EXPECT_EQ(from_file->any_backup_type, 1);
    EXPECT_EQ(from_file->use_tls, 0);
}

TEST_F(OptionsTest, FileSyntax) {
    write_file(conf, "# comment\n\nUSERNAME\t=  u1 \nPASSWORD=p\n  # not a comment\nREMOTE=h:s\n");
    auto o = make("@" + conf);
    EXPECT_EQ(o->user, "u1");
    EXPECT_EQ(o->host, "") << "reading stopped at the bad line";
    EXPECT_EQ(drain(o->errors),
              (std::vector<std::string>{"Error parsing config file at " + conf +
                                        ".: Expected to read a line of the form \"key=value\", "
                                        "got line 5.\n"}));
}

// A file written on Windows: the carriage return before each line feed, or at the end of the
// file, is no part of a value; one inside a value stays, and a comment line stays a comment.
TEST_F(OptionsTest, WindowsLineEndsAreNoPartOfValues) {
    struct Case {
        const char *what;
        std::string text;
        std::string password;
    };
    const Case cases[] = {
        {"every line", "PASSWORD=p w\r\n", "p w"},
        {"the last line without its line feed", "PASSWORD=p w\r", "p w"},
        {"inside a value", "PASSWORD=p\rw\r\n", "p\rw"},
        {"an empty line and a comment", "\r\n# note\r\nPASSWORD=p w\r\n", "p w"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(conf, "USERNAME=u\r\nREMOTE=h:s\r\nLOG_DIRECTORY=/var/log/db2\r\n" + c.text);
        auto o = make("@" + conf);
        EXPECT_EQ(o->user, "u");
        EXPECT_EQ(o->share, "s");
        EXPECT_EQ(o->log_directory, "/var/log/db2");
        EXPECT_EQ(o->password, c.password);
        EXPECT_TRUE(o->errors.empty());
    }
}

TEST_F(OptionsTest, MissingCredentialsAreReported) {
    write_file(conf, "USERNAME=u\n");
    EXPECT_EQ(drain(make("@" + conf)->errors),
              (std::vector<std::string>{"No password found in config file " + conf + ".\n"}));
    EXPECT_TRUE(make("@" + conf + ",PASSWORD=fromtext")->errors.empty());
    write_file(conf, "PASSWORD=p\n");
    EXPECT_EQ(drain(make("@" + conf)->errors),
              (std::vector<std::string>{"No username found in config file " + conf + ".\n"}));
}

TEST_F(OptionsTest, HomeFallsBackToTmp) {
    write_file(conf, "USERNAME=u\nPASSWORD=p\n");
    for (const char *value : {"", "/", static_cast<const char *>(nullptr)}) {
        ScopedEnv env("HOME", value);
        auto o = make("@" + conf);
        EXPECT_EQ(o->log_directory, "/tmp/.local/share/KESTRAN-db2-backup/logs/");
        EXPECT_TRUE(o->log_directory_in_tmp);
        EXPECT_EQ(drain(o->errors),
                  (std::vector<std::string>{std::string("Unable to determine home directory, got '") +
                                            (value ? value : "") + "'. Defaulting to /tmp\n"}));
    }
    auto configured = make("@" + conf + ",LOG_DIRECTORY=/var/x");
    EXPECT_EQ(configured->log_directory, "/var/x");
}

// A home that is set but cannot hold the log directory is served as one that is not: below /tmp,
// with a warning that names both directories. A configured LOG_DIRECTORY is never passed over.
TEST_F(OptionsTest, AHomeThatCannotHoldTheLogFallsBackToTmp) {
    write_file(conf, "USERNAME=u\nPASSWORD=p\n");
    write_file(home / "plain", "");
    const std::string unusable = home / "plain";
    const std::string from = unusable + "/.local/share/KESTRAN-db2-backup/logs/";
    ScopedEnv env("HOME", unusable.c_str());
    auto o = make("@" + conf);
    EXPECT_EQ(o->log_directory, "/tmp/.local/share/KESTRAN-db2-backup/logs/");
    EXPECT_TRUE(o->log_directory_in_tmp);
    EXPECT_TRUE(o->errors.empty()) << drain(o->errors)[0];
    EXPECT_EQ(drain(o->warnings),
              (std::vector<std::string>{"The log directory '" + from + "' cannot be used: '" + unusable +
                                        "/.local/share/KESTRAN-db2-backup/logs': " + std::strerror(ENOTDIR) +
                                        ". Logging to '/tmp/.local/share/KESTRAN-db2-backup/logs/' instead; "
                                        "LOG_DIRECTORY names another directory.\n"}));
    EXPECT_EQ(db2::log_directory_error(*o, "the cause"),
              "Unable to set up the plug-in's log in '/tmp/.local/share/KESTRAN-db2-backup/logs/': the cause. The home "
              "directory's '" + from + "' could not be used either: '" + unusable +
              "/.local/share/KESTRAN-db2-backup/logs': " + std::strerror(ENOTDIR) +
              ". Set LOG_DIRECTORY to a directory the user may write.");

    auto configured = make("@" + conf + ",LOG_DIRECTORY=" + from);
    EXPECT_EQ(configured->log_directory, from);
    EXPECT_FALSE(configured->log_directory_in_tmp);
    EXPECT_TRUE(configured->warnings.empty());
    EXPECT_EQ(db2::log_setup_problem(*configured),
              "Unable to set up the plug-in's log in '" + from + "': '" + unusable + "/.local/share/KESTRAN-db2-backup/logs': " +
                  std::strerror(ENOTDIR) + ". Set LOG_DIRECTORY, which names it, to a directory the user may write.");
}

TEST_F(OptionsTest, KeyFilesForProtectedPasswords) {
    write_file(conf, "USERNAME=u\nPASSWORD=p\nENC_PRIVATE_KEY_FILE = /keys/private.pem\n");
    auto o = make("@" + conf);
    EXPECT_EQ(o->enc_private_key_file, "/keys/private.pem");
    EXPECT_EQ(o->enc_public_key_file, "/opt/kestran/Db2/KESTRANPasswordPublic.pem");
    EXPECT_TRUE(o->errors.empty());
}

TEST(ProductConstants, Values) {
    EXPECT_EQ(db2::vendor_name(), "KESTRAN");
    EXPECT_EQ(db2::product_name(), "Tessaline");
    EXPECT_EQ(db2::application_name(), "Db2");
    EXPECT_EQ(db2::install_dir() + db2::library_file_name(), "/opt/kestran/Db2/libKESTRANdb2.so");
    EXPECT_EQ(db2::default_config_path(), "/opt/kestran/Db2/KESTRANPlugin.conf");
    EXPECT_EQ(db2::version_text(0), "4");
    EXPECT_EQ(db2::version_text(3), "4.0.0.4761");
    EXPECT_EQ(db2::version_text(4), "");
}

}  // namespace
