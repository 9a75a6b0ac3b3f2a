// bench/dunmere/bench_cluster_pool.h: the cluster side of a pool for the engine benchmarks: the
// library start-up, a pool folder in a temporary directory with its master journal, cluster
// files, an open cluster cache and one transaction's session journal and cluster view, and a
// blocklet index. Small clusters: 64 KiB bodies and blocklets of at most 4 KiB. Any failure
// ends the program with its text.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/dunmere/engine_bench.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_cluster_view.h"
#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_master_journal.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_session_journal.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"

namespace bench_pool {

inline void check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    fprintf(stderr, "%s failed: %s\n", what, es_text(error, 0));
    exit(1);
}

// The libraries the engine needs, and temporary files on /dev/shm where it can.
inline void initialise() {
    dun_bench_start();
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
}

// A blocklet index in `directory`, opened at four cycles.
inline dun_index_t *open_index(dun_settings_t *settings, dun_statistics_t *statistics, dun_states_t *states,
                               const std::string &directory, uint32_t mode) {
    dun_index_t *index = nullptr;
    check(dun_index_create(&index, statistics, states, directory.c_str(), settings, mode), "index create");
    bool recreated = false;
    check(dun_index_open(index, nullptr, dun_index_cycle_byte_size(settings) * 4, &recreated, nullptr), "index open");
    return index;
}

// Settings for an index of its own (no direct I/O, no sweep delay, four cycles at least).
inline dun_settings_t *index_settings() {
    dun_settings_t *settings = dun_settings_create();
    dun_settings_set_integer(settings, DUN_SETTING_DirectIO, 0);
    dun_settings_set_integer(settings, DUN_SETTING_IndexSweepDelay_, 0);
    dun_settings_set_integer(settings, DUN_SETTING_IndexMinSize,
                             static_cast<int64_t>(dun_index_cycle_byte_size(settings) * 4));
    return settings;
}

struct ClusterPool {
    std::string root;   // ends in '/'
    dun_settings_t *settings = nullptr;
    dun_states_t *states = nullptr;
    dun_statistics_t *statistics = nullptr;
    trm_quarantine_t *quarantine = nullptr;
    dun_master_journal_t *master = nullptr;
    rope_t *clusters_rope = nullptr;
    dun_cluster_cache_t *cache = nullptr;
    dun_session_journal_t *journal = nullptr;
    dun_cluster_view_t *view = nullptr;

    // `cache_bodies`: bodies the cluster cache may hold.
    void open(const std::string &root_directory, int64_t cache_bodies) {
        root = root_directory;
        const std::string clusters = root + "clusters/";
        for (const std::string &d : {root + "admin", root + "backup", root + "backup/admin", clusters}) {
            mkdir(d.c_str(), 0700);
        }
        settings = dun_settings_create();
        dun_settings_set_integer(settings, DUN_SETTING_DirectIO, 0);
        dun_settings_set_integer(settings, DUN_SETTING_MinimumBlockletLength, 256);
        dun_settings_set_integer(settings, DUN_SETTING_MeanBlockletLength, 1024);
        dun_settings_set_integer(settings, DUN_SETTING_MaximumBlockletLength, 4096);
        dun_settings_set_integer(settings, DUN_SETTING_ClusterBodySize, 65536);
        dun_settings_set_integer(settings, DUN_SETTING_ClusterBodyCacheSize, cache_bodies * 65536);
        dun_settings_set_integer(settings, DUN_SETTING_IndexSweepDelay_, 0);
        states = dun_states_create();
        dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
        statistics = dun_statistics_create();
        check(trm_quarantine_create(nullptr, (root + "quarantine").c_str(), 1 << 20, 100, &quarantine), "quarantine");
        check(dun_master_journal_create_directory(statistics, nullptr, root.c_str()), "journal directory");
        check(dun_master_journal_open(nullptr, root.c_str(), settings, statistics, states,
                                      (root + "admin/states.dat").c_str(), quarantine, &master),
              "master journal");
        check(dun_cluster_body_tree_create_directory(nullptr, nullptr, clusters.c_str()), "bodies");
        check(dun_cluster_header_log_create(statistics, settings, states, nullptr, clusters.c_str()), "log");
        check(dun_cluster_table_create(statistics, nullptr, clusters.c_str()), "table");
        clusters_rope = rope_create(clusters.c_str());
        check(dun_cluster_cache_create(&cache, nullptr, statistics, states, clusters_rope, settings, nullptr,
                                       quarantine, nullptr, true),
              "cache");
        dun_session_journal_cache_t calls;
        dun_cluster_cache_session_journal_calls(cache, &calls);
        check(dun_session_journal_create(settings, nullptr, &calls, master, &journal), "session journal");
        check(dun_cluster_view_create(&view, nullptr, cache, settings, statistics, states, journal), "view");
    }
    // Ends the transaction and closes everything in reverse.
    void close() {
        check(dun_cluster_view_flush(view, nullptr), "flush");
        check(dun_cluster_view_return_clusters(view, nullptr), "return");
        dun_cluster_view_destroy(view);
        check(dun_session_journal_flush(journal, nullptr), "journal flush");
        check(dun_session_journal_finish(journal, nullptr), "journal finish");
        check(dun_cluster_cache_empty(cache, nullptr), "cache empty");
        check(dun_master_journal_close(master, nullptr), "master close");
        rope_destroy(clusters_rope);
        trm_quarantine_destroy(quarantine);
        dun_states_destroy(states);
        dun_settings_destroy(settings);
        dun_statistics_destroy(statistics);
    }
};

}  // namespace bench_pool
