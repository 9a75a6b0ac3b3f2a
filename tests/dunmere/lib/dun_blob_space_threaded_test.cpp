// The BLOB space across threads: a Delete lock waits for every other holder of the tag to let
// go or ask for Delete too, and tag locks keep readers, writers and deleters apart.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "dunmere/lib/dun_blob_space.h"
#include "tests/dunmere/lib/dunmere_test_util.h"

namespace dun_blob_space_threaded_test {

using Tag = std::array<uint8_t, 20>;

Tag space_tag(uint8_t value) {
    Tag tag{};
    tag.fill(value);
    return tag;
}

class BlobSpaceThreads : public ::testing::Test {
protected:
    void TearDown() override { dun_blob_space_destroy(space_); }
    dun_blob_space_t *space_ = dun_blob_space_create(16, 20);
    const Tag tag_ = space_tag(7);
};

TEST_F(BlobSpaceThreads, DeleteIsGrantedOnceTheReaderUnlocksAndDrops) {
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag_.data());
    dun_blob_space_lock(space_, record, tag_.data(), DUN_BLOB_LOCK_READ);
    std::atomic<bool> dropped{false};
    std::atomic<bool> granted_early{false};
    std::thread deleter([&] {
        dun_blob_record_t *mine = dun_blob_space_reference(space_, tag_.data());
        dun_blob_space_lock(space_, mine, tag_.data(), DUN_BLOB_LOCK_DELETE);
        granted_early = !dropped.load();
        dun_blob_space_unlock(space_, mine, tag_.data(), DUN_BLOB_LOCK_DELETE);
        dun_blob_space_release(space_, mine, tag_.data());
    });
    // Unlocking alone is not enough: the reader still holds its reference.
    dun_blob_space_unlock(space_, record, tag_.data(), DUN_BLOB_LOCK_READ);
    dropped = true;
    dun_blob_space_release(space_, record, tag_.data());
    deleter.join();
    EXPECT_FALSE(granted_early.load());
    EXPECT_EQ(dun_blob_space_find(space_, tag_.data()), nullptr);
}

// The reader asks for Delete as well instead of dropping: the two Delete locks come one after
// the other, each once the other holder has let go.
TEST_F(BlobSpaceThreads, DeleteIsGrantedWhenTheReaderAsksForDeleteToo) {
    dun_blob_record_t *record = dun_blob_space_reference(space_, tag_.data());
    dun_blob_space_lock(space_, record, tag_.data(), DUN_BLOB_LOCK_READ);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto delete_once = [&](dun_blob_record_t *mine) {
        dun_blob_space_lock(space_, mine, tag_.data(), DUN_BLOB_LOCK_DELETE);
        if (++inside != 1) overlaps++;
        inside--;
        dun_blob_space_unlock(space_, mine, tag_.data(), DUN_BLOB_LOCK_DELETE);
        dun_blob_space_release(space_, mine, tag_.data());
    };
    std::thread deleter([&] { delete_once(dun_blob_space_reference(space_, tag_.data())); });
    dun_blob_space_unlock(space_, record, tag_.data(), DUN_BLOB_LOCK_READ);
    delete_once(record);
    deleter.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(dun_blob_space_find(space_, tag_.data()), nullptr);
}

// Threads take references and locks of a few tags at random: a writer or deleter is always
// alone on its tag, and every record goes back to the pool.
TEST_F(BlobSpaceThreads, LocksKeepHoldersApart) {
    constexpr int kTags = 4;
    std::array<std::atomic<int>, kTags> readers{}, writers{};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t) + 1);
            for (int i = 0; i < 1500; ++i) {
                const int which = static_cast<int>(random() % kTags);
                const Tag tag = space_tag(static_cast<uint8_t>(which));
                dun_blob_record_t *record = dun_blob_space_reference(space_, tag.data());
                const auto type = static_cast<dun_blob_lock_type_t>(1 + random() % 3);
                bool locked = true;
                if (random() % 2 == 0) {
                    locked = dun_blob_space_try_lock(space_, record, tag.data(), type);
                } else {
                    dun_blob_space_lock(space_, record, tag.data(), type);
                }
                if (locked) {
                    if (type == DUN_BLOB_LOCK_READ) {
                        readers[which]++;
                        if (writers[which] != 0) violations++;
                        readers[which]--;
                    } else {
                        if (++writers[which] != 1 || readers[which] != 0) violations++;
                        dun_blob_space_bump_change_counter(record);
                        writers[which]--;
                    }
                    dun_blob_space_unlock(space_, record, tag.data(), type);
                }
                dun_blob_space_release(space_, record, tag.data());
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(violations.load(), 0);
    for (int i = 0; i < kTags; ++i) {
        const Tag tag = space_tag(static_cast<uint8_t>(i));
        EXPECT_EQ(dun_blob_space_find(space_, tag.data()), nullptr);
    }
}

}  // namespace dun_blob_space_threaded_test
