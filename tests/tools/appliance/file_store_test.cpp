// The appliance's record of each file's BLOBs: tags must be held before they are reported,
// later reports override earlier ranges, ranges skipped or added by a truncation are holes,
// everything survives a restart of the appliance (it is read back from disk), and a file whose
// map is lost or damaged fails its read instead of reading as zeros.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/file_store.h"

namespace {

using appliance::FileStore;
using kestran::test::TempDir;

constexpr const char *A = "AAAA";
constexpr const char *B = "BBBB";
constexpr const char *C = "CCCC";
constexpr const char *D = "DDDD";

// The store's reference counts, as the file store gives references back and settles its
// doubts with them. A reference given back that the store no longer counts is the fault of
// giving one back twice: it would have taken another file's.
struct CountingStore {
    std::map<std::string, int64_t> refs;
    std::vector<std::string> given;
    std::vector<std::string> beyond;   // given back while the count was 0
    FileStore::GiveBack give_back() {
        return [this](const std::string &tag) {
            given.push_back(tag);
            if (refs[tag] == 0) beyond.push_back(tag);
            else --refs[tag];
            return 0;
        };
    }
    FileStore::CountOf count() {
        return [this](const std::string &tag) { return refs[tag]; };
    }
};

// What the appliance does with its files at start, with `store` serving.
void start_with(FileStore &files, CountingStore &store) {
    files.recover_removals();
    files.finish_unfinished();
    const FileStore::Settled settled = files.settle(store.count(), store.give_back());
    EXPECT_EQ(settled.problem, "");
    files.release_removed(store.give_back());
}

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

    // The lines of one kind ("hold ", "unsure ") of the released maps, together.
    uint32_t released_lines(const char *kind) const {
        uint32_t lines = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir / "files/released")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) lines += line.rfind(kind, 0) == 0 ? 1 : 0;
        }
        return lines;
    }
    // No maps and an empty share, for the next case of a table.
    void start_afresh() const {
        std::filesystem::remove_all(dir / "files");
        std::filesystem::remove_all(share);
        std::filesystem::create_directories(share);
    }
    // The file at `path` written whole: its 100 bytes in one extent of A, which the store counts
    // once.
    void write_first_copy(FileStore &store, CountingStore &counts) {
        const uint64_t h = open(store);
        ASSERT_EQ(store.hold(h, A), 0);
        ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
        ASSERT_EQ(store.close(h, counts.give_back()), 0);
        counts.refs[A] = 1;
    }
    // The file at `path` committed with no bytes, as the plug-in's writer commits: its marker
    // goes last.
    void write_empty_first_copy(FileStore &store, CountingStore &counts) {
        uint64_t m = 0;
        ASSERT_EQ(store.open(marker_of_path(), MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m), 0);
        ASSERT_EQ(store.close(m), 0);
        const uint64_t first = open(store);
        ASSERT_EQ(store.truncate(path, 0), 0);
        ASSERT_EQ(store.close(first, counts.give_back()), 0);
        ASSERT_EQ(store.remove(marker_of_path(), counts.give_back()), 0);
    }
    // The first copy of `path`: of 100 bytes (write_first_copy) or of none (write_empty_first_copy).
    void write_first(FileStore &store, CountingStore &counts, bool of_bytes) {
        if (of_bytes) {
            write_first_copy(store, counts);
        } else {
            write_empty_first_copy(store, counts);
        }
    }
    // The file at `path` written again by client 9 from the start: with `marked`, under the
    // writer's marker (made first, and left for the commit to remove), `length` bytes of D,
    // which the store counts once more; then the writer closes.
    void write_again(FileStore &store, CountingStore &counts, bool marked, uint64_t length) {
        uint64_t m = 0, w = 0;
        if (marked) {
            ASSERT_EQ(store.open(marker_of_path(), MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m, 9), 0);
            ASSERT_EQ(store.close(m), 0);
        }
        ASSERT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, w, 9), 0);
        ASSERT_EQ(store.truncate(path, 0, 9), 0);
        ASSERT_EQ(store.hold(w, D), 0);
        ++counts.refs[D];
        ASSERT_EQ(store.report(w, 0, D, 0, length), 0);
        ASSERT_EQ(store.close(w, counts.give_back()), 0);
    }
    std::string marker_of_path() const { return share + "/.piece.77-0badc0de.partial"; }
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

// One client writes a file at a time: two writers' reports into one map would leave a mix of
// both streams, which neither wrote. A second client's write open is refused while the first is
// connected and has the file open for writing, or has a marker of it; readers, the same client,
// and a client after the writer closed or its connection ended are not.
TEST_F(FileStoreTest, OneConnectedClientWritesAFileAtATime) {
    FileStore store(share, dir.path());
    const uint32_t write = MI_OPEN_WRITE | MI_OPEN_CREATE;
    uint64_t first = 0, other = 0;
    ASSERT_EQ(store.open(path, write, 0600, first, 1), 0);
    EXPECT_EQ(store.open(path, write, 0600, other, 2), MI_STS_EBUSY);
    EXPECT_EQ(store.open(path, MI_OPEN_READ_WRITE, 0600, other, 2), MI_STS_EBUSY);
    ASSERT_EQ(store.open(path, MI_OPEN_READ, 0600, other, 2), 0) << "a reader";
    ASSERT_EQ(store.close(other), 0);
    ASSERT_EQ(store.open(share + "/another", write, 0600, other, 2), 0) << "another file";
    ASSERT_EQ(store.close(other), 0);
    ASSERT_EQ(store.open(path, write, 0600, other, 1), 0) << "the same client";
    ASSERT_EQ(store.close(other), 0);
    ASSERT_EQ(store.close(first), 0);
    ASSERT_EQ(store.open(path, write, 0600, first, 2), 0) << "once the writer closed";
    EXPECT_EQ(store.open(path, write, 0600, other, 3), MI_STS_EBUSY);
    store.disconnected(2);
    ASSERT_EQ(store.open(path, write, 0600, other, 3), 0) << "once the writer's connection ended";

    // A writer that cut the file under its marker writes it until its commit or abort, past its
    // close: another's write between its close and its abort would go with the abort's removal.
    const std::string log = share + "/log", marker = share + "/.log.4-00000004.partial";
    const std::vector<std::pair<const char *, std::function<void()>>> ends = {
        {"its commit", [&] { ASSERT_EQ(store.remove(marker, {}, 4), 0); }},
        // The abort puts the copy before back, and the write ends with the marker's removal:
        // until then the writer keeps others out.
        {"its abort",
         [&] {
             ASSERT_EQ(store.remove(log, {}, 4), 0);
             uint64_t w = 0;
             EXPECT_EQ(store.open(log, write, 0600, w, 5), MI_STS_EBUSY) << "before its marker went";
             ASSERT_EQ(store.remove(marker, {}, 4), 0);
         }},
        // Its connection's end leaves it the grace to come back and commit or abort; once the
        // grace has passed it is gone, and its rewrite nobody's.
        {"its connection's end and grace",
         [&] {
             store.disconnected(4);
             uint64_t w = 0;
             EXPECT_EQ(store.open(log, write, 0600, w, 5), MI_STS_EAGAIN) << "within the grace: wait for it";
             store.finish_gone(0, {});
         }},
    };
    for (const auto &[name, end] : ends) {
        SCOPED_TRACE(name);
        uint64_t m = 0, w = 0;
        ASSERT_EQ(store.open(marker, write | MI_OPEN_EXCLUSIVE, 0600, m, 4), 0);
        ASSERT_EQ(store.close(m), 0);
        ASSERT_EQ(store.open(log, write, 0600, w, 4), 0);
        ASSERT_EQ(store.truncate(log, 0, 4), 0);
        ASSERT_EQ(store.close(w), 0);
        EXPECT_EQ(store.open(log, write, 0600, w, 5), MI_STS_EBUSY);
        end();
        ASSERT_EQ(store.open(log, write, 0600, w, 5), 0);
        ASSERT_EQ(store.close(w), 0);
        std::filesystem::remove(marker);
        store.disconnected(5);
    }
}

