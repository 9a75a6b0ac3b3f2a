// lib_trelmoor_c/transact_wire.h: a blocklet that goes on the wire as it rests in the store.
//
// A restore reads blocklets that the store keeps LZJB-compressed, or as they came because they
// did not compress. Over a channel whose parcels are LZJB blocks, such a blocklet goes as the
// payload of a parcel without being expanded and compressed again; the peer reads ordinary
// parcels and cannot tell. A reader that reads for the wire hands the sender a buffer of the
// bytes read and, beside it, the pieces: the blocklets in the buffer that are still in their
// stored form. Everything else in the buffer is the BLOB's bytes.
//
// Who decides what, once each:
// - Where a blocklet rests, the reader (the store's retrieve stream, dun_retrieve_stream.h)
//   offers it as a piece when the read takes the whole blocklet of a BLOB stored unfiltered,
//   and its stored block passes its own check (header, lengths, body checksum): then it is an
//   LZJB block of exactly the blocklet's bytes, cut past what the store keeps before them
//   without expanding it, or the bytes of a blocklet stored as it came. A block that fails
//   that check, and every other blocklet, comes as its bytes, checked against its hash.
// - Where it leaves, the sender (tr_write_wire, transact.h) sends a piece as a block when the
//   channel carries that form (an LZJB block on a channel compressed with LZJB, a stored block
//   on any compressed channel), the range sent holds it whole and it fits one parcel: pieces one
//   after another go in one parcel whose block joins theirs, LZJB pieces as long as each but the
//   last ends with a whole group. A piece it cannot send so it expands in place, and its bytes
//   go as bytes.
// Nothing between the two looks at a piece's form.
//
// The store keeps a compressed blocklet as a block whose data begins with the blocklet's length
// word, which the wire must not carry: the reader writes the block again with the head of its
// stream re-cut past that word and its last groups cut to end whole (compress_recut_past), the
// middle of its body as it rests, and the body's checksum carried over from the one reading
// that checks it. Every blocklet stored
// compressed that does not reach the wire so is counted by why (transact_wire_count).
#pragma once
#include <stdint.h>

// A piece stands for the blocklet's bytes [offset, offset + span) of the buffer read. From
// `offset` the buffer holds either an LZJB block (compress.h, header version 2) of those bytes,
// `block_length` long, the rest of the span unused, or the bytes themselves.
typedef struct transact_wire_piece {
    uint64_t offset;
    uint32_t span;
    uint32_t block_length;   // LZJB: the block's bytes; stored as it came: the span
    uint8_t lzjb;            // 1: an LZJB block; 0: the bytes as they came
    uint8_t whole;           // an LZJB block whose last group is whole: another's body may follow
} transact_wire_piece_t;

// Why a blocklet stored compressed went to the wire expanded, or as a block other than its own.
typedef enum transact_wire_reason {
    TRANSACT_WIRE_LINK_UNCOMPRESSED = 0,   // the channel carries no LZJB blocks
    TRANSACT_WIRE_RANGE_CUT,               // the range read or sent cuts the blocklet
    TRANSACT_WIRE_OVER_PARCEL,             // more data than one parcel's payload
    TRANSACT_WIRE_HEADER_VERSION,          // stored under another header version or algorithm
    TRANSACT_WIRE_NOT_RECUT,               // its head could not be re-cut into a smaller block
    TRANSACT_WIRE_REASONS
} transact_wire_reason_t;

// Counts, process-wide, `blocklets` blocklets of `bytes` data for a reason; any thread.
void transact_wire_count(transact_wire_reason_t reason, uint64_t blocklets, uint64_t bytes);
// The counts so far for a reason: blocklets, and their data's bytes in *bytes (when asked).
uint64_t transact_wire_counted(transact_wire_reason_t reason, uint64_t *bytes);
