// Compression throughput and ratio, one core: every usable algorithm through the front end
// (header and checksums included) on 16 KiB blocks, the size of a default blocklet, over 8 MiB
// of text-like, page-like and random data; and each Toofast encoder variant on its own.
//
// Figures: bytes_per_second is uncompressed bytes per second per core, for encoding and for
// decoding alike; "ratio" is uncompressed bytes / block bytes (above 1 is a gain).
//
// lzjb_compress/ and lzjb_decompress/ time the bare LZJB functions (no header, no checksums) on
// 16 KiB blocks of a database image of 4 KiB pages, random bytes and zeros, and (/8k, /256k) on
// 8 KiB and 256 KiB blocks of the image; "fraction" is compressed bytes / uncompressed bytes, a block that does
// not shrink counting whole.
//
// encode_fresh/ runs each pass in a new process of this program (--fresh-pass=ALGORITHM/KIND):
// the first blocks a process encodes pay for whatever the library sets up on first use, so
// comparing it with encode/ shows what a short-lived process sees.
//
// --write-data=DIR writes the three data sets as DIR/text.dat, DIR/pages.dat and
// DIR/random.dat, so general-purpose compressors can be run on the same bytes
// (compress_compare.sh does that with lz4 -b1 and zstd -b1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/cf_toofast.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/cryptmisc.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/lzjb.h"
#include "tests/support/sample_data.h"

