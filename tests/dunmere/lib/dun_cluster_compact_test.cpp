// Cluster compaction, truncation and the repair of corrupt blocklets and placeholders.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/compress.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::Error;
using cluster_test::Pool;

// The copy stops at the data end, so it holds the used part of the body and nothing of the spare
// room behind it. Comparing two copies therefore shows both a changed byte and a moved data end.
Bytes compact_test_used_body(dun_cluster_t *c) {
    const uint8_t *data = dun_cluster_body_get_data(dun_cluster_get_body(c));
    return Bytes(data, data + dun_cluster_get_data_end(c));
}

// All blocklets are added without an explicit count and none may be dropped, so the compaction has
// nothing to free. The loop runs once without and once with a stored body size, since that size
// changes which modified bits are set afterwards.
TEST(ClusterCompact, AllReferencedKeepsEveryByte) {
    for (const uint64_t stored_body : {uint64_t{0}, uint64_t{8192}}) {
        Pool pool;
        cluster_test::Cluster c = pool.cluster();
        pool.add(c.get(), cluster_test::random_bytes(1, 3000));
        pool.add(c.get(), cluster_test::text_bytes(2, 3000));
        pool.add(c.get(), cluster_test::random_bytes(3, 10));
        dun_cluster_set_stored_body_size(c.get(), stored_body);
        dun_cluster_set_clean(c.get());
        const Bytes before = compact_test_used_body(c.get());
        // Starting at 99 shows that the call itself writes 0 when nothing is freed.
        uint64_t freed = 99;
        Error error = dun_cluster_compact(c.get(), pool.statistics(), &freed, pool.log());
        ASSERT_FALSE(error);
        EXPECT_EQ(freed, 0u);
        EXPECT_EQ(compact_test_used_body(c.get()), before);
        const dun_cluster_body_t *body = dun_cluster_get_body(c.get());
        const uint8_t *data = dun_cluster_body_get_data(body);
        // The room from the data end to the body size has to read 0xFD throughout, so a stray
        // write behind the last blocklet would show here even though the used bytes match.
        EXPECT_TRUE(std::all_of(data + before.size(), data + dun_cluster_body_get_size(body),
                                [](uint8_t b) { return b == 0xFD; }));
        // Both values share the bits 2 and 4. With a stored body size of 8192 the bit 16 is added,
        // 6 + 16 = 22, although not a single body byte has changed.
        EXPECT_EQ(dun_cluster_get_modified(c.get()),
                  stored_body == 0 ? 6 : 22);
        EXPECT_EQ(dun_cluster_get_stored_body_size(c.get()), stored_body);
        EXPECT_EQ(dun_cluster_get_blocklet_count(c.get()), 3u);
    }
}

// With every count at 0 the main area ends up empty, while each removed blocklet still leaves an
// entry in the compacted area. The statistics have to follow the removal back down to zero.
TEST(ClusterCompact, AllUnreferencedEmptiesTheMainArea) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster();
    uint64_t stored = 0;
    for (uint32_t i = 0; i < 3; i++) {
        pool.add(c.get(), cluster_test::text_bytes(i, 2000), 0, 0, DUN_CLUSTER_OWN_COMPRESSION, true);
        // The stored length is collected here because the entries leave the main area in the
        // compaction. It is the length in the body that counts as freed, which need not be the
        // 2000 bytes of the data.
        dun_cluster_blocklet_entry_t e;
        dun_cluster_get_blocklet_entry(c.get(), i, &e);
        stored += e.stored_length;
    }
    // This has to hold first, or the zero expected after the compaction would prove nothing.
    ASSERT_EQ(pool.stat(DUN_STAT_DELETED_BLOCKLETS), 3);
    uint64_t freed = 0;
    ASSERT_FALSE(Error(dun_cluster_compact(c.get(), pool.statistics(), &freed, pool.log())));
    EXPECT_EQ(freed, stored);
    EXPECT_EQ(dun_cluster_get_blocklet_count(c.get()), 0u);
    EXPECT_EQ(dun_cluster_get_body_length(c.get()), 0u);
    EXPECT_EQ(dun_cluster_get_compacted_count(c.get()), 3u);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BLOCKLETS), 0);
    EXPECT_EQ(pool.stat(DUN_STAT_DELETED_BYTES), 0);
    EXPECT_EQ(pool.stat(DUN_STAT_COMPRESS_TOTAL_BLOCKLETS), 0);
    dun_cluster_blocklet_entry_t first;
    dun_cluster_get_compacted_entry(c.get(), 0, &first);
    // Compacted entry 0 must carry the hash of the blocklet added first, which fixes the order in
    // which the removed entries are kept.
    const dun_blocklet_hash_t oldest = cluster_test::hash_of(cluster_test::text_bytes(0, 2000));
    EXPECT_TRUE(dun_blocklet_hash_equal(&first.hash, &oldest));
    EXPECT_EQ(first.flags, uint32_t{DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT});
}

