// The pool record: which directories are pools, the checks a change of settings must pass and
// what writing them does, the file of extra parameters, and the disk usage limit.
#include "dunmere/lib/dun_dunmere.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_work_queue.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_observe.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/tempdir.h"

using namespace dunmere_test;
using kestran::test::TempDir;
using kestran::test::write_file;

namespace {

TEST(PoolDirectory, WhatCountsAsAPool) {
    TempDir dir("dunmere-pool-dir");
    // An "admin" directory with nothing in it is enough to count as a pool. "plain" exists but
    // lacks it, and "missing" is never made, which separates code 10007 from 10003.
    mkdir((dir / "pool").c_str(), 0700);
    mkdir((dir / "pool/admin").c_str(), 0700);
    mkdir((dir / "plain").c_str(), 0700);
    struct Case {
        std::string path;
        int32_t code;
        // An empty string skips the comparison of the text. The successful row needs that, since
        // it has no last entry to look at.
        std::string entry;   // the last entry, or empty
    };
    // The path must be absolute and end in a separator. The same pool directory gets code 4 as
    // "pool" and code 0 as "pool/".
    const Case cases[] = {
        {"relative/pool/", 4, "The string \"relative/pool/\" is not a syntactically valid directory path."},
        {dir / "pool", 4, ""},
        {dir / "missing/", 10003, "No directory found at \"" + dir / "missing/" + "\"."},
        {dir / "plain/", 10007, "Critical files were not found in \"" + dir / "plain/" + "\"."},
        {dir / "pool/", 0, ""},
    };
    for (const Case &c : cases) {
        Error error(dun_dunmere_check_directory(c.path.c_str()));
        EXPECT_EQ(error.code(), c.code) << c.path << ": " << error.text();
        if (!c.entry.empty()) {
            EXPECT_EQ(error.entries().back(), c.entry);
        }
    }
}

TEST(PoolRecord, NamesFromTheRoot) {
    // The test makes no such directory: the names are expected to follow from the root string
    // alone.
    dun_dunmere_t *pool = dun_dunmere_create("/stores/one/");
    EXPECT_STREQ(dun_dunmere_get_settings_file(pool), "/stores/one/admin/settings.dat");
    // text_of is handed a clone, so the record keeps its own rope until it is destroyed.
    EXPECT_EQ(text_of(rope_clone(pool->blob_directory)), "/stores/one/blobs/");
    EXPECT_EQ(text_of(rope_clone(pool->lock_file)), "/stores/one/admin/file_lock.txt");
    // These functions take a root instead of a record, so the names can be had before any record
    // exists.
    EXPECT_EQ(text_of(dun_dunmere_states_file_name("/r/")), "/r/admin/states.dat");
    EXPECT_EQ(text_of(dun_dunmere_statistics_file_name("/r/")), "/r/admin/statistics.dat");
    EXPECT_EQ(text_of(dun_dunmere_disk_reserve_file_name("/r/")), "/r/admin/disk_reserve.dat");
    EXPECT_EQ(text_of(dun_dunmere_clusters_directory_name("/r/")), "/r/clusters/");
    EXPECT_EQ(text_of(dun_dunmere_quarantine_directory_name("/r/")), "/r/quarantine/");
    rope_t *root = rope_create(nullptr);
    dun_dunmere_format_path(pool, root);
    EXPECT_EQ(text_of(root), "/stores/one/");
    EXPECT_NE(pool->observe, nullptr);
    EXPECT_EQ(dun_dunmere_get_index(pool), nullptr) << "objects come with the open";
    EXPECT_FALSE(dun_dunmere_background_running(pool));
    EXPECT_FALSE(dun_dunmere_is_compressed(pool));
    EXPECT_EQ(dun_dunmere_get_mode_cycle_count(pool, 2), 0u) << "no index: no cycles";
    // With neither an index nor a cluster cache there is nothing to give back, and the answer is
    // false.
    EXPECT_FALSE(dun_dunmere_release_memory(pool));
    dun_dunmere_destroy(pool);
}

TEST(PoolRecordDeathTest, BadRecords) {
    dun_dunmere_t *pool = dun_dunmere_create("/stores/one/");
    // The record is still intact here, so the strength argument is the only reason to die.
    EXPECT_DEATH(dun_dunmere_check(pool, TRM_CHECK_DEEP), "Unknown strength argument\\.");
    EXPECT_DEATH(dun_dunmere_check(nullptr, TRM_CHECK_GUARDS), "NULL!");
    // The guard is cleared inside the death statement and so only in the child. The parent's
    // record stays whole and can be destroyed below without repair.
    EXPECT_DEATH(
        {
            pool->tail_guard = 0;
            dun_dunmere_check(pool, TRM_CHECK_GUARDS);
        },
        "Mag2\\.");
    dun_dunmere_destroy(pool);
}

// An opened pool as far as its settings need: states and statistics, and "admin/".
class PoolSettings : public ::testing::Test {
protected:
    // Writing settings needs "admin/" to exist; the tests of a failed write remove it again. The
    // statistics are lent to the record by the fixture.
    void SetUp() override {
        mkdir((dir / "admin").c_str(), 0700);
        pool->states = dun_states_create();
        pool->statistics = statistics.get();
    }
    void TearDown() override {
        dun_states_destroy(pool->states);
        // The fixture frees the states itself and its own member frees the statistics. Both
        // pointers are cleared first, so that destroying the record cannot reach either of them.
        pool->states = nullptr;
        pool->statistics = nullptr;
        dun_dunmere_destroy(pool);
        // Frees whichever array the field holds at the end, since a test may have replaced the
        // first one.
        dun_settings_array_destroy(array);
    }
    // Proposes a copy of the settings in force with one value changed, so any complaint is about
    // that value. Neither the pool's settings nor the file is touched.
    Error verify(uint64_t id, int64_t value) {
        Settings proposed = new_settings();
        dun_settings_copy(pool->settings, proposed.get());
        dun_settings_set_integer(proposed.get(), id, value);
        return Error(dun_dunmere_verify_settings(pool, log.get(), proposed.get()));
    }
    // The value is added to the fixture's array, which keeps the values of earlier writes in the
    // same test. A test that must drop them has to replace the array.
    Error write(uint64_t id, int64_t value) {
        dun_settings_array_set_integer(array, id, value);
        return Error(dun_dunmere_write_settings_checked(pool, array, log.get()));
    }
    // Reads into new settings, so the value returned comes from the file and not from the pool's
    // memory.
    int64_t in_file(uint64_t id) {
        Settings read = new_settings();
        Error error(dun_settings_read_file(nullptr, nullptr, read.get(), (dir / "admin/settings.dat").c_str()));
        EXPECT_FALSE(error) << error.text();
        return dun_settings_get_integer(read.get(), id);
    }

