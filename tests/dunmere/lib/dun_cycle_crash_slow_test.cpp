// Index cycles under power cuts. A child changes Disk- and Hybrid-mode cycles and the index
// disk cache and dies at a file call the harness picks, its unsynced writes partly lost and its
// unsynced names undone. The parent then reopens the files as the index would: nothing asserts,
// the disk cache opens (or is discarded), every entry that was synced and not removed since is
// there, and nothing that was never inserted is.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cycle_cache.h"
#include "dunmere/lib/dun_index_disk_cache.h"
#include "dunmere/lib/dun_index_write_cache.h"
#include "tests/dunmere/lib/dun_cycle_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace dunmere_test {
namespace {

namespace crash = kestran::test::crash;
using Pair = std::pair<uint64_t, uint32_t>;

constexpr uint32_t kCrashBuckets = 8;
constexpr uint32_t kCrashCycles = 3;

Settings crash_settings() {
    Settings settings = cycle_settings(kCrashBuckets);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleWriteCacheSize_, 1024);
    dun_settings_set_integer(settings.get(), DUN_SETTING_BitmapSize_, 256);
    return settings;
}

// The index's files as a child or the parent opens them, without the test framework's checks
// (a child reports its failures through its pipe).
class CrashIndex {
public:
    CrashIndex(const dun_settings_t *settings, const std::string &dir) : settings_(settings), dir_(dir) {}
    ~CrashIndex() { close(); }
    CrashIndex(const CrashIndex &) = delete;
    CrashIndex &operator=(const CrashIndex &) = delete;

    errstack_t *open(bool with_disk_cache) {
        bool created = false;
        errstack_t *error = dun_wrapper_disk_array_open(statistics.get(), nullptr, &array, nullptr,
                                                        (dir_ + "/index_data").c_str(), ".dat", 1, 1,
                                                        static_cast<uint32_t>(dun_index_cycle_byte_size(settings_)), 0,
                                                        false, &created);
        if (error == nullptr && with_disk_cache) error = open_disk_cache();
        return error;
    }
    errstack_t *open_disk_cache() {
        return dun_index_disk_cache_open(settings_, statistics.get(), log.get(), (dir_ + "/index_cache.dat").c_str(),
                                         &disk_cache);
    }
    errstack_t *close_disk_cache() {
        errstack_t *error = dun_index_disk_cache_destroy(disk_cache, nullptr);
        disk_cache = nullptr;
        return error;
    }
    void close() {
        for (dun_cycle_cache_t *entry : entries) {
            if (dun_cycle_cache_is_checked_out(entry)) continue;   // a parent that failed midway
            dun_cycle_cache_destroy(entry);
        }
        entries.clear();
        if (errstack_t *error = close_disk_cache()) es_destroy(error);
        if (array != nullptr) {
            if (errstack_t *error = dun_wrapper_disk_array_close(nullptr, nullptr, array)) es_destroy(error);
        }
        array = nullptr;
    }
    // As the index's save ends: the cycles synced, then the disk cache committed (the records
    // consumed so far leave the file).
    errstack_t *sync() {
        errstack_t *error = dun_wrapper_disk_array_sync(statistics.get(), nullptr, array);
        if (error == nullptr && disk_cache != nullptr) error = dun_index_disk_cache_commit(disk_cache, nullptr);
        return error;
    }
    void add_entry(uint32_t mode) {
        entries.push_back(dun_cycle_cache_create(mode, static_cast<uint32_t>(entries.size()), 0,
                                                 dun_index_cycle_capacity(settings_) / 2));
    }

