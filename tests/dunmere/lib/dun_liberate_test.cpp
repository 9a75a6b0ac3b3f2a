/*
 * Checks that liberation takes away the holds of a deleted BLOB in a pool without reference counts
 * and leaves the holds of the other BLOBs alone. The fixture stores two BLOBs with a common
 * beginning, deletes the first, runs a liberation in a transaction and reads the count of each
 * blocklet back: 1 is held, 0 is free but still in its cluster, -1 is gone. Thread starters and
 * hooks are set process-wide to cancel a run, refuse its thread or hold up a sweep, so a test
 * resets them after the run they serve. Tests that drive a context directly stop it before they
 * read the final status, and destroy it before they finish its transaction.
 */
#include "dunmere/lib/dun_liberate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_order_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"
#include "tests/dunmere/lib/u32_array_util.h"

namespace store_parsed_test {
namespace {

using LiberateArray = dunmere_test::U32Array;

// A pool without reference counts, with two BLOBs that share a third of their data.
class Liberation : public StoreParsedFixture {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        // With counting off a delete leaves the counts as they were, so a change seen later in a
        // test comes from the liberation.
        dun_settings_set_integer(settings, DUN_SETTING_ReferenceCounting_, 0);
        dun_settings_set_integer(settings, DUN_SETTING_VerifyBlockletsThreadCount, 2);
    }

    // Each stream is 96 KB: the same 32 KB first, then 64 KB of its own. A blocklet that spans the
    // 32 KB mark can differ between the two, so the tests ask in_second about a hash instead of
    // working from offsets.
    void store_two() {
        const std::vector<uint8_t> shared = kestran::test::sample_random(32 * 1024, 21);
        first.data = shared;
        const std::vector<uint8_t> own_first = kestran::test::sample_random(64 * 1024, 22);
        first.data.insert(first.data.end(), own_first.begin(), own_first.end());
        second.data = shared;
        const std::vector<uint8_t> own_second = kestran::test::sample_random(64 * 1024, 23);
        second.data.insert(second.data.end(), own_second.begin(), own_second.end());
        parse(&first);
        parse(&second);
        first_result = store_stream(first, options(), 1);
        second_result = store_stream(second, options(), 2);
        // The set joins the clusters of both BLOBs, without repeats and in rising order. 0 is
        // taken out because a start refuses it as a cluster number.
        for (uint32_t n : first_result.clusters) clusters.insert(n);
        for (uint32_t n : second_result.clusters) clusters.insert(n);
        clusters.erase(0);
    }

    void delete_first() {
        dun_transaction_t *transaction = begin();
        dun_delete_request_t request{};
        request.tag = tag_for(1);
        request.amount = 1;
        // The delete itself must not compact, or blocklets could leave their clusters before the
        // liberation under test has run.
        request.no_compact = 1;
        Error error(dun_delete_blob(transaction, log.get(), &request, nullptr));
        EXPECT_FALSE(error) << error.text();
        finish(transaction);
    }

    // Reference counts of the stream's blocklets (-1: no longer in the cluster), read in one
    // transaction.
    std::vector<int64_t> counts(const ParsedStream &stream, const StoreResult &result) {
        // Entry i of the result belongs to blocklet i of the stream, which is looked up by its
        // hash in cluster i of the store result. The tests rely on this when they compare after[i]
        // with first.blocklets[i].
        std::vector<int64_t> out;
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        for (size_t i = 0; i < stream.blocklets.size(); ++i) {
            dun_cluster_t *cluster = nullptr;
            Error error(dun_cluster_view_get_cluster(view, log.get(), result.clusters[i], 0, &cluster));
            EXPECT_FALSE(error) << error.text();
            // Stays -1 both when the cluster could not be had and when the hash is not found in
            // it. In the first case the expectation above has already failed the test.
            int64_t count = -1;
            if (cluster != nullptr) {
                const int64_t n = dun_cluster_find_blocklet(cluster, &stream.blocklets[i].hash);
                if (n >= 0) count = dun_cluster_get_reference_count(cluster, static_cast<uint32_t>(n));
                // Given back before the next one is fetched, so this reader holds at most one
                // cluster at a time.
                EXPECT_FALSE(Error(dun_cluster_view_release_cluster(view, cluster, 0)));
            }
            out.push_back(count);
        }
        // Ended before the counts are returned, so a run that follows does not meet a transaction
        // left open by this check.
        finish(transaction);
        return out;
    }
    bool in_second(const dun_blocklet_hash_t &hash) const {
        // Compares hashes only, so it also answers for a blocklet that lies at another place in
        // the second stream.
        return std::any_of(second.blocklets.begin(), second.blocklets.end(),
                           [&](const dun_parsed_blocklet_t &b) { return dun_blocklet_hash_equal(&b.hash, &hash); });
    }

