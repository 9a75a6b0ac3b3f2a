// Figures of reading a stored BLOB back as parsed blocklets through the retrieve queue (a
// program printing figures). A pool with 8 MiB clusters gets a BLOB of random 32 KiB blocklets
// stored straight into its clusters; the pool is closed and opened again, so that the clusters
// are read from their files (in the page cache after the first pass). Then, for 1, 4 and 8
// queue workers:
// - retrieve MB/s of one reader (one job at a time) and of 4 readers at once, each with its own
//   session, filling 4 MiB buffers;
// - body range reads per cluster read (the merged reads of incomplete clusters);
// - heap allocations per blocklet retrieved.
// Usage: dun_retrieve_parsed_bench [directory] [MiB]   (default $TMPDIR or /tmp, 256 MiB)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/dunmere/parsed_pool_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_connect_info.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_handle.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_retrieve_blocklets.h"
#include "dunmere/lib/dun_retrieve_parsed.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_session_handle.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_open.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/signature.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

using parsed_pool_bench::Clock;
using parsed_pool_bench::Connection;
using parsed_pool_bench::kBlocklet;
using parsed_pool_bench::store_blob;
using parsed_pool_bench::transaction_of;
constexpr uint64_t kBuffer = 4 << 20;

// Reads the whole BLOB; the blocklets read.
uint64_t read_blob(dun_session_handle_t *session, const dun_blob_tag_t *tag) {
    dun_retrieve_parsed_t *object = nullptr;
    dun_bench_check(dun_retrieve_parsed_create(session, false, tag, DUN_RETRIEVE_READ_PLAIN, false, &object, nullptr), "create");
    std::vector<uint8_t> buffer(kBuffer);
    array_t *parsed = array_create(sizeof(dun_parsed_blocklet_t));
    uint64_t blocklets = 0;
    while (dun_retrieve_parsed_has_more(object)) {
        array_set_length(parsed, 0);
        dun_bench_check(dun_retrieve_parsed_get_blocklets(object, kBuffer / kBlocklet, parsed, nullptr), "list");
        uint64_t count = 0;
        dun_bench_check(dun_retrieve_parsed_fill(object, buffer.data(), buffer.size(), parsed, &count, nullptr), "fill");
        blocklets += count;
    }
    array_destroy(parsed);
    dun_retrieve_parsed_destroy(object, nullptr);
    return blocklets;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    parsed_pool_bench::start_library();
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const std::string root = base + "/dun_retrieve_parsed_bench/";
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, 0);
    parsed_pool_bench::create_pool(base + "/dun_retrieve_parsed_bench", settings);
    dun_local_pool_ops_t ops{};
    dun_pool_local_ops(&ops);
    dun_local_pool_set_ops(&ops);

    std::vector<uint8_t> tag_bytes(16);
    for (size_t i = 0; i < tag_bytes.size(); ++i) tag_bytes[i] = static_cast<uint8_t>(0x30 + i);
    Connection c;
    c.open(root);
    store_blob(c, mib << 20, tag_bytes);
    c.close();
    dun_blob_tag_t *tag = dun_blob_tag_create(tag_bytes.data(), tag_bytes.size());

    printf("BLOB of %lu MiB in 32 KiB blocklets, 8 MiB clusters, %lu MiB buffers\n",
           static_cast<unsigned long>(mib), static_cast<unsigned long>(kBuffer >> 20));
    for (int64_t threads : {1, 4, 8}) {
        c.open(root);
        dun_settings_copy(c.pool->settings, settings);
        dun_settings_set_integer(settings, DUN_SETTING_RetrieveQueueThreadCount, threads);
        // The open's queue has the pool's worker count: this one the count measured.
        dun_retrieve_queue_destroy(c.pool->retrieve_queue);
        c.pool->retrieve_queue = nullptr;
        dun_bench_check(dun_retrieve_queue_create(settings, nullptr, &c.pool->retrieve_queue), "queue");
        const int64_t reads_before = dun_statistics_get(c.pool->statistics, DUN_STAT_CLUSTER_Q_READ_RANDOM_TOTAL);
        const uint64_t clusters = (mib << 20) / (8 << 20) + 1;
        // First pass: the clusters come from their files.
        uint64_t allocations = kestran::bench::allocations();
        auto start = Clock::now();
        uint64_t blocklets = read_blob(c.session, tag);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        allocations = kestran::bench::allocations() - allocations;
        const int64_t reads = dun_statistics_get(c.pool->statistics, DUN_STAT_CLUSTER_Q_READ_RANDOM_TOTAL) - reads_before;
        printf("workers %ld: one reader %.0f MB/s (first pass), body range reads per cluster %.1f, allocations per "
               "blocklet %.2f\n",
               static_cast<long>(threads), static_cast<double>(blocklets * kBlocklet) / seconds / 1e6,
               static_cast<double>(reads) / static_cast<double>(clusters),
               static_cast<double>(allocations) / static_cast<double>(blocklets));
        start = Clock::now();
        blocklets = read_blob(c.session, tag);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        printf("workers %ld: one reader %.0f MB/s (again)\n", static_cast<long>(threads),
               static_cast<double>(blocklets * kBlocklet) / seconds / 1e6);
        // Four readers at once, each with its own session.
        std::vector<dun_session_handle_t *> sessions(4);
        for (auto &s : sessions) dun_bench_check(dun_session_handle_create(c.handle, nullptr, &s), "session");
        std::vector<uint64_t> counts(sessions.size());
        start = Clock::now();
        std::vector<std::thread> readers;
        for (size_t i = 0; i < sessions.size(); ++i) {
            readers.emplace_back([&, i] { counts[i] = read_blob(sessions[i], tag); });
        }
        for (auto &r : readers) r.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t total = 0;
        for (uint64_t n : counts) total += n;
        printf("workers %ld: 4 readers %.0f MB/s together\n", static_cast<long>(threads),
               static_cast<double>(total * kBlocklet) / seconds / 1e6);
        for (auto &s : sessions) dun_bench_check(dun_session_handle_destroy(s, nullptr), "session finish");
        dun_retrieve_queue_destroy(c.pool->retrieve_queue);
        c.pool->retrieve_queue = nullptr;
        c.close();
    }
    dun_blob_tag_destroy(tag);
    dun_settings_destroy(settings);
    dun_local_pool_set_ops(nullptr);
    dun_bench_check(dun_pool_remove_tree(base + "/dun_retrieve_parsed_bench"), "remove");
    trellib_finalise();
    return 0;
}
