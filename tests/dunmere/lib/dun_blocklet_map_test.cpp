// The blocklet map: sizing, puts of present and colliding pairs, back-shift removal, refusal of
// the last empty slot, and a reference model over seeded operations.
#include "dunmere/lib/dun_blocklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace {

// Ties the C map to a unique_ptr, so a test that ends early on a failed ASSERT still destroys it.
struct BlockletMapTestDeleter {
    void operator()(dun_blocklet_map_t *map) const { dun_blocklet_map_destroy(map); }
};
using BlockletMapHandle = std::unique_ptr<dun_blocklet_map_t, BlockletMapTestDeleter>;

// ASSERT cannot be used in a function that returns a value, so a failed create is recorded and the
// raw pointer handed on, null unless create has set it.
BlockletMapHandle blocklet_map_test_make(uint64_t expected) {
    dun_blocklet_map_t *raw = nullptr;
    dunmere_test::Error error = dun_blocklet_map_create(expected, nullptr, &raw);
    EXPECT_FALSE(error) << error.text();
    return BlockletMapHandle(raw);
}

// Returns the values of the key in the order the map delivers them, and checks on the way that the
// returned number equals the length of the array. The values are copied out before the array is
// destroyed.
std::vector<uint32_t> blocklet_map_test_get(dun_blocklet_map_t *map, uint64_t key) {
    array_t *values = array_create(sizeof(uint32_t));
    const uint32_t found = dun_blocklet_map_get(map, key, values);
    const auto *data = static_cast<const uint32_t *>(array_get_data(values));
    std::vector<uint32_t> out(data, data + array_get_length(values));
    array_destroy(values);
    EXPECT_EQ(found, out.size());
    return out;
}

// Every (key, value) in slot order.
std::vector<std::pair<uint64_t, uint32_t>> blocklet_map_test_all(dun_blocklet_map_t *map, uint64_t *counted) {
    // The callbacks are plain function pointers and cannot capture, so their results travel
    // through the data pointer to this local object.
    struct Walk {
        std::vector<std::pair<uint64_t, uint32_t>> entries;
        uint64_t counted = 0;
    } walk;
    dun_blocklet_map_for_each(
        map, &walk, [](void *data, uint64_t count) { static_cast<Walk *>(data)->counted = count; },
        [](void *data, uint64_t key, uint32_t value) {
            static_cast<Walk *>(data)->entries.emplace_back(key, value);
            // Returning true continues the walk; false would end it.
            return true;
        });
    if (counted != nullptr) *counted = walk.counted;
    return walk.entries;
}

// The expected slots are four thirds of the count, rounded up, and at least one: 4 gives 5.33 and
// so 6 slots, 3 gives exactly 4, and 0 still gets 1.
TEST(BlockletMap, SlotsForTheExpectedCount) {
    const struct {
        uint64_t expected;
        uint64_t slots;
    } cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 6}, {300000, 400000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dun_blocklet_map_slots_for(c.expected), c.slots);
        BlockletMapHandle map = blocklet_map_test_make(c.expected);
        EXPECT_EQ(dun_blocklet_map_get_slot_count(map.get()), c.slots);
        // Two 12-byte slots to a 24-byte element, plus the record.
        EXPECT_GE(dun_blocklet_map_get_memory_size(map.get()), (c.slots + 1) / 2 * 24 + 112);
        // The prediction has to equal the size of the real map, not merely bound it.
        EXPECT_EQ(dun_blocklet_map_get_memory_size(map.get()), dun_blocklet_map_predict_memory(c.expected));
    }
}

