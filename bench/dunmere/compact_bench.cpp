// Compaction, the engine alone (a program printing figures): a BLOB of unique data (random
// bytes, default blocklet sizes, cut and hashed beforehand) is stored through the parsed store
// and its only reference deleted with no-compact, which leaves every cluster it used waiting;
// then the pool is compacted with CompactThreadCount 1 and 4, each on a fresh pool. Two shapes:
// nothing of the BLOB kept (each body goes whole), and every other blocklet kept by a second
// BLOB (each body is rewritten with half its data). Printed:
// MB/s reclaimed and clusters/s of the compaction (its last flush included), the store's file
// calls per cluster compacted (opens, which count directory syncs, writes, renames, deletes and
// truncations, from the pool's statistics), and beside them the file system's own write speed
// (8 MiB writes and one data sync).
// Usage: dun_compact_bench [directory] [MiB]   (default $TMPDIR or /tmp, 256)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_compact.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/sample_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using parsed_store_driver::Stream;

double compact_bench_seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of writing `bytes` to a new file in 8 MiB writes followed by one fdatasync.
double compact_bench_file_write(const std::string &path, const std::vector<uint8_t> &data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const size_t piece = 8u << 20;
    const Clock::time_point started = Clock::now();
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    fdatasync(fd);
    const double seconds = compact_bench_seconds(started);
    ::close(fd);
    ::unlink(path.c_str());
    return data.size() / 1e6 / seconds;
}

// The pool's file call counters, in the order they are printed.
constexpr uint32_t kCompactBenchCalls[] = {DUN_STAT_OPEN_COUNT, DUN_STAT_WRITE_COUNT, DUN_STAT_RENAME_COUNT,
                                           DUN_STAT_DELETE_COUNT, DUN_STAT_TRUNCATE_COUNT};
constexpr size_t kCompactBenchCallKinds = sizeof kCompactBenchCalls / sizeof kCompactBenchCalls[0];

void compact_bench_count_calls(dun_dunmere_t *pool, int64_t *counts) {
    for (size_t i = 0; i < kCompactBenchCallKinds; i++) {
        counts[i] = dun_statistics_get(dun_dunmere_get_statistics(pool), kCompactBenchCalls[i]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 256;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_compact_bench/";
    Stream data;
    data.data = kestran::test::sample_random(mib << 20, 69);
    printf("compaction of the clusters of one deleted BLOB of %zu MiB of unique data, default settings\n", mib);
    Stream half;   // every other blocklet of the data
    for (int shape = 0; shape < 2; shape++)
    for (int64_t threads : {1, 4}) {
        dun_dunmere_t *pool = parsed_store_driver::fresh_pool(root, log);
        if (data.blocklets.empty()) {
            parsed_store_driver::parse(pool, log, &data);
            for (size_t i = 0; i < data.blocklets.size(); i += 2) half.blocklets.push_back(data.blocklets[i]);
        }
        parsed_store_driver::store(pool, log, data, 1);
        if (shape == 1) parsed_store_driver::store(pool, log, half, 2);
        dun_delete_request_t request{};
        request.tag = parsed_store_driver::tag_of(pool, 1);
        request.amount = 1;
        request.no_compact = 1;
        request.wait = 1;
        dun_transaction_t *transaction = nullptr;
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
        dun_bench_check(dun_delete_blob(transaction, log, &request, nullptr), "delete");
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
        const uint64_t before = parsed_store_driver::disk_bytes(root);
        dun_settings_set_integer(const_cast<dun_settings_t *>(dun_dunmere_get_settings(pool)),
                                 DUN_SETTING_CompactThreadCount, threads);

        int64_t calls_before[kCompactBenchCallKinds];
        compact_bench_count_calls(pool, calls_before);
        const Clock::time_point started = Clock::now();
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
        dun_compact_t *context = nullptr;
        dun_bench_check(dun_compact_create(transaction, 0, &context, log), "compact create");
        const auto batch = static_cast<uint32_t>(
            dun_settings_get_integer(dun_dunmere_get_settings(pool), DUN_SETTING_CompactClustersBatchCount_));
        for (bool done = false; !done;) dun_bench_check(dun_compact_run_batch(context, batch, &done), "batch");
        const uint32_t clusters = dun_compact_get_compaction_count(context);
        const uint64_t reclaimed = dun_compact_get_reclaimed(context);
        dun_bench_check(dun_compact_destroy(context), "compact destroy");
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
        const double seconds = compact_bench_seconds(started);
        int64_t calls_after[kCompactBenchCallKinds];
        compact_bench_count_calls(pool, calls_after);
        const uint64_t after = parsed_store_driver::disk_bytes(root);
        printf("  %-18s CompactThreadCount %ld: %u clusters in %6.2f s   %8.1f clusters/s   %8.1f MB/s reclaimed"
               "   disk %8.1f MiB -> %8.1f MiB\n",
               shape == 0 ? "nothing kept" : "half kept", static_cast<long>(threads), clusters, seconds, clusters / seconds, reclaimed / 1e6 / seconds,
               before / 1048576.0, after / 1048576.0);
        const double per = clusters == 0 ? 0 : 1.0 / clusters;
        printf("  %-18s   file calls per cluster: open %.2f  write %.2f  rename %.2f  delete %.2f  truncate %.2f\n",
               "", (calls_after[0] - calls_before[0]) * per, (calls_after[1] - calls_before[1]) * per,
               (calls_after[2] - calls_before[2]) * per, (calls_after[3] - calls_before[3]) * per,
               (calls_after[4] - calls_before[4]) * per);
        dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
        dun_dunmere_destroy(pool);
    }
    std::filesystem::remove_all(root);
    printf("  file system write: %8.1f MB/s (8 MiB writes, one data sync)\n",
           compact_bench_file_write(base + "/dun_compact_bench.write", data.data));
    log_destroy(log);
    return 0;
}
