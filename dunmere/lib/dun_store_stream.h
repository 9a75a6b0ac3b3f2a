// dunmere/lib/dun_store_stream.h: the local pool's store stream, which turns the bytes a caller
// writes into one new BLOB. The BLOB parser cuts the bytes into blocklets, the tag calculator
// follows them and the parsed store deduplicates and stores them. Only bytes that do not yet
// form whole blocklets are kept: with nothing pending, a write is parsed straight from the
// caller's bytes.
//
// Writes need not be contiguous: a write at another offset stores what came before and moves
// the parser and the parsed store. A range of another BLOB can be written by reference through
// the stitch master. Before the tag is computed every hole left behind is filled
// with zero pattern blocklets, which cost no I/O. Once the tag is computed writes are refused.
//
// A stream's BLOB ends at DUN_STORE_STREAM_LENGTH_LIMIT at most: a seek past it, and a write
// or stitch whose end would pass it (or not fit in 64 bits), is refused with code 8 before it
// changes anything, and the stream goes on. Filling the holes stops with 10017 when the process
// or the session the stream serves ends (a store server's client gone or told to terminate).
//
// A stream is used by one thread at a time and has no lock.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct sgf sgf_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_blob_tree dun_blob_tree_t;
typedef struct dun_blob_parser dun_blob_parser_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct dun_session_handle dun_session_handle_t;
typedef struct dun_store_parsed dun_store_parsed_t;
typedef struct dun_store_parsed_handle dun_store_parsed_handle_t;
typedef struct dun_tag_calculator dun_tag_calculator_t;
typedef struct dun_stitch_master dun_stitch_master_t;
typedef struct dun_statistics_operation dun_statistics_operation_t;

// 16 TiB: far above any BLOB a client makes (the plug-in's are 256 MiB), and small enough that
// the holes a stream may leave are filled in bounded time.
enum : uint64_t { DUN_STORE_STREAM_LENGTH_LIMIT = uint64_t{1} << 44 };

enum : uint32_t {
    DUN_STORE_STREAM_GUARD_HEAD = 0xD000E012,
    DUN_STORE_STREAM_GUARD_TAIL = 0xEF0304C0,
    DUN_STORE_STREAM_DEAD_HEAD = 0x2FFF1FED,
    DUN_STORE_STREAM_DEAD_TAIL = 0x10FCFB3F,
};

typedef struct dun_store_stream {
    uint32_t head_guard;
    dun_session_handle_t *session;          // local; not owned
    dun_dunmere_t *pool;
    dun_store_filter_options_t parser_options;   // a copy; the stream itself reads the shift
    dun_store_parsed_handle_t *parsed_handle;    // the session's parsed store; owned
    dun_store_parsed_t *parsed;             // the engine store behind it
    blocklet_parser_t *parse_function;      // owned
    dun_blob_parser_t *parser;              // owned
    bool unstored;                          // the last unbuffered write left bytes with the caller
    dun_blob_tree_t *blob_tree;             // the pool's
    int64_t tag_type;                       // BLOBTag
    uint8_t *buffer;                        // written, not parsed yet; owned
    uint64_t buffer_length;
    uint64_t buffer_capacity;
    trm_observe_t *observe;                 // or NULL
    sgf_t *signature;                       // hashes the hole fills
    uint8_t *zero_buffer;                   // maximum blocklet length zero bytes, from the first hole
    bool error_state;
    bool verify_by_data;                    // the store option: holes cannot be filled
    bool has_tag;
    dun_blob_tag_t tag;                     // kept once computed
    uint64_t requested_offset;              // of the caller's next write
    uint64_t current_offset;                // where the stream's input stands
    uint64_t maximum_blocklet_length;
    dun_tag_calculator_t *tag_calculator;   // owned
    uint64_t bytes_copied;                  // into the buffer, for the figures
    dun_stitch_master_t *stitch_master;     // exactly when the tag type is not Hash; owned
    uint32_t tail_guard;
} dun_store_stream_t;

void dun_store_stream_check(const dun_store_stream_t *stream);
// Code 8 when `length` bytes at `offset` would end past DUN_STORE_STREAM_LENGTH_LIMIT (also
// for whatever else writes a new BLOB at a peer's offsets).
errstack_t *dun_store_stream_check_end(uint64_t offset, uint64_t length);

// A local session handle only. Parser options NULL: unfiltered, no shift; store options NULL:
// the defaults. With an observe object the stream publishes "Stream Type", "Length", "Offset".
errstack_t *dun_store_stream_create(dun_session_handle_t *session, log_t *log,
                                    const dun_store_filter_options_t *parser_options,
                                    const dun_store_options_t *store_options, trm_observe_t *observe,
                                    dun_store_stream_t **out);
// Writes `length` bytes at the requested offset; what cannot be parsed yet is kept.
errstack_t *dun_store_stream_write_buffered(dun_store_stream_t *stream, log_t *log, const void *data, uint64_t length,
                                            bool final);
// Writes without buffering: `data` holds `offset` bytes the caller kept from its last write,
// then `length` new ones. *taken: how many from the start were stored; the caller keeps the
// rest and passes them again in front of its next new bytes (or as final). The new bytes are
// shifted in place when the stream shifts data.
errstack_t *dun_store_stream_write(dun_store_stream_t *stream, log_t *log, void *data, uint64_t offset,
                                   uint64_t length, bool final, uint64_t *taken);
// Writes [source offset, + length) of the BLOB `source_tag` at the requested offset by
// reference (length 0: the rest of the source); *written: the bytes it adds. With
// `allow_corrupt` a source flagged corrupt is taken and *corrupt tells so. Refused (7) after
// the tag, with the Hash tag and with a data shift.
errstack_t *dun_store_stream_write_blob_range(dun_store_stream_t *stream, log_t *log, const dun_blob_tag_t *source_tag,
                                              bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                              uint64_t *written, bool *corrupt);
// Code 8 for an offset past DUN_STORE_STREAM_LENGTH_LIMIT; the requested offset stays.
errstack_t *dun_store_stream_seek(dun_store_stream_t *stream, uint64_t offset);
uint64_t dun_store_stream_tell(const dun_store_stream_t *stream);
// The largest of the parser's end, the parsed store's maximum and the end of the deferred
// stitches.
uint64_t dun_store_stream_get_length(dun_store_stream_t *stream);
// Stores what is pending, fills the holes and computes the tag; later calls return it again.
errstack_t *dun_store_stream_get_tag(dun_store_stream_t *stream, log_t *log, dun_blob_tag_t *tag);
// Writes the BLOB under its tag (returned in *tag, may be NULL) and logs one summary line when
// the pool logs per BLOB.
errstack_t *dun_store_stream_finish(dun_store_stream_t *stream, log_t *log, dun_blob_tag_t *tag);
errstack_t *dun_store_stream_cancel(dun_store_stream_t *stream, log_t *log);
// Hands the parsed store's clusters back.
errstack_t *dun_store_stream_release(dun_store_stream_t *stream, log_t *log);
void dun_store_stream_get_statistics(const dun_store_stream_t *stream, dun_statistics_operation_t *record);
bool dun_store_stream_is_done(const dun_store_stream_t *stream);
bool dun_store_stream_in_error(const dun_store_stream_t *stream);
// An error only from the observer's removal.
errstack_t *dun_store_stream_destroy(dun_store_stream_t *stream, log_t *log);
