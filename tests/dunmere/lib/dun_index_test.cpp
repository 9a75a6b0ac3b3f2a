// The blocklet index: sampling, entries through the lock protocol in every cache mode and
// across reopens, stale entries, splitting and sifting, growing, reordering and shrinking,
// what an open does with leftover, missing or out-of-step files, and the settings and limits
// that used to end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_cache.h"
#include "dunmere/lib/dun_index_load.h"
#include "lib_trelmoor_c/o_stream.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "tests/dunmere/lib/dun_index_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"

namespace dunmere_test {
namespace {

namespace crash = kestran::test::crash;

constexpr uint64_t kLeft = uint64_t{1} << 63;

bool file_exists(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string leaf_path(dun_index_t *index, uint32_t n) {
    dun_index_tree_t *tree = dun_index_get_tree(index);
    std::string path;
    for (uint32_t i = 0; i < dun_index_tree_get_mask_bits(tree, n); ++i) {
        path += (dun_index_tree_get_mask(tree, n) >> (63 - i) & 1) ? '1' : '0';
    }
    return path;
}

// Opens the closed index's data array, lets `change` edit it, and closes it.
void edit_data_array(const dun_settings_t *settings, const std::string &directory,
                     const std::function<void(trm_disk_array_t *, dun_statistics_t *)> &change) {
    Statistics statistics = new_statistics();
    trm_disk_array_t *array = nullptr;
    bool created = false;
    ASSERT_FALSE(Error(dun_wrapper_disk_array_open(nullptr, nullptr, &array, nullptr, (directory + "index_data").c_str(),
                                                   ".dat", 1, 1,
                                                   static_cast<uint32_t>(dun_index_cycle_byte_size(settings)), 0, false,
                                                   &created)));
    change(array, statistics.get());
    ASSERT_FALSE(Error(dun_wrapper_disk_array_close(nullptr, nullptr, array)));
}

class IndexTest : public ::testing::Test {
protected:
    KvParams params;
};

TEST_F(IndexTest, FrequencySamplesOneHashInF) {
    const uint64_t sampled = 0x12345678ull;
    struct Case {
        uint32_t frequency;
        uint64_t key;
        bool unsampled;
    };
    for (const Case &c : {Case{1, sampled | uint64_t{3} << 32, false}, Case{4, sampled, false},
                          Case{4, sampled | uint64_t{4} << 32, false}, Case{4, sampled | uint64_t{1} << 32, true},
                          Case{4, sampled | uint64_t{2} << 32, true}, Case{4, sampled | uint64_t{3} << 32, true}}) {
        Settings settings = index_settings(8);
        dun_settings_set_integer(settings.get(), DUN_SETTING_BlockletIndexFrequency, c.frequency);
        IndexHarness harness(settings.get());
        ASSERT_FALSE(Error(dun_index_create(&harness.index, harness.statistics.get(), harness.states.get(),
                                            harness.directory().c_str(), settings.get(), DUN_INDEX_CACHE_MEMORY)));
        EXPECT_EQ(dun_index_hash_is_unsampled(harness.index, &c.key), c.unsampled) << c.frequency << " " << c.key;
        EXPECT_EQ(dun_states_get(harness.states.get(), DUN_STATES_MAX_INDEX_FREQUENCY), c.frequency);
        EXPECT_EQ(dun_states_get(harness.states.get(), DUN_STATES_MIN_INDEX_FREQUENCY), c.frequency);
        harness.close();
    }
}

struct ModeCase {
    const char *name;
    uint32_t mode;
    bool disk_cache;   // IndexDiskCache: a Hybrid index saves its write caches there at close
};

class IndexModes : public IndexTest, public ::testing::WithParamInterface<ModeCase> {};

// Entries inserted through the lock protocol are found in every mode, splits keep them, and a
// close and reopen keeps them all.
TEST_P(IndexModes, EntriesSurviveSplitsAndReopen) {
    const ModeCase &c = GetParam();
    Settings settings = index_settings(8);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexDiskCache, c.disk_cache ? 1 : 0);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleWriteCacheSize_, 600);
    IndexHarness harness(settings.get());
    harness.open_ok(c.mode);
    EXPECT_TRUE(harness.recreated);
    EXPECT_TRUE(dun_index_is_loaded(harness.index));
    std::mt19937_64 random(7);
    harness.insert_random(1500, random);
    EXPECT_GE(harness.cycles(), 6u);
    EXPECT_EQ(harness.missing(), 0u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(harness.find(random()), 0u);
    EXPECT_EQ(dun_index_get_entry_count(harness.index), 1500u);
    const uint32_t cycles = harness.cycles();
    harness.close();
    EXPECT_EQ(file_exists(harness.file("index_cache.dat")), c.disk_cache);
    harness.open_ok(c.mode);
    EXPECT_FALSE(harness.recreated);
    EXPECT_EQ(harness.cycles(), cycles);
    EXPECT_EQ(harness.missing(), 0u);
    EXPECT_FALSE(harness.log.has("Rebuilding index tree..."));
    EXPECT_TRUE(dun_index_is_complete(harness.index));
    if (c.disk_cache) {
        // The load consumed the records; the file keeps them until a save has synced the cycles.
        EXPECT_TRUE(file_exists(harness.file("index_cache.dat")));
        ASSERT_FALSE(Error(dun_index_save(harness.index, harness.log.get())));
        EXPECT_FALSE(file_exists(harness.file("index_cache.dat")));
        harness.reopen();
        EXPECT_EQ(harness.missing(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IndexModes,
                         ::testing::Values(ModeCase{"Disk", DUN_INDEX_CACHE_DISK, false},
                                           ModeCase{"Hybrid", DUN_INDEX_CACHE_HYBRID, false},
                                           ModeCase{"HybridDiskCache", DUN_INDEX_CACHE_HYBRID, true},
                                           ModeCase{"Memory", DUN_INDEX_CACHE_MEMORY, false},
                                           ModeCase{"Compact", DUN_INDEX_CACHE_COMPACT, false},
                                           ModeCase{"Extended", DUN_INDEX_CACHE_EXTENDED, false}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) { return info.param.name; });

// A close saves the Hybrid cycles' write caches in the disk cache file, and the power is cut
// right after it. The next open, in the mode given, loads every cycle and so consumes every
// record, and the process is killed before any save: the open after it finds every entry the
// close had saved.
TEST_F(IndexTest, EntriesTheDiskCacheSavedSurviveACutAfterTheCloseAndAKillAfterTheOpen) {
    for (const uint32_t mode : {DUN_INDEX_CACHE_HYBRID, DUN_INDEX_CACHE_MEMORY, DUN_INDEX_CACHE_COMPACT}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", seed " + std::to_string(seed));
            Settings settings = index_settings(8);
            dun_settings_set_integer(settings.get(), DUN_SETTING_IndexDiskCache, 1);
            IndexHarness harness(settings.get());
            harness.open_ok(DUN_INDEX_CACHE_HYBRID);
            std::mt19937_64 random(mode * 10 + seed);
            harness.insert_random(600, random);
            const std::string index = harness.directory();   // ".../index/"
            const std::string undo = index.substr(0, index.size() - 6) + "close-undo.log";
            crash::arm({index.substr(0, index.size() - 1), 0, crash::Action::kill, seed}, undo);
            harness.close();
            crash::disarm();
            ASSERT_GT(crash::power_cut(undo, seed), 0);
            ASSERT_TRUE(file_exists(harness.file("index_cache.dat")));
            trelmoor_test::Child child([&](int report) {
                if (harness.open(mode) != nullptr || !dun_index_is_loaded(harness.index)) return 1;
                trelmoor_test::report(report, "loaded\n");
                raise(SIGKILL);
                return 2;
            });
            EXPECT_EQ(child.read_line(), "loaded");
            EXPECT_TRUE(child.finish().signalled(SIGKILL));
            harness.open_ok(DUN_INDEX_CACHE_HYBRID);
            EXPECT_EQ(harness.missing(), 0u);
            harness.close();
        }
    }
}

// 43 keys of the last home bucket: the 43rd overflows into bucket 0, and a Disk lookup of it
// reads both buckets.
TEST_F(IndexTest, FullBucketOverflowsAndWraps) {
    Settings settings = index_settings(8);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleMinSplitThreshold_, 95);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleMaxSplitThreshold_, 95);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_DISK);
    for (uint32_t i = 0; i < 43; ++i) harness.insert(cycle_key(7, 8, i + 1), i + 1);
    const int64_t before = dun_statistics_get(harness.statistics.get(), DUN_STAT_BUCKET_READ_COUNT);
    EXPECT_EQ(harness.find(cycle_key(7, 8, 43)), 43u);
    EXPECT_EQ(dun_statistics_get(harness.statistics.get(), DUN_STAT_BUCKET_READ_COUNT) - before, 2);
    EXPECT_EQ(harness.missing(), 0u);
    EXPECT_EQ(harness.cycles(), 1u);
}

