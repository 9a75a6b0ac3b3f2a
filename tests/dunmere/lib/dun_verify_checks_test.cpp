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

}  // namespace
