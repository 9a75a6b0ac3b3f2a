// The work queue with its worker threads: the order jobs run in, duplicates, a blocked job left
// alone, the throttle's suspension and wake-up, cancellation of a running job, termination and
// what a terminated queue does with new jobs. Counts and order are checked, never times.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_work_queue.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/engine_wait_util.h"

namespace dun_work_queue_threaded_test {

using dunmere_test::CapturedLog;
using dunmere_test::eventually;
using dunmere_test::Error;

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    // The gate stays open once opened, so a job that arrives later passes without waiting. The
    // flag changes under the mutex, so a job about to wait cannot miss the notification.
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The arrival is counted before the wait and never taken back, so waiting() tells how many
    // jobs have reached the gate, not how many are held there now. The predicate covers spurious
    // wake-ups and a gate that is already open.
    void pass() {
        std::unique_lock<std::mutex> hold(mutex_);
        waiting_++;
        changed_.wait(hold, [this] { return open_; });
    }
    int waiting() {
        std::lock_guard<std::mutex> hold(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// A job's data: what it does in its slices, and what the queue did with it.
struct Job {
    std::string name;
    std::vector<uint32_t> answers;   // one per slice; Completed after the list
    Gate *gate = nullptr;            // passed at the start of the first slice
    int key = 0;                     // jobs with equal keys are duplicates
    // The counters are atomic because tests read them while workers may still be running the job.
    std::atomic<int> slices{0};
    std::atomic<int> finished{0};
    std::atomic<int> merged{0};
    // Null means the job's slices are not recorded. When set, order_mutex must be set too, as it
    // guards the shared list.
    std::vector<std::string> *order = nullptr;
    std::mutex *order_mutex = nullptr;
    std::thread::id executor;   // the thread of the first slice
    // Neither thread id is atomic, so tests read them only after the queue has terminated.
    std::thread::id finisher;
};

uint32_t job_execute(void *data, log_t *) {
    auto *job = static_cast<Job *>(data);
    // The old value is the index of this slice. With answers {WOULD_BLOCK, CONTINUE}, slices 0 and
    // 1 return those and slice 2 returns Completed, so the job runs three times.
    const int slice = job->slices++;
    if (slice == 0) job->executor = std::this_thread::get_id();
    if (slice == 0 && job->gate != nullptr) job->gate->pass();
    if (job->order != nullptr) {
        std::lock_guard<std::mutex> hold(*job->order_mutex);
        job->order->push_back(job->name);
    }
    return static_cast<size_t>(slice) < job->answers.size() ? job->answers[static_cast<size_t>(slice)]
                                                            : DUN_WORK_STATUS_COMPLETED;
}
// Zero means duplicate. Keys default to 0, so jobs of equal priority merge unless the test gives
// them different keys.
int job_compare(void *existing, void *incoming) {
    return static_cast<Job *>(existing)->key == static_cast<Job *>(incoming)->key ? 0 : 1;
}
void job_merge(void *existing, void *) { static_cast<Job *>(existing)->merged++; }
void job_progress(void *, uint64_t *done, uint64_t *remaining) { *done = *remaining = 0; }
void job_finish(void *data, log_t *) {
    auto *job = static_cast<Job *>(data);
    // Stored before the counter goes up, so whoever sees finished at 1 also sees the finisher.
    job->finisher = std::this_thread::get_id();
    job->finished++;
}

class WorkQueueThreads : public ::testing::Test {
protected:
    // Called from the test body because each test needs its own thread count, and the settings
    // must be in place before the queue is created.
    void start(int64_t threads, int64_t percent) {
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThreadCount, threads);
        dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, percent);
        ASSERT_FALSE(Error(dun_work_queue_create(settings_.get(), statistics_.get(), nullptr, &queue_)));
    }
    void TearDown() override {
        // The queue is still null when a test stopped before creating one.
        if (queue_ == nullptr) return;
        if (!terminated_) dun_work_queue_terminate(queue_, nullptr);
        dun_work_queue_destroy(queue_);
    }
    uint64_t add(Job &job, uint32_t priority, int32_t blocks = 0) {
        return dun_work_queue_add_custom(queue_, "TEST", job.name.c_str(), priority, &job, job_execute, job_compare,
                                         job_merge, job_progress, job_finish, blocks, nullptr);
    }
    // Tests call this before their Job objects go out of scope, since the queue holds pointers to
    // them and TearDown runs only after the body's locals are gone. The flag stops TearDown from
    // terminating a second time.
    void terminate() {
        terminated_ = true;
        dun_work_queue_terminate(queue_, nullptr);
    }

    dunmere_test::Settings settings_ = dunmere_test::new_settings();
    dunmere_test::Statistics statistics_ = dunmere_test::new_statistics();
    dun_work_queue_t *queue_ = nullptr;
    bool terminated_ = false;
};

TEST_F(WorkQueueThreads, HigherPrioritiesRunFirstInOrderOfAddition) {
    // A single worker makes the order of execution fully determined by the queue.
    start(1, 100);
    std::mutex order_mutex;
    std::vector<std::string> order;
    Gate gate;
    Job blocker;
    blocker.name = "blocker";
    blocker.key = 100;
    blocker.gate = &gate;
    const uint64_t first = add(blocker, DUN_WORK_PRIORITY_HIGH);
    EXPECT_EQ(first, 1u);
    // Once the only worker is held at the gate, the four jobs below pile up and are sorted before
    // any of them can start.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    Job jobs[4];
    const char *names[4] = {"low", "high 1", "normal", "high 2"};
    const uint32_t priorities[4] = {DUN_WORK_PRIORITY_LOW, DUN_WORK_PRIORITY_HIGH, DUN_WORK_PRIORITY_NORMAL,
                                    DUN_WORK_PRIORITY_HIGH};
    uint64_t numbers[4];
    for (int i = 0; i < 4; ++i) {
        jobs[i].name = names[i];
        // Different keys keep the two high-priority jobs from merging into one.
        jobs[i].key = i;
        jobs[i].order = &order;
        jobs[i].order_mutex = &order_mutex;
        numbers[i] = add(jobs[i], priorities[i]);
        // Numbers follow the order of addition, 2 to 5 here, whatever the priority.
        EXPECT_EQ(numbers[i], first + 1 + static_cast<uint64_t>(i));
    }
    gate.open();
    for (uint64_t number : numbers) dun_work_queue_wait(queue_, number);
    terminate();   // waits for every finish
    // The list is read without its mutex, which is fine only because terminate() has returned and
    // no worker appends any more.
    EXPECT_EQ(order, (std::vector<std::string>{"high 1", "high 2", "normal", "low"}));
    for (const Job &job : jobs) EXPECT_EQ(job.finished.load(), 1) << job.name;
}

TEST_F(WorkQueueThreads, DuplicateMergesIntoTheQueuedJob) {
    start(1, 100);
    Gate gate;
    Job blocker, queued, duplicate, other_priority;
    blocker.key = 100;
    blocker.gate = &gate;
    add(blocker, DUN_WORK_PRIORITY_HIGH);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    const uint64_t number = add(queued, DUN_WORK_PRIORITY_LOW);
    // The running blocker counts as well as the queued job.
    EXPECT_EQ(dun_work_queue_get_count(queue_), 2u);
    // Both jobs keep the default key 0 and share type and priority, so the queue merges them and
    // returns the number it already gave out.
    EXPECT_EQ(add(duplicate, DUN_WORK_PRIORITY_LOW), number);
    EXPECT_EQ(duplicate.finished.load(), 1) << "the new data is finished at once";
    EXPECT_EQ(queued.merged.load(), 1);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 2u);
    // Only the same type and priority make a duplicate.
    EXPECT_NE(add(other_priority, DUN_WORK_PRIORITY_NORMAL), number);
    EXPECT_EQ(dun_work_queue_get_count(queue_), 3u);
    gate.open();
    dun_work_queue_wait(queue_, number);
    terminate();
    EXPECT_EQ(queued.slices.load(), 1);
    EXPECT_EQ(queued.finished.load(), 1);
    // Merged data is finished but never executed.
    EXPECT_EQ(duplicate.slices.load(), 0);
}

