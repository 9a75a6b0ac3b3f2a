// tests/dunmere/lib/dun_release_test_util.h: the matcher fixture with a BLOB tree and the pool's
// quarantine, for the release, comparison and repair tests. Blocklets are added to clusters
// through the view (reference count 1, an index entry each) and listed in BLOB records.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_blocklet.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_release.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "tests/dunmere/lib/dun_blocklet_matcher_test_util.h"

namespace release_test {

using cluster_test::Bytes;
using dunmere_test::Error;

// A stored blocklet: where it went and its hash.
struct Stored {
    uint32_t cluster = 0;
    dun_blocklet_hash_t hash{};
    uint32_t length = 0;
};

class ReleaseFixture : public matcher_test::MatcherFixture {
protected:
    void SetUp() override {
        MatcherFixture::SetUp();
        if (HasFatalFailure()) return;
        blob_dir = (dir / "blobs/");
        ASSERT_FALSE(Error(dun_blob_tree_create_directories(blob_dir.c_str(), 1, settings.get(), states, log.get(),
                                                            statistics.get())));
        ASSERT_FALSE(Error(dun_blob_tree_create(&tree, nullptr, 0, log.get(), 1, blob_dir.c_str(), settings.get(),
                                                statistics.get(), states, 16)));
        ASSERT_FALSE(Error(dun_blob_tree_open(tree)));
        pool->blob_tree = tree;
        pool->quarantine = quarantine;
        pool->states = states;
    }
    void TearDown() override {
        dun_release_set_cancel_probe(nullptr, nullptr);
        if (pool != nullptr) {
            pool->blob_tree = nullptr;
            pool->quarantine = nullptr;
            pool->states = nullptr;
        }
        if (tree != nullptr) dun_blob_tree_destroy(tree);
        tree = nullptr;
        MatcherFixture::TearDown();
    }

    // A new blocklet in the view's fill cluster, with its index entry.
    Stored add(uint32_t seed, size_t length = 1024) {
        const Bytes data = cluster_test::random_bytes(seed, length);
        Stored s;
        s.hash = cluster_test::hash_of(data);
        s.length = static_cast<uint32_t>(length);
        s.cluster = store(data);
        index_put(s.hash, s.cluster);
        return s;
    }
    void set_count(const Stored &s, uint32_t count) {
        dun_cluster_t *cluster = get(s.cluster);
        const int64_t n = dun_cluster_find_blocklet(cluster, &s.hash);
        ASSERT_GE(n, 0);
        dun_cluster_set_reference_count(cluster, statistics.get(), log.get(), static_cast<uint32_t>(n), count);
        dun_cluster_set_modified(cluster, DUN_CLUSTER_MODIFIED_HEADER);
        put(cluster);
    }
    // The blocklet's count in its cluster; -1 when the cluster no longer holds it.
    int64_t count_of(const Stored &s) {
        dun_cluster_t *cluster = get(s.cluster);
        if (cluster == nullptr) return -1;
        const int64_t n = dun_cluster_find_blocklet(cluster, &s.hash);
        const int64_t count =
            n < 0 ? -1 : static_cast<int64_t>(dun_cluster_get_reference_count(cluster, static_cast<uint32_t>(n)));
        put(cluster);
        return count;
    }
    // A BLOB record listing the blocklets in order (not saved). The clusters the blocklets went
    // to are given back first, as the store that wrote them did at its end.
    dun_blob_t *blob_of(const std::vector<Stored> &list) {
        Error error(dun_cluster_view_return_clusters(view, log.get()));
        EXPECT_FALSE(error) << error.text();
        dun_blob_t *blob = nullptr;
        error = dun_blob_tree_new_blob(tree, log.get(), 16, false, &blob);
        EXPECT_FALSE(error) << error.text();
        uint64_t offset = 0;
        for (const Stored &s : list) {
            error = dun_blob_append_blocklet(blob, offset, s.cluster, 0, s.hash.digest, 16, s.length, s.length, 0,
                                             log.get());
            EXPECT_FALSE(error) << error.text();
            offset += s.length;
        }
        return blob;
    }
    errstack_t *release(dun_blob_t *blob, uint32_t decrement = 1, bool no_compact = false, bool reverse = false) {
        return dun_release_blocklets(pool, view, journal, blob, dun_blob_get_blocklet_count(blob), 1, decrement,
                                     no_compact, reverse, true, nullptr, log.get());
    }
    void set_pool_setting(uint64_t id, int64_t value) { dun_settings_set_integer(pool->settings, id, value); }

    // Every cancelled record's blocklets, as (cluster, hash prefix) -> occurrences.
    std::map<std::pair<uint32_t, uint64_t>, int> remainders(size_t *records = nullptr) {
        std::map<std::pair<uint32_t, uint64_t>, int> held;
        dun_blob_iterator_t *iterator = dun_blob_tree_iterate_cancelled(tree, DUN_BLOB_LOCK_READ);
        size_t found = 0;
        for (;;) {
            dun_blob_t *blob = nullptr;
            Error error(dun_blob_iterator_next(iterator, log.get(), &blob));
            EXPECT_FALSE(error) << error.text();
            if (blob == nullptr) break;
            found++;
            dun_blob_blocklet_t *b = dun_blob_new_blocklet(blob);
            for (uint64_t i = 0; i < dun_blob_get_blocklet_count(blob); i++) {
                error = dun_blob_get_blocklet(blob, i, log.get(), b);
                EXPECT_FALSE(error) << error.text();
                held[{dun_blob_blocklet_get_cluster(b), dun_blob_blocklet_get_hash_key(b)}] +=
                    static_cast<int>(dun_blob_get_blocklet_reference_count(blob));
            }
            dun_blob_blocklet_destroy(b);
            dun_blob_destroy(blob);
        }
        dun_blob_iterator_destroy(iterator);
        if (records != nullptr) *records = found;
        return held;
    }
    // Files under the quarantine directory, events and their contents.
    size_t quarantine_files() {
        size_t n = 0;
        count_files((dir / "quarantine").c_str(), &n);
        return n;
    }
    static void count_files(const std::string &path, size_t *n) {
        DIR *d = opendir(path.c_str());
        if (d == nullptr) return;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_DIR) {
                count_files(path + "/" + name, n);
            } else {
                ++*n;
            }
        }
        closedir(d);
    }

    std::string blob_dir;
    dun_blob_tree_t *tree = nullptr;
};

}  // namespace release_test