    errstack_t *ensure_loaded(dun_cycle_cache_t *entry) {
        return dun_cycle_cache_ensure_loaded(entry, log.get(), settings_, statistics.get(), disk_cache, array, nullptr);
    }
    errstack_t *insert(uint32_t cycle, uint32_t cluster, uint64_t key) {
        return dun_cycle_cache_insert(entries[cycle], log.get(), settings_, statistics.get(), disk_cache, array, cluster,
                                      key, bucket);
    }
    errstack_t *remove(uint32_t cycle, uint32_t cluster, uint64_t key) {
        return dun_cycle_cache_remove(entries[cycle], log.get(), settings_, statistics.get(), disk_cache, array,
                                      cluster, key, bucket, false);
    }
    // Flushes every entry, through the disk cache when `cache` (as the index closes).
    errstack_t *flush_all(bool cache) {
        for (dun_cycle_cache_t *entry : entries) {
            if (errstack_t *error = dun_cycle_cache_flush(entry, log.get(), settings_, statistics.get(),
                                                          cache ? disk_cache : nullptr, array)) {
                return error;
            }
        }
        return nullptr;
    }
    // The pairs the cycle holds with its pending disk-cache entries: all the index would find.
    errstack_t *pairs_of(uint32_t cycle, std::set<Pair> *pairs) {
        dun_cycle_cache_t *entry = dun_cycle_cache_create(DUN_INDEX_CACHE_MEMORY, cycle, 0, 1);
        errstack_t *error = ensure_loaded(entry);
        if (error == nullptr) {
            dun_cycle_t *full = static_cast<dun_cycle_t *>(dun_cycle_cache_get_state(entry));
            for (uint32_t b = 0; b < dun_cycle_get_bucket_count(full); ++b) {
                uint8_t *at = dun_cycle_get_bucket(full, b);
                for (uint32_t s = 0; s < dun_cycle_bucket_get_count(at); ++s) {
                    pairs->insert({dun_cycle_bucket_get_key(at, s), dun_cycle_bucket_get_cluster(at, s)});
                }
            }
        }
        dun_cycle_cache_destroy(entry);
        return error;
    }

    Statistics statistics = new_statistics();
    CapturedLog log;
    trm_disk_array_t *array = nullptr;
    dun_index_disk_cache_t *disk_cache = nullptr;
    std::vector<dun_cycle_cache_t *> entries;
    alignas(512) uint8_t bucket[DUN_CYCLE_BUCKET_SIZE] = {};

private:
    const dun_settings_t *settings_;
    std::string dir_;
};

// Empty cycles 0 to n - 1 on disk, synced (before the harness is armed).
void crash_make_cycles(const dun_settings_t *settings, const CrashDir &dir, uint32_t n) {
    CrashIndex index(settings, dir.path());
    ASSERT_FALSE(Error(index.open(false)));
    for (uint32_t number = 0; number < n; ++number) {
        dun_cycle_t *raw = nullptr;
        dun_cycle_initialise(settings, number, 0, 0, &raw);
        Cycle cycle(raw);
        ASSERT_FALSE(Error(dun_cycle_write(index.array, nullptr, index.statistics.get(), cycle.get())));
    }
    ASSERT_FALSE(Error(index.sync()));
}

int crash_fail(int fd, const char *what, errstack_t *error) {
    trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
    es_destroy(error);
    return 3;
}

// Counts the child's file calls with nothing armed to fire.
uint64_t crash_count_calls(const std::function<void(const CrashDir &)> &prepare,
                           const std::function<int(const CrashDir &, int)> &workload) {
    CrashDir dir("dunmere-cycle-dry");
    prepare(dir);
    const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
        crash::arm({dir.path(), 0, crash::Action::kill, 0});
        const int code = workload(dir, -1);
        trelmoor_test::report(fd, "calls " + std::to_string(crash::calls()) + "\n");
        return code;
    });
    EXPECT_TRUE(counted.exited(0)) << counted.output;
    const size_t at = counted.output.rfind("calls ");
    return at == std::string::npos ? 0 : std::stoull(counted.output.substr(at + 6));
}

// ---------------------------------------------------------------------------------------
// A removal from a full Disk-mode bucket pulls entries back along a chain of full buckets
// (bucket 3's X into 2, bucket 4's Z into 3). Its cycle write must never leave an entry only in
// a bucket that lost it: at every cut, everything but the removed entry is still there.

struct ChainFixture {
    std::set<Pair> pairs;   // what the cycle holds before the removal
    Pair removed;
};

ChainFixture crash_chain_fixture() {
    ChainFixture fixture;
    for (uint32_t i = 0; i < 42; ++i) fixture.pairs.insert({cycle_key(2, kCrashBuckets, i), i + 1});
    fixture.pairs.insert({cycle_key(2, kCrashBuckets, 42), 100});   // X: overflows into bucket 3
    for (uint32_t i = 0; i < 41; ++i) fixture.pairs.insert({cycle_key(3, kCrashBuckets, i), 200 + i});
    fixture.pairs.insert({cycle_key(3, kCrashBuckets, 41), 300});   // Z: overflows into bucket 4
    fixture.removed = {cycle_key(2, kCrashBuckets, 7), 8};
    return fixture;
}