// With no other worker in it, a blocked job could wait forever: it runs again, counted.
TEST_F(WorkQueueThreads, LoneWouldBlockRunsAgain) {
    start(1, 100);
    Job job;
    job.answers = {DUN_WORK_STATUS_WOULD_BLOCK, DUN_WORK_STATUS_CONTINUE};
    dun_work_queue_wait(queue_, add(job, DUN_WORK_PRIORITY_NORMAL));
    terminate();
    // One slice for each of the two answers and a last one that returns Completed.
    EXPECT_EQ(job.slices.load(), 3);
    EXPECT_EQ(job.finished.load(), 1);
    // Only the WouldBlock answer that was turned into Continue is counted. The Continue the job
    // returned by itself in its second slice is not, so the count is 1 and not 2.
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 1);
    EXPECT_EQ(dun_statistics_get(statistics_.get(), DUN_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT), 0);
}

TEST_F(WorkQueueThreads, ZeroPercentSuspendsAndRaisingItWakes) {
    start(2, 100);
    CapturedLog log;
    dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, 0);
    // The queue is already running, so it has to be told to take up the changed setting. The
    // logged message names both the old and the new percentage.
    dun_work_queue_update_settings(queue_, log.get());
    EXPECT_EQ(log.level_of("Work queue is throttled at 0% (previously was 100%). All work will be suspended."),
              LOG_LEVEL_WARNING);
    Job job;
    const uint64_t number = add(job, DUN_WORK_PRIORITY_HIGH);
    // This can catch a job that started at once, but it does not wait, so it cannot fail on a slow
    // machine.
    EXPECT_EQ(job.slices.load(), 0);
    dun_settings_set_integer(settings_.get(), DUN_SETTING_WorkQueueThrottlePercent, 50);
    dun_work_queue_update_settings(queue_, log.get());
    EXPECT_EQ(log.level_of("Work queue is throttled at 50% (previously was 0%)."), LOG_LEVEL_INFORMATION);
    // Returns only if raising the percentage woke a worker. Half of two threads is one, which is
    // enough to run the job.
    dun_work_queue_wait(queue_, number);
    terminate();
    EXPECT_EQ(job.slices.load(), 1);
    EXPECT_EQ(job.finished.load(), 1);
}

