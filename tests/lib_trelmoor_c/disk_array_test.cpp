// Disk arrays (striping, open-time normalisation, growth, truncation, tolerant reads), disk
// array buffers, and the buffered disk array (fix-ups, padding, read-ahead cache).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/io_stat.h"
#include "lib_trelmoor_c/mem_aligned.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_array_file.h"
#include "lib_trelmoor_c/trm_buffered_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array.h"
#include "lib_trelmoor_c/trm_disk_array_buffer.h"
#include "lib_trelmoor_c/trm_file_parallel.h"
#include "lib_trelmoor_c/trm_quarantine.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "tests/lib_trelmoor_c/sys_test_helpers.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::read_file;
using kestran::test::TempDir;
using kestran::test::write_file;
using trelmoor_test::CapturingLog;
using trelmoor_test::code_and_text;
using trelmoor_test::RecordingHandler;

// A block whose bytes say which block it is: its number, then a byte that varies along it.
std::string block_bytes(uint64_t block, uint32_t size, char salt = 'a') {
    std::string b(size, '\0');
    // The pattern runs over 23 values from the salt on: in block 1, byte 8 is 'a' + (7 + 8) % 23,
    // which is 'p'. Another salt marks a rewritten block, so old bytes can't pass for new ones.
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<char>(salt + (block * 7 + i) % 23);
    // Blocks 23 apart would have the same pattern; the number in front tells them apart. A block
    // must have at least 8 bytes for it.
    memcpy(b.data(), &block, sizeof block);
    return b;
}

off_t size_of(const std::string &path) {
    struct stat st {};
    // -1 stands for a path that can't be looked up, which keeps a missing file apart from an empty
    // one with size 0.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Keeps the I/O counters and a list of the arrays that are still open, so a test that ends early
// still has its arrays closed by TearDown().
class DiskArray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_initialise();
        trm_thread_package_initialise();
    }
    static void TearDownTestSuite() {
        // Undoes the set-up in reverse order: the thread package started last and stops first.
        trm_thread_package_finalise();
        file_finalise();
    }
    void SetUp() override { iostat_init(&stats_); }
    void TearDown() override {
        // Closing still takes the counters, so they are finished only after the last array is
        // closed.
        for (trm_disk_array_t *a : open_) EXPECT_EQ(code_and_text(trm_disk_array_close(a, &stats_, nullptr)), "");
        iostat_fini(&stats_);
    }

    // Opens an array called name in the temporary directory and enters it in open_. changed_out,
    // if given, tells whether opening had to alter the files.
    trm_disk_array_t *open(const std::string &name, uint32_t files, uint64_t run, uint32_t block_size,
                           bool direct = false, uint32_t growth = 0, bool *changed_out = nullptr) {
        trm_disk_array_t *array = nullptr;
        bool changed = false;
        EXPECT_EQ(code_and_text(trm_disk_array_open(&array, nullptr, (dir_ / name).c_str(), ".dat", files, 0, run,
                                                    block_size, growth, direct, &stats_, &changed, nullptr)),
                  "");
        if (changed_out != nullptr) *changed_out = changed;
        if (array != nullptr) open_.push_back(array);
        return array;
    }
    void close(trm_disk_array_t *array) {
        // Taken off the list first, or TearDown() would close the same array a second time.
        std::erase(open_, array);
        EXPECT_EQ(code_and_text(trm_disk_array_close(array, &stats_, nullptr)), "");
    }
    // Writes blocks first .. first + n - 1, each with block_bytes.
    void write(trm_disk_array_t *array, uint64_t first, uint64_t n, char salt = 'a') {
        const uint32_t bs = trm_disk_array_get_block_size(array);
        std::string data;
        for (uint64_t b = first; b < first + n; ++b) data += block_bytes(b, bs, salt);
        // An ASSERT leaves only this helper when it fails; the calling test goes on with its next
        // line.
        ASSERT_EQ(code_and_text(trm_disk_array_write_blocks(array, &stats_, first, n, data.data())), "");
    }
    std::string read(trm_disk_array_t *array, uint64_t first, uint64_t n, bool *short_read = nullptr) {
        const uint32_t bs = trm_disk_array_get_block_size(array);
        // The buffer starts as 0xEE bytes, so parts that the read left alone stand out from both
        // data and zeros.
        std::string data(n * bs, '\xEE');
        uint64_t covered = 0;
        // *short_read works both ways: true on entry allows a short read, and on return it says
        // whether there was one. With a null pointer a short read is an error.
        bool tolerate = short_read != nullptr && *short_read;
        EXPECT_EQ(code_and_text(trm_disk_array_read_blocks(array, &stats_, first, n, &tolerate, data.data(), &covered)),
                  "");
        // The whole range counts as covered even after a tolerated short read, because the missing
        // part is filled with zeros.
        EXPECT_EQ(covered, n * bs);
        if (short_read != nullptr) *short_read = tolerate;
        return data;
    }

    TempDir dir_{"disk_array"};
    iostat_t stats_;
    std::vector<trm_disk_array_t *> open_;
};

TEST_F(DiskArray, StripesRunsOverTheFiles) {
    trm_disk_array_t *array = open("stripe", 3, 4, 4096);
    write(array, 0, 30);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 30u);
    EXPECT_EQ(trm_disk_array_get_byte_size(array), 30u * 4096);
    // Blocks go out in runs of 4, and run r lands in file r % 3. The 30 blocks are seven full runs
    // and two blocks more: file 0 has runs 0, 3 and 6, file 1 has runs 1, 4 and the short run 7,
    // and file 2 has runs 2 and 5.
    EXPECT_EQ(size_of(dir_ / "stripe/0000.dat"), 12 * 4096);
    EXPECT_EQ(size_of(dir_ / "stripe/0001.dat"), 10 * 4096);
    EXPECT_EQ(size_of(dir_ / "stripe/0002.dat"), 8 * 4096);
    // Block 29: run 7, file 1, position 9.
    EXPECT_EQ(read_file(dir_ / "stripe/0001.dat").substr(36864, 4096), block_bytes(29, 4096));
    uint64_t offset = 0;
    // 29 / 4 is run 7, and 7 % 3 gives file 1. Two earlier runs in that file take 8 blocks and 29
    // % 4 adds 1, so the position is 9 and the offset 9 * 4096 = 36864.
    EXPECT_EQ(trm_disk_array_locate_block_index(array, 29, &offset), 1u);
    EXPECT_EQ(offset, 36864u);
    rope_t *path = trm_disk_array_locate_block(array, 29, &offset);
    EXPECT_EQ(std::string(rope_get_data(path)), dir_ / "stripe/0001.dat");
    // The path rope belongs to the caller and is destroyed here, unlike the suffix rope read
    // further down, which is left to the array.
    rope_destroy(path);
    std::string expected;
    for (uint64_t b = 0; b < 30; ++b) expected += block_bytes(b, 4096);
    EXPECT_EQ(read(array, 0, 30), expected);
    EXPECT_EQ(read(array, 5, 1), block_bytes(5, 4096));
    EXPECT_EQ(trm_disk_array_get_file_count(array), 3u);
    EXPECT_EQ(std::string(rope_get_data(trm_disk_array_get_suffix(array))), ".dat");

    // Partial reads and writes inside one block.
    ASSERT_EQ(code_and_text(trm_disk_array_write_partial(array, &stats_, 29, 100, "xyz", 3)), "");
    char three[3];
    bool tolerate = false;
    ASSERT_EQ(code_and_text(trm_disk_array_read_partial(array, &stats_, 29, 99, &tolerate, three, 3)), "");
    // Reading starts one byte before the written text, so the first byte must be the old one. That
    // shows the partial write left its surroundings alone.
    EXPECT_EQ(std::string(three, 3), block_bytes(29, 4096).substr(99, 1) + "xy");
}

