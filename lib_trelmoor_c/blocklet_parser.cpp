// The parse-function registry, the parser object and the stage divisor.
#include "lib_trelmoor_c/blocklet_parser.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/misc.h"

namespace {

struct RegistryRow {
    blocklet_parser_function_t function;
    uint32_t key;
};

// Searched in this order: the first available row of a key is the one a store uses, so the
// fastest Veza5 implementation comes first and the self-checking one last.
const RegistryRow registry[] = {
    {pf_fixed, BP_KEY_FIXED},     {pf_veza5_03, BP_KEY_VEZA5}, {pf_veza5_02, BP_KEY_VEZA5},
    {pf_veza5_01, BP_KEY_VEZA5},  {pf_veza5_ck, BP_KEY_VEZA5}, {pf_md5, BP_KEY_MD5},
    {pf_playback, BP_KEY_PLAYBACK_VEZA5}, {nullptr, BP_KEY_NONE},
};

const char *parser_text_of(blocklet_parser_function_t function, uint32_t operation) {
    return reinterpret_cast<const char *>(function(operation, nullptr, nullptr, 0));
}

}  // namespace

blocklet_parser_function_t blocklet_parser_find_by_key(uint32_t key) {
    for (const RegistryRow *row = registry; row->function != nullptr; ++row) {
        if (row->key == key && blocklet_parser_is_available(row->function)) {
            return row->function;
        }
    }
    return nullptr;
}

uint32_t blocklet_parser_key_from_name(const char *name) {
    for (const RegistryRow *row = registry; row->function != nullptr; ++row) {
        if (strcasecmp(name, parser_text_of(row->function, BP_OP_NAME)) == 0) {
            return row->key;
        }
    }
    return BP_KEY_NONE;
}

