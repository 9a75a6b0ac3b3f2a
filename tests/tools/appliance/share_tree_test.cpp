// The appliance's share tree: how "generic:/" names map below the share's directory (and
// never out of it), and open directories read by offset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/share_tree.h"

namespace {

using appliance::ShareTree;
using kestran::test::TempDir;
using kestran::test::write_file;

// Each case resolves one name against a tree rooted at /srv/shares/db2 whose share is called
// "db2". The share's name is replaced by that root and the rest is tidied: "generic:/db2/a/./b/"
// loses its "." and its last slash and gives /srv/shares/db2/a/b.
TEST(ShareTree, ResolvesNamesInsideTheShareOnly) {
    ShareTree tree("/srv/shares/db2", "db2");
    struct Case {
        const char *name;
        int32_t status;
        const char *path;
    };
    // "db2x" shows that the share's name must match as a whole component, not as a prefix. A ".."
    // is refused outright with MI_STS_EINVAL, while another share's name gets
    // MI_STS_EINVALID_STORAGE.
    const Case cases[] = {
        {"generic:/db2//db2-0-0-3/H", 0, "/srv/shares/db2/db2-0-0-3/H"},
        {"generic:/db2/a/./b/", 0, "/srv/shares/db2/a/b"},
        {"generic:/db2", 0, "/srv/shares/db2"},
        {"generic:/db2/", 0, "/srv/shares/db2"},
        {"generic:/other/a", MI_STS_EINVALID_STORAGE, ""},
        {"generic:/db2x/a", MI_STS_EINVALID_STORAGE, ""},
        {"generic:/db2/a/../../escape", MI_STS_EINVAL, ""},
        {"generic:/db2/..", MI_STS_EINVAL, ""},
        {"/db2/a", MI_STS_EINVAL, ""},
        {nullptr, MI_STS_EINVAL, ""},
    };
    for (const Case &c : cases) {
        std::string path;
        EXPECT_EQ(tree.resolve(c.name, path), c.status) << (c.name ? c.name : "(null)");
        // The path is compared only on success; what a refused name leaves in it is not checked.
        if (c.status == 0) { EXPECT_EQ(path, c.path) << c.name; }
    }
}

// A link inside the share may exist (clients make them), but no name leads through one:
// neither a link above the last component nor a directory link opened for listing.
TEST(ShareTree, NamesNeverLeadThroughALink) {
    TempDir dir{"kestran-share-tree"};
    TempDir outside{"kestran-outside"};
    std::filesystem::create_directories(dir / "a");
    // The link's target is a directory that exists, so the refusals below come from the link
    // itself and not from a dangling target.
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "a/out").c_str()), 0);
    ShareTree tree(dir.path(), "db2");
    std::string path;
    EXPECT_EQ(tree.resolve("generic:/db2/a/out", path), 0) << "the link itself";
    EXPECT_EQ(path, dir / "a/out");
    EXPECT_EQ(tree.resolve("generic:/db2/a/out/x", path), MI_STS_EINVAL);
    // Here the link stands two levels above the last component, so checking the direct parent
    // alone would not be enough.
    EXPECT_EQ(tree.resolve("generic:/db2/a/out/x/y", path), MI_STS_EINVAL);
    EXPECT_EQ(tree.resolve("generic:/db2/missing/x", path), 0) << "what does not exist fails later";
    uint64_t handle = 0;
    EXPECT_NE(tree.open_directory(dir / "a/out", handle), 0);
    // The refused open must not leave a directory counted as open.
    EXPECT_EQ(tree.open_directories(), 0u);
}

