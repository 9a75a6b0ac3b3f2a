// How a parsed store ends, on a real pool: the rollback by error code (the codes of lost data
// cancel at once and give every reference back; others leave the partial BLOB for destroy),
// disk limits and hard termination, finishing (pattern-only BLOBs, meta data, twins), storing
// by reference, and the counts line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_meta_data.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "lib_trelmoor_c/miscsys.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/digest.h"

namespace store_parsed_test {
namespace {

// A tag of the pool's width (16) made from a number.
std::string finish_tag_text(uint64_t n) {
    // Bytes 8 to 15 take n with its low byte last, and the rest stay zero. For n = 21 the last
    // byte is 0x15, which gives the hex text that ByReference expects: "74", 28 zeros, "15".
    std::string text(16, '\0');
    for (int i = 0; i < 8; i++) text[15 - i] = static_cast<char>(n >> (8 * i));
    // Set after the loop, which writes only indexes 15 down to 8, so the two cannot overlap and
    // different numbers still give different tags.
    text[0] = 't';
    return text;
}

dun_blob_tag_t finish_tag(uint64_t n) {
    const std::string text = finish_tag_text(n);
    dun_blob_tag_t tag;
    dun_blob_tag_initialise(&tag, text.data(), text.size());
    return tag;
}

// Maps "no error" to 0 so that a test can compare success and failure as one integer. A mismatch
// then prints the actual code.
int32_t code_of(const Error &error) { return error ? error.code() : 0; }

// Helpers shared by the tests below. They check results in two ways: query() reads the BLOB's own
// record from the tree, while references() reads the counts of the single blocklets. The tests
// rely on the two being separate numbers.
class StoreParsedFinish : public StoreParsedFixture {
protected:
    // Uses EXPECT because a fatal gtest assertion may only stand in a function that returns void.
    // On failure the caller gets whatever was left in store, which starts as null, so a test that
    // goes on to use it can assert on that.
    dun_store_parsed_t *create(dun_transaction_t *transaction, const dun_store_parsed_options_t &o) {
        dun_store_parsed_t *store = nullptr;
        Error error(dun_store_parsed_create(transaction, &o, log.get(), &store));
        EXPECT_FALSE(error) << error.text();
        return store;
    }
    // A failed ASSERT returns from this helper only. The calling test carries on, with the stream
    // partly added and the failure already recorded.
    void add_all(dun_store_parsed_t *store, const ParsedStream &stream) {
        for (const dun_parsed_blocklet_t &b : stream.blocklets) {
            Error error(dun_store_parsed_data(store, log.get(), &b));
            ASSERT_FALSE(error) << error.text();
        }
    }
    // Stores the stream as one BLOB under tag n in a transaction of its own.
    void store_blob(const ParsedStream &stream, uint64_t n, const dun_store_parsed_options_t &o = options()) {
        // The whole life of a store in the order that the tests keep: begin, create, add, finish
        // under the tag, destroy the store, then end the transaction. The store is created from
        // the transaction, so it goes first.
        dun_transaction_t *transaction = begin();
        dun_store_parsed_t *store = create(transaction, o);
        ASSERT_NE(store, nullptr);
        add_all(store, stream);
        const dun_blob_tag_t tag = finish_tag(n);
        Error error(dun_store_parsed_finish(store, log.get(), &tag));
        EXPECT_FALSE(error) << error.text();
        dun_store_parsed_destroy(store, log.get());
        finish(transaction);
    }

    // Plain copy of what the tree reports about a BLOB. The zeros stand until the query writes
    // through the pointers.
    struct Query {
        bool found = false;
        uint64_t references = 0;
        uint64_t length = 0;
        uint32_t flags = 0;
        uint32_t unique = 0;
        uint32_t lowest = 0;
        uint32_t highest = 0;
    };
    // Takes the raw 16 bytes from finish_tag_text(), not a dun_blob_tag_t, because the tree is
    // asked by tag data. The address is an output that the call wants and no test uses.
    Query query(const std::string &tag) {
        Query q;
        uint64_t address = 0;
        Error error(dun_blob_tree_query_blob(dun_dunmere_get_blob_tree(pool), tag.data(), DUN_BLOB_LOCK_READ,
                                             log.get(), &q.found, &q.references, &q.length, &q.flags, &q.unique,
                                             &q.lowest, &q.highest, &address));
        EXPECT_FALSE(error) << error.text();
        return q;
    }

