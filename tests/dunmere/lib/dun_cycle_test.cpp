// Index cycles: the bytes of a written cycle, probing, clobbering a full cycle, back-shift on
// removal, corrupt counts and short files, bucket and buffer I/O, sifting and merging.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_blob_budget.h"
#include "dunmere/lib/dun_log.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string,
// which the size check in the layout test would catch.
std::string cycle_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes ints so that values such as 0xFF or 0xA0 can be listed without a cast; each is cut to one
// byte. Zero bytes are kept, since the string is built by length and not from a C string.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// All pairs of the cycle, as the sift and merge tests compare them.
std::multiset<std::pair<uint64_t, uint32_t>> pairs_of(dun_cycle_t *cycle) {
    // A multiset keeps an entry stored twice as two, so comparing sizes or contents also catches
    // duplicates left behind by a removal or a merge.
    std::multiset<std::pair<uint64_t, uint32_t>> pairs;
    for (uint32_t b = 0; b < dun_cycle_get_bucket_count(cycle); ++b) {
        uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        for (uint32_t s = 0; s < dun_cycle_bucket_get_count(bucket); ++s) {
            pairs.insert({dun_cycle_bucket_get_key(bucket, s), dun_cycle_bucket_get_cluster(bucket, s)});
        }
    }
    return pairs;
}

// The slot position of each pair (pairs are distinct in these tests).
std::map<std::pair<uint64_t, uint32_t>, uint32_t> slots_of(dun_cycle_t *cycle) {
    // Holds the position within the bucket and not the bucket itself, because that position is the
    // rank by which the FIFO and LRU sifts are checked. A repeated pair would overwrite its
    // earlier position.
    std::map<std::pair<uint64_t, uint32_t>, uint32_t> slots;
    for (uint32_t b = 0; b < dun_cycle_get_bucket_count(cycle); ++b) {
        uint8_t *bucket = dun_cycle_get_bucket(cycle, b);
        for (uint32_t s = 0; s < dun_cycle_bucket_get_count(bucket); ++s) {
            slots[{dun_cycle_bucket_get_key(bucket, s), dun_cycle_bucket_get_cluster(bucket, s)}] = s;
        }
    }
    return slots;
}

