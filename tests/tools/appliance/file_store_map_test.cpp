// A file's map of its BLOBs: tags must be held before they are reported, later reports override
// earlier ranges, ranges skipped or added by a truncation are holes, everything survives a
// restart of the appliance (it is read back from disk), and a file whose map is lost or damaged
// fails its read instead of reading as zeros.
#include <gtest/gtest.h>

#include "tests/tools/appliance/file_store_fixture.h"

namespace {

using namespace kestran::test::file_store;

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
        ASSERT_EQ(store.report(h, 1200, B, 0, 300), 0);  // inside the hole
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
        {0, A, 0, 400},     {399, A, 399, 1},  {400, B, 0, 200},     {650, A, 650, 350}, {1000, "", 0, 200},
        {1200, B, 0, 300},  {1500, "", 0, 500}, {1999, "", 0, 1},    {2100, A, 1100, 400}, {2500, "", 0, 0},
    };
    for (const Case &c : cases) {
        Answer a = extent(store, h, c.offset);
        EXPECT_EQ(a.tag, c.tag) << c.offset;
        EXPECT_EQ(a.blob_offset, c.blob_offset) << c.offset;
        EXPECT_EQ(a.length, c.length) << c.offset;
    }
    EXPECT_EQ(store.extents_of(path).size(), 7u) << "five extents and two holes";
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
    EXPECT_EQ(store.extents_of(path).size(), 3u) << "two extents and the hole";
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

// The map as written now: its version first, then the file it belongs to (its share path,
// escaped where a byte would end the word), a hold a line, the records in file order, and the
// line that closes it with the CRC-32 of what comes before (the figures are zlib's crc32 of the
// lines before the end line). Maps of versions 2 and 3 read as written; a version-2 map with a
// line of version 3 is refused.
TEST_F(FileStoreTest, AMapIsVersionedNamesItsFileAndIsClosedByItsCrc) {
    FileStore store(share, dir.path());
    uint64_t h = open(store);
    ASSERT_EQ(store.hold(h, A), 0);
    ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
    ASSERT_EQ(store.truncate(path, 150), 0);
    EXPECT_EQ(kestran::test::read_file(only_map()),
              "map 5\nfile /piece\nhold AAAA\nextent 0 100 AAAA 0\nhole 100 50\nend 02c09fc8\n");

    path = share + "/a b%c";
    h = open(store);
    ASSERT_EQ(store.hold(h, A), 0);
    ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
    ASSERT_EQ(store.hold(h, B), 0);
    ASSERT_EQ(store.truncate(path, 0), 0);
    const std::string map = dir / "files/%2Fa b%25c.map";
    EXPECT_EQ(kestran::test::read_file(map), "map 5\nfile /a%20b%25c\nunsure BBBB\nreplaced AAAA\nend 24e1eaaf\n");

    kestran::test::write_file(map, "map 3\nunsure BBBB\nreplaced AAAA\nend 4d87e01e\n");
    EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{A, 1}, {B, 1}})) << "a version-3 map reads";
    kestran::test::write_file(map, "map 2\nunsure BBBB\nreplaced AAAA\nend 4c321d03\n");
    EXPECT_TRUE(store.holds_of(path).empty()) << "an unsure line in a version-2 map is no record";
}

