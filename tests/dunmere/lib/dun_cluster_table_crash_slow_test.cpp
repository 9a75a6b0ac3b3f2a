// The cluster table under power cuts. A child makes seeded sets and clears of all six flags
// over three runs, syncing every few changes and reporting each sync. It dies at a file call
// the harness picks. The parent reopens the table: every run not changed since the last
// reported sync reads back exactly as synced; a run changed since reads as one of the states it
// went through after that sync, or (a torn rewrite, runs are rewritten in place) as its fill
// with the verify-needed flag set. The stored counts always match the bits, and nothing asserts.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace {

namespace crash = kestran::test::crash;
using dunmere_test::CrashDir;
using dunmere_test::Error;

constexpr int64_t kCrashBlockSize = 64;            // runs of (64 - 16) * 8 = 384 clusters
constexpr uint32_t kCrashRun = 384;
constexpr uint32_t kCrashClusters = 3 * kCrashRun;
constexpr int kCrashOperations = 240;
constexpr int kCrashSyncEvery = 16;
constexpr uint8_t kCrashFlags[6] = {1, 2, 4, 8, 16, 32};

struct TableCrashOperation {
    uint32_t cluster;
    int flag;   // index into kCrashFlags
    int value;
};

std::vector<TableCrashOperation> crash_operations(uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<TableCrashOperation> operations;
    for (int i = 0; i < kCrashOperations; ++i) {
        // Mostly a few hot clusters per run, so runs are rewritten often.
        const uint32_t run = static_cast<uint32_t>(random() % 3);
        const uint32_t offset = static_cast<uint32_t>(random() % 4 == 0 ? random() % kCrashRun : random() % 8);
        operations.push_back({run * kCrashRun + offset + 1, static_cast<int>(random() % 6),
                              static_cast<int>(random() % 2)});
    }
    return operations;
}

// The bits of one flag over all clusters; new runs hold their fill (corrupt: set).
using TableCrashBits = std::array<std::vector<uint8_t>, 6>;

TableCrashBits crash_initial() {
    TableCrashBits bits;
    for (int f = 0; f < 6; ++f) bits[f].assign(kCrashClusters + 1, kCrashFlags[f] == 16 ? 1 : 0);
    return bits;
}

struct TableCrashPool {
    CrashDir dir{"dunmere-cluster-table-crash"};
    dunmere_test::Settings settings = dunmere_test::new_settings();
    std::unique_ptr<dun_states_t, void (*)(dun_states_t *)> states{dun_states_create(), dun_states_destroy};
    std::string pool = dir.path() + "/";

    TableCrashPool() {
        dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableBlockSize, kCrashBlockSize);
        dun_settings_set_integer(settings.get(), DUN_SETTING_ClusterTableCacheSize_, 2 * (kCrashRun / 8));   // 2 runs
        dun_cluster_table_t *table = nullptr;
        EXPECT_FALSE(Error(dun_cluster_table_open(&table, nullptr, nullptr, pool.c_str(), settings.get(),
                                                  states.get(), true, kCrashClusters)));
        EXPECT_FALSE(Error(dun_cluster_table_sync(table)));
        EXPECT_FALSE(Error(dun_cluster_table_destroy(table)));
    }

    // Reports "S <n>" once the first n operations are synced; "error ..." and 3 on a failure.
    int workload(uint64_t seed, int fd) {
        dun_cluster_table_t *table = nullptr;
        auto fail = [&](errstack_t *error) {
            trelmoor_test::report(fd, std::string("error ") + es_text(error, ES_LAYOUT_LINES) + "\n");
            return 3;
        };
        if (errstack_t *error = dun_cluster_table_open(&table, nullptr, nullptr, pool.c_str(), settings.get(),
                                                       states.get(), true, kCrashClusters)) {
            return fail(error);
        }
        const std::vector<TableCrashOperation> operations = crash_operations(seed);
        for (int i = 0; i < kCrashOperations; ++i) {
            const TableCrashOperation &op = operations[i];
            if (errstack_t *error = dun_cluster_table_set_state(table, op.cluster, kCrashFlags[op.flag], op.value,
                                                                DUN_CLUSTER_TABLE_UPDATE_SILENT)) {
                return fail(error);
            }
            if ((i + 1) % kCrashSyncEvery == 0) {
                if (errstack_t *error = dun_cluster_table_sync(table)) return fail(error);
                trelmoor_test::report(fd, "S " + std::to_string(i + 1) + "\n");
            }
        }
        if (errstack_t *error = dun_cluster_table_destroy(table)) return fail(error);
        return 0;
    }
};