// A file removed while its writer still works on it (a delete beside a rewrite): the writer's
// later holds and reports fail and leave no map behind, whose holds every start would count as
// held by a file nothing lists. The writer commits its store stream after a refused hold all the
// same (its finish follows the hold whatever it answered): that reference waits as a doubt, and
// once the next start has settled the doubts the store counts exactly the holds of the maps left.
TEST_F(FileStoreTest, AFileRemovedWhileWrittenGetsNoMapAgain) {
    CountingStore counts;
    {
        FileStore store(share, dir.path());
        const uint64_t h = open(store);
        ASSERT_EQ(store.hold(h, A), 0);
        ++counts.refs[A];   // the store commits the stream the hold is for
        ASSERT_EQ(store.remove(path, counts.give_back()), 0);
        // The writer goes on with its next BLOB: a hold, the store's commit of it, its report.
        EXPECT_EQ(store.hold(h, B), MI_STS_ENOENT);
        ++counts.refs[B];
        EXPECT_NE(store.report(h, 0, B, 0, 100), 0);
        EXPECT_EQ(store.close(h, counts.give_back()), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(only_map(), "") << "a map of the removed file";
    }
    FileStore store(share, dir.path());
    start_with(store, counts);
    EXPECT_EQ(counts.refs[A], 0) << "the reference held before the removal goes back";
    EXPECT_EQ(counts.refs[B], 0) << "a reference committed after the removal is left to nothing";
    EXPECT_TRUE(counts.beyond.empty());
}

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

// A removal takes the name away before any reference: every hold is a doubt of the released
// map before the first reference goes; a failure stops there with the doubts kept, and the next
// start gives back exactly what the store still counts.
TEST_F(FileStoreTest, RemovalGivesBackEveryHoldAfterTheNameWent) {
    CountingStore counts;
    counts.refs = {{A, 2}, {B, 1}};
    {
        FileStore store(share, dir.path());
        uint64_t h = open(store);
        for (const char *tag : {A, A, B}) ASSERT_EQ(store.hold(h, tag), 0);
        for (const char *tag : {A, A, B}) ASSERT_EQ(store.report(h, 0, tag, 0, 100), 0);
        std::vector<uint32_t> doubts;
        auto give_back = [&](const std::string &tag) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "a reference went while the name was there";
            EXPECT_TRUE(store.holds_of(path).empty()) << "the file's map went with its name";
            doubts.push_back(released_lines("unsure "));
            return doubts.size() == 2 ? MI_STS_ESERVER : counts.give_back()(tag);
        };
        EXPECT_EQ(store.remove(path, give_back), 0) << "the name is gone";
        EXPECT_EQ(doubts, (std::vector<uint32_t>{3, 3})) << "every hold was a doubt before the first reference went";
        EXPECT_EQ(counts.refs, (std::map<std::string, int64_t>{{A, 1}, {B, 1}}));
    }
    FileStore again(share, dir.path());
    start_with(again, counts);
    EXPECT_EQ(counts.refs, (std::map<std::string, int64_t>{{A, 0}, {B, 0}}));
    EXPECT_TRUE(counts.beyond.empty()) << "given back once";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
    start_with(again, counts);
    EXPECT_TRUE(counts.beyond.empty()) << "given back once";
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
        start_afresh();
        {
            FileStore store(share, dir.path());
            uint64_t h = open(store);
            ASSERT_EQ(store.hold(h, A), 0);
            ASSERT_EQ(store.hold(h, B), 0);
            ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
            ASSERT_EQ(store.report(h, 100, B, 0, 100), 0);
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
        kestran::test::write_file(map + ".tmp", "map 2\nreplaced AAAA\n");                          // and of the map

        CountingStore counts;
        counts.refs = {{A, 1}, {B, 1}};
        FileStore store(share, dir.path());
        start_with(store, counts);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
        EXPECT_FALSE(std::filesystem::exists(map + ".tmp"));
        EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
        EXPECT_TRUE(counts.beyond.empty());
        if (c.file_kept) {
            EXPECT_TRUE(counts.given.empty());
            EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{A, 1}, {B, 1}}));
            EXPECT_EQ(store.extents_of(path).size(), 2u);
        } else {
            EXPECT_EQ(counts.given, (std::vector<std::string>{A, B}));
            EXPECT_FALSE(std::filesystem::exists(map)) << "a file made again under the name would take it";
        }
    }
}

