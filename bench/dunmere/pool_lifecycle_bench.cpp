// Figures of a pool's life cycle (a program printing figures):
// - create, open and close times of an empty pool (median of the runs), and the time and
//   resident memory of a first open in a process (as at a server's start);
// - local transaction create and finish latency on an open pool, a reader's and a writer's
//   (median and 99th percentile), with the pool's own flush;
// - with a size given, the same open and close figures for a pool that holds that many MiB of
//   random data, closed cleanly.
// Usage: dun_pool_lifecycle_bench [directory] [runs] [MiB held]
//        (default $TMPDIR or /tmp, 9 runs, no held pool); it runs itself with --open-once ROOT
//        for a first open.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "dunmere/pool/dun_pool_private.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_program.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void transaction_latency(dun_dunmere_t *pool, log_t *log, uint32_t mode, const char *name) {
    std::vector<double> create_us;
    std::vector<double> finish_us;
    for (int i = 0; i < 2000; ++i) {
        dun_transaction_t *transaction = nullptr;
        auto start = Clock::now();
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction create");
        create_us.push_back(micros_since(start));
        dun_bench_check(dun_transaction_begin_operation(transaction, log, nullptr, mode, DUN_ACCESS_KIND_NONE, DUN_ACCESS_TRY),
              "begin");
        dun_transaction_end_operation(transaction);
        start = Clock::now();
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
        finish_us.push_back(micros_since(start));
    }
    printf("transaction (%s): create median %.1f us, p99 %.1f us; finish median %.1f us, p99 %.1f us\n", name,
           percentile(create_us, 0.5), percentile(create_us, 0.99), percentile(finish_us, 0.5),
           percentile(finish_us, 0.99));
}

// One open as a process that has opened no pool before (this program run again, see main):
// its time in ms and the memory it makes resident in MB, as at a server's start.
struct FirstOpen {
    double ms = -1;
    double resident_mb = -1;
};

FirstOpen first_open(const std::string &root) {
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --open-once " + root;
    FirstOpen figures;
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) return figures;
    if (fscanf(child, "%lf %lf", &figures.ms, &figures.resident_mb) != 2) figures = FirstOpen{};
    if (pclose(child) != 0) figures = FirstOpen{};
    return figures;
}

// The child's part: start, open, say how long the open took and how much it made resident,
// close.
int open_once(const char *root) {
    if (!trellib_initialise()) return 1;
    dun_register_object_types();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const uint64_t before = kestran::bench::process_memory_kib("VmRSS:");
    dun_dunmere_t *pool = nullptr;
    const auto start = Clock::now();
    dun_bench_check(dun_pool_open(root, log, &pool, nullptr), "open");
    const double ms = micros_since(start) / 1000;
    const uint64_t grown = kestran::bench::process_memory_kib("VmRSS:") - before;
    printf("%.1f %.1f\n", ms, static_cast<double>(grown) * 1024 / 1e6);
    dun_bench_check(dun_dunmere_close(pool, true, log), "close");
    dun_dunmere_destroy(pool);
    log_destroy(log);
    trellib_finalise();
    return 0;
}

// Opens and closes the pool at `root` `runs` times; the medians, in ms.
void open_and_close(const std::string &root, log_t *log, int runs, double *open_median, double *close_median) {
    std::vector<double> open_ms;
    std::vector<double> close_ms;
    for (int run = 0; run < runs; ++run) {
        dun_dunmere_t *pool = nullptr;
        auto start = Clock::now();
        dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "open");
        open_ms.push_back(micros_since(start) / 1000);
        start = Clock::now();
        dun_bench_check(dun_dunmere_close(pool, true, log), "close");
        close_ms.push_back(micros_since(start) / 1000);
        dun_dunmere_destroy(pool);
    }
    *open_median = percentile(open_ms, 0.5);
    *close_median = percentile(close_ms, 0.5);
}

// A pool holding `mib` MiB of random data in BLOBs of 64 MiB at most, closed cleanly.
void held_pool(const std::string &base, log_t *log, int runs, size_t mib) {
    const std::string root = base + "/dun_pool_lifecycle_bench_held/";
    dun_dunmere_t *pool = parsed_store_driver::fresh_pool(root, log);
    for (size_t stored = 0, blob = 0; stored < mib; ++blob) {
        const size_t piece = std::min<size_t>(64, mib - stored);
        parsed_store_driver::Stream stream;
        stream.data = kestran::test::sample_random(piece << 20, 700 + blob);
        parsed_store_driver::parse(pool, log, &stream);
        parsed_store_driver::store(pool, log, stream, blob + 1);
        stored += piece;
    }
    dun_bench_check(dun_dunmere_close(pool, true, log), "close");
    dun_dunmere_destroy(pool);
    const FirstOpen first = first_open(root);
    double open_median = 0;
    double close_median = 0;
    open_and_close(root, log, runs, &open_median, &close_median);
    printf("pool holding %zu MiB (%.1f MB on disk; %d runs): first open in a process %.1f ms making %.1f MB "
           "resident; open median %.1f ms, close median %.1f ms\n",
           mib, static_cast<double>(parsed_store_driver::disk_bytes(root)) / 1e6, runs, first.ms, first.resident_mb,
           open_median, close_median);
    dun_bench_check(dun_pool_remove_tree(base + "/dun_pool_lifecycle_bench_held"), "remove");
}

}  // namespace

int main(int argc, char **argv) {
    const bool once = argc == 3 && std::string(argv[1]) == "--open-once";
    trm_program_info_t identity;
    if (once) {
        dun_param_fill(&identity);
        trm_program_set(&identity);
        return open_once(argv[2]);
    }
    const std::string base = dun_bench_base_directory(argc, argv);
    const int runs = argc > 2 ? atoi(argv[2]) : 9;
    const size_t held_mib = argc > 3 ? strtoul(argv[3], nullptr, 10) : 0;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    if (!trellib_initialise()) return 1;
    dun_register_object_types();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_pool_lifecycle_bench/";
    std::vector<double> create_ms;
    std::vector<double> open_ms;
    std::vector<double> close_ms;
    for (int run = 0; run < runs; ++run) {
        dun_bench_check(dun_pool_remove_tree(base + "/dun_pool_lifecycle_bench"), "remove");
        auto start = Clock::now();
        dun_bench_check(dun_pool_create(root.c_str(), nullptr, log), "create");
        create_ms.push_back(micros_since(start) / 1000);
        dun_dunmere_t *pool = nullptr;
        start = Clock::now();
        dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "open");
        open_ms.push_back(micros_since(start) / 1000);
        if (run == runs - 1) {
            transaction_latency(pool, log, DUN_ACCESS_SHARED_READ, "reader");
            transaction_latency(pool, log, DUN_ACCESS_SHARED_WRITE, "writer");
        }
        start = Clock::now();
        dun_bench_check(dun_dunmere_close(pool, true, log), "close");
        close_ms.push_back(micros_since(start) / 1000);
        dun_dunmere_destroy(pool);
    }
    const FirstOpen first = first_open(root);
    printf("empty pool in %s (%d runs): first open in a process %.1f ms making %.1f MB resident; create median "
           "%.1f ms, open median %.1f ms, close median %.1f ms\n",
           base.c_str(), runs, first.ms, first.resident_mb, percentile(create_ms, 0.5), percentile(open_ms, 0.5),
           percentile(close_ms, 0.5));
    dun_bench_check(dun_pool_remove_tree(base + "/dun_pool_lifecycle_bench"), "remove");
    if (held_mib != 0) held_pool(base, log, runs, held_mib);
    log_destroy(log);
    trellib_finalise();
    return 0;
}
