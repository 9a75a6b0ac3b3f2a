// The compression front end: numbering, names, encode, decode and block checks.
#include "lib_trelmoor_c/compress.h"

#include <string.h>

#include "lib_trelmoor_c/cf_bzip2.h"
#include "lib_trelmoor_c/cf_gzip.h"
#include "lib_trelmoor_c/cf_lzjb.h"
#include "lib_trelmoor_c/cf_null.h"
#include "lib_trelmoor_c/cf_playback.h"
#include "lib_trelmoor_c/cf_rlc.h"
#include "lib_trelmoor_c/cf_toofast.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/compress_names.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/lzjb.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/low/low_log.h"

namespace {

// Writes the body only, never the header. `room` is what the destination has left behind the
// header, and false sends compress_encode to the stored form rather than to an error.
typedef bool (*encoder_t)(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length);
// `length` is the exact data length from the block's header, not the size of the caller's buffer.
// False becomes an error of compress_decode.
typedef bool (*decoder_t)(const void *body, uint64_t body_length, void *destination, uint64_t length);

// Fixes the level so that cf_gzip_encode fits encoder_t. The two gzip entries differ in this level
// alone and share cf_gzip_decode.
bool gzip_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    return cf_gzip_encode(source, length, destination, room, CF_GZIP_LEVEL, body_length);
}

bool fast_gzip_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    return cf_gzip_encode(source, length, destination, room, CF_FAST_GZIP_LEVEL, body_length);
}

bool playback_encode(const void *source, uint64_t length, void *destination, uint64_t room, uint64_t *body_length) {
    return cf_playback_encode(COMPRESS_PLAYBACK_LZ_JB, source, length, destination, room, body_length);
}

// The number passed here must be the one playback_encode passes, since the table gives both to the
// same entry.
bool playback_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    return cf_playback_decode(COMPRESS_PLAYBACK_LZ_JB, body, body_length, destination, length);
}

// A Null body is the data itself: anything but exactly the data's length is corrupt.
bool null_decode(const void *body, uint64_t body_length, void *destination, uint64_t length) {
    // Needed by cf_null_copy's signature and then dropped: the length test has already settled how
    // much the data must come to.
    uint64_t copied = 0;
    return body_length == length && cf_null_copy(body, body_length, destination, length, &copied);
}

// The algorithms by number; their names are the catalog's (compress_names.h).
struct algorithm_entry {
    // Set in every entry, even those without an encoder, so compress_type_description and the
    // error texts call it without a test.
    const char *(*description)(void);
    encoder_t encode;          // NULL: stored by the front end, or unusable
    decoder_t decode;
};

const char *none_description(void) { return "No compression algorithm"; }
const char *lz_description(void) { return "LZ Compression Algorithm"; }
const char *playback_lz_description(void) { return cf_playback_description(COMPRESS_PLAYBACK_LZ); }
const char *playback_lzjb_description(void) { return cf_playback_description(COMPRESS_PLAYBACK_LZ_JB); }
const char *unknown_description(void) { return "Unknown"; }

// Indexed directly by algorithm number, so an entry's position is its meaning: a new one goes in
// at its own number, never where it shifts the others. An entry without an encoder must be
// COMPRESS_NONE or be named in compress_type_is_unusable, because compress_encode calls `encode`
// without testing it for NULL. The same holds for `decode` and the cases compress_decode sorts out
// first.
const algorithm_entry kAlgorithms[] = {
    {none_description, nullptr, nullptr},
    {cf_rlc_description, cf_rlc_encode, cf_rlc_decode},
    {cf_gzip_description, gzip_encode, cf_gzip_decode},
    {cf_bzip2_description, cf_bzip2_encode, cf_bzip2_decode},
    {cf_gzip_description, fast_gzip_encode, cf_gzip_decode},
    {lz_description, nullptr, nullptr},
    {cf_null_description, cf_null_copy, null_decode},
    {cf_lzjb_description, cf_lzjb_encode, cf_lzjb_decode},
    {playback_lz_description, nullptr, nullptr},
    {cf_toofast_description, cf_toofast_encode, cf_toofast_decode},
    {playback_lzjb_description, playback_encode, playback_decode},
    {unknown_description, nullptr, nullptr},
};
constexpr uint32_t kAlgorithmCount = sizeof kAlgorithms / sizeof kAlgorithms[0];
// This ties the number of entries to COMPRESS_UNKNOWN; their order has to be kept by hand.
static_assert(kAlgorithmCount == COMPRESS_UNKNOWN + 1, "one entry for each algorithm up to the highest, then Unknown");

// Compares half-open ranges, so neighbours do not overlap: 16 bytes at 100 and a range starting at
// 116 give 116 < 116, which is false. An empty range overlaps nothing, wherever it points.
bool overlap(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    return a_length != 0 && b_length != 0 && pa < pb + b_length && pb < pa + a_length;
}