// Each way a crash can leave a reference in doubt, with the store having counted it or not,
// and what the next start makes of it: the store ends counting exactly the holds of the files
// left, every doubt gone, and nothing given back that the store did not count. A tag that a
// finished file also holds (the same bytes written twice) is where giving back a doubt blindly
// would take that file's reference.
TEST_F(FileStoreTest, AStartSettlesEveryDoubtByTheStoresCount) {
    const std::string other = share + "/other";
    const std::string marker = share + "/.piece.77-0badc0de.partial";
    struct Case {
        const char *name;
        std::function<void(FileStore &, uint64_t)> cut;   // what the writer of `path` did before the cut
        bool other_holds;    // `other`, finished, holds A too
        bool counted;        // the store counted the reference in doubt
        bool path_kept;      // the file at `path` is still there after the start
    };
    const auto write_hold = [](FileStore &store, uint64_t h) {
        ASSERT_EQ(store.hold(h, A), 0);
        ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
    };
    // A writer at work: its marker, its stream begun, and a hold taken before the store commit
    // of its tag.
    const auto held = [&](FileStore &store, uint64_t h) {
        uint64_t m = 0;
        ASSERT_EQ(store.open(marker, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m), 0);
        ASSERT_EQ(store.close(m), 0);
        ASSERT_EQ(store.truncate(path, 0), 0);
        ASSERT_EQ(store.hold(h, A), 0);
    };
    // The store commit failed: the writer dropped the hold.
    const auto dropped = [&](FileStore &store, uint64_t h) {
        ASSERT_EQ(store.hold(h, A), 0);
        ASSERT_EQ(store.drop(h, A), 0);
    };
    // The file was removed and the cut came before the store's answer to the giving back.
    const auto removed = [&](FileStore &store, uint64_t h) {
        ASSERT_NO_FATAL_FAILURE(write_hold(store, h));
        ASSERT_EQ(store.close(h), 0);
        ASSERT_EQ(store.remove(path, [](const std::string &) { return MI_STS_ESERVER; }), 0);
    };
    // The file is written again, and the cut came before its writer closed it.
    const auto rewritten = [&](FileStore &store, uint64_t h) {
        ASSERT_NO_FATAL_FAILURE(write_hold(store, h));
        ASSERT_EQ(store.truncate(path, 0), 0);
    };
    const Case cases[] = {
        {"held before its store commit, then cut", held, false, true, false},
        {"held before its store commit, then cut, not counted", held, false, false, false},
        {"the same bytes, held and cut, not counted", held, true, false, false},
        {"the same bytes, held and cut, counted", held, true, true, false},
        {"dropped after a failed commit, counted all the same", dropped, true, true, true},
        {"dropped after a failed commit, not counted", dropped, false, false, true},
        {"removed, cut before the store answered", removed, true, true, false},
        {"removed, cut once the store gave it back", removed, true, false, false},
        {"written again, cut before its close", rewritten, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        CountingStore counts;
        {
            FileStore store(share, dir.path());
            if (c.other_holds) {
                uint64_t h = 0;
                ASSERT_EQ(store.open(other, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, h), 0);
                ASSERT_NO_FATAL_FAILURE(write_hold(store, h));
                ASSERT_EQ(store.close(h), 0);
                counts.refs[A] = 1;
            }
            uint64_t h = open(store);
            ASSERT_NO_FATAL_FAILURE(c.cut(store, h));
            counts.refs[A] += c.counted ? 1 : 0;
        }
        FileStore store(share, dir.path());
        start_with(store, counts);
        EXPECT_EQ(std::filesystem::exists(path), c.path_kept);
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_TRUE(counts.beyond.empty()) << "a reference given back that the store did not count";
        const uint32_t holds = store.holds_of(path)[A] + store.holds_of(other)[A];
        EXPECT_EQ(counts.refs[A], holds) << "the store counts exactly the holds left";
        for (const std::string &map : {path, other}) {
            if (!std::filesystem::exists(map)) continue;
            const std::string text = kestran::test::read_file(
                dir / ("files/%2F" + map.substr(share.size() + 1) + ".map"));
            EXPECT_EQ(text.find("unsure"), std::string::npos) << text;
            EXPECT_EQ(text.find("replaced"), std::string::npos) << text;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
        const uint64_t given = counts.given.size();
        start_with(store, counts);
        EXPECT_EQ(counts.given.size(), given) << "a second start gives nothing back";
    }
}

// A name written again: the truncation that starts the new stream makes the old stream's holds
// replaced holds, and the close of the new stream's writer gives them back, once, whether the
// new stream has other bytes or the same (its tag then stays held by the new stream).
TEST_F(FileStoreTest, ARewriteGivesBackTheOldStreamsHoldsAtItsClose) {
    for (const char *again : {B, A}) {
        SCOPED_TRACE(again);
        start_afresh();
        CountingStore counts;
        FileStore store(share, dir.path());
        ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
        for (int rewrite = 0; rewrite < 2; ++rewrite) {
            uint64_t h = open(store);
            ASSERT_EQ(store.truncate(path, 0), 0);
            EXPECT_TRUE(store.extents_of(path).empty());
            ASSERT_EQ(store.hold(h, again), 0);
            ++counts.refs[again];
            ASSERT_EQ(store.report(h, 0, again, 0, 50), 0);
            uint64_t reader = open(store, MI_OPEN_READ);
            ASSERT_EQ(store.close(reader, counts.give_back()), 0);
            EXPECT_TRUE(counts.given.size() == static_cast<size_t>(rewrite)) << "nothing goes before the writer closes";
            ASSERT_EQ(store.close(h, counts.give_back()), 0);
            EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{again, 1}})) << "one hold for one stream";
        }
        EXPECT_EQ(counts.given.size(), 2u);
        EXPECT_TRUE(counts.beyond.empty());
        EXPECT_EQ(counts.refs[again], 1);
        EXPECT_EQ(counts.refs[A] + counts.refs[B], 1);
        EXPECT_EQ(kestran::test::read_file(only_map()).find("replaced"), std::string::npos) << "no doubt is left";
        EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
    }
}

// At start, what the plug-in's markers show unfinished is finished before anything is served,
// and never a file a lookup lists goes: in a log directory the log a marker names goes when its
// writer had begun a new log and is its last copy again when it was written again; in an image's
// directory every piece goes beside a piece written anew or a delete's marker whose piece is
// gone, and the emptied directory with them; an image written again is its last copy again. What
// the removed files held goes back to the store. A name with "*" is written and committed first;
// one with "+" is written by the writer whose marker is listed before it, and left unfinished.
TEST_F(FileStoreTest, AStartFinishesWhatTheMarkersShowUnfinished) {
    struct Case {
        const char *name;
        std::vector<std::string> files;   // under the share
        std::vector<std::string> kept;
        std::vector<std::string> restored;
    };
    const char *log_marker = "LOG/.C2.LOG.77-0badc0de.partial";
    const Case cases[] = {
        {"a log being archived beside an archived one", {"LOG/C1.LOG*", log_marker, "LOG/C2.LOG+"}, {"LOG/C1.LOG"}, {}},
        {"a log whose writer died before opening it", {"LOG/C1.LOG*", log_marker}, {"LOG/C1.LOG"}, {}},
        {"the only log, being archived", {log_marker, "LOG/C2.LOG+"}, {}, {}},
        {"a log archived again, cut in its new stream", {"LOG/C2.LOG*", log_marker, "LOG/C2.LOG+"}, {"LOG/C2.LOG"},
         {"LOG/C2.LOG"}},
        {"a log archived again, cut before its new stream", {"LOG/C2.LOG*", log_marker}, {"LOG/C2.LOG"}, {}},
        {"an image with a piece being written",
         {"T1/001*", "T1/.002.77-0badc0de.partial", "T1/002+", "T2/001*"},
         {"T2/001"},
         {}},
        {"an image written again, cut in its piece",
         {"T1/001*", "T1/.001.77-0badc0de.partial", "T1/001+"},
         {"T1/001"},
         {"T1/001"}},
        {"an image whose delete was cut after its first piece", {"T1/002*", "T1/003*", "T1/.001.78-0badc0de.partial"}, {},
         {}},
        {"an image whose delete was cut before its first piece",
         {"T1/001*", "T1/002*", "T1/.001.78-0badc0de.partial"},
         {"T1/001", "T1/002"},
         {}},
        {"names that are no markers",
         {"T1/001*", "T1/.partial", "T1/.x.partial", "LOG/C1.LOG.partial", "LOG/C1.LOG*"},
         {"LOG/C1.LOG", "LOG/C1.LOG.partial", "T1/.partial", "T1/.x.partial", "T1/001"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        CountingStore counts;
        std::map<std::string, std::vector<FileStore::Extent>> committed;   // what the files held first
        {
            FileStore store(share, dir.path());
            for (std::string name : c.files) {
                const char kind = name.back();
                if (kind == '*' || kind == '+') name.pop_back();
                const std::string file = share + "/" + name;
                std::filesystem::create_directories(std::filesystem::path(file).parent_path());
                uint64_t h = 0;
                ASSERT_EQ(store.open(file, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, h), 0);
                if (kind == '+') ASSERT_EQ(store.truncate(file, 0), 0);
                if (kind == '*' || kind == '+') {
                    ASSERT_EQ(store.hold(h, kind == '*' ? A : B), 0);
                    ASSERT_EQ(store.report(h, 0, kind == '*' ? A : B, 0, kind == '*' ? 100 : 70), 0);
                    ++counts.refs[kind == '*' ? A : B];
                }
                if (kind == '*') committed[name] = store.extents_of(file);
                if (kind != '+') ASSERT_EQ(store.close(h), 0);
            }
        }
        FileStore store(share, dir.path());
        counts.given.clear();
        store.recover_removals();
        const FileStore::Unfinished done = store.finish_unfinished();
        EXPECT_TRUE(done.left.empty());
        std::vector<std::string> restored;
        for (const std::string &path : done.restored) restored.push_back(path.substr(share.size() + 1));
        EXPECT_EQ(restored, c.restored);
        EXPECT_EQ(store.settle(counts.count(), counts.give_back()).problem, "");
        store.release_removed(counts.give_back());
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(share))
            if (entry.is_regular_file()) left.push_back(entry.path().string().substr(share.size() + 1));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.kept);
        for (const std::string &name : left) {
            if (committed.count(name) == 0) continue;
            const std::vector<FileStore::Extent> now = store.extents_of(share + "/" + name);
            ASSERT_EQ(now.size(), committed[name].size()) << name;
            EXPECT_EQ(now[0].tag, committed[name][0].tag) << name << " is its committed copy";
            EXPECT_EQ(std::filesystem::file_size(share + "/" + name), 100u) << name;
            EXPECT_FALSE(store.has_prior(share + "/" + name));
        }
        EXPECT_FALSE(std::filesystem::exists(share + "/T1") && std::filesystem::is_empty(share + "/T1"))
            << "the emptied image directory goes";
        EXPECT_EQ(std::filesystem::exists(share + "/LOG"),
                  std::any_of(c.files.begin(), c.files.end(), [](const std::string &f) { return f.starts_with("LOG/"); }))
            << "a log directory stays for the lookups that walk it";
        std::map<std::string, uint32_t> holds;
        for (const std::string &name : left)
            for (const auto &[tag, n] : store.holds_of(share + "/" + name)) holds[tag] += n;
        for (const char *tag : {A, B}) EXPECT_EQ(counts.refs[tag], holds[tag]) << tag << ": what the removed files held went back";
        EXPECT_TRUE(counts.beyond.empty());
    }
}

