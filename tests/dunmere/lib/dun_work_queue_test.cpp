// The work queue's throttle rules, built-in job types, and the misuse that ends the process.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_work_queue_test {

using dunmere_test::Error;

struct ThrottleCase {
    uint64_t threads;
    uint64_t percent;
    uint64_t throttled;
    uint64_t elapsed;
    uint64_t pause;
};

// Runs one table row per test. No queue is created here, because both throttle functions work from
// plain numbers.
class WorkQueueThrottle : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(WorkQueueThrottle, WorkersAndPause) {
    const ThrottleCase &c = GetParam();
    // The expected count is the thread share rounded up, so any nonzero percentage leaves at least
    // one worker running: 4 threads at 30 % is 1.2, giving 2, and 1 thread at 1 % still gives 1.
    EXPECT_EQ(dun_work_queue_throttled_count(c.threads, c.percent), c.throttled);
    // The pause is scaled by a division by the percentage, so a row with 0 % checks only the count
    // and its pause value is not used.
    if (c.percent != 0) {
        EXPECT_EQ(dun_work_queue_pause(c.threads, c.throttled, c.percent, c.elapsed), c.pause);
    }
}

// The pause stretches a slice until its share of time matches the percentage. In the first row 2
// of 4 threads are 50 % where 30 % is wanted, so 300 * (50 - 30) / 30 = 200. In the last row 3 of
// 7 round to 43 %, and 70 * 3 / 40 = 5.25 is cut to 5.
INSTANTIATE_TEST_SUITE_P(Table, WorkQueueThrottle,
                         ::testing::Values(ThrottleCase{4, 30, 2, 300, 200},   // 50 % of the threads run
                                           ThrottleCase{4, 100, 4, 300, 0}, ThrottleCase{4, 0, 0, 0, 0},
                                           ThrottleCase{1, 50, 1, 100, 100}, ThrottleCase{1, 1, 1, 10, 990},
                                           ThrottleCase{3, 50, 2, 100, 34},   // 67 % run: (67 - 50) / 50
                                           ThrottleCase{8, 25, 2, 7, 0}, ThrottleCase{7, 40, 3, 70, 5}));

uint32_t probe_execute(void *, log_t *) { return DUN_WORK_STATUS_COMPLETED; }
// Nonzero means the two jobs differ, zero in probe_same means they are duplicates. Neither
// function looks at its pointers, so a test picks the outcome by picking the function.
int probe_compare(void *, void *) { return 1; }
int probe_same(void *, void *) { return 0; }
void probe_merge(void *, void *) {}
void probe_progress(void *, uint64_t *, uint64_t *) {}
// Shared by all tests in the process, so a test that checks it sets it to 0 first. The probe
// callbacks must not dereference their data: jobs still queued at TearDown hold addresses of
// locals of a test body that has already ended.
int g_probe_finished = 0;
void probe_finish(void *, log_t *) { g_probe_finished++; }

class WorkQueueSuspended : public ::testing::Test {
protected:
    // Throttled to 0 %: jobs stay queued.
    void SetUp() override {
        style_ = GTEST_FLAG_GET(death_test_style);
        // In this style the child process starts the test binary again and runs the test up to the
        // death statement, instead of continuing from a fork that would lack the worker threads.
        // The flag is global, so the old value is kept for TearDown.
        GTEST_FLAG_SET(death_test_style, "threadsafe");   // the workers run already
        // Must be set before the queue is created, so that no worker can take a job before the
        // throttle applies.
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, 0);
        ASSERT_FALSE(Error(dun_work_queue_create(settings_.get(), nullptr, nullptr, &queue_)));
    }
    void TearDown() override {
        // Terminating has to come first, since destroying a queue that is still active ends the
        // process.
        dun_work_queue_terminate(queue_, nullptr);
        dun_work_queue_destroy(queue_);
        // The callbacks are registered for the whole process, not for one queue. Clearing them
        // keeps the test that expects VC to have none independent of the order the tests run in.
        dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_VC, nullptr);
        GTEST_FLAG_SET(death_test_style, style_);
    }
    uint64_t add_probe(void *data, const char *type = "PROBE", dun_work_compare_fn compare = probe_compare) {
        return dun_work_queue_add_custom(queue_, type, "probe", DUN_WORK_PRIORITY_NORMAL, data, probe_execute, compare,
                                         probe_merge, probe_progress, probe_finish, 0, nullptr);
    }

    dunmere_test::Settings settings_ = dunmere_test::new_settings();
    dun_work_queue_t *queue_ = nullptr;
    std::string style_;
};

