// The cluster cache over real cluster components: check-out flags, new and empty clusters,
// body memory, settings changes, the usage upgrade, failing opens and writes, merged range
// reads, compaction, liberation and verification.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <set>
#include <thread>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "dunmere/lib/dun_session_journal.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dun_cluster_cache_test_util.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::Error;
namespace crash = kestran::test::crash;

// Tests of the cluster cache built on a fixture that opens a cache in a temporary directory and
// checks clusters out and in by number. Most tests put clusters on disk or leave modified ones in
// the cache, change a setting, a state or a file, and then read the result from statistics, cached
// counts or the blocklets themselves. A cluster is held from check-out to check-in, so what other
// threads may do with it is tried in between. The helpers here build fetch requests, compare
// fetched data with the blocklets recorded for each cluster, and look at the header log and the
// cluster table.
class ClusterCache : public cache_test::CacheFixture {
protected:
    // Requests for these entries of a cluster, each with its own buffer.
    array_t *requests(const std::vector<uint32_t> &entries, std::vector<cluster_test::Bytes> *buffers) {
        // All buffers are made before the loop because each request points into one; resizing the
        // vector later would leave those pointers dangling. The caller keeps the buffers alive
        // during the fetch and destroys the array.
        buffers->assign(entries.size(), cluster_test::Bytes(8192, 0));
        array_t *array = array_create(sizeof(dun_cluster_blocklet_request_t));
        for (size_t i = 0; i < entries.size(); ++i) {
            dun_cluster_blocklet_request_t request = {(*buffers)[i].data(), 8192, entries[i], 0, 0, 0};
            array_append(array, &request);
        }
        return array;
    }
    // Request i must still belong to entries[i], so the array has to come back in the order it was
    // built. The length is compared first, as the buffer is larger than the blocklet.
    void expect_fetched(array_t *array, uint32_t number, const std::vector<uint32_t> &entries,
                        const std::vector<cluster_test::Bytes> &buffers) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto *got = static_cast<const dun_cluster_blocklet_request_t *>(array_get_element(array, i));
            const cluster_test::Bytes &want = data_[number][entries[i]];
            ASSERT_EQ(got->length, want.size()) << i;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buffers[i].begin())) << i;
        }
    }
    // The header log's first file: the log alone, or the first of a directory of them.
    std::string header_log_file() const {
        const std::string single = root() + DUN_CLUSTER_HEADER_LOG_NAME DUN_CLUSTER_HEADER_LOG_SUFFIX;
        if (std::filesystem::exists(single)) return single;
        return root() + DUN_CLUSTER_HEADER_LOG_NAME "/0000" DUN_CLUSTER_HEADER_LOG_SUFFIX;
    }
    // Asks the cluster table and not a cluster object, so a test can see a bit that is set in the
    // table alone.
    uint8_t table_flags(uint32_t number) {
        uint8_t flags = 0;
        EXPECT_FALSE(Error(dun_cluster_table_get_flags(dun_cluster_cache_get_cluster_table(cache_, log()), number, &flags)));
        return flags;
    }
};

// Follows a cluster through its first blocklets, later additions and a reload, and checks that it
// is counted as new or as empty, but not both.
TEST_F(ClusterCache, NewClustersAreCountedOnceAndReloadReadsTheWrittenHeader) {
    open();
    dun_cluster_t *cluster = check_out(1);
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(dun_cluster_is_complete(cluster));
    pool_->add(cluster, cluster_test::random_bytes(1, 900));
    check_in(cluster);
    EXPECT_EQ(stat(DUN_STAT_STORED_CLUSTER_NEW), 1);
    // More blocklets for a cluster that was already counted: the count of new ones stays at 1.
    cluster = check_out(1);
    pool_->add(cluster, cluster_test::random_bytes(2, 900));
    check_in(cluster);
    EXPECT_EQ(stat(DUN_STAT_STORED_CLUSTER_NEW), 1);

    // Cluster 2 is created and written without blocklets; its first blocklets count it as empty.
    check_in(check_out(2));
    settle();
    // With nothing cached the next check-out of cluster 2 has to read it from disk, which brings
    // its header without the body.
    EXPECT_EQ(cached(), 0u);
    cluster = check_out(2);
    EXPECT_FALSE(dun_cluster_is_complete(cluster));
    check_in(cluster);
    // Adding a blocklet needs the body, so this check-out asks for the complete cluster.
    cluster = check_out(2, DUN_CLUSTER_CACHE_COMPLETE);
    ASSERT_TRUE(dun_cluster_is_complete(cluster));
    pool_->add(cluster, cluster_test::random_bytes(3, 900));
    check_in(cluster);
    EXPECT_EQ(stat(DUN_STAT_STORED_CLUSTER_EMPTY), 1);
    EXPECT_EQ(stat(DUN_STAT_STORED_CLUSTER_NEW), 1);

    // Reload writes the modified copy, then reads the header back from disk.
    cluster = check_out(2, DUN_CLUSTER_CACHE_RELOAD);
    ASSERT_NE(cluster, nullptr);
    EXPECT_FALSE(dun_cluster_is_complete(cluster));
    // The one blocklet was so far only in the modified copy; finding it in the header read back
    // shows that the reload wrote before it read.
    EXPECT_EQ(dun_cluster_get_blocklet_count(cluster), 1u);
    EXPECT_FALSE(dun_cluster_is_modified(cluster));
    check_in(cluster);
    EXPECT_EQ(dun_cluster_cache_get_cluster_limit(cache_, log()), 2u);
    EXPECT_EQ(dun_cluster_cache_get_cluster_count(cache_, log()), 2u);
}

