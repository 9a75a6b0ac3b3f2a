// The test appliance as a program and as a library: start-up and shutdown, what it keeps
// on disk, and how it treats requests that are not well-formed or not known.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dm/inc/ost_mi.h"
#include "dm/inc/ost_mi_wire.h"
#include "inc/common/mi_error.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_mi_session.h"
#include "inc/common/pgn_net_addr.h"
#include "tests/dm/lib/xcomm_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/process.h"

namespace {

using kestran::test::LoopbackAddress;
using kestran::test::read_file;
using kestran::test::TempDir;

// Drives the test appliance over a loopback address in two ways: as a separate program started by
// ApplianceProcess, and as an Appliance object inside the test. Clients range from a full
// MISession login down to raw frames, so that both ordinary use and malformed traffic reach it.
// What it did is then read from the log files in its directory or, in process, from the list of
// handled requests. The fixture gives every test a new address and directory and fixes the
// client's host name; the derived fixture adds a running appliance on top.
class ApplianceTest : public ::testing::Test {
protected:
    // The host name ends up in clients.log, so a fixed one lets a test compare the whole line on
    // any machine. The setting lives outside the fixture and has to be undone in TearDown, so a
    // derived fixture that overrides these two must call them.
    void SetUp() override {
        pgn::net::set_client_host_name_source([] { return std::string("client.test"); });
    }
    void TearDown() override { pgn::net::set_client_host_name_source(nullptr); }

    // The MISession constructor throws when the login fails, so a returned session has been
    // accepted, and tests of a refusal expect std::runtime_error from this call.
    std::shared_ptr<pgn::MISession> open_session(const std::string &password = "pw") {
        return std::make_shared<pgn::MISession>(address.address(), "db2", "db2inst1", password,
                                                false, "", "test client");
    }

    // An MI request body: the header for code, then the given body bytes.
    static std::vector<char> mi_request(uint32_t code, int32_t kind = MI_KIND_REQUEST) {
        // The body has its full 4096 bytes, zero beyond the encoded header. A much shorter frame
        // counts as malformed, as BadFramesCloseOnlyTheirConnection shows with 100 bytes.
        std::vector<char> body(4096, 0);
        XDR x;
        xdrmem_create(&x, body.data(), 4096, XDR_ENCODE);
        mi_header hdr{};
        hdr.kind = kind;
        hdr.code = static_cast<enum_t>(code);
        xdr_mi_header(&x, &hdr);
        xdr_destroy(&x);
        return body;
    }

