// lib_trelmoor_c/clientsv.h: one connected TCP socket with what a protocol needs around it:
// the two ends' addresses and ports, a 64 KiB read buffer, reads and writes that wait for the
// socket and give up on a deadline or a write time-out, an input stream for text protocols
// and an output stream for writing, the read and write failures kept in the connection, byte
// totals, an optional TLS upgrade and a network log.
//
// A connection is used by one thread at a time, except that one thread may read while another
// writes: reads touch only the read side and writes only the write side. Reads have no time
// limit of their own: a read waits until data, a failure, the deadline (cs_set_timeout) or,
// once the process is terminating, 30 seconds.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/trm_types.h"

typedef struct errstack errstack_t;
typedef struct hash_table hash_table_t;
typedef struct is is_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct trm_net_addr trm_net_addr_t;
typedef struct trm_secure_context trm_secure_context_t;
typedef struct trm_socket trm_socket_t;
typedef struct trm_socket_poll trm_socket_poll_t;

enum : uint32_t {
    CLIENTSV_GUARD_HEAD = 0x1F5F28CD,
    CLIENTSV_GUARD_TAIL = 0x22E83C63,
    CLIENTSV_READ_BUFFER_SIZE = 0x10000,       // the read buffer at first
    CLIENTSV_READ_BUFFER_LARGE = 0x40000,      // the read buffer once a refill has filled it: a busy stream
                                               // takes several parcels a read
    CLIENTSV_READ_STRAIGHT = 0x4000,           // what a read still needs past the buffered bytes to go
                                               // straight to the caller; the refill after such a read
    CLIENTSV_READ_LARGE = 0x20000,             // a read of this or more (a large parcel's payload) and
                                               // the one after it refill CLIENTSV_READ_STRAIGHT bytes
};

typedef struct clientsv {
    uint32_t head_guard;
    uint64_t id;                   // the owner's number for the connection, 0 at creation
    trm_socket_t *socket;
    trm_net_addr_t *local_address;
    uint16_t local_port;
    trm_net_addr_t *remote_address;
    uint16_t remote_port;
    is_t *lexer;                   // reads from this connection
    os_t *ostream;                 // writes to this connection
    errstack_t *read_error;        // kept failures, NULL when none
    errstack_t *write_error;
    std::atomic<bool> failed;      // either is set: the streams stop (read by both sides)
    uint64_t write_timeout_ms;     // the longest stretch cs_write may go without writing a byte
    std::atomic<dt_t> deadline;    // 0: none; compared at whole seconds
    uint8_t *read_buffer;          // read_capacity bytes
    uint64_t read_capacity;        // CLIENTSV_READ_BUFFER_SIZE, or _LARGE once a refill filled it
    bool read_went_straight;       // the last socket read went straight to a caller: refill 16 KiB
    bool read_was_large;           // the last read asked for CLIENTSV_READ_LARGE bytes or more
    uint64_t read_fill;
    uint64_t read_position;
    int64_t pending_result;        // a close (0) or failure (-1) not yet reported; 1 when none
    std::atomic<uint64_t> bytes_read;
    std::atomic<uint64_t> bytes_written;
    log_t *network_log;            // child "{CS}" of the owner's log, NULL without one
    uint32_t tail_guard;
} clientsv_t;

// A client connection: the socket has NODELAY, KEEPALIVE and NONBLOCK and the caller's option
// table (NULL for none; see trm_socket.h).
errstack_t *cs_connect(const char *host, uint32_t port, uint64_t write_timeout_ms, log_t *parent_log,
                       const hash_table_t *options, clientsv_t **out);
errstack_t *cs_accept(trm_socket_t *listener, uint64_t write_timeout_ms, log_t *parent_log, clientsv_t **out);
// Closes the socket and frees the connection (always NULL). A TLS session is ended by
// cs_unsecure, not here.
errstack_t *cs_destroy(clientsv_t *connection);
void cs_check(const clientsv_t *connection);

void cs_set_id(clientsv_t *connection, uint64_t id);
uint64_t cs_get_id(const clientsv_t *connection);
void cs_set_write_timeout(clientsv_t *connection, uint64_t milliseconds);
void cs_set_timeout(clientsv_t *connection, uint64_t seconds);   // deadline = now + seconds
void cs_clear_timeout(clientsv_t *connection);
const trm_net_addr_t *cs_get_local_address(const clientsv_t *connection);
uint16_t cs_get_local_port(const clientsv_t *connection);
const trm_net_addr_t *cs_get_remote_address(const clientsv_t *connection);
uint16_t cs_get_remote_port(const clientsv_t *connection);
is_t *cs_get_lexer(clientsv_t *connection);
os_t *cs_get_ostream(clientsv_t *connection);
trm_socket_t *cs_get_socket(clientsv_t *connection);
errstack_t *cs_get_read_error(const clientsv_t *connection);    // a copy, NULL if none
errstack_t *cs_get_write_error(const clientsv_t *connection);
bool cs_has_read_error(const clientsv_t *connection);
uint64_t cs_get_bytes_received(const clientsv_t *connection);
uint64_t cs_get_bytes_sent(const clientsv_t *connection);
// "host:port" for an IPv4 peer, "[host]:port" for IPv6; "<error>:port" when the address
// cannot be turned into text.
rope_t *cs_describe(const clientsv_t *connection);

// n bytes (fewer when the peer closed: the bytes before the close are counted), -1 on error.
int64_t cs_read(clientsv_t *connection, void *buffer, int64_t n);
// 0 when n bytes were read, -2 when the time-out ran out first, -1 on error or close; *count
// says how many bytes came.
int cs_read_timeout(clientsv_t *connection, void *buffer, int64_t n, int64_t timeout_us, int64_t *count);
// True when all n bytes were written; false on failure (the write error says why).
bool cs_write(clientsv_t *connection, const void *bytes, int64_t n);
bool cs_flush(clientsv_t *connection);   // writes are never buffered here
// 1 when input is ready (buffered, or the socket readable within the time-out), 0 when not,
// -1 on failure (kept as the read error).
int cs_wait_input(clientsv_t *connection, int64_t timeout_us);
int cs_poll(clientsv_t *connection);
// Whether the peer has ended the connection (closed it, or shut its sending side), without
// waiting and without reading: bytes it sent before stay to be read.
bool cs_peer_ended(clientsv_t *connection);

// TLS upgrade between protocol exchanges: refused while unread bytes sit in the read buffer.
errstack_t *cs_secure_client(clientsv_t *connection, trm_secure_context_t *context);
errstack_t *cs_secure_server(clientsv_t *connection, trm_secure_context_t *context);
bool cs_is_secure(const clientsv_t *connection);
errstack_t *cs_unsecure(clientsv_t *connection);

void cs_poll_add(clientsv_t *connection, trm_socket_poll_t *set, uint32_t operations, void *context);
void cs_poll_remove(clientsv_t *connection, trm_socket_poll_t *set);

// Observation producers: the bytes sent (or received) since `base`, as decimal text into the
// 128-byte buffer.
typedef struct cs_observe_context {
    clientsv_t *connection;
    uint64_t base;
} cs_observe_context_t;
errstack_t *cs_observe_sent(void *context, char *buffer);
errstack_t *cs_observe_received(void *context, char *buffer);
