// The disk-array wrappers: what they count, the site tag and store code a failure carries,
// growth reported by a write that failed, and an open that fails leaving nothing open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array_buffer.h"
#include "tests/dunmere/lib/dunmere_test_util.h"
#include "tests/support/crash_harness.h"

using namespace dunmere_test;
namespace crash = kestran::test::crash;

namespace {

// Arrays in these tests use this block size, so byte counts and offsets are block numbers times
// 512: block 2 of a one-file array starts at byte 1024.
constexpr uint32_t kDiskArrayTestBlock = 512;

// Fills block b with the letter salt + b % 26, so a block read from the wrong place differs from
// what is expected. With the default salt, blocks 0 to 3 are runs of a, b, c and d; with 'q' they
// are q, r, s and t. The letters repeat after 26 blocks.
std::string dun_test_blocks(uint64_t first, uint64_t count, char salt = 'a') {
    std::string data;
    for (uint64_t b = first; b < first + count; ++b) {
        data += std::string(kDiskArrayTestBlock, static_cast<char>(salt + b % 26));
    }
    return data;
}

// Counts the directory entries of this process's open descriptors. The total also holds "." and
// ".." and the descriptor that opendir itself takes, so only the difference between two calls
// means something.
int disk_array_test_descriptors() {
    int n = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr) ++n;
    closedir(fds);
    return n;
}

// Holds one array and a buffered layer over the same array, so a test can send the same work
// through either. A test calls open() first and then, where it needs known content, fill(). Both
// helpers assert on their own results, and TearDown undoes what open() set up, including after a
// test that ended early.
class DiskArrayWrappers : public ::testing::Test {
protected:
    // The zero buffer that gaps are filled from.
    static void SetUpTestSuite() { file_initialise(); }
    static void TearDownTestSuite() { file_finalise(); }
    void TearDown() override {
        // Comes first so that no injected failure is still armed when the array is closed below,
        // since that close is expected to succeed.
        crash::disarm();
        // The buffered layer was created over array_, so it has to go before the array is closed.
        if (buffered_ != nullptr) dun_wrapper_buffered_disk_array_destroy(nullptr, nullptr, buffered_);
        // Null when a test works without open(), as the failed-open and create-by-name tests do;
        // there is then nothing to close.
        if (array_ != nullptr) {
            EXPECT_FALSE(Error(dun_wrapper_disk_array_close(nullptr, nullptr, array_)));
        }
    }
    // Makes a new array of the given number of files and puts the buffered layer over it. With
    // open(2, 1), blocks 0 and 1 land in different files. A fatal assertion ends this helper only,
    // in which case buffered_ stays null and TearDown skips it.
    void open(uint32_t files, uint64_t run) {
        bool created = false;
        Error error(dun_wrapper_disk_array_open(statistics.get(), log.get(), &array_, nullptr, (dir / "array").c_str(),
                                                ".dat", files, run, kDiskArrayTestBlock, 0, false, &created));
        ASSERT_FALSE(error) << error.text();
        EXPECT_TRUE(created);
        // Created with null statistics, so the counters a test starts from come from the open
        // above alone.
        buffered_ = dun_wrapper_buffered_disk_array_create(nullptr, nullptr, array_, 4, 0);
    }
    // Writes blocks 0 to blocks - 1 with the default letters, growing the array or overwriting
    // what is there. It passes null statistics, so it can run between checks without moving the
    // counters. open() must have run before it.
    void fill(uint64_t blocks) {
        const std::string data = dun_test_blocks(0, blocks);
        uint64_t grown = 0;
        ASSERT_FALSE(Error(dun_wrapper_disk_array_write_blocks(nullptr, nullptr, array_, data.data(), 0, blocks, &grown)));
    }
    int64_t stat(uint32_t number) { return dun_statistics_get(statistics.get(), number); }

    // The crash harness is armed with this directory's path, so the failures it injects concern
    // the array's files kept here.
    CrashDir dir{"dunmere-disk-array"};
    Statistics statistics = new_statistics();
    CapturedLog log;
    // Set by open() and closed in TearDown; a test that opens an array of its own uses a local
    // pointer instead.
    trm_disk_array_t *array_ = nullptr;
    trm_buffered_disk_array_t *buffered_ = nullptr;
};

