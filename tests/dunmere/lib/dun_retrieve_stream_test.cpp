// tests/dunmere/lib/dun_retrieve_stream_test.cpp: BLOBs stored through the parsed store read
// back through local retrieve streams: reads of many sizes and offsets in both buffer modes
// against the stored bytes, blocklets cut by a round fetched once, the end of the BLOB, damaged
// data retried on a second instance, the final hash check; local queries and BLOB properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_properties.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_query.h"
#include "dunmere/lib/dun_release.h"
#include "lib_trelmoor_c/compress.h"
#include "tests/dunmere/lib/retrieve_stream_fixture.h"
#include "tests/support/digest.h"
#include "tests/support/sample_data.h"

namespace retrieve_stream_test {
namespace {

// Start offsets of the blocklets, and the BLOB's length last.
std::vector<uint64_t> blocklet_starts(const ParsedStream &stream) {
    std::vector<uint64_t> starts{0};
    for (const dun_parsed_blocklet_t &b : stream.blocklets) starts.push_back(starts.back() + b.length);
    return starts;
}

class RetrieveStream : public RetrieveStreamFixture {
protected:
    // Reads [offset, offset + length) through the stream at its position; the bytes read.
    std::vector<uint8_t> read(dun_retrieve_stream_t *stream, uint64_t offset, uint64_t length) {
        Error sought(dun_retrieve_stream_seek(stream, log.get(), offset));
        EXPECT_FALSE(sought) << sought.text();
        std::vector<uint8_t> out(length);
        uint64_t count = 0;
        Error error(dun_retrieve_stream_read(stream, log.get(), out.data(), length, &count));
        EXPECT_FALSE(error) << error.text();
        out.resize(count);
        return out;
    }
    // From offset 0 to the end in reads of `chunk` bytes.
    std::vector<uint8_t> read_through(dun_retrieve_stream_t *stream, uint64_t chunk) {
        Error sought(dun_retrieve_stream_seek(stream, log.get(), 0));
        EXPECT_FALSE(sought) << sought.text();
        std::vector<uint8_t> all;
        std::vector<uint8_t> bytes(chunk);
        uint64_t count = 0;
        do {
            Error error(dun_retrieve_stream_read(stream, log.get(), bytes.data(), bytes.size(), &count));
            EXPECT_FALSE(error) << error.text();
            if (error) break;
            all.insert(all.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        } while (count != 0);
        return all;
    }
    static std::vector<uint8_t> model(const ParsedStream &stream, uint64_t offset, uint64_t length) {
        if (offset >= stream.data.size()) return {};
        const uint64_t end = std::min<uint64_t>(offset + length, stream.data.size());
        return std::vector<uint8_t>(stream.data.begin() + static_cast<std::ptrdiff_t>(offset),
                                    stream.data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Queried in a transaction of its own: a stream of the fixture's session may hold that
    // session's operation.
    uint32_t stored_flags(uint64_t tag_seed) {
        const dun_blob_tag_t tag = tag_for(tag_seed);
        bool found = false;
        uint64_t sum = 0;
        uint64_t length = 0;
        uint32_t flags = 0;
        dun_transaction_t *transaction = begin();
        Error error(dun_query_blob(transaction, log.get(), tag.bytes, &found, &sum, &length, &flags));
        finish(transaction);
        EXPECT_FALSE(error) << error.text();
        EXPECT_TRUE(found);
        return flags;
    }
    // One byte of the first cluster of a stored BLOB changed, the pool opened again (the body is
    // read from its file), and a stream opened on the BLOB, whose tag is not its data's hash.
    void open_damaged(const store_parsed_test::StoreResult &stored, uint64_t tag_seed, uint32_t mode,
                      dun_retrieve_stream_t **s) {
        ASSERT_NO_FATAL_FAILURE(damage_cluster(stored.clusters[0], 100));
        ASSERT_NO_FATAL_FAILURE(reopen());
        dun_settings_set_integer(settings(), DUN_SETTING_BLOBTag, 0);
        Error opened(open_stream(tag_seed, mode, s));
        ASSERT_FALSE(opened) << opened.text();
    }
    // Database-like pages, random bytes and a run of zeros: blocklets that rest LZJB-compressed,
    // ones that rest as they came and pattern blocklets.
    void parse_mixed(ParsedStream *stream, uint64_t seed) {
        stream->data = kestran::test::SampleImage(160 << 10, 1, seed).bytes(0, 160 << 10);
        for (const std::vector<uint8_t> &part :
             {kestran::test::sample_random(80 << 10, seed), std::vector<uint8_t>(40 << 10, 0),
              kestran::test::SampleImage(90 << 10, 1, seed + 1).bytes(0, 90 << 10)}) {
            stream->data.insert(stream->data.end(), part.begin(), part.end());
        }
        parse(stream, true);
    }

    // Reads through a stream for the wire in reads of `chunk` bytes: every piece must cover a whole
    // blocklet (`starts`) inside its read, a block must be version-2 LZJB and expand to the bytes
    // it stands for; the BLOB put back together, and the pieces of each kind.
    std::vector<uint8_t> read_through_wire(dun_retrieve_stream_t *stream, uint64_t chunk,
                                           const std::vector<uint64_t> &starts, uint64_t *blocks, uint64_t *stored) {
        std::vector<uint8_t> all;
        std::vector<uint8_t> bytes(chunk);
        std::vector<transact_wire_piece_t> pieces;
        uint64_t count = 0;
        do {
            const uint64_t at = dun_retrieve_stream_tell(stream);
            Error error(dun_retrieve_stream_read_wire(stream, log.get(), bytes.data(), bytes.size(), &pieces, &count));
            EXPECT_FALSE(error) << error.text();
            if (error) break;
            uint64_t last_end = 0;
            for (const transact_wire_piece_t &p : pieces) {
                EXPECT_GE(p.offset, last_end) << "in order, apart";
                EXPECT_LE(p.offset + p.span, count);
                last_end = p.offset + p.span;
                const auto blocklet = std::lower_bound(starts.begin(), starts.end(), at + p.offset);
                EXPECT_TRUE(blocklet != starts.end() && *blocklet == at + p.offset && blocklet + 1 != starts.end() &&
                            *(blocklet + 1) - *blocklet == p.span)
                    << "a whole blocklet at " << at + p.offset;
                if (p.lzjb == 0) {
                    EXPECT_EQ(p.block_length, p.span);
                    ++*stored;
                    continue;
                }
                ++*blocks;
                // A block's last groups are cut to end whole, so that the next joins it in one
                // parcel, unless it holds too few matches to cut (a short or poorly packed one).
                if (p.span > 1100 && p.block_length * 10 < p.span * 9) {
                    ++longer_;
                    wholes_ += p.whole;
                }
                EXPECT_LT(p.block_length, p.span);
                EXPECT_EQ(compress_block_algorithm(bytes.data() + p.offset, p.block_length), COMPRESS_LZ_JB);
                EXPECT_EQ(bytes[p.offset + 4], 2) << "header version 2";
                std::vector<uint8_t> plain(p.span);
                uint64_t length = 0;
                Error decoded(
                    compress_decode(bytes.data() + p.offset, p.block_length, plain.data(), plain.size(), &length));
                EXPECT_FALSE(decoded) << decoded.text();
                EXPECT_EQ(length, p.span);
                std::copy(plain.begin(), plain.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p.offset));
            }
            all.insert(all.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        } while (count != 0);
        return all;
    }

    uint64_t longer_ = 0;   // blocks read for the wire of more than a kilobyte of data
    uint64_t wholes_ = 0;   // and those of them that end with a whole group
};

// Reads around blocklet boundaries and around the 1024-blocklet round limit, in both buffer
// modes, with a read-ahead buffer that is no multiple of any blocklet, against the stored bytes.
TEST_F(RetrieveStream, ReadsMatchTheStoredBytesAroundBlockletAndRoundBoundaries) {
    ParsedStream stream;
    parse_random(&stream, 3 << 20, 7);
    ASSERT_GT(stream.blocklets.size(), 1100u);
    store_stream(stream, options(), 1);
    const std::vector<uint64_t> starts = blocklet_starts(stream);
    const uint64_t size = stream.data.size();
    dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamBufferSize, 20000);

    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Case> cases{{0, size}, {0, starts[1024]}, {0, starts[1024] + 1}, {0, starts[1024] - 1},
                            {1, starts[1025]}, {starts[1024], size}, {size - 5, 100}, {size, 10},
                            {size + 7, 10}, {0, 1}};
    for (size_t k : {1u, 2u, 500u, 1023u, 1024u, 1025u}) {
        const uint64_t length = starts[k + 1] - starts[k];
        for (int64_t shift : {-1, 0, 1}) {
            for (int64_t grow : {-1, 0, 1}) {
                cases.push_back({starts[k] + shift, length + grow});
            }
        }
    }
    for (uint32_t mode : {DUN_RETRIEVE_STREAM_DIRECT, DUN_RETRIEVE_STREAM_READ_AHEAD}) {
        dun_retrieve_stream_t *s = nullptr;
        Error opened(open_stream(1, mode, &s));
        ASSERT_FALSE(opened) << opened.text();
        EXPECT_EQ(dun_retrieve_stream_get_length(s), size);
        for (const Case &c : cases) {
            EXPECT_TRUE(read(s, c.offset, c.length) == model(stream, c.offset, c.length))
                << "mode " << mode << " offset " << c.offset << " length " << c.length;
        }
        // Odd-sized reads one after another through the whole BLOB.
        EXPECT_TRUE(read_through(s, 7777) == stream.data) << "mode " << mode;
        EXPECT_TRUE(dun_retrieve_stream_at_end(s));
        EXPECT_EQ(dun_retrieve_stream_tell(s), size);
        close_stream(s);
    }

    // With a read-ahead buffer that would hold the whole BLOB, a small read refills it by one
    // round only; the next round comes with the read that goes past it.
    dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamBufferSize, static_cast<int64_t>(size));
    dun_retrieve_stream_t *s = nullptr;
    Error opened(open_stream(1, DUN_RETRIEVE_STREAM_READ_AHEAD, &s));
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_TRUE(read(s, 0, 1) == model(stream, 0, 1));
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), 1024u);
    EXPECT_TRUE(read(s, 1, starts[1024]) == model(stream, 1, starts[1024]));
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), stream.blocklets.size());
    close_stream(s);

    // A read of 1 MiB or more is no small read: it fetches its own blocklets straight into the
    // reader's memory, not a whole round into the read-ahead buffer; a small read after it
    // refills the buffer as before.
    const uint64_t large = 1 << 20;
    const uint64_t covering = static_cast<uint64_t>(std::lower_bound(starts.begin(), starts.end(), large) - starts.begin());
    opened = open_stream(1, DUN_RETRIEVE_STREAM_READ_AHEAD, &s);
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_TRUE(read(s, 0, large) == model(stream, 0, large));
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), covering);
    EXPECT_TRUE(read(s, large, 10) == model(stream, large, 10));
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), std::min<uint64_t>(covering + 1024, stream.blocklets.size()));
    EXPECT_TRUE(read(s, large + 10, 1000) == model(stream, large + 10, 1000));
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), std::min<uint64_t>(covering + 1024, stream.blocklets.size()));
    close_stream(s);
}

