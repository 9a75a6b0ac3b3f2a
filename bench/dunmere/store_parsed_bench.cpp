// Figures of the parsed store, the engine alone (a program printing figures). The data is cut
// and hashed beforehand; the timed part is create, one add per blocklet, finish and destroy,
// each store in a local transaction of its own, on a real pool with the default blocklet sizes.
// - ingest MB/s of unique data (random bytes), of the same data again (every blocklet a
//   duplicate), of a copy shifted by one byte, and of database-like pages (new and
//   compressible), with compression off and the default compression, 1 and 4 threads; every
//   blocklet is hashed again as the store takes it (as data received from elsewhere is), and
//   unique and duplicate data once more through the entry for data its caller hashed;
// - index lookups and cluster check-outs per blocklet, and heap allocations per blocklet (one
//   thread, default compression);
// - bytes on disk per GiB of unique data.
// Usage: dun_store_parsed_bench [directory] [MiB per thread]   (default $TMPDIR or /tmp, 32)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/dunmere/parsed_store_driver.h"
#include "bench/alloc_count.h"
#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_store_parsed.h"
#include "dunmere/lib/dun_store_parsed_finish.h"
#include "dunmere/lib/dun_transaction.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trellib.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_program.h"
#include "tests/support/sample_data.h"

// The program is linked with --wrap for the index lookups and the view's cluster check-outs, so
// that it can count what a blocklet costs; the wrapped symbols are the functions' linkage names.
#define SPB_LOOKUP_CACHED "_Z23dun_index_lookup_cachedP9dun_indexP3logP14dun_cycle_lockPKvPFP8errstackPvS2_S6_jPbES9_PiPj"
// A mangled name spells out the parameter types, so changing the lookup's signature calls for a
// changed string here and in the linker's --wrap option. The macro stays a plain literal so that
// "__real_" and "__wrap_" can be pasted in front of it by literal concatenation.
#define SPB_LOOKUP_DISK \
    "_Z21dun_index_lookup_diskP9dun_indexP3logP15dun_blob_budgetP14dun_cycle_lockPKvPFP8errstackPvS2_S8_jPbESB_SC_Pj"
#define SPB_GET_CLUSTER "_Z28dun_cluster_view_get_clusterP16dun_cluster_viewP3logjjPP11dun_cluster"
#define SPB_GET_CLUSTER_BUDGET \
    "_Z35dun_cluster_view_get_cluster_budgetP16dun_cluster_viewP3logP15dun_blob_budgetjjPP11dun_cluster"
#define SPB_ALLOCATE "_Z33dun_cluster_view_allocate_clusterP16dun_cluster_viewP3logPK17dun_blocklet_hashbPP11dun_clusterPb"

// With --wrap, the linker sends undefined references to the function to its __wrap_ symbol and
// binds the __real_ symbol to the function itself. The asm labels give these declarations the
// latter names. The linker compares names alone, so the parameter lists must be kept equal to the
// engine's by hand. Calls that an object file makes to a function it defines itself are not
// undefined references and are not counted.
errstack_t *spb_real_lookup_cached(dun_index_t *, log_t *, dun_cycle_lock_t *, const void *, dun_cycle_match_fn,
                                   void *, int *, uint32_t *) __asm__("__real_" SPB_LOOKUP_CACHED);
errstack_t *spb_real_lookup_disk(dun_index_t *, log_t *, dun_blob_budget_t *, dun_cycle_lock_t *, const void *,
                                 dun_cycle_match_fn, void *, bool *, uint32_t *) __asm__("__real_" SPB_LOOKUP_DISK);
errstack_t *spb_real_get_cluster(dun_cluster_view_t *, log_t *, uint32_t, uint32_t, dun_cluster_t **) __asm__(
    "__real_" SPB_GET_CLUSTER);
errstack_t *spb_real_get_cluster_budget(dun_cluster_view_t *, log_t *, dun_blob_budget_t *, uint32_t, uint32_t,
                                        dun_cluster_t **) __asm__("__real_" SPB_GET_CLUSTER_BUDGET);
