// The appliance's own work on its pool rests between its runs: a wake ends the rest at once, and a
// wake while the work runs ends the rest that follows, so that a wake is never lost; a stop ends
// the rest for good.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tools/appliance/pool_task.h"
#include "tools/appliance/store_service.h"

namespace appliance {
namespace {

// A task's thread attaches to the foundation library.
class PoolTaskRest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_store_libraries("appliance_tests"); }
    static void TearDownTestSuite() { stop_store_libraries(); }
};

TEST_F(PoolTaskRest, AWakeEndsTheRestNowOrTheNextOneWhileTheWorkRuns) {
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool held = false;   // the work waits while held
    const auto runs_reach = [&](int n) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return runs >= n; });
    };
    PoolTask task;
    task.start([&](PoolTask &self) {
        do {
            std::unique_lock<std::mutex> hold(mutex);
            ++runs;
            changed.notify_all();
            changed.wait(hold, [&] { return !held; });
        } while (self.rest(std::chrono::hours(1)));
    });
    runs_reach(1);
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = true;
    }
    task.wake();   // ends the hour's rest: the second run starts and is held
    runs_reach(2);
    task.wake();   // while it works
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        changed.notify_all();
    }
    runs_reach(3);
    task.stop();
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(runs, 3) << "a stop ended the rest without another run";
}

}  // namespace
}  // namespace appliance
