// The cluster view over a real cluster cache: batch allocation and what the session journal
// records, matches, prefix collisions and full candidates in the check-out walk, the modified
// set and its flush (a failed write keeps its numbers), flag correction; and the four kinds of
// cluster iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster_allocator.h"
#include "dunmere/lib/dun_cluster_flags.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_master_journal.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_cluster_view_test_util.h"
#include "tests/support/crash_harness.h"

namespace {

using cluster_test::Bytes;
using cluster_test::random_bytes;
using dunmere_test::Error;
namespace crash = kestran::test::crash;

// Drives the view through the fixture's store, get and put against real cluster files, then checks
// the view's own counters, the statistics and the session journal. A stored blocklet goes to a
// cluster picked from the candidates; that cluster stays in the modified set until a flush writes
// it. The journal and iterator tests further down rely on the same store and flush steps. Most
// checks are exact counts, so an extra store or flush in a test shifts the numbers that follow it.
class ClusterView : public view_test::ViewFixture {
protected:
    // Fills the view's fill cluster with 4 KiB blocklets until it cannot take another.
    uint32_t fill_one_cluster(uint32_t seed) {
        // Uses the seeds seed to seed + 14, so callers that want distinct data must space their
        // seeds at least 15 apart.
        const uint32_t first = store(random_bytes(seed, 4096));
        // 15 blocklets of 4096 bytes make 61440 of the 65536 bytes of a body, and the cluster
        // already counts as full. The next store therefore has to go to another cluster.
        for (uint32_t i = 1; i < 15; ++i) EXPECT_EQ(store(random_bytes(seed + i, 4096)), first);
        dun_cluster_t *cluster = get(first);
        EXPECT_TRUE(dun_cluster_is_full(cluster));
        put(cluster);
        return first;
    }
    // Asks the cache rather than the view, so it tells whether the cluster was really written and
    // not just dropped from the modified set.
    bool written(uint32_t number) { return dun_cluster_cache_is_cluster_written(cache, number); }
};

TEST_F(ClusterView, FirstAllocationTakesABatchKeepsItAsCandidatesAndJournalsIt) {
    const uint32_t first = store(random_bytes(1, 1000));
    ASSERT_NE(first, 0u);
    EXPECT_EQ(dun_cluster_view_get_fill_cluster(view), first);
    // The cluster in use and the other 15 of the batch, all opened in the session journal.
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 16u);
    EXPECT_EQ(dun_session_journal_get_open_count(journal), 16u);
    // One search that ended in a usable cluster and one allocation round, although 16 clusters
    // were opened.
    EXPECT_EQ(stat(DUN_STAT_CHECKOUT_THIN_SUCCESS), 1);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_REUSE_ALLOC_COUNT), 1);

    // The fill cluster still has room: no new batch.
    EXPECT_EQ(store(random_bytes(2, 1000)), first);
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 16u);
    EXPECT_EQ(dun_session_journal_get_open_count(journal), 16u);

    // Handing the clusters back empties the candidates and resets the fill cluster to 0, which
    // stands for none since cluster numbers start at 1.
    ASSERT_FALSE(Error(dun_cluster_view_return_clusters(view, log.get())));
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 0u);
    EXPECT_EQ(dun_cluster_view_get_fill_cluster(view), 0u);
}

// Pools with fewer cluster numbers than a batch (16), one more than a batch, and one number.
class ClusterViewSmallPool : public ClusterView, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Runs inside the fixture's SetUp before the cluster files and the cache are created, so both
    // see the limit from the start.
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_MaxClusterCount, GetParam());
    }
};

