// lib_trelmoor_c/lzjb.h: LZJB, the store's default compression: a small Lempel-Ziv coder
// with a 4096-entry table, fast on both sides.
//
// Stream: groups of up to eight items, each group led by a copy-map byte whose bits, least
// significant first, say whether the item is a literal byte (0) or a two-byte match (1). A
// match is (length - 3) * 4 + (offset >> 8), then offset & 0xFF: lengths 3 .. 66, offsets
// 1 .. 1023 bytes back from the current output position.
#pragma once
#include <stdbool.h>
#include <stdint.h>

enum : uint32_t {
    LZJB_MATCH_MIN = 3,
    LZJB_MATCH_MAX = 66,
    LZJB_OFFSET_MASK = 1023,
    LZJB_TABLE_SIZE = 4096,
    LZJB_PAST_SKIP_MAX = 8,
    LZJB_PREFIX_MAX = 8,
};

// The stream's length, or n when the room ran out first (no gain), as it does for an input of
// 2^39 bytes or more.
uint64_t lzjb_compress(const void *source, uint64_t n, void *destination, uint64_t room);
// lzjb_compress of the `prefix_length` bytes at `prefix` (at most LZJB_PREFIX_MAX) followed by
// the n bytes at `source`, the same stream, without copying them together: only the first
// 2 KiB are. Its length, or prefix_length + n when the room ran out first (or for a longer
// prefix).
uint64_t lzjb_compress_after(const void *prefix, unsigned prefix_length, const void *source, uint64_t n,
                             void *destination, uint64_t room);
// Expands a stream into exactly `length` bytes; false for a stream that is malformed, reaches
// before the output's start or does not produce exactly `length` bytes. A stream at least
// `length` bytes long is the data itself.
bool lzjb_decompress(const void *source, uint64_t source_length, void *destination, uint64_t length);
// lzjb_decompress without keeping the first `skip` bytes (at most LZJB_PAST_SKIP_MAX) of the
// `length`: destination receives the length - skip bytes after them and needs no room for
// the skipped ones. The same verdicts; false as well for a skip out of bounds.
bool lzjb_decompress_past(const void *source, uint64_t source_length, void *destination, uint64_t length,
                          uint64_t skip);
// Where lzjb_recut cut a stream: the new stream is the head it wrote, the source's bytes
// [resume, tail) as they stand, then the tail it wrote.
typedef struct lzjb_recut {
    uint64_t head_length;
    uint64_t resume;
    uint64_t tail;
    uint64_t tail_length;
    bool whole;   // the new stream's last group is whole: another stream may follow in one body
} lzjb_recut_t;

// The same data as a stream that expands to `length` bytes less its first `skip` (at most
// LZJB_PAST_SKIP_MAX), made without expanding it and without writing its middle anew. Its head's
// items are written anew (at most `head_room` bytes at `head`): those that reach into the skipped
// bytes as literals or shorter matches, matches cut where the groups are to fall in step with
// the stream's, until they are in step past the reach of the skipped bytes. From there the
// stream stands as it is; with a `tail` (at most `tail_room` bytes), its last groups are written
// again with matches cut so that its last group is whole, when the last groups hold enough
// matches to cut (cut->whole says; without, the stream's own end stands), and a short stream
// that would not end whole so is written again whole into the tail's room (no head or middle). False when the stream
// is the data itself, is malformed where it was read, was walked whole and does not make exactly
// `length` bytes, or the head's room ran out. The middle is not read: a stream malformed there
// makes a new stream as malformed, which the decoder refuses.
bool lzjb_recut(const void *source, uint64_t source_length, uint64_t length, uint64_t skip, void *head,
                uint64_t head_room, void *tail, uint64_t tail_room, lzjb_recut_t *cut);
// For each byte: rotate the sum right by one bit and add the byte. Empty input gives 0.
uint32_t lzjb_sum(const void *data, uint64_t length);
