// The BLOB budget: credits per window of stored bytes, unlimited counts, header writes charged
// once per cluster up to the cluster limit, and the operations each call is for.
#include <gtest/gtest.h>

#include <memory>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_settings.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_blob_budget_test {

// Lets unique_ptr release a budget through the library's destroy function, so a test that leaves
// early still frees it.
struct BudgetDeleter {
    void operator()(dun_blob_budget_t *budget) const { dun_blob_budget_destroy(budget); }
};
using Budget = std::unique_ptr<dun_blob_budget_t, BudgetDeleter>;

constexpr uint64_t kMiB = 1048576;
// Each mask is a single bit shifted by the operation's number, the form the budget's create call
// takes as its last argument. Starting from a 64-bit one keeps the shift in the mask's own width.
constexpr uint64_t kHeaderReads = uint64_t{1} << DUN_BLOB_BUDGET_CLUSTER_HEADER_READS;
constexpr uint64_t kHeaderWrites = uint64_t{1} << DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES;
constexpr uint64_t kBucketReads = uint64_t{1} << DUN_BLOB_BUDGET_INDEX_BUCKET_READS;

// Affordable reads of an operation, taking each, up to `limit`.
int take_reads(dun_blob_budget_t *budget, uint32_t operation, int limit) {
    int taken = 0;
    // The limit is tested first because an operation that is never refused would otherwise keep
    // this loop running for ever.
    while (taken < limit && dun_blob_budget_operation_allowed(budget, operation)) {
        dun_blob_budget_charge_operation(budget, operation);
        taken++;
    }
    return taken;
}

TEST(BlobBudget, EachWindowBegunGrantsTheReadCount) {
    // The arguments are window size, reads per window, header writes per window (-1 for no limit)
    // and the mask. Ten reads are there before any byte is added, so the first window counts as
    // begun at creation.
    Budget budget(dun_blob_budget_create(kMiB, 10, -1, kHeaderReads));
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 100), 10);
    dun_blob_budget_add_bytes(budget.get(), kMiB);   // still the first window
    EXPECT_FALSE(dun_blob_budget_operation_allowed(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS));
    // The total is now 1 MiB + 1, one byte into the second window. The credit was spent, so
    // exactly the new ten can be taken.
    dun_blob_budget_add_bytes(budget.get(), 1);
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 100), 10);
    // The total goes from 1 MiB + 1 to 4 MiB + 1, so windows three, four and five begin in one
    // call and grant 3 * 10 reads.
    dun_blob_budget_add_bytes(budget.get(), 3 * kMiB);   // three more windows begun at once
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 100), 30);
    // Bucket reads are not in the mask: never refused, never charged.
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_INDEX_BUCKET_READS, 50), 50);
}

TEST(BlobBudget, UnlimitedCountsNeverRefuse) {
    // All three operations are in the mask, so what keeps them from being refused is the count of
    // -1, not a missing bit.
    Budget budget(dun_blob_budget_create(kMiB, -1, -1, kHeaderReads | kHeaderWrites | kBucketReads));
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_INDEX_BUCKET_READS, 5000), 5000);
    for (uint32_t cluster = 0; cluster < 100; ++cluster) {
        EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), cluster));
        dun_blob_budget_charge_cluster_header_write(budget.get(), cluster);
    }
    dun_blob_budget_add_bytes(budget.get(), 1000 * kMiB);   // adds -1 per window to the credit
    EXPECT_TRUE(dun_blob_budget_operation_allowed(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS));
    // Cluster 1000 was not among the hundred charged above, so it cannot be allowed merely because
    // it was paid for earlier.
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), 1000));

    Budget unlimited(dun_blob_budget_create_unlimited());
    dun_blob_budget_add_bytes(unlimited.get(), UINT64_MAX);
    EXPECT_EQ(take_reads(unlimited.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 100), 100);
}

// Credits stop at the largest signed value however many windows begin.
TEST(BlobBudget, CreditsSaturate) {
    // With a window of one byte, each added byte can begin a window. Two grants of INT64_MAX / 2
    // still fit in a signed 64-bit credit, but a third would overflow it.
    Budget budget(dun_blob_budget_create(1, INT64_MAX / 2, INT64_MAX / 2, kHeaderReads | kHeaderWrites));
    dun_blob_budget_add_bytes(budget.get(), UINT64_MAX - 1);
    // The two additions sum to exactly UINT64_MAX, so the byte total does not wrap, while this
    // last one adds to a credit already at its ceiling.
    dun_blob_budget_add_bytes(budget.get(), 1);
    EXPECT_TRUE(dun_blob_budget_operation_allowed(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS));
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), 7));
}