// A cycle of the default geometry with one entry in bucket 0 and one in bucket 1022, as the
// index file holds it: header (number, mask bits, mask, bucket count), buckets of a count byte,
// seven zero bytes and {u64 key, u32 cluster} slots, all little-endian.
TEST(IndexCycle, WrittenCycleMatchesTheLayoutByteForByte) {
    Settings settings = new_settings();
    ASSERT_EQ(dun_index_cycle_bucket_count(settings.get()), 1023u);
    // One 512-byte header block and 1023 buckets of 512 bytes: 1024 * 512 = 524288.
    ASSERT_EQ(dun_index_cycle_byte_size(settings.get()), 524288u);
    IndexFiles files(settings.get());
    dun_cycle_t *raw = nullptr;
    dun_cycle_initialise(settings.get(), 3, 4, 0xA000000000000000, &raw);
    Cycle cycle(raw);
    // Both keys have bits set above the low 32, yet the expected homes follow the low half alone:
    // 0 gives bucket 0 and 0x3FE gives bucket 1022.
    dun_cycle_insert(cycle.get(), nullptr, 7, 0x1122334400000000);            // home 0
    dun_cycle_insert(cycle.get(), nullptr, 0x01020304, 0x00000001000003FE);    // home 1022
    Error error(dun_cycle_write(files.array(), nullptr, files.statistics.get(), cycle.get()));
    ASSERT_FALSE(error) << error.text();

    const std::string file = cycle_read_file(files.data_path());
    // A cycle lies at its number times the cycle size, so writing cycle 3 makes the file four
    // cycles long although one was written.
    ASSERT_EQ(file.size(), 4u * 524288);
    const std::string written = file.substr(3 * 524288);
    std::string expected(524288, '\0');
    // Number 3 and mask bit count 4 take four bytes each, the mask eight with its 0xA0 last, and
    // 0xFF 0x03 is the bucket count 1023.
    expected.replace(0, 20, bytes_of({0x03, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xFF, 0x03, 0, 0}));
    // Bucket 0 starts right behind the header block. Its count is 1, and the key's low four bytes,
    // all zero, come before 0x44 0x33 0x22 0x11.
    expected.replace(512, 20, bytes_of({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x07, 0, 0, 0}));
    // Bucket b starts at (b + 1) * 512, so bucket 1022 is the last 512 bytes of the cycle.
    expected.replace(1023 * 512, 20,
                     bytes_of({0x01, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0x03, 0, 0, 0x01, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));
    // Compared as a bool, so a mismatch does not print two half-megabyte strings. Every byte not
    // replaced above must be zero, the unused slots included.
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(files.stat(DUN_STAT_CYCLE_WRITE_COUNT), 1);
    // This statistic follows the growth of the file, not the bytes written: one write of one cycle
    // counts as four cycles here.
    EXPECT_EQ(files.stat(DUN_STAT_DISK), 4 * 524288);

    Cycle back(dun_cycle_create(settings.get()));
    error = dun_cycle_read(files.array(), nullptr, files.statistics.get(), settings.get(), back.get(), 3);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(memcmp(back.get(), cycle.get(), 524288), 0);
    EXPECT_EQ(dun_cycle_find(back.get(), 0x01020304, 0x00000001000003FE), 1022u);
}

TEST(IndexCycle, FullBucketsOverflowIntoTheNextOneWrappingAtTheEnd) {
    Settings settings = new_settings();
    Cycle cycle(dun_cycle_create(settings.get()));
    // A bucket holds 42 entries, as 8 + 42 * 12 = 512 bytes. Clusters 1 to 42 fill bucket 5 and
    // cluster 43 has to go on to bucket 6.
    for (uint32_t i = 0; i < 43; ++i) dun_cycle_insert(cycle.get(), nullptr, i + 1, cycle_key(5, 1023, i));
    EXPECT_EQ(dun_cycle_bucket_get_count(dun_cycle_get_bucket(cycle.get(), 5)), 42u);
    EXPECT_EQ(dun_cycle_find(cycle.get(), 43, cycle_key(5, 1023, 42)), 6u);
    EXPECT_EQ(dun_cycle_find(cycle.get(), 1, cycle_key(5, 1023, 0)), 5u);
    // An entry is the pair of key and cluster; the key alone must not match.
    EXPECT_EQ(dun_cycle_find(cycle.get(), 2, cycle_key(5, 1023, 0)), DUN_CYCLE_NOT_FOUND) << "another cluster";
    // Bucket 1022 is the last one, so its 43rd entry must wrap to bucket 0 and not run past the
    // end of the cycle.
    for (uint32_t i = 0; i < 43; ++i) dun_cycle_insert(cycle.get(), nullptr, i + 1, cycle_key(1022, 1023, i));
    EXPECT_EQ(dun_cycle_find(cycle.get(), 43, cycle_key(1022, 1023, 42)), 0u);
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 86u);
}

// Every bucket full: the new entry takes slot 0 of its home bucket; the count stays.
TEST(IndexCycle, FullCycleClobbersSlotZeroOfTheHomeBucket) {
    Settings settings = cycle_settings(4);
    Cycle cycle(dun_cycle_create(settings.get()));
    uint32_t cluster = 0;
    for (uint32_t home = 0; home < 4; ++home) {
        // Fills each bucket from its own home, so nothing overflows and slot order is insertion
        // order: 4 * 42 = 168 entries, with clusters 85 to 126 in bucket 2.
        for (uint32_t i = 0; i < 42; ++i) dun_cycle_insert(cycle.get(), nullptr, ++cluster, cycle_key(home, 4, i));
    }
    ASSERT_EQ(dun_cycle_get_entry_count(cycle.get()), 168u);
    // Read before the insert below, which overwrites this slot.
    const uint64_t oldest = dun_cycle_bucket_get_key(dun_cycle_get_bucket(cycle.get(), 2), 0);
    CapturedLog log;
    dun_cycle_insert(cycle.get(), log.get(), 999, cycle_key(2, 4, 100));
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 168u);
    EXPECT_EQ(dun_cycle_bucket_get_key(dun_cycle_get_bucket(cycle.get(), 2), 0), cycle_key(2, 4, 100));
    EXPECT_EQ(dun_cycle_find(cycle.get(), 999, cycle_key(2, 4, 100)), 2u);
    // Cluster 85 is 2 * 42 + 1, the first entry put into bucket 2. The lookup must report it
    // missing after searching a cycle with no free slot to stop at.
    EXPECT_EQ(dun_cycle_find(cycle.get(), 85, oldest), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(log.level_of("Adding entry to full index bucket. Clobbering old entry."), LOG_LEVEL_DEBUG);
}

