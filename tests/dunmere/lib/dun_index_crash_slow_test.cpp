// The blocklet index under power cuts. A child inserts seeded keys that split cycles, saves,
// reopens, grows the index, inserts more, then reorders and shrinks it, reporting every key
// before it is inserted and every save once it returned. It dies at a file call the harness
// picks (within a resize: at each of its calls in turn), its unsynced writes partly lost and
// its unsynced names undone. The parent reopens the index, rebuilding what it must: every
// cycle verifies, every key saved before the last report is found, and no key that was never
// inserted is.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_index.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dun_index_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace dunmere_test {
namespace {

namespace crash = kestran::test::crash;
using IndexPair = std::pair<uint64_t, uint32_t>;

constexpr uint32_t kIndexCrashBuckets = 8;
constexpr uint32_t kIndexCrashFirstKeys = 150;   // split into several cycles
constexpr uint32_t kIndexCrashLaterKeys = 24;
constexpr uint32_t kIndexCrashShrunkCycles = 2;

// Small thresholds while the first keys split cycles; room for the merges of the shrink after.
Settings index_crash_settings(bool roomy) {
    Settings settings = index_settings(kIndexCrashBuckets);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleMinSplitThreshold_, roomy ? 90 : 10);
    dun_settings_set_integer(settings.get(), DUN_SETTING_IndexCycleMaxSplitThreshold_, roomy ? 95 : 20);
    return settings;
}

// An index over a given directory, for the child and the parent alike (no test framework
// checks: the child reports its failures through its pipe).
class CrashedIndex {
public:
    CrashedIndex(const dun_settings_t *settings, std::string directory)
        : settings_(settings), directory_(std::move(directory)) {}
    ~CrashedIndex() {
        if (errstack_t *error = close()) es_destroy(error);
    }
    CrashedIndex(const CrashedIndex &) = delete;
    CrashedIndex &operator=(const CrashedIndex &) = delete;

    errstack_t *open() {
        if (errstack_t *error = dun_index_create(&index, statistics.get(), states.get(), directory_.c_str(), settings_,
                                                 DUN_INDEX_CACHE_MEMORY)) {
            return error;
        }
        bool recreated = false;
        errstack_t *error = dun_index_open(index, log.get(), dun_index_cycle_byte_size(settings_), &recreated, nullptr);
        if (error != nullptr) es_destroy(close());
        return error;
    }
    errstack_t *close() {
        if (index == nullptr) return nullptr;
        errstack_t *error = dun_index_close(index, log.get());
        index = nullptr;
        return error;
    }
    errstack_t *insert(uint64_t key, uint32_t cluster) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_hash_stable(index, log.get(), &key, &lock);
        errstack_t *error = dun_index_insert(index, log.get(), &lock, cluster, &key);
        dun_index_unlock(index, log.get(), &lock);
        return error;
    }
    errstack_t *find(const CycleModel &model, uint64_t key, bool *found) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_hash_stable(index, log.get(), &key, &lock);
        uint32_t cluster = 0;
        errstack_t *error = dun_index_lookup(index, log.get(), nullptr, &lock, &key, &CycleModel::match,
                                             const_cast<CycleModel *>(&model), found, &cluster);
        dun_index_unlock(index, log.get(), &lock);
        return error;
    }
    // Verifies cycle n against the tree, then collects the pairs it holds.
    errstack_t *verify_and_collect(uint32_t n, std::set<IndexPair> *pairs) {
        dun_cycle_lock_t lock;
        memset(static_cast<void *>(&lock), 0, sizeof lock);
        dun_index_lock_cycle(index, n, &lock);
        bool changed = false;
        errstack_t *error = dun_index_verify_cycle(index, log.get(), &lock, UINT32_MAX, &changed);
        dun_cycle_t *cycle = nullptr;
        if (error == nullptr) error = dun_index_check_out_cycle(index, log.get(), &lock, &cycle);
        if (error == nullptr) {
            for (uint32_t b = 0; b < dun_cycle_get_bucket_count(cycle); ++b) {
                uint8_t *at = dun_cycle_get_bucket(cycle, b);
                for (uint32_t s = 0; s < dun_cycle_bucket_get_count(at); ++s) {
                    pairs->insert({dun_cycle_bucket_get_key(at, s), dun_cycle_bucket_get_cluster(at, s)});
                }
            }
            error = dun_index_check_in_cycle(index, log.get(), &lock, cycle);
        }
        dun_index_unlock(index, log.get(), &lock);
        return error;
    }

    Statistics statistics = new_statistics();
    States states{dun_states_create()};
    CapturedLog log;
    dun_index_t *index = nullptr;

