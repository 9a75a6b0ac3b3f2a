// tests/dunmere/lib/dun_cluster_view_test_util.h: a pool folder with its cluster files, an open
// cluster cache, a master journal and one transaction's session journal and cluster view, for
// the tests of the view, the cluster iterators and the blocklet matcher. Small clusters: 64 KiB
// bodies and blocklets of at most 4 KiB, so 15 random 4 KiB blocklets fill one.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"
#include "tests/dunmere/lib/dun_journal_test_util.h"

namespace view_test {

using cluster_test::Bytes;
using dunmere_test::Error;

// A hash that shares the first 8 bytes (the index key) of `hash` and differs after them.
inline dun_blocklet_hash_t same_prefix_other_hash(const dun_blocklet_hash_t &hash) {
    dun_blocklet_hash_t other = hash;
    // Byte 12 lies behind the 8 byte key, and an XOR with a nonzero value always changes it, so
    // the result can never equal the input: 0x00 becomes 0x5A, for example.
    other.digest[12] ^= 0x5A;
    return other;
}

// SetUp builds the pool from the bottom up: settings and states, the files in the clusters folder,
// the cache over them, the master journal, and finally one transaction with its session journal
// and view. TearDown takes it apart in reverse. A test can call end_transaction and then
// start_transaction to carry on in a new transaction over the same cache.
class ViewFixture : public journal_test::PoolFolder {
protected:
    void SetUp() override {
        PoolFolder::SetUp();
        // A fatal failure in a called function returns from that function only, so SetUp has to
        // look for it and stop by itself; the same holds after open_master.
        if (HasFatalFailure()) return;
        dun_settings_t *s = settings.get();
        dun_settings_set_integer(s, DUN_SETTING_MinimumBlockletLength, 256);
        dun_settings_set_integer(s, DUN_SETTING_MeanBlockletLength, 1024);
        dun_settings_set_integer(s, DUN_SETTING_MaximumBlockletLength, 4096);
        dun_settings_set_integer(s, DUN_SETTING_ClusterBodySize, 65536);
        // Room for 16 bodies of 64 KiB, 1048576 bytes in all.
        dun_settings_set_integer(s, DUN_SETTING_ClusterBodyCacheSize, 16 * 65536);
        dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
        dun_states_set(states, DUN_STATES_INTEGRITY_TAG, 0x1234ABCD);
        // Comes after the defaults so that an override wins, and after the states because an
        // override may compute sizes from them. It must stay ahead of the file creation below,
        // which already uses these settings.
        adjust_settings(s);
        // The closing slash matters: tests append file names straight to this string.
        clusters_root = dir / "clusters/";
        mkdir(clusters_root.c_str(), 0700);
        ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, clusters_root.c_str())));
        ASSERT_FALSE(
            Error(dun_cluster_header_log_create(statistics.get(), s, states, log.get(), clusters_root.c_str())));
        ASSERT_FALSE(Error(dun_cluster_table_create(statistics.get(), log.get(), clusters_root.c_str())));
        root_rope = rope_create(clusters_root.c_str());
        Error error(dun_cluster_cache_create(&cache, log.get(), statistics.get(), states, root_rope, s, nullptr,
                                             quarantine, nullptr, true));
        ASSERT_FALSE(error) << error.text();
        open_master();
        if (HasFatalFailure()) return;
        start_transaction();
    }
    void TearDown() override {
        // The view and journal work through the cache, so the transaction ends before the cache is
        // emptied. TearDown also runs after a SetUp that stopped halfway, hence the null checks
        // here and in end_transaction.
        end_transaction();
        if (cache != nullptr) {
            Error error(dun_cluster_cache_empty(cache, log.get()));
            EXPECT_FALSE(error) << error.text();
        }
        // The cache was created with this rope, so it goes only after the cache is done.
        if (root_rope != nullptr) rope_destroy(root_rope);
        PoolFolder::TearDown();
    }
    virtual void adjust_settings(dun_settings_t *) {}

    void start_transaction() {
        // The journal reaches the cache through this table of calls. The journal is created first
        // because the view takes it as an argument.
        dun_session_journal_cache_t calls;
        dun_cluster_cache_session_journal_calls(cache, &calls);
        Error error(dun_session_journal_create(settings.get(), log.get(), &calls, master, &journal));
        ASSERT_FALSE(error) << error.text();
        error = dun_cluster_view_create(&view, log.get(), cache, settings.get(), statistics.get(), states, journal);
        ASSERT_FALSE(error) << error.text();
    }
    // Flushes and returns the clusters, as the end of a transaction does.
    void end_transaction() {
        if (view != nullptr) {
            // The modified clusters are written before they are returned, and the view goes before
            // the journal it was created with.
            Error error(dun_cluster_view_flush(view, log.get()));
            EXPECT_FALSE(error) << error.text();
            error = dun_cluster_view_return_clusters(view, log.get());
            EXPECT_FALSE(error) << error.text();
            dun_cluster_view_destroy(view);
            // Cleared, like journal below, so that a second call does nothing; TearDown can then
            // follow a test that ended its transaction itself.
            view = nullptr;
        }
        if (journal != nullptr) {
            Error error(dun_session_journal_flush(journal, log.get()));
            EXPECT_FALSE(error) << error.text();
            error = dun_session_journal_finish(journal, log.get());
            EXPECT_FALSE(error) << error.text();
            journal = nullptr;
        }
    }

    // Stores the bytes as a new blocklet in the cluster the view allocates; its number.
    uint32_t store(const Bytes &data, uint32_t flags = 0) {
        const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
        return store_as(data, hash, flags);
    }
    // Takes the hash apart from the data, so a test can force a prefix collision. Returns 0, which
    // is no cluster's number, if the view gave no cluster.
    uint32_t store_as(const Bytes &data, const dun_blocklet_hash_t &hash, uint32_t flags = 0) {
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        // With false the view must hand out a cluster to add to, even if a candidate already holds
        // this hash.
        Error error(dun_cluster_view_allocate_cluster(view, log.get(), &hash, false, &cluster, &matched));
        EXPECT_FALSE(error) << error.text();
        if (cluster == nullptr) return 0;
        EXPECT_FALSE(matched);
        const auto length = static_cast<uint32_t>(data.size());
        EXPECT_TRUE(dun_cluster_add_blocklet(cluster, statistics.get(), DUN_CLUSTER_OWN_COMPRESSION, data.data(),
                                             length, length, &hash, flags, 1, log.get()));
        // Read before the release, since the cluster is no longer the test's to use after it.
        const uint32_t number = dun_cluster_get_number(cluster);
        error = dun_cluster_view_release_cluster(view, cluster, 0);
        EXPECT_FALSE(error) << error.text();
        return number;
    }
    // Checks a cluster out through the view (complete), for a test to look at or change.
    dun_cluster_t *get(uint32_t number) {
        // Stays null when the check-out fails, which is recorded as a test failure without ending
        // the test. Each cluster obtained here goes back through put.
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_view_get_cluster(view, log.get(), number, DUN_CLUSTER_CACHE_COMPLETE, &cluster));
        EXPECT_FALSE(error) << error.text();
        return cluster;
    }
    void put(dun_cluster_t *cluster) {
        Error error(dun_cluster_view_release_cluster(view, cluster, 0));
        EXPECT_FALSE(error) << error.text();
    }
    int64_t stat(uint32_t number) const { return dun_statistics_get(statistics.get(), number); }

    std::string clusters_root;
    // These pointers stay null until SetUp reaches them, and the teardown code relies on that to
    // know what exists.
    rope_t *root_rope = nullptr;
    dun_cluster_cache_t *cache = nullptr;
    dun_session_journal_t *journal = nullptr;
    dun_cluster_view_t *view = nullptr;
};

}  // namespace view_test
