// Foundation core figures: allocation and free pairs per second (one and eight threads),
// error-stack create/destroy per second, rope append throughput.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/rope.h"

namespace {

// One allocation and its free per item; sizes cycle so that glibc's bins do not make every
// pair a trivial reuse of one chunk.
void BM_AllocFreePairs(benchmark::State &state) {
    const uint64_t base = static_cast<uint64_t>(state.range(0));
    uint64_t i = 0;
    for (auto _ : state) {
        void *block = trm_mem_alloc(base + (i++ & 7) * 8);
        benchmark::DoNotOptimize(block);
        trm_mem_free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocFreePairs)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();

// The same through malloc/free, for scale: the allocator's own cost is the difference.
void BM_MallocFreePairs(benchmark::State &state) {
    const size_t base = static_cast<size_t>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        void *block = malloc(base + (i++ & 7) * 8 + 16);
        benchmark::DoNotOptimize(block);
        free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFreePairs)->Arg(64)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();

void BM_ErrorStackCreateDestroy(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        errstack_t *stack = es_create(50005, "Internal reference #%08X.", i++);
        es_destroy(stack);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorStackCreateDestroy)->Threads(1)->Threads(8)->UseRealTime();

// A typical failure path: create, two pushes, the one-line text, destroy.
void BM_ErrorStackReport(benchmark::State &state) {
    for (auto _ : state) {
        errstack_t *stack = es_create(50004, "Socket read failed.");
        es_push(stack, "Reading parcel header of %d bytes.", 32);
        es_push(stack, "Transaction %s failed.", "Open");
        benchmark::DoNotOptimize(es_text(stack, ES_LAYOUT_ONE_LINE));
        es_destroy(stack);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorStackReport);

// Appends pieces of the given size until the rope holds 4 MiB.
void BM_RopeAppend(benchmark::State &state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const uint64_t total = 4 << 20;
    const std::string bytes(piece, 'r');
    for (auto _ : state) {
        rope_t *rope = rope_create(nullptr);
        for (uint64_t n = 0; n < total; n += piece) {
            rope_append_bytes(rope, bytes.data(), piece);
        }
        benchmark::DoNotOptimize(rope_get_data(rope));
        rope_destroy(rope);
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_RopeAppend)->Arg(16)->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// Small formatted appends, as text builders use them.
void BM_RopeAppendPrintf(benchmark::State &state) {
    for (auto _ : state) {
        rope_t *rope = rope_create(nullptr);
        for (int i = 0; i < 10000; ++i) {
            rope_append_printf(rope, "%02X", i & 0xFF);
        }
        rope_destroy(rope);
    }
    state.SetBytesProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_RopeAppendPrintf)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    es_finalise();
    return 0;
}
