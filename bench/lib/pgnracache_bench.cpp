// pgnracache_bench: bytes per second through the write-behind and read-ahead caches with
// callbacks that move nothing themselves, so the figures are the caches' own cost (one
// memcpy per byte, nothing else). The "allocs" counter is heap allocations per iteration,
// counted over the whole process (bench/alloc_count.h): it must be 0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/alloc_count.h"
#include "inc/common/pgnracache.h"

namespace {

using kestran::bench::allocations;

constexpr uint64_t MiB = 1024 * 1024;

int sink_write(const void *buffer, uint64_t, uint64_t length, void *user) {
    benchmark::DoNotOptimize(buffer);
    *static_cast<uint64_t *>(user) += length;
    return 0;
}

int source_read(void *buffer, uint64_t offset, uint64_t length, void *user, uint64_t *bytes_read) {
    benchmark::DoNotOptimize(buffer);
    const uint64_t size = *static_cast<uint64_t *>(user);
    *bytes_read = offset >= size ? 0 : std::min(length, size - offset);
    return 0;
}

// Sequential writes of range(0) bytes into a 16 MiB write-behind cache.
void WriteBehindSequential(benchmark::State &state) {
    const uint64_t write_size = static_cast<uint64_t>(state.range(0));
    auto *written = static_cast<uint64_t *>(std::calloc(1, sizeof(uint64_t)));
    write_behind_cache_t *cache = nullptr;
    if (write_behind_cache_create_gp(16 * MiB, sink_write, written, &cache) != 0) std::abort();
    std::memset(cache->buffer, 0, cache->capacity);   // fault the pages in before timing
    std::vector<uint8_t> data(write_size, 0x5A);
    uint64_t offset = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        if (write_behind_cache_write_gp(cache, data.data(), offset, write_size) != 0) std::abort();
        offset += write_size;
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(offset));
    write_behind_cache_free_gp(cache);
}
BENCHMARK(WriteBehindSequential)->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->Arg(4 << 20);

// Sequential reads of range(0) bytes through a 16 MiB read-ahead cache over a 1 GiB file.
void ReadAheadSequential(benchmark::State &state) {
    const uint64_t read_size = static_cast<uint64_t>(state.range(0));
    auto *size = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t)));
    *size = 1024 * MiB;
    read_ahead_cache_t *cache = nullptr;
    if (read_ahead_cache_create_gp(16 * MiB, source_read, size, &cache) != 0) std::abort();
    std::memset(cache->buffer, 0x5A, cache->capacity);   // real pages, not the shared zero page
    std::vector<uint8_t> out(read_size);
    uint64_t offset = 0, total = 0;
    const uint64_t before = allocations();
    for (auto _ : state) {
        uint64_t got = 0;
        if (read_ahead_cache_read_gp(cache, out.data(), offset, read_size, &got) != 0) std::abort();
        total += got;
        offset = got == read_size ? offset + got : 0;   // wrap at the end of the file
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(total));
    read_ahead_cache_free_gp(cache);
}
BENCHMARK(ReadAheadSequential)->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