    // Runs one liberation from start to end in a transaction of its own. A null list means the
    // whole pool, while a given list is wrapped in an array that lives until the run has returned.
    // The caller owns the returned error, which is null on success, and the tests hand it to
    // Error.
    errstack_t *run(const std::vector<uint32_t> *requested, bool defer) {
        dun_transaction_t *transaction = begin();
        errstack_t *error = nullptr;
        if (requested != nullptr) {
            LiberateArray array(*requested);
            error = dun_liberate_run(transaction, log.get(), dun_dunmere_get_statistics(pool), array.get(), defer);
        } else {
            error = dun_liberate_run(transaction, log.get(), dun_dunmere_get_statistics(pool), nullptr, defer);
        }
        finish(transaction);
        return error;
    }

    ParsedStream first;
    ParsedStream second;
    StoreResult first_result;
    StoreResult second_result;
    std::set<uint32_t> clusters;
};

// The context a thread starter saw; the starter cancels it before the run begins.
trm_thread_t *liberate_test_cancel_first(void (*body)(void *), void *argument) {
    (void)dun_liberate_cancel(static_cast<dun_liberate_t *>(argument));
    // The cancel is already set when the thread is made, so the body meets it from its first step
    // and the outcome does not depend on timing.
    return trm_thread_create(body, argument, "liberate");
}
// A null thread is how a starter reports that it could not start one.
trm_thread_t *liberate_test_refuse(void (*)(void *), void *) { return nullptr; }
// Cancels the run from inside the marking, once the first BLOB is marked.
void liberate_test_cancel_marking(dun_liberate_t *liberate, uint64_t marked) {
    // Acts at the count of 1 only, so a run that goes on marking for a moment is not cancelled
    // again.
    if (marked == 1) (void)dun_liberate_cancel(liberate);
}

// A cluster that a thread of the test holds checked out until a sweeping thread has dealt with
// it; the swept hook then has the holder let go and returns once the cluster is free.
struct HeldCluster {
    // Set before the holder thread and the hook are started and not changed afterwards. The three
    // flags below are guarded by the mutex and go true in the order held, let_go, released: the
    // holder sets the first and the last, the hook sets the middle one.
    uint32_t number = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool let_go = false;
    bool released = false;
};
// The swept hook receives no context of the test's own, so it finds the shared state through this
// pointer. It must be set for as long as the hook is installed.
HeldCluster *liberate_test_held = nullptr;

// Called by a sweeping thread after it has dealt with a cluster. For the held one it wakes the
// holder and waits for the release, so the cluster is free by the time the workers are done.
void liberate_test_let_go(dun_liberate_t *, uint32_t cluster) {
    HeldCluster &held = *liberate_test_held;
    std::unique_lock<std::mutex> lock(held.mutex);
    // Other clusters pass straight through. So does the held one when it is swept again, because
    // let_go is already true and there is no one left to wait for.
    if (cluster != held.number || held.let_go) return;
    held.let_go = true;
    held.changed.notify_all();
    // The wait gives up the mutex, which the holder needs in order to see let_go and set released.
    // After 60 seconds it returns anyway, so a stuck holder makes the test fail and not hang.
    held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.released; });
}