    // Base members are destroyed after those of a derived fixture, so the address and the
    // directory outlast an appliance that uses them.
    LoopbackAddress address;
    TempDir dir{"kestran-appliance"};
};

TEST_F(ApplianceTest, ProgramServesSessionsAndKeepsItsLogsOnDisk) {
    {
        // The inner block ends the program before its files are read, so the logs are compared in
        // their final state.
        appliance::ApplianceProcess process(KESTRAN_APPLIANCE_PROGRAM, address.address(),
                                            dir.path(),
                                            {"share=db2", "user=db2inst1", "password=pw"});
        auto session = open_session();
        EXPECT_TRUE(pgn_mi_is_connected(*session));
        // The refused login is a connection of its own and appears in the request log as conn=2.
        EXPECT_THROW(open_session("wrong"), std::runtime_error);
        session.reset();
        int status = process.stop();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::string requests = read_file(dir / "requests.log");
    // The leading number runs on across connections: 4 belongs to conn=1 and 7 to conn=2. One more
    // request during an earlier login would shift the numbers expected here.
    EXPECT_NE(requests.find("4 conn=1 MI_CLIENT_IDENTIFY status=0 ok\n"), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("7 conn=2 MI_AUTHENTICATE_CLIENT status=" +
                            std::to_string(MI_STS_EAUTH)),
              std::string::npos)
        << requests;
    // An exact match of the whole file: two logins were tried but only the accepted one leaves a
    // line.
    EXPECT_EQ(read_file(dir / "clients.log"),
              "test client, Redhat" + pgn_os_text() + "\tclient.test\tdb2\n");
    std::string log = read_file(dir / "appliance.log");
    EXPECT_NE(log.find("management service on 10002@" + address.address()), std::string::npos);
    EXPECT_EQ(log.find("pw\n"), std::string::npos);
    struct stat st {};
    // The test never creates this directory; the program makes it for the share it was given.
    EXPECT_EQ(::stat((dir / "shares/db2").c_str(), &st), 0);
}

TEST_F(ApplianceTest, ProgramReadsTheConfigurationInItsDirectory) {
    // Written before the program starts, and no settings are passed to it, so the login below can
    // succeed only with values from this file.
    kestran::test::write_file(dir / "appliance.conf",
                              "share = db2\nuser = db2inst1\npassword = from file\n"
                              "mi_protocol = 8\n");
    appliance::ApplianceProcess process(KESTRAN_APPLIANCE_PROGRAM, address.address(), dir.path());
    auto session = open_session("from file");
    // The value 8 has gone from the file through the program to the client's side of the session.
    EXPECT_EQ(session->protocol(), 8);
}

// A bad line, a directory in the configuration file's place, and settings no client could use
// stop the program before it serves, naming what is wrong.
TEST_F(ApplianceTest, ProgramRefusesABadConfiguration) {
    struct Case {
        std::vector<std::string> settings;
        bool conf_is_directory;
        std::string said;
    };
    // Each case is wrong in one respect. The directory case has a usable password, so the password
    // cannot be what is refused, and the last case has both store settings but a key of 16
    // characters where 32 are needed.
    const Case cases[] = {
        {{"mi_protocol=lots"}, false, "bad number for mi_protocol"},
        {{"password=pw"}, true, "cannot read configuration " + (dir / "appliance.conf") + ": Is a directory"},
        {{"user=u"}, false, "password is empty"},
        {{"password=pw", "store=1", "store_password_sha_aes=x", "store_password_sha256_aes256=0123456789abcdef"},
         false,
         "store_password_sha256_aes256 does not have 32 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        if (c.conf_is_directory) ASSERT_EQ(::mkdir((dir / "appliance.conf").c_str(), 0700), 0);
        try {
            // The constructor throws when the program ends before it is ready, and the exception
            // text carries what the program printed.
            appliance::ApplianceProcess process(KESTRAN_APPLIANCE_PROGRAM, address.address(), dir.path(), c.settings);
            FAIL() << "started";
        } catch (const std::runtime_error &e) {
            // The program's name must stand directly before the message, so the text is known to
            // be the program's own report.
            EXPECT_NE(std::string(e.what()).find("kestran-appliance: " + c.said), std::string::npos) << e.what();
        }
        ::rmdir((dir / "appliance.conf").c_str());
    }
}

// A stop sent the moment the program runs, before it has read its settings or started the
// thread that takes its signals, ends the start as a stop: exit status 0, no ready line.
TEST_F(ApplianceTest, ProgramStoppedTheMomentItRunsEndsAsAStop) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        try {
            // The last argument is called with the new process's pid, which lets the signal go out
            // while the constructor is still waiting for the program to become ready.
            appliance::ApplianceProcess process(KESTRAN_APPLIANCE_PROGRAM, address.address(), dir.path(),
                                                {"password=pw"}, 30000, [signal](pid_t pid) { ::kill(pid, signal); });
            FAIL() << "it served";
        } catch (const appliance::ApplianceProcess::EndedBeforeReady &e) {
            // A process killed by the signal's default action would not count as exited, so this
            // also shows that the program itself handled the signal, early as it came.
            EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << "wait status " << e.status;
            EXPECT_NE(e.output.find("kestran-appliance stopped while starting\n"), std::string::npos) << e.output;
        }
    }
}

// This program starts the store libraries (appliance_store_e2e_test.cpp), so an appliance in
// it can serve the store beside the management service.
TEST_F(ApplianceTest, ManagementServiceAnswersBesideTheStore) {
    appliance::Config config;
    config.share = "db2";
    config.user = "db2inst1";
    config.password = "pw";
    config.store = true;
    config.store_password_sha_aes = "store one";
    config.store_password_sha256_aes256 = "00112233445566778899aabbccddeeff";
    appliance::Appliance app(dir.path(), config);
    app.start(address.address());
    auto session = open_session();
    EXPECT_TRUE(pgn_mi_is_connected(*session));
    // The log line shows that the store was started as well; the session above proves only the
    // management service.
    EXPECT_NE(read_file(dir / "appliance.log").find("store on 1062@" + address.address()), std::string::npos);
}

// Runs the appliance inside the test process, so that a test can add faults and read request
// records directly. The base SetUp comes first to fix the host name before any client connects.
class InProcessAppliance : public ApplianceTest {
protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        appliance::Config config;
        config.share = "db2";
        config.user = "db2inst1";
        config.password = "pw";
        app = std::make_unique<appliance::Appliance>(dir.path(), config);
        app->start(address.address());
    }
    void TearDown() override {
        // The appliance goes first, while the host name setting is still in place, and only then
        // is the base fixture undone.
        app.reset();
        ApplianceTest::TearDown();
    }
    // The outcome of the newest request from any connection, or an empty string when there has
    // been none, so it should be read straight after the request in question.
    std::string last_outcome() {
        auto requests = app->mi().requests();
        return requests.empty() ? std::string() : requests.back().outcome;
    }
    std::unique_ptr<appliance::Appliance> app;
};

