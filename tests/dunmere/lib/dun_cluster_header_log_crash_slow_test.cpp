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

#include "dunmere/lib/dun_cluster_body_tree.h"
#include "dunmere/lib/dun_cluster_header_log.h"
#include "dunmere/lib/dun_states.h"
#include "lib_trelmoor_c/file.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/header_log_cut_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"

namespace cluster_header_log_crash_test {
namespace {

using dunmere_test::CrashDir;
using dunmere_test::Error;
namespace crash = kestran::test::crash;
using header_log_cut::Space;

constexpr uint32_t kChlClusters = 40;
constexpr int kChlRounds = 6;
constexpr uint64_t kChlCuts = 12;

std::string chl_crash_pool(const CrashDir &dir) { return dir / "pool/"; }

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
    dunmere_test::Settings settings = header_log_cut::settings_for(space, true, 0);
    settings = header_log_cut::settings_for(space, true, dun_cluster_header_log_entry_size(settings.get(), states));
    ASSERT_FALSE(Error(dun_cluster_header_log_create(nullptr, settings.get(), states, nullptr, pool.c_str())));
    ASSERT_FALSE(Error(dun_states_write_file(states, nullptr, nullptr, (pool + "admin/states.dat").c_str(), true)));
    dun_states_destroy(states);
    errstack_t *error = nullptr;
    header_log_cut::Pool opened(pool, space, true, false, nullptr, &error);
    ASSERT_FALSE(Error(error));
    std::vector<uint32_t> all;
    for (uint32_t c = 1; c <= kChlClusters; ++c) all.push_back(c);
    ASSERT_FALSE(Error(opened.commit(all, 1)));
    if (space == Space::critical) {
        std::vector<uint32_t> upper, middle;
        for (uint32_t c = 21; c <= 40; ++c) upper.push_back(c);
        for (uint32_t c = 21; c <= 30; ++c) middle.push_back(c);
        ASSERT_FALSE(Error(opened.commit(upper, 2)));
        ASSERT_FALSE(Error(opened.commit(middle, 3)));
    }
}

// The child: opens (the critical run moves entries here), then appends rounds of batches.
// "D c g" once generation g of cluster c is durable.
int chl_crash_workload(const CrashDir &dir, Space space, int fd) {
    errstack_t *error = nullptr;
    header_log_cut::Pool opened(chl_crash_pool(dir), space, false, false, nullptr, &error);
    if (error != nullptr) return chl_crash_fail(fd, "open", error);
    for (int round = 0; round < kChlRounds; ++round) {
        // Higher numbers again and again, so the lower ones wait at the head to be rewritten.
        std::vector<uint32_t> batch;
        const uint32_t first = 21 + static_cast<uint32_t>(round % 4) * 5;
        for (uint32_t c = first; c < first + 5; ++c) batch.push_back(c);
        const uint64_t g = 10 + static_cast<uint64_t>(round);
        if ((error = opened.commit(batch, g)) != nullptr) return chl_crash_fail(fd, "commit", error);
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
    header_log_cut::Pool opened(chl_crash_pool(dir), space, false, true, log.get(), &error);
    ASSERT_FALSE(Error(error));
    header_log_cut::check_opened(opened, log.get(), durable);
}

// Counts the workload's file calls once, then cuts the power at a sample of them (at each of
// them with several seeds when the loops run exhaustively).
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
    crash::Loop loop(name);
    for (const crash::Cut &cut : loop.cuts(calls, kChlCuts)) {
        CrashDir dir(name);
        chl_crash_make_pool(dir, space);
        if (::testing::Test::HasFatalFailure()) return;
        const trelmoor_test::ChildResult ended =
            crash::cut_child(dir.path(), cut, [&](int fd) { return chl_crash_workload(dir, space, fd); });
        loop.check(cut, [&] {
            // The read-ahead's timing moves the rewrites between pieces, so a run may end before
            // its k-th call.
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << "status " << ended.status << "\n" << ended.output;
            chl_crash_check(dir, space, ended.output);
        });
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