// Goes through two cancelled runs before the full one. All three work on the same pool, so
// unchanged counts after the first two also show that the last run has everything left to do.
TEST_F(Liberation, FreesAndCompactsWhatOnlyTheDeletedBlobHeld) {
    store_two();
    delete_first();
    // Without reference counts a delete frees nothing by itself.
    for (int64_t count : counts(first, first_result)) EXPECT_EQ(count, 1);

    // A cancelled run changes no hold, and stop says why it ended.
    dun_liberate_set_thread_start(&liberate_test_cancel_first);
    // The starter cancels before any BLOB is marked, which is why the processed statistic is still
    // 0 below.
    Error cancelled(run(nullptr, true));
    dun_liberate_set_thread_start(nullptr);
    EXPECT_EQ(cancelled.code(), DUN_ERROR_TERMINATING);
    EXPECT_NE(cancelled.text().find("Liberate cancelled by user."), std::string::npos);
    for (int64_t count : counts(first, first_result)) EXPECT_EQ(count, 1);
    EXPECT_EQ(dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_LIBERATE_BLOBS_PROCESSED), 0);

    // Cancelled while marking: the sweep of that pass is skipped, so again no hold changes.
    dun_liberate_set_marked_hook(&liberate_test_cancel_marking);
    // Only the second BLOB is left to mark, and the hook cancels right after it. The statistic
    // therefore reads 1 although nothing was swept.
    Error cancelled_marking(run(nullptr, false));
    dun_liberate_set_marked_hook(nullptr);
    EXPECT_EQ(cancelled_marking.code(), DUN_ERROR_TERMINATING);
    EXPECT_NE(cancelled_marking.text().find("Liberate cancelled by user."), std::string::npos);
    for (int64_t count : counts(first, first_result)) EXPECT_EQ(count, 1);
    EXPECT_EQ(dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_LIBERATE_BLOBS_PROCESSED), 1);

    // Not deferred: the changed clusters are compacted and the freed blocklets leave them.
    const int64_t blocklets = dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_DATA_BLOCKLETS);
    ASSERT_FALSE(Error(run(nullptr, false)));
    // Compared with the value read just before the run: fewer data blocklets show that compaction
    // took them out, not just that their holds dropped.
    EXPECT_LT(dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_DATA_BLOCKLETS), blocklets);
    const std::vector<int64_t> after = counts(first, first_result);
    for (size_t i = 0; i < first.blocklets.size(); ++i) {
        // A blocklet the second BLOB also uses keeps its one hold; one that only the first used is
        // no longer found.
        EXPECT_EQ(after[i], in_second(first.blocklets[i].hash) ? 1 : -1) << i;
    }
    for (int64_t count : counts(second, second_result)) EXPECT_EQ(count, 1);
    // The statistic adds up over runs: 0 from the first, 1 from the run cancelled while marking
    // and 1 from this one.
    EXPECT_EQ(dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_LIBERATE_BLOBS_PROCESSED), 2);
}

// A cluster someone held when its sweeping thread came to it (another worker dropping its cached
// body to make room, say) is swept again once the workers are done: one run frees what only the
// deleted BLOB held there too.
TEST_F(Liberation, AClusterHeldWhenItsTurnCameIsSweptAgainAfterTheWorkers) {
    store_two();
    delete_first();
    HeldCluster held;
    // Looks for a cluster with at least one blocklet that only the deleted BLOB used. Without such
    // a blocklet the second sweep would have nothing to free, and the test would pass without
    // showing anything.
    for (size_t i = 0; i < first.blocklets.size() && held.number == 0; ++i) {
        if (!in_second(first.blocklets[i].hash)) held.number = first_result.clusters[i];
    }
    ASSERT_NE(held.number, 0u);
    // The holder has its own log and transaction and checks the cluster out through that
    // transaction's view, so the liberation meets it as held by someone else.
    std::thread holder([&] {
        dunmere_test::CapturedLog own;
        dun_transaction_t *transaction = begin(own.get());
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_view_get_cluster(view, own.get(), held.number, 0, &cluster));
        EXPECT_FALSE(error) << error.text();
        // Taken only after the cluster is checked out, so held does not become true too early. The
        // wait below lets the mutex go while it sleeps.
        std::unique_lock<std::mutex> lock(held.mutex);
        held.held = true;
        held.changed.notify_all();
        EXPECT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.let_go; }));
        if (cluster != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_view_release_cluster(view, cluster, 0)));
        }
        // Set after the release, since the hook takes it to mean that the cluster is free.
        held.released = true;
        held.changed.notify_all();
        // Unlocked before the transaction is finished, so the waiting hook can return without
        // waiting for that too.
        lock.unlock();
        finish(transaction, own.get());
    });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        // The run must not start before the cluster is checked out, or the sweep could pass it
        // while it is still free.
        EXPECT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.held; }));
    }
    // The pointer is set before the hook goes in and cleared after it comes out, since the hook
    // follows it without a null check.
    liberate_test_held = &held;
    dun_liberate_set_swept_hook(&liberate_test_let_go);
    Error error(run(nullptr, false));
    dun_liberate_set_swept_hook(nullptr);
    liberate_test_held = nullptr;
    // Joined before the first ASSERT after the run: leaving the test with a joinable std::thread
    // would end the process, and the holder uses locals of this test.
    holder.join();
    ASSERT_FALSE(error) << error.text();
    // Shows that the hook did meet the held cluster. If it had not, the counts below would say
    // nothing about a second sweep.
    EXPECT_TRUE(held.let_go);
    const std::vector<int64_t> after = counts(first, first_result);
    for (size_t i = 0; i < first.blocklets.size(); ++i) {
        EXPECT_EQ(after[i], in_second(first.blocklets[i].hash) ? 1 : -1)
            << "blocklet " << i << " in cluster " << first_result.clusters[i];
    }
    for (int64_t count : counts(second, second_result)) EXPECT_EQ(count, 1);
}

