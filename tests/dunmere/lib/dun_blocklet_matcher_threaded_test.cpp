// The matcher holding a cluster never waits for a cycle lock: another thread holds the hash's
// cycle and waits for the matcher's cluster; the matcher gives its cluster up and both finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/dunmere/lib/dun_blocklet_matcher_test_util.h"

namespace {

using cluster_test::Bytes;
using cluster_test::random_bytes;
using dunmere_test::Error;

class BlockletMatcherThreads : public matcher_test::MatcherFixture {};

TEST_F(BlockletMatcherThreads, HoldingAClusterItNeverWaitsForACycleLock) {
    const Bytes data = random_bytes(1, 1500);
    const dun_blocklet_hash_t hash = cluster_test::hash_of(data);
    const uint32_t number = store(data);
    ASSERT_FALSE(Error(dun_cluster_view_flush(view, log.get())));
    index_put(hash, number);

    // The matcher's thread holds the cluster first (a cluster is checked in by the thread that
    // checked it out); then the other thread takes the hash's cycle and waits for the cluster.
    std::promise<void> cluster_held;
    std::promise<void> cycle_held;
    std::shared_future<void> cycle_held_future = cycle_held.get_future().share();
    std::atomic<bool> other_done{false};
    std::thread other([&] {
        cluster_held.get_future().wait();
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(pool->index, nullptr, hash.digest, &lock);
        cycle_held.set_value();
        dun_cluster_t *cluster = nullptr;
        Error error(dun_cluster_cache_get(cache, nullptr, number, 0, &cluster));
        EXPECT_FALSE(error) << error.text();
        if (cluster != nullptr) {
            Error check_in(dun_cluster_cache_check_in(cache, cluster, 0));
            EXPECT_FALSE(check_in) << check_in.text();
        }
        dun_index_unlock(pool->index, nullptr, &lock);
        other_done = true;
    });

    auto matching = std::async(std::launch::async, [&] {
        Result r;
        dun_cluster_t *current = get(number);
        cluster_held.set_value();
        cycle_held_future.wait();
        array_t *scratch = array_create(sizeof(uint32_t));
        Error error(dun_blocklet_matcher_match(pool, view, nullptr, nullptr, scratch, &hash, data.size(),
                                               DUN_BLOCKLET_MATCHER_INDEX, false, &current, &r.number, &r.matched,
                                               &r.collision, &r.not_examined));
        array_destroy(scratch);
        EXPECT_FALSE(error) << error.text();
        if (current != nullptr) {
            r.cluster = dun_cluster_get_number(current);
            put(current);
        }
        return r;
    });
    // A deadlock would never end; a generous deadline reports it instead of hanging.
    if (matching.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "The matcher and the other thread deadlocked.";
        std::quick_exit(1);
    }
    const Result r = matching.get();
    other.join();
    EXPECT_TRUE(other_done);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.cluster, number);
}

}  // namespace
