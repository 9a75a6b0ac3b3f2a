// Disk bitmaps: file bytes of runs and counts from the format, runs created on demand in the
// default content, damaged runs (found by reads, reset only by an open that rebuilds the
// counts), counts files rebuilt, and the resumable rename.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_bitmap.h"
#include "lib_trelmoor_c/trm_disk_bitmap.h"
#include "tests/lib_trelmoor_c/disk_stash_test_util.h"
#include "tests/lib_trelmoor_c/trelmoor_test_env.h"
#include "tests/support/digest.h"
#include "tests/support/tempdir.h"

namespace {

using kestran::test::md5_string;
using kestran::test::read_file;
using kestran::test::write_file;
using stash_test::text_of;

// Expected file images are built by hand and compared with what the bitmap library leaves on disk.
// A run is stored as its bits followed by a 16-byte MD5 of them, while the counts file holds one
// little-endian 8-byte count per run and a single MD5 at the end. The fixture wraps open, read,
// write and close so that each returns an empty string on success or the error text. Several tests
// close the bitmap, alter a file directly and open it again to see what is kept, rebuilt or
// refused. The rename cases need no bitmap and work on small marker files.
std::string le8(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

bool present(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The helpers open, close, read and write hide the POSIX functions of the same names inside the
// tests, so an unqualified close() there acts on bitmap_.
class DiskBitmap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { file_initialise(); }
    void TearDown() override {
        // Only a bitmap the test left open is closed here; close() resets the pointer, so tests
        // that close it themselves do not cause a second close.
        if (bitmap_ != nullptr) { EXPECT_EQ(close(), ""); }
    }
    std::string open(uint64_t run_bits = 32768, bool default_set = false) {
        uint64_t bytes = 0;
        return text_of(trm_disk_bitmap_open(name_.c_str(), run_bits, default_set, false, nullptr, nullptr, &bitmap_,
                                            &created_, &tail_cut_, &bytes));
    }
    std::string close() {
        std::string text = text_of(trm_disk_bitmap_close(bitmap_, nullptr, nullptr));
        // Reset even when the close reported an error, so TearDown does not pass the same handle
        // again.
        bitmap_ = nullptr;
        return text;
    }
    std::string read(trm_bitmap_t *run, uint64_t n, uint64_t *created = nullptr) {
        uint64_t bytes = 0;
        std::string text = text_of(trm_disk_bitmap_read_run(bitmap_, run, n, nullptr, nullptr, &bytes));
        // The byte count covers the runs the read had to create, data and counts together.
        if (created != nullptr) *created = bytes;
        return text;
    }
    std::string write(const trm_bitmap_t *run, uint64_t n) {
        uint64_t bytes = 0;
        return text_of(trm_disk_bitmap_write_run(bitmap_, run, n, nullptr, &bytes));
    }

    kestran::test::TempDir dir_{"disk-bitmap"};
    // The three paths are initialised from the members above them, so dir_, name_, data_ and
    // counts_ must stay declared in this order. Assigning name_ later does not update the other
    // two.
    std::string name_ = dir_ / "map";
    std::string data_ = name_ + ".dat";
    std::string counts_ = name_ + "_counts.dat";
    trm_disk_bitmap_t *bitmap_ = nullptr;
    bool created_ = false;
    bool tail_cut_ = false;
};

TEST_F(DiskBitmap, FileBytesOfThreeRunsAndTheirCounts) {
    ASSERT_EQ(open(), "");
    EXPECT_TRUE(created_);
    EXPECT_EQ(read_file(data_), "");
    // With no runs yet, the counts file is just the digest of zero bytes.
    EXPECT_EQ(read_file(counts_), md5_string(""));
    trm_bitmap_t *run = trm_bitmap_create(32768);
    std::vector<std::string> expected_runs;
    std::string counts;
    for (uint64_t n = 0; n < 3; ++n) {
        trm_bitmap_clear_all(run);
        std::string bytes(4096, '\0');
        // Start and step both depend on n, so the three runs have different bits though each has
        // 33 set. In run 1 the second bit is 1002: byte 125, mask 0x80 >> 2 = 0x20.
        for (uint64_t bit = n; bit < 32768; bit += 1000 + n) {
            trm_bitmap_set_bit(run, bit);
            bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (0x80 >> (bit % 8)));   // bit 8k: 0x80 of byte k
        }
        ASSERT_EQ(write(run, n), "");
        expected_runs.push_back(bytes + md5_string(bytes));
        counts += le8(trm_bitmap_count(run));
        EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, n), trm_bitmap_count(run));
    }
    EXPECT_EQ(trm_disk_bitmap_get_block_count(bitmap_), 3u);
    // A run takes 32768 / 8 + 16 = 4112 bytes, three take 12336; the counts file takes 3 * 8 + 16
    // = 40.
    EXPECT_EQ(trm_disk_bitmap_get_disk_size(bitmap_), 12336u + 40u);
    ASSERT_EQ(close(), "");
    const std::string data = read_file(data_);
    ASSERT_EQ(data.size(), 12336u);
    for (uint64_t n = 0; n < 3; ++n) EXPECT_EQ(data.substr(n * 4112, 4112), expected_runs[n]) << n;
    EXPECT_EQ(read_file(counts_), counts + md5_string(counts));
    trm_bitmap_destroy(run);
    // The digest is taken off before counting bits: (4112 - 16) * 8 = 32768. A block of 15 bytes
    // cannot hold a digest and one of 16 has no room for bits, so both give 0.
    EXPECT_EQ(trm_disk_bitmap_bits_per_block(4112), 32768u);
    EXPECT_EQ(trm_disk_bitmap_bits_per_block(15), 0u);
    EXPECT_EQ(trm_disk_bitmap_bits_per_block(16), 0u);
}

