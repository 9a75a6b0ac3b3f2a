// The cluster header log: appends and the space rules, reads and repair from the body, the
// iterator, the read-ahead with and without a cache, and the open that recovers the tail, the
// index and a critically full log from damaged files and brings clusters above the body tree's
// limit into line.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dunmere/lib/dun_disk_reserve.h"
#include "lib_trelmoor_c/condition.h"
#include "tests/dunmere/lib/header_log_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/tempdir.h"

namespace cluster_header_log_test {
namespace {

namespace crash = kestran::test::crash;

// ---------------------------------------------------------------------------------------
// Settings

TEST_F(HeaderLog, SettingsCheckNamesTheSafeValue) {
    struct Case {
        uint64_t critical, low;   // entries
        bool short_buffer;        // one byte less than an entry
        bool low_fails, buffer_fails;
    };
    for (const Case &c : {Case{4, 16, false, false, false}, Case{16, 16, false, true, false},
                          Case{17, 16, true, true, false}, Case{4, 16, true, false, true}}) {
        SCOPED_TRACE(std::to_string(c.critical) + "/" + std::to_string(c.low) + (c.short_buffer ? " short" : ""));
        set_entries(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, c.critical);
        set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, c.low);
        pool_->set(DUN_SETTING_ClusterHeaderBufferSize, static_cast<int64_t>(c.short_buffer ? s_ - 1 : s_));
        Error error(dun_cluster_header_log_check_settings(pool_->settings(), pool_->states()));
        if (!c.low_fails && !c.buffer_fails) {
            EXPECT_FALSE(error) << error.text();
            continue;
        }
        EXPECT_EQ(error.code(), 9);
        // The safe value: L + S for the thresholds, S for the buffer, in KiB when that is exact.
        ASSERT_EQ(s_ % 1024, 0u);
        const std::string expected =
            c.low_fails ? "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent "
                          "with your other settings is " + std::to_string((c.low + 1) * s_ / 1024) + "K."
                        : "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with "
                          "your other settings is " + std::to_string(s_ / 1024) + "K.";
        EXPECT_EQ(error.text(), expected);
    }
}

TEST_F(HeaderLog, RewriteRatioDoublesByGrade) {
    ASSERT_FALSE(open());
    dun::MutexLock lock(chl_->mutex);
    chl_->low = 60;
    chl_->critical = 10;
    chl_->grades = 5;
    chl_->base_ratio = 50;
    chl_->log_size = 200;
    chl_->head = 0;
    struct Case {
        uint64_t available;
        uint32_t ratio;
    };
    for (const Case &c : {Case{59, 50}, Case{50, 100}, Case{41, 100}, Case{40, 200}, Case{30, 400},
                          Case{29, 400}, Case{20, 800}, Case{11, 800}, Case{10, 1600}}) {
        chl_->tail = chl_->log_size - c.available;
        EXPECT_EQ(dun_chl_rewrite_ratio(chl_), c.ratio) << "available " << c.available;
    }
    chl_->tail = 0;
    chl_->head = kNone;
}

// ---------------------------------------------------------------------------------------
// Appending

TEST_F(HeaderLog, AppendsAreConsecutiveAndAReAppendMakesTheOldEntryStale) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append({1, 2, 3}));
    ASSERT_FALSE(append({4}));
    const auto headers = entry_headers(0, 4);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(headers[i].offset, i);
        EXPECT_EQ(headers[i].time_stamp, i + 1);
        EXPECT_EQ(headers[i].cluster, i + 1);
        EXPECT_EQ(headers[i].rewrite_count, 0u);
    }
    EXPECT_EQ(dun_states_get(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 4);
    EXPECT_EQ(dun_states_get(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 4);
    const uint64_t size = chl_->log_size;
    ASSERT_FALSE(append({2}));
    EXPECT_EQ(chl_->log_size, size);
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 2), 4u);
    EXPECT_EQ(dun_cluster_header_index_get_cluster(chl_->index, 1), 0u) << "the old entry is stale";
    EXPECT_EQ(dun_cluster_header_log_get_cluster_count(chl_), 4u);
    expect_all_current();
}

TEST_F(HeaderLog, ATailAtTheLogSizeWrapsCountsOneRollOverAndDumps) {
    pool_->set(DUN_SETTING_ClusterHeaderLogRollOverDump_, 1);
    ASSERT_FALSE(open());
    const uint64_t size = chl_->log_size;
    for (uint64_t i = 0; i < size; ++i) ASSERT_FALSE(append({static_cast<uint32_t>(1 + i % 3)}));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
    ASSERT_FALSE(append({2}));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 2), 0u);
    EXPECT_TRUE(logged("Cluster header log has rolled over."));
    std::vector<std::string> dumps;
    if (DIR *dir = opendir((root() + "cluster_headers_dump").c_str())) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.') dumps.push_back(entry->d_name);
        }
        closedir(dir);
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].rfind("cluster_header_log_dump", 0), 0u);
    EXPECT_EQ(kestran::test::read_file(root() + "cluster_headers_dump/" + dumps[0]), "");
    expect_all_current();
}

