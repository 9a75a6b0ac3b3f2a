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

#include "bench/dunmere/engine_bench.h"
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
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

void matcher_bench_check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    fprintf(stderr, "%s failed: %s\n", what, es_text(error, 0));
    exit(1);
}

dun_blocklet_hash_t matcher_bench_hash(const std::vector<uint8_t> &data) {
    uint8_t digest[16];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    dun_blocklet_hash_t hash;
    dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
    return hash;
}

dun_index_t *matcher_bench_index(dun_settings_t *settings, dun_statistics_t *statistics, dun_states_t *states,
                                 const std::string &directory, uint32_t mode) {
    dun_index_t *index = nullptr;
    matcher_bench_check(dun_index_create(&index, statistics, states, directory.c_str(), settings, mode),
                        "index create");
    bool recreated = false;
    matcher_bench_check(dun_index_open(index, nullptr, dun_index_cycle_byte_size(settings) * 4, &recreated, nullptr),
                        "index open");
    return index;
}

void matcher_bench_insert(dun_index_t *index, const dun_blocklet_hash_t &hash, uint32_t cluster) {
    dun_cycle_lock_t lock{};
    dun_index_lock_hash_stable(index, nullptr, hash.digest, &lock);
    matcher_bench_check(dun_index_insert(index, nullptr, &lock, cluster, hash.digest), "index insert");
    dun_index_unlock(index, nullptr, &lock);
}