// A name written again by the plug-in's writer, cut after each of its steps: the next start
// gives the copy committed before, whole, until the step that removes the writer's marker, the
// commit's last, and the new copy once that is done; nothing else is listed and the store counts
// exactly the holds left. With other bytes, with the same ones, and over a first copy of no
// bytes (which a start once took for a new file its writer left unfinished, and removed).
TEST_F(FileStoreTest, ARewriteCutShortLeavesTheCopyItWasReplacing) {
    const std::string marker = share + "/.piece.77-0badc0de.partial";
    // The writer's steps at the appliance, in the plug-in's order.
    enum Step { made_marker, opened, truncated, held, reported, closed, committed, steps };
    for (const bool empty_first : {false, true}) {
        for (const char *again : {B, A}) {
            for (int cut = made_marker; cut < steps; ++cut) {
                SCOPED_TRACE(std::string(again) + ", cut after step " + std::to_string(cut) +
                             (empty_first ? ", over a first copy of no bytes" : ""));
                start_afresh();
                CountingStore counts;
                {
                    FileStore store(share, dir.path());
                    ASSERT_NO_FATAL_FAILURE(write_first(store, counts, !empty_first));
                    uint64_t h = 0, m = 0;
                    for (int step = made_marker; step <= cut; ++step) {
                        switch (step) {
                        case made_marker:
                            ASSERT_EQ(store.open(marker, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m), 0);
                            ASSERT_EQ(store.close(m), 0);
                            break;
                        case opened: h = open(store); break;
                        case truncated: ASSERT_EQ(store.truncate(path, 0), 0); break;
                        case held:
                            ASSERT_EQ(store.hold(h, again), 0);
                            ++counts.refs[again];
                            break;
                        case reported: ASSERT_EQ(store.report(h, 0, again, 0, 70), 0); break;
                        case closed:
                            ASSERT_EQ(store.close(h, counts.give_back()), 0);
                            EXPECT_TRUE(counts.given.empty()) << "the copy it replaces is kept until the commit";
                            break;
                        case committed:
                            ASSERT_EQ(store.remove(marker, counts.give_back()), 0);
                            EXPECT_FALSE(store.has_prior(path));
                            break;
                        }
                    }
                    EXPECT_EQ(store.has_prior(path), cut >= truncated && cut < committed);
                }
                FileStore store(share, dir.path());
                start_with(store, counts);
                ASSERT_TRUE(std::filesystem::exists(path)) << "neither copy is left";
                EXPECT_FALSE(std::filesystem::exists(marker));
                const bool second = cut == committed;
                const std::vector<FileStore::Extent> extents = store.extents_of(path);
                if (empty_first && !second) {
                    EXPECT_TRUE(extents.empty());
                    EXPECT_EQ(std::filesystem::file_size(path), 0u);
                } else {
                    ASSERT_EQ(extents.size(), 1u);
                    EXPECT_EQ(extents[0].tag, second ? again : A);
                    EXPECT_EQ(extents[0].length, second ? 70u : 100u);
                    EXPECT_EQ(std::filesystem::file_size(path), second ? 70u : 100u);
                }
                EXPECT_FALSE(store.has_prior(path));
                EXPECT_TRUE(counts.beyond.empty()) << "a reference given back that the store did not count";
                for (const char *tag : {A, B}) EXPECT_EQ(counts.refs[tag], store.holds_of(path)[tag]) << tag;
                EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
            }
        }
    }
}

// A reader opens the file's last committed copy, whichever step of a rewrite under the writer's
// marker it comes at: the copy committed before, until the step that removes the marker, and the
// new copy once that is done. A reader that found the name before the marker hid it may open it
// after the cut: it is never served the stream written so far (nothing, just after the cut), and
// a name with no committed copy yet opens as no file. It keeps what it opened through the
// writer's remaining steps, and the copy it reads goes back to the store only once it closes.
TEST_F(FileStoreTest, AReaderOpensTheLastCommittedCopyAtEveryStepOfARewrite) {
    const std::string marker = marker_of_path();
    enum Step { made_marker, opened, truncated, held, reported, closed, committed, steps };
    enum First { of_bytes, of_no_bytes, none };   // the copy committed before
    for (const First first : {of_bytes, of_no_bytes, none}) {
        for (int at = made_marker; at < steps; ++at) {
            SCOPED_TRACE(std::string(first == of_bytes ? "a first copy of bytes" : first == of_no_bytes ? "a first copy of no bytes" : "a new name") +
                         ", a reader opens after step " + std::to_string(at));
            start_afresh();
            CountingStore counts;
            FileStore store(share, dir.path());
            if (first == of_bytes) {
                ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
            } else if (first == of_no_bytes) {
                ASSERT_NO_FATAL_FAILURE(write_empty_first_copy(store, counts));
            }
            uint64_t h = 0, m = 0, reader = 0;
            int32_t opened_status = -1;
            for (int step = made_marker; step < steps; ++step) {
                switch (step) {
                case made_marker:
                    ASSERT_EQ(store.open(marker, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m, 9), 0);
                    ASSERT_EQ(store.close(m), 0);
                    break;
                case opened: ASSERT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, h, 9), 0); break;
                case truncated: ASSERT_EQ(store.truncate(path, 0, 9), 0); break;
                case held:
                    ASSERT_EQ(store.hold(h, B), 0);
                    ++counts.refs[B];
                    break;
                case reported: ASSERT_EQ(store.report(h, 0, B, 0, 70), 0); break;
                case closed: ASSERT_EQ(store.close(h, counts.give_back()), 0); break;
                case committed: ASSERT_EQ(store.remove(marker, counts.give_back(), 9), 0); break;
                }
                if (step == at) opened_status = store.open(path, MI_OPEN_READ, 0600, reader, 5);
            }
            // What the reader may be served: the new copy once committed, else the one before.
            const bool second = at == committed;
            if (!second && first == none) {
                EXPECT_EQ(opened_status, MI_STS_ENOENT) << "nothing of the name is committed yet";
                continue;
            }
            ASSERT_EQ(opened_status, 0);
            const uint64_t length = second ? 70 : first == of_bytes ? 100 : 0;
            if (length > 0) {
                const Answer a = extent(store, reader, 0);
                EXPECT_EQ(a.tag, second ? B : A);
                EXPECT_EQ(a.length, length);
            }
            EXPECT_EQ(extent(store, reader, length).length, 0u) << "the copy ends where it ended";
            if (first == of_bytes && !second) EXPECT_EQ(counts.refs[A], 1) << "the first copy goes back only once its reader closes";
            ASSERT_EQ(store.close(reader, counts.give_back()), 0);
            EXPECT_EQ(counts.refs[A], 0);
            EXPECT_EQ(counts.refs[B], 1);
            EXPECT_TRUE(counts.beyond.empty()) << "a reference given back that the store did not count";
            EXPECT_EQ(store.releases_waiting(), 0u);
        }
    }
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

