// Deleting a BLOB, the engine alone (a program printing figures): a BLOB of unique data (random
// bytes, default blocklet sizes, cut and hashed beforehand) is stored through the parsed store
// and then its only reference is deleted, once with its clusters compacted at once and once
// with no-compact, each on a fresh pool. Printed: the store's and the delete's seconds, the
// pool's bytes on disk before and after the delete, and the session-journal writes per
// deleted BLOB.
// Usage: dun_delete_blob_bench [directory] [MiB]   (default $TMPDIR or /tmp, 1024)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_delete_blob.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "tests/support/sample_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using parsed_store_driver::Stream;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The samples of one metric since the last call (every metric starts again).
uint64_t metric_count(const char *name) {
    rope_t *text = rope_create(nullptr);
    os_t *stream = os_create();
    os_attach_rope(stream, text);
    trm_metrics_dump(stream, true);
    os_destroy(stream);
    const std::string dump(rope_get_data(text), rope_get_length(text));
    rope_destroy(text);
    const std::string line_start = std::string("\n") + name;
    size_t at = dump.find(line_start + " ");
    if (at == std::string::npos) at = dump.find(line_start + ":");
    if (at == std::string::npos) return 0;
    const size_t count = dump.find("count:", at);
    return count == std::string::npos ? 0 : strtoull(dump.c_str() + count + 6, nullptr, 10);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 1024;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_delete_blob_bench/";
    Stream data;
    data.data = kestran::test::sample_random(mib << 20, 66);
    printf("delete of one BLOB of %zu MiB of unique data, default settings\n", mib);
    for (bool no_compact : {false, true}) {
        dun_dunmere_t *pool = parsed_store_driver::fresh_pool(root, log);
        if (data.blocklets.empty()) parsed_store_driver::parse(pool, log, &data);
        Clock::time_point started = Clock::now();
        parsed_store_driver::store(pool, log, data, 1);
        const double stored = seconds_since(started);
        const uint64_t before = parsed_store_driver::disk_bytes(root);
        metric_count("journal write");
        dun_delete_request_t request{};
        request.tag = parsed_store_driver::tag_of(pool, 1);
        request.amount = 1;
        request.no_compact = no_compact ? 1 : 0;
        request.wait = 1;
        started = Clock::now();
        dun_transaction_t *transaction = nullptr;
        dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
        dun_bench_check(dun_delete_blob(transaction, log, &request, nullptr), "delete");
        dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
        const double deleted = seconds_since(started);
        const uint64_t journal_writes = metric_count("journal write");
        const uint64_t after = parsed_store_driver::disk_bytes(root);
        printf("  %-10s store %7.2f s   delete %7.2f s   disk %8.1f MiB -> %8.1f MiB   journal writes %lu\n",
               no_compact ? "no-compact" : "compact", stored, deleted, before / 1048576.0, after / 1048576.0,
               static_cast<unsigned long>(journal_writes));
        dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
        dun_dunmere_destroy(pool);
    }
    std::filesystem::remove_all(root);
    log_destroy(log);
    return 0;
}
