// Compaction of a real pool's flagged clusters: on the calling thread and on four workers, in
// batches (an empty walk, a batch filled exactly), the statistics it keeps, the space the body
// files give back, refusals, a failure on the workers that still drains them all and journals
// and writes the batch, and a store that runs beside it.
#include <gtest/gtest.h>

#include <thread>

#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_session_journal.h"
#include "lib_trelmoor_c/misc.h"
#include "tests/dunmere/lib/compact_fixture.h"

namespace compact_test {
namespace {

// Helpers for the compaction case. They check with EXPECT, since ASSERT can't be used in a method
// that returns a value, so a failure is recorded and the caller runs on.
class Compaction : public CompactFixture {
protected:
    // Returns null when the creation fails, so callers follow it with ASSERT_NE before they use
    // the context.
    dun_compact_t *create(dun_transaction_t *transaction, uint32_t flags = 0) {
        dun_compact_t *context = nullptr;
        Error made(dun_compact_create(transaction, flags, &context, run_log.get()));
        EXPECT_FALSE(made) << made.text();
        return context;
    }
    dun_compact_stat_t stat_of(dun_compact_t *context) {
        dun_compact_stat_t stat{};
        Error got(dun_compact_get_stat(context, &stat));
        EXPECT_FALSE(got) << got.text();
        return stat;
    }
    // The whole completion line as the log should hold it. The size text comes from the same
    // misc_size_text that formats sizes elsewhere, so a test compares byte counts and not a
    // hand-written unit.
    static std::string completion(uint32_t clusters, uint64_t bytes) {
        char size[MISC_TEXT_SIZE];
        return "Compaction performed for " + std::to_string(clusters) + " clusters. Reclaimed approximately " +
               misc_size_text(bytes, size) + ".";
    }