    // The reference count of each blocklet's record, found through the pool's matcher (0 when
    // the pool does not hold it).
    std::vector<uint32_t> references(const ParsedStream &stream) {
        // Opens a transaction of its own, so callers need not have one. ByReference calls this
        // while its own transaction is still open.
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        std::vector<uint32_t> counts;
        for (const dun_parsed_blocklet_t &b : stream.blocklets) {
            const uint32_t number = cluster_of(transaction, b);
            // A missing blocklet still adds an entry, so index i of the result belongs to blocklet
            // i of the stream. The tests compare whole vectors taken before and after, which works
            // only while the positions line up.
            if (number == 0) {
                counts.push_back(0);
                continue;
            }
            dun_cluster_t *cluster = nullptr;
            Error got(dun_cluster_view_get_cluster(view, log.get(), number, 0, &cluster));
            EXPECT_FALSE(got) << got.text();
            if (cluster == nullptr) break;
            // The result stays signed until it has been tested: a negative value means that the
            // cluster has no such record, and casting it first would turn it into a huge record
            // number.
            const int64_t n = dun_cluster_find_blocklet(cluster, &b.hash);
            counts.push_back(n < 0 ? 0 : dun_cluster_get_reference_count(cluster, static_cast<uint32_t>(n)));
            // Each cluster fetched from the view is released before the next one is asked for, so
            // the loop holds one at a time.
            Error released(dun_cluster_view_release_cluster(view, cluster, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        return counts;
    }
    // The cluster the pool's matcher finds the blocklet in (0: none).
    uint32_t cluster_of(dun_transaction_t *transaction, const dun_parsed_blocklet_t &b) {
        // Zeroed first, so that found is false if the call fails without writing to it, and the
        // helper then answers 0. Callers treat cluster number 0 as "none" and must test for it
        // before using the number.
        dun_local_match_t match{};
        Error asked(dun_store_parsed_match_pool(transaction, log.get(), b.hash.digest, b.hash.width, b.length, 0,
                                                &match));
        EXPECT_FALSE(asked) << asked.text();
        return match.found ? match.cluster : 0;
    }
    // Flags the cluster "Corrupt" in the cluster table.
    void flag_corrupt(uint32_t cluster) {
        // Only the table entry changes; the blocklet records inside the cluster keep their own
        // flags. That difference is what lets ByReferenceChecksClustersFlaggedCorrupt see a sound
        // record in a flagged cluster.
        dun_cluster_table_t *table =
            dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(pool), log.get());
        ASSERT_NE(table, nullptr);
        Error flagged(
            dun_cluster_table_set_state(table, cluster, DUN_CLUSTER_FLAG_CORRUPT, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT));
        ASSERT_FALSE(flagged) << flagged.text();
    }
    // Takes the vector by value, so the caller's copy of the earlier counts is left as it was.
    static std::vector<uint32_t> plus(std::vector<uint32_t> counts, uint32_t n) {
        for (uint32_t &c : counts) c += n;
        return counts;
    }
    // The pool hands out its settings as const. The cast lets
    // MaxDiskAtCreationAndAtTheMegabyteCheck change a limit while the pool is open and a store is
    // under way.
    dun_settings_t *pool_settings() { return const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)); }
};

// ---------------------------------------------------------------------------------------
// Rollback

TEST_F(StoreParsedFinish, RollbackTableByCode) {
    ParsedStream stream;
    parse_random(&stream, 96 * 1024, 1);
    ASSERT_GT(stream.blocklets.size(), 10u);
    // Puts every blocklet into the pool first. Each later store of the same stream then refers to
    // existing records, so the effect of a rollback shows as a change in their counts.
    store_blob(stream, 1);
    struct Case {
        int32_t code;
        bool cancels;
    };
    // The expected split: eight codes cancel and seven leave the partial BLOB. The code is the
    // only thing that differs between the cases.
    const Case cases[] = {{6, true},      {11, true},     {16, true},     {10013, true}, {10014, true},
                          {10015, true},  {10016, true},  {10017, true},  {1, false},    {5, false},
                          {7, false},     {8, false},     {12, false},    {10010, false}, {10018, false}};
    for (const Case &c : cases) {
        // Read afresh for each case because the cases that do not cancel leave their references
        // behind. If the counts start at 1, the case for code 1 raises them to 2, and the case for
        // code 5 must then compare against 2.
        const std::vector<uint32_t> before = references(stream);
        dun_transaction_t *transaction = begin();
        dun_store_parsed_t *store = create(transaction, options());
        add_all(store, stream);
        // The error is made by hand and passed straight to the rollback, so no add has really
        // failed. The test still owns the error afterwards and destroys it.
        errstack_t *error = es_create(c.code, "Injected.");
        dun_store_parsed_rollback(store, log.get(), error);
        es_destroy(error);
        EXPECT_EQ(store->finished, c.cancels) << c.code;
        if (!c.cancels) {
            // What a failed add does after the rollback; then only destroy is left.
            store->error_state = true;
            // Without a cancel the partial BLOB must still hang on the store, since destroy is
            // what deals with it next.
            EXPECT_NE(store->blob, nullptr);
        }
        // Holds in both kinds of case, by different routes: a cancelled store is finished, the
        // other one is in the error state.
        EXPECT_TRUE(dun_store_parsed_is_done(store));
        dun_store_parsed_destroy(store, log.get());
        finish(transaction);
        // A cancel brings the counts back to the start. Otherwise the partial BLOB keeps one
        // reference to each blocklet even after destroy, hence plus one.
        EXPECT_EQ(references(stream), c.cancels ? before : plus(before, 1)) << c.code;
    }
    // The finished BLOB is untouched throughout.
    EXPECT_EQ(query(finish_tag_text(1)).references, 1u);
}

// A real failed add outside the table: overwriting (7) leaves the partial BLOB's references in
// place and the store in the error state.
TEST_F(StoreParsedFinish, OverwriteLeavesThePartialBlobForDestroy) {
    ParsedStream stream;
    parse_random(&stream, 16 * 1024, 2);
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = create(transaction, options());
    Error first(dun_store_parsed_data(store, log.get(), &stream.blocklets[0]));
    ASSERT_FALSE(first) << first.text();
    // Moves the length back to 0 although one blocklet is already in, so the next add runs into
    // what the BLOB already covers.
    dun_store_parsed_set_length(store, 0);
    Error second(dun_store_parsed_data(store, log.get(), &stream.blocklets[1]));
    EXPECT_EQ(code_of(second), 7);
    EXPECT_TRUE(dun_store_parsed_is_done(store));
    EXPECT_FALSE(store->finished);
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    // A stream holding just the blocklet that was accepted. Its count of 1 after destroy shows
    // that the failed second add did not take back the first one's reference.
    ParsedStream one;
    one.blocklets.push_back(stream.blocklets[0]);
    EXPECT_EQ(references(one), std::vector<uint32_t>{1});
}

TEST_F(StoreParsedFinish, MaxDiskAtCreationAndAtTheMegabyteCheck) {
    ParsedStream small;
    parse_random(&small, 64 * 1024, 3);
    // Puts something on disk before any limit is set. A MaxDisk of 1 can only refuse a store once
    // the pool uses some space, which the next line makes sure of.
    store_blob(small, 1);
    ASSERT_GT(stat(DUN_STAT_DISK), 0);

    // At creation: nothing is begun.
    dun_settings_set_integer(pool_settings(), DUN_SETTING_MaxDisk, 1);
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = nullptr;
    const dun_store_parsed_options_t o = options();
    Error refused(dun_store_parsed_create(transaction, &o, log.get(), &store));
    EXPECT_EQ(code_of(refused), 10013);
    EXPECT_EQ(store, nullptr);
    // The refused create must not leave an operation open, because the same transaction is used
    // again for the second store below.
    EXPECT_FALSE(dun_transaction_in_operation(transaction));

    // At a check: the store is cancelled and every reference given back.
    dun_settings_set_integer(pool_settings(), DUN_SETTING_MaxDisk, 0);
    ParsedStream big;
    parse_random(&big, 3 * 1024 * 1024, 4);
    store = create(transaction, o);
    ASSERT_NE(store, nullptr);
    int32_t code = 0;
    size_t added = 0;
    for (const dun_parsed_blocklet_t &b : big.blocklets) {
        // The limit drops only after eight blocklets have gone in, so the store already holds
        // references that the cancel has to give back.
        if (added == 8) dun_settings_set_integer(pool_settings(), DUN_SETTING_MaxDisk, 1);
        Error error(dun_store_parsed_data(store, log.get(), &b));
        if (error) {
            code = error.code();
            break;
        }
        added++;
    }
    EXPECT_EQ(code, 10013);
    // The add right after the change need not be the one that fails, as the limit is looked at
    // only at intervals. The test therefore sets a lower bound, and the 3 MB stream is long enough
    // to reach a check.
    EXPECT_GE(added, 8u);
    EXPECT_TRUE(store->finished);
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    dun_settings_set_integer(pool_settings(), DUN_SETTING_MaxDisk, 0);
    // Zero is right for blocklets that were added and given back, and also for those behind the
    // failure that were not added at all.
    for (uint32_t count : references(big)) EXPECT_EQ(count, 0u);
}

// Hard termination changes the process for good: it runs in a child, which opens the pool
// itself so that the pool's threads are its own.
TEST_F(StoreParsedFinish, HardTerminationSavesTheBlobCancelled) {
    ParsedStream stream;
    parse_random(&stream, 32 * 1024, 5);
    // The parent gives up its pool before the child starts, so that the two processes do not have
    // the same pool open. The pointer is cleared because the object it named is gone.
    Error closed(dun_dunmere_close(pool, true, log.get()));
    ASSERT_FALSE(closed) << closed.text();
    dun_dunmere_destroy(pool);
    pool = nullptr;
    // The child reports through its exit status and the descriptor. Status 1 means the pool did
    // not open, 2 that no transaction began, 3 that the report was cut short; what the store did
    // is in the text.
    trelmoor_test::ChildResult result = trelmoor_test::run_in_child([&](int fd) {
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        if (opened) return 1;
        dun_transaction_t *transaction = nullptr;
        Error began(dun_transaction_create(pool, log.get(), &transaction));
        if (began) return 2;
        dun_store_parsed_t *store = create(transaction, options());
        Error first(dun_store_parsed_data(store, log.get(), &stream.blocklets[0]));
        // Requested between the two adds, so the first must return 0 and the second is the one
        // that notices it.
        ms_request_hard_terminate(15);
        Error second(dun_store_parsed_data(store, log.get(), &stream.blocklets[1]));
        std::string report = std::to_string(code_of(first)) + " " + std::to_string(code_of(second));
        report += store->finished ? " finished" : " open";
        // The BLOB was written with its flags: the pool holds one BLOB now.
        const uint32_t flags = dun_blob_get_flags(store->blob);
        report += (flags & DUN_BLOB_FLAG_CANCELLED) != 0 ? " cancelled" : "";
        report += (flags & DUN_BLOB_FLAG_PARTIAL) != 0 ? " partial" : "";
        uint64_t blobs = 0;
        Error counted(dun_blob_tree_get_blob_count(dun_dunmere_get_blob_tree(pool), log.get(), &blobs));
        report += " " + std::to_string(blobs);
        // Comes after the flags and the BLOB count have been read, since the flags are reached
        // through the store's own BLOB pointer.
        dun_store_parsed_destroy(store, log.get());
        if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 3;
        return 0;
    });
    EXPECT_TRUE(result.exited(0)) << result.status;
    // In order: code of the first add, code of the second, store finished, cancelled flag set, one
    // BLOB in the tree. There is no "partial" between the last two, so that flag must be clear.
    EXPECT_EQ(result.output, "0 10017 finished cancelled 1");
}

// ---------------------------------------------------------------------------------------
// Finish

TEST_F(StoreParsedFinish, PatternOnlyBlobHasNoClusters) {
    ParsedStream zeros;
    zeros.data.assign(64 * 1024, 0);
    parse(&zeros, true);
    ASSERT_FALSE(zeros.blocklets.empty());
    // Checks the premise for every blocklet. A single one stored as data would need a cluster and
    // spoil the zero counts expected below.
    for (const dun_parsed_blocklet_t &b : zeros.blocklets) ASSERT_NE(b.flags & DUN_PARSED_BLOCKLET_PATTERN, 0u);
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = create(transaction, options());
    add_all(store, zeros);
    dun_store_parsed_summary_t summary;
    dun_store_parsed_get_summary(store, &summary);
    EXPECT_EQ(summary.pattern_count, zeros.blocklets.size());
    EXPECT_EQ(summary.unique_clusters, 0u);
    const dun_blob_tag_t tag = finish_tag(7);
    Error error(dun_store_parsed_finish(store, log.get(), &tag));
    EXPECT_FALSE(error) << error.text();
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    const std::string text = finish_tag_text(7);
    dun_blob_t *blob = nullptr;
    bool maybe_better = false;
    // Fetches the BLOB itself, as query() does not report the blocklet count. The test then owns
    // the object and destroys it at the end.
    Error found(dun_blob_tree_find_blob(dun_dunmere_get_blob_tree(pool), text.data(), DUN_BLOB_LOCK_READ, false,
                                        DUN_BLOB_TREE_COMPLETE, log.get(), &maybe_better, &blob));
    ASSERT_FALSE(found) << found.text();
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(dun_blob_get_length(blob), zeros.data.size());
    EXPECT_EQ(dun_blob_get_blocklet_count(blob), zeros.blocklets.size());
    // With no cluster in use, the lowest and highest numbers are both 0, the value that stands for
    // "none".
    EXPECT_EQ(dun_blob_get_unique_cluster_count(blob), 0u);
    EXPECT_EQ(dun_blob_get_lowest_cluster(blob), 0u);
    EXPECT_EQ(dun_blob_get_highest_cluster(blob), 0u);
    dun_blob_destroy(blob);
}

TEST_F(StoreParsedFinish, MetaDataMakesTheBlobFiltered) {
    ParsedStream stream;
    parse_random(&stream, 16 * 1024, 6);
    // A meta-data blocklet ahead of the data.
    const std::vector<uint8_t> region(24, 'm');
    dun_meta_data_t record;
    dun_meta_data_initialise(&record, 10, 0, 0, 0, region.data(), region.size());
    // The serialised record takes 19 bytes besides its region, here 19 + 24 = 43 in all.
    std::vector<uint8_t> bytes(19 + region.size());
    dun_meta_data_serialise(&record, bytes.data(), bytes.size());
    // The digest covers all 43 serialised bytes, not just the 24 of the region, because the
    // serialised form is what gets stored.
    const std::vector<uint8_t> digest = kestran::test::md5_digest(bytes.data(), bytes.size());
    dun_parsed_blocklet_t meta;
    dun_parsed_blocklet_set(&meta, bytes.data(), bytes.size(), 0, region.size(), 0, DUN_PARSED_BLOCKLET_META_DATA, 0,
                            0, digest.data(), digest.size());

    // The statistics belong to the pool and keep growing, so the test notes where they stand and
    // later checks only the differences.
    const int64_t filtered = stat(DUN_STAT_FILTERED_BLOBS);
    const int64_t input = stat(DUN_STAT_INPUT_BLOBS);
    dun_transaction_t *transaction = begin();
    // Three instances in one store. That is why both statistics rise by 3 and the BLOB ends with
    // three references although it is finished once.
    dun_store_parsed_t *store = create(transaction, options(3));
    Error added(dun_store_parsed_data(store, log.get(), &meta));
    ASSERT_FALSE(added) << added.text();
    add_all(store, stream);
    const dun_blob_tag_t tag = finish_tag(8);
    Error error(dun_store_parsed_finish(store, log.get(), &tag));
    EXPECT_FALSE(error) << error.text();
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    const Query q = query(finish_tag_text(8));
    ASSERT_TRUE(q.found);
    EXPECT_NE(q.flags & DUN_BLOB_FLAG_FILTERED, 0u);
    EXPECT_EQ(q.flags & DUN_BLOB_FLAG_PARTIAL, 0u);
    EXPECT_EQ(stat(DUN_STAT_FILTERED_BLOBS) - filtered, 3);
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOBS) - input, 3);
    EXPECT_EQ(q.references, 3u);

