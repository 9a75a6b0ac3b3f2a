// The low-memory release of one pool: the index gives memory back first, and the cluster
// cache's share is asked only when the index gave nothing.
#include <gtest/gtest.h>

#include <random>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_index_cache.h"
#include "tests/dunmere/lib/dun_cluster_cache_test_util.h"
#include "tests/dunmere/lib/dun_index_test_util.h"

namespace dunmere_test {
namespace {

// Stands in for the cluster cache of a pool record that has none, counting the questions.
struct CacheShare {
    int asked = 0;
    bool gives = true;
    static bool release(void *context, dun_dunmere_t *) {
        auto *self = static_cast<CacheShare *>(context);
        ++self->asked;
        return self->gives;
    }
    static uint64_t cycles(void *, dun_dunmere_t *, uint32_t) { return 0; }
    explicit CacheShare() {
        const dun_dunmere_memory_hooks_t hooks{cycles, release, this};
        dun_dunmere_set_memory_hooks(&hooks);
    }
    ~CacheShare() { dun_dunmere_set_memory_hooks(nullptr); }
};

TEST(PoolMemoryRelease, TheCacheShareIsAskedOnlyWhenTheIndexGaveNothing) {
    KvParams params;
    Settings settings = index_settings(8);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    std::mt19937_64 random(11);
    harness.insert_random(1500, random);
    ASSERT_GT(dun_index_get_mode_cycle_count(harness.index, DUN_INDEX_CACHE_MEMORY), 0u);

    dun_dunmere_t *pool = dun_dunmere_create("/stores/memory/");
    pool->index = harness.index;
    CacheShare share;
    int from_index = 0;
    while (dun_index_get_mode_cycle_count(harness.index, DUN_INDEX_CACHE_MEMORY) > 0 && from_index < 10000) {
        ASSERT_TRUE(dun_dunmere_release_memory(pool));
        ++from_index;
    }
    EXPECT_GT(from_index, 0);
    EXPECT_EQ(share.asked, 0) << "the index gave memory every time";

    // Roll the index down until it has nothing left to give; from then on the cache's share
    // answers.
    int rounds = 0;
    while (dun_index_release_memory(harness.index) && rounds < 100000) ++rounds;
    EXPECT_TRUE(dun_dunmere_release_memory(pool));
    EXPECT_EQ(share.asked, 1);
    share.gives = false;
    EXPECT_FALSE(dun_dunmere_release_memory(pool));
    EXPECT_EQ(share.asked, 2);

    pool->index = nullptr;
    dun_dunmere_destroy(pool);
}

class PoolMemoryReleaseWithCache : public cache_test::CacheFixture {};

// With a cluster cache of its own the record asks that cache and never the stand-in; an idle
// cache has nothing to give.
TEST_F(PoolMemoryReleaseWithCache, TheCacheAnswers) {
    open();
    dun_dunmere_t *pool = dun_dunmere_create(root().c_str());
    pool->cluster_cache = cache_;
    CacheShare share;
    EXPECT_FALSE(dun_dunmere_release_memory(pool));
    EXPECT_EQ(share.asked, 0);
    pool->cluster_cache = nullptr;
    dun_dunmere_destroy(pool);
}

}  // namespace
}  // namespace dunmere_test
