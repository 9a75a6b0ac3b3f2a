// Tests of the xcomm transport's parts that need no peer: addresses, endpoints and their
// slots, socket options, messages and scatter lists, the negotiation header and the
// negotiation handler's decisions.
#include "dm/inc/xcomm.h"

#include <cstring>
#include <string>
#include <vector>

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "dm/inc/dm.h"
#include "dm/inc/pthread_locks.h"
#include "dm/inc/xcomm_ssl.h"
#include "tests/dm/lib/xcomm_test_support.h"

namespace xcomm_test {
namespace {

// The buffer holds the longest dotted IPv4 text plus its terminator, so inet_ntop has room for
// every sin_addr and its result needs no check.
std::string ip_text(const xcomm_svc_t &svc) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &svc.addr.sin_addr, text, sizeof text);
    return text;
}

// One row of the name table. When rc is not 0 the loop stops after checking the code, so address
// may be null and port is a filler in that row.
struct NameCase {
    const char *name;
    int rc;
    const char *address;
    uint32_t port;
};

// Every lookup gets 10002 as the default port, yet the rows without a service expect port 0. The
// default therefore replaces only a service that is given and cannot be resolved, not an absent
// one. In the 65537 row, 65537 is 0x10001, whose low 16 bits are 1.
TEST(XcommName, ResolvesServicesAndHosts) {
    const NameCase cases[] = {
        {"10002@10.1.2.3", 0, "10.1.2.3", 10002},
        {"@10.1.2.3", 0, "0.0.0.0", 0},       // a leading "@": any address, port 0
        {"12@", 0, "0.0.0.0", 12},
        {"65537@10.0.0.1", 0, "10.0.0.1", 1},  // the low 16 bits are the port
        {"10.9.8.7", 0, "10.9.8.7", 0},        // a host alone
        {"", 0, "0.0.0.0", 0},
        {"5@no-such-host.invalid", XCOMM_ERR_NAME, nullptr, 0},
    };
    for (const NameCase &c : cases) {
        // The function takes a writable char pointer, so each row is copied rather than passing
        // the string literal itself.
        std::string copy = c.name;
        xcomm_svc_t svc;
        EXPECT_EQ(xcomm_name_to_svc(htons(10002), &svc, copy.data()), c.rc) << c.name;
        if (c.rc != 0) continue;
        EXPECT_EQ(ip_text(svc), c.address) << c.name;
        EXPECT_EQ(svc.port, c.port) << c.name;
        // svc.port is kept in host byte order and sin_port in network order. Both must describe
        // the same port, so only the second is converted here.
        EXPECT_EQ(ntohs(svc.addr.sin_port), c.port) << c.name;
        // 16 is the size of a sockaddr_in, the length that socket calls expect for an IPv4
        // address.
        EXPECT_EQ(svc.addr_len, 16u) << c.name;
    }
}

TEST(XcommName, UnknownServiceFallsBackToTheDefaultPort) {
    LogCapture log;
    std::string name = "ost_mi_client@127.0.0.1";
    xcomm_svc_t svc;
    // The default port goes in as network order through htons and comes out of svc.port in host
    // order. Passing a plain 10002 would give a byte-swapped port on a little-endian machine.
    ASSERT_EQ(xcomm_name_to_svc(htons(10002), &svc, name.data()), 0);
    EXPECT_EQ(svc.port, 10002u);
    EXPECT_EQ(ip_text(svc), "127.0.0.1");
    EXPECT_EQ(log.count("using default port 10002 since we could not find the specified port in "
                        "'/etc/services'"),
              1u);

    // The service 0 is looked up by name, and falls back the same way.
    name = "0@127.0.0.1";
    ASSERT_EQ(xcomm_name_to_svc(htons(10002), &svc, name.data()), 0);
    EXPECT_EQ(svc.port, 10002u);

    // Without a default port there is nothing to fall back to.
    name = "ost_mi_client@127.0.0.1";
    // The same name that succeeded above now fails, which shows that a default of 0 means "no
    // default" and is not taken as port 0.
    EXPECT_EQ(xcomm_name_to_svc(0, &svc, name.data()), XCOMM_ERR_NAME);
}