    // Without meta data nothing is filtered.
    ParsedStream plain;
    parse_random(&plain, 16 * 1024, 7);
    store_blob(plain, 9);
    EXPECT_EQ(query(finish_tag_text(9)).flags & DUN_BLOB_FLAG_FILTERED, 0u);
    // Still measured from the first baseline: the 3 from the BLOB with meta data remain, and the
    // plain store has added nothing.
    EXPECT_EQ(stat(DUN_STAT_FILTERED_BLOBS) - filtered, 3);
}

TEST_F(StoreParsedFinish, TwinsFinishedUnderOneTagAreOneInstance) {
    ParsedStream stream;
    parse_random(&stream, 64 * 1024, 8);
    store_blob(stream, 10);
    store_blob(stream, 10);
    const Query q = query(finish_tag_text(10));
    ASSERT_TRUE(q.found);
    // The second finish found the same BLOB under the tag and joined it, so the tree has one entry
    // with a count of 2.
    EXPECT_EQ(q.references, 2u);
    uint64_t count = 0;
    Error counted(dun_blob_tree_get_blob_count(dun_dunmere_get_blob_tree(pool), log.get(), &count));
    EXPECT_FALSE(counted);
    EXPECT_EQ(count, 1u);
    // Each blocklet is held twice: once per store.
    for (uint32_t n : references(stream)) EXPECT_EQ(n, 2u);
}

