// Statistics: names, adding and negative results, buckets, the statistics file (golden bytes,
// damaged and larger files) and the save threshold, and the operation record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/digest.h"
#include "tests/support/tempdir.h"

namespace dunmere_test {

using kestran::test::TempDir;

namespace {

using kestran::test::md5_string;

// Takes the low byte first by shifting, so the result does not depend on the byte order of the
// host. le32(594) gives 52 02 00 00, since 594 is 0x0252.
std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}
// The low half goes first, which keeps the whole eight bytes little-endian; the casts drop the
// bits that belong to the other half.
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

// A statistics file of n counters holding 0, 1, 2, ... with `claimed` as its count.
std::string statistics_file(uint32_t n, uint32_t claimed) {
    // The count is written as claimed, not as n, so a test can build a file whose count is untrue
    // while its digest still matches.
    std::string body = le32(claimed);
    // Each counter holds its own number, so a value read back also tells which position it came
    // from.
    for (uint32_t i = 0; i < n; ++i) body += le64(i);
    // The digest covers the count and the counters and is appended as 16 raw bytes. With 594
    // counters that makes 4 + 8 * 594 + 16 = 4772 bytes.
    return body + md5_string(body);
}

// The buffer is turned into a string only when the call reports success; for a number without a
// name the marker stands in, so failure can sit in the same table as the names.
std::string name_of(uint32_t number) {
    char name[DUN_STATISTICS_NAME_SIZE];
    return dun_statistics_format_name(number, name) ? std::string(name) : std::string("<none>");
}

// Checks both directions between numbers and names at the edges of the arrays, where an error of
// one in a base or a row length would show.
TEST(StatisticsNames, ShownNames) {
    // Array elements are numbered row by row with ten to a row: [21][9] is 178 + 21 * 10 + 9 =
    // 397, and the next number, 398, starts the summary array.
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "DUN_STAT_INPUT_BYTES"},
        {12, "DUN_STAT_OPEN_COUNT"},
        {178, "DUN_STAT_FRAGMENTATION[0][0]"},
        {180, "DUN_STAT_FRAGMENTATION[0][2]"},
        {397, "DUN_STAT_FRAGMENTATION[21][9]"},
        {398, "DUN_STAT_FRAGMENTATION_SUMMARY[0]"},
        {455, "DUN_STAT_BLOB_STITCH_COUNT[0]"},
        {479, "DUN_STAT_BLOB_STITCH_COUNT"},
        {564, "DUN_STAT_CLUSTER_USAGE_SERIALSED[0]"},
        {593, "DUN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED"},
        {594, "<none>"},
    };
    for (const auto &[number, name] : cases) EXPECT_EQ(name_of(number), name) << number;
    // Lookup ignores case, and the bare name finds the single counter 479, not the array of the
    // same name that starts at 455.
    EXPECT_EQ(dun_statistics_id_from_name("dun_stat_blob_stitch_count"), 479u);
    EXPECT_EQ(dun_statistics_id_from_name("DUN_STAT_FRAGMENTATION[0][2]"), 180u);
    // An unknown name gives 594, one past the last valid number 593, so callers must compare the
    // result with the number of statistics before using it as an index.
    EXPECT_EQ(dun_statistics_id_from_name("DUN_STAT_NOTHING"), 594u);
    EXPECT_GE(dun_statistics_name_width(), std::string("DUN_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED").size());
}

TEST(StatisticsAdding, NegativeResultsWarnOnceAndCountOnce) {
    CapturedLog log;
    Statistics s = new_statistics();
    dun_statistics_add(s.get(), log.get(), DUN_STAT_OPEN_COUNT, 3);
    // 3 - 5 crosses zero: the negative value is kept as -2, one line is logged, and the count of
    // negatives goes up.
    dun_statistics_add(s.get(), log.get(), DUN_STAT_OPEN_COUNT, -5);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_OPEN_COUNT), -2);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 1);
    // From -2 to -3 there is no crossing, so neither the log nor the count of negatives changes.
    // What is counted is the step from non-negative to negative.
    dun_statistics_add(s.get(), log.get(), DUN_STAT_OPEN_COUNT, -1);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 1) << "already negative";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LOG_LEVEL_INFORMATION);
    EXPECT_EQ(log.lines()[0].text,
              "Statistic field DUN_STAT_OPEN_COUNT has become negative when adding -5; the result was -2.");
    // Without a log nothing is written, but a new negative is still counted.
    dun_statistics_subtract(s.get(), nullptr, DUN_STAT_READ_COUNT, 1);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 2);
    EXPECT_TRUE(dun_statistics_is_changed(s.get()));
}

