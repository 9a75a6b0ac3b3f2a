// Figures of clusters in memory (a program printing figures; pin it to one core):
// - adding 16 KiB blocklets, MB/s of data: stored plain, and compressed with the default
//   CompressionFunction 7 (LZJB) beside LZJB's own rate on the same elements;
// - reading blocklets out of a cluster with their hash checks (dun_cluster_header_get_blocklets_data),
//   MB/s beside serial MD5 over the same bytes, plain and compressed;
// - header blocks written and verified per second, with the main digest cached and not;
// - salvage (header reconstruction) MB/s over a full 8 MiB body.
// Usage: dun_cluster_bench [seconds per figure]   (default 1)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/compress.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlocklet = 16384;
double g_seconds = 1.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Blocklets of words picked at random from a small vocabulary: LZJB halves them or so.
std::vector<Bytes> compressible_blocklets(size_t count) {
    static const char *kWords[] = {"cluster ", "blocklet ", "header ", "body ", "store ", "pool ", "index ",
                                   "0x1F2E ", "value=", "; ", "\n", "record "};
    std::mt19937 random(7);
    std::vector<Bytes> out(count);
    for (Bytes &b : out) {
        b.reserve(kBlocklet);
        while (b.size() < kBlocklet) {
            const char *w = kWords[random() % 12];
            for (const char *p = w; *p != 0 && b.size() < kBlocklet; p++) b.push_back(static_cast<uint8_t>(*p));
            if (random() % 4 == 0 && b.size() < kBlocklet) b.push_back(static_cast<uint8_t>(random()));
        }
    }
    return out;
}

std::vector<Bytes> random_blocklets(size_t count) {
    std::mt19937 random(9);
    std::vector<Bytes> out(count, Bytes(kBlocklet));
    for (Bytes &b : out)
        for (uint8_t &x : b) x = static_cast<uint8_t>(random());
    return out;
}

struct BenchPool {
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    ~BenchPool() {
        dun_states_destroy(states);
        dun_settings_destroy(settings);
    }
};

std::vector<dun_blocklet_hash_t> hashes_of(const std::vector<Bytes> &blocklets) {
    std::vector<dun_blocklet_hash_t> hashes(blocklets.size());
    for (size_t i = 0; i < blocklets.size(); i++) {
        uint8_t digest[16];
        sf_md5_buffer(blocklets[i].data(), blocklets[i].size(), digest);
        dun_blocklet_hash_initialise(&hashes[i], digest, 16);
    }
    return hashes;
}

// Fills clusters with the blocklets, over and over; MB/s of data added. Only the adds are
// timed, into a body whose pages are already in memory: the first write to fresh pages costs
// what the host's page faults cost, whatever writes them.
double add_rate(const BenchPool &pool, const std::vector<Bytes> &blocklets, uint32_t flags) {
    const std::vector<dun_blocklet_hash_t> hashes = hashes_of(blocklets);
    uint64_t bytes = 0;
    double timed = 0;
    while (timed < g_seconds) {
        dun_cluster_t *cluster = dun_cluster_create(1, true, pool.settings, pool.states);
        dun_cluster_add_blocklet(cluster, nullptr, DUN_CLUSTER_OWN_COMPRESSION, blocklets[0].data(), kBlocklet,
                                 kBlocklet, &hashes[0], flags, 1, nullptr);
        const dun_cluster_body_t *body = dun_cluster_get_body(cluster);
        const uint64_t used = dun_cluster_get_data_end(cluster);
        memset(dun_cluster_body_get_data(body) + used, 0, dun_cluster_body_get_size(body) - used);
        const Clock::time_point start = Clock::now();
        for (size_t i = 1; i < blocklets.size(); i++) {
            if (!dun_cluster_add_blocklet(cluster, nullptr, DUN_CLUSTER_OWN_COMPRESSION, blocklets[i].data(), kBlocklet,
                                          kBlocklet, &hashes[i], flags, 1, nullptr)) {
                break;
            }
            bytes += kBlocklet;
        }
        timed += seconds_since(start);
        dun_cluster_destroy(cluster);
    }
    return static_cast<double>(bytes) / timed / 1e6;
}

