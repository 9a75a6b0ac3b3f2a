// The verify of a whole pool on a small real pool: which steps a mask runs and in what order,
// the progress texts and observations, the refusals, the BLOB and cluster requests, the index
// and statistics checks, and the verifies a pool open calls for.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using verify_blob_test::Error;
using verify_blob_test::VerifyOutcome;
using store_parsed_test::StoreResult;
using verify_blob_test::BlockletKey;

// What the step hook saw: each step with the three progress texts and the status text.
struct VerifyDriverSeen {
    uint32_t step;
    std::string completed, current, pending, status;
};

std::vector<VerifyDriverSeen> g_driver_seen;
trm_observe_t *g_driver_observe = nullptr;

std::string verify_driver_value(const char *name) {
    trm_observe_entry_t entry;
    trm_observe_get(g_driver_observe, name, 0, &entry);
    return entry.value;
}

void verify_driver_record(uint32_t step) {
    VerifyDriverSeen seen{step, {}, {}, {}, {}};
    if (g_driver_observe != nullptr) {
        Error updated(trm_observe_update(g_driver_observe));
        seen.completed = verify_driver_value(DUN_VERIFY_OBSERVE_COMPLETED);
        seen.current = verify_driver_value(DUN_VERIFY_OBSERVE_CURRENT);
        seen.pending = verify_driver_value(DUN_VERIFY_OBSERVE_PENDING);
        seen.status = verify_driver_value(DUN_VERIFY_OBSERVE_STATUS);
    }
    g_driver_seen.push_back(seen);
}

errstack_t *verify_driver_match(void *data, log_t *, const void *, uint32_t cluster, bool *match) {
    *match = cluster == *static_cast<uint32_t *>(data);
    return nullptr;
}

class VerifyDriverTest : public verify_blob_test::VerifyBlobFixture {
protected:
    // A reopen makes every cluster object of the header cache: a few are enough here.
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 20);
    }
    void SetUp() override {
        VerifyBlobFixture::SetUp();
        g_driver_seen.clear();
        dun_verify_set_step_hook(verify_driver_record);
    }
    void TearDown() override {
        dun_verify_set_step_hook(nullptr);
        g_driver_observe = nullptr;
        VerifyBlobFixture::TearDown();
    }

    struct Run {
        VerifyOutcome error;
        dun_verify_status_t status;
    };
    // One verify on a transaction of its own, with an observation registry when `observed`.
    Run verify(uint32_t actions, const array_t *clusters = nullptr, bool observed = false) {
        dun_transaction_t *transaction = begin(vlog.get());
        trm_observe_t *observe = nullptr;
        if (observed) {
            Error made(trm_observe_create(&observe));
            dun_transaction_set_observe(transaction, observe);
            g_driver_observe = observe;
        }
        dun_verify_status_t status = 99;
        Run run{VerifyOutcome(dun_verify(transaction, vlog.get(), actions, 0, clusters, &status)), 0};
        run.status = status;
        if (observe != nullptr) {
            // The run leaves nothing of its own in the registry.
            EXPECT_EQ(trm_observe_count(observe), 0u);
            dun_transaction_set_observe(transaction, nullptr);
            trm_observe_destroy(observe);
            g_driver_observe = nullptr;
        }
        finish(transaction, vlog.get());
        return run;
    }
    std::vector<uint32_t> steps() const {
        std::vector<uint32_t> out;
        for (const VerifyDriverSeen &seen : g_driver_seen) {
            if (seen.step != DUN_VERIFY_STEP_INITIALISING) out.push_back(seen.step);
        }
        return out;
    }
    void store_some() {
        store_random(40 << 10, 1, 1);
        store_random(24 << 10, 2, 2);
    }
    // A 32-byte hash whose index key is `prefix`.
    static std::vector<uint8_t> hash_of(uint64_t prefix) {
        std::vector<uint8_t> hash(32, 0);
        memcpy(hash.data(), &prefix, sizeof prefix);
        return hash;
    }
    // Whether the index links the prefix to the cluster.
    bool index_links(uint64_t prefix, uint32_t cluster) {
        dun_index_t *index = dun_dunmere_get_index(pool);
        const std::vector<uint8_t> hash = hash_of(prefix);
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(index, vlog.get(), hash.data(), &lock);
        bool found = false;
        uint32_t where = 0;
        Error looked(dun_index_lookup(index, vlog.get(), nullptr, &lock, hash.data(), verify_driver_match, &cluster,
                                      &found, &where));
        dun_index_unlock(index, vlog.get(), &lock);
        EXPECT_FALSE(looked) << looked.text();
        return found;
    }
    // A blocklet of the pool that the index holds: its cluster and prefix.
    BlockletKey indexed_blocklet() {
        for (const auto &entry : cluster_counts()) {
            if (entry.second > 0 && index_links(entry.first.second, entry.first.first)) return entry.first;
        }
        ADD_FAILURE() << "no indexed blocklet";
        return {0, 0};
    }
    void index_change(uint64_t prefix, uint32_t cluster, bool insert) {
        dun_index_t *index = dun_dunmere_get_index(pool);
        const std::vector<uint8_t> hash = hash_of(prefix);
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(index, vlog.get(), hash.data(), &lock);
        Error changed(insert ? dun_index_insert(index, vlog.get(), &lock, cluster, hash.data())
                             : dun_index_remove_entry(index, vlog.get(), &lock, hash.data(), cluster));
        dun_index_unlock(index, vlog.get(), &lock);
        ASSERT_FALSE(changed) << changed.text();
    }
    verify_blob_test::SharedLog vlog;   // the verify's threads write it too

    uint32_t cluster_limit() {
        dun_transaction_t *transaction = begin(vlog.get());
        const uint32_t limit = dun_cluster_view_get_cluster_limit(dun_transaction_get_cluster_view(transaction));
        finish(transaction, vlog.get());
        return limit;
    }
};