// Bucket 1 is full of entries homed there; bucket 2 holds X (home 1, overflowed) and Y (home
// 2). Removing an entry of bucket 1 pulls X back; Y stays in its own home.
TEST(IndexCycle, RemovalPullsBackOnlyEntriesHomedAtOrBeforeTheHole) {
    Settings settings = cycle_settings(8);
    Cycle cycle(dun_cycle_create(settings.get()));
    const uint64_t y = cycle_key(2, 8, 50);
    // Y goes in first and takes slot 0 of bucket 2, so X later lands behind it in slot 1. The
    // pull-back therefore has to pass over Y to reach X.
    dun_cycle_insert(cycle.get(), nullptr, 500, y);
    for (uint32_t i = 0; i < 42; ++i) dun_cycle_insert(cycle.get(), nullptr, i + 1, cycle_key(1, 8, i));
    const uint64_t x = cycle_key(1, 8, 42);
    dun_cycle_insert(cycle.get(), nullptr, 43, x);
    ASSERT_EQ(dun_cycle_find(cycle.get(), 43, x), 2u);

    CapturedLog log;
    // X's key is present, but with cluster 43. A removal that matched on the key alone would
    // delete the wrong entry here.
    EXPECT_FALSE(dun_cycle_remove(cycle.get(), log.get(), 77, x, true)) << "another cluster";
    EXPECT_EQ(log.level_of("Error deleting cycle entry, entry is missing."), LOG_LEVEL_DEBUG);
    // Cluster 10 belongs to id 9, since clusters are i + 1. The hole it leaves in bucket 1 is on
    // X's probe path; Y, homed in bucket 2, could not be found from its home if it moved back.
    EXPECT_TRUE(dun_cycle_remove(cycle.get(), nullptr, 10, cycle_key(1, 8, 9), false));
    EXPECT_EQ(dun_cycle_find(cycle.get(), 43, x), 1u);
    EXPECT_EQ(dun_cycle_find(cycle.get(), 500, y), 2u);
    // 42 entries, X and Y made 44, and one was removed.
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 43u);
    // Slots behind the used ones stay zero.
    uint8_t *bucket = dun_cycle_get_bucket(cycle.get(), 2);
    EXPECT_EQ(dun_cycle_bucket_get_count(bucket), 1u);
    // Slot 1 held X until it moved, so its old copy has to be wiped and not merely left out of the
    // count.
    EXPECT_EQ(dun_cycle_bucket_get_cluster(bucket, 1), 0u);
    EXPECT_EQ(dun_cycle_bucket_get_key(bucket, 1), 0u);
}

// Overflow chains across the end of the cycle come back too, one entry per bucket.
TEST(IndexCycle, RemovalBackShiftsAChainAcrossTheEnd) {
    Settings settings = cycle_settings(4);
    Cycle cycle(dun_cycle_create(settings.get()));
    CycleModel model;
    uint32_t cluster = 0;
    // Puts the same pair into the cycle and the model, so the model can tell afterwards which
    // entries must have survived. Ids 0 to 84 get clusters 1 to 85.
    auto add = [&](uint32_t home, uint32_t id) {
        dun_cycle_insert(cycle.get(), nullptr, ++cluster, cycle_key(home, 4, id));
        model.add(cycle_key(home, 4, id), cluster);
    };
    for (uint32_t i = 0; i < 42; ++i) add(3, i);    // bucket 3 full
    for (uint32_t i = 42; i < 84; ++i) add(3, i);   // overflow fills bucket 0
    add(3, 84);                                     // and spills into bucket 1
    ASSERT_EQ(dun_cycle_find(cycle.get(), 85, cycle_key(3, 4, 84)), 1u);
    // The hole in bucket 3 is filled from bucket 0, and the new hole there from bucket 1. That
    // gives the counts 42, 42 and 0 below; stopping after one move would leave bucket 0 at 41.
    ASSERT_TRUE(dun_cycle_remove(cycle.get(), nullptr, 1, cycle_key(3, 4, 0), false));
    model.remove(cycle_key(3, 4, 0), 1);
    EXPECT_EQ(dun_cycle_bucket_get_count(dun_cycle_get_bucket(cycle.get(), 3)), 42u);
    EXPECT_EQ(dun_cycle_bucket_get_count(dun_cycle_get_bucket(cycle.get(), 0)), 42u);
    EXPECT_EQ(dun_cycle_bucket_get_count(dun_cycle_get_bucket(cycle.get(), 1)), 0u);
    // Finding each pair, and not just counting them, shows that the probe from bucket 3 still
    // reaches entries that moved.
    for (const auto &[key, c] : model.pairs()) EXPECT_NE(dun_cycle_find(cycle.get(), c, key), DUN_CYCLE_NOT_FOUND);
    EXPECT_EQ(pairs_of(cycle.get()).size(), model.pairs().size());
    // 85 entries were added and one removed, so the rehash must account for 84.
    EXPECT_EQ(dun_cycle_rehash(cycle.get(), nullptr, settings.get()), model.pairs().size());
}

