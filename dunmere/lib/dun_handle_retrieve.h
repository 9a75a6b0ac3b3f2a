// dunmere/lib/dun_handle_retrieve.h: a BLOB, or a range of it, written into a file through a
// session handle, local or remote alike. Reading from the store and writing the file overlap:
// a write thread drains one large buffer while the caller's thread fills the other. A whole
// BLOB retrieve can check what it wrote against the BLOB's tag with a hash thread. The path
// "-" is standard output.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct trm_observe trm_observe_t;
typedef struct file_object file_object_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_statistics dun_statistics_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_retrieve_stream_handle dun_retrieve_stream_handle_t;

// A file of the caller's, and how to reach it.
typedef struct dun_file_description {
    const char *path;   // "-": standard input (store) or output (retrieve)
    uint64_t offset;    // where in the file the data starts
    uint64_t length;    // store only: how many bytes; 0 up to the end of the file
    uint32_t unit;      // the file's block unit (buffers are multiples of it); 0 counts as 512
    bool direct;        // direct I/O when the offset and the length are multiples of 512
    bool socket;        // the path may be a socket or a pipe
    bool trim;          // retrieve only: cut a longer existing file after the range written
    const rope_t *area; // when set: the path must lie inside this directory and is opened there
                        // without following a link (dun_file_area_open); "-" is then no console
} dun_file_description_t;

typedef struct dun_handle_retrieve_context {
    dun_retrieve_stream_handle_t *stream;
    log_t *log;
    dun_statistics_t *statistics;
    dun_settings_t *settings;   // the store's
    uint8_t *tag;               // a copy
    uint64_t tag_length;
} dun_handle_retrieve_context_t;

// The first step of both retrieves: a retrieve stream of the tag. Free with
// dun_handle_retrieve_close.
errstack_t *dun_handle_retrieve_open(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                     const void *tag, uint64_t tag_length, trm_observe_t *observer,
                                     dun_handle_retrieve_context_t **out);
// Finishes the stream and frees the context; the finish's error is the result.
errstack_t *dun_handle_retrieve_close(dun_handle_retrieve_context_t *context);
// Opens (creates) the destination for `count` bytes at the description's offset: cut after
// offset + count when it asks to trim, positioned at the offset.
errstack_t *dun_handle_retrieve_open_destination(dun_handle_retrieve_context_t *context,
                                                 const dun_file_description_t *file, uint64_t count,
                                                 file_object_t **out);

// The whole BLOB into the file; with `check`, and when the store's tags are the hash of the
// content, the data is hashed as it goes and compared with the tag at the end (error 6
// "Final hash check failed." when they differ).
errstack_t *dun_handle_retrieve_file(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                     const void *tag, uint64_t tag_length, const dun_file_description_t *file,
                                     bool check, trm_observe_t *observer);
// `count` bytes of the BLOB from `blob_offset` (cut to the BLOB's end) into the file.
errstack_t *dun_handle_retrieve_file_range(dun_session_handle_t *session, log_t *log, dun_statistics_t *statistics,
                                           const void *tag, uint64_t tag_length, const dun_file_description_t *file,
                                           uint64_t blob_offset, uint64_t count, trm_observe_t *observer);

// Shared with the file store: opens `file->path` ("-": the console `console`) with `flags`,
// adding direct I/O when asked and both the offset and `count` are multiples of 512 (a file
// system that refuses direct I/O is opened buffered), and the socket flag when allowed.
errstack_t *dun_handle_file_open(dun_statistics_t *statistics, log_t *log, const dun_file_description_t *file,
                                 uint32_t flags, uint64_t count, int console, file_object_t **out);
// Closes what dun_handle_file_open opened (the console is left open).
errstack_t *dun_handle_file_close(log_t *log, const dun_file_description_t *file, file_object_t *handle);
