// The blocklet extractor under threads: callers sharing the workers, and the pool dropping to
// no threads while jobs wait, whose callers then finish them themselves.
#include "dunmere/lib/dun_blocklet_extractor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/dunmere/lib/dun_blocklet_extractor_test_util.h"

namespace {

using dunmere_test::Error;

class BlockletExtractorThreads : public extractor_test::ExtractorFixture {};

TEST_F(BlockletExtractorThreads, DroppingToNoThreadsUnderWaitingJobsFinishesThemInline) {
    set_threads("2");
    dun::BlockletExtractor *extractor = make();
    constexpr int kCallers = 4;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 30 && !done.load(); ++round) {
                std::vector<cluster_test::Bytes> buffers;
                array_t *array = requests(buffers);
                Error error = extract(extractor, array, 0, kBlocklets);
                if (error) {
                    failures.fetch_add(1);
                } else {
                    expect_extracted(array, buffers, 0, kBlocklets);
                }
                array_destroy(array);
            }
        });
    }
    for (int flip = 0; flip < 10; ++flip) {
        set_threads(flip % 2 == 0 ? "0" : "3");
        std::this_thread::yield();
    }
    done.store(true);
    for (std::thread &caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor), 3u);
    dun_blocklet_extractor_destroy(extractor);
}

}  // namespace