// Stale pairs recorded under a lock are deleted at unlock where their cycle can be taken at
// once; one whose cycle is busy stays.
TEST_F(IndexTest, StaleEntriesAreDeletedAtUnlock) {
    Settings settings = index_settings(8, 2);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    const uint64_t left = kLeft | 11;   // cycle 0
    const uint64_t left_too = kLeft | 13;
    const uint64_t right = 12;          // cycle 1
    harness.insert(left, 5);
    harness.insert(left_too, 6);
    harness.insert(right, 7);

    dun_cycle_lock_t lock{};
    dun_cycle_lock_t busy{};
    dun_index_lock_hash_stable(harness.index, harness.log.get(), &left, &lock);
    dun_index_lock_hash_stable(harness.index, harness.log.get(), &right, &busy);
    dun_cycle_lock_add_stale(&lock, left, 5);
    dun_cycle_lock_add_stale(&lock, right, 7);
    dun_index_unlock(harness.index, harness.log.get(), &lock);
    EXPECT_TRUE(harness.log.has("Deleted 1 stale index entries referencing cluster 5 et. al."));
    dun_index_unlock(harness.index, harness.log.get(), &busy);
    EXPECT_EQ(harness.find(left), 0u);      // deleted
    EXPECT_EQ(harness.find(left_too), 6u);
    EXPECT_EQ(harness.find(right), 7u);     // its cycle was busy
    EXPECT_EQ(dun_index_get_entry_count(harness.index), 2u);
}

