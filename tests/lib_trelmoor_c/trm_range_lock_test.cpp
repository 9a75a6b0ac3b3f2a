// Range locks over a mutex array: zone geometry, which mutexes a guard holds (seen from another
// thread), wrapping past the last point, and release.
#include "lib_trelmoor_c/trm_range_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib_trelmoor_c/trm_mutex_array.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

// The zones whose mutexes another thread cannot take right now.
std::vector<uint64_t> range_lock_test_held(trm::MutexArray &mutexes, uint64_t count) {
    std::vector<uint64_t> held;
    std::thread probe([&] {
        for (uint64_t i = 0; i < count; ++i) {
            if (mutexes.try_lock(i)) {
                mutexes.unlock(i);
            } else {
                held.push_back(i);
            }
        }
    });
    probe.join();
    return held;
}

TEST(RangeLock, ZoneGeometry) {
    const struct {
        uint64_t space;
        uint64_t mutexes;
        uint32_t shift;
        uint64_t last_zone;
    } cases[] = {
        {400000, 4096, 7, 3124},
        {4096, 4096, 0, 4095},
        {4, 4096, 0, 3},
        {1, 4096, 0, 0},
        {4097, 4096, 1, 2048},
        {8192, 4096, 1, 4095},
        {8193, 4096, 2, 2048},
    };
    trm::MutexArray mutexes(4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.space);
        trm::RangeLock guard(mutexes, c.space);
        EXPECT_EQ(guard.shift(), c.shift);
        EXPECT_EQ(guard.last_zone(), c.last_zone);
        EXPECT_LE(guard.last_zone(), c.mutexes - 1);
        EXPECT_EQ(guard.zone_of(c.space - 1), c.last_zone);
    }
}

TEST(RangeLock, ExtendingTakesTheZonesInBetween) {
    trm::MutexArray mutexes(4);
    trm::RangeLock guard(mutexes, 16);   // 4 points a zone
    guard.lock_point(2);
    EXPECT_EQ(range_lock_test_held(mutexes, 4), std::vector<uint64_t>{0});
    guard.extend(3, 3);
    EXPECT_EQ(range_lock_test_held(mutexes, 4), std::vector<uint64_t>{0});
    guard.extend(4, 9);
    EXPECT_EQ(range_lock_test_held(mutexes, 4), (std::vector<uint64_t>{0, 1, 2}));
    guard.release();
    EXPECT_TRUE(range_lock_test_held(mutexes, 4).empty());
    EXPECT_FALSE(guard.is_held());
}

// A run from the last zone that wraps: the guard drops everything, starts again at zone 0 and
// adds the tail last, ending with zones 0..zone(E) and zone(start)..Z.
TEST(RangeLock, WrappedGuardHoldsBothEnds) {
    trm::MutexArray mutexes(4);
    trm::RangeLock guard(mutexes, 16);
    guard.lock_point(0);
    guard.extend(1, 5);
    guard.extend(13, 15);
    EXPECT_TRUE(guard.is_wrapped());
    EXPECT_EQ(guard.first(), 13u);
    EXPECT_EQ(guard.last(), 5u);
    EXPECT_EQ(range_lock_test_held(mutexes, 4), (std::vector<uint64_t>{0, 1, 3}));
    for (uint64_t zone : {0, 1, 3}) EXPECT_TRUE(guard.holds_zone(zone));
    EXPECT_FALSE(guard.holds_zone(2));
    guard.release();
    EXPECT_TRUE(range_lock_test_held(mutexes, 4).empty());
}

TEST(RangeLock, LockAllAndReleaseOnScopeEnd) {
    trm::MutexArray mutexes(8);
    {
        trm::RangeLock guard(mutexes, 5);
        guard.lock_all();
        EXPECT_EQ(range_lock_test_held(mutexes, 8), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    }
    EXPECT_TRUE(range_lock_test_held(mutexes, 8).empty());
}

}  // namespace