TEST_F(DiskBitmap, ReadingBeyondTheEndCreatesEveryRunUpToItInTheDefaultContent) {
    ASSERT_EQ(open(1024, true), "");
    trm_bitmap_t *run = trm_bitmap_create(1024);
    uint64_t created = 0;
    ASSERT_EQ(read(run, 5, &created), "");
    EXPECT_EQ(trm_bitmap_count(run), 1024u);
    // Reading run 5 creates runs 0 to 5. Each costs 128 bytes of bits, 16 of digest and 8 of
    // count, 912 in all.
    EXPECT_EQ(created, 6u * (128 + 16 + 8));
    EXPECT_EQ(trm_disk_bitmap_get_block_count(bitmap_), 6u);
    for (uint64_t n = 0; n < 6; ++n) EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, n), 1024u) << n;
    // A run past the end counts as 0, not as the 1024 its default content would have.
    EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 6), 0u);
    // Writing run 9 creates 6 to 8 first; the run written keeps its own content.
    trm_bitmap_clear_all(run);
    trm_bitmap_set_bit(run, 3);
    uint64_t bytes = 0;
    ASSERT_EQ(text_of(trm_disk_bitmap_write_run(bitmap_, run, 9, nullptr, &bytes)), "");
    // Only the filler runs 6 to 8 are reported, 456 bytes; run 9 itself is not included.
    EXPECT_EQ(bytes, 3u * (128 + 16 + 8));
    EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 9), 1u);
    // Truncation cuts the data; the counts of the cut runs are kept.
    ASSERT_EQ(text_of(trm_disk_bitmap_truncate(bitmap_, 4, nullptr)), "");
    EXPECT_EQ(trm_disk_bitmap_get_block_count(bitmap_), 4u);
    EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 9), 1u);
    trm_bitmap_destroy(run);
}

