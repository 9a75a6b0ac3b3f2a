// tests/dunmere/lib/dun_stitch_master_test.cpp: stitching ranges of stored BLOBs into a new BLOB
// on a real pool: the source BLOB's segment write (whole blocklets by reference, cut ends stored
// anew, pattern cuts, corrupt sources) and the stitch master (deferral per source, protection
// of deferred sources, the source cache, errors, cancel and destroy).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_source_blob.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_stitch_master.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_tag_calculator.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace retrieve_test {
namespace {

class Stitching : public RetrievePool {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_HASH_OF_HASHES);
        dun_settings_set_integer(settings, DUN_SETTING_BLOBStoresFullHash, 1);
    }
    void TearDown() override {
        end_store();
        RetrievePool::TearDown();
    }

    // The sources most tests stitch from: three data blocklets of 3000 bytes, and a BLOB of a
    // one-byte pattern between two data blocklets.
    void open_with_sources() {
        ASSERT_NO_FATAL_FAILURE(open(1));
        a_ = &store(1, {data_piece(1, 3000), data_piece(2, 3000), data_piece(3, 3000)});
        b_ = &store(2, {data_piece(4, 3000), pattern_piece(0x42424242, 700), data_piece(5, 2000)});
    }
    void set_cache(int64_t sources) {
        dun_settings_set_integer(pool_->settings, DUN_SETTING_CachedBLOBStitchSources, sources);
    }
    // A new BLOB being stored in the main session, with its tag calculator.
    void begin(bool verify_by_data = false) {
        end_store();
        dun_store_stream_options_t options;
        dun_store_stream_options_init(&options);
        options.store.check_data = verify_by_data;
        Error made(dun_tag_calculator_create(pool_->settings, nullptr, &calculator_));
        ASSERT_FALSE(made) << made.text();
        Error opened(dun_handle_store_parsed_create(session_, &options, nullptr, &handle_store_));
        ASSERT_FALSE(opened) << opened.text();
        parsed_ = static_cast<dun_store_parsed_t *>(handle_store_->local_parsed_store);
    }
    // The store's HashOfHashes tag; with `keep` the BLOB is stored under it and read back into
    // *bytes, otherwise the store is cancelled.
    std::string finish(bool keep, Bytes *bytes = nullptr) {
        dun_blob_tag_t tag;
        dun_blob_tag_initialise(&tag, nullptr, 0);
        Error tagged(dun_tag_calculator_finish(calculator_, handle_store_, nullptr, &tag));
        EXPECT_FALSE(tagged) << tagged.text();
        const std::string text(reinterpret_cast<const char *>(dun_blob_tag_get_data(&tag)),
                               dun_blob_tag_get_length(&tag));
        if (keep) {
            Error kept(dun_handle_store_parsed_finish_tag(handle_store_, nullptr, &tag));
            EXPECT_FALSE(kept) << kept.text();
        } else {
            Error cancelled(dun_handle_store_parsed_cancel(handle_store_, nullptr));
            EXPECT_FALSE(cancelled) << cancelled.text();
        }
        end_store();
        if (keep && bytes != nullptr) {
            Stored s;
            s.tag = dun_blob_tag_create(text.data(), text.size());
            Error read(read_all(session_, s, 1 << 20, bytes, 64, DUN_RETRIEVE_READ_PLAIN, true));
            EXPECT_FALSE(read) << read.text();
            dun_blob_tag_destroy(s.tag);
        }
        return text;
    }
    void end_store() {
        if (handle_store_ != nullptr) {
            if (!dun_handle_store_parsed_is_ended(handle_store_)) {
                Error cancelled(dun_handle_store_parsed_cancel(handle_store_, nullptr));
            }
            Error destroyed(dun_handle_store_parsed_destroy(handle_store_));
        }
        handle_store_ = nullptr;
        parsed_ = nullptr;
        if (calculator_ != nullptr) dun_tag_calculator_destroy(calculator_);
        calculator_ = nullptr;
    }

    // A stitch as a store stream makes it: the store's position is where the stitch goes, and
    // moves past it afterwards, also when the stitch was only deferred.
    errstack_t *stitch(dun_stitch_master_t *master, const Stored &source, uint64_t offset, uint64_t length,
                       uint64_t *at, bool allow_corrupt = false, bool *corrupt = nullptr) {
        dun_store_parsed_set_length(parsed_, *at);
        uint64_t bytes = 0;
        bool was_corrupt = false;
        errstack_t *error = dun_stitch_master_stitch(master, parsed_, calculator_, nullptr, source.tag, allow_corrupt,
                                                     offset, length, &bytes, &was_corrupt);
        if (corrupt != nullptr) *corrupt = was_corrupt;
        if (error == nullptr) *at += bytes;
        return error;
    }
    errstack_t *flush(dun_stitch_master_t *master) {
        return dun_stitch_master_flush(master, parsed_, calculator_, nullptr);
    }
    int64_t statistic(uint32_t number) { return dun_statistics_get(pool_->statistics, number); }
    // Whether a Delete lock on the tag would be granted now, i.e. nobody else holds the tag.
    bool deletable(const Stored &s) {
        const uint8_t *tag = dun_blob_tag_get_data(s.tag);
        if (!dun_blob_tree_try_lock_tag(pool_->blob_tree, tag, DUN_BLOB_LOCK_DELETE)) return false;
        dun_blob_tree_unlock_tag(pool_->blob_tree, tag, DUN_BLOB_LOCK_DELETE);
        return true;
    }
    static Bytes slice(const Bytes &bytes, uint64_t offset, uint64_t length) {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    // Serialised meta-data records of (offset, text).
    static Bytes meta_blocklet(const std::vector<std::pair<uint64_t, std::string>> &records) {
        Bytes out;
        for (const auto &[offset, text] : records) {
            dun_meta_data_t r;
            dun_meta_data_initialise(&r, 1, 0, 0, offset, text.data(), text.size());
            const size_t at = out.size();
            out.resize(at + DUN_META_DATA_HEADER_BYTES + text.size());
            dun_meta_data_serialise(&r, out.data() + at, DUN_META_DATA_HEADER_BYTES + text.size());
        }
        return out;
    }
    struct FilteredPiece {
        Bytes bytes;
        bool meta;
        uint32_t covered;   // the BLOB bytes a data blocklet covers, its embedded meta data included
    };
    // A filtered BLOB of the pieces; `non_linear` keeps each blocklet's covered length. Its
    // bytes are the data blocklets' user data.
    Stored &store_filtered(uint8_t tag_byte, const std::vector<FilteredPiece> &pieces, bool non_linear) {
        dun_blob_t *blob = nullptr;
        EXPECT_FALSE(Error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, non_linear, &blob)));
        auto *s = new Stored;
        stored_.push_back(s);
        uint64_t offset = 0;
        for (const FilteredPiece &p : pieces) {
            const dun_blocklet_hash_t hash = cluster_test::hash_of(p.bytes);
            const uint32_t cluster = put_blocklet(p.bytes, hash);
            const auto length = static_cast<uint32_t>(p.bytes.size());
            EXPECT_FALSE(Error(dun_blob_append_blocklet(blob, offset, cluster, 0, hash.digest, 16, length,
                                                        p.meta ? 0 : p.covered,
                                                        p.meta ? uint32_t{DUN_BLOB_BLOCKLET_FLAG_METADATA} : 0u,
                                                        nullptr)));
            if (!p.meta) {
                offset += p.covered;
                s->bytes.insert(s->bytes.end(), p.bytes.begin(), p.bytes.end());
            }
        }
        EXPECT_FALSE(Error(dun_cluster_view_return_clusters(view(), nullptr)));
        EXPECT_FALSE(Error(dun_blob_save(blob, nullptr)));
        std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), tag_byte);
        dun_blob_set_tag(blob, tag.data());
        dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
        dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_FILTERED, true);
        EXPECT_FALSE(
            Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr)));
        dun_blob_destroy(blob);
        s->tag = dun_blob_tag_create(tag.data(), tag.size());
        return *s;
    }
    // 4000 data bytes, a meta-data blocklet of two records (at 4000 and 6000), 4000 more.
    Stored &store_filtered(uint8_t tag_byte) {
        return store_filtered(tag_byte,
                              {{cluster_test::random_bytes(11, 4000), false, 4000},
                               {meta_blocklet({{4000, kHeaderA}, {6000, kHeaderB}}), true, 0},
                               {cluster_test::random_bytes(12, 4000), false, 4000}},
                              false);
    }
    // The meta-data records (offset, text) of the run nearest at or before the offset.
    std::vector<std::pair<uint64_t, std::string>> meta_records(const std::string &tag_text, uint64_t offset) {
        dun_blob_tag_t *tag = dun_blob_tag_create(tag_text.data(), tag_text.size());
        dun_source_blob_t *source = nullptr;
        Error opened(dun_source_blob_create(session_, nullptr, tag, &source));
        EXPECT_FALSE(opened) << opened.text();
        std::vector<std::pair<uint64_t, std::string>> out;
        if (source != nullptr) {
            dun_meta_data_array_t *records = dun_meta_data_array_create();
            Error loaded(dun_source_blob_load_meta_data(source, nullptr, records, offset));
            EXPECT_FALSE(loaded) << loaded.text();
            for (uint64_t i = 0; i < dun_meta_data_array_count(records); ++i) {
                const dun_meta_data_t *r = dun_meta_data_array_get(records, i);
                out.emplace_back(dun_meta_data_get_offset(r),
                                 std::string(reinterpret_cast<const char *>(dun_meta_data_get_data(r)),
                                             dun_meta_data_get_length(r)));
            }
            dun_meta_data_array_destroy(records);
            dun_source_blob_destroy(source);
        }
        dun_blob_tag_destroy(tag);
        return out;
    }
    const std::string kHeaderA = "page header";
    const std::string kHeaderB = "second header";

    Stored *a_ = nullptr;
    Stored *b_ = nullptr;
    dun_tag_calculator_t *calculator_ = nullptr;
    dun_store_parsed_handle_t *handle_store_ = nullptr;
    dun_store_parsed_t *parsed_ = nullptr;
};