TEST(IndexCycle, CorruptCountReadsAsFortyTwoAndIsWrittenBack) {
    Settings settings = cycle_settings(4);
    Cycle cycle(dun_cycle_create(settings.get()));
    uint8_t *bucket = dun_cycle_get_bucket(cycle.get(), 1);
    // The count is the bucket's first byte. A value above 42 would lead a loop over the slots
    // beyond the bucket's 512 bytes, so the accessors cut it down and store the result: reading a
    // count can change the bucket.
    bucket[0] = 200;
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 42u);
    EXPECT_EQ(bucket[0], 42);
    // 43 is the smallest value that is out of range.
    bucket[0] = 43;
    EXPECT_EQ(dun_cycle_bucket_get_count(bucket), 42u);
    EXPECT_EQ(bucket[0], 42);
    EXPECT_TRUE(dun_cycle_bucket_is_full(bucket));
}

// Cycle 7 cut short after its header in the file reads back zero-filled, its header repaired:
// number 7, mask bit count 40 down to 32, the bucket count of the settings, the mask cut.
TEST(IndexCycle, ReadPastTheEndOfTheFileIsZerosWithARepairedHeader) {
    Settings settings = cycle_settings(15);
    const uint64_t size = dun_index_cycle_byte_size(settings.get());
    IndexFiles files(settings.get());
    for (uint32_t n = 0; n < 8; ++n) {
        dun_cycle_t *raw = nullptr;
        // Only cycle 7 gets the odd header: a wrong number, 40 mask bits and a mask of all ones.
        dun_cycle_initialise(settings.get(), n == 7 ? 99 : n, n == 7 ? 40 : 0, n == 7 ? ~uint64_t{0} : 0, &raw);
        Cycle cycle(raw);
        dun_cycle_insert(cycle.get(), nullptr, 1, cycle_key(3, 15, n));
        // The write takes its place in the file from the cycle's own number, so 99 has to become 7
        // first or the block would land elsewhere.
        if (n == 7) dun_cycle_set_number(cycle.get(), 7);
        ASSERT_FALSE(Error(dun_cycle_write(files.array(), nullptr, files.statistics.get(), cycle.get())));
    }
    // The file loses all of cycle 7 but its header, under the open array.
    ASSERT_EQ(truncate(files.data_path().c_str(), static_cast<off_t>(7 * size + 512)), 0);
    Cycle cycle(dun_cycle_create(settings.get()));
    // Fills the target with junk, so the zeros checked below must come from the read and not from
    // a freshly created cycle.
    memset(cycle.get(), 0xEE, size);
    Error error(dun_cycle_read(files.array(), files.log.get(), files.statistics.get(), settings.get(), cycle.get(), 7));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_cycle_get_number(cycle.get()), 7u);
    EXPECT_EQ(dun_cycle_get_mask_bits(cycle.get()), 32u);
    // With 32 mask bits the upper half of the mask stays and the rest is cleared.
    EXPECT_EQ(dun_cycle_get_mask(cycle.get()), 0xFFFFFFFF00000000);
    EXPECT_EQ(dun_cycle_get_bucket_count(cycle.get()), 15u);
    EXPECT_EQ(dun_cycle_get_entry_count(cycle.get()), 0u);
    const std::string tail(reinterpret_cast<const char *>(cycle.get()) + 512, size - 512);
    EXPECT_EQ(tail, std::string(size - 512, '\0'));
    // A short file is no failure: the read returns no error, gives an empty cycle and leaves a
    // warning in the log.
    EXPECT_EQ(files.log.level_of("Index file appears to have been truncated."), LOG_LEVEL_WARNING);
    EXPECT_EQ(files.stat(DUN_STAT_CYCLE_READ_COUNT), 1);
}

