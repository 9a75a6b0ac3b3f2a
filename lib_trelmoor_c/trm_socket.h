// lib_trelmoor_c/trm_socket.h: a TCP socket descriptor with its local and remote socket
// addresses, the option flags it was made with and an optional TLS session. Client sockets
// try each resolved address in turn; reads and writes tell an operation that would block
// (-2) apart from a failure (-1).
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct errstack errstack_t;
typedef struct hash_table hash_table_t;
typedef struct trm_socket_addr trm_socket_addr_t;
typedef struct trm_secure_context trm_secure_context_t;
typedef struct trm_secure_session trm_secure_session_t;

enum : uint32_t {
    TRM_SOCKET_GUARD_HEAD = 0x859D88C4,
    TRM_SOCKET_GUARD_TAIL = 0xD5C299CB,
    TRM_SOCKET_DEAD_HEAD = 0x7A62773B,
    TRM_SOCKET_DEAD_TAIL = 0x2A3D6634,
};

// Option flags. Failures to set them are ignored and nothing is read back.
enum : int32_t {
    TRM_SOCKET_NODELAY = 0x1,     // TCP_NODELAY on
    TRM_SOCKET_REUSEADDR = 0x2,   // SO_REUSEADDR on (listening sockets only)
    TRM_SOCKET_KEEPALIVE = 0x4,   // SO_KEEPALIVE on
    TRM_SOCKET_NONBLOCK = 0x8,    // O_NONBLOCK: client sockets after the connect, accepted ones at once
    TRM_SOCKET_SNDBUF = 0x10,     // SO_SNDBUF 998,400
    TRM_SOCKET_RCVBUF = 0x20,     // SO_RCVBUF 0x100000
};

enum : uint32_t {
    TRM_SOCKET_SNDBUF_SIZE = 998400,
    TRM_SOCKET_RCVBUF_SIZE = 0x100000,
};

// Keys of a socket option table: a hash table of u32 key to u32 value, each entry set and
// then read back and verified (a buffer size reads back doubled).
enum : uint32_t {
    TRM_SOCKET_OPTION_NONE = 0,
    TRM_SOCKET_OPTION_NODELAY = 1,     // boolean
    TRM_SOCKET_OPTION_REUSEADDR = 2,   // boolean
    TRM_SOCKET_OPTION_KEEPALIVE = 3,   // boolean
    TRM_SOCKET_OPTION_NONBLOCK = 4,    // through fcntl, not verified
    TRM_SOCKET_OPTION_SNDBUF = 5,      // buffer
    TRM_SOCKET_OPTION_RCVBUF = 6,      // buffer
    TRM_SOCKET_OPTION_KEEPCNT = 7,     // equal
    TRM_SOCKET_OPTION_KEEPIDLE = 8,    // equal
    TRM_SOCKET_OPTION_KEEPINTVL = 9,   // equal
};

typedef struct trm_socket {
    uint32_t head_guard;
    int32_t descriptor;
    trm_secure_session_t *session;   // NULL when plain
    trm_socket_addr_t *remote;       // client: the resolved list on the entry that connected; NULL when listening
    trm_socket_addr_t *local;
    uint64_t value;                  // the caller's value
    int32_t flags;
    uint32_t tail_guard;
} trm_socket_t;

errstack_t *trm_socket_connect(const char *host, uint32_t port, uint64_t value, int32_t flags,
                               const hash_table_t *options, trm_socket_t **out);
// The host "*" (any case) listens on any address; port 0 takes a free port (see the local
// address).
errstack_t *trm_socket_listen(const char *host, uint64_t port, uint32_t backlog, uint64_t value, int32_t flags,
                              trm_socket_t **out);
errstack_t *trm_socket_accept(trm_socket_t *listener, uint64_t value, int32_t flags, trm_socket_t **out);
// Closes the descriptor and frees the socket; a TLS session still on it is freed without a
// shutdown exchange (trm_socket_unsecure ends it properly).
void trm_socket_destroy(trm_socket_t *socket);
void trm_socket_check(const trm_socket_t *socket);

void trm_socket_set_options(trm_socket_t *socket, int32_t flags);

// One poll for readability or writability; *ready when poll reports the descriptor. Bytes a
// TLS session already holds count as readable.
errstack_t *trm_socket_wait_readable(trm_socket_t *socket, int64_t timeout_us, bool *ready);
errstack_t *trm_socket_wait_writable(trm_socket_t *socket, int64_t timeout_us, bool *ready);
// The same for a write, and *hung_up instead of *ready when the peer has ended the connection
// (its end of stream has come, or the connection failed) while nothing can be written: no
// peer of ours reads on after it stops sending, so such a write would only wait out its time.
errstack_t *trm_socket_wait_writable_or_hung_up(trm_socket_t *socket, int64_t timeout_us, bool *ready, bool *hung_up);

// Count, 0 at end of stream (read), -1 on failure (errno says why), -2 when it would block.
// Whether the peer has ended the connection (closed it, shut its sending side, or the socket
// failed), without waiting and without reading.
bool trm_socket_peer_ended(trm_socket_t *socket);

int64_t trm_socket_read(trm_socket_t *socket, void *buffer, int64_t n);
int64_t trm_socket_write(trm_socket_t *socket, const void *bytes, int64_t n);
bool trm_socket_shutdown(trm_socket_t *socket, int how);   // SHUT_RD, SHUT_WR, SHUT_RDWR

errstack_t *trm_socket_secure_client(trm_socket_t *socket, trm_secure_context_t *context);
errstack_t *trm_socket_secure_server(trm_socket_t *socket, trm_secure_context_t *context);
errstack_t *trm_socket_unsecure(trm_socket_t *socket);
bool trm_socket_is_secure(const trm_socket_t *socket);

int32_t trm_socket_get_descriptor(const trm_socket_t *socket);
trm_socket_addr_t *trm_socket_get_local_address(const trm_socket_t *socket);
trm_socket_addr_t *trm_socket_get_remote_address(const trm_socket_t *socket);