// Whole blocklets inside a segment are referenced; only the blocklets its ends cut are stored
// as new data, and the new BLOB reads back as the source's bytes.
TEST_F(Stitching, StoresOnlyTheCutEndsOfASegment) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    struct Case {
        const char *name;
        bool from_b;
        uint64_t offset;
        uint64_t length;   // 0: the rest of the source
        uint64_t expected_length;
        uint64_t new_blocklets;
        uint64_t patterns;
        bool verify_by_data = false;
    };
    const Case cases[] = {
        {"on blocklet boundaries", false, 3000, 6000, 6000, 0, 0},
        {"the whole source", false, 0, 0, 9000, 0, 0},
        {"the rest from inside a blocklet", false, 4500, 0, 4500, 1, 0},
        {"both ends cut", false, 1000, 7000, 7000, 2, 0},
        {"inside one blocklet", false, 1000, 1000, 1000, 1, 0},
        {"the last byte", false, 8999, 1, 1, 1, 0},
        {"a whole pattern by reference", true, 2000, 2000, 2000, 2, 1},
        {"a single-byte pattern cut at both ends", true, 3100, 500, 500, 0, 1},
        {"a pattern cut and a data blocklet cut", true, 3500, 1000, 1000, 1, 1},
        {"a whole pattern into a store without patterns", true, 2500, 1300, 1300, 3, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Stored &source = c.from_b ? *b_ : *a_;
        ASSERT_NO_FATAL_FAILURE(begin(c.verify_by_data));
        dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
        uint64_t at = 0;
        Error error(stitch(master, source, c.offset, c.length, &at));
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(at, c.expected_length);
        Error flushed(flush(master));
        ASSERT_FALSE(flushed) << flushed.text();
        dun_store_parsed_summary_t summary;
        dun_store_parsed_get_summary(parsed_, &summary);
        EXPECT_EQ(summary.new_count, c.new_blocklets);
        EXPECT_EQ(summary.pattern_count, c.patterns);
        dun_stitch_master_destroy(master, nullptr);
        Bytes back;
        finish(true, &back);
        EXPECT_TRUE(back == slice(source.bytes, c.offset, c.expected_length));
    }
}

