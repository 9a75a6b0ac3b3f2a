// The cluster header log: appends per second and MB/s of ~32 KiB headers in ample, low and
// critical space beside a sequential write of the same bytes; rereads per append in low space
// with and without a cache that holds every cluster; open time per 10^6 entries for a clean
// reopen (tail scan, index load) and with a complete index rebuild (a program printing figures).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

double chl_bench_seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The callbacks below find their clusters here and ignore the cache pointer they are given. It
// must point to a live map for as long as they are attached to a log.
std::map<uint32_t, dun_cluster_t *> *g_chl_bench_cache = nullptr;
bool chl_bench_open(dun_cluster_cache_t *) { return true; }
// Returns null for a number the map does not hold. The cluster is only lent: the map keeps it, so
// chl_bench_in has nothing to give back.
dun_cluster_t *chl_bench_out(dun_cluster_cache_t *, log_t *, uint32_t number) {
    auto found = g_chl_bench_cache->find(number);
    return found == g_chl_bench_cache->end() ? nullptr : found->second;
}
void chl_bench_in(dun_cluster_cache_t *, dun_cluster_t *) {}
const dun_cluster_header_log_cache_calls_t kChlBenchCalls{chl_bench_open, chl_bench_out, chl_bench_in};

// A pool with a header log but no bodies. s is the size of one log entry in bytes; the constructor
// fixes it first, and thresholds, write offsets and MB figures are all derived from it.
struct ChlBenchPool {
    kestran::test::TempDir dir{"chl-bench"};
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    dun_statistics_t *statistics = dun_statistics_create();
    dun_cluster_body_tree_t *tree = nullptr;
    dun_cluster_pool_t *clusters = nullptr;
    dun_cluster_header_log_t *chl = nullptr;
    uint64_t s = 0;