// Reads of 1000 bytes one after another fetch every blocklet once: the blocklet cut at a
// round's end is carried into the next round. Reading past the end gives 0 bytes.
TEST_F(RetrieveStream, BlockletsCutByConsecutiveReadsAreFetchedOnce) {
    ParsedStream stream;
    parse_random(&stream, 100000, 3);
    store_stream(stream, options(), 1);
    const std::vector<uint64_t> starts = blocklet_starts(stream);
    dun_retrieve_stream_t *s = nullptr;
    Error opened(open_stream(1, DUN_RETRIEVE_STREAM_DIRECT, &s));
    ASSERT_FALSE(opened) << opened.text();
    std::vector<uint8_t> out(1000);
    for (uint64_t end = 1000; end <= 60000; end += 1000) {
        uint64_t count = 0;
        Error error(dun_retrieve_stream_read(s, log.get(), out.data(), out.size(), &count));
        ASSERT_FALSE(error) << error.text();
        ASSERT_EQ(count, 1000u);
        ASSERT_TRUE(out == model(stream, end - 1000, 1000)) << end;
        // The blocklets that hold any of [0, end).
        const auto touched = static_cast<uint64_t>(std::lower_bound(starts.begin(), starts.end(), end) - starts.begin());
        ASSERT_EQ(dun_retrieve_stream_get_fetched_count(s), touched) << end;
    }
    // A read that starts inside the blocklet the head buffer holds fetches nothing for it.
    const uint64_t fetched = dun_retrieve_stream_get_fetched_count(s);
    uint64_t count = 0;
    Error again(dun_retrieve_stream_read_at(s, log.get(), out.data(), 1, 59999, &count));
    ASSERT_FALSE(again) << again.text();
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0], stream.data[59999]);
    EXPECT_EQ(dun_retrieve_stream_get_fetched_count(s), fetched);

    Error beyond(dun_retrieve_stream_seek(s, log.get(), stream.data.size() + 100));
    ASSERT_FALSE(beyond) << beyond.text();
    Error read(dun_retrieve_stream_read(s, log.get(), out.data(), out.size(), &count));
    EXPECT_FALSE(read) << read.text();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(dun_retrieve_stream_at_end(s));
    close_stream(s);
}

