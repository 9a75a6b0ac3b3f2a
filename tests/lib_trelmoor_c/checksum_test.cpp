// Tests of the CRC engines and the checksums: table paths against the processor's paths and
// against zlib at every length and alignment, CRC combination, and the one-call forms.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using signature_test::random_bytes;

// True only when every bit of the mask is set, so a mask joining two features asks for both; a
// processor with SSE but no PCLMULQDQ gives false.
bool has(uint32_t bits) { return (cpu_features() & bits) == bits; }

TEST(Crc32, EnginesEqualZlibAtEveryLengthAndAlignment) {
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 1);
    const bool clmul = has(CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ);
    for (uint64_t offset = 0; offset < 16; offset++) {
        // Every length up to 300 is tried, then steps of 37 up to 596. The furthest byte read is
        // at 15 + 596, well inside the 4160 bytes of data.
        for (uint64_t n = 0; n <= 600; n += (n < 300 ? 1 : 37)) {
            const uint8_t *p = data.data() + offset;
            const uint32_t expected = (uint32_t)crc32_z(0, p, n);
            ASSERT_EQ(sf_crc32_table_update(0, p, n), expected) << offset << " " << n;
            // The guard is needed because running an instruction the processor lacks would end the
            // whole test program.
            if (clmul) { ASSERT_EQ(sf_crc32_clmul_update(0, p, n), expected) << offset << " " << n; }
            ASSERT_EQ(trm_crc32_buffer(p, n), expected);
        }
    }
    // Continuing from a CRC, and a long buffer through both engines.
    const uint32_t head = (uint32_t)crc32_z(0, data.data(), 1000);
    const uint32_t whole = (uint32_t)crc32_z(0, data.data(), data.size());
    // The finished CRC of the first 1000 bytes goes in as the start value, so both engines must
    // take and return values in zlib's form, not a raw register.
    EXPECT_EQ(sf_crc32_table_update(head, data.data() + 1000, data.size() - 1000), whole);
    if (clmul) { EXPECT_EQ(sf_crc32_clmul_update(head, data.data() + 1000, data.size() - 1000), whole); }
}

TEST(Crc32c, TableEqualsInstructionAndKnownValues) {
    // The standard CRC-32C check values; the one-call form writes their complement.
    EXPECT_EQ(sf_crc32c_table_update(0, "123456789", 9), 0xE3069283u);
    // Zero bytes leave a register that starts at zero unchanged, so this value can only come out
    // if the initial inversion is done.
    const std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(sf_crc32c_table_update(0, zeros.data(), 32), 0x8A9136AAu);
    // The complement worked through: E3 06 92 83 becomes 1C F9 6D 7C.
    EXPECT_EQ(trm_crc32c_buffer("123456789", 9), 0x1CF96D7Cu);
    // An empty input may be a null pointer. Its CRC is 0, and the complement of that is
    // 4294967295.
    EXPECT_EQ(trm_crc32c_buffer(nullptr, 0), 4294967295u);

    const std::vector<uint8_t> data = random_bytes(2048 + 16, 2);
    // The skip stands after the table checks, so those still run on a processor without the
    // instruction.
    if (!has(CPU_FEATURE_SSE42)) GTEST_SKIP() << "no CRC-32C instruction";
    EXPECT_EQ(sf_crc32c_sse42_update(0, "123456789", 9), 0xE3069283u);
    for (uint64_t offset = 0; offset < 16; offset++) {
        for (uint64_t n = 0; n <= 300; n++) {
            const uint8_t *p = data.data() + offset;
            // The start value 7 makes this a comparison of continued CRCs as well; at length 0
            // nothing is read.
            ASSERT_EQ(sf_crc32c_sse42_update(7, p, n), sf_crc32c_table_update(7, p, n)) << offset << " " << n;
        }
    }
}