void crash_prepare_chain(const dun_settings_t *settings, const CrashDir &dir) {
    crash_make_cycles(settings, dir, 1);
    CrashIndex index(settings, dir.path());
    ASSERT_FALSE(Error(index.open(false)));
    Cycle cycle(dun_cycle_create(settings));
    // Insertion order fixes the layout: home-2 entries first, then home 3's.
    for (uint32_t i = 0; i <= 42; ++i) {
        const uint64_t key = cycle_key(2, kCrashBuckets, i);
        dun_cycle_insert(cycle.get(), nullptr, i < 42 ? i + 1 : 100, key);
    }
    for (uint32_t i = 0; i <= 41; ++i) dun_cycle_insert(cycle.get(), nullptr, i < 41 ? 200 + i : 300, cycle_key(3, kCrashBuckets, i));
    ASSERT_EQ(dun_cycle_find(cycle.get(), 100, cycle_key(2, kCrashBuckets, 42)), 3u);
    ASSERT_EQ(dun_cycle_find(cycle.get(), 300, cycle_key(3, kCrashBuckets, 41)), 4u);
    ASSERT_FALSE(Error(dun_cycle_write(index.array, nullptr, index.statistics.get(), cycle.get())));
    ASSERT_FALSE(Error(index.sync()));
}

int crash_chain_workload(const dun_settings_t *settings, const CrashDir &dir, int fd) {
    CrashIndex index(settings, dir.path());
    if (errstack_t *error = index.open(false)) return crash_fail(fd, "open", error);
    index.add_entry(DUN_INDEX_CACHE_DISK);
    const Pair removed = crash_chain_fixture().removed;
    if (errstack_t *error = index.remove(0, removed.second, removed.first)) return crash_fail(fd, "remove", error);
    if (errstack_t *error = index.sync()) return crash_fail(fd, "sync", error);
    return 0;
}

TEST(CycleCrash, DiskRemovalNeverLeavesAMovedEntryOnlyInTheBucketItLeft) {
    Settings settings = crash_settings();
    auto prepare = [&](const CrashDir &dir) { crash_prepare_chain(settings.get(), dir); };
    auto workload = [&](const CrashDir &dir, int fd) { return crash_chain_workload(settings.get(), dir, fd); };
    const uint64_t calls = crash_count_calls(prepare, workload);
    ASSERT_GE(calls, 3u) << "two buckets written and synced before the cycle";
    const ChainFixture fixture = crash_chain_fixture();
    crash::Loop loop("cycle-chain");
    for (const crash::Cut &cut : loop.cuts(calls, calls * 8)) {
        CrashDir dir("dunmere-cycle-chain");
        prepare(dir);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return workload(dir, fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            CrashIndex index(settings.get(), dir.path());
            ASSERT_FALSE(Error(index.open(false)));
            std::set<Pair> found;
            ASSERT_FALSE(Error(index.pairs_of(0, &found)));
            for (const Pair &pair : fixture.pairs) {
                if (pair == fixture.removed) continue;
                ASSERT_EQ(found.count(pair), 1u) << std::hex << pair.first << " " << pair.second;
            }
            EXPECT_LE(found.size(), fixture.pairs.size());
        });
    }
}

// ---------------------------------------------------------------------------------------
// A load consumes the cycle's last disk-cache record, which removed (K, 5); K is inserted again
// and saved, and with the save the file goes. Had the deletion not reached the disk, a power
// cut would bring the file back, and its removal would take the saved entry away again.

void crash_prepare_consumed(const dun_settings_t *settings, const CrashDir &dir, const Pair &pair) {
    crash_make_cycles(settings, dir, 1);
    CrashIndex index(settings, dir.path());
    ASSERT_FALSE(Error(index.open(true)));
    index.add_entry(DUN_INDEX_CACHE_HYBRID);
    ASSERT_FALSE(Error(index.insert(0, pair.second, pair.first)));
    ASSERT_FALSE(Error(index.flush_all(false)));
    ASSERT_FALSE(Error(index.remove(0, pair.second, pair.first)));
    ASSERT_FALSE(Error(index.flush_all(true)));   // the removal waits in the disk cache
    ASSERT_FALSE(Error(index.sync()));
}

