// The online reference-count verify under power cuts. A child opens a closed pool whose counts
// are wrong, runs the verify to its end, and dies at a file call the harness picks, with
// unsynced writes partly lost and names undone unless their directory was synced. The parent
// opens the pool again and resumes the verify from the phase the states kept: every count then
// equals the recount from the BLOB lists. The kills are spread so that each phase is cut at
// least once; KESTRAN_RCVOL_CUTS asks for more.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "dunmere/lib/dun_rcvol.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "tests/support/tempdir.h"

namespace {

namespace crash = kestran::test::crash;
using verify_blob_test::Error;

class RcvolPowerCut : public verify_blob_test::VerifyBlobFixture {
protected:
    void close_pool() {
        Error closed(dun_dunmere_close(pool, true, log.get()));
        ASSERT_FALSE(closed) << closed.text();
        dun_dunmere_destroy(pool);
        pool = nullptr;
    }
    void open_pool(const std::string &directory) {
        root = directory + "/";
        Error opened(dun_pool_open(root.c_str(), log.get(), &pool, nullptr));
        ASSERT_FALSE(opened) << opened.text();
    }
    // One verify run to its end (the job's finish included).
    // The calls made when the preparation ended, when the rebuild's slices ended and when the
    // finish (the cluster table verify) ended.
    struct Marks {
        uint64_t prepared = 0;
        uint64_t rebuilt = 0;
        uint64_t finished = 0;
    };
    static errstack_t *run_to_end(dun_dunmere_t *opened, log_t *log, Marks *marks) {
        dun_transaction_t *transaction = nullptr;
        if (errstack_t *error = dun_transaction_create(opened, log, &transaction)) return error;
        uint64_t job = 0;
        errstack_t *error = dun_rcvol_run(transaction, log, dun_dunmere_get_statistics(opened), nullptr, true, &job);
        if (marks != nullptr) marks->prepared = crash::calls();
        if (job != 0) {
            dun_work_queue_wait(dun_dunmere_get_work_queue(opened), job);
            if (marks != nullptr) marks->rebuilt = crash::calls();
            error = es_keep_first(error, dun_transaction_wait_operations(transaction, log));
            if (marks != nullptr) marks->finished = crash::calls();
        }
        return es_keep_first(error, dun_transaction_finish(transaction, log));
    }
    // In the child: opens the pool, arms the plan and runs the verify. Reports its marks.
    static int rcvol_under(const std::string &directory, const crash::Plan &plan, int report_fd) {
        verify_blob_test::SharedLog own;
        dun_dunmere_t *opened = nullptr;
        if (errstack_t *error = dun_pool_open((directory + "/").c_str(), own.get(), &opened, nullptr)) {
            es_destroy(error);
            return 2;
        }
        crash::arm(plan);
        Marks marks;
        errstack_t *ran = run_to_end(opened, own.get(), &marks);
        errstack_t *closed = dun_dunmere_close(opened, true, own.get());
        dun_dunmere_destroy(opened);
        if (report_fd >= 0) {
            trelmoor_test::report(report_fd, std::to_string(marks.prepared) + " " + std::to_string(marks.rebuilt) + " " +
                                                 std::to_string(marks.finished));
        }
        const int code = ran != nullptr || closed != nullptr ? 4 : 0;
        for (errstack_t *e : {ran, closed})
            if (e != nullptr) es_destroy(e);
        return code;
    }
};

TEST_F(RcvolPowerCut, ResumedAfterACutInAnyPhaseTheCountsAreRight) {
    store_random(64 << 10, 1, 1);
    store_random(64 << 10, 1, 2);   // every blocklet twice
    store_random(48 << 10, 3, 3);
    store_random(48 << 10, 4, 4);
    delete_blob(3);
    spoil_counts(7);
    const std::map<verify_blob_test::BlockletKey, uint32_t> expected = recount();
    const kestran::test::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    const kestran::test::TempDir cuts("rcvol-cut");
    const std::string template_dir = cuts / "template";
    ASSERT_NO_FATAL_FAILURE(close_pool());
    std::filesystem::copy(dir / "pool", template_dir, std::filesystem::copy_options::recursive);

    // The rebuild runs on the work queue and may start before the preparation's mark is taken:
    // such a run cannot tell the two stretches apart, so the count is taken again.
    Marks marks;
    for (int attempt = 0; attempt < 5 && marks.rebuilt <= marks.prepared; ++attempt) {
        const std::string counted_dir = cuts / ("counted" + std::to_string(attempt));
        std::filesystem::copy(template_dir, counted_dir, std::filesystem::copy_options::recursive);
        const trelmoor_test::ChildResult counted = trelmoor_test::run_in_child(
            [&](int fd) { return rcvol_under(counted_dir, {counted_dir, 0, crash::Action::kill, 0}, fd); });
        ASSERT_TRUE(counted.exited(0)) << counted.output;
        ASSERT_EQ(sscanf(counted.output.c_str(), "%lu %lu %lu", &marks.prepared, &marks.rebuilt, &marks.finished), 3)
            << counted.output;
        kestran::test::remove_tree(counted_dir + ".undo");
        kestran::test::remove_tree(counted_dir);
    }
    ASSERT_GT(marks.prepared, 1u);
    ASSERT_GT(marks.rebuilt, marks.prepared);
    ASSERT_GT(marks.finished, marks.rebuilt);
    // Cuts in each of the three stretches: the preparation, the rebuild's slices and the finish
    // with its cluster table verify.
    const uint64_t bounds[] = {1, marks.prepared + 1, marks.rebuilt + 1, marks.finished + 1};
    crash::Loop loop("rcvol");
    // One cut: the verify killed at the cut's call, then resumed on the reopened pool. Each
    // check counts the phase its cut found.
    const auto run = [&](const crash::Cut &cut) {
        const std::string cut_dir = cuts / ("k" + std::to_string(cut.at) + "-" + std::to_string(cut.seed));
        std::filesystem::copy(template_dir, cut_dir, std::filesystem::copy_options::recursive);
        trelmoor_test::Child worker(
            [&](int) { return rcvol_under(cut_dir, {cut_dir, cut.at, crash::Action::kill, cut.seed}, -1); });
        const trelmoor_test::ChildResult ended = worker.finish();
        kestran::test::remove_tree(cut_dir + ".undo");
        loop.check(cut, [&] {
            ASSERT_TRUE(ended.signalled(SIGKILL) || ended.exited(0)) << ended.output;
            ASSERT_NO_FATAL_FAILURE(open_pool(cut_dir));
            const auto phase = static_cast<uint32_t>(state(DUN_STATES_RCVOL_PHASE));
            loop.tally(std::string("cut in ") + dun_rcvol_phase_name(phase));
            Error resumed(run_to_end(pool, shared.get(), nullptr));
            EXPECT_FALSE(resumed) << resumed.text() << " after a cut in " << dun_rcvol_phase_name(phase);
            EXPECT_EQ(state(DUN_STATES_RCVOL_PHASE), int64_t{DUN_RCVOL_PHASE_IDLE});
            uint32_t left_marks = 0;
            for (const auto &[key, count] : cluster_counts(&left_marks)) {
                const auto it = expected.find(key);
                EXPECT_EQ(count, it == expected.end() ? 0u : it->second)
                    << "cluster " << key.first << " after a cut in " << dun_rcvol_phase_name(phase);
            }
            EXPECT_EQ(left_marks, 0u);
            close_pool();
        });
        kestran::test::remove_tree(cut_dir);
    };
    for (int stretch = 0; stretch < 3; ++stretch) {
        for (const crash::Cut &cut : loop.cuts(bounds[stretch], bounds[stretch + 1] - 1, 1)) run(cut);
    }
    // The calls of a cut run follow the counted run's only roughly (the slices run on the work
    // queue's threads, and a phase counts once its state is on disk; under load the stretch a
    // phase takes moves): a stretch whose phase no cut found gets more cuts in it, a few at a
    // time, until one finds it.
    const uint32_t stretch_phase[] = {DUN_RCVOL_PHASE_PREPARING, DUN_RCVOL_PHASE_REBUILDING,
                                      DUN_RCVOL_PHASE_VERIFYING_TABLE};
    const auto found = [&](uint32_t phase) {
        return loop.tallied(std::string("cut in ") + dun_rcvol_phase_name(phase)) != 0;
    };
    if (!loop.exhaustive() && !crash::loop_mode().replay) {
        for (int stretch = 0; stretch < 3; ++stretch) {
            for (int round = 0; round < 8 && !found(stretch_phase[stretch]); ++round)
                for (const crash::Cut &cut : loop.cuts(bounds[stretch], bounds[stretch + 1] - 1, 4, "more")) run(cut);
        }
    }
    if (!crash::loop_mode().replay) {
        for (uint32_t phase : stretch_phase) EXPECT_TRUE(found(phase)) << "no cut in " << dun_rcvol_phase_name(phase);
    }
    // The fixture's tear-down closes a pool of its own.
    ASSERT_NO_FATAL_FAILURE(open_pool(dir / "pool"));
}

}  // namespace
