// The cluster queue (a program printing figures): 8 MiB bodies written through the queue
// (queued by 1 and by 4 callers, written by the queue's threads, then a flush) beside the same
// bodies written straight through the body tree by 1 and by 4 threads (then a sync). The
// bodies are made before the clock starts, so both sides write the same bytes and neither
// copies them.
// Usage: dun_cluster_queue_bench [directory]   (default: the temporary directory; use a real disk)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_cluster_queue.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// main builds kMaxCallers * kBodiesPerCaller = 4 * 8 = 32 clusters once for all runs. A caller
// count in main's list may not exceed kMaxCallers, or queue_bench_run would index past the end of
// clusters.
constexpr uint32_t kBodiesPerCaller = 8;
constexpr uint32_t kMaxCallers = 4;
constexpr int kRounds = 3;

double queue_bench_seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void queue_bench_quiet(void *, int, const char *, const char *, const char *, const char *, int, const char *) {}

struct QueueBench {
    dun_settings_t *settings;
    dun_states_t *states;
    dun_statistics_t *statistics;
    log_t *log;
    dun_cluster_body_tree_t *tree;
    dun_cluster_pool_t *pool;
    dun_cluster_header_log_t *chl;
    dun_cluster_queue_t *queue;
    std::vector<dun_cluster_t *> clusters;   // index n - 1 holds cluster n
};

// A full cluster of incompressible blocklets, padded: its body is just under 8 MiB.
dun_cluster_t *queue_bench_cluster(QueueBench *b, uint32_t number) {
    dun_cluster_t *cluster = dun_cluster_create(number, true, b->settings, b->states);
    std::vector<uint8_t> data(32000);
    // The loop has no end condition of its own: the cluster ends it by refusing the blocklet that
    // no longer fits.
    for (uint32_t i = 0;; i++) {
        for (size_t j = 0; j < data.size(); j++) data[j] = static_cast<uint8_t>((j * 2654435761u) >> 13 ^ i ^ number);
        dun_blocklet_hash_t hash;
        uint8_t digest[16] = {};
        // The digest is made up, not computed from the data: bytes 0 to 3 hold i, bytes 4 to 7 the
        // cluster number, and the rest stay zero. Each pair of i and number thus gets its own
        // digest.
        memcpy(digest, &i, sizeof i);
        memcpy(digest + 4, &number, sizeof number);
        dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
        if (!dun_cluster_add_blocklet(cluster, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                      static_cast<uint32_t>(data.size()), &hash, 0, 1, b->log))
            break;
    }
    dun_cluster_pad_body(cluster);
    return cluster;
}

