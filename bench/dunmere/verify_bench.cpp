// The verify of a whole pool in MB/s of stored data (a program printing figures). BLOBs of
// random bytes (default settings, cut and hashed beforehand) are stored through the parsed
// store. Before each run the pool is closed and opened again and the page cache is told to drop
// its files; beside the figures, the file system's sequential read of the same files with
// O_DIRECT. The offline reference-count step (0x20, part of 0x7F) is counted only when this
// build carries it.
// Usage: dun_verify_bench [directory] [BLOBs] [MiB per BLOB]   (default $TMPDIR or /tmp, 16, 16)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/dunmere/bench_file_read.h"
#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// One verify of the freshly opened pool, its files dropped from the page cache first.
double verify_bench_run(const std::string &root, log_t *log, uint32_t actions) {
    bench_file_read::drop_cache(bench_file_read::files_under(root));
    dun_dunmere_t *pool = nullptr;
    dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "pool open");
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    dun_verify_status_t status = 0;
    const Clock::time_point started = Clock::now();
    errstack_t *error = dun_verify(transaction, log, actions, 0, nullptr, &status);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (error != nullptr) {
        fprintf(stderr, "verify 0x%X: %s\n", actions, es_text(error, 2));
        es_destroy(error);
        seconds = -1;
    }
    if (status != DUN_VERIFY_STATUS_OK) fprintf(stderr, "verify 0x%X: status %u\n", actions, status);
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t blobs = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 16;
    const size_t mib = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 16;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_verify_bench/";
    dun_dunmere_t *pool = parsed_store_driver::fresh_pool_of_random_blobs(root, log, blobs, mib);
    const double stored =
        static_cast<double>(dun_statistics_get(dun_dunmere_get_statistics(pool), DUN_STAT_DATA_BYTES));
    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);

    const std::vector<std::string> files = bench_file_read::files_under(root);
    bench_file_read::drop_cache(files);
    double read_seconds = 0;
    const uint64_t read = bench_file_read::direct_read(files, &read_seconds);
    const double direct = static_cast<double>(read) / 1e6 / read_seconds;
    printf("%zu BLOBs of %zu MiB of unique data, default settings; %.1f MiB in %zu pool files\n", blobs, mib,
           static_cast<double>(read) / (1 << 20), files.size());
    printf("sequential read of the pool files, O_DIRECT, 8 MiB requests: %.0f MB/s\n", direct);

    struct Mask {
        uint32_t actions;
        const char *name;
    };
    for (const Mask &mask : {Mask{0x47, "Data (0x47)"}, Mask{0x4F, "Index (0x4F)"},
                             Mask{0x7F, "Full (0x7F)"}, Mask{0x87, "fast clusters, BLOBs (0x87)"}}) {
        const double seconds = verify_bench_run(root, log, mask.actions);
        if (seconds < 0) {
            printf("  verify %-28s failed (see above)\n", mask.name);
            continue;
        }
        const double rate = stored / 1e6 / seconds;
        printf("  verify %-28s %6.2f s = %7.0f MB/s of stored data (%5.1f %% of the sequential read)\n", mask.name,
               seconds, rate, 100.0 * rate / direct);
    }
    std::filesystem::remove_all(root);
    log_destroy(log);
    return 0;
}
