// tests/lib_trelmoor_c/blocklets_test_util.h: what the blocklets tests share: a parse function
// with settable lengths that cuts every `mean` bytes and counts (and can watch) its calls,
// owners for the objects, and the serial digests to compare with.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/blocklets.h"
#include "lib_trelmoor_c/signature.h"

namespace blocklets_test {

// The step parser: minimum, mean and maximum settable apart; each cut is `mean` bytes (the
// rest when fewer remain, as the parse contract allows).
struct StepState {
    uint64_t minimum;
    uint64_t mean;
    uint64_t maximum;
    uint64_t calls;
    void (*watch)(void *);
    void *argument;
};

inline uint64_t step_parser(uint32_t operation, void *state, const void *, uint64_t value) {
    auto *s = static_cast<StepState *>(state);
    switch (operation) {
    case BP_OP_IDENTIFY: return BP_IDENTITY;
    case BP_OP_NAME:
    case BP_OP_IMPLEMENTATION:
    case BP_OP_DESCRIPTION: return reinterpret_cast<uint64_t>("Step");
    case BP_OP_AVAILABLE: return 1;
    case BP_OP_STATE_SIZE: return sizeof(StepState);
    case BP_OP_INITIALISE: *s = {64, 1024, 4096, 0, nullptr, nullptr}; return 0;
    case BP_OP_GET_MINIMUM: return s->minimum;
    case BP_OP_GET_MEAN: return s->mean;
    case BP_OP_GET_MAXIMUM: return s->maximum;
    case BP_OP_SET_MINIMUM: s->minimum = value; return 0;
    case BP_OP_SET_MEAN: s->mean = value; return 0;
    case BP_OP_SET_MAXIMUM: s->maximum = value; return 0;
    case BP_OP_PARSE:
        s->calls++;
        if (s->watch != nullptr) s->watch(s->argument);
        return value <= s->minimum ? value : std::min(value, s->mean);
    default: return 0;
    }
}

struct ParserDeleter {
    void operator()(blocklet_parser_t *p) const { blocklet_parser_destroy(p); }
};
using Parser = std::unique_ptr<blocklet_parser_t, ParserDeleter>;

inline Parser step(uint64_t minimum, uint64_t mean, uint64_t maximum) {
    Parser parser(blocklet_parser_create(step_parser));
    blocklet_parser_set_minimum(parser.get(), minimum);
    blocklet_parser_set_mean(parser.get(), mean);
    blocklet_parser_set_maximum(parser.get(), maximum);
    return parser;
}

inline StepState *state_of(const Parser &parser) { return static_cast<StepState *>(parser->state); }

struct BlockletsDeleter {
    void operator()(blocklets_t *b) const { blocklets_destroy(b); }
};
using Blocklets = std::unique_ptr<blocklets_t, BlockletsDeleter>;

inline Blocklets make(blocklet_parser_t *parser, uint32_t type, uint64_t batch = 64, uint64_t threads = 0,
                      log_t *log = nullptr) {
    blocklets_t *b = nullptr;
    errstack_t *error = blocklets_create(log, parser, SG_MD5, type, batch, threads, &b);
    EXPECT_EQ(error, nullptr);
    return Blocklets(b);
}

struct ArrayDeleter {
    void operator()(array_t *a) const { array_destroy(a); }
};
using Array = std::unique_ptr<array_t, ArrayDeleter>;

inline Array offsets(std::initializer_list<uint64_t> values) {
    Array a(array_create(sizeof(uint64_t)));
    for (uint64_t v : values) array_append(a.get(), &v);
    return a;
}

// What a consumer reads of blocklet n: its length and digest.
struct Cut {
    uint64_t length;
    std::vector<uint8_t> digest;
    bool operator==(const Cut &) const = default;
};

// Every blocklet from `first` on, read as a consumer does (waiting while the parser runs).
inline std::vector<Cut> read_all(blocklets_t *b, uint32_t first = 0) {
    std::vector<Cut> cuts;
    for (uint32_t n = first; blocklets_exists(b, n); n++) {
        Cut cut{0, std::vector<uint8_t>(16)};
        blocklets_get(b, n, &cut.length, cut.digest.data());
        cuts.push_back(cut);
    }
    return cuts;
}

// The serial digests of consecutive pieces of `data`.
inline std::vector<Cut> serial(const uint8_t *data, const std::vector<uint64_t> &lengths) {
    std::vector<Cut> cuts;
    sgf_t *sg = sg_create(SG_MD5);
    for (uint64_t length : lengths) {
        Cut cut{length, std::vector<uint8_t>(16)};
        sg_digest(sg, data, length, cut.digest.data());
        cuts.push_back(cut);
        data += length;
    }
    sg_destroy(sg);
    return cuts;
}

inline std::vector<uint64_t> lengths_of(const std::vector<Cut> &cuts) {
    std::vector<uint64_t> lengths;
    for (const Cut &c : cuts) lengths.push_back(c.length);
    return lengths;
}

}  // namespace blocklets_test
