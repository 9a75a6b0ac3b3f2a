// The repair of a BLOB sub-tree (a program printing figures): a sub-tree filled with BLOBs of
// 2000 blocklets loses its index, and the open's repair job rebuilds it from the heap through
// the work queue with 1 and 4 threads. Prints the repair's seconds per GiB of heap.
// Usage: dun_blob_repair_bench [directory] [heap MiB]   (default: TMPDIR, 256)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBrbBlocklets = 2000;

// Members are created in the order declared and released in reverse. Trees and queues made from
// them have to be gone before the pool ends.
struct BrbPool {
    dun_settings_t *settings = dun_settings_create();
    dun_statistics_t *statistics = dun_statistics_create();
    dun_states_t *states = dun_states_create();
    ~BrbPool() {
        dun_states_destroy(states);
        dun_statistics_destroy(statistics);
        dun_settings_destroy(settings);
    }
};

// Stores BLOBs into sub-tree 0 until its heap holds `heap_bytes`; the BLOB count.
uint64_t brb_fill(BrbPool &pool, const std::string &root, uint64_t heap_bytes, log_t *log) {
    dun_blob_tree_t *tree = nullptr;
    dun_bench_check(dun_blob_tree_create(&tree, nullptr, 0, log, 1, root.c_str(), pool.settings, pool.statistics,
                                   pool.states, 16),
              "tree create");
    dun_bench_check(dun_blob_tree_open(tree), "tree open");
    const uint64_t width = dun_settings_get_tag_width(pool.settings);
    uint64_t count = 0;
    // The size is refreshed once per 64 BLOBs, so the heap can pass the target by part of a batch,
    // and a non-zero target stores at least 64 BLOBs. A target of zero stores none.
    for (uint64_t size = 0; size < heap_bytes; ++count) {
        dun_blob_t *blob = dun_blob_create(pool.settings, pool.statistics, log, dun_blob_tree_get_space(tree),
                                           dun_blob_tree_get_sub_tree(tree, 0), 8, false);
        for (uint32_t i = 0; i < kBrbBlocklets; ++i) {
            uint8_t hash[8];
            // The numbering runs on across BLOBs so that no hash repeats: record 5 of BLOB 3 gets
            // 3 * 2000 + 5 = 6005.
            dun_put_be64(hash, count * kBrbBlocklets + i);
            dun_bench_check(dun_blob_append_blocklet(blob, uint64_t{i} * 4096, 1 + i % 97, 0, hash, 8, 4096, 4096, 0, log),
                      "append");
        }
        dun_bench_check(dun_blob_save(blob, log), "save");
        uint8_t tag[64] = {};
        // The product wraps modulo 2^64 and, the factor being odd, differs from BLOB to BLOB while
        // scattering the keys. Adding 1 keeps the first one from being zero.
        dun_put_be64(tag, (count + 1) * 0x9E3779B97F4A7C15ull);
        // The plain count fills the last 8 bytes. The width must lie between 8 and 64 to stay
        // inside the buffer; at 16 the product and the count sit side by side.
        dun_put_be64(tag + width - 8, count);
        dun_blob_set_tag(blob, tag);
        dun_blob_set_flag(blob, log, DUN_BLOB_FLAG_PARTIAL, false);
        // These numbers match the appends above, where 1 + i % 97 runs from 1 to 97.
        dun_blob_set_cluster_statistics(blob, log, 97, 1, 97);
        dun_bench_check(dun_blob_tree_store_blob(tree, nullptr, false, blob, DUN_BLOB_LOCK_WRITE, log), "store");
        dun_blob_destroy(blob);
        if (count % 64 == 63) dun_bench_check(dun_blob_tree_get_size(tree, log, &size), "size");
    }
    dun_blob_tree_destroy(tree);
    return count;
}

// Matches by name prefix, so the heap file blob_data.dat stays. The path is joined without a
// separator, so the directory must end in a slash. A directory that cannot be opened is passed
// over silently.
void brb_remove_index(const std::string &directory) {
    DIR *d = opendir(directory.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind("blob_index", 0) == 0) unlink((directory + e->d_name).c_str());
    }
    closedir(d);
}

// One repair of sub-tree 0 with `threads` work-queue threads; its seconds.
double brb_repair(BrbPool &pool, const std::string &root, uint32_t threads, log_t *log) {
    brb_remove_index(root + "00000000/");
    // The count has to be in the settings before the queue is created from them; the next repair
    // overwrites it.
    dun_settings_set_integer(pool.settings, DUN_SETTING_WorkQueueThreadCount, threads);
    dun_work_queue_t *queue = nullptr;
    dun_bench_check(dun_work_queue_create(pool.settings, pool.statistics, log, &queue), "queue create");
    dun_blob_tree_t *tree = nullptr;
    dun_bench_check(dun_blob_tree_create(&tree, queue, 0, log, 1, root.c_str(), pool.settings, pool.statistics, pool.states,
                                   16),
              "tree create");
    // Deleting the index and creating the queue are not timed; the open and the wait for the
    // repair are.
    const Clock::time_point start = Clock::now();
    dun_bench_check(dun_blob_tree_open(tree), "tree open");
    // The repair runs on the queue, so the open returning does not mean the index is back. If the
    // wait fails or the sub-tree is still degraded, the program ends, since the time would mean
    // nothing.
    if (!dun_blob_tree_wait_repairs(tree, 0x7FFFFFFF) || dun_blob_tree_is_degraded(tree)) {
        fprintf(stderr, "the repair did not put the sub-tree back into service\n");
        exit(1);
    }
    const double taken = std::chrono::duration<double>(Clock::now() - start).count();
    dun_work_queue_terminate(queue, log);
    dun_work_queue_destroy(queue);
    dun_blob_tree_destroy(tree);
    return taken;
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    std::string directory = dun_bench_base_directory(argc, argv);
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    directory += "/dun_blob_repair_bench." + std::to_string(getpid());
    if (mkdir(directory.c_str(), 0700) != 0) {
        perror(directory.c_str());
        return 1;
    }
    log_t *log = log_create(nullptr, nullptr, nullptr);
    {
        // The inner block ends the pool before the log is destroyed and the directory removed.
        BrbPool pool;
        const std::string root = directory + "/blobs/";
        dun_bench_check(dun_blob_tree_create_directories(root.c_str(), 1, pool.settings, pool.states, log, pool.statistics),
                  "directories");
        const uint64_t blobs = brb_fill(pool, root, mib << 20, log);
        struct stat heap {};
        if (stat((root + "00000000/blob_data.dat").c_str(), &heap) != 0) {
            perror("heap");
            return 1;
        }
        // Taken from the real file size, because the fill can overshoot the request. A repair of 2
        // s on a 0.25 GiB heap prints 8.00 s per GiB.
        const double gib = static_cast<double>(heap.st_size) / (1024.0 * 1024.0 * 1024.0);
        // Both rounds rebuild from the same heap, as brb_repair first deletes the index that the
        // round before left behind.
        for (uint32_t threads : {1u, 4u}) {
            const double seconds = brb_repair(pool, root, threads, log);
            printf("repair of a %.0f MiB heap (%llu BLOBs of %u blocklets), %u work-queue thread%s: %.2f s, "
                   "%.2f s per GiB of heap\n",
                   gib * 1024.0, static_cast<unsigned long long>(blobs), kBrbBlocklets, threads, threads == 1 ? "" : "s",
                   seconds, seconds / gib);
        }
    }
    log_destroy(log);
    kestran::test::remove_tree(directory);
    trm_metrics_finalise();
    file_finalise();
    return 0;
}
