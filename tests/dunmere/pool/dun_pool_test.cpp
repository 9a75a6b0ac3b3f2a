// tests/dunmere/pool/dun_pool_test.cpp: the pool's create, open and close.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dunmere/lib/dun_disk_reserve.h"
#include "dunmere/lib/dun_flush.h"
#include "dunmere/lib/dun_library.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_retrieve_queue.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/rope.h"
#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/pool/dun_pool_test_util.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/small_filesystem.h"

namespace pool_test {
namespace {

TEST_F(PoolTest, CreateOpenCloseOpen) {
    create_pool();
    for (const char *name : {"admin/settings.dat", "admin/states.dat", "admin/statistics.dat", "journal", "blobs",
                             "index", "clusters", "quarantine"}) {
        EXPECT_TRUE(path_exists(root + name)) << name;
    }
    EXPECT_FALSE(path_exists(dir / "pool.creating"));
    bool unclean = true;
    open_ok(&unclean);
    EXPECT_FALSE(unclean);
    EXPECT_TRUE(path_exists(root + "admin/file_lock.txt"));
    for (const void *object : {static_cast<const void *>(pool->access), static_cast<const void *>(pool->statistics),
                               static_cast<const void *>(pool->states), static_cast<const void *>(pool->index),
                               static_cast<const void *>(pool->cluster_cache),
                               static_cast<const void *>(pool->quarantine), static_cast<const void *>(pool->blob_tree),
                               static_cast<const void *>(pool->master_journal),
                               static_cast<const void *>(pool->integrity),
                               static_cast<const void *>(pool->blocklet_extractor),
                               static_cast<const void *>(pool->work_queue),
                               static_cast<const void *>(pool->blocklet_parser),
                               static_cast<const void *>(pool->pattern_matcher), static_cast<const void *>(pool->lock)}) {
        EXPECT_NE(object, nullptr);
    }
    EXPECT_NE(pool->hash_width, 0u);
    EXPECT_NE(pool->check_word, 0u);
    EXPECT_FALSE(dun_integrity_is_checking(pool->integrity));
    close_pool();
    EXPECT_FALSE(path_exists(root + "admin/file_lock.txt"));
    open_ok(&unclean);
    EXPECT_FALSE(unclean);
    // The close counted the lock file's deletion and saved the statistics.
    EXPECT_EQ(dun_statistics_get(pool->statistics, DUN_STAT_DELETE_COUNT) > 0, true);
}

// On a disk full to its last block the pool's reserve lets the close write the states and
// statistics and remove the lock file, and the open write its lock file again: the pool closes
// cleanly and opens again. A disk full beyond the reserve too (its file emptied behind the pool's
// back) keeps the close from saving: the lock file stays, and the next open, once there is room,
// sees the unclean shutdown.
TEST_F(PoolTest, AFullDiskStillClosesCleanlyAndOpensAndBeyondItsReserveTheNextOpenIsUnclean) {
    kestran::test::SmallFilesystem disk(dir.path(), 24 << 20);
    create_pool();
    open_ok();
    const std::string lock_file = root + "admin/file_lock.txt";
    ASSERT_EQ(disk.fill("filler"), 0u);
    close_pool();
    EXPECT_FALSE(path_exists(lock_file));
    bool unclean = true;
    ASSERT_EQ(disk.fill("filler"), 0u);
    open_ok(&unclean);
    EXPECT_FALSE(unclean);

    ASSERT_EQ(::truncate((root + "admin/disk_reserve.dat").c_str(), 0), 0);
    ASSERT_EQ(disk.fill("filler"), 0u);
    Error closed(close_with_error());
    EXPECT_TRUE(closed.has("Error writing statistics file.")) << closed.text();
    EXPECT_TRUE(path_exists(lock_file));
    disk.resize(32 << 20);
    open_ok(&unclean);
    EXPECT_TRUE(unclean);
    close_pool();   // while its filesystem is there
}

// An open on a disk full to its last block whose steps find no room (here the blocklet index,
// lost, is made again) undoes them and runs them once more with the whole reserve's room; the
// steps set the reserve's size on the way, inside that draw. The pool opens.
TEST_F(PoolTest, AnOpenWhoseStepsFindNoRoomRunsThemAgainWithTheWholeReserve) {
    kestran::test::SmallFilesystem disk(dir.path(), 24 << 20);
    create_pool();
    open_ok();
    close_pool();
    std::filesystem::remove_all(root + "index");
    ASSERT_EQ(disk.fill("filler"), 0u);
    {
        kestran::test::HangWatchdog watchdog("pool open on a full disk");
        watchdog.begin("open", std::chrono::seconds(120));
        open_ok();
        watchdog.done();
    }
    // Two draws for the lock file: its own block, from the small files' share, then the steps'
    // second run, with all the reserve holds.
    const std::string prefix = "The disk is full: the pool gives back ";
    std::vector<uint64_t> draws;
    for (const auto &line : log.lines()) {
        if (line.text.starts_with(prefix) &&
            line.text.ends_with(" bytes of its reserve to write \"" + root + "admin/file_lock.txt\".")) {
            draws.push_back(std::stoull(line.text.substr(prefix.size())));
        }
    }
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0], DUN_DISK_RESERVE_BYTES);
    EXPECT_GT(draws[1], DUN_DISK_RESERVE_BYTES);
    EXPECT_TRUE(path_exists(root + "index"));
    close_pool();
}