TEST_F(ClusterCache, CheckOutFlagsTryCachedOnlyAndBudget) {
    // Two places, so that clusters 1 and 3 can fill the header cache in the last part of the test.
    set_header_capacity(2);
    open();
    make_on_disk(1, {500});
    make_on_disk(2, {500});
    make_on_disk(3, {500});

    // Try on a number another thread holds: nothing, at once.
    dun_cluster_t *held = check_out(1);
    // Asked from a second thread because this one holds the cluster. The wait below has a limit,
    // so a try that blocks is reported.
    auto other = std::async(std::launch::async, [&] {
        dun_cluster_t *cluster = nullptr;
        errstack_t *error = dun_cluster_cache_get(cache_, log(), 1, DUN_CLUSTER_CACHE_TRY, &cluster);
        return std::make_pair(error, cluster);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [error, cluster] = other.get();
    // A busy cluster is not an error: both the error and the cluster are null.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(cluster, nullptr);
    check_in(held);

    // Cached only, on an uncached number: nothing read.
    settle();
    const int64_t reads = stat(DUN_STAT_CLUSTER_HEADER_READ_COUNT);
    EXPECT_EQ(check_out(2, DUN_CLUSTER_CACHE_CACHED_ONLY), nullptr);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_READ_COUNT), reads);
    EXPECT_EQ(cached(), 0u);

    // A budget that refuses: nothing, no error, one denial, until the header cache is full.
    dun_blob_budget_t *budget = dun_blob_budget_create(1 << 20, 0, 0, 1);
    // The budget has to refuse header reads from the start, or the check-out below would not show
    // a refusal.
    ASSERT_FALSE(dun_blob_budget_operation_allowed(budget, DUN_BLOB_BUDGET_CLUSTER_HEADER_READS));
    Error refused(dun_cluster_cache_check_out(cache_, log(), budget, 2, 0, &cluster));
    EXPECT_FALSE(refused);
    EXPECT_EQ(cluster, nullptr);
    EXPECT_EQ(stat(DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_READ_COUNT), reads);
    // Clusters 1 and 3 take both places. The same budget must now let cluster 2 be read, and the
    // denial count stays at 1.
    check_in(check_out(1));
    check_in(check_out(3));
    ASSERT_EQ(cached(), 2u);
    Error full(dun_cluster_cache_check_out(cache_, log(), budget, 2, 0, &cluster));
    EXPECT_FALSE(full);
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(stat(DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
    check_in(cluster);
    EXPECT_EQ(cached(), 2u);   // the least recently used one made room
    dun_blob_budget_destroy(budget);
}

TEST_F(ClusterCache, OneBodyTooManyDropsTheLeastRecentlyUsedAfterWritingIt) {
    // Room for two bodies, so the third cluster cannot be given one without taking another's.
    pool_->set(DUN_SETTING_ClusterBodyCacheSize, 2 * 65536);
    open();
    std::vector<cluster_test::Bytes> data;
    for (uint32_t n = 1; n <= 2; ++n) {
        dun_cluster_t *cluster = check_out(n);
        data.push_back(cluster_test::random_bytes(n, 3000));
        pool_->add(cluster, data.back());
        check_in(cluster);
    }
    const int64_t writes = stat(DUN_STAT_CLUSTER_BODY_WRITE_COUNT);
    dun_cluster_t *third = check_out(3);   // its body needs the room of cluster 1's
    ASSERT_NE(third, nullptr);
    check_in(third);
    // Cached only, so that looking at cluster 1 cannot read its body back and hide that it was
    // dropped.
    dun_cluster_t *one = check_out(1, DUN_CLUSTER_CACHE_CACHED_ONLY | DUN_CLUSTER_CACHE_NO_AGING);
    ASSERT_NE(one, nullptr);
    EXPECT_FALSE(dun_cluster_is_complete(one));
    EXPECT_TRUE(dun_cluster_is_modified(one));   // its header is still to be written
    check_in(one);
    dun_cluster_t *two = check_out(2, DUN_CLUSTER_CACHE_CACHED_ONLY | DUN_CLUSTER_CACHE_NO_AGING);
    EXPECT_TRUE(dun_cluster_is_complete(two));
    check_in(two);
    // The dropped body may still be waiting in the write queue; the write count is certain only
    // after the flush.
    ASSERT_FALSE(Error(dun_cluster_cache_flush_queue(cache_, log())));
    EXPECT_GE(stat(DUN_STAT_CLUSTER_BODY_WRITE_COUNT), writes + 1);

    // The body written away comes back whole.
    one = check_out(1, DUN_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(one, nullptr);
    cluster_test::Bytes back;
    ASSERT_FALSE(Error(pool_->read(one, 0, &back)));
    EXPECT_EQ(back, data[0]);
    check_in(one);
}

// With room for one body and that one held, a second check-out has to wait, and a check-in must
// wake it.
TEST_F(ClusterCache, ABodyReservationWithEveryBodyBusyProceedsOnARelease) {
    pool_->set(DUN_SETTING_ClusterBodyCacheSize, 65536);
    open();
    dun_cluster_t *held = check_out(1);
    // The thread checks its own cluster in again, so a null result means that both calls worked.
    auto second = std::async(std::launch::async, [&] {
        dun_cluster_t *cluster = nullptr;
        errstack_t *error = dun_cluster_cache_get(cache_, log(), 2, 0, &cluster);
        if (error == nullptr) error = dun_cluster_cache_check_in(cache_, cluster, 0);
        return error;
    });
    // Still waiting after 50 ms, since the only body belongs to the held cluster.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    check_in(held);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(Error(second.get()));
}

TEST_F(ClusterCache, ASmallerHeaderCacheEvictsAndBusyClustersKeepTheCount) {
    set_header_capacity(4);
    open();
    for (uint32_t n = 1; n <= 4; ++n) make_on_disk(n, {400});
    for (uint32_t n = 1; n <= 4; ++n) check_in(check_out(n));
    ASSERT_EQ(cached(), 4u);
    set_header_capacity(3);
    ASSERT_FALSE(Error(dun_cluster_cache_update_settings(cache_, log())));
    // All four are idle, so going from 4 to 3 just evicts one and gives no warning.
    EXPECT_EQ(cached(), 3u);
    EXPECT_FALSE(pool_->captured().has("Cluster header cache is too small. Increasing cache size."));

    dun_cluster_t *a = check_out(3);
    dun_cluster_t *b = check_out(4);
    set_header_capacity(1);
    // Two clusters are held and cannot be evicted, so a capacity of 1 cannot be met: both stay
    // cached and the cache reports that it grew.
    ASSERT_FALSE(Error(dun_cluster_cache_update_settings(cache_, log())));
    EXPECT_EQ(cached(), 2u);
    EXPECT_EQ(pool_->captured().level_of("Cluster header cache is too small. Increasing cache size."),
              LOG_LEVEL_INFORMATION);
    check_in(a);
    check_in(b);
}

// The open makes no cluster object: the cache's pool makes them as clusters are checked out, a
// lower capacity gives the idle ones above it back, and a higher one makes none.
TEST_F(ClusterCache, ClusterObjectsComeAsTheCacheNeedsThem) {
    set_header_capacity(4);
    open();
    auto objects = [&] {
        // Starts with all bits set, so a call that leaves it alone cannot pass for a count of 0.
        uint64_t count = ~uint64_t{0};
        dun_cluster_cache_get_counts(cache_, &count, nullptr);
        return count;
    };
    EXPECT_EQ(objects(), 0u);
    // Each cluster made is written and dropped before the next: one object serves them all.
    for (uint32_t n = 1; n <= 4; ++n) make_on_disk(n, {400});
    EXPECT_EQ(objects(), 1u);
    // Now all four stay cached together, and each needs an object of its own.
    for (uint32_t n = 1; n <= 4; ++n) check_in(check_out(n));
    EXPECT_EQ(objects(), 4u);
    set_header_capacity(2);
    ASSERT_FALSE(Error(dun_cluster_cache_update_settings(cache_, log())));
    EXPECT_EQ(cached(), 2u);
    EXPECT_EQ(objects(), 2u);
    set_header_capacity(64);
    ASSERT_FALSE(Error(dun_cluster_cache_update_settings(cache_, log())));
    EXPECT_EQ(objects(), 2u);
    // Clusters that were evicted come back and the pool grows from 2 to 4 objects, far below the
    // capacity of 64: objects follow use.
    for (uint32_t n = 1; n <= 4; ++n) check_in(check_out(n));
    EXPECT_EQ(cached(), 4u);
    EXPECT_EQ(objects(), 4u);
}

TEST_F(ClusterCache, TheUsageUpgradeCountsEachOldClusterOnce) {
    open();
    for (uint32_t n = 1; n <= 3; ++n) make_on_disk(n, {300 * n});
    // Set after the three clusters are on disk and before the reopen, so the new cache starts with
    // the upgrade pending and the clusters count as old.
    dun_states_set(pool_->states(), DUN_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1);
    reopen();
    // Adds up all buckets of a group, so the test need not know which bucket a cluster falls into.
    auto group_total = [&](uint32_t group) {
        int64_t total = 0;
        for (uint32_t i = 0; i < DUN_STAT_CLUSTER_USAGE_BUCKETS; ++i) total += stat(group + i);
        return total;
    };
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_REFERENCED), 0);
    check_in(check_out(1));
    // Drops cluster 1 from the cache, so its second check-out reads it again; it must not be
    // counted again, which leaves 2 for clusters 1 and 2.
    settle();
    check_in(check_out(1));
    check_in(check_out(2));
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_REFERENCED), 2);
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_TRUNCATED), 2);
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_SERIALSED), 2);
    check_in(check_out(4));   // new: counted at its creation, not by the upgrade
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_REFERENCED), 3);
    // Once the upgrade is finished a check-out counts nothing more: old cluster 3 leaves the total
    // at 3.
    dun_cluster_cache_finish_usage_upgrade(cache_);
    check_in(check_out(3));
    EXPECT_EQ(group_total(DUN_STAT_CLUSTER_USAGE_REFERENCED), 3);
}

