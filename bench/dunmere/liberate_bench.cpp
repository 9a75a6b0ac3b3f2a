// Liberation, the engine alone (a program printing figures): a pool without reference counts
// holds BLOBs of unique random data (default blocklet sizes), half of them deleted; liberation
// then runs with VerifyBlockletsThreadCount 1, 2 and 4. A run over one cluster is nearly all
// marking (every BLOB is read into the filter), so BLOBs/s comes from it; clusters/s is the
// sweep of every cluster, timed as the whole run less that marking. Holds change only in the
// first run; later runs sweep clusters whose holds already agree.
// Then the filter at the pool's sizing (a cluster's blocklet capacity as the bits factor):
// memory per blocklet and the share of dead blocklets it keeps, clusters a quarter, half and
// wholly full of live blocklets.
// Usage: dun_liberate_bench [directory] [BLOBs] [KiB a BLOB]   (default $TMPDIR or /tmp, 1000, 256)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_blocklet_filter.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_liberate.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/sample_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using parsed_store_driver::Stream;

double liberate_bench_run(dun_dunmere_t *pool, log_t *log, const array_t *clusters) {
    const Clock::time_point started = Clock::now();
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    dun_bench_check(dun_liberate_run(transaction, log, dun_dunmere_get_statistics(pool), clusters, true), "liberate");
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void liberate_bench_filter(uint64_t clusters, uint64_t capacity) {
    std::mt19937_64 random(7);
    for (uint64_t quarters : {1, 2, 4}) {
        dun_blocklet_filter_t *filter = dun_blocklet_filter_create(clusters, capacity);
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t n = 1; n <= clusters; ++n) array_append(numbers, &n);
        dun_bench_check(dun_blocklet_filter_build(filter, numbers, nullptr), "build");
        array_destroy(numbers);
        const uint64_t live = capacity * quarters / 4;
        uint64_t hash[2];
        for (uint32_t n = 1; n <= clusters; ++n) {
            for (uint64_t i = 0; i < live; ++i) {
                hash[0] = random();
                hash[1] = random();
                dun_blocklet_filter_add_blocklet(filter, hash, sizeof hash, n);
            }
        }
        uint64_t kept = 0;
        const uint64_t probes = clusters * 256;
        for (uint64_t i = 0; i < probes; ++i) {
            hash[0] = random();
            hash[1] = random();
            kept += static_cast<uint64_t>(
                dun_blocklet_filter_test(filter, hash, sizeof hash, static_cast<uint32_t>(1 + i % clusters)));
        }
        const double bits = 8.0 * static_cast<double>(dun_blocklet_filter_get_memory_size(filter)) /
                            static_cast<double>(clusters * capacity);
        printf("  clusters %3lu%% live: %.2f bits per blocklet of capacity, %.3f%% of dead blocklets kept\n",
               static_cast<unsigned long>(quarters * 25), bits,
               100.0 * static_cast<double>(kept) / static_cast<double>(probes));
        dun_blocklet_filter_destroy(filter);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const uint64_t blobs = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000;
    const uint64_t kib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 256;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_liberate_bench/";
    std::filesystem::remove_all(root);
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_ReferenceCounting_, 0);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 24);
    dun_bench_check(dun_pool_create(root.c_str(), settings, log), "pool create");
    dun_settings_destroy(settings);
    dun_dunmere_t *pool = nullptr;
    dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "pool open");

    for (uint64_t i = 1; i <= blobs; ++i) {
        Stream stream;
        stream.data = kestran::test::sample_random(kib << 10, 1000 + i);
        parsed_store_driver::parse(pool, log, &stream);
        parsed_store_driver::store(pool, log, stream, i);
    }
    for (uint64_t i = 1; i <= blobs; i += 2) {
        dun_transaction_t *transaction = nullptr;
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
        dun_delete_request_t request{};
        request.tag = parsed_store_driver::tag_of(pool, i);
        request.amount = 1;
        request.no_compact = 1;
        request.wait = 1;
        dun_bench_check(dun_delete_blob(transaction, log, &request, nullptr), "delete");
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    }
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    const uint64_t clusters = dun_cluster_view_get_cluster_count(dun_transaction_get_cluster_view(transaction));
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    const uint64_t live = blobs - (blobs + 1) / 2;
    printf("liberation: %lu BLOBs of %lu KiB stored, %lu deleted, %lu clusters\n", static_cast<unsigned long>(blobs),
           static_cast<unsigned long>(kib), static_cast<unsigned long>(blobs - live),
           static_cast<unsigned long>(clusters));

    array_t *one = array_create(sizeof(uint32_t));
    const uint32_t first = 1;
    array_append(one, &first);
    for (int64_t threads : {1, 2, 4}) {
        dun_settings_set_integer(const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)),
                                 DUN_SETTING_VerifyBlockletsThreadCount, threads);
        // The best of three runs of each.
        double whole = 1e9;
        double marking = 1e9;
        for (int round = 0; round < 3; ++round) {
            whole = std::min(whole, liberate_bench_run(pool, log, nullptr));
            marking = std::min(marking, liberate_bench_run(pool, log, one));
        }
        const double sweeping = whole > marking ? whole - marking : whole;
        printf("  VerifyBlockletsThreadCount %ld: %9.0f BLOBs/s marked, %9.0f clusters/s swept (run %.2f s)\n",
               static_cast<long>(threads), static_cast<double>(live) / marking,
               static_cast<double>(clusters) / sweeping, whole);
    }
    array_destroy(one);

    const uint64_t capacity = dun_cluster_capacity(dun_dunmere_get_settings(pool), dun_dunmere_get_states(pool));
    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);
    std::filesystem::remove_all(root);
    printf("blocklet filter: 1024 clusters of %lu blocklets\n", static_cast<unsigned long>(capacity));
    liberate_bench_filter(1024, capacity);
    log_destroy(log);
    return 0;
}