// The fatal checks shared by encoding and decoding; false after a report that returned.
bool buffers_usable(const void *source, uint64_t source_length, const void *destination, uint64_t destination_size) {
    // A null pointer is refused even with a length of 0, so a caller encoding no data still has to
    // pass a real address.
    if (source == nullptr || destination == nullptr) {
        TRM_FAIL("Buffer is NULL.");
        return false;
    }
    // compress_encode depends on this: after an encoder has written into the destination and been
    // turned down, store_block reads the source again from its start.
    if (overlap(source, source_length, destination, destination_size)) {
        TRM_FAIL("Compress and decompress buffers overlap.");
        return false;
    }
    return true;
}

// What the caller gets when TRM_FAIL has reported a misuse and returned, so that the call still
// ends in an error and not in a success without output.
errstack_t *refused(void) { return es_create(TRM_ERROR_INVALID, "Invalid compression arguments."); }

// `reference` tells apart the places that report the same shortage. The second message joins the
// same stack, so the caller has one error to destroy.
errstack_t *too_small(const char *reference) {
    errstack_t *error = es_create(COMPRESS_ERROR_SPACE, "Internal reference %s.", reference);
    es_push(error, "Destination buffer is too small.");
    return error;
}

// For any algorithm but COMPRESS_NONE the body must already stand behind the header's place, since
// its checksum is computed from there. `source` is read for COMPRESS_RLC alone, and other callers
// may pass nullptr. Both lengths are narrowed to 32 bits, so callers have to bound them first.
void write_block_header(uint32_t version, uint32_t algorithm, const void *source, uint64_t length, uint8_t *block,
                        uint64_t body_length) {
    compress_header_t header;
    compress_header_initialise(&header, version);
    header.algorithm = algorithm;
    // Null counts as compressed here although its body is the plain data, so unlike a stored block
    // it carries a body checksum.
    header.compressed = algorithm != COMPRESS_NONE;
    header.body_length = static_cast<uint32_t>(body_length);
    header.uncompressed_length = static_cast<uint32_t>(length);
    if (header.compressed) {
        header.body_checksum_present = true;
        header.body_checksum = compress_header_checksum(version, block + COMPRESS_HEADER_BYTES, body_length);
        // RLC blocks also get a checksum of the data itself, which lets compress_decode check the
        // decoder's output as well as its input.
        if (algorithm == COMPRESS_RLC) {
            header.uncompressed_checksum_present = true;
            header.uncompressed_checksum = compress_header_checksum(version, source, length);
        }
    }
    compress_header_write(&header, block);
    compress_header_finalise(&header);
}

// Reads and verifies the header of a block into `header`.
errstack_t *read_verified(compress_header_t *header, const void *block, uint64_t block_length) {
    // The version is not known before the header has been read, and later checksums depend on it,
    // so it starts as unknown.
    compress_header_initialise(header, COMPRESS_HEADER_VERSION_UNKNOWN);
    errstack_t *error = compress_header_read(header, block, block_length, true);
    // On failure the header is finalised here. Callers finalise it only after a success; doing so
    // after an error would finalise it twice.
    if (error != nullptr) {
        compress_header_finalise(header);
    }
    return error;
}

// What every decode starts with: usable buffers, nothing decoded yet, and the block's header
// read and verified into `header`.
errstack_t *begin_decode(const void *block, uint64_t block_length, const void *destination, uint64_t destination_size,
                         uint64_t *data_length, compress_header_t *header) {
    // A refusal here returns before `*data_length` is set, so the caller's value is left as it
    // was. From the next step on, a failure leaves it 0.
    if (!buffers_usable(block, block_length, destination, destination_size)) {
        return refused();
    }
    *data_length = 0;
    return read_verified(header, block, block_length);
}

// A block without a body checksum counts as matching. Callers that must tell the two cases apart
// look at `body_checksum_present` themselves, as compress_decode does for its error code.
bool body_checksum_matches(const compress_header_t *header, const uint8_t *block) {
    return !header->body_checksum_present ||
           compress_header_checksum(header->version, block + COMPRESS_HEADER_BYTES, header->body_length) ==
               header->body_checksum;
}

}  // namespace

// The front end keeps no state between calls, as its table is constant, so there is nothing to set
// up and nullptr reports success.
errstack_t *compress_initialise(void) { return nullptr; }
void compress_finalise(void) {}

// ---------------------------------------------------------------------------------------
// Numbering and names

const char *cf_none_name(void) { return "None"; }
const char *cf_none_description(void) { return none_description(); }

const char *compress_type_name(uint32_t algorithm) { return compress_names_short(algorithm); }

