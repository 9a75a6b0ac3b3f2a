// Blocklet hashes.
#include "dunmere/lib/dun_blocklet_hash.h"

#include <string.h>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace {

// A width of exactly 32 passes, as it fills the digest field completely.
void check_width(uint64_t width) {
    if (width > DUN_BLOCKLET_HASH_MAX_WIDTH) TRM_FAIL("Blocklet hash width larger than maximum hash width.");
}

}  // namespace

void dun_blocklet_hash_check(const dun_blocklet_hash_t *hash) {
    if (hash == nullptr) {
        TRM_FAIL("Blocklet hash is NULL.");
        // Leaves before the guards would be read through the NULL pointer.
        return;
    }
    if (hash->head_guard != DUN_BLOCKLET_HASH_GUARD_HEAD) TRM_FAIL("Incorrect starting magic number.");
    if (hash->tail_guard != DUN_BLOCKLET_HASH_GUARD_TAIL) TRM_FAIL("Incorrect end magic number.");
}

// Checks no guards, since the memory may still be uninitialised; whatever it held is overwritten.
void dun_blocklet_hash_initialise(dun_blocklet_hash_t *hash, const void *bytes, uint64_t width) {
    check_width(width);
    hash->head_guard = DUN_BLOCKLET_HASH_GUARD_HEAD;
    // Clears all 32 bytes, not just the width, because the prefix and later width changes rely on
    // zeros beyond the digest.
    memset(hash->digest, 0, sizeof hash->digest);
    hash->width = width;
    if (bytes != nullptr && width != 0) memcpy(hash->digest, bytes, width);
    hash->tail_guard = DUN_BLOCKLET_HASH_GUARD_TAIL;
}

dun_blocklet_hash_t *dun_blocklet_hash_create(const void *bytes, uint64_t width) {
    check_width(width);
    auto *hash = static_cast<dun_blocklet_hash_t *>(trm_mem_alloc(sizeof(dun_blocklet_hash_t)));
    dun_blocklet_hash_initialise(hash, bytes, width);
    return hash;
}

// The copy is a separate allocation and needs its own destroy.
dun_blocklet_hash_t *dun_blocklet_hash_copy(const dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    return dun_blocklet_hash_create(hash->digest, hash->width);
}

void dun_blocklet_hash_set(dun_blocklet_hash_t *hash, const void *bytes, uint64_t width) {
    dun_blocklet_hash_check(hash);
    check_width(width);
    // Clearing the old width is enough, as the bytes beyond it are already 0. Going from 32 to 20
    // clears 32 bytes and then writes 20, so bytes 20 to 31 end up 0. When the width grows or
    // stays, the new bytes cover all the old ones.
    if (width < hash->width) memset(hash->digest, 0, hash->width);
    hash->width = width;
    if (width == 0) return;
    if (bytes != nullptr) {
        memcpy(hash->digest, bytes, width);
    } else {
        memset(hash->digest, 0, width);
    }
}

bool dun_blocklet_hash_equal(const dun_blocklet_hash_t *a, const dun_blocklet_hash_t *b) {
    dun_blocklet_hash_check(a);
    dun_blocklet_hash_check(b);
    // Widths are compared first, so the same leading bytes at different widths are unequal; two
    // hashes of width 0 are equal.
    return a->width == b->width && memcmp(a->digest, b->digest, a->width) == 0;
}

// The pointer leads into the hash itself, so it is valid only as long as the hash and shows later
// changes by set.
const uint8_t *dun_blocklet_hash_get_data(const dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    return hash->digest;
}

uint64_t dun_blocklet_hash_get_width(const dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    return hash->width;
}

uint64_t dun_blocklet_hash_get_prefix(const dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    // Reads 8 bytes whatever the width: a digest of 01 02 with width 2 gives 0x0201, the missing
    // bytes counting as 0.
    return dun_get_le64(hash->digest);
}

uint64_t dun_blocklet_hash_serialised_length(const dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    return hash->width + 1;
}

void dun_blocklet_hash_serialise(const dun_blocklet_hash_t *hash, void *buffer, uint64_t buffer_length,
                                 uint64_t *written) {
    dun_blocklet_hash_check(hash);
    if (buffer_length != hash->width + 1) {
        TRM_FAIL("Unexpected serialised length.");
        return;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    // The width fits in one byte because it is at most 32. A 20-byte digest becomes 21 bytes, the
    // first holding 20.
    out[0] = static_cast<uint8_t>(hash->width);
    memcpy(out + 1, hash->digest, hash->width);
    *written = hash->width + 1;
}

errstack_t *dun_blocklet_hash_deserialise(dun_blocklet_hash_t *hash, const void *buffer, uint64_t buffer_length,
                                          uint64_t *consumed) {
    const auto *in = static_cast<const uint8_t *>(buffer);
    // An empty buffer has no width byte to read; 0 stands in until the next test refuses it.
    const uint64_t width = buffer_length != 0 ? in[0] : 0;
    // A longer buffer is accepted, and the consumed count tells the caller where the following
    // data starts.
    if (buffer_length == 0 || buffer_length < width + 1) {
        errstack_t *error = es_create(DUN_ERROR_UNCODED, "Internal reference #79EC6EB3");
        es_push(error, "Given buffer is too small for deserialized blocklet object, need to increase buffer size.");
        return error;
    }
    // The width byte comes from a file or a peer: refuse it rather than assert.
    if (width > DUN_BLOCKLET_HASH_MAX_WIDTH) {
        return es_create(DUN_ERROR_UNCODED, "Blocklet hash width %lu is larger than the maximum hash width.",
                         static_cast<unsigned long>(width));
    }
    // Reached only after both refusals, so a failed call changes nothing. The target needs no
    // earlier initialisation.
    dun_blocklet_hash_initialise(hash, in + 1, width);
    *consumed = width + 1;
    return nullptr;
}

// Releases no memory, which suits a hash embedded in another object. The dead guards make any
// later check fail, a second finalise included.
void dun_blocklet_hash_finalise(dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_check(hash);
    hash->head_guard = DUN_BLOCKLET_HASH_DEAD_HEAD;
    hash->tail_guard = DUN_BLOCKLET_HASH_DEAD_TAIL;
}

// Only for hashes from create or copy. Finalising first checks the guards before the memory is
// given back.
void dun_blocklet_hash_destroy(dun_blocklet_hash_t *hash) {
    dun_blocklet_hash_finalise(hash);
    trm_mem_free(hash);
}
