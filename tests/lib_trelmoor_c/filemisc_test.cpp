// File-system operations by name, and the file objects' moves across file systems and
// reconstruction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/filemisc.h"
#include "lib_trelmoor_c/filetype.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::read_file;
using kestran::test::write_file;
using trelmoor_test::ScopedRope;
using trelmoor_test::code_and_text;

// Uses lstat, so a symbolic link counts as present even when its target is gone, which the tree
// deletion test depends on. Each lstat failure reads as absent, a missing parent directory
// included.
bool filemisc_exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Both wrappers pass the length taken from the string, so they suit names built from dir_. A name
// with a NUL inside has to go to the library call directly with an explicit length, because a
// literal turned into std::string stops at the NUL.
errstack_t *create(const std::string &path, int type) { return file_create_typed(path.data(), path.size(), type); }
errstack_t *remove_typed(const std::string &path, int type) { return file_delete_typed(path.data(), path.size(), type); }

// Googletest builds a new fixture object for each test, so dir_ is a new directory every time and
// tests can reuse names such as "f" or "A". The library set-up, in contrast, is done once for the
// whole suite.
class FileSystem : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, with its counterpart after the last, so state
    // the file library keeps between these two calls carries over from one test to the next.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    TempDir dir_{"filemisc"};
};

TEST_F(FileSystem, CreateByType) {
    const std::string file = dir_ / "f";
    write_file(file, "keep me");
    EXPECT_EQ(code_and_text(create(file, FT_FILE)), "");   // an existing file keeps its contents
    EXPECT_EQ(read_file(file), "keep me");
    EXPECT_EQ(code_and_text(create(dir_ / "new", FT_FILE)), "");
    EXPECT_EQ(read_file(dir_ / "new"), "");
    EXPECT_EQ(code_and_text(create(dir_ / "d", FT_DIRECTORY)), "");
    // Creating a directory twice is an error, while creating an existing file was accepted above.
    // The code and the system's own reason both have to show in the text.
    std::string again = code_and_text(create(dir_ / "d", FT_DIRECTORY));
    EXPECT_EQ(again, "50006 Error creating directory \"" + (dir_ / "d") + "\". File exists.");
    EXPECT_EQ(code_and_text(create(dir_ / "l", FT_SYMBOLIC_LINK)), "-1 The creation of symbolic links is not yet supported.");
    EXPECT_EQ(code_and_text(create(dir_ / "v", FT_VOLATILE_FILE)), "-1 The creation of volatile files is not supported.");
    EXPECT_EQ(code_and_text(create(dir_ / "s", FT_SOCKET)), "-1 The creation of sockets is not supported.");
    // The explicit length 3 takes the name past its NUL byte. Going through create() would have
    // shortened it to "a" and made a file of that name instead of testing the refusal.
    EXPECT_EQ(code_and_text(file_create_typed("a\0b", 3, FT_FILE)), "-1 File name contains a NUL (0) byte.");
    // The parent "missing" does not exist, so this shows that creating a file does not create the
    // directories above it.
    EXPECT_EQ(code_and_text(create(dir_ / "missing/f", FT_FILE)),
              "-1 Could not create file. Error was \"No such file or directory\".");
}

// Deleting a directory removes its files, subdirectories and symbolic links, never what the
// links lead to.
TEST_F(FileSystem, TreeDeleteRemovesLinksNotTheirTargets) {
    // A second temporary directory keeps the link targets outside the tree being deleted. Whatever
    // is still there afterwards was reached by no part of the deletion.
    TempDir outside("filemisc-outside");
    write_file(outside / "target-file", "precious");
    ASSERT_EQ(mkdir((outside / "target-dir").c_str(), 0700), 0);
    write_file(outside / "target-dir/inner", "also precious");

    const std::string tree = dir_ / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0700), 0);
    write_file(tree + "/a", "1");
    write_file(tree + "/sub/deeper/b", "2");
    ASSERT_EQ(symlink((outside / "target-file").c_str(), (tree + "/to-file").c_str()), 0);
    // This link sits one level down and leads to a directory with a file in it. A walk that took
    // it for a subdirectory would go in and delete "inner", which the last check would notice.
    ASSERT_EQ(symlink((outside / "target-dir").c_str(), (tree + "/sub/to-dir").c_str()), 0);
    // A dangling link cannot be examined through its target. The walk has to judge the link
    // itself, or it would fail here or leave the entry behind, and the directory could not be
    // removed.
    ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);
    // A fifo is neither file, directory nor link. It still has to be unlinked, since its directory
    // can only be removed once it is empty.
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(code_and_text(remove_typed(tree + "/", FT_DIRECTORY)), "");   // the trailing '/' is dropped
    EXPECT_FALSE(filemisc_exists(tree));
    EXPECT_EQ(read_file(outside / "target-file"), "precious");
    EXPECT_EQ(read_file(outside / "target-dir/inner"), "also precious");
}