// The pool's disk reserve holds the room the log's files have yet to take, and gives back what
// they take as they grow: together they never take more than the log's size beside the reserve,
// and new data never takes the room the log will need. The room of a log larger than a cluster
// body, a log made for a larger disk, is left to the disk.
TEST_F(HeaderLog, ThePoolsReserveHoldsTheRoomTheFilesHaveYetToTake) {
    ASSERT_EQ(::mkdir((root() + "admin").c_str(), 0700), 0);
    dun_disk_reserve_take(root().c_str(), log());
    const auto held = [&] { return dun_disk_reserve_held(root().c_str()); };
    set_entries(DUN_SETTING_ClusterHeaderMinimumCapacity, 2);
    set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, 6);
    set_entries(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, 2);
    ASSERT_FALSE(open());
    const uint64_t size = chl_->log_size;
    ASSERT_EQ(size, 8u);
    ASSERT_LE(size * s_, 65536u) << "one of the fixture's cluster bodies";
    EXPECT_EQ(held(), DUN_DISK_RESERVE_BYTES + size * s_);
    for (uint64_t i = 1; i <= 3 * size; ++i) {
        ASSERT_FALSE(append({1}));
        const uint64_t written = std::min(i, size);
        ASSERT_EQ(chl_->log_count, written) << i;
        EXPECT_EQ(held(), DUN_DISK_RESERVE_BYTES + (size - written) * s_) << i;
    }
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 2);
    expect_all_current();

    // The same log opened with the settings of a larger disk.
    close();
    set_entries(DUN_SETTING_ClusterHeaderMinimumCapacity, 64);
    set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, 16);
    ASSERT_FALSE(open());
    ASSERT_GT(chl_->log_size * s_, 65536u);
    EXPECT_EQ(held(), DUN_DISK_RESERVE_BYTES);
    close();
    dun_disk_reserve_forget(root().c_str());
}

TEST_F(HeaderLog, AWriteAcrossTheGuardSyncsOnce) {
    ASSERT_FALSE(open());
    const uint64_t size = chl_->log_size;
    for (uint64_t i = 0; i <= size; ++i) ASSERT_FALSE(append({static_cast<uint32_t>(1 + i % 4)}));
    ASSERT_EQ(chl_->tail, 1u);
    ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
    ASSERT_EQ(chl_->guard, size - 3);
    for (uint64_t i = 0; i < size; ++i) ASSERT_FALSE(append({static_cast<uint32_t>(1 + i % 4)}));
    EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 1);
    expect_all_current();
}

TEST_F(HeaderLog, AFailedWriteChangesNothingAndTheNextAppendWorks) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append({1, 2}));
    crash::arm(crash::Plan{dir_.path(), 1, crash::Action::fail_eio, 1});
    Error failed = append({3, 1});
    crash::disarm();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("Error writing cluster header log."), std::string::npos) << failed.text();
    EXPECT_EQ(chl_->tail, 2u);
    EXPECT_EQ(chl_->next_time_stamp, 3u);
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 3), kNone);
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 1), 0u);
    ASSERT_FALSE(append({3, 1}));
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 3), 2u);
    expect_all_current();
}

TEST_F(HeaderLog, ASecondAppendWhileOneRunsIsFatal) {
    ASSERT_FALSE(open());
    chl_->appending = true;
    EXPECT_DEATH(append({1}), "not re-entrant safe");
    chl_->appending = false;
}

