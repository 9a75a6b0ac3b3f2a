// The plug-in context against the test appliance: one store API initialisation per live
// context (the store client double refuses a second one), the management session, and the
// retry rule - a transport failure reconnects once and sends once more.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_directory_ops.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgn_net_addr.h"
#include "inc/common/pgnzeda.h"
#include "tests/lib/common/captured_log.h"
#include "tests/support/running_appliance.h"
#include "tests/support/zeda_double/zeda_double.h"

namespace {

using kestran::test::CapturedLog;
using kestran::test::RunningAppliance;

// Builds contexts against the test appliance and checks them from three sides: the store double's
// state and call counts, the requests and connections the appliance counted, and the captured log.
// The store double is state shared by the whole process, so the fixture resets it around each
// test, and one context has to be gone before the next can be made. Faults are placed on the
// appliance just before the call that should meet them. RetryRule starts with a live context, so
// its connection counts begin at 1. The two ZedaStatus tests need no appliance.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed client name keeps the tests from depending on the host name of the machine they
        // run on.
        pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
        zeda_double::reset();
    }
    void TearDown() override {
        pgn::net::set_client_host_name_source(nullptr);
        zeda_double::reset();
    }

    // The constructor does all the work and throws on failure, so a returned pointer is an open
    // context. Only the password can be varied, which lets a test fail at authentication with the
    // other arguments still right.
    std::unique_ptr<pgn::Context> context(const std::string &password = RunningAppliance::kPassword) {
        return std::make_unique<pgn::Context>(appliance.address(), RunningAppliance::kShare,
                                              RunningAppliance::kUser, password, false, "",
                                              "context test");
    }
    // Returns the text of the exception, or a fixed phrase when nothing is thrown, so a missing
    // failure shows up as a text mismatch. An exception that is not a std::runtime_error passes
    // through to the test framework.
    static std::string failure(const std::function<void()> &make) {
        try {
            make();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "(no failure)";
    }

    // Declared before the appliance, so it is built first and destroyed last.
    CapturedLog log;
    RunningAppliance appliance;
};

TEST_F(ContextTest, InitialisesTheStoreApiAndOpensTheSession) {
    {
        // The inner block ends the context's life, so that the checks after it see what the
        // destructor did.
        auto ctx = context();
        EXPECT_TRUE(zeda_double::initialized());
        EXPECT_EQ(zeda_double::calls("zeda2_initialize"), 1u);
        ASSERT_NE(ctx->session, nullptr);
        EXPECT_TRUE(pgn_mi_is_connected(*ctx->session));
        EXPECT_EQ(ctx->current_session(), ctx->session);
        // 268435456 is 256 * 1024 * 1024, that is 256 MiB.
        EXPECT_EQ(ctx->segment_size, 268435456u);
        EXPECT_STREQ(ctx->share_text, "db2");
        EXPECT_EQ(ctx->uid(), -1);
        EXPECT_EQ(ctx->gid(), -1);
        EXPECT_TRUE(log.contains("ZEDA API Initialized: ZEDA_QFS: file-backed store double 1.0.\n"));
        // The whole list is compared, so an extra request or a changed order fails as well as a
        // missing one.
        EXPECT_EQ(appliance.request_names(),
                  (std::vector<std::string>{"MI_GET_VERSION", "MI_CONFIG_GET_AUTH_ATTR",
                                            "MI_AUTHENTICATE_CLIENT", "MI_CLIENT_IDENTIFY"}));
    }
    EXPECT_FALSE(zeda_double::initialized());
    EXPECT_EQ(zeda_double::calls("zeda2_finalize"), 1u);
    EXPECT_TRUE(log.contains("ZEDA API Finalized.\n"));
}

TEST_F(ContextTest, SecondContextFailsWhileTheFirstLives) {
    auto first = context();
    EXPECT_EQ(failure([&] { context(); }), "Failed to initialize ZEDA API: MI_STS_EINTERNAL\n");
    EXPECT_TRUE(log.contains("ZEDA API initialization failed.: 0xF9A52B2 [API already initialized]: "
                             "zeda2_initialize() called when API already initialized.\n"));
    EXPECT_EQ(appliance.connections(), 1u) << "no session is opened for the refused context";
    EXPECT_TRUE(zeda_double::initialized()) << "the first context keeps the store API";
    // Destroying the first context finalises the store API, which is what lets the next one
    // initialise it.
    first.reset();
    EXPECT_NO_THROW(context());
}

