// Working copies of one BLOB in several threads: each locks the tag, reloads when another copy
// wrote since, adds a reference and saves. No reference is lost.
#include "dunmere/lib/dun_blob.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob_bplus_tree.h"
#include "dunmere/lib/dun_blob_header.h"
#include "dunmere/lib/dun_settings.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace blob_threaded_test {
using namespace dunmere_test;
namespace {

// Ignores its arguments, so nothing in this test depends on the object registered along with it.
void blob_threaded_handler(dun_blob_tree_t *, uint32_t, log_t *) {}

TEST(BlobWorkingCopies, ReferencesAddedFromManyThreadsAllCount) {
    file_initialise();
    kestran::test::TempDir dir;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    Settings settings = new_settings();
    Statistics statistics = new_statistics();
    const uint64_t width = dun_settings_get_tag_width(settings.get());
    const std::string sub = dir.path() + "/00000000/";
    Error error(dun_blob_bplus_tree_create_files(sub.c_str(), 0, settings.get(), log, statistics.get()));
    ASSERT_FALSE(error) << error.text();
    dun_blob_space_t *space = dun_blob_space_create(8, width);
    dun_blob_bplus_tree_t *tree = nullptr;
    // Only the address matters here: it is cast to the handler's object type, and the handler
    // never looks at it, so no real BLOB tree has to be built around the one sub-tree.
    static int handler_object;
    error = dun_blob_bplus_tree_create(&tree, log, 0, sub.c_str(), settings.get(), nullptr, statistics.get(),
                                       space, 0, blob_threaded_handler,
                                       reinterpret_cast<dun_blob_tree_t *>(&handler_object));
    ASSERT_FALSE(error) << error.text();
    error = dun_blob_bplus_tree_open(tree, log);
    ASSERT_FALSE(error) << error.text();

    // Sized from the settings' tag width, as the same bytes serve both as the BLOB's tag and as
    // the key each iterator looks up below.
    std::vector<uint8_t> tag(width, 0x33);
    dun_blob_t *first = dun_blob_create(settings.get(), statistics.get(), log, space, tree, 8, false);
    uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    error = dun_blob_append_blocklet(first, 0, 9, 0, hash, 8, 100, 100, 0, log);
    ASSERT_FALSE(error) << error.text();
    dun_blob_set_flag(first, log, DUN_BLOB_FLAG_PARTIAL, false);
    dun_blob_set_tag(first, tag.data());
    error = dun_blob_save(first, log);
    ASSERT_FALSE(error) << error.text();

    // Each thread has its own working copy of the same instance.
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<dun_blob_t *> copies;
    for (int i = 0; i < kThreads; ++i) {
        // The iterator only serves to find the stored instance by its key. It is destroyed before
        // the store is used, so the store must not depend on it; from then on the store goes with
        // the opened copy.
        dun_blob_bplus_iterator_t *it = nullptr;
        error = dun_blob_bplus_iterator_create(tree, DUN_BLOB_BPLUS_ITERATE_KEY, DUN_BLOB_BPLUS_FORWARD, tag.data(),
                                               log, &it);
        ASSERT_FALSE(error) << error.text();
        dun_blob_store_t *store = nullptr;
        error = dun_blob_bplus_iterator_open_store(it, log, &store);
        ASSERT_FALSE(error) << error.text();
        dun_blob_bplus_iterator_destroy(it);
        // Opened unlocked, so all four copies start from the header of the first save, with one
        // reference. Whatever one thread saves makes the other copies stale.
        copies.push_back(dun_blob_open(settings.get(), statistics.get(), space, dun_blob_space_reference(space, tag.data()),
                                       DUN_BLOB_LOCK_UNLOCKED, tree, dun_blob_store_get_header(store), store));
    }
    std::vector<std::thread> threads;
    // One slot for each thread, so the counters need no lock; they are read only after the join.
    std::vector<int> failures(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                errstack_t *e = dun_blob_lock(copies[i], log, DUN_BLOB_LOCK_WRITE);
                if (e == nullptr) {
                    // The write lock spans both the change and the save. If it were released in
                    // between, two copies could both start from 5 references and both save 6,
                    // losing one.
                    dun_blob_add_references(copies[i], log, 1, 1);
                    e = dun_blob_save(copies[i], log);
                    // Unlocks even when the save failed, or the other threads would wait on the
                    // tag; after a failed lock there is nothing to release.
                    dun_blob_unlock(copies[i]);
                }
                if (e != nullptr) {
                    ++failures[i];
                    es_destroy(e);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << i;

    // This copy still dates from its own save, so the counts below are right only if taking a read
    // lock also picks up what the others wrote.
    error = dun_blob_lock(first, log, DUN_BLOB_LOCK_READ);
    ASSERT_FALSE(error) << error.text();
    // Four threads of 50 rounds add 200 to the initial reference: 201 for the BLOB and, as each
    // round adds one to both counts, for its blocklet.
    EXPECT_EQ(dun_blob_get_blob_reference_count(first), 1u + kThreads * kRounds);
    EXPECT_EQ(dun_blob_get_blocklet_reference_count(first), 1u + kThreads * kRounds);
    dun_blob_unlock(first);
    // The copies go before the tree and the space they were opened with, and the log goes after
    // the tree, whose destruction still takes it.
    for (dun_blob_t *copy : copies) dun_blob_destroy(copy);
    dun_blob_destroy(first);
    dun_blob_bplus_tree_destroy(tree, log);
    dun_blob_space_destroy(space);
    log_destroy(log);
    file_finalise();
}

}  // namespace
}  // namespace blob_threaded_test