TEST_F(FileSystem, DeleteReportsWhatItCouldNot) {
    std::string missing = dir_ / "missing";
    EXPECT_EQ(code_and_text(remove_typed(missing, FT_FILE)),
              "50005 Error deleting file \"" + missing + "\". No such file or directory.");
    // For a directory the failure comes from opening it for the walk, so the wording differs from
    // the file case. Only the fragment is compared, which leaves the rest of the text free to
    // change.
    std::string text = code_and_text(remove_typed(missing, FT_DIRECTORY));
    EXPECT_NE(text.find("Error opening directory file."), std::string::npos) << text;
    EXPECT_EQ(code_and_text(file_delete_typed("a\0b", 3, FT_FILE)), "-1 File name contains a NUL (0) byte.");
    write_file(dir_ / "gone", "x");
    EXPECT_EQ(code_and_text(remove_typed(dir_ / "gone", FT_FILE)), "");
    EXPECT_FALSE(filemisc_exists(dir_ / "gone"));
}

TEST_F(FileSystem, CopyFileTruncatesTheDestination) {
    // The low byte of i * 7 alone would repeat every 256 bytes, and the i / 1000 term shifts the
    // pattern. Offsets 0 and 256 both hold 0, but offset 1024 holds 7168 + 1, whose low byte is 1.
    // A block copied to the wrong place is therefore likely to show in the comparison.
    std::string data(1200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 1000);
    }
    write_file(dir_ / "src", data);
    // The old destination is 800000 bytes longer than the source. If the copy wrote over it
    // without truncating, a tail of 'x' would remain and the comparison with data would fail.
    write_file(dir_ / "dst", std::string(2000000, 'x'));
    std::string src = dir_ / "src";
    std::string dst = dir_ / "dst";
    EXPECT_EQ(code_and_text(file_copy(src.data(), src.size(), dst.data(), dst.size())), "");
    EXPECT_EQ(read_file(dst), data);
    std::string missing = dir_ / "missing";
    EXPECT_EQ(code_and_text(file_copy(missing.data(), missing.size(), dst.data(), dst.size())),
              "50005 Error opening file \"" + missing + "\". No such file or directory.");
    // The length 3 again carries the NUL into the call. Source and destination each have their own
    // message, so a caller can tell which name was bad.
    EXPECT_EQ(code_and_text(file_copy("a\0b", 3, dst.data(), dst.size())), "-1 Source filename contains a nul.");
    EXPECT_EQ(code_and_text(file_copy(src.data(), src.size(), "a\0b", 3)), "-1 Destination filename contains a nul.");
}