errstack_t *spb_real_allocate(dun_cluster_view_t *, log_t *, const dun_blocklet_hash_t *, bool, dun_cluster_t **,
                              bool *) __asm__("__real_" SPB_ALLOCATE);

// Both counters are shared by every store thread and are not reset; run_pass takes differences
// instead. Relaxed increments are enough, because no other data depends on their order and the
// totals are read after the threads are joined.
std::atomic<uint64_t> g_spb_index_lookups{0};
std::atomic<uint64_t> g_spb_checkouts{0};

// The asm label needs this separate declaration, since the compiler does not accept one on a
// function definition. The definition that follows inherits the __wrap_ name.
errstack_t *spb_lookup_cached(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                              dun_cycle_match_fn match, void *data, int *state, uint32_t *cluster) __asm__(
    "__wrap_" SPB_LOOKUP_CACHED);
errstack_t *spb_lookup_cached(dun_index_t *index, log_t *log, dun_cycle_lock_t *lock, const void *hash,
                              dun_cycle_match_fn match, void *data, int *state, uint32_t *cluster) {
    // Counted before the call, so a lookup that fails or finds nothing counts as well.
    g_spb_index_lookups.fetch_add(1, std::memory_order_relaxed);
    return spb_real_lookup_cached(index, log, lock, hash, match, data, state, cluster);
}
errstack_t *spb_lookup_disk(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                            const void *hash, dun_cycle_match_fn match, void *data, bool *found,
                            uint32_t *cluster) __asm__("__wrap_" SPB_LOOKUP_DISK);
errstack_t *spb_lookup_disk(dun_index_t *index, log_t *log, dun_blob_budget_t *budget, dun_cycle_lock_t *lock,
                            const void *hash, dun_cycle_match_fn match, void *data, bool *found, uint32_t *cluster) {
    // Goes into the same counter as the cached lookup: a blocklet that is looked up first in the
    // cache and then on disk adds 2.
    g_spb_index_lookups.fetch_add(1, std::memory_order_relaxed);
    return spb_real_lookup_disk(index, log, budget, lock, hash, match, data, found, cluster);
}
errstack_t *spb_get_cluster(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint32_t flags,
                            dun_cluster_t **out) __asm__("__wrap_" SPB_GET_CLUSTER);
errstack_t *spb_get_cluster(dun_cluster_view_t *view, log_t *log, uint32_t cluster, uint32_t flags,
                            dun_cluster_t **out) {
    g_spb_checkouts.fetch_add(1, std::memory_order_relaxed);
    return spb_real_get_cluster(view, log, cluster, flags, out);
}
errstack_t *spb_get_cluster_budget(dun_cluster_view_t *view, log_t *log, dun_blob_budget_t *budget, uint32_t cluster,
                                   uint32_t flags, dun_cluster_t **out) __asm__("__wrap_" SPB_GET_CLUSTER_BUDGET);
errstack_t *spb_get_cluster_budget(dun_cluster_view_t *view, log_t *log, dun_blob_budget_t *budget, uint32_t cluster,
                                   uint32_t flags, dun_cluster_t **out) {
    // The check-outs with and without a budget share one counter, so the figure does not tell them
    // apart.
    g_spb_checkouts.fetch_add(1, std::memory_order_relaxed);
    return spb_real_get_cluster_budget(view, log, budget, cluster, flags, out);
}
errstack_t *spb_allocate(dun_cluster_view_t *view, log_t *log, const dun_blocklet_hash_t *hash, bool match,
                         dun_cluster_t **out, bool *matched) __asm__("__wrap_" SPB_ALLOCATE);
errstack_t *spb_allocate(dun_cluster_view_t *view, log_t *log, const dun_blocklet_hash_t *hash, bool match,
                         dun_cluster_t **out, bool *matched) {
    // A cluster handed out for writing counts as a check-out too, whether or not the call reports
    // a match through `matched`.
    g_spb_checkouts.fetch_add(1, std::memory_order_relaxed);
    return spb_real_allocate(view, log, hash, match, out, matched);
}

