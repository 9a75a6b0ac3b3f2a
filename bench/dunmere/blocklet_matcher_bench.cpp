// Blocklet matcher lookups per second by where the hit is found (a program printing figures):
// the held cluster, the cluster cache index, the blocklet index in memory, the index read from
// disk (Disk mode, bucket reads from the page cache), and a miss that asks every source.
// Blocklets of 4 KiB, 15 to a 64 KiB cluster, all clusters cached.
// Usage: dun_blocklet_matcher_bench [blocklets]   (default 3000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_blocklet_matcher.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "bench/dunmere/bench_cluster_pool.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hashes the data with MD5, whose 16 bytes match both the digest array and the hash width main
// sets on the pool.
dun_blocklet_hash_t matcher_bench_hash(const std::vector<uint8_t> &data) {
    uint8_t digest[16];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    dun_blocklet_hash_t hash;
    dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
    return hash;
}

// The same lock object passes through all three calls: the hash is locked first, the insert is
// handed that lock, and the unlock ends it.
void matcher_bench_insert(dun_index_t *index, const dun_blocklet_hash_t &hash, uint32_t cluster) {
    dun_cycle_lock_t lock{};
    dun_index_lock_hash_stable(index, nullptr, hash.digest, &lock);
    bench_pool::check(dun_index_insert(index, nullptr, &lock, cluster, hash.digest), "index insert");
    dun_index_unlock(index, nullptr, &lock);
}

struct MatcherBenchRun {
    const char *name;
    // Selects the sources the matcher may ask; main also reads the disk bit to decide which of the
    // two indexes to install.
    uint32_t flags;
    bool hold;      // look each blocklet up in the cluster that holds it
    bool present;   // the hashes are stored
};

}  // namespace