TEST(StatisticsAdding, WhileARecountIsPendingNothingGoesBelowZero) {
    CapturedLog log;
    Statistics s = new_statistics();
    dun_statistics_set_recount_pending(s.get(), true);
    // The bucket a stale file did not count this cluster in: its move out stops at zero.
    dun_statistics_move_cluster_usage(s.get(), log.get(), DUN_STAT_CLUSTER_USAGE_REFERENCED,
                                      DUN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT, 1 << 20, 0);
    // A size of 1 MiB belongs to element 1 and a size of 0 to element 0, so the move takes one
    // from the former and adds one to the latter. The former held 0 and stays there.
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_CLUSTER_USAGE_REFERENCED + 1), 0);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_CLUSTER_USAGE_REFERENCED), 1);
    dun_statistics_add2(s.get(), log.get(), DUN_STAT_TENURE_BLOCKLETS, 2, DUN_STAT_TENURE_BYTES, 100);
    // Both results would be below zero (2 - 3 and 100 - 150). Each is held at 0, with nothing
    // logged and nothing added to the count of negatives.
    dun_statistics_add2(s.get(), log.get(), DUN_STAT_TENURE_BLOCKLETS, -3, DUN_STAT_TENURE_BYTES, -150);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_TENURE_BLOCKLETS), 0);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_TENURE_BYTES), 0);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 0);
    EXPECT_TRUE(log.lines().empty());
    // Once the recount has set them, a negative result is what it was before.
    dun_statistics_set_recount_pending(s.get(), false);
    // The counter is at 0 after the clipping above, so this brings it to -1, which is now kept and
    // counted.
    dun_statistics_add(s.get(), log.get(), DUN_STAT_TENURE_BLOCKLETS, -1);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_TENURE_BLOCKLETS), -1);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_NEGATIVE_COUNT), 1);
}