// The charge hook is a plain function pointer and can capture nothing, so the count is kept at
// namespace scope.
std::atomic<int> cycle_test_charges{0};
void cycle_test_charge(dun_blob_budget_t *, int operation) {
    if (operation == DUN_BLOB_BUDGET_INDEX_BUCKET_READS) ++cycle_test_charges;
}

TEST(IndexCycle, BucketsAreReadAndWrittenAloneAndChargeTheBudget) {
    Settings settings = cycle_settings(15);
    IndexFiles files(settings.get());
    Cycle cycle(dun_cycle_create(settings.get()));
    dun_cycle_set_number(cycle.get(), 2);
    for (uint32_t i = 0; i < 5; ++i) dun_cycle_insert(cycle.get(), nullptr, i + 1, cycle_key(9, 15, i));
    ASSERT_FALSE(Error(dun_cycle_write(files.array(), nullptr, files.statistics.get(), cycle.get())));
    alignas(512) uint8_t bucket[512];
    dun_cycle_set_budget_charge(&cycle_test_charge);
    // Serves as a non-null pointer and nothing more; cycle_test_charge never looks at it. It does
    // not point to a real budget, so the test hook must be installed before the read.
    auto *budget = reinterpret_cast<dun_blob_budget_t *>(&files);
    Error error(dun_cycle_read_bucket(files.array(), nullptr, files.statistics.get(), budget, bucket, 2, 9));
    // The hook is global. It is taken out before the assertion, which could leave the test early
    // and keep it installed for later tests.
    dun_cycle_set_budget_charge(nullptr);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(memcmp(bucket, dun_cycle_get_bucket(cycle.get(), 9), 512), 0);
    EXPECT_EQ(cycle_test_charges.load(), 1);
    EXPECT_EQ(files.stat(DUN_STAT_BUCKET_READ_COUNT), 1);

    // Changes the local copy alone; the cycle in memory still has five entries. Finding six after
    // the whole cycle is read back shows the single bucket write reached the file and left the
    // other entries in place.
    dun_cycle_bucket_add(bucket, nullptr, 77, cycle_key(9, 15, 77));
    ASSERT_FALSE(Error(dun_cycle_write_bucket(files.array(), nullptr, files.statistics.get(), bucket, 2, 9)));
    EXPECT_EQ(files.stat(DUN_STAT_BUCKET_WRITE_COUNT), 1);
    Cycle back(dun_cycle_create(settings.get()));
    ASSERT_FALSE(Error(dun_cycle_read(files.array(), nullptr, files.statistics.get(), settings.get(), back.get(), 2)));
    EXPECT_EQ(dun_cycle_find(back.get(), 77, cycle_key(9, 15, 77)), 9u);
    EXPECT_EQ(dun_cycle_get_entry_count(back.get()), 6u);
}

