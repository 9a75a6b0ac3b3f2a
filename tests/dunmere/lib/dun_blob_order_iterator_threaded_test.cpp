// Threads claiming BLOBs from one order iterator: each BLOB once, and an exhausted iterator
// keeps its claim counter at the record count.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob_order_iterator.h"
#include "tests/dunmere/lib/verify_blob_fixture.h"

namespace {

using verify_blob_test::Error;

// Runs eight threads against one order iterator over six stored BLOBs and counts what they are
// handed. The threads share the iterator with no lock of the test's own around it; the mutex
// guards the collected tags. A thread stops after three empty answers or a failed open, and the
// counters are read once all threads have been joined.
class BlobOrderClaims : public verify_blob_test::VerifyBlobFixture {};

TEST_F(BlobOrderClaims, EightThreadsClaimEachBlobOnce) {
    for (uint64_t seed = 1; seed <= 6; ++seed) store_random(2 << 10, seed, seed);
    dun_blob_order_iterator_t *it = nullptr;
    Error made(dun_blob_order_iterator_create_all(dun_dunmere_get_blob_tree(pool), log.get(), &it));
    ASSERT_FALSE(made) << made.text();
    const uint64_t count = dun_blob_order_iterator_get_count(it);
    ASSERT_EQ(count, 6u);
    std::mutex mutex;
    // A multiset keeps duplicates, so a BLOB claimed twice raises its size above the count, while
    // the set built from it below counts distinct tags.
    std::multiset<std::string> claimed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread keeps asking after the end: the counter must not run past the count.
            for (int misses = 0; misses < 3;) {
                dun_blob_t *blob = nullptr;
                errstack_t *error = dun_blob_order_iterator_next(it, shared.get(), &blob);
                if (error != nullptr) {
                    es_destroy(error);
                    ADD_FAILURE() << "open failed";
                    return;
                }
                // No error and no BLOB means the end was reached; at three misses a thread, 24
                // calls come after it.
                if (blob == nullptr) {
                    ++misses;
                    continue;
                }
                uint8_t tag[32] = {};
                dun_blob_get_tag(blob, tag);
                dun_blob_destroy(blob);
                std::lock_guard<std::mutex> hold(mutex);
                claimed.insert(std::string(reinterpret_cast<const char *>(tag), sizeof tag));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(claimed.size(), count);
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), count);
    EXPECT_EQ(dun_blob_order_iterator_get_claimed(it), count);
    EXPECT_EQ(dun_blob_order_iterator_get_read_count(it), count);
    dun_blob_order_iterator_destroy(it);
}

}  // namespace