// A pair that the lock holds as stale is valid again when the store inserts it after the
// lookup: it only leaves the stale list, and the index keeps its one entry.
TEST_F(IndexTest, InsertAfterLookupOfAStalePairOnlyUnlistsIt) {
    Settings settings = index_settings(8);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    const uint64_t key = 0x77;
    harness.insert(key, 5);
    CycleModel nothing;
    dun_cycle_lock_t lock{};
    dun_index_lock_hash_stable(harness.index, harness.log.get(), &key, &lock);
    bool found = true;
    uint32_t cluster = 0;
    ASSERT_FALSE(Error(dun_index_lookup(harness.index, nullptr, nullptr, &lock, &key, &CycleModel::match, &nothing,
                                        &found, &cluster)));
    EXPECT_FALSE(found);
    dun_cycle_lock_add_stale(&lock, key, 5);
    ASSERT_FALSE(Error(dun_index_insert_after_lookup(harness.index, nullptr, &lock, 5, &key)));
    EXPECT_FALSE(dun_cycle_lock_has_stale(&lock, key, 5));
    dun_index_unlock(harness.index, harness.log.get(), &lock);
    EXPECT_FALSE(harness.log.has("Deleted 1 stale index entries referencing cluster 5 et. al."));
    EXPECT_EQ(harness.find(key), 5u);
    EXPECT_EQ(dun_index_get_entry_count(harness.index), 1u);
}

TEST_F(IndexTest, UnbalancedIndexIsNotCreated) {
    Settings settings = index_settings(8);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexFileCount, 2);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexFileCyclesPerRun, 2);
    IndexHarness harness(settings.get());
    ASSERT_EQ(::mkdir(harness.directory().c_str(), 0700), 0);
    Error error(dun_index_create_files(harness.statistics.get(), nullptr, settings.get(), harness.directory().c_str(),
                                       6 * index_cycle_bytes(settings.get()), true));
    EXPECT_EQ(error.code(), 10007);
    EXPECT_TRUE(error.has("Can not create an unbalanced index.")) << error.text();
    EXPECT_EQ(::rmdir(harness.directory().c_str()), 0);   // nothing was written into it
    ASSERT_EQ(::mkdir(harness.directory().c_str(), 0700), 0);
    EXPECT_FALSE(Error(dun_index_create_files(harness.statistics.get(), nullptr, settings.get(),
                                              harness.directory().c_str(), 8 * index_cycle_bytes(settings.get()), true)));
}

