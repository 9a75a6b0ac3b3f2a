// dunmere/lib/dun_trans_stream.h: StreamBLOB, the store protocol's byte stream over one BLOB.
// The client opens the stream on an existing BLOB to read it (OpenBLOB) or on a new one to
// write it (CreateBLOB) and then drives the transfer with one-byte commands on channel 6 of
// the still-open transaction until it finishes or closes the stream. The server half runs
// the commands against the local store through the connection's session handle.
//
// A stream belongs to one thread at a time and uses its connection's only transaction: no
// other transaction may start on the connection until the stream is closed. Misuse (a closed
// stream, the wrong access, a bad mode) is an assertion; what the server sends never is.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_client dun_client_t;
typedef struct dun_connection dun_connection_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_retrieve_stream_request dun_retrieve_stream_request_t;
typedef struct dun_trans_stream_tokens dun_trans_stream_tokens_t;

enum : uint32_t {
    DUN_TRANS_STREAM_GUARD_HEAD = 0xDFE17E65,
    DUN_TRANS_STREAM_GUARD_TAIL = 0xEF44F28C,
    DUN_TRANS_STREAM_DEAD_HEAD = 0x201E819A,
    DUN_TRANS_STREAM_DEAD_TAIL = 0x10BB0D73,
};

enum : int32_t {
    DUN_TRANS_STREAM_OPEN_BLOB = 0,     // read an existing BLOB
    DUN_TRANS_STREAM_CREATE_BLOB = 1,   // write a new one
    DUN_TRANS_STREAM_READ_ONLY = 0,
    DUN_TRANS_STREAM_WRITE_ONLY = 1,
};

// Command codes on channel 6.
enum : uint8_t {
    DUN_STREAM_READ = 1,
    DUN_STREAM_WRITE = 2,
    DUN_STREAM_SEEK = 3,
    DUN_STREAM_CLOSE = 4,
    DUN_STREAM_FINISH = 5,
    DUN_STREAM_READ_SHARED = 7,
    DUN_STREAM_WRITE_SHARED = 8,
    DUN_STREAM_RELEASE_SEGMENT = 9,
    DUN_STREAM_STORE_FROM_TAG = 10,
    DUN_STREAM_GET_TAG = 11,
    DUN_STREAM_GET_STATISTICS = 12,
    DUN_STREAM_ISSUE_REQUESTS = 13,
    DUN_STREAM_WAIT_REQUEST = 14,
    DUN_STREAM_CANCEL_REQUEST = 15,
};

// How a new BLOB's data is filtered: filter type 1 is unfiltered.
typedef struct dun_store_filter_options {
    uint8_t filter_type;
    uint16_t shift;
    bool non_blocking_stitch;
} dun_store_filter_options_t;

// How a new BLOB is stored.
typedef struct dun_store_options {
    bool check_data;
    bool skip_compaction;
    bool skip_compression;
    bool skip_deduplication;
    bool skipped_filter;      // the data passed no data filter (a differencing source says so)
} dun_store_options_t;

// Defaults: filter type 1, shift 0, everything else off.
void dun_store_filter_options_init(dun_store_filter_options_t *options);
void dun_store_options_init(dun_store_options_t *options);

typedef struct dun_trans_stream {
    uint32_t head_guard;
    transaction_t *transaction;          // the connection's; not owned
    int32_t mode;
    int32_t access;
    bool tag_without_close;              // GetTag offered (write streams)
    bool has_channel_16;
    bool asynchronous_retrieve;
    bool non_blocking_stitch;
    dun_settings_t *settings;            // not owned
    uint64_t tag_width;
    bool closed;
    uint64_t position;
    uint64_t length;                     // read: the BLOB's; write: the highest position reached
    bool operation_statistics_available;
    dun_statistics_operation_t operation_statistics;
    dun_trans_stream_tokens_t *tokens;   // outstanding asynchronous requests by token, or NULL
    uint32_t tail_guard;
} dun_trans_stream_t;

// Client half. `buffering` (0 or 1) is passed to the server's retrieve stream. The tag (of the
// store's width) is required for OpenBLOB and absent for CreateBLOB; the options only matter
// for CreateBLOB (NULL: defaults).
errstack_t *dun_trans_stream_open(dun_client_t *client, int32_t mode, int32_t access,
                                  const dun_store_filter_options_t *filter_options,
                                  const dun_store_options_t *store_options, int32_t buffering, const void *tag,
                                  uint64_t tag_length, log_t *log, dun_trans_stream_t **out);
