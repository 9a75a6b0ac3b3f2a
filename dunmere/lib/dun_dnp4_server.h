// dunmere/lib/dun_dnp4_server.h: the storing side of a DNP4 session: it matches the blocklets
// a peer offers against the local pool, asks for the data of those the pool lacks, refers to
// the others where the pool holds them, and builds the BLOB in a parsed store of the local
// session. One session stores at most one BLOB, or answers one replication by tag. It runs on
// the thread of the server loop's transaction and works on one local session handle.
//
// A peer never ends the process here: whatever it sends that breaks the protocol is an error
// (10031 for a malformed or unexpected command, -1 for commands out of sequence, 10021 for
// data that does not match its hash) that ends the session.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_handle_store_stream.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_store_parsed_handle dun_store_parsed_handle_t;
typedef struct dun_dnp4_menu_server dun_dnp4_menu_server_t;
typedef struct dun_dnp4_store_request dun_dnp4_store_request_t;
typedef struct dun_dnp4_match dun_dnp4_match_t;
typedef struct array array_t;

enum : uint32_t {
    DUN_DNP4_MENU_SERVER_GUARD_HEAD = 0x50CDD863,
    DUN_DNP4_MENU_SERVER_GUARD_TAIL = 0x0EBFE171,
    DUN_DNP4_STORE_REQUEST_GUARD_HEAD = 0x4BA3D9E4,
    DUN_DNP4_STORE_REQUEST_GUARD_TAIL = 0xE853C33E,
    DUN_DNP4_STORE_REQUEST_DEAD = 0xB45C261B,
    DUN_DNP4_MATCH_GUARD_HEAD = 0x347E0012,
    DUN_DNP4_MATCH_GUARD_TAIL = 0x147304C0,

    // The compression header kind the server announces in its configuration.
    DUN_DNP4_SERVER_HEADER_KIND = 2,
    // The wait for the client's cancel after a failure, and for a cancel reply.
    DUN_DNP4_CANCEL_WAIT_SECONDS = 90,
    // In-flight keys made room for per pending menu.
    DUN_DNP4_IN_FLIGHT_PER_MENU = 32768,
};

// Stream states of the menu server, and store states of its BLOB.
enum : uint32_t {
    DUN_DNP4_STREAM_IDLE = 0,
    DUN_DNP4_STREAM_OPEN = 1,
    DUN_DNP4_STREAM_TAGGED = 2,
    DUN_DNP4_STREAM_FINISHED = 3,

    DUN_DNP4_STORE_NONE = 0,
    DUN_DNP4_STORE_OPEN = 1,
    DUN_DNP4_STORE_TAGGED = 2,
    DUN_DNP4_STORE_STORED = 3,
};

// Results of a pending menu; each but the first names the text pushed onto its error.
enum : int32_t {
    DUN_DNP4_RESULT_NONE = 0,
    DUN_DNP4_RESULT_OK = 1,
    DUN_DNP4_RESULT_STORE_DATA = 3,       // "Unable to store data."
    DUN_DNP4_RESULT_STORE_HASH = 4,       // "Unable to store hash."
    DUN_DNP4_RESULT_RETRIEVE = 5,         // "Unable to retrieve blocklet."
    DUN_DNP4_RESULT_PROTOCOL = 6,         // "Protocol error."
    DUN_DNP4_RESULT_LENGTH = 7,           // "Unexpected BLOB length."
    DUN_DNP4_RESULT_FINALISE = 9,         // "Unable to finalise BLOB."
};

// Results of a tag reply.
enum : uint16_t {
    DUN_DNP4_TAG_MATCHED = 1,
    DUN_DNP4_TAG_NOT_PRESENT = 2,
    DUN_DNP4_TAG_CORRUPT = 3,
    DUN_DNP4_TAG_FAILED = 4,
    DUN_DNP4_TAG_MATCHED_COUNTED = 5,     // version 4 and up: the reference count was raised
    DUN_DNP4_TAG_MATCHED_UNCOUNTED = 6,   // version 4 and up: it was not
};

// ---------------------------------------------------------------------------------------
// The session

// The "DNP4Server" transaction's server half: 0 on success, 2 on failure (every failure is
// logged first). The session sends no end of transaction: channel 0, reset by both sides after
// the answer, carries the connection's next keyword.
int dun_dnp4_server_run(dun_session_handle_t *session, transaction_t *transaction, log_t *log);
// "Cancelled" on channel 0, the channel ended; a failure to write it is logged and dropped.
void dun_dnp4_server_send_cancelled(transaction_t *transaction, log_t *log);
// Runs the storing side until one BLOB is stored, matched by its tag or cancelled.
// `tag_destination` receives the stored or matched BLOB's tag.
errstack_t *dun_dnp4_session_run(dun_session_handle_t *session, transaction_t *transaction, uint32_t pending_count,
                                 const dun_store_stream_options_t *options, uint32_t version,
                                 dun_blob_tag_t *tag_destination, trm_observe_t *observe, log_t *log);
// Store options from the version announcement's flags: bit 0 (skip compaction), and from
// version 5 on bit 1 (skip compression) and bit 2 (skipped filter). Below version 5 the first
// stored menu's flags give both.
void dun_dnp4_server_options(uint32_t flags, uint32_t version, dun_store_stream_options_t *options);

// ---------------------------------------------------------------------------------------
// The menu server

errstack_t *dun_dnp4_menu_server_create(dun_session_handle_t *session, trm_observe_t *observe, log_t *log,
                                        uint32_t pending_limit, uint64_t data_buffer_size, uint32_t version,
                                        const dun_store_stream_options_t *options, dun_dnp4_menu_server_t **out);
