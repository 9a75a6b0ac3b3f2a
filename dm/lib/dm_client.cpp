// dm/lib/dm_client.cpp: the remote file client: creation with the connection and the
// configuration exchange, shutdown, the message pool, sending, completions and the receive
// path of read replies.
//
// Read replies land straight in a page of the cache: the endpoint's allocation callback
// (dm_io_rd_msg) looks at the first 40 bytes of each arriving message, finds the pending
// read request the reply answers and hands the transport a pooled message whose second
// segment is the page. What the reply says is checked against the request the client
// itself sent before any byte lands: the slot, the offset, and that the data fits the page.
// A reply that fails a check is refused, which closes the connection.
#include <arpa/inet.h>
#include <netdb.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "dm/inc/dm.h"
#include "dm/inc/pthread_locks.h"
#include "dm/inc/xcomm_ssl.h"
#include "dm/lib/dm_client_internal.h"

namespace {

constexpr char kDmClientSource[] = "dm/lib/dm";
constexpr int kPeekSize = XCOMM_HDR_SIZE + DM_MSG_HDR_SIZE;
constexpr int kMaxServiceNames = 99;   // "dm_client", then "dm_client1" to "dm_client98"
constexpr time_t kCompletionWait = 30;

bool database_lookup(const char *name) {
    struct servent entry;
    struct servent *found = nullptr;
    char buf[1024];
    return getservbyname_r(name, "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr;
}

dm_service_lookup_fn g_service_lookup = database_lookup;

void sleep_one_second() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool take_bad_reply(dm_client_t *dmc) {
    const bool was = dmc->bad_reply != 0;
    dmc->bad_reply = 0;
    return was;
}

// Takes a message the transport completed off the endpoint's completed queue; nothing
// happens when it is not queued.
void unqueue(dm_client_t *dmc, xcomm_msg_t *msg) {
    xcomm_msg_t *m = msg;
    xcomm_endp_wait(&dmc->ctx, &dmc->endp, &m, XCOMM_QUEUE_POLL, 0);
}

// Refuses an arriving reply: the transport then closes the connection, and the call waiting
// at that moment learns why.
xcomm_msg_t *refuse(dm_client_t *dmc) {
    dmc->bad_reply = 1;
    return nullptr;
}

double seconds_of(const struct timespec &t) {
    return static_cast<double>(static_cast<float>(t.tv_sec) + static_cast<float>(t.tv_nsec) / 1e9f);
}

void report_transfers(dm_client_t *dmc) {
    if (dmc->wr_bytes) {
        const double s = seconds_of(dmc->wr_time);
        DMLOG(dmc, LIB_LOG_WARNING, "KB written=%llu, KB/sec=%.1f\n",
              static_cast<unsigned long long>(dmc->wr_bytes / 1024),
              s > 0 ? static_cast<double>(dmc->wr_bytes) / s / 1024 : 0.0);
    }
    if (dmc->rd_bytes) {
        const double s = static_cast<double>(dmc->rd_time.tv_sec);
        DMLOG(dmc, LIB_LOG_WARNING, "KB read=%llu, KB/sec=%.1f\n",
              static_cast<unsigned long long>(dmc->rd_bytes / 1024),
              s > 0 ? static_cast<double>(dmc->rd_bytes) / s / 1024 : 0.0);
    }
}

// Everything a failed creation made, in the order that leaves no message pointing into
// freed memory: the endpoint goes (cancelling what it held) before the pool.
dm_client_t *fail_create(dm_client_t *dmc, int code, int *err) {
    xcomm_ctx_shutdown(&dmc->ctx);
    dm_msg_cleanup(dmc);
    if (dmc->pc) pcache_cleanup(dmc->pc, 0);   // nothing written through it yet
    ost_mutex_destroy(&dmc->lock);
    free(dmc);
    *err = code;
    return nullptr;
}

// One endpoint set up and opened to rname. 0, or the code; on XCOMM_ERR_CONN the endpoint
// is left shut down and released, ready for another attempt.
int connect_once(dm_client_t *dmc, int attempt) {
    int rc = xcomm_endp_init(&dmc->ctx, &dmc->endp, dmc->lname, 1, dmc->max_reqs,
                             static_cast<short>(htons(DMC_DEFAULT_PORT)), 0);
    if (rc != 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "xcomm_endp_init failed - [%d]\n", rc);
        return rc;
    }
    xcomm_endp_t *endp = &dmc->endp;
    endp->user = dmc;
    endp->batch = 1;
    endp->alloc_msg = dm_io_rd_msg;
    endp->release_msg = dm_release_msg;
    endp->peek_sz = kPeekSize;
    if (dmc->tls_dir[0]) {
        rc = xcomm_ssl_initialize_config(dmc->tls_dir, endp, (dmc->flags & DMC_COMPRESS) != 0);
        if (rc < 0) return rc;
        if (dmc->flags & DMC_TLS_REQUIRED) endp->ssl_flags |= XCOMM_SSL_REQUIRED;
        endp->ssl_verify_mode = 1;
    }
    rc = xcomm_endp_open(&dmc->ctx, endp, dmc->rname);
    if (rc == 0) {
        DMLOG(dmc, LIB_LOG_DEBUG, "xcomm_endp_open[%s] successful\n", dmc->rname);
        return 0;
    }
    if (rc == XCOMM_ERR_CONN) {
        DMLOG(dmc, LIB_LOG_DEBUG, "xcomm_endp_open[%s] failed - [%d], try=%d\n", dmc->rname, rc, attempt);
        xcomm_endp_shutdown(&dmc->ctx, endp);
        xcomm_endp_release(&dmc->ctx, endp);
    }
    return rc;
}

}  // namespace

