// tools/appliance/reply_window.cpp: the pending slots one connection of a service may hold.
#include "tools/appliance/reply_window.h"

namespace appliance {

bool ReplyWindow::may_answer(xcomm_endp_t &endp, const xcomm_fd_t *fd) const {
    int held = 0;
    pthread_mutex_lock(&endp.mutex);
    xcomm_pmsg_t *pmsg = nullptr;
    TAILQ_FOREACH(pmsg, &endp.pending_list, link) {
        const xcomm_msg_t *msg = pmsg->msg;
        if (msg != nullptr && msg->fd == fd && msg->hdr.type != XCOMM_MSG_NEGOTIATE) ++held;
    }
    pthread_mutex_unlock(&endp.mutex);
    return held < window_;
}

int ReplyWindow::send(xcomm_ctx_t &ctx, xcomm_endp_t &endp, xcomm_msg_t *msg) const {
    xcomm_fd_t *fd = msg->fd;
    const int rc = xcomm_send_msg(&ctx, &endp, msg, 0);
    if (rc == 0) return 0;
    // Busy, no connection, or a failed write (the transport has shut that connection down
    // already): either way the client gets no answer on this connection, and must know.
    xcomm_release_msg(msg);
    if (fd != nullptr) close_connection(endp, fd);
    return rc;
}

void close_connection(xcomm_endp_t &endp, xcomm_fd_t *fd) {
    pthread_mutex_lock(&endp.mutex);
    xcomm_fd_shutdown(&endp, fd);
    pthread_mutex_unlock(&endp.mutex);
}

}  // namespace appliance
