// Power cuts while the cluster header log appends, rewrites, and moves entries at open: after
// each cut the log opens, every header reported durable reads back at least that generation,
// the index names only entries of their own cluster, and the iterator returns each cluster once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dunmere/lib/dun_cluster.h"
#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_cluster_header_log_private.h"
#include "dunmere/lib/dun_cluster_pool.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"

namespace cluster_header_log_crash_test {
namespace {

using dunmere_test::CrashDir;
using dunmere_test::Error;
namespace crash = kestran::test::crash;

constexpr uint32_t kChlClusters = 40;
constexpr int kChlRounds = 6;
constexpr uint64_t kChlCuts = 12;

enum class Space { ample, low, critical };

// Entries of S bytes; S follows from the small cluster settings.
struct ChlCrashSetup {
    uint64_t minimum, low, critical, ratio;
};

ChlCrashSetup chl_crash_setup(Space space, bool first_session) {
    switch (space) {
    case Space::ample:
        return {64, 16, 4, 150};
    case Space::low:
        return {1, 8, 2, 150};
    case Space::critical:
        // The first session fills the log; the second opens it critically full.
        return first_session ? ChlCrashSetup{1, 2, 1, 200} : ChlCrashSetup{1, 12, 10, 150};
    }
    return {};
}

dunmere_test::Settings chl_crash_settings(Space space, bool first_session, uint64_t entry_size) {
    dunmere_test::Settings settings = dunmere_test::new_settings();
    dun_settings_t *s = settings.get();
    dun_settings_set_integer(s, DUN_SETTING_MinimumBlockletLength, 256);
    dun_settings_set_integer(s, DUN_SETTING_MeanBlockletLength, 1024);
    dun_settings_set_integer(s, DUN_SETTING_MaximumBlockletLength, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterBodySize, 65536);
    dun_settings_set_integer(s, DUN_SETTING_OptimumBlockTransferSize, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderIndexBufferSize, 4096);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderFileCount, 2);
    dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderFileBlocksPerRun, 8);
    if (entry_size != 0) {
        const ChlCrashSetup setup = chl_crash_setup(space, first_session);
        const auto bytes = [&](uint64_t entries) { return static_cast<int64_t>(entries * entry_size); };
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderMinimumCapacity, bytes(setup.minimum));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderLowSpaceThreshold, bytes(setup.low));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderCriticalSpaceThreshold, bytes(setup.critical));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderRatio, static_cast<int64_t>(setup.ratio));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderBufferSize, bytes(8));
        dun_settings_set_integer(s, DUN_SETTING_ClusterHeaderMinReadSize_, bytes(2));
        dun_settings_set_integer(s, DUN_SETTING_RetrieveMaxGapSize, bytes(2));
    }
    return settings;
}

std::string chl_crash_pool(const CrashDir &dir) { return dir / "pool/"; }
std::string chl_crash_states(const CrashDir &dir) { return dir / "pool/admin/states.dat"; }

// The pool's engine pieces, opened from the files.
struct ChlCrashPool {
    dunmere_test::Settings settings;
    dun_states_t *states = dun_states_create();
    dun_cluster_body_tree_t *tree = nullptr;
    dun_cluster_pool_t *clusters = nullptr;
    dun_cluster_header_log_t *chl = nullptr;

    ChlCrashPool(const CrashDir &dir, Space space, bool first_session, log_t *log, errstack_t **error)
        : settings(dunmere_test::new_settings()) {
        *error = dun_states_open(states, log, nullptr, chl_crash_states(dir).c_str(), false);
        if (*error != nullptr) return;
        settings = chl_crash_settings(space, first_session, 0);
        settings = chl_crash_settings(space, first_session,
                                      dun_cluster_header_log_entry_size(settings.get(), states));
        *error = dun_cluster_body_tree_create(&tree, nullptr, log, settings.get(), states, nullptr,
                                              chl_crash_pool(dir).c_str());
        if (*error == nullptr) *error = dun_cluster_pool_create(settings.get(), states, 16, log, &clusters);
        if (*error == nullptr) {
            *error = dun_cluster_header_log_open(tree, clusters, nullptr, log, settings.get(), states, nullptr,
                                                 chl_crash_pool(dir).c_str(), &chl);
        }
    }
    ~ChlCrashPool() {
        if (chl != nullptr) es_destroy_if(dun_cluster_header_log_close(chl, nullptr));
        if (clusters != nullptr) dun_cluster_pool_destroy(clusters, nullptr);
        if (tree != nullptr) es_destroy_if(dun_cluster_body_tree_destroy(tree, nullptr, false));
        dun_states_destroy(states);
    }
    static void es_destroy_if(errstack_t *error) {
        if (error != nullptr) es_destroy(error);
    }

