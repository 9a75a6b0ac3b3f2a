// Figures of the cluster tree verify (a program printing figures). A pool with 8 MiB clusters
// gets a BLOB of 32 KiB blocklets whose second half is zero (so that they compress), stored
// straight into its clusters. Then:
// - the file system's sequential read speed: every cluster body file read once with O_DIRECT
//   in 8 MiB requests;
// - the cluster tree verify in MB/s of body bytes (and of the data they hold), full (decompressing), fast and
//   cluster-table-only, with VerifyThreadCount 1, 2 and 8. Before each run the pool is closed
//   and opened again and the page cache is told to drop the body files, so that every run reads
//   from the disk as the O_DIRECT pass does.
// Usage: dun_cluster_verify_bench [directory] [MiB]   (default $TMPDIR or /tmp, 1024 MiB)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/dunmere/bench_file_read.h"
#include "bench/dunmere/parsed_pool_bench.h"
#include "dunmere/lib/dun_cluster_iterator.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_verify_cluster_tree.h"

namespace {

using parsed_pool_bench::Clock;
using parsed_pool_bench::Connection;
using parsed_pool_bench::transaction_of;

std::vector<std::string> verify_bench_body_files(const std::string &root) {
    return bench_file_read::files_under(root + "clusters/cluster_bodies");
}

double verify_bench_run(const std::string &root, uint32_t threads, bool table_only, bool full) {
    Connection c;
    c.open(root);
    dun_settings_set_integer(c.pool->settings, DUN_SETTING_VerifyThreadCount, threads);
    dun_transaction_t *transaction = transaction_of(c.session);
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    dun_cluster_iterator_t *iterator = nullptr;
    dun_bench_check(dun_cluster_iterator_create_flagged(view, &iterator), "iterator");
    const auto start = Clock::now();
    dun_bench_check(dun_verify_cluster_tree(c.pool, nullptr, view, iterator, nullptr, false, table_only, full, nullptr),
                    "verify");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    dun_cluster_iterator_destroy(iterator);
    c.close();
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    parsed_pool_bench::start_library();
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    const std::string root = base + "/dun_cluster_verify_bench/";
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
    parsed_pool_bench::create_pool(base + "/dun_cluster_verify_bench", settings);
    dun_local_pool_ops_t ops{};
    dun_pool_local_ops(&ops);
    dun_local_pool_set_ops(&ops);

    std::vector<uint8_t> tag(16, 0x41);
    Connection c;
    c.open(root);
    const auto fill = Clock::now();
    parsed_pool_bench::store_blob(c, mib << 20, tag, parsed_pool_bench::kBlocklet / 2);
    c.close();
    printf("pool: %lu MiB of 32 KiB blocklets (half zero) stored in %.1f s\n", static_cast<unsigned long>(mib),
           std::chrono::duration<double>(Clock::now() - fill).count());

    const std::vector<std::string> files = verify_bench_body_files(root);
    const uint64_t body_bytes = bench_file_read::total_bytes(files);
    bench_file_read::drop_cache(files);
    double seconds = 0;
    const uint64_t read = bench_file_read::direct_read(files, &seconds);
    const double direct = static_cast<double>(read) / 1e6 / seconds;
    printf("body files: %zu, %.1f MiB on disk\n", files.size(), static_cast<double>(body_bytes) / (1 << 20));
    printf("sequential read, O_DIRECT, 8 MiB requests: %.0f MB/s\n", direct);

    struct Mode {
        const char *name;
        bool table_only;
        bool full;
    };
    for (const Mode &mode : {Mode{"full", false, true}, Mode{"fast", false, false},
                             Mode{"cluster-table-only", true, false}}) {
        for (uint32_t threads : {1u, 2u, 8u}) {
            bench_file_read::drop_cache(files);
            const double s = verify_bench_run(root, threads, mode.table_only, mode.full);
            const double rate = static_cast<double>(body_bytes) / 1e6 / s;
            printf("verify %-18s VerifyThreadCount %u: %7.0f MB/s of bodies (%5.1f %% of O_DIRECT read), %7.0f MB/s "
                   "of data, %.2f s\n",
                   mode.name, threads, rate, 100.0 * rate / direct, static_cast<double>(mib << 20) / 1e6 / s, s);
        }
    }
    dun_settings_destroy(settings);
    dun_bench_check(dun_pool_remove_tree(base + "/dun_cluster_verify_bench"), "remove");
    return 0;
}
