// Hash tables: inserts and lookups per second at load 0.75, for both kinds, with 8-byte keys
// and 8-byte data. The table's limit is the key count, so the last insert leaves the load at
// the design figure (capacity = limit / 0.75) without a rebuild.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <random>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/hash_table.h"

namespace {

std::vector<uint64_t> random_keys(uint64_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> keys(n);
    for (uint64_t &k : keys) k = random();
    return keys;
}

void BM_Insert(benchmark::State &state, uint32_t kind) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::vector<uint64_t> keys = random_keys(n, 1);
    for (auto _ : state) {
        hash_table_t *t = hash_table_create(kind, n, 8, 8);
        for (uint64_t &k : keys) hash_table_insert(t, &k, &k);
        benchmark::DoNotOptimize(hash_table_get_count(t));
        state.PauseTiming();
        state.counters["load"] = static_cast<double>(hash_table_get_count(t)) / static_cast<double>(hash_table_get_capacity(t));
        hash_table_destroy(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Half of the lookups hit, half miss.
void BM_Lookup(benchmark::State &state, uint32_t kind) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::vector<uint64_t> keys = random_keys(n, 1);
    std::vector<uint64_t> misses = random_keys(n, 2);
    hash_table_t *t = hash_table_create(kind, n, 8, 8);
    for (uint64_t &k : keys) hash_table_insert(t, &k, &k);
    state.counters["load"] = static_cast<double>(hash_table_get_count(t)) / static_cast<double>(hash_table_get_capacity(t));
    uint64_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        const uint64_t &k = (i & 1) ? misses[(i >> 1) % n] : keys[(i >> 1) % n];
        found += hash_table_find(t, &k) != nullptr;
        ++i;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
    hash_table_destroy(t);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Insert, linear, HASH_TABLE_LINEAR)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Insert, prime, HASH_TABLE_PRIME)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Lookup, linear, HASH_TABLE_LINEAR)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Lookup, prime, HASH_TABLE_PRIME)->Arg(1 << 10)->Arg(1 << 20);

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    es_finalise();
    return 0;
}