TEST_F(FileSystem, DirectoryCopyCopiesTheTree) {
    const std::string from = dir_ / "A";
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((from + "/sub").c_str(), 0700), 0);
    // No file lies in this directory, so a copy that made directories only when a file needed them
    // would lose it. The stat at the end of the test looks for exactly this one.
    ASSERT_EQ(mkdir((from + "/empty").c_str(), 0700), 0);
    write_file(from + "/one", "1");
    write_file(from + "/sub/two", "22");
    // The destination is given with a trailing '/', which must work just as a plain name does. It
    // does not exist yet, since the copy creates it and refuses one that is already there.
    std::string to = dir_ / "copy/";
    EXPECT_EQ(code_and_text(directory_copy(from.data(), from.size(), to.data(), to.size())), "");
    EXPECT_EQ(read_file(dir_ / "copy/one"), "1");
    EXPECT_EQ(read_file(dir_ / "copy/sub/two"), "22");
    struct stat status;
    EXPECT_EQ(stat((dir_ / "copy/empty").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(FileSystem, DirectoryCopyRefusals) {
    const std::string from = dir_ / "A";
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    // The source ends in "A" and this destination in "a/", yet they count as the same path. The
    // comparison thus ignores both letter case and the trailing '/', even where the file system
    // would hold "a" and "A" side by side.
    std::string same = dir_ / "a/";
    EXPECT_EQ(code_and_text(directory_copy(from.data(), from.size(), same.data(), same.size())),
              "-1 Can't copy " + from + " to itself");
    std::string existing = dir_ / "B";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    write_file(existing + "/mine", "untouched");
    // An existing destination is refused outright, not merged into. The file placed in it
    // beforehand shows that the refusal comes before anything there is changed.
    EXPECT_EQ(code_and_text(directory_copy(from.data(), from.size(), existing.data(), existing.size())),
              "50006 Destination path " + existing + " already exists.");
    EXPECT_EQ(read_file(existing + "/mine"), "untouched");
    std::string missing = dir_ / "missing";
    // Each dir_ / "C" builds its own temporary string. Both live until the end of the full
    // expression, so the pointer stays valid for the whole call.
    EXPECT_EQ(code_and_text(directory_copy(missing.data(), missing.size(), (dir_ / "C").data(), (dir_ / "C").size())),
              "50005 Source path " + missing + " does not exist.");
}

// A tree holding something that cannot be copied leaves no half-made destination behind.
TEST_F(FileSystem, DirectoryCopyRollsBackOnFailure) {
    const std::string from = dir_ / "A";
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((from + "/sub").c_str(), 0700), 0);
    // The order in which a directory lists its entries is not fixed, so "first" and "z" may or may
    // not have been copied when the link is met. The destination has to be gone in either case.
    write_file(from + "/sub/first", "1");
    write_file(from + "/z", "2");
    // The link is what makes the copy fail. It is read relative to "sub", where there is no "z",
    // so it dangles as well, but the error is about it being a link and quotes its bare name, not
    // the full path.
    ASSERT_EQ(symlink("z", (from + "/sub/link").c_str()), 0);
    std::string to = dir_ / "copy";
    EXPECT_EQ(code_and_text(directory_copy(from.data(), from.size(), to.data(), to.size())),
              "50008 \"link\" is a symbolic link.");
    EXPECT_FALSE(filemisc_exists(to));
    EXPECT_EQ(read_file(from + "/sub/first"), "1");   // the source is left alone
}

TEST_F(FileSystem, MakeDirectoriesCreatesTheMissingLevels) {
    ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0700), 0);
    // Only "a" exists, so two levels are missing and one must be accepted as it is. The trailing
    // '/' is required: the same kind of path without it is refused further down.
    ScopedRope path(dir_ / "a/b/c/");
    EXPECT_EQ(code_and_text(file_make_directories(path.r)), "");
    uint8_t flag = 0;
    EXPECT_EQ(code_and_text(file_directory_exists((dir_ / "a/b/c").c_str(), &flag)), "");
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(code_and_text(file_make_directories(path.r)), "");   // already there
    ScopedRope unslashed(dir_ / "x");
    EXPECT_EQ(code_and_text(file_make_directories(unslashed.r)),
              "-1 Invalid directory path \"" + (dir_ / "x") + "\". Path must end with '/'.");
    write_file(dir_ / "file", "x");
    // A regular file stands where a directory is needed. The error names "file/", the level that
    // failed, and not the full path that was asked for.
    ScopedRope through_file(dir_ / "file/d/");
    std::string text = code_and_text(file_make_directories(through_file.r));
    EXPECT_NE(text.find("Unable to create directory \"" + (dir_ / "file/") + "\"."), std::string::npos) << text;
}

TEST_F(FileSystem, DirectoryExistence) {
    // Starts at a value that is neither 0 nor 1, so the check shows that the call really wrote its
    // answer.
    uint8_t flag = 9;
    EXPECT_EQ(code_and_text(file_directory_exists(dir_.path().c_str(), &flag)), "");
    EXPECT_EQ(flag, 1);
    // A missing path is a normal answer here: no error, and the flag is 0. A path that exists but
    // is a regular file is an error instead, as the "Not a directory" case below shows, so callers
    // have to handle three outcomes.
    EXPECT_EQ(code_and_text(file_directory_exists((dir_ / "missing").c_str(), &flag)), "");
    EXPECT_EQ(flag, 0);
    write_file(dir_ / "file", "x");
    std::string text = code_and_text(file_directory_exists((dir_ / "file").c_str(), &flag));
    EXPECT_EQ(text, "50000 Error identifying presence of \"" + (dir_ / "file") + "\". Not a directory.");
    EXPECT_TRUE(directory_is_openable(dir_.path().c_str()));
    EXPECT_FALSE(directory_is_openable((dir_ / "file").c_str()));
}

