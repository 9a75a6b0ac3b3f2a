// The offline reference-count verify over a small real pool: recounts, the tenure threshold,
// orphans, missing blocklets, batches and refused cluster lists.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_verify_references.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using dunmere_test::Error;
using verify_blob_test::BlockletKey;
using verify_blob_test::VerifyOutcome;

// Runs the reference verify against the fixture's pool. Each test stores BLOBs, damages the pool
// through a helper (wrong counts, a dropped BLOB record, a blocklet removed from its cluster),
// calls verify() and compares the totals and the stored counts with what the references add up to.
// The helpers open and finish their own transactions, so a test calls them one after another and
// holds no transaction itself.
class VerifyReferences : public verify_blob_test::VerifyBlobFixture {
protected:
    // One run in an exclusive operation of its own transaction.
    VerifyOutcome verify(const std::vector<uint32_t> *clusters = nullptr, bool skip_compact = false,
                         dun_verify_references_totals_t *totals = nullptr) {
        // Stays null when the caller names no clusters, which asks for a verify of the whole pool;
        // an empty vector would still pass a list.
        array_t *list = nullptr;
        if (clusters != nullptr) {
            // The extra element keeps the requested minimum above zero for an empty vector.
            list = array_create_min_length(sizeof(uint32_t), clusters->size() + 1);
            for (uint32_t n : *clusters) array_append(list, &n);
        }
        dun_transaction_t *transaction = begin();
        Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_EXCLUSIVE_WRITE,
                                                    DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK));
        EXPECT_FALSE(began) << began.text();
        // Stands in when the caller wants no totals, so the verify is handed a valid struct either
        // way.
        dun_verify_references_totals_t ignored{};
        // The outcome is kept rather than asserted here, because some tests expect a refusal.
        // Flush, end and finish below therefore run after a failed verify too, and the next
        // transaction can start.
        VerifyOutcome outcome(dun_verify_references_limited(pool, shared.get(),
                                                            dun_transaction_get_cluster_view(transaction),
                                                            skip_compact, nullptr, list,
                                                            totals != nullptr ? totals : &ignored));
        Error flushed(dun_transaction_flush(transaction, log.get()));
        EXPECT_FALSE(flushed) << flushed.text();
        dun_transaction_end_operation(transaction);
        finish(transaction);
        // Freed only after the operation has ended, since the verify was given this pointer.
        if (list != nullptr) array_destroy(list);
        return outcome;
    }

    // The same data under two tags, with blocklet reference counts 2 and 3.
    void store_shared_twice() {
        // Tag 1 is stored with count 2 and tag 2 with count 3. Both streams are parsed from the
        // same size and seed, so their blocklets are identical and each shared one should total 5.
        for (const auto &[tag, references] : {std::pair<uint64_t, uint32_t>{1, 2}, {2, 3}}) {
            streams_.emplace_back(std::make_unique<store_parsed_test::ParsedStream>());
            parse_random(streams_.back().get(), 64 * 1024, 7);
            store_stream(*streams_.back(), options(references), tag);
        }
    }
    std::set<uint64_t> prefixes_of(const store_parsed_test::ParsedStream &stream) {
        // A set folds repeated prefixes together, so its size is the number of distinct blocklets,
        // which the tests compare with the totals.
        std::set<uint64_t> prefixes;
        for (const dun_parsed_blocklet_t &b : stream.blocklets) prefixes.insert(prefix_of(b));
        return prefixes;
    }
    uint32_t cluster_limit() {
        dun_transaction_t *transaction = begin();
        const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
        finish(transaction);
        return limit;
    }
    // Removes a BLOB's record and nothing else: its blocklets keep their counts.
    void drop_blob_record(uint64_t tag_seed) {
        dun_blob_tree_t *tree = dun_dunmere_get_blob_tree(pool);
        const dun_blob_tag_t tag = tag_for(tag_seed);
        dun_blob_t *blob = nullptr;
        Error found(dun_blob_tree_find_blob(tree, tag.bytes, DUN_BLOB_LOCK_WRITE, false, DUN_BLOB_TREE_COMPLETE,
                                            log.get(), nullptr, &blob));
        ASSERT_FALSE(found) << found.text();
        // A fatal assertion leaves only this helper; the calling test carries on with the failure
        // recorded.
        ASSERT_NE(blob, nullptr);
        Error deleted(dun_blob_tree_delete_blob(tree, blob, log.get()));
        ASSERT_FALSE(deleted) << deleted.text();
        dun_blob_destroy(blob);
    }
    // Takes a blocklet out of its cluster (count 0, then a compaction).
    void lose_blocklet(uint32_t cluster, uint64_t prefix) {
        // The callbacks in these tests return true when they write to clusters and false when they
        // skip or only read.
        for_each_cluster([&](dun_cluster_t *c) {
            if (dun_cluster_get_number(c) != cluster) return false;
            const int64_t at = dun_cluster_find_hash_prefix(c, prefix);
            EXPECT_GE(at, 0);
            // The count has to be 0 before the compaction below, which is what takes the blocklet
            // out.
            dun_cluster_set_reference_count(c, nullptr, log.get(), static_cast<uint32_t>(at), 0);
            return true;
        });
        dun_transaction_t *transaction = begin();
        Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_EXCLUSIVE_WRITE,
                                                    DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
        ASSERT_FALSE(began) << began.text();
        bool compacted = false;
        Error done(dun_compact_cluster_number(pool, dun_transaction_get_cluster_view(transaction), cluster, &compacted,
                                              log.get()));
        EXPECT_FALSE(done) << done.text();
        // Confirms that the cluster was really rewritten; otherwise the blocklet would still be
        // there and the caller would be testing nothing.
        EXPECT_TRUE(compacted);
        Error flushed(dun_transaction_flush(transaction, log.get()));
        EXPECT_FALSE(flushed) << flushed.text();
        dun_transaction_end_operation(transaction);
        finish(transaction);
    }
};

