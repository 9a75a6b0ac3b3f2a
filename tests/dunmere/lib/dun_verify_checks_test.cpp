// The checks of dunmere/lib/dun_verify_checks.cpp on a real pool: the release of the BLOBs no
// store committed, as an open gives it back, and the recount of the statistics.
#include <gtest/gtest.h>

#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_verify.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace {

using retrieve_test::RetrievePool;

class ReleaseUncommitted : public RetrievePool {
protected:
    // A BLOB a store cut short left: blocklets of its own (the first with `first_references`,
    // more than its own when another BLOB holds it too), a reference, flagged "Cancelled", with
    // the zero tag of a BLOB whose store never finished.
    void cancelled_blob(uint32_t seed, uint32_t blocklets = 1, uint32_t first_references = 1) {
        dun_blob_t *blob = nullptr;
        Error made(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob));
        ASSERT_FALSE(made) << made.text();
        for (uint32_t i = 0; i < blocklets; ++i) {
            const retrieve_test::Bytes data = cluster_test::random_bytes(seed * 100 + i, 2000);
            const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
            dun_cluster_t *cluster = nullptr;
            bool matched = false;
            Error allocated(dun_cluster_view_allocate_cluster(view(), nullptr, &hash, false, &cluster, &matched));
            ASSERT_FALSE(allocated) << allocated.text();
            ASSERT_TRUE(dun_cluster_add_blocklet(cluster, pool_->statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                                                 2000, 2000, &hash, 0, i == 0 ? first_references : 1, nullptr));
            const uint32_t number = dun_cluster_get_number(cluster);
            Error released(dun_cluster_view_release_cluster(view(), cluster, 0));
            ASSERT_FALSE(released) << released.text();
            Error appended(dun_blob_append_blocklet(blob, 2000 * i, number, 0, hash.digest, 16, 2000, 2000, 0, nullptr));
            ASSERT_FALSE(appended) << appended.text();
        }
        Error returned(dun_cluster_view_return_clusters(view(), nullptr));
        EXPECT_FALSE(returned) << returned.text();
        dun_blob_replace_reference_counts(blob, nullptr, 1, 1);
        dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_CANCELLED, true);
        Error saved(dun_blob_save(blob, nullptr));
        EXPECT_FALSE(saved) << saved.text();
        dun_blob_destroy(blob);
    }
    // Gives back what the BLOBs no store committed hold, and removes them, as an open does.
    errstack_t *release_uncommitted() {
        dun_transaction_t *transaction = transaction_of(session_);
        if (errstack_t *error = dun_transaction_begin_operation(transaction, nullptr, nullptr,
                                                                DUN_ACCESS_EXCLUSIVE_WRITE, DUN_ACCESS_KIND_NONE,
                                                                DUN_ACCESS_BLOCK)) {
            return error;
        }
        errstack_t *error = dun_verify_release_uncommitted(transaction, nullptr);
        dun_transaction_end_operation(transaction);
        return error;
    }
};

// A hard stop, or a disk found full, cuts the release of a cancelled BLOB after its first
// blocklet: the rest goes to a remainder record, which the next open releases; the blocklet
// released is never released again (another BLOB holds it too), nor the BLOB counted off twice.
int32_t cut_after_first(void *code, uint64_t first, uint64_t, uint64_t handled) {
    return first + handled >= 1 ? *static_cast<const int32_t *>(code) : 0;
}

TEST_F(ReleaseUncommitted, AReleaseCutShortIsNeverRepeated) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    int64_t shared = 0;
    for (int32_t code : {int32_t{DUN_ERROR_TERMINATING}, int32_t{DUN_ERROR_NO_SPACE}}) {
        SCOPED_TRACE(code);
        ASSERT_NO_FATAL_FAILURE(cancelled_blob(static_cast<uint32_t>(code % 1000), 3, 2));
        ASSERT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_DATA_BLOBS), 1);
        ASSERT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_DATA_BLOCKLETS), shared + 3);
        dun_release_set_cancel_probe(cut_after_first, &code);
        Error cut(release_uncommitted());
        dun_release_set_cancel_probe(nullptr, nullptr);
        EXPECT_EQ(cut.code(), code) << cut.text();
        Error released(release_uncommitted());
        ASSERT_FALSE(released) << released.text();
        EXPECT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_DATA_BLOBS), 0);
        ++shared;
        EXPECT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_DATA_BLOCKLETS), shared) << "the shared blocklet stays";
    }
}


class VerifyStatistics : public RetrievePool {
protected:
    // The figures the recount sets from the clusters (the disk usage aside, which the writes
    // of the recount itself move).
    std::vector<int64_t> cluster_figures() {
        std::vector<int64_t> figures;
        for (uint32_t id : {uint32_t{DUN_STAT_DATA_BYTES}, uint32_t{DUN_STAT_DATA_BLOCKLETS}}) {
            figures.push_back(dun_statistics_get(pool_->statistics, id));
        }
        for (uint32_t group : {uint32_t{DUN_STAT_CLUSTER_USAGE_REFERENCED}, uint32_t{DUN_STAT_CLUSTER_USAGE_TRUNCATED},
                               uint32_t{DUN_STAT_CLUSTER_USAGE_SERIALSED}}) {
            for (uint32_t bucket = 0; bucket < DUN_STAT_CLUSTER_USAGE_BUCKETS; ++bucket) {
                figures.push_back(dun_statistics_get(pool_->statistics, group + bucket));
            }
        }
        return figures;
    }
};

