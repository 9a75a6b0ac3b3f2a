// The shared parts of the foundation core under several threads: the allocator's counters,
// the error-stack pool, per-thread exception contexts, the zlib streams each thread keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Also a factor in the expected total of the exception test. The rope test needs every thread
// number to be a single digit, so raising this above 10 would break its length check.
constexpr int kThreads = 8;

// Gives each thread its own copy of body and its number from 0 to kThreads - 1. All threads are
// joined before the return, so a body may capture the caller's locals by reference, and the caller
// can read results without further waiting.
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
    // The bank is the one already current and may hold blocks from elsewhere in the process, so
    // the test compares with the starting values and not with zero.
    const uint64_t before = trm_mem_bank_in_use(bank);
    const uint64_t mapped_before = bank->mapped_blocks;
    run_threads([](int t) {
        std::vector<void *> blocks;
        for (int i = 0; i < 2000; ++i) {
            // Sizes run from 16 to 5015 and differ between threads. Thread 1 in round 2 asks for
            // 16 + (74 + 101) = 191 bytes.
            uint64_t n = 16 + static_cast<uint64_t>((i * 37 + t * 101) % 5000);
            void *b = (i % 500 == 0) ? trm_mem_alloc_mapped(1 << 20) : trm_mem_alloc(n);
            static_cast<char *>(b)[0] = static_cast<char>(i);
            // The pointer is passed by address because the block may move. Rounds 0 and 1500 are
            // multiples of both 3 and 500, so there a mapped block of 1 MiB is resized to 2 * n,
            // at most 10030 bytes, and the mapped count has to come out right after that too.
            if (i % 3 == 0) {
                trm_mem_realloc(&b, n * 2);
            }
            blocks.push_back(b);
            // Keeps at most 50 blocks per thread and frees the oldest first, so allocations and
            // frees of different ages mix throughout the run.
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

// A bank of its own, current for the test, under a memory limit that the threads run into
// all the time. A block's length joins a shared count only after it was handed out and leaves
// before it is freed, so the count never exceeds the blocks live: it must never pass the
// limit. Afterwards every count of the bank is back at zero.
TEST(FoundationThreads, AllocatorKeepsTheLimitAndEndsAtZero) {
    mem_bank_t bank{};
    ASSERT_TRUE(mem_thin_bank_initialise(&bank, "threads"));
    // The old bank is saved and put back only after the threads are joined, and before this one is
    // finalised, so the bank is no longer current when it goes.
    mem_bank_t *previous = trm_mem_current_bank();
    trm_mem_set_current_bank(&bank);
    const uint64_t limit = 3u << 20;
    mem_thin_set_limit(limit);
    std::atomic<uint64_t> live{0};
    std::atomic<uint64_t> most{0};
    std::atomic<int> refused{0};
    run_threads([&](int t) {
        std::vector<std::pair<void *, uint64_t>> blocks;
        // The factor t + 1 gives each thread its own repeatable sequence and keeps the seed from
        // being zero, a value the shift steps below could never leave.
        uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
        for (int i = 0; i < 5000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            const uint64_t pick = x % 100;
            // About 90 in 100 requests are small, 16 to 2015 bytes; 8 are 20000 to 219999; 2 are
            // mapped blocks of 800000 to 1099999. For x = 50095 pick is 95, so n is 20000 + 50095
            // = 70095 and the ordinary allocator is used.
            const uint64_t n = pick < 90 ? 16 + x % 2000 : (pick < 98 ? 20000 + x % 200000 : 800000 + x % 300000);
            void *b = pick < 98 ? trm_mem_try_alloc(n) : trm_mem_try_alloc_mapped(n);
            if (b == nullptr) {
                ++refused;
            } else {
                // The bank counts a block with its header, so the header is added here to make the
                // sum comparable with the limit.
                const uint64_t length = trm_mem_usable_size(b) + MEM_BLOCK_HEADER;
                const uint64_t now = live.fetch_add(length) + length;
                uint64_t seen = most.load();
                // Raises the shared maximum without a lock. A failed exchange loads the current
                // value into seen, so the loop ends either when this thread's value is stored or
                // when another has stored one at least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                blocks.emplace_back(b, length);
            }
            if (!blocks.empty() && (blocks.size() > 40 || x % 3 == 0)) {
                const size_t k = x % blocks.size();
                live.fetch_sub(blocks[k].second);
                trm_mem_free(blocks[k].first);
                // Fills the gap with the last element, so nothing has to be shifted. When k is the
                // last one, it is assigned to itself and then dropped.
                blocks[k] = blocks.back();
                blocks.pop_back();
            }
        }
        for (auto &b : blocks) {
            live.fetch_sub(b.second);
            trm_mem_free(b.first);
        }
    });
    mem_thin_set_limit(~uint64_t{0});
    EXPECT_LE(most.load(), limit);
    // Without a single refusal, the limit checks would pass without having tested anything.
    EXPECT_GT(refused.load(), 0) << "the threads never met the limit";
    EXPECT_LE(trm_mem_bank_peak(&bank), limit);
    EXPECT_EQ(trm_mem_bank_in_use(&bank), 0u);
    EXPECT_TRUE(trm_mem_bank_is_empty(&bank));
    EXPECT_EQ(bank.mapped_blocks, 0u);
    EXPECT_EQ(bank.mapped_bytes, 0u);
    trm_mem_set_current_bank(previous);
    mem_thin_bank_finalise(&bank);
}

// A thread that allocated and freed small blocks and then waits keeps what it may need next;
// another thread's request that fits beside the live blocks must still succeed, exactly at the
// limit, and one byte more must not.
TEST(FoundationThreads, IdleThreadsDoNotNarrowTheLimit) {
    mem_bank_t bank{};
    ASSERT_TRUE(mem_thin_bank_initialise(&bank, "idle"));
    mem_bank_t *previous = trm_mem_current_bank();
    trm_mem_set_current_bank(&bank);
    std::mutex m;
    std::condition_variable cv;
    // Used for both directions: each idle thread adds one, so 4 means all are waiting, and the
    // main thread sets 100 to let them go.
    int stage = 0;
    std::vector<std::thread> idle;
    for (int t = 0; t < 4; ++t) {
        idle.emplace_back([&] {
            std::vector<void *> blocks;
            // Sizes run from 64 to 363, since i stays below 300. All blocks are freed before the
            // thread reports in, so nothing it used counts as live.
            for (int i = 0; i < 300; ++i) blocks.push_back(trm_mem_alloc(64 + i % 700));
            for (void *b : blocks) trm_mem_free(b);
            std::unique_lock<std::mutex> lock(m);
            ++stage;
            cv.notify_all();
            cv.wait(lock, [&] { return stage >= 100; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage == 4; });
    }
    void *kept = trm_mem_alloc(5000);
    // 5000 bytes plus the 16 of the header. What the idle threads may still keep is not part of
    // the figure.
    EXPECT_EQ(trm_mem_bank_in_use(&bank), 5016u);
    // Leaves room for exactly 1016 bytes, which is a request of 1000 with its header. The request
    // for 1001 is made first, so the later success also shows that a refusal uses up no room and
    // that the status returns to OK.
    mem_thin_set_limit(5016 + 1016);
    EXPECT_EQ(trm_mem_try_alloc(1001), nullptr);
    EXPECT_EQ(mem_thin_status(&bank), MEM_STATUS_SOFT);
    void *fits = trm_mem_try_alloc(1000);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(mem_thin_status(&bank), MEM_STATUS_OK);
    EXPECT_EQ(trm_mem_bank_in_use(&bank), 5016u + 1016u);
    trm_mem_free(fits);
    trm_mem_free(kept);
    mem_thin_set_limit(~uint64_t{0});
    {
        // Changing stage under the mutex means a thread cannot check the old value and then miss
        // the notification before it sleeps.
        std::lock_guard<std::mutex> lock(m);
        stage = 100;
        cv.notify_all();
    }
    for (std::thread &t : idle) t.join();
    EXPECT_EQ(trm_mem_bank_in_use(&bank), 0u);
    trm_mem_set_current_bank(previous);
    mem_thin_bank_finalise(&bank);
}

TEST(FoundationThreads, ErrorStacksFromEveryThread) {
    const uint64_t before = es_frames_in_use();
    std::atomic<int> mismatches{0};
    run_threads([&](int t) {
        for (int i = 0; i < 3000; ++i) {
            errstack_t *s = es_create(50000 + t, "thread %d", t);
            es_push(s, "step %d", i);
            if (i % 100 == 0) {
                // The text lists the newest frame first, so the pushed "step" comes before the
                // "thread" it was pushed onto. Text from another thread's frames would give a
                // mismatch.
                std::string expected = "step " + std::to_string(i) + " thread " + std::to_string(t);
                if (expected != es_text(s, ES_LAYOUT_ONE_LINE)) {
                    ++mismatches;
                }
            }
            errstack_t *other = es_create(50005, "other");
            // Two stacks go in and one comes back, and only that one is destroyed. The frame count
            // at the end must match the start, so neither stack may be left over.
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
            // setjmp returns 0 the first time, and raising jumps back here with another value. The
            // frame has to be pushed before that, and i keeps its value because nothing changes it
            // between the two returns.
            if (setjmp(frame.jump) == 0) {
                _exrai("per-thread");
            } else {
                EX_POP(frame);
                // The popped frame was the only one on this thread, so its context must be empty
                // again. With a context shared between threads, another thread's frame could be on
                // top here.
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
        // Each round adds one digit and a comma, so 1000 rounds give 2000 characters.
        EXPECT_EQ(rope_get_length(rope), 2000u);
        rope_destroy(rope);
    });
}

// Threads that start, compress a few blocks on their own streams and end (handing the streams
// back): every body is the one-call function's.
TEST(FoundationThreads, GzipStreamsOfEveryThread) {
    const std::vector<uint8_t> data = kestran::test::sample_pages(1 << 18, 41);
    std::atomic<int> mismatches{0};
    // The second wave starts only after every thread of the first has ended, so its threads can be
    // given streams that others have already used.
    for (int wave = 0; wave < 2; ++wave) {
        run_threads([&](int t) {
            for (int i = 0; i < 6; ++i) {
                const int level = (i + t) % 2 ? CF_GZIP_LEVEL : CF_FAST_GZIP_LEVEL;
                // Thread 1 in round 2 of the first wave takes 8 * 4096 = 32768 bytes, starting 5 +
                // 6 = 11 blocks of 4096 into the data. The furthest any thread reads is 31 + 8 =
                // 39 such blocks.
                const uint64_t n = 4096u * (1 + (i * 7 + t) % 8);
                const uint8_t *source = data.data() + 4096u * ((t * 5 + i * 3 + wave) % 32);
                std::vector<uint8_t> expected(compressBound(n)), body(n + 64), back(n);
                uLongf expected_length = expected.size();
                uint64_t length = 0;
                // The order of the conditions matters: the body is compared and decoded only once
                // encoding has succeeded and given the expected length. For compress2,
                // expected_length holds the room on entry and the compressed length on return.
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
