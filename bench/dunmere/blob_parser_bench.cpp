// The BLOB parser on the backup's hot path: one thread cutting, hashing (MD5 in batches of 64)
// and, with filtering, scanning and lifting meta data, over the sample pages of the tests, fed
// in buffers of 1 MiB of new bytes after the unconsumed tail of the last buffer, as the store
// stream feeds it. Reports MB/s per core and heap allocations per buffer in steady state.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/alloc_count.h"
#include "bench/dunmere/blob_parser_driver.h"
#include "tests/dunmere/lib/test_filter.h"
#include "tests/support/sample_data.h"

namespace {

constexpr uint64_t kStream = 32 << 20;

// The pages, and the same pages with a header of the test format every ~20 KiB.
const std::vector<uint8_t> &pages() {
    static const std::vector<uint8_t> data = kestran::test::sample_pages(kStream);
    return data;
}

const std::vector<uint8_t> &pages_with_headers() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out;
        uint64_t taken = 0;
        for (uint32_t k = 0; out.size() < kStream; k++) {
            filter_test::Header header;
            header.h = 64 + (k * 37) % 400;
            header.d = 16384 + (k * 7919) % 8192;
            filter_test::append(out, header);
            out.insert(out.end(), pages().begin() + taken, pages().begin() + taken + header.d);
            taken = (taken + header.d) % (kStream - 32768);
        }
        return out;
    }();
    return data;
}

using blob_parser_bench::Run;

void run(benchmark::State &state, uint8_t filter_type, const std::vector<uint8_t> &data) {
    Run r(filter_type);
    uint64_t out = 0;
    r.stream(data, &out, &out);   // warm: the buffers the parser keeps are grown now
    const uint64_t allocations_before = kestran::bench::allocations();
    const uint64_t buffers_before = r.buffers;
    for (auto _ : state) r.stream(data, &out, &out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["allocs_per_buffer"] =
        static_cast<double>(kestran::bench::allocations() - allocations_before) /
        static_cast<double>(r.buffers - buffers_before);
    benchmark::DoNotOptimize(out);
}

void BM_FilteringOff(benchmark::State &state) { run(state, DUN_FILTER_TYPE_NONE, pages()); }
void BM_FilteringOnNoFormat(benchmark::State &state) { run(state, DUN_FILTER_TYPE_UNKNOWN, pages()); }
void BM_FilteringOnHeaders(benchmark::State &state) { run(state, DUN_FILTER_TYPE_UNKNOWN, pages_with_headers()); }

BENCHMARK(BM_FilteringOff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilteringOnNoFormat)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilteringOnHeaders)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    if (!blob_parser_bench::start_process()) return 1;
    // The test filter stands in for the filter library's formats.
    filter_test::to_register() = {filter_test::null_filter()};
    dun_filter_set_test_hook(&filter_test::hook);
    dun_master_filter_initialise();
    pages();
    pages_with_headers();
    trelmoor_bench::run_benchmarks(argc, argv);
    dun_master_filter_finalise();
    return 0;
}
