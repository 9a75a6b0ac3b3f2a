// tests/dunmere/lib/dun_store_parsed_test.cpp: the parsed store on a real pool: deduplication
// against earlier BLOBs, what skip deduplication and the duplicate threshold leave in the
// clusters, pattern blocklets, positions, and the adds without data.
#include <set>

#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_local_pool.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace store_parsed_test {
namespace {

class StoreParsedTest : public StoreParsedFixture {
protected:
    // Blocklets of the stream that are not patterns, by hash; the set of distinct ones.
    static size_t distinct(const ParsedStream &stream) {
        std::set<std::string> hashes;
        for (const dun_parsed_blocklet_t &b : stream.blocklets) {
            hashes.insert(std::string(reinterpret_cast<const char *>(b.hash.digest), b.hash.width));
        }
        return hashes.size();
    }

    // A store that is left open for the test to drive; end it with end_store.
    dun_store_parsed_t *open_store(const dun_store_parsed_options_t &o) {
        transaction_ = begin();
        dun_store_parsed_t *store = nullptr;
        Error error(dun_store_parsed_create(transaction_, &o, log.get(), &store));
        EXPECT_FALSE(error) << error.text();
        return store;
    }
    void end_store(dun_store_parsed_t *store, bool keep, uint64_t tag_seed = 99) {
        if (!dun_store_parsed_is_done(store)) {
            if (keep) {
                const dun_blob_tag_t tag = tag_for(tag_seed);
                Error error(dun_store_parsed_finish(store, log.get(), &tag));
                EXPECT_FALSE(error) << error.text();
            } else {
                Error error(dun_store_parsed_cancel(store, log.get()));
                EXPECT_FALSE(error) << error.text();
            }
        }
        dun_store_parsed_destroy(store, log.get());
        finish(transaction_);
        transaction_ = nullptr;
    }

    // Random data stored with skip deduplication: its blocklets lie in clusters the index does
    // not name.
    StoreResult store_unindexed(ParsedStream *stream, size_t bytes, uint64_t seed) {
        parse_random(stream, bytes, seed);
        dun_store_parsed_options_t skip = options();
        skip.skip_deduplication = true;
        return store_stream(*stream, skip, 1);
    }