// The open starts the retrieve queue with the pool's worker count; the close stops it.
TEST_F(PoolTest, OpenStartsTheRetrieveQueueAndCloseEndsIt) {
    create_pool();
    open_ok(nullptr);
    dun_retrieve_queue_t *queue = dun_dunmere_get_retrieve_queue(pool);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(dun_retrieve_queue_get_thread_count(queue),
              static_cast<uint64_t>(dun_settings_get_integer(pool->settings, DUN_SETTING_RetrieveQueueThreadCount)));
    close_pool();
}

TEST_F(PoolTest, CreateRefusesAnExistingPathAndABadOne) {
    create_pool();
    Error again(dun_pool_create(root.c_str(), nullptr, log.get()));
    EXPECT_EQ(again.code(), 2);   // DUN_ERROR_EXISTS
    Error relative(dun_pool_create("pool/", nullptr, log.get()));
    EXPECT_EQ(relative.code(), 4);
    open_ok();
}

TEST_F(PoolTest, CreateStartsAfreshOverAnInterruptedOne) {
    ASSERT_EQ(::mkdir((dir / "pool.creating").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "pool.creating/admin").c_str(), 0700), 0);
    create_pool();
    EXPECT_FALSE(path_exists(dir / "pool.creating"));
    open_ok();
}

TEST_F(PoolTest, OpenRegistersWithTheRunningLibrary) {
    create_pool();
    Error started(dun_library_initialise());
    ASSERT_FALSE(started) << started.text();
    open_ok();
    dun_dunmere_registry_t *registry = dun_dunmere_registry_current();
    ASSERT_NE(registry, nullptr);
    EXPECT_TRUE(dun_dunmere_registry_contains(registry, pool));
    dun_dunmere_t *closing = pool;
    close_pool();
    EXPECT_FALSE(dun_dunmere_registry_contains(registry, closing));
    dun_library_finalise();
}

// Whether a process other than this one sees the lock file locked by this one.
bool lock_file_held_by_this_process(const std::string &path) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == parent ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock file keeps other processes out, not this one: a second open here, by any name of
// the pool's directory, is refused as a running holder is, and the first open keeps its lock.
// (The opens after a close or a failed open in the tests around show the claim given up.)
TEST_F(PoolTest, SecondOpenInThisProcessIsRefusedAndTheFirstKeepsItsLock) {
    create_pool();
    open_ok();
    const std::string alias = dir / "alias";
    ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);
    const std::string expected = "is in use by process " + std::to_string(getpid()) + ".";
    for (const std::string &name : {root, alias + "/"}) {
        dun_dunmere_t *second = nullptr;
        Error refused(dun_pool_open(name.c_str(), log.get(), &second, nullptr));
        EXPECT_EQ(refused.code(), 10019) << name << ": " << refused.text();
        EXPECT_NE(refused.text().find(expected), std::string::npos) << refused.text();
        EXPECT_EQ(second, nullptr);
        EXPECT_TRUE(lock_file_held_by_this_process(root + "admin/file_lock.txt")) << name;
    }
}

TEST_F(PoolTest, OpenOfNoPoolIsRefused) {
    Error missing(open_pool());
    EXPECT_EQ(missing.code(), 10003);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    Error empty(open_pool());
    EXPECT_EQ(empty.code(), 10007);
    EXPECT_EQ(pool, nullptr);
}

// An open that fails where a step only reads (the settings file removed or cut short): nothing is left locked and, the
// file back, the next open works and is clean.
TEST_F(PoolTest, OpenFailingOnAMissingFileUndoesItself) {
    create_pool();
    const std::string path = root + "admin/settings.dat";
    const std::string aside = path + ".aside";
    for (bool truncated : {false, true}) {
        SCOPED_TRACE(truncated ? "truncated" : "removed");
        ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
        if (truncated) {
            FILE *file = fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            fputs("abc", file);
            fclose(file);
        }
        Error failed(open_pool());
        EXPECT_TRUE(failed);
        EXPECT_TRUE(failed.has("Error opening the Dunmere at \"" + root + "\".")) << failed.text();
        EXPECT_EQ(pool, nullptr);
        EXPECT_FALSE(path_exists(root + "admin/file_lock.txt"));
        ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
        bool unclean = true;
        open_ok(&unclean);
        EXPECT_FALSE(unclean);
        close_pool();
    }
}

// The open as the handle layer uses it: the path without its "/", the settings read from the
// pool; the handle closes the pool it got.
TEST_F(PoolTest, LocalOpenFillsSettingsAndRoot) {
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterHeaderExtraChecking, 1);
    create_pool(settings.get());
    dun_local_pool_ops_t ops;
    dun_pool_local_ops(&ops);
    dunmere_test::Settings filled = dunmere_test::new_settings();
    dunmere_test::Rope root_dir(rope_create(nullptr));
    const std::string path = root.substr(0, root.size() - 1);
    Error error(ops.open(ops.context, path.c_str(), 0, log.get(), filled.get(), root_dir.get(), &pool));
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(dun_settings_get_integer(filled.get(), DUN_SETTING_ClusterHeaderExtraChecking), 1);
    EXPECT_EQ(std::string(rope_get_data(root_dir.get())), root);
    close_pool();
    EXPECT_FALSE(path_exists(root + "admin/file_lock.txt"));
}

}  // namespace
}  // namespace pool_test