// The suspect blocklet has a count of 0 and its neighbour a count of 1. With the setting at 0 the
// suspect mark protects it and two blocklets stay; with the setting at 1 its count decides and one
// stays.
TEST(ClusterCompact, ASuspectBlockletIsKeptUnlessJudgedByCount) {
    for (const int64_t judge : {0, 1}) {
        Pool pool;
        pool.set(DUN_SETTING_CompactBlockletsWithSuspectReferences, judge);
        cluster_test::Cluster c = pool.cluster();
        const Bytes suspect = cluster_test::random_bytes(1, 500);
        pool.add(c.get(), suspect, DUN_BLOCKLET_SUSPECT, 0);
        pool.add(c.get(), cluster_test::random_bytes(2, 500), 0, 1);
        // Statistics and the freed length are both optional, so null is passed for them here.
        ASSERT_FALSE(Error(dun_cluster_compact(c.get(), nullptr, nullptr, pool.log())));
        EXPECT_EQ(dun_cluster_get_blocklet_count(c.get()), judge == 0 ? 2u : 1u) << judge;
        Bytes out;
        // The data is read back just for the case that keeps the blocklet; in the other case
        // number 0 no longer belongs to it.
        if (judge == 0) {
            ASSERT_FALSE(Error(pool.read(c.get(), 0, &out)));
            EXPECT_EQ(out, suspect);
        }
    }
}

// Which clusters may be cut at their tail: counts of the blocklets in order.
struct TruncateCase {
    // Reference counts, one blocklet each, in the order they are added.
    std::vector<uint32_t> counts;
    // True asks the cluster as it was built in memory, with its body and unsaved changes; false
    // asks a second cluster that has loaded nothing but the header.
    bool complete_and_changed;
    bool expected;
};
class ClusterCanTruncate : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(ClusterCanTruncate, OnlyAnUnreferencedTail) {
    const TruncateCase &c = GetParam();
    Pool pool;
    cluster_test::Cluster cluster = pool.cluster(4);
    for (size_t i = 0; i < c.counts.size(); i++) pool.add(cluster.get(), cluster_test::random_bytes(i, 100), 0, c.counts[i]);
    if (c.complete_and_changed) {
        EXPECT_EQ(dun_cluster_can_truncate(cluster.get()), c.expected);
        return;
    }
    // The cluster is serialised and its header read back from 64 bytes into the block. The
    // receiving cluster is made without a body, so the answer has to come from the header entries
    // alone.
    const Bytes block = pool.serialise(cluster.get());
    cluster_test::Cluster header_only = pool.cluster(0, false);
    ASSERT_FALSE(Error(dun_cluster_load_header(header_only.get(), block.data() + 64)));
    EXPECT_EQ(dun_cluster_can_truncate(header_only.get()), c.expected);
}

// A cut needs referenced blocklets, possibly none, followed by unreferenced ones to the end. {1,
// 0, 0} and {0, 0} fit. {0, 1, 0} is refused despite its unreferenced last blocklet, because
// another one stands before a referenced one. {1, 0} has the right counts but is refused as a
// complete, changed cluster.
INSTANTIATE_TEST_SUITE_P(Table, ClusterCanTruncate,
                         ::testing::Values(TruncateCase{{1, 0, 1}, false, false}, TruncateCase{{0, 1, 0}, false, false},
                                           TruncateCase{{1, 1, 1}, false, false}, TruncateCase{{1, 0, 0}, false, true},
                                           TruncateCase{{0, 0}, false, true}, TruncateCase{{1, 0}, true, false}));