    dun_transaction_t *transaction_ = nullptr;
    const dun_store_parsed_options_t kOptions = options();
};

// The same data twice: the second BLOB adds no cluster bytes and references every blocklet, whose
// records then count two references. A copy shifted by one byte resynchronises after a few
// blocklets.
TEST_F(StoreParsedTest, SecondCopyOnlyReferencesAndShiftedCopyResynchronises) {
    ParsedStream first;
    parse_random(&first, 2 << 20, 11);
    const StoreResult a = store_stream(first, options(), 1);
    ASSERT_EQ(a.clusters.size(), first.blocklets.size());
    EXPECT_EQ(a.summary.new_count, distinct(first));
    EXPECT_GT(a.statistics.unique_bytes, 0u);

    const StoreResult b = store_stream(first, options(), 2);
    EXPECT_EQ(b.summary.new_count, 0u);
    EXPECT_EQ(b.statistics.unique_bytes, 0u);
    EXPECT_EQ(b.statistics.unique_compressed_bytes, 0u);
    EXPECT_EQ(b.statistics.input_bytes, first.data.size());
    EXPECT_EQ(b.clusters, a.clusters);
    for (size_t i = 0; i < first.blocklets.size(); i += 97) {
        dun_cluster_blocklet_entry_t entry;
        ASSERT_TRUE(read_record(a.clusters[i], &first.blocklets[i].hash, &entry)) << i;
        EXPECT_EQ(entry.reference_count, 2u) << i;
    }

    ParsedStream shifted;
    shifted.data.push_back(0x5A);
    shifted.data.insert(shifted.data.end(), first.data.begin(), first.data.end());
    parse(&shifted);
    const StoreResult c = store_stream(shifted, options(), 3);
    EXPECT_GE(c.summary.new_count, 1u);
    EXPECT_LE(c.summary.new_count, 3u);
}

// Skip deduplication: new blocklets carry record flags 0x1200 and stay out of the index.
TEST_F(StoreParsedTest, SkipDeduplicationKeepsBlockletsOutOfTheIndex) {
    ParsedStream stream;
    const StoreResult r = store_unindexed(&stream, 256 << 10, 12);
    ASSERT_EQ(r.clusters.size(), stream.blocklets.size());
    for (size_t i = 0; i < stream.blocklets.size(); i += 7) {
        dun_cluster_blocklet_entry_t entry;
        ASSERT_TRUE(read_record(r.clusters[i], &stream.blocklets[i].hash, &entry));
        EXPECT_EQ(entry.flags & 0x1200u, 0x1200u) << i;
        EXPECT_FALSE(found_through_index(stream.blocklets[i])) << i;
    }
}

class StoreParsedThresholdTest : public StoreParsedTest {
protected:
    void adjust_settings(dun_settings_t *s) override { dun_settings_set_integer(s, DUN_SETTING_DuplicateThreshold, 3); }
};

// DuplicateThreshold 3: the third reference flags the record 0x08 and makes one copy in another
// cluster (0x10, one reference), which the index lists; a fourth BLOB makes no new copy.
TEST_F(StoreParsedThresholdTest, ThirdReferenceMakesOneCopy) {
    ParsedStream stream;
    parse_random(&stream, 16 << 10, 13);
    ASSERT_GE(stream.blocklets.size(), 2u);
    const StoreResult first = store_stream(stream, options(), 1);
    store_stream(stream, options(), 2);
    EXPECT_EQ(stat(DUN_STAT_DUPLICATE_BLOCKLETS), 0);
    store_stream(stream, options(), 3);
    const int64_t copies = static_cast<int64_t>(distinct(stream));
    EXPECT_EQ(stat(DUN_STAT_DUPLICATE_BLOCKLETS), copies);
    const dun_parsed_blocklet_t &b = stream.blocklets[0];
    dun_cluster_blocklet_entry_t original;
    ASSERT_TRUE(read_record(first.clusters[0], &b.hash, &original));
    EXPECT_EQ(original.reference_count, 3u);
    EXPECT_NE(original.flags & 0x08u, 0u);

    uint32_t copy_cluster = 0;
    {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_index_t *index = dun_dunmere_get_index(pool);
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(index, log.get(), b.hash.digest, &lock);
        dun_cluster_t *current = nullptr;
        int32_t n = -1;
        bool collision = false;
        Error error(dun_blocklet_matcher_find_in_index(pool, view, log.get(), nullptr, first.clusters[0], &b.hash,
                                                       &lock, &current, &n, &collision));
        dun_index_unlock(index, log.get(), &lock);
        EXPECT_FALSE(error) << error.text();
        ASSERT_NE(current, nullptr);
        copy_cluster = dun_cluster_get_number(current);
        Error released(dun_cluster_view_release_cluster(view, current, 0));
        EXPECT_FALSE(released) << released.text();
        finish(transaction);
    }
    EXPECT_NE(copy_cluster, first.clusters[0]);
    dun_cluster_blocklet_entry_t copy;
    ASSERT_TRUE(read_record(copy_cluster, &b.hash, &copy));
    EXPECT_NE(copy.flags & 0x10u, 0u);
    EXPECT_EQ(copy.reference_count, 1u);

    const StoreResult fourth = store_stream(stream, options(), 4);
    EXPECT_EQ(fourth.summary.new_count, 0u);
    EXPECT_EQ(stat(DUN_STAT_DUPLICATE_BLOCKLETS), copies);
}

// The threshold reached by a duplicate found in a freshly allocated cluster, while the store
// holds the hash's cycle lock for the new blocklet it meant to add: the copy locks that hash
// itself, so the store lets go of it first.
TEST_F(StoreParsedThresholdTest, ThresholdThroughAFreshClusterHoldingTheHash) {
    ParsedStream stream;
    const StoreResult first = store_unindexed(&stream, 8 << 10, 24);
    const dun_parsed_blocklet_t &x = stream.blocklets[0];
    for (uint64_t round = 2; round <= 3; round++) {
        dun_store_parsed_t *store = open_store(options());
        ASSERT_NE(store, nullptr);
        ASSERT_FALSE(Error(dun_store_parsed_add_after_lookup(store, log.get(), &x, false)));
        std::vector<uint32_t> clusters;
        read_clusters(store, &clusters);
        ASSERT_EQ(clusters, std::vector<uint32_t>{first.clusters[0]});
        end_store(store, true, round);
    }
    dun_cluster_blocklet_entry_t entry;
    ASSERT_TRUE(read_record(first.clusters[0], &x.hash, &entry));
    EXPECT_EQ(entry.reference_count, 3u);
    EXPECT_NE(entry.flags & 0x08u, 0u);
    EXPECT_EQ(stat(DUN_STAT_DUPLICATE_BLOCKLETS), 1);
}

// Two blocklets at one offset: the second is refused with 7, and the partial BLOB stays (7 is
// not a code that cancels) with the store in its error state.
TEST_F(StoreParsedTest, OverwritingAnOffsetIsRefused) {
    ParsedStream stream;
    parse_random(&stream, 16 << 10, 14);
    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    {
        Error error(dun_store_parsed_data(store, log.get(), &stream.blocklets[0]));
        ASSERT_FALSE(error) << error.text();
    }
    EXPECT_EQ(dun_store_parsed_get_length(store), stream.blocklets[0].unfiltered_length);
    dun_store_parsed_set_length(store, 0);
    Error error(dun_store_parsed_data(store, log.get(), &stream.blocklets[1]));
    ASSERT_TRUE(error);
    EXPECT_EQ(es_get_code(error.get()), 7);
    EXPECT_NE(error.text().find("Store does not support overwriting data."), std::string::npos);
    EXPECT_NE(error.text().find("Error storing BLOB."), std::string::npos);
    EXPECT_TRUE(dun_store_parsed_is_done(store));
    EXPECT_EQ(dun_store_parsed_get_blocklet_count(store), 1u);
    end_store(store, false);
}

// Non-linear positions: a blocklet placed after a gap leaves a hole, found_at answers the
// blocklet that starts at an offset and nothing inside the hole.
TEST_F(StoreParsedTest, BlockletsGoWhereTheLengthIsSet) {
    ParsedStream stream;
    parse_random(&stream, 16 << 10, 15);
    const dun_parsed_blocklet_t &b0 = stream.blocklets[0];
    const dun_parsed_blocklet_t &b1 = stream.blocklets[1];
    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    const uint64_t gap = 1000;
    dun_store_parsed_set_length(store, b0.unfiltered_length + gap);
    ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &b1)));
    dun_store_parsed_set_length(store, 0);
    ASSERT_FALSE(Error(dun_store_parsed_data(store, log.get(), &b0)));
    EXPECT_EQ(dun_store_parsed_get_length(store), b0.unfiltered_length);
    EXPECT_EQ(dun_store_parsed_get_maximum(store), b0.unfiltered_length + gap + b1.unfiltered_length);
    uint64_t start = 0;
    uint64_t length = 0;
    ASSERT_TRUE(dun_store_parsed_find_hole(store, 0, &start, &length));
    EXPECT_EQ(start, b0.unfiltered_length);
    EXPECT_EQ(length, gap);

    dun_blob_blocklet_t *record = dun_blob_new_blocklet(dun_store_parsed_get_blob(store));
    bool found = false;
    bool more = true;
    ASSERT_FALSE(Error(dun_store_parsed_find_blocklet_at(store, log.get(), start + 10, 1, &found, &more, record)));
    EXPECT_FALSE(found);
    ASSERT_FALSE(Error(
        dun_store_parsed_find_blocklet_at(store, log.get(), b0.unfiltered_length + gap, 1, &found, &more, record)));
    EXPECT_TRUE(found);
    EXPECT_FALSE(more);
    EXPECT_EQ(dun_blob_blocklet_get_length(record), b1.length);
    dun_blob_blocklet_destroy(record);
    end_store(store, false);
}

