// dm/lib/dm_client_internal.h: what the file client's two source files share: its log
// function, the message pool, sending and waiting, completions, and the requests about
// files that the operation table holds.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dm/inc/dm_client.h"
#include "dm/inc/util.h"

// Formats into 1024 bytes and hands the text to the transport's log callback with the
// client's user context. Per-message lines (debug and trace) only go out while the
// library's verbose or trace switch is on.
void dm_log(dm_client_t *dmc, int level, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define DMLOG(dmc, level, ...) dm_log((dmc), (level), __LINE__, __VA_ARGS__)

// ---- Choices made at creation (visible for tests) --------------------------------------------

// The remote name: "port@host" for a port, else "dm_client@host" or "dm_client<r>@host" with
// r drawn among the service names the database knows.
void dm_choose_rname(const char *host, int port, char *rname, size_t size);
// 4 or 128 pages, or DMC_PAGE_CNT when it is a whole decimal number, clamped to 4..4096.
int dm_client_page_count(int small_cache);

// ---- Messages ---------------------------------------------------------------------------

int dm_msg_init(dm_client_t *dmc);
int dm_msg_cleanup(dm_client_t *dmc);
// A pool message, header area as its one segment; NULL when the pool is empty.
dm_io_msg_t *dm_new_io_msg(dm_client_t *dmc);
// A pool message for a request. Half the pool stays free for the replies of the requests in
// flight, so a reply always finds a buffer: completions are processed until it does.
int dm_take_request_msg(dm_client_t *dmc, dm_io_msg_t **out, int wait_log_level);
void dm_release_io_msg(dm_client_t *dmc, dm_io_msg_t *m);
int dm_release_msg(xcomm_msg_t *msg);   // the endpoint's release callback
inline dm_io_msg_t *dm_io_msg_of(xcomm_msg_t *msg) { return reinterpret_cast<dm_io_msg_t *>(msg); }

int dm_send_msg(dm_client_t *dmc, xcomm_msg_t *msg);
// Sends and waits for the reply (msg->reply). DM_ERR_BADMSG or XCOMM_ERR_DROPPED when the
// request was cancelled; the caller releases the request (and its reply).
int dm_send_msg_wait(dm_client_t *dmc, xcomm_msg_t *msg);
int dm_waitfor_io_msgs(dm_client_t *dmc, int n);
// Shuts the connection down: everything in flight on it is cancelled.
void close_connection(dm_client_t *dmc);
// A reply that breaks the protocol: logged, the connection closed, DM_ERR_BADMSG.
int dm_bad_reply(dm_client_t *dmc, const char *what);
// One request made with xcomm_msg_create, sent and answered: 0 with its reply at least
// min_reply bytes long. Otherwise the request is released and the code returned; a shorter
// reply is a broken one (`what` names it), and closes the connection.
int dm_exchange(dm_client_t *dmc, xcomm_msg_t *req, size_t min_reply, const char *what);
// Releases a request made with xcomm_msg_create and its reply.
void dm_release_exchange(dm_client_t *dmc, xcomm_msg_t *req);
// The payload of a message made by xcomm_msg_create (one segment).
inline uint8_t *dm_payload(xcomm_msg_t *msg) { return static_cast<uint8_t *>(msg->sgl[0].iov_base); }
size_t dm_payload_len(const xcomm_msg_t *msg);

xcomm_msg_t *dm_io_rd_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *hdr_bytes);
void dm_io_rd_done(xcomm_endp_t *endp, xcomm_msg_t *req, int status);
int dm_rmt_config(dm_client_t *dmc);

// ---- Requests about files (dm/lib/dm_file.cpp) ---------------------------------------------

void dm_fill_ops(dm_client_ops_t *ops);
int dm_io_wr_done(dm_client_t *dmc, dm_io_msg_t *req, const dm_msg_hdr_t *rhdr);
// A write request that never got its acknowledgement: the write is failed in its file.
void dm_io_wr_lost(dm_client_t *dmc, dm_io_msg_t *req, int code);
// Unbinds a locked, referenced page so that no lookup serves it again, and releases it.
void dm_drop_page(dm_client_t *dmc, pcache_ent_t *pce);