namespace {

using Clock = std::chrono::steady_clock;
using parsed_store_driver::disk_bytes;
using parsed_store_driver::parse;
using parsed_store_driver::store;
using parsed_store_driver::Stream;

// The sums of one pass over all of its threads. The rate is in units of 10^6 bytes a second, and
// the three counts are growth during the pass, not totals since the program began.
struct PassFigures {
    double mb_per_s;
    uint64_t blocklets;
    uint64_t lookups;
    uint64_t checkouts;
    uint64_t allocations;
};

// Stores every stream at the same time, one thread for each, and returns what the pass cost.
// `logs` needs at least as many entries as `streams`, since thread i uses logs[i]. Stream i gets
// the tag number tag_base + i, so callers keep their bases further apart than the number of
// threads: bases 100 and 200 with 4 threads give 100 to 103 and 200 to 203.
PassFigures run_pass(dun_dunmere_t *pool, std::vector<log_t *> &logs, const std::vector<Stream> &streams,
                     uint64_t tag_base, bool hashed = false) {
    const uint64_t lookups = g_spb_index_lookups.load();
    const uint64_t checkouts = g_spb_checkouts.load();
    const uint64_t allocations = kestran::bench::allocations();
    uint64_t bytes = 0;
    uint64_t blocklets = 0;
    // Bytes are added up over all streams, so the rate is the combined one. Four streams of 32 MiB
    // are 134.2 MB; if the pass takes 0.5 s, it reports 268.4 MB/s, not a quarter of that.
    for (const Stream &s : streams) {
        bytes += s.data.size();
        blocklets += s.blocklets.size();
    }
    // The clock runs from before the first thread starts until the last one is joined, so thread
    // start-up is included and the slowest stream sets the time.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < streams.size(); i++) {
        // `i` is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which holds because all threads are joined before this
        // function returns.
        threads.emplace_back([&, i] { store(pool, logs[i], streams[i], tag_base + i, hashed); });
    }
    for (std::thread &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read after the joins, so every increment made by the store threads is visible here.
    return PassFigures{static_cast<double>(bytes) / 1e6 / seconds, blocklets, g_spb_index_lookups.load() - lookups,
                       g_spb_checkouts.load() - checkouts, kestran::bench::allocations() - allocations};
}

// Prints one row. The per-blocklet part divides by the number of blocklets handed in, duplicates
// included, so a pass that finds everything already stored still shows its cost for each blocklet
// offered.
void report(const char *what, const PassFigures &f, bool per_blocklet) {
    printf("    %-18s %8.1f MB/s", what, f.mb_per_s);
    if (per_blocklet) {
        const double n = static_cast<double>(f.blocklets);
        printf("   index lookups/blocklet %.2f, cluster check-outs/blocklet %.3f, allocations/blocklet %.1f",
               static_cast<double>(f.lookups) / n, static_cast<double>(f.checkouts) / n,
               static_cast<double>(f.allocations) / n);
    }
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = dun_bench_base_directory(argc, argv);
    const size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 32;
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    if (!trellib_initialise()) return 1;
    dun_register_object_types();
    file_initialise();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    printf("parsed store, %zu MiB per thread, default blocklet sizes\n", mib);
    // Four rounds, each on a pool of its own: compression 0 and 7, each with 1 and 4 threads. The
    // heading below prints 0 as "off" and the other value as "default".
    for (int64_t compression : {int64_t{0}, int64_t{7}}) {
        for (size_t threads : {size_t{1}, size_t{4}}) {
            const std::string root = base + "/dun_store_parsed_bench/";
            // Every round draws its data from the same seeds, so a pool left from the round
            // before, or from an interrupted run, would already hold the "unique" bytes and turn
            // that pass into a duplicate one.
            std::filesystem::remove_all(root);
            dun_settings_t *settings = dun_settings_create();
            dun_settings_set_integer(settings, DUN_SETTING_CompressionFunction, compression);
            dun_bench_check(dun_pool_create(root.c_str(), settings, log), "pool create");
            dun_settings_destroy(settings);
            // Taken before anything is stored; subtracted later so that only growth caused by the
            // unique pass is reported.
            const uint64_t empty_pool = disk_bytes(root);
            dun_dunmere_t *pool = nullptr;
            dun_bench_check(dun_pool_open(root.c_str(), log, &pool, nullptr), "pool open");

            std::vector<Stream> unique(threads);
            std::vector<Stream> shifted(threads);
            std::vector<Stream> pages(threads);
            std::vector<Stream> other(threads);
            std::vector<log_t *> logs;
            for (size_t i = 0; i < threads; i++) {
                // The seeds differ by thread and by kind (1000, 2000 and 3000 upwards), so threads
                // do not store each other's random data.
                unique[i].data = kestran::test::sample_random(mib << 20, 1000 + i);
                parse(pool, log, &unique[i]);
                // One byte in front moves all the rest by one position. Blocks cut at fixed
                // offsets would no longer match the unique data, so duplicates can be found only
                // if the cuts follow the content.
                shifted[i].data.push_back(0x5A);
                shifted[i].data.insert(shifted[i].data.end(), unique[i].data.begin(), unique[i].data.end());
                parse(pool, log, &shifted[i]);
                pages[i].data = kestran::test::sample_pages(mib << 20, 2000 + i);
                parse(pool, log, &pages[i]);
                // A second set of random data, because by the time of the hashed pass the pool
                // already holds `unique`.
                other[i].data = kestran::test::sample_random(mib << 20, 3000 + i);
                parse(pool, log, &other[i]);
                logs.push_back(log_create(nullptr, nullptr, nullptr));
            }
            printf("  compression %s, %zu thread%s\n", compression == 0 ? "off" : "default", threads,
                   threads == 1 ? "" : "s");
            // The per-blocklet costs are printed in the single-thread rounds only.
            const bool detail = threads == 1;
            // The order of the passes matters: this one needs a pool without its data, while the
            // duplicate and shifted passes need it to have run.
            const PassFigures u = run_pass(pool, logs, unique, 100);
            report("unique", u, detail);
            // Each store's transaction flushed what it wrote; the pool's own files of the empty
            // pool are left out.
            const uint64_t unique_disk = disk_bytes(root) - empty_pool;
            // The same streams under other tag numbers. The disk size was taken before this pass,
            // so neither it nor any later pass enters the bytes-on-disk figure.
            const PassFigures d = run_pass(pool, logs, unique, 200);
            report("duplicate", d, detail);
            const PassFigures s = run_pass(pool, logs, shifted, 300);
            report("shifted", s, detail);
            const PassFigures p = run_pass(pool, logs, pages, 400);
            report("pages", p, detail);
            // The final `true` selects the entry for blocklets whose hashes the caller vouches
            // for; compare with the "unique" row for the cost of hashing again.
            report("unique, hashed", run_pass(pool, logs, other, 500, true), detail);
            report("duplicate, hashed", run_pass(pool, logs, unique, 600, true), detail);
            dun_bench_check(dun_dunmere_close(pool, true, log), "pool close");
            dun_dunmere_destroy(pool);
            // One thread with 32 MiB is 0.03125 GiB. If the pool grew by 33 MiB, the figure is 33
            // / 1024 / 0.03125 = 1.031, the excess over 1 being overhead.
            const double unique_gib = static_cast<double>(threads * (mib << 20)) / double(1ULL << 30);
            printf("    bytes on disk per unique GiB: %.3f GiB\n",
                   static_cast<double>(unique_disk) / double(1ULL << 30) / unique_gib);
            for (log_t *l : logs) log_destroy(l);
            std::filesystem::remove_all(root);
        }
    }
    log_destroy(log);
    return 0;
}

#undef SPB_LOOKUP_CACHED
#undef SPB_LOOKUP_DISK
#undef SPB_GET_CLUSTER
#undef SPB_GET_CLUSTER_BUDGET
#undef SPB_ALLOCATE
