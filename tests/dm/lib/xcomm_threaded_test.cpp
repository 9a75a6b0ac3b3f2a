// Tests of the xcomm message flow over loopback: a client endpoint against an xcomm server
// endpoint on its own thread, and both against raw sockets that write the wire format by
// hand, well-formed or hostile. Each test takes its own loopback address.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dm/inc/xcomm.h"
#include "dm/inc/xcomm_ssl.h"
#include "tests/dm/lib/xcomm_test_support.h"

namespace xcomm_test {
namespace {

using kestran::test::LoopbackAddress;

// Fills n bytes with (i * 131 + seed * 7) >> 3, cut to one byte. Seed 0 starts 0, 16, 32, 49. The
// result depends only on n and seed, so a test can rebuild the expected payload instead of keeping
// a copy, and n = 0 gives an empty string.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
    return s;
}

// Connects the client to a raw listener, which answers the negotiation plain. Returns the
// raw side of the connection and the client's negotiation header.
RawConn connect_to_raw(Client &client, RawListener &listener, const std::string &address,
                       xcomm_hdr_t *theirs = nullptr) {
    // open() returns only once the negotiation is answered, and the answer comes from this thread,
    // so the open runs on a thread of its own. rc may be read only after the join.
    int rc = 1;
    std::thread opener([&] { rc = client.open(name_of(address)); });
    RawConn conn = listener.accept();
    xcomm_hdr_t h = raw_negotiate_as_server(conn);
    opener.join();
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(rc, 0);
    if (theirs) *theirs = h;
    return conn;
}

// ---- Against the xcomm server -------------------------------------------------------------

TEST(XcommLoopback, RequestsAndRepliesKeepTheirSequence) {
    LoopbackAddress address;
    Server server(address.address());
    Client client;
    ASSERT_EQ(client.open(name_of(address.address())), 0);
    EXPECT_EQ(client.endp.state, XCOMM_ENDP_INITIALIZED | XCOMM_ENDP_CONNECTED);
    EXPECT_STREQ(client.endp.name, name_of(address.address()).c_str());
    xcomm_fd_t *fd = client.fd();
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->state, XCOMM_FD_ACTIVE | XCOMM_FD_CONNECTED);
    EXPECT_EQ(xcomm_svc_ip_address(&fd->remote), address.address());
    EXPECT_NE(fd->local.port, 0u);

    const int n = 20;
    for (int i = 0; i < n; ++i) {
        std::string payload = pattern(100 + i, i);
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, payload, 0x1000 + i);
        ASSERT_EQ(client.send(req), 0);
        // A request names its own slot in rpc_id. The reply carries the same rpc_id back, which is
        // how it finds its request.
        EXPECT_EQ(req->hdr.rpc_id, req->hdr.msg_id);
        ASSERT_EQ(client.wait(req), 0);
        EXPECT_EQ(req->status, XCOMM_MSG_DONE);
        ASSERT_NE(req->reply, nullptr);
        EXPECT_EQ(payload_of(req->reply), reversed(payload));
        EXPECT_EQ(req->reply->hdr.tag, 0x1000u + i);
        EXPECT_EQ(req->reply->hdr.rpc_id, req->hdr.rpc_id);
        Client::release(req);
    }
    // Each direction counts from 0, the negotiation included: the client wrote its
    // negotiation, n requests and n acknowledgements, and read the server's negotiation and
    // n replies.
    EXPECT_EQ(fd->next_send, 1u + 2 * n);
    // With n = 20 the counters end at 41 sent and 21 received. An acknowledgement takes a sequence
    // number like any other message but is not itself acknowledged.
    EXPECT_EQ(fd->next_recv, 1u + n);
    // Each completed request has given its slot back, so the whole table is free again.
    EXPECT_EQ(client.endp.oreqs_free, 256);
    // The server counts the last acknowledgement on its own thread, possibly after the client's
    // wait has returned, so the test polls for the count.
    EXPECT_TRUE(Server::eventually([&] { return server.replies_acked() == n; }));
    EXPECT_EQ(server.requests(), n);
    server.stop();
    // The client is still connected at this point. Had it left first, the server could have
    // recorded XCOMM_ERR_CLOSED, as ManyClientsAtOnce allows for.
    EXPECT_TRUE(server.errors().empty());
}

TEST(XcommLoopback, SeveralRequestsInFlightFindTheirReplies) {
    LoopbackAddress address;
    Server server(address.address());
    Client client;
    ASSERT_EQ(client.open(name_of(address.address())), 0);
    std::vector<xcomm_msg_t *> reqs;
    for (int i = 0; i < 8; ++i) {
        reqs.push_back(make_msg(XCOMM_MSG_REQUEST, "request " + std::to_string(i)));
        ASSERT_EQ(client.send(reqs.back()), 0);
    }
    // No wait has run yet, so all eight slots are still taken, even if the server has already
    // answered some of them.
    EXPECT_EQ(client.endp.oreqs_used, 8);
    // While the client waits for request 7, the replies to 0 to 6 may come in first. Each must be
    // matched to its own request and kept until that one is waited for.
    for (int i = 7; i >= 0; --i) {   // waited for in the other order
        ASSERT_EQ(client.wait(reqs[i]), 0);
        ASSERT_NE(reqs[i]->reply, nullptr);
        EXPECT_EQ(payload_of(reqs[i]->reply), reversed("request " + std::to_string(i)));
        Client::release(reqs[i]);
    }
}