int crash_last_sync(const std::string &output, std::string *error) {
    int synced = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("S ", 0) == 0) synced = std::stoi(line.substr(2));
        if (line.rfind("error", 0) == 0) *error = line;
    }
    return synced;
}

bool crash_run_matches(const TableCrashBits &bits, int f, uint32_t run, const TableCrashBits &read) {
    for (uint32_t c = run * kCrashRun + 1; c <= (run + 1) * kCrashRun; ++c) {
        if (bits[f][c] != read[f][c]) return false;
    }
    return true;
}

void crash_check(TableCrashPool &pool, uint64_t seed, int synced) {
    dun_cluster_table_t *table = nullptr;
    dunmere_test::CapturedLog log;
    Error opened(dun_cluster_table_open(&table, nullptr, log.get(), pool.pool.c_str(), pool.settings.get(),
                                       pool.states.get(), true, kCrashClusters));
    ASSERT_FALSE(opened) << opened.text();
    TableCrashBits read = crash_initial();
    for (uint32_t c = 1; c <= kCrashClusters; ++c) {
        uint8_t flags = 0;
        ASSERT_FALSE(Error(dun_cluster_table_get_flags(table, c, &flags)));
        for (int f = 0; f < 6; ++f) read[f][c] = (flags & kCrashFlags[f]) != 0;
    }
    // The states each run went through from the last sync on.
    const std::vector<TableCrashOperation> operations = crash_operations(seed);
    TableCrashBits model = crash_initial();
    for (int i = 0; i < synced; ++i) model[operations[i].flag][operations[i].cluster] = operations[i].value;
    std::vector<TableCrashBits> since{model};
    std::array<std::array<bool, 3>, 6> touched{};
    for (int i = synced; i < kCrashOperations; ++i) {
        model[operations[i].flag][operations[i].cluster] = operations[i].value;
        touched[operations[i].flag][(operations[i].cluster - 1) / kCrashRun] = true;
        since.push_back(model);
    }
    bool torn = false;
    for (int f = 0; f < 6; ++f) {
        for (uint32_t run = 0; run < 3; ++run) {
            if (!touched[f][run]) {
                EXPECT_TRUE(crash_run_matches(since.front(), f, run, read)) << "flag " << f << " run " << run;
                continue;
            }
            bool matched = false;
            for (const TableCrashBits &state : since) matched = matched || crash_run_matches(state, f, run, read);
            if (!matched) {
                const uint8_t fill = kCrashFlags[f] == 16 ? 1 : 0;
                for (uint32_t c = run * kCrashRun + 1; c <= (run + 1) * kCrashRun; ++c) {
                    ASSERT_EQ(read[f][c], fill) << "flag " << f << " run " << run << " cluster " << c;
                }
                torn = true;
            }
        }
        // The stored counts match the bits: the iterator counts whole runs from them.
        dun_cluster_table_iterator_t *iterator = nullptr;
        ASSERT_FALSE(Error(dun_cluster_table_iterator_create(table, kCrashFlags[f], &iterator)));
        uint32_t counted = 0;
        ASSERT_FALSE(Error(dun_cluster_table_iterator_get_count(iterator, &counted)));
        dun_cluster_table_iterator_destroy(iterator);
        uint32_t set = 0;
        for (uint32_t c = 1; c <= kCrashClusters; ++c) set += read[f][c];
        EXPECT_EQ(counted, set) << "flag " << f;
    }
    if (torn) {
        EXPECT_TRUE(dun_cluster_table_get_verify_needed(table));
    }
    EXPECT_FALSE(Error(dun_cluster_table_destroy(table)));
}

TEST(ClusterTablePowerCut, SyncedRunsReadBackAndChangedRunsReadAStateTheyHad) {
    file_initialise();
    uint64_t calls = 0;
    {
        TableCrashPool pool;
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({pool.dir.path(), 0, crash::Action::kill, 0});
            const int code = pool.workload(1, -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kCrashOperations / kCrashSyncEvery});
    }
    // About thirty cuts over the whole run; each cut's seed also seeds its workload.
    crash::Loop loop("cluster-table");
    for (const crash::Cut &cut : loop.cuts(calls, 30)) {
        TableCrashPool pool;
        const trelmoor_test::ChildResult ended =
            crash::cut_child(pool.dir.path(), cut, [&](int fd) { return pool.workload(cut.seed, fd); });
        loop.check(cut, [&] {
            std::string error;
            const int synced = crash_last_sync(ended.output, &error);
            ASSERT_EQ(error, "");
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            crash_check(pool, cut.seed, synced);
        });
    }
}

}  // namespace