TEST(XcommName, TextForms) {
    std::string name = "10002@10.1.2.3";
    xcomm_svc_t svc;
    // A default of 0 does no harm here, because the numeric service already supplies the port.
    ASSERT_EQ(xcomm_name_to_svc(0, &svc, name.data()), 0);
    char buf[80];
    EXPECT_STREQ(xcomm_svc_to_name(&svc, buf, sizeof buf), "10002@10.1.2.3");
    EXPECT_EQ(xcomm_svc_ip_address(&svc), "10.1.2.3");
    EXPECT_EQ(xcomm_svc_name_string(&svc), "10002@10.1.2.3");
}

TEST(XcommName, OnlyTheFirstLoopbackAddressIsLocal) {
    struct Case { const char *address; int remote; };
    const Case cases[] = {{"127.0.0.1", 0}, {"127.0.0.2", 1}, {"0.0.0.0", 1}, {"10.1.2.3", 1}};
    for (const Case &c : cases) {
        xcomm_svc_t svc{};
        svc.addr.sin_family = AF_INET;
        inet_pton(AF_INET, c.address, &svc.addr.sin_addr);
        EXPECT_EQ(xcomm_is_remote(&svc), c.remote) << c.address;
    }
}

// Endpoints and sockets ------------------------------------------------------------------

class XcommEndpoint : public ::testing::Test {
protected:
    // ASSERT in SetUp makes gtest skip the test body when the context cannot be set up, so no test
    // runs on a half-made context.
    void SetUp() override { ASSERT_EQ(xcomm_ctx_init(&ctx), 0); }
    void TearDown() override {
        // This runs after every test of the fixture, so the context shutdown has to cope with an
        // endpoint that is live, already released, or was never set up because its init failed.
        xcomm_ctx_shutdown(&ctx);
        // Back to the process defaults.
        const int defaults[] = {0, 5242880, 2097152, -1, -1, -1, -1};
        // The option number is also the index into the array, so the entries must stay in the
        // order of the DM_SOCKOPT constants. The values are process-wide, and one left behind
        // would change the endpoints of later tests.
        for (int opt = DM_SOCKOPT_RCVBUF; opt <= DM_SOCKOPT_KEEPINTVL; ++opt)
            if (opt != DM_SOCKOPT_NODELAY) dm_set_sockopt(opt, &defaults[opt], sizeof(int));
    }
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
};

TEST_F(XcommEndpoint, InitialisedClientEndpoint) {
    // A null name gives an unbound client endpoint. One connection is asked for and two slots
    // result, one active and one free: the array holds one slot more than the connections
    // requested.
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 256, htons(10002), 0), 0);
    EXPECT_EQ(endp.state, XCOMM_ENDP_INITIALIZED);
    EXPECT_EQ(endp.nfds, 2);
    EXPECT_EQ(endp.free_fds, 1);
    EXPECT_EQ(endp.active_fds, 1);
    EXPECT_EQ(endp.oreqs, 256);
    EXPECT_EQ(endp.oreqs_free, 256);
    // 24 bytes is the size of one wire header, the same length as the golden headers further down.
    EXPECT_EQ(endp.peek_sz, 24);
    EXPECT_EQ(endp.batch, 16);
    EXPECT_EQ(endp.connect_attempts, 4);
    EXPECT_EQ(ctx.endp_cnt, 1);
    xcomm_fd_t *fd = TAILQ_FIRST(&endp.active_list);
    // The first element of the slot array is the one made active by init. Other tests rely on this
    // when they use fds[0] directly.
    ASSERT_EQ(fd, &endp.fds[0]);
    // The socket exists as soon as init returns, before any connect or listen, which is why socket
    // options can be applied and refused at that point.
    EXPECT_GE(fd->sock, 0);
    EXPECT_EQ(fd->state, XCOMM_FD_ACTIVE);
    EXPECT_EQ(fd->local.addr_len, 0u);   // unbound
    EXPECT_FALSE(xcomm_endp_has_work(&endp));

    // Shut down, released from the context, shut down again: nothing left to do.
    EXPECT_EQ(xcomm_endp_shutdown(&ctx, &endp), 0);
    // Release asserts that the state is 0, so shutdown has to come first. The death test below
    // covers the opposite order.
    EXPECT_EQ(endp.state, 0);
    EXPECT_EQ(xcomm_endp_release(&ctx, &endp), 0);
    EXPECT_EQ(ctx.endp_cnt, 0);
    EXPECT_EQ(xcomm_endp_shutdown(&ctx, &endp), 0);
}

