// A test program for the crash loops' own test (crash_loop_test.cpp): its one test runs checks
// that fail, abort, exit and count, and prints what the loop counted. It fails by design.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/crash_loop.h"

namespace {

namespace crash = kestran::test::crash;

TEST(CrashLoopProbe, ChecksThatFail) {
    crash::Loop loop("probe");
    const crash::Cut cut{7, 1234, "probe"};
    loop.check(cut, [] { EXPECT_EQ(1, 2) << "an expectation in the check"; });
    loop.check(cut, [] {
        fprintf(stderr, "what the engine said before it aborted\n");
        abort();
    });
    loop.check(cut, [] { _exit(3); });
    loop.check(cut, [] {
        ASSERT_TRUE(false) << "an assertion in the check";
        fprintf(stderr, "never here\n");
        abort();
    });
    loop.check(cut, [&] { loop.tally("seen", 2); });
    loop.check(cut, [&] { loop.tally("seen"); });
    printf("tallied %llu, failed %llu\n", static_cast<unsigned long long>(loop.tallied("seen")),
           static_cast<unsigned long long>(loop.failed()));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