TEST_F(ContextTest, StoreApiFailureComesFirst) {
    zeda_double::set_fault("zeda2_initialize", ZEDA2_STATUS_OUT_OF_MEMORY, 1);
    EXPECT_EQ(failure([&] { context(); }), "Failed to initialize ZEDA API: MI_STS_EMALLOC\n");
    EXPECT_TRUE(log.contains("ZEDA API initialization failed.: 0xFE07465 [Out of memory]: "
                             "zeda2_initialize() failed: Injected failure (Out of memory).\n"));
    // No connection at all shows that the store API is initialised before the session is tried.
    EXPECT_EQ(appliance.connections(), 0u);
    EXPECT_FALSE(zeda_double::initialized());
}

// Here the store API is already up when authentication fails. A constructor that throws never gets
// its own destructor run, so the finalise call has to come from the failure path itself.
TEST_F(ContextTest, SessionFailureFinalisesTheStoreApi) {
    std::string text = failure([&] { context("wrong password"); });
    EXPECT_NE(text.find("Authentication"), std::string::npos) << text;
    EXPECT_FALSE(zeda_double::initialized());
    EXPECT_EQ(zeda_double::calls("zeda2_finalize"), 1u);
    EXPECT_NO_THROW(context()) << "nothing of the failed context is left";
}

// The store glue's mapping of store statuses.
TEST(ZedaStatus, MapsToMiStatuses) {
    // Several store statuses share one MI status, and zero stays zero. The made-up 0x12345678
    // checks that a status without its own mapping falls back to MI_STS_EINTERNAL.
    const std::pair<zeda2_error_t, int> table[] = {
        {0, 0},
        {ZEDA2_STATUS_BAD_CREDENTIAL, MI_STS_EAUTH},
        {ZEDA2_STATUS_NETWORK_BUSY, MI_STS_ECONNECT},
        {ZEDA2_STATUS_BUSY, MI_STS_ECONNECT},
        {ZEDA2_STATUS_BLOB_NOT_FOUND, MI_STS_EFNOTFOUND},
        {ZEDA2_STATUS_OUT_OF_MEMORY, MI_STS_EMALLOC},
        {ZEDA2_STATUS_CANCELLED, MI_STS_EABORT},
        {ZEDA2_STATUS_API_NOT_INITIALIZED, MI_STS_EINIT},
        {ZEDA2_STATUS_ZEDA_FULL, MI_STS_ENOSPC},
        {ZEDA2_STATUS_OUT_OF_DISK_SPACE, MI_STS_ENOSPC},
        {ZEDA2_STATUS_PROTOCOL_ERROR, MI_STS_EPROTO},
        {ZEDA2_STATUS_INVALID_ARGUMENT, MI_STS_EINTERNAL},
        {ZEDA2_STATUS_API_ALREADY_INITIALIZED, MI_STS_EINTERNAL},
        {ZEDA2_STATUS_FEATURE_UNSUPPORTED, MI_STS_EINTERNAL},
        {0x12345678, MI_STS_EINTERNAL},
    };
    for (const auto &[status, mi] : table) EXPECT_EQ(zeda_status_to_mi(status), mi) << std::hex << status;
}