// Low space: rewriting keeps the log out of critical space, and nothing is lost. With a cache
// that holds every cluster, the read-ahead reads nothing from disk.
class LowSpace : public HeaderLog {
protected:
    void run(bool cached) {
        ASSERT_FALSE(open());
        ThinCache cache;
        ASSERT_FALSE(append_range(1, 40));
        if (cached) {
            for (uint32_t n = 1; n <= 40; ++n) {
                dun_cluster_t *cluster = dun_cluster_create(n, false, pool_->settings(), pool_->states());
                dun_cluster_header_set_generation(dun_cluster_get_header(cluster), generation_[n]);
                cache.clusters[n] = cluster;
            }
        }
        bool low = false;
        // Appends of the higher numbers leave the lower ones at the head to be rewritten.
        for (int round = 0; round < 60; ++round) {
            const uint32_t first = 21 + static_cast<uint32_t>(round % 5) * 4;
            if (cached) {
                // Attaching waits until the read-ahead is idle; it stays so until the append.
                dun_cluster_header_log_attach_cache(chl_, reinterpret_cast<dun_cluster_cache_t *>(&cache));
                for (uint32_t n = first; n < first + 4; ++n) {
                    dun_cluster_header_set_generation(dun_cluster_get_header(cache.clusters[n]), generation_[n] + 1);
                }
            }
            ASSERT_FALSE(append_range(first, first + 3));
            low = low || available() < chl_->low;
            ASSERT_GT(available(), chl_->critical) << "round " << round;
        }
        if (cached) dun_cluster_header_log_detach_cache(chl_);
        EXPECT_TRUE(low);
        EXPECT_GT(stat(DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
        EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);
        if (cached) {
            EXPECT_EQ(stat(DUN_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
        } else {
            EXPECT_GT(stat(DUN_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
        }
        expect_all_current();
        ASSERT_FALSE(open());
        expect_all_current();
    }
};

TEST_F(LowSpace, RewritesFromDiskKeepEveryHeader) { run(false); }
TEST_F(LowSpace, RewritesServedByTheCacheReadNothing) { run(true); }

// At or below the critical threshold the append first rewrites until the space reaches L.
TEST_F(HeaderLog, CriticalSpaceRewritesUpToTheLowThreshold) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 40));
    ASSERT_FALSE(append_range(21, 40));
    {
        dun::MutexLock lock(chl_->mutex);
        // Pretend the critical band reaches the low threshold's edge.
        chl_->critical = dun_chl_available(chl_);
        chl_->low = chl_->critical + 4;
    }
    ASSERT_FALSE(append({40}));
    EXPECT_GE(stat(DUN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 1);
    EXPECT_GE(available() + 1, chl_->low);
    expect_all_current();
}

// Below the low threshold the read-ahead reads runs from the head, and a run ends before a
// cluster someone holds locked (a reader, a rewrite): the thread waits for it and reads the
// rest once it is free.
TEST_F(HeaderLog, AReadAheadRunIsCutAtALockedCluster) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 6));
    dun::MutexLock lock(chl_->mutex);
    const uint64_t low = chl_->low;
    chl_->low = dun_chl_available(chl_) + 1;
    dun_chl_lock_cluster(chl_, 3);
    dun_chl_wait_read_ahead(chl_);
    ASSERT_EQ(chl_->runs.size(), 1u);
    EXPECT_EQ(chl_->runs[0].offset, 0u);
    EXPECT_EQ(chl_->runs[0].count, 2u) << "clusters 1 and 2, not the locked 3";
    EXPECT_EQ(chl_->held, 2u);
    dun_chl_unlock_cluster(chl_, 3);
    while (!chl_->idle) condition_wait(chl_->lock_condition);
    ASSERT_EQ(chl_->runs.size(), 2u);
    EXPECT_EQ(chl_->runs[1].offset, 2u);
    EXPECT_EQ(chl_->runs[1].count, 4u);
    EXPECT_EQ(chl_->held, 6u);
    EXPECT_EQ(chl_->pending_error, nullptr);
    chl_->low = low;
}

// The open descriptors of one file, with the flags each was opened with.
std::vector<std::pair<int, int>> open_descriptors(const std::string &name) {
    std::vector<std::pair<int, int>> found;
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) return found;
    const std::string path = resolved;
    DIR *fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (dirent *e = ::readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
        const int fd = std::atoi(e->d_name);
        found.emplace_back(fd, ::fcntl(fd, F_GETFL));
    }
    ::closedir(fds);
    return found;
}

// A failed read of the read-ahead thread is kept, and the next append returns it (once);
// appends after it work and nothing is lost.
TEST_F(HeaderLog, AReadAheadFailureIsReturnedByTheNextAppend) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 6));
    std::vector<std::string> files;
    for (uint64_t offset = 0; offset < 6; ++offset) {
        const std::string path = locate_offset(offset);
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    {
        dun::MutexLock lock(chl_->mutex);
        // While the thread reads, every descriptor of the log's files is a directory's, so its
        // reads fail (EISDIR).
        const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        std::vector<std::pair<std::string, std::pair<int, int>>> broken;
        for (const std::string &path : files) {
            for (const auto &descriptor : open_descriptors(path)) {
                broken.emplace_back(path, descriptor);
                ASSERT_GE(::dup3(directory, descriptor.first, O_CLOEXEC), 0);
            }
        }
        ::close(directory);
        ASSERT_FALSE(broken.empty());
        const uint64_t low = chl_->low;
        chl_->low = dun_chl_available(chl_) + 1;
        dun_chl_wait_read_ahead(chl_);
        while (!chl_->idle) condition_wait(chl_->lock_condition);
        chl_->low = low;
        for (const auto &[path, descriptor] : broken) {
            const int again = ::open(path.c_str(), descriptor.second & ~(O_CREAT | O_TRUNC | O_EXCL));
            ASSERT_GE(again, 0) << path;
            ASSERT_GE(::dup3(again, descriptor.first, O_CLOEXEC), 0);
            ::close(again);
        }
        EXPECT_EQ(chl_->held, 0u);
        ASSERT_NE(chl_->pending_error, nullptr);
    }
    Error failed = append({7});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("Error reading cluster header log."), std::string::npos) << failed.text();
    EXPECT_EQ(chl_->pending_error, nullptr) << "handed over once";
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 7), kNone);
    ASSERT_FALSE(append({7, 8}));
    expect_all_current();
}