errstack_t *dun_trans_stream_read(dun_trans_stream_t *stream, void *buffer, uint64_t n, uint64_t *count);
errstack_t *dun_trans_stream_write(dun_trans_stream_t *stream, const void *buffer, uint64_t n);
errstack_t *dun_trans_stream_seek(dun_trans_stream_t *stream, uint64_t offset);
uint64_t dun_trans_stream_tell(const dun_trans_stream_t *stream);
uint64_t dun_trans_stream_get_length(const dun_trans_stream_t *stream);
bool dun_trans_stream_at_end(const dun_trans_stream_t *stream);
// Appends a range of another stored BLOB. Both outputs are 0 on an error.
errstack_t *dun_trans_stream_store_from_tag(dun_trans_stream_t *stream, const void *tag, uint64_t tag_length,
                                            bool immunity, uint64_t source_offset, uint64_t length,
                                            uint64_t *stored_length, bool *corrupt);
// The tag of the BLOB being written, without ending the stream.
errstack_t *dun_trans_stream_get_tag(dun_trans_stream_t *stream, void *tag);
errstack_t *dun_trans_stream_get_operation_statistics(dun_trans_stream_t *stream,
                                                      dun_statistics_operation_t *record);
// Shared memory (a client on the server's machine): the server reads the BLOB into, or stores
// from, the named segment (`type` 1 POSIX, 3 System V) at `offset`, n bytes. The read's count
// is what the server placed; the release asks the server to unmap the segment (10019 while
// in use, 50005 when unknown).
errstack_t *dun_trans_stream_read_shared(dun_trans_stream_t *stream, const char *name, uint32_t type, uint64_t offset,
                                         uint64_t n, uint64_t *count);
errstack_t *dun_trans_stream_write_shared(dun_trans_stream_t *stream, const char *name, uint32_t type,
                                          uint64_t offset, uint64_t n);
errstack_t *dun_trans_stream_release_segment(dun_trans_stream_t *stream, const char *name);
// Asynchronous reads (servers with feature 17; code 7 otherwise). The issue gives each request
// its token (all or none); the stream keeps them until a wait returns them, and its destroy
// releases the buffers and requests still outstanding. A wait returns the next request the
// server completed, with its error and delivered length; a private buffer then holds the data
// at its offset. A cancel makes the request complete with 10017; it stays outstanding until a
// wait returns it. The caller owns a request again once a wait returned it.
errstack_t *dun_trans_stream_issue_requests(dun_trans_stream_t *stream, dun_retrieve_stream_request_t *const *requests,
                                            uint64_t count);
errstack_t *dun_trans_stream_wait_request(dun_trans_stream_t *stream, int64_t timeout_ms, log_t *log,
                                          dun_retrieve_stream_request_t **out);
errstack_t *dun_trans_stream_cancel_request(dun_trans_stream_t *stream, uint64_t token);
// Tests: the number of requests outstanding.
uint64_t dun_trans_stream_outstanding(const dun_trans_stream_t *stream);

// The request record of the asynchronous commands (64 bytes for a private buffer with no
// error). `key` is a shared buffer's segment name (the segment type goes with it).
typedef struct dun_trans_request_record {
    uint32_t buffer_kind;      // DUN_STREAM_BUFFER_PRIVATE or _SHARED
    uint64_t buffer_length;    // the buffer's offset plus its remaining bytes
    uint64_t buffer_offset;
    uint64_t blob_offset;
    uint64_t length;           // requested
    uint64_t token;
    uint64_t delivered;
    uint32_t segment_type;     // shared: 1, 2 or 3
} dun_trans_request_record_t;

// The record of a request as it stands (the delivered length at most the buffer's remaining
// bytes); `key` receives a shared buffer's segment name.
dun_trans_request_record_t dun_trans_request_describe(const dun_retrieve_stream_request_t *request, std::string &key);
// Writes the record with `error` (NULL: none) on the channel, unflushed.
errstack_t *dun_trans_request_write(transaction_t *transaction, uint32_t channel,
                                    const dun_trans_request_record_t *record, const std::string &key,
                                    errstack_t *error);
// Reads one record: sizes and the key's length are checked against the record's size before
// anything is read for them, and the key grows only as its bytes arrive. `key` must come empty
// and *error NULL; on a failure both are left empty.
errstack_t *dun_trans_request_read(transaction_t *transaction, uint32_t channel, dun_trans_request_record_t *record,
                                   std::string &key, errstack_t **error);

// Ends the transaction; a write stream's tag goes to `tag` (tag-width bytes) when given.
errstack_t *dun_trans_stream_finish(dun_trans_stream_t *stream, void *tag);
// Ends the transaction without finishing: a BLOB being written is abandoned.
errstack_t *dun_trans_stream_close(dun_trans_stream_t *stream);
bool dun_trans_stream_is_closed(const dun_trans_stream_t *stream);
void dun_trans_stream_destroy(dun_trans_stream_t *stream, log_t *log);
void dun_trans_stream_check(const dun_trans_stream_t *stream);

// Server half, called by the connection loop inside a session: 0 when the transaction ended
// normally, 2 when it was aborted (the loop then ends the connection).
int dun_trans_stream_open_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session,
                                 dun_server_access_t *access, dun_connection_t *connection,
                                 int32_t link_compression);
