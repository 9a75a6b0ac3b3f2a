// tests/dunmere/pool/dun_pool_test_util.h: a temporary folder to create and open pools in.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dunmere/lib/dun_dunmere.h"
#include "dunmere/lib/dun_dunmere_close.h"
#include "dunmere/lib/dun_integrity.h"
#include "dunmere/pool/dun_pool.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/metrics_environment.h"
#include "tests/support/tempdir.h"

namespace pool_test {

using dunmere_test::Error;

inline bool path_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    // The open reads the process's key/value parameters (extra parameters, extractor threads).
    void SetUp() override { trm::kvparam::initialise(); }
    void TearDown() override {
        close_pool();
        trm::kvparam::finalise();
    }

    // Without settings of the test's own, the defaults with a small cluster header cache: the
    // open makes every cluster object of the cache, and these tests open pools many times.
    void create_pool(const dun_settings_t *settings = nullptr) {
        dunmere_test::Settings small = dunmere_test::new_settings();
        dun_settings_set_integer(small.get(), DUN_SETTING_ClusterHeaderCacheSize, 1 << 22);
        Error error(dun_pool_create(root.c_str(), settings != nullptr ? settings : small.get(), log.get()));
        ASSERT_FALSE(error) << error.text();
    }
    errstack_t *open_pool(bool *unclean = nullptr) { return dun_pool_open(root.c_str(), log.get(), &pool, unclean); }
    void open_ok(bool *unclean = nullptr) {
        Error error(open_pool(unclean));
        ASSERT_FALSE(error) << error.text();
    }
    errstack_t *close_with_error(bool save = true) {
        if (pool == nullptr) return nullptr;
        errstack_t *error = dun_dunmere_close(pool, save, log.get());
        // Every step runs whatever failed before it: nothing is left behind.
        for (const void *object :
             {static_cast<const void *>(pool->lock), static_cast<const void *>(pool->states),
              static_cast<const void *>(pool->statistics), static_cast<const void *>(pool->access),
              static_cast<const void *>(pool->work_queue), static_cast<const void *>(pool->cluster_cache),
              static_cast<const void *>(pool->index), static_cast<const void *>(pool->master_journal),
              static_cast<const void *>(pool->quarantine), static_cast<const void *>(pool->blob_tree)}) {
            EXPECT_EQ(object, nullptr);
        }
        dun_dunmere_destroy(pool);
        pool = nullptr;
        return error;
    }
    void close_pool() {
        Error error(close_with_error());
        EXPECT_FALSE(error) << error.text();
    }

    kestran::test::TempDir dir{"dunmere-pool"};
    std::string root = dir / "pool/";
    dunmere_test::CapturedLog log;
    dun_dunmere_t *pool = nullptr;
};

}  // namespace pool_test
