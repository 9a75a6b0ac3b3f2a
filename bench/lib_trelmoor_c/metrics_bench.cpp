// Metrics figures: samples added per second to one name from one thread and from eight (the
// contended case of timing code), to a name per thread, and the cost of a timed section (clock
// read and add).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/trm_metrics.h"

namespace {

void BM_MetricsAddOneName(benchmark::State &state) {
    uint64_t sample = 1;
    for (auto _ : state) {
        trm_metrics_add_value("bench shared metric", sample++ & 1023);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsAddOneName)->Threads(1)->Threads(8)->UseRealTime();

void BM_MetricsAddOwnName(benchmark::State &state) {
    const std::string name = "bench metric of thread " + std::to_string(state.thread_index());
    uint64_t sample = 1;
    for (auto _ : state) {
        trm_metrics_add_value(name.c_str(), sample++ & 1023);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsAddOwnName)->Threads(8)->UseRealTime();

void BM_MetricsTimedSection(benchmark::State &state) {
    for (auto _ : state) {
        uint64_t start = trm_metrics_now();
        trm_metrics_add("bench timed section", start);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsTimedSection)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    trm_metrics_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    trm_metrics_finalise();
    return 0;
}