// Rewrite preparation from held entries: a stale one is passed and dropped with the used ones,
// and damaged ones are repaired in the copy that is written, with forensics once.
TEST_F(HeaderLog, HeldEntriesArePreparedWithTheirDamageRepaired) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 5));
    ASSERT_FALSE(append({2}));   // offset 1 is now stale
    struct Case {
        uint64_t offset;
        const char *damage;   // "header": the entry header's digest; "other": names cluster 9; "both"
        uint32_t rewrite_count, flags;
        const char *message;
    };
    const Case cases[] = {
        {0, "", 1, 0, nullptr},
        {2, "header", 1, 0, "Cluster 3 log entry header is corrupt at offset 2. Ignored."},
        {3, "other", 0, 1, "Cluster log entry at offset 3 contains invalid cluster number 9(valid at offset 4294967295), expected 4. Fixed."},
        {4, "both", 1, 1, "Cluster 5 log entry and header are corrupt at offset 4. Ignored."},
    };
    dun::MutexLock lock(chl_->mutex);
    ASSERT_FALSE(Error(dun_chl_read_raw(chl_, log(), 0, 5, dun_chl_slot(chl_, 0))));
    dun_chl_hold_run(chl_, 0, 5);
    for (const Case &c : cases) {
        uint8_t *entry = dun_chl_slot(chl_, c.offset);
        const std::string damage = c.damage;
        if (damage == "header" || damage == "both") entry[60] ^= 0xFF;
        if (damage == "both") {
            entry[s_ - 1] ^= 0xFF;
            entry[100] ^= 0xFF;
        }
        if (damage == "other") {
            dun_cluster_header_log_header_t header{};
            ASSERT_TRUE(dun_cluster_header_log_header_read(entry, &header));
            header.cluster = 9;
            dun_cluster_header_log_header_write(&header, entry);
        }
    }
    std::vector<dun_cluster_header_log_record_t> records;
    uint64_t passed = 0;
    const int64_t usage = trm_quarantine_get_usage(quarantine_);
    dun_chl_prepare_rewrites(chl_, log(), 10, &records, &passed);
    EXPECT_EQ(passed, 1u);
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        EXPECT_EQ(records[i].cluster, c.offset + 1);
        EXPECT_EQ(records[i].entry, dun_chl_slot(chl_, c.offset));
        EXPECT_EQ(records[i].rewrite_count, c.rewrite_count);
        EXPECT_EQ(records[i].flags, c.flags);
        if (c.message != nullptr) {
            EXPECT_EQ(pool_->captured().count(c.message), 1u) << c.message;
        }
    }
    EXPECT_GT(trm_quarantine_get_usage(quarantine_), usage) << "forensics of the two misnamed or corrupt entries";
    // Prepared again (the write failed): the entry whose header already carries the flag is
    // not collected again; the others are whole now.
    dun_chl_forget_used(chl_);
    dun_cluster_header_log_header_t flagged{};
    ASSERT_TRUE(dun_cluster_header_log_header_read(dun_chl_slot(chl_, 3), &flagged));
    flagged.flags = DUN_CLUSTER_HEADER_LOG_FLAG_FORENSICS_DONE;
    dun_cluster_header_log_header_write(&flagged, dun_chl_slot(chl_, 3));
    dun_chl_slot(chl_, 4)[60] ^= 0xFF;
    dun_chl_slot(chl_, 4)[100] ^= 0xFF;
    dun_chl_slot(chl_, 4)[s_ - 1] ^= 0xFF;
    const int64_t collected = trm_quarantine_get_usage(quarantine_);
    dun_chl_prepare_rewrites(chl_, log(), 2, &records, &passed);
    EXPECT_EQ(records.size(), 2u);
    dun_chl_forget_used(chl_);
    dun_chl_prepare_rewrites(chl_, log(), 10, &records, &passed);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].flags, 1u);
    EXPECT_EQ(records[3].rewrite_count, 1u);
    EXPECT_EQ(trm_quarantine_get_usage(quarantine_), collected);
    dun_chl_forget_used(chl_);
    dun_chl_drop_used(chl_);
    EXPECT_EQ(chl_->held, 5u) << "forgotten uses drop nothing";
    dun_chl_prepare_rewrites(chl_, log(), 2, &records, &passed);
    dun_chl_drop_used(chl_);
    EXPECT_EQ(chl_->held, 2u) << "the two prepared and the stale entry passed are dropped";
    EXPECT_EQ(chl_->runs.front().offset, 3u);
    dun_chl_drop_all(chl_);
}