// A damaged run fails every read with 50014, also after a reopen that trusts a valid counts
// file; an open that must rebuild the counts resets it to the default content.
TEST_F(DiskBitmap, DamagedRunsFailUntilAnOpenRebuildsTheCounts) {
    ASSERT_EQ(open(1024, false), "");
    trm_bitmap_t *run = trm_bitmap_create(1024);
    trm_bitmap_set_range(run, 0, 100);
    for (uint64_t n = 0; n < 3; ++n) ASSERT_EQ(write(run, n), "");
    ASSERT_EQ(close(), "");
    std::string data = read_file(data_);
    // Runs are 144 bytes here, so this is byte 10 of run 1, holding bits 80 to 87. The flip clears
    // bit 87, and the stored digest no longer matches.
    data[144 + 10] ^= 0x01;   // a byte of run 1
    write_file(data_, data);

    ASSERT_EQ(open(1024, false), "");
    EXPECT_FALSE(created_);
    const std::string failure = read(run, 1);
    EXPECT_EQ(failure.substr(0, 6), "50014 ") << failure;
    EXPECT_NE(failure.find("run 1 is corrupt with \"checksum mismatch\""), std::string::npos) << failure;
    // The count still comes from the counts file, which was not touched, so it stays 100 although
    // the run cannot be read.
    EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 1), 100u);
    ASSERT_EQ(close(), "");

    // The second reopen shows that neither the failed read nor the close repaired the run.
    ASSERT_EQ(open(1024, false), "");
    EXPECT_EQ(read(run, 1).substr(0, 6), "50014 ");
    ASSERT_EQ(close(), "");

    std::string counts = read_file(counts_);
    // This changes the count of run 0 from 100 to 101, so the digest of the counts file fails.
    // That is enough to make the open go through the data of every run, including the damaged run
    // 1.
    counts[0] ^= 0x01;
    write_file(counts_, counts);
    ASSERT_EQ(open(1024, false), "");
    ASSERT_EQ(read(run, 1), "");
    EXPECT_EQ(trm_bitmap_count(run), 0u);
    EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 1), 0u);
    // Run 2 was intact, so the rebuild keeps its 100 bits and resets only the damaged run.
    ASSERT_EQ(read(run, 2), "");
    EXPECT_EQ(trm_bitmap_count(run), 100u);
    trm_bitmap_destroy(run);
}

TEST_F(DiskBitmap, CountsFilesThatCannotBeTrustedAreRebuiltAtOpen) {
    // Each damage function gets the path of a valid counts file for two runs, 2 * 8 + 16 = 32
    // bytes. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *what;
        void (*damage)(const std::string &counts);
    };
    const Case cases[] = {
        {"length not a multiple of 8", [](const std::string &c) { write_file(c, read_file(c) + "x"); }},
        {"shorter than a digest", [](const std::string &c) { write_file(c, "short"); }},
        {"missing", [](const std::string &c) { unlink(c.c_str()); }},
        {"digest wrong", [](const std::string &c) {
             std::string bytes = read_file(c);
             // The last byte belongs to the digest, so the counts themselves are still right and
             // only the check fails.
             bytes[bytes.size() - 1] ^= 0x10;
             write_file(c, bytes);
         }},
    };
    for (const Case &c : cases) {
        kestran::test::TempDir dir("disk-bitmap-counts");
        // Each case gets its own directory, so no files carry over. Only name_ and counts_ are
        // redirected; data_ still names the fixture's own path and must not be used in this loop.
        name_ = dir / "map";
        counts_ = name_ + "_counts.dat";
        ASSERT_EQ(open(1024, false), "") << c.what;
        trm_bitmap_t *run = trm_bitmap_create(1024);
        trm_bitmap_set_range(run, 10, 7);
        ASSERT_EQ(write(run, 0), "");
        ASSERT_EQ(write(run, 1), "");
        ASSERT_EQ(close(), "");
        c.damage(counts_);
        ASSERT_EQ(open(1024, false), "") << c.what;
        // The 7 can only come from recounting the data: bits 10 to 16 were set in both runs.
        EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 0), 7u) << c.what;
        EXPECT_EQ(trm_disk_bitmap_get_run_count(bitmap_, 1), 7u) << c.what;
        ASSERT_EQ(close(), "");
        // After the close the counts file is whole again, with two counts and a matching digest.
        EXPECT_EQ(read_file(counts_), le8(7) + le8(7) + md5_string(le8(7) + le8(7))) << c.what;
        trm_bitmap_destroy(run);
    }
}