// The snapshot holds six entries in order: ".", "..", "a", "b", "c", "sub". Offsets count entries,
// so reading four from 0 continues at 4, and the read from 4 returns the last two and sets the
// next offset to 0.
TEST(ShareTree, DirectoriesAreSnapshotsReadByOffset) {
    TempDir dir{"kestran-share-tree"};
    for (const char *name : {"b", "a", "c"}) write_file(dir / name, "x");
    std::filesystem::create_directory(dir / "sub");
    ShareTree tree(dir.path(), "db2");
    uint64_t handle = 0;
    ASSERT_EQ(tree.open_directory(dir.path(), handle), 0);
    EXPECT_NE(handle, 0u);
    // Were it listed, "later" would sort between "c" and "sub", and the second read would return
    // three entries instead of two.
    write_file(dir / "later", "not in the snapshot");

    std::vector<ShareTree::Entry> entries;
    // Starts at a value no read here returns, so that a read which never sets it is noticed.
    uint64_t next = 99;
    ASSERT_EQ(tree.read_directory(handle, 0, 4, entries, next), 0);
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(next, 4u);
    EXPECT_TRUE(S_ISDIR(entries[0].attributes.mode));
    EXPECT_TRUE(S_ISREG(entries[2].attributes.mode));
    EXPECT_EQ(entries[2].attributes.size, 1u);

    // The same vector is passed again: a read replaces its contents rather than appending to them.
    ASSERT_EQ(tree.read_directory(handle, 4, 4, entries, next), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_EQ(next, 0u) << "nothing follows";
    ASSERT_EQ(tree.read_directory(handle, 6, 4, entries, next), 0);
    EXPECT_TRUE(entries.empty()) << "exactly at the end";
    EXPECT_EQ(tree.read_directory(handle, 7, 4, entries, next), 6) << "beyond the end";

    EXPECT_EQ(tree.open_directories(), 1u);
    EXPECT_EQ(tree.close_directory(handle), 0);
    // Once closed, a handle is refused both for a second close and for reading.
    EXPECT_EQ(tree.close_directory(handle), MI_STS_EINVAL);
    EXPECT_EQ(tree.read_directory(handle, 0, 4, entries, next), MI_STS_EINVAL);
    EXPECT_EQ(tree.open_directory(dir / "missing", handle), MI_STS_ENOENT);
    EXPECT_EQ(tree.open_directory(dir / "a", handle), ENOTDIR);
}

// An entry the snapshot cannot look at (here: its full name is longer than a path may be) is
// left out; the directory's other entries are still listed.
TEST(ShareTree, AnEntryThatCannotBeExaminedIsLeftOut) {
    TempDir dir{"kestran-share-tree"};
    // Each round adds 251 characters, a slash and 250 letters. From a 30-character temporary path,
    // 16 rounds give 4046: "/short" makes 4052, within Linux's 4096-byte path limit, but the
    // 250-letter name makes 4297, beyond it.
    std::filesystem::path deep = dir.path();
    while (deep.native().size() < 3900) deep /= std::string(250, 'd');
    std::filesystem::create_directories(deep);
    int fd = ::open(deep.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const std::string &name : {std::string("short"), std::string(250, 'n')}) {
        // Created relative to the open directory, because the long name's full path would be
        // refused; the name alone is within the usual 255-byte limit for one component.
        int file = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(file, 0) << name.size();
        ::close(file);
    }
    ::close(fd);
    ShareTree tree(dir.path(), "db2");
    uint64_t handle = 0;
    ASSERT_EQ(tree.open_directory(deep, handle), 0);
    std::vector<ShareTree::Entry> entries;
    uint64_t next = 0;
    // Room for ten entries, so one read shows the whole listing, and the entry left out does not
    // turn the status into an error.
    ASSERT_EQ(tree.read_directory(handle, 0, 10, entries, next), 0);
    std::vector<std::string> names;
    for (const auto &e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "short"}));
    // Leave nothing behind that the temporary directory's clean-up cannot reach by name.
    fd = ::open(deep.c_str(), O_DIRECTORY | O_RDONLY);
    // Removed relative to the directory for the same reason it was created that way.
    EXPECT_EQ(::unlinkat(fd, std::string(250, 'n').c_str(), 0), 0);
    ::close(fd);
}

}  // namespace