TEST(BlockletMap, PresentPairsAndCollidingValues) {
    BlockletMapHandle map = blocklet_map_test_make(100);
    const uint64_t key = 0x0123456789ABCDEFull;
    // For a new value, put returns how many values the key already had, here none.
    EXPECT_EQ(dun_blocklet_map_put(map.get(), key, 5), 0u);
    // For a pair that is present, put returns its position counted from 1 and stores nothing, so
    // the count below stays at 1.
    EXPECT_EQ(dun_blocklet_map_put(map.get(), key, 5), 1u);
    EXPECT_EQ(dun_blocklet_map_get_count(map.get()), 1u);
    // Again 1, but this time because a new value found one before it. The return value alone does
    // not tell the two cases apart, hence the count checks.
    EXPECT_EQ(dun_blocklet_map_put(map.get(), key, 7), 1u);
    EXPECT_EQ(dun_blocklet_map_put(map.get(), key, 7), 2u);
    EXPECT_EQ(dun_blocklet_map_get_count(map.get()), 2u);
    EXPECT_EQ(blocklet_map_test_get(map.get(), key), (std::vector<uint32_t>{5, 7}));
    // Linear probing has put the second value into the home slot of key + 1, so this lookup must
    // compare keys and not just find the slot taken.
    EXPECT_TRUE(blocklet_map_test_get(map.get(), key + 1).empty());
    // A removal needs both key and value to match; the key alone is not enough.
    EXPECT_FALSE(dun_blocklet_map_remove(map.get(), key, 6));
    EXPECT_TRUE(dun_blocklet_map_remove(map.get(), key, 5));
    EXPECT_FALSE(dun_blocklet_map_remove(map.get(), key, 5));
    EXPECT_EQ(blocklet_map_test_get(map.get(), key), std::vector<uint32_t>{7});
    EXPECT_EQ(dun_blocklet_map_get_count(map.get()), 1u);
}

// Three keys with one home, the run wrapping past the last slot; removing the first moves the
// others back so that both are still found.
TEST(BlockletMap, RemovingTheFirstOfThreeCollidersKeepsTheOthersFound) {
    BlockletMapHandle map = blocklet_map_test_make(12);   // 16 slots
    const uint64_t slots = dun_blocklet_map_get_slot_count(map.get());
    // The slot positions this test relies on hold for 16 slots, so any other size ends it here.
    ASSERT_EQ(slots, 16u);
    // Home 3 gives a run in slots 3 to 6. Home 14 puts the three keys into slots 14, 15 and 0 and
    // the neighbour into slot 1, so the run wraps.
    for (const uint64_t home : {uint64_t{3}, slots - 2}) {
        SCOPED_TRACE(home);
        // Adding multiples of the slot count leaves the remainder unchanged: 3, 19 and 35 all have
        // home 3.
        const uint64_t keys[] = {home, home + slots, home + 2 * slots};
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(dun_blocklet_map_put(map.get(), keys[i], 10 + i), 0u);
        // A key homed right after the run's start, displaced by it.
        const uint64_t neighbour = (home + 1) % slots + 5 * slots;
        // The neighbour passes slots held by other keys, yet put returns 0, because it counts
        // values of the same key and not slots probed.
        EXPECT_EQ(dun_blocklet_map_put(map.get(), neighbour, 99), 0u);
        // For home 3 the entries in slots 4, 5 and 6 move to 3, 4 and 5. A gap left at slot 3
        // would end the search for 19 and 35 at once.
        EXPECT_TRUE(dun_blocklet_map_remove(map.get(), keys[0], 10));
        EXPECT_TRUE(blocklet_map_test_get(map.get(), keys[0]).empty());
        EXPECT_EQ(blocklet_map_test_get(map.get(), keys[1]), std::vector<uint32_t>{11});
        EXPECT_EQ(blocklet_map_test_get(map.get(), keys[2]), std::vector<uint32_t>{12});
        EXPECT_EQ(blocklet_map_test_get(map.get(), neighbour), std::vector<uint32_t>{99});
        // Emptying the map lets the second home start from an empty table.
        for (uint32_t i = 1; i < 3; ++i) EXPECT_TRUE(dun_blocklet_map_remove(map.get(), keys[i], 10 + i));
        EXPECT_TRUE(dun_blocklet_map_remove(map.get(), neighbour, 99));
        EXPECT_EQ(dun_blocklet_map_get_count(map.get()), 0u);
    }
}