// A number beyond the table gives nullptr, while COMPRESS_UNKNOWN itself has an entry and gives
// "Unknown".
const char *compress_type_description(uint32_t algorithm) {
    return algorithm < kAlgorithmCount ? kAlgorithms[algorithm].description() : nullptr;
}

// A name that is not accepted gives COMPRESS_UNKNOWN, which compress_type_is_unusable rejects, so
// the result can be tested without a separate flag.
uint32_t compress_type_from_name(const char *name) {
    uint32_t algorithm = COMPRESS_UNKNOWN;
    return compress_names_accepts(COMPRESS_NAMES_LOOKUP, name, &algorithm) ? algorithm : COMPRESS_UNKNOWN;
}

// These are the numbers with no encoder and no decoder. COMPRESS_NONE has neither but is left out,
// because store_block and compress_decode handle it themselves. Numbers beyond the table are not
// looked at here; compress_encode bounds the number before it asks.
bool compress_type_is_unusable(uint32_t algorithm) {
    return algorithm == COMPRESS_LZ || algorithm == COMPRESS_PLAYBACK_LZ || algorithm == COMPRESS_UNKNOWN;
}

bool compress_type_is_usable(uint32_t algorithm) { return !compress_type_is_unusable(algorithm); }

// Both known versions have a header of the same size, which is why the rest of the code uses
// COMPRESS_HEADER_BYTES directly.
uint64_t compress_header_length(uint32_t version) {
    if (version == 2 || version == 3) {
        return COMPRESS_HEADER_BYTES;
    }
    TRM_FAIL("Switch defaulted.");
    return COMPRESS_HEADER_BYTES;
}

// ---------------------------------------------------------------------------------------
// Blocks

namespace {

// The stored form of the `prefix_length` bytes at `prefix` followed by the source's: the data
// unchanged behind a header, or the error for a destination too small for it. `first`, an
// error already met, is returned instead of this one, and whatever else happens.
errstack_t *store_block(uint32_t version, const void *prefix, uint64_t prefix_length, const void *source,
                        uint64_t source_length, uint8_t *block, uint64_t m, errstack_t *first, uint64_t *block_length) {
    const uint64_t n = prefix_length + source_length;
    // An exact fit is enough: a 3-byte prefix and a 100-byte source need 103 bytes and the header.
    if (m < n + COMPRESS_HEADER_BYTES) {
        errstack_t *error = es_create(COMPRESS_ERROR_SPACE, "Internal reference #DB3A5350.");
        es_push(error, "Destination buffer size %lu is insufficient for compressed output size %lu.", m,
                n + COMPRESS_HEADER_BYTES);
        // Only one error can be returned, so the new one is destroyed here and the earlier one,
        // which names the first cause, goes to the caller.
        if (first != nullptr) {
            es_destroy(error);
            return first;
        }
        return error;
    }
    // The prefix may be a null pointer when its length is 0, and memcpy must not be given one even
    // for no bytes.
    if (prefix_length > 0) memcpy(block + COMPRESS_HEADER_BYTES, prefix, prefix_length);
    memcpy(block + COMPRESS_HEADER_BYTES + prefix_length, source, source_length);
    // Data length and body length are both n; compress_decode treats a stored block in which they
    // differ as corrupt. No source is needed because a stored block has no checksum.
    write_block_header(version, COMPRESS_NONE, nullptr, n, block, n);
    *block_length = n + COMPRESS_HEADER_BYTES;
    // Both encoders set `first` only when the destination cannot hold a header, and that case has
    // already left above, so this is nullptr for them.
    return first;
}

// The checks both encoders make first: the version, the buffers, the length the header can
// hold. An error, or nullptr.
errstack_t *encode_refused(uint32_t version, const void *source, uint64_t source_length, const void *destination,
                           uint64_t destination_size) {
    // Checked before anything is written, because the version also decides how the body's checksum
    // is computed.
    if (version != 2 && version != 3) {
        TRM_FAIL("Invalid compress header version specified.");
        return refused();
    }
    if (!buffers_usable(source, source_length, destination, destination_size)) {
        return refused();
    }
    // The header holds 32-bit lengths.
    if (source_length > UINT32_MAX) {
        TRM_FAIL("Source too large for a compressed block.");
        return refused();
    }
    return nullptr;
}

// The message gives the data's length and the destination's whole size, not the size the block
// would have needed.
errstack_t *room_error(uint64_t n, uint64_t m) {
    errstack_t *error = es_create(COMPRESS_ERROR_SPACE, "Internal reference #3B0F3DB3.");
    es_push(error, "Destination buffer is too small: %lu vs %lu.", n, m);
    return error;
}

}  // namespace

