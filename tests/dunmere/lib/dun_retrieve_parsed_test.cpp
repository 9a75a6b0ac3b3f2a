// tests/dunmere/lib/dun_retrieve_parsed_test.cpp: BLOBs of a real pool read back as parsed
// blocklets through the retrieve queue: round trips over several clusters with pattern
// blocklets, from the cache and from the cluster files, with and without workers; listing;
// masked fills; blocklets delivered compressed; missing and damaged data, and records too short
// for their blocklet; the queue's entries and job numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "tests/support/sample_data.h"
#include "dunmere/lib/dun_retrieve_blocklet.h"
#include "lib_trelmoor_c/bitmap.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace retrieve_test {
namespace {

// A BLOB over several clusters of the 64 KiB pool, with zero, single-byte and multi-byte
// pattern blocklets among its data blocklets, and blocklet lengths that are not multiples of 4.
// BLOBs that keep partial hashes hold no pattern blocklets (they need the full hash).
std::vector<Piece> mixed_pieces(uint32_t seed, int count, bool patterns = true) {
    std::vector<Piece> pieces;
    for (int i = 0; i < count; ++i) {
        const uint32_t n = seed * 1000 + static_cast<uint32_t>(i);
        switch (patterns ? i % 7 : 0) {
            case 2: pieces.push_back(pattern_piece(0, 4096)); break;
            case 4: pieces.push_back(pattern_piece(0x41414141, 3001)); break;
            case 6: pieces.push_back(pattern_piece(0x04030201, 1027)); break;
            default: pieces.push_back(data_piece(n, 1000 + (n * 7919) % 7000)); break;
        }
    }
    return pieces;
}

std::vector<uint32_t> distinct_clusters(const Stored &s) {
    std::vector<uint32_t> out;
    for (uint32_t c : s.clusters) {
        if (c != 0 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

class RetrieveParsed : public RetrievePool {
protected:
    // Byte-exact round trips: full or partial hashes in the BLOB records, the clusters in the
    // cache or read back from their files, buffers that take one blocklet or many.
    void round_trip(int64_t threads) {
        ASSERT_NO_FATAL_FAILURE(open(threads));
        const Stored &full = store(1, mixed_pieces(1, 60));
        const Stored &partial = store(2, mixed_pieces(2, 40, false), 8);
        ASSERT_GE(distinct_clusters(full).size(), 3u);
        for (bool from_files : {false, true}) {
            SCOPED_TRACE(from_files ? "from files" : "cached");
            if (from_files) {
                ASSERT_NO_FATAL_FAILURE(reopen());
            }
            for (const Stored *s : {&full, &partial}) {
                for (uint64_t buffer : {uint64_t{8192}, uint64_t{1} << 20}) {
                    Bytes out;
                    Error error(read_all(session_, *s, buffer, &out, 17));
                    ASSERT_FALSE(error) << error.text();
                    EXPECT_TRUE(out == s->bytes) << "buffer " << buffer;
                }
            }
        }
        EXPECT_EQ(dun_retrieve_queue_get_entry_count(pool_->retrieve_queue), 0u);
    }

    // A retrieve-parsed object on the BLOB, with its first `count` blocklets listed into `list`.
    dun_retrieve_parsed_t *open_listed(const Stored &s, uint64_t count, array_t *list, bool read_ahead = false,
                                       uint64_t job_value = DUN_RETRIEVE_READ_PLAIN) {
        dun_retrieve_parsed_t *object = nullptr;
        Error made(dun_retrieve_parsed_create(session_, false, s.tag, job_value, read_ahead, &object, nullptr));
        EXPECT_FALSE(made) << made.text();
        if (object == nullptr) return nullptr;
        Error listed(dun_retrieve_parsed_get_blocklets(object, count, list, nullptr));
        EXPECT_FALSE(listed) << listed.text();
        return object;
    }

    // A BLOB of one record naming the blocklet `hash` of `length` bytes in `cluster`.
    Stored &store_record(uint32_t tag_seed, uint32_t cluster, const dun_blocklet_hash_t &hash, uint32_t length) {
        auto *s = new Stored;
        stored_.push_back(s);
        dun_blob_t *blob = nullptr;
        Error made(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob));
        EXPECT_FALSE(made);
        EXPECT_FALSE(Error(dun_blob_append_blocklet(blob, 0, cluster, 0, hash.digest, 16, length, length, 0, nullptr)));
        EXPECT_FALSE(Error(dun_blob_save(blob, nullptr)));
        std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), static_cast<uint8_t>(tag_seed));
        dun_blob_set_tag(blob, tag.data());
        dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
        EXPECT_FALSE(Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE,
                                                    nullptr)));
        dun_blob_destroy(blob);
        s->tag = dun_blob_tag_create(tag.data(), tag.size());
        return *s;
    }

    // A BLOB of one record that names, in `cluster`, a blocklet no cluster holds.
    Stored &store_ghost(uint32_t tag_seed, uint32_t cluster) {
        return store_record(tag_seed, cluster, cluster_test::hash_of(cluster_test::random_bytes(tag_seed + 7000, 1000)),
                            1000);
    }
};