// ---- Logging and choices ----------------------------------------------------------------------

void dm_log(dm_client_t *dmc, int level, int line, const char *format, ...) {
    dm_log_callback_t callback = dm_get_log_callback();
    if (!callback) return;
    if ((level >= LIB_LOG_TRACE && !lib_trace_level) || (level == LIB_LOG_DEBUG && !lib_verbose)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    callback(dmc ? dmc->user_ctx : nullptr, level, kDmClientSource, line, "%s", text);
}

void dm_client_set_service_lookup(dm_service_lookup_fn lookup) {
    g_service_lookup = lookup ? lookup : database_lookup;
}

void dm_choose_rname(const char *host, int port, char *rname, size_t size) {
    // At most 253 characters, whatever the buffer.
    const size_t limit = size < 254 ? size : 254;
    if (port != 0) {
        snprintf(rname, limit, "%d@%s", port, host);
        return;
    }
    int found = 0;
    char name[32];
    for (int i = 0; i < kMaxServiceNames; ++i) {
        if (i == 0)
            snprintf(name, sizeof name, "dm_client");
        else
            snprintf(name, sizeof name, "dm_client%d", i);
        if (!g_service_lookup(name)) break;
        ++found;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    const int r = found > 1 ? rand() % found : 0;
    if (r == 0)
        snprintf(rname, limit, "dm_client@%s", host);
    else
        snprintf(rname, limit, "dm_client%d@%s", r, host);
}

int dm_client_page_count(int small_cache) {
    int pages = small_cache ? DMC_SMALL_PAGES : DMC_PAGES;
    const char *text = getenv("DMC_PAGE_CNT");
    if (text && *text) {
        char *end = nullptr;
        const unsigned long n = strtoul(text, &end, 10);
        if (end != text && *end == '\0')
            pages = n < DMC_SMALL_PAGES ? DMC_SMALL_PAGES : n > DMC_MAX_PAGES ? DMC_MAX_PAGES : static_cast<int>(n);
    }
    return pages;
}

// ---- Creation and shutdown -------------------------------------------------------------------

dm_client_t *dm_client_create(const char *host, int port, void *user_ctx, int small_cache,
                              const char *tls_dir, int require_tls, bool compress, int *err) {
    if (!err || !host) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments\n");
        if (err) *err = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    *err = 0;
    auto *dmc = static_cast<dm_client_t *>(calloc(1, sizeof(dm_client_t)));
    if (!dmc) {
        *err = DM_ERR_NOMEM;
        return nullptr;
    }
    ost_mutex_init(&dmc->lock);
    dmc->max_reqs = DMC_MAX_REQS;
    dm_choose_rname(host, port, dmc->rname, sizeof dmc->rname);
    dm_fill_ops(&dmc->ops);
    const int pages = dm_client_page_count(small_cache);
    if (tls_dir) {
        lib_strlcpy(dmc->tls_dir, tls_dir, sizeof dmc->tls_dir);
        if (require_tls) dmc->flags |= DMC_TLS_REQUIRED;
        if (compress) dmc->flags |= DMC_COMPRESS;
    }

    dmc->user_ctx = nullptr;
    int rc = xcomm_ctx_init(&dmc->ctx);
    if (rc != 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "xcomm_ctx_init failed - [%d]\n", rc);
        ost_mutex_destroy(&dmc->lock);
        free(dmc);
        *err = rc;
        return nullptr;
    }
    ost_mutex_lock(&dmc->lock);
    TAILQ_INIT(&dmc->free_files);
    for (int i = 0; i < DMC_MAX_FILES; ++i) {
        dmc->files[i].id = static_cast<uint16_t>(i);
        TAILQ_INSERT_TAIL(&dmc->free_files, &dmc->files[i], link);
    }
    dmc->free_file_cnt = DMC_MAX_FILES;
    ost_mutex_unlock(&dmc->lock);
    rc = dm_msg_init(dmc);
    if (rc < 0) {
        DMLOG(dmc, LIB_LOG_ERROR, "dm_msg_init failed: - [%d].\n", rc);
        return fail_create(dmc, rc, err);
    }
    // The page cache is made before the connection: the service closes a connection that sends
    // no request for a while, and on a busy host making the cache can take that long.
    int code = 0;
    dmc->pc = pcache_init(nullptr, DMC_PAGE_SIZE, pages, pages / 4, &code);
    if (!dmc->pc) {
        DMLOG(dmc, LIB_LOG_ERROR, "pcache_init failed: - [%d].\n", code);
        return fail_create(dmc, code, err);
    }
    DMLOG(dmc, LIB_LOG_DEBUG, "initialized pcache with %d pages\n", pages);

    for (int attempt = 0;; ++attempt) {
        try {
            rc = connect_once(dmc, attempt);
        } catch (const std::exception &e) {
            DMLOG(dmc, LIB_LOG_ERROR, "Caught exception: %s\n", e.what());
            return fail_create(dmc, DM_ERR_UNKNOWN, err);
        }
        if (rc == 0) break;
        if (rc == XCOMM_ERR_CONN && attempt + 1 < DMC_CONNECT_ATTEMPTS) {
            sleep_one_second();
            continue;
        }
        DMLOG(dmc, LIB_LOG_ERROR, "xcomm_endp_open[%s] failed - [%d], tries=%d\n", dmc->rname, rc, attempt + 1);
        return fail_create(dmc, rc, err);
    }

    rc = dm_rmt_config(dmc);
    if (rc < 0) return fail_create(dmc, rc, err);
    if (dmc->attrs.pref_bsz < static_cast<uint32_t>(DMC_PAGE_SIZE)) {
        DMLOG(dmc, LIB_LOG_ERROR, "server page size %u below %d\n", dmc->attrs.pref_bsz, DMC_PAGE_SIZE);
        return fail_create(dmc, DM_ERR_PAGESZ, err);
    }
    dmc->cache_bytes = static_cast<uint32_t>(pages) * DMC_PAGE_SIZE;
    dmc->user_ctx = user_ctx;
    return dmc;
}

void dm_client_shutdown(dm_client_t *dmc) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments\n");
        return;
    }
    // The endpoint goes first: shutting it down cancels what it still holds and hands
    // messages being received back to the pool, which must still exist then.
    int rc = xcomm_ctx_shutdown(&dmc->ctx);
    if (rc != 0) DMLOG(dmc, LIB_LOG_WARNING, "xcomm_ctx_shutdown failed - [%d]\n", rc);
    rc = dm_msg_cleanup(dmc);
    if (rc < 0) DMLOG(dmc, LIB_LOG_WARNING, "dm_msg_cleanup failed - [%d]\n", rc);
    rc = pcache_cleanup(dmc->pc, 1);
    if (rc < 0) DMLOG(dmc, LIB_LOG_WARNING, "pcache_cleanup failed - [%d]\n", rc);
    report_transfers(dmc);
    ost_mutex_destroy(&dmc->lock);
    free(dmc);
}

