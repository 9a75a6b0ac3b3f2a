// tests/dunmere/lib/verify_cluster_fixture.h: a real pool for the cluster checks, holding three
// stores of seeded data: a stream stored normally (indexed), the same stream again with skip
// deduplication (its own clusters, whose blocklets the index does not name), and a stream of
// its own, in clusters of its own. Damage is done to body files while the pool is closed.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_verify_cluster.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"
#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/cluster_body_file.h"
#include "tests/dunmere/lib/store_parsed_fixture.h"

namespace verify_cluster_test {

using dunmere_test::Error;
using store_parsed_test::ParsedStream;
using store_parsed_test::StoreResult;

inline std::vector<uint32_t> distinct_clusters(const StoreResult &stored) {
    std::set<uint32_t> seen(stored.clusters.begin(), stored.clusters.end());
    seen.erase(0);
    return {seen.begin(), seen.end()};
}

class VerifyClusterFixture : public store_parsed_test::StoreParsedFixture {
protected:
    // Stores the three streams.
    void store_fixture(size_t bytes = 96 << 10) {
        parse_random(&shared_, bytes, 41);
        original_ = store_stream(shared_, options(), 1);
        parse_random(&unique_, bytes, 43);
        alone_ = store_stream(unique_, options(), 3);
        dun_store_parsed_options_t skip = options();
        skip.skip_deduplication = true;
        copy_ = store_stream(shared_, skip, 2);
        // The copy may begin in the cluster the store before it left open; the rest is its own.
        const std::vector<uint32_t> before = distinct_clusters(alone_);
        for (uint32_t c : distinct_clusters(copy_)) {
            if (std::count(before.begin(), before.end(), c) == 0) copy_only_.push_back(c);
        }
        ASSERT_FALSE(copy_only_.empty());
        const std::vector<uint32_t> first = distinct_clusters(original_);
        const std::vector<uint32_t> after = distinct_clusters(copy_);
        for (uint32_t c : before) {
            if (std::count(first.begin(), first.end(), c) == 0 && std::count(after.begin(), after.end(), c) == 0) {
                alone_only_.push_back(c);
            }
        }
        ASSERT_FALSE(alone_only_.empty());
    }
    // The copy's last cluster, which has room for a repaired blocklet to go to its end.
    uint32_t repairable_copy_cluster() {
        const uint32_t last = copy_only_.back();
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *c = nullptr;
        Error error(dun_cluster_view_get_cluster(view, log.get(), last, 0, &c));
        EXPECT_FALSE(error) << error.text();
        const uint64_t end = c != nullptr ? dun_cluster_get_data_end(c) : UINT64_MAX;
        if (c != nullptr) {
            Error released(dun_cluster_view_release_cluster(view, c, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        EXPECT_LE(end + 8192, 65536u) << "cluster " << last << " has no room";
        return last;
    }
    void reopen() {
        ASSERT_NO_FATAL_FAILURE(close_pool_for_damage());
        ASSERT_NO_FATAL_FAILURE(open_after_damage());
    }
    void close_pool_for_damage() {
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
    }
    void open_after_damage() {
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
    }
    // Closes the pool, adds 1 to a byte of each cluster's body file, opens it again.
    void damage_offline(const std::vector<uint32_t> &clusters, off_t offset = 100) {
        ASSERT_NO_FATAL_FAILURE(close_pool_for_damage());
        for (uint32_t cluster : clusters) {
            const std::string path = cluster_body_test::cluster_body_file(root, cluster);
            ASSERT_FALSE(path.empty()) << "no body file for cluster " << cluster;
            cluster_body_test::damage_byte(path, offset);
        }
        ASSERT_NO_FATAL_FAILURE(open_after_damage());
    }

    // Stores the streams, damages the copy's last cluster and one of the third stream's, and
    // verifies every cluster fully with `threads` verify threads, adding their statistics to
    // `computed`. The first cluster is then repaired from the original, the second, which has no
    // copy, stays corrupt.
    void verify_damaged_pool(uint32_t threads, dun_statistics_t *computed) {
        ASSERT_NO_FATAL_FAILURE(store_fixture());
        repaired_ = repairable_copy_cluster();
        unrepairable_ = alone_only_.front();
        ASSERT_NO_FATAL_FAILURE(damage_offline({repaired_, unrepairable_}));
        set_setting(DUN_SETTING_VerifyThreadCount, threads);
        Error error(verify_tree(computed, false, true));
        ASSERT_FALSE(error) << error.text();
        EXPECT_EQ(corrupt_count(repaired_), 0);
        EXPECT_EQ(table_flags(repaired_) & DUN_CLUSTER_FLAG_CORRUPT, 0);
        EXPECT_GT(corrupt_count(unrepairable_), 0);
        EXPECT_NE(table_flags(unrepairable_) & DUN_CLUSTER_FLAG_CORRUPT, 0);
        EXPECT_GT(dun_statistics_get(computed, DUN_STAT_DATA_BLOCKLETS), 0);
    }

    void set_setting(uint64_t id, int64_t value) { dun_settings_set_integer(pool->settings, id, value); }

    // Every cluster of the pool, the order the driver uses.
    errstack_t *verify_tree(dun_statistics_t *statistics, bool cluster_table_only, bool full,
                            dun_cluster_iterator_t *iterator = nullptr) {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        if (iterator == nullptr) {
            Error made(dun_cluster_iterator_create_flagged(view, &iterator));
            EXPECT_FALSE(made) << made.text();
        }
        errstack_t *error = dun_verify_cluster_tree(pool, log.get(), view, iterator, statistics, false,
                                                    cluster_table_only, full, nullptr);
        dun_cluster_iterator_destroy(iterator);
        finish(transaction);
        return error;
    }
    dun_cluster_iterator_t *array_iterator(const std::vector<uint32_t> &clusters, dun_transaction_t *transaction) {
        array_t *array = array_create(sizeof(uint32_t));
        for (uint32_t c : clusters) array_append(array, &c);
        return dun_cluster_iterator_create_array(dun_transaction_get_cluster_view(transaction), array);
    }

    // The cluster table's flags of a cluster.
    uint8_t table_flags(uint32_t cluster) {
        dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(pool), log.get());
        uint8_t flags = 0;
        Error error(dun_cluster_table_get_flags(table, cluster, &flags));
        EXPECT_FALSE(error) << error.text();
        return flags;
    }
    void set_table_flag(uint32_t cluster, uint8_t flag, int value) {
        dun_cluster_table_t *table = dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(pool), log.get());
        Error error(dun_cluster_table_set_state(table, cluster, flag, value, DUN_CLUSTER_TABLE_UPDATE_SILENT));
        ASSERT_FALSE(error) << error.text();
    }
    // Blocklets of the cluster marked corrupt (-1 when it cannot be read).
    int64_t corrupt_count(uint32_t cluster) {
        dun_transaction_t *transaction = begin();
        dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
        dun_cluster_t *c = nullptr;
        Error error(dun_cluster_view_get_cluster(view, log.get(), cluster, 0, &c));
        EXPECT_FALSE(error) << error.text();
        int64_t count = -1;
        if (c != nullptr) {
            count = dun_cluster_get_corrupt_count(c);
            Error released(dun_cluster_view_release_cluster(view, c, 0));
            EXPECT_FALSE(released) << released.text();
        }
        finish(transaction);
        return count;
    }

    ParsedStream shared_;
    ParsedStream unique_;
    StoreResult original_;
    StoreResult copy_;
    StoreResult alone_;
    std::vector<uint32_t> copy_only_;    // clusters holding nothing but blocklets of the copy
    std::vector<uint32_t> alone_only_;   // clusters holding nothing but blocklets of the third stream
    uint32_t repaired_ = 0;              // verify_damaged_pool's two damaged clusters
    uint32_t unrepairable_ = 0;
};

}  // namespace verify_cluster_test
