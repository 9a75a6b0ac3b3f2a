// The Bloom filter of Hybrid cycles: its size by split threshold, the bit positions a key sets,
// no false negatives, rebuilding from a cycle, compressed runs and misuse.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dunmere/lib/dun_bitmap.h"
#include "dunmere/lib/dun_cycle.h"
#include "lib_trelmoor_c/bitmap.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

// Checks the Bloom filter's size, the exact bits a key sets, and its answers before and after a
// rebuild. Settings are completed first; Filter then initialises from them and a split threshold,
// and finalises on leaving scope. Keys enter directly or through a cycle, whose contents replace
// the filter's own on a rebuild. Plain filters are also read bit by bit, compressed ones through
// their runs, and the last test covers calls that end the process.
struct Filter {
    explicit Filter(const dun_settings_t *settings, uint64_t threshold) {
        dun_bitmap_initialise(&filter, settings, threshold);
    }
    ~Filter() { dun_bitmap_finalise(&filter); }
    dun_bitmap_t filter;
};

// Counts bits from the top of each byte: position 128501 is byte 16062 with remainder 5, so mask
// 0x04. Works on a plain filter only, and reads the memory itself so that the check does not lean
// on dun_bitmap_test.
bool plain_bit(const dun_bitmap_t &filter, uint32_t position) {
    return (static_cast<const uint8_t *>(filter.data)[position / 8] & (0x80u >> (position % 8))) != 0;
}

// With the default settings the split thresholds run from 45 % to 90 % of 42966 entries, and
// the filters from 36864 to 73728 bytes, averaging BitmapSize_.
TEST(BloomFilter, SizeFollowsTheSplitThreshold) {
    Settings settings = new_settings();
    const uint64_t capacity = dun_index_cycle_capacity(settings.get());
    ASSERT_EQ(capacity, 42966u);
    // Size grows in proportion to the threshold: 45 % gives 19334 entries and 36864 bytes, 90 %
    // gives 38669 and twice the bytes. Adding 50 before dividing rounds the third to the nearest
    // entry, 28787.
    const struct {
        uint64_t threshold;
        uint32_t bytes;
    } cases[] = {{45 * capacity / 100, 36864}, {90 * capacity / 100, 73728}, {(67 * capacity + 50) / 100, 54886}};
    for (const auto &c : cases) {
        Filter f(settings.get(), c.threshold);
        EXPECT_EQ(f.filter.bits_per_run, c.bytes * 8) << c.threshold;
        EXPECT_EQ(dun_bitmap_get_memory_size(&f.filter), c.bytes + 32u);
        EXPECT_EQ(f.filter.bits_per_key, 9);
        EXPECT_EQ(f.filter.run_count, 1);
    }
}

// Positions of fixed keys in a filter of 36864 bytes (294912 bits), from the filter's hash of
// the key's low 28 bits.
TEST(BloomFilter, KeysSetTheirPositionsAndNoOthers) {
    Settings settings = new_settings();
    Filter f(settings.get(), 45 * dun_index_cycle_capacity(settings.get()) / 100);
    ASSERT_EQ(f.filter.bits_per_run, 294912u);
    // For key 1 the positions advance by 128500 modulo 294912: after 257001 comes 385501 - 294912
    // = 90589.
    const struct {
        uint64_t key;
        std::vector<uint32_t> positions;
    } cases[] = {
        {1, {1, 128501, 257001, 90589, 219089, 52677, 181177, 14765, 143265}},
        {0xDEADBEEF, {16111, 139083, 98215, 221187, 49247, 8379, 131351, 90483, 213455}},
        // Only the low 28 bits count: the high half and bits 31-28 change nothing.
        {0x123456789ABCDEF0, {253680, 48813, 138858, 228903, 24036, 114081, 40286, 130331, 220376}},
        {0xFFFFFFFF0ABCDEF0, {253680, 48813, 138858, 228903, 24036, 114081, 40286, 130331, 220376}},
    };
    for (const auto &c : cases) {
        dun_bitmap_t &filter = f.filter;
        // The cases share one filter. The last two keys set the same bits, so without clearing,
        // the fourth would test true before it is set.
        memset(filter.data, 0, filter.bits_per_run / 8);
        EXPECT_FALSE(dun_bitmap_test(&filter, c.key));
        dun_bitmap_set(&filter, c.key);
        EXPECT_TRUE(dun_bitmap_test(&filter, c.key));
        uint32_t set = 0;
        for (uint32_t p = 0; p < filter.bits_per_run; ++p) set += plain_bit(filter, p) ? 1 : 0;
        EXPECT_EQ(set, c.positions.size()) << std::hex << c.key;
        for (uint32_t p : c.positions) EXPECT_TRUE(plain_bit(filter, p)) << std::hex << c.key << " " << std::dec << p;
    }
}

