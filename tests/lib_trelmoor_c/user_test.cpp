// User records. Accounts of our own live in a private user database: a forked child changes
// its root to a temporary directory holding etc/passwd, etc/shadow and etc/group, so no real
// account is read for them or touched.
#include <gtest/gtest.h>

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/user.h"
#include "tests/support/child_process.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::write_file;
using trelmoor_test::RecordingHandler;
using trelmoor_test::report;
using trelmoor_test::run_in_child;

// The test leans on the host's own account table, so it pins only what holds on an ordinary Linux
// system; the shell may differ from host to host and need only be non-empty.
TEST(UserRecord, RootFromTheSystemDatabase) {
    us_user_t *user = us_lookup("root");
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(us_name(user), "root");
    EXPECT_EQ(us_uid(user), 0u);
    EXPECT_EQ(us_gid(user), 0u);
    EXPECT_STREQ(us_group(user), "root");
    // The home directory is expected with a slash at its end, whether or not the passwd entry has
    // one.
    EXPECT_STREQ(us_home(user), "/root/");
    EXPECT_STRNE(us_shell(user), "");
    us_destroy(user);
    EXPECT_TRUE(us_exists("root"));
    EXPECT_FALSE(us_exists("no-such-user-of-trelmoor"));
    EXPECT_EQ(us_lookup("no-such-user-of-trelmoor"), nullptr);
}

TEST(UserRecord, CurrentUserName) {
    char name[US_NAME_BUFFER];
    // The return value is the caller's own buffer, so there is nothing to free.
    EXPECT_EQ(us_cur(name), name);
    struct passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(name, entry->pw_name);
}

// A null group and an empty one are different results: "group()" parses to an empty rope, while
// text that does not fit the form gives no rope at all.
struct UserGroupCase {
    const char *text;
    const char *group;   // NULL: no group
};

class UserParseGroup : public ::testing::TestWithParam<UserGroupCase> {};

TEST_P(UserParseGroup, TakesWhatLiesBetweenTheParentheses) {
    rope_t *group = us_parse_group(GetParam().text);
    if (GetParam().group == nullptr) {
        EXPECT_EQ(group, nullptr) << GetParam().text;
    } else {
        ASSERT_NE(group, nullptr) << GetParam().text;
        EXPECT_STREQ(rope_get_data(group), GetParam().group);
        // The parsed rope belongs to the caller, so each successful case frees it here.
        rope_destroy(group);
    }
}

// The prefix is case-sensitive and the closing parenthesis is required. In "group(a)b)" the last
// parenthesis closes the group, not the first, so the result is "a)b".
INSTANTIATE_TEST_SUITE_P(Table, UserParseGroup,
                         ::testing::Values(UserGroupCase{"group(staff)", "staff"}, UserGroupCase{"group()", ""},
                                           UserGroupCase{"Group(staff)", nullptr}, UserGroupCase{"group(staff", nullptr},
                                           UserGroupCase{"group(", nullptr}, UserGroupCase{"staff", nullptr},
                                           UserGroupCase{"group(a)b)", "a)b"}));

// The handler records failed checks instead of letting them end the process, so one test can
// provoke two in a row and compare the messages in order.
TEST(UserRecord, DamagedRecordsAssert) {
    RecordingHandler handler;
    us_check(nullptr);
    us_user_t *user = us_lookup("root");
    ASSERT_NE(user, nullptr);
    user->tail_guard = 0;
    us_check(user);
    // The guard is put back so that us_destroy gets an intact record; the list below allows
    // exactly two messages.
    user->tail_guard = US_GUARD_TAIL;
    us_destroy(user);
    EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"us_check: NULL!", "us_check: Mag2."}));
}