TEST_F(InProcessAppliance, UnknownMessageGetsAReplyHeaderOnly) {
    auto session = open_session();
    std::vector<char> req = mi_request(0x20000004);
    // Filled with ones, not zeros, so that a reply that was never written cannot pass for a
    // decoded header.
    std::vector<char> rsp(4096, 1);
    // Sent below miSendRequest, which the other tests use for messages of a known type.
    ASSERT_EQ(ost_mi_xdr_req(session->client(), req.data(), req.size(), rsp.data(), rsp.size()), 0);
    XDR x;
    xdrmem_create(&x, rsp.data(), 4096, XDR_DECODE);
    mi_header hdr{};
    ASSERT_TRUE(xdr_mi_header(&x, &hdr));
    xdr_destroy(&x);
    EXPECT_EQ(hdr.kind, MI_KIND_REPLY);
    // The reply repeats the code of the request even though the appliance does not know it.
    EXPECT_EQ(static_cast<uint32_t>(hdr.code), 0x20000004u);
    EXPECT_EQ(last_outcome(), "unknown");
    // An unknown message does not cost the client its connection, in contrast to the malformed
    // frames tested below.
    EXPECT_TRUE(pgn_mi_is_connected(*session));
}

TEST_F(InProcessAppliance, PingIsAnswered) {
    auto session = open_session();
    char body[4] = "hi";
    // Two bytes go out, without the terminating NUL, and no reply buffer is given.
    EXPECT_EQ(ost_mi_ping_req(session->client(), body, 2, nullptr, 0), 0);
    EXPECT_EQ(last_outcome(), "ping");
}

TEST_F(InProcessAppliance, BadFramesCloseOnlyTheirConnection) {
    auto session = open_session();
    // An MI header of kind "reply" in a request.
    int err = 0;
    // Opened at the transport level, without the login of open_session, so the bad frame travels
    // on a connection separate from the first session.
    ost_mi_client_t *raw = ost_mi_session(address.address().c_str(), 10002, nullptr, nullptr, "",
                                          false, &err);
    ASSERT_NE(raw, nullptr);
    std::vector<char> req = mi_request(MI_GET_VERSION, MI_KIND_REPLY);
    // The close reaches the client as a negative result, not as a reply with an error status.
    EXPECT_LT(ost_mi_xdr_req(raw, req.data(), req.size(), nullptr, 0), 0);
    EXPECT_FALSE(ost_mi_client_is_connected(raw));
    EXPECT_EQ(last_outcome(), "bad");
    // The client object still has to be released after the appliance has closed its connection.
    ost_mi_shutdown(raw);

    // A request frame of the wrong size.
    xcomm_test::Client client;
    ASSERT_EQ(client.open(xcomm_test::name_of(address.address())), 0);
    xcomm_msg_t *msg = xcomm_test::make_msg(XCOMM_MSG_REQUEST, std::string(100, '\x01'));
    ASSERT_EQ(client.send(msg), 0);
    if (client.wait(msg) < 0) client.take(msg);   // the failed wait leaves it queued
    // The message was sent but never answered, so the close of the connection cancels it.
    EXPECT_EQ(msg->status, XCOMM_MSG_CANCELLED);
    xcomm_test::Client::release(msg);
    EXPECT_EQ(last_outcome(), "bad");

    // The first session never noticed.
    EXPECT_EQ(pgn_server_protocol(session->client()).second, 0);
}

