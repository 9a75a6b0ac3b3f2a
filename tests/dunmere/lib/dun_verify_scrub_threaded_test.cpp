// The scrub scheduler: when each scrub type runs, on a clock the tests move by hand, over a
// small real pool.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "dunmere/lib/dun_cluster_cache.h"
#include "dunmere/lib/dun_cluster_header.h"
#include "dunmere/lib/dun_cluster_table.h"
#include "dunmere/lib/dun_settings_array.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_verify_scrub.h"
#include "tests/dunmere/lib/engine_wait_util.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using dunmere_test::Error;
using dunmere_test::eventually;

// ---------------------------------------------------------------------------------------
// The decision before a round

struct ScrubDecideCase {
    const char *name;
    dt_t started;
    dt_t finished;
    dt_t now;
    bool first_round;
    uint64_t wait;
    bool resume;
};

constexpr uint64_t kScrubInterval = 60;

dt_t scrub_at(unsigned minute, unsigned second) { return dt_pack(2026, 4, 10, 12, minute, second); }

class ScrubDecide : public ::testing::TestWithParam<ScrubDecideCase> {};

TEST_P(ScrubDecide, WaitsTheRestOfTheIntervalInRealSeconds) {
    const ScrubDecideCase &c = GetParam();
    const dun_verify_scrub_plan_t plan =
        dun_verify_scrub_decide(kScrubInterval, c.started, c.finished, c.now, c.first_round);
    EXPECT_EQ(plan.wait, c.wait) << c.name;
    EXPECT_EQ(plan.resume, c.resume) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrubDecide,
    ::testing::Values(
        ScrubDecideCase{"never run", DT_NONE, DT_NONE, scrub_at(0, 0), true, 0, false},
        ScrubDecideCase{"never run, later round", DT_NONE, DT_NONE, scrub_at(0, 0), false, kScrubInterval, false},
        ScrubDecideCase{"30 s into the interval", scrub_at(0, 5), scrub_at(0, 10), scrub_at(0, 40), true, 30, false},
        // The packed words differ by 34 here: the minute field carries 64.
        ScrubDecideCase{"30 s across a minute", scrub_at(0, 45), scrub_at(0, 50), scrub_at(1, 20), true, 30, false},
        ScrubDecideCase{"30 s across an hour", dt_pack(2026, 4, 10, 11, 59, 40), dt_pack(2026, 4, 10, 11, 59, 50),
                        scrub_at(0, 20), true, 30, false},
        ScrubDecideCase{"interval passed", scrub_at(0, 0), scrub_at(0, 10), scrub_at(1, 10), true, 0, false},
        ScrubDecideCase{"interval passed, later round", scrub_at(0, 0), scrub_at(0, 10), scrub_at(5, 0), false,
                        kScrubInterval, false},
        ScrubDecideCase{"clock gone back", scrub_at(0, 0), scrub_at(3, 0), scrub_at(2, 59), true, kScrubInterval,
                        false},
        ScrubDecideCase{"started, never finished", scrub_at(0, 0), DT_NONE, scrub_at(0, 1), true, 0, true},
        ScrubDecideCase{"cancelled after a finish", scrub_at(2, 0), scrub_at(1, 0), scrub_at(2, 1), true, 0, true},
        ScrubDecideCase{"cancelled, later round", scrub_at(2, 0), scrub_at(1, 0), scrub_at(2, 1), false,
                        kScrubInterval, true}),
    [](const ::testing::TestParamInfo<ScrubDecideCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// ---------------------------------------------------------------------------------------
// The scheduler of an open pool

std::atomic<dt_t> scrub_test_now{0};
dt_t scrub_test_clock(void *) { return scrub_test_now.load(); }

class VerifyScrub : public verify_blob_test::VerifyBlobFixture {
protected:
    void SetUp() override {
        scrub_test_now.store(scrub_at(30, 0));
        const dun_verify_scrub_clock_t clock{&scrub_test_clock, nullptr};
        dun_verify_scrub_set_clock(&clock);
        VerifyBlobFixture::SetUp();
    }
    // The scheduler's threads log: the pool gets the log that threads may share.
    log_t *pool_log() override { return shared.get(); }
    void TearDown() override {
        VerifyBlobFixture::TearDown();
        dun_verify_scrub_set_clock(nullptr);
    }
    void adjust_settings(dun_settings_t *s) override {
        dun_settings_set_integer(s, DUN_SETTING_ScrubInterval, kScrubInterval);
    }

    // What a pool open does for the scheduler: a new one over the states the last one left.
    // (Reopening the whole pool would show the same at many times the cost.)
    void restart_scheduler() {
        dun_verify_scrub_destroy(pool->scrub_scheduler);
        pool->scrub_scheduler = nullptr;
        Error made(dun_verify_scrub_create(pool, shared.get(), &pool->scrub_scheduler));
        ASSERT_FALSE(made) << made.text();
    }

    void update(uint64_t id, int64_t value) {
        dun_settings_array_t *array = dun_settings_array_create();
        dun_settings_array_set_integer(array, id, value);
        Error error(dun_dunmere_update_settings(pool, array, shared.get()));
        EXPECT_FALSE(error) << error.text();
        dun_settings_array_destroy(array);
    }

    dun_verify_scrub_t *scheduler() const { return pool->scrub_scheduler; }
    uint32_t thread_state(uint32_t type, uint64_t *value = nullptr) {
        uint32_t state = 0;
        uint64_t v = 0;
        dun_verify_scrub_get_thread_state(scheduler(), type, &state, &v);
        if (value != nullptr) *value = v;
        return state;
    }
    bool waits_for_interval(uint32_t type, uint64_t seconds) {
        return eventually([&] {
            uint64_t value = 0;
            return thread_state(type, &value) == DUN_VERIFY_SCRUB_THREAD_WAITING_INTERVAL && value == seconds;
        });
    }
    bool rounds_reach(uint32_t type, uint64_t rounds) {
        return eventually([&] { return dun_verify_scrub_get_rounds(scheduler(), type) >= rounds; });
    }
    // The cluster scrub's job is queued (and, with the queue suspended, waits there).
    bool job_waits() {
        return eventually([&] {
            uint64_t job = 0;
            return thread_state(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, &job) == DUN_VERIFY_SCRUB_THREAD_RUNNING &&
                   job != 0;
        });
    }
    int64_t statistic(uint32_t id) { return dun_statistics_get(dun_dunmere_get_statistics(pool), id); }
    void advance(int64_t seconds) {
        scrub_test_now.store(dt_add(scrub_test_now.load(), 0, 0, 0, seconds));
        dun_verify_scrub_clock_moved(scheduler());
    }

    // Fills a few clusters.
    void store_some() {
        for (uint64_t i = 0; i < 3; ++i) store_random(96 * 1024, 40 + i, 40 + i);
    }
    uint32_t cluster_limit() {
        return dun_cluster_cache_get_cluster_limit(dun_dunmere_get_cluster_cache(pool), shared.get());
    }
    dun_cluster_table_t *cluster_table() {
        return dun_cluster_cache_get_cluster_table(dun_dunmere_get_cluster_cache(pool), shared.get());
    }
    bool verified(uint32_t cluster) {
        int value = 0;
        Error got(dun_cluster_table_get_state(cluster_table(), cluster, DUN_CLUSTER_FLAG_VERIFIED, 0, &value));
        EXPECT_FALSE(got) << got.text();
        return value != 0;
    }
};

TEST_F(VerifyScrub, AFreshPoolScrubsAtOnceARestartWaitsTheRestOfTheInterval) {
    store_some();
    EXPECT_TRUE(eventually([&] {
        return thread_state(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) == DUN_VERIFY_SCRUB_THREAD_WAITING_ENABLE;
    }));
    update(DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST | DUN_VERIFY_SCRUB_BLOBS_FAST);
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 1)) << shared.text();
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST, 1)) << shared.text();
    EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 1);
    EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
    for (uint32_t n = 1; n <= cluster_limit(); ++n) EXPECT_TRUE(verified(n)) << n;
    // Each job writes its finish time as it leaves the queue.
    EXPECT_TRUE(eventually([&] {
        return state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME) != 0xFFFFFFFF &&
               state(DUN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME) != 0xFFFFFFFF;
    }));
    EXPECT_TRUE(shared.contains("Add a new \"ClustersFast\" verify scrubbing work item."));
    // Past its first round each thread waits a whole interval, and then runs again.
    EXPECT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, kScrubInterval));
    EXPECT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_BLOBS_FAST, kScrubInterval));
    // A job writes its finish time (in real seconds) as it leaves the queue, which can be well
    // after its waiter has woken, and in the same second as the run before it finished. Each
    // restart below sets the times itself, so first it waits until the last job has written its
    // own over the finish time written before that job ran: for the second run, one a day after
    // the first run's start, which no job writes and which does not make the run resume.
    const dt_t first_start = static_cast<dt_t>(state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME));
    dt_t written_finish = dt_add(first_start, 1, 0, 0, 0);
    set_state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, written_finish);
    advance(kScrubInterval);
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 2)) << shared.text();
    EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 2);

    // A restart with the last run finished some seconds before (negative: after, as when the
    // clock went back) waits the rest of the interval, then runs.
    update(DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST);
    struct Case {
        const char *name;
        dt_t now;          // at the restart
        int64_t finished;  // seconds from now to the last finish
        uint64_t wait;
    };
    const Case cases[] = {{"within a minute", scrub_at(30, 40), -30, 30},
                          {"across a minute", scrub_at(31, 20), -30, 30},
                          {"clock gone back", scrub_at(30, 0), 100, kScrubInterval}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous job has written its finish time, over the one written before it ran.
        ASSERT_TRUE(eventually([&] {
            const int64_t finish = state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME);
            return finish != static_cast<int64_t>(written_finish) &&
                   finish >= state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
        }));
        // The last run's times, as the previous scheduler left them.
        scrub_test_now.store(c.now);
        written_finish = dt_add(c.now, 0, 0, 0, c.finished);
        set_state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, dt_add(written_finish, 0, 0, 0, -5));
        set_state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, written_finish);
        restart_scheduler();
        const int64_t count = statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT);
        ASSERT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, c.wait)) << shared.text();
        // One second short of the wait nothing runs; the thread has read the moved clock when it
        // reports the shorter rest.
        advance(static_cast<int64_t>(c.wait) - 1);
        ASSERT_TRUE(eventually([&] {
            uint64_t rest = 0;
            return thread_state(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, &rest) ==
                       DUN_VERIFY_SCRUB_THREAD_WAITING_INTERVAL &&
                   dun_verify_scrub_get_rounds(scheduler(), DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) == 0;
        }));
        EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), count);
        advance(1);
        ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 1)) << shared.text();
        EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), count + 1);
    }
}

