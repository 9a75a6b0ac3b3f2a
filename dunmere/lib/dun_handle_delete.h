// dunmere/lib/dun_handle_delete.h: deleting references of a stored BLOB through a session
// handle: on a local session the pool's own delete inside the session's transaction, on a
// remote one the DeleteBLOB transaction.
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_delete_request dun_delete_request_t;

// Drops request->amount references of the tag.
errstack_t *dun_handle_delete_blob(dun_session_handle_t *session, log_t *log, const dun_delete_request_t *request,
                                   dun_statistics_operation_t *deletion);
// Drops every reference of the tag.
errstack_t *dun_handle_delete_blob_all(dun_session_handle_t *session, log_t *log,
                                       const dun_delete_request_t *request, dun_statistics_operation_t *deletion);
