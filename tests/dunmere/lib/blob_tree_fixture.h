// tests/dunmere/lib/blob_tree_fixture.h: a pool's BLOB tree in a temporary directory for the
// tree and iterator tests, with helpers that store BLOBs the way a finished store does (saved
// as "Partial" under the zero tag first, then tagged and committed), into a chosen sub-tree.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_blob.h"
#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_blob_iterator.h"
#include "dunmere/lib/dun_blob_tree.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace blob_tree_test {
using namespace dunmere_test;

// An error stack that must be NULL; its text when it is not.
#define BTREE_TEST_OK(expr)                                \
    do {                                                   \
        Error btree_error_(expr);                          \
        ASSERT_FALSE(btree_error_) << btree_error_.text(); \
    } while (0)

using Tag = std::vector<uint8_t>;

// A BLOB's content: n blocklets of 100 bytes in clusters seed, seed + 1, ...
struct Content {
    uint32_t seed = 1;
    uint32_t blocklets = 3;
};

struct StatesDeleter {
    void operator()(dun_states_t *s) const { dun_states_destroy(s); }
};

class BlobTreeFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void SetUp() override {
        blob_dir_ = dir_.path() + "/blobs/";
        allow_sub_trees();
    }
    void allow_sub_trees() { dun_settings_set_integer(settings_.get(), DUN_SETTING_BLOBTreeMaximumSubTrees, 16); }
    void TearDown() override {
        close();
        if (HasFailure()) {
            for (const auto &line : log_.lines()) printf("log: %s\n", line.text.c_str());
        }
    }

    errstack_t *create_tree() {
        return dun_blob_tree_create(&tree_, nullptr, 0, lg_, 1, blob_dir_.c_str(), settings_.get(),
                                    statistics_.get(), states_.get(), 16);
    }
    // A new pool's BLOB tree with `count` sub-trees, opened.
    void make(uint32_t count) {
        BTREE_TEST_OK(dun_blob_tree_create_directories(blob_dir_.c_str(), count, settings_.get(), states_.get(),
                                                       lg_, statistics_.get()));
        BTREE_TEST_OK(create_tree());
        BTREE_TEST_OK(dun_blob_tree_open(tree_));
    }
    void close() {
        if (tree_ != nullptr) dun_blob_tree_destroy(tree_);
        tree_ = nullptr;
    }
    uint64_t width() const { return dun_settings_get_tag_width(settings_.get()); }
    Tag tag(uint8_t first, uint8_t last = 0) const {
        Tag t(width(), 0);
        t[0] = first;
        t[t.size() - 1] = last;
        return t;
    }
    std::string sub_dir(uint32_t id) const {
        char name[16];
        snprintf(name, sizeof name, "%08X", id);
        return blob_dir_ + name;
    }

    // A written, not yet committed BLOB in sub-tree `sub_tree` under `t`.
    dun_blob_t *write(uint32_t sub_tree, const Tag &t, Content content, uint32_t references = 1) {
        dun_blob_bplus_tree_t *target = dun_blob_tree_get_sub_tree(tree_, sub_tree);
        EXPECT_NE(target, nullptr);
        dun_blob_t *blob = dun_blob_create(settings_.get(), statistics_.get(), lg_,
                                           dun_blob_tree_get_space(tree_), target, 8, false);
        for (uint32_t i = 0; i < content.blocklets; ++i) {
            uint8_t hash[8];
            for (int b = 0; b < 8; ++b) hash[b] = static_cast<uint8_t>(content.seed * 31 + i * 7 + b);
            Error appended(dun_blob_append_blocklet(blob, uint64_t{i} * 100, content.seed + i, 0, hash, 8, 100, 100, 0,
                                                    lg_));
            EXPECT_FALSE(appended) << appended.text();
        }
        Error saved(dun_blob_save(blob, lg_));
        EXPECT_FALSE(saved) << saved.text();
        dun_blob_set_tag(blob, t.data());
        dun_blob_set_flag(blob, lg_, DUN_BLOB_FLAG_PARTIAL, false);
        if (content.blocklets != 0) {
            dun_blob_set_cluster_statistics(blob, lg_, content.blocklets, content.seed,
                                            content.seed + content.blocklets - 1);
        }
        if (references != 1) dun_blob_replace_reference_counts(blob, lg_, references, references);
        return blob;
    }
    // Commits a BLOB written into `sub_tree`.
    errstack_t *store(uint32_t sub_tree, const Tag &t, Content content = {}, uint32_t references = 1,
                      const dun_blob_blocklet_reader_t *reader = nullptr, bool compare = false) {
        dun_blob_t *blob = write(sub_tree, t, content, references);
        errstack_t *error = dun_blob_tree_store_blob(tree_, reader, compare, blob, DUN_BLOB_LOCK_WRITE, lg_);
        dun_blob_destroy(blob);
        return error;
    }
    uint64_t blob_count() {
        uint64_t count = 0;
        Error counted(dun_blob_tree_get_blob_count(tree_, lg_, &count));
        EXPECT_FALSE(counted) << counted.text();
        return count;
    }
    // The reference sum the query answers (0 when the tag is not found).
    uint64_t reference_sum(const Tag &t) {
        bool found = false;
        uint64_t sum = 0, length = 0, address = 0;
        uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
        Error queried(dun_blob_tree_query_blob(tree_, t.data(), DUN_BLOB_LOCK_READ, lg_, &found, &sum, &length,
                                               &flags, &unique, &lowest, &highest, &address));
        EXPECT_FALSE(queried) << queried.text();
        return sum;
    }
    // Takes sub-tree `id` out of service at the next open by removing its index file.
    void break_sub_tree(uint32_t id) {
        const std::string dir = sub_dir(id);
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind("blob_index", 0) == 0) unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }

    CrashDir dir_{"blobtree"};   // on /dev/shm where it can: the tree syncs often
    std::string blob_dir_;
    Settings settings_ = new_settings();
    Statistics statistics_ = new_statistics();
    std::unique_ptr<dun_states_t, StatesDeleter> states_{dun_states_create()};
    CapturedLog log_;
    log_t *lg_ = log_.get();   // threaded tests swap in a log that many threads may write
    dun_blob_tree_t *tree_ = nullptr;
};

}  // namespace blob_tree_test