TEST_F(XcommEndpoint, ProcessDefaultsSetOnlyTheBufferSizes) {
    LogCapture log;
    // The switch must be on before init, since the option lines are logged while the socket is
    // being made. The capture's destructor sets it back to 0.
    lib_verbose = 1;
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, htons(10002), 0), 0);
    std::vector<std::string> applied;
    for (const LogLine &l : log.lines())
        if (l.text.rfind("name=", 0) == 0) applied.push_back(l.text);
    // The vectors are compared whole, so the order in which options are applied matters as well as
    // the set. SO_KEEPALIVE has no configured value here but is still turned on first.
    const std::vector<std::string> expected = {"name=SO_KEEPALIVE, opt=1\n",
                                               "name=SO_RCVBUF, opt=5242880\n",
                                               "name=SO_SNDBUF, opt=2097152\n"};
    EXPECT_EQ(applied, expected);
}

TEST_F(XcommEndpoint, ConfiguredOptionsApplyUnderTheirConditions) {
    LogCapture log;
    lib_verbose = 1;
    const int zero = 0, thirty = 30, three = 3;
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_NODELAY, &zero, 4), 0);    // 0 or more: applied
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_KEEPIDLE, &zero, 4), 0);   // 0: not applied
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_KEEPCNT, &three, 4), 0);
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_KEEPINTVL, &thirty, 4), 0);
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_RCVBUF, &zero, 4), 0);     // 0: not applied
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, htons(10002), 0), 0);
    std::vector<std::string> applied;
    for (const LogLine &l : log.lines())
        if (l.text.rfind("name=", 0) == 0) applied.push_back(l.text);
    // SO_RCVBUF and TCP_KEEPIDLE are missing because their value is 0, while TCP_NODELAY appears
    // with 0. SO_SNDBUF was not touched and keeps its default.
    const std::vector<std::string> expected = {
        "name=SO_KEEPALIVE, opt=1\n", "name=SO_SNDBUF, opt=2097152\n", "name=TCP_NODELAY, opt=0\n",
        "name=TCP_KEEPCNT, opt=3\n",  "name=TCP_KEEPINTVL, opt=30\n"};
    EXPECT_EQ(applied, expected);

    // These values are read back from the kernel, so the log is not the only evidence. The buffer
    // size is not among them: Linux reports SO_SNDBUF doubled, and may cap it, so it would not
    // equal the number that was set.
    int sock = endp.fds[0].sock;
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &value, &len), 0);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &value, &len), 0);
    EXPECT_EQ(value, 30);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
}

