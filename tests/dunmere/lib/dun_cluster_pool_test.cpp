// The pool of reusable cluster objects and the per-thread cluster context.
#include <gtest/gtest.h>

#include "dunmere/lib/dun_cluster_pool.h"
#include "lib_trelmoor_c/objtable.h"
#include "lib_trelmoor_c/signature.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using cluster_test::Error;
using cluster_test::Pool;

// Lends cluster objects out of a pool and checks its bookkeeping: the total counts lent and idle
// objects alike, a get with nothing idle adds an object, and shrinking can take idle ones only.
// The owning pointer is declared after the fixture whose settings and states it uses, so the
// cluster pool is destroyed first, once the lent raw pointers have been put back. Two further
// tests look up the cluster types in the object table and inspect the buffer of a cluster context.
struct ClusterPoolDeleter {
    void operator()(dun_cluster_pool_t *p) const { dun_cluster_pool_destroy(p, nullptr); }
};
using ClusterPool = std::unique_ptr<dun_cluster_pool_t, ClusterPoolDeleter>;

// A failed create is recorded without stopping the test, since a function that returns a value
// cannot use ASSERT. The pointer is then empty unless the call set it, and unique_ptr skips its
// deleter for null.
ClusterPool cluster_pool_test_create(const Pool &pool, uint64_t count) {
    dun_cluster_pool_t *raw = nullptr;
    Error error = dun_cluster_pool_create(pool.settings(), pool.states(), count, pool.log(), &raw);
    EXPECT_FALSE(error) << error.text();
    return ClusterPool(raw);
}

TEST(ClusterPool, GrowsPastItsCountAndHandsOutResetClusters) {
    for (const uint64_t count : {uint64_t{0}, uint64_t{2}}) {
        Pool pool;
        ClusterPool clusters = cluster_pool_test_create(pool, count);
        EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), count);
        std::vector<dun_cluster_t *> lent;
        // Even numbers are asked for as complete, so lent[1], which is cluster 2, is complete, and
        // lent[2] is cluster 3.
        for (uint32_t i = 1; i <= 4; i++) lent.push_back(dun_cluster_pool_get(clusters.get(), i, i % 2 == 0));
        EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), 4u);
        EXPECT_EQ(dun_cluster_get_number(lent[2]), 3u);
        EXPECT_TRUE(dun_cluster_is_complete(lent[1]));
        pool.add(lent[1], cluster_test::random_bytes(1, 100));
        for (dun_cluster_t *c : lent) dun_cluster_pool_put(clusters.get(), c);
        dun_cluster_pool_check(clusters.get());
        // A cluster comes back empty and incomplete, whatever it held.
        dun_cluster_t *again = dun_cluster_pool_get(clusters.get(), 9, false);
        EXPECT_EQ(dun_cluster_get_blocklet_count(again), 0u);
        EXPECT_FALSE(dun_cluster_is_complete(again));
        EXPECT_EQ(dun_cluster_get_number(again), 9u);
        dun_cluster_pool_put(clusters.get(), again);
        // The fifth get reused one of the four returned objects, so the total has not grown.
        EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), 4u);
    }
}

TEST(ClusterPool, ShrinkingNeedsIdleClusters) {
    Pool pool;
    ClusterPool clusters = cluster_pool_test_create(pool, 3);
    dun_cluster_t *a = dun_cluster_pool_get(clusters.get(), 1, false);
    dun_cluster_t *b = dun_cluster_pool_get(clusters.get(), 2, false);
    const uint64_t memory = dun_cluster_pool_get_memory(clusters.get());
    // Of three objects two are lent and one is idle, so removing three is refused as a whole:
    // total and memory stay as they were. Going down to 2 afterwards needs just the idle one and
    // works while a and b are still out.
    Error error = dun_cluster_pool_resize(clusters.get(), 0);
    EXPECT_EQ(error.code(), 1);
    EXPECT_TRUE(error.has("Need to shrink the cluster pool by 3 clusters, but only 1 clusters are in its object pool."))
        << error.text();
    EXPECT_TRUE(error.has("Error shrinking cluster pool."));
    EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), 3u);
    EXPECT_EQ(dun_cluster_pool_get_memory(clusters.get()), memory);
    dun_cluster_pool_check(clusters.get());
    EXPECT_FALSE(Error(dun_cluster_pool_resize(clusters.get(), 2)));
    EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), 2u);
    EXPECT_FALSE(Error(dun_cluster_pool_resize(clusters.get(), 6)));
    EXPECT_EQ(dun_cluster_pool_get_total(clusters.get()), 6u);
    dun_cluster_pool_put(clusters.get(), a);
    dun_cluster_pool_put(clusters.get(), b);
    dun_cluster_pool_check(clusters.get());
    EXPECT_GT(dun_cluster_pool_get_memory(clusters.get()), 6 * dun_cluster_get_header_memory_size(pool.settings(), pool.states()));
}

// Every cluster type is registered under its first guard word.
TEST(ClusterObjectTypes, AreNamedByTheirGuardWords) {
    const std::pair<uint32_t, std::string> types[] = {
        {DUN_CLUSTER_CONTEXT_GUARD_HEAD, "cluster context"}, {DUN_CLUSTER_POOL_GUARD_HEAD, "cluster pool"},
        {DUN_CLUSTER_GUARD_HEAD, "cluster"}, {DUN_CLUSTER_HEADER_GUARD_HEAD, "cluster header"},
        {DUN_CLUSTER_BLOCKLETS_GUARD_HEAD, "cluster blocklets"}, {DUN_CLUSTER_BODY_GUARD_HEAD, "cluster body"}};
    for (const auto &[word, name] : types) {
        // If no entry has the guard word, this text stays and the comparison fails with a readable
        // value.
        std::string found = "<none>";
        for (uint64_t i = 0; i < ot_chk(); ++i) {
            uint32_t w = 0;
            char text[64];
            if (ot_get(i, &w, text, sizeof text) && w == word) found = text;
        }
        EXPECT_EQ(found, name);
    }
}

TEST(ClusterContext, HoldsABufferForTheLargestElement) {
    Pool pool;
    cluster_test::Context context = pool.context();
    // 32772 is 32768 + 4, which leaves room for the length word in front of an element's data.
    EXPECT_EQ(dun_cluster_context_get_buffer_size(context.get()), 32772u);
    EXPECT_NE(dun_cluster_context_get_buffer(context.get()), nullptr);
    EXPECT_EQ(sg_number(dun_cluster_context_get_signature_context(context.get())), uint32_t{SG_MD5});
    EXPECT_FALSE(dun_cluster_context_is_analysis(context.get()));
}

}  // namespace
