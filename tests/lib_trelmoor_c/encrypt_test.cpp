// Tests of the encryption front end: the AES block of FIPS-197, CBC chaining across calls and
// resets, agreement with the crypto library over long buffers, and failures that are errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using trelmoor_test::RecordingHandler;

// Digits are taken two at a time, so "69c4" gives the bytes 0x69 and 0xc4. The loop looks at both
// characters of a pair before using them, which ends it at the terminator and drops a lone last
// digit. A character that is not a hex digit at the start of a pair makes std::stoi throw.
std::vector<uint8_t> encrypt_from_hex(const char *text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        out.push_back((uint8_t)std::stoi(std::string(text + i, 2), nullptr, 16));
    }
    return out;
}

// The key is 00 01 02 and so on, which for lengths 16 and 32 is the sample key that FIPS-197 uses
// with its example vectors.
std::vector<uint8_t> key_bytes(size_t n) {
    std::vector<uint8_t> key(n);
    for (size_t i = 0; i < n; i++) key[i] = (uint8_t)i;
    return key;
}

// Runs one call on a context the caller keeps, so chaining state left by one run feeds the next.
// The output is exactly as long as the input because no padding is added.
std::vector<uint8_t> run(encrypt_t *context, const std::vector<uint8_t> &input) {
    std::vector<uint8_t> out(input.size());
    // 99 is not the length of an input used here (0, 16 or 32), so a call that leaves the count
    // unwritten fails the check below.
    uint64_t produced = 99;
    errstack_t *failure = encrypt_process(context, input.data(), input.size(), out.data(), out.size(), &produced);
    EXPECT_EQ(failure, nullptr);
    if (failure) es_destroy(failure);
    EXPECT_EQ(produced, input.size());
    return out;
}

struct Fips197Case {
    uint32_t cipher;
    size_t key_length;
    const char *ciphertext;
};

class EncryptFips197 : public ::testing::TestWithParam<Fips197Case> {};

// One block with a zero vector and no padding is exactly the AES block cipher.
TEST_P(EncryptFips197, OneBlockIsTheBlockCipher) {
    const Fips197Case &c = GetParam();
    const std::vector<uint8_t> key = key_bytes(c.key_length);
    const std::vector<uint8_t> plain = encrypt_from_hex("00112233445566778899aabbccddeeff");
    encrypt_t *enc = encrypt_create(c.cipher, ENCRYPT_ENCRYPT, key.data(), key.size());
    EXPECT_EQ(encrypt_key_length(c.cipher), c.key_length);
    EXPECT_EQ(encrypt_get_block_length(enc), 16u);
    EXPECT_TRUE(encrypt_is_encrypting(enc));
    EXPECT_EQ(encrypt_check(enc), nullptr);
    EXPECT_EQ(run(enc, plain), encrypt_from_hex(c.ciphertext));
    encrypt_destroy(enc);

    // The direction is fixed when a context is created, so decrypting needs a second context with
    // the same key.
    encrypt_t *dec = encrypt_create(c.cipher, ENCRYPT_DECRYPT, key.data(), key.size());
    EXPECT_FALSE(encrypt_is_encrypting(dec));
    EXPECT_EQ(run(dec, encrypt_from_hex(c.ciphertext)), plain);
    encrypt_destroy(dec);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, EncryptFips197,
                         ::testing::Values(Fips197Case{ENCRYPT_AES128_CBC, 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                           Fips197Case{ENCRYPT_AES256_CBC, 32, "8ea2b7ca516745bfeafc49904b496089"}));

TEST(Encrypt, ChainContinuesAcrossCallsUntilReset) {
    const std::vector<uint8_t> key = key_bytes(16);
    std::vector<uint8_t> input(32);
    // The largest value is 31 * 7 = 217, so the 32 bytes are distinct and the two blocks differ.
    for (int i = 0; i < 32; i++) input[i] = (uint8_t)(i * 7);
    encrypt_t *one = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_ENCRYPT, key.data(), 16);
    const std::vector<uint8_t> whole = run(one, input);
    encrypt_destroy(one);

    encrypt_t *two = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_ENCRYPT, key.data(), 16);
    const std::vector<uint8_t> first(input.begin(), input.begin() + 16), second(input.begin() + 16, input.end());
    // In CBC the second block is mixed with the ciphertext of the first. The joined halves can
    // equal the one-call result only if the context carries that block from this call to the next.
    std::vector<uint8_t> joined = run(two, first);
    const std::vector<uint8_t> tail = run(two, second);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, whole);
    // After the reset the first block must encrypt as it did at the start of the chain; without
    // it, the block would be mixed with the last ciphertext block.
    encrypt_reset(two);
    EXPECT_EQ(run(two, first), std::vector<uint8_t>(whole.begin(), whole.begin() + 16));
    // Empty input is valid: no error, and a produced count of 0.
    EXPECT_TRUE(run(two, {}).empty());
    encrypt_destroy(two);
}