// A private user database in a directory the child changes its root to.
class PrivateAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "changing the root directory needs root";
        }
        char hash_of_secret[CRYPT_OUTPUT_SIZE];
        struct crypt_data data = {};
        // The "$6$" prefix selects SHA-512 crypt, and the fixed salt makes alice's hash the same
        // on every run.
        const char *hashed = crypt_rn("secret", "$6$trelmoorsalt$", &data, sizeof data);
        ASSERT_NE(hashed, nullptr);
        // The result points into data, which the next crypt_rn call overwrites, so it is copied
        // out first.
        snprintf(hash_of_secret, sizeof hash_of_secret, "%s", hashed);
        // A null prefix, zero cost and null random bytes ask libcrypt for its default method and
        // cost with a salt from the system's randomness, so carol's hash differs between runs.
        const char *strong = crypt_rn("s3cret!", crypt_gensalt_rn(nullptr, 0, nullptr, 0, data.setting,
                                                                    sizeof data.setting),
                                      &data, sizeof data);
        ASSERT_NE(strong, nullptr);
        std::string yes(strong);
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);   // nobody must reach etc/passwd
        ASSERT_EQ(mkdir((root_ / "etc").c_str(), 0755), 0);
        // With only "files" as a source, lookups in the child are answered from the three files
        // written below.
        write_file(root_ / "etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
        // Each row sets up one password source: alice and bob defer to shadow with "x", carol
        // keeps her hash here, dave has "*" and erin an empty field. Bob's home already ends in a
        // slash, which must not be doubled.
        write_file(root_ / "etc/passwd",
                   "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                   "bob:x:1001:4242:Bob:/home/bob/:/bin/bash\n"
                   "carol:" + yes + ":1002:1000::/:/bin/sh\n"
                   "dave:*:1003:1000::/home/dave:/bin/false\n"
                   "erin::1004:1000::/home/erin:/bin/sh\n");
        // Only alice and dave have rows here; for the others the passwd field has to stand.
        write_file(root_ / "etc/shadow", "alice:" + std::string(hash_of_secret) + ":19000:0:99999:7:::\n"
                                         "dave:!:19000:0:99999:7:::\n");
        // Only the owner may read shadow, which is what the run as nobody depends on.
        chmod((root_ / "etc/shadow").c_str(), 0600);
        // Group 4242 is left unnamed on purpose, so bob's group comes out as "#4242".
        write_file(root_ / "etc/group", "staff:x:1000:\n");
    }

    // Runs the body with the private database as the system's, as root or as nobody.
    trelmoor_test::ChildResult in_private_root(const std::function<std::string()> &body, bool as_nobody = false) {
        std::string root = root_.path();
        return run_in_child([root, body, as_nobody](int fd) {
            // chroot leaves the working directory where it was, so chdir moves it inside the new
            // root. The exit codes 10 and 11 tell a failed root change from a failed change of
            // user.
            if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
                return 10;
            }
            // The user changes only after chroot, which needs the privilege given up here.
            if (as_nobody && setuid(65534) != 0) {
                return 11;
            }
            report(fd, body());
            return 0;
        });
    }

    TempDir root_{"user-root"};
};

// Flattens one lookup into a line of text, because the child can hand only its output back to the
// parent, where the comparison is made.
std::string describe(const char *name, const char *password) {
    us_user_t *user = us_lookup(name);
    if (user == nullptr) {
        return std::string(name) + ": none\n";
    }
    std::string text = std::string(us_name(user)) + " " + std::to_string(us_uid(user)) + " " + us_group(user) +
                       " " + us_home(user) + " " + us_shell(user) + " has=" + (us_has_password(user) ? "1" : "0") +
                       " check=" + (us_check_password(user, password) ? "1" : "0") + "\n";
    // The text holds its own copies of the fields by now, so the record can go.
    us_destroy(user);
    return text;
}

TEST_F(PrivateAccounts, PasswordChecksAgainstShadowAndPasswdHashes) {
    auto result = in_private_root([] {
        // Near misses stand beside the right passwords: a changed capital, an empty string, a
        // missing last character. Dave is tried with the literal text of his passwd field and erin
        // with an empty password to match her empty one.
        return describe("alice", "secret") + describe("alice", "Secret") + describe("alice", "") +
               describe("ALICE", "secret") + describe("bob", "x") + describe("carol", "s3cret!") +
               describe("carol", "s3cret") + describe("dave", "*") + describe("erin", "") + describe("frank", "");
    });
    // Checked before the output, so that a child that failed to set itself up is reported by its
    // status and not as a text mismatch.
    ASSERT_TRUE(result.exited(0)) << result.status;
    EXPECT_EQ(result.output,
              "alice 1000 staff /home/alice/ /bin/sh has=1 check=1\n"
              "alice 1000 staff /home/alice/ /bin/sh has=1 check=0\n"
              "alice 1000 staff /home/alice/ /bin/sh has=1 check=0\n"
              // The database answers only for the exact name.
              "ALICE: none\n"
              // No shadow entry: the passwd field "x" is kept, which is no password.
              "bob 1001 #4242 /home/bob/ /bin/bash has=0 check=0\n"
              "carol 1002 staff / /bin/sh has=1 check=1\n"
              "carol 1002 staff / /bin/sh has=1 check=0\n"
              // A locked shadow entry ("!") and an empty hash never match anything.
              "dave 1003 staff /home/dave/ /bin/false has=1 check=0\n"
              "erin 1004 staff /home/erin/ /bin/sh has=1 check=0\n"
              "frank: none\n");
}

TEST_F(PrivateAccounts, UnreadableShadowLeavesThePasswdField) {
    // The password is the right one, so only the unreadable shadow file can make the check fail.
    auto result = in_private_root([] { return describe("alice", "secret"); }, true);
    ASSERT_TRUE(result.exited(0)) << result.status;
    // The name, group and home still resolve, since they come from passwd and group; the password
    // field stays "x", which counts as having none.
    EXPECT_EQ(result.output, "alice 1000 staff /home/alice/ /bin/sh has=0 check=0\n");
}

}  // namespace
