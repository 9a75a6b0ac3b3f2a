// The access object across threads: a blocked exclusive request returns once the reader ends,
// a wait for earlier operations ends with the last of them and ignores later ones, and many
// threads taking and giving back locks keep the books straight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_access.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/dunmere/lib/engine_wait_util.h"

namespace dun_access_threaded_test {

using dunmere_test::Error;
using dunmere_test::eventually;

class AccessThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Error(dun_access_create(&access_, nullptr))); }
    void TearDown() override { dun_access_destroy(access_); }

    dun_access_lock_t *take(uint32_t mode) {
        dun_access_lock_t *lock = nullptr;
        Error error = dun_access_acquire(access_, mode, 0, DUN_ACCESS_BLOCK, &lock);
        EXPECT_FALSE(error) << error.text();
        return lock;
    }

    dun_access_t *access_ = nullptr;
};

TEST_F(AccessThreads, BlockedExclusiveRequestReturnsWhenTheReaderEnds) {
    dun_access_lock_t *reader = take(0);
    std::atomic<bool> reader_ended{false};
    std::atomic<bool> admitted_early{false};
    std::thread exclusive([&] {
        dun_access_lock_t *lock = take(3);
        admitted_early = !reader_ended.load();
        dun_access_release(access_, lock);
    });
    reader_ended = true;
    dun_access_release(access_, reader);
    exclusive.join();
    EXPECT_FALSE(admitted_early.load()) << "mode 3 was granted beside a shared reader";
}

// Operations 5, 6 and 7 run when the wait begins; 8 is admitted afterwards and ends first.
TEST_F(AccessThreads, WaitEarlierEndsWithTheLastEarlierOperation) {
    for (int i = 0; i < 4; ++i) dun_access_release(access_, take(0));
    dun_access_lock_t *earlier[3] = {take(0), take(2), take(0)};
    ASSERT_EQ(dun_access_lock_get_sequence(earlier[2]), 7u);
    std::atomic<bool> last_ended{false};
    std::atomic<bool> returned_early{false};
    std::thread waiter([&] {
        EXPECT_FALSE(Error(dun_access_wait_earlier(access_, nullptr)));
        returned_early = !last_ended.load();
    });
    ASSERT_TRUE(eventually([&] { return dun_access_get_waiter_count(access_) == 1; }));
    dun_access_lock_t *later = take(0);
    ASSERT_EQ(dun_access_lock_get_sequence(later), 8u);
    dun_access_release(access_, later);
    dun_access_release(access_, earlier[0]);
    dun_access_release(access_, earlier[1]);
    last_ended = true;
    dun_access_release(access_, earlier[2]);
    waiter.join();
    EXPECT_FALSE(returned_early.load()) << "the later operation was counted";
    EXPECT_EQ(dun_access_get_waiter_count(access_), 0u);
}

// Readers, shared writers and exclusive writers from many threads: a mode 3 holder is always
// alone and an exclusive writer never meets a shared writer.
TEST_F(AccessThreads, ConcurrentLocksKeepTheirExclusions) {
    std::atomic<int> shared_readers{0}, shared_writers{0}, exclusive_writers{0}, exclusive_all{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 300; ++i) {
                const uint32_t mode = (t + i) % 4;
                dun_access_lock_t *lock = take(mode);
                std::atomic<int> &mine = mode == 0 ? shared_readers
                                         : mode == 1 ? shared_writers
                                         : mode == 2 ? exclusive_writers
                                                     : exclusive_all;
                mine++;
                if (exclusive_all > 1 || (exclusive_all == 1 && shared_readers + shared_writers + exclusive_writers > 0))
                    violations++;
                if (exclusive_writers > 1 || (exclusive_writers == 1 && shared_writers > 0)) violations++;
                mine--;
                dun_access_release(access_, lock);
                if (i % 50 == 0) {
                    EXPECT_FALSE(Error(dun_access_wait_earlier(access_, nullptr)));
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace dun_access_threaded_test