// ---- The message pool -------------------------------------------------------------------------

int dm_msg_init(dm_client_t *dmc) {
    TAILQ_INIT(&dmc->free_msgs);
    dmc->pool = static_cast<dm_io_msg_t *>(calloc(DMC_POOL_MSGS, sizeof(dm_io_msg_t)));
    if (!dmc->pool) return DM_ERR_NOMEM;
    ost_mutex_lock(&dmc->lock);
    for (int i = 0; i < DMC_POOL_MSGS; ++i) {
        dmc->pool[i].msg.ctx = dmc;
        TAILQ_INSERT_TAIL(&dmc->free_msgs, &dmc->pool[i], free_link);
    }
    dmc->free_msg_cnt = DMC_POOL_MSGS;
    ost_mutex_unlock(&dmc->lock);
    return 0;
}

int dm_msg_cleanup(dm_client_t *dmc) {
    if (!dmc->pool) return 0;
    ost_mutex_lock(&dmc->lock);
    const int missing = DMC_POOL_MSGS - dmc->free_msg_cnt;
    TAILQ_INIT(&dmc->free_msgs);
    dmc->free_msg_cnt = 0;
    ost_mutex_unlock(&dmc->lock);
    free(dmc->pool);
    dmc->pool = nullptr;
    return missing == 0 ? 0 : DM_ERR_NOMSG;
}

