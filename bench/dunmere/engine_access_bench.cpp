// Figures of the pool's access and BLOB bookkeeping objects (a program printing figures):
// - access lock acquire/release pairs per second, shared read, on 1 and 8 threads;
// - work-queue slices per second of a job whose execute does nothing, on 1 and 4 workers;
// - BLOB space reference, Read lock, unlock and release per second on 8 threads over 10^6 tags;
// - BLOB map adds per second for a linear 1 GiB BLOB of 16 KiB blocklets, and the allocations
//   each BLOB's map makes once its storage exists.
// Usage: dun_engine_access_bench [seconds per figure]   (default 1)
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bench/dunmere/engine_bench.h"
#include "bench/alloc_count.h"
#include "dunmere/lib/dun_access.h"
#include "dunmere/lib/dun_blob_map.h"
#include "dunmere/lib/dun_blob_space.h"
#include "dunmere/lib/dun_misc.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_work_queue.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so setting the system time during a run cannot distort a
// figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `body(thread, stop)` on `threads` threads for `seconds`; each returns its count.
template <typename Body>
double per_second(int threads, double seconds, Body body) {
    std::atomic<bool> stop{false};
    // One slot per thread, sized before the first thread starts, so no slot moves while threads
    // refer to the vector. A slot is written once, when its body returns, and read only after the
    // joins, so plain integers are enough.
    std::vector<uint64_t> counts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { counts[static_cast<size_t>(t)] = body(t, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &worker : workers) worker.join();
    // Taken after the joins, so that iterations finishing after stop was raised are covered by the
    // time as well as by the count. A total of 3000000 over 1.5 s gives 2000000 per second.
    const double elapsed = seconds_since(start);
    uint64_t total = 0;
    for (uint64_t count : counts) total += count;
    return static_cast<double>(total) / elapsed;
}

// All threads work on one access object, so the 8-thread figure includes the cost of sharing it,
// while the 1-thread figure does not.
void access_pairs(double seconds) {
    dun_access_t *access = nullptr;
    dun_bench_check(dun_access_create(&access, nullptr), "dun_access_create");
    for (int threads : {1, 8}) {
        const double rate = per_second(threads, seconds, [&](int, std::atomic<bool> &stop) {
            uint64_t pairs = 0;
            // The flag only ends the loop and publishes no data, so relaxed order is enough; the
            // count reaches the main thread through the join.
            while (!stop.load(std::memory_order_relaxed)) {
                dun_access_lock_t *lock = nullptr;
                dun_bench_check(dun_access_acquire(access, DUN_ACCESS_SHARED_READ, DUN_ACCESS_KIND_NONE, DUN_ACCESS_BLOCK, &lock),
                      "dun_access_acquire");
                dun_access_release(access, lock);
                pairs++;
            }
            return pairs;
        });
        printf("access acquire/release, mode 0, %d thread%s: %.2f M pairs/s\n", threads, threads == 1 ? "" : "s",
               rate / 1e6);
    }
    dun_access_destroy(access);
}

// Shared by the callbacks of one job: slice_execute counts itself in slices until limit is
// reached, and the main thread reads the counter for the rate once the job is over.
struct SliceJob {
    std::atomic<uint64_t> slices{0};
    uint64_t limit = 0;
};

// fetch_add returns the old value, so adding 1 gives this slice's own number. With a limit of
// 100000, slice 99999 asks to go on and slice 100000 completes the job.
uint32_t slice_execute(void *data, log_t *) {
    auto *job = static_cast<SliceJob *>(data);
    return job->slices.fetch_add(1, std::memory_order_relaxed) + 1 < job->limit ? DUN_WORK_STATUS_CONTINUE
                                                                                  : DUN_WORK_STATUS_COMPLETED;
}
int slice_compare(void *, void *) { return 1; }
void slice_merge(void *, void *) {}
void slice_progress(void *, uint64_t *done, uint64_t *remaining) { *done = *remaining = 0; }
void slice_finish(void *, log_t *) {}

void work_queue_slices(double seconds) {
    for (int64_t workers : {1, 4}) {
        dun_settings_t *settings = dun_settings_create();
        dun_settings_set_integer(settings, DUN_SETTING_WorkQueueThreadCount, workers);
        dun_work_queue_t *queue = nullptr;
        dun_bench_check(dun_work_queue_create(settings, nullptr, nullptr, &queue), "dun_work_queue_create");
        // A first short run sizes the measured one to about the time asked for.
        uint64_t limit = 100000;
        double rate = 0;
        for (int round = 0; round < 2; ++round) {
            // The queue holds a bare pointer to this stack object, so the wait below must return
            // before the round ends and the job goes out of scope.
            SliceJob job;
            job.limit = limit;
            const Clock::time_point start = Clock::now();
            const uint64_t number =
                dun_work_queue_add_custom(queue, "BENCH", "empty slices", DUN_WORK_PRIORITY_NORMAL, &job,
                                          slice_execute, slice_compare, slice_merge, slice_progress, slice_finish, 0,
                                          nullptr);
            dun_work_queue_wait(queue, number);
            rate = static_cast<double>(job.slices.load()) / seconds_since(start);
            // If 100000 slices take 0.05 s, the rate is 2000000 per second, and for one second the
            // next limit is 2000001. The added 1 keeps the limit from being zero. The printed rate
            // is the second round's.
            limit = static_cast<uint64_t>(rate * seconds) + 1;
        }
        dun_work_queue_terminate(queue, nullptr);
        dun_work_queue_destroy(queue);
        dun_settings_destroy(settings);
        printf("work queue, empty execute, %ld worker%s: %.2f M slices/s\n", workers, workers == 1 ? "" : "s",
               rate / 1e6);
    }
}

void blob_space_cycles(double seconds) {
    constexpr uint64_t kTags = 1000000;
    constexpr uint64_t kWidth = 16;
    std::vector<uint8_t> tags(kTags * kWidth);
    std::mt19937_64 random(42);
    for (uint8_t &byte : tags) byte = static_cast<uint8_t>(random());
    dun_blob_space_t *space = dun_blob_space_create(1024, kWidth);
    const double rate = per_second(8, seconds, [&](int thread, std::atomic<bool> &stop) {
        uint64_t cycles = 0;
        // Threads start 7919 tags apart. The stride 104729 shares no factor with 1000000, so a
        // thread passes through all tags before it meets one again; thread 1 takes 7919, then
        // 112648, then 217377.
        uint64_t i = static_cast<uint64_t>(thread) * 7919;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint8_t *tag = &tags[(i % kTags) * kWidth];
            // The reference comes first because the lock calls need its record, and the release
            // comes last because the record is not used after it. Threads may meet on one tag;
            // they then take Read locks only.
            dun_blob_record_t *record = dun_blob_space_reference(space, tag);
            dun_blob_space_lock(space, record, tag, DUN_BLOB_LOCK_READ);
            dun_blob_space_unlock(space, record, tag, DUN_BLOB_LOCK_READ);
            dun_blob_space_release(space, record, tag);
            i += 104729;
            cycles++;
        }
        return cycles;
    });
    dun_blob_space_destroy(space);
    printf("BLOB space reference, Read lock, unlock, release, 8 threads, 10^6 tags: %.2f M cycles/s (%.2f M calls/s)\n",
           rate / 1e6, 4 * rate / 1e6);
}

