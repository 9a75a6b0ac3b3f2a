// Keyed lock spaces: per-key exclusion, the reference counts, the sweep, shared locks.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/hash_table.h"
#include "lib_trelmoor_c/mem_slab.h"
#include "lib_trelmoor_c/mutex_space.h"
#include "lib_trelmoor_c/trm_mutex.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

using trelmoor_test::RecordingHandler;

namespace {

// Owns one mutex space for the length of a test. The destructor destroys it, so locks have to be
// released and threads joined before the object leaves scope. Copying is deleted because two
// copies would destroy the same space twice.
struct Space {
    mutex_space_t *space;
    Space(uint32_t kind, uint64_t expected = 10) {
        space = mutex_space_create("test", sizeof(uint32_t), expected, TRM_MUTEX_LEVEL_ANY, kind);
        EXPECT_NE(space, nullptr);
    }
    ~Space() { mutex_space_destroy(space); }
    Space(const Space &) = delete;
    Space &operator=(const Space &) = delete;

    // This and the two readers below look straight into the space's table and pool and take no
    // lock themselves, so the tests call them only while no other thread is working on the space.
    uint64_t keys() const { return hash_table_get_count(space->keys); }
    uint64_t pooled() const { return object_pool_count(space->pool); }
    // The reference count of a key's record; -1 when the key has none. The table holds keys
    // zero-padded to whole pointers, and each record pointer aligned (a leak checker sees
    // only aligned pointers).
    int64_t count(uint32_t key) const {
        // The zero fill matters: the lookup is given the whole pointer-sized buffer, and stray
        // stack bytes behind the four key bytes would make an existing key look absent. With
        // 8-byte pointers, key 42 becomes its four bytes followed by four zeros.
        uint8_t padded[sizeof(void *)] = {};
        memcpy(padded, &key, sizeof key);
        void *const *slot = static_cast<void *const *>(hash_table_find(space->keys, padded));
        if (slot == nullptr) return -1;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % alignof(void *), 0u);
        return static_cast<int64_t>(trm_atomic_get32(&static_cast<mutex_space_record_t *>(*slot)->count));
    }
};

// Threads taking one key in turns: the counter is only ever touched by one of them.
TEST(MutexSpace, OneKeySerialises) {
    Space s(MUTEX_SPACE_PLAIN);
    const uint32_t key = 42;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // Left non-atomic on purpose: if two holders overlapped, increments could be lost and the sum
    // would fall short of 4 threads × 2000 rounds = 8000.
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is inside at this moment.
                if (inside.fetch_add(1) != 0) overlap.store(true);
                ++counter;
                // Has to come before the unlock; otherwise the next holder could still see 1 and
                // report an overlap that never happened.
                inside.fetch_sub(1);
                mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 8000u);
}

// The holder of one key waits for another thread to take and release a different key: if
// that blocked, the test would never end.
TEST(MutexSpace, DifferentKeysDoNotBlockEachOther) {
    Space s(MUTEX_SPACE_PLAIN);
    const uint32_t first = 1;
    const uint32_t second = 2;
    mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &first);
    std::thread other([&] {
        mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &second);
        mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &second);
    });
    // The join happens while the first key is still held, and that is the whole check.
    other.join();
    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &first);
}

TEST(MutexSpace, FailedTryLockLeavesTheCount) {
    Space s(MUTEX_SPACE_PLAIN);
    const uint32_t key = 7;
    mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
    EXPECT_EQ(s.count(key), 1);
    // Starts as true so that the expectation below passes only if the other thread really stored a
    // refusal.
    bool taken = true;
    std::thread other([&] { taken = mutex_space_try_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key); });
    other.join();
    EXPECT_FALSE(taken);
    // A refused attempt must give back any reference it took, or the record would never drop to 0
    // and no sweep could reclaim it.
    EXPECT_EQ(s.count(key), 1);
    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
    EXPECT_EQ(s.count(key), 0) << "unreferenced, kept until the next sweep";
    // A record with count 0 that is still in the table must be usable again.
    EXPECT_TRUE(mutex_space_try_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key));
    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
}

TEST(MutexSpace, HundredUnlocksSweepTheTable) {
    Space s(MUTEX_SPACE_PLAIN, 10);
    // The pool starts with 100 records more than the expected number of keys: 10 + 100 = 110.
    EXPECT_EQ(s.pooled(), 110u);
    const uint32_t held = 1000;
    mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &held);
    // Keys 0 to 98 give 99 unlocks, one short of the sweep. Together with the held key, which has
    // not been unlocked yet, the table then has 100 records.
    for (uint32_t key = 0; key < 99; ++key) {
        mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
        mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
    }
    EXPECT_EQ(s.keys(), 100u) << "unused records stay until the sweep";
    const uint32_t last = 99;
    mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &last);
    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &last);   // the 100th unlock
    EXPECT_EQ(s.keys(), 1u) << "only the held key keeps its record";
    EXPECT_EQ(s.count(held), 1);
    // The sweep hands back the 100 idle records; only the held one is still out, so 110 - 1 = 109.
    EXPECT_EQ(s.pooled(), 109u);
    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &held);
}

