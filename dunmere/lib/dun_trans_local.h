// dunmere/lib/dun_trans_local.h: RetrieveLocalBLOB, StoreLocalBLOB and StoreParsedTag, both
// halves. In the first two the server moves a BLOB to or from a file of its own machine that
// the client names, inside the server's file area (the server's loop accepts them only from a
// client on that machine); in
// the third it adds references to an existing BLOB. All three run inside a session.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_handle_retrieve.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;

// Client halves. A failure of the connection is 10021 "Network connection lost.".
// The server writes the BLOB (random access: `length` bytes from `blob_offset`; else the whole
// BLOB, checked against its tag with `integrity`) into the file.
errstack_t *dun_trans_retrieve(transaction_t *transaction, const dun_file_description_t *file, const void *tag,
                               uint64_t tag_length, bool random_access, uint64_t blob_offset, uint64_t length,
                               bool integrity);
// The server stores the file (from its offset, `length` bytes or to its end when 0) as a new
// BLOB; up to `tag_size` bytes of its tag come back. The statistics come when the server keeps
// them (feature 14), else stay invalid.
errstack_t *dun_trans_store(dun_client_t *client, const dun_file_description_t *file,
                            const dun_store_filter_options_t *filter, const dun_store_options_t *options, void *tag,
                            uint64_t tag_size, dun_statistics_operation_t *statistics);
// Adds `count` references to the BLOB; `immunity`: a BLOB marked corrupt may be used.
errstack_t *dun_trans_store_parsed_tag(dun_client_t *client, const void *tag, uint64_t tag_length, uint32_t count,
                                       bool immunity, dun_statistics_operation_t *statistics);

// Server halves: 0, or 2 when the request was unusable (no reply is sent) or the connection
// failed. The files of the first two stay inside `area`, the virtual server's FileWriteRoot, as
// WriteFile's do: a path outside it is refused with code 8, and without an area nothing is
// read or written (code 11).
int dun_trans_retrieve_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                              const rope_t *area);
int dun_trans_store_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session, const rope_t *area);
int dun_trans_store_parsed_tag_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
