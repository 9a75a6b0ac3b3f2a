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
#include "tools/appliance/memory_blobs.h"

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

// The pool and its hook record.
class Pool {
public:
    Pool() {
        ops_ = dun_local_pool_ops_t{};
        appliance::MemoryBlobs::fill(&ops_);
    }
    appliance::MemoryBlobs &blobs() { return blobs_; }
    const dun_local_pool_ops_t &ops() const { return ops_; }

    // A parsed store of the pool; closes itself.
    class Store {
    public:
        explicit Store(Pool &pool) : pool_(pool) {
            dun_store_options_t options;
            dun_store_options_init(&options);
            Error error(ops().parsed_open(ops().context, &pool_.blobs_, nullptr, nullptr, &options, &store_));
            EXPECT_FALSE(error) << error.text();
        }
        ~Store() { ops().parsed_destroy(ops().context, store_); }
        Store(const Store &) = delete;
        Store &operator=(const Store &) = delete;

        errstack_t *add(Blocklet &b, bool lookup = false) { return add(b.get(), lookup); }
        errstack_t *add(const dun_parsed_blocklet_t *record, bool lookup = false) {
            return ops().parsed_add(ops().context, store_, nullptr, record, lookup);
        }
        // By reference where the matcher finds it, else with its data.
        errstack_t *add_matched(Blocklet &b) {
            dun_local_match_t match;
            Error error(ops().match(ops().context, &pool_.blobs_, nullptr, nullptr, b.record.hash.digest, 16,
                                    b.record.length, 0, &match));
            EXPECT_FALSE(error);
            if (!match.found) return add(b);
            bool found = false;
            errstack_t *added = reference(b, match.cluster, &found);
            EXPECT_TRUE(found);
            return added;
        }
        errstack_t *reference(Blocklet &b, uint32_t cluster, bool *found) {
            dun_parsed_blocklet_t record = *b.get();
            record.data = nullptr;
            return ops().parsed_add_reference(ops().context, store_, nullptr, &record, cluster, found);
        }
        uint64_t length() { return ops().parsed_length(ops().context, store_); }
        uint64_t maximum() { return ops().parsed_maximum(ops().context, store_); }
        errstack_t *finish(const std::string &tag) {
            return ops().parsed_finish(ops().context, store_, nullptr, tag.data(), tag.size());
        }
        errstack_t *cancel() { return ops().parsed_cancel(ops().context, store_, nullptr); }
        errstack_t *flush() { return ops().parsed_flush(ops().context, store_, nullptr); }
        // Adds the records in order, flushing now and then, and finishes under the tag: the
        // first error (a mismatch may be told by any of them), which ends the attempt.
        errstack_t *add_all_and_finish(const std::vector<const dun_parsed_blocklet_t *> &records,
                                       const std::string &tag) {
            for (size_t i = 0; i < records.size(); i++) {
                if (errstack_t *error = add(records[i])) return error;
                if (i % 16 == 15) {
                    if (errstack_t *error = flush()) return error;
                }
            }
            return finish(tag);
        }
        bool ended() { return ops().parsed_is_ended(ops().context, store_); }
        std::vector<uint64_t> counts() {
            uint64_t c[8];
            ops().parsed_counts(ops().context, store_, c);
            return std::vector<uint64_t>(c, c + 8);
        }
        errstack_t *at(uint64_t position, uint32_t k, bool *found, bool *more, dun_parsed_blocklet_t *out) {
            return ops().parsed_blocklet_at(ops().context, store_, position, k, found, more, out);
        }

    private:
        const dun_local_pool_ops_t &ops() const { return pool_.ops_; }
        Pool &pool_;
        void *store_ = nullptr;
    };

    bool matches(Blocklet &b) {
        dun_local_match_t match;
        Error error(ops_.match(ops_.context, &blobs_, nullptr, nullptr, b.record.hash.digest, 16, b.record.length, 0,
                               &match));
        EXPECT_FALSE(error);
        return match.found;
    }

    // Stores the blocklets as a new BLOB under their tag, each by reference when the pool
    // holds it; returns the tag.
    std::string store(std::vector<Blocklet> &blocklets) {
        Store s(*this);
        for (Blocklet &b : blocklets) {
            Error error(s.add_matched(b));
            EXPECT_FALSE(error) << error.text();
        }
        const std::string tag = tag_of(blocklets);
        Error error(s.finish(tag));
        EXPECT_FALSE(error) << error.text();
        return tag;
    }

    // The BLOB read back in pieces of `piece` bytes; with `error` set to the first error.
    Bytes read(const std::string &tag, uint64_t piece, std::string *error = nullptr) {
        void *stream = nullptr;
        Error opened(ops_.retrieve_open(ops_.context, &blobs_, nullptr, nullptr, tag.data(), tag.size(), 0, &stream));
        if (opened) {
            if (error != nullptr) *error = opened.text();
            return {};
        }
        Bytes out(ops_.retrieve_length(ops_.context, stream));
        uint64_t at = 0;
        while (at < out.size()) {
            uint64_t count = 0;
            Error failed(ops_.retrieve_read(ops_.context, stream, out.data() + at,
                                            std::min<uint64_t>(piece, out.size() - at), &count));
            if (failed || count == 0) {
                if (error != nullptr) *error = failed ? failed.text() : "short read";
                break;
            }
            at += count;
        }
        EXPECT_TRUE(ops_.retrieve_at_end(ops_.context, stream));
        Error finished(ops_.retrieve_finish(ops_.context, stream, nullptr));
        return out;
    }

    // `n` bytes at `offset`, after a seek.
    Bytes read_at(const std::string &tag, const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
        void *stream = nullptr;
        Error opened(ops_.retrieve_open(ops_.context, &blobs_, nullptr, nullptr, tag.data(), tag.size(), 0, &stream));
        EXPECT_FALSE(opened) << opened.text();
        Bytes out;
        for (const auto &[offset, n] : ranges) {
            Error sought(ops_.retrieve_seek(ops_.context, stream, offset));
            EXPECT_EQ(ops_.retrieve_tell(ops_.context, stream), offset);
            Bytes piece(n);
            uint64_t count = 0;
            Error failed(ops_.retrieve_read(ops_.context, stream, piece.data(), n, &count));
            EXPECT_FALSE(failed) << failed.text();
            piece.resize(count);
            out.insert(out.end(), piece.begin(), piece.end());
        }
        Error finished(ops_.retrieve_finish(ops_.context, stream, nullptr));
        return out;
    }

private:
    appliance::MemoryBlobs blobs_;
    dun_local_pool_ops_t ops_;
};

}  // namespace memory_pool_test
