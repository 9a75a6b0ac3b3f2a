// dm/inc/xcomm.h: the xcomm message transport over TCP.
//
// A context (xcomm_ctx_t) owns a list of endpoints. An endpoint (xcomm_endp_t) is one side
// of a conversation: a client endpoint connects to one service address; a server endpoint
// listens and accepts connections. Each endpoint has a fixed array of connection slots
// (xcomm_fd_t), a fixed array of numbered pending-message slots and a queue of completed
// messages. The transport starts no thread: a user sends with xcomm_send_msg and drives
// everything with xcomm_endp_wait (or xcomm_select) on its own thread.
//
// Contexts and endpoints are records the caller owns (they may be embedded); the
// transport never frees them. Functions return 0 or a positive count for success and a
// negative code of dm/inc/util.h for failure unless said otherwise. Null arguments, freed
// messages and broken invariants of the transport's own state are fatal assertions; what a
// peer sends never is.
//
// Client, in short:
//   xcomm_ctx_init(&ctx);
//   xcomm_endp_init(&ctx, &endp, NULL, 1, 256, htons(10002), 0);
//   xcomm_endp_open(&ctx, &endp, "10002@host");           // connects and negotiates
//   msg = xcomm_msg_create(n); msg->hdr.type = XCOMM_MSG_REQUEST; (fill the payload)
//   xcomm_send_msg(&ctx, &endp, msg, 0);
//   xcomm_endp_wait(&ctx, &endp, &msg, NULL, 1);           // msg->reply, or status 2
//   xcomm_ctx_shutdown(&ctx);
//
// Server, in short:
//   xcomm_endp_init(&ctx, &endp, "10002@127.0.1.5", conns, oreqs, htons(10002), 0);
//   xcomm_endp_listen(&ctx, &endp);                        // or left to the first poll
//   loop: msg = NULL; rc = xcomm_endp_wait(&ctx, &endp, &msg, &limit, 0);
//     a request (type 1, status 0): answer it with a reply on its connection before the
//       next wait: rsp = xcomm_msg_create(n); rsp->hdr.type = XCOMM_MSG_REPLY;
//       rsp->hdr.rpc_id = msg->hdr.rpc_id; rsp->fd = msg->fd; xcomm_send_msg(...);
//       then release the request;
//     one of our replies (type 2) comes back once the client has acknowledged it
//       (status 0) or its connection was shut down (status 2): release it.
//   A wait that returns a negative code reports a connection the loop has shut down (or a
//   timeout, XCOMM_ERR_TIMEOUT); the endpoint keeps serving the others.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "dm/inc/xcomm_wire.h"

struct ssl_st;       // a TLS session of the crypto library (SSL)
struct ssl_ctx_st;   // a TLS context (SSL_CTX)
namespace dm::lib::socket {
class Interface;     // the stream through which a TLS connection's bytes pass
}

struct xcomm_ctx;
struct xcomm_fd;
struct xcomm_msg;
struct xcomm_pmsg;
typedef struct xcomm_ctx xcomm_ctx_t;
typedef struct xcomm_fd xcomm_fd_t;
typedef struct xcomm_msg xcomm_msg_t;
typedef struct xcomm_pmsg xcomm_pmsg_t;

// ---- Constants ------------------------------------------------------------------------

// Endpoint state bits.
constexpr int XCOMM_ENDP_INITIALIZED = 0x01;
constexpr int XCOMM_ENDP_LISTENING = 0x02;
constexpr int XCOMM_ENDP_CONNECTED = 0x04;
constexpr int XCOMM_ENDP_SHUTTING_DOWN = 0x08;

// Connection slot state bits.
constexpr int XCOMM_FD_ACTIVE = 0x01;        // on the active list
constexpr int XCOMM_FD_SERVING = 0x02;       // the listening socket, or a negotiated accept
constexpr int XCOMM_FD_CONNECTED = 0x04;     // client side, negotiated
constexpr int XCOMM_FD_NEGOTIATING = 0x10;   // accepted, negotiation not yet received

// receive_state and send_state of a connection.
constexpr int XCOMM_RECV_HDR = 0;
constexpr int XCOMM_RECV_DATA = 1;
constexpr int XCOMM_RECV_SSL_ACCEPT = 2;
constexpr int XCOMM_SEND_IDLE = 0;
constexpr int XCOMM_SEND_ACTIVE = 1;

// Message status.
constexpr int XCOMM_MSG_DONE = 0;
constexpr int XCOMM_MSG_PENDING = 1;
constexpr int XCOMM_MSG_CANCELLED = 2;   // its connection was shut down
constexpr int XCOMM_MSG_FAILED = 3;      // arrived, but its acknowledgement was not sent
constexpr int XCOMM_MSG_DISCARD = 3;     // on a received message: read in full, then dropped

