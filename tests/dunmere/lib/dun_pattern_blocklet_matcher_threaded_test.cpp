// The pattern matcher digests a value's blocklet when it is first matched: parsers of several
// sessions share one matcher, so threads that meet the same values at once must all get the
// answers of a table made up front.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_pattern_blocklet_matcher.h"
#include "lib_trelmoor_c/signature.h"

namespace {

TEST(PatternBlockletMatcherThreads, ThreadsMeetingTheSameValuesAtOnceAllGetTheirAnswers) {
    constexpr uint32_t kLength = 4096;
    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> digests(256, std::vector<uint8_t>(16));
    sgf_t *sg = sg_create(SG_MD5);
    for (int v = 0; v < 256; ++v) {
        const std::vector<uint8_t> bytes(kLength, static_cast<uint8_t>(v));
        sg_digest(sg, bytes.data(), bytes.size(), digests[v].data());
    }
    sg_destroy(sg);
    dun_pattern_blocklet_matcher_t *matcher = dun_pattern_blocklet_matcher_create(kLength, SG_MD5);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 256; ++i) {
                // Half the threads walk the values up, half down, so that they meet.
                const int v = t % 2 == 0 ? i : 255 - i;
                const std::vector<uint8_t> bytes(kLength, static_cast<uint8_t>(v));
                uint32_t pattern = 0;
                if (!dun_pattern_blocklet_matcher_match(matcher, digests[v].data(), 16, bytes.data(), kLength, 1,
                                                        &pattern) ||
                    pattern != static_cast<uint32_t>(v) * 0x01010101u) {
                    wrong.fetch_add(1);
                }
                // Another value's digest over these bytes is no match, checked or not.
                const int other = (v + 1 + t) % 256;
                if (other != v && (dun_pattern_blocklet_matcher_match(matcher, digests[other].data(), 16,
                                                                      bytes.data(), kLength, 0, &pattern) ||
                                   pattern != 0)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    dun_pattern_blocklet_matcher_destroy(matcher);
}

}  // namespace
