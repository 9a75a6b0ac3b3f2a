// dunmere/lib/dun_handle_store_stream.h: writing one new BLOB through a session handle. A
// local session drives the local pool's store stream; a remote one a StreamBLOB stream
// opened for writing (no differencing) or, with differencing protocol 4, the DNP4 client
// stream, which sends only the blocklets the server lacks. A remote stream also counts the
// bytes its connection sent and received while it was in use.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct dun_store_stream dun_store_stream_t;
typedef struct log log_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;
typedef struct dun_dnp4_client dun_dnp4_client_t;
typedef struct dun_dnp4_client_counts dun_dnp4_client_counts_t;
typedef struct rope rope_t;
typedef void (*dun_handed_release_fn)(void *memory, void *user);   // as dun_dnp4_client.h declares it

enum : uint32_t {
    DUN_STORE_STREAM_HANDLE_GUARD_HEAD = 0xE8849DD3,
    DUN_STORE_STREAM_HANDLE_GUARD_TAIL = 0xD39827AA,
    DUN_STORE_STREAM_HANDLE_DEAD_HEAD = 0x177B622C,
    DUN_STORE_STREAM_HANDLE_DEAD_TAIL = 0x2C67D855,
};

typedef struct dun_store_stream_handle {
    uint32_t head_guard;
    dun_session_handle_t *session;        // not owned
    dun_store_stream_t *local_stream;     // the store engine's, local sessions
    dun_trans_stream_t *stream_blob;      // remote sessions, protocol 0
    dun_dnp4_client_t *dnp4_stream;      // remote sessions, protocol 4
    int32_t colocated;
    int32_t protocol;
    uint64_t bytes_written;               // since creation or the last cancel
    uint64_t reserved;                    // always 0
    uint64_t link_bytes_sent;
    uint64_t link_bytes_received;
    uint64_t sent_at_creation;
    uint64_t received_at_creation;
    uint32_t tail_guard;
} dun_store_stream_handle_t;

// What a remote stream counted: data bytes taken, the reserved counter, and the bytes the
// connection sent and received since the stream was created.
typedef struct dun_store_link_statistics {
    uint64_t bytes_written;
    uint64_t reserved;
    uint64_t link_bytes_sent;
    uint64_t link_bytes_received;
} dun_store_link_statistics_t;

// The stream options' last word must stay 1 with differencing. A DNP4 stream takes the filter
// type and shift of the parameters, skip compression (API flag 0x80) and skip compaction
// (the option byte of API flag 0x200) of the store options, and a non-zero DNP4 option sends
// its blocklets uncompressed (skip source compression).
typedef struct dun_store_stream_options {
    dun_store_options_t store;
    uint32_t last_word;
} dun_store_stream_options_t;

void dun_store_stream_options_init(dun_store_stream_options_t *options);

errstack_t *dun_store_stream_handle_create(dun_session_handle_t *session, log_t *log,
                                           const dun_store_filter_options_t *parameters,
                                           const dun_store_stream_options_t *options, uint32_t dnp4_option,
                                           int32_t colocated, bool differencing, trm_observe_t *observer,
                                           dun_store_stream_handle_t **out);
errstack_t *dun_store_stream_handle_write(dun_store_stream_handle_t *stream, log_t *log, const void *data,
                                          uint64_t length, bool last);
// Stores `length` bytes at `memory` + `headroom` as the write would, with the memory handed
// over: the stream gives it back through `release` (see dun_dnp4_client_write_handed), at
// once when it copied the bytes. On a failure the memory stays the caller's.
errstack_t *dun_store_stream_handle_write_handed(dun_store_stream_handle_t *stream, log_t *log, void *memory,
                                                 uint64_t headroom, uint64_t length, dun_handed_release_fn release,
                                                 void *user);
errstack_t *dun_store_stream_handle_write_buffered(dun_store_stream_handle_t *stream, log_t *log, const void *data,
                                                   const void *extra, uint64_t length, bool last,
                                                   uint64_t *out_length);
// Stores `length` bytes of the shared segment (`type` 1 POSIX, 3 System V) from `place`: the
// server reads them there (a StreamBLOB stream of a client on the server's machine).
errstack_t *dun_store_stream_handle_write_shared(dun_store_stream_handle_t *stream, log_t *log, const char *segment,
                                                 uint32_t type, uint64_t place, uint64_t length);
// Attaches the named shared segment as the stream's source. Only a StreamBLOB stream could
// carry it, and no StreamBLOB command does, so every form answers 7 without touching the
// connection.
errstack_t *dun_store_stream_handle_attach_shared(dun_store_stream_handle_t *stream, const rope_t *segment);
errstack_t *dun_store_stream_handle_write_from_blob(dun_store_stream_handle_t *stream, log_t *log, const void *tag,
                                                    uint64_t tag_length, bool immunity, uint64_t offset,
                                                    uint64_t length, uint64_t *stored_length, bool *corrupt);
errstack_t *dun_store_stream_handle_seek(dun_store_stream_handle_t *stream, log_t *log, uint64_t offset);
errstack_t *dun_store_stream_handle_tell(dun_store_stream_handle_t *stream, uint64_t *position);
errstack_t *dun_store_stream_handle_get_maximum(dun_store_stream_handle_t *stream, uint64_t *length);
errstack_t *dun_store_stream_handle_finish_parsed(dun_store_stream_handle_t *stream, log_t *log);
errstack_t *dun_store_stream_handle_cancel(dun_store_stream_handle_t *stream, log_t *log);
bool dun_store_stream_handle_supports_tag_and_finish(const dun_store_stream_handle_t *stream);
// Tags hold the store's tag width.
errstack_t *dun_store_stream_handle_get_tag(dun_store_stream_handle_t *stream, log_t *log, void *tag);
errstack_t *dun_store_stream_handle_finish(dun_store_stream_handle_t *stream, log_t *log, void *tag);
errstack_t *dun_store_stream_handle_get_operation_statistics(dun_store_stream_handle_t *stream,
                                                             dun_statistics_operation_t *record);
bool dun_store_stream_handle_is_finished(const dun_store_stream_handle_t *stream);
void dun_store_stream_handle_get_link_statistics(const dun_store_stream_handle_t *stream,
                                                 dun_store_link_statistics_t *record);
// What a differencing stream exchanged with the server so far (dun_dnp4_client_get_counts);
// false, with nothing filled, for a stream without differencing.
bool dun_store_stream_handle_get_dnp4_counts(const dun_store_stream_handle_t *stream,
                                             dun_dnp4_client_counts_t *counts);
int32_t dun_store_stream_handle_is_colocated(const dun_store_stream_handle_t *stream);
// Frees the stream; a local stream not finished is abandoned.
errstack_t *dun_store_stream_handle_destroy(dun_store_stream_handle_t *stream, log_t *log);
void dun_store_stream_handle_check(const dun_store_stream_handle_t *stream);
