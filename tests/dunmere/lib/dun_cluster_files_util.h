// tests/dunmere/lib/dun_cluster_files_util.h: a pool's cluster files for the tests that need
// them on disk: the body tree, a cluster pool and the header log, made in a directory of their
// own and closed in reverse order.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace cluster_test {

class Files {
public:
    ~Files() { close(); }
    // Makes the files in `root` (ending in '/') and opens them with the pool's settings.
    void open(const Pool &pool, const std::string &root) {
        log_ = pool.log();
        mkdir(root.c_str(), 0700);
        ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, root.c_str())));
        ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree, nullptr, log_, pool.settings(), pool.states(),
                                                        pool.statistics(), root.c_str())));
        ASSERT_FALSE(Error(dun_cluster_pool_create(pool.settings(), pool.states(), 16, log_, &clusters)));
        ASSERT_FALSE(Error(dun_cluster_header_log_create(pool.statistics(), pool.settings(), pool.states(), log_,
                                                         root.c_str())));
        ASSERT_FALSE(Error(dun_cluster_header_log_open(tree, clusters, nullptr, log_, pool.settings(), pool.states(),
                                                       pool.statistics(), root.c_str(), &header_log)));
    }
    void close() {
        if (header_log != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_header_log_close(header_log, log_)));
        }
        header_log = nullptr;
        if (clusters != nullptr) dun_cluster_pool_destroy(clusters, log_);
        clusters = nullptr;
        if (tree != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree, log_, false)));
        }
        tree = nullptr;
    }

    dun_cluster_body_tree_t *tree = nullptr;
    dun_cluster_pool_t *clusters = nullptr;
    dun_cluster_header_log_t *header_log = nullptr;

private:
    log_t *log_ = nullptr;
};

}  // namespace cluster_test