// With 1 or 5 numbers the first batch has to make do with fewer than 16; with 17 the first batch
// takes 16 and a second round finds a single number left. In each case all numbers must be usable
// before the pool reports that it is full.
TEST_P(ClusterViewSmallPool, EveryNumberIsUsedAndTheNextAllocationFailsHoldingNothing) {
    std::vector<uint32_t> filled;
    for (uint32_t i = 0; i < GetParam(); ++i) {
        // The step of 20 keeps the seed ranges apart: 100 to 114, then 120 to 134, up to 420 to
        // 434 for 17 clusters.
        filled.push_back(fill_one_cluster(100 + 20 * i));
        // The helper reports with EXPECT, which doesn't end the test, so the loop checks here and
        // stops at the first cluster that went wrong.
        ASSERT_FALSE(HasFailure()) << "cluster " << i + 1 << " of " << GetParam();
    }
    std::vector<uint32_t> expected(GetParam());
    for (uint32_t i = 0; i < GetParam(); ++i) expected[i] = i + 1;
    // The order in which numbers are handed out is left open; only the set 1 to GetParam() is
    // required.
    std::sort(filled.begin(), filled.end());
    EXPECT_EQ(filled, expected);
    // Flushing and returning first leaves the view with no candidates, so the counts taken next
    // are a baseline the failed allocation can be held against.
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    ASSERT_FALSE(Error(dun_cluster_view_return_clusters(view, log.get())));
    const uint64_t opened = dun_session_journal_get_open_count(journal);
    dun_cluster_allocator_t *allocator = nullptr;
    ASSERT_FALSE(Error(dun_cluster_cache_get_allocator(cache, log.get(), &allocator)));
    const uint64_t allocated = dun_cluster_allocator_get_allocated_count(allocator);

    // Every number is full now: the pool is full, and the failed allocation keeps nothing.
    const dun_blocklet_hash_t hash = cluster_test::hash_of(random_bytes(30, 1000));
    dun_cluster_t *cluster = nullptr;
    // Starts as true so that the check below proves the failing call cleared it.
    bool matched = true;
    // Called directly because store would record the expected error as a test failure.
    Error error(dun_cluster_view_allocate_cluster(view, log.get(), &hash, false, &cluster, &matched));
    ASSERT_TRUE(error);
    EXPECT_EQ(es_get_code(error.get()), 10016) << error.text();
    EXPECT_EQ(cluster, nullptr);
    EXPECT_FALSE(matched);
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 0u);
    EXPECT_EQ(dun_session_journal_get_open_count(journal), opened);
    // The attempt may give numbers back but must not leave more allocated than before.
    EXPECT_LE(dun_cluster_allocator_get_allocated_count(allocator), allocated);
}
INSTANTIATE_TEST_SUITE_P(Boundary, ClusterViewSmallPool, ::testing::Values(1u, 5u, 17u));

TEST_F(ClusterView, CandidateHoldingTheBlockletIsReturnedAsAMatch) {
    const Bytes data = random_bytes(3, 2000);
    const uint32_t number = store(data);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    dun_cluster_t *cluster = nullptr;
    bool matched = false;
    // Passing true lets the search answer with a cluster that already holds the hash; store passes
    // false and expects never to get a match.
    ASSERT_FALSE(Error(dun_cluster_view_allocate_cluster(view, log.get(), &hash, true, &cluster, &matched)));
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(matched);
    EXPECT_EQ(dun_cluster_get_number(cluster), number);
    // The result is an entry index, so 0 is a hit and a negative value means not found.
    EXPECT_GE(dun_cluster_find_blocklet(cluster, &hash), 0);
    EXPECT_EQ(stat(DUN_STAT_CHECKOUT_THIN_MATCH), 1);
    // The allocation leaves the cluster checked out, so the test has to release it like one it got
    // itself.
    put(cluster);
}

// The first 8 bytes of a hash are the index key, so two hashes that agree there can't share a
// cluster. The walk passes over the first cluster for the twin hash and takes another one from the
// same batch, which is why the candidate count stays at 16.
TEST_F(ClusterView, PrefixCollisionIsSkippedButKept) {
    const Bytes a = random_bytes(4, 1500);
    const uint32_t first = store(a);
    const dun_blocklet_hash_t twin = view_test::same_prefix_other_hash(cluster_test::hash_of(a));
    // Files the data under a hash that is not its MD5; that is fine here because nothing reads the
    // blocklet back.
    const uint32_t second = store_as(random_bytes(5, 1500), twin);
    EXPECT_NE(second, first);
    EXPECT_EQ(stat(DUN_STAT_CHECKOUT_THIN_COLLISION), 1);
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 16u);
    // The skipped cluster stays a candidate: a blocklet without the prefix goes back to it.
    EXPECT_EQ(store(random_bytes(6, 1500)), first);
}