// Runs the calls in sequence over a one-file array. The counters are cumulative, so the later
// expectations include the earlier calls, and the block count goes from 4 to 2 and back to 4.
TEST_F(DiskArrayWrappers, IoIsCountedIntoTheStatistics) {
    open(1, 1);
    const int64_t opens = stat(DUN_STAT_OPEN_COUNT);
    EXPECT_GT(opens, 0) << "the open counted its file";
    const std::string data = dun_test_blocks(0, 4);
    uint64_t grown = 0;
    ASSERT_FALSE(Error(dun_wrapper_disk_array_write_blocks(statistics.get(), log.get(), array_, data.data(), 0, 4, &grown)));
    // Growth is reported in bytes. The array was empty, so the whole write is growth: 4 * 512 =
    // 2048.
    EXPECT_EQ(grown, 4u * kDiskArrayTestBlock);
    EXPECT_EQ(stat(DUN_STAT_WRITE_BYTES), 4 * kDiskArrayTestBlock);
    // Only a lower bound, because the test fixes how many bytes are written but not how many file
    // writes carry the four blocks.
    EXPECT_GE(stat(DUN_STAT_WRITE_COUNT), 1);

    std::string back(4 * kDiskArrayTestBlock, '\0');
    bool short_read = false;
    ASSERT_FALSE(Error(
        dun_wrapper_disk_array_read_blocks(statistics.get(), log.get(), array_, &short_read, back.data(), 0, 4)));
    EXPECT_EQ(back, data);
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 4 * kDiskArrayTestBlock);
    std::string part(100, '\0');
    // The numbers are the offset inside the block, the block and the length: 100 bytes from byte
    // 10 of block 2, which is byte 1034 of the array.
    ASSERT_FALSE(Error(dun_wrapper_disk_array_read_partial(statistics.get(), log.get(), array_, part.data(), 10, 2, 100,
                                                           &short_read)));
    EXPECT_EQ(part, data.substr(2 * kDiskArrayTestBlock + 10, 100));
    // The earlier calls went to the array and not through the buffered layer, so this cached read
    // still has to fetch the four blocks from the file and counts their full size.
    ASSERT_FALSE(Error(dun_wrapper_buffered_disk_array_read_blocks(statistics.get(), log.get(), buffered_,
                                                                   TRM_BUFFERED_DISK_ARRAY_CACHED, back.data(),
                                                                   &short_read, 0, 4)));
    EXPECT_EQ(back, data);
    // The three reads add up to 2048 + 100 + 2048 = 4196 bytes.
    EXPECT_EQ(stat(DUN_STAT_READ_BYTES), 4 * kDiskArrayTestBlock + 100 + 4 * kDiskArrayTestBlock);

    // Zeros stop at the end of the files; truncation gives blocks back.
    ASSERT_FALSE(Error(dun_wrapper_disk_array_zero_blocks(statistics.get(), log.get(), array_, 3, 10)));
    // Ten blocks from block 3 would reach block 12, but only block 3 exists, so the count stays 4
    // instead of growing to 13.
    EXPECT_EQ(dun_wrapper_disk_array_get_block_count(array_), 4u);
    uint64_t released = 0;
    ASSERT_FALSE(Error(dun_wrapper_disk_array_truncate(statistics.get(), log.get(), array_, 2, &released)));
    // Counted in blocks, unlike the growth of a write: going from 4 blocks to 2 gives back 2.
    EXPECT_EQ(released, 2u);
    EXPECT_EQ(dun_wrapper_disk_array_get_byte_size(array_), 2u * kDiskArrayTestBlock);
    uint64_t offset = 0;
    // A one-file array is a single file, the name plus the extension. An array of several files is
    // a directory with numbered members, as the failed-open test below relies on.
    EXPECT_EQ(text_of(dun_wrapper_disk_array_locate_block(array_, 1, &offset)), dir / "array.dat");
    EXPECT_EQ(offset, kDiskArrayTestBlock);

    // Without a statistics object the calls work and count nothing.
    const Rope counted(dun_statistics_serialise(statistics.get()));
    // The truncation left two blocks, so this write grows the array back to four, which the read
    // after it needs.
    ASSERT_FALSE(Error(dun_wrapper_disk_array_write_blocks(nullptr, nullptr, array_, data.data(), 0, 4, &grown)));
    ASSERT_FALSE(Error(dun_wrapper_disk_array_read_blocks(nullptr, nullptr, array_, &short_read, back.data(), 0, 4)));
    ASSERT_FALSE(Error(dun_wrapper_disk_array_sync(nullptr, nullptr, array_)));
    const Rope after(dun_statistics_serialise(statistics.get()));
    // Comparing the serialised objects whole catches a change in a counter this test doesn't name.
    // The lengths are passed explicitly so that zero bytes in the data take part in the
    // comparison.
    EXPECT_EQ(std::string(rope_get_data(after.get()), rope_get_length(after.get())),
              std::string(rope_get_data(counted.get()), rope_get_length(counted.get())));
}

