// dunmere/lib/dun_dnp4_client.h: the writing half of a deduplicated store over the network
// (DNP4). The client stream cuts the caller's data into blocklets with the store's parser,
// offers their hashes to the server in menus, sends the data of only the blocklets the
// server asks for (compressed when that pays), and checks the BLOB tag the server reports.
//
// It runs over the transaction of one client connection and keeps one menu in flight: after
// each menu it serves the server's blocklet requests, then waits for the menu reply before
// offering more. Menu blocklets point into the stream's buffer; the buffer only moves when
// no menu is in flight.
//
// The last menu of a data write is finished by a thread of the stream (the exchange): it
// serves that menu's requests and reads its reply while the caller's thread returns and
// takes, cuts and hashes the next write. Everything that touches the connection waits for
// the exchange first, so the bytes on the wire are those of one thread; an error of the
// exchange is returned by the caller's next call (a write, finish, tag, stitch or abort).
// The next write goes behind the uncut bytes, or into a second buffer of at most
// `spare_limit` bytes; one that fits neither waits for the menu in flight.
// While a menu is in flight its counters and the tag belong to the exchange.
//
// The caller's thread cuts each write, a large one in segments at once with threads of the
// stream that cut the other segments (the cut points those of one pass); the blocklets' MD5
// runs on a hashing thread or two of the stream meanwhile, and the write waits for the last
// digest before the bytes move. With
// the data filters on, a write whose parse would free or overwrite what the menu in flight
// points at (meta data, data moved together) waits for that menu first.
//
// Compression is the costly part of serving a request, so the requested blocklets are
// compressed by a few worker threads of the stream and by the thread that writes the replies
// in request order: when the next reply's blocklet is not ready, that thread compresses the
// next one no worker has taken rather than sleep, and waits only when the workers hold all it
// could take. The workers touch only the menu, the buffer (both read-only while a request is
// served) and their own slots; an error of theirs is handed to the writing thread and returned
// from there.
//
// A caller may hand its buffer over instead of having its bytes copied
// (dun_dnp4_client_write_handed): the stream cuts them where they lie, with the uncut bytes of
// the write before put in front of them, and gives the memory back through the caller's
// release function once no menu points into it, always on the caller's thread, inside one of
// the stream's calls. A handed write is cut and offered by the stream's feeder thread while
// the caller's call returns and it fills its next buffer; the caller's next call waits for
// it, and an error of it is returned by the caller's next call that returns errors.
//
// Wrong calls (a write in the wrong state, a destroy of an active stream) are assertions;
// anything the server sends that does not fit is error 10031 and ends the stream (failed).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct sgf sgf_t;
typedef struct transaction transaction_t;
typedef struct blocklet_parser blocklet_parser_t;
typedef struct dun_blob_parser dun_blob_parser_t;
typedef struct dun_client dun_client_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_dnp4_compressor dun_dnp4_compressor_t;
typedef struct dun_dnp4_exchange dun_dnp4_exchange_t;
typedef struct dun_dnp4_feeder dun_dnp4_feeder_t;

// Gives back memory handed to a stream.
typedef void (*dun_handed_release_fn)(void *memory, void *user);
typedef struct dun_handed_memory {
    void *memory;                    // NULL: none
    dun_handed_release_fn release;
    void *user;
} dun_handed_memory_t;

// Write types.
enum : uint32_t {
    DUN_DNP4_WRITE_DATA = 0x0B932817,
    DUN_DNP4_WRITE_FINISH = 0x093B863D,      // the last data; the stream is finished afterwards
    DUN_DNP4_WRITE_TAG = 0x0DBA0B05,         // no data: cut everything buffered and tag the stream
    DUN_DNP4_WRITE_PARSE_ALL = 0x0EBBA8B1,   // no data: cut and offer everything, stay active
};

// States.
enum : uint32_t {
    DUN_DNP4_CLIENT_CREATED = 0,
    DUN_DNP4_CLIENT_ACTIVE = 1,
    DUN_DNP4_CLIENT_CANCELLED = 2,
    DUN_DNP4_CLIENT_FAILED = 3,
    DUN_DNP4_CLIENT_TAGGED = 4,
    DUN_DNP4_CLIENT_FINISHED = 5,
};

enum : uint32_t {
    DUN_DNP4_CLIENT_MENU_COUNT = 1024,        // blocklets a menu holds until the server names another count
    DUN_DNP4_CLIENT_PENDING_COUNT = 6,
    DUN_DNP4_CLIENT_HEADER_KIND = 2,
    DUN_DNP4_CLIENT_ANSWER_LIMIT = 128,       // the longest channel-0 answer taken from a server
    DUN_DNP4_CLIENT_COMPRESSION_THREADS = 8,  // the most worker threads a stream compresses on
    DUN_DNP4_CLIENT_HASH_THREADS = 2,         // the most threads that hash a stream's blocklets
    DUN_DNP4_CLIENT_CUT_THREADS = 7,          // the most threads that cut segments of a write at once
};