TEST_F(DiskArray, OneFileHasNoDirectory) {
    // With a file count of 1 the data goes to "single.dat" itself; with more, a directory holds
    // numbered files. The exists, rename and delete calls take the same count to know which layout
    // to look for.
    trm_disk_array_t *array = open("single", 1, 1, 512);
    write(array, 0, 3);
    EXPECT_EQ(size_of(dir_ / "single.dat"), 3 * 512);
    // No directory was made next to the file.
    EXPECT_EQ(size_of(dir_ / "single"), -1);
    close(array);
    bool exists = false;
    ASSERT_EQ(code_and_text(trm_disk_array_exists((dir_ / "single").c_str(), ".dat", 1, &stats_, nullptr, &exists)),
              "");
    EXPECT_TRUE(exists);
    ASSERT_EQ(code_and_text(trm_disk_array_rename((dir_ / "single").c_str(), (dir_ / "other").c_str(), ".dat", 1)), "");
    EXPECT_EQ(size_of(dir_ / "other.dat"), 3 * 512);
    ASSERT_EQ(code_and_text(trm_disk_array_delete((dir_ / "other").c_str(), ".dat", 1, &stats_, nullptr)), "");
    ASSERT_EQ(code_and_text(trm_disk_array_exists((dir_ / "other").c_str(), ".dat", 1, &stats_, nullptr, &exists)), "");
    EXPECT_FALSE(exists);
}

// The files of a crash: file 0 whole, file 1 cut inside its tenth block, file 2 ending in two
// zero blocks; and a fourth case with zero blocks past the last run.
TEST_F(DiskArray, OpenEvensOutTheStripeACrashLeft) {
    // The directory and its files are made by hand, so that the array meets them for the first
    // time when it opens them.
    ASSERT_EQ(mkdir((dir_ / "crash").c_str(), 0755), 0);
    auto blocks_of = [](std::vector<uint64_t> numbers, uint32_t bs) {
        std::string data;
        for (uint64_t b : numbers) data += block_bytes(b, bs);
        return data;
    };
    const uint32_t bs = 4096;
    // Logical blocks of each file, in file order (R = 4, F = 3).
    std::vector<uint64_t> f0{0, 1, 2, 3, 12, 13, 14, 15, 24, 25, 26, 27};
    // Block 28 is the ninth block in this file. The 100 bytes of block 29 added below make the cut
    // tenth one.
    std::vector<uint64_t> f1{4, 5, 6, 7, 16, 17, 18, 19, 28};
    // The two zero blocks added to this file take the places of blocks 22 and 23, inside the
    // stripe.
    std::vector<uint64_t> f2{8, 9, 10, 11, 20, 21};
    // The zero blocks land at positions 12 and 13 of file 0, which are blocks 36 and 37, beyond
    // the last block with data.
    write_file(dir_ / "crash/0000.dat", blocks_of(f0, bs) + std::string(2 * bs, '\0'));
    const std::string partial = block_bytes(29, bs).substr(0, 100);
    write_file(dir_ / "crash/0001.dat", blocks_of(f1, bs) + partial);
    write_file(dir_ / "crash/0002.dat", blocks_of(f2, bs) + std::string(2 * bs, '\0'));
    bool changed = false;
    trm_disk_array_t *array = open("crash", 3, 4, bs, false, 0, &changed);
    EXPECT_TRUE(changed);
    // The last data is the cut block 29, so the array holds blocks 0 to 29. A block of which only
    // a part was written still counts.
    EXPECT_EQ(trm_disk_array_get_block_count(array), 30u);
    EXPECT_EQ(size_of(dir_ / "crash/0000.dat"), 12 * bs);   // zero blocks past the last run cut off
    // The cut block is filled up to full size, from 9 blocks and 100 bytes to 10 whole blocks.
    EXPECT_EQ(size_of(dir_ / "crash/0001.dat"), 10 * bs);
    EXPECT_EQ(size_of(dir_ / "crash/0002.dat"), 8 * bs);    // zeros inside the stripe stay
    EXPECT_EQ(read(array, 29, 1), partial + std::string(bs - 100, '\0'));
    EXPECT_EQ(read(array, 28, 1), block_bytes(28, bs));
    // Block 22 reads as zeros without an error: opening can't tell a lost block inside the stripe
    // from one that was written as zeros.
    EXPECT_EQ(read(array, 22, 1), std::string(bs, '\0'));
    EXPECT_GE(trm_disk_array_get_capacity(array), 30u);
    close(array);
    // A clean reopen changes nothing.
    array = open("crash", 3, 4, bs, false, 0, &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 30u);
}

TEST_F(DiskArray, WritingPastTheEndZeroFillsTheGap) {
    trm_disk_array_t *array = open("gap", 3, 4, 512);
    write(array, 0, 30);
    // Leaves blocks 30 to 99 unwritten. These 70 blocks must come back as zeros and not as
    // whatever the disk held.
    write(array, 100, 1);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 101u);
    EXPECT_EQ(read(array, 30, 70), std::string(70 * 512, '\0'));
    EXPECT_EQ(read(array, 100, 1), block_bytes(100, 512));
    EXPECT_EQ(read(array, 29, 1), block_bytes(29, 512));
    // Reading past the block count, inside the capacity, gives zeros without an error.
    const uint64_t capacity = trm_disk_array_get_capacity(array);
    // The range from the block count to the capacity must not be empty, or the next read would
    // prove nothing.
    ASSERT_GT(capacity, 101u);
    EXPECT_EQ(read(array, 101, capacity - 101), std::string((capacity - 101) * 512, '\0'));
}

