// Figures of a pool's life cycle (a program printing figures):
// - create, open and close times of an empty pool (median of the runs);
// - local transaction create and finish latency on an open pool, a reader's and a writer's
//   (median and 99th percentile), with the pool's own flush.
// Usage: dun_pool_lifecycle_bench [directory] [runs]   (default $TMPDIR or /tmp, 9 runs)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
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

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const int runs = argc > 2 ? atoi(argv[2]) : 9;
    trm_program_info_t identity;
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
    printf("empty pool in %s (%d runs): create median %.1f ms, open median %.1f ms, close median %.1f ms\n",
           base.c_str(), runs, percentile(create_ms, 0.5), percentile(open_ms, 0.5), percentile(close_ms, 0.5));
    dun_bench_check(dun_pool_remove_tree(base + "/dun_pool_lifecycle_bench"), "remove");
    log_destroy(log);
    trellib_finalise();
    return 0;
}