// ---------------------------------------------------------------------------------------
// Reads and repair

TEST_F(HeaderLog, AClusterNeverStoredReadsEmptyAndQuietly) {
    ASSERT_FALSE(open());
    const size_t lines = pool_->captured().lines().size();
    dun_cluster_t *cluster = nullptr;
    ASSERT_FALSE(Error(dun_cluster_header_log_read(chl_, log(), 9, &cluster)));
    EXPECT_EQ(dun_cluster_get_blocklet_count(cluster), 0u);
    EXPECT_FALSE(dun_cluster_is_modified(cluster));
    dun_cluster_pool_put(clusters_, cluster);
    EXPECT_EQ(pool_->captured().lines().size(), lines);
    uint8_t *entry = reinterpret_cast<uint8_t *>(1);
    uint64_t offset = 0;
    ASSERT_FALSE(Error(dun_cluster_header_log_read_entry(chl_, log(), 9, &entry, &offset, nullptr)));
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(offset, kNone);
}

TEST_F(HeaderLog, ADamagedHeaderIsRebuiltFromTheBody) {
    ASSERT_FALSE(open());
    const std::vector<uint8_t> image = store_with_body(3, 5);
    const uint64_t at = breaking_byte(image, "blocklet main");
    ASSERT_NE(at, 0u);
    patch_entry(0, at, {static_cast<uint8_t>(image[at] ^ 0x5A)});

    dun_cluster_t *read = nullptr;
    ASSERT_FALSE(Error(dun_cluster_header_log_read(chl_, log(), 3, &read)));
    EXPECT_TRUE(logged("Cluster header 3 is corrupt, failed blocklet main checksum."));
    EXPECT_EQ(dun_cluster_get_blocklet_count(read), 5u);
    EXPECT_NE(dun_cluster_get_modified(read) & 0x02, 0) << "the rebuilt header is written back";
    dun_cluster_pool_put(clusters_, read);
    // The entry image went to a quarantine event.
    EXPECT_GT(trm_quarantine_get_usage(quarantine_), static_cast<int64_t>(s_) - 1);

    // An analysis pool cannot rebuild: it hands the cluster out without its header.
    chl_->analysis = true;
    ASSERT_FALSE(Error(dun_cluster_header_log_read(chl_, log(), 3, &read)));
    EXPECT_TRUE(logged("Cluster header 3 is corrupt. Unable to repair in BAT."));
    EXPECT_EQ(dun_cluster_get_blocklet_count(read), 0u);
    dun_cluster_pool_put(clusters_, read);
    chl_->analysis = false;
}

TEST_F(HeaderLog, TheIteratorFollowsTheLogFromItsHeadThenTheRest) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append({3, 7, 5}));
    ASSERT_FALSE(append({3}));   // the head is now cluster 7's entry
    struct Case {
        bool include_unindexed;
        std::vector<uint32_t> expected;
    };
    for (const Case &c : {Case{false, {7, 5, 3}}, Case{true, {7, 5, 3, 1, 2, 4, 6, 8, 9, 10}}}) {
        dun_cluster_header_log_iterator_t *iterator = dun_cluster_header_log_iterator_create(chl_, 10, c.include_unindexed);
        std::vector<uint32_t> got;
        for (uint32_t n = dun_cluster_header_log_iterator_next(iterator); n != 0;
             n = dun_cluster_header_log_iterator_next(iterator)) {
            got.push_back(n);
            if (got.size() > 20) break;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(dun_cluster_header_log_iterator_next(iterator), 0u);
        dun_cluster_header_log_iterator_destroy(iterator);
    }
}

// ---------------------------------------------------------------------------------------
// Open

TEST_F(HeaderLog, OpenFindsTheTrueTailAndFixesTheStates) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 5));
    ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
    close();
    // The states were saved before the last appends.
    dun_states_set(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 2);
    dun_states_set(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 2);
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("The cluster header log tail offset state 2 is invalid. Found 5. Fixed."));
    EXPECT_TRUE(logged("The cluster header log time stamp state 3 is invalid. Found 6. Fixed."));
    EXPECT_EQ(dun_states_get(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 5);
    EXPECT_EQ(chl_->tail, 5u);
    expect_all_current();
}

