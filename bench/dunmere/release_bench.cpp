// Blocklet reference release: blocklets released per second (a program printing figures), over
// a BLOB record that lists every blocklet of a pool of 4 KiB blocklets, 15 to a 64 KiB cluster,
// all clusters cached, the index in memory. First pass: every count goes from 2 to 1 (lowering
// only, one visit per cluster per chunk); second pass: every count reaches 0 and each cluster is
// compacted and its index entries removed.
// Usage: dun_release_bench [blocklets]   (default 30000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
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
#include "dunmere/lib/dun_release.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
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

void release_bench_check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    fprintf(stderr, "%s failed: %s\n", what, es_text(error, 0));
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, USEBANKS_UNLIMITED);
    trm_thread_package_initialise();
    es_initialise();
    file_initialise();
    trm_metrics_initialise();
    trm::kvparam::initialise();
    trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    dun_register_object_types();
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 30000;

    log_t *lg = log_create(nullptr, nullptr, nullptr);   // the BLOB tree needs one; nothing is shown
    kestran::test::TempDir scratch("dun-release-bench");
    const std::string root = scratch.path() + "/";
    const std::string clusters = root + "clusters/";
    const std::string blobs = root + "blobs/";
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
    release_bench_check(trm_quarantine_create(nullptr, (root + "quarantine").c_str(), 1 << 20, 100, &quarantine),
                        "quarantine");
    release_bench_check(dun_master_journal_create_directory(statistics, nullptr, root.c_str()), "journal directory");
    dun_master_journal_t *master = nullptr;
    release_bench_check(dun_master_journal_open(nullptr, root.c_str(), settings, statistics, states,
                                                (root + "admin/states.dat").c_str(), quarantine, &master),
                        "master journal");
    release_bench_check(dun_cluster_body_tree_create_directory(nullptr, nullptr, clusters.c_str()), "bodies");
    release_bench_check(dun_cluster_header_log_create(statistics, settings, states, nullptr, clusters.c_str()), "log");
    release_bench_check(dun_cluster_table_create(statistics, nullptr, clusters.c_str()), "table");
    rope_t *clusters_rope = rope_create(clusters.c_str());
    dun_cluster_cache_t *cache = nullptr;
    release_bench_check(dun_cluster_cache_create(&cache, nullptr, statistics, states, clusters_rope, settings, nullptr,
                                                 quarantine, nullptr, true),
                        "cache");
    dun_session_journal_cache_t calls;
    dun_cluster_cache_session_journal_calls(cache, &calls);
    dun_session_journal_t *journal = nullptr;
    release_bench_check(dun_session_journal_create(settings, nullptr, &calls, master, &journal), "session journal");
    dun_cluster_view_t *view = nullptr;
    release_bench_check(dun_cluster_view_create(&view, nullptr, cache, settings, statistics, states, journal), "view");

    dun_settings_t *index_settings = dun_settings_create();
    dun_settings_set_integer(index_settings, DUN_SETTING_DirectIO, 0);
    dun_settings_set_integer(index_settings, DUN_SETTING_IndexSweepDelay_, 0);
    dun_settings_set_integer(index_settings, DUN_SETTING_IndexMinSize,
                             static_cast<int64_t>(dun_index_cycle_byte_size(index_settings) * 4));
    dun_states_t *index_states = dun_states_create();
    dun_index_t *index = nullptr;
    release_bench_check(dun_index_create(&index, statistics, index_states, (root + "index/").c_str(), index_settings,
                                         DUN_INDEX_CACHE_MEMORY),
                        "index create");
    bool recreated = false;
    release_bench_check(dun_index_open(index, nullptr, dun_index_cycle_byte_size(index_settings) * 4, &recreated,
                                       nullptr),
                        "index open");

    release_bench_check(dun_blob_tree_create_directories(blobs.c_str(), 1, settings, states, lg, statistics),
                        "blob directories");
    dun_blob_tree_t *tree = nullptr;
    release_bench_check(dun_blob_tree_create(&tree, nullptr, 0, lg, 1, blobs.c_str(), settings, statistics,
                                             states, 16),
                        "blob tree");
    release_bench_check(dun_blob_tree_open(tree), "blob tree open");

    dun_dunmere_t *pool = dun_dunmere_create(root.c_str());
    pool->hash_width = 16;
    pool->cluster_cache = cache;
    pool->statistics = statistics;
    pool->index = index;
    pool->blob_tree = tree;
    pool->states = states;
    pool->quarantine = quarantine;

    // The blocklets, each with count 2, and one BLOB record that lists them all.
    std::mt19937 random(11);
    std::vector<uint8_t> data(4096);
    dun_blob_t *blob = nullptr;
    release_bench_check(dun_blob_tree_new_blob(tree, lg, 16, false, &blob), "new blob");
    for (uint32_t i = 0; i < count; ++i) {
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        uint8_t digest[16];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        release_bench_check(dun_cluster_view_allocate_cluster(view, nullptr, &hash, false, &cluster, &matched),
                            "allocate");
        if (!dun_cluster_add_blocklet(cluster, statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 4096, 4096, &hash,
                                      0, 2, nullptr)) {
            fprintf(stderr, "add failed\n");
            return 1;
        }
        const uint32_t number = dun_cluster_get_number(cluster);
        release_bench_check(dun_cluster_view_release_cluster(view, cluster, 0), "release");
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(index, nullptr, hash.digest, &lock);
        release_bench_check(dun_index_insert(index, nullptr, &lock, number, hash.digest), "index insert");
        dun_index_unlock(index, nullptr, &lock);
        release_bench_check(dun_blob_append_blocklet(blob, uint64_t{i} * 4096, number, 0, hash.digest, 16, 4096, 4096,
                                                     0, lg),
                            "append");
    }
    release_bench_check(dun_cluster_view_return_clusters(view, nullptr), "return");
    release_bench_check(dun_cluster_view_flush(view, nullptr), "flush");

    printf("%u blocklets of 4 KiB in %u clusters, all cached; DeleteBufferSize_ %ld\n", count,
           dun_cluster_view_get_cluster_limit(view),
           static_cast<long>(dun_settings_get_integer(pool->settings, DUN_SETTING_DeleteBufferSize_)));
    printf("%-32s %16s\n", "pass", "blocklets/s");
    for (const char *pass : {"2 -> 1 (lowering only)", "1 -> 0 (compaction, index)"}) {
        const auto start = Clock::now();
        release_bench_check(dun_release_blocklets(pool, view, journal, blob, count, 1, 1, false, false, true, nullptr,
                                                  lg),
                            "release");
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        printf("%-32s %16.0f\n", pass, static_cast<double>(count) / elapsed);
        fflush(stdout);
    }

    dun_blob_destroy(blob);
    pool->index = nullptr;
    pool->cluster_cache = nullptr;
    pool->statistics = nullptr;
    pool->blob_tree = nullptr;
    pool->states = nullptr;
    pool->quarantine = nullptr;
    dun_dunmere_destroy(pool);
    dun_blob_tree_destroy(tree);
    release_bench_check(dun_index_close(index, nullptr), "index close");
    release_bench_check(dun_cluster_view_flush(view, nullptr), "flush");
    release_bench_check(dun_cluster_view_return_clusters(view, nullptr), "return");
    dun_cluster_view_destroy(view);
    release_bench_check(dun_session_journal_flush(journal, nullptr), "journal flush");
    release_bench_check(dun_session_journal_finish(journal, nullptr), "journal finish");
    release_bench_check(dun_cluster_cache_empty(cache, nullptr), "cache empty");
    release_bench_check(dun_master_journal_close(master, nullptr), "master close");
    rope_destroy(clusters_rope);
    trm_quarantine_destroy(quarantine);
    dun_states_destroy(index_states);
    dun_states_destroy(states);
    dun_settings_destroy(index_settings);
    dun_settings_destroy(settings);
    dun_statistics_destroy(statistics);
    log_destroy(lg);
    trm::kvparam::finalise();
    return 0;
}
