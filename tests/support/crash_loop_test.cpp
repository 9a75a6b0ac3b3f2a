// The crash loops' cuts and their checks in a child: what a check reports comes back named by
// its loop, call and seed, an abort ends only the child, counts come back, and a sample covers
// distinct calls of its stretch.
#include "tests/support/crash_loop.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/child_process.h"

namespace kestran::test {
namespace {

// The probe program's checks: each failure is reported once, named by loop, call and seed; an
// abort, an exit or an assertion ends only its check's child; the loop goes on and counts.
TEST(CrashLoop, ACheckFailsAbortsOrCountsInItsChildAndTheLoopGoesOn) {
    const trelmoor_test::ChildResult ran = trelmoor_test::run_in_child([](int report) {
        dup2(report, 1);
        dup2(report, 2);
        const char *argv[] = {KESTRAN_CRASH_LOOP_PROBE, nullptr};
        execv(argv[0], const_cast<char **>(argv));
        return 127;
    });
    EXPECT_TRUE(ran.exited(1)) << ran.output;
    const std::string where = "crash loop probe, cut at call 7, seed 1234 (KESTRAN_CRASH_REPLAY=probe:7:1234): ";
    for (const std::string &expected :
         {where + "Expected equality of these values", std::string("an expectation in the check"),
          where + "the check died of signal 6", std::string("what the engine said before it aborted"),
          where + "the check exited with 3", std::string("an assertion in the check"),
          std::string("tallied 3, failed 4"), std::string("crash loop probe: 6 cuts")}) {
        EXPECT_NE(ran.output.find(expected), std::string::npos) << expected << " in\n" << ran.output;
    }
    EXPECT_EQ(ran.output.find("never here"), std::string::npos) << ran.output;
}

TEST(CrashLoop, ASampleTakesDistinctCallsOfItsStretchOrEveryCallWithSeveralSeeds) {
    if (crash::loop_mode().exhaustive != 0 || crash::loop_mode().replay || crash::loop_mode().shards != 1) {
        // The switches make every loop exhaustive, replayed or shared: what a sample is does not apply.
        return;
    }
    crash::Loop loop("sampling");
    std::set<uint64_t> calls;
    for (const crash::Cut &cut : loop.cuts(11, 60, 12, "w1")) {
        EXPECT_TRUE(cut.at >= 11 && cut.at <= 60) << cut.at;
        EXPECT_TRUE(calls.insert(cut.at).second) << cut.at;
        EXPECT_EQ(cut.loop, "sampling/w1");
    }
    EXPECT_EQ(calls.size(), 12u);
    std::multiset<uint64_t> every;
    std::set<uint64_t> seeds;
    for (const crash::Cut &cut : loop.cuts(5, 15)) {
        every.insert(cut.at);
        seeds.insert(cut.seed);
    }
    EXPECT_EQ(every.size(), 15u);
    for (uint64_t at = 1; at <= 5; ++at) EXPECT_EQ(every.count(at), 3u) << at;
    EXPECT_EQ(seeds.size(), 15u);
}

}  // namespace
}  // namespace kestran::test