private:
    const dun_settings_t *settings_;
    std::string directory_;
};

int index_crash_fail(int fd, const char *what, errstack_t *error) {
    trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
    es_destroy(error);
    return 3;
}

// The workload: the same keys every run, so that the calls of a dry run name the calls of every
// later run. Lines: "I key cluster" before an insert, "S" after a save returned, "W from"
// and "E to" around each resize with the harness's call count.
int index_crash_workload(const std::string &directory, int fd) {
    KvParams params;
    std::mt19937_64 random(31);
    uint32_t cluster = 0;
    auto insert_some = [&](CrashedIndex &index, uint32_t n) -> int {
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t key = random();
            ++cluster;
            trelmoor_test::report(fd, "I " + std::to_string(key) + " " + std::to_string(cluster) + "\n");
            if (errstack_t *error = index.insert(key, cluster)) return index_crash_fail(fd, "insert", error);
            if (cluster % 40 == 0) {
                if (errstack_t *error = dun_index_save(index.index, index.log.get())) {
                    return index_crash_fail(fd, "save", error);
                }
                trelmoor_test::report(fd, "S\n");
            }
        }
        return 0;
    };
    auto resize = [&](CrashedIndex &index, uint64_t cycles) -> int {
        trelmoor_test::report(fd, "W " + std::to_string(crash::calls()) + "\n");
        const uint64_t bytes = cycles * dun_index_cycle_byte_size(index_crash_settings(true).get());
        if (errstack_t *error = dun_index_resize(index.index, index.log.get(), bytes)) {
            return index_crash_fail(fd, "resize", error);
        }
        trelmoor_test::report(fd, "E " + std::to_string(crash::calls()) + "\nS\n");
        return 0;
    };

    {
        const Settings small = index_crash_settings(false);
        CrashedIndex index(small.get(), directory);
        if (errstack_t *error = index.open()) return index_crash_fail(fd, "open", error);
        if (int code = insert_some(index, kIndexCrashFirstKeys)) return code;
        if (errstack_t *error = index.close()) return index_crash_fail(fd, "close", error);
        trelmoor_test::report(fd, "S\n");
    }
    const Settings roomy = index_crash_settings(true);
    CrashedIndex index(roomy.get(), directory);
    if (errstack_t *error = index.open()) return index_crash_fail(fd, "reopen", error);
    if (int code = resize(index, dun_index_get_tree_count(index.index) + 3)) return code;
    if (int code = insert_some(index, kIndexCrashLaterKeys)) return code;
    if (int code = resize(index, kIndexCrashShrunkCycles)) return code;
    if (!index.log.has("Writing ordered index...")) {
        trelmoor_test::report(fd, "error the shrink did not reorder the cycles first\n");
        return 3;
    }
    if (dun_states_get(index.states.get(), DUN_STATES_HAS_SIFTED_INDEX) != 0) {
        trelmoor_test::report(fd, "error the shrink dropped entries\n");
        return 3;
    }
    if (errstack_t *error = index.close()) return index_crash_fail(fd, "close", error);
    trelmoor_test::report(fd, "S\n");
    return 0;
}

struct IndexCrashReport {
    std::set<IndexPair> inserted;
    std::set<IndexPair> saved;   // inserted before the last save reported
    std::vector<std::pair<uint64_t, uint64_t>> resizes;   // [from, to] call counts
    std::string error;
};

IndexCrashReport index_crash_parse(const std::string &output) {
    IndexCrashReport report;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "error") report.error = line;
        if (kind == "S") report.saved = report.inserted;
        if (kind == "W") {
            uint64_t from = 0;
            words >> from;
            report.resizes.push_back({from, 0});
        }
        if (kind == "E" && !report.resizes.empty()) words >> report.resizes.back().second;
        if (kind == "I") {
            IndexPair pair;
            words >> pair.first >> pair.second;
            report.inserted.insert(pair);
        }
    }
    return report;
}

