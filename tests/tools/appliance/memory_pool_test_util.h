// tests/tools/appliance/memory_pool_test_util.h: the memory pool driven through its hook
// record as the differencing server drives it: blocklets parsed here (unfiltered, or by the
// filters over a stream), some compressed, added to parsed stores, and BLOBs read back
// through the retrieve stream.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "lib_trelmoor_c/block.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace memory_pool_test {

using Bytes = std::vector<uint8_t>;
using dunmere_test::Error;

// A parsed blocklet with its bytes owned: the plain bytes and, when compressed, the block.
struct Blocklet {
    dun_parsed_blocklet_t record;
    Bytes plain;
    Bytes block;
    bool meta() const { return (record.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0; }
    // The record, pointing at the bytes it travels with.
    const dun_parsed_blocklet_t *get() {
        record.data = block.empty() ? static_cast<const void *>(plain.data()) : block.data();
        return &record;
    }
    // Compresses it when that pays (as a sender does).
    void compress() {
        Bytes working(plain.size() + 4);
        Bytes compressed(plain.size() + 40);
        block_t w, c;
        block_set(&w, working.data(), working.size());
        block_set(&c, compressed.data(), compressed.size());
        get();
        Error error(dun_parsed_blocklet_compress(&record, COMPRESS_DEFAULT, 3, &w, &c, nullptr));
        ASSERT_FALSE(error) << error.text();
        if ((record.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
            block.assign(compressed.begin(), compressed.begin() + record.compressed_length);
        }
    }
};

// The stream cut into blocklets by the store's default settings, in BLOB order, in buffers of
// `step` new bytes behind the unconsumed tail of the last. `filter` DUN_FILTER_TYPE_NONE
// leaves the stream unfiltered; DUN_FILTER_TYPE_UNKNOWN lets the filters find its kind.
inline std::vector<Blocklet> parse(const Bytes &stream, uint8_t filter = DUN_FILTER_TYPE_NONE,
                                   uint64_t step = 1 << 20) {
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    Error made(dun_blob_parser_create(settings, function, nullptr, 1, nullptr, filter, nullptr, &parser));
    EXPECT_FALSE(made) << made.text();
    std::vector<Blocklet> out;
    Bytes buffer;
    uint64_t position = 0;
    for (;;) {
        const uint64_t fresh = std::min<uint64_t>(step, stream.size() - position);
        const bool final = position + fresh == stream.size();
        const uint64_t carried = buffer.size();
        buffer.insert(buffer.end(), stream.begin() + position, stream.begin() + position + fresh);
        dun_blob_parser_set_offset(parser, position);
        Error error(dun_blob_parser_parse(parser, buffer.data(), carried, fresh, final ? 1 : 0));
        EXPECT_FALSE(error) << error.text();
        dun_parsed_blocklet_t b;
        while (dun_blob_parser_next(parser, &b)) {
            Blocklet kept{b, {}, {}};
            const auto *bytes = static_cast<const uint8_t *>(b.data);
            if (bytes != nullptr) kept.plain.assign(bytes, bytes + b.length);
            out.push_back(std::move(kept));
        }
        buffer.erase(buffer.begin(), buffer.begin() + dun_blob_parser_finish(parser));
        position += fresh;
        if (final) break;
    }
    dun_blob_parser_destroy(parser);
    blocklet_parser_destroy(function);
    dun_settings_destroy(settings);
    return out;
}

inline Bytes md5(const void *bytes, uint64_t n) {
    Bytes digest(16);
    sgf_t *sg = sg_create(SG_MD5);
    sg_digest(sg, bytes, n, digest.data());
    sg_destroy(sg);
    return digest;
}

// A tag for a BLOB: the MD5 of its blocklets' digests in order.
inline std::string tag_of(std::vector<Blocklet> &blocklets) {
    Bytes all;
    for (Blocklet &b : blocklets) all.insert(all.end(), b.record.hash.digest, b.record.hash.digest + 16);
    const Bytes digest = md5(all.data(), all.size());
    return std::string(digest.begin(), digest.end());
}

}  // namespace memory_pool_test