// The same bytes under one tag, once as pattern blocklets and once as stored data, compared by
// data: a pattern has no cluster to read, so the second BLOB becomes an instance of its own
// instead of stopping the process.
TEST_F(StoreParsedFinish, PatternAgainstStoredDataUnderOneTagIsAnotherInstance) {
    ParsedStream patterns;
    patterns.data.assign(64 * 1024, 0);
    parse(&patterns, true);
    ParsedStream stored;
    stored.data.assign(64 * 1024, 0);
    parse(&stored, false);
    // Both parses must cut the zeros at the same places. The pattern flag is then the only
    // difference between the two BLOBs.
    ASSERT_EQ(patterns.blocklets.size(), stored.blocklets.size());
    ASSERT_NE(patterns.blocklets[0].flags & DUN_PARSED_BLOCKLET_PATTERN, 0u);
    ASSERT_EQ(stored.blocklets[0].flags & DUN_PARSED_BLOCKLET_PATTERN, 0u);
    store_blob(patterns, 12);
    dun_store_parsed_options_t by_data = options();
    // Asks for the comparison to read the blocklets' bytes and not rest on hashes, which is the
    // path where a pattern has nothing to read.
    by_data.verify_by_data = true;
    store_blob(stored, 12, by_data);
    uint64_t count = 0;
    Error counted(dun_blob_tree_get_blob_count(dun_dunmere_get_blob_tree(pool), log.get(), &count));
    EXPECT_FALSE(counted);
    EXPECT_EQ(count, 2u);
}