// Two files of the same length whose maps were swapped (a copy of the maps' directory from
// another moment, a map written to the wrong name): each map is whole, and each names the other
// file, so neither serves the other's bytes: the reads fail naming the file the map belongs to,
// the start lists both, and a file whose map is its own still reads. The holds still count for
// the settling and a removal, and a released map is read for its holds whatever file it names.
TEST_F(FileStoreTest, AMapNamingAnotherFileIsRefused) {
    const std::string other = share + "/other", kept = share + "/kept";
    CountingStore counts;
    {
        FileStore store(share, dir.path());
        for (const auto &[file, tag] : {std::pair{path, A}, {other, B}, {kept, A}}) {
            uint64_t h = 0;
            ASSERT_EQ(store.open(file, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, h), 0);
            ASSERT_EQ(store.hold(h, tag), 0);
            ASSERT_EQ(store.report(h, 0, tag, 0, 100), 0);
            ASSERT_EQ(store.close(h), 0);
            ++counts.refs[tag];
        }
    }
    const std::string map_a = dir / "files/%2Fpiece.map", map_b = dir / "files/%2Fother.map";
    const std::string text_a = kestran::test::read_file(map_a);
    kestran::test::write_file(map_a, kestran::test::read_file(map_b));
    kestran::test::write_file(map_b, text_a);

    FileStore store(share, dir.path());
    std::map<std::string, std::string> unservable;
    for (const FileStore::Unservable &file : store.unservable_files()) unservable[file.host_path] = file.problem;
    EXPECT_EQ(unservable, (std::map<std::string, std::string>{{path, "its map is another file's, /other"},
                                                              {other, "its map is another file's, /piece"}}));
    for (const std::string &file : {path, other}) {
        uint64_t h = 0;
        ASSERT_EQ(store.open(file, MI_OPEN_READ, 0600, h), 0);
        Answer a{};
        std::string problem;
        EXPECT_EQ(store.extent(h, 0, a.tag, a.blob_offset, a.length, &problem), EIO) << file;
        EXPECT_NE(problem.find("another file's"), std::string::npos) << problem;
    }
    uint64_t h = 0;
    ASSERT_EQ(store.open(kept, MI_OPEN_READ, 0600, h), 0);
    EXPECT_EQ(extent(store, h, 0).tag, A);
    // The settling counts every map's holds; a removal gives back what the released map holds.
    EXPECT_EQ(store.settle(counts.count(), counts.give_back()).problem, "");
    EXPECT_TRUE(counts.given.empty());
    EXPECT_EQ(store.remove(path, counts.give_back()), 0);
    EXPECT_EQ(counts.given, (std::vector<std::string>{B})) << "the map there held B";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
}