// A failure keeps the foundation's entries, gets its call site on top and a store code.
TEST_F(DiskArrayWrappers, FailuresCarryTheirSiteAndAStoreCode) {
    open(1, 1);
    // The read cases need four existing blocks; without them a read could come up short instead of
    // failing on its descriptor.
    fill(4);
    std::string buffer(4 * kDiskArrayTestBlock, '\0');
    struct Case {
        const char *what;
        crash::Action injected;   // kill: no injection, reads fail
        // Kept as a function so that the loop can set up the failure first and run the call
        // afterwards. The error it returns is handed to Error.
        std::function<errstack_t *()> call;
        const char *site;
        int32_t code;
    };
    // The salt differs from the one fill() uses, so blocks written by a case can be told from the
    // refilled ones.
    const std::string data = dun_test_blocks(0, 4, 'q');
    uint64_t grown = 0;
    bool strict = false;
    // Two pieces of one block each, the second starting one block into data, so the vector write
    // covers blocks 0 and 1.
    const trm_buffered_disk_array_piece_t pieces[] = {{data.data(), 1}, {data.data() + kDiskArrayTestBlock, 1}};
    // The site follows the wrapper and the code follows the cause: both "write" rows expect
    // 164B8B93, but running out of space gives 10014 and an I/O error gives 10007. A new wrapper
    // needs its own row with its own site.
    const Case cases[] = {
        {"read", crash::Action::kill,
         [&] { return dun_wrapper_disk_array_read_blocks(statistics.get(), log.get(), array_, &strict, buffer.data(), 0, 4); },
         "B3A41DE0", 10007},
        {"partial read", crash::Action::kill,
         [&] {
             return dun_wrapper_disk_array_read_partial(statistics.get(), log.get(), array_, buffer.data(), 0, 2, 512,
                                                        &strict);
         },
         "495C349B", 10007},
        {"buffer read", crash::Action::kill,
         [&] {
             trm_disk_array_buffer_t *prepared = trm_disk_array_buffer_create_for_read(array_, 0, 4, kDiskArrayTestBlock, 0);
             // The error is kept in a local so that the prepared buffer, which belongs to this
             // case, can be destroyed before the error goes back to the loop.
             errstack_t *error = dun_wrapper_disk_array_io_buffer(statistics.get(), log.get(), array_, prepared, &strict);
             trm_disk_array_buffer_destroy(prepared);
             return error;
         },
         "146F590E", 10007},
        {"buffered read", crash::Action::kill,
         [&] {
             return dun_wrapper_buffered_disk_array_read_blocks(statistics.get(), log.get(), buffered_,
                                                                TRM_BUFFERED_DISK_ARRAY_DIRECT, buffer.data(), &strict,
                                                                0, 4);
         },
         "34B6FCA8", 10007},
        {"write", crash::Action::fail_enospc,
         [&] { return dun_wrapper_disk_array_write_blocks(statistics.get(), log.get(), array_, data.data(), 0, 4, &grown); },
         "164B8B93", 10014},
        {"write", crash::Action::fail_eio,
         [&] { return dun_wrapper_disk_array_write_blocks(statistics.get(), log.get(), array_, data.data(), 0, 4, &grown); },
         "164B8B93", 10007},
        {"partial write", crash::Action::fail_eio,
         [&] { return dun_wrapper_disk_array_write_partial(statistics.get(), log.get(), array_, data.data(), 8, 1, 64); },
         "675DC012", 10007},
        {"zeros", crash::Action::fail_eio,
         [&] { return dun_wrapper_disk_array_zero_blocks(statistics.get(), log.get(), array_, 0, 1); },
         "F516478D", 10007},
        {"buffered write", crash::Action::fail_enospc,
         [&] {
             return dun_wrapper_buffered_disk_array_write_blocks(statistics.get(), log.get(), buffered_,
                                                                 TRM_BUFFERED_DISK_ARRAY_WRITE, 0, 2, data.data(),
                                                                 &grown);
         },
         "DE1AFA2D", 10014},
        {"vector write", crash::Action::fail_eio,
         [&] {
             return dun_wrapper_buffered_disk_array_write_vector(statistics.get(), log.get(), buffered_,
                                                                 TRM_BUFFERED_DISK_ARRAY_WRITE, 0, pieces, 2, &grown);
         },
         "6791813E", 10007},
        {"buffered sync", crash::Action::fail_eio,
         [&] { return dun_wrapper_buffered_disk_array_sync(statistics.get(), log.get(), buffered_); }, "45A5A1DC", 10007},
    };
    // A round sets up one failure, makes the call, removes the failure, checks the error and
    // restores the blocks. That order keeps a case from leaving its failure or its data to the
    // next.
    for (const Case &c : cases) {
        // Reads fail on a descriptor swapped for a write-only one; writes and syncs by the
        // harness's injected failure.
        const int fd = file_get_descriptor(
            (*static_cast<trm_array_file_t **>(array_get_element(array_->files, 0)))->file->file);
        // Keeps the array's own open file reachable while its descriptor number is taken over, so
        // it can be put back after the call.
        const int saved = dup(fd);
        // The same file as the array's, so the access mode is the only difference; a read on a
        // write-only descriptor fails with EBADF.
        const int write_only = ::open((dir / "array.dat").c_str(), O_WRONLY);
        if (c.injected == crash::Action::kill) {
            // The number stays the same and only what it refers to changes, so the array goes on
            // using it without noticing.
            ASSERT_GE(dup2(write_only, fd), 0);
        } else {
            // The 1 makes the first file call in the directory fail, so the wrapper meets the
            // failure at the start of its work.
            crash::arm({dir.path(), 1, c.injected, 0});
        }
        Error error(c.call());
        // Disarmed before the checks and the refill, which must not meet the injected failure.
        crash::disarm();
        // Needed after the read cases, because the refill and the next round use this descriptor.
        // After the write cases it puts back the same open file and changes nothing.
        ASSERT_GE(dup2(saved, fd), 0);
        ::close(saved);
        ::close(write_only);
        EXPECT_EQ(error.code(), c.code) << c.what;
        // One entry would be the site alone; a second one shows that the foundation's own
        // description was kept.
        ASSERT_GE(error.entries().size(), 2u) << c.what << ": " << error.text();
        EXPECT_EQ(error.entries().back(), std::string("Internal reference #") + c.site + ".") << c.what;
        // Write cases may have replaced or zeroed blocks, so the next round starts again from the
        // four known ones.
        fill(4);
    }
}