// A peer that sends request after request and reads the replies but never acknowledges one is
// answered as far as its window goes, then closed; each time it comes again it gets as far and
// no further, and a client opening its session meanwhile is served.
TEST_F(InProcessAppliance, APeerThatNeverAcknowledgesIsClosedAtItsWindow) {
    // A transport header that is zero apart from its command byte, followed by a request with an
    // unknown code. Such requests are logged as "unknown", which makes them easy to count apart
    // from those of the sessions opened below.
    std::string frame(OST_MI_HDR_SIZE, '\0');
    frame[0] = OST_MI_CMD_XDR;
    const std::vector<char> body = mi_request(0x20000004);
    frame.append(body.begin(), body.end());
    // Repeated to show that neither the limit nor its use carries over from one connection to the
    // next.
    for (int round = 0; round < 3; ++round) {
        xcomm_test::RawConn peer = xcomm_test::RawConn::connect_to(address.address(), 10002);
        xcomm_test::raw_negotiate_as_client(peer);
        xcomm_test::RawRequests requests;
        // All 300 requests are gathered first and sent in one call, without waiting for replies.
        // MSG_NOSIGNAL matters there: writing to a connection the appliance has closed would
        // otherwise raise SIGPIPE and end the test program.
        std::vector<uint8_t> burst;
        for (int i = 0; i < 300; ++i) {
            const std::vector<uint8_t> one = requests.next(frame);
            burst.insert(burst.end(), one.begin(), one.end());
        }
        // The appliance closes the connection long before the burst is through.
        (void)!::send(peer.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(peer.sees_close()) << round;
        auto session = open_session();
        EXPECT_TRUE(pgn_mi_is_connected(*session)) << round;
    }
    size_t answered = 0, closed = 0;
    // The records cover every connection of the test, so the login requests of the ordinary
    // sessions are in the list too; filtering by outcome leaves them out.
    for (const appliance::RequestRecord &r : app->mi().requests()) {
        answered += r.outcome == "unknown" ? 1 : 0;
        closed += r.outcome == "unacknowledged" ? 1 : 0;
    }
    // Three rounds of four replies make 12, out of 900 requests built. A window shared between
    // connections would give fewer.
    EXPECT_EQ(answered, 3u * 4u) << "four replies left unacknowledged each time";
    EXPECT_EQ(closed, 3u);
}

TEST_F(InProcessAppliance, FaultsHitAsManyRequestsAsConfigured) {
    // A login begins with MI_GET_VERSION, so each of the first two attempts uses up one of the two
    // faults and the third goes through.
    app->mi().add_fault(appliance::parse_fault("MI_GET_VERSION status MI_STS_EBUSY times 2"));
    EXPECT_THROW(open_session(), std::runtime_error);
    EXPECT_THROW(open_session(), std::runtime_error);
    EXPECT_NO_THROW(open_session());
    auto requests = app->mi().requests();
    // Asserted because the lines below index the list. Each failed login stops at its first
    // request, so records 0 and 1 are the two faults and record 2 is the first request of the
    // login that works.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].outcome, "fault:status");
    EXPECT_EQ(requests[0].status, MI_STS_EBUSY);
    EXPECT_EQ(requests[2].outcome, "ok");
}

}  // namespace