dm_io_msg_t *dm_new_io_msg(dm_client_t *dmc) {
    ost_mutex_lock(&dmc->lock);
    dm_io_msg_t *m = TAILQ_FIRST(&dmc->free_msgs);
    if (m) {
        TAILQ_REMOVE(&dmc->free_msgs, m, free_link);
        dmc->free_msg_cnt--;
    }
    ost_mutex_unlock(&dmc->lock);
    if (!m) return nullptr;
    memset(&m->msg, 0, sizeof m->msg);
    m->msg.magic = XCOMM_MSG_MAGIC;
    m->msg.ctx = dmc;
    m->msg.sgl[0].iov_base = m->hdr;
    m->msg.sgl[0].iov_len = DM_MSG_HDR_SIZE;
    m->msg.sgl_ents = 1;
    m->pce = nullptr;
    m->receiving = false;
    return m;
}

int dm_take_request_msg(dm_client_t *dmc, dm_io_msg_t **out, int wait_log_level) {
    for (;;) {
        ost_mutex_lock(&dmc->lock);
        const bool room = dmc->free_msg_cnt > dmc->max_reqs;
        ost_mutex_unlock(&dmc->lock);
        if (room) {
            *out = dm_new_io_msg(dmc);
            assert(*out);
            return 0;
        }
        if (!xcomm_endp_has_work(&dmc->endp)) return DM_ERR_NOMSG;   // nothing would give one back
        const int rc = dm_waitfor_io_msgs(dmc, 32);
        if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) {
            DMLOG(dmc, wait_log_level, "dm_waitfor_io_msgs rc[%d]\n", rc);
            return rc;
        }
    }
}

void dm_release_io_msg(dm_client_t *dmc, dm_io_msg_t *m) {
    // The pool keeps no message the endpoint still points at.
    assert(m->msg.pmsg == nullptr);
    assert(m->msg.link.tqe_prev == nullptr);
    if (pcache_ent_t *pce = m->pce) {
        m->pce = nullptr;
        ost_mutex_lock(&pce->mutex);
        if (m->receiving) {
            // A reply that did not arrive in full: whatever landed is no page's content.
            pce->state &= static_cast<uint16_t>(~PCE_AIO);
            dm_drop_page(dmc, pce);
        } else {
            pcache_freepg(dmc->pc, pce, 0);
        }
        ost_mutex_unlock(&pce->mutex);
    }
    m->receiving = false;
    m->msg.magic = 0;
    ost_mutex_lock(&dmc->lock);
    TAILQ_INSERT_TAIL(&dmc->free_msgs, m, free_link);
    dmc->free_msg_cnt++;
    ost_mutex_unlock(&dmc->lock);
}

int dm_release_msg(xcomm_msg_t *msg) {
    if (msg->ctx && msg->hdr.type != XCOMM_MSG_ACK) {
        dm_release_io_msg(static_cast<dm_client_t *>(msg->ctx), dm_io_msg_of(msg));
        return 0;
    }
    return xcomm_release_msg(msg);
}

size_t dm_payload_len(const xcomm_msg_t *msg) {
    size_t n = 0;
    for (int i = 0; i < msg->sgl_ents; ++i) n += msg->sgl[i].iov_len;
    return n;
}

void dm_release_exchange(dm_client_t *dmc, xcomm_msg_t *req) {
    if (req->reply) {
        dm_release_msg(req->reply);
        req->reply = nullptr;
    }
    (void)dmc;
    xcomm_release_msg(req);
}

// ---- Sending and completions ------------------------------------------------------------------

