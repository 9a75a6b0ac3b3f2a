// Keyed lock spaces and the stable merge sort: lock/unlock pairs per second on 1, 4 and 16
// threads, each thread on keys of its own (distinct) or all on one key (shared), plus shared
// locks of one key in a shared-kind space; trm_merge_sort of 1 M 16-byte records beside
// std::stable_sort, as time per element.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/mutex_space.h"
#include "lib_trelmoor_c/trm_merge_sort.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

constexpr uint32_t kKeysPerThread = 64;

mutex_space_t *g_plain = nullptr;
mutex_space_t *g_shared = nullptr;

// Each thread cycles through 64 keys no other thread uses.
void BM_LockSpaceDistinctKeys(benchmark::State &state) {
    const uint32_t base = static_cast<uint32_t>(state.thread_index()) * kKeysPerThread;
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t key = base + (i++ % kKeysPerThread);
        mutex_space_lock(g_plain, MUTEX_MODE_EXCLUSIVE, &key);
        mutex_space_unlock(g_plain, MUTEX_MODE_EXCLUSIVE, &key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockSpaceDistinctKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Every thread on the one key: the key's lock is contended.
void BM_LockSpaceSharedKey(benchmark::State &state) {
    const uint32_t key = 0xFFFFFFFF;
    for (auto _ : state) {
        mutex_space_lock(g_plain, MUTEX_MODE_EXCLUSIVE, &key);
        mutex_space_unlock(g_plain, MUTEX_MODE_EXCLUSIVE, &key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockSpaceSharedKey)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Readers of one key in a shared-kind space: they may hold it together.
void BM_LockSpaceSharedKindReaders(benchmark::State &state) {
    const uint32_t key = 0xFFFFFFFE;
    for (auto _ : state) {
        mutex_space_lock(g_shared, MUTEX_MODE_SHARED, &key);
        mutex_space_unlock(g_shared, MUTEX_MODE_SHARED, &key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockSpaceSharedKindReaders)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

struct Record {
    uint64_t key;
    uint64_t payload;
};

int compare_records(const void *a, const void *b) {
    const uint64_t x = static_cast<const Record *>(a)->key;
    const uint64_t y = static_cast<const Record *>(b)->key;
    return (x > y) - (x < y);
}

// Keys with many repeats (one in 65,536), so that stability matters.
const std::vector<Record> &input() {
    static const std::vector<Record> records = [] {
        std::vector<Record> out(1 << 20);
        std::mt19937_64 random(20240105);
        for (size_t i = 0; i < out.size(); ++i) out[i] = {random() & 0xFFFF, i};
        return out;
    }();
    return records;
}

void report_per_element(benchmark::State &state, size_t n) {
    state.counters["per_element"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MergeSort16(benchmark::State &state) {
    std::vector<Record> work(input().size());
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(work.data(), input().data(), work.size() * sizeof(Record));
        state.ResumeTiming();
        trm_merge_sort(work.data(), work.size(), sizeof(Record), compare_records);
        benchmark::ClobberMemory();
    }
    report_per_element(state, work.size());
}
BENCHMARK(BM_MergeSort16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdStableSort16(benchmark::State &state) {
    std::vector<Record> work(input().size());
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(work.data(), input().data(), work.size() * sizeof(Record));
        state.ResumeTiming();
        std::stable_sort(work.begin(), work.end(), [](const Record &a, const Record &b) { return a.key < b.key; });
        benchmark::ClobberMemory();
    }
    report_per_element(state, work.size());
}
BENCHMARK(BM_StdStableSort16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same comparison made through a function pointer, as the foundation sort must call it.
void BM_StdStableSort16Indirect(benchmark::State &state) {
    std::vector<Record> work(input().size());
    int (*volatile compare)(const void *, const void *) = compare_records;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(work.data(), input().data(), work.size() * sizeof(Record));
        state.ResumeTiming();
        std::stable_sort(work.begin(), work.end(),
                         [compare](const Record &a, const Record &b) { return compare(&a, &b) < 0; });
        benchmark::ClobberMemory();
    }
    report_per_element(state, work.size());
}
BENCHMARK(BM_StdStableSort16Indirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    g_plain = mutex_space_create("bench", sizeof(uint32_t), 16 * kKeysPerThread + 1, TRM_MUTEX_LEVEL_ANY,
                                 MUTEX_SPACE_PLAIN);
    g_shared = mutex_space_create("bench shared", sizeof(uint32_t), 16, TRM_MUTEX_LEVEL_ANY, MUTEX_SPACE_SHARED);
    if (g_plain == nullptr || g_shared == nullptr) return 1;
    trelmoor_bench::run_benchmarks(argc, argv);
    mutex_space_destroy(g_shared);
    mutex_space_destroy(g_plain);
    return 0;
}
