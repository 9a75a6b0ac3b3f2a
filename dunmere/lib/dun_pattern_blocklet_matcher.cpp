// The pattern blocklet matcher.
#include "dunmere/lib/dun_pattern_blocklet_matcher.h"

#include <string.h>

#include <vector>

#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

void dun_pattern_blocklet_matcher_check(const dun_pattern_blocklet_matcher_t *matcher) {
    if (matcher == nullptr) {
        TRM_FAIL("Blocklet pattern matcher is NULL.");
        return;
    }
    if (matcher->head_guard != DUN_PATTERN_MATCHER_GUARD_HEAD) TRM_FAIL("Blocklet pattern matcher MAG1.");
    if (matcher->tail_guard != DUN_PATTERN_MATCHER_GUARD_TAIL) TRM_FAIL("Blocklet pattern matcher MAG2.");
}

dun_pattern_blocklet_matcher_t *dun_pattern_blocklet_matcher_create(uint32_t blocklet_length, uint32_t signature) {
    auto *m = static_cast<dun_pattern_blocklet_matcher_t *>(trm_mem_alloc(sizeof(dun_pattern_blocklet_matcher_t)));
    m->head_guard = DUN_PATTERN_MATCHER_GUARD_HEAD;
    m->blocklet_length = blocklet_length;
    m->hash_width = sg_function_width(signature);
    m->table = hash_table_create(HASH_TABLE_LINEAR, 512, m->hash_width, 1);
    sgf_t *sg = sg_create(signature);
    std::vector<uint8_t> bytes(blocklet_length);
    uint8_t digest[SG_MAX_WIDTH];
    for (int v = 0; v < 256; v++) {
        memset(bytes.data(), v, bytes.size());
        sg_digest(sg, bytes.data(), bytes.size(), digest);
        const uint8_t value = static_cast<uint8_t>(v);
        hash_table_insert(m->table, digest, &value);
    }
    sg_destroy(sg);
    m->tail_guard = DUN_PATTERN_MATCHER_GUARD_TAIL;
    return m;
}

bool dun_pattern_blocklet_matcher_match(const dun_pattern_blocklet_matcher_t *matcher, const void *digest,
                                        uint64_t width, const void *data, uint32_t length, uint8_t verify,
                                        uint32_t *pattern) {
    dun_pattern_blocklet_matcher_check(matcher);
    if (width != matcher->hash_width) TRM_FAIL("Unexpected blocklet hash length.");
    *pattern = 0;
    if (length != matcher->blocklet_length) return false;
    const auto *value = static_cast<const uint8_t *>(hash_table_find(matcher->table, digest));
    if (value == nullptr) return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (verify ? !block_is_all(bytes, length, static_cast<char>(*value)) : (length != 0 && bytes[0] != *value)) {
        return false;
    }
    *pattern = *value * 0x01010101u;
    return true;
}

void dun_pattern_blocklet_matcher_destroy(dun_pattern_blocklet_matcher_t *matcher) {
    dun_pattern_blocklet_matcher_check(matcher);
    hash_table_destroy(matcher->table);
    matcher->head_guard = DUN_PATTERN_MATCHER_DEAD_HEAD;
    matcher->tail_guard = DUN_PATTERN_MATCHER_DEAD_TAIL;
    trm_mem_free(matcher);
}