// Two BLOB sub-trees, and a read buffer for the marking.
class LiberationSubTrees : public Liberation {
protected:
    // The base settings are applied first, so these tests too run without reference counts.
    void adjust_settings(dun_settings_t *settings) override {
        Liberation::adjust_settings(settings);
        dun_settings_set_integer(settings, DUN_SETTING_BLOBTreeMaximumSubTrees, 2);
        dun_settings_set_integer(settings, DUN_SETTING_LiberateBLOBBufferSize, 64 * 1024);
    }
};

// Puts one BLOB in each of two sub-trees and liberates with nothing deleted. If the marking missed
// a sub-tree, the blocklets of its BLOB would lose their holds.
TEST_F(LiberationSubTrees, MarksTheBlobsOfEverySubTree) {
    dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
    ASSERT_FALSE(Error(dun_blob_tree_ensure_sub_trees(tree, log.get(), 2)));
    const std::vector<uint8_t> shared = kestran::test::sample_random(32 * 1024, 31);
    first.data = shared;
    second.data = shared;
    const std::vector<uint8_t> own = kestran::test::sample_random(64 * 1024, 32);
    second.data.insert(second.data.end(), own.begin(), own.end());
    parse(&first);
    parse(&second);
    first_result = store_stream(first, options(), 1);
    // A scan of sub-tree 0 sends the next new BLOB to sub-tree 1.
    dun_blob_bplus_iterator_t *scan = nullptr;
    ASSERT_FALSE(Error(dun_blob_bplus_iterator_create(dun_blob_tree_get_sub_tree(tree, 0), DUN_BLOB_BPLUS_ITERATE_SCAN,
                                                      DUN_BLOB_BPLUS_FORWARD, nullptr, log.get(), &scan)));
    // Stored while the scan is still open, since the scan is what turns the new BLOB away from
    // sub-tree 0. It is destroyed only afterwards.
    second_result = store_stream(second, options(), 2);
    dun_blob_bplus_iterator_destroy(scan);
    for (uint32_t sub_tree = 0; sub_tree < 2; ++sub_tree) {
        dun_blob_order_iterator_t *order = nullptr;
        ASSERT_FALSE(Error(dun_blob_order_iterator_create_subtree(tree, log.get(), sub_tree, &order)));
        // Confirms the placement of one BLOB in each. With both in sub-tree 0 the run would
        // succeed without having visited the other.
        EXPECT_EQ(dun_blob_order_iterator_get_count(order), 1u) << sub_tree;
        dun_blob_order_iterator_destroy(order);
    }

    // Nothing deleted: every blocklet of both BLOBs stays held, the one in sub-tree 1 too.
    ASSERT_FALSE(Error(run(nullptr, false)));
    for (int64_t count : counts(first, first_result)) EXPECT_EQ(count, 1);
    for (int64_t count : counts(second, second_result)) EXPECT_EQ(count, 1);
    dun_statistics_t *statistics = dun_dunmere_get_statistics(pool);
    EXPECT_EQ(dun_statistics_get(statistics, DUN_STAT_LIBERATE_BLOBS_PROCESSED), 2);
    // Above 0 only if the marking really went through the read buffer set up by this fixture.
    EXPECT_GT(dun_statistics_get(statistics, DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED), 0);
}