// Encodes straight into the destination, behind the place kept for the header, and falls back to
// storing the data unchanged when that fails or saves nothing. A success can therefore yield a
// COMPRESS_NONE block whatever algorithm was asked for. A refused call leaves `*block_length`
// untouched; a destination too small leaves it 0.
errstack_t *compress_encode(uint32_t algorithm, uint32_t version, const void *source, uint64_t source_length,
                            void *destination, uint64_t destination_size, uint64_t *block_length) {
    if (errstack_t *error = encode_refused(version, source, source_length, destination, destination_size)) {
        return error;
    }
    *block_length = 0;
    uint8_t *block = static_cast<uint8_t *>(destination);
    const uint64_t n = source_length;
    const uint64_t m = destination_size;

    errstack_t *first = nullptr;
    // Tested first so that the room passed to the encoder, m - COMPRESS_HEADER_BYTES, cannot wrap
    // around.
    if (m < COMPRESS_HEADER_BYTES) {
        first = room_error(n, m);
    } else if (n != 0 && algorithm != COMPRESS_NONE && algorithm <= COMPRESS_UNKNOWN) {
        // Empty data, COMPRESS_NONE and numbers beyond the table never get here: they go to
        // store_block, so this index is within the table.
        const algorithm_entry &entry = kAlgorithms[algorithm];
        if (compress_type_is_unusable(algorithm)) {
            // If the report returns, control falls through to store_block and the data is stored.
            TRM_FAIL("Unsupported compression function \"%s\".", entry.description());
        } else {
            uint64_t body = 0;
            // An encoder that fails, or whose body is not kept, may leave bytes in the
            // destination. store_block then writes over them from the untouched source.
            const bool encoded = entry.encode(source, n, block + COMPRESS_HEADER_BYTES, m - COMPRESS_HEADER_BYTES, &body);
            // Null writes its block whatever its size; the others only when it is smaller.
            const bool keep = algorithm == COMPRESS_NULL ? encoded : encoded && n > COMPRESS_HEADER_BYTES + body;
            if (algorithm == COMPRESS_NULL && encoded && body > n) {
                TRM_FAIL("COMPRESS_NULL output is too long.");
            }
            // The whole block has to be smaller than the bare data, not just smaller than the
            // stored form. For 1000 bytes of data, a body of 1000 - COMPRESS_HEADER_BYTES is given
            // up and one byte less is kept.
            if (keep) {
                // Comes after the encoder because the header holds the checksum of the finished
                // body.
                write_block_header(version, algorithm, source, n, block, body);
                *block_length = COMPRESS_HEADER_BYTES + body;
                return nullptr;
            }
        }
    }
    return store_block(version, nullptr, 0, source, n, block, m, first, block_length);
}

// Encodes the prefix and the source as one run of data without the caller having to join them in
// memory. The result is a single block that decodes to the prefix followed by the source, and it
// falls back to the stored form as compress_encode does.
errstack_t *compress_encode_after(uint32_t algorithm, uint32_t version, const void *prefix, uint64_t prefix_length,
                                  const void *source, uint64_t source_length, void *destination,
                                  uint64_t destination_size, uint64_t *block_length) {
    if (algorithm != COMPRESS_LZ_JB || prefix_length > LZJB_PREFIX_MAX) {
        return es_create(COMPRESS_ERROR_ALGORITHM, "Only LZJB encodes a prefix apart, of at most %u bytes.",
                         static_cast<unsigned>(LZJB_PREFIX_MAX));
    }
    if (errstack_t *error = encode_refused(version, source, source_length, destination, destination_size)) {
        return error;
    }
    // encode_refused has looked at the source and destination only, so the prefix needs its own
    // check. It is skipped for an empty prefix, whose pointer may be null.
    if (prefix_length > 0 && !buffers_usable(prefix, prefix_length, destination, destination_size)) {
        return refused();
    }
    // The header holds the length of both parts together, so a source that passed the limit alone
    // can still exceed it with the prefix: UINT32_MAX - 2 bytes after a 3-byte prefix is one too
    // many.
    if (prefix_length + source_length > UINT32_MAX) {
        TRM_FAIL("Source too large for a compressed block.");
        return refused();
    }
    *block_length = 0;
    uint8_t *block = static_cast<uint8_t *>(destination);
    const uint64_t n = prefix_length + source_length;
    const uint64_t m = destination_size;
    errstack_t *first = nullptr;
    if (m < COMPRESS_HEADER_BYTES) {
        first = room_error(n, m);
    } else if (n != 0) {
        const uint64_t room = m - COMPRESS_HEADER_BYTES;
        // The length returned is accepted only when it is below the room offered; a body that
        // reaches the room counts as not having fitted.
        const uint64_t body = lzjb_compress_after(prefix, static_cast<unsigned>(prefix_length), source, source_length,
                                                  block + COMPRESS_HEADER_BYTES, room);
        // As cf_lzjb_encode: a body as long as the data would be taken for the data itself.
        if (body < room && body < n && n > COMPRESS_HEADER_BYTES + body) {
            // The source is passed as nullptr because the data lies in two pieces and an LZJB
            // header has no checksum over it.
            write_block_header(version, COMPRESS_LZ_JB, nullptr, n, block, body);
            *block_length = COMPRESS_HEADER_BYTES + body;
            return nullptr;
        }
    }
    // `source_length` and not n is passed here: store_block adds the prefix itself.
    return store_block(version, prefix, prefix_length, source, source_length, block, m, first, block_length);
}

