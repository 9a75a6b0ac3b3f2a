// tests/support/crash_loop.h: which cuts a crash loop makes, and its checks after each cut run
// in a child of their own. Every power-cut loop draws its cuts here, so one switch makes all of
// them exhaustive and a failure names the same things everywhere.
//
// A plain run makes a sample: the calls and the seeds are drawn from a run seed that differs
// from run to run and is printed, so successive runs cover other cuts. With
//   KESTRAN_CRASH_EXHAUSTIVE=N    every call of every stretch is cut, with N seeds each;
//   KESTRAN_CRASH_RUN_SEED=R      the run seed is R (a failing sample is drawn again);
//   KESTRAN_CRASH_REPLAY=L:K:S    only loop L runs, and only its cut at call K with seed S (every
//                                 other loop makes no cut): what a failure prints;
//   KESTRAN_CRASH_SHARD=I/M       only every M-th cut from the I-th (0-based) runs, so that M
//                                 processes share an exhaustive run.
//
// The check after a cut runs in a forked child. Its GoogleTest failures come back to the test
// as failures naming the loop, the call cut and the seed; an abort, another signal, an exit or
// a hang in the check ends only the child, and is reported the same way with the end of what
// the child wrote to stderr. The loop goes on with its next cut.
//
// In outline:
//   crash::Loop loop("header log, low space");
//   const uint64_t calls = <count the workload's calls in a dry run>;
//   for (const crash::Cut &cut : loop.cuts(calls, 12)) {
//       <prepare>;
//       const trelmoor_test::ChildResult ended = crash::cut_child(dir, cut, <workload>);
//       loop.check(cut, [&] { <reopen and check, with ASSERT_* and EXPECT_*> });
//   }
// A loop whose workload takes a seed of its own labels each workload's cuts
// (loop.cuts(calls, 1, "w" + std::to_string(seed))); the label becomes part of the loop's name.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/crash_harness.h"

namespace kestran::test::crash {

inline constexpr const char *kEnvExhaustive = "KESTRAN_CRASH_EXHAUSTIVE";
inline constexpr const char *kEnvRunSeed = "KESTRAN_CRASH_RUN_SEED";
inline constexpr const char *kEnvReplay = "KESTRAN_CRASH_REPLAY";
inline constexpr const char *kEnvShard = "KESTRAN_CRASH_SHARD";

// One cut: the counted file call the power fails at, and the seed that decides what of the
// unsynced state the cut keeps.
struct Cut {
    uint64_t at = 0;
    uint64_t seed = 0;
    std::string loop;   // the loop's name, with the workload's label
};

// How the cuts are chosen, from the environment; read once per process.
struct LoopMode {
    uint64_t exhaustive = 0;   // seeds per call; 0 for a sample
    uint64_t run_seed = 0;
    bool replay = false;
    std::string replay_loop;
    uint64_t replay_at = 0;
    uint64_t replay_seed = 0;
    uint64_t shard = 0;
    uint64_t shards = 1;
};
const LoopMode &loop_mode();

class Loop {
public:
    explicit Loop(std::string name);
    ~Loop();   // prints and records the loop's counts
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // The cuts at the calls first..last of one workload: every call with N seeds each when the
    // loop runs exhaustively; otherwise `sample` distinct calls of the stretch, each with a seed
    // of its own. A sample at least as large as the stretch cuts every call with sample / calls
    // seeds each, and an exhaustive run never gives a call fewer. `label` names the workload
    // when a loop runs several.
    std::vector<Cut> cuts(uint64_t first, uint64_t last, uint64_t sample, const std::string &label = "");
    std::vector<Cut> cuts(uint64_t calls, uint64_t sample, const std::string &label = "") {
        return cuts(1, calls, sample, label);
    }

    // Runs `check` in a child and reports what failed there as failures of this cut. True when
    // the check passed.
    bool check(const Cut &cut, const std::function<void()> &check);

    // In a check: counts an outcome of the cut (what it found, not a failure). The counts come
    // back from the child and are printed with the loop's.
    void tally(const std::string &outcome, uint64_t n = 1);
    uint64_t tallied(const std::string &outcome) const;

    bool exhaustive() const { return loop_mode().exhaustive != 0; }
    uint64_t failed() const { return failed_; }

private:
    std::string name_;
    std::mt19937_64 random_;
    uint64_t drawn_ = 0;     // cuts drawn so far, for the shards
    uint64_t calls_ = 0;     // the calls of the stretches, added up
    uint64_t checked_ = 0;
    uint64_t failed_ = 0;
    std::vector<std::string> failures_;   // the replays of the failed cuts
    std::map<std::string, uint64_t> tallies_;
    double seconds_ = 0;
};

// The workload in a forked child armed to die at the cut (watching `directory`): what it
// reported on its report descriptor, and how it ended.
inline trelmoor_test::ChildResult cut_child(const std::string &directory, const Cut &cut,
                                            const std::function<int(int report)> &workload) {
    trelmoor_test::Child worker([&](int report) {
        arm({directory, cut.at, Action::kill, cut.seed});
        return workload(report);
    });
    return worker.finish();
}

}  // namespace kestran::test::crash