    // The order of these members matters: the pool's initialiser reads the directory's path, so
    // the directory must be declared first. The path has no trailing separator, and one is added
    // for the root.
    TempDir dir{"dunmere-pool"};
    dun_dunmere_t *pool = dun_dunmere_create((dir.path() + "/").c_str());
    Statistics statistics = new_statistics();
    dun_settings_array_t *array = dun_settings_array_create();
    CapturedLog log;
};

TEST_F(PoolSettings, TenureThresholdsMayOnlyGoDown) {
    // Set directly, without any check, to give a known starting point: 6 is then a raise and 4 a
    // reduction.
    dun_settings_set_integer(pool->settings, DUN_SETTING_BLOBTenureThreshold_, 5);
    Error raised = verify(DUN_SETTING_BLOBTenureThreshold_, 6);
    EXPECT_EQ(raised.code(), -1);
    EXPECT_EQ(raised.text(), "BLOB tenure threshold cannot be increased (from 5 to 6).");

    // The same refusal seen through a write. The code is now 9 instead of -1, and the text joins
    // the entries with " | ", the cause first and the outermost step last.
    Error written = write(DUN_SETTING_BLOBTenureThreshold_, 6);
    EXPECT_EQ(written.code(), 9);
    EXPECT_EQ(written.text(), "BLOB tenure threshold cannot be increased (from 5 to 6). | The settings provided are "
                              "invalid. | Error updating settings.");
    EXPECT_EQ(access((dir / "admin/settings.dat").c_str(), F_OK), -1) << "nothing written";

    // The refused 6 is still in the old array; a new one makes 4 the only change.
    dun_settings_array_destroy(array);
    array = dun_settings_array_create();
    ASSERT_FALSE(write(DUN_SETTING_BLOBTenureThreshold_, 4));
    // This kind of write reaches the file only: 4 is on disk while 5 stays in memory. A run-time
    // update, tested further down, changes both.
    EXPECT_EQ(in_file(DUN_SETTING_BLOBTenureThreshold_), 4);
    EXPECT_EQ(dun_settings_get_integer(pool->settings, DUN_SETTING_BLOBTenureThreshold_), 5)
        << "the settings in force stay as they were";

    // Both raised: the blocklet threshold's error comes first.
    dun_settings_set_integer(pool->settings, DUN_SETTING_BlockletTenureThreshold_, 5);
    Settings proposed = new_settings();
    dun_settings_copy(pool->settings, proposed.get());
    dun_settings_set_integer(proposed.get(), DUN_SETTING_BlockletTenureThreshold_, 7);
    dun_settings_set_integer(proposed.get(), DUN_SETTING_BLOBTenureThreshold_, 7);
    Error both(dun_dunmere_verify_settings(pool, log.get(), proposed.get()));
    // Both thresholds go from 5 to 7, yet the text has a single entry, so the check stops at the
    // first one refused.
    EXPECT_EQ(both.text(), "Blocklet tenure threshold cannot be increased (from 5 to 7).");
}

TEST_F(PoolSettings, CreateTimeSettingsAreFixed) {
    Error error = verify(DUN_SETTING_HashFunction, 1);
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.text(), "Create-time settings are fixed and cannot be modified: HashFunction is different.");
    EXPECT_FALSE(verify(DUN_SETTING_MaxDisk, 1 << 30)) << "a run-time setting may change";
    // This setting is not fixed at creation, so the code is 9 and not -1. The value is what is
    // refused: a later test writes 50 to the same setting without error.
    EXPECT_EQ(verify(DUN_SETTING_ClusterFatBlockletPercent_, 20).code(), 9) << "every rule still holds";
}