// Each component the open builds from disk, its file or directory replaced by something it
// cannot use: the open fails, leaves nothing open, and the next open works once it is back.
TEST_F(ClusterCache, AnOpenThatFailsLeavesNothingOpenAndTheNextOneWorks) {
    open();
    make_on_disk(1, {200});
    dun_cluster_body_tree_t *tree = nullptr;
    ASSERT_FALSE(Error(dun_cluster_cache_get_body_tree(cache_, log(), &tree)));
    rope_t *body = dun_cluster_body_tree_get_body_path(tree, 1);
    const std::string body_path = rope_get_data(body);
    rope_destroy(body);
    // The cache is taken down before its files are moved, and the pointer is cleared so that the
    // null check after a failed create starts from null.
    ASSERT_FALSE(Error(dun_cluster_cache_empty(cache_, log())));
    cache_ = nullptr;
    // The first directory below the root on the way to the body. With root "/p/" and body
    // "/p/ab/1" the slash is found at 5, 5 - 3 = 2 characters are taken, and the result is
    // "/p/ab". The root must end in a slash.
    const std::string body_top = root() + body_path.substr(root().size(), body_path.find('/', root().size()) - root().size());

    struct Step {
        const char *name;
        std::string path;
    };
    const std::vector<Step> steps = {
        {"body tree", body_top},
        {"header log", header_log_file()},
        {"cluster table", root() + "cluster_table"},
    };
    // Cluster 1 is on disk already; each step writes a new one, 2 to 4, to show that the reopened
    // cache can write as well as read.
    uint32_t number = 2;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Moved aside and not deleted, so that the very same data is there for the open that must
        // work.
        const std::string aside = dir_ / "aside";
        ASSERT_EQ(rename(step.path.c_str(), aside.c_str()), 0) << step.path;
        // A file becomes a directory, a directory a file.
        const bool was_file = step.path.find(".dat") != std::string::npos;
        if (was_file) {
            ASSERT_EQ(mkdir(step.path.c_str(), 0700), 0);
        } else {
            kestran::test::write_file(step.path, "not a directory");
        }
        Error error(create());
        EXPECT_TRUE(error);
        EXPECT_EQ(cache_, nullptr);
        // The replacement has to go before the rename back, because a file cannot be renamed over
        // a directory, nor a directory over a file.
        if (was_file) {
            ASSERT_EQ(rmdir(step.path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(step.path.c_str()), 0);
        }
        ASSERT_EQ(rename(aside.c_str(), step.path.c_str()), 0);
        open();
        make_on_disk(number++, {200});
        dun_cluster_t *one = check_out(1);
        // Cluster 1 with its one blocklet shows that the failed open did not harm what was stored
        // before.
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(dun_cluster_get_blocklet_count(one), 1u);
        check_in(one);
        ASSERT_FALSE(Error(dun_cluster_cache_empty(cache_, log())));
        cache_ = nullptr;
    }
    // A cache that was never opened is only freed.
    ASSERT_FALSE(Error(create(false)));
    EXPECT_FALSE(dun_cluster_cache_is_open(cache_));
}