// One table over masks: the steps each runs in order, the verify steps it counts, the depths it
// announces. The reference step runs only for the exact masks, the statistics fix only with
// both full passes; mask 0 runs nothing and still clears the unclean-shutdown state.
TEST_F(VerifyDriverTest, MasksRunTheirStepsInTheFixedOrder) {
    store_some();
    struct Case {
        uint32_t actions;
        std::vector<uint32_t> steps;
        int64_t counted;
        std::vector<std::string> depths;
    };
    const Case cases[] = {
        {0x7F, {0x1, 0x2, 0x4, DUN_VERIFY_STEP_STATISTICS_FIX, 0x8, 0x10, 0x20}, 6, {"Data", "Index", "Full"}},
        {0x28, {0x8}, 1, {}},
        {0x20, {0x20}, 1, {}},
        {0x45, {0x1, 0x4, DUN_VERIFY_STEP_STATISTICS_FIX}, 2, {}},
        {0x44, {0x40, 0x4}, 2, {}},
        {0x47, {0x1, 0x2, 0x4, DUN_VERIFY_STEP_STATISTICS_FIX}, 3, {"Data"}},
        {0x4F, {0x1, 0x2, 0x4, DUN_VERIFY_STEP_STATISTICS_FIX, 0x8}, 4, {"Data", "Index"}},
        {0x180, {0x100, 0x1}, 2, {}},
        {0x800, {0x800}, 0, {}},
        {0, {}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.actions);
        g_driver_seen.clear();
        vlog.clear();
        set_state(DUN_STATES_UNCLEAN_SHUTDOWN, 1);
        const int64_t counted = stat(DUN_STAT_OP_VERIFY_COUNT);
        const Run run = verify(c.actions);
        ASSERT_FALSE(run.error) << run.error.text;
        EXPECT_EQ(run.status, DUN_VERIFY_STATUS_OK);
        EXPECT_EQ(steps(), c.steps);
        EXPECT_EQ(stat(DUN_STAT_OP_VERIFY_COUNT) - counted, c.counted);
        for (const char *depth : {"Data", "Index", "Full"}) {
            const bool announced = std::find(c.depths.begin(), c.depths.end(), depth) != c.depths.end();
            EXPECT_EQ(vlog.contains(std::string("Verifying depth ") + depth + "..."), announced) << depth;
        }
        EXPECT_EQ(state(DUN_STATES_UNCLEAN_SHUTDOWN), 0);
        EXPECT_TRUE(vlog.contains("Verify complete."));
    }
}

