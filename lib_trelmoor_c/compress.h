// lib_trelmoor_c/compress.h: the compression front end. Every compressed block in the system (a
// blocklet on the wire or in a cluster, a parcel of the transaction layer) is a 32-byte header
// followed by a body; this module numbers and names the algorithms, writes and checks blocks,
// and dispatches to each algorithm's encoder and decoder.
//
// Encoding never fails for want of gain: when an algorithm does not make the data smaller the
// data is stored unchanged behind the same header. Size an encoding destination as the data
// length + 32 (the stored form always fits then) and a decoding destination as the
// uncompressed length. Nothing here allocates; a failure may leave partial output behind.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct errstack errstack_t;

// Algorithm numbers, as the algorithm byte of a block and the bits of a compression set carry
// them. LZ (5), Playback LZ (8) and Unknown (11) can be neither written nor read.
enum : uint32_t {
    COMPRESS_NONE = 0,
    COMPRESS_RLC = 1,
    COMPRESS_GZIP = 2,
    COMPRESS_BZIP2 = 3,
    COMPRESS_FAST_GZIP = 4,
    COMPRESS_LZ = 5,
    COMPRESS_NULL = 6,
    COMPRESS_LZ_JB = 7,
    COMPRESS_PLAYBACK_LZ = 8,
    COMPRESS_TOOFAST = 9,
    COMPRESS_PLAYBACK_LZ_JB = 10,
    // The highest algorithm number there is: compression sets, the settings' range and the
    // checks of stored and offered algorithms all go by it, and the front end's table has an
    // entry for each number up to it, then Unknown's.
    COMPRESS_HIGHEST = COMPRESS_PLAYBACK_LZ_JB,
    COMPRESS_UNKNOWN = COMPRESS_HIGHEST + 1,
    COMPRESS_DEFAULT = COMPRESS_LZ_JB,   // the store's CompressionFunction
};

// Error-stack codes of the front end.
enum : int32_t {
    COMPRESS_ERROR_CORRUPT = 1,     // the block is corrupt
    COMPRESS_ERROR_DECODER = 2,     // the body checksum vouched for the body, yet decoding failed
    COMPRESS_ERROR_SPACE = 3,       // a destination is too small
    COMPRESS_ERROR_HEADER = 4,      // not a recognised header
    COMPRESS_ERROR_ALGORITHM = 5,   // the algorithm cannot be decoded here
};

enum : uint64_t {
    COMPRESS_HEADER_BYTES = 32,
};

// Start-up and its undoing: there is nothing to set up.
errstack_t *compress_initialise(void);
void compress_finalise(void);

// Numbering and names
const char *compress_type_name(uint32_t algorithm);          // NULL for 5, 8 and 11 up
const char *compress_type_description(uint32_t algorithm);   // NULL above 11
uint32_t compress_type_from_name(const char *name);          // any case; 11 when unknown
bool compress_type_is_unusable(uint32_t algorithm);          // 5, 8 and 11
bool compress_type_is_usable(uint32_t algorithm);
const char *cf_none_name(void);
const char *cf_none_description(void);

// Blocks
//
// Writes one block of `algorithm` (0 or above 11: stored) with header `version` (2 or 3).
errstack_t *compress_encode(uint32_t algorithm, uint32_t version, const void *source, uint64_t source_length,
                            void *destination, uint64_t destination_size, uint64_t *block_length);
// compress_encode of the `prefix_length` bytes at `prefix` (at most 8) followed by the
// source's, the same block, without copying them together (lzjb_compress_after): for LZJB
// alone; any other algorithm is refused with COMPRESS_ERROR_ALGORITHM before anything is
// written.
errstack_t *compress_encode_after(uint32_t algorithm, uint32_t version, const void *prefix, uint64_t prefix_length,
                                  const void *source, uint64_t source_length, void *destination,
                                  uint64_t destination_size, uint64_t *block_length);
// Checks and expands one block; *data_length is the uncompressed length. Bytes after the
// body are ignored.
errstack_t *compress_decode(const void *block, uint64_t block_length, void *destination, uint64_t destination_size,
                            uint64_t *data_length);
// compress_decode without keeping the data's first `skip` bytes (at most 8): destination
// receives the data after them, destination_size and *data_length count those only. For
// LZJB blocks alone, without a checksum of the uncompressed data: any other block is refused
// with COMPRESS_ERROR_ALGORITHM before anything is written (compress_decode takes it).
errstack_t *compress_decode_past(const void *block, uint64_t block_length, uint64_t skip, void *destination,
                                 uint64_t destination_size, uint64_t *data_length);
// A stored LZJB block, checked as compress_check_block checks it against `expected_length`,
// written again for the data past its first `skip` bytes (at most 8) without expanding it and
// without writing its middle anew (lzjb_recut): header version 2, the head of its stream
// re-cut, the middle of the stored body as it stands, and its last groups cut so that its last
// group is whole when they can be (*whole: then the body of another such block may follow it,
// compress_join_header). A block smaller than the data it holds. The stored body is read once,
// for its check, and the new body's checksum is carried over from that reading. The check's own
// errors for a block that fails it (COMPRESS_ERROR_CORRUPT and its texts); then
// COMPRESS_ERROR_ALGORITHM for any block but a version-2 LZJB one without a checksum of its data,
// COMPRESS_ERROR_SPACE when its head cannot be re-cut or the result would not be smaller than its
// data or fit destination_size. Nothing is expanded either way.
errstack_t *compress_recut_past(const void *block, uint64_t block_length, uint64_t expected_length, uint64_t skip,
                                void *destination, uint64_t destination_size, uint64_t *new_length, bool *whole);
// The header (version 2) of one LZJB block whose body is the bodies of `count` blocks that
// compress_recut_past made (each but the last ending whole), one after another, and whose data is theirs in order. Its body
// checksum is theirs combined, the bodies not read: one whose body does not hold to its own
// checksum makes a joined block that fails its check. COMPRESS_ERROR_ALGORITHM for a block that
// is not such a block.
errstack_t *compress_join_header(const void *const *blocks, const uint64_t *block_lengths, size_t count,
                                 void *header);
// The 32-byte header (version 2) of a stored block whose body is `length` bytes of data.
void compress_write_stored_header(uint64_t length, void *header);
// The header's lengths without checking checksums; *total_length is 32 + body length.
errstack_t *compress_get_lengths(const void *block, uint64_t block_length, uint64_t *uncompressed_length,
                                 uint64_t *total_length);
// The CRC-32 that a block's header (version 2, compressed) records for its body, and the
// body's length, as the header says; false for any other header (version 3 records CRC-32C, a
// stored body none).
bool compress_body_crc32(const void *header, uint64_t header_length, uint64_t *body_length, uint32_t *crc);
// The header with its checksum and length checks.
errstack_t *compress_check_header(const void *block, uint64_t block_length);
// The header checks, then the block must be exactly header and body, of the expected
// uncompressed length, with a body that matches its checksum.
errstack_t *compress_check_block(const void *block, uint64_t block_length, uint64_t expected_length);
// The algorithm byte of a recognised block; 11 when the block is not recognised.
uint32_t compress_block_algorithm(const void *block, uint64_t block_length);
// 32 for versions 2 and 3; any other version is fatal.
uint64_t compress_header_length(uint32_t version);
