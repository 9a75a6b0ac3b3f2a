// The blocklet table of a cluster: tallies of unreferenced blocklets, the compacted area, sizes
// and the digests of its part of the header block.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster_blocklets.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::Pool;

// Holding the table in a unique_ptr means an ASSERT that returns early from a test body still
// destroys it.
struct TableDeleter {
    void operator()(dun_cluster_blocklets_t *t) const { dun_cluster_blocklets_destroy(t); }
};
using Table = std::unique_ptr<dun_cluster_blocklets_t, TableDeleter>;

dun_blocklet_hash_t blocklets_test_hash(uint32_t seed) { return cluster_test::hash_of(cluster_test::random_bytes(seed, 64)); }

// Tests declare the pool before the table made from it, so the reverse order of destruction ends
// the table first. Keep that order in new tests, because the table is created from the pool's
// settings and states.
Table blocklets_test_table(const Pool &pool) {
    return Table(dun_cluster_blocklets_create(pool.settings(), pool.states()));
}

// Unreferenced entries split by the suspect flag. The two halves are disjoint, so an entry that
// moves from one to the other has to leave the first as well as reach the second.
struct Tallies {
    uint32_t plain;
    uint64_t plain_length;
    uint32_t suspect;
    uint64_t suspect_length;
};

// The getters report plain entries alone for true, and plain and suspect together for false, so
// the suspect half is found by subtraction. With one suspect entry of stored length 100 they give
// 0 and 1 for the count, 0 and 100 for the length, hence {0, 0, 1, 100}. The arithmetic is
// unsigned: a combined tally below the plain one wraps to a huge value and fails the comparison.
Tallies tallies_of(const dun_cluster_blocklets_t *t) {
    return {dun_cluster_blocklets_get_unreferenced_count(t, true), dun_cluster_blocklets_get_unreferenced_length(t, true),
            dun_cluster_blocklets_get_unreferenced_count(t, false) - dun_cluster_blocklets_get_unreferenced_count(t, true),
            dun_cluster_blocklets_get_unreferenced_length(t, false) - dun_cluster_blocklets_get_unreferenced_length(t, true)};
}

enum class Change { Replace, SetFlags, SetCount };

// The change decides which of the new values are read: SetCount uses new_count, SetFlags uses
// new_flags, and Replace uses all three. A value the change ignores is left at 0 in the table of
// cases and says nothing about the entry.
struct TallyCase {
    const char *name;
    uint32_t count;
    uint32_t flags;
    Change change;
    uint32_t new_count;
    uint32_t new_flags;
    uint32_t new_stored;
    Tallies expected;
};

class BlockletTallies : public ::testing::TestWithParam<TallyCase> {};

// Entry 0 (stored length 100) changes; entry 1 stays referenced.
TEST_P(BlockletTallies, FollowTheEntry) {
    const TallyCase &c = GetParam();
    Pool pool;
    Table t = blocklets_test_table(pool);
    const dun_blocklet_hash_t h0 = blocklets_test_hash(1);
    const dun_blocklet_hash_t h1 = blocklets_test_hash(2);
    dun_cluster_blocklets_add(t.get(), c.count, 96, 96, 0, 100, c.flags, &h0);
    // This entry must stay out of the tallies. If it were counted by mistake, the lengths would be
    // 50 too high and the counts one too high.
    dun_cluster_blocklets_add(t.get(), 1, 46, 46, 100, 50, 0, &h1);
    switch (c.change) {
    case Change::Replace: {
        // The entry is read first so that the hash, offset and lengths not under test go back
        // unchanged; only the three fields of the case differ.
        dun_cluster_blocklet_entry_t e;
        dun_cluster_blocklets_get_entry(t.get(), 0, &e);
        e.reference_count = c.new_count;
        e.flags = c.new_flags;
        e.stored_length = c.new_stored;
        dun_cluster_blocklets_replace_entry(t.get(), 0, &e);
        break;
    }
    case Change::SetFlags: dun_cluster_blocklets_set_flags(t.get(), 0, c.new_flags); break;
    case Change::SetCount: dun_cluster_blocklets_set_reference_count(t.get(), 0, c.new_count); break;
    }
    const Tallies got = tallies_of(t.get());
    EXPECT_EQ(got.plain, c.expected.plain);
    EXPECT_EQ(got.plain_length, c.expected.plain_length);
    EXPECT_EQ(got.suspect, c.expected.suspect);
    EXPECT_EQ(got.suspect_length, c.expected.suspect_length);
}

