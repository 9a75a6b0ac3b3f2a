// tests/dunmere/lib/dun_dnp4_match_test.cpp: the DNP4 match context on a real pool: answers
// through the session's cluster view, the cluster of the last match kept by number and handed
// back at the end of each menu, a damaged stored copy, replications' BLOB budget, and the
// parsed store handing its clusters back before a menu is matched.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_dnp4_commands.h"
#include "dunmere/lib/dun_dnp4_server.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dun_retrieve_test_util.h"

namespace retrieve_test {
namespace {

// Offered blocklets and the bytes and hashes they point at.
struct Dnp4MatchMenu {
    std::vector<Bytes> bytes;
    std::vector<dun_blocklet_hash_t> hashes;
    std::vector<dun_parsed_blocklet_t> blocklets;
    std::vector<dun_dnp4_menu_entry_t> entries;

    void add(const Bytes &data) {
        bytes.push_back(data);
        hashes.push_back(cluster_test::hash_of(data));
    }
    void add_pattern(uint32_t length) {
        add(pattern_bytes(0x41414141, length));
        pattern_at.push_back(bytes.size() - 1);
    }
    // The records, once every blocklet is added; every entry starts new.
    void seal() {
        blocklets.resize(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            const Bytes &b = bytes[i];
            const bool pattern = std::find(pattern_at.begin(), pattern_at.end(), i) != pattern_at.end();
            dun_parsed_blocklet_set(&blocklets[i], pattern ? nullptr : b.data(), b.size(), 0, b.size(), b.size(),
                                    pattern ? uint32_t{DUN_PARSED_BLOCKLET_PATTERN} : 0u, 0,
                                    pattern ? 0x41414141u : 0u, hashes[i].digest, hashes[i].width);
        }
        entries.assign(bytes.size(), dun_dnp4_menu_entry_t{DUN_DNP4_ENTRY_NEW, 0});
    }
    std::vector<size_t> pattern_at;
};

class Dnp4MatchTest : public RetrievePool {
protected:
    void adjust_settings(dun_settings_t *settings) override {
        dun_settings_set_integer(settings, DUN_SETTING_BLOBBudgetReplication, replication_budget_);
        // With the budget: no index bucket or cluster header may be read or written.
        dun_settings_set_integer(settings, DUN_SETTING_BLOBBudgetOperations, 7);
        dun_settings_set_integer(settings, DUN_SETTING_BLOBBudgetReadCount, 0);
        dun_settings_set_integer(settings, DUN_SETTING_BLOBBudgetWriteCount, 0);
    }
    void TearDown() override {
        if (match_ != nullptr) dun_dnp4_match_destroy(match_);
        RetrievePool::TearDown();
    }

    errstack_t *match(Dnp4MatchMenu *menu, uint64_t first = 0) {
        return dun_dnp4_match_blocklets(match_, nullptr, menu->blocklets.data(), menu->blocklets.size(), first,
                                        menu->entries.data());
    }
    // Whether the view lends the cluster at once: nobody holds it.
    bool cluster_free(uint32_t number) {
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_view_get_cluster(view(), nullptr, number, DUN_CLUSTER_CACHE_TRY, &cluster));
        EXPECT_FALSE(error) << error.text();
        if (cluster == nullptr) return false;
        Error released(dun_cluster_view_release_cluster(view(), cluster, 0));
        EXPECT_FALSE(released) << released.text();
        return true;
    }

    int64_t replication_budget_ = 0;
    dun_dnp4_match_t *match_ = nullptr;
};

class Dnp4MatchSettingTest : public Dnp4MatchTest, public ::testing::WithParamInterface<int64_t> {};

// A new context holds no cluster and an empty work array that never shrinks below 10240
// elements; it has a budget exactly when BLOBBudgetReplication is 1.
TEST_P(Dnp4MatchSettingTest, NewContextAndItsBudget) {
    replication_budget_ = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(1));
    match_ = dun_dnp4_match_create(session_);
    EXPECT_EQ(dun_dnp4_match_get_cached_cluster(match_), 0u);
    EXPECT_EQ(array_get_length(dun_dnp4_match_get_work_array(match_)), 0u);
    EXPECT_EQ(array_get_min_length(dun_dnp4_match_get_work_array(match_)), 10240u);
    EXPECT_EQ(dun_dnp4_match_has_budget(match_), GetParam() == 1);
}

INSTANTIATE_TEST_SUITE_P(Replication, Dnp4MatchSettingTest, ::testing::Values(0, 1));

