// Handles and sessions of the store client API against the test appliance's store server, run
// as a child process (the API starts the same libraries the server needs): the plug-in's
// connect road with each security method it uses, the API's state table, node strings, a
// connection lost in a session, and the session transactions and queries as the server loop
// answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "dunmere/api/zeda2_internal.h"
#include "dunmere/lib/dun_client.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_handle_query.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_trans_query.h"
#include "dunmere/lib/dun_trans_session.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/api/zeda_test_util.h"
#include "tests/support/appliance_pool.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pki.h"
#include "tools/appliance/process.h"

namespace zeda_test {

using kestran::test::LoopbackAddress;
using kestran::test::TempDir;
using kestran::test::TlsTestPki;

namespace {

// The first has no blank: it also travels in a node string, whose blanks would end it.
constexpr char kShaAesPassword[] = "store-password-one";
// The form the plug-in hands the store: 32 upper-case hexadecimal digits.
constexpr char kSha256Password[] = "0123456789ABCDEF0123456789ABCDEF";
// start() gives the server an address but no port, so this has to be the port the server listens
// on by itself. It is also the port a node string falls back to when it names none.
constexpr uint32_t kPort = 1062;
constexpr uint32_t kReserved = 60;

// Each test gets its own loopback address, temporary directory, certificates and server process,
// so killing the server in one test leaves the others alone. The helpers below check with EXPECT
// and then return what they have. A failed credential() or handle() therefore gives back a null
// pointer, and the test goes on unless it asserts on the result.
class ZedaAgainstTheAppliance : public InitialisedApi {
protected:
    // The order matters. tls_dir_ must be filled and the pool must exist before start(), because
    // the server gets both directories on its command line. The API is initialised first by the
    // base class.
    void SetUp() override {
        InitialisedApi::SetUp();
        tls_dir_ = pki_.make_tls_dir("tls", address_.address());
        kestran::test::make_small_appliance_pool(dir_.path());
        start();
    }
    // The server is stopped before the base class finalises the API. Finalising is refused while a
    // handle is still allocated, so a test that forgets to destroy one shows up here.
    void TearDown() override {
        process_.reset();
        InitialisedApi::TearDown();
    }
    // Replacing process_ starts a fresh server on the same address and directory. The server is
    // told one password for each password family, and credential() has to pick the matching one.
    void start() {
        process_ = std::make_unique<appliance::ApplianceProcess>(
            KESTRAN_APPLIANCE_PROGRAM, address_.address(), dir_.path(),
            std::vector<std::string>{"share=db2", "user=db2inst1", "password=pw", "store=1",
                                     std::string("store_password_sha_aes=") + kShaAesPassword,
                                     std::string("store_password_sha256_aes256=") + kSha256Password,
                                     "tls_dir=" + tls_dir_});
    }

    // Makes the client's half of what start() configured: certificate files from the server's own
    // TLS directory for the TLS method, a password for the others. The caller owns the result and
    // has to destroy it after the handle that uses it.
    _zeda2_credential_t *credential(uint32_t method) {
        _zeda2_credential_t *made = nullptr;
        Text text;
        if (method == ZEDA2_SECURITY_TLS_SHA256_AES256) {
            EXPECT_EQ(zeda2_credential_create_certificate_files(method, ZEDA2_CERTIFICATE_FORMAT_PEM,
                                                                (tls_dir_ + "/cacert.pem").c_str(),
                                                                (tls_dir_ + "/cert.pem").c_str(),
                                                                (tls_dir_ + "/key.pem").c_str(), nullptr, 0, &made,
                                                                text.out()),
                      0u)
                << text.str();
        } else {
            // SHA-AES and SHA-None share one password, and only SHA256-AES256 takes the other.
            // ZEDA2_SECURITY_SHA_NONE, for instance, falls through to kShaAesPassword, which the
            // server knows as store_password_sha_aes.
            const char *password = method == ZEDA2_SECURITY_SHA256_AES256 ? kSha256Password : kShaAesPassword;
            EXPECT_EQ(zeda2_credential_create_password(method, password, 0, &made, text.out()), 0u) << text.str();
        }
        return made;
    }