// Checks run from the outside in: header, body checksum, algorithm, lengths, and then the decoder.
// After the header has been read, `*data_length` becomes non-zero only on success, but a failed
// decode may already have written to the destination.
errstack_t *compress_decode(const void *block, uint64_t block_length, void *destination, uint64_t destination_size,
                            uint64_t *data_length) {
    compress_header_t header;
    if (errstack_t *error = begin_decode(block, block_length, destination, destination_size, data_length, &header)) {
        return error;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    // The checksum covers the body only: bytes after it (a block read from a longer buffer)
    // are not the block's.
    errstack_t *error = nullptr;
    const uint32_t algorithm = header.algorithm;
    const uint8_t *body = bytes + COMPRESS_HEADER_BYTES;
    // The code for a failure after the body check. If a checksum vouched for the body, the fault
    // is put on the decoder; without one the bytes themselves are suspect and the block is called
    // corrupt.
    const int32_t failed = header.body_checksum_present ? COMPRESS_ERROR_DECODER : COMPRESS_ERROR_CORRUPT;
    if (!body_checksum_matches(&header, bytes)) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
    } else if (algorithm > COMPRESS_HIGHEST) {
        // This has to come before any use of kAlgorithms, since the number is read from the block
        // and may be beyond the table.
        error = es_create(COMPRESS_ERROR_ALGORITHM, "Unknown compression algorithm (%u).", algorithm);
    } else if (algorithm == COMPRESS_LZ || algorithm == COMPRESS_PLAYBACK_LZ) {
        // Known numbers whose entry has no decoder; without this case the call further down would
        // go through a null pointer.
        error = es_create(COMPRESS_ERROR_ALGORITHM, "Cannot decompress %s compressed blocks.",
                          kAlgorithms[algorithm].description());
    } else if (algorithm == COMPRESS_NONE) {
        // The encoder stores exactly the data; a stored body of another length is corrupt.
        if (header.uncompressed_length != header.body_length) {
            error = es_create(COMPRESS_ERROR_CORRUPT, "Header data corrupt.");
        } else if (destination_size < header.body_length) {
            error = too_small("#6741931E");
        } else {
            memcpy(destination, body, header.body_length);
            *data_length = header.body_length;
        }
    } else if (destination_size < header.uncompressed_length) {
        // The decoder is told only the header's data length and not the destination's size, so
        // this test is what keeps its output inside the buffer.
        error = too_small("#1624F11B");
    } else if (!kAlgorithms[algorithm].decode(body, header.body_length, destination, header.uncompressed_length)) {
        error = es_create(failed, "Decompression failed.");
    } else if (header.uncompressed_checksum_present &&
               compress_header_checksum(header.version, destination, header.uncompressed_length) !=
                   header.uncompressed_checksum) {
        // Follows the header rather than the algorithm: compress_encode sets this checksum for
        // RLC, but a block of another kind that has one is checked too.
        error = es_create(failed, "Uncompressed body CRC check failed.");
    } else {
        *data_length = header.uncompressed_length;
    }
    compress_header_finalise(&header);
    return error;
}

