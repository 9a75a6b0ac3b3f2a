// Writers and what they leave unfinished (the write protocol's rules 6 and 7,
// inc/db2/db2_write_protocol.h): a writer away keeps its write for the grace, one gone has it
// finished as a start finishes what the markers show, and an image stays whole or goes whole.
#include <gtest/gtest.h>

#include "tests/tools/appliance/file_store_fixture.h"

namespace {

using namespace kestran::test::file_store;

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
    // Under short names, and under names too long for a map to be named after the file's path:
    // such a map's name is fitted, and its own file line names its file.
    for (const bool long_names : {false, true}) {
    const std::string root = long_names ? share + "/" + std::string(250, 's') + "/" + std::string(250, 't') : share;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (long_names ? ", under long names" : ""));
        start_afresh();
        CountingStore counts;
        std::map<std::string, std::vector<FileStore::Extent>> committed;   // what the files held first
        {
            FileStore store(share, dir.path());
            for (std::string name : c.files) {
                const char kind = name.back();
                if (kind == '*' || kind == '+') name.pop_back();
                const std::string file = root + "/" + name;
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
        for (const std::string &path : done.restored) restored.push_back(path.substr(root.size() + 1));
        EXPECT_EQ(restored, c.restored);
        EXPECT_EQ(store.settle(counts.count(), counts.give_back()).problem, "");
        store.release_removed(counts.give_back());
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file()) left.push_back(entry.path().string().substr(root.size() + 1));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.kept);
        for (const std::string &name : left) {
            if (committed.count(name) == 0) continue;
            const std::vector<FileStore::Extent> now = store.extents_of(root + "/" + name);
            ASSERT_EQ(now.size(), committed[name].size()) << name;
            EXPECT_EQ(now[0].tag, committed[name][0].tag) << name << " is its committed copy";
            EXPECT_EQ(std::filesystem::file_size(root + "/" + name), 100u) << name;
            EXPECT_FALSE(store.has_prior(root + "/" + name));
        }
        EXPECT_FALSE(std::filesystem::exists(root + "/T1") && std::filesystem::is_empty(root + "/T1"))
            << "the emptied image directory goes";
        EXPECT_EQ(std::filesystem::exists(root + "/LOG"),
                  std::any_of(c.files.begin(), c.files.end(), [](const std::string &f) { return f.starts_with("LOG/"); }))
            << "a log directory stays for the lookups that walk it";
        std::map<std::string, uint32_t> holds;
        for (const std::string &name : left)
            for (const auto &[tag, n] : store.holds_of(root + "/" + name)) holds[tag] += n;
        for (const char *tag : {A, B}) EXPECT_EQ(counts.refs[tag], holds[tag]) << tag << ": what the removed files held went back";
        EXPECT_TRUE(counts.beyond.empty());
    }
    }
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

}  // namespace
