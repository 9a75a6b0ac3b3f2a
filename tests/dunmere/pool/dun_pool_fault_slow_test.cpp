// tests/dunmere/pool/dun_pool_fault_slow_test.cpp: the pool's open and close beside other
// processes, after a kill, and with failing file calls.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dunmere/lib/dun_states.h"
#include "dunmere/lib/dun_statistics.h"
#include "tests/dunmere/pool/dun_pool_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"
#include "tests/support/crash_loop.h"
#include "dunmere/pool/dun_pool_private.h"

namespace pool_test {
namespace {

namespace crash = kestran::test::crash;
using trelmoor_test::Child;

// The calls 1..calls to fail or cut at: every one when there are few, else `most` spread evenly,
// and always the last `tail` ones and one past the end (where nothing fires).
std::vector<uint64_t> pool_test_points(uint64_t calls, uint64_t most, uint64_t tail = 3) {
    std::vector<uint64_t> points;
    const uint64_t first_of_tail = calls > tail ? calls - tail + 1 : 1;
    const uint64_t step = calls > most ? calls / most : 1;
    for (uint64_t at = 1; at < first_of_tail; at += step) points.push_back(at);
    for (uint64_t at = first_of_tail; at <= calls + 1; ++at) points.push_back(at);
    return points;
}

// The cuts of a power-cut loop over calls 1..calls: `most` of them, and always the last `tail`
// ones and one past the end (where nothing fires); every one when the loop runs exhaustively.
std::vector<crash::Cut> pool_test_cuts(crash::Loop &loop, uint64_t calls, uint64_t most, uint64_t tail) {
    const uint64_t first_of_tail = calls > tail ? calls - tail + 1 : 1;
    std::vector<crash::Cut> cuts = loop.cuts(first_of_tail - 1, most);
    for (const crash::Cut &cut : loop.cuts(first_of_tail, calls + 1, calls + 2 - first_of_tail)) cuts.push_back(cut);
    return cuts;
}

// In a child: opens the pool and reports "open", or the failure; NULL on failure.
dun_dunmere_t *pool_test_open_in_child(int report, const std::string &root, log_t *log) {
    dun_dunmere_t *held = nullptr;
    if (errstack_t *error = dun_pool_open(root.c_str(), log, &held, nullptr)) {
        trelmoor_test::report(report, std::string("open failed: ") + es_text(error, 0) + "\n");
        return nullptr;
    }
    trelmoor_test::report(report, "open\n");
    return held;
}

// A child holds the pool open; the parent's open is refused until the child has closed.
TEST_F(PoolTest, SecondOpenBesideAnotherProcessIsRefused) {
    create_pool();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Child child([&](int report) {
        ::close(go[1]);
        dunmere_test::CapturedLog child_log;
        dun_dunmere_t *held = pool_test_open_in_child(report, root, child_log.get());
        if (held == nullptr) return 1;
        char byte;
        if (read(go[0], &byte, 1) != 1) return 2;
        errstack_t *error = dun_dunmere_close(held, true, child_log.get());
        dun_dunmere_destroy(held);
        trelmoor_test::report(report, error == nullptr ? "closed\n" : "close failed\n");
        return error == nullptr ? 0 : 3;
    });
    ::close(go[0]);
    ASSERT_EQ(child.read_line(), "open");
    Error refused(open_pool());
    EXPECT_EQ(refused.code(), 10019) << refused.text();
    EXPECT_EQ(pool, nullptr);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ::close(go[1]);
    EXPECT_EQ(child.read_line(), "closed");
    EXPECT_TRUE(child.finish().exited(0));
    bool unclean = true;
    open_ok(&unclean);
    EXPECT_FALSE(unclean);
}

// kill -9 of a process that holds the pool open: the next open finds the lock file, counts the
// unclean shutdown, sets state 1 and moves the integrity tag; after a clean close the open
// after it is clean again.
TEST_F(PoolTest, KilledHolderMakesTheNextOpenUnclean) {
    create_pool();
    open_ok();
    const int64_t tag = dun_states_get(pool->states, DUN_STATES_INTEGRITY_TAG);
    const int64_t count = dun_statistics_get(pool->statistics, DUN_STAT_UNCLEAN_SHUTDOWN_COUNT);
    close_pool();
    Child child([&](int report) {
        dunmere_test::CapturedLog child_log;
        if (pool_test_open_in_child(report, root, child_log.get()) == nullptr) return 1;
        for (;;) pause();
    });
    ASSERT_EQ(child.read_line(), "open");
    kill(child.pid(), SIGKILL);
    EXPECT_TRUE(child.finish().signalled(SIGKILL));

    // An open that fails first keeps the lock file it found: the shutdown stays unclean.
    const std::string settings = root + "admin/settings.dat";
    ASSERT_EQ(rename(settings.c_str(), (settings + ".aside").c_str()), 0);
    Error failed(open_pool());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(path_exists(root + "admin/file_lock.txt"));
    ASSERT_EQ(rename((settings + ".aside").c_str(), settings.c_str()), 0);
    bool unclean = false;
    open_ok(&unclean);
    EXPECT_TRUE(unclean);
    EXPECT_TRUE(log.has("The Dunmere was uncleanly shut down."));
    EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_UNCLEAN_SHUTDOWN), 1);
    EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_INTEGRITY_TAG), tag + 1);
    EXPECT_EQ(dun_statistics_get(pool->statistics, DUN_STAT_UNCLEAN_SHUTDOWN_COUNT), count + 1);
    EXPECT_TRUE(dun_integrity_is_checking(pool->integrity));
    close_pool();
    open_ok(&unclean);
    EXPECT_FALSE(unclean);
    EXPECT_EQ(dun_statistics_get(pool->statistics, DUN_STAT_UNCLEAN_SHUTDOWN_COUNT), count + 1);
}

