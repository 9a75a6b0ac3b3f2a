// Parsed blocklets: validation, compression, verification and damaged copies.
#include "dunmere/lib/dun_parsed_blocklet.h"

#include <string.h>

#include <memory>

#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/compress_header.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

namespace {

using Memory = std::unique_ptr<uint8_t, trm_mem_deleter>;

// Fills, checks, compresses, expands and compares records that describe one blocklet each. A
// record points at its bytes and carries their lengths, flags and hash; it starts with plain data
// and may be switched to a compressed block, whose decoded form is a 4-byte length word followed
// by the blocklet. Validation fixes which flags and lengths may occur together, and verification
// runs it before touching the data. The expanding functions share that prefixed layout and size
// their buffers as length + 4. The damage functions leave their input alone and build altered
// copies.
Memory allocate(uint64_t size) { return Memory(static_cast<uint8_t *>(trm_mem_alloc(size != 0 ? size : 1))); }

bool has(const dun_parsed_blocklet_t *r, uint32_t flag) { return (r->flags & flag) != 0; }

// Writes the fields without checking them; both callers validate afterwards. The data pointer is
// stored as given, so the bytes must outlive the record's use of them.
void store(dun_parsed_blocklet_t *r, const void *data, uint64_t length, uint64_t compressed_length,
           uint64_t input_length, uint64_t unfiltered_length, uint32_t flags, uint32_t cluster, uint32_t pattern,
           const void *digest, uint64_t hash_width) {
    r->data = data;
    r->length = length;
    r->compressed_length = compressed_length;
    r->input_length = input_length;
    r->unfiltered_length = unfiltered_length;
    r->flags = flags;
    dun_blocklet_hash_initialise(&r->hash, digest, hash_width);
    r->cluster = cluster;
    r->pattern = pattern;
}

// Decodes a compressed blocklet into a new buffer of length + 4 bytes.
errstack_t *decode(const dun_parsed_blocklet_t *r, log_t *log, Memory *out, uint64_t *decoded) {
    *out = allocate(r->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
    // The room offered comes from the record's length, not from the block's own claim. Fewer bytes
    // may still come out, so callers compare `decoded` with length + 4 before they use the buffer.
    return dun_wrapper_compress_decode(log, r->data, r->compressed_length, out->get(),
                                       r->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES, decoded);
}

// Hashes `length` plain bytes, so compressed data must be expanded before it comes here. Only the
// record's hash width is compared, which lets a shortened digest match the start of the full one.
bool digest_matches(sgf_t *signature, const dun_parsed_blocklet_t *r, const void *bytes) {
    // The signature object is reused from call to call; without the reset, bytes hashed earlier
    // would count towards this digest.
    sg_reset(signature);
    sg_block(signature, bytes, r->length);
    return memcmp(sg_final_result(signature), r->hash.digest, r->hash.width) == 0;
}

// A new record copying `r`, with `size` bytes of data of its own right behind it.
dun_parsed_blocklet_t *copy_with_data(const dun_parsed_blocklet_t *r, const void *data, uint64_t size) {
    // Record and bytes share one allocation, so releasing the record releases both, and the bytes
    // must not be freed by themselves.
    auto *copy = static_cast<dun_parsed_blocklet_t *>(trm_mem_alloc(sizeof(dun_parsed_blocklet_t) + size));
    *copy = *r;
    auto *bytes = reinterpret_cast<uint8_t *>(copy + 1);
    memcpy(bytes, data, size);
    // The struct copy still points at the source's bytes; without this, changing the copy's data
    // would miss the new buffer.
    copy->data = bytes;
    return copy;
}

}  // namespace

// Returns the first broken rule as an error, or NULL when all hold. The bytes and the hash are not
// looked at, only flags, lengths and the pattern. A NULL record is reported through TRM_FAIL and
// not through the result.
errstack_t *dun_parsed_blocklet_validate(const dun_parsed_blocklet_t *r) {
    if (r == nullptr) {
        TRM_FAIL("Parsed blocklet is NULL.");
        return nullptr;
    }
    auto fail = [](int32_t code, const char *text) { return es_create(code, "%s", text); };
    if (has(r, DUN_PARSED_BLOCKLET_COMPRESSED)) {
        if (r->compressed_length == 0) {
            return fail(DUN_ERROR_BAD_VALUE, "Compressed length should not be zero for compressed blocklets.");
        }
        // Equal lengths pass here, although dun_parsed_blocklet_compress keeps a block only when
        // it is strictly shorter.
        if (r->length < r->compressed_length) {
            return fail(DUN_ERROR_BAD_VALUE, "Compressed length is bigger than blocklet length.");
        }
        if (has(r, DUN_PARSED_BLOCKLET_INCOMPRESSIBLE)) {
            return fail(DUN_ERROR_BAD_VALUE, "Compressed blocklet is flagged as incompressible.");
        }
        if (has(r, DUN_PARSED_BLOCKLET_PATTERN)) return fail(-1, "Pattern blocklets are not compressed.");
    } else if (r->compressed_length != 0) {
        return fail(DUN_ERROR_BAD_VALUE, "Compressed length should be zero for uncompressed blocklets.");
    }
    // Meta-data has no unfiltered length, and its input length is not checked. For other blocklets
    // the input length must equal the length, and if the filter was skipped the unfiltered length
    // must too: 8192 in all three.
    if (has(r, DUN_PARSED_BLOCKLET_META_DATA)) {
        if (r->unfiltered_length != 0) return fail(DUN_ERROR_BAD_VALUE, "Unfiltered length is incorrect.");
        if (has(r, DUN_PARSED_BLOCKLET_SKIPPED_FILTER)) {
            return fail(DUN_ERROR_BAD_VALUE, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
        }
        if (has(r, DUN_PARSED_BLOCKLET_PATTERN)) {
            return fail(DUN_ERROR_BAD_VALUE, "Meta-data blocklets can't be pattern blocklets.");
        }
    } else {
        if (r->length != r->input_length) return fail(DUN_ERROR_BAD_VALUE, "Input length field is incorrect.");
        if (has(r, DUN_PARSED_BLOCKLET_SKIPPED_FILTER) && r->length != r->unfiltered_length) {
            return fail(DUN_ERROR_BAD_VALUE, "Unfiltered blocklet shouldn't contain filtered data.");
        }
    }
    // A pattern value is allowed only with the PATTERN flag on data that is not meta-data. The
    // reverse is not demanded: a pattern blocklet may have the value 0.
    const bool pattern_data_blocklet = has(r, DUN_PARSED_BLOCKLET_PATTERN) && !has(r, DUN_PARSED_BLOCKLET_META_DATA);
    if (!pattern_data_blocklet && r->pattern != 0) return fail(DUN_ERROR_BAD_VALUE, "Non pattern blocklet has pattern.");
    return nullptr;
}

void dun_parsed_blocklet_check(const dun_parsed_blocklet_t *record) {
    errstack_t *error = dun_parsed_blocklet_validate(record);
    // Reports the last entry of the error stack; the stack itself is destroyed afterwards because
    // this function has no result to hand it back in.
    if (error != nullptr) TRM_FAIL("%s", es_get_entry(error, es_get_count(error) - 1));
    if (error != nullptr) es_destroy(error);
}

// The record is filled before it is checked, so after an error it holds the rejected values and
// must not be used.
errstack_t *dun_parsed_blocklet_initialise(dun_parsed_blocklet_t *record, const void *data, uint64_t length,
                                           uint64_t compressed_length, uint64_t input_length,
                                           uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                                           uint32_t pattern, const void *digest, uint64_t hash_width) {
    store(record, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern, digest,
          hash_width);
    errstack_t *error = dun_parsed_blocklet_validate(record);
    if (error != nullptr) es_push(error, "Parsed blocklet structure is invalid.");
    return error;
}

// Takes the same values as dun_parsed_blocklet_initialise, but a broken rule ends in TRM_FAIL
// instead of a returned error, so it suits values already known to be consistent.
void dun_parsed_blocklet_set(dun_parsed_blocklet_t *record, const void *data, uint64_t length,
                             uint64_t compressed_length, uint64_t input_length, uint64_t unfiltered_length,
                             uint32_t flags, uint32_t cluster, uint32_t pattern, const void *digest,
                             uint64_t hash_width) {
    store(record, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern, digest,
          hash_width);
    dun_parsed_blocklet_check(record);
}

uint32_t dun_parsed_blocklet_get_cluster(const dun_parsed_blocklet_t *record) { return record->cluster; }
uint32_t dun_parsed_blocklet_get_pattern(const dun_parsed_blocklet_t *record) { return record->pattern; }
uint64_t dun_parsed_blocklet_get_hash_width(const dun_parsed_blocklet_t *record) {
    return dun_blocklet_hash_get_width(&record->hash);
}
uint64_t dun_parsed_blocklet_get_hash_prefix(const dun_parsed_blocklet_t *record) {
    return dun_blocklet_hash_get_prefix(&record->hash);
}

// Equal prefixes make a match possible but do not prove it, since different hashes can begin
// alike. dun_parsed_blocklet_compare settles it on the bytes.
bool dun_parsed_blocklet_prefix_matches(const dun_parsed_blocklet_t *record, const dun_blob_blocklet_t *blocklet) {
    return dun_blocklet_hash_get_prefix(&record->hash) == dun_blob_blocklet_get_hash_key(blocklet);
}

// Expects a record with plain data, as it reads `length` bytes from it. On success exactly one of
// the flags COMPRESSED and INCOMPRESSIBLE is added; on an error the record is unchanged.
errstack_t *dun_parsed_blocklet_compress(dun_parsed_blocklet_t *record, uint32_t algorithm, uint32_t version,
                                         block_t *working, block_t *compressed, log_t *log) {
    // The header version may come from a peer: an unknown one is refused, never a switch
    // that has no case for it.
    if (version != 2 && version != 3) {
        return es_create(DUN_ERROR_BAD_VALUE, "Unsupported compressed block header version %u.", version);
    }
    const uint64_t plain = record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
    if (block_get_length(working) < plain) TRM_FAIL("Insufficient working buffer.");
    // The output must hold the prefixed blocklet even if it does not shrink, plus the header: for
    // 8192 bytes that is 8196 and the header length.
    if (block_get_length(compressed) < plain + compress_header_length(version)) {
        TRM_FAIL("Insufficient compressed buffer.");
    }
    uint8_t length_word[DUN_PARSED_BLOCKLET_PREFIX_BYTES];
    // The word is 32 bits wide, so the length must fit in it. Verification reads it back and
    // compares it with the record.
    dun_put_le32(length_word, static_cast<uint32_t>(record->length));
    uint64_t block_length = 0;
    errstack_t *error = nullptr;
    if (algorithm == COMPRESS_LZ_JB) {
        // LZJB codes the length word apart from the blocklet, which it reads where it lies.
        error = compress_encode_after(algorithm, version, length_word, sizeof length_word, record->data, record->length,
                                      block_get_address(compressed), block_get_length(compressed), &block_length);
    } else {
        auto *prefixed = static_cast<uint8_t *>(block_get_address(working));
        memcpy(prefixed, length_word, sizeof length_word);
        memcpy(prefixed + DUN_PARSED_BLOCKLET_PREFIX_BYTES, record->data, record->length);
        error = compress_encode(algorithm, version, prefixed, plain, block_get_address(compressed),
                                block_get_length(compressed), &block_length);
    }
    if (error != nullptr) return error;
    // Measured against the blocklet without its prefix: for a length of 8192, a block of 8191
    // bytes is kept and one of 8192 is not. A block no longer than its header is refused as well.
    if (block_length < record->length && block_length > compress_header_length(version)) {
        // From here the record points into the caller's `compressed` block, which must not be
        // reused or freed while the record is in use. The plain length stays in the record, as
        // expanding needs it.
        record->data = block_get_address(compressed);
        record->compressed_length = block_length;
        record->flags |= DUN_PARSED_BLOCKLET_COMPRESSED;
    } else {
        // The data pointer and the compressed length stay as they were, so the record still
        // describes the plain bytes.
        record->flags |= DUN_PARSED_BLOCKLET_INCOMPRESSIBLE;
    }
    return nullptr;
}

// Writes the length word as well as the blocklet, so the destination needs length + 4 bytes. The
// word is not compared with the record here; dun_parsed_blocklet_verify does that.
errstack_t *dun_parsed_blocklet_expand_checked(const dun_parsed_blocklet_t *record, void *destination,
                                               uint64_t size, uint64_t *decoded) {
    *decoded = 0;
    // The decoder checks the header and the body against its checksum, and gives exactly the
    // length the header claims or fails; the block must also end where its header says.
    uint64_t claimed = 0, total = 0;
    errstack_t *error = compress_get_lengths(record->data, record->compressed_length, &claimed, &total);
    // Catches a block that is shorter or longer than the record says: a header total of 900 in a
    // record of 904 bytes is corrupt, even if the first 900 would decode.
    if (error == nullptr && total != record->compressed_length) {
        error = es_create(DUN_ERROR_CORRUPT, "Unexpected compressed length.");
    }
    if (error == nullptr) {
        error = dun_wrapper_compress_decode(nullptr, record->data, record->compressed_length, destination, size,
                                            decoded);
    }
    return error;
}

// Answers whether the bytes are good, turning errors from the decoder into false. The depth
// depends on the record: plain data is hashed whatever `full` says, while compressed data is
// hashed only when `full` is set.
bool dun_parsed_blocklet_verify(log_t *log, const dun_parsed_blocklet_t *record, sgf_t *signature, bool full) {
    dun_parsed_blocklet_check(record);
    if (record->data == nullptr) TRM_FAIL("No blocklet data.");
    if (signature == nullptr) TRM_FAIL("Signature object is NULL.");
    if (!has(record, DUN_PARSED_BLOCKLET_COMPRESSED)) return digest_matches(signature, record, record->data);
    errstack_t *error = nullptr;
    // Checks the block as it stands without expanding it, so true here does not say that the
    // blocklet matches its hash.
    if (!full) {
        error = dun_wrapper_compress_check_block(log, record->data, record->compressed_length,
                                                record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
        if (error != nullptr) es_destroy(error);
        return error == nullptr;
    }
    // Expanded, the block is checked as it is read: its body is read once.
    Memory plain = allocate(record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
    uint64_t decoded = 0;
    error = dun_parsed_blocklet_expand_checked(record, plain.get(), record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES,
                                               &decoded);
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    // The order matters: the size test comes before the length word is read, and the exact length
    // before the digest covers `length` bytes. For 8192 bytes, 8196 must be decoded, the word must
    // say 8192, and bytes 4 to 8195 are hashed.
    return decoded > DUN_PARSED_BLOCKLET_PREFIX_BYTES && dun_get_le32(plain.get()) == record->length &&
           decoded == record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES &&
           digest_matches(signature, record, plain.get() + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
}

// `bytes` must hold at least the record's plain length. A difference is not an error: it comes
// back in *equal, which is set only when the result is NULL.
errstack_t *dun_parsed_blocklet_compare(const dun_parsed_blocklet_t *record, const void *bytes, log_t *log,
                                        bool *equal) {
    if (!has(record, DUN_PARSED_BLOCKLET_COMPRESSED)) {
        *equal = memcmp(record->data, bytes, record->length) == 0;
        return nullptr;
    }
    Memory plain;
    uint64_t decoded = 0;
    errstack_t *error = decode(record, log, &plain, &decoded);
    if (error != nullptr) return error;
    // Must come before the comparison, which would otherwise read buffer bytes that the decoder
    // did not write.
    if (decoded != record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES) {
        return es_create(DUN_ERROR_CORRUPT, "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                         static_cast<unsigned long>(record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES),
                         static_cast<unsigned long>(decoded));
    }
    *equal = memcmp(plain.get() + DUN_PARSED_BLOCKLET_PREFIX_BYTES, bytes, record->length) == 0;
    return nullptr;
}

// Makes one of two kinds of damage. Directly, a byte of the coded block is changed; through
// decompression, the plain data is changed and encoded again, which gives a well-formed block
// whose content no longer fits its hash. The caller owns the copy.
errstack_t *dun_parsed_blocklet_damage_compressed(const dun_parsed_blocklet_t *record, bool through_decompression,
                                                  uint64_t, dun_parsed_blocklet_t **out) {
    if (record == nullptr) TRM_FAIL("NULL input blocklet.");
    if (record->data == nullptr) TRM_FAIL("NULL input blocklet data.");
    if (out == nullptr) TRM_FAIL("NULL output blocklet.");
    if (!has(record, DUN_PARSED_BLOCKLET_COMPRESSED)) TRM_FAIL("Blocklet is not compressed.");
    compress_header_t header;
    compress_header_initialise(&header, COMPRESS_HEADER_VERSION_UNKNOWN);
    // Read in both cases, but its algorithm and version are needed for the second, to encode the
    // changed data the same way as the original.
    errstack_t *error = compress_header_read(&header, record->data, record->compressed_length, false);
    if (error != nullptr) return error;
    if (!through_decompression) {
        *out = copy_with_data(record, record->data, record->compressed_length);
        uint8_t *bytes = reinterpret_cast<uint8_t *>(*out + 1);
        // The header bytes stay as they were. The byte wraps from 255 to 0, so it differs from the
        // original whatever its value.
        if (record->compressed_length > COMPRESS_HEADER_BYTES) bytes[COMPRESS_HEADER_BYTES]++;
        return nullptr;
    }
    Memory plain;
    uint64_t decoded = 0;
    error = decode(record, nullptr, &plain, &decoded);
    if (error != nullptr) return error;
    if (decoded != record->length + DUN_PARSED_BLOCKLET_PREFIX_BYTES) TRM_FAIL("Decompressed length mismatch.");
    // Skips the length word and changes the first blocklet byte, so the lengths still agree and it
    // is the digest that gives the damage away.
    plain.get()[DUN_PARSED_BLOCKLET_PREFIX_BYTES]++;
    // The changed data may not shrink as the original did, so there is room for all of it and a
    // header.
    const uint64_t size = decoded + COMPRESS_HEADER_BYTES;
    Memory block = allocate(size);
    uint64_t block_length = 0;
    error = compress_encode(header.algorithm, header.version, plain.get(), decoded, block.get(), size, &block_length);
    if (error != nullptr) return error;
    if (block_length > 0xFFFFFFFFu) TRM_FAIL("Compressed blocklet too large.");
    *out = copy_with_data(record, block.get(), block_length);
    (*out)->compressed_length = block_length;
    // The new block may differ in size from the original, which is why the copy's compressed
    // length was set anew and not left as copied.
    return nullptr;
}

// The counterpart for plain data. The hash is carried over unchanged, so the altered first byte
// makes the copy fail verification.
void dun_parsed_blocklet_damage(const dun_parsed_blocklet_t *record, dun_parsed_blocklet_t **out) {
    if (has(record, DUN_PARSED_BLOCKLET_COMPRESSED)) TRM_FAIL("Blocklet is compressed.");
    *out = copy_with_data(record, record->data, record->length);
    // An empty blocklet has no byte to change, and its copy stays equal to the source.
    if (record->length != 0) reinterpret_cast<uint8_t *>(*out + 1)[0]++;
}