struct MatcherBenchRun {
    const char *name;
    uint32_t flags;
    bool hold;      // look each blocklet up in the cluster that holds it
    bool present;   // the hashes are stored
};

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 3000;

    kestran::test::TempDir scratch("dun-blocklet-matcher-bench");
    const std::string root = scratch.path() + "/";
    const std::string clusters = root + "clusters/";
    for (const std::string &d : {root + "admin", root + "backup", root + "backup/admin", clusters}) {
        mkdir(d.c_str(), 0700);
    }
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_DirectIO, 0);
    dun_settings_set_integer(settings, DUN_SETTING_MinimumBlockletLength, 256);
    dun_settings_set_integer(settings, DUN_SETTING_MeanBlockletLength, 1024);
    dun_settings_set_integer(settings, DUN_SETTING_MaximumBlockletLength, 4096);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 65536);
    dun_settings_set_integer(settings, DUN_SETTING_ClusterBodyCacheSize, 4096 * 65536);
    dun_settings_set_integer(settings, DUN_SETTING_IndexSweepDelay_, 0);
    dun_states_t *states = dun_states_create();
    dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
    dun_statistics_t *statistics = dun_statistics_create();
    trm_quarantine_t *quarantine = nullptr;
    matcher_bench_check(trm_quarantine_create(nullptr, (root + "quarantine").c_str(), 1 << 20, 100, &quarantine),
                        "quarantine");
    matcher_bench_check(dun_master_journal_create_directory(statistics, nullptr, root.c_str()), "journal directory");
    dun_master_journal_t *master = nullptr;
    matcher_bench_check(dun_master_journal_open(nullptr, root.c_str(), settings, statistics, states,
                                                (root + "admin/states.dat").c_str(), quarantine, &master),
                        "master journal");
    matcher_bench_check(dun_cluster_body_tree_create_directory(nullptr, nullptr, clusters.c_str()), "bodies");
    matcher_bench_check(dun_cluster_header_log_create(statistics, settings, states, nullptr, clusters.c_str()), "log");
    matcher_bench_check(dun_cluster_table_create(statistics, nullptr, clusters.c_str()), "table");
    rope_t *clusters_rope = rope_create(clusters.c_str());
    dun_cluster_cache_t *cache = nullptr;
    matcher_bench_check(dun_cluster_cache_create(&cache, nullptr, statistics, states, clusters_rope, settings, nullptr,
                                                 quarantine, nullptr, true),
                        "cache");
    dun_session_journal_cache_t calls;
    dun_cluster_cache_session_journal_calls(cache, &calls);
    dun_session_journal_t *journal = nullptr;
    matcher_bench_check(dun_session_journal_create(settings, nullptr, &calls, master, &journal), "session journal");
    dun_cluster_view_t *view = nullptr;
    matcher_bench_check(dun_cluster_view_create(&view, nullptr, cache, settings, statistics, states, journal), "view");

    // The stored blocklets, the cluster of each, and hashes that are stored nowhere.
    std::mt19937 random(7);
    std::vector<dun_blocklet_hash_t> stored;
    std::vector<dun_blocklet_hash_t> absent;
    std::vector<uint32_t> holders;
    std::vector<uint8_t> data(4096);
    for (uint32_t i = 0; i < count; ++i) {
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        const dun_blocklet_hash_t hash = matcher_bench_hash(data);
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        matcher_bench_check(dun_cluster_view_allocate_cluster(view, nullptr, &hash, false, &cluster, &matched),
                            "allocate");
        if (!dun_cluster_add_blocklet(cluster, statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 4096, 4096, &hash,
                                      0, 1, nullptr)) {
            fprintf(stderr, "add failed\n");
            return 1;
        }
        stored.push_back(hash);
        holders.push_back(dun_cluster_get_number(cluster));
        matcher_bench_check(dun_cluster_view_release_cluster(view, cluster, 0), "release");
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        absent.push_back(matcher_bench_hash(data));
    }
    matcher_bench_check(dun_cluster_view_flush(view, nullptr), "flush");

    dun_settings_t *index_settings = dun_settings_create();
    dun_settings_set_integer(index_settings, DUN_SETTING_DirectIO, 0);
    dun_settings_set_integer(index_settings, DUN_SETTING_IndexSweepDelay_, 0);
    dun_settings_set_integer(index_settings, DUN_SETTING_IndexMinSize,
                             static_cast<int64_t>(dun_index_cycle_byte_size(index_settings) * 4));
    dun_states_t *index_states = dun_states_create();
    dun_index_t *memory_index = matcher_bench_index(index_settings, statistics, index_states, root + "index_memory/",
                                                    DUN_INDEX_CACHE_MEMORY);
    dun_states_t *disk_states = dun_states_create();
    dun_index_t *disk_index =
        matcher_bench_index(index_settings, statistics, disk_states, root + "index_disk/", DUN_INDEX_CACHE_DISK);
    for (uint32_t i = 0; i < count; ++i) {
        matcher_bench_insert(memory_index, stored[i], holders[i]);
        matcher_bench_insert(disk_index, stored[i], holders[i]);
    }

    dun_dunmere_t *pool = dun_dunmere_create(root.c_str());
    pool->hash_width = 16;
    pool->cluster_cache = cache;
    pool->statistics = statistics;
    array_t *scratch_array = array_create(sizeof(uint32_t));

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
        pool->index = (run.flags & DUN_BLOCKLET_MATCHER_DISK) != 0 ? disk_index : memory_index;
        const std::vector<dun_blocklet_hash_t> &hashes = run.present ? stored : absent;
        dun_cluster_t *current = nullptr;
        uint64_t lookups = 0;
        uint64_t matched_count = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            for (uint32_t i = 0; i < count; ++i) {
                if (run.hold && (current == nullptr || dun_cluster_get_number(current) != holders[i])) {
                    if (current != nullptr) {
                        matcher_bench_check(dun_cluster_view_release_cluster(view, current, 0), "release");
                    }
                    matcher_bench_check(dun_cluster_view_get_cluster(view, nullptr, holders[i], 0, &current), "get");
                }
                int32_t number = -1;
                bool matched = false;
                bool collision = false;
                bool not_examined = false;
                matcher_bench_check(dun_blocklet_matcher_match(pool, view, nullptr, nullptr, scratch_array, &hashes[i],
                                                               4096, run.flags, false, &current, &number, &matched,
                                                               &collision, &not_examined),
                                    "match");
                matched_count += matched ? 1 : 0;
                ++lookups;
            }
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 1.0);
        if (current != nullptr) matcher_bench_check(dun_cluster_view_release_cluster(view, current, 0), "release");
        printf("%-20s %14.0f %9.1f%%\n", run.name, static_cast<double>(lookups) / elapsed,
               100.0 * static_cast<double>(matched_count) / static_cast<double>(lookups));
        fflush(stdout);
    }

    array_destroy(scratch_array);
    pool->index = nullptr;
    pool->cluster_cache = nullptr;
    pool->statistics = nullptr;
    dun_dunmere_destroy(pool);
    matcher_bench_check(dun_index_close(memory_index, nullptr), "index close");
    matcher_bench_check(dun_index_close(disk_index, nullptr), "index close");
    matcher_bench_check(dun_cluster_view_return_clusters(view, nullptr), "return");
    dun_cluster_view_destroy(view);
    matcher_bench_check(dun_session_journal_flush(journal, nullptr), "journal flush");
    matcher_bench_check(dun_session_journal_finish(journal, nullptr), "journal finish");
    matcher_bench_check(dun_cluster_cache_empty(cache, nullptr), "cache empty");
    matcher_bench_check(dun_master_journal_close(master, nullptr), "master close");
    rope_destroy(clusters_rope);
    trm_quarantine_destroy(quarantine);
    dun_states_destroy(disk_states);
    dun_states_destroy(index_states);
    dun_states_destroy(states);
    dun_settings_destroy(index_settings);
    dun_settings_destroy(settings);
    dun_statistics_destroy(statistics);
    trm::kvparam::finalise();
    return 0;
}