// A stitch after data already stored lands at the store's position; two ranges of two sources
// make one BLOB.
TEST_F(Stitching, StitchesLandAtTheStorePosition) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(master, *a_, 2000, 2500, &at)));
    ASSERT_FALSE(Error(stitch(master, *b_, 2900, 900, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 0, 10, &at)));
    ASSERT_FALSE(Error(flush(master)));
    uint64_t totals[2] = {0, 0};
    dun_stitch_master_get_totals(master, totals);
    EXPECT_GT(totals[1], 0u);   // blocklets processed by the closed sources
    dun_stitch_master_destroy(master, nullptr);
    Bytes back;
    finish(true, &back);
    Bytes expected = slice(a_->bytes, 2000, 2500);
    const Bytes second = slice(b_->bytes, 2900, 900), third = slice(a_->bytes, 0, 10);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_TRUE(back == expected);
}

// Segments outside the source and cuts through a pattern of several byte values are refused;
// the store and the master can still be cancelled, and nothing of the source is lost.
TEST_F(Stitching, RefusesSegmentsItCannotWrite) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    a_ = &store(1, {data_piece(1, 3000), data_piece(2, 3000)});
    const Stored &multi = store(3, {data_piece(6, 3000), pattern_piece(0x04030201, 800)});
    std::vector<uint8_t> unknown(dun_dunmere_get_tag_width(pool_), 0x77);
    Stored missing;
    missing.tag = dun_blob_tag_create(unknown.data(), unknown.size());
    struct Case {
        const char *name;
        const Stored *source;
        uint64_t offset;
        uint64_t length;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"one byte past the end", a_, 1, 6000, DUN_ERROR_BAD_VALUE,
         "The requested segment is not in the source BLOB. Segment offset is 1, length is 6000. Source BLOB length "
         "is 6000."},
        {"an offset past the end", a_, 6001, 0, DUN_ERROR_BAD_VALUE, nullptr},
        {"a length that overflows", a_, 10, UINT64_MAX, DUN_ERROR_BAD_VALUE, nullptr},
        {"a multi-byte pattern cut", &multi, 3100, 100, DUN_ERROR_NOT_SUPPORTED,
         "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not supported."},
        {"a missing source", &missing, 0, 10, DUN_ERROR_BLOB_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(begin());
        dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
        uint64_t at = 0;
        Error error(stitch(master, *c.source, c.offset, c.length, &at));
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_TRUE(dun_stitch_master_has_error(master));
        if (c.text != nullptr) {
            EXPECT_NE(error.text().find(c.text), std::string::npos) << error.text();
        }
        EXPECT_NE(error.text().find("data to new BLOB."), std::string::npos) << error.text();
        dun_stitch_master_cancel(master);
        dun_stitch_master_destroy(master, nullptr);
        end_store();
    }
    Bytes back;
    Error read(read_all(session_, *a_, 1 << 20, &back));
    ASSERT_FALSE(read) << read.text();
    EXPECT_TRUE(back == a_->bytes);
    dun_blob_tag_destroy(missing.tag);
}