TEST_F(StoreParsedFinish, CancelGivesEveryReferenceBack) {
    ParsedStream stream;
    parse_random(&stream, 64 * 1024, 9);
    store_blob(stream, 11);
    const std::vector<uint32_t> before = references(stream);
    dun_transaction_t *transaction = begin();
    // Two instances, so the input counts double: 2 * 65536 = 131072 bytes.
    dun_store_parsed_t *store = create(transaction, options(2));
    add_all(store, stream);
    dun_statistics_operation_t record;
    dun_store_parsed_get_statistics(store, &record);
    EXPECT_EQ(record.input_bytes, 2 * stream.data.size());
    // While the reference counts are rebuilt the figures mean nothing: a fresh record.
    dun_states_t *states = dun_dunmere_get_states(pool);
    // The phase is saved and put back before the cancel, so only the statistics call sees the
    // rebuilding state. The same record is passed again, so its input bytes must fall from 131072
    // to 0.
    const int64_t phase = dun_states_get(states, DUN_STATES_RCVOL_PHASE);
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_REBUILDING);
    dun_store_parsed_get_statistics(store, &record);
    EXPECT_EQ(record.input_bytes, 0u);
    dun_states_set(states, DUN_STATES_RCVOL_PHASE, phase);
    Error error(dun_store_parsed_cancel(store, log.get()));
    EXPECT_FALSE(error) << error.text();
    EXPECT_TRUE(dun_store_parsed_is_done(store));
    dun_store_parsed_destroy(store, log.get());
    finish(transaction);
    // The cancel undoes the second store only; the references of the BLOB under tag 11 remain.
    EXPECT_EQ(references(stream), before);
}