// The least bytes of a segment a write is cut in on those threads.
constexpr uint64_t DUN_DNP4_CLIENT_CUT_SEGMENT = uint64_t{1} << 20;

// The most the spare buffer holds: a write that would need more while a menu is in flight
// waits for that menu instead (and goes behind the uncut bytes of the one buffer).
constexpr uint64_t DUN_DNP4_CLIENT_SPARE_LIMIT = uint64_t{24} << 20;

typedef struct dun_dnp4_client {
    dun_blob_parser_t *blob_parser;
    uint8_t *buffer;               // accepted bytes not yet cut
    uint64_t capacity;
    uint64_t fill;
    uint64_t requested;            // blocklets the server asked for
    uint64_t blocklet_requests;
    uint64_t blocklet_replies;
    uint64_t offered;              // blocklets offered, over all menus
    uint64_t menus;                // menu requests sent, stitch requests included
    uint64_t menu_replies;
    uint64_t stitch_requests;
    uint64_t stitch_replies;
    dun_client_t *client;          // not owned
    blocklet_parser_t *blocklet_parser;
    sgf_t *signature;              // running hash for a tag computed here; NULL for sequence tags
    dun_blob_tag_t *tag;           // the BLOB tag once known
    uint64_t stream_length;        // bytes accepted plus the lengths stitches added
    uint64_t tag_kind;             // BLOBTag: 0 hash of the data, 1 hash of the hashes, 2 sequence
    uint64_t tag_width;
    uint32_t state;
    bool skip_compression;
    uint64_t shift;                // 16-bit addend applied to the data
    log_t *log;
    uint32_t menu_count;
    uint32_t compression;          // compression function for blocklets; 0 for none
    uint32_t header_kind;          // compression header form of compressed blocklets
    block_t *work_block;           // a blocklet behind its 4-byte length, for compression
    block_t *compressed_block;
    uint32_t version;              // the agreed DNP4 version
    dun_statistics_operation_t statistics;   // the last counters the server sent
    bool stitched;                 // a stitch added data this stream did not hash itself
    dun_parsed_blocklet_t *menu;   // the blocklets of the menu being collected
    uint64_t menu_fill;
    uint64_t menu_capacity;
    dun_parsed_blocklet_t *flight; // the blocklets of the menu in flight (swapped with the menu)
    uint64_t flight_fill;
    uint64_t flight_capacity;
    uint64_t start;                // the buffer's bytes before this are cut (moved out when no menu is in flight)
    uint8_t *spare;                // the other buffer: a write that does not fit behind a menu in flight goes there
    uint64_t spare_capacity;
    uint64_t spare_limit;          // the most the spare may hold (DUN_DNP4_CLIENT_SPARE_LIMIT when created)
    const uint8_t *flight_buffer;  // the buffer the last menu offered points into
    // Worker threads that compress requested blocklets: one for each processor the process may
    // run on but one, at most DUN_DNP4_CLIENT_COMPRESSION_THREADS, when the stream is created;
    // 0 compresses on the caller's thread. Read at the first request that compresses, when the
    // workers start.
    uint32_t compression_threads;
    dun_dnp4_compressor_t *compressor;   // the workers and their slots, once started
    uint64_t *wanted;                    // menu indexes of the blocklets a request is answered with
    uint64_t wanted_capacity;
    // 1: the last menu of a data write is finished by the exchange thread (1 when the stream
    // is created in a process that may run on more than one processor); 0: on the caller's
    // thread. Read when the exchange would start.
    uint32_t exchange_threads;
    dun_dnp4_exchange_t *exchange;       // the exchange thread, once started
    // Threads that hash the blocklets while the caller's thread cuts them: one for each
    // processor the process may run on but one, at most DUN_DNP4_CLIENT_HASH_THREADS; 0
    // hashes on the caller's thread. Set before the parser is made.
    uint32_t hash_threads;
    // Threads beside the caller's that cut segments of a large write at once: one for each
    // processor the process may run on but one, at most DUN_DNP4_CLIENT_CUT_THREADS; 0 cuts
    // on the caller's thread alone. Set after the parser is made.
    uint32_t cut_threads;
    // The handed memory the buffer lies in (none: the buffer is the stream's own, which waits
    // in `own` while a handed one is used).
    dun_handed_memory_t held;
    uint8_t *own;
    uint64_t own_capacity;
    // A handed memory that is no longer the buffer but that the menu in flight points into:
    // given back once that menu is done.
    dun_handed_memory_t retired;
    // 1: handed writes are cut and offered by the feeder thread while the caller goes on (1
    // when the stream is created in a process that may run on more than one processor); 0: on
    // the caller's thread. Read when the feeder would start.
    uint32_t feeder_threads;
    dun_dnp4_feeder_t *feeder;           // the feeder thread, once started
} dun_dnp4_client_t;