// Runs the same list of clusters with several group sizes on one context and one transaction, then
// checks that malformed lists are refused. The runs after the first find the holds already dropped
// and must leave the counts as they are.
TEST_F(Liberation, DeferredPassesPerGroupOfRequestedClustersDropHoldsOnly) {
    store_two();
    delete_first();
    const std::vector<uint32_t> requested(clusters.begin(), clusters.end());
    // With three or more clusters the sizes 1, 2 and n give different numbers of passes; for n = 3
    // they are 3, 2 and 1.
    ASSERT_GE(requested.size(), 3u);
    struct PassCase {
        int64_t per_pass;
        uint64_t passes;
    };
    const uint64_t n = requested.size();
    dun_transaction_t *transaction = begin();
    dun_liberate_t *liberate = dun_liberate_create();
    // The number of passes is n divided by the group size, rounded up. For n = 5 and groups of 2,
    // (5 + 1) / 2 gives 3 passes, of 2, 2 and 1 clusters. A group size above n still takes one
    // pass.
    for (const PassCase c : {PassCase{1, n}, PassCase{2, (n + 1) / 2}, PassCase{static_cast<int64_t>(n), 1},
                             PassCase{100000, 1}}) {
        // Read at each start; nothing else runs on the pool now.
        dun_settings_set_integer(const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)),
                                 DUN_SETTING_LiberateClusterCount, c.per_pass);
        LiberateArray array(requested);
        ASSERT_FALSE(Error(dun_liberate_start(liberate, transaction, log.get(), dun_dunmere_get_statistics(pool),
                                              array.get(), true)));
        // Ends the run before its status is read and before the next round starts the same
        // context. It does not cut the work short: the slots below show all n clusters swept.
        ASSERT_FALSE(Error(dun_liberate_stop(liberate)));
        dun_liberate_status_t status;
        ASSERT_FALSE(Error(dun_liberate_get_status(liberate, &status)));
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_STATE], DUN_LIBERATE_IDLE);
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_CLUSTERS_PER_PASS], static_cast<uint64_t>(c.per_pass));
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_PASS], c.passes) << c.per_pass;
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_CLUSTERS], n);
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_SWEPT], n);
        // One BLOB is left after the delete, and both slots stay at 1 however many passes went
        // over it.
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_BLOBS], 1u);
        EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_MARKED], 1u);
    }

    // Deferred: the holds drop, the blocklets stay for a later compaction.
    std::vector<int64_t> after = counts(first, first_result);
    size_t freed = 0;
    for (size_t i = 0; i < first.blocklets.size(); ++i) {
        // 0 and not -1: the blocklet is still found in its cluster, only without a hold.
        EXPECT_EQ(after[i], in_second(first.blocklets[i].hash) ? 1 : 0) << i;
        freed += after[i] == 0 ? 1 : 0;
    }
    // At least one blocklet must have lost its hold, otherwise the loop above could pass on shared
    // blocklets alone.
    EXPECT_GT(freed, 0u);
    for (int64_t count : counts(second, second_result)) EXPECT_EQ(count, 1);

    // A repeat, a 0 or a number past the pool's clusters: refused before any work.
    const uint32_t some = requested.front();
    const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
    // The first list repeats a number, the second has a 0 after a good number, and the third goes
    // one past the limit. The good number in front shows that the later entries are checked as
    // well.
    for (const std::vector<uint32_t> &bad :
         {std::vector<uint32_t>{some, some}, std::vector<uint32_t>{some, 0}, std::vector<uint32_t>{limit + 1}}) {
        LiberateArray array(bad);
        Error error(dun_liberate_start(liberate, transaction, log.get(), dun_dunmere_get_statistics(pool),
                                       array.get(), true));
        EXPECT_EQ(error.code(), 8);
        // A refused start leaves neither a run nor an operation behind, so the same context and
        // transaction serve the next bad list.
        EXPECT_FALSE(dun_liberate_is_started(liberate));
        EXPECT_FALSE(dun_transaction_in_operation(transaction));
    }
    dun_liberate_destroy(liberate);
    finish(transaction);
}