// The three progress texts as the run publishes them, and the live status text beside them.
TEST_F(VerifyDriverTest, ProgressTextsFollowTheSteps) {
    store_some();
    const Run run = verify(0x7F, nullptr, true);
    ASSERT_FALSE(run.error) << run.error.text;
    ASSERT_GE(g_driver_seen.size(), 3u);
    // The first texts come before the status callback is registered, the second after it.
    EXPECT_EQ(g_driver_seen[0].status, "Unavailable");
    const VerifyDriverSeen &start = g_driver_seen[1];
    ASSERT_EQ(start.step, DUN_VERIFY_STEP_INITIALISING);
    EXPECT_EQ(start.current, "Initialising");
    EXPECT_EQ(start.completed, "");
    EXPECT_EQ(start.pending, "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster "
                             "References, Blocklet References");
    EXPECT_EQ(start.status, "OK");
    const auto blob_data = std::find_if(g_driver_seen.begin(), g_driver_seen.end(),
                                        [](const VerifyDriverSeen &s) { return s.step == 0x4; });
    ASSERT_NE(blob_data, g_driver_seen.end());
    EXPECT_EQ(blob_data->completed, "Clusters, BLOB Index");
    EXPECT_EQ(blob_data->current, "BLOB Data");
    EXPECT_EQ(blob_data->pending,
              "Statistics, Index Blocklet References, Index Cluster References, Blocklet References");

    struct Case {
        uint32_t actions, step;
        const char *completed, *current, *pending;
    };
    const Case cases[] = {
        // A step without a rank sorts the ranks around its value.
        {0x845, 0x800, "Clusters, BLOB Data, Statistics", "", ""},
        {0x40, 0x40, "", "", ""},
        // The online step is listed last and 0x10000 counts as 0x4000.
        {0x10005, 0x10000, "Clusters, BLOB Data, Statistics", "Blocklet References Online", ""},
        {0x4021, 0x1, "", "Clusters", "Blocklet References, Blocklet References Online"},
    };
    for (const Case &c : cases) {
        dun_verify_progress_t texts;
        Error error(dun_verify_progress_text(c.actions, c.step, &texts));
        ASSERT_FALSE(error) << error.text();
        EXPECT_STREQ(texts.completed, c.completed) << std::hex << c.actions;
        EXPECT_STREQ(texts.current, c.current) << std::hex << c.actions;
        EXPECT_STREQ(texts.pending, c.pending) << std::hex << c.actions;
    }
    dun_verify_progress_t texts;
    Error both(dun_verify_progress_text(0x14000, 0, &texts));
    EXPECT_EQ(both.code(), 8);

    char buffer[TRM_OBSERVE_VALUE_SIZE] = {};
    dun_verify_status_t status = DUN_VERIFY_STATUS_CORRUPT;
    Error known(dun_verify_status_text(&status, buffer));
    EXPECT_FALSE(known);
    EXPECT_STREQ(buffer, "Corrupt");
    status = DUN_VERIFY_STATUS_REQUESTED;
    Error unknown(dun_verify_status_text(&status, buffer));
    EXPECT_EQ(unknown.code(), -1);
    EXPECT_STREQ(buffer, "Unavailable");
}

