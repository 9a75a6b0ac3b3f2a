// The blocklet index (a program printing figures): for an index of N entries (default cycles,
// IndexMinSize large enough that no split is needed) in the Memory, Hybrid and Disk modes:
// - inserts/s on one thread;
// - lookups/s of keys it holds (hits) and of keys it does not (misses), on 1 and 4 threads;
// - memory per entry from dun_index_get_memory_statistics (Memory mode);
// - the time to close (save) and open again, and the threaded load in GB/s of cycles.
// Usage: dun_index_bench [memory] [entries...]   (default 1000000 10000000; "memory": the
// Memory mode only; files on /dev/shm when it is writable). Pin it: taskset -c 2-5
// dun_index_bench memory 50000000
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_load.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double index_bench_seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the top 24 bits of the key and adds 1, so the result lies between 1 and 16777216 and is
// never 0. A key below 2^40 gives 1; a key of 5 * 2^40 gives 6.
uint32_t index_bench_cluster(uint64_t key) { return static_cast<uint32_t>(key >> 40) + 1; }

// Called by the index during a lookup to ask whether an entry's cluster belongs to the key. The
// cluster is recomputed from the key, so no table of the inserted entries has to be kept and read
// during the measurement.
errstack_t *index_bench_match(void *, log_t *, const void *hash, uint32_t cluster, bool *match) {
    *match = cluster == index_bench_cluster(*static_cast<const uint64_t *>(hash));
    return nullptr;
}

// The i-th key of a run: a fixed mix, so that hits can be drawn again without a table.
uint64_t index_bench_key(uint64_t i, uint64_t salt) {
    // Multiplying by an odd number and these xor-shifts can all be undone modulo 2^64, so under
    // one salt different i give different keys. The inserts use salt 0 and the absent keys salt 1.
    // For i = 0 and salt 0 the key is 0.
    uint64_t z = i * 0x9E3779B97F4A7C15ull + salt;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Owns the statistics, the states and the open index, but only borrows the settings, which must
// outlive it. Copying is deleted because two copies would destroy the same objects.
struct IndexBench {
    IndexBench(dun_settings_t *settings, std::string directory, uint32_t mode)
        : settings(settings), directory(std::move(directory)), mode(mode) {}
    IndexBench(const IndexBench &) = delete;
    IndexBench &operator=(const IndexBench &) = delete;

    dun_settings_t *settings;
    std::string directory;
    uint32_t mode;
    dun_statistics_t *statistics = dun_statistics_create();
    dun_states_t *states = dun_states_create();
    dun_index_t *index = nullptr;

    // Called again after close on the same directory, it finds the files saved there. It must not
    // be called while an index is open, as the pointer would be overwritten. Whether the index was
    // recreated is not looked at.
    void open(uint64_t bytes) {
        dun_bench_check(dun_index_create(&index, statistics, states, directory.c_str(), settings, mode), "create");
        bool recreated = false;
        dun_bench_check(dun_index_open(index, nullptr, bytes, &recreated, nullptr), "open");
    }
    void close() {
        dun_bench_check(dun_index_close(index, nullptr), "close");
        // Cleared so that the destructor does not close the index a second time.
        index = nullptr;
    }
    ~IndexBench() {
        // The index was created with the states and the statistics, so it is closed before they
        // are destroyed.
        if (index != nullptr) close();
        dun_states_destroy(states);
        dun_statistics_destroy(statistics);
    }
};

// Lookups of keys [0, n) salted by `salt` on `threads` threads; lookups per second.
double index_bench_lookups(dun_index_t *index, uint64_t n, uint64_t salt, uint32_t threads, uint64_t per_thread,
                           uint64_t *hits) {
    std::atomic<uint64_t> found_total{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // The fixed seed makes every run draw the same keys, and thread 0 of the four-thread
            // run repeats the draws of the one-thread run. Drawing the key is part of the time
            // measured.
            std::mt19937_64 pick(t + 1);
            uint64_t found_here = 0;
            for (uint64_t i = 0; i < per_thread; ++i) {
                const uint64_t key = index_bench_key(pick() % n, salt);
                dun_cycle_lock_t lock;
                // A new, zeroed lock is used for each key. It is taken before the lookup, passed
                // to it, and released after the result has been copied into found and cluster.
                memset(static_cast<void *>(&lock), 0, sizeof lock);
                dun_index_lock_hash_stable(index, nullptr, &key, &lock);
                bool found = false;
                uint32_t cluster = 0;
                dun_bench_check(dun_index_lookup(index, nullptr, nullptr, &lock, &key, index_bench_match, nullptr,
                                                   &found, &cluster),
                                  "lookup");
                dun_index_unlock(index, nullptr, &lock);
                found_here += found ? 1 : 0;
            }
            // Threads count locally and add once at the end, so the shared counter does not slow
            // the loop.
            found_total.fetch_add(found_here);
        });
    }
    for (std::thread &worker : workers) worker.join();
    *hits = found_total.load();
    return static_cast<double>(per_thread) * threads / index_bench_seconds(start);
}

