// dunmere/lib/dun_handle_retrieve_stream.h: reading one stored BLOB through a session handle,
// whatever the session's type: a local session drives the store engine's retrieve stream, a
// remote one a StreamBLOB stream opened for reading. Each operation forwards to the one
// stream the object holds. Misuse (a broken guard word, the wrong colocation) is an
// assertion.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_wire.h"

typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_trans_stream dun_trans_stream_t;
typedef struct rope rope_t;
typedef struct dun_retrieve_stream dun_retrieve_stream_t;
typedef struct dun_retrieve_stream_request dun_retrieve_stream_request_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_stream_buffer dun_stream_buffer_t;

enum : uint32_t {
    DUN_RETRIEVE_STREAM_HANDLE_GUARD_HEAD = 0xD2644D1D,
    DUN_RETRIEVE_STREAM_HANDLE_GUARD_TAIL = 0xCE26F521,
    DUN_RETRIEVE_STREAM_HANDLE_DEAD_HEAD = 0x2D9BB2E2,
    DUN_RETRIEVE_STREAM_HANDLE_DEAD_TAIL = 0x31D90ADE,
};

typedef struct dun_retrieve_stream_handle {
    uint32_t head_guard;
    dun_session_handle_t *session;      // not owned
    dun_retrieve_stream_t *local_stream;   // the store engine's, local sessions
    dun_trans_stream_t *remote_stream;  // remote sessions
    int32_t colocated;
    uint32_t tail_guard;
} dun_retrieve_stream_handle_t;

// `flags` is the buffering value the server's retrieve stream gets (0 or 1).
errstack_t *dun_handle_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                              uint64_t tag_length, int32_t flags, int32_t colocated,
                                              trm_observe_t *observer, dun_retrieve_stream_handle_t **out);
uint64_t dun_handle_retrieve_stream_get_length(const dun_retrieve_stream_handle_t *stream);
errstack_t *dun_handle_retrieve_stream_seek(dun_retrieve_stream_handle_t *stream, log_t *log, uint64_t offset);
uint64_t dun_handle_retrieve_stream_tell(const dun_retrieve_stream_handle_t *stream);
bool dun_handle_retrieve_stream_at_end(const dun_retrieve_stream_handle_t *stream);
// Reads at the position and advances it; fewer bytes only at the end of the BLOB.
errstack_t *dun_handle_retrieve_stream_read(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer,
                                            uint64_t count, uint64_t *count_read);
// The read of a reader that sends what it reads over a link whose parcels are LZJB blocks
// (lib_trelmoor_c/transact_wire.h): as the plain read, but `pieces` lists the blocklets left as
// they are stored in the buffer. Local: dun_retrieve_stream_read_wire. Remote: the plain read,
// which leaves none so.
errstack_t *dun_handle_retrieve_stream_read_wire(dun_retrieve_stream_handle_t *stream, log_t *log, void *buffer,
                                                 uint64_t count, std::vector<transact_wire_piece_t> *pieces,
                                                 uint64_t *count_read);
// The shared-memory read of a colocated remote stream: the server reads into the segment
// (`type` 1 POSIX, 3 System V) at `place`. Local streams: error 7.
errstack_t *dun_handle_retrieve_stream_read_shared(dun_retrieve_stream_handle_t *stream, const char *segment,
                                                   uint32_t type, uint64_t place, uint64_t count,
                                                   uint64_t *count_read);
// Local: a flag of the BLOB (dun_blob.h flag numbers). Remote: an assertion.
bool dun_handle_retrieve_stream_get_blob_flag(const dun_retrieve_stream_handle_t *stream, uint32_t flag);
// Local: request buffers within the server's retrieve memory (dun_retrieve_buffer_allocate).
// Remote: error 7.
errstack_t *dun_handle_retrieve_stream_buffer_allocate(dun_retrieve_stream_handle_t *stream,
                                                       dun_server_access_t *access, uint32_t type, uint64_t size,
                                                       uint64_t offset, int32_t segment_kind,
                                                       const rope_t *segment_name, dun_stream_buffer_t **buffer);
void dun_handle_retrieve_stream_buffer_release(dun_retrieve_stream_handle_t *stream, dun_stream_buffer_t *buffer);
// Asynchronous requests. Local: the engine's stream (queued, collected in queue order,
// cancelled by token; dun_retrieve_stream.h). Remote: StreamBLOB's IssueRequests, WaitRequest
// and CancelRequest (dun_trans_stream.h).
errstack_t *dun_handle_retrieve_stream_queue_requests(dun_retrieve_stream_handle_t *stream,
                                                      dun_retrieve_stream_request_t *const *requests, uint64_t count);
// Local: how many more requests the engine's queue takes now. Remote: no bound known here
// (the server refuses what it cannot take).
uint64_t dun_handle_retrieve_stream_request_room(dun_retrieve_stream_handle_t *stream);
errstack_t *dun_handle_retrieve_stream_next_request(dun_retrieve_stream_handle_t *stream, int64_t timeout_ms,
                                                    dun_retrieve_stream_request_t **out);
errstack_t *dun_handle_retrieve_stream_cancel(dun_retrieve_stream_handle_t *stream, uint64_t token);
// Compares the hash computed over the data with the one expected (error 6 when they differ).
// A local BLOB tagged by its content's hash also has the computed hash checked against its tag,
// which sets or clears its "Possibly Corrupt" flag.
errstack_t *dun_handle_retrieve_stream_check_final_hash(dun_retrieve_stream_handle_t *stream, log_t *log,
                                                        const void *computed, const void *expected,
                                                        uint64_t count);
// Finishes and frees the stream in every case; the finish's error is the result.
errstack_t *dun_handle_retrieve_stream_finish(dun_retrieve_stream_handle_t *stream, log_t *log);
void dun_handle_retrieve_stream_check(const dun_retrieve_stream_handle_t *stream);