TEST_F(WorkQueueSuspended, MisuseEndsTheProcess) {
    int data = 0;
    add_probe(&data);
    // The compare function says the jobs differ, so it is the repeated data pointer itself that is
    // refused, not a duplicate found by comparing.
    EXPECT_DEATH(add_probe(&data), "Same handle is passed into the work queue\\.");
    EXPECT_DEATH(dun_work_queue_add(queue_, DUN_WORK_TYPE_VC, nullptr, 0, nullptr, 0, nullptr),
                 "No callbacks for work type VC\\.");
    EXPECT_DEATH(dun_work_queue_add(queue_, DUN_WORK_TYPE_CUSTOM, nullptr, 0, nullptr, 0, nullptr),
                 "Custom type required iff type is custom\\.");
    // Only the compare callback is null here, which shows that one absent callback is enough.
    EXPECT_DEATH(dun_work_queue_add_custom(queue_, "PROBE", "probe", 0, nullptr, probe_execute, nullptr, probe_merge,
                                           probe_progress, probe_finish, 0, nullptr),
                 "Callback function for custom work entry is NULL\\.");
    // Real job numbers start at 1, and 0 is what adding to a terminated queue returns.
    EXPECT_DEATH(dun_work_queue_wait(queue_, 0), "Invalid job number\\.");
    EXPECT_DEATH(dun_work_queue_destroy(queue_), "Attempt to destroy active work queue\\.");
}

TEST_F(WorkQueueSuspended, CancelFinishesAQueuedJobAtOnce) {
    g_probe_finished = 0;
    int data = 0;
    const uint64_t number = add_probe(&data);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 1u);
    // No worker runs at 0 %, so the cancelling call itself has to finish and remove the job.
    dun_work_queue_cancel(queue_, number, nullptr);
    EXPECT_EQ(g_probe_finished, 1);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 0u);
    dun_work_queue_wait(queue_, number);   // gone: returns at once
}

// Built-in types take the callbacks their module set, and their default description.
TEST_F(WorkQueueSuspended, BuiltInTypesUseTheirModulesCallbacks) {
    g_probe_finished = 0;
    // Static storage keeps the table alive after the test body ends, because the job is still
    // queued when TearDown terminates the queue.
    static const dun_work_callbacks_t callbacks = {probe_execute, probe_same, probe_merge, probe_progress,
                                                   probe_finish};
    dun_work_queue_set_type_callbacks(DUN_WORK_TYPE_VC, &callbacks);
    int first = 0, second = 0;
    const uint64_t number = dun_work_queue_add(queue_, DUN_WORK_TYPE_VC, nullptr, DUN_WORK_PRIORITY_HIGH, &first, 0,
                                               nullptr);
    // probe_same reports a duplicate, so the second add returns the first job's number. The one
    // finish counted below is for the data of the second add, and the first job stays queued.
    EXPECT_EQ(dun_work_queue_add(queue_, DUN_WORK_TYPE_VC, nullptr, DUN_WORK_PRIORITY_HIGH, &second, 0, nullptr),
              number);
    EXPECT_EQ(g_probe_finished, 1);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 1u);
}

// Custom jobs are duplicates only of jobs with the same type string: a job's compare never
// sees another kind of job's data.
TEST_F(WorkQueueSuspended, CustomDuplicatesNeedTheSameTypeString) {
    int first = 0, second = 0, third = 0;
    const uint64_t number = add_probe(&first, "ALPHA", probe_same);
    // probe_same would call any two jobs equal, so only the differing type string can keep this
    // one separate. The third job then merges into the first, which leaves two.
    EXPECT_NE(add_probe(&second, "BETA", probe_same), number);
    EXPECT_EQ(add_probe(&third, "ALPHA", probe_same), number);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 2u);
}

TEST(WorkQueueNames, ForMessages) {
    EXPECT_STREQ(dun_work_type_name(DUN_WORK_TYPE_RCVOL), "RCVOL");
    EXPECT_STREQ(dun_work_priority_name(DUN_WORK_PRIORITY_NORMAL), "Normal");
    EXPECT_STREQ(dun_work_status_name(DUN_WORK_STATUS_WOULD_BLOCK), "WouldBlock");
    EXPECT_DEATH(dun_work_type_name(5), "Unknown work type\\.");
}

}  // namespace dun_work_queue_test