TEST(XcommLoopback, LargePayloadsCrossTheLengthSplitAndPartialWrites) {
    LoopbackAddress address;
    Server server(address.address());
    Client client;
    ASSERT_EQ(client.open(name_of(address.address())), 0);
    // The header splits the length into sz_u, the high byte, and sz_l, the low 16 bits. 65535 is 0
    // and 0xFFFF, 65536 is 1 and 0, 65537 is 1 and 1, so a lost carry or a swapped half shows up
    // here. The megabyte sizes are more than one socket write is likely to take.
    for (size_t size : {size_t(65535), size_t(65536), size_t(65537), size_t(3u << 20),
                        size_t(XCOMM_MAX_PAYLOAD)}) {
        std::string payload = pattern(size, static_cast<unsigned>(size));
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, payload);
        ASSERT_EQ(client.send(req), 0);
        ASSERT_EQ(client.wait(req), 0) << size;
        ASSERT_NE(req->reply, nullptr);
        EXPECT_EQ(xcomm_hdr_payload_len(&req->reply->hdr), size);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // payload.
        EXPECT_TRUE(payload_of(req->reply) == reversed(payload)) << size;
        Client::release(req);
    }
}

TEST(XcommLoopback, ManagementSizedMessagesWithReadAhead) {
    // The management client reads 36 bytes ahead: its header and the management header.
    LoopbackAddress address;
    Server server(address.address());
    Client client(256, 36);
    ASSERT_EQ(client.open(name_of(address.address())), 0);
    for (int i = 0; i < 5; ++i) {
        // Of each 4108-byte body, 12 bytes can arrive with the 24-byte header in the read-ahead,
        // which leaves 4096 to be read after it.
        std::string body = pattern(4108, i);
        xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, body);
        ASSERT_EQ(client.send(req), 0);
        ASSERT_EQ(client.wait(req), 0);
        EXPECT_EQ(payload_of(req->reply), reversed(body));
        Client::release(req);
    }
}

TEST(XcommLoopback, ManyClientsAtOnce) {
    LoopbackAddress address;
    Server server(address.address(), 8, 64);
    const int clients = 4, rounds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop goes on changing it. The server, the address and
        // the counter are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, c] {
            Client client;
            if (client.open(name_of(address.address())) != 0) return;
            for (int i = 0; i < rounds; ++i) {
                // The seed joins the client's number and the round, 2005 for client 2 in round 5,
                // so that a reply delivered to the wrong client or round is likely to differ.
                std::string payload = pattern(500, c * 1000 + i);
                xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, payload);
                // A failure ends this client without counting its remaining rounds. It then shows
                // in the total, which must reach 4 * 50 = 200.
                if (client.send(req) != 0 || client.wait(req) != 0 || !req->reply) return;
                if (payload_of(req->reply) == reversed(payload)) ++good;
                Client::release(req);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good, clients * rounds);
    // Every reply comes back to the server: acknowledged, or, when its client closed
    // before the server took it off the queue, cancelled with the connection.
    EXPECT_TRUE(Server::eventually([&] {
        return server.replies_acked() + server.replies_cancelled() == clients * rounds;
    }));
    server.stop();
    // The clients were destroyed with their threads, so the server may have seen them close. That
    // is the one error accepted here, and an empty list passes too.
    for (int e : server.errors()) EXPECT_EQ(e, XCOMM_ERR_CLOSED);   // the clients leaving
}

TEST(XcommLoopback, RefusedConnectionGivesItsCode) {
    LoopbackAddress address;   // nothing listens there
    LogCapture log;
    Client client;
    EXPECT_EQ(client.open(name_of(address.address())), XCOMM_ERR_CONN_REFUSED);
    // errno 111 is ECONNREFUSED on Linux. The line must appear exactly once, so a retry inside
    // open() would fail the test.
    EXPECT_EQ(log.count("failed: errno: 111"), 1u);   // one attempt, no waiting
}

TEST(XcommLoopback, ClientRequiringTlsIsRefusedByAPlainServer) {
    LoopbackAddress address;
    Server server(address.address());
    {
        Client client;
        ASSERT_EQ(xcomm_ssl_initialize_config("/nonexistent", &client.endp, false), 0);
        // The flag must be set before open(), because the negotiation sent from there is what asks
        // for TLS.
        client.endp.ssl_flags |= XCOMM_SSL_REQUIRED;
        EXPECT_EQ(client.open(name_of(address.address())), XCOMM_ERR_NEGOTIATE);
    }
    // The server records its error on its own thread, perhaps later than the client gets its
    // result, so the test polls before it looks at the list.
    EXPECT_TRUE(Server::eventually([&] { return !server.errors().empty(); }));
    EXPECT_EQ(server.errors().front(), XCOMM_ERR_NEGOTIATE);
    // The server goes on serving.
    Client plain;
    ASSERT_EQ(plain.open(name_of(address.address())), 0);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "still here");
    ASSERT_EQ(plain.send(req), 0);
    ASSERT_EQ(plain.wait(req), 0);
    EXPECT_EQ(payload_of(req->reply), reversed("still here"));
    Client::release(req);
}

// ---- Against a raw server -------------------------------------------------------------------

// A client endpoint connected to a raw server socket of the test's, which answered the
// negotiation plain.
class XcommRawServer : public ::testing::Test {
protected:
    void open(int peek_sz = XCOMM_HDR_SIZE) {
        // Set before connecting, so that the read-ahead size is in place when the first bytes
        // arrive.
        client.endp.peek_sz = peek_sz;
        conn = connect_to_raw(client, listener, address.address(), &negotiation);
    }
    // Sends a request and reads it off the wire; returns its header.
    xcomm_hdr_t request(xcomm_msg_t *msg) {
        EXPECT_EQ(client.send(msg), 0);
        xcomm_hdr_t h = conn.read_hdr();
        conn.read(xcomm_hdr_payload_len(&h));
        return h;
    }

    LoopbackAddress address;
    // Members are initialized in the order they are declared, so address has to stand before the
    // listener that is built from it.
    RawListener listener{address.address(), kPort};
    LogCapture log;
    // Sixteen slots, numbered 0 to 15. The tests below rely on that number when they name a slot
    // that is empty or beyond the table, or when they fill every slot.
    Client client{16};
    RawConn conn;
    xcomm_hdr_t negotiation{};
};

