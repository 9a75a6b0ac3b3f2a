// Fuzzes the management client's reply path end to end: the xcomm reply frame and the
// management message it carries (ost_mi_msg_alloc and the request's checks of size, command
// and status), then the MI request layer's checks of the reply's MI header (kind and code)
// and the decoding of its body (miSendRequest). A server thread on loopback answers the
// client's negotiation properly and its one request with the input's bytes; whatever they
// are, the request must fail or succeed cleanly and the client must shut down cleanly.
//
// Input: a control byte, a byte choosing the row of the message table, then the reply.
//   bit 0 of the control byte: the reply bytes go out as they are, frame and all; otherwise
//     the server frames them as a reply to the request (type 2, its slot, the next sequence
//     number) with a payload of 4108 bytes (cut or padded with zeros), or (bit 1) of
//     exactly the input's length.
//   bit 2: a ping instead of an MI request (the management header only).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dm/inc/ost_mi.h"
#include "dm/inc/ost_mi_wire.h"
#include "dm/inc/xcomm_wire.h"
#include "inc/common/mi_request.h"

namespace {

int g_listener = -1;
int g_port = 0;
std::mutex g_mutex;
std::vector<uint8_t> g_reply;   // what the server sends after its negotiation answer
bool g_framed = false;
bool g_exact_length = false;

bool read_exactly(int sock, void *buf, size_t n) {
    size_t at = 0;
    while (at < n) {
        ssize_t got = recv(sock, static_cast<char *>(buf) + at, n - at, 0);
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

void write_all(int sock, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        ssize_t put = send(sock, bytes, n, MSG_NOSIGNAL);
        if (put <= 0) return;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
}

// One connection: the negotiation answer, the client's request, the scripted reply; then
// nothing more is sent, and the connection stays until the client closes it.
void serve(int sock) {
    uint8_t hdr_bytes[XCOMM_HDR_SIZE];
    if (!read_exactly(sock, hdr_bytes, sizeof hdr_bytes)) return;
    xcomm_hdr_t answer{};
    answer.type = XCOMM_MSG_NEGOTIATE;
    answer.sz_u = XCOMM_NEG_SZ_U;
    answer.rpc_id = XCOMM_NEG_RPC_PLAIN;
    answer.gen_no = XCOMM_PROTOCOL_VERSION;
    xcomm_hdr_encode(nullptr, hdr_bytes, &answer);
    write_all(sock, hdr_bytes, sizeof hdr_bytes);

    xcomm_hdr_t request{};
    std::vector<uint8_t> payload(OST_MI_MSG_SIZE);
    if (!read_exactly(sock, hdr_bytes, sizeof hdr_bytes)) return;
    xcomm_hdr_decode(nullptr, hdr_bytes, &request);
    if (xcomm_hdr_payload_len(&request) != OST_MI_MSG_SIZE || !read_exactly(sock, payload.data(), payload.size()))
        return;

    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (g_framed) {
            const size_t length = g_exact_length ? std::min<size_t>(g_reply.size(), XCOMM_MAX_PAYLOAD)
                                                 : OST_MI_MSG_SIZE;
            xcomm_hdr_t reply{};
            reply.type = XCOMM_MSG_REPLY;
            xcomm_hdr_set_payload_len(&reply, static_cast<uint32_t>(length));
            reply.rpc_id = request.rpc_id;
            reply.seq_no = 1;
            reply.tag = request.tag;
            out.resize(XCOMM_HDR_SIZE);
            xcomm_hdr_encode(nullptr, out.data(), &reply);
            out.insert(out.end(), g_reply.begin(), g_reply.begin() + std::min(length, g_reply.size()));
            out.resize(XCOMM_HDR_SIZE + length);
        } else {
            out = g_reply;
        }
    }
    write_all(sock, out.data(), out.size());
    shutdown(sock, SHUT_WR);
    char sink[4096];
    while (recv(sock, sink, sizeof sink, 0) > 0) {
    }
}

void server_loop() {
    for (;;) {
        int sock = accept(g_listener, nullptr, nullptr);
        if (sock < 0) continue;
        serve(sock);
        close(sock);
    }
}

void quiet(void *, int, const char *, int, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(g_listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(g_listener, 16) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        abort();
    g_port = ntohs(sa.sin_port);
    std::thread(server_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const uint8_t control = data[0];
    const mi_message_entry &row = mi_message_table[data[1] % MI_MESSAGE_TABLE_ROWS];
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_reply.assign(data + 2, data + size);
        g_framed = !(control & 1);
        g_exact_length = control & 2;
    }
    int err = 0;
    ost_mi_client_t *client = ost_mi_session("127.0.0.1", g_port, nullptr, quiet, nullptr, false, &err);
    if (client == nullptr) abort();   // the server always negotiates properly

    if (control & 4) {
        char body[OST_MI_BODY_SIZE];
        ost_mi_ping_req(client, nullptr, 0, body, sizeof body);
    } else {
        // A request record that encodes: the row's body decoded from zeros.
        std::vector<char> zeros(OST_MI_BODY_SIZE, 0);
        std::vector<char> request(row.request_size + 1, 0);
        std::vector<char> reply(row.reply_size + 1, 0);
        bool have_request = row.request == nullptr;
        if (!have_request) {
            XDR x;
            xdrmem_create(&x, zeros.data(), OST_MI_BODY_SIZE, XDR_DECODE);
            have_request = row.request(&x, request.data());
            xdr_destroy(&x);
        }
        if (have_request) {
            miSendRequest(client, row.code, row.request ? request.data() : nullptr,
                          row.reply ? reply.data() : nullptr);
            mi_free_reply(row.code, reply.data());
        }
        if (row.request) xdr_free(row.request, request.data());
    }
    ost_mi_shutdown(client);
    return 0;
}