// Decodes a block but delivers only the data after its first `skip` bytes. A block of 1000 bytes
// with a skip of 200 needs a destination of 800 and sets `*data_length` to 800.
errstack_t *compress_decode_past(const void *block, uint64_t block_length, uint64_t skip, void *destination,
                                 uint64_t destination_size, uint64_t *data_length) {
    if (skip > LZJB_PAST_SKIP_MAX) {
        return refused();
    }
    compress_header_t header;
    if (errstack_t *error = begin_decode(block, block_length, destination, destination_size, data_length, &header)) {
        return error;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(block);
    errstack_t *error = nullptr;
    const int32_t failed = header.body_checksum_present ? COMPRESS_ERROR_DECODER : COMPRESS_ERROR_CORRUPT;
    // A checksum over the whole data could not be checked, since the skipped bytes are not
    // delivered. This comes before the body is read, so an unsuitable block is turned away without
    // computing its checksum.
    if (header.algorithm != COMPRESS_LZ_JB || header.uncompressed_checksum_present) {
        error = es_create(COMPRESS_ERROR_ALGORITHM, "Block cannot be decoded in part (algorithm %u).", header.algorithm);
    } else if (!body_checksum_matches(&header, bytes)) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
    } else if (header.uncompressed_length < skip) {
        // Ruling out a skip beyond the data here keeps the subtractions below from wrapping. A
        // skip equal to the length passes and leaves no data.
        error = es_create(failed, "Decompression failed.");
    } else if (destination_size < header.uncompressed_length - skip) {
        error = too_small("#1624F11B");
    } else if (!lzjb_decompress_past(bytes + COMPRESS_HEADER_BYTES, header.body_length, destination,
                                     header.uncompressed_length, skip)) {
        error = es_create(failed, "Decompression failed.");
    } else {
        *data_length = header.uncompressed_length - skip;
    }
    compress_header_finalise(&header);
    return error;
}

// Makes a new LZJB block of the data after `skip` without compressing again. lzjb_recut splits the
// old body in three: the bytes before `cut.resume` are replaced by a new head, those up to
// `cut.tail` are copied as they are, and the rest may be replaced by a new tail. `*new_length`
// stays 0 and `*whole` false on every failure.
errstack_t *compress_recut_past(const void *block, uint64_t block_length, uint64_t expected_length, uint64_t skip,
                                void *destination, uint64_t destination_size, uint64_t *new_length, bool *whole) {
    *new_length = 0;
    *whole = false;
    if (skip > LZJB_PAST_SKIP_MAX || !buffers_usable(block, block_length, destination, destination_size)) {
        return refused();
    }
    compress_header_t header;
    if (errstack_t *error = read_verified(&header, block, block_length)) {
        return error;
    }
    const uint8_t *body = static_cast<const uint8_t *>(block) + COMPRESS_HEADER_BYTES;
    const uint64_t body_length = header.body_length;
    // A skip at or beyond the end gives 0 instead of wrapping, and the limit of 0 that follows
    // rules out a re-cut.
    const uint64_t data = header.uncompressed_length > skip ? header.uncompressed_length - skip : 0;
    // The new block is smaller than the stored form of its data, as every block the encoder
    // writes is, and fits the destination.
    const uint64_t limit = data < destination_size ? data : destination_size;
    uint8_t *out = static_cast<uint8_t *>(destination);
    // The new checksum is put together from CRC-32 parts, as done for version 2 bodies, and the
    // middle's share is trusted only after the old body's checksum has been compared, so one must
    // be present.
    const bool recuttable = header.version == 2 && header.algorithm == COMPRESS_LZ_JB &&
                            header.body_checksum_present && !header.uncompressed_checksum_present;
    // The last groups made whole, written aside until the middle is in place.
    uint8_t tail[2048];
    // Starts as the cut that changes nothing: no head, no tail, and a middle that is the whole
    // body. The checksum step below relies on this when no re-cut takes place.
    lzjb_recut_t cut{0, 0, body_length, 0, false};
    bool recut = false;
    errstack_t *error = nullptr;
    if (block_length != COMPRESS_HEADER_BYTES + body_length) {
        // Stricter than compress_decode, which tolerates bytes after the body: here the block must
        // end exactly where its body does.
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected compressed length.");
    } else if (header.uncompressed_length != expected_length) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected uncompressed length.");
    } else if (recuttable && limit > COMPRESS_HEADER_BYTES + 1 &&
               lzjb_recut(body, body_length, header.uncompressed_length, skip, out + COMPRESS_HEADER_BYTES,
                          limit - COMPRESS_HEADER_BYTES - 1, tail, sizeof tail, &cut)) {
        // Captures `cut` by reference, so the second call sees the fields changed in between.
        const auto fits = [&] {
            return COMPRESS_HEADER_BYTES + cut.head_length + (cut.tail - cut.resume) + cut.tail_length < limit;
        };
        // Giving up the tail can shorten the block. With a body of 950, resume 40, tail 900, a
        // head of 50 and a tail of 60, the new body is 50 + 860 + 60 = 970; with the old end kept
        // it is 50 + 910 = 960.
        if (!fits() && cut.tail_length > 0) {
            // Without the cuts that make the last group whole.
            cut.tail = body_length;
            cut.tail_length = 0;
            cut.whole = false;
        }
        recut = fits();
    }
    if (!recut) {
        // lzjb_recut may have changed the fields before it failed, or the result did not fit.
        // Resetting them makes the check below cover the whole old body.
        cut = lzjb_recut_t{0, 0, body_length, 0, false};
    }
    // The body is read once, for its check: the parts the head and the tail replace and the
    // middle, which stands and whose checksum carries over into the new body's.
    const uint64_t middle = cut.tail - cut.resume;
    uint32_t middle_crc = 0;
    if (error == nullptr && header.body_checksum_present) {
        bool matches = false;
        if (header.version == 2) {
            // Rebuilds the old body's checksum from its three parts while keeping the middle's
            // separately. With resume 40, tail 900 and a body of 950, it takes 40 bytes, combines
            // in the CRC of the next 860 and runs on over the last 50.
            middle_crc = trm_crc32_buffer(body + cut.resume, middle);
            const uint32_t before = trm_crc32_combine(trm_crc32_buffer(body, cut.resume), middle_crc, middle);
            matches = trm_crc32_update(before, body + cut.tail, body_length - cut.tail) == header.body_checksum;
        } else {
            matches = body_checksum_matches(&header, static_cast<const uint8_t *>(block));
        }
        if (!matches) {
            error = es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
        }
    }
    // Reported only after the checksum, so damage takes precedence over a block that merely cannot
    // be re-cut. The codes differ: COMPRESS_ERROR_SPACE for a suitable block with no fitting cut,
    // COMPRESS_ERROR_ALGORITHM for an unsuitable kind.
    if (error == nullptr && !recut) {
        error = recuttable ? es_create(COMPRESS_ERROR_SPACE, "Block cannot be re-cut past its first %lu bytes.",
                                       static_cast<unsigned long>(skip))
                           : es_create(COMPRESS_ERROR_ALGORITHM,
                                       "Block cannot be re-cut (algorithm %u, header version %u).", header.algorithm,
                                       header.version);
    }
    if (error == nullptr) {
        // lzjb_recut has already written the head here, so only its checksum is taken before the
        // middle and the tail are appended.
        uint8_t *at = out + COMPRESS_HEADER_BYTES;
        const uint32_t head_crc = trm_crc32_buffer(at, cut.head_length);
        at += cut.head_length;
        memcpy(at, body + cut.resume, middle);
        at += middle;
        memcpy(at, tail, cut.tail_length);
        compress_header_t made;
        compress_header_initialise(&made, 2);
        made.algorithm = COMPRESS_LZ_JB;
        made.compressed = true;
        made.body_length = static_cast<uint32_t>(cut.head_length + middle + cut.tail_length);
        made.body_checksum_present = true;
        // Built in the order of the new body: head, then the middle's CRC carried over from the
        // check of the old body, then the tail.
        made.body_checksum =
            trm_crc32_update(trm_crc32_combine(head_crc, middle_crc, middle), tail, cut.tail_length);
        made.uncompressed_length = static_cast<uint32_t>(data);
        compress_header_write(&made, out);
        compress_header_finalise(&made);
        *new_length = COMPRESS_HEADER_BYTES + made.body_length;
        *whole = cut.whole;
    }
    compress_header_finalise(&header);
    return error;
}

