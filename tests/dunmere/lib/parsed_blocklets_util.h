// tests/dunmere/lib/parsed_blocklets_util.h: a byte stream cut into parsed blocklets by the
// BLOB parser with the default settings, each with its bytes owned, in BLOB order.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace parsed_blocklets {

struct Blocklet {
    dun_parsed_blocklet_t record;
    std::vector<uint8_t> bytes;
    // The record, pointing at its bytes.
    const dun_parsed_blocklet_t *get() {
        record.data = bytes.empty() ? nullptr : bytes.data();
        return &record;
    }
};

// The whole stream parsed in one call.
inline std::vector<Blocklet> parse(const std::vector<uint8_t> &stream) {
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    dunmere_test::Error made(
        dun_blob_parser_create(settings, function, nullptr, 1, nullptr, DUN_FILTER_TYPE_NONE, nullptr, &parser));
    EXPECT_FALSE(made) << made.text();
    std::vector<Blocklet> out;
    if (parser != nullptr) {
        dun_blob_parser_set_offset(parser, 0);
        dunmere_test::Error error(dun_blob_parser_parse(parser, stream.data(), 0, stream.size(), 1));
        EXPECT_FALSE(error) << error.text();
        dun_parsed_blocklet_t b;
        while (dun_blob_parser_next(parser, &b)) {
            Blocklet kept{b, {}};
            const auto *bytes = static_cast<const uint8_t *>(b.data);
            if (bytes != nullptr) kept.bytes.assign(bytes, bytes + b.length);
            out.push_back(std::move(kept));
        }
        dun_blob_parser_destroy(parser);
    }
    blocklet_parser_destroy(function);
    dun_settings_destroy(settings);
    return out;
}

}  // namespace parsed_blocklets