// Each blocklet of 100 random bytes takes 104 in the body, 4 more than its data. Four of them end
// at 416; cutting the two unreferenced ones leaves 208 and frees 208, which is why the same number
// appears three times below.
TEST(ClusterTruncate, AHeaderOnlyClusterLosesItsTail) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(4);
    for (uint32_t i = 0; i < 4; i++) pool.add(c.get(), cluster_test::random_bytes(i, 100), 0, i < 2 ? 1 : 0);
    const Bytes block = pool.serialise(c.get());
    cluster_test::Cluster header_only = pool.cluster(0, false);
    ASSERT_FALSE(Error(dun_cluster_load_header(header_only.get(), block.data() + 64)));
    EXPECT_EQ(dun_cluster_get_truncated_length(header_only.get()), 208u);
    uint64_t freed = 0;
    ASSERT_FALSE(Error(dun_cluster_truncate(header_only.get(), nullptr, &freed, pool.log())));
    EXPECT_EQ(freed, 208u);
    EXPECT_EQ(dun_cluster_get_blocklet_count(header_only.get()), 2u);
    EXPECT_EQ(dun_cluster_get_compacted_count(header_only.get()), 2u);
    EXPECT_EQ(dun_cluster_get_data_end(header_only.get()), 208u);
    // The cut changes the header alone, as there is no body in memory to change, and the cluster
    // stays incomplete.
    EXPECT_EQ(dun_cluster_get_modified(header_only.get()), DUN_CLUSTER_MODIFIED_HEADER);
    EXPECT_FALSE(dun_cluster_is_complete(header_only.get()));
}

// ---------------------------------------------------------------------------------------
// Repair

void compact_test_damage(dun_cluster_t *c, uint32_t n) {
    dun_cluster_blocklet_entry_t e;
    dun_cluster_get_blocklet_entry(c, n, &e);
    // Flipping one bit in the last stored byte leaves the entry's offset, length and hash
    // untouched, so the damage is found when the blocklet is read and not from the header.
    dun_cluster_body_get_data(dun_cluster_get_body(c))[e.offset + e.stored_length - 1] ^= 0x01;
}

TEST(ClusterRepair, APlainBlockletIsRewrittenInPlace) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(6);
    const Bytes data = cluster_test::random_bytes(1, 2000);
    pool.add(c.get(), data);
    pool.add(c.get(), cluster_test::random_bytes(2, 2000));
    compact_test_damage(c.get(), 0);
    Bytes out;
    // The read must fail with code 6 before the repair; otherwise the good read afterwards would
    // say nothing about it.
    ASSERT_EQ(Error(pool.read(c.get(), 0, &out)).code(), 6);
    // The number is passed by address because a repair can move the blocklet. A plain one keeps
    // its place, so it stays 0.
    uint32_t n = 0;
    ASSERT_TRUE(dun_cluster_repair_blocklet(c.get(), pool.log(), &n, data.data(), 2000));
    EXPECT_EQ(n, 0u);
    ASSERT_FALSE(Error(pool.read(c.get(), 0, &out)));
    EXPECT_EQ(out, data);
    EXPECT_TRUE(pool.captured().has("Repaired blocklet in cluster 6."));
    // This second message depends on no other blocklet being corrupt; blocklet 1 was never
    // damaged.
    EXPECT_TRUE(pool.captured().has("Repaired all referenced blocklets in cluster 6."));
}

