// The appliance's record of each file's BLOBs: tags must be held before they are reported,
// later reports override earlier ranges, uncovered ranges are holes, and everything
// survives a restart of the appliance (it is read back from disk).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

namespace {

using appliance::FileStore;
using kestran::test::TempDir;

constexpr const char *A = "AAAA";
constexpr const char *B = "BBBB";

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(share);
        path = share + "/piece";
    }
    uint64_t open(FileStore &store, uint32_t flags = MI_OPEN_WRITE | MI_OPEN_CREATE) {
        uint64_t handle = 0;
        EXPECT_EQ(store.open(path, flags, 0600, handle), 0);
        return handle;
    }
    struct Answer {
        std::string tag;
        uint64_t blob_offset, length;
    };
    Answer extent(FileStore &store, uint64_t handle, uint64_t offset) {
        Answer a{};
        EXPECT_EQ(store.extent(handle, offset, a.tag, a.blob_offset, a.length), 0);
        return a;
    }

    TempDir dir{"kestran-file-store"};
    std::string share = dir / "shares/db2";
    std::string path;
};

TEST_F(FileStoreTest, ReportsNeedAHeldTagAndDropsNeedAHoldingFile) {
    FileStore store(share, dir.path());
    uint64_t h = open(store);
    EXPECT_EQ(store.report(h, 0, A, 0, 100), MI_STS_EINVAL) << "not held";
    EXPECT_EQ(store.hold(h, "a1b"), MI_STS_EINVAL) << "odd length";
    EXPECT_EQ(store.hold(h, "XYZW"), MI_STS_EINVAL) << "not hexadecimal";
    EXPECT_EQ(store.drop(h, A), MI_STS_ENOENT);
    EXPECT_EQ(store.hold(h, "aaaa"), 0);
    EXPECT_EQ(store.report(h, 0, A, 0, 100), 0) << "tags compare in upper case";
    EXPECT_EQ(store.drop(h, A), 0);
    EXPECT_EQ(store.report(h, 0, "FFFF", 0, 100), MI_STS_EINVAL);
    EXPECT_EQ(store.close(h), 0);
    EXPECT_EQ(store.close(h), MI_STS_EINVAL);
    uint64_t reader = open(store, MI_OPEN_READ);
    EXPECT_EQ(store.hold(reader, B), MI_STS_EINVAL) << "a file open for reading holds nothing";
}

TEST_F(FileStoreTest, LaterReportsOverrideAndGapsAreHoles) {
    {
        FileStore store(share, dir.path());
        uint64_t h = open(store);
        ASSERT_EQ(store.hold(h, A), 0);
        ASSERT_EQ(store.hold(h, B), 0);
        ASSERT_EQ(store.report(h, 0, A, 0, 1000), 0);
        ASSERT_EQ(store.report(h, 2000, A, 1000, 500), 0);
        ASSERT_EQ(store.report(h, 400, B, 0, 200), 0);   // inside the first extent
        EXPECT_EQ(std::filesystem::file_size(path), 2500u) << "the share's file shows the length";
    }
    FileStore store(share, dir.path());   // read back from disk
    uint64_t h = open(store, MI_OPEN_READ);
    struct Case {
        uint64_t offset;
        const char *tag;
        uint64_t blob_offset, length;
    };
    const Case cases[] = {
        {0, A, 0, 400},      {399, A, 399, 1},  {400, B, 0, 200},   {650, A, 650, 350},
        {1000, "", 0, 1000}, {1999, "", 0, 1}, {2100, A, 1100, 400}, {2500, "", 0, 0},
    };
    for (const Case &c : cases) {
        Answer a = extent(store, h, c.offset);
        EXPECT_EQ(a.tag, c.tag) << c.offset;
        EXPECT_EQ(a.blob_offset, c.blob_offset) << c.offset;
        EXPECT_EQ(a.length, c.length) << c.offset;
    }
    EXPECT_EQ(store.extents_of(path).size(), 4u);
    EXPECT_EQ(store.tags_of(path).size(), 2u);
    store.forget(path);
    EXPECT_TRUE(store.extents_of(path).empty());
}

TEST_F(FileStoreTest, OpenFollowsTheFlags) {
    FileStore store(share, dir.path());
    uint64_t h = 0;
    EXPECT_EQ(store.open(path, MI_OPEN_READ, 0600, h), MI_STS_ENOENT);
    EXPECT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, h), 0);
    EXPECT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, h), MI_STS_EEXIST);
    EXPECT_EQ(store.open(share, MI_OPEN_READ, 0600, h), MI_STS_EINVAL) << "a directory is no file";
    EXPECT_EQ(store.open_files(), 1u);
}

