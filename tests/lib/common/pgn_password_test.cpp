// Protected ("Enc:") passwords with a key pair made for this test program: the lengths of
// the protected text, round trips through memory and key files, and the refusals - each a
// std::runtime_error with its own text, none carrying the password or the key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/evp.h>

#include "inc/common/pgn_password.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using kestran::test::write_file;
namespace pw = pgn::password;

// A generated RSA pair in the PEM forms the plug-in reads.
struct PemPair {
    std::string private_pkcs1;   // "RSA PRIVATE KEY"
    std::string private_pkcs8;   // "PRIVATE KEY"
    std::string public_pkcs1;    // "RSA PUBLIC KEY"
    std::string public_spki;     // "PUBLIC KEY"
};

std::string pem_of(EVP_PKEY *key, int selection, const char *structure) {
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    unsigned char *data = nullptr;
    size_t length = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot write a test key");
    std::string pem(reinterpret_cast<char *>(data), length);
    OPENSSL_free(data);
    return pem;
}

PemPair make_pair(unsigned bits) {
    EVP_PKEY *key = EVP_RSA_gen(bits);
    if (key == nullptr) throw std::runtime_error("cannot generate a test key");
    PemPair pair{pem_of(key, EVP_PKEY_KEYPAIR, "type-specific"), pem_of(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo"),
                 pem_of(key, EVP_PKEY_PUBLIC_KEY, "type-specific"),
                 pem_of(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo")};
    EVP_PKEY_free(key);
    return pair;
}

// The 4096-bit pair of this program, made once: generating one takes seconds.
const PemPair &pair4096() {
    static const PemPair pair = make_pair(4096);
    return pair;
}

std::string encrypt(const std::string &public_pem, const std::string &password) {
    return password_encrypt(public_pem.size(), public_pem.data(), password.size(), password.data());
}
std::string decrypt(const std::string &private_pem, const std::string &text) {
    return password_decrypt(private_pem.size(), private_pem.data(), text);
}

// The text of the runtime_error that `f` throws; fails the test when it throws nothing.
template <typename F>
std::string refusal(F f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error";
    return "";
}

TEST(ProtectedPassword, PrefixDecidesWhatIsProtected) {
    const struct {
        const char *text;
        bool is;
    } table[] = {{"Enc:x", true}, {"Enc:", true}, {"enc:x", false}, {"ENC:x", false}, {"Enc", false}, {"", false}};
    for (const auto &row : table) EXPECT_EQ(password_is_encrypted(row.text), row.is) << row.text;
}

TEST(ProtectedPassword, RoundTripsWithA4096BitPair) {
    const PemPair &keys = pair4096();
    const struct {
        std::string password;
        size_t c_length;
    } table[] = {
        {"", 24},                                  // one block of padding
        {"0123456789abcdef", 44},                  // a whole block, then one of padding
        {"appliance password", 44},
        {std::string("nul\0inside", 10), 24},      // bytes, not a C string
        {std::string(200, '\xe9'), 4 * ((208 + 2) / 3)},
    };
    for (const auto &row : table) {
        const std::string text = encrypt(keys.public_pkcs1, row.password);
        ASSERT_TRUE(password_is_encrypted(text));
        ASSERT_EQ(text.size(), 4 + 684 + 1 + row.c_length) << row.password;
        EXPECT_EQ(text[4 + 684], '|');
        EXPECT_EQ(decrypt(keys.private_pkcs1, text), row.password);
    }

    // Fresh key and IV every time: two texts of one password differ, and both decrypt.
    const std::string first = encrypt(keys.public_pkcs1, "same");
    const std::string second = encrypt(keys.public_pkcs1, "same");
    EXPECT_NE(first, second);
    EXPECT_NE(first.substr(4 + 684), second.substr(4 + 684)) << "the encrypted passwords differ too";
    EXPECT_EQ(decrypt(keys.private_pkcs1, second), "same");

    // The generic PEM forms serve as well, and so do key files.
    EXPECT_EQ(decrypt(keys.private_pkcs8, encrypt(keys.public_spki, "generic")), "generic");
    TempDir dir{"kestran-password"};
    write_file(dir / "private.pem", keys.private_pkcs1);
    write_file(dir / "public.pem", keys.public_pkcs1);
    EXPECT_EQ(password_decrypt_file(dir / "private.pem", password_encrypt_file(dir / "public.pem", "from files")),
              "from files");
}

TEST(ProtectedPassword, RefusalsRaiseTheirTexts) {
    const PemPair &keys = pair4096();
    const PemPair small = make_pair(512);     // 64 bytes: too small to wrap 48
    const PemPair other = make_pair(2048);
    const std::string password = "the secret";
    const std::string good = encrypt(keys.public_pkcs1, password);
    const std::string w = good.substr(4, 684);
    const std::string c = good.substr(4 + 684 + 1);

    // A block that unwraps to 16 bytes, with the password under that block padded out with
    // zeros to a key and an IV: decrypting it must stop at the short block.
    std::vector<unsigned char> block(48, 0);
    for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(0xA0 + i);
    auto wrap_short = [&](const std::string &public_pem) {
        pw::Key key = pw::load_rsa_key(public_pem.size(), public_pem.data(), pw::kPublicKey);
        const pw::Bytes wrapped = pw::rsa_encrypt(key.get(), std::span(block).first(16));
        const pw::Bytes cipher = pw::aes_encrypt(
            std::span(reinterpret_cast<const unsigned char *>(password.data()), password.size()), block.data(),
            block.data() + 32);
        return "Enc:" + pw::base64_encode(wrapped) + "|" + pw::base64_encode(cipher);
    };

    const struct {
        const char *what;
        std::string key;
        std::string text;
        std::string expected;   // the text, or its start where OpenSSL's errors follow
    } table[] = {
        {"prefix alone", keys.private_pkcs1, "Enc:", "Unable to decrypt string. "},
        {"no separator", keys.private_pkcs1, "Enc:" + w, "Unable to finalise AES decryption. "},
        {"W of 683 characters", keys.private_pkcs1, "Enc:" + w.substr(1) + "|" + c, "Unable to decode string. (error -1) "},
        {"C of 23 characters", keys.private_pkcs1, "Enc:" + w + "|" + c.substr(1), "Unable to decode string. (error -1) "},
        {"C with a character outside the alphabet", keys.private_pkcs1, "Enc:" + w + "|*" + c.substr(1),
         "Unable to decode string. (error -1) "},
        {"C followed by blanks", keys.private_pkcs1, "Enc:" + w + "|" + c + "    ",
         "Decoded 18 bytes when 21 bytes were expected"},
        {"made with another pair", keys.private_pkcs1, encrypt(other.public_pkcs1, password), "Unable to decrypt string. "},
        {"another pair's key", other.private_pkcs1, good, "Unable to decrypt string. "},
        {"wrapped block of 16 bytes", keys.private_pkcs1, wrap_short(keys.public_pkcs1), "Unwrapped key block too short."},
        {"key too small for the block", small.private_pkcs1, wrap_short(small.public_pkcs1),
         "Unwrapped key block too short."},
        {"public key for a private one", keys.public_pkcs1, good, "Could not get RSA key. "},
        {"no key at all", "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n", good,
         "Could not get RSA key. "},
    };
    const std::string key_material = keys.private_pkcs1.substr(keys.private_pkcs1.find('\n') + 1, 64);
    for (const auto &row : table) {
        const std::string text = refusal([&] { decrypt(row.key, row.text); });
        EXPECT_EQ(text.substr(0, row.expected.size()), row.expected) << row.what << ": " << text;
        EXPECT_EQ(text.find(password), std::string::npos) << row.what;
        EXPECT_EQ(text.find(key_material.substr(0, 16)), std::string::npos) << row.what;
    }

    EXPECT_EQ(refusal([] { password_decrypt_file("/nonexistent/private.pem", "Enc:"); }),
              "Could not read key file /nonexistent/private.pem.");
    EXPECT_EQ(refusal([] { password_encrypt_file("/nonexistent/public.pem", "x"); }),
              "Could not read key file /nonexistent/public.pem.");
    EXPECT_EQ(refusal([] { password_decrypt_file("/", "Enc:"); }), "Could not read key file /.");
    EXPECT_EQ(refusal([&] { pw::load_rsa_key(keys.public_pkcs1.size(), keys.public_pkcs1.data(), 2); })
                  .substr(0, 23),
              "Could not get RSA key. ");
    // A 512-bit key cannot wrap the 48-byte block at all.
    EXPECT_EQ(refusal([&] { encrypt(small.public_pkcs1, password); }).substr(0, 26), "Unable to encrypt string. ");
}

}  // namespace
