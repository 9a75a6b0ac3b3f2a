// dunmere/lib/dun_handle_query.h: the queries of one BLOB through a session handle: on a
// remote session the QueryBLOB and QueryBLOBLength transactions, on a local one the installed
// local pool's query.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_trans_query.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_session_handle dun_session_handle_t;

// QueryBLOB's figures of the BLOB whose tag is `tag_width` bytes.
errstack_t *dun_handle_query_blob(dun_session_handle_t *session, log_t *log, const void *tag, uint64_t tag_width,
                                  dun_query_blob_result_t *result);
// Whether the BLOB exists and its length (0 when it does not). A server without
// QueryBLOBLength is asked QueryBLOB, and a BLOB without references counts as absent.
errstack_t *dun_handle_query_blob_length(dun_session_handle_t *session, log_t *log, const void *tag,
                                         uint64_t tag_width, bool *exists, uint64_t *length);