// A filtered BLOB: a meta-data blocklet lifts two regions out of three data blocklets of 4000
// bytes; reads anywhere, also inside the regions after a seek, give the original bytes back.
TEST_F(RetrieveStream, FilteredBlobsGetTheirMetaDataBack) {
    ParsedStream stream;
    stream.data = kestran::test::sample_random(12000, 31);
    struct Region {
        uint64_t offset;
        uint64_t length;
    };
    const std::vector<Region> regions{{100, 24}, {5000, 300}};
    std::vector<uint8_t> meta_bytes;
    for (const Region &r : regions) {
        dun_meta_data_t record;
        dun_meta_data_initialise(&record, 10, 0, 0, r.offset, stream.data.data() + r.offset, r.length);
        std::vector<uint8_t> bytes(DUN_META_DATA_HEADER_BYTES + r.length);
        dun_meta_data_serialise(&record, bytes.data(), bytes.size());
        meta_bytes.insert(meta_bytes.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::vector<uint8_t>> stored(3);
    for (uint64_t i = 0; i < 12000; ++i) {
        bool lifted = false;
        for (const Region &r : regions) lifted = lifted || (i >= r.offset && i < r.offset + r.length);
        if (!lifted) stored[i / 4000].push_back(stream.data[i]);
    }
    std::vector<std::vector<uint8_t>> digests;
    digests.push_back(kestran::test::md5_digest(meta_bytes.data(), meta_bytes.size()));
    dun_parsed_blocklet_t meta;
    dun_parsed_blocklet_set(&meta, meta_bytes.data(), meta_bytes.size(), 0, 324, 0, DUN_PARSED_BLOCKLET_META_DATA, 0,
                            0, digests[0].data(), digests[0].size());
    stream.blocklets.push_back(meta);
    for (const std::vector<uint8_t> &bytes : stored) {
        const std::vector<uint8_t> digest = kestran::test::md5_digest(bytes.data(), bytes.size());
        dun_parsed_blocklet_t b;
        dun_parsed_blocklet_set(&b, bytes.data(), bytes.size(), 0, bytes.size(), 4000, 0, 0, 0, digest.data(),
                                digest.size());
        stream.blocklets.push_back(b);
    }
    store_stream(stream, options(), 9);
    ASSERT_NE(stored_flags(9) & DUN_BLOB_FLAG_FILTERED, 0u);

    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    const std::vector<Case> cases{{0, 12000}, {90, 50}, {4990, 400}, {5100, 100}, {3990, 20}, {5250, 3000},
                                  {7999, 2}, {11990, 100}, {0, 124}, {124, 4876}};
    for (uint32_t mode : {DUN_RETRIEVE_STREAM_DIRECT, DUN_RETRIEVE_STREAM_READ_AHEAD}) {
        dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamBufferSize, 5000);
        dun_retrieve_stream_t *s = nullptr;
        Error opened(open_stream(9, mode, &s));
        ASSERT_FALSE(opened) << opened.text();
        EXPECT_EQ(dun_retrieve_stream_get_length(s), 12000u);
        for (const Case &c : cases) {
            EXPECT_TRUE(read(s, c.offset, c.length) == model(stream, c.offset, c.length))
                << "mode " << mode << " offset " << c.offset << " length " << c.length;
        }
        EXPECT_TRUE(read_through(s, 1000) == stream.data) << "mode " << mode;
        close_stream(s);
    }
}

TEST_F(RetrieveStream, AnUnknownTagIsCode5) {
    dun_retrieve_stream_t *s = nullptr;
    Error error(open_stream(99, DUN_RETRIEVE_STREAM_DIRECT, &s));
    EXPECT_EQ(error.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(dun_session_handle_in_operation(session()));
}

// A read for the wire: blocklets that rest LZJB-compressed come as LZJB blocks of their bytes,
// those that rest as they came are marked, pattern blocklets and the blocklets a read cuts come
// as bytes; put back together, every size of read gives the BLOB, in both buffer modes, also
// after a small read left bytes in the read-ahead buffer.
TEST_F(RetrieveStream, ReadsForTheWireLeaveWholeBlockletsAsTheyRest) {
    ParsedStream stream;
    parse_mixed(&stream, 3);
    store_stream(stream, options(), 1);
    const std::vector<uint64_t> starts = blocklet_starts(stream);
    // The small read fills the read-ahead buffer with a part of the BLOB only.
    dun_settings_set_integer(settings(), DUN_SETTING_RetrieveStreamBufferSize, 20000);
    for (uint32_t mode : {DUN_RETRIEVE_STREAM_DIRECT, DUN_RETRIEVE_STREAM_READ_AHEAD}) {
        for (uint64_t chunk : {uint64_t{5000}, uint64_t{70001}, uint64_t{1} << 20}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " reads of " + std::to_string(chunk));
            dun_retrieve_stream_t *s = nullptr;
            Error opened(open_stream(1, mode, &s));
            ASSERT_FALSE(opened) << opened.text();
            std::vector<uint8_t> head = read(s, 0, 100);
            uint64_t blocks = 0, stored = 0;
            head.resize(100);
            wholes_ = longer_ = 0;
            const uint64_t not_recut = transact_wire_counted(TRANSACT_WIRE_NOT_RECUT, nullptr);
            const uint64_t other_version = transact_wire_counted(TRANSACT_WIRE_HEADER_VERSION, nullptr);
            std::vector<uint8_t> rest = read_through_wire(s, chunk, starts, &blocks, &stored);
            head.insert(head.end(), rest.begin(), rest.end());
            EXPECT_TRUE(head == stream.data);
            EXPECT_GT(blocks, chunk < 10000 ? 0u : 30u);
            EXPECT_GT(stored, chunk < 10000 ? 0u : 5u);
            // None of this data needed expanding.
            EXPECT_EQ(wholes_, longer_);
            EXPECT_GT(longer_, blocks / 2);
            EXPECT_EQ(transact_wire_counted(TRANSACT_WIRE_NOT_RECUT, nullptr), not_recut);
            EXPECT_EQ(transact_wire_counted(TRANSACT_WIRE_HEADER_VERSION, nullptr), other_version);
            close_stream(s);
        }
    }
}

// A block that fails its check is read the usual way, and fails as any read of it does: code 6
// naming the BLOB, the BLOB flagged; another BLOB of the same pool reads for the wire as before.
TEST_F(RetrieveStream, ADamagedBlockFailsAReadForTheWireAsAnyRead) {
    ParsedStream damaged;
    ParsedStream kept;
    damaged.data = kestran::test::SampleImage(200 << 10, 1, 21).bytes(0, 200 << 10);
    parse(&damaged);
    kept.data = kestran::test::SampleImage(200 << 10, 1, 22).bytes(0, 200 << 10);
    parse(&kept);
    const store_parsed_test::StoreResult stored = store_stream(damaged, options(), 6);
    const store_parsed_test::StoreResult other = store_stream(kept, options(), 7);
    ASSERT_TRUE(std::find(other.clusters.begin(), other.clusters.end(), stored.clusters[0]) == other.clusters.end());
    dun_retrieve_stream_t *s = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_damaged(stored, 6, DUN_RETRIEVE_STREAM_DIRECT, &s));
    std::vector<uint8_t> out(1 << 20);
    std::vector<transact_wire_piece_t> pieces;
    uint64_t count = 0;
    Error error(dun_retrieve_stream_read_wire(s, log.get(), out.data(), out.size(), &pieces, &count));
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT) << error.text();
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    const dun_blob_tag_t tag = tag_for(6);
    dun_blob_tag_to_ascii(&tag, text);
    EXPECT_EQ(error.entries().back(), std::string("Error retrieving BLOB ") + text + ".");
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(pieces.empty());
    EXPECT_TRUE(dun_retrieve_stream_in_error(s));
    close_stream(s);
    EXPECT_NE(stored_flags(6) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);

    Error opened(open_stream(7, DUN_RETRIEVE_STREAM_DIRECT, &s));
    ASSERT_FALSE(opened) << opened.text();
    uint64_t blocks = 0, plain = 0;
    EXPECT_TRUE(read_through_wire(s, 1 << 20, blocklet_starts(kept), &blocks, &plain) == kept.data);
    EXPECT_GT(blocks, 0u);
    close_stream(s);
}

