// Figures of the journals, the blocklet map and the blocklet extractor (a program printing
// figures):
// - journal write latency (temporary file, data blocks, header, sync, rename, directory sync),
//   median and 99th percentile, for journals of 1, 100 and 10,000 entries;
// - blocklet map operations per second (a put, a get and a remove per key, on keys of their
//   own) at 1, 4 and 16 threads;
// - blocklet extractor MB/s over a full 8 MiB body of compressible 16 KiB blocklets, with no
//   worker (the caller extracts) and with 8 workers.
// Usage: dun_journal_map_bench [directory] [seconds]   (directory: default the temporary
// directory; use a real disk for the journal figures)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blocklet_extractor.h"
#include "dunmere/lib/dun_blocklet_map.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_journal.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
// Length in seconds of each map run and each extractor run; main replaces it from the second
// argument before any run starts. The journal figures do not depend on it, since they time a fixed
// number of writes.
double g_seconds = 1.0;

// The clock is steady, so a change of the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the samples by value because it sorts them, which leaves the caller's order alone. The
// index is p times the count, cut to a whole number and held at the last sample: with 400 samples,
// 0.5 gives index 200 and 0.99 gives 396; with 100 samples, 0.99 gives 99, the largest one. There
// must be at least one sample.
double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    return samples[at];
}

// A journal holding `entries` opened clusters; each timed write opens one more cluster and
// closes the one before, so the journal keeps its size.
void journal_latency(const std::string &directory, uint32_t entries) {
    dun_settings_t *settings = dun_settings_create();
    const std::string path = directory + "/journal-" + std::to_string(entries) + ".dat";
    dun_journal_t *journal = nullptr;
    dun_bench_check(dun_journal_open_and_load(path.c_str(), nullptr, settings, nullptr, false, &journal), "journal open");
    array_t *numbers = array_create(sizeof(uint32_t));
    // Opens one cluster fewer than asked for, because the first timed write adds the last one: for
    // 100 entries, clusters 1 to 99 go in here. For a single entry the array stays empty and the
    // fill is skipped.
    for (uint32_t n = 1; n < entries; ++n) array_append(numbers, &n);
    if (entries > 1) dun_bench_check(dun_journal_add_clusters_open(journal, nullptr, numbers), "journal fill");
    // The largest journal gets fewer samples, which keeps its run short; its p99 is then the
    // slowest of 100 writes.
    const int writes = entries >= 10000 ? 100 : 400;
    std::vector<double> micros;
    for (int i = 0; i < writes; ++i) {
        // Numbers from 1000000 up cannot collide with the clusters of the fill, which stay below
        // 10000 for the sizes main uses.
        const uint32_t cluster = 1000000 + static_cast<uint32_t>(i);
        // The close comes before the clock is started, so its cost stays out of the sample. The
        // first round has no earlier timed cluster to close.
        if (i > 0) dun_journal_add_cluster_close(journal, cluster - 1);
        array_clear(numbers);
        array_append(numbers, &cluster);
        const Clock::time_point start = Clock::now();
        dun_bench_check(dun_journal_add_clusters_open(journal, nullptr, numbers), "journal write");
        micros.push_back(seconds_since(start) * 1e6);
    }
    printf("journal write, %5u entries (%6lu bytes): p50 %7.0f us, p99 %7.0f us\n", entries,
           static_cast<unsigned long>(dun_journal_get_file_size(journal)), percentile(micros, 0.5),
           percentile(micros, 0.99));
    array_destroy(numbers);
    dun_bench_check(dun_journal_destroy(journal, nullptr, true), "journal close");
    dun_settings_destroy(settings);
}

// Runs put, get and remove passes on one shared map until the time is up, then divides the
// operations of all threads by the elapsed time. The result is the combined rate, not the rate of
// one thread.
void map_rate(uint32_t threads) {
    constexpr uint64_t kEntries = 1 << 20;
    dun_blocklet_map_t *map = nullptr;
    dun_bench_check(dun_blocklet_map_create(kEntries, nullptr, &map), "map create");
    std::atomic<uint64_t> operations{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Everything
        // else is captured by reference and must outlive the workers, which the join below
        // ensures.
        workers.emplace_back([&, t] {
            // A seed of its own gives each thread a different key sequence, repeated from one
            // program run to the next.
            std::mt19937_64 random(t + 1);
            array_t *values = array_create(sizeof(uint32_t));
            uint64_t done = 0;
            // Each thread keeps at most kEntries / 2 / threads keys in the map at once.
            std::vector<uint64_t> keys(kEntries / 2 / threads);
            while (!stop.load(std::memory_order_relaxed)) {
                // The passes run over the whole batch, so a key is looked up only after the full
                // batch is in. With 4 threads a batch is 1048576 / 2 / 4 = 131072 keys, and the
                // batches of all threads together come to half of kEntries.
                for (uint64_t &key : keys) {
                    key = random();
                    dun_blocklet_map_put(map, key, t + 1);
                }
                for (uint64_t key : keys) {
                    array_clear(values);
                    dun_blocklet_map_get(map, key, values);
                }
                // Removes with the same value that was put, t + 1, so the next pass can draw new
                // keys without the map growing from pass to pass.
                for (uint64_t key : keys) dun_blocklet_map_remove(map, key, t + 1);
                done += 3 * keys.size();
            }
            // The count is kept in a local variable and added to the shared one just once, so that
            // counting does not make the threads contend for a cache line.
            operations.fetch_add(done);
            array_destroy(values);
        });
    }
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    stop.store(true);
    // The stop flag is read only between full passes, so a worker may run on after it is set.
    // Joining first makes the total complete, and the elapsed time is read afterwards, so it
    // covers those last passes too.
    for (std::thread &worker : workers) worker.join();
    printf("blocklet map, %2u threads: %6.1f M operations/s\n", threads,
           static_cast<double>(operations.load()) / seconds_since(start) / 1e6);
    dun_blocklet_map_destroy(map);
}

