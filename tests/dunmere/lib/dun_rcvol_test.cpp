// The online reference-count verify on a real pool: counts rebuilt from the BLOB lists, a
// rebuild limited to listed clusters, missing blocklets, and the requests it refuses.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/lib/dun_blob.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using verify_blob_test::BlockletKey;
using verify_blob_test::Error;
using verify_blob_test::VerifyOutcome;
using verify_blob_test::StoreResult;

class RcvolTest : public verify_blob_test::VerifyBlobFixture {
protected:
    bool logged(const std::string &text) const {
        for (const auto &line : log.lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Stores, a duplicate, a second reference, a delete and a list naming cluster 0 outside a
// pattern: after a full run every count equals the recount, the BLOB that points nowhere is
// "Possibly Corrupt", and the phase is back to Idle with every BLOB's request cleared.
TEST_F(RcvolTest, FullRunRebuildsEveryCountFromTheBlobLists) {
    store_random(96 << 10, 1, 1);
    store_random(96 << 10, 1, 2);   // the same data under another tag: every blocklet twice
    store_random(64 << 10, 3, 3);
    store_random(64 << 10, 4, 4);
    delete_blob(3);
    spoil_counts(7);

    VerifyOutcome error = run();
    ASSERT_FALSE(error) << error.text;
    EXPECT_EQ(phase(), DUN_RCVOL_PHASE_IDLE);
    expect_counts_rebuilt();
    for (uint64_t seed : {1, 2, 4}) {
        for (uint32_t flags : instance_flags(seed)) {
            EXPECT_EQ(flags & (DUN_BLOB_FLAG_REFERENCES_REQUIRED | DUN_BLOB_FLAG_POSSIBLY_CORRUPT), 0u) << seed;
        }
    }

    // The counts are on disk, not only in the cache.
    ASSERT_NO_FATAL_FAILURE(reopen_pool());
    expect_counts_rebuilt();
}

// A blocklet gone from its cluster gets a placeholder with its BLOB's count, and the BLOB is
// marked "Possibly Corrupt".
TEST_F(RcvolTest, MissingBlockletGetsAPlaceholder) {
    const StoreResult stored = store_random(32 << 10, 6, 6);
    ASSERT_FALSE(stored.clusters.empty());
    const uint32_t cluster = stored.clusters[0];
    const uint64_t prefix = prefix_of(streams_.back()->blocklets[0]);
    // The blocklet loses its count and the cluster is compacted: the entry is gone.
    for_each_cluster([&](dun_cluster_t *c) {
        if (dun_cluster_get_number(c) != cluster) return false;
        const int64_t n = dun_cluster_find_hash_prefix(c, prefix);
        EXPECT_GE(n, 0);
        if (n >= 0) dun_cluster_set_reference_count(c, nullptr, log.get(), static_cast<uint32_t>(n), 0);
        return true;
    });
    {
        dun_transaction_t *transaction = begin();
        Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_SHARED_WRITE,
                                                    DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
        ASSERT_FALSE(began) << began.text();
        bool compacted = false;
        Error error(dun_compact_cluster_number(pool, dun_transaction_get_cluster_view(transaction), cluster,
                                               &compacted, log.get()));
        EXPECT_FALSE(error) << error.text();
        dun_transaction_end_operation(transaction);
        finish(transaction);
        ASSERT_TRUE(compacted);
    }
    ASSERT_EQ(cluster_counts().count({cluster, prefix}), 0u);

    VerifyOutcome error = run();
    ASSERT_FALSE(error) << error.text;
    // The job's slices log on the pool's log, which the work queue was made with.
    EXPECT_TRUE(logged("not found in cluster"));
    EXPECT_TRUE(logged("has 1 missing blocklets."));
    const std::map<BlockletKey, uint32_t> counts = cluster_counts();
    ASSERT_EQ(counts.count({cluster, prefix}), 1u);
    EXPECT_EQ(counts.at({cluster, prefix}), 1u);
    const std::vector<uint32_t> flags = instance_flags(6);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags[0] & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

// A run limited to one BLOB's clusters leaves every other cluster's counts alone; the other
// BLOB only loses "References required".
TEST_F(RcvolTest, PartialRunTouchesOnlyListedClusters) {
    const StoreResult first = store_random(160 << 10, 7, 7);
    const StoreResult second = store_random(160 << 10, 8, 8);
    const std::set<uint32_t> listed(second.clusters.begin(), second.clusters.end());
    std::set<uint32_t> untouched;
    for (uint32_t n : first.clusters) {
        if (n != 0 && listed.count(n) == 0) untouched.insert(n);
    }
    ASSERT_FALSE(untouched.empty());
    spoil_counts(7);

    const std::vector<uint32_t> list(listed.begin(), listed.end());
    VerifyOutcome error = run(&list);
    ASSERT_FALSE(error) << error.text;
    EXPECT_EQ(phase(), DUN_RCVOL_PHASE_IDLE);
    expect_counts_rebuilt(listed);
    for (const auto &[key, count] : cluster_counts()) {
        if (untouched.count(key.first) != 0) {
            EXPECT_EQ(count, 7u) << "cluster " << key.first;
        }
    }
    for (uint64_t seed : {7, 8}) {
        for (uint32_t flags : instance_flags(seed)) EXPECT_EQ(flags & DUN_BLOB_FLAG_REFERENCES_REQUIRED, 0u);
    }
}

// A data blocklet whose list record names cluster 0 (only a damaged list holds one) counts as
// missing: the rebuild goes on and marks its BLOB "Possibly Corrupt" instead of stopping.
TEST_F(RcvolTest, RecordWithoutClusterCountsAsMissing) {
    store_random(64 << 10, 12, 12);
    ASSERT_NO_FATAL_FAILURE(copy_blob_list(12, 13, 3));

    VerifyOutcome error = run();
    ASSERT_FALSE(error) << error.text;
    EXPECT_EQ(phase(), DUN_RCVOL_PHASE_IDLE);
    EXPECT_TRUE(logged("has 1 missing blocklets."));
    const std::vector<uint32_t> flags = instance_flags(13);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & (DUN_BLOB_FLAG_POSSIBLY_CORRUPT | DUN_BLOB_FLAG_REFERENCES_REQUIRED),
              uint32_t{DUN_BLOB_FLAG_POSSIBLY_CORRUPT});
    expect_counts_rebuilt();
}

// Requests refused before anything changes: code 8 with the reason, the phase unchanged.
TEST_F(RcvolTest, RefusedRequestsLeaveThePhase) {
    store_random(16 << 10, 9, 9);
    struct Case {
        const char *name;
        std::vector<uint32_t> clusters;
        uint32_t state;   // a state set to 1 first (0: none)
        uint32_t phase;
        const char *text;
    };
    const Case cases[] = {
        {"cluster 0", {1, 0}, 0, DUN_RCVOL_PHASE_IDLE, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {"past the limit", {100000}, 0, DUN_RCVOL_PHASE_IDLE,
         "100000 is not a valid cluster number. The highest cluster number in the dunmere is"},
        {"compact disabled", {1}, DUN_STATES_COMPACT_DISABLED, DUN_RCVOL_PHASE_IDLE,
         "Full RCVOL is needed if compact is disabled."},
        {"counts suspect", {1}, DUN_STATES_REFERENCE_COUNTS_SUSPECT, DUN_RCVOL_PHASE_IDLE,
         "Full RCVOL is needed if reference counts are suspect."},
        {"cluster counts suspect", {1}, DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, DUN_RCVOL_PHASE_IDLE,
         "Full RCVOL is needed if cluster reference counts are suspect."},
        {"list on resume", {1}, 0, DUN_RCVOL_PHASE_REBUILDING, "Cluster list not allowed when resuming RCVOL."},
        {"list on resume (table)", {1}, 0, DUN_RCVOL_PHASE_VERIFYING_TABLE,
         "Cluster list not allowed when resuming RCVOL."},
    };
    for (const Case &c : cases) {
        set_state(DUN_STATES_RCVOL_PHASE, c.phase);
        if (c.state != 0) set_state(c.state, 1);
        VerifyOutcome error = run(&c.clusters);
        EXPECT_EQ(error.code, 8) << c.name;
        EXPECT_NE(error.text.find(c.text), std::string::npos) << c.name << ": " << error.text;
        EXPECT_EQ(phase(), c.phase) << c.name;
        if (c.state != 0) set_state(c.state, 0);
    }
    set_state(DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_IDLE);
}

// Another verify holding the pool: 10019, the "exclusive lock" Notice, the phase still Idle.
TEST_F(RcvolTest, RefusedWhileAnotherVerifyRuns) {
    store_random(16 << 10, 10, 10);
    dun_transaction_t *other = begin();
    Error began(dun_transaction_begin_operation(other, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK));
    ASSERT_FALSE(began) << began.text();
    VerifyOutcome error = run();
    dun_transaction_end_operation(other);
    finish(other);
    EXPECT_EQ(error.code, 10019) << error.text;
    EXPECT_TRUE(shared.contains("RCVOL could not start preparing the pool because an exclusive lock could not be obtained. "
                        "Please try again later."))
        << shared.text();
    EXPECT_EQ(phase(), DUN_RCVOL_PHASE_IDLE);
}

}  // namespace