TEST_F(RetrieveParsed, RoundTripsOverSeveralClustersWithWorkers) { round_trip(3); }
// No worker runs: the waiter reads its own job's entries, so no job hangs.
TEST_F(RetrieveParsed, RoundTripsOverSeveralClustersWithoutWorkers) { round_trip(0); }

// A BLOB stored through the parsed store (cut by the BLOB parser, zero runs as pattern
// blocklets, a repeated stretch deduplicated, compressed in its clusters) reads back whole.
TEST_F(RetrieveParsed, ReadsWhatTheParsedStoreWrote) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    std::vector<uint8_t> data = kestran::test::sample_random(100000, 3);
    const std::vector<uint8_t> zeros(80000, 0);
    data.insert(data.end(), zeros.begin(), zeros.end());
    data.insert(data.end(), data.begin(), data.begin() + 60000);
    for (size_t i = 0; i < 20000; ++i) data.push_back(static_cast<uint8_t>("text "[i % 5]));

    const dun_settings_t *settings = dun_dunmere_get_settings(pool_);
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    ASSERT_FALSE(Error(dun_blob_parser_create(settings, function, dun_dunmere_get_pattern_matcher(pool_), 0, nullptr,
                                              1, nullptr, &parser)));
    dun_blob_parser_set_offset(parser, 0);
    ASSERT_FALSE(Error(dun_blob_parser_parse(parser, data.data(), 0, data.size(), 1)));
    std::vector<dun_parsed_blocklet_t> blocklets;
    dun_parsed_blocklet_t blocklet;
    while (dun_blob_parser_next(parser, &blocklet)) blocklets.push_back(blocklet);
    dun_blob_parser_finish(parser);

    dun_store_parsed_options_t options{};
    options.reference_count = 1;
    dun_store_parsed_t *store = nullptr;
    ASSERT_FALSE(Error(dun_store_parsed_create(transaction_of(session_), &options, nullptr, &store)));
    size_t patterns = 0;
    for (const dun_parsed_blocklet_t &b : blocklets) {
        patterns += (b.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0 ? 1 : 0;
        Error added(dun_store_parsed_data(store, nullptr, &b));
        ASSERT_FALSE(added) << added.text();
    }
    EXPECT_GT(patterns, 0u);
    dun_blob_parser_destroy(parser);
    blocklet_parser_destroy(function);
    auto *s = new Stored;
    stored_.push_back(s);
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0x6B);
    s->tag = dun_blob_tag_create(tag.data(), tag.size());
    s->bytes = data;
    Error finished(dun_store_parsed_finish(store, nullptr, s->tag));
    ASSERT_FALSE(finished) << finished.text();
    dun_store_parsed_destroy(store, nullptr);

    for (bool from_files : {false, true}) {
        SCOPED_TRACE(from_files ? "from files" : "cached");
        if (from_files) {
            ASSERT_NO_FATAL_FAILURE(reopen());
        }
        Bytes out;
        Error error(read_all(session_, *s, 1 << 16, &out));
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(out == data);
    }
}

