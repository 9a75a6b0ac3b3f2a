// The page cache and shadow files under several threads: concurrent opens get distinct
// numbers, and threads loading, dirtying, releasing and flushing pages of one file over a
// cache far smaller than the file lose no byte.
#include "dm/inc/pcache.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dm/inc/pthread_locks.h"
#include "dm/inc/util.h"
#include "tests/dm/lib/file_io_test_support.h"
#include "tests/support/sample_data.h"

namespace {

using file_io_test::FilePtr;
using file_io_test::open_shadow;
using file_io_test::ShadowRoot;

TEST(FileIoThreaded, ConcurrentOpensGetDistinctNumbers) {
    ShadowRoot shadow;
    constexpr int kThreads = 8;
    constexpr int kOpens = 100;
    std::vector<std::vector<int>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&numbers, t] {
            for (int i = 0; i < kOpens; ++i) {
                FilePtr f = open_shadow();
                numbers[t].push_back(f->fno);
                unlink(f->name);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<int> all;
    for (const auto &v : numbers) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kOpens));
}

constexpr int kPage = 4096;
constexpr int kFilePages = 16;
constexpr int kThreads = 6;
constexpr int kRegion = kPage / 8;   // each thread writes its own region of every page
constexpr int kRounds = 300;

uint8_t initial_byte(int page, int at) { return static_cast<uint8_t>(page * 13 + at); }

// All pages belong to one file: the C library then serves the transfers on one I/O thread,
// which starts no threads of its own (ThreadSanitizer cannot follow threads started inside
// the C library's I/O threads).
TEST(PageCacheThreaded, EveryWrittenByteReadsBack) {
    ShadowRoot shadow;
    FilePtr f = open_shadow();
    {
        std::vector<uint8_t> page(kPage);
        for (int i = 0; i < kFilePages; ++i) {
            for (int j = 0; j < kPage; ++j) page[j] = initial_byte(i, j);
            ASSERT_EQ(pwrite(f->fd, page.data(), kPage, i * kPage), kPage);
        }
    }
    int err = 0;
    pcache_t *pc = pcache_init(nullptr, kPage, 4, 2, &err);
    ASSERT_NE(pc, nullptr);

    // last[t][i]: the byte thread t last wrote over its region of page i (0: none yet).
    std::vector<std::vector<uint8_t>> last(kThreads, std::vector<uint8_t>(kFilePages, 0));
    std::vector<int> mismatches(kThreads, 0);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kestran::test::SampleRandom random(static_cast<uint64_t>(t) + 1);
            uint8_t *region_start = nullptr;
            for (int round = 0; round < kRounds; ++round) {
                const int i = static_cast<int>(random.below(kFilePages));
                const int flags = (round % 2) ? PCACHE_SYNC : 0;
                pcache_ent_t *p = pcache_get_page(pc, f.get(), int64_t{i} * kPage, kPage, 1, flags);
                if (!p) {
                    ++failures[t];
                    continue;
                }
                // A page may come back with its read or a write-back in flight.
                if (pcache_iodone(pc, p) != 0) ++failures[t];
                region_start = p->data + t * kRegion;
                for (int j = 0; j < kRegion; ++j) {
                    const uint8_t want = last[t][i] ? last[t][i] : initial_byte(i, t * kRegion + j);
                    if (region_start[j] != want) {
                        ++mismatches[t];
                        break;
                    }
                }
                last[t][i] = static_cast<uint8_t>(round % 250 + 1);
                memset(region_start, last[t][i], kRegion);
                p->usz = kPage;
                pcache_dirty(pc, p, t);
                pcache_freepg(pc, p, 0);
                ost_mutex_unlock(&p->mutex);

                if (round % 37 == t) {
                    if (pcache_flush(pc, nullptr, (round % 2) ? PCACHE_SYNC : 0) < 0) ++failures[t];
                } else if (round % 53 == t) {
                    if (pcache_flush_dirty(pc, PCACHE_SYNC, t) < 0) ++failures[t];
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), kThreads) << "stale data read back";
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), kThreads);

    EXPECT_GE(pcache_flush(pc, nullptr, PCACHE_SYNC), 0);
    EXPECT_EQ(pc->dirty_cnt, 0);
    EXPECT_GE(pcache_flush_file(f.get(), pcache_free, PCACHE_SYNC), 0);
    EXPECT_EQ(f->pg_cnt, 0);
    EXPECT_EQ(pcache_cleanup(pc, 1), 0);
    EXPECT_EQ(f->error, 0);

    std::vector<uint8_t> page(kPage);
    for (int i = 0; i < kFilePages; ++i) {
        ASSERT_EQ(pread(f->fd, page.data(), kPage, i * kPage), kPage);
        for (int t = 0; t < kThreads; ++t) {
            for (int j = 0; j < kRegion; ++j) {
                const int at = t * kRegion + j;
                const uint8_t want = last[t][i] ? last[t][i] : initial_byte(i, at);
                if (page[at] != want) {
                    ADD_FAILURE() << "page " << i << " thread " << t << " byte " << j;
                    break;
                }
            }
        }
    }
}

}  // namespace