    // Appends generation g of the clusters, syncs the log and index, then the states.
    errstack_t *commit(const CrashDir &dir, const std::vector<uint32_t> &numbers, uint64_t g) {
        std::vector<dun_cluster_header_log_record_t> records;
        for (uint32_t number : numbers) {
            dun_cluster_t *cluster = dun_cluster_pool_get(clusters, number, false);
            dun_cluster_header_set_generation(dun_cluster_get_header(cluster), g);
            records.push_back({number, 0, dun_cluster_header_log_serialise(chl, cluster), 0, 0});
            dun_cluster_pool_put(clusters, cluster);
        }
        errstack_t *error = dun_cluster_header_log_append(chl, nullptr, records.data(), records.size());
        for (auto &record : records) trm_mem_free(record.entry);
        if (error == nullptr) error = dun_cluster_header_log_sync(chl, nullptr, true);
        if (error == nullptr) error = dun_states_write_file(states, nullptr, nullptr, chl_crash_states(dir).c_str(), true);
        return error;
    }
};

int chl_crash_fail(int fd, const char *what, errstack_t *error) {
    if (fd >= 0) trelmoor_test::report(fd, std::string("error ") + what + " " + es_text(error, ES_LAYOUT_LINES) + "\n");
    es_destroy(error);
    return 3;
}