TEST_F(HeaderLog, OpenSkipsADamagedNewestEntry) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 5));
    ASSERT_FALSE(append({2}));
    ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
    patch_entry(5, 0, std::vector<uint8_t>(64, 0));
    close();
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("Corrupt cluster header log entry found at offset 5. Ignoring."));
    EXPECT_EQ(chl_->tail, 5u);
    EXPECT_EQ(chl_->next_time_stamp, 6u);
    // Cluster 2 goes back to its older entry; the others are untouched.
    generation_[2] = 1;
    expect_all_current();
    ASSERT_FALSE(append({2}));
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 2), 5u);
}

class IndexRebuild : public HeaderLog {
protected:
    // Twelve entries (or a wrapped log), synced; the index file then deleted or cut to
    // `keep_records`. The open rebuilds it: `message` names the kind, `rebuilt` the count (for
    // a wrapped log, the log count).
    void run(uint64_t keep_records, bool wrap, const std::string &message, uint64_t rebuilt) {
        ASSERT_FALSE(open());
        ASSERT_FALSE(append_range(1, 8));
        ASSERT_FALSE(append_range(2, 5));
        if (wrap) {
            while (chl_->tail != 3) ASSERT_FALSE(append({static_cast<uint32_t>(1 + chl_->tail % 8)}));
        }
        ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
        const uint64_t tail = chl_->tail, stamp = chl_->next_time_stamp, count = chl_->log_count;
        close();
        const std::string index = root() + "cluster_header_index.dat";
        if (keep_records == UINT64_MAX) {
            ASSERT_EQ(unlink(index.c_str()), 0);
        } else {
            ASSERT_EQ(truncate(index.c_str(), static_cast<off_t>(keep_records * 64)), 0);
        }
        ASSERT_FALSE(open());
        EXPECT_TRUE(logged(message + std::to_string(wrap ? count : rebuilt) +
                           " index entries rebuilt."));
        EXPECT_EQ(chl_->tail, tail);
        EXPECT_EQ(chl_->next_time_stamp, stamp);
        EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(chl_->index), stamp);
        expect_all_current();
        ASSERT_FALSE(append({8}));
        ASSERT_FALSE(open());
        expect_all_current();
    }
};

TEST_F(IndexRebuild, ADeletedIndexIsRebuiltCompletely) {
    run(UINT64_MAX, false, "Complete cluster header log index rebuild finished. ", 12);
}
TEST_F(IndexRebuild, ADeletedIndexBesideAWrappedLogIsRebuiltCompletely) {
    run(UINT64_MAX, true, "Complete cluster header log index rebuild finished. ", 0);
}
TEST_F(IndexRebuild, AnIndexLackingItsNewestRecordsIsRebuiltPartially) {
    run(7, false, "Partial cluster header log index rebuild finished. ", 5);
}

// An index file whose records verify, and agree among themselves, but not with the log (a bad
// copy, a lost write): the open discards it and rebuilds it whole from the entries.
struct DisagreeingIndex {
    const char *name;
    uint64_t index_tail;                    // the index tail the states give
    int64_t log_tail;                       // the log tail the states give (-1: as written)
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> records;   // offset, (stamp, cluster)
    uint64_t keep;                          // records the file keeps
};

TEST_F(IndexRebuild, AnIndexThatDisagreesWithTheLogIsRebuiltWhole) {
    const std::vector<DisagreeingIndex> cases = {
        // The five records after the seventh are an older lap of other clusters: the rebuild
        // of the five newest entries finds their offsets taken.
        // Every record a place later than its entry, and the states' log tail where the index
        // ends: the next record would go where the log does not write.
        {"shifted", 11, 11, {}, 11},
        {"older lap", 7, -1, {{7, {3, 20}}, {8, {4, 21}}, {9, {5, 22}}, {10, {6, 23}}, {11, {7, 24}}}, 12},
    };
    for (const DisagreeingIndex &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(open());
        ASSERT_FALSE(append_range(1, 8));
        ASSERT_FALSE(append_range(2, 5));
        ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
        const uint64_t tail = chl_->tail, stamp = chl_->next_time_stamp;
        ASSERT_EQ(tail, 12u);
        std::vector<uint32_t> clusters(tail);
        for (uint64_t offset = 0; offset < tail; ++offset) clusters[offset] = dun_cluster_header_index_get_cluster(chl_->index, offset);
        close();
        const std::string index = root() + "cluster_header_index.dat";
        ASSERT_EQ(truncate(index.c_str(), static_cast<off_t>(c.keep * 64)), 0);
        if (std::string(c.name) == "shifted") {
            for (uint64_t offset = 0; offset < c.keep; ++offset) write_index_record(offset, offset + 2, clusters[offset + 1]);
        }
        for (const auto &[offset, record] : c.records) write_index_record(offset, record.first, record.second);
        dun_states_set(pool_->states(), DUN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, static_cast<int64_t>(c.index_tail));
        if (c.log_tail >= 0) dun_states_set(pool_->states(), DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, c.log_tail);
        Error opened = open();
        ASSERT_FALSE(opened) << opened.text();
        EXPECT_TRUE(logged("The cluster header log index is discarded and rebuilt from the log."));
        EXPECT_EQ(chl_->tail, tail);
        EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(chl_->index), stamp);
        expect_all_current();
        ASSERT_FALSE(append({8}));
        ASSERT_FALSE(open());
        expect_all_current();
        recreate();
    }
}

