// dunmere/lib/dun_trans_hello.h: the first two transactions of a store connection. Hello
// checks that both ends speak session protocol "DNSP-V27", exchanges software versions,
// agrees the channel count and the connection identifiers, reports the client's address as
// the server sees it and tells the client the server's features. SelectServer then chooses
// one of the server's virtual servers for the rest of the connection.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_server_features dun_server_features_t;

#define DUN_SESSION_PROTOCOL "DNSP-V27"

// Client half. The server's software text and the reported address go into the given ropes;
// the features set is handed out (to be destroyed by the caller) whenever it was built, even
// when a later step fails.
errstack_t *dun_trans_hello(transaction_t *transaction, log_t *log, rope_t *server_version,
                            dun_server_features_t **features, rope_t *reported_address);
// Server half: 0, or 2 after an error (sent to the client and logged).
int dun_trans_hello_server(transaction_t *transaction, log_t *log);

// Client half of SelectServer: the domain the client used to reach the server and the
// virtual server's identifier (either may be empty).
errstack_t *dun_trans_select_server(transaction_t *transaction, const char *domain, const char *identifier);

typedef struct dun_config dun_config_t;
typedef struct dun_config_vserver dun_config_vserver_t;

// Server half of SelectServer: checks the identifier's and the domain's characters, chooses
// the virtual server (by identifier, else by domain, else "default"), refuses a disabled one
// (10025) and addresses outside its filters (10024), sets the connection's time-out and takes
// a connection slot on it. 0 with *vserver set, or 2 after an error (sent and logged).
int dun_trans_select_server_server(transaction_t *transaction, log_t *log, dun_config_t *config,
                                   dun_config_vserver_t **vserver);