// Amounts can be a peer's numbers (a replicated BLOB's length, a reference increment times a
// BLOB's size): sums, differences and products stop at the ends of the counters' range instead
// of wrapping, and an unsigned count is never added as a negative amount.
TEST(StatisticsAdding, PeerSizedAmountsSaturate) {
    constexpr int64_t kMax = INT64_MAX;
    constexpr int64_t kMin = INT64_MIN;
    // One addition or subtraction with its starting value; result is what the counter must hold
    // afterwards.
    struct Case {
        const char *name;
        int64_t start;
        int64_t amount;
        bool subtract;
        int64_t result;
    };
    const Case cases[] = {
        {"past the top", kMax - 10, 100, false, kMax},
        {"at the top, again", kMax, kMax, false, kMax},
        {"past the bottom", kMin + 10, -100, false, kMin},
        {"subtracting the lowest amount", 5, kMin, true, kMax},
        {"subtracting past the bottom", kMin + 1, 2, true, kMin},
        {"within the range", 7, -3, false, 4},
    };
    for (const Case &c : cases) {
        Statistics s = new_statistics();
        // Setting clips negative values to 0, so a negative start cannot be set directly. It is
        // reached by setting 0 and then adding the negative amount, as the next line does.
        dun_statistics_set(s.get(), nullptr, DUN_STAT_READ_BYTES, c.start >= 0 ? c.start : 0);
        if (c.start < 0) dun_statistics_add(s.get(), nullptr, DUN_STAT_READ_BYTES, c.start);
        // Subtraction needs its own path here: the lowest int64_t has no positive counterpart, so
        // a subtraction done by negating the amount and adding it would overflow.
        if (c.subtract) {
            dun_statistics_subtract(s.get(), nullptr, DUN_STAT_READ_BYTES, c.amount);
        } else {
            dun_statistics_add(s.get(), nullptr, DUN_STAT_READ_BYTES, c.amount);
        }
        EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_READ_BYTES), c.result) << c.name;
    }
    // The same through a list taken away.
    Statistics s = new_statistics();
    // The entry with number 594 ends the list. Taking the lowest amount from 0 would give 2^63,
    // one more than the range holds, so the counter stops at INT64_MAX.
    const dun_statistics_pair_t lowest[] = {{DUN_STAT_READ_COUNT, kMin}, {594, 0}};
    dun_statistics_subtract_list(s.get(), nullptr, lowest);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_READ_COUNT), kMax);
    // A replicated BLOB's length of 2^64 - 1, told four times, tops the statistic out.
    for (int i = 0; i < 4; ++i) {
        // The amount is already cut to INT64_MAX, so the first round reaches the top and the other
        // three must leave the counter there.
        dun_statistics_add(s.get(), nullptr, DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                           dun_statistics_amount(~uint64_t{0}));
    }
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE), kMax);
    EXPECT_EQ(dun_statistics_amount(12345), 12345);
    // 2^63 is the first unsigned value that does not fit in int64_t; a plain cast would turn it
    // into the lowest negative number.
    EXPECT_EQ(dun_statistics_amount(uint64_t{1} << 63), kMax);
    // This product is close to 2^72 and would not fit even in 64 unsigned bits, so the overflow
    // has to be noticed before or during the multiplication. The next product fits and must be
    // exact.
    EXPECT_EQ(dun_statistics_amount_product(0xFFFFFFFFu, uint64_t{1} << 40), kMax);
    EXPECT_EQ(dun_statistics_amount_product(0xFFFFFFFFu, 1000), int64_t{0xFFFFFFFF} * 1000);
    // Operation records take a peer's figures too: their sums stop at 2^64 - 1.
    dun_statistics_operation_t record;
    dun_statistics_operation_initialise(&record);
    dun_statistics_operation_set(&record, ~uint64_t{0} - 1, 5, 0);
    // The three sums show the three outcomes: 2^64 - 2 + 10 stops at the top, 5 + 10 is ordinary,
    // and 0 + (2^64 - 1) reaches the top without overflowing.
    dun_statistics_operation_add(&record, 10, 10, ~uint64_t{0});
    EXPECT_EQ(record.input_bytes, ~uint64_t{0});
    EXPECT_EQ(record.unique_bytes, 15u);
    EXPECT_EQ(record.unique_compressed_bytes, ~uint64_t{0});
}

// Unlike adding, which may leave a counter negative, setting stores 0 in place of a negative value
// and says so in the log.
TEST(StatisticsAdding, SetClipsNegativeValues) {
    CapturedLog log;
    Statistics s = new_statistics();
    dun_statistics_set(s.get(), log.get(), DUN_STAT_DISK, -7);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_DISK), 0);
    EXPECT_TRUE(log.has("Statistic field DUN_STAT_DISK has been clipped to 0 when attempting to set it to negative "
                        "value -7."));
}

TEST(StatisticsAdding, ListsArraysAndIoRecords) {
    Statistics s = new_statistics();
    // Pairs of number and amount, ended by the number 594. Leaving the end mark out would let the
    // list functions run past the array.
    const dun_statistics_pair_t list[] = {{DUN_STAT_READ_COUNT, 2}, {DUN_STAT_READ_BYTES, 100}, {594, 0}};
    dun_statistics_add_list(s.get(), nullptr, list);
    // Adding, taking away and adding again must leave exactly one application of the list: 2 reads
    // and 100 bytes.
    dun_statistics_subtract_list(s.get(), nullptr, list);
    dun_statistics_add_list(s.get(), nullptr, list);
    // Six pairs of number and amount, passed as plain arguments.
    dun_statistics_add_many(s.get(), nullptr, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6);
    iostat_t record;
    iostat_init(&record);
    iostat_add_open(&record, 2);
    iostat_add_read(&record, 3, 300);
    iostat_add_write(&record, 1, 50);
    // Merging adds to what is there: 2 + 3 reads and 100 + 300 bytes, checked below.
    dun_statistics_merge_iostat(s.get(), nullptr, &record);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_READ_COUNT), 5);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_READ_BYTES), 400);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_OPEN_COUNT), 2);
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_WRITE_BYTES), 50);
    EXPECT_EQ(dun_statistics_get(s.get(), 6), 6);
    // The counter holds 6 and the other argument is 9, so the larger one comes back.
    EXPECT_EQ(dun_statistics_get_maximum(s.get(), 6, 9), 9);
    iostat_fini(&record);

    // Brings counter 6 to 6 - 10 = -4, so that the copy has a negative value to turn into 0.
    dun_statistics_subtract(s.get(), nullptr, 6, 10);
    Statistics copy(dun_statistics_clone(s.get()));
    EXPECT_EQ(dun_statistics_get(copy.get(), 6), 0) << "negative values copy as 0";
    EXPECT_EQ(dun_statistics_get(copy.get(), DUN_STAT_READ_BYTES), 400);
    // A copy starts out as changed, so it counts as having something to save.
    EXPECT_TRUE(dun_statistics_is_changed(copy.get()));
}

