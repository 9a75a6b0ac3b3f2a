// The BLOB tree under concurrent use: twins committed from many threads at once end as one
// instance holding every reference; readers walk the tree while writers store.
#include "dunmere/lib/dun_blob_tree.h"

#include <atomic>
#include <thread>

#include "lib_trelmoor_c/log.h"
#include "tests/dunmere/lib/blob_tree_fixture.h"

namespace blob_tree_test {
namespace {

// Runs stores and walks of one tree from several threads, with the fixture's log replaced by one
// that all of them share. Worker threads make no assertions: they count trouble in an atomic, and
// the main thread checks the totals once every thread has joined. One test aims all its stores at
// a single tag, the other gives each store its own tag while two readers loop.
class BlobTreeThreaded : public BlobTreeFixture {
protected:
    void SetUp() override {
        BlobTreeFixture::SetUp();
        lg_ = shared_log_;
    }
    void TearDown() override {
        // The base teardown goes first, while the log that lg_ points to still exists.
        BlobTreeFixture::TearDown();
        log_destroy(shared_log_);
    }
    log_t *shared_log_ = log_create(nullptr, nullptr, nullptr);
};

TEST_F(BlobTreeThreaded, TwinsFromEightThreadsEndAsOneInstance) {
    make(2);
    const Tag t = tag(0x5A, 0x01);
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Tag and content are the same in all eight calls; only the first argument alternates,
            // so 0 and 1 get four stores each.
            errstack_t *error = store(static_cast<uint32_t>(i % 2), t, Content{7, 4});
            if (error != nullptr) {
                ++failures;
                es_destroy(error);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(blob_count(), 1u);
    EXPECT_EQ(reference_sum(t), static_cast<uint64_t>(kThreads));
}

TEST_F(BlobTreeThreaded, ReadersIterateWhileWritersStore) {
    make(2);
    constexpr int kWriters = 2;
    constexpr int kPerWriter = 40;
    std::atomic<int> writing{kWriters};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Writer 0 uses the pairs (1, 0) to (40, 0) and writer 1 (1, 1) to (40, 1), so no
                // two stores share a tag.
                const Tag t = tag(static_cast<uint8_t>(1 + i), static_cast<uint8_t>(w));
                errstack_t *error = store(static_cast<uint32_t>(w), t, Content{static_cast<uint32_t>(1 + 100 * w + i), 2});
                if (error != nullptr) {
                    ++failures;
                    es_destroy(error);
                }
            }
            // Reached even after failed stores; the readers loop until this count is zero.
            --writing;
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            // The test comes after the walk, so a reader makes at least one pass even if the
            // writers have already finished.
            do {
                dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_READ);
                Tag last(width(), 0);
                for (;;) {
                    dun_blob_header_t *header = nullptr;
                    dun_blob_t *blob = nullptr;
                    // Reader 0 fetches blobs and reader 1 headers. The pointer a reader doesn't
                    // use stays null, so both being null marks the end.
                    errstack_t *error = r == 0 ? dun_blob_iterator_next(it, lg_, &blob)
                                               : dun_blob_iterator_next_header(it, lg_, &header, nullptr);
                    if (error != nullptr) {
                        ++failures;
                        es_destroy(error);
                        break;
                    }
                    if (blob == nullptr && header == nullptr) break;
                    Tag now(width());
                    if (blob != nullptr) {
                        dun_blob_get_tag(blob, now.data());
                        dun_blob_destroy(blob);
                    } else {
                        memcpy(now.data(), dun_blob_header_get_tag(header), now.size());
                        dun_blob_header_destroy(header);
                    }
                    // Only a step backwards counts; an equal tag would pass.
                    if (now < last) ++failures;   // tags come in ascending order
                    last = now;
                }
                dun_blob_iterator_destroy(it);
            } while (writing.load() > 0);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // All threads have joined, so this walk can go unlocked and its count is exact: 2 * 40 = 80.
    dun_blob_iterator_t *it = dun_blob_tree_iterate_all(tree_, nullptr, DUN_BLOB_LOCK_UNLOCKED);
    uint64_t seen = 0;
    for (;;) {
        dun_blob_header_t *header = nullptr;
        BTREE_TEST_OK(dun_blob_iterator_next_header(it, lg_, &header, nullptr));
        if (header == nullptr) break;
        ++seen;
        dun_blob_header_destroy(header);
    }
    dun_blob_iterator_destroy(it);
    EXPECT_EQ(seen, static_cast<uint64_t>(kWriters * kPerWriter));
}

}  // namespace
}  // namespace blob_tree_test
