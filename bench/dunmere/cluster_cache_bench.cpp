// The cluster cache: check-out/check-in pairs per second of cached clusters with 1, 4 and 16
// threads; fetching 1 %, 10 % and 50 % of the blocklets of an 8 MiB body by merged range reads
// beside loading the whole body and extracting from memory (a program printing figures).
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_compress_set.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ccb_seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Members are initialised in the order they are declared, so dir exists before root is built from
// its path, and the objects the constructor body needs are ready when it starts. dir is declared
// first and therefore destroyed last, after the destructor body has let go of everything that
// works below it.
struct CcbPool {
    kestran::test::TempDir dir{"cluster-cache-bench"};
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    dun_statistics_t *statistics = dun_statistics_create();
    std::string root = dir / "pool/";
    rope_t *root_rope = nullptr;
    dun::BlockletExtractor *extractor = nullptr;
    dun_cluster_cache_t *cache = nullptr;

    CcbPool() {
        dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
        dun_states_set(states, DUN_STATES_INTEGRITY_TAG, 0x1234ABCD);
        mkdir(root.c_str(), 0700);
        // The three create calls prepare the directory for an empty pool and must come before
        // dun_cluster_cache_create, which is given the same path through root_rope. The states are
        // filled in earlier still, because the header log is created with them.
        dun_bench_check(dun_cluster_body_tree_create_directory(nullptr, nullptr, root.c_str()), "body tree");
        dun_bench_check(dun_cluster_header_log_create(statistics, settings, states, nullptr, root.c_str()), "header log");
        dun_bench_check(dun_cluster_table_create(statistics, nullptr, root.c_str()), "cluster table");
        root_rope = rope_create(root.c_str());
        extractor = dun_blocklet_extractor_create(nullptr, dun_settings_create());
        dun_bench_check(dun_cluster_cache_create(&cache, nullptr, statistics, states, root_rope, settings, nullptr, nullptr,
                                           extractor, true),
                  "cache");
    }
    ~CcbPool() {
        // The cache goes first: it was created with pointers to the extractor, rope, statistics,
        // states and settings, so these have to outlive it.
        dun_bench_check(dun_cluster_cache_empty(cache, nullptr), "empty");
        dun_blocklet_extractor_destroy(extractor);
        rope_destroy(root_rope);
        dun_statistics_destroy(statistics);
        dun_states_destroy(states);
        dun_settings_destroy(settings);
    }
    // Each cluster obtained here must go back through put, also before settle is called. Flags are
    // 0 for a plain check-out, or DUN_CLUSTER_CACHE_COMPLETE when the caller wants the whole body
    // in memory.
    dun_cluster_t *get(uint32_t number, uint32_t flags) {
        dun_cluster_t *cluster = nullptr;
        dun_bench_check(dun_cluster_cache_get(cache, nullptr, number, flags, &cluster), "check out");
        return cluster;
    }
    void put(dun_cluster_t *cluster) { dun_bench_check(dun_cluster_cache_check_in(cache, cluster, 0), "check in"); }
    // The order matters: modified clusters are written and the queue is drained before eviction,
    // since only clean clusters are evicted. Afterwards the next get has to load its cluster
    // again, which ccb_range_reads depends on.
    void settle() {
        dun_bench_check(dun_cluster_cache_flush_modified(cache, nullptr), "flush");
        dun_bench_check(dun_cluster_cache_flush_queue(cache, nullptr), "queue");
        dun_bench_check(dun_cluster_cache_evict_clean(cache, nullptr), "evict");
    }
};

void ccb_check_out_pairs() {
    CcbPool pool;
    constexpr uint32_t kPerThread = 4;
    // Brings clusters 1 to 64 into the cache before any clock starts, enough for 16 threads with 4
    // clusters each.
    for (uint32_t n = 1; n <= 16 * kPerThread; ++n) pool.put(pool.get(n, 0));
    for (uint32_t threads : {1u, 4u, 16u}) {
        constexpr uint64_t kPairs = 200000;
        std::atomic<uint64_t> done{0};
        std::vector<std::thread> workers;
        const auto start = Clock::now();
        for (uint32_t t = 0; t < threads; ++t) {
            // t is captured by value because the loop goes on changing it; the rest can be
            // captured by reference because the threads are joined before the iteration ends.
            workers.emplace_back([&, t] {
                // 200000 divides evenly by 1, 4 and 16 (12500 pairs each for 16 threads). With
                // another thread count the remainder would be dropped, so the rate is worked out
                // from done and not from kPairs.
                const uint64_t share = kPairs / threads;
                // Each thread cycles through four clusters of its own: thread 0 uses 1 to 4,
                // thread 15 uses 61 to 64. No two threads ask for the same cluster, so what they
                // compete for is the cache itself.
                for (uint64_t i = 0; i < share; ++i) pool.put(pool.get(1 + t * kPerThread + i % kPerThread, 0));
                done.fetch_add(share);
            });
        }
        for (auto &worker : workers) worker.join();
        const double seconds = ccb_seconds(start);
        printf("check-out/check-in pairs, %2u threads: %10.0f per second\n", threads,
               static_cast<double>(done.load()) / seconds);
    }
}