// TLS flags of an endpoint (see dm/inc/xcomm_ssl.h).
constexpr int XCOMM_SSL_CONFIGURED = 0x1;
constexpr int XCOMM_SSL_REQUIRED = 0x2;
constexpr int XCOMM_SSL_COMPRESS = 0x4;

constexpr int XCOMM_MAX_PEEK = 40;        // largest read-ahead of a message's first bytes
constexpr int XCOMM_MAX_SGL = 4;          // payload segments of a message
constexpr int XCOMM_NAME_SIZE = 80;
constexpr int XCOMM_CONNECT_ATTEMPTS = 4;
constexpr int XCOMM_DEFAULT_BATCH = 16;
constexpr int XCOMM_NEGOTIATE_TIMEOUT_S = 60;
constexpr uint32_t XCOMM_MSG_MAGIC = 0xfeedface;

// The limit of xcomm_endp_wait that means: look at the completed queue once, never poll.
#define XCOMM_QUEUE_POLL (reinterpret_cast<struct timeval *>(-1))

// ---- Records --------------------------------------------------------------------------

// A service address: IPv4 address, port in host order, address length (16 when set).
typedef struct xcomm_svc {
    struct sockaddr_in addr;
    uint32_t port;
    uint32_t addr_len;
} xcomm_svc_t;

// One socket option; a table of them ends with an entry whose name is "".
typedef struct xcomm_sock_opts {
    const char *name;
    int opt;
    int level;
    int val;
} xcomm_sock_opts_t;

// hdr_bytes: the message's first peek_sz bytes, or all of it when it is shorter (the
// header and payload length say how many); bytes beyond it are not the message's.
typedef xcomm_msg_t *(*xcomm_alloc_msg_fn)(xcomm_endp_t *endp, xcomm_fd_t *fd,
                                           const uint8_t *hdr_bytes);
typedef int (*xcomm_release_msg_fn)(xcomm_msg_t *msg);
typedef int (*xcomm_accept_fn)(xcomm_endp_t *endp, xcomm_fd_t *fd);   // non-zero: refuse
typedef void (*xcomm_conn_error_fn)(xcomm_endp_t *endp, xcomm_fd_t *fd, int reason);
// An accepted connection found every slot taken: 0 when the user keeps its socket (to put it in
// a slot later, xcomm_endp_adopt, or close it), anything else to have it closed.
typedef int (*xcomm_no_slot_fn)(xcomm_endp_t *endp, int sock, const struct sockaddr_in *local,
                                const struct sockaddr_in *remote);
typedef int (*xcomm_recv_hook_fn)(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg);
typedef void (*xcomm_complete_fn)(xcomm_endp_t *endp, xcomm_msg_t *msg, int status);
typedef void (*xcomm_notify_fn)(xcomm_endp_t *endp, xcomm_msg_t *msg);

// One message. A message created for n payload bytes is one allocation: this record,
// then the payload, which sgl[0] points at.
struct xcomm_msg {
    xcomm_hdr_t hdr;             // host order
    int sgl_ents;                // segments used (0 to 4)
    int status;                  // XCOMM_MSG_*
    int retries;                 // not 0: keeps the sequence number it was first sent with
    void *ctx;                   // the user's
    xcomm_fd_t *fd;              // the connection it is sent on or arrived on
    xcomm_msg_t *reply;          // a request's reply once it has arrived
    struct iovec sgl[XCOMM_MAX_SGL];
    int flag;                    // the user's
    xcomm_complete_fn complete_cb;
    xcomm_notify_fn notify_cb;
    TAILQ_ENTRY(xcomm_msg) link;   // the endpoint's completed queue
    size_t total;                // bytes to move: 24 + payload
    size_t moved;                // bytes moved so far
    xcomm_pmsg_t *pmsg;          // the pending slot it occupies, or NULL
    uint32_t magic;              // XCOMM_MSG_MAGIC while alive
};

// A pending slot: numbered 0 to oreqs - 1, or 0 for an acknowledgement's own slot.
struct xcomm_pmsg {
    xcomm_msg_t *msg;
    int id;
    TAILQ_ENTRY(xcomm_pmsg) link;
};

TAILQ_HEAD(xcomm_fd_list, xcomm_fd);
TAILQ_HEAD(xcomm_pmsg_list, xcomm_pmsg);
TAILQ_HEAD(xcomm_msg_queue, xcomm_msg);
TAILQ_HEAD(xcomm_endp_list, xcomm_endp);

