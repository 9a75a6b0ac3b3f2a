// dunmere/lib/dun_stream_buffer.h: what the store's streaming paths share: the stream buffer
// (the destination of a retrieve request: process memory, or a named shared-memory segment
// that a server maps for a client on the same machine), the retrieve stream request (one
// asynchronous order to read a range of a BLOB into a buffer), and the two rules that size a
// staging buffer from a configured buffer size.
//
// Neither object locks: a buffer and its request are used by one thread at a time. Segment
// references kept through a server access are counted under its own mutex.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct dun_server_access dun_server_access_t;
typedef struct dun_stream_buffer dun_stream_buffer_t;
typedef struct dun_retrieve_stream_request dun_retrieve_stream_request_t;

enum : uint32_t {
    DUN_STREAM_BUFFER_GUARD_HEAD = 0x81B94C8A,
    DUN_STREAM_BUFFER_GUARD_TAIL = 0x8086728D,
    DUN_STREAM_BUFFER_DEAD_HEAD = 0x7E46B375,
    DUN_STREAM_BUFFER_DEAD_TAIL = 0x7F798D72,
    DUN_RETRIEVE_STREAM_REQUEST_GUARD_HEAD = 0xBBD6FB06,
    DUN_RETRIEVE_STREAM_REQUEST_GUARD_TAIL = 0x7F0BB463,
    DUN_RETRIEVE_STREAM_REQUEST_DEAD_HEAD = 0x442904F9,
    DUN_RETRIEVE_STREAM_REQUEST_DEAD_TAIL = 0x80F44B9C,
};

// Buffer types.
enum : uint32_t {
    DUN_STREAM_BUFFER_PRIVATE = 0x7356DDCD,   // process memory
    DUN_STREAM_BUFFER_SHARED = 0x43E5D61C,    // a named shared-memory segment
};

// ---------------------------------------------------------------------------------------
// Stream buffers

// Over memory the caller keeps owning.
dun_stream_buffer_t *dun_stream_buffer_wrap(void *data, uint64_t size);
// Allocates `size` bytes (0 is a programming error) and frees them on destroy.
dun_stream_buffer_t *dun_stream_buffer_create_private(uint64_t size);
// Not mapped until dun_stream_buffer_map. `kind`: 1 POSIX (a name), 3 System V (a numeric key).
// With a server access the segment is attached through it, which maps each name once for all
// its buffers; without one the buffer maps the segment itself. The name is copied.
dun_stream_buffer_t *dun_stream_buffer_create_shared(dun_server_access_t *access, const rope_t *name, int32_t kind,
                                                     uint64_t size);
// *out (which must be NULL) receives the address of the byte at the current offset. A shared
// buffer maps its segment on the first call; the segment's open or attach error comes back
// unchanged, and a segment shorter than the buffer is refused (code 8). After a failure the
// buffer is unmapped and holds no segment reference, and may be mapped again.
errstack_t *dun_stream_buffer_map(dun_stream_buffer_t *buffer, uint8_t **out);
uint32_t dun_stream_buffer_get_type(const dun_stream_buffer_t *buffer);
uint64_t dun_stream_buffer_get_offset(const dun_stream_buffer_t *buffer);
// The offset must stay below the size.
void dun_stream_buffer_set_offset(dun_stream_buffer_t *buffer, uint64_t offset);
uint64_t dun_stream_buffer_get_remaining(const dun_stream_buffer_t *buffer);
// Shared buffers only.
const rope_t *dun_stream_buffer_get_segment_name(const dun_stream_buffer_t *buffer);
// Mapped shared buffers only: the kind of the mapped segment.
uint32_t dun_stream_buffer_get_segment_kind(const dun_stream_buffer_t *buffer);
// Shared buffers only: the kind given at creation.
uint32_t dun_stream_buffer_get_requested_kind(const dun_stream_buffer_t *buffer);
// Releases the segment reference (or unmaps the segment; a failure is logged as a Warning
// through `log` when given), never removing the segment; frees owned memory.
void dun_stream_buffer_destroy(dun_stream_buffer_t *buffer, log_t *log);
void dun_stream_buffer_check(const dun_stream_buffer_t *buffer);

// ---------------------------------------------------------------------------------------
// Retrieve stream requests: every field starts empty. A request never owns its buffer: the
// buffer's owner destroys the buffer first, then the request.

dun_retrieve_stream_request_t *dun_retrieve_stream_request_create(void);
// Frees the held error stack, not the buffer.
void dun_retrieve_stream_request_destroy(dun_retrieve_stream_request_t *request);
void dun_retrieve_stream_request_check(const dun_retrieve_stream_request_t *request);

void dun_retrieve_stream_request_set_buffer(dun_retrieve_stream_request_t *request, dun_stream_buffer_t *buffer);
dun_stream_buffer_t *dun_retrieve_stream_request_get_buffer(const dun_retrieve_stream_request_t *request);
void dun_retrieve_stream_request_set_offset(dun_retrieve_stream_request_t *request, uint64_t offset);
uint64_t dun_retrieve_stream_request_get_offset(const dun_retrieve_stream_request_t *request);
void dun_retrieve_stream_request_set_length(dun_retrieve_stream_request_t *request, uint64_t length);
uint64_t dun_retrieve_stream_request_get_length(const dun_retrieve_stream_request_t *request);
// 0 means none.
void dun_retrieve_stream_request_set_token(dun_retrieve_stream_request_t *request, uint64_t token);
uint64_t dun_retrieve_stream_request_get_token(const dun_retrieve_stream_request_t *request);
void dun_retrieve_stream_request_set_retrieved(dun_retrieve_stream_request_t *request, uint64_t retrieved);
uint64_t dun_retrieve_stream_request_get_retrieved(const dun_retrieve_stream_request_t *request);
void dun_retrieve_stream_request_set_user_data(dun_retrieve_stream_request_t *request, void *user_data);
void *dun_retrieve_stream_request_get_user_data(const dun_retrieve_stream_request_t *request);
// Takes the error stack (NULL clears); one held before is destroyed.
void dun_retrieve_stream_request_set_error(dun_retrieve_stream_request_t *request, errstack_t *error);
// A copy of the held error stack for the caller to destroy, or NULL.
errstack_t *dun_retrieve_stream_request_get_error(const dun_retrieve_stream_request_t *request);

// ---------------------------------------------------------------------------------------
// Staging buffer sizes: the share of `size` rounded down to a multiple of `unit` (never 0),
// then up to a multiple of 2 MiB.

// Half the size: 40 MiB in units of 4096 gives 20 MiB, 3 MiB gives 2 MiB, 8191 bytes give 0.
uint64_t dun_retrieve_stream_half_buffer_size(uint64_t size, uint64_t unit);
// Half the size with mode byte 1, else a third: 30 MiB gives 16 MiB with 1 and 10 MiB without.
uint64_t dun_store_stream_buffer_size(uint64_t size, uint64_t unit, uint8_t mode);