// Stored blocklets are answered matched with their cluster, an unknown one new, a pattern
// matched with cluster 0, entries already matched and those before the first index are left
// alone. The cluster of the last match is kept by number and is free in the view between
// menus; the next menu checks it out again and answers from it.
TEST_F(Dnp4MatchTest, AnswersThroughTheViewAndKeepsTheLastCluster) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &s = store(1, {data_piece(1, 3000), data_piece(2, 3000)});
    match_ = dun_dnp4_match_create(session_);

    Dnp4MatchMenu menu;
    menu.add(data_piece(1, 3000).data);
    menu.add(data_piece(2, 3000).data);
    menu.add(data_piece(9, 3000).data);
    menu.add_pattern(700);
    menu.add(data_piece(8, 3000).data);
    menu.seal();
    menu.entries[4] = {DUN_DNP4_ENTRY_MATCHED, 77};   // matched by an earlier menu
    ASSERT_FALSE(Error(match(&menu)));
    const std::vector<dun_dnp4_menu_entry_t> expected = {{DUN_DNP4_ENTRY_MATCHED, s.clusters[0]},
                                                         {DUN_DNP4_ENTRY_MATCHED, s.clusters[1]},
                                                         {DUN_DNP4_ENTRY_NEW, 0},
                                                         {DUN_DNP4_ENTRY_MATCHED, 0},
                                                         {DUN_DNP4_ENTRY_MATCHED, 77}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(menu.entries[i].code, expected[i].code) << i;
        EXPECT_EQ(menu.entries[i].value, expected[i].value) << i;
    }
    EXPECT_EQ(dun_dnp4_match_get_cached_cluster(match_), s.clusters[1]);
    EXPECT_TRUE(cluster_free(s.clusters[1]));

    Dnp4MatchMenu next;
    next.add(data_piece(7, 3000).data);
    next.add(data_piece(2, 3000).data);
    next.seal();
    ASSERT_FALSE(Error(match(&next, 1)));
    EXPECT_EQ(next.entries[0].code, uint32_t{DUN_DNP4_ENTRY_NEW});
    EXPECT_EQ(next.entries[1].code, uint32_t{DUN_DNP4_ENTRY_MATCHED});
    EXPECT_EQ(next.entries[1].value, s.clusters[1]);
    EXPECT_TRUE(cluster_free(s.clusters[1]));
}

// A stored copy flagged damaged is answered corrupt copy with its cluster, so the peer sends
// the data again.
TEST_F(Dnp4MatchTest, DamagedCopyIsReported) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &s = store(1, {data_piece(3, 3000)});
    {
        dun_cluster_t *c = nullptr;
        ASSERT_FALSE(Error(dun_cluster_view_get_cluster(view(), nullptr, s.clusters[0], 0, &c)));
        const dun_blocklet_hash_t hash = cluster_test::hash_of(data_piece(3, 3000).data);
        const int64_t n = dun_cluster_find_blocklet(c, &hash);
        ASSERT_GE(n, 0);
        dun_cluster_update_blocklet_flags(c, static_cast<uint32_t>(n), DUN_BLOCKLET_CORRUPT, true);
        ASSERT_FALSE(Error(dun_cluster_view_release_cluster(view(), c, 0)));
    }
    match_ = dun_dnp4_match_create(session_);
    Dnp4MatchMenu menu;
    menu.add(data_piece(3, 3000).data);
    menu.seal();
    ASSERT_FALSE(Error(match(&menu)));
    EXPECT_EQ(menu.entries[0].code, uint32_t{DUN_DNP4_ENTRY_CORRUPT_COPY});
    EXPECT_EQ(menu.entries[0].value, s.clusters[0]);
}

// A replication whose budget is spent: a stored blocklet whose cluster header the answer
// would have to write is answered budget-limited, not matched and not new.
TEST_F(Dnp4MatchTest, ExhaustedBudgetAnswersBudgetLimited) {
    replication_budget_ = 1;
    ASSERT_NO_FATAL_FAILURE(open(1));
    store(1, {data_piece(6, 3000)});
    match_ = dun_dnp4_match_create(session_);
    ASSERT_TRUE(dun_dnp4_match_has_budget(match_));
    Dnp4MatchMenu menu;
    menu.add(data_piece(6, 3000).data);
    menu.seal();
    ASSERT_FALSE(Error(match(&menu)));
    EXPECT_EQ(menu.entries[0].code, uint32_t{DUN_DNP4_ENTRY_BUDGET_LIMITED});
    EXPECT_EQ(menu.entries[0].value, 0u);
}

// The session's parsed store holds the cluster of a blocklet it referred to; handed back first,
// the menu that offers the same blocklet is matched in that cluster instead of waiting for it.
TEST_F(Dnp4MatchTest, ParsedStoreHandsItsClusterBackBeforeAMenu) {
    ASSERT_NO_FATAL_FAILURE(open(1));
    const Stored &s = store(1, {data_piece(4, 3000)});
    match_ = dun_dnp4_match_create(session_);
    dun_store_parsed_handle_t *handle = nullptr;
    ASSERT_FALSE(Error(dun_handle_store_parsed_create(session_, nullptr, nullptr, &handle)));
    Dnp4MatchMenu menu;
    menu.add(data_piece(4, 3000).data);
    menu.seal();
    ASSERT_FALSE(Error(dun_handle_store_parsed_add(handle, nullptr, &menu.blocklets[0], false)));
    EXPECT_FALSE(cluster_free(s.clusters[0]));
    ASSERT_FALSE(Error(dun_handle_store_parsed_flush(handle, nullptr)));
    ASSERT_FALSE(Error(match(&menu)));
    EXPECT_EQ(menu.entries[0].code, uint32_t{DUN_DNP4_ENTRY_MATCHED});
    EXPECT_EQ(menu.entries[0].value, s.clusters[0]);
    ASSERT_FALSE(Error(dun_handle_store_parsed_cancel(handle, nullptr)));
    ASSERT_FALSE(Error(dun_handle_store_parsed_destroy(handle)));
}

}  // namespace
}  // namespace retrieve_test