constexpr uint32_t kSuspect = DUN_BLOCKLET_SUSPECT;
// The cases cross the borders between referenced, plain and suspect, through the setters and
// through replace. Replace can also change the stored length, so the old length must be taken off
// and the new one added: a plain entry of 100 replaced by a suspect one of 60 must give {0, 0, 1,
// 60}, not leave 100 behind or add 100 to the suspect half. The names become test names and must
// be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockletTallies,
    ::testing::Values(
        TallyCase{"count_to_zero", 1, 0, Change::SetCount, 0, 0, 0, {1, 100, 0, 0}},
        TallyCase{"suspect_count_to_zero", 1, kSuspect, Change::SetCount, 0, 0, 0, {0, 0, 1, 100}},
        TallyCase{"zero_to_count", 0, 0, Change::SetCount, 3, 0, 0, {0, 0, 0, 0}},
        TallyCase{"flags_make_unreferenced_suspect", 0, 0, Change::SetFlags, 0, kSuspect, 0, {0, 0, 1, 100}},
        TallyCase{"flags_clear_suspect", 0, kSuspect, Change::SetFlags, 0, 0, 0, {1, 100, 0, 0}},
        TallyCase{"flags_on_referenced_entry", 2, 0, Change::SetFlags, 0, kSuspect, 0, {0, 0, 0, 0}},
        TallyCase{"replace_unreferenced_moves_to_suspect", 0, 0, Change::Replace, 0, kSuspect, 60, {0, 0, 1, 60}},
        TallyCase{"replace_suspect_moves_to_plain", 0, kSuspect, Change::Replace, 0, 0, 70, {1, 70, 0, 0}},
        TallyCase{"replace_gains_references", 0, 0, Change::Replace, 2, 0, 100, {0, 0, 0, 0}},
        TallyCase{"replace_loses_references", 1, 0, Change::Replace, 0, 0, 70, {1, 70, 0, 0}}),
    [](const ::testing::TestParamInfo<TallyCase> &info) { return std::string(info.param.name); });

TEST(BlockletTable, FlagCountsFollowEveryChange) {
    Pool pool;
    Table t = blocklets_test_table(pool);
    const dun_blocklet_hash_t h = blocklets_test_hash(3);
    // Two flags on one entry raise two separate counts, so the counts are per flag and do not add
    // up to a number of entries.
    dun_cluster_blocklets_add(t.get(), 1, 10, 10, 0, 14, DUN_BLOCKLET_SKIPPED_DEDUPE | DUN_BLOCKLET_REBUILT, &h);
    EXPECT_EQ(dun_cluster_blocklets_get_skipped_dedupe_count(t.get()), 1u);
    EXPECT_EQ(dun_cluster_blocklets_get_rcvol_count(t.get()), 1);
    EXPECT_FALSE(dun_cluster_blocklets_take_new_corruption(t.get()));
    // The new flags take the place of the old ones and are not merged with them: both counts
    // raised by the add must fall back to 0.
    dun_cluster_blocklets_set_flags(t.get(), 0, DUN_BLOCKLET_CORRUPT | DUN_BLOCKLET_SKIPPED_COMPRESSION);
    EXPECT_EQ(dun_cluster_blocklets_get_corrupt_count(t.get()), 1u);
    EXPECT_EQ(dun_cluster_blocklets_get_skipped_compression_count(t.get()), 1u);
    EXPECT_EQ(dun_cluster_blocklets_get_skipped_dedupe_count(t.get()), 0u);
    EXPECT_EQ(dun_cluster_blocklets_get_rcvol_count(t.get()), 0);
    // Taking the news of corruption also clears it, so the second call answers false although the
    // entry is still flagged corrupt and the corrupt count is still 1.
    EXPECT_TRUE(dun_cluster_blocklets_take_new_corruption(t.get()));
    EXPECT_FALSE(dun_cluster_blocklets_take_new_corruption(t.get()));
    dun_cluster_blocklet_entry_t e;
    dun_cluster_blocklets_get_entry(t.get(), 0, &e);
    // Clearing the flags through replace takes another path than set_flags, and must lower the
    // counts just the same.
    e.flags = 0;
    dun_cluster_blocklets_replace_entry(t.get(), 0, &e);
    EXPECT_EQ(dun_cluster_blocklets_get_corrupt_count(t.get()), 0u);
    EXPECT_EQ(dun_cluster_blocklets_get_skipped_compression_count(t.get()), 0u);
}

