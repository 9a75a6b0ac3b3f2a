// dunmere/lib/dun_trans_session.h: TransactionStart and TransactionFinish, both halves. A
// client works on an opened store inside a session: on the server a session handle over the
// virtual server's store, held in the connection's one session slot together with the counted
// reference on the store that it uses.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_server_access_store dun_server_access_store_t;
typedef struct dun_session_handle dun_session_handle_t;

// Client halves; a failure of the connection is 10021 "Network connection lost.", and
// "Unable to finish the current transaction." goes on top of any error of the finish.
errstack_t *dun_trans_transaction_start(transaction_t *transaction);
errstack_t *dun_trans_transaction_finish(transaction_t *transaction);

// Server halves: `slot` and `store` are the connection's session and the server access entry
// it holds a reference on. Start: 0 with the session made, 1 when the error went to the client,
// 2 when the connection failed. Finish: 0, or 2 when the connection failed.
int dun_trans_transaction_start_server(transaction_t *transaction, log_t *log, dun_server_access_t *access,
                                       dun_config_vserver_t *vserver, dun_session_handle_t **slot,
                                       dun_server_access_store_t **store);
int dun_trans_transaction_finish_server(transaction_t *transaction, log_t *log, dun_server_access_t *access,
                                        dun_config_vserver_t *vserver, dun_session_handle_t **slot,
                                        dun_server_access_store_t **store);