int dm_send_msg(dm_client_t *dmc, xcomm_msg_t *msg) {
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    msg->hdr.type = XCOMM_MSG_REQUEST;
    for (;;) {
        const int rc = xcomm_send_msg(&dmc->ctx, &dmc->endp, msg, 0);
        if (rc >= 0) return 0;
        if (rc != XCOMM_ERR_BUSY) return rc;
        const int wrc = dm_waitfor_io_msgs(dmc, 32);
        if (wrc < 0 && wrc != XCOMM_ERR_TIMEOUT) {
            DMLOG(dmc, LIB_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", wrc);
            return wrc;
        }
    }
}

int dm_send_msg_wait(dm_client_t *dmc, xcomm_msg_t *msg) {
    int rc = dm_send_msg(dmc, msg);
    if (rc < 0) return rc;
    xcomm_msg_t *m = msg;
    rc = xcomm_endp_wait(&dmc->ctx, &dmc->endp, &m, nullptr, 1);
    if (rc < 0) {
        // A failed wait may still have completed the request (its reply came in the same
        // pass as the failure), or cancelled it. It is left pending only when the poll
        // itself failed: then the connection goes, so that no slot keeps pointing at it.
        if (msg->pmsg) close_connection(dmc);
        unqueue(dmc, msg);
    }
    if (msg->status == XCOMM_MSG_CANCELLED) {
        DMLOG(dmc, LIB_LOG_ERROR, "req %p cancelled\n", static_cast<void *>(msg));
        return take_bad_reply(dmc) ? DM_ERR_BADMSG : XCOMM_ERR_DROPPED;
    }
    if (!msg->reply) return take_bad_reply(dmc) ? DM_ERR_BADMSG : (rc < 0 ? rc : XCOMM_ERR_DROPPED);
    return 0;
}

void close_connection(dm_client_t *dmc) {
    ost_mutex_lock(&dmc->endp.mutex);
    while (xcomm_fd_t *fd = TAILQ_FIRST(&dmc->endp.active_list)) xcomm_fd_shutdown(&dmc->endp, fd);
    ost_mutex_unlock(&dmc->endp.mutex);
}

int dm_bad_reply(dm_client_t *dmc, const char *what) {
    DMLOG(dmc, LIB_LOG_ERROR, "%s, closing connection\n", what);
    close_connection(dmc);
    return DM_ERR_BADMSG;
}

int dm_exchange(dm_client_t *dmc, xcomm_msg_t *req, size_t min_reply, const char *what) {
    const int rc = dm_send_msg_wait(dmc, req);
    if (rc < 0) {
        dm_release_exchange(dmc, req);
        return rc;
    }
    if (dm_payload_len(req->reply) < min_reply) {
        dm_release_exchange(dmc, req);
        return dm_bad_reply(dmc, what);
    }
    return 0;
}

int dm_waitfor_io_msgs(dm_client_t *dmc, int n) {
    for (int i = 0; i < n; ++i) {
        xcomm_msg_t *msg = nullptr;
        struct timeval limit = {kCompletionWait, 0};
        int rc = xcomm_endp_wait(&dmc->ctx, &dmc->endp, &msg, &limit, 1);
        // Nothing left in flight: what was pending were the transport's own acknowledgements,
        // now written. There is nothing to wait for, which is no failure.
        if (rc == XCOMM_ERR_NOMSG) return 0;
        if (rc < 0) return take_bad_reply(dmc) ? DM_ERR_BADMSG : rc;
        if (lib_trace_level) {
            char text[180];
            DMLOG(dmc, LIB_LOG_TRACE, "%s\n", xcomm_format_msg(msg, text, sizeof text));
        }
        // Only the client's own read and write requests complete without a caller waiting
        // for them by name.
        dm_io_msg_t *req = msg->ctx == dmc ? dm_io_msg_of(msg) : nullptr;
        dm_msg_hdr_t qhdr{};
        if (req) decode_dm_msg_hdr(&dmc->endp, req->hdr, &qhdr);
        if (msg->status == XCOMM_MSG_CANCELLED) {
            DMLOG(dmc, LIB_LOG_DEBUG, "msg %p cancelled, ingnore it\n", static_cast<void *>(msg));
            if (req && qhdr.cmd == DM_CMD_WRITE) dm_io_wr_lost(dmc, req, XCOMM_ERR_DROPPED);
            // A request answered before its connection went is cancelled with its reply.
            if (msg->reply) dm_release_msg(msg->reply);
            msg->reply = nullptr;
            dm_release_msg(msg);
            continue;
        }
        xcomm_msg_t *reply = msg->reply;
        msg->reply = nullptr;
        if (!reply) {
            dm_release_msg(msg);
            continue;
        }
        // Every reply is at least a dm header long (shorter ones are refused on arrival).
        dm_msg_hdr_t rhdr{};
        decode_dm_msg_hdr(&dmc->endp, static_cast<const uint8_t *>(reply->sgl[0].iov_base), &rhdr);
        DMLOG(dmc, LIB_LOG_TRACE, "cmd=%d, off=%llu\n", rhdr.cmd, static_cast<unsigned long long>(rhdr.off));
        rc = 0;
        if (req && qhdr.cmd == DM_CMD_WRITE) {
            rc = dm_io_wr_done(dmc, req, &rhdr);
        } else if (rhdr.cmd == DM_CMD_READ && req && qhdr.cmd == DM_CMD_READ) {
            if (rhdr.id >= DMC_MAX_FILES) {
                rc = DM_ERR_BADFILE;
            } else if (!dmc->files[rhdr.id].f) {
                DMLOG(dmc, LIB_LOG_ERROR, "badfile, cmd=%d, off=%llu failed\n", rhdr.cmd,
                      static_cast<unsigned long long>(rhdr.off));
                rc = DM_ERR_BADFILE;
            }
        } else {
            // A read request answered with anything but read data fails its read.
            if (req && qhdr.cmd == DM_CMD_READ && qhdr.id < DMC_MAX_FILES && dmc->files[qhdr.id].rd_err == 0)
                dmc->files[qhdr.id].rd_err = DM_ERR_BADMSG;
            rc = DM_ERR_BADMSG;
        }
        if (rc < 0)
            DMLOG(dmc, LIB_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", rhdr.cmd,
                  static_cast<unsigned long long>(rhdr.off), rc);
        dm_release_msg(reply);
        dm_release_msg(msg);
        if (rc < 0) return rc;
    }
    return 0;
}

// ---- Receiving read replies ------------------------------------------------------------------

xcomm_msg_t *dm_io_rd_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *hdr_bytes) {
    if (!endp || !fd || !hdr_bytes) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments endp(%p), fd(%p), mhdr(%p)\n", static_cast<void *>(endp),
              static_cast<void *>(fd), static_cast<const void *>(hdr_bytes));
        return nullptr;
    }
    auto *dmc = static_cast<dm_client_t *>(endp->user);
    if (!dmc) {
        DMLOG(nullptr, LIB_LOG_ERROR, "Invalid Arguments\n");
        return nullptr;
    }
    xcomm_hdr_t xhdr{};
    xcomm_hdr_decode(endp, hdr_bytes, &xhdr);
    const uint32_t size = xcomm_hdr_payload_len(&xhdr);
    if (xhdr.type == XCOMM_MSG_ACK) return xcomm_msg_create(static_cast<int>(size));
    if (size < static_cast<uint32_t>(DM_MSG_HDR_SIZE)) {
        // Too short to hold a dm header: nothing that follows can be read sensibly.
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Size\n");
        return refuse(dmc);
    }
    dm_msg_hdr_t hdr{};
    decode_dm_msg_hdr(endp, hdr_bytes + XCOMM_HDR_SIZE, &hdr);
    DMLOG(dmc, LIB_LOG_TRACE, "cmd=%d, off=%llu\n", hdr.cmd, static_cast<unsigned long long>(hdr.off));

    switch (hdr.cmd) {
    case DM_CMD_CONFIG:
    case DM_CMD_OPEN:
    case DM_CMD_CLOSE:
    case 5:
    case 6:
    case DM_CMD_DELETE:
    case DM_CMD_SYNC:
    case DM_CMD_SYNC2:
    case DM_CMD_SET_XATTR:
    case DM_CMD_GET_XATTR:
        return xcomm_msg_create(static_cast<int>(size));
    case DM_CMD_WRITE:
        // Only acknowledgements of the client's writes, which are a header alone.
        if (xhdr.type != XCOMM_MSG_REPLY || size != static_cast<uint32_t>(DM_MSG_HDR_SIZE)) {
            DMLOG(dmc, LIB_LOG_ERROR, "bad write acknowledgement: type %d, size %u\n", xhdr.type, size);
            return refuse(dmc);
        }
        // From the pool, like the requests it answers: a stream of writes allocates nothing.
        if (dm_io_msg_t *m = dm_new_io_msg(dmc)) return &m->msg;
        DMLOG(dmc, LIB_LOG_ERROR, "no message for a write acknowledgement\n");
        return refuse(dmc);
    case DM_CMD_READ:
        break;
    default:
        DMLOG(dmc, LIB_LOG_WARNING, "bad msg[%d]\n", hdr.cmd);
        return refuse(dmc);
    }

    if (xhdr.type != XCOMM_MSG_REPLY) {
        DMLOG(dmc, LIB_LOG_ERROR, "read data that answers no request: type %d\n", xhdr.type);
        return refuse(dmc);
    }
    if (xhdr.rpc_id >= endp->oreqs) {
        DMLOG(dmc, LIB_LOG_ERROR, "rpc_id(%u) >= max_pend(%u)\n", xhdr.rpc_id, static_cast<unsigned>(endp->oreqs));
        return refuse(dmc);
    }
    xcomm_msg_t *req = endp->pmsgs[xhdr.rpc_id].msg;
    if (!req || req->status != XCOMM_MSG_PENDING || req->hdr.type != XCOMM_MSG_REQUEST || req->ctx != dmc) {
        DMLOG(dmc, LIB_LOG_ERROR, "rpc_id(%u) not pending!\n", xhdr.rpc_id);
        return refuse(dmc);
    }
    dm_msg_hdr_t qhdr{};
    decode_dm_msg_hdr(endp, dm_io_msg_of(req)->hdr, &qhdr);
    if (qhdr.cmd != DM_CMD_READ || hdr.id != qhdr.id || hdr.off != qhdr.off) {
        DMLOG(dmc, LIB_LOG_ERROR, "read reply id %u off %llu answers request cmd %d id %u off %llu\n", hdr.id,
              static_cast<unsigned long long>(hdr.off), qhdr.cmd, qhdr.id, static_cast<unsigned long long>(qhdr.off));
        return refuse(dmc);
    }
    dmc_file_t *df = hdr.id < DMC_MAX_FILES ? &dmc->files[hdr.id] : nullptr;
    if (!df || !df->f) {
        DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", static_cast<void *>(df),
              df ? static_cast<void *>(df->f) : nullptr);
        return refuse(dmc);
    }
    const int64_t psz = DMC_PAGE_SIZE;
    const int64_t page_off = static_cast<int64_t>(hdr.off) / psz * psz;
    const uint32_t within = static_cast<uint32_t>(static_cast<int64_t>(hdr.off) - page_off);
    const uint32_t data_len = size - DM_MSG_HDR_SIZE;
    if (static_cast<uint64_t>(within) + data_len > static_cast<uint64_t>(psz)) {
        DMLOG(dmc, LIB_LOG_ERROR, "pce->usz: %u pg_sz: %d\n", within + data_len, DMC_PAGE_SIZE);
        return refuse(dmc);
    }

    dm_io_msg_t *m = dm_new_io_msg(dmc);
    if (!m) {
        DMLOG(dmc, LIB_LOG_ERROR, "no message for a read reply\n");
        return refuse(dmc);
    }
    // The page is cached, or a free one takes it; waiting for a page to come free cannot
    // happen here, in the middle of receiving.
    pcache_ent_t *pce = pcache_lookup_page(dmc->pc, df->f, page_off, 1, PCACHE_WHOLE_PAGE | PCACHE_SYNC);
    if (!pce) {
        ost_mutex_lock(&dmc->pc->lock);
        const bool free_page = dmc->pc->free_cnt > 0;
        ost_mutex_unlock(&dmc->pc->lock);
        if (free_page) pce = pcache_get_page(dmc->pc, df->f, page_off, DMC_PAGE_SIZE, 1, PCACHE_SYNC);
    }
    if (!pce) {
        DMLOG(dmc, LIB_LOG_ERROR, "no page for read data at off=%llu\n", static_cast<unsigned long long>(hdr.off));
        dm_release_io_msg(dmc, m);
        return refuse(dmc);
    }
    pce->state |= PCE_AIO;
    m->pce = pce;
    m->receiving = true;
    xcomm_hdr_set_payload_len(&m->msg.hdr, size);
    m->msg.sgl[1].iov_base = pce->data + within;
    m->msg.sgl[1].iov_len = data_len;
    m->msg.sgl_ents = 2;
    if (pce->usz < within + data_len) pce->usz = within + data_len;
    req->complete_cb = dm_io_rd_done;
    ost_mutex_unlock(&pce->mutex);
    return &m->msg;
}