// The full cluster is only noticed by the next store: the walk meets it, counts it as not thin and
// drops it, which takes the candidates from 16 to 15. The new blocklet lands in one of those that
// remain.
TEST_F(ClusterView, FullCandidateIsDroppedMarkedNotReusableAndClosed) {
    const uint32_t full = fill_one_cluster(10);
    const uint64_t open_before = dun_session_journal_get_open_count(journal);
    const uint32_t next = store(random_bytes(40, 1000));
    EXPECT_NE(next, full);
    EXPECT_EQ(stat(DUN_STAT_CHECKOUT_THIN_NOT_THIN), 1);
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 15u);
    EXPECT_EQ(dun_cluster_view_get_fill_cluster(view), next);
    bool skip_reuse = false;
    // Reads the flag through the view, which shows that the full cluster was marked and not merely
    // forgotten by this transaction.
    ASSERT_FALSE(Error(dun_cluster_view_get_cluster_state(view, full, DUN_CLUSTER_FLAG_SKIP_REUSE, 0, &skip_reuse)));
    EXPECT_TRUE(skip_reuse);
    // The 15 remaining candidates make a new batch unnecessary, so the number of open clusters can
    // stay or fall but not rise.
    EXPECT_LE(dun_session_journal_get_open_count(journal), open_before);
}

TEST_F(ClusterView, FlushWritesEachModifiedClusterOnce) {
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));   // nothing modified: nothing happens
    const Bytes a = random_bytes(7, 1500);
    const uint32_t first = store(a);
    EXPECT_EQ(store(random_bytes(8, 1500)), first);
    // The shared prefix forces this blocklet out of the first cluster, which still has room; it is
    // the way these tests get a second modified cluster without filling one.
    const uint32_t second =
        store_as(random_bytes(9, 1500), view_test::same_prefix_other_hash(cluster_test::hash_of(a)));
    // Three stores but two entries: the first cluster was changed twice and is held once.
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 2u);
    // The tests compare against a starting value, so header writes made earlier do not count.
    const int64_t headers_before = stat(DUN_STAT_CLUSTER_HEADER_WRITE_COUNT);
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_WRITE_COUNT) - headers_before, 2);
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 0u);
    EXPECT_EQ(dun_cluster_view_get_candidate_count(view), 0u);   // the flush returned them
    EXPECT_TRUE(written(first));
    EXPECT_TRUE(written(second));
    // The set is empty by now, so this flush writes nothing and the difference stays at 2.
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_WRITE_COUNT) - headers_before, 2);
}

// A cluster's entry is where its header stands in the header log now: a written header has
// one of its own, a header written again moves, and a number the log never saw has none.
TEST_F(ClusterView, HeaderLogEntryIsWhereTheHeaderStandsNow) {
    const Bytes a = random_bytes(21, 1500);
    const uint32_t first = store(a);
    const uint32_t second =
        store_as(random_bytes(22, 1500), view_test::same_prefix_other_hash(cluster_test::hash_of(a)));
    ASSERT_NE(first, second);
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    dun_cluster_header_log_t *chl = nullptr;
    ASSERT_FALSE(Error(dun_cluster_cache_get_header_log(cache, log.get(), &chl)));
    const uint32_t at_first = dun_cluster_view_get_header_log_entry(view, first);
    const uint32_t at_second = dun_cluster_view_get_header_log_entry(view, second);
    EXPECT_NE(at_first, uint32_t{DUN_CLUSTER_HEADER_LOG_NO_OFFSET});
    EXPECT_NE(at_second, uint32_t{DUN_CLUSTER_HEADER_LOG_NO_OFFSET});
    EXPECT_NE(at_first, at_second);
    // Compares the view's answer with the header log itself, so a position remembered by the view
    // would not pass once it is out of date.
    EXPECT_EQ(at_first, dun_cluster_header_log_get_offset(chl, first));
    dun_cluster_t *cluster = get(first);
    ASSERT_NE(cluster, nullptr);
    // The blocklet was stored with flags 0, so setting this bit is a real change and the next
    // flush has to write the header again.
    dun_cluster_update_blocklet_flags(cluster, 0, 0x1, true);   // a header change: written anew
    put(cluster);
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    EXPECT_NE(dun_cluster_view_get_header_log_entry(view, first), at_first);
    EXPECT_EQ(dun_cluster_view_get_header_log_entry(view, first), dun_cluster_header_log_get_offset(chl, first));
    // One past the cluster limit is a number no cluster has had yet.
    EXPECT_EQ(dun_cluster_view_get_header_log_entry(view, dun_cluster_view_get_cluster_limit(view) + 1),
              uint32_t{DUN_CLUSTER_HEADER_LOG_NO_OFFSET});
}