// ---------------------------------------------------------------------------------------
// By reference

TEST_F(StoreParsedFinish, ByReference) {
    ParsedStream stream;
    parse_random(&stream, 32 * 1024, 10);
    store_blob(stream, 20);
    const dun_blob_tag_t tag = finish_tag(20);
    dun_transaction_t *transaction = begin();

    // Count 0 finds the BLOB and changes nothing.
    const int64_t input = stat(DUN_STAT_INPUT_BLOBS);
    dun_statistics_operation_t record;
    dun_statistics_operation_initialise(&record);
    // Of the three booleans, the first is the trust that later tests switch on. All are off here.
    Error none(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 0, false, false, false, &record));
    EXPECT_FALSE(none) << none.text();
    EXPECT_EQ(query(finish_tag_text(20)).references, 1u);
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOBS), input);

    // Three more references: the BLOB's count, not its blocklets'.
    Error three(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 3, false, false, false, &record));
    EXPECT_FALSE(three) << three.text();
    // 1 from the store, 0 from the first call and 3 from this one.
    EXPECT_EQ(query(finish_tag_text(20)).references, 4u);
    EXPECT_EQ(stat(DUN_STAT_INPUT_BLOBS) - input, 3);
    // 3 * 32768 = 98304 bytes, counted as input although no data was passed in.
    EXPECT_EQ(record.input_bytes, 3 * stream.data.size());
    for (uint32_t n : references(stream)) EXPECT_EQ(n, 1u);

    // A tag the pool does not hold.
    const dun_blob_tag_t missing = finish_tag(21);
    // The last argument may be null when the caller wants no statistics.
    Error absent(dun_store_parsed_reference_blob(transaction, log.get(), &missing, 1, false, false, false, nullptr));
    EXPECT_EQ(code_of(absent), 5);
    ASSERT_TRUE(absent);
    // The last entry is the outermost message and names the tag in hex: 't' is 74, fourteen zero
    // bytes give 28 digits, and 21 is 15.
    EXPECT_EQ(absent.entries().back(), "Error storing BLOB " + std::string("74") + std::string(28, '0') + "15.");
    // A failed call must close the operation it began, or the transaction could not be ended
    // normally below.
    EXPECT_FALSE(dun_transaction_in_operation(transaction));
    finish(transaction);
}

