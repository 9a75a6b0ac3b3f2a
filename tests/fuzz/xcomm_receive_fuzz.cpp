// Fuzzes what an xcomm endpoint reads from its peer: the 24-byte headers, the negotiation on
// either side, the read-ahead, sequence numbers, bodies, and replies and acknowledgements
// against the endpoint's pending slots. The bytes reach one connection of a real endpoint
// through a socket pair whose far end sends nothing more after them, and the receive handler
// runs on them as the poll loop would; a failed connection is shut down as the loop does.
//
// Input: a control byte, then the bytes the peer sends.
//   bits 0-1  0: a server connection that has not negotiated yet;
//             1: a negotiated server connection with three replies awaiting acknowledgement;
//             2: a client that sends its negotiation and reads the server's answer first;
//             3: a negotiated client with three requests awaiting replies.
//   bit 2     read 36 bytes ahead instead of 24 (the management client's peek size)
//   bit 3     a batch of one message per handler call (the management client's)
//   bit 4     verbose and trace logging, formatted
//   bit 5     the client requires TLS
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dm/inc/util.h"
#include "dm/inc/xcomm.h"

namespace {

void format_hook(int, const char *, int, const char *format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
}

void set_logging(bool on) {
    stdmsg_init(nullptr, nullptr, on ? format_hook : nullptr);
    lib_verbose = lib_extra_debug = lib_trace_level = on ? 1 : 0;
}

xcomm_msg_t *message(uint8_t type, const std::string &payload) {
    xcomm_msg_t *msg = xcomm_msg_create(static_cast<int>(payload.size()));
    if (msg == nullptr) abort();
    if (!payload.empty()) memcpy(msg->sgl[0].iov_base, payload.data(), payload.size());
    msg->hdr.type = type;
    return msg;
}

void release(xcomm_msg_t *msg) {
    if (msg->reply) xcomm_release_msg(msg->reply);
    msg->reply = nullptr;
    xcomm_release_msg(msg);
}

void set_address(xcomm_svc_t *svc, const char *address, uint16_t port) {
    svc->addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &svc->addr.sin_addr);
    svc->addr.sin_port = htons(port);
    svc->port = port;
    svc->addr_len = sizeof svc->addr;
}

// Takes what completed off the queue: a server answers each request it received, as the
// test appliance does; everything else is released.
void drain(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    for (;;) {
        xcomm_msg_t *msg = nullptr;
        if (xcomm_endp_wait(ctx, endp, &msg, XCOMM_QUEUE_POLL, 0) != 0 || msg == nullptr) return;
        if ((endp->state & XCOMM_ENDP_LISTENING) && msg->hdr.type == XCOMM_MSG_REQUEST &&
            msg->status == XCOMM_MSG_DONE && msg->fd != nullptr) {
            xcomm_msg_t *reply = message(XCOMM_MSG_REPLY, "answer");
            reply->hdr.rpc_id = msg->hdr.rpc_id;
            reply->hdr.tag = msg->hdr.tag;
            reply->fd = msg->fd;
            if (xcomm_send_msg(ctx, endp, reply, 0) != 0) xcomm_release_msg(reply);
        }
        release(msg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const uint8_t control = data[0];
    const int side = control & 3;
    const bool server = side < 2;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    // The peer's bytes wait in the socket before anything reads them; then the peer stops
    // sending, so that every read ends.
    for (size_t at = 1; at < size;) {
        ssize_t n = send(pair[1], data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) abort();
        at += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    set_logging(control & 0x10);

    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    if (xcomm_ctx_init(&ctx) != 0) abort();
    if (xcomm_endp_init(&ctx, &endp, nullptr, 2, 8, static_cast<short>(htons(10002)), 0) != 0) abort();
    endp.peek_sz = (control & 4) ? 36 : 24;
    if (control & 8) endp.batch = 1;
    if (control & 0x20) endp.ssl_flags |= XCOMM_SSL_REQUIRED;

    pthread_mutex_lock(&endp.mutex);
    xcomm_fd_t *fd;
    if (server) {
        // As listening and accepting would leave it, without a listening socket.
        endp.state |= XCOMM_ENDP_LISTENING;
        endp.fds[0].state |= XCOMM_FD_SERVING;
        // The poll loop has just run, so that taking messages off the queue polls nothing.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        endp.last_poll = {now.tv_sec, now.tv_nsec / 1000};
        fd = xcomm_get_fd(&endp);
        fd->sock = pair[0];
        fcntl(fd->sock, F_SETFL, O_NONBLOCK);
        fd->state = side == 0 ? XCOMM_FD_NEGOTIATING : XCOMM_FD_SERVING;
        if (side == 1) fd->next_recv = fd->next_send = 1;
        set_address(&fd->local, "127.0.0.2", 10002);
        set_address(&fd->remote, "127.0.0.3", 40000);
        xcomm_insert_activefd(&endp, fd);
    } else {
        fd = &endp.fds[0];
        close(fd->sock);
        fd->sock = pair[0];
        set_address(&fd->remote, "127.0.0.2", 10002);
    }

    int rc = 0;
    if (side == 2) {
        rc = xcomm_send_negotiate_cmd_connect(&ctx, &endp, fd);
        if (rc == 0) rc = xcomm_get_negotiate(&endp, fd);
    } else if (side == 3) {
        fd->next_recv = fd->next_send = 1;
    }
    if (rc == 0 && !server) {
        fd->state |= XCOMM_FD_CONNECTED;
        endp.state |= XCOMM_ENDP_CONNECTED;
    }
    // What waits for an answer from the peer.
    for (int i = 0; rc == 0 && side != 0 && side != 2 && i < 3; ++i) {
        xcomm_msg_t *msg = message(server ? XCOMM_MSG_REPLY : XCOMM_MSG_REQUEST, std::string(4 * i, 'p'));
        msg->hdr.rpc_id = static_cast<uint16_t>(i);
        msg->fd = fd;
        if (xcomm_send_msg(&ctx, &endp, msg, 0) != 0) xcomm_release_msg(msg);
    }
    for (int round = 0; rc >= 0 && (fd->state & XCOMM_FD_ACTIVE) && round < 1000; ++round) {
        rc = xcomm_recv_handler(&ctx, &endp, fd);
        if (rc == XCOMM_ERR_NOMSG || rc == XCOMM_ERR_THROTTLE) rc = 0;
        drain(&ctx, &endp);
    }
    if (rc < 0 && (fd->state & XCOMM_FD_ACTIVE)) xcomm_fd_shutdown(&endp, fd);
    drain(&ctx, &endp);
    pthread_mutex_unlock(&endp.mutex);

    xcomm_ctx_shutdown(&ctx);
    close(pair[1]);
    set_logging(false);
    return 0;
}