// Plain and compressed (RLC, Velk) filters: every key set tests true, and a rebuild from a
// cycle forgets most keys that left it.
TEST(BloomFilter, NoFalseNegativesAndRebuildForgetsRemovedKeys) {
    for (int64_t compression : {0, 1, 2}) {
        SCOPED_TRACE(compression);
        Settings settings = cycle_settings(63);
        dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapCompressionFunction_, compression);
        dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapSize_, 16384);
        // A plain filter refuses 2 runs, as the misuse test shows, so only compressed ones are
        // split.
        if (compression != 0) dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapRunsPerCycle_, 4);
        Filter f(settings.get(), dun_index_cycle_capacity(settings.get()) / 2);
        // The fixed seed gives the same keys on every run and for each compression, so the limit
        // on false positives below is repeatable.
        std::mt19937_64 random(51);
        std::vector<uint64_t> keys(1000);
        for (uint64_t &key : keys) key = random();
        for (uint64_t key : keys) dun_bitmap_set(&f.filter, key);
        for (uint64_t key : keys) ASSERT_TRUE(dun_bitmap_test(&f.filter, key));

        Cycle cycle(dun_cycle_create(settings.get()));
        constexpr size_t kept = 50;
        for (size_t i = 0; i < kept; ++i) dun_cycle_insert(cycle.get(), nullptr, static_cast<uint32_t>(i + 1), keys[i]);
        CapturedLog log;
        dun_bitmap_rebuild(&f.filter, log.get(), cycle.get());
        for (size_t i = 0; i < kept; ++i) ASSERT_TRUE(dun_bitmap_test(&f.filter, keys[i]));
        size_t passing = 0;
        for (size_t i = kept; i < keys.size(); ++i) passing += dun_bitmap_test(&f.filter, keys[i]) ? 1 : 0;
        // A forgotten key may still pass when others happen to set all its bits, so a few of the
        // 950 are allowed.
        EXPECT_LT(passing, 10u);
        if (compression != 0) {
            for (uint32_t run = 0; run < 4; ++run) EXPECT_TRUE(bitmap_is_compressed(dun_bitmap_get_run(&f.filter, run)));
            EXPECT_LT(dun_bitmap_get_memory_size(&f.filter), 16384u / 2);
            // Set while compressed, and still found.
            dun_bitmap_set(&f.filter, keys[kept]);
            EXPECT_TRUE(dun_bitmap_test(&f.filter, keys[kept]));
        }
        EXPECT_TRUE(log.lines().empty());
    }
}

// A run too dense to compress stays plain and says so.
TEST(BloomFilter, DenseRunStaysPlainWithAWarning) {
    Settings settings = cycle_settings(63);
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapCompressionFunction_, 1);
    // 512 bytes are 4096 bits, while 1000 keys at nine bits each, as with the default settings,
    // would set bits 9000 times, leaving few clear for compression to gain from.
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapSize_, 512);
    Filter f(settings.get(), dun_index_cycle_capacity(settings.get()) / 2);
    Cycle cycle(dun_cycle_create(settings.get()));
    // The multiplier is odd, so the products stay distinct even in the low 28 bits that the filter
    // hashes.
    for (uint32_t i = 1; i <= 1000; ++i) dun_cycle_insert(cycle.get(), nullptr, i, uint64_t{i} * 0x9E3779B97F4A7C15);
    CapturedLog log;
    dun_bitmap_rebuild(&f.filter, log.get(), cycle.get());
    EXPECT_FALSE(bitmap_is_compressed(dun_bitmap_get_run(&f.filter, 0)));
    EXPECT_EQ(log.level_of("Couldn't compress bitmap run. Perhaps the index is too dense?"), LOG_LEVEL_WARNING);
    for (uint32_t i = 1; i <= 1000; ++i) ASSERT_TRUE(dun_bitmap_test(&f.filter, uint64_t{i} * 0x9E3779B97F4A7C15));
}

TEST(BloomFilter, MisuseAsserts) {
    Settings settings = new_settings();
    const uint64_t threshold = dun_index_cycle_capacity(settings.get()) / 2;
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapRunsPerCycle_, 2);
    // Not a Filter: initialising dies in the child process only, so here nothing is ever set up to
    // finalise.
    dun_bitmap_t filter;
    EXPECT_DEATH(dun_bitmap_initialise(&filter, settings.get(), threshold), "Bad run count\\.");
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapCompressionFunction_, 1);
    // 17 runs are numbered up to 16, which needs a fifth bit.
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapRunsPerCycle_, 17);
    EXPECT_DEATH(dun_bitmap_initialise(&filter, settings.get(), threshold),
                 "DUN_INDEX_MASK_RUN_BITS too small for run count\\.");
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapCompressionFunction_, 0);
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapRunsPerCycle_, 1);
    Filter plain(settings.get(), threshold);
    EXPECT_DEATH(dun_bitmap_get_run(&plain.filter, 0), "Bitmap is not compressed\\.");
    EXPECT_DEATH(dun_bitmap_run_of(&plain.filter, 1), "Only compressed bitmaps have runs\\.");
}

}  // namespace
}  // namespace dunmere_test