TEST_F(XcommRawServer, WireBytesOfNegotiationRequestAndAck) {
    open();
    // A plain client's negotiation.
    const std::vector<uint8_t> golden = {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0xFF, 0xFF,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The 24 bytes are, in network byte order: type (1), sz_u (1), sz_l (2), rpc_id (2), msg_id
    // (2), seq_no (4), gen_no (4) and tag (8). Here sz_u is 1 although no payload follows, rpc_id
    // 0x55AA asks for a plain connection, msg_id is 0xFFFF, the sequence number is 0 and gen_no
    // carries version 1.
    EXPECT_EQ(hdr_bytes(negotiation), golden);

    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "abc", 0x77);
    ASSERT_EQ(client.send(req), 0);
    std::vector<uint8_t> wire = conn.read(XCOMM_HDR_SIZE + 3);
    // Request in slot 0, sequence number 1, three bytes of payload.
    const std::vector<uint8_t> want = {0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x77, 'a',  'b',  'c'};
    EXPECT_EQ(wire, want);

    // make_hdr takes type, length, rpc_id, msg_id, sequence number and tag. rpc_id 0 names the
    // client's slot and msg_id 9 the server's. The sequence number is 1 because the server's
    // negotiation took 0. The tag differs from the request's 0x77, so the acknowledgement shows
    // which of the two it copies.
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REPLY, 2, 0, 9, 1, 0x5555), "ok"));
    ASSERT_EQ(client.wait(req), 0);
    EXPECT_EQ(payload_of(req->reply), "ok");
    // The acknowledgement: type 4, the reply's msg_id and tag, rpc_id 0, sequence number 2.
    EXPECT_EQ(hdr_bytes(conn.read_hdr()), hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, 9, 2, 0x5555)));
    Client::release(req);
}

TEST_F(XcommRawServer, ClientRequiringTlsRefusesAPlainAnswer) {
    ASSERT_EQ(xcomm_ssl_initialize_config("/nonexistent", &client.endp, false), 0);
    client.endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    // This test cannot use the fixture's open(), which expects the connection to succeed. rc
    // starts at 0 so that the error checked below can only come from the client.
    int rc = 0;
    std::thread opener([&] { rc = client.open(name_of(address.address())); });
    RawConn raw = listener.accept();
    xcomm_hdr_t asked = raw_negotiate_as_server(raw, XCOMM_NEG_RPC_PLAIN);
    opener.join();
    // The client asks for TLS in rpc_id and repeats it as a capability bit in sz_l, which in a
    // negotiation is not a length.
    EXPECT_EQ(asked.rpc_id, XCOMM_NEG_RPC_TLS);
    EXPECT_EQ(asked.sz_l, XCOMM_CAP_TLS);
    EXPECT_EQ(rc, XCOMM_ERR_NEGOTIATE);
    EXPECT_EQ(log.count("SSL not supported by server\n"), 1u);
}

TEST_F(XcommRawServer, TwoRepliesInOneSegment) {
    open();
    xcomm_msg_t *a = make_msg(XCOMM_MSG_REQUEST, "first");
    xcomm_msg_t *b = make_msg(XCOMM_MSG_REQUEST, "second");
    xcomm_hdr_t ha = request(a);
    xcomm_hdr_t hb = request(b);
    EXPECT_EQ(hb.seq_no, ha.seq_no + 1);

    // The reply to b goes first on the wire, with sequence number 1, and the reply to a follows
    // with 2. Waiting for a therefore has to take b's reply on the way and keep it for b's own
    // wait.
    std::vector<uint8_t> both = message_bytes(make_hdr(XCOMM_MSG_REPLY, 3, hb.rpc_id, 0, 1), "BBB");
    std::vector<uint8_t> second = message_bytes(make_hdr(XCOMM_MSG_REPLY, 2, ha.rpc_id, 1, 2), "AA");
    both.insert(both.end(), second.begin(), second.end());
    conn.write(both);   // one write: both replies in one segment

    ASSERT_EQ(client.wait(a), 0);
    ASSERT_EQ(client.wait(b), 0);
    EXPECT_EQ(payload_of(a->reply), "AA");
    EXPECT_EQ(payload_of(b->reply), "BBB");
    // The next number expected is 3: the negotiation took 0 and the two replies 1 and 2.
    EXPECT_EQ(client.fd()->next_recv, 3u);
    // The two declarators are evaluated from left to right, so ack1 is the first header on the
    // wire. Acknowledgements go out in the order the replies arrived: msg_id 0, the reply to b,
    // comes before msg_id 1.
    xcomm_hdr_t ack1 = conn.read_hdr(), ack2 = conn.read_hdr();
    EXPECT_EQ(ack1.type, XCOMM_MSG_ACK);
    EXPECT_EQ(ack1.msg_id, 0);
    EXPECT_EQ(ack2.msg_id, 1);
    EXPECT_EQ(ack2.seq_no, ack1.seq_no + 1);
    Client::release(a);
    Client::release(b);
}