TEST(BlobBudget, HeaderWriteChargedOncePerCluster) {
    Budget budget(dun_blob_budget_create(kMiB, -1, 2, kHeaderWrites));
    // Three charges for cluster 5 cost one credit: the first records the cluster and takes the
    // credit from 2 to 1, the others find it recorded.
    for (int i = 0; i < 3; ++i) dun_blob_budget_charge_cluster_header_write(budget.get(), 5);
    EXPECT_EQ(dun_blob_budget_get_cluster_header_count(budget.get()), 1u);
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), 6)) << "one credit is left";
    dun_blob_budget_charge_cluster_header_write(budget.get(), 6);
    // Clusters 5 and 6 have used both credits, so a cluster not yet recorded is refused, while a
    // recorded one may still be written.
    EXPECT_FALSE(dun_blob_budget_cluster_header_write_allowed(budget.get(), 7));
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), 5)) << "charged already";
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(nullptr, 7));
}

TEST(BlobBudget, ClustersBeyondTheLimitAreNeitherRecordedNorCharged) {
    // One credit more than the clusters that can be recorded, so that one is left after the first
    // loop and a wrongly taken credit would show up as a refusal.
    Budget budget(dun_blob_budget_create(kMiB, -1, DUN_BLOB_BUDGET_CLUSTER_LIMIT + 1, kHeaderWrites));
    for (uint32_t cluster = 0; cluster < DUN_BLOB_BUDGET_CLUSTER_LIMIT; ++cluster)
        dun_blob_budget_charge_cluster_header_write(budget.get(), cluster);
    EXPECT_EQ(dun_blob_budget_get_cluster_header_count(budget.get()), DUN_BLOB_BUDGET_CLUSTER_LIMIT);
    // Ten charges past the limit. Had any of them taken the last credit, the check of a further
    // cluster below would fail.
    for (uint32_t cluster = DUN_BLOB_BUDGET_CLUSTER_LIMIT; cluster < DUN_BLOB_BUDGET_CLUSTER_LIMIT + 10; ++cluster)
        dun_blob_budget_charge_cluster_header_write(budget.get(), cluster);
    EXPECT_EQ(dun_blob_budget_get_cluster_header_count(budget.get()), DUN_BLOB_BUDGET_CLUSTER_LIMIT);
    // One credit is left; a cluster that was not recorded is allowed only while it lasts.
    EXPECT_TRUE(dun_blob_budget_cluster_header_write_allowed(budget.get(), DUN_BLOB_BUDGET_CLUSTER_LIMIT + 20));
    // A count of 0 grants nothing, unlike -1, so even the first cluster is refused.
    Budget spent(dun_blob_budget_create(kMiB, -1, 0, kHeaderWrites));
    EXPECT_FALSE(dun_blob_budget_cluster_header_write_allowed(spent.get(), 1));
}

TEST(BlobBudget, FromSettings) {
    dunmere_test::Settings settings = dunmere_test::new_settings();
    // The setting is a bit mask like the one passed to create; the value 1 sets only bit 0, which
    // is enough to limit the header reads below.
    dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBBudgetOperations, 1);
    dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBBudgetWindow, 16384);
    dun_settings_set_integer(settings.get(), DUN_SETTING_BLOBBudgetReadCount, 2);
    Budget budget(dun_blob_budget_create_from_settings(settings.get()));
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 10), 2);
    // One byte more than the 16384-byte window begins the second window and no third, so two more
    // reads are granted.
    dun_blob_budget_add_bytes(budget.get(), 16385);
    EXPECT_EQ(take_reads(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_READS, 10), 2);
}

TEST(BlobBudget, NoBudgetAllowsEverything) {
    // Adding bytes and charging must both accept a null budget, so callers without one need no
    // test of their own.
    dun_blob_budget_add_bytes(nullptr, 5);
    EXPECT_TRUE(dun_blob_budget_operation_allowed(nullptr, DUN_BLOB_BUDGET_INDEX_BUCKET_READS));
    dun_blob_budget_charge_operation(nullptr, DUN_BLOB_BUDGET_CLUSTER_HEADER_READS);
}

TEST(BlobBudget, WrongOperationsEndTheProcess) {
    // Mask 7 covers operations 0 to 2, which makes 3 the first number that is no operation.
    Budget budget(dun_blob_budget_create(kMiB, 1, 1, 7));
    EXPECT_DEATH(dun_blob_budget_operation_allowed(budget.get(), DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES),
                 "This function is not for cluster header writes\\.");
    // The operation is checked before the null budget is let through, so a wrong call is caught
    // even where no budget is in use.
    EXPECT_DEATH(dun_blob_budget_charge_operation(nullptr, DUN_BLOB_BUDGET_CLUSTER_HEADER_WRITES),
                 "This function is not for cluster header writes\\.");
    EXPECT_DEATH(dun_blob_budget_charge_operation(budget.get(), 3), "Not a valid BLOB budget operation: 3\\.");
}

}  // namespace dun_blob_budget_test