TEST_F(PoolSettings, CompressionTurnedOnOrOffIsWarnedAbout) {
    const std::string on = "Turning on compression in a repository created with compression\ndisabled, may cause the "
                           "ZEDA to create small cluster bodies.";
    const std::string off = "Turning off compression in a repository created with compression\nenabled, may cause "
                            "the ZEDA to cache cluster headers less efficiently.";
    // The state records which compression the pool started with. With 0 recorded, proposing 7
    // counts as turning it on; with 7 recorded, proposing 0 counts as turning it off. Either way
    // the settings pass and only a warning is logged.
    dun_states_set(pool->states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
    ASSERT_FALSE(verify(DUN_SETTING_CompressionFunction, 7));
    EXPECT_EQ(log.level_of(on), LOG_LEVEL_WARNING);
    EXPECT_FALSE(log.has(off));
    dun_states_set(pool->states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
    ASSERT_FALSE(verify(DUN_SETTING_CompressionFunction, 0));
    EXPECT_EQ(log.level_of(off), LOG_LEVEL_WARNING);
    // The log gathers lines from both calls, so a count of one shows that the second call did not
    // repeat the first warning.
    EXPECT_EQ(log.count(on), 1u);
}

// The cluster header space is checked in whole log entries: a critical threshold one byte below
// the low one passes the settings' own check but leaves no low-space band.
TEST_F(PoolSettings, TheHeaderSpaceCheckTakesPart) {
    const int64_t low = dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterHeaderLowSpaceThreshold);
    Error error = verify(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, low - 1);
    EXPECT_EQ(error.code(), 9);
    EXPECT_NE(error.text().find("The ClusterHeaderLowSpaceThreshold setting is too small."), std::string::npos)
        << error.text();
    // Half the low threshold leaves a wide enough band, so it was the closeness of the two values
    // that was refused above.
    EXPECT_FALSE(verify(DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, low / 2));
}

TEST_F(PoolSettings, AChangedFatBlockletPercentRequestsATableVerify) {
    // Kept to show that a write of an unrelated setting leaves the state alone, and that the
    // change below comes from the percentage.
    const int64_t untouched = dun_states_get(pool->states, DUN_STATES_CLUSTER_TABLE_VERIFY);
    ASSERT_FALSE(write(DUN_SETTING_MaxDisk, 1 << 30));
    EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_CLUSTER_TABLE_VERIFY), untouched);
    // The array still holds MaxDisk from the write before, so both values are written; the
    // percentage is the new difference.
    ASSERT_FALSE(write(DUN_SETTING_ClusterFatBlockletPercent_, 50));
    EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_CLUSTER_TABLE_VERIFY), 0x287456AA);
    EXPECT_EQ(log.level_of("Setting ClusterFatBlockletPercent_ has changed. An automatic cluster table verify has "
                           "been triggered."),
              LOG_LEVEL_NOTICE);
    EXPECT_EQ(in_file(DUN_SETTING_ClusterFatBlockletPercent_), 50);
}