TEST_F(ClusterView, FailedWriteKeepsItsNumbersForTheNextFlush) {
    const uint32_t number = store(random_bytes(11, 3000));
    // From here on, writes below the body folder fail with EIO, so the flush can't get the
    // cluster's body to disk.
    crash::arm(crash::Plan{clusters_root + "cluster_bodies", 1, crash::Action::fail_eio_from, 1});
    Error failed(dun_cluster_view_flush(view, log.get()));
    // Disarmed before any assertion, because a failed ASSERT leaves the test at once and the flush
    // in TearDown would then run into the injected errors too.
    crash::disarm();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(written(number));
    // The number has to stay in the set: it is what makes the second flush try the cluster again.
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 1u);

    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 0u);
    EXPECT_TRUE(written(number));
}

// Goes through three cases: no filter, a filter built for another cluster, and a filter built for
// this one without any blocklet marked as used. Only the last may change the cluster and put it in
// the modified set.
TEST_F(ClusterView, UpdateThatModifiesAClusterPutsItInTheModifiedSet) {
    const uint32_t number = store(random_bytes(13, 1000));
    // Storing already made the cluster modified; without this flush the later count of 1 would
    // prove nothing.
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    ASSERT_EQ(dun_cluster_view_get_modified_count(view), 0u);
    // Starts as true so that the first call has to write false itself.
    bool modified = true;
    // No filter, or one with no entry for the cluster: nothing changes.
    ASSERT_FALSE(
        Error(dun_cluster_view_update_cluster(view, nullptr, log.get(), number, statistics.get(), false, &modified)));
    EXPECT_FALSE(modified);
    dun_blocklet_filter_t *filter = dun_blocklet_filter_create(1, 4);
    array_t *numbers = array_create(sizeof(uint32_t));
    // Any number but the stored one would do; the filter then has no entry for the cluster being
    // updated.
    const uint32_t other = number + 1;
    array_append(numbers, &other);
    ASSERT_FALSE(Error(dun_blocklet_filter_build(filter, numbers, log.get())));
    ASSERT_FALSE(
        Error(dun_cluster_view_update_cluster(view, filter, log.get(), number, statistics.get(), false, &modified)));
    EXPECT_FALSE(modified);
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 0u);
    // Built for the cluster and fed nothing: every blocklet loses its reference.
    array_set_length(numbers, 0);
    array_append(numbers, &number);
    ASSERT_FALSE(Error(dun_blocklet_filter_build(filter, numbers, log.get())));
    array_destroy(numbers);
    // The error is kept and the filter destroyed before the assertion, so a failure here does not
    // leak the filter.
    Error error(dun_cluster_view_update_cluster(view, filter, log.get(), number, statistics.get(), false, &modified));
    dun_blocklet_filter_destroy(filter);
    ASSERT_FALSE(error) << error.text();
    EXPECT_TRUE(modified);
    EXPECT_EQ(dun_cluster_view_get_modified_count(view), 1u);
    const int64_t headers_before = stat(DUN_STAT_CLUSTER_HEADER_WRITE_COUNT);
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_WRITE_COUNT) - headers_before, 1);
}