void dm_io_rd_done(xcomm_endp_t *endp, xcomm_msg_t *req, int status) {
    auto *dmc = static_cast<dm_client_t *>(endp->user);
    req->complete_cb = nullptr;
    xcomm_msg_t *reply = req->reply;
    if (!reply || reply->ctx != dmc) {
        // Cancelled before its reply arrived: the reply's buffer, if any, undoes its page
        // when it is released.
        if (status != XCOMM_MSG_CANCELLED)
            DMLOG(dmc, LIB_LOG_ERROR, "Invalid Arguments: rsp->ctx(%p)\n", reply ? reply->ctx : nullptr);
        return;
    }
    dm_io_msg_t *rm = dm_io_msg_of(reply);
    dm_msg_hdr_t rhdr{};
    decode_dm_msg_hdr(endp, rm->hdr, &rhdr);
    pcache_ent_t *pce = rm->pce;
    rm->pce = nullptr;
    rm->receiving = false;
    reply->flag = 1;
    if (!pce) return;
    dmc_file_t *df = &dmc->files[rhdr.id];   // checked on arrival
    ost_mutex_lock(&pce->mutex);
    pce->state &= static_cast<uint16_t>(~PCE_AIO);
    if (rhdr.status != 0) {
        // The server could not read: the page holds nothing of the file.
        DMLOG(dmc, LIB_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", rhdr.cmd, static_cast<unsigned long long>(rhdr.off),
              rhdr.status);
        if (df->rd_err == 0) df->rd_err = rhdr.status;
        dm_drop_page(dmc, pce);
    } else {
        if (lib_get_data_checksums()) {
            md5_buffer(reinterpret_cast<const char *>(pce->data), DMC_PAGE_SIZE, pce->digest);
            if (lib_verbose) {
                char hex[33];
                md5_hex(pce->digest, hex);
                DMLOG(dmc, LIB_LOG_DEBUG, "filename = %s, pce offset = %llu, digest = %s\n", df->f ? df->f->name : "",
                      static_cast<unsigned long long>(rhdr.off), hex);
            }
        }
        pcache_freepg(dmc->pc, pce, 0);
    }
    ost_mutex_unlock(&pce->mutex);
}