TEST_F(WorkQueueThreads, CancelOfARunningJobLeavesTheRemovalToItsWorker) {
    start(1, 100);
    Gate gate;
    Job job;
    job.gate = &gate;
    // Left alone, these answers would lead to three slices, so a single slice at the end shows
    // that the cancellation took effect.
    job.answers = {DUN_WORK_STATUS_CONTINUE, DUN_WORK_STATUS_CONTINUE};
    const uint64_t number = add(job, DUN_WORK_PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    // Cancelling runs on its own thread so that the test does not depend on whether the call waits
    // for the running slice. The gate is opened from here, and a blocked test thread could never
    // open it.
    std::thread canceller([&] { dun_work_queue_cancel(queue_, number, nullptr); });
    // Starts as something other than Completed, so the loop below can end only on a value the
    // queue wrote.
    uint32_t status = DUN_WORK_STATUS_CONTINUE;
    ASSERT_TRUE(eventually([&] {
        return dun_work_queue_get_status(queue_, number, &status) && status == DUN_WORK_STATUS_COMPLETED;
    }));
    EXPECT_EQ(job.finished.load(), 0) << "the job is still in its slice";
    gate.open();
    canceller.join();
    dun_work_queue_wait(queue_, number);
    terminate();
    EXPECT_EQ(job.finished.load(), 1);
    EXPECT_EQ(job.slices.load(), 1) << "a cancelled job gets no further slice";
    EXPECT_EQ(job.finisher, job.executor) << "the worker leaving the slice removes the job";
    // The job has been removed, so its number is no longer known to the queue.
    EXPECT_FALSE(dun_work_queue_get_status(queue_, number, &status));
}

TEST_F(WorkQueueThreads, TerminateCancelsTheRestAndWaitsForBlockingJobs) {
    start(1, 100);
    Gate gate;
    Job blocking, cancelled;
    blocking.gate = &gate;
    blocking.key = 1;
    // The low byte is 1, so termination has to let this job complete. The other job's 0x100 has a
    // low byte of 0, which makes it one that can be cancelled.
    add(blocking, DUN_WORK_PRIORITY_HIGH, 0x100 | 1);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    add(cancelled, DUN_WORK_PRIORITY_LOW, 0x100);   // only the low byte counts
    std::atomic<bool> returned{false};
    // Termination blocks while the gated job runs, so it needs a thread of its own for the test to
    // look at the state in between and then open the gate.
    std::thread terminator([&] {
        terminate();
        returned = true;
    });
    // Waiting for this finish proves that termination is under way before the next checks, which
    // would otherwise pass trivially.
    ASSERT_TRUE(eventually([&] { return cancelled.finished.load() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(blocking.finished.load(), 0);
    gate.open();
    terminator.join();
    EXPECT_EQ(blocking.finished.load(), 1);
    // The cancelled job was finished without ever being run.
    EXPECT_EQ(cancelled.slices.load(), 0);

    Job late;
    // Number 0 marks a job that was not accepted, and its finish callback is not called.
    EXPECT_EQ(add(late, DUN_WORK_PRIORITY_HIGH), 0u);
    EXPECT_EQ(late.finished.load(), 0) << "the caller keeps data the queue did not take";
}

// Several workers take slices of one job at once while it stays Continue.
TEST_F(WorkQueueThreads, WorkersShareAContinuingJob) {
    start(4, 100);
    struct Shared {
        std::atomic<int> slices{0};
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> finished{0};
    } shared;
    // The lambdas capture nothing, so they convert to the plain function pointers the queue takes.
    // All state travels through the data pointer.
    auto execute = [](void *data, log_t *) -> uint32_t {
        auto *s = static_cast<Shared *>(data);
        const int inside = ++s->inside;
        int most = s->most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads most, so the loop
        // ends when the value is stored or another worker has recorded one at least as high.
        while (inside > most && !s->most.compare_exchange_weak(most, inside)) {
        }
        // Gives other workers a chance to enter while this one is still counted as inside.
        std::this_thread::yield();
        s->inside--;
        // The first 399 slices ask to go on and every later one reports Completed. Workers already
        // inside at that point still count their slices, so the total can pass 400.
        return ++s->slices < 400 ? DUN_WORK_STATUS_CONTINUE : DUN_WORK_STATUS_COMPLETED;
    };
    auto finish = [](void *data, log_t *) { static_cast<Shared *>(data)->finished++; };
    // job_compare reads its arguments as Job, which Shared is not. That works only while this is
    // the sole job in the queue and there is nothing to compare it with.
    const uint64_t number = dun_work_queue_add_custom(queue_, "TEST", "shared", DUN_WORK_PRIORITY_NORMAL, &shared,
                                                      execute, job_compare, job_merge, job_progress, finish, 0, nullptr);
    dun_work_queue_wait(queue_, number);
    terminate();
    // Several workers may report Completed for the same job, yet its data must be finished exactly
    // once.
    EXPECT_EQ(shared.finished.load(), 1);
    EXPECT_GE(shared.slices.load(), 400);
    // Only the upper limit, the thread count, is checked. How many workers really overlap depends
    // on scheduling.
    EXPECT_LE(shared.most.load(), 4);
}

}  // namespace dun_work_queue_threaded_test
