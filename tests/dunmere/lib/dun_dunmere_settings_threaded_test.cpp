// Run-time settings updates while other threads read the settings in force, as the pool's
// objects do without a lock: every read sees the old value or the new one, and (under
// ThreadSanitizer) nothing is written under a reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_states.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace {

using dunmere_test::Error;

TEST(PoolSettingsUpdate, ReadersSeeWholeValuesWhileUpdatesRun) {
    dunmere_test::CrashDir dir{"dunmere-settings-update"};
    ASSERT_EQ(mkdir((dir / "admin").c_str(), 0700), 0);
    dun_dunmere_t *pool = dun_dunmere_create((dir.path() + "/").c_str());
    pool->states = dun_states_create();
    dunmere_test::Statistics statistics = dunmere_test::new_statistics();
    pool->statistics = statistics.get();

    // Two values of two run-time settings, and a setting that never changes.
    const int64_t disk[2] = {int64_t{1} << 30, (int64_t{1} << 40) + 12345};
    const int64_t throttle[2] = {100, 37};
    const int64_t body_cache = dun_dunmere_get_setting(pool, DUN_SETTING_ClusterBodyCacheSize);
    constexpr int kUpdates = 1000;
    constexpr int kReaders = 8;

    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            uint64_t n = 0;
            // At least a few reads each, however quickly the updates run.
            while (!done.load(std::memory_order_acquire) || n < 16) {
                const int64_t d = dun_dunmere_get_setting(pool, DUN_SETTING_MaxDisk);
                const int64_t t = dun_settings_get_integer(dun_dunmere_get_settings(pool),
                                                           DUN_SETTING_WorkQueueThrottlePercent);
                const int64_t b = dun_dunmere_get_setting(pool, DUN_SETTING_ClusterBodyCacheSize);
                const bool whole = (d == 0 || d == disk[0] || d == disk[1]) && (t == throttle[0] || t == throttle[1]) &&
                                   b == body_cache;
                if (!whole) torn.fetch_add(1);
                ++n;
            }
            reads.fetch_add(n);
        });
    }
    int failures = 0;
    for (int i = 0; i < kUpdates; ++i) {
        dun_settings_array_t *array = dun_settings_array_create();
        dun_settings_array_set_integer(array, DUN_SETTING_MaxDisk, disk[i % 2]);
        dun_settings_array_set_integer(array, DUN_SETTING_WorkQueueThrottlePercent, throttle[i % 2]);
        if (errstack_t *error = dun_dunmere_update_settings(pool, array, nullptr)) {
            es_destroy(error);
            ++failures;
        }
        dun_settings_array_destroy(array);
    }
    done.store(true, std::memory_order_release);
    for (std::thread &reader : readers) reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(reads.load(), uint64_t{kReaders} * 16);
    EXPECT_EQ(dun_dunmere_get_setting(pool, DUN_SETTING_MaxDisk), disk[(kUpdates - 1) % 2]);

    dun_states_destroy(pool->states);
    pool->states = nullptr;
    pool->statistics = nullptr;
    dun_dunmere_destroy(pool);
}

}  // namespace
