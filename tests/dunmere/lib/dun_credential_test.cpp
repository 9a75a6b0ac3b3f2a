// Security method names, credentials from strings and file lists, certificate credentials
// with their TLS context, and connect info.
#include "dunmere/lib/dun_credential.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "dunmere/lib/dun_connect_info.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tls_pki.h"

namespace dunmere_test {

namespace {

struct CredentialDeleter {
    void operator()(dun_credential_t *c) const { dun_credential_destroy(c); }
};
using Credential = std::unique_ptr<dun_credential_t, CredentialDeleter>;

std::string credential_text(const dun_credential_t *credential) {
    return text_of(dun_credential_to_string(credential));
}

TEST(SecurityMethod, NamesAndNumbers) {
    const struct {
        const char *name;
        uint32_t method;
    } cases[] = {
        {"None", 1},          {"none", 1},          {"SHA-AES", 4},       {"sha-aes", 4},
        {"SHA-None", 5},      {"SHA256-AES256", 6}, {"sha256-none", 7},   {"TLS-SHA256-AES256", 8},
        {"SHA1-AES", 0},      {"", 0},              {"SHA-AES ", 0},      {"TLS", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(dun_security_method_from_string(c.name), c.method) << c.name;
    for (uint32_t method : {1u, 4u, 5u, 6u, 7u, 8u}) {
        EXPECT_EQ(dun_security_method_from_string(dun_security_method_to_string(method)), method);
    }
    EXPECT_STREQ(dun_security_method_to_string(6), "SHA256-AES256");
}

TEST(SecurityMethodDeathTest, NumbersWithoutANameAreProgrammingErrors) {
    for (uint32_t method : {0u, 2u, 3u, 9u}) EXPECT_DEATH(dun_security_method_to_string(method), "Bad security method\\.");
}

// Credentials from their two strings, as configuration and command lines give them.
struct StringCase {
    const char *method;
    const char *text;
    int32_t code;            // 0: made
    const char *message;     // the refusal
    uint32_t made_method;
};

TEST(Credential, FromStrings) {
    const StringCase cases[] = {
        {"", "", 0, nullptr, 1},
        {"None", "", 0, nullptr, 1},
        {"NONE", "secret", 8, "Security method does not take a password.", 0},
        {"SHA-AES", "secret", 0, nullptr, 4},
        {"sha256-none", "", 0, nullptr, 7},
        {"SHA1-AES", "", 8, "Invalid security method.", 0},
        {"", "secret", 8, "Invalid security method.", 0},
        {"TLS-SHA256-AES256", "ca.pem:cert.pem", 8, "Not enough files in the credential string.", 0},
    };
    for (const StringCase &c : cases) {
        dun_credential_t *raw = nullptr;
        Error error = dun_credential_create_from_strings(c.method, c.text, &raw);
        Credential credential(raw);
        if (c.code != 0) {
            ASSERT_TRUE(error) << c.method << "/" << c.text;
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.entries().back(), c.message);
            EXPECT_EQ(raw, nullptr);
            // Callers log refusals: a credential text never appears in one.
            if (c.text[0] != '\0') { EXPECT_EQ(error.text().find(c.text), std::string::npos) << error.text(); }
            continue;
        }
        ASSERT_FALSE(error) << c.method << ": " << error.text();
        EXPECT_EQ(dun_credential_get_method(raw), c.made_method) << c.method;
        EXPECT_EQ(dun_credential_get_format(raw), DUN_CREDENTIAL_FORMAT_PASSWORD);
        EXPECT_STREQ(dun_credential_get_password(raw), c.text);
        EXPECT_EQ(credential_text(raw), c.text);
        EXPECT_EQ(dun_credential_get_tls_context(raw), nullptr);
    }
}

TEST(CredentialDeathTest, WrongMethodsForCreatorsAndAccessors) {
    dun_credential_t *raw = nullptr;
    EXPECT_DEATH(dun_credential_create_password(8, "x", &raw), "Security method does not take a password\\.");
    EXPECT_DEATH(dun_credential_create_password(2, "x", &raw), "Security method does not take a password\\.");
    EXPECT_DEATH(dun_credential_create_certificates(5, DUN_CREDENTIAL_FORMAT_CERTIFICATES, "a", "b", "c", nullptr, &raw),
                 "Security method does not take certificates\\.");
    EXPECT_DEATH(dun_credential_create_certificates(8, 0x034A147F, "a", "b", "c", nullptr, &raw),
                 "Certificate format not supported\\.");
    EXPECT_DEATH(dun_credential_create_certificates(8, DUN_CREDENTIAL_FORMAT_CERTIFICATES, "a", "b", nullptr, nullptr,
                                                    &raw),
                 "key file cannot be NULL\\.");
    ASSERT_FALSE(Error(dun_credential_create_password(DUN_SECURITY_METHOD_SHA_NONE, nullptr, &raw)));
    Credential credential(raw);
    EXPECT_STREQ(dun_credential_get_password(raw), "");
    EXPECT_DEATH(dun_credential_get_cacert_file(raw), "Security method does not hold certificates\\.");
    EXPECT_DEATH(dun_credential_get_crl_file(raw), "Security method does not hold certificates\\.");
    EXPECT_DEATH(dun_credential_check(nullptr), "Credential is NULL\\.");
}

// One CA and the files of a TLS directory for every certificate test of the suite.
class CertificateCredential : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new kestran::test::TlsTestPki();
        dir_ = pki_->make_tls_dir("store", "127.0.0.2");
        pki_->write_crl(dir_);
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static std::string file(const char *name) { return dir_ + "/" + name; }

    static kestran::test::TlsTestPki *pki_;
    static std::string dir_;
};
kestran::test::TlsTestPki *CertificateCredential::pki_ = nullptr;
std::string CertificateCredential::dir_;

TEST_F(CertificateCredential, FourFilesMakeATlsContextAndComeBackAsTheirText) {
    const std::string list = file("cacert.pem") + ":" + file("cert.pem") + ":" + file("key.pem") + ":" + file("crl.pem");
    dun_credential_t *raw = nullptr;
    Error error = dun_credential_create_from_strings("TLS-SHA256-AES256", list.c_str(), &raw);
    ASSERT_FALSE(error) << error.text();
    Credential credential(raw);
    EXPECT_EQ(dun_credential_get_method(raw), 8u);
    EXPECT_STREQ(dun_credential_get_method_name(raw), "TLS-SHA256-AES256");
    EXPECT_EQ(dun_credential_get_format(raw), DUN_CREDENTIAL_FORMAT_CERTIFICATES);
    EXPECT_NE(dun_credential_get_tls_context(raw), nullptr);
    EXPECT_EQ(dun_credential_get_key_file(raw), file("key.pem"));
    EXPECT_EQ(dun_credential_get_crl_file(raw), file("crl.pem"));
    EXPECT_EQ(credential_text(raw), list);
}

TEST_F(CertificateCredential, FileListsOfThreeWithAnEmptyPieceAndOfFive) {
    // An empty piece between two colons is dropped: three names in all.
    const std::string three = file("cacert.pem") + "::" + file("cert.pem") + ":" + file("key.pem");
    dun_credential_t *raw = nullptr;
    Error error = dun_credential_create_from_file_list(8, DUN_CREDENTIAL_FORMAT_CERTIFICATES, three.c_str(), &raw);
    ASSERT_FALSE(error) << error.text();
    Credential credential(raw);
    EXPECT_EQ(dun_credential_get_crl_file(raw), nullptr);
    EXPECT_EQ(credential_text(raw), file("cacert.pem") + ":" + file("cert.pem") + ":" + file("key.pem"));
    EXPECT_DEATH(dun_credential_get_password(raw), "Security method does not hold a password\\.");

    const std::string five = three + ":" + file("crl.pem") + ":" + file("crl.pem");
    dun_credential_t *none = nullptr;
    Error refused = dun_credential_create_from_file_list(8, DUN_CREDENTIAL_FORMAT_CERTIFICATES, five.c_str(), &none);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.code(), 8);
    EXPECT_EQ(refused.entries().back(), "Too many files in the credential string.");
    EXPECT_EQ(none, nullptr);
}

TEST_F(CertificateCredential, UnreadableKeysCreateNothing) {
    const std::string garbage = dir_ + "/garbage_key.pem";
    std::ofstream(garbage) << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    for (const std::string &key : {garbage, dir_ + "/missing_key.pem"}) {
        dun_credential_t *raw = nullptr;
        Error error = dun_credential_create_certificates(8, DUN_CREDENTIAL_FORMAT_CERTIFICATES, file("cacert.pem").c_str(),
                                                         file("cert.pem").c_str(), key.c_str(), nullptr, &raw);
        ASSERT_TRUE(error) << key;
        EXPECT_TRUE(error.has("Error reading security credential " + key + ".")) << error.text();
        EXPECT_EQ(raw, nullptr);
    }
}

TEST(ConnectInfo, StartsLocalOnTheStorePort) {
    dun_connect_info_t *info = dun_connect_info_create();
    EXPECT_EQ(info->type, DUN_HANDLE_TYPE_LOCAL);
    EXPECT_EQ(info->port, 1062);
    EXPECT_EQ(info->differencing_protocol, 0);
    EXPECT_EQ(info->credential, nullptr);
    EXPECT_EQ(rope_get_length(info->host), 0u);
    EXPECT_EQ(rope_get_length(info->virtual_server), 0u);
    EXPECT_EQ(rope_get_length(info->local_store_path), 0u);
    // The credential is its owner's, not the connect info's.
    dun_credential_t *credential = nullptr;
    ASSERT_FALSE(Error(dun_credential_create_password(DUN_SECURITY_METHOD_SHA_AES, "pw", &credential)));
    info->credential = credential;
    dun_connect_info_destroy(info);
    EXPECT_STREQ(dun_credential_get_password(credential), "pw");
    dun_credential_destroy(credential);
    EXPECT_DEATH(dun_connect_info_check(nullptr), "Connect info is NULL\\.");
}

}  // namespace
}  // namespace dunmere_test