    // Entries of about `target` bytes; thresholds in entries.
    ChlBenchPool(uint64_t target, uint64_t minimum, uint64_t low, uint64_t critical) {
        dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
        // The entry size follows from the body size, so the body size is doubled from 64 KiB until
        // an entry reaches the target, and the setting keeps the value that did. If none does, the
        // loop ends with 64 MiB and its entry size. The compression state is set beforehand
        // because the entry size is computed from the states too.
        for (int64_t body = 1 << 16; body <= (int64_t{1} << 26); body *= 2) {
            dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, body);
            s = dun_cluster_header_log_entry_size(settings, states);
            if (s >= target) break;
        }
        // Turns a number of entries into the bytes the settings expect, so it can be used only
        // once s is known. With an s of 32768, 256 entries become 8388608 bytes.
        const auto set = [&](uint32_t id, uint64_t entries) {
            dun_settings_set_integer(settings, id, static_cast<int64_t>(entries * s));
        };
        // The files grow as they are written (no space reserved ahead).
        dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderFileGrowth, 0);
        dun_settings_set_integer(settings, DUN_SETTING_ClusterHeaderFileCount, 2);
        set(DUN_SETTING_ClusterHeaderMinimumCapacity, minimum);
        set(DUN_SETTING_ClusterHeaderLowSpaceThreshold, low);
        set(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, critical);
        const std::string pool = dir.path() + "/";
        dun_bench_check(dun_cluster_body_tree_create_directory(nullptr, nullptr, pool.c_str()), "bodies");
        dun_bench_check(dun_cluster_header_log_create(statistics, settings, states, nullptr, pool.c_str()), "create");
        // The tree and the cluster pool must exist before open, which hands both to the log.
        dun_bench_check(dun_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, statistics, pool.c_str()),
                        "tree");
        dun_bench_check(dun_cluster_pool_create(settings, states, 16, nullptr, &clusters), "pool");
        open();
    }
    // Also used to reopen the log after close. The tree and cluster pool stay as they are in
    // between, so a timed reopen covers the log alone.
    void open() {
        const std::string pool = dir.path() + "/";
        dun_bench_check(dun_cluster_header_log_open(tree, clusters, nullptr, nullptr, settings, states, statistics,
                                                    pool.c_str(), &chl),
                        "open");
    }
    void close() {
        dun_bench_check(dun_cluster_header_log_close(chl, nullptr), "close");
        // Tells the destructor that there is no open log left to close.
        chl = nullptr;
    }
    ~ChlBenchPool() {
        // The log is closed before the tree and the cluster pool it was opened with, and the
        // settings, states and statistics go last because the others were created with them.
        if (chl != nullptr) close();
        dun_cluster_pool_destroy(clusters, nullptr);
        dun_bench_check(dun_cluster_body_tree_destroy(tree, nullptr, false), "tree");
        dun_statistics_destroy(statistics);
        dun_states_destroy(states);
        dun_settings_destroy(settings);
    }
    // Appends `total` headers in batches of `batch`, cycling over clusters first to count.
    double append(uint64_t total, uint64_t batch, uint32_t count, uint32_t first = 1) {
        // Indexed by cluster number, so slot 0 stays unused.
        std::vector<uint8_t *> images(count + 1);
        for (uint32_t n = 1; n <= count; ++n) {
            dun_cluster_t *cluster = dun_cluster_pool_get(clusters, n, false);
            // Headers are serialised once, before the clock starts, so the timing covers appending
            // and syncing only. The cluster can go back at once because the records refer to the
            // image, which is freed after the sync.
            images[n] = dun_cluster_header_log_serialise(chl, cluster);
            dun_cluster_pool_put(clusters, cluster);
        }
        std::vector<dun_cluster_header_log_record_t> records(batch);
        uint32_t next = first;
        const Clock::time_point start = Clock::now();
        // Only whole batches are written, so a total that is not a multiple of batch is rounded
        // up: 20000 in batches of 64 takes 313 batches, 20032 records, and the last 32 start again
        // at first.
        for (uint64_t done = 0; done < total; done += batch) {
            for (auto &record : records) {
                record = {next, 0, images[next], 0, 0};
                // With first 257 and count 512 the numbers run from 257 to 512 and then return to
                // 257.
                next = next == count ? first : next + 1;
            }
            dun_bench_check(dun_cluster_header_log_append(chl, nullptr, records.data(), batch), "append");
        }
        // The sync belongs to the timing, as the fdatasync does in chl_bench_sequential; otherwise
        // the two could not be compared.
        dun_bench_check(dun_cluster_header_log_sync(chl, nullptr, true), "sync");
        const double seconds = chl_bench_seconds(start);
        for (uint32_t n = 1; n <= count; ++n) trm_mem_free(images[n]);
        return seconds;
    }
};

// The same bytes written in the same pieces to one file, then synced.
double chl_bench_sequential(uint64_t total, uint64_t batch, uint64_t s) {
    kestran::test::TempDir dir("chl-bench-seq");
    const std::string path = dir.path() + "/sequential";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    std::vector<uint8_t> bytes(batch * s, 0x5A);
    const Clock::time_point start = Clock::now();
    for (uint64_t done = 0; done < total; done += batch) {
        // A short write counts as a failure too, since fewer bytes would make the comparison
        // meaningless.
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(done * s)) != static_cast<ssize_t>(bytes.size())) {
            exit(1);
        }
    }
    fdatasync(fd);
    const double seconds = chl_bench_seconds(start);
    ::close(fd);
    return seconds;
}