TEST(IndexCycle, BuffersReadAndWriteManyCyclesAndWriteSortedByNumber) {
    Settings settings = cycle_settings(7);
    IndexFiles files(settings.get());
    trm_buffered_disk_array_t *buffered = dun_wrapper_buffered_disk_array_create(nullptr, nullptr, files.array(), 4, 0);
    dun_cycle_buffer_t *buffer = nullptr;
    ASSERT_FALSE(Error(dun_cycle_buffer_create(nullptr, "0BADF00D", settings.get(), 3, &buffer)));
    for (uint32_t i = 0; i < 3; ++i) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(buffer, i);
        // All three headers say 99, so the place in the file can come only from the start block
        // given to the write, and the numbers 4 to 6 read back below cannot come from here.
        dun_cycle_reset(cycle, settings.get(), 99, 2, 0xC000000000000000);
        dun_cycle_insert(cycle, nullptr, i + 1, cycle_key(i, 7, i));
    }
    ASSERT_FALSE(Error(dun_cycle_buffer_write(buffered, nullptr, files.statistics.get(), buffer, 4, 3)));
    // The three cycles go out as one write, and the statistic counts writes, not cycles.
    EXPECT_EQ(files.stat(DUN_STAT_CYCLE_WRITE_COUNT), 1);
    // Cycles 4 to 6 end at block 7, so the file is seven cycles long.
    EXPECT_EQ(files.stat(DUN_STAT_DISK), static_cast<int64_t>(7 * dun_index_cycle_byte_size(settings.get())));

    dun_cycle_buffer_t *back = nullptr;
    ASSERT_FALSE(Error(dun_cycle_buffer_create(nullptr, "0BADF00D", settings.get(), 3, &back)));
    ASSERT_FALSE(Error(dun_cycle_buffer_read(buffered, nullptr, files.statistics.get(), settings.get(), back, 4, 3)));
    for (uint32_t i = 0; i < 3; ++i) {
        dun_cycle_t *cycle = dun_cycle_buffer_get(back, i);
        EXPECT_EQ(dun_cycle_get_number(cycle), 4 + i) << "the header names the block read";
        EXPECT_EQ(dun_cycle_get_mask(cycle), 0xC000000000000000);
        EXPECT_EQ(dun_cycle_find(cycle, i + 1, cycle_key(i, 7, i)), i);
    }
    // Valid indexes are 0 to 2, so 3 is the first one out of range. The death checks run in a
    // child process, which leaves this buffer as it was.
    EXPECT_DEATH(dun_cycle_buffer_get(back, 3), "Request for cycle at index 3, but buffer only has room for 3\\.");
    // Four cycles do not fit into a buffer made for three; the read must stop before it writes
    // past the end.
    EXPECT_DEATH(dun_cycle_buffer_read(buffered, nullptr, files.statistics.get(), settings.get(), back, 0, 4),
                 "Cycle buffer is not large enough\\.");

    // Numbers 6, 1, 6: cycles 1 and 6 are written, 6 once, the first of its number.
    dun_cycle_set_number(dun_cycle_buffer_get(back, 0), 6);
    dun_cycle_set_number(dun_cycle_buffer_get(back, 1), 1);
    dun_cycle_set_number(dun_cycle_buffer_get(back, 2), 6);
    // Earlier writes are already in the statistic, so the check below uses the difference.
    const int64_t writes = files.stat(DUN_STAT_CYCLE_WRITE_COUNT);
    ASSERT_FALSE(Error(dun_cycle_buffer_write_sorted(files.array(), nullptr, files.statistics.get(), back, 3)));
    EXPECT_EQ(files.stat(DUN_STAT_CYCLE_WRITE_COUNT) - writes, 2);
    Cycle six(dun_cycle_create(settings.get()));
    ASSERT_FALSE(Error(dun_cycle_read(files.array(), nullptr, files.statistics.get(), settings.get(), six.get(), 6)));
    // Block 6 held cluster 3 from the first buffer write (4 + 2 = 6). Finding cluster 1 shows that
    // the cycle at index 0 replaced it and the one at index 2 was skipped.
    EXPECT_EQ(dun_cycle_find(six.get(), 1, cycle_key(0, 7, 0)), 0u);
    dun_cycle_buffer_destroy(back);
    dun_cycle_buffer_destroy(buffer);
    // The buffered array works on the array owned by `files`, so it is destroyed while that one is
    // still open.
    dun_wrapper_buffered_disk_array_destroy(nullptr, nullptr, buffered);
}

// ---------------------------------------------------------------------------------------
// Sifting and merging

class CycleSift : public ::testing::Test {
protected:
    // The fixed seed makes the random sift drop the same entries on each run.
    void SetUp() override { trm_random_initialise(&random, 42); }
    void TearDown() override { trm_random_finalise(&random); }
    // `n` distinct entries at random homes, with clusters 1..n.
    Cycle filled(uint64_t n, uint32_t unsampled_every = 0) {
        // The 63 buckets have 63 * 42 = 2646 slots. The counts used here stay at 1001 or below, so
        // no insert clobbers an entry and the size is exactly `n`.
        Cycle cycle(dun_cycle_create(settings.get()));
        // Seeded with `n`: the same size gives the same keys, and different sizes give different
        // ones.
        std::mt19937_64 keys(n);
        for (uint32_t i = 1; i <= n; ++i) {
            // Bits 32 and 33 are cleared, which makes the entry a sampled one at frequency 4.
            // Setting bit 32 below makes every `unsampled_every`-th entry unsampled.
            uint64_t key = keys() & ~0x300000000ull;
            if (unsampled_every != 0 && i % unsampled_every == 0) key |= 0x100000000ull;
            dun_cycle_insert(cycle.get(), nullptr, i, key);
        }
        return cycle;
    }
    // Returns the number of entries removed. The method and strength stay in the fixture's
    // settings after the call, so a later sift or merge in the same test sees them.
    uint64_t sift(dun_cycle_t *cycle, uint32_t method, int64_t strength, bool *sifted) {
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftMethod_, method);
        dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftStrength_, strength);
        return dun_cycle_sift(cycle, nullptr, settings.get(), &random, sifted);
    }
    Settings settings = cycle_settings(63);
    trm_random_t random;
};

