// dunmere/lib/dun_server.h: the store server. dun_server_start builds a foundation server
// master from a loaded configuration and runs it: each accepted connection gets a thread and
// the connection handler, which runs the text greeting and then the connection's transaction
// loop. The loop reads a keyword on channel 0, finds its row in the transaction table, checks
// the connection's state, the local-only rule and the process's termination, calls the row's
// serving function (which calls the transaction's server half) and moves the connection to the
// row's next state when the half returns 0.
//
// The table never changes and every connection reads it. The server object's connection list
// is guarded by the server mutex; everything else of a connection is its own thread's.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/datetime.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_mutex.h"

typedef struct clientsv clientsv_t;
typedef struct dg_tuple dg_tuple_t;
typedef struct log log_t;
typedef struct os os_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_server trm_server_t;
typedef struct dun_config dun_config_t;
typedef struct dun_connection dun_connection_t;
typedef struct dun_server_access dun_server_access_t;

// Connection states: exactly one bit; a row's allowed states are a union of them.
enum : uint32_t {
    DUN_SERVER_STATE_KEEP = 1,   // as a next state: the connection keeps its state
    DUN_SERVER_STATE_CONNECTED = 0x2,
    DUN_SERVER_STATE_GREETED = 0x4,
    DUN_SERVER_STATE_SERVER_SELECTED = 0x8,
    DUN_SERVER_STATE_AUTHENTICATED = 0x10,
    DUN_SERVER_STATE_COMPRESSION_SELECTED = 0x20,
    DUN_SERVER_STATE_READY = 0x40,
    DUN_SERVER_STATE_STORE_OPEN = 0x80,
    DUN_SERVER_STATE_IN_SESSION = 0x100,
    DUN_SERVER_STATE_ENDED = 0x200,
    DUN_SERVER_STATE_REMOTE_CONNECTED = 0x400,
    DUN_SERVER_STATE_REMOTE_SESSION = 0x800,
};