void ccb_range_reads() {
    CcbPool pool;
    dun_cluster_t *cluster = pool.get(1, 0);
    // The fixed seed gives the same blocklets on each run, which keeps figures comparable.
    std::mt19937 random(7);
    std::vector<uint8_t> data(8000);
    uint32_t count = 0;
    for (;;) {
        // Random bytes give compression nothing to gain, and fresh ones each time give each
        // blocklet its own hash.
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        dun_blocklet_hash_t hash;
        uint8_t digest[16];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
        dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
        // The first add that returns false ends the loop and is taken as the cluster being full;
        // that last blocklet is not counted.
        if (!dun_cluster_add_blocklet(cluster, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                      static_cast<uint32_t>(data.size()), &hash, 0, 1, nullptr)) {
            break;
        }
        ++count;
    }
    // Read before put, after which the pointer is no longer ours to use.
    const uint64_t body = dun_cluster_get_body_length(cluster);
    pool.put(cluster);
    pool.settle();
    printf("cluster of %u blocklets of 8000 bytes, body %lu bytes\n", count, static_cast<unsigned long>(body));

    // One slot of 8192 bytes per blocklet, enough for its 8000 bytes; request k writes at k *
    // 8192.
    std::vector<uint8_t> buffers(static_cast<size_t>(count) * 8192);
    for (uint32_t percent : {1u, 10u, 50u}) {
        // The division rounds down, and max keeps at least one request. With 1048 blocklets, 1 %
        // gives 10, 10 % gives 104 and 50 % gives 524.
        const uint32_t wanted = std::max<uint32_t>(1, count * percent / 100);
        array_t *requests = array_create(sizeof(dun_cluster_blocklet_request_t));
        for (uint32_t k = 0; k < wanted; ++k) {
            // Spreads the requests evenly over the cluster. With 1048 blocklets and 10 wanted, the
            // entries are 0, 104, 209 and so on up to 943. As wanted never exceeds count, no entry
            // repeats and the last stays below count.
            const uint32_t entry = static_cast<uint32_t>(static_cast<uint64_t>(k) * count / wanted);
            dun_cluster_blocklet_request_t request = {buffers.data() + static_cast<size_t>(k) * 8192, 8192, entry, 0, 0, 0};
            array_append(requests, &request);
        }
        constexpr int kRounds = 20;
        double ranged = 0;
        double whole = 0;
        for (int round = 0; round < kRounds; ++round) {
            // This check-out stays outside the timing, so ranged covers only the fetching of
            // blocklets.
            dun_cluster_t *incomplete = pool.get(1, 0);
            auto start = Clock::now();
            dun_bench_check(dun_cluster_cache_get_blocklets(pool.cache, nullptr, incomplete, trm_compress_set_all(), nullptr,
                                                      requests),
                      "range reads");
            ranged += ccb_seconds(start);
            pool.put(incomplete);
            // Here the clock starts before the check-out, because loading the whole body is part
            // of the cost being measured.
            start = Clock::now();
            dun_cluster_t *complete = pool.get(1, DUN_CLUSTER_CACHE_COMPLETE);
            dun_bench_check(dun_cluster_cache_get_blocklets(pool.cache, nullptr, complete, trm_compress_set_all(), nullptr,
                                                      requests),
                      "whole body");
            whole += ccb_seconds(start);
            pool.put(complete);
            // Without this the body loaded just above could still be cached in the next round, and
            // the range reads would have nothing to fetch.
            pool.settle();
        }
        printf("%2u %% of the blocklets (%4u): merged range reads %8.3f ms, whole-body load %8.3f ms\n", percent,
               wanted, ranged * 1000 / kRounds, whole * 1000 / kRounds);
        array_destroy(requests);
    }
}

}  // namespace

int main() {
    // Line buffering makes each figure appear as soon as it is printed, even through a pipe. It
    // has to be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    dun_bench_start();
    ccb_check_out_pairs();
    ccb_range_reads();
    trm::kvparam::finalise();
    return 0;
}
