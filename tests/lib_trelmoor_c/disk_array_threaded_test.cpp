// Disk arrays over several files from several threads: buffer I/O on the array file queue,
// buffered appends racing cached and direct reads, and writers of disjoint ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::TempDir;
using trelmoor_test::code_and_text;

// Expected block contents come from the block number alone, so a thread can build or check a block
// without sharing data with the others. The fixture opens a new array of 512-byte blocks for each
// test and closes it afterwards. Worker threads make no assertions: they count errors in an
// atomic, which the main thread checks once it has joined them. A final read of the whole array in
// one call then compares it block by block.
constexpr uint32_t kDiskArrayBlock = 512;

// Fills the block with a letter and overwrites the first eight bytes with the block number. The
// number tells apart blocks that share a letter: 1 and 27 are both filled with 'B'.
std::string block_bytes(uint64_t block) {
    std::string b(kDiskArrayBlock, static_cast<char>('A' + block % 26));
    memcpy(b.data(), &block, sizeof block);
    return b;
}

class DiskArrayThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_initialise();
        trm_thread_package_initialise();
    }
    static void TearDownTestSuite() {
        trm_thread_package_finalise();
        file_finalise();
    }
    void SetUp() override {
        iostat_init(&stats_);
        bool changed = false;
        ASSERT_EQ(code_and_text(trm_disk_array_open(&array_, nullptr, (dir_ / "threads").c_str(), ".dat", 4, 0, 2,
                                                    kDiskArrayBlock, 0, false, &stats_, &changed, nullptr)),
                  "");
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the array is closed while
        // dir_ still exists.
        EXPECT_EQ(code_and_text(trm_disk_array_close(array_, &stats_, nullptr)), "");
        iostat_fini(&stats_);
    }

    TempDir dir_{"disk_array_threads"};
    iostat_t stats_;
    trm_disk_array_t *array_ = nullptr;
};

// One writer appends runs of five blocks (every run spans files, so its segments go through
// the queue) while readers check what is already there, cached and direct.
TEST_F(DiskArrayThreads, BufferedAppendsRaceReads) {
    trm_buffered_disk_array_t *object = trm_buffered_disk_array_create(array_, 8, 4096);
    constexpr uint64_t kTotal = 200;
    // Blocks below this mark have had their write call return, so readers may pick from them;
    // blocks at or above it may still be in flight.
    std::atomic<uint64_t> written{0};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (uint64_t first = 0; first < kTotal; first += 5) {
            std::string data;
            for (uint64_t b = first; b < first + 5; ++b) data += block_bytes(b);
            errstack_t *error = trm_buffered_disk_array_write_blocks(object, nullptr, 0, first, 5, data.data());
            if (error != nullptr) {
                es_destroy(error);
                bad++;
            }
            // The mark advances even after a failed write, because the readers loop until it
            // reaches kTotal and would otherwise never end.
            written.store(first + 5);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            iostat_t mine;
            iostat_init(&mine);
            uint64_t seed = static_cast<uint64_t>(r) * 7919 + 1;
            std::string data(3 * kDiskArrayBlock, '\0');
            while (written.load() < kTotal) {
                const uint64_t limit = written.load();
                // A three-block read needs three written blocks. With limit at 0 the unsigned
                // limit - 2 below would wrap round, and at 2 it would be a division by zero.
                if (limit < 3) {
                    std::this_thread::yield();
                    continue;
                }
                // Multiplier and increment are both odd, so the lowest bit of seed flips at each
                // step and a reader alternates between flags 2 and 0. The block choice uses the
                // high bits, which repeat far less quickly.
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                // The last block read is at most limit - 1: with limit 5, first is 0 to 2, and 2
                // reads blocks 2, 3 and 4.
                const uint64_t first = (seed >> 33) % (limit - 2);
                const uint32_t flags = (seed & 1) != 0 ? 2 : 0;
                bool short_read = false;
                errstack_t *error =
                    trm_buffered_disk_array_read_blocks(object, &mine, flags, first, 3, &short_read, data.data());
                if (error != nullptr) {
                    es_destroy(error);
                    bad++;
                    continue;
                }
                for (uint64_t b = 0; b < 3; ++b) {
                    if (data.compare(b * kDiskArrayBlock, kDiskArrayBlock, block_bytes(first + b)) != 0) bad++;
                }
            }
            iostat_fini(&mine);
        });
    }
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(trm_disk_array_get_block_count(array_), kTotal);
    // The readers stop once the mark reaches 200, so they may never have looked at blocks 195 to
    // 199; this read covers them.
    std::string all(kTotal * kDiskArrayBlock, '\0');
    bool short_read = false;
    ASSERT_EQ(code_and_text(trm_buffered_disk_array_read_blocks(object, &stats_, 0, 0, kTotal, &short_read, all.data())),
              "");
    for (uint64_t b = 0; b < kTotal; ++b) EXPECT_EQ(all.compare(b * kDiskArrayBlock, kDiskArrayBlock, block_bytes(b)), 0) << b;
    // The buffered object was created over array_, so it goes before TearDown closes the array.
    trm_buffered_disk_array_destroy(object);
}

// Writers of disjoint ranges of an array already grown to size, each range over every file.
TEST_F(DiskArrayThreads, DisjointWritersThenOneRead) {
    constexpr uint64_t kPerThread = 40;
    constexpr int kThreads = 4;
    // Growing to 160 blocks first lets the writers run in any order; otherwise thread 3 could
    // start at block 120 of an empty array.
    ASSERT_EQ(code_and_text(trm_disk_array_zero_blocks(array_, &stats_, 0, kPerThread * kThreads, true)), "");
    std::vector<std::thread> writers;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            iostat_t mine;
            iostat_init(&mine);
            // 40 is a multiple of 8, so a thread's last write ends exactly at its range: thread 2
            // covers 80 to 119, ending with 112 to 119. A step that did not divide 40 would run
            // into the next thread's blocks.
            for (uint64_t first = t * kPerThread; first < (t + 1) * kPerThread; first += 8) {
                std::string data;
                for (uint64_t b = first; b < first + 8; ++b) data += block_bytes(b);
                errstack_t *error = trm_disk_array_write_blocks(array_, &mine, first, 8, data.data());
                if (error != nullptr) {
                    es_destroy(error);
                    bad++;
                }
            }
            iostat_fini(&mine);
        });
    }
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(trm_disk_array_get_block_count(array_), kPerThread * kThreads);
    std::string all(kPerThread * kThreads * kDiskArrayBlock, '\0');
    bool short_read = false;
    ASSERT_EQ(code_and_text(trm_disk_array_read_blocks(array_, &stats_, 0, kPerThread * kThreads, &short_read,
                                                       all.data(), nullptr)),
              "");
    // A block left zeroed fails here, even block 0, whose number is zero, because the rest of its
    // expected bytes are 'A'.
    for (uint64_t b = 0; b < kPerThread * kThreads; ++b) {
        EXPECT_EQ(all.compare(b * kDiskArrayBlock, kDiskArrayBlock, block_bytes(b)), 0) << b;
    }
}

}  // namespace