// A cut drops the extents beyond the new length and shortens the one across it; the file's
// held tags stay. A longer length leaves a hole at the end.
TEST_F(FileStoreTest, TruncateCutsTheExtents) {
    FileStore store(share, dir.path());
    uint64_t h = open(store);
    ASSERT_EQ(store.hold(h, A), 0);
    ASSERT_EQ(store.report(h, 0, A, 0, 1000), 0);
    ASSERT_EQ(store.report(h, 1000, A, 1000, 1000), 0);
    ASSERT_EQ(store.report(h, 3000, A, 2000, 500), 0);
    std::string by_handle;
    ASSERT_EQ(store.path_of(h, by_handle), 0);
    EXPECT_EQ(by_handle, path);
    EXPECT_EQ(store.path_of(h + 1, by_handle), MI_STS_EINVAL);

    ASSERT_EQ(store.truncate(path, 1500), 0);
    auto extents = store.extents_of(path);
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[1].offset, 1000u);
    EXPECT_EQ(extents[1].length, 500u);
    EXPECT_EQ(std::filesystem::file_size(path), 1500u);
    EXPECT_EQ(store.tags_of(path).size(), 1u);
    EXPECT_EQ(extent(store, h, 1500).length, 0u) << "the end of the file";

    ASSERT_EQ(store.truncate(path, 4000), 0);
    EXPECT_EQ(store.extents_of(path).size(), 2u);
    Answer hole = extent(store, h, 1500);
    EXPECT_EQ(hole.tag, "");
    EXPECT_EQ(hole.length, 2500u);

    EXPECT_EQ(store.truncate(share + "/missing", 0), MI_STS_ENOENT);
    EXPECT_EQ(store.truncate(path, UINT64_MAX), EINVAL);
    ASSERT_EQ(::symlink(path.c_str(), (share + "/link").c_str()), 0);
    EXPECT_EQ(store.truncate(share + "/link", 0), ELOOP) << "a link is never followed";
    EXPECT_EQ(std::filesystem::file_size(path), 4000u);
}

// Holds are counted: a tag held twice repeats its line, a drop takes one, and a map written
// when holds were a set reads as one hold a line.
TEST_F(FileStoreTest, HoldsAreCounted) {
    FileStore store(share, dir.path());
    uint64_t h = open(store);
    ASSERT_EQ(store.hold(h, A), 0);
    ASSERT_EQ(store.hold(h, "aaaa"), 0);
    ASSERT_EQ(store.hold(h, B), 0);
    EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{A, 2}, {B, 1}}));
    ASSERT_EQ(store.drop(h, A), 0);
    EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{A, 1}, {B, 1}}));
    FileStore again(share, dir.path());
    EXPECT_EQ(again.holds_of(path), (std::map<std::string, uint32_t>{{A, 1}, {B, 1}})) << "read back from disk";
}

// Each hold leaves the map before its reference is given back; a failure stops there with the
// rest kept, and a later call gives the rest back.
TEST_F(FileStoreTest, ReleaseGivesBackEveryHoldInTurn) {
    FileStore store(share, dir.path());
    uint64_t h = open(store);
    for (const char *tag : {A, A, B}) ASSERT_EQ(store.hold(h, tag), 0);
    std::vector<std::string> given;
    std::vector<uint32_t> left_in_map;
    auto give_back = [&](const std::string &tag) {
        uint32_t held = 0;
        for (const auto &[t, n] : store.holds_of(path)) held += n;
        left_in_map.push_back(held);
        given.push_back(tag);
        return given.size() == 2 ? MI_STS_ESERVER : 0;
    };
    EXPECT_EQ(store.release_holds(path, give_back), MI_STS_ESERVER);
    EXPECT_EQ(given, (std::vector<std::string>{A, A}));
    EXPECT_EQ(left_in_map, (std::vector<uint32_t>{2, 1})) << "the hold left the map first";
    EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{B, 1}}));
    EXPECT_EQ(store.release_holds(path, give_back), 0);
    EXPECT_EQ(given, (std::vector<std::string>{A, A, B}));
    EXPECT_TRUE(store.holds_of(path).empty());
    EXPECT_EQ(store.release_holds(share + "/never-held", give_back), 0);
}

}  // namespace
