// Tests of MD5: the published vectors, the direct interface and seals, and the batch on every
// lane path the processor offers, checked against the crypto library's MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using signature_test::hex;
using signature_test::random_bytes;

// The expected value for inputs with no published vector: a one-shot digest from the crypto
// library, as hex so that a mismatch prints readably. Because it shares no code path with the
// calls under test, agreement is evidence of correctness, not just of consistency.
std::string openssl_md5(const void *data, size_t n) {
    uint8_t out[16];
    unsigned len = 0;
    EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
    return hex(out);
}

TEST(Md5, Rfc1321Vectors) {
    struct Row {
        const char *input;
        const char *digest;
    };
    // The 62-character row leaves no room in its first 64-byte block for the 0x80 byte and the
    // 8-byte length, so padding spills into a second block. The 80-character row is one full block
    // plus 16 bytes.
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row &r : rows) {
        uint8_t out[16];
        sf_md5_buffer(r.input, strlen(r.input), out);
        EXPECT_EQ(hex(out), r.digest) << r.input;
    }
    // 1000000 is exactly 15625 blocks of 64, so the last block hashed holds padding alone.
    const std::string million(1000000, 'a');
    uint8_t out[16];
    sf_md5_buffer(million.data(), million.size(), out);
    EXPECT_EQ(hex(out), "7707d6ae4e027c70eea2a935c2296f21");
}

// One state is carried through three finals. Each final must pad and finish without disturbing the
// state, or the next digest, which covers all bytes since init, would come out wrong.
TEST(Md5, DirectInterfaceFinalIsARunningDigest) {
    sf_md5_state_t state;
    sf_md5_init(&state);
    uint8_t out[16];
    sf_md5_update(&state, "ab", 2);
    sf_md5_final(&state, out);
    EXPECT_EQ(hex(out), openssl_md5("ab", 2));
    sf_md5_update(&state, "c", 1);
    sf_md5_final(&state, out);
    EXPECT_EQ(hex(out), "900150983cd24fb0d6963f7d28e17f72");
    // The word's most significant byte goes in first: 0x64 is 'd' and 0x67 is 'g'. Three bytes are
    // already absorbed, so the word also lands at an offset that is not a multiple of four.
    sf_md5_block_u32(&state, 0x64656667);   // "defg"
    sf_md5_final(&state, out);
    EXPECT_EQ(hex(out), openssl_md5("abcdefg", 7));
}

TEST(Md5, Seals) {
    std::vector<uint8_t> block = random_bytes(4096, 9);
    // The seal takes the last 16 bytes of the block and covers the rest: for 4096 bytes, the
    // digest of bytes 0 to 4079 is stored at 4080.
    sf_md5_seal(block.data(), block.size());
    EXPECT_TRUE(sf_md5_sealed_ok(block.data(), block.size()));
    EXPECT_EQ(hex(block.data() + 4080), openssl_md5(block.data(), 4080));
    EXPECT_TRUE(sf_md5_matches(block.data(), 4080, block.data() + 4080));
    block[100] ^= 1;
    EXPECT_FALSE(sf_md5_sealed_ok(block.data(), block.size()));
    // Fifteen bytes cannot hold even the 16-byte digest, so the answer must be false.
    EXPECT_FALSE(sf_md5_sealed_ok(block.data(), 15));
}

// Probes the processor at run time, so a path it lacks yields no test instance instead of a
// failure.
std::vector<int> available_paths() {
    std::vector<int> paths;
    for (int p : {MD5_MANY_SERIAL, MD5_MANY_SSE, MD5_MANY_AVX2, MD5_MANY_AVX512}) {
        if (md5_many_path_available(p)) paths.push_back(p);
    }
    return paths;
}

class Md5Batch : public ::testing::TestWithParam<int> {};