// FIFO and LRU drop the entries at the lowest slot positions; ClusterAge the oldest clusters.
TEST_F(CycleSift, AgeingMethodsDropTheCountWithTheLowestRank) {
    const struct {
        uint32_t method;
        int64_t strength;
        uint64_t removed;
    } cases[] = {{DUN_CYCLE_SIFT_FIFO, 10, 100}, {DUN_CYCLE_SIFT_FIFO, 0, 1}, {DUN_CYCLE_SIFT_LRU, 25, 250},
                 {DUN_CYCLE_SIFT_CLUSTER_AGE, 10, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.strength);
        Cycle cycle = filled(1000);
        // Taken before the sift, which may move the entries that stay.
        const auto slots = slots_of(cycle.get());
        const auto before = pairs_of(cycle.get());
        bool sifted = false;
        EXPECT_EQ(sift(cycle.get(), c.method, c.strength, &sifted), c.removed);
        EXPECT_TRUE(sifted);
        const auto after = pairs_of(cycle.get());
        ASSERT_EQ(after.size(), 1000 - c.removed);
        uint64_t highest_dropped = 0;
        uint64_t lowest_kept = ~uint64_t{0};
        for (const auto &pair : before) {
            const uint64_t rank = c.method == DUN_CYCLE_SIFT_CLUSTER_AGE ? pair.second : slots.at(pair);
            if (after.count(pair) == 0) highest_dropped = std::max(highest_dropped, rank);
            else lowest_kept = std::min(lowest_kept, rank);
        }
        // Equal ranks are allowed. At most 63 entries share a slot position, so dropping 100 cuts
        // across positions, and some entries of the last one may go while others stay.
        EXPECT_LE(highest_dropped, lowest_kept);
        for (const auto &pair : after) EXPECT_NE(dun_cycle_find(cycle.get(), pair.second, pair.first), DUN_CYCLE_NOT_FOUND);
    }
}

TEST_F(CycleSift, EvenRandomAndEmptyIgnoreTheStrengthWhereTheyShould) {
    bool sifted = false;
    Cycle even = filled(1001);
    // Half of the entries go, rounded up: 1001 gives 501, whatever the strength of 1 says.
    EXPECT_EQ(sift(even.get(), DUN_CYCLE_SIFT_EVEN, 1, &sifted), 501u);
    Cycle random_cycle = filled(1000);
    const uint64_t gone = sift(random_cycle.get(), DUN_CYCLE_SIFT_RANDOM, 1, &sifted);
    // If each entry goes with a chance of one half, about 500 go with a standard deviation near
    // 16, so these bounds leave about six deviations on either side.
    EXPECT_GT(gone, 400u);
    EXPECT_LT(gone, 600u);
    Cycle empty = filled(300);
    EXPECT_EQ(sift(empty.get(), DUN_CYCLE_SIFT_EMPTY, 10, &sifted), 300u);
    EXPECT_EQ(dun_cycle_get_entry_count(empty.get()), 0u);
    EXPECT_TRUE(sifted);
}