TEST(ZedaStatus, ErrorLine) {
    CapturedLog log;
    log_zeda_error(PGN_SOURCE_LOCATION, ZEDA2_STATUS_BUSY, "zeda2_connect() failed: full", "ZEDA %s.", "step");
    // The formatted text is cut to 1023 characters, but the status and detail are added after the
    // cut and so survive it. A null detail is printed as "(null)".
    log_zeda_error(PGN_SOURCE_LOCATION, 0x12345678, nullptr, "%s", std::string(2000, 'm').c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    // A busy server has no room for the connection, which the entry adds in its own line.
    EXPECT_EQ(lines[0].text, "ZEDA step.: 0xDAB673F [Busy]: zeda2_connect() failed: full\n     The appliance is "
                             "refusing connections for want of room.\n");
    EXPECT_EQ(lines[1].text, std::string(1023, 'm') + ": 0x12345678 [Unknown error]: (null)\n");
}

// The retry rule, through mkdir (which uses it) and directly.
class RetryRule : public ContextTest {
protected:
    // The base set-up has to come first: it resets the store double, and doing that after the
    // context is made would wipe the initialisation the context relies on.
    void SetUp() override {
        ContextTest::SetUp();
        ctx = context();
    }
    std::unique_ptr<pgn::Context> ctx;
};

TEST_F(RetryRule, OneTransportErrorReconnectsAndSucceeds) {
    appliance.add_fault("MI_MKDIR drop times 1");
    // Holding the old session keeps it alive after the context has replaced it, so it can still be
    // asked below whether it is connected.
    auto before = ctx->current_session();
    EXPECT_EQ(pgn::mkdir(*ctx, "/made", 0700), 0);
    EXPECT_TRUE(appliance.exists("/made"));
    EXPECT_EQ(appliance.count("MI_MKDIR"), 2u);
    EXPECT_EQ(appliance.connections(), 2u);
    EXPECT_NE(ctx->current_session(), before);
    EXPECT_FALSE(pgn_mi_is_connected(*before));
    EXPECT_TRUE(log.contains("Received EIO from message exec. Reconnecting.\n"));
    EXPECT_TRUE(log.contains("Reconnecting without doing anything."));
}

TEST_F(RetryRule, TwoTransportErrorsSendTwiceAndReconnectOnce) {
    // Both the first send and the retry are dropped. The second failure is returned as it is,
    // without another reconnect.
    appliance.add_fault("MI_MKDIR drop times 2");
    EXPECT_EQ(pgn::mkdir(*ctx, "/made", 0700), -EIO);
    EXPECT_EQ(appliance.count("MI_MKDIR"), 2u);
    EXPECT_EQ(appliance.connections(), 2u) << "one reconnect";
    EXPECT_FALSE(appliance.exists("/made"));
    EXPECT_TRUE(log.contains("Message(MI_MKDIR) send failed: Input/output error\n"));
}

TEST_F(RetryRule, NoRetryFlagSendsOnce) {
    appliance.add_fault("MI_MKDIR drop times 1");
    std::string path = pgn::generic_path(ctx->share, "/made");
    mi_mkdir_req request{path.data(), 0x41C0, 0, 0};
    mi_status_rsp reply{};
    // The last argument turns the retry off. The result is a positive errno here, while pgn::mkdir
    // returns it negated.
    EXPECT_EQ(pgn::exec_message(*ctx, ctx->current_session(), MI_MKDIR, &request, &reply, true), EIO);
    mi_free_reply(MI_MKDIR, &reply);
    EXPECT_EQ(appliance.count("MI_MKDIR"), 1u);
    EXPECT_EQ(appliance.connections(), 1u);
    EXPECT_FALSE(log.contains("Reconnecting"));
}

TEST_F(RetryRule, FailedReconnectKeepsTheOldSession) {
    auto before = ctx->current_session();
    appliance.add_fault("MI_MKDIR drop times 1");
    // Without a "times" part the fault stays in force, so the new session fails at its first
    // request.
    appliance.add_fault("MI_GET_VERSION drop");
    EXPECT_EQ(pgn::mkdir(*ctx, "/made", 0700), -EIO);
    EXPECT_EQ(ctx->current_session(), before);
    EXPECT_EQ(appliance.count("MI_MKDIR"), 1u) << "the retry over the dead session never leaves";
    // One request came from opening the context in SetUp, the other from the failed reconnect.
    EXPECT_EQ(appliance.count("MI_GET_VERSION"), 2u);
}

TEST_F(RetryRule, TwoUsersOfOneFailedSessionReconnectOnce) {
    auto seen = ctx->current_session();
    appliance.add_fault("MI_MKDIR drop times 1");
    EXPECT_EQ(pgn::mkdir(*ctx, "/made", 0700), 0);   // the first user reconnects
    // The caller passes the session it saw fail. As that is no longer the current one, reconnect
    // reports success without opening anything: one connection from SetUp and one from mkdir make
    // two.
    EXPECT_TRUE(ctx->reconnect(seen));             // the second finds it replaced
    EXPECT_EQ(appliance.connections(), 2u) << "no third session";
    EXPECT_NE(ctx->current_session(), seen);
}

TEST_F(RetryRule, AHolderKeepsItsSessionPastTheContext) {
    auto held = ctx->current_session();
    ctx.reset();
    EXPECT_FALSE(zeda_double::initialized()) << "the store API goes with the context";
    EXPECT_TRUE(pgn_mi_is_connected(*held)) << "the session goes with its last holder";
    // A real request over the held session proves more than the connected flag does.
    mi_get_version_req request{const_cast<char *>(""), 9, 12, 0x000B000C};
    mi_get_version_rsp reply{};
    EXPECT_EQ(miSendRequest(held->client(), MI_GET_VERSION, &request, &reply), 0);
}

}  // namespace
