// dunmere/lib/dun_trans_query.h: QueryBLOB and QueryBLOBLength, both halves: what the server
// knows of one BLOB, named by its tag, without reading it. Both run inside a session.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

// QueryBLOB's figures. An older server may send only the first two; the others then keep
// their defaults (0, the address all ones).
typedef struct dun_query_blob_result {
    uint32_t reference_count;
    uint64_t length;
    uint32_t flags;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t address;   // where the BLOB's blocklet list is stored
} dun_query_blob_result_t;

// The defaults a result starts from.
void dun_query_blob_result_init(dun_query_blob_result_t *result);

// Client halves. The outputs are set only on success.
errstack_t *dun_trans_query_blob(transaction_t *transaction, const void *tag, uint64_t tag_length,
                                 dun_query_blob_result_t *result);
errstack_t *dun_trans_query_blob_length(transaction_t *transaction, const void *tag, uint64_t tag_length,
                                        bool *exists, uint64_t *length);

// Server halves: the query goes to the connection's session handle. 0, or 2 when the
// connection failed.
int dun_trans_query_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
int dun_trans_query_blob_length_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