// Zero runs are pattern blocklets only while the full hash is kept and data is not verified;
// otherwise they go into a cluster like any other blocklet.
TEST_F(StoreParsedTest, PatternBlockletsStayInTheBlobRecord) {
    ParsedStream zeros;
    zeros.data = kestran::test::sample_zeros(64 << 10);
    parse(&zeros, true);
    ASSERT_FALSE(zeros.blocklets.empty());
    ASSERT_NE(zeros.blocklets[0].flags & DUN_PARSED_BLOCKLET_PATTERN, 0u);
    struct Case {
        const char *name;
        bool verify_by_data;
        bool pattern;
    };
    for (const Case &c : {Case{"full hash", false, true}, Case{"verify by data", true, false}}) {
        SCOPED_TRACE(c.name);
        dun_store_parsed_options_t o = options();
        o.verify_by_data = c.verify_by_data;
        const StoreResult r = store_stream(zeros, o, c.verify_by_data ? 2 : 1);
        EXPECT_EQ(r.summary.pattern_count, c.pattern ? zeros.blocklets.size() : 0u);
        EXPECT_EQ(r.clusters[0] == 0, c.pattern);
    }
}

// The adds without data: a hash the pool does not hold is no match and no error; a known
// blocklet is added by hash, and to a cluster that lacks it strictly (6, the store stays open)
// or leniently (appended, BLOB "Possibly Corrupt").
TEST_F(StoreParsedTest, AddsWithoutData) {
    ParsedStream stored;
    parse_random(&stored, 64 << 10, 16);
    const StoreResult first = store_stream(stored, options(), 1);
    ParsedStream unknown;
    parse_random(&unknown, 16 << 10, 17);

    auto without_data = [](dun_parsed_blocklet_t b) {
        b.data = nullptr;
        b.flags &= ~DUN_PARSED_BLOCKLET_COMPRESSED;
        b.compressed_length = 0;
        return b;
    };
    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    bool matched = true;
    const dun_parsed_blocklet_t missing = without_data(unknown.blocklets[0]);
    ASSERT_FALSE(Error(dun_store_parsed_match_hash(store, log.get(), &missing, 0, &matched)));
    EXPECT_FALSE(matched);
    EXPECT_EQ(dun_store_parsed_get_length(store), 0u);

    const dun_parsed_blocklet_t known = without_data(stored.blocklets[0]);
    ASSERT_FALSE(Error(dun_store_parsed_match_hash(store, log.get(), &known, first.clusters[0], &matched)));
    EXPECT_TRUE(matched);
    EXPECT_EQ(dun_store_parsed_get_length(store), known.unfiltered_length);

    bool corrupt = true;
    const dun_parsed_blocklet_t second = without_data(stored.blocklets[1]);
    ASSERT_FALSE(Error(dun_store_parsed_add_known(store, log.get(), &second, first.clusters[1], false, &corrupt)));
    EXPECT_FALSE(corrupt);

    Error strict(dun_store_parsed_add_known(store, log.get(), &missing, first.clusters[0], false, &corrupt));
    ASSERT_TRUE(strict);
    EXPECT_EQ(es_get_code(strict.get()), 6);
    EXPECT_NE(strict.text().find("does not contain blocklet"), std::string::npos);
    EXPECT_FALSE(dun_store_parsed_is_done(store));
    EXPECT_EQ(dun_store_parsed_get_flags(store) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);

    ASSERT_FALSE(Error(dun_store_parsed_add_known(store, log.get(), &missing, first.clusters[0], true, &corrupt)));
    EXPECT_NE(dun_store_parsed_get_flags(store) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_EQ(dun_store_parsed_get_blocklet_count(store), 3u);
    EXPECT_EQ(dun_store_parsed_get_length(store),
              known.unfiltered_length + second.unfiltered_length + missing.unfiltered_length);
    end_store(store, false);
}

// A lookup adds nothing; the pool's matcher answers where a blocklet is and whether the copy
// there is flagged corrupt.
TEST_F(StoreParsedTest, LookupAndPoolMatch) {
    ParsedStream stream;
    parse_random(&stream, 64 << 10, 18);
    const StoreResult first = store_stream(stream, options(), 1);
    ParsedStream other;
    parse_random(&other, 16 << 10, 19);

    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    for (size_t i = 0; i < 3; i++) {
        bool matched = false;
        uint32_t cluster = 0;
        ASSERT_FALSE(Error(dun_store_parsed_lookup(store, log.get(), &stream.blocklets[i], &matched, &cluster)));
        EXPECT_TRUE(matched);
        EXPECT_EQ(cluster, first.clusters[i]);
    }
    bool matched = true;
    uint32_t cluster = 7;
    ASSERT_FALSE(Error(dun_store_parsed_lookup(store, log.get(), &other.blocklets[0], &matched, &cluster)));
    EXPECT_FALSE(matched);
    EXPECT_EQ(cluster, 0u);
    EXPECT_EQ(dun_store_parsed_get_blocklet_count(store), 0u);

    dun_local_match_t result;
    const dun_parsed_blocklet_t &b = stream.blocklets[2];
    ASSERT_FALSE(Error(dun_store_parsed_match_pool(transaction_, log.get(), b.hash.digest, b.hash.width, b.length,
                                                   first.clusters[0], &result)));
    EXPECT_TRUE(result.found);
    EXPECT_FALSE(result.corrupt);
    EXPECT_EQ(result.cluster, first.clusters[2]);
    const dun_parsed_blocklet_t &o = other.blocklets[0];
    ASSERT_FALSE(
        Error(dun_store_parsed_match_pool(transaction_, log.get(), o.hash.digest, o.hash.width, o.length, 0, &result)));
    EXPECT_FALSE(result.found);
    end_store(store, false);
}

// The disk, termination and statistics checks run once per MiB of blocklet data counted over
// every store of the pool: two stores taking turns reach the check together, and only the add
// that follows the first full MiB meets the disk limit.
TEST_F(StoreParsedTest, ProgressChecksRunOncePerPoolWideMiB) {
    ParsedStream stream;
    parse_random(&stream, 3 << 20 >> 1, 22);
    dun_transaction_t *ta = begin();
    dun_transaction_t *tb = begin();
    dun_store_parsed_t *a = nullptr;
    dun_store_parsed_t *b = nullptr;
    ASSERT_FALSE(Error(dun_store_parsed_create(ta, &kOptions, log.get(), &a)));
    ASSERT_FALSE(Error(dun_store_parsed_create(tb, &kOptions, log.get(), &b)));
    dun_statistics_add(dun_dunmere_get_statistics(pool), log.get(), DUN_STAT_DISK, 1 << 20);
    dun_settings_set_integer(pool->settings, DUN_SETTING_MaxDisk, 1 << 20);

    // Store A takes the first half, B the second, in turns.
    const size_t half = stream.blocklets.size() / 2;
    uint64_t counted = 0;
    size_t failed_at = 0;
    for (size_t i = 0; i < half; i++) {
        for (int side = 0; side < 2; side++) {
            dun_store_parsed_t *store = side == 0 ? a : b;
            const dun_parsed_blocklet_t &blocklet = stream.blocklets[side == 0 ? i : half + i];
            const bool due = counted >= DUN_STORE_PARSED_CHECK_BYTES;
            Error error(dun_store_parsed_data(store, log.get(), &blocklet));
            ASSERT_EQ(static_cast<bool>(error), due) << i << " " << side << " " << error.text();
            if (due) {
                EXPECT_EQ(error.code(), 10013);
                EXPECT_TRUE(dun_store_parsed_is_done(store));
                failed_at = 2 * i + side;
                break;
            }
            counted += blocklet.length;
        }
        if (failed_at != 0) break;
    }
    ASSERT_NE(failed_at, 0u);
    dun_settings_set_integer(pool->settings, DUN_SETTING_MaxDisk, 0);
    for (dun_store_parsed_t *store : {a, b}) {
        if (!dun_store_parsed_is_done(store)) {
            Error error(dun_store_parsed_cancel(store, log.get()));
            EXPECT_FALSE(error) << error.text();
        }
        dun_store_parsed_destroy(store, log.get());
    }
    finish(ta);
    finish(tb);
}

// A cluster the view hands out for a new blocklet may already hold its hash (here left there,
// unindexed, by a store that skipped deduplication): equal data becomes a duplicate with the
// Debug line; different data under the same hash goes to another cluster.
TEST_F(StoreParsedTest, FreshClusterAlreadyHoldingTheHash) {
    ParsedStream stream;
    const StoreResult first = store_unindexed(&stream, 16 << 10, 23);
    const dun_parsed_blocklet_t &x = stream.blocklets[0];

    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    ASSERT_FALSE(Error(dun_store_parsed_add_after_lookup(store, log.get(), &x, false)));
    std::vector<uint32_t> clusters;
    read_clusters(store, &clusters);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0], first.clusters[0]);
    std::string hex;
    for (uint64_t i = 0; i < x.hash.width; i++) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", x.hash.digest[i]);
        hex += two;
    }
    const std::string line = "Cluster " + std::to_string(first.clusters[0]) + " already contains the blocklet " + hex +
                             " we are trying to add. Matching blocklet instead.";
    EXPECT_EQ(log.level_of(line), LOG_LEVEL_DEBUG);

    // Same hash and length, other bytes: a collision, stored elsewhere. (Only the entry for
    // bytes their caller hashed takes them: the others hash what they receive.)
    std::vector<uint8_t> other(static_cast<const uint8_t *>(x.data), static_cast<const uint8_t *>(x.data) + x.length);
    other[0] ^= 0xFF;
    dun_parsed_blocklet_t y = x;
    y.data = other.data();
    y.flags |= DUN_STORE_PARSED_COLLIDED;
    ASSERT_FALSE(Error(dun_store_parsed_data_hashed(store, log.get(), &y)));
    clusters.clear();
    read_clusters(store, &clusters);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_NE(clusters[1], first.clusters[0]);
    EXPECT_NE(clusters[1], 0u);
    end_store(store, false);
}