// Writes only the header of one block whose body is the given blocks' bodies, without their
// headers, end to end in the same order. Placing those bodies behind it is left to the caller, and
// another order would not match the checksum.
errstack_t *compress_join_header(const void *const *blocks, const uint64_t *block_lengths, size_t count,
                                 void *header) {
    uint64_t body = 0;
    uint64_t data = 0;
    uint32_t checksum = 0;
    for (size_t i = 0; i < count; ++i) {
        compress_header_t part;
        // Nothing needs finalising on this exit, as read_verified has already done it for `part`.
        if (errstack_t *error = read_verified(&part, blocks[i], block_lengths[i])) {
            return error;
        }
        // Version 2 is required because the checksums are combined as CRC-32, and the exact length
        // because surplus bytes in a block would not belong to the joined body.
        const bool joinable = part.version == 2 && part.algorithm == COMPRESS_LZ_JB && part.body_checksum_present &&
                              !part.uncompressed_checksum_present &&
                              block_lengths[i] == COMPRESS_HEADER_BYTES + uint64_t{part.body_length};
        // The values are copied out so that `part` can be finalised once, ahead of both the
        // refusal and the normal path.
        const uint32_t part_body = part.body_length;
        const uint32_t part_data = part.uncompressed_length;
        const uint32_t part_checksum = part.body_checksum;
        compress_header_finalise(&part);
        if (!joinable) {
            return es_create(COMPRESS_ERROR_ALGORITHM, "Block %lu cannot be joined to others.",
                             static_cast<unsigned long>(i));
        }
        // The bodies' own checksums combined, the bodies not read again: a body whose checksum
        // does not hold fails the joined block's check as it would its own.
        checksum = i == 0 ? part_checksum : trm_crc32_combine(checksum, part_checksum, part_body);
        // Bodies of 500 and 300 bytes holding 900 and 700 bytes of data make a body of 800 and a
        // data length of 1600.
        body += part_body;
        data += part_data;
    }
    // No blocks at all would leave a header with nothing behind it, and the joined data length has
    // to fit its 32-bit field.
    if (count == 0 || data > UINT32_MAX) {
        return es_create(COMPRESS_ERROR_SPACE, "No block of %lu bytes.", static_cast<unsigned long>(data));
    }
    compress_header_t joined;
    compress_header_initialise(&joined, 2);
    joined.algorithm = COMPRESS_LZ_JB;
    joined.compressed = true;
    joined.body_length = static_cast<uint32_t>(body);
    joined.body_checksum_present = true;
    joined.body_checksum = checksum;
    joined.uncompressed_length = static_cast<uint32_t>(data);
    compress_header_write(&joined, header);
    compress_header_finalise(&joined);
    return nullptr;
}