// Each way a map can be lost or damaged, and what a read and the start's check make of it. A
// versioned map is whole or unreadable; one written before versions reads where its extents
// cover the file and fails where they do not.
TEST_F(FileStoreTest, AFileThatLostWhereItsBytesAreFailsItsReadAndIsListedAtStart) {
    using Damage = std::function<void(const std::string &map)>;
    const auto write = [](const std::string &text) {
        return [text](const std::string &map) { kestran::test::write_file(map, text); };
    };
    const auto edit = [](const std::string &from, const std::string &to) {
        return [from, to](const std::string &map) {
            std::string text = kestran::test::read_file(map);
            ASSERT_NE(text.find(from), std::string::npos);
            kestran::test::write_file(map, text.replace(text.find(from), from.size(), to));
        };
    };
    struct Case {
        const char *name;
        Damage damage;
        uint64_t offset;     // read here
        int32_t status;      // what the read answers
        const char *problem; // what the start says of the file; "" nothing
        bool start_reads;    // offset 0 still reads
    };
    const Case cases[] = {
        {"untouched", [](const std::string &) {}, 1500, 0, "", true},
        {"map deleted", [](const std::string &map) { std::filesystem::remove(map); }, 0, EIO,
         "its map is missing", false},
        {"a directory in its place",
         [](const std::string &map) {
             std::filesystem::remove(map);
             std::filesystem::create_directory(map);
         },
         0, EIO, "its map is unreadable: Is a directory", false},
        {"cut short",
         [](const std::string &map) {
             const std::string text = kestran::test::read_file(map);
             kestran::test::write_file(map, text.substr(0, text.find("extent 2000")));
         },
         0, EIO, "its map is unreadable: cut short", false},
        {"a line removed", edit("hole 1000 1000\n", ""), 0, EIO, "its end line does not match", false},
        {"extent shortened", edit("extent 2000 500", "extent 2000 400"), 0, EIO,
         "its map is unreadable: its end line does not match", false},
        {"a later version", edit("map 5", "map 6"), 0, EIO, "a version this appliance does not know", false},
        {"old map, whole", write("hold AAAA\nextent 0 1000 AAAA 0\nextent 1000 1500 AAAA 1000\n"), 1500, 0, "", true},
        {"old map, extent removed", write("hold AAAA\nextent 0 1000 AAAA 0\n"), 1500, EIO,
         "no extent covers bytes 1000 to 2499 of 2500", true},
        {"old map, extent shortened", write("hold AAAA\nextent 0 1000 AAAA 0\nextent 1000 900 AAAA 1000\n"), 2200,
         EIO, "no extent covers bytes 1900 to 2499 of 2500", true},
        {"old map, a line that is no record", write("hold AAAA\nextent 0 1000\n"), 0, EIO, "line 2 is no record",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        {
            FileStore store(share, dir.path());
            uint64_t h = open(store);
            ASSERT_EQ(store.hold(h, A), 0);
            ASSERT_EQ(store.report(h, 0, A, 0, 1000), 0);
            ASSERT_EQ(store.report(h, 2000, A, 1000, 500), 0);   // a hole before it
            ASSERT_EQ(store.close(h), 0);
        }
        ASSERT_NO_FATAL_FAILURE(c.damage(only_map()));
        FileStore store(share, dir.path());
        const std::vector<FileStore::Unservable> unservable = store.unservable_files();
        if (*c.problem == '\0') {
            EXPECT_TRUE(unservable.empty());
        } else {
            ASSERT_EQ(unservable.size(), 1u);
            EXPECT_EQ(unservable[0].host_path, path);
            EXPECT_NE(unservable[0].problem.find(c.problem), std::string::npos) << unservable[0].problem;
        }
        uint64_t h = open(store, MI_OPEN_READ);
        Answer a{};
        std::string problem;
        EXPECT_EQ(store.extent(h, c.offset, a.tag, a.blob_offset, a.length, &problem), c.status);
        EXPECT_EQ(problem.empty(), c.status == 0) << problem;
        if (c.status == 0) {
            EXPECT_NE(a.length, 0u) << "a read never ends early";
        }
        EXPECT_EQ(store.extent(h, 0, a.tag, a.blob_offset, a.length), c.start_reads ? 0 : EIO);
        EXPECT_TRUE(std::filesystem::exists(path)) << "nothing is removed";
    }
}

// Without a map a file is empty while it has no length or is being written; a file that has a
// length and no writer has lost its map. A truncation adds a hole, and leaves what was lost
// lost.
TEST_F(FileStoreTest, AFileWithoutAMapIsEmptyOnlyWithoutLengthOrWhileWritten) {
    FileStore store(share, dir.path());
    uint64_t writer = open(store);
    // Each look opens a reader of its own: a reader keeps what it opened.
    const auto read_at = [&](uint64_t offset, Answer &a) {
        const uint64_t reader = open(store, MI_OPEN_READ);
        const int32_t status = store.extent(reader, offset, a.tag, a.blob_offset, a.length);
        EXPECT_EQ(store.close(reader), 0);
        return status;
    };
    Answer a{};
    EXPECT_EQ(read_at(0, a), 0);
    EXPECT_EQ(a.length, 0u) << "a new file";
    kestran::test::write_file(path, std::string(10, 'x'));
    EXPECT_EQ(read_at(0, a), 0);
    EXPECT_EQ(a.length, 0u) << "a file being written";
    ASSERT_EQ(store.close(writer), 0);
    EXPECT_EQ(read_at(0, a), EIO);
    EXPECT_EQ(store.unservable_files().size(), 1u);
    ASSERT_EQ(store.truncate(path, 20), 0);
    EXPECT_EQ(read_at(15, a), 0);
    EXPECT_EQ(a.tag, "");
    EXPECT_EQ(a.length, 5u);
    EXPECT_EQ(read_at(0, a), EIO) << "the first ten bytes stay lost";
}

}  // namespace