    // Creates the handle without any traffic; the server is first contacted by zeda2_connect().
    // The credential is not given up to the handle: the tests destroy it themselves, once the
    // handle is gone.
    _zeda2_handle_t *handle(_zeda2_credential_t *with, const char *vserver) {
        _zeda2_handle_t *made = nullptr;
        Text text;
        EXPECT_EQ(zeda2_handle_create_remote_with_credential(address_.address().c_str(), kPort, kReserved, vserver, with,
                                                             0, &made, text.out()),
                  0u)
            << text.str();
        return made;
    }

    // The numbers the tests compare with are 0 for not connected, 1 for connected, 2 for opened
    // and 3 for a handle in error. The start value -1 is none of these, so a call that writes
    // nothing cannot pass for state 0.
    static int32_t state(_zeda2_handle_t *handle) {
        int32_t value = -1;
        EXPECT_EQ(zeda2_handle_get_state(handle, &value, 0, nullptr), 0u);
        return value;
    }
    // For a session 0 is idle, both before a start and after a finish, and 1 is started.
    static int32_t state(_zeda2_session_t *session) {
        int32_t value = -1;
        EXPECT_EQ(zeda2_session_get_state(session, &value, 0, nullptr), 0u);
        return value;
    }

    // An opened handle of SHA-None, with its credential.
    _zeda2_handle_t *opened(_zeda2_credential_t **with) {
        *with = credential(ZEDA2_SECURITY_SHA_NONE);
        // EXPECT does not stop the helper, so a failed connect is followed by a failing open, and
        // the caller still receives the handle. On success the handle is in state 2 and has no
        // session.
        _zeda2_handle_t *made = handle(*with, "hybrid-dedupe-no-encrypt");
        Text text;
        EXPECT_EQ(zeda2_connect(made, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_open(made, 0, text.out()), 0u) << text.str();
        return made;
    }
    // Takes a handle that is connected and has no session left, or the disconnect is refused. A
    // handle can only be destroyed once disconnected, and the credential goes last because the
    // handle was built on it.
    static void close_all(_zeda2_handle_t *handle, _zeda2_credential_t *with) {
        Text text;
        EXPECT_EQ(zeda2_disconnect(handle, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_handle_destroy(handle, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_credential_destroy(with, 0, text.out()), 0u) << text.str();
    }

    // Members are destroyed in reverse order. process_ stands last, so the server is gone before
    // the directories it works in are removed.
    LoopbackAddress address_;
    TempDir dir_{"zeda-appliance"};
    TlsTestPki pki_;
    std::string tls_dir_;
    std::unique_ptr<appliance::ApplianceProcess> process_;
};

// The plug-in's road: credential, remote handle, connect, open, session start and finish,
// close, disconnect, destroy.
TEST_F(ZedaAgainstTheAppliance, ConnectRoadWithEachSecurityMethod) {
    // Each row pairs a security method with a virtual server to be reached by it. A new row also
    // needs a password or certificate that start() hands to the server and credential() can
    // choose.
    const struct {
        uint32_t method;
        const char *vserver;
    } roads[] = {
        {ZEDA2_SECURITY_SHA_NONE, "hybrid-dedupe-no-encrypt"},
        {ZEDA2_SECURITY_SHA_AES, "hybrid-dedupe"},
        {ZEDA2_SECURITY_SHA256_AES256, "ost"},
        {ZEDA2_SECURITY_TLS_SHA256_AES256, "hybrid-dedupe"},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.vserver);
        Text text;
        _zeda2_credential_t *with = credential(road.method);
        // credential() only records a failure, so the null check stops the test here instead of
        // passing a null credential on to the handle.
        ASSERT_NE(with, nullptr);
        _zeda2_handle_t *h = handle(with, road.vserver);
        ASSERT_NE(h, nullptr);
        // The handle walks through the states 0, 1, 2 and back to 1 in this test. The state is
        // read after each step, so a call that reports success without moving the handle is
        // caught.
        EXPECT_EQ(state(h), 0);
        ASSERT_EQ(zeda2_connect(h, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(state(h), 1);
        EXPECT_EQ(zeda2_handle_is_valid(h, 0, text.out()), 0u) << text.str();
        const char *reported = nullptr;
        EXPECT_EQ(zeda2_handle_get_reported_address(h, 0, &reported, text.out()), 0u) << text.str();
        EXPECT_NE(reported, nullptr);
        ASSERT_EQ(zeda2_open(h, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(state(h), 2);
        uint32_t width = 0;
        EXPECT_EQ(zeda2_get_tag_length(h, &width, text.out()), 0u) << text.str();
        // This width is the tag length in bytes. SessionTransactionsAndQueries relies on it: there
        // 16-byte tags are answered, while lengths of 15 and 17 are refused.
        EXPECT_EQ(width, 16u);

        _zeda2_session_t *session = nullptr;
        // The session is made on the opened handle and idles in state 0 until it is started. It
        // has to be finished and destroyed before the close, which is refused while a session
        // exists.
        ASSERT_EQ(zeda2_session_create(h, 0, &session, text.out()), 0u) << text.str();
        EXPECT_EQ(state(session), 0);
        ASSERT_EQ(zeda2_session_start(session, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(state(session), 1);
        // The session reports the same width as the handle but through a signed 32-bit
        // out-parameter, hence the second variable.
        int32_t session_width = 0;
        EXPECT_EQ(zeda2_session_get_tag_length(session, &session_width, text.out()), 0u);
        EXPECT_EQ(session_width, 16);
        ASSERT_EQ(zeda2_session_finish(session, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(state(session), 0);
        ASSERT_EQ(zeda2_session_destroy(session, 0, text.out()), 0u) << text.str();

        ASSERT_EQ(zeda2_close(h, 0, text.out()), 0u) << text.str();
        // A close gives up the store but keeps the connection, so the handle falls back to 1 and
        // not to 0. close_all() then does the disconnect.
        EXPECT_EQ(state(h), 1);
        close_all(h, with);
    }
}

// One handle is led through its whole life, and in each state the calls which that state forbids
// are tried. The steps build on each other: a refusal must leave the handle and session as they
// were, otherwise the next permitted call fails its ASSERT.
TEST_F(ZedaAgainstTheAppliance, StateTable) {
    Text text;
    _zeda2_credential_t *with = credential(ZEDA2_SECURITY_SHA_NONE);
    _zeda2_handle_t *h = handle(with, "hybrid-dedupe-no-encrypt");

    EXPECT_EQ(zeda2_open(h, 0, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    EXPECT_EQ(text.str(), "zeda2_open() failed: The handle is not connected.");
    EXPECT_EQ(zeda2_disconnect(h, 0, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    // On a handle that was never connected, close answers with a status of its own, and its text
    // carries no function name, unlike its neighbours here.
    EXPECT_EQ(zeda2_close(h, 0, text.out()), ZEDA2_STATUS_HANDLE_CLOSED);
    EXPECT_EQ(text.str(), "Handle is closed.");
    // This is just a non-null start value for the out-parameter. It is never used as a session,
    // and the successful create further down overwrites it.
    _zeda2_session_t *session = reinterpret_cast<_zeda2_session_t *>(&text);
    EXPECT_EQ(zeda2_session_create(h, 0, &session, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    EXPECT_EQ(text.str(), "zeda2_session_create() failed: The handle is not open.");

    ASSERT_EQ(zeda2_connect(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_connect(h, 0, text.out()), ZEDA2_STATUS_HANDLE_STILL_CONNECTED);
    EXPECT_EQ(text.str(), "zeda2_connect() failed: The handle is already connected.");
    // The refused destroy keeps the handle registered, which is why the finalise that follows
    // still counts one. That finalise in turn must leave the API running, since the open after it
    // has to succeed.
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), ZEDA2_STATUS_HANDLE_STILL_CONNECTED);
    EXPECT_EQ(text.str(), "zeda2_handle_destroy() failed: The handle is still connected.");
    EXPECT_EQ(zeda2_finalize(text.out()), ZEDA2_STATUS_HANDLES_STILL_ALLOCATED);
    EXPECT_EQ(text.str(), "finalise_internal() failed: There are 1 allocated ZEDA handles.");

    ASSERT_EQ(zeda2_open(h, 0, text.out()), 0u) << text.str();
    // A second open has the status OPEN_ERROR, whereas a second connect is told
    // HANDLE_STILL_CONNECTED.
    EXPECT_EQ(zeda2_open(h, 0, text.out()), ZEDA2_STATUS_OPEN_ERROR);
    EXPECT_EQ(text.str(), "zeda2_open() failed: The handle is already opened.");

    ASSERT_EQ(zeda2_session_create(h, 0, &session, text.out()), 0u) << text.str();
    // second starts out as the live session's pointer. Finding it null afterwards proves that the
    // refused create wrote to its out-parameter, while session itself stays usable.
    _zeda2_session_t *second = session;
    EXPECT_EQ(zeda2_session_create(h, 0, &second, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(text.str(), "zeda2_session_create() failed: There is already a session created for this handle.");
    // The session has only been created, not started, and that is enough to block both the close
    // and the disconnect. Neither attempt may change the handle's state.
    EXPECT_EQ(zeda2_close(h, 0, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "zeda2_close() failed: There is an open session.");
    EXPECT_EQ(state(h), 2) << "the handle stays opened";
    EXPECT_EQ(zeda2_disconnect(h, 0, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "zeda2_disconnect() failed: There is an unfinished session.");
    // The API does not tell a session that was never started from one already finished. Both are
    // idle, so the answer here is "already finished".
    EXPECT_EQ(zeda2_session_finish(session, 0, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "zeda2_session_finish() failed: Session already finished.");
    ASSERT_EQ(zeda2_session_start(session, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_session_start(session, 0, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "zeda2_session_start() failed: Session already started.");
    // A started session has to be finished before it can be destroyed. The refusal leaves it
    // started, as the successful finish after it shows.
    EXPECT_EQ(zeda2_session_destroy(session, 0, text.out()), ZEDA2_STATUS_SESSION_ERROR);
    EXPECT_EQ(text.str(), "zeda2_session_destroy() failed: Session has been started.");
    ASSERT_EQ(zeda2_session_finish(session, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_session_destroy(session, 0, text.out()), 0u) << text.str();

    // A remote handle may be disconnected while opened.
    ASSERT_EQ(zeda2_disconnect(h, 0, text.out()), 0u) << text.str();
    // The disconnect goes from 2 straight to 0 without a close in between. It is accepted now
    // because the session has been destroyed.
    EXPECT_EQ(state(h), 0);
    const char *identifier = nullptr;
    // The call fails and still writes its out-parameter, so a caller who ignores the status reads
    // "Unknown" and not a null pointer.
    EXPECT_EQ(zeda2_handle_get_remote_identifier(h, 0, &identifier, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    EXPECT_STREQ(identifier, "Unknown");
    // And connected again.
    ASSERT_EQ(zeda2_connect(h, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_disconnect(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_credential_destroy(with, 0, text.out()), 0u);
    // The fixture's finalise now succeeds: no handle is left.
}

// A node string packs what the other constructors take one by one: virtual server, "/", security
// method, ":", its secret, "@", the address and an optional ":" with the port. For a password
// method the secret is the password; for TLS it is three paths joined by ":", in the order CA
// certificate, certificate, key.
TEST_F(ZedaAgainstTheAppliance, NodeStrings) {
    Text text;
    const std::string address = address_.address();
    const std::string nodes[] = {
        // The port defaults to 1062.
        std::string("hybrid-dedupe-no-encrypt/SHA-None:") + kShaAesPassword + "@" + address,
        "hybrid-dedupe/TLS-SHA256-AES256:" + tls_dir_ + "/cacert.pem:" + tls_dir_ + "/cert.pem:" + tls_dir_ +
            "/key.pem@" + address + ":1062",
    };
    for (const std::string &node : nodes) {
        _zeda2_handle_t *h = nullptr;
        ASSERT_EQ(zeda2_handle_create_remote_string(node.c_str(), kReserved, 0, &h, text.out()), 0u) << text.str();
        // The port is read from the handle's own connect information before anything is sent. The
        // first string names no port and the second spells it out, and both must arrive at the
        // same number.
        EXPECT_EQ(h->connect_info->port, 1062);
        ASSERT_EQ(zeda2_connect(h, 0, text.out()), 0u) << node << ": " << text.str();
        EXPECT_EQ(zeda2_open(h, 0, text.out()), 0u) << text.str();
        EXPECT_EQ(zeda2_disconnect(h, 0, text.out()), 0u);
        // There is no credential to destroy here, because this constructor builds it from the
        // string and hands none out.
        EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u);
    }
    _zeda2_handle_t *h = nullptr;
    // With two "@" the string cannot be split into a secret and an address. h began as null and
    // must still be null after this refusal.
    EXPECT_EQ(zeda2_handle_create_remote_string("a@b@c", kReserved, 0, &h, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_handle_create_remote_string() failed: Unable to process node argument.");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(zeda2_handle_create_remote_string(nullptr, kReserved, 0, &h, text.out()), ZEDA2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text.str(), "zeda2_handle_create_remote_string() failed: Parameter \"node\" is NULL.");
}

// A connection lost inside a session: the finish fails with the network error and still
// leaves the session idle, and the handle can be let go of.
TEST_F(ZedaAgainstTheAppliance, ServerGoneInsideASession) {
    Text text;
    _zeda2_credential_t *with = nullptr;
    _zeda2_handle_t *h = opened(&with);
    _zeda2_session_t *session = nullptr;
    ASSERT_EQ(zeda2_session_create(h, 0, &session, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_session_start(session, 0, text.out()), 0u) << text.str();
    // The kill comes after the start, so the client still believes in its connection and notices
    // the loss only when the finish needs an answer.
    process_->kill();
    EXPECT_EQ(zeda2_session_finish(session, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR);
    // The text is searched, not compared whole, because the network error's own wording stands in
    // it beside this line.
    EXPECT_NE(text.str().find("Unable to finish the current transaction."), std::string::npos) << text.str();
    EXPECT_EQ(state(session), 0);
    // This works only because the failed finish left the session idle. Were it still started, the
    // destroy would be refused, the session would then block the disconnect, and the handle could
    // not be released.
    EXPECT_EQ(zeda2_session_destroy(session, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_close(h, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR);
    // A close that fails on the network puts the handle into the error state 3, not back to 1. The
    // way out is a disconnect, which returns it to 0 so that it can be destroyed.
    EXPECT_EQ(state(h), 3);
    zeda2_disconnect(h, 0, text.out());   // whatever dropping the dead connection reports
    EXPECT_EQ(state(h), 0);
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_credential_destroy(with, 0, text.out()), 0u);
}

// The session transactions and the queries as the server loop answers them, through the
// store library under an opened API handle.
TEST_F(ZedaAgainstTheAppliance, SessionTransactionsAndQueries) {
    Text text;
    _zeda2_credential_t *with = nullptr;
    _zeda2_handle_t *h = opened(&with);
    // The connection belongs to the client inside the handle. The test borrows it and must not use
    // it after the handle is disconnected.
    transaction_t *connection = dun_client_get_connection(dun_handle_get_client(h->handle));

    // Outside a session the loop refuses a finish; the client adds its own line.
    errstack_t *error = dun_trans_transaction_finish(connection);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10010);
    // Entry 0 holds the original cause as the server put it, and higher entries are added on the
    // way up through the client.
    EXPECT_STREQ(es_get_entry(error, 1), "Unable to finish the current transaction.");
    EXPECT_STREQ(es_get_entry(error, 0),
                 "Invalid transaction order, \"TransactionFinish\" cannot be called in this sequence.");
    // An error returned by the store library belongs to the caller, so each one is destroyed
    // before the variable is used again.
    es_destroy(error);

    _zeda2_session_t *session = nullptr;
    ASSERT_EQ(zeda2_session_create(h, 0, &session, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_session_start(session, 0, text.out()), 0u) << text.str();
    // The API has just started a session on this same connection, so this is a second start
    // without a finish between. Its refusal must not end the first session, which is used for the
    // queries and finished at the end.
    error = dun_trans_transaction_start(connection);
    ASSERT_NE(error, nullptr) << "a second start";
    EXPECT_EQ(es_get_code(error), 10010);
    EXPECT_STREQ(es_get_entry(error, 0),
                 "Invalid transaction order, \"TransactionStart\" cannot be called in this sequence.");
    es_destroy(error);

    // A tag one byte short.
    const uint8_t tag[16] = {1, 2, 3};
    bool exists = true;
    uint64_t length = 7;
    // The array really has 16 bytes and only the stated length is wrong, so nothing is read out of
    // bounds. The code differs from the 10010 of the order refusals, which shows that the query
    // was allowed at this point and only its argument was turned down.
    error = dun_trans_query_blob_length(connection, tag, 15, &exists, &length);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10021);
    EXPECT_STREQ(es_get_entry(error, 0), "Internal reference #AE3C3442.");
    EXPECT_STREQ(es_get_entry(error, 1), "Error retrieving BLOB tag.");
    es_destroy(error);
    // figures is initialised once and then serves two queries: the refused one just below and the
    // later one for the missing BLOB.
    dun_query_blob_result_t figures;
    dun_query_blob_result_init(&figures);
    const uint8_t long_tag[17] = {1, 2, 3};   // and one byte too long
    // sizeof counts the array's bytes, here 17, so the stated length and the buffer agree and both
    // are too long by one.
    error = dun_trans_query_blob(connection, long_tag, sizeof long_tag, &figures);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(es_get_entry(error, 0), "Internal reference #CDD74710.");
    es_destroy(error);

    // A BLOB the store does not hold: both queries answer, through the session's own query
    // (QueryBLOBLength, which the server offers) and as transactions.
    const uint8_t missing[16] = {0xA5, 0x5A};
    // Both variables are set to the opposite of what is expected, so that false and 0 can only
    // come from the answer. They are set again before the second query for the same reason.
    exists = true;
    length = 7;
    error = dun_handle_query_blob_length(session->session_handle, nullptr, missing, 16, &exists, &length);
    // The text after << is only evaluated when the check fails, so es_text() is not called with a
    // null error in the good case.
    EXPECT_EQ(error, nullptr) << es_text(error, ES_LAYOUT_SERIAL);
    EXPECT_FALSE(exists);
    EXPECT_EQ(length, 0u);
    exists = true;
    length = 7;
    error = dun_trans_query_blob_length(connection, missing, 16, &exists, &length);
    EXPECT_EQ(error, nullptr) << es_text(error, ES_LAYOUT_SERIAL);
    EXPECT_FALSE(exists);
    EXPECT_EQ(length, 0u);
    error = dun_trans_query_blob(connection, missing, 16, &figures);
    EXPECT_EQ(error, nullptr) << es_text(error, ES_LAYOUT_SERIAL);
    // This query has no flag for existence. Absence shows as a reference count and a length of 0,
    // and it is not an error.
    EXPECT_EQ(figures.reference_count, 0u);
    EXPECT_EQ(figures.length, 0u);

    // The first session is still there: it finishes.
    ASSERT_EQ(zeda2_session_finish(session, 0, text.out()), 0u) << text.str();
    ASSERT_EQ(zeda2_session_destroy(session, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_close(h, 0, text.out()), 0u) << text.str();
    close_all(h, with);
}

// Here the connection is lost one step earlier than in ServerGoneInsideASession: the handle is
// connected but not yet opened, so open is the call that discovers it.
TEST_F(ZedaAgainstTheAppliance, ServerGoneBeforeOpen) {
    Text text;
    _zeda2_credential_t *with = credential(ZEDA2_SECURITY_SHA_NONE);
    _zeda2_handle_t *h = handle(with, "hybrid-dedupe-no-encrypt");
    ASSERT_EQ(zeda2_connect(h, 0, text.out()), 0u) << text.str();
    process_->kill();
    EXPECT_EQ(zeda2_open(h, 0, text.out()), ZEDA2_STATUS_NETWORK_ERROR) << text.str();
    EXPECT_EQ(state(h), 3);
    // In state 3 a further open is refused as not connected and does not report the network error
    // again. The handle has to be disconnected, and so brought back to 0, before it is of any use.
    EXPECT_EQ(zeda2_open(h, 0, text.out()), ZEDA2_STATUS_HANDLE_NOT_CONNECTED);
    // The status is ignored on purpose, since the server is dead; what counts is that the handle
    // reaches state 0.
    zeda2_disconnect(h, 0, text.out());
    EXPECT_EQ(state(h), 0);
    EXPECT_EQ(zeda2_handle_destroy(h, 0, text.out()), 0u) << text.str();
    EXPECT_EQ(zeda2_credential_destroy(with, 0, text.out()), 0u);
}

// End inside a session gives the session's store reference back: a Close from another
// connection then closes the store instead of finding it busy.
TEST_F(ZedaAgainstTheAppliance, EndInsideASessionReleasesTheStore) {
    // A is driven through the store library because the API would refuse to disconnect with an
    // unfinished session. B is an ordinary API handle on the same virtual server and serves as the
    // probe: its close tells whether A still holds the store.
    Text text;
    // Connection A, through the store library alone: it ends inside its session.
    _zeda2_credential_t *with_a = credential(ZEDA2_SECURITY_SHA_NONE);
    dun_connect_info_t *info = dun_connect_info_create();
    info->type = DUN_HANDLE_TYPE_REMOTE;
    rope_set_string(info->host, address_.address().c_str());
    info->port = kPort;
    rope_set_string(info->virtual_server, "hybrid-dedupe-no-encrypt");
    // info only borrows the credential, which with_a continues to own.
    info->credential = with_a->credential;
    info->differencing_protocol = 4;
    dun_handle_t *a = dun_handle_create(DUN_HANDLE_TYPE_REMOTE, nullptr, "test", nullptr);
    // These calls return an error stack, and a null pointer means success.
    ASSERT_EQ(dun_handle_connect(a, info), nullptr);
    ASSERT_EQ(dun_handle_open(a, DUN_OPEN_RECOVER_BACKGROUND, 0, nullptr), nullptr);
    dun_session_handle_t *session = nullptr;
    ASSERT_EQ(dun_session_handle_create(a, nullptr, &session), nullptr);
    ASSERT_EQ(dun_session_handle_start(session), nullptr);

    _zeda2_credential_t *with_b = nullptr;
    _zeda2_handle_t *b = opened(&with_b);
    EXPECT_EQ(zeda2_close(b, 0, text.out()), ZEDA2_STATUS_BUSY) << "A's session holds the store: " << text.str();
    // The refused close does not drop B's connection. The disconnect does, and the loop below
    // depends on it because it begins with a connect.
    EXPECT_EQ(zeda2_disconnect(b, 0, text.out()), 0u);

    // A's session is still started at this point, and that is the case under test. The session
    // object is destroyed only afterwards, and before the handle it was made from.
    EXPECT_EQ(dun_handle_end(a), nullptr);
    EXPECT_EQ(dun_session_handle_destroy(session, nullptr), nullptr);
    dun_handle_destroy(a);
    // The borrowed credential is taken out before info is destroyed, because with_a still owns it
    // and destroys it at the end of the test.
    info->credential = nullptr;
    dun_connect_info_destroy(info);

    // The server lets go of A's hold on the store once it has handled A's end, which may be
    // just after A's call returned: until then B's close is refused as busy. A refused close
    // leaves B's handle in error, so each try connects and opens afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    zeda2_error_t closed;
    for (;;) {
        ASSERT_EQ(zeda2_connect(b, 0, text.out()), 0u) << text.str();
        ASSERT_EQ(zeda2_open(b, 0, text.out()), 0u) << text.str();
        closed = zeda2_close(b, 0, text.out());
        // The loop ends on any answer other than busy, be it success or a different error, or when
        // the time is up. It leaves before the disconnect, so B is still connected for
        // close_all(). After a timeout closed is still busy, and the check after the loop reports
        // it.
        if (closed != ZEDA2_STATUS_BUSY || std::chrono::steady_clock::now() >= deadline) break;
        EXPECT_EQ(zeda2_disconnect(b, 0, text.out()), 0u) << text.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(closed, 0u) << text.str();
    close_all(b, with_b);
    EXPECT_EQ(zeda2_credential_destroy(with_a, 0, text.out()), 0u);
}

}  // namespace
}  // namespace zeda_test