TEST_F(DiskBitmap, ADataFileEndingInsideABlockLosesThePartialBlock) {
    ASSERT_EQ(open(1024, true), "");
    trm_bitmap_t *run = trm_bitmap_create(1024);
    ASSERT_EQ(read(run, 1), "");
    ASSERT_EQ(close(), "");
    // Two whole runs make 288 bytes and this adds 7. The open cuts the file back to 288 and
    // reports it through tail_cut_.
    write_file(data_, read_file(data_) + "partial");
    ASSERT_EQ(open(1024, true), "");
    EXPECT_TRUE(tail_cut_);
    EXPECT_EQ(trm_disk_bitmap_get_block_count(bitmap_), 2u);
    EXPECT_EQ(read_file(data_).size(), 2u * 144);
    trm_bitmap_destroy(run);
}

// The rename table: which of the old data (A) and counts (B) and the new data (C) and counts
// (D) exist decides what happens; a rename cut short completes when run again.
TEST(DiskBitmapRename, TheTableOfWhatExists) {
    struct Case {
        // Order does not matter here, but it does in after, which is compared with a string built
        // from A to D.
        const char *present;     // files that exist before: any of "ABCD"
        bool must_exist;
        bool ok;
        const char *after;       // files that exist after
        bool renamed;
    };
    // Two data files (AC) or two counts files (ABD) are a conflict and nothing moves. AD and BC
    // are renames stopped halfway, and the remaining file is moved. CD is already finished, so it
    // succeeds with renamed false. A lone A is moved unless must_exist is set, when the missing
    // counts file makes it fail.
    const Case cases[] = {
        {"AC", false, false, "AC", false},   {"ABD", false, false, "ABD", false},
        {"AB", false, true, "CD", true},     {"A", false, true, "C", true},
        {"AD", false, true, "CD", true},     {"BD", false, false, "BD", false},
        {"BC", false, true, "CD", true},     {"", false, true, "", false},
        {"CD", false, true, "CD", false},    {"CD", true, true, "CD", false},
        {"A", true, false, "A", false},      {"", true, false, "", false},
        {"CB", true, true, "CD", true},
    };
    // This test does not use the fixture, so its SetUpTestSuite cannot be relied on to have run.
    file_initialise();
    for (const Case &c : cases) {
        kestran::test::TempDir dir("disk-bitmap-rename");
        const std::string paths[4] = {dir / "old.dat", dir / "old_counts.dat", dir / "new.dat", dir / "new_counts.dat"};
        // The letter picks the path, so 'C' gives index 2, new.dat. The file holds just that
        // letter, which is no valid bitmap, so the outcome rests on which files exist.
        for (const char *p = c.present; *p; ++p) write_file(paths[*p - 'A'], std::string(1, *p));
        bool renamed = false;
        const std::string result = text_of(trm_disk_bitmap_rename((dir / "old").c_str(), (dir / "new").c_str(), nullptr,
                                                                  nullptr, c.must_exist, &renamed));
        EXPECT_EQ(result.empty(), c.ok) << c.present << " " << result;
        EXPECT_EQ(renamed, c.renamed) << c.present;
        std::string after;
        for (int i = 0; i < 4; ++i) {
            if (present(paths[i])) after += static_cast<char>('A' + i);
        }
        EXPECT_EQ(after, c.after) << c.present;
    }
}

}  // namespace
