// dunmere/lib/dun_replicate_send.h: the sending side of a replication's data. A local BLOB,
// read as parsed blocklets, goes out as menus of blocklet records with several menus in
// flight; the target's blocklet requests are answered by a blocklet server that reads the
// requested blocklets from the pool in retrieval jobs and sends them (compressed when the
// target accepts it) while the sender goes on offering menus.
//
// Everything runs on the caller's thread; the retrieval jobs run on the retrieve machinery's
// worker. Whatever the target asks for that does not fit (a length above the store's largest
// blocklet, a count beyond the bytes received) is an error that ends the send.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_dnp4_commands.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_retrieve_parsed dun_retrieve_parsed_t;
typedef struct dun_replicate_request dun_replicate_request_t;
typedef struct dun_dnp4_blocklet_server dun_dnp4_blocklet_server_t;
typedef struct dun_dnp4_source_job dun_dnp4_source_job_t;
// The blocklets offered in the menus in flight: the only ones a target may ask for.
typedef struct dun_replicate_offered dun_replicate_offered_t;

enum : uint32_t {
    DUN_REPLICATE_PARSED_GUARD_HEAD = 0x04A7C4B6,
    DUN_REPLICATE_PARSED_GUARD_TAIL = 0x669438FA,
    DUN_REPLICATE_PARSED_DEAD_HEAD = 0xFB583B49,
    DUN_REPLICATE_PARSED_DEAD_TAIL = 0x996BC705,
    DUN_BLOCKLET_SERVER_GUARD_HEAD = 0x4B646985,
    DUN_BLOCKLET_SERVER_GUARD_TAIL = 0x136B50DA,
    DUN_BLOCKLET_SERVER_DEAD_HEAD = 0xB49B967A,
    DUN_BLOCKLET_SERVER_DEAD_TAIL = 0xEC94AF25,

    DUN_BLOCKLET_SERVER_FRAME = 4096,
    DUN_BLOCKLET_SERVER_JOB_LIMIT = 100,     // most jobs queued
    DUN_BLOCKLET_SERVER_JOB_BYTES = 1 << 20, // most requested bytes one job reads
};

// Sends the request's BLOB as menus on channel 4 and serves blocklet requests on channel 5
// until every menu is answered. The result tag is set when the last menu is acknowledged.
// "Pre-dedup Tx (bytes)": the data bytes of the blocklets of the menus answered so far.
errstack_t *dun_replicate_parsed_observe_sent(void *context, char *buffer);
errstack_t *dun_replicate_parsed_send(dun_session_handle_t *session, transaction_t *transaction, uint32_t version,
                                      uint32_t menu_count, uint32_t pending_limit, uint64_t buffer_size,
                                      dun_replicate_request_t *request, bool skipped_filter, log_t *log,
                                      trm_observe_t *observe);

// ---------------------------------------------------------------------------------------
// The blocklet server

// `maximum_length`: the store's MaximumBlockletLength; a request for a longer blocklet, or
// for one not in `offered`, is refused (10031). The retrieve-parsed object and the offered
// set are not owned; retrievals run on the session's retrieve queue.
errstack_t *dun_dnp4_blocklet_server_create(transaction_t *transaction, uint32_t channel, log_t *log,
                                            uint32_t version, uint64_t compression_set,
                                            dun_session_handle_t *session, dun_retrieve_parsed_t *retrieve,
                                            const dun_replicate_offered_t *offered, uint64_t buffer_size,
                                            uint64_t maximum_length, dun_dnp4_blocklet_server_t **out);
// Reads what waits on the channel into jobs and starts as many as the frames allow.
errstack_t *dun_dnp4_blocklet_server_read_requests(dun_dnp4_blocklet_server_t *server);
errstack_t *dun_dnp4_blocklet_server_start_jobs(dun_dnp4_blocklet_server_t *server);
// Waits for the oldest started job and sends its replies.
errstack_t *dun_dnp4_blocklet_server_finish_job(dun_dnp4_blocklet_server_t *server);
void dun_dnp4_blocklet_server_pop_job(dun_dnp4_blocklet_server_t *server);
// Finishes the oldest job and frees it; on failure fails the server.
errstack_t *dun_dnp4_blocklet_server_step(dun_dnp4_blocklet_server_t *server);
// Tells the target why (one reply carrying the error), stops and drains. Returns `error`
// (the caller's again), keeping a copy as the server's error.
errstack_t *dun_dnp4_blocklet_server_fail(dun_dnp4_blocklet_server_t *server, errstack_t *error, uint32_t count);
void dun_dnp4_blocklet_server_drain(dun_dnp4_blocklet_server_t *server);
// Keeps a copy of the first error only.
void dun_dnp4_blocklet_server_set_error(dun_dnp4_blocklet_server_t *server, errstack_t *error);
uint32_t dun_dnp4_blocklet_server_job_count(const dun_dnp4_blocklet_server_t *server);
uint32_t dun_dnp4_blocklet_server_unstarted_count(const dun_dnp4_blocklet_server_t *server);
uint32_t dun_dnp4_blocklet_server_started_count(const dun_dnp4_blocklet_server_t *server);
bool dun_dnp4_blocklet_server_input_ended(const dun_dnp4_blocklet_server_t *server);
uint64_t dun_dnp4_blocklet_server_replies_sent(const dun_dnp4_blocklet_server_t *server);
void dun_dnp4_blocklet_server_destroy(dun_dnp4_blocklet_server_t *server);
