// Credentials, handles and sessions of the store client API without a server: the argument
// checks in their order, the security-method and certificate-format tables, files' times,
// and the calls this client does not offer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_credential.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pki.h"

namespace zeda_test {

using kestran::test::TempDir;
using kestran::test::TlsTestPki;

namespace {

// The codes are written out here instead of using the header's constants, so these tests hold the
// library to the numbers themselves.
constexpr uint32_t kNone = 0x011898F1;
constexpr uint32_t kShaAes = 0x08A361DC;
constexpr uint32_t kShaNone = 0x0D70A169;
constexpr uint32_t kSha256Aes256 = 0x0B615B7B;
constexpr uint32_t kSha256None = 0x08B9BD29;
constexpr uint32_t kTls = 0x01A2B3C4;
constexpr uint32_t kPem = 0x034A147F;

using ZedaCredential = InitialisedApi;

// The API's 32-bit codes are translated into the store library's small method numbers: kShaNone,
// 0x0D70A169, must arrive as 5. The credential is opened up to read the translated number, since
// the API's own calls here only report success.
TEST_F(ZedaCredential, PasswordMethods) {
    const struct {
        uint32_t code;
        uint32_t method;
    } methods[] = {{kNone, 1}, {kShaAes, 4}, {kShaNone, 5}, {kSha256Aes256, 6}, {kSha256None, 7}};
    for (const auto &m : methods) {
        _zeda2_credential_t *credential = nullptr;
        Text text;
        ASSERT_EQ(zeda2_credential_create_password(m.code, "secret", 0, &credential, text.out()), 0u) << text.str();
        ASSERT_NE(credential, nullptr);
        EXPECT_EQ(dun_credential_get_method(credential->credential), m.method);
        EXPECT_EQ(zeda2_credential_destroy(credential, 0, text.out()), 0u) << text.str();
    }
}

// Each call breaks at least one rule, and the exact text shows which check spoke. Where a call
// breaks several rules at once, the text also fixes the order of the checks.
TEST_F(ZedaCredential, RefusalsInOrder) {
    _zeda2_credential_t *credential = nullptr;
    Text text;
    // The API call is written as the first argument, so it has already run when the body starts.
    // By then text and credential, both captured by reference, hold what that call left in them.
    auto expect = [&](zeda2_error_t status, const std::string &wanted) {
        EXPECT_EQ(status, ZEDA2_STATUS_INVALID_ARGUMENT) << wanted;
        EXPECT_EQ(text.str(), wanted);
        EXPECT_EQ(credential, nullptr) << "nothing is handed out on a refusal";
    };
    // kTls is a known method that has no use for a password, so it gets a different text from
    // 12345, which is no method at all.
    expect(zeda2_credential_create_password(kTls, "secret", 0, &credential, text.out()),
           "zeda2_credential_create_password() failed: The selected security method cannot contain a password.");
    expect(zeda2_credential_create_password(12345, "secret", 0, &credential, text.out()),
           "zeda2_credential_create_password() failed: The 'security_method' argument does not contain a valid "
           "security method.");
    expect(zeda2_credential_create_password(kNone, nullptr, 0, &credential, text.out()),
           "zeda2_credential_create_password() failed: Parameter \"password\" is NULL.");
    expect(zeda2_credential_create_password(kNone, "x", 0, nullptr, text.out()),
           "zeda2_credential_create_password() failed: Parameter \"p_credential\" is NULL.");
    // Any flag bit the call does not know is refused, and the value is printed as eight
    // hexadecimal digits: 1 becomes 0x00000001.
    expect(zeda2_credential_create_password(kNone, "x", 1, &credential, text.out()),
           "zeda2_credential_create_password() failed: Invalid flag encountered '0x00000001'.");

    const char *fn = "zeda2_credential_create_certificate_files() failed: ";
    expect(zeda2_credential_create_certificate_files(kNone, kPem, "ca", "cert", "key", nullptr, 0, &credential,
                                                     text.out()),
           std::string(fn) + "The selected security method cannot contain certificate files.");
    // SHA256-AES256 belongs to the password methods as well. Of the methods tried in this file,
    // only kTls accepts certificate files.
    expect(zeda2_credential_create_certificate_files(kSha256Aes256, kPem, "ca", "cert", "key", nullptr, 0, &credential,
                                                     text.out()),
           std::string(fn) + "The selected security method cannot contain certificate files.");
    // 7 is the store library's number for kSha256None, as the table in PasswordMethods shows. The
    // API knows its own codes only, so the number is unknown to it, not merely unsuited to
    // certificates.
    expect(zeda2_credential_create_certificate_files(7, kPem, "ca", "cert", "key", nullptr, 0, &credential, text.out()),
           std::string(fn) + "The 'security_method' argument does not contain a valid security method.");
    // The format is judged before the method.
    expect(zeda2_credential_create_certificate_files(kNone, 0x0A5B4F12, "ca", "cert", "key", nullptr, 0, &credential,
                                                     text.out()),
           std::string(fn) + "The 'certificate_format' argument does not contain a valid format.");
    // Method and format are right here, so the check gets as far as the file names. The null
    // argument after the key file draws no complaint.
    expect(zeda2_credential_create_certificate_files(kTls, kPem, "ca", "cert", nullptr, nullptr, 0, &credential,
                                                     text.out()),
           std::string(fn) + "Parameter \"key_file\" is NULL.");
    // All three file names are null too, yet the missing out-parameter is what gets reported, so
    // it is looked at before them.
    expect(zeda2_credential_create_certificate_files(kTls, kPem, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                                     text.out()),
           std::string(fn) + "Parameter \"p_credential\" is NULL.");

    expect(zeda2_credential_destroy(nullptr, 0, text.out()),
           "zeda2_credential_destroy() failed: Parameter \"p_credential\" is NULL.");
    // A zeroed structure on the stack that no create call made. The destroy has to recognise this
    // and refuse it; releasing it would mean freeing memory that was never allocated.
    _zeda2_credential_t forged{};
    expect(zeda2_credential_destroy(&forged, 0, text.out()),
           "zeda2_credential_destroy() failed: Parameter \"p_credential\" is not valid.");
}

// No connection is made in this test. It shows that creating the credential already loads the
// files and builds the TLS context from them.
TEST_F(ZedaCredential, CertificateFiles) {
    TlsTestPki pki;
    const std::string dir = pki.make_tls_dir("client", "127.0.0.1");
    _zeda2_credential_t *credential = nullptr;
    Text text;
    ASSERT_EQ(zeda2_credential_create_certificate_files(kTls, kPem, (dir + "/cacert.pem").c_str(),
                                                        (dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str(),
                                                        nullptr, 0, &credential, text.out()),
              0u)
        << text.str();
    // The TLS method becomes 8 in the store library, following on from the numbers 1 to 7 used for
    // the password methods.
    EXPECT_EQ(dun_credential_get_method(credential->credential), 8u);
    EXPECT_EQ(dun_credential_get_format(credential->credential), 0x0A5B4F12u) << "the store library's own number";
    EXPECT_NE(dun_credential_get_tls_context(credential->credential), nullptr);
    EXPECT_EQ(zeda2_credential_destroy(credential, 0, text.out()), 0u);

    // The files are read at once: a missing one fails here, and hands nothing out.
    credential = nullptr;
    // Only the certificate path is wrong, while the CA file and the key exist. The exact status is
    // left open, and the test asks only that it is not success.
    const zeda2_error_t status = zeda2_credential_create_certificate_files(
        kTls, kPem, (dir + "/cacert.pem").c_str(), (dir + "/missing.pem").c_str(), (dir + "/key.pem").c_str(), nullptr,
        0, &credential, text.out());
    EXPECT_NE(status, 0u);
    EXPECT_EQ(credential, nullptr);
    // rfind() with position 0 can match only at the very start, so this checks the prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(text.str().rfind("zeda2_credential_create_certificate_files() failed: ", 0), 0u) << text.str();
}

using ZedaCalls = InitialisedApi;

TEST_F(ZedaCalls, FileModificationTime) {
    TempDir dir("zeda-mtime");
    const std::string file = dir / "file";
    std::ofstream(file) << "x";
    // UTIME_OMIT leaves the access time alone; only the second entry, the modification time, is
    // set. The expected result is nanoseconds since the epoch: 1234567890 seconds times 1000000000
    // plus 987654321 gives 1234567890987654321.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The link is made after the file's time was set and has a current time of its own. The old
    // value can therefore come only from the file behind it.
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);

    Text text;
    uint64_t mtime = 0;
    ASSERT_EQ(zeda2_get_file_mtime((dir / "link").c_str(), &mtime, text.out()), 0u) << text.str();
    EXPECT_EQ(mtime, 1234567890987654321ull) << "the link is followed";

    EXPECT_EQ(zeda2_get_file_mtime((dir / "missing").c_str(), &mtime, text.out()), ZEDA2_STATUS_FILE_IO_ERROR);
    // The "/" of dir binds tighter than "+", so the path is built first and then placed between
    // the quotation marks.
    EXPECT_EQ(text.str(), "zeda2_get_file_mtime() failed: Cannot stat file \"" + dir / "missing" + "\".");
    EXPECT_EQ(zeda2_get_file_mtime(nullptr, &mtime, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_get_file_mtime() failed: filename must not be NULL.");
    EXPECT_EQ(zeda2_get_file_mtime(file.c_str(), nullptr, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_get_file_mtime() failed: p_mtime must not be NULL.");
}

// The arguments are still checked in full, and only a call that passes the checks learns that the
// feature is not supported. Any other status therefore shows at which check a call stopped.
TEST_F(ZedaCalls, LocalStoresAreNotOffered) {
    TempDir dir("zeda-create");
    Text text;
    EXPECT_EQ(zeda2_create(dir.path().c_str(), "", 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(text.str(), "zeda2_create() failed: Dunmere feature is not supported.");
    // A predefined set by name, in any case; an unknown name is the caller's mistake.
    for (const char *set : {"_default", "_empty", "_EMPTY"}) {
        EXPECT_EQ(zeda2_create(dir.path().c_str(), set, 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED) << set;
    }
    // The leading underscore marks a predefined set and is cut off before the lookup, so the text
    // names "nope" and not "_nope".
    EXPECT_EQ(zeda2_create(dir.path().c_str(), "_nope", 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_create() failed: The predefined settings name \"nope\" is not recognized.");
    // "_" alone is a file name; a settings file that cannot be read fails before the end.
    EXPECT_NE(zeda2_create(dir.path().c_str(), "_", 0, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(zeda2_create(dir.path().c_str(), (dir / "missing.settings").c_str(), 0, text.out()),
              ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(zeda2_create(nullptr, "", 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_create() failed: Parameter \"location\" is NULL.");
    EXPECT_EQ(zeda2_create("x", nullptr, 0, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_create() failed: Parameter \"settings_file\" is NULL.");

    // The out-parameter is null, and still the answer is that the feature is unsupported, not that
    // an argument is missing.
    EXPECT_EQ(zeda2_handle_create_local("/pool", 0, nullptr, text.out()), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(text.str(), "zeda2_handle_create_local() failed: Dunmere feature is not supported.");
}

// A handle that is never connected: what its constructors keep and what it refuses.
TEST_F(ZedaCalls, HandleArgumentsWithoutAServer) {
    Text text;
    _zeda2_handle_t *h = nullptr;
    // This constructor takes a password, so the certificate method is refused. The port of 70000
    // is not what is complained about; the same port is accepted further down.
    EXPECT_EQ(zeda2_handle_create_remote("store", 70000, 60, kTls, "vs", "pw", 0, &h, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_handle_create_remote() failed: Unsupported security method.");
    // 5 is the store library's number for kShaNone. As in the credential calls, only the API's own
    // code is accepted.
    EXPECT_EQ(zeda2_handle_create_remote("store", 70000, 60, 5, "vs", "pw", 0, &h, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zeda2_handle_create_remote(nullptr, 70000, 60, kShaAes, "vs", "pw", 0, &h, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_handle_create_remote() failed: Parameter \"servername\" is NULL.");
    EXPECT_EQ(zeda2_handle_create_remote_with_credential("store", 1062, 60, "vs", nullptr, 0, &h, text.out()),
              ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_handle_create_remote_with_credential() failed: Parameter \"credential\" is NULL.");
    // One check covers all the refusals above, since h was null at the start and none of them may
    // have written a handle to it.
    EXPECT_EQ(h, nullptr);

    ASSERT_EQ(zeda2_handle_create_remote("store", 70000, 60, kShaAes, "vs", "pw", 0, &h, text.out()), 0u)
        << text.str();
    // 70000 is 65536 + 4464, or 0x11170 in hexadecimal, and cutting off all but the low 16 bits
    // leaves 0x1170, which is 4464.
    EXPECT_EQ(h->connect_info->port, 4464) << "only the low 16 bits of the port";
    // The count is 1 and not more, so the refused calls above registered nothing.
    EXPECT_EQ(zeda2_handle_count(), 1u);

    // The value travels as 64 bits but must fit a signed 32-bit number. The rows try one above the
    // upper limit, one below the lower limit, and the upper limit itself, which is accepted. An
    // unknown option has a status of its own, BAD_SETTINGS. A null text means that the message is
    // not compared.
    const struct {
        int32_t option;
        int64_t value;
        zeda2_error_t status;
        const char *text;
    } options[] = {
        {0x08FD01AA, 2147483648ll, ZEDA2_STATUS_INVALID_ARGUMENT,
         "zeda2_handle_set_socket_option() failed: Option value exceeds bounds. Value must be between -2147483648 "
         "and 2147483647"},
        {0x08FD01AA, -2147483649ll, ZEDA2_STATUS_INVALID_ARGUMENT, nullptr},
        {7, 1, ZEDA2_STATUS_BAD_SETTINGS, "zeda2_handle_set_socket_option() failed: Invalid socket option."},
        {0x08FD01AA, 2147483647ll, 0, nullptr},
        {0x0FC76B2F, 5, 0, nullptr},
        {0x049A7BF5, 3, 0, nullptr},
    };
    // The options are set on a handle that has no connection yet, and that is allowed.
    for (const auto &o : options) {
        EXPECT_EQ(zeda2_handle_set_socket_option(h, o.option, o.value, 0, text.out()), o.status) << o.option;
        if (o.text != nullptr) { EXPECT_EQ(text.str(), o.text); }
    }

    int32_t state = -1;
    EXPECT_EQ(zeda2_handle_get_state(h, &state, 0, text.out()), 0u);
    EXPECT_EQ(state, 0);
    const char *identifier = nullptr;
    EXPECT_EQ(zeda2_handle_get_remote_identifier(h, 0, &identifier, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    EXPECT_EQ(text.str(), "zeda2_handle_get_remote_identifier() failed: This handle must be connected.");
    EXPECT_STREQ(identifier, "Unknown") << "the pointer is written before the state is looked at";
    const char *address = nullptr;
    EXPECT_EQ(zeda2_handle_get_reported_address(h, 0, &address, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    uint32_t width = 0;
    EXPECT_EQ(zeda2_get_tag_length(h, &width, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    EXPECT_EQ(zeda2_handle_is_valid(h, 0, text.out()), 0u) << "no traffic before a connect";
    // The unknown flag is refused as an argument error and not as a network error. The handle
    // stays unconnected, or the destroy that follows would be refused.
    EXPECT_EQ(zeda2_connect(h, 0x10, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_handle_count(), 0u);
    // h still holds the address of the handle destroyed just above. The second destroy is told
    // INVALID_HANDLE, a different status from the one for a null or otherwise wrong argument.
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), ZEDA2_STATUS_INVALID_HANDLE);
    EXPECT_EQ(text.str(), "zeda2_handle_destroy() failed: Invalid handle.") << "a destroyed handle is not registered";

    // A server that refuses the connection: the handle stays in state 0 and can be destroyed.
    ASSERT_EQ(zeda2_handle_create_remote("127.0.0.1", 1, 60, kShaAes, "vs", "pw", 0, &h, text.out()), 0u);
    // A connect that fails leaves the handle in state 0, unlike an open or close that fails on the
    // network, which leaves it in error. No disconnect is needed before the destroy.
    EXPECT_EQ(zeda2_connect(h, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR);
    EXPECT_EQ(zeda2_handle_get_state(h, &state, 0, text.out()), 0u);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u) << text.str();
}

}  // namespace
}  // namespace zeda_test
