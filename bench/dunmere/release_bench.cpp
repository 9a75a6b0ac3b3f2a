// Blocklet reference release: blocklets released per second (a program printing figures), over
// a BLOB record that lists every blocklet of a pool of 4 KiB blocklets, 15 to a 64 KiB cluster,
// all clusters cached, the index in memory. First pass: every count goes from 2 to 1 (lowering
// only, one visit per cluster per chunk); second pass: every count reaches 0 and each cluster is
// compacted and its index entries removed.
// Usage: dun_release_bench [blocklets]   (default 30000)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/dunmere/bench_cluster_pool.h"
#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cycle_lock.h"
#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_release.h"
#include "lib_trelmoor_c/log.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_pool::check;

}  // namespace

// Builds the parts of a pool by hand, fills them with blocklets and one BLOB record, then times
// two releases of that same record. Only the release calls are timed, and the second pass relies
// on the first having lowered every count.
int main(int argc, char **argv) {
    bench_pool::initialise();
    // Text that does not start with a number parses as 0, which leaves the BLOB record empty.
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 30000;

    log_t *lg = log_create(nullptr, nullptr, nullptr);   // the BLOB tree needs one; nothing is shown
    kestran::test::TempDir scratch("dun-release-bench");
    bench_pool::ClusterPool cluster_pool;
    cluster_pool.open(scratch.path() + "/", 4096);
    const std::string &root = cluster_pool.root;
    // Subdirectory names are joined on without a separator, so the root has to end in a slash.
    const std::string blobs = root + "blobs/";
    dun_settings_t *settings = cluster_pool.settings;
    dun_states_t *states = cluster_pool.states;
    dun_statistics_t *statistics = cluster_pool.statistics;
    dun_cluster_view_t *view = cluster_pool.view;
    // The index gets settings and states of its own but shares the cluster pool's statistics, so
    // it has to be closed before any of the three goes away.
    dun_settings_t *index_settings = bench_pool::index_settings();
    dun_states_t *index_states = dun_states_create();
    dun_index_t *index =
        bench_pool::open_index(index_settings, statistics, index_states, root + "index/", DUN_INDEX_CACHE_MEMORY);

    check(dun_blob_tree_create_directories(blobs.c_str(), 1, settings, states, lg, statistics), "blob directories");
    dun_blob_tree_t *tree = nullptr;
    check(dun_blob_tree_create(&tree, nullptr, 0, lg, 1, blobs.c_str(), settings, statistics, states, 16), "blob tree");
    check(dun_blob_tree_open(tree), "blob tree open");

    // This pool object only borrows the parts assigned below; they are taken back before it is
    // destroyed.
    dun_dunmere_t *pool = dun_dunmere_create(root.c_str());
    // 16 bytes is the length of an MD5 digest, and matches the digest array and the width passed
    // to the append below.
    pool->hash_width = 16;
    pool->cluster_cache = cluster_pool.cache;
    pool->statistics = statistics;
    pool->index = index;
    pool->blob_tree = tree;
    pool->states = states;
    pool->quarantine = cluster_pool.quarantine;

    // The blocklets, each with count 2, and one BLOB record that lists them all.
    std::mt19937 random(11);
    std::vector<uint8_t> data(4096);
    dun_blob_t *blob = nullptr;
    check(dun_blob_tree_new_blob(tree, lg, 16, false, &blob), "new blob");
    for (uint32_t i = 0; i < count; ++i) {
        // The generator has a constant seed, so every run with the same count stores the same
        // bytes.
        for (uint8_t &b : data) b = static_cast<uint8_t>(random());
        uint8_t digest[16];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
        dun_blocklet_hash_t hash;
        dun_blocklet_hash_initialise(&hash, digest, sizeof digest);
        dun_cluster_t *cluster = nullptr;
        bool matched = false;
        check(dun_cluster_view_allocate_cluster(view, nullptr, &hash, false, &cluster, &matched), "allocate");
        if (!dun_cluster_add_blocklet(cluster, statistics, DUN_CLUSTER_OWN_COMPRESSION, data.data(), 4096, 4096, &hash,
                                      0, 2, nullptr)) {
            fprintf(stderr, "add failed\n");
            return 1;
        }
        // The number is read while the cluster is still held; the index and the BLOB record refer
        // to the cluster by this number after the release.
        const uint32_t number = dun_cluster_get_number(cluster);
        check(dun_cluster_view_release_cluster(view, cluster, 0), "release");
        dun_cycle_lock_t lock{};
        dun_index_lock_hash_stable(index, nullptr, hash.digest, &lock);
        check(dun_index_insert(index, nullptr, &lock, number, hash.digest), "index insert");
        dun_index_unlock(index, nullptr, &lock);
        // The offset is widened before multiplying: at i = 1048576 a 32-bit product would wrap
        // from 4294967296 to 0.
        check(dun_blob_append_blocklet(blob, uint64_t{i} * 4096, number, 0, hash.digest, 16, 4096, 4096, 0, lg),
              "append");
    }
    // Returning and flushing come before the clock starts, so their cost stays out of the figures.
    check(dun_cluster_view_return_clusters(view, nullptr), "return");
    check(dun_cluster_view_flush(view, nullptr), "flush");

    printf("%u blocklets of 4 KiB in %u clusters, all cached; DeleteBufferSize_ %ld\n", count,
           dun_cluster_view_get_cluster_limit(view),
           static_cast<long>(dun_settings_get_integer(pool->settings, DUN_SETTING_DeleteBufferSize_)));
    printf("%-32s %16s\n", "pass", "blocklets/s");
    // The strings are only labels: both passes make the identical call, and the counts left by the
    // previous pass (2, then 1) decide which work is done.
    for (const char *pass : {"2 -> 1 (lowering only)", "1 -> 0 (compaction, index)"}) {
        const auto start = Clock::now();
        check(dun_release_blocklets(pool, view, cluster_pool.journal, blob, count, 1, 1, false, false, true, nullptr,
                                    lg),
              "release");
        // Taken before any printing. For example, 30000 blocklets in 0.5 s print as 60000.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        printf("%-32s %16.0f\n", pass, static_cast<double>(count) / elapsed);
        // Shows the first figure before the second pass starts, even when the output is a pipe or
        // a file.
        fflush(stdout);
    }

    dun_blob_destroy(blob);
    // The borrowed parts are detached so that destroying the pool leaves them to the calls below,
    // which end each one through its owner.
    pool->index = nullptr;
    pool->cluster_cache = nullptr;
    pool->statistics = nullptr;
    pool->blob_tree = nullptr;
    pool->states = nullptr;
    pool->quarantine = nullptr;
    dun_dunmere_destroy(pool);
    // The tree was created with the cluster pool's settings, statistics and states, so it goes
    // before the cluster pool closes.
    dun_blob_tree_destroy(tree);
    check(dun_index_close(index, nullptr), "index close");
    cluster_pool.close();
    dun_states_destroy(index_states);
    dun_settings_destroy(index_settings);
    log_destroy(lg);
    trm::kvparam::finalise();
    return 0;
}