// Transaction codes (the rows of the table).
enum : uint32_t {
    DUN_SERVER_TRANSACTION_UNKNOWN = 0,
    DUN_SERVER_TRANSACTION_IDLE = 1,
    DUN_SERVER_TRANSACTION_BLOB_REPORT = 2,
    DUN_SERVER_TRANSACTION_DELETE_BLOB = 3,
    DUN_SERVER_TRANSACTION_FAILURE_SET = 4,
    DUN_SERVER_TRANSACTION_FAILURE_UNSET = 5,
    DUN_SERVER_TRANSACTION_FLUSH = 6,
    DUN_SERVER_TRANSACTION_HELLO = 7,
    DUN_SERVER_TRANSACTION_LIBERATE = 8,
    DUN_SERVER_TRANSACTION_PING = 9,
    DUN_SERVER_TRANSACTION_QUERY_ALL_BLOBS = 10,
    DUN_SERVER_TRANSACTION_QUERY_BLOB = 11,
    DUN_SERVER_TRANSACTION_REPORT = 12,
    DUN_SERVER_TRANSACTION_RETRIEVE_LOCAL = 13,
    DUN_SERVER_TRANSACTION_SELECT_SERVER = 14,
    DUN_SERVER_TRANSACTION_SELECT_DIFFERENCE = 15,
    DUN_SERVER_TRANSACTION_STATUS = 16,
    DUN_SERVER_TRANSACTION_STORE_LOCAL = 17,
    DUN_SERVER_TRANSACTION_STREAM_BLOB = 18,
    DUN_SERVER_TRANSACTION_START = 19,
    DUN_SERVER_TRANSACTION_FINISH = 20,
    DUN_SERVER_TRANSACTION_VERIFY = 21,
    DUN_SERVER_TRANSACTION_VERIFY_BLOB = 22,
    DUN_SERVER_TRANSACTION_OPEN = 23,
    DUN_SERVER_TRANSACTION_AUTHENTICATE = 24,
    DUN_SERVER_TRANSACTION_SELECT_COMPRESSION = 25,
    DUN_SERVER_TRANSACTION_END = 26,
    DUN_SERVER_TRANSACTION_SET_SETTINGS = 27,
    DUN_SERVER_TRANSACTION_REMOTE_CONNECT = 28,
    DUN_SERVER_TRANSACTION_REMOTE_DISCONNECT = 29,
    DUN_SERVER_TRANSACTION_OPEN_REMOTE_SESSION = 30,
    DUN_SERVER_TRANSACTION_CLOSE_REMOTE_SESSION = 31,
    DUN_SERVER_TRANSACTION_REPLICATE_BLOB = 32,
    DUN_SERVER_TRANSACTION_CLOSE = 33,
    DUN_SERVER_TRANSACTION_DUMP = 34,
    DUN_SERVER_TRANSACTION_COMPACT = 35,
    DUN_SERVER_TRANSACTION_REPORT_SET = 36,
    DUN_SERVER_TRANSACTION_VERIFY_CLUSTER = 37,
    DUN_SERVER_TRANSACTION_SERVER_SET = 38,
    DUN_SERVER_TRANSACTION_SERVER_GET = 39,
    DUN_SERVER_TRANSACTION_STORE_PARSED_TAG = 40,
    DUN_SERVER_TRANSACTION_WRITE_FILE = 41,
    DUN_SERVER_TRANSACTION_REPLICATE_BLOB_V2 = 42,
    DUN_SERVER_TRANSACTION_DNP4_SERVER = 43,
    DUN_SERVER_TRANSACTION_VERIFY2 = 44,
    DUN_SERVER_TRANSACTION_REOPEN_LOGS = 45,
    DUN_SERVER_TRANSACTION_MUNGE = 46,
    DUN_SERVER_TRANSACTION_QUERY_BLOB_LENGTH = 47,
    DUN_SERVER_TRANSACTION_CONNECTIONS_REPORT = 48,
    DUN_SERVER_TRANSACTION_TERMINATE = 49,
    DUN_SERVER_TRANSACTION_DNP4_SOURCE = 50,
    DUN_SERVER_TRANSACTION_TUNNEL = 51,
    DUN_SERVER_TRANSACTION_DEFRAG = 52,
    DUN_SERVER_TRANSACTION_COUNT = 53,
};

// Results of a server half.
enum : int {
    DUN_SERVER_DONE = 0,      // the connection moves to the row's next state
    DUN_SERVER_FAILED = 1,    // answered; the state stays
    DUN_SERVER_ABORT = 2,     // the connection is dropped
};

typedef struct dun_server dun_server_t;

// What the loop hands a transaction's serving function: the connection's network transaction
// and record, the transaction's child log, the connection's own log (for what outlives the
// transaction, such as a remote client), the server and the master that runs it. A server half
// that sets up something for the connection ("SelectServer", "Open", "TransactionStart",
// "RemoteConnect") leaves it in the record.
typedef struct dun_server_call {
    transaction_t *transaction;
    log_t *log;
    log_t *connection_log;
    dun_connection_t *record;
    dun_server_t *server;
    trm_server_t *master;
} dun_server_call_t;

// Calls a transaction's server half with what it takes from the call; the half's result.
typedef int (*dun_server_serve_fn)(const dun_server_call_t *call);

// One row of the transaction table. A row can be called exactly when it has a keyword, allowed
// states and a serving function (rows 0, 1 and 46 have none of them).
typedef struct dun_server_transaction {
    int32_t code;               // the row's index
    const char *keyword;        // as it arrives on channel 0; "" for rows that cannot be called
    const char *name;           // display name
    int16_t error_channel_a;    // -1: none
    int16_t error_channel_b;
    uint32_t allowed;           // mask of DUN_SERVER_STATE_*
    uint32_t next;              // a state, or DUN_SERVER_STATE_KEEP
    uint8_t local_only;
    dun_server_serve_fn serve;  // NULL for rows that cannot be called
    uint8_t while_terminating;  // 1: still served while the process terminates (soft or hard)
} dun_server_transaction_t;

extern const dun_server_transaction_t dun_server_transaction_table[DUN_SERVER_TRANSACTION_COUNT];