// The version exchange ("DNP4Server" on channel 0, the server's "DNP4Server_V<n>"), the server
// configuration and the choice of blocklet compression. `option_byte_1` and
// `skip_compression` are the store options of API flags 0x200 and 0x80;
// `skip_source_compression` sends every blocklet uncompressed. A failure after the session
// began aborts it; nothing is left to destroy then.
errstack_t *dun_dnp4_client_create(dun_client_t *client, uint8_t filter_mode, bool skip_compression,
                                   bool skip_source_compression, bool option_byte_1, uint64_t shift, log_t *log,
                                   uint64_t initial_buffer, dun_dnp4_client_t **out);
// Data (or NULL with a length of 0 for finish, tag and parse-all) and one of the write types.
errstack_t *dun_dnp4_client_write(dun_dnp4_client_t *stream, const void *data, uint64_t length, uint32_t type);
// Data the caller hands over: `length` bytes at `memory` + `headroom`, which the stream cuts
// where they lie, with the uncut bytes of the writes before copied into the headroom in front
// of them. The memory is the stream's from here on: it is given back through `release` (on
// this thread, in this or a later call of the stream, at the latest in its destroy), also
// when the stream copied the bytes instead (a shift to apply, or more uncut bytes than the
// headroom holds). On a failure the memory stays the caller's and nothing of the stream reads
// it any more; the bytes past the headroom are as they were. A write the feeder takes over
// has succeeded for the caller: its failure, if any, comes from the next call, and its memory
// goes back through `release` then.
errstack_t *dun_dnp4_client_write_handed(dun_dnp4_client_t *stream, void *memory, uint64_t headroom, uint64_t length,
                                         dun_handed_release_fn release, void *user);
// Offers everything buffered, then has the server append a range of another BLOB.
errstack_t *dun_dnp4_client_stitch(dun_dnp4_client_t *stream, const dun_blob_tag_t *source, uint32_t flags,
                                   uint64_t offset, uint64_t length, uint64_t *stitched_length, uint8_t *flag);
errstack_t *dun_dnp4_client_tag(dun_dnp4_client_t *stream);
// Nothing when the stream has already finished, been cancelled or failed.
errstack_t *dun_dnp4_client_finish(dun_dnp4_client_t *stream);
// Tag-width bytes.
void dun_dnp4_client_get_tag(const dun_dnp4_client_t *stream, void *destination);
bool dun_dnp4_client_has_tag(const dun_dnp4_client_t *stream);
errstack_t *dun_dnp4_client_abort(dun_dnp4_client_t *stream);
errstack_t *dun_dnp4_client_get_statistics(const dun_dnp4_client_t *stream, dun_statistics_operation_t *destination);
bool dun_dnp4_client_is_done(const dun_dnp4_client_t *stream);
bool dun_dnp4_client_is_active(const dun_dnp4_client_t *stream);
uint64_t dun_dnp4_client_get_length(const dun_dnp4_client_t *stream);

// What the stream exchanged with the server so far; each menu and each blocklet request is a
// wait for the server.
typedef struct dun_dnp4_client_counts {
    uint64_t stream_length;       // bytes accepted plus the lengths stitches added
    uint64_t menus;               // menu requests sent, stitch requests included
    uint64_t blocklet_requests;
    uint64_t offered;             // blocklets offered, over all menus
    uint64_t requested;           // blocklets the server asked for
} dun_dnp4_client_counts_t;
void dun_dnp4_client_get_counts(const dun_dnp4_client_t *stream, dun_dnp4_client_counts_t *counts);
void dun_dnp4_client_destroy(dun_dnp4_client_t *stream);

// The store's blocklet parser: the parse function of BlockletParser with its lengths.
blocklet_parser_t *dun_dnp4_blocklet_parser_from_settings(const dun_settings_t *settings);
// Waits for input without a time limit; when channel 6 then holds the server configuration it
// is read, otherwise the values stay 6, 1024 and 2.
errstack_t *dun_dnp4_client_read_server_config(transaction_t *transaction, uint32_t *pending, uint32_t *menu_count,
                                               uint32_t *header_kind);
// The server's channel-0 answer: "DNP4Server_V<n>" (letters in any case) gives n; "Cancelled"
// is 10017; any other text, or one longer than 128 bytes, is 10031.
errstack_t *dun_dnp4_read_server_version(transaction_t *transaction, uint16_t *version);
