// dunmere/lib/dun_handle_delete.h: deleting references of a stored BLOB through a session
// handle: on a local session the pool's own delete inside the session's transaction, on a
// remote one the DeleteBLOB transaction. The defragmentation of a BLOB sub-tree goes the same
// two ways (the defrag transaction when remote).
#pragma once
#include <stdint.h>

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
// Defragments one BLOB sub-tree: 8 for a number at or beyond the sub-tree count, 17 while
// the sub-tree is out of service or already being defragmented.
errstack_t *dun_handle_defrag(dun_session_handle_t *session, log_t *log, uint32_t sub_tree);
