// dunmere/lib/dun_replicate.h: copying one BLOB from the pool of one store server to the pool
// of another over DNP4, where only the blocklets the target lacks travel.
//
// A push: the source connects to the target as a client and runs "DNP4Server" there. A pull:
// the target connects to the source and runs "DNP4Source"; the source answers over that same
// transaction. Either way the sender first offers the BLOB by its tag (when tags are content
// hashes); when the target already holds it only reference counts change, otherwise the
// blocklets go out in menus (dun_replicate_send.h).
//
// The replicate request is the record in which a caller asks for one replication and reads
// its outcome (state and error).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_properties.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_client dun_client_t;
typedef struct dun_config dun_config_t;
typedef struct dun_config_vserver dun_config_vserver_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_settings dun_settings_t;

enum : uint32_t {
    DUN_REPLICATE_REQUEST_GUARD_HEAD = 0x699D7728,
    DUN_REPLICATE_REQUEST_GUARD_TAIL = 0xE7F17F54,
    DUN_REPLICATE_REQUEST_DEAD_HEAD = 0x966288D7,
    DUN_REPLICATE_REQUEST_DEAD_TAIL = 0x180E80AB,

    // Replicate request states.
    DUN_REPLICATE_NEW = 0,
    DUN_REPLICATE_STARTED = 1,
    DUN_REPLICATE_MATCHED = 2,        // done: the target had the BLOB
    DUN_REPLICATE_TAG_FAILED = 3,     // failed before or during the tag phase
    DUN_REPLICATE_SENDING = 4,
    DUN_REPLICATE_SENT = 5,           // done: data sent
    DUN_REPLICATE_SEND_FAILED = 6,

    // The version a push announces and a pull asks for.
    DUN_REPLICATE_VERSION = 5,
    // What the sending side keeps back from ReplicateSourceBufferSize.
    DUN_REPLICATE_BUFFER_RESERVE = 393216,
};

// All ones: blocklets travel uncompressed.
constexpr uint64_t DUN_REPLICATE_NO_COMPRESSION = ~(uint64_t)0;

typedef struct dun_replicate_request {
    uint32_t head_guard;
    dun_blob_tag_t source_tag;         // the BLOB to replicate
    dun_blob_tag_t result_tag;         // the tag under which the target holds it
    uint64_t compression_set;          // compression functions the target accepts for blocklets
    uint32_t skip_compression;         // the target does not compress the stored data
    uint32_t reference_increment;      // references to add when the target already has the BLOB
    uint32_t pattern_blocklets;        // the sender may send pattern blocklets as pattern records
    uint32_t state;                    // DUN_REPLICATE_*
    errstack_t *error;                 // the outcome
    uint32_t tail_guard;
} dun_replicate_request_t;

// ---------------------------------------------------------------------------------------
// The request

dun_replicate_request_t *dun_replicate_request_create(const void *tag, uint64_t tag_length, uint64_t compression_set,
                                                      uint32_t skip_compression, uint32_t reference_increment,
                                                      uint32_t pattern_blocklets);
void dun_replicate_request_destroy(dun_replicate_request_t *request);
void dun_replicate_request_check(const dun_replicate_request_t *request);
bool dun_replicate_request_is_started(const dun_replicate_request_t *request);
const dun_blob_tag_t *dun_replicate_request_get_source_tag(const dun_replicate_request_t *request);
const dun_blob_tag_t *dun_replicate_request_get_tag(const dun_replicate_request_t *request);
// A copy of the outcome's error, or NULL.
errstack_t *dun_replicate_request_get_error(const dun_replicate_request_t *request);
// The index in `requests` (an array of dun_replicate_request_t *) of the request whose source
// tag is `tag`, or -1.
int64_t dun_replicate_request_find(const array_t *requests, const dun_blob_tag_t *tag);

// ---------------------------------------------------------------------------------------
// Push, pull and the source session

// `client` is connected to the other server with its store open and a session started. The
// outcome is left in the request's state and error. `flag`: bit 0 of a push's version
// announcement, byte 1 of a pull's store options (skip compaction on the target).
void dun_dnp4_replicate_push(dun_session_handle_t *session, dun_client_t *client, dun_replicate_request_t *request,
                             bool flag, log_t *log, trm_observe_t *observe);
void dun_dnp4_replicate_pull(dun_session_handle_t *session, dun_client_t *client, dun_replicate_request_t *request,
                             bool flag, log_t *log, trm_observe_t *observe);
// The "DNP4Source" transaction's server half: 0 or 2 (every failure is logged).
int dun_dnp4_source_run(dun_session_handle_t *session, transaction_t *transaction, log_t *log);
// The sending side of both directions: the tag phase, then the data when the target lacks it.
void dun_dnp4_replicate_send(dun_session_handle_t *session, transaction_t *transaction, uint32_t version,
                             dun_replicate_request_t *request, uint32_t menu_count, uint32_t pending_count,
                             const dun_blob_properties_t *properties, uint64_t buffer_size, trm_observe_t *observe,
                             log_t *log);

// ---------------------------------------------------------------------------------------
// Logging and checks for the replication commands

// Pushes "Failed to replicate BLOB %s." (or "Failed to replicate." for NULL or empty text).
void dun_trans_replicate_report(const char *tag_text, errstack_t *error);
void dun_trans_replicate_report_error(const dun_blob_tag_t *tag, errstack_t *error);
void dun_trans_replicate_report_error_rope(const rope_t *tag_bytes, errstack_t *error);
// direction: true "to", false "from". Logs only when the pool is verbose.
void dun_trans_replicate_log_blob(dun_dunmere_t *pool, log_t *log, transaction_t *transaction, bool to,
                                  bool skip_reference, bool is_new, const dun_blob_tag_t *tag,
                                  const dun_blob_tag_t *other_tag, const dun_settings_t *other_settings,
                                  const char *extra);
void dun_trans_replicate_log_file(log_t *log, transaction_t *transaction, bool to, const char *file_name);
// The source of a replication must not be this very store: when the address and port are this
// connection's own end, the named virtual server must exist (10026) and must not keep its
// store in the same directory as `vserver`, the connection's own (7).
errstack_t *dun_trans_replicate_check_source(transaction_t *transaction, dun_config_t *config,
                                             const dun_config_vserver_t *vserver, const char *vserver_name,
                                             const char *source_address, uint32_t source_port);
// Source and destination must not be the same server, port and virtual server.
errstack_t *dun_trans_replicate_check_peers(transaction_t *transaction, const char *source_vserver,
                                            const char *destination_vserver, const char *source_address,
                                            uint32_t source_port);