TEST_F(ClusterCache, EmptyingAfterAFailedQueuedWriteReturnsThatError) {
    open();
    dun_cluster_t *cluster = check_out(1);
    pool_->add(cluster, cluster_test::random_bytes(9, 2000));
    check_in(cluster);
    // Armed only after the check-in, so making the cluster succeeds and the failure meets the
    // write that emptying the cache has to do.
    crash::arm(crash::Plan{dir_.path(), 1, crash::Action::fail_eio_from, 0});
    // The error is caught before the disarm and checked after it, so the failures are switched off
    // whatever the result.
    Error error(dun_cluster_cache_empty(cache_, log()));
    cache_ = nullptr;
    crash::disarm();
    EXPECT_TRUE(error);
}

// Blocklets at body offsets 0 (stored 1000), 1000 (2000), 3000 (500) and 3500 (1000); entries 0
// and 2 are fetched with transfer unit 512.
TEST_F(ClusterCache, MergedRangeReadsFollowTheGapLimit) {
    struct Case {
        int64_t gap;
        int64_t reads;
    };
    // Entry 0 ends at 1000 and entry 2 starts at 3000. The 2000 bytes between them are within a
    // limit of 2048, giving one read, and beyond 1024, giving two. Widened to units of 512 the gap
    // would be 2560 - 1024 = 1536, on the same side of both limits.
    for (const Case &c : {Case{2048, 1}, Case{1024, 2}}) {
        SCOPED_TRACE(c.gap);
        pool_->set(DUN_SETTING_RetrieveMaxGapSize, c.gap);
        pool_->set(DUN_SETTING_OptimumBlockTransferSize, 512);
        // The first case writes the cluster; the second finds it on disk and only reopens the
        // cache after the settings have changed.
        if (cache_ == nullptr) {
            open();
            make_on_disk(1, {996, 1996, 496, 996});
        } else {
            reopen();
        }
        dun_cluster_t *cluster = check_out(1);
        // The body must not be in memory, or the fetch would need no reads to count.
        ASSERT_FALSE(dun_cluster_is_complete(cluster));
        // Each blocklet takes 4 bytes more than its data here: 996 + 4 and 1996 + 4 put the third
        // one at 3000.
        ASSERT_EQ(dun_cluster_blocklets_get_offset(dun_cluster_get_blocklets(cluster), 2), 3000u);
        std::vector<cluster_test::Bytes> buffers;
        array_t *array = requests({0, 2}, &buffers);
        const int64_t reads = stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT);
        Error error(dun_cluster_cache_get_blocklets(cache_, log(), cluster, trm_compress_set_all(), nullptr, array));
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), reads + c.reads);
        expect_fetched(array, 1, {0, 2}, buffers);
        EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS), 0);
        array_destroy(array);
        check_in(cluster);
    }
}