// A log left critically full is moved at open until the space is above C. The guard covers the
// move: writing onto the slots of entries the move has just rewritten syncs first.
TEST_F(HeaderLog, ACriticallyFullLogIsMovedAtOpenBehindTheGuard) {
    set_entries(DUN_SETTING_ClusterHeaderMinimumCapacity, 1);
    set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, 2);
    set_entries(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, 1);
    pool_->set(DUN_SETTING_ClusterHeaderRatio, 200);
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 40));
    ASSERT_FALSE(append_range(21, 40));
    ASSERT_FALSE(append_range(21, 30));
    ASSERT_EQ(stat(DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
    close();
    pool_->set(DUN_SETTING_ClusterHeaderRatio, 150);
    set_entries(DUN_SETTING_ClusterHeaderLowSpaceThreshold, 12);
    set_entries(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, 10);
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("The cluster header log is in critical low space during open."));
    EXPECT_GT(available(), chl_->critical);
    EXPECT_GT(stat(DUN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    EXPECT_GE(stat(DUN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 1);
    expect_all_current();
    ASSERT_FALSE(open());
    expect_all_current();
}

// Bodies above the prepared limit whose headers say more than the body tree knows: the open
// reads each, and the limit is raised.
TEST_F(HeaderLog, OpenRaisesThePreparedLimitToTheIndex) {
    ASSERT_FALSE(open());
    ASSERT_FALSE(append_range(1, 3));
    close();
    ASSERT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 0u);
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("Changed the cluster body count from 0 to match the cluster header log count of 3."));
    EXPECT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 3u);
    expect_all_current();
}

// Clusters above the body tree's prepared limit are brought into line with their bodies at
// open: a header found damaged is rebuilt from the body and appended again, a whole one keeps
// its entry. A limit above the index's highest cluster raises that instead.
TEST_F(HeaderLog, OpenReAppendsTheHeadersItChangesAboveThePreparedLimit) {
    ASSERT_FALSE(open());
    store_with_body(1, 3);
    const std::vector<uint8_t> image = store_with_body(2, 3);
    store_with_body(3, 3);
    const uint64_t at = breaking_byte(image, "blocklet main");
    ASSERT_NE(at, 0u);
    patch_entry(1, at, {static_cast<uint8_t>(image[at] ^ 0x5A)});
    ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
    close();
    dun_cluster_body_tree_set_prepared_limit(tree_, 1);
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("Cluster header 2 is corrupt, failed blocklet main checksum."));
    EXPECT_TRUE(logged("Changed the cluster body count from 1 to match the cluster header log count of 3."));
    EXPECT_EQ(dun_cluster_body_tree_get_prepared_limit(tree_), 3u);
    EXPECT_EQ(chl_->tail, 4u);
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 2), 3u) << "the rebuilt header is appended";
    EXPECT_EQ(dun_cluster_header_log_get_offset(chl_, 3), 2u) << "a whole header keeps its entry";
    // The appended header is whole: it reads without a rebuild.
    for (uint32_t number : {2u, 3u}) {
        dun_cluster_t *read = nullptr;
        ASSERT_FALSE(Error(dun_cluster_header_log_read(chl_, log(), number, &read)));
        EXPECT_EQ(dun_cluster_get_blocklet_count(read), 3u) << number;
        EXPECT_FALSE(dun_cluster_is_modified(read)) << number;
        dun_cluster_pool_put(clusters_, read);
    }

    dun_cluster_body_tree_set_prepared_limit(tree_, 20);
    ASSERT_FALSE(open());
    EXPECT_TRUE(logged("The cluster header log is too small. Index had 3 log entries, changed it to match the number "
                       "of cluster bodies of 20."));
    EXPECT_EQ(dun_cluster_header_log_get_highest_cluster(chl_), 20u);
    EXPECT_EQ(chl_->tail, 4u);
}

// Small logs damaged while closed. The open names the damage, takes the tail and time stamp of
// the entries it can trust, and every cluster reads back its newest trusted header (none left:
// an empty header).
enum class Damage {
    misplaced_entry_header,   // the newest entry's header names another offset
    files_deleted,            // the log's files are gone
    last_file_cut,            // the file of the newest entry ends inside its entry header
    index_record_corrupt,     // one record of the index fails its digest
    index_longer_than_log,    // the index file holds records beyond the log's entries
    entry_header_corrupt,     // an entry header is unreadable, its data whole; the index gone
    entry_corrupt,            // an entry header and its data are unreadable; the index gone
};