// A source flagged "Possibly Corrupt" is refused unless the stitch accepts corrupt data; then
// the new BLOB is flagged too and the caller is told.
TEST_F(Stitching, CorruptSourceNeedsTheCallersConsent) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    dun_retrieve_parsed_t *flagger = nullptr;
    ASSERT_FALSE(Error(dun_retrieve_parsed_create(session_, false, a_->tag, DUN_RETRIEVE_READ_PLAIN, false, &flagger,
                                                  nullptr)));
    ASSERT_FALSE(Error(dun_retrieve_parsed_store_blob_flag(flagger, DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true, nullptr)));
    dun_retrieve_parsed_destroy(flagger, nullptr);

    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
    uint64_t at = 0;
    Error refused(stitch(master, *a_, 0, 100, &at));
    EXPECT_EQ(refused.code(), DUN_ERROR_CORRUPT);
    EXPECT_NE(refused.text().find("Source BLOB is corrupt."), std::string::npos) << refused.text();
    dun_stitch_master_cancel(master);
    dun_stitch_master_destroy(master, nullptr);

    ASSERT_NO_FATAL_FAILURE(begin());
    master = dun_stitch_master_create(session_, 0, 1);
    at = 0;
    bool corrupt = false;
    Error accepted(stitch(master, *a_, 0, 4000, &at, true, &corrupt));
    ASSERT_FALSE(accepted) << accepted.text();
    EXPECT_TRUE(corrupt);
    EXPECT_NE(dun_store_parsed_get_flags(parsed_) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
}