TEST(VerifyDriverNames, NamesAndPredicates) {
    EXPECT_STREQ(dun_verify_action_name(0x10000), "Blocklet References Online (resume)");
    EXPECT_STREQ(dun_verify_action_name(0x400), "BLOB Data (fast)");
    EXPECT_EQ(dun_verify_action_name(0x8000), nullptr);
    EXPECT_EQ(dun_verify_action_name(0x3), nullptr);
    EXPECT_TRUE(dun_verify_actions_valid(0));
    EXPECT_TRUE(dun_verify_actions_valid(0x17FFF));
    EXPECT_FALSE(dun_verify_actions_valid(0x8000));
    EXPECT_FALSE(dun_verify_actions_valid(0x20000));
    EXPECT_TRUE(dun_verify_action_is_cluster(0x2000));
    EXPECT_FALSE(dun_verify_action_is_cluster(0x3000));
    EXPECT_STREQ(dun_verify_depth_name(0x4F), "Index");
    EXPECT_EQ(dun_verify_depth_name(0x4E), nullptr);
    // VerifyBlockletsThreadCount is held to 1..1000 whatever the settings hold.
    dunmere_test::Settings settings = dunmere_test::new_settings();
    for (const auto &[value, threads] : std::vector<std::pair<int64_t, uint32_t>>{
             {-5, 1}, {0, 1}, {1, 1}, {1000, 1000}, {1001, 1000}, {int64_t{1} << 40, 1000}}) {
        dun_settings_set_integer(settings.get(), DUN_SETTING_VerifyBlockletsThreadCount, value);
        EXPECT_EQ(dun_verify_blocklets_thread_count(settings.get()), threads) << value;
    }
}