TEST_F(XcommEndpoint, RefusedOptionFailsTheEndpointAndLeavesNothingBehind) {
    LogCapture log;
    // 1 << 30 seconds is far beyond the 32767 that Linux accepts for TCP_KEEPIDLE. dm_set_sockopt
    // stores it without complaint, and the refusal comes only when init applies it to a socket.
    const int huge = 1 << 30;
    ASSERT_EQ(dm_set_sockopt(DM_SOCKOPT_KEEPIDLE, &huge, 4), 0);   // above what TCP takes
    EXPECT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, htons(10002), 0), XCOMM_ERR_SOCKOPT);
    EXPECT_EQ(ctx.endp_cnt, 0);
    // A failed init must give back its slot array and leave the context's count alone, because
    // TearDown still shuts the context down afterwards.
    EXPECT_EQ(endp.fds, nullptr);
    // The failure is logged at two levels, once for the system call and once for the function that
    // applies the configured options.
    EXPECT_EQ(log.count("setsockopt() - errno"), 1u);
    EXPECT_EQ(log.count("xcomm_set_config_sockopts() - errno"), 1u);
}

TEST_F(XcommEndpoint, BoundServerEndpointListens) {
    kestran::test::LoopbackAddress address;
    std::string name = name_of(address.address());
    // A name makes init bind the first slot's socket to that address. name_of puts the port in
    // front, giving "10002@" and the address.
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, name.data(), 3, 8, htons(kPort), 0), 0);
    EXPECT_STREQ(endp.name, name.c_str());
    xcomm_fd_t *fd = &endp.fds[0];
    EXPECT_EQ(xcomm_svc_ip_address(&fd->local), address.address());
    EXPECT_EQ(fd->local.port, kPort);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(fd->sock, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    // SO_REUSEADDR lets the port be bound again while old connections of an earlier run are still
    // in TIME_WAIT.
    EXPECT_EQ(reuse, 1);

    ASSERT_EQ(xcomm_endp_listen(&ctx, &endp), 0);
    // Listening adds a flag and keeps XCOMM_ENDP_INITIALIZED, so the state is a set of bits and
    // must be tested with masks, not by equality with one of them.
    EXPECT_EQ(endp.state, XCOMM_ENDP_INITIALIZED | XCOMM_ENDP_LISTENING);
    EXPECT_EQ(fd->state, XCOMM_FD_ACTIVE | XCOMM_FD_SERVING);
    EXPECT_EQ(xcomm_endp_listen(&ctx, &endp), XCOMM_ERR_ENDP);   // listening already
    std::string rname = name;
    EXPECT_EQ(xcomm_connect(&ctx, &endp, rname.data()), XCOMM_ERR_ENDP);   // and never connects
}

// The service is numeric and needs no default port, so it is the host that fails. The lookup's own
// error code is passed on by init unchanged.
TEST_F(XcommEndpoint, BadLocalNameFailsTheEndpoint) {
    char name[] = "5@no-such-host.invalid";
    EXPECT_EQ(xcomm_endp_init(&ctx, &endp, name, 1, 4, 0, 0), XCOMM_ERR_NAME);
    EXPECT_EQ(ctx.endp_cnt, 0);
}

TEST_F(XcommEndpoint, SlotsComeBackReset) {
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 2, 4, 0, 0), 0);
    // The lock is held from taking the slot until it is back, since the free list and its counter
    // are changed by both calls.
    ost_mutex_lock(&endp.mutex);
    xcomm_fd_t *fd = xcomm_get_fd(&endp);
    ASSERT_NE(fd, nullptr);
    // Two connections give three slots. One is active from init, two are free, and taking one
    // leaves 1.
    EXPECT_EQ(endp.free_fds, 1);
    fd->sock = -1;
    fd->next_send = 9;
    // A fresh slot has version 1, not 0. Setting 0 here makes the later check prove that the reset
    // writes the starting version and does not merely clear the memory.
    fd->version = 0;
    xcomm_insert_freefd(&endp, fd);   // resets it
    EXPECT_EQ(endp.free_fds, 2);
    EXPECT_EQ(fd->next_send, 0u);
    EXPECT_EQ(fd->version, 1);
    ost_mutex_unlock(&endp.mutex);
}