// A source whose blocklet is gone from its cluster: the stitch fails with 6 (strict), or goes
// on and flags the new BLOB (corrupt data accepted).
TEST_F(Stitching, MissingSourceBlockletIsAClearError) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &real = store(1, {data_piece(1, 3000)});
    dun_blob_t *blob = nullptr;
    ASSERT_FALSE(Error(dun_blob_tree_new_blob(pool_->blob_tree, nullptr, 16, false, &blob)));
    const dun_blocklet_hash_t ghost = cluster_test::hash_of(cluster_test::random_bytes(999, 3000));
    ASSERT_FALSE(
        Error(dun_blob_append_blocklet(blob, 0, real.clusters[0], 0, ghost.digest, 16, 3000, 3000, 0, nullptr)));
    ASSERT_FALSE(Error(dun_blob_save(blob, nullptr)));
    std::vector<uint8_t> tag(dun_dunmere_get_tag_width(pool_), 0x99);
    dun_blob_set_tag(blob, tag.data());
    dun_blob_set_flag(blob, nullptr, DUN_BLOB_FLAG_PARTIAL, false);
    ASSERT_FALSE(
        Error(dun_blob_tree_store_blob(pool_->blob_tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, nullptr)));
    dun_blob_destroy(blob);
    Stored damaged;
    damaged.tag = dun_blob_tag_create(tag.data(), tag.size());

    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        ASSERT_NO_FATAL_FAILURE(begin());
        dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
        uint64_t at = 0;
        bool corrupt = false;
        Error error(stitch(master, damaged, 0, 3000, &at, accept, &corrupt));
        if (accept) {
            ASSERT_FALSE(error) << error.text();
            EXPECT_TRUE(corrupt);
            EXPECT_NE(dun_store_parsed_get_flags(parsed_) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
            ASSERT_FALSE(Error(flush(master)));
        } else {
            EXPECT_EQ(error.code(), DUN_ERROR_CORRUPT) << error.text();
            EXPECT_NE(error.text().find("Source BLOB is corrupt."), std::string::npos) << error.text();
            dun_stitch_master_cancel(master);
        }
        dun_stitch_master_destroy(master, nullptr);
        end_store();
    }
    dun_blob_tag_destroy(damaged.tag);
}

