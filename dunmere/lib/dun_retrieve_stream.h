// dunmere/lib/dun_retrieve_stream.h: one stored BLOB of a local pool read back as a byte
// stream. Reads go in rounds: a round turns a range of the BLOB into its blocklets and fetches
// them as one job of the pool's retrieve queue, straight into the caller's memory; only the
// blocklets that a round's start or end cuts pass through two working buffers, and the one cut
// at a round's end is carried to the next round instead of being fetched again. With buffer
// mode 1 small reads are served from a read-ahead buffer that one round fills.
//
// Missing, damaged or temporarily unavailable data (codes 5, 6, 17) is retried on the other
// instances of the same tag; damaged data (6) flags the BLOB "Possibly Corrupt" durably, and a
// good final hash check clears the flag again.
//
// Requests can also be served asynchronously: queued requests are read in order by a thread
// ("retrieve_stream") and collected in queue order. Reads are serialised by the stream's inner
// mutex; the request queue has a mutex of its own and the two are never held together.
//
// The stream holds one operation open on its local session handle from create to destroy.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <vector>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/transact_wire.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_stream_buffer dun_stream_buffer_t;
typedef struct dun_retrieve_stream_request dun_retrieve_stream_request_t;
typedef struct dun_retrieve_stream dun_retrieve_stream_t;

enum : uint32_t {
    DUN_RETRIEVE_STREAM_GUARD_HEAD = 0xD348B013,
    DUN_RETRIEVE_STREAM_GUARD_TAIL = 0xB0135666,
    DUN_RETRIEVE_STREAM_DEAD_HEAD = 0x2CB74FEC,
    DUN_RETRIEVE_STREAM_DEAD_TAIL = 0x4FECA999,
};

// Buffer modes.
enum : uint32_t {
    DUN_RETRIEVE_STREAM_DIRECT = 0,       // every read is a round of its own
    DUN_RETRIEVE_STREAM_READ_AHEAD = 1,   // small reads come from a read-ahead buffer
};

// Opens the BLOB of the tag in the session's pool (code 5 when it holds none; code 7 on an
// analysis pool). With an observe object the stream publishes "Stream Type", "BLOB Tag",
// "Length" and "Offset".
errstack_t *dun_retrieve_stream_create(dun_session_handle_t *session, log_t *log, const void *tag,
                                       uint64_t tag_length, uint32_t buffer_mode, trm_observe_t *observe,
                                       dun_retrieve_stream_t **out);
// Stops the request thread (requests still queued are dropped with their buffers) and frees
// everything. The result is the first error of removing the observations.
errstack_t *dun_retrieve_stream_destroy(dun_retrieve_stream_t *stream);
void dun_retrieve_stream_check(const dun_retrieve_stream_t *stream);

// After a failure that was not mended by a copy the stream is in its error state: seek and the
// final hash check answer with an error of the failure's code, while reads and requests go on.
// The length, the position and the end stay readable.
uint64_t dun_retrieve_stream_get_length(const dun_retrieve_stream_t *stream);
bool dun_retrieve_stream_get_blob_flag(const dun_retrieve_stream_t *stream, uint32_t flag);
errstack_t *dun_retrieve_stream_seek(dun_retrieve_stream_t *stream, log_t *log, uint64_t offset);
uint64_t dun_retrieve_stream_tell(const dun_retrieve_stream_t *stream);
bool dun_retrieve_stream_at_end(const dun_retrieve_stream_t *stream);
// Reads up to `length` bytes at the position and moves the position on by *count; fewer bytes
// only at the end of the BLOB.
errstack_t *dun_retrieve_stream_read(dun_retrieve_stream_t *stream, log_t *log, void *destination, uint64_t length,
                                     uint64_t *count);
// The same at a BLOB offset, leaving the position alone.
errstack_t *dun_retrieve_stream_read_at(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                        uint64_t length, uint64_t offset, uint64_t *count);
// dun_retrieve_stream_read for a reader that sends what it reads over a link whose parcels are
// LZJB blocks (lib_trelmoor_c/transact_wire.h): the whole blocklets of an unfiltered BLOB that
// rest LZJB-compressed come as LZJB blocks of their bytes, made without expanding them, and
// those that rest as they came because they did not compress come as their bytes; `pieces`
// lists both, in the order of their offsets in the destination. Such a block is checked as it
// is stored (its header, lengths and body checksum), not against the blocklet's hash; one that
// fails the check, and every other blocklet, comes as bytes, read and checked as
// dun_retrieve_stream_read reads them. The read-ahead buffer is not refilled.
errstack_t *dun_retrieve_stream_read_wire(dun_retrieve_stream_t *stream, log_t *log, void *destination,
                                         uint64_t length, std::vector<transact_wire_piece_t> *pieces,
                                         uint64_t *count);
// The final hash check of a BLOB tagged by its content's hash: equal to `expected` clears
// "Possibly Corrupt" durably; different sets it and fails with code 6.
errstack_t *dun_retrieve_stream_check_tag(dun_retrieve_stream_t *stream, log_t *log, const void *expected);
// Whether the stream is in its error state (tests and the handle layer).
bool dun_retrieve_stream_in_error(const dun_retrieve_stream_t *stream);
// Blocklets fetched through the retrieve queue so far (tests and benchmarks).
uint64_t dun_retrieve_stream_get_fetched_count(const dun_retrieve_stream_t *stream);

// ---------------------------------------------------------------------------------------
// Asynchronous requests

// Queues the requests (each gets the next token, 1, 2, ...); the first call starts the
// thread. Code 10009 when they would pass RetrieveStreamRequestLimit; nothing is queued then.
errstack_t *dun_retrieve_stream_queue_requests(dun_retrieve_stream_t *stream,
                                               dun_retrieve_stream_request_t *const *requests, uint64_t count);
// How many more requests the queue takes now (RetrieveStreamRequestLimit less those queued).
uint64_t dun_retrieve_stream_request_room(dun_retrieve_stream_t *stream);
// The oldest completed request (its outcome inside it); *out must hold NULL. `timeout_ms` -1
// waits without end; code 10032 when the time runs out, 10017 when the process is stopping.
errstack_t *dun_retrieve_stream_next_request(dun_retrieve_stream_t *stream, int64_t timeout_ms,
                                             dun_retrieve_stream_request_t **out);
// A request still queued gets error 10017 and is served all the same. Code 7 before any request
// was queued, 8 for a token not in the queue.
errstack_t *dun_retrieve_stream_cancel(dun_retrieve_stream_t *stream, uint64_t token);
// A request buffer: shared buffers are made as they are; private ones count against
// RetrieveStreamNetworkBufferSize (code 10009 past it). Not locked: the caller serialises them.
errstack_t *dun_retrieve_buffer_allocate(dun_retrieve_stream_t *stream, dun_server_access_t *access, uint32_t type,
                                         uint64_t size, uint64_t offset, int32_t segment_kind,
                                         const rope_t *segment_name, dun_stream_buffer_t **out);
void dun_retrieve_buffer_release(dun_retrieve_stream_t *stream, dun_stream_buffer_t *buffer);
// Tests: bytes of private request buffers handed out.
uint64_t dun_retrieve_stream_get_buffer_memory(const dun_retrieve_stream_t *stream);