// Refusals end the run before any step, with status 2 and "Error verifying the repository.":
// a verify already running (10019), an analysis pool at the cluster step (7), the online
// reference-count verify in the wrong phase, with both of its bits, or limited while the pool
// cannot be (8). The unclean-shutdown state stays set.
TEST_F(VerifyDriverTest, RefusalsEndTheRunWithStatusError) {
    store_some();
    set_state(DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    array_t *list = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(list, &one);
    struct Case {
        const char *what;
        uint32_t actions;
        const array_t *clusters;
        int64_t phase, compact_disabled;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"rcvol busy", 0x4000, nullptr, DUN_RCVOL_PHASE_REBUILDING, 0, 8, "must be resumed using the \"+R\""},
        {"rcvol verifying", 0x4000, nullptr, DUN_RCVOL_PHASE_VERIFYING_TABLE, 0, 8, "must be resumed using"},
        {"resume idle", 0x10000, nullptr, DUN_RCVOL_PHASE_IDLE, 0, 8, "cannot be resumed with the \"+R\""},
        {"resume preparing", 0x10000, nullptr, DUN_RCVOL_PHASE_PREPARING, 0, 8, "cannot be resumed with the"},
        {"both bits", 0x14000, nullptr, DUN_RCVOL_PHASE_IDLE, 0, 8, "should not both be set"},
        {"resume list", 0x10000, list, DUN_RCVOL_PHASE_REBUILDING, 0, 8, "Cluster list not allowed"},
        {"limited", 0x4000, list, DUN_RCVOL_PHASE_IDLE, 1, 8, "compact disabled state is active"},
        {"limited rcv", 0x20, list, DUN_RCVOL_PHASE_IDLE, 1, 8, "compact disabled state is active"},
    };
    for (const Case &c : cases) {
        set_state(DUN_STATES_RCVOL_PHASE, c.phase);
        set_state(DUN_STATES_COMPACT_DISABLED, c.compact_disabled);
        const Run run = verify(c.actions, c.clusters);
        EXPECT_EQ(run.error.code, c.code) << c.what << ": " << run.error.text;
        EXPECT_NE(run.error.text.find(c.text), std::string::npos) << c.what << ": " << run.error.text;
        EXPECT_NE(run.error.text.find("Error verifying the repository."), std::string::npos) << c.what;
        EXPECT_EQ(run.status, DUN_VERIFY_STATUS_ERROR) << c.what;
    }
    set_state(DUN_STATES_RCVOL_PHASE, DUN_RCVOL_PHASE_IDLE);
    set_state(DUN_STATES_COMPACT_DISABLED, 0);
    set_state(DUN_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    Error doubted(dun_verify_check_limited_references(pool));
    EXPECT_EQ(doubted.code(), 8);
    EXPECT_NE(doubted.text().find("reference counts are in doubt"), std::string::npos);
    set_state(DUN_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    array_destroy(list);

    // A second verify meanwhile: the first holds the verify lock.
    dun_transaction_t *holder = begin(vlog.get());
    Error held(dun_transaction_begin_operation(holder, vlog.get(), nullptr, DUN_ACCESS_SHARED_READ,
                                               DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_TRY));
    ASSERT_FALSE(held) << held.text();
    const Run second = verify(0);
    EXPECT_EQ(second.error.code, 10019) << second.error.text;
    EXPECT_EQ(second.status, DUN_VERIFY_STATUS_ERROR);
    dun_transaction_end_operation(holder);
    finish(holder, vlog.get());

    // An analysis pool.
    dun_settings_set_integer(pool->settings, DUN_SETTING_PoolType_, 1);
    const Run analysis = verify(0x1);
    dun_transaction_t *transaction = begin(vlog.get());
    dun_verify_status_t status = 0;
    Error cluster(dun_verify_cluster_request(transaction, vlog.get(), DUN_VERIFY_CLUSTER, 1, 1, &status));
    uint8_t valid = 1;
    const dun_blob_tag_t tag = tag_for(1);
    Error blob(dun_verify_blob_request(transaction, vlog.get(), tag.bytes, &valid));
    finish(transaction, vlog.get());
    dun_settings_set_integer(pool->settings, DUN_SETTING_PoolType_, 0);
    EXPECT_EQ(analysis.error.code, 7) << analysis.error.text;
    EXPECT_NE(analysis.error.text.find("Verify is unsupported on an analysis Dunmere."), std::string::npos);
    EXPECT_EQ(cluster.code(), 7);
    EXPECT_EQ(blob.code(), 7);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(state(DUN_STATES_UNCLEAN_SHUTDOWN), 1);
    EXPECT_TRUE(vlog.contains("Verify failed."));
}

// A BLOB whose data is damaged makes the status Corrupt without failing the run; the BLOB request answers
// valid 0 for it without an error, valid 1 for a sound tag, and an error for a missing one.
TEST_F(VerifyDriverTest, CorruptBlobGivesStatusCorruptAndAnInvalidRequest) {
    store_random(24 << 10, 1, 1);
    const StoreResult damaged = store_random(24 << 10, 2, 2);
    const auto &blocklets = streams_.back()->blocklets;
    size_t last = blocklets.size();
    while (last-- > 0 && damaged.clusters[last] == 0) {
    }
    dun_cluster_blocklet_entry_t entry;
    ASSERT_TRUE(read_record(damaged.clusters[last], &blocklets[last].hash, &entry));
    {
        // The data of the tag's last blocklet, which no other BLOB shares, damaged on disk.
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
        const std::string body = cluster_body_test::cluster_body_file(root, damaged.clusters[last]);
        ASSERT_FALSE(body.empty());
        cluster_body_test::damage_byte(body, static_cast<off_t>(entry.offset + 8));
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
    }
    const Run run = verify(0x5);
    EXPECT_FALSE(run.error) << run.error.text;
    EXPECT_EQ(run.status, DUN_VERIFY_STATUS_CORRUPT);

    const int64_t counted = stat(DUN_STAT_OP_VERIFY_BLOB_COUNT);
    dun_transaction_t *transaction = begin(vlog.get());
    uint8_t valid = 0;
    const dun_blob_tag_t sound = tag_for(1);
    Error good(dun_verify_blob_request(transaction, vlog.get(), sound.bytes, &valid));
    EXPECT_FALSE(good) << good.text();
    EXPECT_EQ(valid, 1);
    const dun_blob_tag_t bad = tag_for(2);
    Error corrupt(dun_verify_blob_request(transaction, vlog.get(), bad.bytes, &valid));
    EXPECT_FALSE(corrupt) << corrupt.text();
    EXPECT_EQ(valid, 0);
    const dun_blob_tag_t absent = tag_for(77);
    Error missing(dun_verify_blob_request(transaction, vlog.get(), absent.bytes, &valid));
    EXPECT_EQ(missing.code(), 5);
    EXPECT_NE(missing.text().find("Error verifying BLOB"), std::string::npos);
    finish(transaction, vlog.get());
    EXPECT_EQ(stat(DUN_STAT_OP_VERIFY_BLOB_COUNT) - counted, 3);
}

// The single-cluster request: past the limit refused before anything is queued; waited for it
// answers 0 once the check ran, not waited for it answers Requested at once.
TEST_F(VerifyDriverTest, ClusterRequestQueuesOneCheck) {
    const StoreResult stored = store_random(24 << 10, 1, 1);
    const uint32_t cluster = stored.clusters.front();
    const uint32_t limit = cluster_limit();
    dun_transaction_t *transaction = begin(vlog.get());
    dun_verify_status_t status = 0;
    Error past(dun_verify_cluster_request(transaction, vlog.get(), DUN_VERIFY_CLUSTER, limit + 1, 1, &status));
    EXPECT_EQ(past.code(), 8);
    EXPECT_NE(past.text().find("The cluster is not in the dunmere."), std::string::npos);
    EXPECT_NE(past.text().find("Error verifying cluster"), std::string::npos);
    EXPECT_EQ(status, DUN_VERIFY_STATUS_ERROR);
    EXPECT_EQ(dun_work_queue_get_count(dun_dunmere_get_work_queue(pool)), 0u);

    const int64_t counted = stat(DUN_STAT_OP_VERIFY_CLUSTER_COUNT);
    Error waited(dun_verify_cluster_request(transaction, vlog.get(), DUN_VERIFY_CLUSTER, cluster, 1, &status));
    EXPECT_FALSE(waited) << waited.text();
    EXPECT_EQ(status, DUN_VERIFY_STATUS_OK);
    EXPECT_EQ(stat(DUN_STAT_OP_VERIFY_CLUSTER_COUNT) - counted, 1);
    Error queued(dun_verify_cluster_request(transaction, vlog.get(), DUN_VERIFY_CLUSTER_FAST, cluster, 0, &status));
    EXPECT_FALSE(queued) << queued.text();
    EXPECT_EQ(status, DUN_VERIFY_STATUS_REQUESTED);
    finish(transaction, vlog.get());
}

// The index checks: an entry naming a cluster past the limit goes (0x10), a lost entry comes
// back (0x8), and an index that holds entries is not repopulated (0x200 → 7, nothing changed).
TEST_F(VerifyDriverTest, IndexChecksRepairLinks) {
    store_some();
    const BlockletKey kept = indexed_blocklet();
    const uint32_t past = cluster_limit() + 5;
    ASSERT_NO_FATAL_FAILURE(index_change(kept.second, past, true));
    ASSERT_TRUE(index_links(kept.second, past));
    Run run = verify(0x10);
    ASSERT_FALSE(run.error) << run.error.text;
    EXPECT_FALSE(index_links(kept.second, past));
    EXPECT_TRUE(index_links(kept.second, kept.first));
    EXPECT_TRUE(vlog.contains("contained bad links. Fixed."));

    ASSERT_NO_FATAL_FAILURE(index_change(kept.second, kept.first, false));
    ASSERT_FALSE(index_links(kept.second, kept.first));
    run = verify(0x8);
    ASSERT_FALSE(run.error) << run.error.text;
    EXPECT_TRUE(index_links(kept.second, kept.first));
    EXPECT_TRUE(vlog.contains("Index missing links to cluster " + std::to_string(kept.first) + ". Fixed."));

    const uint64_t entries = dun_index_get_entry_count(dun_dunmere_get_index(pool));
    run = verify(0x200);
    EXPECT_EQ(run.error.code, 7) << run.error.text;
    EXPECT_NE(run.error.text.find("This operation can only repopulate an empty index."), std::string::npos);
    EXPECT_EQ(dun_index_get_entry_count(dun_dunmere_get_index(pool)), entries);
}

// The cluster links check decides afresh whether a blocklet flagged for it (0x8000) stays out of
// the index, and keeps the answer in flag 0x1000 on disk: out for a blocklet flagged never to be
// indexed (0x200), in for another. A blocklet already recorded as out is not decided again.
TEST_F(VerifyDriverTest, FreshIndexDecisionsAreKeptInTheBlockletFlags) {
    store_some();
    constexpr uint32_t kNoIndex = 0x200, kLeftOut = 0x1000, kDecide = 0x8000;
    struct Case {
        uint32_t before;
        bool left_out;
    };
    const Case cases[] = {{kDecide | kNoIndex, true}, {kDecide, false}, {kLeftOut, true}, {kLeftOut | kDecide, true}};
    uint32_t chosen = 0;
    for_each_cluster([&](dun_cluster_t *c) {
        if (chosen != 0 || dun_cluster_get_blocklet_count(c) < std::size(cases)) return false;
        chosen = dun_cluster_get_number(c);
        for (uint32_t n = 0; n < std::size(cases); ++n) {
            dun_cluster_update_blocklet_flags(c, n, kNoIndex | kLeftOut | kDecide, false);
            dun_cluster_update_blocklet_flags(c, n, cases[n].before, true);
        }
        return true;
    });
    ASSERT_NE(chosen, 0u);
    Run run = verify(DUN_VERIFY_INDEX_BLOCKLET_REFERENCES);
    ASSERT_FALSE(run.error) << run.error.text;
    ASSERT_NO_FATAL_FAILURE(reopen_pool());
    for_each_cluster([&](dun_cluster_t *c) {
        if (dun_cluster_get_number(c) != chosen) return false;
        for (uint32_t n = 0; n < std::size(cases); ++n) {
            dun_cluster_blocklet_entry_t entry;
            dun_cluster_get_blocklet_entry(c, n, &entry);
            EXPECT_EQ((entry.flags & kLeftOut) != 0, cases[n].left_out) << "blocklet " << n;
        }
        return false;
    });
}

// A statistic altered offline is put right by the statistics step; one that moves while the
// verify runs is carried into the computed value and not reported.
TEST_F(VerifyDriverTest, StatisticsAreRecomputedAndCorrected) {
    store_some();
    dun_statistics_t *live = dun_dunmere_get_statistics(pool);
    const int64_t blobs = stat(DUN_STAT_DATA_BLOBS);
    const int64_t bytes = stat(DUN_STAT_DATA_BYTES);
    ASSERT_EQ(blobs, 2);
    dun_statistics_set(live, vlog.get(), DUN_STAT_DATA_BLOBS, blobs + 5);
    const Run run = verify(0x800);
    ASSERT_FALSE(run.error) << run.error.text;
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs);
    EXPECT_EQ(stat(DUN_STAT_DATA_BYTES), bytes);
    EXPECT_TRUE(vlog.contains("Statistic DUN_STAT_DATA_BLOBS was 7 should be 2. Fixed."));
    EXPECT_FALSE(vlog.contains("Statistic DUN_STAT_DATA_BYTES was"));

    // The snapshot, a store that lands after it, and the computed figures of before the store.
    dun_statistics_t *before = dun_statistics_clone(live);
    dun_statistics_t *computed = dun_statistics_clone(live);
    store_random(8 << 10, 3, 3);
    vlog.clear();
    dun_verify_fix_statistics(vlog.get(), before, live, computed);
    EXPECT_FALSE(vlog.contains("Fixed.")) << vlog.text();
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs + 1);
    dun_statistics_destroy(before);
    dun_statistics_destroy(computed);
}