namespace {

constexpr uint64_t kBlock = 16384;
constexpr uint64_t kDataBytes = 8 << 20;

enum Kind { kText, kPages, kRandom };
const char *const kKindNames[] = {"text", "pages", "random"};

const std::vector<uint8_t> &sample(Kind kind) {
    static const std::vector<uint8_t> sets[] = {
        kestran::test::sample_text(kDataBytes, 1),
        kestran::test::sample_pages(kDataBytes, 2),
        kestran::test::sample_random(kDataBytes, 3),
    };
    return sets[kind];
}

// The data of one kind as blocks of one algorithm, each kBlock + 32 bytes apart.
struct Encoded {
    std::vector<uint8_t> blocks;
    std::vector<uint64_t> lengths;
    uint64_t total = 0;
};

bool encode_all(uint32_t algorithm, const std::vector<uint8_t> &data, Encoded *out) {
    const uint64_t count = data.size() / kBlock;
    out->blocks.resize(count * (kBlock + 32));
    out->lengths.resize(count);
    out->total = 0;
    for (uint64_t i = 0; i < count; i++) {
        errstack_t *error = compress_encode(algorithm, 2, data.data() + i * kBlock, kBlock,
                                            out->blocks.data() + i * (kBlock + 32), kBlock + 32, &out->lengths[i]);
        if (error != nullptr) {
            es_destroy(error);
            return false;
        }
        out->total += out->lengths[i];
    }
    return true;
}

void encode(benchmark::State &state, uint32_t algorithm, Kind kind) {
    const std::vector<uint8_t> &data = sample(kind);
    Encoded encoded;
    for (auto _ : state) {
        if (!encode_all(algorithm, data, &encoded)) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(encoded.blocks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (data.size() / kBlock) * kBlock));
    state.counters["ratio"] = static_cast<double>(data.size() / kBlock * kBlock) / static_cast<double>(encoded.total);
}

void decode(benchmark::State &state, uint32_t algorithm, Kind kind) {
    const std::vector<uint8_t> &data = sample(kind);
    Encoded encoded;
    if (!encode_all(algorithm, data, &encoded)) {
        state.SkipWithError("encoding failed");
        return;
    }
    std::vector<uint8_t> out(kBlock);
    const uint64_t count = encoded.lengths.size();
    for (auto _ : state) {
        for (uint64_t i = 0; i < count; i++) {
            uint64_t length = 0;
            errstack_t *error = compress_decode(encoded.blocks.data() + i * (kBlock + 32), encoded.lengths[i], out.data(),
                                                out.size(), &length);
            if (error != nullptr || length != kBlock) {
                if (error) es_destroy(error);
                state.SkipWithError("decoding failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * kBlock));
    state.counters["ratio"] = static_cast<double>(count * kBlock) / static_cast<double>(encoded.total);
}

enum LzjbKind { kImage, kLzjbRandom, kZeros };
const char *const kLzjbKindNames[] = {"image", "random", "zeros"};

const std::vector<uint8_t> &lzjb_sample(LzjbKind kind) {
    static const std::vector<uint8_t> sets[] = {
        kestran::test::SampleImage(kDataBytes, 1).bytes(),
        kestran::test::sample_random(kDataBytes, 4),
        kestran::test::sample_zeros(kDataBytes),
    };
    return sets[kind];
}

// Every block of `data` through lzjb_compress, each into its own `block_size` bytes of `out`;
// the lengths kept (`block_size`, and the data as it is, for a block that did not shrink).
uint64_t lzjb_compress_all(const std::vector<uint8_t> &data, uint64_t block_size, std::vector<uint8_t> *out,
                           std::vector<uint64_t> *lengths) {
    const uint64_t count = data.size() / block_size;
    out->resize(count * block_size);
    lengths->resize(count);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *to = out->data() + i * block_size;
        (*lengths)[i] = lzjb_compress(data.data() + i * block_size, block_size, to, block_size);
        if ((*lengths)[i] >= block_size) {
            memcpy(to, data.data() + i * block_size, block_size);   // stored: decodes as itself
        }
        total += (*lengths)[i];
    }
    return total;
}

void lzjb_compress_bench(benchmark::State &state, LzjbKind kind, uint64_t block_size) {
    const std::vector<uint8_t> &data = lzjb_sample(kind);
    std::vector<uint8_t> out;
    std::vector<uint64_t> lengths;
    uint64_t total = 0;
    for (auto _ : state) {
        total = lzjb_compress_all(data, block_size, &out, &lengths);
        benchmark::DoNotOptimize(out.data());
    }
    const uint64_t bytes = data.size() / block_size * block_size;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["fraction"] = static_cast<double>(total) / static_cast<double>(bytes);
}

void lzjb_decompress_bench(benchmark::State &state, LzjbKind kind, uint64_t block_size) {
    const std::vector<uint8_t> &data = lzjb_sample(kind);
    std::vector<uint8_t> blocks;
    std::vector<uint64_t> lengths;
    const uint64_t total = lzjb_compress_all(data, block_size, &blocks, &lengths);
    std::vector<uint8_t> out(block_size);
    for (auto _ : state) {
        for (uint64_t i = 0; i < lengths.size(); i++) {
            if (!lzjb_decompress(blocks.data() + i * block_size, lengths[i], out.data(), block_size) ||
                memcmp(out.data(), data.data() + i * block_size, 16) != 0) {
                state.SkipWithError("decoding failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    const uint64_t bytes = lengths.size() * block_size;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["fraction"] = static_cast<double>(total) / static_cast<double>(bytes);
}

// Store elements of page-like data in blocks of `block_size`: each block's length word (4 bytes,
// little-endian) and its bytes, compressed with LZJB as a cluster keeps them; and what a
// restore does with each: expands it past the word (the reader's bytes), or re-cuts it past the
// word without expanding it (a block for an LZJB link).
struct StoredElements {
    std::vector<std::vector<uint8_t>> blocks;
    uint64_t data = 0;
};

const StoredElements &stored_elements(uint64_t block_size) {
    static std::map<uint64_t, StoredElements> made;
    StoredElements &elements = made[block_size];
    if (!elements.blocks.empty()) return elements;
    const std::vector<uint8_t> &data = lzjb_sample(kImage);
    std::vector<uint8_t> element(block_size + 4);
    for (uint64_t at = 0; at + block_size <= data.size(); at += block_size) {
        for (int i = 0; i < 4; i++) element[i] = static_cast<uint8_t>(block_size >> (8 * i));
        memcpy(element.data() + 4, data.data() + at, block_size);
        std::vector<uint8_t> block(element.size() + 32);
        uint64_t length = 0;
        errstack_t *error = compress_encode(COMPRESS_LZ_JB, 2, element.data(), element.size(), block.data(),
                                            block.size(), &length);
        if (error != nullptr) {
            es_destroy(error);
            continue;
        }
        block.resize(length);
        elements.blocks.push_back(std::move(block));
        elements.data += block_size;
    }
    return elements;
}

void element_bench(benchmark::State &state, bool recut, uint64_t block_size) {
    const StoredElements &elements = stored_elements(block_size);
    std::vector<uint8_t> out(block_size);
    uint64_t written = 0;
    for (auto _ : state) {
        written = 0;
        for (const std::vector<uint8_t> &block : elements.blocks) {
            uint64_t length = 0;
            bool whole = false;
            errstack_t *error = recut ? compress_recut_past(block.data(), block.size(), block_size + 4, 4, out.data(),
                                                            out.size(), &length, &whole)
                                      : compress_decode_past(block.data(), block.size(), 4, out.data(), out.size(), &length);
            if (error != nullptr) {
                es_destroy(error);
                state.SkipWithError("an element failed");
                return;
            }
            written += length;
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * elements.data));
    state.counters["out_fraction"] = static_cast<double>(written) / static_cast<double>(elements.data);
}

// What a client expands on a restore over an LZJB link: 256 KiB of page-like data a parcel,
// either compressed whole as the link does, or as the blocks of 16 KiB elements re-cut and
// joined, as they go when they are sent as they rest.
void parcel_decode_bench(benchmark::State &state, bool joined) {
    constexpr uint64_t kParcel = 262144;
    constexpr uint64_t kElement = 16384;
    const StoredElements &elements = stored_elements(kElement);
    const std::vector<uint8_t> &data = lzjb_sample(kImage);
    std::vector<std::vector<uint8_t>> parcels;
    for (uint64_t first = 0; first + kParcel / kElement <= elements.blocks.size(); first += kParcel / kElement) {
        std::vector<uint8_t> parcel(kParcel + 32);
        uint64_t length = 0;
        errstack_t *error = nullptr;
        if (!joined) {
            error = compress_encode(COMPRESS_LZ_JB, 2, data.data() + first * kElement, kParcel, parcel.data(),
                                    parcel.size(), &length);
        } else {
            std::vector<std::vector<uint8_t>> blocks;
            std::vector<const void *> starts;
            std::vector<uint64_t> lengths;
            for (uint64_t i = first; i < first + kParcel / kElement && error == nullptr; i++) {
                std::vector<uint8_t> block(kElement);
                uint64_t made = 0;
                bool whole = false;
                error = compress_recut_past(elements.blocks[i].data(), elements.blocks[i].size(), kElement + 4, 4,
                                            block.data(), block.size(), &made, &whole);
                block.resize(made);
                blocks.push_back(std::move(block));
            }
            for (const std::vector<uint8_t> &block : blocks) {
                starts.push_back(block.data());
                lengths.push_back(block.size());
            }
            if (error == nullptr) error = compress_join_header(starts.data(), lengths.data(), starts.size(), parcel.data());
            length = 32;
            for (const std::vector<uint8_t> &block : blocks) {
                memcpy(parcel.data() + length, block.data() + 32, block.size() - 32);
                length += block.size() - 32;
            }
        }
        if (error != nullptr) {
            es_destroy(error);
            state.SkipWithError("making the parcels failed");
            return;
        }
        parcel.resize(length);
        parcels.push_back(std::move(parcel));
    }
    std::vector<uint8_t> out(kParcel);
    uint64_t compressed = 0;
    for (const std::vector<uint8_t> &parcel : parcels) compressed += parcel.size();
    for (auto _ : state) {
        for (const std::vector<uint8_t> &parcel : parcels) {
            uint64_t length = 0;
            errstack_t *error = compress_decode(parcel.data(), parcel.size(), out.data(), out.size(), &length);
            if (error != nullptr || length != kParcel) {
                if (error != nullptr) es_destroy(error);
                state.SkipWithError("decoding failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parcels.size() * kParcel));
    state.counters["fraction"] = static_cast<double>(compressed) / static_cast<double>(parcels.size() * kParcel);
}

// One pass of encode_all in this process, timed; prints the nanoseconds.
int fresh_pass(const char *what) {
    const char *slash = strchr(what, '/');
    if (slash == nullptr) return 1;
    const uint32_t algorithm = static_cast<uint32_t>(atoi(what));
    int kind = 0;
    while (kind < 3 && strcmp(kKindNames[kind], slash + 1) != 0) kind++;
    if (kind == 3) return 1;
    const std::vector<uint8_t> &data = sample(static_cast<Kind>(kind));
    // The output is touched first: the pass times the library, not the page faults of a new
    // buffer.
    Encoded encoded;
    encoded.blocks.assign(data.size() / kBlock * (kBlock + 32), 0);
    const auto start = std::chrono::steady_clock::now();
    if (!encode_all(algorithm, data, &encoded)) return 1;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    printf("%lld\n", static_cast<long long>(ns));
    return 0;
}

// Runs one fresh pass in a new process and answers its nanoseconds, or -1.
long long run_fresh_pass(uint32_t algorithm, Kind kind) {
    const std::string arg = "--fresh-pass=" + std::to_string(algorithm) + "/" + kKindNames[kind];
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *const argv[] = {const_cast<char *>("compress_bench"), const_cast<char *>(arg.c_str()), nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    long long ns = -1;
    if (spawned == 0) {
        char text[64] = {};
        const ssize_t got = read(out[0], text, sizeof text - 1);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ns = atoll(text);
    }
    close(out[0]);
    return ns;
}

void encode_fresh(benchmark::State &state, uint32_t algorithm, Kind kind) {
    const uint64_t bytes = sample(kind).size() / kBlock * kBlock;
    for (auto _ : state) {
        const long long ns = run_fresh_pass(algorithm, kind);
        if (ns <= 0) {
            state.SkipWithError("the fresh process failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void toofast_variant(benchmark::State &state, toofast_encoder_t encoder, uint32_t features, Kind kind) {
    if ((cpu_features() & features) != features) {
        state.SkipWithError("the processor lacks this variant's instructions");
        return;
    }
    const std::vector<uint8_t> &data = sample(kind);
    std::vector<uint8_t> body(cf_toofast_bound(kBlock));
    for (auto _ : state) {
        for (uint64_t at = 0; at + kBlock <= data.size(); at += kBlock) {
            uint64_t length = 0;
            toofast_encode_with(encoder, data.data() + at, kBlock, body.data(), body.size(), &length);
            benchmark::DoNotOptimize(body.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (data.size() / kBlock) * kBlock));
}

// What bounds Toofast decoding: the context of a predicted byte ends with the byte before it, so a
// stretch of predicted bytes is a chain of table reads, each waiting for the one before. This
// times that chain alone over a 32 KiB table (bytes_per_second: one byte per read, the rate if
// every byte were predicted) and counts the share of predicted bytes in the text and page data.
void toofast_chain(benchmark::State &state) {
    static uint8_t table[32768];
    uint32_t seed = 1;
    for (uint8_t &b : table) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    constexpr uint64_t kReads = 1 << 16;
    uint32_t older = 0;
    uint32_t newer = 1;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kReads; ++i) {
            const uint8_t *row = table + (older << 8);
            __asm__("" : "+r"(row));   // indexed by the newer byte alone, as the decoder does
            const uint32_t x = row[newer];
            older = newer & 0x7F;
            newer = x;
        }
        benchmark::DoNotOptimize(newer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReads));
    std::vector<uint8_t> body(cf_toofast_bound(kBlock));
    for (Kind kind : {kText, kPages}) {
        const std::vector<uint8_t> &data = sample(kind);
        uint64_t literals = 0;
        uint64_t blocks = 0;
        for (uint64_t at = 0; at + kBlock <= data.size(); at += kBlock, ++blocks) {
            uint64_t length = 0;
            if (cf_toofast_encode(data.data() + at, kBlock, body.data(), body.size(), &length)) {
                literals += length - kBlock / 8;
            } else {
                literals += kBlock;
            }
        }
        state.counters[std::string("predicted_") + kKindNames[kind]] =
            1.0 - static_cast<double>(literals) / static_cast<double>(blocks * kBlock);
    }
}

struct Algorithm {
    uint32_t number;
    const char *name;
};
const Algorithm kAlgorithms[] = {
    {COMPRESS_LZ_JB, "LZJB"},     {COMPRESS_TOOFAST, "Toofast"}, {COMPRESS_RLC, "RLC"}, {COMPRESS_FAST_GZIP, "FastGZip"},
    {COMPRESS_GZIP, "GZip"},      {COMPRESS_BZIP2, "BZip2"},     {COMPRESS_NULL, "Null"},
};

void register_all() {
    for (const Algorithm &a : kAlgorithms) {
        for (Kind kind : {kText, kPages, kRandom}) {
            const std::string suffix = std::string(a.name) + "/" + kKindNames[kind];
            benchmark::RegisterBenchmark(("encode/" + suffix).c_str(), encode, a.number, kind)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decode/" + suffix).c_str(), decode, a.number, kind)->Unit(benchmark::kMillisecond);
        }
    }
    for (LzjbKind kind : {kImage, kLzjbRandom, kZeros}) {
        benchmark::RegisterBenchmark((std::string("lzjb_compress/") + kLzjbKindNames[kind]).c_str(), lzjb_compress_bench, kind,
                                     kBlock)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("lzjb_decompress/") + kLzjbKindNames[kind]).c_str(), lzjb_decompress_bench,
                                     kind, kBlock)
            ->Unit(benchmark::kMillisecond);
    }
    // Blocklets of the smaller kind the client cuts (8 KiB), and the link's parcels (256 KiB),
    // page-like data only.
    for (const uint64_t size : {uint64_t{8192}, uint64_t{262144}}) {
        const std::string tail = size == 8192 ? "/8k" : "/256k";
        benchmark::RegisterBenchmark(("lzjb_compress/image" + tail).c_str(), lzjb_compress_bench, kImage, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("lzjb_decompress/image" + tail).c_str(), lzjb_decompress_bench, kImage, size)
            ->Unit(benchmark::kMillisecond);
    }
    // A restore's work on each stored element of 16 KiB and 32 KiB blocklets: expanding it, or
    // checking it and re-cutting its head and tail for an LZJB link.
    for (const uint64_t size : {uint64_t{16384}, uint64_t{32768}}) {
        const std::string tail = "/image/" + std::to_string(size / 1024) + "k";
        benchmark::RegisterBenchmark(("element_expand" + tail).c_str(), element_bench, false, size)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("element_recut" + tail).c_str(), element_bench, true, size)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("parcel_decode/image/link", parcel_decode_bench, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("parcel_decode/image/joined", parcel_decode_bench, true)->Unit(benchmark::kMillisecond);
    for (const uint32_t number : {COMPRESS_FAST_GZIP, COMPRESS_GZIP, COMPRESS_TOOFAST, COMPRESS_LZ_JB}) {
        for (Kind kind : {kText, kPages}) {
            const std::string name = std::string("encode_fresh/") + compress_type_name(number) + "/" + kKindNames[kind];
            benchmark::RegisterBenchmark(name.c_str(), encode_fresh, number, kind)
                ->UseManualTime()
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("toofast_chain", toofast_chain);
    const uint32_t ssse3 = CPU_FEATURE_SSE3 | CPU_FEATURE_SSSE3;
    const struct {
        const char *name;
        toofast_encoder_t encoder;
        uint32_t features;
    } variants[] = {
        {"generic", toofast_encode_generic, 0},
        {"ssse3", toofast_encode_ssse3, ssse3},
        {"sse41", toofast_encode_sse41, ssse3 | CPU_FEATURE_SSE41},
        {"sse41_popcnt", toofast_encode_sse41_popcnt, ssse3 | CPU_FEATURE_SSE41 | CPU_FEATURE_POPCNT},
    };
    for (const auto &v : variants) {
        for (Kind kind : {kText, kPages}) {
            benchmark::RegisterBenchmark((std::string("toofast_variant/") + v.name + "/" + kKindNames[kind]).c_str(),
                                         toofast_variant, v.encoder, v.features, kind)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

bool write_data(const std::string &dir) {
    for (Kind kind : {kText, kPages, kRandom}) {
        const std::vector<uint8_t> &data = sample(kind);
        std::ofstream out(dir + "/" + kKindNames[kind] + ".dat", std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    // Our own flag goes before the benchmark library sees the arguments.
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--fresh-pass=", 13) == 0) {
            return fresh_pass(argv[i] + 13);
        }
        if (strncmp(argv[i], "--write-data=", 13) == 0) {
            if (!write_data(argv[i] + 13)) {
                fprintf(stderr, "cannot write the data sets to %s\n", argv[i] + 13);
                return 1;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    register_all();
    trelmoor_bench::run_benchmarks(argc, argv);
    return 0;
}