TEST_F(ClusterCache, FetchesFromCompleteClustersHitAndBadBlockletsReadNothing) {
    open();
    make_on_disk(1, {500, 600, 700, 800, 900});
    dun_cluster_t *cluster = check_out(1);
    dun_cluster_update_blocklet_flags(cluster, 3, DUN_BLOCKLET_CORRUPT, true);
    std::vector<cluster_test::Bytes> buffers;
    // The bad entry is asked for together with a good one; the read count below shows that the
    // good one is not read either, so the flags are checked before a read starts.
    array_t *array = requests({3, 0}, &buffers);
    const int64_t reads = stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT);
    Error error(dun_cluster_cache_get_blocklets(cache_, log(), cluster, trm_compress_set_all(), nullptr, array));
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    EXPECT_TRUE(error.has("Internal reference #1AD947DD."));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), reads);
    array_destroy(array);
    // Cleared before the check-in, so that the fetch of all five below finds no bad blocklet.
    dun_cluster_update_blocklet_flags(cluster, 3, DUN_BLOCKLET_CORRUPT, false);
    check_in(cluster);

    cluster = check_out(1, DUN_CLUSTER_CACHE_COMPLETE);
    array = requests({0, 1, 2, 3, 4}, &buffers);
    // Requests are compared with a count taken here, since the failed fetch may have added to
    // them. Hits are compared with 5 outright, so the failed fetch must not have counted one.
    const int64_t requested = stat(DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS);
    ASSERT_FALSE(Error(dun_cluster_cache_get_blocklets(cache_, log(), cluster, trm_compress_set_all(), nullptr, array)));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS), requested + 5);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS), 5);
    expect_fetched(array, 1, {0, 1, 2, 3, 4}, buffers);
    array_destroy(array);
    check_in(cluster);
}