// An open that fails at each of its file-changing calls (EIO once): nothing stays locked or
// running, and the next open works.
TEST_F(PoolTest, OpenFailingAtEachWriteUndoesItself) {
    create_pool();
    crash::arm(crash::Plan{dir.path(), 0, crash::Action::fail_eio, 1});
    open_ok();
    const uint64_t calls = crash::calls();
    crash::disarm();
    close_pool();
    ASSERT_GT(calls, 0u);
    for (uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE(at);
        crash::arm(crash::Plan{dir.path(), at, crash::Action::fail_eio, at});
        Error first(open_pool());
        crash::disarm();
        if (first) {
            EXPECT_EQ(pool, nullptr);
        } else {
            close_pool();
        }
        open_ok();
        close_pool();
    }
}

// A close whose file calls fail (EIO from the k-th on, at points spread over the close): the
// first error is kept with "Error
// closing the Dunmere." on top, the later steps still run (the lock is let go), and the pool
// opens afterwards.
TEST_F(PoolTest, CloseFailuresKeepTheFirstErrorAndRunTheLaterSteps) {
    create_pool();
    open_ok();
    crash::arm(crash::Plan{dir.path(), 0, crash::Action::fail_eio, 1});
    close_pool();
    const uint64_t calls = crash::calls();
    crash::disarm();
    ASSERT_GT(calls, 0u);
    for (uint64_t at : pool_test_points(calls, 12)) {
        SCOPED_TRACE(at);
        open_ok();
        crash::arm(crash::Plan{dir.path(), at, crash::Action::fail_eio_from, at});
        Error error(close_with_error());
        crash::disarm();
        if (error) {
            const std::vector<std::string> entries = error.entries();
            EXPECT_EQ(entries.back(), "Error closing the Dunmere.") << error.text();
        }
        // Whatever failed, the lock went with the process's descriptor: another open works.
        open_ok();
        close_pool();
    }
}

// A power cut right after a clean close loses nothing of it: the removal of the lock file is
// durable (the next open is clean) and the statistics file is whole (not reset).
TEST_F(PoolTest, PowerCutAfterACleanCloseLeavesACleanPool) {
    create_pool();
    const std::string undo_log = dir / "undo.log";
    // The cut falls after the close's last call; only its seed differs.
    crash::Loop loop("after-clean-close");
    for (const crash::Cut &cut : loop.cuts(1, 1, 4)) {
        const int64_t count = 100 + static_cast<int64_t>(cut.seed % 1000);
        Child child([&](int report) {
            dunmere_test::CapturedLog child_log;
            dun_dunmere_t *held = pool_test_open_in_child(report, root, child_log.get());
            if (held == nullptr) return 1;
            crash::arm(crash::Plan{dir.path() + "/pool", 0, crash::Action::kill, cut.seed}, undo_log);
            dun_statistics_set(held->statistics, child_log.get(), DUN_STAT_UNCLEAN_SHUTDOWN_COUNT, count);
            errstack_t *error = dun_dunmere_close(held, true, child_log.get());
            dun_dunmere_destroy(held);
            return error == nullptr ? 0 : 2;
        });
        const std::string opened = child.read_line();
        const trelmoor_test::ChildResult ended = child.finish();
        const int64_t calls = crash::power_cut(undo_log, cut.seed);
        loop.check(cut, [&] {
            ASSERT_EQ(opened, "open");
            ASSERT_TRUE(ended.exited(0));
            ASSERT_GT(calls, 0);
            bool unclean = true;
            open_ok(&unclean);
            EXPECT_FALSE(unclean);
            EXPECT_FALSE(log.has("Statistics file checksum mismatch. Resetting statistics..."));
            EXPECT_EQ(dun_statistics_get(pool->statistics, DUN_STAT_UNCLEAN_SHUTDOWN_COUNT), count);
            close_pool();
        });
    }
}

