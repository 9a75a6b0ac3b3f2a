// Directory tree walks and the tree measurements of the file-system operations.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_trelmoor_c/dirpath.h"
#include "lib_trelmoor_c/dirtree_walker.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::write_file;
using trelmoor_test::CapturingLog;
using trelmoor_test::ScopedRope;

// A log whose messages land in a list.

uint64_t blocks_of(const std::string &path) {
    // lstat() measures a link itself and not its target. st_blocks counts units of 512 bytes,
    // whatever block size the file system uses.
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

// A walk's record of what it was offered, as paths relative to the root.
struct Visits {
    // Ends with '/', so cutting its length off an offered path leaves "a/b" and not "/a/b". The
    // path given to the walk may lack that slash.
    std::string root;
    std::vector<std::string> offered;
    std::string stop_at;    // the action answers 2 for this entry
    std::string remove;     // the filter removes this tree before it can be entered
};

// The filter of the walks. It accepts what it is offered, save the tree named in remove, and
// passes the entry's type on through *value, which reaches note_visit() as its value argument.
bool offer_all(const rope_t *path, int type, void *user, uint64_t *value) {
    auto *visits = static_cast<Visits *>(user);
    std::string relative = std::string(rope_get_data(path)).substr(visits->root.size());
    if (relative == visits->remove) {
        // The tree goes while the walk is already looking at it. Returning false only keeps the
        // action from being called: the walk still tries to enter the directory, which is how the
        // failed open comes about.
        errstack_t *error = file_delete_typed(rope_get_data(path), rope_get_length(path), FT_DIRECTORY);
        EXPECT_EQ(error, nullptr);
        return false;
    }
    *value = static_cast<uint64_t>(type);
    return true;
}

// The action of the walks. It records the path before it answers, so the entry that stops the walk
// is the last one in the list.
int note_visit(log_t *, const rope_t *path, int type, void *user, uint64_t value) {
    auto *visits = static_cast<Visits *>(user);
    std::string relative = std::string(rope_get_data(path)).substr(visits->root.size());
    // value is the type that offer_all() stored, and it marks directories with a '/'. stop_at is
    // compared without that mark, so a directory is named there as "a", not "a/".
    visits->offered.push_back(relative + (value == FT_DIRECTORY ? "/" : ""));
    return relative == visits->stop_at ? DIRTREE_STOP : DIRTREE_GO_ON;
}

class DirTree : public ::testing::Test {
protected:
    // Builds a tree with each kind of entry the tests need: nested directories, files of 10, 20
    // and 5000 bytes, a link to a file, a link back to the top and a FIFO. The different sizes let
    // a sum show which files went into it.
    void SetUp() override {
        root_ = dir_.path() + "/";
        ASSERT_EQ(mkdir((root_ + "a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "a/b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "c").c_str(), 0700), 0);
        write_file(root_ + "a/one", std::string(10, 'x'));
        write_file(root_ + "a/b/two", std::string(20, 'y'));
        write_file(root_ + "three", std::string(5000, 'z'));
        ASSERT_EQ(symlink((root_ + "three").c_str(), (root_ + "c/to-three").c_str()), 0);
        ASSERT_EQ(symlink(root_.c_str(), (root_ + "c/loop").c_str()), 0);   // leads back to the top
        ASSERT_EQ(mkfifo((root_ + "fifo").c_str(), 0600), 0);
    }

    TempDir dir_{"dirtree"};
    std::string root_;
};

// The expected list has neither the two links nor the FIFO. offer_all() would have accepted them,
// so it is the walk itself that leaves them out.
TEST_F(DirTree, WalkOffersDirectoriesBeforeTheirContentsAndSkipsLinks) {
    Visits visits{root_, {}, "", ""};
    ScopedRope path(dir_.path());   // without its trailing '/'
    EXPECT_EQ(dirtree_walk(path.r, nullptr, &offer_all, &note_visit, &visits), DIRTREE_GO_ON);
    // The order of siblings depends on the file system, so the full list is compared sorted. The
    // unsorted one is kept for the order checks below.
    std::vector<std::string> sorted = visits.offered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a/", "a/b/", "a/b/two", "a/one", "c/", "three"}));
    // Gives an entry's index in the order of the visits. A directory must have a lower one than
    // what it holds.
    auto position = [&](const std::string &name) {
        return std::find(visits.offered.begin(), visits.offered.end(), name) - visits.offered.begin();
    };
    EXPECT_LT(position("a/"), position("a/one"));
    EXPECT_LT(position("a/b/"), position("a/b/two"));
}

TEST_F(DirTree, ActionStopAtADirectoryNeitherEntersItNorGoesOn) {
    Visits visits{root_, {}, "a", ""};
    ScopedRope path(root_);
    EXPECT_EQ(dirtree_walk(path.r, nullptr, &offer_all, &note_visit, &visits), DIRTREE_STOP);
    // back() on an empty vector is undefined, so the test stops here if nothing was offered.
    ASSERT_FALSE(visits.offered.empty());
    // "c" or "three" may have come before "a", depending on the directory order. What is fixed is
    // that nothing follows "a/".
    EXPECT_EQ(visits.offered.back(), "a/");
    EXPECT_EQ(std::count(visits.offered.begin(), visits.offered.end(), "a/one"), 0);
}

TEST_F(DirTree, UnopenableDirectoryIsLoggedAndSkipped) {
    CapturingLog log;
    Visits visits{root_, {}, "", "a/b"};
    ScopedRope path(root_);
    EXPECT_EQ(dirtree_walk(path.r, log.get(), &offer_all, &note_visit, &visits), DIRTREE_GO_ON);
    // One line is logged and the walk still ends with DIRTREE_GO_ON, so a directory that vanishes
    // under the walk costs only its own contents. "a/one", its neighbour, is still visited.
    EXPECT_EQ(log.lines, std::vector<std::string>{"7 Can't open directory \"" + root_ + "a/b/\"."});
    EXPECT_EQ(std::count(visits.offered.begin(), visits.offered.end(), "a/one"), 1);
}

TEST_F(DirTree, BadPathsEndTheWalkAtOnce) {
    Visits visits{root_, {}, "", ""};
    ScopedRope relative("relative/path");
    // A relative path is refused with DIRTREE_STOP. A missing directory below is treated like one
    // that can't be opened: skipped, with DIRTREE_GO_ON, and here with no log to write to.
    EXPECT_EQ(dirtree_walk(relative.r, nullptr, &offer_all, &note_visit, &visits), DIRTREE_STOP);
    ScopedRope missing(root_ + "missing/");
    EXPECT_EQ(dirtree_walk(missing.r, nullptr, &offer_all, &note_visit, &visits), DIRTREE_GO_ON);
    EXPECT_TRUE(visits.offered.empty());
}

TEST(DirTreeDeep, AWalkReachesTheDeepestOf999Levels) {
    TempDir dir("dirtree-deep");
    std::string path = dir.path();
    // The directories are made from the top down, since mkdir() creates only the last name of a
    // path. Level 999 is the deepest the walk can enter, the same limit as the names a dirpath
    // holds.
    for (int i = 0; i < 999; ++i) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << i;
    }
    write_file(path + "/bottom", "x");
    mkdir((path + "/d").c_str(), 0700);   // level 1000: offered, not entered
    write_file(path + "/d/below", "y");
    Visits visits{dir.path() + "/", {}, "", ""};
    ScopedRope top(dir.path());
    EXPECT_EQ(dirtree_walk(top.r, nullptr, &offer_all, &note_visit, &visits), DIRTREE_GO_ON);
    // 999 directories, the file "bottom" and the directory at level 1000 make 1001. "below" would
    // be the 1002nd if that last directory were entered.
    EXPECT_EQ(visits.offered.size(), 1001u);
    EXPECT_EQ(std::count_if(visits.offered.begin(), visits.offered.end(),
                            [](const std::string &p) { return p.size() > 6 && p.substr(p.size() - 6) == "bottom"; }),
              1);
    ScopedRope doomed(dir.path() + "/d");
    // Deleting from the first "d" down must work through 1000 nested directories, one level more
    // than the walk enters.
    EXPECT_EQ(file_delete_typed(rope_get_data(doomed.r), rope_get_length(doomed.r), FT_DIRECTORY), nullptr);
}