// ---- Configuration ---------------------------------------------------------------------------

int dm_rmt_config(dm_client_t *dmc) {
    try {
        memset(&dmc->attrs, 0, sizeof dmc->attrs);
        dmc->attrs.pref_bsz = DMC_PAGE_SIZE;
        dmc->attrs.pref_compress = 1;
        dmc->attrs.pref_dedup = 1;
        xcomm_msg_t *req = xcomm_msg_create(DM_CONFIG_REQ_SIZE);
        if (!req) return DM_ERR_NOMEM;
        dm_config_req_t body{};
        body.hdr.cmd = DM_CMD_CONFIG;
        body.attrs = dmc->attrs;
        encode_dm_config_req(&dmc->endp, dm_payload(req), &body);
        int rc = dm_exchange(dmc, req, DM_CONFIG_REQ_SIZE, "short configuration reply");
        if (rc < 0) return rc;
        dm_config_req_t answer{};
        decode_dm_config_req(&dmc->endp, dm_payload(req->reply), &answer);
        dmc->attrs = answer.attrs;
        if (answer.hdr.status != 0) {
            DMLOG(dmc, LIB_LOG_ERROR, "dm_config_req failed - [%d]\n", answer.hdr.status);
            rc = DM_ERR_BADMSG;
        } else {
            DMLOG(dmc, LIB_LOG_DEBUG,
                  "dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], pref_reserve_mb[%u]\n",
                  static_cast<int>(dmc->attrs.pref_bsz), static_cast<int>(dmc->attrs.pref_compress),
                  static_cast<int>(dmc->attrs.pref_dedup), dmc->attrs.pref_reserve_mb);
        }
        dm_release_exchange(dmc, req);
        return rc;
    } catch (const std::exception &e) {
        DMLOG(dmc, LIB_LOG_ERROR, "dm_rmt_config failed. Caught exception: %s\n", e.what());
        return -1;
    }
}