// LZJB on the same elements (length word and data), into the same room a cluster gives it.
double lzjb_rate(const std::vector<Bytes> &blocklets) {
    Bytes element(kBlocklet + 4);
    Bytes out(kBlocklet);
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        for (const Bytes &b : blocklets) {
            memcpy(element.data() + 4, b.data(), kBlocklet);
            uint64_t length = 0;
            errstack_t *error = compress_encode(COMPRESS_LZ_JB, 2, element.data(), element.size(), out.data(),
                                                out.size(), &length);
            if (error != nullptr) es_destroy(error);
            bytes += kBlocklet;
        }
    }
    return static_cast<double>(bytes) / seconds_since(start) / 1e6;
}

dun_cluster_t *full_cluster(const BenchPool &pool, const std::vector<Bytes> &blocklets, uint32_t flags) {
    const std::vector<dun_blocklet_hash_t> hashes = hashes_of(blocklets);
    dun_cluster_t *cluster = dun_cluster_create(1, true, pool.settings, pool.states);
    for (size_t i = 0; i < blocklets.size(); i++) {
        if (!dun_cluster_add_blocklet(cluster, nullptr, DUN_CLUSTER_OWN_COMPRESSION, blocklets[i].data(), kBlocklet,
                                      kBlocklet, &hashes[i], flags, 1, nullptr)) {
            break;
        }
    }
    return cluster;
}

// Every blocklet of a cluster in requests of `batch`, with the hash checks; MB/s of data.
double read_rate(dun_cluster_t *cluster, uint32_t batch) {
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    std::vector<Bytes> buffers(batch, Bytes(kBlocklet));
    std::vector<dun_cluster_blocklet_request_t> requests(batch);
    dun_cluster_context_t *context = nullptr;
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        for (uint32_t first = 0; first < count; first += batch) {
            const uint32_t n = std::min(batch, count - first);
            for (uint32_t i = 0; i < n; i++) requests[i] = {buffers[i].data(), kBlocklet, first + i, 0, 0, 0};
            if (context == nullptr) {
                // made once, outside the figure's loop: a reader keeps one per thread
                context = dun_cluster_context_create(dun_cluster_get_header(cluster)->settings);
            }
            dun_bench_check(dun_cluster_read_blocklets(cluster, nullptr, trm_compress_set_all(), context, requests.data(), n),
                  "read");
            bytes += uint64_t{n} * kBlocklet;
        }
    }
    const double rate = static_cast<double>(bytes) / seconds_since(start) / 1e6;
    dun_cluster_context_destroy(context);
    return rate;
}

double md5_rate(const std::vector<Bytes> &blocklets) {
    uint8_t digest[16];
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        for (const Bytes &b : blocklets) {
            sf_md5_buffer(b.data(), b.size(), digest);
            bytes += b.size();
        }
    }
    return static_cast<double>(bytes) / seconds_since(start) / 1e6;
}

// Header blocks per second: written with the main digest cached or recomputed (a flag change
// between writes), and verified.
void header_rates(dun_cluster_t *cluster, const BenchPool &pool) {
    Bytes block(dun_cluster_header_serialised_size(pool.settings, pool.states), 0);
    uint64_t n = 0;
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        dun_cluster_serialise_header(cluster, block.data() + 64);
        n++;
    }
    const double cached = static_cast<double>(n) / seconds_since(start);
    n = 0;
    start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        dun_cluster_update_blocklet_flags(cluster, 0, DUN_BLOCKLET_NOT_LISTED, n % 2 == 0);
        dun_cluster_serialise_header(cluster, block.data() + 64);
        n++;
    }
    const double uncached = static_cast<double>(n) / seconds_since(start);
    n = 0;
    start = Clock::now();
    const char *failed = nullptr;
    while (seconds_since(start) < g_seconds) {
        if (dun_cluster_verify_serialised_header(pool.settings, pool.states, nullptr, block.data() + 64, &failed) == 0) {
            fprintf(stderr, "header does not verify: %s\n", failed);
            exit(1);
        }
        n++;
    }
    const double verified = static_cast<double>(n) / seconds_since(start);
    printf("header block (%u blocklets, %zu bytes): written %.0f/s with the digest cached, %.0f/s without; "
           "verified %.0f/s\n",
           dun_cluster_get_blocklet_count(cluster), block.size(), cached, uncached, verified);
}

