// dunmere/lib/dun_trans_replicate_blob.h: ReplicateBLOB and ReplicateBLOBV2, both halves. A
// connection in a remote session asks its server to copy: ReplicateBLOB one BLOB to the other
// store over DNP4 (push or pull); ReplicateBLOBV2 a BLOB or a file of this server to a file of
// the other (WriteFile), or a file of this server to a new BLOB there. File names of this
// server stay inside its FileWriteRoot.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_write_file.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_blob_tag dun_blob_tag_t;
typedef struct dun_client dun_client_t;
typedef struct dun_session_handle dun_session_handle_t;

enum : uint32_t {
    // ReplicateBLOB client flags.
    DUN_REPLICATE_DONT_UPDATE_REFERENCES = 1,
    DUN_REPLICATE_DONT_COMPRESS = 2,
    DUN_REPLICATE_DIFFERENCING = 4,
    DUN_REPLICATE_PULL = 8,
    // ReplicateBLOBV2 source and target types.
    DUN_REPLICATE_TYPE_BLOB = 1,
    DUN_REPLICATE_TYPE_FILE = 2,
};

// The option values of a ReplicateBLOBV2 request beside its two ends.
typedef struct dun_replicate_v2_options {
    bool dont_update_references = false;
    bool dont_compress = false;
    bool skip_dedupe = false;
    uint32_t store_option = 0;       // the server keeps its low 16 bits
    bool check_data = false;
    uint8_t filter = 0;              // the data filter selection
    bool store_option_flag = false;  // passed to the store of a file
    bool differencing = false;
} dun_replicate_v2_options_t;

// Client halves. A failure of the connection is 10021.
errstack_t *dun_trans_replicate_blob(transaction_t *transaction, uint32_t flags, const void *tag,
                                     uint64_t tag_length, dun_blob_tag_t *target, trm_observe_t *observer);
// `target` NULL: the server's defaults for the target (a BLOB target needs none). `out_tag`
// receives the new tag of a BLOB target.
errstack_t *dun_trans_replicate_blob_v2(transaction_t *transaction, uint32_t source_type,
                                        const dun_replicate_file_t *source, uint32_t target_type,
                                        const dun_replicate_file_t *target, const dun_replicate_v2_options_t *options,
                                        std::string *out_tag, trm_observe_t *observer);

// Server halves: `session` is the connection's own session, `client` its remote connection,
// `file_root` its virtual server's FileWriteRoot. 0 to go on, 2 to drop the connection.
int dun_trans_replicate_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                    dun_client_t *client);
int dun_trans_replicate_blob_v2_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                       dun_client_t *client, const rope_t *file_root);