// A reader keeps the copy it opened, as a file system keeps an open file, whatever happens to the
// file meanwhile: a removal, a cut, a rewrite committed under the writer's marker or without one.
// It is served that copy's records and length, never less and never the new copy's, and the
// store keeps that copy's references until the reader closes (or its connection ends).
TEST_F(FileStoreTest, AReaderKeepsTheCopyItOpenedWhateverHappensToTheFile) {
    struct Case {
        const char *name;
        std::function<void(FileStore &, CountingStore &)> change;
        std::map<std::string, int64_t> counted_after;   // once the reader has closed
        bool connection_ends;                           // the reader's connection ends instead of its close
    };
    const auto rewrite = [&](FileStore &store, CountingStore &counts, bool marked) {
        ASSERT_NO_FATAL_FAILURE(write_again(store, counts, marked, 50));
        if (marked) {
            ASSERT_EQ(store.remove(marker_of_path(), counts.give_back(), 9), 0);
        }
    };
    const Case cases[] = {
        {"removed", [&](FileStore &store, CountingStore &counts) { ASSERT_EQ(store.remove(path, counts.give_back()), 0); },
         {{A, 0}, {B, 0}, {C, 0}}, false},
        {"removed, and the reader's connection ended",
         [&](FileStore &store, CountingStore &counts) { ASSERT_EQ(store.remove(path, counts.give_back()), 0); },
         {{A, 0}, {B, 0}, {C, 0}}, true},
        {"cut to ten bytes",
         [&](FileStore &store, CountingStore &) { ASSERT_EQ(store.truncate(path, 10), 0); },
         {{A, 1}, {B, 1}, {C, 1}}, false},
        {"written again under its writer's marker and committed",
         [&](FileStore &store, CountingStore &counts) { rewrite(store, counts, true); },
         {{A, 0}, {B, 0}, {C, 0}, {D, 1}}, false},
        {"written again from the start without a marker",
         [&](FileStore &store, CountingStore &counts) { rewrite(store, counts, false); },
         {{A, 0}, {B, 0}, {C, 0}, {D, 1}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        CountingStore counts;
        FileStore store(share, dir.path());
        {
            const uint64_t h = open(store);
            uint64_t at = 0;
            for (const char *tag : {A, B, C}) {
                ASSERT_EQ(store.hold(h, tag), 0);
                ASSERT_EQ(store.report(h, at, tag, 0, 100), 0);
                counts.refs[tag] = 1;
                at += 100;
            }
            ASSERT_EQ(store.close(h, counts.give_back()), 0);
        }
        uint64_t reader = 0;
        ASSERT_EQ(store.open(path, MI_OPEN_READ, 0600, reader, 5), 0);
        ASSERT_EQ(extent(store, reader, 0).tag, A);   // read before the change, as a restore is
        ASSERT_NO_FATAL_FAILURE(c.change(store, counts));
        for (uint64_t offset : {0u, 150u, 299u}) {
            const Answer a = extent(store, reader, offset);
            EXPECT_EQ(a.tag, offset < 100 ? A : offset < 200 ? B : C) << offset;
            EXPECT_EQ(a.blob_offset, offset % 100) << offset;
            EXPECT_EQ(a.length, 100 - offset % 100) << offset;
        }
        EXPECT_EQ(extent(store, reader, 300).length, 0u) << "the copy ends where it ended";
        for (const char *tag : {A, B, C}) EXPECT_EQ(counts.refs[tag], 1) << tag << " is kept while it is read";
        if (c.connection_ends) {
            store.disconnected(6, counts.give_back());
            EXPECT_EQ(counts.refs[A], 1) << "another connection's end closes nothing of it";
            store.disconnected(5, counts.give_back());
            EXPECT_EQ(store.close(reader), MI_STS_EINVAL) << "closed with its connection";
        } else {
            ASSERT_EQ(store.close(reader, counts.give_back()), 0);
        }
        for (const auto &[tag, n] : c.counted_after) EXPECT_EQ(counts.refs[tag], n) << tag;
        EXPECT_TRUE(counts.beyond.empty());
        EXPECT_EQ(store.releases_waiting(), 0u);
    }
}

// A reference the store holds busy (a retrieve of its tag at work) is not waited for: the removal
// answers at once, the reference waits on disk and in memory, goes back when it is asked for again
// and the tag is free, and exactly once, also when a stop comes first.
TEST_F(FileStoreTest, AReferenceTheStoreHoldsBusyIsGivenBackLaterAndOnce) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the appliance stops meanwhile" : "asked for again");
        start_afresh();
        CountingStore counts;
        int refusals = 0;
        const FileStore::GiveBack busy = [&](const std::string &) {
            ++refusals;
            return MI_STS_EBUSY;
        };
        {
            FileStore store(share, dir.path());
            ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
            ASSERT_EQ(store.remove(path, busy), 0) << "the name goes without waiting";
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_EQ(refusals, 1);
            EXPECT_TRUE(store.busy_waiting());
            EXPECT_TRUE(store.give_back_waiting(busy));
            EXPECT_EQ(counts.refs[A], 1);
            if (!restart) {
                EXPECT_FALSE(store.give_back_waiting(counts.give_back()));
                EXPECT_FALSE(store.busy_waiting());
                EXPECT_EQ(store.releases_waiting(), 0u);
            }
        }
        if (restart) {
            FileStore store(share, dir.path());
            start_with(store, counts);
        }
        EXPECT_EQ(counts.refs[A], 0);
        EXPECT_EQ(counts.given, std::vector<std::string>{A});
        EXPECT_TRUE(counts.beyond.empty());
        EXPECT_TRUE(std::filesystem::is_empty(dir / "files/released"));
    }
}

