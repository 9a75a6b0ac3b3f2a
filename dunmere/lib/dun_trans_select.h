// dunmere/lib/dun_trans_select.h: the four short transactions that shape a connection:
// SelectCompression (the link compression later data transactions use), SelectDifference
// (stores through the differencing protocol DNP4 or not), Close (the store opened on the
// connection) and End (the conversation). And the names of the differencing protocols.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_server dun_server_t;

enum : int32_t {
    DUN_DNP_NONE = 0,
    DUN_DNP_VERSION_4 = 4,
    DUN_DNP_UNKNOWN = 0x7FFFFFFF,
};
enum : uint32_t { DUN_COMPRESSION_UNKNOWN = 11 };

// "None" 0, "DNP4" 4 (any case); anything else DUN_DNP_UNKNOWN and false.
bool dun_dnp_version_from_string(const char *name, int32_t *protocol);
bool dun_dnp_version_is_known(int32_t protocol);
// "None", "DNP4", "Unknown"; another number is an assertion.
const char *dun_dnp_version_to_string(int32_t protocol);

// The differencing protocols a server offers.
#define DUN_SERVER_DIFFERENCE_PROTOCOLS "None,DNP4"

// Client halves. The ropes receive the server's list; the out numbers the choice.
errstack_t *dun_trans_select_compression(transaction_t *transaction, rope_t *list, int32_t *method);
errstack_t *dun_trans_select_difference(transaction_t *transaction, rope_t *list, int32_t *protocol,
                                        int32_t requested);
errstack_t *dun_trans_close(transaction_t *transaction);
// Ends the conversation; the transaction is not reset afterwards (the connection is done).
errstack_t *dun_trans_end(transaction_t *transaction);

// Server halves: 0, or 2 when the client rejected or chose outside the offer, or the layer
// failed (the connection is to be abandoned; a failure of the layer stays kept in the
// transaction). `compression` is the virtual server's "Compression" text: one method name or
// "*"; SelectDifference offers the server object's list.
int dun_trans_select_compression_server(transaction_t *transaction, log_t *log, const rope_t *compression,
                                        int32_t *selected);
int dun_trans_select_difference_server(transaction_t *transaction, log_t *log, dun_server_t *server,
                                       int32_t *selected);
// Close answers the server access's close of the virtual server's store (10019 while sessions
// use it), logged; 0 unless the layer failed.
int dun_trans_close_server(transaction_t *transaction, log_t *log, dun_config_vserver_t *vserver,
                           dun_server_t *server);
int dun_trans_end_server(transaction_t *transaction, log_t *log);