// EXPECT_DEATH runs its statement in a child process, so the damage done there, such as next_recv
// = 3, never reaches this process. The later checks and the final shutdown still work on an intact
// endpoint. The strings are matched against the assertion text on stderr.
TEST(XcommEndpointDeath, BrokenSlotInvariantsEndTheProcess) {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 2, 4, 0, 0), 0);
    EXPECT_DEATH(
        {
            xcomm_fd_t *fd = TAILQ_FIRST(&endp.free_list);
            fd->next_recv = 3;   // a free slot that is not reset
            xcomm_get_fd(&endp);
        },
        "next_recv == 0");
    // fds[0] is already active after init, so inserting it again breaks the rule that a slot
    // enters the active list only once.
    EXPECT_DEATH(xcomm_insert_activefd(&endp, &endp.fds[0]), "XCOMM_FD_ACTIVE");
    // The endpoint was not shut down, so its state is still non-zero when release is called.
    EXPECT_DEATH(xcomm_endp_release(&ctx, &endp), "state == 0");
    xcomm_ctx_shutdown(&ctx);
}

// Messages and scatter lists ----------------------------------------------------------------

TEST(XcommMsg, CreateAndFormat) {
    xcomm_msg_t *msg = xcomm_msg_create(4108);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->magic, XCOMM_MSG_MAGIC);
    EXPECT_EQ(msg->sgl_ents, 1);
    // The payload lies directly behind the message structure in the same block, so it lives and
    // dies with the message and must not be freed by itself.
    EXPECT_EQ(msg->sgl[0].iov_base, static_cast<void *>(msg + 1));
    EXPECT_EQ(msg->sgl[0].iov_len, 4108u);
    EXPECT_EQ(xcomm_hdr_payload_len(&msg->hdr), 4108u);
    msg->hdr.type = 1;
    msg->hdr.tag = 0xab;
    char text[256];
    std::string formatted = xcomm_format_msg(msg, text, sizeof text);
    EXPECT_NE(formatted.find("type[1] sz[4108] tag[ab] msg_id[0]"), std::string::npos) << formatted;
    char tiny[8];
    xcomm_format_msg(msg, tiny, sizeof tiny);
    // The output is cut to fit and still terminated: 8 bytes hold 7 characters and the final zero.
    EXPECT_EQ(strlen(tiny), 7u);
    xcomm_release_msg(msg);

    xcomm_msg_t *empty = xcomm_msg_create(0);
    ASSERT_NE(empty, nullptr);
    // A message without payload has no scatter entry at all, so code must look at sgl_ents before
    // it touches sgl[0].
    EXPECT_EQ(empty->sgl_ents, 0);
    xcomm_release_msg(empty);
}

TEST(XcommMsgDeath, ReleasingTwiceOrAForeignBlockEndsTheProcess) {
    EXPECT_DEATH(
        {
            xcomm_msg_t *msg = xcomm_msg_create(10);
            msg->magic = 0;
            xcomm_release_msg(msg);
        },
        "magic");
    EXPECT_DEATH(xcomm_release_msg(nullptr), "msg");
}

// Both helpers advance the msghdr in place, dropping finished entries and moving the base of a
// partly used one, and return the number of bytes that found no room. The caller's iovec array is
// changed too, so it cannot be reused for a second pass.
TEST(XcommIovec, ConsumeAndCopyIn) {
    char a[4], b[3], c[5];
    struct iovec iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    struct msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 3;
    // Of the 5 bytes, 4 use up a and 1 goes into b, which leaves b + 1 with 2 bytes, followed by
    // c.
    EXPECT_EQ(xcomm_iovec_consume(&mh, 5), 0u);   // past a, one byte into b
    EXPECT_EQ(mh.msg_iovlen, 2u);
    EXPECT_EQ(mh.msg_iov->iov_base, static_cast<void *>(b + 1));
    EXPECT_EQ(mh.msg_iov->iov_len, 2u);

    const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(xcomm_iovec_copyin(&mh, bytes, 4), 0u);   // 2 into b, 2 into c
    EXPECT_EQ(std::string(b + 1, 2), "12");
    EXPECT_EQ(std::string(c, 2), "34");
    // After the previous copy c has 5 - 2 = 3 bytes left, so 9 - 3 = 6 are returned.
    EXPECT_EQ(xcomm_iovec_copyin(&mh, bytes, 9), 6u);   // 3 fit, 6 find no room
    EXPECT_EQ(mh.msg_iovlen, 0u);
    // With no entries left the whole request comes back, and nothing is dereferenced.
    EXPECT_EQ(xcomm_iovec_consume(&mh, 2), 2u);
}