blocklet_parser_function_t blocklet_parser_find_by_name(const char *name) {
    uint32_t key = blocklet_parser_key_from_name(name);
    if (key != BP_KEY_NONE) {
        return blocklet_parser_find_by_key(key);
    }
    for (const RegistryRow *row = registry; row->function != nullptr; ++row) {
        if (strcasecmp(name, parser_text_of(row->function, BP_OP_IMPLEMENTATION)) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

bool blocklet_parser_is_available(blocklet_parser_function_t function) {
    return function(BP_OP_AVAILABLE, nullptr, nullptr, 0) != 0;
}

uint64_t blocklet_parser_registry_count(void) { return sizeof registry / sizeof registry[0] - 1; }

blocklet_parser_function_t blocklet_parser_registry_function(uint64_t row, uint32_t *key) {
    if (row >= blocklet_parser_registry_count()) {
        TRM_FAIL("Registry row %lu out of range.", static_cast<unsigned long>(row));
        return nullptr;
    }
    if (key != nullptr) {
        *key = registry[row].key;
    }
    return registry[row].function;
}

// ---------------------------------------------------------------------------------------

void blocklet_parser_check(const blocklet_parser_t *parser) {
    if (parser == nullptr) {
        TRM_FAIL("Parser is NULL.");
        return;
    }
    if (parser->head_guard != BLOCKLET_PARSER_GUARD_HEAD) {
        TRM_FAIL("Mag1.");
    }
    if (parser->function == nullptr || parser->function(BP_OP_IDENTIFY, nullptr, nullptr, 0) != BP_IDENTITY) {
        TRM_FAIL("Function.");
    }
    if (parser->tail_guard != BLOCKLET_PARSER_GUARD_TAIL) {
        TRM_FAIL("Mag2.");
    }
}

blocklet_parser_t *blocklet_parser_create(blocklet_parser_function_t function) {
    if (function == nullptr || function(BP_OP_IDENTIFY, nullptr, nullptr, 0) != BP_IDENTITY) {
        TRM_FAIL("Not a blocklet parser function.");
        return nullptr;
    }
    uint64_t state_size = function(BP_OP_STATE_SIZE, nullptr, nullptr, 0);
    auto *parser = static_cast<blocklet_parser_t *>(
        mem_aligned_alloc(sizeof(blocklet_parser_t), BLOCKLET_PARSER_OBJECT_ALIGNMENT));
    parser->head_guard = BLOCKLET_PARSER_GUARD_HEAD;
    parser->function = function;
    parser->state = mem_aligned_alloc(state_size, BLOCKLET_PARSER_STATE_ALIGNMENT);
    memset(parser->state, 0, state_size);
    parser->tail_guard = BLOCKLET_PARSER_GUARD_TAIL;
    function(BP_OP_INITIALISE, parser->state, nullptr, 0);
    blocklet_parser_check(parser);
    return parser;
}

void blocklet_parser_destroy(blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    parser->head_guard = BLOCKLET_PARSER_DEAD_HEAD;
    parser->function(BP_OP_RELEASE, parser->state, nullptr, 0);
    mem_aligned_free(parser->state);
    parser->state = nullptr;
    parser->tail_guard = BLOCKLET_PARSER_DEAD_TAIL;
    mem_aligned_free(parser);
}

namespace {

uint64_t ask(const blocklet_parser_t *parser, uint32_t operation, uint64_t value = 0) {
    blocklet_parser_check(parser);
    return parser->function(operation, parser->state, nullptr, value);
}

}  // namespace

const char *blocklet_parser_get_name(const blocklet_parser_t *parser) {
    return reinterpret_cast<const char *>(ask(parser, BP_OP_NAME));
}
const char *blocklet_parser_get_implementation(const blocklet_parser_t *parser) {
    return reinterpret_cast<const char *>(ask(parser, BP_OP_IMPLEMENTATION));
}
const char *blocklet_parser_get_description(const blocklet_parser_t *parser) {
    return reinterpret_cast<const char *>(ask(parser, BP_OP_DESCRIPTION));
}
uint64_t blocklet_parser_get_minimum(const blocklet_parser_t *parser) { return ask(parser, BP_OP_GET_MINIMUM); }
uint64_t blocklet_parser_get_mean(const blocklet_parser_t *parser) { return ask(parser, BP_OP_GET_MEAN); }
uint64_t blocklet_parser_get_maximum(const blocklet_parser_t *parser) { return ask(parser, BP_OP_GET_MAXIMUM); }
void blocklet_parser_set_minimum(blocklet_parser_t *parser, uint64_t length) { ask(parser, BP_OP_SET_MINIMUM, length); }
void blocklet_parser_set_mean(blocklet_parser_t *parser, uint64_t length) { ask(parser, BP_OP_SET_MEAN, length); }
void blocklet_parser_set_maximum(blocklet_parser_t *parser, uint64_t length) { ask(parser, BP_OP_SET_MAXIMUM, length); }

blocklet_parser_t *blocklet_parser_clone(const blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    blocklet_parser_t *clone = blocklet_parser_create(parser->function);
    blocklet_parser_set_mean(clone, blocklet_parser_get_mean(parser));
    // Fixed has one length and refuses the other two.
    if (parser->function != pf_fixed) {
        blocklet_parser_set_minimum(clone, blocklet_parser_get_minimum(parser));
        blocklet_parser_set_maximum(clone, blocklet_parser_get_maximum(parser));
    }
    return clone;
}

blocklet_parser_t *blocklet_parser_create_for_store(uint32_t key, uint64_t minimum, uint64_t mean, uint64_t maximum) {
    blocklet_parser_function_t function = blocklet_parser_find_by_key(key);
    if (function == nullptr) {
        TRM_FAIL("Unknown parser.");
        return nullptr;
    }
    blocklet_parser_t *parser = blocklet_parser_create(function);
    if (key == BP_KEY_FIXED) {
        // Fixed has one length and refuses the other two.
        blocklet_parser_set_mean(parser, mean);
    } else {
        blocklet_parser_set_minimum(parser, minimum);
        blocklet_parser_set_mean(parser, mean);
        blocklet_parser_set_maximum(parser, maximum);
    }
    return parser;
}

// ---------------------------------------------------------------------------------------
// Stage divisor. Blocklet boundaries of every store depend on this value bit for bit, so the
// floating-point steps are fixed: IEEE doubles, this order of operations, the C library's
// pow, and no fused multiply-add (which would round differently).

#if defined(__clang__)
uint64_t blocklet_parser_stage_divisor(uint64_t minimum, uint64_t mean, uint64_t maximum) {
#pragma clang fp contract(off)
#else
__attribute__((optimize("fp-contract=off"))) uint64_t blocklet_parser_stage_divisor(uint64_t minimum, uint64_t mean,
                                                                                  uint64_t maximum) {
#endif
    const double m = static_cast<double>(minimum);
    const double mu = static_cast<double>(mean);
    const double delta = mu - m;
    const double s = static_cast<double>(maximum) - m;
    const double f = (m - mu) - 1.0;

    // Newton's method on F(h) = h^(s+1) + f·h + delta, from just below 1.
    const double g = 1.0 - 1.0 / delta;
    double h = g < 0.9 ? g + 1.0 : g;
    for (int step = 0; step < 1000; ++step) {
        const double next = h - (f * h + pow(h, s + 1.0) + delta) / (f + pow(h, s) * (s + 1.0));
        const bool settled = next == h;
        h = next;
        if (settled) {
            break;
        }
    }

    // Round half up. Lengths far outside the store's rules can leave x negative, infinite or
    // not a number; those count as 0, which falls back to the mean like a result of 0 does.
    const double x = 1.0 / (1.0 - h);
    const double down = floor(x);
    const double rounded = x - down < 0.5 ? down : ceil(x);
    uint64_t divisor = 0;
    if (rounded >= 0.0 && rounded < 18446744073709551616.0) {
        divisor = static_cast<uint64_t>(rounded);
    }
    if (divisor == 0 || divisor > maximum) {
        divisor = mean;
    }
    return misc_find_nearest_prime(divisor);
}
