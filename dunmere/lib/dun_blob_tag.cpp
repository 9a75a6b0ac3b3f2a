// The BLOB tag: its record, text and serialised forms, the width check and the re-encryption
// of tag bytes through two ciphers.
#include "dunmere/lib/dun_blob_tag.h"

#include <string.h>

#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/encrypt.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/misc.h"

// Keeps a short byte string of bounded width in a fixed record between two guard values, and
// converts it to hexadecimal text and to a length-prefixed byte form. Functions that take an
// existing tag run this guard test before using its fields, so a record must first go through
// dun_blob_tag_initialise, directly or by way of create, clone or deserialise. Finalising replaces
// the guards and ends the record's use. Caller mistakes trip assertions, while malformed
// serialised input comes back as an error stack. The re-encryption works on plain byte ranges and
// needs no tag record.
void dun_blob_tag_check(const dun_blob_tag_t *tag) {
    TRM_ASSERT(tag != nullptr, "Tag is NULL.");
    TRM_ASSERT(tag->head_guard == DUN_BLOB_TAG_GUARD_HEAD, "Incorrect starting magic number.");
    TRM_ASSERT(tag->tail_guard == DUN_BLOB_TAG_GUARD_TAIL, "Incorrect end magic number.");
}

// Does not test the guards, because the storage may still be raw. The whole array is zeroed before
// the copy, so bytes past the length start as zero; null bytes give an all-zero tag of the
// requested length.
void dun_blob_tag_initialise(dun_blob_tag_t *tag, const void *bytes, uint64_t length) {
    TRM_ASSERT(length <= DUN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
    tag->head_guard = DUN_BLOB_TAG_GUARD_HEAD;
    memset(tag->bytes, 0, sizeof tag->bytes);
    if (bytes != nullptr) memcpy(tag->bytes, bytes, length);
    tag->length = length;
    tag->tail_guard = DUN_BLOB_TAG_GUARD_TAIL;
}

// The caller owns the result and releases it with dun_blob_tag_destroy. The width is tested before
// anything is allocated.
dun_blob_tag_t *dun_blob_tag_create(const void *bytes, uint64_t length) {
    TRM_ASSERT(length <= DUN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
    auto *tag = static_cast<dun_blob_tag_t *>(trm_mem_alloc(sizeof(dun_blob_tag_t)));
    dun_blob_tag_initialise(tag, bytes, length);
    return tag;
}

dun_blob_tag_t *dun_blob_tag_clone(const dun_blob_tag_t *tag) {
    dun_blob_tag_check(tag);
    return dun_blob_tag_create(tag->bytes, tag->length);
}

void dun_blob_tag_set(dun_blob_tag_t *tag, const void *bytes, uint64_t length) {
    dun_blob_tag_check(tag);
    TRM_ASSERT(length <= DUN_BLOB_TAG_MAX_WIDTH, "BLOB tag width larger than the maximum tag width.");
    // Clearing the old span on a shrink keeps the bytes past the new length zero: going from 8
    // bytes to 5 leaves bytes 5 to 7 zero. Growing needs no such step, as the new span is written
    // in full below.
    if (length < tag->length) memset(tag->bytes, 0, tag->length);
    tag->length = length;
    if (bytes != nullptr) {
        memmove(tag->bytes, bytes, length);
    } else {
        memset(tag->bytes, 0, length);
    }
}

const uint8_t *dun_blob_tag_get_data(const dun_blob_tag_t *tag) {
    dun_blob_tag_check(tag);
    return tag->bytes;
}

uint64_t dun_blob_tag_get_length(const dun_blob_tag_t *tag) {
    dun_blob_tag_check(tag);
    return tag->length;
}

bool dun_blob_tag_equal(const dun_blob_tag_t *a, const dun_blob_tag_t *b) {
    dun_blob_tag_check(a);
    dun_blob_tag_check(b);
    // Length is part of the identity: a 4-byte tag differs from a 5-byte one that only adds a
    // zero.
    return a->length == b->length && dun_blob_tag_bytes_equal(a->bytes, b->bytes, a->length);
}

// Orders by unsigned byte value and reduces memcmp's result to -1, 0 or 1, so callers may test for
// exact values. With length 0 neither pointer is read.
int dun_blob_tag_bytes_compare(const void *a, const void *b, uint64_t length) {
    if (length == 0) return 0;
    const int result = memcmp(a, b, length);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool dun_blob_tag_bytes_equal(const void *a, const void *b, uint64_t length) {
    return dun_blob_tag_bytes_compare(a, b, length) == 0;
}

// The buffer must hold 2 * count + 1 characters: 20 bytes give 40 digits, with the terminator at
// index 40.
void dun_bytes_to_ascii(const void *bytes, uint64_t count, char *buffer) {
    misc_bintohex_buf(bytes, count, buffer, 2 * count);
    buffer[2 * count] = '\0';
}

void dun_blob_tag_to_ascii(const dun_blob_tag_t *tag, char *buffer) {
    dun_blob_tag_check(tag);
    dun_bytes_to_ascii(tag->bytes, tag->length, buffer);
}

uint64_t dun_blob_tag_get_serialised_length(const dun_blob_tag_t *tag) {
    dun_blob_tag_check(tag);
    return tag->length + 1;
}

void dun_blob_tag_serialise(const dun_blob_tag_t *tag, void *buffer, uint64_t expected, uint64_t *written) {
    dun_blob_tag_check(tag);
    // The caller passes the exact size from dun_blob_tag_get_serialised_length; a 3-byte tag takes
    // 4 bytes, the first holding the value 3.
    TRM_ASSERT(tag->length + 1 == expected, "Unexpected serialised length.");
    auto *out = static_cast<uint8_t *>(buffer);
    out[0] = static_cast<uint8_t>(tag->length);
    memcpy(out + 1, tag->bytes, tag->length);
    *written = tag->length + 1;
}

errstack_t *dun_blob_tag_deserialise(dun_blob_tag_t *tag, const void *bytes, uint64_t available,
                                     uint64_t *consumed) {
    const auto *in = static_cast<const uint8_t *>(bytes);
    // The length byte comes from a file or a peer: a value no tag can hold is refused here
    // rather than reaching the initialiser's assertion.
    if (available >= 1 && in[0] > DUN_BLOB_TAG_MAX_WIDTH) {
        errstack_t *error = es_create(DUN_ERROR_UNCODED, "Internal reference #5C0A13E7.");
        es_push(error, "Serialised BLOB tag of %u bytes exceeds the maximum tag width of %u bytes.",
                static_cast<unsigned>(in[0]), static_cast<unsigned>(DUN_BLOB_TAG_MAX_WIDTH));
        return error;
    }
    // The order matters: testing for an empty buffer first keeps in[0] from being read when there
    // is none. A length byte of 20 needs 21 bytes available, and a length byte of 0 is a valid
    // empty tag that consumes 1. On either error the tag and *consumed stay untouched.
    if (available < 1 || available < static_cast<uint64_t>(in[0]) + 1) {
        errstack_t *error = es_create(DUN_ERROR_UNCODED, "Internal reference #0BF1BD20");
        es_push(error, "Buffer length is too small.");
        return error;
    }
    dun_blob_tag_initialise(tag, in + 1, in[0]);
    *consumed = static_cast<uint64_t>(in[0]) + 1;
    return nullptr;
}

errstack_t *dun_blob_tag_check_width(const dun_blob_tag_t *tag, const dun_settings_t *settings) {
    dun_blob_tag_check(tag);
    return dun_parse_tag_argument(tag->length, settings);
}

// Runs the input through cipher_a into scratch, then scratch through cipher_b into buffer; both
// must be set to the same direction. Each pass has to preserve length, so 16 bytes in must be 16
// bytes out. The returned pointer is the length argument itself, not the output data.
uint64_t *dun_blob_tag_recrypt(const void *bytes, uint64_t count, encrypt_t *cipher_a, encrypt_t *cipher_b,
                               void *buffer, uint64_t buffer_size, uint64_t *length) {
    TRM_ASSERT(encrypt_is_encrypting(cipher_a) == encrypt_is_encrypting(cipher_b),
               "Encrypt objects are in different crypt action.");
    uint8_t scratch[DUN_BLOB_TAG_MAX_WIDTH];
    uint64_t first = 0;
    errstack_t *error = encrypt_process(cipher_a, bytes, count, scratch, sizeof scratch, &first);
    // A failed cipher produces no output (length 0), so it ends at the length check below
    // and never hands back bytes that only look transformed.
    if (error != nullptr) es_destroy(error);
    TRM_ASSERT(first == count, "Unexpected output length %lu. Expecting %lu.", first, count);
    uint64_t second = 0;
    error = encrypt_process(cipher_b, scratch, first, buffer, buffer_size, &second);
    if (error != nullptr) es_destroy(error);
    memset(scratch, 0, sizeof scratch);
    TRM_ASSERT(second == first, "Unexpected output length %lu. Expecting %lu.", second, first);
    *length = second;
    return length;
}

// Leaves the storage allocated, which suits a record the caller initialised in place. The dead
// markers let a later guard test catch use of a finalised tag, as long as they differ from the
// live values.
void dun_blob_tag_finalise(dun_blob_tag_t *tag) {
    dun_blob_tag_check(tag);
    tag->head_guard = DUN_BLOB_TAG_DEAD_HEAD;
    tag->tail_guard = DUN_BLOB_TAG_DEAD_TAIL;
}

// Only for tags from dun_blob_tag_create or dun_blob_tag_clone, since the record itself is freed.
// Finalising comes first because it still reads and writes the guards.
void dun_blob_tag_destroy(dun_blob_tag_t *tag) {
    dun_blob_tag_finalise(tag);
    trm_mem_free(tag);
}