// Listing: full hashes come from the BLOB records (with PATTERN and the word only on read
// ahead), partial ones from the clusters; the count is cut at the end of the BLOB.
TEST_F(RetrieveParsed, ListsBlockletsWithTheirHashes) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    const std::vector<Piece> pieces = {data_piece(7, 3000), pattern_piece(0x41414141, 4096), data_piece(8, 17)};
    const Stored &full = store(1, pieces);
    const Stored &partial = store(2, {pieces[0], pieces[2]}, 8);
    for (bool read_ahead : {false, true}) {
        array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
        dun_retrieve_parsed_t *object = open_listed(full, 10, list, read_ahead);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(array_get_length(list), 3u);
        EXPECT_EQ(dun_retrieve_parsed_get_next_list(object), 3u);
        auto *p = static_cast<dun_parsed_blocklet_t *>(array_get_data(list));
        EXPECT_EQ(p[0].length, 3000u);
        const dun_blocklet_hash_t h0 = cluster_test::hash_of(pieces[0].data);
        EXPECT_TRUE(dun_blocklet_hash_equal(&p[0].hash, &h0));
        EXPECT_EQ(p[1].flags & DUN_PARSED_BLOCKLET_PATTERN, read_ahead ? DUN_PARSED_BLOCKLET_PATTERN : 0u);
        EXPECT_EQ(p[1].pattern, read_ahead ? 0x41414141u : 0u);
        EXPECT_EQ(p[1].cluster, 0u);
        array_destroy(list);
        dun_retrieve_parsed_destroy(object, nullptr);
    }
    array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
    dun_retrieve_parsed_t *object = open_listed(partial, 10, list);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(array_get_length(list), 2u);
    const dun_blocklet_hash_t h2 = cluster_test::hash_of(pieces[2].data);
    EXPECT_TRUE(dun_blocklet_hash_equal(&static_cast<dun_parsed_blocklet_t *>(array_get_element(list, 1))->hash, &h2));
    array_destroy(list);
    dun_retrieve_parsed_destroy(object, nullptr);
}

// A masked fill reads only the blocklets whose bit is set, packed into the buffer, and moves
// the next blocklet to fill past all of them; a list that is not the BLOB's is fatal.
TEST_F(RetrieveParsed, MaskedFillReadsTheSelectedBlocklets) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    const std::vector<Piece> pieces = {data_piece(1, 2000), data_piece(2, 3000), pattern_piece(0x41414141, 512),
                                       data_piece(3, 1500)};
    const Stored &s = store(1, pieces);
    array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
    dun_retrieve_parsed_t *object = open_listed(s, 4, list);
    ASSERT_NE(object, nullptr);
    bitmap_t *mask = bitmap_create(4);
    bitmap_set_bit(mask, 1);
    bitmap_set_bit(mask, 2);
    std::vector<uint8_t> buffer(8192, 0xEE);
    Error filled(dun_retrieve_parsed_fill_masked(object, buffer.data(), buffer.size(), list, 4, mask, nullptr));
    ASSERT_FALSE(filled) << filled.text();
    Bytes expected = pieces[1].data;
    const Bytes pattern = pattern_bytes(0x41414141, 512);
    expected.insert(expected.end(), pattern.begin(), pattern.end());
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected.size())) == expected);
    EXPECT_EQ(buffer[expected.size()], 0xEE);
    EXPECT_EQ(dun_retrieve_parsed_get_next_fill(object), 4u);
    EXPECT_FALSE(dun_retrieve_parsed_has_more(object));

    // The list of another BLOB position does not match.
    dun_retrieve_parsed_set_next_fill(object, 0);
    auto *p = static_cast<dun_parsed_blocklet_t *>(array_get_data(list));
    std::swap(p[0], p[1]);
    EXPECT_DEATH((void)dun_retrieve_parsed_fill_masked(object, buffer.data(), buffer.size(), list, 2, nullptr, nullptr),
                 "Passed parsed blocklet list does not match BLOB list.");
    bitmap_destroy(mask);
    array_destroy(list);
    dun_retrieve_parsed_destroy(object, nullptr);
}

