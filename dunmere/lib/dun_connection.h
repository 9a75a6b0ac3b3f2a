// dunmere/lib/dun_connection.h: what the store server keeps per client connection once it has
// switched to the transaction protocol: the network transaction, the virtual server, store,
// session and remote client the connection's transactions have set up, its state in the
// transaction table and the transaction it runs. Only the connection's own thread uses a
// record, except its cancel flag and its connection's deadline, which "Terminate" on another
// connection may set (under the server mutex, dun_server.h).
#pragma once
#include <stdint.h>

#include <atomic>

#include "lib_trelmoor_c/errstack.h"

typedef struct clientsv clientsv_t;
typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_server_access_store dun_server_access_store_t;

enum : uint32_t {
    DUN_CONNECTION_GUARD_HEAD = 0xD2B14ECD,
    DUN_CONNECTION_GUARD_TAIL = 0xAD44F842,
    DUN_CONNECTION_DEAD_HEAD = 0x2D4EB132,
    DUN_CONNECTION_DEAD_TAIL = 0x52BB07BD,
    DUN_CONNECTION_TERMINATE_SECONDS = 30,
};

typedef struct dun_connection {
    uint32_t head_guard;
    transaction_t *transaction;          // over the client connection; owned
    dun_config_vserver_t *vserver;       // set by "SelectServer"; not owned
    int32_t compression;                 // set by "SelectCompression"
    int32_t difference_protocol;         // set by "SelectDifference"
    dun_handle_t *store;                 // set by "Open"; the server access owns it
    dun_session_handle_t *session;       // set by "TransactionStart", cleared by "TransactionFinish"; owned
    // The server access entry the session holds a reference on. It is the session's own, so
    // the reference is released even after "End" has cleared the virtual server.
    dun_server_access_store_t *session_store;
    std::atomic<uint32_t> code;          // the current transaction (1 Idle while waiting)
    dun_client_t *remote;                // set by "RemoteConnect"; owned
    uint32_t state;                      // a DUN_SERVER_STATE_* value
    log_t *transaction_log;              // the current transaction's child log, or NULL
    std::atomic<uint8_t> cancel;         // the connection thread's cancel flag
    struct dun_connection *next;         // the server's connection list
    struct dun_connection *previous;
    uint32_t tail_guard;
} dun_connection_t;

// Makes the record, and its cancel flag, the calling thread's.
dun_connection_t *dun_connection_create(clientsv_t *connection);
void dun_connection_destroy(dun_connection_t *record);
void dun_connection_check(const dun_connection_t *record);

// "Virtual Server ID" and "Server Transaction Type" in the transaction's observations.
errstack_t *dun_connection_observe(dun_connection_t *record);
errstack_t *dun_connection_unobserve(dun_connection_t *record);

// A copy of the selected virtual server's "ID" (free with trm_mem_free), or NULL.
char *dun_connection_get_vserver_id(const dun_connection_t *record);
uint64_t dun_connection_get_id(const dun_connection_t *record);
// The connection's deadline `seconds` ahead, and its cancel flag set.
void dun_connection_terminate(dun_connection_t *record, uint64_t seconds);

// True when the calling thread serves a connection that was told to terminate.
bool dun_connection_thread_cancelled(void);
// True when the calling thread serves a connection that was told to terminate or whose client
// has ended it (closed, or shut its sending side): long work for that client may stop. Looks
// at the socket without waiting and without reading. False on a thread that serves none.
bool dun_connection_thread_ended(void);
// The calling thread's cancel flag (NULL when it serves no connection), and a worker thread
// that acts for a connection taking that flag as its own.
std::atomic<uint8_t> *dun_connection_thread_cancel_flag(void);
void dun_connection_thread_adopt_cancel_flag(std::atomic<uint8_t> *flag);