// Three clusters for three ways to compact: nothing to remove, a tail to cut off, and a hole that
// makes the body be rewritten.
TEST_F(ClusterCache, CompactionWithoutTheFlagDisabledTruncatedAndFromAPartialBody) {
    open();
    make_on_disk(1, {500, 600});
    make_on_disk(2, {500, 600, 700});
    make_on_disk(3, {500, 600, 700});

    // No "skipped compaction" flag: only the table's bit is cleared.
    ASSERT_FALSE(Error(dun_cluster_table_set_flags(dun_cluster_cache_get_cluster_table(cache_, log()), 1,
                                                   DUN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                                   DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, DUN_CLUSTER_CACHE_TABLE_SILENT)));
    dun_cluster_t *cluster = check_out(1);
    bool done = false;
    // Starts at 1, so the 0 expected below must have been written by the call.
    uint64_t freed = 1;
    ASSERT_FALSE(Error(dun_cluster_cache_compact(cache_, log(), cluster, &freed, &done)));
    EXPECT_TRUE(done);
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(table_flags(1) & DUN_CLUSTER_FLAG_SKIPPED_COMPACTION, 0);
    check_in(cluster);

    // Unreferenced blocklets at the end of the table: truncated, no body read.
    cluster = check_out(2);
    // Entry 2 is the last of three; with no reference left it can be cut off without moving the
    // others.
    dun_cluster_set_reference_count(cluster, nullptr, log(), 2, 0);
    check_in(cluster);
    EXPECT_EQ(stat(DUN_STAT_DELETED_CLUSTERS), 1);   // it now skips a compaction
    settle();
    cluster = check_out(2);
    dun_states_set(pool_->states(), DUN_STATES_COMPACT_DISABLED, 1);
    Error disabled(dun_cluster_cache_compact(cache_, log(), cluster, &freed, &done));
    EXPECT_EQ(disabled.code(), 17);
    EXPECT_TRUE(disabled.has("Compact operations are temporarily unavailable."));
    // The flag was still true from cluster 1, so the refused call must have reset it.
    EXPECT_FALSE(done);
    dun_states_set(pool_->states(), DUN_STATES_COMPACT_DISABLED, 0);
    // Taken once and used for cluster 3 too: the truncation reads nothing, so these counts still
    // hold there.
    const int64_t body_reads = stat(DUN_STAT_CLUSTER_BODY_READ_COUNT);
    const int64_t random_reads = stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT);
    ASSERT_FALSE(Error(dun_cluster_cache_compact(cache_, log(), cluster, &freed, &done)));
    EXPECT_TRUE(done);
    EXPECT_GT(freed, 0u);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_READ_COUNT), body_reads);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), random_reads);
    check_in(cluster);
    EXPECT_EQ(stat(DUN_STAT_DELETED_CLUSTERS), 0);   // and no longer does

    // An unreferenced blocklet in the middle: compacted from a body holding only the others.
    cluster = check_out(3);
    // Entry 1 lies between two that stay, so cutting the end is not enough and the remaining data
    // has to be read.
    dun_cluster_set_reference_count(cluster, nullptr, log(), 1, 0);
    check_in(cluster);
    settle();
    cluster = check_out(3);
    ASSERT_FALSE(Error(dun_cluster_cache_compact(cache_, log(), cluster, &freed, &done)));
    EXPECT_TRUE(done);
    // The kept blocklets come in by range reads and the whole body is not read, so only the random
    // read count rises.
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_BODY_READ_COUNT), body_reads);
    EXPECT_GT(stat(DUN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), random_reads);
    ASSERT_TRUE(dun_cluster_is_complete(cluster));
    for (uint32_t i : {0u, 2u}) {
        cluster_test::Bytes back;
        const dun_blocklet_hash_t hash = cluster_test::hash_of(data_[3][i]);
        // Looked up by hash because compaction may renumber entries: with entry 1 gone, the old
        // entry 2 need not be at 2. A negative result means not found.
        const int64_t found = dun_cluster_find_blocklet(cluster, &hash);
        ASSERT_GE(found, 0) << i;
        ASSERT_FALSE(Error(pool_->read(cluster, static_cast<uint32_t>(found), &back)));
        EXPECT_EQ(back, data_[3][i]);
    }
    check_in(cluster);
}