TEST_F(XcommRawServer, OneReplyOverSeveralReads) {
    open(36);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, pattern(40, 1));
    xcomm_hdr_t h = request(req);
    std::string payload = pattern(5000, 2);
    std::vector<uint8_t> bytes = message_bytes(make_hdr(XCOMM_MSG_REPLY, 5000, h.rpc_id, 4, 1), payload);

    // The header in two pieces, each read on its own by one round of the poll loop.
    conn.write({bytes.begin(), bytes.begin() + 10});
    timeval limit{kDeadlineMs / 1000, 0};
    // Polling directly, rather than through wait(), runs a single round, so the state between two
    // pieces of one message can be looked at.
    ASSERT_EQ(xcomm_select(&client.ctx, &client.endp, &limit), 0);
    // Ten bytes are less than a header, so the message's length is not known yet and the
    // connection stays in the header state.
    EXPECT_EQ(client.fd()->peek_bytes_available, 10);
    EXPECT_EQ(client.fd()->receive_state, XCOMM_RECV_HDR);
    conn.write({bytes.begin() + 10, bytes.begin() + 30});
    ASSERT_EQ(xcomm_select(&client.ctx, &client.endp, &limit), 0);
    // 30 bytes: a header, but not yet the 36 the read-ahead wants.
    EXPECT_EQ(client.fd()->peek_bytes_available, 30);
    EXPECT_EQ(client.fd()->receive_state, XCOMM_RECV_HDR);

    // The body dribbles in from another thread while the client waits.
    std::thread writer([&] {
        // The message is 24 + 5000 = 5024 bytes long, 30 of them already written. The rest goes
        // out in seven pieces of 700 and a last one of 94, and std::min keeps that last piece
        // inside the buffer.
        for (size_t at = 30; at < bytes.size(); at += 700) {
            size_t end = std::min(bytes.size(), at + 700);
            conn.write({bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end)});
        }
    });
    // The result is kept and asserted only after the join. A failing ASSERT would leave the
    // function at once, and destroying a thread that has not been joined ends the process.
    int rc = client.wait(req);
    writer.join();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(payload_of(req->reply) == payload);
    EXPECT_EQ(client.fd()->peek_bytes_available, 0);
    Client::release(req);
}

// ---- Messages shorter than the read-ahead -------------------------------------------------
// A client that reads 36 bytes ahead (as the management client does) gets replies whose
// payload is shorter than the 12 bytes beyond the header: the read-ahead stops at the
// message's end and never waits for bytes the message does not have.

class XcommShortReply : public XcommRawServer, public ::testing::WithParamInterface<size_t> {};

TEST_P(XcommShortReply, IsDeliveredWithoutWaitingForMore) {
    const size_t n = GetParam();
    open(36);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, pattern(20, 1));
    xcomm_hdr_t h = request(req);
    const std::string payload = pattern(n, 2);
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REPLY, static_cast<uint32_t>(n), h.rpc_id, 0, 1),
                             payload));
    ASSERT_EQ(client.wait_guarded(req), 0) << n;
    ASSERT_NE(req->reply, nullptr);
    EXPECT_EQ(payload_of(req->reply), payload);
    // Nothing may be left over: the read-ahead buffer held this one message, and its bytes were
    // all used up.
    EXPECT_EQ(client.fd()->peek_bytes_available, 0);
    EXPECT_EQ(client.fd()->next_recv, 2u);
    EXPECT_EQ(conn.read_hdr().type, XCOMM_MSG_ACK);
    Client::release(req);
}

// The sizes around the 12 payload bytes that the read-ahead covers: a header alone, the shortest
// payload, one byte less than 12, and exactly 12, where the message ends at byte 36.
INSTANTIATE_TEST_SUITE_P(Sizes, XcommShortReply, ::testing::Values(0, 1, 11, 12));

TEST_F(XcommRawServer, ShortReplyWhosePayloadComesLater) {
    open(36);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "q");
    xcomm_hdr_t h = request(req);
    std::vector<uint8_t> bytes = message_bytes(make_hdr(XCOMM_MSG_REPLY, 5, h.rpc_id, 0, 1), "later");
    conn.write({bytes.begin(), bytes.begin() + XCOMM_HDR_SIZE});
    timeval limit{kDeadlineMs / 1000, 0};
    ASSERT_EQ(xcomm_select(&client.ctx, &client.endp, &limit), 0);
    // The header is complete and announces 5 bytes, so the read-ahead now needs 24 + 5 = 29 bytes,
    // not 36. With 24 of them there it stays in the header state until the payload comes.
    EXPECT_EQ(client.fd()->peek_bytes_available, XCOMM_HDR_SIZE);
    EXPECT_EQ(client.fd()->receive_state, XCOMM_RECV_HDR);
    conn.write({bytes.begin() + XCOMM_HDR_SIZE, bytes.end()});
    ASSERT_EQ(client.wait_guarded(req), 0);
    EXPECT_EQ(payload_of(req->reply), "later");
    Client::release(req);
}

// Short messages followed by others in one segment: the read-ahead takes bytes of the next
// message with it, and they must frame the next message, not be lost.
TEST_F(XcommRawServer, ShortMessagesShareASegmentWithTheirFollowers) {
    open(36);
    // The replies go out in reverse order, so on the wire the payloads are 3, 12, 0, 4108, 11, 1
    // and 0 bytes. The empty and the long ones thus sit between short ones, and message boundaries
    // fall at different places in the 36-byte window.
    const std::vector<size_t> sizes = {0, 1, 11, 4108, 0, 12, 3};
    std::vector<xcomm_msg_t *> reqs;
    std::vector<xcomm_hdr_t> hdrs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        reqs.push_back(make_msg(XCOMM_MSG_REQUEST, pattern(4108, static_cast<unsigned>(i))));
        hdrs.push_back(request(reqs.back()));
    }
    // A stale acknowledgement first (24 bytes, harmless), then a reply to each request, the
    // last one first; all in one write.
    std::vector<uint8_t> segment = hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, 200, 1));
    uint32_t seq = 2;
    // Counts an unsigned index down from the last element to 0. The test comes before the
    // decrement, so the body never sees a wrapped value.
    for (size_t i = sizes.size(); i-- > 0;) {
        // The payload seeds start at 100, while the requests used 0 to 6, so a request's own bytes
        // cannot easily pass for its reply.
        std::vector<uint8_t> m = message_bytes(
            make_hdr(XCOMM_MSG_REPLY, static_cast<uint32_t>(sizes[i]), hdrs[i].rpc_id, 0, seq++),
            pattern(sizes[i], 100 + static_cast<unsigned>(i)));
        segment.insert(segment.end(), m.begin(), m.end());
    }
    conn.write(segment);
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(client.wait_guarded(reqs[i]), 0) << i;
        ASSERT_NE(reqs[i]->reply, nullptr);
        EXPECT_TRUE(payload_of(reqs[i]->reply) == pattern(sizes[i], 100 + static_cast<unsigned>(i)))
            << i;
        Client::release(reqs[i]);
    }
    // seq ends at 9: the negotiation took 0, the acknowledgement 1 and the seven replies 2 to 8.
    EXPECT_EQ(client.fd()->next_recv, seq);
    EXPECT_EQ(client.fd()->peek_bytes_available, 0);
    EXPECT_EQ(client.endp.active_fds, 1);
}