TEST_F(PoolSettings, AFailedWriteKeepsTheSettings) {
    // rmdir removes only an empty directory, which "admin" still is because nothing has been
    // written. The new value itself is valid, so the failure comes from writing the file.
    rmdir((dir / "admin").c_str());
    Error error = write(DUN_SETTING_MaxDisk, 1 << 30);
    EXPECT_EQ(error.code(), 10007);
    EXPECT_EQ(error.entries().back(), "Error updating settings.");
    EXPECT_TRUE(error.has("Error writing settings to settings file."));
    EXPECT_EQ(dun_settings_get_integer(pool->settings, DUN_SETTING_MaxDisk), 0);
}

TEST_F(PoolSettings, TheDiskUsageLimit) {
    struct Case {
        int64_t max_disk;
        int64_t usage;
        int32_t code;
    };
    // A MaxDisk of 0 means no limit, so a usage of 1 << 30 passes. With a limit of 1000, 999
    // passes and 1000 is already refused: the limit is the first value that is too much.
    for (const Case &c : {Case{0, 1 << 30, 0}, Case{1000, 999, 0}, Case{1000, 1000, 10013}, Case{1000, 5000, 10013}}) {
        dun_settings_set_integer(pool->settings, DUN_SETTING_MaxDisk, c.max_disk);
        // The pool was given this same statistics object in SetUp, so the usage set here is what
        // the check reads.
        dun_statistics_set(statistics.get(), nullptr, DUN_STAT_DISK, c.usage);
        Error error(dun_dunmere_check_disk_usage(pool));
        EXPECT_EQ(error.code(), c.code) << c.max_disk << " " << c.usage;
        if (c.code != 0) {
            // An error stack keeps each entry on one line.
            EXPECT_EQ(error.entries().back(), "Dunmere disk usage limit exceeded: Current usage = " +
                                                  std::to_string(c.usage) + " bytes, MaxDisk = 1000 bytes.");
        }
    }
}

class ExtraParameters : public ::testing::Test {
protected:
    // The parameters are looked up by key alone, without a handle, so they are shared by the whole
    // process. Setting them up and tearing them down around each test keeps one test's values out
    // of the next.
    void SetUp() override { trm::kvparam::initialise(); }
    void TearDown() override { trm::kvparam::finalise(); }
    std::string value_of(const char *key) {
        rope_t *value = trm_kvparam_get_rope(key);
        // A missing key gets a text of its own, so it cannot be mistaken for a key with an empty
        // value.
        return value == nullptr ? "<none>" : text_of(value);
    }
    TempDir dir{"dunmere-extra"};
    const std::string root = dir.path() + "/";
    Settings settings = new_settings();
    CapturedLog log;
};

