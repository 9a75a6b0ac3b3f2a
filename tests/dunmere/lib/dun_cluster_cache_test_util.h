// tests/dunmere/lib/dun_cluster_cache_test_util.h: a pool directory with the cluster components on
// disk and a cluster cache over it, shared by the cache's tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace cache_test {

using dunmere_test::Error;

// Builds the state a cache test needs and takes it down again, leaving the moment of opening to
// the test. SetUp lays out the body directory, header log and table under the root but creates no
// cache, so a test can change the settings first and then call open. Tests then pair check_out
// with check_in, and use make_on_disk when a later check-out should start from a cluster that is
// no longer cached. The helpers share cache_, whose null value means that there is nothing for
// TearDown to empty.
class CacheFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void SetUp() override {
        trm::kvparam::initialise();
        set_header_capacity(64);
        mkdir(root().c_str(), 0700);
        ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, root().c_str())));
        ASSERT_FALSE(Error(dun_cluster_header_log_create(pool_->statistics(), pool_->settings(), pool_->states(),
                                                         log(), root().c_str())));
        ASSERT_FALSE(Error(dun_cluster_table_create(pool_->statistics(), log(), root().c_str())));
        root_rope_ = rope_create(root().c_str());
        extractor_ = dun_blocklet_extractor_create(log(), dun_settings_create());
    }
    void TearDown() override {
        if (cache_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_cache_empty(cache_, log())));
        }
        // The cache was created with this extractor and the root rope, so both are destroyed only
        // after it has been emptied.
        dun_blocklet_extractor_destroy(extractor_);
        rope_destroy(root_rope_);
        trm::kvparam::finalise();
    }

    // Hands the raw error back so that a test can expect a failure; open is the form for tests
    // that need success.
    errstack_t *create(bool open_now = true) {
        return dun_cluster_cache_create(&cache_, log(), pool_->statistics(), pool_->states(), root_rope_,
                                        pool_->settings(), nullptr, quarantine_, extractor_, open_now);
    }
    void open() { ASSERT_FALSE(Error(create())); }
    void reopen() {
        ASSERT_FALSE(Error(dun_cluster_cache_empty(cache_, log())));
        // Cleared before opening again, so that if the creation fails TearDown does not empty the
        // old cache a second time.
        cache_ = nullptr;
        open();
    }
    // A header capacity of `count` clusters.
    void set_header_capacity(uint64_t count) {
        // The setting is an amount of memory, so a count of 2 stores twice the memory of one
        // header under the current settings and states.
        pool_->set(DUN_SETTING_ClusterHeaderCacheSize,
                   static_cast<int64_t>(count * dun_cluster_cache_header_memory(pool_->settings(), pool_->states())));
    }

    dun_cluster_t *check_out(uint32_t number, uint32_t flags = 0) {
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_cache_get(cache_, log(), number, flags, &cluster));
        // ASSERT cannot be used in a function that returns a value, so the test goes on after a
        // failure and callers must check for null.
        EXPECT_FALSE(error) << error.text();
        return cluster;
    }
    void check_in(dun_cluster_t *cluster, uint32_t flags = 0) {
        ASSERT_FALSE(Error(dun_cluster_cache_check_in(cache_, cluster, flags)));
    }
    // A new cluster with blocklets of these sizes (random, so stored plain), written to disk and
    // dropped from the cache.
    void make_on_disk(uint32_t number, const std::vector<size_t> &sizes) {
        dun_cluster_t *cluster = check_out(number);
        ASSERT_NE(cluster, nullptr);
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Blocklet 2 of cluster 3 gets 302, so numbers stay distinct between clusters up to
            // 100 blocklets each. The bytes stay in data_ for later comparison.
            data_[number].push_back(cluster_test::random_bytes(number * 100 + static_cast<uint32_t>(i), sizes[i]));
            pool_->add(cluster, data_[number].back());
        }
        check_in(cluster);
        settle();
    }
    // Writes every modified cluster and drops every clean one.
    void settle() {
        ASSERT_FALSE(Error(dun_cluster_cache_flush_modified(cache_, log())));
        ASSERT_FALSE(Error(dun_cluster_cache_flush_queue(cache_, log())));
        // Eviction comes last because it drops only clean clusters, and the modified ones must be
        // written first.
        ASSERT_FALSE(Error(dun_cluster_cache_evict_clean(cache_, log())));
    }
    uint64_t cached() { return dun_cluster_cache_get_counts(cache_, nullptr, nullptr); }
    int64_t stat(uint32_t number) const { return pool_->stat(number); }
    std::string root() const { return dir_ / "pool/"; }
    log_t *log() const { return pool_->log(); }

    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small(false);
    dunmere_test::CrashDir dir_{"dunmere-cluster-cache"};
    rope_t *root_rope_ = nullptr;
    dun::BlockletExtractor *extractor_ = nullptr;
    dun_cluster_cache_t *cache_ = nullptr;
    trm_quarantine_t *quarantine_ = nullptr;   // none unless a test makes one
    std::map<uint32_t, std::vector<cluster_test::Bytes>> data_;
};

}  // namespace cache_test