// Header reconstruction over a full body; MB/s of body. Only the reconstruction is timed, not
// making the copy of the body it takes.
double salvage_rate(dun_cluster_t *cluster, const BenchPool &pool) {
    dun_cluster_pad_body(cluster);
    const dun_cluster_body_t *body = dun_cluster_get_body(cluster);
    const uint64_t size = dun_cluster_body_get_size(body);
    uint64_t bytes = 0;
    double timed = 0;
    while (timed < g_seconds) {
        dun_cluster_body_t *copy = nullptr;
        dun_bench_check(dun_cluster_body_duplicate(body, nullptr, "00000000", &copy), "copy");
        dun_cluster_t *rebuilt = dun_cluster_create(0, false, pool.settings, pool.states);
        const Clock::time_point start = Clock::now();
        dun_bench_check(dun_cluster_reconstruct_header(nullptr, 1, copy, rebuilt, nullptr), "reconstruct");
        timed += seconds_since(start);
        if (dun_cluster_get_blocklet_count(rebuilt) != dun_cluster_get_blocklet_count(cluster)) {
            fprintf(stderr, "salvage found %u of %u blocklets\n", dun_cluster_get_blocklet_count(rebuilt),
                    dun_cluster_get_blocklet_count(cluster));
            exit(1);
        }
        dun_cluster_destroy(rebuilt);
        bytes += size;
    }
    return static_cast<double>(bytes) / timed / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) g_seconds = atof(argv[1]);
    usebanks_initialise(0, USEBANKS_UNLIMITED);
    trm_thread_package_initialise();
    trm_metrics_initialise();
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);

    const std::vector<Bytes> text = compressible_blocklets(1024);
    const std::vector<Bytes> noise = random_blocklets(520);
    BenchPool plain_pool;
    dun_settings_set_integer(plain_pool.settings, DUN_SETTING_CompressionFunction, 0);
    BenchPool pool;   // CompressionFunction 7, the default

    const double plain = add_rate(plain_pool, noise, 0);
    const double compressed = add_rate(pool, text, 0);
    const double lzjb = lzjb_rate(text);
    printf("add 16 KiB blocklets: plain %.0f MB/s; with LZJB %.0f MB/s beside LZJB alone %.0f MB/s (%.2fx)\n", plain,
           compressed, lzjb, compressed / lzjb);

    dun_cluster_t *plain_cluster = full_cluster(plain_pool, noise, 0);
    dun_cluster_t *text_cluster = full_cluster(pool, text, 0);
    const double md5 = md5_rate(noise);
    const double read_plain = read_rate(plain_cluster, 64);
    const double read_one = read_rate(plain_cluster, 1);
    const double read_compressed = read_rate(text_cluster, 64);
    printf("read with hash checks: plain %.0f MB/s in requests of 64, %.0f MB/s one at a time, beside serial MD5 "
           "%.0f MB/s (%.2fx, %.2fx); compressed %.0f MB/s\n",
           read_plain, read_one, md5, read_plain / md5, read_one / md5, read_compressed);

    header_rates(text_cluster, pool);
    printf("salvage (header reconstruction) of an 8 MiB body: plain blocklets %.0f MB/s, compressed %.0f MB/s\n",
           salvage_rate(plain_cluster, plain_pool), salvage_rate(text_cluster, pool));
    dun_cluster_destroy(plain_cluster);
    dun_cluster_destroy(text_cluster);
    return 0;
}