// With a read mode that undoes no compression, compressed blocklets arrive as their stored
// block: the parsed blocklet says COMPRESSED with the block's length, and its bytes decode to
// the data.
TEST_F(RetrieveParsed, BlockletsMayArriveCompressed) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    Bytes text(6000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("retrieve "[i % 9]);
    const Bytes noise = cluster_test::random_bytes(5, 3000);
    const Stored &s = store(1, {Piece{text, 0, 0, false}, Piece{noise, 0, 0, false}});
    ASSERT_NO_FATAL_FAILURE(reopen());
    array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
    dun_retrieve_parsed_t *object = open_listed(s, 2, list, false, 0);
    ASSERT_NE(object, nullptr);
    std::vector<uint8_t> buffer(16384);
    uint64_t count = 0;
    Error filled(dun_retrieve_parsed_fill(object, buffer.data(), buffer.size(), list, &count, nullptr));
    ASSERT_FALSE(filled) << filled.text();
    ASSERT_EQ(count, 2u);
    auto *p = static_cast<dun_parsed_blocklet_t *>(array_get_data(list));
    EXPECT_NE(p[0].flags & DUN_PARSED_BLOCKLET_COMPRESSED, 0u);
    EXPECT_GT(p[0].compressed_length, 0u);
    EXPECT_LT(p[0].compressed_length, text.size());
    EXPECT_EQ(p[1].flags & DUN_PARSED_BLOCKLET_COMPRESSED, 0u);
    for (int i = 0; i < 2; ++i) {
        bool equal = false;
        Error compared(dun_parsed_blocklet_compare(&p[i], i == 0 ? text.data() : noise.data(), nullptr, &equal));
        ASSERT_FALSE(compared) << compared.text();
        EXPECT_TRUE(equal) << i;
    }
    array_destroy(list);
    dun_retrieve_parsed_destroy(object, nullptr);
}

