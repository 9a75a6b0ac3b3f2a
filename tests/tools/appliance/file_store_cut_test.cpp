// The cut and the readers (the write protocol's rules 3 and 3a, inc/db2/db2_write_protocol.h):
// from its cut a rewrite is its writer's alone, the copy committed before is kept, and a reader
// gets the last committed copy and keeps what it opened.
#include <gtest/gtest.h>

#include "tests/tools/appliance/file_store_fixture.h"

namespace {

using namespace kestran::test::file_store;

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

}  // namespace