TEST_F(XcommRawServer, DuplicateIsReadAndDropped) {
    // The test counts the discard line in the log at its end, so the verbosity is raised before
    // any traffic.
    lib_verbose = 1;
    open();
    xcomm_msg_t *a = make_msg(XCOMM_MSG_REQUEST, "a");
    xcomm_hdr_t ha = request(a);
    std::vector<uint8_t> reply_a = message_bytes(make_hdr(XCOMM_MSG_REPLY, 4, ha.rpc_id, 0, 1), "AAAA");
    conn.write(reply_a);
    ASSERT_EQ(client.wait(a), 0);
    Client::release(a);
    // Must be read here. Otherwise request(b) would take this header for b's and return the wrong
    // slot.
    conn.read_hdr();   // its acknowledgement

    xcomm_msg_t *b = make_msg(XCOMM_MSG_REQUEST, "b");
    xcomm_hdr_t hb = request(b);
    conn.write(reply_a);   // the first reply again: sequence number 1, already seen
    // The duplicate still takes a number: the next message must carry 3.
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REPLY, 2, hb.rpc_id, 1, 3), "BB"));
    ASSERT_EQ(client.wait(b), 0);
    EXPECT_EQ(payload_of(b->reply), "BB");
    // The dropped copy moved the counter from 2 to 3 although it carried number 1, and the reply
    // numbered 3 moved it to 4.
    EXPECT_EQ(client.fd()->next_recv, 4u);
    EXPECT_EQ(log.count("seq_no(1) < next_recv(2), discard it\n"), 1u);
    Client::release(b);
}

TEST_F(XcommRawServer, StaleAcknowledgementsAreHarmless) {
    open();
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "q");
    xcomm_hdr_t h = request(req);
    std::vector<uint8_t> bytes = hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, 9, 1));      // empty slot
    std::vector<uint8_t> beyond = hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, 4000, 2));  // no such slot
    // Both acknowledgements count in the sequence even though they match nothing, so the reply has
    // to carry 3.
    std::vector<uint8_t> reply = message_bytes(make_hdr(XCOMM_MSG_REPLY, 1, h.rpc_id, 0, 3), "r");
    bytes.insert(bytes.end(), beyond.begin(), beyond.end());
    bytes.insert(bytes.end(), reply.begin(), reply.end());
    conn.write(bytes);
    ASSERT_EQ(client.wait(req), 0);
    EXPECT_EQ(payload_of(req->reply), "r");
    EXPECT_EQ(client.endp.active_fds, 1);
    Client::release(req);
}

TEST_F(XcommRawServer, PeerCloseCancelsWhatWaits) {
    open();
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "q");
    // The request is read before the close. On Linux, closing a socket with unread data sends a
    // reset, and the client could then see a different error from an orderly close.
    request(req);
    conn.close();
    EXPECT_EQ(client.wait(req), XCOMM_ERR_CLOSED);
    // After a failed wait the message has to be collected with take() before it is released. After
    // a successful wait the tests release it directly.
    ASSERT_TRUE(client.take(req));
    EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
    EXPECT_EQ(req->fd, nullptr);
    EXPECT_EQ(req->reply, nullptr);
    EXPECT_EQ(client.endp.active_fds, 0);
    // The cancelled request has given its slot back as well, and together with the check below
    // this shows that the endpoint holds nothing more to do.
    EXPECT_EQ(client.endp.oreqs_free, client.endp.oreqs);
    EXPECT_FALSE(xcomm_endp_has_work(&client.endp));
    Client::release(req);
    // Nothing left to send on.
    xcomm_msg_t *again = make_msg(XCOMM_MSG_REQUEST, "q");
    EXPECT_EQ(client.send(again), XCOMM_ERR_FD);
    // A failed send leaves the message with the caller, who still has to release it.
    Client::release(again);
}

TEST_F(XcommRawServer, PeerCloseInsideABody) {
    open();
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "q");
    xcomm_hdr_t h = request(req);
    // The header announces 100 bytes and only 40 follow. A close inside a message is reported as
    // XCOMM_ERR_CONN, while a close between messages gives XCOMM_ERR_CLOSED.
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REPLY, 100, h.rpc_id, 0, 1), std::string(40, 'x')));
    conn.close();
    EXPECT_EQ(client.wait(req), XCOMM_ERR_CONN);
    ASSERT_TRUE(client.take(req));
    EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED);
    Client::release(req);
}

TEST_F(XcommRawServer, EverySlotTakenMeansBusy) {
    open();
    std::vector<xcomm_msg_t *> reqs;
    for (int i = 0; i < client.endp.oreqs; ++i) {
        reqs.push_back(make_msg(XCOMM_MSG_REQUEST, "r"));
        // No request is ever answered, so each one keeps its slot and the loop fills all sixteen.
        request(reqs.back());
    }
    xcomm_msg_t *more = make_msg(XCOMM_MSG_REQUEST, "r");
    EXPECT_EQ(client.send(more), XCOMM_ERR_BUSY);
    EXPECT_EQ(more->pmsg, nullptr);   // nothing was queued
    Client::release(more);
    // The connection's end cancels them all.
    conn.close();
    // One wait is enough: the round that notices the close cancels every message on the
    // connection, and the loop only collects them.
    EXPECT_EQ(client.wait(reqs.front()), XCOMM_ERR_CLOSED);
    for (xcomm_msg_t *r : reqs) {
        ASSERT_TRUE(client.take(r));
        EXPECT_EQ(r->status, XCOMM_MSG_CANCELLED);
        Client::release(r);
    }
}

