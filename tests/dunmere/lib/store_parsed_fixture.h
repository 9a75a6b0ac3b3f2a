// tests/dunmere/lib/store_parsed_fixture.h: a real pool with small blocklets (64 / 2048 / 4096
// bytes) and small clusters, opened in a temporary folder, and sample data cut and hashed by
// the BLOB parser, for the parsed store's tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/sample_data.h"
#include "tests/support/tempdir.h"

namespace store_parsed_test {

using dunmere_test::Error;

// Parsed blocklets of one stream; data blocklets point into `data`.
struct ParsedStream {
    // Fill this before parsing and leave it alone afterwards: a resize or reassignment may move
    // the bytes and leave the data pointers in `blocklets` dangling.
    std::vector<uint8_t> data;
    std::vector<dun_parsed_blocklet_t> blocklets;
    ParsedStream() = default;
    // A copy would get its own `data`, while its blocklets still pointed into the source's buffer.
    ParsedStream(const ParsedStream &) = delete;
    ParsedStream &operator=(const ParsedStream &) = delete;
};

// What one stored BLOB came to: its counts, read before the finish, its operation statistics
// and the cluster of each blocklet (0 for a pattern).
struct StoreResult {
    // Stays zeroed, like the other two members, when the store could not be created or had already
    // ended by itself before the finish.
    dun_store_parsed_summary_t summary{};
    dun_statistics_operation_t statistics{};
    std::vector<uint32_t> clusters;
};

// Gives each test a fresh pool: SetUp creates and opens it, TearDown closes and frees it. Tests
// fill a ParsedStream with parse or parse_random, store it with store_stream, then look at what
// the pool kept through read_record, found_through_index or stat. The helpers that need a
// transaction open and finish their own, so none stays open between calls.
class StoreParsedFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void SetUp() override {
        // The parameters must be set up before the pool is opened, which reads them; TearDown
        // finalises them last, once the pool is gone.
        trm::kvparam::initialise();
        dunmere_test::Settings settings = dunmere_test::new_settings();
        dun_settings_t *s = settings.get();
        dun_settings_set_integer(s, DUN_SETTING_MinimumBlockletLength, 64);
        dun_settings_set_integer(s, DUN_SETTING_MeanBlockletLength, 2048);
        dun_settings_set_integer(s, DUN_SETTING_MaximumBlockletLength, 4096);
        dun_settings_set_integer(s, DUN_SETTING_ClusterBodySize, 65536);
        // Room for four cluster bodies of 65536, that is 262144, so a test that touches more
        // clusters than that goes past the cache.
        dun_settings_set_integer(s, DUN_SETTING_ClusterBodyCacheSize, 4 * 65536);
        dun_settings_set_integer(s, DUN_SETTING_RetrieveMaxGapSize, 65536);
        dun_settings_set_integer(s, DUN_SETTING_MinimumFilterBlockletLength, 2048);
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
        // Runs after the values above, so a derived fixture can override them as well as add
        // others, and before the create, the one call here that is given these settings.
        adjust_settings(s);
        {
            // A failed assertion returns from SetUp with `pool` still null; GoogleTest then skips
            // the test body but still runs TearDown, which checks for that.
            Error error(dun_pool_create(root.c_str(), s, log.get()));
            ASSERT_FALSE(error) << error.text();
        }
        Error error(dun_pool_open(root.c_str(), pool_log(), &pool, nullptr));
        ASSERT_FALSE(error) << error.text();
    }
    void TearDown() override {
        if (pool != nullptr) {
            // The close comes before the destroy, and its failure is reported without returning,
            // so the pool is still freed and the parameters are still finalised.
            Error error(dun_dunmere_close(pool, true, log.get()));
            EXPECT_FALSE(error) << error.text();
            dun_dunmere_destroy(pool);
            pool = nullptr;
        }
        trm::kvparam::finalise();
    }
    // Settings of the pool to create, on top of the small ones.
    virtual void adjust_settings(dun_settings_t *) {}
    // The log the pool is opened with, which its background threads write.
    virtual log_t *pool_log() { return log.get(); }