TEST(BlockletTable, OverrideHidesStoredCountsUntilCleared) {
    Pool pool;
    Table t = blocklets_test_table(pool);
    const dun_blocklet_hash_t h0 = blocklets_test_hash(4);
    const dun_blocklet_hash_t h1 = blocklets_test_hash(5);
    dun_cluster_blocklets_add(t.get(), 1, 96, 96, 0, 100, 0, &h0);
    dun_cluster_blocklets_add(t.get(), 3, 46, 46, 100, 50, 0, &h1);
    // The override answers for both entries, whose stored counts are 1 and 3. Those counts are
    // kept underneath: entry 1 reads 3 again after the clear.
    dun_cluster_blocklets_set_reference_override(t.get(), 9);
    EXPECT_EQ(dun_cluster_blocklets_get_reference_count(t.get(), 0), 9u);
    EXPECT_EQ(dun_cluster_blocklets_get_reference_count(t.get(), 1), 9u);
    // The count goes from the override to 0: the entry is unreferenced, and stays so once the
    // override is cleared.
    dun_cluster_blocklets_set_reference_count(t.get(), 0, 0);
    EXPECT_EQ(tallies_of(t.get()).plain, 1u);
    dun_cluster_blocklets_set_reference_override(t.get(), DUN_CLUSTER_BLOCKLETS_CLEAR_OVERRIDE);
    EXPECT_EQ(dun_cluster_blocklets_get_reference_count(t.get(), 0), 0u);
    EXPECT_EQ(dun_cluster_blocklets_get_reference_count(t.get(), 1), 3u);
    EXPECT_FALSE(dun_cluster_blocklets_is_referenced(t.get(), 0, true));
    EXPECT_EQ(tallies_of(t.get()).plain, 1u);
    EXPECT_EQ(tallies_of(t.get()).plain_length, 100u);
}

// The two booleans run opposite ways. For is_referenced, true judges by the count alone, so a
// suspect entry with count 0 is unreferenced; for the unreferenced tallies, true leaves suspect
// entries out. The pairs that agree are therefore false with true, and true with false.
TEST(BlockletTable, SuspectEntriesCountAsReferencedUnlessJudgedByCount) {
    Pool pool;
    Table t = blocklets_test_table(pool);
    const dun_blocklet_hash_t h = blocklets_test_hash(6);
    dun_cluster_blocklets_add(t.get(), 0, 96, 96, 0, 100, kSuspect, &h);
    EXPECT_TRUE(dun_cluster_blocklets_is_referenced(t.get(), 0, false));
    EXPECT_FALSE(dun_cluster_blocklets_is_referenced(t.get(), 0, true));
    EXPECT_EQ(dun_cluster_blocklets_get_unreferenced_count(t.get(), true), 0u);
    EXPECT_EQ(dun_cluster_blocklets_get_unreferenced_count(t.get(), false), 1u);
}