TEST_F(VerifyReferences, ARefusedListChangesNothingTwoBlobsCountTwoPlusThreeAndCountsSaturate) {
    store_shared_twice();
    const uint32_t limit = cluster_limit();
    // 9 differs from the correct total of 5, so any count the verify touches is visible
    // afterwards.
    spoil_counts(9);
    set_state(DUN_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    set_state(DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
    struct ListCase {
        std::vector<uint32_t> clusters;
        std::string text;
    };
    // Each list pairs the valid cluster 1 with a bad number, once before it and once after. If the
    // verify corrected clusters while still checking the list, {1, 0} would leave cluster 1
    // changed.
    const ListCase cases[] = {
        {{1, 0}, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {{limit + 1, 1},
         std::to_string(limit + 1) + " is not a valid cluster number. The highest cluster number in the dunmere is " +
             std::to_string(limit) + "."},
    };
    for (const ListCase &c : cases) {
        const VerifyOutcome outcome = verify(&c.clusters);
        EXPECT_EQ(outcome.code, DUN_ERROR_BAD_VALUE);
        EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
    }
    for (const auto &[key, count] : cluster_counts()) EXPECT_EQ(count, 9u);
    // The refused runs must leave the suspect state set, as the counts are still wrong.
    EXPECT_EQ(state(DUN_STATES_REFERENCE_COUNTS_SUSPECT), 1);
    // A good list corrects only its clusters.
    const std::vector<uint32_t> only_first{1};
    ASSERT_FALSE(verify(&only_first));
    expect_counts_rebuilt({1});
    for (const auto &[key, count] : cluster_counts()) {
        // The key is the cluster number and the hash prefix; clusters outside the list keep the
        // spoiled 9.
        if (key.first != 1) {
            EXPECT_EQ(count, 9u);
        }
    }

    // Every blocklet the two BLOBs share ends with 2 + 3.
    spoil_counts(1);
    dun_verify_references_totals_t totals{};
    const VerifyOutcome outcome = verify(nullptr, false, &totals);
    ASSERT_FALSE(outcome) << outcome.text;
    const std::set<uint64_t> shared_prefixes = prefixes_of(*streams_.front());
    // Counts the matches, so that the loop cannot pass merely because no shared blocklet was
    // found.
    size_t seen = 0;
    for (const auto &[key, count] : cluster_counts()) {
        if (shared_prefixes.count(key.second) == 0) continue;
        EXPECT_EQ(count, 5u) << "cluster " << key.first;
        ++seen;
    }
    EXPECT_EQ(seen, shared_prefixes.size());
    // A blocklet is reported once however many BLOBs use it: the stored 1 is below 5, giving one
    // low entry per distinct prefix.
    EXPECT_EQ(totals.low, shared_prefixes.size());
    EXPECT_EQ(totals.high + totals.orphans + totals.missing + totals.tenure, 0u);
    EXPECT_EQ(state(DUN_STATES_REFERENCE_COUNTS_SUSPECT), 0);
    EXPECT_EQ(state(DUN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0);
    // A second run finds nothing to fix.
    dun_verify_references_totals_t again{};
    ASSERT_FALSE(verify(nullptr, false, &again));
    EXPECT_EQ(again.low + again.high + again.orphans + again.missing, 0u);

    // With a tenure threshold of 4 the 2 + 3 count 4: a stored count of 4 or more is in tenure,
    // one below it low; every count ends at 4.
    dun_settings_set_integer(pool->settings, DUN_SETTING_BlockletTenureThreshold_, 4);
    struct TenureCase {
        uint32_t stored;
        bool low;   // reported low (else in tenure)
    };
    // 3 and 4 sit on either side of the threshold. Stored 3 is low and is raised to 4; stored 4 is
    // already in tenure.
    for (const TenureCase &c : {TenureCase{1, true}, TenureCase{3, true}, TenureCase{4, false}, TenureCase{9, false}}) {
        SCOPED_TRACE(c.stored);
        spoil_counts(c.stored);
        dun_verify_references_totals_t tenure{};
        ASSERT_FALSE(verify(nullptr, false, &tenure));
        for (const auto &[key, count] : cluster_counts()) {
            if (shared_prefixes.count(key.second) != 0) {
                EXPECT_EQ(count, 4u);
            }
        }
        EXPECT_EQ(tenure.low, c.low ? shared_prefixes.size() : 0u);
        EXPECT_EQ(tenure.tenure, c.low ? 0u : shared_prefixes.size());
        // A stored 9 is above the referenced 5, yet it is reported as in tenure and not as high.
        EXPECT_EQ(tenure.high, 0u);
    }
}

// Blocklets no BLOB references are orphans: with skip_compact their counts go to 0 and they
// stay. Marked suspect (count 0), they are orphans again unless
// CompactBlockletsWithSuspectReferences is 1, and the run without skip_compact compacts them away;
// either way the suspect mark is cleared.
TEST_F(VerifyReferences, OrphansAreSetToZeroOrCompacted) {
    store_random(96 * 1024, 11, 11);
    store_random(96 * 1024, 12, 12);
    // Taken from the parsed stream, not from the pool, so the set stays usable after the record is
    // gone. The two BLOBs use different seeds, so it holds the second one's data only.
    const std::set<uint64_t> dropped = prefixes_of(*streams_.back());
    drop_blob_record(12);
    // The dropped BLOB's blocklets still in the clusters: their counts and suspect marks.
    const auto left = [&](size_t *suspect) {
        std::vector<uint32_t> counts;
        *suspect = 0;
        for_each_cluster([&](dun_cluster_t *c) {
            dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(c);
            for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(c); ++i) {
                if (dropped.count(dun_cluster_blocklets_get_hash_prefix(table, i)) == 0) continue;
                counts.push_back(dun_cluster_get_reference_count(c, i));
                if (dun_cluster_blocklets_test_flags(table, i, DUN_BLOCKLET_SUSPECT)) ++*suspect;
            }
            return false;
        });
        return counts;
    };
    const auto mark_suspect = [&] {
        for_each_cluster([&](dun_cluster_t *c) {
            dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(c);
            for (uint32_t i = 0; i < dun_cluster_get_blocklet_count(c); ++i) {
                if (dropped.count(dun_cluster_blocklets_get_hash_prefix(table, i)) != 0) {
                    dun_cluster_update_blocklet_flags(c, i, DUN_BLOCKLET_SUSPECT, true);
                }
            }
            return true;
        });
    };
    struct Case {
        const char *name;
        bool suspect;        // marked suspect first
        int64_t compact_suspect;
        bool skip_compact;
        bool orphans;        // counted as orphans
        bool kept;           // still in their clusters afterwards
    };
    // The order matters, as the cases share one pool: the first two leave the blocklets in place
    // for the next, and the third removes them.
    for (const Case &c : {Case{"skip_compact", false, 0, true, true, true},
                          Case{"suspect, setting 1", true, 1, false, false, true},
                          Case{"suspect, setting 0", true, 0, false, true, false}}) {
        SCOPED_TRACE(c.name);
        if (c.suspect) mark_suspect();
        dun_settings_set_integer(pool->settings, DUN_SETTING_CompactBlockletsWithSuspectReferences, c.compact_suspect);
        dun_verify_references_totals_t totals{};
        ASSERT_FALSE(verify(nullptr, c.skip_compact, &totals));
        EXPECT_EQ(totals.orphans, c.orphans ? dropped.size() : 0u);
        size_t suspect = 0;
        const std::vector<uint32_t> counts = left(&suspect);
        EXPECT_EQ(counts.size(), c.kept ? dropped.size() : 0u);
        for (uint32_t count : counts) EXPECT_EQ(count, 0u);
        EXPECT_EQ(suspect, 0u);
        // The BLOB that was not dropped must still have correct counts after each case.
        expect_counts_rebuilt();
    }
}

TEST_F(VerifyReferences, ABudgetOfThreeClustersGivesTheSameResultAndAMissingHashAPlaceholder) {
    const store_parsed_test::StoreResult first = store_random(96 * 1024, 30, 30);
    for (uint64_t i = 1; i < 3; ++i) store_random(96 * 1024, 30 + i, 30 + i);
    // The first BLOB's blocklets now have 1 reference from tag 30 and 2 from tag 40, 3 in total.
    store_stream(*streams_.front(), options(2), 40);   // a second user of the first BLOB's data
    const uint32_t limit = cluster_limit();
    // At least four clusters are needed for a budget of three to take more than one batch.
    ASSERT_GT(limit, 3u);

    spoil_counts(7);
    dun_verify_references_totals_t whole{};
    ASSERT_FALSE(verify(nullptr, false, &whole));
    // The result of the unrestricted run is the yardstick for the batched one.
    const std::map<BlockletKey, uint32_t> expected = cluster_counts();

    // Several batches of three clusters.
    const uint32_t capacity = dun_cluster_capacity(dun_dunmere_get_settings(pool), dun_dunmere_get_states(pool));
    // Exactly three clusters' worth: with a capacity of 1000, one cluster takes 12161 and the
    // budget is 36483.
    const uint64_t budget = 3 * (12 * uint64_t{capacity} + 161);
    ASSERT_EQ(dun_verify_references_batch_size(budget, capacity), 3u);
    dun_settings_set_integer(pool->settings, DUN_SETTING_ReferenceCountVerifyCacheSize, static_cast<int64_t>(budget));
    // The first run corrected the counts, so they are spoiled again to give the batched run the
    // same work.
    spoil_counts(7);
    dun_verify_references_totals_t batched{};
    ASSERT_FALSE(verify(nullptr, false, &batched));
    EXPECT_EQ(cluster_counts(), expected);
    EXPECT_EQ(batched.high, whole.high);
    EXPECT_EQ(batched.low, whole.low);
    EXPECT_EQ(batched.orphans, whole.orphans);
    // Without this, two runs that both found nothing would also compare equal.
    EXPECT_NE(batched.high, 0u);
    expect_counts_rebuilt();

    // A blocklet taken out of its cluster: the BLOB that references it gets a placeholder there
    // with its count, and the mark "Possibly Corrupt".
    ASSERT_FALSE(first.clusters.empty());
    const uint32_t cluster = first.clusters.front();
    const uint64_t lost = prefix_of(streams_.front()->blocklets.front());
    // Checks that the chosen blocklet really lies in the chosen cluster before it is removed.
    ASSERT_EQ(cluster_counts().count({cluster, lost}), 1u);
    lose_blocklet(cluster, lost);
    ASSERT_EQ(cluster_counts().count({cluster, lost}), 0u);
    // Requires exactly one instance, so a tag with none or several reads as not corrupt.
    const auto corrupt = [&](uint64_t tag) {
        const std::vector<uint32_t> flags = instance_flags(tag);
        return flags.size() == 1 && (flags.front() & DUN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    };
    EXPECT_FALSE(corrupt(30));
    dun_verify_references_totals_t totals{};
    ASSERT_FALSE(verify(nullptr, false, &totals));
    EXPECT_TRUE(corrupt(30));
    EXPECT_TRUE(corrupt(40));
    // Tag 31 has other data and must not be marked along with the two BLOBs that share the lost
    // blocklet.
    EXPECT_FALSE(corrupt(31));
    EXPECT_EQ(totals.missing, 0u);
    bool placeholder = false;
    for_each_cluster([&](dun_cluster_t *c) {
        if (dun_cluster_get_number(c) != cluster) return false;
        const int64_t at = dun_cluster_find_hash_prefix(c, lost);
        // The index is tested first, because a negative result means not found and must not be
        // cast.
        placeholder = at >= 0 && dun_cluster_blocklets_is_placeholder(dun_cluster_get_blocklets(c),
                                                                        static_cast<uint32_t>(at));
        return false;
    });
    EXPECT_TRUE(placeholder);
    // Both users are added up in the placeholder. Had it no entry, operator[] would give 0 and the
    // comparison would fail.
    EXPECT_EQ(cluster_counts()[BlockletKey(cluster, lost)], 3u);   // 1 + 2
}

}  // namespace