// Reads what waits on channel 4 (menus, a cancel, stitches) while fewer than the pending
// limit are queued, then processes the oldest pending menu. After a failure it drains the
// session until the peer's cancel, unless the transaction failed or the code is 10021 or 10022.
errstack_t *dun_dnp4_menu_server_step(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                                      bool full_check);
// Processes the oldest pending menu as far as the blocklet data that has arrived allows.
errstack_t *dun_dnp4_menu_server_process(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log,
                                         bool full_check);
// Whether the oldest pending menu's next blocklet needs no data.
bool dun_dnp4_menu_server_next_is_matched(const dun_dnp4_menu_server_t *server);
// Answers the peer's cancel: drops every pending menu, sends the cancel reply.
errstack_t *dun_dnp4_menu_server_cancel(dun_dnp4_menu_server_t *server, transaction_t *transaction, log_t *log);
// Takes a pending menu's blocklets out of the in-flight table.
void dun_dnp4_menu_server_forget(dun_dnp4_menu_server_t *server, const dun_dnp4_store_request_t *request);
// Drops every pending menu, cancels the parsed store unless it has ended, and frees it.
errstack_t *dun_dnp4_menu_server_reset(dun_dnp4_menu_server_t *server, log_t *log);
// The queue must be empty and the parsed store gone (reset does both).
void dun_dnp4_menu_server_destroy(dun_dnp4_menu_server_t *server, log_t *log);
void dun_dnp4_menu_server_check(const dun_dnp4_menu_server_t *server);
// The statistics of the pool a local session's transaction works in.
dun_statistics_t *dun_dnp4_pool_statistics(const dun_session_handle_t *session);
// Publishes an operation's statistics as observations: "Operation stats are valid" ("Yes" or
// "No") and, only when valid, "Input bytes", "Unique bytes pre-compression" and "Unique bytes
// post-compression" ("%lu").
void dun_dnp4_observe_operation_statistics(trm_observe_t *observe, const dun_statistics_operation_t *statistics);
// Observation producer: the pre-deduplication bytes, "%lu".
errstack_t *dun_dnp4_menu_server_observe_total(void *context, char *buffer);
// The stored BLOB's tag once tagged (NULL before), whether the session has ended its work (a
// BLOB stored or a cancel answered), and its counters.
const dun_blob_tag_t *dun_dnp4_menu_server_get_tag(const dun_dnp4_menu_server_t *server);
bool dun_dnp4_menu_server_is_done(const dun_dnp4_menu_server_t *server);
// Whether another menu may be queued.
bool dun_dnp4_menu_server_has_room(const dun_dnp4_menu_server_t *server);
uint64_t dun_dnp4_menu_server_get_pre_dedup_bytes(const dun_dnp4_menu_server_t *server);
uint64_t dun_dnp4_menu_server_get_requested(const dun_dnp4_menu_server_t *server);
uint32_t dun_dnp4_menu_server_get_stream_state(const dun_dnp4_menu_server_t *server);

// A pending menu: its blocklet request (from its position on, only blocklets still lacking
// data), and its release.
errstack_t *dun_dnp4_store_request_send(dun_dnp4_store_request_t *request, uint32_t version,
                                        transaction_t *transaction, log_t *log, uint64_t *count);
void dun_dnp4_store_request_destroy(dun_dnp4_store_request_t *request);

// Pushes the text of a pending menu's result onto `error` (which must exist for a failure).
void dun_dnp4_menu_result_push(errstack_t *error, int32_t code);

// ---------------------------------------------------------------------------------------
// Matching

// One match object per menu server; the session must be local.
dun_dnp4_match_t *dun_dnp4_match_create(dun_session_handle_t *session);
// Matches entries[first..count) that are not matched yet: matched (value: the cluster),
// corrupt copy, budget-limited or new (value 0). Pattern blocklets are matched with value 0.
errstack_t *dun_dnp4_match_blocklets(dun_dnp4_match_t *match, log_t *log, const dun_parsed_blocklet_t *blocklets,
                                     uint64_t count, uint64_t first, dun_dnp4_menu_entry_t *entries);
// The cluster of the last match, which the next match looks in first.
uint32_t dun_dnp4_match_get_cached_cluster(const dun_dnp4_match_t *match);
// Whether replications' BLOB budget (BLOBBudgetReplication 1) limits the matcher's reads; the
// matcher's work array.
bool dun_dnp4_match_has_budget(const dun_dnp4_match_t *match);
const array_t *dun_dnp4_match_get_work_array(const dun_dnp4_match_t *match);
void dun_dnp4_match_destroy(dun_dnp4_match_t *match);

// Adds a blocklet the matcher found by reference to `cluster`; *found false when the pool no
// longer holds it there (nothing is added).
errstack_t *dun_dnp4_add_by_reference(dun_store_parsed_handle_t *store, const dun_parsed_blocklet_t *blocklet,
                                      uint32_t cluster, bool *found, log_t *log);

// ---------------------------------------------------------------------------------------
// Replication by tag (channel 3)

// Answers the tag requests waiting on channel 3. *matched counts the BLOBs matched by their
// tag; *source_corrupt is the last request's source-corrupt flag.
errstack_t *dun_dnp4_tag_server_step(dun_session_handle_t *session, transaction_t *transaction, uint32_t channel,
                                     log_t *log, uint32_t version, uint64_t *matched, bool *source_corrupt,
                                     dun_blob_tag_t *tag_destination, trm_observe_t *observe);
