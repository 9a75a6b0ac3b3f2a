// Session journals against a cluster cache stand-in: when opens reach the journal file, and
// when BLOBs and clusters are recorded closed.
#include "dunmere/lib/dun_session_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_tag.h"
#include "tests/dunmere/lib/dun_journal_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;

// The cluster cache as the session journal sees it: which clusters are on disk, whether it
// keeps modified ones, and the writes asked of it.
struct SessionTestCache {
    std::set<uint32_t> written;
    bool holds_modified = true;
    std::vector<std::vector<uint32_t>> writes;

    dun_session_journal_cache_t table() {
        return {this,
                [](void *context, uint32_t cluster) {
                    return static_cast<SessionTestCache *>(context)->written.count(cluster) != 0;
                },
                [](void *context) { return static_cast<SessionTestCache *>(context)->holds_modified; },
                [](void *context, log_t *, const array_t *clusters) -> errstack_t * {
                    auto *cache = static_cast<SessionTestCache *>(context);
                    const auto *numbers = static_cast<const uint32_t *>(array_get_data(clusters));
                    cache->writes.emplace_back(numbers, numbers + array_get_length(clusters));
                    cache->written.insert(numbers, numbers + array_get_length(clusters));
                    return nullptr;
                }};
    }
};

class SessionJournal : public journal_test::PoolFolder {
protected:
    void SetUp() override {
        PoolFolder::SetUp();
        open_master();
        const dun_session_journal_cache_t table = cache.table();
        Error error = dun_session_journal_create(settings.get(), log.get(), &table, master, &session);
        ASSERT_FALSE(error) << error.text();
    }
    void TearDown() override {
        if (session != nullptr) finish();
        PoolFolder::TearDown();
    }
    void finish() {
        Error error = dun_session_journal_finish(session, log.get());
        session = nullptr;
        ASSERT_FALSE(error) << error.text();
    }
    dun_blob_tag_t tag(char fill) {
        const uint64_t width = dun_settings_get_tag_width(settings.get());
        dun_blob_tag_t tag;
        const std::string bytes(width, fill);
        dun_blob_tag_initialise(&tag, bytes.data(), width);
        return tag;
    }
    void open_blob(const dun_blob_tag_t &blob) {
        Error error = dun_session_journal_open_blob(session, log.get(), &blob);
        ASSERT_FALSE(error) << error.text();
    }
    void close_blob(const dun_blob_tag_t &blob) {
        Error error = dun_session_journal_close_blob(session, log.get(), &blob);
        ASSERT_FALSE(error) << error.text();
    }
    void open_clusters(const std::vector<uint32_t> &numbers) {
        array_t *array = journal_test::make_numbers(numbers);
        Error error = dun_session_journal_open_clusters(session, log.get(), array);
        array_destroy(array);
        ASSERT_FALSE(error) << error.text();
    }
    void close_clusters(const std::vector<uint32_t> &numbers) {
        array_t *array = journal_test::make_numbers(numbers);
        Error error = dun_session_journal_close_clusters(session, log.get(), array);
        array_destroy(array);
        ASSERT_FALSE(error) << error.text();
    }
    void flush() {
        Error error = dun_session_journal_flush(session, log.get());
        ASSERT_FALSE(error) << error.text();
    }
    // How many BLOBs the session's journal file names as open.
    uint64_t blobs_in_file() {
        dun_journal_t *journal = nullptr;
        Error error = dun_journal_open_and_load(file.c_str(), log.get(), settings.get(), statistics.get(), false,
                                                &journal);
        EXPECT_FALSE(error) << error.text();
        if (journal == nullptr) return 0;
        array_t *blobs = dun_journal_get_open_blobs(journal);
        const uint64_t count = array_get_length(blobs);
        array_destroy(blobs);
        Error ignored = dun_journal_destroy(journal, nullptr, true);
        return count;
    }

    SessionTestCache cache;
    dun_session_journal_t *session = nullptr;
    std::string file = dir / "journal/0000.dat";
};

// The BLOB's close stays in memory while a cluster it changed is not on disk, so a reopen
// finds it and writes no second opened entry.
TEST_F(SessionJournal, ReopenBeforeTheCloseReachedTheFileWritesNothing) {
    const dun_blob_tag_t blob = tag('\x42');
    open_blob(blob);
    open_clusters({1});
    close_clusters({1});
    close_blob(blob);
    const std::string after_close = kestran::test::read_file(file);
    EXPECT_EQ(blobs_in_file(), 1u);
    open_blob(blob);
    EXPECT_EQ(kestran::test::read_file(file), after_close);
    EXPECT_EQ(dun_session_journal_get_open_count(session), 1u);
    close_blob(blob);
}