// Before the harness is armed: the pool's files and every cluster at generation 1 (the
// critical run also leaves the log critically full for the next open).
void chl_crash_make_pool(const CrashDir &dir, Space space) {
    const std::string pool = chl_crash_pool(dir);
    for (const char *sub : {"", "admin"}) mkdir((pool + sub).c_str(), 0700);
    ASSERT_FALSE(Error(dun_cluster_body_tree_create_directory(nullptr, nullptr, pool.c_str())));
    dun_states_t *states = dun_states_create();
    dun_states_set(states, DUN_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
    dun_states_set(states, DUN_STATES_INTEGRITY_TAG, 0x1234ABCD);
    dunmere_test::Settings settings = chl_crash_settings(space, true, 0);
    settings = chl_crash_settings(space, true, dun_cluster_header_log_entry_size(settings.get(), states));
    ASSERT_FALSE(Error(dun_cluster_header_log_create(nullptr, settings.get(), states, nullptr, pool.c_str())));
    ASSERT_FALSE(Error(dun_states_write_file(states, nullptr, nullptr, chl_crash_states(dir).c_str(), true)));
    dun_states_destroy(states);
    errstack_t *error = nullptr;
    ChlCrashPool opened(dir, space, true, nullptr, &error);
    ASSERT_FALSE(Error(error));
    std::vector<uint32_t> all;
    for (uint32_t c = 1; c <= kChlClusters; ++c) all.push_back(c);
    ASSERT_FALSE(Error(opened.commit(dir, all, 1)));
    if (space == Space::critical) {
        std::vector<uint32_t> upper, middle;
        for (uint32_t c = 21; c <= 40; ++c) upper.push_back(c);
        for (uint32_t c = 21; c <= 30; ++c) middle.push_back(c);
        ASSERT_FALSE(Error(opened.commit(dir, upper, 2)));
        ASSERT_FALSE(Error(opened.commit(dir, middle, 3)));
    }
}

// The child: opens (the critical run moves entries here), then appends rounds of batches.
// "D c g" once generation g of cluster c is durable.
int chl_crash_workload(const CrashDir &dir, Space space, int fd) {
    errstack_t *error = nullptr;
    ChlCrashPool opened(dir, space, false, nullptr, &error);
    if (error != nullptr) return chl_crash_fail(fd, "open", error);
    for (int round = 0; round < kChlRounds; ++round) {
        // Higher numbers again and again, so the lower ones wait at the head to be rewritten.
        std::vector<uint32_t> batch;
        const uint32_t first = 21 + static_cast<uint32_t>(round % 4) * 5;
        for (uint32_t c = first; c < first + 5; ++c) batch.push_back(c);
        const uint64_t g = 10 + static_cast<uint64_t>(round);
        if ((error = opened.commit(dir, batch, g)) != nullptr) return chl_crash_fail(fd, "commit", error);
        if (fd >= 0) {
            std::string text;
            for (uint32_t c : batch) text += "D " + std::to_string(c) + " " + std::to_string(g) + "\n";
            trelmoor_test::report(fd, text);
        }
    }
    return 0;
}

void chl_crash_check(const CrashDir &dir, Space space, const std::string &output) {
    std::map<uint32_t, uint64_t> durable;
    for (uint32_t c = 1; c <= kChlClusters; ++c) durable[c] = 1;
    if (space == Space::critical) {
        for (uint32_t c = 21; c <= 40; ++c) durable[c] = c <= 30 ? 3 : 2;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        uint64_t c = 0, g = 0;
        words >> kind >> c >> g;
        ASSERT_NE(kind, "error") << line;
        if (kind == "D") durable[static_cast<uint32_t>(c)] = g;
    }
    dunmere_test::CapturedLog log;
    errstack_t *error = nullptr;
    ChlCrashPool opened(dir, space, false, log.get(), &error);
    ASSERT_FALSE(Error(error));
    dun_cluster_header_log_t *chl = opened.chl;
    for (const auto &[number, g] : durable) {
        uint8_t *entry = nullptr;
        uint64_t offset = 0;
        dun_cluster_t *cluster = nullptr;
        ASSERT_FALSE(Error(dun_cluster_header_log_read_entry(chl, log.get(), number, &entry, &offset, &cluster)));
        EXPECT_GE(dun_cluster_get_sequence_number(cluster), g) << "cluster " << number;
        dun_cluster_pool_put(opened.clusters, cluster);
        ASSERT_NE(entry, nullptr) << "cluster " << number;
        dun_cluster_header_log_header_t header{};
        EXPECT_TRUE(dun_cluster_header_log_header_read(entry, &header)) << "cluster " << number;
        EXPECT_EQ(header.cluster, number) << "the index names an entry of another cluster";
        EXPECT_EQ(header.offset, offset);
        trm_mem_free(entry);
    }
    std::set<uint32_t> seen;
    dun_cluster_header_log_iterator_t *iterator = dun_cluster_header_log_iterator_create(chl, 0, false);
    for (uint32_t n = dun_cluster_header_log_iterator_next(iterator); n != 0;
         n = dun_cluster_header_log_iterator_next(iterator)) {
        EXPECT_TRUE(seen.insert(n).second) << "cluster " << n << " returned twice";
    }
    dun_cluster_header_log_iterator_destroy(iterator);
    EXPECT_EQ(seen.size(), durable.size());
    EXPECT_EQ(dun_states_get(opened.states, DUN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET),
              static_cast<int64_t>(chl->tail));
    EXPECT_EQ(dun_states_get(opened.states, DUN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP),
              static_cast<int64_t>(chl->next_time_stamp - 1));
}

// Counts the workload's file calls once, then cuts the power at each of them.
void chl_crash_loop(const char *name, Space space) {
    uint64_t calls = 0;
    {
        CrashDir dir(std::string(name) + "-dry");
        chl_crash_make_pool(dir, space);
        if (::testing::Test::HasFatalFailure()) return;
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            crash::arm({dir.path(), 0, crash::Action::kill, 0});
            const int code = chl_crash_workload(dir, space, -1);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, uint64_t{kChlRounds});
    }
    // At most kChlCuts cuts, spread over the calls from a seeded start, to keep the loop short.
    const uint64_t stride = std::max<uint64_t>(1, calls / kChlCuts);
    for (uint64_t k = 1 + (calls * 7919) % stride; k <= calls; k += stride) {
        const uint64_t seed = k * 104729 + 11;
        SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + " seed " + std::to_string(seed));
        CrashDir dir(name);
        chl_crash_make_pool(dir, space);
        if (::testing::Test::HasFatalFailure()) return;
        trelmoor_test::Child worker([&](int fd) {
            crash::arm({dir.path(), k, crash::Action::kill, seed});
            return chl_crash_workload(dir, space, fd);
        });
        const trelmoor_test::ChildResult ended = worker.finish();
        // The read-ahead's timing moves the rewrites between pieces, so a run may end before its
        // k-th call.
        ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << "status " << ended.status << "\n" << ended.output;
        chl_crash_check(dir, space, ended.output);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
}

class HeaderLogPowerCut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
};

TEST_F(HeaderLogPowerCut, AmpleSpace) { chl_crash_loop("dunmere-chl-ample", Space::ample); }
TEST_F(HeaderLogPowerCut, LowSpaceRewrites) { chl_crash_loop("dunmere-chl-low", Space::low); }
TEST_F(HeaderLogPowerCut, CriticalSpaceMovesAtOpen) { chl_crash_loop("dunmere-chl-critical", Space::critical); }

}  // namespace
}  // namespace cluster_header_log_crash_test