// Missing or damaged data: code 6 with the BLOB named, the BLOB flagged "Possibly Corrupt",
// the object refusing further work, and other BLOBs still whole.
TEST_F(RetrieveParsed, MissingOrDamagedDataIsCode6AndFlagsTheBlob) {
    ASSERT_NO_FATAL_FAILURE(open(2, 0));
    const Stored &good = store(1, mixed_pieces(1, 20));
    const Stored &victim = store(2, {data_piece(900, 5000), data_piece(901, 5000)});
    ASSERT_NO_FATAL_FAILURE(reopen());
    // The victim's first blocklet lies in a cluster of its own, after the good BLOB's.
    const uint32_t damaged = victim.clusters[0];
    ASSERT_TRUE(std::find(good.clusters.begin(), good.clusters.end(), damaged) == good.clusters.end());
    const std::string file = body_file(damaged);
    ASSERT_FALSE(file.empty());
    // Byte 100 of the cluster lies inside the first blocklet's data.
    ASSERT_NO_FATAL_FAILURE(damage(file, 100));
    ASSERT_NO_FATAL_FAILURE(reopen());

    Bytes out;
    Error error(read_all(session_, victim, 1 << 20, &out));
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(victim.tag, text);
    EXPECT_EQ(error.entries().back(), std::string("Error retrieving BLOB ") + text + ".");
    EXPECT_TRUE(blob_flag(victim, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(dun_retrieve_queue_get_entry_count(pool_->retrieve_queue), 0u);

    Bytes whole;
    Error fine(read_all(session_, good, 1 << 20, &whole));
    ASSERT_FALSE(fine) << fine.text();
    EXPECT_TRUE(whole == good.bytes);
    EXPECT_FALSE(blob_flag(good, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
}

// A BLOB record that gives a blocklet less room than its cluster entry needs (the stored
// compressed block, or the plain data) is damaged data: code 6 in either read mode, not a stop,
// and the blocklet itself stays whole for the BLOBs that name it rightly.
TEST_F(RetrieveParsed, ARecordTooShortForItsBlockletIsCode6) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    Bytes text(6000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("retrieve "[i % 9]);
    const Stored &good = store(1, {Piece{text, 0, 0, false}});
    const uint32_t cluster = good.clusters[0];
    // The same blocklet, recorded with 40 bytes: shorter than its stored block and its data.
    const Stored &bad = store_record(0x5A, cluster, cluster_test::hash_of(text), 40);
    ASSERT_NO_FATAL_FAILURE(reopen());

    for (uint64_t mode : {uint64_t{0}, uint64_t{DUN_RETRIEVE_READ_PLAIN}}) {
        SCOPED_TRACE(mode == 0 ? "kept compressed" : "plain");
        Bytes out;
        Error error(read_all(session_, bad, 1 << 20, &out, 64, mode));
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT) << error.text();
        EXPECT_EQ(dun_retrieve_queue_get_entry_count(pool_->retrieve_queue), 0u);
    }
    EXPECT_TRUE(blob_flag(bad, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    Bytes whole;
    Error fine(read_all(session_, good, 1 << 20, &whole));
    ASSERT_FALSE(fine) << fine.text();
    EXPECT_TRUE(whole == good.bytes);
}

// Records that name a blocklet the cluster does not hold, or a cluster beyond the pool's.
TEST_F(RetrieveParsed, RecordsThatPointNowhereAreCode6) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    const Stored &s = store(1, {data_piece(1, 4000), data_piece(2, 4000)});
    struct Case {
        const char *name;
        uint32_t cluster;
        const char *message;
    };
    const uint32_t beyond = static_cast<uint32_t>(dun_cluster_view_get_cluster_count(view())) + 5;
    const Case cases[] = {
        {"blocklet missing", s.clusters[0], "Cluster %u does not contain blocklet with partial hash"},
        {"cluster missing", beyond, "Request for non-existent cluster %u. Ignored."},
    };
    uint32_t seed = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stored &target = store_ghost(seed++, c.cluster);
        Bytes out;
        Error error(read_all(session_, target, 1 << 20, &out));
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
        char expected[160];
        snprintf(expected, sizeof expected, c.message, c.cluster);
        EXPECT_NE(error.text().find(expected), std::string::npos) << error.text();
        EXPECT_TRUE(blob_flag(target, DUN_BLOB_FLAG_POSSIBLY_CORRUPT));
    }
    // The BLOB whose records are sound still reads.
    Bytes out;
    Error fine(read_all(session_, s, 1 << 20, &out));
    ASSERT_FALSE(fine) << fine.text();
    EXPECT_TRUE(out == s.bytes);
}

TEST_F(RetrieveParsed, AnUnknownTagIsCode5) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0x5A);
    Stored missing;
    missing.tag = dun_blob_tag_create(tag.data(), tag.size());
    Bytes out;
    Error error(read_all(session_, missing, 4096, &out));
    EXPECT_EQ(error.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_FALSE(dun_session_handle_in_operation(session_));
    dun_blob_tag_destroy(missing.tag);
}

// A buffer too small for the next blocklet fills none; after a failure only destroy is allowed.
TEST_F(RetrieveParsed, WorkAfterAFailureIsFatal) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &s = store(1, {data_piece(1, 4000)});
    const Stored &ghost = store_ghost(2, s.clusters[0]);
    for (const Stored *blob : {&s, &ghost}) {
        array_t *list = array_create(sizeof(dun_parsed_blocklet_t));
        dun_retrieve_parsed_t *object = open_listed(*blob, 1, list);
        ASSERT_NE(object, nullptr);
        std::vector<uint8_t> buffer(8192);
        uint64_t count = 7;
        if (blob == &s) {
            EXPECT_FALSE(Error(dun_retrieve_parsed_fill(object, buffer.data(), 100, list, &count, nullptr)));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(dun_retrieve_parsed_get_next_fill(object), 0u);
        } else {
            Error error(dun_retrieve_parsed_fill(object, buffer.data(), buffer.size(), list, &count, nullptr));
            EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
            EXPECT_DEATH((void)dun_retrieve_parsed_fill(object, buffer.data(), buffer.size(), list, &count, nullptr),
                         "Attempt to continue on error.");
        }
        array_destroy(list);
        dun_retrieve_parsed_destroy(object, nullptr);
    }
}

// The queue cuts a job into one entry per cluster. Without workers the waiter reads them in
// cluster order; a failure in the second removes the pending third, whose target is left alone.
TEST_F(RetrieveParsed, AFailedEntryRemovesThePendingRestOfItsJob) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    const Stored &s = store(1, {data_piece(1, 30000), data_piece(2, 30000), data_piece(3, 30000),
                                data_piece(4, 30000), data_piece(5, 30000), data_piece(6, 30000)});
    const std::vector<uint32_t> clusters = distinct_clusters(s);
    ASSERT_GE(clusters.size(), 3u);
    dun_retrieve_queue_t *queue = pool_->retrieve_queue;
    // One record per cluster, given in reverse; the middle one names a blocklet its cluster lacks.
    std::vector<std::vector<uint8_t>> targets(3, std::vector<uint8_t>(30000, 0xEE));
    dun_retrieve_blocklet_t records[3];
    size_t piece_of[3] = {};
    for (size_t k = 0; k < 3; ++k) {
        size_t piece = 0;
        while (s.clusters[piece] != clusters[k]) ++piece;
        piece_of[k] = piece;
        const dun_blocklet_hash_t hash = cluster_test::hash_of(cluster_test::random_bytes(
            k == 1 ? 999 : static_cast<uint32_t>(piece + 1), 30000));
        dun_retrieve_blocklet_set(&records[2 - k], clusters[k], 0, dun_blocklet_hash_get_prefix(&hash),
                                  targets[k].data(), 30000, nullptr, nullptr);
    }
    const uint64_t job = dun_retrieve_queue_add(queue, session_, DUN_RETRIEVE_READ_PLAIN, records, 3);
    EXPECT_EQ(dun_retrieve_queue_get_entry_count(queue), 3u);
    EXPECT_EQ(records[0].cluster, clusters[0]);   // sorted by cluster
    Error error(dun_retrieve_queue_wait(queue, job));
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT);
    EXPECT_EQ(dun_retrieve_queue_get_entry_count(queue), 0u);
    const Bytes first(s.bytes.begin() + static_cast<std::ptrdiff_t>(30000 * piece_of[0]),
                      s.bytes.begin() + static_cast<std::ptrdiff_t>(30000 * (piece_of[0] + 1)));
    EXPECT_TRUE(Bytes(targets[0].begin(), targets[0].end()) == first);
    EXPECT_EQ(targets[2], std::vector<uint8_t>(30000, 0xEE));
}

