// The blocklet map under threads: puts, gets and removes of colliding keys whose runs wrap out
// of the last zone, checked against what each thread did.
#include "dunmere/lib/dun_blocklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace {

TEST(BlockletMapThreads, CollidingKeysWrappingOutOfTheLastZone) {
    dun_blocklet_map_t *map = nullptr;
    dunmere_test::Error error = dun_blocklet_map_create(6000, nullptr, &map);   // 8000 slots, 2 a zone
    ASSERT_FALSE(error) << error.text();
    const uint64_t slots = dun_blocklet_map_get_slot_count(map);
    constexpr uint32_t kThreads = 8;
    // Every entry lies in one run: 8 x 8 of them span about 33 zones, which the sanitizer's
    // lock-order checker (64 held locks a thread at most) can follow.
    constexpr uint32_t kKeys = 8;
    // Keys homed on the last four slots: their runs spill over slot 0 into zone 0.
    auto key_of = [slots](uint32_t i) { return slots - 1 - i % 4 + slots * (i / 4); };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            array_t *values = array_create(sizeof(uint32_t));
            for (int round = 0; round < 40; ++round) {
                for (uint32_t i = 0; i < kKeys; ++i) dun_blocklet_map_put(map, key_of(i), t + 1);
                for (uint32_t i = 0; i < kKeys; ++i) {
                    array_clear(values);
                    dun_blocklet_map_get(map, key_of(i), values);
                    const auto *got = static_cast<const uint32_t *>(array_get_data(values));
                    // This thread's value is there until this thread removes it.
                    EXPECT_NE(std::find(got, got + array_get_length(values), t + 1), got + array_get_length(values));
                }
                // Odd keys leave again, except in the last round.
                for (uint32_t i = 1; i < kKeys && round < 39; i += 2) {
                    EXPECT_TRUE(dun_blocklet_map_remove(map, key_of(i), t + 1));
                }
            }
            array_destroy(values);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(dun_blocklet_map_get_count(map), uint64_t{kThreads} * kKeys);
    array_t *values = array_create(sizeof(uint32_t));
    for (uint32_t i = 0; i < kKeys; ++i) {
        array_clear(values);
        EXPECT_EQ(dun_blocklet_map_get(map, key_of(i), values), kThreads);
    }
    array_destroy(values);
    dun_blocklet_map_destroy(map);
}

}  // namespace