TEST_F(ClusterView, CorrectFlagsBringsTheTableToTheHeader) {
    const uint32_t number = store(random_bytes(12, 1000));
    dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(cache, log.get());
    ASSERT_NE(table, nullptr);
    // Sets the flag in the table alone, so the table and the cluster's header disagree about it.
    ASSERT_FALSE(Error(dun_cluster_table_set_flags(table, number, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                                   DUN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                                   DUN_CLUSTER_TABLE_UPDATE_SILENT)));
    dun_cluster_t *cluster = get(number);
    // The header wins: the call compares the cluster's own flags with the table and clears the one
    // the header does not have.
    ASSERT_FALSE(Error(dun_cluster_view_correct_flags(view, cluster, log.get())));
    put(cluster);
    bool state = true;
    ASSERT_FALSE(Error(
        dun_cluster_view_get_cluster_state(view, number, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, 0, &state)));
    EXPECT_FALSE(state);
    // The full text is compared, so a change to the message's wording or to the flag's name breaks
    // this test.
    const std::string line = "Cluster table: cluster " + std::to_string(number) + " flag \"" +
                             dun_cluster_flags_name(DUN_CLUSTER_FLAG_SKIPPED_COMPACTION) +
                             "\" is stale (set) with respect to the header. Correcting. Internal reference #7916F0E2.";
    EXPECT_TRUE(log.has(line)) << line;
}

// ---------------------------------------------------------------------------------------
// Iterators

class ClusterIterator : public view_test::ViewFixture {
protected:
    // Creates clusters 1..n by checking them out and back in.
    void create_clusters(uint32_t n) {
        // Checking out a number that does not exist yet creates it. This needs a fresh pool, as
        // the limit must end at exactly n; the ASSERT below leaves only this helper, not the test
        // that called it.
        for (uint32_t c = 1; c <= n; ++c) put(get(c));
        ASSERT_EQ(dun_cluster_view_get_cluster_limit(view), n);
    }
    // Reads until the iterator gives 0, its end mark. An error ends the loop as well, so a broken
    // iterator can't make the test spin.
    std::vector<uint32_t> drain(dun_cluster_iterator_t *iterator) {
        std::vector<uint32_t> out;
        for (;;) {
            uint32_t c = 0;
            Error error(dun_cluster_iterator_next(iterator, &c));
            EXPECT_FALSE(error) << error.text();
            if (c == 0 || error) break;
            out.push_back(c);
        }
        return out;
    }
    uint64_t count(dun_cluster_iterator_t *iterator) {
        uint64_t n = 0;
        Error error(dun_cluster_iterator_get_count(iterator, &n));
        EXPECT_FALSE(error) << error.text();
        return n;
    }
    // A second master journal over a folder without a journal directory: its recovery flag is set.
    dun_master_journal_t *open_flagged_master(dun_states_t *other_states) {
        // The second journal gets its own folder and its own states, so opening it leaves the
        // fixture's journal files alone. The caller closes the journal first and destroys the
        // states afterwards.
        const std::string other = dir / "other/";
        mkdir(other.c_str(), 0700);
        mkdir((other + "admin").c_str(), 0700);
        dun_master_journal_t *flagged = nullptr;
        Error error(dun_master_journal_open(log.get(), other.c_str(), settings.get(), statistics.get(), other_states,
                                           (other + "admin/states.dat").c_str(), quarantine, &flagged));
        EXPECT_FALSE(error) << error.text();
        return flagged;
    }
};

TEST_F(ClusterIterator, ArrayStopsAtTheLimitButCountsEveryElement) {
    create_clusters(10);
    // With a limit of 10, the iterator gives 5 and 9 and ends at 12, which lies beyond it. The
    // count still covers the three elements of the array, so it is an upper bound and not the
    // number of clusters to expect.
    dun_cluster_iterator_t *iterator = dun_cluster_iterator_create_array(view, journal_test::make_numbers({5, 9, 12}));
    EXPECT_FALSE(dun_cluster_iterator_is_log_driven(iterator));
    EXPECT_EQ(drain(iterator), (std::vector<uint32_t>{5, 9}));
    // An iterator that has ended must keep answering 0; the starting value of 1 shows that the
    // call wrote it.
    uint32_t again = 1;
    ASSERT_FALSE(Error(dun_cluster_iterator_next(iterator, &again)));
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(count(iterator), 3u);
    dun_cluster_iterator_destroy(iterator);
}