// A power cut during a close: the next open is unclean, or it finds the states the close wrote.
TEST_F(PoolTest, KillDuringCloseLeavesTheStatesOrAnUncleanShutdown) {
    create_pool();
    open_ok();
    dun_states_set(pool->states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER, 777);
    crash::arm(crash::Plan{dir.path(), 0, crash::Action::kill, 1});
    close_pool();
    const uint64_t calls = crash::calls();
    crash::disarm();
    ASSERT_GT(calls, 0u);
    // The states, the lock file and the statistics are the close's last calls.
    crash::Loop loop("kill-during-close");
    for (const crash::Cut &cut : pool_test_cuts(loop, calls, 1, 7)) {
        const int64_t sequence = 1000 + static_cast<int64_t>(cut.at);
        Child child([&](int report) {
            dunmere_test::CapturedLog child_log;
            dun_dunmere_t *held = pool_test_open_in_child(report, root, child_log.get());
            if (held == nullptr) return 1;
            dun_states_set(held->states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER, sequence);
            crash::arm(crash::Plan{dir.path(), cut.at, crash::Action::kill, cut.seed});
            errstack_t *error = dun_dunmere_close(held, true, child_log.get());
            dun_dunmere_destroy(held);
            return error == nullptr ? 0 : 2;
        });
        const std::string opened = child.read_line();
        const auto result = child.finish();
        loop.check(cut, [&] {
            ASSERT_EQ(opened, "open");
            EXPECT_TRUE(result.signalled(SIGKILL) || result.exited(0));
            bool unclean = false;
            open_ok(&unclean);
            if (!unclean) {
                EXPECT_EQ(dun_states_get(pool->states, DUN_STATES_LAST_BLOB_SEQUENCE_NUMBER), sequence);
            }
            close_pool();
        });
    }
}

// A power cut at each file call of a create leaves no pool or a whole one that opens.
TEST_F(PoolTest, KillDuringCreateLeavesNoPoolOrAWholeOne) {
    crash::arm(crash::Plan{dir.path(), 0, crash::Action::kill, 1});
    create_pool();
    const uint64_t calls = crash::calls();
    crash::disarm();
    ASSERT_GT(calls, 0u);
    ASSERT_FALSE(Error(dun_pool_remove_tree(dir / "pool")));
    // The last calls are the rename and the parent's sync; one past the end the create completes.
    crash::Loop loop("kill-during-create");
    for (const crash::Cut &cut : pool_test_cuts(loop, calls, 20, 3)) {
        // What the last cut left under the temporary name is no pool; it goes before the next run
        // so that the runs count the same calls.
        ASSERT_FALSE(Error(dun_pool_remove_tree(dir / "pool.creating")));
        Child child([&](int) {
            dunmere_test::CapturedLog child_log;
            crash::arm(crash::Plan{dir.path(), cut.at, crash::Action::kill, cut.seed});
            errstack_t *error = dun_pool_create(root.c_str(), nullptr, child_log.get());
            return error == nullptr ? 0 : 1;
        });
        const auto result = child.finish();
        loop.check(cut, [&] {
            EXPECT_TRUE(result.signalled(SIGKILL) || result.exited(0));
            if (result.exited(0)) {
                EXPECT_TRUE(path_exists(root));
            }
            if (path_exists(root)) {
                loop.tally("whole");
                open_ok();
                close_pool();
                ASSERT_FALSE(Error(dun_pool_remove_tree(dir / "pool")));
            }
        });
    }
    if (!crash::loop_mode().replay) {
        EXPECT_GT(loop.tallied("whole"), 0u);
    }
}

}  // namespace
}  // namespace pool_test