// The parent's side of one cut.
void index_crash_once(crash::Loop &loop, const crash::Cut &cut) {
    CrashDir dir("dunmere-index-crash");
    const std::string directory = dir / "index/";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const trelmoor_test::ChildResult ended =
        crash::cut_child(dir.path(), cut, [&](int fd) { return index_crash_workload(directory, fd); });
    loop.check(cut, [&] {
        const IndexCrashReport report = index_crash_parse(ended.output);
        ASSERT_EQ(report.error, "");
        ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;

        KvParams params;
        const Settings roomy = index_crash_settings(true);
        CrashedIndex index(roomy.get(), directory);
        Error opened(index.open());
        ASSERT_FALSE(opened) << opened.text();
        std::set<IndexPair> held;
        for (uint32_t n = 0; n < dun_index_get_tree_count(index.index); ++n) {
            Error verified(index.verify_and_collect(n, &held));
            ASSERT_FALSE(verified) << "cycle " << n << ": " << verified.text();
        }
        for (const IndexPair &pair : held) {
            EXPECT_EQ(report.inserted.count(pair), 1u) << "never inserted: " << pair.first << " " << pair.second;
        }
        CycleModel model;
        for (const IndexPair &pair : report.inserted) model.add(pair.first, pair.second);
        size_t lost = 0;
        for (const IndexPair &pair : report.saved) {
            bool found = false;
            ASSERT_FALSE(Error(index.find(model, pair.first, &found)));
            lost += found ? 0 : 1;
        }
        std::string log;
        for (const CapturedLog::Line &line : index.log.lines()) log += line.text + "\n";
        EXPECT_EQ(lost, 0u) << "of " << report.saved.size() << " saved keys; log:\n" << log;
    });
}

// A dry run: how many calls, and where the two resizes lie.
void index_crash_dry_run(IndexCrashReport *dry, uint64_t *calls) {
    CrashDir dir("dunmere-index-dry");
    const std::string directory = dir / "index/";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
        crash::arm({dir.path(), 0, crash::Action::kill, 0});
        const int code = index_crash_workload(directory, fd);
        trelmoor_test::report(fd, "calls " + std::to_string(crash::calls()) + "\n");
        return code;
    });
    ASSERT_TRUE(counted.exited(0)) << counted.output;
    *dry = index_crash_parse(counted.output);
    const size_t at = counted.output.rfind("calls ");
    ASSERT_NE(at, std::string::npos);
    *calls = std::stoull(counted.output.substr(at + 6));
    ASSERT_EQ(dry->resizes.size(), 2u);
    ASSERT_GT(*calls, dry->resizes.back().second);
}

// Cuts while keys are inserted, split, saved, closed and opened again (before the first
// resize): the new index's files keep their names once saved.
TEST(IndexCrash, PowerCutsBeforeAResizeKeepEverySavedEntry) {
    file_initialise();
    IndexCrashReport dry;
    uint64_t calls = 0;
    ASSERT_NO_FATAL_FAILURE(index_crash_dry_run(&dry, &calls));
    crash::Loop loop("index-before-resize");
    for (const crash::Cut &cut : loop.cuts(1, dry.resizes.front().first, 12)) index_crash_once(loop, cut);
    file_finalise();
}

// Every call of both resizes (the grow's splits; the reorder's twin, delete and rename; the
// shrink's merges and cuts; the tree files).
TEST(IndexCrash, PowerCutsWithinAResizeKeepEverySavedEntry) {
    file_initialise();
    IndexCrashReport dry;
    uint64_t calls = 0;
    ASSERT_NO_FATAL_FAILURE(index_crash_dry_run(&dry, &calls));
    crash::Loop loop("index-resize");
    for (const auto &[from, to] : dry.resizes) {
        for (const crash::Cut &cut : loop.cuts(from + 1, to + 1, to + 1 - from)) index_crash_once(loop, cut);
    }
    file_finalise();
}

}  // namespace
}  // namespace dunmere_test
