// dunmere/lib/dun_pattern_blocklet_matcher.h: recognises blocklets of one length that are a
// single byte value repeated, by their digest: such blocklets need no data, only the byte.
#pragma once
#include <stdbool.h>
#include <stdint.h>

typedef struct dun_pattern_digests dun_pattern_digests_t;

enum : uint32_t {
    DUN_PATTERN_MATCHER_GUARD_HEAD = 0xBFD0E82A,
    DUN_PATTERN_MATCHER_GUARD_TAIL = 0x7A24CAB8,
    DUN_PATTERN_MATCHER_DEAD_HEAD = 0x402F17D5,
    DUN_PATTERN_MATCHER_DEAD_TAIL = 0x85DB3547,
};

typedef struct dun_pattern_blocklet_matcher {
    uint32_t head_guard;
    uint32_t blocklet_length;   // of the pattern blocklets it recognises
    uint64_t hash_width;
    uint32_t signature;
    dun_pattern_digests_t *digests;   // each byte value's blocklet digest, made when first needed
    uint32_t tail_guard;
} dun_pattern_blocklet_matcher_t;

// A matcher for the 256 blocklets of `blocklet_length` bytes of one value each. A value's
// digest is made the first time a blocklet starting with that byte is matched, so that a pool
// opens without digesting 256 blocklets; the answers are those of a table made up front.
dun_pattern_blocklet_matcher_t *dun_pattern_blocklet_matcher_create(uint32_t blocklet_length, uint32_t signature);
// True when the blocklet is one byte value repeated (*pattern: that byte in each of its four
// bytes). With `verify` every byte is compared, else only the first. Safe from several threads.
bool dun_pattern_blocklet_matcher_match(const dun_pattern_blocklet_matcher_t *matcher, const void *digest,
                                        uint64_t width, const void *data, uint32_t length, uint8_t verify,
                                        uint32_t *pattern);
void dun_pattern_blocklet_matcher_destroy(dun_pattern_blocklet_matcher_t *matcher);
void dun_pattern_blocklet_matcher_check(const dun_pattern_blocklet_matcher_t *matcher);
