// Signature throughput on 16 KiB blocks, one core: MD5 serial and in batches of 64 blocklets
// on each lane path, SHA-1, SHA-256, CRC-32 and CRC-32C. Figures are bytes per second per core.
// sha256_evp is the crypto library's own one-call SHA-256, for scale.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/sf_crc32.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trm_random.h"

namespace {

// With 64 blocks in a batch the shared buffer is 16384 * 64 = 1048576 bytes.
constexpr uint64_t block = 16384;
constexpr uint64_t batch = 64;

// Filled once, on the first call, from a fixed seed. The single-block cases hash the first 16 KiB
// over and over, while md5_batch walks through the whole 1 MiB.
const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(block * batch);
        trm_random_t g;
        trm_random_initialise(&g, 1);
        trm_random_fill_fast(&g, b.data(), b.size());
        trm_random_finalise(&g);
        return b;
    }();
    return bytes;
}

// One signature object, chosen by number, serves the whole run, so creating and destroying it is
// not timed. The buffer is sized for the widest signature, which lets the same function serve MD5,
// SHA-1 and SHA-256.
void signature_serial(benchmark::State &state, uint32_t number) {
    sgf_t *sg = sg_create(number);
    uint8_t out[SG_MAX_WIDTH];
    const uint8_t *p = data().data();
    for (auto _ : state) {
        sg_digest(sg, p, block, out);
        benchmark::DoNotOptimize(out);
    }
    sg_destroy(sg);
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

// Availability is tested before anything else, because a lane path may need instructions this
// processor lacks. A path that is not available is reported as skipped, with no figure.
void md5_batch(benchmark::State &state, int path) {
    if (!md5_many_path_available(path)) {
        state.SkipWithError("lane path not available on this processor");
        return;
    }
    // The records point into this vector, so it gets its full size here and must not be resized
    // while they are in use.
    std::vector<std::array<uint8_t, 16>> digests(batch);
    std::vector<sg_many_record_t> records(batch);
    for (uint64_t i = 0; i < batch; i++) {
        // Record i covers one block and writes to digest i; record 3, for example, starts at byte
        // 49152.
        records[i] = {data().data() + i * block, block, digests[i].data()};
    }
    for (auto _ : state) {
        md5_many_with(path, records.data(), batch);
        benchmark::DoNotOptimize(digests.data());
    }
    // One iteration hashes 64 blocks, hence the extra factor beside signature_serial. Without it
    // the batch figure would come out 64 times too low.
    state.SetBytesProcessed((int64_t)(state.iterations() * block * batch));
}

// The one-call form does its own set-up on each call, so that cost is part of this figure, unlike
// in signature_serial, where the object is reused.
void sha256_evp(benchmark::State &state) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int width = 0;
    const uint8_t *p = data().data();
    for (auto _ : state) {
        EVP_Digest(p, block, out, &width, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

void crc32(benchmark::State &state) {
    const uint8_t *p = data().data();
    for (auto _ : state) {
        // Handing the result to DoNotOptimize keeps the compiler from dropping a checksum nobody
        // reads.
        benchmark::DoNotOptimize(trm_crc32_buffer(p, block));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

void crc32_table(benchmark::State &state) {
    const uint8_t *p = data().data();
    for (auto _ : state) {
        // Each iteration starts again from 0 instead of carrying on from the last result, so the
        // same sum is computed each time.
        benchmark::DoNotOptimize(sf_crc32_table_update(0, p, block));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

void crc32c(benchmark::State &state) {
    const uint8_t *p = data().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(trm_crc32c_buffer(p, block));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
}

BENCHMARK_CAPTURE(signature_serial, md5_serial, (uint32_t)SG_MD5);
// The macro puts its arguments inside a lambda, so the best path is looked up when the case runs.
// If that path is MD5_MANY_AVX2, this case and md5_batch_avx2 measure the same code.
BENCHMARK_CAPTURE(md5_batch, md5_batch_best, md5_many_best_path());
BENCHMARK_CAPTURE(md5_batch, md5_batch_sse, (int)MD5_MANY_SSE);
BENCHMARK_CAPTURE(md5_batch, md5_batch_avx2, (int)MD5_MANY_AVX2);
BENCHMARK_CAPTURE(md5_batch, md5_batch_avx512, (int)MD5_MANY_AVX512);
BENCHMARK_CAPTURE(signature_serial, sha1, (uint32_t)SG_SHA1);
BENCHMARK_CAPTURE(signature_serial, sha256, (uint32_t)SG_SHA256);
BENCHMARK(sha256_evp);
BENCHMARK(crc32);
BENCHMARK(crc32_table);
BENCHMARK(crc32c);

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    trelmoor_bench::run_benchmarks(argc, argv);
    return 0;
}