// The statistics a verify counts beside clients correct the live ones only when nothing wrote
// to the pool while they were counted: a store or delete meanwhile could be counted twice or
// not at all. Here a BLOB is stored as the BLOB data pass begins.
TEST_F(VerifyDriverTest, StatisticsCountedWhileThePoolIsWrittenAreNotApplied) {
    store_some();
    dun_statistics_t *live = dun_dunmere_get_statistics(pool);
    const int64_t blobs = stat(DUN_STAT_DATA_BLOBS);
    dun_statistics_set(live, vlog.get(), DUN_STAT_DATA_BLOBS, blobs + 5);
    static std::function<void(uint32_t)> on_step;
    on_step = [this](uint32_t step) {
        if (step == DUN_VERIFY_BLOB_DATA) store_random(8 << 10, 3, 3);
    };
    dun_verify_set_step_hook([](uint32_t step) { on_step(step); });
    Run run = verify(0x45);
    dun_verify_set_step_hook(nullptr);
    ASSERT_FALSE(run.error) << run.error.text;
    EXPECT_TRUE(vlog.contains("The statistics were not corrected")) << vlog.text();
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs + 6) << "the store's BLOB is counted once, the wrong figure kept";

    // Counted with nothing written meanwhile, they are put right.
    run = verify(0x45);
    ASSERT_FALSE(run.error) << run.error.text;
    EXPECT_EQ(stat(DUN_STAT_DATA_BLOBS), blobs + 1);
}