// Three stitches of one source are deferred: nothing is opened or written until the flush,
// which opens the source once and writes all three; meanwhile the source cannot be deleted.
// The new BLOB and its HashOfHashes tag equal those of the same stitches written at once.
TEST_F(Stitching, DeferredStitchesOfOneSourceOpenItOnce) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    const int64_t opens = statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
    const int64_t deferred = statistic(DUN_STAT_BLOB_STITCH_DEFERRED_COUNT);
    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 256, 16);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(master, *a_, 4000, 3000, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 0, 3000, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 1500, 10, &at)));
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens);
    EXPECT_EQ(dun_stitch_master_get_deferred_end(master), 6010u);
    EXPECT_EQ(dun_store_parsed_get_maximum(parsed_), 0u);   // nothing written yet
    EXPECT_FALSE(deletable(*a_));
    EXPECT_TRUE(deletable(*b_));
    ASSERT_FALSE(Error(flush(master)));
    EXPECT_TRUE(dun_stitch_master_is_flushed(master));
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 1);
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_DEFERRED_COUNT), deferred + 3);
    EXPECT_EQ(dun_stitch_master_get_stitches_written(master), 3u);
    EXPECT_TRUE(deletable(*a_));
    const int64_t bucket = statistic(DUN_STAT_BLOB_STITCH_COUNT_ARRAY + 1);   // 2 to 3 stitches
    dun_stitch_master_destroy(master, nullptr);
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_COUNT_ARRAY + 1), bucket + 1);
    dun_store_parsed_set_length(parsed_, at);
    Bytes back;
    const std::string deferred_tag = finish(true, &back);
    Bytes expected = slice(a_->bytes, 4000, 3000);
    for (const Bytes &more : {slice(a_->bytes, 0, 3000), slice(a_->bytes, 1500, 10)}) {
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(back == expected);

    ASSERT_NO_FATAL_FAILURE(begin());
    master = dun_stitch_master_create(session_, 0, 1);
    at = 0;
    ASSERT_FALSE(Error(stitch(master, *a_, 4000, 3000, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 0, 3000, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 1500, 10, &at)));
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
    EXPECT_EQ(finish(false), deferred_tag);
}

// Without room a stitch is written at once, and one that cannot be deferred writes the deferred
// ones too; a stitch of length 0 (the rest of the source) is never deferred.
TEST_F(Stitching, StitchesThatDoNotFitAreWrittenAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    const int64_t opens = statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *none = dun_stitch_master_create(session_, 0, 16);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(none, *a_, 0, 100, &at)));
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 1);
    EXPECT_EQ(dun_stitch_master_get_deferred_end(none), 0u);
    EXPECT_EQ(dun_store_parsed_get_maximum(parsed_), 100u);
    ASSERT_FALSE(Error(flush(none)));
    dun_stitch_master_destroy(none, nullptr);
    end_store();

    // Room for two stitches of one source.
    ASSERT_NO_FATAL_FAILURE(begin());
    const int64_t deferred = statistic(DUN_STAT_BLOB_STITCH_DEFERRED_COUNT);
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 2, 1);
    at = 0;
    ASSERT_FALSE(Error(stitch(master, *a_, 100, 200, &at)));
    ASSERT_FALSE(Error(stitch(master, *a_, 5000, 2000, &at)));
    const uint64_t rest_at = at;
    ASSERT_FALSE(Error(stitch(master, *b_, 5000, 0, &at)));   // never deferred
    EXPECT_EQ(at, rest_at + 700);
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_DEFERRED_COUNT), deferred);
    ASSERT_FALSE(Error(stitch(master, *b_, 0, 50, &at)));   // a second source: no room
    EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_DEFERRED_COUNT), deferred + 2);
    ASSERT_FALSE(Error(flush(master)));   // closes the cached source
    EXPECT_TRUE(deletable(*a_));
    dun_stitch_master_destroy(master, nullptr);
    dun_store_parsed_set_length(parsed_, at);
    Bytes back;
    finish(true, &back);
    Bytes expected = slice(a_->bytes, 100, 200);
    for (const Bytes &more : {slice(a_->bytes, 5000, 2000), slice(b_->bytes, 5000, 700), slice(b_->bytes, 0, 50)}) {
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(back == expected);
}