TEST(XcommWait, NothingPendingAndQueuePoll) {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, 0, 0), 0);
    xcomm_msg_t *msg = nullptr;
    // Mode 1 with no message in any slot: nothing to wait for.
    EXPECT_EQ(xcomm_endp_wait(&ctx, &endp, &msg, nullptr, 1), XCOMM_ERR_NOMSG);
    // The queue poll looks once and never polls (a poll here would make the unconnected
    // endpoint listen).
    EXPECT_EQ(xcomm_endp_wait(&ctx, &endp, &msg, XCOMM_QUEUE_POLL, 0), 0);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(endp.state, XCOMM_ENDP_INITIALIZED);
    // Sending needs a connection.
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "x");
    // A refused send leaves the message with the caller: it is not linked to the transport, no
    // request credit is used up, and the caller has to release it.
    EXPECT_EQ(xcomm_send_msg(&ctx, &endp, req, 0), XCOMM_ERR_FD);
    EXPECT_EQ(req->pmsg, nullptr);
    EXPECT_EQ(endp.oreqs_free, 4);
    xcomm_release_msg(req);
    xcomm_ctx_shutdown(&ctx);
}

// Negotiation ------------------------------------------------------------------------------

TEST(XcommNegotiation, ClientHeaderGoldenBytes) {
    // A client whose endpoint requires TLS without compression, at sequence number 0.
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 4, 0, 0), 0);
    // The directory does not exist and the call still returns 0, so configuring only records the
    // paths. Missing key files cannot show up at this point.
    ASSERT_EQ(xcomm_ssl_initialize_config("/nonexistent", &endp, false), 0);
    EXPECT_STREQ(endp.ssl_key_file, "/nonexistent/key.pem");
    endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    xcomm_hdr_t hdr;
    xcomm_negotiate_hdr(&endp, &endp.fds[0], &hdr);
    // The bytes are, in network order, type 6, sz_u 1, sz_l 2 (the capabilities), rpc_id 0x55AD
    // and msg_id 0xFFFF. The 1 at byte 15 is gen_no, the version. A change here breaks peers that
    // already speak this format.
    const std::vector<uint8_t> tls = {0x06, 0x01, 0x00, 0x02, 0x55, 0xAD, 0xFF, 0xFF,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hdr_bytes(hdr), tls);

    // TLS with compression allowed, not required: capabilities 6, plain rpc_id.
    ASSERT_EQ(xcomm_ssl_initialize_config("/nonexistent", &endp, true), 0);
    // The second configuration call replaced the flags: had XCOMM_SSL_REQUIRED survived, rpc_id
    // would still be 0x55AD. Compression adds the bit 4 to the capability 2, which makes 6.
    xcomm_negotiate_hdr(&endp, &endp.fds[0], &hdr);
    EXPECT_EQ(hdr.sz_l, 6);
    EXPECT_EQ(hdr.rpc_id, 0x55AA);

    // No TLS configuration.
    endp.ssl_flags = 0;
    xcomm_negotiate_hdr(&endp, &endp.fds[0], &hdr);
    const std::vector<uint8_t> plain = {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0xFF, 0xFF,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hdr_bytes(hdr), plain);
    xcomm_ctx_shutdown(&ctx);
}

