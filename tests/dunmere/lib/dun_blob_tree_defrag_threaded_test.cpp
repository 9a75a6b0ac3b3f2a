// Defragmentation while the pool is in use: four copying threads, and from other threads new
// BLOBs stored, headers updated, BLOBs deleted and read; afterwards every BLOB reads back as the
// model says, before and after a reopen.
#include "dunmere/lib/dun_blob_tree_defrag.h"

#include <atomic>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/log.h"
#include "tests/dunmere/lib/blob_defrag_fixture.h"

namespace blob_tree_test {
namespace {

class BlobDefragThreaded : public DefragFixture {
protected:
    void SetUp() override {
        DefragFixture::SetUp();
        lg_ = shared_log_;
    }
    void TearDown() override {
        DefragFixture::TearDown();
        log_destroy(shared_log_);
    }
    log_t *shared_log_ = log_create(nullptr, nullptr, nullptr);
};

TEST_F(BlobDefragThreaded, StoresUpdatesDeletesAndReadsDuringTheCopy) {
    constexpr uint8_t kSource = 96;
    dun_settings_set_integer(settings_.get(), DUN_SETTING_BlobTreeDefragThreadCount, 4);
    make(2);
    make_pool();
    for (uint8_t i = 1; i <= kSource; ++i) store_blob(0, tag(i, 0), {i, 1u + i % 7u});
    const DefragModel before = model_;

    std::atomic<int> failures{0};
    auto check = [&](errstack_t *error) {
        if (error == nullptr) return;
        ++failures;
        ADD_FAILURE() << Error(error).text();
    };
    DefragModel updated;   // the updater's final counts
    DefragModel gone;      // the deleter's scratch
    std::vector<Tag> deleted;
    std::vector<Tag> stored;
    // The workers' transactions, made before the defragmentation's is in use.
    std::vector<dun_transaction_t> own(4, transaction());
    int next_own = 0;
    Error result;
    std::atomic<bool> over{false};
    std::thread defragging([&] {
        // The start needs the pool to itself for a moment; the others wait for it below.
        do {
            result = defrag(0);
        } while (result.code() == DUN_ERROR_ACCESS);
        over = true;
    });
    // Each of the others works in operations of its own transaction once the start has begun,
    // so that they overlap the copy and are shut out of the start and the swap.
    auto worker = [&](uint32_t mode, auto step, int rounds) {
        dun_transaction_t *mine = &own[next_own++];
        return std::thread([&, mine, mode, step, rounds] {
            while (!dun_blob_bplus_tree_defrag_running(sub(0)) && !over) std::this_thread::yield();
            for (int round = 1; round <= rounds; ++round) in_operation(mine, mode, [&] { step(round); });
        });
    };
    // Tags 1-32 are updated round after round, 33-48 deleted, 49 on only read.
    std::thread updater = worker(DUN_ACCESS_SHARED_WRITE, [&](int round) {
        for (uint8_t i = 1; i <= 32; ++i) check(set_references(tag(i, 0), 1 + (round * i) % 50, &updated));
    }, 6);
    std::thread deleter = worker(DUN_ACCESS_SHARED_WRITE, [&](int round) {
        check(delete_blob(tag(static_cast<uint8_t>(32 + round), 0), &gone));
        deleted.push_back(tag(static_cast<uint8_t>(32 + round), 0));
    }, 16);
    std::thread writer = worker(DUN_ACCESS_SHARED_WRITE, [&](int round) {
        check(store(1, tag(static_cast<uint8_t>(round), 1), {200u + round, 3}));
        stored.push_back(tag(static_cast<uint8_t>(round), 1));
    }, 40);
    std::thread reader = worker(DUN_ACCESS_SHARED_READ, [&](int) {
        for (uint8_t i = 49; i <= kSource; ++i) {
            if (!(read_blob(tag(i, 0)) == before.at(tag(i, 0)))) ++failures;
        }
    }, 8);
    for (std::thread *thread : {&defragging, &updater, &deleter, &writer, &reader}) thread->join();
    ASSERT_FALSE(result) << result.text();
    EXPECT_EQ(failures.load(), 0);

    for (const auto &[t, blob] : updated) model_[t].references = blob.references;
    for (const Tag &t : deleted) model_.erase(t);
    for (const Tag &t : stored) model_[t] = read_blob(t);
    expect_model();
    for (const Tag &t : deleted) EXPECT_EQ(read_blob(t).references, 0u);
    EXPECT_EQ(blob_count(), model_.size());
    close();
    BTREE_TEST_OK(create_tree());
    BTREE_TEST_OK(dun_blob_tree_open(tree_));
    pool_->blob_tree = tree_;
    expect_model();
}

}  // namespace
}  // namespace blob_tree_test
