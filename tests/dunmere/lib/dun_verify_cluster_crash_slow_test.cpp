// A cluster repair under power cuts. A child opens a closed pool whose cluster holds a damaged
// blocklet that has a good copy elsewhere, runs the verify cluster job on it and dies at a file
// call of the check and repair the harness picks, with unsynced writes partly lost and names
// undone unless their directory was synced. The parent opens the pool again: the cluster is
// repaired, or still damaged and then repaired by the next check; the good copy is untouched.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dunmere/lib/dun_verify.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/verify_cluster_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace verify_cluster_test {
namespace {
namespace crash = kestran::test::crash;

// The fixture keeps its pool, and the test its copies, in memory, where syncs cost nothing.
class RepairPowerCut : public VerifyClusterFixture {
protected:
    void open_at(const std::string &directory) {
        root = directory + "/";
        ASSERT_NO_FATAL_FAILURE(open_after_damage());
    }
    // Runs the verify cluster job to its end on the fixture's pool; its error.
    errstack_t *check(uint32_t cluster) {
        errstack_t *error = nullptr;
        dun_verify_cluster_t *item = dun_verify_cluster_create_on_pool(cluster, DUN_VERIFY_CLUSTER, pool, &error);
        dun_verify_cluster_execute(item, log.get());
        dun_verify_cluster_destroy(item, log.get());
        return error;
    }
    // In the child: opens the pool at `directory`, arms the plan and checks the cluster.
    static int check_under(const std::string &directory, const crash::Plan &plan, uint32_t cluster) {
        dunmere_test::CapturedLog own;
        dun_dunmere_t *opened = nullptr;
        if (errstack_t *error = dun_pool_open((directory + "/").c_str(), own.get(), &opened, nullptr)) {
            es_destroy(error);
            return 2;
        }
        crash::arm(plan);
        errstack_t *checked = nullptr;
        dun_verify_cluster_t *item = dun_verify_cluster_create_on_pool(cluster, DUN_VERIFY_CLUSTER, opened, &checked);
        dun_verify_cluster_execute(item, own.get());
        dun_verify_cluster_destroy(item, own.get());
        errstack_t *closed = dun_dunmere_close(opened, true, own.get());
        dun_dunmere_destroy(opened);
        const int code = checked != nullptr || closed != nullptr ? 4 : 0;
        for (errstack_t *e : {checked, closed})
            if (e != nullptr) es_destroy(e);
        return code;
    }
};

TEST_F(RepairPowerCut, TheClusterIsRepairedOrStillRepairableAndTheCopyIsIntact) {
    ASSERT_NO_FATAL_FAILURE(store_fixture());
    const uint32_t damaged = repairable_copy_cluster();
    std::set<uint32_t> originals;
    for (uint32_t c : distinct_clusters(original_)) originals.insert(c);
    const kestran::test::TempDir cuts("verify-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(damage_offline({damaged}));
    ASSERT_NO_FATAL_FAILURE(close_pool_for_damage());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    uint64_t calls = 0;
    {
        const std::string counted_dir = cuts / "counted";
        std::filesystem::copy(template_dir, counted_dir, std::filesystem::copy_options::recursive);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child([&](int fd) {
            const int code = check_under(counted_dir, {counted_dir, 0, crash::Action::kill, 0}, damaged);
            trelmoor_test::report(fd, std::to_string(crash::calls()));
            return code;
        });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        calls = std::stoull(counted.output);
        ASSERT_GT(calls, 3u);
        kestran::test::remove_tree(counted_dir + ".undo");
        kestran::test::remove_tree(counted_dir);
    }
    // Two calls and the last one.
    crash::Loop loop("verify-cluster");
    std::vector<crash::Cut> all = loop.cuts(calls - 1, 2);
    for (const crash::Cut &last : loop.cuts(calls, calls, 1)) all.push_back(last);
    for (const crash::Cut &cut : all) {
        const std::string cut_dir = cuts / ("k" + std::to_string(cut.at) + "-" + std::to_string(cut.seed));
        std::filesystem::copy(template_dir, cut_dir, std::filesystem::copy_options::recursive);
        trelmoor_test::Child worker(
            [&](int) { return check_under(cut_dir, {cut_dir, cut.at, crash::Action::kill, cut.seed}, damaged); });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(cut_dir + ".undo");
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            ASSERT_NO_FATAL_FAILURE(open_at(cut_dir));
            Error repaired(check(damaged));
            EXPECT_FALSE(repaired) << repaired.text();
            EXPECT_EQ(corrupt_count(damaged), 0);
            for (uint32_t c : originals) {
                Error intact(check(c));
                EXPECT_FALSE(intact) << "cluster " << c << ": " << intact.text();
            }
            ASSERT_NO_FATAL_FAILURE(close_pool_for_damage());
        });
        kestran::test::remove_tree(cut_dir);
    }
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_at(dir / "pool"));
}

}  // namespace
}  // namespace verify_cluster_test