TEST_F(DiskArray, GrowthComesInIncrementsAndRuns) {
    // Two files, runs of 4 and a growth step of 16 blocks per file.
    trm_disk_array_t *array = open("growth", 2, 4, 512, false, 16);
    write(array, 0, 1);
    // Need one block per file; the increment makes it 16, a multiple of the run.
    EXPECT_EQ(trm_disk_array_get_capacity(array), 32u);
    // Block 32 is run 8, which goes to file 0 at position 16, the first one past its 16 blocks.
    // Both files grow by another 16, so the capacity goes from 32 to 64.
    write(array, 32, 1);
    EXPECT_EQ(trm_disk_array_get_capacity(array), 64u);
}

TEST_F(DiskArray, TruncateCutsFilesAndAllocations) {
    trm_disk_array_t *array = open("cut", 3, 4, 512);
    write(array, 0, 30);
    const uint64_t capacity = trm_disk_array_get_capacity(array);
    // 99 can't be a right answer here, so the 0 expected below must have been stored by the call.
    uint64_t removed = 99;
    // Cutting at the capacity removes nothing and leaves the block count at 30: truncation never
    // lengthens the array.
    ASSERT_EQ(code_and_text(trm_disk_array_truncate(array, &stats_, capacity, &removed)), "");
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 30u);

    ASSERT_EQ(code_and_text(trm_disk_array_truncate(array, &stats_, 17, &removed)), "");
    // Only blocks with data count as removed: 30 - 17 = 13, though the capacity may have been
    // larger than 30.
    EXPECT_EQ(removed, 13u);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 17u);
    // 17 blocks: runs 0..3 and block 16 -> files hold 8, 5, 4.
    EXPECT_EQ(size_of(dir_ / "cut/0000.dat"), 8 * 512);
    EXPECT_EQ(size_of(dir_ / "cut/0001.dat"), 5 * 512);
    EXPECT_EQ(size_of(dir_ / "cut/0002.dat"), 4 * 512);
    // The space allocated ahead is given back too, so the capacity falls to the block count.
    EXPECT_EQ(trm_disk_array_get_capacity(array), 17u);
    EXPECT_EQ(read(array, 16, 1), block_bytes(16, 512));
    // Writes over the place of blocks that were cut off. The new salt makes sure that the old
    // bytes of block 18 can't pass the check.
    write(array, 17, 3, 'q');
    EXPECT_EQ(trm_disk_array_get_block_count(array), 20u);
    EXPECT_EQ(read(array, 18, 1), block_bytes(18, 512, 'q'));
    close(array);
    array = open("cut", 3, 4, 512);
    // The count has to be found again from the files themselves when the array is reopened.
    EXPECT_EQ(trm_disk_array_get_block_count(array), 20u);
}

TEST_F(DiskArray, ZeroBlocksExtendOnlyWhenAsked) {
    trm_disk_array_t *array = open("zero", 2, 2, 512);
    write(array, 0, 8);
    ASSERT_EQ(code_and_text(trm_disk_array_zero_blocks(array, &stats_, 2, 3, false)), "");
    // Blocks 2 to 4 span two runs of 2 and so both files. Block 5, right behind them, must keep
    // its data.
    EXPECT_EQ(read(array, 2, 3), std::string(3 * 512, '\0'));
    EXPECT_EQ(read(array, 5, 1), block_bytes(5, 512));
    // The range 6 to 11 reaches past the 8 blocks. Without permission to extend, only blocks 6 and
    // 7 may be zeroed; with it, in the next call, the array grows to 12.
    ASSERT_EQ(code_and_text(trm_disk_array_zero_blocks(array, &stats_, 6, 6, false)), "");
    EXPECT_EQ(trm_disk_array_get_block_count(array), 8u);   // nothing past the data was written
    ASSERT_EQ(code_and_text(trm_disk_array_zero_blocks(array, &stats_, 6, 6, true)), "");
    EXPECT_EQ(trm_disk_array_get_block_count(array), 12u);
}

// A member file cut short underneath: a tolerant read fills what it could not read with zeros,
// never with what the caller's buffer held, and the flag stays set to the end of the read.
TEST_F(DiskArray, TolerantReadOverATruncatedMemberGivesZeros) {
    // Runs 1, 4 and 7 are in file 1: blocks 4 to 7, 16 to 19 and 28 to 31. The cut leaves only the
    // first two of them.
    trm_disk_array_t *array = open("short", 3, 4, 512);
    write(array, 0, 40);
    ASSERT_EQ(truncate((dir_ / "short/0001.dat").c_str(), 2 * 512), 0);   // keeps blocks 4 and 5
    bool short_read = true;
    const std::string got = read(array, 0, 40, &short_read);
    EXPECT_TRUE(short_read);
    for (uint64_t b = 0; b < 40; ++b) {
        const std::string block = got.substr(b * 512, 512);
        // A 0xEE byte would be one from the caller's buffer. block_bytes() makes none for these
        // block numbers, so a single one is enough to show it.
        EXPECT_EQ(block.find('\xEE'), std::string::npos) << "block " << b << " kept stale bytes";
        const bool file0 = (b / 4) % 3 == 0;
        // File 0, blocks 4 and 5, and blocks from 32 on must hold data. The rest must be zeros,
        // and that takes in blocks 8 to 11 and 20 to 23 of file 2, which was not cut.
        if (file0 || b == 4 || b == 5 || b >= 32) {
            EXPECT_EQ(block, block_bytes(b, 512)) << b;   // read before the short file, or in a later batch
        } else {
            EXPECT_EQ(block, std::string(512, '\0')) << b;
        }
    }
    // Not tolerated, the same read fails.
    std::string data(40 * 512, '\0');
    // With the flag false on entry, the missing bytes come back as an error instead of zeros.
    bool strict = false;
    uint64_t covered = 0;
    const std::string error =
        code_and_text(trm_disk_array_read_blocks(array, &stats_, 0, 40, &strict, data.data(), &covered));
    EXPECT_NE(error.find("Short read."), std::string::npos) << error;
}