TEST_F(StoreParsedFinish, ByReferenceOfAPossiblyCorruptBlob) {
    ParsedStream stream;
    parse_random(&stream, 32 * 1024, 11);
    dun_transaction_t *transaction = begin();
    dun_store_parsed_t *store = create(transaction, options());
    add_all(store, stream);
    // Has to come before the finish, so that the BLOB is saved with the flag and later calls find
    // it.
    dun_store_parsed_set_blob_flag(store, log.get(), DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    const dun_blob_tag_t tag = finish_tag(30);
    Error stored(dun_store_parsed_finish(store, log.get(), &tag));
    EXPECT_FALSE(stored) << stored.text();
    dun_store_parsed_destroy(store, log.get());
    char text[DUN_BLOB_TAG_TEXT_SIZE];
    dun_blob_tag_to_ascii(&tag, text);
    EXPECT_TRUE(log.has(std::string("Storing corrupt BLOB ") + text + "."));

    // Refused because of the BLOB's own flag; no cluster has been flagged in this test. The count
    // must stay at 1.
    Error untrusted(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, false, false, false, nullptr));
    EXPECT_EQ(code_of(untrusted), 6);
    EXPECT_EQ(query(finish_tag_text(30)).references, 1u);
    Error trusted(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 2, true, false, false, nullptr));
    EXPECT_FALSE(trusted) << trusted.text();
    EXPECT_TRUE(log.has(std::string("Incrementing reference count of corrupt BLOB ") + text + "."));
    // 1 from the store plus the 2 trusted references; the refused call added none.
    EXPECT_EQ(query(finish_tag_text(30)).references, 3u);
    finish(transaction);
}

// Without trust every blocklet in a cluster the table flags "Corrupt" is checked there: a
// sound record passes, one flagged corrupt fails with 6; trust skips the check.
TEST_F(StoreParsedFinish, ByReferenceChecksClustersFlaggedCorrupt) {
    ParsedStream stream;
    parse_random(&stream, 32 * 1024, 12);
    store_blob(stream, 40);
    const dun_blob_tag_t tag = finish_tag(40);
    dun_transaction_t *transaction = begin();
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    const dun_parsed_blocklet_t &victim = stream.blocklets[2];
    const uint32_t number = cluster_of(transaction, victim);
    ASSERT_NE(number, 0u);
    flag_corrupt(number);

    // The cluster is flagged but the records in it are not, so the check runs and passes. This
    // brings the BLOB to two references.
    Error sound(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, false, false, false, nullptr));
    EXPECT_FALSE(sound) << sound.text();

    dun_cluster_t *cluster = nullptr;
    Error got(dun_cluster_view_get_cluster(view, log.get(), number, 0, &cluster));
    ASSERT_FALSE(got) << got.text();
    const int64_t n = dun_cluster_find_blocklet(cluster, &victim.hash);
    ASSERT_GE(n, 0);
    // Marks the one record through the same view that the reference calls work with, so the next
    // call meets the flag.
    dun_cluster_update_blocklet_flags(cluster, static_cast<uint32_t>(n), DUN_BLOCKLET_CORRUPT, true);
    Error released(dun_cluster_view_release_cluster(view, cluster, 0));
    ASSERT_FALSE(released) << released.text();

    Error bad(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, false, false, false, nullptr));
    EXPECT_EQ(code_of(bad), 6);
    ASSERT_TRUE(bad);
    // The first entry is the innermost one and tells which check raised the error, so the test
    // cannot pass on another failure with code 6.
    EXPECT_EQ(bad.entries().front(), "Internal reference #73338910");
    EXPECT_EQ(query(finish_tag_text(40)).references, 2u);
    Error trusted(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, true, false, false, nullptr));
    EXPECT_FALSE(trusted) << trusted.text();
    EXPECT_EQ(query(finish_tag_text(40)).references, 3u);
    finish(transaction);
}