int main(int argc, char **argv) {
    bench_pool::initialise();
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 3000;

    // Declared before the cluster pool, so the directory object is destroyed after it.
    kestran::test::TempDir scratch("dun-blocklet-matcher-bench");
    bench_pool::ClusterPool cluster_pool;
    cluster_pool.open(scratch.path() + "/", 4096);
    // This reference and the pointers below borrow from cluster_pool and must not be used after
    // its close.
    const std::string &root = cluster_pool.root;
    dun_statistics_t *statistics = cluster_pool.statistics;
    dun_cluster_cache_t *cache = cluster_pool.cache;
    dun_cluster_view_t *view = cluster_pool.view;

    // The stored blocklets, the cluster of each, and hashes that are stored nowhere.
    std::mt19937 random(7);
    // The three vectors run in parallel: stored[i] sits in cluster holders[i], and absent[i] is a
    // hash for the same position that was not added.
    std::vector<dun_blocklet_hash_t> stored;
    std::vector<dun_blocklet_hash_t> absent;
    std::vector<uint32_t> holders;
    std::vector<uint8_t> data(4096);
    for (uint32_t i = 0; i < count; ++i) {
        // Each byte keeps the low 8 bits of one generator value. Random contents make it
        // practically impossible for two blocklets to share a hash.
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        const dun_blocklet_hash_t hash = matcher_bench_hash(data);
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        bench_pool::check(dun_cluster_view_allocate_cluster(view, nullptr, &hash, false, &cluster, &matched),
                            "allocate");
        if (!dun_cluster_add_blocklet(cluster, statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 4096, 4096, &hash,
                                      0, 1, nullptr)) {
            fprintf(stderr, "add failed\n");
            return 1;
        }
        stored.push_back(hash);
        // The number is read while the cluster is still held, before the release hands it back to
        // the view.
        holders.push_back(dun_cluster_get_number(cluster));
        bench_pool::check(dun_cluster_view_release_cluster(view, cluster, 0), "release");
        // Overwrites the buffer with fresh bytes that are hashed but not added to a cluster, which
        // gives the hash for a miss.
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        absent.push_back(matcher_bench_hash(data));
    }
    bench_pool::check(dun_cluster_view_flush(view, nullptr), "flush");

    dun_settings_t *index_settings = bench_pool::index_settings();
    dun_states_t *index_states = dun_states_create();
    dun_index_t *memory_index = bench_pool::open_index(index_settings, statistics, index_states, root + "index_memory/",
                                                    DUN_INDEX_CACHE_MEMORY);
    // Both indexes share settings and statistics, but each has its own states object and
    // directory, so they don't mix.
    dun_states_t *disk_states = dun_states_create();
    dun_index_t *disk_index =
        bench_pool::open_index(index_settings, statistics, disk_states, root + "index_disk/", DUN_INDEX_CACHE_DISK);
    // Both indexes receive the same pairs in the same order, so the two index rows differ in how
    // the index is kept, not in what it holds.
    for (uint32_t i = 0; i < count; ++i) {
        matcher_bench_insert(memory_index, stored[i], holders[i]);
        matcher_bench_insert(disk_index, stored[i], holders[i]);
    }

    dun_dunmere_t *pool = dun_dunmere_create(root.c_str());
    // Matches the 16-byte digests from matcher_bench_hash.
    pool->hash_width = 16;
    pool->cluster_cache = cache;
    pool->statistics = statistics;
    array_t *scratch_array = array_create(sizeof(uint32_t));

    // Each hit row enables just the source it names, so a match can't come from a quicker one. The
    // last row enables them all and looks up hashes that none of them has.
    const MatcherBenchRun runs[] = {
        {"held cluster", DUN_BLOCKLET_MATCHER_CURRENT, true, true},
        {"cache index", DUN_BLOCKLET_MATCHER_CACHE, false, true},
        {"index in memory", DUN_BLOCKLET_MATCHER_INDEX, false, true},
        {"index on disk", DUN_BLOCKLET_MATCHER_INDEX | DUN_BLOCKLET_MATCHER_DISK, false, true},
        {"miss (all sources)",
         DUN_BLOCKLET_MATCHER_CURRENT | DUN_BLOCKLET_MATCHER_CACHE | DUN_BLOCKLET_MATCHER_INDEX |
             DUN_BLOCKLET_MATCHER_DISK,
         false, false},
    };
    printf("%u blocklets of 4 KiB in %u clusters, all cached; lookups in storage order\n", count,
           dun_cluster_view_get_cluster_limit(view));
    printf("%-20s %14s %10s\n", "hit found in", "lookups/s", "matched");
    for (const MatcherBenchRun &run : runs) {
        // The row for misses carries the disk bit too, so it also runs against the disk index.
        pool->index = (run.flags & DUN_BLOCKLET_MATCHER_DISK) != 0 ? disk_index : memory_index;
        const std::vector<dun_blocklet_hash_t> &hashes = run.present ? stored : absent;
        // Starts empty for each row. The matcher receives its address, so whatever it points to
        // after the loop is released there.
        dun_cluster_t *current = nullptr;
        uint64_t lookups = 0;
        uint64_t matched_count = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        // The time is checked only after a whole pass, so every blocklet is looked up equally
        // often and a row overruns one second by at most one pass.
        do {
            for (uint32_t i = 0; i < count; ++i) {
                // Changes cluster only when the next blocklet lives elsewhere. With 15 neighbours
                // in one cluster, one get serves 15 lookups; that get and the release are part of
                // the row's time.
                if (run.hold && (current == nullptr || dun_cluster_get_number(current) != holders[i])) {
                    if (current != nullptr) {
                        // The old cluster must be released before the get below overwrites the
                        // only pointer to it.
                        bench_pool::check(dun_cluster_view_release_cluster(view, current, 0), "release");
                    }
                    bench_pool::check(dun_cluster_view_get_cluster(view, nullptr, holders[i], 0, &current), "get");
                }
                // The results are reset for every lookup, so a match from the previous one can't
                // be counted again.
                int32_t number = -1;
                bool matched = false;
                bool collision = false;
                bool not_examined = false;
                bench_pool::check(dun_blocklet_matcher_match(pool, view, nullptr, nullptr, scratch_array, &hashes[i],
                                                               4096, run.flags, false, &current, &number, &matched,
                                                               &collision, &not_examined),
                                    "match");
                matched_count += matched ? 1 : 0;
                ++lookups;
            }
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 1.0);
        if (current != nullptr) bench_pool::check(dun_cluster_view_release_cluster(view, current, 0), "release");
        // For example, 30000 lookups in 1.25 seconds print as 24000. The share beside it is the
        // check on the row: stored hashes should show 100.0% and absent ones 0.0%. Nine characters
        // and the percent sign fill the ten columns of the heading.
        printf("%-20s %14.0f %9.1f%%\n", run.name, static_cast<double>(lookups) / elapsed,
               100.0 * static_cast<double>(matched_count) / static_cast<double>(lookups));
        // Shows each row as soon as it is done, even when the output goes to a pipe and would
        // otherwise stay buffered.
        fflush(stdout);
    }

    array_destroy(scratch_array);
    // The index, cache and statistics were lent to the pool, so they are detached before it is
    // destroyed; their own close calls follow below.
    pool->index = nullptr;
    pool->cluster_cache = nullptr;
    pool->statistics = nullptr;
    dun_dunmere_destroy(pool);
    // The indexes close before cluster_pool because they were opened with its statistics, and
    // their states and settings are destroyed only after that.
    bench_pool::check(dun_index_close(memory_index, nullptr), "index close");
    bench_pool::check(dun_index_close(disk_index, nullptr), "index close");
    cluster_pool.close();
    dun_states_destroy(disk_states);
    dun_states_destroy(index_states);
    dun_settings_destroy(index_settings);
    trm::kvparam::finalise();
    return 0;
}