// Writes kBodiesPerCaller bodies per caller through the queue or straight through the tree;
// the MB/s including the flush or sync.
double queue_bench_run(QueueBench *b, uint32_t callers, bool queued) {
    // Slot n - 1 holds a duplicate of the body of cluster n. Writing duplicates leaves the
    // clusters' own bodies in place, so the next run can start from them again.
    std::vector<dun_cluster_body_t *> bodies;
    for (uint32_t n = 1; n <= callers * kBodiesPerCaller; n++) {
        dun_cluster_body_t *body = nullptr;
        dun_bench_check(dun_cluster_body_duplicate(dun_cluster_get_body(b->clusters[n - 1]), b->log, "bench", &body),
                          "body");
        bodies.push_back(body);
    }
    // Added up before the writes, because a queued run gives its bodies away and leaves null slots
    // behind.
    uint64_t bytes = 0;
    for (dun_cluster_body_t *body : bodies) bytes += dun_cluster_body_get_size(body);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < callers; t++) {
        // t is captured by value because the loop changes it. bodies is shared by reference
        // without a lock, since each thread touches only its own eight slots.
        threads.emplace_back([b, t, queued, &bodies] {
            for (uint32_t i = 0; i < kBodiesPerCaller; i++) {
                // Caller t has a block of consecutive cluster numbers: with t = 2 and i = 3, n is
                // 2 * 8 + 3 + 1 = 20, kept in slot 19.
                const uint32_t n = t * kBodiesPerCaller + i + 1;
                dun_cluster_t *cluster = b->clusters[n - 1];
                if (queued) {
                    dun_bench_check(dun_cluster_queue_write_body(b->queue, b->log, cluster, bodies[n - 1], false,
                                                                   false, true),
                                      "queued write");
                    bodies[n - 1] = nullptr;   // the queue has it
                } else {
                    // The change in this cluster's stored size: a body of 8,000,000 bytes over a
                    // recorded 0 gives 8,000,000, and the same length over itself gives 0. The
                    // casts come before the subtraction so that a shrinking body gives a negative
                    // number.
                    int64_t delta = static_cast<int64_t>(dun_cluster_get_body_length(cluster)) -
                                    static_cast<int64_t>(dun_cluster_get_stored_body_size(cluster));
                    dun_bench_check(dun_cluster_body_tree_write(b->tree, b->log, n, bodies[n - 1], false, &delta),
                                      "tree write");
                    // Set only after the write, since the delta above needs the old size; the next
                    // straight write of this cluster measures from this value.
                    dun_cluster_set_stored_body_size(cluster, dun_cluster_get_body_length(cluster));
                }
            }
        });
    }
    // Every caller must have handed over its bodies before the flush or sync, or that call could
    // miss some of them.
    for (std::thread &thread : threads) thread.join();
    // Still on the clock: the queue's threads may have bodies left to write when the callers
    // return, and stopping earlier would credit the queue with unfinished work.
    if (queued) {
        dun_bench_check(dun_cluster_queue_flush(b->queue, b->log), "flush");
    } else {
        dun_bench_check(dun_cluster_body_tree_sync(b->tree, b->log), "sync");
    }
    const double seconds = queue_bench_seconds_since(start);
    // The clock has stopped, so freeing counts against neither side. Only a straight run still has
    // bodies here.
    for (dun_cluster_body_t *body : bodies)
        if (body != nullptr) dun_cluster_body_destroy(body);
    return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();

    std::string directory = dun_bench_base_directory(argc, argv);
    // The process id keeps concurrent runs apart. mkdir fails on a directory that already exists,
    // so the removal at the end only ever meets one that this run made.
    directory += "/dun_cluster_queue_bench." + std::to_string(getpid());
    const std::string root = directory + "/";
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }

    // The braces null every pointer until its create call fills it. The order below follows the
    // arguments: the header log is opened with the tree and the pool, and the queue takes the tree
    // and the header log.
    QueueBench b{};
    b.settings = dun_settings_create();
    b.states = dun_states_create();
    b.statistics = dun_statistics_create();
    b.log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(b.log, queue_bench_quiet, nullptr);
    dun_states_set(b.states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
    const uint32_t clusters = kMaxCallers * kBodiesPerCaller;
    dun_bench_check(dun_cluster_body_tree_create_directory(nullptr, b.log, root.c_str()), "tree directory");
    dun_bench_check(dun_cluster_body_tree_create(&b.tree, nullptr, b.log, b.settings, b.states, b.statistics,
                                                   root.c_str()),
                      "tree");
    dun_bench_check(dun_cluster_body_tree_prepare(b.tree, b.log, clusters), "prepare");
    dun_bench_check(dun_cluster_pool_create(b.settings, b.states, 4, b.log, &b.pool), "cluster pool");
    dun_bench_check(dun_cluster_header_log_create(b.statistics, b.settings, b.states, b.log, root.c_str()),
                      "header log create");
    dun_bench_check(dun_cluster_header_log_open(b.tree, b.pool, nullptr, b.log, b.settings, b.states, b.statistics,
                                                  root.c_str(), &b.chl),
                      "header log open");
    dun_bench_check(
        dun_cluster_queue_create(&b.queue, b.log, b.tree, b.chl, b.statistics, b.settings, b.states), "queue");
    for (uint32_t n = 1; n <= clusters; n++) b.clusters.push_back(queue_bench_cluster(&b, n));

    const bool direct = dun_settings_get_integer(b.settings, DUN_SETTING_DirectIO) == 1;
    printf("bodies of %.2f MiB, %u per caller, best of %d rounds, in %s (direct I/O %s, %ld queue threads)\n",
           static_cast<double>(dun_cluster_get_body_length(b.clusters[0])) / (1 << 20), kBodiesPerCaller, kRounds,
           directory.c_str(), direct ? "on" : "off",
           static_cast<long>(dun_settings_get_integer(b.settings, DUN_SETTING_ClusterQueueThreadCount)));
    for (uint32_t callers : {1u, 4u}) {
        double queued = 0, straight = 0;
        for (int round = 0; round < kRounds; round++) {
            // Take turns going first, so drift falls on both alike.
            const bool queue_first = round % 2 == 0;
            // The third argument picks the path, so each round runs both. Rounds 0 and 2 start
            // with the queue and round 1 with the tree; the next two lines assign the results back
            // to their paths.
            const double first = queue_bench_run(&b, callers, queue_first);
            const double second = queue_bench_run(&b, callers, !queue_first);
            const double q = queue_first ? first : second;
            const double s = queue_first ? second : first;
            queued = q > queued ? q : queued;
            straight = s > straight ? s : straight;
        }
        printf("  %u caller%s: queued %8.1f MB/s, straight through the tree %8.1f MB/s (%.2f x)\n", callers,
               callers == 1 ? " " : "s", queued, straight, queued / straight);
    }

    for (dun_cluster_t *cluster : b.clusters) dun_cluster_destroy(cluster);
    // Users go before what they use: the queue, then the header log, the pool and the tree. The
    // directory is removed after them, and the log is destroyed only after the last call that
    // takes it.
    dun_cluster_queue_destroy(b.queue, b.log);
    dun_bench_check(dun_cluster_header_log_close(b.chl, b.log), "header log close");
    dun_cluster_pool_destroy(b.pool, b.log);
    dun_bench_check(dun_cluster_body_tree_destroy(b.tree, b.log, true), "tree destroy");
    kestran::test::remove_tree(directory);
    log_destroy(b.log);
    dun_statistics_destroy(b.statistics);
    dun_states_destroy(b.states);
    dun_settings_destroy(b.settings);
    return 0;
}