// One decision of the server side. settled_rpc and compress are compared only when rc is 0, so the
// zeros in the refused rows are fillers.
struct ServerNegCase {
    const char *what;
    int ssl_flags;      // the server's configuration
    uint16_t rpc_id;    // the client's
    uint16_t caps;      // the client's capabilities
    int rc;
    int settled_rpc;    // the connection's rpc_id afterwards
    int compress;
};

class ServerNegotiation : public ::testing::TestWithParam<ServerNegCase> {};

TEST_P(ServerNegotiation, Decides) {
    const ServerNegCase &c = GetParam();
    xcomm_endp_t endp{};
    // The listening flag is what makes the handler act as the server. The client tests leave it
    // out and get the other set of rules.
    endp.state = XCOMM_ENDP_INITIALIZED | XCOMM_ENDP_LISTENING;
    endp.ssl_flags = c.ssl_flags;
    // Slot and endpoint are filled in by hand with no socket behind them, so the handler has to
    // decide from the header and these fields alone.
    xcomm_fd_t fd{};
    fd.version = 1;
    fd.state = XCOMM_FD_ACTIVE | XCOMM_FD_NEGOTIATING;
    xcomm_hdr_t hdr{};
    hdr.type = XCOMM_MSG_NEGOTIATE;
    hdr.sz_u = 1;
    hdr.sz_l = c.caps;
    hdr.rpc_id = c.rpc_id;
    hdr.msg_id = 0xFFFF;
    hdr.gen_no = 1;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &hdr), c.rc) << c.what;
    if (c.rc == 0) {
        EXPECT_EQ(fd.ssl_rpc_id, c.settled_rpc) << c.what;
        EXPECT_EQ(fd.compress, c.compress) << c.what;
    }
}

// Short names to keep the tables readable. The client table and its test body use them too.
constexpr int CONF = XCOMM_SSL_CONFIGURED, REQ = XCOMM_SSL_REQUIRED, COMP = XCOMM_SSL_COMPRESS;
// The client's rpc_id says what it asks for and its capabilities what it could do. A plain request
// to a server that requires TLS is raised to 0x55AD if the client has capability bit 2, and
// refused if not. In that raised case compress stays 0 although both sides allow it (capabilities
// 6); only a client that asked for TLS itself gets compression.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ServerNegotiation,
    ::testing::Values(
        ServerNegCase{"tls asked, not configured", 0, 0x55AD, 2, XCOMM_ERR_NEGOTIATE, 0, 0},
        ServerNegCase{"tls asked, configured", CONF, 0x55AD, 2, 0, 0x55AD, 0},
        ServerNegCase{"tls asked, both compress", CONF | COMP, 0x55AD, 6, 0, 0x55AD, 1},
        ServerNegCase{"tls asked, only server compresses", CONF | COMP, 0x55AD, 2, 0, 0x55AD, 0},
        ServerNegCase{"plain, not required", 0, 0x55AA, 0, 0, 0x55AA, 0},
        ServerNegCase{"plain, configured not required", CONF, 0x55AA, 2, 0, 0x55AA, 0},
        ServerNegCase{"plain, required, client capable", CONF | REQ | COMP, 0x55AA, 6, 0, 0x55AD,
                      0},
        ServerNegCase{"plain, required, client not capable", CONF | REQ, 0x55AA, 0,
                      XCOMM_ERR_NEGOTIATE, 0, 0},
        ServerNegCase{"unknown rpc id", CONF, 0x1234, 2, XCOMM_ERR_NEGOTIATE, 0, 0}));