// Blocklets of words picked at random from a small vocabulary: they compress to about half.
std::vector<std::vector<uint8_t>> bench_blocklets(size_t count, uint32_t size) {
    static const char *kWords[] = {"cluster ", "blocklet ", "header ", "body ", "store ", "pool ",
                                   "index ",   "0x1F2E ",   "value=",  "; ",    "\n",     "record "};
    // The fixed seed makes the same blocklets on every run, so figures of different runs rest on
    // the same data.
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> out(count);
    for (std::vector<uint8_t> &b : out) {
        while (b.size() < size) {
            // The size is tested for every byte, so a word may be cut short and a blocklet ends at
            // exactly `size` bytes.
            for (const char *p = kWords[random() % 12]; *p != 0 && b.size() < size; p++) b.push_back(static_cast<uint8_t>(*p));
            // About one word in four is followed by a random byte, which breaks up the repetition
            // and limits how well the data compresses.
            if (random() % 4 == 0 && b.size() < size) b.push_back(static_cast<uint8_t>(random()));
        }
    }
    return out;
}

// Measures one worker setting by extracting all the blocklets of the cluster again and again as
// one job. The cluster is only read from here and stays the caller's.
void extractor_rate(const std::string &directory, dun_cluster_t *cluster, uint32_t blocklet, const char *threads) {
    const std::string params = directory + "/extractor.ini";
    // The worker count travels in a parameter file, as the create call takes no such argument; the
    // file must therefore be written, closed and loaded before the extractor is created. The
    // second run overwrites the file of the first.
    FILE *file = fopen(params.c_str(), "w");
    fprintf(file, "[blocklet_extractor]\nthread_count = %s\n", threads);
    fclose(file);
    dun_bench_check(trm_kvparam_load(params.c_str()), "parameters");
    dun::BlockletExtractor *extractor = dun_blocklet_extractor_create(nullptr, dun_settings_create());
    const uint32_t count = dun_cluster_get_blocklet_count(cluster);
    std::vector<std::vector<uint8_t>> buffers(count, std::vector<uint8_t>(blocklet));
    array_t *requests = array_create(sizeof(dun_cluster_blocklet_request_t));
    for (uint32_t i = 0; i < count; ++i) {
        // Each request points into a buffer of its own, so the outputs never overlap. The requests
        // hold raw pointers: `buffers` must not be resized while they are in use.
        dun_cluster_blocklet_request_t request = {buffers[i].data(), blocklet, i, 0, 0, 0};
        array_append(requests, &request);
    }
    dun_cluster_context_t *context = dun_cluster_context_create(dun_cluster_get_header(cluster)->settings);
    const dun_cluster_body_t *body = dun_cluster_get_body(cluster);
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < g_seconds) {
        dun_bench_check(dun_blocklet_extractor_get_data(extractor, nullptr, dun_cluster_get_header(cluster), trm_compress_set_all(),
                                              context, dun_cluster_body_get_data(body), 0,
                                              dun_cluster_body_get_size(body), requests, 0, count),
              "extract");
        // Counts extracted bytes, not the compressed bytes read from the body. Widening `count`
        // first keeps the product in 64 bits.
        bytes += uint64_t{count} * blocklet;
    }
    printf("blocklet extractor, %s threads: %6.0f MB/s of blocklet data (%u blocklets of an 8 MiB body a job)\n",
           threads, static_cast<double>(bytes) / seconds_since(start) / 1e6, count);
    dun_cluster_context_destroy(context);
    array_destroy(requests);
    dun_blocklet_extractor_destroy(extractor);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    kestran::test::TempDir temporary("journal-bench");
    const std::string directory = argc > 1 ? argv[1] : temporary.path();
    if (argc > 2) g_seconds = atof(argv[2]);

    for (uint32_t entries : {1u, 100u, 10000u}) journal_latency(directory, entries);
    for (uint32_t threads : {1u, 4u, 16u}) map_rate(threads);

    constexpr uint32_t kBlocklet = 16384;
    dun_settings_t *settings = dun_settings_create();
    dun_states_t *states = dun_states_create();
    // Must be set before the cluster is created from these settings. The value is 8 * 1048576 =
    // 8388608 bytes.
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 8 << 20);
    dun_cluster_t *cluster = dun_cluster_create(1, true, settings, states);
    // Offers 1024 blocklets of 16 KiB, 16 MiB before compression. The loop ends early once the
    // cluster refuses one, so the extractor runs ask the cluster for its count rather than assume
    // 1024.
    for (const std::vector<uint8_t> &b : bench_blocklets(1024, kBlocklet)) {
        uint8_t digest[16];
        sf_md5_buffer(b.data(), b.size(), digest);
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, digest, 16);
        if (!dun_cluster_add_blocklet(cluster, nullptr, DUN_CLUSTER_OWN_COMPRESSION, b.data(), kBlocklet, kBlocklet,
                                      &hash, 0, 1, nullptr)) {
            break;
        }
    }
    for (const char *threads : {"0", "8"}) extractor_rate(directory, cluster, kBlocklet, threads);
    // The cluster goes before the states and settings it was created with.
    dun_cluster_destroy(cluster);
    dun_states_destroy(states);
    dun_settings_destroy(settings);
    trm_kvparam_finalise();
    return 0;
}