// New compressed bytes need not have the old stored length, so the blocklets around the damaged
// one matter too: all three must keep their numbers and read back unchanged, the compressible one
// before it and the random one after it.
TEST(ClusterRepair, ACompressedBlockletIsRebuiltInOrder) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(6);
    const Bytes before = cluster_test::text_bytes(1, 3000);
    const Bytes data = cluster_test::text_bytes(2, 3000);
    const Bytes after = cluster_test::random_bytes(3, 3000);
    pool.add(c.get(), before);
    pool.add(c.get(), data);
    pool.add(c.get(), after);
    // Stepping the sequence number first gives it a value other than its start, so a rebuild that
    // began again from a fresh cluster without carrying it over would fail the check for 1 below.
    dun_cluster_next_sequence_number(c.get());
    compact_test_damage(c.get(), 1);
    Bytes out;
    ASSERT_EQ(Error(pool.read(c.get(), 1, &out)).code(), 6);
    uint32_t n = 1;
    ASSERT_TRUE(dun_cluster_repair_blocklet(c.get(), pool.log(), &n, data.data(), 3000));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(dun_cluster_get_sequence_number(c.get()), 1u);
    EXPECT_EQ(dun_cluster_get_corrupt_count(c.get()), 0u);
    const Bytes *expected[] = {&before, &data, &after};
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_FALSE(Error(pool.read(c.get(), i, &out))) << i;
        EXPECT_EQ(out, *expected[i]) << i;
    }
    // The full check goes over the cluster as a whole, beyond the three reads above.
    dun_cluster_check(c.get(), DUN_CLUSTER_CHECK_FULL);
}

// A placeholder repaired in place moves to the end of the main area: the caller holding its old
// number receives the new one.
TEST(ClusterRepair, APlaceholderMovesToTheEnd) {
    // The placeholder's compressed flag must make no difference: in both passes the caller hands
    // over plain data and gets the same result.
    for (const bool compressed : {false, true}) {
        Pool pool;
        cluster_test::Cluster c = pool.cluster(6);
        const Bytes first = cluster_test::random_bytes(1, 1000);
        const Bytes missing = cluster_test::text_bytes(2, 1500);
        const Bytes last = cluster_test::random_bytes(3, 1000);
        pool.add(c.get(), first);
        dun_cluster_blocklet_entry_t placeholder = {};
        placeholder.length = 1500;
        placeholder.second_length = 1500;
        // A count of 4 differs from what the neighbours have, so finding it at the new number
        // shows that the count moved along with the blocklet.
        placeholder.reference_count = 4;
        placeholder.flags = compressed ? uint32_t{DUN_BLOCKLET_COMPRESSED} : 0u;
        placeholder.hash = cluster_test::hash_of(missing);
        ASSERT_TRUE(dun_cluster_add_placeholder(c.get(), pool.log(), &placeholder));
        pool.add(c.get(), last);
        // The space asked for is 1500 bytes of data plus 4. An answer of 1 means it fits as the
        // cluster stands; the full-body test below sees 2 when a compaction would be needed and 0
        // when even that would not help.
        EXPECT_EQ(dun_cluster_repair_space(c.get(), 1, 1504), 1);
        uint32_t n = 1;
        ASSERT_TRUE(dun_cluster_repair_blocklet(c.get(), pool.log(), &n, missing.data(), 1500)) << compressed;
        // Of the numbers 0, 1 and 2 the placeholder held 1. Moving it to the end makes it 2, and
        // the last blocklet slides down from 2 to 1, so numbers held by other callers are stale
        // after such a repair.
        EXPECT_EQ(n, 2u);
        Bytes out;
        ASSERT_FALSE(Error(pool.read(c.get(), 2, &out)));
        EXPECT_EQ(out, missing);
        ASSERT_FALSE(Error(pool.read(c.get(), 1, &out)));
        EXPECT_EQ(out, last);
        EXPECT_EQ(dun_cluster_get_reference_count(c.get(), 2), 4u);
        EXPECT_EQ(dun_cluster_find_blocklet(c.get(), &placeholder.hash), 2);
        dun_cluster_check(c.get(), DUN_CLUSTER_CHECK_FULL);
    }
}