// The source cache: with one entry, alternating sources are reopened every time; with two, each
// is opened once and found again.
TEST_F(Stitching, SourceCacheKeepsSourcesOpen) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    struct Case {
        int64_t cache;
        int64_t opens;
        int64_t hits;
    };
    for (const Case &c : {Case{1, 4, 0}, Case{2, 2, 2}, Case{0, 4, 0}}) {
        SCOPED_TRACE(c.cache);
        set_cache(c.cache);
        const int64_t opens = statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
        const int64_t hits = statistic(DUN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT);
        ASSERT_NO_FATAL_FAILURE(begin());
        dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
        uint64_t at = 0;
        for (const Stored *s : {a_, b_, a_, b_}) ASSERT_FALSE(Error(stitch(master, *s, 0, 10, &at)));
        EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + c.opens);
        EXPECT_EQ(statistic(DUN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT), hits + c.hits);
        ASSERT_FALSE(Error(flush(master)));
        dun_stitch_master_destroy(master, nullptr);
        end_store();
    }
}

// A store that failed is cancelled without a flush: the master drops its deferred stitches and
// releases the protected sources, so destroy neither asserts nor counts the stitches.
TEST_F(Stitching, CancelWithoutFlushReleasesProtectedSources) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 256, 16);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(master, *a_, 0, 100, &at)));
    ASSERT_FALSE(Error(stitch(master, *b_, 0, 100, &at)));
    EXPECT_FALSE(deletable(*a_));
    EXPECT_FALSE(deletable(*b_));
    std::vector<uint8_t> unknown(dun_dunmere_get_tag_width(pool_), 0x55);
    Stored missing;
    missing.tag = dun_blob_tag_create(unknown.data(), unknown.size());
    Error failed(stitch(master, missing, 0, 0, &at));   // not deferred: opened at once
    EXPECT_EQ(failed.code(), DUN_ERROR_BLOB_NOT_FOUND);
    EXPECT_TRUE(dun_stitch_master_has_error(master));
    EXPECT_FALSE(dun_stitch_master_is_flushed(master));
    int64_t buckets = 0;
    for (uint32_t i = 0; i < DUN_STAT_BLOB_STITCH_COUNT_BUCKETS; ++i) buckets += statistic(DUN_STAT_BLOB_STITCH_COUNT_ARRAY + i);
    dun_stitch_master_cancel(master);
    dun_stitch_master_cancel(master);   // a second cancel does no harm
    EXPECT_TRUE(dun_stitch_master_is_cancelled(master));
    EXPECT_TRUE(deletable(*a_));
    EXPECT_TRUE(deletable(*b_));
    dun_stitch_master_destroy(master, nullptr);
    int64_t after = 0;
    for (uint32_t i = 0; i < DUN_STAT_BLOB_STITCH_COUNT_BUCKETS; ++i) after += statistic(DUN_STAT_BLOB_STITCH_COUNT_ARRAY + i);
    EXPECT_EQ(after, buckets);
    dun_blob_tag_destroy(missing.tag);
}

