// Lock figures: lock/unlock pairs per second of the named mutex uncontended (one thread, and
// eight threads each with a mutex of its own) and contended (eight threads on one mutex); the
// reader/writer mutex with eight readers and with eight writers; std::mutex for scale.
#include <benchmark/benchmark.h>

#include <mutex>
#include <stdio.h>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/mutex_shared.h"
#include "lib_trelmoor_c/trm_mutex.h"

namespace {

trm_mutex_t g_shared_mutex;
mutex_shared_t g_rw;
std::mutex g_std_mutex;
uint64_t g_guarded = 0;   // written under the lock, so the critical section is not empty

// Every thread on the one mutex: contended from two threads up.
void BM_MutexLockUnlock(benchmark::State &state) {
    for (auto _ : state) {
        trm_mutex_lock(&g_shared_mutex);
        ++g_guarded;
        trm_mutex_unlock(&g_shared_mutex);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

// Each thread on a mutex of its own: uncontended, in parallel.
void BM_MutexLockUnlockOwn(benchmark::State &state) {
    trm_mutex_t mutex;
    trm_mutex_initialise(&mutex, "bench own", TRM_MUTEX_LEVEL_ANY);
    uint64_t counter = 0;
    for (auto _ : state) {
        trm_mutex_lock(&mutex);
        ++counter;
        trm_mutex_unlock(&mutex);
    }
    benchmark::DoNotOptimize(counter);
    trm_mutex_finalise(&mutex);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexLockUnlockOwn)->Threads(8)->UseRealTime();

void BM_StdMutexLockUnlock(benchmark::State &state) {
    for (auto _ : state) {
        g_std_mutex.lock();
        ++g_guarded;
        g_std_mutex.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutexTryLockUnlock(benchmark::State &state) {
    uint64_t taken = 0;
    for (auto _ : state) {
        if (trm_mutex_try_lock(&g_shared_mutex)) {
            ++taken;
            trm_mutex_unlock(&g_shared_mutex);
        }
    }
    state.counters["taken"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexTryLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

// Readers pass the inner mutex on the way in, so they serialise briefly there too.
void BM_SharedMutexReaders(benchmark::State &state) {
    for (auto _ : state) {
        mutex_shared_lock(&g_rw, MUTEX_MODE_SHARED);
        benchmark::DoNotOptimize(g_guarded);
        mutex_shared_unlock(&g_rw, MUTEX_MODE_SHARED);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexReaders)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedMutexWriters(benchmark::State &state) {
    for (auto _ : state) {
        mutex_shared_lock(&g_rw, MUTEX_MODE_EXCLUSIVE);
        ++g_guarded;
        mutex_shared_unlock(&g_rw, MUTEX_MODE_EXCLUSIVE);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexWriters)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    trm_mutex_initialise(&g_shared_mutex, "bench mutex", TRM_MUTEX_LEVEL_ANY);
    if (!mutex_shared_initialise(&g_rw, "bench shared mutex", TRM_MUTEX_LEVEL_ANY)) {
        fprintf(stderr, "cannot make the shared mutex\n");
        return 1;
    }
    trelmoor_bench::run_benchmarks(argc, argv);
    mutex_shared_finalise(&g_rw);
    trm_mutex_finalise(&g_shared_mutex);
    return 0;
}
