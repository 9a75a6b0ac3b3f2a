// The blocklet index's cycles per cache mode (a program printing figures):
// - inserts/s into one default cycle (1023 buckets) up to its split threshold, and lookups/s of
//   keys it holds (hits) and of keys it does not (misses), warm, on one core;
// - the memory an entry costs in each mode at the lowest and the highest split threshold;
// - the Bloom filter's false-positive rate at the split threshold, and its bits per key.
// Usage: dun_cycle_cache_bench [directory]   (default: /dev/shm when writable, else the
// temporary directory). Pin it to one core: taskset -c 1 dun_cycle_cache_bench
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_bitmap.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cluster holds the blocklet when it is the one the key was inserted with.
errstack_t *bench_match(void *, log_t *, const void *hash, uint32_t cluster, bool *match) {
    *match = cluster == static_cast<uint32_t>(*static_cast<const uint64_t *>(hash) >> 40) + 1;
    // Null means that no error occurred; the answer itself is in *match.
    return nullptr;
}

// The top 24 bits of the key plus one, so the result lies in 1 to 16777216 and is never 0: the key
// 5 << 40 gives 6. bench_match repeats the formula, and the two must stay equal or stored keys
// would be reported as not matching.
uint32_t bench_cluster(uint64_t key) { return static_cast<uint32_t>(key >> 40) + 1; }

// A disk array holding one newly created cycle, for the run of a single mode. It owns the array
// and the statistics but only borrows the settings, which must outlive it.
struct Index {
    Index(const dun_settings_t *settings, const std::string &dir) : settings(settings) {
        bool created = false;
        dun_bench_check(dun_wrapper_disk_array_open(statistics, nullptr, &array, nullptr, (dir + "/index_data").c_str(), ".dat", 1,
                                          1, static_cast<uint32_t>(dun_index_cycle_byte_size(settings)), 0, false,
                                          &created),
              "open");
        // Every Index opens the same path, so a new cycle is written each time to give the cache
        // entry a fresh start. The copy in memory is not needed after the write.
        dun_cycle_t *cycle = dun_cycle_create(settings);
        dun_bench_check(dun_cycle_write(array, nullptr, statistics, cycle), "write");
        dun_cycle_destroy(cycle);
    }
    ~Index() {
        dun_bench_check(dun_wrapper_disk_array_close(nullptr, nullptr, array), "close");
        dun_statistics_destroy(statistics);
    }
    const dun_settings_t *settings;
    // Default initialisers run before the constructor body, so the statistics already exist when
    // the open call there uses them.
    dun_statistics_t *statistics = dun_statistics_create();
    trm_disk_array_t *array = nullptr;
};

// Indexed by mode number, so the order must match the DUN_INDEX_CACHE_ constants; main counts
// through all five.
const char *const kModeNames[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};

// Times one mode: all keys are inserted, then looked up as hits, then the absent keys as misses,
// and last the memory is read while the entry is still full. Each call has its own Index and
// entry, so the modes do not share state.
void bench_mode(const dun_settings_t *settings, const std::string &dir, uint32_t mode, uint64_t threshold,
                const std::vector<uint64_t> &keys, const std::vector<uint64_t> &absent) {
    Index index(settings, dir);
    dun_cycle_cache_t *entry = dun_cycle_cache_create(mode, 0, 0, threshold);
    alignas(512) uint8_t bucket[DUN_CYCLE_BUCKET_SIZE] = {};
    dun_cycle_lookup_record_t record{0, 0};
    // Loaded before the clock starts, so that the first insert is not charged for it.
    dun_bench_check(dun_cycle_cache_ensure_loaded(entry, nullptr, settings, index.statistics, nullptr, index.array, nullptr), "load");

    Clock::time_point start = Clock::now();
    for (uint64_t key : keys) {
        dun_bench_check(dun_cycle_cache_insert(entry, nullptr, settings, index.statistics, nullptr, index.array, bench_cluster(key),
                                     key, bucket),
              "insert");
    }
    const double inserts = static_cast<double>(keys.size()) / seconds_since(start);

    auto lookups = [&](const std::vector<uint64_t> &which, bool expect) {
        // Disk and Extended make one pass, the other modes ten. The rate allows for this: 200000
        // absent keys in ten rounds count as 2000000 lookups.
        const int rounds = mode == DUN_INDEX_CACHE_DISK || mode == DUN_INDEX_CACHE_EXTENDED ? 1 : 10;
        uint64_t wrong = 0;
        Clock::time_point from = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (uint64_t key : which) {
                bool found = false;
                uint32_t cluster = 0;
                // The key is passed twice, by address as the hash and by value as the key to look
                // up. bench_match reads the 64 bits back through that address to work out the
                // expected cluster.
                dun_bench_check(dun_cycle_cache_lookup(entry, nullptr, settings, index.statistics, nullptr, index.array, nullptr,
                                             &key, key, &bench_match, nullptr, &found, &cluster, &record, bucket),
                      "lookup");
                // A stored key not found and an absent key found both count as wrong. They are
                // reported after the rate is taken, so the printing is not timed.
                wrong += found != expect ? 1 : 0;
            }
        }
        const double rate = static_cast<double>(which.size()) * rounds / seconds_since(from);
        if (wrong != 0) fprintf(stderr, "  %s: %lu wrong answers\n", kModeNames[mode], static_cast<unsigned long>(wrong));
        return rate;
    };
    const double hits = lookups(keys, true);
    const double misses = lookups(absent, false);
    dun_cycle_cache_memory_t usage{};
    dun_cycle_cache_add_memory_usage(entry, &usage);
    printf("%-9s %12.0f %12.0f %12.0f %10.1f\n", kModeNames[mode], inserts, hits, misses,
           static_cast<double>(usage.overall) / static_cast<double>(keys.size()));
    if (mode == DUN_INDEX_CACHE_HYBRID) {
        printf("          Hybrid per cycle: Bloom filter %lu bytes, write cache %lu bytes, entry and state 72 bytes\n",
               static_cast<unsigned long>(usage.bitmaps), static_cast<unsigned long>(usage.write_caches));
    }
    dun_cycle_cache_destroy(entry);
}