void blob_map_adds(double seconds) {
    constexpr uint64_t kBlocklet = 16384;
    constexpr uint64_t kBlocklets = (uint64_t{1} << 30) / kBlocklet;
    dun_blob_map_t *map = dun_blob_map_create();
    uint64_t blobs = 0;
    uint64_t allocations = 0;
    const Clock::time_point start = Clock::now();
    // The body runs before the time is checked, so at least one BLOB is mapped however short the
    // time, and the count check below has a map to look at.
    do {
        dun_blob_map_clear(map);
        const uint64_t before = kestran::bench::allocations();
        for (uint64_t n = 0; n < kBlocklets; ++n) dun_blob_map_add(map, n, n * kBlocklet, kBlocklet);
        // The first BLOB is left out because the map may still be growing its storage then. The
        // average therefore divides by blobs - 1, and prints 0 when there was only one.
        if (blobs > 0) allocations += kestran::bench::allocations() - before;
        blobs++;
    } while (seconds_since(start) < seconds);
    const double elapsed = seconds_since(start);
    // The 65536 blocklets follow each other without a gap, so they must merge into one range. Any
    // other count means the adds measured were not the linear case, and no figure is printed.
    if (dun_blob_map_get_count(map) != 1) {
        fprintf(stderr, "a linear BLOB made %lu ranges\n", dun_blob_map_get_count(map));
        exit(1);
    }
    dun_blob_map_destroy(map);
    printf("BLOB map adds, linear 1 GiB of 16 KiB blocklets: %.1f M adds/s, %.2f allocations per BLOB after the "
           "first\n",
           static_cast<double>(blobs * kBlocklets) / elapsed / 1e6,
           blobs > 1 ? static_cast<double>(allocations) / static_cast<double>(blobs - 1) : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    dun_bench_start();
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    access_pairs(seconds);
    work_queue_slices(seconds);
    blob_space_cycles(seconds);
    blob_map_adds(seconds);
    return 0;
}