TEST(StatisticsBuckets, GroupElements) {
    // The bucket is the number of bits needed for n: 0 needs none, 255 needs 8 and 256 needs 9.
    const std::pair<uint64_t, uint32_t> counts[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}};
    for (const auto &[n, bucket] : counts) EXPECT_EQ(dun_statistics_count_bucket(n), bucket) << n;
    // Sizes are grouped by whole MiB, rounded down, and then by bit count from 409. One byte below
    // 2^40 is 2^20 - 1 MiB, which needs 20 bits and gives 429; 2^40 itself gives 430.
    const std::pair<uint64_t, uint32_t> sizes[] = {
        {0, 409}, {1048575, 409}, {1048576, 410}, {(uint64_t{1} << 40) - 1, 429}, {uint64_t{1} << 40, 430}};
    for (const auto &[size, id] : sizes) EXPECT_EQ(dun_statistics_size_to_id(size), id) << size;
    // Here the bucket is the base-2 logarithm rounded down, and the last bucket, 7, takes 128 and
    // more.
    const std::pair<uint64_t, uint32_t> stitches[] = {{1, 0}, {2, 1}, {3, 1}, {127, 6}, {128, 7}, {200, 7}};
    for (const auto &[sources, bucket] : stitches) EXPECT_EQ(dun_statistics_stitch_count_bucket(sources), bucket);
    // Bucket 0 ends below 125000 and each later limit is double the one before: bucket n starts at
    // 125000 shifted left by n - 1, so bucket 15 starts at 125000 << 14.
    const std::pair<uint64_t, uint32_t> times[] = {
        {0, 0}, {124999, 0}, {125000, 1}, {249999, 1}, {125000ull << 14, 15}, {(125000ull << 14) - 1, 14}};
    for (const auto &[time, bucket] : times) EXPECT_EQ(dun_statistics_stitch_time_bucket(time), bucket) << time;
    int64_t low = 0;
    int64_t high = 0;
    dun_statistics_stitch_count_range(1, &low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(int64_t{2}, int64_t{3}));
    // The last bucket has no upper end, which is told as -1; callers must test for it before using
    // the high value as a limit.
    dun_statistics_stitch_count_range(7, &low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(int64_t{128}, int64_t{-1}));
    dun_statistics_stitch_time_range(0, &low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(int64_t{0}, int64_t{124999}));
    // Both ends are inclusive: bucket 2 starts at 125000 << 1 = 250000 and ends one below the
    // start of bucket 3, 500000.
    dun_statistics_stitch_time_range(2, &low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(int64_t{250000}, int64_t{499999}));
    EXPECT_EQ(dun_statistics_cluster_usage_id(DUN_STAT_CLUSTER_REUSE_TRUNCATE, 3 << 20), 516u);
    // Very large sizes stay in the array's range: 1 TiB lands only twelve elements after 3 MiB.
    EXPECT_EQ(dun_statistics_cluster_usage_id(DUN_STAT_CLUSTER_REUSE_TRUNCATE, 1ull << 40), 528u);
}