// Two instances of one tag (no examination of existing BLOBs at store), with other bytes each,
// so that the bytes tell which one was read.
class RetrieveStreamCopies : public RetrieveStream {
protected:
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_StoreMaximumBLOBsToExamine, 0);
        dun_settings_set_integer(s, DUN_SETTING_CompressionFunction, 0);
    }
    // The first blocklet's cluster of every instance of the tag, in iteration order, with its
    // "Possibly Corrupt" flag.
    std::vector<std::pair<uint32_t, bool>> instances(uint64_t tag_seed) {
        const dun_blob_tag_t tag = tag_for(tag_seed);
        std::vector<std::pair<uint32_t, bool>> out;
        dun_blob_iterator_t *it = dun_blob_tree_iterate_tag(dun_dunmere_get_blob_tree(pool), tag.bytes,
                                                            DUN_BLOB_LOCK_READ, DUN_BLOB_ITERATOR_FORWARD);
        for (;;) {
            dun_blob_t *blob = nullptr;
            Error error(dun_blob_iterator_next(it, log.get(), &blob));
            EXPECT_FALSE(error) << error.text();
            if (blob == nullptr) break;
            dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
            Error got(dun_blob_get_blocklet(blob, 0, log.get(), record));
            EXPECT_FALSE(got) << got.text();
            out.emplace_back(dun_blob_blocklet_get_cluster(record), dun_blob_get_flag(blob, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
            dun_blob_blocklet_destroy(record);
            dun_blob_destroy(blob);
        }
        dun_blob_iterator_destroy(it);
        return out;
    }
};

// Damaged data in the instance the stream opened: the round is retried on the other instance,
// whose bytes come back; the retry is logged once and the damaged instance is flagged
// "Possibly Corrupt", so a new stream opens the good one straight away.
TEST_F(RetrieveStreamCopies, DamagedDataIsReadFromTheOtherInstance) {
    ParsedStream one;
    ParsedStream two;
    parse_random(&one, 150000, 11);
    parse_random(&two, 150000, 12);
    const store_parsed_test::StoreResult first = store_stream(one, options(), 5);
    const store_parsed_test::StoreResult second = store_stream(two, options(), 5);
    ASSERT_EQ(instances(5).size(), 2u);

    // Which instance does a stream open?
    dun_retrieve_stream_t *s = nullptr;
    Error opened(open_stream(5, DUN_RETRIEVE_STREAM_DIRECT, &s));
    ASSERT_FALSE(opened) << opened.text();
    std::vector<uint8_t> head = read(s, 0, 4096);
    close_stream(s);
    const bool opens_one = head == model(one, 0, 4096);
    ASSERT_TRUE(opens_one || head == model(two, 0, 4096));
    const ParsedStream &victim = opens_one ? one : two;
    const ParsedStream &good = opens_one ? two : one;
    const uint32_t damaged = (opens_one ? first : second).clusters[0];
    const std::vector<uint32_t> &others = (opens_one ? second : first).clusters;
    ASSERT_TRUE(std::find(others.begin(), others.end(), damaged) == others.end());
    ASSERT_NO_FATAL_FAILURE(damage_cluster(damaged, 100));
    ASSERT_NO_FATAL_FAILURE(reopen());

    dun_settings_set_integer(settings(), DUN_SETTING_BLOBTag, 0);
    const std::string retry = "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...";
    Error again(open_stream(5, DUN_RETRIEVE_STREAM_DIRECT, &s));
    ASSERT_FALSE(again) << again.text();
    std::vector<uint8_t> all = read(s, 0, victim.data.size());
    EXPECT_TRUE(all == good.data);
    EXPECT_FALSE(dun_retrieve_stream_in_error(s));
    EXPECT_EQ(log.count(retry), 1u);
    const dun_blob_tag_t tag = tag_for(5);
    Error checked(dun_retrieve_stream_check_tag(s, log.get(), tag.bytes));
    EXPECT_FALSE(checked) << checked.text();
    close_stream(s);

    for (const auto &[cluster, corrupt] : instances(5)) EXPECT_EQ(corrupt, cluster == damaged) << cluster;
    Error third(open_stream(5, DUN_RETRIEVE_STREAM_DIRECT, &s));
    ASSERT_FALSE(third) << third.text();
    EXPECT_TRUE(read(s, 0, 4096) == model(good, 0, 4096));
    close_stream(s);
    EXPECT_EQ(log.count(retry), 1u);
}

// Damaged data with no other instance: code 6 naming the BLOB, the BLOB flagged. The stream
// stays usable for answers: its length, position and end still read, and a seek, the final
// hash check and a read again answer code 6 rather than stopping the process.
TEST_F(RetrieveStreamCopies, DamagedDataWithoutAnotherInstanceIsCode6) {
    ParsedStream one;
    parse_random(&one, 150000, 21);
    const store_parsed_test::StoreResult stored = store_stream(one, options(), 6);
    dun_retrieve_stream_t *s = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_damaged(stored, 6, DUN_RETRIEVE_STREAM_READ_AHEAD, &s));
    std::vector<uint8_t> out(5000);
    uint64_t count = 0;
    Error error(dun_retrieve_stream_read(s, log.get(), out.data(), out.size(), &count));
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    const dun_blob_tag_t tag = tag_for(6);
    dun_blob_tag_to_ascii(&tag, text);
    EXPECT_EQ(error.entries().back(), std::string("Error retrieving BLOB ") + text + ".");
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(dun_retrieve_stream_in_error(s));
    EXPECT_EQ(dun_retrieve_stream_get_length(s), one.data.size());
    EXPECT_EQ(dun_retrieve_stream_tell(s), 0u);
    EXPECT_FALSE(dun_retrieve_stream_at_end(s));
    Error sought(dun_retrieve_stream_seek(s, log.get(), 4096));
    EXPECT_EQ(sought.code(), DUN_ERROR_CORRUPT) << sought.text();
    EXPECT_EQ(sought.entries().back(), std::string("Error retrieving BLOB ") + text + ".");
    EXPECT_EQ(dun_retrieve_stream_tell(s), 0u);
    Error checked(dun_retrieve_stream_check_tag(s, log.get(), tag.bytes));
    EXPECT_EQ(checked.code(), DUN_ERROR_CORRUPT) << checked.text();
    Error again(dun_retrieve_stream_read(s, log.get(), out.data(), out.size(), &count));
    EXPECT_EQ(again.code(), DUN_ERROR_CORRUPT) << again.text();
    EXPECT_EQ(count, 0u);
    close_stream(s);
    EXPECT_NE(stored_flags(6) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

// The final hash check: the right tag clears "Possibly Corrupt", another sets it and is code 6.
TEST_F(RetrieveStream, FinalHashCheckClearsOrSetsPossiblyCorrupt) {
    ParsedStream stream;
    parse_random(&stream, 20000, 4);
    store_stream(stream, options(), 2);
    const dun_blob_tag_t tag = tag_for(2);
    {
        dun_blob_t *blob = nullptr;
        Error found(dun_session_handle_get_blob(session(), tag.bytes, DUN_BLOB_LOCK_UNLOCKED, log.get(), &blob, nullptr));
        ASSERT_FALSE(found) << found.text();
        Error stored(dun_blob_store_flag(blob, log.get(), DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true));
        EXPECT_FALSE(stored) << stored.text();
        dun_blob_destroy(blob);
    }
    ASSERT_NE(stored_flags(2) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);

    // Tags that are the content's hash.
    dun_settings_set_integer(settings(), DUN_SETTING_BLOBTag, 0);
    dun_retrieve_stream_t *s = nullptr;
    Error opened(open_stream(2, DUN_RETRIEVE_STREAM_READ_AHEAD, &s));
    ASSERT_FALSE(opened) << opened.text();
    EXPECT_TRUE(read(s, 0, 20000) == stream.data);
    Error good(dun_retrieve_stream_check_tag(s, log.get(), tag.bytes));
    EXPECT_FALSE(good) << good.text();
    EXPECT_EQ(stored_flags(2) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);

    dun_blob_tag_t wrong = tag;
    wrong.bytes[0] ^= 1;
    Error bad(dun_retrieve_stream_check_tag(s, log.get(), wrong.bytes));
    EXPECT_EQ(bad.code(), DUN_ERROR_CORRUPT);
    EXPECT_EQ(bad.entries()[1], "Final hash check failed.");
    EXPECT_TRUE(dun_retrieve_stream_get_blob_flag(s, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    close_stream(s);
    EXPECT_NE(stored_flags(2) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

// Local queries, and the properties of a stored and of a deleted BLOB.
TEST_F(RetrieveStream, QueriesAndPropertiesOfStoredAndDeletedBlobs) {
    ParsedStream stream;
    parse_random(&stream, 30000, 8);
    store_stream(stream, options(2), 3);
    const dun_blob_tag_t tag = tag_for(3);
    const dun_blob_tag_t absent = tag_for(4);
    auto *transaction = static_cast<dun_transaction_t *>(session()->local_transaction);

    struct Case {
        const dun_blob_tag_t *tag;
        bool found;
        uint64_t length;
    };
    for (const Case &c : {Case{&tag, true, 30000}, Case{&absent, false, 0}}) {
        const int64_t queries = stat(DUN_STAT_OP_QUERY_BLOB_COUNT);
        bool found = !c.found;
        uint64_t length = 1;
        Error error(dun_query_blob_exists(transaction, log.get(), c.tag->bytes, &found, &length));
        EXPECT_FALSE(error) << error.text();
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(stat(DUN_STAT_OP_QUERY_BLOB_COUNT), queries + 1);
        EXPECT_FALSE(dun_transaction_in_operation(transaction));
        uint64_t sum = 0;
        uint32_t flags = 0;
        Error queried(dun_query_blob(transaction, log.get(), c.tag->bytes, &found, &sum, &length, &flags));
        EXPECT_FALSE(queried) << queried.text();
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(sum, c.found ? 2u : 0u);
        EXPECT_FALSE(dun_transaction_in_operation(transaction));
    }

    dun_blob_properties_t properties;
    Error read(dun_blob_properties_read(session(), log.get(), tag.bytes, &properties));
    ASSERT_FALSE(read) << read.text();
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(&tag, text);
    EXPECT_STREQ(properties.tag_text, text);
    EXPECT_EQ(properties.reference_count, 2u);
    EXPECT_EQ(properties.length, 30000u);
    EXPECT_EQ(properties.flags & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_FALSE(dun_session_handle_in_operation(session()));

    // Deleted as the parsed store's cancel does: references released, then the BLOB.
    {
        dun_blob_t *blob = nullptr;
        Error found(dun_session_handle_get_blob(session(), tag.bytes, DUN_BLOB_LOCK_WRITE, log.get(), &blob, nullptr));
        ASSERT_FALSE(found) << found.text();
        Error released(dun_release_stored_blob(pool, dun_transaction_get_cluster_view(transaction),
                                               transaction->journal, blob, dun_blob_get_blob_reference_count(blob),
                                               dun_blob_get_blob_reference_count(blob), false, false, log.get()));
        EXPECT_FALSE(released) << released.text();
        Error deleted(dun_blob_delete(blob, log.get()));
        EXPECT_FALSE(deleted) << deleted.text();
        dun_blob_destroy(blob);
    }
    Error gone(dun_blob_properties_read(session(), log.get(), tag.bytes, &properties));
    EXPECT_EQ(gone.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_EQ(gone.entries().back(), std::string("BLOB ") + text + " is not in the dunmere.");
    EXPECT_FALSE(dun_session_handle_in_operation(session()));
    bool found = true;
    uint64_t length = 1;
    Error after(dun_query_blob_exists(transaction, log.get(), tag.bytes, &found, &length));
    EXPECT_FALSE(after) << after.text();
    EXPECT_FALSE(found);
}

}  // namespace
}  // namespace retrieve_stream_test
