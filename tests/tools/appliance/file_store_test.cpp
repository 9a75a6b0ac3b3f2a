// The appliance's record of each file's BLOBs: tags must be held before they are reported,
// later reports override earlier ranges, uncovered ranges are holes, and everything
// survives a restart of the appliance (it is read back from disk).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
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

    // The holds of the released maps, together.
    uint32_t released_holds() const {
        uint32_t holds = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir / "files/released")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) holds += line.rfind("hold ", 0) == 0 ? 1 : 0;
        }
        return holds;
    }
    // The one file's map.
    std::string only_map() const {
        std::string found;
        for (const auto &entry : std::filesystem::directory_iterator(dir / "files"))
            if (entry.path().extension() == ".map") found = entry.path().string();
        return found;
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
    EXPECT_EQ(store.remove(path, {}), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(store.extents_of(path).empty()) << "the extents went with the file";
    EXPECT_EQ(store.remove(path, {}), MI_STS_ENOENT);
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

// A removal takes the name away before any reference: each hold leaves the released map
// before its reference is given back; a failure stops there with the rest kept, and the next
// start gives the rest back.
TEST_F(FileStoreTest, RemovalGivesBackEveryHoldAfterTheNameWent) {
    {
        FileStore store(share, dir.path());
        uint64_t h = open(store);
        for (const char *tag : {A, A, B}) ASSERT_EQ(store.hold(h, tag), 0);
        ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
        std::vector<std::string> given;
        std::vector<uint32_t> left;
        auto give_back = [&](const std::string &tag) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "a reference went while the name was there";
            EXPECT_TRUE(store.holds_of(path).empty()) << "the file's map went with its name";
            left.push_back(released_holds());
            given.push_back(tag);
            return given.size() == 2 ? MI_STS_ESERVER : 0;
        };
        EXPECT_EQ(store.remove(path, give_back), 0) << "the name is gone";
        EXPECT_EQ(given, (std::vector<std::string>{A, A}));
        EXPECT_EQ(left, (std::vector<uint32_t>{2, 1})) << "each hold left the map first";
        EXPECT_EQ(released_holds(), 1u);
    }
    FileStore again(share, dir.path());
    again.recover_removals();
    std::vector<std::string> given;
    EXPECT_EQ(again.release_removed([&](const std::string &tag) {
        given.push_back(tag);
        return 0;
    }), 1u);
    EXPECT_EQ(given, (std::vector<std::string>{B}));
    EXPECT_EQ(released_holds(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
    EXPECT_EQ(again.release_removed([](const std::string &) { return 0; }), 0u) << "given back once";
}

// What a crash leaves of a removal, at each of its steps, and what the next start makes of it:
// the file kept with its map and holds, or gone with every reference given back.
TEST_F(FileStoreTest, AStartSettlesRemovalsCutShort) {
    struct Case {
        const char *name;
        bool linked, name_gone, map_gone;
        bool file_kept;
    };
    const Case cases[] = {
        {"nothing done", false, false, false, true},
        {"released map made", true, false, false, true},
        {"name gone", true, true, false, false},
        {"map's first name gone", true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "files");
        std::filesystem::remove_all(share);
        std::filesystem::create_directories(share);
        {
            FileStore store(share, dir.path());
            uint64_t h = open(store);
            ASSERT_EQ(store.hold(h, A), 0);
            ASSERT_EQ(store.hold(h, B), 0);
            ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
        }
        const std::string map = only_map();
        const std::string released = dir / ("files/released/0badc0de-1~" + map.substr(map.rfind('/') + 1));
        if (c.linked) {
            ASSERT_EQ(::link(map.c_str(), released.c_str()), 0);
        }
        if (c.name_gone) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        if (c.map_gone) {
            ASSERT_EQ(::unlink(map.c_str()), 0);
        }
        kestran::test::write_file(dir / "files/released/0badc0de-2~x.map.tmp", "hold AAAA\n");   // a cut rewrite

        FileStore store(share, dir.path());
        store.recover_removals();
        std::vector<std::string> given;
        store.release_removed([&](const std::string &tag) {
            given.push_back(tag);
            return 0;
        });
        EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
        EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
        if (c.file_kept) {
            EXPECT_TRUE(given.empty());
            EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{A, 1}, {B, 1}}));
            EXPECT_EQ(store.extents_of(path).size(), 1u);
        } else {
            EXPECT_EQ(given, (std::vector<std::string>{A, B}));
            EXPECT_FALSE(std::filesystem::exists(map)) << "a file made again under the name would take it";
        }
    }
}

}  // namespace