int crash_consumed_workload(const dun_settings_t *settings, const CrashDir &dir, const Pair &pair, int fd) {
    CrashIndex index(settings, dir.path());
    if (errstack_t *error = index.open(true)) return crash_fail(fd, "open", error);
    index.add_entry(DUN_INDEX_CACHE_DISK);
    if (errstack_t *error = index.ensure_loaded(index.entries[0])) return crash_fail(fd, "load", error);
    if (errstack_t *error = index.insert(0, pair.second, pair.first)) return crash_fail(fd, "insert", error);
    if (errstack_t *error = index.sync()) return crash_fail(fd, "sync", error);
    trelmoor_test::report(fd, "synced\n");
    // One more file call, for the cut to fall after the sync.
    int64_t written = 0;
    if (errstack_t *error = dun_wrapper_file_create_write(nullptr, nullptr, 1, (dir.path() + "/after").c_str(),
                                                          FILE_BINARY, "x", 1, &written)) {
        return crash_fail(fd, "marker", error);
    }
    return 0;
}

TEST(CycleCrash, ConsumedDiskCacheFileStaysDeleted) {
    Settings settings = crash_settings();
    const Pair pair{cycle_key(1, kCrashBuckets, 9), 5};
    auto prepare = [&](const CrashDir &dir) { crash_prepare_consumed(settings.get(), dir, pair); };
    auto workload = [&](const CrashDir &dir, int fd) { return crash_consumed_workload(settings.get(), dir, pair, fd); };
    const uint64_t calls = crash_count_calls(prepare, workload);
    ASSERT_GT(calls, 2u);
    // The last call, after the sync, with many seeds.
    crash::Loop loop("cycle-consumed");
    for (const crash::Cut &cut : loop.cuts(calls, calls, 16)) {
        CrashDir dir("dunmere-cycle-consumed");
        prepare(dir);
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return workload(dir, fd); });
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
            ASSERT_NE(ended.output.find("synced"), std::string::npos) << ended.output;
            CrashIndex index(settings.get(), dir.path());
            ASSERT_FALSE(Error(index.open(true)));
            std::set<Pair> found;
            ASSERT_FALSE(Error(index.pairs_of(0, &found)));
            EXPECT_EQ(found.count(pair), 1u);
        });
    }
}

// ---------------------------------------------------------------------------------------
// The loop: seeded inserts, removes, flushes, syncs and saves through the disk cache (with a
// reopen that takes the records back) on one Disk and two Hybrid cycles. The child reports each
// change before it makes it and each sync once it returned.

struct CrashReport {
    std::map<uint32_t, std::set<Pair>> inserted;       // ever, per cycle
    std::map<uint32_t, std::set<Pair>> synced;         // the state at the last sync
    std::map<uint32_t, std::set<Pair>> removed_since;  // removals after it
    std::string error;
};

CrashReport crash_parse(const std::string &output) {
    CrashReport report;
    std::map<uint32_t, std::set<Pair>> current;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        uint32_t cycle = 0;
        uint64_t key = 0;
        uint32_t cluster = 0;
        words >> kind;
        if (kind == "error") report.error = line;
        if (kind == "S") {
            report.synced = current;
            report.removed_since.clear();
            continue;
        }
        words >> cycle >> key >> cluster;
        if (kind == "I") {
            current[cycle].insert({key, cluster});
            report.inserted[cycle].insert({key, cluster});
        } else if (kind == "R") {
            current[cycle].erase({key, cluster});
            report.removed_since[cycle].insert({key, cluster});
        }
    }
    return report;
}