// Memory per entry of a cycle holding n entries, per mode, without timing.
void memory_at(const dun_settings_t *settings, const std::string &dir, uint64_t n, uint64_t threshold) {
    // Seeded with n, so every run of the program draws the same keys. The generator carries on
    // from mode to mode: the modes hold different keys but the same number of them.
    std::mt19937_64 random(n);
    printf("  %5.1f %% full (%6lu entries):", 100.0 * static_cast<double>(n) / static_cast<double>(dun_index_cycle_capacity(settings)),
           static_cast<unsigned long>(n));
    for (uint32_t mode : {DUN_INDEX_CACHE_HYBRID, DUN_INDEX_CACHE_MEMORY, DUN_INDEX_CACHE_COMPACT}) {
        Index index(settings, dir);
        dun_cycle_cache_t *entry = dun_cycle_cache_create(mode, 0, 0, threshold);
        alignas(512) uint8_t bucket[DUN_CYCLE_BUCKET_SIZE] = {};
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t key = random();
            dun_bench_check(dun_cycle_cache_insert(entry, nullptr, settings, index.statistics, nullptr, index.array,
                                         bench_cluster(key), key, bucket),
                  "insert");
        }
        dun_cycle_cache_memory_t usage{};
        dun_cycle_cache_add_memory_usage(entry, &usage);
        printf("  %s %.1f B", kModeNames[mode], static_cast<double>(usage.overall) / static_cast<double>(n));
        dun_cycle_cache_destroy(entry);
    }
    printf("\n");
}

void bloom_false_positives(const dun_settings_t *settings, uint64_t threshold) {
    dun_bitmap_t filter;
    dun_bitmap_initialise(&filter, settings, threshold);
    std::mt19937_64 random(threshold);
    for (uint64_t i = 0; i < threshold; ++i) dun_bitmap_set(&filter, random());
    // The probes continue the sequence that filled the filter. Among random 64-bit values a repeat
    // is so unlikely that each probe that passes is taken as a false positive: 40000 of the
    // 4000000 would print 1.0000 %.
    constexpr uint64_t kProbes = 4000000;
    uint64_t passed = 0;
    for (uint64_t i = 0; i < kProbes; ++i) passed += dun_bitmap_test(&filter, random()) ? 1 : 0;
    printf("  threshold %6lu entries: %6u bytes, %.2f bits per key, %u bits set per key, false positives %.4f %%\n",
           static_cast<unsigned long>(threshold), filter.bits_per_run / 8,
           static_cast<double>(filter.bits_per_run) / static_cast<double>(threshold), filter.bits_per_key,
           100.0 * static_cast<double>(passed) / kProbes);
    dun_bitmap_finalise(&filter);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    std::string base = argc > 1 ? argv[1] : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    // Must come before the TempDir is built, because the environment is the only way base can
    // reach it. With an empty base TMPDIR stays as it was.
    if (!base.empty()) setenv("TMPDIR", base.c_str(), 1);
    kestran::test::TempDir dir("dun-cycle-bench");

    dun_settings_t *settings = dun_settings_create();
    const uint64_t capacity = dun_index_cycle_capacity(settings);
    // Multiplying before dividing keeps the precision of the integer arithmetic: a capacity of 130
    // gives 5850 / 100 = 58, where dividing first would give 45.
    const uint64_t low = 45 * capacity / 100;
    const uint64_t high = 90 * capacity / 100;

    // The fixed seed gives the same keys on every run. The absent keys come from the same
    // generator further on, so a clash with a stored key is practically ruled out.
    std::mt19937_64 random(51);
    std::vector<uint64_t> keys(high);
    for (uint64_t &key : keys) key = random();
    std::vector<uint64_t> absent(200000);
    for (uint64_t &key : absent) key = random();

    printf("One cycle of %lu entries (1023 buckets), filled to its highest split threshold (%lu entries),\n"
           "then looked up warm; per second on one core.\n",
           static_cast<unsigned long>(capacity), static_cast<unsigned long>(high));
    printf("%-9s %12s %12s %12s %10s\n", "mode", "inserts/s", "hits/s", "misses/s", "B/entry");
    // All modes get the same keys and the same threshold, so the rows can be compared.
    for (uint32_t mode = 0; mode <= 4; ++mode) bench_mode(settings, dir.path(), mode, high, keys, absent);

    printf("\nMemory per entry at the split thresholds (entry record, state, filter and write cache):\n");
    // The number of entries is also the threshold, so each entry is measured just as full as the
    // threshold it was created for.
    memory_at(settings, dir.path(), low, low);
    memory_at(settings, dir.path(), high, high);

    printf("\nBloom filter (BitmapSize_ 55296, 9 bits per key) filled to its cycle's split threshold:\n");
    bloom_false_positives(settings, low);
    bloom_false_positives(settings, high);
    dun_settings_destroy(settings);
    trm_metrics_finalise();
    return 0;
}
