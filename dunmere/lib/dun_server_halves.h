// dunmere/lib/dun_server_halves.h: the server halves the connection loop calls for the
// connection transactions, reached through one table so that the loop can be run against
// scripted halves. dun_server_halves_default() gives the store protocol's own.
#pragma once
#include <stdint.h>

typedef struct array array_t;
typedef struct clientsv clientsv_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_config dun_config_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_handle dun_handle_t;
typedef struct dun_server dun_server_t;

typedef struct dun_server_halves {
    // The text greeting: 0 when the client switched to the transaction protocol.
    int (*interactive)(clientsv_t *connection, log_t *log);
    int (*hello)(transaction_t *transaction, log_t *log);
    int (*ping)(transaction_t *transaction, log_t *log);
    int (*select_server)(transaction_t *transaction, log_t *log, dun_config_t *config,
                         dun_config_vserver_t **vserver);
    int (*authenticate)(transaction_t *transaction, log_t *log, array_t *security_entries);
    int (*select_compression)(transaction_t *transaction, log_t *log, const rope_t *compression,
                              int32_t *selected);
    int (*select_difference)(transaction_t *transaction, log_t *log, dun_server_t *server, int32_t *selected);
    int (*open)(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server,
                dun_handle_t **store);
    int (*close)(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver, dun_server_t *server);
    int (*end)(transaction_t *transaction, log_t *log);
} dun_server_halves_t;

const dun_server_halves_t *dun_server_halves_default(void);
// The halves the loop calls now: the default ones unless a test has set others.
const dun_server_halves_t *dun_server_halves_in_force(void);
// NULL: the default halves again.
void dun_server_set_halves(const dun_server_halves_t *halves);