// A quarantine manager over `top` with one open event, for describing blocks.
struct Quarantine {
    CapturingLog log;
    // Both pointers stay null until their creation succeeds, so the destructor knows what there is
    // to release and a test can check event before it uses it.
    trm_quarantine_t *manager = nullptr;
    trm_quarantine_event_t *event = nullptr;
    Quarantine(const std::string &top, uint64_t quota) {
        // A failed ASSERT returns from its function, which googletest doesn't support in a
        // constructor, so the checks here are EXPECTs and the tests look at event afterwards.
        EXPECT_EQ(code_and_text(trm_quarantine_create(log.get(), top.c_str(), quota, TRM_QUARANTINE_EVENTS_UNLIMITED,
                                                      &manager)),
                  "");
        if (manager != nullptr) {
            EXPECT_EQ(code_and_text(trm_quarantine_event_create(manager, log.get(), "corrupt block", &event)), "");
        }
    }
    ~Quarantine() {
        // The event belongs to the manager, so it is closed before the manager is destroyed.
        if (event != nullptr) trm_quarantine_event_close(event, log.get(), nullptr);
        if (manager != nullptr) trm_quarantine_destroy(manager);
    }
    // A copy would close the same event and destroy the same manager a second time.
    Quarantine(const Quarantine &) = delete;
    Quarantine &operator=(const Quarantine &) = delete;
    // Gives the path of an attachment by its number within the event: index 0 and ".dat" give
    // "00-attach.dat" in the event's directory. The ".txt" of the same number describes it.
    std::string capture(unsigned index, const char *extension) const {
        char base[16];
        snprintf(base, sizeof base, "%02u-attach", index);
        return trm_file_path_get(&event->directory) + std::string(base) + extension;
    }
};

TEST_F(DiskArray, DescribeBlockAttachesItsRunAndNeighbours) {
    // R = 4 over three files, 30 blocks: files 0000, 0001, 0002 hold 12, 10 and 8 blocks.
    trm_disk_array_t *array = open("describe", 3, 4, 512);
    write(array, 0, 30);
    Quarantine q(dir_ / "q", 1 << 20);
    ASSERT_NE(q.event, nullptr);
    struct Case {
        uint64_t block;
        const char *file;
        // first and last are the block positions in the member file that should be attached, both
        // included. skip is where the described block lies inside that attachment.
        uint64_t first, last, skip;
    };
    // Block 13 is run 3, the second run of file 0, at position 5. That run covers positions 4 to
    // 7, so with a neighbour on each side the attachment is 3 to 8, and the block is 5 - 3 = 2
    // blocks into it.
    const Case cases[] = {
        {1, "0000", 0, 4, 1},     // first run of its file: from the file's block 0
        {13, "0000", 3, 8, 2},    // the block before the run through the block after it
        {26, "0000", 7, 11, 3},   // the block after the run would be the file's end: its last block
        {29, "0001", 7, 9, 2},    // the last run, cut short
    };
    // All cases share one event, so its attachments are numbered in case order and i also picks
    // the capture.
    for (unsigned i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("block " + std::to_string(c.block));
        ASSERT_EQ(code_and_text(trm_disk_array_describe_block(array, q.event, c.block, "Node check failed.",
                                                              q.log.get())),
                  "");
        const std::string member = dir_ / ("describe/" + std::string(c.file) + ".dat");
        const std::string attached = read_file(q.capture(i, ".dat"));
        // last is included, hence the + 1: positions 3 to 8 are six blocks, or 3072 bytes.
        EXPECT_EQ(attached, read_file(member).substr(c.first * 512, (c.last - c.first + 1) * 512));
        // The dd command the text gives cuts exactly the described block out of the attachment.
        EXPECT_EQ(attached.substr(c.skip * 512, 512), block_bytes(c.block, 512));
        EXPECT_EQ(read_file(q.capture(i, ".txt")),
                  "Attaching \"Node check failed.\nBlocks " + std::to_string(c.first) + " through " +
                      std::to_string(c.last) + " of size 512 from file " + member +
                      "\nCommand to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=512 count=1 skip=" +
                      std::to_string(c.skip) + "\" for event \"corrupt block\".\n");
    }
}

TEST_F(DiskArray, DescribeBlockFailuresAttachNothing) {
    trm_disk_array_t *array = open("describe", 3, 4, 512);
    write(array, 0, 30);
    // Opened but never written, so its only file holds no blocks and even block 0 is out of range.
    trm_disk_array_t *empty = open("empty", 1, 1, 512);
    {
        Quarantine q(dir_ / "q", 1 << 20);
        ASSERT_NE(q.event, nullptr);
        // Block 40 would be position 12 of file 0001, which holds 10 blocks; an empty array
        // holds none. Neither may turn into a read below the block or of nearly 2^64 blocks.
        EXPECT_EQ(code_and_text(trm_disk_array_describe_block(array, q.event, 40, "m", q.log.get())),
                  "50003 Block 40 lies beyond the 10 data blocks of file " + (dir_ / "describe/0001.dat") + ".");
        EXPECT_EQ(code_and_text(trm_disk_array_describe_block(empty, q.event, 0, "m", q.log.get())),
                  "50003 Block 0 lies beyond the 0 data blocks of file " + (dir_ / "empty.dat") + ".");
        // The neighbours are read without tolerance: a member cut short behind the array's back fails.
        ASSERT_EQ(truncate((dir_ / "describe/0001.dat").c_str(), 6 * 512), 0);
        // Block 29 is at position 9 of its file, and the attachment would start at position 7. The
        // file now ends after 6 blocks, while the array still counts 10, so the range check passes
        // and the read is what fails.
        const std::string error = code_and_text(trm_disk_array_describe_block(array, q.event, 29, "m", q.log.get()));
        EXPECT_NE(error.find("Short read."), std::string::npos) << error;
        // None of the three failures used up number 0 or left a file behind, neither data nor
        // text.
        EXPECT_EQ(size_of(q.capture(0, ".dat")), -1);
        EXPECT_EQ(size_of(q.capture(0, ".txt")), -1);
    }
    // Five blocks of 512 bytes do not fit a quota of 1000: the quarantine's refusal comes back.
    Quarantine small(dir_ / "small", 1000);
    ASSERT_NE(small.event, nullptr);
    // Block 1 is in file 0, which was not cut, so the read can succeed. Positions 0 to 4 are 5 *
    // 512 = 2560 bytes, more than the quota of 1000.
    const std::string error = code_and_text(trm_disk_array_describe_block(array, small.event, 1, "m", small.log.get()));
    // rfind() with position 0 can match only at the start, so this checks that the error begins
    // with the code.
    EXPECT_EQ(error.rfind("50007 ", 0), 0u) << error;
    EXPECT_NE(error.find("Cannot reserve 2560 bytes of quarantine quota."), std::string::npos) << error;
    EXPECT_EQ(size_of(small.capture(0, ".dat")), -1);
}