TEST_F(IndexTest, GrowingFromFourCyclesSplitsBreadthFirst) {
    Settings settings = index_settings(8, 4);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    std::mt19937_64 random(11);
    harness.insert_random(300, random);
    ASSERT_EQ(harness.cycles(), 4u);
    const uint64_t cycle = index_cycle_bytes(settings.get());
    ASSERT_FALSE(Error(dun_index_resize(harness.index, harness.log.get(), 7 * cycle)));
    ASSERT_EQ(harness.cycles(), 7u);
    const std::vector<std::string> expected = {"111", "011", "101", "00", "110", "100", "010"};
    for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(leaf_path(harness.index, n), expected[n]) << n;
    EXPECT_TRUE(harness.ordered());
    EXPECT_TRUE(harness.log.has("Grew 3 cycles."));
    EXPECT_TRUE(dun_index_is_loaded(harness.index));
    EXPECT_EQ(harness.missing(), 0u);
    harness.reopen();
    EXPECT_EQ(harness.cycles(), 7u);   // IndexMinSize is still 4 cycles: an open never shrinks to it
    EXPECT_EQ(harness.missing(), 0u);
}

// Splits in data order leave the numbering out of tree order: keys of the right half first, so
// that its cycles split before the left half's do. The index is closed, with thresholds near the
// capacity from its next open on, which leaves a shrink room for the merged cycles.
void make_unordered_index(dun_settings_t *settings, IndexHarness &harness) {
    dun_settings_set_integer(settings, DUN_SETTING_IndexCycleMinSplitThreshold_, 10);
    dun_settings_set_integer(settings, DUN_SETTING_IndexCycleMaxSplitThreshold_, 20);
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    std::mt19937_64 random(5);
    for (uint32_t i = 0; i < 250; ++i) harness.insert(random() >> 1, i + 1);
    for (uint32_t i = 0; i < 100; ++i) harness.insert(random() | kLeft, 1000 + i);
    ASSERT_GE(harness.cycles(), 6u);
    ASSERT_FALSE(harness.ordered());
    harness.close();
    dun_settings_set_integer(settings, DUN_SETTING_IndexCycleMinSplitThreshold_, 90);
    dun_settings_set_integer(settings, DUN_SETTING_IndexCycleMaxSplitThreshold_, 95);
}

// Shrinking an unordered index first writes the cycles renumbered into the twin array, then
// merges the last cycles away. No entry is lost.
TEST_F(IndexTest, ReorderThenShrinkKeepsEntries) {
    Settings settings = index_settings(8);
    IndexHarness harness(settings.get());
    ASSERT_NO_FATAL_FAILURE(make_unordered_index(settings.get(), harness));
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    const uint64_t cycle = index_cycle_bytes(settings.get());
    ASSERT_FALSE(Error(dun_index_resize(harness.index, harness.log.get(), 2 * cycle)));
    EXPECT_EQ(harness.cycles(), 2u);
    EXPECT_TRUE(harness.ordered());
    EXPECT_TRUE(harness.log.has("Writing ordered index..."));
    EXPECT_FALSE(file_exists(harness.file("index_data_reorder.dat")));
    EXPECT_EQ(dun_states_get(harness.states.get(), DUN_STATES_HAS_SIFTED_INDEX), 0);
    EXPECT_EQ(harness.missing(), 0u);
    harness.reopen();
    EXPECT_EQ(harness.cycles(), 2u);
    EXPECT_FALSE(harness.log.has("Rebuilding index tree..."));
    EXPECT_EQ(harness.missing(), 0u);
}