TEST(StatisticsBuckets, FragmentationAndUsage) {
    Statistics s = new_statistics();
    // 3 MiB + 1 byte in 10 clusters: 4 MiB counted, 2 clusters a MiB.
    dun_statistics_add_fragmentation(s.get(), nullptr, (3 << 20) + 1, 10);
    // One BLOB is counted at [2][2]: 4 MiB is 2^2, and 10 clusters over 4 MiB is 2 a MiB after
    // rounding down.
    EXPECT_EQ(dun_statistics_get(s.get(), 178 + 10 * 2 + 2), 1);
    // The summary array keeps totals: element 2 receives the 4 MiB, and 408, the element at 398 +
    // 10, receives the 10 clusters.
    EXPECT_EQ(dun_statistics_get(s.get(), 398 + 2), 4);
    EXPECT_EQ(dun_statistics_get(s.get(), 408), 10);
    // Subtracting with the same size and cluster count must undo each of the three changes, as the
    // comparison of serialised bytes below shows.
    dun_statistics_subtract_fragmentation(s.get(), nullptr, (3 << 20) + 1, 10);
    Rope zero(dun_statistics_serialise(new_statistics().get()));
    Rope now(dun_statistics_serialise(s.get()));
    // 4756 bytes are the count and the 594 counters; the digest behind them is left out of the
    // comparison.
    EXPECT_EQ(std::string(rope_get_data(now.get()), 4772).substr(0, 4756),
              std::string(rope_get_data(zero.get()), 4772).substr(0, 4756));

    dun_statistics_move_cluster_usage(s.get(), nullptr, 530, 546, 0, 2 << 20);
    // Nothing had been counted in element 0, and no recount is pending, so the move out leaves -1.
    // Element 2 gains one for 2 MiB, and 546, the update counter, goes up once per move.
    EXPECT_EQ(dun_statistics_get(s.get(), 530), -1);
    EXPECT_EQ(dun_statistics_get(s.get(), 532), 1);
    EXPECT_EQ(dun_statistics_get(s.get(), 546), 1);
    // 5 and 7 bytes both belong to element 0, so even the update counter must stay as it was.
    dun_statistics_move_cluster_usage(s.get(), nullptr, 530, 546, 5, 7);
    EXPECT_EQ(dun_statistics_get(s.get(), 546), 1) << "same element: nothing moves";
    // Fills the whole array of 16 elements with the one value.
    dun_statistics_set_cluster_usage(s.get(), nullptr, 547, 5);
    for (uint32_t i = 547; i < 563; ++i) EXPECT_EQ(dun_statistics_get(s.get(), i), 5);
    // The amount is separate from the value that picks the bucket: 1 MiB selects 409 + 1 and 3 is
    // added there. In the next call 3 sources select 455 + 1 and 1 is added.
    dun_statistics_add_bucketed(s.get(), nullptr, DUN_STAT_BLOB_SIZE, 1 << 20, 3);
    dun_statistics_add_bucketed(s.get(), nullptr, DUN_STAT_BLOB_STITCH_COUNT_ARRAY, 3, 1);
    EXPECT_EQ(dun_statistics_get(s.get(), 410), 3);
    EXPECT_EQ(dun_statistics_get(s.get(), 456), 1);
}

// Gives each file test its own directory, path and log, so no test sees a file left by another.
class StatisticsFile : public ::testing::Test {
protected:
    TempDir dir{"dunmere-statistics"};
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // declaration.
    std::string path = dir / "statistics.dat";
    CapturedLog log;
};

TEST_F(StatisticsFile, NewObjectGolden) {
    Statistics s = new_statistics();
    Rope data(dun_statistics_serialise(s.get()));
    const std::string bytes(rope_get_data(data.get()), rope_get_length(data.get()));
    ASSERT_EQ(bytes.size(), 4772u);
    // The length is given explicitly because the zero bytes would otherwise end the string early.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x52\x02\x00\x00", 4));
    EXPECT_EQ(bytes.substr(4, 4752), std::string(4752, '\0'));
    EXPECT_EQ(bytes.substr(4756), md5_string(bytes.substr(0, 4756)));
}