// The plug-in's abort of a write of a name written before (a failed upload, a stop of the store)
// unlinks the object, then its marker. From the writer that cut the file under its marker, the
// unlink puts the first copy back (one of no bytes too) and gives back what the new stream held;
// from anyone else, or for a name that had no copy, or once the commit is done, it removes the
// name as any unlink.
TEST_F(FileStoreTest, TheWritersUnlinkOfItsUnfinishedRewriteKeepsTheFirstCopy) {
    const std::string marker = marker_of_path();
    enum First { none, of_bytes, of_no_bytes };   // the copy committed before
    struct Case {
        const char *name;
        First first;
        uint64_t unlinker;      // the writer is client 9
        bool committed_first;   // the marker goes before the unlink
        bool kept;
    };
    const Case cases[] = {
        {"the writer's abort", of_bytes, 9, false, true},
        {"another client's unlink", of_bytes, 8, false, false},
        {"the writer's abort of a new name", none, 9, false, false},
        {"the writer's abort over a copy of no bytes", of_no_bytes, 9, false, true},
        {"the writer's unlink after its commit", of_bytes, 9, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        CountingStore counts;
        FileStore store(share, dir.path());
        if (c.first == of_bytes) {
            ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
        } else if (c.first == of_no_bytes) {
            ASSERT_NO_FATAL_FAILURE(write_empty_first_copy(store, counts));
        }
        ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 70));
        // The commit's last step, the marker's removal, comes before or after the unlink.
        const std::vector<std::string> unlinks = c.committed_first ? std::vector<std::string>{marker, path}
                                                                   : std::vector<std::string>{path, marker};
        for (const std::string &name : unlinks)
            ASSERT_EQ(store.remove(name, counts.give_back(), name == path ? c.unlinker : 9), 0) << name;
        EXPECT_EQ(std::filesystem::exists(path), c.kept);
        const bool bytes_kept = c.kept && c.first == of_bytes;
        if (c.kept) {
            const std::vector<FileStore::Extent> extents = store.extents_of(path);
            ASSERT_EQ(extents.size(), bytes_kept ? 1u : 0u);
            if (bytes_kept) {
                EXPECT_EQ(extents[0].tag, A);
            }
            EXPECT_EQ(std::filesystem::file_size(path), bytes_kept ? 100u : 0u);
            const std::map<std::string, uint32_t> holds = bytes_kept ? std::map<std::string, uint32_t>{{A, 1}}
                                                                     : std::map<std::string, uint32_t>{};
            EXPECT_EQ(store.holds_of(path), holds);
            EXPECT_FALSE(store.has_prior(path));
            EXPECT_EQ(counts.refs[D], 0) << "what the new stream held goes back";
            EXPECT_EQ(counts.refs[A], bytes_kept ? 1 : 0);
        }
        // What is left in doubt, the next start settles: the store then counts exactly the holds.
        FileStore again(share, dir.path());
        start_with(again, counts);
        EXPECT_EQ(std::filesystem::exists(path), c.kept);
        EXPECT_EQ(counts.refs[A], bytes_kept ? 1 : 0);
        EXPECT_EQ(counts.refs[D], 0);
        EXPECT_TRUE(counts.beyond.empty());
    }
}

// The writer's abort on a disk without a block left, the appliance's reserve gone too (a store
// write beside its draw took what it gave back): the first copy, of bytes or of none, is put back
// all the same, the marker's removal after it goes, and what the new stream held goes back once,
// at the latest at the next start once room returns.
class FileStoreFullDiskTest : public FileStoreTest {
protected:
    kestran::test::SmallFilesystem disk{dir.path(), 1u << 20};
};

TEST_F(FileStoreFullDiskTest, TheWritersAbortPutsTheFirstCopyBackWithoutABlockToWriteIn) {
    for (const bool bytes : {true, false}) {
        SCOPED_TRACE(bytes ? "a copy of bytes" : "a copy of no bytes");
        const std::map<std::string, uint32_t> first_holds =
            bytes ? std::map<std::string, uint32_t>{{A, 1}} : std::map<std::string, uint32_t>{};
        start_afresh();
        CountingStore counts;
        {
            FileStore store(share, dir.path());
            ASSERT_NO_FATAL_FAILURE(write_first(store, counts, bytes));
            ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 70));
            disk.fill("filler");
            ASSERT_EQ(store.remove(path, counts.give_back(), 9), 0);
            ASSERT_EQ(store.remove(marker_of_path(), counts.give_back(), 9), 0);
            EXPECT_FALSE(std::filesystem::exists(marker_of_path()));
            ASSERT_TRUE(std::filesystem::exists(path));
            EXPECT_FALSE(store.has_prior(path));
            EXPECT_EQ(std::filesystem::file_size(path), bytes ? 100u : 0u);
            EXPECT_EQ(store.extents_of(path).size(), bytes ? 1u : 0u);
            EXPECT_EQ(store.holds_of(path), first_holds);
        }
        std::filesystem::remove(disk.path() + "/filler");
        FileStore again(share, dir.path());
        start_with(again, counts);
        EXPECT_EQ(again.holds_of(path), first_holds);
        EXPECT_EQ(counts.refs[A], bytes ? 1 : 0);
        EXPECT_EQ(counts.refs[D], 0);
        EXPECT_TRUE(counts.beyond.empty());
    }
}

// A commit on a disk without a block left (the prior's holds cannot be written down as doubts)
// still drops the copy it replaced: a prior left behind would be taken by the next rewrite for
// the last committed copy, and that rewrite's abort would put the older copy back.
TEST_F(FileStoreFullDiskTest, ACommitWithoutABlockToWriteInLeavesNoOlderCopyForTheNextAbort) {
    CountingStore counts;
    {
        FileStore store(share, dir.path());
        ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
        ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 70));
        disk.fill("filler");
        ASSERT_EQ(store.remove(marker_of_path(), counts.give_back(), 9), 0);
        EXPECT_FALSE(store.has_prior(path)) << "the commit's prior stayed";
        std::filesystem::remove(disk.path() + "/filler");
        ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 30));
        ASSERT_EQ(store.remove(path, counts.give_back(), 9), 0);
        ASSERT_EQ(store.remove(marker_of_path(), counts.give_back(), 9), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 70u) << "the copy committed last";
        EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{D, 1}}));
    }
    FileStore again(share, dir.path());
    start_with(again, counts);
    EXPECT_EQ(again.holds_of(path), (std::map<std::string, uint32_t>{{D, 1}}));
    EXPECT_EQ(counts.refs[A], 0);
    EXPECT_EQ(counts.refs[D], 1);
    EXPECT_TRUE(counts.beyond.empty());
}

// A gone writer's image that its finish cannot remove for want of room (a piece written again
// gives its prior's holds back as doubts, which needs a block) stays marked, and is finished once
// room returns: never forgotten with its markers left, which would hide it for the rest of the run.
// Its writer had written the first piece over and marked the image (a later piece's abort).
TEST_F(FileStoreFullDiskTest, AGoneWritersImageThatCannotBeFinishedForWantOfRoomIsFinishedOnceRoomReturns) {
    const std::string image = share + "/T";
    std::filesystem::create_directories(image);
    CountingStore counts;
    FileStore store(share, dir.path());
    const uint32_t create = MI_OPEN_WRITE | MI_OPEN_CREATE;
    // `file` written from the start by `client` under its marker, 100 bytes of `tag`; committed
    // (its marker removed) when `commit`.
    const auto write = [&](const std::string &file, uint64_t client, const char *tag, bool commit) {
        const std::string marker = image + "/." + file + "." + std::to_string(client) + "-1.partial";
        uint64_t m = 0, w = 0;
        ASSERT_EQ(store.open(marker, create | MI_OPEN_EXCLUSIVE, 0600, m, client), 0);
        ASSERT_EQ(store.close(m), 0);
        ASSERT_EQ(store.open(image + "/" + file, create, 0600, w, client), 0);
        ASSERT_EQ(store.truncate(image + "/" + file, 0, client), 0);
        ASSERT_EQ(store.hold(w, tag), 0);
        ++counts.refs[tag];
        ASSERT_EQ(store.report(w, 0, tag, 0, 100), 0);
        ASSERT_EQ(store.close(w, counts.give_back()), 0);
        if (commit) ASSERT_EQ(store.remove(marker, counts.give_back(), client), 0);
    };
    ASSERT_NO_FATAL_FAILURE(write("001", 1, A, true));
    ASSERT_NO_FATAL_FAILURE(write("001", 9, D, false));
    uint64_t m = 0;
    ASSERT_EQ(store.open(image + "/.image.9-1.partial", create | MI_OPEN_EXCLUSIVE, 0600, m, 9), 0);
    ASSERT_EQ(store.close(m), 0);
    disk.fill("filler");
    store.disconnected(9, counts.give_back());
    store.finish_gone(0, counts.give_back());
    EXPECT_TRUE(std::filesystem::exists(image + "/.001.9-1.partial")) << "the image stays marked";
    std::filesystem::remove(disk.path() + "/filler");
    store.finish_gone(0, counts.give_back());
    EXPECT_FALSE(std::filesystem::exists(image)) << "the image goes whole once there is room";
    FileStore again(share, dir.path());
    start_with(again, counts);
    EXPECT_EQ(counts.refs[A], 0);
    EXPECT_EQ(counts.refs[D], 0);
    EXPECT_TRUE(counts.beyond.empty());
}

