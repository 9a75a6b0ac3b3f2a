// The shared parts of the foundation core under several threads: the allocator's counters,
// the error-stack pool, per-thread exception contexts, the zlib streams each thread keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <setjmp.h>
#include <string.h>
#include <thread>
#include <vector>
#include <zlib.h>

#include "lib_trelmoor_c/cf_gzip.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/except.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/rope.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/sample_data.h"

namespace {

constexpr int kThreads = 8;

template <typename F>
void run_threads(F body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

TEST(FoundationThreads, AllocatorCountersBalance) {
    mem_bank_t *bank = trm_mem_current_bank();
    const uint64_t before = trm_mem_bank_in_use(bank);
    const uint64_t mapped_before = bank->mapped_blocks;
    run_threads([](int t) {
        std::vector<void *> blocks;
        for (int i = 0; i < 2000; ++i) {
            uint64_t n = 16 + static_cast<uint64_t>((i * 37 + t * 101) % 5000);
            void *b = (i % 500 == 0) ? trm_mem_alloc_mapped(1 << 20) : trm_mem_alloc(n);
            static_cast<char *>(b)[0] = static_cast<char>(i);
            if (i % 3 == 0) {
                trm_mem_realloc(&b, n * 2);
            }
            blocks.push_back(b);
            if (blocks.size() > 50) {
                trm_mem_free(blocks.front());
                blocks.erase(blocks.begin());
            }
        }
        for (void *b : blocks) {
            trm_mem_free(b);
        }
    });
    EXPECT_EQ(trm_mem_bank_in_use(bank), before);
    EXPECT_EQ(bank->mapped_blocks, mapped_before);
    EXPECT_GE(trm_mem_bank_peak(bank), before);
}

TEST(FoundationThreads, ErrorStacksFromEveryThread) {
    const uint64_t before = es_frames_in_use();
    std::atomic<int> mismatches{0};
    run_threads([&](int t) {
        for (int i = 0; i < 3000; ++i) {
            errstack_t *s = es_create(50000 + t, "thread %d", t);
            es_push(s, "step %d", i);
            if (i % 100 == 0) {
                std::string expected = "step " + std::to_string(i) + " thread " + std::to_string(t);
                if (expected != es_text(s, ES_LAYOUT_ONE_LINE)) {
                    ++mismatches;
                }
            }
            errstack_t *other = es_create(50005, "other");
            s = es_keep_with_code(s, other, 50005);
            es_destroy(s);
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(es_frames_in_use(), before);
}

TEST(FoundationThreads, ExceptionContextsArePerThread) {
    std::atomic<int> caught{0};
    run_threads([&](int) {
        for (int i = 0; i < 200; ++i) {
            ex_frame_t frame;
            EX_PUSH(frame);
            if (setjmp(frame.jump) == 0) {
                _exrai("per-thread");
            } else {
                EX_POP(frame);
                if (_exctx()->top == nullptr) {
                    ++caught;
                }
            }
        }
    });
    EXPECT_EQ(caught.load(), kThreads * 200);
}

TEST(FoundationThreads, RopesOnEveryThread) {
    run_threads([](int t) {
        rope_t *rope = rope_create(nullptr);
        for (int i = 0; i < 1000; ++i) {
            rope_append_printf(rope, "%d,", t);
        }
        EXPECT_EQ(rope_get_length(rope), 2000u);
        rope_destroy(rope);
    });
}

// Threads that start, compress a few blocks on their own streams and end (handing the streams
// back): every body is the one-call function's.
TEST(FoundationThreads, GzipStreamsOfEveryThread) {
    const std::vector<uint8_t> data = kestran::test::sample_pages(1 << 18, 41);
    std::atomic<int> mismatches{0};
    for (int wave = 0; wave < 2; ++wave) {
        run_threads([&](int t) {
            for (int i = 0; i < 6; ++i) {
                const int level = (i + t) % 2 ? CF_GZIP_LEVEL : CF_FAST_GZIP_LEVEL;
                const uint64_t n = 4096u * (1 + (i * 7 + t) % 8);
                const uint8_t *source = data.data() + 4096u * ((t * 5 + i * 3 + wave) % 32);
                std::vector<uint8_t> expected(compressBound(n)), body(n + 64), back(n);
                uLongf expected_length = expected.size();
                uint64_t length = 0;
                if (compress2(expected.data(), &expected_length, source, n, level) != Z_OK ||
                    !cf_gzip_encode(source, n, body.data(), body.size(), level, &length) || length != expected_length ||
                    memcmp(body.data(), expected.data(), length) != 0 ||
                    !cf_gzip_decode(body.data(), length, back.data(), n) || memcmp(back.data(), source, n) != 0) {
                    ++mismatches;
                }
            }
        });
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