TEST(Crc32, Combine) {
    // The second CRC starts afresh and knows nothing of the first. Combining needs only the second
    // part's length, and must give the CRC of "123456789".
    const uint32_t a = trm_crc32_buffer("1234", 4), b = trm_crc32_buffer("56789", 5);
    EXPECT_EQ(trm_crc32_combine(a, b, 5), 0xCBF43926u);
    // With length zero the second CRC is ignored, although here it is not that of an empty text.
    EXPECT_EQ(trm_crc32_combine(a, b, 0), a);
    const std::vector<uint8_t> data = random_bytes(100000, 3);
    for (uint64_t cut : {1ul, 17ul, 4096ul, 65537ul, 99999ul}) {
        const uint32_t x = trm_crc32_buffer(data.data(), cut);
        const uint32_t y = trm_crc32_buffer(data.data() + cut, data.size() - cut);
        EXPECT_EQ(trm_crc32_combine(x, y, data.size() - cut), trm_crc32_buffer(data.data(), data.size())) << cut;
    }
    // Any checksums and lengths, up to lengths no buffer has, as zlib combines them.
    std::mt19937_64 random(11);
    // Combining is arithmetic on two CRCs and a length, so random words serve without any data
    // behind them. The largest length still fits zlib's signed 64-bit type.
    for (uint64_t length : {1ull, 2ull, 3ull, 8ull, 255ull, 256ull, 9973ull, 262144ull, 0xFFFFFFFFull, 0x100000001ull,
                            0x123456789Aull, (1ull << 62) + 12345}) {
        for (int round = 0; round < 20; ++round) {
            const uint32_t x = static_cast<uint32_t>(random()), y = static_cast<uint32_t>(random());
            ASSERT_EQ(trm_crc32_combine(x, y, length),
                      static_cast<uint32_t>(crc32_combine64(x, y, static_cast<z_off64_t>(length))))
                << length;
        }
    }
}

TEST(Crc32, ExtraCheckText) {
    const char text[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(trm_crc32_buffer(text, sizeof text - 1), 0x171A3F5Fu);
}

TEST(Checksums, SumsOverLongInputsWrapAsTheirWidths) {
    // 70,000 bytes of 0xFF: the sum 17,850,000 = 0x01105E90.
    const std::vector<uint8_t> ff(70000, 0xFF);
    uint8_t out[8];
    struct Row {
        uint32_t number;
        std::vector<uint8_t> expected;
    };
    // Each sum keeps the low bytes of 0x01105E90, highest byte first: one byte leaves 90, two
    // leave 5E 90. SG_LEN gives the byte count, 70,000 = 0x11170, in eight bytes.
    const Row rows[] = {{SG_SUM1, {0x90}}, {SG_SUM2, {0x5E, 0x90}}, {SG_SUM4, {0x01, 0x10, 0x5E, 0x90}},
                        {SG_LEN, {0, 0, 0, 0, 0, 0x01, 0x11, 0x70}}};
    for (const Row &r : rows) {
        sgf_t *sg = sg_create(r.number);
        sg_digest(sg, ff.data(), ff.size(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + r.expected.size()), r.expected) << sg_nickname(sg);
        sg_destroy(sg);
    }
}

TEST(Checksums, InternetChecksumAtOddSplits) {
    // Every split point of "123456789", odd ones included, gives F62A.
    for (int cut = 0; cut <= 9; cut++) {
        sgf_t *sg = sg_create(SG_IPC);
        const char *text = "123456789";
        // The sum runs over 16-bit words, so an odd cut leaves half a word that the next block
        // must complete. 3132 + 3334 + 3536 + 3738 + 3900 = 109D4; folding the carry gives 09D5,
        // whose complement is F62A. Cuts 0 and 9 pass an empty block.
        sg_block(sg, text, cut);
        sg_block(sg, text + cut, 9 - cut);
        EXPECT_STREQ(sg_hex_result(sg), "F62A") << cut;
        sg_destroy(sg);
    }
}

TEST(CpuFeatures, WordIsStableAndUsesOnlyItsBits) {
    const uint32_t word = cpu_features();
    EXPECT_EQ(word, cpu_feature_probe());
    EXPECT_EQ(word, cpu_features());
    // Feature bits lie in the low twelve; a new flag above them needs a wider mask here.
    EXPECT_EQ(word & ~0xFFFu, 0u);
    EXPECT_TRUE(word & CPU_FEATURE_SSE2) << "every x86-64 processor has SSE2";
}

}  // namespace