// 1 to 32 records of uneven lengths (either side of the padding boundaries, empty ones, odd
// alignments: every lane count of the widest path), and then many records of very different
// lengths, so that lanes refill while others still run: every digest equals the crypto
// library's.
TEST_P(Md5Batch, EqualsSerialDigests) {
    const int path = GetParam();
    const std::vector<uint8_t> data = random_bytes(70000, 1182);
    // 55 bytes plus 0x80 and the 8-byte length fill one block exactly, while 56 need a second; 119
    // and 120 are the same pair one block later.
    const uint64_t lengths[32] = {21,  447, 449, 448, 512, 513,  0,    55,   56,   63,  64,    119, 120, 16384, 16385, 40000,
                                  1,   2,   65,  127, 128, 129,  191,  192,  4095, 4096, 4097, 300, 33,  8191,  17000, 640};
    for (uint64_t k = 1; k <= 32; k++) {
        // Records hold raw pointers into this vector, so it gets its full size first and must not
        // be resized before the digests are checked.
        std::vector<std::array<uint8_t, 16>> digests(k);
        std::vector<sg_many_record_t> records(k);
        for (uint64_t i = 0; i < k; i++) {
            // Steps of 7 bytes reach every alignment modulo 8. The inputs overlap, which is
            // harmless as they are only read; the furthest end is 77 + 40000, well inside the
            // 70000 bytes.
            records[i] = {data.data() + i * 7, lengths[i], digests[i].data()};
        }
        md5_many_with(path, records.data(), k);
        for (uint64_t i = 0; i < k; i++) {
            ASSERT_EQ(hex(digests[i].data()), openssl_md5(data.data() + i * 7, lengths[i])) << k << " " << i;
        }
    }
    trm_random_t g;
    trm_random_initialise(&g, 5);
    const uint64_t count = 300;   // more than one slice of 256
    std::vector<std::array<uint8_t, 16>> digests(count);
    std::vector<sg_many_record_t> records(count);
    std::vector<std::pair<uint64_t, uint64_t>> spans(count);
    for (uint64_t i = 0; i < count; i++) {
        // A draw of 1 gives an empty record, and a draw of 30000 gives 29999 bytes.
        const uint64_t length = trm_random_uniform(&g, 30000) - 1;
        // The bound depends on the length just drawn, so length must come first. A draw equal to
        // the bound puts the end of the span at byte 69999, still within the data.
        const uint64_t start = trm_random_uniform(&g, data.size() - length) - 1;
        // Kept apart from the records so that the check below does not depend on what the batch
        // call leaves in them.
        spans[i] = {start, length};
        records[i] = {data.data() + start, length, digests[i].data()};
    }
    trm_random_finalise(&g);
    md5_many_with(path, records.data(), count);
    for (uint64_t i = 0; i < count; i++) {
        ASSERT_EQ(hex(digests[i].data()), openssl_md5(data.data() + spans[i].first, spans[i].second)) << i;
    }
}

// The path constant itself is the index, so the MD5_MANY values must run from 0 to 3 in this
// order, and a new path needs a name here as well as an entry in available_paths.
std::string path_name(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"serial", "sse", "avx2", "avx512"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, Md5Batch, ::testing::ValuesIn(available_paths()), path_name);

// The widest path is tested above only where it runs; say so where it does not.
TEST(Md5, Avx512PathRunsWhereTheProcessorHasIt) {
    if (!md5_many_path_available(MD5_MANY_AVX512)) {
        GTEST_SKIP() << "no AVX-512 here (or the operating system does not save its registers): the 512-bit "
                        "lane path is not tested on this machine";
    }
    EXPECT_EQ(md5_many_best_path(), MD5_MANY_AVX512);
}

// Enters through sg_many, which takes an algorithm and no path. The 64 records are equal and
// adjacent, so lanes finish together, unlike the uneven batches above.
TEST(Md5, SignatureBatchUsesTheBestPath) {
    EXPECT_TRUE(md5_many_path_available(md5_many_best_path()));
    const std::vector<uint8_t> data = random_bytes(64 * 16384, 4);
    std::vector<std::array<uint8_t, 16>> digests(64);
    std::vector<sg_many_record_t> records(64);
    for (int i = 0; i < 64; i++) {
        records[i] = {data.data() + i * 16384, 16384, digests[i].data()};
    }
    sg_many(SG_MD5, records.data(), records.size());
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(hex(digests[i].data()), openssl_md5(data.data() + i * 16384, 16384));
    }
}

}  // namespace
