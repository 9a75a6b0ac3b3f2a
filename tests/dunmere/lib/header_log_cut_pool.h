// tests/dunmere/lib/header_log_cut_pool.h: the small pool of the cluster header log's power-cut
// loop (a log, its index, the states and an empty body tree) in three space regimes, opened as
// that loop opens it; and the check of what an open after a cut must give back. The pools kept
// from failed cuts (tests/dunmere/lib/data) are opened the same way.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_header.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace header_log_cut {

using dunmere_test::Error;

enum class Space { ample, low, critical };

// Sizes in entries of S bytes; S follows from the small cluster settings.
struct Setup {
    uint64_t minimum, low, critical, ratio;
};

inline Setup setup_for(Space space, bool first_session) {
    switch (space) {
    case Space::ample:
        return {64, 16, 4, 150};
    case Space::low:
        return {1, 8, 2, 150};
    case Space::critical:
        // The first session fills the log; the second opens it critically full.
        return first_session ? Setup{1, 2, 1, 200} : Setup{1, 12, 10, 150};
    }
    return {};
}

inline dunmere_test::Settings settings_for(Space space, bool first_session, uint64_t entry_size) {
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dun_settings_t *s = settings.get();
    dun_settings_set_integer(s, DUN_SETTING_MinimumBlockletLength, 256);
    dun_settings_set_integer(s, DUN_SETTING_MeanBlockletLength, 1024);
    dun_settings_set_integer(s, DUN_SETTING_MaximumBlockletLength, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterBodySize, 65536);
    dun_settings_set_integer(s, DUN_SETTING_OptimumBlockTransferSize, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderIndexBufferSize, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderFileCount, 2);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderFileBlocksPerRun, 8);
    if (entry_size != 0) {
        const Setup setup = setup_for(space, first_session);
        const auto bytes = [&](uint64_t entries) { return static_cast<int64_t>(entries * entry_size); };
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderMinimumCapacity, bytes(setup.minimum));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderLowSpaceThreshold, bytes(setup.low));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, bytes(setup.critical));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderRatio, static_cast<int64_t>(setup.ratio));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderBufferSize, bytes(8));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderMinReadSize_, bytes(2));
        dun_settings_set_integer(s, DUN_SETTING_RetrieveMaxGapSize, bytes(2));
    }
    return settings;
}

// The pool's engine pieces, opened from the files of the pool directory `pool` ("…/pool/"). An
// open after a power cut is `unclean`: a pool's open sets the unclean-shutdown state before the
// header log opens.
struct Pool {
    std::string pool;
    dunmere_test::Settings settings;
    dun_states_t *states = dun_states_create();
    dun_cluster_body_tree_t *tree = nullptr;
    dun_cluster_pool_t *clusters = nullptr;
    dun_cluster_header_log_t *chl = nullptr;

