// Cluster numbers (a program printing figures):
// - cheap flag queries per second on cached runs of the cluster table;
// - dun_cluster_table_find_best_run over a flag file of 10^7 clusters, answered from the
//   stored per-run counts (runs read during the search are reported);
// - cluster numbers handed out per second by the allocator: never-used numbers, and numbers
//   kept and handed out again.
// Usage: dun_cluster_numbers_bench [directory]   (default: the temporary directory)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster_allocator.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A null error means success. Anything else is printed with its label and ends the program with
// status 1, so callers go on without checking.
void numbers_bench_require(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    fprintf(stderr, "%s failed: %s\n", what, es_text(error, 0));
    exit(1);
}

void bench_cheap_queries(dun_cluster_table_t *table) {
    // Two runs of two flags cached (pinned), a few bits set; the queries alternate flags.
    for (uint8_t flag : {1, 2}) {
        // 7936 clusters are two runs of 3968. Pinning keeps them in memory, so the timed queries
        // never wait for a read.
        numbers_bench_require(dun_cluster_table_pin_range(table, 1, 7936, flag, 1), "pin");
        // Sets 2646 of the 7936 flags, so the share answered set should print as about 0.33.
        for (uint32_t c = 1; c <= 7936; c += 3) {
            numbers_bench_require(
                dun_cluster_table_set_state(table, c, flag, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT), "set");
        }
    }
    const uint64_t n = 20000000;
    uint64_t set = 0;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        // The multiplication scatters the queries so that neighbours in time are not neighbours in
        // the table. The product is computed in 64 bits and cannot overflow for this n, and the
        // result stays within 1 to 7936, the pinned range: i = 0 gives cluster 1, i = 1 gives
        // 2482.
        const uint32_t cluster = 1 + static_cast<uint32_t>((i * 2654435761u) % 7936);
        // Adding up the answers and printing their share keeps the calls from being dropped as
        // unused work.
        set += static_cast<uint64_t>(dun_cluster_table_get_state_cheap(table, cluster, (i & 1) ? 1 : 2, 0));
    }
    const double s = seconds_since(start);
    printf("cheap queries on cached runs: %.1f M/s (%.2f answered set)\n", n / s / 1e6,
           static_cast<double>(set) / static_cast<double>(n));
    for (uint8_t flag : {1, 2}) numbers_bench_require(dun_cluster_table_pin_range(table, 1, 7936, flag, 0), "unpin");
}

void bench_best_run(dun_cluster_table_t *table, dun_statistics_t *statistics) {
    const uint32_t clusters = 10000000;
    // About four set bits per run; the stored counts answer every run.
    for (uint32_t c = 1; c <= clusters; c += 997) {
        numbers_bench_require(dun_cluster_table_set_state(table, c, 1, 1, DUN_CLUSTER_TABLE_UPDATE_SILENT), "set");
    }
    // Flushing comes first because only clean runs are released. The search then starts without
    // them in memory, and the read count taken next shows whether it had to fetch any.
    numbers_bench_require(dun_cluster_table_flush(table), "flush");
    dun_cluster_table_release_clean(table);
    const int64_t reads = dun_statistics_get(statistics, DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
    const int rounds = 20;
    uint32_t first = 0, count = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        numbers_bench_require(dun_cluster_table_find_best_run(table, nullptr, 1, 0, &first, &count), "best run");
    }
    const double s = seconds_since(start) / rounds;
    // The number of runs is rounded up: 10000000 clusters make 2521 runs, the last one partly
    // used.
    printf("find_best_run over %u clusters (%u runs): %.2f ms, best run at %u with %u clear; runs read: %lld\n",
           clusters, (clusters + 3967) / 3968, s * 1e3, first, count,
           static_cast<long long>(dun_statistics_get(statistics, DUN_STAT_CLUSTER_TABLE_DISK_READ_COUNT) - reads));
}