struct dun_server {
    dt_t start_time;
    dun_config_t *config;                // not owned
    trm_mutex_t mutex;                   // "dun_server mutex": the connection list
    dun_server_access_t *access;         // owned
    rope_t *difference_protocols;        // "None,DNP4"
    dun_connection_t *connections;       // head of the circular list, or NULL
    log_t *log;                          // the server's; not owned
    trm_server_t *master;                // the master that runs it, or NULL
};

dun_server_t *dun_server_create(dun_config_t *config, log_t *log);
void dun_server_destroy(dun_server_t *server);
dt_t dun_server_get_start_time(const dun_server_t *server);

// 8 "Connection identifier [%lu] not found." when no live connection has it.
errstack_t *dun_server_terminate_connection(dun_server_t *server, uint64_t id);
void dun_server_terminate_other_connections(dun_server_t *server, uint64_t id);

// The display name of a code ("Unknown" for 53 and above), and the code of a display name
// (0 when none has it).
const char *dun_server_transaction_name(uint32_t code);
uint32_t dun_server_transaction_lookup(const char *name);
// Delivers a refusal of the code's transaction on its error channels: 0 delivered, 2 when the
// connection must be dropped. The error stays the caller's.
int dun_server_refuse(transaction_t *transaction, log_t *log, uint32_t code, errstack_t *error);

// The master's connection function; its user data is the server object.
void dun_server_connection_handler(trm_server_t *master, clientsv_t *connection, log_t *log);
// A connection must have authenticated within this many seconds of being accepted: until it
// has, its reads and writes fail at that deadline (the greeting, Hello, SelectServer and
// Authenticate run under it), so that connections which never get that far cannot hold the
// master's client slots. Authenticated connections keep their virtual server's limits.
enum : uint64_t { DUN_SERVER_AUTHENTICATION_SECONDS = 30 };
// Connections still authenticating count against the master's MaxClients only once they have
// authenticated: until then they hold at most this many places, and while those are held the
// one that has made the least progress gives up its place to the next connection
// (lib_trelmoor_c/server_admission.h), so that connections which never authenticate cannot
// keep a client out.
enum : uint32_t { DUN_SERVER_UNAUTHENTICATED_LIMIT = 64 };
// The authentication limit in force; tests shorten it (0 restores the default).
void dun_server_set_authentication_limit(uint64_t seconds);
uint64_t dun_server_get_authentication_limit(void);
// The server's log file is moved aside (to its name with ".1") once it holds this many bytes,
// so that it never takes more than twice as much.
enum : uint64_t { DUN_SERVER_LOG_FILE_LIMIT = uint64_t{64} << 20 };
void dun_server_set_memory_limit(uint64_t limit);
// A queued connection's first request as the master weighs it (server_requested_fn): whole and
// "Hello", which the master serves on its own thread (dun_server_serve_first_request, its result
// freed with dun_server_opening_free) and the connection handler goes on from; whole and another,
// which the handler serves; or not yet whole.
size_t dun_server_first_request(const char *bytes, size_t length);
bool dun_server_serve_first_request(trm_server_t *master, clientsv_t *connection, void **opening);
void dun_server_opening_free(void *opening);
// "DNIP-EXHAUSTED\r\n" to a connection turned away at the client limit.
void dun_server_exhausted(clientsv_t *connection);

// Runs the server until its master stops. When `started` is given it is called with the master
// before the master runs, so that its owner can ask it to stop (server_request_stop); the
// master lives until dun_server_start returns. Once the master has stopped, `started` is called
// again with NULL, before the master is destroyed: the owner forgets it then.
typedef void (*dun_server_started_fn)(void *context, trm_server_t *master);
errstack_t *dun_server_start(os_t *console, dg_tuple_t *diagnostics, os_t *log_stream, dun_config_t *config,
                             bool background, dun_server_started_fn started, void *context);

// The connection list (under the server mutex).
void dun_server_list_append(dun_server_t *server, dun_connection_t *record);
void dun_server_list_remove(dun_server_t *server, dun_connection_t *record);
