// The pattern blocklet matcher.
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

// Recognises blocklets made of one repeated byte by comparing their digest with the digest of a
// buffer filled with that byte. A matcher holds the blocklet length, the signature function and a
// table of 256 digests that starts empty. A match takes the blocklet's first byte as the table
// index, has that entry made if no thread has needed it yet, and compares digests before it looks
// at the remaining bytes. The matcher's own fields stay fixed after creation; the table is the
// only state that changes, under its mutex and ready flags.
void dun_pattern_blocklet_matcher_check(const dun_pattern_blocklet_matcher_t *matcher) {
    if (matcher == nullptr) {
        TRM_FAIL("Blocklet pattern matcher is NULL.");
        return;
    }
    if (matcher->head_guard != DUN_PATTERN_MATCHER_GUARD_HEAD) TRM_FAIL("Blocklet pattern matcher MAG1.");
    if (matcher->tail_guard != DUN_PATTERN_MATCHER_GUARD_TAIL) TRM_FAIL("Blocklet pattern matcher MAG2.");
}

// The digest of each value's blocklet, made once, when first asked for, by whichever thread
// asks first; later readers see it through the acquire of its ready flag.
struct dun_pattern_digests {
    // One mutex serves all 256 entries, so threads making digests of different values wait for
    // each other; entries already made are read without it.
    std::mutex making;
    std::atomic<bool> ready[256];
    uint8_t digest[256][SG_MAX_WIDTH];
};

namespace {

const uint8_t *pattern_digest_of(const dun_pattern_blocklet_matcher_t *matcher, uint8_t value) {
    dun_pattern_digests_t *digests = matcher->digests;
    if (!digests->ready[value].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(digests->making);
        // Another thread may have made this digest while this one waited for the mutex. The mutex
        // already orders the two, so a relaxed load is enough.
        if (!digests->ready[value].load(std::memory_order_relaxed)) {
            std::vector<uint8_t> bytes(matcher->blocklet_length, value);
            sgf_t *sg = sg_create(matcher->signature);
            sg_digest(sg, bytes.data(), bytes.size(), digests->digest[value]);
            sg_destroy(sg);
            // This store must stay last: a reader that sees true skips the mutex and reads the
            // digest bytes at once.
            digests->ready[value].store(true, std::memory_order_release);
        }
    }
    return digests->digest[value];
}

}  // namespace

dun_pattern_blocklet_matcher_t *dun_pattern_blocklet_matcher_create(uint32_t blocklet_length, uint32_t signature) {
    auto *m = static_cast<dun_pattern_blocklet_matcher_t *>(trm_mem_alloc(sizeof(dun_pattern_blocklet_matcher_t)));
    m->head_guard = DUN_PATTERN_MATCHER_GUARD_HEAD;
    m->blocklet_length = blocklet_length;
    m->hash_width = sg_function_width(signature);
    m->signature = signature;
    // The empty braces start each ready flag at false, so no digest counts as made yet.
    m->digests = new dun_pattern_digests_t{};
    m->tail_guard = DUN_PATTERN_MATCHER_GUARD_TAIL;
    return m;
}

// Only the value of the blocklet's first byte can match: a digest of another value's blocklet
// fails the byte check anyway, and no two values' blocklets share a digest.
bool dun_pattern_blocklet_matcher_match(const dun_pattern_blocklet_matcher_t *matcher, const void *digest,
                                        uint64_t width, const void *data, uint32_t length, uint8_t verify,
                                        uint32_t *pattern) {
    dun_pattern_blocklet_matcher_check(matcher);
    if (width != matcher->hash_width) TRM_FAIL("Unexpected blocklet hash length.");
    *pattern = 0;
    // A length of 0 must leave here, because the next step reads the first byte.
    if (length != matcher->blocklet_length || length == 0) return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint8_t value = bytes[0];
    if (memcmp(pattern_digest_of(matcher, value), digest, width) != 0) return false;
    if (verify && !block_is_all(bytes, length, static_cast<char>(value))) return false;
    *pattern = value * 0x01010101u;
    // A first byte of 0x41 has put 0x41414141 in *pattern; the false returns above leave it 0.
    return true;
}

void dun_pattern_blocklet_matcher_destroy(dun_pattern_blocklet_matcher_t *matcher) {
    dun_pattern_blocklet_matcher_check(matcher);
    delete matcher->digests;
    matcher->head_guard = DUN_PATTERN_MATCHER_DEAD_HEAD;
    matcher->tail_guard = DUN_PATTERN_MATCHER_DEAD_TAIL;
    trm_mem_free(matcher);
}
