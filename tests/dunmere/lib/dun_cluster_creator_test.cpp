// The cluster creator over a real header log, body tree and cluster pool: skipped numbers stay
// new, destroyed numbers become new again, and the maximum is a full pool that changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_creator.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dun_cluster_files_util.h"
#include "tests/dunmere/lib/dun_cluster_test_util.h"

namespace {

using dunmere_test::Error;

// Each test gets its own small pool and its own files on disk. The creator is not made in SetUp,
// so that a test can change the settings first.
class ClusterCreator : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void SetUp() override { files_.open(*pool_, pool_root()); }
    void TearDown() override {
        // The creator was given the header log, tree and cluster pool, so it goes before files_
        // closes them.
        if (creator_ != nullptr) dun_cluster_creator_destroy(creator_);
        files_.close();
    }
    void make_creator() {
        ASSERT_FALSE(Error(dun_cluster_creator_create(pool_->settings(), pool_->states(), pool_->statistics(), log(),
                                                      files_.header_log, files_.tree, files_.clusters, &creator_)));
    }
    // The trailing slash is required by Files::open, which uses the root as a prefix.
    std::string pool_root() const { return dir_ / "pool/"; }
    log_t *log() const { return pool_->log(); }
    // Creates the cluster and hands the object back to the pool, as a cache would once written.
    void create(uint32_t number) {
        dun_cluster_t *cluster = nullptr;
        ASSERT_FALSE(Error(dun_cluster_creator_create_cluster(creator_, log(), number, &cluster)));
        EXPECT_EQ(dun_cluster_get_number(cluster), number);
        // A new cluster must come marked as changed in both header and body, since neither has
        // been written yet.
        EXPECT_EQ(dun_cluster_header_get_modified_type(dun_cluster_get_header(cluster)) &
                      (DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY),
                  DUN_CLUSTER_MODIFIED_HEADER | DUN_CLUSTER_MODIFIED_BODY);
        dun_cluster_pool_put(files_.clusters, cluster);
    }

    // Declared before files_ and so destroyed after it: closing the files still uses this pool's
    // log.
    std::unique_ptr<cluster_test::Pool> pool_ = cluster_test::Pool::small();
    dunmere_test::CrashDir dir_{"dunmere-cluster-creator"};
    cluster_test::Files files_;
    dun_cluster_creator_t *creator_ = nullptr;
};

// Creating 1 to 5 and then 10 gives a highest number of 10 but a count of 6, so being new cannot
// be told from the highest number alone. The gap 6 to 9 has to be remembered.
TEST_F(ClusterCreator, SkippedNumbersStayNewAndDestroyedOnesBecomeNewAgain) {
    make_creator();
    EXPECT_EQ(dun_cluster_creator_get_highest(creator_), 0u);
    for (uint32_t n = 1; n <= 5; ++n) create(n);
    create(10);
    EXPECT_EQ(dun_cluster_creator_get_highest(creator_), 10u);
    EXPECT_EQ(dun_cluster_creator_get_count(creator_), 6u);
    EXPECT_EQ(pool_->stat(DUN_STAT_HIGHEST_CLUSTER_NUMBER), 10);
    struct Case { uint32_t number; int is_new; };
    for (const Case &c : {Case{5, 0}, Case{6, 1}, Case{9, 1}, Case{10, 0}, Case{11, 1}}) {
        EXPECT_EQ(dun_cluster_creator_is_new(creator_, c.number), c.is_new) << c.number;
    }
    create(7);
    EXPECT_EQ(dun_cluster_creator_is_new(creator_, 7), 0);
    for (uint32_t n : {6u, 8u, 9u}) EXPECT_EQ(dun_cluster_creator_is_new(creator_, n), 1) << n;
    EXPECT_EQ(dun_cluster_creator_get_highest(creator_), 10u);   // never lowered

    dun_cluster_t *three = dun_cluster_pool_get(files_.clusters, 3, true);
    dun_cluster_creator_destroy_cluster(creator_, three);
    EXPECT_EQ(dun_cluster_creator_is_new(creator_, 3), 1);
    // Creating 7 had raised the count to 7; destroying 3 brings it back to 6, and creating 3 again
    // makes it 7.
    EXPECT_EQ(dun_cluster_creator_get_count(creator_), 6u);
    create(3);
    EXPECT_EQ(dun_cluster_creator_get_count(creator_), 7u);
}

// The limit applies to the cluster's number and not to how many exist: 101 is refused while the
// pool holds a single cluster, and 100 itself is still allowed at the end.
TEST_F(ClusterCreator, TheMaximumIsAFullPoolThatChangesNothing) {
    pool_->set(DUN_SETTING_MaxClusterCount, 100);
    make_creator();
    create(90);
    dun_cluster_t *cluster = nullptr;
    Error full(dun_cluster_creator_create_cluster(creator_, log(), 101, &cluster));
    EXPECT_EQ(full.code(), 10016);
    EXPECT_TRUE(full.has("Reached maximum number of clusters."));
    EXPECT_TRUE(full.has("Dunmere is full."));
    // The refused call must leave no trace: the highest number stays 90, the count 1, and the
    // skipped number 95 is still new.
    EXPECT_EQ(dun_cluster_creator_get_highest(creator_), 90u);
    EXPECT_EQ(dun_cluster_creator_get_count(creator_), 1u);
    EXPECT_EQ(dun_cluster_creator_is_new(creator_, 95), 1);
    create(100);
}

}  // namespace
