// dunmere/lib/dun_trans_tunnel.h: Tunnel, both halves. The server relays bytes between its
// client and a Unix-domain socket of its own host that the client names, until either side
// ends: the client's bytes on channel 2 go to the socket, the socket's come back on channel 1,
// and the server's final status follows on channel 2 as a byte-value error record. Only
// sockets inside the server's ServerDir are reached.
//
// The client half is a small stream a tool reads and writes like a socket.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;

enum : uint32_t {
    DUN_TUNNEL_SERVER_GUARD_HEAD = 0x4000E483,
    DUN_TUNNEL_SERVER_GUARD_TAIL = 0xB498B201,
    DUN_TUNNEL_CLIENT_GUARD_HEAD = 0x982E1867,
    DUN_TUNNEL_CLIENT_GUARD_TAIL = 0x3D3BC024,
    DUN_TUNNEL_BUFFER_SIZE = 65536,
};

typedef struct dun_tunnel {
    uint32_t head_guard;
    dun_client_t *client;           // not owned
    transaction_t *transaction;     // the client's, not owned
    char *path;                     // owned
    bool closed;                    // the server's final status has been read
    uint32_t tail_guard;
} dun_tunnel_t;

// Server half: `server_dir` is the server's ServerDir. 0, or 2 when the connection failed.
int dun_trans_tunnel_server(transaction_t *transaction, log_t *log, const rope_t *server_dir);

// Client half. Open writes the request; a socket the server cannot open shows as the first
// read returning 0 bytes with the server's error.
errstack_t *dun_trans_tunnel_open(dun_client_t *client, const char *path, log_t *log, dun_tunnel_t **out);
// *ready once the server's end of transaction or data has arrived, or input arrives within the
// time-out (microseconds; -1 without limit).
errstack_t *dun_tunnel_wait(dun_tunnel_t *tunnel, int64_t timeout_us, bool *ready);
// Up to `length` bytes from the socket; a count of 0 is the end, with the server's error if
// it ended on one. A read after the end is 10007.
errstack_t *dun_tunnel_read(dun_tunnel_t *tunnel, void *buffer, uint64_t length, uint64_t *count);
errstack_t *dun_tunnel_write(dun_tunnel_t *tunnel, const void *bytes, uint64_t length);
errstack_t *dun_tunnel_flush(dun_tunnel_t *tunnel);
// Ends the transaction, reads the final status and frees the tunnel; the first error.
errstack_t *dun_tunnel_close(dun_tunnel_t *tunnel);
// The final status, when bytes of it wait on channel 2; sets closed.
errstack_t *dun_tunnel_read_status(dun_tunnel_t *tunnel);
