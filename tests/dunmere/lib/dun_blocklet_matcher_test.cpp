// The blocklet matcher over a real cluster cache and blocklet index: header faults, the length
// collision and the data comparison it forces later, stale index entries, entries naming no
// cluster, a spent budget, repair of a corrupt blocklet, and where a hit is found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "tests/dunmere/lib/dun_blocklet_matcher_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::random_bytes;
using dunmere_test::Error;

// Runs with the fixture's default index mode; BlockletMatcherOnDisk below overrides it for the
// tests of bucket reads.
class BlockletMatcher : public matcher_test::MatcherFixture {};

// The flags passed to a match name the places to search, so each place is tried with its own flag
// before the last query combines several.
TEST_F(BlockletMatcher, FindsTheBlockletInTheIndexTheHeldClusterAndTheCacheIndex) {
    const Bytes data = random_bytes(1, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    // Storing a blocklet does not make it findable through the index, as the second blocklet below
    // shows; the entry has to be put there.
    index_put(hash, number);
    Result r = match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, number);
    EXPECT_EQ(r.number, 0);

    // The cluster at hand is used as it is; nothing else is asked.
    dun_cluster_t *held = get(number);
    r = match(hash, data.size(), DUN_BLOCKLET_MATCHER_CURRENT, nullptr, held);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, number);

    // Without an index entry, the cluster cache index names the cached cluster.
    const Bytes cached = random_bytes(12, 1200);
    const uint32_t holder = store(cached);
    // This miss shows that the hit that follows comes from the cache index and not from an index
    // entry.
    r = match(cluster_test::hash_of(cached), cached.size(), DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    r = match(cluster_test::hash_of(cached), cached.size(), DUN_BLOCKLET_MATCHER_CACHE);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, holder);

    // A hash nobody holds.
    r = match(cluster_test::hash_of(random_bytes(2, 100)), 100,
              DUN_BLOCKLET_MATCHER_CURRENT | DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_DISK);
    EXPECT_FALSE(r.matched);
    // A miss gives -1, because 0 is a valid number: that of the first blocklet in a cluster.
    EXPECT_EQ(r.number, -1);
}

TEST_F(BlockletMatcher, SamePrefixOtherHashIsAHeaderFault) {
    const Bytes data = random_bytes(3, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);
    // The altered hash shares its prefix with the stored one, so the entry is followed, but the
    // cluster holds a different full hash.
    const Result r = match(view_test::same_prefix_other_hash(hash), data.size(), DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_FAULT_COUNT), 1);
    EXPECT_EQ(stat(DUN_STAT_STALE_ENTRIES_FOLLOWED), 0);
    // The entry is still right for the blocklet that was stored, so unlike a stale one it has to
    // survive.
    EXPECT_EQ(index_names(hash), std::vector<uint32_t>{number});
}