// The growth of a write that failed part-way is still reported.
TEST_F(DiskArrayWrappers, AWriteThatFailedReportsItsGrowth) {
    // Two files taking one block in turn, so a two-block write needs a write to both.
    open(2, 1);
    const std::string data = dun_test_blocks(0, 2);
    // The first round writes straight to the array and the second through the buffered layer; both
    // must report the same code and growth.
    for (int buffered = 0; buffered < 2; ++buffered) {
        uint64_t grown = 0;
        // The second file call fails, so one of the two block writes gets through: 512 bytes of
        // growth out of the 1024 asked for.
        crash::arm({dir.path(), 2, crash::Action::fail_enospc, 0});
        Error error(buffered ? dun_wrapper_buffered_disk_array_write_blocks(statistics.get(), log.get(), buffered_,
                                                                            TRM_BUFFERED_DISK_ARRAY_WRITE, 0, 2,
                                                                            data.data(), &grown)
                             : dun_wrapper_disk_array_write_blocks(statistics.get(), log.get(), array_, data.data(), 0,
                                                                   2, &grown));
        crash::disarm();
        EXPECT_EQ(error.code(), 10014) << error.text();
        EXPECT_EQ(grown, kDiskArrayTestBlock) << "one of the two files grew by its block";
        uint64_t released = 0;
        // Empties the array again. Otherwise the surviving block would already exist in the second
        // round, and writing over it would not be growth.
        ASSERT_FALSE(Error(dun_wrapper_disk_array_truncate(nullptr, nullptr, array_, 0, &released)));
    }
}

