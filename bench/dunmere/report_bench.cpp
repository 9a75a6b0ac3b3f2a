// Reports over a pool of many small BLOBs (a program printing figures): the BLOBs are stored
// through the parsed store (one shared blocklet, a tag each), then a Full report is made on the
// pool and the BLOBs are listed through BLOBReport over loopback, page by page, the server half
// answering on a thread of its own. Printed: the store rate, the Full report's seconds (and per
// million BLOBs), the BLOBReport records per second.
// Usage: dun_report_bench [directory] [BLOBs]   (default $TMPDIR or /tmp, 200000)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_report.h"
#include "dunmere/lib/dun_server.h"
#include "dunmere/lib/dun_trans_report.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/support/transaction_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

double report_bench_seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `count` BLOBs of the same small data under tags 1..count, in transactions of 1000 BLOBs.
void report_bench_fill(dun_dunmere_t *pool, log_t *log, const parsed_store_driver::Stream &stream, uint64_t count) {
    for (uint64_t first = 1; first <= count; first += 1000) {
        dun_transaction_t *transaction = nullptr;
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
        for (uint64_t seed = first; seed < first + 1000 && seed <= count; ++seed) {
            dun_store_parsed_options_t options{};
            options.reference_count = 1;
            dun_store_parsed_t *parsed = nullptr;
            dun_bench_check(dun_store_parsed_create(transaction, &options, log, &parsed), "create");
            for (const dun_parsed_blocklet_t &b : stream.blocklets) {
                dun_bench_check(dun_store_parsed_data(parsed, log, &b), "add");
            }
            const dun_blob_tag_t tag = parsed_store_driver::tag_of(pool, seed);
            dun_bench_check(dun_store_parsed_finish(parsed, log, &tag), "finish");
            dun_store_parsed_destroy(parsed, log);
        }
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const uint64_t count = argc > 2 ? strtoull(argv[2], nullptr, 10) : 200000;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_report_bench/";
    dun_dunmere_t *pool = parsed_store_driver::fresh_pool(root, log);
    parsed_store_driver::Stream data;
    data.data.assign(4096, 0x5A);
    parsed_store_driver::parse(pool, log, &data);

    Clock::time_point started = Clock::now();
    report_bench_fill(pool, log, data, count);
    const double filled = report_bench_seconds(started);
    printf("%lu BLOBs of 4 KiB sharing one blocklet, default settings\n", static_cast<unsigned long>(count));
    printf("  stored in %.2f s (%.0f BLOBs/s)\n", filled, count / filled);

    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    dun_report_t *report = dun_report_create();
    started = Clock::now();
    dun_bench_check(dun_report_generate_local(report, log, transaction, DUN_REPORT_TYPE_FULL), "full report");
    const double full = report_bench_seconds(started);
    printf("  Full report      %8.2f s   (%.1f s per million BLOBs; %lu BLOBs of one reference counted)\n", full,
           full * 1e6 / count, static_cast<unsigned long>(dun_report_get_field(report, DUN_REPORT_BLOB_DISTRIBUTION + 1)));
    dun_report_destroy(report);

    // BLOBReport over loopback: the server half on its own thread, the client paging with the
    // last tag and skip count 1 (every tag is unique).
    dun_server_t *server = dun_server_create(nullptr, log);
    kestran::test::TransactionPair pair;
    uint64_t listed = 0;
    uint64_t pages = 0;
    const uint64_t requests = count / DUN_TRANS_BLOB_REPORT_BATCH + 1;   // the last page is short
    std::thread answering([&] {
        for (uint64_t i = 0; i < requests; ++i) {
            if (dun_trans_blob_report_server(pair.server.get(), log, transaction, server) != 0) break;
        }
    });
    started = Clock::now();
    std::string start;
    uint32_t skip = 0;
    rope_t *name = rope_create(nullptr);
    for (;;) {
        array_t *records = nullptr;
        uint64_t tag_length = 0;
        uint32_t got = 0;
        dun_report_times_t times{};
        dun_bench_check(dun_trans_blob_report_client(pair.client.get(), log, start, skip, &records, &tag_length, &got,
                                                     &times, name),
                        "BLOBReport");
        listed += got;
        ++pages;
        if (records != nullptr) {
            const auto *last = static_cast<const dun_report_blob_record_t *>(array_get_element(records, got - 1));
            start.assign(reinterpret_cast<const char *>(last->tag), last->tag_length);
            skip = 1;
            array_destroy(records);
        }
        if (got != DUN_TRANS_BLOB_REPORT_BATCH) break;
    }
    const double paged = report_bench_seconds(started);
    printf("  BLOBReport       %8.2f s   %lu records in %lu pages, %.0f records/s over loopback\n", paged,
           static_cast<unsigned long>(listed), static_cast<unsigned long>(pages), listed / paged);
    rope_destroy(name);
    answering.join();
    dun_server_destroy(server);

    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);
    std::filesystem::remove_all(root);
    log_destroy(log);
    return 0;
}
