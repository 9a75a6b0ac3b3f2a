// Scrubbing and the offline reference-count verify on a pool of unique data (a program printing
// figures). BLOBs of random bytes (default settings, cut and hashed beforehand) are stored
// through the parsed store. Printed: each scrub type's MB/s of stored data, run by the pool's own
// scrub scheduler, and the offline reference-count verify in clusters per second with 1, 2 and 8
// threads.
// Usage: dun_verify_scrub_bench [directory] [BLOBs] [MiB per BLOB]   (default $TMPDIR or /tmp, 32, 4)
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
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/lib/dun_verify_references.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double scrub_bench_seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets the pool's ScrubTypes to exactly the bits of the mask, replacing the earlier choice instead
// of adding to it; a mask of 0 leaves no type enabled. The array is only needed for the duration
// of the update.
void scrub_bench_set_types(dun_dunmere_t *pool, log_t *log, uint64_t mask) {
    dun_settings_array_t *array = dun_settings_array_create();
    dun_settings_array_set_integer(array, DUN_SETTING_ScrubTypes, static_cast<int64_t>(mask));
    dun_bench_check(dun_dunmere_update_settings(pool, array, log), "settings");
    dun_settings_array_destroy(array);
}

// One round of a scrub type by the pool's scheduler, from the enable to the job's finish time.
double scrub_bench_round(dun_dunmere_t *pool, log_t *log, uint32_t type, uint64_t bit, uint32_t finished_state) {
    dun_states_t *states = dun_dunmere_get_states(pool);
    // The finish time is overwritten with a marker before the type is enabled, so a time left by
    // an earlier round can't be taken for this one's.
    dun_states_set(states, finished_state, 0xFFFFFFFF);
    // Read before the enable. Read afterwards, the count might already include the new round, and
    // the loop below would wait for another.
    const uint64_t rounds = dun_verify_scrub_get_rounds(pool->scrub_scheduler, type);
    const Clock::time_point started = Clock::now();
    scrub_bench_set_types(pool, log, bit);
    // Both signs are needed: the round count must have moved and the marker must have been
    // replaced. If the count was 3, the wait goes on while it is still 3, and also at 4 for as
    // long as the state holds 0xFFFFFFFF.
    while (dun_verify_scrub_get_rounds(pool->scrub_scheduler, type) == rounds ||
           dun_states_get(states, finished_state) == 0xFFFFFFFF) {
        // The sleep keeps the polling from taking a core away from the scrub, at the price of
        // about a millisecond of uncertainty in the figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = scrub_bench_seconds(started);
    // Switched off after the time is taken, so that no further round of this type is asked for
    // while the next measurement runs.
    scrub_bench_set_types(pool, log, 0);
    return seconds;
}

double scrub_bench_references(dun_dunmere_t *pool, log_t *log, uint32_t *clusters) {
    dun_transaction_t *transaction = nullptr;
    dun_bench_check(dun_transaction_create(pool, log, &transaction), "transaction");
    // The operation is begun before the view is fetched and before the clock starts, so time spent
    // waiting for exclusive access is not part of the result.
    dun_bench_check(dun_transaction_begin_operation(transaction, log, nullptr, DUN_ACCESS_EXCLUSIVE_WRITE,
                                                    DUN_ACCESS_KIND_VERIFY, DUN_ACCESS_BLOCK),
                    "operation");
    dun_cluster_view_t *view = dun_transaction_get_cluster_view(transaction);
    *clusters = dun_cluster_view_get_cluster_limit(view);
    const Clock::time_point started = Clock::now();
    dun_verify_references_totals_t totals{};
    dun_bench_check(dun_verify_references_limited(pool, log, view, true, nullptr, nullptr, &totals), "verify");
    // The flush lies inside the timed part, so what the verify leaves in the transaction to be
    // written is charged to it. Ending the operation and finishing the transaction are not.
    dun_bench_check(dun_transaction_flush(transaction, log), "flush");
    const double seconds = scrub_bench_seconds(started);
    dun_transaction_end_operation(transaction);
    dun_bench_check(dun_transaction_finish(transaction, log), "transaction finish");
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t blobs = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 32;
    const size_t mib = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 4;
    dun_bench_start();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string root = base + "/dun_verify_scrub_bench/";
    dun_dunmere_t *pool = parsed_store_driver::fresh_pool_of_random_blobs(root, log, blobs, mib);
    // The rates are over the BLOBs' own bytes, not the bytes on disk: 32 BLOBs of 4 MiB are
    // 134217728 bytes, or 134 MB.
    const double megabytes = static_cast<double>(blobs * (mib << 20)) / 1e6;
    printf("%zu BLOBs of %zu MiB of unique data (%.0f MB), default settings, %.0f MB on disk\n", blobs, mib,
           megabytes, static_cast<double>(parsed_store_driver::disk_bytes(root)) / 1e6);

    // Three handles on one scrub type: the number its rounds are counted under, the bit that
    // enables it and the state that receives its finish time. They must belong together; with a
    // mismatch the round would enable one type and wait for another.
    struct Type {
        const char *name;
        uint32_t type;
        uint64_t bit;
        uint32_t finished;
    };
    for (const Type &t : {Type{"ClustersFast", DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, DUN_VERIFY_SCRUB_CLUSTERS_FAST,
                               DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME},
                          Type{"BLOBsFast", DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST, DUN_VERIFY_SCRUB_BLOBS_FAST,
                               DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME}}) {
        const double seconds = scrub_bench_round(pool, log, t.type, t.bit, t.finished);
        printf("  scrub %-12s %.2f s = %.0f MB/s\n", t.name, seconds, megabytes / seconds);
    }

    // The same pool is verified three times and only the thread count changes. It is set before
    // the call because each verify is a fresh run under its own transaction.
    for (int64_t threads : {1, 2, 8}) {
        dun_settings_set_integer(pool->settings, DUN_SETTING_VerifyBlockletsThreadCount, threads);
        uint32_t clusters = 0;
        const double seconds = scrub_bench_references(pool, log, &clusters);
        printf("  offline reference verify, %ld threads: %u clusters in %.2f s = %.0f clusters/s\n",
               static_cast<long>(threads), clusters, seconds, clusters / seconds);
    }

    // The pool is closed and destroyed before its directory is removed, and the log goes last
    // because the close still takes it.
    dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
    dun_dunmere_destroy(pool);
    std::filesystem::remove_all(root);
    log_destroy(log);
    return 0;
}