TEST_F(FileSystem, StatusQueries) {
    write_file(dir_ / "f", "12345");
    // A hard link gives the same inode a second name. The file_same check below relies on it: the
    // two paths differ as text but are one file.
    ASSERT_EQ(link((dir_ / "f").c_str(), (dir_ / "hard").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir_ / "soft").c_str()), 0);
    uint64_t size = 0;
    std::string soft = dir_ / "soft";
    // The third argument decides whether a symbolic link is followed. With true the size is that
    // of "f", 5 bytes. With false it is the link's own, which is the length of its target text, 1.
    EXPECT_EQ(code_and_text(file_get_size(soft.data(), soft.size(), true, &size)), "");
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(code_and_text(file_get_size(soft.data(), soft.size(), false, &size)), "");
    EXPECT_EQ(size, 1u);   // the link itself holds "f"
    // The message can show only the part of the name before the NUL, so the three bytes appear as
    // "a".
    EXPECT_EQ(code_and_text(file_get_size("a\0b", 3, true, &size)), "50003 Nul found in file name \"a\".");
    std::string missing = dir_ / "missing";
    EXPECT_EQ(code_and_text(file_get_size(missing.data(), missing.size(), true, &size)),
              "50005 Can't stat file \"" + missing + "\". No such file or directory.");
    bool link_flag = false;
    EXPECT_EQ(code_and_text(file_is_symlink(soft.c_str(), &link_flag)), "");
    EXPECT_TRUE(link_flag);
    bool same = false;
    EXPECT_EQ(code_and_text(file_same((dir_ / "f").c_str(), (dir_ / "hard").c_str(), &same)), "");
    EXPECT_TRUE(same);
    EXPECT_EQ(code_and_text(file_same((dir_ / "f").c_str(), dir_.path().c_str(), &same)), "");
    EXPECT_FALSE(same);
    // When one of the two paths cannot be examined, the result is an error that names that path,
    // not a plain "different".
    EXPECT_EQ(code_and_text(file_same((dir_ / "f").c_str(), missing.c_str(), &same)),
              "50005 Error processing status of \"" + missing + "\": No such file or directory Internal reference "
                                                                "#2C29BADE.");
    uint64_t change = 0;
    uint64_t modification = 0;
    // The last argument is null because that time is not wanted, and the call still succeeds.
    EXPECT_TRUE(file_get_times((dir_ / "f").c_str(), true, &change, &modification, nullptr));
    // The bound is 10^18. Times in nanoseconds since 1970 passed it in 2001, while the same time
    // in seconds, milliseconds or microseconds would be far below, so the check pins the unit.
    EXPECT_GT(modification, 1000000000ull * 1000000000ull);
    EXPECT_FALSE(file_get_times(missing.c_str(), true, &change, nullptr, nullptr));
}

TEST_F(FileSystem, FileSystemFacts) {
    fs_info_t here;
    fs_info_t shm;
    EXPECT_FALSE(fs_info_init(nullptr));
    ASSERT_TRUE(fs_info_init(&here));
    // One record is prepared with init and the other with clear, and either way it counts as
    // unfilled. Two unfilled records must not match, or a failed lookup could pass for "same file
    // system".
    ASSERT_TRUE(fs_info_clear(&shm));
    EXPECT_FALSE(fs_info_same_file_system(&here, &shm));   // neither is filled
    ASSERT_TRUE(fs_info_ensure(&here, dir_.path().c_str()));
    EXPECT_GT(here.block_size, 0u);
    // The added "/." spells the same directory differently, so the match has to come from the file
    // system and not from comparing path text.
    EXPECT_TRUE(fs_info_path_on_same_file_system(&here, (dir_.path() + "/.").c_str()));
    // The comparison is made only where /dev/shm can be examined. On a system without it, the rest
    // of the test still runs.
    if (fs_info_fill(&shm, "/dev/shm")) {
        EXPECT_FALSE(fs_info_same_file_system(&here, &shm));
    }
    uint64_t block = 0;
    EXPECT_EQ(code_and_text(file_get_block_size(dir_.path().c_str(), &block)), "");
    EXPECT_EQ(block, here.block_size);
    EXPECT_EQ(code_and_text(file_get_block_size((dir_ / "missing").c_str(), &block)),
              "50005 Unable to determine the file system block size. No such file or directory. Internal reference "
              "#27A96FB0.");
    // The variable held the real block size from the successful call before, so reading 0 shows
    // that a failed query clears its output.
    EXPECT_EQ(block, 0u);
    uint64_t free_bytes = 0;
    EXPECT_EQ(code_and_text(file_get_free_space(dir_.path().c_str(), &free_bytes)), "");
    EXPECT_GT(free_bytes, 0u);
    std::string missing = dir_ / "missing";
    EXPECT_EQ(code_and_text(file_get_free_space(missing.c_str(), &free_bytes)),
              "-1 Unable to determine space available on file system at " + missing + ". No such directory " +
                  missing + ".");
}