// A hostile server: what it sends after the client's request (slot 0, sequence number 1)
// and an acknowledged message (slot 1) must fail both and close the connection, never end
// the process.
struct HostileCase {
    const char *what;
    std::vector<uint8_t> (*bytes)(const xcomm_hdr_t &request, const xcomm_hdr_t &acked);
    int rc;
};

class XcommHostileServer : public XcommRawServer,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(XcommHostileServer, FailsTheRequestAndClosesTheConnection) {
    const HostileCase &c = GetParam();
    open();
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "q");
    xcomm_msg_t *acked = make_msg(XCOMM_MSG_ACKED, "m");   // waits for an acknowledgement
    xcomm_hdr_t hreq = request(req);
    xcomm_hdr_t hacked = request(acked);
    // The table counts on these two slots: 0 holds the request, 1 the acknowledged message and the
    // others are empty.
    ASSERT_EQ(hreq.msg_id, 0);
    ASSERT_EQ(hacked.msg_id, 1);

    conn.write(c.bytes(hreq, hacked));
    EXPECT_EQ(client.wait(req), c.rc) << c.what;
    ASSERT_TRUE(client.take(req)) << c.what;
    EXPECT_EQ(req->status, XCOMM_MSG_CANCELLED) << c.what;
    EXPECT_EQ(req->reply, nullptr);
    // Nobody waited for this message. It is cancelled because it shared the connection with the
    // request.
    ASSERT_TRUE(client.take(acked));
    EXPECT_EQ(acked->status, XCOMM_MSG_CANCELLED);
    EXPECT_EQ(client.endp.active_fds, 0) << c.what;
    EXPECT_TRUE(conn.sees_close()) << c.what;
    Client::release(req);
    Client::release(acked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XcommHostileServer,
    ::testing::Values(
        HostileCase{"reply to an empty slot",
                    [](const xcomm_hdr_t &, const xcomm_hdr_t &) {
                        // Slot 5 exists but is empty, since only 0 and 1 are in use.
                        return message_bytes(make_hdr(XCOMM_MSG_REPLY, 1, 5, 0, 1), "r");
                    },
                    XCOMM_ERR_BADMSG},
        HostileCase{"reply beyond the slots",
                    [](const xcomm_hdr_t &, const xcomm_hdr_t &) {
                        // 16 is the first number past the table, whose slots run from 0 to 15.
                        return message_bytes(make_hdr(XCOMM_MSG_REPLY, 1, 16, 0, 1), "r");
                    },
                    XCOMM_ERR_BADMSG},
        HostileCase{"reply to a message that is not a request",
                    [](const xcomm_hdr_t &, const xcomm_hdr_t &acked) {
                        // Slot 1 is in use, but by a message that expects an acknowledgement, so
                        // finding the slot taken is not enough: the kind of message in it has to
                        // match too.
                        return message_bytes(make_hdr(XCOMM_MSG_REPLY, 1, acked.msg_id, 0, 1), "r");
                    },
                    XCOMM_ERR_BADMSG},
        HostileCase{"acknowledgement of a request",
                    [](const xcomm_hdr_t &req, const xcomm_hdr_t &) {
                        // The reverse case: slot 0 holds a request, which only a reply may
                        // complete.
                        return hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, req.msg_id, 1));
                    },
                    XCOMM_ERR_BADMSG},
        HostileCase{"garbage header",
                    [](const xcomm_hdr_t &, const xcomm_hdr_t &) {
                        // The sequence number is as wrong as the type, so XCOMM_ERR_NOSUP, not
                        // XCOMM_ERR_RCV, shows that the type is judged first.
                        return std::vector<uint8_t>(XCOMM_HDR_SIZE, 0xA5);
                    },
                    XCOMM_ERR_NOSUP},
        HostileCase{"sequence number from the future",
                    [](const xcomm_hdr_t &req, const xcomm_hdr_t &) {
                        // The client expects 1. A lower number would be a duplicate and dropped,
                        // but 7 means a gap in the stream, which ends the connection.
                        return message_bytes(make_hdr(XCOMM_MSG_REPLY, 1, req.rpc_id, 0, 7), "r");
                    },
                    XCOMM_ERR_RCV},
        HostileCase{"a second negotiation",
                    [](const xcomm_hdr_t &, const xcomm_hdr_t &) {
                        // The sequence number is the expected 1 and the size and version fields
                        // are those of a normal negotiation, so its coming after the first one is
                        // what gets it refused.
                        xcomm_hdr_t h = make_hdr(XCOMM_MSG_NEGOTIATE, 0, XCOMM_NEG_RPC_TLS, 0, 1);
                        h.sz_u = 1;
                        h.gen_no = 1;
                        return hdr_bytes(h);
                    },
                    XCOMM_ERR_NEGOTIATE}));

// ---- Against raw clients -----------------------------------------------------------------------

