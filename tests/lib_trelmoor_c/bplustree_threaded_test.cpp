// One B+ tree shared by threads: writers insert and delete their own keys while readers look
// keys up and walk with iterators; the tree's mutex keeps every call whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/file.h"
#include "tests/lib_trelmoor_c/bplustree_test_util.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"

namespace {

using tree_test::key_of;
using tree_test::Tree;
using tree_test::view;

// Races three writers against two readers on one tree in deferred flush mode. The threads count
// errors in an atomic, since a gtest ASSERT only returns from the function it stands in and could
// not end the test from a lambda. Readers run until the last writer has signed off. Only after
// every thread is joined does the main thread read the failure count, verify the tree, compare the
// number of elements with the arithmetic, and close it.
TEST(BplusTreeThreads, WritersAndReadersShareOneTree) {
    file_initialise();
    stash_test::ShmDir dir("bplustree_threads");
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const std::string name = dir.name("shared");
    ASSERT_EQ(tree_test::create(name, 512, 16, 0, log), "");
    {
        // The inner scope ends the tree before log_destroy: the destructor of Tree closes through
        // the log it was opened with, also when an ASSERT leaves the test early.
        Tree t;
        ASSERT_EQ(t.open(name, log, 16, 8), "");
        bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_DEFERRED);
        constexpr int kWriters = 3, kKeys = 400;
        std::atomic<int> writers_left{kWriters};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < kKeys; ++i) {
                    // Writer w owns the numbers that leave remainder w when divided by 3, so no
                    // two writers touch the same key and each key is inserted once.
                    const std::string k = key_of(static_cast<uint64_t>(i * kWriters + w));
                    block_t b = view(k);
                    uint32_t serial = 0;
                    if (errstack_t *error = bplustree_insert(t.get(), &b, nullptr, i, log, &serial)) {
                        es_destroy(error);
                        failures++;
                    }
                    // Every fourth insert takes back the first of its group of four: at i = 7 the
                    // writer deletes the key it made at i = 4. Serial 0 is passed because that key
                    // was inserted only once; an error from the delete counts as a failure.
                    if (i % 4 == 3) {
                        const std::string gone = key_of(static_cast<uint64_t>((i - 3) * kWriters + w));
                        block_t g = view(gone);
                        uint64_t value = 0;
                        if (errstack_t *error = bplustree_delete(t.get(), &g, 0, log, &value)) {
                            es_destroy(error);
                            failures++;
                        }
                    }
                }
                writers_left--;
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&, r] {
                // The count is tested only between rounds, so a walk that has begun runs to its
                // end even if the writers finish meanwhile.
                while (writers_left.load() > 0) {
                    bplustree_iterator_t *it = nullptr;
                    if (errstack_t *error = bplustree_iterator_create(t.get(), BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD,
                                                                      nullptr, log, &it)) {
                        es_destroy(error);
                        failures++;
                        return;
                    }
                    std::string previous;
                    while (!bplustree_iterator_at_end(it)) {
                        const std::string k = tree_test::bytes_of(bplustree_iterator_get_key(it));
                        // Strictly rising order is required, because keys here are unique. An
                        // equal key would mean an element seen twice, a smaller one a step
                        // backwards. The key is held as a string copy, so the comparison does not
                        // depend on the iterator after it moves.
                        if (!previous.empty() && k <= previous) failures++;
                        previous = k;
                        if (errstack_t *error = bplustree_iterator_next(it, log)) {
                            es_destroy(error);
                            failures++;
                            break;
                        }
                    }
                    bplustree_iterator_destroy(it);
                    // The readers look up 0 and 7. Key 0 is deleted by writer 0 at i = 3, while
                    // key 7 (i = 2, w = 1) stays once inserted. Either may be absent at a given
                    // moment, so found and value are ignored and only an error counts.
                    const std::string k = key_of(static_cast<uint64_t>(r * 7));
                    block_t b = view(k);
                    bool found = false;
                    uint64_t value = 0;
                    if (errstack_t *error = bplustree_lookup_value(t.get(), &b, log, &value, &found)) {
                        es_destroy(error);
                        failures++;
                    }
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        uint64_t count = 0;
        ASSERT_EQ(t.verify(&count), "");
        // 3 * 400 = 1200 inserts less 3 * 100 deletes leaves 900.
        EXPECT_EQ(count, static_cast<uint64_t>(kWriters * kKeys * 3 / 4));
        ASSERT_EQ(t.close(), "");
    }
    log_destroy(log);
    file_finalise();
}

}  // namespace