// The first store opened a batch of 16, yet just two clusters get a header from the flush, and
// only those two may come out of the header log.
TEST_F(ClusterIterator, LogAndJournalIteratorsYieldTheClustersWithHeaders) {
    const Bytes a = random_bytes(20, 1000);
    const uint32_t first = store(a);
    const uint32_t second =
        store_as(random_bytes(21, 1000), view_test::same_prefix_other_hash(cluster_test::hash_of(a)));
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    const std::vector<uint32_t> expected{first, second};

    dun_cluster_iterator_t *iterator = nullptr;
    ASSERT_FALSE(Error(dun_cluster_iterator_create(view, &iterator)));
    EXPECT_TRUE(dun_cluster_iterator_is_log_driven(iterator));
    std::vector<uint32_t> seen = drain(iterator);
    // The log's order is not part of the check. Since expected is not sorted, the comparison also
    // needs first to be the lower number.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    dun_cluster_iterator_destroy(iterator);

    // Under the recovery flag the journal iterator walks the header log too.
    dun_states_t *other_states = dun_states_create();
    dun_master_journal_t *flagged = open_flagged_master(other_states);
    ASSERT_NE(flagged, nullptr);
    ASSERT_TRUE(dun_master_journal_get_flag(flagged));
    ASSERT_FALSE(Error(dun_cluster_iterator_create_journal(view, flagged, &iterator)));
    EXPECT_TRUE(dun_cluster_iterator_is_log_driven(iterator));
    seen = drain(iterator);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    dun_cluster_iterator_destroy(iterator);
    EXPECT_FALSE(Error(dun_master_journal_close(flagged, log.get())));
    dun_states_destroy(other_states);

    // Without it, only the clusters the previous run left open.
    ASSERT_FALSE(dun_master_journal_get_flag(master));
    // The fixture's folder is new, so no earlier run left clusters open and the iterator has
    // nothing to give, although the header log holds two entries.
    ASSERT_FALSE(Error(dun_cluster_iterator_create_journal(view, master, &iterator)));
    EXPECT_FALSE(dun_cluster_iterator_is_log_driven(iterator));
    EXPECT_EQ(drain(iterator), std::vector<uint32_t>{});
    dun_cluster_iterator_destroy(iterator);
}

// This iterator must cover each number from 1 to the cluster limit, whether or not the header log
// knows it. It does not count as log driven, unlike the plain one.
TEST_F(ClusterIterator, FlaggedLogIteratorAlsoYieldsNumbersWithoutHeaders) {
    create_clusters(4);
    const uint32_t stored = store(random_bytes(22, 1000));
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    dun_cluster_iterator_t *iterator = nullptr;
    ASSERT_FALSE(Error(dun_cluster_iterator_create_flagged(view, &iterator)));
    EXPECT_FALSE(dun_cluster_iterator_is_log_driven(iterator));
    std::vector<uint32_t> seen = drain(iterator);
    std::sort(seen.begin(), seen.end());
    std::vector<uint32_t> all;
    for (uint32_t c = 1; c <= dun_cluster_view_get_cluster_limit(view); ++c) all.push_back(c);
    EXPECT_EQ(seen, all);
    // Since seen equals 1 to the limit, this also shows that the stored cluster's number lies
    // within the limit.
    EXPECT_NE(std::find(seen.begin(), seen.end(), stored), seen.end());
    dun_cluster_iterator_destroy(iterator);
}

TEST_F(ClusterIterator, TableIteratorWithoutFlaggedClustersEndsAtOnce) {
    create_clusters(3);
    dun_cluster_iterator_t *iterator = nullptr;
    // No cluster carries the flag, so the first step must already return 0 and the count must
    // agree with it.
    ASSERT_FALSE(Error(dun_cluster_iterator_create_table(view, DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, &iterator)));
    EXPECT_EQ(drain(iterator), std::vector<uint32_t>{});
    EXPECT_EQ(count(iterator), 0u);
    dun_cluster_iterator_destroy(iterator);
}

}  // namespace