TEST(FileSystemText, CompressedExtensionsAndTrailingSlashes) {
    // Upper case shows that the extension is matched without regard to case. The next two names
    // show that the extension alone is not enough: ".zip" has nothing before the dot, and "zip"
    // has no dot at all.
    ScopedRope name("backup.TAR.GZ");
    EXPECT_TRUE(file_has_compressed_extension(name.r));
    rope_set_string(name.r, ".zip");
    EXPECT_FALSE(file_has_compressed_extension(name.r));
    rope_set_string(name.r, "zip");
    EXPECT_FALSE(file_has_compressed_extension(name.r));
    ScopedRope slashes("/a/b///");
    rope_strip_trailing_slashes(slashes.r);
    EXPECT_EQ(slashes.text(), "/a/b");
    // A path made only of slashes is stripped to nothing; the root is not kept as "/". A caller
    // that may pass the root has to allow for an empty result.
    rope_set_string(slashes.r, "///");
    rope_strip_trailing_slashes(slashes.r);
    EXPECT_EQ(slashes.text(), "");
}

// A rename between file systems (/dev/shm is one of its own) moves the contents and removes
// the source.
TEST_F(FileSystem, RenameAcrossFileSystemsMovesTheFile) {
    TempDir shm_dir_holder("filemisc-shm");   // a name to borrow
    // Takes the last component of the temporary directory's path and puts it below /dev/shm. The
    // holder's own directory stays empty and is not otherwise used.
    std::string shm = "/dev/shm/" + shm_dir_holder.path().substr(shm_dir_holder.path().rfind('/') + 1);
    // Any failure skips the test, whether /dev/shm is missing, cannot be written or already has
    // that name.
    if (mkdir(shm.c_str(), 0700) != 0) {
        GTEST_SKIP() << "no /dev/shm here";
    }
    fs_info_t a;
    fs_info_t b;
    fs_info_init(&a);
    fs_info_init(&b);
    // The ids are compared only when both lookups succeeded, as || stops at the first true
    // operand. No TempDir owns the directory below /dev/shm, so it has to be removed by hand
    // before the skip leaves the test.
    if (!fs_info_fill(&a, shm.c_str()) || !fs_info_fill(&b, dir_.path().c_str()) || a.fs_id == b.fs_id) {
        rmdir(shm.c_str());
        GTEST_SKIP() << "/dev/shm and the temporary directory share a file system";
    }
    // That is 1572881 bytes, 17 more than a multiple of 524288. A copy that works in power-of-two
    // blocks from 32 bytes up to that size has to handle a short last piece.
    std::string data(3 * 524288 + 17, 'q');
    write_file(shm + "/moved", data);
    std::string from = shm + "/moved";
    std::string to = dir_ / "arrived";
    // The destination already exists, and rename replaces such a file on one file system. The move
    // by copying has to give the same result.
    write_file(to, "old contents that are longer than nothing");
    EXPECT_EQ(code_and_text(file_rename_typed(from.data(), from.size(), to.data(), to.size(), FT_FILE)), "");
    EXPECT_EQ(read_file(to), data);
    EXPECT_FALSE(filemisc_exists(from));

    // Through a file object: its name follows the file.
    write_file(shm + "/object", "through the object");
    file_object_t *file = nullptr;
    ASSERT_EQ(file_open(&file, (shm + "/object").c_str(), FILE_BINARY | FILE_RDONLY | FILE_UNBUFFERED), nullptr);
    // The object was opened under its /dev/shm name. After the move, file_get_name must return the
    // new path, or later operations by name would look for a file that is gone.
    EXPECT_EQ(code_and_text(file_rename(file, (dir_ / "object").c_str())), "");
    EXPECT_STREQ(file_get_name(file), (dir_ / "object").c_str());
    EXPECT_EQ(file_close(file), nullptr);
    EXPECT_EQ(read_file(dir_ / "object"), "through the object");

    // A directory cannot be moved this way: the source stays and nothing is left behind.
    ASSERT_EQ(mkdir((shm + "/d").c_str(), 0700), 0);
    std::string dfrom = shm + "/d";
    std::string dto = dir_ / "d";
    // The text has to hold both the cause, reading the source as a file, and the operation that
    // failed because of it, so the test looks for each fragment separately.
    std::string text = code_and_text(file_rename_typed(dfrom.data(), dfrom.size(), dto.data(), dto.size(), FT_DIRECTORY));
    EXPECT_NE(text.find("Error reading copy source file"), std::string::npos) << text;
    EXPECT_NE(text.find("Error renaming directory"), std::string::npos) << text;
    EXPECT_TRUE(filemisc_exists(dfrom));
    EXPECT_FALSE(filemisc_exists(dto));
    // The order matters: rmdir removes only empty directories, so "d" goes before the one that
    // holds it. The two files moved earlier have already left.
    rmdir(dfrom.c_str());
    rmdir(shm.c_str());
}

