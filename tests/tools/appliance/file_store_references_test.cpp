// The store's references a file holds: a removal gives them back after the name went, a start
// settles every one left in doubt by the store's count, and none is given back twice.
#include <gtest/gtest.h>

#include "tests/tools/appliance/file_store_fixture.h"

namespace {

using namespace kestran::test::file_store;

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
    // Under a short name, and under one too long for its map to be named after its path (the map's
    // name is fitted; a released map named so is read for the file it names).
    for (const bool long_names : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (long_names ? ", under long names" : ""));
        start_afresh();
        path = long_names ? share + "/" + std::string(250, 's') + "/" + std::string(250, 't') + "/piece" : share + "/piece";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            FileStore store(share, dir.path());
            uint64_t h = open(store);
            ASSERT_EQ(store.hold(h, A), 0);
            ASSERT_EQ(store.hold(h, B), 0);
            ASSERT_EQ(store.report(h, 0, A, 0, 100), 0);
            ASSERT_EQ(store.report(h, 100, B, 0, 100), 0);
        }
        const std::string map = only_map();
        const std::string map_name = map.substr(map.rfind('/') + 1);
        EXPECT_EQ(map_name.find("%H") != std::string::npos, long_names) << map_name;
        EXPECT_LE(map_name.size() + std::string(".prior.tmp").size() - std::string(".map").size(), 255u) << map_name;
        const std::string released =
            dir / ("files/released/0badc0de-1~" + (long_names ? "piece%H0123.map" : map_name));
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

}  // namespace