int crash_loop_workload(const dun_settings_t *settings, const CrashDir &dir, uint64_t seed, int fd) {
    CrashIndex index(settings, dir.path());
    if (errstack_t *error = index.open(true)) return crash_fail(fd, "open", error);
    index.add_entry(DUN_INDEX_CACHE_DISK);
    index.add_entry(DUN_INDEX_CACHE_HYBRID);
    index.add_entry(DUN_INDEX_CACHE_HYBRID);
    std::mt19937_64 random(seed);
    auto pick = [&](uint64_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<std::set<Pair>> model(kCrashCycles);
    auto say = [&](const char *kind, uint32_t cycle, const Pair &pair) {
        trelmoor_test::report(fd, std::string(kind) + " " + std::to_string(cycle) + " " + std::to_string(pair.first) +
                                      " " + std::to_string(pair.second) + "\n");
    };
    for (uint32_t step = 0; step < 160; ++step) {
        const uint32_t op = pick(100);
        const uint32_t cycle = pick(kCrashCycles);
        if (op < 50 && model[cycle].size() < 150) {
            const Pair pair{cycle_key(pick(2), kCrashBuckets, pick(60)), 1 + pick(3)};
            if (model[cycle].count(pair) != 0) continue;
            say("I", cycle, pair);
            model[cycle].insert(pair);
            if (errstack_t *error = index.insert(cycle, pair.second, pair.first)) return crash_fail(fd, "insert", error);
        } else if (op < 75 && !model[cycle].empty()) {
            auto it = model[cycle].begin();
            std::advance(it, pick(model[cycle].size()));
            const Pair pair = *it;
            say("R", cycle, pair);
            model[cycle].erase(it);
            if (errstack_t *error = index.remove(cycle, pair.second, pair.first)) return crash_fail(fd, "remove", error);
        } else if (op < 87) {
            if (errstack_t *error = index.flush_all(false)) return crash_fail(fd, "flush", error);
            if (errstack_t *error = index.sync()) return crash_fail(fd, "sync", error);
            trelmoor_test::report(fd, "S\n");
        } else if (op < 94) {
            if (errstack_t *error = dun_cycle_cache_flush(index.entries[cycle], nullptr, settings,
                                                          index.statistics.get(), nullptr, index.array)) {
                return crash_fail(fd, "flush one", error);
            }
        } else {
            // As the index closes and opens: write caches into the disk cache, then back.
            if (errstack_t *error = index.flush_all(true)) return crash_fail(fd, "save", error);
            for (dun_cycle_cache_t *entry : index.entries) dun_cycle_cache_ensure_unloaded(entry);
            if (errstack_t *error = index.close_disk_cache()) return crash_fail(fd, "close cache", error);
            if (errstack_t *error = index.open_disk_cache()) return crash_fail(fd, "open cache", error);
            for (dun_cycle_cache_t *entry : index.entries) {
                if (errstack_t *error = index.ensure_loaded(entry)) return crash_fail(fd, "load", error);
            }
        }
    }
    return 0;
}

// After a cut: everything found was inserted once, and everything synced and not removed
// since is there.
void crash_check_synced(const dun_settings_t *settings, const CrashDir &dir, const CrashReport &report) {
    CrashIndex index(settings, dir.path());
    Error opened(index.open(true));
    ASSERT_FALSE(opened) << opened.text();
    for (uint32_t cycle = 0; cycle < kCrashCycles; ++cycle) {
        std::set<Pair> found;
        ASSERT_FALSE(Error(index.pairs_of(cycle, &found)));
        const auto inserted = report.inserted.count(cycle) != 0 ? report.inserted.at(cycle) : std::set<Pair>{};
        for (const Pair &pair : found) {
            EXPECT_EQ(inserted.count(pair), 1u) << "never inserted: cycle " << cycle << " " << pair.first;
        }
        if (report.synced.count(cycle) == 0) continue;
        const auto removed = report.removed_since.count(cycle) != 0 ? report.removed_since.at(cycle)
                                                                     : std::set<Pair>{};
        for (const Pair &pair : report.synced.at(cycle)) {
            if (removed.count(pair) != 0) continue;
            EXPECT_EQ(found.count(pair), 1u) << "synced, lost: cycle " << cycle << " " << pair.first << " "
                                             << pair.second;
        }
    }
}

TEST(CycleCrash, PowerCutsKeepWhatWasSynced) {
    Settings settings = crash_settings();
    crash::Loop loop("cycle-loop");
    // Each workload seed makes its own run. The sample cuts twenty-four of them once each;
    // exhaustively, four of them at every call.
    const uint64_t workloads = loop.exhaustive() ? 4 : 24;
    for (uint64_t seed = 1; seed <= workloads; ++seed) {
        auto prepare = [&](const CrashDir &dir) { crash_make_cycles(settings.get(), dir, kCrashCycles); };
        auto workload = [&](const CrashDir &dir, int fd) { return crash_loop_workload(settings.get(), dir, seed, fd); };
        const uint64_t calls = crash_count_calls(prepare, workload);
        ASSERT_GT(calls, 10u);
        for (const crash::Cut &cut : loop.cuts(calls, 1, "w" + std::to_string(seed))) {
            CrashDir dir("dunmere-cycle-crash");
            prepare(dir);
            const trelmoor_test::ChildResult ended =
                crash::cut_child(dir.path(), cut, [&](int fd) { return workload(dir, fd); });
            loop.check(cut, [&] {
                ASSERT_TRUE(ended.signalled(SIGKILL)) << ended.output;
                const CrashReport report = crash_parse(ended.output);
                ASSERT_EQ(report.error, "");
                crash_check_synced(settings.get(), dir, report);
            });
        }
    }
}

}  // namespace
}  // namespace dunmere_test