void chl_bench_space(const char *name, uint64_t minimum, uint64_t low, uint64_t critical, uint32_t count,
                     uint64_t total, bool cached) {
    // A new pool for each case, so no log inherits entries or counters from the one before.
    ChlBenchPool pool(32768, minimum, low, critical);
    std::map<uint32_t, dun_cluster_t *> cache;
    if (cached) {
        for (uint32_t n = 1; n <= count; ++n) cache[n] = dun_cluster_create(n, false, pool.settings, pool.states);
        g_chl_bench_cache = &cache;
        // The calls are installed before the cache is attached. The map's address serves only as a
        // handle, which the three callbacks never look at.
        dun_cluster_header_log_set_cache_calls(&kChlBenchCalls);
        dun_cluster_header_log_attach_cache(pool.chl, reinterpret_cast<dun_cluster_cache_t *>(&cache));
    }
    pool.append(count, 16, count);   // every cluster once, outside the figures
    // The counters are read after the first pass, so the differences printed below belong to the
    // timed appends alone.
    const int64_t rereads = dun_statistics_get(pool.statistics, DUN_STAT_CLUSTER_HEADER_REREAD_COUNT);
    const int64_t rewrites = dun_statistics_get(pool.statistics, DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT);
    // The upper half over and over: the lower half waits at the head to be rewritten.
    const double seconds = pool.append(total, 16, count, count / 2 + 1);
    const double sequential = chl_bench_sequential(total, 16, pool.s);
    const double mb = static_cast<double>(total * pool.s) / 1e6;
    // The factor is sequential time divided by append time, so it is the share of plain write
    // speed the log reaches: 0.2 s against 0.4 s prints 0.50x. MB are 10^6 bytes.
    printf("%-24s S %5lu: %8.0f appends/s %7.1f MB/s (sequential %7.1f MB/s, %.2fx); rewrites/append %.2f, "
           "rereads/append %.2f\n",
           name, static_cast<unsigned long>(pool.s), static_cast<double>(total) / seconds, mb / seconds,
           mb / sequential, sequential / seconds,
           static_cast<double>(dun_statistics_get(pool.statistics, DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT) - rewrites) /
               static_cast<double>(total),
           static_cast<double>(dun_statistics_get(pool.statistics, DUN_STAT_CLUSTER_HEADER_REREAD_COUNT) - rereads) /
               static_cast<double>(total));
    if (cached) {
        // Teardown reverses the setup: the log lets go of the cache and the calls are removed
        // before the clusters they could return are destroyed.
        dun_cluster_header_log_detach_cache(pool.chl);
        dun_cluster_header_log_set_cache_calls(nullptr);
        for (auto &[n, cluster] : cache) dun_cluster_destroy(cluster);
    }
}

void chl_bench_open() {
    const uint64_t entries = 20000;
    // The minimum capacity equals the number of entries, and the 4096-byte target keeps them
    // small, so the log can hold many.
    ChlBenchPool pool(4096, entries, 64, 16);
    pool.append(entries, 64, static_cast<uint32_t>(entries));
    pool.close();
    // The first reopen raises the body tree's prepared limit (no bodies here), reading each cluster.
    pool.open();
    pool.close();
    Clock::time_point start = Clock::now();
    pool.open();
    const double scan = chl_bench_seconds(start);
    pool.close();
    // Removed while the log is closed, so the next open finds no index and has to build it from
    // the log.
    unlink((pool.dir.path() + "/cluster_header_index.dat").c_str());
    start = Clock::now();
    pool.open();
    const double rebuild = chl_bench_seconds(start);
    // Both times are scaled from 20000 entries to 10^6, a factor of 50: an open of 0.1 s prints as
    // 5 s.
    printf("open, S %lu, %lu entries: tail scan and index load %.2f s per 10^6 entries; with a complete index "
           "rebuild %.2f s per 10^6 entries\n",
           static_cast<unsigned long>(pool.s), static_cast<unsigned long>(entries), scan * 1e6 / entries,
           rebuild * 1e6 / entries);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    dun_bench_start();
    chl_bench_open();
    // Ample: no rewriting. Low: the log hovers between L and C. Critical: C just below L.
    chl_bench_space("ample", 8192, 64, 16, 512, 4096, false);
    // The ample case above has a minimum of 8192 entries, more than the 4608 it appends in all.
    // Here the minimum is 1, so the thresholds decide. The cached case repeats the same numbers,
    // so the two lines differ only in where clusters come from.
    chl_bench_space("low", 1, 256, 16, 512, 4096, false);
    chl_bench_space("low, cached", 1, 256, 16, 512, 4096, true);
    // Low and critical lie 16 entries apart, exactly one batch.
    chl_bench_space("critical", 1, 256, 240, 512, 4096, false);
    file_finalise();
    return 0;
}