// With no cluster tracked, a closed BLOB retires at once: a reopen is a new opened entry.
TEST_F(SessionJournal, BlobWithoutClustersRetiresAtItsClose) {
    const dun_blob_tag_t blob = tag('\x43');
    open_blob(blob);
    close_blob(blob);
    open_clusters({2});   // writes the pending close with the new open
    EXPECT_EQ(blobs_in_file(), 0u);
    close_clusters({2});
}

TEST_F(SessionJournal, BlobOverTwoClustersCompactsAwayAfterCloseAndFlush) {
    const dun_blob_tag_t blob = tag('\x17');
    open_blob(blob);
    open_clusters({11, 12});
    EXPECT_EQ(clusters_in_file("0000.dat"), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(dun_session_journal_get_open_count(session), 3u);
    close_clusters({11, 12});
    close_blob(blob);
    // Nothing is on disk yet: the file still names the BLOB and both clusters.
    EXPECT_EQ(blobs_in_file(), 1u);
    EXPECT_EQ(clusters_in_file("0000.dat"), (std::vector<uint32_t>{11, 12}));
    flush();
    ASSERT_EQ(cache.writes.size(), 1u);
    std::sort(cache.writes[0].begin(), cache.writes[0].end());
    EXPECT_EQ(cache.writes[0], (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(blobs_in_file(), 0u);
    EXPECT_TRUE(clusters_in_file("0000.dat").empty());
    finish();
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_IDLE);
}

TEST_F(SessionJournal, UnwrittenClusterKeepsItsBlobUntilItIsOnDisk) {
    cache.holds_modified = false;   // the cache writes clusters by itself and reports them
    const dun_blob_tag_t blob = tag('\x05');
    open_blob(blob);
    open_clusters({3});
    close_clusters({3});
    close_blob(blob);
    open_clusters({4});   // a write, which carries every close recorded so far
    // Cluster 3 is closed but not on disk, so the BLOB stays open in the file too.
    EXPECT_EQ(blobs_in_file(), 1u);
    EXPECT_EQ(clusters_in_file("0000.dat"), (std::vector<uint32_t>{3, 4}));
    close_clusters({4});
    array_t *written = journal_test::make_numbers({3, 4});
    dun_session_journal_clusters_written(session, written);
    array_destroy(written);
    flush();
    EXPECT_TRUE(cache.writes.empty());
    EXPECT_EQ(blobs_in_file(), 0u);
    EXPECT_TRUE(clusters_in_file("0000.dat").empty());
}

// A session that changes nothing (a retrieve) takes no journal: with the only journal held,
// it starts and ends without a new journal file or a write of the journal count, which a full
// disk would refuse.
TEST_F(SessionJournal, ASessionThatOpensNothingTakesNoJournal) {
    const dun_blob_tag_t blob = tag('\x21');
    open_blob(blob);
    open_clusters({9});
    close_clusters({9});
    close_blob(blob);
    finish();
    ASSERT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_HELD);
    const std::string states_before = kestran::test::read_file(states_path);
    const dun_session_journal_cache_t table = cache.table();
    for (int i = 0; i < 2; ++i) {
        Error started = dun_session_journal_create(settings.get(), log.get(), &table, master, &session);
        ASSERT_FALSE(started) << started.text();
        flush();
        finish();
    }
    EXPECT_EQ(dun_master_journal_get_count(master), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "journal/0001.dat"));
    EXPECT_EQ(kestran::test::read_file(states_path), states_before);
    // The first open takes a journal: a new one, since the only one is held.
    Error started = dun_session_journal_create(settings.get(), log.get(), &table, master, &session);
    ASSERT_FALSE(started) << started.text();
    open_clusters({10});
    EXPECT_EQ(dun_master_journal_get_count(master), 2u);
    EXPECT_EQ(clusters_in_file("0001.dat"), std::vector<uint32_t>{10});
    close_clusters({10});
}

TEST_F(SessionJournal, FinishWithEntriesLeftKeepsTheJournalForTheNextRun) {
    const dun_blob_tag_t blob = tag('\x66');
    open_blob(blob);
    open_clusters({8});
    close_clusters({8});
    close_blob(blob);
    finish();
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_HELD);
    close_master();
    open_master();
    EXPECT_EQ(journal_test::take_numbers(dun_master_journal_get_open_clusters(master)), std::vector<uint32_t>{8});
    EXPECT_EQ(dun_master_journal_get_state(master, 0), DUN_MASTER_JOURNAL_LEFT_OVER);
}

}  // namespace
