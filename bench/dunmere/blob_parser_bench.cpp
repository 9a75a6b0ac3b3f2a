// The BLOB parser on the backup's hot path: one thread cutting, hashing (MD5 in batches of 64)
// and, with filtering, scanning and lifting meta data, over the sample pages of the tests, fed
// in buffers of 1 MiB of new bytes after the unconsumed tail of the last buffer, as the store
// stream feeds it. Reports MB/s per core and heap allocations per buffer in steady state.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/alloc_count.h"
#include "bench/lib_trelmoor_c/bench_start.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/dunmere/lib/test_filter.h"
#include "tests/support/sample_data.h"

namespace {

constexpr uint64_t kStream = 32 << 20;
constexpr uint64_t kFresh = 1 << 20;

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

struct Run {
    dun_settings_t *settings = dun_settings_create();
    blocklet_parser_t *function = dun_settings_create_parser(settings);
    dun_blob_parser_t *parser = nullptr;
    std::vector<uint8_t> buffer;
    uint64_t carried = 0;
    uint64_t position = 0;
    uint64_t buffers = 0;

    explicit Run(uint8_t filter_type) {
        dun_blob_parser_create(settings, function, nullptr, 0, nullptr, filter_type, nullptr, &parser);
        buffer.resize(3 * kFresh);
    }
    ~Run() {
        dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
        dun_settings_destroy(settings);
    }

    // The stream once more, continuing the BLOB.
    void stream(const std::vector<uint8_t> &data, uint64_t *bytes_out) {
        for (uint64_t at = 0; at < data.size(); at += kFresh) {
            const uint64_t fresh = std::min<uint64_t>(kFresh, data.size() - at);
            memcpy(buffer.data() + carried, data.data() + at, fresh);
            dun_blob_parser_set_offset(parser, position);
            dun_blob_parser_parse(parser, buffer.data(), carried, fresh, 0);
            dun_parsed_blocklet_t blocklet;
            while (dun_blob_parser_next(parser, &blocklet)) *bytes_out += blocklet.length;
            const uint64_t consumed = dun_blob_parser_finish(parser);
            carried = carried + fresh - consumed;
            memmove(buffer.data(), buffer.data() + consumed, carried);
            position += fresh;
            buffers++;
        }
    }
};

void run(benchmark::State &state, uint8_t filter_type, const std::vector<uint8_t> &data) {
    Run r(filter_type);
    uint64_t out = 0;
    r.stream(data, &out);   // warm: the buffers the parser keeps are grown now
    const uint64_t allocations_before = kestran::bench::allocations();
    const uint64_t buffers_before = r.buffers;
    for (auto _ : state) r.stream(data, &out);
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
    if (!trelmoor_bench::start_memory_bank()) return 1;
    usebanks_initialise(0, USEBANKS_UNLIMITED);
    trm_thread_package_initialise();
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    dun_register_object_types();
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
