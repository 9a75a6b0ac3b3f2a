// Directory readers and walk positions.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib_trelmoor_c/dirpath.h"
#include "lib_trelmoor_c/dirread.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::write_file;
using trelmoor_test::RecordingHandler;
using trelmoor_test::ScopedRope;

// Every entry of a directory with its type.
std::map<std::string, int> read_all(const std::string &path, bool no_follow) {
    // Gathers the names in a map, so a comparison of two listings does not depend on the order in
    // which the file system returns the entries.
    std::map<std::string, int> entries;
    dirread_t *reader = dirread_create();
    EXPECT_EQ(dirread_open(reader, path.data(), path.size()), nullptr);
    for (;;) {
        // dirread_next() asserts that the rope it gets is empty, as MisuseAsserts shows, so each
        // round needs a fresh one. Moving the rope out of the loop would trip that check at the
        // second entry.
        ScopedRope name;
        bool end = false;
        int type = 0;
        EXPECT_EQ(dirread_next(reader, name.r, &end, no_follow, &type), nullptr);
        // The end flag comes with no entry, so it is tested before the name is stored. Storing
        // first would add a false entry to the map.
        if (end) {
            break;
        }
        entries[name.text()] = type;
    }
    // Closing by hand lets the result of the close be checked. dirread_destroy() would also close
    // an open reader, but it returns no error to look at.
    EXPECT_EQ(dirread_close(reader), nullptr);
    dirread_destroy(reader);
    return entries;
}

// The two listings of one directory differ in just two names. "link" is 3 when links are not
// followed and 1, a directory, when they are; "dangling" goes from 3 to 4, the type the FIFO also
// has, because there is no target to look at.
TEST(DirRead, TypesEntriesWithAndWithoutFollowingLinks) {
    TempDir dir("dirread");
    write_file(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // A relative target is resolved from the directory that holds the link, so this leads to the
    // "sub" made above, whatever the working directory is.
    ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = dir / "sock";
    // The path has to fit in sun_path with its NUL, since snprintf cuts a longer one. The
    // temporary directory must therefore have a short name.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // bind() alone creates the socket's directory entry, so neither listen() nor a peer is needed.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // The trailing '/' is required: dirread_open() refuses a directory path without it.
    const std::string path = dir.path() + "/";
    EXPECT_EQ(read_all(path, true), (std::map<std::string, int>{{"file", 2}, {"sub", 1}, {"link", 3},
                                                                {"dangling", 3}, {"fifo", 4}, {"sock", 7}}));
    EXPECT_EQ(read_all(path, false), (std::map<std::string, int>{{"file", 2}, {"sub", 1}, {"link", 1},
                                                                 {"dangling", 4}, {"fifo", 4}, {"sock", 7}}));
    EXPECT_TRUE(read_all(path + "sub/", true).empty());   // only "." and "..": the end at once
    close(sock);
}

// One reader goes through five opens. The first four are refused and the last succeeds, so a
// refused open must leave the reader fit for another try.
TEST(DirRead, OpenChecksThePath) {
    dirread_t *reader = dirread_create();
    EXPECT_EQ(trelmoor_test::text_of(dirread_open(reader, "/tmp", 4)),
              "Directory path invalid (does not end with a /).");
    EXPECT_EQ(trelmoor_test::text_of(dirread_open(reader, "", 0)), "Directory path invalid (does not end with a /).");
    // The length of 5 counts the NUL in the middle. The text ends with '/', so it passes the slash
    // check and only the NUL is left to object to.
    EXPECT_EQ(trelmoor_test::text_of(dirread_open(reader, "/t\0p/", 5)), "Directory name contains a NUL (0) byte.");
    errstack_t *error = dirread_open(reader, "/no/such/dir/", 13);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TRM_ERROR_NOT_FOUND);
    EXPECT_EQ(trelmoor_test::text_of(error), "Error opening directory file. No such file or directory.");
    ASSERT_EQ(dirread_open(reader, "/", 1), nullptr);   // the root opens as "/."
    dirread_destroy(reader);                           // closes it
}

