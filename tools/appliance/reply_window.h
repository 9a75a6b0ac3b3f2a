// tools/appliance/reply_window.h: what one connection of a service on the xcomm transport may
// hold of its endpoint's pending slots. A reply stays in its slot until the client acknowledges
// it, so a peer that never acknowledges would otherwise take the slots that every connection
// shares, and every other client would wait for good. Here each connection may leave `window`
// messages unacknowledged, and the endpoint has a slot for each of them on every connection
// slot and one more for its negotiation answer (pending_slots()): no connection can take the
// slots another needs. A connection that asks for more than its window is closed (may_answer
// says so before its request is served), and so is one whose reply cannot be sent (send): its
// client then sees an error, never silence.
#pragma once

#include "dm/inc/xcomm.h"

namespace appliance {

class ReplyWindow {
public:
    // `connections`: the connections the endpoint is set up for (xcomm_endp_init's conns);
    // `window`: how many messages each may leave unacknowledged.
    constexpr ReplyWindow(int connections, int window) : connections_(connections), window_(window) {}

    // The pending slots to set the endpoint up with.
    constexpr int pending_slots() const { return (connections_ + 1) * (window_ + 1); }
    constexpr int window() const { return window_; }

    // Whether the connection may be answered once more: fewer than `window` of the messages
    // sent on it (acknowledgements included) are still in the endpoint's slots.
    bool may_answer(xcomm_endp_t &endp, const xcomm_fd_t *fd) const;

    // Sends `msg` on the connection it names. 0 when it is on its way; otherwise the message
    // is released and its connection shut down, and the transport's code is returned.
    int send(xcomm_ctx_t &ctx, xcomm_endp_t &endp, xcomm_msg_t *msg) const;

private:
    int connections_;
    int window_;
};

// Shuts the connection down (its pending messages are cancelled and it is told to the
// endpoint's connection-error callback); a connection already shut down is left alone.
void close_connection(xcomm_endp_t &endp, xcomm_fd_t *fd);

}  // namespace appliance