    Pool(const std::string &pool_directory, Space space, bool first_session, bool unclean, log_t *log,
         errstack_t **error)
        : pool(pool_directory), settings(dunmere_test::new_settings()) {
        *error = dun_states_open(states, log, nullptr, states_path().c_str(), false);
        if (*error != nullptr) return;
        if (unclean) dun_states_set(states, DUN_STATES_UNCLEAN_SHUTDOWN, 1);
        settings = settings_for(space, first_session, 0);
        settings = settings_for(space, first_session, dun_cluster_header_log_entry_size(settings.get(), states));
        *error = dun_cluster_body_tree_create(&tree, nullptr, log, settings.get(), states, nullptr, pool.c_str());
        if (*error == nullptr) *error = dun_cluster_pool_create(settings.get(), states, 16, log, &clusters);
        if (*error == nullptr) {
            *error = dun_cluster_header_log_open(tree, clusters, nullptr, log, settings.get(), states, nullptr,
                                                 pool.c_str(), &chl);
        }
    }
    ~Pool() { close(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    std::string states_path() const { return pool + "admin/states.dat"; }

    void close() {
        if (chl != nullptr) es_destroy_if(dun_cluster_header_log_close(chl, nullptr));
        if (clusters != nullptr) dun_cluster_pool_destroy(clusters, nullptr);
        if (tree != nullptr) es_destroy_if(dun_cluster_body_tree_destroy(tree, nullptr, false));
        if (states != nullptr) dun_states_destroy(states);
        chl = nullptr;
        clusters = nullptr;
        tree = nullptr;
        states = nullptr;
    }
    static void es_destroy_if(errstack_t *error) {
        if (error != nullptr) es_destroy(error);
    }

    // Appends generation g of the clusters, syncs the log and index, then the states.
    errstack_t *commit(const std::vector<uint32_t> &numbers, uint64_t g) {
        std::vector<dun_cluster_header_log_record_t> records;
        for (uint32_t number : numbers) {
            dun_cluster_t *cluster = dun_cluster_pool_get(clusters, number, false);
            dun_cluster_header_set_generation(dun_cluster_get_header(cluster), g);
            records.push_back({number, 0, dun_cluster_header_log_serialise(chl, cluster), 0, 0});
            dun_cluster_pool_put(clusters, cluster);
        }
        errstack_t *error = dun_cluster_header_log_append(chl, nullptr, records.data(), records.size());
        for (auto &record : records) trm_mem_free(record.entry);
        if (error == nullptr) error = dun_cluster_header_log_sync(chl, nullptr, true);
        if (error == nullptr) error = dun_states_write_file(states, nullptr, nullptr, states_path().c_str(), true);
        return error;
    }
};

// An opened pool gives back each cluster of `durable` at that generation or a later one, from an
// entry of its own; the iterator returns each cluster once; the states hold the tail and time
// stamp; and no entry anywhere in the files carries a time stamp the log has still to hand out,
// which a later open would take for an entry written after it.
inline void check_opened(Pool &opened, log_t *log, const std::map<uint32_t, uint64_t> &durable) {
    dun_cluster_header_log_t *chl = opened.chl;
    for (const auto &[number, g] : durable) {
        uint8_t *entry = nullptr;
        uint64_t offset = 0;
        dun_cluster_t *cluster = nullptr;
        ASSERT_FALSE(Error(dun_cluster_header_log_read_entry(chl, log, number, &entry, &offset, &cluster)));
        EXPECT_GE(dun_cluster_get_sequence_number(cluster), g) << "cluster " << number;
        dun_cluster_pool_put(opened.clusters, cluster);
        ASSERT_NE(entry, nullptr) << "cluster " << number;
        dun_cluster_header_log_header_t header{};
        EXPECT_TRUE(dun_cluster_header_log_header_read(entry, &header)) << "cluster " << number;
        EXPECT_EQ(header.cluster, number) << "the index names an entry of another cluster";
        EXPECT_EQ(header.offset, offset);
        trm_mem_free(entry);
    }
    std::set<uint32_t> seen;
    dun_cluster_header_log_iterator_t *iterator = dun_cluster_header_log_iterator_create(chl, 0, false);
    for (uint32_t n = dun_cluster_header_log_iterator_next(iterator); n != 0;
         n = dun_cluster_header_log_iterator_next(iterator)) {
        EXPECT_TRUE(seen.insert(n).second) << "cluster " << n << " returned twice";
    }
    dun_cluster_header_log_iterator_destroy(iterator);
    EXPECT_EQ(seen.size(), durable.size());
    EXPECT_EQ(dun_states_get(opened.states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET),
              static_cast<int64_t>(chl->tail));
    EXPECT_EQ(dun_states_get(opened.states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP),
              static_cast<int64_t>(chl->next_time_stamp - 1));
    std::vector<uint8_t> entry(chl->entry_size);
    for (uint64_t offset = 0; offset < chl->log_count; ++offset) {
        ASSERT_FALSE(Error(dun_chl_read_raw(chl, log, offset, 1, entry.data())));
        dun_cluster_header_log_header_t header{};
        const char *failed = "";
        // Only a whole entry counts: one with torn data is never taken for written.
        if (dun_cluster_header_log_header_read(entry.data(), &header) && header.offset == offset &&
            dun_cluster_verify_serialised_header(opened.settings.get(), opened.states, log,
                                                 entry.data() + DUN_CLUSTER_HEADER_LOG_HEADER_SIZE,
                                                 &failed) == header.cluster) {
            EXPECT_LT(header.time_stamp, chl->next_time_stamp)
                << "the entry at " << offset << " (cluster " << header.cluster << ") is newer than the tail "
                << chl->tail;
        }
    }
}

}  // namespace header_log_cut
