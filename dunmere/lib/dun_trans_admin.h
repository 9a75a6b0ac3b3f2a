// dunmere/lib/dun_trans_admin.h: the transactions that administer a running store server rather
// than a store's content, both halves: FailureSet and FailureUnSet (accepted, and nothing is
// done), Status, Terminate, ServerSet, ServerGet, ServerReopenLogs and SetSettings, and the
// appliers of the ServerSet settings texts.
//
// Every reply carries its error on channels 0 and 1. Client halves return an error stack (a
// failure of the transaction layer is 10021); server halves return the loop's result.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_server trm_server_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_server dun_server_t;
typedef struct dun_settings_array dun_settings_array_t;

// Client halves. `observations` of dun_trans_status is an array of trm_observe_t *, one object
// appended per reported connection (the caller destroys them).
errstack_t *dun_trans_failure_set(transaction_t *transaction, const char *list);
errstack_t *dun_trans_failure_unset(transaction_t *transaction);
errstack_t *dun_trans_status(transaction_t *transaction, array_t *observations);
// 0 terminates every other connection of the server.
errstack_t *dun_trans_terminate(transaction_t *transaction, uint64_t connection_id);
// Both texts are checked before anything is sent: a bad item never reaches the server.
errstack_t *dun_trans_server_set(transaction_t *transaction, const char *server_settings,
                                 const char *vserver_settings);
errstack_t *dun_trans_server_get(transaction_t *transaction, rope_t *text, bool flag);
errstack_t *dun_trans_server_reopen_logs(transaction_t *transaction);
errstack_t *dun_trans_set_settings(transaction_t *transaction, const dun_settings_array_t *settings);

// Server halves.
int dun_trans_failure_set_server(transaction_t *transaction, log_t *log);
int dun_trans_failure_unset_server(transaction_t *transaction, log_t *log);
int dun_trans_status_server(dun_server_t *server, transaction_t *transaction, log_t *log,
                            dun_config_vserver_t *vserver);
int dun_trans_terminate_server(dun_server_t *server, transaction_t *transaction, log_t *log);
int dun_trans_server_set_server(transaction_t *transaction, trm_server_t *master, dun_config_vserver_t *vserver,
                                log_t *log);
int dun_trans_server_get_server(transaction_t *transaction, trm_server_t *master, dun_server_t *server, log_t *log);
int dun_trans_server_reopen_logs_server(transaction_t *transaction, trm_server_t *master, log_t *log);
// Applies the settings to the connection's open store.
int dun_trans_set_settings_server(transaction_t *transaction, log_t *log, dun_handle_t *store);

// ServerSet texts: items "name=value" separated by ":". Without `apply` the text is only
// checked. Items are applied as they are read: an error leaves the earlier ones applied.
// Server items: "LogFileSeverity", "LogStreamSeverity", "LogSystemSeverity" (on `log`),
// "NetworkLogSeverity" and "MaxClients" (1 to 1500, on the master).
errstack_t *dun_server_set_apply(const char *text, trm_server_t *master, log_t *log, bool apply);
// Virtual server items: "MaxClients", "Unlimited" or a decimal u32 (0 refuses every new
// connection).
errstack_t *dun_server_set_apply_vserver(const char *text, dun_config_vserver_t *vserver, log_t *log, bool apply);
