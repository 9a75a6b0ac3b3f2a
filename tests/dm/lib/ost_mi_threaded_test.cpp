// The management RPC client against a management server written by hand, for replies that
// are shorter than the client's 36-byte read-ahead: each must fail its request and close
// the connection at once (the request never waits for bytes that will not come), and a
// new session afterwards works. Requests run on a thread of their own with a deadline,
// since the client's waits have no time limit.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "dm/inc/ost_mi.h"
#include "dm/inc/ost_mi_wire.h"
#include "tests/dm/lib/ost_mi_test_support.h"
#include "tests/dm/lib/xcomm_test_support.h"

namespace ost_mi_test {
namespace {

using namespace xcomm_test;

class OstMiShortReply : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { clear_log(); }

    // A session connected to the listener; conn is the server's side, negotiated plain.
    ost_mi_client_t *session(RawConn &conn) {
        int err = 1;
        Background opener(
            [&] {
                ost_mi_client_t *c = ost_mi_session(address.address().c_str(), 10002, nullptr,
                                                    capture, "", false, &err);
                client_ = c;
                return err;
            },
            [&] { ::shutdown(conn.fd(), SHUT_RDWR); });
        conn = listener.accept();
        raw_negotiate_as_server(conn);
        EXPECT_EQ(opener.result(), 0);
        return client_;
    }

    // Reads one management request off the wire; returns its header.
    static xcomm_hdr_t read_request(RawConn &conn) {
        xcomm_hdr_t h = conn.read_hdr();
        EXPECT_EQ(h.type, XCOMM_MSG_REQUEST);
        EXPECT_EQ(xcomm_hdr_payload_len(&h), static_cast<uint32_t>(OST_MI_MSG_SIZE));
        conn.read(xcomm_hdr_payload_len(&h));
        return h;
    }

    kestran::test::LoopbackAddress address;
    RawListener listener{address.address(), 10002};
    ost_mi_client_t *client_ = nullptr;
};

TEST_P(OstMiShortReply, FailsTheRequestAndTheConnectionThenANewSessionWorks) {
    const size_t n = GetParam();
    char req[4] = "abc";
    char rsp[4096];
    {
        RawConn conn;
        ost_mi_client_t *client = session(conn);
        ASSERT_NE(client, nullptr);
        Background call([&] { return ost_mi_xdr_req(client, req, 3, rsp, sizeof rsp); },
                        [&] { ::shutdown(conn.fd(), SHUT_RDWR); });
        xcomm_hdr_t h = read_request(conn);
        // The reply cut short: its first n payload bytes, a management header's start.
        std::string payload = mgmt_payload(0, "cut").substr(0, n);
        conn.write(message_bytes(
            make_hdr(XCOMM_MSG_REPLY, static_cast<uint32_t>(n), h.rpc_id, 0, 1), payload));
        // Refused by the client's allocation: the request fails, the connection closes.
        EXPECT_EQ(call.result(), XCOMM_ERR_NOMEM) << n;
        EXPECT_FALSE(ost_mi_client_is_connected(client));
        EXPECT_TRUE(logged("bad msg size[" + std::to_string(n) + "]")) << n;
        EXPECT_TRUE(conn.sees_close());
        ost_mi_shutdown(client);
    }

    // A new connection to the same server: a well-formed reply is read as always.
    RawConn conn;
    ost_mi_client_t *client = session(conn);
    ASSERT_NE(client, nullptr);
    std::memset(rsp, 0x55, sizeof rsp);
    Background call([&] { return ost_mi_xdr_req(client, req, 3, rsp, sizeof rsp); },
                    [&] { ::shutdown(conn.fd(), SHUT_RDWR); });
    xcomm_hdr_t h = read_request(conn);
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REPLY, OST_MI_MSG_SIZE, h.rpc_id, 0, 1),
                             mgmt_payload(0, "fine")));
    EXPECT_EQ(call.result(), 0);
    EXPECT_EQ(std::string(rsp, 5), std::string("fine\0", 5));
    xcomm_hdr_t ack = conn.read_hdr();
    EXPECT_EQ(ack.type, XCOMM_MSG_ACK);
    EXPECT_TRUE(ost_mi_client_is_connected(client));
    ost_mi_shutdown(client);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OstMiShortReply, ::testing::Values(0, 1, 11, 12));

}  // namespace
}  // namespace ost_mi_test
