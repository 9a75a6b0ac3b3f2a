// Preallocated cluster bodies that were never written: removed at open from the top of the
// prepared range, and removed one by one only while they are still empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_settings.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;

// Stages body files on disk in the states a preallocation can leave behind and checks which of
// them get removed. A body counts as unused by its size of zero, even though disk space is
// reserved for it. The fixture opens a body tree over a temporary pool directory, and opening
// again stands for a restart, in which the prepared limit is found anew. Paths come from the tree,
// so it has to be open before files are placed or looked up.
constexpr uint64_t kPreallocationBodySize = 8192;

bool preallocation_file_exists(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

class Preallocation : public ::testing::Test {
protected:
    void SetUp() override {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterBodySize, kPreallocationBodySize);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_DirectIO, 0);
        mkdir(root().c_str(), 0700);
        ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, root().c_str())));
    }
    void TearDown() override { close(); }
    // Closing first lets a test call this again as a restart on the same directory. An ASSERT in
    // here leaves only this helper, not the calling test.
    void open() {
        close();
        ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree_, nullptr, log_.get(), settings_.get(), nullptr,
                                                        statistics_.get(), root().c_str())));
    }
    // Resetting the pointer makes a second call harmless, which matters because TearDown closes
    // whatever the test left open, while the settings, statistics and log still exist.
    void close() {
        if (tree_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_body_tree_destroy(tree_, log_.get(), false)));
        }
        tree_ = nullptr;
    }
    std::string root() const { return dir_ / "pool/"; }
    std::string body_path(uint32_t cluster) const {
        return dunmere_test::text_of(dun_cluster_body_tree_get_body_path(tree_, cluster));
    }
    // An empty file that holds a whole body's space, as a preallocation leaves it.
    void preallocate_file(uint32_t cluster) {
        const int fd = ::open(body_path(cluster).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // FALLOC_FL_KEEP_SIZE reserves the 8192 bytes but leaves the file size at 0, which is what
        // sets such a file apart from a written body.
        ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kPreallocationBodySize), 0);
        ::close(fd);
    }

    dunmere_test::CrashDir dir_{"dunmere-preallocation"};
    dunmere_test::Settings settings_ = dunmere_test::new_settings();
    dunmere_test::Statistics statistics_ = dunmere_test::new_statistics();
    CapturedLog log_;
    dun_cluster_body_tree_t *tree_ = nullptr;
};

TEST_F(Preallocation, OpenRepairRemovesTheUnusedBodiesAtTheTopAndLowersTheLimit) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 7)));
    // 1 written, 2 preallocated below a written body (kept), 3 written, 4..6 preallocated.
    kestran::test::write_file(body_path(1), "one");
    preallocate_file(2);
    kestran::test::write_file(body_path(3), "three");
    for (uint32_t c : {4u, 5u, 6u}) preallocate_file(c);
    // Preparation went up to 7, but the highest file is 6, and that is the limit after reopening.
    open();
    ASSERT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 6u);
    ASSERT_FALSE(Error(dun_cluster_body_tree_repair_preallocated(tree_, log_.get())));
    for (uint32_t c : {4u, 5u, 6u}) {
        EXPECT_FALSE(preallocation_file_exists(body_path(c))) << c;
        EXPECT_EQ(log_.level_of("Cluster body " + std::to_string(c) + " pre-allocated but unused. Fixed."),
                  LOG_LEVEL_WARNING);
    }
    EXPECT_TRUE(log_.has("Unused pre-allocated cluster bodies found. 3 were fixed."));
    // The removal runs down from 6 and stops at 3, the first written body. Number 2 is just as
    // empty but lies below it, so it stays.
    EXPECT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 3u);
    EXPECT_TRUE(preallocation_file_exists(body_path(2)));
    EXPECT_EQ(kestran::test::read_file(body_path(3)), "three");

    // Nothing more to fix: no summary the second time.
    const size_t lines = log_.lines().size();
    ASSERT_FALSE(Error(dun_cluster_body_tree_repair_preallocated(tree_, log_.get())));
    EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(Preallocation, RemovalDeletesOnlyBodiesStillEmpty) {
    open();
    ASSERT_FALSE(Error(dun_cluster_body_tree_prepare(tree_, log_.get(), 3)));
    preallocate_file(1);
    preallocate_file(2);
    kestran::test::write_file(body_path(2), "written meanwhile");
    // The three clusters cover the three outcomes: 1 is still empty and is deleted, 2 has been
    // written and is kept with a log line, and 3 was prepared but never got a file, which is
    // logged too. None of them is an error.
    for (uint32_t c : {1u, 2u, 3u}) {
        ASSERT_FALSE(Error(dun_cluster_body_tree_remove_preallocated(tree_, log_.get(), c)));
    }
    EXPECT_FALSE(preallocation_file_exists(body_path(1)));
    EXPECT_EQ(kestran::test::read_file(body_path(2)), "written meanwhile");
    EXPECT_TRUE(log_.has("Pre-allocated cluster body file " + body_path(2) + " is unexpectedly not empty."));
    EXPECT_TRUE(log_.has("Pre-allocated cluster body file " + body_path(3) + " is missing."));
}

}  // namespace