// Reads no data, since a stored block has no checksum, so the header can be written before the
// bytes it announces are in place. The same length serves as body and data length, as
// compress_decode requires.
void compress_write_stored_header(uint64_t length, void *header) {
    TRM_ASSERT(length <= UINT32_MAX, "Stored block of %lu bytes.", static_cast<unsigned long>(length));
    write_block_header(2, COMPRESS_NONE, nullptr, length, static_cast<uint8_t *>(header), length);
}

// Reads the header without the verification that compress_check_header asks for. `*total_length`
// includes the header, and both results are left untouched on an error.
errstack_t *compress_get_lengths(const void *block, uint64_t block_length, uint64_t *uncompressed_length,
                                 uint64_t *total_length) {
    compress_header_t header;
    compress_header_initialise(&header, COMPRESS_HEADER_VERSION_UNKNOWN);
    errstack_t *error = compress_header_read(&header, block, block_length, false);
    if (error == nullptr) {
        *uncompressed_length = header.uncompressed_length;
        *total_length = COMPRESS_HEADER_BYTES + uint64_t{header.body_length};
    }
    compress_header_finalise(&header);
    return error;
}

// Hands out the body's checksum as recorded, without reading the body. It answers only for version
// 2, whose checksum compress_recut_past and compress_join_header treat as a plain CRC-32 that can
// be combined with others. Otherwise it returns false and leaves the results alone.
bool compress_body_crc32(const void *header, uint64_t header_length, uint64_t *body_length, uint32_t *crc) {
    compress_header_t read;
    compress_header_initialise(&read, COMPRESS_HEADER_VERSION_UNKNOWN);
    errstack_t *error = compress_header_read(&read, header, header_length, false);
    const bool known = error == nullptr && read.version == 2 && read.compressed && read.body_checksum_present;
    if (known) {
        *body_length = read.body_length;
        *crc = read.body_checksum;
    }
    // The caller learns only yes or no, so the error ends here and must be destroyed.
    if (error != nullptr) {
        es_destroy(error);
    }
    compress_header_finalise(&read);
    return known;
}

errstack_t *compress_check_header(const void *block, uint64_t block_length) {
    compress_header_t header;
    errstack_t *error = read_verified(&header, block, block_length);
    // Only a success leaves the header to be finalised; read_verified has dealt with it on
    // failure.
    if (error == nullptr) {
        compress_header_finalise(&header);
    }
    return error;
}

// Checks a block without decoding it, so a checksum over the uncompressed data is not compared.
// The two lengths come first because they cost nothing, while the checksum reads the whole body.
errstack_t *compress_check_block(const void *block, uint64_t block_length, uint64_t expected_length) {
    compress_header_t header;
    if (errstack_t *error = read_verified(&header, block, block_length)) {
        return error;
    }
    errstack_t *error = nullptr;
    if (block_length != COMPRESS_HEADER_BYTES + uint64_t{header.body_length}) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected compressed length.");
    } else if (header.uncompressed_length != expected_length) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected uncompressed length.");
    } else if (!body_checksum_matches(&header, static_cast<const uint8_t *>(block))) {
        error = es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
    }
    compress_header_finalise(&header);
    return error;
}

// Gives the number in the header, or COMPRESS_UNKNOWN when the header cannot be read. The caller
// gets no error to destroy, and cannot tell that case from a header that names COMPRESS_UNKNOWN.
uint32_t compress_block_algorithm(const void *block, uint64_t block_length) {
    compress_header_t header;
    compress_header_initialise(&header, COMPRESS_HEADER_VERSION_UNKNOWN);
    errstack_t *error = compress_header_read(&header, block, block_length, false);
    uint32_t algorithm = header.algorithm;
    if (error != nullptr) {
        es_destroy(error);
        algorithm = COMPRESS_UNKNOWN;
    }
    compress_header_finalise(&header);
    return algorithm;
}