TEST(MutexSpace, SharedLocksRunTogether) {
    Space s(MUTEX_SPACE_SHARED);
    const uint32_t key = 5;
    mutex_space_lock(s.space, MUTEX_MODE_SHARED, &key);
    bool second_shared = false;
    bool exclusive = true;
    std::thread other([&] {
        second_shared = mutex_space_try_lock(s.space, MUTEX_MODE_SHARED, &key);
        exclusive = mutex_space_try_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
    });
    other.join();
    EXPECT_TRUE(second_shared);
    EXPECT_FALSE(exclusive);
    // One reference for each shared holder; the refused exclusive attempt adds none.
    EXPECT_EQ(s.count(key), 2);
    // The exclusive lock waits for both shared holders.
    std::atomic<bool> locked{false};
    std::thread writer([&] {
        mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
        locked.store(true);
        mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
    });
    mutex_space_unlock(s.space, MUTEX_MODE_SHARED, &key);
    // Holds whether or not the writer has reached its lock call yet, because the remaining shared
    // hold keeps it out either way.
    EXPECT_FALSE(locked.load()) << "one shared holder is left";
    mutex_space_unlock(s.space, MUTEX_MODE_SHARED, &key);
    writer.join();
    EXPECT_TRUE(locked.load());
}

// Many threads over a few keys, with sweeps running among them: each key's counter is only
// changed by its holder, and every record comes back.
TEST(MutexSpace, ManyThreadsManyKeys) {
    for (uint32_t kind : {MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED}) {
        Space s(kind, 4);
        constexpr uint32_t kKeys = 37;
        std::vector<uint64_t> counters(kKeys, 0);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                // A separate seed per thread (1, 7920, 15839 and so on) gives each its own key
                // sequence, the same in each run.
                uint32_t state = t * 7919 + 1;
                for (int i = 0; i < 3000; ++i) {
                    state = state * 1103515245 + 12345;
                    // The low bits of a generator like this repeat after short periods, so they
                    // are shifted out before the remainder is taken.
                    const uint32_t key = (state >> 8) % kKeys;
                    if (i % 3 == 0) {
                        // A refused attempt holds nothing, so the round ends here without counting
                        // or unlocking.
                        if (!mutex_space_try_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key)) continue;
                    } else {
                        mutex_space_lock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
                    }
                    ++counters[key];
                    mutex_space_unlock(s.space, MUTEX_MODE_EXCLUSIVE, &key);
                }
            });
        }
        for (auto &t : threads) t.join();
        uint64_t total = 0;
        for (uint64_t c : counters) total += c;
        // In 3000 rounds a thread makes 1000 attempts that may be refused and 2000 blocking locks
        // that always count. Six threads therefore reach at least 12000, and the strict comparison
        // also asks for at least one successful attempt.
        EXPECT_GT(total, 6u * 2000u);
        // Either 0, a record waiting for a sweep, or -1, a key already swept, is fine; a positive
        // count would be a reference that was never given back.
        for (uint32_t key = 0; key < kKeys; ++key) EXPECT_LE(s.count(key), 0) << key;
        // 104 is the expected 4 plus the 100 extra records. As a lower bound it catches lost
        // records but would let added ones pass.
        EXPECT_GE(s.keys() + s.pooled(), 104u) << "records only move between the table and the pool";
    }
}

TEST(MutexSpace, KeySizeAndKindChecks) {
    mutex_space_t *four = mutex_space_create("four", 4, 1, TRM_MUTEX_LEVEL_ANY, MUTEX_SPACE_PLAIN);
    ASSERT_NE(four, nullptr);
    EXPECT_TRUE(mutex_space_add_records(four, 5));
    // 1 expected key + 100 extra + the 5 just added.
    EXPECT_EQ(object_pool_count(four->pool), 106u);
    mutex_space_destroy(four);
    // Has to exist before the two refused creations below, whose messages it collects. The list is
    // compared whole and in order, so an additional message would fail too.
    RecordingHandler recorder;
    EXPECT_EQ(mutex_space_create("three", 3, 1, TRM_MUTEX_LEVEL_ANY, MUTEX_SPACE_PLAIN), nullptr);
    EXPECT_EQ(mutex_space_create("kind", 4, 1, TRM_MUTEX_LEVEL_ANY, 2), nullptr);
    EXPECT_EQ(RecordingHandler::messages(),
              (std::vector<std::string>{"Lockname_size must be at least 4.", "Unknown mutex space kind."}));
}

}  // namespace