TEST_F(FileSystem, ReconstructRecreatesAVanishedName) {
    const std::string path = dir_ / "sub/deeper/data";
    ScopedRope directory(dir_ / "sub/deeper/");
    ASSERT_EQ(code_and_text(file_make_directories(directory.r)), "");
    // Five bytes over 2 MiB, so the contents do not end on a large block boundary and a lost last
    // piece would show.
    std::string data(2 * 1048576 + 5, 'r');
    write_file(path, data);
    file_object_t *file = nullptr;
    // The object stays open across the deletion below. An unlinked file keeps its contents while a
    // descriptor is open on it, and that is what the reconstruction can read from.
    ASSERT_EQ(file_open(&file, path.c_str(), FILE_BINARY | FILE_RDWR | FILE_UNBUFFERED), nullptr);
    // Starts as true, so the first call has to write false for the check to pass. The second call
    // then has to turn it back to true.
    bool done = true;
    EXPECT_EQ(code_and_text(file_reconstruct(file, &done)), "");
    EXPECT_FALSE(done);   // the name is still there

    ScopedRope top(dir_ / "sub/");
    // Deletes the whole "sub" tree and not just the file, so both parent directories vanish too.
    // Reconstruction has to bring them back before it can create the name.
    ASSERT_EQ(code_and_text(file_delete_typed(rope_get_data(top.r), rope_get_length(top.r), FT_DIRECTORY)), "");
    EXPECT_FALSE(filemisc_exists(path));
    EXPECT_EQ(code_and_text(file_reconstruct(file, &done)), "");
    EXPECT_TRUE(done);
    EXPECT_EQ(read_file(path), data);
    EXPECT_EQ(file_close(file), nullptr);
}

TEST_F(FileSystem, BulkRollbackRemovesDirectoriesWithTheirContents) {
    // The records only point to these ropes. The test still owns them after the rollback and
    // destroys them itself at the end.
    rope_t *first = rope_create((dir_ / "bulk1").c_str());
    rope_t *second = rope_create((dir_ / "bulk2").c_str());
    file_allocation_t records[2] = {{first, 10, FT_FILE}, {second, 0, FT_DIRECTORY}};
    ASSERT_EQ(mkdir((dir_ / "bulk2").c_str(), 0700), 0);
    // With a file inside, the directory cannot be removed by a plain rmdir. The rollback has to
    // use the type in the record and delete the contents first.
    write_file(dir_ / "bulk2/inside", "x");
    write_file(dir_ / "bulk1", "y");
    file_delete_allocated(records, 0, 2);
    EXPECT_FALSE(filemisc_exists(dir_ / "bulk1"));
    EXPECT_FALSE(filemisc_exists(dir_ / "bulk2"));
    rope_destroy(first);
    rope_destroy(second);
}

}  // namespace
