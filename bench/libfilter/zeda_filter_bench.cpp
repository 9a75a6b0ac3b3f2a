// The BLOB parser as the store stream drives it, with the filter library's 14 filters auto
// detecting or with filtering off. On database-like pages no format matches: the filters only
// cost their scan, one window of 1 MiB in every 21 MiB. On a tar stream of the same pages the
// tar filter follows the archive from header to header.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/dunmere/blob_parser_driver.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_master_filter.h"
#include "lib_trelmoor_c/array.h"
#include "libfilter/zeda_filter.h"
#include "tests/support/sample_data.h"

namespace {

constexpr uint64_t kStream = 64 << 20;

const std::vector<uint8_t> &pages() {
    static const std::vector<uint8_t> data = kestran::test::sample_pages(kStream);
    return data;
}

// A ustar header for a member of `size` bytes.
void append_tar_header(std::vector<uint8_t> &out, uint32_t k, uint64_t size) {
    uint8_t h[512] = {};
    snprintf(reinterpret_cast<char *>(h), 100, "pages/part-%06u.db", k);
    memcpy(h + 100, "0000644", 7);
    snprintf(reinterpret_cast<char *>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    snprintf(reinterpret_cast<char *>(h + 136), 12, "%011o", 1600000000u + k);
    h[156] = '0';
    memcpy(h + 257, "ustar", 5);
    memcpy(h + 263, "00", 2);
    memset(h + 148, ' ', 8);
    uint32_t sum = 0;
    for (uint8_t b : h) sum += b;
    snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
}

// The pages as members of 20 to 400 KiB.
const std::vector<uint8_t> &tar_stream() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out;
        uint64_t taken = 0;
        for (uint32_t k = 0; taken < kStream; k++) {
            const uint64_t size = std::min<uint64_t>(20000 + (k * 104729) % 390000, kStream - taken);
            append_tar_header(out, k, size);
            out.insert(out.end(), pages().begin() + static_cast<ptrdiff_t>(taken),
                       pages().begin() + static_cast<ptrdiff_t>(taken + size));
            out.resize(out.size() + (512 - size % 512) % 512, 0);
            taken += size;
        }
        out.resize(out.size() + 1024, 0);
        return out;
    }();
    return data;
}

using blob_parser_bench::kFresh;
using blob_parser_bench::Run;

void run(benchmark::State &state, uint8_t filter_type, const std::vector<uint8_t> &data) {
    Run r(filter_type);
    uint64_t out = 0;
    uint64_t meta = 0;
    r.stream(data, &out, &meta);   // warm: the parser's buffers are grown now
    const uint64_t out_once = out;
    const uint64_t meta_once = meta;
    for (auto _ : state) r.stream(data, &out, &meta);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["meta_share_%"] = 100.0 * static_cast<double>(meta_once) / static_cast<double>(out_once + meta_once);
    benchmark::DoNotOptimize(out);
}

// The engine alone over the pages in buffers of 1 MiB: with the default window and skip (one
// byte in 21 scanned), and scanning everything (the magic scanner's own speed).
void engine(benchmark::State &state, uint32_t window, uint32_t skip) {
    array_t *locations = array_create(sizeof(dun_filter_location_t));
    dun_filter_t *filter = dun_filter_create(nullptr, DUN_FILTER_TYPE_UNKNOWN, window, skip, nullptr);
    for (auto _ : state) {
        for (uint64_t at = 0; at < pages().size(); at += kFresh) {
            array_set_length(locations, 0);
            dun_filter_find_next(filter, pages().data() + at, std::min<uint64_t>(kFresh, pages().size() - at),
                                 locations);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages().size()));
    state.counters["locations"] = static_cast<double>(array_get_length(locations));
    dun_filter_destroy(filter);
    array_destroy(locations);
}

void BM_EngineDefaultWindow(benchmark::State &state) { engine(state, 0x100000, 0x1400000); }
void BM_EngineScanEverything(benchmark::State &state) { engine(state, 0xFFFFFFFF, 0); }

BENCHMARK(BM_EngineDefaultWindow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EngineScanEverything)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PagesFilteringOff(benchmark::State &state) { run(state, DUN_FILTER_TYPE_NONE, pages()); }
void BM_PagesAutoDetect14(benchmark::State &state) { run(state, DUN_FILTER_TYPE_UNKNOWN, pages()); }
void BM_TarFilteringOff(benchmark::State &state) { run(state, DUN_FILTER_TYPE_NONE, tar_stream()); }
void BM_TarAutoDetect14(benchmark::State &state) { run(state, DUN_FILTER_TYPE_UNKNOWN, tar_stream()); }

BENCHMARK(BM_PagesFilteringOff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PagesAutoDetect14)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TarFilteringOff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TarAutoDetect14)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    if (!blob_parser_bench::start_process()) return 1;
    dun_filter_set_library(zeda_filter_register_all);
    dun_master_filter_initialise();
    fprintf(stderr, "%llu filters registered\n", static_cast<unsigned long long>(dun_filter_registration_count()));
    pages();
    tar_stream();
    trelmoor_bench::run_benchmarks(argc, argv);
    dun_master_filter_finalise();
    return 0;
}
