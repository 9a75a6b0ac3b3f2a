// The blocklet extractor: thread counts from the parameters (0 runs every job in the caller),
// a job's range, and the first error stopping the hand-out.
#include "dunmere/lib/dun_blocklet_extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/dunmere/lib/dun_blocklet_extractor_test_util.h"

namespace {

using dunmere_test::Error;

class BlockletExtractor : public extractor_test::ExtractorFixture {};

TEST_F(BlockletExtractor, EveryThreadCountExtractsTheWholeJob) {
    for (const char *threads : {"0", "1", "4"}) {
        SCOPED_TRACE(threads);
        set_threads(threads);
        dun::BlockletExtractor *extractor = make();
        EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor), std::stoul(threads));
        std::vector<cluster_test::Bytes> buffers;
        array_t *array = requests(buffers);
        Error error = extract(extractor, array, 5, 30);
        ASSERT_FALSE(error) << error.text();
        expect_extracted(array, buffers, 5, 30);
        // An empty job returns at once.
        error = extract(extractor, array, 0, 0);
        EXPECT_FALSE(error);
        array_destroy(array);
        dun_blocklet_extractor_destroy(extractor);
    }
}

TEST_F(BlockletExtractor, ThreadCountFollowsParameterLoads) {
    set_threads("2");
    dun::BlockletExtractor *extractor = make();
    EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor), 2u);
    set_threads("5");
    EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor), 5u);
    set_threads("0");
    EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor), 0u);
    // Not a number: a warning, and the processors' count.
    set_threads("many");
    EXPECT_EQ(dun_blocklet_extractor_thread_count(extractor),
              std::max<uint64_t>(std::thread::hardware_concurrency(), 1));
    bool warned = false;
    for (const auto &line : pool->captured().lines()) {
        warned |= line.text.find("Unable to determine new blocklet extractor thread count.") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    dun_blocklet_extractor_destroy(extractor);
    dun_blocklet_extractor_destroy(nullptr);
}

// A blocklet whose stored bytes are damaged fails its hash check; with one worker (or none)
// nothing after it is handed out, and the caller gets that first error.
TEST_F(BlockletExtractor, FirstErrorStopsTheHandOut) {
    for (const char *threads : {"0", "1"}) {
        SCOPED_TRACE(threads);
        set_threads(threads);
        dun::BlockletExtractor *extractor = make();
        std::vector<cluster_test::Bytes> buffers;
        array_t *array = requests(buffers);
        const cluster_test::Bytes damaged = damaged_body(3);
        Error error = extract(extractor, array, 3, 20, damaged.data());
        EXPECT_EQ(error.code(), 6) << error.text();
        const auto *got = static_cast<const dun_cluster_blocklet_request_t *>(array_get_data(array));
        for (uint32_t i = 4; i < kBlocklets; ++i) EXPECT_EQ(got[i].length, 0u) << i;
        array_destroy(array);
        dun_blocklet_extractor_destroy(extractor);
    }
}

}  // namespace