    // Cuts and hashes the data as one stream (no data filter, no pattern blocklets unless
    // `patterns`); the blocklets point into stream->data.
    void parse(ParsedStream *stream, bool patterns = false) {
        // The cutting function is built from the open pool's own settings, so the blocklets keep
        // to the lengths the pool was created with. Results are appended to stream->blocklets
        // without clearing it, so use a new stream for each parse.
        blocklet_parser_t *function = dun_settings_create_parser(dun_dunmere_get_settings(pool));
        dun_blob_parser_t *parser = nullptr;
        Error created(dun_blob_parser_create(dun_dunmere_get_settings(pool), function,
                                             patterns ? dun_dunmere_get_pattern_matcher(pool) : nullptr, 0,
                                             log.get(), 1, nullptr, &parser));
        ASSERT_FALSE(created) << created.text();
        dun_blob_parser_set_offset(parser, 0);
        Error parsed(dun_blob_parser_parse(parser, stream->data.data(), 0, stream->data.size(), 1));
        ASSERT_FALSE(parsed) << parsed.text();
        // One record serves every turn of the loop; push_back copies it before the next call
        // overwrites it.
        dun_parsed_blocklet_t blocklet;
        while (dun_blob_parser_next(parser, &blocklet)) stream->blocklets.push_back(blocklet);
        dun_blob_parser_finish(parser);
        // The parser was given the cutting function, so it goes first and the function after it.
        dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
    }
    void parse_random(ParsedStream *stream, size_t bytes, uint64_t seed) {
        stream->data = kestran::test::sample_random(bytes, seed);
        parse(stream);
    }

    // The calls with a log (may be NULL: the fixture's) let threads log apart.
    log_t *log_or_own(log_t *other) const { return other != nullptr ? other : log.get(); }

    // Pair each call with finish. A failure is recorded without stopping the test, since a fatal
    // assertion cannot be used in a function that returns a value; the result may then be null.
    dun_transaction_t *begin(log_t *other = nullptr) {
        dun_transaction_t *transaction = nullptr;
        Error error(dun_transaction_create(pool, log_or_own(other), &transaction));
        EXPECT_FALSE(error) << error.text();
        return transaction;
    }
    void finish(dun_transaction_t *transaction, log_t *other = nullptr) {
        Error error(dun_transaction_finish(transaction, log_or_own(other)));
        EXPECT_FALSE(error) << error.text();
    }

    static dun_store_parsed_options_t options(uint32_t references = 1) {
        // Value initialisation turns off or zeroes the options not set here; callers change the
        // returned copy for other cases.
        dun_store_parsed_options_t o{};
        o.reference_count = references;
        return o;
    }
    dun_blob_tag_t tag_for(uint64_t seed) const {
        dun_blob_tag_t tag;
        // The offset keeps tag bytes apart from stream data of the same seed: for seed 5 the tag
        // draws on seed 1005. The 32 bytes are the upper limit for the pool's tag width, which
        // decides how many are used.
        const std::vector<uint8_t> bytes = kestran::test::sample_random(32, seed + 1000);
        dun_blob_tag_initialise(&tag, bytes.data(), dun_dunmere_get_tag_width(pool));
        return tag;
    }

    // The clusters of the BLOB's blocklets, in order.
    void read_clusters(dun_store_parsed_t *store, std::vector<uint32_t> *clusters, log_t *other = nullptr) {
        dun_blob_t *blob = dun_store_parsed_get_blob(store);
        // One record is refilled for each blocklet and destroyed after the loop, so the cluster
        // number is taken out before the next read.
        dun_blob_blocklet_t *record = dun_blob_new_blocklet(blob);
        for (uint64_t i = 0; i < dun_blob_get_blocklet_count(blob); i++) {
            Error error(dun_blob_get_blocklet(blob, i, log_or_own(other), record));
            ASSERT_FALSE(error) << error.text();
            clusters->push_back(dun_blob_blocklet_get_cluster(record));
        }
        dun_blob_blocklet_destroy(record);
    }