// A BLOB that names a cluster for a blocklet the cluster does not hold (a lenient known add)
// is refused once the table flags that cluster "Corrupt".
TEST_F(StoreParsedFinish, ByReferenceOfABlockletMissingFromACorruptCluster) {
    ParsedStream first;
    parse_random(&first, 16 * 1024, 13);
    store_blob(first, 50);
    ParsedStream elsewhere;
    parse_random(&elsewhere, 8 * 1024, 14);
    dun_transaction_t *transaction = begin();
    // Any cluster that exists and lacks the other stream's blocklet will do; this one holds data
    // of the first stream.
    const uint32_t number = cluster_of(transaction, first.blocklets[0]);
    ASSERT_NE(number, 0u);

    dun_store_parsed_t *store = create(transaction, options());
    // Starts as true so that the EXPECT_FALSE below proves the call wrote its answer.
    bool corrupt = true;
    // Names a cluster that does not hold this blocklet. The lenient argument (true) lets the add
    // succeed all the same, which is how the BLOB gets its wrong reference.
    Error known(dun_store_parsed_add_known(store, log.get(), &elsewhere.blocklets[0], number, true, &corrupt));
    ASSERT_FALSE(known) << known.text();
    EXPECT_FALSE(corrupt);
    // Clears the BLOB's own flag. If it were set, a call without trust would be refused with 6 for
    // that reason and the cluster check would not be what is tested.
    dun_store_parsed_set_blob_flag(store, log.get(), DUN_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    const dun_blob_tag_t tag = finish_tag(51);
    Error stored(dun_store_parsed_finish(store, log.get(), &tag));
    ASSERT_FALSE(stored) << stored.text();
    dun_store_parsed_destroy(store, log.get());

    // Until the cluster is flagged nothing is checked.
    Error unchecked(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, false, false, false, nullptr));
    EXPECT_FALSE(unchecked) << unchecked.text();
    flag_corrupt(number);
    Error missing(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, false, false, false, nullptr));
    EXPECT_EQ(code_of(missing), 6);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.entries().front(), "Internal reference #AC9D7630");
    // Builds the prefix as the message prints it: lower-case hex without leading zeros.
    char key[32];
    snprintf(key, sizeof key, "%lx", static_cast<unsigned long>(dun_parsed_blocklet_get_hash_prefix(&elsewhere.blocklets[0])));
    EXPECT_EQ(missing.entries()[1], "Cluster " + std::to_string(number) +
                                        " does not contain blocklet with partial hash " + key + ".");
    // 1 from the store and 1 from the unchecked call; the refused one changed nothing.
    EXPECT_EQ(query(finish_tag_text(51)).references, 2u);
    finish(transaction);
}

// The same helpers on a pool whose settings are changed to sequence tags, where the pool and not
// the caller decides how a BLOB is named.
class StoreParsedSequencePool : public StoreParsedFinish {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_BLOBTag, DUN_SETTINGS_TAG_SEQUENCE);
    }
};

TEST_F(StoreParsedSequencePool, ByReferenceIsNotSupported) {
    dun_transaction_t *transaction = begin();
    const dun_blob_tag_t tag = finish_tag(1);
    // Trust is on and nothing was stored under this tag. The answer is still 7 and not the 5 of a
    // missing BLOB, so the refusal comes before any lookup.
    Error error(dun_store_parsed_reference_blob(transaction, log.get(), &tag, 1, true, false, false, nullptr));
    EXPECT_EQ(code_of(error), 7);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.entries().front(), "This operation is not supported for Dunmeres using BLOB sequence tags.");
    EXPECT_FALSE(dun_transaction_in_operation(transaction));
    finish(transaction);
}

// ---------------------------------------------------------------------------------------
// The counts line

TEST(StoreParsedCounts, Line) {
    // Needs no pool, only the formatter. The counts in the second case all differ, so a swapped
    // pair would show: the fourth and fifth summary fields print as H5 P4, the sixth and seventh
    // as NL7 U6, and the stitches {8, 1} as S1 R8.
    struct Case {
        dun_store_parsed_summary_t summary;
        uint64_t stitches[2];
        const char *text;
    };
    const Case cases[] = {
        {{12, 0, 0, 0, 0, 0, 0, false}, {0, 0}, " B12"},
        {{9, 2, 3, 4, 5, 6, 7, true}, {8, 1}, " B9 N2 MD3 H5 P4 NL7 U6 C S1 R8"},
        {{0, 0, 0, 0, 0, 4294967295u, 0, false}, {0, 0}, " B0 U4294967295"},
    };
    for (const Case &c : cases) {
        // Must hold a terminated string before the call, because the formatter appends to what is
        // there. Pieces that are zero are left out, except B, which is printed even as B0.
        char text[DUN_COUNTS_TEXT_SIZE] = "";
        dun_misc_format_counts(text, &c.summary, c.stitches);
        EXPECT_STREQ(text, c.text);
    }
    // A piece that no longer fits ends the line there.
    char text[DUN_COUNTS_TEXT_SIZE];
    // Fills the buffer so that five characters and the terminator are left. " B1" takes three of
    // them, and " N22" needs four where two remain.
    memset(text, 'x', sizeof text - 6);
    text[sizeof text - 6] = '\0';
    // The last field would add " C", which would fit in the two characters left. Its absence from
    // the result shows that the line stops at the first piece that does not fit and does not skip
    // over it.
    const dun_store_parsed_summary_t summary{1, 22, 0, 0, 0, 0, 0, true};
    const uint64_t none[2] = {0, 0};
    dun_misc_format_counts(text, &summary, none);
    // Looks only at the part behind the filling, where the old terminator stood and the formatter
    // began to write.
    EXPECT_EQ(std::string(text + sizeof text - 6), " B1");
}

}  // namespace
}  // namespace store_parsed_test