// Runs liberation on a busy cluster, on one kept for compaction and on one written and dropped,
// each with a filter that knows of no references.
TEST_F(ClusterCache, LiberationSkipsBusyKeepsForCompactionOrWritesAndDrops) {
    open();
    for (uint32_t n = 1; n <= 3; ++n) make_on_disk(n, {500, 600});
    // A filter built for the three clusters that no BLOB fed: every blocklet is unreferenced.
    dun_blocklet_filter_t *filter = dun_blocklet_filter_create(3, 4);
    array_t *numbers = array_create(sizeof(uint32_t));
    for (uint32_t n = 1; n <= 3; ++n) array_append(numbers, &n);
    ASSERT_FALSE(Error(dun_blocklet_filter_build(filter, numbers, log())));
    array_destroy(numbers);
    // Both start as true, so the false expected for the busy cluster must come from the call.
    bool modified = true;
    bool kept = true;

    dun_cluster_t *held = check_out(1);
    // Runs in another thread because this one holds cluster 1; it has to return without waiting
    // for the check-in.
    auto busy = std::async(std::launch::async, [&] {
        return dun_cluster_cache_liberate_cluster(cache_, filter, log(), 1, pool_->statistics(), true, &modified, &kept);
    });
    ASSERT_EQ(busy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(Error(busy.get()));
    EXPECT_FALSE(modified);
    EXPECT_EQ(dun_cluster_get_reference_count(held, 0), 1u);
    check_in(held);
    // Empties the cache, so the counts below concern clusters 2 and 3 alone.
    settle();

    // Asked to keep the cluster for compaction: it stays cached with its change, which makes the
    // cached count 1.
    ASSERT_FALSE(Error(dun_cluster_cache_liberate_cluster(cache_, filter, log(), 2, pool_->statistics(), true,
                                                          &modified, &kept)));
    EXPECT_TRUE(modified);
    EXPECT_TRUE(kept);
    EXPECT_EQ(cached(), 1u);
    EXPECT_EQ(stat(DUN_STAT_LIBERATE_CLUSTERS_MODIFIED), 1);
    // Each blocklet counts with the 4 bytes stored beside its data, 504 + 604 = 1108.
    EXPECT_EQ(stat(DUN_STAT_LIBERATE_BYTES_LIBERATED), 500 + 4 + 600 + 4);

    // Not kept this time, so the cluster is written and leaves the cache; the one still cached is
    // cluster 2.
    ASSERT_FALSE(Error(dun_cluster_cache_liberate_cluster(cache_, filter, log(), 3, pool_->statistics(), false,
                                                          &modified, &kept)));
    EXPECT_TRUE(modified);
    EXPECT_FALSE(kept);
    EXPECT_EQ(cached(), 1u);
    dun_cluster_t *three = check_out(3);   // read back from disk: the change was written
    EXPECT_EQ(dun_cluster_get_reference_count(three, 0), 0u);
    EXPECT_EQ(dun_cluster_get_unreferenced_count(three), 2u);
    check_in(three);
    // Clusters 2 and 3; the busy one was skipped and does not count as processed.
    EXPECT_EQ(stat(DUN_STAT_LIBERATE_CLUSTERS_PROCESSED), 2);
    dun_blocklet_filter_destroy(filter);
}

TEST_F(ClusterCache, ACorruptClusterVerifiesAsSuccessWithCorruptSet) {
    open();
    make_on_disk(1, {800, 900});
    dun_cluster_body_tree_t *tree = nullptr;
    ASSERT_FALSE(Error(dun_cluster_cache_get_body_tree(cache_, log(), &tree)));
    rope_t *path = dun_cluster_body_tree_get_body_path(tree, 1);
    const int fd = ::open(rope_get_data(path), O_WRONLY);
    ASSERT_GE(fd, 0) << rope_get_data(path);
    const uint8_t junk[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                              0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    // Sixteen bytes are overwritten in place, so the file keeps its size and only its content is
    // wrong.
    ASSERT_EQ(pwrite(fd, junk, sizeof(junk), 100), static_cast<ssize_t>(sizeof(junk)));
    close(fd);
    rope_destroy(path);

    // The check-out reads the damaged body and still succeeds; the damage comes out in the
    // verification.
    dun_cluster_t *cluster = check_out(1, DUN_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    bool corrupt = false;
    // Damage found is a result and not a failure: the call returns no error and reports it through
    // the flag.
    Error error(dun_cluster_cache_verify_cluster(cache_, log(), nullptr, cluster, true, &corrupt));
    EXPECT_FALSE(error) << error.text();
    EXPECT_TRUE(corrupt);
    check_in(cluster);
}

TEST_F(ClusterCache, ACorruptCountFallingToZeroIsSetAsideWithItsDescription) {
    const std::string top = dir_ / "quarantine";
    // Created before the open, so that the cache has a quarantine to set things aside in.
    ASSERT_FALSE(Error(trm_quarantine_create(log(), top.c_str(), 1 << 30, -1, &quarantine_)));
    open();
    make_on_disk(1, {500, 600, 700, 800});
    dun_cluster_t *cluster = check_out(1, DUN_CLUSTER_CACHE_COMPLETE);
    for (uint32_t i = 0; i < 3; ++i) dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_CORRUPT, true);
    ASSERT_EQ(dun_cluster_get_corrupt_count(cluster), 3u);
    // Checked in with three corrupt blocklets first, so the next check-out starts from 3 and its
    // check-in sees the fall to 0.
    check_in(cluster);
    cluster = check_out(1);
    for (uint32_t i = 0; i < 3; ++i) dun_cluster_update_blocklet_flags(cluster, i, DUN_BLOCKLET_CORRUPT, false);
    check_in(cluster);
    std::string texts;
    // Gathers every text file below the quarantine, so the test does not depend on how entries are
    // named or nested.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
        if (entry.path().extension() != ".txt") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        texts += content.str();
    }
    EXPECT_NE(texts.find("Corrupt blocklet count in cluster 1 changed from 3 to 0"), std::string::npos) << texts;
    EXPECT_GT(stat(DUN_STAT_QUARANTINE_DISK), 0);
    // The cache goes before the quarantine it was opened with, so it cannot use a destroyed one.
    ASSERT_FALSE(Error(dun_cluster_cache_empty(cache_, log())));
    cache_ = nullptr;
    trm_quarantine_destroy(quarantine_);
}

// Goes through the calls the cache hands to a session journal: a cluster counts as written only
// once its change is on disk, not while it is held or cached modified.
TEST_F(ClusterCache, TheSessionJournalSeesModifiedClustersUntilTheyAreWritten) {
    open();
    dun_session_journal_cache_t calls{};
    dun_cluster_cache_session_journal_calls(cache_, &calls);
    // True although no cluster has been checked out yet, so the answer does not depend on what is
    // cached at the moment.
    EXPECT_TRUE(calls.holds_modified(calls.context));
    dun_cluster_t *cluster = check_out(1);
    pool_->add(cluster, cluster_test::random_bytes(4, 700));
    EXPECT_FALSE(calls.is_cluster_written(calls.context, 1));   // held
    check_in(cluster);
    EXPECT_FALSE(calls.is_cluster_written(calls.context, 1));   // cached modified
    array_t *numbers = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(numbers, &one);
    ASSERT_FALSE(Error(calls.write_clusters(calls.context, log(), numbers)));
    EXPECT_TRUE(calls.is_cluster_written(calls.context, 1));
    array_destroy(numbers);
    // Cached only: getting the cluster at all shows that writing it did not drop it.
    cluster = check_out(1, DUN_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(dun_cluster_is_complete(cluster));   // a flush keeps the body
    check_in(cluster);
}

// With preallocation on (verified settings never turn it on), a new cluster's body file is
// allocated before the cluster is handed out, and written over in place later.
TEST_F(ClusterCache, ANewClusterClaimsItsPreallocatedBody) {
    // Both thresholds are set before the open, so the cache starts with preallocation on.
    pool_->set(DUN_SETTING_ClusterAllocateLowThreshold, 2);
    pool_->set(DUN_SETTING_ClusterAllocateHighThreshold, 4);
    open();
    dun_cluster_body_tree_t *tree = nullptr;
    ASSERT_FALSE(Error(dun_cluster_cache_get_body_tree(cache_, log(), &tree)));
    dun_cluster_t *cluster = check_out(1);
    ASSERT_NE(cluster, nullptr);
    bool exists = false;
    // Asked before a blocklet is added, so the file cannot come from writing the cluster's data.
    ASSERT_FALSE(Error(dun_cluster_body_tree_body_exists(tree, log(), 1, true, &exists)));
    EXPECT_TRUE(exists);
    // Recorded by hand, as this cluster is not made on disk by the fixture's helper.
    data_[1].push_back(cluster_test::random_bytes(5, 1500));
    pool_->add(cluster, data_[1].back());
    check_in(cluster);
    settle();
    // After the cache was settled the body has to come from the file, so equal data shows that the
    // write reached the allocated body.
    cluster = check_out(1, DUN_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    cluster_test::Bytes back;
    ASSERT_FALSE(Error(pool_->read(cluster, 0, &back)));
    EXPECT_EQ(back, data_[1][0]);
    check_in(cluster);
}

}  // namespace