// Each bad header is a fresh copy of a good one with a single field changed, so a refusal can only
// come from that field. The good header goes last through the same slot, showing that the refusals
// left it usable.
TEST(ServerNegotiationHeader, ShapeIsChecked) {
    xcomm_endp_t endp{};
    endp.state = XCOMM_ENDP_INITIALIZED | XCOMM_ENDP_LISTENING;
    xcomm_fd_t fd{};
    fd.version = 1;
    xcomm_hdr_t good{};
    good.type = XCOMM_MSG_NEGOTIATE;
    good.sz_u = 1;
    good.rpc_id = 0x55AA;
    good.gen_no = 1;
    xcomm_hdr_t h = good;
    h.type = XCOMM_MSG_REQUEST;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &h), XCOMM_ERR_NEGOTIATE);
    h = good;
    h.sz_u = 0;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &h), XCOMM_ERR_NEGOTIATE);
    h = good;
    // A version above the slot's own 1 is refused. A lower one is accepted, as the last test
    // shows.
    h.gen_no = 2;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &h), XCOMM_ERR_NEGOTIATE);
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &good), 0);
}

// One answer from a server as the client judges it; ssl_flags are the client's own settings.
struct ClientNegCase {
    const char *what;
    int ssl_flags;
    uint8_t sz_u;
    uint16_t rpc_id;
    int rc;
};

class ClientNegotiation : public ::testing::TestWithParam<ClientNegCase> {};

TEST_P(ClientNegotiation, Decides) {
    const ClientNegCase &c = GetParam();
    LogCapture log;
    xcomm_endp_t endp{};
    endp.state = XCOMM_ENDP_INITIALIZED;
    endp.ssl_flags = c.ssl_flags;
    xcomm_fd_t fd{};
    fd.version = 1;
    fd.next_recv = 0;
    xcomm_hdr_t hdr{};
    hdr.type = XCOMM_MSG_NEGOTIATE;
    hdr.sz_u = c.sz_u;
    hdr.rpc_id = c.rpc_id;
    hdr.gen_no = 1;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &hdr), c.rc) << c.what;
    // A plain answer is fatal only to a client that requires TLS, and that case must be logged
    // exactly once so the cause can be told from other negotiation failures.
    if ((c.ssl_flags & REQ) && c.rpc_id == 0x55AA) {
        EXPECT_EQ(log.count("SSL not supported by server\n"), 1u);
    }
    // The message is counted before its rpc_id is judged: the 0x55AB row fails and still expects
    // next_recv to be 1. A header with a bad sz_u makes no such promise, so it is left out.
    if (c.sz_u == 1) {
        EXPECT_EQ(fd.next_recv, 1u) << c.what;   // the server's message was number 0
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ClientNegotiation,
    ::testing::Values(ClientNegCase{"plain answer, plain client", 0, 1, 0x55AA, 0},
                      ClientNegCase{"plain answer, tls allowed", CONF, 1, 0x55AA, 0},
                      ClientNegCase{"plain answer, tls required", CONF | REQ, 1, 0x55AA,
                                    XCOMM_ERR_NEGOTIATE},
                      ClientNegCase{"unexpected rpc id", 0, 1, 0x55AB, XCOMM_ERR_NEGOTIATE},
                      ClientNegCase{"bad sz_u", 0, 2, 0x55AA, XCOMM_ERR_NEGOTIATE}));

TEST(XcommNegotiation, VersionFollowsALowerPeer) {
    xcomm_endp_t endp{};
    xcomm_fd_t fd{};
    fd.version = 1;
    xcomm_hdr_t hdr{};
    hdr.type = XCOMM_MSG_NEGOTIATE;
    hdr.sz_u = 1;
    hdr.rpc_id = 0x55AA;
    // The peer offers version 0 and this side has 1. The lower one wins, so the connection goes on
    // with version 0 instead of failing.
    hdr.gen_no = 0;
    EXPECT_EQ(xcomm_get_negotiate_handler(&endp, &fd, &hdr), 0);
    EXPECT_EQ(fd.version, 0);
}

}  // namespace
}  // namespace xcomm_test