// The writer (client 9) whose connection ends between its close and its commit, or before its
// abort, keeps its write for the grace: on another connection (10) that names its marker first it
// commits or aborts as before, and an abort sent twice (its first answer lost with a connection)
// puts the first copy back once and leaves it. A writer that does not come back within the grace
// is gone, and its write is finished as a start would finish it; a claim after that is answered
// as aborted, so that nothing of what the appliance undid is committed.
// A writer whose connection was lost under its exclusive open of a new file (the appliance made
// the file, the answer was lost) asks again on a new connection, once it has named its marker
// there: the open is answered as the one that made the file, and its abort then removes the name.
// Another writer's exclusive open of the same name is refused as ever, busy while that writer is
// back, waiting (MI_STS_EAGAIN) while it is away.
TEST_F(FileStoreTest, AnExclusiveOpenAskedAgainByItsWriterIsAnsweredAsTheOneThatMadeTheFile) {
    FileStore store(share, dir.path());
    CountingStore counts;
    const uint32_t exclusive = MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE;
    uint64_t m = 0, w = 0, again = 0, other = 0;
    ASSERT_EQ(store.open(marker_of_path(), exclusive, 0600, m, 9), 0);
    ASSERT_EQ(store.close(m), 0);
    ASSERT_EQ(store.open(path, exclusive, 0600, w, 9), 0);
    store.disconnected(9, counts.give_back());
    EXPECT_EQ(store.open(path, exclusive, 0600, other, 8), MI_STS_EAGAIN) << "another writer, its maker away";
    ASSERT_EQ(store.claim(marker_of_path(), 11), 0);
    EXPECT_EQ(store.open(path, exclusive, 0600, again, 8), MI_STS_EBUSY) << "another writer, its maker back";
    ASSERT_EQ(store.open(path, exclusive, 0600, again, 11), 0) << "its maker, on its new connection";
    ASSERT_EQ(store.truncate(path, 0, 11), 0);
    ASSERT_EQ(store.close(again, counts.give_back()), 0);
    ASSERT_EQ(store.remove(path, counts.give_back(), 11), 0) << "its abort";
    EXPECT_FALSE(std::filesystem::exists(path)) << "a new file's abort removes its name";
    ASSERT_EQ(store.remove(marker_of_path(), counts.give_back(), 11), 0);
    uint64_t fresh = 0;
    ASSERT_EQ(store.open(path, exclusive, 0600, fresh, 12), 0) << "the name is free again";
    ASSERT_EQ(store.close(fresh), 0);
    EXPECT_EQ(store.open(path, exclusive, 0600, fresh, 12), MI_STS_EEXIST) << "no marker, no writer's own open";
}

TEST_F(FileStoreTest, AWriterWhoseConnectionEndedKeepsItsWriteForTheGraceOnly) {
    const std::string marker = marker_of_path();
    constexpr uint64_t kGrace = 1000;
    enum class End { commit, abort_twice, gone };
    struct Case {
        const char *name;
        bool first;   // a copy committed before (of 100 bytes of A)
        End end;
    };
    const Case cases[] = {
        {"back, it commits", true, End::commit},
        {"back, it aborts twice", true, End::abort_twice},
        {"gone, its rewrite is undone", true, End::gone},
        {"gone, its new file goes", false, End::gone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        CountingStore counts;
        FileStore store(share, dir.path());
        uint64_t now = 5000;
        store.set_clock([&now] { return now; });
        if (c.first) ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
        ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 70));
        store.disconnected(9, counts.give_back());
        now += kGrace - 1;
        EXPECT_TRUE(store.finish_gone(kGrace, counts.give_back()).removed.empty()) << "within the grace";
        uint64_t other = 0;
        EXPECT_EQ(store.open(path, MI_OPEN_WRITE, 0600, other, 8), MI_STS_EAGAIN)
            << "the rewrite is still its writer's, who is away: another waits";
        const std::string kept = c.end == End::commit ? D : c.first ? A : "";
        switch (c.end) {
        case End::commit:
            ASSERT_EQ(store.claim(marker, 10), 0);
            ASSERT_EQ(store.remove(marker, counts.give_back(), 10), 0);
            break;
        case End::abort_twice:
            ASSERT_EQ(store.claim(marker, 10), 0);
            ASSERT_EQ(store.remove(path, counts.give_back(), 10), 0);
            ASSERT_EQ(store.remove(path, counts.give_back(), 10), 0) << "the abort sent again";
            ASSERT_EQ(store.remove(marker, counts.give_back(), 10), 0);
            break;
        case End::gone: {
            now += 1;
            const FileStore::Unfinished done = store.finish_gone(kGrace, counts.give_back());
            EXPECT_EQ(done.restored.size() + done.removed.size(), 2u) << "the file, and its marker";
            EXPECT_EQ(store.claim(marker, 10), MI_STS_EABORT) << "a claim too late";
            EXPECT_EQ(store.remove(marker, counts.give_back(), 10), MI_STS_ENOENT);
            break;
        }
        }
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(std::filesystem::exists(path), !kept.empty());
        if (!kept.empty()) {
            const std::vector<FileStore::Extent> extents = store.extents_of(path);
            ASSERT_EQ(extents.size(), 1u);
            EXPECT_EQ(extents[0].tag, kept);
            EXPECT_EQ(store.holds_of(path), (std::map<std::string, uint32_t>{{kept, 1}}));
            EXPECT_FALSE(store.has_prior(path));
        }
        EXPECT_EQ(counts.refs[A], kept == A ? 1 : 0) << "the copy not kept gives its reference back at once";
        EXPECT_EQ(counts.refs[D], kept == D ? 1 : 0);
        // What a start then finds is what the appliance left.
        FileStore again(share, dir.path());
        start_with(again, counts);
        EXPECT_EQ(std::filesystem::exists(path), !kept.empty());
        EXPECT_EQ(counts.refs[A], kept == A ? 1 : 0);
        EXPECT_EQ(counts.refs[D], kept == D ? 1 : 0);
        EXPECT_TRUE(counts.beyond.empty());
    }
}