TEST_F(StatisticsFile, SaveAndLoad) {
    kestran::test::write_file(path, std::string(10000, 'x'));   // a longer file must lose its tail
    Statistics s = new_statistics();
    dun_statistics_add(s.get(), nullptr, DUN_STAT_DATA_BYTES, 123456);
    // Crossing zero sets the count of negatives to 1 before the save, so the loaded object can
    // show whether loading counts it a second time.
    dun_statistics_add(s.get(), nullptr, DUN_STAT_DELETED_BYTES, -9);
    ASSERT_FALSE(Error(dun_statistics_write_file(s.get(), log.get(), path.c_str())));
    // Saving clears the changed mark, although the write itself has just added to the write
    // counters.
    EXPECT_FALSE(dun_statistics_is_changed(s.get()));
    // The write is accounted as the counters alone, 8 * 594 = 4752 bytes, without the count and
    // the digest.
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_WRITE_BYTES), 8 * 594);
    EXPECT_EQ(kestran::test::read_file(path).size(), 4772u);

    Statistics back = new_statistics();
    ASSERT_FALSE(Error(dun_statistics_read_file(back.get(), log.get(), path.c_str())));
    EXPECT_EQ(dun_statistics_get(back.get(), DUN_STAT_DATA_BYTES), 123456);
    EXPECT_EQ(dun_statistics_get(back.get(), DUN_STAT_DELETED_BYTES), -9);
    EXPECT_EQ(dun_statistics_get(back.get(), DUN_STAT_NEGATIVE_COUNT), 1) << "as saved, not counted again";
    // The read is accounted as the full file of 4772 bytes, added after the file's values are in
    // place, and this does not mark the object as changed.
    EXPECT_EQ(dun_statistics_get(back.get(), DUN_STAT_READ_BYTES), 4772);
    EXPECT_FALSE(dun_statistics_is_changed(back.get()));
}

TEST_F(StatisticsFile, LargerFileKeepsItsCounters) {
    kestran::test::write_file(path, statistics_file(600, 600));
    Statistics s = new_statistics();
    ASSERT_FALSE(Error(dun_statistics_read_file(s.get(), log.get(), path.c_str())));
    // The object grows to the count in the file, so counters beyond the 594 known here survive a
    // load followed by a save.
    EXPECT_EQ(s->count, 600u);
    EXPECT_EQ(dun_statistics_get(s.get(), 593), 593);
    // 4 + 8 * 600 + 16 = 4820.
    EXPECT_EQ(dun_statistics_serialised_size(s.get()), 4820u);
    ASSERT_FALSE(Error(dun_statistics_write_file(s.get(), nullptr, path.c_str())));
    const std::string saved = kestran::test::read_file(path);
    ASSERT_EQ(saved.size(), 4820u);
    EXPECT_EQ(saved.substr(0, 4), le32(600));
    // The last of the extra counters, at offset 4 + 8 * 599, comes back with its value.
    EXPECT_EQ(saved.substr(4 + 8 * 599, 8), le64(599));
}

TEST_F(StatisticsFile, DamagedAndShortFiles) {
    std::string changed = statistics_file(594, 594);
    // Byte 100 is the low byte of counter 12 (4 + 8 * 12), so one bit of data differs while the
    // size and the stored digest stay as they were.
    changed[100] ^= 1;
    struct Case {
        const char *name;
        std::string bytes;   // empty: no file
        const char *warning;
        int64_t read_bytes;   // what DUN_STAT_READ_COUNT's neighbour holds after the load
        int64_t value_10;     // a counter that held 5 before
    };
    // Two outcomes are told apart by value_10: a missing or too small file leaves the object's
    // counters alone, while a file that fails its check sets them to 0.
    const Case cases[] = {
        {"missing", "", "The statistics file is missing. Resetting statistics...", 0, 5},
        {"too small", "0123456789", "The statistics file is too small. Resetting statistics...", 0, 5},
        {"checksum", changed, "Statistics file checksum mismatch. Resetting statistics...", 0, 0},
        // The count claims more counters than the file holds; its digest is right.
        {"count beyond the file", statistics_file(594, 1000), "Statistics file checksum mismatch. Resetting statistics...",
         0, 0},
    };
    for (const Case &c : cases) {
        if (c.bytes.empty()) {
            unlink(path.c_str());
        } else {
            kestran::test::write_file(path, c.bytes);
        }
        // A log for each case, so a warning from an earlier case cannot satisfy a later one.
        CapturedLog captured;
        Statistics s = new_statistics();
        dun_statistics_add(s.get(), nullptr, 10, 5);
        // A damaged file is not an error for the caller: the load succeeds and the log carries the
        // warning.
        EXPECT_FALSE(Error(dun_statistics_read_file(s.get(), captured.get(), path.c_str()))) << c.name;
        EXPECT_EQ(captured.level_of(c.warning), LOG_LEVEL_WARNING) << c.name;
        EXPECT_EQ(dun_statistics_get(s.get(), 10), c.value_10) << c.name;
        // The claimed count of 1000 must not be taken over, or the object would be larger than the
        // data behind it.
        EXPECT_EQ(s->count, 594u) << c.name;
    }
}