// One connection slot. A free slot has sock -1, state 0, version 1 and everything else 0.
struct xcomm_fd {
    int sock;
    int state;                   // XCOMM_FD_*
    int version;                 // negotiated protocol version
    uint32_t next_send;          // sequence number of the next message written
    uint32_t next_recv;          // sequence number expected next
    xcomm_svc_t local;
    xcomm_svc_t remote;
    TAILQ_ENTRY(xcomm_fd) link;  // the endpoint's free or active list
    xcomm_endp_t *endp;
    int receive_state;           // XCOMM_RECV_*
    int send_state;              // XCOMM_SEND_*
    int peek_bytes_available;
    uint8_t peek_buf[XCOMM_MAX_PEEK];
    uint8_t send_hdr[XCOMM_HDR_SIZE];
    uint8_t recv_hdr[XCOMM_HDR_SIZE];
    xcomm_msg_t *receive_msg;
    xcomm_msg_t *send_msg;
    void *object;                // the user's (xcomm_fd_set_object)
    struct timeval state_time;   // last change of state (monotonic clock)
    struct ssl_st *ssl;          // TLS session, NULL on a plain connection
    int ssl_rpc_id;              // server side: the rpc_id the negotiation settled on
    int compress;                // the TLS stream is compressed
    dm::lib::socket::Interface *stream;   // TLS stream, made after the handshake
};

struct xcomm_endp {
    pthread_mutex_t mutex;       // recursive; guards everything below
    uint8_t state;               // XCOMM_ENDP_*
    int peek_sz;                 // bytes read ahead of each message (24 to 40)
    int nfds;                    // connection slots: conns + 1, also the listen backlog
                                 //   unless `backlog` says otherwise
    int backlog;                 // a server's listen backlog; 0: nfds. A server that holds
                                 //   newcomers in its listen queue while its slots are full
                                 //   (accept_paused) makes it long enough for a crowd
    bool accept_paused;          // a listening endpoint does not accept while this is set: its
                                 //   listening socket is left out of the poll
    int rr_pos;                  // round-robin position for choosing a connection to send on
    int connect_attempts;
    int free_fds;
    int active_fds;
    int oreqs;                   // numbered pending slots
    int oreqs_used;
    int oreqs_free;
    int completed_cnt;
    int batch;                   // messages one handler call moves on one connection
    // The largest payload a received message may announce; 0: any the header can carry. A
    // message announcing more fails its connection before anything is allocated for it, so
    // that a server sets the most its protocol needs and no peer makes it take more.
    uint32_t max_payload;
    void *user;
    uint16_t default_port;       // network order; used when a service name is unknown
    xcomm_fd_t *fds;
    struct pollfd *pollfds;      // one entry per slot
    TAILQ_ENTRY(xcomm_endp) link;   // the context's list
    struct xcomm_fd_list free_list;
    struct xcomm_fd_list active_list;
    xcomm_pmsg_t *pmsgs;
    struct xcomm_pmsg_list pending_list;
    struct xcomm_pmsg_list pmsg_free_list;
    struct xcomm_msg_queue completed;
    xcomm_alloc_msg_fn alloc_msg;         // xcomm_alloc_msg unless the user installs another
    xcomm_release_msg_fn release_msg;     // xcomm_release_msg
    xcomm_accept_fn xcomm_accept_cb;      // an accepted connection has negotiated
    xcomm_conn_error_fn conn_error_cb;    // a connection was shut down, with the reason
    xcomm_no_slot_fn no_slot_cb;          // an accepted connection found no free slot; NULL:
                                          //   it is closed
    xcomm_recv_hook_fn recv_pre_hook;     // around each read of a message body; a
    xcomm_recv_hook_fn recv_post_hook;    //   non-zero result is a fatal assertion
    struct timeval last_poll;             // monotonic clock
    char name[XCOMM_NAME_SIZE];           // local name bound to; on a client the remote
                                          //   name, from the start of xcomm_connect
    // TLS configuration (dm/inc/xcomm_ssl.h).
    int ssl_flags;                        // XCOMM_SSL_*
    int ssl_verify_mode;                  // 1 normal; 2 also checks the self-signature
    struct ssl_ctx_st *ssl_ctx;
    char *ssl_ca_file;                    // 1024-byte buffers owned by the endpoint
    char *ssl_cert_file;
    char *ssl_key_file;
    char *ssl_crl_file;
};

struct xcomm_ctx {
    pthread_mutex_t mutex;       // recursive; guards the endpoint list and endp_cnt
    int endp_cnt;
    char hostname[XCOMM_NAME_SIZE];
    struct xcomm_endp_list endps;
};

// ---- Contexts and endpoints -------------------------------------------------------------

int xcomm_ctx_init(xcomm_ctx_t *ctx);
// Shuts down every endpoint of the context and takes it off the list.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);

// Sets the endpoint up with conns + 1 connection slots and oreqs pending slots, and
// creates its first connection: bound to local_name ("port@address") for a server,
// unbound when local_name is NULL or empty. default_port is in network order. On failure
// nothing is left to release.
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, char *local_name, int conns, int oreqs,
                    short default_port, int ignored);
