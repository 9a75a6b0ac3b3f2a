// dunmere/lib/dun_blob_parser.h: the BLOB parser turns the byte stream of a BLOB, handed in
// buffer by buffer, into parsed blocklets: it cuts the data with the store's parse function,
// hashes it with the store's signature, and, with filtering on, lifts the meta data that the
// data filters find out of the stream into meta-data blocklets of their own, so that the data
// blocklets do not depend on the meta data interleaved with them.
//
// Calling order for one stream: create; for each buffer: set_offset (the BLOB offset of its
// new bytes), parse, next until false, finish; destroy at the end. The last data blocklet of a
// buffer is normally held back: finish says how many bytes from the start of the buffer were
// consumed, and the caller presents the rest again at the front of the next buffer (its
// carried-over part), so that cut points do not depend on how the stream was split.
//
// Data blocklets point into the caller's buffer or the parser's filtered buffer and stay valid
// until the next parse; meta-data blocklets own their bytes until the next parse. One thread
// drives a parser; the cutting and hashing happen inside parse on the caller's thread.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_parsed_blocklet.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct array array_t;
typedef struct rope rope_t;
typedef struct sgf sgf_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct blocklets blocklets_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_master_filter dun_master_filter_t;
typedef struct dun_pattern_blocklet_matcher dun_pattern_blocklet_matcher_t;

enum : uint32_t {
    DUN_BLOB_PARSER_GUARD_HEAD = 0xE4761C9A,
    DUN_BLOB_PARSER_GUARD_TAIL = 0x88D534BA,
    DUN_BLOB_PARSER_DEAD_HEAD = 0x1B89E365,
    DUN_BLOB_PARSER_DEAD_TAIL = 0x772ACB45,
    DUN_BLOB_PARSER_HASH_BLOCK_COUNT = 64,
    DUN_BLOB_PARSER_MINIMUM_LOCATIONS = 512,
};

typedef struct dun_blob_parser {
    uint32_t head_guard;
    log_t *log;
    uint64_t maximum_length;             // MaximumBlockletLength
    uint64_t minimum_filter_length;      // MinimumFilterBlockletLength: 0 turns forced boundaries off
    uint64_t hash_width;
    blocklets_t *blocklets;              // type 0, hash block count 64
    const dun_pattern_blocklet_matcher_t *matcher;   // not owned, may be NULL
    uint32_t next_blocklet;              // next data blocklet to take from the blocklets object
    uint64_t position;                   // BLOB offset of the next new data
    uint64_t end;                        // highest position reached
    uint8_t filtering;                   // unless the filter type is 1
    // With filtering only, down to the signature:
    dun_master_filter_t *master;
    uint8_t *filtered;                   // user data with the meta-data regions taken out
    uint64_t filtered_size;
    array_t *meta_blocklets;             // of dun_parsed_blocklet_t, each owning its data
    uint64_t watermark;                  // one past the BLOB offset of the last region packed
    uint64_t meta_returned;
    uint64_t data_returned;              // data blocklets and fillers accepted since the parse
    uint8_t outstanding;                 // from a parse until next has reported the end
    array_t *locations;                  // of dun_filter_location_t, relative to the buffer
    uint64_t location_cursor;            // first location not yet attributed
    array_t *boundaries;                 // of u64, forced boundaries in filtered offsets
    sgf_t *signature;                    // hashes meta-data blocklets
    const uint8_t *data_base;            // what the data blocklets were cut from
    uint64_t taken;
    uint64_t data_end;
    uint64_t buffer_end;                 // carried-over plus new bytes
    uint8_t final;
    uint64_t returned_length;
    uint64_t consumed;                   // unfiltered bytes of the accepted blocklets and fillers
    uint8_t detected_type;               // 1 until the first meta-data record is packed
    uint8_t verify_patterns;
    uint32_t tail_guard;
} dun_blob_parser_t;

// Code 10009 when the blocklets object cannot be made. The parse function object is the
// caller's and must outlive the parser; the context text goes to the data filters.
errstack_t *dun_blob_parser_create(const dun_settings_t *settings, blocklet_parser_t *parse_function,
                                   const dun_pattern_blocklet_matcher_t *matcher, uint8_t verify_patterns,
                                   log_t *log, uint8_t filter_type, const rope_t *context, dun_blob_parser_t **out);
// The same, with `hash_threads` threads that hash the blocklets while parse goes on cutting
// (0: parse hashes them itself). With threads, next waits for each blocklet's digest, and the
// bytes handed to parse must stay unchanged until dun_blob_parser_wait returns: the blocklet
// that finish holds back is hashed as well.
errstack_t *dun_blob_parser_create_hashing(const dun_settings_t *settings, blocklet_parser_t *parse_function,
                                           const dun_pattern_blocklet_matcher_t *matcher, uint8_t verify_patterns,
                                           log_t *log, uint8_t filter_type, const rope_t *context,
                                           uint32_t hash_threads, dun_blob_parser_t **out);
// Buffers of at least two segments of `segment` bytes are cut in segments at once on up to
// `threads` threads beside the parsing one, at the cut points of one pass; the threads started.
uint32_t dun_blob_parser_set_cut_threads(dun_blob_parser_t *parser, uint32_t threads, uint64_t segment);
// Parses the first carried + fresh bytes of the buffer: `carried` bytes presented again, then
// `fresh` new bytes. Fails only when the filtered buffer cannot be allocated (code 10008).
errstack_t *dun_blob_parser_parse(dun_blob_parser_t *parser, const void *buffer, uint64_t carried, uint64_t fresh,
                                  uint8_t final);
// The next parsed blocklet of the last parse: meta-data blocklets first; false at the end.
bool dun_blob_parser_next(dun_blob_parser_t *parser, dun_parsed_blocklet_t *out);
// The bytes consumed from the start of the buffer.
uint64_t dun_blob_parser_finish(dun_blob_parser_t *parser);
// Whether blocklets of the last parse lie in the parser's own memory (meta-data blocklets, or
// data moved into the filtered buffer): the next parse frees or overwrites it.
bool dun_blob_parser_holds_blocklets(const dun_blob_parser_t *parser);
// A BLOB offset that does not continue the stream resets the filtering there.
void dun_blob_parser_set_offset(dun_blob_parser_t *parser, uint64_t offset);
uint64_t dun_blob_parser_get_offset(const dun_blob_parser_t *parser);
uint64_t dun_blob_parser_get_end(dun_blob_parser_t *parser);
uint8_t dun_blob_parser_get_filter_type(const dun_blob_parser_t *parser);   // 1: none detected
void dun_blob_parser_wait(dun_blob_parser_t *parser);
// From MaximumBlockletLength L: (L, 0) when L < 20, else (3L - 38, 2L - 38). The store needs a
// buffer of at least the first.
void dun_blob_parser_buffer_lengths(const dun_settings_t *settings, uint64_t *first, uint64_t *second);
void dun_blob_parser_destroy(dun_blob_parser_t *parser);
void dun_blob_parser_check(const dun_blob_parser_t *parser, uint32_t depth);