// BlockletIndexFrequency 4: unsampled entries go first; when they are enough nothing the index
// would look up is lost and the sifted flag stays clear.
TEST_F(CycleSift, UnsampledEntriesGoFirstUnderAFrequency) {
    dun_settings_set_integer(settings.get(), DUN_SETTING_BlockletIndexFrequency, 4);
    // Starts as true, so the false expected below has to be written by the sift.
    bool sifted = true;
    Cycle many = filled(1000, 2);   // 500 unsampled
    // 10 percent of 1000 is 100. The 500 unsampled entries cover that, leaving 400 of them and
    // every sampled one.
    EXPECT_EQ(sift(many.get(), DUN_CYCLE_SIFT_LRU, 10, &sifted), 100u);
    EXPECT_FALSE(sifted);
    uint64_t unsampled = 0;
    for (const auto &pair : pairs_of(many.get())) unsampled += (pair.first >> 32 & 3) != 0 ? 1 : 0;
    EXPECT_EQ(unsampled, 400u);

    Cycle few = filled(1000, 20);   // 50 unsampled
    // The 50 unsampled entries are not enough for 100, so 50 sampled ones go as well. That sets
    // the flag, and no unsampled entry may remain.
    EXPECT_EQ(sift(few.get(), DUN_CYCLE_SIFT_FIFO, 10, &sifted), 100u);
    EXPECT_TRUE(sifted);
    for (const auto &pair : pairs_of(few.get())) EXPECT_EQ(pair.first >> 32 & 3, 0u);
}

TEST_F(CycleSift, MergeJoinsAndSiftsOnlyAsFarAsTheThresholdNeeds) {
    // The merge reads the method and strength from the settings itself, so they are set here and
    // not through the sift helper.
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftMethod_, DUN_CYCLE_SIFT_FIFO);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftStrength_, 10);
    Cycle a = filled(400);
    Cycle b(dun_cycle_create(settings.get()));
    dun_cycle_set_number(a.get(), 4);
    dun_cycle_set_mask_bits(a.get(), 3);
    // Clusters from 5000 up cannot meet those of `a`, which are 1 to 400, so the joined set has
    // exactly 700 pairs.
    for (uint32_t i = 0; i < 300; ++i) dun_cycle_insert(b.get(), nullptr, 5000 + i, 0xABCD000000000000 + i * 977);
    auto joined = pairs_of(a.get());
    for (const auto &pair : pairs_of(b.get())) joined.insert(pair);
    bool sifted = true;
    // 400 + 300 is exactly the threshold of 700, and reaching it is allowed: nothing is sifted,
    // and `a` keeps its own number and mask bits.
    dun_cycle_merge(a.get(), b.get(), nullptr, settings.get(), &random, 700, &sifted);
    EXPECT_FALSE(sifted);
    EXPECT_TRUE(pairs_of(a.get()) == joined);
    EXPECT_EQ(dun_cycle_get_number(a.get()), 4u);
    EXPECT_EQ(dun_cycle_get_mask_bits(a.get()), 3u);

    Cycle c = filled(600);
    Cycle d = filled(601);
    // 600 + 601 = 1201 entries, so at least 201 must go to reach 1000. The lower bound of 900
    // catches a merge that throws away much more than it needs to.
    dun_cycle_merge(c.get(), d.get(), nullptr, settings.get(), &random, 1000, &sifted);
    EXPECT_TRUE(sifted);
    EXPECT_LE(dun_cycle_get_entry_count(c.get()), 1000u);
    EXPECT_GE(dun_cycle_get_entry_count(c.get()), 900u);
    // 63 * 42 = 2646 is every slot of the cycle. A threshold has to lie below that, so this one
    // must be refused.
    EXPECT_DEATH(dun_cycle_merge(c.get(), d.get(), nullptr, settings.get(), &random, 63 * 42, &sifted),
                 "Invalid split threshold!");
}

TEST_F(CycleSift, BadSettingsAssert) {
    Cycle cycle = filled(10);
    bool sifted = false;
    // 101 and -1 lie just outside the accepted range of 0 to 100. Each call runs in the death
    // test's child process, so the bad values never reach this fixture's settings.
    EXPECT_DEATH(sift(cycle.get(), DUN_CYCLE_SIFT_FIFO, 101, &sifted), "Sift strength > 100\\.");
    EXPECT_DEATH(sift(cycle.get(), DUN_CYCLE_SIFT_FIFO, -1, &sifted), "Sift strength < 0\\.");
    EXPECT_DEATH(sift(cycle.get(), 0, 10, &sifted), "Unknown sift method\\.");
    EXPECT_DEATH(sift(cycle.get(), 7, 10, &sifted), "Unknown sift method\\.");
    // Cluster 0 means no cluster and is also what unused slots hold, so it must never be stored as
    // an entry.
    EXPECT_DEATH(dun_cycle_insert(cycle.get(), nullptr, 0, 1), "Cluster none\\.");
}

}  // namespace
}  // namespace dunmere_test