// The recount must leave every figure a pool's contents give as it was when the live figures are
// right, also for a cluster the cache holds modified and has not written yet: one the recount
// missed would be taken below zero by its next change. Two clusters: one written, one new and
// still only in the cache (checked in, not flushed).
TEST_F(VerifyStatistics, ARecountCountsTheClustersTheCacheHasNotWrittenYet) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    // Bodies of 64 KiB: the third blocklet does not fit beside the first two.
    uint32_t written = 0;
    for (uint32_t seed : {1u, 2u}) {
        const retrieve_test::Bytes data = cluster_test::random_bytes(seed, 30000);
        written = put_blocklet(data, cluster_test::hash_of(data));
        ASSERT_NE(written, 0u);
    }
    Error flushed(dun_cluster_view_flush(view(), nullptr));
    ASSERT_FALSE(flushed) << flushed.text();
    const std::vector<int64_t> before_second = cluster_figures();
    const retrieve_test::Bytes second = cluster_test::random_bytes(3, 30000);
    const uint32_t unwritten = put_blocklet(second, cluster_test::hash_of(second));
    ASSERT_NE(unwritten, 0u);
    ASSERT_NE(unwritten, written);
    // As a store ends: its clusters go back to the allocator, written or not.
    Error returned(dun_cluster_view_return_clusters(view(), nullptr));
    ASSERT_FALSE(returned) << returned.text();
    const std::vector<int64_t> live = cluster_figures();
    ASSERT_NE(live, before_second) << "the second blocklet moves the figures";

    Error recounted(dun_verify_statistics(pool_, nullptr, view(), nullptr));
    ASSERT_FALSE(recounted) << recounted.text();
    EXPECT_EQ(cluster_figures(), live);
}

// A recount that runs while a writer holds a new cluster between its operations, as the check
// after an unclean shutdown does beside the stores it serves: the recount's flush cannot write
// the cluster and its walk of the header log does not find it, while the live figures count it
// from its making. Left out, the cluster's usage figures went to -1 once the writer filled it
// past 1 MiB and gave it back. The pool's only cluster, in bodies of 2 MiB.
class VerifyStatisticsHeld : public VerifyStatistics {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 2 << 20);
    }
    // Adds `count` blocklets of 30000 random bytes from `seed` on to the held cluster.
    void fill(dun_cluster_t *held, uint32_t seed, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const retrieve_test::Bytes data = cluster_test::random_bytes(seed + i, 30000);
            const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
            ASSERT_TRUE(dun_cluster_add_blocklet(held, pool_->statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                                                 30000, 30000, &hash, 0, 1, nullptr));
        }
    }
};

TEST_F(VerifyStatisticsHeld, ARecountKeepsANewClusterAWriterStillHolds) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    const retrieve_test::Bytes data = cluster_test::random_bytes(1, 30000);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    dun_cluster_t *held = nullptr;
    bool matched = false;
    Error allocated(dun_cluster_view_allocate_cluster(view(), nullptr, &hash, false, &held, &matched));
    ASSERT_FALSE(allocated) << allocated.text();
    ASSERT_NO_FATAL_FAILURE(fill(held, 100, 10));
    const std::vector<int64_t> live = cluster_figures();

    Error recounted(dun_verify_statistics(pool_, nullptr, view(), nullptr));
    ASSERT_FALSE(recounted) << recounted.text();
    EXPECT_EQ(cluster_figures(), live) << "the held cluster stays counted";
    // The writer goes on past 1 MiB and gives the cluster back.
    ASSERT_NO_FATAL_FAILURE(fill(held, 200, 30));
    Error released(dun_cluster_view_release_cluster(view(), held, 0));
    ASSERT_FALSE(released) << released.text();
    Error returned(dun_cluster_view_return_clusters(view(), nullptr));
    ASSERT_FALSE(returned) << returned.text();
    EXPECT_EQ(dun_statistics_get(pool_->statistics, DUN_STAT_NEGATIVE_COUNT), 0);
    for (uint32_t group : {uint32_t{DUN_STAT_CLUSTER_USAGE_REFERENCED}, uint32_t{DUN_STAT_CLUSTER_USAGE_TRUNCATED},
                           uint32_t{DUN_STAT_CLUSTER_USAGE_SERIALSED}}) {
        EXPECT_EQ(dun_statistics_get(pool_->statistics, group), 0) << group;
        EXPECT_EQ(dun_statistics_get(pool_->statistics, group + 1), 1) << group;
    }
    // A recount of the pool as it is now finds the figures as they stand.
    const std::vector<int64_t> after = cluster_figures();
    Error again(dun_verify_statistics(pool_, nullptr, view(), nullptr));
    ASSERT_FALSE(again) << again.text();
    EXPECT_EQ(cluster_figures(), after);
}

}  // namespace