TEST_F(BlockletMatcher, LengthCollisionFlagsTheBlockletAndLaterMatchesCompareData) {
    const Bytes data = random_bytes(4, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);

    // Same hash, other length: a collision, flagged on the stored blocklet.
    const Bytes shorter(data.begin(), data.begin() + 1400);
    // The hash is handed over beside the data, so 1400 bytes can claim the hash of the stored
    // 1500. With false, just the lengths are compared, which is enough to notice this.
    Result r = match_blocklet(parsed(shorter, hash), false, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    EXPECT_TRUE(r.collision);
    EXPECT_EQ(stat(DUN_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
    EXPECT_TRUE(log.has("Blocklet hash collision detected by blocklet length check."));
    // The flag stays on the stored blocklet and makes the later matches compare data although they
    // too pass false.
    EXPECT_NE(blocklet_flags(number, hash) & DUN_BLOCKLET_HASH_COLLISION_SEEN, 0u);

    // The right data now matches only after a comparison, and still reports the collision.
    r = match_blocklet(parsed(data, hash), false, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_TRUE(r.matched);
    EXPECT_TRUE(r.collision);
    // Data of the right length that differ: no match.
    Bytes other = data;
    // One changed bit leaves the length at 1500, so a length check alone would accept this data.
    other[700] ^= 1;
    r = match_blocklet(parsed(other, hash), false, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    EXPECT_TRUE(r.collision);
}

// Here no collision was seen before, so it is the true argument, not a flag on the blocklet, that
// brings about the comparison.
TEST_F(BlockletMatcher, CheckDataCatchesEqualLengthsWithOtherBytes) {
    const Bytes data = random_bytes(5, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);
    Bytes other = data;
    other[10] ^= 0xFF;
    Result r = match_blocklet(parsed(other, hash), true, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    EXPECT_TRUE(r.collision);
    // With data checking on, the message names both checks, unlike the message for a length check
    // alone.
    EXPECT_TRUE(log.has("Blocklet hash collision detected by blocklet length check or data comparison."));
}

TEST_F(BlockletMatcher, StaleEntryIsRecordedAndDeletedAtUnlock) {
    const uint32_t number = store(random_bytes(6, 1500));
    const dun_blocklet_hash_t absent = cluster_test::hash_of(random_bytes(7, 1500));
    // The entry names a real cluster that does not hold this hash, which is what makes it stale.
    index_put(absent, number);
    const Result r = match(absent, 1500, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(stat(DUN_STAT_STALE_ENTRIES_FOLLOWED), 1);
    // The entry is noted while it is followed and deleted when the index lock is released. Both
    // have happened by the time match returns, so both counters stand at 1.
    EXPECT_EQ(stat(DUN_STAT_STALE_ENTRIES_REMOVED), 1);
    EXPECT_EQ(index_names(absent), std::vector<uint32_t>{});
}

TEST_F(BlockletMatcher, EntryBeyondTheClusterLimitLeavesTheBlockletUnexamined) {
    // (The index keeps no entry naming cluster 0, so only the upper end can be reached here.)
    const uint32_t stored = store(random_bytes(8, 1000));
    // Five past the limit names a cluster that does not exist, while the entry itself is still one
    // the index accepts.
    const uint32_t beyond = dun_cluster_view_get_cluster_limit(view) + 5;
    ASSERT_GT(beyond, stored);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(random_bytes(100, 900));
    index_put(hash, beyond);
    const uint32_t limit_before = dun_cluster_view_get_cluster_limit(view);
    const Result r = match(hash, 900, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_FALSE(r.matched);
    // Differs from a plain miss: the entry could not be followed, so the result does not show that
    // the blocklet is absent.
    EXPECT_TRUE(r.not_examined);
    EXPECT_TRUE(log.has("Request for non-existent cluster " + std::to_string(beyond) + ". Ignored."));
    // Nothing was created on the way.
    EXPECT_EQ(dun_cluster_view_get_cluster_limit(view), limit_before);
}

TEST_F(BlockletMatcher, SpentHeaderWriteBudgetLeavesTheCandidateUnexaminedAndCountsIt) {
    const Bytes data = random_bytes(9, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);
    // The 0 in third place leaves no header writes, which is what stops the candidate here. The
    // disk test below has its 0 in second place, where it stops bucket reads.
    dun_blob_budget_t *budget = dun_blob_budget_create(uint64_t{1} << 30, -1, 0, 7);
    const Result r = match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX, budget);
    EXPECT_FALSE(r.matched);
    EXPECT_TRUE(r.not_examined);
    EXPECT_EQ(stat(DUN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 1);
    // A budget that allows the write finds it.
    dun_blob_budget_t *open = dun_blob_budget_create_unlimited();
    // The same entry matches now, so the refusal has left both the index and the cluster usable.
    EXPECT_TRUE(match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX, open).matched);
    dun_blob_budget_destroy(open);
    dun_blob_budget_destroy(budget);
}

TEST_F(BlockletMatcher, CorruptBlockletIsRepairedFromIncomingDataThenMatched) {
    const Bytes data = random_bytes(10, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);
    dun_cluster_t *cluster = get(number);
    const int64_t n = dun_cluster_find_blocklet(cluster, &hash);
    // A negative number means the blocklet was not found and must not reach the unsigned cast
    // below.
    ASSERT_GE(n, 0);
    // The stored bytes are not altered, so what the match reacts to is the flag.
    dun_cluster_update_blocklet_flags(cluster, static_cast<uint32_t>(n), DUN_BLOCKLET_CORRUPT, true);
    // Put back before the match, which gets the cluster for itself.
    put(cluster);
    // Only the length is checked, yet the repair reads the incoming bytes into the cluster.
    const Result r = match_blocklet(parsed(data, hash), false, DUN_BLOCKLET_MATCHER_INDEX);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, number);
    EXPECT_EQ(blocklet_flags(number, hash) & DUN_BLOCKLET_CORRUPT, 0u);
}

// Calls the finders directly under an index lock taken here, instead of going through match.
TEST_F(BlockletMatcher, FindersSkipTheExcludedClusterAndKeepToTheirCopyRule) {
    const Bytes data = random_bytes(13, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t plain = store(data);
    const uint32_t copy = store(data, DUN_BLOCKLET_DUPLICATE);   // the prefix keeps it out of the first
    ASSERT_NE(plain, copy);
    // The index now names two clusters for one hash, so a finder that skips one still has another
    // to consider.
    index_put(hash, plain);
    index_put(hash, copy);

    // in_index_only chooses the finder. With the plain cluster excluded both find the copy. With
    // the copy excluded, find_other_copy returns the plain cluster but find_in_index returns
    // nothing, as it does not accept the blocklet stored without the duplicate flag.
    struct Case {
        const char *name;
        bool in_index_only;
        uint32_t excluded;
        uint32_t expected;   // 0: none
    };
    for (const Case c : {Case{"other copy", false, plain, copy}, Case{"other copy", false, copy, plain},
                         Case{"in index", true, plain, copy}, Case{"in index", true, copy, 0}}) {
        dun_cycle_lock_t lock{};
        // A single lock spans both calls below, so they see the same entries for this hash.
        dun_index_lock_hash_stable(pool->index, log.get(), hash.digest, &lock);
        dun_cluster_t *current = nullptr;
        int32_t number = -1;
        bool collision = false;
        Error error(c.in_index_only
                        ? dun_blocklet_matcher_find_in_index(pool, view, log.get(), nullptr, c.excluded, &hash, &lock,
                                                             &current, &number, &collision)
                        : dun_blocklet_matcher_find_other_copy(pool, view, log.get(), nullptr, c.excluded, &hash,
                                                               &lock, &current, &number, &collision));
        // Asks just whether an entry names a cluster other than the excluded one. That holds in
        // all four cases, even the last, where the finder itself comes back with nothing.
        bool entry = false;
        Error entry_error(dun_blocklet_matcher_find_entry(pool, view, log.get(), c.excluded, &hash, &current, &lock,
                                                          &entry));
        // Errors are kept and judged after the unlock, so a failing finder does not leave the
        // index locked.
        dun_index_unlock(pool->index, log.get(), &lock);
        EXPECT_FALSE(error) << c.name << ": " << error.text();
        EXPECT_FALSE(entry_error) << entry_error.text();
        EXPECT_TRUE(entry) << c.name;
        // Cluster 0 stands for no result, which lets one comparison cover hits and misses.
        EXPECT_EQ(current != nullptr ? dun_cluster_get_number(current) : 0u, c.expected) << c.name << " " << c.excluded;
        EXPECT_EQ(number >= 0, c.expected != 0) << c.name;
        // A cluster handed back by a finder is held by the caller and has to be put back.
        if (current != nullptr) put(current);
    }
}

class BlockletMatcherOnDisk : public matcher_test::MatcherFixture {
protected:
    // In this mode a lookup may have to read an index bucket from disk, which the default fixture
    // does not exercise.
    uint32_t index_mode() const override { return DUN_INDEX_CACHE_DISK; }
};

TEST_F(BlockletMatcherOnDisk, BucketReadsNeedTheDiskFlagAndTheBudget) {
    const Bytes data = random_bytes(11, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    index_put(hash, number);
    // Without the disk flag the bucket is not read, so the entry stays unseen although it exists.
    EXPECT_FALSE(match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX).matched);
    Result r = match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_DISK);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, number);
    // The match before this one succeeded, yet the lookup needs a bucket read again; with none
    // allowed it ends as not examined and not as a plain miss.
    dun_blob_budget_t *no_reads = dun_blob_budget_create(uint64_t{1} << 30, 0, -1, 7);
    r = match(hash, data.size(), DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_DISK, no_reads);
    EXPECT_FALSE(r.matched);
    EXPECT_TRUE(r.not_examined);
    dun_blob_budget_destroy(no_reads);
}

}  // namespace