// A verify that runs while the check after an unclean shutdown is still due (the recovery verify
// failed or was cut short, and the index relink came next): whatever its mask, it leaves the
// check due, so that the next open, after a clean close too, recounts the statistics the cut
// left older than the pool.
TEST_F(VerifyDriverTest, AVerifyLeavesTheCheckAfterAnUncleanShutdownDue) {
    store_some();
    set_state(DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    ASSERT_NO_FATAL_FAILURE(reopen_pool());
    ASSERT_TRUE(dun_integrity_is_checking(dun_dunmere_get_integrity(pool)));
    for (uint32_t actions : {uint32_t{DUN_VERIFY_INDEX_BLOCKLET_REFERENCES}, uint32_t{0}}) {
        SCOPED_TRACE(actions);
        const Run run = verify(actions);
        ASSERT_FALSE(run.error) << run.error.text;
        EXPECT_EQ(state(DUN_STATES_UNCLEAN_SHUTDOWN), 1);
        EXPECT_TRUE(dun_integrity_is_checking(dun_dunmere_get_integrity(pool)));
    }
    ASSERT_NO_FATAL_FAILURE(reopen_pool());
    EXPECT_TRUE(dun_statistics_is_recount_pending(dun_dunmere_get_statistics(pool)));
}

// The verifies of the local pool open: after an unclean shutdown the recovery verify has
// completed the integrity check before a "RecoverForeground" open answers, and completes it on
// the pool's background thread otherwise; a StoreCompactClusters change brings the reuse table
// verify.
TEST_F(VerifyDriverTest, OpenRunsTheVerifiesItCallsFor) {
    store_some();
    dun_local_pool_ops_t ops;
    dun_pool_local_ops(&ops);
    const std::string path = root.substr(0, root.size() - 1);
    auto reopen = [&](uint32_t mode) {
        Error closed(dun_dunmere_close(pool, true, vlog.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
        dunmere_test::Settings filled = dunmere_test::new_settings();
        dunmere_test::Rope root_dir(rope_create(nullptr));
        Error opened(ops.open(ops.context, path.c_str(), mode, vlog.get(), filled.get(), root_dir.get(), &pool));
        ASSERT_FALSE(opened) << opened.text();
    };

    // Unclean, and StoreCompactClusters changed since the states recorded it.
    set_state(DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    const int64_t recorded = state(DUN_STATES_STORE_COMPACT_CLUSTERS);
    set_state(DUN_STATES_STORE_COMPACT_CLUSTERS, recorded == 1 ? 0 : 1);
    ASSERT_NO_FATAL_FAILURE(reopen(DUN_OPEN_RECOVER_FOREGROUND));
    EXPECT_FALSE(dun_integrity_is_checking(dun_dunmere_get_integrity(pool)));
    EXPECT_EQ(state(DUN_STATES_UNCLEAN_SHUTDOWN), 0);
    EXPECT_EQ(pool->background_thread, nullptr);
    EXPECT_TRUE(vlog.contains("Verifying BLOB sub-tree"));
    EXPECT_TRUE(vlog.contains("Cluster reuse table verify required due to settings change."));
    EXPECT_EQ(state(DUN_STATES_STORE_COMPACT_CLUSTERS), recorded);

    // Unclean again, opened for recovery in the background; the settings agree now.
    vlog.clear();
    set_state(DUN_STATES_UNCLEAN_SHUTDOWN, 1);
    ASSERT_NO_FATAL_FAILURE(reopen(DUN_OPEN_RECOVER_BACKGROUND));
    EXPECT_FALSE(vlog.contains("Cluster reuse table verify required due to settings change."));
    ASSERT_NE(pool->background_thread, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pool->background_finished.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(pool->background_finished.load());
    EXPECT_FALSE(dun_integrity_is_checking(dun_dunmere_get_integrity(pool)));
    EXPECT_EQ(state(DUN_STATES_UNCLEAN_SHUTDOWN), 0);
    EXPECT_TRUE(vlog.contains("Verifying BLOB sub-tree"));
}

}  // namespace