namespace {

// The directory messages as a client sends them: every answer a status, a missing or
// foreign name refused, listings in batches, and faults that wait for their turn.
TEST_F(InProcessAppliance, DirectoryMessages) {
    auto session = open_session();
    // Sends a message whose request is a single path. The expectation inside covers the transport
    // alone; the appliance's own answer is returned for the caller to judge. The cast is there
    // because the request struct holds a non-const pointer.
    auto status_of = [&](uint32_t code, const char *path) {
        mi_path_req req{const_cast<char *>(path)};
        mi_status_rsp rsp{};
        EXPECT_EQ(miSendRequest(session->client(), code, &req, &rsp), 0);
        return rsp.status;
    };
    auto mkdir = [&](const char *path) {
        mi_mkdir_req req{const_cast<char *>(path), 0x4180, 0, 0};
        mi_status_rsp rsp{};
        EXPECT_EQ(miSendRequest(session->client(), MI_MKDIR, &req, &rsp), 0);
        return rsp.status;
    };
    EXPECT_EQ(mkdir("generic:/db2//d"), 0);
    // The next four answers separate the ways a path can be refused: the directory exists already,
    // its parent does not and is not created, the share is not the one served, and the path climbs
    // with "..".
    EXPECT_EQ(mkdir("generic:/db2//d"), MI_STS_EEXIST);
    EXPECT_EQ(mkdir("generic:/db2//x/y"), MI_STS_ENOENT);
    EXPECT_EQ(mkdir("generic:/other//d"), MI_STS_EINVALID_STORAGE);
    EXPECT_EQ(mkdir("generic:/db2//../d"), MI_STS_EINVAL);
    // Twelve files, f100 to f111, more than one reply can hold. Three digits throughout keep their
    // order by name the same as by number.
    for (int i = 0; i < 12; ++i) kestran::test::write_file(app->share_directory() + "/d/f" + std::to_string(100 + i), "");

    mi_path_req open_req{const_cast<char *>("generic:/db2//d")};
    mi_opendir_rsp open_rsp{};
    ASSERT_EQ(miSendRequest(session->client(), MI_OPENDIR, &open_req, &open_rsp), 0);
    ASSERT_EQ(open_rsp.status, 0);
    // Asks for 50 entries from offset 0 and gets 10, with next as the offset to go on from. f100
    // stands at index 2, so two other entries come before the files.
    mi_readdir_req read_req{open_rsp.handle, 0, 50};
    mi_readdir_rsp read_rsp{};
    ASSERT_EQ(miSendRequest(session->client(), MI_READDIR, &read_req, &read_rsp), 0);
    EXPECT_EQ(read_rsp.status, 0);
    EXPECT_EQ(read_rsp.entries.len, 10u) << "at most ten per reply";
    EXPECT_EQ(read_rsp.next, 10u);
    EXPECT_STREQ(read_rsp.entries.val[2].name, "f100");
    // Frees the decoded entries before the same struct takes the next reply, which would otherwise
    // overwrite the only pointer to them.
    mi_free_reply(MI_READDIR, &read_rsp);
    // The listing has 14 entries, the twelve files and the two before them, so offset 15 lies past
    // its end and is answered with a status, not with an empty batch.
    read_req.offset = 15;
    ASSERT_EQ(miSendRequest(session->client(), MI_READDIR, &read_req, &read_rsp), 0);
    EXPECT_EQ(read_rsp.status, 6);
    mi_free_reply(MI_READDIR, &read_rsp);
    mi_handle_req close_req{open_rsp.handle};
    mi_status_rsp close_rsp{};
    ASSERT_EQ(miSendRequest(session->client(), MI_CLOSEDIR, &close_req, &close_rsp), 0);
    EXPECT_EQ(close_rsp.status, 0);

    // One matching request passes, then one fails: f100 is removed, the first try at f101 is
    // refused, the second removes it. The last answer, ENOENT, confirms that it was the second try
    // that took the file away.
    app->mi().add_fault(appliance::parse_fault("MI_UNLINK status MI_STS_EPERM after 1 times 1"));
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f100"), 0);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f101"), MI_STS_EPERM);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f101"), 0);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f101"), MI_STS_ENOENT);
    // A fault with a name hits only the requests whose path ends in a matching name.
    app->mi().add_fault(appliance::parse_fault("* status MI_STS_EACCESS name f1?3 times 1"));
    // f102 does not match f1?3 and does not use up the single fault, and neither does the next
    // path, whose last part is f104. The fault is therefore still waiting when f103 is asked for.
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f102"), 0);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//f103/f104"), MI_STS_ENOENT) << "a directory's name is no match";
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f103"), MI_STS_EACCESS);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d/f103"), 0);
    // f100 to f103 are gone but eight files remain, so the directory is refused. This status and
    // the next are plain errno values, not MI_STS codes.
    EXPECT_EQ(status_of(MI_RMDIR, "generic:/db2//d"), ENOTEMPTY);
    EXPECT_EQ(status_of(MI_UNLINK, "generic:/db2//d"), EISDIR);
    // Refusals, injected or real, are answers like any other, and the session has lived through
    // all of them.
    EXPECT_TRUE(pgn_mi_is_connected(*session));
}

}  // namespace
