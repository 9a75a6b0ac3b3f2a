// Tests of the digests beyond their check values: FIPS vectors, iterated hashing, file
// digests, the test hashes and the playback signature's source of recorded hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/sf_internal.h"
#include "lib_trelmoor_c/sf_playback.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_mocklet.h"
#include "tests/lib_trelmoor_c/signature_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using trelmoor_test::RecordingHandler;

using signature_test::hex;

std::string digest_hex(uint32_t number, const std::string &input) {
    uint8_t out[SG_MAX_WIDTH];
    sgf_t *sg = sg_create(number);
    sg_digest(sg, input.data(), input.size(), out);
    const uint64_t w = sg_width(sg);
    sg_destroy(sg);
    return hex(out, w);
}

TEST(Digest, FipsVectors) {
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string million(1000000, 'a');
    EXPECT_EQ(digest_hex(SG_SHA1, two_blocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(digest_hex(SG_SHA1, million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(digest_hex(SG_SHA256, two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_hex(SG_SHA256, million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(digest_hex(SG_MD4, "message digest"), "d9130a8164549fe818874806e1c7014b");
    EXPECT_EQ(digest_hex(SG_MD2, "message digest"), "ab4f496bfb2a530b219ff33031fe06b0");
}

// "sha256" against the crypto library's one-call digest, on lengths either side of the padding
// boundaries, whole and odd block sizes and 1 MiB, fed whole and in uneven pieces.
TEST(Digest, Sha256EqualsTheCryptoLibrary) {
    const std::vector<uint8_t> data = signature_test::random_bytes((1 << 20) + 64, 2323);
    sgf_t *sg = sg_create(SG_SHA256);
    for (uint64_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4096, 16383, 16384, 16385, 1 << 20}) {
        uint8_t expected[32], got[32];
        unsigned width = 0;
        EVP_Digest(data.data() + 3, n, expected, &width, EVP_sha256(), nullptr);
        sg_digest(sg, data.data() + 3, n, got);
        ASSERT_EQ(hex(got, 32), hex(expected, 32)) << n;
        sg_reset(sg);
        for (uint64_t at = 0, piece = 1; at < n; at += piece, piece = piece * 3 % 97 + 1) {
            sg_block(sg, data.data() + 3 + at, std::min(piece, n - at));
        }
        sg_final(sg, got);
        ASSERT_EQ(hex(got, 32), hex(expected, 32)) << n << " in pieces";
    }
    sg_destroy(sg);
}

TEST(Digest, Sha1InstructionsEqualThePortableCompression) {
    if (!sf_sha1_instructions_available()) GTEST_SKIP() << "no SHA instructions";
    const std::vector<uint8_t> data = signature_test::random_bytes(64 * 100, 21);
    uint32_t a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5};
    sf_sha1_compress_portable(a, data.data(), 100);
    sf_sha1_compress_instructions(b, data.data(), 100);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 5), std::vector<uint32_t>(b, b + 5));
}

TEST(Digest, IteratedHashing) {
    uint8_t once[20], twice[20], again[20];
    cryptmisc_iterated_sha1("abc", 3, 1, once);
    EXPECT_EQ(hex(once, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    cryptmisc_iterated_sha1("abc", 3, 2, twice);
    EXPECT_EQ(hex(twice, 20), digest_hex(SG_SHA1, std::string(reinterpret_cast<char *>(once), 20)));
    cryptmisc_iterated_hash(SG_SHA1, "abc", 3, 2, again);
    EXPECT_EQ(hex(again, 20), hex(twice, 20));

    uint8_t s256[32];
    cryptmisc_iterated_sha256("abc", 3, 1, s256);
    EXPECT_EQ(hex(s256, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    RecordingHandler handler;
    cryptmisc_iterated_sha1("abc", 3, 0, once);
    EXPECT_EQ(RecordingHandler::messages().front(), "\"times\" parameter must be greater than 0.");
}

TEST(Digest, HashFile) {
    kestran::test::TempDir dir;
    const std::string empty = dir.path() + "/empty", big = dir.path() + "/big";
    kestran::test::write_file(empty, "");
    std::string content(5 * 1024 * 1024 + 3, 'x');   // more than two pieces of 2 MiB
    for (size_t i = 0; i < content.size(); i += 4097) content[i] = (char)i;
    kestran::test::write_file(big, content);

    uint8_t out[16];
    ASSERT_EQ(cryptmisc_hash_file(empty.c_str(), SG_MD5, out), nullptr);
    EXPECT_EQ(hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_EQ(cryptmisc_hash_file(big.c_str(), SG_MD5, out), nullptr);
    EXPECT_EQ(hex(out, 16), digest_hex(SG_MD5, content));

    uint8_t untouched[16];
    memset(untouched, 0xAB, 16);
    errstack_t *failure = cryptmisc_hash_file((dir.path() + "/missing").c_str(), SG_MD5, untouched);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(es_get_code(failure), TRM_ERROR_NOT_FOUND);
    es_destroy(failure);
    EXPECT_EQ(untouched[0], 0xAB);
}

TEST(Digest, IntPower) {
    EXPECT_EQ(misc_int_power(10, 3), 1000u);
    EXPECT_EQ(misc_int_power(2, 32), 0u);
    EXPECT_EQ(misc_int_power(7, 0), 1u);
    EXPECT_EQ(misc_int_power(3, 21), 10460353203ull % 4294967296ull);
}

TEST(Digest, CollisionHashesShareWhatTheirNameSays) {
    // Inputs whose MD5 digests share their first two bytes collide under "collision".
    const std::string a = digest_hex(SG_MD5, "abc");
    const std::string c = digest_hex(SG_COLLISION, "abc");
    EXPECT_EQ(c, a.substr(0, 4) + std::string(28, '0'));
    const std::string p = digest_hex(SG_PARTIAL_COLLISION, "abc");
    EXPECT_EQ(p.substr(16), a.substr(16));
    std::string repeated;
    for (int i = 0; i < 8; i++) repeated += a.substr(16, 2);   // byte 8 of the MD5 digest
    EXPECT_EQ(p.substr(0, 16), repeated);
}

// A stand-in reader: a record is a playback blocklet when it starts with "PB" and holds 16
// name bytes after it; the real reader is the playback record reader, put back at the end.
bool simulate_flag = false;
bool test_get_hash(const void *record, uint64_t length, uint8_t *hash, uint64_t width) {
    const auto *p = static_cast<const uint8_t *>(record);
    if (length < 2 + width || p[0] != 'P' || p[1] != 'B') return false;
    memcpy(hash, p + 2, width);
    return true;
}
bool test_simulating() { return simulate_flag; }

TEST(Digest, PlaybackMd5UsesRecordedHashes) {
    std::string blocklet = "PB0123456789abcdef" + std::string(600, 'z');
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, blocklet), digest_hex(SG_MD5, blocklet)) << "not a playback record: plain MD5";
    sf_playback_set_source(test_get_hash, test_simulating);
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, blocklet), hex(reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16));
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, "abc"), "900150983cd24fb0d6963f7d28e17f72");

    // Two block calls: the flag reflects the last call only, and MD5 saw only the second part.
    sgf_t *sg = sg_create(SG_PLAYBACK_MD5);
    sg_block(sg, "xyz", 3);
    sg_block(sg, blocklet.data(), blocklet.size());
    EXPECT_EQ(std::string(sg_hex_result(sg)), "30313233343536373839616263646566");
    sg_block(sg, "q", 1);
    std::string md5_xyzq = digest_hex(SG_MD5, "xyzq");
    for (char &ch : md5_xyzq) ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(std::string(sg_hex_result(sg)), md5_xyzq);
    sg_destroy(sg);

    // The batch: MD5 for every record, then the recorded hash for playback blocklets.
    uint8_t d0[16], d1[16];
    sg_many_record_t records[2] = {{"abc", 3, d0}, {blocklet.data(), blocklet.size(), d1}};
    sg_many(SG_PLAYBACK_MD5, records, 2);
    EXPECT_EQ(hex(d0, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(d1, 16), "30313233343536373839616263646566");
    sf_playback_set_source(trm_mocklet_get_hash, trm_mocklet_simulating);
}

}  // namespace
