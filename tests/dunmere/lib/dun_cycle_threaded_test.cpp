// Sifts of different cycles on several threads share the index's random generator: its draws
// are serialised (ThreadSanitizer would see a race on the generator otherwise).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dunmere/lib/dun_cycle.h"
#include "lib_trelmoor_c/trm_random.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"

namespace dunmere_test {
namespace {

TEST(CycleSiftThreads, RandomSiftsShareOneGenerator) {
    Settings settings = cycle_settings(31);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexSiftMethod_, DUN_CYCLE_SIFT_RANDOM);
    trm_random_t random;
    trm_random_initialise(&random, 42);
    constexpr int kThreads = 4;
    std::vector<Cycle> cycles;
    for (int t = 0; t < kThreads; ++t) {
        cycles.emplace_back(dun_cycle_create(settings.get()));
        for (uint32_t i = 1; i <= 600; ++i) dun_cycle_insert(cycles.back().get(), nullptr, i, uint64_t{i} * 7919 + t);
    }
    // Sized before the threads start: each thread writes only its own element, so the counts need
    // no lock.
    std::vector<uint64_t> removed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, since the loop changes it while earlier threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                bool sifted = false;
                removed[t] += dun_cycle_sift(cycles[t].get(), nullptr, settings.get(), &random, &sifted);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(removed[t] + dun_cycle_get_entry_count(cycles[t].get()), 600u);
        // Five halvings leave about 600 / 32, or 19 entries, so about 581 are removed. The seed is
        // fixed but the order in which threads draw isn't, so the counts can vary between runs and
        // the bound of 500 leaves room for that.
        EXPECT_GT(removed[t], 500u) << "five rounds of about half each";
    }
    trm_random_finalise(&random);
}

}  // namespace
}  // namespace dunmere_test
