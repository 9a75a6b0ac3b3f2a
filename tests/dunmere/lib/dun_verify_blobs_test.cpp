// The BLOB checks on a real pool: what is looked up and checked out, which instances get the
// corrupt flag, and how a tag's findings combine.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "dunmere/lib/dun_verify_blobs.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"
#include "tests/support/sample_data.h"

namespace {

using verify_blob_test::Error;

using verify_blob_test::VerifyOutcome;
using store_parsed_test::StoreResult;

class VerifyBlobsTest : public verify_blob_test::VerifyBlobFixture {
protected:
    struct Checked {
        VerifyOutcome error{nullptr};
        uint64_t lookups = 0;
        uint64_t checkouts = 0;
    };
    // Checks every instance of a tag inside a shared-read operation.
    Checked check_tag(uint64_t tag_seed, bool fast, bool verify_blocklets = false) {
        const uint64_t lookups = dun_verify_blob_lookup_count();
        const uint64_t checkouts = dun_verify_blob_checkout_count();
        dun_transaction_t *transaction = begin();
        Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                    DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
        EXPECT_FALSE(began) << began.text();
        const dun_blob_tag_t tag = tag_for(tag_seed);
        Checked c;
        c.error = VerifyOutcome(dun_verify_blob_tag(pool, log.get(), dun_transaction_get_cluster_view(transaction),
                                              tag.bytes, nullptr, fast, verify_blocklets));
        dun_transaction_end_operation(transaction);
        finish(transaction);
        c.lookups = dun_verify_blob_lookup_count() - lookups;
        c.checkouts = dun_verify_blob_checkout_count() - checkouts;
        return c;
    }
    void set_corrupt_flag(uint64_t tag_seed) {
        for_each_instance(tag_seed, [&](dun_blob_t *blob) {
            dun_blob_set_flag(blob, log.get(), DUN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
            Error saved(dun_blob_update_header(blob, false, false, log.get()));
            EXPECT_FALSE(saved) << saved.text();
        });
    }
    // Marks the last data blocklet of the newest stream (the one a variant does not share)
    // corrupt in its cluster.
    void corrupt_last_blocklet(const StoreResult &stored) {
        const auto &blocklets = streams_.back()->blocklets;
        for (size_t i = blocklets.size(); i-- > 0;) {
            if (stored.clusters[i] == 0) continue;
            mark_blocklets(stored.clusters[i], DUN_BLOCKLET_CORRUPT, {prefix_of(blocklets[i])});
            return;
        }
        FAIL() << "no data blocklet";
    }
    std::string tag_text(uint64_t tag_seed) const {
        const dun_blob_tag_t tag = tag_for(tag_seed);
        char text[DUN_BLOB_TAG_TEXT_SIZE];
        dun_blob_tag_to_ascii(&tag, text);
        return text;
    }
    bool logged(const std::string &text) const {
        for (const auto &line : log.lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Pattern blocklets build no record: nothing is looked up, and a stale corrupt flag goes.
TEST_F(VerifyBlobsTest, AllPatternBlobClearsItsFlag) {
    streams_.emplace_back(std::make_unique<store_parsed_test::ParsedStream>());
    streams_.back()->data = kestran::test::sample_zeros(48 << 10);
    parse(streams_.back().get(), true);
    store_stream(*streams_.back(), options(), 30);
    set_corrupt_flag(30);
    const Checked c = check_tag(30, false);
    EXPECT_FALSE(c.error) << c.error.text;
    EXPECT_EQ(c.lookups, 0u);
    EXPECT_EQ(c.checkouts, 0u);
    const std::vector<uint32_t> flags = instance_flags(30);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

// Repeated data puts blocklets of one hash in one cluster several times: each (cluster, hash)
// pair is looked up once, each cluster checked out once, and the BLOB checks clean.
TEST_F(VerifyBlobsTest, RepeatedBlockletIsLookedUpOnce) {
    const std::vector<uint8_t> piece = kestran::test::sample_random(24 << 10, 31);
    streams_.emplace_back(std::make_unique<store_parsed_test::ParsedStream>());
    for (int i = 0; i < 4; ++i) streams_.back()->data.insert(streams_.back()->data.end(), piece.begin(), piece.end());
    parse(streams_.back().get());
    const StoreResult stored = store_stream(*streams_.back(), options(), 31);
    std::set<verify_blob_test::BlockletKey> pairs;
    std::set<uint32_t> clusters;
    for (size_t i = 0; i < stored.clusters.size(); ++i) {
        pairs.insert({stored.clusters[i], prefix_of(streams_.back()->blocklets[i])});
        clusters.insert(stored.clusters[i]);
    }
    ASSERT_LT(pairs.size(), stored.clusters.size()) << "the data repeats no blocklet";
    const Checked c = check_tag(31, false);
    EXPECT_FALSE(c.error) << c.error.text;
    EXPECT_EQ(c.lookups, pairs.size());
    EXPECT_EQ(c.checkouts, clusters.size());
}

// One clean and one damaged instance of a tag: no error, only the damaged instance flagged, and
// the count line. A tag whose only instance is damaged: code 6, "is corrupt.", and the lists
// check reports the status without failing.
TEST_F(VerifyBlobsTest, InstancesOfATagCombine) {
    store_random(24 << 10, 32, 32);
    const StoreResult damaged = store_variant(24 << 10, 32, 1, 32);   // a second instance of tag 32
    corrupt_last_blocklet(damaged);
    const StoreResult only = store_random(24 << 10, 34, 34);
    corrupt_last_blocklet(only);

    const Checked two = check_tag(32, false);
    EXPECT_FALSE(two.error) << two.error.text;
    const std::vector<uint32_t> flags = instance_flags(32);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ((flags[0] | flags[1]) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, uint32_t{DUN_BLOB_FLAG_POSSIBLY_CORRUPT});
    EXPECT_EQ((flags[0] & flags[1]) & DUN_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_TRUE(log.has("BLOB " + tag_text(32) + " has 1 corrupt instances out of 2 total."));

    const Checked one = check_tag(34, false);
    EXPECT_EQ(one.error.code, 6) << one.error.text;
    EXPECT_TRUE(logged("BLOB " + tag_text(34) + " is corrupt."));

    const Checked missing = check_tag(99, false);
    EXPECT_EQ(missing.error.code, 5) << missing.error.text;

    dun_transaction_t *transaction = begin();
    Error began(dun_transaction_begin_operation(transaction, log.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                                DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK));
    ASSERT_FALSE(began) << began.text();
    dun_blob_iterator_t *tags = dun_blob_tree_iterate_unique(dun_dunmere_get_blob_tree(pool), nullptr,
                                                             DUN_BLOB_LOCK_UNLOCKED);
    uint32_t status = 9;
    VerifyOutcome listed(dun_verify_blob_lists(pool, log.get(), dun_transaction_get_cluster_view(transaction), tags,
                                         nullptr, nullptr, &status, false));
    dun_blob_iterator_destroy(tags);
    dun_transaction_end_operation(transaction);
    finish(transaction);
    EXPECT_FALSE(listed) << listed.text;
    EXPECT_EQ(status, 1u);
}

// Fast checks look only into clusters the cluster table flags corrupt: a clean pool is checked
// without one check-out, a damaged cluster is opened and its finding reported.
TEST_F(VerifyBlobsTest, FastCheckOpensOnlyCorruptClusters) {
    store_random(48 << 10, 35, 35);
    const Checked clean = check_tag(35, true);
    EXPECT_FALSE(clean.error) << clean.error.text;
    EXPECT_EQ(clean.checkouts, 0u);

    const StoreResult stored = store_random(24 << 10, 36, 36);
    corrupt_last_blocklet(stored);
    const Checked damaged = check_tag(36, true);
    EXPECT_EQ(damaged.error.code, 6) << damaged.error.text;
    EXPECT_GE(damaged.checkouts, 1u);
    const Checked full = check_tag(36, false);
    EXPECT_EQ(full.error.code, 6) << full.error.text;
    EXPECT_GT(full.checkouts, damaged.checkouts - 1);
}

}  // namespace

namespace {

// The verify BLOBs job driven by hand: a batch ends only after the tag it reached its size in,
// so a tag's three instances straddling the batch size are checked together; thread count and
// batch size 0 count as 1; corruption is logged and does not fail the job.
TEST_F(VerifyBlobsTest, JobBatchesKeepATagsInstancesTogether) {
    // Seeds in the order of their tags: two tags, a tag with three instances, one more tag.
    std::vector<uint64_t> seeds = {40, 41, 42, 43};
    std::sort(seeds.begin(), seeds.end(), [&](uint64_t a, uint64_t b) {
        return memcmp(tag_for(a).bytes, tag_for(b).bytes, dun_dunmere_get_tag_width(pool)) < 0;
    });
    store_random(8 << 10, 50, seeds[0]);
    store_random(8 << 10, 51, seeds[1]);
    store_random(8 << 10, 52, seeds[2]);
    store_variant(8 << 10, 52, 1, seeds[2]);
    const StoreResult damaged = store_variant(8 << 10, 52, 2, seeds[2]);
    corrupt_last_blocklet(damaged);
    store_random(8 << 10, 55, seeds[3]);

    struct Case {
        int64_t batch;
        int64_t threads;
        std::vector<uint64_t> checked;   // after each execution
    };
    const Case cases[] = {
        {3, 1, {5, 6}},         // the third BLOB reaches the size: its tag's other instances follow
        {0, 0, {1, 2, 5, 6}},   // 0 counts as 1
    };
    for (const Case &c : cases) {
        dun_settings_set_integer(pool->settings, DUN_SETTING_VerifyBLOBsBatchSize, c.batch);
        dun_settings_set_integer(pool->settings, DUN_SETTING_VerifyBLOBsThreadCount, c.threads);
        errstack_t *delivered = nullptr;
        dun_verify_blobs_t *item = nullptr;
        Error made(dun_verify_blobs_create(pool, false, log.get(), &delivered, &item));
        ASSERT_FALSE(made) << made.text();
        for (size_t i = 0; i < c.checked.size(); ++i) {
            const uint32_t status = dun_verify_blobs_execute(item, log.get());
            EXPECT_EQ(dun_verify_blobs_get_checked(item), c.checked[i]) << "batch " << c.batch << " step " << i;
            EXPECT_EQ(status, i + 1 == c.checked.size() ? uint32_t{DUN_WORK_STATUS_COMPLETED}
                                                          : uint32_t{DUN_WORK_STATUS_CONTINUE})
                << "batch " << c.batch << " step " << i;
        }
        EXPECT_EQ(dun_verify_blobs_execute(item, log.get()), uint32_t{DUN_WORK_STATUS_COMPLETED});
        dun_verify_blobs_destroy(item, log.get());
        EXPECT_EQ(delivered, nullptr);
        EXPECT_NE(state(DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), 0);
    }
    EXPECT_TRUE(log.has("Verify BLOBs found new corruption in BLOB " + tag_text(seeds[2]) + "."));
    EXPECT_TRUE(log.has("Verify BLOBs found pre-existing corruption in BLOB " + tag_text(seeds[2]) + "."));
}

}  // namespace