// The twin of a reorder is synced before the old array goes, and a failure of that sync fails
// the shrink (closing the twin syncs it too, but passes over a failure). The file call right
// after the twin's last cycle is written, its sync, fails once: the old array stays the index,
// and the next open removes the twin.
TEST_F(IndexTest, AFailedSyncOfTheReorderedTwinFailsTheShrink) {
    Settings settings = index_settings(8);
    IndexHarness harness(settings.get());
    ASSERT_NO_FATAL_FAILURE(make_unordered_index(settings.get(), harness));
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    const uint32_t cycles = harness.cycles();
    // Armed, to fail the next file call, once the twin's cycles are all written.
    struct Arming {
        std::string directory;
        bool armed = false;
        static void line(void *user, int, const char *, const char *, const char *, const char *, int,
                         const char *message) {
            auto *self = static_cast<Arming *>(user);
            if (!self->armed && std::strncmp(message, "Writing ordered index completed", 31) == 0) {
                self->armed = true;
                crash::arm({self->directory, 1, crash::Action::fail_eio, 0});
            }
        }
    } arming{harness.directory()};
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log, &Arming::line, &arming);
    Error shrunk(dun_index_resize(harness.index, log, 2 * index_cycle_bytes(settings.get())));
    const bool fired = crash::fired();
    crash::disarm();
    log_destroy(log);
    ASSERT_TRUE(arming.armed);
    EXPECT_TRUE(fired);
    ASSERT_TRUE(shrunk) << "the sync's failure was passed over";
    EXPECT_TRUE(shrunk.has("Error reordering index cycles.")) << shrunk.text();
    EXPECT_TRUE(file_exists(harness.file("index_data_reorder.dat")));
    harness.reopen();
    EXPECT_TRUE(harness.log.has("Removing temporary disk array left by a previous index reorder operation."));
    EXPECT_FALSE(file_exists(harness.file("index_data_reorder.dat")));
    EXPECT_EQ(harness.cycles(), cycles);
    EXPECT_EQ(harness.missing(), 0u);
}

// An open finishes a reorder a crash interrupted: with both arrays the twin is left over and
// goes; with the twin alone it is the index.
TEST_F(IndexTest, OpenSettlesAReorderTwin) {
    Settings settings = index_settings(8, 2);
    for (bool old_array_kept : {true, false}) {
        IndexHarness harness(settings.get());
        harness.open_ok(DUN_INDEX_CACHE_MEMORY);
        std::mt19937_64 random(3);
        harness.insert_random(100, random);
        harness.close();
        const std::string data = harness.file("index_data.dat");
        const std::string twin = harness.file("index_data_reorder.dat");
        if (old_array_kept) {
            kestran::test::write_file(twin, std::string(4096, 'x'));
        } else {
            ASSERT_EQ(std::rename(data.c_str(), twin.c_str()), 0);
        }
        harness.open_ok(DUN_INDEX_CACHE_MEMORY);
        EXPECT_TRUE(harness.log.has(old_array_kept
                                        ? "Removing temporary disk array left by a previous index reorder operation."
                                        : "Moving reordered index disk array into place."));
        EXPECT_FALSE(file_exists(twin));
        EXPECT_TRUE(file_exists(data));
        EXPECT_EQ(harness.missing(), 0u) << old_array_kept;
    }
}

struct TreeDamageCase {
    const char *name;
    std::function<void(IndexHarness &)> damage;
    std::vector<std::string> warnings;
};