TEST_F(DirTree, MeasurementsFollowOrIgnoreLinks) {
    CapturingLog log;
    dirpath_t *dp = dirpath_create();
    dirpath_set_root(dp, root_.data(), root_.size());
    uint64_t size = 0;
    EXPECT_EQ(directory_tree_size(dp, log.get(), &size), nullptr);
    // Following links: "c/to-three" counts the file it leads to; the loop back is not entered.
    EXPECT_EQ(size, 10u + 20u + 5000u + 5000u);
    // The FIFO is reported but doesn't turn the measurement into an error.
    EXPECT_EQ(log.lines, std::vector<std::string>{"7 File type not dealt with."});   // the FIFO

    // Clears the first measurement's message, so the next list holds only what
    // directory_tree_usage() logs.
    log.lines.clear();
    uint64_t usage = 0;
    EXPECT_EQ(directory_tree_usage(dp, log.get(), &usage), nullptr);
    // Files count with their length and directories with their allocated blocks. The links add
    // nothing, and the top directory's own blocks are left out.
    EXPECT_EQ(usage, 10u + 20u + 5000u + blocks_of(root_ + "a") + blocks_of(root_ + "a/b") + blocks_of(root_ + "c"));
    std::vector<std::string> sorted = log.lines;
    std::sort(sorted.begin(), sorted.end());
    // One message for each of the two links in "c" and one for the FIFO; they are sorted because
    // the order of the visits isn't fixed.
    EXPECT_EQ(sorted, (std::vector<std::string>{"6 Ignoring symbolic link.", "6 Ignoring symbolic link.",
                                                 "7 File type not dealt with."}));
    uint64_t with_top = 0;
    EXPECT_EQ(directory_usage(dp, nullptr, &with_top), nullptr);
    // The two calls differ by exactly the blocks of the top directory itself.
    EXPECT_EQ(with_top, usage + blocks_of(root_));
    EXPECT_EQ(dirpath_get_depth(dp), 0u);   // the position is where it was

    // The measured tree is the root plus the pushed names, so now only "a" counts: 10 bytes in
    // "a/one" and 20 in "a/b/two".
    dirpath_push(dp, "a", 1);
    EXPECT_EQ(directory_tree_size(dp, nullptr, &size), nullptr);
    EXPECT_EQ(size, 30u);
    ScopedRope root(root_);
    ScopedRope built;
    tree_path_build(root.r, dp, "x.dat", built.r);
    EXPECT_EQ(built.text(), root_ + "a/x.dat");
    // The rope still holds the previous path, and the result must replace it, not follow it. A
    // null file name gives the directory with its final '/'.
    tree_path_build(root.r, dp, nullptr, built.r);
    EXPECT_EQ(built.text(), root_ + "a/");
    dirpath_destroy(dp);
}