    // rfind with position 0 can match only at the start of a line, which makes this a starts-with
    // test. It serves where the pool's total cluster count, later in the line, is left open.
    bool logged_prefix(const std::string &prefix) const {
        for (const auto &line : run_log.lines()) {
            if (line.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    dunmere_test::CapturedLog run_log;   // the compaction's own: its workers log apart
};

// The blocks share one pool and run in order: settings made in one stay for the next (four threads
// from the second block on), and the compacting blocks before the concurrent store check that no
// cluster is left flagged, so the next count starts from zero.
TEST_F(Compaction, BatchesOnOneThreadAndOnFourGiveTheSpaceBack) {
    {
        SCOPED_TRACE("nothing flagged: the first batch is empty and done, logged with 0 clusters");
        dun_transaction_t *transaction = begin();
        dun_compact_t *context = create(transaction);
        ASSERT_NE(context, nullptr);
        EXPECT_TRUE(run_log.has("Compact started using 1 threads. Expecting to compact 0 of " +
                                std::to_string(dun_cluster_view_get_cluster_count(
                                    dun_transaction_get_cluster_view(transaction))) +
                                " clusters."));
        // Starts as the opposite of what is expected, so the check proves that the call wrote it.
        // The other blocks do the same with done and cancelled.
        bool done = false;
        Error ran(dun_compact_run_batch(context, 100, &done));
        EXPECT_FALSE(ran) << ran.text();
        EXPECT_TRUE(done);
        EXPECT_TRUE(run_log.has(completion(0, 0)));
        // The context goes before the transaction it was created on is finished; the blocks below
        // keep this order.
        Error destroyed(dun_compact_destroy(context));
        EXPECT_FALSE(destroyed) << destroyed.text();
        finish(transaction);
    }
    // Stored before anything is flagged and read back at the very end, so it has to survive all
    // the compactions between.
    ParsedStream kept;
    parse_random(&kept, 96 * 1024, 99);
    store_stream(kept, options(), 99);

    {
        SCOPED_TRACE("one thread; a second compaction meanwhile is 10019; a batch filled exactly is not done");
        const std::vector<uint32_t> clusters = flag_clusters(1, 3);
        // Counted rather than taken as 3: the batch sizes and expected statistics below derive
        // from the real number of flagged clusters.
        const uint64_t flagged_before = flagged();
        ASSERT_GE(flagged_before, 3u);
        const uint64_t disk_before = cluster_body_test::body_bytes(root, clusters);
        dun_transaction_t *transaction = begin();
        dun_compact_t *context = create(transaction, DUN_COMPACT_FLAG_K);
        ASSERT_NE(context, nullptr);
        // With one thread the work runs on the caller, so no worker thread may exist even while
        // the context is alive.
        EXPECT_EQ(threads_named("compact_cluster"), 0u);

        // Needs a transaction of its own, and the first context must still be alive, as that is
        // what the refusal depends on.
        dun_transaction_t *other = begin();
        dun_compact_t *second = nullptr;
        Error refused(dun_compact_create(other, 0, &second, run_log.get()));
        EXPECT_EQ(refused.code(), DUN_ERROR_ACCESS) << refused.text();
        EXPECT_EQ(second, nullptr);
        finish(other);

        dun_compact_stat_t stat = stat_of(context);
        EXPECT_EQ(stat.compactions_performed, 0u);
        EXPECT_EQ(stat.clusters_remaining, flagged_before);
        EXPECT_EQ(stat.bytes_reclaimed, 0u);
        bool done = true;
        Error first(dun_compact_run_batch(context, 1, &done));
        ASSERT_FALSE(first) << first.text();
        EXPECT_FALSE(done);
        EXPECT_EQ(stat_of(context).clusters_remaining, flagged_before - 1);
        // With 3 flagged, the batches take 1, then 2, then find nothing: only the third call,
        // which comes up short of its limit, reports done.
        Error rest(dun_compact_run_batch(context, static_cast<uint32_t>(flagged_before - 1), &done));
        ASSERT_FALSE(rest) << rest.text();
        EXPECT_FALSE(done) << "a batch filled exactly does not know that the walk has ended";
        Error last(dun_compact_run_batch(context, 100, &done));
        ASSERT_FALSE(last) << last.text();
        EXPECT_TRUE(done);
        stat = stat_of(context);
        EXPECT_EQ(stat.compactions_performed, flagged_before);
        EXPECT_EQ(stat.clusters_remaining, 0u);
        EXPECT_EQ(dun_compact_get_reclaimed(context), stat.bytes_reclaimed);
        EXPECT_TRUE(run_log.has(completion(stat.compactions_performed, stat.bytes_reclaimed)));
        Error destroyed(dun_compact_destroy(context));
        EXPECT_FALSE(destroyed) << destroyed.text();
        finish(transaction);
        EXPECT_EQ(flagged(), 0u);
        const uint64_t disk_after = cluster_body_test::body_bytes(root, clusters);
        // Guards the unsigned subtraction below, which would wrap if the bodies had grown.
        ASSERT_GE(disk_before, disk_after);
        const uint64_t shrink = disk_before - disk_after;
        // Allows 4096 bytes a cluster between the reclaimed estimate and the real shrinkage, in
        // either direction: 12288 bytes for 3 clusters. Both checks add the slack instead of
        // subtracting it, so neither can wrap.
        const uint64_t slack = 4096 * flagged_before;
        EXPECT_GE(stat.bytes_reclaimed + slack, shrink);
        EXPECT_LE(stat.bytes_reclaimed, shrink + slack);
        // Half of 3 x 48 KiB, 73728 bytes: a floor that keeps the two checks above from passing
        // when next to nothing was reclaimed.
        EXPECT_GT(stat.bytes_reclaimed, 3 * 48 * 1024 / 2);
    }
    {
        SCOPED_TRACE("four workers, the whole pool in one call");
        set_setting(DUN_SETTING_CompactThreadCount, 4);
        set_setting(DUN_SETTING_CompactClustersBatchCount_, 2);
        const std::vector<uint32_t> clusters = flag_clusters(11, 3);
        const uint64_t disk_before = cluster_body_test::body_bytes(root, clusters);
        // Read before the run, since the counter is compared by difference: a whole run adds one,
        // however many batches it takes.
        const int64_t operations = stat(DUN_STAT_OP_COMPACT_COUNT);
        const uint64_t before = flagged();
        dun_transaction_t *transaction = begin();
        bool cancelled = true;
        Error ran(dun_compact_run(transaction, &cancelled, run_log.get()));
        EXPECT_FALSE(ran) << ran.text();
        EXPECT_FALSE(cancelled);
        finish(transaction);
        EXPECT_EQ(stat(DUN_STAT_OP_COMPACT_COUNT), operations + 1);
        EXPECT_TRUE(logged_prefix("Compact started using 4 threads. Expecting to compact " + std::to_string(before) +
                                  " of "));
        EXPECT_EQ(flagged(), 0u);
        EXPECT_EQ(threads_named("compact_cluster"), 0u);
        EXPECT_GT(disk_before, cluster_body_test::body_bytes(root, clusters) + 3 * 48 * 1024 / 2);
    }
    {
        SCOPED_TRACE("four workers whose clusters fail: all drained, the batch closed in the journal, the error back");
        set_setting(DUN_SETTING_CompactClustersBatchCount_, 100);
        flag_clusters(21, 6);
        const uint64_t flagged_before = flagged();
        // At least 5 clusters for 4 workers, so there is more work than one cluster each.
        ASSERT_GE(flagged_before, 5u);
        dun_transaction_t *transaction = begin();
        dun_compact_t *context = create(transaction);
        ASSERT_NE(context, nullptr);
        EXPECT_TRUE(logged_prefix("Compact started using 4 threads. Expecting to compact " +
                                  std::to_string(flagged_before) + " of "));
        // Set only after the context exists, so the creation succeeds and the failure arises
        // inside the batch.
        set_state(DUN_STATES_COMPACT_DISABLED, 1);
        bool done = false;
        Error failed(dun_compact_run_batch(context, 100, &done));
        // Cleared before the checks, so that a failed one can't leave compaction disabled for the
        // rest of the case.
        set_state(DUN_STATES_COMPACT_DISABLED, 0);
        EXPECT_EQ(failed.code(), DUN_ERROR_AGAIN) << failed.text();
        EXPECT_TRUE(failed.has("Error compacting the repository.")) << failed.text();
        EXPECT_TRUE(done);
        const dun_compact_stat_t stat = stat_of(context);
        // How many clusters were tried before the error stopped the batch is left open, hence a
        // range. Failed tries count as performed and lower the remaining number, though the
        // clusters stay flagged, as the count after the transaction shows.
        EXPECT_GE(stat.compactions_performed, 1u);
        EXPECT_LE(stat.compactions_performed, flagged_before);
        EXPECT_EQ(stat.clusters_remaining, flagged_before - stat.compactions_performed);
        EXPECT_EQ(dun_session_journal_get_open_count(dun_transaction_get_session_journal(transaction)), 0u);
        Error destroyed(dun_compact_destroy(context));
        EXPECT_FALSE(destroyed) << destroyed.text();
        EXPECT_EQ(threads_named("compact_cluster"), 0u);
        finish(transaction);
        EXPECT_EQ(flagged(), flagged_before) << "nothing was compacted";

        // With the state cleared, a fresh run must be able to take the same clusters, so the
        // failed batch left nothing that blocks them.
        transaction = begin();
        bool cancelled = true;
        Error ran(dun_compact_run(transaction, &cancelled, run_log.get()));
        EXPECT_FALSE(ran) << ran.text();
        finish(transaction);
        EXPECT_EQ(flagged(), 0u);
    }
    {
        SCOPED_TRACE("a BLOB stored while the workers compact reads back byte for byte");
        set_setting(DUN_SETTING_CompactClustersBatchCount_, 1);
        flag_clusters(31, 3);
        ParsedStream beside;
        parse_random(&beside, 128 * 1024, 41);
        dunmere_test::CapturedLog store_log;
        // The thread uses beside and store_log by reference, so both must outlive the join. Until
        // then only EXPECT is used here: an ASSERT would return past a joinable std::thread, whose
        // destructor ends the process.
        std::thread storing([&] { store_stream(beside, options(), 41, store_log.get()); });
        dun_transaction_t *transaction = begin();
        bool cancelled = true;
        Error ran(dun_compact_run(transaction, &cancelled, run_log.get()));
        EXPECT_FALSE(ran) << ran.text();
        finish(transaction);
        storing.join();
        EXPECT_EQ(read_back(41), beside.data);
    }
    {
        SCOPED_TRACE("an analysis pool refuses");
        set_setting(DUN_SETTING_PoolType_, 1);
        dun_transaction_t *transaction = begin();
        dun_compact_t *context = nullptr;
        Error refused(dun_compact_create(transaction, 0, &context, run_log.get()));
        EXPECT_EQ(refused.code(), DUN_ERROR_NOT_SUPPORTED) << refused.text();
        // A refused creation must not leave the transaction marked as in an operation.
        EXPECT_FALSE(dun_transaction_in_operation(transaction));
        finish(transaction);
        // Put back before the last read and the fixture's tear-down use the pool.
        set_setting(DUN_SETTING_PoolType_, 0);
    }
    EXPECT_EQ(read_back(99), kept.data);
}

}  // namespace
}  // namespace compact_test