TEST_F(VerifyScrub, WithoutClustersSkipsDisablingCancelsEnablingResumesAfterAnInterval) {
    // A pool without clusters: the round is logged as skipped and queues nothing.
    update(DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST);
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 1));
    EXPECT_TRUE(shared.contains("No cluster is in dunmere. Skip adding \"ClustersFast\" verify scrubbing work."));
    EXPECT_EQ(statistic(DUN_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
    EXPECT_EQ(dun_work_queue_get_count(dun_dunmere_get_work_queue(pool)), 0u);

    store_some();
    const uint32_t limit = cluster_limit();
    ASSERT_GE(limit, 3u);
    // Work is suspended: the next round's job stays queued until the disable cancels it.
    update(DUN_SETTING_WorkQueueThrottlePercent, 0);
    ASSERT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, kScrubInterval));
    advance(kScrubInterval);
    ASSERT_TRUE(job_waits());
    uint64_t job = 0;
    thread_state(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, &job);
    update(DUN_SETTING_ScrubTypes, 0);
    uint32_t status = 0;
    EXPECT_FALSE(dun_work_queue_get_status(dun_dunmere_get_work_queue(pool), job, &status));
    ASSERT_TRUE(eventually([&] {
        return thread_state(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST) == DUN_VERIFY_SCRUB_THREAD_WAITING_ENABLE;
    }));
    EXPECT_TRUE(shared.contains("Verify scrub type \"ClustersFast\" has been disabled."));

    // As a scrub cut off after the first cluster leaves it: started after its last finish, and
    // every cluster but the first flagged "verified".
    set_state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, scrub_at(0, 0));
    set_state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, scrub_at(1, 0));
    Error flagged(dun_cluster_table_set_range(cluster_table(), 2, limit, DUN_CLUSTER_FLAG_VERIFIED, 1,
                                              DUN_CLUSTER_TABLE_UPDATE_SILENT));
    ASSERT_FALSE(flagged) << flagged.text();
    Error unflagged(dun_cluster_table_set_state(cluster_table(), 1, DUN_CLUSTER_FLAG_VERIFIED, 0,
                                                DUN_CLUSTER_TABLE_UPDATE_SILENT));
    ASSERT_FALSE(unflagged) << unflagged.text();
    update(DUN_SETTING_ScrubTypes, DUN_VERIFY_SCRUB_CLUSTERS_FAST);
    // No longer its first round: a whole interval first. The job then waits in the suspended
    // queue: the resumed run kept the flags.
    ASSERT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, kScrubInterval));
    advance(kScrubInterval);
    ASSERT_TRUE(job_waits());
    EXPECT_FALSE(verified(1));
    for (uint32_t n = 2; n <= limit; ++n) EXPECT_TRUE(verified(n)) << n;
    const int64_t reads = statistic(DUN_STAT_CLUSTER_BODY_READ_COUNT);
    update(DUN_SETTING_WorkQueueThrottlePercent, 100);
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 3)) << shared.text();
    // It checked (and read) only the cluster it had not verified.
    EXPECT_EQ(statistic(DUN_STAT_CLUSTER_BODY_READ_COUNT) - reads, 1);
    for (uint32_t n = 1; n <= limit; ++n) EXPECT_TRUE(verified(n)) << n;
    // The finish time may follow the wake-up of the job's waiter.
    ASSERT_TRUE(eventually([&] {
        return state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME) >=
               state(DUN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
    }));
    // After a finished run the next one starts over: every flag is cleared before its job runs.
    ASSERT_TRUE(waits_for_interval(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, kScrubInterval));
    update(DUN_SETTING_WorkQueueThrottlePercent, 0);
    advance(kScrubInterval);
    ASSERT_TRUE(job_waits());
    for (uint32_t n = 1; n <= limit; ++n) EXPECT_FALSE(verified(n)) << n;
    update(DUN_SETTING_WorkQueueThrottlePercent, 100);
    ASSERT_TRUE(rounds_reach(DUN_VERIFY_SCRUB_TYPE_CLUSTERS_FAST, 4)) << shared.text();
    for (uint32_t n = 1; n <= limit; ++n) EXPECT_TRUE(verified(n)) << n;
}

}  // namespace