TEST_F(DirTree, StatusPrint) {
    std::string file = root_ + "three";
    errstack_t *failed = nullptr;
    std::string printed = trelmoor_test::stream_text([&](os_t *stream) {
        EXPECT_EQ(file_print_status(file.c_str(), nullptr, stream), nullptr);
        // The error is carried out of the lambda, so its text can be checked after the stream's
        // text is complete.
        failed = file_print_status((root_ + "missing").c_str(), nullptr, stream);
    });
    struct stat status;
    ASSERT_EQ(lstat(file.c_str(), &status), 0);
    EXPECT_EQ(printed.substr(0, printed.find('\n')), "File \"" + file + "\":");
    EXPECT_NE(printed.find("  st_size:  5000\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  st_ino:   " + std::to_string(status.st_ino) + "\n"), std::string::npos);
    // Both calls print to the same stream, so the twelve lines are the total, including what the
    // failing call may add.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 12);
    // The texts run from the outermost step inwards: the printing, then the stat() call, then the
    // system's reason.
    EXPECT_EQ(trelmoor_test::text_of(failed), "Error printing status for \"" + root_ + "missing\". Error calling stat() on "
                                             "file \"" + root_ + "missing\". No such file or directory.");
}

// The quarantine's directory count: the filter matches directories only.
TEST_F(DirTree, DirectoryFilterCountsDirectories) {
    uint64_t count = 0;
    ScopedRope path(root_);
    EXPECT_EQ(dirtree_walk(path.r, nullptr, &ms_filter_directories,
                           [](log_t *, const rope_t *, int, void *user, uint64_t) {
                               // A lambda passed as a plain function pointer can't capture, so the
                               // counter travels through the user pointer. The 0 it returns lets
                               // the walk go on.
                               ++*static_cast<uint64_t *>(user);
                               return 0;
                           },
                           &count),
              DIRTREE_GO_ON);
    // The starting directory is not counted, only those below it.
    EXPECT_EQ(count, 3u);   // a, a/b, c
}

}  // namespace
