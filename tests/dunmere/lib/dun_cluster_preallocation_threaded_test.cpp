// Body preallocation: the preallocator's horizon, its stored failure and the removal of unused
// bodies at close; the bulk allocation's bounded retry; preallocated bodies that were never
// written, removed at open from the top of the prepared range, and one by one only while they
// are still empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_preallocator.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace {

using dunmere_test::CapturedLog;
using dunmere_test::Error;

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
    void open() {
        close();
        ASSERT_FALSE(Error(dun_cluster_body_tree_create(&tree_, nullptr, log_.get(), settings_.get(), nullptr,
                                                        statistics_.get(), root().c_str())));
    }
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
    open();
    ASSERT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 6u);
    ASSERT_FALSE(Error(dun_cluster_body_tree_repair_preallocated(tree_, log_.get())));
    for (uint32_t c : {4u, 5u, 6u}) {
        EXPECT_FALSE(preallocation_file_exists(body_path(c))) << c;
        EXPECT_EQ(log_.level_of("Cluster body " + std::to_string(c) + " pre-allocated but unused. Fixed."),
                  LOG_LEVEL_WARNING);
    }
    EXPECT_TRUE(log_.has("Unused pre-allocated cluster bodies found. 3 were fixed."));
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
    for (uint32_t c : {1u, 2u, 3u}) {
        ASSERT_FALSE(Error(dun_cluster_body_tree_remove_preallocated(tree_, log_.get(), c)));
    }
    EXPECT_FALSE(preallocation_file_exists(body_path(1)));
    EXPECT_EQ(kestran::test::read_file(body_path(2)), "written meanwhile");
    EXPECT_TRUE(log_.has("Pre-allocated cluster body file " + body_path(2) + " is unexpectedly not empty."));
    EXPECT_TRUE(log_.has("Pre-allocated cluster body file " + body_path(3) + " is missing."));
}

// Allocated to a whole body and still empty: what a preallocation leaves.
bool preallocation_is_allocated(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_size == 0 &&
           static_cast<uint64_t>(status.st_blocks) * 512 >= kPreallocationBodySize;
}

class Preallocator : public Preallocation {
protected:
    void SetUp() override {
        Preallocation::SetUp();
        dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterAllocateLowThreshold, 10);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_ClusterAllocateHighThreshold, 100);
    }
    void TearDown() override {
        if (preallocator_ != nullptr) {
            EXPECT_FALSE(Error(dun_cluster_preallocator_destroy(preallocator_)));
        }
        preallocator_ = nullptr;
        Preallocation::TearDown();
    }
    void start() {
        open();
        ASSERT_FALSE(Error(dun_cluster_preallocator_create(&preallocator_, log_.get(), tree_, statistics_.get(),
                                                           settings_.get())));
    }
    uint32_t horizon() { return dun_cluster_preallocator_get_requested(preallocator_); }

    dun_cluster_preallocator_t *preallocator_ = nullptr;
};

TEST_F(Preallocator, TheHorizonMovesByTheHighThresholdWhenTheLowOneIsReached) {
    start();
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 1)));
    EXPECT_EQ(horizon(), 101u);
    for (uint32_t c : {1u, 50u, 101u}) EXPECT_TRUE(preallocation_is_allocated(body_path(c))) << c;
    EXPECT_FALSE(preallocation_file_exists(body_path(102)));
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 91)));
    EXPECT_EQ(horizon(), 101u);
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 92)));   // done already: no wait
    EXPECT_EQ(horizon(), 192u);
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 150)));   // waits for the pass to 192
    EXPECT_EQ(horizon(), 192u);
    EXPECT_TRUE(preallocation_is_allocated(body_path(192)));
    EXPECT_GE(dun_statistics_get(statistics_.get(), DUN_STAT_BULK_ALLOC_COUNT), 2);

    // Closing removes every body never written, but not one written meanwhile.
    kestran::test::write_file(body_path(5), "written");
    ASSERT_FALSE(Error(dun_cluster_preallocator_destroy(preallocator_)));
    preallocator_ = nullptr;
    for (uint32_t c : {1u, 6u, 192u}) EXPECT_FALSE(preallocation_file_exists(body_path(c))) << c;
    EXPECT_EQ(kestran::test::read_file(body_path(5)), "written");
}

TEST_F(Preallocator, TheHorizonStopsAtTheMaximum) {
    dun_settings_set_integer(settings_.get(), DUN_SETTING_MaxClusterCount, 150);
    start();
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 92)));
    EXPECT_EQ(horizon(), 150u);
    EXPECT_TRUE(preallocation_is_allocated(body_path(150)));
}

// A failed pass is stored and returned; the next request clears it and the thread retries.
TEST_F(Preallocator, TheNextRequestClearsAStoredFailure) {
    start();
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 1)));
    // A file where the leaf directory of clusters 257 on must go.
    std::string leaf = body_path(257);
    leaf.resize(leaf.rfind('/'));
    kestran::test::write_file(leaf, "in the way");
    Error failed(dun_cluster_preallocator_request(preallocator_, 250));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.has("Preallocation failed for cluster 102 with count 249.")) << failed.text();
    unlink(leaf.c_str());
    ASSERT_FALSE(Error(dun_cluster_preallocator_request(preallocator_, 250)));
    EXPECT_TRUE(preallocation_is_allocated(body_path(300)));
}

// A file that keeps failing for another reason than space is tried once more after its
// forensics, then the call fails and takes back what it allocated. Run in a child: without
// the bound it would never return.
TEST_F(Preallocation, AFileThatKeepsFailingIsRetriedOnceThenEverythingIsRemoved) {
    open();
    const std::string first = body_path(1);
    trelmoor_test::Child child([&](int report) {
        // Files may not grow past 4 KiB in the child: every 8 KiB allocation fails (EFBIG).
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        Error error(dun_cluster_body_tree_preallocate(tree_, log_.get(), 1, 3, kPreallocationBodySize));
        const std::string line = std::string(error ? "failed" : "succeeded") + " bulk=" +
                                 std::to_string(dun_statistics_get(statistics_.get(), DUN_STAT_BULK_ALLOC_COUNT)) +
                                 " left=" + std::to_string(preallocation_file_exists(first)) + "\n";
        return write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
    });
    const std::string line = child.read_line(20000);
    if (line.empty()) kill(child.pid(), SIGKILL);
    EXPECT_EQ(line, "failed bulk=3 left=0");   // the batch, the file, its one retry
    child.finish();
}

}  // namespace