TEST_F(DiskArrayWrappers, AFailedOpenLeavesNothingOpen) {
    // The second member of a two-file array is a directory.
    ASSERT_EQ(mkdir((dir / "array").c_str(), 0700), 0);
    // Members are numbered from 0, so 0001 is the second. The first can already be open when this
    // one fails, and that is the descriptor the open has to give back.
    ASSERT_EQ(mkdir((dir / "array/0001.dat").c_str(), 0700), 0);
    const int before = disk_array_test_descriptors();
    // A marker that is compared and not dereferenced. It shows that a failed open leaves the
    // caller's pointer as it was and doesn't even set it to null.
    auto *untouched = reinterpret_cast<trm_disk_array_t *>(0x1);
    // Local instead of array_, because TearDown would otherwise try to close the marker.
    trm_disk_array_t *out = untouched;
    bool created = false;
    Error error(dun_wrapper_disk_array_open(statistics.get(), log.get(), &out, nullptr, (dir / "array").c_str(), ".dat",
                                            2, 1, kDiskArrayTestBlock, 0, false, &created));
    EXPECT_EQ(error.code(), 10007) << error.text();
    EXPECT_EQ(out, untouched);
    // Both counts include the counting call's own directory stream, so they are equal exactly when
    // the number of other open descriptors is unchanged.
    EXPECT_EQ(disk_array_test_descriptors(), before);
}

// Follows an array through its life by name alone. The existence check after each step is what
// shows that the step took effect.
TEST_F(DiskArrayWrappers, CreateExistsRenameAndDelete) {
    const std::string name = dir / "made";
    uint64_t size = 1;
    // Unlike the open, this hands back no array, so there is nothing to close and the later calls
    // find the three files by name, extension and file count.
    ASSERT_FALSE(Error(dun_wrapper_disk_array_create(statistics.get(), log.get(), nullptr, name.c_str(), ".dat", 3, 2,
                                                     kDiskArrayTestBlock, 30, &size)));
    bool exists = false;
    ASSERT_FALSE(Error(dun_wrapper_disk_array_exists(statistics.get(), log.get(), name.c_str(), ".dat", 3, &exists)));
    EXPECT_TRUE(exists);
    // The count of 3 must match the one the array was created with, since the calls here take it
    // from the caller.
    ASSERT_FALSE(Error(dun_wrapper_disk_array_rename(nullptr, nullptr, name.c_str(), (dir / "moved").c_str(), ".dat", 3)));
    ASSERT_FALSE(Error(dun_wrapper_disk_array_exists(statistics.get(), log.get(), name.c_str(), ".dat", 3, &exists)));
    EXPECT_FALSE(exists);
    ASSERT_FALSE(Error(dun_wrapper_disk_array_delete(statistics.get(), log.get(), (dir / "moved").c_str(), ".dat", 3)));
    ASSERT_FALSE(Error(dun_wrapper_disk_array_exists(statistics.get(), log.get(), (dir / "moved").c_str(), ".dat", 3,
                                                     &exists)));
    EXPECT_FALSE(exists);
}

}  // namespace