// Connects to rname ("port@host", "service@host" or "host") and negotiates.
int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, char *rname);
// Shuts down every connection (cancelling what is pending) and frees the endpoint's
// arrays. It stays on its context's list (xcomm_endp_release takes it off).
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp);   // state must be 0
// True when messages are pending or completed messages wait to be taken.
bool xcomm_endp_has_work(xcomm_endp_t *endp);

// ---- Addresses ------------------------------------------------------------------------

// Resolves "service@host", "@..." or "host"; the name is cut up in place (pass a copy).
int xcomm_name_to_svc(uint16_t default_port, xcomm_svc_t *svc, char *name);
char *xcomm_svc_to_name(const xcomm_svc_t *svc, char *buf, int size);   // "port@a.b.c.d"
std::string xcomm_svc_ip_address(const xcomm_svc_t *svc);               // "a.b.c.d"
std::string xcomm_svc_name_string(const xcomm_svc_t *svc);
int xcomm_is_remote(const xcomm_svc_t *svc);   // 0 only for 127.0.0.1

// ---- Connections ----------------------------------------------------------------------

int xcomm_socket(xcomm_endp_t *endp, xcomm_sock_opts_t *table, char *name);
int xcomm_set_sockopts(int sock, xcomm_sock_opts_t *table);
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, char *rname);
int xcomm_endp_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *listen_fd);
// Puts a socket accepted on the endpoint's listening socket into a free slot, as the accept
// does: 0, or XCOMM_ERR_NOCONN when no slot is free (the socket is still the caller's).
int xcomm_endp_adopt(xcomm_endp_t *endp, int sock, const struct sockaddr_in *local, const struct sockaddr_in *remote);
int xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct msghdr *mh, int flags, int *error);
void xcomm_fd_set_object(xcomm_fd_t *fd, void *object);
void *xcomm_fd_get_object(xcomm_fd_t *fd);

// Slot lists; the endpoint mutex must be held.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp);
void xcomm_insert_freefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);

// ---- Messages -------------------------------------------------------------------------

xcomm_msg_t *xcomm_msg_create(int payload_length);   // NULL when out of memory
xcomm_msg_t *xcomm_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *hdr_bytes);
int xcomm_release_msg(xcomm_msg_t *msg);
char *xcomm_format_msg(const xcomm_msg_t *msg, char *buf, int len);

// Pending slots and completion; the endpoint mutex must be held.
xcomm_pmsg_t *xcomm_insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg);
xcomm_pmsg_t *xcomm_insert_pending_ack(xcomm_endp_t *endp);
int xcomm_remove_pending(xcomm_endp_t *endp, xcomm_pmsg_t *pmsg);
int xcomm_remove_pending_ack(xcomm_endp_t *endp, xcomm_pmsg_t *pmsg);
void xcomm_complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status);

// ---- Message flow ---------------------------------------------------------------------

// Queues msg in a pending slot and starts writing it. The type must be set; msg_id (and a
// request's rpc_id) come from the slot. XCOMM_ERR_BUSY when every slot is taken. The
// message stays pending until its answer arrives: a request until its reply, a reply or
// acknowledged message until its acknowledgement; it then reaches the completed queue.
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg, unsigned flags);
// One round of the poll loop; a NULL limit waits without a time limit.
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *limit);
// Waits until *msgp (or, when *msgp is NULL, any message) is completed and takes it off
// the completed queue. With msgp NULL it makes one pass. Mode 1 returns XCOMM_ERR_NOMSG
// when nothing is pending. XCOMM_QUEUE_POLL as the limit looks at the queue once.
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msgp,
                    struct timeval *limit, int mode);

// Inside the flow; the endpoint mutex must be held.
xcomm_fd_t *xcomm_select_send_fd(xcomm_endp_t *endp, xcomm_msg_t *msg);
int xcomm_send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg);
int xcomm_recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_recv_hdr(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_recv_data_async(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_msg_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg);

// Negotiation.
int xcomm_send_negotiate_cmd_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_get_negotiate_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_hdr_t *hdr);
// The header of this side's negotiation message on fd (also sets a server connection's
// receive_state when it will accept a TLS handshake next).
void xcomm_negotiate_hdr(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_hdr_t *hdr);

// Teardown; the endpoint mutex must be held.
int xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_release_resource(xcomm_endp_t *endp, xcomm_pmsg_t *pmsg);
void xcomm_release_all_completed(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Releases every message still on the completed queue (with a request's reply) through the
// endpoint's release callback: what the endpoint's shutdown cancelled, and what nobody took.
void xcomm_free_completed(xcomm_endp_t *endp);

// Scatter lists: advance past n bytes (returns the bytes that found no room), and copy a
// buffer into the list's front in the same way.
size_t xcomm_iovec_consume(struct msghdr *mh, size_t n);
size_t xcomm_iovec_copyin(struct msghdr *mh, const uint8_t *buf, size_t n);