TEST_F(ExtraParameters, RelativeAbsoluteAndMissingFiles) {
    mkdir((dir / "conf").c_str(), 0700);
    // The section and the key together form the name "pool.source", and its value tells which file
    // was loaded.
    write_file(dir / "conf/extra.ini", "[pool]\nsource = relative\n");
    write_file(dir / "absolute.ini", "[pool]\nsource = absolute\n");
    EXPECT_FALSE(Error(dun_dunmere_load_extra_parameters(log.get(), root.c_str(), settings.get())))
        << "no file named: nothing to do";
    EXPECT_EQ(value_of("pool.source"), "<none>");

    // Relative to the root, joined with a single separator and normalised.
    ASSERT_FALSE(Error(dun_settings_set_string(settings.get(), DUN_SETTING_INIFilePath, "./other/../conf/extra.ini")));
    // No directory "other" exists, so opening the path as written would fail. It has to be reduced
    // as text first, to "conf/extra.ini" below the root.
    ASSERT_FALSE(Error(dun_dunmere_load_extra_parameters(log.get(), root.c_str(), settings.get())));
    EXPECT_EQ(value_of("pool.source"), "relative");
    EXPECT_EQ(log.level_of("Loaded extra parameters from ./other/../conf/extra.ini."), LOG_LEVEL_NOTICE);
    ASSERT_FALSE(Error(dun_dunmere_load_extra_parameters(log.get(), dir.path().c_str(), settings.get())))
        << "a root without its trailing separator";

    ASSERT_FALSE(Error(dun_settings_set_string(settings.get(), DUN_SETTING_INIFilePath, (dir / "absolute.ini").c_str())));
    // Joined to this root the path would lead nowhere, so the value "absolute" shows that the root
    // is ignored for an absolute path.
    ASSERT_FALSE(Error(dun_dunmere_load_extra_parameters(log.get(), "/elsewhere/", settings.get())));
    EXPECT_EQ(value_of("pool.source"), "absolute");

    // A missing file is a warning, and the parameters stay.
    ASSERT_FALSE(Error(dun_settings_set_string(settings.get(), DUN_SETTING_INIFilePath, "missing.ini")));
    // Counted first, to be sure that the last line examined below was logged by this call and not
    // by an earlier one.
    const size_t before = log.lines().size();
    ASSERT_FALSE(Error(dun_dunmere_load_extra_parameters(log.get(), root.c_str(), settings.get())));
    ASSERT_GT(log.lines().size(), before);
    EXPECT_EQ(log.lines().back().level, LOG_LEVEL_WARNING);
    EXPECT_EQ(value_of("pool.source"), "absolute");

    // Any other failure is the caller's.
    write_file(dir / "broken.ini", "[pool\nsource\n");
    // The file exists but cannot be parsed: its section header is not closed and its key has no
    // value. Unlike a missing file, this is returned as an error.
    ASSERT_FALSE(Error(dun_settings_set_string(settings.get(), DUN_SETTING_INIFilePath, "broken.ini")));
    EXPECT_EQ(Error(dun_dunmere_load_extra_parameters(log.get(), root.c_str(), settings.get())).code(), 50003);
}

// A run-time update: refused for a setting that may change only locally, or for invalid
// settings, with nothing written; taken, written and passed on to the work queue otherwise.
TEST_F(PoolSettings, RunTimeUpdates) {
    const int64_t body_cache = dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterBodyCacheSize);
    struct Case {
        uint64_t id;
        int64_t value;
        int32_t code;
        // The whole error stack in order, from the cause to the outermost step.
        std::vector<std::string> entries;
    } refused[] = {
        {DUN_SETTING_ClusterBodyCacheSize, body_cache * 2, 7,
         {"ClusterBodyCacheSize can only be changed locally.", "Error updating settings."}},
        {DUN_SETTING_HashFunction, 1, 9,
         {"Create-time settings are fixed and cannot be modified: HashFunction is different.",
          "The settings provided are invalid.", "Error updating settings."}},
    };
    for (const Case &c : refused) {
        // Each case has its own array, so the value refused in one cannot affect the next. The
        // fixture's array stays empty for the accepted update below.
        dun_settings_array_t *update = dun_settings_array_create();
        dun_settings_array_set_integer(update, c.id, c.value);
        // A valid change travels with each refused one. If updates were taken piece by piece, it
        // would show up in the file or in the settings in force.
        dun_settings_array_set_integer(update, DUN_SETTING_MaxDisk, 1 << 30);
        Error error(dun_dunmere_update_settings(pool, update, log.get()));
        dun_settings_array_destroy(update);
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_EQ(error.entries(), c.entries);
        EXPECT_EQ(access((dir / "admin/settings.dat").c_str(), F_OK), -1) << "nothing written";
        EXPECT_EQ(dun_settings_get_integer(pool->settings, DUN_SETTING_MaxDisk), 0) << "nothing taken";
    }

    // Created from the settings in force before the update, so the queue starts at 100% and can
    // only learn of the 50% from the update itself.
    ASSERT_FALSE(Error(dun_work_queue_create(pool->settings, nullptr, nullptr, &pool->work_queue)));
    dun_settings_array_set_integer(array, DUN_SETTING_MaxDisk, 1 << 30);
    dun_settings_array_set_integer(array, DUN_SETTING_WorkQueueThrottlePercent, 50);
    Error error(dun_dunmere_update_settings(pool, array, log.get()));
    // The queue is terminated, destroyed and unhooked before the result is asserted. A failed
    // ASSERT leaves the test at once, and TearDown does nothing about a work queue.
    dun_work_queue_terminate(pool->work_queue, nullptr);
    dun_work_queue_destroy(pool->work_queue);
    pool->work_queue = nullptr;
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(in_file(DUN_SETTING_MaxDisk), 1 << 30);
    EXPECT_EQ(in_file(DUN_SETTING_WorkQueueThrottlePercent), 50);
    // The run-time update changes the settings in memory as well as the file, where the checked
    // write leaves memory as it was.
    EXPECT_EQ(dun_settings_get_integer(pool->settings, DUN_SETTING_MaxDisk), 1 << 30);
    EXPECT_TRUE(log.has("Work queue is throttled at 50% (previously was 100%).")) << "the queue took the new value";
}