// The handler records assertion messages, and the calls then carry on, which lets one test collect
// two of them. It must exist before the first misuse.
TEST(DirRead, MisuseAsserts) {
    RecordingHandler handler;
    dirread_t *reader = dirread_create();
    ScopedRope name;
    // Any content will do; it makes the rope break the rule that dirread_next() takes an empty
    // one.
    rope_set_string(name.r, "x");
    ASSERT_EQ(dirread_open(reader, "/", 1), nullptr);
    dirread_check(reader, false);   // it is open
    bool end = false;
    int type = 0;
    // The full rope is reported through the handler, not through the returned error, which stays
    // null.
    EXPECT_EQ(dirread_next(reader, name.r, &end, true, &type), nullptr);
    dirread_destroy(reader);
    EXPECT_EQ(RecordingHandler::messages(),
              (std::vector<std::string>{"Incorrect open status.", " Argument rope is non-empty."}));
}

TEST(DirPath, StackOfNamesBuildsPaths) {
    dirpath_t *dp = dirpath_create();
    dirpath_set_root(dp, "/srv/data/", 10);
    // The root's depth counts its names, here "srv" and "data". Pushed names are counted apart
    // from it, by dirpath_get_depth().
    EXPECT_EQ(dirpath_get_root_depth(dp), 2u);
    dirpath_push(dp, "a", 1);
    dirpath_push(dp, "bee", 3);
    dirpath_push(dp, "c", 1);
    EXPECT_EQ(dirpath_get_depth(dp), 3u);
    const char *text;
    uint64_t length;
    // Positions start at 1: of a, bee and c, number 2 is "bee". Position 1 on an empty stack is
    // out of range, as MisuseAsserts checks.
    dirpath_get_name(dp, 2, &text, &length);
    EXPECT_EQ(std::string(text, length), "bee");
    ScopedRope full;
    dirpath_get_full(dp, full.r);
    EXPECT_EQ(full.text(), "/srv/data/a/bee/c/");
    ScopedRope unslashed;
    dirpath_get_full_unslashed(dp, unslashed.r);
    EXPECT_EQ(unslashed.text(), "/srv/data/a/bee/c");
    ScopedRope file;
    dirpath_get_file(dp, "f.txt", 5, file.r);
    EXPECT_EQ(file.text(), "/srv/data/a/bee/c/f.txt");
    ScopedRope with_root;
    ScopedRope without_root;
    dirpath_get_relative(dp, true, with_root.r);
    // Without the root, a '#' stands in its place, so "/srv/data/a/bee/c/" becomes "#/a/bee/c/".
    dirpath_get_relative(dp, false, without_root.r);
    EXPECT_EQ(with_root.text(), "/srv/data/a/bee/c/");
    EXPECT_EQ(without_root.text(), "#/a/bee/c/");
    // Pops take the newest name first: "c" goes, then "bee", which leaves "a" under the root.
    dirpath_pop(dp);
    dirpath_pop(dp);
    ScopedRope shorter;
    dirpath_get_full(dp, shorter.r);
    EXPECT_EQ(shorter.text(), "/srv/data/a/");
    dirpath_clear(dp);
    EXPECT_EQ(dirpath_get_depth(dp), 0u);
    dirpath_set_root(dp, "/", 1);
    // "/" holds no names, so its depth is 0.
    EXPECT_EQ(dirpath_get_root_depth(dp), 0u);
    ScopedRope root;
    // Taking the slash off "/" would leave an empty path, so the root comes out as "/.", which
    // still names the same directory.
    dirpath_get_full_unslashed(dp, root.r);
    EXPECT_EQ(root.text(), "/.");
    dirpath_destroy(dp);
}

TEST(DirPath, HoldsAtMost999Names) {
    dirpath_t *dp = dirpath_create();
    dirpath_set_root(dp, "/", 1);
    for (int i = 0; i < 999; ++i) {
        dirpath_push(dp, "d", 1);
    }
    EXPECT_EQ(dirpath_get_depth(dp), 999u);
    RecordingHandler handler;
    // This is the 1000th name. The 999 before it were accepted, so the limit is reached exactly
    // here, and the handler made just above holds this one message.
    dirpath_push(dp, "d", 1);
    EXPECT_EQ(RecordingHandler::messages(), std::vector<std::string>{"Relative path is too deep."});
    dirpath_destroy(dp);
}