// Stores half of a new BLOB, liberates the whole pool, then stores the rest. At that moment no
// finished BLOB refers to the first half, so marking finished BLOBs alone would not protect it.
TEST_F(Liberation, KeepsWhatABackupStoresWhileItRuns) {
    store_two();
    delete_first();
    ParsedStream backup;
    parse_random(&backup, 96 * 1024, 24);
    const size_t half = backup.blocklets.size() / 2;
    dun_transaction_t *storing = begin();
    dun_store_parsed_t *store = nullptr;
    const dun_store_parsed_options_t o = options();
    ASSERT_FALSE(Error(dun_store_parsed_create(storing, &o, log.get(), &store)));
    for (size_t i = 0; i < half; ++i) ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &backup.blocklets[i])));
    // Marked and swept while the backup is half stored: its blocklets so far stay held. The
    // liberation's transaction ends after the store: its flush waits for the store's clusters.
    dun_transaction_t *liberating = begin();
    ASSERT_FALSE(Error(dun_liberate_run(liberating, log.get(), dun_dunmere_get_statistics(pool), nullptr, false)));
    for (size_t i = half; i < backup.blocklets.size(); ++i) {
        ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &backup.blocklets[i])));
    }
    StoreResult stored;
    // Read while the store still exists, because the finish and destroy that follow end it.
    read_clusters(store, &stored.clusters);
    const dun_blob_tag_t tag = tag_for(24);
    ASSERT_FALSE(Error(dun_store_parsed_finish(store, log.get(), &tag)));
    dun_store_parsed_destroy(store, log.get());
    finish(storing);
    finish(liberating);
    // Run again now that the backup is a finished BLOB: its blocklets must keep their holds
    // through the BLOB itself, with no store in progress.
    ASSERT_FALSE(Error(run(nullptr, false)));
    for (int64_t count : counts(backup, stored)) EXPECT_EQ(count, 1);
    for (int64_t count : counts(second, second_result)) EXPECT_EQ(count, 1);
}

TEST_F(Liberation, ContextStatusStartFailureAndTheOperationItHolds) {
    dun_liberate_t *liberate = dun_liberate_create();
    dun_liberate_status_t status;
    // Set to something other than 0, so that the 0 expected below must have been written by the
    // status call.
    status.slots[0] = 1;
    ASSERT_FALSE(Error(dun_liberate_get_status(liberate, &status)));
    for (uint64_t slot : status.slots) EXPECT_EQ(slot, 0u);

    // A "liberate" thread that cannot start: 10009, idle, no operation left behind.
    dun_transaction_t *transaction = begin();
    dun_liberate_set_thread_start(&liberate_test_refuse);
    Error refused(
        dun_liberate_start(liberate, transaction, log.get(), dun_dunmere_get_statistics(pool), nullptr, false));
    // Put back before the next start, which would otherwise be refused a thread as well.
    dun_liberate_set_thread_start(nullptr);
    EXPECT_EQ(refused.code(), DUN_ERROR_RESOURCES);
    EXPECT_FALSE(dun_liberate_is_started(liberate));
    EXPECT_FALSE(dun_transaction_in_operation(transaction));

    // Started, it holds a verify operation that keeps another out; an empty pool runs no pass.
    dun_transaction_t *other = begin();
    // Uses the context and transaction of the refused start again, which works only if that
    // failure left both idle.
    ASSERT_FALSE(Error(
        dun_liberate_start(liberate, transaction, log.get(), dun_dunmere_get_statistics(pool), nullptr, false)));
    Error busy(dun_transaction_begin_operation(other, log.get(), nullptr, DUN_ACCESS_SHARED_WRITE,
                                               DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_TRY));
    EXPECT_EQ(busy.code(), 10019);
    // The operation belongs to the started context until this stop, even if the thread has already
    // found that there is nothing to do. The refusal above therefore does not depend on timing.
    ASSERT_FALSE(Error(dun_liberate_stop(liberate)));
    ASSERT_FALSE(Error(dun_liberate_get_status(liberate, &status)));
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_PASS], 0u);
    EXPECT_EQ(status.slots[DUN_LIBERATE_SLOT_STATE], DUN_LIBERATE_IDLE);
    // The same request that was refused with 10019 now succeeds, so the stop has ended the
    // operation.
    ASSERT_FALSE(Error(dun_transaction_begin_operation(other, log.get(), nullptr, DUN_ACCESS_SHARED_WRITE,
                                                       DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_TRY)));
    dun_transaction_end_operation(other);
    dun_liberate_destroy(liberate);
    finish(other);
    finish(transaction);
}

}  // namespace
}  // namespace store_parsed_test
