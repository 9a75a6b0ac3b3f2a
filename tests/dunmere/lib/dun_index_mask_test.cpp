// The index key's mask, frequency sample and filter bits.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_index_mask.h"

namespace {

struct MaskCase {
    uint64_t value;
    uint32_t bits;
    uint64_t kept;
};

TEST(IndexMask, KeepsTheTopBits) {
    // Twelve bits keep the first three hex digits, 0x012, and one bit keeps only bit 63. Zero bits
    // is an edge case, as shifting a 64-bit value by 64 is undefined.
    const MaskCase cases[] = {
        {~uint64_t{0}, 4, 0xF000000000000000},
        {~uint64_t{0}, 0, 0},
        {0x123456789ABCDEF0, 1, 0},
        {0x923456789ABCDEF0, 1, 0x8000000000000000},
        {~uint64_t{0}, 32, 0xFFFFFFFF00000000},
        {0x0123456789ABCDEF, 12, 0x0120000000000000},
    };
    for (const MaskCase &c : cases) EXPECT_EQ(dun_index_mask_apply(c.value, c.bits), c.kept) << c.bits;
    // 32 is the highest count accepted, so a mask never reaches into the key's low half.
    EXPECT_DEATH(dun_index_mask_apply(~uint64_t{0}, 33), "Hash mask bit count too high\\.");
}

TEST(IndexMask, FrequencySampleAndSplitOfTheLowHalf) {
    // The argument is the frequency less one: 7 takes three bits, leaving 32 - 3 = 29.
    EXPECT_EQ(dun_index_mask_max_bits(7), 29u);
    EXPECT_EQ(dun_index_mask_max_bits(0), 32u);
    EXPECT_EQ(dun_index_mask_max_bits(255), 24u);
    // BlockletIndexFrequency 8: only keys whose high half ends in binary 000 are sampled.
    EXPECT_FALSE(dun_index_key_is_unsampled(7, 0x0000000800000000));
    // 9 & 7 is 1, not 0.
    EXPECT_TRUE(dun_index_key_is_unsampled(7, 0x0000000900000000));
    EXPECT_TRUE(dun_index_key_is_unsampled(7, 0x0000000400000000));
    EXPECT_FALSE(dun_index_key_is_unsampled(0, 0xFFFFFFFFFFFFFFFF));
    // 0xD & 7 = 5.
    EXPECT_EQ(dun_index_key_frequency_bits(0x0000000D00000000, 7), 5u);
    EXPECT_EQ(dun_index_key_bucket_bits(0x1234567887654321), 0x87654321u);
    // The low half splits into its top 4 bits and the remaining 28.
    EXPECT_EQ(dun_index_key_run_bits(0xA1234567), 0xAu);
    EXPECT_EQ(dun_index_key_hash_bits(0xA1234567), 0x01234567u);
}

}  // namespace