TEST_F(PoolSettings, AFailedFileWriteLeavesTheSettingsInForce) {
    rmdir((dir / "admin").c_str());
    dun_settings_array_set_integer(array, DUN_SETTING_MaxDisk, 1 << 30);
    Error error(dun_dunmere_update_settings(pool, array, log.get()));
    EXPECT_EQ(error.code(), 10007);
    EXPECT_EQ(error.entries().back(), "Error updating settings.");
    // Still 0, so the file and the settings in force do not drift apart when the write fails.
    EXPECT_EQ(dun_settings_get_integer(pool->settings, DUN_SETTING_MaxDisk), 0);
}

TEST_F(PoolSettings, TheMemoryEstimate) {
    uint64_t table[DUN_MEMORY_TABLE_WORDS];
    // Filled with a value other than zero, so a word the call did not write would be noticed.
    std::fill(std::begin(table), std::end(table), uint64_t{99});
    struct Sizes {
        int64_t store, retrieve, stream, remove, blocklets;
        // The largest of four sums: store plus blocklet buffer, retrieve plus blocklet, stream
        // alone, delete plus blocklet. The first row gives 101, 11, 50 and 21, hence 101; the
        // third gives 11, 21, 500 and 31, hence 500 with no blocklet buffer added. A different sum
        // wins in each row.
        uint64_t largest;
    } cases[] = {
        {100, 10, 50, 20, 1, 101},     // store and blocklet buffers
        {10, 200, 50, 20, 1, 201},     // retrieve and blocklet buffers
        {10, 20, 500, 30, 1, 500},     // the stream buffer alone
        {10, 20, 50, 700, 1, 701},     // delete and blocklet buffers
    };
    for (const Sizes &c : cases) {
        // Set directly, past the checks on settings, which allows small numbers that are easy to
        // add up.
        dun_settings_set_integer(pool->settings, DUN_SETTING_StoreBufferSize, c.store);
        dun_settings_set_integer(pool->settings, DUN_SETTING_RetrieveBufferSize, c.retrieve);
        dun_settings_set_integer(pool->settings, DUN_SETTING_RetrieveStreamBufferSize, c.stream);
        dun_settings_set_integer(pool->settings, DUN_SETTING_DeleteBufferSize_, c.remove);
        dun_settings_set_integer(pool->settings, DUN_SETTING_BlockletBufferSize, c.blocklets);
        dun_dunmere_get_memory_usage(pool, table);
        // The caches and the queue count at their configured sizes, although this pool has created
        // none of them. Only the largest buffer sum is added on top, not all four.
        const uint64_t caches = static_cast<uint64_t>(
            dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterHeaderCacheSize) +
            dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterBodyCacheSize) +
            dun_settings_get_integer(pool->settings, DUN_SETTING_ClusterQueueSize));
        EXPECT_EQ(table[0], pool->memory_baseline + caches + c.largest) << c.largest;
        for (uint32_t i = 1; i < DUN_MEMORY_TABLE_WORDS; ++i) EXPECT_EQ(table[i], 0u) << "word " << i << " zeroed";
    }
}

}  // namespace
