// The commit and the abort (the write protocol's rules 4 and 5, inc/db2/db2_write_protocol.h):
// the writer's unlink of its marker commits, its unlink of the object puts the first copy back,
// on a full disk too.
#include <gtest/gtest.h>

#include "tests/tools/appliance/file_store_fixture.h"

namespace {

using namespace kestran::test::file_store;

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

// A writer away past the grace while another has marked the file: the other goes on once the
// grace has passed and its commit removes the gone writer's marker as stale. The gone writer,
// back late, is told its write was undone, and its abort leaves the copy the other committed.
TEST_F(FileStoreTest, AGoneWritersMarkerAnotherCommitRemovedIsUndoneForItsLateClaim) {
    constexpr uint64_t kGrace = 1000;
    CountingStore counts;
    FileStore store(share, dir.path());
    uint64_t now = 5000;
    store.set_clock([&now] { return now; });
    ASSERT_NO_FATAL_FAILURE(write_first_copy(store, counts));
    ASSERT_NO_FATAL_FAILURE(write_again(store, counts, true, 70));
    store.disconnected(9, counts.give_back());
    const std::string own_marker = share + "/.piece.88-0badf00d.partial";
    uint64_t m = 0, w = 0;
    ASSERT_EQ(store.open(own_marker, MI_OPEN_WRITE | MI_OPEN_CREATE | MI_OPEN_EXCLUSIVE, 0600, m, 8), 0);
    ASSERT_EQ(store.close(m), 0);
    EXPECT_EQ(store.open(path, MI_OPEN_WRITE, 0600, w, 8), MI_STS_EAGAIN) << "the first writer is away";
    now += kGrace;
    store.finish_gone(kGrace, counts.give_back());
    ASSERT_EQ(store.open(path, MI_OPEN_WRITE, 0600, w, 8), 0) << "gone";
    ASSERT_EQ(store.truncate(path, 0, 8), 0);
    ASSERT_EQ(store.hold(w, C), 0);
    ++counts.refs[C];
    ASSERT_EQ(store.report(w, 0, C, 0, 60), 0);
    ASSERT_EQ(store.close(w, counts.give_back()), 0);
    // Its commit: the stale marker, then its own.
    EXPECT_EQ(store.remove(marker_of_path(), counts.give_back(), 8), 0);
    ASSERT_EQ(store.remove(own_marker, counts.give_back(), 8), 0);
    EXPECT_EQ(store.claim(marker_of_path(), 10), MI_STS_EABORT) << "a claim too late";
    const std::vector<FileStore::Extent> extents = store.extents_of(path);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].tag, C);
}


}  // namespace