// Compacted entry k lives in slot capacity-1-k: a main-area add into the last free slot gives
// up the newest one, and a compacted add with no slot left is dropped.
TEST(BlockletTable, CompactedAreaGivesWayToTheMainArea) {
    auto pool = Pool::small(false);
    Table t = blocklets_test_table(*pool);
    const uint32_t capacity = dun_cluster_blocklets_get_capacity(t.get());
    ASSERT_EQ(capacity, 72u);
    // With capacity 72 this adds 70 entries, in slots 0 to 69, and leaves slots 70 and 71 for the
    // two compacted ones: the oldest goes to 71, the newest to 70.
    for (uint32_t i = 0; i + 2 < capacity; i++) {
        const dun_blocklet_hash_t h = blocklets_test_hash(100 + i);
        dun_cluster_blocklets_add(t.get(), 1, 10, 10, 14 * i, 14, 0, &h);
    }
    const dun_blocklet_hash_t oldest = blocklets_test_hash(1);
    const dun_blocklet_hash_t newest = blocklets_test_hash(2);
    dun_cluster_blocklets_add_compacted(t.get(), 11, 12, DUN_BLOCKLET_COMPRESSED, &oldest);
    dun_cluster_blocklets_add_compacted(t.get(), 21, 22, 0, &newest);
    ASSERT_EQ(dun_cluster_blocklets_get_compacted_count(t.get()), 2u);

    const dun_blocklet_hash_t main = blocklets_test_hash(3);
    // This is main entry 70, so it needs the slot the newest compacted entry holds. The oldest, in
    // slot 71, must survive untouched, which the checks on its hash and length confirm.
    dun_cluster_blocklets_add(t.get(), 1, 10, 10, 0, 14, 0, &main);
    ASSERT_EQ(dun_cluster_blocklets_get_compacted_count(t.get()), 1u);
    dun_cluster_blocklet_entry_t e;
    dun_cluster_blocklets_get_compacted_entry(t.get(), 0, &e);
    EXPECT_TRUE(dun_blocklet_hash_equal(&e.hash, &oldest));
    EXPECT_EQ(e.length, 11u);
    EXPECT_EQ(e.flags, uint32_t{DUN_BLOCKLET_COMPACTED | DUN_BLOCKLET_CORRUPT});   // compressed bit cleared
    EXPECT_EQ(e.stored_length, 0u);

    const dun_blocklet_hash_t dropped = blocklets_test_hash(4);
    // 71 main entries and 1 compacted one now fill the 72 slots, so this add must change neither
    // count.
    dun_cluster_blocklets_add_compacted(t.get(), 31, 32, 0, &dropped);
    EXPECT_EQ(dun_cluster_blocklets_get_compacted_count(t.get()), 1u);
    EXPECT_EQ(dun_cluster_blocklets_get_count(t.get()), capacity - 1);
}

struct SizeCase {
    bool compressed;
    uint32_t capacity;
    uint64_t block_size;
};
class BlockletTableSizes : public ::testing::TestWithParam<SizeCase> {};

// Compression doubles both the capacity and the block, while a record stays 26 bytes: 1070 records
// take 27820 bytes of 32768, and 535 take 13910 of 16384.
TEST_P(BlockletTableSizes, FollowThePoolsCompressionAtCreation) {
    const SizeCase &c = GetParam();
    Pool pool(c.compressed);
    EXPECT_EQ(dun_cluster_blocklets_record_size(pool.settings()), 26u);
    EXPECT_EQ(dun_cluster_blocklets_capacity(pool.settings(), pool.states()), c.capacity);
    EXPECT_EQ(dun_cluster_header_serialised_size(pool.settings(), pool.states()), c.block_size);
    // The pool keeps the capacity it was made with when compression is switched later.
    pool.set(DUN_SETTING_CompressionFunction, c.compressed ? 0 : 7);
    EXPECT_EQ(dun_cluster_blocklets_capacity(pool.settings(), pool.states()), c.capacity);
}
INSTANTIATE_TEST_SUITE_P(Table, BlockletTableSizes,
                         ::testing::Values(SizeCase{true, 1070, 32768}, SizeCase{false, 535, 16384}));