TEST(XcommRawClient, ServerNegotiatesRepliesAndCompletesOnAcknowledgement) {
    LoopbackAddress address;
    Server server(address.address());
    RawConn conn = RawConn::connect_to(address.address(), kPort);
    xcomm_hdr_t answer = raw_negotiate_as_client(conn);
    // The server's answer: plain, from its slot 0, sequence number 0, version 1.
    const std::vector<uint8_t> golden = {0x06, 0x01, 0x00, 0x00, 0x55, 0xAA, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hdr_bytes(answer), golden);

    // The raw client plays slot 7, so rpc_id and msg_id are both 7. The reply must bring back the
    // 7 and the tag 0xBEEF.
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REQUEST, 3, 7, 7, 1, 0xBEEF), "xyz"));
    xcomm_hdr_t reply = conn.read_hdr();
    EXPECT_EQ(reply.type, XCOMM_MSG_REPLY);
    EXPECT_EQ(reply.rpc_id, 7);
    EXPECT_EQ(reply.seq_no, 1u);
    EXPECT_EQ(reply.tag, 0xBEEFu);
    EXPECT_EQ(xcomm_hdr_payload_len(&reply), 3u);
    std::vector<uint8_t> body = conn.read(3);
    EXPECT_EQ(std::string(body.begin(), body.end()), "zyx");
    // The reply has been read in full but not acknowledged, so writing it out must not count as
    // completing it.
    EXPECT_EQ(server.replies_acked(), 0);
    conn.write(hdr_bytes(make_hdr(XCOMM_MSG_ACK, 0, 0, reply.msg_id, 2, reply.tag)));
    EXPECT_TRUE(Server::eventually([&] { return server.replies_acked() == 1; }));

    // Unacknowledged when the client goes: the reply comes back cancelled.
    conn.write(message_bytes(make_hdr(XCOMM_MSG_REQUEST, 1, 8, 8, 3), "1"));
    // Reads the 25-byte reply to its end, so that when the connection closes the reply lacks
    // nothing but its acknowledgement.
    conn.read(XCOMM_HDR_SIZE + 1);
    conn.close();
    EXPECT_TRUE(Server::eventually([&] { return server.replies_cancelled() == 1; }));
}

// Global because release_msg is a plain function pointer and can carry no state, and atomic
// because the server's thread may call it too.
std::atomic<int> replies_released{0};
// Takes the place of the endpoint's release function: it counts replies, ignores other types and
// passes each message on to the library's own release.
int count_released_replies(xcomm_msg_t *msg) {
    if (msg->hdr.type == XCOMM_MSG_REPLY) ++replies_released;
    return xcomm_release_msg(msg);
}

// Replies that still wait for their acknowledgement when the server shuts down are
// cancelled with their connection, and the shutdown releases them.
TEST(XcommRawClient, ShutdownReleasesTheRepliesItCancels) {
    LoopbackAddress address;
    Server server(address.address());
    // The server's thread is already working on this endpoint, so the pointer is changed under the
    // endpoint's mutex.
    pthread_mutex_lock(&server.endp_.mutex);
    server.endp_.release_msg = count_released_replies;
    pthread_mutex_unlock(&server.endp_.mutex);
    RawConn conn = RawConn::connect_to(address.address(), kPort);
    raw_negotiate_as_client(conn);
    RawRequests requests;
    for (int i = 0; i < 3; ++i) {
        conn.write(requests.next("abc"));
        conn.read(XCOMM_HDR_SIZE + 3);   // written in full, never acknowledged
    }
    // Cleared just before the stop so that only releases made by the shutdown are counted.
    replies_released = 0;
    server.stop();
    EXPECT_EQ(replies_released, 3);
    // In the previous test a reply cancelled by a leaving client came back to the server and was
    // counted. Here the shutdown releases the replies itself, so that count stays at 0.
    EXPECT_EQ(server.replies_cancelled(), 0);
}

// A server that reads 36 bytes ahead answers requests shorter than that, each alone on
// the wire and then several in one segment.
TEST(XcommRawClient, ServerWithReadAheadAnswersShortRequests) {
    LoopbackAddress address;
    Server server(address.address(), 4, 64, {}, 36);
    RawConn conn = RawConn::connect_to(address.address(), kPort);
    raw_negotiate_as_client(conn);
    const std::vector<size_t> sizes = {0, 1, 11, 12};
    RawRequests requests;
    // pattern() reads next_slot before next() runs, so the seed is the slot this request will get.
    // read_reply can then rebuild the payload from the rpc_id alone.
    auto request_bytes = [&](size_t n) { return requests.next(pattern(n, requests.next_slot)); };
    auto read_reply = [&](size_t n, uint16_t rpc_id) {
        xcomm_hdr_t h = conn.read_hdr();
        EXPECT_EQ(h.type, XCOMM_MSG_REPLY);
        EXPECT_EQ(h.rpc_id, rpc_id);
        std::vector<uint8_t> body = conn.read(xcomm_hdr_payload_len(&h));
        EXPECT_EQ(std::string(body.begin(), body.end()), reversed(pattern(n, rpc_id))) << n;
    };
    for (size_t n : sizes) {
        conn.write(request_bytes(n));
        // next() has moved next_slot on, so the request just written used the number before it.
        read_reply(n, static_cast<uint16_t>(requests.next_slot - 1));
    }
    std::vector<uint8_t> segment;
    for (size_t n : sizes) {
        std::vector<uint8_t> m = request_bytes(n);
        segment.insert(segment.end(), m.begin(), m.end());
    }
    // Four headers and 0 + 1 + 11 + 12 payload bytes make 120 bytes in one write, so a 36-byte
    // read can reach into the following request.
    conn.write(segment);
    // The first round used slots 0 to 3, so these replies carry 4 to 7, in the order of the
    // requests.
    for (size_t i = 0; i < sizes.size(); ++i)
        read_reply(sizes[i], static_cast<uint16_t>(sizes.size() + i));
    EXPECT_EQ(server.requests(), 8);
    server.stop();
    EXPECT_TRUE(server.errors().empty());
}

// Unlike HostileCase this holds finished bytes, since no case depends on a number the server
// picks. negotiate says whether a proper negotiation comes first; if not, the bytes are the first
// thing the server reads. rc is the error the server must record.
struct HostileClientCase {
    const char *what;
    bool negotiate;
    std::vector<uint8_t> bytes;
    int rc;
    uint32_t max_payload = 0;   // the server's limit; 0: none
};

class XcommHostileClient : public ::testing::TestWithParam<HostileClientCase> {};