TEST(Encrypt, AgreesWithTheCryptoLibraryOverLongBuffers) {
    const std::vector<uint8_t> key = key_bytes(32);
    std::vector<uint8_t> input(1 << 20);
    trm_random_t g;
    trm_random_initialise(&g, 11);
    trm_random_fill_fast(&g, input.data(), input.size());
    trm_random_finalise(&g);

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv), 1);
    // The input is 1048576 bytes, or 65536 whole blocks, so with padding off the single update
    // yields the full ciphertext and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> expected(input.size());
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, input.data(), (int)input.size()), 1);
    EVP_CIPHER_CTX_free(ctx);

    // encrypt_buffer works in place, so the input stays untouched in its own vector for the round
    // trip. Each call must start from a zero vector to match the reference and then to undo
    // itself.
    std::vector<uint8_t> buffer = input;
    ASSERT_EQ(encrypt_buffer(ENCRYPT_AES256_CBC, ENCRYPT_ENCRYPT, key.data(), 32, buffer.data(), buffer.size()), nullptr);
    EXPECT_EQ(buffer, expected);
    ASSERT_EQ(encrypt_buffer(ENCRYPT_AES256_CBC, ENCRYPT_DECRYPT, key.data(), 32, buffer.data(), buffer.size()), nullptr);
    EXPECT_EQ(buffer, input);
}

// A failing cipher update is an error: no bytes are reported as produced, and a buffer
// transformed in place is wiped rather than left holding its plaintext.
TEST(Encrypt, FailingUpdateIsAnErrorNeverPlaintext) {
    const std::vector<uint8_t> key = key_bytes(16);
    std::vector<uint8_t> secret(64, 'S');
    encrypt_t *enc = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_ENCRYPT, key.data(), 16);
    std::vector<uint8_t> out(64, 0);
    uint64_t produced = 99;
    // The switch takes no context, so it is not tied to enc: it is set again before the second
    // failing call and put back to 0 at the end for the tests that follow.
    ef_openssl_fail_updates_for_test(1);
    errstack_t *failure = encrypt_process(enc, secret.data(), secret.size(), out.data(), out.size(), &produced);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(produced, 0u);
    es_destroy(failure);
    encrypt_destroy(enc);

    ef_openssl_fail_updates_for_test(1);
    // The first call wrote to a separate output, so secret still holds 64 'S' bytes here and the
    // zeros expected below can only come from this call.
    failure = encrypt_buffer(ENCRYPT_AES128_CBC, ENCRYPT_ENCRYPT, key.data(), 16, secret.data(), secret.size());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(secret, std::vector<uint8_t>(64, 0));
    es_destroy(failure);
    ef_openssl_fail_updates_for_test(0);
}

TEST(Encrypt, MisuseIsAnAssertion) {
    RecordingHandler handler;
    const std::vector<uint8_t> key = key_bytes(32);
    EXPECT_EQ(encrypt_create(0x1234, ENCRYPT_ENCRYPT, key.data(), 32), nullptr);
    // AES-256 needs 32 key bytes and gets 16. The test goes on with the returned context to
    // provoke the next message.
    encrypt_t *enc = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_ENCRYPT, key.data(), 16);
    uint8_t in[20] = {}, out[20];
    uint64_t produced = 0;
    // 20 bytes are one block of 16 and 4 left over. Whether an error stack comes back is left
    // open; only the count of 0 and the message are required.
    errstack_t *failure = encrypt_process(enc, in, 20, out, 20, &produced);
    if (failure) es_destroy(failure);
    EXPECT_EQ(produced, 0u);
    encrypt_destroy(enc);
    // The check returns its complaint as text and does not raise an assertion, which is why three
    // messages are expected and not four.
    EXPECT_EQ(encrypt_check(nullptr), std::string("NULL."));
    const auto m = RecordingHandler::messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Failed switch statement.");
    EXPECT_EQ(m[1], "Key is too short.");
    EXPECT_EQ(m[2], "Input length (20) is not a multiple of block length (16).");
}

// Both arrays start as zeros, so a fill that wrote nothing would leave them equal and fail.
TEST(Encrypt, RandomFillFillsAndDiffers) {
    uint8_t a[64] = {}, b[64] = {};
    encrypt_random_fill(a, sizeof a);
    encrypt_random_fill(b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

}  // namespace