TEST(BlockletTable, FieldWidthsFollowTheLargestBlocklet) {
    Pool pool;
    uint32_t widths[6];
    // The maxima sit on both sides of the points where a width grows. The expected stored width is
    // the one that holds the maximum plus 4, so it grows earlier than the length width: 252 still
    // fits one byte as a length, but 256 needs two; 65531 gives 65535 and stays at two, 65532
    // gives 65536 and needs three.
    const struct {
        int64_t maximum;
        uint32_t stored;
        uint32_t length;
    } cases[] = {{200, 1, 1}, {252, 2, 1}, {65531, 2, 2}, {65532, 3, 2}, {16777215, 4, 3}};
    for (const auto &c : cases) {
        pool.set(DUN_SETTING_MaximumBlockletLength, c.maximum);
        dun_cluster_blocklets_get_field_widths(widths, pool.settings());
        EXPECT_EQ(widths[1], c.stored) << c.maximum;
        EXPECT_EQ(widths[2], c.length) << c.maximum;
        EXPECT_EQ(widths[3], c.length) << c.maximum;
        EXPECT_EQ(widths[5], 16u);
    }
}

// Every change of a record reaches the digest a later write carries: a block written after a
// replace verifies.
TEST(BlockletTable, ChangedRecordsAreNotSealedWithAnOldDigest) {
    Pool pool;
    Table t = blocklets_test_table(pool);
    const dun_blocklet_hash_t h = blocklets_test_hash(7);
    dun_cluster_blocklets_add(t.get(), 1, 10, 10, 0, 14, 0, &h);
    Bytes block(pool.block_size(), 0);
    // This write comes before any change, so that a digest of the original record has been made
    // that the later writes could wrongly reuse.
    dun_cluster_blocklets_serialise(t.get(), block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET);
    const char *failed = nullptr;

    dun_cluster_blocklet_entry_t e;
    dun_cluster_blocklets_get_entry(t.get(), 0, &e);
    e.flags = DUN_BLOCKLET_CORRUPT;
    dun_cluster_blocklets_replace_entry(t.get(), 0, &e);
    dun_cluster_blocklets_serialise(t.get(), block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET);
    EXPECT_TRUE(dun_cluster_blocklets_verify_serialised(block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET, 1, nullptr,
                                                        pool.settings(), pool.states(), &failed))
        << failed;

    // The same check for set_entry, the other way to change a whole record. The entry still
    // carries the corrupt flag from the replace, so only the length differs from what was last
    // written.
    e.length = 9;
    dun_cluster_blocklets_set_entry(t.get(), 0, &e);
    dun_cluster_blocklets_serialise(t.get(), block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET);
    EXPECT_TRUE(dun_cluster_blocklets_verify_serialised(block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET, 1, nullptr,
                                                        pool.settings(), pool.states(), &failed))
        << failed;
}

TEST(BlockletTable, EmptyTableReadsBackEmpty) {
    Pool pool;
    Table t = blocklets_test_table(pool);
    // The block starts as 0xAA, not zero, so the zero fill checked below can only have come from
    // the serialise call.
    Bytes block(pool.block_size(), 0xAA);
    dun_cluster_blocklets_serialise(t.get(), block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET);
    // With no records, the 16 bytes at 168 hold the MD5 of empty input, and the fill starts right
    // after them at 184.
    const Bytes none = cluster_test::md5_of(nullptr, 0);
    EXPECT_TRUE(std::equal(none.begin(), none.end(), block.begin() + 168));
    // The fill runs from 184 to the last 16 bytes, which hold the MD5 of the fill alone. In a
    // block of 16384 bytes that is 16184 zero bytes.
    const Bytes fill(block.size() - 184 - 16, 0);
    EXPECT_TRUE(std::equal(fill.begin(), fill.end(), block.begin() + 184));
    const Bytes seal = cluster_test::md5_of(fill);
    EXPECT_TRUE(std::equal(seal.begin(), seal.end(), block.end() - 16));
    Table back = blocklets_test_table(pool);
    dun_cluster_blocklets_deserialise(back.get(), block.data() + DUN_CLUSTER_BLOCKLETS_OFFSET, 0, 0);
    EXPECT_EQ(dun_cluster_blocklets_get_count(back.get()), 0u);
}

}  // namespace