// What a gone writer left in an image's directory is finished as a start finishes it (the image
// whole or gone), once no writer at work has a part in it; in the log directory each log is
// apart, and a writer at work on another log waits for nothing.
TEST_F(FileStoreTest, AGoneWritersImageIsFinishedWholeOnceNoWriterAtWorkHasAPartInIt) {
    const uint32_t create = MI_OPEN_WRITE | MI_OPEN_CREATE;
    struct Writer {
        std::string file, marker;
        uint64_t client;
    };
    // Commits `file` with 100 bytes of `tag` as a writer does, marker first and last.
    const auto commit = [&](FileStore &store, CountingStore &counts, const std::string &file, const char *tag) {
        const std::string marker = file.substr(0, file.rfind('/') + 1) + "." + file.substr(file.rfind('/') + 1) + ".1-1.partial";
        uint64_t m = 0, w = 0;
        ASSERT_EQ(store.open(marker, create | MI_OPEN_EXCLUSIVE, 0600, m, 1), 0);
        ASSERT_EQ(store.close(m), 0);
        ASSERT_EQ(store.open(file, create, 0600, w, 1), 0);
        ASSERT_EQ(store.truncate(file, 0, 1), 0);
        ASSERT_EQ(store.hold(w, tag), 0);
        ++counts.refs[tag];
        ASSERT_EQ(store.report(w, 0, tag, 0, 100), 0);
        ASSERT_EQ(store.close(w, counts.give_back()), 0);
        ASSERT_EQ(store.remove(marker, counts.give_back(), 1), 0);
    };
    // Leaves `w` cut and written, closed, its marker there.
    const auto begin = [&](FileStore &store, CountingStore &counts, const Writer &w, const char *tag) {
        uint64_t m = 0, h = 0;
        ASSERT_EQ(store.open(w.marker, create | MI_OPEN_EXCLUSIVE, 0600, m, w.client), 0);
        ASSERT_EQ(store.close(m), 0);
        ASSERT_EQ(store.open(w.file, create, 0600, h, w.client), 0);
        ASSERT_EQ(store.truncate(w.file, 0, w.client), 0);
        ASSERT_EQ(store.hold(h, tag), 0);
        ++counts.refs[tag];
        ASSERT_EQ(store.report(h, 0, tag, 0, 70), 0);
        ASSERT_EQ(store.close(h, counts.give_back()), 0);
    };
    const std::string image = share + "/T", logs = share + "/LOG";
    struct Case {
        const char *name;
        Writer gone;
        std::vector<std::string> left;   // what the directory holds once finished
    };
    const Case cases[] = {
        {"a piece written again gets its copy back", {image + "/002", image + "/.002.9-9.partial", 9}, {"001", "002"}},
        {"a new piece takes the image along", {image + "/003", image + "/.003.9-9.partial", 9}, {}},
        {"a log apart from another being written", {logs + "/S1", logs + "/.S1.9-9.partial", 9}, {".S2.8-8.partial", "S1", "S2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        std::filesystem::create_directories(image);
        std::filesystem::create_directories(logs);
        CountingStore counts;
        FileStore store(share, dir.path());
        const bool log = c.gone.file.find("/LOG/") != std::string::npos;
        const std::string directory = log ? logs : image;
        for (const char *name : {log ? "S1" : "001", log ? "S2" : "002"})
            ASSERT_NO_FATAL_FAILURE(commit(store, counts, directory + "/" + name, A));
        // Another writer at work beside: on a piece of the image, or on the other log.
        const Writer beside{directory + (log ? "/S2" : "/001"), directory + (log ? "/.S2.8-8.partial" : "/.001.8-8.partial"), 8};
        ASSERT_NO_FATAL_FAILURE(begin(store, counts, beside, B));
        ASSERT_NO_FATAL_FAILURE(begin(store, counts, c.gone, D));
        store.disconnected(c.gone.client, counts.give_back());
        store.finish_gone(0, counts.give_back());
        if (!log) {
            EXPECT_TRUE(std::filesystem::exists(c.gone.marker)) << "not while another writer works on the image";
            ASSERT_EQ(store.remove(beside.marker, counts.give_back(), beside.client), 0) << "its commit";
            store.finish_gone(0, counts.give_back());
        }
        std::vector<std::string> left;
        if (std::filesystem::exists(directory))
            for (const auto &entry : std::filesystem::directory_iterator(directory)) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(counts.refs[D], 0) << "the gone writer's stream gives its reference back";
        FileStore again(share, dir.path());
        start_with(again, counts);
        EXPECT_TRUE(counts.beyond.empty());
    }
}

// Two clients write one name at once, as two archives of one log do: the second makes its marker
// before the first commits, so that the first's marker is not the last to name the file. The
// first's commit has returned: its copy is the file's from then on, whatever the second does next
// (nothing before a cut, a rewrite it aborts, a rewrite it commits), and whatever start follows.
// When the first's commit finds the second's marker among the markers it takes for dead writers',
// its removal is refused while the second is connected: the second's stream must stay marked.
TEST_F(FileStoreTest, ACommitStandsWhenAnotherWritersMarkerCameMeanwhile) {
    const std::string first_marker = share + "/.piece.71-00000001.partial";
    const std::string second_marker = share + "/.piece.72-00000002.partial";
    enum Then { cut, aborts, commits };
    const struct Case {
        const char *name;
        Then then;
    } cases[] = {{"a cut while the second writer waits", cut},
                 {"the second writer's abort of its rewrite", aborts},
                 {"the second writer's commit", commits}};
    for (const bool found : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (found ? ", the second's marker found by the first's commit" : ""));
        start_afresh();
        CountingStore counts;
        {
            FileStore store(share, dir.path());
            ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
            const auto make_marker = [&](const std::string &marker, uint64_t client) {
                uint64_t m = 0;
                ASSERT_EQ(store.open(marker, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m, client), 0);
                ASSERT_EQ(store.close(m), 0);
            };
            // Client `client` writes `length` bytes of `tag` from the start and closes.
            const auto rewrite = [&](uint64_t client, const char *tag, uint64_t length) {
                uint64_t w = 0;
                ASSERT_EQ(store.open(path, MI_OPEN_WRITE | MI_OPEN_CREATE, 0600, w, client), 0);
                ASSERT_EQ(store.truncate(path, 0, client), 0);
                ASSERT_EQ(store.hold(w, tag), 0);
                ++counts.refs[tag];
                ASSERT_EQ(store.report(w, 0, tag, 0, length), 0);
                ASSERT_EQ(store.close(w, counts.give_back()), 0);
            };
            ASSERT_NO_FATAL_FAILURE(make_marker(first_marker, 1));
            ASSERT_NO_FATAL_FAILURE(rewrite(1, D, 70));
            ASSERT_NO_FATAL_FAILURE(make_marker(second_marker, 2));
            if (found) {
                EXPECT_EQ(store.remove(second_marker, counts.give_back(), 1), MI_STS_EBUSY);
                EXPECT_TRUE(std::filesystem::exists(second_marker));
            }
            ASSERT_EQ(store.remove(first_marker, counts.give_back(), 1), 0) << "the first writer's commit";
            EXPECT_FALSE(store.has_prior(path)) << "a copy older than the one committed is kept";
            if (c.then != cut) ASSERT_NO_FATAL_FAILURE(rewrite(2, C, 50));
            if (c.then == aborts) ASSERT_EQ(store.remove(path, counts.give_back(), 2), 0);
            if (c.then != cut) ASSERT_EQ(store.remove(second_marker, counts.give_back(), 2), 0);
            const std::vector<FileStore::Extent> extents = store.extents_of(path);
            ASSERT_EQ(extents.size(), 1u);
            EXPECT_EQ(extents[0].tag, c.then == commits ? C : D);
        }
        FileStore store(share, dir.path());
        start_with(store, counts);
        const std::vector<FileStore::Extent> extents = store.extents_of(path);
        ASSERT_EQ(extents.size(), 1u) << "the committed copy is gone";
        EXPECT_EQ(extents[0].tag, c.then == commits ? C : D);
        EXPECT_EQ(std::filesystem::file_size(path), c.then == commits ? 50u : 70u);
        EXPECT_FALSE(store.has_prior(path));
        EXPECT_TRUE(counts.beyond.empty()) << "a reference given back that the store did not count";
        for (const char *tag : {A, C, D}) EXPECT_EQ(counts.refs[tag], store.holds_of(path)[tag]) << tag;
    }
}

}  // namespace