// Meta-data records that overlap a segment are clipped to it and moved to the new BLOB's
// positions; a whole copy to position 0 passes the meta-data blocklet by reference. Later
// stitches start their scan at the meta-data run an earlier one met, or at the start when their
// offset lies before it.
TEST_F(Stitching, RewritesMetaDataRecordsForTheNewPositions) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &filtered = store_filtered(0x3C);
    using Records = std::vector<std::pair<uint64_t, std::string>>;

    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(master, filtered, 3000, 3005, &at)));   // the second record cut to 5 bytes
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(parsed_, &summary);
    EXPECT_EQ(summary.new_count, 3u);   // two cut data blocklets and the rewritten meta data
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
    Bytes back;
    const std::string cut = finish(true, &back);
    EXPECT_TRUE(back == slice(filtered.bytes, 3000, 3005));
    EXPECT_EQ(meta_records(cut, 2000), (Records{{1000, kHeaderA}, {3000, kHeaderB.substr(0, 5)}}));

    ASSERT_NO_FATAL_FAILURE(begin());
    master = dun_stitch_master_create(session_, 0, 1);
    at = 0;
    ASSERT_FALSE(Error(stitch(master, filtered, 0, 0, &at)));
    dun_store_parsed_get_summary(parsed_, &summary);
    EXPECT_EQ(summary.new_count, 0u);
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
    back.clear();
    const std::string whole = finish(true, &back);
    EXPECT_TRUE(back == filtered.bytes);
    EXPECT_EQ(meta_records(whole, 5000), (Records{{4000, kHeaderA}, {6000, kHeaderB}}));

    // 4500: the run at 4000 is met and remembered; 6000 starts there; 100 starts over.
    ASSERT_NO_FATAL_FAILURE(begin());
    master = dun_stitch_master_create(session_, 0, 1);
    at = 0;
    ASSERT_FALSE(Error(stitch(master, filtered, 4500, 100, &at)));
    ASSERT_FALSE(Error(stitch(master, filtered, 6000, 20, &at)));
    ASSERT_FALSE(Error(stitch(master, filtered, 100, 50, &at)));
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
    back.clear();
    const std::string three = finish(true, &back);
    Bytes expected = slice(filtered.bytes, 4500, 100);
    for (const Bytes &more : {slice(filtered.bytes, 6000, 20), slice(filtered.bytes, 100, 50)}) {
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(back == expected);
    // The second stitch went to 100 and kept the second record's first 13 bytes there.
    EXPECT_EQ(meta_records(three, 110), (Records{{100, kHeaderB}}));
}

// A data blocklet with a meta-data region inside it covers more of the BLOB than its user data:
// cutting it keeps the user data of the kept range, and the region's record moves with it.
TEST_F(Stitching, CutsABlockletWithEmbeddedMetaData) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Bytes user = cluster_test::random_bytes(21, 4000);
    const Stored &filtered = store_filtered(0x4D,
                                            {{meta_blocklet({{1000, kHeaderA}}), true, 0},
                                             {user, false, static_cast<uint32_t>(4000 + kHeaderA.size())}},
                                            true);
    using Records = std::vector<std::pair<uint64_t, std::string>>;
    ASSERT_NO_FATAL_FAILURE(begin());
    dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
    uint64_t at = 0;
    ASSERT_FALSE(Error(stitch(master, filtered, 500, 1500, &at)));
    ASSERT_FALSE(Error(flush(master)));
    dun_stitch_master_destroy(master, nullptr);
    Bytes back;
    const std::string cut = finish(true, &back);
    // Covered bytes 500..2000 hold user bytes 500..1989; the region inside takes the rest.
    EXPECT_TRUE(back == slice(user, 500, 1500 - kHeaderA.size()));
    EXPECT_EQ(meta_records(cut, 600), (Records{{500, kHeaderA}}));
}

TEST_F(Stitching, MisuseIsFatal) {
    ASSERT_NO_FATAL_FAILURE(open_with_sources());
    ASSERT_NO_FATAL_FAILURE(begin());
    EXPECT_DEATH(
        {
            dun_stitch_master_t *master = dun_stitch_master_create(session_, 256, 16);
            uint64_t at = 0;
            (void)stitch(master, *a_, 0, 100, &at);
            dun_stitch_master_destroy(master, nullptr);
        },
        "All stitches must be cancelled or flushed\\.");
    EXPECT_DEATH(
        {
            dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
            uint64_t at = 0;
            (void)stitch(master, *a_, 1, 9000, &at);
            (void)stitch(master, *a_, 0, 10, &at);
        },
        "Cannot continue after error\\.");
    EXPECT_DEATH(
        {
            dun_stitch_master_t *master = dun_stitch_master_create(session_, 0, 1);
            uint64_t at = 0;
            (void)stitch(master, *a_, 1, 9000, &at);
            dun_stitch_master_destroy(master, nullptr);
        },
        "Stitches must be cancelled on error\\.");
    EXPECT_DEATH(
        {
            dun_settings_set_integer(pool_->settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_HASH);
            (void)dun_stitch_master_create(session_, 0, 1);
        },
        "Writing another BLOB's data is not supported with the current BLOB tag type\\.");
}

}  // namespace
}  // namespace retrieve_test