struct DamagedLog {
    const char *name;
    Damage damage;
    const char *message;      // %N: the log count before the damage
    uint64_t tail;            // the tail (and next time stamp - 1) the open finds
    std::map<uint32_t, uint64_t> changed;   // clusters whose generation the damage changed
};

TEST_F(HeaderLog, OpenRecoversFromEachDamage) {
    const DamagedLog cases[] = {
        {"misplaced entry header", Damage::misplaced_entry_header,
         "Cluster log entry at offset 3 expected to be at offset 11. Ignoring.", 11, {{5, 1}}},
        {"files deleted", Damage::files_deleted, "The cluster header log is missing or damaged. Recreating...", 0,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}}},
        {"last file cut", Damage::last_file_cut, "Corrupt cluster header log entry found at offset 11. Ignoring.", 11,
         {{5, 1}}},
        {"index record corrupt", Damage::index_record_corrupt,
         "Complete cluster header log index rebuild finished. 12 index entries rebuilt.", 12, {}},
        {"index longer than log", Damage::index_longer_than_log,
         "The cluster header index is too big. Index had %N log entries, changed it to match the cluster header log of "
         "12 log entries. Internal reference #FA174ACC.",
         12, {}},
        {"entry header corrupt", Damage::entry_header_corrupt,
         "Cluster 6 log entry header is corrupt at offset 5. Ignored.", 12, {}},
        {"entry corrupt", Damage::entry_corrupt, "Corrupt cluster header log entry found at offset 5. Ignoring.", 12,
         {{6, 0}}},
    };
    const std::string index = root() + "cluster_header_index.dat";
    for (const DamagedLog &c : cases) {
        SCOPED_TRACE(c.name);
        recreate();
        ASSERT_FALSE(open());
        ASSERT_FALSE(append_range(1, 8));
        ASSERT_FALSE(append_range(2, 5));
        ASSERT_FALSE(Error(dun_cluster_header_log_sync(chl_, log(), true)));
        ASSERT_EQ(chl_->tail, 12u);
        const uint64_t count = chl_->log_count;
        switch (c.damage) {
        case Damage::misplaced_entry_header: {
            uint8_t bytes[64];
            const dun_cluster_header_log_header_t header{3, 12, 5, 0, 0};
            dun_cluster_header_log_header_write(&header, bytes);
            patch_entry(11, 0, std::vector<uint8_t>(bytes, bytes + 64));
            break;
        }
        case Damage::files_deleted:
            close();
            kestran::test::remove_tree(root() + "cluster_headers");
            break;
        case Damage::last_file_cut: {
            const std::string file = locate_offset(11);
            close();
            ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(entry_byte_ + 32)), 0);
            break;
        }
        case Damage::index_record_corrupt: {
            close();
            const int fd = ::open(index.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "\xFF", 1, 4 * 64 + 20), 1);
            ::close(fd);
            break;
        }
        case Damage::index_longer_than_log:
            close();
            // Records of entries the log no longer holds (trailing zeros would only be trimmed).
            for (uint64_t offset = count; offset < count + 5; ++offset) write_index_record(offset, offset + 1, 9);
            break;
        case Damage::entry_header_corrupt:
        case Damage::entry_corrupt:
            patch_entry(5, 0, std::vector<uint8_t>(64, 0));
            if (c.damage == Damage::entry_corrupt) patch_entry(5, 100, std::vector<uint8_t>(64, 0xA5));
            close();
            ASSERT_EQ(unlink(index.c_str()), 0);
            break;
        }
        close();
        const size_t seen = pool_->captured().lines().size();
        const Error opened = open();
        ASSERT_FALSE(opened) << opened.text();
        std::string message = c.message;
        if (const size_t at = message.find("%N"); at != std::string::npos) {
            message.replace(at, 2, std::to_string(count + 5));
        }
        const auto &lines = pool_->captured().lines();
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(),
                                [&](const auto &line) { return line.text == message; }))
            << message;
        EXPECT_EQ(chl_->tail, c.tail);
        EXPECT_EQ(chl_->next_time_stamp, c.tail + 1);
        EXPECT_EQ(dun_cluster_header_index_get_next_time_stamp(chl_->index), c.tail + 1);
        for (const auto &[number, g] : c.changed) generation_[number] = g;
        // The log goes on from there.
        ASSERT_FALSE(append({8}));
        expect_all_current();
    }
}

}  // namespace
}  // namespace cluster_header_log_test

