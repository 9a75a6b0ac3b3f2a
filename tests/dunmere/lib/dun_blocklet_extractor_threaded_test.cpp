// The blocklet extractor under threads: callers sharing the workers, the pool dropping to no
// threads while jobs wait, whose callers then finish them themselves, and the hash checks of
// what the workers decoded, which the caller makes.
#include "dunmere/lib/dun_blocklet_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_cluster_blocklets.h"
#include "dunmere/lib/dun_cluster_header.h"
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

// A compressed blocklet that decodes cleanly but not to its hash: the job fails with code 6 on
// the caller's thread whether the caller or the workers decoded it; the blocklet is flagged,
// its delivery zeroed, and the blocklets before it arrive whole. Every blocklet is hashed once.
TEST_F(BlockletExtractorThreads, ADecodedBlockletNotMatchingItsHashFailsTheJobOnTheCaller) {
    // Behind the fixture's 40: one mislabelled compressible blocklet, then one of each kind.
    const cluster_test::Bytes wrong = cluster_test::text_bytes(90, 900);
    const dun_blocklet_hash_t other = cluster_test::hash_of(cluster_test::text_bytes(91, 900));
    ASSERT_TRUE(dun_cluster_add_blocklet(cluster.get(), nullptr, DUN_CLUSTER_OWN_COMPRESSION, wrong.data(),
                                         static_cast<uint32_t>(wrong.size()), static_cast<uint32_t>(wrong.size()),
                                         &other, 0, 1, pool->log()));
    data.push_back(wrong);
    data.push_back(cluster_test::text_bytes(92, 800));
    pool->add(cluster.get(), data.back());
    data.push_back(cluster_test::random_bytes(93, 600));
    pool->add(cluster.get(), data.back());
    const uint32_t bad = kBlocklets;
    const uint32_t total = kBlocklets + 3;
    ASSERT_TRUE(dun_cluster_blocklets_test_flags(dun_cluster_get_blocklets(cluster.get()), bad, DUN_BLOCKLET_COMPRESSED));

    for (const char *threads : {"0", "4"}) {
        SCOPED_TRACE(threads);
        set_threads(threads);
        dun_cluster_update_blocklet_flags(cluster.get(), bad, DUN_BLOCKLET_CORRUPT, false);
        dun::BlockletExtractor *extractor = make();
        std::vector<cluster_test::Bytes> buffers(total, cluster_test::Bytes(4096, 0xEE));
        array_t *array = array_create(sizeof(dun_cluster_blocklet_request_t));
        for (uint32_t i = 0; i < total; ++i) {
            dun_cluster_blocklet_request_t request = {buffers[i].data(), 4096, i, 0, 0, 0};
            array_append(array, &request);
        }
        const uint64_t hashed = dun_cluster_header_read_hash_count();
        Error error = extract(extractor, array, 0, total);
        EXPECT_EQ(error.code(), 6) << error.text();
        EXPECT_TRUE(error.has("BLOB or blocklet data is missing or corrupt.")) << error.text();
        EXPECT_EQ(dun_cluster_header_read_hash_count() - hashed, total);
        const dun_cluster_blocklets_t *table = dun_cluster_get_blocklets(cluster.get());
        for (uint32_t i = 0; i < total; ++i) {
            EXPECT_EQ(dun_cluster_blocklets_test_flags(table, i, DUN_BLOCKLET_CORRUPT), i == bad) << i;
        }
        const auto *got = static_cast<const dun_cluster_blocklet_request_t *>(array_get_data(array));
        for (uint32_t i = 0; i < bad; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(got[i].length, data[i].size());
            EXPECT_EQ(got[i].unchecked, 0);
            EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), buffers[i].begin()));
        }
        EXPECT_TRUE(std::all_of(buffers[bad].begin(), buffers[bad].begin() + wrong.size(),
                                [](uint8_t b) { return b == 0; }));
        array_destroy(array);
        dun_blocklet_extractor_destroy(extractor);
    }
}

}  // namespace