// The last empty slot is never taken: the put that would is refused and stores nothing, so
// every lookup still ends.
TEST(BlockletMap, ThePutThatWouldTakeTheLastEmptySlotIsRefused) {
    BlockletMapHandle none = blocklet_map_test_make(0);
    // A map for no entries has a single slot, which is also its last empty one, so even the first
    // put is refused.
    EXPECT_EQ(dun_blocklet_map_put(none.get(), 42, 1), DUN_BLOCKLET_MAP_FULL);
    EXPECT_EQ(dun_blocklet_map_get_count(none.get()), 0u);
    EXPECT_TRUE(blocklet_map_test_get(none.get(), 42).empty());

    BlockletMapHandle map = blocklet_map_test_make(3);   // 4 slots
    // Key 8 has home 0, so its three values take slots 0 to 2 and leave slot 3 empty.
    for (uint32_t v = 1; v <= 3; ++v) EXPECT_EQ(dun_blocklet_map_put(map.get(), 8, v), v - 1);
    EXPECT_EQ(dun_blocklet_map_put(map.get(), 8, 4), DUN_BLOCKLET_MAP_FULL);
    // The limit applies to the whole map, so a key with no values yet is refused as well.
    EXPECT_EQ(dun_blocklet_map_put(map.get(), 1, 4), DUN_BLOCKLET_MAP_FULL);
    EXPECT_EQ(dun_blocklet_map_put(map.get(), 8, 2), 2u);   // present: no slot needed
    EXPECT_EQ(dun_blocklet_map_get_count(map.get()), 3u);
    EXPECT_TRUE(blocklet_map_test_get(map.get(), 1).empty());
    EXPECT_EQ(blocklet_map_test_get(map.get(), 8), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(dun_blocklet_map_remove(map.get(), 8, 1));
    // The removal freed a slot, so the pair refused above now fits, as the first value of its key.
    EXPECT_EQ(dun_blocklet_map_put(map.get(), 1, 4), 0u);
}

// Seeded puts, removes and gets against a model that keeps each key's values in the order they
// were put (linear probing with back-shift keeps that order within a run).
TEST(BlockletMap, ReferenceModelOverSeededOperations) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        // The C++ standard fixes the sequence this generator yields for a seed, so a failing seed
        // can be replayed.
        std::mt19937_64 random(seed);
        BlockletMapHandle map = blocklet_map_test_make(48);   // 64 slots
        const uint64_t slots = dun_blocklet_map_get_slot_count(map.get());
        std::map<uint64_t, std::vector<uint32_t>> model;
        uint64_t total = 0;
        for (int op = 0; op < 4000; ++op) {
            // Few homes near both ends, so runs collide and wrap.
            const uint64_t home = (random() % 2 == 0) ? random() % 4 : slots - 1 - random() % 4;
            // Eight homes, six multiples and three values make 144 possible pairs, more than the
            // 63 that fit, so the refusal can be reached too.
            const uint64_t key = home + slots * (random() % 6);
            const uint32_t value = 1 + static_cast<uint32_t>(random() % 3);
            std::vector<uint32_t> &values = model[key];
            const auto at = std::find(values.begin(), values.end(), value);
            switch (random() % 3) {
            case 0: {
                const uint64_t got = dun_blocklet_map_put(map.get(), key, value);
                // A present pair is looked at before the full case, since it needs no slot even in
                // a full map.
                if (at != values.end()) {
                    // With values 2 and 3 stored, putting 3 finds it at index 1 and returns 2.
                    ASSERT_EQ(got, static_cast<uint64_t>(at - values.begin()) + 1);
                } else if (total + 1 >= slots) {
                    // With 64 slots, a total of 63 leaves one empty slot; the put is refused and
                    // the model stays as it is.
                    ASSERT_EQ(got, DUN_BLOCKLET_MAP_FULL);
                } else {
                    ASSERT_EQ(got, values.size());
                    values.push_back(value);
                    ++total;
                }
                break;
            }
            case 1:
                ASSERT_EQ(dun_blocklet_map_remove(map.get(), key, value), at != values.end());
                if (at != values.end()) {
                    // Erasing from the vector keeps the order of the rest, as back-shift does
                    // within a run.
                    values.erase(at);
                    --total;
                }
                break;
            default:
                ASSERT_EQ(blocklet_map_test_get(map.get(), key), values);
            }
            ASSERT_EQ(dun_blocklet_map_get_count(map.get()), total);
        }
        uint64_t counted = 0;
        const auto entries = blocklet_map_test_all(map.get(), &counted);
        // The count given to the first callback and the number of entries visited must both agree
        // with the model.
        EXPECT_EQ(counted, total);
        EXPECT_EQ(entries.size(), total);
    }
}

TEST(BlockletMap, ForEachStopsWhenTheEntryFunctionSaysSo) {
    BlockletMapHandle map = blocklet_map_test_make(10);
    for (uint64_t key = 1; key <= 5; ++key) dun_blocklet_map_put(map.get(), key, 1);
    uint64_t seen = 0;
    // The count callback may be null. The entry function returns true at the first entry and false
    // at the second, so the walk ends after two of the five.
    dun_blocklet_map_for_each(map.get(), &seen, nullptr, [](void *data, uint64_t, uint32_t) {
        return ++*static_cast<uint64_t *>(data) < 2;
    });
    EXPECT_EQ(seen, 2u);
}

}  // namespace