// An index whose tree file is missing, damaged, or out of step with the data array rebuilds the
// tree from the cycle headers and keeps every entry.
TEST_F(IndexTest, TreeIsRebuiltFromCycleHeaders) {
    Settings settings = index_settings(8, 4);
    const std::vector<TreeDamageCase> cases = {
        {"missing", [](IndexHarness &h) { std::remove(h.file("index_tree.dat").c_str()); },
         {"The index tree was missing."}},
        {"fewer cycles",
         [&](IndexHarness &h) {
             dun_index_tree_t *tree = dun_index_tree_create(nullptr, settings.get(), h.directory().c_str());
             dun_index_tree_build(tree, 2);
             EXPECT_FALSE(Error(dun_index_tree_write(tree, nullptr, false)));
             dun_index_tree_destroy(tree);
         },
         {"Index data array (4 cycles) and index tree (2 cycles) are out of sync."}},
        {"nodes that are no tree",
         [](IndexHarness &h) {
             std::string bytes = kestran::test::read_file(h.file("index_tree.dat"));
             bytes[8] = 0x07;   // the root's node byte, the digest made good again
             sf_md5_buffer(bytes.data(), bytes.size() - 16, reinterpret_cast<uint8_t *>(&bytes[bytes.size() - 16]));
             kestran::test::write_file(h.file("index_tree.dat"), bytes);
         },
         {"Index tree file does not describe a valid tree."}},
        {"header of the last cycle",
         [&](IndexHarness &h) {
             edit_data_array(settings.get(), h.directory(), [&](trm_disk_array_t *array, dun_statistics_t *statistics) {
                 Cycle cycle(dun_cycle_create(settings.get()));
                 ASSERT_FALSE(Error(dun_cycle_read(array, nullptr, statistics, settings.get(), cycle.get(), 3)));
                 dun_cycle_set_mask_bits(cycle.get(), 1);   // "0" instead of "00"
                 ASSERT_FALSE(Error(dun_cycle_write(array, nullptr, statistics, cycle.get())));
             });
         },
         {"Index tree entry for cycle 3 is not consistent. Index tree cycle has hash mask bit 2, index has 1.",
          "Index tree rebuilt. Unfortunately 1 out of 4 cycles were lost."}},
    };
    for (const TreeDamageCase &c : cases) {
        IndexHarness harness(settings.get());
        harness.open_ok(DUN_INDEX_CACHE_MEMORY);
        std::mt19937_64 random(9);
        harness.insert_random(200, random);
        harness.close();
        c.damage(harness);
        harness.open_ok(DUN_INDEX_CACHE_MEMORY);
        for (const std::string &warning : c.warnings) EXPECT_TRUE(harness.log.has(warning)) << c.name << ": " << warning;
        EXPECT_TRUE(harness.log.has("Rebuilding index tree...")) << c.name;
        EXPECT_EQ(harness.cycles(), 4u) << c.name;
        EXPECT_TRUE(harness.ordered()) << c.name;
        EXPECT_EQ(harness.missing(), 0u) << c.name;
        harness.reopen();   // the rebuilt tree was saved
        EXPECT_EQ(harness.log.count("Rebuilding index tree..."), 1u) << c.name;
        EXPECT_EQ(harness.missing(), 0u) << c.name;
    }
}

// At IndexMaxSize cycles are sifted instead of split: the index stays one cycle, state 0 records
// that entries were dropped, and the Notice comes once.
TEST_F(IndexTest, SiftingAtTheMaximumSize) {
    Settings settings = index_settings(8);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexMaxSize, index_cycle_bytes(settings.get()));
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    EXPECT_TRUE(dun_index_is_full(harness.index));
    std::mt19937_64 random(2);
    harness.insert_random(1200, random);
    EXPECT_EQ(harness.cycles(), 1u);
    EXPECT_EQ(dun_states_get(harness.states.get(), DUN_STATES_HAS_SIFTED_INDEX), 1);
    EXPECT_EQ(harness.log.count("Maximum index size reached. Index cycles will now be sifted."), 1u);
    EXPECT_FALSE(dun_index_is_complete(harness.index));
    EXPECT_LE(dun_index_get_entry_count(harness.index), dun_index_tree_get_threshold(dun_index_get_tree(harness.index), 0));
}

// A shrink round that finds a cycle out of step with the tree stops before it merges anything:
// the tree, the files and the cache keep all their cycles and every entry is found.
TEST_F(IndexTest, ShrinkThatStopsChangesNothing) {
    Settings settings = index_settings(8, 8);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_DISK);
    std::mt19937_64 random(4);
    harness.insert_random(400, random);
    harness.close();
    // Cycle 6's header no longer matches its leaf (the open's spot checks read cycles 4 and 7).
    edit_data_array(settings.get(), harness.directory(), [&](trm_disk_array_t *array, dun_statistics_t *statistics) {
        Cycle cycle(dun_cycle_create(settings.get()));
        ASSERT_FALSE(Error(dun_cycle_read(array, nullptr, statistics, settings.get(), cycle.get(), 6)));
        dun_cycle_set_mask_bits(cycle.get(), 5);
        ASSERT_FALSE(Error(dun_cycle_write(array, nullptr, statistics, cycle.get())));
    });
    harness.open_ok(DUN_INDEX_CACHE_DISK);
    ASSERT_FALSE(harness.log.has("Rebuilding index tree..."));
    ASSERT_FALSE(Error(dun_index_resize(harness.index, harness.log.get(), 6 * index_cycle_bytes(settings.get()))));
    EXPECT_TRUE(harness.log.has("Index is not yet ordered properly. Shrinking aborted."));
    EXPECT_EQ(harness.cycles(), 8u);
    EXPECT_EQ(dun_index_get_mode_cycle_count(harness.index, DUN_INDEX_CACHE_DISK), 8u);
    EXPECT_EQ(harness.missing(), 0u);
    harness.reopen();
    EXPECT_EQ(harness.cycles(), 8u);
    EXPECT_EQ(harness.missing(), 0u);
}