// A record flagged corrupt: the pool's matcher finds it and says so; a known blocklet added
// strictly is refused (6, the store stays open), leniently referenced with the BLOB flagged
// "Possibly Corrupt".
TEST_F(StoreParsedTest, CorruptRecordIsReportedAndReferencedOnlyLeniently) {
    ParsedStream stream;
    parse_random(&stream, 16 << 10, 25);
    const StoreResult first = store_stream(stream, options(), 1);
    const dun_parsed_blocklet_t &x = stream.blocklets[0];
    {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *c = nullptr;
        ASSERT_FALSE(Error(dun_cluster_view_get_cluster(view, log.get(), first.clusters[0], 0, &c)));
        const int64_t n = dun_cluster_find_blocklet(c, &x.hash);
        ASSERT_GE(n, 0);
        dun_cluster_update_blocklet_flags(c, static_cast<uint32_t>(n), DUN_BLOCKLET_CORRUPT, true);
        ASSERT_FALSE(Error(dun_cluster_view_release_cluster(view, c, 0)));
        finish(transaction);
    }
    dun_store_parsed_t *store = open_store(options());
    ASSERT_NE(store, nullptr);
    dun_local_match_t result;
    ASSERT_FALSE(Error(
        dun_store_parsed_match_pool(transaction_, log.get(), x.hash.digest, x.hash.width, x.length, 0, &result)));
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.corrupt);
    EXPECT_EQ(result.cluster, first.clusters[0]);

    dun_parsed_blocklet_t known = x;
    known.data = nullptr;
    bool corrupt = false;
    Error strict(dun_store_parsed_add_known(store, log.get(), &known, first.clusters[0], false, &corrupt));
    EXPECT_EQ(strict.code(), 6);
    EXPECT_TRUE(corrupt);
    EXPECT_FALSE(dun_store_parsed_is_done(store));
    EXPECT_EQ(dun_store_parsed_get_blocklet_count(store), 0u);
    ASSERT_FALSE(Error(dun_store_parsed_add_known(store, log.get(), &known, first.clusters[0], true, &corrupt)));
    EXPECT_TRUE(corrupt);
    EXPECT_EQ(dun_store_parsed_get_blocklet_count(store), 1u);
    EXPECT_NE(dun_store_parsed_get_flags(store) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    end_store(store, false);
}

}  // namespace
}  // namespace store_parsed_test