// The first phase marks each number full before giving it up, so every batch needs new numbers.
// The second releases 16 numbers as kept and asks for 16 again, over and over.
void bench_allocator(dun_cluster_table_t *table, dun_settings_t *settings) {
    dun_cluster_allocator_t *allocator = nullptr;
    numbers_bench_require(dun_cluster_allocator_create(&allocator, table, nullptr, nullptr, settings), "allocator");
    array_t *numbers = array_create(sizeof(uint32_t));
    const uint32_t batches = 2000, per_batch = 16;
    uint32_t fill = 0;
    auto start = Clock::now();
    for (uint32_t b = 0; b < batches; ++b) {
        numbers_bench_require(dun_cluster_allocator_allocate(allocator, per_batch, &fill, numbers), "allocate");
        for (uint64_t i = 0; i < array_get_length(numbers); ++i) {
            uint32_t c = 0;
            memcpy(&c, array_get_element(numbers, i), sizeof(c));
            // Must happen before the release, or the number could come back in a later batch and
            // would no longer count as never used.
            numbers_bench_require(dun_cluster_allocator_set_reusable(allocator, c, 0, DUN_CLUSTER_TABLE_UPDATE_SILENT),
                                  "mark");
        }
        dun_cluster_allocator_release(allocator, 0, numbers, 0);
        // Cleared only after the release has read it, and before the next allocation fills it
        // again.
        array_clear(numbers);
    }
    double s = seconds_since(start);
    printf("allocator, never-used numbers (batches of %u, each marked full): %.0f numbers/s\n", per_batch,
           batches * per_batch / s);

    // Taken outside the timing so that the first round already has a batch to release.
    numbers_bench_require(dun_cluster_allocator_allocate(allocator, per_batch, &fill, numbers), "allocate");
    const uint32_t rounds = 200000;
    start = Clock::now();
    for (uint32_t r = 0; r < rounds; ++r) {
        // The last argument is 1 here and 0 elsewhere: it asks the allocator to keep the numbers
        // for handing out again.
        dun_cluster_allocator_release(allocator, 0, numbers, 1);
        array_clear(numbers);
        numbers_bench_require(dun_cluster_allocator_allocate(allocator, per_batch, &fill, numbers), "allocate");
    }
    s = seconds_since(start);
    printf("allocator, kept numbers handed out again: %.0f numbers/s\n", rounds * per_batch / s);
    // The final batch goes back without being kept, before the array and the allocator are
    // destroyed.
    dun_cluster_allocator_release(allocator, 0, numbers, 0);
    array_destroy(numbers);
    dun_cluster_allocator_destroy(allocator);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    kestran::test::TempDir scratch("dun-cluster-numbers-bench");
    // The trailing slash is needed because further names are simply appended: /tmp/x becomes
    // /tmp/x/ and then /tmp/x/fresh/.
    const std::string pool = (argc > 1 ? std::string(argv[1]) : scratch.path()) + "/";
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    dun_statistics_t *statistics = dun_statistics_create();
    dun_cluster_table_t *table = nullptr;
    numbers_bench_require(
        dun_cluster_table_open(&table, statistics, nullptr, pool.c_str(), settings, states, true, 0), "open");
    bench_cheap_queries(table);
    bench_best_run(table, statistics);
    // Closed before the pointer is reused for the second table.
    numbers_bench_require(dun_cluster_table_destroy(table), "close");

    // The allocator gets a table in a directory of its own, so the flags set by the two earlier
    // benchmarks cannot affect which numbers it hands out.
    const std::string fresh = pool + "fresh/";
    numbers_bench_require(
        dun_cluster_table_open(&table, statistics, nullptr, fresh.c_str(), settings, states, true, 0), "open");
    bench_allocator(table, settings);
    numbers_bench_require(dun_cluster_table_destroy(table), "close");
    // Both tables were opened with these three objects, so they are destroyed only after the
    // second table is closed.
    dun_statistics_destroy(statistics);
    dun_states_destroy(states);
    dun_settings_destroy(settings);
    return 0;
}