TEST_F(StatisticsFile, ShortFileChargesTheDifferenceToDisk) {
    kestran::test::write_file(path, statistics_file(500, 500));
    Statistics s = new_statistics();
    ASSERT_FALSE(Error(dun_statistics_read_file(s.get(), nullptr, path.c_str())));
    // The file holds 500 counters and the object 594, so the next save is 8 * 94 = 752 bytes
    // longer. Counter 57 held 57 in the file, which makes 809.
    EXPECT_EQ(dun_statistics_get(s.get(), DUN_STAT_DISK), 57 + 8 * 94);   // the file's own value and the growth
}

TEST_F(StatisticsFile, SaveWhenMoved) {
    Statistics s = new_statistics();
    // 2^30 - 1, one below the distance at which a save takes place.
    dun_statistics_add(s.get(), nullptr, DUN_STAT_INPUT_BYTES, 1073741823);
    ASSERT_FALSE(Error(dun_statistics_write_file_if_moved(s.get(), nullptr, path.c_str())));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "not moved far enough";
    // The distance is now exactly 2^30, which is enough.
    dun_statistics_add(s.get(), nullptr, DUN_STAT_INPUT_BYTES, 1);
    ASSERT_FALSE(Error(dun_statistics_write_file_if_moved(s.get(), nullptr, path.c_str())));
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    unlink(path.c_str());
    // With the file gone, a new one would prove a second save. None appears, because the distance
    // is now measured from the values at the last save and not from zero.
    ASSERT_FALSE(Error(dun_statistics_write_file_if_moved(s.get(), nullptr, path.c_str())));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the snapshot moved with the save";
}

TEST(StatisticsOperation, Record) {
    dun_statistics_operation_t a;
    dun_statistics_operation_t b;
    dun_statistics_operation_initialise(&a);
    dun_statistics_operation_initialise(&b);
    // Neither record has been set, so merging must not make a valid.
    dun_statistics_operation_merge(&a, &b);
    EXPECT_EQ(a.valid, 0u) << "an invalid record merges nothing";
    dun_statistics_operation_set(&b, 100, 40, 20);
    // Merging a valid record into one that is not valid yet makes it valid with the other's sums:
    // 100, 40 and 20.
    dun_statistics_operation_merge(&a, &b);
    dun_statistics_operation_add(&a, 1, 1, 1);
    EXPECT_EQ(a.valid, 1u);
    EXPECT_EQ(a.input_bytes, 101u);
    EXPECT_EQ(a.unique_bytes, 41u);
    EXPECT_EQ(a.unique_compressed_bytes, 21u);
    // The destination comes first: b takes over the sums of a.
    dun_statistics_operation_copy(&b, &a);
    EXPECT_EQ(b.input_bytes, 101u);

    trm_observe_t *observation = nullptr;
    ASSERT_FALSE(Error(trm_observe_create(&observation)));
    // The record is read from these texts by name, so the names must match exactly what the reader
    // looks up.
    trm_observe_set(observation, "Operation stats are valid", "yes", 0);
    trm_observe_set(observation, "Input bytes", "7", 0);
    trm_observe_set(observation, "Unique bytes pre-compression", "5", 0);
    trm_observe_set(observation, "Unique bytes post-compression", "3", 0);
    dun_statistics_operation_t read;
    dun_statistics_operation_initialise(&read);
    ASSERT_FALSE(Error(dun_statistics_operation_read_observation(&read, observation)));
    EXPECT_EQ(read.valid, 1u);
    EXPECT_EQ(read.unique_compressed_bytes, 3u);
    trm_observe_set(observation, "Input bytes", "seven", 0);
    // A figure that is not a number is an error, and the record that was valid after the first
    // read is left invalid, so old sums cannot pass for new ones.
    EXPECT_TRUE(Error(dun_statistics_operation_read_observation(&read, observation)));
    EXPECT_EQ(read.valid, 0u);
    trm_observe_set(observation, "Operation stats are valid", "No", 0);
    // With the record marked as not valid the sums are not needed: "Input bytes" still says
    // "seven", yet the read succeeds.
    EXPECT_FALSE(Error(dun_statistics_operation_read_observation(&read, observation)));
    EXPECT_EQ(read.valid, 0u);
    trm_observe_destroy(observation);
}

}  // namespace
}  // namespace dunmere_test