TEST(DirPath, MisuseAsserts) {
    RecordingHandler handler;
    dirpath_t *dp = dirpath_create();
    // The four expected messages follow the order of the calls: a root without a leading '/', a
    // pop from an empty stack, a name from an empty stack, and a file name holding a slash.
    dirpath_set_root(dp, "relative/", 9);
    dirpath_pop(dp);
    const char *text;
    uint64_t length;
    dirpath_get_name(dp, 1, &text, &length);
    ScopedRope file;
    // A valid root adds no message of its own, so the next call can fail only because of the slash
    // in "a/b".
    dirpath_set_root(dp, "/r/", 3);
    dirpath_get_file(dp, "a/b", 3, file.r);
    dirpath_destroy(dp);
    EXPECT_EQ(RecordingHandler::messages(), (std::vector<std::string>{"Illegal absolute path.", "Zero length path.",
                                                                      "Index is out of range.", "Bad block arg."}));
}

struct ValidateCase {
    const char *path;
    const char *reason;   // NULL: valid
    // Compared only when the path is valid; the "" in the failing rows is never looked at.
    const char *result;
};

// Empty on purpose: it only ties the parameter type to the suite, and the table below supplies the
// rows.
class DirPathValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(DirPathValidate, DirectoryForm) {
    const ValidateCase &c = GetParam();
    ScopedRope out;
    // Takes the path without a final '/' and writes the form with one to the rope. The reasons in
    // the table fit a split at the last slash: "a/b" gives the directory part "a/", which lacks a
    // leading slash, while "b" gives an empty one.
    const char *reason = dirpath_validate(c.path, strlen(c.path), out.r);
    if (c.reason == nullptr) {
        EXPECT_EQ(reason, nullptr) << c.path;
        EXPECT_EQ(out.text(), c.result);
    } else {
        ASSERT_NE(reason, nullptr) << c.path;
        EXPECT_STREQ(reason, c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DirPathValidate,
                         ::testing::Values(ValidateCase{"/a/b", nullptr, "/a/b/"},
                                           ValidateCase{"/a/b/", "Directory name is empty.", ""},
                                           ValidateCase{"a/b", "Path must start with '/'.", ""},
                                           ValidateCase{"b", "Path must be non-empty.", ""},
                                           ValidateCase{"/a/..", "Directory name is \"..\".", ""},
                                           ValidateCase{"/a/.", "Directory name is \".\".", ""},
                                           ValidateCase{"/x", nullptr, "/x/"}));

TEST(DirPath, NameAndPathChecks) {
    EXPECT_EQ(dirpath_check_directory_name("ok", 2), nullptr);
    EXPECT_STREQ(dirpath_check_directory_name("", 0), "Directory name is empty.");
    EXPECT_STREQ(dirpath_check_directory_name("a/b", 3), "Directory name contains a slash (/).");
    // The length of 3 takes in the NUL; a length from strlen() would stop at "a" and hide it.
    EXPECT_STREQ(dirpath_check_directory_name("a\0b", 3), "Directory name contains a nul.");
    EXPECT_STREQ(dirpath_check_file_name("..", 2), "Filename is \"..\".");
    EXPECT_STREQ(dirpath_check_file_name(".", 1), "Filename is \".\".");
    EXPECT_STREQ(dirpath_check_file_name("", 0), "Filename is empty.");
    EXPECT_EQ(dirpath_check_directory("/a/", 3), nullptr);
    EXPECT_STREQ(dirpath_check_directory("", 0), "Path must be non-empty.");
    // "a/" ends correctly, so only the missing leading slash can be the reason here, as only the
    // missing final one can be in the next check.
    EXPECT_STREQ(dirpath_check_directory("a/", 2), "Path must start with '/'.");
    EXPECT_STREQ(dirpath_check_directory("/a", 2), "Path must end with '/'.");
    // The outer directory is the first argument, and a directory counts as being within itself.
    EXPECT_TRUE(dirpath_is_within("/a/", 3, "/a/b/", 5));
    EXPECT_TRUE(dirpath_is_within("/a/", 3, "/a/", 3));
    EXPECT_FALSE(dirpath_is_within("/a/b/", 5, "/a/", 3));
    // The final '/' of the outer path makes the comparison work on whole names: "/a/" is no prefix
    // of "/ab/", though "/a" would be.
    EXPECT_FALSE(dirpath_is_within("/a/", 3, "/ab/", 4));
}

}  // namespace