TEST_F(DiskArray, ExistsDeleteAndRenameOfADirectory) {
    trm_disk_array_t *array = open("dir", 2, 1, 512);
    write(array, 0, 4);
    close(array);
    const std::string name = dir_ / "dir";
    bool exists = false;
    ASSERT_EQ(code_and_text(trm_disk_array_exists(name.c_str(), ".dat", 2, &stats_, nullptr, &exists)), "");
    EXPECT_TRUE(exists);
    // The count is part of the question: an array of three files exists only if the third one is
    // there too.
    ASSERT_EQ(code_and_text(trm_disk_array_exists(name.c_str(), ".dat", 3, &stats_, nullptr, &exists)), "");
    EXPECT_FALSE(exists);   // 0002.dat is missing
    ASSERT_EQ(code_and_text(trm_disk_array_rename(name.c_str(), (dir_ / "moved").c_str(), ".dat", 2)), "");
    EXPECT_EQ(size_of(dir_ / "moved/0001.dat"), 2 * 512);
    // Through a link only the link goes.
    ASSERT_EQ(symlink((dir_ / "moved").c_str(), (dir_ / "link").c_str()), 0);
    CapturingLog log;
    // The log gets the one message that says why the directory stayed. The files behind the link
    // must be untouched.
    ASSERT_EQ(code_and_text(trm_disk_array_delete((dir_ / "link").c_str(), ".dat", 2, &stats_, log.get())), "");
    EXPECT_EQ(size_of(dir_ / "link"), -1);
    EXPECT_EQ(size_of(dir_ / "moved/0000.dat"), 2 * 512);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Deleting symbolic link rather than the directory"), std::string::npos);
    // Called on the real directory, the same function removes the files and the directory as well.
    ASSERT_EQ(code_and_text(trm_disk_array_delete((dir_ / "moved").c_str(), ".dat", 2, &stats_, nullptr)), "");
    EXPECT_EQ(size_of(dir_ / "moved"), -1);
    // A value that a new, empty array can't have, so the 0 below must come from the call.
    uint64_t size = 9;
    ASSERT_EQ(code_and_text(trm_disk_array_create(nullptr, name.c_str(), ".dat", &stats_, 3, 4, 512, 100, &size,
                                                  nullptr)),
              "");
    EXPECT_EQ(size, 0u);
    // The third file exists and is empty; a missing one would give -1.
    EXPECT_EQ(size_of(dir_ / "dir/0002.dat"), 0);
}

TEST_F(DiskArray, DirectIoReopensWithData) {
    trm_disk_array_t *array = open("direct", 2, 2, 4096, true);
    // Direct I/O needs aligned memory, which the strings in the fixture's write() and read() don't
    // promise. So this test allocates its own buffer and calls the array itself, with 4096-byte
    // blocks.
    void *data = mem_aligned_alloc(3 * 4096, 4096);
    for (uint64_t b = 0; b < 3; ++b) memcpy(static_cast<char *>(data) + b * 4096, block_bytes(b, 4096).data(), 4096);
    ASSERT_EQ(code_and_text(trm_disk_array_write_blocks(array, &stats_, 0, 3, data)), "");
    close(array);
    array = open("direct", 2, 2, 4096, true);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 3u);
    // Clears what was written, so the comparison can succeed only with bytes that came from the
    // file.
    memset(data, 0, 3 * 4096);
    bool tolerate = false;
    ASSERT_EQ(code_and_text(trm_disk_array_read_blocks(array, &stats_, 0, 3, &tolerate, data, nullptr)), "");
    EXPECT_EQ(std::string(static_cast<char *>(data) + 2 * 4096, 4096), block_bytes(2, 4096));
    mem_aligned_free(data);
}

TEST_F(DiskArray, PartialIoOutsideABlockIsFatal) {
    trm_disk_array_t *array = open("misuse", 1, 1, 512);
    RecordingHandler handler;
    char byte = 0;
    bool tolerate = false;
    // Byte 512 is the first one past a block of 512 bytes, so even a single byte is outside.
    trm_disk_array_read_partial(array, &stats_, 0, 512, &tolerate, &byte, 1);
    // Starts inside the block but ends at 500 + 13 = 513, one byte too far.
    trm_disk_array_write_partial(array, &stats_, 0, 500, &byte, 13);
    EXPECT_EQ(handler.messages(), (std::vector<std::string>{"Attempt to read outside block.",
                                                            "Attempt to write outside single block."}));
}

// ---------------------------------------------------------------------------------------
// Buffers

TEST_F(DiskArray, BufferSegmentsWidenToTheFixupAlignment) {
    trm_disk_array_t *array = open("segments", 1, 1, 4096);
    // Blocks 2 and 3: bytes 8192 .. 16383 of the one file; A = 65536.
    trm_disk_array_buffer_t *buffer = trm_disk_array_buffer_create(array, 2, 2, 4096, 65536);
    // The segment is widened to whole units of 65536: it starts at 0, with 8192 bytes of head
    // before the blocks, 8192 bytes of blocks, and a tail of 65536 - 16384 = 49152 behind them.
    const trm_disk_array_segment_t *segment =
        static_cast<const trm_disk_array_segment_t *>(array_get_element(buffer->segments, 0));
    EXPECT_EQ(segment->file_offset, 0u);
    EXPECT_EQ(segment->length, 65536u);
    EXPECT_EQ(segment->head_length, 8192u);
    EXPECT_EQ(segment->tail_length, 49152u);
    uint64_t offset = 0;
    uint64_t length = 0;
    // Though memory is set aside for the whole unit, only the blocks take part in the I/O until
    // the head and tail have been filled.
    char *memory = static_cast<char *>(trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length));
    EXPECT_EQ(offset, 8192u);
    EXPECT_EQ(length, 8192u);
    // Block 2 is the buffer's first, so its memory is where the segment's data begins.
    EXPECT_EQ(trm_disk_array_buffer_get_block(buffer, 2), memory);
    EXPECT_TRUE(trm_disk_array_buffer_contains(buffer, 3));
    EXPECT_FALSE(trm_disk_array_buffer_contains(buffer, 4));
    // The data memory counts with its widened size of 65536, not with the 8192 bytes of the two
    // blocks.
    EXPECT_EQ(trm_disk_array_buffer_get_memory_size(buffer),
              sizeof(trm_disk_array_buffer_t) + array_get_memory_size(buffer->segments) +
                  bitmap_get_memory_size(&buffer->io_bitmap) + 65536);
    trm_disk_array_buffer_destroy(buffer);

    // Made for reading: the head is part of the read, the tail is not.
    buffer = trm_disk_array_buffer_create_for_read(array, 2, 2, 4096, 65536);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(offset, 0u);
    // 8192 bytes of head and 8192 of blocks are read in one go, starting at the unit's first byte.
    EXPECT_EQ(length, 16384u);
    trm_disk_array_buffer_destroy(buffer);

    // Without a fix-up alignment the segment is exactly the blocks.
    buffer = trm_disk_array_buffer_create(array, 2, 2, 4096, 0);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(offset, 8192u);
    EXPECT_EQ(length, 8192u);
    trm_disk_array_buffer_destroy(buffer);
}