    // Stores the blocklets as one BLOB under tag_for(tag_seed), in a transaction of its own.
    StoreResult store_stream(const ParsedStream &stream, const dun_store_parsed_options_t &o, uint64_t tag_seed,
                             log_t *other = nullptr) {
        // Resolved once; the helpers below get a log that is not null and pass it through
        // unchanged.
        log_t *l = log_or_own(other);
        StoreResult result;
        dun_transaction_t *transaction = begin(l);
        dun_store_parsed_t *store = nullptr;
        {
            Error error(dun_store_parsed_create(transaction, &o, l, &store));
            EXPECT_FALSE(error) << error.text();
        }
        if (store == nullptr) {
            // Even without a store the transaction has to be finished; the caller gets the empty
            // result.
            finish(transaction, l);
            return result;
        }
        for (const dun_parsed_blocklet_t &b : stream.blocklets) {
            Error error(dun_store_parsed_data(store, l, &b));
            EXPECT_FALSE(error) << error.text();
            // Stops at the first blocklet that fails but falls through, so the store and
            // transaction are still cleaned up.
            if (error) break;
        }
        // Adding data can end the store on an error, and then there is nothing left to read or
        // finish. Otherwise the order matters: clusters and summary are taken while the BLOB is
        // still open, the statistics after the finish.
        if (!dun_store_parsed_is_done(store)) {
            read_clusters(store, &result.clusters, l);
            dun_store_parsed_get_summary(store, &result.summary);
            const dun_blob_tag_t tag = tag_for(tag_seed);
            Error error(dun_store_parsed_finish(store, l, &tag));
            EXPECT_FALSE(error) << error.text();
            dun_store_parsed_get_statistics(store, &result.statistics);
        }
        // The store was created in this transaction, so it is destroyed before the transaction
        // finishes.
        dun_store_parsed_destroy(store, l);
        finish(transaction, l);
        return result;
    }

    // The cluster record of a blocklet, read in a transaction of its own; false when absent.
    bool read_record(uint32_t cluster, const dun_blocklet_hash_t *hash, dun_cluster_blocklet_entry_t *entry) {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *c = nullptr;
        bool found = false;
        Error error(dun_cluster_view_get_cluster(view, log.get(), cluster, 0, &c));
        EXPECT_FALSE(error) << error.text();
        if (c != nullptr) {
            // A negative position means the cluster does not hold the hash; `entry` is then left
            // untouched, so check the return value before using it.
            const int64_t n = dun_cluster_find_blocklet(c, hash);
            if (n >= 0) {
                dun_cluster_get_blocklet_entry(c, static_cast<uint32_t>(n), entry);
                found = true;
            }
            // The cluster was checked out through the transaction's view, so it is handed back
            // before the transaction finishes, whether or not the blocklet was found.
            Error released(dun_cluster_view_release_cluster(view, c, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        return found;
    }

    // Whether the index alone (no cluster at hand, no cluster cache) finds the blocklet.
    bool found_through_index(const dun_parsed_blocklet_t &b) {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        // Starting from null leaves the matcher no current cluster to try. It may set this to a
        // cluster it checked out, which has to be released below.
        dun_cluster_t *current = nullptr;
        int32_t n = -1;
        bool matched = false;
        Error error(dun_blocklet_matcher_match(pool, view, log.get(), nullptr, nullptr, &b.hash, b.length,
                                               DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_DISK, false,
                                               &current, &n, &matched, nullptr, nullptr));
        EXPECT_FALSE(error) << error.text();
        if (current != nullptr) {
            Error released(dun_cluster_view_release_cluster(view, current, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        return matched;
    }

    // Counts for the whole pool, across the BLOBs stored so far; compare values from before and
    // after a store to see its effect.
    int64_t stat(uint32_t number) const { return dun_statistics_get(dun_dunmere_get_statistics(pool), number); }

    // Declared before `root`, which is built from it: members are initialised in declaration
    // order.
    kestran::test::TempDir dir{"store-parsed"};
    std::string root = dir / "pool/";
    dunmere_test::CapturedLog log;
    // Owned by the fixture and null outside SetUp and TearDown; a test that closes and destroys it
    // itself must reset it to null or to a reopened pool.
    dun_dunmere_t *pool = nullptr;
};

}  // namespace store_parsed_test
