// Parse-function throughput, one core: every Veza5 implementation at both default length
// settings (the parser's own 512/2048/8192 and the store's 8192/16384/32768) over 64 MiB of
// random bytes, with the measured mean blocklet length beside the configured mean; the same
// over 1 MiB that stays in the cache (the finder's own speed, without waiting for memory);
// the Fixed, playback and MD5-based parsers for comparison.
#include <benchmark/benchmark.h>

#include <string.h>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/trm_random.h"

namespace {

// 64 << 20 is 67108864 bytes. This is the size of the shared buffer and so also the upper limit
// for the length given to cut, which reads from the buffer's start without checking its size.
constexpr uint64_t stream_length = 64ull << 20;

// The bytes are made on the first call and kept, so the cases share one buffer. The fixed seed
// gives each parser the same input, which is what makes their blocklet counts comparable.
const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(stream_length);
        trm_random_t g;
        trm_random_initialise(&g, 7);
        trm_random_fill_fast(&g, b.data(), b.size());
        trm_random_finalise(&g);
        return b;
    }();
    return bytes;
}

// Lengths are in bytes. For pf_fixed, cut passes on the mean alone.
struct Lengths {
    uint64_t minimum, mean, maximum;
};
constexpr Lengths parser_defaults = {512, 2048, 8192};
constexpr Lengths store_defaults = {8192, 16384, 32768};

// Runs one parser over the first `length` bytes of the stream again and again. The parser is set
// up and the stream fetched before the timed loop, so the filling of the buffer on first use is
// not in the figures.
void cut(benchmark::State &state, blocklet_parser_function_t function, Lengths lengths, uint64_t length) {
    blocklet_parser_t *parser = blocklet_parser_create(function);
    if (function != pf_fixed) {
        blocklet_parser_set_minimum(parser, lengths.minimum);
        blocklet_parser_set_maximum(parser, lengths.maximum);
    }
    blocklet_parser_set_mean(parser, lengths.mean);
    const uint8_t *data = stream().data();
    uint64_t blocklets = 0;
    for (auto _ : state) {
        // Reset for each pass, so the counters below describe one pass and not the sum over the
        // iterations.
        blocklets = 0;
        // Each call gets the bytes still left and returns how many of them the next blocklet
        // takes. The pass ends when those lengths add up to `length`, so it relies on the parser
        // returning more than zero each time.
        for (uint64_t start = 0; start < length;) {
            start += blocklet_parser_parse(parser, data + start, length - start);
            ++blocklets;
        }
        benchmark::DoNotOptimize(blocklets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    state.counters["blocklets"] = static_cast<double>(blocklets);
    // The last blocklet may be cut short by the end of the data but counts as a whole one. As an
    // example, 67108864 bytes cut into 32768 blocklets give a measured mean of 2048.
    state.counters["mean_measured"] = static_cast<double>(length) / static_cast<double>(blocklets);
    state.counters["mean_configured"] = static_cast<double>(lengths.mean);
    blocklet_parser_destroy(parser);
}

}  // namespace

BENCHMARK_CAPTURE(cut, veza5_03_512_2048_8192, pf_veza5_03, parser_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_02_512_2048_8192, pf_veza5_02, parser_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_01_512_2048_8192, pf_veza5_01, parser_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_ck_512_2048_8192, pf_veza5_ck, parser_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_03_8192_16384_32768, pf_veza5_03, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_02_8192_16384_32768, pf_veza5_02, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_01_8192_16384_32768, pf_veza5_01, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, veza5_ck_8192_16384_32768, pf_veza5_ck, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
// The cached cases cut the first 1 MiB of the same stream, one sixty-fourth of it.
BENCHMARK_CAPTURE(cut, cached_veza5_03_512_2048_8192, pf_veza5_03, parser_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, cached_veza5_02_512_2048_8192, pf_veza5_02, parser_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, cached_veza5_01_512_2048_8192, pf_veza5_01, parser_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, cached_veza5_03_8192_16384_32768, pf_veza5_03, store_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, cached_veza5_02_8192_16384_32768, pf_veza5_02, store_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, cached_veza5_01_8192_16384_32768, pf_veza5_01, store_defaults, 1ull << 20);
BENCHMARK_CAPTURE(cut, playback_8192_16384_32768, pf_playback, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cut, fixed_16384, pf_fixed, store_defaults, stream_length)->Unit(benchmark::kMillisecond);
// This case has a minimum of its own, 128, and covers 4 MiB. Bytes per second are worked out from
// the length given, so its speed still compares with the 64 MiB cases.
BENCHMARK_CAPTURE(cut, md5_128_2048_8192, pf_md5, (Lengths{128, 2048, 8192}), 4ull << 20)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    return 0;
}