TEST_F(DiskArray, BufferFixupsPaddingAndTrim) {
    trm_disk_array_t *array = open("fixups", 1, 1, 512);
    trm_disk_array_buffer_t *buffer = trm_disk_array_buffer_create(array, 2, 1, 4096, 4096);   // head 1024, tail 2560
    // More than the 1024 bytes the head needs; the surplus is left out.
    const std::string saved(2000, 's');
    uint64_t offset = 0;
    uint64_t length = 0;
    // Saved bytes of another chunk, or too few of them, do not fill the head.
    trm_disk_array_buffer_fill_fixups(buffer, 0, 4096, saved.data(), saved.size(), nullptr, 0);
    // The chunk is right, but 1000 bytes can't cover the head of 1024, so the segment must stay as
    // it was.
    trm_disk_array_buffer_fill_fixups(buffer, 0, 0, saved.data(), 1000, nullptr, 0);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(offset, 1024u);
    EXPECT_EQ(length, 512u);
    // The saved bytes now match the chunk and suffice, so the head joins the segment; the pattern
    // fills the tail. The I/O covers the full 4096 bytes.
    trm_disk_array_buffer_fill_fixups(buffer, 0, 0, saved.data(), saved.size(), "AB", 2);
    char *memory = static_cast<char *>(trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(std::string(memory, 1024), saved.substr(0, 1024));
    // The tail begins after the head and the block, at 1024 + 512 = 1536, and the pattern starts
    // afresh there.
    EXPECT_EQ(std::string(memory + 1536, 4), "ABAB");
    // 2560 bytes of tail are a whole number of two-byte patterns, so the last byte is the
    // pattern's second.
    EXPECT_EQ(memory[4095], 'B');
    // A file reaching past the segment trims nothing; a shorter one shortens the tail, and one
    // that ends before the tail starts drops it.
    trm_disk_array_buffer_trim_tail(buffer, 0, 4096);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(length, 4096u);
    // The file ends at 3000, inside the tail, so writing stops there and padding doesn't make the
    // file longer.
    trm_disk_array_buffer_trim_tail(buffer, 0, 3000);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(length, 3000u);
    // The file ends just where the block does, so nothing of the tail is left. Head and block
    // still make 1536 bytes.
    trm_disk_array_buffer_trim_tail(buffer, 0, 1536);
    trm_disk_array_buffer_get_segment(buffer, 0, &offset, &length);
    EXPECT_EQ(length, 1536u);
    trm_disk_array_buffer_destroy(buffer);

    RecordingHandler handler;
    // Holds block 0 of a one-file array, so block 1 and file 1 are each the first number past the
    // end. The third misuse is a pattern with length 0.
    buffer = trm_disk_array_buffer_create(array, 0, 1, 4096, 0);
    trm_disk_array_buffer_get_block(buffer, 1);
    trm_disk_array_buffer_get_segment(buffer, 1, &offset, &length);
    trm_disk_array_buffer_fill_fixups(buffer, 0, 0, saved.data(), 0, "x", 0);
    EXPECT_EQ(handler.messages(),
              (std::vector<std::string>{"Block number must be within the buffer.", "File number is out of bounds.",
                                        "Sequence length must be non-zero if using padding."}));
    trm_disk_array_buffer_destroy(buffer);
}

TEST_F(DiskArray, BufferIoOverSeveralFiles) {
    trm_disk_array_t *array = open("bufio", 3, 2, 512);
    // No blocks: no file takes part.
    trm_disk_array_buffer_t *empty = trm_disk_array_buffer_create(array, 5, 0, 4096, 0);
    // The bitmap has a bit for each file that has something to read or write. With no blocks it is
    // empty, and writing the buffer is a success that changes nothing.
    EXPECT_EQ(bitmap_count(&empty->io_bitmap), 0u);
    EXPECT_EQ(code_and_text(trm_disk_array_write_buffer(array, &stats_, empty)), "");
    EXPECT_EQ(trm_disk_array_get_block_count(array), 0u);
    trm_disk_array_buffer_destroy(empty);
    // Inside one run: one file.
    trm_disk_array_buffer_t *one = trm_disk_array_buffer_create(array, 2, 2, 4096, 0);
    EXPECT_EQ(bitmap_count(&one->io_bitmap), 1u);
    // With runs of 2, blocks 2 and 3 are run 1, which lies wholly in file 1.
    EXPECT_TRUE(bitmap_test_bit(&one->io_bitmap, 1));
    trm_disk_array_buffer_destroy(one);

    trm_disk_array_buffer_t *buffer = trm_disk_array_buffer_create(array, 0, 13, 4096, 0);
    EXPECT_EQ(bitmap_count(&buffer->io_bitmap), 3u);
    // Each block is copied to the address the buffer gives for it. The memory is laid out by file,
    // so neighbouring block numbers needn't be neighbours in memory.
    for (uint64_t b = 0; b < 13; ++b) memcpy(trm_disk_array_buffer_get_block(buffer, b), block_bytes(b, 512).data(), 512);
    ASSERT_EQ(code_and_text(trm_disk_array_write_buffer(array, &stats_, buffer)), "");
    trm_disk_array_buffer_destroy(buffer);
    EXPECT_EQ(trm_disk_array_get_block_count(array), 13u);
    std::string expected;
    for (uint64_t b = 0; b < 13; ++b) expected += block_bytes(b, 512);
    EXPECT_EQ(read(array, 0, 13), expected);

    // Read back through a buffer reaching past every file's allocation: zeros there.
    const uint64_t capacity = trm_disk_array_get_capacity(array);
    // Twelve blocks are two full rounds over three files with runs of 2, so every file is asked
    // for blocks beyond its allocation.
    buffer = trm_disk_array_buffer_create_for_read(array, 0, static_cast<uint32_t>(capacity + 12), 4096, 0);
    // Puts stale bytes into the last block, so its zeros later must have been set by the read.
    memset(trm_disk_array_buffer_get_block(buffer, capacity + 11), '\xEE', 512);
    bool short_read = false;
    ASSERT_EQ(code_and_text(trm_disk_array_read_buffer(array, &stats_, buffer, &short_read)), "");
    // Space that was never allocated isn't a short read: the array knows that nothing is there.
    EXPECT_FALSE(short_read);
    for (uint64_t b = 0; b < capacity + 12; ++b) {
        const std::string got(static_cast<char *>(trm_disk_array_buffer_get_block(buffer, b)), 512);
        EXPECT_EQ(got, b < 13 ? block_bytes(b, 512) : std::string(512, '\0')) << b;
    }
    trm_disk_array_buffer_destroy(buffer);
}

// ---------------------------------------------------------------------------------------
// Buffered disk array

class Buffered : public DiskArray {
protected:
    // Opens the array and puts the buffered object on top. A read_ahead or fixup of 0 leaves that
    // feature out of the test.
    void make(uint32_t files, uint64_t run, uint32_t bs, uint32_t read_ahead, uint32_t fixup) {
        array_ = open("buffered", files, run, bs);
        object_ = trm_buffered_disk_array_create(array_, read_ahead, fixup);
    }
    void TearDown() override {
        // The object works on the array, so it goes first; the base class then closes the array.
        // It is null if make() never got that far.
        if (object_ != nullptr) trm_buffered_disk_array_destroy(object_);
        DiskArray::TearDown();
    }
    void put(uint64_t first, uint64_t n, uint32_t flags = TRM_BUFFERED_DISK_ARRAY_WRITE, char salt = 'a') {
        const uint32_t bs = trm_disk_array_get_block_size(array_);
        std::string data;
        for (uint64_t b = first; b < first + n; ++b) data += block_bytes(b, bs, salt);
        ASSERT_EQ(code_and_text(trm_buffered_disk_array_write_blocks(object_, &stats_, flags, first, n, data.data())),
                  "");
    }
    std::string get(uint64_t first, uint64_t n, uint32_t flags, bool *short_read = nullptr) {
        const uint32_t bs = trm_disk_array_get_block_size(array_);
        std::string data(n * bs, '\xEE');
        // Same two-way flag as in read(): true on entry allows a short read, and on return it
        // tells of one.
        bool flag = short_read != nullptr && *short_read;
        EXPECT_EQ(code_and_text(trm_buffered_disk_array_read_blocks(object_, &stats_, flags, first, n, &flag,
                                                                    data.data())),
                  "");
        if (short_read != nullptr) *short_read = flag;
        return data;
    }
    // Counts the reads that reached the files. A count that stays the same is how the tests see
    // that a read was served from the cache.
    uint64_t reads() { return trm_atomic_get64(&stats_.reads); }
    // Reaches into the object for the bytes saved for file i: the offset of the chunk last written
    // and how much of that chunk is held.
    const trm_buffered_disk_array_fixup_t &fixup(uint32_t i) {
        return *static_cast<trm_buffered_disk_array_fixup_t *>(array_get_element(object_->fixups, i));
    }

    trm_disk_array_t *array_ = nullptr;
    trm_buffered_disk_array_t *object_ = nullptr;
};

TEST_F(Buffered, SecondWriteStartsAtTheChunkWithTheSavedFixup) {
    make(1, 1, 512, 0, 4096);
    put(0, 1);
    EXPECT_EQ(fixup(0).chunk_offset, 0u);
    // Block 0 is the start of the chunk at 0, and its 512 bytes are kept so that the next write
    // can start at the chunk again.
    EXPECT_EQ(fixup(0).saved, 512u);
    const uint64_t written = trm_atomic_get64(&stats_.write_bytes);
    put(1, 1);
    // Block 1 alone is 512 bytes. The write begins at the chunk's start, so the saved block 0 goes
    // out with it.
    EXPECT_EQ(trm_atomic_get64(&stats_.write_bytes) - written, 1024u);   // block 0 again, from memory
    EXPECT_EQ(fixup(0).chunk_offset, 0u);
    EXPECT_EQ(fixup(0).saved, 1024u);
    EXPECT_EQ(std::string(static_cast<char *>(fixup(0).buffer), 1024), block_bytes(0, 512) + block_bytes(1, 512));
    EXPECT_EQ(read_file(dir_ / "buffered.dat"), block_bytes(0, 512) + block_bytes(1, 512));
    // Into the next chunk: the fix-up follows the last chunk written.
    put(2, 8);
    // Blocks 2 to 9 end at byte 5120. The chunk this falls in starts at 4096, so 5120 - 4096 =
    // 1024 bytes are saved.
    EXPECT_EQ(fixup(0).chunk_offset, 4096u);
    EXPECT_EQ(fixup(0).saved, 1024u);
    EXPECT_EQ(trm_buffered_disk_array_get_block_count(object_), 10u);
    EXPECT_EQ(trm_buffered_disk_array_get_disk_array(object_), array_);
    EXPECT_EQ(code_and_text(trm_buffered_disk_array_sync(object_)), "");
}

TEST_F(Buffered, PaddingFillsTheChunkButNeverExtendsAFile) {
    make(1, 1, 512, 0, 4096);
    // Static, so the pattern is still there when TearDown() destroys the object, after the test's
    // own locals are gone.
    static const char pattern[] = "PAD!";
    trm_buffered_disk_array_set_padding(object_, pattern, 4);
    put(0, 8);
    // Block 2 is in the middle of the chunk. Blocks 0 and 1 are written again from the saved
    // bytes, and the pattern goes over what blocks 3 to 7 held.
    put(2, 1, TRM_BUFFERED_DISK_ARRAY_PAD, 'z');
    std::string file = read_file(dir_ / "buffered.dat");
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(file.substr(0, 1024), block_bytes(0, 512) + block_bytes(1, 512));
    EXPECT_EQ(file.substr(1024, 512), block_bytes(2, 512, 'z'));
    // Block 2 ends at byte 1536, and the padding takes over right there.
    EXPECT_EQ(file.substr(1536, 8), "PAD!PAD!");
    put(8, 1, TRM_BUFFERED_DISK_ARRAY_PAD);
    // Block 8 starts a new chunk that would reach to byte 8192. It is the last block of the file,
    // so the padding is dropped and the file ends after 9 blocks.
    EXPECT_EQ(size_of(dir_ / "buffered.dat"), 9 * 512);
}

TEST_F(Buffered, ReadAheadServesLaterReadsAndWritesRefreshIt) {
    // A read-ahead of 8 blocks and no fix-up, so only the cache is at work.
    make(1, 1, 512, 8, 0);
    put(0, 20);
    const uint64_t before = reads();
    // Three blocks are asked for, but eight are loaded, 10 to 17, starting at the first block of
    // the request.
    EXPECT_EQ(get(10, 3, TRM_BUFFERED_DISK_ARRAY_CACHED), block_bytes(10, 512) + block_bytes(11, 512) + block_bytes(12, 512));
    const uint64_t after = reads();
    EXPECT_GT(after, before);
    uint64_t first = 0;
    uint32_t count = 0;
    trm_disk_array_buffer_get_range(object_->read_cache, &first, &count);
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(get(15, 1, TRM_BUFFERED_DISK_ARRAY_CACHED), block_bytes(15, 512));
    EXPECT_EQ(reads(), after);   // from the cache
    put(15, 1, TRM_BUFFERED_DISK_ARRAY_WRITE, 'w');
    // The write must have reached the cached copy too: the new bytes come back while the read
    // count stays the same.
    EXPECT_EQ(get(15, 1, TRM_BUFFERED_DISK_ARRAY_CACHED), block_bytes(15, 512, 'w'));
    EXPECT_EQ(reads(), after);
    // Larger than the read-ahead: straight through, the cache stays.
    EXPECT_EQ(get(0, 9, TRM_BUFFERED_DISK_ARRAY_CACHED).substr(512, 512), block_bytes(1, 512));
    // Nine blocks don't fit a cache of eight, so the request goes to the file.
    EXPECT_GT(reads(), after);
    trm_disk_array_buffer_get_range(object_->read_cache, &first, &count);
    EXPECT_EQ(first, 10u);
    // Partly cached: blocks 16 and 17 from the cache, 18 and 19 start a new read-ahead.
    EXPECT_EQ(get(16, 4, TRM_BUFFERED_DISK_ARRAY_CACHED).substr(3 * 512), block_bytes(19, 512));
    trm_disk_array_buffer_get_range(object_->read_cache, &first, &count);
    // Blocks 10 to 17 make way for a read-ahead that starts at the first block the cache lacked.
    EXPECT_EQ(first, 18u);
    // The cache is part of the object's memory, so the total must exceed the bytes of eight
    // blocks.
    EXPECT_GT(trm_buffered_disk_array_get_memory_size(object_), 8u * 512);
    // A direct read leaves the cache alone.
    EXPECT_EQ(get(3, 1, TRM_BUFFERED_DISK_ARRAY_DIRECT), block_bytes(3, 512));
    EXPECT_NE(object_->read_cache, nullptr);
    trm_buffered_disk_array_drop_cache(object_);
    EXPECT_EQ(object_->read_cache, nullptr);
}

TEST_F(Buffered, AFailedWriteDropsTheCache) {
    make(1, 1, 512, 8, 0);
    put(0, 8);
    get(0, 1, TRM_BUFFERED_DISK_ARRAY_CACHED);
    // Without a cache in place, the null check after the failed write would prove nothing.
    ASSERT_NE(object_->read_cache, nullptr);
    // The file's descriptor made read-only for one write.
    trm_array_file_t *file = *static_cast<trm_array_file_t **>(array_get_element(array_->files, 0));
    const int fd = file_get_descriptor(file->file->file);
    // Keeps a second descriptor for the file, so the original can be put back under its old
    // number.
    const int saved = dup(fd);
    // The leading :: is needed because open() alone would find the fixture's own method.
    const int read_only = ::open((dir_ / "buffered.dat").c_str(), O_RDONLY);
    // The array keeps using the same descriptor number, which now leads to a read-only opening, so
    // its next write fails.
    ASSERT_GE(dup2(read_only, fd), 0);
    const std::string data = block_bytes(3, 512, 'f');
    const std::string error =
        code_and_text(trm_buffered_disk_array_write_blocks(object_, &stats_, 0, 3, 1, data.data()));
    EXPECT_NE(error.find("Error writing"), std::string::npos) << error;
    // Restored before the checks that follow, since the cached read further down and the closing
    // of the array use this descriptor.
    ASSERT_GE(dup2(saved, fd), 0);
    ::close(saved);
    ::close(read_only);
    // After a failed write the file and the cache may differ, so the cache is thrown away and not
    // patched.
    EXPECT_EQ(object_->read_cache, nullptr);
    const uint64_t before = reads();
    // The old bytes come from the file, not those of the failed write, and the read count below
    // confirms that.
    EXPECT_EQ(get(3, 1, TRM_BUFFERED_DISK_ARRAY_CACHED), block_bytes(3, 512));
    EXPECT_GT(reads(), before);
}

// A read-ahead that came back short holds zeros for what was missing; the next cached read
// must not take them from memory as good data.
TEST_F(Buffered, AShortReadAheadIsNotKept) {
    make(1, 1, 512, 8, 0);
    put(0, 16);
    // Blocks 0 to 3 remain, while the array still believes in 16.
    ASSERT_EQ(truncate((dir_ / "buffered.dat").c_str(), 4 * 512), 0);
    bool short_read = true;
    // Blocks 2 and 3 are real data, and 4 and 5 lie past the cut. The read-ahead would have
    // covered blocks 2 to 9, most of it missing.
    EXPECT_EQ(get(2, 4, TRM_BUFFERED_DISK_ARRAY_CACHED, &short_read),
              block_bytes(2, 512) + block_bytes(3, 512) + std::string(2 * 512, '\0'));
    EXPECT_TRUE(short_read);
    // The flag was used for the answer, so permission has to be given again before the next read.
    short_read = true;
    EXPECT_EQ(get(4, 1, TRM_BUFFERED_DISK_ARRAY_CACHED, &short_read), std::string(512, '\0'));
    // The second read must report the shortage as well. Had the zeros been kept, block 4 would
    // have come from memory with no sign that it was missing.
    EXPECT_TRUE(short_read);
}

TEST_F(Buffered, VectorWritesAndMisuse) {
    make(2, 2, 512, 4, 4096);
    const std::string a = block_bytes(0, 512) + block_bytes(1, 512);
    const std::string b = block_bytes(2, 512) + block_bytes(3, 512) + block_bytes(4, 512);
    // Each piece is a pointer with a number of blocks. The pieces follow one another from the
    // first block on, so the second starts at block 2, and runs may cut across them.
    const trm_buffered_disk_array_piece_t pieces[] = {{a.data(), 2}, {b.data(), 3}};
    ASSERT_EQ(code_and_text(trm_buffered_disk_array_write_vector(object_, &stats_, 0, 0, pieces, 2)), "");
    EXPECT_EQ(get(0, 5, TRM_BUFFERED_DISK_ARRAY_DIRECT), a + b);
    EXPECT_EQ(fixup(0).saved, 1536u);   // file 0 holds blocks 0, 1, 4
    // File 1 has only run 1, blocks 2 and 3, so the fix-up is kept per file and not for the array
    // as a whole.
    EXPECT_EQ(fixup(1).saved, 1024u);

    RecordingHandler handler;
    char byte = 0;
    // The five misuses give the five messages in order: padding before a pattern was set, a flag
    // value a write doesn't know, one a read doesn't know, a null pattern and an empty one.
    trm_buffered_disk_array_write_blocks(object_, &stats_, 1, 5, 1, a.data());
    trm_buffered_disk_array_write_blocks(object_, &stats_, 2, 5, 1, a.data());
    // The flag value 1 has a meaning for writes, as the first message shows, but is invalid for
    // reads; the two sets of flags are separate.
    trm_buffered_disk_array_read_blocks(object_, &stats_, 1, 0, 1, nullptr, &byte);
    trm_buffered_disk_array_set_padding(object_, nullptr, 4);
    trm_buffered_disk_array_set_padding(object_, "x", 0);
    EXPECT_EQ(handler.messages(),
              (std::vector<std::string>{"If padding, pad sequence must be non-NULL.", "Invalid flags value (2).",
                                        "Invalid flags value (1).", "Padding sequence must not be NULL.",
                                        "Sequence length must not be zero."}));
}

}  // namespace