// More cycles locked at once than the index has bucket frames: the extra locks get frames
// from the heap, returned when they unlock.
TEST_F(IndexTest, MoreLocksThanBucketFrames) {
    Settings settings = index_settings(1, DUN_INDEX_BUCKET_FRAMES + 1);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexMutexCount_, DUN_INDEX_BUCKET_FRAMES + 1);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexLoadBackground, 1);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_DISK);
    std::vector<dun_cycle_lock_t> locks(DUN_INDEX_BUCKET_FRAMES + 1);
    CycleModel nothing;
    for (uint32_t n = 0; n <= DUN_INDEX_BUCKET_FRAMES; ++n) {
        memset(static_cast<void *>(&locks[n]), 0, sizeof locks[n]);
        dun_index_lock_cycle(harness.index, n, &locks[n]);
        const uint64_t key = dun_index_tree_get_mask(dun_index_get_tree(harness.index), n);
        bool found = true;
        uint32_t cluster = 0;
        ASSERT_FALSE(Error(dun_index_lookup(harness.index, nullptr, nullptr, &locks[n], &key, &CycleModel::match,
                                            &nothing, &found, &cluster)));
    }
    EXPECT_EQ(dun_index_get_heap_bucket_count(harness.index), 1u);
    for (dun_cycle_lock_t &lock : locks) dun_index_unlock(harness.index, nullptr, &lock);
    EXPECT_EQ(dun_index_get_heap_bucket_count(harness.index), 0u);
}

TEST_F(IndexTest, MemoryFiguresAndRelease) {
    Settings settings = index_settings(8, 2);
    IndexHarness harness(settings.get());
    harness.open_ok(DUN_INDEX_CACHE_MEMORY);
    uint64_t table[DUN_MEMORY_TABLE_WORDS];
    for (uint64_t &word : table) word = 7;
    dun_index_get_memory_statistics(harness.index, table);
    const uint64_t per_cycle = DUN_CYCLE_CACHE_RECORD_SIZE + index_cycle_bytes(settings.get()) + 64;
    EXPECT_EQ(table[DUN_MEMORY_INDEX], 2 * per_cycle);
    EXPECT_EQ(table[DUN_MEMORY_INDEX_PER_CYCLE], per_cycle);
    EXPECT_EQ(table[DUN_MEMORY_OTHER], DUN_INDEX_CACHE_RECORD_SIZE);
    EXPECT_EQ(table[0], 7u);   // words beyond 6 are the pool's
    EXPECT_EQ(table[7], 7u);
    EXPECT_TRUE(dun_index_release_memory(harness.index));
    EXPECT_EQ(dun_index_get_mode_cycle_count(harness.index, DUN_INDEX_CACHE_HYBRID), 1u);
    EXPECT_EQ(harness.missing(), 0u);
}

TEST_F(IndexTest, HelpTextIsRegisteredWithTheParameters) {
    CapturedStream help;
    dun_index_load_help(help.get());
    const std::string text =
        "Blocklet Index Configuration (blocklet_index section)\n"
        "-----------------------------------------------------\n"
        "load_threads\n"
        "  The number of threads to use when loading the index.\n";
    EXPECT_EQ(help.text(), text);
    CapturedStream all;
    trm_kvparam_print_documentation(all.get());
    EXPECT_NE(all.text().find(text), std::string::npos) << all.text();
}

}  // namespace
}  // namespace dunmere_test