// With the body full, a placeholder cannot be repaired in place; the space test tells whether a
// compaction would make room.
TEST(ClusterRepair, AFullBodyRefusesAPlaceholder) {
    // Sixteen blocklets of 4000 + 4 bytes take 64064 of the 65536 bytes, leaving at most 1472, too
    // little for the 4004 the placeholder needs. In the second pass blocklet i == 3 is
    // unreferenced, and dropping it would give back 4004.
    for (const uint32_t unreferenced : {0u, 1u}) {
        auto pool = Pool::small();
        cluster_test::Cluster c = pool->cluster(8);
        const Bytes missing = cluster_test::random_bytes(100, 4000);
        dun_cluster_blocklet_entry_t placeholder = {};
        placeholder.length = 4000;
        placeholder.reference_count = 1;
        placeholder.hash = cluster_test::hash_of(missing);
        ASSERT_TRUE(dun_cluster_add_placeholder(c.get(), pool->log(), &placeholder));
        for (uint32_t i = 0; i < 16; i++) {
            pool->add(c.get(), cluster_test::random_bytes(i, 4000), 0, i == 3 && unreferenced ? 0 : 1);
        }
        ASSERT_LT(65536 - dun_cluster_get_data_end(c.get()), 4004u);
        EXPECT_EQ(dun_cluster_repair_space(c.get(), 0, 4004), unreferenced ? 2 : 0);
        uint32_t n = 0;
        EXPECT_FALSE(dun_cluster_repair_blocklet(c.get(), pool->log(), &n, missing.data(), 4000));
        EXPECT_TRUE(pool->captured().has("Failed to repair blocklet in cluster 8. Cluster body 8 does not have space to "
                                         "repair placeholder blocklet."));
        // A refused repair leaves the placeholder as it was, so it can be tried again once there
        // is room.
        EXPECT_TRUE(dun_cluster_blocklets_is_placeholder(dun_cluster_get_blocklets(c.get()), 0));
    }
}

TEST(ClusterRepair, ByHashAndFromACompressedBlock) {
    Pool pool;
    cluster_test::Cluster c = pool.cluster(6);
    const Bytes data = cluster_test::text_bytes(5, 2500);
    pool.add(c.get(), data);
    compact_test_damage(c.get(), 0);
    Bytes out;
    ASSERT_EQ(Error(pool.read(c.get(), 0, &out)).code(), 6);

    // The compressed form covers the 4-byte length and the data together, 2504 bytes, and not the
    // data alone. The 2500 given to the repair is the length without that prefix.
    Bytes element(2504);
    cluster_test::store_u32(element.data(), 2500);
    std::copy(data.begin(), data.end(), element.begin() + 4);
    Bytes block(3000);
    uint64_t length = 0;
    ASSERT_FALSE(Error(compress_encode(COMPRESS_GZIP, 2, element.data(), element.size(), block.data(), block.size(),
                                       &length)));
    uint32_t n = 0;
    // One byte short of the compressed block must be refused. The same cluster and number are used
    // again right after, so the failed attempt may not spoil either.
    EXPECT_FALSE(dun_cluster_repair_blocklet_compressed(c.get(), pool.log(), &n, block.data(),
                                                        static_cast<uint32_t>(length) - 1, 2500));
    ASSERT_TRUE(dun_cluster_repair_blocklet_compressed(c.get(), pool.log(), &n, block.data(),
                                                       static_cast<uint32_t>(length), 2500));
    ASSERT_FALSE(Error(pool.read(c.get(), 0, &out)));
    EXPECT_EQ(out, data);

    // Starting at -5 shows that a missing hash really sets the number to -1 instead of leaving it
    // alone.
    int64_t at = -5;
    bool repaired = false;
    const dun_blocklet_hash_t gone = cluster_test::hash_of(cluster_test::random_bytes(9, 10));
    dun_cluster_repair_blocklet_by_hash(c.get(), pool.log(), &at, &gone, data.data(), 2500, &repaired);
    EXPECT_EQ(at, -1);
    EXPECT_FALSE(repaired);
    EXPECT_TRUE(pool.captured().has("Failed to repair blocklet in cluster 6. The corrupt blocklet went missing after "
                                    "compaction. Internal reference #1CACE048."));
    const dun_blocklet_hash_t held = cluster_test::hash_of(data);
    // The blocklet is already intact by now, and a repair by hash still finds it at 0 and reports
    // success.
    dun_cluster_repair_blocklet_by_hash(c.get(), pool.log(), &at, &held, data.data(), 2500, &repaired);
    EXPECT_EQ(at, 0);
    EXPECT_TRUE(repaired);
}

}  // namespace
