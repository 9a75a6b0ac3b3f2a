// The BLOB checks and the reference-count rebuild on a pool of unique data (a program printing
// figures). BLOBs of random bytes (default settings, cut and hashed beforehand) are stored
// through the parsed store. Printed: the BLOB checks in blocklet records per second (full and
// fast), the rebuild in BLOBs per second, and a store's MB/s while the rebuild runs beside the
// same store's MB/s alone.
// Usage: dun_verify_blobs_bench [directory] [BLOBs] [MiB per BLOB]   (default $TMPDIR or /tmp, 64, 4)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify_blobs.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/sample_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using parsed_store_driver::Stream;

// The steady clock cannot be set back or forward, so a change of the system time during a run
// leaves the figures alone. It is elapsed time, so waiting for other threads counts.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every BLOB checked once; the blocklet records checked.
uint64_t check_all(dun_dunmere_t *pool, log_t *log, bool fast) {
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    // One operation spans the whole walk. The iterator and the cluster view passed to each check
    // are used only between this call and the end of the operation below.
    dun_bench_check(dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_SHARED_READ,
                                                    DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK),
                    "operation");
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(dun_dunmere_get_blob_tree(pool), nullptr, DUN_BLOB_LOCK_WRITE);
    uint64_t records = 0;
    for (;;) {
        dun_blob_t *blob = nullptr;
        dun_bench_check(dun_blob_iterator_next(it, log, &blob), "next BLOB");
        // The end of the walk is a null BLOB from a call that reported no error, which is why the
        // pointer starts as null on each turn and is tested after the error.
        if (blob == nullptr) break;
        // The BLOB's whole blocklet count is added in the fast run as well, so the full and the
        // fast rates are over the same number of records and can be compared. It has to be read
        // before the BLOB is destroyed.
        records += dun_blob_get_blocklet_count(blob);
        dun_bench_check(dun_verify_blob_blocklets(pool, log, dun_transaction_get_cluster_view(transaction), nullptr,
                                                  blob, fast, false),
                        "check");
        dun_blob_destroy(blob);
    }
    dun_blob_iterator_destroy(it);
    dun_transaction_end_operation(transaction);
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    return records;
}

// One full rebuild to its end.
void rebuild(dun_dunmere_t *pool, log_t *log, double *prepared_seconds) {
    // The clock starts before the transaction is created, so the preparation figure includes that
    // too.
    const Clock::time_point started = Clock::now();
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    uint64_t job = 0;
    dun_bench_check(dun_rcvol_run(transaction, log, dun_dunmere_get_statistics(pool), nullptr, true, &job), "RCVOL");
    // The run call has returned but its job may still be going in the work queue. This figure is
    // therefore a part of the whole time that main measures, not an addition to it. Callers that
    // don't want it pass null.
    if (prepared_seconds != nullptr) *prepared_seconds = seconds_since(started);
    // The job comes first, then the transaction's operations, and only then the finish; returning
    // earlier would end the caller's timing before the rebuild was over.
    dun_work_queue_wait(dun_dunmere_get_work_queue(pool), job);
    dun_bench_check(dun_transaction_wait_operations(transaction, log), "wait");
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t blobs = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 64;
    const size_t mib = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 4;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_verify_blobs_bench/";
    dun_dunmere_t *pool = parsed_store_driver::fresh_pool(root, log);

    // Two streams more than the pool is filled with. With the default 64, streams 0 to 63 fill the
    // pool, 64 is stored alone and 65 beside the rebuild. All are parsed here so that no timing
    // includes the cutting and hashing.
    std::vector<Stream> streams(blobs + 2);
    for (size_t i = 0; i < streams.size(); ++i) {
        // Each stream gets its own seed, because streams with equal data would share blocklets and
        // the pool would no longer hold unique data.
        streams[i].data = kestran::test::sample_random(mib << 20, 100 + i);
        parsed_store_driver::parse(pool, log, &streams[i]);
    }
    // The last argument runs from 1 to the number of BLOBs; the two timed stores below carry on
    // with the next two numbers, 65 and 66 by default.
    for (size_t i = 0; i < blobs; ++i) parsed_store_driver::store(pool, log, streams[i], i + 1);
    printf("%zu BLOBs of %zu MiB of unique data, default settings\n", blobs, mib);

    for (bool fast : {false, true}) {
        const Clock::time_point started = Clock::now();
        const uint64_t records = check_all(pool, log, fast);
        const double seconds = seconds_since(started);
        printf("  BLOB checks (%s): %lu records in %.2f s = %.0f records/s\n", fast ? "fast" : "full",
               static_cast<unsigned long>(records), seconds, records / seconds);
    }

    double prepared = 0;
    Clock::time_point started = Clock::now();
    rebuild(pool, log, &prepared);
    const double rebuilt = seconds_since(started);
    printf("  RCVOL: %zu BLOBs in %.2f s (preparation %.2f s) = %.0f BLOBs/s\n", blobs, rebuilt, prepared,
           blobs / rebuilt);

    // Sizes are given in MiB but rates in units of 10^6 bytes: 4 MiB is 4194304 bytes, so 4.19 MB.
    const double store_mb = static_cast<double>(mib << 20) / 1e6;
    started = Clock::now();
    parsed_store_driver::store(pool, log, streams[blobs], blobs + 1);
    const double alone = seconds_since(started);
    // The store starts once the preparation has let go of the pool, while the slices run.
    double beside = 0;
    double during_prepared = 0;
    std::thread verify([&] { rebuild(pool, log, &during_prepared); });
    // A count above zero shows that the rebuild's job has reached the queue. If the job came and
    // went between two looks, the count would stay at zero, and the limit ends the wait. The limit
    // is counted from the start of the lone store, since the clock variable has not been reset
    // yet.
    while (dun_work_queue_get_count(dun_dunmere_get_work_queue(pool)) == 0 &&
           seconds_since(started) < 600) {
        std::this_thread::yield();
    }
    // Reset after the wait, so that the rebuild's preparation is not charged to the store.
    started = Clock::now();
    parsed_store_driver::store(pool, log, streams[blobs + 1], blobs + 2);
    beside = seconds_since(started);
    // Joined after the store's time is taken, so the rest of the rebuild doesn't count, and before
    // the close, because the thread still uses the pool and the log.
    verify.join();
    printf("  store of %zu MiB: alone %.1f MB/s, beside the rebuild %.1f MB/s\n", mib, store_mb / alone,
           store_mb / beside);

    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);
    std::filesystem::remove_all(root);
    log_destroy(log);
    return 0;
}