void index_bench_run(dun_settings_t *settings, uint64_t n, uint32_t mode) {
    // Declared before bench and so destroyed after it: the index is closed while its directory
    // still exists.
    kestran::test::TempDir dir("dun-index-bench");
    IndexBench bench{settings, dir.path() + "/index/", mode};
    // Cycles filled to about half their capacity: no split while inserting.
    const uint64_t cycle_bytes = dun_index_cycle_byte_size(settings);
    const uint64_t per_cycle = dun_index_cycle_capacity(settings) / 2;
    // Rounded up, so the last, partly filled cycle counts too. With 500 entries per cycle, 1000001
    // entries need 2001 cycles.
    uint64_t cycles = (n + per_cycle - 1) / per_cycle;
    cycles = cycles < 1 ? 1 : cycles;
    // Set before the open, and to the same size as the open is given. The settings object is
    // shared by all runs, so each run replaces the value of the one before.
    dun_settings_set_integer(settings, DUN_SETTING_IndexMinSize, static_cast<int64_t>(cycles * cycle_bytes));
    bench.open(cycles * cycle_bytes);

    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t key = index_bench_key(i, 0);
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_hash_stable(bench.index, nullptr, &key, &lock);
        dun_bench_check(dun_index_insert(bench.index, nullptr, &lock, index_bench_cluster(key), &key), "insert");
        dun_index_unlock(bench.index, nullptr, &lock);
    }
    const double inserts = static_cast<double>(n) / index_bench_seconds(start);
    // The count is per thread, so the four-thread runs make four times as many lookups. The Hybrid
    // and Disk modes get a fifth of the Memory mode's.
    const uint64_t probes = mode == DUN_INDEX_CACHE_MEMORY ? 2000000 : 400000;
    uint64_t hits = 0;
    uint64_t misses = 0;
    // Each call overwrites the count it is given, so hits and misses end up holding the
    // four-thread results, which the check below compares with 4 * probes and 0. In Memory mode
    // that is 8000000 hits.
    const double hit1 = index_bench_lookups(bench.index, n, 0, 1, probes, &hits);
    const double hit4 = index_bench_lookups(bench.index, n, 0, 4, probes, &hits);
    const double miss1 = index_bench_lookups(bench.index, n, 1, 1, probes, &misses);
    const double miss4 = index_bench_lookups(bench.index, n, 1, 4, probes, &misses);
    uint64_t table[DUN_MEMORY_TABLE_WORDS] = {};
    dun_index_get_memory_statistics(bench.index, table);
    const uint64_t memory = table[DUN_MEMORY_INDEX] + table[DUN_MEMORY_INDEX_BITMAPS] +
                            table[DUN_MEMORY_INDEX_WRITE_CACHES] + table[DUN_MEMORY_INDEX_CYCLE_BUFFERS];
    // Indexed by the mode's number, so the order must follow the values of the DUN_INDEX_CACHE
    // constants.
    const char *names[] = {"Disk", "Hybrid", "Memory"};
    printf("%-7s %11lu %6lu %12.0f %12.0f %12.0f %12.0f %12.0f %8.1f\n", names[mode], static_cast<unsigned long>(n),
           static_cast<unsigned long>(cycles), inserts, hit1, hit4, miss1, miss4,
           static_cast<double>(memory) / static_cast<double>(n));
    if (hits != 4 * probes || misses != 0) fprintf(stderr, "  (hits %lu, misses found %lu)\n",
                                                   static_cast<unsigned long>(hits), static_cast<unsigned long>(misses));
    // The other modes end here, and the destructor of bench closes their index.
    if (mode != DUN_INDEX_CACHE_MEMORY) return;

    // Close (save), open without loading, then the threaded load from the page cache.
    Clock::time_point at = Clock::now();
    bench.close();
    const double close_seconds = index_bench_seconds(at);
    // Set before the open, so that the open leaves the cycles unloaded and the load can be timed
    // by itself. It goes back to 0 afterwards because the next run uses the same settings.
    dun_settings_set_integer(settings, DUN_SETTING_IndexLoadBackground, 1);
    at = Clock::now();
    bench.open(cycles * cycle_bytes);
    const double open_seconds = index_bench_seconds(at);
    at = Clock::now();
    dun_bench_check(dun_index_load(bench.index, nullptr, nullptr, settings), "load");
    const double load_seconds = index_bench_seconds(at);
    dun_settings_set_integer(settings, DUN_SETTING_IndexLoadBackground, 0);
    printf("        close %.2f s, open %.3f s, load %.2f s (%.2f GB/s of cycles, 4 threads)\n", close_seconds,
           open_seconds, load_seconds, static_cast<double>(cycles * cycle_bytes) / load_seconds / 1e9);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    // Must come before the first run makes its temporary directory. Without a writable /dev/shm,
    // the TMPDIR already in the environment stays in force.
    if (!base.empty()) setenv("TMPDIR", base.c_str(), 1);
    std::vector<uint64_t> sizes;
    bool memory_only = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "memory") == 0) {
            memory_only = true;
        } else {
            sizes.push_back(strtoull(argv[i], nullptr, 10));
        }
    }
    if (sizes.empty()) sizes = {1000000, 10000000};

    dun_settings_t *settings = dun_settings_create();
    // Without direct I/O the files go through the page cache, from which the load after reopening
    // is meant to read.
    dun_settings_set_integer(settings, DUN_SETTING_DirectIO, 0);
    printf("Default cycles (1023 buckets) filled to half; lookups of present keys (hits) and absent keys\n"
           "(misses), per second on 1 and 4 threads; memory per entry from the index's memory figures.\n");
    printf("%-7s %11s %6s %12s %12s %12s %12s %12s %8s\n", "mode", "entries", "cycles", "inserts/s", "hits/s 1t",
           "hits/s 4t", "misses/s 1t", "misses/s 4t", "B/entry");
    for (uint64_t n : sizes) {
        for (uint32_t mode : {DUN_INDEX_CACHE_MEMORY, DUN_INDEX_CACHE_HYBRID, DUN_INDEX_CACHE_DISK}) {
            if (memory_only && mode != DUN_INDEX_CACHE_MEMORY) continue;
            index_bench_run(settings, n, mode);
            // A run can take long, so its row is written out at once, even when the output goes to
            // a pipe or a file.
            fflush(stdout);
        }
    }
    dun_settings_destroy(settings);
    trm::kvparam::finalise();
    trm_metrics_finalise();
    return 0;
}
