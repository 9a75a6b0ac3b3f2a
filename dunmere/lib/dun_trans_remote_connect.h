// dunmere/lib/dun_trans_remote_connect.h: the store server as a client of a second store
// server. While a connection is InSession it may ask its server to connect to another one
// ("RemoteConnect"), start a session there ("OpenRemoteSession"), replicate over it, end that
// session ("CloseRemoteSession") and disconnect ("RemoteDisconnect"). The remote client is an
// ordinary store client held by the connection record.
//
// Each transaction answers its error on channels 0 and 1.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_config dun_config_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_credential dun_credential_t;
typedef struct dun_server_features dun_server_features_t;
typedef struct dun_settings dun_settings_t;

enum : uint32_t {
    DUN_REMOTE_TEXT_LIMIT = 256,       // virtual server ID, host and credential text
    DUN_REMOTE_PROTOCOL_LIMIT = 15,    // differencing protocol name
    DUN_REMOTE_DEFAULT_PORT = 1062,    // the port taken when the request's is malformed
    DUN_REMOTE_CONNECT_TIMEOUT_MS = 180000,   // when the server configuration names none
};

// ---------------------------------------------------------------------------------------
// Client halves. A transaction-layer failure is 10021 "Network connection lost.".

// `protocol`: "None", "DNP4", or NULL / "" for the server's choice (DNP4). `features`, when
// given, must point to NULL and receives the other server's features; `negotiated` receives
// the protocol number the other server agreed.
errstack_t *dun_trans_remote_connect(transaction_t *transaction, const char *virtual_server, const char *host,
                                     uint32_t port, const dun_credential_t *credential, const char *protocol,
                                     log_t *log, dun_server_features_t **features, int32_t *negotiated);
errstack_t *dun_trans_remote_disconnect(transaction_t *transaction);
errstack_t *dun_trans_open_remote_session(transaction_t *transaction);
errstack_t *dun_trans_close_remote_session(transaction_t *transaction);

// ---------------------------------------------------------------------------------------
// Server halves: 0 done, 1 failed (the connection keeps its state), 2 aborted.

// `remote`: the connection's remote client. A client left there by an earlier "RemoteConnect"
// is ended first. On success *remote is the new connected client; on failure NULL. The client's
// own log hangs off `root_log`, the connection's log, which outlives the transaction's.
int dun_trans_remote_connect_server(transaction_t *transaction, uint64_t timeout_ms, log_t *log, log_t *root_log,
                                    dun_config_vserver_t *vserver, dun_config_t *config,
                                    const dun_settings_t *settings, dun_client_t **remote);
int dun_trans_remote_disconnect_server(transaction_t *transaction, log_t *log, dun_client_t **remote);
int dun_trans_open_remote_session_server(transaction_t *transaction, log_t *log, dun_client_t *remote);
int dun_trans_close_remote_session_server(transaction_t *transaction, log_t *log, dun_client_t *remote);

// Ends a connection's remote client ("End", or only a drop after its transport failed),
// destroys it and clears *remote. Errors are logged and dropped.
void dun_trans_remote_release(dun_client_t **remote, log_t *log);
