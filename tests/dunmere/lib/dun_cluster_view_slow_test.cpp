// The cluster view's modified set past its limit: with a header cache of a few clusters, the
// cache has handed most of the modified clusters to its queue by the time the set reaches 1000;
// once the queue has written them (a header write waits for its body's, so the test waits for
// the queue), they are dropped from the set and the limit stays.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster_cache.h"
#include "tests/dunmere/lib/dun_cluster_view_test_util.h"

namespace {

using cluster_test::random_bytes;

class ClusterViewModifiedLimit : public view_test::ViewFixture {
protected:
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderCacheSize,
                                 static_cast<int64_t>(8 * dun_cluster_cache_header_memory(s, states)));
    }
};

TEST_F(ClusterViewModifiedLimit, WrittenClustersLeaveTheSetInsteadOfDoublingTheLimit) {
    ASSERT_EQ(dun_cluster_view_get_modified_limit(view), 1000u);
    const cluster_test::Bytes data = random_bytes(1, 300);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    for (uint32_t c = 1; c <= 1001; ++c) {
        if (c == 1001) {
            Error error(dun_cluster_cache_flush_queue(cache, log.get()));
            ASSERT_FALSE(error) << error.text();
        }
        dun_cluster_t *cluster = get(c);
        ASSERT_NE(cluster, nullptr);
        ASSERT_TRUE(dun_cluster_add_blocklet(cluster, statistics.get(), DUN_CLUSTER_OWN_COMPRESSION, data.data(), 300,
                                             300, &hash, 0, 1, log.get()));
        put(cluster);
    }
    EXPECT_EQ(dun_cluster_view_get_modified_limit(view), 1000u);
    EXPECT_LT(dun_cluster_view_get_modified_count(view), 1000u);
}

}  // namespace