// Job numbers start at 1 and skip numbers still in use; 0 is never a job.
TEST_F(RetrieveParsed, JobNumbersSkipJobsStillQueued) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    dun_retrieve_queue_t *queue = pool_->retrieve_queue;
    std::vector<uint8_t> target(64);
    dun_retrieve_blocklet_t records[6];
    for (auto &r : records) dun_retrieve_blocklet_set(&r, 0, 0x01010101, 0, target.data(), target.size(), nullptr, nullptr);
    std::vector<uint64_t> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(dun_retrieve_queue_add(queue, session_, 0, &records[i], 1));
    EXPECT_EQ(jobs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(Error(dun_retrieve_queue_wait(queue, jobs[i])));
    // Job 5 is still queued: counting from 5 again, the next job gets 6.
    dun_retrieve_queue_set_next_job(queue, 5);
    EXPECT_EQ(dun_retrieve_queue_add(queue, session_, 0, &records[5], 1), 6u);
    dun_retrieve_queue_set_next_job(queue, 0);
    EXPECT_FALSE(Error(dun_retrieve_queue_wait(queue, 6)));
    EXPECT_EQ(dun_retrieve_queue_add(queue, session_, 0, &records[0], 1), 1u);
    EXPECT_FALSE(Error(dun_retrieve_queue_wait(queue, 1)));
    EXPECT_FALSE(Error(dun_retrieve_queue_wait(queue, 5)));
    EXPECT_EQ(target, pattern_bytes(0x01010101, 64));
    EXPECT_DEATH((void)dun_retrieve_queue_wait(queue, 0), "Invalid job number.");
}

// Programming errors in the records.
TEST_F(RetrieveParsed, MisusedRecordsAreFatal) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    uint8_t target[8];
    dun_retrieve_blocklet_t record;
    EXPECT_DEATH(dun_retrieve_blocklet_set(&record, 3, 0x41414141, 0, target, 8, nullptr, nullptr),
                 "Blocklet must either be real data or a pattern, but not both.");
    dun_retrieve_blocklet_set(&record, 1, 0, 0, target, 8, nullptr, nullptr);
    EXPECT_DEATH((void)dun_retrieve_blocklets_from_cluster(transaction_of(session_), 0, DUN_RETRIEVE_READ_PLAIN,
                                                           nullptr, view(), &record, 1, nullptr),
                 "Blocklet is not a pattern blocklet.");
}

}  // namespace
}  // namespace retrieve_test
