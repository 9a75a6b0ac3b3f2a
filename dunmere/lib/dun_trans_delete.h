// dunmere/lib/dun_trans_delete.h: DeleteBLOB, both halves: dropping references of a stored BLOB
// on the server. Request channels: 0 "DeleteBLOB", 1 the tag, 2 the amount (u32 big-endian, 0
// asks for a delete-all), 3 the no-compact flag and 4 the wait flag ("Yes" or "No"). Reply:
// the error on channels 0 and 1, and the deletion statistics record on channel 2 when the
// server filled it.
#pragma once
#include <stdbool.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_delete_request dun_delete_request_t;

// Client half: resets `deletion` (may be NULL), sends the request (amount 0 when `all`) and
// reads the reply; the statistics are read when the server announces feature 16 and sent them.
errstack_t *dun_trans_delete_blob(dun_client_t *client, bool all, const dun_delete_request_t *request,
                                  dun_statistics_operation_t *deletion);
errstack_t *dun_trans_delete_blob_amount(dun_client_t *client, const dun_delete_request_t *request,
                                         dun_statistics_operation_t *deletion);
errstack_t *dun_trans_delete_blob_all(dun_client_t *client, const dun_delete_request_t *request,
                                      dun_statistics_operation_t *deletion);

// Server half: the delete goes to the connection's session handle. 0, or 2 when the request
// was malformed (logged) or the connection failed: the loop then drops the connection.
int dun_trans_delete_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