TEST_P(XcommHostileClient, ServerDropsThatConnectionAndServesOthers) {
    const HostileClientCase &c = GetParam();
    LoopbackAddress address;
    Server server(address.address(), 4, 64, {}, XCOMM_HDR_SIZE, c.max_payload);
    RawConn conn = RawConn::connect_to(address.address(), kPort);
    if (c.negotiate) raw_negotiate_as_client(conn);
    conn.write(c.bytes);
    EXPECT_TRUE(conn.sees_close()) << c.what;
    EXPECT_TRUE(Server::eventually([&] { return !server.errors().empty(); }));
    EXPECT_EQ(server.errors().front(), c.rc) << c.what;

    // A normal client on the same server shows that only the offending connection was dropped.
    Client client;
    ASSERT_EQ(client.open(name_of(address.address())), 0);
    xcomm_msg_t *req = make_msg(XCOMM_MSG_REQUEST, "ok?");
    ASSERT_EQ(client.send(req), 0);
    ASSERT_EQ(client.wait(req), 0);
    EXPECT_EQ(payload_of(req->reply), "?ko");
    Client::release(req);
}

// Builds a client's negotiation. The length fields have another use here: sz_u is 1 in a
// well-formed one and sz_l carries the capabilities. The defaults are valid, so a case changes
// just the field it is about.
xcomm_hdr_t negotiation(uint16_t rpc_id, uint16_t caps, uint8_t sz_u = 1, uint32_t gen = 1) {
    xcomm_hdr_t h{};
    h.type = XCOMM_MSG_NEGOTIATE;
    h.sz_u = sz_u;
    h.sz_l = caps;
    h.rpc_id = rpc_id;
    h.msg_id = 0xFFFF;
    h.gen_no = gen;
    return h;
}

// After a negotiation, which takes number 0, the server expects 1. The duplicate therefore carries
// 0: it would be read and dropped, but its announced length is checked against the limit of 100
// first. The same limit refuses a request of 101 bytes and an acknowledgement of 200. These cases
// send no payload, so the server must decide on the header alone.
INSTANTIATE_TEST_SUITE_P(
    Table, XcommHostileClient,
    ::testing::Values(
        HostileClientCase{"request before negotiating", false,
                          message_bytes(make_hdr(XCOMM_MSG_REQUEST, 1, 0, 0, 0), "x"),
                          XCOMM_ERR_NEGOTIATE},
        HostileClientCase{"asks for TLS the server lacks", false,
                          hdr_bytes(negotiation(XCOMM_NEG_RPC_TLS, 2)), XCOMM_ERR_NEGOTIATE},
        HostileClientCase{"unknown rpc id", false, hdr_bytes(negotiation(0x1111, 0)),
                          XCOMM_ERR_NEGOTIATE},
        HostileClientCase{"wrong protocol version", false,
                          hdr_bytes(negotiation(XCOMM_NEG_RPC_PLAIN, 0, 1, 2)),
                          XCOMM_ERR_NEGOTIATE},
        HostileClientCase{"garbage header", true, std::vector<uint8_t>(XCOMM_HDR_SIZE, 0xFF),
                          XCOMM_ERR_NOSUP},
        HostileClientCase{"reply for a request the server never made", true,
                          hdr_bytes(make_hdr(XCOMM_MSG_REPLY, 0, 3, 0, 1)), XCOMM_ERR_BADMSG},
        HostileClientCase{"sequence number from the future", true,
                          message_bytes(make_hdr(XCOMM_MSG_REQUEST, 1, 0, 0, 9), "x"),
                          XCOMM_ERR_RCV},
        // Past the server's limit nothing is allocated: the header alone ends the connection.
        HostileClientCase{"a request announcing more than the server takes", true,
                          hdr_bytes(make_hdr(XCOMM_MSG_REQUEST, 101, 0, 0, 1)), XCOMM_ERR_BADMSG, 100},
        HostileClientCase{"a duplicate announcing the most a header can carry", true,
                          hdr_bytes(make_hdr(XCOMM_MSG_REQUEST, XCOMM_MAX_PAYLOAD, 0, 0, 0)), XCOMM_ERR_BADMSG,
                          100},
        HostileClientCase{"an acknowledgement announcing a payload", true,
                          hdr_bytes(make_hdr(XCOMM_MSG_ACK, 200, 0, 0, 1)), XCOMM_ERR_BADMSG, 100}));

TEST(XcommServer, UnnegotiatedConnectionTimesOut) {
    LoopbackAddress address;
    LogCapture log;
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    // Kept in a variable because xcomm_endp_init is given a pointer into it.
    std::string name = name_of(address.address());
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, name.data(), 2, 4, htons(kPort), 0), 0);
    // The first poll makes the endpoint listen by itself.
    timeval zero{0, 0};
    // The timeout is the expected result, as no client has connected. The listening state checked
    // next is what this round was for.
    EXPECT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);
    EXPECT_TRUE(endp.state & XCOMM_ENDP_LISTENING);

    RawConn conn = RawConn::connect_to(address.address(), kPort);
    timeval limit{kDeadlineMs / 1000, 0};
    ASSERT_EQ(xcomm_select(&ctx, &endp, &limit), 0);   // accepts it
    // The listening socket counts as an active descriptor too, so one accepted connection makes
    // two. The accepted one is last in the list.
    ASSERT_EQ(endp.active_fds, 2);
    xcomm_fd_t *fd = TAILQ_LAST(&endp.active_list, xcomm_fd_list);
    EXPECT_EQ(fd->state, XCOMM_FD_ACTIVE | XCOMM_FD_NEGOTIATING);
    EXPECT_EQ(fd->sock >= 0, true);

    // Moves the start of the negotiation back to one second past the limit, so the test need not
    // wait for it.
    fd->state_time.tv_sec -= XCOMM_NEGOTIATE_TIMEOUT_S + 1;   // as if a minute went by
    // Nothing arrives in this round, so it still reports a timeout. The late connection is dropped
    // in the same round, and the listening socket alone remains.
    EXPECT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);
    EXPECT_EQ(endp.active_fds, 1);
    EXPECT_EQ(log.count("negotiate timeout"), 1u);
    EXPECT_TRUE(conn.sees_close());
    xcomm_ctx_shutdown(&ctx);
}

}  // namespace
}  // namespace xcomm_test
